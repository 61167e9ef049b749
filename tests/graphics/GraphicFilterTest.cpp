// Image filters and blends in software: every filter and blend against its formulas on small pictures made here,
// the dispatcher's clipping, pass planning and state restoring, the software images, and invalid input.
#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "GraphicsFixture.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

// Packs four bytes with alpha on top, red, green, then blue, so Argb(255, 16, 32, 48) is
// 0xFF102030. Nothing is masked, so each argument must lie in 0..255 or it spills into the byte
// above.
constexpr std::uint32_t Argb(int a, int r, int g, int b) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r) << 16 |
         static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

// An empty graphic of w x h: 32-bit with alpha unless told otherwise.
int MakeGraphic(int w, int h, int bits = 32, int alpha = 1) {
  // The parameters are filled for the given depth and alpha flag. CreateEmptyGraphic's handle is
  // passed through unchanged, and callers treat a negative handle as failure.
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, bits, alpha, 0);
  return CreateEmptyGraphic(&cp, w, h, 0, 0, 0);
}

// Writes straight into the software image at row y times the store's pitch plus 4 bytes per pixel.
// It therefore only fits 32-bit graphics, does no bounds check, and stores the value in host byte
// order.
void PutPixel(int g, int x, int y, std::uint32_t value) {
  const MEMIMG& m = LookUpGraphicHandle(g, 0)->SoftImage;
  std::memcpy(m.Pixels + y * m.Store->Pitch + x * 4, &value, 4);
}

// Reads back through MemImgPixel32, so the value compares directly with what PutPixel stored.
std::uint32_t GetPixel(int g, int x, int y) { return MemImgPixel32(LookUpGraphicHandle(g, 0)->SoftImage, x, y); }

// Every pixel of a 32-bit graphic, row by row.
std::vector<std::uint32_t> Pixels(int g) {
  // The vector is row-major, so pixel (x, y) sits at index y times width plus x, the layout the
  // reference computations index into.
  int w, h;
  QueryGraphicSize(g, &w, &h);
  std::vector<std::uint32_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(GetPixel(g, x, y));
  return out;
}

// A graphic of w x h holding pixel(x, y).
int MakePicture(int w, int h, const std::function<std::uint32_t(int, int)>& pixel) {
  // A failed creation is returned at once, without writing any pixel.
  const int g = MakeGraphic(w, h);
  if (g < 0) return g;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) PutPixel(g, x, y, pixel(x, y));
  return g;
}

// A deterministic bit mix of x, y and seed, so a picture can be rebuilt or recomputed from its
// coordinates. A different seed gives a different picture of the same size.
std::uint32_t Noise(int x, int y, int seed = 1) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(seed) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  return v ^ (v >> 15);
}

// Runs a blend of the whole source (w x h) into the destination at (0, 0).
int Blend(int type, int source, int blend, int destination, int ratio, const int* selectors = nullptr,
          int blendX = 0, int blendY = 0, int mode = 0) {
  // The first argument 1 selects blend mode both for the parameters and for the run. The four mix
  // selectors are only passed when given. The destination position is always (0, 0), while blendX,
  // blendY and mode go through as the caller set them.
  int w, h;
  QueryGraphicSize(source, &w, &h);
  GraphicFilterParams p;
  if (selectors != nullptr) MakeGraphicFilterParams(&p, 1, type, selectors[0], selectors[1], selectors[2], selectors[3]);
  else MakeGraphicFilterParams(&p, 1, type);
  return RunGraphicFilter(1, source, blend, destination, ratio, type, 0, 0, w, h, blendX, blendY, mode, 0, 0, &p);
}

// A fixture whose setup first runs the shared graphics setup, then sets the display's in-place
// permission to zero, so every test here starts from that same setting.
class GraphicFilterTest : public GraphicsFixture {
 protected:
  void SetUp() override {
    GraphicsFixture::SetUp();
    GraphicsDisplay.InPlaceFilterAllowed = 0;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Per-pixel filters on a one-pixel graphic, in place through ApplyGraphicFilter

struct PixelCase {
  // The case's label, shown through SCOPED_TRACE when an expectation fails.
  const char* name;
  int type;
  // Up to eight filter arguments. The loop pads the rest with zeros.
  std::vector<int> args;
  std::uint32_t input, expected;
};

TEST_F(GraphicFilterTest, PerPixelFiltersFollowTheirFormulas) {
  // The packed colour goes through the int arguments. In the fill and two-colour cases, red, green
  // and blue come back as 10, 20, 30 in the result, and the separately passed 40 becomes its
  // alpha.
  const unsigned int key = PackScreenColor(10, 20, 30);
  // Premultiplying scales by alpha with a shift: 100 x 128 >> 8 = 50 and 255 x 255 >> 8 = 254.
  // Interpolating divides back with truncation: 100 x 255 / 128 = 199, while 200 x 255 / 100 = 510
  // clamps to 255. In bright clip, pixels that pass the comparison are replaced by the fill, and
  // the rest are kept. HSB hue 200 turns 0.555 of a turn, which the shift mode holds at half a
  // turn, giving 180. Level maps inputs below the minimum to 0 and the rest to the top output.
  const PixelCase cases[] = {
      // Mono: luminance with the fixed-point weights, then the chroma offsets, arithmetic shifts, clamped.
      {"mono grey of red", kFilterMono, {0, 0}, Argb(200, 255, 0, 0), Argb(200, 76, 76, 76)},
      {"mono white with full Cb", kFilterMono, {255, 0}, Argb(255, 255, 255, 255), Argb(255, 254, 255, 255)},
      {"mono negative Cr", kFilterMono, {0, -255}, Argb(9, 100, 100, 100), Argb(9, 0, 191, 99)},
      {"invert", kFilterInvert, {}, Argb(40, 10, 20, 30), Argb(40, 245, 235, 225)},
      {"premultiplied opaque", kFilterPremultipliedAlpha, {}, Argb(255, 255, 255, 255), Argb(255, 254, 254, 254)},
      {"premultiplied half", kFilterPremultipliedAlpha, {}, Argb(128, 100, 50, 0), Argb(128, 50, 25, 0)},
      {"interpolated", kFilterInterpolatedAlpha, {}, Argb(128, 100, 50, 0), Argb(128, 199, 99, 0)},
      {"interpolated clamps", kFilterInterpolatedAlpha, {}, Argb(100, 200, 100, 50), Argb(100, 255, 255, 127)},
      {"interpolated alpha 0", kFilterInterpolatedAlpha, {}, Argb(0, 10, 20, 30), Argb(0, 0, 0, 0)},
      // Bright clip: L = 4094 x 128 lies below T = 128 x 4096, so a 128 grey is "less" than 128.
      {"clip less fills", kFilterBrightClip, {2, 128, 1, 0, 255}, Argb(50, 100, 100, 100), Argb(255, 0, 0, 0)},
      {"clip less keeps", kFilterBrightClip, {2, 128, 1, 0, 255}, Argb(50, 200, 200, 200), Argb(50, 200, 200, 200)},
      {"clip less at the threshold", kFilterBrightClip, {2, 128, 1, 0, 255}, Argb(50, 128, 128, 128),
       Argb(255, 0, 0, 0)},
      {"clip greater fills with colour", kFilterBrightClip, {5, 128, 7, static_cast<int>(key), 40},
       Argb(50, 200, 200, 200), Argb(40, 10, 20, 30)},
      {"clip greater without fill in place", kFilterBrightClip, {5, 128, 0}, Argb(50, 200, 200, 200),
       Argb(50, 200, 200, 200)},
      // Two colour: every byte of the colour, alpha included.
      {"two colour below", kFilterTwoColor, {128, static_cast<int>(key), 40, 0, 255}, Argb(9, 128, 128, 128),
       Argb(40, 10, 20, 30)},
      {"two colour threshold 0", kFilterTwoColor, {0, static_cast<int>(key), 40, 0, 255}, Argb(9, 0, 0, 0),
       Argb(255, 0, 0, 0)},
      {"two colour threshold 256", kFilterTwoColor, {256, static_cast<int>(key), 40, 0, 255},
       Argb(9, 255, 255, 255), Argb(40, 10, 20, 30)},
      // HSB: brightness, then hue in 1536 steps, saturation and lightness in integers.
      {"hsb identity of red", kFilterHsb, {0, 0, 0, 0}, Argb(7, 255, 0, 0), Argb(7, 253, 0, 0)},
      {"hsb identity of blue-ish", kFilterHsb, {0, 0, 0, 0}, Argb(7, 100, 150, 200), Argb(7, 100, 149, 198)},
      {"hsb hue 120", kFilterHsb, {0, 120, 0, 0}, Argb(7, 255, 0, 0), Argb(7, 0, 253, 0)},
      {"hsb hue 200 is 180", kFilterHsb, {0, 200, 0, 0}, Argb(7, 255, 0, 0), Argb(7, 0, 253, 253)},
      {"hsb hue -120", kFilterHsb, {0, -120, 0, 0}, Argb(7, 255, 0, 0), Argb(7, 0, 0, 253)},
      {"hsb set hue", kFilterHsb, {1, 120, 0, 0}, Argb(7, 255, 0, 0), Argb(7, 0, 253, 0)},
      {"hsb set hue keeps grey", kFilterHsb, {1, 120, 0, 0}, Argb(7, 100, 100, 100), Argb(7, 100, 100, 100)},
      {"hsb set hue 360", kFilterHsb, {1, 360, 0, 0}, Argb(7, 0, 255, 0), Argb(7, 253, 0, 0)},
      {"hsb no saturation", kFilterHsb, {0, 0, -255, 0}, Argb(7, 255, 0, 0), Argb(7, 127, 127, 127)},
      {"hsb full brightness", kFilterHsb, {0, 0, 0, 255}, Argb(7, 10, 200, 30), Argb(7, 254, 254, 254)},
      {"hsb no brightness", kFilterHsb, {0, 0, 0, -255}, Argb(7, 10, 200, 30), Argb(7, 0, 0, 0)},
      // A brightness far out of range is held to one step: no byte wraps.
      {"hsb huge brightness", kFilterHsb, {0, 0, 0, 100000}, Argb(7, 10, 200, 30), Argb(7, 254, 254, 254)},
      {"hsb huge darkness", kFilterHsb, {0, 0, 0, -100000}, Argb(7, 10, 200, 30), Argb(7, 0, 0, 0)},
      // Level: the output step (255 x t) >> 8 takes one off bright channels.
      {"level identity", kFilterLevel, {0, 255, 100, 0, 255}, Argb(3, 255, 1, 128), Argb(3, 254, 0, 127)},
      {"level gamma 2", kFilterLevel, {0, 255, 200, 0, 255}, Argb(3, 64, 0, 255), Argb(3, 126, 0, 254)},
      {"level minimum above maximum", kFilterLevel, {100, 50, 100, 0, 255}, Argb(3, 49, 50, 200),
       Argb(3, 0, 254, 254)},
      {"level equal bounds step", kFilterLevel, {100, 100, 100, 0, 255}, Argb(3, 99, 100, 101), Argb(3, 0, 254, 254)},
      {"level output inverted", kFilterLevel, {0, 255, 100, 200, 100}, Argb(3, 0, 128, 255), Argb(3, 100, 100, 100)},
      {"level gamma 0", kFilterLevel, {0, 255, 0, 0, 255}, Argb(3, 128, 255, 0), Argb(3, 0, 254, 0)},
  };
  // Each case gets its own one-pixel graphic, deleted afterwards, so no case reads a pixel left by
  // another.
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int g = MakeGraphic(1, 1);
    ASSERT_GT(g, 0);
    PutPixel(g, 0, 0, c.input);
    // ApplyGraphicFilter always takes eight ints. Arguments a type does not use, such as bright
    // clip's colour when its fill flag is 0, go in as zero.
    std::vector<int> a = c.args;
    a.resize(8, 0);
    EXPECT_EQ(0, ApplyGraphicFilter(g, c.type, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
    // On failure the actual pixel is printed in hex, so the bytes can be compared with Argb's
    // layout.
    EXPECT_EQ(c.expected, GetPixel(g, 0, 0)) << std::hex << GetPixel(g, 0, 0);
    DeleteGraphic(g);
  }
}

// Inverting is 255 minus each colour byte with alpha kept. Doing it twice gives 255 - (255 - c) =
// c for every byte.
TEST_F(GraphicFilterTest, InvertTwiceGivesThePictureBack) {
  const int g = MakePicture(7, 5, [](int x, int y) { return Noise(x, y); });
  const std::vector<std::uint32_t> before = Pixels(g);
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterInvert));
  // Checking that the first pass changed the picture keeps the final equality from also passing
  // for a filter that does nothing.
  EXPECT_NE(before, Pixels(g));
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterInvert));
  EXPECT_EQ(before, Pixels(g));
  DeleteGraphic(g);
}

