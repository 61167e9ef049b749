// PNG loading through the engine's reader chain against libpng driven directly, on the same 1024x768 file made
// here (gradients and noise, default compression), once RGB and once RGBA. Both decode with the same
// transformations (blue first, 8 bits a sample) into rows; the engine's load counts everything a game pays for: the
// chain, the stream and the copy. Both sides' pixels are compared once, then the two are timed in turns (see
// ../BenchTurns.h; "ratio" is libpng's time over the engine's).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../../tests/images/ImageFixtures.h"
#include "../BenchTurns.h"
#include "Library/Main/KvImageLoad.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// The picture as a PNG file of 3 (RGB) or 4 (RGBA) channels, made with the image tests' writer.
std::vector<std::uint8_t> MakePicture(int channels) {
  std::mt19937 random(1);
  std::vector<Bytes> rows(kHeight, Bytes(kWidth * channels));
  for (int y = 0; y < kHeight; ++y) {
    Bytes& row = rows[y];
    for (int x = 0; x < kWidth; ++x) {
      const int noise = static_cast<int>(random() % 16);
      std::uint8_t* px = &row[channels * x];
      px[0] = static_cast<std::uint8_t>(x / 4 + noise);
      px[1] = static_cast<std::uint8_t>(y / 3 + noise);
      px[2] = static_cast<std::uint8_t>((x + y) / 7 + noise);
      if (channels == 4) px[3] = static_cast<std::uint8_t>((x ^ y) + noise);
    }
  }
  return MakePng(kWidth, kHeight, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8, rows);
}

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size, position;
};
void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->position < length) png_error(png, "short");
  std::memcpy(out, reader->data + reader->position, length);
  reader->position += length;
}

// libpng into rows of channels bytes a pixel, in a new block as a loader returns it (the engine's load allocates
// its pixels too); with keep set the pixels are copied there.
void LibpngDecode(const std::vector<std::uint8_t>& file, int channels, std::vector<std::uint8_t>* keep) {
  const std::size_t rowBytes = static_cast<std::size_t>(kWidth) * channels;
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[rowBytes * kHeight]);
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = pixels.get() + y * rowBytes;
  MemoryReader reader{file.data(), file.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, ReadFromMemory);
  png_read_info(png, info);
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_packswap(png);
  png_set_bgr(png);
  png_read_update_info(png, info);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  benchmark::DoNotOptimize(pixels.get());
  if (keep != nullptr) keep->assign(pixels.get(), pixels.get() + rowBytes * kHeight);
}

// The engine's load; with compare set, its rows are checked against the pixels libpng gave.
bool EngineDecode(const std::vector<std::uint8_t>& file, int channels, const std::vector<std::uint8_t>* compare) {
  BaseImage image;
  if (LoadBaseImage(nullptr, file.data(), static_cast<int>(file.size()), 1, &image, 0) != 0) return false;
  bool same = true;
  if (compare != nullptr) {
    const std::size_t rowBytes = static_cast<std::size_t>(kWidth) * channels;
    same = image.Width == kWidth && image.Height == kHeight && image.Pitch >= static_cast<int>(rowBytes);
    for (int y = 0; same && y < kHeight; ++y)
      same = std::memcmp(image.Pixels + static_cast<std::size_t>(y) * image.Pitch,
                         compare->data() + y * rowBytes, rowBytes) == 0;
  }
  benchmark::DoNotOptimize(image.Pixels);
  ReleaseBaseImage(&image);
  return same;
}

void BM_PngAgainstLibpng(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> file = MakePicture(channels);
  std::vector<std::uint8_t> pixels;
  LibpngDecode(file, channels, &pixels);
  if (!EngineDecode(file, channels, &pixels)) {
    state.SkipWithError("the engine's pixels differ from libpng's");
    return;
  }
  benchturns::TakeTurns(
      state, static_cast<double>(kWidth) * kHeight, [&] { EngineDecode(file, channels, nullptr); },
      [&] { LibpngDecode(file, channels, nullptr); });
}
BENCHMARK(BM_PngAgainstLibpng)->Arg(3)->Arg(4)->ArgName("channels")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
