// Frames per second of the game's kind of frame at 640x480 16-bit, vertical sync off, on the headless window:
// clear, a full-screen picture, twenty 64x64 sprites with alpha drawn half transparent (mode 1, parameter 128),
// one filled box, present. The same frame drawn by SDL2's software renderer onto an RGB565 surface, then
// converted to 32-bit XRGB as the present does, runs in the same program as the yardstick. The drawing alone is
// measured on both sides too. Results are frames per second (items_per_second).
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
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kSprite = 64;
constexpr int kSpriteCount = 20;

// Sprite positions spread over the screen, some crossing its edges.
struct Point {
  int x, y;
};
std::vector<Point> SpritePositions() {
  std::vector<Point> out;
  std::mt19937 rng(11);
  for (int i = 0; i < kSpriteCount; ++i)
    out.push_back({static_cast<int>(rng() % (kW + kSprite)) - kSprite / 2,
                   static_cast<int>(rng() % (kH + kSprite)) - kSprite / 2});
  return out;
}

// The background picture as 0x00RRGGBB.
std::uint32_t PictureColour(int x, int y) {
  return static_cast<std::uint32_t>((x * 255 / kW) << 16 | (y * 255 / kH) << 8 | ((x ^ y) & 0xFF));
}

// The sprite: a disc, opaque inside, fading over its last 8 pixels, clear outside; as 0xAARRGGBB.
std::uint32_t SpriteColour(int x, int y) {
  const double d = std::hypot(x + 0.5 - kSprite / 2.0, y + 0.5 - kSprite / 2.0);
  const double edge = kSprite / 2.0 - 1;
  const int alpha = d >= edge ? 0 : (d <= edge - 8 ? 255 : static_cast<int>((edge - d) * 255 / 8));
  return static_cast<std::uint32_t>(alpha) << 24 | static_cast<std::uint32_t>(x * 4) << 16 |
         static_cast<std::uint32_t>(y * 4) << 8 | 0x80u;
}

std::uint16_t To565(std::uint32_t c) {
  return static_cast<std::uint16_t>(((c >> 19) & 0x1F) << 11 | ((c >> 10) & 0x3F) << 5 | ((c >> 3) & 0x1F));
}

constexpr SDL_Rect kBox = {200, 150, 120, 90};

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
// SDL2's software renderer on an RGB565 surface.

struct SdlFrame {
  SDL_Surface* target = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* picture = nullptr;
  SDL_Texture* sprite = nullptr;
  std::vector<Point> positions = SpritePositions();
  std::vector<std::uint32_t> presented = std::vector<std::uint32_t>(kW * kH);

  SdlFrame() {
    target = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 16, SDL_PIXELFORMAT_RGB565);
    renderer = SDL_CreateSoftwareRenderer(target);
    SDL_Surface* p = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 16, SDL_PIXELFORMAT_RGB565);
    SDL_LockSurface(p);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(p->pixels) + y * p->pitch)[x] =
            To565(PictureColour(x, y));
    SDL_UnlockSurface(p);
    picture = SDL_CreateTextureFromSurface(renderer, p);
    SDL_FreeSurface(p);
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, kSprite, kSprite, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_LockSurface(s);
    for (int y = 0; y < kSprite; ++y)
      for (int x = 0; x < kSprite; ++x)
        reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(s->pixels) + y * s->pitch)[x] =
            SpriteColour(x, y);
    SDL_UnlockSurface(s);
    sprite = SDL_CreateTextureFromSurface(renderer, s);
    SDL_FreeSurface(s);
    SDL_SetTextureBlendMode(sprite, SDL_BLENDMODE_BLEND);
    SDL_SetTextureAlphaMod(sprite, 128);
  }
  ~SdlFrame() {
    SDL_DestroyTexture(sprite);
    SDL_DestroyTexture(picture);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(target);
  }

  void Draw() {
    SDL_RenderCopy(renderer, picture, nullptr, nullptr);
    for (const Point& p : positions) {
      const SDL_Rect r = {p.x, p.y, kSprite, kSprite};
      SDL_RenderCopy(renderer, sprite, nullptr, &r);
    }
    SDL_SetRenderDrawColor(renderer, 40, 200, 90, 255);
    SDL_RenderFillRect(renderer, &kBox);
  }
  void Frame() {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    Draw();
    SDL_RenderPresent(renderer);
    SDL_ConvertPixels(kW, kH, SDL_PIXELFORMAT_RGB565, target->pixels, target->pitch, SDL_PIXELFORMAT_XRGB8888,
                      presented.data(), kW * 4);
  }
};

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
BENCHMARK(BM_EngineFrameDrawing);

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
BENCHMARK(BM_EngineFrame);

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
BENCHMARK(BM_SdlFrameDrawing);

// The whole reference frame: clear, drawing, and the conversion to the presented 32-bit picture.
void BM_SdlFrame(benchmark::State& state) {
  SdlFrame f;
  for (auto _ : state) {
    f.Frame();
    benchmark::ClobberMemory();
  }
  CountFrames(state);
}
BENCHMARK(BM_SdlFrame);

}  // namespace
