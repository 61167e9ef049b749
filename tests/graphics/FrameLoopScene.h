// One frame of a game loop on the software renderer, shared by the headless frame-loop test and the same frame in
// a real window: three pictures written as PNG files, the draw calls of the frame (boxes, plain, clipped,
// stretched, turned and scaled pictures, blending in mode 1 and a picture with alpha), and the picture the screen
// must then hold on a 32-bit or a 16-bit screen, computed here from the pictures and the blend arithmetic alone.
//
// The expected picture follows the memory-image kernels (channels taken on the screen's own 8-bit or 5-6-5 fields):
//  - mode 0 stores the source; a source alpha a (1..254) mixes d + floor((s - d) * a / 256);
//  - mode 1 with parameter p mixes d + floor((s - d) * p / 256) on 32 bits, (s * p/4 + d * (63 - p/4)) / 63 on
//    16 bits, and with a source alpha a d + floor((s - d) * p * a / 65536) on both; the floor is the sign-keeping
//    shift, so the result lies between s and d;
//  - mode 1 with p = 128 on a source without alpha is the halving average floor(s / 2) + floor(d / 2);
//  - with the transparent flag, a source alpha of 0 draws nothing and 255 drops the alpha factor (on 16 bits the
//    mix is then d + (s - d) * p / 255 rounded toward zero); without it every pixel takes the alpha factor (mode 1),
//    and mode 0 copies the picture with its alpha ignored.
// A 16-bit screen reaches the window with each channel widened by repeating its top bits.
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

// No colour of a picture is black or magenta, the colours a load may key out as transparent, and every channel is
// exact in 5-6-5 (red and blue multiples of 8, green of 4), so that the pictures load alike on either depth.
inline Picture MakeOpaquePicture() {
  Picture p{40, 30, false, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t r = (30 + 5 * x) & ~7u, g = (20 + 7 * y) & ~3u, b = (200 - 3 * x - 2 * y) & ~7u;
      p.px.push_back(0xFF000000u | r << 16 | g << 8 | b);
    }
  return p;
}

