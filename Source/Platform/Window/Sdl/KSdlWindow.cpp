// The SDL2 backend: a real window for each shown top-level window, its picture on screen, and the user's input.
//
// An SDL window exists only while a top-level window is shown; it is made on the thread that shows it, which
// also pumps its events. WS_CAPTION gives a decorated window, WS_THICKFRAME or WS_MAXIMIZEBOX a resizable one.
// A WS_POPUP window that covers the virtual screen becomes a full-screen-desktop window: its picture is scaled
// to the display with the aspect kept (the renderer's logical size), and mouse positions come back through the
// same scale. Sizes and focus changes the layer made itself are told apart from the user's by remembering what
// was last applied.
//
// Keys: letters and digits map by their symbol in the current layout; every other key maps by its position on
// a Japanese 106/109 keyboard. Text input stays on; its UTF-8 becomes code page 932 in the translator.
#include <SDL.h>
#include <SDL_shape.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Window/KWindowHook.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/Sdl/KSdlWindowManagerCheck.h"

namespace {

struct SdlWindow {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int textureWidth = 0;
  int textureHeight = 0;
  bool fullScreen = false;
  bool leavingFullScreen = false;  // kept full screen after the desktop got its mode back (see SyncWindow)
  int appliedWidth = 0;  // the client size the layer asked for last
  int appliedHeight = 0;
  std::vector<std::uint32_t> lastPicture;  // shown again after an expose
  const KWindowPicture* shownFrom = nullptr;  // the picture lastPicture was last taken from, every row of it
  int pictureWidth = 0;
  int pictureHeight = 0;
  // A WS_EX_LAYERED window: made as a shaped window of the whole window rectangle (where the window system can
  // shape windows) that shows its UpdateLayeredWindow picture, or its GDI picture until it has one.
  bool layeredStyle = false;  // the style the SDL window was made for
  bool shaped = false;
  std::shared_ptr<const KLayeredPicture> layered;
  SDL_Texture* layeredTexture = nullptr;
  int layeredTextureWidth = 0;
  int layeredTextureHeight = 0;
  K_HWND handle = nullptr;
  bool menuBar = false;   // the window's bar is drawn in the SDL window's top rows, above the client picture
  K_RECT area{};          // what the SDL window covers, screen coordinates
  K_POINT clientOffset{};  // the client area's top-left within the SDL window: mouse positions are moved by it
  // SDL's software renderer draws into the window's own surface, which keeps what was drawn until the window system
  // changes the window: then the rows that changed may be drawn alone. What the last whole drawing was made for:
  bool software = false;
  unsigned long long drawnAfterEvents = ~0ull;  // the window events seen before it (SdlState::windowEvents)
  unsigned long long drawnAfterExposes = ~0ull;  // the exposures seen before it (SdlState::exposes)
  int drawnOutputWidth = 0, drawnOutputHeight = 0, drawnWidth = 0, drawnHeight = 0;
  long long uploads = 0;  // pictures put into the texture
  int uploadTop = 0;      // the rows the last upload put into the texture: uploadTop .. uploadBottom - 1
  int uploadBottom = 0;
  bool rowsAlone = false;  // the last drawing drew the uploaded rows alone
};

// What CreateSdlWindow makes for a layer window, worked out from the layer's view of it and the virtual screen.
struct SdlWindowPlan {
  bool fullScreen = false;
  bool layered = false;  // a shaped window of `shapeArea` is tried first (not full screen)
  Uint32 flags = 0;
  int x = 0, y = 0, width = 1, height = 1;
  K_RECT shapeArea{};
};

// The backend's one state block.
struct SdlState {
  // Second in the family's lock order (see KWindowInternal.h): taken after the start lock, before the window
  // manager's and the display's, which it asks about windows and the screen while it holds this one.
  std::recursive_mutex lock;
  bool started = false;
  K_DWORD thread = 0;  // the thread that started video: it pumps the events
  std::map<K_HWND, SdlWindow> windows;
  std::map<Uint32, K_HWND> byId;
  std::vector<std::string> dropping;  // names of a drop in progress
  // Layered pictures of windows that have no SDL window yet (hidden): taken when it is made.
  std::map<K_HWND, std::shared_ptr<const KLayeredPicture>> pendingLayered;
  int mouseX = 0, mouseY = 0;
  // Window events of any window so far, counted as SDL queues them (when the renderers see them too).
  std::atomic<unsigned long long> windowEvents{0};
  // Of which exposures. One queued before a window's last whole drawing needs no drawing again: the window system
  // reported it before it took that drawing, which covers the whole window.
  std::atomic<unsigned long long> exposes{0};
};

SdlState& State() {
  static SdlState* state = new SdlState;
  return *state;
}

// Keys that map by position on the Japanese keyboard; letters and digits map by symbol (below).
K_BYTE VirtualKeyFromScancode(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_RETURN: return K_VK_RETURN;
    case SDL_SCANCODE_KP_ENTER: return K_VK_RETURN;
    case SDL_SCANCODE_ESCAPE: return K_VK_ESCAPE;
    case SDL_SCANCODE_BACKSPACE: return K_VK_BACK;
    case SDL_SCANCODE_TAB: return K_VK_TAB;
    case SDL_SCANCODE_SPACE: return K_VK_SPACE;
    case SDL_SCANCODE_MINUS: return K_VK_OEM_MINUS;        // -
    case SDL_SCANCODE_EQUALS: return K_VK_OEM_7;           // ^
    case SDL_SCANCODE_INTERNATIONAL3: return K_VK_OEM_5;   // yen
    case SDL_SCANCODE_LEFTBRACKET: return K_VK_OEM_3;      // @
    case SDL_SCANCODE_RIGHTBRACKET: return K_VK_OEM_4;     // [
    case SDL_SCANCODE_SEMICOLON: return K_VK_OEM_PLUS;     // ;
    case SDL_SCANCODE_APOSTROPHE: return K_VK_OEM_1;       // :
    case SDL_SCANCODE_BACKSLASH:
    case SDL_SCANCODE_NONUSHASH: return K_VK_OEM_6;        // ]
    case SDL_SCANCODE_COMMA: return K_VK_OEM_COMMA;
    case SDL_SCANCODE_PERIOD: return K_VK_OEM_PERIOD;
    case SDL_SCANCODE_SLASH: return K_VK_OEM_2;
    case SDL_SCANCODE_INTERNATIONAL1: return K_VK_OEM_102;  // backslash and underscore
    case SDL_SCANCODE_INTERNATIONAL4: return K_VK_CONVERT;
    case SDL_SCANCODE_INTERNATIONAL5: return K_VK_NONCONVERT;
    case SDL_SCANCODE_INTERNATIONAL2: return K_VK_KANA;
    case SDL_SCANCODE_GRAVE: return K_VK_KANJI;             // hankaku/zenkaku
    case SDL_SCANCODE_CAPSLOCK: return K_VK_CAPITAL;
    case SDL_SCANCODE_NUMLOCKCLEAR: return K_VK_NUMLOCK;
    case SDL_SCANCODE_SCROLLLOCK: return K_VK_SCROLL;
    case SDL_SCANCODE_PRINTSCREEN: return K_VK_SNAPSHOT;
    case SDL_SCANCODE_PAUSE: return K_VK_PAUSE;
    case SDL_SCANCODE_INSERT: return K_VK_INSERT;
    case SDL_SCANCODE_DELETE: return K_VK_DELETE;
    case SDL_SCANCODE_HOME: return K_VK_HOME;
    case SDL_SCANCODE_END: return K_VK_END;
    case SDL_SCANCODE_PAGEUP: return K_VK_PRIOR;
    case SDL_SCANCODE_PAGEDOWN: return K_VK_NEXT;
    case SDL_SCANCODE_LEFT: return K_VK_LEFT;
    case SDL_SCANCODE_RIGHT: return K_VK_RIGHT;
    case SDL_SCANCODE_UP: return K_VK_UP;
    case SDL_SCANCODE_DOWN: return K_VK_DOWN;
    case SDL_SCANCODE_LSHIFT: return K_VK_LSHIFT;
    case SDL_SCANCODE_RSHIFT: return K_VK_RSHIFT;
    case SDL_SCANCODE_LCTRL: return K_VK_LCONTROL;
    case SDL_SCANCODE_RCTRL: return K_VK_RCONTROL;
    case SDL_SCANCODE_LALT: return K_VK_LMENU;
    case SDL_SCANCODE_RALT: return K_VK_RMENU;
    case SDL_SCANCODE_LGUI: return K_VK_LWIN;
    case SDL_SCANCODE_RGUI: return K_VK_RWIN;
    case SDL_SCANCODE_APPLICATION: return K_VK_APPS;
    case SDL_SCANCODE_KP_DIVIDE: return K_VK_DIVIDE;
    case SDL_SCANCODE_KP_MULTIPLY: return K_VK_MULTIPLY;
    case SDL_SCANCODE_KP_MINUS: return K_VK_SUBTRACT;
    case SDL_SCANCODE_KP_PLUS: return K_VK_ADD;
    case SDL_SCANCODE_KP_PERIOD: return K_VK_DECIMAL;
    default: break;
  }
  if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) return static_cast<K_BYTE>(K_VK_F1 + (code - SDL_SCANCODE_F1));
  if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9)
    return static_cast<K_BYTE>(K_VK_NUMPAD0 + 1 + (code - SDL_SCANCODE_KP_1));
  if (code == SDL_SCANCODE_KP_0) return K_VK_NUMPAD0;
  // Letters and digits by position when the layout gives them no plain symbol.
  if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) return static_cast<K_BYTE>('A' + (code - SDL_SCANCODE_A));
  if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) return static_cast<K_BYTE>('1' + (code - SDL_SCANCODE_1));
  if (code == SDL_SCANCODE_0) return '0';
  return 0;
}

