// PNG loading through the engine's reader chain against libpng driven directly, on the same 1024x768 RGB file
// made here (gradients and noise, default compression). Both decode with the same transformations into one
// buffer of rows; the engine's load counts everything a game pays for: the chain, the stream and the copy.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../../tests/images/ImageFixtures.h"
#include "Library/Main/KvImageLoad.h"

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// The picture as a PNG file, made once with the image tests' writer.
const std::vector<std::uint8_t>& TestPicture() {
  static const std::vector<std::uint8_t> file = [] {
    std::mt19937 random(1);
    std::vector<Bytes> rows(kHeight, Bytes(kWidth * 3));
    for (int y = 0; y < kHeight; ++y) {
      Bytes& row = rows[y];
      for (int x = 0; x < kWidth; ++x) {
        const int noise = static_cast<int>(random() % 16);
        row[3 * x] = static_cast<std::uint8_t>(x / 4 + noise);
        row[3 * x + 1] = static_cast<std::uint8_t>(y / 3 + noise);
        row[3 * x + 2] = static_cast<std::uint8_t>((x + y) / 7 + noise);
      }
    }
    return MakePng(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8, rows);
  }();
  return file;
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

void LibpngDirect(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = TestPicture();
  std::vector<std::uint8_t> pixels(kWidth * 3 * kHeight);
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = pixels.data() + y * kWidth * 3;
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(LibpngDirect)->Unit(benchmark::kMillisecond);

void EngineLoadBaseImage(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = TestPicture();
  for (auto _ : state) {
    BaseImage image;
    if (LoadBaseImage(nullptr, file.data(), static_cast<int>(file.size()), 1, &image, 0) != 0) {
      state.SkipWithError("the engine refused the picture");
      return;
    }
    benchmark::DoNotOptimize(image.Pixels);
    ReleaseBaseImage(&image);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(EngineLoadBaseImage)->Unit(benchmark::kMillisecond);

}  // namespace
