#!/usr/bin/env bash
# Where start-up goes: runs the game once (under xvfb-run, 1280x1024x24, unless DISPLAY is set and
# KELVO_IDLE_USE_DISPLAY=1) in a fresh folder, stops it once its log has been quiet for two seconds (or after 20 s),
# and reads the log's millisecond stamps: the time from the window's creation to the last start-up line, and each
# step's time (a line's stamp to the next one's), the longest first.
# Usage: bench/idle/startup.sh <release build folder>   (the folder holds run/pindro, e.g. build/bench)
set -euo pipefail
build=$(cd "${1:?the release build folder}" && pwd)
if [ "${KELVO_IDLE_INNER:-}" != 1 ]; then
  if [ "${KELVO_IDLE_USE_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    KELVO_IDLE_INNER=1 exec "$0" "$build"
  fi
  KELVO_IDLE_INNER=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
ln -s "$build/run/file" "$run/file"
ln -s "$build/run/SE" "$run/SE"
(cd "$run" && SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}" exec "$build/run/pindro") >/dev/null 2>&1 &
pid=$!
last=-1
quiet=0
for _ in $(seq 1 200); do
  sleep 0.1
  size=$(stat -c %s "$run/Log.txt" 2>/dev/null || echo 0)
  if [ "$size" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$size; fi
  [ "$quiet" -ge 20 ] && break
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

# Lines are "<ms>:<text>" in code page 932; the window's creation is the line that announces it.
iconv -f CP932 -t UTF-8 "$run/Log.txt" | tr -d '\r' | awk -F: '
  /^[0-9]+:/ {
    ms[n] = $1; text[n] = substr($0, length($1) + 2); n++
  }
  END {
    first = 0
    for (i = 0; i < n; i++) if (text[i] ~ /ウインドウを作成します/) { first = i; break }
    printf "from the window'"'"'s creation to the last start-up line: %d ms\n", ms[n - 1] - ms[first]
    for (i = first; i + 1 < n; i++) printf "%6d ms  %s\n", ms[i + 1] - ms[i], text[i]
  }' | { read -r head; echo "$head"; sort -rn | head -15; }
