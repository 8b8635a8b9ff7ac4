#!/usr/bin/env bash
# skyhopd in a client namespace with the test provider: network settings and DNS applied and taken
# back, status over skyhopctl, authorisation by peer credentials, per-user isolation, restarts.
# The command-line clients tell a user outside the group how to join, and skyhop-cli tells a
# service that does not answer from a daemon that is missing.
#   skyhopd-netns.sh PATH/TO/skyhopd PATH/TO/skyhopctl PATH/TO/skyhop-cli
set -euo pipefail
skyhopd=$1
skyhopctl=$2
cli=$3
here=$(cd "$(dirname "$0")" && pwd)
provider=$here/../support/test-provider.py
client_py=$here/../support/skyhopd-client.py
source "$here/../../scripts/lablib.sh"
lab_require
command -v setpriv >/dev/null || { echo "needs setpriv"; exit 77; }
lab_init skyhopd

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
resolv=/etc/netns/$client/resolv.conf
original_resolv=$(cat "$resolv")

sock=$LAB_DIR/skyhopd.sock
start_daemon() {
  lab_bg "$client" skyhopd "$skyhopd" --socket "$sock" --state-dir "$LAB_DIR/state" --provider "$provider" \
    --group nogroup --resolv-conf /etc/resolv.conf
  daemon_pid=$LAB_LAST_PID
  lab_wait_log skyhopd "listening on"
}
req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
req_as() { local uid=$1 gid=$2; shift 2; lab_in "$client" setpriv --reuid="$uid" --regid="$gid" --clear-groups /usr/bin/python3 "$client_py" "$sock" "$@"; }
status_of() { lab_in "$client" "$skyhopctl" --socket "$sock" status --json | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$1', 0))"; }
wait_status() {
  for _ in $(seq 100); do [ "$(status_of "$1")" = "$2" ] && return 0; sleep 0.1; done
  echo "tunnel $1 never reached status $2 (now $(status_of "$1"))"; return 1
}
# Pipelines in checks use "grep >/dev/null", not "grep -q": grep -q stops reading at the first match and
# under pipefail the writer's SIGPIPE would fail a check that matched.
check() { if ! eval "$1"; then echo "FAILED: $1"; exit 1; fi; }

start_daemon
config='{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Skyhop","enabled":true}}'
id=$(req tunnel.save "$config" | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")
password="netns-secret-$RANDOM$RANDOM"
req tunnel.start "{\"identifier\":\"$id\",\"options\":{\"isNewServer\":true,\"host\":\"settings.test\",\"password\":\"$password\"}}" >/dev/null
wait_status "$id" 3

echo "== settings applied"
lab_in "$client" ip -4 addr show sktun0
lab_in "$client" ip route
check 'lab_in "$client" ip -4 addr show sktun0 | grep "10.213.77.2/24" >/dev/null'
check 'lab_in "$client" ip link show sktun0 | grep "mtu 1400" >/dev/null'
check 'lab_in "$client" ip route | grep "^0.0.0.0/1 dev sktun0" >/dev/null'
check 'lab_in "$client" ip route | grep "^128.0.0.0/1 dev sktun0" >/dev/null'
check 'lab_in "$client" ip route get 10.213.1.2 | grep "dev veth1a" >/dev/null'
check 'lab_in "$client" ip route get 10.200.0.1 | grep "dev sktun0" >/dev/null'
check 'grep -q "nameserver 10.213.77.1" "$resolv"'
check 'grep -q "search lab.skyhop.test" "$resolv"'

echo "== a million app messages the provider never answers leave the daemon's memory where it was"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }
flood() { # COUNT: "noreply" messages, sent in batches without waiting, every reply read
  lab_in "$client" /usr/bin/python3 - "$sock" "$id" "$1" <<'PY'
import base64, json, socket, struct, sys
path, ident, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
data = base64.b64encode(b"noreply").decode()
buf, replies, sent, errors = b"", 0, 0, 0
while replies < count - 64:
    batch = b""
    while sent < count and sent - replies < 2000:
        body = json.dumps({"id": sent + 1, "op": "tunnel.message", "identifier": ident, "data": data}).encode()
        batch += struct.pack(">I", len(body)) + body
        sent += 1
    if batch:
        s.sendall(batch)
    buf += s.recv(1 << 20)
    while len(buf) >= 4 and len(buf) >= 4 + struct.unpack(">I", buf[:4])[0]:
        n = struct.unpack(">I", buf[:4])[0]
        m = json.loads(buf[4:4 + n]); buf = buf[4 + n:]
        replies += 1
        errors += not m.get("ok")
print(f"{sent} sent, {replies} answered, {errors} refused past the limit")
PY
}
flood 2000 # the daemon's own buffers and the limit's pending replies, once
before=$(rss)
flood 1000000
after=$(rss)
echo "   skyhopd resident: ${before} kB before, ${after} kB after a million messages"
check '[ $((after - before)) -lt 5120 ]'

echo "== authorisation and isolation"
# nobody (65534) is in the group nogroup: may manage its own configurations.
req_as 65534 65534 tunnel.save "$config" >/dev/null
# uid 1 (daemon) is not: a refused save is the error with code 5.
if out=$(req_as 1 1 tunnel.save "$config"); then echo "uid 1 could save: $out"; exit 1; fi
check 'grep -q "\"code\": 5" <<<"$out"'
# nobody sees only its own configuration and cannot stop root's tunnel.
check '[ "$(req_as 65534 65534 tunnel.loadAll | grep -o "\"identifier\"" | wc -l)" = 1 ]'
check '! req_as 65534 65534 tunnel.loadAll | grep "$id" >/dev/null'
req_as 65534 65534 tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
sleep 0.3
check '[ "$(status_of "$id")" = 3 ]'

echo "== the clients tell a user outside the group what to do, and a service that does not answer"
# as UID GID PROGRAM ARGS...: runs it as that user with a home of its own; sets $out and $rc.
as() {
  local uid=$1 gid=$2 home=$LAB_DIR/home-$1
  shift 2
  mkdir -p "$home"
  chown "$uid:$gid" "$home"
  set +e
  out=$(lab_in "$client" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    $(lab_home_env "$home" SKYHOP_SETTINGS="$LAB_DIR/cli-settings.ini") "$@" 2>&1 >/dev/null)
  rc=$?
  set -e
}
# The daemon is this one; the service's API nodes are a port nothing listens on.
printf '[General]\ndaemon_socket=%s\napi_nodes=127.0.0.1:9\nreachability_probe_url=https://127.0.0.1:9/\n' "$sock" \
  >"$LAB_DIR/cli-settings.ini"
chmod 644 "$LAB_DIR/cli-settings.ini"
for command in "$skyhopctl --socket $sock release" "$skyhopctl --socket $sock split bypass" "$cli status"; do
  as 1 1 $command
  check '[ $rc -eq 5 ]'
  check 'grep -q "is not a member of the group nogroup (join it with .sudo usermod -aG nogroup daemon., then log out and in again)" <<<"$out"'
done
# A member, with the daemon there and no service: skyhop-cli says the service did not answer (6).
as 65534 65534 "$cli" status
check '[ $rc -eq 6 ] && grep -q "the Skyhop service did not answer" <<<"$out"'
check '! grep -q "servers updated" <<<"$out"'
# stop: an identifier the user has none of fails; --uid is root's.
as 65534 65534 "$skyhopctl" --socket "$sock" stop no-such-tunnel
check '[ $rc -eq 1 ] && grep -q "no tunnel no-such-tunnel" <<<"$out"'
as 65534 65534 "$skyhopctl" --socket "$sock" stop "$id" --uid 0
check '[ $rc -eq 2 ] && grep -q "root only" <<<"$out"'
check '[ "$(status_of "$id")" = 3 ]'

echo "== rights come from the peer's own groups, not the group database"
# nobody is a member of nogroup in the database; a process of it that dropped that group has no rights.
if out=$(lab_in "$client" setpriv --reuid=65534 --regid=1 --clear-groups /usr/bin/python3 "$client_py" "$sock" tunnel.save "$config"); then
  echo "a process without the group could save: $out"; exit 1
fi
check 'grep -q "\"code\": 5" <<<"$out"'

echo "== a read by a user outside the group stores nothing; refusals are logged once per connection"
req_as 1 1 status >/dev/null
check '[ ! -e "$LAB_DIR/state/users/1.json" ]'
check '[ "$(grep -c "refused tunnel.save for uid 1 " "$LAB_DIR/skyhopd.log")" -le 1 ]'

echo "== a user outside the group cannot lock others out with idle connections"
mkdir -m 777 "$LAB_DIR/flood"
lab_in "$client" setpriv --reuid=1 --regid=1 --clear-groups /usr/bin/python3 -c '
import socket, sys, time
held = []
for _ in range(80):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1]); held.append(s)
    except OSError:
        pass
