// The unscaled blit at the game's frame size (640x480), each case timed in turns against a named reference in the
// same run (see ../BenchTurns.h; "ratio" is the reference's time over the engine's):
//   - SDL_BlitSurface with the same blend: constant alpha 100, 128 and 200 (32 and 16 bits), per-pixel alpha from
//     an A8R8G8B8 source (alone and times alpha 200) with and without the engine's run table, and the colour key (SDL's RLE) over the whole
//     width and on a 400x300 sprite at (37, 29);
//   - the other blend modes with a constant parameter against a plain per-pixel loop written here with the same
//     formula;
//   - the run-table copy's inlined wide loop against the same blit switched to a memcpy call per run.
// Before timing, both sides draw once onto equal destinations and their outputs are compared: byte for byte
// against the loop written here and for the colour key, within SDL's rounding (at most two levels a channel, three
// where SDL first scales each pixel's alpha by the constant one) for SDL's alpha blends. A case whose outputs differ more stops with an error.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemImgBlit.h"

namespace {

constexpr int kW = 640;
constexpr int kH = 480;
constexpr K_DWORD kKey32 = 0x00FF00FF;
constexpr K_DWORD kKey16 = 0xF81F;

// A picture with transparent areas, as a screen overlay has them: a transparent window in the middle, a row of
// transparent portholes below it, and a textured frame.
bool IsTransparent(int x, int y, int w, int h) {
  const int cx = x - w / 2, cy = y - h * 5 / 12, r = std::min(w, h) * 5 / 16;
  if (cx * cx + cy * cy < r * r) return true;
  const int px = x % 64 - 32, py = y - h * 7 / 8;
  return px * px + py * py < 20 * 20;
}

// The alpha of a translucent picture: opaque and transparent areas and soft edges between them, as drawn art has.
int AlphaAt(int x, int y, int w, int h, std::mt19937& rng) {
  const int cx = x - w / 2, cy = y - h / 2;
  const int d = static_cast<int>(std::sqrt(static_cast<double>(cx * cx + cy * cy)));
  if (d < h / 4) return 255;
  if (d > h / 2) return (x / 40 + y / 40) % 3 == 0 ? 0 : static_cast<int>(rng() % 256);
  return static_cast<int>(rng() % 256);
}

struct Picture {
  int W, H;
  bool Is32, HasAlpha;
  std::vector<K_DWORD> Pixels;  // 32-bit words; 16-bit colour in the low half, alpha in byte 2 for 16-bit alpha
};

Picture MakePicture(int w, int h, bool is32, bool hasAlpha, unsigned seed) {
  std::mt19937 rng(seed);
  Picture p{w, h, is32, hasAlpha, std::vector<K_DWORD>(static_cast<std::size_t>(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      K_DWORD v = rng() & (is32 ? 0x00FFFFFFu : 0xFFFFu);
      if (hasAlpha) {
        v |= static_cast<K_DWORD>(AlphaAt(x, y, w, h, rng)) << (is32 ? 24 : 16);
      } else {
        const K_DWORD key = is32 ? kKey32 : kKey16;
        if (v == key) v ^= 1;
        if (IsTransparent(x, y, w, h)) v = key;
      }
      p.Pixels[static_cast<std::size_t>(y) * w + x] = v;
    }
  return p;
}

int PixelBytes(const Picture& p) { return p.Is32 || p.HasAlpha ? 4 : 2; }

void CopyIn(const Picture& p, K_BYTE* pixels, int pitch) {
  const int b = PixelBytes(p);
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x)
      std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * pitch + x * b, &p.Pixels[y * p.W + x], b);
}

// A destination picture: the same for every side.
void FillDestination(K_BYTE* pixels, int pitch, bool is32) {
  std::mt19937 rng(99);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const K_DWORD v = rng() & (is32 ? 0x00FFFFFFu : 0xFFFFu);
      std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * pitch + x * (is32 ? 4 : 2), &v, is32 ? 4 : 2);
    }
}