K_BYTE VirtualKeyOf(const SDL_Keysym& key) {
  if (key.sym >= 'a' && key.sym <= 'z') return static_cast<K_BYTE>(key.sym - 'a' + 'A');
  if (key.sym >= '0' && key.sym <= '9' && key.scancode >= SDL_SCANCODE_1 && key.scancode <= SDL_SCANCODE_0)
    return static_cast<K_BYTE>(key.sym);
  return VirtualKeyFromScancode(key.scancode);
}

bool IsLayered(const KWindowInfo& info) { return (info.exStyle & K_WS_EX_LAYERED) != 0; }

bool CoversScreen(const KWindowInfo& info, int screenWidth, int screenHeight) {
  return (info.style & K_WS_POPUP) != 0 && (info.style & K_WS_CAPTION) != K_WS_CAPTION &&
         info.clientRect.left <= 0 && info.clientRect.top <= 0 && info.clientRect.right >= screenWidth &&
         info.clientRect.bottom >= screenHeight;
}

bool CoversVirtualScreen(const KWindowInfo& info) {
  int w = 0, h = 0;
  KDisplayVirtualScreen(&w, &h, nullptr);
  return CoversScreen(info, w, h);
}

// The SDL window a layer window gets, hidden. A full-screen window is made full screen from the start (and made
// again when it switches): its renderer then takes the desktop's size, also where no window manager would resize
// the window.
SdlWindowPlan PlanSdlWindow(const KWindowInfo& info, int screenWidth, int screenHeight) {
  SdlWindowPlan plan;
  plan.fullScreen = CoversScreen(info, screenWidth, screenHeight);
  plan.layered = IsLayered(info) && !plan.fullScreen;
  plan.shapeArea = info.windowRect;
  plan.x = info.clientRect.left;
  plan.y = info.clientRect.top;
  plan.width = std::max(1, static_cast<int>(info.clientRect.right - info.clientRect.left));
  plan.height = std::max(1, static_cast<int>(info.clientRect.bottom - info.clientRect.top));
  plan.flags = SDL_WINDOW_HIDDEN;
  if ((info.style & K_WS_CAPTION) != K_WS_CAPTION) plan.flags |= SDL_WINDOW_BORDERLESS;
  if ((info.style & (K_WS_THICKFRAME | K_WS_MAXIMIZEBOX)) != 0) plan.flags |= SDL_WINDOW_RESIZABLE;
  SDL_DisplayMode desktop;
  if (plan.fullScreen && SDL_GetDesktopDisplayMode(0, &desktop) == 0) {
    plan.flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    plan.x = 0, plan.y = 0, plan.width = desktop.w, plan.height = desktop.h;
  }
  return plan;
}

