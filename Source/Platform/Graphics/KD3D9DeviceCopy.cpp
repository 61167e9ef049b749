// The Direct3D 9 device's copies between resources: UpdateSurface and UpdateTexture (system memory into the
// default pool, volumes included), GetRenderTargetData (a target read back), StretchRect (through the pipeline's
// stretch) and ColorFill. Each checks the pools, formats, rectangles and locks as Direct3D does, then copies.
//
// Dependencies: the codec (layouts), the pipeline (stretch and fill), the resources.
#include <cstring>
#include <vector>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

bool Overlap(const K_RECT& a, const K_RECT& b) {
  K_RECT ignored;
  return KD3D9Intersect(a, b, &ignored);
}

// Copies a rectangle of bytes between two views of the same format (block-aligned; planar only whole).
void CopyBlocks(const K_D3D9SurfaceView& src, const K_RECT& srcRect, const K_D3D9SurfaceView& dst, K_UINT dstX,
                K_UINT dstY) {
  K_D3D9FormatLayout layout{};
  K_D3D9GetFormatLayout(src.format, &layout);
  if (layout.planar) {
    std::memcpy(dst.bits, src.bits, K_D3D9SurfaceBytes(src.format, src.width, src.height, src.pitch));
    return;
  }
  K_UINT blocksWide = (static_cast<K_UINT>(srcRect.right - srcRect.left) + layout.blockWidth - 1) / layout.blockWidth;
  K_UINT blockRows = (static_cast<K_UINT>(srcRect.bottom - srcRect.top) + layout.blockHeight - 1) / layout.blockHeight;
  K_SIZE_T rowBytes = static_cast<K_SIZE_T>(blocksWide) * layout.blockBytes;
  for (K_UINT row = 0; row < blockRows; ++row) {
    const K_BYTE* in = src.bits + static_cast<K_SIZE_T>(static_cast<K_UINT>(srcRect.top) / layout.blockHeight + row) * src.pitch +
                       static_cast<K_SIZE_T>(static_cast<K_UINT>(srcRect.left) / layout.blockWidth) * layout.blockBytes;
    K_BYTE* out = dst.bits + static_cast<K_SIZE_T>(dstY / layout.blockHeight + row) * dst.pitch +
                  static_cast<K_SIZE_T>(dstX / layout.blockWidth) * layout.blockBytes;
    std::memcpy(out, in, rowBytes);
  }
}

// Copies the levels of a system-memory volume texture into a default-pool one: the destination's top level takes
// the source level of its size, the levels below follow in step, every slice whole (the device keeps no dirty
// regions, for volumes as for 2D textures). Both of one format, no level locked, the source holding every level
// the destination has.
K_HRESULT CopyVolumeLevels(KD3D9VolumeTexture* src, KD3D9VolumeTexture* dst) {
  struct Level {
    K_D3D9SurfaceView slice;  // slice 0
    K_UINT depth;
    K_SIZE_T slicePitch;
  };
  auto level = [](KD3D9VolumeTexture* t, K_UINT i) {
    Level l{};
    t->LevelView(i, &l.slice, &l.depth, &l.slicePitch);
    return l;
  };
  const K_UINT srcLevels = src->LevelCountValue(), dstLevels = dst->LevelCountValue();
  const Level top = level(dst, 0);
  if (level(src, 0).slice.format != top.slice.format) return K_D3DERR_INVALIDCALL;
  K_UINT offset = 0;
  for (; offset < srcLevels; ++offset) {
    const Level l = level(src, offset);
    if (l.slice.width == top.slice.width && l.slice.height == top.slice.height && l.depth == top.depth) break;
  }
  if (offset == srcLevels || srcLevels - offset < dstLevels) return K_D3DERR_INVALIDCALL;
  for (K_UINT i = 0; i < dstLevels; ++i)
    if (src->LevelLocked(offset + i) || dst->LevelLocked(i)) return K_D3DERR_INVALIDCALL;
  for (K_UINT i = 0; i < dstLevels; ++i) {
    Level from = level(src, offset + i), to = level(dst, i);
    const K_RECT whole{0, 0, static_cast<K_LONG>(from.slice.width), static_cast<K_LONG>(from.slice.height)};
    for (K_UINT z = 0; z < from.depth; ++z) {
      CopyBlocks(from.slice, whole, to.slice, 0, 0);
      from.slice.bits += from.slicePitch;
      to.slice.bits += to.slicePitch;
    }
  }
  return K_D3D_OK;
}

