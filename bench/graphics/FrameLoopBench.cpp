// Frames per second of the game's kind of frame at 640x480 16-bit, vertical sync off, on the headless window:
// clear, a full-screen picture, twenty 64x64 sprites with alpha drawn half transparent (mode 1, parameter 128),
// one filled box, present. The same frame drawn by SDL2's software renderer onto an RGB565 surface, then
// converted to 32-bit XRGB as the present does, runs in the same program as the yardstick. The drawing alone is
// measured on both sides too. Results are frames per second of wall time (items_per_second, real time).
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"
#include "SdlReferenceFrame.h"

namespace {

using namespace sdl_reference;


// ---------------------------------------------------------------------------------------------------------------
// The engine's pictures and the drawing of one frame.

struct EnginePictures {
  int picture = -1, sprite = -1;
  std::vector<Point> positions = SpritePositions();
  unsigned int boxColour = 0;

  bool Make() {
    GraphicCreateParams cp;
    InitializeGraphicCreateParams(&cp, 16, 0, 0);
    picture = CreateEmptyGraphic(&cp, kW, kH, 0, 0, 0);
    InitializeGraphicCreateParams(&cp, 16, 1, 0);
    sprite = CreateEmptyGraphic(&cp, kSprite, kSprite, 0, 0, 0);
    if (picture < 0 || sprite < 0) return false;
    Paint(picture, [](int x, int y) { return static_cast<std::uint32_t>(To565(PictureColour(x, y))); });
    // 16-bit with alpha: the colour in the low 16 bits, the alpha in bits 16-23.
    Paint(sprite, [](int x, int y) {
      const std::uint32_t c = SpriteColour(x, y);
      return (c >> 24) << 16 | To565(c);
    });
    boxColour = PackScreenColor(40, 200, 90);
    return true;
  }

  template <typename Colour>
  static void Paint(int graphic, Colour colour) {
    MEMIMG& m = LookUpGraphicHandle(graphic, 0)->SoftImage;
    const int bpp = GetMemImgBytesPerPixel(m.Store->ColorType, m.Store->HasPalette, m.Store->HasAlpha);
    for (int y = 0; y < m.Height; ++y)
      for (int x = 0; x < m.Width; ++x) {
        const std::uint32_t v = colour(x, y);
        std::memcpy(m.Pixels + y * m.Store->Pitch + x * bpp, &v, bpp);
      }
    InvalidateMemImgDerivedPlanes(m.Store);
  }

  void Draw() {
    SetDrawBlending(0, 255);
    DrawGraphicAt(0, 0, picture, 0);
    SetDrawBlending(1, 128);
    for (const Point& p : positions) DrawGraphicAt(p.x, p.y, sprite, 1);
    SetDrawBlending(0, 255);
    DrawRectangle(kBox.x, kBox.y, kBox.x + kBox.w, kBox.y + kBox.h, boxColour, 1);
  }
};

// Graphics in software mode on a bare 16-bit memory screen: the draw calls with nothing around them.
struct BareEngine {
  EnginePictures pictures;
  bool ready = false;

  BareEngine() {
    RegisterHandleType(kGraphicHandleType, GraphicRecordSize(kGraphicInlineDrawPieces), kGraphicHandleLimit,
                       InitializeGraphicRecord, TerminateGraphicRecord, "graphic");
    std::memset(&Screen, 0, sizeof(Screen));
    Screen.ScreenWidth = kW;
    Screen.ScreenHeight = kH;
    Screen.ColorBitDepth = 16;
    Screen.GraphicsInitialised = 1;
    EngineStatus.Initialised = 1;
    BuildMemImgBlendTables();
    CreateMemImgScreen(&SoftwarePrimaryScreen, kW, kH, MEMIMG_COLOR_R5G6B5);
    ResetGraphicsBaseState();
    ready = SelectDrawTarget(kDrawTargetBackScreen) == 0 && pictures.Make();
  }
  ~BareEngine() {
    UnregisterHandleType(kGraphicHandleType);
    ReleaseMemImg(&SoftwarePrimaryScreen);
    std::memset(&SoftwarePrimaryScreen, 0, sizeof(SoftwarePrimaryScreen));
    std::memset(&Screen, 0, sizeof(Screen));
    SoftwareDrawTarget = nullptr;
    EngineStatus.Initialised = 0;
  }
};

// The engine started as a game starts it, software-only, on the headless window.
struct StartedEngine {
  EnginePictures pictures;
  bool ready = false;

