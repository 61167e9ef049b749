// The Direct3D 9 device's resources: surfaces, textures, cube and volume textures with their levels, faces and
// volumes, vertex and index buffers and vertex declarations. Each owns its memory in the codec's layout (rows of
// texels or of 4x4 blocks, pitch a multiple of 4 bytes for uncompressed formats) and checks its locks as
// Direct3D does: one lock at a time, inside the level, DXT rectangles on whole blocks, only where the pool and
// usage allow it.
//
// Dependencies: the codec (layouts and sizes), the call gate and lifetimes of KD3D9Internal.h.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

// A level can be locked unless it sits in the default pool without dynamic usage: managed,
// system-memory and scratch levels always lock, default-pool levels only when created dynamic.
bool LevelLockable(K_D3DPOOL pool, K_DWORD usage) { return pool != K_D3DPOOL_DEFAULT || (usage & K_D3DUSAGE_DYNAMIC); }

// Each level halves the previous size, rounding down, and never drops below 1: a width of 10 gives
// 10, 5, 2, 1, and at level 5 the shift gives 0, which is raised to 1.
K_UINT LevelSize(K_UINT size, K_UINT level) { return std::max<K_UINT>(1, size >> level); }

// Counts the halvings down to size 1, plus the top level: 5 gives 5, 2, 1, so 3 levels; 256 gives
// 9; 1 gives 1.
K_UINT FullChain(K_UINT largest) {
  K_UINT levels = 1;
  while (largest > 1) largest >>= 1, ++levels;
  return levels;
}

// The byte of texel (x, y) of a view in the codec's layout (x, y on block boundaries for block formats).
K_BYTE* TexelAddress(const K_D3D9SurfaceView& view, const K_D3D9FormatLayout& layout, K_UINT x, K_UINT y) {
  // The view's pitch spans one row of blocks, so y is divided by the block height and x by the
  // block width. For 4x4 blocks of 16 bytes, texel (8, 4) sits one block row down and 32 bytes
  // along that row.
  return view.bits + static_cast<K_SIZE_T>(y / layout.blockHeight) * static_cast<K_SIZE_T>(view.pitch) +
         static_cast<K_SIZE_T>(x / layout.blockWidth) * layout.blockBytes;
}

// A lock rectangle inside a width x height level, non-empty, on whole blocks (a block may end at the level's edge).
bool LockRectValid(const K_RECT& r, K_UINT width, K_UINT height, const K_D3D9FormatLayout& layout) {
  // Negative origins and empty or inverted rectangles fail here. Because left < right and top <
  // bottom, right and bottom are positive, so the unsigned casts below keep their values.
  if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom) return false;
  if (static_cast<K_UINT>(r.right) > width || static_cast<K_UINT>(r.bottom) > height) return false;
  // A right or bottom edge passes on a block boundary or at the level's own edge. For a
  // 6-texel-wide level with 4x4 blocks, right = 4 or 6 passes and right = 5 fails.
  auto edgeOk = [](K_LONG v, K_UINT block, K_UINT size) {
    return static_cast<K_UINT>(v) % block == 0 || static_cast<K_UINT>(v) == size;
  };
  // The origin must always start a block. Only the far edges may stop short at the level's edge.
  return static_cast<K_UINT>(r.left) % layout.blockWidth == 0 && static_cast<K_UINT>(r.top) % layout.blockHeight == 0 &&
         edgeOk(r.right, layout.blockWidth, width) && edgeOk(r.bottom, layout.blockHeight, height);
}

// The pitch of a level in the codec's layout: block rows as they are, texel rows rounded up to 4 bytes.
K_INT LevelPitch(K_D3DFORMAT format, K_UINT width) {
  // An unknown format gives pitch 0. Every caller treats 0 as a failed allocation.
  K_D3D9FormatLayout layout{};
  if (!K_D3D9GetFormatLayout(format, &layout)) return 0;
  K_UINT pitch = K_D3D9MinimumPitch(format, width);
  // Only texel rows are padded: a minimum pitch of 9 bytes becomes 12. Block rows keep the codec's
  // size.
  if (layout.blockHeight == 1) pitch = (pitch + 3u) & ~3u;
  return static_cast<K_INT>(pitch);
}

}  // namespace

// A block from MapBlock carries its whole mapping and length, so munmap releases the mapping from
// its true start, slack included, rather than from the aligned pointer handed out. Heap blocks
// carry no mapping and go back to free.
void KD3D9FreeBytes::operator()(K_BYTE* bytes) const {
  if (Mapping != nullptr) munmap(Mapping, Length);
  else std::free(bytes);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the address checker every block stays on its heap, which guards the ends of each.
constexpr K_SIZE_T kLargePage = SIZE_MAX;
#else
// 2 MB serves two purposes: blocks at least this large get a mapping of their own, and such a
// block starts on a multiple of this size.
constexpr K_SIZE_T kLargePage = K_SIZE_T(2) << 20;
#endif
// A process-wide switch, read and written relaxed because no other memory depends on it. Changing
// it affects only later allocations; blocks already made keep their kind and their deleter.
std::atomic<bool> largePages{true};

// True for a block that is both large enough and allowed to use large pages. Otherwise the block
// comes from the heap.
bool MapsOnItsOwn(K_SIZE_T count) { return count >= kLargePage && largePages.load(std::memory_order_relaxed); }

// Large pages lie on 2 MB boundaries: a block's mapping has room to start it on one.
K_SIZE_T MappingLength(K_SIZE_T count) { return count > SIZE_MAX - kLargePage ? 0 : count + kLargePage; }
// Rounds the mapping's address up to the next 2 MB boundary: 0x7f0000301000 becomes
// 0x7f0000400000. The skip is below 2 MB, and the mapping is 2 MB longer than the block, so count
// bytes always fit after the rounded start.
K_BYTE* MappedBlock(void* mapping) {
  return reinterpret_cast<K_BYTE*>((reinterpret_cast<std::uintptr_t>(mapping) + kLargePage - 1) & ~(kLargePage - 1));
}

// A block of `count` bytes on a fresh mapping of its own (all zero), or NULL.
KD3D9Bytes MapBlock(K_SIZE_T count) {
  const K_SIZE_T length = MappingLength(count);
  // A length of 0 means count plus the slack would exceed SIZE_MAX, so the request fails instead
  // of wrapping around.
  if (length == 0) return nullptr;
  // An anonymous private mapping arrives zero-filled, which is why callers are told these blocks
  // need no zeroing.
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The advice covers only the aligned block. The slack before and after it stays as it is.
  madvise(MappedBlock(mapping), count, MADV_HUGEPAGE);  // advice only: refused, the block keeps small pages
  return KD3D9Bytes(MappedBlock(mapping), KD3D9FreeBytes{mapping, length});
}

}  // namespace