// Makes the SDL window of a plan and its renderer. SDL's software renderer draws the picture into the window's
// surface, which the window system shows from shared memory; any other renderer when there is none.
bool MakeSdlWindow(SdlWindow& s, const SdlWindowPlan& plan) {
  if (plan.layered) {
    // Where the window system cannot shape windows, the layered picture shows in a plain window (README).
    const K_RECT& r = plan.shapeArea;
    s.window = SDL_CreateShapedWindow("", static_cast<unsigned>(r.left), static_cast<unsigned>(r.top),
                                      static_cast<unsigned>(std::max(1, static_cast<int>(r.right - r.left))),
                                      static_cast<unsigned>(std::max(1, static_cast<int>(r.bottom - r.top))),
                                      plan.flags);
    s.shaped = s.window != nullptr;
  }
  if (s.window == nullptr) s.window = SDL_CreateWindow("", plan.x, plan.y, plan.width, plan.height, plan.flags);
  if (s.window == nullptr) return false;
  // Made while the window is hidden: a renderer may have to make the window again with other properties.
  s.renderer = SDL_CreateRenderer(s.window, -1, SDL_RENDERER_SOFTWARE);
  if (s.renderer == nullptr) s.renderer = SDL_CreateRenderer(s.window, -1, 0);
  SDL_RendererInfo rendererInfo{};
  s.software = s.renderer != nullptr && SDL_GetRendererInfo(s.renderer, &rendererInfo) == 0 &&
               (rendererInfo.flags & SDL_RENDERER_SOFTWARE) != 0;
  return true;
}

// Applies the layer's view of a window to its SDL window. Called with the lock held.
void ApplyWindow(SdlWindow& s, const KWindowInfo& info) {
  SDL_SetWindowTitle(s.window, KWindowCp932ToUtf8(info.title.c_str(), info.title.size()).c_str());
  // A shaped window has no frame of the window system: its picture is the whole window.
  SDL_SetWindowBordered(s.window, !s.shaped && (info.style & K_WS_CAPTION) == K_WS_CAPTION ? SDL_TRUE : SDL_FALSE);
  SDL_SetWindowResizable(s.window, !s.shaped && (info.style & (K_WS_THICKFRAME | K_WS_MAXIMIZEBOX)) != 0
                                       ? SDL_TRUE
                                       : SDL_FALSE);
  bool fullScreen = s.fullScreen;
  s.area = s.shaped ? info.windowRect : info.clientRect;
  // A layered window's own picture covers its bar, as on Windows; a full-screen window shows none.
  s.menuBar = info.menuBar && !s.shaped && !fullScreen;
  if (s.menuBar) s.area.top -= kMenuBarHeight;
  s.clientOffset = K_POINT{info.clientRect.left - s.area.left, info.clientRect.top - s.area.top};
  int width = s.area.right - s.area.left;
  int height = s.area.bottom - s.area.top;
  if (info.minimized) {
    SDL_MinimizeWindow(s.window);
    return;
  }
  if ((SDL_GetWindowFlags(s.window) & SDL_WINDOW_MINIMIZED) != 0) SDL_RestoreWindow(s.window);
  if (!fullScreen && width > 0 && height > 0) {
    if (width != s.appliedWidth || height != s.appliedHeight) {
      s.appliedWidth = width;
      s.appliedHeight = height;
      SDL_SetWindowSize(s.window, width, height);
    }
    int x = 0, y = 0;
    SDL_GetWindowPosition(s.window, &x, &y);
    if (x != s.area.left || y != s.area.top) SDL_SetWindowPosition(s.window, s.area.left, s.area.top);
  }
}

void ShowComposed(SdlWindow& s);

