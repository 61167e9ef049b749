// The DIB decoder shared by every Gdi call that draws a device-independent bitmap.
//
// Layouts: 1, 4 and 8 bits index a colour table of biClrUsed entries (2^bits when 0) that starts at byte biSize
// of the info; 16 bits are 5-5-5 unless BI_BITFIELDS gives masks (three 32-bit words at byte 40 of the info);
// 24 bits are blue, green, red; 32 bits are blue, green, red, unused unless BI_BITFIELDS gives masks. Scan lines
// are padded to 4 bytes and run bottom-up unless biHeight is negative.
//
// RLE8 and RLE4 (biSizeImage bytes) are records of two bytes: a count > 0 repeats one index (RLE4: two nibbles
// alternating); a count of 0 is an escape: 0 ends the line, 1 ends the picture, 2 moves the pen by the next two
// bytes (right, then down in scan order), and n >= 3 is a literal of n indices padded to an even byte count.
// Every run, literal and delta is clipped to the line, the picture, the target and the data; positions are kept
// in 64 bits so that long streams of deltas cannot wrap.
#include "Platform/Gdi/KDibDecode.h"

#include <atomic>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::atomic<bool> forceReference{false};

std::uint32_t ReadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A mask must be one run of set bits inside the pixel.
bool DescribeMask(std::uint32_t mask, int bitCount, int* shift, int* width) {
  if (mask == 0) return false;
  if (bitCount < 32 && (mask >> bitCount) != 0) return false;
  int s = 0;
  while (((mask >> s) & 1u) == 0) ++s;
  int w = 0;
  while (s + w < 32 && ((mask >> (s + w)) & 1u) != 0) ++w;
  std::uint32_t run = w == 32 ? 0xFFFFFFFFu : ((1u << w) - 1u) << s;
  if (run != mask) return false;
  *shift = s;
  *width = w;
  return true;
}

// Narrow channels widen by repeating their bits (a full 5-bit value becomes 255); wide ones keep their top 8.
int ExpandChannel(std::uint32_t v, int width) {
  if (width >= 8) return static_cast<int>((v >> (width - 8)) & 0xFF);
  std::uint32_t r = 0;
  int bits = 0;
  while (bits < 8) {
    r = (r << width) | v;
    bits += width;
  }
  return static_cast<int>(r >> (bits - 8));
}

struct Placement {
  const KDibLayout* layout;
  const KDibTarget* target;
  long long colFirst, colEnd;  // source columns drawn
  long long rowFirst, rowEnd;  // picture rows drawn (top = 0)
  long long dx, dy;            // destination = picture position + (dx, dy)

  std::uint8_t* PixelFor(long long col, long long scan) const {
    if (col < colFirst || col >= colEnd || scan < 0 || scan >= layout->height) return nullptr;
    long long row = layout->topDown ? scan : layout->height - 1 - scan;
    if (row < rowFirst || row >= rowEnd) return nullptr;
    long long x = col + dx, y = row + dy;
    if (x < 0 || y < 0 || x >= target->width || y >= target->height) return nullptr;
    return target->rowZero + y * target->pitch + x * target->bytesPerPixel;
  }

  // The target pixel of the first column of a scan line that lands in the target, with the source columns
  // [*first, *end) that do; null when none does.
  std::uint8_t* ClipScan(long long scan, long long* first, long long* end) const {
    if (scan < 0 || scan >= layout->height) return nullptr;
    long long row = layout->topDown ? scan : layout->height - 1 - scan;
    if (row < rowFirst || row >= rowEnd) return nullptr;
    long long y = row + dy;
    if (y < 0 || y >= target->height) return nullptr;
    *first = colFirst > -dx ? colFirst : -dx;
    *end = colEnd < target->width - dx ? colEnd : target->width - dx;
    if (*first >= *end) return nullptr;
    return target->rowZero + y * target->pitch + (*first + dx) * target->bytesPerPixel;
  }

  void Store(std::uint8_t* p, int red, int green, int blue) const {
    p[0] = static_cast<std::uint8_t>(blue);
    p[1] = static_cast<std::uint8_t>(green);
    p[2] = static_cast<std::uint8_t>(red);
    if (target->bytesPerPixel == 4) p[3] = 0;
  }

