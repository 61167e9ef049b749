// Texture-creation parameters, the texture format choice, tiling, the tile grid and draw pieces.
#include <cstring>
#include <mutex>

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

// The largest tile edge. A nonzero maxOverride wins. Otherwise a zero device limit counts as 256
// and the smaller of the two limits is used, so 4096 by 2048 gives 2048.
int DeviceMaxTileSize(int maxOverride) {
  if (maxOverride != 0) return maxOverride;
  int w = GraphicLimits.MaxTextureWidth == 0 ? 256 : GraphicLimits.MaxTextureWidth;
  int h = GraphicLimits.MaxTextureHeight == 0 ? 256 : GraphicLimits.MaxTextureHeight;
  return w < h ? w : h;
}

// Counts levels down to 1x1, halving each axis but never below 1: 8x2 goes 8x2, 4x1, 2x1, 1x1,
// giving 4.
int FullMipChain(int width, int height) {
  int levels = 1;
  while (width > 1 || height > 1) {
    width = width / 2 < 1 ? 1 : width / 2;
    height = height / 2 < 1 ? 1 : height / 2;
    ++levels;
  }
  return levels;
}

// One axis of a draw piece: the span start..start+length of the store against a tile's used span: where the
// overlap lies in the drawn span (dest), where it starts in the tile (source) and its length.
void ClipPieceSpan(int start, int length, int tileStart, int tileUsed, int* dest, int* source, int* size) {
  // Example: a span at 100 of length 200 against a tile at 256 using 256 gives dest 156, source 0,
  // size min(256, 44) = 44. A span at 300 of length 100 against the same tile gives dest 0, source
  // 44, size min(100, 212) = 100.
  if (start < tileStart) {
    *dest = tileStart - start;
    *source = 0;
    const int end = start + length - tileStart;
    *size = tileUsed < end ? tileUsed : end;
  } else {
    *dest = 0;
    *source = start - tileStart;
    const int end = tileStart + tileUsed - start;
    *size = length < end ? length : end;
  }
}

}  // namespace

// Clears out first, so every field not set below is 0. The mip count comes from mipLevels unless
// it is -1, then from cp->MipSetting unless that is -1 (0 there means 1), else from the full chain
// of width by height.
int FillTextureCreateParams(const GraphicCreateParams* cp, TextureCreateParams* out, int width, int height,
                            int alpha, int palette, int blockKind, int mipLevels) {
  std::memset(out, 0, sizeof(*out));
  out->Hardware = static_cast<std::uint8_t>(Screen.HardwareRendering);
  out->ManagedPool = static_cast<std::uint8_t>(cp->ManagedPool);
  out->BlockCompression = static_cast<std::uint8_t>(blockKind);
  out->CubeMap = static_cast<std::uint8_t>(cp->CubeMap);
  int mips;
  if (mipLevels != -1) {
    mips = mipLevels;
  } else if (cp->MipSetting != -1) {
    mips = cp->MipSetting == 0 ? 1 : cp->MipSetting;
  } else {
    mips = FullMipChain(width, height);
  }
  out->MipLevels = static_cast<std::uint8_t>(mips);
  // Draw targets take a single level, no managed pool, no alpha test or blending, and the
  // draw-target alpha and multisample settings.
  if (cp->DrawTarget) {
    out->DrawTarget = 1;
    out->AlphaChannel = static_cast<std::uint8_t>(cp->DrawTargetAlpha);
    out->AlphaTest = 0;
    out->BlendGraphic = 0;
    out->ManagedPool = 0;
    out->MipLevels = 1;
    out->MultisampleCount = static_cast<std::uint8_t>(cp->MultisampleCount);
    out->MultisampleQuality = static_cast<std::uint8_t>(cp->MultisampleQuality);
  } else {
    out->DrawTarget = 0;
    out->AlphaChannel = static_cast<std::uint8_t>(alpha);
    out->AlphaTest = static_cast<std::uint8_t>(cp->AlphaTest);
    out->BlendGraphic = static_cast<std::uint8_t>(cp->BlendGraphic);
  }
  // With no ColorBitDepth given, alpha 1 asks for 32 bits and anything else the queried depth. An
  // alpha channel drops the alpha test. A blend graphic overrides these to a 32-bit alpha
  // non-target. Channel kind, channel depth and float apply only to draw targets.
  if (Screen.HardwareRendering) {
    int depth = cp->ColorBitDepth != 0 ? cp->ColorBitDepth : (alpha == 1 ? 32 : QueryColorBitDepth());
    out->ColorBitDepth = static_cast<std::uint8_t>(depth);
    out->Software = 0;
    if (out->AlphaChannel) out->AlphaTest = 0;
    if (out->BlendGraphic) {
      out->DrawTarget = 0;
      out->AlphaTest = 0;
      out->ColorBitDepth = 32;
      out->AlphaChannel = 1;
    } else if (out->DrawTarget) {
      out->ChannelKind = static_cast<std::uint8_t>(cp->ChannelKind);
      out->ChannelBitDepth = static_cast<std::uint8_t>(cp->ChannelBitDepth);
      out->FloatingPoint = static_cast<std::uint8_t>(cp->DrawTargetFloat);
    }
  } else {
    // The software path resets the format fields, and every non-blend graphic becomes a draw
    // target with no mip levels.
    out->Software = 1;
    out->ColorBitDepth = static_cast<std::uint8_t>(cp->ColorBitDepth != 0 ? cp->ColorBitDepth : QueryColorBitDepth());
    out->Palette = static_cast<std::uint8_t>(palette);
    out->DrawTarget = out->BlendGraphic == 0 ? 1 : 0;
    out->BlockCompression = 0;
    out->MipLevels = 0;
    out->AlphaTest = 0;
    out->CubeMap = 0;
    out->ManagedPool = 0;
    out->FloatingPoint = 0;
    out->ChannelKind = 0;
    out->ChannelBitDepth = 0;
  }
  return 0;
}

