// The reference frame of the software-graphics benchmarks: the game's kind of frame at 640x480 (a full-screen
// picture, twenty 64x64 sprites drawn half transparent, one filled box) drawn by SDL2's software renderer onto an
// RGB565 surface, then converted to 32-bit XRGB as the engine's present does. Shared by every benchmark program
// that measures against it, so that all of them run the same yardstick.
#pragma once

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace sdl_reference {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kSprite = 64;
constexpr int kSpriteCount = 20;

// Sprite positions spread over the screen, some crossing its edges.
struct Point {
  int x, y;
};
inline std::vector<Point> SpritePositions() {
  std::vector<Point> out;
  std::mt19937 rng(11);
  for (int i = 0; i < kSpriteCount; ++i)
    out.push_back({static_cast<int>(rng() % (kW + kSprite)) - kSprite / 2,
                   static_cast<int>(rng() % (kH + kSprite)) - kSprite / 2});
  return out;
}

// The background picture as 0x00RRGGBB.
inline std::uint32_t PictureColour(int x, int y) {
  return static_cast<std::uint32_t>((x * 255 / kW) << 16 | (y * 255 / kH) << 8 | ((x ^ y) & 0xFF));
}

// The sprite: a disc, opaque inside, fading over its last 8 pixels, clear outside; as 0xAARRGGBB.
inline std::uint32_t SpriteColour(int x, int y) {
  const double d = std::hypot(x + 0.5 - kSprite / 2.0, y + 0.5 - kSprite / 2.0);
  const double edge = kSprite / 2.0 - 1;
  const int alpha = d >= edge ? 0 : (d <= edge - 8 ? 255 : static_cast<int>((edge - d) * 255 / 8));
  return static_cast<std::uint32_t>(alpha) << 24 | static_cast<std::uint32_t>(x * 4) << 16 |
         static_cast<std::uint32_t>(y * 4) << 8 | 0x80u;
}

inline std::uint16_t To565(std::uint32_t c) {
  return static_cast<std::uint16_t>(((c >> 19) & 0x1F) << 11 | ((c >> 10) & 0x3F) << 5 | ((c >> 3) & 0x1F));
}

inline constexpr SDL_Rect kBox = {200, 150, 120, 90};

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

}  // namespace sdl_reference
