// Fonts on the Direct3D device (fixed-function and shader profiles) with the real GDI layer: texture glyph caches
// sized for the screen and the largest texture, glyphs uploaded into the cache texture, glyph quads in the vertex
// batch that cover what the memory path writes (horizontal, vertical and cut by the draw area), eviction, a cache
// graphic deleted from outside, a cache texture that cannot be made, and the caches through forced device losses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../graphics/DeviceTextureRead.h"
#include "../graphics/ScreenFixture.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvASyncLoadInternal.h"
#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvString.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"

// The device's recovery rebuilds the fonts: counted here, then run.
namespace {
int rebuildCalls = 0;
}
extern "C" int __real_RebuildAllFonts() __asm__("__real__Z15RebuildAllFontsv");
extern "C" int __wrap__Z15RebuildAllFontsv() {
  ++rebuildCalls;
  return __real_RebuildAllFonts();
}

namespace {

constexpr char kCacheFailed[] = "テクスチャ文字キャッシュの作成に失敗しました\n";

struct SizeCase {
  const char* Name;
  int CellWidth, CharCount, ScreenWidth, ScreenHeight, MaxWidth, MaxHeight;
  int Width, Height, Slots;
};

TEST(FontTextureCacheSize, GrowsToTheScreenTheCountOrTheLargestTexture) {
  const SizeCase cases[] = {
      {"40-pixel cells on 640x480", 40, 0, 640, 480, 4096, 4096, 512, 512, 144},
      {"24-pixel cells on 640x480", 24, 0, 640, 480, 4096, 4096, 512, 512, 441},
      {"100 characters of 24 pixels", 24, 100, 640, 480, 4096, 4096, 256, 256, 100},
      {"5000 characters stop at the slot limit", 24, 5000, 640, 480, 4096, 4096, 2048, 1024, 2024},
      {"a small screen still gets 10 cells", 8, 0, 16, 16, 4096, 4096, 32, 32, 16},
      {"the largest texture stops the growth", 40, 0, 640, 480, 256, 256, 256, 256, 36},
      {"a non-square maximum is never overshot", 24, 5000, 640, 480, 512, 256, 512, 256, 210},
      {"a maximum of 0 counts as 256", 40, 0, 640, 480, 0, 0, 256, 256, 36},
      {"a cell above the largest texture has no slot", 300, 0, 640, 480, 256, 256, 256, 256, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int w = 0, h = 0;
    EXPECT_EQ(c.Slots, ChooseTextureCacheSize(c.CellWidth, c.CharCount, c.ScreenWidth, c.ScreenHeight, c.MaxWidth,
                                              c.MaxHeight, &w, &h));
    EXPECT_EQ(c.Width, w);
    EXPECT_EQ(c.Height, h);
  }
}

// A pixel picture of what a text draw covers: '#' covered, '.' not.
using Coverage = std::vector<char>;
constexpr int kScreenW = 640, kScreenH = 480;

class FontDeviceTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(1);
    rebuildCalls = 0;
  }
  void TearDown() override {
    ReleaseMemImg(&target_);
    ScreenFixture::TearDown();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    SetTextCharSet(0);
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  void Start(int maxTexture = 0) {
    if (maxTexture != 0) {
      K_D3DCAPS9 caps;
      K_TestD3D9GetDefaultCaps(&caps);
      caps.MaxTextureWidth = caps.MaxTextureHeight = static_cast<K_DWORD>(maxTexture);
      K_TestD3D9SetCaps(&caps);
    }
    StartGraphics(32);
    ASSERT_EQ(1, IsHardwareRendering());
    ASSERT_NE(nullptr, D3D.Device);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  }

  static FontHandleRecord* Record(int handle) { return LookUpFontRecord(handle, 0); }

  static int MakeFont(int size, int type, int edge, int charCount = 0, int noTextureCache = 0) {
    FontCreateParams params{};
    params.NoTextureCache = noTextureCache;
    params.CacheCharCount = charCount;
    return CreateFontHandleWithParams(&params, nullptr, size, -1, type, -1, edge, 0, -1, 0);
  }

  static int GraphicCount() { return HandleTypeManagers[kGraphicHandleType].LiveCount; }

  // The glyph quads pending in the batch, rasterised as the device does (pixel centres inside, point sampling)
  // against the font's CPU copy of its cache texture: '#' where a texel with coverage lands.
  static Coverage QuadCoverage(const FontHandleRecord* font) {
    Coverage picture(kScreenW * kScreenH, '.');
    const int layout = VertexBatch.Layout;
    const int stride = BatchLayouts[layout].Stride;
    const int uvAt = layout == 2 ? 32 : 20;
    const BaseImage& image = font->CacheImage;
    const unsigned char* base = VertexBatch.Buffers[VertexBatch.Dimension * 3 + layout];
    auto read = [&](int vertex, int offset, float* out) { std::memcpy(out, base + vertex * stride + offset, 8); };
    for (int q = 0; q + 6 <= VertexBatch.Count; q += 6) {
      float tl[2], tr[2], bl[2], uvTl[2], uvTr[2], uvBl[2];
      read(q, 0, tl);
      read(q + 1, 0, tr);
      read(q + 2, 0, bl);
      read(q, uvAt, uvTl);
      read(q + 1, uvAt, uvTr);
      read(q + 2, uvAt, uvBl);
      for (int y = 0; y < kScreenH; ++y) {
        if (!(y > tl[1] && y < bl[1])) continue;
        for (int x = 0; x < kScreenW; ++x) {
          if (!(x > tl[0] && x < tr[0])) continue;
          const float fx = (x - tl[0]) / (tr[0] - tl[0]), fy = (y - tl[1]) / (bl[1] - tl[1]);
          const float u = uvTl[0] + fx * (uvTr[0] - uvTl[0]) + fy * (uvBl[0] - uvTl[0]);
          const float v = uvTl[1] + fx * (uvTr[1] - uvTl[1]) + fy * (uvBl[1] - uvTl[1]);
          const int tx = static_cast<int>(u * static_cast<float>(image.Width));
          const int ty = static_cast<int>(v * static_cast<float>(image.Height));
          if (tx < 0 || ty < 0 || tx >= image.Width || ty >= image.Height) {
            ADD_FAILURE() << "quad samples outside the cache at " << x << "," << y;
            continue;
          }
          std::uint32_t texel = 0;
          std::memcpy(&texel, image.Pixels + ty * image.Pitch + tx * image.Format.BytesPerPixel,
                      image.Format.BytesPerPixel);
          if ((texel & image.Format.AlphaMask) != 0) picture[y * kScreenW + x] = '#';
        }
      }
    }
    return picture;
  }

  // What the memory path of a memory-cache font of the same request writes into a cleared image.
  Coverage MemoryCoverage(int size, int type, int edge, int x, int y, const char* text, int vertical,
                          const K_RECT& clip) {
    if (target_.Pixels == nullptr) {
      EXPECT_EQ(0, CreateMemImg(&target_, kScreenW, kScreenH, -1, 0, MEMIMG_COLOR_X8R8G8B8, 0, 0, 0, nullptr));
    }
    const K_RECT all{0, 0, kScreenW, kScreenH};
    FillMemImgRaw(&target_, &all, 0);
    const int memoryFont = MakeFont(size, type, edge, 0, 1);
    EXPECT_GT(memoryFont, 0);
    EXPECT_EQ(0, Record(memoryFont)->UsesTextureCache);
    RenderFontText(1, x, y, text, -1, PackScreenColor(255, 255, 255), PackScreenColor(0, 0, 255), memoryFont,
                   vertical, &target_, &clip, nullptr);
    DeleteHandle(memoryFont);
    Coverage picture(kScreenW * kScreenH, '.');
    for (int py = 0; py < kScreenH; ++py)
      for (int px = 0; px < kScreenW; ++px) {
        std::uint32_t v = 0;
        std::memcpy(&v, target_.Pixels + py * target_.Store->Pitch + px * 4, 4);
        if ((v & 0xFFFFFF) != 0) picture[py * kScreenW + px] = '#';
      }
    return picture;
  }

  // The first pixel where two pictures differ, or "" when they are the same; an empty picture is a failure.
  static std::string FirstDifference(const Coverage& a, const Coverage& b) {
    int covered = 0;
    for (int i = 0; i < kScreenW * kScreenH; ++i) {
      covered += a[i] == '#' ? 1 : 0;
      if (a[i] != b[i]) return std::to_string(i % kScreenW) + "," + std::to_string(i / kScreenW);
    }
    return covered > 0 ? "" : "nothing covered";
  }

  // Draws a text through the public call onto an empty batch and gives the quads' coverage.
  static Coverage DrawnCoverage(int font, int x, int y, const char* text, int vertical) {
    FlushVertexBatch(0);
    EXPECT_EQ(0, DrawTextWithFont(x, y, text, PackScreenColor(255, 255, 255), font, PackScreenColor(0, 0, 255),
                                  vertical));
    return QuadCoverage(Record(font));
  }

  // The cache texture holds what the CPU copy holds: texels with and without coverage alike.
  static std::string TextureMatchesCopy(const FontHandleRecord* font) {
    GraphicHandleRecord* graphic = LookUpGraphicHandle(font->CacheGraphic, 0);
    if (graphic == nullptr) return "no cache graphic";
    int w = 0;
    const std::vector<std::uint32_t> texels =
        ReadTextureLevel(static_cast<K_IDirect3DTexture9*>(graphic->Store->Tiles[0].Texture), 0, &w);
    if (texels.empty()) return "texture not read";
    const BaseImage& image = font->CacheImage;
    int inked = 0;
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        std::uint32_t p = 0;
        std::memcpy(&p, image.Pixels + y * image.Pitch + x * image.Format.BytesPerPixel, image.Format.BytesPerPixel);
        const bool copy = (p & image.Format.AlphaMask) != 0;
        const bool texture = (texels[y * w + x] >> 24) != 0;
        inked += copy ? 1 : 0;
        if (copy != texture) return std::to_string(x) + "," + std::to_string(y);
      }
    return inked > 0 ? "" : "no glyph in the cache";
  }

