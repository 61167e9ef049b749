// Image filters and blends of graphics: the public ApplyGraphicFilter, the reading of a call's arguments by type
// into a typed parameter block, and the dispatcher RunGraphicFilter, which validates and clips the rectangles,
// plans the passes, saves and restores the draw states that filtering changes, and runs the type's form: the
// filter shaders on the device when they are in use, otherwise the software forms on base images
// (KvGraphicFilterSoftware, KvGraphicBlendSoftware).
//
// Dependencies: graphic handles and draw settings (KvGraphicsBase), and the device form's entry points
// (KvGraphicFilterDevicePlaceholder until the device draws filters). Invalid input is the program's and answers
// -1 without a log line, as the draw calls do.
#include "Library/Main/KvGraphicFilter.h"

#include <algorithm>
#include <cstring>

#include "Library/Main/KvGraphicsInternal.h"

namespace {

// Passes and work flag per filter type; every blend type runs one pass without work flag.
constexpr int kFilterPassCounts[kFilterTypeCount] = {1, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1};
constexpr int kFilterWorkFlags[kFilterTypeCount] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A Gauss strength below this is no blur at all.
constexpr float kGaussMinStrength = 1e-7f;

// The draw states a run changes, held while it runs.
struct FilterDrawStateSave {
  int BlendMode, BlendParam;
  int AlphaTestMode, AlphaTestRef;
  int DepthTest2D, DepthWrite2D;
  int SamplingMode;
  int FogOn;
  int LightingOff;
};

// Colour arguments: a screen colour and an alpha, as four 0..1 floats R, G, B, alpha.
void ReadColorArgument(std::va_list args, float out[4]) {
  const unsigned int color = va_arg(args, unsigned int);
  const int alpha = va_arg(args, int);
  int r = 0, g = 0, b = 0;
  UnpackScreenColor(color, &r, &g, &b);
  out[0] = static_cast<float>(r) / 255.0f;
  out[1] = static_cast<float>(g) / 255.0f;
  out[2] = static_cast<float>(b) / 255.0f;
  out[3] = static_cast<float>(alpha) / 255.0f;
}

// The caller's -255..255 scale as the filters take it.
float PercentOf255(int value) { return static_cast<float>(value) * 100.0f / 255.0f; }

// A graphic that the filters may read: live, loaded, with an image store.
bool IsReadableGraphic(int handle) {
  GraphicHandleRecord* record = LookUpGraphicHandle(handle, 0);
  return record != nullptr && record->Store != nullptr;
}

// The size of a filter source or destination: a loaded graphic or a shadow map; -1 for anything else.
int QueryFilterTargetSize(int handle, int* width, int* height) {
  if (IsReadableGraphic(handle)) return QueryGraphicSize(handle, width, height);
  if (IsShadowMapHandle(handle)) return QueryShadowMapSize(handle, width, height);
  return -1;
}

// The type's own arguments that can be out of range; checked before anything changes.
bool AreFilterParamsValid(int isBlend, int type, const GraphicFilterParams* p) {
  if (isBlend) {
    if (type != kBlendRgbaMix) return true;
    return std::all_of(p->MixSelectors, p->MixSelectors + 4, [](int s) { return s >= 0 && s <= 7; });
  }
  switch (type) {
    case kFilterBrightClip:
      return p->ClipComparison == kFilterCompareLess || p->ClipComparison == kFilterCompareGreater;
    case kFilterGradientMap:
      return IsReadableGraphic(p->GradientGraphic);
    default:
      return true;
  }
}

void SaveFilterDrawStates(FilterDrawStateSave* save) {
  const DrawSettings& d = GraphicsBase.Draw;
  save->BlendMode = d.BlendMode;
  save->BlendParam = d.BlendParam;
  save->AlphaTestMode = d.AlphaTestMode;
  save->AlphaTestRef = d.AlphaTestRef;
  save->DepthTest2D = GraphicsBase.DepthTest2D;
  save->DepthWrite2D = GraphicsBase.DepthWrite2D;
  save->SamplingMode = d.SamplingMode;
  save->FogOn = d.FogOn;
  save->LightingOff = GraphicsBase.Lights.LightingOff;
  GraphicsBase.DepthTest2D = 0;
  GraphicsBase.DepthWrite2D = 0;
  SetDrawBlending(14, 255);  // copy: source x 1 + destination x 0
  SetDrawSamplingMode(1);
  SetAlphaTestMode(8, 0);    // always
  GraphicsBase.Draw.FogOn = 0;
  EnableLighting(0);
  GraphicsBase.DeviceStatesDirty = 1;
}

void RestoreFilterDrawStates(const FilterDrawStateSave* save) {
  GraphicsBase.Lights.LightingOff = save->LightingOff;
  GraphicsBase.Lights.LightsChanged = 1;
  GraphicsBase.Draw.FogOn = save->FogOn;
  SetAlphaTestMode(save->AlphaTestMode, save->AlphaTestRef);
  SetDrawSamplingMode(save->SamplingMode);
  SetDrawBlending(save->BlendMode, save->BlendParam);
  GraphicsBase.DepthTest2D = save->DepthTest2D;
  GraphicsBase.DepthWrite2D = save->DepthWrite2D;
  GraphicsBase.DeviceStatesDirty = 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Arguments

int ReadGraphicFilterArguments(int isBlend, int type, std::va_list args, GraphicFilterParams* p) {
  std::memset(p, 0, sizeof *p);
  p->GradientGraphic = -1;
  if (isBlend) {
    if (type < 0 || type >= kBlendTypeCount) return -1;
    if (type == kBlendRgbaMix)
      for (int& s : p->MixSelectors) s = va_arg(args, int);
    return 0;
  }
  switch (type) {
    case kFilterMono:
      p->MonoCb = PercentOf255(va_arg(args, int));
      p->MonoCr = PercentOf255(va_arg(args, int));
      return 0;
    case kFilterGauss:
      p->GaussWidth = va_arg(args, int);
      p->GaussStrength = static_cast<float>(va_arg(args, int)) / 100.0f;
      return 0;
    case kFilterDownScale:
      p->DownScaleFactor = va_arg(args, int);
      return 0;
    case kFilterBrightClip:
      p->ClipComparison = va_arg(args, int);
      p->ClipThreshold = static_cast<float>(va_arg(args, int));
      // The colour arguments follow only a set fill flag; any non-zero flag fills.
      p->ClipFill = va_arg(args, int) != 0 ? 1 : 0;
      if (p->ClipFill) ReadColorArgument(args, p->ClipFillColor);
      return 0;
    case kFilterHsb:
      p->HsbMode = va_arg(args, int);
      p->HsbHue = static_cast<float>(va_arg(args, int));
      p->HsbSaturation = PercentOf255(va_arg(args, int));
      p->HsbBrightness = PercentOf255(va_arg(args, int));
      return 0;
    case kFilterLevel:
      p->LevelMin = static_cast<float>(va_arg(args, int));
      p->LevelMax = static_cast<float>(va_arg(args, int));
      p->LevelGamma = static_cast<float>(va_arg(args, int)) / 100.0f;
      p->LevelOutMin = static_cast<float>(va_arg(args, int));
      p->LevelOutMax = static_cast<float>(va_arg(args, int));
      return 0;
    case kFilterTwoColor:
      p->TwoColorThreshold = static_cast<float>(va_arg(args, int));
      ReadColorArgument(args, p->TwoColor1);
      ReadColorArgument(args, p->TwoColor2);
      return 0;
    case kFilterGradientMap:
      p->GradientGraphic = va_arg(args, int);
      p->GradientReverse = va_arg(args, int);
      return 0;
    case kFilterInvert:
    case kFilterPremultipliedAlpha:
    case kFilterInterpolatedAlpha:
      return 0;
    default:
      return -1;
  }
}

int MakeGraphicFilterParams(GraphicFilterParams* params, int isBlend, int type, ...) {
  std::va_list args;
  va_start(args, type);
  const int result = ReadGraphicFilterArguments(isBlend, type, args, params);
  va_end(args);
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Planning

int NormalizeGaussWidth(int width) { return width <= 8 ? 8 : (width <= 16 ? 16 : 32); }
int NormalizeDownScaleFactor(int factor) { return factor <= 2 ? 2 : (factor <= 4 ? 4 : 8); }

FilterPassPlan PlanGraphicFilterPasses(int isBlend, int type, const GraphicFilterParams* params, int sourceX1,
                                       int sourceY1, int destX, int destY, int sourceIsDestination,
                                       int inPlaceAllowed, int shadersInUse) {
  FilterPassPlan plan = {1, 0};
  if (!isBlend) {
    plan.PassCount = kFilterPassCounts[type];
    plan.WorkFlag = kFilterWorkFlags[type];
    if (type == kFilterHsb && params->HsbMode == 1) plan.PassCount = 1;
    // Without a blur both Gauss passes would only copy, the second from a work target the first may not have
    // filled: one copying pass does it.
    if (type == kFilterGauss && params->GaussStrength < kGaussMinStrength) plan.PassCount = 1;
    // A smaller picture drawn onto its own source overwrites texels that later pixels of the same draw read.
    if (type == kFilterDownScale && sourceIsDestination) plan.WorkFlag = 1;
  }
  if (sourceX1 != destX || sourceY1 != destY || !inPlaceAllowed) plan.WorkFlag = 1;
  if (!shadersInUse) plan.PassCount = 1;
  return plan;
}

FilterPassOutput ChooseFilterPassOutput(int passIndex, int passCount, int workFlag, int sourceIsGraphic,
                                        int destinationIsSource, int destinationIsDrawTarget) {
  const bool needOwnTarget = sourceIsGraphic && ((workFlag && destinationIsSource) || !destinationIsDrawTarget);
  const bool parity = workFlag && passIndex % 2 == passCount % 2;
  if (parity) return kPassOutputWorkSlot0;
  if (needOwnTarget) return kPassOutputWorkSlot1;
  return kPassOutputDestination;
}

int NeedsFilterCopyBack(int lastOutputIsDestination, int typeResult) {
  // A result that is already in the destination is not copied onto itself.
  return typeResult >= 0 && !lastOutputIsDestination ? 1 : 0;
}

void GetFilterPassSourceRect(const FilterRunContext* c, int passIndex, int* x1, int* y1, int* x2, int* y2) {
  if (passIndex == 0) {
    *x1 = c->SourceX1, *y1 = c->SourceY1, *x2 = c->SourceX2, *y2 = c->SourceY2;
    return;
  }
  // Later passes read what the previous one wrote, which lies at the destination position.
  *x1 = c->DestX;
  *y1 = c->DestY;
  *x2 = c->DestX + (c->SourceX2 - c->SourceX1);
  *y2 = c->DestY + (c->SourceY2 - c->SourceY1);
}

// ---------------------------------------------------------------------------------------------------------------
// The dispatcher

int RunGraphicFilter(int isBlend, int source, int blendGraphic, int destination, int blendRatio, int type, int x1,
                     int y1, int x2, int y2, int blendX, int blendY, int blendPositionMode, int destX, int destY,
                     const GraphicFilterParams* params) {
  int sourceWidth, sourceHeight, destWidth, destHeight;
  if (QueryFilterTargetSize(source, &sourceWidth, &sourceHeight) != 0) return -1;
  if (QueryFilterTargetSize(destination, &destWidth, &destHeight) != 0) return -1;
  if (x1 >= x2 || y1 >= y2) return -1;
  if (isBlend) {
    if (!IsReadableGraphic(blendGraphic) || type < 0 || type >= kBlendTypeCount) return -1;
  } else if (type < 0 || type >= kFilterTypeCount) {
    return -1;
  }
  if (params == nullptr || !AreFilterParamsValid(isBlend, type, params)) return -1;
  const int shadersInUse = AreFilterShadersInUse();
  if (!shadersInUse) {
    // The software form writes through the converting copier, which cannot keep a palette picture's palette.
    GraphicHandleRecord* record = LookUpGraphicHandle(destination, 0);
    if (record == nullptr) return -1;
    const GraphicImageStore* store = record->Store;
    if (store->Params.Software && (store->Image.Store == nullptr || store->Image.Store->HasPalette)) return -1;
  }
  blendRatio = std::clamp(blendRatio, 0, 255);

  // Clipping, in 64 bits: the coordinates are the program's and may lie anywhere in the int range. The blend
  // position moves with the source; it is read clamped to the blend graphic, so it is held to a range that keeps
  // its sums in int.
  long long sx1 = x1, sy1 = y1, sx2 = x2, sy2 = y2, dx = destX, dy = destY, bx = blendX, by = blendY;
  if (sx1 < 0) dx -= sx1, bx -= sx1, sx1 = 0;
  if (sy1 < 0) dy -= sy1, by -= sy1, sy1 = 0;
  if (dx < 0) sx1 -= dx, bx -= dx, dx = 0;
  if (dy < 0) sy1 -= dy, by -= dy, dy = 0;
  if (sx2 <= sx1 || sy2 <= sy1) return 0;
  sx2 = std::min<long long>(sx2, sourceWidth);
  sy2 = std::min<long long>(sy2, sourceHeight);
  if (sx1 >= sourceWidth || sy1 >= sourceHeight || sx2 <= 0 || sy2 <= 0 || dx >= destWidth || dy >= destHeight)
    return 0;
  long long w = sx2 - sx1, h = sy2 - sy1;
  if (!isBlend && type == kFilterDownScale) {
    // The down-scale writes w / f x h / f pixels: only those must fit the destination.
    const int f = NormalizeDownScaleFactor(params->DownScaleFactor);
    if (w / f + dx > destWidth) w = (destWidth - dx) * f, sx2 = sx1 + w;
    if (h / f + dy > destHeight) h = (destHeight - dy) * f, sy2 = sy1 + h;
  } else {
    if (w + dx > destWidth) w = destWidth - dx, sx2 = sx1 + w;
    if (h + dy > destHeight) h = destHeight - dy, sy2 = sy1 + h;
  }
  if (w <= 0 || h <= 0) return 0;
  constexpr long long kBlendReach = 1LL << 30;
  x1 = static_cast<int>(sx1), y1 = static_cast<int>(sy1), x2 = static_cast<int>(sx2), y2 = static_cast<int>(sy2);
  destX = static_cast<int>(dx), destY = static_cast<int>(dy);
  blendX = static_cast<int>(std::clamp(bx, -kBlendReach, kBlendReach));
  blendY = static_cast<int>(std::clamp(by, -kBlendReach, kBlendReach));
  // A blur of no strength in place has nothing to do.
  if (!isBlend && type == kFilterGauss && params->GaussStrength < kGaussMinStrength && source == destination &&
      x1 == destX && y1 == destY)
    return 0;

  FilterRunContext context;
  std::memset(&context, 0, sizeof context);
  context.IsBlend = isBlend;
  context.Type = type;
  context.Source = source;
  context.BlendGraphic = isBlend ? blendGraphic : -1;
  context.Destination = destination;
  context.BlendRatio = static_cast<float>(blendRatio) / 255.0f;
  context.SourceX1 = x1, context.SourceY1 = y1, context.SourceX2 = x2, context.SourceY2 = y2;
  context.BlendX = blendX, context.BlendY = blendY;
  context.BlendPositionMode = blendPositionMode;
  context.DestX = destX, context.DestY = destY;

  const FilterPassPlan plan =
      PlanGraphicFilterPasses(isBlend, type, params, x1, y1, destX, destY, source == destination ? 1 : 0,
                              GraphicsDisplay.InPlaceFilterAllowed, shadersInUse);
  // The filter reads and writes graphics, the draw target among them, as the draws so far left them.
  FinishDeferredMaskDrawing();
  FilterDrawStateSave save;
  SaveFilterDrawStates(&save);
  int result;
  if (shadersInUse) {
    result = RunGraphicFilterPassesOnDevice(&context, params, &plan);
  } else {
    // The software form does every pass of the type in one, from the caller's source into the destination.
    result = isBlend ? RunSoftwareBlend(&context, params) : RunSoftwareFilter(&context, params);
  }
  RestoreFilterDrawStates(&save);
  return result < 0 ? -1 : 0;
}

int ApplyGraphicFilter(int graphic, int type, ...) {
  int width, height;
  if (QueryFilterTargetSize(graphic, &width, &height) != 0) return -1;
  GraphicFilterParams params;
  std::va_list args;
  va_start(args, type);
  const int read = ReadGraphicFilterArguments(0, type, args, &params);
  va_end(args);
  if (read != 0) return -1;
  return RunGraphicFilter(0, graphic, -1, graphic, 0, type, 0, 0, width, height, 0, 0, 0, 0, 0, &params);
}
