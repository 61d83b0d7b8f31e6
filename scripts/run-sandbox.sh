#!/usr/bin/env bash
# Builds tarvexd and plays a power road on a three-server linked set in
# sandboxes (scripts/sandbox.sh: each server with its own host name,
# network, process view and mount namespace; `shutdown`, `systemctl`,
# `reboot`, `poweroff` and `halt` are a recorder) on a bridge of a network
# namespace of its own, with one simulated UPS card (snmpsimd). The
# timeline is printed as it happens; then where the logs are; then every
# sandbox, the bridge and the cards are removed.
#
#   scripts/run-sandbox.sh [road]
#     mains        (default) the card goes on battery past its wait: the
#                  master orders every server down, each records its
#                  shutdown, the card gets its power-fail switch-off
#     short        the power returns within the wait: nothing happens
#     schedule     every server's OFF time has come: orders, shutdowns, the
#                  card sleeps until the earliest ON time
#     console      the console's OFF command to every server
#     local        a local program's request through libdrasen on srvc
#     master-lost  the master is killed after its power-fail request
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
road=${1:-mains}
case $road in
  mains|short|schedule|console|local|master-lost) ;;
  *) echo "usage: $0 [mains|short|schedule|console|local|master-lost]" >&2; exit 2 ;;
esac
[[ $(id -u) == 0 ]] || { echo "run-sandbox: needs root (namespaces, bridges)" >&2; exit 2; }

scripts/setup-deps.sh

build=$top/build/sandbox
echo "== building tarvexd, libvelkor and the rig (build/sandbox)"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
cmake --build "$build" -j "$jobs" --target rig_demo >/dev/null

logs=$top/build/sandbox/road-logs/$road-$(date +%Y%m%d-%H%M%S)
echo "== road: $road (time since start, who, what)"
rc=0
"$build/tests/rig/rig_demo" "$road" --logs "$logs" || rc=$?
echo "== logs: $logs"
echo "   <server>/tarvexd.log (the daemon's ring log), orvjob.log (jobs), syslog.txt,"
echo "   shutdown.record (what the recorder got), messages.txt (every 56-byte message)"
exit $rc
