#!/usr/bin/env bash
# The tray app on a real (private) desktop: the lab, skyhopd and `skyhop` in the lab's client host
# with Xvfb, openbox, a tray (trayer) and the accessibility bus. A user's path: open the panel from
# the tray icon, agree to the privacy policy, press the connect button (found by its name through
# AT-SPI), wait for "Connected", ping a host behind the tunnel, disconnect, create an e-mail account
# and sign out, connect again and quit from the tray menu while connected; within 5 s the app is gone,
# and with it every tunnel process, device, firewall table and route; no password in any log.
# Screenshots go to BUILD_DIR/screenshots.
#   desktop-tray.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lablib.sh"
source "$root/scripts/desktoplib.sh"
lab_require
for tool in Xvfb openbox trayer xdotool import xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || { echo "needs python3-pyatspi"; exit 77; }

desktop_lab_up "$root" "$build" desktop

shots=$build/screenshots
mkdir -p "$shots"
desktop_bg skyhop env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 SKYHOP_SETTINGS="$SKYHOP_LAB_DIR/settings.ini" \
  QT_LOGGING_RULES="skyhop.*=true" "$build/bin/skyhop"
app=${DESKTOP_PIDS[-1]}
desktop_wait "tray icon" desktop_in xdotool search --classname skyhop

fail() { echo "FAILED: $*"; cp "$SKYHOP_LAB_DIR/desktop/skyhop.log" "$build/desktop-skyhop.log"; grep -E "skyhop\.(panel|core|manager|user)" "$SKYHOP_LAB_DIR/desktop/skyhop.log" | tail -30; exit 1; }
email="desk$RANDOM@lab.skyhop.test"
password="desk-pass-$RANDOM$RANDOM"
desktop_in env SKYHOP_DESKTOP_EMAIL="$email" SKYHOP_DESKTOP_PASSWORD="$password" \
  /usr/bin/python3 "$here/drive-panel.py" "$shots/desktop" ping -c1 -W2 10.213.50.1 || fail "the user's path"
for _ in $(seq 1 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$app" 2>/dev/null || fail "skyhop still runs 5 s after Quit"
! lab_in "$client" ip -o link show | grep -q tun || fail "a tunnel device is left"
for pid in $(ip netns pids "$client"); do
  case "$(cat "/proc/$pid/comm" 2>/dev/null)" in skyhop-tunnel | openvpn) fail "$(cat "/proc/$pid/comm") still runs after Quit" ;; esac
done
! lab_in "$client" nft list tables | grep -q "table inet skyhop" || fail "the firewall table is left after Quit"
! lab_in "$client" ip route show table all | grep -q "proto 213" || fail "a tunnel route is left after Quit"
grep -q "vpn status 3" "$SKYHOP_LAB_DIR/desktop/skyhop.log" || fail "no Connected in the app's log"
grep -q "$email" "$SKYHOP_LAB_DIR/service/social.json" || fail "the account was not created at the service"
# No password in any log or journal of the run: the app's, the daemon's, the service's, the analytics journal.
if grep -rlF "$password" "$SKYHOP_LAB_DIR" --include='*.log' --include='*.jsonl' --include='*.json' 2>/dev/null; then
  fail "the account's password was written to the files above"
fi
echo "desktop: ok (screenshots in $shots)"
