#!/usr/bin/env bash
# A linked set at scale: 16, 64 and 130 daemons in the rig (tests/rig).
#
#   bench/scale/run.sh [idle window in seconds, default 120] [sizes...]
#
# Sizes are "servers:cards" (1..130 each), default "16:16 64:64 130:130".
# Builds the rig benchmark
# (bench/scale/rig_scale_bench.cc, Release, build/benchrel) and runs one
# set after the other; see the program's header for what it prints. Needs
# root (namespaces) and snmpsim; not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
window=${1:-120}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(16:16 64:64 130:130)
build=$top/build/benchrel
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target rig_scale_bench >/dev/null
for size in "${sizes[@]}"; do
  echo "== ${size%%:*} daemons, ${size##*:} cards"
  "$build/tests/rig/rig_scale_bench" "${size%%:*}" "${size##*:}" "$window" || echo "(exit $?)"
done
