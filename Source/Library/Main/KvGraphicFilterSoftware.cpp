// The software forms of the eleven image filters: mono, Gauss blur, down-scale, bright clip, HSB, invert, level,
// two colour, gradient map, premultiplied and interpolated alpha. Each reads the run's source image and writes its
// result image (32-bit ARGB, bytes B, G, R, A), in integer arithmetic; the shaders follow the same steps.
//
// Luminance is L = 1224 R + 2404 G + 466 B, luminance x 4096 with weights that sum to 4094 (white is 4094 x 255,
// so a white pixel's L >> 12 is 254): kept, pictures depend on it.
//
// Dependencies: the software images of KvGraphicFilterImages, base images, graphic sizes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemory.h"

FilterGaussWeights GaussWeightCache = {};
FilterLevelTable LevelSoftwareTable = {{}, -10000000.0f, 0};

namespace {

constexpr int kLumR = 1224, kLumG = 2404, kLumB = 466;
constexpr float kGaussMinStrength = 1e-7f;
constexpr float kLevelGammaUnset = -10000000.0f;

inline int Luminance(const std::uint8_t* p) { return kLumR * p[2] + kLumG * p[1] + kLumB * p[0]; }
inline std::uint8_t ClampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline std::uint8_t* Row(const BaseImage& image, int y) {
  return image.Pixels + static_cast<std::ptrdiff_t>(y) * image.Pitch;
}

// Calls op(sourcePixel, resultPixel) for every pixel of the run's result size; both are the same pixel when the
// result is made in the source image.
template <class Op>
void ForEachPixel(FilterRunContext* c, Op op) {
  const BaseImage& source = c->SourceImage.Pixels != nullptr ? c->SourceImage : c->ResultImage;
  for (int y = 0; y < c->ResultHeight; ++y) {
    const std::uint8_t* s = Row(source, y);
    std::uint8_t* d = Row(c->ResultImage, y);
    for (int x = 0; x < c->ResultWidth; ++x) op(s + x * 4, d + x * 4);
  }
}

// A colour of 0..1 floats as a pixel B, G, R, A: each x 255, truncated, clamped.
void PackFloatColor(const float color[4], std::uint8_t out[4]) {
  out[0] = ClampByte(static_cast<int>(color[2] * 255.0f));
  out[1] = ClampByte(static_cast<int>(color[1] * 255.0f));
  out[2] = ClampByte(static_cast<int>(color[0] * 255.0f));
  out[3] = ClampByte(static_cast<int>(color[3] * 255.0f));
}

// Runs a per-pixel filter: op(source, result) per pixel, then the upload. Over the source image itself unless the
// result starts from the destination; every op reads its whole source pixel before it writes.
template <class Op>
int RunPerPixel(FilterRunContext* c, FilterResultKind kind, Op op) {
  if (PrepareFilterImages(c, kind, -1, -1) != 0) return -1;
  ForEachPixel(c, op);
  return WriteFilterResult(c);
}

int FilterMono(FilterRunContext* c, float cb, float cr) {
  const float cbN = std::clamp(cb / 200.0f, -0.5f, 0.5f);
  const float crN = std::clamp(cr / 200.0f, -0.5f, 0.5f);
  // The green term's sign is as the filter has always had it.
  const float tR = 1.402f * crN, tG = 0.34414f * cbN - 0.71414f * crN, tB = 1.772f * cbN;
  const int oR = static_cast<int>(tR * 255.0f * 4096.0f);
  const int oG = static_cast<int>(tG * 255.0f * 4096.0f);
  const int oB = static_cast<int>(tB * 255.0f * 4096.0f);
  return RunPerPixel(c, kResultInSource, [=](const std::uint8_t* s, std::uint8_t* d) {
    const int y = Luminance(s);
    d[0] = ClampByte((y + oB) >> 12);
    d[1] = ClampByte((y + oG) >> 12);
    d[2] = ClampByte((y + oR) >> 12);
    d[3] = s[3];
  });
}

int FilterInvert(FilterRunContext* c) {
  return RunPerPixel(c, kResultInSource, [](const std::uint8_t* s, std::uint8_t* d) {
    d[0] = static_cast<std::uint8_t>(255 - s[0]);
    d[1] = static_cast<std::uint8_t>(255 - s[1]);
    d[2] = static_cast<std::uint8_t>(255 - s[2]);
    d[3] = s[3];
  });
}

int FilterPremultipliedAlpha(FilterRunContext* c) {
  // >> 8 rather than / 255: an opaque 255 becomes 254, as the filter has always given it.
  return RunPerPixel(c, kResultInSource, [](const std::uint8_t* s, std::uint8_t* d) {
    for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>((s[i] * s[3]) >> 8);
    d[3] = s[3];
  });
}

int FilterInterpolatedAlpha(FilterRunContext* c) {
  return RunPerPixel(c, kResultInSource, [](const std::uint8_t* s, std::uint8_t* d) {
    const int a = s[3];
    for (int i = 0; i < 3; ++i) d[i] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, s[i] * 255 / a));
    d[3] = s[3];
  });
}

