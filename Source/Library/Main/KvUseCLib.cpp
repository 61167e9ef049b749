// The PNG and JPEG readers of the image chain, over libpng and libjpeg.
//
// Both adapt a DataStream to the library, recover from the library's fatal errors with a long jump back into
// the reader, and return rows in a standard layout. Everything a reader allocates before a long jump is held in
// variables outside the jump's frame (volatile), so the error path frees it. Sizes are checked in 64 bits against
// the image size limit before any buffer is made.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvImageReaderInternal.h"
#include "Library/Main/KvMemory.h"

namespace {

// ---- PNG --------------------------------------------------------------------------------------------------------

constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

struct PngStreamAdapter {
  DataStream* stream;
  std::int64_t dataSize;  // bytes from the start position to the end
};

void ReadPngStreamData(png_structp png, png_bytep buffer, png_size_t length) {
  auto* adapter = static_cast<PngStreamAdapter*>(png_get_io_ptr(png));
  const std::int64_t position = TellStream(adapter->stream);
  if (position < 0 || static_cast<std::uint64_t>(adapter->dataSize - position) < length ||
      !ReadStreamExact(adapter->stream, buffer, length))
    png_error(png, "Read Error");
}

int AttachPngStream(png_structp png, PngStreamAdapter* adapter, DataStream* stream) {
  adapter->stream = stream;
  const std::int64_t start = TellStream(stream);
  const std::int64_t left = BytesLeftInStream(stream);
  adapter->dataSize = left < 0 ? 0 : start + left;
  png_set_read_fn(png, adapter, ReadPngStreamData);
  return 0;
}

// ---- JPEG -------------------------------------------------------------------------------------------------------

constexpr int kJpegBufferSize = 4096;

struct JpegSource {
  jpeg_source_mgr pub;
  JOCTET* buffer;
  int startOfFile;
  DataStream* stream;
  std::int64_t dataSize;
  int needsScanData;  // 1 from the start of decompression until the last scan line is out
};

// The library's own arrays (a progressive file keeps all its coefficients) may not exceed this; it has no
// backing store, so a file that needs more fails instead of taking what its header claims.
constexpr long kJpegMemoryLimit = 256L << 20;

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  void (*standardEmit)(j_common_ptr, int);
};

void StartJpegStream(j_decompress_ptr decoder) {
  reinterpret_cast<JpegSource*>(decoder->src)->startOfFile = 1;
}

