#!/usr/bin/env bash
# Split tunnelling, end to end: a client host whose only uplink is a catcher that records what it
# receives on the client's cable (direct) and on the server's (what left through the tunnel), with
# the lab's OpenVPN server behind it. In bypass mode a process started by `skyhopctl exec --bypass`
# (and its children) reaches the catcher directly from the uplink's address, with its DNS sent to
# the network's resolver, while everything else only leaves through the tunnel; with the kill switch
# on it is held back until the user lets it pass. In vpn-only mode the reverse, and the kill switch
# holds back only the chosen process. What the kernel itself sends for a chosen process's
# connection (a reset, "port unreachable") goes that connection's way. Nobody moves or sees another
# user's processes, and another user's split tunnelling never lifts a kill switch someone holds. A
# second skyhopd refuses to start beside the running one. Turned off, or
# after skyhopd is killed and started again, no rule, route or unwanted group of the feature is left.
# The app's launcher panel starts an application in each mode, and it is in the mode's group.
#   split-tunnel.sh SKYHOPD SKYHOPCTL SKYHOP-TUNNEL SKYHOP-PANEL-TESTS
set -euo pipefail
skyhopd=$1
ctl=$2
provider=$3
panel_tests=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
client_py=$here/../support/skyhopd-client.py
source "$root/scripts/lablib.sh"
lab_require
for tool in nft tcpdump setpriv; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
lab_init split
lab_own_cgroups # the groups live in the machine's one hierarchy

lab_leak_catcher
lab_in "$server" sysctl -qw net.ipv4.ip_forward=1 # what leaves the tunnel goes on to the catcher
lab_in "$catcher" ip route add 10.213.50.0/24 via 10.213.2.2 # and answers go back through it
# A far end that answers late: a UDP datagram once its sender closed the socket, TCP data once the
# sending program ended; the client's kernel then answers itself ("port unreachable", a reset).
lab_bg "$catcher" late-answers /usr/bin/python3 -u -c '
import socket, threading, time
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.213.9.9", 5001))
    while True:
        data, peer = s.recvfrom(2048)
        time.sleep(0.5)
        s.sendto(b"late " + data, peer)
        print("answered", data.decode().strip(), flush=True)
def serve(c):
    data = c.recv(2048)
    time.sleep(0.5)
    try:
        c.sendall(b"late " + data)
        time.sleep(0.3)
        c.sendall(b"later")
    except OSError:
        pass
    print("answered", data.decode().strip(), flush=True)
    c.close()
def tcp():
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("10.213.9.9", 5002))
    l.listen(16)
    while True:
        threading.Thread(target=serve, args=(l.accept()[0],), daemon=True).start()
threading.Thread(target=udp, daemon=True).start()
print("listening", flush=True)
tcp()'
lab_wait_log late-answers listening 10
echo "nameserver 10.213.1.2" >"/etc/netns/$client/resolv.conf" # the network's resolver: the catcher

lab_pki
user=alice
password="pw-$RANDOM$RANDOM"
lab_vpn_user "$user" "$password"
lab_openvpn_server "$server" ovu udp 1194 10.213.50.0 --push "redirect-gateway def1" --push "dhcp-option DNS 10.213.50.1"
server_pid=$LAB_LAST_PID