// The 16-bit cases flip all sixteen bits, as with 0xF800 to 0x07FF. The 32-bit graphic without
// alpha flips only the low 24 bits and keeps its top byte 0xFF.
TEST_F(GraphicFilterTest, FiltersWorkOnSixteenAndThirtyTwoBitGraphicsWithoutAlpha) {
  struct Case {
    int bits;
    std::uint32_t raw, inverted;
  } cases[] = {{16, 0xF800, 0x07FF}, {16, 0x001F, 0xFFE0}, {32, 0xFF102030, 0xFFEFDFCF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const int g = MakeGraphic(2, 1, c.bits, 0);
    ASSERT_GT(g, 0);
    // The pixels are written raw because PutPixel assumes 4 bytes per pixel, which does not hold
    // for the 16-bit format.
    const MEMIMG& m = LookUpGraphicHandle(g, 0)->SoftImage;
    const int bytes = c.bits / 8;
    // Copies the first `bytes` bytes of raw into both pixels, which on a little-endian host are
    // its low bits. The second pixel is then read back, so the stride of the format is exercised
    // too.
    for (int x = 0; x < 2; ++x) std::memcpy(m.Pixels + x * bytes, &c.raw, bytes);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterInvert));
    std::uint32_t out = 0;
    std::memcpy(&out, m.Pixels + bytes, bytes);
    EXPECT_EQ(c.inverted, out) << std::hex << out;
    DeleteGraphic(g);
  }
}

// The HSB steps written out plainly, with their divisions, for one pixel (bytes B, G, R, A).
void ReferenceHsbPixel(const std::uint8_t* in, std::uint8_t* out, int mode, int hue, int saturation, int brightness) {
  // The hue becomes a fraction of a turn, clamped to plus or minus half a turn when shifting and
  // to 0..1 when setting. It is then counted in 1536 steps, six sectors of 256: 120 degrees gives
  // 512.
  float hn = static_cast<float>(hue) / 360.0f;
  hn = mode == 0 ? std::clamp(hn, -0.5f, 0.5f) : std::clamp(hn, 0.0f, 1.0f);
  const int hi = static_cast<int>(hn * 6.0f * 256.0f);
  // Saturation from -255..255 becomes -1..1, and positive values are stretched five times. The
  // factor sf is then 0 for -255, 256 for 0 (no change) and 1536 for 255.
  float s = std::clamp(static_cast<float>(saturation) * 100.0f / 255.0f / 100.0f, -1.0f, 1.0f);
  if (s > 0) s *= 5.0f;
  const int sf = static_cast<int>(s * 256.0f) + 256;
  // Brightness from -255..255 becomes bi in -256..256. The clamp is what keeps 100000 from
  // wrapping a byte. A positive bi moves each channel toward 255 by bi/256, and a negative one
  // scales it by (bi + 256)/256.
  const float b = std::clamp(static_cast<float>(brightness) * 100.0f / 255.0f / 100.0f, -1.0f, 1.0f);
  const int bi = static_cast<int>(b * 256.0f);
  int c[3] = {in[2], in[1], in[0]};
  for (int& v : c) v = bi > 0 ? v + (((255 - v) * bi) >> 8) : (v * (bi + 256)) >> 8;
  // Integer HSL: lightness is the mean of max and min. Saturation is on a 0..256 scale, with
  // separate denominators for the dark and the light half. Pure red gives l = 127 and sat = 255 x
  // 256 / 255 = 256.
  const int mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
  const int l = (mx + mn) >> 1;
  int sat = 0, h = 0;
  if (mx != mn) sat = l <= 128 ? (mx - mn) * 256 / (mx + mn) : (mx - mn) * 256 / (512 - mx - mn);
  // Setting the hue discards the pixel's own hue. A full turn of 1536 wraps to 0, which is why
  // setting 360 on green gives red.
  if (mode == 1) {
    h = hi >= 1536 ? hi - 1536 : hi;
  } else {
    // Finds the existing hue from whichever channel is largest, offsetting each sector by 512. It
    // then adds the shift and wraps the sum back into 0..1535.
    if (mx != mn) {
      const int d = mx - mn;
      const int r = (mx - c[0]) * 256 / d, g = (mx - c[1]) * 256 / d, bb = (mx - c[2]) * 256 / d;
      h = c[0] == mx ? bb - g : (c[1] == mx ? r - bb + 512 : g - r + 1024);
      if (h < 0) h += 1536;
    }
    h += hi;
    if (h < 0) h += 1536;
    if (h >= 1536) h -= 1536;
  }
  // The scaled saturation is capped at 256. A grey pixel has sat 0, so no factor can give it
  // colour.
  const int s2 = std::min(256, (sf * sat) >> 8);
  // h >> 8 picks one of six sectors, and its low byte is the position within it. Each row of pure
  // is that sector's fully saturated colour.
  const int f = h & 255;
  const int pure[6][3] = {{255, f, 0}, {255 - f, 255, 0}, {0, 255, f}, {0, 255 - f, 255}, {f, 0, 255}, {255, 0, 255 - f}};
  int o[3] = {pure[h >> 8][0], pure[h >> 8][1], pure[h >> 8][2]};
  // First moves the pure colour toward 128 by the saturation lost, then scales it by lightness.
  // For red, l = 127 gives 2 x 127 x 255 >> 8 = 253. This is why the identity cases end at 253.
  for (int& v : o) {
    v += ((128 - v) * (256 - s2)) >> 8;
    v = l <= 128 ? (2 * l * v) >> 8 : v + (((255 - v) * (l - 128) * 2) >> 8);
  }
  // The result is written back in B, G, R order, matching the input bytes, and alpha is copied
  // unchanged.
  out[0] = static_cast<std::uint8_t>(o[2]);
  out[1] = static_cast<std::uint8_t>(o[1]);
  out[2] = static_cast<std::uint8_t>(o[0]);
  out[3] = in[3];
}

