// The menu bar in use: choosing from a window's bar and its drop-downs with the mouse and the keyboard, and
// drawing them in the layer's GDI font.
//
// Windows runs menus in a modal loop; here the bar is followed without one: the translator hands the window's
// user events to KMenuTrackInput while a menu is in use, and the backend draws the state with KMenuPaint. The
// bar's row lies above the client area, so a click into it arrives at client y -kMenuBarHeight .. -1. Drop-downs
// open below their bar item, a sub-menu to the right of its entry; they are drawn over the client picture.
//
// Mouse: a press on a bar item opens its drop-down (an item without one is chosen); moving over other bar items
// follows them; releasing over an enabled entry chooses it; a press outside leaves. Keyboard (F10 first): Left and
// Right walk the bar (or close a sub-menu), Down and Return open a drop-down, Up and Down walk its entries,
// Return chooses, Escape closes one level and then leaves. Separators are never highlighted; grayed entries are
// highlighted but never chosen. While a menu is in use its window's keys, text and mouse go to the menu.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kItemPad = 8;         // left and right of a bar item's text
constexpr int kEntryHeight = 20;
constexpr int kSeparatorHeight = 8;
constexpr int kEntryPadLeft = 20;   // room for the check mark
constexpr int kEntryPadRight = 24;  // room for a sub-menu's arrow
constexpr int kFontHeight = 14;     // cell height of the menu font
constexpr int kMaskWidth = 1024;    // the widest text drawn
constexpr std::uint32_t kFace = 0xF0F0F0;
constexpr std::uint32_t kText = 0x000000;
constexpr std::uint32_t kGrayText = 0x808080;
constexpr std::uint32_t kHighlight = 0x3399FF;
constexpr std::uint32_t kHighlightText = 0xFFFFFF;
constexpr std::uint32_t kBorder = 0x808080;

struct Entry {
  std::string name;  // code page 932
  K_UINT id = 0;
  K_HMENU subMenu = nullptr;
  bool separator = false;
  bool grayed = false;
  bool checked = false;
  K_RECT rect{};  // in bar coordinates: (0, 0) is the bar's top-left
};

struct Level {
  std::vector<Entry> entries;
  K_RECT rect{};
  int highlight = -1;
};

struct Tracker {
  std::recursive_mutex lock;  // never held while a message is sent
  K_HWND window = nullptr;    // the window whose menu is in use; NULL: none
  int top = -1;               // the highlighted bar item
  std::vector<Level> open;    // open drop-downs, outermost first
  K_BYTE swallowRelease = 0;  // the key that ended the menu: its release is the menu's too
  bool following = false;     // a click opened the bar: the pointer's bar item is the open one
  // The text measurer and painter: an 8-bit DIB section holding the menu font.
  K_HDC dc = nullptr;
  K_HBITMAP mask = nullptr;
  std::uint8_t* maskBits = nullptr;
  K_HFONT font = nullptr;
};

Tracker& State() {
  static Tracker* tracker = new Tracker;
  return *tracker;
}

bool EnsureTextDc(Tracker& t) {
  if (t.dc != nullptr) return true;
  K_BITMAPINFO info{};
  info.bmiHeader.biSize = 40;
  info.bmiHeader.biWidth = kMaskWidth;
  info.bmiHeader.biHeight = -kEntryHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 8;
  info.bmiHeader.biCompression = K_BI_RGB;
  void* bits = nullptr;
  t.mask = K_CreateDIBSection(nullptr, &info, K_DIB_RGB_COLORS, &bits, nullptr, 0);
  t.font = K_CreateFontA(kFontHeight, 0, 0, 0, 400, 0, 0, 0, K_SHIFTJIS_CHARSET, 0, 0, 0, 0, "");
  t.dc = K_CreateCompatibleDC(nullptr);
  if (t.mask == nullptr || t.font == nullptr || t.dc == nullptr) return false;
  t.maskBits = static_cast<std::uint8_t*>(bits);
  K_SelectObject(t.dc, t.mask);
  K_SelectObject(t.dc, t.font);
  K_SetBkMode(t.dc, K_OPAQUE);
  return true;
}

int TextWidth(Tracker& t, const std::string& text) {
  K_SIZE size{0, 0};
  if (text.empty() || !EnsureTextDc(t)) return 0;
  K_GetTextExtentPoint32A(t.dc, text.data(), static_cast<int>(text.size()), &size);
  return std::min(static_cast<int>(size.cx), kMaskWidth);
}

