#!/usr/bin/env bash
# Wi-Fi protection end to end in the lab: the tray app (offscreen) in the client host follows
# NetworkManager as python3-dbusmock serves it on a private system bus. With the rules "open
# network: auto-connect" and "encrypted network: terminate connection" and the network Home
# trusted: joining the open network Station connects to the lab for real, joining Home does
# nothing, joining the encrypted network Office disconnects.
#   wifi-protection.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lablib.sh"
lab_require
/usr/bin/python3 -c "import dbusmock" 2>/dev/null || { echo "needs python3-dbusmock"; exit 77; }
[ -x "$build/bin/skyhop" ] || { echo "needs the tray app"; exit 77; }

lab_own_instance skw wifi
trap 'bash "$root/scripts/lab" down >/dev/null 2>&1 || true' EXIT
lab=(bash "$root/scripts/lab")
"${lab[@]}" up "$build"
LAB_DIR=$SKYHOP_LAB_DIR
client=$SKYHOP_LAB_ID-client
app_log=$LAB_DIR/skyhop.log
fail() { echo "FAILED: $*"; grep -E "skyhop\.(wifi|panel|app)|vpn status" "$app_log" 2>/dev/null | tail -30; exit 1; }
wait_for() { # WHAT SECONDS COMMAND...
  local what=$1 seconds=$2; shift 2
  for _ in $(seq 1 $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what"
}

# The device activates once (the headless driver), so its user id is known; then its Wi-Fi rules.
"${lab[@]}" run "connect DE, wait Connected 60, disconnect, wait Disconnected 30, quit" >"$LAB_DIR/activate.out" 2>&1 ||
  { cat "$LAB_DIR/activate.out"; fail "the first run"; }
defaults=$LAB_DIR/home/.config/skyhop/org.skyhop.Skyhop.json
/usr/bin/python3 - "$defaults" <<'PY'
import json, sys
path = sys.argv[1]
d = json.load(open(path))
uid = d["kUserCenterUserId"]
d["kWifiTrustStrategyKey_" + uid] = json.dumps({"encryptedWifiStrategy": 2, "openWifiStrategy": 0})
d["kWifiTrustListKey_" + uid] = {"Home_3": json.dumps({"ssid": "Home", "security": 3})}
d["is_agree_privacy_key"] = True
d["kHasGuidShowKey"] = True
json.dump(d, open(path, "w"))
PY

# NetworkManager on a private system bus in the client host: one Wi-Fi device, three networks.
system_bus=unix:path=$LAB_DIR/system-bus
lab_bg "$client" system-bus dbus-daemon --config-file="$root/tests/support/session-bus.conf" --nofork --address="$system_bus"
wait_for "the system bus" 10 test -S "$LAB_DIR/system-bus"
lab_bg "$client" networkmanager env DBUS_SYSTEM_BUS_ADDRESS="$system_bus" TMPDIR="$LAB_DIR" \
  /usr/bin/python3 -m dbusmock --template networkmanager --system
nm() { gdbus call --address "$system_bus" --dest org.freedesktop.NetworkManager "$@"; }
wait_for "NetworkManager's mock" 20 nm --object-path /org/freedesktop/NetworkManager --method org.freedesktop.DBus.Properties.Get \
  org.freedesktop.NetworkManager Version
device=$(nm --object-path /org/freedesktop/NetworkManager --method org.freedesktop.DBus.Mock.AddWiFiDevice wlan0dev wlan0 100 |
  sed -n "s/^('\(.*\)',)$/\1/p")
[ -n "$device" ] || fail "no Wi-Fi device in the mock"
nm --object-path "$device" --method org.freedesktop.DBus.Mock.AddProperty org.freedesktop.NetworkManager.Device.Wireless \
  ActiveAccessPoint "<objectpath '/'>" >/dev/null
access_point() { # NAME SSID SECURITY
  nm --object-path /org/freedesktop/NetworkManager --method org.freedesktop.DBus.Mock.AddAccessPoint "$device" "$1" "$2" \
    00:11:22:33:44:55 2 2412 54000 80 "$3" | sed -n "s/^('\(.*\)',)$/\1/p"
}
station=$(access_point station Station 0)
home=$(access_point home Home 256)
office=$(access_point office Office 256)
join() {
  nm --object-path /org/freedesktop/NetworkManager --method org.freedesktop.DBus.Mock.SetProperty "$device" \
    org.freedesktop.NetworkManager.Device.Wireless ActiveAccessPoint "<objectpath '$1'>" >/dev/null
}

# The tray app, offscreen, with its home and Secret Service from the first run.
# shellcheck disable=SC2046
lab_bg "$client" skyhop $(lab_home_env "$LAB_DIR/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$LAB_DIR/session-bus" \
  DBUS_SYSTEM_BUS_ADDRESS="$system_bus" QT_QPA_PLATFORM=offscreen SKYHOP_SETTINGS="$LAB_DIR/settings.ini" \
  QT_LOGGING_RULES="skyhop.*=true") "$build/bin/skyhop"
wait_for "Wi-Fi monitoring" 30 grep -q "startMonitorWifiChanges success:1" "$app_log"
wait_for "the servers" 60 grep -q "updateServers success" "$app_log"
count() { grep -c "$1" "$app_log" || true; }

join "$station"
wait_for "a connection on the open network" 90 grep -q "vpn status 3" "$app_log"
echo "== open network: connected"
lab_in "$client" ip -o link show | grep -q tun || lab_in "$client" ip xfrm state | grep -q . || fail "no tunnel while connected"

disconnects=$(count "vpn status 1 ")
join "$home"
wait_for "the change to Home" 10 grep -q "ssidDidChangeForWiFiInterfaceWithName:Home" "$app_log"
sleep 2 # a reaction would show within this time; none may
[ "$(count "vpn status 1 ")" = "$disconnects" ] || fail "the trusted network changed the connection"
echo "== trusted network: nothing"

join "$office"
wait_for "the disconnect on the encrypted network" 30 bash -c "[ \$(grep -c 'vpn status 1 ' '$app_log') -gt $disconnects ]"
echo "== encrypted network: disconnected"
echo "wifi-protection: ok"
