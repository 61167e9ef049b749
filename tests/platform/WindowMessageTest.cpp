// Message order of the window manager on the headless backend, as a recording window procedure sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Kernel/KKernel.h"
#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class WindowMessageTest : public WindowFixture {};

TEST_F(WindowMessageTest, CreationSendsCreateSizeMoveThenActivatesWhenVisible) {
  // Caption 20 and border 3 on each side: the client starts at (103, 73) and is 640x460.
  K_HWND hidden = Create();
  ASSERT_NE(hidden, nullptr);
  // A hidden window gets no activation, so nothing is active after it.
  EXPECT_EQ(Take(), (Lines{"CREATE", "SIZE 0 640x460", "MOVE 103,73"}));
  EXPECT_EQ(K_GetActiveWindow(), nullptr);

  K_HWND shown = Create(K_WS_POPUP | K_WS_VISIBLE, 0, 10, 20, 320, 240);
  ASSERT_NE(shown, nullptr);
  // Only the visible window is activated, after its geometry messages.
  EXPECT_EQ(Take(), (Lines{"CREATE", "SIZE 0 320x240", "MOVE 10,20", "ACTIVATEAPP 1", "ACTIVATEAPP 1",
                           "ACTIVATE 1 0"}));
  EXPECT_EQ(K_GetActiveWindow(), shown);
  EXPECT_NE(hidden, shown);
}

TEST_F(WindowMessageTest, CreateReturningMinusOneGivesNoWindow) {
  // Only WM_CREATE is claimed; handled stays false for every other message.
  recorder.hook = [](K_HWND, K_UINT message, K_WPARAM, K_LPARAM, bool* handled) -> K_LRESULT {
    *handled = message == K_WM_CREATE;
    return -1;
  };
  EXPECT_EQ(Create(), nullptr);
  // Creation stops at the refused CREATE: no SIZE or MOVE follows.
  EXPECT_EQ(Take(), (Lines{"CREATE"}));
}

TEST_F(WindowMessageTest, ShowStatesSendSizeAndActivationInOrder) {
  K_HWND w = Create(K_WS_POPUP, 0, 10, 10, 200, 100);
  Take();
  struct Step {
    const char* name;
    int command;
    Lines expected;
    bool visible, iconic, zoomed;
    bool active;
  };
  const Step steps[] = {
      {"show activates", K_SW_SHOW, {"ACTIVATEAPP 1", "ACTIVATE 1 0"}, true, false, false, true},
      {"show again does nothing", K_SW_SHOW, {}, true, false, false, true},
      {"minimise deactivates with the high word", K_SW_MINIMIZE, {"SIZE 1 0x0", "ACTIVATE 0 1", "ACTIVATEAPP 0"},
       true, true, false, false},
      {"restore reactivates", K_SW_RESTORE, {"SIZE 0 200x100", "ACTIVATEAPP 1", "ACTIVATE 1 0"}, true, false, false,
       true},
      {"minimised but keeping the activation", K_SW_SHOWMINIMIZED, {"SIZE 1 0x0"}, true, true, false, true},
      {"restoring the focused one ends with WA_ACTIVE", K_SW_RESTORE, {"SIZE 0 200x100", "ACTIVATE 1 0"}, true,
       false, false, true},
      {"maximise fills the virtual screen", K_SW_MAXIMIZE, {"SIZE 2 1920x1080", "MOVE 0,0"}, true, false, true, true},
      {"restore from maximised", K_SW_RESTORE, {"SIZE 0 200x100", "MOVE 10,10"}, true, false, false, true},
      {"hide deactivates", K_SW_HIDE, {"ACTIVATE 0 0", "ACTIVATEAPP 0"}, false, false, false, false},
      {"show without activation", K_SW_SHOWNA, {}, true, false, false, false},
  };
  // Steps run in order on one window, each from the state the step before left; SIZE's first
  // number is 0 restored, 1 minimised, 2 maximised, and SW_SHOWMINIMIZED keeps activation, so the
  // next restore sends ACTIVATE without ACTIVATEAPP.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    K_ShowWindow(w, step.command);
    EXPECT_EQ(Take(), step.expected);
    EXPECT_EQ(K_IsWindowVisible(w) != 0, step.visible);
    EXPECT_EQ(K_IsIconic(w) != 0, step.iconic);
    EXPECT_EQ(K_IsZoomed(w) != 0, step.zoomed);
    EXPECT_EQ(K_GetActiveWindow() == w, step.active);
  }
}

