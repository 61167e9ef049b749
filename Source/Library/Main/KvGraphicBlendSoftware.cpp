// The software forms of the seventeen blends of two graphics: the layer blend modes (normal, multiply,
// difference, add, screen, overlay, dodge, burn, darken, lighten, soft light, hard light, exclusion), the three
// alpha-channel modes and the RGBA channel mix. Per pixel, s is a byte of the source, b the same byte of the blend
// image, sa and ba their alphas and k = BlendRatio x 256 truncated (0..256); every right shift is arithmetic.
//
// Dependencies: the software images of KvGraphicFilterImages.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Library/Main/KvGraphicFilter.h"

namespace {

inline std::uint8_t* Row(const BaseImage& image, int y) {
  return image.Pixels + static_cast<std::ptrdiff_t>(y) * image.Pitch;
}

// Layer blend modes: the blended value F of one byte.
struct BlendNormal { static int F(int, int b) { return b; } };
struct BlendMultiple { static int F(int s, int b) { return (s * b) >> 8; } };
struct BlendDifference { static int F(int s, int b) { return std::max(s - b, 0); } };  // floored, not |s - b|
struct BlendAdd { static int F(int s, int b) { return std::min(s + b, 255); } };
struct BlendScreen { static int F(int s, int b) { return 255 - ((255 - b) * (255 - s)) / 256; } };
struct BlendOverlay {
  static int F(int s, int b) {
    const int v = s >= 128 ? ((((256 - s) * b + s * 256) * 2) >> 8) - 255 : (b * s) / 128;
    return std::min(v, 255);
  }
};
struct BlendDodge {
  static int F(int s, int b) { return b == 255 ? 255 : std::min((s * 256) / (255 - b), 255); }
};
struct BlendBurn {
  static int F(int s, int b) {
    const int t = ((s - 255) * 256) / (b + 1);  // division toward zero
    return t < -255 ? 0 : t + 255;
  }
};
struct BlendDarken { static int F(int s, int b) { return std::min(s, b); } };
struct BlendLighten { static int F(int s, int b) { return std::max(s, b); } };
struct BlendSoftLight {
  static int F(int s, int b) {
    const float bf = static_cast<float>(b) / 255.0f;
    const float e = b < 128 ? (1.0f - bf) * 2.0f : 0.5f / bf;
    const int v = static_cast<int>(std::pow(static_cast<float>(s) / 255.0f, e) * 255.0f);
    return std::clamp(v, 0, 255);
  }
};
struct BlendHardLight {
  static int F(int s, int b) {
    const int v = b >= 128 ? ((((256 - s) * b + s * 256) * 2) >> 8) - 255 : (s * b) / 128;
    return std::min(v, 255);
  }
};
struct BlendExclusion {
  static int F(int s, int b) { return std::min(((((128 - s) * b + s * 128) * 2) >> 8), 255); }
};

// Calls op(source, blend, result) for every pixel of the run; source and result are the same pixel, so every op
// reads the bytes it needs before it writes.
template <class Op>
void ForEachBlendPixel(FilterRunContext* c, Op op) {
  for (int y = 0; y < c->ResultHeight; ++y) {
    const std::uint8_t* s = Row(c->ResultImage, y);
    const std::uint8_t* b = Row(c->BlendImage, y);
    std::uint8_t* d = Row(c->ResultImage, y);
    for (int x = 0; x < c->ResultWidth; ++x) op(s + x * 4, b + x * 4, d + x * 4);
  }
}

template <class Mode>
void BlendLayer(FilterRunContext* c, int k) {
  ForEachBlendPixel(c, [k](const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* d) {
    const int weight = b[3] * k;
    for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(s[i] + (((Mode::F(s[i], b[i]) - s[i]) * weight) >> 16));
    d[3] = s[3];
  });
}

void BlendNormalAlphaChannel(FilterRunContext* c, int k) {
  ForEachBlendPixel(c, [k](const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* d) {
    const int a = (b[3] * k) >> 8, sa = s[3];
    const int t = sa * (256 - a) + a * 256;
    if (t == 0) {
      std::memset(d, 0, 4);  // nothing to show: transparent black
      return;
    }
    for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>((s[i] * sa * (256 - a) + a * b[i] * 256) / t);
    d[3] = static_cast<std::uint8_t>(t >> 8);
  });
}

void BlendAddAlphaChannel(FilterRunContext* c, int k) {
  ForEachBlendPixel(c, [k](const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* d) {
    const int a = (b[3] * k) >> 8, sa = s[3];
    const int alpha = (sa * (256 - a) + a * 256) >> 8;
    if (alpha == 0) {
      std::memset(d, 0, 4);
      return;
    }
    for (int i = 0; i < 3; ++i) d[i] = static_cast<std::uint8_t>(std::min((s[i] * sa + a * b[i]) / alpha, 255));
    d[3] = static_cast<std::uint8_t>(alpha);
  });
}

void BlendMultipleAlphaOnly(FilterRunContext* c, int k) {
  ForEachBlendPixel(c, [k](const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* d) {
    const int sa = s[3];  // colour stays the source's
    d[3] = static_cast<std::uint8_t>(sa + ((((b[3] * sa) / 256 - sa) * k * 255) >> 16));
  });
}

void BlendRgbaMix(FilterRunContext* c, const int selectors[4]) {
  // Selector 0..3: R, G, B, A of the source; 4..7 the same of the blend graphic. Pixels are B, G, R, A in memory.
  static constexpr int kByteOfChannel[4] = {2, 1, 0, 3};
  int from[4], offset[4];
  for (int i = 0; i < 4; ++i) {
    from[i] = selectors[i] >= 4 ? 1 : 0;
    offset[i] = kByteOfChannel[selectors[i] & 3];
  }
  ForEachBlendPixel(c, [&](const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* d) {
    std::uint8_t source[4];
    std::memcpy(source, s, 4);
    const std::uint8_t* pick[2] = {source, b};
    for (int i = 0; i < 4; ++i) d[kByteOfChannel[i]] = pick[from[i]][offset[i]];
  });
}

}  // namespace

