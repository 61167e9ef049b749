// The virtual desktop: its mode list, mode changes with WM_DISPLAYCHANGE, and the process-wide parameters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

class DisplaySettingsTest : public WindowFixture {};

// Lists every mode that EnumDisplaySettingsA gives by index, as width x height x bits @ rate,
// until the call returns false. The index guard stops after 102 entries in case the list never
// ends.
std::vector<std::string> ListModes() {
  std::vector<std::string> list;
  K_DEVMODEA dm{};
  // dmSize is set once, and the same structure is reused for every index.
  dm.dmSize = sizeof dm;
  for (K_DWORD i = 0; K_EnumDisplaySettingsA(nullptr, i, &dm); ++i) {
    list.push_back(std::to_string(dm.dmPelsWidth) + "x" + std::to_string(dm.dmPelsHeight) + "x" +
                   std::to_string(dm.dmBitsPerPel) + "@" + std::to_string(dm.dmDisplayFrequency));
    if (i > 100) break;
  }
  return list;
}

// The list holds 640x480, 800x600 and 1024x768 at 16 and 32 bits, all at 60 Hz, plus the desktop
// size at 16 and 32 bits when it is not one of those. A 1024x768 desktop at 24 bits adds nothing,
// yet the current settings still report 24 bits. The screen metrics follow the desktop.
TEST_F(DisplaySettingsTest, ModeListHoldsTheStandardSizesAndTheDesktop) {
  struct Case {
    const char* name;
    int width, height, bits;
    Lines expected;
    std::string current;
  };
  const Case cases[] = {
      {"headless desktop", 1920, 1080, 32,
       {"640x480x16@60", "640x480x32@60", "800x600x16@60", "800x600x32@60", "1024x768x16@60", "1024x768x32@60",
        "1920x1080x16@60", "1920x1080x32@60"},
       "1920x1080x32"},
      {"desktop of a standard size, 24 bits", 1024, 768, 24,
       {"640x480x16@60", "640x480x32@60", "800x600x16@60", "800x600x32@60", "1024x768x16@60", "1024x768x32@60"},
       "1024x768x24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KWindowTest_SetDesktop(c.width, c.height, c.bits);
    EXPECT_EQ(ListModes(), c.expected);
    K_DEVMODEA dm{};
    ASSERT_TRUE(K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_EQ(std::to_string(dm.dmPelsWidth) + "x" + std::to_string(dm.dmPelsHeight) + "x" +
                  std::to_string(dm.dmBitsPerPel),
              c.current);
    EXPECT_EQ(K_GetSystemMetrics(K_SM_CXSCREEN), c.width);
    EXPECT_EQ(K_GetSystemMetrics(K_SM_CYSCREEN), c.height);
  }
  // The whole list is replaced by one mode, 320x240 at 16 bits.
  KWindowTest_SetDisplayModes({320, 240, 16});
  EXPECT_EQ(ListModes(), Lines{"320x240x16@60"});
}

TEST_F(DisplaySettingsTest, ChangingModesSendsDisplayChangeOnlyOnChange) {
  K_HWND w = Create(K_WS_POPUP);
  (void)w;
  Take();
  auto mode = [](K_DWORD width, K_DWORD height, K_DWORD bits, K_DWORD hz) {
    K_DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    dm.dmPelsWidth = width;
    dm.dmPelsHeight = height;
    dm.dmBitsPerPel = bits;
    dm.dmDisplayFrequency = hz;
    // The frequency field is flagged only for a nonzero hz, so a rate of 0 accepts any listed
    // rate, while 75 must match one.
    dm.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_BITSPERPEL | (hz != 0 ? K_DM_DISPLAYFREQUENCY : 0);
    return dm;
  };
  struct Step {
    const char* name;
    bool restore;
    K_DEVMODEA dm;
    K_DWORD flags;
    K_LONG result;
    Lines messages;
    int width, height;
  };
  // Steps run in order on one shared state. 800x600x16 is listed, so the first step succeeds and
  // logs one DISPLAYCHANGE with the bits, then the size. Asking for it again, even at 60 Hz, logs
  // nothing. 320x240, 24 bits and 75 Hz are not listed, and each leaves 800x600. CDS_TEST accepts
  // a listed mode without switching to it. A null mode restores the 1920x1080 desktop, and only
  // the first restore logs.
  const Step steps[] = {
      {"listed mode", false, mode(800, 600, 16, 0), K_CDS_FULLSCREEN, K_DISP_CHANGE_SUCCESSFUL,
       {"DISPLAYCHANGE 16 800x600"}, 800, 600},
      {"the same mode again", false, mode(800, 600, 16, 60), K_CDS_FULLSCREEN, K_DISP_CHANGE_SUCCESSFUL, {}, 800,
       600},
      {"a size the list lacks", false, mode(320, 240, 16, 0), K_CDS_FULLSCREEN, K_DISP_CHANGE_BADMODE, {}, 800, 600},
      {"24 bits are not listed", false, mode(640, 480, 24, 0), 0, K_DISP_CHANGE_BADMODE, {}, 800, 600},
      {"another refresh rate", false, mode(640, 480, 16, 75), 0, K_DISP_CHANGE_BADMODE, {}, 800, 600},
      {"a test changes nothing", false, mode(640, 480, 32, 0), K_CDS_TEST, K_DISP_CHANGE_SUCCESSFUL, {}, 800, 600},
      {"restore", true, {}, 0, K_DISP_CHANGE_SUCCESSFUL, {"DISPLAYCHANGE 32 1920x1080"}, 1920, 1080},
      {"restore again", true, {}, 0, K_DISP_CHANGE_SUCCESSFUL, {}, 1920, 1080},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    K_DEVMODEA dm = step.dm;
    EXPECT_EQ(K_ChangeDisplaySettingsA(step.restore ? nullptr : &dm, step.flags), step.result);
    EXPECT_EQ(Take(), step.messages);
    EXPECT_EQ(K_GetSystemMetrics(K_SM_CXSCREEN), step.width);
    EXPECT_EQ(K_GetSystemMetrics(K_SM_CYSCREEN), step.height);
  }
}

// Desktop changes from the backend are logged and change the screen metrics. While a mode is set
// they are held back: nothing is logged and the screen stays 640 wide until the restore, whose
// message carries the new 1920x1200 desktop.
TEST_F(DisplaySettingsTest, DesktopChangesFromTheBackendReachTheWindows) {
  K_HWND w = Create(K_WS_POPUP);
  Take();
  KWindowTest_DesktopChange(1280, 1024);
  PumpAll();
  EXPECT_EQ(Take(), Lines{"DISPLAYCHANGE 32 1280x1024"});
  EXPECT_EQ(K_GetSystemMetrics(K_SM_CXSCREEN), 1280);
  // While a mode is set, it stays the virtual screen.
  K_DEVMODEA dm{};
  dm.dmPelsWidth = 640;
  dm.dmPelsHeight = 480;
  // Only width and height are flagged, so no bit depth is asked for.
  dm.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT;
  ASSERT_EQ(K_ChangeDisplaySettingsA(&dm, 0), K_DISP_CHANGE_SUCCESSFUL);
  Take();
  KWindowTest_DesktopChange(1920, 1200);
  PumpAll();
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(K_GetSystemMetrics(K_SM_CXSCREEN), 640);
  K_ChangeDisplaySettingsA(nullptr, 0);
  EXPECT_EQ(Take(), Lines{"DISPLAYCHANGE 32 1920x1200"});
  (void)w;
}

// A window maximised on one thread while another asks for the desktop for the first time: the maximise reads the
// screen and the display's first answer asks the backend, and neither may wait for the other.
TEST_F(DisplaySettingsTest, MaximisingWhileAnotherThreadAsksForTheDesktopFirst) {
  K_HWND w = Create(K_WS_POPUP, 0, 10, 20, 300, 200);
  std::atomic<int> arrived{0};
  // A barrier for two threads: each side counts itself in and spins until both have, so the
  // maximise and the first desktop query start together.
  auto meet = [&arrived] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  };
  int width = 0, height = 0;
  std::thread asker([&] {
    meet();
    width = K_GetSystemMetrics(K_SM_CXSCREEN);
    height = K_GetSystemMetrics(K_SM_CYSCREEN);
  });
  meet();
  K_ShowWindow(w, K_SW_MAXIMIZE);
  asker.join();
  // The asker sees the default 1920x1080 desktop, and the maximised popup covers exactly that.
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  K_RECT r{};
  ASSERT_TRUE(K_GetWindowRect(w, &r));
  EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{0, 0, 1920, 1080}));
  EXPECT_TRUE(K_IsZoomed(w));
}

