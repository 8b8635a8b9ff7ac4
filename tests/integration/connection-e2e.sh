#!/usr/bin/env bash
# Connection control end to end: skyhop-cli (the facade, controller and drivers), skyhopd and the
# tunnel provider in a client namespace; lab servers in a server namespace. An area whose first two
# servers fail (nothing answers at the address over UDP; the connection is refused over TCP) and whose
# third works ends Connected on the third; a server change lands on the new server; a disconnect
# leaves nothing behind. A server that refuses the account ends the attempt ("ov_session_invalid":
# the account is refused everywhere, so no other server is tried). The same for an IKEv2 area (a dead
# server, then the charon responder).
#   connection-e2e.sh SKYHOPD SKYHOP-TUNNEL SKYHOP-CLI
set -euo pipefail
skyhopd=$1
provider=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lablib.sh"
lab_require
[ -x /usr/sbin/charon-systemd ] || { echo "needs strongSwan"; exit 77; }
lab_init connection

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
lab_in "$server" ip addr add 10.213.1.3/24 dev veth1b
lab_in "$server" ip addr add 10.213.99.1/32 dev lo
lab_pki
lab_app_account ov
# 10.213.1.2: the working OpenVPN server; 10.213.1.3: one that refuses every account (UDP only, so
# TCP connections to it are refused); 10.213.9.9: nothing (packets to it die in the server
# namespace, which does not forward). With the priorities [4, 1, 2] the DE area is tried as
# 10.213.9.9 over UDP, 10.213.1.3 over TCP, 10.213.1.2 over UDP.
lab_openvpn_server "$server" good udp 1194 10.213.50.0 --local 10.213.1.2 --push "redirect-gateway def1"
lab_openvpn_server "$server" refuses udp 1194 10.213.51.0 --local 10.213.1.3 --auth-user-pass-verify /bin/false via-file
LAB_IPSEC_USER=eap-alice
LAB_IPSEC_PASSWORD="eap-$RANDOM$RANDOM"
LAB_IPSEC_PSK="psk-$RANDOM$RANDOM"
LAB_CHARON_ADDRS=10.213.1.2,10.213.1.3 lab_charon_responder "$server"

lab_skyhopd "$client" "$skyhopd" "$provider"
# The app's settings: skyhopd's socket, the IKEv2 credentials the responder knows.
lab_app_settings
server() { lab_server_entry "$@"; }
cat >"$LAB_DIR/servers.json" <<EOF
{"DEFAULT":{"config":{"connect_priority":[4,1,2],"ipsec":{"remote_id":"vpn.skyhop.test"},
  "openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[$(server 10.213.9.9 10 DE 3),$(server 10.213.1.3 20 DE 3),$(server 10.213.1.2 30 DE 3),
            $(server 10.213.1.2 30 NL 3),
            $(server 10.213.1.3 10 FR 3),$(server 10.213.1.2 30 FR 3),
            $(server 10.213.9.9 10 JP 4),$(server 10.213.1.2 30 JP 4),
            $(server 10.213.1.2 10 KR 4),$(server 10.213.1.3 30 KR 4)],
 "vip_servers":[],"user_group":""}}
EOF

baseline_routes=$(lab_in "$client" ip route show table all | grep -v -e "^local" -e "^broadcast" -e "^fe80" -e "^multicast" -e "ff00::" || true)
check() { if ! eval "$1"; then echo "FAILED: $1"; tail -40 "$LAB_DIR/skyhopd.log"; exit 1; fi; }
run_cli() { # OUTPUT COMMANDS...: skyhop-cli in the client namespace with a private home
  local output=$1; shift
  # shellcheck disable=SC2046
  lab_in "$client" $(lab_home_env "$LAB_DIR/home" SKYHOP_SETTINGS="$LAB_DIR/app.ini" QT_LOGGING_RULES="skyhop.*=true") \
    timeout 200 "$cli" --verbose --server-list "$LAB_DIR/servers.json" --account-file "$LAB_DIR/account" "$@" >"$output" 2>"$output.log"
}
clean() {
  check '[ "$(lab_in "$client" ip route show table all | grep -v -e "^local" -e "^broadcast" -e "^fe80" -e "^multicast" -e "ff00::" || true)" = "$baseline_routes" ]'
  check '! lab_in "$client" ip link show tun0 >/dev/null 2>&1'
}

echo "== OpenVPN area: dead server, refusing server, working server; then a server change; then disconnect"
run_cli "$LAB_DIR/ov.out" "connect DE, wait Connected 90, status, connect NL, sleep 1, wait Connected 30, status, disconnect, wait Disconnected 20, quit" ||
  { cat "$LAB_DIR/ov.out"; tail -30 "$LAB_DIR/ov.out.log"; exit 1; }
