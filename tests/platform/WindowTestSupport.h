// Shared by the window tests: a fresh headless window system per test, a procedure that records what reaches it,
// and readable names for the messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace windowtest {

// Collects one Describe line for each message RecordingProc receives while this recorder is
// current. Tests read and empty it with Take.
struct Recorder {
  std::vector<std::string> calls;
  // What the procedure does beyond recording, for tests that need it; NULL: DefWindowProcA.
  K_LRESULT (*hook)(K_HWND, K_UINT, K_WPARAM, K_LPARAM, bool* handled) = nullptr;
  // When false, SETCURSOR is left out of calls but still goes to the hook and K_DefWindowProcA.
  bool recordSetCursor = true;
};

// RecordingProc is a plain function pointer with no way to reach a fixture, so this process-wide
// slot carries the recorder. The fixture sets it in SetUp and clears it in TearDown, and null
// means nothing is recorded.
inline Recorder*& CurrentRecorder() {
  static Recorder* recorder = nullptr;
  return recorder;
}

inline std::string Describe(K_UINT message, K_WPARAM w, K_LPARAM l) {
  char text[96];
  auto lo = [](std::uintptr_t v) { return static_cast<int>(v & 0xFFFF); };
  auto hi = [](std::uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); };
  // Sign-extends a 16-bit half so that coordinates left of or above the client print negative:
  // 0xFFFE prints as -2.
  auto sw = [](int v) { return static_cast<int>(static_cast<std::int16_t>(v)); };
  auto ul = static_cast<std::uintptr_t>(l);
  switch (message) {
    case K_WM_CREATE: return "CREATE";
    case K_WM_DESTROY: return "DESTROY";
    case K_WM_CLOSE: return "CLOSE";
    case K_WM_PAINT: return "PAINT";
    case K_WM_QUIT: std::snprintf(text, sizeof text, "QUIT %d", static_cast<int>(w)); return text;
    // Width and height are the low and high words of lParam, unsigned: 640x480 comes from
    // 0x01E00280.
    case K_WM_SIZE: std::snprintf(text, sizeof text, "SIZE %d %dx%d", static_cast<int>(w), lo(ul), hi(ul)); return text;
    case K_WM_MOVE: std::snprintf(text, sizeof text, "MOVE %d,%d", sw(lo(ul)), sw(hi(ul))); return text;
    case K_WM_ACTIVATE: std::snprintf(text, sizeof text, "ACTIVATE %d %d", lo(w), hi(w)); return text;
    case K_WM_ACTIVATEAPP: std::snprintf(text, sizeof text, "ACTIVATEAPP %d", static_cast<int>(w)); return text;
    case K_WM_TIMER: std::snprintf(text, sizeof text, "TIMER %d", static_cast<int>(w)); return text;
    case K_WM_KEYDOWN: std::snprintf(text, sizeof text, "KEYDOWN %02X", static_cast<int>(w)); return text;
    case K_WM_KEYUP: std::snprintf(text, sizeof text, "KEYUP %02X", static_cast<int>(w)); return text;
    case K_WM_SYSKEYDOWN: std::snprintf(text, sizeof text, "SYSKEYDOWN %02X", static_cast<int>(w)); return text;
    case K_WM_SYSKEYUP: std::snprintf(text, sizeof text, "SYSKEYUP %02X", static_cast<int>(w)); return text;
    case K_WM_CHAR: std::snprintf(text, sizeof text, "CHAR %02X", static_cast<int>(w)); return text;
    case K_WM_SYSCHAR: std::snprintf(text, sizeof text, "SYSCHAR %02X", static_cast<int>(w)); return text;
    // The low four bits of wParam are masked off, so 0xF012 prints as F010.
    case K_WM_SYSCOMMAND: std::snprintf(text, sizeof text, "SYSCOMMAND %04X", static_cast<int>(w & 0xFFF0)); return text;
    case K_WM_SETCURSOR: std::snprintf(text, sizeof text, "SETCURSOR %d %04X", lo(ul), hi(ul)); return text;
    case K_WM_MOUSEMOVE: std::snprintf(text, sizeof text, "MOUSEMOVE %d,%d", sw(lo(ul)), sw(hi(ul))); return text;
    case K_WM_LBUTTONDOWN: std::snprintf(text, sizeof text, "LBUTTONDOWN %d,%d", sw(lo(ul)), sw(hi(ul))); return text;
    case K_WM_LBUTTONUP: std::snprintf(text, sizeof text, "LBUTTONUP %d,%d", sw(lo(ul)), sw(hi(ul))); return text;
    case K_WM_RBUTTONDOWN: std::snprintf(text, sizeof text, "RBUTTONDOWN %d,%d", sw(lo(ul)), sw(hi(ul))); return text;
    // The signed high word of wParam: 0xFF88 prints as -120.
    case K_WM_MOUSEWHEEL: std::snprintf(text, sizeof text, "MOUSEWHEEL %d", sw(hi(w))); return text;
    case K_WM_SIZING: std::snprintf(text, sizeof text, "SIZING %d", static_cast<int>(w)); return text;
    case K_WM_DISPLAYCHANGE: std::snprintf(text, sizeof text, "DISPLAYCHANGE %d %dx%d", static_cast<int>(w), lo(ul), hi(ul)); return text;
    case K_WM_DROPFILES: return "DROPFILES";
    default:
      // Messages from K_WM_USER up print as their offset, so K_WM_USER + 5 with wParam 1 reads
      // USER+5 1.
      if (message >= K_WM_USER) {
        std::snprintf(text, sizeof text, "USER+%u %d", message - K_WM_USER, static_cast<int>(w));
        return text;
      }
      // Anything else prints its number in hex, at least four digits.
      std::snprintf(text, sizeof text, "MSG %04X", message);
      return text;
  }
}

