# Namespace lab: the one helper every integration test and scripts/lab build on.
# Source it, call lab_init, then make hosts (network namespaces), links, a PKI and servers. Everything
# made is recorded and removed by lab_cleanup (installed as an EXIT trap by lab_init).
#
# Isolation rules: nothing here touches the root namespace's routes, DNS or firewall. Every namespace
# gets /etc/netns/<ns>/resolv.conf before anything runs in it, so nothing can write the host's file.
# Addresses live in 10.213.0.0/16, inside the namespaces only.

LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) # the source tree
LAB_ID=""
LAB_DIR=""
LAB_NAMESPACES=()
LAB_PIDS=()
LAB_LINK_COUNT=0

lab_log() { printf '[lab] %s\n' "$*" >&2; }

# lab_can_run: exits 77 (CTest's "skipped") when this machine cannot host the lab.
# lab_own_instance PREFIX NAME: the next `scripts/lab up` makes a lab of the caller's own (names
# PREFIX and four random hex digits, folder /tmp/skyhop-NAME-*), so a test's lab is never another's.
lab_own_instance() {
  export SKYHOP_LAB_ID SKYHOP_LAB_DIR
  SKYHOP_LAB_ID="$1$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
  SKYHOP_LAB_DIR=$(mktemp -d "/tmp/skyhop-$2-XXXXXX")
  rmdir "$SKYHOP_LAB_DIR"
}

lab_require() {
  if [ "$(id -u)" -ne 0 ]; then lab_log "needs root"; exit 77; fi
  if [ ! -c /dev/net/tun ]; then lab_log "needs /dev/net/tun"; exit 77; fi
  for tool in ip openvpn openssl ping; do
    command -v "$tool" >/dev/null || { lab_log "needs $tool"; exit 77; }
  done
}

# lab_init [NAME]: a fresh lab with a unique id; LAB_DIR holds its files.
lab_init() {
  LAB_ID="sk$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  LAB_DIR=$(mktemp -d "/tmp/skyhop-lab-${1:-test}-XXXXXX")
  chmod 755 "$LAB_DIR"
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM
}