  void StoreIndex(std::uint8_t* p, unsigned index) const {
    if (index >= static_cast<unsigned>(layout->colorCount)) {
      Store(p, 0, 0, 0);  // past the table: black
      return;
    }
    const K_RGBQUAD& c = layout->colors[index];
    Store(p, c.rgbRed, c.rgbGreen, c.rgbBlue);
  }
};

// Row kernels for the layouts that pictures arrive in most (the screen's 32 and 16 bits) onto 4-byte targets.
// Each gives the same bytes as the per-pixel reference loop below, which stays the fallback and the oracle.
struct Copy32Standard {  // blue, green, red, unused -> blue, green, red, 0
  static std::uint32_t Pixel(const std::uint8_t* in) { return ReadU32LE(in) & 0x00FFFFFFu; }
  static constexpr int kBytes = 4;
};
struct Widen555 {  // 5-5-5 -> 8-8-8, each channel widened by repeating its top bits
  static std::uint32_t Pixel(const std::uint8_t* in) {
    std::uint32_t v = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8;
    std::uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
    return ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
  }
  static constexpr int kBytes = 2;
};
struct Widen565 {  // 5-6-5 -> 8-8-8
  static std::uint32_t Pixel(const std::uint8_t* in) {
    std::uint32_t v = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8;
    std::uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
  }
  static constexpr int kBytes = 2;
};

// Eight pixels at a time where SSE2 is there (every x86-64); the scalar Pixel finishes the row and is the
// whole kernel elsewhere.
#if defined(__SSE2__)
inline int WideSteps(const Copy32Standard*, const std::uint8_t* in, std::uint8_t* out, long long count) {
  const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
  long long i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_and_si128(v, keep));
  }
  return static_cast<int>(i);
}

// 16-bit lanes: each channel widened in place, then blue|green<<8 and red interleaved into 32-bit pixels.
template <int GreenBits>
inline long long WidenSixteen(const std::uint8_t* in, std::uint8_t* out, long long count) {
  const __m128i five = _mm_set1_epi16(31), green = _mm_set1_epi16((1 << GreenBits) - 1);
  long long i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2));
    __m128i r = _mm_and_si128(_mm_srli_epi16(v, 5 + GreenBits), five);
    __m128i g = _mm_and_si128(_mm_srli_epi16(v, 5), green);
    __m128i b = _mm_and_si128(v, five);
    r = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
    g = _mm_or_si128(_mm_slli_epi16(g, 8 - GreenBits), _mm_srli_epi16(g, 2 * GreenBits - 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
    __m128i low = _mm_or_si128(b, _mm_slli_epi16(g, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_unpacklo_epi16(low, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4 + 16), _mm_unpackhi_epi16(low, r));
  }
  return i;
}
inline int WideSteps(const Widen555*, const std::uint8_t* in, std::uint8_t* out, long long count) {
  return static_cast<int>(WidenSixteen<5>(in, out, count));
}
inline int WideSteps(const Widen565*, const std::uint8_t* in, std::uint8_t* out, long long count) {
  return static_cast<int>(WidenSixteen<6>(in, out, count));
}
#else
template <typename Kernel>
inline int WideSteps(const Kernel*, const std::uint8_t*, std::uint8_t*, long long) {
  return 0;
}
#endif

template <typename Kernel>
void DecodeRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, long long count) {
  long long i = WideSteps(static_cast<const Kernel*>(nullptr), in, out, count);
  for (; i < count; ++i) {
    std::uint32_t p = Kernel::Pixel(in + i * Kernel::kBytes);
    std::memcpy(out + i * 4, &p, 4);  // little-endian: blue, green, red, 0
  }
}

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, long long);

// The row kernel for a layout onto a target, or NULL when only the reference loop handles it.
RowKernel ChooseRowKernel(const KDibLayout& l, const KDibTarget& t) {
  if (forceReference.load(std::memory_order_relaxed) || t.bytesPerPixel != 4 || l.compression == K_BI_RLE8 ||
      l.compression == K_BI_RLE4)
    return nullptr;
  if (l.bitCount == 32 && l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF)
    return DecodeRow<Copy32Standard>;
  if (l.bitCount == 16 && l.masks[0] == 0x7C00 && l.masks[1] == 0x3E0 && l.masks[2] == 0x1F)
    return DecodeRow<Widen555>;
  if (l.bitCount == 16 && l.masks[0] == 0xF800 && l.masks[1] == 0x7E0 && l.masks[2] == 0x1F)
    return DecodeRow<Widen565>;
  return nullptr;
}

