// Draw settings, screen colours, the draw target and the transform setters in software mode.
#include <cstdarg>
#include <cstring>

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"
#include "Library/Main/KvShadowMap.h"

// Shared by the setters below: Draw holds the blend, brightness, fog and draw-area settings,
// Target the current draw target and its size, and the four transform matrices are combined with
// the draw-area viewport to form the device projection.
GraphicsBaseState GraphicsBase;
ScreenSettings Screen;
GraphicDeviceLimits GraphicLimits;
// SelectDrawTarget sets this to a software graphic's own image, or to SoftwarePrimaryScreen for
// every other target; SetBlendGraphicParams sets SoftwareBlendImage to the blend graphic's image,
// or to null.
MEMIMG* SoftwareDrawTarget = nullptr;
MEMIMG* SoftwareBlendImage = nullptr;
MEMIMG SoftwarePrimaryScreen;

namespace {

// Examples: -4 gives 0, 300 gives 255, 128 stays 128.
int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

DrawSettings& Draw() { return GraphicsBase.Draw; }

// The screen's pixel format: software mode takes the memory-image format of the screen depth; the device
// formats R5G6B5 and X8R8G8B8 have the same layout.
const PixelFormatInfo* ScreenPixelFormat() {
  // A stored depth of 0 is reported as 16 by QueryColorBitDepth, so it also picks R5G6B5; every
  // other depth picks X8R8G8B8.
  return GetMemImgPixelFormat(QueryColorBitDepth() == 16 ? MEMIMG_COLOR_R5G6B5 : MEMIMG_COLOR_X8R8G8B8, 0, 0);
}

// Copies the current blend mode and parameter into the memory-image drawing so software draws use
// the same settings; the blend setters call this after each change.
void MirrorBlendMode() { SetMemImgDrawBlendMode(Draw().BlendMode, Draw().BlendParam); }

}  // namespace

int SetDrawBlending(int mode, int parameter) {
  DrawSettings& d = Draw();
  // The early return compares the raw parameter with the clamped stored one. A repeated 300
  // (stored as 255) therefore never counts as unchanged and runs again, with the same result.
  if (mode == d.BlendMode && parameter == d.BlendParam) return 0;
  // The device table has 23 rows; a mode beyond it would index past them.
  if (mode < 0 || mode >= kBlendModeCount) return -1;
  WaitWhileInactive();
  // Only a new mode marks the device states dirty; a parameter-only change updates BlendParam and
  // the memory-image mirror.
  if (mode != d.BlendMode) {
    d.BlendMode = mode;
    MarkDeviceStatesDirty();
  }
  d.BlendParam = Clamp255(parameter);
  MirrorBlendMode();
  return 0;
}

int SetAlphaTestMode(int mode, int reference) {
  DrawSettings& d = Draw();
  if (mode == d.AlphaTestMode && reference == d.AlphaTestRef) return 0;
  WaitWhileInactive();
  // The mode is stored as given with no range check; only the reference is clamped. As with
  // blending, an out-of-range reference never matches the stored value.
  d.AlphaTestMode = mode;
  d.AlphaTestRef = Clamp255(reference);
  MarkDeviceStatesDirty();
  return 0;
}

int SetDrawBrightness(int red, int green, int blue) {
  DrawSettings& d = Draw();
  std::uint32_t old = d.DrawBright;
  // The raw inputs are compared with the stored bytes, so negative or over-255 channels always go
  // on. Example: (300, 128, -5) packs to 0xFF8000.
  if (static_cast<std::uint32_t>(red) == ((old >> 16) & 0xFF) && static_cast<std::uint32_t>(green) == ((old >> 8) & 0xFF) &&
      static_cast<std::uint32_t>(blue) == (old & 0xFF))
    return 0;
  std::uint32_t bright = (static_cast<std::uint32_t>(Clamp255(red)) << 16) |
                         (static_cast<std::uint32_t>(Clamp255(green)) << 8) | static_cast<std::uint32_t>(Clamp255(blue));
  d.DrawBright = bright;
  SetMemImgDrawBright(bright);
  // Only a move between white and a tint changes the device's stage set-up.
  if ((old == 0xFFFFFF) != (bright == 0xFFFFFF)) MarkDeviceStatesDirty();
  return 0;
}