# skyhopd runs in the client host's own mount namespace (ip netns exec gives it a fresh /sys): the
# hierarchy is mounted there where the firewall looks for it.
printf '[General]\nopenvpn_ca=%s\n' "$LAB_DIR/pki/ca.crt" >"$LAB_DIR/settings.ini"
sock=$LAB_DIR/skyhopd.sock
start_daemon() {
  SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_bg "$client" skyhopd sh -c 'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec "$@"' sh \
    "$skyhopd" --socket "$sock" --state-dir "$LAB_DIR/skyhopd-state" --provider "$provider" --group nogroup \
    --resolv-conf /etc/resolv.conf --cgroup-name "$cg"
  daemon_pid=$LAB_LAST_PID
  lab_wait_log skyhopd "listening on" || fail "skyhopd did not start"
}
fail() { echo "FAILED: $*"; tail -30 "$LAB_DIR/skyhopd.log"; exit 1; }
has() { grep "$@" >/dev/null; }
check() { eval "$1" || fail "$1"; }
start_daemon
req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
ctl() { lab_in "$client" "$ctl" --socket "$sock" "$@"; }
as() { local uid=$1; shift; lab_in "$client" setpriv --reuid="$uid" --regid=65534 --clear-groups "$ctl" --socket "$sock" "$@"; }
status() { req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id', 0))"; }
wait_status() { # STATUS SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ "$(status 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  fail "status never became $1 (now $(status))"
}
save() { # KILL-SWITCH
  req tunnel.save "{\"configuration\":{\"providerBundleIdentifier\":\"org.skyhop.Skyhop.tunnel\",\"serverAddress\":\"Skyhop\",\"enabled\":true,\"killSwitch\":$1${id:+,\"identifier\":\"$id\"}}}" |
    /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])"
}
connect() {
  local options i
  options="{\"identifier\":\"$id\",\"options\":{\"isNewServer\":true,\"host\":\"10.213.2.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"username\":\"$user\",\"password\":\"$password\",\"plugins\":[],\"ovType\":0}}"
  for ((i = 0; i < 50; i++)); do req tunnel.start "$options" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "the start was never accepted"
}
disconnect() {
  req tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
  req killswitch.release >/dev/null
  wait_status 1 10
}

# The catcher's two cables: veth1b (the client's: direct) and veth2a (the server's: what the tunnel
# carried, once the server sent it on). The tunnel's own packets are left out.
catch_pids=()
catch_start() { # NAME
  local link
  catch_pids=()
  for link in veth1b veth2a; do
    lab_bg "$catcher" "$1-$link" tcpdump --immediate-mode -n -l -U -A -Q in -i "$link" "not arp and not (udp and host 10.213.2.2 and port 1194)"
    catch_pids+=("$LAB_LAST_PID")
    lab_wait_log "$1-$link" "listening on" 10
  done
}
catch_stop() {
  local pid
  sleep 0.3
  for pid in "${catch_pids[@]}"; do kill -INT "$pid"; wait "$pid" 2>/dev/null || true; done
}
# direct NAME TAG / tunnelled NAME TAG: the probe tagged TAG reached the catcher that way.
direct() { grep -q -- "$2" "$LAB_DIR/$1-veth1b.log"; }
tunnelled() { grep -q -- "$2" "$LAB_DIR/$1-veth2a.log"; }
# header NAME TAG: the header line of the packet whose payload holds TAG, as the client's cable saw it.
header() { awk -v tag="$2" '/ IP6? /{h=$0} index($0, tag){print h}' "$LAB_DIR/$1-veth1b.log"; }
# From the uplink's address, to the catcher's port 5000.
direct_from_uplink() { header "$1" "$2" | has "IP 10.213.1.1.[0-9]* > 10.213.9.9.5000"; }
udp_probe() { echo "echo $1 >/dev/udp/10.213.9.9/5000"; }
dns_probe() { echo "echo $1 >/dev/udp/10.213.50.1/53"; } # to the resolver resolv.conf names while connected
plain() { lab_in "$client" bash -c "$(udp_probe "$1")" 2>/dev/null || true; }
# A UDP datagram and a TCP connection (ended by the program) that the far end answers late.
late_probes() { echo "echo $1-udp >/dev/udp/10.213.9.9/5001; exec 3<>/dev/tcp/10.213.9.9/5002 && echo $1-tcp >&3"; }
answered() { lab_wait_log late-answers "answered $1-udp" 10 && lab_wait_log late-answers "answered $1-tcp" 10; }
# kernel_answers NAME CABLE: the client's kernel's own answers to them came over that cable.
kernel_answers() {
  grep -E "ICMP 10\.213\.[0-9.]+ udp port [0-9]+ unreachable|> 10\.213\.9\.9\.5002: Flags \[R" "$LAB_DIR/$1-$2.log"
}