// Draws the last picture. Rows top .. bottom - 1 of it are put into the texture first (bottom -1: every row), the
// others being there already; a texture made anew takes every row.
void ShowPicture(SdlWindow& s, int top = 0, int bottom = -1) {
  if (s.layeredStyle || s.menuBar) return ShowComposed(s);
  if (s.lastPicture.empty()) return;
  if (s.renderer == nullptr) return;
  if (bottom < 0) bottom = s.pictureHeight;
  if (s.texture == nullptr || s.textureWidth != s.pictureWidth || s.textureHeight != s.pictureHeight) {
    top = 0;
    bottom = s.pictureHeight;
    if (s.texture != nullptr) SDL_DestroyTexture(s.texture);
    // Pictures are blue, green, red, spare in memory: a 32-bit 0x00RRGGBB value.
    s.texture = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, s.pictureWidth,
                                  s.pictureHeight);
    s.textureWidth = s.pictureWidth;
    s.textureHeight = s.pictureHeight;
    if (s.texture == nullptr) return;
  }
  if (top < bottom) {
    const SDL_Rect rows = {0, top, s.pictureWidth, bottom - top};
    SDL_UpdateTexture(s.texture, &rows, s.lastPicture.data() + static_cast<std::size_t>(top) * s.pictureWidth,
                      s.pictureWidth * 4);
    ++s.uploads;
    s.uploadTop = top;
    s.uploadBottom = bottom;
  }
  // The logical size keeps the aspect when the window is larger (full screen) and scales mouse positions back.
  SDL_RenderSetLogicalSize(s.renderer, s.pictureWidth, s.pictureHeight);
  // Rows alone only where they land exactly as in a whole drawing: on the software renderer's kept surface, no
  // window event since the last whole drawing, the same sizes, and a whole scale (each picture row covers the same
  // screen rows then, and the bars beside the picture stay black).
  const unsigned long long events = State().windowEvents.load();
  const unsigned long long exposes = State().exposes.load();
  int outputWidth = 0, outputHeight = 0;
  float scaleX = 0, scaleY = 0;
  SDL_GetRendererOutputSize(s.renderer, &outputWidth, &outputHeight);
  SDL_RenderGetScale(s.renderer, &scaleX, &scaleY);
  const bool rowsAlone = s.software && (top > 0 || bottom < s.pictureHeight) && events == s.drawnAfterEvents &&
                         outputWidth == s.drawnOutputWidth && outputHeight == s.drawnOutputHeight &&
                         s.pictureWidth == s.drawnWidth && s.pictureHeight == s.drawnHeight && scaleX == scaleY &&
                         scaleX >= 1 && scaleX == static_cast<float>(static_cast<int>(scaleX));
  if (rowsAlone) {
    const SDL_Rect rows = {0, top, s.pictureWidth, bottom - top};
    SDL_RenderCopy(s.renderer, s.texture, &rows, &rows);
  } else {
    // The clear blackens the bars beside the picture. At a whole scale that fills the output exactly there are none:
    // the picture, opaque and copied without blending, then sets every pixel the clear would.
    const bool covers = outputWidth >= s.pictureWidth && outputWidth % s.pictureWidth == 0 &&
                        outputHeight % s.pictureHeight == 0 &&
                        outputWidth / s.pictureWidth == outputHeight / s.pictureHeight;
    if (!covers) {
      SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
      SDL_RenderClear(s.renderer);
    }
    SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
    s.drawnAfterEvents = events;
    s.drawnAfterExposes = exposes;
    s.drawnOutputWidth = outputWidth;
    s.drawnOutputHeight = outputHeight;
    s.drawnWidth = s.pictureWidth;
    s.drawnHeight = s.pictureHeight;
  }
  s.rowsAlone = rowsAlone;
  SDL_RenderPresent(s.renderer);
}

void DestroySdlWindow(SdlState& state, K_HWND window) {
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return;
  SdlWindow& s = it->second;
  state.byId.erase(SDL_GetWindowID(s.window));
  if (s.texture != nullptr) SDL_DestroyTexture(s.texture);
  if (s.layeredTexture != nullptr) SDL_DestroyTexture(s.layeredTexture);
  if (s.renderer != nullptr) SDL_DestroyRenderer(s.renderer);
  SDL_DestroyWindow(s.window);
  state.windows.erase(it);
}

// Called by SDL as it queues each event, on the thread that queues it.
int CountWindowEvents(void*, SDL_Event* e) {
  if (e->type != SDL_WINDOWEVENT) return 0;
  ++State().windowEvents;
  if (e->window.event == SDL_WINDOWEVENT_EXPOSED) ++State().exposes;
  return 0;
}

bool SdlStart() {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  if (state.started) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // A click that brings the focus is still a click, as the engine's procedure expects.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  // Pictures are made by the processor: the window system's own shared-memory picture shows them with one copy,
  // where SDL would otherwise put the window's surface through a texture of a 3D renderer (a software one on many
  // machines, which then costs more than drawing the frame).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  SDL_AddEventWatch(CountWindowEvents, nullptr);
  SDL_StartTextInput();
  state.started = true;
  state.thread = K_GetCurrentThreadId();
  KWindowHookStart();
  return true;
}

void SdlStop() {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  if (!state.started) return;
  while (!state.windows.empty()) DestroySdlWindow(state, state.windows.begin()->first);
  SDL_StopTextInput();
  SDL_DelEventWatch(CountWindowEvents, nullptr);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  state.started = false;
  KWindowHookStop();
}

void SdlDesktopSize(int* width, int* height) {
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
    *width = mode.w;
    *height = mode.h;
  }
}