// The engine's side: source and destination memory images.
struct EngineSide {
  MEMIMG src{}, dst{};
  EngineSide(const Picture& p, bool runTable) {
    BuildMemImgBlendTables();
    const int type = p.Is32 ? MEMIMG_COLOR_X8R8G8B8 : MEMIMG_COLOR_R5G6B5;
    CreateMemImg(&src, p.W, p.H, -1, p.Is32 ? kKey32 : kKey16, type, 0, p.HasAlpha ? 1 : 0, runTable ? 1 : 0,
                 nullptr);
    CreateMemImg(&dst, kW, kH, -1, 0, type, 0, 0, 0, nullptr);
    CopyIn(p, src.Pixels, src.Store->Pitch);
    if (runTable) BuildMemImgRunTable(src.Store);
    Reset();
    K_RECT area = {0, 0, kW, kH};
    SetMemImgDrawArea(&area);
    SetMemImgDrawBright(0xFFFFFF);
  }
  ~EngineSide() {
    ReleaseMemImg(&src);
    ReleaseMemImg(&dst);
  }
  void Reset() { FillDestination(dst.Pixels, dst.Store->Pitch, dst.Store->ColorType == MEMIMG_COLOR_X8R8G8B8); }
};

// SDL's side: the same pixels in SDL surfaces.
struct SdlSide {
  SDL_Surface* src;
  SDL_Surface* dst;
  int X = 0, Y = 0;
  explicit SdlSide(const Picture& p) {
    const Uint32 format = p.HasAlpha ? SDL_PIXELFORMAT_ARGB8888
                                     : (p.Is32 ? SDL_PIXELFORMAT_XRGB8888 : SDL_PIXELFORMAT_RGB565);
    src = SDL_CreateRGBSurfaceWithFormat(0, p.W, p.H, SDL_BITSPERPIXEL(format), format);
    dst = SDL_CreateRGBSurfaceWithFormat(0, kW, kH, p.Is32 ? 32 : 16,
                                         p.Is32 ? SDL_PIXELFORMAT_XRGB8888 : SDL_PIXELFORMAT_RGB565);
    CopyIn(p, static_cast<K_BYTE*>(src->pixels), src->pitch);
    Reset();
  }
  ~SdlSide() {
    SDL_FreeSurface(src);
    SDL_FreeSurface(dst);
  }
  void Reset() { FillDestination(static_cast<K_BYTE*>(dst->pixels), dst->pitch, dst->format->BytesPerPixel == 4); }
  void ConstantAlpha(int alpha) {
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_BLEND);
    SDL_SetSurfaceAlphaMod(src, static_cast<Uint8>(alpha));
  }
  void ColorKeyRle(K_DWORD key) {
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
    SDL_SetColorKey(src, SDL_TRUE, key);
    SDL_SetSurfaceRLE(src, 1);
    Blit();  // the first blit encodes the runs
    Reset();
  }
  void Blit() {
    SDL_Rect r = {X, Y, src->w, src->h};
    SDL_BlitSurface(src, nullptr, dst, &r);
  }
};

// The largest difference of one colour channel between two destinations (32-bit: blue, green, red; 16-bit: the
// 5-6-5 fields), each read at its own pitch.
int LargestDifference(const K_BYTE* a, int aPitch, const K_BYTE* b, int bPitch, bool is32) {
  int worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      K_DWORD u = 0, v = 0;
      std::memcpy(&u, a + static_cast<std::ptrdiff_t>(y) * aPitch + x * (is32 ? 4 : 2), is32 ? 4 : 2);
      std::memcpy(&v, b + static_cast<std::ptrdiff_t>(y) * bPitch + x * (is32 ? 4 : 2), is32 ? 4 : 2);
      const int shifts32[3] = {0, 8, 16}, shifts16[3] = {0, 5, 11}, masks16[3] = {31, 63, 31};
      for (int c = 0; c < 3; ++c) {
        const int sh = is32 ? shifts32[c] : shifts16[c];
        const int m = is32 ? 255 : masks16[c];
        worst = std::max(worst, std::abs(static_cast<int>((u >> sh) & m) - static_cast<int>((v >> sh) & m)));
      }
    }
  return worst;
}

// One case against SDL: draws once each way and compares, then times both in turns.
struct SdlCase {
  Picture picture;
  bool runTable;
  int x, y, transFlag, mode, param;
  std::function<void(SdlSide&)> configure;
  int tolerance;
};

