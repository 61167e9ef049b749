// The window family's first use from two threads at once on the SDL backend, in a fresh process (run under
// xvfb-run, screen 1280x720x24, with the SDL backend chosen by the environment): one thread registers a class,
// makes a window that covers the screen and shows it while another asks for the desktop for the first time. Both
// starts meet in the backend's start, and the window's show meets the first desktop query; neither may block
// the other, and both see the real desktop.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <thread>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

K_LRESULT PlainProc(K_HWND window, K_UINT message, K_WPARAM w, K_LPARAM l) {
  return K_DefWindowProcA(window, message, w, l);
}

// Lets both threads go at once: each arrives, then waits for the other.
void Meet(std::atomic<int>* arrived) {
  arrived->fetch_add(1);
  while (arrived->load() < 2) std::this_thread::yield();
}

TEST(SdlStartUp, AWindowShownWhileAnotherThreadAsksForTheDesktop) {
  std::atomic<int> arrived{0};
  K_DEVMODEA desktop{};
  K_BOOL asked = K_FALSE;
  std::thread asker([&] {
    Meet(&arrived);
    asked = K_EnumDisplaySettingsA(nullptr, K_ENUM_REGISTRY_SETTINGS, &desktop);
  });
  Meet(&arrived);
  K_WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "SdlStartUpClass";
  const K_ATOM atom = K_RegisterClassExA(&wc);
  K_HWND window = K_CreateWindowExA(0, "SdlStartUpClass", "start-up", K_WS_POPUP, 0, 0, kScreenWidth, kScreenHeight,
                                    nullptr, nullptr, nullptr, nullptr);
  if (window != nullptr) K_ShowWindow(window, K_SW_SHOW);
  asker.join();

  ASSERT_NE(atom, 0);
  ASSERT_NE(window, nullptr) << "no X server: run under xvfb-run";
  EXPECT_STREQ(KWindowTest_BackendName(), "sdl");
  ASSERT_TRUE(asked);
  EXPECT_EQ(desktop.dmPelsWidth, static_cast<K_DWORD>(kScreenWidth));
  EXPECT_EQ(desktop.dmPelsHeight, static_cast<K_DWORD>(kScreenHeight));
  EXPECT_EQ(K_GetSystemMetrics(K_SM_CXSCREEN), kScreenWidth);
  EXPECT_EQ(K_GetSystemMetrics(K_SM_CYSCREEN), kScreenHeight);

  // The backend made one window for it, shown over the whole desktop.
  SDL_Window* shown = nullptr;
  for (Uint32 id = 1; id < 16 && shown == nullptr; ++id) shown = SDL_GetWindowFromID(id);
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(SDL_GetWindowFlags(shown) & SDL_WINDOW_SHOWN, 0u);
  EXPECT_EQ(SDL_GetWindowFlags(shown) & SDL_WINDOW_FULLSCREEN_DESKTOP, SDL_WINDOW_FULLSCREEN_DESKTOP);
  int width = 0, height = 0;
  SDL_GetWindowSize(shown, &width, &height);
  EXPECT_EQ(width, kScreenWidth);
  EXPECT_EQ(height, kScreenHeight);
  EXPECT_TRUE(K_DestroyWindow(window));
}

}  // namespace
