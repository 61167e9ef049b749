// The menu given to the engine: its items are walked once at window start-up into the item table, and chosen
// commands reach the menu callbacks with the item's name.
#include <cstring>

#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"

namespace {
// Receives item names; one byte is kept for the terminator.
char menuNameBuffer[128];
constexpr int kMaxMenuItems = 128;
constexpr int kMaxChosenCommands = 64;

void CopyBounded(char* out, int size, const char* text) {
  if (out == nullptr || size <= 0) return;
  const std::size_t length = strnlen(text, static_cast<std::size_t>(size) - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}
}  // namespace

// Reads the item at a position in two passes. The first asks only for the type and returns 1 for a
// separator without touching menuNameBuffer. The second fetches state, id, submenu and name, with
// the name going into menuNameBuffer. Returns 0 on success and -1 when either query fails.
int ReadMenuItemInfo(K_HMENU menu, K_MENUITEMINFOA* info, int position) {
  std::memset(info, 0, sizeof *info);
  info->cbSize = sizeof *info;
  info->fMask = K_MIIM_TYPE;
  if (K_GetMenuItemInfoA(menu, static_cast<K_UINT>(position), K_TRUE, info) == K_FALSE) return -1;
  if ((info->fType & K_MFT_SEPARATOR) != 0) return 1;
  std::memset(info, 0, sizeof *info);
  info->cbSize = sizeof *info;
  info->fMask = K_MIIM_STATE | K_MIIM_ID | K_MIIM_SUBMENU | K_MIIM_TYPE;
  menuNameBuffer[0] = '\0';
  info->dwTypeData = menuNameBuffer;
  info->cch = sizeof menuNameBuffer - 1;  // the name is cut to the buffer, never past it
  if (K_GetMenuItemInfoA(menu, static_cast<K_UINT>(position), K_TRUE, info) == K_FALSE) return -1;
  // Terminated by hand as well, so the buffer is always a string even if the query left its last
  // byte set.
  menuNameBuffer[sizeof menuNameBuffer - 1] = '\0';
  return 0;
}

// Walks the menu depth first: each non-separator item is recorded, then its submenu is walked
// before the next sibling. Once 128 entries are stored, further items go unrecorded but their
// submenus are still walked. Any failed query aborts the whole walk with -1.
int CollectMenuItems(K_HMENU menu) {
  const int count = K_GetMenuItemCount(menu);
  if (count == -1) return -1;
  for (int position = 0; position < count; ++position) {
    K_MENUITEMINFOA info;
    const int read = ReadMenuItemInfo(menu, &info, position);
    if (read == -1) return -1;
    if (read == 1) continue;
    if (WinState.MenuItemCount < kMaxMenuItems) {
      auto& entry = WinState.MenuItems[WinState.MenuItemCount++];
      entry.Menu = menu;
      entry.Position = static_cast<K_WORD>(position);
      entry.CommandId = static_cast<K_WORD>(info.wID);
      CopyBounded(entry.Name, sizeof entry.Name, menuNameBuffer);
    }
    if (info.hSubMenu != nullptr && CollectMenuItems(info.hSubMenu) == -1) return -1;
  }
  return 0;
}

// Matches the first recorded item whose id equals commandId cut to 16 bits. It then rereads the
// name from the live menu, so a renamed item reports its current text. Returns -1 when menus are
// off, the id is unknown or the read fails.
int LookUpMenuItemName(int commandId, char* text, int size) {
  if (WinState.MenuInUse == 0) return -1;
  for (int i = 0; i < WinState.MenuItemCount; ++i) {
    const auto& entry = WinState.MenuItems[i];
    if (entry.CommandId != static_cast<K_WORD>(commandId)) continue;
    K_MENUITEMINFOA info;
    if (ReadMenuItemInfo(entry.Menu, &info, entry.Position) != 0) return -1;
    CopyBounded(text, size, menuNameBuffer);
    return 0;
  }
  return -1;
}

// Hands the command to both callbacks, the raw wParam first and then the name with the low-word
// id. It also records the id once in ChosenCommands.
void HandleMenuCommand(K_WPARAM wParam) {
  if (WinState.MenuInUse == 0) return;
  const int id = K_LOWORD(wParam);
  if (WinState.MenuCommandCallback != nullptr) WinState.MenuCommandCallback(wParam);
  if (WinState.MenuNameCallback != nullptr) {
    char name[sizeof menuNameBuffer] = "";
    // On failure name stays empty, so the name callback still runs and gets "" for an id outside
    // the item table.
    LookUpMenuItemName(id, name, sizeof name);
    WinState.MenuNameCallback(name, id);
  }
  // Each id is stored at most once; when 64 are held, new ids are dropped rather than replacing
  // old ones.
  if (WinState.ChosenCommandCount >= kMaxChosenCommands) return;
  for (int i = 0; i < WinState.ChosenCommandCount; ++i)
    if (WinState.ChosenCommands[i] == id) return;
  WinState.ChosenCommands[WinState.ChosenCommandCount++] = id;
}