void RunAgainstSdl(benchmark::State& state, const SdlCase& c) {
  EngineSide e(c.picture, c.runTable);
  SdlSide s(c.picture);
  s.X = c.x;
  s.Y = c.y;
  c.configure(s);
  SetMemImgDrawBlendMode(c.mode, c.param);
  auto ours = [&] { BlitMemImg(&e.dst, &e.src, c.x, c.y, c.transFlag, nullptr); };
  ours();
  s.Blit();
  const int difference = LargestDifference(e.dst.Pixels, e.dst.Store->Pitch, static_cast<K_BYTE*>(s.dst->pixels),
                                           s.dst->pitch, c.picture.Is32);
  state.counters["largest_difference"] = difference;
  if (difference > c.tolerance) {

    state.SkipWithError("the engine's and SDL's outputs differ");
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(c.picture.W) * c.picture.H, ours, [&] { s.Blit(); });
}

Picture Opaque(bool is32) { return MakePicture(kW, kH, is32, false, 7); }

void BM_ConstantAlphaAgainstSdl(benchmark::State& state) {
  const bool is32 = state.range(0) == 32;
  const int alpha = static_cast<int>(state.range(1));
  RunAgainstSdl(state, {Opaque(is32), false, 0, 0, 0, 1, alpha, [=](SdlSide& s) { s.ConstantAlpha(alpha); }, 2});
}
BENCHMARK(BM_ConstantAlphaAgainstSdl)
    ->ArgsProduct({{32, 16}, {100, 128, 200}})
    ->ArgNames({"bits", "alpha"})
    ->UseManualTime();

// An A8R8G8B8 source drawn by its alpha (flag 1), alone (mode 0) or times a constant alpha of 200 (mode 1); with
// the run table the engine skips transparent runs and copies opaque ones, without it every pixel is tested.
void BM_PixelAlphaAgainstSdl(benchmark::State& state) {
  const int alpha = static_cast<int>(state.range(1));
  RunAgainstSdl(state, {MakePicture(kW, kH, true, true, 8), state.range(0) != 0, 0, 0, 1, alpha == 255 ? 0 : 1,
                        alpha, [=](SdlSide& s) { s.ConstantAlpha(alpha); }, alpha == 255 ? 2 : 3});
}
BENCHMARK(BM_PixelAlphaAgainstSdl)
    ->ArgsProduct({{1, 0}, {255, 200}})
    ->ArgNames({"run_table", "alpha"})
    ->UseManualTime();

// The colour key over the whole width, and a sprite-sized picture at an odd position.
void BM_ColorKeyAgainstSdlRle(benchmark::State& state) {
  const bool sprite = state.range(0) != 0;
  Picture p = sprite ? MakePicture(400, 300, true, false, 9) : Opaque(true);
  RunAgainstSdl(state, {std::move(p), true, sprite ? 37 : 0, sprite ? 29 : 0, 1, 0, 255,
                        [](SdlSide& s) { s.ColorKeyRle(kKey32); }, 0});
}
BENCHMARK(BM_ColorKeyAgainstSdlRle)->Arg(0)->Arg(1)->ArgName("sprite_400x300_at_37_29")->UseManualTime();

// ---------------------------------------------------------------------------------------------------------------
// The other modes against a plain loop: 32-bit direct source, flag 0, no blend image, bright off, parameter 200.

