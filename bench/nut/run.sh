#!/usr/bin/env bash
# tarvexd against Network UPS Tools, side by side on this machine.
#
#   bench/nut/run.sh [runs, default 3] [idle window in seconds, default 180]
#                    [flips, default 20] [pairs, default 5]
#
# Two sandboxes (scripts/sandbox.sh: own network, PID, mount and UTS
# namespaces; nothing leaves loopback), each with an snmpsimd card on
# 127.0.0.2:161 served from the same card data:
#   - "tarvex": tarvexd, the only control terminal of a linked set with one
#     UPS (the card), hence its master;
#   - "nut": Debian's snmp-ups driver, upsd and upsmon (primary), all at
#     their default poll settings (driver pollinterval 2 s, pollfreq 30 s;
#     upsmon POLLFREQ 5 s, POLLFREQALERT 5 s), started by this script as
#     plain processes (no system service). upsmon's SHUTDOWNCMD and
#     NOTIFYCMD are recorders; inside the sandbox `shutdown`, `systemctl`,
#     `poweroff`... are recorders as well, so nothing can power this
#     machine down.
# Phase 1, idle (each run starts both sides afresh, lets them settle, then
# measures over the window, both at the same time):
#   wake-ups/s    voluntary + involuntary context switches of every thread
#                 of the monitor's processes (tarvexd; snmp-ups + upsd +
#                 both upsmon processes);
#   CPU ms/min    run time of all those threads (schedstat) plus the CPU
#                 time of the children they waited for (NOTIFYCMD...);
#   peak RSS      VmHWM summed over the processes; PSS summed at the end;
#   SNMP req/min  datagrams to the card's port 161, counted by an nftables
#                 rule in the sandbox's own network namespace (the flips'
#                 SETs come from 127.0.0.9 and are not counted).
# Phase 2, on-battery detection, in <pairs> pairs of sandboxes at the same
# time (each pair a tarvexd and a NUT as above, the flips split among
# them): at a random moment (uniform 0-40 s after both sides are ready,
# NUT back on line) both cards of a pair flip to on-battery in one SET each
# (output status onBattery, input 0 V, cause of the last transfer
# blackout, time on battery 0, then counted up each second as a card
# does). Measured from the flip: NUT's ONBATT notification (NOTIFYCMD),
# tarvexd's first on-battery reading (" -> onBattery" in its log) and the
# master's power-fail decision (its first action on the UPS, action 1,
# " YRserver Action: Snmp(0)[ups1] <0x01>"; PowerFailWatchTime=0, so this
# is the earliest decision the configuration allows). Then the cards
# return on line; tarvexd is restarted for the next flip (after a failure
# the master has shut its own server down, a recorder here), NUT keeps
# running.
#
# Ratios tarvexd/NUT are printed with min/median/max over the runs (idle)
# and median/max over the flips (detection). Needs root, snmpsim, nftables;
# installs nut-server, nut-client and nut-snmp with apt-get if missing
# (no service is started: policy-rc.d refuses, nut.conf says MODE=none).
# TARVEX_BENCH_KEEP=1 keeps the work directory; TARVEX_BENCH_SETTLE
# (default 40 s) is the wait before an idle window.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
runs=${1:-3}
window=${2:-180}
flips=${3:-20}
pairs=${4:-5}
settle=${TARVEX_BENCH_SETTLE:-40}
py=/usr/bin/python3

# ---- Network UPS Tools ------------------------------------------------------
if [[ ! -x /lib/nut/snmp-ups || ! -x /sbin/upsd || ! -x /sbin/upsmon ]]; then
  made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    nut-server nut-client nut-snmp >/dev/null
  ((made_policy)) && rm -f /usr/sbin/policy-rc.d
fi
nut_version=$(dpkg-query -W -f '${Version}' nut-server)

build=$top/build/bench
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target tarvexd velkor >/dev/null

# shellcheck source=bench/lib/sandbox.sh
. bench/lib/sandbox.sh
bench_work /tmp/tarvex-nut.XXXXXX
host=tarvex-bench

