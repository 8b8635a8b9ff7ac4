#!/usr/bin/env bash
# How long the user is without a working tunnel, measured through the product (skyhop-cli runs the
# facade, the controller and its drivers as the tray app does; skyhopd and skyhop-tunnel as
# installed) in a namespace lab, ROUNDS rounds of each (median and worst, beside the goal):
#   1. click to Connected when the location's first server has died since the app probed it, over
#      UDP and over TCP (the live second server ends Connected);
#   2. the server killed while connected, until traffic flows again through a tunnel;
#   3. the uplink's address changed while connected, until traffic flows again;
#   4. a sleep (logind's PrepareForSleep, mocked on a private system bus, with the uplink down while
#      "asleep") and the wake-up, until traffic flows again;
#   5. IKEv2 (skyhopd's charon, a charon responder for both servers): a dead first server, and the
#      server killed while connected (dead-peer detection, the same server once more, the next).
# "Traffic flows" is a ping through the tunnel answered by the address a server has on it (pings
# every 0.1 s).
#   bench/recovery.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: bench/recovery.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$here/..
source "$root/scripts/lablib.sh"
lab_require
for tool in dbus-daemon gdbus; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
/usr/bin/python3 -c "import dbusmock" 2>/dev/null || { echo "needs python3-dbusmock"; exit 77; }
skyhopd=$build/platform/skyhopd/skyhopd
provider=$build/KPTunnelModule/skyhop-tunnel
cli=$build/tools/skyhop-cli/skyhop-cli
goal=5.0
lab_init recovery

# client 10.213.1.1 -- server 10.213.1.2; the VPN servers are A (10.213.2.2) and B (10.213.2.3) there.
lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
# A new address replaces the old one on the link without taking the link's other addresses along.
lab_in "$client" sysctl -qw net.ipv4.conf.veth1a.promote_secondaries=1
lab_in "$server" ip addr add 10.213.2.2/32 dev lo
lab_in "$server" ip addr add 10.213.2.3/32 dev lo
lab_pki
lab_app_account bench
[ -x /usr/sbin/charon-systemd ] && command -v swanctl >/dev/null || { echo "needs strongSwan (charon-systemd, swanctl)"; exit 77; }
LAB_IPSEC_USER=bench
LAB_IPSEC_PASSWORD="eap-$RANDOM$RANDOM"
LAB_IPSEC_PSK="psk-$RANDOM$RANDOM"
LAB_CHARON_ADDRS=10.213.2.2,10.213.2.3 lab_charon_responder "$server"
# 10.213.60.1 answers only what came through an IPSec tunnel (from a virtual address of the pool).
lab_in "$server" ip addr add 10.213.60.1/32 dev lo
start_servers() { # the four servers: A and B, over UDP and TCP, each with its own tunnel network
  lab_openvpn_server "$server" au udp 1194 10.213.50.0 --local 10.213.2.2 --push "redirect-gateway def1"
  lab_openvpn_server "$server" bu udp 1194 10.213.51.0 --local 10.213.2.3 --push "redirect-gateway def1"
  lab_openvpn_server "$server" at tcp-server 1194 10.213.52.0 --local 10.213.2.2 --push "redirect-gateway def1"
  lab_openvpn_server "$server" bt tcp-server 1194 10.213.53.0 --local 10.213.2.3 --push "redirect-gateway def1"
}
start_servers
server_pid() { cat "$LAB_DIR/$1.pid"; }

# logind on a private system bus, for the sleep.
lab_logind "$client"

lab_skyhopd "$client" "$skyhopd" "$provider"
# The app's settings: skyhopd's socket, the IKEv2 credentials the responder knows.
lab_app_settings
# A is the better server (lower load), so the app ranks it first once both answered its probes.
cat >"$LAB_DIR/servers.json" <<EOF
{"DEFAULT":{"config":{"connect_priority":[1],"ipsec":{"remote_id":"vpn.skyhop.test"},
  "openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[$(lab_server_entry 10.213.2.2 10 DE),$(lab_server_entry 10.213.2.3 40 DE),
            $(lab_server_entry 10.213.2.2 10 DE 4),$(lab_server_entry 10.213.2.3 40 DE 4)],"vip_servers":[],"user_group":""}}
EOF

