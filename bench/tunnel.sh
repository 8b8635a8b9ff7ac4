#!/usr/bin/env bash
# Tunnel benchmarks in a namespace lab (root), each a ratio measured in the same run:
#   1. time from start to connected: through skyhopd + skyhop-tunnel (until its status event),
#      against openvpn run by hand on the same server (until it prints that it is connected), median
#      of ROUNDS each;
#   2. TCP throughput (iperf3, 3 s) through the tunnel over the kp-udp-dns relay plugin and over the
#      obscure-key proxy, against the direct UDP tunnel.
#   bench/tunnel.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: bench/tunnel.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
client_py=$here/../tests/support/skyhopd-client.py
source "$here/../scripts/lablib.sh"
lab_require
command -v iperf3 >/dev/null || { echo "needs iperf3"; exit 77; }
lab_init bench

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
lab_in "$server" ip addr add 10.213.99.1/32 dev lo
lab_pki
user=bench
password="bench-$RANDOM$RANDOM"
lab_vpn_user "$user" "$password"
lab_openvpn_server "$server" ovu udp 1194 10.213.50.0 --push "redirect-gateway def1"
lab_bg "$server" relay-server "$build/tools/skyhop-relay/skyhop-relay" server --listen 5353 --target 127.0.0.1:1194 \
  --padding 24 --xor bench-xor --dns-domain bench.skyhop.test
lab_wait_log relay-server "Server start tunnel on port 5353"
key="bench-key-$RANDOM"
lab_bg "$server" scramble "$build/tools/skyhop-relay/skyhop-relay" scramble-server --listen 2194 --target 127.0.0.1:1194 --key "$key" --proto udp
lab_wait_log scramble "Scramble server UDP"
lab_bg "$server" iperf iperf3 -s -B 10.213.99.1
lab_skyhopd "$client" "$build/platform/skyhopd/skyhopd" "$build/KPTunnelModule/skyhop-tunnel"
sock=$LAB_SKYHOPD_SOCKET

req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
id=$(req tunnel.save '{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Skyhop","enabled":true}}' |
  /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")

# Seconds from the start request until skyhopd's status event says Connected (one connection that
# receives the daemon's events: no polling interval in the figure).
provider_connect_time() { # OPTIONS-JSON
  req tunnel.start "{\"identifier\":\"$id\",\"options\":$1}" --until-status=3 |
    /usr/bin/python3 -c "import json,sys; print('%.4f' % json.load(sys.stdin)['seconds'])"
}
stop_tunnel() {
  req tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
  for _ in $(seq 100); do
    [ "$(req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id', 1))")" = 1 ] && return
    sleep 0.05
  done
}
# Seconds from starting openvpn by hand until it prints "Initialization Sequence Completed" (its
# output read as it comes).
manual_connect_time() {
  ip netns exec "$client" /usr/bin/python3 - "$LAB_DIR" <<'PY'
import subprocess, sys, time
lab = sys.argv[1]
t0 = time.monotonic()
p = subprocess.Popen(["openvpn", "--client", "--dev", "tun-manual", "--proto", "udp", "--remote", "10.213.1.2", "1194",
                      "--nobind", "--ca", lab + "/pki/ca.crt", "--remote-cert-tls", "server",
                      "--auth-user-pass", lab + "/vpn-user", "--auth-nocache", "--route-noexec", "--verb", "3"],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for line in p.stdout:
    if b"Initialization Sequence Completed" in line:
        print("%.4f" % (time.monotonic() - t0))
        break
p.terminate(); p.wait()
PY
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

options() { # EXTRA-JSON-MEMBERS
  echo "{\"isNewServer\":true,\"host\":\"10.213.1.2\",\"username\":\"$user\",\"password\":\"$password\"$1}"
}

echo "== time to connected, $rounds rounds each"
: >"$LAB_DIR/provider-times"
: >"$LAB_DIR/manual-times"
for ((i = 0; i < rounds; i++)); do
  provider_connect_time "$(options ',"udpPorts":[1194],"tcpPorts":[]')" >>"$LAB_DIR/provider-times"
  stop_tunnel
  sleep 0.3
  manual_connect_time >>"$LAB_DIR/manual-times"
  sleep 0.3
done
p=$(median <"$LAB_DIR/provider-times")
m=$(median <"$LAB_DIR/manual-times")
printf 'provider (skyhopd + skyhop-tunnel): median %.3f s\nopenvpn by hand:                    median %.3f s\nratio provider / by hand:           %.2f\n' \
  "$p" "$m" "$(echo "$p / $m" | bc -l)"

throughput() { # OPTIONS-JSON -> Mbit/s
  provider_connect_time "$1" >/dev/null
  lab_in "$client" iperf3 -c 10.213.99.1 -t 3 -J | /usr/bin/python3 -c "import json,sys; print('%.1f' % (json.load(sys.stdin)['end']['sum_received']['bits_per_second'] / 1e6))"
  stop_tunnel
  sleep 0.3
}
echo "== throughput (iperf3 TCP, 3 s) through the tunnel"
direct=$(throughput "$(options ',"udpPorts":[1194],"tcpPorts":[]')")
relay=$(throughput "$(options ',"udpPorts":[1194],"tcpPorts":[],"plugins":["kp://10.213.1.2:5353?plugin=kp-udp-dns;host=bench.skyhop.test;xor=bench-xor;padding=24"]')")
scrambled=$(throughput "$(options ",\"udpPorts\":[2194],\"tcpPorts\":[],\"obscureKey\":\"$key\"")")
printf 'direct UDP tunnel:        %s Mbit/s\nthrough kp-udp-dns relay: %s Mbit/s (ratio %.2f)\nwith the obscure key:     %s Mbit/s (ratio %.2f)\n' \
  "$direct" "$relay" "$(echo "$relay / $direct" | bc -l)" "$scrambled" "$(echo "$scrambled / $direct" | bc -l)"
