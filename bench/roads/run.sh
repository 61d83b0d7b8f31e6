#!/usr/bin/env bash
# The mains-failure road timed on the rig (tests/rig/rig_demo --bench):
# with 3 and with 16 servers fed by one simulated card, from the master's
# first read of the card once its battery time has passed the wait to each
# fed server's recorded shutdown and to the card's power-off command.
# The protocol's cadence: a card is read every fourth 2-second worker
# cycle (8 s); the card's wait here is 5 s in the tree, 15 s on the
# control terminals, and the battery time must pass it by 5 s (AdjustTimePP).
#
#   bench/roads/run.sh [rounds per size, default 2]
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
rounds=${1:-2}
[[ $(id -u) == 0 ]] || { echo "bench/roads: needs root (namespaces, bridges)" >&2; exit 2; }

build=$top/build/sandbox
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 4)}" --target rig_demo >/dev/null

echo "== $(date -u +%Y-%m-%dT%H:%MZ) $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 3 16; do
  "$build/tests/rig/rig_demo" --bench "$n" --rounds "$rounds"
done