# Starts snmpsimd on 127.0.0.2:161 in a sandbox with fresh card data and an
# nftables counter of the datagrams its monitor sends to the card.
start_card() {  # start_card <sandbox dir> <card dir>
  local d=$1 card=$2
  write_card "$card"
  sb "$d" nft -f - <<'NFT'
table inet bench {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 127.0.0.2 udp dport 161 ip saddr != 127.0.0.9 counter
  }
}
NFT
  sb "$d" sh -c "/usr/bin/snmpsimd --data-dir=$card/data --cache-dir=$card/cache \
    --variation-modules-dir=/usr/share/snmpsim/variation \
    --logging-method=null --process-user=nobody --process-group=nogroup \
    --agent-udpv4-endpoint=127.0.0.2:161 </dev/null >/dev/null 2>&1 &"
  local i
  for ((i = 0; i < 200; i++)); do
    sb "$d" snmpget -v1 -c quendy -r0 -t1 --clientaddr=127.0.0.9 127.0.0.2 \
      1.3.6.1.2.1.1.1.0 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "bench/nut: the card in $d did not answer" >&2
  return 1
}

snmp_count() {  # snmp_count <sandbox dir>: datagrams counted so far
  sb "$1" nft list table inet bench | awk '/counter packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") print $(i + 1) }'
}

# ---- tarvexd ----------------------------------------------------------------
# Pair p: sandboxes sb-tarvex-p and sb-nut-p, install roots root-*-p.
tsb() { echo "$work/sb-tarvex-$1"; }
nsb() { echo "$work/sb-nut-$1"; }
troot() { echo "$work/root-tarvex-$1"; }

start_tarvex_sandbox() {  # start_tarvex_sandbox <pair>
  local T r
  T=$(tsb "$1") r=$(troot "$1")
  [[ -d $T ]] && scripts/sandbox.sh stop --dir "$T" >/dev/null 2>&1
  rm -rf "$r" "$T"
  mkdir -p "$r/data"
  cp "$build/src/daemon/tarvexd" "$build/src/velkor/libvelkor.so" "$r/"
  printf '[Vesk]\nSendPort=6000\n' >"$r/data/config.vsk"
  printf '[SNMP]\nNO_TRAP=N\n' >"$r/data/snmp.vsk"
  : >"$r/data/.Ordemix.vsk"
  write_tree "$r/data/yr_e_net.ini" 0
  scripts/sandbox.sh start --dir "$T" --root "$r" --hostname "$host" >/dev/null
  start_card "$T" "$work/card-tarvex-$1"
}

# Starts tarvexd and a follower stamping each new log line with the time it
# appeared (<pair>.stamped); returns once the daemon is master of its set.
start_tarvexd() {  # start_tarvexd <pair>
  local T r stamped="$work/tarvex-$1.stamped"
  T=$(tsb "$1") r=$(troot "$1")
  : >"$stamped"
  touch "$r/tarvexd.log"
  "$py" -u -c '
import os, sys, time
path, out = sys.argv[1], open(sys.argv[2], "a", buffering=1)
f = open(path, "rb"); f.seek(0, os.SEEK_END); part = b""
while True:
    data = f.read()
    if not data:
        time.sleep(0.02); continue
    part += data
    *lines, part = part.split(b"\n")
    now = time.time()
    for l in lines: out.write("%.6f %s\n" % (now, l.decode("utf-8", "replace")))
' "$r/tarvexd.log" "$stamped" &
  echo $! >"$work/follower-$1"
  sb "$T" "$r/tarvexd" -start >/dev/null 2>&1
  local i
  for ((i = 0; i < 1800; i++)); do
    grep -aq "I am Master or PowerFail Sub-Master. ready" "$stamped" && return 0
    sleep 0.1
  done
  echo "bench/nut: tarvexd $1 did not become master" >&2
  tail -30 "$r/tarvexd.log" >&2
  return 1
}

# Ends the pair's tarvexd sandbox (everything in it) and its log follower.
stop_tarvex() {  # stop_tarvex <pair>
  scripts/sandbox.sh stop --dir "$(tsb "$1")" >/dev/null 2>&1 || true
  local f
  f=$(cat "$work/follower-$1" 2>/dev/null) || return 0
  kill "$f" 2>/dev/null || true
  wait "$f" 2>/dev/null || true
  rm -f "$work/follower-$1"
}

