// The shell window fixture with the engine's main thread marked and input and the layer's pads reset around
// each test, and helpers that press keys and let the clock move so the next refresh sees them.
#pragma once

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvInput.h"
#include "Platform/Input/KJoystickTest.h"
#include "ShellWindowFixture.h"

class InputFixture : public ShellWindowFixture {
 protected:
  void SetUp() override {
    ShellWindowFixture::SetUp();
    KJoystickTest_Reset();
    InitializeAsyncLoad(K_GetCurrentThreadId());
  }
  void TearDown() override {
    TerminateInputDevices();
    ClearF10KeyFlag();
    KJoystickTest_Reset();
    TerminateAsyncLoad();
    ShellWindowFixture::TearDown();
  }
  void StartInput() {
    StartWindowed();
    ASSERT_EQ(InitializeInputDevices(), 0);
  }
  void Key(K_BYTE virtualKey, bool down) { KWindowTest_Key(WinState.MainWindow, virtualKey, down); }
  // The next key query reads the keyboard again: one millisecond later.
  static void NextTick() { K_TestAdvanceClock(1); }
  static std::vector<int> PressedCodes() {
    unsigned char keys[kKeyStateCount];
    ReadAllKeyStates(keys);
    std::vector<int> codes;
    for (int code = 0; code < kKeyStateCount; ++code)
      if (keys[code] != 0) codes.push_back(code);
    return codes;
  }
};
