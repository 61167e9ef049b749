// WinMM joysticks over SDL, driven by SDL's virtual joysticks (no device needed): the game-controller mapping,
// plain joysticks' axes and buttons in order, ids kept for the run across unplugging, bounded names.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Input/KJoystick.h"
#include "Platform/Input/KJoystickTest.h"

namespace {

class JoystickSdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KJoystickTest_Reset();
    // Only the subsystem starts here; each test attaches its own devices through Attach.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  // Handles close before devices detach, and attached is kept newest first, so detaching starts
  // from the highest device index.
  void TearDown() override {
    for (SDL_Joystick* joystick : opened) SDL_JoystickClose(joystick);
    for (int index : attached) SDL_JoystickDetachVirtual(index);
    KJoystickTest_Reset();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  // Attaches a virtual device and opens it to steer it; its device index.
  SDL_Joystick* Attach(SDL_JoystickType type, int axes, int buttons, const char* name) {
    SDL_VirtualJoystickDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void; a failure returns nullptr and each caller asserts on it.
    EXPECT_GE(index, 0) << SDL_GetError();
    if (index < 0) return nullptr;
    // Newest at the front means attached.back() is always the oldest device, which the unplugging
    // test relies on.
    attached.insert(attached.begin(), index);  // detached last first, so the other indices hold
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
    if (joystick != nullptr) opened.push_back(joystick);
    return joystick;
  }
  // Clears the struct, gives the full dwSize and asks for every field; a dwSize even four bytes
  // short is rejected by K_joyGetPosEx.
  static K_UINT Read(K_UINT id, K_JOYINFOEX* info) {
    std::memset(info, 0, sizeof(*info));
    info->dwSize = sizeof(*info);
    info->dwFlags = K_JOY_RETURNALL;
    return K_joyGetPosEx(id, info);
  }
  std::vector<int> attached;
  std::vector<SDL_Joystick*> opened;
};

TEST_F(JoystickSdlTest, GameControllerMapping) {
  SDL_Joystick* pad = Attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX,
                             "Virtual pad");
  ASSERT_NE(pad, nullptr);
  // The single attached device is index 0, and SDL must see it as a game controller for the mapped
  // path to be the one tested.
  ASSERT_TRUE(SDL_IsGameController(0));
  K_JOYCAPSA caps;
  ASSERT_EQ(K_joyGetDevCapsA(0, &caps, sizeof caps), K_JOYERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Virtual pad");
  EXPECT_EQ(caps.wCaps & (K_JOYCAPS_HASZ | K_JOYCAPS_HASR), K_JOYCAPS_HASZ | K_JOYCAPS_HASR);
  // Ten buttons: A, B, X, Y, both shoulders, back, start and both stick clicks; the table below
  // shows guide and D-pad get no bit.
  EXPECT_EQ(caps.wNumButtons, 10u);

  const struct {
    const char* Name;
    int LeftX, LeftY, RightX, RightY, LeftTrigger, RightTrigger;
    K_DWORD X, Y, Z, R, U;
  } kAxes[] = {
      // A virtual trigger's raw axis runs -32768 (released) .. 32767 (pulled); SDL hands it out as 0..32767.
      {"centred", 0, 0, 0, 0, -32768, -32768, 32768, 32768, 32768, 32768, 32768},
      {"ends", -32768, 32767, 32767, -32768, -32768, -32768, 0, 65535, 32768, 0, 65535},
      {"left trigger raises Z", 0, 0, 0, 0, 32767, -32768, 32768, 32768, 65535, 32768, 32768},
      {"right trigger lowers Z", 0, 0, 0, 0, -32768, 32767, 32768, 32768, 1, 32768, 32768},
      {"both triggers", 0, 0, 100, -100, 32767, 32767, 32768, 32768, 32768, 32668, 32868},
  };
  // X is left X + 32768 (-32768 gives 0), Y is left Y + 32768, R follows right Y and U right X the
  // same way ("both triggers": right Y -100 gives R 32668). Z is 32768 + left trigger - right
  // trigger on SDL's 0..32767 scale: left pulled gives 65535, right pulled gives 1, both give
  // 32768.
  for (const auto& c : kAxes) {
    SCOPED_TRACE(c.Name);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(c.LeftX));
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, static_cast<Sint16>(c.LeftY));
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX, static_cast<Sint16>(c.RightX));
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY, static_cast<Sint16>(c.RightY));
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, static_cast<Sint16>(c.LeftTrigger));
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, static_cast<Sint16>(c.RightTrigger));
    K_JOYINFOEX info;
    ASSERT_EQ(Read(0, &info), K_JOYERR_NOERROR);
    EXPECT_EQ(info.dwXpos, c.X);
    EXPECT_EQ(info.dwYpos, c.Y);
    EXPECT_EQ(info.dwZpos, c.Z);
    EXPECT_EQ(info.dwRpos, c.R);
    EXPECT_EQ(info.dwUpos, c.U);
  }

  const struct {
    SDL_GameControllerButton Button;
    K_DWORD Bit;
  } kButtons[] = {
      {SDL_CONTROLLER_BUTTON_A, 0},          {SDL_CONTROLLER_BUTTON_B, 1},
      {SDL_CONTROLLER_BUTTON_X, 2},          {SDL_CONTROLLER_BUTTON_Y, 3},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 4}, {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 5},
      {SDL_CONTROLLER_BUTTON_BACK, 6},       {SDL_CONTROLLER_BUTTON_START, 7},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, 8},  {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 9},
      {SDL_CONTROLLER_BUTTON_GUIDE, 32},     {SDL_CONTROLLER_BUTTON_DPAD_UP, 32},
  };
  for (const auto& c : kButtons) {
    SCOPED_TRACE(c.Button);
    SDL_JoystickSetVirtualButton(pad, c.Button, SDL_PRESSED);
    K_JOYINFOEX info;
    ASSERT_EQ(Read(0, &info), K_JOYERR_NOERROR);
    EXPECT_EQ(info.dwButtons, c.Bit < 32 ? 1u << c.Bit : 0u);
    // Releasing after each read means the next row sees only its own button.
    SDL_JoystickSetVirtualButton(pad, c.Button, SDL_RELEASED);
  }
}

