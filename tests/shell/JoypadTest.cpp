// Pads as the game reads them: WinMM axes converted to -1000..1000 around a dead zone, buttons, unplugged pads,
// the default keys of pad 1 and the bounds of pad numbers.
#include <climits>

#include "InputFixture.h"
#include "Library/Main/KvInputInternal.h"
#include "Platform/Input/KJoystick.h"

namespace {

// No state is added here: each test adds its test pads before StartInput, so input start-up sees
// them, and the fixture's TearDown stops input and resets the pads between tests.
class JoypadTest : public InputFixture {};

// Direction bits of the word that ReadJoypadInputBits returns. Pad buttons follow from bit 4:
// button n sets bit 4 + n, so the 24 buttons 0..23 fill bits 4..27, as the cases below show.
constexpr int kLeft = 1 << 1, kRight = 1 << 2, kUp = 1 << 3, kDown = 1 << 0;

TEST_F(JoypadTest, WinmmAxisConversion) {
  // Dead zone 22937/65536: d = 11468, so values in 21300..44236 read 0 and the rest scale over 21300 steps.
  const struct {
    K_DWORD Value;
    int Expected;
  } kCases[] = {
      {0, -1000},  {1, -999},    {10650, -500}, {21299, 0},    {21300, 0},  {32767, 0},
      {32768, 0},  {44236, 0},   {44237, 0},    {44258, 1},    {54886, 500}, {65534, 999},
      {65535, 1000}, {21278, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Value);
    // 10650 lies halfway between 0 and 21300, so it reads -500. 54886 lies the same 10650 steps
    // above 44236, so it reads 500. The second argument is the dead zone in 65536ths.
    EXPECT_EQ(ConvertWinmmAxis(c.Value, 22937), c.Expected);
  }
  // 16384 is halfway from 0 to the centre at 32768, so with no dead zone it reads -500.
  EXPECT_EQ(ConvertWinmmAxis(16384, 0), -500);  // no dead zone: linear from the centre
}

TEST_F(JoypadTest, PadsCountedAtStartUpInOrder) {
  KJoystickTest_AddPad("first", 0, 4);
  KJoystickTest_AddPad("second", K_JOYCAPS_HASZ | K_JOYCAPS_HASR, 8);
  StartInput();
  EXPECT_EQ(CountJoypads(), 2);
  // Termination empties the pad list, so the count reads 0 until input starts again.
  TerminateInputDevices();
  EXPECT_EQ(CountJoypads(), 0);
}

// Z, R and U are read only from a pad that has both a Z and an R axis: Z to lZ, R to lRz, U to lRx.
TEST_F(JoypadTest, ZRAndUOnlyWithBothZAndR) {
  const struct {
    K_UINT Caps;
    bool Read;
  } kCases[] = {{K_JOYCAPS_HASZ | K_JOYCAPS_HASR, true},
                {K_JOYCAPS_HASZ | K_JOYCAPS_HASR | K_JOYCAPS_HASU, true},
                {K_JOYCAPS_HASZ, false},
                {K_JOYCAPS_HASR | K_JOYCAPS_HASU, false}};
  // One pad per case, added in order, so pad id and case index are the same in the loop below.
  for (const auto& c : kCases) KJoystickTest_AddPad("pad", c.Caps, 4);
  StartInput();
  for (int id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Input.Joypads[id].HasZAndR, kCases[id].Read ? 1 : 0);
    // The same conversion as the WinMM axes: 0 reads -1000, 65535 reads 1000 and 54886 reads 500.
    // A pad that lacks Z or R keeps all three fields at 0.
    KJoystickTest_MovePad(id, KJoystickAxisZ, 0);
    KJoystickTest_MovePad(id, KJoystickAxisR, 65535);
    KJoystickTest_MovePad(id, KJoystickAxisU, 54886);
    NextTick();
    ASSERT_EQ(RefreshJoypadState(id), 0);
    const K_DIJOYSTATE& state = Input.Joypads[id].State;
    EXPECT_EQ(state.lZ, kCases[id].Read ? -1000 : 0);
    EXPECT_EQ(state.lRz, kCases[id].Read ? 1000 : 0);
    EXPECT_EQ(state.lRx, kCases[id].Read ? 500 : 0);
    // No axis feeds lRy, so it stays 0 for every case.
    EXPECT_EQ(state.lRy, 0);
  }
}

TEST_F(JoypadTest, StickAndButtonsToInputBits) {
  const int id = KJoystickTest_AddPad("pad", 0, 12);
  StartInput();
  const struct {
    K_DWORD X, Y;
    K_DWORD Buttons;
    int Expected;
  } kCases[] = {
      {32767, 32767, 0, 0},
      {0, 32767, 0, kLeft},
      {65535, 32767, 0, kRight},
      {32767, 0, 0, kUp},
      {32767, 65535, 0, kDown},
      {40000, 25000, 0, 0},  // inside the dead zone
      {0, 0, 0x1, kLeft | kUp | (1 << 4)},
      {32767, 32767, 0x800005, (1 << 4) | (1 << 6) | (1 << 27)},
      {32767, 32767, 0x1000000, 0},  // buttons above 23 are not read
  };
  // {40000, 25000} reads nothing because 40000 is below 44236 and 25000 is above 21300. Both lie
  // in the dead zone of the conversion tested above.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.X << "," << c.Y << " buttons " << c.Buttons);
    KJoystickTest_MovePad(id, KJoystickAxisX, c.X);
    KJoystickTest_MovePad(id, KJoystickAxisY, c.Y);
    KJoystickTest_SetButtons(id, c.Buttons);
    NextTick();
    EXPECT_EQ(ReadJoypadInputBits(1), c.Expected);
  }
}