TEST_F(WindowMessageTest, SetWindowPosAndMoveWindowReportOnlyWhatChanged) {
  K_HWND w = Create(K_WS_POPUP, 0, 0, 0, 200, 100);
  Take();
  struct Step {
    const char* name;
    int x, y, width, height;
    K_UINT flags;
    Lines expected;
  };
  // Each step compares with the geometry the step before left, so only what differs is reported.
  const Step steps[] = {
      {"nothing changes", 0, 0, 200, 100, K_SWP_NOZORDER | K_SWP_NOACTIVATE, {}},
      {"move only", 5, 6, 200, 100, K_SWP_NOZORDER | K_SWP_NOACTIVATE, {"MOVE 5,6"}},
      {"size only, position ignored", 99, 99, 300, 150, K_SWP_NOMOVE | K_SWP_NOZORDER | K_SWP_NOACTIVATE,
       {"SIZE 0 300x150"}},
      {"both", 7, 8, 310, 160, K_SWP_NOZORDER | K_SWP_NOACTIVATE, {"SIZE 0 310x160", "MOVE 7,8"}},
      {"flags that keep both", 0, 0, 0, 0, K_SWP_NOMOVE | K_SWP_NOSIZE | K_SWP_NOZORDER | K_SWP_NOACTIVATE, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    K_SetWindowPos(w, nullptr, step.x, step.y, step.width, step.height, step.flags);
    EXPECT_EQ(Take(), step.expected);
  }
  // Same place and size as the last step: no message.
  K_MoveWindow(w, 7, 8, 310, 160, K_FALSE);
  EXPECT_EQ(Take(), Lines{});
  // Only the position differs, so only MOVE is sent.
  K_MoveWindow(w, 0, 0, 310, 160, K_TRUE);
  EXPECT_EQ(Take(), Lines{"MOVE 0,0"});
  // A style change shows at the next geometry call: the frame now takes caption and borders.
  K_SetWindowLongA(w, K_GWL_STYLE, static_cast<K_LONG>(K_WS_POPUP | K_WS_CAPTION));
  EXPECT_EQ(Take(), Lines{});
  K_SetWindowPos(w, nullptr, 0, 0, 0, 0, K_SWP_NOMOVE | K_SWP_NOSIZE | K_SWP_NOZORDER | K_SWP_NOACTIVATE);
  // With caption 20 and borders 3 the 310x160 frame leaves a client of 310-6 = 304 by 160-20-6 =
  // 134 at (0+3, 0+20+3) = (3,23).
  EXPECT_EQ(Take(), (Lines{"SIZE 0 304x134", "MOVE 3,23"}));
}

TEST_F(WindowMessageTest, FocusLossIsSentBeforeWaitingPostedMessages) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_UpdateWindow(w);
  Take();
  // Two posted messages wait before the focus loss.
  K_PostMessageA(w, K_WM_USER + 1, 0, 0);
  K_PostMessageA(w, K_WM_USER + 2, 0, 0);
  KWindowTest_Focus(w, false);
  // PumpAll lists only retrieved messages; Take shows the procedure got the sent activation loss
  // before them.
  EXPECT_EQ(PumpAll(), (Lines{"USER+1 0", "USER+2 0"}));
  EXPECT_EQ(Take(), (Lines{"ACTIVATE 0 0", "ACTIVATEAPP 0", "USER+1 0", "USER+2 0"}));
  EXPECT_EQ(K_GetActiveWindow(), nullptr);

  KWindowTest_Focus(w, true);
  EXPECT_EQ(PumpAll(), Lines{});
  // Regaining focus needs no retrieved message: ACTIVATEAPP and ACTIVATE are sent during the pump.
  EXPECT_EQ(Take(), (Lines{"ACTIVATEAPP 1", "ACTIVATE 1 0"}));
}

