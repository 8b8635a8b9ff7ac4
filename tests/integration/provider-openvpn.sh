#!/usr/bin/env bash
# The tunnel provider end to end: skyhopd and skyhop-tunnel in a client namespace, real OpenVPN
# servers (and the relay, obfs-server and scrambling server ends) in a server namespace. Every tunnel
# must carry traffic, and after it ends the client's routes, devices and resolv.conf must be as before.
# A bulk TCP transfer through the relay, the scrambler and the plain tunnel makes no IP fragment on a
# 1500-byte uplink; on a 1400-byte one the relay still carries it.
#   provider-openvpn.sh SKYHOPD SKYHOP-TUNNEL SKYHOP-RELAY
set -euo pipefail
skyhopd=$1
provider=$2
relay=$3
here=$(cd "$(dirname "$0")" && pwd)
client_py=$here/../support/skyhopd-client.py
source "$here/../../scripts/lablib.sh"
lab_require
command -v obfs-server >/dev/null || { echo "needs obfs-server (simple-obfs)"; exit 77; }
lab_init provider

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
# An address only the server has; with a pushed default route it is reached through the tunnel.
lab_in "$server" ip addr add 10.213.99.1/32 dev lo
lab_pki
user=alice
password="pw-$RANDOM$RANDOM"
lab_vpn_user "$user" "$password"
# A second account check that answers slowly, so app messages can be sent before a refusal.
cat >"$LAB_DIR/slow-check" <<EOF
#!/bin/sh
sleep 1.5
exec "$LAB_DIR/check-user" "\$1"
EOF
chmod 755 "$LAB_DIR/slow-check"

push=(--push "redirect-gateway def1" --push "dhcp-option DNS 10.213.50.1")
start_udp_server() { lab_openvpn_server "$server" ovu udp 1194 10.213.50.0 "${push[@]}"; udp_pid=$LAB_LAST_PID; }
start_udp_server
lab_openvpn_server "$server" ovt tcp 1195 10.213.51.0 --push "redirect-gateway def1"
lab_openvpn_server "$server" ovslow udp 1196 10.213.52.0 --auth-user-pass-verify "$LAB_DIR/slow-check" via-file
lab_bg "$server" relay-server "$relay" server --listen 5353 --target 127.0.0.1:1194 \
  --padding 24 --xor relay-xor-key --dns-domain relay.skyhop.test
lab_wait_log relay-server "Server start tunnel on port 5353"
lab_obfs_server "$server" obfs-http 8388 http 1195
lab_obfs_server "$server" obfs-tls 8389 tls 1195
obscure="obscure-$RANDOM"
lab_bg "$server" scramble-udp "$relay" scramble-server --listen 2194 --target 127.0.0.1:1194 --key "$obscure" --proto udp
lab_bg "$server" iperf iperf3 -s -B 10.213.99.1
lab_bg "$server" scramble-tcp "$relay" scramble-server --listen 2195 --target 127.0.0.1:1195 --key "$obscure" --proto tcp
lab_wait_log scramble-udp "Scramble server UDP"
lab_wait_log scramble-tcp "Scramble server TCP"

lab_skyhopd "$client" "$skyhopd" "$provider"
sock=$LAB_SKYHOPD_SOCKET
resolv=/etc/netns/$client/resolv.conf
baseline_routes=$(lab_in "$client" ip route)
baseline_resolv=$(cat "$resolv")

