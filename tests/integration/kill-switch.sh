#!/usr/bin/env bash
# The kill switch holds: a client host whose only uplink is a "leak catcher" host that records every
# packet the client sends it, with the VPN server behind the catcher. With the kill switch on, probes
# (UDP, TCP, ICMP, DNS, IPv6) sent from the client in every state of the tunnel (connecting,
# connected, provider killed, server dead, wrong password, daemon killed, asleep and awake, another
# network) never reach the catcher outside the tunnel; with it off they do. Two other users of the
# group can neither weaken, lift nor impose the first one's protection; root releases everyone's.
# The boot path loads the table from the stored state alone. The firewall is only loaded in the
# client host.
#   kill-switch.sh SKYHOPD SKYHOP-TUNNEL
set -euo pipefail
skyhopd=$1
provider=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
client_py=$here/../support/skyhopd-client.py
source "$root/scripts/lablib.sh"
lab_require
for tool in nft tcpdump dbus-daemon gdbus; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
/usr/bin/python3 -c "import dbusmock" 2>/dev/null || { echo "needs python3-dbusmock"; exit 77; }
lab_init killswitch

lab_leak_catcher
lab_link "$client" 10.213.3.1/24 "$catcher" 10.213.3.2/24 # veth3a, veth3b: another network, used later
lab_in "$server" ip addr add 10.213.99.1/32 dev lo # reached through the tunnel only

lab_pki
user=alice
password="pw-$RANDOM$RANDOM"
lab_vpn_user "$user" "$password"
start_server() {
  lab_openvpn_server "$server" ovu udp 1194 10.213.50.0 --push "redirect-gateway def1" --push "dhcp-option DNS 10.213.50.1"
  server_pid=$LAB_LAST_PID
}
start_server

# logind, mocked on a private system bus that skyhopd follows.
lab_logind "$client"

# A table of someone else's, which must stay as it is.
lab_in "$client" nft add table inet bystander
lab_in "$client" nft add chain inet bystander out '{ type filter hook output priority 10; }'
lab_in "$client" nft add rule inet bystander out ip daddr 10.213.7.7 counter

