#!/usr/bin/env bash
# Tunnel benchmarks in a namespace lab (root), everything measured in the same run:
#   1. time from start to connected: through skyhopd + skyhop-tunnel (until its status event),
#      against openvpn run by hand on the same server (until it prints that it is connected), median
#      of ROUNDS each;
#   2. the tunnel as the product runs it (skyhopd + skyhop-tunnel): TCP throughput (iperf3, 3 s) of the
#      direct UDP tunnel, through the kp-udp-dns relay plugin and through the obscure-key proxy, with
#      the IP fragments made and the UDP receive-buffer drops in both hosts, with the profile's socket
#      buffers and with a copy of the profile without them;
#   3. the relay against other forwarders in the same two places (openvpn by hand at both ends, each
#      with the mssfix its forwarder's overhead needs): the relay (skyhop-relay client and server),
#      socat UDP forwarders, shadowsocks-libev's UDP relay (ss-tunnel and ss-server,
#      chacha20-ietf-poly1305); throughput, CPU seconds per transferred GB of the forwarder pair,
#      fragments and drops. Medians of THROUGHPUT-ROUNDS.
#   bench/tunnel.sh BUILD_DIR [ROUNDS] [THROUGHPUT-ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: bench/tunnel.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-7}
tput_rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
client_py=$here/../tests/support/skyhopd-client.py
source "$here/../scripts/lablib.sh"
lab_require
for tool in iperf3 socat ss-tunnel ss-server nstat bc; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
lab_init bench

lab_client_server
lab_in "$client" ip route add default via 10.213.1.2
lab_in "$server" ip addr add 10.213.99.1/32 dev lo
lab_pki
user=bench
password="bench-$RANDOM$RANDOM"
lab_vpn_user "$user" "$password"
# A server tuned as an operator would (4 MiB socket buffers, as the client profile asks for).
lab_openvpn_server "$server" ovu udp 1194 10.213.50.0 --push "redirect-gateway def1" --sndbuf 4194304 --rcvbuf 4194304
lab_bg "$server" relay-server "$build/tools/skyhop-relay/skyhop-relay" server --listen 5353 --target 127.0.0.1:1194 \
  --padding 24 --xor bench-xor --dns-domain bench.skyhop.test
lab_wait_log relay-server "Server start tunnel on port 5353"
key="bench-key-$RANDOM"
lab_bg "$server" scramble "$build/tools/skyhop-relay/skyhop-relay" scramble-server --listen 2194 --target 127.0.0.1:1194 --key "$key" --proto udp
lab_wait_log scramble "Scramble server UDP"
lab_bg "$server" iperf iperf3 -s -B 10.213.99.1
lab_skyhopd "$client" "$build/platform/skyhopd/skyhopd" "$build/KPTunnelModule/skyhop-tunnel"
sock=$LAB_SKYHOPD_SOCKET

req() { lab_in "$client" /usr/bin/python3 "$client_py" "$sock" "$@"; }
id=$(req tunnel.save '{"configuration":{"providerBundleIdentifier":"org.skyhop.Skyhop.tunnel","serverAddress":"Skyhop","enabled":true}}' |
  /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['configuration']['identifier'])")

