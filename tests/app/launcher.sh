#!/usr/bin/env bash
# The login launcher end to end, in a private home on a private session bus: installed beside the
# app (libexec/skyhop/ and bin/ of one prefix) it starts the app once, started again while the app
# runs it starts none, and started from anywhere else it starts nothing; the app it starts waits in
# the tray (--background). The app is the real one, offscreen, behind a wrapper that counts its starts.
#   launcher.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${SKYHOP_LAUNCHER_TEST_BUS:-}" ]; then
  exec env SKYHOP_LAUNCHER_TEST_BUS=1 dbus-run-session --config-file="$(dirname "$0")/../support/session-bus.conf" -- bash "$0" "$@"
fi
work=$(mktemp -d /tmp/skyhop-launcher-XXXXXX)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The apps the launchers started (detached): the wrapper noted each one's pid.
  if [ -f "$work/app.pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$work/app.pids"
  fi
  rm -rf "$work"
}
trap finish EXIT
# No system bus: the machine's own (its NetworkManager) is never used.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/bin" "$work/libexec/skyhop" "$work/elsewhere"
chmod 700 "$XDG_RUNTIME_DIR"
# The app: a wrapper that notes each start, then runs the real app (which claims the session).
cat >"$work/bin/skyhop" <<WRAP
#!/bin/sh
echo "start \$*" >>"$work/starts"
echo \$\$ >>"$work/app.pids"
exec "$build/bin/skyhop" "\$@"
WRAP
chmod +x "$work/bin/skyhop"
cp "$build/libexec/skyhop/SkyhopLauncher" "$work/libexec/skyhop/"
cp "$build/libexec/skyhop/SkyhopLauncher" "$work/elsewhere/"

running() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.skyhop.Skyhop 2>/dev/null | grep -q "boolean true"
}
starts() { [ -f "$work/starts" ] && wc -l <"$work/starts" || echo 0; }
fail() { echo "FAILED: $*"; exit 1; }

# Started from elsewhere: no app beside it, nothing starts.
"$work/elsewhere/SkyhopLauncher" >"$work/elsewhere.log" 2>&1 & pids+=($!)
sleep 1
[ "$(starts)" = 0 ] || fail "a launcher away from the app started it"
grep -q "no Skyhop at" "$work/elsewhere.log" || fail "the stray launcher did not say why it does nothing"

# The first launcher starts the app...
"$work/libexec/skyhop/SkyhopLauncher" >"$work/first.log" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do running && break; sleep 0.1; done
running || fail "the app did not start"
[ "$(starts)" = 1 ] || fail "expected one start, saw $(starts)"
grep -qx "start --background" "$work/starts" || fail "the app was not started to wait in the tray: $(cat "$work/starts")"
kill -0 "${pids[-1]}" 2>/dev/null || fail "the launcher should stay, idle"
# ... a second one, with the app running, starts none.
"$work/libexec/skyhop/SkyhopLauncher" >"$work/second.log" 2>&1 & pids+=($!)
sleep 1
[ "$(starts)" = 1 ] || fail "a second launcher started the app again"
grep -q "Skyhop runs already" "$work/second.log" || fail "the second launcher did not see the running app"
echo "launcher: ok"
