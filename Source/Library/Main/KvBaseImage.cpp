// Base images: the engine's CPU-side picture and its operations.
//
// Depends on the allocator (pixel buffers), the log (DIB conversion failures), the pixel format module and the
// pixel copier, and the platform layer's Gdi memory side (DIB sections) for DIB layouts it does not read itself.
//
// Sizes: every image this module allocates passes CheckBaseImageSize first (sides 1..32768, at most 2^30 bytes
// of pixels per level), computed in 64 bits. Mip level sizes come from one function, GetBaseImageLevelSize:
// block formats round each side up to whole 4x4 blocks, plain formats use the pitch for level 0 and tightly
// packed rows below it. Images own their pixels unless OwnsPixels is 0 (views, and DIB conversions that point
// at the caller's bits); only owned pixels are ever freed.
#include "Library/Main/KvBaseImage.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvPixelCopy.h"

namespace {

// Holds only whether the module is running; StartBaseImageModule and EndBaseImageModule flip it,
// and each refuses a second call in the same direction.
struct BaseImageState {
  int started;  // set by engine start-up, cleared at shut-down
} baseImageState = {0};

// Logged when a DIB header is rejected or when the platform layer cannot create or draw into the
// 24-bit DIB section.
constexpr const char* kDibFailedText = "ＤＩＢの作成に失敗しました3\n";
// Logged when the pixel buffer for the 24-bit copy of a drawn DIB cannot be allocated.
constexpr const char* kDib24MemoryText = "２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n";

// Reads a little-endian value of 1 to 4 bytes; the pixel code uses it for 2- and 3-byte pixels
// too, so no alignment or full 32-bit width is assumed.
std::uint32_t ReadValue(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int b = 0; b < bytes; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return v;
}

void WriteValue(std::uint8_t* p, int bytes, std::uint32_t v) {
  for (int b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// Offsets are computed in ptrdiff_t, so y * Pitch does not overflow int on large images. Views
// rely on Pitch being the source's full row, not Width * BytesPerPixel.
std::uint8_t* PixelAt(const BaseImage* image, int x, int y) {
  return image->Pixels + static_cast<std::ptrdiff_t>(y) * image->Pitch +
         static_cast<std::ptrdiff_t>(x) * image->Format.BytesPerPixel;
}

// Rows are padded to a multiple of 4 bytes, as in DIBs. For example, width 5 at 3 bytes gives (15
// + 3) / 4 * 4 = 16.
long long AlignedPitch(long long width, int bytesPerPixel) { return (width * bytesPerPixel + 3) / 4 * 4; }

bool IsExactly(const PixelFormatInfo& f, int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
               std::uint32_t a) {
  // ChannelCount and BytesPerPixel are checked as well as the masks, so a format with the same
  // masks but a different layout still fails the match.
  return f.BlockFormat == 0 && f.IsFloat == 0 && f.ChannelCount == 0 && f.BitsPerPixel == bits &&
         f.BytesPerPixel == bits / 8 && f.RedMask == r && f.GreenMask == g && f.BlueMask == b && f.AlphaMask == a;
}

// A rectangle clipped to [0, limitW) x [0, limitH); false when nothing is left.
bool ClipRect(long long* x, long long* y, long long* w, long long* h, long long limitW, long long limitH) {
  if (*x < 0) *w += *x, *x = 0;
  if (*y < 0) *h += *y, *y = 0;
  if (*w > limitW - *x) *w = limitW - *x;
  if (*h > limitH - *y) *h = limitH - *y;
  return *w > 0 && *h > 0;
}

// ---- DXT blocks ----

struct Rgba {
  int r, g, b, a;
};

// Each field is scaled to 0..255 by integer division. Red 31 gives 255 and red 16 gives 16 * 255 /
// 31 = 131.
void Expand565(std::uint32_t c, Rgba* out) {
  out->r = static_cast<int>((c >> 11) & 0x1F) * 255 / 31;
  out->g = static_cast<int>((c >> 5) & 0x3F) * 255 / 63;
  out->b = static_cast<int>(c & 0x1F) * 255 / 31;
  out->a = 255;
}

// Colour block: two 5-6-5 endpoints and sixteen 2-bit indices. DXT1 blocks with colour0 <= colour1 use three
// colours and a transparent fourth (the average colour with alpha 0, not black).
void DecodeColourBlock(const std::uint8_t* block, bool allowThreeColour, Rgba out[16]) {
  // Which palette applies is decided by comparing the raw 16-bit endpoint values, not the expanded
  // colours.
  std::uint32_t c0 = ReadValue(block, 2), c1 = ReadValue(block + 2, 2);
  Rgba p[4];
  Expand565(c0, &p[0]);
  Expand565(c1, &p[1]);
  if (!allowThreeColour || c0 > c1) {
    p[2] = {(2 * p[0].r + p[1].r) / 3, (2 * p[0].g + p[1].g) / 3, (2 * p[0].b + p[1].b) / 3, 255};
    p[3] = {(p[0].r + 2 * p[1].r) / 3, (p[0].g + 2 * p[1].g) / 3, (p[0].b + 2 * p[1].b) / 3, 255};
  } else {
    p[2] = {(p[0].r + p[1].r) / 2, (p[0].g + p[1].g) / 2, (p[0].b + p[1].b) / 2, 255};
    p[3] = p[2];
    p[3].a = 0;
  }
  std::uint32_t indices = ReadValue(block + 4, 4);
  // Pixel k takes bits 2k and 2k+1 of the little-endian index word, so the first byte holds the
  // top row's first four pixels.
  for (int k = 0; k < 16; ++k) out[k] = p[(indices >> (2 * k)) & 3];
}

void DecodeBlock(int blockFormat, const std::uint8_t* block, Rgba out[16]) {
  // Format 1 carries colour only, in 8 bytes, and may use the three-colour mode. The other formats
  // put 8 bytes of alpha first and the colour block at offset 8, always in four-colour mode.
  if (blockFormat == 1) {
    DecodeColourBlock(block, true, out);
    return;
  }
  DecodeColourBlock(block + 8, false, out);
  if (blockFormat == 2 || blockFormat == 3) {
    std::uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits |= static_cast<std::uint64_t>(block[b]) << (8 * b);
    // Four bits per pixel, scaled so that 15 maps to 255 and 8 maps to 8 * 255 / 15 = 136.
    for (int k = 0; k < 16; ++k) out[k].a = static_cast<int>((bits >> (4 * k)) & 0xF) * 255 / 15;
  } else {
    int a0 = block[0], a1 = block[1];
    int table[8] = {a0, a1};
    if (a0 > a1) {
      // With a0 > a1 there are six interpolated steps. For a0 = 255 and a1 = 0, table[2] = 6 * 255
      // / 7 = 218.
      for (int i = 1; i <= 6; ++i) table[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
      // Otherwise there are four interpolated steps, and indices 6 and 7 are fixed at 0 and 255.
      for (int i = 1; i <= 4; ++i) table[i + 1] = ((5 - i) * a0 + i * a1) / 5;
      table[6] = 0;
      table[7] = 255;
    }
    std::uint64_t bits = 0;
    // The 48 bits after the two endpoints hold sixteen 3-bit table indices, least significant
    // first.
    for (int b = 0; b < 6; ++b) bits |= static_cast<std::uint64_t>(block[2 + b]) << (8 * b);
    for (int k = 0; k < 16; ++k) out[k].a = table[(bits >> (3 * k)) & 7];
  }
  if (blockFormat == 2 || blockFormat == 4) {
    // Premultiplied colour: undo it. Alpha 0 has no colour left to recover, and a channel above its alpha
    // would leave 0..255, so both are pinned.
    for (int k = 0; k < 16; ++k) {
      Rgba& p = out[k];
      if (p.a == 0) {
        p.r = p.g = p.b = 0;
        continue;
      }
      // Dividing by alpha restores the stored colour. A channel of 100 at alpha 128 becomes 100 *
      // 255 / 128 = 199.
      p.r = p.r * 255 / p.a > 255 ? 255 : p.r * 255 / p.a;
      p.g = p.g * 255 / p.a > 255 ? 255 : p.g * 255 / p.a;
      p.b = p.b * 255 / p.a > 255 ? 255 : p.b * 255 / p.a;
    }
  }
}

// Format 1 uses 8 bytes per 4x4 block; every other block format uses 16.
int BlockBytes(int blockFormat) { return blockFormat == 1 ? 8 : 16; }

}  // namespace

int StartBaseImageModule() {
  // Returns -1 when the module is already started, so the flag never counts nested starts.
  if (baseImageState.started) return -1;
  baseImageState.started = 1;
  return 0;
}

int EndBaseImageModule() {
  if (!baseImageState.started) return -1;
  baseImageState.started = 0;
  return 0;
}

int CheckBaseImageSize(long long width, long long height, int bytesPerPixel) {
  // Every check runs in long long, so width * bytesPerPixel * height cannot wrap before it is
  // compared with kBaseImageMaxBytes.
  if (width < 1 || height < 1 || width > kBaseImageMaxSide || height > kBaseImageMaxSide) return -1;
  if (bytesPerPixel < 1 || bytesPerPixel > 16) return -1;
  // The padded pitch is what gets allocated, so it is the pitch that is bounded, not width *
  // bytesPerPixel.
  if (AlignedPitch(width, bytesPerPixel) * height > kBaseImageMaxBytes) return -1;
  return 0;
}

// The size check allows at most kBaseImageMaxBytes, so pitch * height fits the int that KV_ALLOC
// takes. The image is written only after the allocation succeeds, so a failure leaves the caller's
// record untouched.
int CreateBaseImageWithFormat(int width, int height, const PixelFormatInfo* format, BaseImage* image) {
  if (format == nullptr || image == nullptr) return -1;
  if (CheckBaseImageSize(width, height, format->BytesPerPixel) != 0) return -1;
  int pitch = static_cast<int>(AlignedPitch(width, format->BytesPerPixel));
  auto* pixels = static_cast<std::uint8_t*>(KV_ALLOC(pitch * height));
  if (pixels == nullptr) return -1;
  PixelFormatInfo copy = *format;  // the caller may pass the image's own record
  image->Format = copy;
  image->Width = width;
  image->Height = height;
  image->Pitch = pitch;
  image->Pixels = pixels;
  image->MipLevelCount = 0;
  image->CubeFlag = 0;
  image->OwnsPixels = 1;
  return 0;
}

int CreateARGB8BaseImage(int width, int height, BaseImage* image) {
  // The image's current format is copied first, and InitARGB8PixelFormat then fills it in. The
  // image record must therefore be readable even before creation.
  PixelFormatInfo f = image->Format;
  InitARGB8PixelFormat(&f);
  return CreateBaseImageWithFormat(width, height, &f, image);
}

int CreateXRGB8BaseImage(int width, int height, BaseImage* image) {
  PixelFormatInfo f = image->Format;
  InitXRGB8PixelFormat(&f);
  return CreateBaseImageWithFormat(width, height, &f, image);
}

int ReleaseBaseImage(BaseImage* image) {
  if (image == nullptr) return 0;
  // Pixels of views and of DIB conversions that point at the caller's bits are never freed. The
  // whole record is zeroed afterwards, so releasing it twice is harmless.
  if (image->Pixels != nullptr && image->OwnsPixels) FreeMemory(image->Pixels);
  std::memset(image, 0, sizeof *image);
  return 0;
}

long long GetBaseImageLevelSize(const BaseImage* image, int level) {
  if (image == nullptr || level < 0 || level > 31 || image->Width < 0 || image->Height < 0) return -1;
  const PixelFormatInfo& f = image->Format;
  // Each side halves per level but never drops below 1. For example, a 10x3 image at level 2 is
  // 2x1.
  long long w = image->Width >> level, h = image->Height >> level;
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  // Block formats round each side up to whole blocks. A 10x3 image of format 1 at level 0 is 3 * 1
  // * 8 = 24 bytes.
  if (f.BlockFormat >= 1 && f.BlockFormat <= 5) return (w + 3) / 4 * ((h + 3) / 4) * BlockBytes(f.BlockFormat);
  if (f.BlockFormat != 0) return -1;
  // Only level 0 uses Pitch, with its row padding; lower levels are packed tightly at
  // BytesPerPixel per pixel.
  if (level == 0) return static_cast<long long>(image->Pitch) * image->Height;
  return w * f.BytesPerPixel * h;
}

int GetBaseImageDataSize(const BaseImage* image) {
  // A MipLevelCount of 0 or 1 both mean a single level.
  int levels = image->MipLevelCount >= 2 ? image->MipLevelCount : 1;
  long long total = 0;
  for (int i = 0; i < levels; ++i) {
    long long size = GetBaseImageLevelSize(image, i);
    if (size < 0) return -1;
    total += size;
    // The running total is checked against INT_MAX after each level, so a long chain fails with -1
    // instead of wrapping.
    if (total > INT_MAX) return -1;
  }
  return static_cast<int>(total);
}

int MakeBaseImageView(const BaseImage* source, int x1, int y1, int x2, int y2, BaseImage* view) {
  if (source == nullptr || view == nullptr) return -1;
  // The rectangle is half-open, [x1, x2) x [y1, y2), and must lie wholly inside the source; an
  // empty or reversed rectangle is refused.
  if (x1 < 0 || x1 >= x2 || x2 > source->Width || y1 < 0 || y1 >= y2 || y2 > source->Height) return -1;
  if (source->Format.BlockFormat != 0 || source->MipLevelCount >= 2) return -1;
  BaseImage v = *source;
  v.Width = x2 - x1;
  v.Height = y2 - y1;
  // The view shares the source's bytes and keeps its Pitch. Writes through it change the source,
  // and it is valid only while the source's pixels live.
  v.Pixels = PixelAt(source, x1, y1);
  v.OwnsPixels = 0;
  *view = v;
  return 0;
}

int GetBaseImagePixel(BaseImage* image, int x, int y, int* red, int* green, int* blue, int* alpha) {
  // A block-compressed image is decoded into ARGB8 in place first, so reading one pixel can
  // replace the whole buffer and its format.
  if (DecompressBaseImage(image) != 0) return -1;
  if (image->Pixels == nullptr) return -1;
  // Casting to unsigned turns a negative coordinate into a huge value, so one comparison rejects
  // both sides.
  if (static_cast<unsigned>(x) >= static_cast<unsigned>(image->Width) ||
      static_cast<unsigned>(y) >= static_cast<unsigned>(image->Height))
    return -1;
  int bytes = image->Format.BytesPerPixel;
  const std::uint8_t* p = PixelAt(image, x, y);
  if (bytes == 1) {
    // One-byte pixels index the palette, whose entries are stored blue, green, red, alpha.
    const std::uint8_t* e = image->Format.Palette[*p];
    if (red != nullptr) *red = e[2];
    if (green != nullptr) *green = e[1];
    if (blue != nullptr) *blue = e[0];
    if (alpha != nullptr) *alpha = e[3];
    return 0;
  }
  if (bytes < 2 || bytes > 4) return -1;
  return UnpackColorCode(&image->Format, ReadValue(p, bytes), red, green, blue, alpha);
}

int SetBaseImagePixel(BaseImage* image, int x, int y, int red, int green, int blue, int alpha) {
  if (DecompressBaseImage(image) != 0) return -1;
  if (image->Pixels == nullptr) return -1;
  if (static_cast<unsigned>(x) >= static_cast<unsigned>(image->Width) ||
      static_cast<unsigned>(y) >= static_cast<unsigned>(image->Height))
    return -1;
  int bytes = image->Format.BytesPerPixel;
  if (bytes < 1 || bytes > 4) return -1;
  // Values of 1 byte are written as the packed code, not as a palette search, so what one byte
  // holds depends on PackColorCode for that format.
  WriteValue(PixelAt(image, x, y), bytes, PackColorCode(&image->Format, red, green, blue, alpha));
  return 0;
}

std::uint32_t GetBaseImagePixelColorCode(const BaseImage* image, int x, int y) {
  if (image == nullptr || image->Pixels == nullptr || image->Format.BlockFormat != 0) return 0;
  if (static_cast<unsigned>(x) >= static_cast<unsigned>(image->Width) ||
      static_cast<unsigned>(y) >= static_cast<unsigned>(image->Height))
    return 0;
  const PixelFormatInfo& f = image->Format;
  int bytes = f.BytesPerPixel;
  if (bytes < 2 || bytes > 4) return 0;
  // Channel positions come from the format's masks, shifts and widths, so any 16-, 24- or 32-bit
  // layout can be returned as 0xAARRGGBB.
  std::uint32_t v = ReadValue(PixelAt(image, x, y), bytes);
  // Each channel goes to the top of its 8-bit lane; a channel wider than 8 bits keeps its top 8 bits.
  auto lane = [v](std::uint32_t mask, int shift, int width) -> std::uint32_t {
    if (width == 0) return 0;
    std::uint32_t c = (v & mask) >> shift;
    // A 5-bit red of 31 becomes 31 << 3 = 248, and a 10-bit channel of 1023 becomes 1023 >> 2 =
    // 255.
    return width >= 8 ? (c >> (width - 8)) & 0xFF : c << (8 - width);
  };
  std::uint32_t out = lane(f.RedMask, f.RedShift, f.RedWidth) << 16 |
                      lane(f.GreenMask, f.GreenShift, f.GreenWidth) << 8 | lane(f.BlueMask, f.BlueShift, f.BlueWidth);
  // Formats without alpha leave the top byte at 0.
  if (f.AlphaWidth != 0) out |= lane(f.AlphaMask, f.AlphaShift, f.AlphaWidth) << 24;
  return out;
}

int FillBaseImage(BaseImage* image, int red, int green, int blue, int alpha) {
  if (DecompressBaseImage(image) != 0) return -1;
  if (image->Width > 0 && image->Height > 0)
    FillBaseImageRect(image, 0, 0, image->Width, image->Height, red, green, blue, alpha);
  return 0;
}

int FillBaseImageRect(BaseImage* image, int x, int y, int w, int h, int red, int green, int blue, int alpha) {
  // These checks run against the size before decompression, which keeps Width and Height
  // unchanged.
  if (x >= image->Width || y >= image->Height || w <= 0 || h <= 0) return -1;
  if (DecompressBaseImage(image) != 0) return -1;
  long long cx = x, cy = y, cw = w, ch = h;
  // A rectangle clipped to nothing, or an image without pixels, counts as success with nothing
  // written.
  if (!ClipRect(&cx, &cy, &cw, &ch, image->Width, image->Height) || image->Pixels == nullptr) return 0;
  int bytes = image->Format.BytesPerPixel;
  if (bytes < 2 || bytes > 4) return 0;
  std::uint32_t v = PackColorCode(&image->Format, red, green, blue, alpha);
  // The first row pixel by pixel doubling what is written so far, the other rows as copies of it: the same bytes.
  std::uint8_t* first = PixelAt(image, static_cast<int>(cx), static_cast<int>(cy));
  const std::size_t rowBytes = static_cast<std::size_t>(cw) * static_cast<std::size_t>(bytes);
  WriteValue(first, bytes, v);
  for (std::size_t filled = static_cast<std::size_t>(bytes); filled < rowBytes;) {
    // Each copy at most doubles the filled span. For 4-byte pixels in a 40-byte row, the spans are
    // 4, 8, 16, 32 and then a final 8.
    const std::size_t n = std::min(filled, rowBytes - filled);
    std::memcpy(first + filled, first, n);
    filled += n;
  }
  for (long long j = 1; j < ch; ++j)
    std::memcpy(PixelAt(image, static_cast<int>(cx), static_cast<int>(cy + j)), first, rowBytes);
  return 0;
}

int ClearBaseImageRect(BaseImage* image, int x, int y, int w, int h) {
  if (x >= image->Width || y >= image->Height || w <= 0 || h <= 0) return -1;
  if (DecompressBaseImage(image) != 0) return -1;
  long long cx = x, cy = y, cw = w, ch = h;
  if (!ClipRect(&cx, &cy, &cw, &ch, image->Width, image->Height) || image->Pixels == nullptr) return 0;
  // Clearing zeroes the bytes whatever the format, so the result is the format's all-zero code,
  // not a packed black.
  for (long long j = 0; j < ch; ++j)
    std::memset(PixelAt(image, static_cast<int>(cx), static_cast<int>(cy + j)), 0,
                static_cast<std::size_t>(cw) * image->Format.BytesPerPixel);
  return 0;
}

int FlipBaseImageHorizontally(BaseImage* image) {
  if (image->Width == 0 || image->Height == 0) return -1;
  // Swapping bytes of block data would scramble the blocks: mirror the decoded pixels instead.
  if (DecompressBaseImage(image) != 0) return -1;
  int bytes = image->Format.BytesPerPixel;
  // Only 1- to 4-byte pixels are swapped, since tmp holds 4 bytes; other depths return 0
  // unchanged.
  if (bytes < 1 || bytes > 4 || image->Pixels == nullptr) return 0;
  std::uint8_t tmp[4];
  for (int y = 0; y < image->Height; ++y) {
    for (int x = 0; x < image->Width / 2; ++x) {
      std::uint8_t* a = PixelAt(image, x, y);
      std::uint8_t* b = PixelAt(image, image->Width - 1 - x, y);
      std::memcpy(tmp, a, bytes);
      std::memcpy(a, b, bytes);
      std::memcpy(b, tmp, bytes);
    }
  }
  return 0;
}

// This function does not decompress, unlike the flip, so block formats are refused with -1.
int RotateBaseImage180(BaseImage* image) {
  if (image->Format.BlockFormat != 0) return -1;
  int bytes = image->Format.BytesPerPixel;
  if (bytes < 1 || bytes > 4 || image->Pixels == nullptr) return 0;
  int w = image->Width, h = image->Height;
  std::uint8_t tmp[4];
  auto swap = [&](std::uint8_t* a, std::uint8_t* b) {
    std::memcpy(tmp, a, bytes);
    std::memcpy(a, b, bytes);
    std::memcpy(b, tmp, bytes);
  };
  // Each pixel in the top half swaps with its point reflection. For h = 5, rows 0 and 1 pair with
  // rows 4 and 3.
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w; ++x) swap(PixelAt(image, x, y), PixelAt(image, w - 1 - x, h - 1 - y));
  // An odd height leaves a middle row that is only reversed, swapping its halves.
  if (h % 2 == 1)
    for (int x = 0; x < w / 2; ++x) swap(PixelAt(image, x, h / 2), PixelAt(image, w - 1 - x, h / 2));
  return 0;
}

int ShrinkPixelsByHalf(const PixelFormatInfo* format, void* dstPixels, int dstPitch, const void* srcPixels,
                       int srcPitch, int dstX, int dstY, int srcX, int srcY, int srcW, int srcH) {
  if (format == nullptr || dstPixels == nullptr || srcPixels == nullptr) return -1;
  // Each side must be 1 or even, since odd sides other than 1 would leave an unpaired column or
  // row.
  if (srcW < 1 || srcH < 1 || (srcW != 1 && srcW % 2 != 0) || (srcH != 1 && srcH % 2 != 0)) return -1;
  int bytes = format->BytesPerPixel;
  auto* dst = static_cast<std::uint8_t*>(dstPixels);
  const auto* src = static_cast<const std::uint8_t*>(srcPixels);
  auto srcAt = [&](int x, int y) {
    return src + static_cast<std::ptrdiff_t>(srcY + y) * srcPitch + static_cast<std::ptrdiff_t>(srcX + x) * bytes;
  };
  auto dstAt = [&](int x, int y) {
    return dst + static_cast<std::ptrdiff_t>(dstY + y) * dstPitch + static_cast<std::ptrdiff_t>(dstX + x) * bytes;
  };
  if (srcW == 1 && srcH == 1) {
    // A single pixel is its own half-size copy, whatever the depth.
    std::memmove(dstAt(0, 0), srcAt(0, 0), static_cast<std::size_t>(bytes));
    return 0;
  }
  // Averaging works on masks within a 32-bit code, so 8- and 24-bit formats can only take the
  // single-pixel case.
  if (format->BitsPerPixel != 16 && format->BitsPerPixel != 32) return -1;
  const std::uint32_t masks[4] = {format->RedMask, format->GreenMask, format->BlueMask, format->AlphaMask};
  const int shifts[4] = {format->RedShift, format->GreenShift, format->BlueShift, format->AlphaShift};
  // A side of 1 is not halved: a 1-pixel-wide strip averages vertical pairs only, so count is 2
  // instead of 4.
  int stepX = srcW == 1 ? 0 : 1, stepY = srcH == 1 ? 0 : 1;
  int count = (stepX + 1) * (stepY + 1);
  int outW = srcW == 1 ? 1 : srcW / 2, outH = srcH == 1 ? 1 : srcH / 2;
  for (int y = 0; y < outH; ++y) {
    for (int x = 0; x < outW; ++x) {
      std::uint32_t px[4];
      int n = 0;
      for (int dy = 0; dy <= stepY; ++dy)
        for (int dx = 0; dx <= stepX; ++dx)
          px[n++] = ReadValue(srcAt(x * (stepX + 1) + dx, y * (stepY + 1) + dy), bytes);
      // Spare bits (those outside the channels) start set in every output pixel; channel bits are
      // then OR-ed in.
      std::uint32_t out = format->SpareMask;
      for (int k = 0; k < 4; ++k) {
        if (masks[k] == 0) continue;
        std::uint64_t sum = 0;
        for (int i = 0; i < n; ++i) sum += (px[i] & masks[k]) >> shifts[k];
        // Channels are averaged separately after being shifted down, so carries never cross into a
        // neighbour. Greens of 63 and 62 in two 5-6-5 pixels give 125 / 2 = 62.
        out |= static_cast<std::uint32_t>(sum / static_cast<unsigned>(count)) << shifts[k];
      }
      WriteValue(dstAt(x, y), bytes, out);
    }
  }
  return 0;
}

int CopyBaseImageRect(int srcX, int srcY, int w, int h, int dstX, int dstY, BaseImage* source,
                      BaseImage* destination) {
  if (DecompressBaseImage(source) != 0 || DecompressBaseImage(destination) != 0) return -1;
  long long sx = srcX, sy = srcY, dx = dstX, dy = dstY, cw = w, ch = h;
  // Clipping the source origin moves the destination by the same amount, which keeps the two
  // aligned. With srcX = -2, w = 10 and dstX = 5, the copy becomes sx = 0, dx = 7, cw = 8.
  if (sx < 0) cw += sx, dx -= sx, sx = 0;
  if (sy < 0) ch += sy, dy -= sy, sy = 0;
  if (dx < 0) cw += dx, sx -= dx, dx = 0;
  if (dy < 0) ch += dy, sy -= dy, dy = 0;
  // The width is then cut to whichever of the two images ends first.
  if (cw > source->Width - sx) cw = source->Width - sx;
  if (cw > destination->Width - dx) cw = destination->Width - dx;
  if (ch > source->Height - sy) ch = source->Height - sy;
  if (ch > destination->Height - dy) ch = destination->Height - dy;
  // A copy that clips to nothing succeeds without touching either image.
  if (cw <= 0 || ch <= 0) return 0;
  if (source->Pixels == nullptr || destination->Pixels == nullptr) return -1;
  K_RECT rect{static_cast<K_LONG>(sx), static_cast<K_LONG>(sy), static_cast<K_LONG>(sx + cw),
              static_cast<K_LONG>(sy + ch)};
  // The rectangle is given in source coordinates; the copier converts between the two formats, so
  // the images need not share one.
  CopyPixelsWithConversion(destination->Pixels, destination->Pitch, &destination->Format, source->Pixels,
                           source->Pitch, &source->Format, nullptr, 0, nullptr, static_cast<int>(dx),
                           static_cast<int>(dy), &rect, 0, 0, 0, 0, 0, 0, 0, 1);
  return 0;
}

int CopyBaseImageAt(int x, int y, BaseImage* source, BaseImage* destination) {
  return CopyBaseImageRect(0, 0, source->Width, source->Height, x, y, source, destination);
}

int ScaleBaseImageRect(int sx1, int sy1, int sx2, int sy2, BaseImage* source, int dx1, int dy1, int dx2,
                       int dy2, BaseImage* destination, int filter) {
  if (sx1 < 0 || sx1 >= sx2 || sx2 > source->Width || sy1 < 0 || sy1 >= sy2 || sy2 > source->Height) return -1;
  if (dx1 < 0 || dx1 >= dx2 || dx2 > destination->Width || dy1 < 0 || dy1 >= dy2 || dy2 > destination->Height)
    return -1;
  // Equal sizes take the plain copy, with its clipping and format conversion, instead of sampling
  // pixel by pixel.
  if (sx2 - sx1 == dx2 - dx1 && sy2 - sy1 == dy2 - dy1)
    return CopyBaseImageRect(sx1, sy1, sx2 - sx1, sy2 - sy1, dx1, dy1, source, destination);
  if (DecompressBaseImage(source) != 0 || DecompressBaseImage(destination) != 0) return -1;
  // 16.16 fixed point, unsigned division.
  std::uint32_t stepX = (static_cast<std::uint32_t>(sx2 - sx1) << 16) / static_cast<std::uint32_t>(dx2 - dx1);
  std::uint32_t stepY = (static_cast<std::uint32_t>(sy2 - sy1) << 16) / static_cast<std::uint32_t>(dy2 - dy1);
  const int lastX = source->Width - 1, lastY = source->Height - 1;
  std::uint32_t py = static_cast<std::uint32_t>(sy1) << 16;
  for (int y = dy1; y < dy2; ++y, py += stepY) {
    std::uint32_t px = static_cast<std::uint32_t>(sx1) << 16;
    for (int x = dx1; x < dx2; ++x, px += stepX) {
      int ix = static_cast<int>(px >> 16), iy = static_cast<int>(py >> 16);
      int c[4];
      if (filter != 1) {
        // Filters other than 1 take the nearest source pixel at the integer part of the position.
        if (GetBaseImagePixel(source, ix, iy, &c[0], &c[1], &c[2], &c[3]) != 0) return -1;
      } else {
        // The right and bottom neighbours are clamped to the image's last column and row.
        std::uint32_t fx = px & 0xFFFF, fy = py & 0xFFFF;
        int nx = ix < lastX ? ix + 1 : lastX, ny = iy < lastY ? iy + 1 : lastY;
        // Weights use 0xFFFF - f, so a full pixel weighs a little under 1 (255 can come out as 254).
        std::uint32_t wt[4] = {((0xFFFF - fx) * (0xFFFF - fy)) >> 16, (fx * (0xFFFF - fy)) >> 16,
                               ((0xFFFF - fx) * fy) >> 16, (fx * fy) >> 16};
        const int at[4][2] = {{ix, iy}, {nx, iy}, {ix, ny}, {nx, ny}};
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
          int v[4];
          if (GetBaseImagePixel(source, at[k][0], at[k][1], &v[0], &v[1], &v[2], &v[3]) != 0) return -1;
          for (int ch = 0; ch < 4; ++ch) sum[ch] += wt[k] * static_cast<std::uint32_t>(v[ch]);
        }
        for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<int>(sum[ch] >> 16);
      }
      // Each destination pixel goes through SetBaseImagePixel's packing, so the destination can be
      // in any 1- to 4-byte format.
      SetBaseImagePixel(destination, x, y, c[0], c[1], c[2], c[3]);
    }
  }
  return 0;
}

int ConvertBaseImageToARGB8(BaseImage* image) {
  // An image that is already exact ARGB8 is left as it is, so its pixel pointer does not change.
  if (IsExactly(image->Format, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u)) return 0;
  BaseImage argb;
  std::memset(&argb, 0, sizeof argb);
  if (CreateARGB8BaseImage(image->Width, image->Height, &argb) != 0) return -1;
  // The old image is released only after the copy into the new one, and the new record then
  // replaces it in full, including OwnsPixels = 1.
  CopyBaseImageAt(0, 0, image, &argb);
  ReleaseBaseImage(image);
  *image = argb;
  return 0;
}

int PremultiplyBaseImageAlpha(BaseImage* image) {
  // Formats without an alpha channel are left untouched and unconverted.
  if (image->Format.AlphaWidth == 0) return 0;
  if (DecompressBaseImage(image) != 0) return -1;
  if (image->Pixels == nullptr) return -1;
  // The loop below assumes 4-byte pixels with alpha at byte 3, so the image is first made ARGB8.
  if (ConvertBaseImageToARGB8(image) != 0) return -1;
  for (int y = 0; y < image->Height; ++y) {
    std::uint8_t* p = PixelAt(image, 0, y);
    for (int x = 0; x < image->Width; ++x, p += 4) {
      int a = p[3];
      // Each colour is scaled by alpha / 255. Red 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      p[0] = static_cast<std::uint8_t>(p[0] * a / 255);
      p[1] = static_cast<std::uint8_t>(p[1] * a / 255);
      p[2] = static_cast<std::uint8_t>(p[2] * a / 255);
    }
  }
  return 0;
}

// The header is checked before anything is allocated: DIBs come from files and from game callers. 0 with the
// picture's size, or -1.
static int CheckDibHeader(const K_BITMAPINFO* bitmapInfo, const void* bits, int* width, int* height) {
  if (bitmapInfo == nullptr || bits == nullptr) return -1;
  const K_BITMAPINFOHEADER& h = bitmapInfo->bmiHeader;
  const int bitCount = h.biBitCount;
  const K_DWORD compression = h.biCompression;
  bool knownBits = bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
                   bitCount == 32;
  bool knownCompression = compression == K_BI_RGB || compression == K_BI_RLE8 || compression == K_BI_RLE4 ||
                          compression == K_BI_BITFIELDS;
  // INT_MIN is refused because negating it to get the row count would overflow.
  if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT_MIN || !knownBits ||
      !knownCompression)
    return -1;
  *width = h.biWidth;
  *height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // Depths below 16 are only ever drawn as 24-bit, so 3 bytes per pixel stands in for their
  // allocation.
  int storedBytes = bitCount >= 16 ? bitCount / 8 : 3;
  // The 3-byte check also covers the drawing fallback, which any layout can reach.
  if (CheckBaseImageSize(*width, *height, storedBytes) != 0 || CheckBaseImageSize(*width, *height, 3) != 0)
    return -1;
  return 0;
}

