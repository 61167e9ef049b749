// Graphics: the screen settings and their queries, graphics start-up and shut-down (handle types, the software
// primary screen and the text work screens, fonts and masks), and the screen-mode change with its fall-backs.
// The draw settings and draw targets live in KvGraphicsSettings, the present in KvGraphicsPresent, Direct3D start-
// up in KvGraphicsDirect3D.
//
// Dependencies: the handle manager, memory images, the log, fonts, models, the shell's window calls and message
// step, masks, shaders and shadow maps.
#include <cstring>
#include <initializer_list>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/Windows/KvWindowState.h"

namespace {

// Stands as the create callback of the handle types below that have nothing to set up in a new
// record; it gives 0 for every record.
int ReturnZeroStub(HandleRecordHeader*) { return 0; }

// A stored size of 0 means unset and reads as 640x480; these helpers and QueryWindowClientSize
// apply the same default.
int ScreenWidthOrDefault() { return Screen.ScreenWidth == 0 ? 640 : Screen.ScreenWidth; }
int ScreenHeightOrDefault() { return Screen.ScreenHeight == 0 ? 480 : Screen.ScreenHeight; }
// Only 16 maps to R5G6B5; every other depth, 8 included, maps to X8R8G8B8, unlike StoreScreenMode,
// where only 32 picks X8R8G8B8.
int ColorTypeForDepth(int bits) { return bits == 16 ? MEMIMG_COLOR_R5G6B5 : MEMIMG_COLOR_X8R8G8B8; }

// The handle types of graphics, in this order; 0, or -1 with none of them left registered by this call.
int RegisterGraphicsHandleTypes() {
  // One row of the registration table: the arguments RegisterHandleType takes for one type.
  struct Type {
    int type, recordSize, limit;
    HandleCreateCallback create;
    HandleDeleteCallback remove;
    const char* name;
  };
  // Order matters: a failure at row i unregisters rows i-1 down to 0. For example, if the
  // shadow-map row (index 4) fails, rows 3, 2, 1 and 0 are undone. TerminateGraphics unregisters
  // the same five types.
  const Type types[] = {
      {kGraphicHandleType, GraphicRecordSize(kGraphicInlineDrawPieces), kGraphicHandleLimit, InitializeGraphicRecord,
       TerminateGraphicRecord, "グラフィック"},
      {kShaderHandleType, sizeof(ShaderHandleRecord), 4096, ReturnZeroStub, TerminateShaderRecord, "シェーダー"},
      {kVertexBufferHandleType, sizeof(VertexBufferHandleRecord), 16384, ReturnZeroStub, TerminateBufferRecord,
       "頂点バッファ"},
      {kIndexBufferHandleType, sizeof(VertexBufferHandleRecord), 16384, ReturnZeroStub, TerminateBufferRecord,
       "インデックスバッファ"},
      {kShadowMapHandleType, sizeof(ShadowMapHandleRecord), kShadowMapHandleLimit, InitializeShadowMapRecord,
       TerminateShadowMapRecord,
       "シャドウマップ"},
  };
  // Taken from the array itself (5 rows), so adding a row needs no other change here.
  const int count = static_cast<int>(sizeof types / sizeof types[0]);
  for (int i = 0; i < count; ++i) {
    const Type& t = types[i];
    if (RegisterHandleType(t.type, t.recordSize, t.limit, t.create, t.remove, t.name) != 0) {
      while (--i >= 0) UnregisterHandleType(types[i].type);
      return -1;
    }
  }
  return 0;
}

// Takes a mode as the screen's: its size, depth, refresh rate and the memory images' default format.
void StoreScreenMode(int width, int height, int bits, int refreshRate) {
  // SetScreenAndWindowSize also derives the window size and the matrix aspect from this size.
  SetScreenAndWindowSize(width, height);
  Screen.ColorBitDepth = bits;
  Screen.RefreshRate = refreshRate;
  // Only exactly 32 bits selects X8R8G8B8; 8 and 16 both get R5G6B5.
  SetMemImgDefaultFormat(bits == 32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5);
}

// One attempt of the mode change's rebuild under the given mode.
int TryScreenMode(int width, int height, int bits, int refreshRate) {
  StoreScreenMode(width, height, bits, refreshRate);
  // InitializeGraphics does nothing while GraphicsInitialised is set, so graphics must be down
  // before each attempt. A failed attempt leaves the flag at 0, so the next attempt runs in full.
  return InitializeGraphics();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Screen settings

int QueryWindowClientSize(int* width, int* height) {
  if (width != nullptr) *width = Screen.WindowWidth == 0 ? 640 : Screen.WindowWidth;
  if (height != nullptr) *height = Screen.WindowHeight == 0 ? 480 : Screen.WindowHeight;
  return 0;
}

int QueryScreenState(int* width, int* height, int* depth) {
  // Half-size mode and 320x240 emulation both report 320x240, whatever size is stored.
  const bool small = Screen.HalfSizeMode != 0 || Screen.Emulate320x240 != 0;
  if (width != nullptr) *width = small ? 320 : ScreenWidthOrDefault();
  if (height != nullptr) *height = small ? 240 : ScreenHeightOrDefault();
  if (depth != nullptr) *depth = QueryColorBitDepth();
  return 0;
}

int SetScreenAndWindowSize(int width, int height) {
  Screen.ScreenWidth = width;
  Screen.ScreenHeight = height;
  // The window shrinks only for a 640x480 screen. For example, with emulation on, 640x480 gives a
  // 320x240 window, but 800x600 keeps an 800x600 window.
  if ((Screen.HalfSizeMode != 0 || Screen.Emulate320x240 != 0) && width == 640 && height == 480) {
    Screen.WindowWidth = 320;
    Screen.WindowHeight = 240;
  } else {
    Screen.WindowWidth = width == 0 ? 640 : width;
    Screen.WindowHeight = height == 0 ? 480 : height;
  }
  // The aspect follows the window size, not the screen size.
  SetMatrixAspectScreenSize(Screen.WindowWidth, Screen.WindowHeight);
  return 0;
}

// The stored field holds the negation: a request of 0 means hardware is wanted.
int GetUseHardwareRendering() { return Screen.SoftwareOnlyRequest != 0 ? 0 : 1; }

int SetUseHardwareRendering(int flag) {
  // Can only be changed before the engine is initialised; afterwards the call refuses with -1 and
  // changes nothing.
  if (EngineStatus.Initialised != 0) return -1;
  Screen.SoftwareOnlyRequest = flag == 0 ? 1 : 0;
  return 0;
}

int IsHardwareRendering() { return Screen.HardwareRendering; }
int GetEmulate320x240Flag() { return Screen.Emulate320x240; }
int SetEmulate320x240Flag(int flag) {
  Screen.Emulate320x240 = flag;
  return 0;
}
int GetHalfSizeModeFlag() { return Screen.HalfSizeMode; }
int IsFullScreenMode() { return IsWindowedMode() == 0 ? 1 : 0; }

int QueryClearColor(int* red, int* green, int* blue) {
  if (red != nullptr) *red = Screen.ClearR;
  if (green != nullptr) *green = Screen.ClearG;
  if (blue != nullptr) *blue = Screen.ClearB;
  // Gives the flag rather than 0, so a caller can tell whether the three components were ever set.
  return Screen.ClearColorSet;
}

int IsPresentInProgress() { return GraphicsDisplay.PresentInProgress; }
int GetDrawTarget() { return GraphicsBase.Target.Targets[0]; }
int GetWaitVSyncFlag() { return GetVerticalSyncWait(); }
int SetWaitVSyncFlag(int flag) { return SetVerticalSyncWait(flag); }

// ---------------------------------------------------------------------------------------------------------------
// Start-up and shut-down

int CreateSoftwarePrimaryScreen() {
  // Reads the raw fields, not the 640x480 defaults. InitializeGraphics has filled them before it
  // calls this function.
  const int width = Screen.ScreenWidth, height = Screen.ScreenHeight;
  const int colorType = ColorTypeForDepth(QueryColorBitDepth());
  // A screen that cannot be made leaves nothing to draw into: the process cannot go on.
  if (CreateMemImgScreen(&SoftwarePrimaryScreen, width, height, colorType) != 0)
    ExitOnFatalError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
  // The loop index doubles as the alpha argument of CreateMemImg: work screen 0 gets 0 and screen
  // 1 gets 1.
  for (int alpha = 0; alpha < 2; ++alpha) {
    MEMIMG* work = &GraphicsDisplay.TextWorkScreens[alpha];
    std::memset(work, 0, sizeof(MEMIMG));
    if (CreateMemImg(work, width, height, -1, 0, colorType, 0, alpha, 0, nullptr) != 0)
      ExitOnFatalError("プライマリサーフェス用の MEMIMG の作成に失敗しました");
  }
  const PixelFormatInfo* format = SoftwarePrimaryScreen.Store->Format;
  // Fills the screen with the clear colour at full alpha, packed into the screen's own pixel
  // format.
  FillMemImgRaw(&SoftwarePrimaryScreen, nullptr,
                PackColorCode(format, Screen.ClearR, Screen.ClearG, Screen.ClearB, 255));
  SoftwareDrawTarget = &SoftwarePrimaryScreen;
  return 0;
}

int InitializeGraphics() {
  // A second call while graphics is up returns 0 and does nothing.
  if (Screen.GraphicsInitialised != 0) return 0;
  // Either dimension at 0 resets both of them to 640x480.
  if (Screen.ScreenWidth == 0 || Screen.ScreenHeight == 0) SetScreenAndWindowSize(640, 480);
  if (Screen.ColorBitDepth == 0) {
    Screen.ColorBitDepth = 16;
    SetMemImgDefaultFormat(MEMIMG_COLOR_R5G6B5);
  }
  // Only full screen emulates: a windowed 320x240 keeps its own size.
  if (Screen.ScreenWidth == 320 && Screen.ScreenHeight == 240 && IsWindowedMode() == 0) {
    // Shown through a 640x480 screen in a 320x240 window.
    Screen.Emulate320x240 = 1;
    SetScreenAndWindowSize(640, 480);
  }
  ResetShaderConstantStore();
  SelectConstantBanks(1);
  if (InitializeDirect3D() != 0) {
    // GraphicsInitialised is still 0, so TerminateGraphics only shuts the font system down here.
    TerminateGraphics();
    return -1;
  }
  // A failed registration has already undone its own types, so only Direct3D remains to be ended.
  if (RegisterGraphicsHandleTypes() != 0) {
    // No memory for a type's slots: nothing of graphics may stay half up.
    TerminateDirect3D();
    TerminateGraphics();
    return -1;
  }
  // Set once Direct3D and the handle types are up. The steps below report no failure to this
  // function; the software screen exits the process on failure.
  Screen.GraphicsInitialised = 1;
  if (Screen.HardwareRendering != 0)
    InitializeDeviceStateAndBatches();
  else
    CreateSoftwarePrimaryScreen();
  ResetGraphicsBaseState();
  BuildMemImgBlendTables();
  InitializeFontSystem();
  InitializeMaskManager();
  // Marked dirty and forced, so the device gets the freshly reset base state rather than whatever
  // it held before.
  GraphicsBase.DeviceStatesDirty = 1;
  ForceReapplyDeviceStates();
  RunInPlaceFilterSelfTest();
  return 0;
}

int TerminateGraphics() {
  // The font system is shut down even when graphics never came up; every step after it needs
  // GraphicsInitialised.
  TerminateFontSystem();
  if (Screen.GraphicsInitialised == 0) return 0;
  TerminateMaskManager();
  DeleteAllModels();
  DeleteAllModelBases();
  // Each type's handles are deleted while its type is still registered; the types are unregistered
  // only at the end.
  DeleteAllHandlesOfType(kGraphicHandleType, nullptr);
  DeleteAllHandlesOfType(kShadowMapHandleType, nullptr);
  ReleaseStagingTexturesIdleOrAll(0);
  ReleaseStagingSurfacesIdleOrAll(0);
  DeleteAllHandlesOfType(kVertexBufferHandleType, nullptr);
  DeleteAllHandlesOfType(kIndexBufferHandleType, nullptr);
  DeleteAllHandlesOfType(kShaderHandleType, nullptr);
  DeleteAllLights();
  DeleteLight(GraphicsBase.Lights.DefaultLight);
  // Cleared so that nothing refers to the deleted light after shut-down.
  GraphicsBase.Lights.DefaultLight = -1;
  // Direct3D is ended only after every handle of the graphics types has been deleted.
  TerminateDirect3D();
  CloseBuiltInShaderArchives();
  ReleaseMemImg(&SoftwarePrimaryScreen);
  ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[0]);
  ReleaseMemImg(&GraphicsDisplay.TextWorkScreens[1]);
  SoftwareDrawTarget = nullptr;
  SoftwareBlendImage = nullptr;
  ReleaseUserVertexWorkBuffer();
  // Unregistered in the reverse of their registration order.
  for (int type : {kShadowMapHandleType, kVertexBufferHandleType, kIndexBufferHandleType, kShaderHandleType,
                   kGraphicHandleType})
    UnregisterHandleType(type);
  ShadowMaps = ShadowMapDrawState{};
  // Cleared last, so that a later InitializeGraphics runs in full.
  Screen.GraphicsInitialised = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Screen-mode change

int SetScreenMode(int width, int height, int colorBits, int refreshRate) {
  // Invalid sizes and depths are refused with -1 before anything changes.
  if (width <= 0 || height <= 0) return -1;
  if (colorBits != 8 && colorBits != 16 && colorBits != 32) return -1;
  // Before the engine is up, the mode is only stored; the next InitializeGraphics starts with it.
  if (EngineStatus.Initialised == 0) {
    StoreScreenMode(width, height, colorBits, refreshRate);
    return 0;
  }
  // The mode before the change, used to tell whether a fall-back moved the screen.
  const int oldWidth = Screen.ScreenWidth, oldHeight = Screen.ScreenHeight;
  const int oldBits = QueryColorBitDepth(), oldRate = Screen.RefreshRate;
  ApplyScreenModeChange(width, height, colorBits, 0, refreshRate);
  int shownWidth = 0, shownHeight = 0, depth = 0;
  // Emulation reports 320x240, so a full-screen 320x240 request shown through 640x480 still counts
  // as met.
  QueryScreenState(&shownWidth, &shownHeight, &depth);
  const bool fullScreen = IsWindowedMode() == 0;
  // A full screen whose size matches but whose depth was not applied is not the requested mode.
  if (shownWidth == width && shownHeight == height && depth == colorBits &&
      (fullScreen || Screen.RefreshRate == refreshRate))
    return 0;
  const bool moved = Screen.ScreenWidth != oldWidth || Screen.ScreenHeight != oldHeight || depth != oldBits ||
                     Screen.RefreshRate != oldRate;
  // Matches the fall-backs. For example, a windowed 800x600x32 request whose mode and old mode
  // both fail ends at 640x480x16 with rate 0 and gives -2. If the screen was already 640x480x16,
  // moved stays false and the result is -1.
  if (moved && Screen.ScreenWidth == 640 && Screen.ScreenHeight == 480 &&
      (fullScreen || (depth == 16 && Screen.RefreshRate == 0)))
    return -2;
  return -1;
}

int ApplyScreenModeChange(int width, int height, int bits, int forceRebuild, int refreshRate) {
  // Held at 1 for the whole change; each return path clears it again.
  GraphicsDisplay.ModeChangeActive = 1;
  const bool windowed = IsWindowedMode() != 0;
  const int currentWidth = Screen.ScreenWidth, currentHeight = Screen.ScreenHeight;
  if (!windowed && width == 320 && height == 240) {
    Screen.Emulate320x240 = 1;
    width = 640;
    height = 480;
  } else {
    const bool current640 = currentWidth == 640 && currentHeight == 480;
    // A forced rebuild in a window while emulating at 640x480 goes back to the 320x240 that
    // emulation stood for.
    if (windowed && forceRebuild == 1 && Screen.Emulate320x240 != 0 && current640) {
      width = 320;
      height = 240;
    }
    if (windowed || !current640) Screen.Emulate320x240 = 0;
    if (width == -1) width = currentWidth;
    if (height == -1) height = currentHeight;
  }
  if (bits == -1) bits = QueryColorBitDepth();
  if (refreshRate == -1) refreshRate = Screen.RefreshRate;
  // Nothing differs and no rebuild was forced, so graphics is left untouched.
  if (width == currentWidth && height == currentHeight && bits == QueryColorBitDepth() &&
      refreshRate == Screen.RefreshRate && forceRebuild == 0) {
    GraphicsDisplay.ModeChangeActive = 0;
    return 0;
  }

  WriteLogText("画面モード変更処理を開始します\n");
  IncreaseLogIndent();
  char face[256] = {0};
  int size = 0, thickness = 0, fontType = 0, charSet = 0, edge = 0, italic = 0, spacing = 0;
  bool fontRead = false;
  // The default font's settings are read before shut-down so they can be reapplied after the
  // rebuild.
  if (Screen.GraphicsInitialised != 0 && IsFontHandleValid(ReadDefaultFontHandle()) != 0) {
    const int font = ReadDefaultFontHandle();
    fontRead = GetFontSettings(face, &size, &thickness, font, &fontType, &charSet, &edge, &italic) == 0;
    spacing = GetFontCharSpacing(font);
  }
  const int oldWidth = currentWidth, oldHeight = currentHeight;
  const int oldBits = QueryColorBitDepth(), oldRate = Screen.RefreshRate;
  const bool engineUp = EngineStatus.Initialising != 0 || EngineStatus.Initialised != 0;
  // Returns 0 without changing anything. SetScreenMode then sees that its request was not met and
  // gives -1 or -2.
  if (!engineUp || (!windowed && IsDisplayModeAvailable(width, height, bits) == 0)) {
    // Nothing changes; the opened log level is closed again.
    DecreaseLogIndent();
    GraphicsDisplay.ModeChangeActive = 0;
    return 0;
  }

  if (Screen.GraphicsInitialised != 0) TerminateGraphics();
  StoreScreenMode(width, height, bits, refreshRate);
  if (fontRead) {
    ChangeDefaultFontSettings(face, size, thickness, fontType, charSet, edge, italic);
    SetDefaultFontCharSpacing(spacing);
  }
  bool up = InitializeGraphics() == 0;
  // A 320x240 mode that cannot start is tried as a 640x480 screen in half-size mode.
  if (!up && width == 320 && height == 240) {
    SetScreenAndWindowSize(640, 480);
    SetHalfSizeModeFlag(1);
    up = InitializeGraphics() == 0;
  }
  // Then the old mode, then 640x480x16, then 640x480x32. If all of these fail, the process exits.
  if (!up) up = TryScreenMode(oldWidth, oldHeight, oldBits, oldRate) == 0;
  if (!up) up = TryScreenMode(640, 480, 16, 0) == 0;
  if (!up) up = TryScreenMode(640, 480, 32, 0) == 0;
  if (!up) ExitWithFormattedError("%s", "予期せぬ画面モード変更不能現象が起きました2");

  if (IsWindowedMode() != 0) ApplyWindowStyle();
  DecreaseLogIndent();
  WriteLogText("画面モード変更処理は正常に終了しました\n");
  // Window messages are handled once the rebuild is done.
  ProcessFrameMessagesNoLock();
  DrawTargetState& t = GraphicsBase.Target;
  // Reselects the previous target 0 on the rebuilt graphics and unbinds every further render
  // target.
  SetDrawTargetByIndex(0, t.Targets[0], t.SurfaceIndex[0]);
  UnbindFurtherRenderTargets();
  ApplyDropFilesSetting();
  GraphicsDisplay.ModeChangeActive = 0;
  return 0;
}