int SetDrawBrightnessPacked(std::uint32_t rgb) {
  // The top byte is dropped, so 0x12FFFFFF stores 0xFFFFFF. Unlike SetDrawBrightness, this setter
  // marks the device states dirty on any change.
  rgb &= 0xFFFFFF;
  if (rgb == Draw().DrawBright) return 0;
  Draw().DrawBright = rgb;
  SetMemImgDrawBright(rgb);
  MarkDeviceStatesDirty();
  return 0;
}

int SetDrawSamplingMode(int mode) {
  if (mode == Draw().SamplingMode) return 0;
  Draw().SamplingMode = mode;
  MarkDeviceStatesDirty();
  // Software rendering only stores the mode; the device is told only while hardware rendering.
  if (Screen.HardwareRendering != 0) SetDeviceSamplingMode(mode);
  return 0;
}

// The fog setters hand their values to the device's cache, which draws the pending batch before a change.
int SetFogMode(int mode) {
  Draw().FogMode = mode;
  if (Screen.HardwareRendering != 0) SetDeviceFogMode(mode);
  return 0;
}

int SetFogColor(int red, int green, int blue) {
  // Alpha is always forced to 0xFF. Example: (255, 0, 0) gives 0xFFFF0000.
  Draw().FogColor = 0xFF000000u | (static_cast<std::uint32_t>(Clamp255(red)) << 16) |
                    (static_cast<std::uint32_t>(Clamp255(green)) << 8) | static_cast<std::uint32_t>(Clamp255(blue));
  if (Screen.HardwareRendering != 0) SetDeviceFogColor(Draw().FogColor);
  return 0;
}

int SetFogRange(float start, float end) {
  Draw().FogStart = start;
  Draw().FogEnd = end;
  if (Screen.HardwareRendering != 0) {
    K_DWORD startBits, endBits;
    // The device takes the floats' bit patterns as 32-bit words; memcpy keeps the bits, whereas a
    // numeric cast would convert the value.
    std::memcpy(&startBits, &start, 4);
    std::memcpy(&endBits, &end, 4);
    SetDeviceFogRange(startBits, endBits);
  }
  return 0;
}

int SetBlendGraphicParams(int graphic, int type, const int* params) {
  DrawSettings& d = Draw();
  GraphicHandleRecord* record = nullptr;
  // A handle of zero or below turns the blend graphic off. A positive handle must resolve to a
  // record with a store, or the call fails before any state changes.
  if (graphic > 0) {
    record = LookUpGraphicHandle(graphic, 0);
    if (record == nullptr || record->Store == nullptr) return -1;
  }
  WaitWhileInactive();
  d.BlendGraphic = graphic > 0 ? graphic : -1;
  // Parameters are read only when a blend graphic is set. Type 0 writes BlendParam, type 1 writes
  // the border position and range, and any other type stores nothing.
  if (d.BlendGraphic > 0 && params != nullptr) {
    if (type == 0) {
      d.BlendParam = Clamp255(params[0]);
    } else if (type == 1) {
      d.BlendBorderPos = Clamp255(params[0]);
      d.BlendBorderRange = Clamp255(params[1]);
      SetMemImgBlendImageThreshold(d.BlendBorderPos, d.BlendBorderRange);
    }
  }
  // record is non-null whenever BlendGraphic is positive, because the lookup above succeeded.
  SoftwareBlendImage = d.BlendGraphic > 0 ? &record->SoftImage : nullptr;
  if (Screen.HardwareRendering == 0) return 0;
  if (D3D.Device == nullptr) return -1;
  // The device samples a blend graphic's first tile; a graphic without a texture cannot be one.
  const GraphicTextureTile* tile = record != nullptr && record->Store != nullptr && record->Store->TileCount > 0
                                       ? &record->Store->Tiles[0]
                                       : nullptr;
  if (d.BlendGraphic > 0 && tile != nullptr && tile->Texture != nullptr) {
    SetBlendTexture(static_cast<K_IDirect3DTexture9*>(tile->Texture), tile->TextureWidth, tile->TextureHeight);
    // Type 0 sends BlendParam with whatever BlendBorderRange was stored earlier; type 1 sends the
    // border position and range.
    const int values[2] = {type == 0 ? d.BlendParam : d.BlendBorderPos, d.BlendBorderRange};
    SetBlendGraphicTypeInput(values, type);
    return 0;
  }
  // Reached in hardware mode when there is no blend graphic or it has no texture: the setting
  // drops to -1, and the device blend texture is unbound only if the cache still holds one.
  d.BlendGraphic = -1;
  if (StateCache.BlendTexture != nullptr) SetBlendTexture(nullptr, 0, 0);
  return 0;
}