// One scan line, clipped once: the layout's row kernel (chosen once per call, null when it has none) over the
// columns that land in the target, or else a plain loop over them (the reference the row kernels are checked
// against).
void DecodeScan(const Placement& place, RowKernel kernel, const std::uint8_t* row, long long scan) {
  const KDibLayout& l = *place.layout;
  long long c0 = 0, c1 = 0;
  std::uint8_t* p = place.ClipScan(scan, &c0, &c1);
  if (p == nullptr) return;
  if (kernel != nullptr) {
    kernel(row + c0 * (l.bitCount / 8), p, c1 - c0);
    return;
  }
  const int step = place.target->bytesPerPixel;
  switch (l.bitCount) {
    case 1:
      for (long long c = c0; c < c1; ++c, p += step) place.StoreIndex(p, (row[c >> 3] >> (7 - (c & 7))) & 1u);
      break;
    case 4:
      for (long long c = c0; c < c1; ++c, p += step)
        place.StoreIndex(p, (c & 1) ? (row[c >> 1] & 0xFu) : (row[c >> 1] >> 4));
      break;
    case 8:
      for (long long c = c0; c < c1; ++c, p += step) place.StoreIndex(p, row[c]);
      break;
    case 24:
      for (long long c = c0; c < c1; ++c, p += step) place.Store(p, row[c * 3 + 2], row[c * 3 + 1], row[c * 3]);
      break;
    default:
      if (l.bitCount == 32 && l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 && l.masks[2] == 0xFF) {
        for (long long c = c0; c < c1; ++c, p += step) place.Store(p, row[c * 4 + 2], row[c * 4 + 1], row[c * 4]);
        break;
      }
      for (long long c = c0; c < c1; ++c, p += step) {
        std::uint32_t v = l.bitCount == 16 ? (row[c * 2] | static_cast<std::uint32_t>(row[c * 2 + 1]) << 8)
                                           : ReadU32LE(row + c * 4);
        int ch[3];
        for (int k = 0; k < 3; ++k) ch[k] = ExpandChannel((v & l.masks[k]) >> l.maskShift[k], l.maskWidth[k]);
        place.Store(p, ch[0], ch[1], ch[2]);
      }
      break;
  }
}

void DecodeRle(const Placement& place, const std::uint8_t* data) {
  const KDibLayout& l = *place.layout;
  const bool four = l.compression == K_BI_RLE4;
  const std::size_t size = l.dataSize;
  std::size_t pos = 0;
  long long x = 0, scan = 0;
  auto put = [&](unsigned index) {
    if (std::uint8_t* p = place.PixelFor(x, scan)) place.StoreIndex(p, index);
    ++x;
  };
  while (scan < l.height && size - pos >= 2) {
    unsigned count = data[pos], value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      // Pixels past the line's end are dropped, so a run never needs more than the row's width of steps.
      for (unsigned i = 0; i < count && x < l.width; ++i) put(four ? ((i & 1) ? value & 0xFu : value >> 4) : value);
      if (x >= l.width) x = l.width;
      continue;
    }
    if (value == 0) {
      x = 0;
      ++scan;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (size - pos < 2) break;
      x += data[pos];
      scan += data[pos + 1];
      pos += 2;
      if (x > l.width) x = l.width;
    } else {
      std::size_t bytes = four ? (value + 1) / 2 : value;
      std::size_t avail = size - pos < bytes ? size - pos : bytes;
      for (unsigned i = 0; i < value; ++i) {
        std::size_t at = four ? i / 2 : i;
        if (at >= avail) break;
        unsigned b = data[pos + at];
        if (x < l.width) put(four ? ((i & 1) ? b & 0xFu : b >> 4) : b);
      }
      if (avail < bytes) break;  // literal cut by the end of the data
      pos += bytes;
      if ((bytes & 1) != 0) {
        if (size - pos < 1) break;
        ++pos;
      }
    }
  }
}

}  // namespace

