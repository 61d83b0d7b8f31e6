#!/usr/bin/env bash
# The mains-failure road with a card that answers late: a revision before a
# change and this checkout, side by side in one run.
#
#   bench/cards/road.sh <before revision> [holds in seconds, default "0 1 2 5"] [limit, default 300]
#
# Builds tarvexd and the UPS library (RelWithDebInfo, no sanitizers) of
# <before revision>, in a detached worktree of the work directory, and of
# this checkout (build/bench-cards), and slow_road_bench
# (bench/cards/slow_road_bench.cc) from this checkout. Then runs
# slow_road_bench against both builds at the same time, so both sides share
# the machine's load: per hold a fresh rig of three daemons (srva, srvb
# control terminals, srvc linked terminal) fed by one card whose relay holds
# each request that long; the card's mains fails and stays failed. Per hold
# and side: seconds from the failure to the last server's shutdown and to
# the card's power-fail off ("-": not within the limit), and the claims of
# 192 by a server other than the master. The load average is sampled every
# 30 s. Needs root (namespaces) and snmpsim; not part of the test suite.
# TARVEX_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
before_rev=${1:?usage: bench/cards/road.sh <before revision> [holds] [limit]}
holds=${2:-0 1 2 5}
limit=${3:-300}

work=$(mktemp -d /tmp/tarvex-road.XXXXXX)
cleanup() {
  [[ -n ${load_pid:-} ]] && kill "$load_pid" 2>/dev/null
  git -C "$top" worktree remove --force "$work/before" >/dev/null 2>&1 || true
  if [[ -n ${TARVEX_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

git -C "$top" worktree add --detach "$work/before" "$before_rev" >/dev/null 2>&1
before=$work/before/build/bench-cards
after=$top/build/bench-cards
cmake -S "$work/before" -B "$before" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$before" -j 4 --target tarvexd velkor >/dev/null
cmake -S "$top" -B "$after" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$after" -j 4 --target tarvexd velkor slow_road_bench >/dev/null

( while :; do cut -d' ' -f1 /proc/loadavg >>"$work/load"; sleep 30; done ) &
load_pid=$!
export TARVEX_SOURCE_DIR=$top
TARVEX_BUILD_DIR=$before "$after/tests/rig/slow_road_bench" --holds "$holds" --limit "$limit" \
  >"$work/before.out" 2>&1 &
b=$!
TARVEX_BUILD_DIR=$after "$after/tests/rig/slow_road_bench" --holds "$holds" --limit "$limit" \
  >"$work/after.out" 2>&1 &
a=$!
status=0
wait "$b" || { status=1; echo "before: slow_road_bench failed" >&2; cat "$work/before.out" >&2; }
wait "$a" || { status=1; echo "after: slow_road_bench failed" >&2; cat "$work/after.out" >&2; }

printf '\n%s (before) and this checkout (after), limit %s s\n' "$before_rev" "$limit"
printf '%-6s | %-25s | %-25s | %-13s\n' "hold" "failure to last shutdown" "failure to card off" \
  "claims of 192"
for h in $holds; do
  rb=$(awk -v h="$h" '$1 == "RESULT" && $2 == h' "$work/before.out")
  ra=$(awk -v h="$h" '$1 == "RESULT" && $2 == h' "$work/after.out")
  printf '%-6s | %9s / %-9s s | %9s / %-9s s | %4s / %-4s\n' "$h s" \
    "$(echo "$rb" | awk '{print $3}')" "$(echo "$ra" | awk '{print $3}')" \
    "$(echo "$rb" | awk '{print $4}')" "$(echo "$ra" | awk '{print $4}')" \
    "$(echo "$rb" | awk '{print $5}')" "$(echo "$ra" | awk '{print $5}')"
done
sort -n "$work/load" | awk '{ v[NR] = $1 } END { if (NR) printf "load average %s .. %s (median %s, %d samples)\n", v[1], v[NR], v[int((NR + 1) / 2)], NR }'
exit $status