# ---- NUT --------------------------------------------------------------------
start_nut() {  # start_nut <pair>
  local N r="$work/root-nut-$1" note="$work/nut-$1.notify"
  N=$(nsb "$1")
  [[ -d $N ]] && scripts/sandbox.sh stop --dir "$N" >/dev/null 2>&1
  rm -rf "$r" "$N"
  mkdir -p "$r"
  scripts/sandbox.sh start --dir "$N" --root "$r" --hostname nut-bench >/dev/null
  start_card "$N" "$work/card-nut-$1"
  cat >"$work/nut-notify-$1" <<EOF
#!/bin/sh
# upsmon's NOTIFYCMD: records the event and when it came.
echo "\$(date +%s.%N) \$NOTIFYTYPE \$*" >>$note
EOF
  cat >"$work/nut-shutdown-$1" <<EOF
#!/bin/sh
# upsmon's SHUTDOWNCMD: records, never powers anything down.
echo "\$(date +%s.%N) shutdown \$*" >>$work/nut-$1.shutdown
EOF
  chmod 755 "$work/nut-notify-$1" "$work/nut-shutdown-$1"
  : >"$note"
  # /etc is the sandbox's overlay and /run a tmpfs of its own: nothing of
  # this reaches the machine's NUT configuration or state.
  sb "$N" sh -c "mount -t tmpfs tmpfs /run && mkdir -p /run/nut && chmod 770 /run/nut &&
    chown root:nut /run/nut"
  sb "$N" sh -c "cat >/etc/nut/nut.conf" <<<'MODE=standalone'
  sb "$N" sh -c "cat >/etc/nut/ups.conf" <<'EOF'
[card]
  driver = snmp-ups
  port = 127.0.0.2
  community = quendy
  snmp_version = v1
  mibs = apcc
EOF
  sb "$N" sh -c "cat >/etc/nut/upsd.conf" <<<'LISTEN 127.0.0.1 3493'
  sb "$N" sh -c "cat >/etc/nut/upsd.users" <<'EOF'
[monuser]
  password = benchpass
  upsmon primary
EOF
  sb "$N" sh -c "cat >/etc/nut/upsmon.conf" <<EOF
MONITOR card@127.0.0.1 1 monuser benchpass primary
MINSUPPLIES 1
SHUTDOWNCMD "$work/nut-shutdown-$1"
NOTIFYCMD "$work/nut-notify-$1"
POWERDOWNFLAG /run/nut/killpower
NOTIFYFLAG ONLINE EXEC
NOTIFYFLAG ONBATT EXEC
NOTIFYFLAG LOWBATT EXEC
NOTIFYFLAG FSD EXEC
NOTIFYFLAG COMMOK EXEC
NOTIFYFLAG COMMBAD EXEC
NOTIFYFLAG SHUTDOWN EXEC
NOTIFYFLAG REPLBATT EXEC
NOTIFYFLAG NOCOMM EXEC
NOTIFYFLAG NOPARENT EXEC
EOF
  sb "$N" sh -c "chmod 640 /etc/nut/*; chgrp nut /etc/nut/*"
  sb "$N" /lib/nut/snmp-ups -a card -u root >"$work/nut-driver-$1.log" 2>&1
  sb "$N" /sbin/upsd -u root >"$work/nut-upsd-$1.log" 2>&1
  sb "$N" /sbin/upsmon -u root >"$work/nut-upsmon-$1.log" 2>&1
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(sb "$N" upsc card@127.0.0.1 ups.status 2>/dev/null) == OL* ]] && return 0
    sleep 0.1
  done
  echo "bench/nut: NUT $1 did not see the UPS on line" >&2
  cat "$work"/nut-*-"$1".log >&2
  return 1
}