void KDibForceReferenceDecode(bool on) { forceReference.store(on); }

int KDibReadLayout(const K_BITMAPINFO* info, K_UINT colorUse, KDibLayout* layout) {
  if (info == nullptr || layout == nullptr) return -1;
  const K_BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT_MIN) return -1;
  KDibLayout l{};
  l.width = h.biWidth;
  l.topDown = h.biHeight < 0;
  l.height = l.topDown ? -h.biHeight : h.biHeight;
  l.bitCount = h.biBitCount;
  l.compression = h.biCompression;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(info);
  bool paletted = false;
  switch (h.biCompression) {
    case K_BI_RGB:
      if (l.bitCount == 1 || l.bitCount == 4 || l.bitCount == 8) {
        paletted = true;
      } else if (l.bitCount == 16) {
        l.masks[0] = 0x7C00, l.masks[1] = 0x3E0, l.masks[2] = 0x1F;
      } else if (l.bitCount == 32) {
        l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF;
      } else if (l.bitCount != 24) {
        return -1;
      }
      break;
    case K_BI_BITFIELDS:
      if (l.bitCount != 16 && l.bitCount != 32) return -1;
      for (int k = 0; k < 3; ++k) l.masks[k] = ReadU32LE(raw + 40 + 4 * k);
      break;
    case K_BI_RLE8:
    case K_BI_RLE4:
      if (l.bitCount != (h.biCompression == K_BI_RLE8 ? 8 : 4) || h.biSizeImage == 0) return -1;
      paletted = true;
      l.dataSize = h.biSizeImage;
      break;
    default:
      return -1;
  }
  if (paletted) {
    if (colorUse != K_DIB_RGB_COLORS) return -1;
    unsigned full = 1u << l.bitCount;
    if (h.biClrUsed > full) return -1;
    l.colorCount = h.biClrUsed != 0 ? static_cast<int>(h.biClrUsed) : static_cast<int>(full);
    l.colors = reinterpret_cast<const K_RGBQUAD*>(raw + h.biSize);
  } else if (l.bitCount != 24) {
    for (int k = 0; k < 3; ++k)
      if (!DescribeMask(l.masks[k], l.bitCount, &l.maskShift[k], &l.maskWidth[k])) return -1;
  }
  l.stride = (static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.bitCount) + 31) / 32 * 4;
  *layout = l;
  return 0;
}

int KDibDecode(const KDibLayout& layout, const void* bits, const KDibTarget& target, int xDest, int yDest,
               int width, int height, int xSrc, int ySrc, unsigned startScan, unsigned scanLines) {
  if (bits == nullptr || target.rowZero == nullptr || (target.bytesPerPixel != 3 && target.bytesPerPixel != 4) ||
      width < 0 || height < 0)
    return 0;
  Placement place;
  place.layout = &layout;
  place.target = &target;
  long long top = layout.topDown ? ySrc : static_cast<long long>(layout.height) - ySrc - height;
  place.colFirst = xSrc < 0 ? 0 : xSrc;
  place.colEnd = static_cast<long long>(xSrc) + width;
  if (place.colEnd > layout.width) place.colEnd = layout.width;
  place.rowFirst = top < 0 ? 0 : top;
  place.rowEnd = top + height;
  if (place.rowEnd > layout.height) place.rowEnd = layout.height;
  place.dx = static_cast<long long>(xDest) - xSrc;
  place.dy = static_cast<long long>(yDest) - top;
  const auto* data = static_cast<const std::uint8_t*>(bits);
  if (layout.compression == K_BI_RLE8 || layout.compression == K_BI_RLE4) {
    DecodeRle(place, data);
    return layout.height;
  }
  if (startScan >= static_cast<unsigned>(layout.height)) return 0;
  unsigned last = static_cast<unsigned>(layout.height) - startScan;
  unsigned count = scanLines < last ? scanLines : last;
  const RowKernel kernel = ChooseRowKernel(layout, target);
  for (unsigned i = 0; i < count; ++i) DecodeScan(place, kernel, data + i * layout.stride, startScan + i);
  return static_cast<int>(count);
}
