#!/usr/bin/env bash
# The master's liveness in a large set whose UPS cards fall silent or answer
# slowly: a revision before a change and this checkout, side by side in one
# run.
#
#   bench/cards/run.sh <before revision> [window in seconds, default 300] [cases]
#
# Builds tarvexd and the UPS library (RelWithDebInfo, no sanitizers) of
# <before revision>, in a detached worktree of the work directory, and of
# this checkout (build/bench-cards), and cards_bench
# (bench/cards/cards_bench.cc) from this checkout. Then runs cards_bench
# against both builds at the same time: two rigs of 16 daemons and 16 cards,
# so both sides share the machine's load. The cases (default "0 1 2 4
# slow": that many silent cards of one quarter of the read order, or four
# cards that hold each answer 0.8 s) run one after the other in each rig,
# each for the window. Per case and side: srv01's longest gap between its
# status reports, the claims of 192 by other servers, and the time between
# two reads of the same answering card (median / max; 8 s nominal). The
# load average is sampled every 30 s. Needs root (namespaces) and snmpsim;
# not part of the test suite. TARVEX_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
before_rev=${1:?usage: bench/cards/run.sh <before revision> [window] [cases]}
window=${2:-300}
cases=${3:-0 1 2 4 slow}

source bench/lib/before_after.sh
status=0
before_after "$before_rev" /tmp/tarvex-cards.XXXXXX cards_bench --window "$window" --cases "$cases" || status=1

printf '\n%s (before) and this checkout (after), %s s per case\n' "$before_rev" "$window"
printf '%-6s | %-21s | %-17s | %-29s\n' case "longest report gap" "claims of 192" \
  "answering cards' read interval"
for c in $cases; do
  rb=$(awk -v c="$c" '$1 == "RESULT" && $2 == c' "$work/before.out")
  ra=$(awk -v c="$c" '$1 == "RESULT" && $2 == c' "$work/after.out")
  printf '%-6s | %8s / %-8s s | %6s / %-6s | %5s %5s / %5s %5s s\n' "$c" \
    "$(echo "$rb" | awk '{print $3}')" "$(echo "$ra" | awk '{print $3}')" \
    "$(echo "$rb" | awk '{print $4}')" "$(echo "$ra" | awk '{print $4}')" \
    "$(echo "$rb" | awk '{print $5}')" "$(echo "$rb" | awk '{print $6}')" \
    "$(echo "$ra" | awk '{print $5}')" "$(echo "$ra" | awk '{print $6}')"
done
load_summary
exit $status