// Every layout the copies do not take is drawn by the platform layer into a 24-bit top-down DIB section: an
// R8G8B8 image (1), or -1 with the log line.
static int DrawDibAsRgb24Image(const K_BITMAPINFO* bitmapInfo, const void* bits, int width, int height,
                               BaseImage* image) {
  K_BITMAPINFO section;
  std::memset(&section, 0, sizeof section);
  section.bmiHeader.biSize = 40;
  section.bmiHeader.biWidth = width;
  // A negative height makes the section top-down, so its rows are in the same order as the image's
  // rows and can be copied as one block.
  section.bmiHeader.biHeight = -height;
  section.bmiHeader.biPlanes = 1;
  section.bmiHeader.biBitCount = 24;
  section.bmiHeader.biCompression = K_BI_RGB;
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  void* sectionBits = nullptr;
  K_HBITMAP bitmap =
      dc != nullptr ? K_CreateDIBSection(dc, &section, K_DIB_RGB_COLORS, &sectionBits, nullptr, 0) : nullptr;
  if (bitmap == nullptr || sectionBits == nullptr) {
    if (bitmap != nullptr) K_DeleteObject(bitmap);
    if (dc != nullptr) K_DeleteDC(dc);
    return WriteLogText(kDibFailedText);
  }
  K_HGDIOBJ old = K_SelectObject(dc, bitmap);
  // SetDIBitsToDevice decodes every bit depth and compression, including RLE and palettes, into
  // the 24-bit section.
  int rows = K_SetDIBitsToDevice(dc, 0, 0, static_cast<K_DWORD>(width), static_cast<K_DWORD>(height), 0, 0, 0,
                                 static_cast<K_UINT>(height), bits, bitmapInfo, K_DIB_RGB_COLORS);
  // The section's rows are padded to 4 bytes, like AlignedPitch, so one memcpy of pitch * height
  // copies it exactly.
  int pitch = static_cast<int>(AlignedPitch(width, 3));
  std::uint8_t* pixels = nullptr;
  int result = 1;
  if (rows == 0) {
    // A failed draw must not come back as a black picture that looks like success.
    result = WriteLogText(kDibFailedText);
  } else {
    pixels = static_cast<std::uint8_t*>(KV_ALLOC(pitch * height));
    if (pixels == nullptr)
      result = WriteLogText(kDib24MemoryText);
    else
      std::memcpy(pixels, sectionBits, static_cast<std::size_t>(pitch) * height);
  }
  // The GDI objects are freed on every path before the result is checked, so a failure leaks
  // neither the DC nor the bitmap.
  K_SelectObject(dc, old);
  K_DeleteObject(bitmap);
  K_DeleteDC(dc);
  if (result != 1) return -1;
  InitRGB24PixelFormat(&image->Format);
  image->Width = width;
  image->Height = height;
  image->Pitch = pitch;
  image->Pixels = pixels;
  image->OwnsPixels = 1;
  return 1;
}

