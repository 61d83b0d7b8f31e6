# bench/lib/before_after.sh - runs one rig benchmark against a revision
# before a change and against this checkout at the same time, so both sides
# share the machine's load; sourced by the bench scripts from the
# repository's top directory.
#
#   before_after <before revision> <work template> <bench target> <bench args...>
#
# Builds tarvexd and the UPS library (RelWithDebInfo, no sanitizers) of the
# revision, in a detached worktree of a fresh work directory ($work), and of
# this checkout (build/bench-cards) with the bench target, then runs the
# bench (tests/rig/<target>) against both builds with the given arguments.
# Leaves their output in $work/before.out and $work/after.out and the load
# average, sampled every 30 s, in $work/load; returns non-zero when a
# build or a side failed (set -e does not reach into a function called
# with ||, so each step says so itself). The EXIT trap removes the worktree and the work directory (kept
# with TARVEX_BENCH_KEEP=1).

before_after_cleanup() {
  [[ -n ${load_pid:-} ]] && kill "$load_pid" 2>/dev/null
  git -C "$top" worktree remove --force "$work/before" >/dev/null 2>&1 || true
  if [[ -n ${TARVEX_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

before_after() {
  local rev=$1 template=$2 target=$3
  shift 3
  top=$(pwd)
  work=$(mktemp -d "$template")
  trap before_after_cleanup EXIT
  git -C "$top" worktree add --detach "$work/before" "$rev" >/dev/null 2>&1 || return 1
  local before=$work/before/build/bench-cards after=$top/build/bench-cards
  cmake -S "$work/before" -B "$before" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  cmake --build "$before" -j 4 --target tarvexd velkor >/dev/null || return 1
  cmake -S "$top" -B "$after" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  cmake --build "$after" -j 4 --target tarvexd velkor "$target" >/dev/null || return 1

  ( while :; do cut -d' ' -f1 /proc/loadavg >>"$work/load"; sleep 30; done ) &
  load_pid=$!
  export TARVEX_SOURCE_DIR=$top
  TARVEX_BUILD_DIR=$before "$after/tests/rig/$target" "$@" >"$work/before.out" 2>&1 &
  local b=$!
  TARVEX_BUILD_DIR=$after "$after/tests/rig/$target" "$@" >"$work/after.out" 2>&1 &
  local a=$! status=0
  wait "$b" || { status=1; echo "before: $target failed" >&2; cat "$work/before.out" >&2; }
  wait "$a" || { status=1; echo "after: $target failed" >&2; cat "$work/after.out" >&2; }
  return $status
}

# One line on the load the run had.
load_summary() {
  sort -n "$work/load" | awk '{ v[NR] = $1 } END { if (NR) printf "load average %s .. %s (median %s, %d samples)\n", v[1], v[NR], v[int((NR + 1) / 2)], NR }'
}
