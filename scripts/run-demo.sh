#!/bin/bash
# Runs Korvel on a simulated Dante network, on this machine only.
#
#   scripts/run-demo.sh [--screenshots] [--devices FILE] [--out DIR]
#
# As root on Debian: installs what is missing, builds Korvel and the simulator, starts the
# simulated network from the device file (default sim/devices/default.json) in a private
# network namespace (loopback only: no packet leaves the machine) and runs Korvel in it.
#   * With a reachable X display ($DISPLAY): Korvel opens there; close it to end the demo.
#   * Without one, or with --screenshots: Korvel runs under Xvfb, and once the device list is
#     complete the main window, the box window opened on a box, the message log (F9) and the
#     store viewer (F10) are saved as PNG files in DIR (default build/screenshots); their paths
#     are printed. (scripts/make-docs-pictures.sh makes docs/ the same way.)
# KORVEL_BUILD_DIR selects the build folder (default build in the source tree; a relative path
# is taken from the current folder, as --devices and --out are).
set -euo pipefail
# Relative paths given by the caller are meant from where the caller stands, and Korvel is
# started from a folder of its own below: make them absolute before moving anywhere.
caller=$PWD
absolute() { [[ $1 == /* ]] && echo "$1" || echo "$caller/$1"; }
cd "$(dirname "$0")/.."
src=$PWD
build=$(absolute "${KORVEL_BUILD_DIR:-$src/build}")
devices=$src/sim/devices/default.json
out=$build/screenshots
headless=0

while (($#)); do
  case $1 in
    --screenshots) headless=1; shift ;;
    --devices) devices=$(absolute "$2"); shift 2 ;;
    --out) out=$(absolute "$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "run-demo: run me as root (I install packages and create a private network namespace)," >&2
  echo "          for example: sudo -E scripts/run-demo.sh" >&2
  exit 1
fi
[[ -r $devices ]] || { echo "run-demo: device file '$devices' not found" >&2; exit 1; }
devices=$(cd "$(dirname "$devices")" && pwd)/$(basename "$devices")

scripts/install-deps.sh
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvel korvel-sim korvel_tour

# Korvel reads its look from the file "ex" in its working directory, and its file dialogs
# start there: give it a folder of its own rather than the source tree.
run=$build/run
mkdir -p "$run"
cp -f "$src/app/ex" "$run/ex"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/korvel-runtime.XXXXXX)}
chmod 0700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
# Avahi's dns_sd layer otherwise greets every program that uses it with a warning.
export AVAHI_COMPAT_NOWARN=1

# The X server is reached through its socket in /tmp/.X11-unix, which works from inside the
# private network namespace; a TCP display (ssh -X) does not.
display_usable() {
  [[ -n ${DISPLAY:-} ]] || return 1
  if [[ ${DISPLAY%%:*} != "" && ${DISPLAY%%:*} != unix ]]; then
    echo "run-demo: DISPLAY=$DISPLAY is a network display, unreachable from the private network;" >&2
    echo "          using Xvfb and screenshots instead" >&2
    return 1
  fi
  if [[ -z ${XAUTHORITY:-} && -n ${SUDO_USER:-} ]]; then
    local home
    home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    [[ -r $home/.Xauthority ]] && export XAUTHORITY=$home/.Xauthority
  fi
  if ! xdpyinfo >/dev/null 2>&1; then
    echo "run-demo: cannot open display $DISPLAY as root (try 'sudo -E', or 'xhost +SI:localuser:root');" >&2
    echo "          using Xvfb and screenshots instead" >&2
    return 1
  fi
}

if ((!headless)) && display_usable; then
  echo "run-demo: Korvel opens on display $DISPLAY; close its window to end the demo"
  exec scripts/netns-run --sim "$devices" -- \
    bash -c 'cd "$1" && exec "$2"' run "$run" "$build/app/korvel"
fi

# Headless: the makers' devices of the file are what the list must show once complete.
rows=$(grep -o '"manufacturer"[[:space:]]*:[[:space:]]*"Brenmoor"' "$devices" | wc -l || true)
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "run-demo: running Korvel under Xvfb; screenshots go to $out"
scripts/netns-run --sim "$devices" -- \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  bash -c 'cd "$1" && exec "$2" "$3" "$4"' run "$run" "$build/tests/app/korvel_tour" "$out" "${rows:-0}"
echo "run-demo: screenshots saved:"
ls -1 "$out"/main.png "$out"/box-window.png "$out"/log.png "$out"/viewer.png