  MEMIMG target_{};
};

TEST_P(FontDeviceTest, FontsGetTextureCachesOfTheirTypeAndSize) {
  Start();
  struct Case {
    int Type, Edge, Bytes;
  } cases[] = {{0, -1, 2}, {1, 2, 2}, {2, -1, 4}, {3, 2, 4}, {18, -1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    const int h = MakeFont(24, c.Type, c.Edge);
    ASSERT_GT(h, 0);
    const FontHandleRecord* font = Record(h);
    EXPECT_EQ(1, font->UsesTextureCache);
    EXPECT_EQ(0, font->CacheTexturesLost);
    EXPECT_EQ(nullptr, font->MemCachePixels);
    int w = 0, hh = 0;
    const int slots = ChooseTextureCacheSize(font->CellWidth, 0, 640, 480, GraphicLimits.MaxTextureWidth,
                                             GraphicLimits.MaxTextureHeight, &w, &hh);
    EXPECT_EQ(slots, font->SlotCount);
    EXPECT_EQ(w, font->CacheWidth);
    EXPECT_EQ(hh, font->CacheHeight);
    EXPECT_EQ(hh / font->CellWidth, font->CellsPerColumn);
    const bool edge = (c.Type & 1) != 0;
    int gw = 0, gh = 0;
    ASSERT_EQ(0, QueryGraphicSize(font->CacheGraphic, &gw, &gh));
    EXPECT_EQ(edge ? 2 * w : w, gw);
    EXPECT_EQ(hh, gh);
    EXPECT_EQ(gw, font->CacheImage.Width);
    EXPECT_EQ(c.Bytes, font->CacheImage.Format.BytesPerPixel);
    if (edge) {
      ASSERT_EQ(0, QueryGraphicSize(font->EdgeCacheGraphic, &gw, &gh));
      EXPECT_EQ(w, gw);
    } else {
      EXPECT_EQ(-1, font->EdgeCacheGraphic);
    }
    DeleteHandle(h);
  }
}

TEST_P(FontDeviceTest, AFontMadeOnALoaderThreadGetsItsCacheTextureFromTheMainThread) {
  Start();
  const bool ownLoad = AsyncLoad.Initialized == 0, ownThreads = AsyncLoad.ThreadCount == 0;
  if (ownLoad) {
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  }
  if (ownThreads) {
    ASSERT_EQ(0, StartAsyncLoadThreads(2));
  }
  FontCreateParams params{};
  const int h = CreateFontHandleWithParams(&params, nullptr, 24, -1, 2, -1, -1, 0, -1, 1);
  ASSERT_GT(h, 0);
  // The loader hands the device calls to this thread, which runs them while it waits.
  while (QueryHandleAsyncLoad(h) == 1) ServiceMainThreadRequests();
  if (ownThreads) StopAsyncLoadThreads();
  if (ownLoad) TerminateAsyncLoad();
  ASSERT_EQ(1, IsFontHandleValid(h));
  EXPECT_EQ(1, Record(h)->UsesTextureCache);
  EXPECT_EQ(0, Record(h)->CacheTexturesLost);
  EXPECT_EQ(1, IsGraphicHandleValid(Record(h)->CacheGraphic));
  ASSERT_EQ(0, DrawTextWithFont(10, 10, "Pin", PackScreenColor(255, 255, 255), h, 0, 0));
  EXPECT_EQ("", TextureMatchesCopy(Record(h)));
}

TEST_P(FontDeviceTest, ACellAboveTheLargestTextureFailsTheFontWithItsLogLine) {
  Start(256);
  const int graphics = GraphicCount();
  EXPECT_EQ(-1, MakeFont(300, 0, -1));
  EXPECT_EQ("", FirstMissing({kCacheFailed}));
  EXPECT_EQ(graphics, GraphicCount());
  // A font whose cell fits is made as usual under the same limit.
  const int h = MakeFont(24, 0, -1);
  ASSERT_GT(h, 0);
  EXPECT_EQ(256, Record(h)->CacheWidth);
}

TEST_P(FontDeviceTest, GlyphQuadsCoverWhatTheMemoryPathWrites) {
  Start();
  struct Case {
    const char* Name;
    int Type, Edge, X, Y, Vertical;
    K_RECT Area;
  } cases[] = {
      {"horizontal", 0, -1, 100, 100, 0, {0, 0, 640, 480}},
      {"vertical", 0, -1, 200, 40, 1, {0, 0, 640, 480}},
      {"horizontal cut by the draw area", 0, -1, 100, 100, 0, {112, 104, 170, 118}},
      {"vertical cut by the draw area", 0, -1, 200, 40, 1, {205, 52, 640, 80}},
      {"edge font", 1, 2, 100, 100, 0, {0, 0, 640, 480}},
      {"edge font vertical", 1, 2, 300, 20, 1, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const char* text = c.Vertical != 0 ? "日本語" : "Pindroあ";
    const int h = MakeFont(24, c.Type, c.Edge);
    ASSERT_GT(h, 0);
    ASSERT_EQ(0, SetDrawClipRect(c.Area.left, c.Area.top, c.Area.right, c.Area.bottom));
    const Coverage device = DrawnCoverage(h, c.X, c.Y, text, c.Vertical);
    const Coverage memory = MemoryCoverage(24, c.Type, c.Edge, c.X, c.Y, text, c.Vertical, c.Area);
    EXPECT_EQ("", FirstDifference(device, memory));
    EXPECT_EQ("", TextureMatchesCopy(Record(h)));
    DeleteHandle(h);
  }
  SetDrawClipRect(0, 0, 640, 480);
}

TEST_P(FontDeviceTest, MoreCharactersThanSlotsAreAllDrawnAndTheFirstAreEvicted) {
  Start();
  // A texture cache holds whole rows of cells: 20 wanted characters give the first size that holds 20.
  const int h = MakeFont(16, 0, -1, 20);
  ASSERT_GT(h, 0);
  const FontHandleRecord* font = Record(h);
  const int slots = font->SlotCount;
  ASSERT_GE(slots, 20);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  ASSERT_LE(slots + 5, static_cast<int>(alphabet.size()));
  const std::string text = alphabet.substr(0, static_cast<std::size_t>(slots + 5));
  FlushVertexBatch(0);
  ASSERT_EQ(0, DrawTextWithFont(10, 10, text.c_str(), PackScreenColor(255, 255, 255), h, 0, 0));
  // The batch took as many as there are slots; the last five were rendered while drawing and pushed out the
  // first five.
  EXPECT_EQ(5, font->NextSlot);
  for (int i = 0; i < slots + 5; ++i) {
    SCOPED_TRACE(text[static_cast<std::size_t>(i)]);
    EXPECT_EQ(i < 5 ? 0 : 1, font->CodeTable[static_cast<unsigned char>(text[static_cast<std::size_t>(i)])].Cached);
  }
  // The five letters rendered last draw from their new cells as the memory path writes them.
  const std::string last = text.substr(static_cast<std::size_t>(slots));
  FlushVertexBatch(0);
  ASSERT_EQ(0, DrawTextWithFont(10, 40, last.c_str(), PackScreenColor(255, 255, 255), h, 0, 0));
  EXPECT_EQ("", FirstDifference(QuadCoverage(font), MemoryCoverage(16, 0, -1, 10, 40, last.c_str(), 0,
                                                                   K_RECT{0, 0, 640, 480})));
}

TEST_P(FontDeviceTest, TextComesBackAfterItsCacheGraphicIsDeleted) {
  Start();
  const int h = MakeFont(24, 1, 2);
  ASSERT_GT(h, 0);
  ASSERT_EQ(0, DrawTextWithFont(50, 50, "Pin", PackScreenColor(255, 255, 255), h, 0, 0));
  FontHandleRecord* font = Record(h);
  const int oldCache = font->CacheGraphic, oldEdge = font->EdgeCacheGraphic;
  const int graphics = GraphicCount();
  ASSERT_EQ(0, DeleteGraphic(oldCache));
  EXPECT_EQ(1, font->CacheTexturesLost);
  const Coverage device = DrawnCoverage(h, 50, 50, "Pindro", 0);
  EXPECT_EQ(0, font->CacheTexturesLost);
  EXPECT_EQ(1, IsGraphicHandleValid(font->CacheGraphic));
  EXPECT_EQ(1, IsGraphicHandleValid(font->EdgeCacheGraphic));
  // The old edge graphic went with the old texture: no graphic is left behind.
  EXPECT_EQ(0, IsGraphicHandleValid(oldEdge));
  EXPECT_EQ(graphics, GraphicCount());
  EXPECT_EQ("", FirstDifference(device, MemoryCoverage(24, 1, 2, 50, 50, "Pindro", 0, K_RECT{0, 0, 640, 480})));
  EXPECT_EQ("", TextureMatchesCopy(font));
}

TEST_P(FontDeviceTest, ACacheTextureThatCannotBeMadeIsTriedAgainAtEveryDraw) {
  Start();
  const std::size_t logBefore = LogText().size();
  K_TestD3D9FailCall("CreateTexture", 1, K_D3DERR_OUTOFVIDEOMEMORY);
  const int h = MakeFont(24, 0, -1);
  ASSERT_GT(h, 0) << "the font is made without its texture";
  FontHandleRecord* font = Record(h);
  EXPECT_EQ(1, font->UsesTextureCache);
  EXPECT_EQ(1, font->CacheTexturesLost);
  EXPECT_EQ(-1, font->CacheGraphic);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    K_TestD3D9FailCall("CreateTexture", 1, K_D3DERR_OUTOFVIDEOMEMORY);
    FlushVertexBatch(0);
    EXPECT_EQ(-1, DrawTextWithFont(10, 10, "Pin", PackScreenColor(255, 255, 255), h, 0, 0));
    EXPECT_EQ(0, VertexBatch.Count);
  }
  // One line for the font while it keeps failing.
  const std::string log = LogText().substr(logBefore);
  EXPECT_EQ(log.find(kCacheFailed), log.rfind(kCacheFailed)) << log;
  EXPECT_NE(std::string::npos, log.find(kCacheFailed)) << log;
  // The device makes the texture again: the text draws.
  const Coverage device = DrawnCoverage(h, 10, 10, "Pin", 0);
  EXPECT_EQ(0, font->CacheTexturesLost);
  EXPECT_EQ(1, IsGraphicHandleValid(font->CacheGraphic));
  EXPECT_EQ("", FirstDifference(device, MemoryCoverage(24, 0, -1, 10, 10, "Pin", 0, K_RECT{0, 0, 640, 480})));
}

// One scene of texts, drawn on whatever renderer graphics started on, as the window shows it.
struct TextScene {
  const char* Name;
  int Type, Edge, Vertical, BlendMode, BlendParam;
  int Tolerance;  // per channel; 0 for the same pixels
  bool EdgeUnion;  // an antialiased edge: compared where the body is whole, and by the pixels it changes
};

std::vector<std::uint32_t> DrawTextScene(const TextScene& c, int x, int y, const char* text) {
  SetDrawBlending(0, 255);
  ClearDrawTarget(nullptr);
  FontCreateParams params{};
  const int h = CreateFontHandleWithParams(&params, nullptr, 24, -1, c.Type, -1, c.Edge, 0, -1, 0);
  EXPECT_GT(h, 0);
  SetDrawBlending(c.BlendMode, c.BlendParam);
  EXPECT_EQ(0, DrawTextWithFont(x, y, text, PackScreenColor(255, 240, 200), h, PackScreenColor(0, 160, 255),
                                c.Vertical));
  SetDrawBlending(0, 255);
  PresentFrame();
  int w = 0, hh = 0;
  std::vector<std::uint32_t> picture;
  EXPECT_TRUE(KWindowTest_ReadPresented(WinState.MainWindow, &w, &hh, &picture));
  for (std::uint32_t& p : picture) p &= 0xFFFFFF;
  DeleteHandle(h);
  return picture;
}

// The first pixel whose channels differ by more than the tolerance, or "" (nothing drawn is a failure too).
std::string FirstPixelApart(const std::vector<std::uint32_t>& device, const std::vector<std::uint32_t>& software,
                            int tolerance, std::uint32_t background) {
  if (device.size() != software.size() || device.empty()) return "pictures of different sizes";
  int drawn = 0;
  for (std::size_t i = 0; i < device.size(); ++i) {
    drawn += software[i] != background ? 1 : 0;
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>(device[i] >> shift & 0xFF), b = static_cast<int>(software[i] >> shift & 0xFF);
      if (a - b > tolerance || b - a > tolerance) {
        char text[96];
        std::snprintf(text, sizeof text, "%d,%d: device %06X, software %06X", static_cast<int>(i % kScreenW),
                      static_cast<int>(i / kScreenW), device[i], software[i]);
        return text;
      }
    }
  }
  return drawn > 0 ? "" : "nothing drawn";
}