echo "== bypass: a process started with skyhopctl exec --bypass goes direct, the rest through the tunnel"
id=
id=$(save false)
ctl split bypass
connect
wait_status 3 30
check 'lab_in "$client" grep -q "nameserver 10.213.50.1" /etc/resolv.conf'
catch_start bypass
plain normal-1
ctl exec --bypass -- bash -c "$(udp_probe bypass-1); $(dns_probe bypassdns-1)" 2>/dev/null || true
groups=$(ctl exec --bypass -- bash -c "$(udp_probe child-1) & wait; sh -c 'cat /proc/self/cgroup'")
lab_in "$client" bash -c "$(dns_probe normaldns-1)" 2>/dev/null || true
catch_stop
check 'direct_from_uplink bypass bypass-1'
check 'direct_from_uplink bypass child-1'
check '! tunnelled bypass bypass-1'
check 'tunnelled bypass normal-1'
check '! direct bypass normal-1'
check 'grep -q "0::/$cg/0/bypass" <<<"$groups"' # a grandchild is in the group too
# DNS: the bypassing process's query went to the network's resolver, directly; nobody else's left.
check 'header bypass bypassdns-1 | has "IP 10.213.1.1.[0-9]* > 10.213.1.2.53"'
check '! direct bypass normaldns-1'
check 'lab_in "$client" ip rule list | has "fwmark 0xd50001 lookup main suppress_prefixlength 1 proto 213"'

echo "== bypass: the kernel's own answers for a bypassing connection go direct too, none through the tunnel"
catch_start bypass-kernel
ctl exec --bypass -- bash -c "$(late_probes bypass-late)" 2>/dev/null || true
answered bypass-late
catch_stop
check 'kernel_answers bypass-kernel veth1b | has "10.213.1.1"'
check '! kernel_answers bypass-kernel veth2a'

echo "== a second skyhopd refuses to start; the first one's tunnel carries traffic throughout"
catch_start second
plain before-second
if out=$(SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_in "$client" timeout 20 "$skyhopd" --socket "$sock" \
  --state-dir "$LAB_DIR/skyhopd-state" --provider "$provider" --group nogroup --resolv-conf /etc/resolv.conf \
  --cgroup-name "$cg" 2>&1); then
  fail "a second skyhopd ran"
fi
check 'has "another skyhopd" <<<"$out"'
plain after-second
catch_stop
check '[ "$(status)" = 3 ]'
check 'tunnelled second before-second && tunnelled second after-second'
check '! direct second after-second'

# launched MODE: the launcher panel starts an application, which is in the group of MODE at once.
launched() {
  lab_in "$client" env QT_QPA_PLATFORM=offscreen SKYHOP_LAB_SPLIT_SOCKET="$sock" SKYHOP_LAB_SPLIT_MODE="$1" \
    SKYHOP_LAB_SPLIT_GROUP="$cg/0" "$panel_tests" --gtest_filter='Launcher.WithSplitTunnelling*' >"$LAB_DIR/launcher-$1.log" 2>&1 ||
    { tail -30 "$LAB_DIR/launcher-$1.log"; return 1; }
}
echo "== the launcher panel starts its application around the VPN"
check 'launched bypass'

echo "== bypass with the kill switch: held back until the user lets bypassing processes pass"
disconnect
save true >/dev/null
connect
wait_status 3 30
catch_start held
plain normal-2
ctl exec --bypass -- bash -c "$(udp_probe bypass-2)" 2>/dev/null || true
catch_stop
check '! direct held bypass-2'
check '! tunnelled held bypass-2'
check 'tunnelled held normal-2'
ctl split bypass --allow-kill-switch
# What the user is told: the hold, since when and what it lets through, and the split mode.
shown=$(ctl status) # root: every user, its own lines as "uid 0 ..."
check 'has "^uid 0 kill switch: holds since 20[0-9-]* [0-9:]*; lets through the tunnel, its server 10.213.2.2 only" <<<"$shown"'
check 'has "^uid 0 split tunnelling: bypass (bypassing processes pass the kill switch)" <<<"$shown"'
catch_start allowed
ctl exec --bypass -- bash -c "$(udp_probe bypass-3)" 2>/dev/null || true
plain normal-3
catch_stop
check 'direct_from_uplink allowed bypass-3'
check 'tunnelled allowed normal-3'
check '! direct allowed normal-3'

