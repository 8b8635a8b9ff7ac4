#!/usr/bin/env bash
# A hotel network's captive portal while the kill switch holds. The client's only uplink is the
# hotel's gateway, which records everything it receives from the client: until someone signs in,
# its resolver answers every name with the portal's address, every web request goes to the portal's
# sign-in page and nothing else gets through; once the form is posted, the gateway routes normally.
# skyhop-cli (the app's facade and controller) with the kill switch on cannot connect, finds the
# portal (skyhopd's own check, past the kill switch), and signs in through the product's own path:
# a stand-in for the browser, started in skyhopd's sign-in group with a private profile, posts the
# form; from then on the tunnel connects by itself and the sign-in group is gone. The gateway sees
# nothing but the check's and the sign-in window's DNS and web traffic and the VPN server; probes of
# other programs (UDP, TCP to the portal's web server, DNS to the network's resolver, IPv6) never
# arrive. A window closed before signing in ends the sign-in and its permission.
#   captive-portal.sh SKYHOPD SKYHOP-TUNNEL SKYHOP-CLI
set -euo pipefail
skyhopd=$1
provider=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
client_py=$here/../support/skyhopd-client.py
source "$root/scripts/lablib.sh"
lab_require
for tool in nft tcpdump; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
lab_init portal
lab_own_cgroups

# client (10.213.1.1) -- the hotel's gateway (10.213.1.2: its resolver and portal) -- the internet:
# the VPN server 10.213.2.2 and a check server 10.213.2.5 that answers 204.
lab_leak_catcher
gateway=$catcher
lab_in "$client" ip -6 route add default via fd13::2
lab_in "$server" ip addr add 10.213.2.5/24 dev veth2b
echo "nameserver 10.213.1.2" >"/etc/netns/$client/resolv.conf"
hold_network() {
  lab_in "$gateway" nft -f - <<'NFT'
table inet portal {
  chain to_portal {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "veth1b" tcp dport 80 ip daddr != 10.213.1.2 dnat ip to 10.213.1.2:80
  }
  chain held {
    type filter hook forward priority filter; policy accept;
    iifname "veth1b" drop
  }
}
NFT
}
hold_network
lab_bg "$gateway" portal /usr/bin/python3 -u "$here/../support/portal-lab.py" portal 10.213.1.2 10.213.2.5
lab_wait_log portal "listening portal" 10
lab_bg "$server" check /usr/bin/python3 -u "$here/../support/portal-lab.py" check 10.213.2.5
lab_wait_log check "listening check" 10