TEST_F(JoypadTest, PadReadOncePerTick) {
  const int id = KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  KJoystickTest_MovePad(id, KJoystickAxisX, 0);
  // Same millisecond as the last read: the cached state is returned, and the move shows only after
  // the clock advances.
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), kLeft);
}

TEST_F(JoypadTest, UnpluggedPadReadsCleared) {
  const int id = KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  KJoystickTest_MovePad(id, KJoystickAxisX, 0);
  KJoystickTest_SetButtons(id, 0x3);
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), kLeft | (1 << 4) | (1 << 5));
  KJoystickTest_UnplugPad(id);
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(1), 0);
  // The unplugged pad keeps its place in the list; only its reading is cleared.
  EXPECT_EQ(CountJoypads(), 1);
}

TEST_F(JoypadTest, DefaultKeysOfPadOneWithoutPads) {
  StartInput();
  const struct {
    K_BYTE VirtualKey;
    int Bit;
  } kCases[] = {{0x28, 0},  {0x62, 0},  {0x25, 1},  {0x64, 1}, {0x27, 2}, {0x66, 2}, {0x26, 3},
                {0x68, 3},  {'Z', 4},   {'X', 5},   {'C', 6},  {'A', 7},  {'S', 8},  {'D', 9},
                {'Q', 10},  {'W', 11},  {0x1B, 12}, {0x20, 13}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "virtual key 0x" << std::hex << int(c.VirtualKey));
    Key(c.VirtualKey, true);
    NextTick();
    // The keys flag alone and the flag with pad 1 both give pad 1's keys. The arrow keys and
    // numeric-pad 2, 4, 6 and 8 share bits 0 to 3.
    EXPECT_EQ(ReadJoypadInputBits(kJoypadWithKeys), 1 << c.Bit);
    EXPECT_EQ(ReadJoypadInputBits(kJoypadWithKeys | 1), 1 << c.Bit);
    EXPECT_EQ(ReadJoypadInputBits(kJoypadWithKeys | 2), 0);  // pad 2 has no keys
    EXPECT_EQ(ReadJoypadInputBits(1), 0);                    // keys only when asked for
    // Released before the next case, whose NextTick refresh then sees only the next key.
    Key(c.VirtualKey, false);
  }
}

TEST_F(JoypadTest, KeysAndPadTogether) {
  const int id = KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  KJoystickTest_MovePad(id, KJoystickAxisX, 65535);
  Key(0x1B, true);
  NextTick();
  EXPECT_EQ(ReadJoypadInputBits(kJoypadWithKeys | 1), kRight | (1 << 12));
}

TEST_F(JoypadTest, PadNumbersOutOfRangeReadNothing) {
  KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  Key(0x1B, true);
  KJoystickTest_SetButtons(0, 0x1);
  NextTick();
  // Only pad 1 exists and is pressed. Each number here reads 0, whether it names an absent pad,
  // lies outside the pad range or carries stray bits beside the keys flag.
  for (int pad : {2, 16, 17, 0x7FF, -1, INT_MIN, kJoypadWithKeys | 17, kJoypadWithKeys | 0x800,
                  kJoypadWithKeys - 1, -kJoypadWithKeys}) {
    SCOPED_TRACE(pad);
    EXPECT_EQ(ReadJoypadInputBits(pad), 0);
  }
  EXPECT_EQ(ReadJoypadInputBits(1), 1 << 4);
  EXPECT_EQ(ReadJoypadInputBits(kJoypadWithKeys | 16), 0);  // a pad with no keys of its own
  // RefreshJoypadState takes a zero-based index: 0..15 are accepted even with no pad there, and
  // anything else returns -1.
  for (int index : {-1, 16, INT_MIN, INT_MAX}) EXPECT_EQ(RefreshJoypadState(index), -1) << index;
  EXPECT_EQ(RefreshJoypadState(15), 0);
}

TEST_F(JoypadTest, FirstPressedInputOrderKeyboardPadsMouse) {
  const int id = KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  NextTick();
  EXPECT_EQ(FindFirstPressedInput(2), 0);
  KJoystickTest_SetButtons(id, 0x2);
  NextTick();
  // Mask 2 asks for the pads. A pressed pad button gives -1 rather than a code, while mask 1, the
  // keyboard alone, still finds nothing.
  EXPECT_EQ(FindFirstPressedInput(2), -1);
  EXPECT_EQ(FindFirstPressedInput(1), 0);
  Key('A', true);
  NextTick();
  // The pad button is still held, yet the key wins: the keyboard is searched before the pads.
  EXPECT_EQ(FindFirstPressedInput(1 | 2 | 4), 0x1E);
}

TEST_F(JoypadTest, WithoutDirectInputNoPadSetUpOrVibration) {
  KJoystickTest_AddPad("pad", 0, 4);
  StartInput();
  // Pad set-up and release both fail with -1 here, but neither touches the pad list counted at
  // start-up.
  EXPECT_EQ(SetUpJoypads(), -1);
  EXPECT_EQ(ReleaseJoypads(), -1);
  EXPECT_EQ(CountJoypads(), 1);  // the WinMM list stays
  EXPECT_EQ(StopJoypadVibrationNow(1), 0);
}

}  // namespace
