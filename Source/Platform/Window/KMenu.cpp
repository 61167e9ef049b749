// Menus: bars and drop-downs of appended items, the bar attached to each window, and the choice of a command.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

// An item is either a command, which keeps `id` with `subMenu` null, or a drop-down entry, which
// keeps `subMenu` with `id` 0.
struct MenuItem {
  K_UINT flags = 0;
  K_UINT id = 0;
  K_HMENU subMenu = nullptr;
  std::string name;
};

// `window` is set only while this menu is some window's bar and is kept in step with
// `MenuRegistry::bars`; SetMenuLocked never attaches a popup record.
struct MenuRecord {
  bool popup = false;
  K_HWND window = nullptr;  // the window whose bar this is
  std::vector<MenuItem> items;
};

// `menus` owns every live menu, keyed by the handle's value; `bars` maps each window to its
// attached bar. All fields are guarded by `lock`.
struct MenuRegistry {
  std::mutex lock;
  std::map<K_UINT_PTR, std::unique_ptr<MenuRecord>> menus;
  std::map<K_HWND, K_HMENU> bars;
  // Keys start at 0x8000 and grow by 4, so no handle is null and none is handed out twice while
  // the counter grows.
  K_UINT_PTR nextHandle = 0x8000;
};

// A function-local static, so it is built on first use, and C++ makes that construction
// thread-safe.
MenuRegistry& Registry() {
  static MenuRegistry registry;
  return registry;
}

// The caller must hold `r.lock`; a null or unknown handle yields nullptr.
MenuRecord* Find(MenuRegistry& r, K_HMENU menu) {
  auto it = r.menus.find(reinterpret_cast<K_UINT_PTR>(menu));
  return it == r.menus.end() ? nullptr : it->second.get();
}

// The handle is the registry key cast to a pointer: the first call returns 0x8000, the next
// 0x8004.
K_HMENU Create(bool popup) {
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  K_UINT_PTR key = r.nextHandle;
  r.nextHandle += 4;
  auto record = std::make_unique<MenuRecord>();
  record->popup = popup;
  r.menus[key] = std::move(record);
  return reinterpret_cast<K_HMENU>(key);
}

// Removes the menu and every sub-menu below it (iteratively, so a deep tree cannot exhaust the stack). Windows
// whose bar went are added to `barless`.
void DestroyLocked(MenuRegistry& r, K_HMENU menu, std::vector<K_HWND>* barless) {
  std::vector<K_HMENU> pending{menu};
  while (!pending.empty()) {
    K_HMENU current = pending.back();
    pending.pop_back();
    auto it = r.menus.find(reinterpret_cast<K_UINT_PTR>(current));
    // A sub-menu reached a second time, because it hangs under two parents, was already erased and
    // is skipped here.
    if (it == r.menus.end()) continue;
    for (const MenuItem& item : it->second->items)
      if (item.subMenu != nullptr) pending.push_back(item.subMenu);
    if (it->second->window != nullptr) {
      r.bars.erase(it->second->window);
      if (barless != nullptr) barless->push_back(it->second->window);
    }
    r.menus.erase(it);
  }
}

// Whether `candidate` is `menu` or lies below it: appending it would make a cycle.
bool ContainsLocked(MenuRegistry& r, K_HMENU menu, K_HMENU candidate) {
  std::vector<K_HMENU> pending{candidate};
  while (!pending.empty()) {
    K_HMENU current = pending.back();
    pending.pop_back();
    // The walk starts at `candidate`: appending A under B, where B already lies under A, reaches B
    // and is refused.
    if (current == menu) return true;
    if (MenuRecord* m = Find(r, current))
      for (const MenuItem& item : m->items)
        if (item.subMenu != nullptr) pending.push_back(item.subMenu);
  }
  return false;
}

