// Keyboard and mouse through DirectInput doubles: which version is taken, how the devices are set up, reads once
// per tick unless the keyboard signals, re-acquiring a lost device within one read, the failures that end the
// program and the event failure that gives everything back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DirectInputDoubles.h"
#include "Library/Main/KvLog.h"
#include "../support/LogText.h"

namespace {

// Keyboard and mouse are the fixed world.Keyboard and world.Mouse doubles, not enumerated pads.
class DirectInputKeyboardTest : public DirectInputFixture {};

// DirectInput key codes, used as indexes into the device state and into Input.Keys.
constexpr int kDikEscape = 0x01, kDikA = 0x1E, kDikRShift = 0x36;

// Version 7 is taken first. A missing version 7, or one whose Initialize fails, leads to version
// 8. With neither version, DirectInput is not used and WinmmOnly is set. Each case initialises and
// terminates on the same window.
TEST_F(DirectInputKeyboardTest, VersionChoice) {
  const struct {
    const char* Name;
    bool Seven, Eight;
    K_HRESULT Initialize7;
    bool DirectInput, Version8;
  } kCases[] = {
      {"version 7", true, true, K_DI_OK, true, false},
      {"version 7 missing", false, true, K_DI_OK, true, true},
      {"version 7 refuses to initialise", true, true, K_E_FAIL, true, true},
      {"neither", false, false, K_DI_OK, false, false},
  };
  StartWindowed();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    world.Version7Available = c.Seven;
    world.Version8Available = c.Eight;
    world.InitializeResult7 = c.Initialize7;
    // Cleared before each case, since the case without DirectInput expects it to come out as 1.
    Input.WinmmOnly = 0;
    ASSERT_EQ(InitializeInputDevices(), 0);
    EXPECT_EQ(IsDirectInputInUse(), c.DirectInput);
    EXPECT_EQ(Input.DirectInput8 != 0, c.Version8);
    // A version 7 that failed Initialize is released before version 8 is taken, which leaves
    // exactly one reference.
    EXPECT_EQ(world.References, c.DirectInput ? 1 : 0);  // a refused version 7 was released
    EXPECT_EQ(Input.WinmmOnly, c.DirectInput ? 0 : 1);
    if (c.DirectInput) {
      EXPECT_EQ(world.InitializedWith, WinState.Instance);
      EXPECT_EQ(Input.Keyboard, static_cast<K_IDirectInputDevice7A*>(&world.Keyboard));
      EXPECT_EQ(Input.Mouse, static_cast<K_IDirectInputDevice7A*>(&world.Mouse));
    }
    TerminateInputDevices();
    ExpectAllReleased();
    EXPECT_FALSE(IsInputStarted());
  }
}

// Both devices get nonexclusive background access on the engine window. The keyboard uses a
// 256-byte format with a buffer size of 100 and gets an event. The mouse uses the extended format,
// whose data size is that of K_DIMOUSESTATE2.
TEST_F(DirectInputKeyboardTest, DevicesSetUp) {
  StartInput();
  const K_HWND window = GetEngineWindowHandle();
  EXPECT_EQ(world.Keyboard.Format, &K_c_dfDIKeyboard);
  EXPECT_EQ(world.Keyboard.CooperativeWindow, window);
  EXPECT_EQ(world.Keyboard.CooperativeFlags, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND);
  ASSERT_EQ(world.Keyboard.Properties.size(), 1u);
  EXPECT_EQ(world.Keyboard.Properties[0].Id, K_DIPROP_BUFFERSIZE_ID);
  EXPECT_EQ(world.Keyboard.Properties[0].Value, 100u);
  EXPECT_NE(world.Keyboard.Event, nullptr);
  EXPECT_TRUE(world.Keyboard.Acquired);
  EXPECT_EQ(world.Mouse.Format, &K_c_dfDIMouse2);
  EXPECT_EQ(world.Mouse.CooperativeFlags, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND);
  EXPECT_EQ(K_c_dfDIKeyboard.dwDataSize, 256u);
  EXPECT_EQ(K_c_dfDIMouse2.dwDataSize, sizeof(K_DIMOUSESTATE2));
  TerminateInputDevices();
  EXPECT_FALSE(world.Keyboard.Acquired);
  EXPECT_FALSE(world.Mouse.Acquired);
  ExpectAllReleased();
}