TEST_F(GraphicFilterTest, HsbMatchesThePlainStepsOverManyColours) {
  constexpr int kW = 256, kH = 256;
  const int g = MakeGraphic(kW, kH);
  struct Setting {
    int mode, hue, saturation, brightness;
  } settings[] = {{0, 0, 0, 0}, {0, 40, 30, -20}, {0, -170, -90, 60}, {0, 180, 255, 255}, {1, 300, 120, -255},
                  {1, 0, -255, 10}, {1, 359, 7, -3}};
  for (const Setting& st : settings) {
    // Setting values appear in every failure message, since all settings share one graphic.
    SCOPED_TRACE(testing::Message() << st.mode << " " << st.hue << " " << st.saturation << " " << st.brightness);
    // Every pair of red and green, with blue and alpha from noise.
    std::vector<std::uint32_t> input(kW * kH);
    // Over the 256 x 256 pixels, red runs through the low byte of i and green through the high
    // byte, so every red and green pair occurs once. The noise is seeded by the setting, so each
    // setting also sees different blue and alpha.
    for (int i = 0; i < kW * kH; ++i) {
      const std::uint32_t n = Noise(i, st.hue, st.saturation + 300);
      input[i] = Argb(n & 0xFF, i & 0xFF, (i >> 8) & 0xFF, (n >> 8) & 0xFF);
      PutPixel(g, i % kW, i / kW, input[i]);
    }
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterHsb, st.mode, st.hue, st.saturation, st.brightness));
    for (int i = 0; i < kW * kH; ++i) {
      std::uint32_t expected;
      ReferenceHsbPixel(reinterpret_cast<const std::uint8_t*>(&input[i]), reinterpret_cast<std::uint8_t*>(&expected),
                        st.mode, st.hue, st.saturation, st.brightness);
      // ASSERT stops at the first mismatching pixel instead of reporting thousands. The message
      // gives the index and the input colour.
      ASSERT_EQ(expected, GetPixel(g, i % kW, i / kW)) << "pixel " << i << " from " << std::hex << input[i];
    }
  }
  DeleteGraphic(g);
}

// ---------------------------------------------------------------------------------------------------------------
// Gauss blur

// The blur written out plainly: per pixel and byte, clamped neighbours, integer weights.
std::vector<std::uint8_t> ReferenceGauss(const std::vector<std::uint8_t>& in, int w, int h, int width, float s) {
  // The normalised width gives n weights per side. The centre weight is counted once in the sum
  // and each other weight twice, so the whole kernel sums to one before it is converted to fixed
  // point.
  const int n = width / 2;
  float wf[16];
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    wf[i] = std::exp(-0.5f * static_cast<float>(i * i) / s);
    sum += i == 0 ? wf[i] : 2 * wf[i];
  }
  int W[16];
  // The weights become 16.16 fixed point and are truncated, so a byte can end a little low after a
  // pass.
  for (int i = 0; i < n; ++i) W[i] = static_cast<int>(wf[i] / sum * 65536.0f);
  // One pass along one axis, for each pixel and each byte, alpha included. Every weight past the
  // centre covers two adjacent pixels on each side and is halved at the end (acc >> 1). Width 8
  // has n = 4, so the outermost offsets are plus and minus 6.
  auto pass = [&](const std::vector<std::uint8_t>& src, bool horizontal) {
    std::vector<std::uint8_t> out(src.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          auto c = [&](int j) {
            // Neighbours past an edge are clamped to the edge pixel, so a one-pixel-wide picture
            // blurs horizontally into itself.
            int xx = horizontal ? std::clamp(x + j, 0, w - 1) : x;
            int yy = horizontal ? y : std::clamp(y + j, 0, h - 1);
            return static_cast<int>(src[(yy * w + xx) * 4 + ch]);
          };
          int acc = 0;
          for (int k = 1; k < n; ++k) acc += W[k] * (c(-2 * k + 1) + c(-2 * k) + c(2 * k - 1) + c(2 * k));
          out[(y * w + x) * 4 + ch] = static_cast<std::uint8_t>((c(0) * W[0] + (acc >> 1)) >> 16);
        }
    return out;
  };
  // Horizontal first, then vertical. The intermediate result is stored as bytes, so truncation
  // happens twice, as it would between two real passes.
  return pass(pass(in, true), false);
}

TEST_F(GraphicFilterTest, GaussBlurMatchesThePlainSeparableBlur) {
  struct Case {
    int width, strength, w, h;
  } cases[] = {{8, 100, 13, 9}, {5, 50, 3, 17}, {12, 300, 20, 6}, {16, 1000, 1, 5}, {100, 2000, 40, 3},
               {32, 700, 9, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.strength << " " << c.w << "x" << c.h);
    const int g = MakePicture(c.w, c.h, [](int x, int y) { return Noise(x, y, 7); });
    // The noise picture is copied as raw bytes, in the same host order the graphic holds, so the
    // reference and the filter read the same input.
    std::vector<std::uint8_t> bytes(c.w * c.h * 4);
    std::vector<std::uint32_t> before = Pixels(g);
    std::memcpy(bytes.data(), before.data(), bytes.size());
    const std::vector<std::uint8_t> expected =
        ReferenceGauss(bytes, c.w, c.h, NormalizeGaussWidth(c.width), static_cast<float>(c.strength) / 100.0f);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, c.width, c.strength));
    std::vector<std::uint32_t> after = Pixels(g);
    // Compared byte for byte over the whole picture, alpha included.
    ASSERT_EQ(0, std::memcmp(expected.data(), after.data(), expected.size()));
    DeleteGraphic(g);
  }
}

TEST_F(GraphicFilterTest, GaussWidthsNormaliseAndReachAsFarAsTheirTaps) {
  struct Case {
    int width, normalised, reach;
  } cases[] = {{0, 8, 6}, {5, 8, 6}, {8, 8, 6}, {9, 16, 14}, {12, 16, 14}, {16, 16, 14}, {17, 32, 30}, {100, 32, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Widths up to 8 become 8, 9 to 16 become 16, and anything larger becomes 32. The reach is
    // twice the last weight index: 2 x 3, 2 x 7 and 2 x 15.
    EXPECT_EQ(c.normalised, NormalizeGaussWidth(c.width));
    // One bright pixel in a black row: the blur reaches exactly `reach` pixels to either side.
    const int w = 2 * 31 + 1;
    const int g = MakePicture(w, 1, [w](int x, int) { return x == w / 2 ? Argb(255, 255, 255, 255) : 0u; });
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, c.width, 100000));
    // Only the blue byte is checked near the edge, since one nonzero channel is enough to show the
    // tap arrived.
    EXPECT_NE(0u, GetPixel(g, w / 2 + c.reach, 0) & 0xFF);
    EXPECT_NE(0u, GetPixel(g, w / 2 - c.reach, 0) & 0xFF);
    // One pixel past the reach, the whole value must still be zero, alpha included.
    EXPECT_EQ(0u, GetPixel(g, w / 2 + c.reach + 1, 0));
    EXPECT_EQ(0u, GetPixel(g, w / 2 - c.reach - 1, 0));
    DeleteGraphic(g);
  }
}

TEST_F(GraphicFilterTest, GaussStrengthZeroLeavesThePictureAndTheWeightsAlone) {
  const int g = MakePicture(6, 6, [](int x, int y) { return Noise(x, y); });
  const int other = MakeGraphic(6, 6);
  const std::vector<std::uint32_t> before = Pixels(g);
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, 8, 100));
  // A copy of the cache after a real blur, so a strength of 0 can be shown to leave both the build
  // count and every weight untouched.
  const FilterGaussWeights cached = GaussWeightCache;
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, 8, 0));
  EXPECT_EQ(cached.BuildCount, GaussWeightCache.BuildCount);
  EXPECT_EQ(0, std::memcmp(cached.Weights, GaussWeightCache.Weights, sizeof cached.Weights));
  // Into another graphic strength 0 copies.
  const std::vector<std::uint32_t> blurred = Pixels(g);
  // The earlier blur must have changed the picture. Otherwise the copy check below could not tell
  // copying from blurring.
  EXPECT_NE(before, blurred);
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterGauss, 8, 0);
  // Run in filter mode from g into another graphic with strength 0. The destination then holds g's
  // pixels exactly.
  ASSERT_EQ(0, RunGraphicFilter(0, g, -1, other, 0, kFilterGauss, 0, 0, 6, 6, 0, 0, 0, 0, 0, &p));
  EXPECT_EQ(blurred, Pixels(other));
  DeleteGraphic(g);
  DeleteGraphic(other);
}

TEST_F(GraphicFilterTest, GaussWeightsAreRebuiltOnlyWhenStrengthOrWidthChange) {
  const int g = MakePicture(4, 4, [](int x, int y) { return Noise(x, y); });
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, 8, 100));
  // The build count after the first blur is the baseline. Each later step adds 1 only when it
  // expects a rebuild.
  const int builds = GaussWeightCache.BuildCount;
  // Width 8 with s = 1: w = 1, e^-0.5, e^-2, e^-4.5 before normalisation.
  const float sum = 1 + 2 * (std::exp(-0.5f) + std::exp(-2.0f) + std::exp(-4.5f));
  // Weights[0] and Weights[3] hold the normalised float weights, not the fixed-point ones the blur
  // computes with.
  EXPECT_FLOAT_EQ(1 / sum, GaussWeightCache.Weights[0]);
  EXPECT_FLOAT_EQ(std::exp(-4.5f) / sum, GaussWeightCache.Weights[3]);
  struct Step {
    int width, strength, rebuilt;
  } steps[] = {{8, 100, 0}, {5, 100, 0}, {8, 101, 1}, {8, 101, 0}, {16, 101, 1}, {16, 101, 0}};
  int expected = builds;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.width << " " << s.strength);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGauss, s.width, s.strength));
    expected += s.rebuilt;
    EXPECT_EQ(expected, GaussWeightCache.BuildCount);
  }
  DeleteGraphic(g);
}

TEST_F(GraphicFilterTest, LevelTableIsRebuiltOnlyWhenTheGammaChanges) {
  const int g = MakePicture(2, 2, [](int x, int y) { return Noise(x, y); });
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterLevel, 0, 255, 100, 0, 255));
  // The baseline is read after the first run, so only the steps below count toward the expected
  // total.
  int expected = LevelSoftwareTable.BuildCount;
  struct Step {
    int gamma, minimum, rebuilt;
  } steps[] = {{100, 0, 0}, {100, 30, 0}, {101, 0, 1}, {101, 0, 0}, {0, 0, 1}, {-5, 0, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.gamma << " " << s.minimum);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterLevel, s.minimum, 255, s.gamma, 0, 255));
    expected += s.rebuilt;
    EXPECT_EQ(expected, LevelSoftwareTable.BuildCount);
  }
  // Gamma 0 and below are raised to 0.001: the curve's exponent is 1000.
  EXPECT_FLOAT_EQ(0.001f, LevelSoftwareTable.Gamma);
  // With that exponent, an input of 250 is (250/255)^1000, which rounds to 0, while 255 still maps
  // to 255.
  EXPECT_EQ(0, LevelSoftwareTable.Table[250]);
  EXPECT_EQ(255, LevelSoftwareTable.Table[255]);
  DeleteGraphic(g);
}

