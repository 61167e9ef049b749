// The BMP, raw BGRA, TGA and DDS readers of the image chain.
//
// Each reader gets a stream at position 0 and a zero-filled image, recognises its format or refuses it with -1,
// and on success leaves top-down rows in one of the standard layouts (block-compressed DDS data stays
// compressed). Every byte of a picture is outside input: headers are read field by field, little-endian; sizes
// are checked against the image size limit and against the bytes the stream still holds before anything is
// allocated; run-length data is clipped to its row, its image and its input. A refusal frees everything the
// reader allocated.
#include <climits>
#include <cstring>
#include <initializer_list>

#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvImageReaderInternal.h"
#include "Library/Main/KvMemory.h"

namespace {

// An owned buffer from the engine allocator, freed unless released to an image.
struct Buffer {
  std::uint8_t* data = nullptr;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { FreeMemory(data); }
  bool Allocate(long long size, bool zeroed) {
    FreeMemory(data);
    data = nullptr;
    if (size < 0 || size > INT_MAX) return false;
    int n = size == 0 ? 1 : static_cast<int>(size);
    data = static_cast<std::uint8_t*>(zeroed ? KV_ALLOC_ZEROED(n) : KV_ALLOC(n));
    return data != nullptr;
  }
  std::uint8_t* Release() {
    std::uint8_t* d = data;
    data = nullptr;
    return d;
  }
};

void GiveImagePixels(BaseImage* image, Buffer& pixels, int width, int height, int pitch) {
  image->Width = width;
  image->Height = height;
  image->Pitch = pitch;
  image->Pixels = pixels.Release();
  image->OwnsPixels = 1;
}

long long AlignTo4(long long n) { return (n + 3) / 4 * 4; }

// ---- BMP --------------------------------------------------------------------------------------------------------

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;

struct BmpHeader {
  std::uint32_t size;
  std::int32_t width;
  std::int32_t height;
  std::uint16_t bitCount;
  std::uint32_t compression;
};

// Run-length decoding of BI_RLE8 (4 = false) and BI_RLE4 (true) into one byte per pixel. Rows are written from
// `firstRow` on, stepping by `rowStep` (-1 for bottom-up files). Every write is clipped to its row and the
// image, every read to the data; a record cut short ends the decoding.
void DecodeBmpRle(const std::uint8_t* data, long long size, bool fourBit, std::uint8_t* out, int width, int height,
                  int pitch, int firstRow, int rowStep) {
  long long pos = 0;
  long long row = firstRow;
  long long col = 0;
  auto put = [&](std::uint8_t value) {
    if (row >= 0 && row < height && col >= 0 && col < width) out[row * pitch + col] = value;
    ++col;
  };
  while (size - pos >= 2) {
    const std::uint8_t count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count != 0) {
      for (int i = 0; i < count && col < width; ++i)
        put(fourBit ? static_cast<std::uint8_t>((i & 1) == 0 ? value >> 4 : value & 0x0F) : value);
      continue;
    }
    if (value == 0) {  // end of line
      row += rowStep;
      col = 0;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta: right, then on by rows (up the buffer for bottom-up files)
      if (size - pos < 2) return;
      col += data[pos];
      row += static_cast<long long>(data[pos + 1]) * rowStep;
      pos += 2;
    } else {  // literal run of `value` pixels, padded to an even byte count
      const long long bytes = fourBit ? (value + 1) / 2 : value;
      const long long padded = (bytes + 1) / 2 * 2;
      if (size - pos < bytes) return;
      for (int i = 0; i < value && col < width; ++i) {
        const std::uint8_t b = data[pos + (fourBit ? i / 2 : i)];
        put(fourBit ? static_cast<std::uint8_t>((i & 1) == 0 ? b >> 4 : b & 0x0F) : b);
      }
      pos += size - pos < padded ? size - pos : padded;
    }
    if (rowStep < 0 ? row < 0 : row >= height) return;  // past the last row
  }
}

bool IsContiguousMask(std::uint32_t mask) {
  if (mask == 0) return true;
  while ((mask & 1u) == 0) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

// Channel masks that a pixel format can describe: each a run of bits inside the pixel.
bool MasksDescribePixel(int bits, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  const std::uint32_t limit = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  for (std::uint32_t m : {r, g, b, a})
    if (!IsContiguousMask(m) || (m & ~limit) != 0) return false;
  return true;
}

void SetPaletteFromTable(PixelFormatInfo* format, const std::uint8_t* table, int entries) {
  InitPalette8PixelFormat(format);
  std::memset(format->Palette, 0, sizeof format->Palette);
  for (int i = 0; i < entries && i < 256; ++i) {
    format->Palette[i][0] = table[4 * i];
    format->Palette[i][1] = table[4 * i + 1];
    format->Palette[i][2] = table[4 * i + 2];
    format->Palette[i][3] = 0;
  }
}

}  // namespace