cat "$LAB_DIR/ov.out"
check 'grep "^connecting Germany\|^connecting DE" "$LAB_DIR/ov.out" >/dev/null'
# Statuses in order: Connecting, Retring, ..., Connected on the third server, with retry counting up.
statuses=$(grep "^status " "$LAB_DIR/ov.out" | sed -n '1,/Connected/p' | awk '{print $2}' | tr '\n' ' ')
echo "statuses: $statuses"
check '[[ "$statuses" =~ ^Connecting\ (Connecting\ )*Retring\ Connecting\ (Connecting\ )*Retring\ Connecting\ (Connecting\ )*Connected\ $ ]]'
check 'grep "^status Connected retry=0 server=10.213.1.2" "$LAB_DIR/ov.out" >/dev/null'
check 'grep "^status Retring retry=0 server=10.213.9.9" "$LAB_DIR/ov.out" >/dev/null'
check 'grep "^status Retring retry=1 server=10.213.1.3" "$LAB_DIR/ov.out" >/dev/null'
# The server change went through a disconnect and landed on the NL server.
check '[ "$(grep -c "^status Connected retry=" "$LAB_DIR/ov.out")" = 2 ]'
check 'grep "^reached Disconnected" "$LAB_DIR/ov.out" >/dev/null'
# Reports: two failed attempts (negative times), then the successes.
grep "conn_time" "$LAB_DIR/ov.out.log" | head -5 || true
sleep 0.5
clean

echo "== a server that refuses the account ends the attempt"
run_cli "$LAB_DIR/fr.out" "connect FR, wait Connecting 20, wait Disconnected 40, sleep 8, status, quit" ||
  { cat "$LAB_DIR/fr.out"; tail -30 "$LAB_DIR/fr.out.log"; exit 1; }
cat "$LAB_DIR/fr.out"
check 'grep "vpn tunnel error code:2003" "$LAB_DIR/fr.out.log" >/dev/null'
check '! grep "server=10.213.1.2" "$LAB_DIR/fr.out" >/dev/null'
check 'grep "^status Disconnected server=" "$LAB_DIR/fr.out" >/dev/null'
sleep 0.5
clean

echo "== IKEv2 area: dead server, then the working responder"
run_cli "$LAB_DIR/ike.out" "connect JP, wait Connected 60, status, disconnect, wait Disconnected 20, quit" ||
  { cat "$LAB_DIR/ike.out"; tail -30 "$LAB_DIR/ike.out.log"; tail -20 "$LAB_DIR/skyhopd.log"; exit 1; }
cat "$LAB_DIR/ike.out"
check 'grep "^status Retring retry=0 server=10.213.9.9" "$LAB_DIR/ike.out" >/dev/null'
check 'grep "^status Connected retry=0 server=10.213.1.2" "$LAB_DIR/ike.out" >/dev/null'
check 'grep "^reached Disconnected" "$LAB_DIR/ike.out" >/dev/null'
sleep 0.5
clean

echo "== IKEv2: the server dies while connected: Reasserting, the same server once more, then the next"
run_cli "$LAB_DIR/lost.out" "connect KR, wait Connected 60, status, wait Reasserting 60, wait Connected 60, status, disconnect, wait Disconnected 20, quit" &
cli_pid=$!
for _ in $(seq 600); do grep -q "^status Connected" "$LAB_DIR/lost.out" 2>/dev/null && break; sleep 0.1; done
# Nothing reaches 10.213.1.2's IKE and ESP any more; the other server stays.
lab_in "$server" nft add table inet lost
lab_in "$server" nft add chain inet lost dead '{ type filter hook input priority 0; }'
lab_in "$server" nft add rule inet lost dead ip daddr 10.213.1.2 udp dport '{ 500, 4500 }' drop
wait "$cli_pid" || { cat "$LAB_DIR/lost.out"; tail -30 "$LAB_DIR/lost.out.log"; tail -30 "$LAB_DIR/skyhopd.log"; exit 1; }
lab_in "$server" nft delete table inet lost
cat "$LAB_DIR/lost.out"
check 'grep "^status Connected retry=0 server=10.213.1.2" "$LAB_DIR/lost.out" >/dev/null'
check 'grep "^status Reasserting retry=1 server=10.213.1.3" "$LAB_DIR/lost.out" >/dev/null'
check 'grep "^status Connected retry=0 server=10.213.1.3" "$LAB_DIR/lost.out" >/dev/null'
# The same server first: once more to 10.213.1.2, and only then to 10.213.1.3.
order=$(grep -o -e "once more to 10.213.1.2" -e "initiating ikev2 to 10.213.1.3" "$LAB_DIR/skyhopd.log" | tr '\n' ';')
check '[[ "$order" == *"once more to 10.213.1.2;initiating ikev2 to 10.213.1.3;"* ]]'
sleep 0.5
clean

echo "== the documented uninstall lines leave the home the runs used without a file of Skyhop's"
# The user's line of the README's "Uninstalling completely" (with its continuation lines), as written.
uninstall=$(awk '/^\*\*Uninstalling completely/ {found = 1} found && /^    rm / {take = 1} take {print; if ($0 !~ /\\$/) exit}' "$here/../../README.md")
check '[ -n "$uninstall" ]'
check '[ -n "$(find "$LAB_DIR/home" -ipath "*skyhop*")" ]' # the runs left files
HOME=$LAB_DIR/home bash -euc "$uninstall"
left=$(find "$LAB_DIR/home" -mindepth 1 -not -path "$LAB_DIR/home/.run*" -type f)
[ -z "$left" ] || { echo "FAILED: the uninstall lines left $left"; exit 1; }

echo "== no secret in the logs"
check '! grep -r -e "$password" -e "$LAB_IPSEC_PASSWORD" -e "$LAB_IPSEC_PSK" "$LAB_DIR"/*.log "$LAB_DIR"/*.out'
echo "connection end to end: ok"