// ---------------------------------------------------------------------------------------------------------------
// Down-scale

TEST_F(GraphicFilterTest, DownScaleAveragesBlocksByTheNormalisedFactor) {
  struct Case {
    int factor, effective;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {100, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    // Factors 0 to 2 become 2, 3 and 4 become 4, and anything larger becomes 8.
    EXPECT_EQ(c.effective, NormalizeDownScaleFactor(c.factor));
    const int g = MakePicture(10, 10, [](int x, int y) { return Noise(x, y, 3); });
    const std::vector<std::uint32_t> before = Pixels(g);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterDownScale, c.factor));
    // Only the top-left n x n reduced pixels are written, for example 2 x 2 at factor 4 on 10 x
    // 10. Each is a block's channel sum shifted right by log2(f x f): by 2, 4 or 6.
    const int f = c.effective, n = 10 / f, shift = f == 2 ? 2 : (f == 4 ? 4 : 6);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        std::uint32_t expected = before[y * 10 + x];
        if (x < n && y < n) {
          expected = 0;
          for (int ch = 0; ch < 4; ++ch) {
            int sum = 0;
            for (int yy = 0; yy < f; ++yy)
              for (int xx = 0; xx < f; ++xx) sum += (before[(y * f + yy) * 10 + x * f + xx] >> (8 * ch)) & 0xFF;
            expected |= static_cast<std::uint32_t>(sum >> shift) << (8 * ch);
          }
        }
        // Pixels outside the reduced area must still hold their original values.
        ASSERT_EQ(expected, GetPixel(g, x, y)) << x << "," << y;
      }
    DeleteGraphic(g);
  }
}

TEST_F(GraphicFilterTest, DownScaleOfATwoByTwoBlockTruncatesTheMean) {
  const std::uint32_t block[4] = {Argb(40, 30, 20, 10), Argb(41, 31, 21, 11), Argb(42, 32, 22, 12),
                                  Argb(43, 33, 23, 13)};
  const int g = MakePicture(2, 2, [&](int x, int y) { return block[y * 2 + x]; });
  ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterDownScale, 2));
  // Each channel's mean is truncated. Alpha 40 to 43 sums to 166, and 166 >> 2 = 41 (the true mean
  // is 41.5). Red sums to 126, giving 31.
  EXPECT_EQ(Argb(41, 31, 21, 11), GetPixel(g, 0, 0));
  // Only one reduced pixel exists, so the top-right source pixel is left as it was.
  EXPECT_EQ(block[1], GetPixel(g, 1, 0));
  // A source narrower than the factor leaves the destination unchanged.
  const int narrow = MakePicture(3, 8, [](int x, int y) { return Noise(x, y); });
  const std::vector<std::uint32_t> before = Pixels(narrow);
  ASSERT_EQ(0, ApplyGraphicFilter(narrow, kFilterDownScale, 4));
  EXPECT_EQ(before, Pixels(narrow));
  DeleteGraphic(g);
  DeleteGraphic(narrow);
}

// ---------------------------------------------------------------------------------------------------------------
// Gradient map