int LoadBmpImage(DataStream* stream, BaseImage* image) {
  if (!SeekStream(stream, 0, 2)) return -1;
  const std::int64_t fileSize = TellStream(stream);
  if (fileSize < 0 || !SeekStream(stream, 0, 0)) return -1;

  std::uint8_t fileHeader[kFileHeaderSize];
  if (!ReadStreamExact(stream, fileHeader, sizeof fileHeader) || fileHeader[0] != 'B' || fileHeader[1] != 'M')
    return -1;
  const std::uint32_t dataOffset = ReadU32LE(fileHeader + 10);

  // The info header and the 4 bytes after it (the red mask of a BI_BITFIELDS file).
  std::uint8_t info[kInfoHeaderSize + 4];
  if (!ReadStreamExact(stream, info, sizeof info)) return -1;
  BmpHeader h;
  h.size = ReadU32LE(info);
  h.width = ReadI32LE(info + 4);
  h.height = ReadI32LE(info + 8);
  // info + 12: planes (ignored)
  h.bitCount = ReadU16LE(info + 14);
  h.compression = ReadU32LE(info + 16);
  // info + 20..31: image size and resolution (not consulted)
  const std::uint32_t colorsUsed = ReadU32LE(info + 32);
  // info + 36: colours important (not consulted)
  const int bits = h.bitCount;
  if (h.size < kInfoHeaderSize || h.width <= 0 || h.height == 0 || h.height == INT_MIN) return -1;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return -1;
  if (h.compression > 3) return -1;
  if ((h.compression == 1 && bits != 8) || (h.compression == 2 && bits != 4)) return -1;
  const int width = h.width;
  const int height = h.height < 0 ? -h.height : h.height;
  const bool topDown = h.height < 0;
  if (CheckBaseImageSize(width, height, 4) != 0) return -1;

  // The header copy: 40 bytes, then a colour table (read after the whole header, whatever its size) or the masks
  // (which stay right after the 40 bytes). The table holds biClrUsed entries (0: all 2^bits), as editors write
  // shorter tables for pictures with fewer colours; the entries it lacks stay 0.
  const int tableEntries = bits <= 8 ? 1 << bits : 0;
  const int storedEntries = colorsUsed == 0 || colorsUsed > static_cast<std::uint32_t>(tableEntries)
                                ? tableEntries
                                : static_cast<int>(colorsUsed);
  Buffer header;
  if (!header.Allocate(kInfoHeaderSize + (tableEntries != 0 ? 256 * 4 : 12), true)) return -1;
  std::memcpy(header.data, info, kInfoHeaderSize);
  K_BITMAPINFOHEADER* bih = reinterpret_cast<K_BITMAPINFOHEADER*>(header.data);
  bih->biSize = kInfoHeaderSize;
  bih->biClrUsed = 0;  // the copy always carries the whole table
  std::uint32_t alphaMask = 0;
  if (tableEntries != 0) {
    if (!SeekStream(stream, kFileHeaderSize + static_cast<std::int64_t>(h.size), 0) ||
        !ReadStreamExact(stream, header.data + kInfoHeaderSize, static_cast<std::size_t>(storedEntries) * 4))
      return -1;
  } else if (h.compression == 3) {
    std::memcpy(header.data + kInfoHeaderSize, info + kInfoHeaderSize, 4);
    if (!ReadStreamExact(stream, header.data + kInfoHeaderSize + 4, 8)) return -1;
    // Headers of 56 bytes and more (V3 with alpha, V4, V5) carry an alpha mask after the three colour masks.
    std::uint8_t mask[4];
    if (h.size >= kInfoHeaderSize + 16) {
      if (!ReadStreamExact(stream, mask, sizeof mask)) return -1;
      alphaMask = ReadU32LE(mask);
    }
  }

  // The pixel data: everything from the data offset to the end of the file.
  if (dataOffset > static_cast<std::uint64_t>(fileSize)) return -1;
  const long long dataSize = fileSize - dataOffset;
  Buffer data;
  if (!data.Allocate(dataSize, false)) return -1;
  if (!SeekStream(stream, dataOffset, 0) || !ReadStreamExact(stream, data.data, static_cast<std::size_t>(dataSize)))
    return -1;

  const long long stride = AlignTo4((static_cast<long long>(width) * bits + 7) / 8);
  const std::uint8_t* table = header.data + kInfoHeaderSize;

  if (h.compression == 1 || h.compression == 2) {
    const bool fourBit = h.compression == 2;
    const long long pitch = fourBit ? AlignTo4(width) : stride;
    Buffer pixels;
    if (!pixels.Allocate(pitch * height, true)) return -1;
    DecodeBmpRle(data.data, dataSize, fourBit, pixels.data, width, height, static_cast<int>(pitch),
                 topDown ? 0 : height - 1, topDown ? 1 : -1);
    SetPaletteFromTable(&image->Format, table, tableEntries);
    GiveImagePixels(image, pixels, width, height, static_cast<int>(pitch));
    return 0;
  }

  // Uncompressed and bit-field data must hold every row.
  if (dataSize < stride * height) return -1;
  auto sourceRow = [&](int y) { return data.data + (topDown ? y : height - 1 - y) * stride; };

  if (h.compression == 0 && bits == 4) {
    const long long pitch = AlignTo4(width);
    Buffer pixels;
    if (!pixels.Allocate(pitch * height, true)) return -1;
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* src = sourceRow(y);
      std::uint8_t* dst = pixels.data + y * pitch;
      for (int x = 0; x < width; ++x) dst[x] = static_cast<std::uint8_t>((x & 1) == 0 ? src[x / 2] >> 4 : src[x / 2] & 0x0F);
    }
    SetPaletteFromTable(&image->Format, table, 16);
    GiveImagePixels(image, pixels, width, height, static_cast<int>(pitch));
    return 0;
  }

  if (h.compression == 0 && (bits == 8 || bits == 24 || bits == 32)) {
    Buffer pixels;
    if (topDown) {
      pixels.data = data.Release();  // top-down data is used in place
    } else {
      if (!pixels.Allocate(stride * height, false)) return -1;
      for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data + y * stride, sourceRow(y), static_cast<std::size_t>(stride));
    }
    if (bits == 8) {
      SetPaletteFromTable(&image->Format, table, 256);
    } else if (bits == 24) {
      InitRGB24PixelFormat(&image->Format);
    } else {
      bool zeroAlpha = GetImageLoadSettings()->bmpZeroAlphaAsXrgb != 0;
      for (int y = 0; y < height && zeroAlpha; ++y)
        for (int x = 0; x < width && zeroAlpha; ++x) zeroAlpha = pixels.data[y * stride + 4 * x + 3] == 0;
      if (zeroAlpha)
        InitXRGB8PixelFormat(&image->Format);
      else
        InitARGB8PixelFormat(&image->Format);
    }
    GiveImagePixels(image, pixels, width, height, static_cast<int>(stride));
    return 0;
  }

  // Bit fields with an alpha mask keep the file's layout, alpha included, when the masks describe one.
  if (h.compression == 3 && alphaMask != 0 && (bits == 16 || bits == 32)) {
    const std::uint8_t* masks = header.data + kInfoHeaderSize;
    const std::uint32_t red = ReadU32LE(masks), green = ReadU32LE(masks + 4), blue = ReadU32LE(masks + 8);
    if (MasksDescribePixel(bits, red, green, blue, alphaMask)) {
      Buffer pixels;
      if (!pixels.Allocate(stride * height, false)) return -1;
      for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data + y * stride, sourceRow(y), static_cast<std::size_t>(stride));
      InitPixelFormatFromMasks(&image->Format, bits, red, green, blue, alphaMask, 0, 0, 0);
      GiveImagePixels(image, pixels, width, height, static_cast<int>(stride));
      return 0;
    }
  }

  // 1 bit, 16 bits and bit fields: drawn through a 24-bit DIB section.
  BaseImage converted;
  if (ConvertDibToRgb24BaseImage(reinterpret_cast<const K_BITMAPINFO*>(header.data), data.data, &converted) < 0)
    return -1;
  *image = converted;
  return 0;
}

