// Test calls of the joystick family: pads that tests plug in, move and unplug, read through joyGetDevCapsA,
// joyGetPosEx, DirectInput and XInput like any other pad.
#pragma once

#include <vector>

#include "Platform/Input/KJoystickInternal.h"

// Plugs a pad in with the given capability bits (JOYCAPS_HASZ, ...) and button count; its axes start centred
// (32767). The new id, -1 when all 16 ids are taken.
int KJoystickTest_AddPad(const char* name, K_UINT caps, int buttonCount);
// Plugs a game controller in (axes X, Y, Z, R, U; ten buttons in XInput's order), with motors or without. The new
// id, -1 when all ids are taken.
int KJoystickTest_AddController(const char* name, bool rumble);
void KJoystickTest_MovePad(int id, KJoystickAxis axis, K_DWORD value);  // value limited to 0..65535
void KJoystickTest_SetButtons(int id, K_DWORD mask);
void KJoystickTest_SetTriggers(int id, int left, int right);  // each limited to 0..255
void KJoystickTest_SetDpad(int id, K_WORD xinputDpadBits);    // also sets the POV it gives
void KJoystickTest_SetPov(int id, K_DWORD pov);               // a hat: hundredths of a degree, or centred
void KJoystickTest_UnplugPad(int id);
// What the test pads were asked to rumble since the last call, in order.
std::vector<KJoystickRumble> KJoystickTest_TakeRumble();
void KJoystickTest_Reset();  // no pads, ids start again at 0
