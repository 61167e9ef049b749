// Side-by-side timing shared by the benchmark programs: the engine and a named reference run in turns inside one
// benchmark loop, the engine first in even rounds and the reference first in odd ones, so that both meet the same
// machine load and each starts as often after the other. Times are wall time. The counters are
//   ratio       the reference's median time over the engine's (1 or more: the engine is at least as fast)
//   mean_ratio  the same of the totals, bursts of other processes included
//   engine_per_second, reference_per_second  items (pixels, files, frames...) a second of wall time
// The benchmark's own time is the engine's (manual time). Callers compare both sides' outputs once before timing.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace benchturns {

inline double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class Engine, class Reference>
void TakeTurns(benchmark::State& state, double itemsPerRound, Engine&& engine, Reference&& reference) {
  std::vector<double> engineTimes, referenceTimes;
  auto timed = [](auto&& f) {
    const double t0 = Seconds();
    f();
    benchmark::ClobberMemory();
    return Seconds() - t0;
  };
  std::int64_t round = 0;
  for (auto _ : state) {
    double te, tr;
    if (round++ % 2 == 0) {
      te = timed(engine);
      tr = timed(reference);
    } else {
      tr = timed(reference);
      te = timed(engine);
    }
    engineTimes.push_back(te);
    referenceTimes.push_back(tr);
    state.SetIterationTime(te);
  }
  double engineTotal = 0, referenceTotal = 0;
  for (double t : engineTimes) engineTotal += t;
  for (double t : referenceTimes) referenceTotal += t;
  const double me = Median(engineTimes), mr = Median(referenceTimes);
  state.counters["ratio"] = me > 0 ? mr / me : 0;
  state.counters["mean_ratio"] = engineTotal > 0 ? referenceTotal / engineTotal : 0;
  state.counters["engine_per_second"] = me > 0 ? itemsPerRound / me : 0;
  state.counters["reference_per_second"] = mr > 0 ? itemsPerRound / mr : 0;
}

}  // namespace benchturns
