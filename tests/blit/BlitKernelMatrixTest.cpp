// Every variant of both kernels against the per-pixel reference kernel: colour type x source kind x blend mode x
// parameter x blend image x bright x transparent flag x MMX flag, on odd sizes, clipped, and (stretched) enlarged,
// shrunk and mirrored.
#include "BlitTestSupport.h"

#include <algorithm>

namespace blittest {
namespace {

constexpr K_DWORD kTrans32 = 0x00123456;
constexpr K_DWORD kTrans16 = 0x1234;

// A source whose pixels exercise the transparency and alpha tests: about a quarter transparent colour (or alpha
// 0), a quarter alpha 255, the rest random.
void FillSource(Image& img, std::mt19937& rng) {
  img.Randomize(rng);
  const MemImgStore* s = img.m.Store;
  for (int y = 0; y < img.m.Height; ++y) {
    for (int x = 0; x < img.m.Width; ++x) {
      const int pick = rng() % 4;
      if (s->HasPalette) {
        if (pick == 0) img.Set(x, y, s->TransparentColor);
      } else if (s->HasAlpha) {
        K_DWORD v = img.Get(x, y);
        const int shift = s->ColorType == MEMIMG_COLOR_X8R8G8B8 ? 24 : 16;
        if (pick == 0) v &= ~(0xFFu << shift);
        if (pick == 1) v |= 0xFFu << shift;
        img.Set(x, y, v);
      } else if (pick == 0) {
        img.Set(x, y, s->TransparentColor);
      }
    }
  }
}

struct Combo {
  int colorType, kind, mode, param, blend, trans, mmx;
  K_DWORD bright;
};

std::string Describe(const Combo& c) {
  char text[160];
  std::snprintf(text, sizeof text, "type %d kind %d mode %d p %d blend %d trans %d mmx %d bright %06X", c.colorType,
                c.kind, c.mode, c.param, c.blend, c.trans, c.mmx, static_cast<unsigned>(c.bright));
  return text;
}

template <class Draw>
void ForEachCombo(Draw&& draw) {
  for (int colorType : {0, 1})
    for (int kind : {kDirect, kPalette, kAlpha})
      for (int mode : {0, 1, 2, 3, 4, 5, 10, 11, 12, -1})
        for (int param : {0, 1, 64, 128, 200, 254, 255})
          for (int blend : {0, 1})
            for (K_DWORD bright : {0xFFFFFFu, 0x80C0FEu})
              for (int trans : {0, 1, 2})
                for (int mmx : {0, 1}) {
                  // Modes that ignore the parameter need fewer runs.
                  if ((mode == 4 || mode == 5 || mode == 12 || mode == -1) && param != 64) continue;
                  draw(Combo{colorType, kind, mode, param, blend, trans, mmx, bright});
                }
}

// Draws with the kernel and with the reference onto copies of one destination and compares. Counts the draws that
// changed the destination, so that a run in which nothing draws cannot pass unnoticed.
int g_changedDraws = 0;
template <class DrawCall>
void CompareKernels(const Combo& c, Image& dst, DrawCall&& call) {
  SetMemImgDrawBlendMode(c.mode, c.param);
  SetMemImgDrawBright(c.bright);
  SetMemImgBlitMmxOverride(c.mmx);
  const std::vector<K_BYTE> before = dst.Bytes();
  SetMemImgBlitReferenceKernel(1);
  call();
  const std::vector<K_BYTE> expected = dst.Bytes();
  if (expected != before) ++g_changedDraws;
  dst.SetBytes(before);
  SetMemImgBlitReferenceKernel(0);
  call();
  Image ref(dst.m.Store->ColorType, dst.m.Width, dst.m.Height);
  ref.SetBytes(expected);
  EXPECT_TRUE(SamePixels(ref, dst)) << Describe(c);
}

class BlitKernelMatrixTest : public BlitTest {};

TEST_F(BlitKernelMatrixTest, UnscaledKernelsMatchTheReference) {
  std::mt19937 rng(11);
  g_changedDraws = 0;
  ForEachCombo([&](const Combo& c) {
    const K_DWORD trans = c.kind == kPalette ? 7 : (c.colorType == 1 ? kTrans32 : kTrans16);
    // 7x3 source, odd widths everywhere; a draw that is clipped on the left and one that takes the run-length path.
    Image src(c.colorType, 7, 3, static_cast<SourceKind>(c.kind), trans, 1);
    FillSource(src, rng);
    ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
    if (src.m.Store->HasAlpha) {
      ASSERT_EQ(0, BuildMemImgPremulPlane(src.m.Store));
    }
    Image blend(MEMIMG_COLOR_GRAY8, 7, 3);
    blend.Randomize(rng);
    Image dst(c.colorType, 9, 5);
    dst.Randomize(rng);
    const MEMIMG* b = c.blend ? &blend.m : nullptr;
    CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, -2, 1, c.trans, b); });
    CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, 1, 1, c.trans, b); });
  });
  EXPECT_GT(g_changedDraws, 4000);
}

