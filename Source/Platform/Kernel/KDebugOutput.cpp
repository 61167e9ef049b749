// Debugger output. No debugger listens on Linux, so texts are dropped unless a test captures them.
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

struct DebugOutputState {
  std::mutex Mutex;
  std::string Captured;
};
DebugOutputState debugOutput;
std::atomic<bool> capturing{false};

}  // namespace

void K_OutputDebugStringA(const char* text) {
  if (text == nullptr || !capturing.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(debugOutput.Mutex);
  try {
    debugOutput.Captured += text;
  } catch (const std::bad_alloc&) {
    // Debugger output is best effort; a test that fills memory loses its capture, never the caller.
  }
}

void K_TestCaptureDebugOutput(bool capture) { capturing.store(capture, std::memory_order_release); }

std::string K_TestReadDebugOutput() {
  std::lock_guard<std::mutex> guard(debugOutput.Mutex);
  return debugOutput.Captured;
}

void K_TestClearDebugOutput() {
  std::lock_guard<std::mutex> guard(debugOutput.Mutex);
  debugOutput.Captured.clear();
}
