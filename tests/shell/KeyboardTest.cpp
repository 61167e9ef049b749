// The key table as the game sees it: virtual keys mapped onto DirectInput codes, refreshed once per tick,
// started lazily, and the queries' handling of codes and flags.
#include <climits>
#include <vector>

#include "InputFixture.h"

namespace {

class KeyboardTest : public InputFixture {};

struct KeyRow {
  K_BYTE VirtualKey;
  std::vector<int> Codes;
};

// Each virtual key of the keyboard, and the DirectInput codes that must read down while it is held.
const KeyRow kKeyRows[] = {
    {'A', {0x1E}}, {'B', {0x30}}, {'C', {0x2E}}, {'D', {0x20}}, {'E', {0x12}}, {'F', {0x21}}, {'G', {0x22}},
    {'H', {0x23}}, {'I', {0x17}}, {'J', {0x24}}, {'K', {0x25}}, {'L', {0x26}}, {'M', {0x32}}, {'N', {0x31}},
    {'O', {0x18}}, {'P', {0x19}}, {'Q', {0x10}}, {'R', {0x13}}, {'S', {0x1F}}, {'T', {0x14}}, {'U', {0x16}},
    {'V', {0x2F}}, {'W', {0x11}}, {'X', {0x2D}}, {'Y', {0x15}}, {'Z', {0x2C}},
    {'0', {0x0B}}, {'1', {0x02}}, {'2', {0x03}}, {'3', {0x04}}, {'4', {0x05}}, {'5', {0x06}}, {'6', {0x07}},
    {'7', {0x08}}, {'8', {0x09}}, {'9', {0x0A}},
    {0x25, {0xCB}}, {0x26, {0xC8}}, {0x27, {0xCD}}, {0x28, {0xD0}},
    {0xBB, {0x27}}, {0xBA, {0x92}}, {0xDB, {0x1A}}, {0xDD, {0x1B}}, {0xC0, {0x91}}, {0xE2, {0x2B}},
    {0xBC, {0x33}}, {0xDE, {0x90}}, {0xBD, {0x0C}}, {0xDC, {0x7D}}, {0xBE, {0x34}}, {0xBF, {0x35}},
    {0x2E, {0xD3}}, {0x1B, {0x01}}, {0x20, {0x39}}, {0x08, {0x0E}}, {0x09, {0x0F}},
    {0x0D, {0x1C, 0x9C}},  // Enter: the main key and the numeric-pad Enter alike
    {0x60, {0x52}}, {0x61, {0x4F}}, {0x62, {0x50}}, {0x63, {0x51}}, {0x64, {0x4B}}, {0x65, {0x4C}},
    {0x66, {0x4D}}, {0x67, {0x47}}, {0x68, {0x48}}, {0x69, {0x49}},
    {0x6A, {0x37}}, {0x6B, {0x4E}}, {0x6D, {0x4A}}, {0x6E, {0x53}}, {0x6F, {0xB5}},
    {0xA0, {0x2A}}, {0xA1, {0x36}}, {0xA2, {0x1D}}, {0xA3, {0x9D}},
    {0x21, {0xC9}}, {0x22, {0xD1}}, {0x23, {0xCF}}, {0x24, {0xC7}}, {0x2D, {0xD2}}, {0xA4, {0x38}},
    {0xA5, {0xB8}}, {0x13, {0xC5}},
    {0x70, {0x3B}}, {0x71, {0x3C}}, {0x72, {0x3D}}, {0x73, {0x3E}}, {0x74, {0x3F}}, {0x75, {0x40}},
    {0x76, {0x41}}, {0x77, {0x42}}, {0x78, {0x43}}, {0x79, {0x44}}, {0x7A, {0x57}}, {0x7B, {0x58}},
};

TEST_F(KeyboardTest, EachVirtualKeyReadsAsItsDirectInputCodes) {
  StartInput();
  for (const KeyRow& row : kKeyRows) {
    SCOPED_TRACE(::testing::Message() << "virtual key 0x" << std::hex << int(row.VirtualKey));
    Key(row.VirtualKey, true);
    NextTick();
    EXPECT_EQ(PressedCodes(), row.Codes);
    Key(row.VirtualKey, false);
    NextTick();
    EXPECT_TRUE(PressedCodes().empty());
  }
}

TEST_F(KeyboardTest, TableRowsAndKinds) {
  int rows = 0, enterRows = 0;
  for (const VirtualKeyToDikRow* row = kVirtualKeyToDik; row->VirtualKey != 0xFFFF; ++row) {
    ++rows;
    if (row->VirtualKey == 0x0D) ++enterRows;
    const bool arrow = row->VirtualKey >= 0x25 && row->VirtualKey <= 0x28;
    const bool fromNumericPad = rows >= 59;  // the numeric pad's rows start after the 58 main-block rows
    EXPECT_EQ(row->Kind, arrow || fromNumericPad ? 1 : 0) << "row " << rows;
  }
  EXPECT_EQ(rows, 100);
  EXPECT_EQ(enterRows, 2);
}

TEST_F(KeyboardTest, RefreshesAtMostOncePerTick) {
  StartInput();
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 0);
  Key(0x1B, true);
  EXPECT_EQ(IsKeyPressed(0x01), 0);   // same millisecond: the table is not read again
  EXPECT_EQ(RefreshKeyboardState(1), 0);
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 1);
  EXPECT_EQ(RefreshKeyboardState(1), 0);  // that query already refreshed in this tick
}

