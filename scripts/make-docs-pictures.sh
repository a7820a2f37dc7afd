#!/bin/bash
# Makes every picture in docs/ from the running program, on the simulated network, under Xvfb:
#
#   scripts/make-docs-pictures.sh [--out DIR]
#
# As root (a private network namespace is made). Builds Korvel's tour and the simulator,
# starts the network of sim/devices/default.json and runs the tour with the shipped style
# sheet. It saves, in DIR (default docs/):
#   main.png        the main window with the complete device list
#   box-window.png  the box window opened on the first box, its four channels read
#   log.png         the message log (F9 in the box window) with that reading's frames
#   viewer.png      the store viewer (F10), tree tab
#   main-2x.png     the main window again at QT_SCALE_FACTOR=2
# and then runs scripts/presets-pictures.sh (the box settings pictures) and
# docs/make-architecture.sh (the architecture diagram, when DIR is docs/) where they exist.
# KORVEL_BUILD_DIR selects the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BUILD_DIR:-$src/build}
out=$src/docs
devices=$src/sim/devices/default.json

while (($#)); do
  case $1 in
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-docs-pictures: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "make-docs-pictures: run me as root (I create a private network namespace)" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

[[ -f $build/CMakeCache.txt ]] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvel_tour korvel-sim

# The tour reads the look from its working folder, as Korvel does.
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
cp "$src/app/ex" "$run/ex"
export XDG_RUNTIME_DIR=$run/runtime NO_AT_BRIDGE=1 AVAHI_COMPAT_NOWARN=1
mkdir -m 0700 "$XDG_RUNTIME_DIR"
rows=$(grep -o '"manufacturer"[[:space:]]*:[[:space:]]*"Brenmoor"' "$devices" | wc -l || true)
export KORVEL_BINARY_DIR=$build

tour() { # SCREEN OUTDIR [tour options] -- with the environment given before the call
  local screen=$1 dir=$2
  shift 2
  scripts/netns-run --sim "$devices" -- \
    xvfb-run -a -s "-screen 0 $screen -nolisten tcp" \
    bash -c 'cd "$1" && shift && exec "$@"' run "$run" "$build/tests/app/korvel_tour" "$dir" "${rows:-0}" "$@"
}

tour 1280x800x24 "$run/1x"
for shot in main box-window log viewer; do
  cp "$run/1x/$shot.png" "$out/$shot.png"
done
QT_SCALE_FACTOR=2 tour 2560x1600x24 "$run/2x" --main-only
cp "$run/2x/main.png" "$out/main-2x.png"

if [[ -x $src/scripts/presets-pictures.sh ]]; then
  KORVEL_BUILD_DIR=$build "$src/scripts/presets-pictures.sh" --out "$out"
fi
if [[ -x $src/docs/make-architecture.sh && $out == "$src/docs" ]]; then
  "$src/docs/make-architecture.sh"
fi
echo "make-docs-pictures: pictures in $out:"
ls -1 "$out"/*.png "$out"/*.svg 2>/dev/null || true