// Turning the switch off sends every later large block to the heap.
void KD3D9SetLargePages(bool on) { largePages.store(on, std::memory_order_relaxed); }

// Tells the caller whether the bytes are already zero. A mapped block is zero; a heap block from
// malloc is not, and the caller must zero it or owe it. A count of 0 still asks malloc for 1 byte,
// so a null result can only mean failure.
KD3D9Bytes KD3D9BytesToZero(K_SIZE_T count, bool* zero) {
  *zero = MapsOnItsOwn(count);
  if (*zero) return MapBlock(count);
  return KD3D9Bytes(static_cast<K_BYTE*>(std::malloc(count == 0 ? 1 : count)));
}

// Always zero: a fresh mapping, or calloc. The same 1-byte rule applies to a count of 0.
KD3D9Bytes KD3D9ZeroedBytes(K_SIZE_T count) {
  if (MapsOnItsOwn(count)) return MapBlock(count);
  return KD3D9Bytes(static_cast<K_BYTE*>(std::calloc(count == 0 ? 1 : count, 1)));
}

// The caller receives a counted reference to the device and must release it. A null out pointer
// fails before any count changes.
K_HRESULT KD3D9GiveDevice(KD3D9Device* device, K_IDirect3DDevice9** out) {
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  *out = KD3D9DeviceInterface(device);
  (*out)->AddRef();
  return K_D3D_OK;
}

// ---- surfaces ----

KD3D9Surface::KD3D9Surface(KD3D9Device* device, KD3D9SurfaceKind kind, const K_D3DSURFACE_DESC& desc, bool lockable,
                           KD3D9Life* container, K_IUnknown* containerUnknown)
    : device_(device), kind_(kind), desc_(desc), lockable_(lockable), containerUnknown_(containerUnknown) {
  // A level owned by a texture relies on its container to hold the device. Only a standalone
  // surface holds it, passing whether it lives in the default pool.
  container_ = container;
  if (container_ == nullptr) HoldDevice(device_, desc_.Pool == K_D3DPOOL_DEFAULT);
}

// Before the old bytes go, any surface that borrows from this one takes its copy. Any copy this
// surface is owed is dropped, because it no longer fits the new shape.
bool KD3D9Surface::Reshape(const K_D3DSURFACE_DESC& desc, bool lockable) {
  if (borrower_ != nullptr) borrower_->Settle();
  Forgive();
  K_D3DSURFACE_DESC oldDesc = desc_;
  K_INT oldPitch = pitch_;
  K_SIZE_T oldSize = size_;
  // The old block stays alive until the call returns. If the new allocation fails, the shape,
  // pitch, size and bytes are all put back, and lockable_ keeps its old value.
  KD3D9Bytes oldBits = std::move(bits_);
  desc_ = desc;
  if (Allocate()) {
    lockable_ = lockable;
    return true;
  }
  desc_ = oldDesc;
  pitch_ = oldPitch;
  size_ = oldSize;
  bits_ = std::move(oldBits);
  return false;
}

bool KD3D9Surface::Allocate() {
  // An unknown format (pitch 0) or a zero byte count fails before anything is allocated.
  pitch_ = LevelPitch(desc_.Format, desc_.Width);
  K_SIZE_T bytes = pitch_ > 0 ? K_D3D9SurfaceBytes(desc_.Format, desc_.Width, desc_.Height, pitch_) : 0;
  if (bytes == 0) return false;
  size_ = bytes;
  // The flags are cleared before allocating because Reshape may reach this point on a surface
  // whose previous block still owed zeroing.
  zeroOwed_ = zeroWaived_ = false;
  // Render targets may take heap bytes without zeroing them. zeroOwed_ records that the zeroing is
  // still due, and a write covering every byte can waive it (see ViewForWrite).
  if (kind_ == KD3D9SurfaceKind::RenderTarget) {
    bool zero = false;
    bits_ = KD3D9BytesToZero(bytes, &zero);
    zeroOwed_ = bits_ != nullptr && !zero;
  } else {
    bits_ = KD3D9ZeroedBytes(bytes);
  }
  return bits_ != nullptr;
}

KD3D9Surface::~KD3D9Surface() {
  if (borrower_ != nullptr) borrower_->Settle();
  Forgive();
}

// Example: a 3-texel-wide surface of a 4-byte format has pitch 12 = 3 x 4 and passes. With a
// 2-byte format, 6 bytes are padded to 8, so the rows are not packed and the check fails.
bool KD3D9Surface::EveryByteIn(const K_RECT& rect) const {
  K_D3D9FormatLayout layout{};
  // Every byte is written only when the rows have no padding and the pixels are single texels in one plane.
  return rect.left == 0 && rect.top == 0 && rect.right == static_cast<K_LONG>(desc_.Width) &&
         rect.bottom == static_cast<K_LONG>(desc_.Height) && desc_.MultiSampleType == K_D3DMULTISAMPLE_NONE &&
         K_D3D9GetFormatLayout(desc_.Format, &layout) && !layout.planar && layout.blockWidth == 1 &&
         layout.blockHeight == 1 && !layout.depth &&
         static_cast<K_SIZE_T>(pitch_) == static_cast<K_SIZE_T>(desc_.Width) * layout.blockBytes &&
         size_ == static_cast<K_SIZE_T>(pitch_) * desc_.Height;
}

