#!/usr/bin/env bash
# Status-file write for a full linked set (130 servers, 130 SNMP items):
# first write of a run and unchanged write, side by side in each run.
#
#   bench/status/run.sh [runs, default 5]
#
# Builds the Google Benchmark tests/linked/set/status_file_bench.cc in Release
# (build/benchrel) and runs it <runs> times (each run: 5 repetitions,
# their medians). Prints per run the CPU time of each write and the ratio
# unchanged/first, then min/median/max over the runs. Writes into a
# private temporary install root; not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
runs=${1:-5}
build=$top/build/benchrel
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 4 --target linked_status_file_bench >/dev/null
out=$(mktemp -d /tmp/tarvex-status.XXXXXX)
trap 'rm -rf "$out"' EXIT
for ((r = 1; r <= runs; r++)); do
  "$build/tests/linked/set/linked_status_file_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/run$r.json" 2>/dev/null
done
/usr/bin/python3 - "$out" "$runs" <<'PY'
import json, statistics as st, sys
d, runs = sys.argv[1], int(sys.argv[2])
rows = []
for r in range(1, runs + 1):
    b = {x["run_name"]: x for x in json.load(open("%s/run%d.json" % (d, r)))["benchmarks"]
         if x.get("aggregate_name") == "median"}
    first, same = b["BM_FirstWrite"], b["BM_UnchangedWrite"]
    rows.append((first["cpu_time"], same["cpu_time"], first["real_time"], same["real_time"]))
    print("run %d: first write %.2f ms CPU (%.2f ms real) | unchanged write %.2f ms CPU (%.2f ms real) | unchanged/first %.3f"
          % (r, rows[-1][0], rows[-1][2], rows[-1][1], rows[-1][3], rows[-1][1] / rows[-1][0]))
def mmm(v): return "%.3f %.3f %.3f" % (min(v), st.median(v), max(v))
print("min median max over %d runs: first write %s ms CPU | unchanged write %s ms CPU | ratio unchanged/first %s"
      % (runs, mmm([r[0] for r in rows]), mmm([r[1] for r in rows]), mmm([r[1] / r[0] for r in rows])))
PY
