// Drawing a 40-character mixed Japanese and ASCII line with a cached 20-pixel font onto the 640x480 software target
// (the line fits the screen: nothing is clipped away), beside FreeType rendering the same glyphs (same face, same
// size, monochrome) straight into a buffer. The third case checks once that both drew a whole line inside the
// screen, then times both in turns (see ../BenchTurns.h; "ratio" is FreeType's time over the cached drawing's).
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvString.h"

int directDrawStandIn = 0;  // text draws only while graphics has a DirectDraw object

namespace {

constexpr int kFontSize = 20;

// 40 characters, 18 of them double-byte.
const char kText[] = "Pindroでタイピング練習をしよう！Speed 123 km/h 速度計です!";

struct EngineText {
  MEMIMG Target{};
  int Font = -1;
  int Characters = 0;

  EngineText() {
    SetLogOff(1);
    SetTextCharSet(1);
    Screen.ScreenWidth = 640;
    Screen.ScreenHeight = 480;
    Screen.ColorBitDepth = 32;
    BuildMemImgBlendTables();
    CreateMemImgScreen(&Target, 640, 480, MEMIMG_COLOR_X8R8G8B8);
    SoftwareDrawTarget = &Target;
    GraphicsBase.Draw.DrawArea = K_RECT{0, 0, 640, 480};
    GraphicsBase.Draw.DrawBright = 0xFFFFFF;
    SetMemImgDrawArea(&GraphicsBase.Draw.DrawArea);
    InitializeFontSystem();
    Font = CreateFontToHandle(nullptr, kFontSize, -1, 0, -1, -1, 0, -1);
    CacheTextGlyphs(-1, kText, Font, nullptr, &Characters);
  }
  ~EngineText() {
    TerminateFontSystem();
    ReleaseMemImg(&Target);
  }
};

struct FreeTypeText {
  FT_Library Library = nullptr;
  FT_Face Face = nullptr;
  std::vector<FT_ULong> Codes;
  std::vector<unsigned char> Buffer = std::vector<unsigned char>(640 * 64);

  // The engine font's em in pixels gives FreeType the same size.
  explicit FreeTypeText(int emPixels) {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("IPAGothic"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    if (match != nullptr) FcPatternGetString(match, FC_FILE, 0, &file);
    FT_Init_FreeType(&Library);
    if (file != nullptr) FT_New_Face(Library, reinterpret_cast<const char*>(file), 0, &Face);
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    if (Face != nullptr) FT_Set_Pixel_Sizes(Face, 0, static_cast<FT_UInt>(emPixels));

    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    char in[sizeof kText];
    std::memcpy(in, kText, sizeof kText);
    std::vector<char32_t> out(sizeof kText);
    char* src = in;
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t left = std::strlen(kText), room = out.size() * 4;
    iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    for (char32_t* c = out.data(); reinterpret_cast<char*>(c) < dst; ++c) Codes.push_back(*c);
  }
  ~FreeTypeText() {
    if (Face != nullptr) FT_Done_Face(Face);
    FT_Done_FreeType(Library);
  }

  // Renders every glyph monochrome and copies its rows into the buffer at the pen; returns the pen's end.
  int Render() {
    int pen = 0;
    for (FT_ULong code : Codes) {
      if (FT_Load_Char(Face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
      const FT_Bitmap& b = Face->glyph->bitmap;
      for (unsigned int y = 0; y < b.rows && y < 64; ++y) {
        for (unsigned int x = 0; x < b.width; ++x) {
          const int px = pen + static_cast<int>(x);
          if (px >= 640) break;
          if ((b.buffer[y * static_cast<unsigned int>(b.pitch) + x / 8] >> (7 - x % 8)) & 1) Buffer[y * 640 + px] = 1;
        }
      }
      pen += static_cast<int>(Face->glyph->advance.x >> 6);
    }
    benchmark::DoNotOptimize(Buffer.data());
    return pen;
  }
};

int EmPixels(int font) {
  FontHandleRecord* record = LookUpFontRecord(font, 0);
  if (record == nullptr) return 32;
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  K_HGDIOBJ previous = K_SelectObject(dc, record->FontObject);
  K_TEXTMETRICA tm{};
  K_GetTextMetricsA(dc, &tm);
  K_SelectObject(dc, previous);
  K_DeleteDC(dc);
  return tm.tmHeight - tm.tmInternalLeading;
}

void BM_DrawCachedText(benchmark::State& state) {
  EngineText engine;
  if (engine.Font < 0) {
    state.SkipWithError("no font");
    return;
  }
  for (auto _ : state) DrawTextWithFont(0, 100, kText, 0xFFFFFF, engine.Font, 0, 0);
  state.SetItemsProcessed(state.iterations() * engine.Characters);
}
BENCHMARK(BM_DrawCachedText)->UseRealTime();

void BM_FreeTypeMonochrome(benchmark::State& state) {
  EngineText engine;
  FreeTypeText ft(EmPixels(engine.Font));
  if (ft.Face == nullptr) {
    state.SkipWithError("no face");
    return;
  }
  for (auto _ : state) ft.Render();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ft.Codes.size()));
}
BENCHMARK(BM_FreeTypeMonochrome)->UseRealTime();

// The rightmost lit column and the lit pixels of the engine's target after one draw onto a black screen.
void EngineInk(EngineText& engine, int& right, int& lit) {
  std::memset(engine.Target.Pixels, 0, static_cast<std::size_t>(engine.Target.Store->Pitch) * 480);
  DrawTextWithFont(0, 100, kText, 0xFFFFFF, engine.Font, 0, 0);
  right = -1;
  lit = 0;
  for (int y = 0; y < 480; ++y) {
    const auto* row = reinterpret_cast<const K_DWORD*>(engine.Target.Pixels + static_cast<std::ptrdiff_t>(y) *
                                                                              engine.Target.Store->Pitch);
    for (int x = 0; x < 640; ++x)
      if ((row[x] & 0xFFFFFF) != 0) {
        ++lit;
        right = std::max(right, x);
      }
  }
}

void BM_CachedTextAgainstFreeType(benchmark::State& state) {
  EngineText engine;
  FreeTypeText ft(EmPixels(engine.Font));
  if (engine.Font < 0 || ft.Face == nullptr) {
    state.SkipWithError("no font");
    return;
  }
  int right = 0, lit = 0;
  EngineInk(engine, right, lit);
  std::fill(ft.Buffer.begin(), ft.Buffer.end(), 0);
  const int pen = ft.Render();
  long long ftLit = 0;
  for (unsigned char v : ft.Buffer) ftLit += v;
  state.counters["engine_ink"] = lit;
  state.counters["freetype_ink"] = static_cast<double>(ftLit);
  state.counters["line_width"] = right + 1;
  // Both lines end inside the screen and drew ink (the engine's glyphs come through the layer's own rasterising,
  // so their pixels are not FreeType's monochrome ones: the ink of each is reported).
  if (pen > 640 || right >= 639 || lit == 0 || ftLit == 0) {
    state.SkipWithError("a line does not fit the screen or drew nothing");
    return;
  }
  benchturns::TakeTurns(state, static_cast<double>(engine.Characters),
                        [&] { DrawTextWithFont(0, 100, kText, 0xFFFFFF, engine.Font, 0, 0); }, [&] { ft.Render(); });
}
BENCHMARK(BM_CachedTextAgainstFreeType)->UseManualTime();

}  // namespace

extern "C" K_IDirectDraw7* __wrap__Z19GetDirectDrawObjectv() {
  return reinterpret_cast<K_IDirectDraw7*>(&directDrawStandIn);
}
