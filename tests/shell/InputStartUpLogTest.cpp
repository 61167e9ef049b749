// What input start-up writes to the log where the DirectInput and XInput modules are missing: both are tried and
// given up, and the WinMM pads are counted. The DirectInput attempt is made once a run (its failure is remembered), so the check
// runs in a fresh process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "InputFixture.h"
#include "Library/Main/KvLog.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernelTest.h"
#include "../support/LogText.h"

namespace {

class InputStartUpLogTest : public InputFixture {};

TEST_F(InputStartUpLogTest, DirectInputGivenUpThenWinmmPadsCounted) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        char folder[K_MAX_PATH];
        K_GetCurrentDirectoryA(sizeof folder, folder);
        SetLogDirectory(folder);
        InitializeLog();
        K_TestSetModuleAbsent("dinput.dll;dinput8.dll;xinput1_4.dll;xinput1_3.dll", true);
        InitializeComApartment();  // as engine start-up does before input
        KJoystickTest_AddPad("pad", 0, 4);
        KJoystickTest_AddPad("pad", 0, 4);
        InitializeInputDevices();
        TerminateInputDevices();
        InitializeInputDevices();  // the second start goes straight to WinMM
        TerminateInputDevices();
        const std::string missing = FirstMissing(
            ReadLog(), {"DirectInput関係初期化処理", "XInput DLL の読み込み中... 失敗、XInputは使用しません",
                        "DirectInput7 の取得中... 取得に失敗。", "エラーコード 0x80040154",
                        "DirectInput8 の取得を試みます...取得に失敗。DirectInput を使用しません。",
                        "パッドの数は 2 個です", "入力関連の初期化をしました", "入力関連の終了処理... 完了",
                        "パッドの数は 2 個です", "入力関連の初期化をしました", "入力関連の終了処理... 完了"});
        const bool triedOnce = ReadLog().find("DirectInput関係初期化処理") == ReadLog().rfind("DirectInput関係初期化処理");
        std::fprintf(stderr, "missing [%s] tried once %d\n", missing.c_str(), triedOnce ? 1 : 0);
        UninitializeComApartment();
        std::exit(missing.empty() && triedOnce ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
