// The layer's DIB decoding of outside pictures: a header (and colour table or masks) from the input, the bits
// after it, drawn with a placement the input chooses into a small target, stored top-down or bottom-up inside a
// larger buffer. The decoder is given only bits that its layout says it reads, as its callers do; a refused header
// draws nothing. After the draw the whole buffer must equal what a plain per-pixel decode written here predicts:
// the drawn pixels with their colours, every other byte (pixels outside the source rectangle, pixels an RLE stream
// skips, the guard rows and columns around the target, the row padding) as it was.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Platform/Gdi/KDibDecode.h"

namespace {

constexpr int kTargetWidth = 48, kTargetHeight = 40;
constexpr int kGuardColumns = 3, kGuardRows = 2, kRowPadding = 3;  // around and after each target row

std::uint32_t Read16(const std::uint8_t* p) { return p[0] | static_cast<std::uint32_t>(p[1]) << 8; }
std::uint32_t Read32(const std::uint8_t* p) { return Read16(p) | Read16(p + 2) << 16; }

struct Colour {
  int red, green, blue;
};

// The picture as its header describes it, read from the header bytes.
struct Picture {
  long long width, height;  // height absolute
  bool topDown;
  int bits;
  std::uint32_t compression;
  const std::uint8_t* table;  // colour table (paletted layouts)
  unsigned tableSize;
  std::uint32_t masks[3];  // red, green, blue (16 and 32 bits)
  std::size_t stride;

  bool Rle() const { return compression == 1 || compression == 2; }

  Colour FromTable(unsigned index) const {
    if (index >= tableSize) return {0, 0, 0};
    const std::uint8_t* q = table + 4 * index;  // blue, green, red, unused
    return {q[2], q[1], q[0]};
  }

  // A channel widened to 8 bits: the top 8 of a wide one; a narrow one's bits repeated from the top down.
  static int Channel(std::uint32_t pixel, std::uint32_t mask) {
    int shift = 0, bits = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    while (shift + bits < 32 && ((mask >> (shift + bits)) & 1u) != 0) ++bits;
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<int>((v >> (bits - 8)) & 0xFF);
    int out = 0;
    for (int k = 0; k < 8; ++k) out |= static_cast<int>((v >> (bits - 1 - k % bits)) & 1u) << (7 - k);
    return out;
  }

  // The colour of column `col` of a stored (uncompressed) scan line.
  Colour At(const std::uint8_t* line, long long col) const {
    switch (bits) {
      case 1:
        return FromTable((line[col / 8] >> (7 - col % 8)) & 1u);
      case 4:
        return FromTable(col % 2 == 0 ? line[col / 2] >> 4 : line[col / 2] & 0xFu);
      case 8:
        return FromTable(line[col]);
      case 24:
        return {line[3 * col + 2], line[3 * col + 1], line[3 * col]};
      default: {
        const std::uint32_t v = bits == 16 ? Read16(line + 2 * col) : Read32(line + 4 * col);
        return {Channel(v, masks[0]), Channel(v, masks[1]), Channel(v, masks[2])};
      }
    }
  }
};

Picture ReadPicture(const std::uint8_t* header) {
  Picture p{};
  const auto height = static_cast<std::int32_t>(Read32(header + 8));
  p.width = static_cast<std::int32_t>(Read32(header + 4));
  p.topDown = height < 0;
  p.height = p.topDown ? -static_cast<long long>(height) : height;
  p.bits = static_cast<int>(Read16(header + 14));
  p.compression = Read32(header + 16);
  p.table = header + 40;
  const std::uint32_t used = Read32(header + 32);
  p.tableSize = used != 0 ? used : 1u << (p.bits <= 8 ? p.bits : 0);
  if (p.compression == 3) {
    for (int k = 0; k < 3; ++k) p.masks[k] = Read32(header + 40 + 4 * k);
  } else if (p.bits == 16) {
    p.masks[0] = 0x7C00, p.masks[1] = 0x3E0, p.masks[2] = 0x1F;
  } else {
    p.masks[0] = 0xFF0000, p.masks[1] = 0xFF00, p.masks[2] = 0xFF;
  }
  p.stride = static_cast<std::size_t>((p.width * p.bits + 31) / 32 * 4);
  return p;
}

// Where the source rectangle lands: picture rows counted from the top, destination = picture + (dx, dy).
struct Placement {
  long long colFirst, colEnd, rowFirst, rowEnd, dx, dy;