int ConvertDibToBaseImage(const K_BITMAPINFO* bitmapInfo, const void* bits, BaseImage* image, int copyFlag) {
  if (image == nullptr) return -1;
  // The image is cleared before any check, so every failure leaves an empty record that is
  // harmless to release.
  std::memset(image, 0, sizeof *image);
  int width = 0, height = 0;
  if (CheckDibHeader(bitmapInfo, bits, &width, &height) != 0) return WriteLogText(kDibFailedText);
  const K_BITMAPINFOHEADER& h = bitmapInfo->bmiHeader;
  const int bitCount = h.biBitCount;
  const K_DWORD compression = h.biCompression;
  const bool topDown = h.biHeight < 0;

  PixelFormatInfo format;
  std::memset(&format, 0, sizeof format);
  bool direct = false;
  // Only top-down layouts are used directly, since a bottom-up DIB's rows run opposite to the
  // image's.
  if (topDown && (bitCount == 16 || bitCount == 24 || bitCount == 32) && compression == K_BI_BITFIELDS) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bitmapInfo);
    format.BitsPerPixel = static_cast<std::uint8_t>(bitCount);
    format.BytesPerPixel = static_cast<std::uint8_t>(bitCount / 8);
    std::uint32_t masks[3];
    std::uint8_t* shifts[3] = {&format.RedShift, &format.GreenShift, &format.BlueShift};
    std::uint8_t* widths[3] = {&format.RedWidth, &format.GreenWidth, &format.BlueWidth};
    for (int k = 0; k < 3; ++k) {
      // The three masks are the 32-bit words right after the 40-byte header. A mask of 0x7C00
      // gives shift 10 and width 5.
      masks[k] = ReadValue(raw + 40 + 4 * k, 4);
      int s = 0;
      while (s < 32 && ((masks[k] >> s) & 1u) == 0) ++s;
      int w = 0;
      while (s + w < 32 && ((masks[k] >> (s + w)) & 1u) != 0) ++w;
      *shifts[k] = static_cast<std::uint8_t>(s < 32 ? s : 0);  // an empty mask is an absent channel
      *widths[k] = static_cast<std::uint8_t>(w);
    }
    format.RedMask = masks[0], format.GreenMask = masks[1], format.BlueMask = masks[2];
    UpdatePixelFormatSpareMask(&format);
    direct = true;
  } else if (topDown && (bitCount == 16 || bitCount == 24) && compression == K_BI_RGB) {
    if (bitCount == 16)
      InitPixelFormatFromMasks(&format, 16, 0x7C00, 0x3E0, 0x1F, 0, 0, 0, 0);
    else
      InitRGB24PixelFormat(&format);
    direct = true;
  } else if (topDown && bitCount == 32 && compression == K_BI_RGB) {
    // Top-down 32-bit BI_RGB returns -1 here, without the drawing fallback or a log line.
    return -1;
  }

  if (direct) {
    // A DIB's rows are padded to 4 bytes, so this pitch matches the caller's bits and memcpy can
    // take them as one block.
    int pitch = static_cast<int>(AlignedPitch(width, format.BytesPerPixel));
    image->Format = format;
    image->Width = width;
    image->Height = height;
    image->Pitch = pitch;
    if (copyFlag == 1) {
      auto* pixels = static_cast<std::uint8_t*>(KV_ALLOC(pitch * height));
      if (pixels == nullptr) {
        std::memset(image, 0, sizeof *image);
        return -1;
      }
      std::memcpy(pixels, bits, static_cast<std::size_t>(pitch) * height);
      image->Pixels = pixels;
      image->OwnsPixels = 1;
      return 1;
    }
    // Without copying, the image points at the caller's bits, which must outlive it; OwnsPixels =
    // 0 keeps ReleaseBaseImage from freeing them. The return value is copyFlag as passed.
    image->Pixels = static_cast<std::uint8_t*>(const_cast<void*>(bits));
    image->OwnsPixels = 0;
    return copyFlag;
  }

  return DrawDibAsRgb24Image(bitmapInfo, bits, width, height, image);
}

