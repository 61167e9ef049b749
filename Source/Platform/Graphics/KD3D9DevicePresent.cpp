// The Direct3D 9 device's presents: the implicit swap chain and its back buffers, the conversion of the back buffer
// into the window's picture (rows kept so that an unchanged row is not converted again), and the pacing of frames
// presented at an interval by the layer's vertical-blank clock.
//
// Lock order: the device's presented rows, then the picture's lock (PresentFrame).
//
// Dependencies: the codec (texel reads), the window family (pictures, show state), the kernel's blank clock.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Graphics/KD3D9Internal.h"
#include "Platform/Kernel/KKernelInternal.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

// The window's 32-bit pixel of each R5G6B5 field alone, read as any texel is read: the codec converts each
// channel by itself, so a pixel's value is its three fields' values together; made once.
struct Rgb565Fields {
  std::uint32_t red[32], green[64], blue[32];
  std::uint32_t Argb(K_UINT v) const { return red[v >> 11] | green[(v >> 5) & 0x3F] | blue[v & 0x1F]; }
};

const Rgb565Fields& Rgb565ToArgb() {
  static const Rgb565Fields fields = [] {
    auto read = [](K_UINT v) {
      K_BYTE bytes[2] = {K_BYTE(v), K_BYTE(v >> 8)};
      return K_D3D9ReadTexelArgb(K_D3D9SurfaceView{K_D3DFMT_R5G6B5, 1, 1, 2, bytes}, 0, 0);
    };
    Rgb565Fields f;
    for (K_UINT i = 0; i < 32; ++i) f.red[i] = read(i << 11), f.blue[i] = read(i);
    for (K_UINT i = 0; i < 64; ++i) f.green[i] = read(i << 5);
    return f;
  }();
  return fields;
}

#if defined(__SSE2__)
// Eight R5G6B5 pixels widened to opaque ARGB in integers, each field's top bits repeated below it: the tables' values
// when WidenedAsTables says so.
inline void WidenRgb565x8(const K_BYTE* in, std::uint32_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i r5 = _mm_srli_epi16(v, 11);
  const __m128i g6 = _mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(63));
  const __m128i b5 = _mm_and_si128(v, _mm_set1_epi16(31));
  const __m128i r = _mm_or_si128(_mm_slli_epi16(r5, 3), _mm_srli_epi16(r5, 2));
  const __m128i g = _mm_or_si128(_mm_slli_epi16(g6, 2), _mm_srli_epi16(g6, 4));
  const __m128i b = _mm_or_si128(_mm_slli_epi16(b5, 3), _mm_srli_epi16(b5, 2));
  const __m128i low = _mm_or_si128(b, _mm_slli_epi16(g, 8));            // blue, green
  const __m128i high = _mm_or_si128(r, _mm_set1_epi16(short(0xFF00)));  // red, alpha
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, high));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, high));
}

// Whether the widening above gives the tables' value for every pixel value. It reads each field by itself into a
// byte of its own, a field of 0 giving 0, with the alpha byte always set: a pixel's result is the OR of the results
// of its three fields alone. The tables' value is the OR of the three fields' entries. So each entry equal to the
// widening of its field alone (the other two 0) makes the two agree on all 65536 values, and the 128 entries are
// what is checked (once; the first 16-bit present waits for it).
bool WidenedAsTables() {
  static const bool same = [] {
    const Rgb565Fields& table = Rgb565ToArgb();
    K_UINT values[128];
    std::uint32_t entries[128];
    for (K_UINT i = 0; i < 32; ++i) values[i] = i << 11, entries[i] = table.red[i];
    for (K_UINT i = 0; i < 64; ++i) values[32 + i] = i << 5, entries[32 + i] = table.green[i];
    for (K_UINT i = 0; i < 32; ++i) values[96 + i] = i, entries[96 + i] = table.blue[i];
    for (K_UINT first = 0; first < 128; first += 8) {
      K_BYTE in[16];
      std::uint32_t out[8];
      for (K_UINT i = 0; i < 8; ++i) {
        in[2 * i] = K_BYTE(values[first + i]);
        in[2 * i + 1] = K_BYTE(values[first + i] >> 8);
      }
      WidenRgb565x8(in, out);
      for (K_UINT i = 0; i < 8; ++i)
        if (out[i] != entries[first + i]) return false;
    }
    return true;
  }();
  return same;
}
#endif