// Surfaces that borrow from this one take their copy before it changes. If the write will cover
// every byte, any owed zeroing and any owed copy are skipped and the raw bytes are returned.
// zeroWaived_ and copyWaived_ remember the skip so EndWrite can undo it.
K_D3D9SurfaceView KD3D9Surface::ViewForWrite(const K_RECT& rect) {
  zeroWaived_ = copyWaived_ = false;
  if (borrower_ != nullptr) borrower_->Settle();
  if ((zeroOwed_ || lender_ != nullptr) && EveryByteIn(rect)) {
    zeroWaived_ = zeroOwed_;
    zeroOwed_ = false;
    copyWaived_ = lender_ != nullptr;
    return RawView();
  }
  return View();
}

// Must follow ViewForWrite. If the write did not happen, the skipped zeroing is done now and the
// skipped copy is performed now through Settle. If it did happen, the copy debt is simply dropped.
void KD3D9Surface::EndWrite(bool written) {
  if (zeroWaived_ && !written) std::memset(bits_.get(), 0, size_);
  zeroWaived_ = false;
  if (copyWaived_) {
    copyWaived_ = false;
    if (written) Forgive();
    else Settle();
  }
}

// Records a copy of source's rect into this surface without copying, for a standalone render
// target on the same device. The source must be a default-pool, non-depth surface of the same
// format without multisampling. The rect must match this surface's size and lie inside the source,
// and this surface must be packed.
bool KD3D9Surface::OweCopy(KD3D9Surface* source, const K_RECT& rect) {
  if (source == nullptr || source == this) return false;
  const K_D3DSURFACE_DESC& s = source->desc_;
  if (kind_ != KD3D9SurfaceKind::RenderTarget || container_ != nullptr || source->device_ != device_ ||
      s.Pool != K_D3DPOOL_DEFAULT || source->kind_ == KD3D9SurfaceKind::DepthStencil || s.Format != desc_.Format ||
      s.MultiSampleType != K_D3DMULTISAMPLE_NONE || rect.left < 0 || rect.top < 0 ||
      rect.right > static_cast<K_LONG>(s.Width) || rect.bottom > static_cast<K_LONG>(s.Height) ||
      rect.right - rect.left != static_cast<K_LONG>(desc_.Width) ||
      rect.bottom - rect.top != static_cast<K_LONG>(desc_.Height) || !EveryByteIn(Whole()))
    return false;
  // Nothing may owe this surface's old bytes, and a source lends to one surface at a time.
  if (borrower_ != nullptr) borrower_->Settle();
  // A source lends to one surface at a time, so a previous borrower takes its copy now. This
  // surface's own earlier borrower was settled just above.
  if (source->borrower_ != nullptr && source->borrower_ != this) source->borrower_->Settle();
  Forgive();
  // The owed copy will fill every byte, so there is no zeroing left to owe.
  zeroOwed_ = false;
  lender_ = source;
  lent_ = rect;
  source->borrower_ = this;
  return true;
}

// Requires a lender. Forgive clears lender_, so the lender and the rectangle are captured first.
// The links are cut before the bytes are read, so the copy runs once.
void KD3D9Surface::Settle() {
  KD3D9Surface* lender = lender_;
  const K_RECT r = lent_;
  Forgive();
  const K_D3D9SurfaceView from = lender->ContentView();
  const K_D3D9SurfaceView to = RawView();
  K_D3D9FormatLayout layout{};
  K_D3D9GetFormatLayout(desc_.Format, &layout);
  // OweCopy required a packed single-texel format, so each block is one texel: 64 texels of 4
  // bytes make 256 bytes per row. The destination rows start at column 0, and the source rows
  // start at the rect's left edge, each side stepping by its own pitch.
  const K_SIZE_T rowBytes = static_cast<K_SIZE_T>(r.right - r.left) * layout.blockBytes;
  for (K_LONG y = 0; y < r.bottom - r.top; ++y)
    std::memcpy(to.bits + static_cast<K_SIZE_T>(y) * static_cast<K_SIZE_T>(to.pitch),
                from.bits + static_cast<K_SIZE_T>(r.top + y) * static_cast<K_SIZE_T>(from.pitch) +
                    static_cast<K_SIZE_T>(r.left) * layout.blockBytes,
                rowBytes);
}

// Cuts both links without copying anything. Calling it with nothing owed does nothing.
void KD3D9Surface::Forgive() {
  if (lender_ == nullptr) return;
  lender_->borrower_ = nullptr;
  lender_ = nullptr;
}

K_HRESULT KD3D9Surface::GetDevice(K_IDirect3DDevice9** device) {
  // When the call gate returns anything but success, the method returns that result and does
  // nothing else.
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(device_, device);
}

K_HRESULT KD3D9Surface::GetContainer(const K_IID& iid, void** container) {
  if (K_HRESULT hr = KD3D9Enter("GetContainer", "%s", ""); hr != K_D3D_OK) return hr;
  if (container == nullptr) return K_D3DERR_INVALIDCALL;
  // A standalone surface answers with the device as its container.
  K_IUnknown* owner = containerUnknown_ != nullptr ? containerUnknown_ : KD3D9DeviceInterface(device_);
  return owner->QueryInterface(iid, container);
}

