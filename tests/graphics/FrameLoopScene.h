// One frame of a game loop on the software renderer, shared by the headless frame-loop test and the same frame in
// a real window: three pictures written as PNG files, the draw calls of the frame (boxes, plain, clipped,
// stretched, rotated and scaled pictures, blending in mode 1 and a picture with alpha), and the picture the screen
// must then hold, computed here from the pictures and the blend arithmetic alone.
//
// The expected picture follows the memory-image kernels on a 32-bit screen:
//  - mode 0 stores the source; a source alpha a (1..254) mixes d + floor((s - d) * a / 256);
//  - mode 1 with parameter p mixes d + floor((s - d) * p / 256), and with a source alpha a as well
//    d + floor((s - d) * p * a / 65536); the floor is the sign-keeping shift, so the result lies between s and d;
//  - mode 1 with p = 128 on a source without alpha is the halving average floor(s / 2) + floor(d / 2);
//  - with the transparent flag, a source alpha of 0 draws nothing and 255 drops the alpha factor; without it every
//    pixel takes the alpha factor (mode 1), and mode 0 copies the picture with its alpha ignored.
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../images/ImageFixtures.h"
#include "Library/Main/KvGraphics.h"

namespace frameloop {

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;
constexpr int kBackScreen = -2;  // the draw target of a game's frames (the graphics headers' names would clash with Xlib's)

// A picture as the test made it: 0xAARRGGBB per pixel, rows top to bottom.
struct Picture {
  int w = 0, h = 0;
  bool alpha = false;
  std::vector<std::uint32_t> px;
  std::uint32_t At(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)]; }
};

// No colour of a picture is black or magenta, the colours a load may key out as transparent.
inline Picture MakeOpaquePicture() {
  Picture p{40, 30, false, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t r = 30 + 5 * x, g = 20 + 7 * y, b = 200 - 3 * x - 2 * y;
      p.px.push_back(0xFF000000u | r << 16 | g << 8 | b);
    }
  return p;
}

// Alpha 0 in the first four columns, 255 in the last four, every value from 1 to 254 between them.
inline Picture MakeAlphaPicture() {
  Picture p{32, 24, true, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t r = 250 - 6 * x, g = 40 + 8 * y, b = 90 + 3 * x;
      const std::uint32_t a = x < 4 ? 0 : (x >= 28 ? 255 : static_cast<std::uint32_t>((x * 37 + y * 11) % 254 + 1));
      p.px.push_back(a << 24 | r << 16 | g << 8 | b);
    }
  return p;
}

// Small, so that every texel of a turned or scaled draw is easy to tell apart.
inline Picture MakeSmallPicture() {
  Picture p{6, 4, false, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t r = 60 + 30 * x, g = 70 + 40 * y, b = 128;
      p.px.push_back(0xFF000000u | r << 16 | g << 8 | b);
    }
  return p;
}

inline void WritePng(const std::string& name, const Picture& p) {
  std::vector<Bytes> rows;
  for (int y = 0; y < p.h; ++y) {
    Bytes row;
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t v = p.At(x, y);
      row.push_back(static_cast<std::uint8_t>(v >> 16));
      row.push_back(static_cast<std::uint8_t>(v >> 8));
      row.push_back(static_cast<std::uint8_t>(v));
      if (p.alpha) row.push_back(static_cast<std::uint8_t>(v >> 24));
    }
    rows.push_back(row);
  }
  const Bytes file = MakePng(p.w, p.h, p.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8, rows);
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// ---- The frame ----

constexpr int kClearR = 0x20, kClearG = 0x30, kClearB = 0x50;
constexpr std::uint32_t kFillColour = 0xC08040;
constexpr std::uint32_t kOutlineColour = 0xF0E010;
constexpr int kFillBox[4] = {100, 200, 260, 300};
constexpr int kOutlineBox[4] = {90, 190, 270, 310};

// A turned draw of the small picture: centre, scale and quarter turns.
struct TurnedDraw {
  int x, y;
  int scale;         // 1 or 2
  int quarterTurns;  // 0 to 3, clockwise on the screen
};
// Multiples of a quarter turn at a power-of-two scale: the turn's sine and cosine come out as exactly 0 and +-1
// in the renderer's 14.18 fixed point, and every source position is an exact multiple of half a texel, so no
// pixel at the picture's edge depends on rounding inside the rasteriser and the whole draw can be compared exactly.
constexpr TurnedDraw kTurnedDraws[] = {{400, 60, 1, 1}, {450, 60, 2, 2}, {510, 60, 2, 3}, {570, 60, 2, 0}};
constexpr int kStretchBox[4] = {400, 120, 412, 128};  // the small picture at twice its size

struct FrameGraphics {
  int opaque = -1, alpha = -1, small = -1;
};

inline const char* kOpaqueFile = "frame_opaque.png";
inline const char* kAlphaFile = "frame_alpha.png";
inline const char* kSmallFile = "frame_small.png";

