#!/usr/bin/env bash
# What one silent card costs the reads of the others, in the daemon.
#
#   bench/snmp/silent_card.sh [window in seconds, default 120] [runs, default 3]
#
# tarvexd in a sandbox (scripts/sandbox.sh, loopback only), master of a
# linked set with 16 UPS units whose cards are one snmpsimd answering on
# 127.0.0.2 .. 127.0.0.17:161 (the standard card data). A packet socket on
# the sandbox's loopback (bench/lib/udp_stamp.py) stamps every request the
# daemon sends to a card. For each run, two windows one after the other:
#   all answering   the 16 cards answer;
#   one silent      an nftables rule drops everything sent to 127.0.0.2:161.
# Per window, for the 15 other cards: the time between the starts of two
# reads of the same card (a read: the requests to that card with less than
# 1 s between them; the worker reads a quarter of its items per 2-second
# cycle, so 8 s is the nominal interval), median and maximum, and the read
# passes per minute; for the silent card: its requests per minute.
# The ratio "one silent / all answering" is printed with min/median/max
# over the runs. Needs root and snmpsim; not part of the test suite.
# TARVEX_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
window=${1:-120}
runs=${2:-3}
cards=16
host=tarvex-bench
py=/usr/bin/python3

build=$top/build/bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target tarvexd velkor >/dev/null