echo "== nobody moves or sees another user's processes"
# Users 60001 and 60002, members of the daemon's group (nogroup) by their primary group.
ip netns exec "$client" setpriv --reuid=60001 --regid=65534 --clear-groups sleep 60 &
victim=$!
LAB_PIDS+=("$victim")
as 60002 split bypass
for pid in $(pgrep -u 60001 -f "^sleep 60") $daemon_pid; do
  if out=$(as 60002 move "$pid" --bypass 2>&1); then fail "uid 60002 moved process $pid"; fi
  check 'grep -q "(code 5)" <<<"$out"'
done
check '[ -z "$(as 60002 split | grep "^bypass:")" ]' # root's bypassing processes are not shown
check '[ "$(stat -c %a "$hierarchy/$cg/0")" = 700 ]'
check '! grep -q "$cg" /proc/$(pgrep -u 60001 -f "^sleep 60")/cgroup'
as 60002 split off
kill "$victim" 2>/dev/null || true

echo "== vpn-only: only the chosen process goes through the tunnel; the machine's DNS stays the network's"
disconnect
save false >/dev/null
ctl split vpn-only
connect
wait_status 3 30
check '! lab_in "$client" grep -q "nameserver 10.213.50.1" /etc/resolv.conf'
check 'lab_in "$client" ip route show table 5210 | has "0.0.0.0/1"'
check '! lab_in "$client" ip route show | has "0.0.0.0/1"'
catch_start only
plain normal-4
ctl exec --vpn-only -- bash -c "$(udp_probe chosen-4)" 2>/dev/null || true
catch_stop
check 'direct_from_uplink only normal-4'
check '! tunnelled only normal-4'
check 'tunnelled only chosen-4'
check '! direct only chosen-4'
echo "== vpn-only: the kernel's own answers for a chosen connection go through the tunnel, none direct"
catch_start only-kernel
ctl exec --vpn-only -- bash -c "$(late_probes only-late)" 2>/dev/null || true
answered only-late
catch_stop
check 'kernel_answers only-kernel veth2a | has "10.213.50."'
check '! kernel_answers only-kernel veth1b'
echo "== the launcher panel starts its application as one of those the VPN alone carries"
check 'launched vpn-only'
# The mode of a running tunnel stays until it ends.
check '! ctl split bypass 2>/dev/null'

echo "== vpn-only with the kill switch, the tunnel not up: the chosen process is held back, the rest goes"
disconnect
save true >/dev/null
kill -STOP "$server_pid"
connect
wait_status 2 10
catch_start connecting
plain normal-5
ctl exec --vpn-only -- bash -c "$(udp_probe chosen-5)" 2>/dev/null || true
catch_stop
check 'direct connecting normal-5'
check '! direct connecting chosen-5'
kill -CONT "$server_pid"
wait_status 3 30
disconnect

# Nothing of the feature: no rule or route with skyhopd's protocol in any table, no table of ours.
no_routing() {
  ! lab_in "$client" ip rule list | has "proto 213" &&
    [ -z "$(lab_in "$client" ip route show table all proto 213)" ]
}
echo "== turned off: no group, rule or route is left"
ctl split off
check no_routing
check '[ ! -e "$hierarchy/$cg" ]'
check '! lab_in "$client" nft list tables | has "table inet skyhop"'