TEST_F(WindowMessageTest, SentMessagesAreDeliveredAlsoWithoutRemoval) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_UpdateWindow(w);
  Take();
  KWindowTest_Focus(w, false);
  K_MSG msg;
  // Nothing is there to return, yet the peek delivers the sent activation messages to the
  // procedure.
  EXPECT_FALSE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_NOREMOVE));
  EXPECT_EQ(Take(), (Lines{"ACTIVATE 0 0", "ACTIVATEAPP 0"}));
}

TEST_F(WindowMessageTest, QuitPaintAndTimersComeAfterPostedMessagesAndFollowFilters) {
  K_HWND w = Create(K_WS_POPUP);
  K_ShowWindow(w, K_SW_SHOWNA);  // visible and invalid
  Take();
  // After these calls the queue holds a due timer, a quit request, a posted window message, a
  // thread message and the paint of the invalid window.
  K_SetTimer(w, 7, 100, nullptr);
  K_TestAdvanceClock(100);
  K_PostQuitMessage(3);
  K_PostMessageA(w, K_WM_USER, 1, 0);
  K_PostThreadMessageA(K_GetCurrentThreadId(), K_WM_USER, 2, 0);

  K_MSG msg;
  // Without removal the first message stays.
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_NOREMOVE));
  EXPECT_EQ(Describe(msg.message, msg.wParam, msg.lParam), "USER+0 1");
  // The thread filter sees only the thread message and WM_QUIT.
  ASSERT_TRUE(K_PeekMessageA(&msg, K_HWND_THREAD_MESSAGES, 0, 0, K_PM_REMOVE));
  EXPECT_EQ(Describe(msg.message, msg.wParam, msg.lParam), "USER+0 2");
  EXPECT_EQ(msg.hwnd, nullptr);
  // A window filter never sees WM_QUIT: after the posted message comes the paint, then the timer.
  ASSERT_TRUE(K_PeekMessageA(&msg, w, 0, 0, K_PM_REMOVE));
  EXPECT_EQ(Describe(msg.message, msg.wParam, msg.lParam), "USER+0 1");
  ASSERT_TRUE(K_PeekMessageA(&msg, w, 0, 0, K_PM_REMOVE));
  EXPECT_EQ(msg.message, K_WM_PAINT);
  // A range filter skips the paint.
  ASSERT_TRUE(K_PeekMessageA(&msg, w, K_WM_TIMER, K_WM_TIMER, K_PM_REMOVE));
  EXPECT_EQ(Describe(msg.message, msg.wParam, msg.lParam), "TIMER 7");
  // Unfiltered: WM_QUIT (window NULL) before the paint, then the paint until it is validated.
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE));
  EXPECT_EQ(Describe(msg.message, msg.wParam, msg.lParam), "QUIT 3");
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(PumpAll(), Lines{"PAINT"});
  EXPECT_EQ(Take(), Lines{"PAINT"});
  // The timer is due again only after its period.
  EXPECT_EQ(PumpAll(), Lines{});
  // The timer's period started again when it was retrieved, so 99 ms is one short.
  K_TestAdvanceClock(99);
  EXPECT_EQ(PumpAll(), Lines{});
  K_TestAdvanceClock(1);
  EXPECT_EQ(PumpAll(), Lines{"TIMER 7"});
  EXPECT_TRUE(K_KillTimer(w, 7));
  // After KillTimer no WM_TIMER comes, however far the clock goes.
  K_TestAdvanceClock(500);
  EXPECT_EQ(PumpAll(), Lines{});
}

// Timer callbacks get no context pointer, so the test's vector is reached through this global
// while the test runs.
std::vector<std::string>* timerCalls = nullptr;
void RecordTimer(K_HWND, K_UINT message, K_UINT_PTR id, K_DWORD) {
  timerCalls->push_back(Describe(message, id, 0));
}

