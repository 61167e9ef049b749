#!/usr/bin/env bash
# Start-up of two builds in turns: runs bench/idle/startup.sh on build A, then on build B, and again, <runs> times
# each, so that whatever else the machine does falls on both sides alike. Each run gives the time from the launch to
# the first title frame (work done before the window's creation counts there), from the window's creation to the
# first title frame, and the part of that before the game opens its first file (the engine's start-up and the game's
# calls before its first load). Prints each side's median, least and greatest, and B's median against A's.
# A switch between a mechanism and its plain form is a build of each: build both release folders first (the game,
# run/pindro, in each), then
#   bench/idle/startup-ab.sh <build A> <build B> [runs, default 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$(cd "${1:?the first release build folder}" && pwd)
b=$(cd "${2:?the second release build folder}" && pwd)
runs=${3:-10}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# One run's three figures: "<launch to the title> <to the title> <before the first file>", or nothing when the run
# found no title frame.
measure() {
  "$here/startup.sh" "$1" | awk '
    /from the launch to the first title frame: [0-9]/ { launch = $(NF - 1) }
    /creation to the first title frame/ {
      for (i = 1; i <= NF; i++) {
        if ($i == "ms;" && title == "") title = $(i - 1)
        if ($i == "from" && $(i + 1) ~ /^[0-9]+$/) read = $(i + 1)
      }
    }
    END { if (launch != "" && title != "" && read != "") print launch, title, read }'
}

for i in $(seq 1 "$runs"); do
  for side in A B; do
    folder=$a
    [ "$side" = B ] && folder=$b
    # A run that fails (an X server that does not start on a busy machine, a running copy of the game that makes it
    # refuse to start) is reported and tried again, five times at most, ten seconds apart; then left out.
    figures=""
    for attempt in 1 2 3 4 5 6; do
      # The game refuses to start beside a running copy of the user's (one another program started): wait for it to
      # end, five minutes at most.
      for _ in $(seq 1 300); do pgrep -x pindro >/dev/null || break; sleep 1; done
      figures=$(measure "$folder" || true)
      [ -n "$figures" ] && break
      echo "run $i of $side, attempt $attempt: failed, or no title frame or no file opened" >&2
      sleep 10
    done
    [ -z "$figures" ] && continue
    echo "$side $figures" >>"$results"
    echo "run $i of $side: $figures ms" >&2
  done
done

# Median, least and greatest of one column of one side.
summary() {
  awk -v side="$1" -v col="$2" '$1 == side { print $col }' "$results" | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "none"; exit }
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s %d %d %d\n", median, v[1], v[NR], NR
    }'
}

for col in 2 3 4; do
  what="launch to the first title frame"
  [ "$col" = 3 ] && what="window's creation to the first title frame"
  [ "$col" = 4 ] && what="window's creation to the game's first file"
  read -r medA minA maxA nA <<<"$(summary A $col)"
  read -r medB minB maxB nB <<<"$(summary B $col)"
  echo "$what:"
  echo "  A $a: median $medA ms, $minA to $maxA ms over $nA runs"
  echo "  B $b: median $medB ms, $minB to $maxB ms over $nB runs"
  awk -v a="$medA" -v b="$medB" 'BEGIN { if (a > 0) printf "  B against A: %+.1f ms (%+.1f %%)\n", b - a, 100 * (b - a) / a }'
done