TEST_F(BlitKernelMatrixTest, StretchedKernelsMatchTheReference) {
  std::mt19937 rng(12);
  g_changedDraws = 0;
  const K_RECT rects[] = {
      {-2, 1, 12, 8},  // enlarged, clipped on the left
      {0, 0, 3, 2},    // shrunk
      {10, 6, 1, 0},   // mirrored both ways, enlarged
      {7, 0, 0, 3},    // same size, mirrored left to right
      {2, 4, 6, -1},   // mirrored top to bottom, clipped at the top
  };
  K_RECT area = {1, 0, 10, 5};
  SetMemImgDrawArea(&area);
  ForEachCombo([&](const Combo& c) {
    const K_DWORD trans = c.kind == kPalette ? 7 : (c.colorType == 1 ? kTrans32 : kTrans16);
    Image src(c.colorType, 7, 3, static_cast<SourceKind>(c.kind), trans);
    FillSource(src, rng);
    Image blend(MEMIMG_COLOR_GRAY8, 7, 3);
    blend.Randomize(rng);
    Image dst(c.colorType, 11, 6);
    dst.Randomize(rng);
    const MEMIMG* b = c.blend ? &blend.m : nullptr;
    for (const K_RECT& r : rects) CompareKernels(c, dst, [&] { StretchBlitMemImg(&dst.m, &src.m, &r, c.trans, b); });
  });
  EXPECT_GT(g_changedDraws, 10000);
}

}  // namespace
}  // namespace blittest

namespace blittest {
namespace {

// The loops that take several pixels a step (the average, row copies, run copies) on rows longer than one step,
// with a tail, clipped and unclipped.
TEST_F(BlitKernelMatrixTest, WideRowsMatchTheReference) {
  std::mt19937 rng(13);
  for (int colorType : {0, 1})
    for (int kind : {kDirect, kPalette, kAlpha})
      for (int mode : {0, 1})
        for (int trans : {0, 1}) {
          const Combo c{colorType, kind, mode, 128, 0, trans, 0, 0xFFFFFF};
          const K_DWORD key = kind == kPalette ? 7 : (colorType == 1 ? kTrans32 : kTrans16);
          Image src(colorType, 37, 4, static_cast<SourceKind>(kind), key, 1);
          FillSource(src, rng);
          ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
          Image dst(colorType, 40, 6);
          dst.Randomize(rng);
          CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, 2, 1, c.trans, nullptr); });
          CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, -3, 2, c.trans, nullptr); });
        }
}

}  // namespace
}  // namespace blittest

namespace blittest {
namespace {

// A source in stretches of 1 to 19 pixels, each of one kind: transparent colour (alpha 0), opaque (alpha 255),
// translucent (alpha 1..254) or mixed pixel by pixel, so that both the per-pixel tests and runs long enough for
// the loops that take eight pixels a step occur in every row.
void FillSourceInStretches(Image& img, std::mt19937& rng) {
  img.Randomize(rng);
  const MemImgStore* s = img.m.Store;
  const int shift = s->ColorType == MEMIMG_COLOR_X8R8G8B8 ? 24 : 16;
  for (int y = 0; y < img.m.Height; ++y) {
    for (int x = 0; x < img.m.Width;) {
      const int length = 1 + static_cast<int>(rng() % 19);
      const int stretchKind = static_cast<int>(rng() % 4);
      for (int end = std::min(img.m.Width, x + length); x < end; ++x) {
        const int pick = stretchKind == 3 ? static_cast<int>(rng() % 3) : stretchKind;
        K_DWORD v = img.Get(x, y);
        if (s->HasAlpha) {
          v &= ~(0xFFu << shift);
          if (pick == 1) v |= 0xFFu << shift;
          if (pick == 2) v |= (1 + rng() % 254) << shift;
        } else if (pick == 0) {
          v = s->TransparentColor;
        } else if (v == s->TransparentColor) {
          v ^= 1;
        }
        img.Set(x, y, v);
      }
    }
  }
}

// Every setting on rows longer than the widest step, with tails of every length: the whole source (the run-length
// path when the flag is 1), clipped on the left and at the bottom, a view of the source that starts at an odd
// pixel, and a view of the destination.
TEST_F(BlitKernelMatrixTest, WideRowsOfEverySettingMatchTheReference) {
  std::mt19937 rng(14);
  g_changedDraws = 0;
  ForEachCombo([&](const Combo& c) {
    const K_DWORD key = c.kind == kPalette ? 7 : (c.colorType == 1 ? kTrans32 : kTrans16);
    const int width = 29 + static_cast<int>(rng() % 8);
    Image src(c.colorType, width, 4, static_cast<SourceKind>(c.kind), key, 1);
    FillSourceInStretches(src, rng);
    ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));
    Image blend(MEMIMG_COLOR_GRAY8, width, 4);
    blend.Randomize(rng);
    Image dst(c.colorType, 41, 7);
    dst.Randomize(rng);
    const MEMIMG* b = c.blend ? &blend.m : nullptr;
    MEMIMG srcView{}, dstView{};
    ASSERT_EQ(0, DeriveMemImg(&srcView, &src.m, 3, 1, width - 4, 3));
    ASSERT_EQ(0, DeriveMemImg(&dstView, &dst.m, 1, 2, 39, 5));
    CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, 2, 1, c.trans, b); });
    CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &src.m, -3, 5, c.trans, b); });
    CompareKernels(c, dst, [&] { BlitMemImg(&dst.m, &srcView, 5, 0, c.trans, b); });
    CompareKernels(c, dst, [&] { BlitMemImg(&dstView, &src.m, 0, 1, c.trans, b); });
    ReleaseMemImg(&srcView);
    ReleaseMemImg(&dstView);
  });
  EXPECT_GT(g_changedDraws, 10000);
}

}  // namespace
}  // namespace blittest

