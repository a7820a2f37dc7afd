#!/bin/bash
# Runs korvel_tour (what scripts/run-demo.sh does without a display) with the shipped style
# sheet and checks the four pictures: inside scripts/netns-run --sim.
#   tour-check.sh TOUR_EXE SOURCE_DIR
set -euo pipefail
tour=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/app/ex" "$work/ex"
cd "$work"
QT_QPA_PLATFORM=offscreen "$tour" "$work/shots" 4 >"$work/out.txt"
fail() { echo "tour-check: $*" >&2; cat "$work/out.txt" >&2; exit 1; }
size() { # PNG width x height
  local hex
  hex=$(head -c 24 "$1" | tail -c 8 | od -An -tx1 | tr -d ' \n')
  echo "$((16#${hex:0:8}))x$((16#${hex:8:8}))"
}
for shot in main box-window log viewer; do
  f=$work/shots/$shot.png
  [[ -s $f ]] || fail "$shot.png missing"
  grep -qx "$f" "$work/out.txt" || fail "$shot.png not reported"
done
# The frame around the 923-wide main window, the box window's form, the viewer's form.
[[ $(size "$work/shots/main.png") == 923x* ]] || fail "main.png is $(size "$work/shots/main.png")"
[[ $(size "$work/shots/box-window.png") == 981x431 ]] || fail "box-window.png is $(size "$work/shots/box-window.png")"
[[ $(size "$work/shots/viewer.png") == 940x763 ]] || fail "viewer.png is $(size "$work/shots/viewer.png")"
[[ $(size "$work/shots/log.png") == 756x793 ]] || fail "log.png is $(size "$work/shots/log.png")"
echo "tour-check: ok"