inline K_LRESULT RecordingProc(K_HWND window, K_UINT message, K_WPARAM w, K_LPARAM l) {
  Recorder* r = CurrentRecorder();
  // Recording comes before the hook, so a message the hook handles is still listed.
  if (r != nullptr && (message != K_WM_SETCURSOR || r->recordSetCursor)) r->calls.push_back(Describe(message, w, l));
  if (r != nullptr && r->hook != nullptr) {
    bool handled = false;
    K_LRESULT result = r->hook(window, message, w, l, &handled);
    // Only a hook that sets handled replaces K_DefWindowProcA; otherwise its result is dropped.
    if (handled) return result;
  }
  return K_DefWindowProcA(window, message, w, l);
}

// A fresh headless window system with a recording class "RecordingClass" and the clock at 1000 ms.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body when the reset fails.
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    K_TestInstallClock();
    K_TestSetClockMilliseconds(1000);
    // Set before the class is registered and any window is created, so messages sent during
    // creation are recorded.
    CurrentRecorder() = &recorder;
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.hCursor = K_LoadCursorA(nullptr, K_IDC_ARROW);
    wc.lpszClassName = "RecordingClass";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
  }
  void TearDown() override {
    // Cleared before the reset, so nothing RecordingProc receives during it lands in a recorder
    // that is about to go away.
    CurrentRecorder() = nullptr;
    KWindowTest_Reset("headless");
    K_TestRemoveClock();
  }

  // The defaults make a captioned popup of the recording class at 100,50, sized 646x486.
  K_HWND Create(K_DWORD style = K_WS_POPUP | K_WS_CAPTION, K_DWORD exStyle = 0, int x = 100, int y = 50,
                int width = 646, int height = 486) {
    return K_CreateWindowExA(exStyle, "RecordingClass", "test", style, x, y, width, height, nullptr, nullptr,
                             nullptr, nullptr);
  }

  // Retrieves, translates and dispatches until nothing is left; returns what PeekMessageA handed out.
  std::vector<std::string> PumpAll(K_HWND filter = nullptr) {
    std::vector<std::string> got;
    K_MSG msg;
    // The guard ends the loop after 1000 messages in case posting never stops.
    for (int guard = 0; guard < 1000 && K_PeekMessageA(&msg, filter, 0, 0, K_PM_REMOVE); ++guard) {
      got.push_back(Describe(msg.message, msg.wParam, msg.lParam));
      // WM_QUIT is listed but neither translated nor dispatched.
      if (msg.message == K_WM_QUIT) continue;
      K_TranslateMessage(&msg);
      K_DispatchMessageA(&msg);
    }
    return got;
  }

  std::vector<std::string> Take() {
    // A moved-from vector is valid but unspecified, so clear makes it empty for certain.
    std::vector<std::string> calls = std::move(recorder.calls);
    recorder.calls.clear();
    return calls;
  }

  // Owned by the fixture; CurrentRecorder points here between SetUp and TearDown.
  Recorder recorder;
};

using Lines = std::vector<std::string>;

}  // namespace windowtest
