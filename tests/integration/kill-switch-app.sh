#!/usr/bin/env bash
# The kill switch as the user reaches it: skyhop-cli (the facade, the controller and its drivers, as
# the tray app runs them) with skyhopd and the provider in a client host whose only uplink is a "leak
# catcher" that records every packet, the VPN servers behind it. Probes (UDP, TCP, ICMP, DNS to the
# LAN's resolver, IPv6) go out every 0.1 s while, with the kill switch on, the app changes server,
# retries past a dead server, loses its server while connected, gets its account refused, gives up
# after the last server and is killed:
# nothing reaches the catcher outside the tunnel, and the app says it is blocked. The user's
# disconnect, and in another run Quit, let the probes through again (the control). With the kill
# switch off and the tunnel up, IPv6 and DNS to the LAN's resolver do not reach the catcher either;
# after the disconnect they do.
#   kill-switch-app.sh SKYHOPD SKYHOP-TUNNEL SKYHOP-CLI
set -euo pipefail
skyhopd=$1
provider=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lablib.sh"
lab_require
for tool in nft tcpdump; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
lab_init killswitch-app

# The servers are 10.213.2.2-4 behind the catcher.
lab_leak_catcher
lab_in "$client" ip -6 route add default via fd13::2
lab_in "$server" ip addr add 10.213.2.3/24 dev veth2b
lab_in "$server" ip addr add 10.213.2.4/24 dev veth2b

lab_pki
lab_app_account ks
# DE and NL work; GB refuses every account; 10.213.2.9 is nobody (the server host drops it).
start_de() { lab_openvpn_server "$server" de udp 1194 10.213.50.0 --local 10.213.2.2 --push "redirect-gateway def1" --push "dhcp-option DNS 10.213.50.1"; }
start_de
lab_openvpn_server "$server" nl udp 1194 10.213.51.0 --local 10.213.2.3 --push "redirect-gateway def1" --push "dhcp-option DNS 10.213.51.1"
lab_openvpn_server "$server" gb udp 1194 10.213.52.0 --local 10.213.2.4 --auth-user-pass-verify /bin/false via-file
lab_skyhopd "$client" "$skyhopd" "$provider"
lab_app_settings
server() { lab_server_entry "$@"; }
cat >"$LAB_DIR/servers.json" <<EOF
{"DEFAULT":{"config":{"connect_priority":[1],"openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[$(server 10.213.2.2 10 DE),$(server 10.213.2.3 10 NL),$(server 10.213.2.9 10 FR),$(server 10.213.2.2 30 FR),
            $(server 10.213.2.4 10 GB),$(server 10.213.2.9 10 JP),$(server 10.213.2.2 10 IT),$(server 10.213.2.3 40 IT)],
 "vip_servers":[],"user_group":""}}
EOF

fail() { echo "FAILED: $*"; tail -30 "$LAB_DIR/skyhopd.log"; for f in "$LAB_DIR"/app-*.out; do echo "== $f"; tail -20 "$f"; done; exit 1; }
check() { eval "$1" || fail "$1"; }
table_present() { lab_in "$client" nft list tables | grep "table inet skyhop" >/dev/null; }

app_start() { lab_app_start "$client" "$cli" "$1"; }
run() { lab_app_run "$@"; }
say() { lab_app_say "$@"; }

# What the catcher receives from the client, except the tunnels' own packets to the VPN servers' port.
catch_start() { lab_catch_start "$catcher" "$1" "udp and port 1194 and net 10.213.2.0/24"; }

probe_once() {
  lab_in "$client" bash -c "echo leak >/dev/udp/10.213.9.9/5000; echo dns >/dev/udp/10.213.1.2/53; echo leak6 >/dev/udp/fd13::2/5000" 2>/dev/null || true
  lab_in "$client" timeout 0.2 bash -c "echo >/dev/tcp/10.213.9.9/80" 2>/dev/null || true
  lab_in "$client" ping -n -c1 -W0.2 10.213.9.9 >/dev/null 2>&1 || true
  lab_in "$client" ping -6 -n -c1 -W0.2 fd13::2 >/dev/null 2>&1 || true
}
expect_caught() { # PATTERN...: each must be among what the catcher received
  local got expected
  got=$(lab_caught)
  for expected in "$@"; do
    grep -E "$expected" <<<"$got" >/dev/null || { echo "$got" | tail -20; fail "no '$expected' reached the catcher"; }
  done
}
expect_nothing_caught() { # WHAT
  local got
  got=$(lab_caught)
  [ -z "$got" ] || { echo "$got" | head -20; fail "$1: packets left the client outside the tunnel"; }
  echo "   nothing reached the catcher outside the tunnel: $1"
}

echo "== kill switch on: server change, a dead first server, an account refused, a give-up, the app killed"
app_start app-1
run "killswitch on" "^killswitch on" 5
run "connect DE" "^connecting" 10
# From the moment the connection starts (before it, the app's latency probes and everything else
# leave as usual).
for _ in $(seq 100); do table_present && break; sleep 0.05; done
check table_present
catch_start catch-on
lab_probing_start probe_once
run "wait Connected 60" "^reached Connected" 65
run "connect NL" "^connecting" 10
run "wait Connecting 10" "^reached Connecting" 12
run "wait Connected 60" "^reached Connected" 65
check 'grep "^status Connected retry=0 server=10.213.2.3" "$LAB_DIR/$LAB_APP.out" >/dev/null'
run "connect FR" "^connecting" 10
# The app ranks France's servers by its latency probes: the dead one comes first only while its probe
# has not found it silent yet (a matter of timing); then the app retries past it.
first_fr=$(grep "^connecting France: " "$LAB_DIR/$LAB_APP.out" | tail -1 | awk '{print $3}')
run "wait Connecting 10" "^reached Connecting" 12
run "wait Connected 90" "^reached Connected" 95
if [ "${first_fr%/*}" = 10.213.2.9 ]; then
  check 'grep "^status Retring retry=0 server=10.213.2.9" "$LAB_DIR/$LAB_APP.out" >/dev/null'
