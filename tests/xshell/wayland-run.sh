#!/bin/bash
# Runs a test with an X server without a screen (Xvfb), into which the test starts Weston with
# its X11 back end: xdotool's pointer on that X server is Weston's seat. Xvfb picks a free
# display itself (-displayfd), so parallel runs do not collide. Without Xvfb the test runs
# without a display and skips.
#   wayland-run.sh TEST [ARGS...]
set -euo pipefail
unset WAYLAND_DISPLAY
if ! command -v Xvfb >/dev/null; then
  exec env -u DISPLAY "$@"
fi
work=$(mktemp -d)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
read -r -t 30 number <"$work/display" || { cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$number
"$@"