  StartedEngine() {
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(K_D3D9Profile::None);  // the engine's software renderer
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;  // the headless window is never activated by a user
    SetLogOff(1);
    SetScreenMode(kW, kH, 16, 0);
    SetVerticalSyncWait(0);
    ready = InitializeEngine() == 0 && SelectDrawTarget(kDrawTargetBackScreen) == 0 && pictures.Make();
  }
  ~StartedEngine() {
    TerminateEngine();
    KWindowTest_Reset("headless");
  }
  void Frame() {
    ClearDrawTarget(nullptr);
    pictures.Draw();
    PresentFrame();
  }
};

// ---------------------------------------------------------------------------------------------------------------
void CountFrames(benchmark::State& state) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations())); }

// A frame that shows no sprite over the picture measured nothing worth comparing.
bool ShowsSprites(const std::vector<Point>& positions, std::uint16_t (*pixel)(int x, int y)) {
  int covered = 0, onScreen = 0;
  for (const Point& p : positions) {
    const int x = p.x + kSprite / 2, y = p.y + kSprite / 2;
    if (x < 0 || y < 0 || x >= kW || y >= kH) continue;
    ++onScreen;
    covered += pixel(x, y) != To565(PictureColour(x, y));
  }
  return onScreen > 0 && covered == onScreen;
}

// The drawing of the frame alone, engine and reference.
std::uint16_t EngineScreenPixel(int x, int y) {
  std::uint16_t v;
  std::memcpy(&v, SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * 2, 2);
  return v;
}

void BM_EngineFrameDrawing(benchmark::State& state) {
  BareEngine e;
  if (e.ready) e.pictures.Draw();
  if (!e.ready || !ShowsSprites(e.pictures.positions, EngineScreenPixel))
    state.SkipWithError("the engine's frame shows no sprites");
  for (auto _ : state) {
    e.pictures.Draw();
    benchmark::ClobberMemory();
  }
  CountFrames(state);
}
BENCHMARK(BM_EngineFrameDrawing)->UseRealTime();

// The whole frame through the started engine: clear, drawing, present into the window.
void BM_EngineFrame(benchmark::State& state) {
  StartedEngine e;
  if (e.ready) e.Frame();
  const MemImgStore* screen = SoftwarePrimaryScreen.Store;
  const bool is16 = screen != nullptr && screen->ColorType == MEMIMG_COLOR_R5G6B5;
  if (!e.ready || !is16 || !ShowsSprites(e.pictures.positions, EngineScreenPixel))
    state.SkipWithError("the started engine does not draw its 16-bit frame");
  for (auto _ : state) {
    e.Frame();
    benchmark::ClobberMemory();
  }
  CountFrames(state);
}
BENCHMARK(BM_EngineFrame)->UseRealTime();

SDL_Surface* sdlTarget = nullptr;

void BM_SdlFrameDrawing(benchmark::State& state) {
  SdlFrame f;
  f.Draw();
  sdlTarget = f.target;
  if (!ShowsSprites(f.positions, [](int x, int y) {
        const auto* row = static_cast<std::uint8_t*>(sdlTarget->pixels) + y * sdlTarget->pitch;
        return reinterpret_cast<const std::uint16_t*>(row)[x];
      }))
    state.SkipWithError("the reference frame shows no sprites");
  for (auto _ : state) {
    f.Draw();
    benchmark::ClobberMemory();
  }
  CountFrames(state);
}
BENCHMARK(BM_SdlFrameDrawing)->UseRealTime();

// The whole reference frame: clear, drawing, and the conversion to the presented 32-bit picture.
void BM_SdlFrame(benchmark::State& state) {
  SdlFrame f;
  for (auto _ : state) {
    f.Frame();
    benchmark::ClobberMemory();
  }
  CountFrames(state);
}
BENCHMARK(BM_SdlFrame)->UseRealTime();

}  // namespace
