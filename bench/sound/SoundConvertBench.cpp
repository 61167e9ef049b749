// Whole conversion of a 60-second 44.1 kHz stereo Ogg Vorbis sound to 16-bit PCM, against a plain vorbisfile
// loop over the same bytes: the conversion's own cost is the difference. Both outputs are compared once, then the
// two are timed in turns (see ../BenchTurns.h; "ratio" is the plain loop's time over the engine's).
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvert.h"
#include "../BenchTurns.h"
#include "OggFixture.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;

const std::vector<unsigned char>& SixtySecondOgg() {
  static const std::vector<unsigned char> bytes = EncodeOggVorbisFixture({{2, kRate, kRate * kSeconds}}, 0.4f);
  return bytes;
}

struct PlainSource {
  const std::vector<unsigned char>* bytes;
  std::size_t position;
};

size_t PlainRead(void* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<PlainSource*>(source);
  const std::size_t n = std::min(s->bytes->size() - s->position, size * count);
  std::memcpy(buffer, s->bytes->data() + s->position, n);
  s->position += n;
  return size == 0 ? 0 : n / size;
}

int PlainSeek(void* source, ogg_int64_t offset, int origin) {
  auto* s = static_cast<PlainSource*>(source);
  const long long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<long long>(s->position)
                                                                     : static_cast<long long>(s->bytes->size());
  const long long target = base + offset;
  if (target < 0 || target > static_cast<long long>(s->bytes->size())) return -1;
  s->position = static_cast<std::size_t>(target);
  return 0;
}

long PlainTell(void* source) { return static_cast<long>(static_cast<PlainSource*>(source)->position); }

// The plain loop: vorbisfile's 16-bit little-endian samples into one block; false when vorbisfile refuses.
bool PlainDecode(std::vector<char>& pcm) {
  const std::vector<unsigned char>& ogg = SixtySecondOgg();
  pcm.resize(static_cast<std::size_t>(kRate) * kSeconds * 4);
  PlainSource source{&ogg, 0};
  OggVorbis_File vf;
  const ov_callbacks callbacks = {PlainRead, PlainSeek, nullptr, PlainTell};
  if (ov_open_callbacks(&source, &vf, nullptr, 0, callbacks) != 0) return false;
  std::size_t total = 0;
  for (;;) {
    int section = 0;
    const long n = ov_read(&vf, pcm.data() + total, static_cast<int>(std::min<std::size_t>(4096, pcm.size() - total)),
                           0, 2, 1, &section);
    if (n == OV_HOLE) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ov_clear(&vf);
  pcm.resize(total);
  return true;
}

// The engine's whole conversion; with keep set, its samples are copied there. False when it refuses.
bool EngineDecode(std::vector<char>* keep) {
  const std::vector<unsigned char>& ogg = SixtySecondOgg();
  MemoryStream* memory = CreateMemoryStream(ogg.data(), static_cast<int>(ogg.size()));
  DataStream stream{*GetMemoryStreamFunctions(), memory};
  SoundConvertRecord record;
  if (OpenSoundConversion(&record, &stream, 0, 2, 0) != 0) {
    CloseMemoryStream(memory);
    return false;
  }
  K_WAVEFORMATEX format{};
  void* block = nullptr;
  int size = 0;
  ConvertWholeSound(&record, &format, &block, &size);
  benchmark::DoNotOptimize(block);
  if (keep != nullptr && block != nullptr) keep->assign(static_cast<char*>(block), static_cast<char*>(block) + size);
  FreeMemory(block);
  CloseConversion(&record);
  CloseMemoryStream(memory);
  return true;
}

void BM_OggAgainstVorbisfile(benchmark::State& state) {
  std::vector<char> plain, ours;
  if (!PlainDecode(plain) || !EngineDecode(&ours)) {
    state.SkipWithError("the fixture was refused");
    return;
  }
  if (plain != ours) {
    state.SkipWithError("the engine's samples differ from vorbisfile's");
    return;
  }
  std::vector<char> pcm;
  benchturns::TakeTurns(state, static_cast<double>(kRate) * kSeconds, [&] { EngineDecode(nullptr); },
                        [&] { PlainDecode(pcm); });
}
BENCHMARK(BM_OggAgainstVorbisfile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
