// Test calls of the joystick family: pads that tests plug in, move and unplug, read through joyGetDevCapsA and
// joyGetPosEx like any other pad.
#pragma once

#include "Platform/Input/KJoystickInternal.h"

// Plugs a pad in with the given capability bits (JOYCAPS_HASZ, ...) and button count; its axes start centred
// (32767). The new id, -1 when all 16 ids are taken.
int KJoystickTest_AddPad(const char* name, K_UINT caps, int buttonCount);
void KJoystickTest_MovePad(int id, KJoystickAxis axis, K_DWORD value);  // value limited to 0..65535
void KJoystickTest_SetButtons(int id, K_DWORD mask);
void KJoystickTest_UnplugPad(int id);
void KJoystickTest_Reset();  // no pads, ids start again at 0