// Alpha 0 in the first four columns, 255 in the last four, every value from 1 to 254 between them.
inline Picture MakeAlphaPicture() {
  Picture p{32, 24, true, {}};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::uint32_t r = (250 - 6 * x) & ~7u, g = 40 + 8 * y, b = (90 + 3 * x) & ~7u;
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
      const std::uint32_t r = (60 + 30 * x) & ~7u, g = (70 + 40 * y) & ~3u, b = 128;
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

// A pixel as the screen stores it: 0x00RRGGBB on a 32-bit screen, R5G6B5 on a 16-bit one. Channels blue, green,
// red.
struct ScreenFormat {
  int bits;
  int shift[3];
  int max[3];
};
constexpr ScreenFormat kFormat32 = {32, {0, 8, 16}, {255, 255, 255}};
constexpr ScreenFormat kFormat16 = {16, {0, 5, 11}, {31, 63, 31}};
inline const ScreenFormat& FormatOfDepth(int bits) { return bits == 16 ? kFormat16 : kFormat32; }

inline int ChannelOf(const ScreenFormat& f, std::uint32_t v, int c) { return static_cast<int>(v >> f.shift[c]) & f.max[c]; }

// Builds a pixel from three channel values.
template <typename ChannelValue>
std::uint32_t MakePixel(const ScreenFormat& f, ChannelValue value) {
  std::uint32_t out = 0;
  for (int c = 0; c < 3; ++c) out |= static_cast<std::uint32_t>(value(c)) << f.shift[c];
  return out;
}

// A 0x00RRGGBB colour in the screen's format. Every colour of the frame has no bits below the 5-6-5 precision, so
// the narrowing is exact however a converter rounds.
inline std::uint32_t ToScreen(const ScreenFormat& f, std::uint32_t rgb) {
  if (f.bits == 32) return rgb & 0xFFFFFF;
  return (rgb >> 8 & 0xF800) | (rgb >> 5 & 0x7E0) | (rgb >> 3 & 0x1F);
}

// What the window shows for a screen pixel: a 5- or 6-bit channel widens by repeating its top bits.
inline std::uint32_t Shown(const ScreenFormat& f, std::uint32_t v) {
  if (f.bits == 32) return v & 0xFFFFFF;
  const std::uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
  return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

// d + floor((s - d) * factor / 2^shift) on every channel: the kernels' sign-keeping shift.
inline std::uint32_t Mix(const ScreenFormat& f, std::uint32_t s, std::uint32_t d, long long factor, int shift) {
  return MakePixel(f, [&](int c) {
    const long long diff = static_cast<long long>(ChannelOf(f, s, c) - ChannelOf(f, d, c)) * factor;
    const long long step = diff >= 0 ? diff >> shift : -((-diff + (1LL << shift) - 1) >> shift);
    return ChannelOf(f, d, c) + step;
  });
}

// d + (s - d) * p / 255 rounded toward zero: the 16-bit weighted mix without a source alpha.
inline std::uint32_t MixBy255(const ScreenFormat& f, std::uint32_t s, std::uint32_t d, int p) {
  return MakePixel(f, [&](int c) { return ChannelOf(f, d, c) + p * (ChannelOf(f, s, c) - ChannelOf(f, d, c)) / 255; });
}

// (s a + d (63 - a)) / 63 rounded down on the raw 5- and 6-bit fields: the 16-bit mode 1 at a = p / 4.
inline std::uint32_t Lerp63(const ScreenFormat& f, std::uint32_t s, std::uint32_t d, int a) {
  return MakePixel(f, [&](int c) { return (ChannelOf(f, s, c) * a + ChannelOf(f, d, c) * (63 - a)) / 63; });
}

inline std::uint32_t Average(const ScreenFormat& f, std::uint32_t s, std::uint32_t d) {
  return MakePixel(f, [&](int c) { return ChannelOf(f, s, c) / 2 + ChannelOf(f, d, c) / 2; });
}

// The screen in its own pixel format.
struct Canvas {
  const ScreenFormat& format;
  std::vector<std::uint32_t> px = std::vector<std::uint32_t>(kScreenW * kScreenH, 0);
  explicit Canvas(const ScreenFormat& f) : format(f) {}
  void Put(int x, int y, std::uint32_t v) {
    if (x >= 0 && x < kScreenW && y >= 0 && y < kScreenH) px[static_cast<std::size_t>(y * kScreenW + x)] = v;
  }
  std::uint32_t Get(int x, int y) const { return px[static_cast<std::size_t>(y * kScreenW + x)]; }
  void Fill(int x1, int y1, int x2, int y2, std::uint32_t rgb) {
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x) Put(x, y, ToScreen(format, rgb));
  }
  // One pixel wide, just inside the box: the right and bottom edges are x2 - 1 and y2 - 1.
  void Outline(int x1, int y1, int x2, int y2, std::uint32_t rgb) {
    const std::uint32_t v = ToScreen(format, rgb);
    for (int x = x1; x < x2; ++x) Put(x, y1, v), Put(x, y2 - 1, v);
    for (int y = y1; y < y2; ++y) Put(x1, y, v), Put(x2 - 1, y, v);
  }
  // Each pixel of the picture at (x + i, y + j) through op(source, alpha, destination), which gives the new pixel;
  // source and destination in the screen's format.
  void Blit(int x, int y, const Picture& p, const std::function<std::uint32_t(std::uint32_t, int, std::uint32_t)>& op) {
    for (int j = 0; j < p.h; ++j)
      for (int i = 0; i < p.w; ++i) {
        if (x + i < 0 || x + i >= kScreenW || y + j < 0 || y + j >= kScreenH) continue;
        const std::uint32_t v = p.At(i, j);
        Put(x + i, y + j, op(ToScreen(format, v), static_cast<int>(v >> 24), Get(x + i, y + j)));
      }
  }
};

// The turned draw by its inverse map: screen pixel (px, py) shows texel (u, v) of the picture with
//   u = W/2 + (ox cos t + oy sin t) / scale,  v = H/2 + (oy cos t - ox sin t) / scale  (floored),
// ox, oy the offset from the centre and t the clockwise turn; it is drawn when (u, v) lies inside the picture.
inline void Turned(Canvas& canvas, const Picture& p, const TurnedDraw& t) {
  static constexpr int kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
  const int c = kCos[t.quarterTurns], s = kSin[t.quarterTurns];
  for (int py = 0; py < kScreenH; ++py)
    for (int px = 0; px < kScreenW; ++px) {
      const int ox = px - t.x, oy = py - t.y;
      // In half texels, so that a scale of 2 stays exact; negative positions lie outside.
      const int uHalf = 2 * (ox * c + oy * s) / t.scale + 2 * (p.w / 2);
      const int vHalf = 2 * (oy * c - ox * s) / t.scale + 2 * (p.h / 2);
      if (uHalf < 0 || vHalf < 0 || uHalf >= 2 * p.w || vHalf >= 2 * p.h) continue;
      canvas.Put(px, py, ToScreen(canvas.format, p.At(uHalf / 2, vHalf / 2)));
    }
}

// The frame DrawFrame draws on a screen of the given depth.
inline Canvas ExpectedFrame(int bits) {
  const ScreenFormat& f = FormatOfDepth(bits);
  const Picture opaque = MakeOpaquePicture(), alpha = MakeAlphaPicture(), small = MakeSmallPicture();
  Canvas e(f);
  e.Fill(0, 0, kScreenW, kScreenH, static_cast<std::uint32_t>(kClearR << 16 | kClearG << 8 | kClearB));
  e.Fill(kFillBox[0], kFillBox[1], kFillBox[2], kFillBox[3], kFillColour);
  e.Outline(kOutlineBox[0], kOutlineBox[1], kOutlineBox[2], kOutlineBox[3], kOutlineColour);
  auto copy = [](std::uint32_t s, int, std::uint32_t) { return s; };
  e.Blit(16, 16, opaque, copy);
  e.Blit(620, 465, opaque, copy);
  e.Blit(-10, 440, opaque, copy);
  for (const TurnedDraw& t : kTurnedDraws) Turned(e, small, t);
  const int sw = kStretchBox[2] - kStretchBox[0], sh = kStretchBox[3] - kStretchBox[1];
  for (int j = 0; j < sh; ++j)
    for (int i = 0; i < sw; ++i)
      e.Put(kStretchBox[0] + i, kStretchBox[1] + j, ToScreen(f, small.At(i * small.w / sw, j * small.h / sh)));

  // Mode 1 at 128 on a picture without alpha halves both sides.
  e.Blit(36, 30, opaque, [&](std::uint32_t s, int, std::uint32_t d) { return Average(f, s, d); });
  // Mode 1 at 96: the weighted mix on 32 bits, the 6-bit lerp at 96 / 4 on 16 bits.
  e.Blit(120, 180, opaque, [&](std::uint32_t s, int, std::uint32_t d) {
    return bits == 32 ? Mix(f, s, d, 96, 8) : Lerp63(f, s, d, 96 / 4);
  });
  // Mode 1 at 200 with the transparent flag: alpha 0 skipped, 255 without the alpha factor.
  e.Blit(200, 260, alpha, [&](std::uint32_t s, int a, std::uint32_t d) {
    if (a == 0) return d;
    if (a == 255) return bits == 32 ? Mix(f, s, d, 200, 8) : MixBy255(f, s, d, 200);
    return Mix(f, s, d, 200LL * a, 16);
  });
  // Without it every pixel takes the alpha factor, 255 included.
  e.Blit(240, 320, alpha, [&](std::uint32_t s, int a, std::uint32_t d) { return Mix(f, s, d, 200LL * a, 16); });
  // Mode 0 with the flag: the alpha alone weighs the pixel.
  e.Blit(300, 260, alpha, [&](std::uint32_t s, int a, std::uint32_t d) {
    return a == 0 ? d : (a == 255 ? s : Mix(f, s, d, a, 8));
  });
  e.Blit(360, 260, alpha, copy);  // mode 0 without the flag: a plain copy, alpha ignored
  return e;
}

// "" when a picture read from a window (0x00RRGGBB, kScreenW x kScreenH) shows the expected screen, else where and how they first differ.
inline std::string FirstDifference(const std::vector<std::uint32_t>& got, const Canvas& want) {
  if (got.size() != want.px.size()) return "size " + std::to_string(got.size()) + " pixels";
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x) {
      const std::uint32_t g = got[static_cast<std::size_t>(y * kScreenW + x)] & 0xFFFFFF;
      const std::uint32_t w = Shown(want.format, want.Get(x, y));
      if (g != w) {
        char text[96];
        std::snprintf(text, sizeof text, "first difference at (%d, %d): 0x%06X, expected 0x%06X", x, y, g, w);
        return text;
      }
    }
  return "";
}

}  // namespace frameloop
