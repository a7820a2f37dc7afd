#!/bin/bash
# Runs a test under Xvfb (an X server without a screen), in which the test starts Weston with
# its X11 back end: xdotool's pointer on that X server is Weston's seat. Without Xvfb the test
# runs bare and skips.
#   wayland-run.sh TEST [ARGS...]
set -euo pipefail
unset WAYLAND_DISPLAY
if ! command -v xvfb-run >/dev/null; then
  exec env -u DISPLAY "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
