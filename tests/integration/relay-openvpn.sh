#!/usr/bin/env bash
# A real OpenVPN client and server in two network namespaces, talking only through
# `skyhop-relay client` and `skyhop-relay server` with padding, XOR and DNS wrapping; traffic must
# flow through the tunnel, and the wire must carry DNS-shaped datagrams only.
#   relay-openvpn.sh PATH/TO/skyhop-relay
set -euo pipefail
relay_bin=$1
source "$(dirname "$0")/../../scripts/lablib.sh"
lab_require
lab_init relay

lab_client_server
lab_pki
lab_vpn_user lab-user "lab-pass-$RANDOM$RANDOM"

lab_openvpn_server "$server" ovpn udp 1194 10.213.50.0

disguise=(--padding 24 --xor 'relay-xor-key' --dns-domain relay.skyhop.test)
lab_bg "$server" relay-server "$relay_bin" server --listen 5353 --target 127.0.0.1:1194 "${disguise[@]}"
lab_wait_log relay-server "Server start tunnel on port 5353"
lab_bg "$client" relay-client "$relay_bin" client --listen-port 2000 --remote 10.213.1.2:5353 "${disguise[@]}"
relay_client_pid=$LAB_LAST_PID
lab_wait_log relay-client "Client start tunnel on port 2000"

# Watch the cable while the tunnel comes up and carries traffic.
lab_bg "$client" capture tcpdump -n -U -i veth1a -w "$LAB_DIR/cable.pcap" udp
capture_pid=$LAB_LAST_PID
lab_wait_log capture "listening on"

lab_openvpn_client "$client" ovpn-client 127.0.0.1 2000 udp

route=$(lab_in "$client" ip route get 10.213.50.1)
echo "route to the server's tunnel address: $route"
grep -q "dev tun-ovpn-client" <<<"$route"
lab_in "$client" ping -c 3 -W 2 -I tun-ovpn-client 10.213.50.1
lab_wait_log relay-server "Server create new session"

# Every UDP datagram on the cable went to or came from the relay port, wrapped as a DNS message
# of our domain (the labels show up as ".relay.skyhop.test" in tcpdump's ASCII view).
kill -INT "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
relay_packets=$(tcpdump -n -r "$LAB_DIR/cable.pcap" 'udp port 5353' 2>/dev/null | wc -l)
other_packets=$(tcpdump -n -r "$LAB_DIR/cable.pcap" 'udp and not port 5353' 2>/dev/null | wc -l)
dns_shaped=$(tcpdump -n -A -r "$LAB_DIR/cable.pcap" 'udp port 5353' 2>/dev/null | grep -c 'relay.skyhop.test' || true)
echo "cable: $relay_packets relay datagrams ($dns_shaped DNS-shaped), $other_packets others"
[ "$relay_packets" -ge 10 ] && [ "$other_packets" -eq 0 ] && [ "$dns_shaped" -ge "$relay_packets" ]

# Stopping the client end of the relay stops the tunnel's traffic: nothing went around it.
kill -TERM "$relay_client_pid"
lab_wait_log relay-client "Client stop tunnel on port 2000" 5
if lab_in "$client" ping -c 2 -W 1 -I tun-ovpn-client 10.213.50.1 >/dev/null 2>&1; then
  echo "ping still answered without the relay" >&2
  exit 1
fi
echo "relay-openvpn: OK"