int ConvertDibToRgb24BaseImage(const K_BITMAPINFO* bitmapInfo, const void* bits, BaseImage* image) {
  if (image == nullptr) return -1;
  std::memset(image, 0, sizeof *image);
  int width = 0, height = 0;
  if (CheckDibHeader(bitmapInfo, bits, &width, &height) != 0) return WriteLogText(kDibFailedText);
  return DrawDibAsRgb24Image(bitmapInfo, bits, width, height, image);
}

int ConvertBaseImageToDib(BaseImage* image, K_BITMAPINFO* bitmapInfo, void** pixels, int copyFlag, int force24) {
  if (image == nullptr || bitmapInfo == nullptr || pixels == nullptr) return -1;
  if (DecompressBaseImage(image) != 0 || image->Pixels == nullptr) return -1;
  K_BITMAPINFOHEADER& h = bitmapInfo->bmiHeader;
  std::memset(&h, 0, sizeof h);
  h.biSize = 40;
  h.biWidth = image->Width;
  h.biHeight = -image->Height;
  h.biPlanes = 1;
  const int width = image->Width, height = image->Height;
  // 8-bit palette images keep their indices and fill 256 palette entries. force24 sends them down
  // the 24-bit path instead.
  if (image->Format.BytesPerPixel == 1 && image->Format.BitsPerPixel == 8 && !force24) {
    h.biBitCount = 8;
    for (int i = 0; i < 256; ++i) {
      K_RGBQUAD& q = bitmapInfo->bmiColors[i];
      q.rgbBlue = image->Format.Palette[i][0];
      q.rgbGreen = image->Format.Palette[i][1];
      q.rgbRed = image->Format.Palette[i][2];
      q.rgbReserved = image->Format.Palette[i][3];
    }
    long long dibPitch = AlignedPitch(width, 1);
    // The image's buffer is handed out as is when copying is not required and the row padding
    // matches. The caller then gets copyFlag back and no new buffer.
    if (copyFlag != 1 && dibPitch == image->Pitch) {
      *pixels = image->Pixels;
      return copyFlag;
    }
    if (dibPitch * height > INT_MAX) return -1;
    auto* out = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(static_cast<int>(dibPitch * height)));
    if (out == nullptr) return -1;
    // Rows are copied one at a time, because the image's pitch can differ from the DIB's.
    for (int y = 0; y < height; ++y) std::memcpy(out + y * dibPitch, PixelAt(image, 0, y), width);
    *pixels = out;
    return 1;
  }
  h.biBitCount = 24;
  // For a width of 10, this gives (30 + 3) / 4 * 4 = 32 bytes per row.
  long long dibPitch = AlignedPitch(width, 3);
  bool isRgb24 = image->Format.BitsPerPixel == 24 && image->Format.BytesPerPixel == 3 &&
                 image->Format.RedMask == 0xFF0000 && image->Format.GreenMask == 0xFF00 &&
                 image->Format.BlueMask == 0xFF;
  if (isRgb24 && copyFlag != 1 && dibPitch == image->Pitch) {
    *pixels = image->Pixels;
    return copyFlag;
  }
  if (dibPitch * height > INT_MAX) return -1;
  auto* out = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(static_cast<int>(dibPitch * height)));
  if (out == nullptr) return -1;
  // Any non-24-bit format, or a forced copy, goes through the format converter. A 24-bit image
  // whose pitch merely differs is copied row by row.
  if (!isRgb24 || copyFlag == 1) {
    PixelFormatInfo rgb;
    std::memset(&rgb, 0, sizeof rgb);
    InitRGB24PixelFormat(&rgb);
    K_RECT rect{0, 0, width, height};
    CopyPixelsWithConversion(out, static_cast<int>(dibPitch), &rgb, image->Pixels, image->Pitch, &image->Format,
                             nullptr, 0, nullptr, 0, 0, &rect, 0, 0, 0, 0, 0, 0, 0, 0);
  } else {
    for (int y = 0; y < height; ++y) std::memcpy(out + y * dibPitch, PixelAt(image, 0, y), width * 3);
  }
  *pixels = out;
  return 1;
}

