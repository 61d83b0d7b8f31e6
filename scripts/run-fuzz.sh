#!/usr/bin/env bash
# Builds the libFuzzer harnesses (one per tests/fuzz/*_fuzz.cc) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz, and runs
# each over its seed corpus tests/fuzz/corpus/<harness>/. Inputs the fuzzer
# finds go to build/fuzz/corpus/<harness>/; a crash leaves its input in
# build/fuzz/ and fails the script.
#   scripts/run-fuzz.sh                  one minute per harness
#   scripts/run-fuzz.sh 3600             an hour per harness (long runs)
#   scripts/run-fuzz.sh --total 60       60 s in all, split evenly (CI)
#   scripts/run-fuzz.sh 600 ini_fuzz     only the named harnesses
# The harnesses' private install roots go to /dev/shm when it is writable
# (the file harnesses rewrite files thousands of times a second).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

total=""
per=60
if [[ ${1:-} == --total ]]; then
  total=${2:?--total needs a number of seconds}
  shift 2
elif [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  per=$1
  shift
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_odr_violation=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

jobs=$(nproc 2>/dev/null || echo 4)
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build/fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DTARVEX_SANITIZE="address,undefined" -DTARVEX_FUZZ=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$top/build/fuzz" -j "$jobs" --target fuzz_targets

harnesses=()
if [[ $# -gt 0 ]]; then
  harnesses=("$@")
else
  for src in "$top"/tests/fuzz/*_fuzz.cc; do harnesses+=("$(basename "$src" .cc)"); done
fi
if [[ -n $total ]]; then
  per=$(( total / ${#harnesses[@]} ))
  (( per < 1 )) && per=1
fi

status=0
for name in "${harnesses[@]}"; do
  found="$top/build/fuzz/corpus/$name"
  seeds="$top/tests/fuzz/corpus/$name"
  mkdir -p "$found" "$seeds"
  log="$top/build/fuzz/$name.log"
  dict=()
  [[ -f $top/tests/fuzz/$name.dict ]] && dict=(-dict="$top/tests/fuzz/$name.dict")
  echo "run-fuzz: $name for ${per}s (output in $log)"
  if (cd "$top/build/fuzz" && "./tests/fuzz/$name" -max_total_time="$per" -timeout=30 \
        "${dict[@]}" -print_final_stats=1 "$found" "$seeds") >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
  else
    tail -n 60 "$log"
    echo "run-fuzz: $name FAILED"
    status=1
  fi
done
exit $status