std::vector<Entry> ReadEntries(K_HMENU menu) {
  std::vector<Entry> entries;
  const int count = K_GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    char name[256] = {};
    K_MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = K_MIIM_TYPE | K_MIIM_STATE | K_MIIM_ID | K_MIIM_SUBMENU;
    info.dwTypeData = name;
    info.cch = sizeof name;
    if (!K_GetMenuItemInfoA(menu, static_cast<K_UINT>(i), K_TRUE, &info)) break;
    Entry e;
    e.separator = (info.fType & K_MFT_SEPARATOR) != 0;
    e.name = e.separator ? "" : name;
    e.id = info.wID;
    e.subMenu = info.hSubMenu;
    e.grayed = (info.fState & K_MFS_GRAYED) != 0;
    e.checked = (info.fState & K_MFS_CHECKED) != 0;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The bar's items side by side from the left.
std::vector<Entry> BarItems(Tracker& t, K_HWND window) {
  std::vector<Entry> items = ReadEntries(K_GetMenu(window));
  int x = 0;
  for (Entry& e : items) {
    const int w = e.separator ? kItemPad : TextWidth(t, e.name) + 2 * kItemPad;
    e.rect = K_RECT{x, 0, x + w, kMenuBarHeight};
    x += w;
  }
  return items;
}

Level MakeLevel(Tracker& t, K_HMENU menu, int left, int top) {
  Level level;
  level.entries = ReadEntries(menu);
  int width = 0;
  for (const Entry& e : level.entries) width = std::max(width, TextWidth(t, e.name));
  width += kEntryPadLeft + kEntryPadRight;
  int y = top + 1;
  for (Entry& e : level.entries) {
    const int h = e.separator ? kSeparatorHeight : kEntryHeight;
    e.rect = K_RECT{left + 1, y, left + 1 + width, y + h};
    y += h;
  }
  level.rect = K_RECT{left, top, left + width + 2, y + 1};
  return level;
}

bool Inside(const K_RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }
bool Selectable(const Entry& e) { return !e.separator; }

int FirstSelectable(const Level& level, int from, int step) {
  const int n = static_cast<int>(level.entries.size());
  for (int k = 0, i = from; k < n; ++k, i = (i + step + n) % n)
    if (i >= 0 && i < n && Selectable(level.entries[static_cast<std::size_t>(i)])) return i;
  return -1;
}

// What the caller must do once the lock is let go.
struct Outcome {
  K_HWND window = nullptr;
  bool enter = false;
  bool redraw = false;
  bool exit = false;
  bool command = false;
  K_UINT id = 0;
};

void Finish(const Outcome& o) {
  if (o.window == nullptr) return;
  if (o.enter) K_SendMessageA(o.window, K_WM_ENTERMENULOOP, K_FALSE, 0);
  if (o.command) K_PostMessageA(o.window, K_WM_COMMAND, o.id & 0xFFFF, 0);
  if (o.exit && K_IsWindow(o.window)) K_SendMessageA(o.window, K_WM_EXITMENULOOP, K_FALSE, 0);
  if (o.redraw || o.exit) {
    const KWindowBackend* backend = KWindowCurrentBackend();
    if (backend != nullptr && backend->WindowChanged != nullptr && K_IsWindow(o.window))
      backend->WindowChanged(o.window);
  }
}

void Leave(Tracker& t, Outcome* o) {
  o->window = t.window;
  o->exit = true;
  t.window = nullptr;
  t.top = -1;
  t.open.clear();
  t.following = false;
}

void Choose(Tracker& t, const Entry& e, Outcome* o) {
  if (e.grayed || e.separator || e.subMenu != nullptr) return;
  o->command = true;
  o->id = e.id;
  Leave(t, o);
}

// Opens the drop-down of bar item `index` (nothing for a command on the bar).
void OpenTop(Tracker& t, const std::vector<Entry>& bar, int index, bool highlightFirst) {
  t.open.clear();
  t.top = index;
  const Entry& e = bar[static_cast<std::size_t>(index)];
  if (e.subMenu == nullptr) return;
  t.open.push_back(MakeLevel(t, e.subMenu, e.rect.left, kMenuBarHeight));
  if (highlightFirst) t.open.back().highlight = FirstSelectable(t.open.back(), 0, 1);
}

// Opens the sub-menu of the innermost level's highlighted entry to its right.
bool OpenSub(Tracker& t) {
  if (t.open.empty()) return false;
  Level& level = t.open.back();
  if (level.highlight < 0) return false;
  const Entry& e = level.entries[static_cast<std::size_t>(level.highlight)];
  if (e.subMenu == nullptr || e.grayed) return false;
  Level sub = MakeLevel(t, e.subMenu, level.rect.right - 2, e.rect.top - 1);
  sub.highlight = FirstSelectable(sub, 0, 1);
  t.open.push_back(std::move(sub));
  return true;
}

int HitBar(const std::vector<Entry>& bar, int x, int y) {
  for (std::size_t i = 0; i < bar.size(); ++i)
    if (!bar[i].separator && Inside(bar[i].rect, x, y)) return static_cast<int>(i);
  return -1;
}

// The level and entry under (x, y), innermost first.
bool HitLevels(const Tracker& t, int x, int y, int* levelIndex, int* entryIndex) {
  for (int l = static_cast<int>(t.open.size()) - 1; l >= 0; --l) {
    const Level& level = t.open[static_cast<std::size_t>(l)];
    if (!Inside(level.rect, x, y)) continue;
    *levelIndex = l;
    *entryIndex = -1;
    for (std::size_t i = 0; i < level.entries.size(); ++i)
      if (Inside(level.entries[i].rect, x, y)) *entryIndex = static_cast<int>(i);
    return true;
  }
  return false;
}

void TrackMouse(Tracker& t, const KWindowEvent& e, const std::vector<Entry>& bar, Outcome* o) {
  const int x = e.x, y = e.y + kMenuBarHeight;
  int levelIndex = -1, entryIndex = -1;
  const bool inLevel = HitLevels(t, x, y, &levelIndex, &entryIndex);
  const int barIndex = inLevel ? -1 : HitBar(bar, x, y);
  o->redraw = true;
  if (e.kind == KWindowEvent::Kind::MouseMove) {
    if (barIndex >= 0 && barIndex != t.top && t.following) OpenTop(t, bar, barIndex, false);
    if (inLevel) {
      t.open.resize(static_cast<std::size_t>(levelIndex) + 1);
      Level& level = t.open.back();
      const bool selectable =
          entryIndex >= 0 && Selectable(level.entries[static_cast<std::size_t>(entryIndex)]);
      level.highlight = selectable ? entryIndex : -1;
      if (OpenSub(t)) t.open.back().highlight = -1;  // hovering opens a sub-menu without highlighting in it
    }
    return;
  }
  if (e.kind != KWindowEvent::Kind::MouseButton || e.button != 0) return;
  if (e.down) {
    if (barIndex >= 0) {
      if (barIndex == t.top && !t.open.empty()) return Leave(t, o);
      OpenTop(t, bar, barIndex, false);
      t.following = true;
      if (t.open.empty()) Choose(t, bar[static_cast<std::size_t>(barIndex)], o);
    } else if (inLevel) {
      t.open.resize(static_cast<std::size_t>(levelIndex) + 1);
      Level& level = t.open.back();
      if (entryIndex >= 0 && Selectable(level.entries[static_cast<std::size_t>(entryIndex)])) level.highlight = entryIndex;
      OpenSub(t);
    } else if (y < 0 || y >= kMenuBarHeight || x < 0) {
      Leave(t, o);  // a press outside the bar and the drop-downs ends the menu and is not passed on
    }
    return;
  }
  // A release chooses the enabled command entry under it.
  if (inLevel && entryIndex >= 0 && levelIndex == static_cast<int>(t.open.size()) - 1)
    Choose(t, t.open.back().entries[static_cast<std::size_t>(entryIndex)], o);
}

void TrackKey(Tracker& t, const KWindowEvent& e, const std::vector<Entry>& bar, Outcome* o) {
  if (!e.down) return;
  o->redraw = true;
  const int n = static_cast<int>(bar.size());
  auto moveTop = [&](int step) {
    const bool reopen = !t.open.empty();
    int i = t.top;
    for (int k = 0; k < n; ++k) {
      i = (i + step + n) % n;
      if (!bar[static_cast<std::size_t>(i)].separator) break;
    }
    if (reopen) OpenTop(t, bar, i, true);
    else t.top = i;
  };
  switch (e.virtualKey) {
    case K_VK_ESCAPE:
      if (t.open.empty()) Leave(t, o);
      else t.open.pop_back();
      return;
    case K_VK_F10:
      t.swallowRelease = K_VK_F10;  // or its release would start the menu again
      Leave(t, o);
      return;
    case K_VK_LEFT:
      if (t.open.size() > 1) t.open.pop_back();
      else moveTop(-1);
      return;
    case K_VK_RIGHT:
      if (!OpenSub(t)) moveTop(1);
      return;
    case K_VK_UP:
    case K_VK_DOWN: {
      if (t.open.empty()) {
        if (t.top >= 0) OpenTop(t, bar, t.top, true);
        return;
      }
      Level& level = t.open.back();
      const int step = e.virtualKey == K_VK_DOWN ? 1 : -1;
      const int count = static_cast<int>(level.entries.size());
      const int from = level.highlight < 0 ? (step > 0 ? 0 : count - 1) : (level.highlight + step + count) % count;
      level.highlight = FirstSelectable(level, from, step);
      return;
    }
    case K_VK_RETURN:
      if (t.open.empty()) {
        if (t.top < 0) return;
        OpenTop(t, bar, t.top, true);
        if (t.open.empty()) Choose(t, bar[static_cast<std::size_t>(t.top)], o);
        return;
      }
      if (!OpenSub(t) && t.open.back().highlight >= 0)
        Choose(t, t.open.back().entries[static_cast<std::size_t>(t.open.back().highlight)], o);
      return;
    default: return;
  }
}

void FillRectPixels(std::uint32_t* pixels, int width, int height, const K_RECT& r, std::uint32_t colour) {
  for (int y = std::max(0, static_cast<int>(r.top)); y < std::min(height, static_cast<int>(r.bottom)); ++y)
    for (int x = std::max(0, static_cast<int>(r.left)); x < std::min(width, static_cast<int>(r.right)); ++x)
      pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = colour;
}

void DrawText(Tracker& t, std::uint32_t* pixels, int width, int height, const std::string& text, int left, int top,
              std::uint32_t colour) {
  if (text.empty() || !EnsureTextDc(t)) return;
  const int textWidth = TextWidth(t, text);
  std::memset(t.maskBits, 0, static_cast<std::size_t>(kMaskWidth) * kEntryHeight);
  K_TextOutA(t.dc, 0, 0, text.data(), static_cast<int>(text.size()));
  for (int y = 0; y < kFontHeight + 2 && y < kEntryHeight; ++y) {
    const int py = top + y;
    if (py < 0 || py >= height) continue;
    for (int x = 0; x < textWidth; ++x) {
      const int px = left + x;
      if (px >= 0 && px < width && t.maskBits[static_cast<std::size_t>(y) * kMaskWidth + static_cast<std::size_t>(x)] != 0)
        pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)] = colour;
    }
  }
}

}  // namespace