namespace blittest {
namespace {

// The colour key's plain copy (mode 0, a source without alpha, its run table built) in both forms: the widest loop
// this processor runs and the library copy. The source holds opaque stretches of every length from 1 to 70 pixels
// between transparent gaps of 1 to 3, numbered through the row ends so that some stretches go on into the next row,
// and ends in whole opaque rows; so every move size and every tail occurs. Drawn over whole destination rows that lie
// back to back (stretches copied across row ends), at an odd position of a wider destination, and into a view; the
// whole destination plane, padding included, must equal the reference kernel's. (A clipped draw does not take the
// stretch walk; the other matrix tests cover it.)
TEST_F(BlitKernelMatrixTest, ColourKeyCopiesOfEveryStretchLengthMatchTheReference) {
  constexpr int kH = 30;
  std::mt19937 rng(15);
  // 96 pixels: rows without padding in both colour types, so the first case's rows lie back to back; 83: padded rows.
  for (int kW : {96, 83})
    for (int libraryCopy : {0, 1})
      for (int colorType : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "width " << kW << " library copy " << libraryCopy << " type "
                                        << colorType);
        SetMemImgBlitLibraryCopy(libraryCopy);
        const K_DWORD key = colorType == 1 ? kTrans32 : kTrans16;
        Image src(colorType, kW, kH, kDirect, key, 1);
        src.Randomize(rng);
        int length = 1, left = 1, gap = 0;
        for (int i = 0; i < kW * kH; ++i) {
          const int x = i % kW, y = i / kW;
          const bool opaque = left > 0 || y >= kH - 3;
          if (left > 0) {
            --left;
          } else if (++gap == 1 + length % 3) {
            gap = 0;
            length = length % 70 + 1;
            left = length;
          }
          if (!opaque) src.Set(x, y, key);
          else if (src.Get(x, y) == key) src.Set(x, y, key ^ 1);
        }
        ASSERT_EQ(0, BuildMemImgRunTable(src.m.Store));

        Image same(colorType, kW, kH + 3), wide(colorType, kW + 9, kH + 4);
        MEMIMG view{};
        ASSERT_EQ(0, DeriveMemImg(&view, &wide.m, 3, 1, kW + 5, kH + 2));
        struct Case {
          const char* name;
          Image* dst;
          MEMIMG* target;
          int x, y;
        };
        const Case cases[] = {{"whole rows", &same, &same.m, 0, 2},
                              {"odd position", &wide, &wide.m, 5, 3},
                              {"view", &wide, &view, 1, 0}};
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          c.dst->Randomize(rng);
          const std::vector<K_BYTE> before = c.dst->Plane();
          SetMemImgBlitReferenceKernel(1);
          BlitMemImg(c.target, &src.m, c.x, c.y, 1, nullptr);
          const std::vector<K_BYTE> expected = c.dst->Plane();
          EXPECT_NE(before, expected);
          std::memcpy(c.dst->m.Store->Pixels, before.data(), before.size());
          SetMemImgBlitReferenceKernel(0);
          BlitMemImg(c.target, &src.m, c.x, c.y, 1, nullptr);
          const std::vector<K_BYTE> got = c.dst->Plane();
          const auto diff = std::mismatch(expected.begin(), expected.end(), got.begin());
          EXPECT_TRUE(diff.first == expected.end()) << "first differing byte " << (diff.first - expected.begin());
        }
        ReleaseMemImg(&view);
      }
  SetMemImgBlitLibraryCopy(0);
}

}  // namespace
}  // namespace blittest
