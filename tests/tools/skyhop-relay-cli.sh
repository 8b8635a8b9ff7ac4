#!/usr/bin/env bash
# The skyhop-relay command line: clear refusals for bad arguments, a failed bind, and a clean stop
# on SIGTERM and SIGINT.   skyhop-relay-cli.sh PATH/TO/skyhop-relay
set -uo pipefail
relay=$1
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expect_refusal() { # expected-exit-code expected-text args...
  local code=$1 text=$2; shift 2
  "$relay" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [ "$rc" -ne "$code" ] || ! grep -q -- "$text" "$tmp/err"; then
    echo "FAIL: skyhop-relay $* gave $rc: $(cat "$tmp/err")"
    failures=$((failures + 1))
  fi
}

expect_refusal 2 "missing mode"
expect_refusal 2 "unknown mode" tunnel
expect_refusal 2 "are required" server --listen 5353
expect_refusal 2 "must be a port" server --listen 70000 --target 127.0.0.1:1194
expect_refusal 2 "must be IPV4:PORT" server --listen 5353 --target vpn.example:1194
expect_refusal 2 "must be IPV4:PORT" client --listen-port 2000 --remote 127.0.0.1:0
expect_refusal 2 "padding must be" client --listen-port 2000 --remote 127.0.0.1:5353 --padding 300
expect_refusal 2 "dns-domain must be" client --listen-port 2000 --remote 127.0.0.1:5353 --dns-domain 'a..b'
expect_refusal 2 "unknown option" client --listen-port 2000 --remote 127.0.0.1:5353 --verbose 1
expect_refusal 2 "needs a value" client --listen-port 2000 --remote
# Keys from a file or the environment (not in the process list); one way only.
expect_refusal 2 "cannot read the key file" scramble-client --listen-port 2000 --remote 127.0.0.1:2194 --key-file "$tmp/none" --proto udp
printf 'from-a-file\n' >"$tmp/key"
expect_refusal 2 "one way only" scramble-client --listen-port 2000 --remote 127.0.0.1:2194 --key k --key-file "$tmp/key" --proto udp
SKYHOP_RELAY_XOR=env-key expect_refusal 2 "one way only" client --listen-port 2000 --remote 127.0.0.1:5353 --xor k

# A port in use: the relay cannot bind, says so and exits 1.
python3 -c 'import socket,time,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); sys.stdout.flush(); time.sleep(10)' >"$tmp/port" &
holder=$!
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")
"$relay" client --listen-port "$port" --remote 127.0.0.1:5353 >"$tmp/out" 2>"$tmp/err"
rc=$?
kill $holder 2>/dev/null
if [ $rc -ne 1 ] || ! grep -q "Client tunnel bind to port $port error:" "$tmp/out" || ! grep -q "could not start" "$tmp/err"; then
  echo "FAIL: a taken port gave $rc"; failures=$((failures + 1))
fi

# A running relay stops cleanly on SIGTERM and on SIGINT.
for sig in TERM INT; do
  port=$((20000 + RANDOM % 20000))
  "$relay" server --listen "$port" --target 127.0.0.1:1194 --xor k >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q "Server start tunnel on port $port" "$tmp/out" && break; sleep 0.1; done
  kill -$sig $pid
  wait $pid
  rc=$?
  if [ $rc -ne 0 ] || ! grep -q "\[I\] .* KPTunnel - Server stop tunnel on port $port(UDP)" "$tmp/out"; then
    echo "FAIL: SIG$sig gave $rc: $(cat "$tmp/out")"; failures=$((failures + 1))
  fi
done

# A key from a file, and one from the environment: the ends start (and stop cleanly).
for way in file environment; do
  port=$((20000 + RANDOM % 20000))
  if [ $way = file ]; then
    "$relay" scramble-server --listen "$port" --target 127.0.0.1:1194 --key-file "$tmp/key" --proto udp >"$tmp/out" 2>&1 &
  else
    SKYHOP_RELAY_XOR=from-the-environment "$relay" server --listen "$port" --target 127.0.0.1:1194 >"$tmp/out" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 50); do grep -q "$port" "$tmp/out" && break; sleep 0.1; done
  kill -TERM $pid
  wait $pid
  rc=$?
  if [ $rc -ne 0 ] || ! grep -q "$port" "$tmp/out"; then echo "FAIL: a key from the $way gave $rc: $(cat "$tmp/out")"; failures=$((failures + 1)); fi
  [ $way = environment ] && ! grep -q "obfuscator:Xor" "$tmp/out" && { echo "FAIL: the environment's key was not used"; failures=$((failures + 1)); }
done

if [ $failures -ne 0 ]; then exit 1; fi
echo "skyhop-relay command line: OK"
