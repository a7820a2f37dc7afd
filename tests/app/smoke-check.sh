#!/bin/bash
# Starts the korvel executable itself, once from a folder without "ex" and once from one with
# the shipped sheet, on the offscreen platform; each must come up and keep running, and the
# sheet must parse. Inside scripts/netns-run --sim.
#   smoke-check.sh KORVEL_EXE SOURCE_DIR
set -uo pipefail
exe=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "smoke-check: $*" >&2; cat "$work"/*.log >&2 2>/dev/null; exit 1; }
run() { # run NAME: starts korvel in $work/NAME, lets it run, then ends it
  local dir=$work/$1 pid
  mkdir -p "$dir"
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec "$exe") >"$work/$1.log" 2>&1 &
  pid=$!
  sleep 4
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