TEST_F(KeyboardTest, FirstQueryStartsInputAndReadsNothing) {
  StartWindowed();
  Key(0x1B, true);
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 0);  // starts input
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 1);
}

TEST_F(KeyboardTest, NoStartOnceTheWindowIsAskedToClose) {
  StartWindowed();
  Key(0x1B, true);
  NextTick();
  WinState.ClosePosted = 1;
  EXPECT_EQ(IsKeyPressed(0x01), 0);
  WinState.ClosePosted = 0;
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 0);  // only now is input started
  NextTick();
  EXPECT_EQ(IsKeyPressed(0x01), 1);
}

TEST_F(KeyboardTest, AllKeyStatesWithCloseRequestedStillRead) {
  StartWindowed();
  Key('A', true);
  NextTick();
  WinState.ClosePosted = 1;
  unsigned char keys[kKeyStateCount];
  std::memset(keys, 0xCC, sizeof keys);
  EXPECT_EQ(ReadAllKeyStates(keys), 0);
  EXPECT_EQ(keys[0x1E], 1);
  EXPECT_EQ(keys[0x1F], 0);
}

TEST_F(KeyboardTest, LazyStartLeavesTheBufferZeroed) {
  StartWindowed();
  unsigned char keys[kKeyStateCount];
  std::memset(keys, 0xCC, sizeof keys);
  EXPECT_EQ(ReadAllKeyStates(keys), 0);
  for (int code = 0; code < kKeyStateCount; ++code) ASSERT_EQ(keys[code], 0) << code;
}

TEST_F(KeyboardTest, CodesOutsideTheTableReadUp) {
  StartInput();
  Key('A', true);
  Key(0x1B, true);
  NextTick();
  for (int code : {-1, 256, 0x11E, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(IsKeyPressed(code), 0);
  }
  EXPECT_EQ(IsKeyPressed(0x1E), 1);
}

TEST_F(KeyboardTest, FirstPressedKeySkipsLockKeysAndToggleStates) {
  StartInput();
  Key(0x14, true);  // Caps Lock held
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0);
  Key(0x14, false);
  Key(0x91, true);  // Scroll Lock pressed and let go: its byte keeps only the toggle bit
  Key(0x91, false);
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0);
  Key('A', true);
  Key(0x1B, true);
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0x01);  // the lowest code wins
  Key(0x1B, false);
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0x1E);
}

TEST_F(KeyboardTest, F10FlagReadsAsF10WhenNoKeyIsDown) {
  StartInput();
  SetF10KeyFlag();
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0x44);
  Key('A', true);
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0x1E);
  Key('A', false);
  ClearF10KeyFlag();
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0);
}

TEST_F(KeyboardTest, FirstPressedInputWithoutWindowOrInput) {
  EXPECT_EQ(FindFirstPressedInput(1), -1);  // no main window
  StartWindowed();
  Key('A', true);
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1 | 2 | 4), 0);  // starts input; the failure value of a start is never -1
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(1), 0x1E);
}

TEST_F(KeyboardTest, MouseButtons) {
  StartInput();
  const struct {
    int Button;
    int Bit;
  } kButtons[] = {{0, 1}, {1, 2}, {2, 4}};
  for (const auto& b : kButtons) {
    SCOPED_TRACE(b.Button);
    KWindowTest_MouseButton(WinState.MainWindow, b.Button, true, 10, 10);
    NextTick();
    EXPECT_EQ(ReadMouseButtons(), b.Bit);
    KWindowTest_MouseButton(WinState.MainWindow, b.Button, false, 10, 10);
    NextTick();
    EXPECT_EQ(ReadMouseButtons(), 0);
  }
}

// The mouse counts inside the client area in the game's units: a window shown at half size still takes a click
// in its right half.
TEST_F(KeyboardTest, MouseClickInsideAScaledClientArea) {
  const double kScales[] = {0.5, 1, 2};
  for (double scale : kScales) {
    SCOPED_TRACE(scale);
    if (WinState.MainWindow != nullptr) {
      TearDown();
      SetUp();
    }
    StartWindowed(scale);
    ASSERT_EQ(InitializeInputDevices(), 0);
    K_RECT client{};
    K_GetClientRect(WinState.MainWindow, &client);
    const int x = client.right * 9 / 10, y = client.bottom * 9 / 10;
    KWindowTest_MouseMove(WinState.MainWindow, x, y);
    ProcessFrameMessagesNoLock();  // the frame's message step takes the move
    NextTick();
    EXPECT_EQ(FindFirstPressedInput(4), 0);  // no button
    KWindowTest_MouseButton(WinState.MainWindow, 0, true, x, y);
    NextTick();
    EXPECT_EQ(FindFirstPressedInput(4), -1);
    KWindowTest_MouseButton(WinState.MainWindow, 0, false, x, y);
  }
}

}  // namespace
