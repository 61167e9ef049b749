#!/usr/bin/env bash
# The idle cost: the game at its title and the minimal SDL program (a changing 640x480 frame presented at 60 Hz with
# the same renderer: SDL's software renderer on the window system's shared-memory surface, as the game's window
# uses; SDL_RENDER_DRIVER names another for the minimal program), each run in turn under one X server (xvfb-run with the screen KELVO_IDLE_SCREEN, default
# 1280x1024x24, on which the full-screen game covers the whole screen; unless DISPLAY is set and
# KELVO_IDLE_USE_DISPLAY=1), their processor time (user + system, every thread, from /proc/<pid>/stat) taken over
# SECONDS seconds (default 20) after 3 s of settling. Prints each program's share of one core and "ratio", the
# game's time over the minimal program's.
# Usage: bench/idle/idle.sh <release build folder> [seconds]   (the folder holds run/pindro and
#        bench/idle/minimal_sdl_present, e.g. build/bench)
set -euo pipefail
build=$(cd "${1:?the release build folder}" && pwd)
seconds=${2:-20}
if [ "${KELVO_IDLE_INNER:-}" != 1 ]; then
  if [ "${KELVO_IDLE_USE_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    KELVO_IDLE_INNER=1 exec "$0" "$build" "$seconds"
  fi
  KELVO_IDLE_INNER=1 exec xvfb-run -a -s "-screen 0 ${KELVO_IDLE_SCREEN:-1280x1024x24}" "$0" "$build" "$seconds"
fi

. "$(dirname "$0")/measure.sh"

run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
ln -s "$build/run/file" "$run/file"
ln -s "$build/run/SE" "$run/SE"
game=$(cd "$run" && SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}" measure 3 "$build/run/pindro")
minimal=$(SDL_RENDER_DRIVER="${SDL_RENDER_DRIVER:-software}" SDL_FRAMEBUFFER_ACCELERATION=0 \
  measure 3 "$build/bench/idle/minimal_sdl_present" $((seconds + 10)))
awk -v g="$game" -v m="$minimal" -v t="$ticks" -v s="$seconds" 'BEGIN {
  printf "game at the title:     %5.1f%% of a core\n", 100 * g / t / s
  printf "minimal SDL program:   %5.1f%% of a core\n", 100 * m / t / s
  if (m > 0) printf "ratio (game / minimal): %.2f\n", g / m
}'