  // The target pixel (x, y) of picture column `col`, scan line `scan`; false when it is not drawn.
  bool Land(const Picture& p, long long col, long long scan, int* x, int* y) const {
    const long long row = p.topDown ? scan : p.height - 1 - scan;
    if (col < colFirst || col >= colEnd || row < rowFirst || row >= rowEnd) return false;
    const long long tx = col + dx, ty = row + dy;
    if (tx < 0 || ty < 0 || tx >= kTargetWidth || ty >= kTargetHeight) return false;
    *x = static_cast<int>(tx);
    *y = static_cast<int>(ty);
    return true;
  }
};

// The pixels an RLE stream sets, by target pixel (the index it sets, -1 where it sets none). Records of two
// bytes: a count > 0 repeats one index (RLE4: its two nibbles in turn, high first), pixels past the line's end
// dropped; 0,0 ends the line, 0,1 the picture, 0,2,dx,dy moves the pen right and down; 0,n>=3 is a literal of n
// indices padded to an even byte count, cut where the data ends.
std::vector<int> DecodeRle(const Picture& p, const Placement& place, const std::uint8_t* data, std::size_t size) {
  std::vector<int> set(kTargetWidth * kTargetHeight, -1);
  const bool four = p.compression == 2;
  long long x = 0, scan = 0;
  auto put = [&](unsigned index) {
    int tx, ty;
    if (x < p.width && place.Land(p, x, scan, &tx, &ty)) set[ty * kTargetWidth + tx] = static_cast<int>(index);
    ++x;
  };
  std::size_t pos = 0;
  while (scan < p.height && pos + 2 <= size) {
    const unsigned count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count && x < p.width; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0xFu) : value);
    } else if (value == 0) {
      x = 0;
      ++scan;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (pos + 2 > size) break;
      x += data[pos];
      scan += data[pos + 1];
      pos += 2;
    } else {
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      for (unsigned i = 0; i < value; ++i) {
        const std::size_t at = pos + (four ? i / 2 : i);
        if (at >= size) break;
        put(four ? (i % 2 == 0 ? data[at] >> 4 : data[at] & 0xFu) : data[at]);
      }
      pos += bytes + bytes % 2;
    }
  }
  return set;
}