TEST_F(WindowMessageTest, TimerProcRunsInsideDispatch) {
  std::vector<std::string> calls;
  timerCalls = &calls;
  // With no window the call picks the timer's id and returns it, so 0 would mean failure.
  K_UINT_PTR id = K_SetTimer(nullptr, 0, 50, RecordTimer);
  ASSERT_NE(id, 0u);
  K_TestAdvanceClock(50);
  K_MSG msg;
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE));
  EXPECT_EQ(msg.message, K_WM_TIMER);
  // Retrieval alone does not run the callback.
  EXPECT_TRUE(calls.empty());
  K_DispatchMessageA(&msg);
  EXPECT_EQ(calls, Lines{Describe(K_WM_TIMER, id, 0)});
  K_KillTimer(nullptr, id);
  timerCalls = nullptr;
}

TEST_F(WindowMessageTest, UpdateWindowPaintsAtOnceOnlyWhenInvalid) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  Take();
  // A new visible window starts invalid, so UpdateWindow sends PAINT at once, without a pump.
  K_UpdateWindow(w);
  EXPECT_EQ(Take(), Lines{"PAINT"});
  K_UpdateWindow(w);  // DefWindowProcA validated it
  EXPECT_EQ(Take(), Lines{});
  // Invalidating again makes the next UpdateWindow paint.
  K_InvalidateRect(w, nullptr, K_FALSE);
  K_UpdateWindow(w);
  EXPECT_EQ(Take(), Lines{"PAINT"});
}

TEST_F(WindowMessageTest, DestroyingTheActiveWindowDeactivatesFirstAndDropsItsMessages) {
  K_HWND other = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  Take();
  K_PostMessageA(w, K_WM_USER + 5, 0, 0);
  K_SetTimer(w, 1, 10, nullptr);
  ASSERT_TRUE(K_DestroyWindow(w));
  // The other window of the process takes over: no ACTIVATEAPP.
  EXPECT_EQ(Take(), (Lines{"ACTIVATE 0 0", "ACTIVATE 1 0", "DESTROY"}));
  EXPECT_EQ(K_GetActiveWindow(), other);
  EXPECT_FALSE(K_IsWindow(w));
  // The handle is gone, so posting to it fails.
  EXPECT_FALSE(K_PostMessageA(w, K_WM_USER, 0, 0));
  K_TestAdvanceClock(20);
  EXPECT_EQ(PumpAll(), Lines{"PAINT"});  // the other window's first paint; nothing of the destroyed one

  ASSERT_TRUE(K_DestroyWindow(other));
  // The first PAINT is the record of the pump above, never taken; destroying the last active
  // window also ends the app's activation.
  EXPECT_EQ(Take(), (Lines{"PAINT", "ACTIVATE 0 0", "ACTIVATEAPP 0", "DESTROY"}));
  EXPECT_EQ(K_GetActiveWindow(), nullptr);
  // Handles are never reused.
  K_HWND again = Create();
  EXPECT_NE(again, w);
  EXPECT_NE(again, other);
}