req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
req_raw() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" tunnel.start "$(cat)" 2>&1; }
check() { if ! eval "$1"; then echo "FAILED: $1"; tail -40 "$LAB_DIR/skyhopd.log"; exit 1; fi; }
id=$(req tunnel.save '{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Skyhop","enabled":true}}' |
  /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")
status() { req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id', 0))"; }
wait_status() { # STATUS SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ "$(status)" = "$1" ] && return 0; sleep 0.1; done
  echo "status never became $1 (now $(status))"; tail -40 "$LAB_DIR/skyhopd.log"; return 1
}
message() { # TEXT [SECONDS]: the provider's reply, decoded ("null" when none)
  local data
  data=$(printf '%s' "$1" | base64 -w0)
  timeout "${2:-5}" ip netns exec "$client" /usr/bin/python3 "$client_py" "$sock" tunnel.message "{\"identifier\":\"$id\",\"data\":\"$data\"}" |
    /usr/bin/python3 -c "import json,sys,base64; r=json.load(sys.stdin).get('reply'); print('null' if r is None else base64.b64decode(r).decode())"
}
start() { # OPTIONS (without credentials)
  local options
  options=$(/usr/bin/python3 -c "import json,sys; o=json.loads(sys.argv[1]); o.setdefault('username','$user'); o.setdefault('password','$password'); o['isNewServer']=True; print(json.dumps({'identifier':'$id','options':o}))" "$1")
  req tunnel.start "$options" >/dev/null
}
client_runs() { lab_runs "$client" "$1"; }
stop_and_check_clean() {
  req tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
  wait_status 1 10
  sleep 0.3
  check '[ "$(lab_in "$client" ip route)" = "$baseline_routes" ]'
  check '! lab_in "$client" ip link show tun0 >/dev/null 2>&1'
  check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
  check '! client_runs openvpn'
  check '! client_runs skyhop-tunnel'
}
through_tunnel() { # GATEWAY: a ping bound to the tunnel device gets an answer
  check "lab_in \"\$client\" ping -c 2 -W 2 -I tun0 $1 >/dev/null"
}
default_through_tunnel() {
  check 'lab_in "$client" ip route get 10.213.99.1 | grep "dev tun0" >/dev/null'
  check 'lab_in "$client" ping -c 2 -W 2 10.213.99.1 >/dev/null'
}

for engine in 0 1; do
  echo "== engine $engine: UDP direct"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"ovType\":$engine}"
  wait_status 3 15
  through_tunnel 10.213.50.1
  default_through_tunnel
  # Both engines apply the pushed DNS (the self-managed one through the daemon too).
  check 'grep "nameserver 10.213.50.1" "$resolv" >/dev/null'
  check '[ "$(message getPlugin)" = null ]'
  stop_and_check_clean

  echo "== engine $engine: TCP direct"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[],\"tcpPorts\":[1195],\"ovType\":$engine}"
  wait_status 3 15
  through_tunnel 10.213.51.1
  stop_and_check_clean
done

# Another local user holds the ports the plugins used to take (simple-obfs's 127.0.0.1:8080, the
# relay's client end on its server's port): the plugins' tunnels still come up.
lab_bg "$client" squatter setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
u.bind(("127.0.0.1", 5353))
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("127.0.0.1", 8080))
t.listen(8)
print("squatting", flush=True)
time.sleep(3600)'
lab_wait_log squatter squatting

echo "== UDP through kp-udp-dns, with a pushed default route and no routing loop"
relay_plugin="kp://10.213.1.2:5353?plugin=kp-udp-dns;host=relay.skyhop.test;xor=relay-xor-key;padding=24"
lab_bg "$client" cable tcpdump -i veth1a -n -w "$LAB_DIR/relay.pcap" udp
capture=$LAB_LAST_PID
sleep 0.5
start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"plugins\":[\"$relay_plugin\"]}"
wait_status 3 15
through_tunnel 10.213.50.1
default_through_tunnel
check 'lab_in "$client" ip route get 10.213.1.2 | grep "dev veth1a" >/dev/null'
check '[ "$(message getPlugin)" = "$relay_plugin" ]'
kill "$capture"; sleep 0.3
# Nothing of this tunnel went to the OpenVPN port directly (the filter leaves out late packets of the
# earlier tunnels' server sessions).
check '[ "$(tcpdump -n -r "$LAB_DIR/relay.pcap" "src host 10.213.1.1 and udp dst port 1194" 2>/dev/null | wc -l)" = 0 ]'
check '[ "$(tcpdump -n -A -r "$LAB_DIR/relay.pcap" "udp port 5353" 2>/dev/null | grep -c relay.skyhop.test)" -gt 5 ]'
stop_and_check_clean

echo "== bulk transfers leave in whole datagrams on a 1500-byte uplink: relay, scrambler, plain tunnel"
frag_creates() { lab_in "$client" nstat -saz IpFragCreates | awk '/IpFragCreates/ {print $2}'; }
bulk() { # a TCP transfer through the tunnel; prints what it carried (Mbit/s)
  lab_in "$client" iperf3 -c 10.213.99.1 -t 2 -J | /usr/bin/python3 -c "import json,sys; print('%.0f' % (json.load(sys.stdin)['end']['sum_received']['bits_per_second'] / 1e6))"
}
for path in relay scrambler plain; do
  case $path in
    relay) start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"plugins\":[\"$relay_plugin\"]}" ;;
    scrambler) start "{\"host\":\"10.213.1.2\",\"udpPorts\":[2194],\"tcpPorts\":[],\"obscureKey\":\"$obscure\"}" ;;
    plain) start '{"host":"10.213.1.2","udpPorts":[1194],"tcpPorts":[]}' ;;
  esac
  wait_status 3 15
  before=$(frag_creates)
  rate=$(bulk)
  after=$(frag_creates)
  echo "   $path: $rate Mbit/s, $((after - before)) IP fragments made"
  check "[ $rate -gt 0 ] && [ $after -eq $before ]"
  stop_and_check_clean