// Returns an index into the table BuildTextureFormats fills. Block kinds 1 to 5 give 6 to 10.
// Channel kinds 1 and 2 and floating point pick from 14 to 24 by bit depth. The rest use 0 to 5 or
// 11 to 13, where c is 0 only for a 16-bit colour depth. Example: a 32-bit non-target with an
// alpha channel gives 2 + 1 = 3; a 16-bit draw target with alpha test gives 13.
int ChooseTextureFormat(const TextureCreateParams* p) {
  if (p->BlockCompression >= 1 && p->BlockCompression <= 5) return 5 + p->BlockCompression;
  int channelBits = p->ChannelBitDepth;
  int colorBits = p->ColorBitDepth;
  if (p->ChannelKind == 1) {
    int bits = channelBits != 0 ? channelBits : colorBits;
    if (p->FloatingPoint) return bits < 32 ? 19 : 20;
    return bits < 16 ? 17 : 18;
  }
  if (p->ChannelKind == 2) {
    if (p->FloatingPoint) return (channelBits != 0 ? channelBits < 32 : colorBits < 64) ? 23 : 24;
    return (channelBits != 0 ? channelBits < 16 : colorBits < 32) ? 21 : 22;
  }
  if (p->FloatingPoint) return (channelBits != 0 ? channelBits < 32 : colorBits < 128) ? 15 : 16;
  if (channelBits > 8) return 14;
  int c = colorBits == 16 ? 0 : 1;
  if (p->DrawTarget) return (p->AlphaChannel || p->AlphaTest) ? 13 : 11 + c;
  if (p->AlphaChannel) return 2 + c;
  if (p->AlphaTest) return 4 + c;
  return c;
}

// With any-size textures allowed and no draw target, a length up to m is one tile of exactly that
// length. Otherwise tiles are powers of two. s becomes the largest power up to length within m,
// and if 2s still fits under m, one tile of s or 2s covers everything: 100 with m 256 gives 128.
int SplitIntoTextureTiles(int length, int maxOverride, int* out, int notDrawTarget) {
  const int m = DeviceMaxTileSize(maxOverride);
  const bool anySize = !GraphicLimits.PowerOfTwoOnly || GraphicLimits.ConditionalNonPowerOfTwo;
  if (notDrawTarget && anySize && length <= m) {
    out[0] = length;
    return 1;
  }
  if (length <= 1) {
    out[0] = 1;
    return 1;
  }
  int s = m;
  while (s > 1 && s > length) s /= 2;
  if (2 * s <= m) {
    out[0] = s == length ? s : 2 * s;
    return 1;
  }
  // Otherwise a tile of s is followed by halving tiles for the remainder. When a remainder exceeds
  // three quarters of the last tile and that tile is below m, the last tile is doubled and the
  // split ends. Example with m 256 and length 380: 256, then 64 with 60 left; 60 > 48, so 64
  // becomes 128, giving 256 and 128.
  int count = 0;
  out[count++] = s;
  int left = length - s;
  while (left > 0) {
    if (left > 3 * s / 4 && s < m) {
      out[count - 1] = 2 * s;
      break;
    }
    while (left < s && s > 1) s /= 2;
    // More lengths than the store's layout holds: refuse rather than write past it.
    if (count == kMaxTilesPerSide) return -1;
    out[count++] = s;
    left -= s;
  }
  // Two equal closing tiles merge into one of twice the size when it fits under m: 8 and 8 become
  // 16.
  if (count >= 2 && out[count - 1] == out[count - 2] && 2 * out[count - 1] <= m) {
    out[count - 2] *= 2;
    --count;
  }
  return count;
}

