// The on-screen log's start rules, its font (made at the first draw, made again after it was deleted, released
// through the handle-deletion forwarder), and the present's save and restore of the draw settings around its
// drawing.
#include "Library/Main/KvFont.h"
#include "Library/Main/KvMovie.h"
#include "ScreenFixture.h"

namespace {

using OnScreenLogTest = ScreenFixture;

TEST_F(OnScreenLogTest, StartsOnlyOnceGraphicsAndTheWindowExist) {
  // No DirectDraw object yet: not started, and drawing does nothing.
  EXPECT_EQ(-1, InitializeOnScreenLog());
  EXPECT_EQ(0, DrawOnScreenLog());
  EXPECT_EQ(0, IsOnScreenLogEnabled());
  EXPECT_EQ(0, OnScreenLog.Initialised);

  StartGraphics(16);
  std::memset(OnScreenLog.Lines, 'x', sizeof OnScreenLog.Lines);
  OnScreenLog.FontSize = 3;
  ASSERT_EQ(0, InitializeOnScreenLog());
  EXPECT_EQ(1, OnScreenLog.Initialised);
  EXPECT_EQ(16, OnScreenLog.FontSize);
  EXPECT_EQ(-1, OnScreenLog.FontHandle);
  EXPECT_EQ(1, OnScreenLog.FontMissing);
  EXPECT_EQ(0, OnScreenLog.Enabled);
  EXPECT_EQ(4, OnScreenLog.EdgeSetting);
  EXPECT_EQ('\0', OnScreenLog.Lines[0][0]);
  EXPECT_EQ('\0', OnScreenLog.Lines[kOnScreenLogLines - 1][kOnScreenLogLineBytes - 1]);
  // A second start keeps what is there.
  OnScreenLog.Enabled = 1;
  EXPECT_EQ(0, InitializeOnScreenLog());
  EXPECT_EQ(1, OnScreenLog.Enabled);

  // The first draw makes the log's font; a font deleted from outside raises the flag, and the next draw makes a
  // new one.
  EXPECT_EQ(0, DrawOnScreenLog());
  ASSERT_EQ(0, OnScreenLog.FontMissing);
  const int first = OnScreenLog.FontHandle;
  EXPECT_EQ(1, IsFontHandleValid(first));
  EXPECT_EQ(0, DeleteHandleForwarder(first));
  EXPECT_EQ(1, OnScreenLog.FontMissing);
  EXPECT_EQ(0, DrawOnScreenLog());
  ASSERT_EQ(0, OnScreenLog.FontMissing);
  const int second = OnScreenLog.FontHandle;
  EXPECT_EQ(1, IsFontHandleValid(second));

  // Shut-down deletes the font through the forwarder.
  EXPECT_EQ(0, TerminateOnScreenLog());
  EXPECT_EQ(0, IsFontHandleValid(second));
  EXPECT_EQ(0, OnScreenLog.Initialised);
  EXPECT_EQ(-1, OnScreenLog.FontHandle);
  EXPECT_EQ(1, OnScreenLog.FontMissing);
  EXPECT_EQ(0, TerminateOnScreenLog());

  // Without the main window it cannot start either.
  K_HWND window = WinState.MainWindow;
  WinState.MainWindow = nullptr;
  EXPECT_EQ(0, CanDrawLogOnScreen());
  EXPECT_EQ(-1, InitializeOnScreenLog());
  WinState.MainWindow = window;
}

TEST_F(OnScreenLogTest, PresentRestoresTheDrawSettingsAroundTheLog) {
  StartGraphics(32);
  ASSERT_EQ(0, InitializeOnScreenLog());
  OnScreenLog.Enabled = 1;
  ASSERT_EQ(0, SetDrawClipRect(-5, 20, 300, 900));
  SetDrawBlending(1, 100);
  SetDrawBrightness(10, 20, 30);

  ASSERT_EQ(0, PresentFrame());
  const K_RECT& a = GraphicsBase.Draw.DrawArea;
  EXPECT_EQ((std::vector<int>{0, 20, 300, 480}), (std::vector<int>{a.left, a.top, a.right, a.bottom}));
  // The caller's own arguments stay saved for device recovery, not the clipped area.
  const K_RECT& raw = Screen.SavedDrawArea;
  EXPECT_EQ((std::vector<int>{-5, 20, 300, 900}), (std::vector<int>{raw.left, raw.top, raw.right, raw.bottom}));
  EXPECT_EQ(1, GraphicsBase.Draw.BlendMode);
  EXPECT_EQ(100, GraphicsBase.Draw.BlendParam);
  EXPECT_EQ(0x0A141Eu, GraphicsBase.Draw.DrawBright);
  EXPECT_EQ(0x0A141Eu, g_MemImgDrawState.DrawBright);
  EXPECT_EQ(20, g_MemImgDrawState.DrawArea.top);
  EXPECT_EQ(0, GraphicsDisplay.OnScreenLogDrawing);
  EXPECT_EQ(0, IsPresentInProgress());
}

}  // namespace
