# A private desktop inside a network namespace, for the tray app's real-desktop test and for
# `scripts/run` on a machine without a display: Xvfb (abstract socket only, so it is visible inside
# the namespace alone), the accessibility bus, openbox and a system tray (trayer). Source it after
# lablib.sh; `desktop_up NS DIR BUS` starts it on the session bus at unix path BUS (the lab's),
# `desktop_env` prints the environment a program on it needs, `desktop_down` ends it.

DESKTOP_PIDS=()
DESKTOP_NS=""
DESKTOP_DIR=""
DESKTOP_DISPLAY=""
DESKTOP_BUS=""

desktop_env() {
  lab_home_env "$DESKTOP_DIR/home" DISPLAY="$DESKTOP_DISPLAY" DBUS_SESSION_BUS_ADDRESS="unix:path=$DESKTOP_BUS" LANG=C.UTF-8
}

desktop_bg() { # NAME CMD...: in the namespace, with the desktop's environment, output to DIR/NAME.log
  local name=$1; shift
  # shellcheck disable=SC2046
  ip netns exec "$DESKTOP_NS" $(desktop_env) "$@" >"$DESKTOP_DIR/$name.log" 2>&1 </dev/null &
  DESKTOP_PIDS+=("$!")
}

desktop_in() { # CMD...: runs in the namespace with the desktop's environment
  # shellcheck disable=SC2046
  ip netns exec "$DESKTOP_NS" $(desktop_env) "$@"
}

desktop_wait() { # WHAT CMD...: polls CMD until it succeeds (10 s)
  local what=$1 i; shift
  for ((i = 0; i < 100; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  lab_log "the desktop's $what did not come up"
  return 1
}

desktop_up() { # NS DIR BUS [notray]: with "notray", the tray comes later (desktop_tray); DESKTOP_SCREEN: its size
  DESKTOP_NS=$1 DESKTOP_DIR=$2 DESKTOP_BUS=$3
  DESKTOP_DISPLAY=":$((RANDOM % 400 + 100))"
  mkdir -p "$DESKTOP_DIR/home/.config"
  desktop_bg xvfb Xvfb "$DESKTOP_DISPLAY" -screen 0 "${DESKTOP_SCREEN:-1280x800x24}" -nolisten tcp -nolisten unix -nolock
  desktop_wait display desktop_in xdpyinfo
  # Qt looks for the accessibility bus before the app's first window.
  desktop_bg at-spi /usr/libexec/at-spi-bus-launcher --launch-immediately
  desktop_wait "accessibility bus" desktop_in dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress
  desktop_bg openbox openbox
  [ "${4:-}" = notray ] || desktop_tray
}

# desktop_tray [COLOUR]: the system tray (trayer) at the top right, on a panel of COLOUR (0xRRGGBB)
# when one is given; DESKTOP_TRAY_PID is its process.
desktop_tray() {
  local colour=()
  [ -z "${1:-}" ] || colour=(--transparent true --alpha 0 --tint "$1")
  desktop_bg trayer trayer --edge top --align right --SetDockType true --widthtype pixel --width 120 --height 28 "${colour[@]}"
  DESKTOP_TRAY_PID=${DESKTOP_PIDS[-1]}
  desktop_wait tray desktop_in xdotool search --classname trayer
}

# desktop_lab_up ROOT BUILD NAME [notray]: the lab (scripts/lab, an instance of the caller's own,
# taken down on exit) with a private desktop in its client host; sets client and server (the hosts'
# namespaces).
desktop_lab_up() {
  local root=$1 build=$2
  lab_own_instance skd "$3"
  DESKTOP_LAB_ROOT=$root
  trap desktop_lab_down EXIT
  bash "$root/scripts/lab" up "$build"
  client=$SKYHOP_LAB_ID-client
  server=$SKYHOP_LAB_ID-server
  desktop_up "$client" "$SKYHOP_LAB_DIR/desktop" "$SKYHOP_LAB_DIR/session-bus" "${4:-}"
}
desktop_lab_down() {
  desktop_down
  bash "$DESKTOP_LAB_ROOT/scripts/lab" down >/dev/null 2>&1 || true
}

desktop_down() {
  local pid
  for pid in "${DESKTOP_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  DESKTOP_PIDS=()
}