bool KMenuTrackInput(const KWindowEvent& event) {
  using Kind = KWindowEvent::Kind;
  if (event.kind != Kind::Key && event.kind != Kind::Text && event.kind != Kind::MouseMove &&
      event.kind != Kind::MouseButton && event.kind != Kind::Wheel)
    return false;
  Tracker& t = State();
  Outcome o;
  {
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (event.kind == Kind::Key && !event.down) {
      // Other key releases go on, so that no key stays down for the window system after the menu.
      const bool swallow = t.swallowRelease != 0 && event.virtualKey == t.swallowRelease;
      t.swallowRelease = 0;
      return swallow;
    }
    if (t.window == nullptr) {
      // Only a left press into the bar's row starts the menu.
      if (event.kind != Kind::MouseButton || !event.down || event.button != 0 || event.y >= 0 ||
          event.y < -kMenuBarHeight || event.window == nullptr || K_GetMenu(event.window) == nullptr)
        return false;
      const std::vector<Entry> bar = BarItems(t, event.window);
      const int index = HitBar(bar, event.x, event.y + kMenuBarHeight);
      if (index < 0) return true;  // the bar's empty end
      t.window = event.window;
      o.window = event.window;
      o.enter = true;
      TrackMouse(t, event, bar, &o);
    } else {
      if (!K_IsWindow(t.window)) {
        Leave(t, &o);  // its window went away in the meantime: nothing to tell
        o.window = nullptr;
        return false;
      }
      if (event.window != t.window) return false;
      const std::vector<Entry> bar = BarItems(t, t.window);
      o.window = t.window;
      if (bar.empty()) {
        Leave(t, &o);
      } else if (event.kind == Kind::Key) {
        TrackKey(t, event, bar, &o);
      } else if (event.kind == Kind::MouseMove || event.kind == Kind::MouseButton) {
        TrackMouse(t, event, bar, &o);
      }
    }
  }
  Finish(o);
  return true;
}

