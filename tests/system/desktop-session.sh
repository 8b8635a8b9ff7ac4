#!/bin/bash
# A user's desktop session on the booted machine, run by its user in a login session (logind's): a
# private X display, the session bus, the Secret Service, the accessibility bus, openbox and a tray;
# then the tray app as the package installed it, driven by drive-tray.py. Logs and screenshots go to
# DIR.
#   desktop-session.sh DIR CHECK_COMMAND...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || exec dbus-run-session -- "$0" "$@"
shift
[ -n "${XDG_SESSION_ID:-}" ] || { echo "not in a login session"; exit 1; }
echo "in a session of logind ($XDG_SESSION_ID), $(id -un) in the groups $(id -Gn)"
export DISPLAY=:5 LANG=C.UTF-8 QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
pids=()
bg() { local name=$1; shift; "$@" >"$dir/$name.log" 2>&1 </dev/null & pids+=("$!"); }
until_ok() { local i; for ((i = 0; i < 300; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; echo "no $*"; exit 1; }
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
bg xvfb Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -nolock
until_ok xdpyinfo
bg keyring sh -c 'echo "" | exec gnome-keyring-daemon --foreground --unlock --components=secrets'
bg at-spi /usr/libexec/at-spi-bus-launcher --launch-immediately
until_ok dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress
bg openbox openbox
bg trayer trayer --edge top --align right --SetDockType true --widthtype pixel --width 120 --height 28
until_ok xdotool search --classname trayer
bg skyhop env QT_LOGGING_RULES="skyhop.*=true" skyhop
until_ok xdotool search --classname skyhop
/usr/bin/python3 "$here/drive-tray.py" "$dir/tray" "$@"
# Quit from the tray menu: the app is gone within 5 s.
for _ in $(seq 50); do kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.1; done
! kill -0 "${pids[-1]}" 2>/dev/null || { echo "skyhop still runs 5 s after Quit"; exit 1; }
echo "desktop session: ok"