inline void WriteFramePictures() {
  WritePng(kOpaqueFile, MakeOpaquePicture());
  WritePng(kAlphaFile, MakeAlphaPicture());
  WritePng(kSmallFile, MakeSmallPicture());
}

inline FrameGraphics LoadFrameGraphics() {
  return FrameGraphics{LoadGraphicFile(kOpaqueFile, 0), LoadGraphicFile(kAlphaFile, 0), LoadGraphicFile(kSmallFile, 0)};
}

// Draws the frame into the back screen; the number of calls that failed.
inline int DrawFrame(const FrameGraphics& g) {
  int failures = 0;
  auto check = [&failures](int result) { failures += result != 0 ? 1 : 0; };
  check(SelectDrawTarget(kBackScreen));
  check(SetDrawBlending(0, 255));
  check(SetClearColor(kClearR, kClearG, kClearB));
  check(ClearDrawTarget(nullptr));
  auto pack = [](std::uint32_t c) { return PackScreenColor(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF); };
  check(DrawRectangle(kFillBox[0], kFillBox[1], kFillBox[2], kFillBox[3], pack(kFillColour), 1));
  check(DrawRectangle(kOutlineBox[0], kOutlineBox[1], kOutlineBox[2], kOutlineBox[3], pack(kOutlineColour), 0));
  check(DrawGraphicAt(16, 16, g.opaque, 0));
  check(DrawGraphicAt(620, 465, g.opaque, 0));  // cut by the right and bottom edges
  check(DrawGraphicAt(-10, 440, g.opaque, 0));  // cut by the left and bottom edges
  for (const TurnedDraw& t : kTurnedDraws)
    check(DrawGraphicRotated(t.x, t.y, t.scale, t.quarterTurns * M_PI / 2, g.small, 0, 0));
  check(DrawGraphicStretched(kStretchBox[0], kStretchBox[1], kStretchBox[2], kStretchBox[3], g.small, 0));

  check(SetDrawBlending(1, 128));
  check(DrawGraphicAt(36, 30, g.opaque, 0));    // half over the plain picture
  check(SetDrawBlending(1, 96));
  check(DrawGraphicAt(120, 180, g.opaque, 0));  // over the boxes' corner
  check(SetDrawBlending(1, 200));
  check(DrawGraphicAt(200, 260, g.alpha, 1));
  check(DrawGraphicAt(240, 320, g.alpha, 0));
  check(SetDrawBlending(0, 255));
  check(DrawGraphicAt(300, 260, g.alpha, 1));
  check(DrawGraphicAt(360, 260, g.alpha, 0));
  return failures;
}

// ---- The expected picture ----

struct Canvas {
  std::vector<std::uint32_t> px = std::vector<std::uint32_t>(kScreenW * kScreenH, 0);
  void Put(int x, int y, std::uint32_t v) {
    if (x >= 0 && x < kScreenW && y >= 0 && y < kScreenH) px[static_cast<std::size_t>(y * kScreenW + x)] = v & 0xFFFFFF;
  }
  std::uint32_t Get(int x, int y) const { return px[static_cast<std::size_t>(y * kScreenW + x)]; }
  void Fill(int x1, int y1, int x2, int y2, std::uint32_t c) {
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x) Put(x, y, c);
  }
  // One pixel wide, just inside the box: the right and bottom edges are x2 - 1 and y2 - 1.
  void Outline(int x1, int y1, int x2, int y2, std::uint32_t c) {
    for (int x = x1; x < x2; ++x) Put(x, y1, c), Put(x, y2 - 1, c);
    for (int y = y1; y < y2; ++y) Put(x1, y, c), Put(x2 - 1, y, c);
  }
  // Each pixel of the picture at (x + i, y + j) through `op(source, destination)`; op returns the new pixel.
  void Blit(int x, int y, const Picture& p, const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& op) {
    for (int j = 0; j < p.h; ++j)
      for (int i = 0; i < p.w; ++i)
        if (x + i >= 0 && x + i < kScreenW && y + j >= 0 && y + j < kScreenH) Put(x + i, y + j, op(p.At(i, j), Get(x + i, y + j)));
  }
};

inline int ChannelOf(std::uint32_t v, int c) { return static_cast<int>(v >> (8 * c) & 0xFF); }

// d + floor((s - d) * factor / 2^shift) on every channel.
inline std::uint32_t Mix(std::uint32_t s, std::uint32_t d, long long factor, int shift) {
  std::uint32_t out = 0;
  for (int c = 0; c < 3; ++c) {
    const long long sc = ChannelOf(s, c), dc = ChannelOf(d, c);
    const long long diff = (sc - dc) * factor;
    // Floor division by a power of two, also below zero.
    const long long step = diff >= 0 ? diff >> shift : -((-diff + (1LL << shift) - 1) >> shift);
    out |= static_cast<std::uint32_t>(dc + step) << (8 * c);
  }
  return out;
}