K_HRESULT KD3D9Surface::GetDesc(K_D3DSURFACE_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetDesc", "%s", ""); hr != K_D3D_OK) return hr;
  if (desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = desc_;
  return K_D3D_OK;
}

K_HRESULT KD3D9Surface::LockRect(K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) {
  // A null rectangle is logged as -1 for all four edges.
  if (K_HRESULT hr = KD3D9Enter("LockRect", "%ld, %ld, %ld, %ld, 0x%X", rect ? long(rect->left) : -1L,
                                rect ? long(rect->top) : -1L, rect ? long(rect->right) : -1L,
                                rect ? long(rect->bottom) : -1L, flags);
      hr != K_D3D_OK)
    return hr;
  return LockChecked(locked, rect, flags);
}

K_HRESULT KD3D9Surface::UnlockRect() {
  if (K_HRESULT hr = KD3D9Enter("UnlockRect", "%s", ""); hr != K_D3D_OK) return hr;
  return UnlockChecked();
}

K_HRESULT KD3D9Surface::LockChecked(K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) {
  if (locked == nullptr) return K_D3DERR_INVALIDCALL;
  // The outputs are cleared first, so every failure leaves pBits null and Pitch 0.
  locked->pBits = nullptr;
  locked->Pitch = 0;
  // One lock at a time. Multisampled surfaces never lock.
  if (locked_ || !lockable_ || desc_.MultiSampleType != K_D3DMULTISAMPLE_NONE) return K_D3DERR_INVALIDCALL;
  // Discarding is allowed only on dynamic surfaces.
  if ((flags & K_D3DLOCK_DISCARD) && !(desc_.Usage & K_D3DUSAGE_DYNAMIC)) return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  if (!K_D3D9GetFormatLayout(desc_.Format, &layout)) return K_D3DERR_INVALIDCALL;
  K_RECT whole = Whole();
  // A null rectangle locks the whole surface.
  K_RECT r = rect != nullptr ? *rect : whole;
  // A planar surface is locked whole: its planes follow each other at the pitch it reports.
  if (layout.planar && (r.left != 0 || r.top != 0 || r.right != whole.right || r.bottom != whole.bottom))
    return K_D3DERR_INVALIDCALL;
  if (!LockRectValid(r, desc_.Width, desc_.Height, layout)) return K_D3DERR_INVALIDCALL;
  // The pointer addresses the rectangle's first texel or block, and Pitch is the full surface's
  // pitch, so the caller steps whole rows.
  locked->pBits = TexelAddress(View(), layout, static_cast<K_UINT>(r.left), static_cast<K_UINT>(r.top));
  locked->Pitch = pitch_;
  locked_ = true;
  return K_D3D_OK;
}

K_HRESULT KD3D9Surface::UnlockChecked() {
  if (!locked_) return K_D3DERR_INVALIDCALL;
  locked_ = false;
  // Every successful unlock counts as a write, even after a read-only lock, since the lock flags
  // are not kept.
  Written();
  return K_D3D_OK;
}

// ---- generated mip levels ----

K_HRESULT KD3D9MipGeneration::SetFilter(K_D3DTEXTUREFILTERTYPE type) {
  // Only point and linear filters are accepted. Changing the filter marks the levels stale, so the
  // next Generate recomputes them.
  if (type != K_D3DTEXF_POINT && type != K_D3DTEXF_LINEAR) return K_D3DERR_INVALIDCALL;
  if (type != filter) dirty = true;
  filter = type;
  return K_D3D_OK;
}

K_HRESULT KD3D9MipGeneration::SetFilterCall(K_D3DTEXTUREFILTERTYPE type) {
  if (K_HRESULT hr = KD3D9Enter("SetAutoGenFilterType", "%u", type); hr != K_D3D_OK) return hr;
  return SetFilter(type);
}

K_D3DTEXTUREFILTERTYPE KD3D9MipGeneration::FilterCall() {
  // The getter returns a filter, not a result code, so the gate's result is ignored.
  KD3D9Enter("GetAutoGenFilterType", "%s", "");
  return filter;
}

void KD3D9MipGeneration::Generate(const std::vector<std::vector<KD3D9Surface*>>& chains, bool force) {
  // Runs only when generation is enabled and the levels are either stale or forced.
  if (!enabled || !(dirty || force)) return;
  dirty = false;
  for (const std::vector<KD3D9Surface*>& chain : chains)
    for (K_SIZE_T l = 1; l < chain.size(); ++l) {
      // Each level is built from the one above it, in chain order. An earlier level must therefore
      // be finished before the next one is read.
      K_D3D9SurfaceView src = chain[l - 1]->View(), dst = chain[l]->View();
      for (K_UINT y = 0; y < dst.height; ++y)
        for (K_UINT x = 0; x < dst.width; ++x) {
          // Source coordinates are clamped at the far edge. From a 5-wide source, destination x =
          // 1 reads columns 2 and 3. A 1-wide source reads column 0 twice, and from a 3-wide
          // source the single destination texel never reads column 2.
          K_UINT x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
          K_UINT y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
          float t[4][4], out[4];
          K_D3D9ReadTexel(src, x0, y0, t[0]);
          // The point filter takes the top-left texel of each 2x2 group.
          if (filter == K_D3DTEXF_POINT) {
            K_D3D9WriteTexel(dst, x, y, t[0]);
            continue;
          }
          K_D3D9ReadTexel(src, x1, y0, t[1]);
          K_D3D9ReadTexel(src, x0, y1, t[2]);
          K_D3D9ReadTexel(src, x1, y1, t[3]);
          // The linear filter averages the four texels per channel.
          for (int c = 0; c < 4; ++c) out[c] = ((t[0][c] + t[1][c]) + (t[2][c] + t[3][c])) * 0.25f;
          K_D3D9WriteTexel(dst, x, y, out);
        }
    }
}

// ---- textures ----

K_HRESULT KD3D9CheckTextureArguments(K_D3DRESOURCETYPE type, K_UINT width, K_UINT height, K_UINT depth,
                                     K_UINT* levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                     bool exDevice) {
  K_D3DCAPS9 caps;
  KD3D9Caps(&caps);
  // Volume textures check all three extents against the volume limit. Other textures check width,
  // height and depth against the width limit.
  K_UINT limit = type == K_D3DRTYPE_VOLUMETEXTURE ? caps.MaxVolumeExtent : caps.MaxTextureWidth;
  if (width == 0 || height == 0 || depth == 0 || width > limit || height > limit || depth > limit)
    return K_D3DERR_INVALIDCALL;
  // Pools beyond scratch are unknown values. Ex devices refuse the managed pool.
  if (pool > K_D3DPOOL_SCRATCH || (exDevice && pool == K_D3DPOOL_MANAGED)) return K_D3DERR_INVALIDCALL;
  constexpr K_DWORD allowed = K_D3DUSAGE_RENDERTARGET | K_D3DUSAGE_DYNAMIC | K_D3DUSAGE_AUTOGENMIPMAP;
  if ((usage & ~allowed) != 0) return K_D3DERR_INVALIDCALL;
  if (usage & K_D3DUSAGE_AUTOGENMIPMAP) {
    // Generated levels: one level shown, the codec able to write the format, kept by the device.
    if (type == K_D3DRTYPE_VOLUMETEXTURE || (pool != K_D3DPOOL_DEFAULT && pool != K_D3DPOOL_MANAGED) ||
        *levels > 1 || !KD3D9CanGenerateMips(format))
      return K_D3DERR_INVALIDCALL;
  }
  // Render targets live in the default pool and are never dynamic.
  if ((usage & K_D3DUSAGE_RENDERTARGET) && (pool != K_D3DPOOL_DEFAULT || (usage & K_D3DUSAGE_DYNAMIC)))
    return K_D3DERR_INVALIDCALL;
  // Dynamic usage is refused in the managed and scratch pools.
  if ((usage & K_D3DUSAGE_DYNAMIC) && (pool == K_D3DPOOL_MANAGED || pool == K_D3DPOOL_SCRATCH))
    return K_D3DERR_INVALIDCALL;
  if ((usage & K_D3DUSAGE_RENDERTARGET) && type == K_D3DRTYPE_VOLUMETEXTURE) return K_D3DERR_INVALIDCALL;
  // Format support is looked up without the dynamic bit.
  if (!KD3D9FormatSupported(type, usage & ~K_D3DUSAGE_DYNAMIC, format) || KD3D9FormatRefused(format, usage))
    return K_D3DERR_INVALIDCALL;
  // The full chain follows the largest extent: 256x64x1 allows 9 levels. A request of 0 becomes 9,
  // and a request of 10 fails. Generated mipmaps always report 1 level.
  K_UINT chain = FullChain(std::max({width, height, depth}));
  if (usage & K_D3DUSAGE_AUTOGENMIPMAP) *levels = 1;
  if (*levels == 0) *levels = chain;
  if (*levels > chain) return K_D3DERR_INVALIDCALL;
  return K_D3D_OK;
}

KD3D9Texture::KD3D9Texture(KD3D9Device* device, K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage,
                           K_D3DFORMAT format, K_D3DPOOL pool)
    : device_(device), width_(width), height_(height), levelCount_(levels), usage_(usage), format_(format),
      pool_(pool) {
  // Holds the device, passing whether the texture lives in the default pool.
  HoldDevice(device_, pool_ == K_D3DPOOL_DEFAULT);
  mips_.enabled = (usage_ & K_D3DUSAGE_AUTOGENMIPMAP) != 0;
}

bool KD3D9Texture::Allocate() {
  // With generated mipmaps the full chain is built even though only 1 level is reported. The
  // levels below it are reached only through Generate, because every public call checks against
  // levelCount_.
  K_UINT chain = mips_.enabled ? FullChain(std::max(width_, height_)) : levelCount_;
  for (K_UINT i = 0; i < chain; ++i) {
    K_D3DSURFACE_DESC desc{format_, K_D3DRTYPE_SURFACE, usage_, pool_, K_D3DMULTISAMPLE_NONE, 0,
                           LevelSize(width_, i), LevelSize(height_, i)};
    auto* level = new (std::nothrow)
        KD3D9Surface(device_, KD3D9SurfaceKind::TextureLevel, desc, LevelLockable(pool_, usage_), this,
                     static_cast<K_IDirect3DTexture9*>(this));
    if (level == nullptr) return false;
    // A level is stored before its bytes are allocated, so after a failure the destructor still
    // frees every level made so far.
    levels_.push_back(level);
    if (!level->Allocate()) return false;
  }
  // Writes to the top level mark the generated levels stale.
  if (mips_.enabled) levels_[0]->WatchWrites(&mips_.dirty);
  return true;
}

KD3D9Texture::~KD3D9Texture() {
  // The destructor deletes the levels outright, whatever counts callers hold on them.
  for (KD3D9Surface* level : levels_) delete level;
}

K_HRESULT KD3D9Texture::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(device_, device);
}

