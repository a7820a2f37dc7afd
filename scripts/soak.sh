#!/bin/bash
# Faults and flapping on the simulated network, each in a namespace of its own (as root):
#   scripts/soak.sh [conmon|avahi|flap]...     (default: all three)
# conmon: the ConMon server killed (SIGKILL and SIGTERM in turn) and restarted
#         $KORVEL_SOAK_ROUNDS times (default 20) with a box window open; each time the box
#         control must come back and the change made then must reach the box.
# avahi:  avahi-daemon killed and restarted $KORVEL_SOAK_AVAHI_ROUNDS times (default 5) under
#         the main window; each time the device list must be complete again.
# flap:   $KORVEL_SOAK_DEVICES devices (default 200) added, removed, withdrawn and advertised
#         again at random, $KORVEL_SOAK_RATE changes a second (default 20) for
#         $KORVEL_SOAK_SECONDS (default 60); then the list must be exact, and threads,
#         descriptors and memory back to their level before.
# Builds korvel_soak and korvel-sim in $KORVEL_BUILD_DIR (default: build). Exit code: 1 when any
# check failed. Figures go to standard output.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BUILD_DIR:-$src/build}
export LC_ALL=C.UTF-8
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WERROR=ON >/dev/null || exit 1
nice cmake --build "$build" -j"$(nproc)" --target korvel_soak korvel-sim >/dev/null || exit 1
export KORVEL_SIM_EXE=$build/sim/korvel-sim KORVEL_SOURCE_DIR=$src KORVEL_BINARY_DIR=$build
export QT_QPA_PLATFORM=offscreen
soak=$build/tests/soak/korvel_soak

modes=("$@")
((${#modes[@]})) || modes=(conmon avahi flap)
failed=0
for m in "${modes[@]}"; do
  echo "== soak $m ($(date -u +%H:%M:%S))"
  case $m in
    conmon)
      KORVEL_SOAK_DEVICES=$src/tests/box/box-devices.json scripts/netns-run --no-avahi -- \
        "$soak" conmon "${KORVEL_SOAK_ROUNDS:-20}" || failed=1 ;;
    avahi)
      scripts/netns-run --sim "$src/sim/devices/default.json" -- \
        "$soak" avahi "${KORVEL_SOAK_AVAHI_ROUNDS:-5}" || failed=1 ;;
    flap)
      scripts/netns-run --sim "$src/sim/devices/default.json" -- \
        "$soak" flap "${KORVEL_SOAK_DEVICES:-200}" "${KORVEL_SOAK_SECONDS:-60}" "${KORVEL_SOAK_RATE:-20}" || failed=1 ;;
    *) echo "unknown soak '$m' (conmon, avahi or flap)" >&2; failed=1 ;;
  esac
done
exit $failed