// For an antialiased edge font, whose device edge is the stronger: where the software shows the whole body colour
// the device is within the tolerance of it; every pixel the software changes by more than the tolerance the device
// changes as much; and the device changes no pixel that is not beside one the software changes.
std::string FirstEdgeFontPixelApart(const std::vector<std::uint32_t>& device,
                                    const std::vector<std::uint32_t>& software, int tolerance,
                                    std::uint32_t background, std::uint32_t body) {
  auto apart = [](std::uint32_t a, std::uint32_t b, int by) {
    for (int shift : {0, 8, 16}) {
      const int d = static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF);
      if (d > by || -d > by) return true;
    }
    return false;
  };
  auto besideSoftwareInk = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int px = x + dx, py = y + dy;
        if (px >= 0 && py >= 0 && px < kScreenW && py < kScreenH && software[py * kScreenW + px] != background)
          return true;
      }
    return false;
  };
  if (device.size() != software.size() || device.empty()) return "pictures of different sizes";
  int whole = 0;
  for (std::size_t i = 0; i < device.size(); ++i) {
    const int x = static_cast<int>(i % kScreenW), y = static_cast<int>(i / kScreenW);
    const bool wholeBody = software[i] == body;
    whole += wholeBody ? 1 : 0;
    const bool wrong = (wholeBody && apart(device[i], body, tolerance)) ||
                       (apart(software[i], background, tolerance) && !apart(device[i], background, tolerance)) ||
                       (device[i] != background && !besideSoftwareInk(x, y));
    if (wrong) {
      char text[96];
      std::snprintf(text, sizeof text, "%d,%d: device %06X, software %06X", x, y, device[i], software[i]);
      return text;
    }
  }
  return whole > 0 ? "" : "no whole body pixel";
}

