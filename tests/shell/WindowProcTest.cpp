// The engine window's procedure, message by message.
#include <string>
#include <vector>

#include "Library/Main/KvMemory.h"
#include "ShellWindowFixture.h"

namespace {

class WindowProcTest : public ShellWindowFixture {
 protected:
  // fw and fh are the frame's extra width and height, outer size minus client size, so the tests
  // can work in client pixels.
  void SetUp() override {
    ShellWindowFixture::SetUp();
    StartWindowed();
    K_RECT window{}, client{};
    K_GetWindowRect(WinState.MainWindow, &window);
    K_GetClientRect(WinState.MainWindow, &client);
    fw = (window.right - window.left) - client.right;
    fh = (window.bottom - window.top) - client.bottom;
  }
  // Proposes a client size by the dragged edge, starting from a window at (100, 100) with a 640x480 client area.
  K_RECT Sizing(K_WPARAM edge, int clientWidth, int clientHeight) {
    K_RECT r{100, 100, 100 + 640 + fw, 100 + 480 + fh};
    const int dw = clientWidth - 640, dh = clientHeight - 480;
    const bool left = edge == K_WMSZ_LEFT || edge == K_WMSZ_TOPLEFT || edge == K_WMSZ_BOTTOMLEFT;
    const bool top = edge == K_WMSZ_TOP || edge == K_WMSZ_TOPLEFT || edge == K_WMSZ_TOPRIGHT;
    if (left) r.left -= dw; else r.right += dw;
    if (top) r.top -= dh; else r.bottom += dh;
    Send(K_WM_SIZING, edge, reinterpret_cast<K_LPARAM>(&r));
    return r;
  }
  // Takes bytes one at a time until TakeInputChar returns 0, leaving the ring empty for the next
  // case.
  std::vector<unsigned char> RingBytes() {
    std::vector<unsigned char> bytes;
    unsigned char out[2];
    while (TakeInputChar(out, 1) != 0) bytes.push_back(out[0]);
    return bytes;
  }
  int fw = 0, fh = 0;
};

TEST_F(WindowProcTest, SizingKeepsTheAspectRatioPerEdge) {
  struct Case {
    const char* name;
    K_WPARAM edge;
    int proposedW, proposedH;
    int wantW, wantH;
    double wantScale;
  };
  // A width of 800 gives a height of 800 * 480 / 640 = 600 and a scale of 1.25. For the corner
  // cases, 1000/640 = 1.5625 beats 600/480 = 1.25, and 900/480 = 1.875 beats 800/640 = 1.25.
  // Anything smaller is raised to 170x128.
  const Case cases[] = {
      {"right edge", K_WMSZ_RIGHT, 800, 480, 800, 600, 1.25},
      {"left edge", K_WMSZ_LEFT, 801, 480, 801, 600, 801.0 / 640},  // 801 * 480 / 640 = 600.75, cut
      {"bottom edge", K_WMSZ_BOTTOM, 640, 720, 960, 720, 1.5},
      {"top edge", K_WMSZ_TOP, 640, 600, 800, 600, 1.25},
      // A corner follows the side that grew more relative to the screen.
      {"corner led by width", K_WMSZ_BOTTOMRIGHT, 1000, 600, 1000, 750, 1.5625},
      {"corner led by height", K_WMSZ_TOPLEFT, 800, 900, 1200, 900, 1.875},
      {"minimum", K_WMSZ_RIGHT, 100, 480, 170, 128, 170.0 / 640},
      {"corner below the minimum", K_WMSZ_BOTTOMLEFT, 100, 60, 170, 128, 170.0 / 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_RECT r = Sizing(c.edge, c.proposedW, c.proposedH);
    EXPECT_EQ(r.right - r.left - fw, c.wantW);
    EXPECT_EQ(r.bottom - r.top - fh, c.wantH);
    EXPECT_DOUBLE_EQ(WinState.ScaleX, c.wantScale);
    EXPECT_DOUBLE_EQ(WinState.ScaleY, c.wantScale);
    // The edge opposite the dragged one stays where it was.
    const bool left = c.edge == K_WMSZ_LEFT || c.edge == K_WMSZ_TOPLEFT || c.edge == K_WMSZ_BOTTOMLEFT;
    const bool top = c.edge == K_WMSZ_TOP || c.edge == K_WMSZ_TOPLEFT || c.edge == K_WMSZ_TOPRIGHT;
    if (left) EXPECT_EQ(r.right, 100 + 640 + fw); else EXPECT_EQ(r.left, 100);
    if (top) EXPECT_EQ(r.bottom, 100 + 480 + fh); else EXPECT_EQ(r.top, 100);
  }
}

// With KeepUserSize, the aspect ratio is not enforced. The width 900 is cut to 640 * scale 1, and
// the height 300 stays.
TEST_F(WindowProcTest, SizingWithKeepUserSizeOnlyLimits) {
  WinState.KeepUserSize = 1;
  WinState.ScaleX = WinState.ScaleY = 1;
  K_RECT r = Sizing(K_WMSZ_LEFT, 900, 300);
  EXPECT_EQ(r.right - r.left - fw, 640);  // limited to screen x scale, right edge kept
  EXPECT_EQ(r.right, 100 + 640 + fw);
  EXPECT_EQ(r.bottom - r.top - fh, 300);  // below the limit: as proposed
}

TEST_F(WindowProcTest, CharactersAndEditingKeysGoIntoTheRing) {
  struct Case {
    K_UINT message;
    K_WPARAM wParam;
    std::vector<unsigned char> stored;
  };
  // 0x0A is stored as 0x0D, while 0x02 and a typed 0x1D are dropped. The editing keys arrive as
  // the codes 0x1D, 0x10 and 0x15, and a letter's WM_KEYDOWN stores nothing.
  const Case cases[] = {
      {K_WM_CHAR, 0x0A, {0x0D}},      {K_WM_CHAR, 0x02, {}},          {K_WM_CHAR, 'a', {'a'}},
      {K_WM_CHAR, 0x1B, {0x1B}},      {K_WM_CHAR, 0x16, {0x16}},      {K_WM_CHAR, 0x1D, {}},
      {K_WM_CHAR, 0xB1, {0xB1}},      {K_WM_KEYDOWN, K_VK_LEFT, {0x1D}}, {K_WM_KEYDOWN, K_VK_DELETE, {0x10}},
      {K_WM_KEYDOWN, K_VK_NEXT, {0x15}}, {K_WM_KEYDOWN, 'A', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
    Send(c.message, c.wParam);
    EXPECT_EQ(RingBytes(), c.stored);
  }
}

// Without ModeSwitchAllowed, the message goes on to DefWindowProcA and nothing is queued.
TEST_F(WindowProcTest, AltEnterArrivesAsSysCharAndNeedsModeSwitching) {
  EXPECT_EQ(Send(K_WM_SYSCHAR, 13), K_DefWindowProcA(WinState.MainWindow, K_WM_SYSCHAR, 13, 0));
  EXPECT_EQ(WinState.AltEnterPending, 0);
  WinState.ModeSwitchAllowed = 1;
  EXPECT_EQ(Send(K_WM_SYSCHAR, 13), 0);
  EXPECT_EQ(WinState.AltEnterPending, 1);
}

// A fresh window per case. A kept window survives yet still moves ClosingState to 4, while a close
// during shut-down (state 1) destroys the window and leaves the state at 1.
TEST_F(WindowProcTest, CloseWithKeepWindowOnClose) {
  struct Case {
    const char* name;
    int keep, closing;
    bool alive;
    int closingAfter;
  };
  const Case cases[] = {
      {"plain close", 0, 0, false, 4},
      {"kept window", 1, 0, true, 4},
      {"kept window during shut-down", 1, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WinState.KeepWindowOnClose = c.keep;
    WinState.ClosingState = c.closing;
    EXPECT_EQ(Send(K_WM_CLOSE), 0);
    EXPECT_EQ(K_IsWindow(WinState.MainWindow) != 0, c.alive);
    EXPECT_EQ(WinState.ClosingState, c.closingAfter);
    EXPECT_EQ(WinState.WindowDestroyed, c.alive ? 0 : 1);
  }
}

// Quit and WindowDestroyed are set either way; only the WM_QUIT message depends on NoQuitMessage.
TEST_F(WindowProcTest, DestroyQuitsAndPostsQuitUnlessSuppressed) {
  for (int noQuit = 0; noQuit < 2; ++noQuit) {
    SCOPED_TRACE(noQuit);
    TearDown();
    SetUp();
    WinState.NoQuitMessage = noQuit;
    K_DestroyWindow(WinState.MainWindow);
    EXPECT_EQ(WinState.Quit, 1);
    EXPECT_EQ(WinState.WindowDestroyed, 1);
    EXPECT_EQ(DrainMessages(K_WM_QUIT), noQuit != 0 ? 0 : 1);
  }
}

// The drop arrives as a queued message, so up to four pumps run until it is handled. Each kept
// path costs one allocated block, and ClearDroppedFiles returns them all.
TEST_F(WindowProcTest, DropOfMoreThanAThousandFilesKeepsTheFirstThousand) {
  K_DragAcceptFiles(WinState.MainWindow, 1);
  std::vector<std::string> paths;
  for (int i = 0; i < 1200; ++i) paths.push_back("/tmp/drop" + std::to_string(i) + ".txt");
  KWindowTest_Drop(WinState.MainWindow, paths, 10, 10);
  const int blocksBefore = GetAllocatedBlockCount();
  for (int i = 0; i < 4 && WinState.DroppedFileCount == 0; ++i) ProcessFrameMessagesNoLock();
  ASSERT_EQ(WinState.DroppedFileCount, 1000);
  EXPECT_EQ(GetAllocatedBlockCount() - blocksBefore, 1000);
  EXPECT_NE(std::string(WinState.DroppedFiles[0]).find("drop0.txt"), std::string::npos);
  EXPECT_NE(std::string(WinState.DroppedFiles[999]).find("drop999.txt"), std::string::npos);
  ClearDroppedFiles();
  EXPECT_EQ(GetAllocatedBlockCount(), blocksBefore);
}

// The delta is the signed high word of wParam: -120 + 240 = 120 vertically, and -360 on the
// separate horizontal total.
TEST_F(WindowProcTest, WheelTotalsAddSignedDeltas) {
  Send(K_WM_MOUSEWHEEL, static_cast<K_WPARAM>(static_cast<K_DWORD>(-120) << 16));
  Send(K_WM_MOUSEWHEEL, static_cast<K_WPARAM>(240u << 16));
  Send(K_WM_MOUSEHWHEEL, static_cast<K_WPARAM>(static_cast<K_DWORD>(-360) << 16));
  EXPECT_EQ(WinState.WheelTotal, 120);
  EXPECT_EQ(WinState.HorizontalWheelTotal, -360);
}

// Returning 1 refuses the screen saver and monitor power-down. With SystemKeyLock, SC_KEYMENU
// answers 0.
TEST_F(WindowProcTest, ScreenSaverAndMonitorPowerAreRefused) {
  EXPECT_EQ(Send(K_WM_SYSCOMMAND, K_SC_SCREENSAVE), 1);
  EXPECT_EQ(Send(K_WM_SYSCOMMAND, K_SC_MONITORPOWER | 2), 1);
  WinState.SystemKeyLock = 1;
  EXPECT_EQ(Send(K_WM_SYSCOMMAND, K_SC_KEYMENU), 0);
}

// Each change is sent twice to show the close is posted only once. A window is closed when there
// is no restore function and the mode differs, at 24 or 8 bits, or when the desktop is smaller
// than the screen. Only the larger desktop with a restore function resumes movies, once per
// message.
TEST_F(WindowProcTest, DisplayChangeBranches) {
  struct Case {
    const char* name;
    int restore;
    int bits, width, height;
    bool closes;
    int resumes;
  };
  // The screen is 640x480 at 16 bits.
  const Case cases[] = {
      {"larger desktop with a restore function", 1, 32, 1024, 768, false, 1},
      {"no restore function", 0, 32, 1024, 768, true, 0},
      {"24 bits", 1, 24, 1024, 768, true, 0},
      {"8 bits", 1, 8, 1024, 768, true, 0},
      {"smaller than the screen", 1, 32, 600, 480, true, 0},
      {"same as the screen", 0, 16, 640, 480, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ShellFakes.RestoreCallbackInstalled = c.restore;
    Send(K_WM_DISPLAYCHANGE, static_cast<K_WPARAM>(c.bits), K_MAKELPARAM(c.width, c.height));
    Send(K_WM_DISPLAYCHANGE, static_cast<K_WPARAM>(c.bits), K_MAKELPARAM(c.width, c.height));
    EXPECT_EQ(DrainMessages(K_WM_CLOSE), c.closes ? 1 : 0);  // posted once
    EXPECT_EQ(WinState.ClosePosted, c.closes ? 1 : 0);
    EXPECT_EQ(WinState.DisplayChanged, c.closes ? 0 : 1);
    EXPECT_EQ(CountShellFakeCalls("ResumeAllMovies"), 2 * c.resumes);
  }
}

// K_ShowCursor returns the count after its own decrement, so a result below -1 shows the mouse
// message had already hidden the cursor.
TEST_F(WindowProcTest, MouseMessagesHideTheCursorWhenItIsNotShown) {
  ShowMouseCursor(1);
  EXPECT_TRUE(KWindowTest_CursorVisible());
  WinState.CursorShownState = 0;
  Send(K_WM_MOUSEMOVE, 0, K_MAKELPARAM(5, 5));
  EXPECT_FALSE(KWindowTest_CursorVisible());
  EXPECT_LT(K_ShowCursor(0), -1);  // the count was already below 0
}

// Forty downs alternate left and right, but only 32 are logged; button 1 is left and 2 is right.
TEST_F(WindowProcTest, ButtonDownsAreLoggedUpTo32) {
  for (int i = 0; i < 40; ++i) Send(i % 2 == 0 ? K_WM_LBUTTONDOWN : K_WM_RBUTTONDOWN);
  Send(K_WM_MBUTTONUP);
  EXPECT_EQ(WinState.ClickCount, 32);
  EXPECT_EQ(WinState.Clicks[0].Button, 1);
  EXPECT_EQ(WinState.Clicks[1].Button, 2);
}

// Scale 2 would double the window if a refit ran, so an unchanged width proves minimising skips
// it, and the wider window after restoring proves the refit ran then.
TEST_F(WindowProcTest, MinimisingDoesNotRefitTheWindow) {
  K_RECT before{};
  K_GetWindowRect(WinState.MainWindow, &before);
  WinState.ScaleX = WinState.ScaleY = 2;  // a refit would double the window
  Send(K_WM_SIZE, K_SIZE_MINIMIZED);
  EXPECT_EQ(WinState.Minimised, 1);
  K_RECT after{};
  K_GetWindowRect(WinState.MainWindow, &after);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
  Send(K_WM_SIZE, K_SIZE_RESTORED);
  EXPECT_EQ(WinState.Minimised, 0);
  K_GetWindowRect(WinState.MainWindow, &after);
  EXPECT_GT(after.right - after.left, before.right - before.left);
}

// Maximising queues a mode switch only when switching is allowed, the window is in window mode and
// no mode change is running.
TEST_F(WindowProcTest, MaximisingRequestsAModeSwitchOnlyInWindowMode) {
  struct Case {
    const char* name;
    int allowed, windowMode, modeChange;
    int pending;
  };
  const Case cases[] = {
      {"window mode", 1, 1, 0, 1},
      {"switching not allowed", 0, 1, 0, 0},
      {"during a mode change", 1, 1, 1, 0},
      {"full screen", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinState.AltEnterPending = 0;
    WinState.ModeSwitchAllowed = c.allowed;
    WinState.WindowMode = c.windowMode;
    WinState.ModeChangeRunning = c.modeChange;
    Send(K_WM_SIZE, K_SIZE_MAXIMIZED);
    EXPECT_EQ(WinState.AltEnterPending, c.pending);
  }
  WinState.WindowMode = 1;
  WinState.ModeChangeRunning = 0;
}

}  // namespace