lab_cleanup() {
  local pid ns
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in "${LAB_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "${LAB_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$LAB_DIR" ] && [ -z "${LAB_KEEP:-}" ] && rm -rf "$LAB_DIR"
  LAB_NAMESPACES=()
  LAB_PIDS=()
}

# lab_nsname NAME: the namespace name of host NAME.
lab_nsname() { echo "${LAB_ID}-$1"; }

# lab_ns NAME: makes host NAME (call it directly, not in $(...), so the lab remembers it).
lab_ns() {
  local ns="${LAB_ID}-$1"
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
  ip netns add "$ns"
  LAB_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
}

# lab_link NS_A ADDR_A/PREFIX NS_B ADDR_B/PREFIX: a veth cable between two hosts.
lab_link() {
  LAB_LINK_COUNT=$((LAB_LINK_COUNT + 1))
  local a="veth${LAB_LINK_COUNT}a" b="veth${LAB_LINK_COUNT}b"
  ip link add "$a" netns "$1" type veth peer name "$b" netns "$3"
  ip -n "$1" addr add "$2" dev "$a"
  ip -n "$3" addr add "$4" dev "$b"
  ip -n "$1" link set "$a" up
  ip -n "$3" link set "$b" up
}

# lab_client_server: the usual pair of hosts, "client" (10.213.1.1) and "server" (10.213.1.2) on one
# cable (veth1a in the client); sets $client and $server to their namespace names.
lab_client_server() {
  lab_ns client
  lab_ns server
  client=$(lab_nsname client)
  server=$(lab_nsname server)
  lab_link "$client" 10.213.1.1/24 "$server" 10.213.1.2/24
}

# lab_home_env HOME [VAR=VALUE...]: prints a clean environment (env -i ...) for a user whose home,
# XDG folders and runtime folder (made here, 0700) are inside HOME, plus the given variables. Use it
# unquoted before a command: `lab_in "$ns" $(lab_home_env "$home") CMD`. (Paths without blanks.)
# lab_leak_catcher: hosts client (10.213.1.1, fd13::1) -- catcher (10.213.1.2, fd13::2; also 10.213.9.9
# on its loopback, and it forwards) -- server (10.213.2.2); the catcher is the client's only uplink, so
# whatever the client sends outside a tunnel can be seen there. Sets $client, $catcher and $server.
lab_leak_catcher() {
  lab_ns client
  lab_ns catcher
  lab_ns server
  client=$(lab_nsname client)
  catcher=$(lab_nsname catcher)
  server=$(lab_nsname server)
  lab_link "$client" 10.213.1.1/24 "$catcher" 10.213.1.2/24 # veth1a, veth1b
  lab_link "$catcher" 10.213.2.1/24 "$server" 10.213.2.2/24 # veth2a, veth2b
  lab_in "$client" ip -6 addr add fd13::1/64 dev veth1a nodad
  lab_in "$catcher" ip -6 addr add fd13::2/64 dev veth1b nodad
  lab_in "$client" ip route add default via 10.213.1.2
  lab_in "$catcher" ip addr add 10.213.9.9/32 dev lo
  lab_in "$catcher" sysctl -qw net.ipv4.ip_forward=1
  lab_in "$server" ip route add default via 10.213.2.1
}

# lab_catch_start NS NAME [EXCLUDED]: what host NS (the catcher) receives on veth1b from the client,
# ARP, IPv6 neighbour discovery and the EXCLUDED filter left out, written at once to NAME.log;
# lab_catch_stop ends it, and lab_caught prints its IP and IPv6 lines.
lab_catch_start() {
  LAB_CATCH=$2
  local filter="not arp and not (ip6 and dst net ff02::/16) and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)"
  [ -z "${3:-}" ] || filter="not ($3) and $filter"
  lab_bg "$1" "$2" tcpdump --immediate-mode -n -l -U -Q in -i veth1b "$filter"
  LAB_CATCH_PID=$LAB_LAST_PID
  lab_wait_log "$2" "listening on" 10
}
lab_catch_stop() { sleep 0.3; kill -INT "$LAB_CATCH_PID"; wait "$LAB_CATCH_PID" 2>/dev/null || true; }
lab_caught() { grep -E "^[0-9:.]+ IP6? " "$LAB_DIR/$LAB_CATCH.log" || true; }

# lab_probing_start FUNCTION: FUNCTION every 0.1 s in the background until lab_probing_stop.
lab_probing_start() {
  (while :; do "$1"; sleep 0.1; done) &
  LAB_PROBING_PID=$!
  LAB_PIDS+=("$LAB_PROBING_PID")
}
lab_probing_stop() { kill "$LAB_PROBING_PID" 2>/dev/null || true; wait "$LAB_PROBING_PID" 2>/dev/null || true; }

lab_home_env() {
  local home=$1; shift
  mkdir -p "$home/.run"
  chmod 700 "$home/.run"
  # No system bus unless the caller names one: the machine's own (its NetworkManager) is never used.
  echo env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/.run" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$home/.run/no-system-bus" "$@"
}

# lab_own_cgroups (after lab_init): control groups of this run's own in the machine's one cgroup v2
# hierarchy: sets $hierarchy (where it is mounted; exits 77 without one) and $cg (a name of this run's
# own); every group named $cg or $cg-* at its top is removed with the lab, whatever happens.
lab_own_cgroups() {
  command -v findmnt >/dev/null || { lab_log "needs findmnt"; exit 77; }
  hierarchy=$(findmnt -n -t cgroup2 -o TARGET | head -1)
  [ -n "$hierarchy" ] || { lab_log "needs the cgroup v2 hierarchy"; exit 77; }
  cg=skyhop-lab-$$
  trap 'lab_cleanup; lab_cgroups_gone "$hierarchy" "$cg" "$cg-*"' EXIT
}

# lab_cgroups_gone HIERARCHY GROUP...: removes control groups a test made in the machine's cgroup v2
# hierarchy (their sub-groups first; a GROUP may be a pattern); what is still in them goes to the top
# of the hierarchy.
lab_cgroups_gone() {
  local hierarchy=$1 dir pid group
  shift
  # shellcheck disable=SC2086 # each GROUP is expanded as a pattern inside the hierarchy
  for dir in $(for group in "$@"; do find "$hierarchy"/$group -depth -type d 2>/dev/null; done); do
    while read -r pid; do echo "$pid" >"$hierarchy/cgroup.procs" 2>/dev/null || true; done <"$dir/cgroup.procs"
    rmdir "$dir" 2>/dev/null || true
  done
}

# Another user of skyhopd's group (the lab's daemons take nogroup, the primary group of the ids used
# here) talking to the daemon of host NS on socket SOCK with the JSON client:
#   lab_req_as NS SOCK UID OP [JSON]          one request; its reply on standard output
#   lab_start_as NS SOCK UID ID USER PASSWORD starts configuration ID against the lab's OpenVPN server
#   lab_status_as NS SOCK UID ID              "STATUS HELD": the tunnel's status, whether its switch holds
#   lab_wait_status_as NS SOCK UID ID "STATUS HELD" SECONDS
lab_req_as() {
  local ns=$1 sock=$2 uid=$3
  shift 3
  lab_in "$ns" setpriv --reuid="$uid" --regid=65534 --clear-groups /usr/bin/python3 "$LAB_ROOT/tests/support/skyhopd-client.py" "$sock" "$@"
}
lab_start_as() {
  local options i
  options="{\"identifier\":\"$4\",\"options\":{\"isNewServer\":true,\"host\":\"10.213.2.2\",\"udpPorts\":[1194],\"tcpPorts\":[],\"username\":\"$5\",\"password\":\"$6\",\"plugins\":[],\"ovType\":0}}"
  for ((i = 0; i < 50; i++)); do lab_req_as "$1" "$2" "$3" tunnel.start "$options" >/dev/null 2>&1 && return 0; sleep 0.1; done
  lab_log "uid $3: the start was never accepted"
  return 1
}
lab_status_as() {
  lab_req_as "$1" "$2" "$3" status | /usr/bin/python3 -c "import json,sys; r=json.load(sys.stdin); print(r['tunnels'].get('$4', 0), int(r['killSwitchHeld']))"
}
lab_wait_status_as() {
  local i
  for ((i = 0; i < $6 * 10; i++)); do [ "$(lab_status_as "$1" "$2" "$3" "$4")" = "$5" ] && return 0; sleep 0.1; done
  lab_log "uid $3: never '$5' (now $(lab_status_as "$1" "$2" "$3" "$4"))"
  return 1
}

# lab_in NS CMD...: runs a command in a host.
lab_in() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# lab_runs NS NAME: a process of that name (its first 15 characters, as the kernel keeps it) lives
# in the host.
lab_runs() {
  local ns=$1 name=${2:0:15} pid
  for pid in $(ip netns pids "$ns"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && return 0
  done
  return 1
}

# lab_bg NS NAME CMD...: runs a command in a host in the background, output to $LAB_DIR/NAME.log;
# its pid is left in LAB_LAST_PID (call it directly, not in $(...)).
lab_bg() {
  local ns=$1 name=$2; shift 2
  ip netns exec "$ns" "$@" >"$LAB_DIR/$name.log" 2>&1 </dev/null &
  LAB_LAST_PID=$!
  LAB_PIDS+=("$LAB_LAST_PID")
}

# lab_wait_log NAME PATTERN [SECONDS]: waits until $LAB_DIR/NAME.log matches PATTERN.
lab_wait_log() {
  local file="$LAB_DIR/$1.log" pattern=$2 limit=${3:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  lab_log "timed out waiting for /$pattern/ in $1.log; its end:"
  tail -20 "$file" >&2
  return 1
}

# lab_pki: a throwaway CA and server certificate in $LAB_DIR/pki (EC keys, valid one day).
lab_pki() {
  local d="$LAB_DIR/pki"
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=Skyhop Lab CA" -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=server" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:server,DNS:lab.skyhop.test\n' >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 1 \
    -extfile "$d/server.ext" -out "$d/server.crt" 2>/dev/null
  chmod 600 "$d"/*.key
}

# lab_vpn_user USER PASSWORD: the one account the lab's OpenVPN servers accept.
lab_vpn_user() {
  printf '%s\n%s\n' "$1" "$2" >"$LAB_DIR/vpn-user"
  chmod 600 "$LAB_DIR/vpn-user"
  cat >"$LAB_DIR/check-user" <<'CHECK'
#!/bin/sh
# OpenVPN passes a file with the user name and password; compare without printing either.
cmp -s "$1" "$(dirname "$0")/vpn-user"
CHECK
  chmod 755 "$LAB_DIR/check-user"
}

# lab_openvpn_server NS NAME PROTO PORT SUBNET [EXTRA OPENVPN ARGS...]
# An OpenVPN server (TLS, user name and password, no client certificate, no tls-auth so an unsigned
# probe gets an answer) on all addresses of NS; waits until it is ready.
# lab_app_account PREFIX: a VPN account the lab's servers accept, also as skyhop-cli's --account-file
# ($LAB_DIR/account); sets $user and $password.
lab_app_account() {
  user=alice
  password="$1-$RANDOM$RANDOM"
  lab_vpn_user "$user" "$password"
  printf '%s\n%s\n' "$user" "$password" >"$LAB_DIR/account"
  chmod 600 "$LAB_DIR/account"
}

# The app as its user drives it, headless: skyhop-cli (the facade, the controller and its drivers, as
# the tray app runs them) in host NS with a private home, the settings $LAB_DIR/app.ini, the server
# list $LAB_DIR/servers.json and the account of lab_app_account, fed commands through a pipe; its
# output goes to $LAB_DIR/NAME.out. Sets LAB_APP (the name) and LAB_APP_PID. A failure calls the
# script's fail().
lab_app_start() { # NS CLI NAME
  LAB_APP=$3
  rm -f "$LAB_DIR/$LAB_APP.in"
  mkfifo "$LAB_DIR/$LAB_APP.in"
  # There before the app's shell opens it (that waits for the FIFO's writer): lab_app_mark reads it at once.
  : >"$LAB_DIR/$LAB_APP.out"
  # shellcheck disable=SC2046
  lab_in "$1" $(lab_home_env "$LAB_DIR/home" SKYHOP_SETTINGS="$LAB_DIR/app.ini" QT_LOGGING_RULES="skyhop.*=true") \
    "$2" --log-file "$LAB_DIR/$LAB_APP.log" --server-list "$LAB_DIR/servers.json" --account-file "$LAB_DIR/account" \
    <"$LAB_DIR/$LAB_APP.in" >"$LAB_DIR/$LAB_APP.out" 2>&1 &
  LAB_APP_PID=$!
  LAB_PIDS+=("$LAB_APP_PID")
  exec 7>"$LAB_DIR/$LAB_APP.in"
}
lab_app_say() { echo "$*" >&7; }
# lab_app_mark: what the app says from now on is what lab_app_expect looks at.
lab_app_mark() { LAB_APP_MARK=$(($(wc -l <"$LAB_DIR/$LAB_APP.out") + 1)); }
# lab_app_expect PATTERN SECONDS: waits for a line of the app's output (after line LAB_APP_MARK).
lab_app_expect() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    tail -n +"$LAB_APP_MARK" "$LAB_DIR/$LAB_APP.out" | grep -E "$1" >/dev/null && return 0
    kill -0 "$LAB_APP_PID" 2>/dev/null || fail "the app ended while waiting for /$1/"
    sleep 0.1
  done
  fail "no /$1/ from the app"
}
# lab_app_run COMMAND PATTERN SECONDS: one command, then the line that says it is done.
lab_app_run() {
  lab_app_mark
  echo "   app: $1"
  lab_app_say "$1"
  [ -z "$2" ] || lab_app_expect "$2" "$3"
}

lab_openvpn_server() {
  local ns=$1 name=$2 proto=$3 port=$4 subnet=$5; shift 5
  local d="$LAB_DIR/pki"
  local args=(--dev "tun-$name" --proto "$proto" --port "$port" --topology subnet --server "$subnet" 255.255.255.0
    --ca "$d/ca.crt" --cert "$d/server.crt" --key "$d/server.key" --dh none
    --verify-client-cert none --username-as-common-name --script-security 2
    --auth-user-pass-verify "$LAB_DIR/check-user" via-file --tmp-dir "$LAB_DIR"
    --keepalive 2 10 --verb 3 --writepid "$LAB_DIR/$name.pid")
  [ "$proto" = udp ] && args+=(--multihome)
  lab_bg "$ns" "$name" openvpn "${args[@]}" "$@"
  lab_wait_log "$name" "Initialization Sequence Completed" 20
}

# lab_openvpn_client NS NAME REMOTE_HOST REMOTE_PORT PROTO [EXTRA OPENVPN ARGS...]
# A stock OpenVPN client with the lab account; waits until it is connected.
lab_openvpn_client() {
  local ns=$1 name=$2 host=$3 port=$4 proto=$5; shift 5
  lab_bg "$ns" "$name" openvpn --client --dev "tun-$name" --proto "$proto" --remote "$host" "$port" \
    --nobind --ca "$LAB_DIR/pki/ca.crt" --remote-cert-tls server --verify-x509-name server name \
    --auth-user-pass "$LAB_DIR/vpn-user" --auth-nocache --verb 3 --connect-retry 1 --server-poll-timeout 5 "$@"
  lab_wait_log "$name" "Initialization Sequence Completed" 20
}

# lab_skyhopd NS SKYHOPD PROVIDER: skyhopd in host NS with the real tunnel provider, its own socket and
# state in $LAB_DIR, and a settings file ($LAB_DIR/settings.ini) that points the provider's OpenVPN
# engine at the lab's CA (and has the lines of LAB_SKYHOPD_SETTINGS). Sets LAB_SKYHOPD_SOCKET and
# LAB_SKYHOPD_PID.
lab_skyhopd() {
  local ns=$1 daemon=$2 provider=$3
  printf '[General]\nopenvpn_ca=%s\n' "$LAB_DIR/pki/ca.crt" >"$LAB_DIR/settings.ini"
  [ -z "${LAB_SKYHOPD_SETTINGS:-}" ] || printf '%s\n' "$LAB_SKYHOPD_SETTINGS" >>"$LAB_DIR/settings.ini"
  LAB_SKYHOPD_SOCKET=$LAB_DIR/skyhopd.sock
  SKYHOP_SETTINGS=$LAB_DIR/settings.ini lab_bg "$ns" skyhopd "$daemon" --socket "$LAB_SKYHOPD_SOCKET" \
    --state-dir "$LAB_DIR/skyhopd-state" --provider "$provider" --group nogroup --resolv-conf /etc/resolv.conf
  LAB_SKYHOPD_PID=$LAB_LAST_PID
  lab_wait_log skyhopd "listening on"
}

# lab_app_settings [FILE]: the app's settings file (default $LAB_DIR/app.ini, mode 0600): skyhopd's
# socket when lab_skyhopd started one, the IKEv2 account when LAB_IPSEC_USER is set.
lab_app_settings() {
  local file=${1:-$LAB_DIR/app.ini}
  {
    echo "[General]"
    [ -z "${LAB_SKYHOPD_SOCKET:-}" ] || echo "daemon_socket=$LAB_SKYHOPD_SOCKET"
    if [ -n "${LAB_IPSEC_USER:-}" ]; then
      echo "eap_username=$LAB_IPSEC_USER"
      echo "eap_password=$LAB_IPSEC_PASSWORD"
      echo "ikev2_shared_secret=$LAB_IPSEC_PSK"
    fi
  } >"$file"
  chmod 600 "$file"
}

# lab_server_entry HOST LOAD COUNTRY [SERVICE_TYPE]: one server of a server-list document (service
# type 3, OpenVPN over UDP and TCP, unless given).
lab_server_entry() {
  echo "{\"host_ip\":\"$1\",\"server_load\":$2,\"country\":\"$3\",\"city\":\"\",\"service_type\":${4:-3},\"is_recommend\":true,\"is_promoting\":false,\"plugins\":[]}"
}

# lab_logind NS: logind, mocked (python3-dbusmock) on a private system bus in host NS; exports
# DBUS_SYSTEM_BUS_ADDRESS, so a skyhopd started afterwards follows it. lab_prepare_for_sleep true|false
# sends its PrepareForSleep signal.
lab_logind() {
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$LAB_DIR/system-bus
  lab_bg "$1" system-bus dbus-daemon --config-file="$LAB_ROOT/tests/support/session-bus.conf" --nofork --address="$DBUS_SYSTEM_BUS_ADDRESS"
  local i
  for ((i = 0; i < 100; i++)); do [ -S "$LAB_DIR/system-bus" ] && break; sleep 0.1; done
  lab_bg "$1" logind env TMPDIR="$LAB_DIR" /usr/bin/python3 -m dbusmock --template logind --system
  for ((i = 0; i < 100; i++)); do lab_logind_call --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break; sleep 0.1; done
}
lab_logind_call() { gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "$@"; }
lab_prepare_for_sleep() {
  lab_logind_call --method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForSleep b "[<$1>]" >/dev/null
}

# lab_obfs_server NS NAME PORT MODE TARGET_PORT: simple-obfs's server end (http or tls) in front of a
# local TCP service.
lab_obfs_server() {
  local ns=$1 name=$2 port=$3 mode=$4 target=$5
  # obfs-server ends once its parent is gone (it watches for being re-parented), so it runs under a
  # shell that waits for it, which outlives the script that started the lab.
  lab_bg "$ns" "$name" bash -c 'obfs-server "$@" & wait $!' obfs-server -s 0.0.0.0 -p "$port" --obfs "$mode" -r "127.0.0.1:$target" -v
  local i
  for ((i = 0; i < 50; i++)); do
    lab_in "$ns" ss -ltn "sport = :$port" | grep -q LISTEN && return 0
    sleep 0.1
  done
  lab_log "obfs-server $name did not listen"; return 1
}

# lab_charon_conf DIR NAME: a strongswan.conf for a charon-systemd of our own in DIR (its VICI socket
# DIR/charon.vici, its log DIR/charon.log, DNS written by the resolve plugin to DIR/resolv.conf).
# These machines' kernels have no ESP: the userspace kernel-libipsec plugin carries the packets.
lab_charon_conf() {
  local dir=$1 name=$2
  mkdir -p "$dir"
  cat >"$dir/strongswan.conf" <<CONF
charon-systemd {
  load = random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey kdf hmac sha1 sha2 aes gcm curve25519 kernel-libipsec kernel-netlink socket-default vici eap-identity eap-mschapv2 xauth-generic attr resolve
  retransmit_tries = 3
  retransmit_timeout = 2.0
  retransmit_base = 1.4
  install_routes = yes
  filelog {
    $name {
      path = $dir/charon.log
      default = 1
      ike = 2
      cfg = 2
      time_format = %T
    }
  }
  journal {
    default = -1
  }
  plugins {
    vici {
      socket = unix://$dir/charon.vici
    }
    resolve {
      file = $dir/resolv.conf
    }
  }
}
CONF
}

# lab_charon_responder NS: a charon responder in host NS (address 10.213.1.2) with the lab's IPSec
# accounts: IKEv2 with server PSK + EAP-MSCHAPv2 (conn "psk"), IKEv2 with the server certificate + EAP
# (conn "cert"), IKEv1 PSK + XAUTH (conn "v1"). Virtual IPs from 10.213.60.0/24, DNS 10.213.60.1.
# Needs lab_pki; account in LAB_IPSEC_USER/LAB_IPSEC_PASSWORD, PSK in LAB_IPSEC_PSK; LAB_CHARON_ADDRS
# (comma-separated) answers on more addresses of NS than 10.213.1.2.
lab_charon_responder() {
  local ns=$1 dir=$LAB_DIR/charon-responder addrs=${LAB_CHARON_ADDRS:-10.213.1.2}
  lab_charon_conf "$dir" responder
  mkdir -p "$dir/swanctl/x509" "$dir/swanctl/private" "$dir/swanctl/x509ca"
  cp "$LAB_DIR/pki/server.crt" "$dir/swanctl/x509/"
  cp "$LAB_DIR/pki/server.key" "$dir/swanctl/private/"
  cp "$LAB_DIR/pki/ca.crt" "$dir/swanctl/x509ca/"
  cat >"$dir/swanctl/swanctl.conf" <<CONF
pools {
  lab { addrs = 10.213.60.10-10.213.60.50
        dns = 10.213.60.1 }
}
connections {
  psk {
    version = 2
    local_addrs = $addrs
    pools = lab
    send_certreq = no
    proposals = aes128-sha256-modp2048,aes256-sha256-modp2048,default
    local { auth = psk
            id = vpn.skyhop.test }
    remote { auth = eap-mschapv2
             eap_id = %any }
    children { net { local_ts = 0.0.0.0/0
                     esp_proposals = aes128-sha256,aes128gcm16,default } }
  }
  cert {
    version = 2
    local_addrs = $addrs
    pools = lab
    proposals = aes128-sha256-modp2048,default
    local { auth = pubkey
            certs = server.crt
            id = lab.skyhop.test }
    remote { auth = eap-mschapv2
             eap_id = %any }
    children { net { local_ts = 0.0.0.0/0
                     esp_proposals = aes128-sha256,aes128gcm16,default } }
  }
  v1 {
    version = 1
    local_addrs = $addrs
    pools = lab
    proposals = aes128-sha256-modp2048,aes128-sha1-modp2048,default
    local { auth = psk }
    remote { auth = psk }
    remote-xauth { auth = xauth }
    children { net { local_ts = 0.0.0.0/0
                     esp_proposals = aes128-sha256,aes128-sha1,default } }
  }
}
secrets {
  ike-psk { secret = "$LAB_IPSEC_PSK" }
  eap-user { id = $LAB_IPSEC_USER
             secret = "$LAB_IPSEC_PASSWORD" }
  xauth-user { id = $LAB_IPSEC_USER
               secret = "$LAB_IPSEC_PASSWORD" }
}
CONF
  chmod 600 "$dir/swanctl/swanctl.conf"
  rm -f "$dir/charon.vici" # a killed charon leaves its socket behind
  STRONGSWAN_CONF=$dir/strongswan.conf lab_bg "$ns" charon-responder /usr/sbin/charon-systemd
  LAB_CHARON_RESPONDER_PID=$LAB_LAST_PID
  local i
  for ((i = 0; i < 50; i++)); do
    if [ -S "$dir/charon.vici" ] && SWANCTL_DIR=$dir/swanctl lab_in "$ns" swanctl --load-all --noprompt \
      --file "$dir/swanctl/swanctl.conf" --uri "unix://$dir/charon.vici" >"$LAB_DIR/responder-load.log" 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  cat "$LAB_DIR/responder-load.log" >&2
  return 1
}