echo "== another user's split tunnelling never lifts a kill switch someone holds"
# Users 60001 (A) and 60002 (B) of the daemon's group. A's start with the switch on engages A's;
# B's start ends A's tunnel, and A's switch stays.
req_as() { lab_req_as "$client" "$sock" "$@"; }
save_as() { # UID KILL-SWITCH
  req_as "$1" tunnel.save "{\"configuration\":{\"providerBundleIdentifier\":\"org.skyhop.Skyhop.tunnel\",\"serverAddress\":\"Skyhop\",\"enabled\":true,\"killSwitch\":$2}}" |
    /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])"
}
start_as() { lab_start_as "$client" "$sock" "$1" "$2" "$user" "$password" || fail "uid $1 could not start"; }
status_as() { lab_status_as "$client" "$sock" "$@"; }
wait_status_as() { lab_wait_status_as "$client" "$sock" "$@" || fail "uid $1: never '$3'"; }
# Every way out for a process of UID: UDP, TCP, DNS to the network's resolver, IPv6; tagged TAG.
probes_as() { # UID TAG
  lab_in "$client" setpriv --reuid="$1" --regid=65534 --clear-groups timeout 5 bash -c "echo $2-udp >/dev/udp/10.213.9.9/5000; \
    echo $2-dns >/dev/udp/10.213.1.2/53; echo $2-v6 >/dev/udp/fd13::2/5000; echo $2-tcp >/dev/tcp/10.213.9.9/5002" 2>/dev/null || true
}
# leaked NAME TAG: anything tagged TAG, or a connection to the far end's TCP port, reached the client's cable.
leaked() { grep -q -- "$2-" "$LAB_DIR/$1-veth1b.log" || grep -q "> 10.213.9.9.5002: Flags \[S\]" "$LAB_DIR/$1-veth1b.log"; }
held_table() { lab_in "$client" nft list table inet skyhop | has "policy drop"; }
a_id=$(save_as 60001 true)
start_as 60001 "$a_id"
wait_status_as 60001 "$a_id" "3 1" 30
as 60002 split vpn-only
b_id=$(save_as 60002 false)
start_as 60002 "$b_id"
wait_status_as 60002 "$b_id" "3 0" 30
wait_status_as 60001 "$a_id" "1 1" 10
catch_start held-vpn-only
probes_as 60001 a-1
probes_as 0 root-1
probes_as 60002 b-1
as 60002 exec --vpn-only -- bash -c "$(udp_probe b-chosen-1)" 2>/dev/null || true
catch_stop
check '! leaked held-vpn-only a-1'
check '! leaked held-vpn-only root-1'
check '! leaked held-vpn-only b-1'
check '! direct held-vpn-only b-chosen-1'
check 'tunnelled held-vpn-only b-chosen-1' # B's choice still sends B's app through B's tunnel
check held_table
check '[ "$(status_as 60001 "$a_id")" = "1 1" ]'

echo "== ... nor does another user's bypass that lets its apps through"
req_as 60002 tunnel.stop "{\"identifier\":\"$b_id\"}" >/dev/null
wait_status_as 60002 "$b_id" "1 0" 10
as 60002 split bypass --allow-kill-switch
start_as 60002 "$b_id"
wait_status_as 60002 "$b_id" "3 0" 30
catch_start held-bypass
probes_as 60001 a-2
probes_as 0 root-2
as 60002 exec --bypass -- bash -c "$(udp_probe b-bypass-2)" 2>/dev/null || true
catch_stop
check '! leaked held-bypass a-2'
check '! leaked held-bypass root-2'
check '! direct held-bypass b-bypass-2'
check held_table
check '[ "$(status_as 60001 "$a_id")" = "1 1" ]'
# A releases its own, as the app's switch does: B's own choice counts again, and A is told it no
# longer holds.
as 60001 release | has "your kill switch is released"
check 'as 60001 status | has "^kill switch: off"'
wait_status_as 60001 "$a_id" "1 0" 10
catch_start released
as 60002 exec --bypass -- bash -c "$(udp_probe b-bypass-3)" 2>/dev/null || true
catch_stop
check 'direct_from_uplink released b-bypass-3'
req_as 60002 tunnel.stop "{\"identifier\":\"$b_id\"}" >/dev/null
wait_status_as 60002 "$b_id" "1 0" 10
as 60002 split off
check no_routing

echo "== skyhopd is killed and started again: what it left goes; a group still chosen keeps its process"
save false >/dev/null
ctl split bypass
ip netns exec "$client" "$ctl" --socket "$sock" exec --bypass -- sleep 60 &
sleeper=$!
LAB_PIDS+=("$sleeper")
connect
wait_status 3 30
check '! no_routing'
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
pkill -KILL -f "^$provider" || true
check '! no_routing' # left behind by the killed daemon
start_daemon
check no_routing
check 'grep -q "0::/$cg/0/bypass" /proc/$sleeper/cgroup'
ctl split off
check '[ ! -e "$hierarchy/$cg" ]'
check 'grep -qx "0::/" /proc/$sleeper/cgroup'
check no_routing
echo "PASS"