K_DWORD KD3D9Texture::GetLevelCount() {
  // The gate's result is ignored because the call returns a count.
  KD3D9Enter("GetLevelCount", "%s", "");
  return levelCount_;
}

K_HRESULT KD3D9Texture::GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetLevelDesc", "%u", level); hr != K_D3D_OK) return hr;
  if (level >= levelCount_ || desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = levels_[level]->Desc();
  return K_D3D_OK;
}

K_HRESULT KD3D9Texture::GetSurfaceLevel(K_UINT level, K_IDirect3DSurface9** surface) {
  if (K_HRESULT hr = KD3D9Enter("GetSurfaceLevel", "%u", level); hr != K_D3D_OK) return hr;
  if (surface == nullptr) return K_D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  *surface = levels_[level];
  (*surface)->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9Texture::LockRect(K_UINT level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("LockRect", "%u, 0x%X", level, flags); hr != K_D3D_OK) return hr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  return levels_[level]->LockChecked(locked, rect, flags);
}

K_HRESULT KD3D9Texture::UnlockRect(K_UINT level) {
  if (K_HRESULT hr = KD3D9Enter("UnlockRect", "%u", level); hr != K_D3D_OK) return hr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  return levels_[level]->UnlockChecked();
}

// Only passes the call gate and returns its result. No dirty regions are kept.
K_HRESULT KD3D9Texture::AddDirtyRect(const K_RECT*) { return KD3D9Enter("AddDirtyRect", "%s", ""); }

K_HRESULT KD3D9Texture::SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) { return mips_.SetFilterCall(filter); }
K_D3DTEXTUREFILTERTYPE KD3D9Texture::GetAutoGenFilterType() { return mips_.FilterCall(); }

void KD3D9Texture::GenerateMipSubLevels() {
  KD3D9Enter("GenerateMipSubLevels", "%s", "");
  // Always regenerates, stale or not. The texture's levels form a single chain.
  mips_.Generate({levels_}, true);
}

// ---- cube textures ----

KD3D9CubeTexture::KD3D9CubeTexture(KD3D9Device* device, K_UINT edge, K_UINT levels, K_DWORD usage,
                                   K_D3DFORMAT format, K_D3DPOOL pool)
    : device_(device), edge_(edge), levelCount_(levels), usage_(usage), format_(format), pool_(pool) {
  HoldDevice(device_, pool_ == K_D3DPOOL_DEFAULT);
  mips_.enabled = (usage_ & K_D3DUSAGE_AUTOGENMIPMAP) != 0;
  // Computed once here because both Allocate and Chains walk this many levels per face.
  chainLength_ = mips_.enabled ? FullChain(edge_) : levelCount_;
}