done
check 'grep -q "the relay adds at most 76 bytes to a datagram: mssfix 1416 mtu" "$LAB_DIR/skyhopd.log"'

echo "== on a 1400-byte uplink the relay still carries a bulk transfer"
lab_in "$client" ip link set veth1a mtu 1400
lab_in "$server" ip link set veth1b mtu 1400
start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"plugins\":[\"$relay_plugin\"]}"
wait_status 3 15
rate=$(bulk)
echo "   relay at MTU 1400: $rate Mbit/s"
check "[ $rate -gt 0 ]"
stop_and_check_clean
lab_in "$client" ip link set veth1a mtu 1500
lab_in "$server" ip link set veth1b mtu 1500

for mode in http tls; do
  echo "== TCP through simple-obfs ($mode)"
  port=8388; [ "$mode" = tls ] && port=8389
  obfs_plugin="obfs://10.213.1.2:$port?plugin=simple-obfs;obfs=$mode;obfs-host=cdn.skyhop.test"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[],\"tcpPorts\":[1195],\"plugins\":[\"$relay_plugin\",\"$obfs_plugin\"]}"
  wait_status 3 20
  through_tunnel 10.213.51.1
  default_through_tunnel
  check '[ "$(message getPlugin)" = "$obfs_plugin" ]'
  stop_and_check_clean
done

for proto in udp tcp; do
  echo "== $proto with an obscure key"
  if [ "$proto" = udp ]; then ports='"udpPorts":[2194],"tcpPorts":[]'; gw=10.213.50.1; else ports='"udpPorts":[],"tcpPorts":[2195]'; gw=10.213.51.1; fi
  start "{\"host\":\"10.213.1.2\",$ports,\"obscureKey\":\"$obscure\"}"
  wait_status 3 15
  through_tunnel $gw
  default_through_tunnel
  stop_and_check_clean
done

echo "== the self-managed engine with an obscure key routes the real server around its pushed default route"
start "{\"host\":\"10.213.1.2\",\"udpPorts\":[2194],\"tcpPorts\":[],\"obscureKey\":\"$obscure\",\"ovType\":1}"
wait_status 3 15
check 'lab_in "$client" ip route get 10.213.1.2 | grep "dev veth1a" >/dev/null'
through_tunnel 10.213.50.1
default_through_tunnel
stop_and_check_clean

echo "== the obscure key is not optional: a plain client gets no tunnel through the scrambler"
start '{"host":"10.213.1.2","udpPorts":[2194],"tcpPorts":[]}'
sleep 4
check '[ "$(status)" != 3 ]'
stop_and_check_clean

for engine in 0 1; do
  echo "== engine $engine: a wrong password answers the pending serverError with 2003 and ends the tunnel"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1196],\"tcpPorts\":[],\"password\":\"wrong\",\"ovType\":$engine}"
  message serverError 15 >"$LAB_DIR/first-reply" &
  first=$!
  sleep 0.4
  message serverError 15 >"$LAB_DIR/second-reply" &
  second=$!
  wait "$first" "$second"
  echo "first: $(cat "$LAB_DIR/first-reply") second: $(tr -d '\n ' <"$LAB_DIR/second-reply")"
  check '[ "$(cat "$LAB_DIR/first-reply")" = null ]'
  check '/usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d[\"EngineErrorMessageKey\"] == 2003" "$LAB_DIR/second-reply"'
  wait_status 1 10
  stop_and_check_clean
done

echo "== the server killed mid-tunnel: reasserting, then connected again when it is back"
start '{"host":"10.213.1.2","udpPorts":[1194],"tcpPorts":[]}'
wait_status 3 15
kill -9 "$udp_pid"
wait_status 4 25
start_udp_server
wait_status 3 30
through_tunnel 10.213.50.1
stop_and_check_clean

echo "== app messages: an unknown one gets no reply; exit answers and ends the tunnel"
start '{"host":"10.213.1.2","udpPorts":[1194],"tcpPorts":[]}'
wait_status 3 15
check '! message hello 2 >/dev/null 2>&1'
reply=$(message exit 5 || true)
echo "exit reply: $reply"
check '[ "$reply" = "exit ok" ] || [ "$reply" = null ]'
wait_status 1 5
stop_and_check_clean