TEST_P(FontDeviceTest, DeviceTextMatchesSoftwareText) {
  // Plain glyphs give the same pixels (a blend one step of rounding). Antialiased glyphs have 64 coverage levels
  // on the device, stored as alpha 4 x (level - 1), against the software renderer's 16 stored as 16 x (level - 1):
  // their pixels lie within one software step (16) and the 12 between the two full alphas (252, 240). An
  // antialiased edge is the union of the coverages around each body pixel in a texture cache but their largest in
  // a memory cache, so it is stronger on the device: edge fonts are compared by the pixels they change and their
  // whole body.
  const TextScene scenes[] = {
      {"plain", 0, -1, 0, 0, 255, 0, false},
      {"plain vertical", 0, -1, 1, 0, 255, 0, false},
      {"plain edge", 1, 2, 0, 0, 255, 0, false},
      {"plain, alpha-blended at half", 0, -1, 0, 1, 128, 1, false},
      {"antialiased", 2, -1, 0, 0, 255, 28, false},
      {"antialiased vertical", 2, -1, 1, 0, 255, 28, false},
      {"oversampled", 18, -1, 0, 0, 255, 28, false},
      {"antialiased edge", 3, 2, 0, 0, 255, 28, true},
  };
  std::vector<std::vector<std::uint32_t>> software;
  K_TestD3D9SetProfile(K_D3D9Profile::None);
  StartGraphics(32);
  ASSERT_EQ(0, IsHardwareRendering());
  SetClearColor(0, 0, 64);
  for (const TextScene& c : scenes) software.push_back(DrawTextScene(c, 100, 100, c.Vertical != 0 ? "日本語" : "Pindroあ"));
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  std::memset(&FontSystem, 0, sizeof(FontSystem));

  K_TestD3D9SetProfile(GetParam());
  Start();
  SetClearColor(0, 0, 64);
  for (std::size_t i = 0; i < std::size(scenes); ++i) {
    const TextScene& c = scenes[i];
    SCOPED_TRACE(c.Name);
    const std::vector<std::uint32_t> device = DrawTextScene(c, 100, 100, c.Vertical != 0 ? "日本語" : "Pindroあ");
    EXPECT_EQ("", c.EdgeUnion ? FirstEdgeFontPixelApart(device, software[i], c.Tolerance, 0x000040, 0xFFF0C8)
                              : FirstPixelApart(device, software[i], c.Tolerance, 0x000040));
  }
}

