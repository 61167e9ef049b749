// Pictures from memory through the loader chain or one built-in reader, with the load options the first byte
// chooses (premultiply, transparent colour, mirror, DIB output). A loaded picture's every pixel byte is read and
// freed again; the engine's block count is unchanged after each input.
#include <cstring>

#include "FuzzSupport.h"
#include "Library/Main/KvImageLoad.h"

namespace {

int ReaderCount() {
  int n = 0;
  while (ImageLoaderTable[n] != nullptr) ++n;
  return n;
}

// Reads every byte of every row, so that a row shorter than the pitch claims is found.
unsigned SumRows(const std::uint8_t* pixels, long long pitch, int rows) {
  unsigned sum = 0;
  for (long long i = 0; i < pitch * rows; ++i) sum += pixels[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const std::uint8_t options = in.TakeByte();
  const std::uint8_t readerChoice = in.TakeByte();
  if (in.size > (1u << 22)) return 0;
  FuzzBlockCheck blocks;

  const int reader = readerChoice % (ReaderCount() + 1);  // 0: the whole chain
  if (reader != 0) {
    FuzzMemoryStream s(in.data, in.size);
    if (s.memory == nullptr) return 0;
    BaseImage image;
    std::memset(&image, 0, sizeof image);
    if (ImageLoaderTable[reader - 1](&s.stream, &image) == 0) {
      FUZZ_CHECK(image.Width > 0 && image.Height > 0 && image.Pixels != nullptr);
      if (image.Format.BlockFormat == 0) {
        FUZZ_CHECK(image.Pitch >= image.Width * image.Format.BytesPerPixel);
        volatile unsigned sum = SumRows(image.Pixels, image.Pitch, image.Height);
        (void)sum;
      }
      ReleaseBaseImage(&image);
    } else {
      FUZZ_CHECK(image.Pixels == nullptr || image.OwnsPixels == 0);
    }
    return 0;
  }

  ImageLoadParams params;
  InitImageLoadParams(&params);
  // A few bytes of run-length data may rightly describe a picture of up to 1 GiB; the load options convert it
  // pixel by pixel, which takes a minute under the sanitizers. They are tried on pictures of up to 4M pixels.
  {
    BaseImage plain;
    std::memset(&plain, 0, sizeof plain);
    if (LoadBaseImageWithParams(&params, nullptr, in.data, static_cast<int>(in.size), 1, 0, 0, &plain, nullptr,
                                nullptr) != 0)
      return 0;
    const long long area = static_cast<long long>(plain.Width) * plain.Height;
    ReleaseBaseImage(&plain);
    if (area > (1LL << 22)) return 0;
  }
  params.premultiplyAlpha = options & 1;
  params.useTransparentColor = (options >> 1) & 1;
  params.transparentColor = (options & 0x80) != 0 ? 0xFFFFFF : 0;
  const int mirror = (options >> 2) & 1;
  const int wantDib = (options >> 3) & 1;
  BaseImage image;
  std::memset(&image, 0, sizeof image);
  K_BITMAPINFO* info = nullptr;
  void* pixels = nullptr;
  if (LoadBaseImageWithParams(&params, nullptr, in.data, static_cast<int>(in.size), 1, wantDib, mirror, &image,
                              &info, &pixels) != 0)
    return 0;
  if (wantDib != 0) {
    FUZZ_CHECK(info != nullptr && pixels != nullptr);
    const K_BITMAPINFOHEADER& h = info->bmiHeader;
    const long long rows = h.biHeight < 0 ? -static_cast<long long>(h.biHeight) : h.biHeight;
    const long long stride = (static_cast<long long>(h.biWidth) * h.biBitCount + 31) / 32 * 4;
    volatile unsigned sum = SumRows(static_cast<const std::uint8_t*>(pixels), stride, static_cast<int>(rows));
    (void)sum;
    FreeMemory(info);
    FreeMemory(pixels);
    return 0;
  }
  FUZZ_CHECK(image.Width > 0 && image.Height > 0 && image.Pixels != nullptr);
  if (image.Format.BlockFormat == 0) {
    volatile unsigned sum = SumRows(image.Pixels, image.Pitch, image.Height);
    (void)sum;
  }
  ReleaseBaseImage(&image);
  return 0;
}
