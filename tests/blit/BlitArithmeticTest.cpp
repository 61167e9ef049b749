// The per-pixel arithmetic of the blit kernels on hand-computed pixels: every row is drawn by the specialised
// kernel and by the reference kernel, and both must give the expected words.
#include "BlitTestSupport.h"

namespace blittest {
namespace {

enum Path { kPerPixel, kRunLength, kStretched };

struct ArithCase {
  const char* name;
  int colorType;
  SourceKind kind;
  int mode;
  int param;
  K_DWORD bright;
  int mmx;
  int trans;
  Path path;
  std::vector<K_DWORD> src;  // pixels (palette: the palette entries, drawn through indices 0, 1, ...)
  std::vector<K_DWORD> dst;
  std::vector<K_DWORD> expected;
};

void RunCase(const ArithCase& c, bool reference) {
  SetMemImgDrawBlendMode(c.mode, c.param);
  SetMemImgDrawBright(c.bright);
  SetMemImgBlitMmxOverride(c.mmx);
  SetMemImgBlitReferenceKernel(reference);
  const int w = static_cast<int>(c.src.size());
  // The run-length path needs a loaded store with its run table; a transparent colour no pixel has.
  Image src(c.colorType, w, 1, c.kind, 0xFFFFFFFF, c.path == kRunLength);
  Image dst(c.colorType, w, 1);
  for (int x = 0; x < w; ++x) {
    if (c.kind == kPalette) {
      src.SetPalette(x, c.src[x]);
      src.Set(x, 0, x);
    } else {
      src.Set(x, 0, c.src[x]);
    }
    dst.Set(x, 0, c.dst[x]);
  }
  if (c.path == kRunLength) {
    ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
  }
  if (c.path == kStretched) {
    // A same-size rectangle mirrored left to right stays in the stretched kernel; the pixels are reversed.
    Image rev(c.colorType, w, 1, c.kind, 0xFFFFFFFF);
    for (int x = 0; x < w; ++x) {
      if (c.kind == kPalette) {
        rev.SetPalette(x, c.src[x]);
        rev.Set(w - 1 - x, 0, x);
      } else {
        rev.Set(w - 1 - x, 0, c.src[x]);
      }
    }
    K_RECT r = {w, 0, 0, 1};
    StretchBlitMemImg(&dst.m, &rev.m, &r, c.trans, nullptr);
  } else {
    BlitMemImg(&dst.m, &src.m, 0, 0, c.trans, nullptr);
  }
  for (int x = 0; x < w; ++x)
    EXPECT_EQ(c.expected[x], dst.Get(x, 0)) << "pixel " << x << (reference ? " (reference kernel)" : "");
}

const K_DWORD kOff = 0xFFFFFF;

const ArithCase kCases[] = {
    // 32-bit raw add: the plain form loses the lowest green and red bits, the MMX form saturates every byte.
    {"raw add carries", 1, kDirect, 2, 255, kOff, 0, 0, kPerPixel, {0x00018001}, {0x000180FF}, {0x0001FFFF}},
    {"raw add carries mmx", 1, kDirect, 2, 255, kOff, 1, 0, kPerPixel, {0x00018001}, {0x000180FF}, {0x0002FFFF}},
    {"raw add of black", 1, kDirect, 2, 255, kOff, 0, 0, kPerPixel, {0}, {0x00FF8181}, {0x00FE8081}},
    {"raw add of black mmx", 1, kDirect, 2, 255, kOff, 1, 0, kPerPixel, {0}, {0x00FF8181}, {0x00FF8181}},
    {"add of black bright", 1, kDirect, 2, 255, 0xFEFFFF, 0, 0, kPerPixel, {0}, {0x00FF8181}, {0x00FF8181}},
    {"add of black p254", 1, kDirect, 2, 254, kOff, 0, 0, kPerPixel, {0}, {0x00FF8181}, {0x00FF8181}},
    {"add of black runs", 1, kDirect, 2, 255, kOff, 0, 1, kRunLength, {0}, {0x00FF8181}, {0x00FF8181}},
    {"add of black stretched", 1, kDirect, 2, 255, kOff, 0, 0, kStretched, {0}, {0x00FF8181}, {0x00FF8181}},
    {"raw add top bytes", 1, kDirect, 2, 255, kOff, 0, 0, kPerPixel, {0x80FF0101}, {0x80010203}, {0x00FE0204}},
    {"raw add top bytes mmx", 1, kDirect, 2, 255, kOff, 1, 0, kPerPixel, {0x80FF0101}, {0x80010203}, {0xFFFF0304}},
    // Subtract.
    {"raw sub", 1, kDirect, 3, 255, kOff, 0, 0, kPerPixel, {0x00203010}, {0x00102030}, {0x00000020}},
    {"raw sub mmx", 1, kDirect, 3, 255, kOff, 1, 0, kPerPixel, {0x00203010}, {0x00102030}, {0x00000020}},
    {"raw sub guards", 1, kDirect, 3, 255, kOff, 0, 0, kPerPixel, {0x01010101}, {0x7F030303}, {0x00030302}},
    {"raw sub guards mmx", 1, kDirect, 3, 255, kOff, 1, 0, kPerPixel, {0x01010101}, {0x7F030303}, {0x7E020202}},
    {"sub p254", 1, kDirect, 3, 254, kOff, 0, 0, kPerPixel, {0x00203010}, {0x00102030}, {0x00000021}},
    {"stretched raw sub", 1, kDirect, 3, 255, kOff, 0, 0, kStretched, {0x00010101}, {0}, {0x00010000}},
    {"stretched raw sub mmx", 1, kDirect, 3, 255, kOff, 1, 0, kStretched, {0x00010101}, {0}, {0}},
    // Mode 1: the average at p = 128 on the per-pixel path, the general mix elsewhere.
    {"average", 1, kDirect, 1, 128, kOff, 0, 0, kPerPixel, {0x00010101}, {0xFFFFFFFF}, {0x007F7F7F}},
    {"average palette", 1, kPalette, 1, 128, kOff, 0, 0, kPerPixel, {0x00010101}, {0xFFFFFFFF}, {0x007F7F7F}},
    {"p128 runs", 1, kDirect, 1, 128, kOff, 0, 1, kRunLength, {0x00010101}, {0xFFFFFFFF}, {0xFF808080}},
    {"p128 stretched s1 d0", 1, kDirect, 1, 128, kOff, 0, 0, kStretched, {0x00010101}, {0xAB000000}, {0xAB000000}},
    {"p128 stretched s0 d1", 1, kDirect, 1, 128, kOff, 0, 0, kStretched, {0}, {0xAB010101}, {0xAB000000}},
    {"mix p64", 1, kDirect, 1, 64, kOff, 0, 0, kPerPixel, {0x00FF0000}, {0x000000FF}, {0x003F00BF}},
    {"mix p255 is mode 0", 1, kDirect, 1, 255, kOff, 0, 0, kPerPixel, {0x12FF0000}, {0x000000FF}, {0x12FF0000}},
    {"mix p0 draws nothing", 1, kDirect, 1, 0, kOff, 0, 0, kPerPixel, {0x00FF0000}, {0x000000FF}, {0x000000FF}},
    // Mode 3 with p = 0: nothing for a direct source, the packed subtract still runs for a palette source.
    {"palette sub p0", 1, kPalette, 3, 0, kOff, 0, 0, kPerPixel, {0x00FFFFFF}, {0x12345678}, {0x00355778}},
    {"palette sub p0 16", 0, kPalette, 3, 0, kOff, 0, 0, kPerPixel, {0xFFFF}, {0x1234}, {0x1A14}},
    {"direct sub p0", 1, kDirect, 3, 0, kOff, 0, 0, kPerPixel, {0x00FFFFFF}, {0x12345678}, {0x12345678}},
    {"palette sub p0 stretched", 1, kPalette, 3, 0, kOff, 0, 0, kStretched, {0x00FFFFFF}, {0x12345678}, {0x00355778}},
    {"direct sub p0 stretched", 1, kDirect, 3, 0, kOff, 0, 0, kStretched, {0x00FFFFFF}, {0x12345678}, {0x12345678}},
    // Mode 4 ignores p; mode 10 inverts then brightens; mode 11 multiplies.
    {"multiply", 1, kDirect, 4, 0, kOff, 0, 0, kPerPixel, {0x00808080}, {0xAAFF4020}, {0xAA7F2010}},
    {"multiply 16", 0, kDirect, 4, 7, kOff, 0, 0, kPerPixel, {0xFFFF}, {0xFFFF}, {0xF7DE}},
    {"invert", 1, kDirect, 10, 255, kOff, 0, 0, kPerPixel, {0x00FF8000}, {0}, {0x00007EFE}},
    {"invert 16 delta", 0, kDirect, 10, 255, kOff, 0, 0, kPerPixel, {0}, {0}, {0xFFFF}},
    {"product mix", 1, kDirect, 11, 128, kOff, 0, 0, kPerPixel, {0x00808080}, {0x00FF4020}, {0x00BF3018}},
    // 16-bit raw add and subtract: pairs carry from the first pixel's red into the second pixel's blue.
    {"pair add", 0, kDirect, 2, 255, kOff, 0, 0, kPerPixel, {0x8000, 0}, {0x8000, 0}, {0xF800, 0x0001}},
    {"pair add mmx", 0, kDirect, 2, 255, kOff, 1, 0, kPerPixel, {0x8000, 0}, {0x8000, 0}, {0xF800, 0x0001}},
    {"pair add palette", 0, kPalette, 2, 255, kOff, 0, 0, kPerPixel, {0x8000, 0}, {0x8000, 0}, {0xF800, 0x0001}},
    {"lone add", 0, kDirect, 2, 255, kOff, 0, 0, kPerPixel, {0x8000}, {0x8000}, {0xF800}},
    {"pair add runs", 0, kDirect, 2, 255, kOff, 0, 1, kRunLength, {0x8000, 0}, {0x8000, 0}, {0xF800, 0}},
    {"pair add stretched", 0, kDirect, 2, 255, kOff, 0, 0, kStretched, {0x8000, 0}, {0x8000, 0}, {0xF800, 0}},
    {"pair sub", 0, kDirect, 3, 255, kOff, 0, 0, kPerPixel, {0x0800, 0}, {0x0000, 0x0021}, {0x0800, 0x0801}},
    {"sub nothing 16", 0, kDirect, 3, 255, kOff, 0, 0, kPerPixel, {0}, {0xFFFF}, {0xFFDF}},
    {"pair sub stretched", 0, kDirect, 3, 255, kOff, 0, 0, kStretched, {0x0800, 0}, {0x0000, 0x0021},
     {0x0800, 0x0801}},
    // 16-bit mode 1: the 6-bit lerp and the average on the per-pixel path, the delta rule elsewhere.
    {"lerp6", 0, kDirect, 1, 200, kOff, 0, 0, kPerPixel, {0xFFFF}, {0}, {0xC658}},
    {"delta with bright", 0, kDirect, 1, 200, 0xFEFFFF, 0, 0, kPerPixel, {0xFFFF}, {0}, {0xBE38}},
    {"delta stretched", 0, kDirect, 1, 200, kOff, 0, 0, kStretched, {0xFFFF}, {0}, {0xC638}},
    {"delta stretched bright", 0, kDirect, 1, 200, 0xFEFFFF, 0, 0, kStretched, {0xFFFF}, {0}, {0xBE38}},
    {"delta runs", 0, kDirect, 1, 200, kOff, 0, 1, kRunLength, {0xFFFF}, {0}, {0xC638}},
    {"average 16", 0, kDirect, 1, 128, kOff, 0, 0, kPerPixel, {0x0841}, {0xFFFF}, {0x7C0F}},
    {"p128 16 stretched s0 d31", 0, kDirect, 1, 128, kOff, 0, 0, kStretched, {0}, {0x001F}, {0x0010}},
    {"p128 16 stretched s31 d0", 0, kDirect, 1, 128, kOff, 0, 0, kStretched, {0x001F}, {0}, {0x000F}},
    // Alpha sources.
    {"alpha 0 multiply flag on", 1, kAlpha, 4, 0, kOff, 0, 1, kPerPixel, {0x00FFFFFF}, {0x55AABBCC}, {0x55AABBCC}},
    {"alpha 0 multiply flag off", 1, kAlpha, 4, 0, kOff, 0, 0, kPerPixel, {0x00FFFFFF}, {0x55AABBCC}, {0x55000000}},
    {"alpha copy flag off", 1, kAlpha, 0, 0, kOff, 0, 0, kPerPixel, {0x40FFFFFF}, {0x11000000}, {0x40FFFFFF}},
    {"alpha opaque flag on", 1, kAlpha, 0, 0, kOff, 0, 1, kPerPixel, {0xFFFFFFFF}, {0x11000000}, {0xFFFFFFFF}},
    {"alpha stretched flag off", 1, kAlpha, 0, 0, kOff, 0, 0, kStretched, {0xFFFFFFFF}, {0x11000000}, {0x11FEFEFE}},
    {"alpha stretched flag on", 1, kAlpha, 0, 0, kOff, 0, 1, kStretched, {0xFFFFFFFF}, {0x11000000}, {0xFFFFFFFF}},
    {"alpha translucent", 1, kAlpha, 0, 0, kOff, 0, 1, kPerPixel, {0x80FF0000}, {0x110000FF}, {0x117F007F}},
    {"alpha translucent runs", 1, kAlpha, 0, 0, kOff, 0, 1, kRunLength, {0x80FF0000}, {0x110000FF}, {0x117F007F}},
    {"alpha 16 copy", 0, kAlpha, 0, 0, kOff, 0, 0, kPerPixel, {0x00FFFFFF}, {0}, {0xFFFF}},
    {"alpha 16 mix", 0, kAlpha, 0, 0, kOff, 0, 1, kPerPixel, {0x0080F800}, {0x001F}, {0x780F}},
};

class BlitArithmeticTest : public BlitTest {};

TEST_F(BlitArithmeticTest, KnownPixelsThroughEveryKernel) {
  for (const ArithCase& c : kCases) {
    for (bool reference : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reference ? " / reference" : " / kernel"));
      RunCase(c, reference);
    }
  }
}

}  // namespace
}  // namespace blittest

#include "Library/Main/Windows/KvWindowState.h"

namespace blittest {
namespace {

// Without a test override the kernels read the flag the system report recorded, once per call.
TEST_F(BlitArithmeticTest, MmxFlagComesFromTheSystemReport) {
  SetMemImgBlitMmxOverride(-1);
  SetMemImgDrawBlendMode(2, 255);
  const int saved = WinState.MmxUsable;
  struct Case {
    int flag;
    K_DWORD expected;
  };
  for (const Case& c : {Case{0, 0x0001FFFF}, Case{1, 0x0002FFFF}}) {
    SCOPED_TRACE(c.flag);
    WinState.MmxUsable = c.flag;
    Image src(1, 1, 1), dst(1, 1, 1);
    src.Set(0, 0, 0x00018001);
    dst.Set(0, 0, 0x000180FF);
    BlitMemImg(&dst.m, &src.m, 0, 0, 0, nullptr);
    EXPECT_EQ(c.expected, dst.Get(0, 0));
  }
  WinState.MmxUsable = saved;
}

}  // namespace
}  // namespace blittest
