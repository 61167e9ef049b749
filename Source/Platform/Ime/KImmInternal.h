// What the window family and its backends share with IMM32.
#pragma once

#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"

// An input method's editing, from a backend: the composition (UTF-8) with cursor and selection in characters, a
// committed result, a cancel, a candidate list.
void KImmCompose(const std::string& utf8, int cursor, int selectionLength);
void KImmCommit(const std::string& utf8);
void KImmCancel();
bool KImmComposing();
void KImmSetCandidates(const std::vector<std::string>& utf8);
// DefWindowProcA's part of the IME messages: a result's bytes posted as WM_CHAR.
K_LRESULT KImmDefaultProcessing(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
// Asks the backend's input method to start again (a cancelled composition); nothing on the headless backend.
void KImmResetInputMethod();
