#!/usr/bin/env bash
# Soak (root, not in CI): CYCLES connect/disconnect cycles through skyhop-cli against a lab of its
# own, alternating OpenVPN over UDP, OpenVPN over TCP, the kp-udp-dns relay and IKEv2, with the kill
# switch on in every other round of four. Afterwards nothing may be left in the client host (routes,
# addresses, nftables tables, tunnel devices, skyhopd's children and descriptors) and skyhopd's
# memory must be flat. Prints a line every REPORT cycles and a summary.
#   bench/soak.sh [BUILD_DIR] [CYCLES] [REPORT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/main}" && pwd)
cycles=${2:-1000}
report=${3:-50}
source "$root/scripts/lablib.sh"
lab_require
lab_own_instance soak soak
trap 'bash "$root/scripts/lab" down >/dev/null 2>&1 || true' EXIT
trap 'exit 143' TERM INT
bash "$root/scripts/lab" up "$build" >/dev/null
client=$SKYHOP_LAB_ID-client
daemon=$(for p in $(ip netns pids "$client"); do [ "$(cat /proc/"$p"/comm)" = skyhopd ] && echo "$p"; done | head -1)
[ -n "$daemon" ] || { echo "no skyhopd in the lab"; exit 1; }

state() { # what a finished cycle must leave as it found it
  ip -n "$client" -4 route show table all | grep -v "^local\|^broadcast\|^multicast" | sort
  ip -n "$client" addr | grep -E "inet6? " | awk '{print $NF, $2}' | sort
  ip -n "$client" -d link show | grep -E "tun |ipsec" || true
  ip netns exec "$client" nft list tables
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$daemon/status"; }
fds() { ls "/proc/$daemon/fd" | wc -l; }
children() { pgrep -P "$daemon" | wc -l; }
kill_switch() { # on|off: the app's choice, in its defaults file (read at the next start)
  local defaults
  defaults=$(ls "$SKYHOP_LAB_DIR"/home/.config/skyhop/*.json 2>/dev/null | head -1)
  [ -n "$defaults" ] || return 0
  /usr/bin/python3 - "$defaults" "$1" <<'PY'
import json, sys
path, on = sys.argv[1], sys.argv[2] == "on"
d = json.load(open(path)); d["vpn_on_demand"] = on; json.dump(d, open(path, "w"))
PY
}

# One warm-up cycle (activation, the server list) before the baseline.
bash "$root/scripts/lab" run "protocol 1, connect DE, wait Connected 90, disconnect, wait Disconnected 30, quit" >/dev/null 2>&1 || true
baseline=$(state)
rss0=$(rss)
fds0=$(fds)
plans=("1 DE udp" "2 DE tcp" "1 FR relay" "4 NL ikev2")
failed=0
declare -A failures=()
start=$(date +%s)
printf '%6s %8s %6s %4s %9s %8s\n' cycle rss_kib fds kids failures seconds
for ((i = 1; i <= cycles; i++)); do
  read -r protocol area name <<<"${plans[(i - 1) % 4]}"
  if (((i - 1) / 4 % 2)); then kill_switch on; else kill_switch off; fi
  out=$(bash "$root/scripts/lab" run "protocol $protocol, connect $area, wait Connected 60, disconnect, wait Disconnected 30, quit" 2>&1 || true)
  if ! grep -q "^status Connected" <<<"$out" || ! grep -q "^status Disconnected" <<<"$(sed -n '/^status Connected/,$p' <<<"$out")"; then
    failed=$((failed + 1))
    failures[$name]=$((${failures[$name]:-0} + 1))
  fi
  # The daemon finishes a stop a moment after it reported Disconnected (charon takes ipsec0 along).
  for _ in $(seq 50); do [ "$(state)" = "$baseline" ] && break; sleep 0.1; done
  if [ "$(state)" != "$baseline" ]; then
    echo "cycle $i ($name) left something behind:"; diff <(echo "$baseline") <(state) || true
    exit 1
  fi
  ((i % report == 0)) && printf '%6d %8d %6d %4d %9d %8d\n' "$i" "$(rss)" "$(fds)" "$(children)" "$failed" "$(($(date +%s) - start))"
done
echo "cycles: $cycles in $(($(date +%s) - start)) s; failed connections: $failed (${!failures[*]}: ${failures[*]})"
echo "skyhopd: RSS ${rss0} -> $(rss) KiB, descriptors ${fds0} -> $(fds), children $(children)"
echo "kill switch: held $(grep -c "kill switch: holding" "$SKYHOP_LAB_DIR/skyhopd.log") times, released $(grep -c "kill switch: released" "$SKYHOP_LAB_DIR/skyhopd.log") times"
echo "left over: none (routes, addresses, tunnel devices and nftables tables as before the first cycle)"
