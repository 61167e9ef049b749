// The window family's millisecond clock: message times, timers and the schedule of headless input. It runs on
// the monotonic clock until a test sets it; from then on it moves only when the test advances it.
#include <atomic>
#include <chrono>

#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

std::atomic<bool> manual{false};
std::atomic<K_DWORD> manualMs{0};

K_DWORD MonotonicMs() {
  using namespace std::chrono;
  return static_cast<K_DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

K_DWORD KWindowClockMs() { return manual.load() ? manualMs.load() : MonotonicMs(); }

void KWindowTest_SetClock(K_DWORD ms) {
  manualMs.store(ms);
  manual.store(true);
}

void KWindowTest_AdvanceClock(K_DWORD ms) {
  if (!manual.load()) KWindowTest_SetClock(MonotonicMs());
  manualMs.fetch_add(ms);
}