int FilterDownScale(FilterRunContext* c, int factor) {
  const int f = NormalizeDownScaleFactor(factor);
  const int shift = f == 2 ? 2 : (f == 4 ? 4 : 6);
  const int rw = (c->SourceX2 - c->SourceX1) / f, rh = (c->SourceY2 - c->SourceY1) / f;
  if (rw == 0 || rh == 0) return 0;
  if (PrepareFilterImages(c, kResultFresh, rw, rh) != 0) return -1;
  for (int j = 0; j < rh; ++j) {
    std::uint8_t* d = Row(c->ResultImage, j);
    for (int i = 0; i < rw; ++i) {
      int sum[4] = {0, 0, 0, 0};
      for (int y = 0; y < f; ++y) {
        const std::uint8_t* s = Row(c->SourceImage, j * f + y) + i * f * 4;
        for (int x = 0; x < f * 4; x += 4)
          for (int ch = 0; ch < 4; ++ch) sum[ch] += s[x + ch];
      }
      for (int ch = 0; ch < 4; ++ch) d[i * 4 + ch] = static_cast<std::uint8_t>(sum[ch] >> shift);
    }
  }
  return WriteFilterResult(c);
}

int FilterBrightClip(FilterRunContext* c, int comparison, float threshold, int fill, const float fillColor[4]) {
  if (comparison != kFilterCompareLess && comparison != kFilterCompareGreater) return -1;
  const float b = std::clamp(threshold / 255.0f, 0.0f, 1.0f);
  const int t = static_cast<int>(b * 255.0f * 4096.0f);
  std::uint8_t fillPixel[4];
  PackFloatColor(fillColor, fillPixel);
  const bool greater = comparison == kFilterCompareGreater;
  // The result starts as the destination, so that the pixels this filter drops keep what was there.
  return RunPerPixel(c, kResultFromDestination, [=](const std::uint8_t* s, std::uint8_t* d) {
    const int l = Luminance(s);
    const bool meets = greater ? l > t : l < t;
    if (!meets) std::memcpy(d, s, 4);
    else if (fill) std::memcpy(d, fillPixel, 4);
  });
}

int FilterTwoColor(FilterRunContext* c, float threshold, const float color1[4], const float color2[4]) {
  const int t = static_cast<int>(threshold * 4096.0f);
  std::uint8_t p1[4], p2[4];
  PackFloatColor(color1, p1);
  PackFloatColor(color2, p2);
  return RunPerPixel(c, kResultInSource, [=](const std::uint8_t* s, std::uint8_t* d) { std::memcpy(d, Luminance(s) < t ? p1 : p2, 4); });
}

int FilterGradientMap(FilterRunContext* c, int gradient, int reverse) {
  int gw, gh;
  BaseImage image;
  if (QueryGraphicSize(gradient, &gw, &gh) != 0 || gw <= 0) return -1;
  if (ReadGraphicToBaseImage(gradient, &image, nullptr) != 0) return -1;
  std::uint8_t table[256][4];
  for (int i = 0; i < 256; ++i) std::memcpy(table[reverse ? 255 - i : i], image.Pixels + (i * gw / 256) * 4, 4);
  ReleaseBaseImage(&image);
  return RunPerPixel(c, kResultInSource, [&table](const std::uint8_t* s, std::uint8_t* d) { std::memcpy(d, table[Luminance(s) >> 12], 4); });
}

}  // namespace

// The level table for a gamma: entry i = (i / 255)^(1 / gamma) x 255, truncated, at most 255.
void BuildLevelTable(FilterLevelTable* table, float gamma) {
  const double exponent = 1.0 / static_cast<double>(gamma);
  for (int i = 0; i < 256; ++i) {
    const double v = std::pow(i / 255.0, exponent) * 255.0;
    table->Table[i] = v > 255.0 ? 255 : static_cast<int>(v);
  }
  table->Gamma = gamma;
  ++table->BuildCount;
}

