#!/usr/bin/env bash
# The tray app's start and idle cost on a private desktop (Xvfb, openbox, trayer) in a namespace
# (root), against the reference service serving a 10,000-server list:
#   1. time from exec to the tray icon being embedded (median of ROUNDS starts);
#   2. time from a click on the icon to the panel being mapped (median of ROUNDS clicks);
#   3. resident memory once the catalogue is loaded and probed;
#   4. CPU time over IDLE seconds (default 60) with the panel hidden.
#   bench/tray.sh BUILD_DIR [ROUNDS] [IDLE]
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
build=$(cd "${1:?usage: bench/tray.sh BUILD_DIR [ROUNDS] [IDLE]}" && pwd)
rounds=${2:-5}
idle=${3:-60}
servers=${SKYHOP_BENCH_SERVERS:-10000}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lablib.sh"
source "$here/../scripts/desktoplib.sh"
lab_require
lab_init traybench
lab_ns host
ns=$(lab_nsname host)
trap 'desktop_down; lab_cleanup' EXIT

# The service on loopback with 10,000 servers in 100 areas (SKYHOP_BENCH_SERVERS to change).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=bench" \
  -keyout "$LAB_DIR/api.key" -out "$LAB_DIR/api.crt" 2>/dev/null
/usr/bin/python3 - "$LAB_DIR/servers.json" "$servers" <<'PY'
import json, sys
countries = [chr(65 + i // 26) + chr(65 + i % 26) for i in range(100)]
servers = [{"host_ip": f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}", "server_load": i % 90, "country": countries[i % 100],
            "city": "", "service_type": 3 if i % 2 else 4, "is_recommend": True, "is_promoting": False, "plugins": []}
           for i in range(int(sys.argv[2]))]
doc = {"DEFAULT": {"config": {"connect_priority": [1, 2, 4], "openvpn": {"type": 0, "prior_ports": {"udp": [1194], "tcp": [443]}}},
                   "servers": servers, "vip_servers": [], "user_group": ""}}
json.dump(doc, open(sys.argv[1], "w"))
PY
signature=$(sed -n 's/^  app_signature *"\(.*\)"$/\1/p' "$here/../cmake/SkyhopBuildSettings.cmake")
lab_bg "$ns" service "$build/tools/skyhop-service/skyhop-service" --listen 127.0.0.1:8443 --cert "$LAB_DIR/api.crt" \
  --key "$LAB_DIR/api.key" --aes-key "$signature" --state-dir "$LAB_DIR/service" --server-list "$LAB_DIR/servers.json"
lab_wait_log service "listening on"
printf '[General]\napi_nodes=127.0.0.1:8443\npinned_certificate=%s\n' "$LAB_DIR/api.crt" >"$LAB_DIR/settings.ini"

lab_bg "$ns" session-bus dbus-daemon --session --nofork --address="unix:path=$LAB_DIR/session-bus"
for _ in $(seq 1 50); do [ -S "$LAB_DIR/session-bus" ] && break; sleep 0.1; done
desktop_up "$ns" "$LAB_DIR/desktop" "$LAB_DIR/session-bus"

now_ms() { date +%s%3N; }
icon_window() { # the small (embedded) window of the app
  local w width
  for w in $(desktop_in xdotool search --classname skyhop 2>/dev/null); do
    width=$(desktop_in xdotool getwindowgeometry --shell "$w" | sed -n 's/^WIDTH=//p')
    [ -n "$width" ] && [ "$width" -le 64 ] && { echo "$w"; return 0; }
  done
  return 1
}
panel_mapped() { # (no early-exiting pipes: with pipefail they would fail the test on a match)
  local w
  for w in $(desktop_in xdotool search --onlyvisible --classname skyhop 2>/dev/null); do
    [[ "$(desktop_in xdotool getwindowgeometry --shell "$w")" == *$'\nWIDTH=375\n'* ]] && return 0
  done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_app() {
  desktop_bg skyhop env ${SKYHOP_BENCH_APP_ENV:-} QT_QPA_PLATFORM=xcb SKYHOP_SETTINGS="$LAB_DIR/settings.ini" QT_LOGGING_RULES="skyhop.panel.debug=true" \
    "$build/bin/skyhop"
  app=${DESKTOP_PIDS[-1]}
}
stop_app() { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true; }

icon_times=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now_ms)
  start_app
  until icon_window >/dev/null; do sleep 0.005; done
  icon_times+=($(($(now_ms) - t0)))
  stop_app
done

click_times=()
start_app
until icon_window >/dev/null; do sleep 0.01; done
sleep 2
icon=$(icon_window)
[ -n "${BENCH_TRACE:-}" ] && for w in $(desktop_in xdotool search --classname skyhop); do echo "window $w: $(desktop_in xdotool getwindowgeometry --shell "$w" | tr '\n' ' ')" >&2; done
close_panel() { # a click outside a popup closes it
  local n
  for n in $(seq 1 100); do
    panel_mapped || return 0
    desktop_in xdotool mousemove 5 795 click 1
    sleep 0.05
  done
  echo "the panel does not close" >&2
  return 1
}
for ((i = 0; i < rounds; i++)); do
  close_panel
  t0=$(now_ms)
  desktop_in xdotool mousemove --window "$icon" 8 8 click 1
  until panel_mapped; do sleep 0.002; done
  click_times+=($(($(now_ms) - t0)))
done
close_panel

# The catalogue: fetched, modelled and probed (the service log shows the list went out).
for _ in $(seq 1 300); do grep -q "servers_list" "$LAB_DIR/service.log" && break; sleep 0.1; done
sleep 8
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$app/status")
ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
hz=$(getconf CLK_TCK)
cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * t / hz / s}')
stop_app

echo "exec to tray icon: median $(printf '%s\n' "${icon_times[@]}" | median) ms (${icon_times[*]})"
echo "click to panel mapped (polled from outside, with xdotool's own cost): median $(printf '%s\n' "${click_times[@]}" | median) ms (${click_times[*]})"
painted=($(sed -n 's/.*panel painted \([0-9]*\) ms after the click.*/\1/p' "$LAB_DIR/desktop/skyhop.log"))
echo "click to panel painted (the app's own clock): median $(printf '%s\n' "${painted[@]}" | median) ms (${painted[*]})"
echo "resident memory with $servers servers: $((rss_kb / 1024)) MB"
echo "CPU over ${idle} s idle, panel hidden: ${cpu} %"