// The depth-first search looks through sub-menus too. Drop-down items themselves never match and
// separators never match, so the first command with the id found while scanning a level wins.
const MenuItem* FindCommandLocked(MenuRegistry& r, K_HMENU menu, K_UINT id) {
  std::vector<K_HMENU> pending{menu};
  while (!pending.empty()) {
    MenuRecord* m = Find(r, pending.back());
    pending.pop_back();
    if (m == nullptr) continue;
    for (const MenuItem& item : m->items) {
      if (item.subMenu != nullptr) {
        pending.push_back(item.subMenu);
      } else if ((item.flags & K_MF_SEPARATOR) == 0 && item.id == id) {
        return &item;
      }
    }
  }
  return nullptr;
}

}  // namespace

K_HMENU K_CreateMenu() { return Create(false); }
K_HMENU K_CreatePopupMenu() { return Create(true); }

K_BOOL K_AppendMenuA(K_HMENU menu, K_UINT flags, K_UINT_PTR idOrSubMenu, const char* name) {
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  MenuRecord* m = Find(r, menu);
  if (m == nullptr) return K_FALSE;
  MenuItem item;
  item.flags = flags;
  if ((flags & K_MF_POPUP) != 0) {
    item.subMenu = reinterpret_cast<K_HMENU>(idOrSubMenu);
    // Rejects unknown sub-menus and cycles, including a menu appended to itself; nothing is
    // appended on failure.
    if (Find(r, item.subMenu) == nullptr || ContainsLocked(r, menu, item.subMenu)) return K_FALSE;
  } else {
    // Only the low 16 bits are kept, so 0x12345 is stored as 0x2345, which is the same value
    // WM_COMMAND's wParam carries.
    item.id = static_cast<K_UINT>(idOrSubMenu & 0xFFFF);
  }
  // Separators keep no name, and a null name leaves it empty.
  if ((flags & K_MF_SEPARATOR) == 0 && name != nullptr) item.name = name;
  m->items.push_back(std::move(item));
  return K_TRUE;
}

int K_GetMenuItemCount(K_HMENU menu) {
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  MenuRecord* m = Find(r, menu);
  return m == nullptr ? -1 : static_cast<int>(m->items.size());
}

K_BOOL K_GetMenuItemInfoA(K_HMENU menu, K_UINT item, K_BOOL byPosition, K_MENUITEMINFOA* info) {
  // A caller that passes a smaller cbSize is refused before any lookup.
  if (info == nullptr || info->cbSize < sizeof(K_MENUITEMINFOA)) return K_FALSE;
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  MenuRecord* m = Find(r, menu);
  if (m == nullptr) return K_FALSE;
  const MenuItem* found = nullptr;
  // By position indexes only this menu's own items; by command searches the whole tree through
  // FindCommandLocked.
  if (byPosition != 0) {
    if (item >= m->items.size()) return K_FALSE;
    found = &m->items[item];
  } else {
    found = FindCommandLocked(r, menu, item);
    if (found == nullptr) return K_FALSE;
  }
  const bool separator = (found->flags & K_MF_SEPARATOR) != 0;
  if ((info->fMask & (K_MIIM_TYPE | K_MIIM_FTYPE)) != 0) info->fType = separator ? K_MFT_SEPARATOR : K_MFT_STRING;
  if ((info->fMask & K_MIIM_STATE) != 0) {
    // Both grayed and disabled report K_MFS_GRAYED.
    info->fState = ((found->flags & (K_MF_GRAYED | K_MF_DISABLED)) != 0 ? K_MFS_GRAYED : 0) |
                   ((found->flags & K_MF_CHECKED) != 0 ? K_MFS_CHECKED : 0);
  }
  if ((info->fMask & K_MIIM_ID) != 0) info->wID = found->id;
  if ((info->fMask & K_MIIM_SUBMENU) != 0) info->hSubMenu = found->subMenu;
  if ((info->fMask & (K_MIIM_TYPE | K_MIIM_STRING)) != 0 && !separator) {
    // With no buffer, cch returns the name's length without its terminator, so a caller can size a
    // buffer.
    if (info->dwTypeData == nullptr || info->cch == 0) {
      info->cch = static_cast<K_UINT>(found->name.size());
    } else {
      // One byte is kept for the terminator: "Open" with cch 3 copies "Op" and returns cch 2.
      const std::size_t copied = std::min<std::size_t>(found->name.size(), info->cch - 1);
      std::memcpy(info->dwTypeData, found->name.data(), copied);
      info->dwTypeData[copied] = '\0';
      info->cch = static_cast<K_UINT>(copied);
    }
  }
  return K_TRUE;
}

