#!/usr/bin/env bash
# The ride frame in a real 640x480 window on the software renderer and on the Direct3D 9 device's fixed-function and
# shader profiles, each against SDL2's OpenGL renderer (Mesa's llvmpipe) drawing the same ride frame in a 640x480
# window of a child process, all under one Xvfb with vertical sync off, in one run of game_bench.
# Usage: bench/game/ride_window.sh <release build folder>   (e.g. build/bench)
set -euo pipefail
build=$(cd "${1:?the release build folder}" && pwd)
exec xvfb-run -a -s "-screen 0 1280x1024x24" env SDL_AUDIODRIVER=dummy vblank_mode=0 \
  "$build/bench/game/game_bench" --benchmark_filter='BM_RideFrameInWindowAgainstOpenGl'