TEST_F(GraphicFilterTest, GradientMapLooksUpTheFirstRowByLuminance) {
  // Only row 0 holds the gradient, with pixel x being Argb(200, x, 255 - x, x / 2). Row 1 is black
  // and is never looked up, because the map reads the first row only.
  const int wide = MakePicture(256, 2, [](int x, int y) { return y == 0 ? Argb(200, x, 255 - x, x / 2) : 0u; });
  // A three-pixel gradient whose red grows by 10 per pixel, to show the index is scaled to the
  // gradient's width.
  const int narrow = MakePicture(3, 1, [](int x, int) { return Argb(255, 10 * (x + 1), 0, 0); });
  struct Case {
    const char* name;
    int gradient, reverse;
    std::uint32_t input, expected;
  } cases[] = {
      {"white takes pixel 254", wide, 0, Argb(1, 255, 255, 255), Argb(200, 254, 1, 127)},
      {"black takes pixel 0", wide, 0, Argb(1, 0, 0, 0), Argb(200, 0, 255, 0)},
      {"reversed black takes the last", wide, 1, Argb(1, 0, 0, 0), Argb(200, 255, 0, 127)},
      {"reversed white", wide, 1, Argb(1, 255, 255, 255), Argb(200, 1, 254, 0)},
      {"narrow white", narrow, 0, Argb(1, 255, 255, 255), Argb(255, 30, 0, 0)},
      {"narrow mid", narrow, 0, Argb(1, 100, 100, 100), Argb(255, 20, 0, 0)},
      {"narrow reversed black", narrow, 1, Argb(1, 0, 0, 0), Argb(255, 30, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int g = MakeGraphic(1, 1);
    PutPixel(g, 0, 0, c.input);
    ASSERT_EQ(0, ApplyGraphicFilter(g, kFilterGradientMap, c.gradient, c.reverse));
    EXPECT_EQ(c.expected, GetPixel(g, 0, 0)) << std::hex << GetPixel(g, 0, 0);
    DeleteGraphic(g);
  }
  DeleteGraphic(wide);
  DeleteGraphic(narrow);
}

// ---------------------------------------------------------------------------------------------------------------
// Blends

// One pixel of the source and of the blend graphic blended into a fresh destination.
std::uint32_t BlendPixel(int type, std::uint32_t s, std::uint32_t b, int ratio, const int* selectors = nullptr) {
  // Fresh one-pixel graphics for each call. The destination starts at Argb(1, 2, 3, 4), so any
  // pixel the run writes is visible.
  const int source = MakePicture(1, 1, [s](int, int) { return s; });
  const int blend = MakePicture(1, 1, [b](int, int) { return b; });
  const int dest = MakePicture(1, 1, [](int, int) { return Argb(1, 2, 3, 4); });
  const int result = Blend(type, source, blend, dest, ratio, selectors);
  // A failed run returns a fixed marker value instead of the destination pixel, so the caller's
  // expectation fails rather than reading whatever was there.
  const std::uint32_t out = result == 0 ? GetPixel(dest, 0, 0) : 0xDEADBEEF;
  DeleteGraphic(source);
  DeleteGraphic(blend);
  DeleteGraphic(dest);
  return out;
}

TEST_F(GraphicFilterTest, LayerBlendsMixTheirValueByBlendAlphaAndRatio) {
  // F is worked out by hand from each mode's formula; the mix s + (((F - s) x ba x k) >> 16) is arithmetic.
  struct Case {
    const char* name;
    int type, s, b, f;
  } cases[] = {
      {"normal", kBlendNormal, 0, 255, 255},
      {"multiple", kBlendMultiple, 200, 100, 78},
      {"difference floors at 0", kBlendDifference, 10, 50, 0},
      {"difference", kBlendDifference, 50, 10, 40},
      {"add clamps", kBlendAdd, 200, 100, 255},
      {"screen", kBlendScreen, 100, 100, 162},
      {"overlay bright", kBlendOverlay, 200, 100, 188},
      {"overlay dark", kBlendOverlay, 50, 100, 39},
      {"dodge of 255", kBlendDodge, 10, 255, 255},
      {"dodge clamps", kBlendDodge, 100, 200, 255},
      {"dodge", kBlendDodge, 20, 55, 25},
      {"burn of 0", kBlendBurn, 200, 0, 0},
      {"burn toward zero", kBlendBurn, 200, 100, 116},
      {"darken", kBlendDarken, 200, 100, 100},
      {"lighten", kBlendLighten, 200, 100, 200},
      {"soft light dark", kBlendSoftLight, 128, 64, 90},
      {"soft light bright", kBlendSoftLight, 128, 200, 164},
      {"hard light bright", kBlendHardLight, 50, 200, 166},
      {"hard light dark", kBlendHardLight, 50, 100, 39},
      {"exclusion", kBlendExclusion, 200, 100, 143},
      {"exclusion of white", kBlendExclusion, 255, 255, 1},
  };
  // ratio is the run's ratio and ba is the blend pixel's alpha. Either at 0 leaves the source
  // value unchanged.
  struct Mix {
    int ratio, ba;
  } mixes[] = {{255, 255}, {128, 255}, {255, 77}, {0, 255}, {255, 0}};
  for (const Case& c : cases) {
    for (const Mix& m : mixes) {
      SCOPED_TRACE(testing::Message() << c.name << " ratio " << m.ratio << " ba " << m.ba);
      // The ratio becomes a factor out of 256, truncated: 255 gives 256, 128 gives 128 (128.5
      // truncated) and 0 gives 0.
      const int k = static_cast<int>(static_cast<float>(m.ratio) / 255.0f * 256.0f);
      const int expected = c.s + (((c.f - c.s) * m.ba * k) >> 16);
      // Red carries the case; green and blue carry fixed bytes so that the channels stay apart.
      const std::uint32_t out = BlendPixel(c.type, Argb(99, c.s, c.s, c.s), Argb(m.ba, c.b, c.b, c.b), m.ratio);
      EXPECT_EQ(Argb(99, expected, expected, expected), out) << std::hex << out;
    }
  }
  // Spelled out once: normal at ratio 255 of s = 0 and b = 255 gives 254.
  EXPECT_EQ(Argb(10, 254, 254, 254), BlendPixel(kBlendNormal, Argb(10, 0, 0, 0), Argb(255, 255, 255, 255), 255));
  // Difference of 10 and 50: (-10 x 255 x 256) >> 16 is -10, not -9.
  EXPECT_EQ(Argb(10, 0, 0, 0), BlendPixel(kBlendDifference, Argb(10, 10, 10, 10), Argb(255, 50, 50, 50), 255));
}

TEST_F(GraphicFilterTest, AlphaChannelBlendsFollowTheirFormulas) {
  struct Case {
    const char* name;
    int type, ratio;
    std::uint32_t s, b, expected;
  } cases[] = {
      {"normal alpha over nothing", kBlendNormalAlphaCh, 255, Argb(0, 9, 9, 9), Argb(255, 200, 100, 50),
       Argb(255, 200, 100, 50)},
      {"normal alpha of nothing", kBlendNormalAlphaCh, 255, Argb(255, 100, 50, 25), Argb(0, 200, 200, 200),
       Argb(255, 100, 50, 25)},
      {"normal alpha halves", kBlendNormalAlphaCh, 255, Argb(128, 100, 100, 100), Argb(128, 200, 200, 200),
       Argb(192, 166, 166, 166)},
      {"normal alpha left unwritten", kBlendNormalAlphaCh, 255, Argb(0, 100, 50, 25), Argb(0, 200, 200, 200), 0},
      {"normal alpha ratio 0 unwritten", kBlendNormalAlphaCh, 0, Argb(0, 100, 50, 25), Argb(255, 200, 200, 200),
       0},
      {"add alpha halves", kBlendAddAlphaCh, 255, Argb(128, 100, 100, 100), Argb(128, 200, 200, 200),
       Argb(192, 200, 200, 200)},
      {"add alpha clamps", kBlendAddAlphaCh, 255, Argb(255, 250, 250, 250), Argb(255, 250, 250, 250),
       Argb(255, 255, 255, 255)},
      {"add alpha left unwritten", kBlendAddAlphaCh, 255, Argb(0, 100, 50, 25), Argb(0, 200, 200, 200), 0},
      {"multiple alpha only", kBlendMultipleAOnly, 255, Argb(200, 1, 2, 3), Argb(100, 9, 9, 9),
       Argb(78, 1, 2, 3)},
      {"multiple alpha only ratio 0", kBlendMultipleAOnly, 0, Argb(200, 1, 2, 3), Argb(100, 9, 9, 9),
       Argb(200, 1, 2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t out = BlendPixel(c.type, c.s, c.b, c.ratio);
    EXPECT_EQ(c.expected, out) << std::hex << out;
  }
}

TEST_F(GraphicFilterTest, RgbaMixTakesEachChannelFromTheSelectedOne) {
  const std::uint32_t s = Argb(4, 1, 2, 3), b = Argb(40, 10, 20, 30);
  struct Case {
    int sel[4];
    std::uint32_t expected;
  } cases[] = {
      {{0, 1, 2, 3}, s},
      {{4, 5, 6, 7}, b},
      {{0, 1, 2, 7}, Argb(40, 1, 2, 3)},
      {{4, 5, 6, 3}, Argb(4, 10, 20, 30)},
      {{2, 1, 0, 3}, Argb(4, 3, 2, 1)},
      {{0, 5, 2, 3}, Argb(4, 1, 20, 3)},
      {{7, 3, 4, 0}, Argb(1, 40, 4, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sel[0] << c.sel[1] << c.sel[2] << c.sel[3]);
    // The ratio does not matter to the mix.
    EXPECT_EQ(c.expected, BlendPixel(kBlendRgbaMix, s, b, 0, c.sel));
    EXPECT_EQ(c.expected, BlendPixel(kBlendRgbaMix, s, b, 255, c.sel));
  }
}

TEST_F(GraphicFilterTest, BlendGraphicIsPlacedOrStretchedAndReadWithinItsEdges) {
  // Four distinct opaque colours, so every destination pixel shows which blend pixel it was read
  // from.
  const std::uint32_t b[4] = {Argb(255, 0, 0, 0), Argb(255, 255, 0, 0), Argb(255, 0, 255, 0), Argb(255, 0, 0, 255)};
  const int blend4 = MakePicture(4, 1, [&](int x, int) { return b[x]; });
  const int blend2 = MakePicture(2, 1, [&](int x, int) { return x == 0 ? Argb(255, 0, 0, 0) : Argb(255, 255, 0, 0); });
  const int source = MakePicture(6, 1, [](int, int) { return Argb(255, 9, 9, 9); });
  const int dest = MakeGraphic(6, 1);
  // Selectors 4 to 7 copy the blend pixel as it is, so the destination shows exactly where the
  // blend graphic was sampled.
  const int copyBlend[4] = {4, 5, 6, 7};
  // Placed 1:1 from (-1, 0): the pixels left of and right of the blend graphic repeat its edges.
  ASSERT_EQ(0, Blend(kBlendRgbaMix, source, blend4, dest, 255, copyBlend, -1, 0, 1));
  EXPECT_EQ((std::vector<std::uint32_t>{b[0], b[0], b[1], b[2], b[3], b[3]}), Pixels(dest));
  // Placed far beyond the blend graphic, with rows below it: only edge pixels, no read past it.
  ASSERT_EQ(0, Blend(kBlendRgbaMix, source, blend4, dest, 255, copyBlend, 100, 50, 1));
  EXPECT_EQ(std::vector<std::uint32_t>(6, b[3]), Pixels(dest));
  // A blend position at the end of the int range, moved further by the clipping, still reads the edge; the
  // source's first two columns are clipped away and land at 2.
  for (int x = 0; x < 6; ++x) PutPixel(dest, x, 0, 0);
  // The source rectangle starts at x = -2. Clipping moves it to 0, moves the destination by 2, and
  // pushes the blend position past INT_MAX.
  ASSERT_EQ(0, RunGraphicFilter(1, source, blend4, dest, 255, kBlendRgbaMix, -2, 0, 6, 1, INT_MAX, 0, 1, 0, 0,
                                [&] {
                                  // The params are static so the pointer the lambda returns stays
                                  // valid while RunGraphicFilter uses it.
                                  static GraphicFilterParams p;
                                  MakeGraphicFilterParams(&p, 1, kBlendRgbaMix, 4, 5, 6, 7);
                                  return &p;
                                }()));
  EXPECT_EQ((std::vector<std::uint32_t>{0, 0, b[3], b[3], b[3], b[3]}), Pixels(dest));
  // Stretched: 2 pixels over 4, bilinear at texel centres.
  const int source4 = MakePicture(4, 1, [](int, int) { return 0u; });
  const int dest4 = MakeGraphic(4, 1);
  // Mode 0 stretches the blend graphic over the rectangle. With 2 pixels over 4, destination x
  // samples at (x + 0.5) x 2 / 4 - 0.5: x = 1 gives 0.25 of 255, which is 64, and x = 2 gives
  // 0.75, which is 191. The ends clamp to the edge texels.
  ASSERT_EQ(0, Blend(kBlendRgbaMix, source4, blend2, dest4, 255, copyBlend));
  EXPECT_EQ((std::vector<std::uint32_t>{Argb(255, 0, 0, 0), Argb(255, 64, 0, 0), Argb(255, 191, 0, 0),
                                        Argb(255, 255, 0, 0)}),
            Pixels(dest4));
  // Stretched over a rectangle of its own size it is read 1:1.
  ASSERT_EQ(0, Blend(kBlendRgbaMix, source4, blend4, dest4, 255, copyBlend));
  EXPECT_EQ((std::vector<std::uint32_t>{b[0], b[1], b[2], b[3]}), Pixels(dest4));
  for (int g : {blend4, blend2, source, dest, source4, dest4}) DeleteGraphic(g);
}

// ---------------------------------------------------------------------------------------------------------------
// The dispatcher

TEST_F(GraphicFilterTest, InvalidInputGivesMinusOneAndChangesNothing) {
  // Two different noise pictures, so blends into g can be told apart from the picture g already
  // holds.
  const int g = MakePicture(4, 4, [](int x, int y) { return Noise(x, y); });
  const int other = MakePicture(4, 4, [](int x, int y) { return Noise(x, y, 2); });
  // A handle that existed and was then deleted, used wherever a stale graphic is wanted.
  const int gone = MakeGraphic(2, 2);
  DeleteGraphic(gone);
  const std::vector<std::uint32_t> before = Pixels(g);
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterInvert);
  // Left unfilled, because the only call that uses it is expected to refuse the unknown type.
  GraphicFilterParams mix;
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"filter type 11", [&] { return ApplyGraphicFilter(g, 11); }},
      {"filter type -1", [&] { return ApplyGraphicFilter(g, -1); }},
      {"deleted graphic", [&] { return ApplyGraphicFilter(gone, kFilterInvert); }},
      {"no handle", [&] { return ApplyGraphicFilter(-1, kFilterInvert); }},
      {"bright clip comparison 3", [&] { return ApplyGraphicFilter(g, kFilterBrightClip, 3, 128, 0); }},
      {"gradient map without gradient", [&] { return ApplyGraphicFilter(g, kFilterGradientMap, gone, 0); }},
      {"empty rectangle", [&] { return RunGraphicFilter(0, g, -1, g, 0, kFilterInvert, 2, 0, 2, 4, 0, 0, 0, 0, 0, &p); }},
      {"reversed rectangle",
       [&] { return RunGraphicFilter(0, g, -1, g, 0, kFilterInvert, 0, 3, 4, 1, 0, 0, 0, 0, 0, &p); }},
      {"deleted destination",
       [&] { return RunGraphicFilter(0, g, -1, gone, 0, kFilterInvert, 0, 0, 4, 4, 0, 0, 0, 0, 0, &p); }},
      {"no parameters",
       [&] { return RunGraphicFilter(0, g, -1, g, 0, kFilterInvert, 0, 0, 4, 4, 0, 0, 0, 0, 0, nullptr); }},
      {"blend type 17", [&] { return Blend(17, other, other, g, 255); }},
      {"blend type -1", [&] { return Blend(-1, other, other, g, 255); }},
      {"blend without blend graphic", [&] { return Blend(kBlendNormal, other, gone, g, 255); }},
      {"mix selector 8",
       [&] {
         const int sel[4] = {0, 1, 8, 3};
         return Blend(kBlendRgbaMix, other, other, g, 255, sel);
       }},
      {"mix selector -1",
       [&] {
         const int sel[4] = {-1, 1, 2, 3};
         return Blend(kBlendRgbaMix, other, other, g, 255, sel);
       }},
      {"blend arguments of an unknown type", [&] { return MakeGraphicFilterParams(&mix, 1, 17); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, c.run());
    // Each case must also leave g's pixels exactly as they were.
    EXPECT_EQ(before, Pixels(g));
  }
  DeleteGraphic(g);
  DeleteGraphic(other);
}

TEST_F(GraphicFilterTest, RectanglesThatClipToNothingGiveZeroAndChangeNothing) {
  const int g = MakePicture(8, 6, [](int x, int y) { return Noise(x, y); });
  const std::vector<std::uint32_t> before = Pixels(g);
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterInvert);
  struct Case {
    // A source rectangle and a destination position, in filter mode from g onto itself.
    int x1, y1, x2, y2, destX, destY;
  } cases[] = {
      {8, 0, 12, 6, 0, 0},    // right of the source
      {0, 6, 8, 9, 0, 0},     // below it
      {-5, 0, -1, 6, 0, 0},   // left of it
      {0, 0, 8, 6, 8, 0},     // past the destination
      {0, 0, 8, 6, 0, 6},
      {0, 0, 4, 6, -4, 0},    // the destination position eats the rectangle
      {0, 0, 8, 6, -10, -10},
      // The ends of the int range neither overflow nor reach a pixel.
      {INT_MIN, 0, INT_MAX, 6, 0, 0},
      {0, 0, INT_MAX, INT_MAX, INT_MIN, INT_MIN},
      {INT_MIN, INT_MIN, 8, 6, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2 << " at " << c.destX << ","
                                    << c.destY);
    // A rectangle that clips to nothing is not an error: the run succeeds and writes nothing.
    EXPECT_EQ(0, RunGraphicFilter(0, g, -1, g, 0, kFilterInvert, c.x1, c.y1, c.x2, c.y2, 0, 0, 0, c.destX, c.destY,
                                  &p));
    EXPECT_EQ(before, Pixels(g));
  }
  DeleteGraphic(g);
}

TEST_F(GraphicFilterTest, ClippingMovesTheDestinationWithTheSource) {
  const int source = MakePicture(60, 40, [](int x, int y) { return Noise(x, y); });
  const std::uint32_t fill = Argb(1, 2, 3, 4);
  struct Case {
    const char* name;
    int x1, y1, x2, y2, destX, destY;
    // The source rectangle left after clipping, and the destination pixel its top-left corner
    // lands on.
    int usedX1, usedY1, usedX2, usedY2, atX, atY;  // what is filtered and where it lands
  } cases[] = {
      {"negative source x", -10, 0, 50, 40, 0, 0, 0, 0, 50, 40, 10, 0},
      {"negative source y", 0, -3, 20, 10, 2, 0, 0, 0, 20, 10, 2, 3},
      {"negative destination", 0, 0, 30, 30, -5, -7, 5, 7, 30, 30, 0, 0},
      {"source past its right edge", 50, 0, 90, 5, 0, 0, 50, 0, 60, 5, 0, 0},
      {"destination too small", 0, 0, 60, 40, 40, 30, 0, 0, 24, 34, 40, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dest = MakePicture(64, 64, [fill](int, int) { return fill; });
    GraphicFilterParams p;
    MakeGraphicFilterParams(&p, 0, kFilterInvert);
    ASSERT_EQ(0, RunGraphicFilter(0, source, -1, dest, 0, kFilterInvert, c.x1, c.y1, c.x2, c.y2, 0, 0, 0, c.destX,
                                  c.destY, &p));
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        // Maps each destination pixel back to the source it would come from. Only pixels inside
        // the clipped rectangle are inverted, and all others must keep the fill.
        const int sx = x - c.atX + c.usedX1, sy = y - c.atY + c.usedY1;
        const bool inside = sx >= c.usedX1 && sx < c.usedX2 && sy >= c.usedY1 && sy < c.usedY2;
        // Inverting flips the colour bytes and keeps alpha, hence the XOR with 0x00FFFFFF.
        const std::uint32_t expected = inside ? GetPixel(source, sx, sy) ^ 0x00FFFFFFu : fill;
        ASSERT_EQ(expected, GetPixel(dest, x, y)) << x << "," << y;
      }
    DeleteGraphic(dest);
  }
  DeleteGraphic(source);
}

TEST_F(GraphicFilterTest, DownScaleClipsByItsReducedSize) {
  // 16x16 reduced by 4 at (2, 2) of a 5x5 destination: only 3x3 reduced pixels fit, from 12x12 source pixels.
  const int source = MakePicture(16, 16, [](int, int) { return Argb(4, 8, 12, 16); });
  const int dest = MakePicture(5, 5, [](int, int) { return 0u; });
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterDownScale, 4);
  ASSERT_EQ(0, RunGraphicFilter(0, source, -1, dest, 0, kFilterDownScale, 0, 0, 16, 16, 0, 0, 0, 2, 2, &p));
  // Pixels left of or above (2, 2) stay black. The clip leaves 3 x 3 reduced pixels, which exactly
  // fill the rest of the 5 x 5 destination.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(x >= 2 && y >= 2 ? Argb(4, 8, 12, 16) : 0u, GetPixel(dest, x, y)) << x << "," << y;
  DeleteGraphic(source);
  DeleteGraphic(dest);
}

TEST_F(GraphicFilterTest, BrightClipWithoutFillKeepsTheDestinationWhereItDrops) {
  // With comparison 5 and threshold 128, the 200 grey passes the comparison and the 50 grey does
  // not.
  const int source = MakePicture(2, 1, [](int x, int) { return x == 0 ? Argb(9, 200, 200, 200) : Argb(9, 50, 50, 50); });
  const int dest = MakePicture(2, 1, [](int, int) { return Argb(7, 1, 2, 3); });
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterBrightClip, 5, 128, 0);
  ASSERT_EQ(0, RunGraphicFilter(0, source, -1, dest, 0, kFilterBrightClip, 0, 0, 2, 1, 0, 0, 0, 0, 0, &p));
  // Without fill, the passing pixel is dropped and the destination keeps its own value there. The
  // other pixel is copied from the source.
  EXPECT_EQ(Argb(7, 1, 2, 3), GetPixel(dest, 0, 0));
  EXPECT_EQ(Argb(9, 50, 50, 50), GetPixel(dest, 1, 0));
  DeleteGraphic(source);
  DeleteGraphic(dest);
}

