// Test calls of IMM32: what an input method would do, scripted. Each call sends the window with the focus the
// messages Windows would send, in Windows' order, before it returns. Texts are UTF-8 as an input method gives them;
// cursor and selection count characters of that text.
#pragma once

#include <string>
#include <vector>

#include "Platform/Ime/KImm.h"

// The composition becomes `text` with the cursor after `cursor` characters and `selectionLength` characters from
// there marked as the conversion target.
void KImmTest_Compose(const std::string& text, int cursor, int selectionLength);
void KImmTest_Commit(const std::string& text);  // the result; as WM_CHAR bytes while the IME is disabled or closed
void KImmTest_Cancel();
void KImmTest_SetCandidates(const std::vector<std::string>& candidates);  // empty: the list closes
void KImmTest_Reset();  // open, nothing composed, no candidates