// Makes the SDL window of a layer window, hidden (see PlanSdlWindow).
bool CreateSdlWindow(SdlState& state, K_HWND window, const KWindowInfo& info) {
  int screenWidth = 0, screenHeight = 0;
  KDisplayVirtualScreen(&screenWidth, &screenHeight, nullptr);
  const SdlWindowPlan plan = PlanSdlWindow(info, screenWidth, screenHeight);
  SdlWindow s;
  if (!MakeSdlWindow(s, plan)) return false;
  s.handle = window;
  s.fullScreen = plan.fullScreen;
  s.layeredStyle = IsLayered(info);
  s.appliedWidth = plan.width;
  s.appliedHeight = plan.height;
  auto pending = state.pendingLayered.find(window);
  if (pending != state.pendingLayered.end()) {
    if (s.layeredStyle) s.layered = std::move(pending->second);
    state.pendingLayered.erase(pending);
  }
  state.byId[SDL_GetWindowID(s.window)] = window;
  state.windows.emplace(window, std::move(s));
  return true;
}

// Brings the SDL window in line with the layer window, making it again when it switched between full screen
// and windowed. Called with the lock held.
void SyncWindow(SdlState& state, K_HWND window, const KWindowInfo& info, bool show, bool presenting = false) {
  auto it = state.windows.find(window);
  const bool fullScreen = CoversVirtualScreen(info);
  // A full-screen window that no longer covers the screen, because the desktop got its mode back, stays as it is
  // (its last picture scaled) until it shows a frame while active: made again as a plain window at once, it would
  // show that picture unscaled in the screen's corner, or do worse. A game that loses the activation gives the
  // desktop its mode back before it is minimised: a new window would be mapped, and a window manager would focus it
  // and bring the focus straight back to the game. A game that gets the activation back repaints before it sets its
  // mode again, and a game that ends gives the mode back before its window goes. A frame presented while active
  // (not a repaint) is the program showing its picture at the desktop's mode, as after a switch to a window.
  if (it != state.windows.end() && it->second.fullScreen && !fullScreen) it->second.leavingFullScreen = true;
  if (it != state.windows.end() && fullScreen) it->second.leavingFullScreen = false;
  const bool keep = it != state.windows.end() && it->second.leavingFullScreen && !presenting;
  if (it != state.windows.end() &&
      ((it->second.fullScreen != fullScreen && !keep) || it->second.layeredStyle != IsLayered(info))) {
    std::vector<std::uint32_t> picture = std::move(it->second.lastPicture);
    int pictureWidth = it->second.pictureWidth, pictureHeight = it->second.pictureHeight;
    // A window that stops being layered drops its layered picture, as it does on Windows.
    std::shared_ptr<const KLayeredPicture> layered = IsLayered(info) ? it->second.layered : nullptr;
    DestroySdlWindow(state, window);
    if (!CreateSdlWindow(state, window, info)) return;
    it = state.windows.find(window);
    it->second.layered = std::move(layered);
    it->second.lastPicture = std::move(picture);
    it->second.pictureWidth = pictureWidth;
    it->second.pictureHeight = pictureHeight;
    show = show || info.visible;
  }
  if (it == state.windows.end()) {
    if (!show || !CreateSdlWindow(state, window, info)) return;
    it = state.windows.find(window);
  }
  if (show) {
    SDL_ShowWindow(it->second.window);
    // The exposure the showing causes has come with the window system's answer: queued now, it comes before the
    // first drawing, which then covers it. The events stay queued for the pump.
    if (K_GetCurrentThreadId() == state.thread) SDL_PumpEvents();
  }
  ApplyWindow(it->second, info);
  if (show) ShowPicture(it->second);
}

void SdlWindowShown(K_HWND window, bool shown) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  if (!state.started) return;
  KWindowInfo info;
  if (!KWindowQueryInfo(window, &info) || !info.topLevel) return;
  if (!shown) {
    auto it = state.windows.find(window);
    if (it != state.windows.end()) SDL_HideWindow(it->second.window);
    return;
  }
  SyncWindow(state, window, info, true);
}

void SdlWindowChanged(K_HWND window) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return;
  KWindowInfo info;
  if (!KWindowQueryInfo(window, &info)) return;
  SyncWindow(state, window, info, false);
  it = state.windows.find(window);
  // The bar changed (an item, the menu in use): draw it again over the last picture.
  if (it != state.windows.end() && it->second.menuBar && info.visible) ShowPicture(it->second);
  if (it != state.windows.end() && KWindowActive() == window && !info.minimized) SDL_RaiseWindow(it->second.window);
}

void SdlWindowDestroyed(K_HWND window) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  state.pendingLayered.erase(window);
  DestroySdlWindow(state, window);
}

