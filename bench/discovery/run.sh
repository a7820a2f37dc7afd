#!/bin/bash
# Discovery benchmark at 50, 200 and 1000 devices, each on a test network of its own:
#   bench/discovery/run.sh [BUILD_DIR] [ROUNDS]
# Needs root (scripts/netns-run) and a build with -DKORVEL_BUILD_BENCH=ON. Prints each size's
# table and ROW line, then the growth from 200 to 1000 devices next to avahi-browse's.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rounds=${2:-3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
declare -A korvel avahi
for n in 50 200 1000; do
  python3 "$src/tests/discovery/make-scale-devices.py" "$n" >"$scratch/devices-$n.json"
  out=$("$src/scripts/netns-run" -- "$build/bench/discovery/bench_discovery" "$rounds" "$scratch/devices-$n.json")
  echo "$out"
  read -r _ k a _ < <(grep "^median " <<<"$out")
  korvel[$n]=$k
  avahi[$n]=$a
done
awk -v k2="${korvel[200]}" -v k10="${korvel[1000]}" -v a2="${avahi[200]}" -v a10="${avahi[1000]}" \
  'BEGIN { printf "growth from 200 to 1000 devices: Korvel x%.2f, avahi-browse -rt x%.2f\n", k10 / k2, a10 / a2 }'
