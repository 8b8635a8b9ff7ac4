#!/usr/bin/env bash
# The OpenVPN prober against stock OpenVPN 2.6 servers (UDP and TCP) in a namespace of their own;
# the prober runs in a client namespace.   probe-openvpn.sh PATH/TO/KPVPNModuleTests
set -euo pipefail
tests_bin=$1
source "$(dirname "$0")/../../scripts/lablib.sh"
lab_require
lab_init probe

lab_client_server
lab_pki
lab_vpn_user lab-user "lab-pass-$RANDOM$RANDOM"
lab_openvpn_server "$server" ovpn-udp udp 1194 10.213.50.0
lab_openvpn_server "$server" ovpn-tcp tcp-server 443 10.213.51.0

lab_in "$client" env SKYHOP_PROBE_HOST=10.213.1.2 SKYHOP_PROBE_UDP=1194 SKYHOP_PROBE_TCP=443 \
  "$tests_bin" --gtest_filter='RealOpenVPNServer.*' >"$LAB_DIR/probe.log" 2>&1 || { cat "$LAB_DIR/probe.log"; exit 1; }
grep -v '^skyhop\.' "$LAB_DIR/probe.log"
# The test must have run, not skipped.
grep -q '\[       OK \] RealOpenVPNServer.AnswersTheProbeOnUdpAndTcp' "$LAB_DIR/probe.log"
echo "probe-openvpn: OK"