boolean FillJpegStreamBuffer(j_decompress_ptr decoder) {
  auto* source = reinterpret_cast<JpegSource*>(decoder->src);
  const std::int64_t position = TellStream(source->stream);
  std::int64_t left = position < 0 ? 0 : source->dataSize - position;
  const std::size_t want = static_cast<std::size_t>(left < kJpegBufferSize ? (left < 0 ? 0 : left) : kJpegBufferSize);
  std::size_t got = want == 0 ? 0 : source->stream->functions.Read(source->buffer, 1, want, source->stream->data);
  if (got == 0) {
    if (source->startOfFile) ERREXIT(decoder, JERR_INPUT_EMPTY);
    WARNMS(decoder, JWRN_JPEG_EOF);
    // A fake end-of-image marker lets the library finish a file whose rows are all there. The decoder reads
    // ahead at the end of its data, so running out is no fault by itself; a scan that then lacks bits is, see
    // EmitJpegMessage.
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    got = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = got;
  source->startOfFile = 0;
  return TRUE;
}

void SkipJpegStreamData(j_decompress_ptr decoder, long count) {
  auto* source = reinterpret_cast<JpegSource*>(decoder->src);
  if (count <= 0) return;
  while (count > static_cast<long>(source->pub.bytes_in_buffer)) {
    count -= static_cast<long>(source->pub.bytes_in_buffer);
    FillJpegStreamBuffer(decoder);
  }
  source->pub.next_input_byte += count;
  source->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void TerminateJpegStream(j_decompress_ptr) {}

void AttachJpegStream(j_decompress_ptr decoder, DataStream* stream) {
  if (decoder->src == nullptr) {
    auto* source = static_cast<JpegSource*>((*decoder->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, sizeof(JpegSource)));
    source->buffer = static_cast<JOCTET*>((*decoder->mem->alloc_small)(reinterpret_cast<j_common_ptr>(decoder),
                                                                        JPOOL_PERMANENT, kJpegBufferSize));
    decoder->src = &source->pub;
  }
  auto* source = reinterpret_cast<JpegSource*>(decoder->src);
  source->pub.init_source = StartJpegStream;
  source->pub.fill_input_buffer = FillJpegStreamBuffer;
  source->pub.skip_input_data = SkipJpegStreamData;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = TerminateJpegStream;
  source->stream = stream;
  const std::int64_t start = TellStream(stream);
  const std::int64_t left = BytesLeftInStream(stream);
  source->dataSize = left < 0 ? 0 : start + left;
  source->pub.next_input_byte = nullptr;
  source->pub.bytes_in_buffer = 0;
  source->needsScanData = 0;
}

[[noreturn]] void ExitJpegOnError(j_common_ptr decoder) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(decoder->err);
  (*errors->pub.output_message)(decoder);
  std::longjmp(errors->jump, 1);
}

// A scan whose entropy data ends before its last block (a marker, or the end of the data, where bits are still
// needed) leaves rows the library would make up: all of them, for a few bytes that claim a huge size. While scan
// lines are still owed that warning fails the picture; other warnings are only reported.
void EmitJpegMessage(j_common_ptr decoder, int level) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(decoder->err);
  auto* source = reinterpret_cast<JpegSource*>(reinterpret_cast<j_decompress_ptr>(decoder)->src);
  if (level < 0 && errors->pub.msg_code == JWRN_HIT_MARKER && source != nullptr && source->needsScanData != 0)
    (*errors->pub.error_exit)(decoder);
  (*errors->standardEmit)(decoder, level);
}

}  // namespace

int LoadPngImage(DataStream* stream, BaseImage* image) {
  std::uint8_t signature[8];
  if (!ReadStreamExact(stream, signature, sizeof signature) || std::memcmp(signature, kPngSignature, 8) != 0 ||
      !SeekStream(stream, 0, 0))
    return -1;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return -1;
  }
  // Held outside the jump's frame, so that the error path frees them.
  png_bytep* volatile rows = nullptr;
  std::uint8_t* volatile pixels = nullptr;
  if (setjmp(png_jmpbuf(png)) != 0) {
    FreeMemory(rows);
    FreeMemory(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }

  PngStreamAdapter adapter;
  AttachPngStream(png, &adapter, stream);
  png_set_sig_bytes(png, 0);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);

  png_set_strip_16(png);
  png_set_packing(png);
  png_set_packswap(png);
  const bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if ((colorType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8) || hasTransparency) png_set_expand(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);  // png_read_image then runs every pass of an interlaced file
  png_read_update_info(png, info);

  const png_size_t rowBytes = png_get_rowbytes(png, info);
  const int channels = png_get_channels(png, info);
  if (width == 0 || height == 0 || width > kBaseImageMaxSide || height > kBaseImageMaxSide || rowBytes == 0 ||
      static_cast<unsigned long long>(rowBytes) * height > static_cast<unsigned long long>(kBaseImageMaxBytes))
    png_error(png, "Image too large");

  // The rows are decoded straight into the result buffer.
  pixels = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(rowBytes * height)));
  rows = static_cast<png_bytep*>(KV_ALLOC(static_cast<int>(sizeof(png_bytep) * height)));
  if (pixels == nullptr || rows == nullptr) png_error(png, "Out of memory");
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + y * rowBytes;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  FreeMemory(rows);
  rows = nullptr;

  PixelFormatInfo& format = image->Format;
  if (colorType == PNG_COLOR_TYPE_PALETTE && channels == 1) {
    InitPalette8PixelFormat(&format);
    std::memset(format.Palette, 0, sizeof format.Palette);
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0) {
      for (int i = 0; i < entries && i < 256; ++i) {
        format.Palette[i][0] = palette[i].blue;
        format.Palette[i][1] = palette[i].green;
        format.Palette[i][2] = palette[i].red;
        format.Palette[i][3] = 0;
      }
    }
  } else if (colorType != PNG_COLOR_TYPE_GRAY && colorType != PNG_COLOR_TYPE_GRAY_ALPHA) {
    InitRGB24PixelFormat(&format);
    if (channels == 4) InitARGB8PixelFormat(&format);
  } else if (rowBytes / 2 < width) {
    InitGray8PixelFormat(&format);
  } else {
    // Grey with alpha (or grey expanded by tRNS): two bytes a pixel, grey then alpha. Red, green and blue all
    // read the grey byte.
    InitPixelFormatFromMasks(&format, 16, 0xFF, 0xFF, 0xFF, 0xFF00, 0, 0, 0);
  }
  image->Width = static_cast<int>(width);
  image->Height = static_cast<int>(height);
  image->Pitch = static_cast<int>(rowBytes);
  image->Pixels = pixels;
  image->OwnsPixels = 1;
  pixels = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