inline std::uint32_t Average(std::uint32_t s, std::uint32_t d) {
  std::uint32_t out = 0;
  for (int c = 0; c < 3; ++c) out |= static_cast<std::uint32_t>(ChannelOf(s, c) / 2 + ChannelOf(d, c) / 2) << (8 * c);
  return out;
}

// The turned draw by its inverse map: screen pixel (px, py) shows texel (u, v) of the picture with
//   u = W/2 + (ox cos t + oy sin t) / scale,  v = H/2 + (oy cos t - ox sin t) / scale  (floored),
// ox, oy the offset from the centre and t the clockwise turn; it is drawn when (u, v) lies inside the picture.
inline void Turned(Canvas& canvas, const Picture& p, const TurnedDraw& t) {
  static constexpr int kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
  const int c = kCos[t.quarterTurns], s = kSin[t.quarterTurns];
  for (int py = 0; py < kScreenH; ++py)
    for (int px = 0; px < kScreenW; ++px) {
      const int ox = px - t.x, oy = py - t.y;
      // In half texels, so that a scale of 2 stays exact; the floor division keeps negative positions outside.
      const int uHalf = 2 * (ox * c + oy * s) / t.scale + 2 * (p.w / 2);
      const int vHalf = 2 * (oy * c - ox * s) / t.scale + 2 * (p.h / 2);
      if (uHalf < 0 || vHalf < 0 || uHalf >= 2 * p.w || vHalf >= 2 * p.h) continue;
      canvas.Put(px, py, p.At(uHalf / 2, vHalf / 2));
    }
}

inline Canvas ExpectedFrame() {
  const Picture opaque = MakeOpaquePicture(), alpha = MakeAlphaPicture(), small = MakeSmallPicture();
  Canvas e;
  e.Fill(0, 0, kScreenW, kScreenH, static_cast<std::uint32_t>(kClearR << 16 | kClearG << 8 | kClearB));
  e.Fill(kFillBox[0], kFillBox[1], kFillBox[2], kFillBox[3], kFillColour);
  e.Outline(kOutlineBox[0], kOutlineBox[1], kOutlineBox[2], kOutlineBox[3], kOutlineColour);
  auto copy = [](std::uint32_t s, std::uint32_t) { return s; };
  e.Blit(16, 16, opaque, copy);
  e.Blit(620, 465, opaque, copy);
  e.Blit(-10, 440, opaque, copy);
  for (const TurnedDraw& t : kTurnedDraws) Turned(e, small, t);
  const int sw = kStretchBox[2] - kStretchBox[0], sh = kStretchBox[3] - kStretchBox[1];
  for (int j = 0; j < sh; ++j)
    for (int i = 0; i < sw; ++i)
      e.Put(kStretchBox[0] + i, kStretchBox[1] + j, small.At(i * small.w / sw, j * small.h / sh));

  e.Blit(36, 30, opaque, Average);
  e.Blit(120, 180, opaque, [](std::uint32_t s, std::uint32_t d) { return Mix(s, d, 96, 8); });
  auto alphaOf = [](std::uint32_t s) { return static_cast<long long>(s >> 24); };
  // Mode 1 at 200 with the transparent flag: alpha 0 skipped, 255 without the alpha factor.
  e.Blit(200, 260, alpha, [&](std::uint32_t s, std::uint32_t d) {
    const long long a = alphaOf(s);
    return a == 0 ? d : (a == 255 ? Mix(s, d, 200, 8) : Mix(s, d, 200 * a, 16));
  });
  // Without it every pixel takes the alpha factor, 255 included.
  e.Blit(240, 320, alpha, [&](std::uint32_t s, std::uint32_t d) { return Mix(s, d, 200 * alphaOf(s), 16); });
  // Mode 0 with the flag: the alpha alone weighs the pixel.
  e.Blit(300, 260, alpha, [&](std::uint32_t s, std::uint32_t d) {
    const long long a = alphaOf(s);
    return a == 0 ? d : (a == 255 ? s : Mix(s, d, a, 8));
  });
  e.Blit(360, 260, alpha, copy);  // mode 0 without the flag: a plain copy, alpha ignored
  return e;
}

// "" when the two pictures (0x00RRGGBB, kScreenW x kScreenH) agree, else where and how they first differ.
inline std::string FirstDifference(const std::vector<std::uint32_t>& got, const Canvas& want) {
  if (got.size() != want.px.size()) return "size " + std::to_string(got.size()) + " pixels";
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x) {
      const std::uint32_t g = got[static_cast<std::size_t>(y * kScreenW + x)] & 0xFFFFFF, w = want.Get(x, y);
      if (g != w) {
        char text[96];
        std::snprintf(text, sizeof text, "first difference at (%d, %d): 0x%06X, expected 0x%06X", x, y, g, w);
        return text;
      }
    }
  return "";
}

}  // namespace frameloop
