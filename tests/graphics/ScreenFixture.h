// Graphics brought up the way the engine does it, on the headless window backend and the settable clock: the
// engine's window (window mode, scale 1), COM, the log; graphics itself is started by each test. At the end
// graphics and the window are taken down and no engine block may be left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../foundation/LogFixture.h"
#include "EngineTestFolder.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvOnScreenLog.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Platform/Window/KWindowTest.h"
#include "SoftImagePixel.h"
#include "../support/LogText.h"

// Every graphics block back to its state at load.
inline void ResetGraphicsGlobals() {
  std::memset(&Screen, 0, sizeof Screen);
  std::memset(&GraphicsBase, 0, sizeof GraphicsBase);
  std::memset(&SoftwarePrimaryScreen, 0, sizeof SoftwarePrimaryScreen);
  GraphicsDisplay = GraphicsDisplayState{};
  OnScreenLog = OnScreenLogState{0, -1, 1, 0, 0, {}, 0, 16, 4, 0};
  SoftwareDrawTarget = nullptr;
  SoftwareBlendImage = nullptr;
}

class ScreenFixture : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseTestFolderForEngineFiles());
    ASSERT_TRUE(KWindowTest_Reset(Backend()));
    KWindowTest_SetDesktop(1920, 1080, 32);
    ResetGraphicsGlobals();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    WinState.WindowMode = 1;
    WinState.ScaleX = WinState.ScaleY = 1;
    ASSERT_EQ(0, InitializeComApartment());
    // Window start-up's timer probe polls the clock until it moves.
    K_TestSetClockReadSteps(1, 10000);
    ASSERT_EQ(0, StartUpWindow());
    K_TestSetClockReadSteps(0, 0);
    ASSERT_NE(nullptr, WinState.MainWindow);
    blocksBefore_ = GetAllocatedBlockCount();
  }

  void TearDown() override {
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    K_ChangeDisplaySettingsA(nullptr, 0);
    EXPECT_EQ(blocksBefore_, GetAllocatedBlockCount()) << "engine blocks leaked";
    EXPECT_EQ(0, K_TestGetModuleReferenceCount("d3d9.dll"));
    ShutDownWindow();
    UninitializeComApartment();
    ResetGraphicsGlobals();
    std::memset(&WinState, 0, sizeof WinState);
    EngineStatus = EngineStatusFlags{};
    KWindowTest_Reset("headless");
    LogFixture::TearDown();
  }

  // The window backend the fixture runs on.
  virtual const char* Backend() const { return "headless"; }

  // Graphics up in window mode with the engine marked initialised, as after engine start-up.
  void StartGraphics(int bits = 32) {
    Screen.ColorBitDepth = bits;
    ASSERT_EQ(0, InitializeGraphics());
    EngineStatus.Initialised = 1;
  }

  // The log with its line ends as "\n".
  std::string LogText() const {
    std::string log = ReadLog();
    std::string out;
    out.reserve(log.size());
    for (char c : log)
      if (c != '\r') out += c;
    return out;
  }

  // The texts in this order in the log; the first one missing, or "" when all are there.
  std::string FirstMissing(std::initializer_list<const char*> texts) const {
    return ::FirstMissing(LogText(), texts);
  }

  // Whether a line written now starts without an indent.
  bool LogIndentIsZero() const {
    WriteLogText("indent probe\n");
    const std::string log = ReadLog();
    const std::size_t at = log.rfind("indent probe");
    return at != std::string::npos && at > 0 && log[at - 1] != '\t';
  }

  // The window's picture as the backend last showed it, 0x00RRGGBB per pixel.
  std::vector<std::uint32_t> Presented(int* width = nullptr, int* height = nullptr) const {
    int w = 0, h = 0;
    std::vector<std::uint32_t> pixels;
    if (!KWindowTest_ReadPresented(WinState.MainWindow, &w, &h, &pixels)) return {};
    for (std::uint32_t& p : pixels) p &= 0xFFFFFF;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return pixels;
  }

  // The 32-bit primary screen's pixel (x, y) as 0x00RRGGBB.
  static std::uint32_t ScreenPixel(int x, int y) { return MemImgPixel32(SoftwarePrimaryScreen, x, y) & 0xFFFFFF; }

  // Fills the 32-bit primary screen with a pattern whose every pixel tells its position.
  static std::uint32_t PatternAt(int x, int y) { return static_cast<std::uint32_t>((x & 0x3FF) << 12 | (y & 0xFFF)); }
  static void PaintPattern() {
    for (int y = 0; y < SoftwarePrimaryScreen.Height; ++y)
      for (int x = 0; x < SoftwarePrimaryScreen.Width; ++x) {
        std::uint32_t v = PatternAt(x, y) | 0xFF000000u;
        std::memcpy(SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * 4, &v, 4);
      }
  }

  static K_LONGLONG Counter() {
    K_LARGE_INTEGER c;
    K_QueryPerformanceCounter(&c);
    return c.QuadPart;
  }

  int blocksBefore_ = 0;
};
