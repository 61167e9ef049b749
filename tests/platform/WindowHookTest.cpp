// The key script and screenshot hooks on the headless backend: what they accept and refuse, which presents count
// as frames, when scripted keys arrive, and what the saved PNG files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Window/KWindowHook.h"
#include "WindowHookSupport.h"
#include "WindowTestSupport.h"

using namespace windowtest;
using namespace windowhooktest;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The key script's lines.

struct ScriptCase {
  const char* name;
  std::string text;
  // Frame, virtual key and direction of each key the parser should return.
  std::vector<KWindowHookKey> keys;  // expected, in order
  // Every warning the parser must add to its message list, compared whole and in order, so one
  // extra or missing warning fails the case.
  std::vector<std::string> messages;
};

// Compares frame, virtual key and direction field by field, with no equality operator on
// KWindowHookKey; a different count fails before any element is read.
bool SameKeys(const std::vector<KWindowHookKey>& a, const std::vector<KWindowHookKey>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].frame != b[i].frame || a[i].virtualKey != b[i].virtualKey || a[i].down != b[i].down) return false;
  return true;
}

// Renders the parsed keys as "frame down|up key; " text, printed beside a failed comparison
// because SameKeys only answers true or false.
std::string DescribeKeys(const std::vector<KWindowHookKey>& keys) {
  std::string out;
  for (const KWindowHookKey& k : keys)
    out += std::to_string(k.frame) + (k.down ? " down " : " up ") + std::to_string(k.virtualKey) + "; ";
  return out;
}