// An unscaled row of `count` R5G6B5 pixels widened to ARGB.
void WidenRgb565Row(const K_BYTE* in, std::uint32_t* out, K_SIZE_T count) {
  const Rgb565Fields& table = Rgb565ToArgb();
  K_SIZE_T i = 0;
#if defined(__SSE2__)
  if (WidenedAsTables())
    for (; i + 8 <= count; i += 8) WidenRgb565x8(in + 2 * i, out + i);
#endif
  for (; i < count; ++i) out[i] = table.Argb(in[2 * i] | in[2 * i + 1] << 8);
}

}  // namespace

// ---- the implicit swap chain ----

KD3D9SwapChain::~KD3D9SwapChain() {
  for (KD3D9Surface* buffer : buffers_) delete buffer;
  for (KD3D9Surface* buffer : retired_) delete buffer;
}

bool KD3D9SwapChain::Build(const K_D3DPRESENT_PARAMETERS& p) {
  K_D3DSURFACE_DESC desc{p.BackBufferFormat, K_D3DRTYPE_SURFACE, K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT,
                         p.MultiSampleType, p.MultiSampleQuality, p.BackBufferWidth, p.BackBufferHeight};
  for (K_UINT i = 0; i < p.BackBufferCount; ++i) {
    auto* buffer = new (std::nothrow)
        KD3D9Surface(device_, KD3D9SurfaceKind::BackBuffer, desc,
                     (p.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0, this, this);
    if (buffer == nullptr) return false;
    buffers_.push_back(buffer);
    if (!buffer->Allocate()) return false;
  }
  return true;
}

bool KD3D9SwapChain::Rebuild(const K_D3DPRESENT_PARAMETERS& p) {
  K_D3DSURFACE_DESC desc{p.BackBufferFormat, K_D3DRTYPE_SURFACE, K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT,
                         p.MultiSampleType, p.MultiSampleQuality, p.BackBufferWidth, p.BackBufferHeight};
  bool lockable = (p.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
  while (buffers_.size() > p.BackBufferCount) {
    retired_.push_back(buffers_.back());
    buffers_.pop_back();
  }
  for (KD3D9Surface* buffer : buffers_)
    if (!buffer->Reshape(desc, lockable)) return false;
  while (buffers_.size() < p.BackBufferCount) {
    auto* buffer = new (std::nothrow) KD3D9Surface(device_, KD3D9SurfaceKind::BackBuffer, desc, lockable, this, this);
    if (buffer == nullptr) return false;
    buffers_.push_back(buffer);
    if (!buffer->Allocate()) return false;
  }
  return true;
}

K_HRESULT KD3D9SwapChain::Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride, const void*,
                                  K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("Present", "0x%X", flags); hr != K_D3D_OK) return hr;
  return device_->PresentFrame(sourceRect, destRect, windowOverride);
}

K_HRESULT KD3D9SwapChain::GetBackBuffer(K_UINT index, K_D3DBACKBUFFER_TYPE type, K_IDirect3DSurface9** out) {
  if (K_HRESULT hr = KD3D9Enter("GetBackBuffer", "%u, %u", index, type); hr != K_D3D_OK) return hr;
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  *out = type == K_D3DBACKBUFFER_TYPE_MONO ? Buffer(index) : nullptr;
  if (*out == nullptr) return K_D3DERR_INVALIDCALL;
  (*out)->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9SwapChain::GetRasterStatus(K_D3DRASTER_STATUS* status) { return device_->GetRasterStatus(0, status); }

K_HRESULT KD3D9SwapChain::GetDisplayMode(K_D3DDISPLAYMODE* mode) { return device_->GetDisplayMode(0, mode); }

K_HRESULT KD3D9SwapChain::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  if (device == nullptr) return K_D3DERR_INVALIDCALL;
  *device = device_;
  device_->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9SwapChain::GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) {
  if (K_HRESULT hr = KD3D9Enter("GetPresentParameters", "%s", ""); hr != K_D3D_OK) return hr;
  if (parameters == nullptr) return K_D3DERR_INVALIDCALL;
  *parameters = device_->Parameters();
  return K_D3D_OK;
}