void KMenuTrackKeyboard(K_HWND window) {
  Tracker& t = State();
  Outcome o;
  {
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (t.window == window) {
      Leave(t, &o);
    } else if (t.window == nullptr && K_GetMenu(window) != nullptr) {
      const std::vector<Entry> bar = BarItems(t, window);
      const int first = static_cast<int>(std::find_if(bar.begin(), bar.end(), [](const Entry& e) {
                                             return !e.separator;
                                           }) - bar.begin());
      if (first >= static_cast<int>(bar.size())) return;
      t.window = window;
      t.top = first;
      o.window = window;
      o.enter = true;
      o.redraw = true;
    }
  }
  Finish(o);
}

void KMenuTrackEnd(K_HWND window) {
  Tracker& t = State();
  Outcome o;
  {
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (window == nullptr || t.window != window) return;
    Leave(t, &o);
  }
  Finish(o);
}

void KMenuTrackReset() {
  Tracker& t = State();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  t.window = nullptr;
  t.top = -1;
  t.open.clear();
  t.following = false;
}

void KMenuPaint(K_HWND window, std::uint32_t* pixels, int width, int height) {
  if (K_GetMenu(window) == nullptr || pixels == nullptr || width <= 0 || height <= 0) return;
  Tracker& t = State();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  const std::vector<Entry> bar = BarItems(t, window);
  const bool mine = t.window == window;
  const int textTop = (kMenuBarHeight - kFontHeight) / 2;
  FillRectPixels(pixels, width, height, K_RECT{0, 0, width, kMenuBarHeight}, kFace);
  for (std::size_t i = 0; i < bar.size(); ++i) {
    const Entry& e = bar[i];
    const bool lit = mine && t.top == static_cast<int>(i);
    if (lit) FillRectPixels(pixels, width, height, e.rect, kHighlight);
    DrawText(t, pixels, width, height, e.name, e.rect.left + kItemPad, e.rect.top + textTop,
             lit ? kHighlightText : e.grayed ? kGrayText : kText);
  }
  if (!mine) return;
  for (const Level& level : t.open) {
    FillRectPixels(pixels, width, height, level.rect, kBorder);
    const K_RECT inner{level.rect.left + 1, level.rect.top + 1, level.rect.right - 1, level.rect.bottom - 1};
    FillRectPixels(pixels, width, height, inner, kFace);
    for (std::size_t i = 0; i < level.entries.size(); ++i) {
      const Entry& e = level.entries[i];
      if (e.separator) {
        const int y = (e.rect.top + e.rect.bottom) / 2;
        FillRectPixels(pixels, width, height, K_RECT{e.rect.left + 2, y, e.rect.right - 2, y + 1}, kBorder);
        continue;
      }
      const bool lit = level.highlight == static_cast<int>(i);
      if (lit) FillRectPixels(pixels, width, height, e.rect, kHighlight);
      const std::uint32_t ink = lit ? kHighlightText : e.grayed ? kGrayText : kText;
      if (e.checked) {
        const int cy = (e.rect.top + e.rect.bottom) / 2;
        FillRectPixels(pixels, width, height, K_RECT{e.rect.left + 7, cy - 3, e.rect.left + 13, cy + 3}, ink);
      }
      if (e.subMenu != nullptr) {
        // A small arrow to the right: a triangle pointing right.
        const int cy = (e.rect.top + e.rect.bottom) / 2;
        for (int k = 0; k < 4; ++k)
          FillRectPixels(pixels, width, height, K_RECT{e.rect.right - 14 + k, cy - 3 + k, e.rect.right - 13 + k, cy + 4 - k},
                         ink);
      }
      DrawText(t, pixels, width, height, e.name, e.rect.left + kEntryPadLeft, e.rect.top + textTop, ink);
    }
  }
}

bool KWindowTest_MenuState(K_HWND window, int* barItem, std::vector<int>* highlights) {
  Tracker& t = State();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  if (t.window != window || window == nullptr) return false;
  *barItem = t.top;
  highlights->clear();
  for (const Level& level : t.open) highlights->push_back(level.highlight);
  return true;
}

bool KWindowTest_MenuBarItemRect(K_HWND window, int position, K_RECT* rect) {
  if (K_GetMenu(window) == nullptr) return false;
  Tracker& t = State();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  const std::vector<Entry> bar = BarItems(t, window);
  if (position < 0 || position >= static_cast<int>(bar.size())) return false;
  *rect = bar[static_cast<std::size_t>(position)].rect;
  return true;
}

bool KWindowTest_MenuEntryRect(K_HWND window, int level, int position, K_RECT* rect) {
  Tracker& t = State();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  if (t.window != window || level < 0 || level >= static_cast<int>(t.open.size())) return false;
  const Level& l = t.open[static_cast<std::size_t>(level)];
  if (position < 0 || position >= static_cast<int>(l.entries.size())) return false;
  *rect = l.entries[static_cast<std::size_t>(position)].rect;
  return true;
}
