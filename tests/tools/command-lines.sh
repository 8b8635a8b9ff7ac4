#!/usr/bin/env bash
# Every installed program answers --help and --version with no display, no session bus and no daemon
# (exit 0, the help on standard output, the build's version), and an unknown option or command is a
# usage error (exit 2, the error and a usage hint on standard error). Without a daemon the clients
# name the socket and the next step (exit 4); without a display the app says so in one line.   command-lines.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
programs=(usr/bin/skyhop usr/bin/skyhop-cli usr/bin/skyhopctl usr/bin/skyhop-relay usr/sbin/skyhopd
  usr/libexec/skyhop/skyhop-tunnel usr/libexec/skyhop/SkyhopLauncher)
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() { # PROGRAM ARGS...: in an empty environment (no DISPLAY, WAYLAND_DISPLAY or bus addresses)
  env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$tmp/root/$1" "${@:2}" >"$tmp/out" 2>"$tmp/err"
}
for program in "${programs[@]}"; do
  name=$(basename "$program")
  [ -x "$tmp/root/$program" ] || { fail "$program is not installed"; continue; }
  run "$program" --help
  rc=$?
  { [ $rc -eq 0 ] && [ -s "$tmp/out" ]; } || fail "$name --help: exit $rc, $(wc -c <"$tmp/out") bytes; $(head -3 "$tmp/err")"
  grep -qi "platformtheme\|qwindowgeometry" "$tmp/out" && fail "$name --help lists Qt's own options"
  run "$program" --version
  rc=$?
  { [ $rc -eq 0 ] && [ "$(cat "$tmp/out")" = "$name $version" ]; } || fail "$name --version: exit $rc, '$(cat "$tmp/out")'"
  run "$program" --no-such-option
  rc=$?
  { [ $rc -eq 2 ] && grep -qi "usage" "$tmp/err"; } || fail "$name --no-such-option: exit $rc, '$(head -2 "$tmp/err")'"
done
# A word that is not an option is a usage error for skyhopd, not a second daemon (a socket and state
# of the test's own all the same, and a bound on the time, should it start).
for word in status release-kill-switch; do
  timeout 10 env -i PATH=/usr/bin:/bin "$tmp/root/usr/sbin/skyhopd" --socket "$tmp/skyhopd.sock" --state-dir "$tmp/state" \
    "$word" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  { [ $rc -eq 2 ] && grep -q "unknown command '$word'" "$tmp/err" && grep -qi "usage" "$tmp/err"; } ||
    fail "skyhopd $word: exit $rc, '$(head -2 "$tmp/err")'"
done
# An unknown command is a usage error for every tool, said on standard error.
for words in "usr/bin/skyhopctl frob" "usr/bin/skyhop-cli frob" "usr/bin/skyhop frob" "usr/bin/skyhop-relay frob"; do
  set -- $words
  timeout 10 env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$tmp/root/$1" "${@:2}" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  { [ $rc -eq 2 ] && grep -q "frob" "$tmp/err" && [ ! -s "$tmp/out" ]; } || fail "$(basename "$1") frob: exit $rc, '$(head -2 "$tmp/err")'"
done
# No daemon: each client says which socket it tried and what to do, on standard error, with the
# status of a missing daemon (4).
printf '[General]\ndaemon_socket=%s\n' "$tmp/no-daemon.sock" >"$tmp/settings.ini"
for words in "usr/bin/skyhopctl --socket $tmp/no-daemon.sock status" "usr/bin/skyhopctl --socket $tmp/no-daemon.sock split" \
  "usr/bin/skyhopctl --socket $tmp/no-daemon.sock exec --bypass -- true" "usr/bin/skyhop-cli status" \
  "usr/bin/skyhop-cli --server-list $tmp/settings.ini status"; do
  set -- $words
  timeout 30 env -i PATH=/usr/bin:/bin HOME="$tmp/home" SKYHOP_SETTINGS="$tmp/settings.ini" "$tmp/root/$1" "${@:2}" \
    >"$tmp/out" 2>"$tmp/err"
  rc=$?
  { [ $rc -eq 4 ] && grep -q "skyhopd is not running: there is no socket at $tmp/no-daemon.sock" "$tmp/err" &&
    grep -q "systemctl" "$tmp/err"; } || fail "$words without a daemon: exit $rc, '$(head -2 "$tmp/err")'"
done
# No display: the app says so in one line and fails.
timeout 10 env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$tmp/root/usr/bin/skyhop" >"$tmp/out" 2>"$tmp/err"
rc=$?
{ [ $rc -eq 1 ] && grep -q "^skyhop: no display" "$tmp/err" && [ "$(wc -l <"$tmp/err")" -eq 1 ]; } ||
  fail "skyhop without a display: exit $rc, '$(head -3 "$tmp/err")'"
timeout 10 env -i PATH=/usr/bin:/bin HOME="$tmp/home" DISPLAY=:217 "$tmp/root/usr/bin/skyhop" >"$tmp/out" 2>"$tmp/err"
rc=$?
{ [ $rc -eq 1 ] && grep -q "^skyhop: no display" "$tmp/err" && [ "$(wc -l <"$tmp/err")" -eq 1 ]; } ||
  fail "skyhop with a display that is not there: exit $rc, '$(head -3 "$tmp/err")'"
# skyhop-relay describes each mode on its own, and tells its version after a mode too.
run usr/bin/skyhop-relay server --version
[ $? -eq 0 ] && [ "$(cat "$tmp/out")" = "skyhop-relay $version" ] || fail "skyhop-relay server --version: '$(cat "$tmp/out")'"
# skyhop-relay describes each mode on its own.
for mode in server client scramble-server scramble-client; do
  run usr/bin/skyhop-relay "$mode" --help
  rc=$?
  { [ $rc -eq 0 ] && grep -q "skyhop-relay $mode " "$tmp/out" && grep -q "(required)" "$tmp/out"; } ||
    fail "skyhop-relay $mode --help: exit $rc"
done
# skyhop-cli's help lists its commands and exit statuses.
run usr/bin/skyhop-cli --help
for word in "connect \[AREA\]" "wait STATUS \[SECONDS\]" "killswitch on|off" "quit" "Exit status"; do
  grep -q "$word" "$tmp/out" || fail "skyhop-cli --help does not mention '$word'"
done
[ $failures -eq 0 ] && echo "command lines: ok (${#programs[@]} programs)"
exit $((failures > 0))
