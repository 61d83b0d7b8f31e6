#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#   2. the threaded tests again under ThreadSanitizer,
#   3. every libFuzzer harness, TARVEX_FUZZ_TOTAL_SECONDS (default 60) in
#      all split over the harnesses, or TARVEX_FUZZ_SECONDS each when set
#      (scripts/run-fuzz.sh; longer runs with scripts/run-fuzz.sh <seconds>).
# Build trees go to build/asan and build/tsan below the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 4)
rig_jobs=$(( jobs > 6 ? 6 : (jobs < 2 ? 2 : jobs) ))

scripts/setup-deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_odr_violation=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <dir> <sanitizers>
  cmake -S "$top" -B "$top/build/$1" -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZE="$2" >/dev/null
  cmake --build "$top/build/$1" -j "$jobs"
}

status=0
build asan "address,undefined"
( cd build/asan && ctest --output-on-failure -j "$jobs" -LE process ) || status=1
( cd build/asan && ctest --output-on-failure -j 2 -L process -LE rig ) || status=1
# Rig tests spend their time waiting on the protocol's own cadence and each
# rig has namespaces of its own, so they share the machine well.
( cd build/asan && ctest --output-on-failure -j "$rig_jobs" -L rig ) || status=1

build tsan "thread"
( cd build/tsan && ctest --output-on-failure -j "$jobs" -L threaded -LE process ) || status=1
( cd build/tsan && ctest --output-on-failure -j 2 -L threaded -L process ) || status=1

if [[ -n ${TARVEX_FUZZ_SECONDS:-} ]]; then
  scripts/run-fuzz.sh "$TARVEX_FUZZ_SECONDS" || status=1
else
  scripts/run-fuzz.sh --total "${TARVEX_FUZZ_TOTAL_SECONDS:-60}" || status=1
fi

if ((status)); then
  echo "run-tests: FAILED"
else
  echo "run-tests: all passed"
fi
exit $status