void SdlPresent(K_HWND window, const std::shared_ptr<KWindowPicture>& picture, bool repaint) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return;
  bool resynced = false;
  if (it->second.leavingFullScreen && KWindowActive() == window && !repaint) {
    it->second.leavingFullScreen = false;
    resynced = true;
    KWindowInfo info;
    if (KWindowQueryInfo(window, &info)) SyncWindow(state, window, info, false, true);
    it = state.windows.find(window);
    if (it == state.windows.end()) return;
  }
  SdlWindow& s = it->second;
  // The rows that differ from the picture on screen, top .. bottom - 1; every row when the window has just been
  // set up again around it or the size changed. Only they are copied and uploaded; a picture equal to the one on
  // screen is neither uploaded nor drawn again: the window shows it already (an expose draws it anew). When the
  // picture's writers told which rows they rewrote since it was shown, those are the rows; else each row is compared.
  int top = 0, bottom = 0;
  {
    std::lock_guard<std::mutex> pictureGuard(picture->lock);
    const std::size_t width = static_cast<std::size_t>(std::max(0, picture->width));
    const bool sameSize = s.pictureWidth == picture->width && s.pictureHeight == picture->height &&
                          s.lastPicture.size() == picture->pixels.size() &&
                          picture->pixels.size() == width * static_cast<std::size_t>(std::max(0, picture->height));
    const bool whole = resynced || s.texture == nullptr || !sameSize;
    const bool known = picture->TakeChangedRows(!whole && s.shownFrom == picture.get(), &top, &bottom);
    s.shownFrom = picture.get();
    if (whole) {
      s.lastPicture = picture->pixels;
      s.pictureWidth = picture->width;
      s.pictureHeight = picture->height;
      top = 0;
      bottom = picture->height;
    } else {
      top = known ? std::clamp(top, 0, picture->height) : 0;
      bottom = known ? std::clamp(bottom, top, picture->height) : picture->height;
      auto rowDiffers = [&](int y) {
        const std::size_t at = static_cast<std::size_t>(y) * width;
        return std::memcmp(s.lastPicture.data() + at, picture->pixels.data() + at, width * 4) != 0;
      };
      while (top < bottom && !rowDiffers(top)) ++top;
      while (bottom > top && !rowDiffers(bottom - 1)) --bottom;
      std::copy(picture->pixels.begin() + static_cast<std::ptrdiff_t>(top * width),
                picture->pixels.begin() + static_cast<std::ptrdiff_t>(bottom * width),
                s.lastPicture.begin() + static_cast<std::ptrdiff_t>(top * width));
    }
  }
  if (top < bottom) ShowPicture(s, top, bottom);
  KWindowHookPresented(window, it->second.pictureWidth, it->second.pictureHeight, it->second.lastPicture.data());
}

// The picture of a window over all its SDL window covers: a layered window's layered picture where it has one,
// else the GDI picture at the client area, opaque, with the menu bar above it. Pixels stay premultiplied, so a
// see-through colour shows as if over black: SDL2 cannot blend a window with the desktop behind it. A shaped
// window is cut out where alpha is 0.
void ShowComposed(SdlWindow& s) {
  if (s.renderer == nullptr) return;
  const int width = std::max(1, static_cast<int>(s.area.right - s.area.left));
  const int height = std::max(1, static_cast<int>(s.area.bottom - s.area.top));
  std::vector<std::uint32_t> frame(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  const std::uint32_t* from = nullptr;
  int fromWidth = 0, fromHeight = 0, left = 0, top = 0;
  std::uint32_t opaque = 0;
  if (s.layered != nullptr) {
    from = s.layered->pixels.data();
    fromWidth = s.layered->width;
    fromHeight = s.layered->height;
    left = s.layered->origin.x - s.area.left;
    top = s.layered->origin.y - s.area.top;
  } else if (!s.lastPicture.empty()) {
    from = s.lastPicture.data();
    fromWidth = s.pictureWidth;
    fromHeight = s.pictureHeight;
    left = s.clientOffset.x;
    top = s.clientOffset.y;
    opaque = 0xFF000000u;
  }
  for (int y = std::max(0, top); from != nullptr && y < std::min(height, top + fromHeight); ++y) {
    const std::uint32_t* row = from + static_cast<std::size_t>(y - top) * static_cast<std::size_t>(fromWidth);
    for (int x = std::max(0, left); x < std::min(width, left + fromWidth); ++x)
      frame[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
          row[x - left] | opaque;
  }
  if (s.menuBar) KMenuPaint(s.handle, frame.data(), width, height);
  if (s.shaped) {
    int windowWidth = 0, windowHeight = 0;
    SDL_GetWindowSize(s.window, &windowWidth, &windowHeight);
    SDL_Surface* shape = SDL_CreateRGBSurfaceWithFormatFrom(frame.data(), width, height, 32, width * 4,
                                                            SDL_PIXELFORMAT_ARGB8888);
    SDL_WindowShapeMode mode{};
    mode.mode = ShapeModeBinarizeAlpha;
    mode.parameters.binarizationCutoff = 1;
    // The shape must have the window's size: a window the window system has not resized yet keeps its shape.
    if (shape != nullptr && windowWidth == width && windowHeight == height) SDL_SetWindowShape(s.window, shape, &mode);
    SDL_FreeSurface(shape);
  }
  if (s.layeredTexture == nullptr || s.layeredTextureWidth != width || s.layeredTextureHeight != height) {
    if (s.layeredTexture != nullptr) SDL_DestroyTexture(s.layeredTexture);
    s.layeredTexture =
        SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
    s.layeredTextureWidth = width;
    s.layeredTextureHeight = height;
    if (s.layeredTexture == nullptr) return;
  }
  SDL_UpdateTexture(s.layeredTexture, nullptr, frame.data(), width * 4);
  SDL_RenderSetLogicalSize(s.renderer, width, height);
  SDL_SetRenderDrawColor(s.renderer, 0, 0, 0, 255);
  SDL_RenderClear(s.renderer);
  SDL_RenderCopy(s.renderer, s.layeredTexture, nullptr, nullptr);
  SDL_RenderPresent(s.renderer);
}

void SdlPresentLayered(K_HWND window, const std::shared_ptr<const KLayeredPicture>& picture) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) {
    state.pendingLayered[window] = picture;
    return;
  }
  if (!it->second.layeredStyle) return;
  it->second.layered = picture;
  ShowComposed(it->second);
}