// Builds one chain per face, top level first, which is the shape Generate expects.
std::vector<std::vector<KD3D9Surface*>> KD3D9CubeTexture::Chains() {
  std::vector<std::vector<KD3D9Surface*>> chains(6);
  for (K_UINT face = 0; face < 6; ++face)
    for (K_UINT level = 0; level < chainLength_; ++level) chains[face].push_back(Face(face, level));
  return chains;
}

K_HRESULT KD3D9CubeTexture::SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) { return mips_.SetFilterCall(filter); }
K_D3DTEXTUREFILTERTYPE KD3D9CubeTexture::GetAutoGenFilterType() { return mips_.FilterCall(); }

void KD3D9CubeTexture::GenerateMipSubLevels() {
  KD3D9Enter("GenerateMipSubLevels", "%s", "");
  mips_.Generate(Chains(), true);
}

// Surfaces are stored face by face, each face's chain complete before the next face. As with 2D
// textures, a surface is stored before its bytes so the destructor frees partial work.
bool KD3D9CubeTexture::Allocate() {
  for (K_UINT face = 0; face < 6; ++face)
    for (K_UINT i = 0; i < chainLength_; ++i) {
      K_D3DSURFACE_DESC desc{format_, K_D3DRTYPE_SURFACE, usage_, pool_, K_D3DMULTISAMPLE_NONE, 0,
                             LevelSize(edge_, i), LevelSize(edge_, i)};
      auto* surface = new (std::nothrow)
          KD3D9Surface(device_, KD3D9SurfaceKind::TextureLevel, desc, LevelLockable(pool_, usage_), this,
                       static_cast<K_IDirect3DCubeTexture9*>(this));
      if (surface == nullptr) return false;
      surfaces_.push_back(surface);
      if (!surface->Allocate()) return false;
      // Only each face's top level watches for writes, since only the top levels feed generation.
      if (mips_.enabled && i == 0) surface->WatchWrites(&mips_.dirty);
    }
  return true;
}

KD3D9CubeTexture::~KD3D9CubeTexture() {
  for (KD3D9Surface* surface : surfaces_) delete surface;
}

KD3D9Surface* KD3D9CubeTexture::Find(K_D3DCUBEMAP_FACES face, K_UINT level) {
  // Bounds are checked against levelCount_, not chainLength_, so generated levels stay hidden.
  // Face values beyond negative Z fail.
  if (face > K_D3DCUBEMAP_FACE_NEGATIVE_Z || level >= levelCount_) return nullptr;
  return Face(face, level);
}

K_HRESULT KD3D9CubeTexture::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(device_, device);
}

K_DWORD KD3D9CubeTexture::GetLevelCount() {
  KD3D9Enter("GetLevelCount", "%s", "");
  return levelCount_;
}

K_HRESULT KD3D9CubeTexture::GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetLevelDesc", "%u", level); hr != K_D3D_OK) return hr;
  // All six faces share each level's size, so the positive X face describes the level.
  KD3D9Surface* surface = Find(K_D3DCUBEMAP_FACE_POSITIVE_X, level);
  if (surface == nullptr || desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = surface->Desc();
  return K_D3D_OK;
}

K_HRESULT KD3D9CubeTexture::GetCubeMapSurface(K_D3DCUBEMAP_FACES face, K_UINT level, K_IDirect3DSurface9** out) {
  if (K_HRESULT hr = KD3D9Enter("GetCubeMapSurface", "%u, %u", face, level); hr != K_D3D_OK) return hr;
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  *out = Find(face, level);
  if (*out == nullptr) return K_D3DERR_INVALIDCALL;
  (*out)->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9CubeTexture::LockRect(K_D3DCUBEMAP_FACES face, K_UINT level, K_D3DLOCKED_RECT* locked,
                                     const K_RECT* rect, K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("LockRect", "%u, %u, 0x%X", face, level, flags); hr != K_D3D_OK) return hr;
  KD3D9Surface* surface = Find(face, level);
  if (surface == nullptr) return K_D3DERR_INVALIDCALL;
  return surface->LockChecked(locked, rect, flags);
}

K_HRESULT KD3D9CubeTexture::UnlockRect(K_D3DCUBEMAP_FACES face, K_UINT level) {
  if (K_HRESULT hr = KD3D9Enter("UnlockRect", "%u, %u", face, level); hr != K_D3D_OK) return hr;
  KD3D9Surface* surface = Find(face, level);
  if (surface == nullptr) return K_D3DERR_INVALIDCALL;
  return surface->UnlockChecked();
}

K_HRESULT KD3D9CubeTexture::AddDirtyRect(K_D3DCUBEMAP_FACES, const K_RECT*) {
  return KD3D9Enter("AddDirtyRect", "%s", "");
}

// ---- volume textures ----

KD3D9Volume::KD3D9Volume(KD3D9VolumeTexture* texture, const K_D3DVOLUME_DESC& desc) : texture_(texture), desc_(desc) {
  // The volume texture is recorded as this volume's container.
  container_ = texture;
}

bool KD3D9Volume::Allocate() {
  rowPitch_ = LevelPitch(desc_.Format, desc_.Width);
  K_SIZE_T slice = rowPitch_ > 0 ? K_D3D9SurfaceBytes(desc_.Format, desc_.Width, desc_.Height, rowPitch_) : 0;
  // SlicePitch is reported as a signed int, so a slice larger than 0x7FFFFFFF bytes fails the
  // allocation.
  if (slice == 0 || slice > 0x7FFFFFFF) return false;
  slicePitch_ = static_cast<K_INT>(slice);
  bits_ = KD3D9ZeroedBytes(slice * desc_.Depth);
  return bits_ != nullptr;
}

K_HRESULT KD3D9Volume::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(texture_->Device(), device);
}

K_HRESULT KD3D9Volume::GetContainer(const K_IID& iid, void** container) {
  if (K_HRESULT hr = KD3D9Enter("GetContainer", "%s", ""); hr != K_D3D_OK) return hr;
  if (container == nullptr) return K_D3DERR_INVALIDCALL;
  return texture_->QueryInterface(iid, container);
}

