#!/usr/bin/env bash
# The tray app under Wayland with a StatusNotifierItem tray, as on KDE or GNOME with AppIndicator:
# a headless weston, a private session bus with a StatusNotifierWatcher, and `skyhop` on Qt's
# Wayland platform. The icon registers with the watcher; the panel shows at start as a frameless
# window (Wayland refuses a parentless popup) and Activate (a click) reaches it; the icon's menu
# (dbusmenu) has its items, and its " Quit Skyhop" ends the app cleanly. No VPN here: this is
# the window and tray path the X11 desktop test does not take.
#   wayland-tray.sh BUILD_DIR     (SKYHOP_APP_WRAPPER="gdb -batch -ex run -ex bt --args" to debug the app)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in weston gdbus dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
ls /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 || { echo "needs qt6-wayland"; exit 77; }
if [ -z "${SKYHOP_WAYLAND_TEST_BUS:-}" ]; then
  exec env SKYHOP_WAYLAND_TEST_BUS=1 dbus-run-session --config-file="$here/../support/session-bus.conf" -- bash "$0" "$@"
fi
work=$(mktemp -d /tmp/skyhop-wayland-XXXXXX)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
# No system bus: the machine's own (its NetworkManager) is never used.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAILED: $*"; grep -E "skyhop\.(panel|app)|qt\.|Wayland|wayland|platform" "$work/skyhop.log" | tail -20; cp "$work/skyhop.log" "$build/wayland-skyhop.log" 2>/dev/null || true; exit 1; }
wait_for() { # what, seconds, command...
  local what=$1 seconds=$2; shift 2
  for _ in $(seq 1 $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what"
}

/usr/bin/python3 "$here/fake-sni-watcher.py" "$work/items" & pids+=($!)
weston --backend=headless-backend.so --socket=skyhop-wayland --idle-time=0 >"$work/weston.log" 2>&1 & pids+=($!)
wait_for "weston's socket" 10 test -S "$XDG_RUNTIME_DIR/skyhop-wayland"
wait_for "the watcher" 10 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetNameOwner org.kde.StatusNotifierWatcher

# The tray icons as the package installs them, where the icon theme looks.
mkdir -p "$work/share/icons/hicolor/symbolic/apps"
cp "$here/../../packaging/desktop/icons/"skyhop-*-symbolic.svg "$work/share/icons/hicolor/symbolic/apps/"
cp /usr/share/icons/hicolor/index.theme "$work/share/icons/hicolor/" 2>/dev/null || true
export XDG_DATA_DIRS=$work/share:/usr/share

# The app, with an API nobody answers (nothing leaves loopback) and the privacy policy agreed.
mkdir -p "$XDG_CONFIG_HOME/skyhop"
printf '[General]\napi_nodes=127.0.0.1:9\nupdate_feed_url=\n' >"$work/settings.ini"
printf '{"is_agree_privacy_key": true}\n' >"$XDG_CONFIG_HOME/skyhop/org.skyhop.Skyhop.json"
QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=skyhop-wayland SKYHOP_SETTINGS=$work/settings.ini \
  QT_LOGGING_RULES="skyhop.*=true" ${SKYHOP_APP_WRAPPER:-} "$build/bin/skyhop" >"$work/skyhop.log" 2>&1 & app=$!; pids+=($app)
wait_for "the icon's registration" 20 test -s "$work/items"
read -r service path <"$work/items"
item() { gdbus call --session --dest "$service" --object-path "$path" "$@"; }

# The icon by its theme name (the host recolours symbolic icons to suit its panel), and a tooltip
# that says the status.
icon_name=$(item --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName)
echo "$icon_name" | grep -q "skyhop-disconnected-symbolic" || fail "the icon is not the theme's disconnected icon: $icon_name"
tooltip=$(item --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip)
echo "$tooltip" | grep -q "Not connected" || fail "the tooltip does not say the status: $tooltip"

# The panel opens by itself at start, as a frameless window (a popup needs a focused parent there),
# and a click on the icon reaches it (3: QSystemTrayIcon::Trigger).
wait_for "the panel at start" 20 grep -q "panel shown" "$work/skyhop.log"
grep -q "panel mode: wayland" "$work/skyhop.log" || fail "the panel is not in its Wayland mode"
item --method org.kde.StatusNotifierItem.Activate 10 10 >/dev/null || fail "Activate: $service $path"
wait_for "the click" 10 grep -q "tray icon clicked: 3 " "$work/skyhop.log"
kill -0 "$app" 2>/dev/null || fail "the app ended"

# The menu, through dbusmenu: Connect, Open and Quit, and Quit ends the app.
menu=$(item --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
[ -n "$menu" ] || fail "the icon has no menu"
layout=$(gdbus call --session --dest "$service" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []')
echo "$layout" | grep -q "Open Skyhop" || fail "no \"Open Skyhop\" in the menu: $layout"
echo "$layout" | grep -q "'Connect'" || fail "no \"Connect\" in the menu: $layout"
quit=$(echo "$layout" | grep -o "(\([0-9]*\), {[^}]*' Quit Skyhop'" | sed 's/^(\([0-9]*\),.*/\1/' | head -1)
[ -n "$quit" ] || fail "no \" Quit Skyhop\" in the menu: $layout"
gdbus call --session --dest "$service" --object-path "$menu" --method com.canonical.dbusmenu.Event "$quit" clicked '<0>' 0 >/dev/null
for _ in $(seq 1 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$app" 2>/dev/null || fail "the app still runs after Quit"
wait "$app" || fail "the app ended with status $?"
echo "wayland: ok"
