// The ride frame drawn by SDL2's software renderer: the same pictures (the run folder's PNG files, decoded by
// libpng into per-pixel-alpha textures), at the same places, with the same blends, as the game's ride scene and
// typing display draw them for the ride's current state, onto an RGB565 surface that is then converted to 32-bit
// XRGB as the engine's present does. Texts are drawn as glyph quads, one per byte, of the fonts' cell sizes (32 and
// 16 pixels high), from a glyph sheet with soft edges. The blue clear, the half-transparent box and the turned
// needle are drawn as the game draws them.
#pragma once

#include <SDL.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "Pindro.h"

namespace sdl_ride {

constexpr int kW = 640;
constexpr int kH = 480;

// An RGBA PNG file as a per-pixel-alpha texture, or null.
inline SDL_Texture* LoadTexture(SDL_Renderer* renderer, const std::string& path, int* w, int* h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return nullptr;
  image.format = PNG_FORMAT_BGRA;  // 0xAARRGGBB words in memory order
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return nullptr;
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), *w, *h, 32, *w * 4, SDL_PIXELFORMAT_ARGB8888);
  if (s == nullptr) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer, s);
  SDL_FreeSurface(s);
  if (t != nullptr) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  return t;
}

struct Picture {
  SDL_Texture* texture = nullptr;
  int w = 0, h = 0;
};

// What a ride frame shows: the part of the ride's state its drawing reads, plain bytes, so that it can also be handed
// to another process.
struct RideFrameState {
  int type = 0;  // vehicle type: 1 bus, 2 train
  int scroll = 0, signSpeed = 0, doorOffset = 0, typedCount = 0;
  int next = 0;         // a next stop follows
  double needle = 0.0;  // degrees
  char texts[2][3][kRouteTextBytes] = {};  // this stop and the next: name, reading, target
};

inline RideFrameState StateOf(const TypingGame* game) {
  RideFrameState f;
  const int row = game->currentRow;
  f.type = game->vehicleType[row];
  f.scroll = game->scrollOffset;
  f.signSpeed = game->signSpeed;
  f.doorOffset = game->doorOffset;
  f.typedCount = game->typedCount;
  f.next = game->HasNextStop() ? 1 : 0;
  const double limit = game->TimeLimit();
  f.needle = (limit > 0.0 ? game->typingFrames / limit * 4.0 * std::numbers::pi / 3.0 : 0.0) * 180.0 / std::numbers::pi;
  for (int k = 0; k < 1 + f.next; ++k) {
    std::memcpy(f.texts[k][0], game->mainText[row + k], kRouteTextBytes);
    std::memcpy(f.texts[k][1], game->subText[row + k], kRouteTextBytes);
    std::memcpy(f.texts[k][2], game->targetText[row + k], kRouteTextBytes);
  }
  return f;
}

struct SdlRideFrame {
  SDL_Surface* target = nullptr;
  SDL_Renderer* renderer = nullptr;
  Picture background[2], sign[2], busDoor, trainDoor, margin, clock, needle;
  SDL_Texture* glyphs = nullptr;  // 16 cells of 32x32, each a soft-edged shape
  std::vector<std::uint32_t> presented = std::vector<std::uint32_t>(kW * kH);
  bool ok = false;