void SdlCursorVisible(bool visible) { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

void SdlVirtualScreenChanged() {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  std::vector<K_HWND> list;
  for (auto& [window, s] : state.windows) list.push_back(window);
  for (K_HWND window : list) {
    KWindowInfo info;
    if (KWindowQueryInfo(window, &info)) SyncWindow(state, window, info, false);
  }
}

void SdlScreenSaver(bool allowed) {
  if (allowed) SDL_EnableScreenSaver();
  else SDL_DisableScreenSaver();
}

bool SdlReadClipboard(std::string* utf8) {
  if (!SDL_HasClipboardText()) return false;
  char* text = SDL_GetClipboardText();
  if (text == nullptr) return false;
  *utf8 = text;
  SDL_free(text);
  return true;
}

void SdlWriteClipboard(const std::string& utf8) { SDL_SetClipboardText(utf8.c_str()); }

// Where the client area starts in the SDL window (a shaped window covers the frame as well).
K_POINT ClientOffsetOf(SdlState& state, K_HWND window) {
  auto it = state.windows.find(window);
  return it != state.windows.end() ? it->second.clientOffset : K_POINT{0, 0};
}

K_HWND WindowOf(SdlState& state, Uint32 id) {
  auto it = state.byId.find(id);
  return it != state.byId.end() ? it->second : nullptr;
}

// Turns one SDL event into backend events. Called with the lock held; the events are translated after it.
void Collect(SdlState& state, const SDL_Event& e, std::vector<KWindowEvent>* out) {
  KWindowEvent k;
  switch (e.type) {
    // Keys and text typed into an SDL window that is gone by now still count: the window may have been made again
    // (a full-screen switch), and SDL releases the keys held in a window it destroys with events that name it.
    // Dropped, such a release would leave its key down for good. They go to the focus window (TranslateKey).
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      k.kind = KWindowEvent::Kind::Key;
      k.window = WindowOf(state, e.key.windowID);
      k.virtualKey = VirtualKeyOf(e.key.keysym);
      k.down = e.type == SDL_KEYDOWN;
      k.extended = e.key.keysym.scancode == SDL_SCANCODE_KP_ENTER;
      if (k.virtualKey != 0 && e.key.windowID != 0) out->push_back(k);
      break;
    case SDL_TEXTINPUT:
      k.kind = KWindowEvent::Kind::Text;
      k.window = WindowOf(state, e.text.windowID);
      k.text = e.text.text;
      if (e.text.windowID != 0) out->push_back(k);
      break;
    case SDL_TEXTEDITING:
    case SDL_TEXTEDITING_EXT: {
      // Long compositions come whole in the extended event, whose text SDL hands over.
      const bool extended = e.type == SDL_TEXTEDITING_EXT;
      k.kind = KWindowEvent::Kind::Composition;
      k.window = WindowOf(state, extended ? e.editExt.windowID : e.edit.windowID);
      k.text = extended ? (e.editExt.text != nullptr ? e.editExt.text : "") : e.edit.text;
      k.x = extended ? e.editExt.start : e.edit.start;
      k.y = extended ? e.editExt.length : e.edit.length;
      if (extended) SDL_free(e.editExt.text);
      if (k.window != nullptr) out->push_back(k);
      break;
    }
    case SDL_MOUSEMOTION:
      k.kind = KWindowEvent::Kind::MouseMove;
      k.window = WindowOf(state, e.motion.windowID);
      k.x = state.mouseX = e.motion.x - ClientOffsetOf(state, k.window).x;
      k.y = state.mouseY = e.motion.y - ClientOffsetOf(state, k.window).y;
      if (k.window != nullptr) out->push_back(k);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      k.kind = KWindowEvent::Kind::MouseButton;
      k.window = WindowOf(state, e.button.windowID);
      k.down = e.type == SDL_MOUSEBUTTONDOWN;
      k.button = e.button.button == SDL_BUTTON_RIGHT ? 1 : e.button.button == SDL_BUTTON_MIDDLE ? 2 : 0;
      k.x = state.mouseX = e.button.x - ClientOffsetOf(state, k.window).x;
      k.y = state.mouseY = e.button.y - ClientOffsetOf(state, k.window).y;
      if (k.window != nullptr && e.button.button <= SDL_BUTTON_RIGHT) out->push_back(k);
      break;
    case SDL_MOUSEWHEEL:
      k.window = WindowOf(state, e.wheel.windowID);
      k.kind = KWindowEvent::Kind::Wheel;
      k.x = state.mouseX;
      k.y = state.mouseY;
      if (k.window == nullptr) break;
      if (e.wheel.y != 0) {
        k.wheelSteps = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        out->push_back(k);
      }
      if (e.wheel.x != 0) {
        k.wheelSteps = e.wheel.x;
        k.horizontal = true;
        out->push_back(k);
      }
      break;
    case SDL_WINDOWEVENT: {
      k.window = WindowOf(state, e.window.windowID);
      if (k.window == nullptr) break;
      auto it = state.windows.find(k.window);
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          k.kind = KWindowEvent::Kind::Focus;
          k.down = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
          out->push_back(k);
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED: {
          KWindowInfo info;
          int kind = e.window.event == SDL_WINDOWEVENT_MINIMIZED   ? static_cast<int>(K_SIZE_MINIMIZED)
                     : e.window.event == SDL_WINDOWEVENT_MAXIMIZED ? static_cast<int>(K_SIZE_MAXIMIZED)
                                                                   : static_cast<int>(K_SIZE_RESTORED);
          // The layer's own ShowWindow already holds this state.
          if (KWindowQueryInfo(k.window, &info)) {
            int current = info.minimized ? static_cast<int>(K_SIZE_MINIMIZED)
                          : info.maximized ? static_cast<int>(K_SIZE_MAXIMIZED)
                                           : static_cast<int>(K_SIZE_RESTORED);
            if (current == kind) break;
          }
          k.kind = KWindowEvent::Kind::ShowState;
          k.showState = kind;
          out->push_back(k);
          break;
        }
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (it == state.windows.end() || it->second.fullScreen) break;
          if (e.window.data1 == it->second.appliedWidth && e.window.data2 == it->second.appliedHeight) break;
          it->second.appliedWidth = e.window.data1;
          it->second.appliedHeight = e.window.data2;
          k.kind = KWindowEvent::Kind::UserResize;
          k.x = e.window.data1 - it->second.clientOffset.x;
          k.y = e.window.data2 - it->second.clientOffset.y;
          out->push_back(k);
          break;
        case SDL_WINDOWEVENT_EXPOSED:
          if (it != state.windows.end() && it->second.drawnAfterExposes != state.exposes.load())
            ShowPicture(it->second);
          k.kind = KWindowEvent::Kind::Expose;
          out->push_back(k);
          break;
        case SDL_WINDOWEVENT_CLOSE:
          k.kind = KWindowEvent::Kind::Close;
          out->push_back(k);
          break;
        default: break;
      }
      break;
    }
    case SDL_QUIT:
      for (auto& [window, s] : state.windows) {
        KWindowEvent close;
        close.kind = KWindowEvent::Kind::Close;
        close.window = window;
        out->push_back(close);
      }
      break;
    case SDL_DROPBEGIN: state.dropping.clear(); break;
    case SDL_DROPFILE:
      if (e.drop.file != nullptr) {
        state.dropping.emplace_back(e.drop.file);
        SDL_free(e.drop.file);
      }
      break;
    case SDL_DROPCOMPLETE:
      k.kind = KWindowEvent::Kind::Drop;
      k.window = WindowOf(state, e.drop.windowID);
      k.files = std::move(state.dropping);
      state.dropping.clear();
      k.x = state.mouseX;
      k.y = state.mouseY;
      if (k.window != nullptr && !k.files.empty()) out->push_back(k);
      break;
    case SDL_DISPLAYEVENT: {
      SDL_DisplayMode mode;
      if (SDL_GetDesktopDisplayMode(0, &mode) != 0) break;
      k.kind = KWindowEvent::Kind::DesktopChange;
      k.x = mode.w;
      k.y = mode.h;
      out->push_back(k);
      break;
    }
    default: break;
  }
}