int LoadJpegImage(DataStream* stream, BaseImage* image) {
  std::uint8_t first = 0;
  if (!ReadStreamExact(stream, &first, 1) || first != 0xFF || !SeekStream(stream, 0, 0)) return -1;

  jpeg_decompress_struct decoder;
  std::memset(&decoder, 0, sizeof decoder);
  JpegErrorManager errors;
  decoder.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ExitJpegOnError;
  errors.standardEmit = errors.pub.emit_message;
  errors.pub.emit_message = EmitJpegMessage;
  std::uint8_t* volatile pixels = nullptr;
  if (setjmp(errors.jump) != 0) {
    FreeMemory(pixels);
    jpeg_destroy_decompress(&decoder);
    return -1;
  }

  jpeg_create_decompress(&decoder);
  decoder.mem->max_memory_to_use = kJpegMemoryLimit;
  AttachJpegStream(&decoder, stream);
  jpeg_read_header(&decoder, TRUE);
  // Colour rows come out as blue, green, red, the order of the result, straight from the library.
  if (decoder.out_color_space == JCS_RGB) decoder.out_color_space = JCS_EXT_BGR;
  auto* source = reinterpret_cast<JpegSource*>(decoder.src);
  source->needsScanData = 1;
  jpeg_calc_output_dimensions(&decoder);
  const int width = static_cast<int>(decoder.output_width);
  const int height = static_cast<int>(decoder.output_height);
  const int components = decoder.out_color_components;
  // CMYK and YCCK files have four components; only grey and colour rows are turned into pictures.
  if (components != 1 && components != 3) ERREXIT(&decoder, JERR_CONVERSION_NOTIMPL);
  if (CheckBaseImageSize(width, height, components) != 0) ERREXIT(&decoder, JERR_WIDTH_OVERFLOW);
  jpeg_start_decompress(&decoder);
  if (decoder.output_components != components) ERREXIT(&decoder, JERR_CONVERSION_NOTIMPL);

  // The rows are decoded straight into the result buffer, which grows with the rows that really arrive: the
  // size in the header is only a claim until the data bears it out.
  const long long pitch = static_cast<long long>(width) * components;
  long long rowsHeld = 0;
  while (decoder.output_scanline < decoder.output_height) {
    if (decoder.output_scanline == rowsHeld) {
      const long long more = rowsHeld < 16 ? 16 : rowsHeld;
      rowsHeld = rowsHeld + more < height ? rowsHeld + more : height;
      auto* grown = static_cast<std::uint8_t*>(KV_REALLOC(pixels, static_cast<int>(pitch * rowsHeld)));
      if (grown == nullptr) ERREXIT1(&decoder, JERR_OUT_OF_MEMORY, 0);
      pixels = grown;
    }
    JSAMPROW row = pixels + static_cast<long long>(decoder.output_scanline) * pitch;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  source->needsScanData = 0;
  jpeg_finish_decompress(&decoder);

  if (components == 1)
    InitGray8PixelFormat(&image->Format);
  else
    InitRGB24PixelFormat(&image->Format);
  image->Width = width;
  image->Height = height;
  image->Pitch = static_cast<int>(pitch);
  image->Pixels = pixels;
  image->OwnsPixels = 1;
  pixels = nullptr;
  jpeg_destroy_decompress(&decoder);
  return 0;
}