// Keys come from a per-tick copy. Within one tick the device is read once and StateReads stays put
// until Notify signals the keyboard event. The read that follows resets the event.
TEST_F(DirectInputKeyboardTest, KeysReadOncePerTickUnlessTheKeyboardSignals) {
  StartInput();
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikEscape), 0);
  const int reads = world.Keyboard.StateReads;
  world.Keyboard.State[kDikEscape] = 0x80;
  EXPECT_EQ(IsKeyPressed(kDikEscape), 0);  // same tick, no news from the device
  EXPECT_EQ(world.Keyboard.StateReads, reads);
  world.Keyboard.Notify();
  EXPECT_EQ(IsKeyPressed(kDikEscape), 1);  // the device says it has data
  EXPECT_EQ(IsEventSignalled(Input.KeyboardEvent), false);
  world.Keyboard.State[kDikEscape] = 0;
  world.Keyboard.State[kDikA] = 0x80;
  // The new tick reads again, dropping Escape and picking up A. FindFirstPressedInput(1) then
  // returns A as the first pressed code.
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikEscape), 0);
  EXPECT_EQ(IsKeyPressed(kDikA), 1);
  EXPECT_EQ(FindFirstPressedInput(1), kDikA);
}

// Right shift ignores the device's byte and follows the window's key state for VK_RSHIFT, which is
// seen after the next tick.
TEST_F(DirectInputKeyboardTest, RightShiftComesFromTheKeyboardState) {
  StartInput();
  world.Keyboard.State[kDikRShift] = 0x80;  // the device's own byte is not used
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikRShift), 0);
  Key(K_VK_RSHIFT, true);
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikRShift), 1);
}

// A keyboard lost since the last read is acquired again, exactly once, inside the next read, and
// that read still returns the pressed A.
TEST_F(DirectInputKeyboardTest, LostKeyboardIsReacquiredWithinOneRead) {
  StartInput();
  world.Keyboard.State[kDikA] = 0x80;
  world.Keyboard.Unacquire();  // another program took it
  const int acquires = world.Keyboard.AcquireCalls;
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikA), 1);
  EXPECT_EQ(world.Keyboard.AcquireCalls, acquires + 1);

  // Taking it back fails: the table stays as it was, and the next tick tries again.
  world.Keyboard.State[kDikA] = 0;
  world.Keyboard.Unacquire();
  world.Keyboard.AcquireFailures = 1;
  NextTick();
  // With one failure queued, the acquire in this refresh fails. The call still returns 0, and
  // Input.Keys keeps the old 0x80.
  EXPECT_EQ(RefreshKeyboardState(0), 0);
  EXPECT_EQ(Input.Keys[kDikA], 0x80);
  // The queued failure is used up, so the read that IsKeyPressed makes here succeeds and sees A
  // released.
  EXPECT_EQ(IsKeyPressed(kDikA), 0);  // the same tick again: the failed read did not count as a refresh
}

// With this OS version code, keys come from window messages. S pressed through Key shows at 0x1F,
// A set only on the device goes unseen, and the device state is never read. Setting
// DirectInputKeyboardOnVista turns device reads back on.
TEST_F(DirectInputKeyboardTest, FromVistaOnTheKeyboardStateIsRead) {
  WinState.OsVersionCode = 0x109;
  StartInput();
  world.Keyboard.State[kDikA] = 0x80;
  const int reads = world.Keyboard.StateReads;
  Key('S', true);
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikA), 0);
  EXPECT_EQ(IsKeyPressed(0x1F), 1);
  EXPECT_EQ(world.Keyboard.StateReads, reads);

  Input.DirectInputKeyboardOnVista = 1;
  NextTick();
  EXPECT_EQ(IsKeyPressed(kDikA), 1);
}

// ReadMouseButtons sets bit i for button i when that button's byte has bit 7 set, so buttons 1, 2
// and 7 give 0x86. It also adds each read's lZ to Input.WheelTotal, so 120 and then -240 leave
// -120.
TEST_F(DirectInputKeyboardTest, MouseButtonsAndWheelFromTheDevice) {
  StartInput();
  auto& mouse = *reinterpret_cast<K_DIMOUSESTATE2*>(world.Mouse.State.data());
  const struct {
    unsigned char Buttons[8];
    int Wheel;
    int Expected;
  } kCases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, 120, 1},
      {{0, 0x80, 0x80, 0, 0, 0, 0, 0x80}, -240, 0x86},
      {{0x7F, 0x01, 0, 0, 0, 0, 0, 0}, 0, 0},  // only bit 7 counts
  };
  int wheel = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Expected);
    std::memcpy(mouse.rgbButtons, c.Buttons, 8);
    mouse.lZ = c.Wheel;
    wheel += c.Wheel;
    EXPECT_EQ(ReadMouseButtons(), c.Expected);
    EXPECT_EQ(Input.WheelTotal, wheel);
  }
  mouse.rgbButtons[1] = 0x80;
  mouse.lZ = 0;
  // An unacquired mouse is acquired again and read, giving 2 for button 1. With an acquire failure
  // queued, the read gives 0.
  world.Mouse.Unacquire();
  EXPECT_EQ(ReadMouseButtons(), 2);  // re-acquired and read again
  world.Mouse.Unacquire();
  world.Mouse.AcquireFailures = 1;
  EXPECT_EQ(ReadMouseButtons(), 0);
}

