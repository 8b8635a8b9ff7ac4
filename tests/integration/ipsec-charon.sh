#!/usr/bin/env bash
# IPSec through strongSwan: skyhopd (with its own charon) in a client namespace, a charon responder in
# a server namespace. Each working configuration reaches Connected and carries a ping; each broken one
# ends in Disconnected with its reason, within the retransmit budget; nothing is left behind.
#   ipsec-charon.sh SKYHOPD
set -euo pipefail
skyhopd=$1
here=$(cd "$(dirname "$0")" && pwd)
client_py=$here/../support/skyhopd-client.py
source "$here/../../scripts/lablib.sh"
lab_require
[ -x /usr/sbin/charon-systemd ] && command -v swanctl >/dev/null || { echo "needs strongSwan (charon-systemd, swanctl)"; exit 77; }
lab_init ipsec

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
lab_in "$server" ip addr add 10.213.99.1/32 dev lo
lab_pki
LAB_IPSEC_USER=alice
LAB_IPSEC_PASSWORD="eap-$RANDOM$RANDOM"
LAB_IPSEC_PSK="psk-$RANDOM$RANDOM"
lab_charon_responder "$server"

# skyhopd needs no tunnel provider here; its charon trusts the lab CA for server certificates.
printf '[General]\nipsec_ca=%s\n' "$LAB_DIR/pki/ca.crt" >"$LAB_DIR/settings.ini"
sock=$LAB_DIR/skyhopd.sock
start_daemon() {
  SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_bg "$client" skyhopd "$skyhopd" --socket "$sock" --state-dir "$LAB_DIR/state" \
    --provider /bin/false --group nogroup --resolv-conf /etc/resolv.conf
  daemon_pid=$LAB_LAST_PID
  lab_wait_log skyhopd "listening on"
}
start_daemon
resolv=/etc/netns/$client/resolv.conf
baseline_routes=$(lab_in "$client" ip route show table all | grep -v -e "^local" -e "^broadcast" -e "^fe80" -e "^multicast" -e "ff00::" || true)
baseline_resolv=$(cat "$resolv")