TEST_F(GraphicFilterTest, FilterArgumentsAreReadByTypeAndConverted) {
  GraphicFilterParams p;
  // Mono's Cb and Cr are scaled by 100 / 255, so 255 gives 100 and -51 gives -20.
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 0, kFilterMono, 255, -51));
  EXPECT_FLOAT_EQ(100.0f, p.MonoCb);
  EXPECT_FLOAT_EQ(-20.0f, p.MonoCr);
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 0, kFilterGauss, 16, 250));
  EXPECT_EQ(16, p.GaussWidth);
  EXPECT_FLOAT_EQ(2.5f, p.GaussStrength);
  // Any non-zero fill flag fills and brings its colour; a zero flag reads no colour.
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 0, kFilterBrightClip, 5, 100, 9, PackScreenColor(255, 0, 51), 102));
  EXPECT_EQ(1, p.ClipFill);
  EXPECT_FLOAT_EQ(100.0f, p.ClipThreshold);
  EXPECT_FLOAT_EQ(1.0f, p.ClipFillColor[0]);
  EXPECT_FLOAT_EQ(0.0f, p.ClipFillColor[1]);
  EXPECT_FLOAT_EQ(0.2f, p.ClipFillColor[2]);
  EXPECT_FLOAT_EQ(0.4f, p.ClipFillColor[3]);
  // HSB saturation and brightness are scaled by 100 / 255, while the hue stays in degrees.
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 0, kFilterHsb, 1, 90, 255, -255));
  EXPECT_EQ(1, p.HsbMode);
  EXPECT_FLOAT_EQ(90.0f, p.HsbHue);
  EXPECT_FLOAT_EQ(100.0f, p.HsbSaturation);
  EXPECT_FLOAT_EQ(-100.0f, p.HsbBrightness);
  // The gamma argument is divided by 100 (150 becomes 1.5), and the output minimum is kept as
  // given.
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 0, kFilterLevel, 10, 200, 150, 20, 220));
  EXPECT_FLOAT_EQ(1.5f, p.LevelGamma);
  EXPECT_FLOAT_EQ(20.0f, p.LevelOutMin);
  ASSERT_EQ(0, MakeGraphicFilterParams(&p, 1, kBlendRgbaMix, 7, 6, 5, 4));
  EXPECT_EQ(4, p.MixSelectors[3]);
  EXPECT_EQ(-1, MakeGraphicFilterParams(&p, 0, 11));
}

