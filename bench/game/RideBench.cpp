// The ride's frames through the real engine: the game's own frame step (messages, clear, ride logic, scene,
// HUD, present) on the headless window backend (or the one KELVO_WINDOW_BACKEND names) with vertical sync off and
// the real assets. Each stop is
// completed as soon as its typing phase begins, so the frames go through every phase of the route: door
// opening, typing, door closing and moving on with the next sign. Beside each ride frame, SDL2's software renderer
// draws the same ride frame for the ride's state (SdlRideFrame.h: the same pictures, places and blends, texts as
// glyph quads) and the generic reference frame of the software-graphics benchmarks (graphics/SdlReferenceFrame.h),
// in turns: the ride first in even rounds and last in odd ones. Reports each side's frames per second of wall
// time, "ratio" (the same-frame reference's median frame time over the ride's), "generic_ratio" (the same for the
// generic frame) and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsBase.h"
#include "Pindro.h"
#include "../BenchTurns.h"
#include "SdlRideFrame.h"
#include "graphics/SdlReferenceFrame.h"

namespace {

// The game, started once for the program in a folder of its own that links the run folder's assets.
struct BenchGame {
  bool started = false;
  std::string folder;
  PindroLoop loop;
};

BenchGame& Game() {
  static BenchGame* game = [] {
    auto* g = new BenchGame;
    // Headless unless the caller names a backend: KELVO_WINDOW_BACKEND=sdl under Xvfb runs the real present.
    setenv("KELVO_WINDOW_BACKEND", "headless", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char pattern[] = "/tmp/pindro-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return g;
    g->folder = pattern;
    const std::string run = PINDRO_RUN_DIR;
    if (symlink((run + "/file").c_str(), (g->folder + "/file").c_str()) != 0 ||
        symlink((run + "/SE").c_str(), (g->folder + "/SE").c_str()) != 0 || chdir(g->folder.c_str()) != 0)
      return g;
    // Vertical sync off for the start-up and for the running engine alike: frames are not paced.
    SetVerticalSyncWait(0);
    g->started = StartPindro(&g->loop) == 0;
    SetVerticalSyncWait(0);
    std::atexit([] {
      BenchGame& game = Game();
      if (game.started) EndPindro(&game.loop);
      std::error_code ignored;
      if (!game.folder.empty()) std::filesystem::remove_all(game.folder, ignored);
    });
    return g;
  }();
  return *game;
}

// A new ride of level 1, as Space on the level selection starts it.
bool StartRide(PindroLoop* loop) {
  DeleteTypingGame(loop->game);
  loop->game = NewTypingGame(1);
  if (loop->game == nullptr) return false;
  loop->titlePassed = true;
  loop->screenState = 1;
  loop->routeLevelId = 1;
  loop->framesSinceAction = 0;
  return true;
}

// Completes the stop as a player typing it would, once its typing phase has begun.
void TypeStopAtOnce(TypingGame* game) {
  if (game->doorPhase || game->advancing) return;
  game->typedCount = static_cast<int>(strnlen(game->targetText[game->currentRow], kRouteTextBytes));
  game->doorPhase = true;
}

double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_RideFrameAgainstSdlReference(benchmark::State& state) {
  BenchGame& g = Game();
  if (!g.started) {
    state.SkipWithError("the engine did not start");
    return;
  }
  if (!StartRide(&g.loop)) {
    state.SkipWithError("no ride could be started");
    return;
  }
  sdl_reference::SdlFrame generic;
  sdl_ride::SdlRideFrame sameFrame(std::string(PINDRO_RUN_DIR) + "/file");
  if (!sameFrame.ok) {
    state.SkipWithError("the reference could not load the ride's pictures");
    return;
  }
  std::vector<double> rideTimes, sameTimes, genericTimes;
  double rideTotal = 0, sameTotal = 0, genericTotal = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    double ride = 0, same = 0, gen = 0;
    bool stepped = true;
    auto timed = [](double& out, auto&& draw) {
      const double t0 = benchturns::Seconds();
      draw();
      benchmark::ClobberMemory();
      out = benchturns::Seconds() - t0;
    };
    auto rideFrame = [&] { timed(ride, [&] { stepped = StepPindroFrame(&g.loop); }); };
    auto sameFrameDraw = [&] { timed(same, [&] { sameFrame.Frame(g.loop.game); }); };
    auto genericFrame = [&] { timed(gen, [&] { generic.Frame(); }); };
    if (round++ % 2 == 0) {
      rideFrame();
      sameFrameDraw();
      genericFrame();
    } else {
      genericFrame();
      sameFrameDraw();
      rideFrame();
    }
    if (!stepped) {
      state.SkipWithError("the frame loop ended");
      return;
    }
    state.SetIterationTime(ride);
    rideTimes.push_back(ride);
    sameTimes.push_back(same);
    genericTimes.push_back(gen);
    rideTotal += ride;
    sameTotal += same;
    genericTotal += gen;
    // Outside the timed frames: the route is done (ride it again), or the stop's typing has begun.
    if (g.loop.screenState != 1 && !StartRide(&g.loop)) {
      state.SkipWithError("no ride could be started");
      return;
    }
    TypeStopAtOnce(g.loop.game);
  }
  auto rate = [](const std::vector<double>& times, double total) {
    return total > 0 ? static_cast<double>(times.size()) / total : 0;
  };
  const double rideMedian = benchturns::Median(rideTimes);
  state.counters["ride_frames_per_second"] = rate(rideTimes, rideTotal);
  state.counters["reference_frames_per_second"] = rate(sameTimes, sameTotal);
  state.counters["generic_frames_per_second"] = rate(genericTimes, genericTotal);
  state.counters["ratio"] = rideMedian > 0 ? benchturns::Median(sameTimes) / rideMedian : 0;
  state.counters["generic_ratio"] = rideMedian > 0 ? benchturns::Median(genericTimes) / rideMedian : 0;
  state.counters["peak_resident_MB"] = PeakResidentMegabytes();
}
BENCHMARK(BM_RideFrameAgainstSdlReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