else
  echo "   the app ranked the live server first this time ($first_fr): no retry past the dead one"
fi
# Either way, the dead server is known now: the next connection there starts with the live one.
run "connect FR" "^connecting" 10
again_fr=$(grep "^connecting France: " "$LAB_DIR/$LAB_APP.out" | tail -1 | awk '{print $3}')
[ "${again_fr%/*}" != 10.213.2.9 ] || fail "the dead server was tried first again: $again_fr"
run "wait Connected 60" "^reached Connected" 65
# The server dies while connected: the app says Reasserting, tries it again, then goes on to the
# next server of the location, which ends Connected.
run "connect IT" "^connecting" 10
run "wait Connected 60" "^reached Connected" 65
check 'tail -1 <(grep "^status Connected" "$LAB_DIR/$LAB_APP.out") | grep "server=10.213.2.2" >/dev/null'
sleep 2
de_pid=$(cat "$LAB_DIR/de.pid")
kill -KILL "$de_pid"
wait "$de_pid" 2>/dev/null || true
run "wait Reasserting 30" "^reached Reasserting" 35
run "wait Connected 60" "^reached Connected" 65
check 'tail -1 <(grep "^status Connected" "$LAB_DIR/$LAB_APP.out") | grep "server=10.213.2.3" >/dev/null'
start_de
run "connect GB" "^connecting" 10
run "wait Connecting 10" "^reached Connecting" 12
run "wait Disconnected 60" "^reached Disconnected" 65
run "status" "^status Disconnected .* blocked" 5
run "connect JP" "^connecting" 10
run "wait Connecting 10" "^reached Connecting" 12
run "wait Disconnected 90" "^reached Disconnected" 95
# (skyhopd's on-demand may bring the tunnel back once, a second after the provider gave up, before
# the app's give-up has switched on demand off; the app then ends that start too)
for attempt in 1 2 3; do
  run "status" "^status " 5
  tail -n +"$LAB_APP_MARK" "$LAB_DIR/$LAB_APP.out" | grep -E "^status Disconnected .* blocked" >/dev/null && break
  [ "$attempt" != 3 ] || fail "the app does not say it is blocked after giving up"
  run "wait Disconnected 30" "^reached Disconnected" 35
done
check table_present
run "connect DE" "^connecting" 10
run "wait Connected 60" "^reached Connected" 65
kill -KILL "$LAB_APP_PID"
wait "$LAB_APP_PID" 2>/dev/null || true
exec 7>&-
sleep 2 # probes with the app gone
check table_present
lab_probing_stop
lab_catch_stop
expect_nothing_caught "kill switch on"

echo "== the user's disconnect (a new run of the app): the probes arrive"
app_start app-2
run "status" "^status " 10
run "disconnect" "" 1
run "wait Disconnected 20" "^reached Disconnected" 25
for _ in $(seq 50); do table_present || break; sleep 0.1; done
check '! table_present'
catch_start catch-disconnected
probe_once
lab_catch_stop
expect_caught "10.213.9.9.5000: UDP" "10.213.9.9.80: Flags \[S\]" "10.213.9.9: ICMP echo request" "10.213.1.2.53:" "fd13::2.5000: UDP" "fd13::2: ICMP6, echo request"
run "quit" "" 1
wait "$LAB_APP_PID" 2>/dev/null || true

echo "== Quit while connected with the kill switch on: the tunnel ends before the app does, the probes arrive"
app_start app-3
run "connect DE" "^connecting" 10
run "wait Connected 60" "^reached Connected" 65
check table_present
say "quit"
started=$(date +%s%N)
for _ in $(seq 60); do kill -0 "$LAB_APP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$LAB_APP_PID" 2>/dev/null && fail "the app did not end within 6 s of quit"
wait "$LAB_APP_PID" 2>/dev/null || true
echo "   the app ended $(( ($(date +%s%N) - started) / 1000000 )) ms after quit"
exec 7>&-
check '! table_present'
check '! pgrep -f "^$provider" >/dev/null'
check '! lab_in "$client" ip link show tun0 >/dev/null 2>&1'
catch_start catch-quit
probe_once
lab_catch_stop
expect_caught "10.213.9.9.5000: UDP" "fd13::2.5000: UDP" "10.213.1.2.53:"

echo "== kill switch off, connected: IPv6 and DNS to the LAN's resolver stay in; after the disconnect they go"
app_start app-4
run "killswitch off" "^killswitch off" 5
run "connect DE" "^connecting" 10
run "wait Connected 60" "^reached Connected" 65
catch_start catch-off-connected
lab_probing_start probe_once
sleep 2
lab_probing_stop
lab_catch_stop
expect_nothing_caught "kill switch off, connected"
check 'lab_in "$client" ping -n -c1 -W2 10.213.50.1 >/dev/null'
run "disconnect" "" 1
run "wait Disconnected 20" "^reached Disconnected" 25
for _ in $(seq 50); do table_present || break; sleep 0.1; done
check '! table_present'
catch_start catch-off-disconnected
probe_once
lab_catch_stop
expect_caught "10.213.1.2.53:" "fd13::2.5000: UDP" "fd13::2: ICMP6, echo request"
run "quit" "" 1
wait "$LAB_APP_PID" 2>/dev/null || true

check '! grep -r -e "$password" "$LAB_DIR"/*.log "$LAB_DIR"/*.out'
echo "kill switch through the app: PASS"