TEST(WindowHookScript, LinesAreReadOrRefusedOneByOne) {
  // The comment marker comes early, yet the line is still longer than the limit, so the length
  // check must run before comments are set aside; the expected message quotes 256 bytes.
  const std::string longLine = "1 down A #" + std::string(kWindowHookMaxLineBytes, 'x');
  // Each text is parsed alone; a refused line adds one message and drops only itself, and the
  // lines after it are still read, as "2 down B" after the refused frame 0 shows.
  const ScriptCase cases[] = {
      {"plain lines in file order, frames not sorted", "5 down A\n3 up A\n", {{5, 'A', true}, {3, 'A', false}}, {}},
      {"names in any case, tabs, CRLF, comments, blank lines",
       "# title\r\n\r\n10\tdown\treturn\r\n  11 up Return # release\r\n12 down space\n",
       {{10, K_VK_RETURN, true}, {11, K_VK_RETURN, false}, {12, K_VK_SPACE, true}},
       {}},
      {"letters, digits and named keys", "1 down z\n1 down 7\n1 down ESCAPE\n1 down LEFT\n1 down F12\n",
       {{1, 'Z', true}, {1, '7', true}, {1, K_VK_ESCAPE, true}, {1, K_VK_LEFT, true}, {1, K_VK_F1 + 11, true}},
       {}},
      {"the last line needs no line break", "7 up SPACE", {{7, K_VK_SPACE, false}}, {}},
      {"frame 0 is refused", "0 down A\n2 down B\n", {{2, 'B', true}},
       {"KELVO_KEY_SCRIPT line 1: frame \"0\" is not a number from 1 to 100000000, line ignored"}},
      {"the largest frame is kept, one more is refused", "100000000 down A\n100000001 down A\n",
       {{100000000, 'A', true}},
       {"KELVO_KEY_SCRIPT line 2: frame \"100000001\" is not a number from 1 to 100000000, line ignored"}},
      {"a frame of many digits cannot overflow", "99999999999999999999999999 down A\n", {},
       {"KELVO_KEY_SCRIPT line 1: frame \"99999999999999999999999999\" is not a number from 1 to 100000000, line "
        "ignored"}},
      {"signs and letters in a frame", "-1 down A\n+4 down A\n4x down A\n", {},
       {"KELVO_KEY_SCRIPT line 1: frame \"-1\" is not a number from 1 to 100000000, line ignored",
        "KELVO_KEY_SCRIPT line 2: frame \"+4\" is not a number from 1 to 100000000, line ignored",
        "KELVO_KEY_SCRIPT line 3: frame \"4x\" is not a number from 1 to 100000000, line ignored"}},
      {"an unknown action", "4 press A\n4 DOWN A\n", {},
       {"KELVO_KEY_SCRIPT line 1: \"press\" is neither down nor up, line ignored",
        "KELVO_KEY_SCRIPT line 2: \"DOWN\" is neither down nor up, line ignored"}},
      {"an unknown key", "4 down ENTERR\n4 down AB\n4 down %s\n", {},
       {"KELVO_KEY_SCRIPT line 1: unknown key \"ENTERR\", line ignored",
        "KELVO_KEY_SCRIPT line 2: unknown key \"AB\", line ignored",
        "KELVO_KEY_SCRIPT line 3: unknown key \"%s\", line ignored"}},
      {"too few or too many words", "4 down\n4 down A B\n", {},
       {"KELVO_KEY_SCRIPT line 1: expected \"<frame> <down|up> <key>\", got \"4 down\", line ignored",
        "KELVO_KEY_SCRIPT line 2: expected \"<frame> <down|up> <key>\", got \"4 down A B\", line ignored"}},
      {"control bytes are not echoed", std::string("4 down \x1b[2J\n"), {},
       {"KELVO_KEY_SCRIPT line 1: unknown key \"?[2J\", line ignored"}},
      {"an over-long line is refused whole, even as a comment", longLine + "\n3 down C\n", {{3, 'C', true}},
       {"KELVO_KEY_SCRIPT line 1: longer than 256 bytes, line ignored"}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    // Keys come back in file order, not sorted by frame: the first case expects frame 5 before
    // frame 3.
    std::vector<KWindowHookKey> keys = KWindowHookParseKeyScript(c.text, &messages);
    EXPECT_TRUE(SameKeys(keys, c.keys)) << DescribeKeys(keys);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(WindowHookScript, EveryKeyNameMapsToAKeyOfItsOwn) {
  std::vector<K_BYTE> seen;
  // Each listed name must resolve to a non-zero key not seen before, so two names sharing a key,
  // or a listed name the lookup rejects, fails here.
  for (const std::string& name : KWindowHookKeyNames()) {
    SCOPED_TRACE(name);
    K_BYTE key = KWindowHookKeyFromName(name);
    EXPECT_NE(key, 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), key), 0);
    seen.push_back(key);
  }
  // Zero is the lookup's answer for an unknown name, which is why no listed name may map to it.
  EXPECT_EQ(KWindowHookKeyFromName(""), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The screenshot variable.

struct ShotCase {
  const char* name;
  std::string value;
  // Expected frame and path pairs, in the order the entries appear in the value.
  std::vector<std::pair<std::uint32_t, std::string>> shots;
  std::vector<std::string> messages;
};

TEST(WindowHookScreenshots, EntriesAreReadOrRefusedOneByOne) {
  const ShotCase cases[] = {
      {"two entries", "3:title.png;40:/tmp/x/ride.png", {{3, "title.png"}, {40, "/tmp/x/ride.png"}}, {}},
      {"empty entries are skipped", ";;5:a.png;", {{5, "a.png"}}, {}},
      {"the path is everything after the first colon", "5:a:b c.png", {{5, "a:b c.png"}}, {}},
      {"an empty value asks for nothing", "", {}, {}},
      {"no colon", "5;6:b.png", {{6, "b.png"}},
       {"KELVO_SCREENSHOT entry 1 \"5\": expected \"<frame>:<path>\", entry ignored"}},
      {"no path", "5:", {}, {"KELVO_SCREENSHOT entry 1 \"5:\": no path, entry ignored"}},
      {"bad frames", "0:a.png;x:b.png;:c.png;100000001:d.png", {},
       {"KELVO_SCREENSHOT entry 1 \"0:a.png\": the frame is not a number from 1 to 100000000, entry ignored",
        "KELVO_SCREENSHOT entry 2 \"x:b.png\": the frame is not a number from 1 to 100000000, entry ignored",
        "KELVO_SCREENSHOT entry 3 \":c.png\": the frame is not a number from 1 to 100000000, entry ignored",
        "KELVO_SCREENSHOT entry 4 \"100000001:d.png\": the frame is not a number from 1 to 100000000, entry "
        "ignored"}},
  };
  for (const ShotCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    std::vector<KWindowHookShot> shots = KWindowHookParseScreenshots(c.value, &messages);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    // Turned into plain pairs so EXPECT_EQ can compare and print them without an operator for
    // KWindowHookShot.
    for (const KWindowHookShot& s : shots) got.emplace_back(s.frame, s.path);
    EXPECT_EQ(got, c.shots);
    EXPECT_EQ(messages, c.messages);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The hooks at work on the headless backend.

// A picture that differs at every pixel and from frame to frame.
std::vector<std::uint32_t> FramePicture(int frame, int width, int height) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  // The top byte follows x and the frame, the middle byte y, the low byte only the frame: at frame
  // 2 pixel (1,1) is (6<<16)|(5<<8)|83 = 0x060553, at frame 3 it is 0x07057B.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels[static_cast<std::size_t>(y * width + x)] = (static_cast<std::uint32_t>(x * 4 + frame) << 16) |
                                                         (static_cast<std::uint32_t>(y * 5) << 8) |
                                                         static_cast<std::uint32_t>(frame * 40 + 3);
  return pixels;
}

// A window procedure that paints as programs do: BeginPaint, EndPaint.
K_LRESULT PaintWithBeginEnd(K_HWND window, K_UINT message, K_WPARAM, K_LPARAM, bool* handled) {
  // Any other message returns at once without setting handled.
  if (message != K_WM_PAINT) return 0;
  K_PAINTSTRUCT paint;
  // EndPaint runs only after a BeginPaint that succeeded; with this pair the first pump of a shown
  // window makes frame 1, as the frame-count test shows.
  if (K_BeginPaint(window, &paint) != nullptr) K_EndPaint(window, &paint);
  *handled = true;
  return 0;
}

class WindowHookTest : public WindowFixture {
 protected:
  // Client size of the shown window and size of every presented and saved picture; ShownWindow and
  // PresentFrame must agree for the PNG comparison to hold.
  static constexpr int kWidth = 48;
  static constexpr int kHeight = 36;

  // The two hook variables are cleared before the base SetUp starts the backend, so a value left
  // in the environment by an earlier test or the shell never reaches the start it performs.
  void SetUp() override {
    // The variables are read when the backend starts: the fixture's own start reads none.
    unsetenv("KELVO_KEY_SCRIPT");
    unsetenv("KELVO_SCREENSHOT");
    WindowFixture::SetUp();
  }
  void TearDown() override {
    // Cleared again so the next test's backend start cannot pick up this test's script or
    // screenshot list.
    unsetenv("KELVO_KEY_SCRIPT");
    unsetenv("KELVO_SCREENSHOT");
    WindowFixture::TearDown();
  }

  // Restarts the window system with the hooks' variables set; the script goes into a file of the test folder.
  void StartWith(const std::string& script, const char* screenshots) {
    // Written in binary so CR and LF bytes reach the parser as given; the temporary stream closes,
    // and the file is complete, before the reset reads it.
    std::ofstream("keys.txt", std::ios::binary) << script;
    setenv("KELVO_KEY_SCRIPT", "keys.txt", 1);
    // A null list leaves KELVO_SCREENSHOT unset, as SetUp left it.
    if (screenshots != nullptr) setenv("KELVO_SCREENSHOT", screenshots, 1);
    // The hooks read both variables on this restart, so they must be set before it.
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    // The restarted window system gets RecordingClass registered again, which Create and the child
    // window of the frame test use.
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "RecordingClass";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
  }

  K_HWND ShownWindow() {
    // Paints through BeginPaint and EndPaint so the first pump puts frame 1 on screen, and keeps
    // SETCURSOR lines out of the record.
    recorder.hook = PaintWithBeginEnd;
    recorder.recordSetCursor = false;
    K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE, 0, 0, 0, kWidth, kHeight);
    return w;
  }

  // Each frame number gives its own picture, so a saved file shows which frame it came from.
  void PresentFrame(K_HWND w, int frame) { PresentPicture(w, kWidth, kHeight, FramePicture(frame, kWidth, kHeight)); }

  // Keyboard messages a pump delivers, in order.
  Lines PumpKeys() {
    Lines keys;
    for (const std::string& m : PumpAll())
      if (m.rfind("KEY", 0) == 0) keys.push_back(m);
    return keys;
  }
};

TEST_F(WindowHookTest, ReleasesAndPaintsOfShownTopLevelWindowsAreFrames) {
  // An empty script and no screenshots: only the frame counter is under test.
  StartWith("", nullptr);
  K_HWND hidden = Create(K_WS_POPUP, 0, 0, 0, kWidth, kHeight);
  PresentFrame(hidden, 1);
  EXPECT_EQ(KWindowHookFrameCount(), 0u) << "a hidden window shows nothing";

  K_HWND w = ShownWindow();
  K_HWND child = K_CreateWindowExA(0, "RecordingClass", "child", K_WS_CHILD | K_WS_VISIBLE, 0, 0, 8, 8, w, nullptr,
                                   nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  PresentFrame(child, 1);
  EXPECT_EQ(KWindowHookFrameCount(), 0u) << "a child window's picture is part of its parent's";

  PumpAll();  // the first paint puts a picture on screen: frame 1
  EXPECT_EQ(KWindowHookFrameCount(), 1u);
  PresentFrame(w, 2);
  PresentFrame(w, 3);
  // Each present of the shown top-level window adds one: the first paint plus frames 2 and 3 make
  // 3.
  EXPECT_EQ(KWindowHookFrameCount(), 3u);
  K_DestroyWindow(w);
  K_DestroyWindow(hidden);
}

TEST_F(WindowHookTest, KeysArriveWithTheFirstPumpAfterTheirFrame) {
  // The last line is refused for its unknown key name, so frame 2 brings nothing.
  StartWith("3 down A\n3 down SPACE\n4 up A\n6 up SPACE\n2 down bogus\n", nullptr);
  K_HWND w = ShownWindow();
  PumpAll();
  // Drops what the procedure recorded during creation and the first paint, so PumpKeys sees only
  // key lines.
  Take();
  const std::vector<Lines> expectedAfterFrame = {
      {},                            // frame 1 (earlier)
      {},                            // frame 2: its only line was refused
      {"KEYDOWN 41", "KEYDOWN 20"},  // frame 3, in the file's order
      {"KEYUP 41"},
      {},
      {"KEYUP 20"},
      {},
  };
  // The loop presents frames 2 to 7, and expectedAfterFrame is indexed by frame minus one.
  int frame = static_cast<int>(KWindowHookFrameCount());
  ASSERT_EQ(frame, 1);
  EXPECT_EQ(PumpKeys(), Lines{}) << "frame 1 has no keys";
  for (int next = 2; next <= 7; ++next) {
    SCOPED_TRACE("frame " + std::to_string(next));
    PresentFrame(w, next);
    ASSERT_EQ(KWindowHookFrameCount(), static_cast<std::uint32_t>(next));
    // The keys of frame 3 are due but wait for the next pump, so even the async state of A still
    // shows it up right after the present.
    if (next == 3) {
      EXPECT_EQ(K_GetAsyncKeyState('A') & 0x8000, 0) << "nothing arrives before the pump";
    }
    EXPECT_EQ(PumpKeys(), expectedAfterFrame[static_cast<std::size_t>(next - 1)]);
    if (next == 3) {
      // After the pump both frame-3 keys are down in the thread's key state; A goes up at frame 4
      // and SPACE at frame 6.
      EXPECT_NE(K_GetKeyState('A') & 0x8000, 0);
      EXPECT_NE(K_GetKeyState(K_VK_SPACE) & 0x8000, 0);
    }
  }
  // SPACE went up at frame 6, so after the loop its down bit is clear.
  EXPECT_EQ(K_GetKeyState(K_VK_SPACE) & 0x8000, 0);
  K_DestroyWindow(w);
}

TEST_F(WindowHookTest, KeysOfFramesPassedBetweenPumpsArriveTogetherInOrder) {
  StartWith("2 down RETURN\n3 up RETURN\n4 down ESCAPE\n", nullptr);
  K_HWND w = ShownWindow();
  PumpAll();
  // Three frames pass with no pump between them.
  for (int f = 2; f <= 4; ++f) PresentFrame(w, f);
  // All three events come in the one pump, in the order of their frames.
  EXPECT_EQ(PumpKeys(), (Lines{"KEYDOWN 0D", "KEYUP 0D", "KEYDOWN 1B"}));
  EXPECT_EQ(PumpKeys(), Lines{}) << "each event arrives once";
  K_DestroyWindow(w);
}

TEST_F(WindowHookTest, OnlyTheWindowsOwnThreadTakesItsKeys) {
  StartWith("2 down A\n", nullptr);
  K_HWND w = ShownWindow();
  PumpAll();
  PresentFrame(w, 2);
  // A second thread pumps its own queue; the key stays for the thread that created the window.
  std::thread other([] {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) {
    }
  });
  other.join();
  EXPECT_EQ(PumpKeys(), Lines{"KEYDOWN 41"});
  K_DestroyWindow(w);
}

TEST_F(WindowHookTest, ScreenshotsHoldThePictureOfTheirFrame) {
  // Frame 4 is asked for twice, frame 3 goes to a folder that does not exist, and frame 9 is never
  // presented.
  std::string shots = "2:second.png;4:fourth.png;4:fourth-again.png;3:no-such-folder/third.png;9:never.png";
  StartWith("", shots.c_str());
  K_HWND w = ShownWindow();
  PumpAll();
  // Each frame is presented at its own moment of the wall clock: 2026-01-02 03:04:05 UTC plus f x 1.2345678 s.
  constexpr unsigned long long kBase = 134117966450000000ULL;
  // Frames are 12,345,678 units of 100 ns apart, so each file should carry a time of its own.
  auto presentedAt = [](int f) { return kBase + static_cast<unsigned long long>(f) * 12345678ULL; };
  for (int f = 2; f <= 5; ++f) {
    // Each present happens while the wall clock is pinned to its frame's time.
    K_TestFixWallClock(presentedAt(f));
    PresentFrame(w, f);  // the unwritable one is reported and the run goes on
  }
  K_TestReleaseWallClock();
  // The pictures are written by the hook's own thread: the flush waits for them.
  KWindowHookFlushScreenshots();

  // Both files of frame 4 hold the same picture; frame 3 has no file and frame 5 was not asked
  // for.
  for (const auto& [path, frame] : std::vector<std::pair<std::string, int>>{
           {"second.png", 2}, {"fourth.png", 4}, {"fourth-again.png", 4}}) {
    SCOPED_TRACE(path);
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    ASSERT_TRUE(ReadRgbPng(path, &width, &height, &pixels));
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // An empty result means no pixel differs from the picture sent for that frame.
    EXPECT_EQ(FirstDifference(kWidth, pixels, FramePicture(frame, kWidth, kHeight)), "");
    // The file is dated at its frame's present, not at its writing.
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Both subtracted constants are whole seconds, so only the frame's share gives nanoseconds:
    // frame 2 adds 24,691,356 units, leaving 4,691,356 past the second, so tv_nsec must be
    // 469,135,600.
    const unsigned long long unix100ns = presentedAt(frame) - 116444736000000000ULL;
    EXPECT_EQ(info.st_mtim.tv_sec, static_cast<time_t>(unix100ns / 10000000));
    EXPECT_EQ(info.st_mtim.tv_nsec, static_cast<long>(unix100ns % 10000000 * 100));
  }
  // Nothing is written for frame 9, since only frames 2 to 5 were presented, nor for the path in
  // the missing folder.
  std::ifstream never("never.png");
  EXPECT_FALSE(never.good()) << "frame 9 was never presented";
  std::ifstream third("no-such-folder/third.png");
  EXPECT_FALSE(third.good());
  K_DestroyWindow(w);
}

TEST_F(WindowHookTest, AMissingScriptFileLeavesTheWindowSystemWorking) {
  // Set by hand rather than through StartWith, which would create the file.
  setenv("KELVO_KEY_SCRIPT", "no-such-script.txt", 1);
  ASSERT_TRUE(KWindowTest_Reset("headless"));
  K_WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = "RecordingClass";
  ASSERT_NE(K_RegisterClassExA(&wc), 0);
  K_HWND w = ShownWindow();
  ASSERT_NE(w, nullptr);
  PumpAll();
  PresentFrame(w, 2);
  // Frames still count without a script: the first paint and one present make 2.
  EXPECT_EQ(KWindowHookFrameCount(), 2u);
  EXPECT_EQ(PumpKeys(), Lines{});
  K_DestroyWindow(w);
}

TEST_F(WindowHookTest, ARestartForgetsTheFrameCountAndTheDeliveredKeys) {
  StartWith("2 down A\n", nullptr);
  K_HWND w = ShownWindow();
  PumpAll();
  PresentFrame(w, 2);
  EXPECT_EQ(PumpKeys(), Lines{"KEYDOWN 41"});
  K_DestroyWindow(w);

  // The restart sets the count back to 0 and reads keys.txt again, so frame 2 now brings B rather
  // than A again.
  StartWith("2 down B\n", nullptr);  // the file is read afresh
  EXPECT_EQ(KWindowHookFrameCount(), 0u);
  w = ShownWindow();
  PumpAll();
  PresentFrame(w, 2);
  EXPECT_EQ(PumpKeys(), Lines{"KEYDOWN 42"});
  K_DestroyWindow(w);
}

TEST(WindowHookPng, AnUnwritablePathIsReportedNotFatal) {
  std::uint32_t pixel = 0x123456;
  std::string error;
  // A missing folder makes the write return false with a non-empty error rather than end the run.
  EXPECT_FALSE(KWindowHookWritePng("no-such-folder/x.png", 1, 1, &pixel, &error));
  EXPECT_FALSE(error.empty());
  // A 0 by 0 picture is refused with the fixed error text "no picture".
  EXPECT_FALSE(KWindowHookWritePng("empty.png", 0, 0, &pixel, &error));
  EXPECT_EQ(error, "no picture");
}

}  // namespace
