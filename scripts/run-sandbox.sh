#!/usr/bin/env bash
# Builds tarvexd, installs it into a temporary install root and runs it in a
# sandbox of its own (scripts/sandbox.sh: own host name, network, process
# view; shutdown and systemctl are a recorder): -start, -status, -version,
# the ring log tarvexd.log, then -stop; everything is removed at the end.
#
#   scripts/run-sandbox.sh [seconds to let the daemon run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
run_for=${1:-10}
host=tarvex-demo

scripts/setup-deps.sh

build=$top/build/sandbox
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" >/dev/null

work=$(mktemp -d /tmp/tarvex-run.XXXXXX)
root=$work/root
cleanup() {
  scripts/sandbox.sh stop --dir "$work/sb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$root" >/dev/null
mkdir -p "$root/data"
# A linked set of one: this sandbox's server as a linked terminal of one
# group, so the daemon finds its own name and runs up to its main loop.
iconv -f utf-8 -t euc-jp >"$root/data/yr_e_net.ini" <<EOF
[\\]
Item00=\\\\network

[\\\\network]
Item00=\\\\network\\DemoGroup

[\\\\network\\DemoGroup]
GroupName=DemoGroup
Item00=\\\\network\\DemoGroup\\DemoGroup
Item01=\\\\network\\DemoGroup\\連動端末

[\\\\network\\DemoGroup\\DemoGroup]
name=DemoGroup
type=99
SendIp=127.255.255.255
Port=6000
Security=demoCode

[\\\\network\\DemoGroup\\連動端末]
GroupName=DemoGroup
Item00=\\\\network\\DemoGroup\\連動端末\\$host

[\\\\network\\DemoGroup\\連動端末\\$host]
name=$host
IpAddress=127.0.0.1
type=2
EOF

sb() { scripts/sandbox.sh exec --dir "$work/sb" -- "$@"; }
show_log() {  # the ring log, oldest record first
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
head = int(data[:8] or b'0')
recs = [data[9 + i:9 + i + 112] for i in range(0, max(len(data) - 9, 0), 112)]
start = head // 112
for r in recs[start:] + recs[:start]:
    text = r.decode('euc-jp', 'replace').rstrip('\n').rstrip()
    if text.strip('\0'):
        print(text)
PY
}

scripts/sandbox.sh start --dir "$work/sb" --root "$root" --hostname "$host" >/dev/null
echo "== install root $root (sandbox host name $host)"
echo "== tarvexd -version"
sb "$root/tarvexd" -version
echo "== tarvexd -start"
sb "$root/tarvexd" -start >/dev/null 2>&1
for ((i = 0; i < 300; i++)); do
  grep -aq "local(main) pid\|myname not found" "$root/tarvexd.log" 2>/dev/null && break
  sleep 0.1
done
sleep "$run_for"
echo "== tarvexd -status"
sb "$root/tarvexd" -status && rc=0 || rc=$?
echo "(exit code $rc)"
echo "== tarvexd -stop"
sb "$root/tarvexd" -stop
echo "== tarvexd -status"
sb "$root/tarvexd" -status && rc=0 || rc=$?
echo "(exit code $rc)"
echo "== $root/tarvexd.log"
show_log "$root/tarvexd.log"
if [[ -s $work/sb/shutdown.record ]]; then
  echo "== recorded shutdown/systemctl calls"
  cat "$work/sb/shutdown.record"
fi