TEST_F(WindowMessageTest, CloseRequestsReachWmCloseAndDestroy) {
  struct Case {
    const char* name;
    void (*cause)(K_HWND);
    Lines expected;
  };
  // Every route ends the same way: SC_CLOSE (F060), WM_CLOSE, deactivation, destruction.
  const Case cases[] = {
      {"SC_CLOSE", [](K_HWND w) { K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_CLOSE, 0); },
       {"SYSCOMMAND F060", "CLOSE", "ACTIVATE 0 0", "ACTIVATEAPP 0", "DESTROY"}},
      {"backend close", [](K_HWND w) { KWindowTest_Close(w); },
       {"SYSCOMMAND F060", "CLOSE", "ACTIVATE 0 0", "ACTIVATEAPP 0", "DESTROY"}},
      {"Alt+F4",
       [](K_HWND w) {
         // Alt held makes F4 a system key, and the pump turns the pair into SC_CLOSE.
         KWindowTest_Key(w, K_VK_LMENU, true);
         KWindowTest_Key(w, K_VK_F4, true);
       },
       {"SYSKEYDOWN 12", "SYSKEYDOWN 73", "SYSCOMMAND F060", "CLOSE", "ACTIVATE 0 0", "ACTIVATEAPP 0", "DESTROY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is destroyed in each case, so each starts on a fresh system and fixture.
    KWindowTest_Reset("headless");
    SetUp();
    K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
    K_UpdateWindow(w);
    Take();
    c.cause(w);
    PumpAll();
    EXPECT_EQ(Take(), c.expected);
    EXPECT_FALSE(K_IsWindow(w));
  }
}

TEST_F(WindowMessageTest, SystemCommandsWithoutModalLoops) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  Take();
  // Keyboard menu, move and size return at once with only the SYSCOMMAND recorded; no modal loop
  // runs.
  K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_KEYMENU, 0);
  K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_MOVE, 0);
  K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_SIZE, 0);
  EXPECT_EQ(Take(), (Lines{"SYSCOMMAND F100", "SYSCOMMAND F010", "SYSCOMMAND F000"}));
  K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_MINIMIZE, 0);
  EXPECT_EQ(Take(), (Lines{"SYSCOMMAND F020", "SIZE 1 0x0", "ACTIVATE 0 1", "ACTIVATEAPP 0"}));
  K_SendMessageA(w, K_WM_SYSCOMMAND, K_SC_RESTORE, 0);
  // Restore brings back the default 646x486 frame, the outer size that gives a caption-and-border
  // window a client of 640x460 (640+2x3, 460+20+2x3); this popup's client is the whole frame.
  EXPECT_EQ(Take(), (Lines{"SYSCOMMAND F120", "SIZE 0 646x486", "ACTIVATEAPP 1", "ACTIVATE 1 0"}));
}

TEST_F(WindowMessageTest, KeysAndCharactersArriveInOrder) {
  struct Case {
    const char* name;
    void (*script)(K_HWND);
    Lines expected;
  };
  const Case cases[] = {
      {"letter: the text event types it once",
       [](K_HWND w) {
         KWindowTest_Key(w, 'A', true);
         KWindowTest_Text(w, "a");
         // A's KEYUP follows the CHAR of the text event, in call order.
         KWindowTest_Key(w, 'A', false);
       },
       {"KEYDOWN 41", "CHAR 61", "KEYUP 41"}},
      {"Enter, Backspace, Tab and Escape are translated",
       [](K_HWND w) {
         // These four keys are translated to a CHAR of the same code, placed between their KEYDOWN
         // and KEYUP.
         for (K_BYTE vk : {K_VK_RETURN, K_VK_BACK, K_VK_TAB, K_VK_ESCAPE}) {
           KWindowTest_Key(w, vk, true);
           KWindowTest_Key(w, vk, false);
         }
       },
       {"KEYDOWN 0D", "CHAR 0D", "KEYUP 0D", "KEYDOWN 08", "CHAR 08", "KEYUP 08", "KEYDOWN 09", "CHAR 09",
        "KEYUP 09", "KEYDOWN 1B", "CHAR 1B", "KEYUP 1B"}},
      {"Ctrl+C",
       [](K_HWND w) {
         KWindowTest_Key(w, K_VK_LCONTROL, true);
         // With control held, C yields CHAR 03.
         KWindowTest_Key(w, 'C', true);
         KWindowTest_Key(w, 'C', false);
         KWindowTest_Key(w, K_VK_LCONTROL, false);
       },
       {"KEYDOWN 11", "KEYDOWN 43", "CHAR 03", "KEYUP 43", "KEYUP 11"}},
      {"Alt+Enter",
       [](K_HWND w) {
         // Alt turns every key message into its SYS form, the character included.
         KWindowTest_Key(w, K_VK_LMENU, true);
         KWindowTest_Key(w, K_VK_RETURN, true);
         KWindowTest_Key(w, K_VK_RETURN, false);
         KWindowTest_Key(w, K_VK_LMENU, false);
       },
       {"SYSKEYDOWN 12", "SYSKEYDOWN 0D", "SYSCHAR 0D", "SYSKEYUP 0D", "SYSKEYUP 12"}},
      {"Japanese text: one message per byte, lead byte first",
       [](K_HWND w) { KWindowTest_Text(w, "\xE3\x81\x82" "b"); },
       {"CHAR 82", "CHAR A0", "CHAR 62"}},
      {"text the code page lacks is dropped alone",
       [](K_HWND w) { KWindowTest_Text(w, "x\xF0\x9F\x98\x80y\xC3"); },
       {"CHAR 78", "CHAR 79"}},
  };
  // Multibyte text arrives as one CHAR per byte of the code page, lead byte first; text the code
  // page cannot carry is dropped without losing x and y around it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KWindowTest_Reset("headless");
    SetUp();
    // SETCURSOR lines are left out so only key and character messages are compared.
    recorder.recordSetCursor = false;
    K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
    K_UpdateWindow(w);
    Take();
    c.script(w);
    PumpAll();
    EXPECT_EQ(Take(), c.expected);
  }
}