lab_pki
lab_app_account portal
lab_openvpn_server "$server" vpn udp 1194 10.213.50.0 --local 10.213.2.2 --push "redirect-gateway def1" --push "dhcp-option DNS 10.213.50.1"
cat >"$LAB_DIR/servers.json" <<EOF
{"DEFAULT":{"config":{"connect_priority":[1],"openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[$(lab_server_entry 10.213.2.2 10 DE)],"vip_servers":[],"user_group":""}}
EOF

# skyhopd in the client host's own mount namespace, where the cgroup hierarchy is mounted for the
# firewall (ip netns exec hides it); its own check asks the check server by name.
printf '[General]\nopenvpn_ca=%s\nportal_check_url=http://check.skyhop.test/generate_204\n' "$LAB_DIR/pki/ca.crt" >"$LAB_DIR/settings.ini"
LAB_SKYHOPD_SOCKET=$LAB_DIR/skyhopd.sock
SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_bg "$client" skyhopd sh -c 'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"' sh \
  "$skyhopd" --socket "$LAB_SKYHOPD_SOCKET" --state-dir "$LAB_DIR/skyhopd-state" --provider "$provider" --group nogroup \
  --resolv-conf /etc/resolv.conf --cgroup-name "$cg"
lab_wait_log skyhopd "listening on" 20
lab_app_settings
# The sign-in window: the stand-in, told what to do through a file.
echo sign-in >"$LAB_DIR/browser-mode"
echo "portal_browser=/usr/bin/python3 $here/../support/portal-browser.py %u %p $LAB_DIR/browser-mode" >>"$LAB_DIR/app.ini"

fail() {
  echo "FAILED: $*"
  grep -E "portal|kill switch" "$LAB_DIR/skyhopd.log" | tail -20
  for f in "$LAB_DIR"/app-*.out "$LAB_DIR/portal.log"; do echo "== $f"; tail -25 "$f"; done
  exit 1
}
check() { eval "$1" || fail "$1"; }
run() { lab_app_run "$@"; }
say() { lab_app_say "$@"; }
portal_rules() { lab_in "$client" nft list table inet skyhop 2>/dev/null | grep -c "portal\" " || true; }

# What the gateway receives from the client.
catch_start() { lab_catch_start "$gateway" "$1"; }

# Other programs meanwhile: each probe from a source port of its own (1001-1004), so none can be
# taken for the sign-in window's or skyhopd's.
probe_once() {
  lab_in "$client" /usr/bin/python3 - <<'PROBE' 2>/dev/null || true
import socket
def sock(family, kind, port):
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
    s.settimeout(0.2)
    return s
for family, kind, port, to, data in ((socket.AF_INET, socket.SOCK_DGRAM, 1001, ("10.213.9.9", 5000), b"leak"),
                                     (socket.AF_INET, socket.SOCK_DGRAM, 1002, ("10.213.1.2", 53), b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04leak\x00\x00\x01\x00\x01"),
                                     (socket.AF_INET6, socket.SOCK_DGRAM, 1004, ("fd13::2", 5000), b"leak6")):
    try:
        sock(family, kind, port).sendto(data, to)
    except OSError:
        pass
try:
    sock(socket.AF_INET, socket.SOCK_STREAM, 1003).connect(("10.213.1.2", 80))
except OSError:
    pass
PROBE
}

echo "== the kill switch on, the network behind a portal: found, signed in through the sign-in window, then connected"
catch_start catch-signin
lab_app_start "$client" "$cli" app-1
run "killswitch on" "^killswitch on" 5
run "connect DE" "^connecting" 10
run "wait Disconnected 60" "^reached Disconnected" 65
# The failed connection asked skyhopd to look at the network.
lab_app_expect "^portal detected" 30
check '[ "$(portal_rules)" = 0 ]'
lab_probing_start probe_once
lab_app_mark
say "signin"
lab_app_expect "^signin started" 20
lab_wait_log portal "signed in" 30 || fail "the sign-in window did not sign in"
# The tunnel connects by itself.
lab_app_expect "^portal let the network through" 30
lab_app_expect "^status Connected" 60
lab_app_expect "^signin ended" 20
lab_probing_stop
lab_catch_stop
check 'lab_in "$client" ping -c 2 -W 2 10.213.50.1 >/dev/null'
check '[ "$(portal_rules)" = 0 ]'
check '! pgrep -f portal-browser.py >/dev/null'
check '[ ! -d "$hierarchy/$cg/0/portal" ]'
check 'grep "portal: the sign-in of uid 0 ended" "$LAB_DIR/skyhopd.log" >/dev/null'
got=$(lab_caught)
probes=$(grep -E "\.(1001|1002|1003|1004) >|IP6 " <<<"$got" || true)
[ -z "$probes" ] || { echo "$probes" | head; fail "other programs' probes reached the gateway during the sign-in"; }
# Everything else: DNS to the network's resolver, web traffic (the check's, the window's), the VPN server.
others=$(grep -v -E "> 10\.213\.1\.2\.53: |> [0-9.]+\.(80|443): |> 10\.213\.2\.2\.1194: " <<<"$got" || true)
[ -z "$others" ] || { echo "$others" | head; fail "the gateway received more than DNS, web traffic and the VPN server's"; }
web=$(grep -c -E "> [0-9.]+\.80: " <<<"$got" || true)
dns=$(grep -c -E "> 10\.213\.1\.2\.53: " <<<"$got" || true)
check 'grep -E "^web 10\.213\.1\.1 POST /login accept=yes" "$LAB_DIR/portal.log" >/dev/null'
check 'grep -E "^check 10\.213\.1\.1 check\.skyhop\.test /generate_204" "$LAB_DIR/check.log" >/dev/null'
echo "   the gateway got $dns DNS and $web web packets (the check's and the sign-in window's), the VPN server's, and no probe of another program"
run "disconnect" "^status Disconnected" 20

echo "== the window closed before signing in: the sign-in ends and its permission with it"
hold_network
lab_in "$client" /usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen("http://10.213.1.2/reset", timeout=5)' >/dev/null 2>&1 ||
  lab_in "$gateway" /usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen("http://10.213.1.2/reset", timeout=5)' >/dev/null
echo close >"$LAB_DIR/browser-mode"
run "killswitch on" "^killswitch on" 5
run "connect DE" "^connecting" 10
run "wait Disconnected 60" "^reached Disconnected" 65
run "portal" "^portal detected" 30
catch_start catch-closed
lab_probing_start probe_once
lab_app_mark
say "signin"
lab_app_expect "^signin started" 20
lab_app_expect "^signin ended" 20
lab_probing_stop
lab_catch_stop
check '[ "$(portal_rules)" = 0 ]'
check '[ ! -d "$hierarchy/$cg/0/portal" ]'
# No process may join a sign-in that is over.
joined=$(lab_in "$client" /usr/bin/python3 "$client_py" "$LAB_SKYHOPD_SOCKET" split.join '{"mode":"portal"}' 2>&1 || true)
grep "no sign-in to this network runs" <<<"$joined" >/dev/null || fail "a process joined an ended sign-in: $joined"
probes=$(lab_caught | grep -E "\.(1001|1002|1003|1004) >|IP6 " || true)
[ -z "$probes" ] || { echo "$probes" | head; fail "probes reached the gateway"; }
ended=$(grep -o "signin ended: .*" "$LAB_DIR/$LAB_APP.out" | tail -1)
echo "   $ended; no rule and no group of the sign-in left, nothing of other programs passed"
lab_app_say quit
echo "captive-portal: ok"