TEST_F(JoystickSdlTest, PlainJoystickAxesAndButtonsInOrder) {
  SDL_Joystick* stick = Attach(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 3, 4, "Stick");
  ASSERT_NE(stick, nullptr);
  // A flight stick is not a game controller, so its axes and buttons are taken in SDL's plain
  // order.
  ASSERT_FALSE(SDL_IsGameController(0));
  K_JOYCAPSA caps;
  ASSERT_EQ(K_joyGetDevCapsA(0, &caps, sizeof caps), K_JOYERR_NOERROR);
  // Three axes give X, Y and Z, hence HASZ alone with no R or U.
  EXPECT_EQ(caps.wCaps, K_JOYCAPS_HASZ);
  EXPECT_EQ(caps.wNumButtons, 4u);
  SDL_JoystickSetVirtualAxis(stick, 0, -32768);
  SDL_JoystickSetVirtualAxis(stick, 1, 32767);
  SDL_JoystickSetVirtualAxis(stick, 2, 1000);
  SDL_JoystickSetVirtualButton(stick, 0, SDL_PRESSED);
  SDL_JoystickSetVirtualButton(stick, 3, SDL_PRESSED);
  K_JOYINFOEX info;
  ASSERT_EQ(Read(0, &info), K_JOYERR_NOERROR);
  // Each axis reads raw + 32768: -32768 gives 0, 32767 gives 65535, 1000 gives 33768.
  EXPECT_EQ(info.dwXpos, 0u);
  EXPECT_EQ(info.dwYpos, 65535u);
  EXPECT_EQ(info.dwZpos, 33768u);
  // An absent axis reads 32767, one below the 32768 a present axis at raw 0 gives.
  EXPECT_EQ(info.dwRpos, 32767u);  // no such axis: centred
  // Buttons 0 and 3 set bits 0 and 3: 0x1 | 0x8 = 0x9.
  EXPECT_EQ(info.dwButtons, 0x9u);
}

TEST_F(JoystickSdlTest, IdsKeptAcrossUnpluggingAndNamesBounded) {
  const std::string longName(60, 'n');
  ASSERT_NE(Attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, "First"), nullptr);
  ASSERT_NE(Attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, longName.c_str()), nullptr);
  K_JOYCAPSA caps;
  ASSERT_EQ(K_joyGetDevCapsA(1, &caps, sizeof caps), K_JOYERR_NOERROR);
  // Only the first K_MAXPNAMELEN - 1 characters survive, leaving the last byte of szPname for the
  // terminator.
  EXPECT_EQ(std::string(caps.szPname), longName.substr(0, K_MAXPNAMELEN - 1));
  ASSERT_EQ(K_joyGetDevCapsA(0, &caps, sizeof caps), K_JOYERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "First");

  // The first goes away: its id stays, unplugged; the second keeps id 1; a newcomer takes id 2.
  SDL_JoystickClose(opened[0]);
  opened.erase(opened.begin());
  SDL_JoystickDetachVirtual(attached.back());
  attached.pop_back();
  K_JOYINFOEX info;
  // Although the device is gone, id 0 is not reused: it reports unplugged, not a bad id.
  EXPECT_EQ(Read(0, &info), K_JOYERR_UNPLUGGED);
  EXPECT_EQ(Read(1, &info), K_JOYERR_NOERROR);
  ASSERT_NE(Attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, "Third"), nullptr);
  ASSERT_EQ(K_joyGetDevCapsA(2, &caps, sizeof caps), K_JOYERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Third");
  EXPECT_EQ(Read(0, &info), K_JOYERR_UNPLUGGED);
  // Id 3 was never handed out, so it is a parameter error rather than unplugged.
  EXPECT_EQ(K_joyGetDevCapsA(3, &caps, sizeof caps), K_JOYERR_PARMS);
}

}  // namespace
