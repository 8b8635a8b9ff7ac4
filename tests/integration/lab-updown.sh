#!/usr/bin/env bash
# scripts/lab: up, a connection through it, down — twice in a row, and nothing left behind.
#   lab-updown.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../../scripts/lab
source "$here/../../scripts/lablib.sh"
lab_require
command -v charon-systemd >/dev/null || [ -x /usr/sbin/charon-systemd ] || { echo "needs strongSwan"; exit 77; }
leftovers() {
  { ip netns list | grep "^skylab-" || true; ls -d /etc/netns/skylab-* 2>/dev/null || true; ls -d /run/skyhop-lab 2>/dev/null || true; } | wc -l
}
trap 'bash "$lab" down >/dev/null 2>&1 || true' EXIT
bash "$lab" down >/dev/null 2>&1
for round in 1 2; do
  echo "== round $round"
  bash "$lab" up "$build"
  bash "$lab" up "$build" # idempotent
  bash "$lab" status
  out=$(bash "$lab" run "connect DE, wait Connected 60, status, disconnect, wait Disconnected 30, quit" 2>/dev/null)
  echo "$out"
  grep "^reached Connected" <<<"$out" >/dev/null
  grep "^reached Disconnected" <<<"$out" >/dev/null
  # The service kept the connection report of the attempt.
  [ -s /run/skyhop-lab/service/reports.jsonl ]
  bash "$lab" down
  [ "$(leftovers)" = 0 ] || { echo "left behind after down:"; ip netns list; exit 1; }
done
echo "lab up/down: ok"
