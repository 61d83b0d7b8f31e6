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
before_rev=${1:?usage: bench/cards/road.sh <before revision> [holds] [limit]}
holds=${2:-0 1 2 5}
limit=${3:-300}

source bench/lib/before_after.sh
status=0
before_after "$before_rev" /tmp/tarvex-road.XXXXXX slow_road_bench --holds "$holds" --limit "$limit" || status=1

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
load_summary
exit $status
