// Sound conversion of outside data: every method the first byte leaves enabled, 8- or 16-bit Ogg output, the
// whole conversion and then a piecewise one with seeks the input chooses. No conversion delivers more than its
// announced size, and the engine's block count is unchanged after each input.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "Library/Main/KvSoundConvert.h"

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
