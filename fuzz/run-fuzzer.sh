#!/bin/bash
# Runs one fuzz target over its checked-in seeds and what it finds meanwhile, without writing
# into the seed folder:
#   run-fuzzer.sh TARGET SEED_DIR [libFuzzer options...]
# Prints libFuzzer's closing figures; exit code 0 unless the target found a fault.
set -uo pipefail
target=$1
seeds=$2
shift 2
# The targets that go through files write one per input: keep them in memory.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
# Every leak counts here, Qt's included: the device-list target relies on that.
unset LSAN_OPTIONS
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$target" "$@" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?
grep -E '^(#[0-9]+ +(DONE|INITED)|stat::(number_of_executed_units|peak_rss_mb|new_units_added))' "$work/log" || true
if ((status != 0)); then
  tail -n 60 "$work/log"
  for a in "$work"/artifacts/*; do
    [[ -e $a ]] || continue
    echo "input that failed ($(basename "$a")), hex:"
    od -An -tx1 -v "$a" | head -n 40
  done
fi
exit $status
