#!/usr/bin/env bash
# Split tunnelling moves processes, never threads, and never a process that merely got the pid of
# one it knew: skyhopd runs in a private pid namespace (so that the test can hand out pids), with two
# users of its group. A thread of a root process whose ids are one user's cannot be moved by that
# user (a thread's id would move its whole process). A user's placed process ends and another user's
# child gets its pid: when that user turns split tunnelling off, the child does not go to the group
# the first process came from (a group of the first user's own).
#   split-tunnel-pids.sh SKYHOPD SKYHOPCTL
set -euo pipefail
skyhopd=$1
ctl=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..

if [ "${3:-}" = --inside ]; then
  # PID 1 of the namespace: everything started here ends with it.
  dir=$4 cg=$5
  hierarchy=/sys/fs/cgroup
  mount -t cgroup2 cgroup2 "$hierarchy"
  fail() { echo "FAILED: $*"; tail -20 "$dir/skyhopd.log"; exit 1; }
  check() { eval "$1" || fail "$1"; }
  as() { local uid=$1; shift; setpriv --reuid="$uid" --regid=65534 --clear-groups "$@"; }
  ctl_as() { local uid=$1; shift; as "$uid" "$ctl" --socket "$dir/skyhopd.sock" "$@"; }
  group_of() { sed -n 's/^0:://p' "/proc/$1/cgroup"; }

  "$skyhopd" --socket "$dir/skyhopd.sock" --state-dir "$dir/state" --provider /bin/false --group nogroup \
    --resolv-conf "$dir/resolv.conf" --cgroup-name "$cg" >"$dir/skyhopd.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do grep -q "listening on" "$dir/skyhopd.log" && break; sleep 0.1; done
  check 'grep -q "listening on" "$dir/skyhopd.log"'
  ctl_as 60001 split bypass
  ctl_as 60002 split bypass

  echo "== a thread of root's whose ids are another user's does not move its process"
  /usr/bin/python3 -c '
import ctypes, os, threading, time
libc = ctypes.CDLL(None, use_errno=True)
def become():
    # The raw system call changes this thread only.
    assert libc.syscall(117, 60002, 60002, 60002) == 0  # SYS_setresuid on x86-64
    print(threading.get_native_id(), flush=True)
    time.sleep(600)
threading.Thread(target=become, daemon=True).start()
time.sleep(600)' >"$dir/thread" &
  holder=$!
  for _ in $(seq 200); do [ -s "$dir/thread" ] && break; sleep 0.1; done
  tid=$(cat "$dir/thread")
  before=$(group_of "$holder")
  check '[ -n "$tid" ] && [ "$tid" != "$holder" ] && grep -q "60002" "/proc/$holder/task/$tid/status"'
  if out=$(ctl_as 60002 move "$tid" --bypass 2>&1); then fail "uid 60002 moved root's process by its thread $tid"; fi
  check 'grep -q "(code 5)" <<<"$out"'
  check 'grep -q "thread" <<<"$out"'
  check '[ "$(group_of "$holder")" = "$before" ]'
  # Nor by the process's own id: one of its threads is root's.
  if ctl_as 60002 move "$holder" --bypass >/dev/null 2>&1; then fail "uid 60002 moved root's process"; fi
  check '[ "$(group_of "$holder")" = "$before" ]'
  kill "$holder"

  echo "== a reused pid does not take another user's process where the first one came from"
  # A group of the first user's own, where its process starts.
  mkdir "$hierarchy/$cg-origin"
  chown 60001 "$hierarchy/$cg-origin" "$hierarchy/$cg-origin/cgroup.procs"
  setpriv --reuid=60001 --regid=65534 --clear-groups sleep 600 &
  first=$!
  echo "$first" >"$hierarchy/$cg-origin/cgroup.procs"
  ctl_as 60001 move "$first" --bypass
  check '[ "$(group_of "$first")" = "/$cg/60001/bypass" ]'
  kill "$first"
  wait "$first" 2>/dev/null || true
  # The second user's program, placed, forks a child when told to; the namespace's next pid is the
  # first process's then.
  shared=$dir/shared
  mkdir -m 777 "$shared"
  mkfifo -m 666 "$shared/go" "$shared/child"
  ctl_as 60002 exec --bypass -- bash -c "read -r _ <'$shared/go'; sleep 600 & echo \$! >'$shared/child'; wait" &
  # Once it waits at the pipe (skyhopctl became the program, nothing else starts meanwhile).
  waiting() { local pid; for pid in $(cat "$hierarchy/$cg/60002/bypass/cgroup.procs" 2>/dev/null); do
    [ "$(cat "/proc/$pid/wchan" 2>/dev/null)" = wait_for_partner ] && return 0; done; return 1; }
  for _ in $(seq 200); do waiting && break; sleep 0.1; done
  check waiting
  echo $((first - 1)) >/proc/sys/kernel/ns_last_pid
  # Nothing here starts a process until the child is there (builtins and pipes only).
  echo go >"$shared/go"
  read -r child <"$shared/child"
  check '[ "$child" = "$first" ]' # the pid was reused, as the test meant (child $child, first $first)
  check '[ "$(group_of "$child")" = "/$cg/60002/bypass" ]'
  ctl_as 60002 split off
  check '[ "$(group_of "$child")" != "/$cg-origin" ]'
  check '[ -z "$(cat "$hierarchy/$cg-origin/cgroup.procs")" ]'
  kill "$child"
  ctl_as 60001 split off
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  rmdir "$hierarchy/$cg-origin"
  check '[ ! -e "$hierarchy/$cg" ]'
  echo "PASS"
  exit 0
fi

source "$root/scripts/lablib.sh"
lab_require
for tool in nft setpriv unshare; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
lab_init splitpids
lab_own_cgroups
lab_ns host
touch "$LAB_DIR/resolv.conf"
# ip netns exec gives the host a /sys of its own; unshare a pid namespace with its own /proc.
lab_in "$(lab_nsname host)" unshare --pid --fork --mount-proc bash "$0" "$skyhopd" "$ctl" --inside "$LAB_DIR" "$cg"
