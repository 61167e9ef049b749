// WinMM joysticks over the layer's pad list: ids in order of arrival and kept, capabilities, positions, the
// failures a program meets for unknown and unplugged pads, and bounded names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KJoystickTest.h"
#include "Platform/Kernel/KKernel.h"

namespace {

class JoystickTest : public ::testing::Test {
 protected:
  // Resetting on both sides lets each test's first AddPad return id 0, as the tests expect.
  void SetUp() override { KJoystickTest_Reset(); }
  void TearDown() override { KJoystickTest_Reset(); }
  static K_UINT Read(K_UINT id, K_JOYINFOEX* info) {
    // A non-zero fill means a field the call fails to write cannot pass as a chance zero.
    std::memset(info, 0xCD, sizeof(*info));
    info->dwSize = sizeof(*info);
    info->dwFlags = K_JOY_RETURNALL;
    return K_joyGetPosEx(id, info);
  }
};

TEST_F(JoystickTest, IdsInOrderOfArrivalWithTheirCapabilities) {
  EXPECT_EQ(KJoystickTest_AddPad("plain", 0, 4), 0);
  EXPECT_EQ(KJoystickTest_AddPad("full", K_JOYCAPS_HASZ | K_JOYCAPS_HASR | K_JOYCAPS_HASU, 10), 1);
  const struct {
    K_UINT Id;
    const char* Name;
    K_UINT Caps, Axes, Buttons;
  } kCases[] = {{0, "plain", 0, 2, 4}, {1, "full", K_JOYCAPS_HASZ | K_JOYCAPS_HASR | K_JOYCAPS_HASU, 5, 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Id);
    K_JOYCAPSA caps;
    std::memset(&caps, 0xCD, sizeof caps);
    ASSERT_EQ(K_joyGetDevCapsA(c.Id, &caps, sizeof caps), K_JOYERR_NOERROR);
    EXPECT_STREQ(caps.szPname, c.Name);
    EXPECT_EQ(caps.wCaps, c.Caps);
    EXPECT_EQ(caps.wNumAxes, c.Axes);
    EXPECT_EQ(caps.wNumButtons, c.Buttons);
    EXPECT_EQ(caps.wXmin, 0u);
    EXPECT_EQ(caps.wXmax, 65535u);
  }
  K_JOYCAPSA caps{};
  // Id 2 was never assigned, giving JOYERR_PARMS; a size one byte short or a null caps pointer
  // gives MMSYSERR_INVALPARAM instead.
  EXPECT_EQ(K_joyGetDevCapsA(2, &caps, sizeof caps), K_JOYERR_PARMS);
  EXPECT_EQ(K_joyGetDevCapsA(0, &caps, sizeof caps - 1), K_MMSYSERR_INVALPARAM);
  EXPECT_EQ(K_joyGetDevCapsA(0, nullptr, sizeof caps), K_MMSYSERR_INVALPARAM);
}

TEST_F(JoystickTest, PositionsAndButtons) {
  const int id = KJoystickTest_AddPad("pad", K_JOYCAPS_HASZ | K_JOYCAPS_HASR, 4);
  K_JOYINFOEX info;
  ASSERT_EQ(Read(id, &info), K_JOYERR_NOERROR);
  // A new pad starts centred at 32767 on X and Y.
  EXPECT_EQ(info.dwXpos, 32767u);
  EXPECT_EQ(info.dwYpos, 32767u);
  KJoystickTest_MovePad(id, KJoystickAxisX, 0);
  KJoystickTest_MovePad(id, KJoystickAxisY, 70000);  // beyond the range: held at the end
  KJoystickTest_MovePad(id, KJoystickAxisZ, 100);
  KJoystickTest_MovePad(id, KJoystickAxisR, 200);
  KJoystickTest_MovePad(id, KJoystickAxisU, 300);
  KJoystickTest_SetButtons(id, 0x9);
  ASSERT_EQ(Read(id, &info), K_JOYERR_NOERROR);
  EXPECT_EQ(info.dwXpos, 0u);
  // 70000 is clamped to 65535; Z, R and U below keep the values given since they are in range.
  EXPECT_EQ(info.dwYpos, 65535u);
  EXPECT_EQ(info.dwZpos, 100u);
  EXPECT_EQ(info.dwRpos, 200u);
  EXPECT_EQ(info.dwUpos, 300u);
  EXPECT_EQ(info.dwButtons, 0x9u);
  // dwButtonNumber counts pressed buttons: 0x9 has two bits set.
  EXPECT_EQ(info.dwButtonNumber, 2u);
  info.dwSize = sizeof(info) - 4;
  EXPECT_EQ(K_joyGetPosEx(id, &info), K_MMSYSERR_INVALPARAM);
  EXPECT_EQ(K_joyGetPosEx(id, nullptr), K_MMSYSERR_INVALPARAM);
}

TEST_F(JoystickTest, UnpluggedPadKeepsItsIdAndFails) {
  const int first = KJoystickTest_AddPad("first", 0, 2);
  KJoystickTest_UnplugPad(first);
  // The new pad gets 1, not 0, so an unplugged pad keeps its id taken.
  const int second = KJoystickTest_AddPad("second", 0, 2);
  EXPECT_EQ(second, 1);
  K_JOYINFOEX info;
  EXPECT_EQ(Read(first, &info), K_JOYERR_UNPLUGGED);
  EXPECT_EQ(Read(second, &info), K_JOYERR_NOERROR);
  EXPECT_EQ(Read(5, &info), K_JOYERR_PARMS);
  K_JOYCAPSA caps{};
  // Capabilities still answer for an unplugged pad, unlike position reads.
  EXPECT_EQ(K_joyGetDevCapsA(first, &caps, sizeof caps), K_JOYERR_NOERROR);  // still listed
}

TEST_F(JoystickTest, SixteenIdsAtMost) {
  // Ids run 0 .. K_JOYSTICK_ID_COUNT - 1 in order; the next add finds no id and returns -1.
  for (int i = 0; i < K_JOYSTICK_ID_COUNT; ++i) ASSERT_EQ(KJoystickTest_AddPad("pad", 0, 1), i);
  EXPECT_EQ(KJoystickTest_AddPad("one too many", 0, 1), -1);
}

TEST_F(JoystickTest, LongNamesAreCutAndEnded) {
  const std::string name(100, 'n');
  const int id = KJoystickTest_AddPad(name.c_str(), 0, 2);
  K_JOYCAPSA caps;
  // The non-zero fill makes the check fail unless the call itself writes the terminator.
  std::memset(&caps, 0xCD, sizeof caps);
  ASSERT_EQ(K_joyGetDevCapsA(id, &caps, sizeof caps), K_JOYERR_NOERROR);
  EXPECT_EQ(std::string(caps.szPname), name.substr(0, K_MAXPNAMELEN - 1));
}

TEST_F(JoystickTest, ExportedByWinmm) {
  // Looking the functions up by name through the module must yield the layer's own K_ functions,
  // address for address.
  K_HMODULE winmm = K_LoadLibraryA("winmm.dll");
  ASSERT_NE(winmm, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(K_GetProcAddress(winmm, "joyGetPosEx")),
            reinterpret_cast<void*>(&K_joyGetPosEx));
  EXPECT_EQ(reinterpret_cast<void*>(K_GetProcAddress(winmm, "joyGetDevCapsA")),
            reinterpret_cast<void*>(&K_joyGetDevCapsA));
  K_FreeLibrary(winmm);
}

}  // namespace
