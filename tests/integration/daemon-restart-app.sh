#!/usr/bin/env bash
# The app shows the tunnel's real state, as its user meets it: skyhop-cli (the app's facade and
# controller) connected through skyhopd to a lab OpenVPN server. skyhopd is killed and started again
# while connected with the kill switch on: it brings the tunnel back (on demand), and the app, which makes no request, shows
# Connected again within 2 s of the tunnel's return. The server goes away: the app shows the tunnel
# reconnecting (not Connected), and Connected again when the server is back.
#   daemon-restart-app.sh SKYHOPD SKYHOP-TUNNEL SKYHOP-CLI
set -euo pipefail
skyhopd=$1
provider=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lablib.sh"
lab_require
lab_init restart-app

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
lab_pki
lab_app_account restart
lab_openvpn_server "$server" de udp 1194 10.213.50.0 --local 10.213.1.2 --push "redirect-gateway def1"
de_pid=$LAB_LAST_PID
lab_skyhopd "$client" "$skyhopd" "$provider"
lab_app_settings
cat >"$LAB_DIR/servers.json" <<EOF
{"DEFAULT":{"config":{"connect_priority":[1],"openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[{"host_ip":"10.213.1.2","server_load":10,"country":"DE","city":"","service_type":3,"is_recommend":true,"is_promoting":false,"plugins":[]}],
 "vip_servers":[],"user_group":""}}
EOF
fail() { echo "FAILED: $*"; for f in "$LAB_DIR"/skyhopd*.log; do echo "== $f"; grep -v "provider: skyhop.engine: openvpn" "$f" | tail -20; done; tail -30 "$LAB_DIR/app.out"; exit 1; }
now_ms() { date +%s%3N; }

lab_app_start "$client" "$cli" app
# With the kill switch on, the tunnel is kept up on demand: a restarted skyhopd brings it back.
lab_app_run "killswitch on" "^killswitch on" 5
lab_app_run "connect DE" "^connecting" 10
lab_app_run "wait Connected 60" "^reached Connected" 65

echo "== skyhopd killed and started again while connected"
lab_app_mark # before the kill: the app may say so before the shell has reaped skyhopd
kill -KILL "$LAB_SKYHOPD_PID"
wait "$LAB_SKYHOPD_PID" 2>/dev/null || true
lab_app_expect "^status Disconnected" 10
lab_app_mark
SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_bg "$client" skyhopd-2 "$skyhopd" --socket "$LAB_SKYHOPD_SOCKET" \
  --state-dir "$LAB_DIR/skyhopd-state" --provider "$provider" --group nogroup --resolv-conf /etc/resolv.conf
# When the tunnel is back (skyhopd says so) and when the app shows it.
tunnel_back='' app_back=''
for _ in $(seq 600); do
  [ -n "$tunnel_back" ] || ! grep -q " status connected" "$LAB_DIR/skyhopd-2.log" || tunnel_back=$(now_ms)
  [ -n "$app_back" ] || ! tail -n +"$LAB_APP_MARK" "$LAB_DIR/$LAB_APP.out" | grep -q "^status Connected" || app_back=$(now_ms)
  [ -n "$tunnel_back" ] && [ -n "$app_back" ] && break
  sleep 0.05
done
[ -n "$tunnel_back" ] || fail "the restarted skyhopd did not bring the tunnel back"
[ -n "$app_back" ] || fail "the app did not show Connected after skyhopd came back"
delay=$((app_back - tunnel_back))
echo "   the app showed Connected ${delay} ms after the tunnel was back"
[ "$delay" -le 2000 ] || fail "the app showed Connected ${delay} ms after the tunnel's return (more than 2 s)"
lab_app_run "status" "^status Connected server=10.213.1.2" 5

echo "== the server goes away and comes back"
lab_app_mark
kill -TERM "$de_pid"
wait "$de_pid" 2>/dev/null || true
# The client notices after its keepalive (10 s without an answer from the server).
lab_app_expect "^status Reasserting" 30
lab_app_run "status" "^status Reasserting " 5
lab_app_mark # before the server: the app may be back before the server's start is confirmed
lab_openvpn_server "$server" de-again udp 1194 10.213.50.0 --local 10.213.1.2 --push "redirect-gateway def1"
lab_app_expect "^status Connected" 60
lab_app_run "quit" "" 1
for _ in $(seq 60); do kill -0 "$LAB_APP_PID" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$LAB_APP_PID" 2>/dev/null || fail "the app did not end within 6 s of quit"
echo "daemon-restart-app: ok"