namespace {

// A 0..1 fraction of the level settings as the byte the software form works with (x 255, truncated; whole
// settings come back whole through the float round trip).
int FractionToByte(float fraction) { return static_cast<int>(fraction * 255.0f); }

int FilterLevel(FilterRunContext* c, float minimum, float maximum, float gamma, float outMin, float outMax) {
  float mn = std::clamp(minimum / 255.0f, 0.0f, 1.0f), mx = std::clamp(maximum / 255.0f, 0.0f, 1.0f);
  float omn = std::clamp(outMin / 255.0f, 0.0f, 1.0f), omx = std::clamp(outMax / 255.0f, 0.0f, 1.0f);
  if (mx < mn) mn = mx;
  if (omx < omn) omn = omx;
  gamma = std::max(gamma, 0.001f);
  if (std::fabs(LevelSoftwareTable.Gamma - gamma) > 0.0001f) BuildLevelTable(&LevelSoftwareTable, gamma);
  const int* table = LevelSoftwareTable.Table;
  const int mnI = FractionToByte(mn), range = FractionToByte(mx) - mnI;
  const int omnI = FractionToByte(omn), omxI = FractionToByte(omx);
  std::uint8_t lut[256];
  for (int v = 0; v < 256; ++v) {
    int t;
    if (range == 0) {
      t = v < mnI ? table[0] : table[255];  // equal input bounds: a hard step at the minimum
    } else {
      const int k = ((v - mnI) * 256) / range;
      t = k < 0 ? table[0] : (k > 255 ? table[255] : table[k]);
    }
    lut[v] = static_cast<std::uint8_t>(((omnI * 256) + (omxI - omnI) * t) >> 8);
  }
  return RunPerPixel(c, kResultInSource, [&lut](const std::uint8_t* s, std::uint8_t* d) {
    d[0] = lut[s[0]];
    d[1] = lut[s[1]];
    d[2] = lut[s[2]];
    d[3] = s[3];
  });
}

int FilterGauss(FilterRunContext* c, int width, float strength) {
  // The result is the source image: without strength it is the copy, with it the vertical pass writes it.
  if (PrepareFilterImages(c, kResultInSource, -1, -1) != 0) return -1;
  if (strength >= kGaussMinStrength && GaussBlurARGB8(&c->ResultImage, &c->ResultImage, width, strength) != 0) {
    ReleaseFilterImages(c);
    return -1;
  }
  return WriteFilterResult(c);
}

int FilterHsb(FilterRunContext* c, int mode, float hue, float saturation, float brightness) {
  if (PrepareFilterImages(c, kResultInSource, -1, -1) != 0) return -1;
  HsbAdjustARGB8(&c->ResultImage, &c->ResultImage, mode, hue, saturation, brightness);
  return WriteFilterResult(c);
}

// ---------------------------------------------------------------------------------------------------------------
// The separable Gauss kernel: weights W[0..n-1] (x 65536), and per direction
//   value = (c(0) W[0] + ((sum k = 1..n-1 of W[k] (c(-2k+1) + c(-2k) + c(2k-1) + c(2k))) >> 1)) >> 16
// with the edge pixel repeated beyond either end. Each row (and each column band) is widened by its repeated edge
// pixels once, so that the tap loops run without bounds checks over all four bytes of a row at a time.

// One direction over a line of `count` pixels of 4 bytes, given widened by `reach` repeated edge pixels on either
// side; the low bytes of the results go to out.
void GaussLine(const std::int32_t* padded, int count, int reach, const int* weights, int taps, std::int32_t* sums,
               std::uint8_t* out) {
  const int values = count * 4;
  const std::int32_t* centre = padded + reach * 4;
  std::fill(sums, sums + values, 0);
  for (int k = 1; k < taps; ++k) {
    const std::int32_t wk = weights[k];
    const std::int32_t* a = centre - (2 * k - 1) * 4;
    const std::int32_t* b = centre - (2 * k) * 4;
    const std::int32_t* e = centre + (2 * k - 1) * 4;
    const std::int32_t* f = centre + (2 * k) * 4;
    for (int j = 0; j < values; ++j) sums[j] += wk * (a[j] + b[j] + e[j] + f[j]);
  }
  const std::int32_t w0 = weights[0];
  for (int j = 0; j < values; ++j) out[j] = static_cast<std::uint8_t>((centre[j] * w0 + (sums[j] >> 1)) >> 16);
}

}  // namespace

