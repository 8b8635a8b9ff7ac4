#!/usr/bin/env bash
# The interface counters on a real veth uplink in a namespace: ping traffic shows up in them.
#   traffic-counters.sh PATH/TO/KPCommonModuleTests
set -euo pipefail
tests_bin=$1
source "$(dirname "$0")/../../scripts/lablib.sh"
lab_require
lab_init counters
lab_client_server
lab_in "$client" env SKYHOP_COUNTER_PEER=10.213.1.2 "$tests_bin" --gtest_filter='RealInterfaceCounters.*' \
  >"$LAB_DIR/counters.log" 2>&1 || { cat "$LAB_DIR/counters.log"; exit 1; }
grep -q '\[       OK \] RealInterfaceCounters.TrafficThroughAVethShowsUp' "$LAB_DIR/counters.log"
echo "traffic-counters: OK"