// Under a window manager, a window the layer has minimised comes back through the window manager, which restores
// it (a show-state event) before it gives it the focus. A focus gain that comes alone meanwhile is passing: the
// window manager may hand the focus to a full-screen window for a moment while it takes it out of full screen on
// the way to iconifying it. Taken alone, it would restore and activate the window that is being minimised. Without
// a window manager the gain is the only way back and is kept.
void DropPassingFocus(SdlState& state, std::vector<KWindowEvent>* events) {
  using Kind = KWindowEvent::Kind;
  std::vector<K_HWND> restored;
  int windowManager = -1;  // asked once per batch, when needed
  for (std::size_t i = 0; i < events->size(); ++i) {
    const KWindowEvent& e = (*events)[i];
    if (e.kind == Kind::ShowState && e.showState != static_cast<int>(K_SIZE_MINIMIZED)) restored.push_back(e.window);
    if (e.kind != Kind::Focus || !e.down) continue;
    KWindowInfo info;
    if (!KWindowQueryInfo(e.window, &info) || !info.minimized) continue;
    if (std::find(restored.begin(), restored.end(), e.window) != restored.end()) continue;
    auto it = state.windows.find(e.window);
    if (it == state.windows.end()) continue;
    if (windowManager < 0) windowManager = SdlWindowManagerRuns(it->second.window) ? 1 : 0;
    if (windowManager == 1) events->erase(events->begin() + static_cast<std::ptrdiff_t>(i--));
  }
}

void SdlPump(K_DWORD threadId) {
  SdlState& state = State();
  std::vector<KWindowEvent> events;
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    if (!state.started || threadId != state.thread) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) Collect(state, e, &events);
    DropPassingFocus(state, &events);
  }
  KWindowHookTakeDueKeys(threadId, &events);
  for (const KWindowEvent& k : events) KWindowTranslateEvent(k);
}

// A cancelled composition: the input method is reset by stopping and starting text input.
void SdlResetTextInput() {
  SDL_StopTextInput();
  SDL_StartTextInput();
}

const KWindowBackend kSdlBackend = {
    "sdl",        SdlStart,       SdlStop,          SdlPump,          SdlDesktopSize,
    SdlWindowShown, SdlWindowChanged, SdlWindowDestroyed, SdlPresent, SdlCursorVisible,
    SdlVirtualScreenChanged, SdlScreenSaver, SdlReadClipboard, SdlWriteClipboard, SdlResetTextInput,
    SdlPresentLayered,
};

}  // namespace

const KWindowBackend* KSdlBackendTable() { return &kSdlBackend; }

long long KWindowTest_SdlPictureUploads(K_HWND window) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  return it == state.windows.end() ? -1 : it->second.uploads;
}

bool KWindowTest_SdlLastUploadRows(K_HWND window, int* top, int* bottom) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) return false;
  *top = it->second.uploadTop;
  *bottom = it->second.uploadBottom;
  return true;
}

bool KWindowTest_SdlLastDrewRowsAlone(K_HWND window) {
  SdlState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.windows.find(window);
  return it != state.windows.end() && it->second.rowsAlone;
}
