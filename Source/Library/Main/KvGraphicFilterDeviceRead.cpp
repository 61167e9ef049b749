// Reading a graphic whose pixels live in device textures into a software image, so that filters and blends run
// the software way on such graphics when no filter shader is in use (the result goes back through the ordinary
// upload of graphics). Every draw piece of the graphic that the rectangle touches is read out of its texture:
// managed textures are locked, render-target textures copied into system memory first; block-compressed textures
// are decoded.
//
// Dependencies: graphic handles and their tiles, the device, base images.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMemory.h"

namespace {

// The texture rectangle `part` of a tile's first surface, locked for reading; the surface to unlock (the tile's
// own or a system-memory copy) comes back in *locked and must be released by EndTileRead.
struct TileRead {
  K_IDirect3DTexture9* Texture = nullptr;  // locked level 0 of a managed texture
  K_IDirect3DSurface9* Copy = nullptr;     // locked system-memory copy of a render-target part
  K_D3DLOCKED_RECT Locked{};
};

void EndTileRead(TileRead* r) {
  if (r->Texture != nullptr) r->Texture->UnlockRect(0);
  if (r->Copy != nullptr) {
    r->Copy->UnlockRect();
    r->Copy->Release();
  }
  *r = TileRead{};
}

int BeginTileRead(const GraphicTextureTile* tile, K_D3DFORMAT format, const K_RECT& part, TileRead* r) {
  auto* texture = static_cast<K_IDirect3DTexture9*>(tile->Texture);
  if (texture == nullptr) return -1;
  K_D3DSURFACE_DESC desc{};
  if (K_FAILED(texture->GetLevelDesc(0, &desc))) return -1;
  if (desc.Pool == K_D3DPOOL_MANAGED || desc.Pool == K_D3DPOOL_SYSTEMMEM) {
    if (K_FAILED(texture->LockRect(0, &r->Locked, &part, K_D3DLOCK_READONLY))) return -1;
    r->Texture = texture;
    return 0;
  }
  // A default-pool texture cannot be locked: its part is stretched into a render target of its own size (the
  // multisampled surface of a multisampled target holds the newest pixels) and copied out of it.
  auto* surface = static_cast<K_IDirect3DSurface9*>(tile->MultisampleSurface != nullptr ? tile->MultisampleSurface
                                                                                          : tile->Surfaces[0]);
  if (surface == nullptr) return -1;
  const K_UINT w = static_cast<K_UINT>(part.right - part.left), h = static_cast<K_UINT>(part.bottom - part.top);
  K_IDirect3DSurface9 *target = nullptr, *copy = nullptr;
  bool ok = K_SUCCEEDED(D3D.Device->CreateRenderTarget(w, h, format, K_D3DMULTISAMPLE_NONE, 0, 0, &target, nullptr)) &&
            K_SUCCEEDED(D3D.Device->StretchRect(surface, &part, target, nullptr, K_D3DTEXF_NONE)) &&
            K_SUCCEEDED(D3D.Device->CreateOffscreenPlainSurface(w, h, format, K_D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
            K_SUCCEEDED(D3D.Device->GetRenderTargetData(target, copy)) &&
            K_SUCCEEDED(copy->LockRect(&r->Locked, nullptr, K_D3DLOCK_READONLY));
  if (target != nullptr) target->Release();
  if (!ok) {
    if (copy != nullptr) copy->Release();
    return -1;
  }
  r->Copy = copy;
  return 0;
}

// The part (u, v)-(u + w, v + h) of a block-compressed tile, decoded into `image` at (x, y). The lock takes whole
// blocks, so the part is widened to block edges (a block may end at the level's edge); the locked block rows,
// `Pitch` apart, are gathered into blocks that follow one another as the decoder reads them, decoded, and the
// part copied out.
int ReadBlockTilePart(const GraphicTextureTile* tile, K_D3DFORMAT format, const PixelFormatInfo* blockFormat,
                      const K_RECT& part, BaseImage* image, int x, int y) {
  const K_RECT blocks{part.left & ~3, part.top & ~3, std::min((part.right + 3) & ~3, tile->TextureWidth),
                      std::min((part.bottom + 3) & ~3, tile->TextureHeight)};
  const int blocksX = (blocks.right - blocks.left + 3) / 4, blocksY = (blocks.bottom - blocks.top + 3) / 4;
  const int rowBytes = blocksX * (blockFormat->BlockFormat == 1 ? 8 : 16);
  BaseImage packed{};
  packed.Format = *blockFormat;
  packed.Width = blocks.right - blocks.left;
  packed.Height = blocks.bottom - blocks.top;
  packed.MipLevelCount = 1;
  packed.Pixels = static_cast<std::uint8_t*>(KV_ALLOC(rowBytes * blocksY));
  if (packed.Pixels == nullptr) return -1;
  packed.OwnsPixels = 1;
  TileRead read;
  if (BeginTileRead(tile, format, blocks, &read) != 0) {
    ReleaseBaseImage(&packed);
    return -1;
  }
  const auto* locked = static_cast<const std::uint8_t*>(read.Locked.pBits);
  for (int row = 0; row < blocksY; ++row)
    std::memcpy(packed.Pixels + static_cast<std::ptrdiff_t>(row) * rowBytes,
                locked + static_cast<std::ptrdiff_t>(row) * read.Locked.Pitch, static_cast<std::size_t>(rowBytes));
  EndTileRead(&read);
  const int copied = DecompressBaseImage(&packed) == 0
                         ? CopyBaseImageRect(part.left - blocks.left, part.top - blocks.top, part.right - part.left,
                                             part.bottom - part.top, x, y, &packed, image)
                         : -1;
  ReleaseBaseImage(&packed);
  return copied;
}

}  // namespace

int ReadDeviceGraphicToBaseImage(int graphic, BaseImage* image, int x1, int y1, int x2, int y2) {
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  if (record == nullptr || record->Store == nullptr || record->Store->Params.Software || D3D.Device == nullptr ||
      image == nullptr || image->Pixels == nullptr || x2 - x1 != image->Width || y2 - y1 != image->Height)
    return -1;
  if (record->Store->Params.CubeMap) return -1;  // faces are not pictures a filter reads
  const K_D3DFORMAT format = TextureFormatTable[record->Store->FormatIndex];
  const PixelFormatInfo* pixelFormat = GetColorDataForD3DFormat(format);
  if (pixelFormat == nullptr) return -1;
  // Pending draws into the graphic reach its textures first.
  FlushVertexBatch(0);
  for (int i = 0; i < record->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = record->Pieces[i];
    const int left = std::max(x1, piece.DestX), top = std::max(y1, piece.DestY);
    const int right = std::min(x2, piece.DestX + piece.Width), bottom = std::min(y2, piece.DestY + piece.Height);
    if (right <= left || bottom <= top || piece.Tile == nullptr) continue;
    const int u = piece.SourceX + left - piece.DestX, v = piece.SourceY + top - piece.DestY;
    const K_RECT part{u, v, u + right - left, v + bottom - top};
    if (pixelFormat->BlockFormat != 0) {
      if (ReadBlockTilePart(piece.Tile, format, pixelFormat, part, image, left - x1, top - y1) != 0) return -1;
      continue;
    }
    TileRead read;
    if (BeginTileRead(piece.Tile, format, part, &read) != 0) return -1;
    BaseImage view{};
    view.Format = *pixelFormat;
    view.Width = right - left;
    view.Height = bottom - top;
    view.Pitch = read.Locked.Pitch;
    view.Pixels = static_cast<std::uint8_t*>(read.Locked.pBits);
    view.MipLevelCount = 1;
    const int copied = CopyBaseImageRect(0, 0, view.Width, view.Height, left - x1, top - y1, &view, image);
    EndTileRead(&read);
    if (copied != 0) return -1;
  }
  return 0;
}