TEST_F(WindowMessageTest, TranslatedCharacterComesBeforeLaterPostedMessages) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_UpdateWindow(w);
  Take();
  KWindowTest_Key(w, K_VK_RETURN, true);
  K_MSG msg;
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE));
  // Posted after the KEYDOWN was retrieved but before it is translated.
  K_PostMessageA(w, K_WM_USER, 9, 0);
  K_TranslateMessage(&msg);
  // The translated CHAR goes ahead of the message already waiting.
  EXPECT_EQ(PumpAll(), (Lines{"CHAR 0D", "USER+0 9"}));
}

TEST_F(WindowMessageTest, MouseMessagesUseClientCoordinatesAfterSetCursor) {
  // A frame at 100,50 with caption 20 and border 3 puts the client at 103,73.
  K_HWND w = Create(K_WS_POPUP | K_WS_CAPTION | K_WS_VISIBLE, 0, 100, 50, 646, 486);
  K_UpdateWindow(w);
  Take();
  KWindowTest_MouseMove(w, 10, 20);
  KWindowTest_MouseButton(w, 0, true, 11, 21);
  KWindowTest_MouseButton(w, 0, false, 11, 21);
  KWindowTest_Wheel(w, -2, false, 11, 21);
  // PumpAll lists retrieved mouse messages in client coordinates; the wheel's -2 notches become
  // -240.
  EXPECT_EQ(PumpAll(), (Lines{"MOUSEMOVE 10,20", "LBUTTONDOWN 11,21", "LBUTTONUP 11,21", "MOUSEWHEEL -240"}));
  // Before each move and button message the procedure is sent SETCURSOR with hit code 1 and that
  // message's number; the wheel gets none.
  EXPECT_EQ(Take(), (Lines{"SETCURSOR 1 0200", "MOUSEMOVE 10,20", "SETCURSOR 1 0201", "LBUTTONDOWN 11,21",
                           "SETCURSOR 1 0202", "LBUTTONUP 11,21", "MOUSEWHEEL -240"}));
  K_POINT p;
  K_GetCursorPos(&p);
  // Screen position is the client origin plus the last event's point: 103+11, 73+21.
  EXPECT_EQ(p.x, 103 + 11);
  EXPECT_EQ(p.y, 73 + 21);
}

TEST_F(WindowMessageTest, HeadlessInputWaitsForItsTimeOnTheClock) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_UpdateWindow(w);
  Take();
  // Stamped for 1500 on the test clock, the key arrives only once the clock has moved 500 ms
  // further, not at 499.
  KWindowTest_Key(w, 'Z', true, 1500);
  EXPECT_EQ(PumpAll(), Lines{});
  K_TestAdvanceClock(499);
  EXPECT_EQ(PumpAll(), Lines{});
  K_TestAdvanceClock(1);
  EXPECT_EQ(PumpAll(), Lines{"KEYDOWN 5A"});
}