// Type 0 reads one int argument and type 1 reads two; other types read none and pass zeros.
// Callers must pass plain ints.
int SetBlendGraphic(int graphic, int type, ...) {
  int params[2] = {0, 0};
  va_list args;
  va_start(args, type);
  if (type == 0) {
    params[0] = va_arg(args, int);
  } else if (type == 1) {
    params[0] = va_arg(args, int);
    params[1] = va_arg(args, int);
  }
  va_end(args);
  return SetBlendGraphicParams(graphic, type, params);
}

int SetBlendGraphicWithBorder(int graphic, int borderPos, int borderRange) {
  return SetBlendGraphic(graphic, 1, borderPos, borderRange);
}

int SetDrawClipRect(int left, int top, int right, int bottom) {
  FinishPendingMaskApply();
  // The request is saved exactly as given, before the swap and the clamp below.
  Screen.SavedDrawArea = K_RECT{left, top, right, bottom};
  int width = 0, height = 0;
  if (QueryGraphicSize(GraphicsBase.Target.Targets[0], &width, &height) != 0) return -1;
  if (left > right) { int t = left; left = right; right = t; }
  if (top > bottom) { int t = top; top = bottom; bottom = t; }
  auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  // Example on a 640x480 target: (700, -10, 100, 50) swaps to left 100, right 700, then clamps to
  // (100, 0, 640, 50).
  left = clamp(left, width);
  right = clamp(right, width);
  top = clamp(top, height);
  bottom = clamp(bottom, height);
  StoreDrawArea(K_RECT{left, top, right, bottom});
  Draw().DrawAreaEmpty = (left == right || top == bottom) ? 1 : 0;
  // An empty area skips the device set-up, so the device viewport and scissor keep their previous
  // values.
  if (Draw().DrawAreaEmpty != 0 || Screen.HardwareRendering == 0) return 0;
  if (D3D.Device == nullptr) return -1;
  SetDeviceViewportRect(left, top, right, bottom);
  const K_RECT scissor{left, top, right, bottom};
  SetDeviceScissorRect(&scissor);
  const float w = static_cast<float>(right - left), h = static_cast<float>(bottom - top);
  // The matrix is centred on the area's midpoint and has its size: (100, 0, 640, 50) gives centre
  // (370, 25) and size 540x50.
  BuildViewportMatrix(&GraphicsBase.DrawAreaViewport, static_cast<float>(left + right) / 2,
                      static_cast<float>(top + bottom) / 2, w, h);
  // A singular viewport falls back to identity, so ApplyDeviceProjection still has a usable
  // matrix.
  if (InvertMatrix(&GraphicsBase.DrawAreaViewportInverse, &GraphicsBase.DrawAreaViewport) != 0)
    SetMatrixIdentity(&GraphicsBase.DrawAreaViewportInverse);
  ApplyDeviceProjection();
  return 0;
}

// The device's projection: the program's projection and viewport matrices, mapped back from the draw area's
// viewport that the device applies itself.
void ApplyDeviceProjection() {
  if (D3D.Device == nullptr) return;
  Matrix4 pv, device;
  MultiplyMatrix(&pv, &GraphicsBase.ProjectionTransform, &GraphicsBase.ViewportTransform);
  MultiplyMatrix(&device, &pv, &GraphicsBase.DrawAreaViewportInverse);
  SetDeviceProjectionTransform(&device);
}

// Callers pass an already clamped area. The float copy is kept beside the integer rectangle, and
// the memory-image drawing gets the same rectangle.
void StoreDrawArea(const K_RECT& area) {
  DrawSettings& d = Draw();
  d.DrawArea = area;
  d.DrawAreaF[0] = static_cast<float>(area.left);
  d.DrawAreaF[1] = static_cast<float>(area.top);
  d.DrawAreaF[2] = static_cast<float>(area.right);
  d.DrawAreaF[3] = static_cast<float>(area.bottom);
  SetMemImgDrawArea(&d.DrawArea);
}

unsigned int PackScreenColor(int red, int green, int blue) {
  const PixelFormatInfo* f = ScreenPixelFormat();
  if (f == nullptr) return 0;
  // Each 8-bit channel drops its low bits to fit its field: with a 5-bit red field, 255 >> 3 gives
  // 31 before the shift. The inputs are not clamped, and the sum works because the fields do not
  // overlap.
  std::uint32_t r = (static_cast<std::uint32_t>(red) >> (8 - f->RedWidth)) << f->RedShift;
  std::uint32_t g = (static_cast<std::uint32_t>(green) >> (8 - f->GreenWidth)) << f->GreenShift;
  std::uint32_t b = (static_cast<std::uint32_t>(blue) >> (8 - f->BlueWidth)) << f->BlueShift;
  return r + g + b + f->SpareMask;
}

int UnpackScreenColor(unsigned int color, int* red, int* green, int* blue) {
  const PixelFormatInfo* f = ScreenPixelFormat();
  // A missing format still returns 0 and leaves the outputs untouched.
  if (f == nullptr) return 0;
  auto channel = [color](std::uint32_t mask, int shift, int width) {
    // This scales a field back to 0..255 with integer division. For a 5-bit field, 31 gives 255
    // and 16 gives 4080 / 31 = 131.
    return static_cast<int>(((color & mask) >> shift) * 255u / ((1u << width) - 1u));
  };
  if (red != nullptr) *red = channel(f->RedMask, f->RedShift, f->RedWidth);
  if (green != nullptr) *green = channel(f->GreenMask, f->GreenShift, f->GreenWidth);
  if (blue != nullptr) *blue = channel(f->BlueMask, f->BlueShift, f->BlueWidth);
  return 0;
}

float* MakeFloatColor(float* out, float red, float green, float blue, float alpha) {
  out[0] = red;
  out[1] = green;
  out[2] = blue;
  out[3] = alpha;
  return out;
}

std::uint32_t ComputeVertexDiffuseColor() {
  // Blend mode 0 gives opaque alpha. Example: a non-zero mode with parameter 128 and brightness
  // 0xFFFFFF gives 0x80FFFFFF.
  std::uint32_t alpha = Draw().BlendMode != 0 ? static_cast<std::uint32_t>(Draw().BlendParam) : 255u;
  return (alpha << 24) | (Draw().DrawBright & 0xFFFFFF);
}

int CheckBlendGraphicSize(const GraphicHandleRecord* record) {
  if (!HandleTypeManagers[kGraphicHandleType].Initialized || record == nullptr) return -1;
  GraphicHandleRecord* blend = LookUpGraphicHandle(Draw().BlendGraphic, 0);
  if (blend == nullptr) return -1;
  // A blend graphic the same size as the record passes; it fails only when it is smaller in either
  // dimension.
  if (blend->Width < record->Width || blend->Height < record->Height) return -1;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Screen settings and draw targets

int QueryColorBitDepth() { return Screen.ColorBitDepth == 0 ? 16 : Screen.ColorBitDepth; }

int SetClearColor(int red, int green, int blue) {
  // The channels are stored unclamped; ClearColorSet records that the program chose a colour.
  Screen.ClearR = red;
  Screen.ClearG = green;
  Screen.ClearB = blue;
  Screen.ClearColorSet = 1;
  return 0;
}

int GetCurrentDrawTarget() { return GraphicsBase.Target.Targets[0]; }

int SelectDrawTarget(int target) {
  if (!Screen.GraphicsInitialised) return -1;
  WaitWhileInactive();
  DrawTargetState& t = GraphicsBase.Target;
  GraphicHandleRecord* record = nullptr;
  int width = t.TargetWidth, height = t.TargetHeight;
  // Targets -5 and -3 keep the current target size, and the back and front screens take the screen
  // size.
  if (target == -5 || target == -3 || target == kDrawTargetBackScreen || target == kDrawTargetFrontScreen) {
    if (target == kDrawTargetBackScreen || target == kDrawTargetFrontScreen) {
      width = Screen.ScreenWidth;
      height = Screen.ScreenHeight;
    }
    // Drawing goes straight to the front screen from now on: show the frame drawn so far first. A full-screen
    // device keeps the front screen's picture in the sub back buffer.
    if (target == kDrawTargetFrontScreen) {
      if (Screen.HardwareRendering != 0 && IsWindowedMode() == 0 && D3D.Device != nullptr)
        EnsureSubBackBufferTarget();
      PresentBackBuffer(nullptr);
    }
  } else {
    record = LookUpGraphicHandle(target, 0);
    if (record == nullptr || record->Store == nullptr) return -1;
    if (!record->Store->Params.DrawTarget) return -1;
    // A software draw target with an alpha plane cannot be drawn into; refuse before anything changes.
    if (record->Store->Params.Software &&
        (!IsMemImgValid(&record->SoftImage) || record->SoftImage.Store->HasAlpha))
      return -1;
    width = record->Width;
    height = record->Height;
  }
  // Drawing into a shadow map ends with any change of target.
  EndShadowMapDrawing();
  // Masked drawing is off around the change and back to the program's request after it; the mask screen grows to
  // cover the new target.
  const int maskRequested = IsMaskScreenInUse();
  EnableMaskScreen(0);
  CreateMaskScreen(MaskScreen.MaskScreenCreated, width, height);
  // The old size decides below whether the draw area is kept. The old target and surface index let
  // the device binding switch away from them.
  int previousWidth = t.TargetWidth, previousHeight = t.TargetHeight;
  const int previousTarget = t.Targets[0], previousSurfaceIndex = t.SurfaceIndex[0];
  t.Targets[0] = target;
  t.SurfaceIndex[0] = 0;
  t.TargetWidth = width;
  t.TargetHeight = height;
  GraphicsBase.Camera.TargetWidth = width;
  GraphicsBase.Camera.TargetHeight = height;
  PrepareDestinationCopyTexture();
  const bool softwareGraphic = record != nullptr && record->Store->Params.Software;
  // Only a software graphic draws into its own image; screens and device graphics use the primary
  // screen image.
  SoftwareDrawTarget = softwareGraphic ? &record->SoftImage : &SoftwarePrimaryScreen;
  BindDrawTargetOnDevice(previousTarget, previousSurfaceIndex);

  // The front screen is shown again every 32 ms while it stays the target.
  if (target == kDrawTargetFrontScreen) StartRepaintTimer(1);
  // At the same size, the current draw area is applied again (re-clamped and sent to the device).
  // Otherwise it resets to the whole target: a 640x480 screen to a 256x256 graphic gives (0, 0,
  // 256, 256).
  if (width == previousWidth && height == previousHeight) {
    K_RECT a = Draw().DrawArea;
    SetDrawClipRect(a.left, a.top, a.right, a.bottom);
  } else {
    SetDrawClipRect(0, 0, width, height);
  }
  // The camera and then the mask are restored only after the clip rectangle, so masking returns
  // only once the new target is fully set.
  SetupCameraFor2D(width, height);
  EnableMaskScreen(maskRequested);
  return 0;
}

// The transform setters store the matrix and rebuild the derived camera state from it.
namespace {

int StoreTransform(Matrix4& slot, const Matrix4* matrix) {
  // The pending batch is drawn first, so queued vertices use the old matrix. The matrix must be
  // non-null because it is dereferenced.
  if (Screen.HardwareRendering != 0 && D3D.Device != nullptr) FlushVertexBatch(0);
  slot = *matrix;
  if (Screen.HardwareRendering != 0 && D3D.Device != nullptr) {
    // The slot's address picks the device call. World and view go straight to the device;
    // projection and viewport go through ApplyDeviceProjection, which combines both with the
    // inverse draw-area viewport.
    if (&slot == &GraphicsBase.World) SetDeviceWorldTransform(matrix);
    else if (&slot == &GraphicsBase.ViewTransform) SetDeviceViewTransform(matrix);
    else ApplyDeviceProjection();
  }
  // The camera is marked stale and rebuilt at once, so its derived state always follows the stored
  // matrices.
  GraphicsBase.Camera.UpToDate = 0;
  UpdateCameraDerivedState();
  return 0;
}

}  // namespace

// The four setters differ only in the slot they pass, and each returns 0.
int SetWorldTransform(const Matrix4* matrix) { return StoreTransform(GraphicsBase.World, matrix); }
int SetViewTransform(const Matrix4* matrix) { return StoreTransform(GraphicsBase.ViewTransform, matrix); }
int SetProjectionTransform(const Matrix4* matrix) { return StoreTransform(GraphicsBase.ProjectionTransform, matrix); }
int SetViewportTransform(const Matrix4* matrix) { return StoreTransform(GraphicsBase.ViewportTransform, matrix); }