// The window after two fonts drew a text each on a cleared screen.
std::vector<std::uint32_t> DrawTwoTexts(int plain, int edged) {
  ClearDrawTarget(nullptr);
  EXPECT_EQ(0, DrawTextWithFont(30, 30, "Pindro", PackScreenColor(255, 255, 255), plain, 0, 0));
  EXPECT_EQ(0, DrawTextWithFont(30, 80, "日本", PackScreenColor(255, 255, 0), edged, PackScreenColor(0, 0, 255), 1));
  PresentFrame();
  int w = 0, h = 0;
  std::vector<std::uint32_t> picture;
  EXPECT_TRUE(KWindowTest_ReadPresented(WinState.MainWindow, &w, &h, &picture));
  for (std::uint32_t& p : picture) p &= 0xFFFFFF;
  return picture;
}

TEST_P(FontDeviceTest, FontCachesSurviveForcedDeviceLosses) {
  Start();
  SetClearColor(0, 0, 64);
  const int plain = MakeFont(24, 0, -1), edged = MakeFont(20, 3, 2);
  ASSERT_GT(plain, 0);
  ASSERT_GT(edged, 0);
  const std::vector<std::uint32_t> before = DrawTwoTexts(plain, edged);
  int live = -1;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    K_TestD3D9LoseDevices();
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_NE(nullptr, D3D.Device);
    EXPECT_EQ(i + 1, rebuildCalls) << "the fonts are rebuilt once per recovery";
    if (live < 0) live = K_TestD3D9GetLiveObjectCount();
    EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
    ASSERT_EQ(1, IsFontHandleValid(plain));
    ASSERT_EQ(1, IsFontHandleValid(edged));
    EXPECT_EQ(1, Record(plain)->UsesTextureCache);
    EXPECT_EQ(1, IsGraphicHandleValid(Record(plain)->CacheGraphic));
    // The same texts give the same pixels as before the first loss.
    const std::vector<std::uint32_t> after = DrawTwoTexts(plain, edged);
    EXPECT_EQ("", FirstPixelApart(after, before, 0, 0x000040));
    EXPECT_EQ("", TextureMatchesCopy(Record(plain)));
    EXPECT_EQ("", TextureMatchesCopy(Record(edged)));
  }
}

