#!/usr/bin/env bash
# The game at rest on each device profile: its processor time (user + system, every thread, from /proc/<pid>/stat)
# at the title over SECONDS seconds (default 10) after 2 s of settling, with KELVO_D3D9 set to none, fixed, shaders
# and ex, the game held to one processor, to two (taskset, the first of those this script may use) and to all of
# them. The profiles run in turns, ROUNDS times (default 2), so that the machine's other load falls on each alike;
# all under one X server (xvfb-run with the screen KELVO_IDLE_SCREEN, default 1280x1024x24; or the current display
# with KELVO_IDLE_USE_DISPLAY=1). Prints each profile's share of one core per processor count (the median of its
# rounds) and its ratio to none's.
# Usage: flock /tmp/kelvo-game.lock bench/idle/profiles.sh <release build folder> [seconds] [rounds]
#        (the folder holds run/pindro, e.g. build/bench; needs python3 and taskset)
set -euo pipefail
build=$(cd "${1:?the release build folder}" && pwd)
seconds=${2:-10}
rounds=${3:-2}
if [ "${KELVO_IDLE_INNER:-}" != 1 ]; then
  if [ "${KELVO_IDLE_USE_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    KELVO_IDLE_INNER=1 exec "$0" "$build" "$seconds" "$rounds"
  fi
  KELVO_IDLE_INNER=1 exec xvfb-run -a -s "-screen 0 ${KELVO_IDLE_SCREEN:-1280x1024x24}" "$0" "$build" "$seconds" \
    "$rounds"
fi

. "$(dirname "$0")/measure.sh"

# The first <n> processors this script may run on, as a taskset list.
first_processors() {
  python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$1"
}
all=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
counts="1 2 $all"
[ "$all" -le 2 ] && counts=$(seq 1 "$all")

run=$(mktemp -d)
results=$(mktemp)
trap 'rm -rf "$run" "$results"' EXIT
ln -s "$build/run/file" "$run/file"
ln -s "$build/run/SE" "$run/SE"

for round in $(seq 1 "$rounds"); do
  for count in $counts; do
    processors=$(first_processors "$count")
    for profile in none fixed shaders ex; do
      t=$(cd "$run" && SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}" KELVO_D3D9="$profile" \
        measure 2 taskset -c "$processors" "$build/run/pindro")
      echo "$count $profile $t" >>"$results"
      awk -v c="$count" -v p="$profile" -v r="$round" -v t="$t" -v k="$ticks" -v s="$seconds" \
        'BEGIN { printf "round %d, %d processor(s), %-7s %5.1f%% of a core\n", r, c, p, 100 * t / k / s }' >&2
    done
  done
done

for count in $counts; do
  echo "$count processor(s):"
  for profile in none fixed shaders ex; do
    awk -v c="$count" -v p="$profile" '$1 == c && $2 == p { print $3 }' "$results" | sort -n |
      awk -v p="$profile" -v k="$ticks" -v s="$seconds" '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print p, m, 100 * m / k / s }'
  done | awk '{ share[$1] = $3; order[NR] = $1 }
    END {
      for (i = 1; i <= NR; i++) {
        p = order[i]
        printf "  %-7s %5.1f%% of a core", p, share[p]
        if (share["none"] > 0) printf "   %.2f x none", share[p] / share["none"]
        printf "\n"
      }
    }'
done