// ---- presents ----

K_HRESULT KD3D9Device::GetSwapChain(K_UINT index, K_IDirect3DSwapChain9** swapChain) {
  if (K_HRESULT hr = KD3D9Enter("GetSwapChain", "%u", index); hr != K_D3D_OK) return hr;
  if (swapChain == nullptr) return K_D3DERR_INVALIDCALL;
  *swapChain = nullptr;
  if (index != 0) return K_D3DERR_INVALIDCALL;
  *swapChain = swapChain_;
  swapChain_->AddRef();
  return K_D3D_OK;
}

K_UINT KD3D9Device::GetNumberOfSwapChains() {
  KD3D9Enter("GetNumberOfSwapChains", "%s", "");
  return 1;
}

K_HRESULT KD3D9Device::Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride,
                               const void*) {
  if (K_HRESULT hr = KD3D9Enter("Present", "%p, %p, %p", static_cast<const void*>(sourceRect),
                                static_cast<const void*>(destRect), static_cast<void*>(windowOverride));
      hr != K_D3D_OK)
    return hr;
  return PresentFrame(sourceRect, destRect, windowOverride);
}

// Puts the back buffer's source rectangle into the destination rectangle of the window's picture, each picture
// pixel taking the back-buffer pixel (left + dx * sourceWidth / destWidth, top + dy * sourceHeight / destHeight)
// as GDI's stretch does; then waits for the next vertical blank unless the interval is immediate.
K_HRESULT KD3D9Device::PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND windowOverride) {
  if (Lost()) return K_D3DERR_DEVICELOST;
  if ((sourceRect != nullptr || destRect != nullptr) && parameters_.SwapEffect != K_D3DSWAPEFFECT_COPY)
    return K_D3DERR_INVALIDCALL;
  KD3D9Surface* back = swapChain_->Buffer(0);
  K_RECT src = sourceRect != nullptr ? *sourceRect : back->Whole();
  if (!KD3D9RectInside(src, back->Desc().Width, back->Desc().Height)) return K_D3DERR_INVALIDCALL;
  K_HWND window = windowOverride != nullptr ? windowOverride : parameters_.hDeviceWindow;
  if (!K_IsWindow(window)) return K_D3DERR_INVALIDCALL;
  std::shared_ptr<KWindowPicture> picture = KWindowGetPicture(window);
  if (picture != nullptr && !K_IsIconic(window)) {
    {
      std::lock_guard<std::mutex> presentedGuard(presented_.lock);
      std::lock_guard<std::mutex> guard(picture->lock);
      K_RECT dst = destRect != nullptr ? *destRect : K_RECT{0, 0, picture->width, picture->height};
      K_LONG dstW = dst.right - dst.left, dstH = dst.bottom - dst.top;
      K_RECT visible;
      if (dstW > 0 && dstH > 0 && KD3D9Intersect(dst, K_RECT{0, 0, picture->width, picture->height}, &visible))
        PutIntoPicture(*picture, picture, back->View(), src, dst, visible);
    }
    KWindowPresent(window, picture);
  }
  if (parameters_.PresentationInterval != K_D3DPRESENT_INTERVAL_IMMEDIATE) WaitForFrameQueue();
  return K_D3D_OK;
}

