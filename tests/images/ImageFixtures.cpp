/*
 * Builds in-memory image files for the image tests. PNG and JPEG go through libpng and libjpeg,
 * while BMP, TGA, DDS and a raw "BGRA" layout are written field by field with the PutU16, PutU32
 * and PutBytes helpers. Each builder takes a spec or plain arguments, returns a fresh Bytes vector
 * and keeps no state between calls.
 */
#include "ImageFixtures.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace {
// libpng calls this with each piece of encoded output; the io pointer is the Bytes given to
// png_set_write_fn, so the pieces accumulate in order.
void AppendPngData(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Output goes straight into the vector with nothing held back, so a flush has nothing to do.
void FlushPng(png_structp) {}
}  // namespace

Bytes MakePng(int width, int height, int colorType, int bitDepth, const std::vector<Bytes>& rows,
              const std::vector<std::uint8_t>& paletteRgb, const std::vector<std::uint8_t>& transparency,
              bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back here; the structs are destroyed and an empty vector is returned, so
  // failure shows up as empty bytes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendPngData, FlushPng);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Palette bytes are taken three at a time, and a trailing partial entry is dropped: seven bytes
  // give two colours.
  for (std::size_t i = 0; i + 2 < paletteRgb.size(); i += 3)
    palette.push_back({paletteRgb[i], paletteRgb[i + 1], paletteRgb[i + 2]});
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_color_16 transparentGrey{};
  // For a grey image, the first transparency byte is the one transparent grey level; for any other
  // type, the whole vector is passed as per-entry alpha.
  if (!transparency.empty() && colorType == PNG_COLOR_TYPE_GRAY) {
    transparentGrey.gray = transparency[0];
    png_set_tRNS(png, info, nullptr, 0, &transparentGrey);
  } else if (!transparency.empty()) {
    png_set_tRNS(png, info, const_cast<png_bytep>(transparency.data()), static_cast<int>(transparency.size()),
                 nullptr);
  }
  png_write_info(png, info);
  // With Adam7 this returns the pass count, and libpng expects every row to be supplied once per
  // pass, which is why the rows are repeated.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (const Bytes& row : rows) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes MakeJpeg(int width, int height, int components, const Bytes& samples, int quality) {
  jpeg_compress_struct encoder;
  jpeg_error_mgr errors;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&encoder, &buffer, &size);
  encoder.image_width = static_cast<JDIMENSION>(width);
  encoder.image_height = static_cast<JDIMENSION>(height);
  encoder.input_components = components;
  encoder.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, quality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < encoder.image_height) {
    // Samples are packed rows of width times components bytes; with width 4 and 3 components,
    // scanline 2 starts at byte 24.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + encoder.next_scanline * width * components);
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&encoder);
  // The buffer filled through jpeg_mem_dest is copied out first, then freed here after the encoder
  // is destroyed.
  std::free(buffer);
  return out;
}

Bytes MakeBmp(const BmpSpec& s) {
  Bytes extra;
  for (std::uint32_t m : s.masks) PutU32(extra, m);
  // Only the low 24 bits of each colour-table entry are kept, so the fourth byte of every entry is
  // zero.
  for (std::uint32_t c : s.colorTable) PutU32(extra, c & 0xFFFFFF);
  // Pixel data follows the 14-byte file header, the info header and the extras; infoSize 40 with
  // no masks or table gives 54.
  const std::uint32_t offset = 14 + s.infoSize + static_cast<std::uint32_t>(extra.size());
  Bytes b = {'B', 'M'};
  PutU32(b, offset + static_cast<std::uint32_t>(s.pixels.size()));
  PutU32(b, 0);
  PutU32(b, offset);
  PutU32(b, s.infoSize);
  PutU32(b, static_cast<std::uint32_t>(s.width));
  PutU32(b, static_cast<std::uint32_t>(s.height));
  PutU16(b, 1);
  PutU16(b, static_cast<unsigned>(s.bitCount));
  PutU32(b, s.compression);
  PutU32(b, static_cast<std::uint32_t>(s.pixels.size()));
  PutU32(b, 0);
  PutU32(b, 0);
  PutU32(b, s.colorsUsed);
  PutU32(b, 0);
  for (std::uint32_t m : s.headerMasks) PutU32(b, m);
  while (b.size() < 14 + s.infoSize) b.push_back(0);
  PutBytes(b, extra);
  PutBytes(b, s.pixels);
  return b;
}

Bytes MakeTga(const TgaSpec& s) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(s.id.size()));
  // The colour-map type is 1 exactly when mapEntryBits is nonzero.
  b.push_back(s.mapEntryBits != 0 ? 1 : 0);
  b.push_back(static_cast<std::uint8_t>(s.type));
  PutU16(b, static_cast<unsigned>(s.mapFirst));
  PutU16(b, static_cast<unsigned>(s.mapLength));
  b.push_back(static_cast<std::uint8_t>(s.mapEntryBits));
  PutU16(b, 0);
  PutU16(b, 0);
  PutU16(b, static_cast<unsigned>(s.width));
  PutU16(b, static_cast<unsigned>(s.height));
  b.push_back(static_cast<std::uint8_t>(s.pixelBits));
  b.push_back(static_cast<std::uint8_t>(s.descriptor));
  PutBytes(b, s.id);
  PutBytes(b, s.colorMap);
  PutBytes(b, s.data);
  // The footer is two zero 32-bit offsets, the 17 signature characters and a closing zero byte.
  if (s.footer) {
    PutU32(b, 0);
    PutU32(b, 0);
    const char signature[] = "TRUEVISION-XFILE.";
    b.insert(b.end(), signature, signature + 17);
    b.push_back(0);
  }
  return b;
}

Bytes MakeDds(const DdsSpec& s) {
  Bytes b = {'D', 'D', 'S', ' '};
  PutU32(b, s.headerSize);
  PutU32(b, s.flags);
  PutU32(b, static_cast<std::uint32_t>(s.height));
  PutU32(b, static_cast<std::uint32_t>(s.width));
  PutU32(b, s.pitch);
  PutU32(b, 0);  // depth
  PutU32(b, s.mipCount);
  for (int i = 0; i < 11; ++i) PutU32(b, 0);  // reserved
  PutU32(b, 32);                              // pixel format size
  PutU32(b, s.pixelFlags);
  PutU32(b, s.fourCC);
  PutU32(b, s.rgbBits);
  for (std::uint32_t m : s.masks) PutU32(b, m);
  PutU32(b, s.caps);
  PutU32(b, s.caps2);
  PutU32(b, 0);
  PutU32(b, 0);
  PutU32(b, 0);
  PutBytes(b, s.data);
  return b;
}

Bytes MakeRawBgra(int width, int height, bool sixteenBit, const Bytes& samples) {
  Bytes b = {'B', 'G', 'R', 'A'};
  // The field is one of two fixed values, chosen by whether samples are sixteen-bit.
  PutU32(b, sixteenBit ? 0x10101010u : 0x08080808u);
  PutU32(b, static_cast<std::uint32_t>(width));
  PutU32(b, static_cast<std::uint32_t>(height));
  PutBytes(b, samples);
  return b;
}
