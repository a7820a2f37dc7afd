#!/bin/bash
# Starts the korvel executable itself, once from a folder without "ex" and once from one with
# the shipped sheet, on the offscreen platform; each must come up and keep running, and the
# sheet must parse. Inside scripts/netns-run --sim (KORVEL_SIM_EXE names the simulator).
#   smoke-check.sh KORVEL_EXE SOURCE_DIR
set -uo pipefail
exe=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "smoke-check: $*" >&2; cat "$work"/*.log >&2 2>/dev/null; exit 1; }
clients() { # how many clients the simulated ConMon server knows
  "$KORVEL_SIM_EXE" ctl clients 2>/dev/null | grep -o '"name"' | wc -l
}
idle() { # whether the process's main thread sleeps in its event loop
  local w
  w=$(cat "/proc/$1/wchan" 2>/dev/null) || return 1
  [[ $w == *poll* || $w == *select* ]]
}
run() { # run NAME: starts korvel in $work/NAME, waits until it is up, then ends it
  local dir=$work/$1 pid before i
  mkdir -p "$dir"
  before=$(clients)
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec "$exe") >"$work/$1.log" 2>&1 &
  pid=$!
  # Up: its ConMon thread has connected and the GUI thread waits for events (twice in a row,
  # so that a start-up step blocking on a socket does not pass for it). The deadline only bounds
  # a failure.
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || fail "korvel ($1) ended early"
    if (($(clients) > before)) && idle "$pid" && sleep 0.1 && idle "$pid"; then
      break
    fi
    sleep 0.1
  done
  ((i < 600)) || fail "korvel ($1) did not come up within a minute"
  kill -0 "$pid" 2>/dev/null || fail "korvel ($1) ended early"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  if grep -qi "could not parse" "$work/$1.log"; then fail "style sheet warnings ($1)"; fi
  return 0
}
run plain
mkdir -p "$work/styled" && cp "$src/app/ex" "$work/styled/ex"
run styled
echo "smoke-check: ok"