// Frames presented at an interval are shown one a blank. As the system's device does, a present returns at once
// while no more than the maximum frame latency of frames wait for their blank, and otherwise waits until the oldest
// of them has been shown.
void KD3D9Device::WaitForFrameQueue() {
  const long long now = KCurrentVerticalBlank();
  const long long latency = static_cast<long long>(frameLatency_);
  // No frame can wait further ahead than that: only a clock set back shows one; the queue starts again.
  if (lastQueuedBlank_ > now + latency) lastQueuedBlank_ = now;
  lastQueuedBlank_ = std::max(now, lastQueuedBlank_) + 1;
  for (long long blank = now; blank < lastQueuedBlank_ - latency; ++blank) KWaitForNextVerticalBlank();
}

// The present's conversion, with the picture locked. Rows of a 32-bit or 16-bit back buffer are kept as presented:
// when the same rectangles go into the same picture again and GDI has not drawn into it since, only the window rows
// whose source row changed are converted again, and the picture learns which rows those were.
void KD3D9Device::PutIntoPicture(KWindowPicture& picture, const std::shared_ptr<KWindowPicture>& shared,
                                 const K_D3D9SurfaceView& view, const K_RECT& src, const K_RECT& dst,
                                 const K_RECT& visible) {
  const long long srcW = src.right - src.left, srcH = src.bottom - src.top;
  const long long dstW = dst.right - dst.left, dstH = dst.bottom - dst.top;
  const bool raw = view.format == K_D3DFMT_X8R8G8B8 || view.format == K_D3DFMT_A8R8G8B8;
  const Rgb565Fields* wide = view.format == K_D3DFMT_R5G6B5 ? &Rgb565ToArgb() : nullptr;
  std::vector<K_UINT> columns(static_cast<K_SIZE_T>(visible.right - visible.left));
  for (K_LONG x = visible.left; x < visible.right; ++x)
    columns[static_cast<K_SIZE_T>(x - visible.left)] =
        static_cast<K_UINT>(src.left + (static_cast<long long>(x) - dst.left) * srcW / dstW);

  PresentedRows& kept = presented_;
  const std::uint64_t gdiDraws = picture.gdiDraws.load();
  const K_SIZE_T rowBytes = static_cast<K_SIZE_T>(srcW) * (raw ? 4 : 2);
  const K_SIZE_T keptBytes = rowBytes * static_cast<K_SIZE_T>(srcH);
  bool keeps = raw || wide != nullptr;
  const bool same = keeps && kept.picture.lock() == shared && picture.keptBy == this && kept.gdiDraws == gdiDraws &&
                    kept.format == view.format && kept.rowBytes == rowBytes && KD3D9SameRect(kept.source, src) &&
                    KD3D9SameRect(kept.dest, dst) && KD3D9SameRect(kept.visible, visible) && kept.rowsSize == keptBytes;
  if (keeps && !same) {
    if (kept.rowsSize != keptBytes) {
      // No zero needed: a row is read back from here only by a present of the same rectangles, and the present
      // before it wrote every row such a present reads.
      bool zero = false;
      kept.rows = KD3D9BytesToZero(keptBytes, &zero);
      kept.rowsSize = kept.rows != nullptr ? keptBytes : 0;
    }
    keeps = kept.rows != nullptr;  // without memory, every row is converted and nothing kept
    kept.picture = keeps ? shared : std::shared_ptr<KWindowPicture>();
    kept.format = view.format;
    kept.rowBytes = rowBytes;
    kept.source = src;
    kept.dest = dst;
    kept.visible = visible;
  }
  kept.gdiDraws = gdiDraws;
  kept.changed.assign(keeps ? static_cast<K_SIZE_T>(srcH) : 0, -1);
  // Whether source row sy changed since the last present (always, when nothing was kept); a changed row is kept.
  auto sourceChanged = [&](K_UINT sy) {
    if (!keeps) return true;
    signed char& state = kept.changed[sy - static_cast<K_UINT>(src.top)];
    if (state < 0) {
      const K_BYTE* from =
          view.bits + static_cast<K_SIZE_T>(sy) * view.pitch + (raw ? 4 : 2) * static_cast<K_SIZE_T>(src.left);
      K_BYTE* keptRow = kept.rows.get() + static_cast<K_SIZE_T>(sy - static_cast<K_UINT>(src.top)) * rowBytes;
      state = !same || std::memcmp(keptRow, from, rowBytes) != 0;
      if (state) std::memcpy(keptRow, from, rowBytes);
    }
    return state != 0;
  };

  int firstWritten = visible.bottom, lastWritten = visible.top - 1;
  for (K_LONG y = visible.top; y < visible.bottom; ++y) {
    const K_UINT sy = static_cast<K_UINT>(src.top + (static_cast<long long>(y) - dst.top) * srcH / dstH);
    if (!sourceChanged(sy)) continue;
    firstWritten = std::min<int>(firstWritten, y);
    lastWritten = y;
    std::uint32_t* out = picture.pixels.data() + static_cast<K_SIZE_T>(y) * picture.width + visible.left;
    const K_BYTE* pixels = view.bits + static_cast<K_SIZE_T>(sy) * view.pitch;
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels);
    if (raw && srcW == dstW) {
      std::memcpy(out, row + columns[0], columns.size() * sizeof(std::uint32_t));  // unscaled rows
    } else if (wide != nullptr && srcW == dstW) {  // unscaled rows: consecutive pixels
      WidenRgb565Row(pixels + 2 * static_cast<K_SIZE_T>(columns[0]), out, columns.size());
    } else if (wide != nullptr) {
      for (K_SIZE_T i = 0; i < columns.size(); ++i)
        out[i] = wide->Argb(pixels[2 * columns[i]] | pixels[2 * columns[i] + 1] << 8);
    } else {
      for (K_SIZE_T i = 0; i < columns.size(); ++i)
        out[i] = raw ? row[columns[i]] : K_D3D9ReadTexelArgb(view, columns[i], sy);
    }
  }
  picture.keptBy = keeps ? this : nullptr;
  picture.RowsChanged(firstWritten, lastWritten + 1);
}