TEST_F(GraphicFilterTest, PassPlanFollowsTheTypeThePositionsAndTheInPlaceSelfTest) {
  // gaussOff keeps a strength of zero. gaussOn sets it to one, and hsbSet selects setting the hue
  // instead of shifting it.
  GraphicFilterParams none{}, hsbSet{}, gaussOff{}, gaussOn{};
  hsbSet.HsbMode = 1;
  gaussOn.GaussStrength = 1.0f;
  struct Case {
    const char* name;
    int type;
    const GraphicFilterParams* params;
    int moved, sourceIsDest, inPlace, shaders;
    // The expected number of passes, and whether a separate work surface is needed.
    int passes, work;
  } cases[] = {
      {"gauss on the device", kFilterGauss, &gaussOn, 0, 1, 1, 1, 2, 1},
      {"gauss in software", kFilterGauss, &gaussOn, 0, 1, 1, 0, 1, 1},
      {"gauss without strength", kFilterGauss, &gaussOff, 0, 0, 1, 1, 1, 1},
      {"hsb shift", kFilterHsb, &none, 0, 1, 1, 1, 2, 0},
      {"hsb set", kFilterHsb, &hsbSet, 0, 1, 1, 1, 1, 0},
      {"hsb in software", kFilterHsb, &none, 0, 1, 1, 0, 1, 0},
      {"invert in place", kFilterInvert, &none, 0, 1, 1, 1, 1, 0},
      {"invert without the self-test", kFilterInvert, &none, 0, 1, 0, 1, 1, 1},
      {"invert moved", kFilterInvert, &none, 1, 0, 1, 1, 1, 1},
      {"down-scale onto itself", kFilterDownScale, &none, 0, 1, 1, 1, 1, 1},
      {"down-scale elsewhere", kFilterDownScale, &none, 0, 0, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterPassPlan plan =
        PlanGraphicFilterPasses(0, c.type, c.params, 0, 0, c.moved, 0, c.sourceIsDest, c.inPlace, c.shaders);
    EXPECT_EQ(c.passes, plan.PassCount);
    EXPECT_EQ(c.work, plan.WorkFlag);
  }
  // Each blend type plans one pass without a work surface, whatever its type.
  for (int type = 0; type < kBlendTypeCount; ++type) {
    const FilterPassPlan plan = PlanGraphicFilterPasses(1, type, &none, 0, 0, 0, 0, 0, 1, 1);
    EXPECT_EQ(1, plan.PassCount);
    EXPECT_EQ(0, plan.WorkFlag);
  }
}

TEST_F(GraphicFilterTest, PassOutputsCopyBackAndLaterSourcesFollowTheWorkSlots) {
  struct Case {
    const char* name;
    int pass, passes, work, sourceIsGraphic, destIsSource, destIsTarget;
    FilterPassOutput expected;
  } cases[] = {
      {"two passes, first", 0, 2, 1, 1, 0, 1, kPassOutputWorkSlot0},
      {"two passes, second into another target", 1, 2, 1, 1, 0, 1, kPassOutputDestination},
      {"two passes, second onto itself", 1, 2, 1, 1, 1, 1, kPassOutputWorkSlot1},
      {"one pass in place", 0, 1, 0, 1, 1, 1, kPassOutputDestination},
      {"one pass without the self-test", 0, 1, 1, 1, 1, 1, kPassOutputWorkSlot1},
      {"into a plain texture", 0, 1, 0, 1, 0, 0, kPassOutputWorkSlot1},
      // A shadow map counts as a draw target: a single pass draws into it.
      {"shadow map source, one pass", 0, 1, 1, 0, 1, 1, kPassOutputDestination},
      {"graphic into a shadow map", 0, 1, 0, 1, 0, 1, kPassOutputDestination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected,
              ChooseFilterPassOutput(c.pass, c.passes, c.work, c.sourceIsGraphic, c.destIsSource, c.destIsTarget));
  }
  // Copy-back only for a result that lies elsewhere, never onto itself and never after a failure.
  EXPECT_EQ(1, NeedsFilterCopyBack(0, 0));
  EXPECT_EQ(0, NeedsFilterCopyBack(1, 0));
  EXPECT_EQ(0, NeedsFilterCopyBack(0, -1));
  // From pass 1 the source rectangle is where the previous pass wrote.
  FilterRunContext c{};
  c.SourceX1 = 5, c.SourceY1 = 6, c.SourceX2 = 15, c.SourceY2 = 26, c.DestX = 1, c.DestY = 2;
  int r[4];
  GetFilterPassSourceRect(&c, 0, &r[0], &r[1], &r[2], &r[3]);
  EXPECT_EQ((std::vector<int>{5, 6, 15, 26}), std::vector<int>(r, r + 4));
  // From pass 1, the source is the earlier output: the same size, 10 x 20, placed at the
  // destination (1, 2), which gives (1, 2, 11, 22).
  GetFilterPassSourceRect(&c, 1, &r[0], &r[1], &r[2], &r[3]);
  EXPECT_EQ((std::vector<int>{1, 2, 11, 22}), std::vector<int>(r, r + 4));
}

TEST_F(GraphicFilterTest, DrawStatesAreRestoredAfterARun) {
  const int g = MakePicture(3, 3, [](int x, int y) { return Noise(x, y); });
  // Every draw state is set to a value other than its default, so a run that resets rather than
  // restores a state shows up below.
  SetDrawBlending(3, 100);
  SetDrawSamplingMode(2);
  SetAlphaTestMode(5, 10);
  GraphicsBase.Draw.FogOn = 1;
  EnableLighting(1);
  GraphicsBase.DepthTest2D = 1;
  GraphicsBase.DepthWrite2D = 1;
  const int target = GraphicsBase.Target.Targets[0];
  for (int type : {kFilterInvert, kFilterGauss, kFilterHsb}) {
    SCOPED_TRACE(type);
    // The same eight arguments go to all three types. Each run must hand back every state set
    // above, including the software image's blend mode and the current draw target.
    ASSERT_EQ(0, ApplyGraphicFilter(g, type, 8, 100, 0, 0));
    EXPECT_EQ(3, GraphicsBase.Draw.BlendMode);
    EXPECT_EQ(100, GraphicsBase.Draw.BlendParam);
    EXPECT_EQ(3, g_MemImgDrawState.BlendMode);
    EXPECT_EQ(2, GraphicsBase.Draw.SamplingMode);
    EXPECT_EQ(5, GraphicsBase.Draw.AlphaTestMode);
    EXPECT_EQ(10, GraphicsBase.Draw.AlphaTestRef);
    EXPECT_EQ(1, GraphicsBase.Draw.FogOn);
    EXPECT_EQ(0, GraphicsBase.Lights.LightingOff);
    EXPECT_EQ(1, GraphicsBase.DepthTest2D);
    EXPECT_EQ(1, GraphicsBase.DepthWrite2D);
    EXPECT_EQ(target, GraphicsBase.Target.Targets[0]);
  }
  DeleteGraphic(g);
}

TEST_F(GraphicFilterTest, AFailingTypeFunctionMakesTheRunFail) {
  const int g = MakePicture(3, 3, [](int x, int y) { return Noise(x, y); });
  // The result cannot be uploaded while graphics are not initialised.
  Screen.GraphicsInitialised = 0;
  EXPECT_EQ(-1, ApplyGraphicFilter(g, kFilterInvert));
  Screen.GraphicsInitialised = 1;
  EXPECT_EQ(0, ApplyGraphicFilter(g, kFilterInvert));
  DeleteGraphic(g);
}

TEST_F(GraphicFilterTest, ReadGraphicToBaseImageZeroesWhatTheGraphicDoesNotCover) {
  const int g = MakePicture(3, 2, [](int x, int y) { return Argb(200, x, y, 7); });
  BaseImage image;
  // The rectangle runs from x = -1 to 4 and from y = 1 to 3, so the image is 5 x 2. Image pixel
  // (x, y) maps to graphic pixel (x - 1, y + 1).
  const K_RECT rect = {-1, 1, 4, 3};
  ASSERT_EQ(0, ReadGraphicToBaseImage(g, &image, &rect));
  ASSERT_EQ(5, image.Width);
  ASSERT_EQ(2, image.Height);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) {
      std::uint32_t v;
      std::memcpy(&v, image.Pixels + y * image.Pitch + x * 4, 4);
      const int gx = x - 1, gy = y + 1;
      // Columns -1 and 3 and row 2 lie outside the 3 x 2 graphic, and those image pixels must be
      // zero.
      const bool covered = gx >= 0 && gx < 3 && gy < 2;
      EXPECT_EQ(covered ? Argb(200, gx, gy, 7) : 0u, v) << x << "," << y;
    }
  ReleaseBaseImage(&image);
  // A graphic without alpha reads as opaque.
  const int plain = MakeGraphic(1, 1, 16, 0);
  ASSERT_EQ(0, ReadGraphicToBaseImage(plain, &image, nullptr));
  // Byte 3 of the first pixel is its alpha, 255 for a graphic stored without an alpha channel.
  EXPECT_EQ(255, image.Pixels[3]);
  ReleaseBaseImage(&image);
  DeleteGraphic(plain);
  DeleteGraphic(g);
  // After the graphic is deleted, the read fails and the image is left without pixel memory.
  EXPECT_EQ(-1, ReadGraphicToBaseImage(g, &image, nullptr));
  EXPECT_EQ(nullptr, image.Pixels);
}