open(sys.argv[2], "w").write("ready")
time.sleep(8)
' "$sock" "$LAB_DIR/flood/ready" &
flood=$!
for _ in $(seq 100); do [ -e "$LAB_DIR/flood/ready" ] && break; sleep 0.1; done
check '[ -e "$LAB_DIR/flood/ready" ]' # the connections are held now
check 'lab_in "$client" "$skyhopctl" --socket "$sock" status >/dev/null'
check 'req_as 65534 65534 tunnel.loadAll >/dev/null'
kill "$flood" 2>/dev/null || true
wait "$flood" 2>/dev/null || true

echo "== stop takes everything back"
lab_in "$client" "$skyhopctl" --socket "$sock" stop "$id"
wait_status "$id" 1
sleep 0.3
check '! lab_in "$client" ip route | grep "sktun0" >/dev/null'
check '! lab_in "$client" ip link show sktun0 2>/dev/null'
check '[ "$(cat "$resolv")" = "$original_resolv" ]'

echo "== a daemon killed with DNS applied restores it at the next start; configurations survive"
req tunnel.start "{\"identifier\":\"$id\",\"options\":{}}" >/dev/null
wait_status "$id" 3
check 'grep -q "nameserver 10.213.77.1" "$resolv"'
check 'lab_in "$client" ip route | grep "proto 213" >/dev/null'
kill -KILL "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
lab_in "$client" ip link del sktun0 2>/dev/null || true # the killed provider's device
start_daemon
check '[ "$(cat "$resolv")" = "$original_resolv" ]'
# The excluded server route went with the device's routes: the daemon's own are flushed at start.
check '! lab_in "$client" ip route | grep "proto 213" >/dev/null'
check '[ -z "$(ls -A "$LAB_DIR/state/run" 2>/dev/null)" ]'
check 'lab_in "$client" "$skyhopctl" --socket "$sock" list | grep "$id" >/dev/null'
check '[ "$(status_of "$id")" = 1 ]'

echo "== no secret in any log"
check '! grep -rq "$password" "$LAB_DIR"/*.log'
check '! grep -q "$password" "$LAB_DIR/state/users/0.json" || [ "$(stat -c %a "$LAB_DIR/state/users/0.json")" = 600 ]'
echo "skyhopd-netns: OK"
