#!/bin/bash
# Checks scripts/netns-run itself: the network it makes, exit codes, isolation of parallel runs,
# the simulator hook, and that nothing outlives it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../scripts/netns-run
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$run" -- sh -c 'exit 7'
[ $? -eq 7 ] || fail "exit code not passed through"

out=$("$run" -- sh -c 'ip -o link | wc -l; ip -o link show lo; ip route show 224.0.0.0/4')
[ "$(echo "$out" | head -1)" = 1 ] || fail "more than one interface: $out"
echo "$out" | grep -q 'MULTICAST,UP' || fail "lo not up with multicast: $out"
echo "$out" | grep -q '224.0.0.0/4 dev lo' || fail "no multicast route: $out"

"$run" -- sh -c 'avahi-browse -at >/dev/null && test -S "${DBUS_SYSTEM_BUS_ADDRESS#unix:path=}" && test -d "$KORVEL_NETNS_DIR"' ||
  fail "no private bus or avahi"
"$run" -- sh -c '[ "$(cat /proc/$KORVEL_AVAHI_PID/comm)" = avahi-daemon ] && [ "$(cat /run/avahi-daemon/pid)" = "$KORVEL_AVAHI_PID" ]' ||
  fail "KORVEL_AVAHI_PID is not the avahi-daemon"

"$run" --no-avahi -- sh -c '! pgrep -x avahi-daemon >/dev/null' || fail "--no-avahi still started avahi"

"$run" --sim /nonexistent/devices.json -- true 2>/dev/null
[ $? -eq 125 ] || fail "a missing device file is not a set-up failure"
"$run" --bogus -- true 2>/dev/null
[ $? -eq 125 ] || fail "an unknown option is not a set-up failure"

# Two networks at once, each publishing the same host name: no clash, each sees its own.
for a in 127.0.0.5 127.0.0.6; do
  "$run" -- sh -c "avahi-publish -a -R same.local $a >/dev/null 2>&1 &
    for i in \$(seq 300); do getent hosts same.local && exit 0; sleep 0.1; done; exit 1" >"$KORVEL_BINARY_DIR/netns-$a.out" 2>&1 &
done
wait
for a in 127.0.0.5 127.0.0.6; do
  grep -q "^$a " "$KORVEL_BINARY_DIR/netns-$a.out" || fail "parallel network $a: $(cat "$KORVEL_BINARY_DIR/netns-$a.out")"
  rm -f "$KORVEL_BINARY_DIR/netns-$a.out"
done

# The simulator hook.
if [ -n "${KORVEL_SIM_EXE:-}" ]; then
  "$run" --sim "$here/devices.json" --sim-arg --local-name --sim-arg Selftest -- sh -c \
    '[ "$KORVEL_SIM_PORT" = 8900 ] && "$KORVEL_SIM_EXE" ctl ping >/dev/null && "$KORVEL_SIM_EXE" ctl list | grep -q Test-Box && avahi-browse -rtp _netaudio-cmc._udp | grep -q "^=.*Test-Box"' ||
    fail "simulator not reachable in the namespace"
  # Stopped with TERM, the simulator withdraws everything and leaves no publisher behind.
  "$run" --sim "$here/devices.json" -- sh -c \
    'kill -TERM $(pgrep -x korvel-sim) && for i in $(seq 300); do pgrep -x korvel-sim >/dev/null || break; sleep 0.1; done;
     ! pgrep -x korvel-sim >/dev/null && ! pgrep -x avahi-publish >/dev/null || exit 1
     ! ls /etc/avahi/services | grep -q . && ! grep -q "^[^#]" /etc/avahi/hosts || exit 1
     for i in $(seq 30); do avahi-browse -rtp _netaudio-cmc._udp | grep -q "^=" || exit 0; sleep 1; done; exit 1' ||
    fail "the simulator left something behind after TERM"
  "$run" --sim "$here/devices.json" --no-avahi -- sh -c '"$KORVEL_SIM_EXE" ctl ping >/dev/null && ! pgrep -x avahi-daemon >/dev/null' ||
    fail "--no-avahi with --sim"
fi

# Killed from outside: everything inside goes with it.
marker="korvel-netns-selftest-$$"
"$run" -- sh -c "exec -a $marker sleep 60" &
pid=$!
for _ in $(seq 600); do pgrep -f "$marker" >/dev/null && break; sleep 0.05; done
kill -TERM "$pid"
wait "$pid"
rc=$?
[ $rc -eq 143 ] || fail "TERM gave exit code $rc"
for _ in $(seq 600); do pgrep -f "$marker" >/dev/null || break; sleep 0.05; done
pgrep -f "$marker" >/dev/null && fail "the command outlived netns-run (TERM)"

"$run" -- sh -c "exec -a $marker sleep 60" &
pid=$!
for _ in $(seq 600); do pgrep -f "$marker" >/dev/null && break; sleep 0.05; done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
for _ in $(seq 600); do pgrep -f "$marker" >/dev/null || break; sleep 0.05; done
pgrep -f "$marker" >/dev/null && fail "the command outlived netns-run (KILL)"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "netns-run: all checks passed"
