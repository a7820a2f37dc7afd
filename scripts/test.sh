#!/bin/bash
# Installs what is missing, builds Korvel and runs every test. Exit code: the tests' result.
#   KORVEL_BUILD_DIR    build folder (default: build); the sanitizer builds go beside it
#                       (<build>-asan, <build>-tsan)
#   KORVEL_SKIP_ASAN=1  skip the AddressSanitizer + UndefinedBehaviorSanitizer pass (tests of the
#                       C modules, codecs and simulator, and a short run of every fuzz target)
#   KORVEL_ASAN_ALL=1   run the whole suite in that pass, not only those tests (takes long)
#   KORVEL_SKIP_TSAN=1  skip the ThreadSanitizer pass over the threaded tests
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BUILD_DIR:-$src/build}
jobs=$(nproc)
# No expectation may depend on the machine's locale.
export LC_ALL=C.UTF-8

scripts/install-deps.sh

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WERROR=ON
cmake --build "$build" -j"$jobs"
status=0
(cd "$build" && ctest --output-on-failure -j"$jobs") || status=1

if [[ ${KORVEL_SKIP_ASAN:-0} != 1 ]]; then
  asan=$build-asan
  CC=clang CXX=clang++ cmake -S "$src" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_FUZZ=ON
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$src/tests/lsan.supp:print_suppressions=0"
  if [[ ${KORVEL_ASAN_ALL:-0} == 1 ]]; then
    cmake --build "$asan" -j"$jobs"
    (cd "$asan" && ctest --output-on-failure -j"$jobs") || status=1
  else
    cmake --build "$asan" -j"$jobs" --target asan_tests fuzz_targets
    (cd "$asan" && ctest --output-on-failure -j"$jobs" -L 'asan|fuzz') || status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

if [[ ${KORVEL_SKIP_TSAN:-0} != 1 ]]; then
  tsan=$build-tsan
  cmake -S "$src" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=thread
  cmake --build "$tsan" -j"$jobs" --target tsan_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$src/tests/tsan.supp"
  (cd "$tsan" && ctest --output-on-failure -L tsan) || status=1
fi
exit $status