K_HRESULT KD3D9Volume::GetDesc(K_D3DVOLUME_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetDesc", "%s", ""); hr != K_D3D_OK) return hr;
  if (desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = desc_;
  return K_D3D_OK;
}

K_HRESULT KD3D9Volume::LockBox(K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("LockBox", "0x%X", flags); hr != K_D3D_OK) return hr;
  return LockChecked(locked, box, flags);
}

K_HRESULT KD3D9Volume::UnlockBox() {
  if (K_HRESULT hr = KD3D9Enter("UnlockBox", "%s", ""); hr != K_D3D_OK) return hr;
  return UnlockChecked();
}

K_HRESULT KD3D9Volume::LockChecked(K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) {
  if (locked == nullptr) return K_D3DERR_INVALIDCALL;
  locked->pBits = nullptr;
  locked->RowPitch = locked->SlicePitch = 0;
  if (locked_ || !LevelLockable(desc_.Pool, desc_.Usage)) return K_D3DERR_INVALIDCALL;
  if ((flags & K_D3DLOCK_DISCARD) && !(desc_.Usage & K_D3DUSAGE_DYNAMIC)) return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  if (!K_D3D9GetFormatLayout(desc_.Format, &layout)) return K_D3DERR_INVALIDCALL;
  // A null box locks the whole volume.
  K_D3DBOX b = box != nullptr ? *box : K_D3DBOX{0, 0, desc_.Width, desc_.Height, 0, desc_.Depth};
  K_RECT r{static_cast<K_LONG>(b.Left), static_cast<K_LONG>(b.Top), static_cast<K_LONG>(b.Right),
           static_cast<K_LONG>(b.Bottom)};
  // Right and bottom above 0x7FFFFFFF are refused before they become signed edges. The box then
  // needs a valid rectangle and a non-empty depth range ending inside the level.
  if (b.Right > 0x7FFFFFFF || b.Bottom > 0x7FFFFFFF || !LockRectValid(r, desc_.Width, desc_.Height, layout) ||
      b.Front >= b.Back || b.Back > desc_.Depth)
    return K_D3DERR_INVALIDCALL;
  // A view of the box's front slice, whose texel address is then taken like a surface's.
  K_D3D9SurfaceView slice{desc_.Format, desc_.Width, desc_.Height, rowPitch_,
                          bits_.get() + static_cast<K_SIZE_T>(b.Front) * static_cast<K_SIZE_T>(slicePitch_)};
  locked->pBits = TexelAddress(slice, layout, b.Left, b.Top);
  locked->RowPitch = rowPitch_;
  locked->SlicePitch = slicePitch_;
  locked_ = true;
  return K_D3D_OK;
}

// Unlocking a volume records no write, unlike a surface.
K_HRESULT KD3D9Volume::UnlockChecked() {
  if (!locked_) return K_D3DERR_INVALIDCALL;
  locked_ = false;
  return K_D3D_OK;
}

KD3D9VolumeTexture::KD3D9VolumeTexture(KD3D9Device* device, K_UINT width, K_UINT height, K_UINT depth,
                                       K_UINT levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool)
    : device_(device), width_(width), height_(height), depth_(depth), levelCount_(levels), usage_(usage),
      format_(format), pool_(pool) {
  HoldDevice(device_, pool_ == K_D3DPOOL_DEFAULT);
}

bool KD3D9VolumeTexture::Allocate() {
  // Each volume is stored before its bytes are allocated, so the destructor frees the volumes of a
  // failed allocation.
  for (K_UINT i = 0; i < levelCount_; ++i) {
    K_D3DVOLUME_DESC desc{format_, K_D3DRTYPE_VOLUME, usage_, pool_,
                          LevelSize(width_, i), LevelSize(height_, i), LevelSize(depth_, i)};
    auto* volume = new (std::nothrow) KD3D9Volume(this, desc);
    if (volume == nullptr) return false;
    levels_.push_back(volume);
    if (!volume->Allocate()) return false;
  }
  return true;
}

// The level is not checked here; callers must pass one below levelCount_.
void KD3D9VolumeTexture::LevelView(K_UINT level, K_D3D9SurfaceView* slice, K_UINT* depth, K_SIZE_T* slicePitch) {
  const KD3D9Volume& v = *levels_[level];
  *slice = K_D3D9SurfaceView{v.desc_.Format, v.desc_.Width, v.desc_.Height, v.rowPitch_, v.bits_.get()};
  *depth = v.desc_.Depth;
  *slicePitch = K_SIZE_T(v.slicePitch_);
}

K_HRESULT KD3D9VolumeTexture::SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) {
  return mips_.SetFilterCall(filter);
}
K_D3DTEXTUREFILTERTYPE KD3D9VolumeTexture::GetAutoGenFilterType() { return mips_.FilterCall(); }

// Only passes the call gate: argument checking refuses generated mipmaps on volumes.
void KD3D9VolumeTexture::GenerateMipSubLevels() { KD3D9Enter("GenerateMipSubLevels", "%s", ""); }

KD3D9VolumeTexture::~KD3D9VolumeTexture() {
  for (KD3D9Volume* volume : levels_) delete volume;
}

K_HRESULT KD3D9VolumeTexture::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(device_, device);
}

K_DWORD KD3D9VolumeTexture::GetLevelCount() {
  KD3D9Enter("GetLevelCount", "%s", "");
  return levelCount_;
}

K_HRESULT KD3D9VolumeTexture::GetLevelDesc(K_UINT level, K_D3DVOLUME_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetLevelDesc", "%u", level); hr != K_D3D_OK) return hr;
  if (level >= levelCount_ || desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = levels_[level]->desc_;
  return K_D3D_OK;
}

K_HRESULT KD3D9VolumeTexture::GetVolumeLevel(K_UINT level, K_IDirect3DVolume9** volume) {
  if (K_HRESULT hr = KD3D9Enter("GetVolumeLevel", "%u", level); hr != K_D3D_OK) return hr;
  if (volume == nullptr) return K_D3DERR_INVALIDCALL;
  *volume = nullptr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  *volume = levels_[level];
  (*volume)->AddRef();
  return K_D3D_OK;
}

K_HRESULT KD3D9VolumeTexture::LockBox(K_UINT level, K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("LockBox", "%u, 0x%X", level, flags); hr != K_D3D_OK) return hr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  return levels_[level]->LockChecked(locked, box, flags);
}