TEST_P(FontDeviceTest, TextDrawsTheSamePixelsAfterItsCacheGraphicsAreDeleted) {
  Start();
  SetClearColor(0, 0, 64);
  const int plain = MakeFont(24, 0, -1), edged = MakeFont(20, 3, 2);
  ASSERT_GT(plain, 0);
  ASSERT_GT(edged, 0);
  const std::vector<std::uint32_t> before = DrawTwoTexts(plain, edged);
  ASSERT_EQ(0, DeleteGraphic(Record(plain)->CacheGraphic));
  ASSERT_EQ(0, DeleteGraphic(Record(edged)->CacheGraphic));
  EXPECT_EQ("", FirstPixelApart(DrawTwoTexts(plain, edged), before, 0, 0x000040));
}

TEST_P(FontDeviceTest, SubtractedTextIsEmulatedOnADeviceWithoutBlendOperations) {
  // The same subtracted texts on a device with reverse subtraction and on one that inverts the target around them.
  const auto scene = [this](bool blendOperations) {
    K_D3DCAPS9 caps;
    K_TestD3D9GetDefaultCaps(&caps);
    if (!blendOperations) caps.PrimitiveMiscCaps &= ~K_D3DPMISCCAPS_BLENDOP;
    K_TestD3D9SetCaps(&caps);
    StartGraphics(32);
    EXPECT_EQ(blendOperations ? 1 : 0, DeviceHasBlendOperations());
    SelectDrawTarget(kDrawTargetBackScreen);
    SetClearColor(200, 180, 160);
    ClearDrawTarget(nullptr);
    const int plain = MakeFont(24, 0, -1), smooth = MakeFont(24, 2, -1);
    SetDrawBlending(3, 255);
    EXPECT_EQ(0, DrawTextWithFont(20, 20, "Pindro", PackScreenColor(120, 60, 30), plain, 0, 0));
    EXPECT_EQ(0, DrawTextWithFont(20, 60, "日本語", PackScreenColor(90, 90, 200), smooth, 0, 1));
    SetDrawBlending(0, 255);
    PresentFrame();
    int w = 0, h = 0;
    std::vector<std::uint32_t> picture;
    EXPECT_TRUE(KWindowTest_ReadPresented(WinState.MainWindow, &w, &h, &picture));
    for (std::uint32_t& p : picture) p &= 0xFFFFFF;
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    std::memset(&FontSystem, 0, sizeof(FontSystem));
    return picture;
  };
  const std::vector<std::uint32_t> reverse = scene(true);
  const std::vector<std::uint32_t> emulated = scene(false);
  EXPECT_EQ("", FirstPixelApart(emulated, reverse, 1, 0xC8B4A0));
}

