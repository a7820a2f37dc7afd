#!/bin/bash
# Builds Korvel with its benchmarks in a build folder of its own and prints one table: each row
# is a piece of Korvel's work next to an anchor doing the same work in the same run.
#
#   scripts/bench.sh [--only WORDS] [--idle-seconds N] [--out FILE] [--table]
#
#   --only WORDS        run only the parts named (any of: json store conmon box discovery idle)
#   --idle-seconds N    length of each of the three idle windows (default 60)
#   --out FILE          where the Markdown table goes too (default <build>/bench-table.md;
#                       the rows themselves are kept in <build>/bench-rows.tsv)
#   --table             print the table of the rows kept from the last run, run nothing
#   KORVEL_BENCH_DIR    build folder (default build-bench)
#
# Discovery and idle CPU run on the simulated network (scripts/netns-run), which needs root;
# without root those rows say so. Every benchmark prints its results as lines
#   ROW <tab> work <tab> Korvel <tab> anchor <tab> anchor value <tab> ratio <tab> spread
# (ratio: median of the runs' ratios of Korvel to the anchor; spread: their range), and this
# script gathers them. Figures depend on the machine: compare ratios, not times.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KORVEL_BENCH_DIR:-$src/build-bench}
only="json store conmon box discovery idle"
idle_seconds=60
out=
table_only=0

while (($#)); do
  case $1 in
    --table) table_only=1; shift ;;
    --only) only=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
out=${out:-$build/bench-table.md}
wants() { [[ " $only " == *" $1 "* ]]; }

rows=$build/bench-rows.tsv
tab=$'\t'

if ((table_only == 0)); then
  : >"$rows"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_BENCH=ON >/dev/null
  targets=()
  wants json || wants store && targets+=(bench_utility)
  wants conmon && targets+=(bench_conmon)
  wants box && targets+=(bench_sim)
  wants discovery && targets+=(bench_discovery korvel-sim)
  wants idle && targets+=(korvel korvel-sim)
  nice cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

  # Runs a benchmark, shows its output as it comes and keeps its ROW lines.
  collect() {
    local name=$1; shift
    echo "== $name: $*" >&2
    "$@" 2>&1 | tee /dev/stderr | grep "^ROW$tab" >>"$rows" || {
      echo "ROW${tab}${name}${tab}failed (see the output above)${tab}${tab}${tab}${tab}" >>"$rows"
    }
  }

  row() { # work korvel anchor anchor-value ratio spread
    local IFS=$tab
    echo "ROW$tab$*" >>"$rows"
  }

  can_netns() { [[ $(id -u) -eq 0 ]]; }

  if wants json || wants store; then
    filter=
    wants json && ! wants store && filter=JSON
    wants store && ! wants json && filter=Store
    collect "store and JSON" "$build/bench/utility/bench_utility" 5 $filter
  fi
  wants conmon && collect "ConMon client" "$build/bench/conmon/bench_conmon" 50000
  wants box && collect "box round trip" "$build/bench/sim/bench_sim" 20000

  # Discovery to the complete device tree against avahi-browse -rt, on the same devices in the
  # same namespace and run. bench_discovery publishes the devices itself through avahi-daemon's
  # D-Bus interface (korvel-sim's avahi advertiser), as bench/discovery/run.sh runs it: the
  # daemon's static files cannot establish 1000 devices in time. The growth row is worked out
  # from the 200- and 1000-device rows when the table is printed.
  if wants discovery; then
    for n in 50 200 1000; do
      work="Discovery to the complete tree, $n devices"
      if ! can_netns; then
        row "$work" "not run (needs root for the test network)" "avahi-browse -rt" "" "" ""
        continue
      fi
      devices="$build/devices-$n.json"
      python3 "$src/tests/discovery/make-scale-devices.py" "$n" >"$devices"
      echo "== discovery, $n devices" >&2
      output=$(scripts/netns-run -- "$build/bench/discovery/bench_discovery" 3 "$devices" 2>&1) || true
      echo "$output" >&2
      if grep -q "^ROW$tab" <<<"$output"; then
        grep "^ROW$tab" <<<"$output" >>"$rows"
      else
        row "$work" "failed (see the output above)" "avahi-browse -rt" "" "" ""
      fi
    done
  fi

  # Idle CPU and memory of the real program on the simulated network of 200 devices, offscreen:
  # three windows of idle_seconds each after the device list has settled, from /proc/<pid>/stat.
  if wants idle; then
    if ! can_netns; then
      row "Idle CPU of Korvel, 200 devices" "not run (needs root for the test network)" "goal" "1 %" "" ""
    else
      devices="$build/devices-200.json"
      python3 "$src/tests/discovery/make-scale-devices.py" 200 >"$devices"
      run=$build/run
      mkdir -p "$run"
      cp -f "$src/app/ex" "$run/ex" 2>/dev/null || true
      echo "== idle CPU and memory, 200 devices, 3 x ${idle_seconds} s" >&2
      KORVEL_EXE="$build/app/korvel" KORVEL_RUN_DIR="$run" IDLE_SECONDS=$idle_seconds \
        scripts/netns-run --sim "$devices" --no-conmon -- bash -c '
          set -u
          cd "$KORVEL_RUN_DIR"
          export QT_QPA_PLATFORM=offscreen AVAHI_COMPAT_NOWARN=1 NO_AT_BRIDGE=1
          export XDG_RUNTIME_DIR=$(mktemp -d)
          "$KORVEL_EXE" >/dev/null 2>&1 &
          pid=$!
          hz=$(getconf CLK_TCK)
          ticks() { awk "{ print \$14 + \$15 }" /proc/$pid/stat; }
          rss() { awk "/^VmRSS:/ { print \$2 }" /proc/$pid/status; }
          # Settled: two seconds in a row with at most one tick of CPU, within two minutes.
          last=$(ticks); quiet=0
          for _ in $(seq 60); do
            sleep 2; now=$(ticks)
            if (( now - last <= 1 )); then quiet=$((quiet + 1)); else quiet=0; fi
            last=$now
            (( quiet >= 2 )) && break
          done
          echo "settled at $(ticks) ticks of CPU, RSS $(rss) kB" >&2
          for w in 1 2 3; do
            a=$(ticks); sleep "$IDLE_SECONDS"; b=$(ticks)
            echo "window $w: $((b - a)) ticks over $IDLE_SECONDS s, RSS $(rss) kB" >&2
            echo "$(( b - a )) $(rss)"
          done
          kill $pid; wait $pid 2>/dev/null || true
        ' >"$build/idle.txt" || true
      if [[ $(wc -l <"$build/idle.txt") -eq 3 ]]; then
        hz=$(getconf CLK_TCK)
        # Sorted, the middle of the three is the median and the ends are the spread.
        read -r cpu_lo cpu cpu_hi < <(awk -v hz="$hz" -v s="$idle_seconds" \
          '{ printf "%.3f\n", 100 * $1 / hz / s }' "$build/idle.txt" | sort -n | paste -sd' ')
        read -r mem_lo mem mem_hi < <(awk '{ printf "%.1f\n", $2 / 1024 }' "$build/idle.txt" |
          sort -n | paste -sd' ')
        row "Idle CPU of Korvel, 200 devices (3 x ${idle_seconds} s, offscreen)" "$cpu %" "goal" "1 %" \
          "$(awk -v c="$cpu" 'BEGIN { printf "%.3f", c / 1 }')" "$cpu_lo-$cpu_hi %"
        row "Memory (RSS) of Korvel, 200 devices" "$mem MB" "" "" "" "$mem_lo-$mem_hi MB"
      else
        row "Idle CPU of Korvel, 200 devices" "failed (see the output above)" "goal" "1 %" "" ""
      fi
    fi
  fi