K_HRESULT KD3D9VolumeTexture::UnlockBox(K_UINT level) {
  if (K_HRESULT hr = KD3D9Enter("UnlockBox", "%u", level); hr != K_D3D_OK) return hr;
  if (level >= levelCount_) return K_D3DERR_INVALIDCALL;
  return levels_[level]->UnlockChecked();
}

// ---- buffers ----

bool KD3D9BufferBody::Allocate() {
  // Buffers start zeroed, through a mapping or calloc.
  bytes_ = KD3D9ZeroedBytes(length_);
  return bytes_ != nullptr;
}

K_HRESULT KD3D9BufferBody::Lock(K_UINT offset, K_UINT size, void** data, K_DWORD flags) {
  if (K_HRESULT hr = KD3D9Enter("Lock", "%u, %u, 0x%X", offset, size, flags); hr != K_D3D_OK) return hr;
  if (data == nullptr) return K_D3DERR_INVALIDCALL;
  *data = nullptr;
  // The range is checked without overflow: offset first, then size against the bytes left. Length
  // 100, offset 90, size 20 fails because 20 > 10.
  if (offset > length_ || size > length_ - offset) return K_D3DERR_INVALIDCALL;
  // Discard and no-overwrite are allowed only on dynamic buffers.
  if ((flags & (K_D3DLOCK_DISCARD | K_D3DLOCK_NOOVERWRITE)) && !(usage_ & K_D3DUSAGE_DYNAMIC))
    return K_D3DERR_INVALIDCALL;
  *data = bytes_.get() + offset;
  // Locks nest, and each Unlock undoes one of them.
  ++lockCount_;
  return K_D3D_OK;
}

K_HRESULT KD3D9BufferBody::Unlock() {
  if (K_HRESULT hr = KD3D9Enter("Unlock", "%s", ""); hr != K_D3D_OK) return hr;
  // Unlocking with no lock held fails.
  if (lockCount_ == 0) return K_D3DERR_INVALIDCALL;
  --lockCount_;
  return K_D3D_OK;
}

K_HRESULT KD3D9VertexBuffer::GetDesc(K_D3DVERTEXBUFFER_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetDesc", "%s", ""); hr != K_D3D_OK) return hr;
  if (desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = K_D3DVERTEXBUFFER_DESC{K_D3DFMT_VERTEXDATA, K_D3DRTYPE_VERTEXBUFFER, body_.usage_, body_.pool_,
                                 body_.length_, fvf_};
  return K_D3D_OK;
}

K_HRESULT KD3D9IndexBuffer::GetDesc(K_D3DINDEXBUFFER_DESC* desc) {
  if (K_HRESULT hr = KD3D9Enter("GetDesc", "%s", ""); hr != K_D3D_OK) return hr;
  if (desc == nullptr) return K_D3DERR_INVALIDCALL;
  *desc = K_D3DINDEXBUFFER_DESC{format_, K_D3DRTYPE_INDEXBUFFER, body_.usage_, body_.pool_, body_.length_};
  return K_D3D_OK;
}

// ---- vertex declarations ----

K_HRESULT KD3D9CheckDeclaration(const K_D3DVERTEXELEMENT9* elements, std::vector<K_D3DVERTEXELEMENT9>* out) {
  // Reads elements until one with stream 0xFF. That end marker must have type UNUSED, and a
  // declaration with no elements before it fails.
  if (elements == nullptr) return K_D3DERR_INVALIDCALL;
  out->clear();
  for (K_UINT i = 0;; ++i) {
    const K_D3DVERTEXELEMENT9& e = elements[i];
    if (e.Stream == 0xFF) {
      if (e.Type != K_D3DDECLTYPE_UNUSED) return K_D3DERR_INVALIDCALL;
      return out->empty() ? K_D3DERR_INVALIDCALL : K_D3D_OK;
    }
    // Fails on more than K_MAXD3DDECLLENGTH elements before the end, on streams above 15, on
    // offsets that are not multiples of 4, and on unknown types, methods or usages.
    if (i >= K_MAXD3DDECLLENGTH || e.Stream > 15 || e.Offset % 4 != 0 || e.Type >= K_D3DDECLTYPE_UNUSED ||
        e.Method != K_D3DDECLMETHOD_DEFAULT || e.Usage > K_D3DDECLUSAGE_SAMPLE || e.UsageIndex > 15)
      return K_D3DERR_INVALIDCALL;
    // Each usage and index pair may appear once: two texture-coordinate elements with index 0
    // fail.
    for (const K_D3DVERTEXELEMENT9& seen : *out)
      if (seen.Usage == e.Usage && seen.UsageIndex == e.UsageIndex) return K_D3DERR_INVALIDCALL;
    out->push_back(e);
  }
}

KD3D9VertexDeclaration::KD3D9VertexDeclaration(KD3D9Device* device, std::vector<K_D3DVERTEXELEMENT9> elements)
    : device_(device), elements_(std::move(elements)) {
  // Holds the device; no pool applies to declarations.
  HoldDevice(device_);
}

K_HRESULT KD3D9VertexDeclaration::GetDevice(K_IDirect3DDevice9** device) {
  if (K_HRESULT hr = KD3D9Enter("GetDevice", "%s", ""); hr != K_D3D_OK) return hr;
  return KD3D9GiveDevice(device_, device);
}

K_HRESULT KD3D9VertexDeclaration::GetDeclaration(K_D3DVERTEXELEMENT9* elements, K_UINT* count) {
  if (K_HRESULT hr = KD3D9Enter("GetDeclaration", "%s", ""); hr != K_D3D_OK) return hr;
  if (count == nullptr) return K_D3DERR_INVALIDCALL;
  *count = static_cast<K_UINT>(elements_.size() + 1);
  if (elements == nullptr) return K_D3D_OK;
  std::copy(elements_.begin(), elements_.end(), elements);
  // The end marker follows the copied elements, so the array must hold the reported count.
  elements[elements_.size()] = K_D3DDECL_END;
  return K_D3D_OK;
}