# Seconds from the start request until skyhopd's status event says Connected (one connection that
# receives the daemon's events: no polling interval in the figure).
provider_connect_time() { # OPTIONS-JSON
  req tunnel.start "{\"identifier\":\"$id\",\"options\":$1}" --until-status=3 |
    /usr/bin/python3 -c "import json,sys; print('%.4f' % json.load(sys.stdin)['seconds'])"
}
stop_tunnel() {
  req tunnel.stop "{\"identifier\":\"$id\"}" >/dev/null
  for _ in $(seq 100); do
    [ "$(req status | /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)['tunnels'].get('$id', 1))")" = 1 ] && return
    sleep 0.05
  done
}
# Seconds from starting openvpn by hand until it prints "Initialization Sequence Completed" (its
# output read as it comes).
manual_connect_time() {
  ip netns exec "$client" /usr/bin/python3 - "$LAB_DIR" <<'PY'
import subprocess, sys, time
lab = sys.argv[1]
t0 = time.monotonic()
p = subprocess.Popen(["openvpn", "--client", "--dev", "tun-manual", "--proto", "udp", "--remote", "10.213.1.2", "1194",
                      "--nobind", "--ca", lab + "/pki/ca.crt", "--remote-cert-tls", "server",
                      "--auth-user-pass", lab + "/vpn-user", "--auth-nocache", "--route-noexec", "--verb", "3"],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for line in p.stdout:
    if b"Initialization Sequence Completed" in line:
        print("%.4f" % (time.monotonic() - t0))
        break
p.terminate(); p.wait()
PY
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

options() { # EXTRA-JSON-MEMBERS
  echo "{\"isNewServer\":true,\"host\":\"10.213.1.2\",\"username\":\"$user\",\"password\":\"$password\"$1}"
}

echo "== time to connected, $rounds rounds each"
: >"$LAB_DIR/provider-times"
: >"$LAB_DIR/manual-times"
for ((i = 0; i < rounds; i++)); do
  provider_connect_time "$(options ',"udpPorts":[1194],"tcpPorts":[]')" >>"$LAB_DIR/provider-times"
  stop_tunnel
  sleep 0.3
  manual_connect_time >>"$LAB_DIR/manual-times"
  sleep 0.3
done
p=$(median <"$LAB_DIR/provider-times")
m=$(median <"$LAB_DIR/manual-times")
printf 'provider (skyhopd + skyhop-tunnel): median %.3f s\nopenvpn by hand:                    median %.3f s\nratio provider / by hand:           %.2f\n' \
  "$p" "$m" "$(echo "$p / $m" | bc -l)"

# Counters of a host's network stack (IP fragments made, UDP datagrams dropped for a full receive
# buffer), and the CPU seconds the named processes of a host have used so far.
counter() { lab_in "$1" nstat -saz "$2" | awk -v name="$2" '$1 == name {print $2}'; }
cpu_seconds() { # NAMESPACE COMM...
  local pid comm total=0 ticks
  ticks=$(getconf CLK_TCK)
  for pid in $(ip netns pids "$1"); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    for name in "${@:2}"; do
      [ "$comm" = "$name" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
  done
  echo "$total $ticks" | awk '{printf "%.3f", $1 / $2}'
}
# One transfer through whatever tunnel is up: "MBITS BYTES FRAGMENTS DROPS CPU-SECONDS" (CPU of the
# named forwarder processes in the client and the server host).
transfer() { # COMM...
  local f0 d0 c0 f1 d1 c1 out
  f0=$(($(counter "$client" IpFragCreates) + $(counter "$server" IpFragCreates)))
  d0=$(($(counter "$client" UdpRcvbufErrors) + $(counter "$server" UdpRcvbufErrors)))
  c0=$(echo "$(cpu_seconds "$client" "$@") + $(cpu_seconds "$server" "$@")" | bc -l)
  out=$(lab_in "$client" iperf3 -c 10.213.99.1 -t 3 -J | /usr/bin/python3 -c "import json,sys; e=json.load(sys.stdin)['end']['sum_received']; print('%.1f %d' % (e['bits_per_second'] / 1e6, e['bytes']))")
  f1=$(($(counter "$client" IpFragCreates) + $(counter "$server" IpFragCreates)))
  d1=$(($(counter "$client" UdpRcvbufErrors) + $(counter "$server" UdpRcvbufErrors)))
  c1=$(echo "$(cpu_seconds "$client" "$@") + $(cpu_seconds "$server" "$@")" | bc -l)
  echo "$out $((f1 - f0)) $((d1 - d0)) $(echo "$c1 - $c0" | bc -l)"
}
# The median of ROUNDS transfers, by throughput: "MBITS FRAGMENTS DROPS CPU-S/GB".
median_transfer() { # SETUP TEARDOWN COMM...
  local setup=$1 teardown=$2 i
  shift 2
  for ((i = 0; i < tput_rounds; i++)); do
    $setup
    transfer "$@"
    $teardown
  done | sort -n | awk -v n="$tput_rounds" '{r[NR]=$0} END {split(r[int((n+1)/2)], a, " ");
    printf "%s %d %d %s", a[1], a[3], a[4], (a[2] > 0 && a[5] != "") ? sprintf("%.2f", a[5] / (a[2] / 1e9)) : "-"}'
}
report() { # NAME MBITS FRAGMENTS DROPS CPU-PER-GB [BASE-MBITS]
  printf '%-34s %8s Mbit/s' "$1" "$2"
  [ -n "${6:-}" ] && printf ' (%.2fx)' "$(echo "$2 / $6" | bc -l)"
  printf '   fragments %-7s drops %-7s' "$3" "$4"
  [ "$5" != "-" ] && printf '   %s CPU-s/GB' "$5"
  printf '\n'
}

# 2. The product's tunnel: provider paths, with the profile's buffers and without them.
provider_path() { provider_connect_time "$current_options" >/dev/null; }
provider_stop() { stop_tunnel; sleep 0.3; }
relay_plugin="kp://10.213.1.2:5353?plugin=kp-udp-dns;host=bench.skyhop.test;xor=bench-xor;padding=24"
grep -v -e '^sndbuf' -e '^rcvbuf' "$here/../KPTunnelModule/resources/client.ovpn" >"$LAB_DIR/client-no-buffers.ovpn"
settings=$(cat "$LAB_DIR/settings.ini")
for variant in "with the profile's socket buffers" "without them (the system's defaults)"; do
  if [ "$variant" = "with the profile's socket buffers" ]; then
    printf '%s\n' "$settings" >"$LAB_DIR/settings.ini"
  else
    printf '%s\nopenvpn_template=%s\n' "$settings" "$LAB_DIR/client-no-buffers.ovpn" >"$LAB_DIR/settings.ini"
  fi
  echo "== the tunnel through skyhopd and the provider ($variant), iperf3 TCP 3 s, median of $tput_rounds"
  current_options=$(options ',"udpPorts":[1194],"tcpPorts":[]')
  read -r direct df dd _ <<<"$(median_transfer provider_path provider_stop skyhop-tunnel)"
  report "direct UDP tunnel" "$direct" "$df" "$dd" "-"
  current_options=$(options ",\"udpPorts\":[1194],\"tcpPorts\":[],\"plugins\":[\"$relay_plugin\"]")
  read -r mb fr dr _ <<<"$(median_transfer provider_path provider_stop skyhop-tunnel)"
  report "through the kp-udp-dns relay" "$mb" "$fr" "$dr" "-" "$direct"
  current_options=$(options ",\"udpPorts\":[2194],\"tcpPorts\":[],\"obscureKey\":\"$key\"")
  read -r mb fr dr _ <<<"$(median_transfer provider_path provider_stop skyhop-tunnel)"
  report "with the obscure key" "$mb" "$fr" "$dr" "-" "$direct"
done
printf '%s\n' "$settings" >"$LAB_DIR/settings.ini"

# 3. Forwarders in the relay's two places: openvpn by hand in the client host talks to a forwarder
# on 127.0.0.1, whose other end in the server host talks to the OpenVPN server.
ss_key="bench-ss-$RANDOM$RANDOM"
by_hand() { # PORT MSSFIX: openvpn by hand through 127.0.0.1:PORT, only the iperf3 server's address routed
  lab_openvpn_client "$client" byhand 127.0.0.1 "$1" udp --route-nopull --route 10.213.99.1 255.255.255.255 \
    --mssfix "$2" mtu --sndbuf 4194304 --rcvbuf 4194304
  byhand_pid=$LAB_LAST_PID
}
forwarder_down() { kill "$byhand_pid" "${forwarder_pids[@]}" 2>/dev/null || true; wait "$byhand_pid" "${forwarder_pids[@]}" 2>/dev/null || true; sleep 0.3; }
relay_up() {
  lab_bg "$server" fw-relay-server "$build/tools/skyhop-relay/skyhop-relay" server --listen 5354 --target 127.0.0.1:1194 \
    --padding 24 --xor bench-xor --dns-domain bench.skyhop.test
  forwarder_pids=("$LAB_LAST_PID")
  lab_bg "$client" fw-relay-client "$build/tools/skyhop-relay/skyhop-relay" client --listen-port 2001 --remote 10.213.1.2:5354 \
    --padding 24 --xor bench-xor --dns-domain bench.skyhop.test
  forwarder_pids+=("$LAB_LAST_PID")
  lab_wait_log fw-relay-client "Client start tunnel"
  by_hand 2001 "$((1492 - relay_overhead))"
}
socat_up() {
  lab_bg "$server" fw-socat-server socat -T 60 UDP4-LISTEN:5355,reuseaddr,fork UDP4:127.0.0.1:1194
  forwarder_pids=("$LAB_LAST_PID")
  lab_bg "$client" fw-socat-client socat -T 60 UDP4-LISTEN:2002,bind=127.0.0.1,reuseaddr,fork UDP4:10.213.1.2:5355
  forwarder_pids+=("$LAB_LAST_PID")
  sleep 0.2
  by_hand 2002 1492
}
ss_up() {
  lab_bg "$server" fw-ss-server ss-server -s 10.213.1.2 -p 8388 -k "$ss_key" -m chacha20-ietf-poly1305 -U
  forwarder_pids=("$LAB_LAST_PID")
  lab_bg "$client" fw-ss-tunnel ss-tunnel -s 10.213.1.2 -p 8388 -b 127.0.0.1 -l 2003 -L 127.0.0.1:1194 \
    -k "$ss_key" -m chacha20-ietf-poly1305 -U
  forwarder_pids+=("$LAB_LAST_PID")
  sleep 0.3
  # Its UDP overhead: a 32-byte salt, the 7-byte target address and a 16-byte tag.
  by_hand 2003 "$((1492 - 55))"
}
# The relay's worst case with these settings, as the provider computes it (prefix, padding, DNS).
relay_domain=bench.skyhop.test
relay_overhead=$((6 + 24 + 12 + 11 + ${#relay_domain} + 1 + 5))
echo "== the relay against other forwarders in the same two places (openvpn by hand), median of $tput_rounds"
read -r socat_mb fr dr socat_cpu <<<"$(median_transfer socat_up forwarder_down socat)"
read -r relay_mb rfr rdr relay_cpu <<<"$(median_transfer relay_up forwarder_down skyhop-relay)"
read -r ss_mb sfr sdr ss_cpu <<<"$(median_transfer ss_up forwarder_down ss-tunnel ss-server)"
report "socat UDP forwarders" "$socat_mb" "$fr" "$dr" "$socat_cpu"
report "the relay (skyhop-relay)" "$relay_mb" "$rfr" "$rdr" "$relay_cpu" "$socat_mb"
report "shadowsocks-libev UDP relay" "$ss_mb" "$sfr" "$sdr" "$ss_cpu" "$socat_mb"
printf 'relay against shadowsocks-libev: %.2fx\n' "$(echo "$relay_mb / $ss_mb" | bc -l)"
