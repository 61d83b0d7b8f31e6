#!/usr/bin/env bash
# Idle cost of the daemon: starts tarvexd in a sandbox, leaves it idle for
# a while (default 60 s) and reports the CPU time it used in that time and
# its peak resident set size.
#
#   scripts/bench-idle.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
idle=${1:-60}

build=$top/build/bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" --target tarvexd >/dev/null

work=$(mktemp -d /tmp/tarvex-bench.XXXXXX)
root=$work/root
cleanup() {
  scripts/sandbox.sh stop --dir "$work/sb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$root/data"
cp "$build/src/daemon/tarvexd" "$root/"
printf '[Vesk]\nSendPort=6000\n' >"$root/data/config.vsk"

sb() { scripts/sandbox.sh exec --dir "$work/sb" -- "$@"; }
scripts/sandbox.sh start --dir "$work/sb" --root "$root" --hostname tarvex-bench >/dev/null
sb "$root/tarvexd" -start >/dev/null 2>&1
for ((i = 0; i < 300; i++)); do
  grep -aq "local(main) pid" "$root/tarvexd.log" 2>/dev/null && break
  sleep 0.1
done
grep -aq "local(main) pid" "$root/tarvexd.log" || { echo "bench-idle: daemon did not start" >&2; exit 1; }
pid=$(sb pidof tarvexd)
ticks=$(getconf CLK_TCK)

cpu_ticks() {  # utime + stime of the daemon, in clock ticks
  sb cat "/proc/$pid/stat" | awk '{ sub(/^.*\) /, ""); print $12 + $13 }'
}
before=$(cpu_ticks)
sleep "$idle"
after=$(cpu_ticks)
peak_kb=$(sb awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
threads=$(sb awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
sb "$root/tarvexd" -stop

awk -v t="$((after - before))" -v hz="$ticks" -v s="$idle" -v kb="$peak_kb" -v th="$threads" 'BEGIN {
  cpu = t / hz
  printf "idle %d s: CPU time %.2f s (%.3f%% of one core), peak RSS %d kB, threads %d\n",
         s, cpu, 100 * cpu / s, kb, th
}'
