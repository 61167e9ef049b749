// Debugger output. No debugger listens on Linux: texts are dropped unless a test captures them, or unless the
// environment variable KELVO_DEBUG_OUTPUT is "stderr", which sends them, converted from code page 932 to UTF-8,
// to standard error (read once, at the first text).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KTextInternal.h"

namespace {

struct DebugOutputState {
  std::mutex Mutex;
  std::string Captured;
};
DebugOutputState debugOutput;
std::atomic<bool> capturing{false};

bool ToStandardError() {
  static const bool toStandardError = [] {
    const char* where = std::getenv("KELVO_DEBUG_OUTPUT");
    return where != nullptr && std::strcmp(where, "stderr") == 0;
  }();
  return toStandardError;
}

// One text to standard error in UTF-8; a text that is not valid code page 932 goes as it is. Texts of several
// threads do not interleave inside one text.
void WriteToStandardError(const char* text) {
  std::lock_guard<std::mutex> guard(debugOutput.Mutex);
  try {
    std::string utf8;
    if (KConvertCp932ToUtf8(text, &utf8))
      std::fputs(utf8.c_str(), stderr);
    else
      std::fputs(text, stderr);
  } catch (const std::bad_alloc&) {
    std::fputs(text, stderr);
  }
}

}  // namespace

void K_OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  if (ToStandardError()) WriteToStandardError(text);
  if (!capturing.load(std::memory_order_acquire)) return;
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