// The first byte where the buffer differs from the prediction, reported before the run ends: its row of the
// buffer (the guard rows come first) and its place in that row (the guard columns come first).
void CompareBuffers(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected,
                    std::ptrdiff_t rowBytes) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == expected[i]) continue;
    std::fprintf(stderr, "buffer row %td, byte %td: %u where %u was expected\n",
                 static_cast<std::ptrdiff_t>(i) / rowBytes, static_cast<std::ptrdiff_t>(i) % rowBytes, got[i],
                 expected[i]);
    FUZZ_CHECK(got == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const int xDest = static_cast<std::int8_t>(in.TakeByte()), yDest = static_cast<std::int8_t>(in.TakeByte());
  const int width = in.TakeByte(), height = in.TakeByte();
  const int xSrc = static_cast<std::int8_t>(in.TakeByte()), ySrc = static_cast<std::int8_t>(in.TakeByte());
  const unsigned startScan = in.TakeByte(), scanLines = in.TakeByte();
  const std::uint8_t targetOptions = in.TakeByte();
  const int bytesPerPixel = (targetOptions & 1) != 0 ? 4 : 3;
  const bool bottomUpTarget = (targetOptions & 2) != 0;
  // The header with room for 256 colours, zero where the input ends.
  std::vector<std::uint8_t> header(sizeof(K_BITMAPINFOHEADER) + 256 * sizeof(K_RGBQUAD), 0);
  const std::size_t headerBytes = in.size < header.size() ? in.size : header.size();
  std::memcpy(header.data(), in.data, headerBytes);
  K_BITMAPINFOHEADER h;
  std::memcpy(&h, header.data(), sizeof h);
  h.biSize = sizeof h;
  std::memcpy(header.data(), &h, sizeof h);
  KDibLayout layout;
  if (KDibReadLayout(reinterpret_cast<const K_BITMAPINFO*>(header.data()), K_DIB_RGB_COLORS, &layout) != 0) return 0;
  const std::uint8_t* bits = in.data + headerBytes;
  const std::size_t bitsSize = in.size - headerBytes;
  const bool rle = layout.compression == 1 || layout.compression == 2;
  const std::size_t needed = rle ? layout.dataSize : layout.stride * (scanLines < static_cast<unsigned>(layout.height)
                                                                          ? scanLines
                                                                          : static_cast<unsigned>(layout.height));
  if (needed > bitsSize || needed > (1u << 22)) return 0;
  // Only the bytes it may read: an overrun is found by the address sanitizer.
  std::vector<std::uint8_t> exact(bits, bits + needed);

  // The target inside guard rows and columns, each row followed by padding; every byte starts as a pattern of
  // its position, so that a byte written where it does not belong shows.
  const std::ptrdiff_t rowBytes = (kTargetWidth + 2 * kGuardColumns) * bytesPerPixel + kRowPadding;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(rowBytes * (kTargetHeight + 2 * kGuardRows)));
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(0x5A + i * 13 + i / 251);
  const int firstRow = bottomUpTarget ? kGuardRows + kTargetHeight - 1 : kGuardRows;
  const std::size_t targetOffset = static_cast<std::size_t>(firstRow * rowBytes + kGuardColumns * bytesPerPixel);
  const std::ptrdiff_t pitch = bottomUpTarget ? -rowBytes : rowBytes;
  std::vector<std::uint8_t> expected = buffer;
  KDibTarget t{buffer.data() + targetOffset, pitch, kTargetWidth, kTargetHeight, bytesPerPixel};
  const int lines = KDibDecode(layout, exact.data(), t, xDest, yDest, width, height, xSrc, ySrc, startScan, scanLines);

  // The prediction.
  const Picture picture = ReadPicture(header.data());
  const long long top = picture.topDown ? ySrc : picture.height - ySrc - height;
  Placement place;
  place.colFirst = xSrc > 0 ? xSrc : 0;
  place.colEnd = static_cast<long long>(xSrc) + width < picture.width ? static_cast<long long>(xSrc) + width
                                                                      : picture.width;
  place.rowFirst = top > 0 ? top : 0;
  place.rowEnd = top + height < picture.height ? top + height : picture.height;
  place.dx = static_cast<long long>(xDest) - xSrc;
  place.dy = static_cast<long long>(yDest) - top;
  auto store = [&](int x, int y, Colour c) {
    std::uint8_t* q = expected.data() + targetOffset + y * pitch + x * bytesPerPixel;
    q[0] = static_cast<std::uint8_t>(c.blue);
    q[1] = static_cast<std::uint8_t>(c.green);
    q[2] = static_cast<std::uint8_t>(c.red);
    if (bytesPerPixel == 4) q[3] = 0;
  };
  long long expectedLines;
  if (picture.Rle()) {
    const std::vector<int> set = DecodeRle(picture, place, exact.data(), exact.size());
    for (int y = 0; y < kTargetHeight; ++y)
      for (int x = 0; x < kTargetWidth; ++x) {
        const int index = set[y * kTargetWidth + x];
        if (index >= 0) store(x, y, picture.FromTable(static_cast<unsigned>(index)));
      }
    expectedLines = picture.height;
  } else {
    const long long left = picture.height - static_cast<long long>(startScan);
    expectedLines = left <= 0 ? 0 : scanLines < left ? scanLines : left;
    for (long long i = 0; i < expectedLines; ++i) {
      const std::uint8_t* line = exact.data() + i * picture.stride;
      for (long long col = place.colFirst; col < place.colEnd; ++col) {
        int x, y;
        if (place.Land(picture, col, startScan + i, &x, &y)) store(x, y, picture.At(line, col));
      }
    }
  }
  FUZZ_CHECK(lines == expectedLines);
  CompareBuffers(buffer, expected, rowBytes);
  return 0;
}