bool BlockAligned(K_LONG v, K_UINT block, K_UINT size) {
  return static_cast<K_UINT>(v) % block == 0 || static_cast<K_UINT>(v) == size;
}

}  // namespace

// ---- copies between surfaces ----

K_HRESULT KD3D9Device::UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                     K_IDirect3DSurface9* destination, const K_POINT* destPoint) {
  if (K_HRESULT hr = KD3D9Enter("UpdateSurface", "%p, %p", static_cast<void*>(source),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  auto* src = KD3D9AsOur<KD3D9Surface>(source);
  auto* dst = KD3D9AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device()) || src == dst)
    return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (s.Pool != K_D3DPOOL_SYSTEMMEM || d.Pool != K_D3DPOOL_DEFAULT || s.Format != d.Format ||
      d.MultiSampleType != K_D3DMULTISAMPLE_NONE || src->Kind() == KD3D9SurfaceKind::DepthStencil ||
      dst->Kind() == KD3D9SurfaceKind::DepthStencil || src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  K_RECT r = sourceRect != nullptr ? *sourceRect : src->Whole();
  if (!KD3D9RectInside(r, s.Width, s.Height)) return K_D3DERR_INVALIDCALL;
  K_POINT at = destPoint != nullptr ? *destPoint : K_POINT{0, 0};
  K_RECT target{at.x, at.y, at.x + (r.right - r.left), at.y + (r.bottom - r.top)};
  if (at.x < 0 || at.y < 0 || at.x > 0x40000000 || at.y > 0x40000000 || !KD3D9RectInside(target, d.Width, d.Height))
    return K_D3DERR_INVALIDCALL;
  K_D3D9FormatLayout layout{};
  K_D3D9GetFormatLayout(s.Format, &layout);
  if (layout.planar && (r.left != 0 || r.top != 0 || static_cast<K_UINT>(r.right) != s.Width ||
                        static_cast<K_UINT>(r.bottom) != s.Height || s.Width != d.Width || s.Height != d.Height))
    return K_D3DERR_INVALIDCALL;
  if (!BlockAligned(r.left, layout.blockWidth, s.Width) || !BlockAligned(r.top, layout.blockHeight, s.Height) ||
      !BlockAligned(r.right, layout.blockWidth, s.Width) || !BlockAligned(r.bottom, layout.blockHeight, s.Height) ||
      !BlockAligned(target.left, layout.blockWidth, d.Width) || !BlockAligned(target.top, layout.blockHeight, d.Height))
    return K_D3DERR_INVALIDCALL;
  // A partial block at the source's edge must land on the destination's edge too.
  if ((static_cast<K_UINT>(r.right) % layout.blockWidth != 0 && static_cast<K_UINT>(target.right) != d.Width) ||
      (static_cast<K_UINT>(r.bottom) % layout.blockHeight != 0 && static_cast<K_UINT>(target.bottom) != d.Height))
    return K_D3DERR_INVALIDCALL;
  CopyBlocks(src->View(), r, dst->View(), static_cast<K_UINT>(at.x), static_cast<K_UINT>(at.y));
  dst->Written();
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) {
  if (K_HRESULT hr = KD3D9Enter("UpdateTexture", "%p, %p", static_cast<void*>(source),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  if (source == nullptr || destination == nullptr || source == destination) return K_D3DERR_INVALIDCALL;
  auto* srcVolume = KD3D9AsOur<KD3D9VolumeTexture>(source);
  auto* dstVolume = KD3D9AsOur<KD3D9VolumeTexture>(destination);
  if (srcVolume != nullptr || dstVolume != nullptr) {
    // A volume goes only into a volume, from system memory into the default pool.
    if (srcVolume == nullptr || dstVolume == nullptr || !Owns(srcVolume->Device()) || !Owns(dstVolume->Device()) ||
        srcVolume->Pool() != K_D3DPOOL_SYSTEMMEM || dstVolume->Pool() != K_D3DPOOL_DEFAULT)
      return K_D3DERR_INVALIDCALL;
    return CopyVolumeLevels(srcVolume, dstVolume);
  }
  // The faces of each kind: a texture has one, a cube texture six.
  std::vector<std::vector<KD3D9Surface*>> srcFaces, dstFaces;
  auto collect = [this](K_IDirect3DBaseTexture9* texture, K_D3DPOOL pool,
                        std::vector<std::vector<KD3D9Surface*>>* faces) {
    // The levels callers see: a texture generating its levels shows (and takes) only its first.
    if (auto* t = KD3D9AsOur<KD3D9Texture>(texture)) {
      if (!Owns(t->Device()) || t->Pool() != pool) return false;
      faces->emplace_back(t->Levels().begin(), t->Levels().begin() + t->PublicLevelCount());
      return true;
    }
    if (auto* c = KD3D9AsOur<KD3D9CubeTexture>(texture)) {
      if (!Owns(c->Device()) || c->Pool() != pool) return false;
      for (K_UINT face = 0; face < 6; ++face) {
        faces->emplace_back();
        for (K_UINT level = 0; level < c->PublicLevelCount(); ++level) faces->back().push_back(c->Face(face, level));
      }
      return true;
    }
    return false;
  };
  if (!collect(source, K_D3DPOOL_SYSTEMMEM, &srcFaces) || !collect(destination, K_D3DPOOL_DEFAULT, &dstFaces) ||
      srcFaces.size() != dstFaces.size())
    return K_D3DERR_INVALIDCALL;
  // The destination's top level matches a source level of the same size; the levels below follow in step.
  const std::vector<KD3D9Surface*>& s0 = srcFaces[0];
  const std::vector<KD3D9Surface*>& d0 = dstFaces[0];
  if (s0[0]->Desc().Format != d0[0]->Desc().Format) return K_D3DERR_INVALIDCALL;
  K_SIZE_T offset = 0;
  while (offset < s0.size() && (s0[offset]->Desc().Width != d0[0]->Desc().Width ||
                                s0[offset]->Desc().Height != d0[0]->Desc().Height))
    ++offset;
  if (offset == s0.size() || s0.size() - offset < d0.size()) return K_D3DERR_INVALIDCALL;
  for (K_SIZE_T face = 0; face < srcFaces.size(); ++face)
    for (K_SIZE_T level = 0; level < dstFaces[face].size(); ++level)
      if (srcFaces[face][offset + level]->Locked() || dstFaces[face][level]->Locked()) return K_D3DERR_INVALIDCALL;
  for (K_SIZE_T face = 0; face < srcFaces.size(); ++face)
    for (K_SIZE_T level = 0; level < dstFaces[face].size(); ++level) {
      KD3D9Surface* from = srcFaces[face][offset + level];
      CopyBlocks(from->View(), from->Whole(), dstFaces[face][level]->View(), 0, 0);
      dstFaces[face][level]->Written();
    }
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) {
  if (K_HRESULT hr = KD3D9Enter("GetRenderTargetData", "%p, %p", static_cast<void*>(renderTarget),
                                static_cast<void*>(destination));
      hr != K_D3D_OK)
    return hr;
  auto* src = KD3D9AsOur<KD3D9Surface>(renderTarget);
  auto* dst = KD3D9AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device())) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (!(s.Usage & K_D3DUSAGE_RENDERTARGET) || s.MultiSampleType != K_D3DMULTISAMPLE_NONE ||
      d.Pool != K_D3DPOOL_SYSTEMMEM || s.Format != d.Format || s.Width != d.Width || s.Height != d.Height ||
      src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  // A target still owing the copy it was made from is read where that copy would come from.
  const K_D3D9SurfaceView to = dst->View();
  K_RECT from{};
  const K_D3D9SurfaceView view = src->ContentOf(&from);
  CopyBlocks(view, from, to, 0, 0);
  return K_D3D_OK;
}

K_HRESULT KD3D9Device::StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                   K_IDirect3DSurface9* destination, const K_RECT* destRect,
                                   K_D3DTEXTUREFILTERTYPE filter) {
  if (K_HRESULT hr = KD3D9Enter("StretchRect", "%p, %p, %u", static_cast<void*>(source),
                                static_cast<void*>(destination), filter);
      hr != K_D3D_OK)
    return hr;
  auto* src = KD3D9AsOur<KD3D9Surface>(source);
  auto* dst = KD3D9AsOur<KD3D9Surface>(destination);
  if (src == nullptr || dst == nullptr || !Owns(src->Device()) || !Owns(dst->Device())) return K_D3DERR_INVALIDCALL;
  if (filter > K_D3DTEXF_LINEAR) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& s = src->Desc();
  const K_D3DSURFACE_DESC& d = dst->Desc();
  if (s.Pool != K_D3DPOOL_DEFAULT || d.Pool != K_D3DPOOL_DEFAULT || src->Locked() || dst->Locked())
    return K_D3DERR_INVALIDCALL;
  K_RECT sr = sourceRect != nullptr ? *sourceRect : src->Whole();
  K_RECT dr = destRect != nullptr ? *destRect : dst->Whole();
  if (!KD3D9RectInside(sr, s.Width, s.Height) || !KD3D9RectInside(dr, d.Width, d.Height)) return K_D3DERR_INVALIDCALL;
  if (src == dst && Overlap(sr, dr)) return K_D3DERR_INVALIDCALL;
  bool stretched = sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top;
  bool srcDepth = s.Usage & K_D3DUSAGE_DEPTHSTENCIL, dstDepth = d.Usage & K_D3DUSAGE_DEPTHSTENCIL;
  if (srcDepth || dstDepth) {
    // Depth copies: whole surfaces of one format and size, outside a scene.
    if (!srcDepth || !dstDepth || inScene_ || s.Format != d.Format || s.Width != d.Width || s.Height != d.Height ||
        sourceRect != nullptr || destRect != nullptr || filter != K_D3DTEXF_NONE)
      return K_D3DERR_INVALIDCALL;
    CopyBlocks(src->View(), src->Whole(), dst->View(), 0, 0);
    return K_D3D_OK;
  }
  // Sources: plain surfaces and render targets (not ordinary texture levels). Destinations: render targets, or
  // a plain surface receiving an unscaled copy of one format.
  bool srcRenderTarget = (s.Usage & K_D3DUSAGE_RENDERTARGET) != 0;
  bool dstRenderTarget = (d.Usage & K_D3DUSAGE_RENDERTARGET) != 0;
  if (src->IsTextureLevel() && !srcRenderTarget) return K_D3DERR_INVALIDCALL;
  if (!dstRenderTarget && (dst->Kind() != KD3D9SurfaceKind::Plain || src->Kind() != KD3D9SurfaceKind::Plain ||
                           stretched || s.Format != d.Format))
    return K_D3DERR_INVALIDCALL;
  if (d.MultiSampleType != K_D3DMULTISAMPLE_NONE && (stretched || s.MultiSampleType == K_D3DMULTISAMPLE_NONE))
    return K_D3DERR_INVALIDCALL;
  dst->Written();
  // A byte copy over the whole of a stand-alone render target waits until the target is looked at: one read back
  // at once is read from the source, and one written whole or released first never copies.
  if (!stretched && dst->OweCopy(src, sr)) return K_D3D_OK;
  const K_D3D9SurfaceView to = dst->ViewForWrite(dr);
  const K_HRESULT hr = K_D3D9StretchView(src->ContentView(), sr, to, dr, filter);
  dst->EndWrite(K_SUCCEEDED(hr));
  return hr;
}

K_HRESULT KD3D9Device::ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) {
  if (K_HRESULT hr = KD3D9Enter("ColorFill", "%p, 0x%08X", static_cast<void*>(surface), color); hr != K_D3D_OK)
    return hr;
  auto* target = KD3D9AsOur<KD3D9Surface>(surface);
  if (target == nullptr || !Owns(target->Device()) || target->Locked()) return K_D3DERR_INVALIDCALL;
  const K_D3DSURFACE_DESC& d = target->Desc();
  if (d.Pool != K_D3DPOOL_DEFAULT || (d.Usage & K_D3DUSAGE_DEPTHSTENCIL) ||
      (target->IsTextureLevel() && !(d.Usage & K_D3DUSAGE_RENDERTARGET)))
    return K_D3DERR_INVALIDCALL;
  K_RECT r = rect != nullptr ? *rect : target->Whole();
  if (!KD3D9RectInside(r, d.Width, d.Height)) return K_D3DERR_INVALIDCALL;
  target->Written();
  return K_D3D9FillRect(target->View(), r, color);
}
