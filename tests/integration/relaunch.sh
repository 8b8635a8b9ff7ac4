#!/usr/bin/env bash
# A device that lives on: the project's lab (scripts/lab) with its Secret Service in the client host.
# The first run activates and connects; a relaunch connects with the stored account and no second
# activation; so does a run after the Secret Service restarted (a reboot); without any Secret
# Service the app still connects, activating again and saying so in its log.
#   relaunch.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lablib.sh"
lab_require
command -v gnome-keyring-daemon >/dev/null && command -v dbus-daemon >/dev/null || { echo "needs gnome-keyring and dbus"; exit 77; }

lab_own_instance skr relaunch
trap 'bash "$root/scripts/lab" down >/dev/null 2>&1 || true' EXIT
lab=(bash "$root/scripts/lab")
"${lab[@]}" up "$build"

log=$SKYHOP_LAB_DIR/home/.local/state/skyhop/skyhop-cli.log
activations() { grep -c "POST /mms/account/v[0-9.]*/activate" "$SKYHOP_LAB_DIR/service.log" || true; }
run() { # NAME [LAB RUN OPTIONS...]: connect to the OpenVPN area and disconnect
  local name=$1; shift
  "${lab[@]}" run "$@" "connect DE, wait Connected 60, status, disconnect, wait Disconnected 30, quit" >"$SKYHOP_LAB_DIR/$name.out" 2>&1 ||
    { echo "FAILED: run $name"; cat "$SKYHOP_LAB_DIR/$name.out"; tail -40 "$log"; exit 1; }
  echo "== $name: $(grep -c '^status Connected' "$SKYHOP_LAB_DIR/$name.out") connected, $(activations) activation(s) in all"
}
check() { if ! eval "$1"; then echo "FAILED: $1"; tail -40 "$log"; exit 1; fi; }

run first
check '[ "$(activations)" = 1 ]'
# The terminal shows what a user needs; the debug log went to the file.
check '! grep -q "skyhop\." "$SKYHOP_LAB_DIR/first.out"'
check '[ -s "$log" ]'

run relaunch
check '[ "$(activations)" = 1 ]'

"${lab[@]}" restart-keyring
run after-reboot
check '[ "$(activations)" = 1 ]'

: >"$log"
run no-secret-service --no-keyring
check '[ "$(activations)" = 2 ]'
check 'grep -q "activates again at its next launch" "$log"'

# Nothing secret in the app's log: the account's password as the service stored it.
password=$(awk '{print $2}' "$SKYHOP_LAB_DIR/service/vpn-accounts" | head -1)
check '[ -n "$password" ] && ! grep -qF "$password" "$log"'
echo "relaunch: ok"