results=$work/results
: >"$results"
echo "tarvexd vs NUT $nut_version: $runs idle runs of ${window} s (after ${settle} s), $flips flips in $pairs pairs"
for ((run = 1; run <= runs; run++)); do
  start_tarvex_sandbox 0
  start_nut 0
  start_tarvexd 0
  sleep "$settle"
  T=$(tsb 0) N=$(nsb 0)
  tb=$(sample "$T" tarvexd); nb=$(sample "$N" snmp-ups upsd upsmon)
  tsb0=$(snmp_count "$T"); nsb0=$(snmp_count "$N")
  sleep "$window"
  ta=$(sample "$T" tarvexd); na=$(sample "$N" snmp-ups upsd upsmon)
  tsa=$(snmp_count "$T"); nsa=$(snmp_count "$N")
  line=$(awk -v run="$run" -v w="$window" -v tb="$tb" -v ta="$ta" -v nb="$nb" -v na="$na" \
      -v tsb="$tsb0" -v tsa="$tsa" -v nsb="$nsb0" -v nsa="$nsa" 'BEGIN {
    split(tb, a, " "); split(ta, b, " "); split(nb, c, " "); split(na, d, " ")
    printf "idle %d %.3f %.3f %.2f %.2f %d %d %d %d %.2f %.2f\n", run,
      (b[1] - a[1]) / w, (d[1] - c[1]) / w,
      (b[2] - a[2]) / 1e6 * 60 / w, (d[2] - c[2]) / 1e6 * 60 / w,
      b[3], d[3], b[4], d[4], (tsa - tsb) * 60 / w, (nsa - nsb) * 60 / w
  }')
  echo "$line" >>"$results"
  echo "$line" | awk '{ printf "idle run %d: wake-ups/s %.2f vs %.2f | CPU ms/min %.1f vs %.1f | peak RSS kB %d vs %d | PSS kB %d vs %d | SNMP req/min %.1f vs %.1f\n", $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12 }'
  stop_tarvex 0
  scripts/sandbox.sh stop --dir "$N" >/dev/null 2>&1 || true
done

# ---- on-battery detection ---------------------------------------------------
oid=1.3.6.1.4.1.318.1.1.1
# One SET with the given objects to the pair's cards (NUT's, and tarvexd's
# unless "nut" only), at once.
set_cards() {  # set_cards <pair> <both|nut> <snmpset args...>
  local p=$1 which=$2 a="" b
  shift 2
  if [[ $which == both ]]; then
    sb "$(tsb "$p")" snmpset -v1 -c quendy -r2 -t2 --clientaddr=127.0.0.9 127.0.0.2 "$@" >/dev/null &
    a=$!
  fi
  sb "$(nsb "$p")" snmpset -v1 -c quendy -r2 -t2 --clientaddr=127.0.0.9 127.0.0.2 "$@" >/dev/null &
  b=$!
  wait "$b" || true
  [[ -z $a ]] || wait "$a" || true
}
# Milliseconds from t0 to the first stamped line at or after t0 that holds
# the text; empty when none.
first_after() {  # first_after <stamped file> <t0> <text>
  awk -v t0="$2" -v text="$3" '$1 >= t0 && index($0, text) { printf "%.0f\n", ($1 - t0) * 1000; exit }' "$1"
}