  // Without a window: SDL's software renderer onto an RGB565 surface. With one: the renderer SDL chooses for the
  // window (SDL_RENDER_DRIVER names one), vertical sync off, presenting into it.
  explicit SdlRideFrame(const std::string& fileFolder, SDL_Window* window = nullptr) {
    if (window != nullptr) {
      renderer = SDL_CreateRenderer(window, -1, 0);
    } else {
      target = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, 16, SDL_PIXELFORMAT_RGB565);
      if (target == nullptr) return;
      renderer = SDL_CreateSoftwareRenderer(target);
    }
    if (renderer == nullptr) return;
    ok = Load(background[0], fileFolder + "/bbackground.png") &&
         Load(background[1], fileFolder + "/tbackground.png") &&
         Load(sign[0], fileFolder + "/busstop.png") && Load(sign[1], fileFolder + "/tstation.png") &&
         Load(busDoor, fileFolder + "/bdoor.png") && Load(trainDoor, fileFolder + "/tdoor.png") &&
         Load(margin, fileFolder + "/margin.png") && Load(clock, fileFolder + "/clock.png") &&
         Load(needle, fileFolder + "/needle.png");
    SDL_Surface* g = SDL_CreateRGBSurfaceWithFormat(0, 16 * 32, 32, 32, SDL_PIXELFORMAT_ARGB8888);
    if (g == nullptr) {
      ok = false;
      return;
    }
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 16 * 32; ++x) {
        // Strokes: a cell's shape from its index, alpha falling off at the edges; white, so that the colour
        // modulation gives the text colour.
        const int cell = x / 32, cx = x % 32;
        const int stroke = ((cx * 3 + y * (cell + 1)) % 11);
        const std::uint32_t alpha = stroke < 3 ? 255u : (stroke < 5 ? 128u : 0u);
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(g->pixels) + y * g->pitch);
        row[x] = alpha << 24 | 0xFFFFFFu;
      }
    glyphs = SDL_CreateTextureFromSurface(renderer, g);
    SDL_FreeSurface(g);
    if (glyphs == nullptr) ok = false;
    else SDL_SetTextureBlendMode(glyphs, SDL_BLENDMODE_BLEND);
  }
  ~SdlRideFrame() {
    for (Picture* p : {&background[0], &background[1], &sign[0], &sign[1], &busDoor, &trainDoor, &margin, &clock,
                       &needle})
      if (p->texture != nullptr) SDL_DestroyTexture(p->texture);
    if (glyphs != nullptr) SDL_DestroyTexture(glyphs);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (target != nullptr) SDL_FreeSurface(target);
  }
  SdlRideFrame(const SdlRideFrame&) = delete;
  SdlRideFrame& operator=(const SdlRideFrame&) = delete;

  bool Load(Picture& p, const std::string& path) {
    p.texture = LoadTexture(renderer, path, &p.w, &p.h);
    return p.texture != nullptr;
  }

  // A picture centred on (cx, cy) at a scale, turned by degrees, mirrored or not.
  void Centred(const Picture& p, int cx, int cy, int scale = 1, double degrees = 0, bool mirror = false) {
    const SDL_Rect r = {cx - p.w * scale / 2, cy - p.h * scale / 2, p.w * scale, p.h * scale};
    const SDL_RendererFlip flip = mirror ? SDL_FLIP_HORIZONTAL : SDL_FLIP_NONE;
    if (degrees == 0 && !mirror) SDL_RenderCopy(renderer, p.texture, nullptr, &r);
    else SDL_RenderCopyEx(renderer, p.texture, nullptr, &r, degrees, nullptr, flip);
  }

  // One glyph quad per byte of the text, advancing by half the cell height.
  void Text(int x, int y, const char* text, int cellHeight, Uint8 r, Uint8 g, Uint8 b) {
    SDL_SetTextureColorMod(glyphs, r, g, b);
    const int n = static_cast<int>(strnlen(text, kRouteTextBytes));
    for (int i = 0; i < n; ++i) {
      const SDL_Rect from = {(static_cast<unsigned char>(text[i]) % 16) * 32, 0, 32, 32};
      const SDL_Rect to = {x + i * cellHeight / 2, y, cellHeight / 2, cellHeight};
      SDL_RenderCopy(renderer, glyphs, &from, &to);
    }
  }

  void SignTexts(const RideFrameState& f, int k, int shift) {
    const char* name = f.texts[k][0];
    const char* reading = f.texts[k][1];
    const char* target = f.texts[k][2];
    auto length = [](const char* t) { return static_cast<int>(strnlen(t, kRouteTextBytes)); };
    Text(shift + 340 - 10 * length(name), 130, name, 32, 0, 0, 0);
    Text(shift + 325 - 4 * length(reading), 170, reading, 16, 0, 0, 0);
    Text(shift + 325 - 4 * length(target), 190, target, 16, 0, 0, 0);
  }

  // What the game's ride step draws for the ride's current state.
  void Draw(const RideFrameState& f) {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 0, 0, 255, 255);
    SDL_RenderClear(renderer);
    const int s = f.scroll % 640, k = f.signSpeed;
    const int type = f.type;
    const bool pictures = type == 1 || type == 2;
    const bool next = f.next != 0;
    if (pictures) {
      Centred(background[type - 1], s + 320, 240);
      Centred(sign[type - 1], s * k + 320, 240);
      Centred(background[type - 1], s - 320, 240);
      if (next) Centred(sign[type - 1], (s - 640) * k + 320, 240);
    }
    SignTexts(f, 0, s * k);
    if (next) SignTexts(f, 1, (s - 640) * k);
    if (type == 1) {
      const SDL_Rect r = {-5 * f.doorOffset, 0, busDoor.w, busDoor.h};
      SDL_RenderCopy(renderer, busDoor.texture, nullptr, &r);
      Centred(margin, 320, 240, 2);
    } else if (type == 2) {
      Centred(trainDoor, 2 * (80 - f.doorOffset), 240);
      Centred(trainDoor, 2 * f.doorOffset + 480, 240, 1, 0, true);
    }
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 128);
    const SDL_Rect box = {50, 400, 540, 50};
    SDL_RenderFillRect(renderer, &box);
    const char* target = f.texts[0][2];
    for (int i = 0; i < f.typedCount && i < kRouteTextBytes; ++i) {
      const char letter[2] = {target[i], 0};
      Text(60 + 10 * i, 420, letter, 16, 255, 255, 255);
    }
    Centred(clock, 550, 80);
    Centred(needle, 550, 80, 1, f.needle);
  }

  void Frame(const RideFrameState& f) {
    Draw(f);
    SDL_RenderPresent(renderer);
    if (target != nullptr)
      SDL_ConvertPixels(kW, kH, SDL_PIXELFORMAT_RGB565, target->pixels, target->pitch, SDL_PIXELFORMAT_XRGB8888,
                        presented.data(), kW * 4);
  }
  void Frame(const TypingGame* game) { Frame(StateOf(game)); }
};

}  // namespace sdl_ride
