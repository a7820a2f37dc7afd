#!/bin/bash
# Installs what is missing, builds Korvel and runs every test. Exit code: the tests' result.
#   KORVEL_BUILD_DIR   build folder (default: build)
#   KORVEL_SKIP_TSAN=1 skip the ThreadSanitizer pass over the threaded tests
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BUILD_DIR:-$src/build}
jobs=$(nproc)

scripts/install-deps.sh

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WERROR=ON
cmake --build "$build" -j"$jobs"
status=0
(cd "$build" && ctest --output-on-failure -j"$jobs") || status=1

if [[ ${KORVEL_SKIP_TSAN:-0} != 1 ]]; then
  tsan=$build-tsan
  cmake -S "$src" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=thread
  cmake --build "$tsan" -j"$jobs" --target tsan_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$src/tests/tsan.supp"
  (cd "$tsan" && ctest --output-on-failure -L tsan) || status=1
fi
exit $status
