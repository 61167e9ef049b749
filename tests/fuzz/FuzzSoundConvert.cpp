// Sound conversion of outside data: every method the first byte leaves enabled, 8- or 16-bit Ogg output, the
// whole conversion and then a piecewise one with seeks the input chooses. No conversion delivers more than its
// announced size; a whole conversion delivers all of it wherever the data holds that much (plain PCM, whose size
// is the stream's; float samples in whole frames; PCM in memory; Ogg Vorbis that the library decodes that far
// from the start without a hole); and the engine's block count is unchanged after each input.
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Library/Main/KvSoundConvert.h"

namespace {

struct MemoryFile {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

std::size_t ReadMemory(void* buffer, std::size_t elementSize, std::size_t count, void* source) {
  auto* f = static_cast<MemoryFile*>(source);
  std::size_t n = elementSize * count < f->size - f->position ? elementSize * count : f->size - f->position;
  std::memcpy(buffer, f->data + f->position, n);
  f->position += n;
  return elementSize == 0 ? 0 : n / elementSize;
}

int SeekMemory(void* source, ogg_int64_t offset, int origin) {
  auto* f = static_cast<MemoryFile*>(source);
  const ogg_int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<ogg_int64_t>(f->position)
                                                                      : static_cast<ogg_int64_t>(f->size);
  if (base + offset < 0 || base + offset > static_cast<ogg_int64_t>(f->size)) return -1;
  f->position = static_cast<std::size_t>(base + offset);
  return 0;
}

long TellMemory(void* source) { return static_cast<long>(static_cast<MemoryFile*>(source)->position); }

// Whether the library, reading the data from its first byte as the conversion does, gives `bytes` bytes of
// samples in the conversion's layout before any hole, error or end.
bool OggDecodesTo(const std::uint8_t* data, std::size_t size, int bytesPerSample, long long bytes) {
  MemoryFile file{data, size, 0};
  const ov_callbacks callbacks = {ReadMemory, SeekMemory, nullptr, TellMemory};
  OggVorbis_File vf;
  if (ov_open_callbacks(&file, &vf, nullptr, 0, callbacks) != 0) return false;
  bool started = true;
  if (ov_streams(&vf) > 1 || ov_pcm_tell(&vf) != 0) started = ov_raw_seek(&vf, 0) == 0;
  long long decoded = 0;
  std::vector<char> buffer(4096);
  while (started && decoded < bytes) {
    int section = 0;
    const long n = ov_read(&vf, buffer.data(), static_cast<int>(buffer.size()), 0, bytesPerSample,
                           bytesPerSample == 1 ? 0 : 1, &section);
    if (n <= 0) break;
    decoded += n;
  }
  ov_clear(&vf);
  return decoded >= bytes;
}

// Whether the data holds the announced size of the open conversion.
bool AnnouncedSizeReachable(const SoundConvertRecord& record, const std::uint8_t* data, std::size_t size,
                            int announced) {
  switch (record.Method) {
    case kSoundConvertMethodWave:
      // The data size is clamped to the stream; float samples become 16-bit ones frame by frame.
      return record.Wave.SourceFormat.wFormatTag == K_WAVE_FORMAT_PCM ||
             record.DataSize % record.Wave.SourceFormat.nBlockAlign == 0;
    case kSoundConvertMethodMemoryPcm:
      return true;
    case kSoundConvertMethodOgg:
      return OggDecodesTo(data, size, record.Ogg.BytesPerSample, announced);
    default:
      return false;  // ACM: the codec's estimate may exceed what it produces
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const std::uint8_t options = in.TakeByte();
  const int disableMask = options & 0x1F;
  const int bytesPerSample = (options & 0x20) != 0 ? 1 : 2;
  const int piece = 1 + in.TakeByte() * 37;
  const std::uint32_t seeks[2] = {in.TakeU32(), in.TakeU32()};
  if (in.size > (1u << 20)) return 0;
  FuzzBlockCheck blocks;
  FuzzMemoryStream s(in.data, in.size);
  if (s.memory == nullptr) return 0;
  SoundConvertRecord record;
  if (OpenSoundConversion(&record, &s.stream, disableMask, bytesPerSample, (options & 0x40) != 0) != 0) return 0;
  const int announced = GetConvertedSize(&record);
  FUZZ_CHECK(announced >= 0);
  K_WAVEFORMATEX format;
  GetConvertedFormat(&record, &format);
  FUZZ_CHECK(format.nBlockAlign > 0);

  K_WAVEFORMATEX wholeFormat;
  void* block = nullptr;
  int wholeSize = -1;
  if (ConvertWholeSound(&record, &wholeFormat, &block, &wholeSize) == 0) {
    FUZZ_CHECK(wholeSize >= 0 && wholeSize <= announced);
    FUZZ_CHECK(wholeSize == announced || !AnnouncedSizeReachable(record, in.data, in.size, announced));
    FreeMemory(block);
  }

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(piece));
  const long long frames = announced / format.nBlockAlign;
  for (int round = 0; round < 3; ++round) {
    const long long frame = round == 0 ? 0 : static_cast<long long>(seeks[round - 1] % (frames + 2));
    if (SeekConversion(&record, static_cast<int>(frame)) != 0) continue;
    // Where delivery goes on from: the frame sought, or where it stood when the seek was within the dead band.
    const long long start = record.OutputPosition;
    long long delivered = 0;
    for (int i = 0; i < 4096; ++i) {
      const int n = ConvertSoundBytes(&record, buffer.data(), piece);
      FUZZ_CHECK(n >= 0 && n <= piece);
      if (n == 0) break;
      delivered += n;
    }
    // Never past the announced end (a seek beyond it delivers nothing).
    FUZZ_CHECK(delivered <= (announced > start ? announced - start : 0));
  }
  CloseConversion(&record);
  return 0;
}
