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
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsBase.h"
#include "Platform/Graphics/KDirect3D9Test.h"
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

// A folder of its own that links the run folder's assets, made the working folder; false when it cannot be.
bool EnterBenchFolder(std::string* folder) {
  char pattern[] = "/tmp/pindro-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  *folder = pattern;
  const std::string run = PINDRO_RUN_DIR;
  return symlink((run + "/file").c_str(), (*folder + "/file").c_str()) == 0 &&
         symlink((run + "/SE").c_str(), (*folder + "/SE").c_str()) == 0 && chdir(folder->c_str()) == 0;
}

// Starts the game with vertical sync off for the start-up and for the running engine alike: frames are not paced.
bool StartUnpaced(PindroLoop* loop) {
  SetVerticalSyncWait(0);
  const bool started = StartPindro(loop) == 0;
  SetVerticalSyncWait(0);
  return started;
}

BenchGame& Game() {
  static BenchGame* game = [] {
    auto* g = new BenchGame;
    // Headless unless the caller names a backend: KELVO_WINDOW_BACKEND=sdl under Xvfb runs the real present.
    setenv("KELVO_WINDOW_BACKEND", "headless", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The engine's software renderer unless the caller names a device profile.
    setenv("KELVO_D3D9", "none", 0);
    if (!EnterBenchFolder(&g->folder)) return g;
    g->started = StartUnpaced(&g->loop);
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

// The OpenGL reference in a child process (ride_gl_reference), driven over two pipes.
struct GlReference {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  std::string renderer;

  GlReference() {
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(down[0], STDIN_FILENO);
      dup2(up[1], STDOUT_FILENO);
      for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
      const std::string files = std::string(PINDRO_RUN_DIR) + "/file";
      execl(RIDE_GL_REFERENCE, RIDE_GL_REFERENCE, files.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
    if (pid < 0) return;
    char c;
    while (read(fromChild, &c, 1) == 1 && c != '\n') renderer += c;
  }
  ~GlReference() {
    const std::uint32_t stop = 0;
    if (toChild >= 0) {
      [[maybe_unused]] ssize_t ignored = write(toChild, &stop, sizeof stop);
      close(toChild);
    }
    if (fromChild >= 0) close(fromChild);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  bool Ready() const { return pid > 0 && !renderer.empty() && renderer != "failed"; }

  // Draws `frames` frames of the state in the child; its wall time in seconds, or a negative value on failure.
  double Draw(const sdl_ride::RideFrameState& frame, std::uint32_t frames) {
    if (write(toChild, &frames, sizeof frames) != static_cast<ssize_t>(sizeof frames) ||
        write(toChild, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
      return -1;
    double seconds = -1;
    auto* at = reinterpret_cast<char*>(&seconds);
    std::size_t left = sizeof seconds;
    while (left > 0) {
      const ssize_t n = read(fromChild, at, left);
      if (n <= 0) return -1;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    return seconds;
  }
};

// The ride frame in the SDL window backend's real 640x480 window, on the software renderer (`none`) and on the
// layer's Direct3D 9 device (`fixed`, `shaders`), against SDL2's OpenGL renderer (Mesa's llvmpipe under Xvfb)
// drawing the same ride frame (same pictures, places and blends, texts as glyph quads) into a 640x480 window of its
// own in a child process; vertical sync off on both sides. Each round the game steps one frame and the child draws
// that frame's state once, in turns (the game first in even rounds). Each profile's game is started and ended
// within its benchmark, one after another in one process (bench/game/ride_window.sh runs them under one Xvfb).
// Needs a display; skipped without one.
void BM_RideFrameInWindowAgainstOpenGl(benchmark::State& state, K_D3D9Profile profile) {
  setenv("KELVO_WINDOW_BACKEND", "sdl", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display for the windows (run under Xvfb)");
    return;
  }
  GlReference reference;
  if (!reference.Ready()) {
    state.SkipWithError(("the OpenGL reference did not start: " + reference.renderer).c_str());
    return;
  }
  std::string folder;
  PindroLoop loop{};
  K_TestD3D9SetProfile(profile);
  const bool started = EnterBenchFolder(&folder) && StartUnpaced(&loop);
  if (!started || !StartRide(&loop)) {
    // The engine's log tells why.
    if (FILE* log = std::fopen("Log.txt", "rb")) {
      char line[512];
      while (std::fgets(line, sizeof line, log) != nullptr) std::fputs(line, stderr);
      std::fclose(log);
    }
    state.SkipWithError("the game could not start");
  } else {
    std::vector<double> rideTimes, referenceTimes;
    double rideTotal = 0, referenceTotal = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
      double ride = 0, same = 0;
      bool stepped = true;
      const sdl_ride::RideFrameState frame = sdl_ride::StateOf(loop.game);
      auto rideFrame = [&] {
        const double t0 = benchturns::Seconds();
        stepped = StepPindroFrame(&loop);
        ride = benchturns::Seconds() - t0;
      };
      auto referenceFrame = [&] { same = reference.Draw(frame, 1); };
      if (round++ % 2 == 0) {
        rideFrame();
        referenceFrame();
      } else {
        referenceFrame();
        rideFrame();
      }
      if (!stepped || same < 0) {
        state.SkipWithError(!stepped ? "the frame loop ended" : "the OpenGL reference stopped");
        break;
      }
      state.SetIterationTime(ride);
      rideTimes.push_back(ride);
      referenceTimes.push_back(same);
      rideTotal += ride;
      referenceTotal += same;
      if (loop.screenState != 1 && !StartRide(&loop)) {
        state.SkipWithError("no ride could be started");
        break;
      }
      TypeStopAtOnce(loop.game);
    }
    const double rideMedian = benchturns::Median(rideTimes);
    state.counters["ride_frames_per_second"] = rideTotal > 0 ? rideTimes.size() / rideTotal : 0;
    state.counters["opengl_frames_per_second"] = referenceTotal > 0 ? referenceTimes.size() / referenceTotal : 0;
    state.counters["ratio"] = rideMedian > 0 ? benchturns::Median(referenceTimes) / rideMedian : 0;
    state.SetLabel(reference.renderer);
  }
  if (started) EndPindro(&loop);
  K_TestD3D9Reset();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}
BENCHMARK_CAPTURE(BM_RideFrameInWindowAgainstOpenGl, none, K_D3D9Profile::None)
    ->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RideFrameInWindowAgainstOpenGl, fixed, K_D3D9Profile::Fixed)
    ->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RideFrameInWindowAgainstOpenGl, shaders, K_D3D9Profile::Shaders)
    ->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