echo "== a host, bypass or plugin with control characters is refused at the socket; nothing runs"
marker=$LAB_DIR/injected
printf '#!/bin/sh\ntouch %s\n' "$marker" >"$LAB_DIR/inject.sh"
chmod 755 "$LAB_DIR/inject.sh"
for engine in 0 1; do
  for field in host bypass; do
    out=$(/usr/bin/python3 - "$id" "$field" "$engine" "$LAB_DIR/inject.sh" <<'PY' | req_raw
import json, sys
ident, field, engine, script = sys.argv[1:5]
evil = "10.213.1.2\u0000\nscript-security 2\nup " + script + "\n#"
options = {"isNewServer": True, "host": "10.213.1.2", "udpPorts": [1194], "tcpPorts": [], "username": "alice",
           "password": "x", "ovType": int(engine)}
options[field] = evil
print(json.dumps({"identifier": ident, "options": options}))
PY
) || true
    check 'grep "invalid start option $field" <<<"$out" >/dev/null'
  done
done
sleep 1
check '[ ! -e "$marker" ]'
check '[ "$(status)" = 1 ]'

echo "== a password longer than openvpn takes is refused at once, and never logged"
long_password=$(head -c 300 /dev/zero | tr '\0' 'p')
out=$(req tunnel.start "{\"identifier\":\"$id\",\"options\":{\"isNewServer\":true,\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"username\":\"$user\",\"password\":\"$long_password\"}}" 2>&1) || true
check 'grep "invalid start option password" <<<"$out" >/dev/null'
check '! grep "$long_password" "$LAB_DIR"/*.log'

for engine in 0 1; do
  echo "== engine $engine: the provider killed leaves nothing running and nothing applied"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"ovType\":$engine}"
  wait_status 3 15
  for pid in $(ip netns pids "$client"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = skyhop-tunnel ] && kill -9 "$pid"
  done
  wait_status 1 10
  sleep 2.5 # the group's grace period
  check '! client_runs openvpn'
  check '[ "$(lab_in "$client" ip route)" = "$baseline_routes" ]'
  check '! lab_in "$client" ip link show tun0 >/dev/null 2>&1'
  check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
  check '[ -z "$(ls -A "$LAB_DIR/skyhopd-state/run" 2>/dev/null)" ]'

  echo "== engine $engine: skyhopd killed takes its tunnel along; the next daemon starts clean"
  start "{\"host\":\"10.213.1.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"ovType\":$engine}"
  wait_status 3 15
  kill -9 "$LAB_SKYHOPD_PID"
  wait "$LAB_SKYHOPD_PID" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do client_runs openvpn || client_runs skyhop-tunnel || break; sleep 0.1; done
  check '! client_runs openvpn'
  check '! client_runs skyhop-tunnel'
  lab_skyhopd "$client" "$skyhopd" "$provider"
  check '[ "$(lab_in "$client" ip route)" = "$baseline_routes" ]'
  check '! lab_in "$client" ip link show tun0 >/dev/null 2>&1'
  check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
done

echo "== one tunnel at a time: a second configuration's start ends the first"
id2=$(req tunnel.save '{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Second","enabled":true}}' |
  /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")
start '{"host":"10.213.1.2","udpPorts":[1194],"tcpPorts":[]}'
wait_status 3 15
req tunnel.start "{\"identifier\":\"$id2\",\"options\":{\"isNewServer\":true,\"host\":\"10.213.1.2\",\"udpPorts\":[],\"tcpPorts\":[1195],\"username\":\"$user\",\"password\":\"$password\"}}" >/dev/null
wait_status 1 10
status2() { req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id2', 0))"; }
for ((i = 0; i < 150; i++)); do [ "$(status2)" = 3 ] && break; sleep 0.1; done
check '[ "$(status2)" = 3 ]'
check '[ "$(lab_in "$client" ip -o link show type tun | wc -l)" = 1 ]'
through_tunnel 10.213.51.1
default_through_tunnel
check 'grep "ending tunnel ${id:0:8}" "$LAB_DIR/skyhopd.log" >/dev/null'
req tunnel.stop "{\"identifier\":\"$id2\"}" >/dev/null
for ((i = 0; i < 100; i++)); do [ "$(status2)" = 1 ] && break; sleep 0.1; done
sleep 0.3
check '[ "$(lab_in "$client" ip route)" = "$baseline_routes" ]'
check '[ "$(cat "$resolv")" = "$baseline_resolv" ]'
check '! client_runs openvpn'

echo "== no secret in the logs"
check '! grep -r -e "$password" -e "$obscure" "$LAB_DIR"/skyhopd.log'
echo "provider end to end: ok"