// The screen saver starts active and can be switched off. The foreground lock timeout starts at
// 200000 and is set through the pointer argument, which is null here, giving 0. Setting the
// screen-saver-running flag returns the previous value through pvParam. An unknown action fails.
TEST_F(DisplaySettingsTest, SystemParametersStayInTheProcess) {
  K_BOOL active = K_FALSE;
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
  EXPECT_TRUE(active);
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, K_FALSE, nullptr, K_SPIF_SENDWININICHANGE));
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
  EXPECT_FALSE(active);
  K_DWORD timeout = 0;
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0));
  EXPECT_EQ(timeout, 200000u);
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0));
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0));
  EXPECT_EQ(timeout, 0u);
  K_BOOL previous = K_TRUE;
  ASSERT_TRUE(K_SystemParametersInfoA(K_SPI_SETSCREENSAVERRUNNING, K_TRUE, &previous, 0));
  EXPECT_FALSE(previous);
  EXPECT_FALSE(K_SystemParametersInfoA(0x9999, 0, nullptr, 0));
}

// user32 loads by name without an extension. WINNLSEnableIME returns the state from before the
// call, so enabling right after disabling returns FALSE. DwmEnableComposition with 0 succeeds,
// comctl32.dll loads, and a GETMESSAGE hook with no procedure gives null.
TEST_F(DisplaySettingsTest, ModulesByNameAndWhatDoesNotExist) {
  K_HMODULE user32 = K_LoadLibraryA("user32");
  ASSERT_NE(user32, nullptr);
  using EnableIme = K_BOOL (*)(K_HWND, K_BOOL);
  auto enable = reinterpret_cast<EnableIme>(K_GetProcAddress(user32, "WINNLSEnableIME"));
  ASSERT_NE(enable, nullptr);
  enable(nullptr, K_FALSE);
  EXPECT_FALSE(enable(nullptr, K_TRUE));  // the previous state
  EXPECT_NE(K_GetProcAddress(user32, "UpdateLayeredWindow"), nullptr);
  K_FreeLibrary(user32);
  K_HMODULE dwm = K_LoadLibraryA("dwmapi.dll");
  ASSERT_NE(dwm, nullptr);
  using Compose = K_HRESULT (*)(K_UINT);
  auto compose = reinterpret_cast<Compose>(K_GetProcAddress(dwm, "DwmEnableComposition"));
  ASSERT_NE(compose, nullptr);
  EXPECT_EQ(compose(0), K_S_OK);
  K_FreeLibrary(dwm);
  EXPECT_NE(K_LoadLibraryA("comctl32.dll"), nullptr);
  EXPECT_EQ(K_SetWindowsHookExA(K_WH_GETMESSAGE, nullptr, nullptr, 0), nullptr);
}

}  // namespace
