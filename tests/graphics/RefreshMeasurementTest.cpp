// The display's refresh measurement, which runs beside start-up: on the settable clock it is held until the first
// vertical-sync wait needs its value and then gives the value it always gave; ending graphics before that drops it;
// a measurement begun again ends the one before; on the real clock it runs on a thread of its own and stops early
// when graphics ends.
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KKernelTest.h"
#include "ScreenFixture.h"

namespace {

using RefreshMeasurementTest = ScreenFixture;

K_LONGLONG Counter() {
  K_LARGE_INTEGER c;
  K_QueryPerformanceCounter(&c);
  return c.QuadPart;
}

constexpr K_LONGLONG kBlank = 10000000 / 60;  // counts of the 10 MHz counter between two blanks (rounded down)

TEST_F(RefreshMeasurementTest, TheFirstVerticalSyncWaitEndsTheMeasurementWithTheBlankPeriod) {
  for (K_D3D9Profile profile : {K_D3D9Profile::None, K_D3D9Profile::Shaders}) {
    SCOPED_TRACE(static_cast<int>(profile));
    K_TestD3D9SetProfile(profile);
    StartGraphics();
    // Start-up went on without waiting for it.
    EXPECT_EQ(-1, GraphicsDisplay.RefreshInterval);
    const K_LONGLONG before = Counter();
    WaitForVerticalSync();
    // One blank period of 60 Hz (the pause between rounds not taken off it), after its twelve blanks and the wait
    // that closes it, and the caller's own wait.
    EXPECT_GE(GraphicsDisplay.RefreshInterval, 16666);
    EXPECT_LE(GraphicsDisplay.RefreshInterval, 16667);
    const K_LONGLONG measured = Counter() - before;
    EXPECT_GE(measured, 12 * kBlank);
    EXPECT_LE(measured, 15 * kBlank);
    // Measured once: the next wait waits one blank.
    const K_LONGLONG next = Counter();
    WaitForVerticalSync();
    EXPECT_LE(Counter() - next, kBlank + 1);
    EXPECT_EQ(0, TerminateGraphics());
    EngineStatus.Initialised = 0;
  }
  K_TestD3D9Reset();
}

TEST_F(RefreshMeasurementTest, EndingGraphicsBeforeTheValueIsNeededDropsTheMeasurement) {
  StartGraphics();
  const K_LONGLONG before = Counter();
  EngineStatus.Initialised = 0;
  EXPECT_EQ(0, TerminateGraphics());
  EXPECT_EQ(before, Counter());
  EXPECT_EQ(nullptr, GetDirectDrawObject());
}

// A device that fails after its measurement began: start-up falls back to software and measures again; the first
// measurement must not run as well.
TEST_F(RefreshMeasurementTest, AMeasurementBegunAgainEndsTheOneBefore) {
  K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  K_TestD3D9FailCall("GetBackBuffer", 1, K_D3DERR_INVALIDCALL);
  const K_LONGLONG start = Counter();
  StartGraphics();
  EXPECT_EQ(0, IsHardwareRendering());
  // Start-up waited for neither measurement (the device's clears take a few blanks).
  const K_LONGLONG before = Counter();
  EXPECT_LT(before - start, 8 * kBlank);
  FinishRefreshMeasurement();
  EXPECT_GE(GraphicsDisplay.RefreshInterval, 16666);
  EXPECT_LE(GraphicsDisplay.RefreshInterval, 16667);
  const K_LONGLONG measured = Counter() - before;
  EXPECT_GE(measured, 12 * kBlank);
  EXPECT_LE(measured, 14 * kBlank);
  K_TestD3D9Reset();
}

// On the real clock the measurement runs on another thread while start-up goes on; ending graphics stops it
// whether it is under way or already over, and the value, when the blanks were steady enough to give one, is the
// blank period.
TEST_F(RefreshMeasurementTest, OnTheRealClockItRunsBesideAndStopsWithGraphics) {
  K_TestRemoveClock();
  StartGraphics();
  EngineStatus.Initialised = 0;
  EXPECT_EQ(0, TerminateGraphics());
  EXPECT_EQ(nullptr, GetDirectDrawObject());

  StartGraphics();
  WaitForVerticalSync();
  if (GraphicsDisplay.RefreshInterval != -1) {
    EXPECT_GE(GraphicsDisplay.RefreshInterval, 16000);
    EXPECT_LE(GraphicsDisplay.RefreshInterval, 17400);
  }
  EngineStatus.Initialised = 0;
  EXPECT_EQ(0, TerminateGraphics());
  K_TestInstallClock();
}

}  // namespace