TEST_P(FontDeviceTest, TextDrawsWithoutTheBlendGraphicAndLeavesItSet) {
  Start();
  SetClearColor(0, 0, 64);
  const int plain = MakeFont(24, 0, -1), edged = MakeFont(20, 3, 2);
  ASSERT_GT(plain, 0);
  ASSERT_GT(edged, 0);
  const std::vector<std::uint32_t> without = DrawTwoTexts(plain, edged);
  GraphicCreateParams params;
  InitializeGraphicCreateParams(&params, 32, 1, 0);
  const int blend = CreateEmptyGraphic(&params, 64, 64, 0, 0, 0);
  ASSERT_GT(blend, 0);
  ASSERT_EQ(0, SetBlendGraphic(blend, 0, 100));
  K_IDirect3DTexture9* const blendTexture = StateCache.BlendTexture;
  ASSERT_NE(nullptr, blendTexture);
  // The glyphs are drawn as without a blend graphic, which is set again afterwards.
  EXPECT_EQ("", FirstPixelApart(DrawTwoTexts(plain, edged), without, 0, 0x000040));
  EXPECT_EQ(blend, GraphicsBase.Draw.BlendGraphic);
  EXPECT_EQ(blendTexture, StateCache.BlendTexture);
  EXPECT_EQ(&LookUpGraphicHandle(blend, 0)->SoftImage, SoftwareBlendImage);
  SetBlendGraphic(-1, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FontDeviceTest, ::testing::Values(K_D3D9Profile::Fixed, K_D3D9Profile::Shaders),
                         [](const ::testing::TestParamInfo<K_D3D9Profile>& info) {
                           return info.param == K_D3D9Profile::Fixed ? std::string("fixed") : std::string("shaders");
                         });

}  // namespace