int UpdateGaussWeights(int width, float strength) {
  width = NormalizeGaussWidth(width);
  if (strength < kGaussMinStrength) return 0;
  FilterGaussWeights& cache = GaussWeightCache;
  if (std::fabs(cache.Strength - strength) <= 0.0002f && cache.Width == width) return 0;
  cache.Strength = strength;
  cache.Width = width;
  const int n = width / 2;
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    cache.Weights[i] = std::exp(-0.5f * static_cast<float>(i * i) / strength);
    sum += i == 0 ? cache.Weights[i] : 2.0f * cache.Weights[i];
  }
  for (int i = 0; i < n; ++i) cache.Weights[i] /= sum;
  ++cache.BuildCount;
  return 0;
}

int GaussBlurARGB8(const BaseImage* source, BaseImage* destination, int width, float strength) {
  width = NormalizeGaussWidth(width);
  UpdateGaussWeights(width, strength);
  const int taps = width / 2;
  int weights[16];
  for (int i = 0; i < taps; ++i) weights[i] = static_cast<int>(GaussWeightCache.Weights[i] * 65536.0f);
  const int reach = 2 * (taps - 1);  // the farthest neighbour a pixel reads
  const int w = source->Width, h = source->Height;
  BaseImage middle;
  if (CreateARGB8BaseImage(w, h, &middle) != 0) return -1;
  // Scratch from the engine's allocator: a widened line and its sums as 32-bit values, and one blurred column.
  const std::size_t longest = static_cast<std::size_t>(std::max(w, h) + 2 * reach);
  const std::size_t lineBytes = longest * 4 * sizeof(std::int32_t);
  const std::size_t sumBytes = static_cast<std::size_t>(std::max(w, h)) * 4 * sizeof(std::int32_t);
  void* scratch = KV_ALLOC(lineBytes + sumBytes + static_cast<std::size_t>(h) * 4);
  if (scratch == nullptr) {
    ReleaseBaseImage(&middle);
    return -1;
  }
  std::int32_t* padded = static_cast<std::int32_t*>(scratch);
  std::int32_t* sums = padded + longest * 4;
  std::uint8_t* column = reinterpret_cast<std::uint8_t*>(sums + static_cast<std::size_t>(std::max(w, h)) * 4);
  // Horizontal: each row widened by its edge pixels.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = Row(*source, y);
    std::int32_t* p = padded;
    for (int i = -reach; i < w + reach; ++i) {
      const std::uint8_t* px = s + std::clamp(i, 0, w - 1) * 4;
      for (int ch = 0; ch < 4; ++ch) *p++ = px[ch];
    }
    GaussLine(padded, w, reach, weights, taps, sums, Row(middle, y));
  }
  // Vertical: each column gathered, widened, blurred as a line and scattered back.
  for (int x = 0; x < w; ++x) {
    std::int32_t* p = padded;
    for (int i = -reach; i < h + reach; ++i) {
      const std::uint8_t* px = Row(middle, std::clamp(i, 0, h - 1)) + x * 4;
      for (int ch = 0; ch < 4; ++ch) *p++ = px[ch];
    }
    GaussLine(padded, h, reach, weights, taps, sums, column);
    for (int y = 0; y < h; ++y) std::memcpy(Row(*destination, y) + x * 4, column + y * 4, 4);
  }
  FreeMemory(scratch);
  ReleaseBaseImage(&middle);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// HSB: brightness, then hue (1536 steps a turn), saturation and lightness in integers. The three divisions per
// pixel go through exact reciprocal tables: for numerators below 2^17 and divisors below 512, n * ceil(2^40 / d)
// >> 40 is n / d.

namespace {

struct HsbReciprocals {
  std::uint64_t Of[512];
  HsbReciprocals() {
    Of[0] = 0;
    for (int d = 1; d < 512; ++d) Of[d] = ((std::uint64_t{1} << 40) + static_cast<std::uint64_t>(d) - 1) / d;
  }
};

inline int DivideSmall(int n, int d, const HsbReciprocals& r) {
  return static_cast<int>((static_cast<std::uint64_t>(n) * r.Of[d]) >> 40);
}

}  // namespace

void GetHsbIntegerForm(int mode, float hue, float saturation, float brightness, HsbIntegerForm* form) {
  float hn = hue / 360.0f;
  hn = mode == 0 ? std::clamp(hn, -0.5f, 0.5f) : std::clamp(hn, 0.0f, 1.0f);
  form->Hue6 = hn * 6.0f;
  form->Hi = static_cast<int>(hn * 6.0f * 256.0f);
  float s = std::clamp(saturation / 100.0f, -1.0f, 1.0f);
  if (s > 0) s *= 5.0f;
  form->Saturation = s;
  form->Sf = static_cast<int>(s * 256.0f) + 256;
  // Brightness far outside -255..255 would push bytes past 0..255: it is held to one full step either way.
  form->Brightness = std::clamp(brightness / 100.0f, -1.0f, 1.0f);
  form->Bi = static_cast<int>(form->Brightness * 256.0f);
}