struct PlainLoop {
  int mode, p;
  int product[256][256];  // i * j / 255, as a plain loop would keep it
  PlainLoop(int m, int param) : mode(m), p(param) {
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j) product[i][j] = i * j / 255;
  }
  K_DWORD Pixel(K_DWORD S, K_DWORD D) const {
    if (mode == 2 || mode == 3) {
      K_DWORD Q = 0;
      for (int c = 0; c < 3; ++c) Q |= static_cast<K_DWORD>(product[p][(S >> (8 * c)) & 0xFF]) << (8 * c);
      if (mode == 2) {
        const K_DWORD T = (D & 0x00FEFEFFu) + (Q & 0x00FEFEFFu);
        const K_DWORD C = T & 0x01010100u;
        return T | (C - (C >> 8)) | ((D | Q) & 0x00010100u);
      }
      const K_DWORD U = (D | 0x01010100u) - (Q & 0xFEFEFEFFu);
      const K_DWORD M = U & 0x01010100u;
      return U & (M - (M >> 8));
    }
    K_DWORD r = D & 0xFF000000u;
    for (int c = 0; c < 3; ++c) {
      const int s = static_cast<int>((S >> (8 * c)) & 0xFF), d = static_cast<int>((D >> (8 * c)) & 0xFF);
      int v;
      if (mode == 4) v = (s * d) >> 8;
      else if (mode == 10) v = d + (((255 - s) - d) * p >> 8);
      else v = d + ((((s * d) >> 8) - d) * p >> 8);  // mode 11
      r |= static_cast<K_DWORD>(v) << (8 * c);
    }
    return r;
  }
  void Draw(const MEMIMG& src, MEMIMG& dst) const {
    for (int y = 0; y < kH; ++y) {
      const K_DWORD* s = reinterpret_cast<const K_DWORD*>(src.Pixels + static_cast<std::ptrdiff_t>(y) * src.Store->Pitch);
      K_DWORD* d = reinterpret_cast<K_DWORD*>(dst.Pixels + static_cast<std::ptrdiff_t>(y) * dst.Store->Pitch);
      for (int x = 0; x < kW; ++x) d[x] = Pixel(s[x], d[x]);
    }
  }
};

void BM_ModeAgainstPlainLoop(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const Picture p = Opaque(true);
  EngineSide e(p, false);
  EngineSide plain(p, false);
  const PlainLoop loop(mode, 200);
  SetMemImgDrawBlendMode(mode, 200);
  auto ours = [&] { BlitMemImg(&e.dst, &e.src, 0, 0, 0, nullptr); };
  ours();
  loop.Draw(plain.src, plain.dst);
  if (std::memcmp(e.dst.Pixels, plain.dst.Pixels, static_cast<std::size_t>(e.dst.Store->Pitch) * kH) != 0) {
    state.SkipWithError("the engine's and the plain loop's outputs differ");
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(kW) * kH, ours, [&] { loop.Draw(plain.src, plain.dst); });
}
BENCHMARK(BM_ModeAgainstPlainLoop)->Arg(2)->Arg(3)->Arg(4)->Arg(10)->Arg(11)->ArgName("mode")->UseManualTime();

// ---------------------------------------------------------------------------------------------------------------
// The opaque runs of a run-table source (the colour key, flag 1) copied by the inlined wide loop, against the same
// blit with its switch set to a memcpy call per run: the whole screen, the 400x300 sprite and a 64x48 one, at 32
// and 16 bits. Where the processor lacks AVX2 both sides take the memcpy form.

void BM_WideCopyAgainstLibraryCopy(benchmark::State& state) {
  const bool is32 = state.range(0) == 32;
  const int size = static_cast<int>(state.range(1));  // 0: whole screen, 1: 400x300 at (37, 29), 2: 64x48 at (13, 7)
  const int w = size == 0 ? kW : size == 1 ? 400 : 64, h = size == 0 ? kH : size == 1 ? 300 : 48;
  const int x = size == 0 ? 0 : size == 1 ? 37 : 13, y = size == 0 ? 0 : size == 1 ? 29 : 7;
  const Picture p = MakePicture(w, h, is32, false, 11);
  EngineSide wide(p, true), library(p, true);
  SetMemImgDrawBlendMode(0, 255);
  auto draw = [&](EngineSide& side, int libraryCopy) {
    SetMemImgBlitLibraryCopy(libraryCopy);
    BlitMemImg(&side.dst, &side.src, x, y, 1, nullptr);
  };
  draw(wide, 0);
  draw(library, 1);
  SetMemImgBlitLibraryCopy(0);
  if (std::memcmp(wide.dst.Pixels, library.dst.Pixels, static_cast<std::size_t>(wide.dst.Store->Pitch) * kH) != 0) {
    state.SkipWithError("the wide copy's and the library copy's outputs differ");
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(w) * h, [&] { draw(wide, 0); }, [&] { draw(library, 1); });
  SetMemImgBlitLibraryCopy(0);
}
BENCHMARK(BM_WideCopyAgainstLibraryCopy)
    ->ArgsProduct({{32, 16}, {0, 1, 2}})
    ->ArgNames({"bits", "size"})
    ->UseManualTime();

}  // namespace
