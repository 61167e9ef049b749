// The selection rules of the filter shaders: the file of the built-in filter archive that each filter type (by its
// parameters and pass), each blend type and each RGBA-mix selector pattern draws with. The device form of the
// filters creates its cached shader handles from these names.
//
// Dependencies: none beyond the filter types and parameter block.
#include <cstdio>
#include <cstring>

#include "Library/Main/KvGraphicFilter.h"

namespace {

constexpr const char* kBlendShaderFiles[kBlendTypeCount] = {
    "BasBF_Normal.pso",   nullptr,                    "BasBF_Multiple.pso",       "BasBF_Difference.pso",
    "BasBF_Add.pso",      "BasBF_Screen.pso",         "BasBF_Overlay.pso",        "BasBF_Dodge.pso",
    "BasBF_Burn.pso",     "BasBF_Darken.pso",         "BasBF_Lighten.pso",        "BasBF_SoftLight.pso",
    "BasBF_HardLight.pso", "BasBF_Exclusion.pso",     "BasBF_Normal_AlphaCh.pso", "BasBF_Add_AlphaCh.pso",
    "BasBF_Multiple_AOnly.pso",
};

constexpr char kChannelLetters[] = "RGBA";

}  // namespace

const char* GetFilterShaderFileName(int type, const GraphicFilterParams* p, int passIndex) {
  switch (type) {
    case kFilterMono: return "Mono.pso";
    case kFilterGauss: {
      const int width = NormalizeGaussWidth(p->GaussWidth);
      return width == 8 ? "Gauss_08Pixel_PS.pso" : (width == 16 ? "Gauss_16Pixel_PS.pso" : "Gauss_32Pixel_PS.pso");
    }
    case kFilterDownScale: {
      const int f = NormalizeDownScaleFactor(p->DownScaleFactor);
      return f == 2 ? "DownScaleX2.pso" : (f == 4 ? "DownScaleX4.pso" : "DownScaleX8.pso");
    }
    case kFilterBrightClip:
      if (p->ClipComparison == kFilterCompareGreater) return p->ClipFill ? "BrightClipFillGreater.pso" : "BrightClipGreater.pso";
      return p->ClipFill ? "BrightClipFillLess.pso" : "BrightClipLess.pso";
    case kFilterHsb:
      if (p->HsbMode == 1) return "Hsb_HSB_HLOCK.pso";
      return passIndex == 0 ? "Hsb_RGB_TO_HSB.pso" : "Hsb_HSB_TO_RGB.pso";
    case kFilterInvert: return "Invert.pso";
    case kFilterLevel: return "Level.pso";
    case kFilterTwoColor: return "TwoColor.pso";
    case kFilterGradientMap: return p->GradientReverse ? "GradientMapRev.pso" : "GradientMap.pso";
    case kFilterPremultipliedAlpha: return "PremultipliedAlpha.pso";
    case kFilterInterpolatedAlpha: return "InterpolatedAlpha.pso";
    default: return nullptr;
  }
}

const char* GetBlendShaderFileName(int type) {
  return type >= 0 && type < kBlendTypeCount ? kBlendShaderFiles[type] : nullptr;
}

int ChooseRgbaMixShader(const int selectors[4], RgbaMixShaderChoice* c) {
  std::memset(c, 0, sizeof *c);
  c->Precompiled = -1;
  for (int i = 0; i < 4; ++i) {
    if (selectors[i] < 0 || selectors[i] > 7) return -1;
    c->Selectors[i] = selectors[i];
  }
  int* s = c->Selectors;
  auto allIn = [s](int lo, int hi) {
    for (int i = 0; i < 4; ++i)
      if (s[i] < lo || s[i] > hi) return false;
    return true;
  };
  if (allIn(4, 7)) {
    // Everything from the blend graphic: the same shaders with the two graphics exchanged.
    c->Swap = 1;
    for (int i = 0; i < 4; ++i) s[i] -= 4;
  }
  if (allIn(0, 3)) {
    c->Precompiled = 64 * s[0] + 16 * s[1] + 4 * s[2] + s[3];
    return 0;
  }
  // Mixed: a named shader takes colour from one graphic and alpha from the other; swap so that colour comes first.
  if (s[0] == s[1] && s[1] == s[2] && s[0] != 3 && s[0] != 7) {
    if (s[0] >= 4) {
      c->Swap = 1;
      s[0] -= 4, s[1] -= 4, s[2] -= 4, s[3] += 4;
    }
    const char x = kChannelLetters[s[0]];
    std::snprintf(c->Name, sizeof c->Name, "RGBAMix_S%cS%cS%cB%c.pso", x, x, x, kChannelLetters[s[3] - 4]);
    return 0;
  }
  if ((s[0] == 0 && s[1] == 1 && s[2] == 2) || (s[0] == 4 && s[1] == 5 && s[2] == 6)) {
    if (s[0] == 4) {
      c->Swap = 1;
      s[0] = 0, s[1] = 1, s[2] = 2, s[3] += 4;
    }
    std::snprintf(c->Name, sizeof c->Name, "RGBAMix_SRSGSBB%c.pso", kChannelLetters[s[3] - 4]);
    return 0;
  }
  std::snprintf(c->Name, sizeof c->Name, "RGBAMix_Base.pso");
  return 0;
}