void HsbAdjustARGB8(const BaseImage* source, BaseImage* destination, int mode, float hue, float saturation,
                    float brightness) {
  static const HsbReciprocals reciprocals;
  HsbIntegerForm form;
  GetHsbIntegerForm(mode, hue, saturation, brightness, &form);
  const int hi = form.Hi, sf = form.Sf, bi = form.Bi;
  std::uint8_t bright[256];
  for (int c = 0; c < 256; ++c)
    bright[c] = static_cast<std::uint8_t>(bi > 0 ? c + (((255 - c) * bi) >> 8) : (c * (bi + 256)) >> 8);
  const int fixedHue = hi >= 1536 ? hi - 1536 : hi;

  for (int y = 0; y < source->Height; ++y) {
    const std::uint8_t* sp = Row(*source, y);
    std::uint8_t* dp = Row(*destination, y);
    for (int x = 0; x < source->Width; ++x, sp += 4, dp += 4) {
      const int r = bright[sp[2]], g = bright[sp[1]], bl = bright[sp[0]];
      const int mx = std::max(r, std::max(g, bl)), mn = std::min(r, std::min(g, bl));
      const int l = (mx + mn) >> 1;
      int sat = 0, h = 0;
      if (mx != mn) {
        const int d = mx - mn;
        sat = DivideSmall(d * 256, l <= 128 ? mx + mn : 512 - mx - mn, reciprocals);
        if (mode != 1) {
          const int rr = DivideSmall((mx - r) * 256, d, reciprocals);
          const int gg = DivideSmall((mx - g) * 256, d, reciprocals);
          const int bb = DivideSmall((mx - bl) * 256, d, reciprocals);
          h = r == mx ? bb - gg : (g == mx ? rr - bb + 512 : gg - rr + 1024);
          if (h < 0) h += 1536;
        }
      }
      if (mode == 1) {
        h = fixedHue;
      } else {
        h += hi;
        if (h < 0) h += 1536;
        if (h >= 1536) h -= 1536;
      }
      const int s2 = std::min(256, (sf * sat) >> 8);
      const int f = h & 255;
      int c[3];
      switch (h >> 8) {
        case 0: c[0] = 255, c[1] = f, c[2] = 0; break;
        case 1: c[0] = 255 - f, c[1] = 255, c[2] = 0; break;
        case 2: c[0] = 0, c[1] = 255, c[2] = f; break;
        case 3: c[0] = 0, c[1] = 255 - f, c[2] = 255; break;
        case 4: c[0] = f, c[1] = 0, c[2] = 255; break;
        default: c[0] = 255, c[1] = 0, c[2] = 255 - f; break;
      }
      for (int& v : c) {
        v += ((128 - v) * (256 - s2)) >> 8;
        v = l <= 128 ? (2 * l * v) >> 8 : v + (((255 - v) * (l - 128) * 2) >> 8);
      }
      dp[2] = static_cast<std::uint8_t>(c[0]);
      dp[1] = static_cast<std::uint8_t>(c[1]);
      dp[0] = static_cast<std::uint8_t>(c[2]);
      dp[3] = sp[3];
    }
  }
}

int RunSoftwareFilter(FilterRunContext* c, const GraphicFilterParams* p) {
  switch (c->Type) {
    case kFilterMono: return FilterMono(c, p->MonoCb, p->MonoCr);
    case kFilterGauss: return FilterGauss(c, p->GaussWidth, p->GaussStrength);
    case kFilterDownScale: return FilterDownScale(c, p->DownScaleFactor);
    case kFilterBrightClip:
      return FilterBrightClip(c, p->ClipComparison, p->ClipThreshold, p->ClipFill, p->ClipFillColor);
    case kFilterHsb: return FilterHsb(c, p->HsbMode, p->HsbHue, p->HsbSaturation, p->HsbBrightness);
    case kFilterInvert: return FilterInvert(c);
    case kFilterLevel:
      return FilterLevel(c, p->LevelMin, p->LevelMax, p->LevelGamma, p->LevelOutMin, p->LevelOutMax);
    case kFilterTwoColor: return FilterTwoColor(c, p->TwoColorThreshold, p->TwoColor1, p->TwoColor2);
    case kFilterGradientMap: return FilterGradientMap(c, p->GradientGraphic, p->GradientReverse);
    case kFilterPremultipliedAlpha: return FilterPremultipliedAlpha(c);
    case kFilterInterpolatedAlpha: return FilterInterpolatedAlpha(c);
    default: return -1;
  }
}