fi

# What each row should reach, by its work.
goal_of() {
  case $1 in
    "JSON write, 3,000"*|"JSON read, 3,000"*) echo "<= 1.0" ;;
    "JSON write, 100,000"*|"JSON read, 100,000"*) echo "<= 1.2" ;;
    "Box round trip"*) echo "<= 1.3" ;;
    "Idle CPU"*) echo "< 1 %" ;;
    "Discovery to the complete tree, 200"*|"Discovery to the complete tree, 1000"*) echo "<= 1.2" ;;
    "Discovery growth"*) echo "<= x5.5" ;;
    *) echo "" ;;
  esac
}

met() { # goal ratio korvel
  local goal=$1 ratio=$2 korvel=$3 limit
  [[ -z $goal || -z $ratio ]] && { echo ""; return; }
  case $goal in
    "<= x"*) limit=${goal#<= x}; awk -v v="${korvel#x}" -v l="$limit" 'BEGIN { print (v <= l) ? "yes" : "no" }' ;;
    "< 1 %") awk -v v="${korvel% %}" 'BEGIN { print (v < 1) ? "yes" : "no" }' ;;
    *) limit=${goal#<= }; awk -v v="$ratio" -v l="$limit" 'BEGIN { print (v <= l) ? "yes" : "no" }' ;;
  esac
}

# The growth of discovery from 200 to 1000 devices, Korvel's next to avahi-browse's, from those
# two rows of a rows file ("0.38 s" or "380 ms"); a row saying why when either is missing.
# Nothing when the file has no discovery rows, or a growth row of its own already.
discovery_growth() { # rows-file
  awk -F'\t' '
    function secs(f,  p) {
      if (split(f, p, " ") != 2 || p[1] !~ /^[0-9]*\.?[0-9]+$/) return 0
      return p[2] == "s" ? p[1] + 0 : p[2] == "ms" ? p[1] / 1000 : 0
    }
    $1 != "ROW" { next }
    $2 ~ /^Discovery to the complete tree, / { seen = 1 }
    $2 == "Discovery to the complete tree, 200 devices" { k2 = secs($3); a2 = secs($5) }
    $2 == "Discovery to the complete tree, 1000 devices" { k10 = secs($3); a10 = secs($5) }
    $2 ~ /^Discovery growth/ { have = 1 }
    END {
      if (!seen || have) exit
      work = "Discovery growth from 200 to 1000 devices (times)"
      if (k2 <= 0 || a2 <= 0 || k10 <= 0 || a10 <= 0) {
        printf "ROW\t%s\tnot measured (needs both the 200- and the 1000-device rows)\tavahi-browse -rt\t\t\t\n", work
        exit
      }
      g = k10 / k2; ga = a10 / a2
      printf "ROW\t%s\tx%.2f\tavahi-browse -rt\tx%.2f\t%.2f\tKorvel %.2f s to %.2f s, avahi-browse %.2f s to %.2f s\n",
        work, g, ga, g / ga, k2, k10, a2, a10
    }' "$1"
}

{
  echo "| Work | Korvel | Anchor | Anchor value | Ratio | Spread | Goal | Met |"
  echo "|---|---|---|---|---|---|---|---|"
  # A tab is white space to read, which would merge empty fields: split at another character.
  cat "$rows" <(discovery_growth "$rows") | tr '\t' '\037' | while IFS=$'\037' read -r _ work korvel anchor value ratio spread; do
    goal=$(goal_of "$work")
    echo "| $work | $korvel | $anchor | $value | $ratio | $spread | $goal | $(met "$goal" "$ratio" "$korvel") |"
  done
} | tee "$out"
echo "(table also in $out)" >&2