// Splits each axis and refuses with -1 when either split fails or the product exceeds
// kMaxTilesPerGrid. Tiles are laid out row by row from the top-left, each at the running sum of
// the sizes before it.
int BuildTextureTileGrid(const TextureCreateParams* params, int maxOverride, int width, int height,
                         GraphicTextureTile* tiles) {
  int columns[kMaxTilesPerSide], rows[kMaxTilesPerSide];
  int notDrawTarget = params->DrawTarget ? 0 : 1;
  int columnCount = SplitIntoTextureTiles(width, maxOverride, columns, notDrawTarget);
  int rowCount = SplitIntoTextureTiles(height, maxOverride, rows, notDrawTarget);
  if (columnCount < 0 || rowCount < 0 || columnCount * rowCount > kMaxTilesPerGrid) return -1;
  int count = 0;
  int y = 0;
  for (int r = 0; r < rowCount; ++r) {
    int x = 0;
    for (int c = 0; c < columnCount; ++c) {
      GraphicTextureTile& t = tiles[count++];
      std::memset(&t, 0, sizeof(t));
      t.X = x;
      t.Y = y;
      t.TextureWidth = columns[c];
      t.TextureHeight = rows[r];
      x += columns[c];
    }
    y += rows[r];
  }
  // On square-only devices each non-square tile keeps its origin, shrinks to side min(w,h), and
  // gets long/short minus one copies appended after the grid along the long axis. Example: 256x64
  // at x 0 becomes 64x64 tiles at x 0, 64, 128 and 192. The appended copies break the row-by-row
  // order.
  if (GraphicLimits.SquareOnly) {
    const int gridCount = count;
    for (int i = 0; i < gridCount; ++i) {
      GraphicTextureTile& t = tiles[i];
      int w = t.TextureWidth, h = t.TextureHeight;
      if (w == h) continue;
      int side = w < h ? w : h;
      int pieces = (w < h ? h : w) / side;
      if (count + pieces - 1 > kMaxTilesPerGrid) return -1;
      t.TextureWidth = side;
      t.TextureHeight = side;
      for (int k = 1; k < pieces; ++k) {
        GraphicTextureTile& extra = tiles[count++];
        extra = t;
        if (w < h) extra.Y = t.Y + k * side;
        else extra.X = t.X + k * side;
      }
    }
  }
  // UsedWidth and UsedHeight clip each tile to the image: a 128 tile at x 256 of a 380-wide image
  // uses 124.
  for (int i = 0; i < count; ++i) {
    GraphicTextureTile& t = tiles[i];
    int usedW = width - t.X, usedH = height - t.Y;
    t.UsedWidth = t.TextureWidth < usedW ? t.TextureWidth : usedW;
    t.UsedHeight = t.TextureHeight < usedH ? t.TextureHeight : usedH;
  }
  return count;
}