K_HRESULT KD3D9Device::GetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                                     K_IDirect3DSurface9** backBuffer) {
  if (backBuffer == nullptr) return K_D3DERR_INVALIDCALL;
  *backBuffer = nullptr;
  if (swapChain != 0) return K_D3DERR_INVALIDCALL;
  return swapChain_->GetBackBuffer(index, type, backBuffer);
}

K_HRESULT KD3D9Device::GetRasterStatus(K_UINT swapChain, K_D3DRASTER_STATUS* status) {
  if (K_HRESULT hr = KD3D9Enter("GetRasterStatus", "%u", swapChain); hr != K_D3D_OK) return hr;
  if (swapChain != 0 || status == nullptr) return K_D3DERR_INVALIDCALL;
  *status = K_D3DRASTER_STATUS{K_FALSE, 0};
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetDialogBoxMode(K_BOOL enable) {
  if (K_HRESULT hr = KD3D9Enter("SetDialogBoxMode", "%d", enable); hr != K_D3D_OK) return hr;
  // Dialogs are drawn over the back buffer by GDI: it must be lockable.
  if (!(parameters_.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) || parameters_.SwapEffect == K_D3DSWAPEFFECT_FLIP)
    return K_D3DERR_INVALIDCALL;
  dialogBoxMode_ = enable != K_FALSE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::SetMaximumFrameLatency(K_UINT latency) {
  if (K_HRESULT hr = KD3D9Enter("SetMaximumFrameLatency", "%u", latency); hr != K_D3D_OK) return hr;
  if (latency > 16) return K_D3DERR_INVALIDCALL;
  frameLatency_ = latency == 0 ? 3 : latency;
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetMaximumFrameLatency(K_UINT* latency) {
  if (K_HRESULT hr = KD3D9Enter("GetMaximumFrameLatency", "%s", ""); hr != K_D3D_OK) return hr;
  if (latency == nullptr) return K_D3DERR_INVALIDCALL;
  *latency = frameLatency_;
  return K_D3D_OK;
}
