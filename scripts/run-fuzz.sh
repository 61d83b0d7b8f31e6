#!/usr/bin/env bash
# Builds the libFuzzer harnesses (one per tests/fuzz/*_fuzz.cc) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz, and runs
# each for the given number of seconds (default 60) over its seed corpus
# tests/fuzz/corpus/<harness>/. Inputs the fuzzer finds go to
# build/fuzz/corpus/<harness>/; a crash leaves its input in build/fuzz/.
#   scripts/run-fuzz.sh            one minute per harness
#   scripts/run-fuzz.sh 3600       an hour per harness
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 4)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_odr_violation=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

CC=clang CXX=clang++ cmake -S "$top" -B "$top/build/fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DTARVEX_SANITIZE="address,undefined" -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$top/build/fuzz" -j "$jobs" --target fuzz_targets

status=0
for src in "$top"/tests/fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  found="$top/build/fuzz/corpus/$name"
  seeds="$top/tests/fuzz/corpus/$name"
  mkdir -p "$found" "$seeds"
  log="$top/build/fuzz/$name.log"
  echo "run-fuzz: $name for ${seconds}s (output in $log)"
  if (cd "$top/build/fuzz" && "./tests/fuzz/$name" -max_total_time="$seconds" \
        -print_final_stats=1 "$found" "$seeds") >"$log" 2>&1; then
    grep -E '^(Done|stat::(number_of_executed_units|new_units_added))' "$log" || true
  else
    tail -n 60 "$log"
    echo "run-fuzz: $name FAILED"
    status=1
  fi
done
exit $status