int DecompressBaseImage(BaseImage* image) {
  if (image == nullptr) return -1;
  const int blockFormat = image->Format.BlockFormat;
  if (blockFormat == 0) return 0;
  if (blockFormat > 5 || image->Pixels == nullptr) return -1;
  const int width = image->Width, height = image->Height;
  if (CheckBaseImageSize(width, height, 4) != 0) return -1;
  // A cube image holds six faces one after another, each with its own mip chain.
  const int faces = image->CubeFlag != 0 ? 6 : 1;
  long long faceBytes = static_cast<long long>(width) * 4 * height;
  if (faceBytes * faces > INT_MAX) return -1;
  // Each face holds its whole level chain; the next face starts after it.
  long long faceStride = GetBaseImageDataSize(image);
  if (faceStride < 0) return -1;
  auto* out = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(faceBytes * faces)));
  if (out == nullptr) return -1;
  // Partial blocks count as whole ones. A width of 10 needs 3 blocks across, and the last one
  // writes only 2 columns.
  const int blocksX = (width + 3) / 4, blocksY = (height + 3) / 4;
  const int blockBytes = BlockBytes(blockFormat);
  for (int face = 0; face < faces; ++face) {
    const std::uint8_t* data = image->Pixels + face * faceStride;
    std::uint8_t* target = out + face * faceBytes;
    for (int by = 0; by < blocksY; ++by) {
      for (int bx = 0; bx < blocksX; ++bx) {
        Rgba px[16];
        DecodeBlock(blockFormat, data + (static_cast<long long>(by) * blocksX + bx) * blockBytes, px);
        // Blocks on the right and bottom edges may stick out of the picture: write only what is inside.
        for (int j = 0; j < 4 && by * 4 + j < height; ++j) {
          for (int i = 0; i < 4 && bx * 4 + i < width; ++i) {
            const Rgba& p = px[j * 4 + i];
            // The output is packed at width * 4 bytes per row, which is already a multiple of 4
            // and matches the pitch set below.
            std::uint8_t* d = target + (static_cast<long long>(by * 4 + j) * width + bx * 4 + i) * 4;
            d[0] = static_cast<std::uint8_t>(p.b);
            d[1] = static_cast<std::uint8_t>(p.g);
            d[2] = static_cast<std::uint8_t>(p.r);
            d[3] = static_cast<std::uint8_t>(p.a);
          }
        }
      }
    }
  }
  // The compressed bytes are freed only when owned; borrowed bytes stay with their owner.
  if (image->OwnsPixels) FreeMemory(image->Pixels);
  InitARGB8PixelFormat(&image->Format);
  image->Format.BitsPerPixel = 32;
  image->Format.BytesPerPixel = 4;
  image->Pitch = width * 4;
  image->Pixels = out;
  image->OwnsPixels = 1;
  image->MipLevelCount = 0;  // only level 0 of each face is kept
  return 0;
}