TEST_F(GraphicFilterTest, PaletteGraphicsAreReadButNotWritten) {
  BaseImage image;
  PixelFormatInfo format;
  InitPalette8PixelFormat(&format);
  // Palette entries are stored as blue, green, red, alpha. The inverted results below show entry 0
  // read as red 10, green 20, blue 30.
  format.Palette[0][0] = 30, format.Palette[0][1] = 20, format.Palette[0][2] = 10, format.Palette[0][3] = 255;
  format.Palette[1][0] = 3, format.Palette[1][1] = 2, format.Palette[1][2] = 1, format.Palette[1][3] = 255;
  ASSERT_EQ(0, CreateBaseImageWithFormat(2, 1, &format, &image));
  image.Pixels[0] = 0;
  image.Pixels[1] = 1;
  const int palette = CreateGraphicFromBaseImages(&image, nullptr);
  ReleaseBaseImage(&image);
  ASSERT_GT(palette, 0);
  ASSERT_TRUE(LookUpGraphicHandle(palette, 0)->Store->Image.Store->HasPalette);
  // The two raw palette indices, kept to show the failed in-place filter left them untouched.
  const std::vector<std::uint8_t> before(LookUpGraphicHandle(palette, 0)->SoftImage.Pixels,
                                         LookUpGraphicHandle(palette, 0)->SoftImage.Pixels + 2);
  EXPECT_EQ(-1, ApplyGraphicFilter(palette, kFilterInvert));
  EXPECT_EQ(before, std::vector<std::uint8_t>(LookUpGraphicHandle(palette, 0)->SoftImage.Pixels,
                                              LookUpGraphicHandle(palette, 0)->SoftImage.Pixels + 2));
  // As a source it is read through its palette.
  const int dest = MakeGraphic(2, 1);
  GraphicFilterParams p;
  MakeGraphicFilterParams(&p, 0, kFilterInvert);
  // A palette graphic can still be a source. Its pixels are expanded through the palette into the
  // 32-bit destination before being inverted.
  ASSERT_EQ(0, RunGraphicFilter(0, palette, -1, dest, 0, kFilterInvert, 0, 0, 2, 1, 0, 0, 0, 0, 0, &p));
  EXPECT_EQ(Argb(255, 245, 235, 225), GetPixel(dest, 0, 0));
  EXPECT_EQ(Argb(255, 254, 253, 252), GetPixel(dest, 1, 0));
  DeleteGraphic(palette);
  DeleteGraphic(dest);
}

}  // namespace

namespace {

TEST(GraphicFilterShaders, FiltersAndBlendsNameTheirShaders) {
  // Only shader names are computed, so this suite needs no graphics fixture. One params object is
  // reused, and each case sets just the fields its type reads.
  GraphicFilterParams p{};
  struct Case {
    int type;
    std::function<void(GraphicFilterParams&)> set;
    int pass;
    const char* expected;
  } cases[] = {
      {kFilterMono, [](GraphicFilterParams&) {}, 0, "Mono.pso"},
      {kFilterGauss, [](GraphicFilterParams& q) { q.GaussWidth = 5; }, 1, "Gauss_08Pixel_PS.pso"},
      {kFilterGauss, [](GraphicFilterParams& q) { q.GaussWidth = 9; }, 0, "Gauss_16Pixel_PS.pso"},
      {kFilterGauss, [](GraphicFilterParams& q) { q.GaussWidth = 17; }, 0, "Gauss_32Pixel_PS.pso"},
      {kFilterDownScale, [](GraphicFilterParams& q) { q.DownScaleFactor = 1; }, 0, "DownScaleX2.pso"},
      {kFilterDownScale, [](GraphicFilterParams& q) { q.DownScaleFactor = 3; }, 0, "DownScaleX4.pso"},
      {kFilterDownScale, [](GraphicFilterParams& q) { q.DownScaleFactor = 100; }, 0, "DownScaleX8.pso"},
      {kFilterBrightClip, [](GraphicFilterParams& q) { q.ClipComparison = 2, q.ClipFill = 0; }, 0, "BrightClipLess.pso"},
      {kFilterBrightClip, [](GraphicFilterParams& q) { q.ClipComparison = 2, q.ClipFill = 1; }, 0,
       "BrightClipFillLess.pso"},
      {kFilterBrightClip, [](GraphicFilterParams& q) { q.ClipComparison = 5, q.ClipFill = 0; }, 0,
       "BrightClipGreater.pso"},
      {kFilterBrightClip, [](GraphicFilterParams& q) { q.ClipComparison = 5, q.ClipFill = 1; }, 0,
       "BrightClipFillGreater.pso"},
      {kFilterHsb, [](GraphicFilterParams& q) { q.HsbMode = 0; }, 0, "Hsb_RGB_TO_HSB.pso"},
      {kFilterHsb, [](GraphicFilterParams& q) { q.HsbMode = 0; }, 1, "Hsb_HSB_TO_RGB.pso"},
      {kFilterHsb, [](GraphicFilterParams& q) { q.HsbMode = 1; }, 0, "Hsb_HSB_HLOCK.pso"},
      {kFilterInvert, [](GraphicFilterParams&) {}, 0, "Invert.pso"},
      {kFilterLevel, [](GraphicFilterParams&) {}, 0, "Level.pso"},
      {kFilterTwoColor, [](GraphicFilterParams&) {}, 0, "TwoColor.pso"},
      {kFilterGradientMap, [](GraphicFilterParams& q) { q.GradientReverse = 0; }, 0, "GradientMap.pso"},
      {kFilterGradientMap, [](GraphicFilterParams& q) { q.GradientReverse = 7; }, 0, "GradientMapRev.pso"},
      {kFilterPremultipliedAlpha, [](GraphicFilterParams&) {}, 0, "PremultipliedAlpha.pso"},
      {kFilterInterpolatedAlpha, [](GraphicFilterParams&) {}, 0, "InterpolatedAlpha.pso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Fields set by an earlier case stay set, so every case sets all the fields its own choice
    // depends on.
    c.set(p);
    // ASSERT_NE first, so EXPECT_STREQ is never handed a null name.
    ASSERT_NE(nullptr, GetFilterShaderFileName(c.type, &p, c.pass));
    EXPECT_STREQ(c.expected, GetFilterShaderFileName(c.type, &p, c.pass));
  }
  EXPECT_EQ(nullptr, GetFilterShaderFileName(11, &p, 0));
  EXPECT_EQ(nullptr, GetFilterShaderFileName(-1, &p, 0));
  EXPECT_STREQ("BasBF_Normal.pso", GetBlendShaderFileName(kBlendNormal));
  EXPECT_STREQ("BasBF_Multiple_AOnly.pso", GetBlendShaderFileName(kBlendMultipleAOnly));
  EXPECT_STREQ("BasBF_Normal_AlphaCh.pso", GetBlendShaderFileName(kBlendNormalAlphaCh));
  // The mix gets no name here. Its shader is picked from the selectors by ChooseRgbaMixShader
  // instead.
  EXPECT_EQ(nullptr, GetBlendShaderFileName(kBlendRgbaMix));
  EXPECT_EQ(nullptr, GetBlendShaderFileName(17));
}

TEST(GraphicFilterShaders, RgbaMixPicksItsShaderBySelectorPattern) {
  struct Case {
    int sel[4];
    int precompiled;
    const char* name;
    int swap;
    // The selectors the chosen shader is run with, after any exchange of the two graphics.
    int shaderSelectors[4];
  } cases[] = {
      {{0, 1, 2, 3}, 27, "", 0, {0, 1, 2, 3}},
      {{4, 5, 6, 7}, 27, "", 1, {0, 1, 2, 3}},
      {{2, 1, 0, 3}, 147, "", 0, {2, 1, 0, 3}},
      {{0, 1, 2, 7}, -1, "RGBAMix_SRSGSBBA.pso", 0, {0, 1, 2, 7}},
      {{4, 5, 6, 3}, -1, "RGBAMix_SRSGSBBA.pso", 1, {0, 1, 2, 7}},
      {{0, 0, 0, 7}, -1, "RGBAMix_SRSRSRBA.pso", 0, {0, 0, 0, 7}},
      {{5, 5, 5, 2}, -1, "RGBAMix_SGSGSGBB.pso", 1, {1, 1, 1, 6}},
      {{0, 5, 2, 3}, -1, "RGBAMix_Base.pso", 0, {0, 5, 2, 3}},
      {{3, 3, 3, 4}, -1, "RGBAMix_Base.pso", 0, {3, 3, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sel[0] << c.sel[1] << c.sel[2] << c.sel[3]);
    RgbaMixShaderChoice choice;
    ASSERT_EQ(0, ChooseRgbaMixShader(c.sel, &choice));
    EXPECT_EQ(c.precompiled, choice.Precompiled);
    EXPECT_STREQ(c.name, choice.Name);
    EXPECT_EQ(c.swap, choice.Swap);
    EXPECT_EQ(std::vector<int>(c.shaderSelectors, c.shaderSelectors + 4),
              std::vector<int>(choice.Selectors, choice.Selectors + 4));
  }
  // A selector outside 0 to 7 is refused.
  const int outside[][4] = {{8, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 0, 99}};
  for (const auto& sel : outside) {
    RgbaMixShaderChoice choice;
    EXPECT_EQ(-1, ChooseRgbaMixShader(sel, &choice));
  }
}

TEST(GraphicFilterShaders, EveryMixPatternReachesAKnownShaderPickingTheSameChannels) {
  // The named shaders that exist: colour from one graphic's channel (or its RGB), alpha from the other's.
  std::vector<std::string> named = {"RGBAMix_Base.pso"};
  for (const char* colour : {"SRSRSR", "SGSGSG", "SBSBSB", "SRSGSB"})
    for (char a : std::string("RGBA")) named.push_back(std::string("RGBAMix_") + colour + "B" + a + ".pso");
  // Each of the 4096 codes gives one selector pattern, three bits per selector, the first selector
  // from the top bits. Together they cover every valid pattern once.
  for (int code = 0; code < 8 * 8 * 8 * 8; ++code) {
    const int sel[4] = {code >> 9, (code >> 6) & 7, (code >> 3) & 7, code & 7};
    SCOPED_TRACE(testing::Message() << sel[0] << sel[1] << sel[2] << sel[3]);
    RgbaMixShaderChoice c;
    ASSERT_EQ(0, ChooseRgbaMixShader(sel, &c));
    if (c.Precompiled >= 0) {
      ASSERT_LT(c.Precompiled, 256);
    } else {
      ASSERT_NE(named.end(), std::find(named.begin(), named.end(), c.Name));
    }
    // With the graphics exchanged back, the shader's selectors pick what the caller's pick.
    for (int i = 0; i < 4; ++i) {
      // Exchanging the graphics flips bit 2 of every selector, so XOR with 4 maps the shader's
      // selectors back to the caller's.
      const int picked = c.Swap ? (c.Selectors[i] ^ 4) : c.Selectors[i];
      ASSERT_EQ(sel[i], picked) << i;
    }
  }
}

}  // namespace