TEST_F(WindowMessageTest, UserResizeProposesAndAppliesWhatTheProcedureLeaves) {
  recorder.hook = [](K_HWND, K_UINT message, K_WPARAM, K_LPARAM l, bool* handled) -> K_LRESULT {
    if (message != K_WM_SIZING) return 0;
    auto* r = reinterpret_cast<K_RECT*>(l);
    r->bottom = r->top + 300;  // the procedure keeps its own height
    *handled = true;
    return K_TRUE;
  };
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE, 0, 0, 0, 400, 300);
  K_UpdateWindow(w);
  Take();
  // The user drags to 500x500; the procedure's WM_SIZING leaves 500x300, which SIZE reports,
  // followed by a paint.
  KWindowTest_UserResize(w, 500, 500);
  PumpAll();
  EXPECT_EQ(Take(), (Lines{"SIZING 8", "SIZE 0 500x300", "PAINT"}));
}

TEST_F(WindowMessageTest, PostsFromOtherThreadsArriveInOrder) {
  K_HWND w = Create(K_WS_POPUP);
  Take();
  K_DWORD self = K_GetCurrentThreadId();
  std::thread poster([w, self] {
    // Fifty posts in order, then a thread message that ends the receiving loop.
    for (int i = 0; i < 50; ++i) K_PostMessageA(w, K_WM_USER, static_cast<K_WPARAM>(i), 0);
    K_PostThreadMessageA(self, K_WM_USER + 1, 50, 0);
  });
  Lines got;
  K_MSG msg;
  // GetMessage blocks until the next post arrives.
  while (K_GetMessageA(&msg, nullptr, 0, 0)) {
    got.push_back(Describe(msg.message, msg.wParam, msg.lParam));
    if (msg.message == K_WM_USER + 1) break;
  }
  poster.join();
  // 50 window posts plus the closing thread message.
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "USER+0 " + std::to_string(i));
}

TEST_F(WindowMessageTest, SendFromAnotherThreadWaitsForTheOwnersPump) {
  recorder.hook = [](K_HWND, K_UINT message, K_WPARAM w, K_LPARAM, bool* handled) -> K_LRESULT {
    *handled = message == K_WM_USER;
    return static_cast<K_LRESULT>(w * 2);
  };
  K_HWND w = Create(K_WS_POPUP);
  Take();
  // -1 marks no result yet; atomic because the sender writes it while this thread reads.
  std::atomic<K_LRESULT> result{-1};
  std::thread sender([w, &result] { result = K_SendMessageA(w, K_WM_USER, 21, 0); });
  // The message reaches the procedure inside the owner's PeekMessageA, never as a retrieved message.
  K_MSG msg;
  while (result.load() == -1) EXPECT_FALSE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE));
  sender.join();
  // The procedure returned wParam doubled: 21 x 2 = 42.
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(Take(), Lines{"USER+0 21"});
}

TEST_F(WindowMessageTest, DestroyWindowFromAnotherThreadFails) {
  K_HWND w = Create(K_WS_POPUP);
  // Starts true so the check fails unless the thread's call reported failure.
  bool destroyed = true;
  std::thread other([w, &destroyed] { destroyed = K_DestroyWindow(w) != 0; });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(K_IsWindow(w));
}

TEST_F(WindowMessageTest, APostedFloodStopsAtTheQueueLimit) {
  K_HWND w = Create(K_WS_POPUP);
  int accepted = 0;
  // Of 10,001 posts only the 10,001st is refused.
  for (int i = 0; i < 10001; ++i) accepted += K_PostMessageA(w, K_WM_USER, 0, 0) ? 1 : 0;
  EXPECT_EQ(accepted, 10000);
  // Thread messages share the full queue.
  EXPECT_FALSE(K_PostThreadMessageA(K_GetCurrentThreadId(), K_WM_USER, 0, 0));
  K_MSG msg;
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE));
  // Removing one message makes room for one more post.
  EXPECT_TRUE(K_PostMessageA(w, K_WM_USER, 0, 0));
}

}  // namespace
