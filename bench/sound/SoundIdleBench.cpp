// The sound stack at rest: the processor time the sound threads take (the engine's sound worker, the layer's
// mixing thread and SDL's audio thread, playing into SDL's dummy output in real time) with nothing playing, against
// the same with 32 looping voices. Idle is measured from a second and a half after the voices went, as the output
// closes its device after a second of silence. The main thread sleeps through each window of wall time, so the
// process's processor time over a window is the sound threads'. The two cases take turns, each first in every
// other round. Counters: idle_core and voices_core (shares of one core), ratio (idle over voices; the aim is at
// most 0.1).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvSoundInternal.h"
#include "SoundBenchDecode.h"

namespace {

constexpr int kVoices = 32;
constexpr double kWindowSeconds = 1.0;
constexpr int kRounds = 4;

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SleepSeconds(double seconds) {
  timespec t{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Share of one core the process takes over a window of wall time.
double CoreShareOverWindow() {
  const double cpu0 = ProcessCpuSeconds(), wall0 = benchturns::Seconds();
  SleepSeconds(kWindowSeconds);
  return (ProcessCpuSeconds() - cpu0) / (benchturns::Seconds() - wall0);
}

void BM_SoundThreadsIdleAgainst32Voices(benchmark::State& state) {
  DecodedBenchSounds();  // decoded before the sound system starts
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  SetLogOff(1);
  if (InitializeSoundSystem() != 0) {
    state.SkipWithError("sound did not start");
    return;
  }
  double idle = 0, voices = 0;
  for (auto _ : state) {
    idle = voices = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          SleepSeconds(1.5);  // what the last voices left to report, and the output's second of silence
          idle += CoreShareOverWindow();
        } else {
          std::vector<SoundBuffer*> buffers = StartLoopingBuffers(kVoices);
          SleepSeconds(0.2);
          voices += CoreShareOverWindow();
          DestroyBuffers(buffers);
        }
      }
    }
  }
  TerminateSoundSystem();
  state.counters["idle_core"] = idle / kRounds;
  state.counters["voices_core"] = voices / kRounds;
  state.counters["ratio"] = voices > 0 ? idle / voices : 0;
}
BENCHMARK(BM_SoundThreadsIdleAgainst32Voices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
