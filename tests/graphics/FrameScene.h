// The frame of the frame-loop tests: PNG pictures made here, one game-like frame drawn with them, and the same
// frame built independently from the pictures and the placement and blend rules of each draw.
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "../images/ImageFixtures.h"
#include "../support/WholeFile.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"

namespace frame_scene {

constexpr int kW = 640;
constexpr int kH = 480;

// A PNG of w x h pixels; colour(x, y) gives 0xAARRGGBB (the alpha is written only when `alpha` is set).
inline Bytes EncodePng(int w, int h, bool alpha, const std::function<std::uint32_t(int, int)>& colour) {
  std::vector<Bytes> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      Bytes& row = rows[static_cast<std::size_t>(y)];
      row.push_back(static_cast<std::uint8_t>(c >> 16));
      row.push_back(static_cast<std::uint8_t>(c >> 8));
      row.push_back(static_cast<std::uint8_t>(c));
      if (alpha) row.push_back(static_cast<std::uint8_t>(c >> 24));
    }
  return MakePng(w, h, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8, rows);
}

// The pictures: none holds black, which loading keys out as transparent.
inline std::uint32_t Background(int x, int y) { return 0xFF000000u | (40 + x * 3) << 16 | (60 + y * 4) << 8 | 0x90u; }
inline std::uint32_t Tile(int x, int y) {
  return 0xFF000000u | (200 - x * 20) << 16 | (30 + y * 25) << 8 | (x * 16 + y);
}
inline std::uint32_t Sprite(int x, int y) {
  // Clear, half and whole alpha in stripes, with colour that tells the position.
  static const std::uint32_t alphas[4] = {0, 255, 96, 255};
  return alphas[(x + y) % 4] << 24 | (x * 12 + 10) << 16 | 0xC0u << 8 | (y * 12 + 5);
}

// The frame as the engine must draw it, built from the same pictures and the rules of each draw.
struct ExpectedFrame {
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(kW * kH, 0);
  void Put(int x, int y, std::uint32_t c) {
    if (x >= 0 && x < kW && y >= 0 && y < kH) pixels[y * kW + x] = c & 0xFFFFFF;
  }
  std::uint32_t At(int x, int y) const { return pixels[y * kW + x]; }
  // d + floor((s - d) x factor / 2^shift) per channel.
  static std::uint32_t Mix(std::uint32_t s, std::uint32_t d, long long factor, int shift) {
    std::uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
      const long long sc = (s >> (8 * c)) & 0xFF, dc = (d >> (8 * c)) & 0xFF;
      const long long v = dc + (((sc - dc) * factor) >> shift);
      out |= static_cast<std::uint32_t>(v) << (8 * c);
    }
    return out;
  }
};

// Writes the pictures into the current folder; false when one cannot be written.
inline bool WritePictures() {
  auto write = [](const char* name, const Bytes& bytes) {
    return !bytes.empty() && WriteWholeFile(name, bytes.data(), bytes.size());
  };
  return write("back.png", EncodePng(64, 48, false, Background)) && write("tile.png", EncodePng(8, 6, false, Tile)) &&
         write("sprite.png", EncodePng(16, 12, true, Sprite));
}

struct Pictures {
  int back = -1, tile = -1, sprite = -1;
  bool Load() {
    back = LoadGraphicFile("back.png", 0);
    tile = LoadGraphicFile("tile.png", 0);
    sprite = LoadGraphicFile("sprite.png", 0);
    return back > 0 && tile > 0 && sprite > 0;
  }
};

// One frame of the game's kind.
inline void DrawFrame(const Pictures& p) {
  SetClearColor(20, 30, 50);
  ClearDrawTarget(nullptr);
  SetDrawBlending(0, 0);
  DrawGraphicAt(100, 80, p.back, 0);
  DrawGraphicRotated(300, 200, 1.0, std::acos(-1.0) / 2, p.tile, 0, 0);
  DrawGraphicRotated(400, 300, 2.0, 0.0, p.tile, 0, 0);
  SetDrawBlending(1, 128);
  DrawGraphicAt(130, 100, p.tile, 0);
  SetDrawBlending(0, 0);
  DrawGraphicAt(120, 90, p.sprite, 1);
  DrawRectangle(500, 50, 540, 70, PackScreenColor(250, 200, 10), 1);
  DrawRectangle(20, 400, 60, 430, PackScreenColor(10, 220, 240), 0);
}

inline ExpectedFrame BuildExpected() {
  ExpectedFrame e;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) e.Put(x, y, 20 << 16 | 30 << 8 | 50);
  // Plain: pixel (x + i, y + j) is texel (i, j).
  for (int j = 0; j < 48; ++j)
    for (int i = 0; i < 64; ++i) e.Put(100 + i, 80 + j, Background(i, j));
  // A quarter turn clockwise about (300, 200): 6 wide and 8 high, pixel (298 + i, 196 + j) shows texel
  // (j, 5 - i).
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 6; ++i) e.Put(298 + i, 196 + j, Tile(j, 5 - i));
  // Twice the size about (400, 300): 16 x 12 from (392, 294), each texel doubled.
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 16; ++i) e.Put(392 + i, 294 + j, Tile(i / 2, j / 2));
  // Mode 1 at parameter 128: d + (s - d) x 128 / 256.
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 8; ++i)
      e.Put(130 + i, 100 + j, ExpectedFrame::Mix(Tile(i, j), e.At(130 + i, 100 + j), 128, 8));
  // The picture's own alpha: clear pixels skipped, whole ones stored, the rest d + (s - d) x a / 256.
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t s = Sprite(i, j), a = s >> 24;
      if (a == 0) continue;
      e.Put(120 + i, 90 + j, a == 255 ? s : ExpectedFrame::Mix(s, e.At(120 + i, 90 + j), a, 8));
    }
  for (int y = 50; y < 70; ++y)
    for (int x = 500; x < 540; ++x) e.Put(x, y, 0xFAC80A);
  for (int y = 400; y < 430; ++y)
    for (int x = 20; x < 60; ++x)
      if (x == 20 || x == 59 || y == 400 || y == 429) e.Put(x, y, 0x0ADCF0);
  return e;
}

}  // namespace frame_scene
