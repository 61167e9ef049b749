// The ride's frames through the real engine: the game's own frame step (messages, clear, ride logic, scene,
// HUD, present) on the headless window backend with vertical sync off and the real assets. Each stop is
// completed as soon as its typing phase begins, so the frames go through every phase of the route: door
// opening, typing, door closing and moving on with the next sign. Reports frames per second and the process's
// peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Library/Main/KvGraphicsBase.h"
#include "Pindro.h"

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
    setenv("KELVO_WINDOW_BACKEND", "headless", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    char pattern[] = "/tmp/pindro-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return g;
    g->folder = pattern;
    const std::string run = PINDRO_RUN_DIR;
    if (symlink((run + "/file").c_str(), (g->folder + "/file").c_str()) != 0 ||
        symlink((run + "/SE").c_str(), (g->folder + "/SE").c_str()) != 0 || chdir(g->folder.c_str()) != 0)
      return g;
    SetVerticalSyncWait(0);
    g->started = StartPindro(&g->loop) == 0;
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

void BM_RideFrame(benchmark::State& state) {
  BenchGame& g = Game();
  if (!g.started) {
    state.SkipWithError("the engine did not start");
    return;
  }
  if (!StartRide(&g.loop)) {
    state.SkipWithError("no ride could be started");
    return;
  }
  for (auto _ : state) {
    if (!StepPindroFrame(&g.loop)) {
      state.SkipWithError("the frame loop ended");
      return;
    }
    if (g.loop.screenState != 1) {  // the route is done: ride it again
      state.PauseTiming();
      bool restarted = StartRide(&g.loop);
      state.ResumeTiming();
      if (!restarted) {
        state.SkipWithError("no ride could be started");
        return;
      }
    }
    TypeStopAtOnce(g.loop.game);
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  state.counters["peak_resident_MB"] = PeakResidentMegabytes();
}
BENCHMARK(BM_RideFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
