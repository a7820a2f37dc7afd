#!/bin/bash
# Runs every fuzz target for a while, one after the other, and prints what each did:
#   scripts/fuzz.sh [MINUTES] [TARGET...]    (default: 1 minute each, every target)
# Builds the targets first (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# $KORVEL_FUZZ_BUILD_DIR (default: build-fuzz). New inputs go to $KORVEL_FUZZ_WORK_DIR/<target>
# (default: that build folder's fuzz-corpus), never into the checked-in seeds; an input that
# fails is kept there as crash-*, leak-* or timeout-*. Exit code: 1 when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
minutes=${1:-1}
shift || true
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "usage: scripts/fuzz.sh [MINUTES] [TARGET...]" >&2; exit 2; }
build=${KORVEL_FUZZ_BUILD_DIR:-$src/build-fuzz}
work=${KORVEL_FUZZ_WORK_DIR:-$build/fuzz-corpus}
export LC_ALL=C.UTF-8
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm

# An existing fuzz build (scripts/test.sh's <build>-asan is one) keeps its settings.
if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S "$src" -B "$build" -DKORVEL_BUILD_FUZZ=ON >/dev/null || exit 1
else
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_FUZZ=ON \
    -DKORVEL_BUILD_TESTS=OFF >/dev/null || exit 1
fi
nice cmake --build "$build" -j"$(nproc)" --target fuzz_targets >/dev/null || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  while read -r name _; do targets+=("$name"); done <"$build/fuzz-targets.txt"
fi
seconds=$(awk "BEGIN { printf \"%d\", $minutes * 60 }")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
printf '%-22s %12s %10s %8s %8s %s\n' target executions exec/s cov features result
for t in "${targets[@]}"; do
  max_len=$(awk -v t="$t" '$1 == t { print $2 }' "$build/fuzz-targets.txt")
  [[ -n $max_len ]] || { echo "unknown target $t" >&2; failed=1; continue; }
  mkdir -p "$work/$t"
  log=$work/$t.log
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$work/$t/" -timeout=10 -rss_limit_mb=2048 \
    "$work/$t" "$src/fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  execs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if ((status != 0)); then
    result="FAILED (see $log)"
    failed=1
  fi
  printf '%-22s %12s %10s %8s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed
