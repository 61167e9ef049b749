// Masks: the mask handle type, the mask buffer and the mask screen, their release and rebuild, and the steps that
// bracket every draw while masked drawing is on.
//
// In software the mask screen is a memory image of the default colour type: a masked draw first copies the target's
// rectangle into it, draws there, and at its end copies back only the pixels whose mask byte lets the drawing
// through. The device's mask screen (a render-target texture written back by the mask shader or fixed-function
// stages) is the device half in KvMaskDevice.cpp.
//
// Nothing in the engine makes a mask or requests the mask screen; RequestMaskScreen and WriteMaskBytes are the
// engine's own way to do it.
//
// Depends on the handle manager, memory images, the allocator, the draw settings and targets, the fatal-error
// exit.
#include "Library/Main/KvMask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemory.h"

MaskScreenState MaskScreen = {};

namespace {

int ReturnZeroStub(HandleRecordHeader*) { return 0; }

bool OnDevice() { return HasDirect3DDevice() != 0; }

int SmallestPowerOfTwoAtLeast(int n) {
  int p = 1;
  while (p < n && p < (1 << 30)) p <<= 1;
  return p;
}

// The rectangle clipped to the draw area.
K_RECT ClipToDrawArea(const K_RECT& rect) {
  const K_RECT& area = GraphicsBase.Draw.DrawArea;
  K_RECT r{std::max(rect.left, area.left), std::max(rect.top, area.top), std::min(rect.right, area.right),
           std::min(rect.bottom, area.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

bool IsEmpty(const K_RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// The memory image of the current target: the target graphic's, else the software primary screen.
MEMIMG* TargetImage() {
  GraphicHandleRecord* record = LookUpGraphicHandle(GraphicsBase.Target.Targets[0], 0);
  if (record != nullptr && IsMemImgValid(&record->SoftImage)) return &record->SoftImage;
  return &SoftwarePrimaryScreen;
}

void SetActive(int active) {
  MaskScreen.MaskDrawActive = active;
  GraphicsBase.MaskDrawingActive = active;
}

}  // namespace

int InitializeMaskManager() {
  if (MaskScreen.ManagerUp != 0) return -1;
  if (RegisterHandleType(kMaskHandleType, static_cast<int>(sizeof(MaskHandleRecord)), kMaskHandleLimit,
                         ReturnZeroStub, TerminateMaskRecord, "マスク") != 0)
    return -1;
  MaskScreen.MaskUseRequested = 1;
  GraphicsBase.MaskScreenRequest = 1;
  MaskScreen.ManagerUp = 1;
  return 0;
}

int TerminateMaskManager() {
  if (MaskScreen.ManagerUp == 0) return -1;
  if (MaskScreen.MaskUseRequested != 0) EnableMaskScreen(0);
  DiscardMaskSurfaces();
  FreeMemory(MaskScreen.MaskBuffer);
  MaskScreen.MaskBuffer = nullptr;
  MaskScreen.MaskScreenCreated = 0;
  SetActive(0);
  DeleteAllHandlesOfType(kMaskHandleType, nullptr);
  UnregisterHandleType(kMaskHandleType);
  MaskScreen = MaskScreenState{};
  return 0;
}

int TerminateMaskRecord(HandleRecordHeader* header) {
  auto* record = reinterpret_cast<MaskHandleRecord*>(header);
  FreeMemory(record->Data);
  record->Data = nullptr;
  return 0;
}

int IsMaskScreenInUse() { return MaskScreen.MaskUseRequested; }

int CreateMaskScreen(int create, int width, int height) {
  if (create == 0) return 0;
  MaskScreenState& m = MaskScreen;
  FinishDeferredMaskDrawing();  // through the screen and textures it was drawn with
  unsigned char* oldBuffer = nullptr;
  int oldPitch = 0, oldWidth = 0, oldHeight = 0;  // of a buffer that grows
  MEMIMG oldScreen{};
  bool carryOver = false;
  if (m.MaskBuffer != nullptr) {
    width = std::max(width, m.MaskWidth);
    height = std::max(height, m.MaskHeight);
    if (width != m.MaskWidth || height != m.MaskHeight) {
      // Growing: the old buffer and screen are set aside and their contents carried over below.
      carryOver = true;
      oldBuffer = m.MaskBuffer;
      oldPitch = m.MaskPitch;
      oldWidth = m.MaskWidth;
      oldHeight = m.MaskHeight;
      m.MaskBuffer = nullptr;
      if (m.SoftwareScreenMade != 0) oldScreen = m.SoftwareScreen;
      m.SoftwareScreen = MEMIMG{};
      m.SoftwareScreenMade = 0;
    }
  }
  if (width <= 0 || height <= 0) {
    if (carryOver) {
      // Cannot happen (the size only grows), but nothing is lost if it did.
      m.MaskBuffer = oldBuffer;
      m.SoftwareScreen = oldScreen;
      m.SoftwareScreenMade = IsMemImgValid(&oldScreen);
    }
    return 0;
  }
  m.MaskWidth = width;
  m.MaskHeight = height;
  if (m.MaskBuffer == nullptr) {
    const int pitch = (width + 3) / 4 * 4;
    // Checked before it is zeroed: a mask the size of a large target may not fit.
    auto* buffer = static_cast<unsigned char*>(KV_ALLOC(static_cast<std::size_t>(pitch) * height));
    if (buffer == nullptr) ExitOnFatalError("マスク用バッファの確保に失敗しました");
    std::memset(buffer, 0, static_cast<std::size_t>(pitch) * height);
    m.MaskBuffer = buffer;
    m.MaskPitch = pitch;
  }
  m.TextureWidth = SmallestPowerOfTwoAtLeast(width);
  m.TextureHeight = SmallestPowerOfTwoAtLeast(height);
  if (carryOver) {
    for (int row = 0; row < oldHeight; ++row)
      std::memcpy(m.MaskBuffer + static_cast<std::size_t>(row) * m.MaskPitch,
                  oldBuffer + static_cast<std::size_t>(row) * oldPitch, static_cast<std::size_t>(oldWidth));
    FreeMemory(oldBuffer);
  }
  if (OnDevice()) {
    CreateDeviceMaskScreen();  // the new textures take the whole buffer, old bytes included
    return 0;
  }
  if (!IsMemImgValid(&m.SoftwareScreen)) {
    // Of the screen's own colour type, so that the write-back moves pixels as they are.
    const int colorType = IsMemImgValid(&SoftwarePrimaryScreen) ? SoftwarePrimaryScreen.Store->ColorType : -1;
    if (CreateMemImgScreen(&m.SoftwareScreen, width, height, colorType) != 0)
      ExitOnFatalError("マスク用 MEMIMG の作成に失敗しました");
    m.SoftwareScreenMade = 1;
  }
  if (IsMemImgValid(&oldScreen)) {
    if (m.SoftwareScreenMade != 0) CopyMemImgRect(&m.SoftwareScreen, &oldScreen, nullptr, 0, 0);
    ReleaseMemImg(&oldScreen);
  }
  return 0;
}

int UploadMaskToTexture(const K_RECT* rect) {
  const K_RECT r = ClipToDrawArea(*rect);
  if (IsEmpty(r)) return 0;
  return WriteMaskBytesToDeviceTexture(r);
}

namespace {

// The write-back's choice of each pixel is a select, not a branch on the mask, whose bytes follow the shapes' edges
// and would be mispredicted: every pixel of the rectangle is written, those the mask holds back with their own
// value.
#if defined(__SSE2__)
// Where `take` is set the drawn pixels, elsewhere the kept ones, 16 bytes at `to`.
inline void SelectPixels(__m128i take, const K_BYTE* from, K_BYTE* to) {
  const __m128i drawn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to));
  const __m128i chosen = _mm_or_si128(_mm_and_si128(take, drawn), _mm_andnot_si128(take, kept));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chosen);
}

// Sixteen pixels a step, their mask bytes compared at once and widened to the pixels' lanes; the count done.
template <typename Pixel>
int CopyThroughMaskRowSimd(const unsigned char* mask, const K_BYTE* from, K_BYTE* to, int width, bool reverse) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i flip = reverse ? _mm_set1_epi8(-1) : zero;
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
    const __m128i take = _mm_xor_si128(_mm_cmpeq_epi8(bytes, zero), flip);
    const __m128i halves[2] = {_mm_unpacklo_epi8(take, take), _mm_unpackhi_epi8(take, take)};
    const std::size_t at = static_cast<std::size_t>(i) * sizeof(Pixel);
    for (int h = 0; h < 2; ++h) {
      if constexpr (sizeof(Pixel) == 2) {
        SelectPixels(halves[h], from + at + 16 * h, to + at + 16 * h);
      } else {
        SelectPixels(_mm_unpacklo_epi16(halves[h], halves[h]), from + at + 32 * h, to + at + 32 * h);
        SelectPixels(_mm_unpackhi_epi16(halves[h], halves[h]), from + at + 32 * h + 16, to + at + 32 * h + 16);
      }
    }
  }
  return i;
}
#endif

// Copies the pixels of the rectangle (within the mask, the screen and the target) whose mask byte lets drawing
// through from the mask screen into the target.
template <typename Pixel>
void CopyThroughMask(const MEMIMG& screen, MEMIMG* target, const K_RECT& r) {
  const MaskScreenState& m = MaskScreen;
  const bool reverse = m.MaskReverse != 0;
  const int width = r.right - r.left;
  for (int y = r.top; y < r.bottom; ++y) {
    const unsigned char* mask = m.MaskBuffer + static_cast<std::size_t>(y) * m.MaskPitch + r.left;
    const K_BYTE* from = screen.Pixels + static_cast<std::size_t>(y) * screen.Store->Pitch + r.left * sizeof(Pixel);
    K_BYTE* to = target->Pixels + static_cast<std::size_t>(y) * target->Store->Pitch + r.left * sizeof(Pixel);
    int i = 0;
#if defined(__SSE2__)
    i = CopyThroughMaskRowSimd<Pixel>(mask, from, to, width, reverse);
#endif
    for (; i < width; ++i) {
      Pixel drawn, kept;
      std::memcpy(&drawn, from + static_cast<std::size_t>(i) * sizeof(Pixel), sizeof drawn);
      std::memcpy(&kept, to + static_cast<std::size_t>(i) * sizeof(Pixel), sizeof kept);
      const Pixel v = (mask[i] == 0) != reverse ? drawn : kept;
      std::memcpy(to + static_cast<std::size_t>(i) * sizeof(Pixel), &v, sizeof v);
    }
  }
}

// Puts back into the target the pixels of the rectangle that the mask lets through.
void WriteBackMaskScreen(const K_RECT& rect) {
  MaskScreenState& m = MaskScreen;
  K_RECT r = ClipToDrawArea(rect);
  if (IsEmpty(r) || m.MaskDrawActive == 0) return;
  if (OnDevice()) {
    WriteBackDeviceMaskScreen(r);
    return;
  }
  MEMIMG* target = TargetImage();
  const MEMIMG& screen = m.SoftwareScreen;
  if (!IsMemImgValid(&screen) || !IsMemImgValid(target)) return;
  const int pixelBytes =
      GetMemImgBytesPerPixel(target->Store->ColorType, target->Store->HasPalette, target->Store->HasAlpha);
  if (pixelBytes != 2 && pixelBytes != 4) return;
  if (GetMemImgBytesPerPixel(screen.Store->ColorType, screen.Store->HasPalette, screen.Store->HasAlpha) != pixelBytes)
    return;
  // Only the part that lies on the mask, the mask screen and the target.
  r.right = std::min({r.right, m.MaskWidth, screen.Width, target->Width});
  r.bottom = std::min({r.bottom, m.MaskHeight, screen.Height, target->Height});
  r.left = std::max(0, r.left);
  r.top = std::max(0, r.top);
  if (pixelBytes == 4) CopyThroughMask<std::uint32_t>(screen, target, r);
  else CopyThroughMask<std::uint16_t>(screen, target, r);
  InvalidateMemImgDerivedPlanes(target->Store);
}

}  // namespace

int FinishDeferredMaskDrawing() {
  // Inside an open bracket the draw under way is in the mask screen too: the target gets it at its end.
  if (MaskScreen.Nesting > 0 || !OnDevice()) return 0;
  return WriteBackDeferredDeviceMaskDrawing();
}

int FinishPendingMaskApply() {
  FinishDeferredMaskDrawing();
  if (MaskScreen.PendingApply == 0) return 0;
  // The application is the write-back over the whole draw area, outside any bracket.
  WriteBackMaskScreen(GraphicsBase.Draw.DrawArea);
  MaskScreen.PendingApply = 0;
  return 0;
}

int EnableMaskScreen(int on) {
  MaskScreenState& m = MaskScreen;
  if (m.ManagerUp == 0 || m.MaskBuffer == nullptr) return -1;
  FinishPendingMaskApply();
  m.MaskUseRequested = on;
  GraphicsBase.MaskScreenRequest = on;
  SetActive(on != 0 && m.MaskScreenCreated != 0 ? 1 : 0);
  if (OnDevice()) {
    // Until the device holds a mask screen, drawing on it is not masked: masked drawing stays off there rather
    // than being reported on while nothing masks.
    if (SelectDeviceMaskTarget() != 0) SetActive(0);
    return 0;
  }
  if (m.MaskDrawActive != 0 && IsMemImgValid(&m.SoftwareScreen)) SoftwareDrawTarget = &m.SoftwareScreen;
  else SoftwareDrawTarget = TargetImage();
  return 0;
}

int BeginMaskedDraw(const K_RECT* rect) {
  // Held drawing stays held across draws; only an application waiting is finished here.
  if (MaskScreen.PendingApply != 0) FinishPendingMaskApply();
  if (MaskScreen.Nesting++ > 0) return 0;
  const K_RECT r = ClipToDrawArea(*rect);
  if (MaskScreen.MaskDrawActive == 0) return 0;
  if (OnDevice()) {
    // The mask screen is made to hold the target under the rectangle, around the drawing it holds already.
    CopyTargetToDeviceMaskScreen(r);
  } else if (!IsEmpty(r) && IsMemImgValid(&MaskScreen.SoftwareScreen)) {
    CopyMemImgRect(&MaskScreen.SoftwareScreen, TargetImage(), &r, r.left, r.top);
  }
  return 0;
}

int EndMaskedDraw(const K_RECT* rect) {
  MaskScreenState& m = MaskScreen;
  // An end without its begin closes nothing: it neither writes back nor leaves the count below zero, which would
  // keep every later write-back from happening.
  if (m.Nesting <= 0) return 0;
  if (--m.Nesting > 0) return 0;
  if (!OnDevice()) {
    WriteBackMaskScreen(*rect);
    return 0;
  }
  // The device's drawing waits in the mask screen for the next draw or the next point that reads the target,
  // except where the draws themselves read the target (the destination copy of alpha targets) or where the mask
  // screen would give later draws more than the target holds.
  if (GraphicsBase.Draw.DestinationCopy != 0 || m.SameFormatAsTarget == 0) FinishDeferredMaskDrawing();
  return 0;
}

int RecreateMaskScreen() {
  if (MaskScreen.ManagerUp == 0) return -1;
  CreateMaskScreen(MaskScreen.MaskScreenCreated, GraphicsBase.Target.TargetWidth, GraphicsBase.Target.TargetHeight);
  if (MaskScreen.MaskUseRequested != 0) EnableMaskScreen(1);
  return 0;
}

int DiscardMaskSurfaces() {
  MaskScreenState& m = MaskScreen;
  FinishDeferredMaskDrawing();  // while the screen is still there
  // The mask buffer stays: the screens made again after a device loss take their mask from it.
  // Drawing meanwhile goes to the target itself, never into the released screen.
  if (SoftwareDrawTarget == &m.SoftwareScreen) SoftwareDrawTarget = TargetImage();
  if (m.SoftwareScreenMade != 0) ReleaseMemImg(&m.SoftwareScreen);
  m.SoftwareScreen = MEMIMG{};
  m.SoftwareScreenMade = 0;
  ReleaseDeviceMaskSurfaces();
  return 0;
}

int RequestMaskScreen() {
  MaskScreen.MaskScreenCreated = 1;
  return CreateMaskScreen(1, GraphicsBase.Target.TargetWidth, GraphicsBase.Target.TargetHeight);
}

int WriteMaskBytes(int x, int y, int width, int height, const unsigned char* bytes) {
  const MaskScreenState& m = MaskScreen;
  if (m.MaskBuffer == nullptr || bytes == nullptr || x < 0 || y < 0 || width < 0 || height < 0 ||
      x > m.MaskWidth - width || y > m.MaskHeight - height)
    return -1;
  FinishDeferredMaskDrawing();  // drawn under the mask as it was
  for (int row = 0; row < height; ++row)
    std::memcpy(m.MaskBuffer + static_cast<std::size_t>(y + row) * m.MaskPitch + x,
                bytes + static_cast<std::size_t>(row) * width, static_cast<std::size_t>(width));
  if (OnDevice()) {
    const K_RECT r{x, y, x + width, y + height};
    UploadMaskToTexture(&r);
  }
  return 0;
}

int SetMaskReverse(int reverse) {
  FinishDeferredMaskDrawing();  // drawn under the mask as it was
  MaskScreen.MaskReverse = reverse != 0 ? 1 : 0;
  return 0;
}

int MarkMaskApplyPending() {
  MaskScreen.PendingApply = 1;
  return 0;
}