namespace {

// Refuses unknown menus, popup menus and bars attached to another window. A null menu only
// detaches the current bar.
bool SetMenuLocked(MenuRegistry& r, K_HWND window, K_HMENU menu) {
  MenuRecord* m = nullptr;
  if (menu != nullptr) {
    m = Find(r, menu);
    if (m == nullptr || m->popup || (m->window != nullptr && m->window != window)) return false;
  }
  auto old = r.bars.find(window);
  if (old != r.bars.end()) {
    // A detached bar stays alive: its owner may attach it again.
    if (MenuRecord* previous = Find(r, old->second)) previous->window = nullptr;
    r.bars.erase(old);
  }
  if (m != nullptr) {
    m->window = window;
    r.bars[window] = menu;
  }
  return true;
}

}  // namespace

K_BOOL K_SetMenu(K_HWND window, K_HMENU menu) {
  if (!K_IsWindow(window)) return K_FALSE;
  {
    MenuRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!SetMenuLocked(r, window, menu)) return K_FALSE;
  }
  // The menu state is changed first, and tracking is ended outside the lock, because ending it
  // sends messages whose handlers may call back into these functions and would block on the
  // non-recursive registry lock.
  if (menu == nullptr) KMenuTrackEnd(window);
  KWindowSetMenuBar(window, menu != nullptr);
  return K_TRUE;
}

K_HMENU K_GetMenu(K_HWND window) {
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.bars.find(window);
  return it == r.bars.end() ? nullptr : it->second;
}

K_BOOL K_DrawMenuBar(K_HWND window) {
  // No lock is held here, since K_GetMenu takes the registry lock itself.
  if (!K_IsWindow(window) || K_GetMenu(window) == nullptr) return K_FALSE;
  const KWindowBackend* backend = KWindowCurrentBackend();
  // A backend may be absent or lack the hook; the bar is redrawn only through it.
  if (backend != nullptr && backend->WindowChanged != nullptr) backend->WindowChanged(window);
  return K_TRUE;
}

K_BOOL K_DestroyMenu(K_HMENU menu) {
  std::vector<K_HWND> barless;
  {
    MenuRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // An unknown handle fails and leaves the registry unchanged.
    if (Find(r, menu) == nullptr) return K_FALSE;
    DestroyLocked(r, menu, &barless);
  }
  // Windows whose bar was destroyed are told only after the lock is released, for the same reason
  // as in K_SetMenu.
  for (K_HWND window : barless) {
    KMenuTrackEnd(window);
    KWindowSetMenuBar(window, false);
  }
  return K_TRUE;
}

// Tracking ends before the lock is taken. The window's bar and its sub-menus are then freed
// without notifying the window.
void KMenuWindowDestroyed(K_HWND window) {
  KMenuTrackEnd(window);
  MenuRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.bars.find(window);
  if (it != r.bars.end()) DestroyLocked(r, it->second, nullptr);
}

bool KWindowTest_ChooseMenuItem(K_HWND window, K_UINT id) {
  {
    MenuRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto bar = r.bars.find(window);
    if (bar == r.bars.end()) return false;
    const MenuItem* item = FindCommandLocked(r, bar->second, id);
    // Grayed or disabled commands cannot be chosen, which matches the tracker.
    if (item == nullptr || (item->flags & (K_MF_GRAYED | K_MF_DISABLED)) != 0) return false;
  }
  // Follows the tracker's order: enter is sent, the command is posted, and exit is sent, so
  // WM_COMMAND is handled from the queue after WM_EXITMENULOOP.
  K_SendMessageA(window, K_WM_ENTERMENULOOP, K_FALSE, 0);
  K_PostMessageA(window, K_WM_COMMAND, id & 0xFFFF, 0);
  K_SendMessageA(window, K_WM_EXITMENULOOP, K_FALSE, 0);
  return true;
}
