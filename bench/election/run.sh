#!/usr/bin/env bash
# Election timings of a linked set on the rig: how long the set is without a
# master after the master dies, and how long the old master takes to settle
# the set on itself again when it comes back.
#
#   bench/election/run.sh [sizes, default "3 16 64"]
#
# Builds tarvexd, the UPS library and election_bench (RelWithDebInfo, no
# sanitizers, build/bench-election), then runs election_bench once per size:
# N daemons in sandboxes of their own on one bridge, the first two control
# terminals, the rest linked terminals, one simulated card. Each repetition
# kills the master, times the next control terminal's first 192, starts the
# old master again (SleepTime 20 s) and times its take-over.
#
# Settings: TARVEX_BENCH_REPS ("3 3 1": repetitions per size, in the order of
# the sizes; the last value serves further sizes), TARVEX_BENCH_CONTROL
# (control terminals, default 2), TARVEX_BENCH_BACK_SLEEP (SleepTime of the
# returning master, default 20). Needs root (namespaces) and snmpsim; it is
# not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
sizes=(${1:-3 16 64})
reps=(${TARVEX_BENCH_REPS:-3 3 1})
control=${TARVEX_BENCH_CONTROL:-2}
back_sleep=${TARVEX_BENCH_BACK_SLEEP:-20}

scripts/setup-deps.sh

build=$top/build/bench-election
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target tarvexd velkor election_bench >/dev/null

export TARVEX_BUILD_DIR=$build TARVEX_SOURCE_DIR=$top
for i in "${!sizes[@]}"; do
  n=${sizes[$i]}
  r=${reps[$i]:-${reps[-1]}}
  echo "== $n servers, $r repetition(s)"
  "$build/tests/rig/election_bench" --servers "$n" --control "$control" --reps "$r" \
    --back-sleep "$back_sleep"
done
