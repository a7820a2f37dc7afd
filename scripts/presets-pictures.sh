#!/bin/bash
# Pictures of box settings at work, made by the program itself on a simulated network:
#
#   scripts/presets-pictures.sh [--out DIR]
#
# As root (a private network namespace is made): builds Korvel's presets tour and the simulator,
# starts the eight-box network of tests/app/boxes-devices.json and runs the tour under Xvfb. It
# saves, in DIR (default docs/):
#   presets-box-window.png      the box window, naming its box and address
#   presets-selection-menu.png  three boxes selected, the list's context menu open
#   presets-result.png          a preset written to them, one box not answering
# KORVEL_BUILD_DIR selects the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BUILD_DIR:-$src/build}
out=$src/docs

while (($#)); do
  case $1 in
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "presets-pictures: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "presets-pictures: run me as root (I create a private network namespace)" >&2
  exit 1
fi

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvel_presets_tour korvel-sim

# The look comes from the file "ex" in the working directory, as for the program.
run=$(mktemp -d /tmp/korvel-presets.XXXXXX)
trap 'rm -rf "$run"' EXIT
cp -f "$src/app/ex" "$run/ex"
mkdir -p "$out"
out=$(cd "$out" && pwd)
export XDG_RUNTIME_DIR=$run NO_AT_BRIDGE=1 AVAHI_COMPAT_NOWARN=1
scripts/netns-run --sim "$src/tests/app/boxes-devices.json" -- \
  xvfb-run -a -s "-screen 0 1280x860x24 -nolisten tcp" \
  bash -c 'cd "$1" && exec "$2" "$3"' run "$run" "$build/tests/app/korvel_presets_tour" "$out"
