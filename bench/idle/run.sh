#!/usr/bin/env bash
# Idle cost of the daemon, with no card and with one simulated UPS card.
#
#   bench/idle/run.sh [seconds of the measuring window, default 60]
#
# Builds tarvexd and the UPS library (RelWithDebInfo, build/bench), then for
# each case starts the daemon in a sandbox of its own (scripts/sandbox.sh),
# lets it settle, and measures over the window:
#   - wake-ups per second: the voluntary and involuntary context switches of
#     all the daemon's threads (/proc/<pid>/task/*/status), in all and per
#     thread; the figure that stays stable on a shared machine;
#   - CPU per minute: the run time of all its threads (schedstat) and the
#     CPU time of the children it waited for (/proc/<pid>/stat);
#   - PSS: its proportional set size at the end (/proc/<pid>/smaps_rollup).
# Cases: "no-card" (a daemon without a linked set) and "one-card" (a
# control terminal fed by one UPS whose card is snmpsimd on 127.0.0.2:161
# inside the sandbox: the daemon binds the UPS library, waits for the card
# at start-up and holds the trap port).
#
# Settings: TARVEX_BENCH_CASES (default "no-card one-card"),
# TARVEX_BENCH_SETTLE (seconds after start-up, default 5), TARVEX_BENCH_KEEP=1
# keeps the install roots and their logs. TARVEX_BENCH_BEFORE=<revision>
# also builds that revision (in a detached worktree of the work directory)
# and runs each case for both builds at the same time, in sandboxes of
# their own, so both sides share the machine's load: the lines of the
# revision say "before", those of this checkout "after". Needs root
# (namespaces) and snmpsim; it is not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
window=${1:-60}
settle=${TARVEX_BENCH_SETTLE:-5}
host=tarvex-bench

scripts/setup-deps.sh

build=$top/build/bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" --target tarvexd velkor >/dev/null

# shellcheck source=bench/lib/sandbox.sh
. bench/lib/sandbox.sh
bench_work /tmp/tarvex-bench.XXXXXX

before_rev=${TARVEX_BENCH_BEFORE:-}
if [[ -n $before_rev ]]; then
  trap 'git -C "$top" worktree remove --force "$work/before" >/dev/null 2>&1 || true; bench_cleanup' EXIT
  git -C "$top" worktree add --detach "$work/before" "$before_rev" >/dev/null 2>&1
  before_build=$work/before/build/bench
  cmake -S "$work/before" -B "$before_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$before_build" -j "$(nproc 2>/dev/null || echo 4)" --target tarvexd velkor >/dev/null
fi

# "thread switches" for each thread of the daemon (its id; "main" for the
# main loop's thread).
per_thread() {
  sb "$1" sh -c '
    pid=$(pidof tarvexd) || exit 1
    for t in /proc/$pid/task/*; do
      v=$(awk "/^voluntary_ctxt_switches:/ {a=\$2} /^nonvoluntary_ctxt_switches:/ {b=\$2} END {print a+b}" "$t/status")
      id=${t##*/}
      [ "$id" = "$pid" ] && id=main
      echo "$id $v"
    done'
}


run_case() {  # run_case <name> <with card 0/1> [<build dir> <side>]
  local name=$1 card=$2 from=${3:-$build} side=${4:-}
  local root=$work/root-$name$side sbdir=$work/sb-$name$side
  mkdir -p "$root/data"
  cp "$from/src/daemon/tarvexd" "$root/"
  printf '[Vesk]\nSendPort=6000\n' >"$root/data/config.vsk"
  if ((card)); then
    cp "$from/src/velkor/libvelkor.so" "$root/"
    printf '[SNMP]\nNO_TRAP=N\n' >"$root/data/snmp.vsk"
    write_tree "$root/data/yr_e_net.ini" 30
    write_card "$work/card-$name$side"
  fi
  scripts/sandbox.sh start --dir "$sbdir" --root "$root" --hostname "$host" >/dev/null
  if ((card)); then
    sb "$sbdir" sh -c "/usr/bin/snmpsimd --data-dir=$work/card-$name$side/data \
      --cache-dir=$work/card-$name$side/cache --variation-modules-dir=/usr/share/snmpsim/variation \
      --logging-method=null --process-user=nobody --process-group=nogroup \
      --agent-udpv4-endpoint=127.0.0.2:161 </dev/null >/dev/null 2>&1 &"
  fi
  sb "$sbdir" "$root/tarvexd" -start >/dev/null 2>&1
  local i
  for ((i = 0; i < 600; i++)); do
    grep -aq "local(main) pid" "$root/tarvexd.log" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -aq "local(main) pid" "$root/tarvexd.log"; then
    echo "bench/idle: $name$side: the daemon did not reach its main loop" >&2
    return 1
  fi
  sleep "$settle"
  local before after threads_before threads_after
  threads_before=$(per_thread "$sbdir")
  before=$(sample "$sbdir" tarvexd)
  sleep "$window"
  after=$(sample "$sbdir" tarvexd)
  threads_after=$(per_thread "$sbdir")
  local pss threads
  pss=$(sb "$sbdir" sh -c 'awk "/^Pss:/ {print \$2}" /proc/$(pidof tarvexd)/smaps_rollup')
  threads=$(sb "$sbdir" sh -c 'ls /proc/$(pidof tarvexd)/task | wc -l')
  sb "$sbdir" "$root/tarvexd" -stop >/dev/null 2>&1 || true
  scripts/sandbox.sh stop --dir "$sbdir" >/dev/null 2>&1 || true

  awk -v name="$name${side:+ ($side)}" -v b="$before" -v a="$after" -v w="$window" -v pss="$pss" \
      -v th="$threads" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%-18s wake-ups %6.2f /s   CPU %7.1f ms/min   PSS %6d kB   threads %d\n",
           name, (y[1] - x[1]) / w, (y[2] - x[2]) / 1e6 * 60 / w, pss, th
  }'
  # Threads that woke at all in the window, busiest first.
  join <(sort <<<"$threads_before") <(sort <<<"$threads_after") 2>/dev/null |
    awk -v w="$window" '{ d = $3 - $2; if (d > 0) printf "  thread %-5s %6.2f wake-ups/s\n", $1, d / w }' |
    sort -k3 -rn
}

# One case, or with a before revision the case for both builds at once.
both() {  # both <name> <with card 0/1>
  if [[ -z $before_rev ]]; then
    run_case "$1" "$2"
    return
  fi
  run_case "$1" "$2" "$before_build" before >"$work/$1-before.out" 2>&1 &
  local b=$!
  run_case "$1" "$2" "$build" after >"$work/$1-after.out" 2>&1 &
  local a=$! status=0
  wait "$b" || status=1
  wait "$a" || status=1
  cat "$work/$1-before.out" "$work/$1-after.out"
  return $status
}

echo "idle window ${window} s (after ${settle} s to settle)${before_rev:+, $before_rev (before) and this checkout (after)}"
for c in ${TARVEX_BENCH_CASES:-no-card one-card}; do
  case $c in
    no-card) both no-card 0 ;;
    one-card) both one-card 1 ;;
    *) echo "bench/idle: unknown case $c" >&2; exit 2 ;;
  esac
done
