# bench/lib/sandbox.sh - what the benchmarks that run tarvexd in sandboxes
# (scripts/sandbox.sh) share; sourced from the repository's top directory.
#
#   bench_work <mktemp template>   sets $work, a fresh work directory that
#                                  the EXIT trap stops the sandboxes of
#                                  ($work/sb-*) and removes (kept with
#                                  TARVEX_BENCH_KEEP=1)
#   sb <sandbox dir> <argv...>     runs a command inside a sandbox
#   write_tree <file> <PowerFailWatchTime>
#                                  a linked set with $host as its only
#                                  control terminal and one UPS, ups1, whose
#                                  card answers on 127.0.0.2
#   write_card <dir>               fresh snmpsim data and cache for one card
#                                  (bench/lib/card.snmprec)
#   sample <sandbox dir> <process names...>
#                                  "switches cpu_ns peak_rss_kB pss_kB"
#                                  summed over the named processes

bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

bench_work() {
  work=$(mktemp -d "$1")
  chmod 755 "$work"  # snmpsimd runs as nobody and reads its data below
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for sbdir in "$work"/sb-*; do
    [[ -d $sbdir ]] && scripts/sandbox.sh stop --dir "$sbdir" >/dev/null 2>&1 || true
  done
  # TARVEX_BENCH_KEEP=1 keeps the install roots (logs) for a look.
  if [[ -n ${TARVEX_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

sb() { local d=$1; shift; scripts/sandbox.sh exec --dir "$d" -- "$@"; }

write_tree() {  # write_tree <file> <PowerFailWatchTime>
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
PowerFailWatchTime=$2
TREE
}

# The standard UPS objects of the test rig (tests/cardsim/card_value.cc),
# the writable ones through the write cache.
write_card() {  # write_card <dir>
  rm -rf "$1"
  mkdir -p "$1/data" "$1/cache"
  chmod 755 "$1" "$1/data"
  chmod 777 "$1/cache"
  cp "$bench_lib/card.snmprec" "$1/data/quendy.snmprec"
}

# Context switches and run time (schedstat) of every thread, the CPU time of
# the children each process waited for (/proc/<pid>/stat), VmHWM and PSS.
sample() {  # sample <sandbox dir> <process names...>
  local d=$1; shift
  sb "$d" sh -c '
    tck=$(getconf CLK_TCK)
    sw=0 ns=0 ch=0 hwm=0 pss=0
    for pid in $(pidof "$@"); do
      for t in /proc/$pid/task/*; do
        v=$(awk "/^voluntary_ctxt_switches:/ {a=\$2} /^nonvoluntary_ctxt_switches:/ {b=\$2} END {print a+b}" "$t/status" 2>/dev/null) || continue
        r=$(awk "{print \$1}" "$t/schedstat" 2>/dev/null) || continue
        sw=$((sw + ${v:-0})) ns=$((ns + ${r:-0}))
      done
      c=$(awk "{ sub(/^.*\\) /, \"\"); print \$14 + \$15 }" /proc/$pid/stat)
      ch=$((ch + c))
      h=$(awk "/^VmHWM:/ {print \$2}" /proc/$pid/status)
      p=$(awk "/^Pss:/ {print \$2}" /proc/$pid/smaps_rollup)
      hwm=$((hwm + ${h:-0})) pss=$((pss + ${p:-0}))
    done
    echo "$sw $((ns + ch * 1000000000 / tck)) $hwm $pss"' sh "$@"
}