// A mouse that cannot be created, or that refuses its format or cooperative level, is left out
// without failing start-up, and its double keeps only its own reference. Buttons then come from
// window messages, where button 1 gives 2.
TEST_F(DirectInputKeyboardTest, MouseIsOptional) {
  const struct {
    const char* Name;
    bool Creatable;
    K_HRESULT Format, Cooperative;
  } kCases[] = {
      {"no mouse", false, K_DI_OK, K_DI_OK},
      {"format refused", true, K_E_FAIL, K_DI_OK},
      {"cooperative level refused", true, K_DI_OK, K_E_FAIL},
  };
  StartWindowed();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    world.MouseCreatable = c.Creatable;
    world.Mouse.DataFormatResult = c.Format;
    world.Mouse.CooperativeResult = c.Cooperative;
    ASSERT_EQ(InitializeInputDevices(), 0);
    EXPECT_EQ(Input.Mouse, nullptr);
    EXPECT_EQ(world.Mouse.References, 1);
    KWindowTest_MouseButton(WinState.MainWindow, 1, true, 10, 10);
    NextTick();
    EXPECT_EQ(ReadMouseButtons(), 2);  // from the keyboard state
    // Released so that the next case starts with no button held.
    KWindowTest_MouseButton(WinState.MainWindow, 1, false, 10, 10);
    TerminateInputDevices();
  }
  ExpectAllReleased();
}

// A keyboard that refuses its event makes initialisation return -1 and gives everything back, the
// pad's event included.
TEST_F(DirectInputKeyboardTest, FailedKeyboardEventReleasesEverything) {
  world.AddPad("Stick");
  world.Keyboard.NotificationResult = K_E_FAIL;
  StartWindowed();
  EXPECT_EQ(InitializeInputDevices(), -1);
  EXPECT_FALSE(IsInputStarted());
  EXPECT_EQ(Input.Keyboard, nullptr);
  EXPECT_EQ(Input.Mouse, nullptr);
  EXPECT_EQ(CountJoypads(), 0);
  ExpectAllReleased();
  EXPECT_EQ(world.Pads[0]->Event, nullptr);

  // A polled keyboard has no notification of its own: that is a success.
  world.Keyboard.NotificationResult = K_DI_POLLEDDEVICE;
  EXPECT_EQ(InitializeInputDevices(), 0);
  EXPECT_TRUE(IsDirectInputInUse());
  EXPECT_EQ(CountJoypads(), 1);
}

// One acquire failure at start-up is retried, so the keyboard still ends up acquired.
TEST_F(DirectInputKeyboardTest, AcquireIsRetriedOnce) {
  world.Keyboard.AcquireFailures = 1;
  StartInput();
  EXPECT_TRUE(world.Keyboard.Acquired);
}

// ReacquireInputDevices sets the pad's cooperative level from WinState.Active: exclusive
// foreground when active, nonexclusive background otherwise. It acquires the pad once, and it
// unacquires the keyboard and then acquires it again.
TEST_F(DirectInputKeyboardTest, ReacquireAfterActivationChange) {
  world.AddPad("Stick");
  StartInput();
  input_doubles::FakeDevice& pad = *world.Pads[0];
  for (int active : {0, 1}) {
    SCOPED_TRACE(active);
    WinState.Active = active;
    const int padAcquires = pad.AcquireCalls, keyboardUnacquires = world.Keyboard.UnacquireCalls;
    EXPECT_EQ(ReacquireInputDevices(), 0);
    EXPECT_EQ(pad.CooperativeFlags,
              active ? K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND : K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND);
    EXPECT_EQ(pad.AcquireCalls, padAcquires + 1);
    EXPECT_EQ(world.Keyboard.UnacquireCalls, keyboardUnacquires + 1);
    EXPECT_TRUE(world.Keyboard.Acquired);
  }
}