work=$(mktemp -d /tmp/tarvex-silent.XXXXXX)
chmod 755 "$work"
sbdir=$work/sb
root=$work/root
cleanup() {
  [[ -n ${stamp_pid:-} ]] && kill "$stamp_pid" 2>/dev/null
  [[ -d $sbdir ]] && scripts/sandbox.sh stop --dir "$sbdir" >/dev/null 2>&1 || true
  if [[ -n ${TARVEX_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
sb() { scripts/sandbox.sh exec --dir "$sbdir" -- "$@"; }

card_ip() { echo "127.0.0.$(($1 + 2))"; }

write_tree() {  # write_tree <file>
  {
    printf '[\\]\nItem00=\\\\network\n\n[\\\\network]\nItem00=\\\\network\\BenchGroup\n\n'
    printf '[\\\\network\\BenchGroup]\nGroupName=BenchGroup\n'
    printf 'Item00=\\\\network\\BenchGroup\\BenchGroup\n'
    printf 'Item01=\\\\network\\BenchGroup\\制御端末\nItem02=\\\\network\\BenchGroup\\電源装置\n\n'
    printf '[\\\\network\\BenchGroup\\BenchGroup]\nname=BenchGroup\ntype=99\nPort=6100\n'
    printf 'Security=benchCode\nCommuntiy=quendy\n\n'
    printf '[\\\\network\\BenchGroup\\制御端末]\nGroupName=BenchGroup\n'
    printf 'Item00=\\\\network\\BenchGroup\\制御端末\\%s\n\n' "$host"
    printf '[\\\\network\\BenchGroup\\電源装置]\nGroupName=BenchGroup\n'
    local i
    for ((i = 0; i < cards; i++)); do
      printf 'Item%02d=\\\\network\\BenchGroup\\電源装置\\ups%d\n' "$i" "$((i + 1))"
    done
    printf '\n[\\\\network\\BenchGroup\\制御端末\\%s]\nname=%s\nIpAddress=127.0.0.1\ntype=1\n' \
      "$host" "$host"
    for ((i = 0; i < cards; i++)); do
      printf '\n[\\\\network\\BenchGroup\\電源装置\\ups%d]\nname=ups%d\nIpAddress=%s\ntype=0\n' \
        "$((i + 1))" "$((i + 1))" "$(card_ip "$i")"
      printf 'PowerFailWatchTime=30\n'
    done
  } | iconv -f utf-8 -t euc-jp >"$1"
}

mkdir -p "$root/data" "$work/card/data" "$work/card/cache"
chmod 755 "$work/card" "$work/card/data"
chmod 777 "$work/card/cache"
cp bench/lib/card.snmprec "$work/card/data/quendy.snmprec"
cp "$build/src/daemon/tarvexd" "$build/src/velkor/libvelkor.so" "$root/"
printf '[Vesk]\nSendPort=6000\n' >"$root/data/config.vsk"
printf '[SNMP]\nNO_TRAP=N\n' >"$root/data/snmp.vsk"
: >"$root/data/.Ordemix.vsk"
write_tree "$root/data/yr_e_net.ini"
scripts/sandbox.sh start --dir "$sbdir" --root "$root" --hostname "$host" >/dev/null
endpoints=()
for ((i = 0; i < cards; i++)); do endpoints+=("--agent-udpv4-endpoint=$(card_ip "$i"):161"); done
sb sh -c "/usr/bin/snmpsimd --data-dir=$work/card/data --cache-dir=$work/card/cache \
  --variation-modules-dir=/usr/share/snmpsim/variation --logging-method=null \
  --process-user=nobody --process-group=nogroup ${endpoints[*]} </dev/null >/dev/null 2>&1 &"
for ((i = 0; i < 200; i++)); do
  sb snmpget -v1 -c quendy -r0 -t1 "$(card_ip $((cards - 1)))" 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && break
  sleep 0.1
done
sb nft -f - <<'NFT'
table inet bench {
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
NFT
stamps=$work/requests
sb "$py" "$top/bench/lib/udp_stamp.py" lo 161 "$stamps" &
stamp_pid=$!
sb "$root/tarvexd" -start >/dev/null 2>&1
for ((i = 0; i < 1800; i++)); do
  grep -aq "I am Master or PowerFail Sub-Master. ready" "$root/tarvexd.log" 2>/dev/null && break
  sleep 0.1
done
grep -aq "I am Master or PowerFail Sub-Master. ready" "$root/tarvexd.log" ||
  { echo "bench/snmp: tarvexd did not become master" >&2; exit 1; }
sleep 20

results=$work/results
: >"$results"
for ((run = 1; run <= runs; run++)); do
  for mode in answering silent; do
    if [[ $mode == silent ]]; then
      sb nft add rule inet bench input ip daddr 127.0.0.2 udp dport 161 drop
    fi
    t0=$EPOCHREALTIME
    sleep "$window"
    t1=$EPOCHREALTIME
    if [[ $mode == silent ]]; then
      sb nft flush chain inet bench input
      sleep 20  # the silent card's link error clears before the next window
    fi
    "$py" - "$stamps" "$t0" "$t1" "$run" "$mode" >>"$results" <<'PY'
import statistics as st, sys
path, t0, t1, run, mode = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
by = {}
for line in open(path):
    t, src, dst = line.split()
    t = float(t)
    if t0 <= t < t1: by.setdefault(dst, []).append(t)
gaps, passes, silent = [], 0, 0
for dst, ts in by.items():
    if dst == "127.0.0.2":
        silent = len(ts)
        continue
    starts = [ts[0]] + [b for a, b in zip(ts, ts[1:]) if b - a >= 1.0]
    passes += len(starts)
    gaps += [b - a for a, b in zip(starts, starts[1:])]
minutes = (t1 - t0) / 60
print("%s %s %.3f %.3f %.2f %.1f" % (run, mode, st.median(gaps), max(gaps), passes / 15 / minutes, silent / minutes))
PY
    tail -1 "$results" | awk '{ printf "run %d %-9s others: read interval median %.2f s max %.2f s, %.2f reads/min per card | silent card: %.1f requests/min\n", $1, $2, $3, $4, $5, $6 }'
  done
done
sb "$root/tarvexd" -stop >/dev/null 2>&1 || true

"$py" - "$results" <<'PY'
import statistics as st, sys
rows = [l.split() for l in open(sys.argv[1])]
a = {r[0]: [float(x) for x in r[2:]] for r in rows if r[1] == "answering"}
s = {r[0]: [float(x) for x in r[2:]] for r in rows if r[1] == "silent"}
print("\n15 answering cards, one silent / all answering (min median max over %d runs)" % len(a))
for k, name in enumerate(["read interval median", "read interval max", "reads/min per card"]):
    q = [s[r][k] / a[r][k] for r in a if r in s]
    print("%-22s all %s | silent %s | ratio %.2f %.2f %.2f" % (
        name, " ".join("%.2f" % a[r][k] for r in a), " ".join("%.2f" % s[r][k] for r in s),
        min(q), st.median(q), max(q)))
PY