// ---- Raw BGRA ---------------------------------------------------------------------------------------------------

int LoadRawBgraImage(DataStream* stream, BaseImage* image) {
  std::uint8_t header[16];
  if (!ReadStreamExact(stream, header, sizeof header) || std::memcmp(header, "BGRA", 4) != 0) return -1;
  const std::uint32_t depth = ReadU32LE(header + 4);
  if (depth != 0x08080808u && depth != 0x10101010u) return -1;
  const int width = ReadI32LE(header + 8), height = ReadI32LE(header + 12);
  if (CheckBaseImageSize(width, height, 4) != 0) return -1;
  const int bytesPerChannel = depth == 0x08080808u ? 1 : 2;
  const long long rowBytes = 4LL * bytesPerChannel * width;
  if (BytesLeftInStream(stream) < rowBytes * height) return -1;

  const long long pitch = 4LL * width;
  Buffer pixels;
  if (!pixels.Allocate(pitch * height, false)) return -1;
  if (bytesPerChannel == 1) {
    if (!ReadStreamExact(stream, pixels.data, static_cast<std::size_t>(pitch * height))) return -1;
  } else {
    Buffer row;
    if (!row.Allocate(rowBytes, false)) return -1;
    for (int y = 0; y < height; ++y) {
      if (!ReadStreamExact(stream, row.data, static_cast<std::size_t>(rowBytes))) return -1;
      std::uint8_t* dst = pixels.data + y * pitch;
      for (long long i = 0; i < 4LL * width; ++i) dst[i] = row.data[2 * i + 1];  // the high byte of each value
    }
  }
  InitARGB8PixelFormat(&image->Format);
  GiveImagePixels(image, pixels, width, height, static_cast<int>(pitch));
  return 0;
}