start_daemon() { lab_skyhopd "$client" "$skyhopd" "$provider"; daemon_pid=$LAB_SKYHOPD_PID; sock=$LAB_SKYHOPD_SOCKET; }
start_daemon
req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
fail() { echo "FAILED: $*"; tail -30 "$LAB_DIR/skyhopd.log"; exit 1; }
check() { eval "$1" || fail "$1"; }
table_present() { lab_in "$client" nft list tables | grep "table inet skyhop" >/dev/null; }
status() { req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id', 0))"; }
wait_status() { # STATUS SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ "$(status 2>/dev/null)" = "$1" ] && return 0; sleep 0.1; done
  fail "status never became $1 (now $(status))"
}
wait_log() { lab_wait_log skyhopd "$1" "${2:-20}" || fail "no /$1/ in skyhopd's log"; }
provider_pid() { pgrep -f -n "^$provider" || true; }

# What the catcher receives from the client on either network, except ARP and the tunnel itself.
catch_pids=()
catch_start() { # NAME
  local link
  catch_pids=()
  for link in veth1b veth3b; do
    lab_bg "$catcher" "$1-$link" tcpdump --immediate-mode -n -l -U -Q in -i "$link" "not arp and not (udp and host 10.213.2.2 and port 1194)"
    catch_pids+=("$LAB_LAST_PID")
    lab_wait_log "$1-$link" "listening on" 10
  done
}
catch_stop() {
  local pid
  for pid in "${catch_pids[@]}"; do kill -INT "$pid"; wait "$pid" 2>/dev/null || true; done
}
caught() { cat "$LAB_DIR/$1"-veth*.log | grep -E "^[0-9:.]+ IP6? " || true; }

# The probes: UDP and TCP to a host behind the uplink, ICMP, DNS to the local network's resolver,
# IPv6 (ICMP and UDP). TAG marks the UDP payloads.
probe() {
  lab_in "$client" bash -c "echo leak-$1 >/dev/udp/10.213.9.9/5000" 2>/dev/null || true
  lab_in "$client" timeout 1 bash -c "echo >/dev/tcp/10.213.9.9/80" 2>/dev/null || true
  lab_in "$client" ping -n -c1 -W1 10.213.9.9 >/dev/null 2>&1 || true
  lab_in "$client" bash -c "echo dns-$1 >/dev/udp/10.213.1.2/53" 2>/dev/null || true
  lab_in "$client" ping -6 -n -c1 -W1 fd13::2 >/dev/null 2>&1 || true
  lab_in "$client" bash -c "echo leak6-$1 >/dev/udp/fd13::2/5000" 2>/dev/null || true
  echo "   probed: $1"
}

echo "== the kill switch is engaged by the user's start and holds from before the provider starts"
config='{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Skyhop","enabled":true,"onDemandEnabled":true,"onDemandRules":[{"action":"connect","interfaceType":"any"}],"killSwitch":true}}'
id=$(req tunnel.save "$config" | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")
check '! table_present' # a saved configuration alone holds nothing

start() { # PASSWORD: a start with new options; refused while the tunnel is still active, so retried
  local options i
  options="{\"identifier\":\"$id\",\"options\":{\"isNewServer\":true,\"host\":\"10.213.2.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"username\":\"$user\",\"password\":\"$1\",\"plugins\":[],\"ovType\":0,\"tunPersist\":true}}"
  for ((i = 0; i < 50; i++)); do req tunnel.start "$options" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "the start was never accepted"
}

echo "== connecting (the server does not answer yet)"
kill -STOP "$server_pid"
start "$password"
check table_present
check 'lab_in "$client" nft list table inet bystander | grep "ip daddr 10.213.7.7 counter" >/dev/null'
catch_start catch-on
wait_status 2 10
probe connecting
kill -CONT "$server_pid"
wait_status 3 30

echo "== connected: the tunnel works, DNS only to its own server"
check 'lab_in "$client" ping -n -c1 -W2 10.213.99.1 >/dev/null'
check 'lab_in "$client" nft list table inet skyhop | grep "ip daddr != 10.213.50.1" >/dev/null'
probe connected

echo "== the provider is killed: on demand brings the tunnel back"
kill -KILL "$(provider_pid)"
probe provider-killed
wait_status 3 30

echo "== the server is dead and the tunnel retries"
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
kill -KILL "$(provider_pid)"
probe server-dead
sleep 2 # a retry or two against the dead server
probe retrying
start_server
wait_status 3 60

echo "== a wrong password"
kill -KILL "$(provider_pid)"
start "wrong-$password"
wait_log "AUTH_FAILED|auth.*fail|authentication failed" 30
probe wrong-password
start "$password"
wait_status 3 60

echo "== skyhopd is killed and started again"
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
check table_present
probe daemon-killed
start_daemon
check table_present
wait_status 3 60
probe daemon-restarted

echo "== suspended and resumed"
lab_prepare_for_sleep true
wait_log "going to sleep"
probe asleep
lab_prepare_for_sleep false
wait_log "woke up"
probe awake
wait_status 3 60
check 'lab_in "$client" ping -n -c1 -W2 10.213.99.1 >/dev/null'
check '! grep "no sleep inhibitor" "$LAB_DIR/skyhopd.log"'

echo "== another network: the default route changes and the tunnel is made anew at once"
restarts=$(grep -c "signal SIGUSR1" "$LAB_DIR/skyhopd.log" || true)
lab_in "$client" ip route replace default via 10.213.3.2
for _ in $(seq 100); do [ "$(grep -c "signal SIGUSR1" "$LAB_DIR/skyhopd.log" || true)" -gt "$restarts" ] && break; sleep 0.1; done
check '[ "$(grep -c "signal SIGUSR1" "$LAB_DIR/skyhopd.log")" -gt "$restarts" ]'
probe new-network
wait_status 3 30
check 'lab_in "$client" ping -n -c1 -W2 10.213.99.1 >/dev/null'

catch_stop
if leaks=$(caught catch-on) && [ -n "$leaks" ]; then
  echo "$leaks" | head -20
  fail "packets left the client outside the tunnel while the kill switch was on"
fi
echo "   nothing reached the catcher outside the tunnel"

echo "== switched off and disconnected (as the app does): the table goes, the probes reach the catcher"
off=$(req tunnel.loadAll | /usr/bin/python3 -c "
import json,sys
c=json.load(sys.stdin)['configurations'][0]; c['onDemandEnabled']=False; c['onDemandRules']=[]; c['killSwitch']=False
print(json.dumps({'configuration':c}))")
req tunnel.save "$off" >/dev/null
req tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
wait_status 1 10
check '! table_present'
catch_start catch-off
probe off
catch_stop
off_caught=$(caught catch-off)
for expected in "10.213.9.9.5000: UDP" "10.213.9.9.80: Flags \[S\]" "10.213.9.9: ICMP echo request" "10.213.1.2.53:" "fd13::2.5000: UDP" "fd13::2: ICMP6, echo request"; do
  grep -E "$expected" <<<"$off_caught" >/dev/null || { echo "$off_caught"; fail "without the kill switch, no '$expected' reached the catcher"; }
done
echo "   without the kill switch every probe reached the catcher"
check 'lab_in "$client" nft list table inet bystander | grep "ip daddr 10.213.7.7 counter" >/dev/null'

echo "== two other users of the group: nobody weakens, lifts or imposes another's protection"
# Users 60001 (A) and 60002 (B), members of the daemon's group (nogroup) by their primary group.
as() { lab_req_as "$client" "$sock" "$@"; }
save_as() { # UID EXCEPTIONS LAN
  as "$1" tunnel.save "{\"configuration\":{\"providerBundleIdentifier\":\"org.skyhop.Skyhop.tunnel\",\"serverAddress\":\"Skyhop\",\"enabled\":true,\"killSwitch\":true,\"killSwitchExceptions\":$2,\"killSwitchAllowsLocalNetwork\":$3}}" |
    /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])"
}
start_as() { lab_start_as "$client" "$sock" "$1" "$2" "$user" "$password" || fail "uid $1 could not start"; }
status_as() { lab_status_as "$client" "$sock" "$@"; }
wait_status_as() { lab_wait_status_as "$client" "$sock" "$@" || fail "uid $1: never '$3'"; }
rules() { lab_in "$client" nft list table inet skyhop; }
b_id=$(save_as 60002 '["10.213.9.9"]' true)
check '! table_present' # B's saved exceptions and local network, never started: nothing
a_id=$(save_as 60001 '[]' false)
start_as 60001 "$a_id"
wait_status_as 60001 "$a_id" "3 1" 30
check '! rules | grep -e "10.213.9.9" -e "10.0.0.0/8" >/dev/null'
# B's start ends A's tunnel but not A's kill switch; the table follows the active owner (B).
start_as 60002 "$b_id"
wait_status_as 60002 "$b_id" "3 1" 30
wait_status_as 60001 "$a_id" "1 1" 10
check 'rules | grep "ip daddr 10.213.9.9 meta l4proto tcp accept" >/dev/null' # TCP only, as the docs say
# B disconnects: B's hold (and B's exceptions) go, A's stays.
as 60002 tunnel.stop "{\"identifier\":\"$b_id\"}" >/dev/null
as 60002 killswitch.release >/dev/null
wait_status_as 60002 "$b_id" "1 0" 10
check table_present
check '! rules | grep -e "10.213.9.9" -e "10.0.0.0/8" >/dev/null'
wait_status_as 60001 "$a_id" "1 1" 5
# B cannot release A's, nor stop A's tunnel.
as 60002 killswitch.release '{"all":true}' >/dev/null
check table_present
start_as 60001 "$a_id"
wait_status_as 60001 "$a_id" "3 1" 30
as 60002 tunnel.stop "{\"identifier\":\"$a_id\",\"uid\":60001}" >/dev/null
sleep 0.5
wait_status_as 60001 "$a_id" "3 1" 1
# Root releases everything.
lab_in "$client" "$skyhopd" --release-kill-switch --socket "$sock" --state-dir "$LAB_DIR/skyhopd-state"
wait_status_as 60001 "$a_id" "3 0" 5
as 60001 tunnel.stop "{\"identifier\":\"$a_id\"}" >/dev/null
wait_status_as 60001 "$a_id" "1 0" 10
check '! table_present'

echo "== at boot: the table comes from the stored state before anything else runs"
start_as 60001 "$a_id"
wait_status_as 60001 "$a_id" "3 1" 30
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
pkill -KILL -f "^$provider" || true
lab_ns boot
boot=$(lab_nsname boot)
lab_in "$boot" ip link set lo up
lab_in "$boot" "$skyhopd" --restore-kill-switch --state-dir "$LAB_DIR/skyhopd-state"
check 'lab_in "$boot" nft list table inet skyhop | grep "ip daddr 10.213.2.2 udp dport 1194 accept" >/dev/null'
check 'lab_in "$boot" nft list table inet skyhop | grep "policy drop" >/dev/null'
# Released (by root, with no daemon running): the next boot loads nothing and removes a stale table.
lab_in "$boot" "$skyhopd" --release-kill-switch --socket "$LAB_DIR/none.sock" --state-dir "$LAB_DIR/skyhopd-state"
check '! lab_in "$boot" nft list tables | grep "table inet skyhop" >/dev/null'
lab_in "$boot" "$skyhopd" --restore-kill-switch --state-dir "$LAB_DIR/skyhopd-state"
check '! lab_in "$boot" nft list tables | grep "table inet skyhop" >/dev/null'

check '! grep -F "$password" "$LAB_DIR/skyhopd.log"'
echo "kill switch: PASS"