fail() { echo "FAILED: $*"; tail -20 "$LAB_DIR/skyhopd.log"; tail -20 "$LAB_DIR/$LAB_APP.out" 2>/dev/null; exit 1; }
run() { lab_app_run "$@" >/dev/null; }
now() { date +%s.%N; }
# Seconds until a ping through a tunnel gets an answer from either server's tunnel address (NETS:
# the second octet groups of the servers' tunnel networks).
until_traffic() { # LIMIT TUNNEL-NETS...
  local limit=$1 start t net ok=1 pids=()
  shift
  start=$(now)
  # A ping every 0.1 s to each server's end, in parallel; the first answer ends the wait.
  for net in "$@"; do
    lab_in "$client" ping -n -q -i 0.1 -c 1 -w "$limit" "10.213.$net.1" >/dev/null 2>&1 &
    pids+=($!)
  done
  for _ in "${pids[@]}"; do
    if wait -n "${pids[@]}"; then ok=0; break; fi
  done
  t=$(echo "$(now) - $start" | bc)
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  [ "$ok" = 0 ] && echo "$t"
  return "$ok"
}
app() { # a fresh app, its servers probed (so its queue starts with A), on PROTOCOL
  [ -n "${LAB_APP_PID:-}" ] && { lab_app_say quit; wait "$LAB_APP_PID" 2>/dev/null || true; exec 7>&-; }
  lab_app_start "$client" "$cli" "app-$1-$2"
  run "protocol $1" "^protocol" 5
  for _ in $(seq 100); do [ "$(grep -c "OV Ping 10.213.2.[23]" "$LAB_DIR/$LAB_APP.log" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done
}
connected() { run "connect DE" "^connecting" 10; run "wait Connected 30" "^reached Connected" 35; }
# A server that is gone: nothing sent to its address arrives any more, which is what the client sees
# of a dead host.
lab_in "$server" nft add table inet bench
lab_in "$server" nft add chain inet bench dead '{ type filter hook input priority 0; }'
lab_in "$server" nft add chain inet bench viaipsec '{ type filter hook input priority 1; }'
lab_in "$server" nft add rule inet bench viaipsec ip saddr 10.213.1.0/24 ip daddr 10.213.60.1 drop
kill_server() { lab_in "$server" nft add rule inet bench dead ip daddr "$1" drop; }
revive_server() { lab_in "$server" nft flush chain inet bench dead; }

declare -A results
record() { results[$1]+="$2 "; printf '   %-28s round %d: %.2f s\n' "$1" "$3" "$2"; }
# Click to Connected on B when A, the location's first server, has died since the app probed it.
dead_first() { # NAME PROTOCOL ROUND [APP-TAG]
  app "$2" "${4:-$3}"
  kill_server 10.213.2.2
  lab_app_mark
  local t0
  t0=$(now)
  lab_app_say "connect DE"
  lab_app_expect "^status Connected .*server=10.213.2.3" 40
  record "$1" "$(echo "$(now) - $t0" | bc)" "$3"
  grep -q "^connecting Germany: 10.213.2.2" "$LAB_DIR/$LAB_APP.out" || echo "   (the app did not try the dead server first this round)"
  revive_server 10.213.2.2
  run "disconnect" "" 1
  run "wait Disconnected 20" "^reached Disconnected" 25
}

for ((r = 1; r <= rounds; r++)); do
  # 1. a dead first server, over UDP and TCP.
  dead_first "dead first server (UDP)" 1 "$r"
  dead_first "dead first server (TCP)" 2 "$r"

  # 2. the server killed while connected (UDP).
  app 1 "$r-killed"
  connected
  until_traffic 10 50 >/dev/null || fail "no traffic through the tunnel to A"
  sleep 3 # a while up, as a server dies in use
  kill_server 10.213.2.2
  pid=$(server_pid au)
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  t=$(until_traffic 60 50 51) || fail "traffic did not come back after the server died"
  record "server killed" "$t" "$r"
  revive_server 10.213.2.2
  lab_openvpn_server "$server" au udp 1194 10.213.50.0 --local 10.213.2.2 --push "redirect-gateway def1"
  run "disconnect" "" 1
  run "wait Disconnected 20" "^reached Disconnected" 25

  # 3. the uplink's address changed while connected.
  connected
  until_traffic 10 50 51 >/dev/null || fail "no traffic through the tunnel"
  lab_in "$client" ip addr add 10.213.1.11/24 dev veth1a
  lab_in "$client" ip addr del 10.213.1.1/24 dev veth1a
  lab_in "$client" ip route replace default via 10.213.1.2 src 10.213.1.11
  t=$(until_traffic 60 50 51) || fail "traffic did not come back after the address change"
  record "uplink address changed" "$t" "$r"
  lab_in "$client" ip addr add 10.213.1.1/24 dev veth1a
  lab_in "$client" ip addr del 10.213.1.11/24 dev veth1a
  lab_in "$client" ip route replace default via 10.213.1.2
  run "disconnect" "" 1
  run "wait Disconnected 20" "^reached Disconnected" 25

  # 4. sleep and wake-up: the uplink is down while asleep (8 s, longer than the tunnel's patience).
  connected
  until_traffic 10 50 51 >/dev/null || fail "no traffic through the tunnel"
  lab_prepare_for_sleep true
  lab_in "$client" ip link set veth1a down
  sleep 8
  lab_in "$client" ip link set veth1a up
  lab_in "$client" ip route replace default via 10.213.1.2
  lab_prepare_for_sleep false
  t=$(until_traffic 60 50 51) || fail "traffic did not come back after the wake-up"
  record "sleep and wake-up" "$t" "$r"
  run "disconnect" "" 1
  run "wait Disconnected 20" "^reached Disconnected" 25

  # 5. IKEv2: a dead first server; the server killed while connected.
  dead_first "dead first server (IKEv2)" 4 "$r" "$r-ikev2"
  app 4 "$r-ikev2-killed"
  connected
  until_traffic 10 60 >/dev/null || fail "no traffic through the IKEv2 tunnel"
  sleep 3
  kill_server 10.213.2.2
  t=$(until_traffic 60 60) || fail "traffic did not come back after the IKEv2 server died"
  record "server killed (IKEv2)" "$t" "$r"
  revive_server 10.213.2.2
  run "disconnect" "" 1
  run "wait Disconnected 20" "^reached Disconnected" 25
done
lab_app_say quit

echo
printf '%-28s %8s %8s %8s\n' "" median worst goal
for name in "dead first server (UDP)" "dead first server (TCP)" "server killed" "uplink address changed" "sleep and wake-up" \
  "dead first server (IKEv2)" "server killed (IKEv2)"; do
  read -r -a values <<<"${results[$name]}"
  sorted=$(printf '%s\n' "${values[@]}" | sort -g)
  median=$(sed -n "$(( (${#values[@]} + 1) / 2 ))p" <<<"$sorted")
  worst=$(tail -1 <<<"$sorted")
  verdict=$(echo "$worst <= $goal" | bc)
  printf '%-28s %7.2fs %7.2fs %7.1fs %s\n' "$name" "$median" "$worst" "$goal" "$([ "$verdict" = 1 ] && echo met || echo MISSED)"
done