// ---- TGA --------------------------------------------------------------------------------------------------------

namespace {
constexpr int kTgaHeaderSize = 18;
constexpr int kTgaFooterSize = 26;
constexpr int kTgaMaxSide = 8192;
}  // namespace

int LoadTgaImage(DataStream* stream, BaseImage* image) {
  // A footer counts when its signature is there and its extension-area offset is 0.
  bool hasFooter = false;
  std::uint8_t footer[kTgaFooterSize];
  if (SeekStream(stream, -kTgaFooterSize, 2) && ReadStreamExact(stream, footer, sizeof footer))
    hasFooter = std::memcmp(footer + 8, "TRUEVISION-XFILE", 16) == 0 && ReadU32LE(footer) == 0;
  if (!SeekStream(stream, 0, 0)) return -1;

  std::uint8_t h[kTgaHeaderSize];
  if (!ReadStreamExact(stream, h, sizeof h)) return -1;
  const int idLength = h[0];
  const int mapType = h[1];
  const int type = h[2];
  const int mapFirst = ReadU16LE(h + 3);
  const int mapLength = ReadU16LE(h + 5);
  const int mapEntryBits = h[7];
  const int xOrigin = ReadU16LE(h + 8), yOrigin = ReadU16LE(h + 10);
  const int width = ReadU16LE(h + 12), height = ReadU16LE(h + 14);
  const int pixelBits = h[16];
  const int attributeBits = h[17] & 0x0F;
  const bool rightToLeft = (h[17] & 0x10) != 0;
  const bool topDown = (h[17] & 0x20) != 0;

  if (type != 1 && type != 2 && type != 9 && type != 10) return -1;
  if (xOrigin != 0 || yOrigin != 0 || width == 0 || height == 0 || width > kTgaMaxSide || height > kTgaMaxSide)
    return -1;
  const bool mapped = type == 1 || type == 9;
  // 15-bit values are 5-5-5 in two bytes, as 16-bit ones are; those carry an alpha bit only when the descriptor
  // declares one attribute bit.
  const int outBits = mapped ? mapEntryBits : pixelBits;
  if (outBits != 15 && outBits != 16 && outBits != 24 && outBits != 32) return -1;
  if (mapped && (pixelBits != 8 || mapType != 1 || mapFirst + mapLength > 256)) return -1;
  const int outBytes = (outBits + 7) / 8;
  if (!SeekStream(stream, kTgaHeaderSize + idLength, 0)) return -1;

  // The colour map: read into a 256-entry table for colour-mapped images, stepped over for true-colour ones.
  std::uint8_t table[256 * 4] = {};
  const long long mapBytes = mapType == 1 ? static_cast<long long>(mapLength) * ((mapEntryBits + 7) / 8) : 0;
  if (mapped) {
    if (!ReadStreamExact(stream, table + mapFirst * outBytes, static_cast<std::size_t>(mapLength) * outBytes))
      return -1;
  } else if (mapBytes != 0 && !SeekStream(stream, TellStream(stream) + mapBytes, 0)) {
    return -1;
  }

  const long long pixelCount = static_cast<long long>(width) * height;
  const int inBytes = mapped ? 1 : outBytes;  // bytes of one stored value
  const long long pitch = static_cast<long long>(width) * outBytes;
  Buffer values;  // the stored values (indices or pixels), in file order
  if (!values.Allocate(pixelCount * inBytes, true)) return -1;

  if (type == 1 || type == 2) {
    if (BytesLeftInStream(stream) < pixelCount * inBytes) return -1;
    if (!ReadStreamExact(stream, values.data, static_cast<std::size_t>(pixelCount * inBytes))) return -1;
  } else {
    // Run-length packets up to the footer (or the end of the file), clipped to the data and the image.
    const std::int64_t left = BytesLeftInStream(stream);
    if (left < 0) return -1;
    const long long size = left - (hasFooter ? kTgaFooterSize : 0);
    if (size < 0) return -1;
    Buffer packed;
    if (!packed.Allocate(size, false)) return -1;
    if (!ReadStreamExact(stream, packed.data, static_cast<std::size_t>(size))) return -1;
    long long pos = 0, done = 0;
    while (done < pixelCount && pos < size) {
      const int header = packed.data[pos++];
      const long long count = (header & 0x7F) + 1;
      if ((header & 0x80) != 0) {
        if (size - pos < inBytes) break;
        for (long long i = 0; i < count && done < pixelCount; ++i, ++done)
          std::memcpy(values.data + done * inBytes, packed.data + pos, static_cast<std::size_t>(inBytes));
        pos += inBytes;
      } else {
        for (long long i = 0; i < count && done < pixelCount && size - pos >= inBytes; ++i, ++done, pos += inBytes)
          std::memcpy(values.data + done * inBytes, packed.data + pos, static_cast<std::size_t>(inBytes));
      }
    }
  }

  // Pixels, top-down and left-to-right.
  Buffer pixels;
  if (!pixels.Allocate(pitch * height, false)) return -1;
  for (int y = 0; y < height; ++y) {
    const int sourceY = topDown ? y : height - 1 - y;
    for (int x = 0; x < width; ++x) {
      const int sourceX = rightToLeft ? width - 1 - x : x;
      const std::uint8_t* value = values.data + (static_cast<long long>(sourceY) * width + sourceX) * inBytes;
      const std::uint8_t* pixel = mapped ? table + value[0] * outBytes : value;
      std::memcpy(pixels.data + y * pitch + x * outBytes, pixel, static_cast<std::size_t>(outBytes));
    }
  }
  if (outBytes == 2)
    InitPixelFormatFromMasks(&image->Format, 16, 0x7C00, 0x3E0, 0x1F, outBits == 16 && attributeBits == 1 ? 0x8000 : 0,
                             0, 0, 0);
  else if (outBits == 24)
    InitRGB24PixelFormat(&image->Format);
  else
    InitARGB8PixelFormat(&image->Format);
  GiveImagePixels(image, pixels, width, height, static_cast<int>(pitch));
  return 0;
}