// What a DirectInput start-up and shut-down write, with an XInput controller, one that both see, and a stick.
TEST_F(DirectInputKeyboardTest, StartUpAndShutDownLog) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Runs in a death-test child, which exits 0 only if every expected line is in Log.txt and the
  // found-device line occurs once, so the controller XInput already has is not reported again. The
  // stick's refused cooperative level and axis properties are logged, yet the stick is still
  // added. The keyboard's refused property does not stop start-up either.
  EXPECT_EXIT(
      {
        SetLogDirectory(std::filesystem::current_path().c_str());
        InitializeLog();
        AddXInputModule();
        xinput.Connected[0] = true;
        world.AddPad("Controller (XBOX 360 For Windows)");
        world.AddPad("Stick");
        world.Pads[1]->PropertyResult = K_E_FAIL;
        world.Pads[1]->CooperativeResult = K_E_FAIL;
        world.Keyboard.PropertyResult = K_E_FAIL;
        StartInput();
        TerminateInputDevices();
        const std::string missing = FirstMissing(
            ReadWholeFile("Log.txt"),
            {"DirectInput関係初期化処理", "XInput DLL の読み込み中... 成功", "DirectInput7 の取得中... 成功",
             "引き続き初期化処理... 初期化成功", "ジョイパッドの初期化... ",
             "ジョイパッドナンバー 0 は Xbox360 Controller です", "入力装置を見つけました", "デバイスの登録名:Stick",
             "デバイスの製品登録名:Stick product", "ジョイパッドデバイスの協調レベルの設定に失敗しました",
             "ジョイパッドデバイスのＸ軸関係の設定に失敗しました", "ジョイパッドデバイスのＹ軸関係の設定に失敗しました",
             "ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました",
             "ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました", "ジョイパッドの追加は正常に終了しました",
             "ジョイパッドの初期化は正常に終了しました", "マウスデバイスの初期化... 初期化成功",
             "キーボードデバイスの初期化... キーボードのプロパティ設定に失敗しました", "初期化成功",
             "DirectInput 関連の初期化は正常に終了しました", "DirectInput 関連の終了処理... 完了"});
        const bool listedOnce = ReadWholeFile("Log.txt").find("入力装置を見つけました") ==
                                ReadWholeFile("Log.txt").rfind("入力装置を見つけました");
        std::fprintf(stderr, "missing [%s] listed once %d\n", missing.c_str(), listedOnce ? 1 : 0);
        std::exit(missing.empty() && listedOnce ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each fatal set-up failure ends the program with exit code -1 and its message as the last log line.
TEST_F(DirectInputKeyboardTest, FatalKeyboardFailures) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  setenv("KELVO_INPUT_DEATH_FOLDER", std::filesystem::current_path().c_str(), 0);  // a re-executed child keeps its parent's folder
  const std::string logFolder = std::getenv("KELVO_INPUT_DEATH_FOLDER");
  // Each row makes one keyboard step fail: creation, data format, cooperative level, or acquiring
  // twice so that the single retry fails too.
  const struct {
    const char* Name;
    bool Creatable;
    K_HRESULT Format, Cooperative;
    int AcquireFailures;
    const char* Message;
  } kCases[] = {
      {"creation", false, K_DI_OK, K_DI_OK, 0, "キーボードデバイスの取得に失敗しました"},
      {"format", true, K_E_FAIL, K_DI_OK, 0, "キーボードデバイスのデータ形式の設定に失敗しました"},
      {"cooperative level", true, K_DI_OK, K_E_FAIL, 0, "キーボードデバイスの協調レベルの設定に失敗しました"},
      {"acquire twice", true, K_DI_OK, K_DI_OK, 2, "キーボードデバイスの取得に失敗しました"},
  };
  // Each case logs into its own folder under the shared one, so the log read afterwards belongs to
  // that case alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string logPath = logFolder + "/" + c.Name;
    // The child would exit 0 if initialisation returned. A fatal failure ends it with -1 instead,
    // which is seen as status 255.
    EXPECT_EXIT(
        {
          std::filesystem::create_directory(logPath);
          SetLogDirectory(logPath.c_str());
          InitializeLog();
          world.KeyboardCreatable = c.Creatable;
          world.Keyboard.DataFormatResult = c.Format;
          world.Keyboard.CooperativeResult = c.Cooperative;
          world.Keyboard.AcquireFailures = c.AcquireFailures;
          StartWindowed();
          InitializeInputDevices();
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    // The log must end with the case's message followed by CRLF.
    const std::string log = ReadWholeFile(logPath + "/Log.txt");
    const std::string expectedEnd = std::string(c.Message) + "\r\n";
    ASSERT_GE(log.size(), expectedEnd.size()) << log;
    EXPECT_EQ(log.substr(log.size() - expectedEnd.size()), expectedEnd);
  }
}

}  // namespace