int ComputeGraphicDrawPieces(const GraphicImageStore* store, int storeX, int storeY, int width, int height,
                             GraphicDrawPiece* pieces, int capacity) {
  // Counts every tile whose used area overlaps the rectangle but fills only the first capacity
  // pieces, so a result above capacity tells the size needed. Dest positions are relative to the
  // rectangle, and UV divides by the full texture size, not the used size.
  int count = 0;
  for (int i = 0; i < store->TileCount; ++i) {
    GraphicTextureTile* tile = &store->Tiles[i];
    if (storeX >= tile->X + tile->UsedWidth || storeX + width <= tile->X || storeY >= tile->Y + tile->UsedHeight ||
        storeY + height <= tile->Y)
      continue;
    if (count < capacity) {
      GraphicDrawPiece& p = pieces[count];
      std::memset(&p, 0, sizeof(p));
      ClipPieceSpan(storeX, width, tile->X, tile->UsedWidth, &p.DestX, &p.SourceX, &p.Width);
      ClipPieceSpan(storeY, height, tile->Y, tile->UsedHeight, &p.DestY, &p.SourceY, &p.Height);
      // Corners run top-left, top-right, bottom-left, bottom-right. A flag is 1 when its corner
      // lies on the origin side of the line from (0, height) to (width, 0): for 100 by 100, corner
      // (30, 60) has limit 70, so flag 1.
      const int xs[4] = {0, 1, 0, 1}, ys[4] = {0, 0, 1, 1};
      for (int k = 0; k < 4; ++k) {
        GraphicDrawPieceCorner& c = p.Corners[k];
        c.X = static_cast<float>(p.DestX + xs[k] * p.Width);
        c.Y = static_cast<float>(p.DestY + ys[k] * p.Height);
        c.U = static_cast<float>(p.SourceX + xs[k] * p.Width) / static_cast<float>(tile->TextureWidth);
        c.V = static_cast<float>(p.SourceY + ys[k] * p.Height) / static_cast<float>(tile->TextureHeight);
        double limit = static_cast<double>(height) - static_cast<double>(c.X) * height / width;
        p.CornerFlags[k] = static_cast<double>(c.Y) <= limit ? 1 : 0;
      }
      p.Tile = tile;
    }
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------------------------
// Pixel formats of the internal texture formats; built once, also from loader threads.

namespace {

// Filled once by BuildTextureFormats; std::call_once lets loader threads and the main thread ask
// at once, with a single build that every caller sees finished.
PixelFormatInfo TextureFormats[kTextureFormatCount];
std::once_flag TextureFormatsOnce;

void BuildTextureFormats() {
  PixelFormatInfo* f = TextureFormats;
  auto packed = [](PixelFormatInfo* p, int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    InitPixelFormatFromMasks(p, bits, r, g, b, a, 0, 0, 0);
  };
  auto channels = [](PixelFormatInfo* p, int count, int bits, int isFloat) {
    InitPixelFormatFromMasks(p, 0, 0, 0, 0, 0, count, bits, isFloat);
  };
  packed(&f[0], 16, 0xF800, 0x07E0, 0x001F, 0);
  packed(&f[1], 32, 0xFF0000, 0xFF00, 0xFF, 0);
  packed(&f[2], 16, 0x0F00, 0x00F0, 0x000F, 0xF000);
  packed(&f[3], 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  packed(&f[4], 16, 0x7C00, 0x03E0, 0x001F, 0x8000);
  packed(&f[5], 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  // Entries 6 to 10 take a base pixel format and record block kinds 1 to 5, matching
  // ChooseTextureFormat's 5 + BlockCompression; index 6 gets 4 bits per pixel, the rest 8.
  for (int i = 6; i <= 10; ++i) {
    InitARGB8PixelFormat(&f[i]);
    f[i].BlockFormat = static_cast<std::uint8_t>(i - 5);
    f[i].BitsPerPixel = static_cast<std::uint8_t>(i == 6 ? 4 : 8);
  }
  packed(&f[11], 16, 0xF800, 0x07E0, 0x001F, 0);
  packed(&f[12], 32, 0xFF0000, 0xFF00, 0xFF, 0);
  packed(&f[13], 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  channels(&f[14], 4, 16, 0);
  channels(&f[15], 4, 16, 1);
  channels(&f[16], 4, 32, 1);
  packed(&f[17], 8, 0xFF, 0, 0, 0);
  packed(&f[18], 16, 0xFFFF, 0, 0, 0);
  channels(&f[19], 1, 16, 1);
  channels(&f[20], 1, 32, 1);
  packed(&f[21], 16, 0x00FF, 0xFF00, 0, 0);
  channels(&f[22], 2, 16, 0);
  channels(&f[23], 2, 16, 1);
  channels(&f[24], 2, 32, 1);
}

}  // namespace

const PixelFormatInfo* GetColorDataForTextureFormat(int index) {
  // Out-of-range indices give null without building the table.
  if (index < 0 || index >= kTextureFormatCount) return nullptr;
  std::call_once(TextureFormatsOnce, BuildTextureFormats);
  return &TextureFormats[index];
}

const PixelFormatInfo* GetColorDataForTextureParams(int alpha, int alphaTest, int is32Bit, int drawTarget) {
  // Only ChannelKind 0, no float and no block kind reach ChooseTextureFormat here, so the result
  // is one of entries 0 to 5 or 11 to 13. alphaTest is dropped when alpha is set.
  TextureCreateParams p;
  std::memset(&p, 0, sizeof(p));
  p.AlphaChannel = static_cast<std::uint8_t>(alpha);
  p.AlphaTest = static_cast<std::uint8_t>(alpha ? 0 : alphaTest);
  p.ColorBitDepth = static_cast<std::uint8_t>(is32Bit ? 32 : 16);
  p.DrawTarget = static_cast<std::uint8_t>(drawTarget);
  return GetColorDataForTextureFormat(ChooseTextureFormat(&p));
}