# A pair's flips: tarvexd afresh for each (after a failure its master keeps
# the UPS in its power-fail action and has shut its own server down), NUT
# running throughout. Both cards flip in the same moment.
pair_flips() {  # pair_flips <pair> <count>
  local p=$1 n=$2 f i delay t0 t1 got_t got_d got_n ticks next
  local note="$work/nut-$p.notify" stamped="$work/tarvex-$p.stamped"
  start_nut "$p"
  for ((f = 1; f <= n; f++)); do
    start_tarvex_sandbox "$p"
    start_tarvexd "$p"
    # NUT is back on line (its notification) before the next flip.
    if ((f > 1)); then
      for ((i = 0; i < 900; i++)); do
        awk -v t0="$t1" '$1 >= t0 && $2 == "ONLINE" { found = 1 } END { exit !found }' "$note" && break
        sleep 0.1
      done
    fi
    delay=$(awk -v s="$RANDOM$p" 'BEGIN { srand(s); printf "%.2f", rand() * 40 }')
    sleep "$delay"
    t0=$EPOCHREALTIME
    set_cards "$p" both "$oid.4.1.1.0" i 3 "$oid.3.2.1.0" u 0 "$oid.3.2.5.0" i 3 "$oid.2.1.2.0" t 0
    # The card counts its time on battery, in hundredths of a second, from
    # the clock (the loop's own turns take longer than their sleeps).
    got_t="" got_d="" got_n="" next=1
    for ((i = 0; i < 900; i++)); do
      sleep 0.1
      ticks=$(awk -v t0="$t0" -v t="$EPOCHREALTIME" 'BEGIN { printf "%d", (t - t0) * 100 }')
      if ((ticks >= next * 100)); then
        set_cards "$p" both "$oid.2.1.2.0" t "$ticks"
        next=$((ticks / 100 + 1))
      fi
      [[ -n $got_n ]] || got_n=$(awk -v t0="$t0" '$1 >= t0 && $2 == "ONBATT" { printf "%.0f\n", ($1 - t0) * 1000; exit }' "$note")
      [[ -n $got_t ]] || got_t=$(first_after "$stamped" "$t0" "-> onBattery")
      [[ -n $got_d ]] || got_d=$(first_after "$stamped" "$t0" " YRserver Action: Snmp(0)[ups1] <0x01>")
      [[ -n $got_n && -n $got_t && -n $got_d ]] && break
    done
    echo "flip $p.$f ${got_n:--1} ${got_t:--1} ${got_d:--1}" >>"$results"
    echo "flip $p.$f after ${delay} s: NUT ONBATT ${got_n:-none} ms | tarvexd on-battery reading ${got_t:-none} ms, power-fail decision ${got_d:-none} ms"
    t1=$EPOCHREALTIME
    set_cards "$p" nut "$oid.4.1.1.0" i 2 "$oid.3.2.1.0" u 230 "$oid.3.2.5.0" i 1 "$oid.2.1.2.0" t 0
    stop_tarvex "$p"
  done
  scripts/sandbox.sh stop --dir "$(nsb "$p")" >/dev/null 2>&1 || true
}

for ((p = 1; p <= pairs; p++)); do
  pair_flips "$p" $(((flips + pairs - p) / pairs)) &
done
wait

# ---- summary ------------------------------------------------------------------
"$py" - "$results" <<'PY'
import statistics as st, sys
idle, flips = [], []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "idle": idle.append([float(x) for x in f[2:]])
    if f[0] == "flip": flips.append([float(x) for x in f[2:]])
def mmm(v): return "%8.2f %8.2f %8.2f" % (min(v), st.median(v), max(v))
print("\nidle (tarvexd / NUT; min median max over %d runs)" % len(idle))
print("%-16s %26s %26s %26s" % ("", "tarvexd", "NUT", "ratio tarvexd/NUT"))
names = ["wake-ups/s", "CPU ms/min", "peak RSS kB", "PSS kB", "SNMP req/min"]
for k, name in enumerate(names):
    t = [r[2 * k] for r in idle]; n = [r[2 * k + 1] for r in idle]
    q = [a / b if b else float("nan") for a, b in zip(t, n)]
    print("%-16s %26s %26s %26s" % (name, mmm(t), mmm(n), mmm(q)))
ok = [r for r in flips if min(r) >= 0]
print("\non-battery detection over %d flips (%d complete), seconds from the flip" % (len(flips), len(ok)))
for k, name in enumerate(["NUT ONBATT notification", "tarvexd on-battery reading", "tarvexd power-fail decision"]):
    v = [r[k] / 1000 for r in flips if r[k] >= 0]
    if v:
        print("%-30s min %6.2f median %6.2f max %6.2f  (n=%d)" % (name, min(v), st.median(v), max(v), len(v)))
if ok:
    n = [r[0] for r in ok]
    for k, name in [(1, "reading"), (2, "decision")]:
        t = [r[k] for r in ok]
        print("ratio tarvexd %s / NUT: median %.3f max %.3f" % (name, st.median(t) / st.median(n), max(t) / max(n)))
PY
