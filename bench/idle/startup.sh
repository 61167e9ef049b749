#!/usr/bin/env bash
# Where start-up goes: runs the game once (under xvfb-run, 1280x1024x24, unless DISPLAY is set and
# KELVO_IDLE_USE_DISPLAY=1) in a fresh folder, stops it once its log has been quiet for two seconds (or after 20 s),
# and reads the log's millisecond stamps: the time from the window's creation to the last start-up line, and each
# step's time (a line's stamp to the next one's), the longest first. It also gives the time from the launch to the
# first title frame on the wall clock: work moved before the window's creation counts there too. The first title
# frame is found without a log line of its own: the window layer's screenshot hook (KELVO_SCREENSHOT) writes the
# first frames as PNG files (on a thread of its own, so the presents do not wait for them), each dated at the moment
# it was presented; the title is the first that is not one flat colour (a flat 640x480 picture packs into a few
# hundred bytes), and its date is set against the log's on the wall clock (the log file's last change is its last
# line).
# The split is by wall time: the game reads and decodes its files (pictures, sounds, then its two fonts) from the
# moment it opens the first of them until the title is presented; an inotify watch on the asset folders dates that
# first open. Everything from the window's creation to that moment is other work: the engine's logged
# steps, its start-up after its last log line (draw screens, model manager) and the game's calls before its first
# load. Work the engine runs beside the main thread (the display's refresh measurement, the lookup volume's helper
# threads) counts where the main thread is: it adds to neither side unless the main thread waits for it. The title
# frame's own drawing and present, after the last file, still count as file time (a few milliseconds).
# Usage: bench/idle/startup.sh <release build folder>   (the folder holds run/pindro, e.g. build/bench; needs python3)
set -euo pipefail
build=$(cd "${1:?the release build folder}" && pwd)
if [ "${KELVO_IDLE_INNER:-}" != 1 ]; then
  # The game refuses a second running copy: the run takes the game lock the game tests take. This shell holds it and
  # the run does not inherit it, so that an X server left behind by xvfb-run cannot keep it.
  exec 9>/tmp/kelvo-game.lock
  flock 9
  if [ "${KELVO_IDLE_USE_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    KELVO_IDLE_INNER=1 "$0" "$build" 9>&-
  else
    KELVO_IDLE_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build" 9>&-
  fi
  exit
fi

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
ln -s "$build/run/file" "$run/file"
ln -s "$build/run/SE" "$run/SE"
frames=12
shots=""
for i in $(seq 1 $frames); do shots="$shots$i:$run/frame$i.png;"; done
# The moment the game first opens one of its files: an inotify watch on the two asset folders, read by a process
# of its own, so that the game runs untraced. It notes the wall clock when the first open is reported.
python3 - "$build/run/file" "$build/run/SE" "$run/first-read" <<'WATCH' &
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
for folder in sys.argv[1:3]:
    if libc.inotify_add_watch(fd, os.path.realpath(folder).encode(), 0x20) < 0:  # IN_OPEN
        sys.exit("cannot watch " + folder)
open(sys.argv[3] + ".ready", "w").close()
os.read(fd, 4096)
at = time.time()
with open(sys.argv[3], "w") as out:
    out.write("%.6f\n" % at)
WATCH
watcher=$!
for _ in $(seq 1 100); do [ -e "$run/first-read.ready" ] && break; sleep 0.05; done
launch=$(date +%s.%N)
(cd "$run" && SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}" KELVO_SCREENSHOT="$shots" exec "$build/run/pindro") \
  >/dev/null 2>&1 &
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
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
first_read=$(cat "$run/first-read" 2>/dev/null || true)

# The first title frame: its number and its file's time.
title=0
title_time=0
for i in $(seq 1 $frames); do
  [ -f "$run/frame$i.png" ] || continue
  if [ "$(stat -c %s "$run/frame$i.png")" -gt 4096 ]; then
    title=$i
    title_time=$(stat -c %.9Y "$run/frame$i.png")
    break
  fi
done
log_time=$(stat -c %.9Y "$run/Log.txt")

# Lines are "<ms>:<text>" in code page 932; the window's creation is the line that announces it.
iconv -f CP932 -t UTF-8 "$run/Log.txt" | tr -d '\r' | awk -F: -v title="$title" -v titleTime="$title_time" \
  -v logTime="$log_time" -v readTime="${first_read:-0}" -v launchTime="$launch" '
  /^[0-9]+:/ {
    ms[n] = $1; text[n] = substr($0, length($1) + 2); n++
  }
  END {
    first = 0
    for (i = 0; i < n; i++) if (text[i] ~ /ウインドウを作成します/) { first = i; break }
    printf "from the window'"'"'s creation to the last start-up line: %d ms\n", ms[n - 1] - ms[first]
    # The log started (logTime - its last stamp) on the wall clock; stamps are whole milliseconds.
    logStart = logTime * 1000 - ms[n - 1]
    if (title > 0) printf "from the launch to the first title frame: %d ms\n", (titleTime - launchTime) * 1000
    else printf "from the launch to the first title frame: unknown\n"
    if (title > 0 && readTime > 0) {
      at = titleTime * 1000 - logStart
      read = readTime * 1000 - logStart
      printf "from the window'"'"'s creation to the first title frame (frame %d): %d ms; the game'"'"'s files from %d ms\n", \
        title, at - ms[first], read - ms[first]
      printf "share of the steps other than the game'"'"'s file loading: %.0f %%\n", \
        (at > ms[first] ? 100 * (read - ms[first]) / (at - ms[first]) : 100)
      printf "%6d ms  %s\n", at - read, "the game reads and decodes its files, up to the first title frame"
      printf "%6d ms  %s\n", read - ms[n - 1], "from the last start-up line to the game'"'"'s first file"
    } else {
      printf "no title frame among the first frames, or no file of the game opened\n"
      printf "share of the steps other than the game'"'"'s file loading: unknown\n"
    }
    for (i = first; i + 1 < n; i++) printf "%6d ms  %s\n", ms[i + 1] - ms[i], text[i]
  }' | { for _ in 1 2 3 4; do read -r line; echo "$line"; done; sort -rn | head -15; }
