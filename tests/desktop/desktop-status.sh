#!/usr/bin/env bash
# The tray app tells the truth at the right moment, on a real (private) desktop in the lab's client
# host: started before the tray, it moves into the tray when that comes up (dark, later light); its
# icon differs per status and stands out on both; the tray menu connects and disconnects; a
# notification server (python3-dbusmock's) on the desktop's session bus records connected, lost,
# reconnected, disconnected and could-not-connect with their reasons; changes the user did not start
# leave the panel closed; a dead server and an unreachable service are said in the panel (see
# drive-status.py). Screenshots go to BUILD_DIR/screenshots.
#   desktop-status.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lablib.sh"
source "$root/scripts/desktoplib.sh"
lab_require
for tool in Xvfb openbox trayer xdotool import convert xdpyinfo nft; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
/usr/bin/python3 -c "import pyatspi, dbus, dbusmock" 2>/dev/null || { echo "needs python3-pyatspi and python3-dbusmock"; exit 77; }

# A full-HD screen: tall enough for the panel at 150 % text (960 pixels).
DESKTOP_SCREEN=1920x1080x24 desktop_lab_up "$root" "$build" desktopstatus notray
desktop_bg notifications /usr/bin/python3 -m dbusmock --template notification_daemon -p '{"capabilities": "body actions"}'
desktop_wait "notification server" desktop_in dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
  /org/freedesktop/Notifications org.freedesktop.Notifications.GetCapabilities
service_pid=""
for pid in $(ip netns pids "$server"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = skyhop-service ] && service_pid=$pid
done
[ -n "$service_pid" ] || { echo "FAILED: the lab's service is not running"; exit 1; }

shots=$build/screenshots
mkdir -p "$shots"
desktop_bg skyhop env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 SKYHOP_SETTINGS="$SKYHOP_LAB_DIR/settings.ini" \
  QT_LOGGING_RULES="skyhop.*=true" "$build/bin/skyhop"
app=${DESKTOP_PIDS[-1]}
desktop_wait "panel window" desktop_in xdotool search --onlyvisible --classname skyhop

fail() { echo "FAILED: $*"; cp "$SKYHOP_LAB_DIR/desktop/skyhop.log" "$build/desktop-status-skyhop.log"; grep -E "skyhop\.(panel|core|manager)" "$SKYHOP_LAB_DIR/desktop/skyhop.log" | tail -40; exit 1; }
desktop_in /usr/bin/python3 "$here/drive-status.py" "$shots/desktop-status" "$server" "$service_pid" "$SKYHOP_LAB_DIR/portal-on" || fail "the user's path"
kill "$app" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done

# The desktop's text at 150 % (the font resolution GNOME's "Large Text" or KDE's "Force font DPI"
# publish): the whole panel grows with it, nothing in it cut or blurred.
if command -v xrdb >/dev/null; then
  echo "Xft.dpi: 144" | desktop_in xrdb -nocpp -merge
  desktop_bg skyhop-large env QT_QPA_PLATFORM=xcb SKYHOP_SETTINGS="$SKYHOP_LAB_DIR/settings.ini" "$build/bin/skyhop"
  app=${DESKTOP_PIDS[-1]}
  desktop_wait "panel window at 150 %" desktop_in xdotool search --onlyvisible --classname skyhop
  # The panel: the app's widest window (its tooltips and the like are small).
  width=0
  for _ in $(seq 50); do
    for candidate in $(desktop_in xdotool search --onlyvisible --classname skyhop); do
      geometry=$(desktop_in xdotool getwindowgeometry --shell "$candidate")
      if [ "$(sed -n 's/^WIDTH=//p' <<<"$geometry")" -gt "$width" ]; then
        window=$candidate
        width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
        height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
      fi
    done
    [ "$width" -gt 100 ] && break
    sleep 0.1
  done
  # 375 x 640 points, drawn with 1.5 pixels each.
  [ "$width" -ge 560 ] && [ "$width" -le 565 ] && [ "$height" -ge 958 ] && [ "$height" -le 962 ] ||
    fail "the panel did not grow with the desktop's text: ${width}x${height}"
  sleep 0.5
  desktop_in import -window "$window" "$shots/desktop-status-large-text.png"
  kill "$app" 2>/dev/null || true
fi
echo "desktop-status: ok (screenshots in $shots)"
