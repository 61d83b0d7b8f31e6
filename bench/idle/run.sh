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
# keeps the install roots and their logs. Needs root (namespaces) and
# snmpsim; it is not part of the test suite.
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

work=$(mktemp -d /tmp/tarvex-bench.XXXXXX)
chmod 755 "$work"  # snmpsimd runs as nobody and reads its data below
cleanup() {
  for sbdir in "$work"/sb-*; do
    [[ -d $sbdir ]] && scripts/sandbox.sh stop --dir "$sbdir" >/dev/null 2>&1 || true
  done
  # TARVEX_BENCH_KEEP=1 keeps the install roots (logs) for a look.
  if [[ -n ${TARVEX_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A group with this sandbox's server as control terminal and one UPS.
write_tree() {  # write_tree <file>
  iconv -f utf-8 -t euc-jp >"$1" <<TREE
[\\]
Item00=\\\\network

[\\\\network]
Item00=\\\\network\\BenchGroup

[\\\\network\\BenchGroup]
GroupName=BenchGroup
Item00=\\\\network\\BenchGroup\\BenchGroup
Item01=\\\\network\\BenchGroup\\制御端末
Item02=\\\\network\\BenchGroup\\電源装置

[\\\\network\\BenchGroup\\BenchGroup]
name=BenchGroup
type=99
Port=6100
Security=benchCode
Communtiy=quendy

[\\\\network\\BenchGroup\\制御端末]
GroupName=BenchGroup
Item00=\\\\network\\BenchGroup\\制御端末\\$host

[\\\\network\\BenchGroup\\電源装置]
GroupName=BenchGroup
Item00=\\\\network\\BenchGroup\\電源装置\\ups1

[\\\\network\\BenchGroup\\制御端末\\$host]
name=$host
IpAddress=127.0.0.1
type=1

[\\\\network\\BenchGroup\\電源装置\\ups1]
name=ups1
IpAddress=127.0.0.2
type=0
PowerFailWatchTime=30
TREE
}

# snmpsim's data for one card: the standard UPS objects of the test rig
# (tests/cardsim/card_value.cc), the writable ones through the write cache.
write_card() {  # write_card <dir>
  mkdir -p "$1/data" "$1/cache"
  chmod 755 "$1" "$1/data"
  chmod 777 "$1/cache"
  cat >"$1/data/quendy.snmprec" <<'REC'
1.3.6.1.2.1.1.1.0|4|Simulated UPS network card MB:v3.9.2 PF:v3.9.2
1.3.6.1.4.1.318.1.1.1.1.1.1.0|4|Smart-UPS 1500
1.3.6.1.4.1.318.1.1.1.1.1.2.0|4:writecache|hexvalue=555053
1.3.6.1.4.1.318.1.1.1.1.2.3.0|4|AS0123456789
1.3.6.1.4.1.318.1.1.1.2.1.2.0|67:writecache|value=0
1.3.6.1.4.1.318.1.1.1.2.2.1.0|66:writecache|value=100
1.3.6.1.4.1.318.1.1.1.2.2.2.0|66|25
1.3.6.1.4.1.318.1.1.1.2.2.3.0|67|360000
1.3.6.1.4.1.318.1.1.1.2.2.4.0|2|1
1.3.6.1.4.1.318.1.1.1.2.2.5.0|2|1
1.3.6.1.4.1.318.1.1.1.2.2.6.0|2|0
1.3.6.1.4.1.318.1.1.1.3.1.1.0|2|1
1.3.6.1.4.1.318.1.1.1.3.2.1.0|66:writecache|value=230
1.3.6.1.4.1.318.1.1.1.3.2.2.0|66|232
1.3.6.1.4.1.318.1.1.1.3.2.3.0|66|228
1.3.6.1.4.1.318.1.1.1.3.2.4.0|66|50
1.3.6.1.4.1.318.1.1.1.3.2.5.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.4.1.1.0|2:writecache|value=2
1.3.6.1.4.1.318.1.1.1.4.1.2.0|2|1
1.3.6.1.4.1.318.1.1.1.4.2.1.0|66|230
1.3.6.1.4.1.318.1.1.1.4.2.2.0|66|50
1.3.6.1.4.1.318.1.1.1.4.2.3.0|66|35
1.3.6.1.4.1.318.1.1.1.4.2.4.0|66|3
1.3.6.1.4.1.318.1.1.1.5.2.2.0|2:writecache|value=253
1.3.6.1.4.1.318.1.1.1.5.2.3.0|2:writecache|value=196
1.3.6.1.4.1.318.1.1.1.5.2.4.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.5.2.5.0|67:writecache|value=0
1.3.6.1.4.1.318.1.1.1.5.2.6.0|2:writecache|value=0
1.3.6.1.4.1.318.1.1.1.5.2.7.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.5.2.8.0|67:writecache|value=12000
1.3.6.1.4.1.318.1.1.1.5.2.9.0|67:writecache|value=0
1.3.6.1.4.1.318.1.1.1.5.2.10.0|67:writecache|value=9000
1.3.6.1.4.1.318.1.1.1.5.2.11.0|67:writecache|value=0
1.3.6.1.4.1.318.1.1.1.5.2.14.0|67:writecache|value=0
1.3.6.1.4.1.318.1.1.1.6.1.1.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.6.2.1.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.6.2.3.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.6.2.6.0|2:writecache|value=1
1.3.6.1.4.1.318.1.1.1.7.2.1.0|2:writecache|value=5
1.3.6.1.4.1.318.1.1.1.8.1.0|2|1
1.3.6.1.4.1.318.1.1.1.10.1.1.0|2:writecache|value=0
1.3.6.1.4.1.318.1.1.1.10.1.2.0|2:writecache|value=2
1.3.6.1.4.1.318.1.1.1.10.1.3.0|2:writecache|value=120
1.3.6.1.4.1.318.1.1.1.10.1.4.0|2:writecache|value=10
1.3.6.1.4.1.318.1.1.1.10.2.1.0|2|1
1.3.6.1.4.1.318.1.1.1.11.1.1.0|4|0001010000000000000000000000000000000000000000000000000000000000
REC
}

# One line "switches cpu_ns" for the daemon: context switches and run time
# (schedstat, nanoseconds) summed over its threads, plus the CPU time of the
# children it waited for (clock ticks turned into nanoseconds).
sample() {
  sb "$1" sh -c '
    pid=$(pidof tarvexd) || exit 1
    sw=0 ns=0
    for t in /proc/$pid/task/*; do
      v=$(awk "/^voluntary_ctxt_switches:/ {a=\$2} /^nonvoluntary_ctxt_switches:/ {b=\$2} END {print a+b}" "$t/status" 2>/dev/null) || continue
      r=$(awk "{print \$1}" "$t/schedstat" 2>/dev/null) || continue
      sw=$((sw + ${v:-0})) ns=$((ns + ${r:-0}))
    done
    ch=$(awk "{ sub(/^.*\\) /, \"\"); print \$14 + \$15 }" /proc/$pid/stat)
    echo "$sw $((ns + ch * 1000000000 / $(getconf CLK_TCK)))"'
}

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

sb() { local d=$1; shift; scripts/sandbox.sh exec --dir "$d" -- "$@"; }

run_case() {  # run_case <name> <with card 0/1>
  local name=$1 card=$2
  local root=$work/root-$name sbdir=$work/sb-$name
  mkdir -p "$root/data"
  cp "$build/src/daemon/tarvexd" "$root/"
  printf '[Vesk]\nSendPort=6000\n' >"$root/data/config.vsk"
  if ((card)); then
    cp "$build/src/velkor/libvelkor.so" "$root/"
    printf '[SNMP]\nNO_TRAP=N\n' >"$root/data/snmp.vsk"
    write_tree "$root/data/yr_e_net.ini"
    write_card "$work/card-$name"
  fi
  scripts/sandbox.sh start --dir "$sbdir" --root "$root" --hostname "$host" >/dev/null
  if ((card)); then
    sb "$sbdir" sh -c "/usr/bin/snmpsimd --data-dir=$work/card-$name/data \
      --cache-dir=$work/card-$name/cache --variation-modules-dir=/usr/share/snmpsim/variation \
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
    echo "bench/idle: $name: the daemon did not reach its main loop" >&2
    return 1
  fi
  sleep "$settle"
  local before after threads_before threads_after
  threads_before=$(per_thread "$sbdir")
  before=$(sample "$sbdir")
  sleep "$window"
  after=$(sample "$sbdir")
  threads_after=$(per_thread "$sbdir")
  local pss threads
  pss=$(sb "$sbdir" sh -c 'awk "/^Pss:/ {print \$2}" /proc/$(pidof tarvexd)/smaps_rollup')
  threads=$(sb "$sbdir" sh -c 'ls /proc/$(pidof tarvexd)/task | wc -l')
  sb "$sbdir" "$root/tarvexd" -stop >/dev/null 2>&1 || true
  scripts/sandbox.sh stop --dir "$sbdir" >/dev/null 2>&1 || true

  awk -v name="$name" -v b="$before" -v a="$after" -v w="$window" -v pss="$pss" \
      -v th="$threads" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%-9s wake-ups %6.2f /s   CPU %7.1f ms/min   PSS %6d kB   threads %d\n",
           name, (y[1] - x[1]) / w, (y[2] - x[2]) / 1e6 * 60 / w, pss, th
  }'
  # Threads that woke at all in the window, busiest first.
  join <(sort <<<"$threads_before") <(sort <<<"$threads_after") 2>/dev/null |
    awk -v w="$window" '{ d = $3 - $2; if (d > 0) printf "  thread %-5s %6.2f wake-ups/s\n", $1, d / w }' |
    sort -k3 -rn
}

echo "idle window ${window} s (after ${settle} s to settle)"
for c in ${TARVEX_BENCH_CASES:-no-card one-card}; do
  case $c in
    no-card) run_case no-card 0 ;;
    one-card) run_case one-card 1 ;;
    *) echo "bench/idle: unknown case $c" >&2; exit 2 ;;
  esac
done