// ---- DDS --------------------------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kDdsHeaderSize = 124;

struct DdsFormatRow {
  int format;
  int bits;
  std::uint32_t red, green, blue, alpha;
};

constexpr DdsFormatRow kDdsFormatTable[] = {
    {20, 24, 0xFF0000, 0xFF00, 0xFF, 0},
    {21, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u},
    {22, 32, 0xFF0000, 0xFF00, 0xFF, 0},
    {23, 16, 0xF800, 0x7E0, 0x1F, 0},
    {24, 16, 0x7C00, 0x3E0, 0x1F, 0},
    {25, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
    {26, 16, 0xF00, 0xF0, 0xF, 0xF000},
    {27, 8, 0xE0, 0x1C, 0x3, 0},
    {29, 16, 0xE0, 0x1C, 0x3, 0xFF00},
    {30, 16, 0xF00, 0xF0, 0xF, 0},
    {31, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000u},
    {32, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u},
    {33, 32, 0xFF, 0xFF00, 0xFF0000, 0},
    {35, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u},
};

}  // namespace

int LoadDdsImage(DataStream* stream, BaseImage* image) {
  std::uint8_t magic[4];
  if (!ReadStreamExact(stream, magic, sizeof magic) || std::memcmp(magic, "DDS", 3) != 0) return -1;
  std::uint8_t h[kDdsHeaderSize];
  if (!ReadStreamExact(stream, h, 4) || ReadU32LE(h) != kDdsHeaderSize) return -1;
  if (!ReadStreamExact(stream, h + 4, kDdsHeaderSize - 4)) return -1;
  const std::uint32_t flags = ReadU32LE(h + 4);
  const std::int32_t height = ReadI32LE(h + 8);
  const std::int32_t width = ReadI32LE(h + 12);
  const std::uint32_t headerPitch = ReadU32LE(h + 16);
  const std::uint32_t mipCount = ReadU32LE(h + 24);
  const std::uint32_t pixelFlags = ReadU32LE(h + 76);
  const std::uint32_t fourCC = ReadU32LE(h + 80);
  const std::uint32_t rgbBits = ReadU32LE(h + 84);
  const std::uint32_t masks[4] = {ReadU32LE(h + 88), ReadU32LE(h + 92), ReadU32LE(h + 96), ReadU32LE(h + 100)};
  const std::uint32_t caps = ReadU32LE(h + 104);
  const std::uint32_t caps2 = ReadU32LE(h + 108);
  if (CheckBaseImageSize(width, height, 4) != 0) return -1;

  PixelFormatInfo format;
  std::memset(&format, 0, sizeof format);
  int bitsPerPixel = 0;
  const DdsFormatRow* row = nullptr;
  for (const DdsFormatRow& r : kDdsFormatTable)
    if (pixelFlags == 4 && fourCC == static_cast<std::uint32_t>(r.format)) row = &r;
  if (row != nullptr) {
    InitPixelFormatFromMasks(&format, row->bits, row->red, row->green, row->blue, row->alpha, 0, 0, 0);
    bitsPerPixel = row->bits;
  } else if ((pixelFlags & 4) != 0 && (fourCC & 0xFFFFFFu) == ('D' | ('X' << 8) | ('T' << 16)) &&
             (fourCC >> 24) >= '1' && (fourCC >> 24) <= '5') {
    InitARGB8PixelFormat(&format);
    format.BlockFormat = static_cast<std::uint8_t>((fourCC >> 24) - '0');
    format.BytesPerPixel = 4;
    format.BitsPerPixel = format.BlockFormat == 1 ? 4 : 8;
  } else if ((pixelFlags & 0x40) != 0) {
    if ((rgbBits != 8 && rgbBits != 16 && rgbBits != 24 && rgbBits != 32) ||
        !MasksDescribePixel(static_cast<int>(rgbBits), masks[0], masks[1], masks[2], masks[3]))
      return -1;
    InitPixelFormatFromMasks(&format, static_cast<int>(rgbBits), masks[0], masks[1], masks[2], masks[3], 0, 0, 0);
    bitsPerPixel = static_cast<int>(rgbBits);
  } else {
    return -1;
  }

  image->Format = format;
  image->Width = width;
  image->Height = height;
  if (format.BlockFormat == 0) {
    const long long minimumPitch = static_cast<long long>(width) * (bitsPerPixel / 8);
    const long long pitch = (flags & 8) != 0 ? headerPitch : minimumPitch;
    if (pitch < minimumPitch || pitch > INT_MAX) return -1;
    image->Pitch = static_cast<int>(pitch);
  }

  // Levels and faces.
  int levels = 1;
  if ((flags & 0x20000) != 0 && (caps & 0x400000) != 0 && (caps & 0x8) != 0) {
    int fullChain = 1;
    for (int side = width > height ? width : height; side > 1; side >>= 1) ++fullChain;
    if (mipCount > static_cast<std::uint32_t>(fullChain)) return -1;
    image->MipLevelCount = static_cast<int>(mipCount);
    if (mipCount > 1) levels = static_cast<int>(mipCount);
  }
  const bool cube = (caps2 & 0x200) != 0 && (caps2 & 0xFC00) == 0xFC00;
  image->CubeFlag = cube ? 6 : 0;
  const int faces = cube ? 6 : 1;

  long long faceSize = 0;
  for (int level = 0; level < levels; ++level) {
    const long long size = GetBaseImageLevelSize(image, level);
    if (size <= 0) return -1;
    faceSize += size;
  }
  const long long total = faceSize * faces;
  if (BytesLeftInStream(stream) < total) return -1;
  Buffer pixels;
  if (!pixels.Allocate(total, false) || !ReadStreamExact(stream, pixels.data, static_cast<std::size_t>(total)))
    return -1;
  image->Pixels = pixels.Release();
  image->OwnsPixels = 1;
  return 0;
}