req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
check() { if ! eval "$1"; then echo "FAILED: $1"; grep -B8 "ended: the connection" "$LAB_DIR/skyhopd.log" | tail -10; tail -30 "$LAB_DIR/skyhopd.log"; exit 1; fi; }
field() { req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin).get('$1', ''))"; }
wait_status() { # STATUS SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ "$(field ipsec)" = "$1" ] && return 0; sleep 0.1; done
  echo "IPSec status never became $1 (now $(field ipsec))"; tail -30 "$LAB_DIR/skyhopd.log"; return 1
}
wait_reasserted() { # COUNT: until the daemon logged its COUNTth Reasserting
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -c "ipsec (uid 0) status reasserting" "$LAB_DIR/skyhopd.log")" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "IPSec never reasserted ($1)"; tail -30 "$LAB_DIR/skyhopd.log"; return 1
}
configure() { # KIND METHOD PASSWORD PSK REMOTE-ID [SERVER] [ON-DEMAND]
  local config
  config=$(/usr/bin/python3 -c '
import json, sys
kind, method, password, psk, remote, server, on_demand = sys.argv[1:8]
print(json.dumps({"configuration": {"localizedDescription": "Skyhop", "enabled": True,
  "onDemandEnabled": on_demand == "on", "onDemandRules": [{"action": "connect", "interfaceType": "any"}] if on_demand == "on" else [],
  "protocol": {
  "kind": kind, "username": "alice", "password": password, "serverAddress": server,
  "authenticationMethod": method, "sharedSecret": psk, "localIdentifier": "alice", "remoteIdentifier": remote}}}))' \
    "$1" "$2" "$3" "$4" "$5" "${6:-10.213.1.2}" "${7:-off}")
  req ipsec.save "$config" >/dev/null
}
clean() {
  check '[ "$(lab_in "$client" ip route show table all | grep -v -e "^local" -e "^broadcast" -e "^fe80" -e "^multicast" -e "ff00::" || true)" = "$baseline_routes" ]'
  check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
  check '! lab_in "$client" ip -4 addr show | grep 10.213.60. >/dev/null'
  # Nothing of an ended session stays: no charon, no ipsec0, no routing rule of its own.
  wait_gone charon-systemd
  check '! lab_in "$client" ip link show ipsec0 >/dev/null 2>&1'
  check '! lab_in "$client" ip rule | grep "lookup 220" >/dev/null'
}
client_runs() { lab_runs "$client" "$1"; }
wait_gone() { # NAME
  local i
  for ((i = 0; i < 50; i++)); do client_runs "$1" || return 0; sleep 0.1; done
  check "! client_runs $1"
}
works() { # NAME: start, ping through the tunnel, stop, nothing left
  echo "== $1"
  req ipsec.start '{}' >/dev/null
  wait_status 3 10
  check 'lab_in "$client" ip route get 10.213.99.1 | grep ipsec0 >/dev/null'
  check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
  check 'grep "nameserver 10.213.60.1" "$resolv" >/dev/null'
  req ipsec.stop '{}' >/dev/null
  wait_status 1 10
  sleep 0.3
  clean
}
fails() { # NAME REASON SECONDS
  echo "== $1"
  expected=$2
  local t0=$SECONDS
  req ipsec.start '{}' >/dev/null
  wait_status 1 "$3"
  echo "   ended after $((SECONDS - t0)) s: $(field ipsecFailure)"
  check '[ "$(field ipsecFailure)" = "$expected" ]'
  check 'grep "ipsec (uid 0) ended: $expected" "$LAB_DIR/skyhopd.log" >/dev/null'
  clean
}

configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" vpn.skyhop.test
works "IKEv2, server PSK + EAP"
configure ikev2 certificate "$LAB_IPSEC_PASSWORD" "" lab.skyhop.test
works "IKEv2, server certificate + EAP"
configure ikev1 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" ""
works "IKEv1, PSK + XAUTH"

# A system whose own strongSwan runs (Debian's charon-systemd service, enabled by its package)
# holds ports 500 and 4500: skyhopd's charon works beside it.
lab_charon_conf "$LAB_DIR/system-charon" system
STRONGSWAN_CONF=$LAB_DIR/system-charon/strongswan.conf lab_bg "$client" system-charon /usr/sbin/charon-systemd
system_charon=$LAB_LAST_PID
for _ in $(seq 50); do lab_in "$client" ss -lun | grep -q ":4500 " && break; sleep 0.1; done
check 'lab_in "$client" ss -lun | grep ":500 " >/dev/null'
echo "== IKEv2 beside the system's own charon"
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" vpn.skyhop.test
req ipsec.start '{}' >/dev/null
wait_status 3 10
check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
req ipsec.stop '{}' >/dev/null
wait_status 1 10
kill "$system_charon"
wait "$system_charon" 2>/dev/null || true
sleep 0.3
clean

configure ikev2 sharedSecret wrong-password "$LAB_IPSEC_PSK" vpn.skyhop.test
fails "a wrong EAP password" "wrong password" 8
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" wrong-psk vpn.skyhop.test
fails "a wrong PSK" "wrong shared secret" 8
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" other.skyhop.test
fails "a wrong remote identifier" "identity mismatch" 8
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" vpn.skyhop.test 10.213.1.77
fails "an unreachable server" "peer not responding" 25

echo "== each charon line of a failed attempt is logged once"
check '[ -z "$(grep "ipsec: charon:" "$LAB_DIR/skyhopd.log" | sed "s/^.*ipsec: charon://" | uniq -d)" ]'
# The identities (in production they carry the account password) are masked whole in charon's lines.
check 'grep "ipsec: charon:" "$LAB_DIR/skyhopd.log" | grep "\*\*\*\*\*\*" >/dev/null'
check '! grep "ipsec: charon:" "$LAB_DIR/skyhopd.log" | grep "alice" >/dev/null'

echo "== the responder restarted mid-tunnel (its state lost): Reasserting, then Connected to the same server"
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" vpn.skyhop.test
req ipsec.start '{}' >/dev/null
wait_status 3 10
kill -9 "$LAB_CHARON_RESPONDER_PID"
lab_charon_responder "$server"
# (Reasserting may last less than a poll: the daemon's log has each status.)
wait_reasserted 1
wait_status 3 20
check 'grep "ipsec: the tunnel was lost (peer not responding); once more to 10.213.1.2" "$LAB_DIR/skyhopd.log" >/dev/null'
check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
check 'grep "nameserver 10.213.60.1" "$resolv" >/dev/null'

echo "== the responder killed mid-tunnel: Reasserting, the same server once more, then Disconnected"
kill -9 "$LAB_CHARON_RESPONDER_PID"
wait_reasserted 2
wait_status 1 30
check '[ "$(field ipsecFailure)" = "peer not responding" ]'
check '[ "$(grep -c "ipsec: initiating ikev2 to 10.213.1.2" "$LAB_DIR/skyhopd.log")" -ge 3 ]'
sleep 0.3
clean
lab_charon_responder "$server"

echo "== charon killed under the daemon ends in Disconnected, and the next start works"
req ipsec.start '{}' >/dev/null
wait_status 3 10
for pid in $(ip netns pids "$client"); do
  [ "$(cat /proc/$pid/comm 2>/dev/null)" = charon-systemd ] && kill -9 "$pid"
done
wait_status 1 10
check '[ -n "$(field ipsecFailure)" ]'
sleep 0.5
works "the next start after charon's death"

echo "== skyhopd killed during a tunnel: its charon goes with it; the next daemon starts clean and works"
req ipsec.start '{}' >/dev/null
wait_status 3 10
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
wait_gone charon-systemd
start_daemon
sleep 0.3
clean
works "a start after the daemon's restart"

echo "== a tunnel running when the daemon is stopped goes with it"
req ipsec.start '{}' >/dev/null
wait_status 3 10
kill -TERM "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
wait_gone charon-systemd
check '! lab_in "$client" ip link show ipsec0 >/dev/null 2>&1'
check '! lab_in "$client" ip rule | grep "lookup 220" >/dev/null'
check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
start_daemon

echo "== on demand (the kill switch): the tunnel comes back after the daemon was killed, the firewall holds meanwhile"
table_present() { lab_in "$client" nft list tables | grep "table inet skyhop" >/dev/null; }
configure ikev2 sharedSecret "$LAB_IPSEC_PASSWORD" "$LAB_IPSEC_PSK" vpn.skyhop.test 10.213.1.2 on
req ipsec.start '{}' >/dev/null
wait_status 3 10
check table_present
check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
wait_gone charon-systemd
check table_present
check '! lab_in "$client" ping -c 1 -W 1 10.213.1.2 >/dev/null 2>&1' # the local network stays closed
start_daemon
wait_status 3 20
check 'grep "on-demand: IPSec of uid 0 comes back" "$LAB_DIR/skyhopd.log" >/dev/null'
check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
# The user's disconnect, as the app sends it: the stop, which alone leaves the kill switch holding,
# and the release.
req ipsec.stop '{}' >/dev/null
wait_status 1 10
check table_present
req killswitch.release '{}' >/dev/null
check '! table_present'
sleep 0.3
clean

echo "== no secret in any log"
check '! grep -e "$LAB_IPSEC_PASSWORD" -e "$LAB_IPSEC_PSK" "$LAB_DIR/skyhopd.log"'
echo "ipsec: ok"