int BlendGraphicsByMode(FilterRunContext* c) {
  if (c->Type < 0 || c->Type >= kBlendTypeCount || c->Type == kBlendRgbaMix) return -1;
  // The result is made over the source image; every pixel is written, those left without alpha as transparent
  // black.
  if (PrepareFilterImages(c, kResultInSource, -1, -1) != 0) return -1;
  const int k = static_cast<int>(c->BlendRatio * 256.0f);
  switch (c->Type) {
    case kBlendNormal: BlendLayer<BlendNormal>(c, k); break;
    case kBlendMultiple: BlendLayer<BlendMultiple>(c, k); break;
    case kBlendDifference: BlendLayer<BlendDifference>(c, k); break;
    case kBlendAdd: BlendLayer<BlendAdd>(c, k); break;
    case kBlendScreen: BlendLayer<BlendScreen>(c, k); break;
    case kBlendOverlay: BlendLayer<BlendOverlay>(c, k); break;
    case kBlendDodge: BlendLayer<BlendDodge>(c, k); break;
    case kBlendBurn: BlendLayer<BlendBurn>(c, k); break;
    case kBlendDarken: BlendLayer<BlendDarken>(c, k); break;
    case kBlendLighten: BlendLayer<BlendLighten>(c, k); break;
    case kBlendSoftLight: BlendLayer<BlendSoftLight>(c, k); break;
    case kBlendHardLight: BlendLayer<BlendHardLight>(c, k); break;
    case kBlendExclusion: BlendLayer<BlendExclusion>(c, k); break;
    case kBlendNormalAlphaCh: BlendNormalAlphaChannel(c, k); break;
    case kBlendAddAlphaCh: BlendAddAlphaChannel(c, k); break;
    default: BlendMultipleAlphaOnly(c, k); break;
  }
  return WriteFilterResult(c);
}

int RunSoftwareBlend(FilterRunContext* c, const GraphicFilterParams* p) {
  if (c->Type != kBlendRgbaMix) return BlendGraphicsByMode(c);
  if (!std::all_of(p->MixSelectors, p->MixSelectors + 4, [](int s) { return s >= 0 && s <= 7; })) return -1;
  if (PrepareFilterImages(c, kResultInSource, -1, -1) != 0) return -1;
  BlendRgbaMix(c, p->MixSelectors);
  return WriteFilterResult(c);
}
