// Sound conversion to PCM: the framework (method order, buffered delivery, seeking, whole conversion) and the WAVE
// method for PCM and 32-bit IEEE float samples. The Ogg Vorbis method lives in KvUseCLibOgg.cpp.
//
// Depends on: the stream operations of KvFile (the record copies the caller's DataStream and calls only Tell,
// Seek, Read and Eof), the tracked allocator (every block tagged with this module), the msacm32 group at the end of
// the run-time Windows function table, which this module loads at engine start-up and releases at shut-down.
//
// Sound files are outside input. Every method's output format passes IsAcceptedOutput before it is kept: tag 1,
// 1 to 8 channels, 8/16/24/32 bits, block align = channels x bits / 8, 1000 to 384000 Hz, and a total size that
// fits in 31 bits. The sound buffers, the mixer and the duration queries divide by these values.
#include "Library/Main/KvSoundConvert.h"

#include <climits>
#include <cstring>

#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Kernel/KKernel.h"

namespace {

constexpr int kMinOutputRate = 1000;
constexpr int kMaxOutputRate = 384000;
constexpr int kMaxOutputChannels = 8;
constexpr int kOggOutputBufferBytes = 4096;
constexpr int kSeekDeadBandBytes = 15;  // seeks this close to the output position are skipped

// Every block of the conversion is listed under the module's name.
void* AllocateConvertMemory(int size, int line) { return AllocateMemory(size, "KvSoundConvert", line); }

struct ChunkHeader {
  char Id[4];
  K_DWORD Size;
};

K_WORD ReadU16LE(const unsigned char* p) { return static_cast<K_WORD>(p[0] | (p[1] << 8)); }

K_DWORD ReadU32LE(const unsigned char* p) {
  return static_cast<K_DWORD>(p[0]) | (static_cast<K_DWORD>(p[1]) << 8) | (static_cast<K_DWORD>(p[2]) << 16) |
         (static_cast<K_DWORD>(p[3]) << 24);
}

bool IdIs(const char* id, const char* expected) { return std::memcmp(id, expected, 4) == 0; }

// Tag, channels, bits, block align and rate of an output format; the total size is checked by the caller.
bool IsAcceptedOutputLayout(const K_WAVEFORMATEX& f) {
  if (f.wFormatTag != K_WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > kMaxOutputChannels) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
    return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  return f.nSamplesPerSec >= static_cast<K_DWORD>(kMinOutputRate) &&
         f.nSamplesPerSec <= static_cast<K_DWORD>(kMaxOutputRate);
}

// A header read that delivers fewer than 8 bytes ends the walk.
bool ReadChunkHeader(SoundConvertRecord* record, ChunkHeader* header) {
  unsigned char bytes[8];
  if (ReadConvertStream(record, bytes, sizeof bytes) != sizeof bytes) return false;
  std::memcpy(header->Id, bytes, 4);
  header->Size = ReadU32LE(bytes + 4);
  return true;
}

bool SkipStreamBytes(SoundConvertRecord* record, long long bytes) {
  return SeekConvertStream(record, bytes, 1) == 0;
}

bool IsFloatWave(const SoundConvertRecord* record) {
  return record->Wave.SourceFormat.wFormatTag == K_WAVE_FORMAT_IEEE_FLOAT;
}

// Total output bytes of an open method, computed wide so that the caller can refuse what does not fit in an int.
long long ComputeConvertedSize(SoundConvertRecord* record) {
  switch (record->Method) {
    case kSoundConvertMethodWave:
      // Float sources hold 32-bit samples that become 16-bit ones.
      return IsFloatWave(record) ? record->DataSize / (record->Wave.SourceFormat.wBitsPerSample / 16)
                                 : record->DataSize;
    case kSoundConvertMethodOgg:
      return record->DataSize;
    case kSoundConvertMethodAcm:
      return GetAcmPcmSize(record);
    case kSoundConvertMethodMemoryPcm:
      return GetMemoryPcmSize(record);
    default:
      return 0;
  }
}

bool IsAcceptedOutput(SoundConvertRecord* record) {
  if (!IsAcceptedOutputLayout(record->Format)) return false;
  const long long size = ComputeConvertedSize(record);
  return size >= 0 && size <= INT_MAX;
}

int DecodeBlock(SoundConvertRecord* record) {
  switch (record->Method) {
    case kSoundConvertMethodWave:
      return DecodeWaveBlock(record);
    case kSoundConvertMethodOgg:
      return DecodeOggBlock(record);
    case kSoundConvertMethodAcm:
      return DecodeAcmBlock(record);
    case kSoundConvertMethodMemoryPcm:
      return DecodeMemoryPcmBlock(record);
    default:
      return -1;
  }
}

int CloseMethod(SoundConvertRecord* record) {
  switch (record->Method) {
    case kSoundConvertMethodWave:
      return CloseWaveConversion(record);
    case kSoundConvertMethodOgg:
      return CloseOggConversion(record);
    case kSoundConvertMethodAcm:
      return CloseAcmConversion(record);
    case kSoundConvertMethodMemoryPcm:
      return CloseMemoryPcmConversion(record);
    default:
      return 0;
  }
}

// Runs one method's open and the output check; a method whose format fails the check is closed again.
bool TryMethod(SoundConvertRecord* record, int (*open)(SoundConvertRecord*)) {
  record->Method = kSoundConvertMethodNone;
  if (open(record) != 0) {
    record->Method = kSoundConvertMethodNone;
    return false;
  }
  if (!IsAcceptedOutput(record)) {
    CloseMethod(record);
    record->Method = kSoundConvertMethodNone;
    return false;
  }
  // Every buffer and duration downstream relies on this value; the header's own is not trusted.
  record->Format.nAvgBytesPerSec = static_cast<K_DWORD>(record->Format.nBlockAlign) * record->Format.nSamplesPerSec;
  return true;
}

void RewindStream(SoundConvertRecord* record) { SeekConvertStream(record, 0, 0); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The record's stream

long long TellConvertStream(SoundConvertRecord* record) { return record->Stream.functions.Tell(record->Stream.data); }

int SeekConvertStream(SoundConvertRecord* record, long long offset, int origin) {
  return record->Stream.functions.Seek(record->Stream.data, offset, origin);
}

std::size_t ReadConvertStream(SoundConvertRecord* record, void* buffer, std::size_t bytes) {
  if (bytes == 0) return 0;
  return record->Stream.functions.Read(buffer, 1, bytes, record->Stream.data);
}

int CheckConvertStreamEof(SoundConvertRecord* record) { return record->Stream.functions.Eof(record->Stream.data); }

short ConvertFloatSampleToPcm16(float sample) {
  const float v = sample * 32768.0f;
  if (!(v == v)) return 0;  // NaN has no integer value
  // Truncation toward zero then clamping: comparing before the cast gives the same result and keeps the cast
  // inside the int range.
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<short>(static_cast<int>(v));
}

// ---------------------------------------------------------------------------------------------------------------
// WAVE method

int OpenWaveConversion(SoundConvertRecord* record) {
  record->Wave = SoundConvertWaveArea{};

  // "RIFF", its size (not used), "WAVE".
  ChunkHeader header;
  if (!ReadChunkHeader(record, &header) || !IdIs(header.Id, "RIFF")) return -1;
  char form[4];
  if (ReadConvertStream(record, form, sizeof form) != sizeof form || !IdIs(form, "WAVE")) return -1;

  // At most one "bext" may stand before "fmt "; it is skipped by its size alone.
  if (!ReadChunkHeader(record, &header)) return -1;
  if (IdIs(header.Id, "bext")) {
    if (!SkipStreamBytes(record, header.Size) || !ReadChunkHeader(record, &header)) return -1;
  }
  if (!IdIs(header.Id, "fmt ")) return -1;

  // Fields up to bits per sample need 16 bytes; the extra size is read when the chunk has it. The rest of the
  // chunk, and its pad byte when its size is odd, is skipped so that the walk lands on the next header.
  if (header.Size < 16) return -1;
  unsigned char fmt[18] = {};
  const std::size_t fmtRead = header.Size >= 18 ? 18 : 16;
  if (ReadConvertStream(record, fmt, fmtRead) != fmtRead) return -1;
  const long long fmtRest = static_cast<long long>(header.Size) - static_cast<long long>(fmtRead) + (header.Size & 1);
  if (fmtRest > 0 && !SkipStreamBytes(record, fmtRest)) return -1;

  K_WAVEFORMATEX source{};
  source.wFormatTag = ReadU16LE(fmt + 0);
  source.nChannels = ReadU16LE(fmt + 2);
  source.nSamplesPerSec = ReadU32LE(fmt + 4);
  source.nAvgBytesPerSec = ReadU32LE(fmt + 8);
  source.nBlockAlign = ReadU16LE(fmt + 12);
  source.wBitsPerSample = ReadU16LE(fmt + 14);
  source.cbSize = ReadU16LE(fmt + 16);
  // Channels and block align are divisors below.
  if (source.nChannels < 1 || source.nBlockAlign < 1) return -1;

  record->Format = K_WAVEFORMATEX{};
  if (source.wFormatTag == K_WAVE_FORMAT_PCM) {
    record->Format = source;
    if (header.Size == 16) {
      // A plain 16-byte PCM record: the sample width follows from the block align (integer division first).
      record->Format.wBitsPerSample = static_cast<K_WORD>((source.nBlockAlign / source.nChannels) * 8);
      record->Format.cbSize = 0;
    }
  } else if (source.wFormatTag == K_WAVE_FORMAT_IEEE_FLOAT) {
    // Only 32-bit floats, one per channel and frame: other widths would be misread and divide by zero.
    if (source.wBitsPerSample != 32 || source.nBlockAlign != 4 * source.nChannels) return -1;
    K_WAVEFORMATEX& out = record->Format;
    out.wFormatTag = K_WAVE_FORMAT_PCM;
    out.nChannels = source.nChannels;
    out.nSamplesPerSec = source.nSamplesPerSec;
    out.wBitsPerSample = 16;
    out.nBlockAlign = static_cast<K_WORD>(source.nChannels * 2);
    out.nAvgBytesPerSec = out.nBlockAlign * out.nSamplesPerSec;
    out.cbSize = 0;
    // The work buffer holds one second sized from channels and rate, which must pass the output check first.
    if (!IsAcceptedOutputLayout(out)) return -1;
    const int floatBytes = static_cast<int>(4u * source.nChannels * source.nSamplesPerSec);
    record->Wave.FloatBuffer = static_cast<unsigned char*>(AllocateConvertMemory(floatBytes, __LINE__));
    if (record->Wave.FloatBuffer == nullptr) return -1;
    record->Wave.FloatBufferSize = floatBytes;
  } else {
    return -1;
  }
  record->Wave.SourceFormat = source;

  // Walk the chunks up to "data", each skipped with its pad byte.
  bool found = false;
  while (CheckConvertStreamEof(record) == 0) {
    if (!ReadChunkHeader(record, &header)) break;
    if (IdIs(header.Id, "data")) {
      found = true;
      break;
    }
    if (!SkipStreamBytes(record, static_cast<long long>(header.Size) + (header.Size & 1))) break;
  }
  if (!found || CheckConvertStreamEof(record) != 0) {
    CloseWaveConversion(record);
    return -1;
  }

  // The data size is clamped to what the stream holds after the data position, so nothing reads or allocates by
  // a claim the stream cannot back.
  const long long dataPosition = TellConvertStream(record);
  long long available = 0;
  if (dataPosition >= 0 && SeekConvertStream(record, 0, 2) == 0) {
    const long long end = TellConvertStream(record);
    if (end > dataPosition) available = end - dataPosition;
  }
  if (dataPosition < 0 || SeekConvertStream(record, dataPosition, 0) != 0) {
    CloseWaveConversion(record);
    return -1;
  }
  record->DataPosition = dataPosition;
  record->DataSize = header.Size < available ? static_cast<long long>(header.Size) : available;
  record->Method = kSoundConvertMethodWave;
  return 0;
}

int DecodeWaveBlock(SoundConvertRecord* record) {
  const long long position = TellConvertStream(record) - record->DataPosition;
  if (position < 0 || position >= record->DataSize) return -1;
  const long long remaining = record->DataSize - position;

  if (!IsFloatWave(record)) {
    const std::size_t want = static_cast<std::size_t>(
        remaining < record->OutputBufferSize ? remaining : static_cast<long long>(record->OutputBufferSize));
    const std::size_t got = ReadConvertStream(record, record->OutputBuffer, want);
    record->ValidBytes = static_cast<int>(got <= want ? got : want);
    return record->ValidBytes > 0 ? 0 : -1;
  }

  const std::size_t want = static_cast<std::size_t>(
      remaining < record->Wave.FloatBufferSize ? remaining : static_cast<long long>(record->Wave.FloatBufferSize));
  std::size_t got = ReadConvertStream(record, record->Wave.FloatBuffer, want);
  if (got > want) got = want;
  if (got == 0) return -1;
  const int sourceAlign = record->Wave.SourceFormat.nBlockAlign;
  const int channels = record->Wave.SourceFormat.nChannels;
  const int outputAlign = record->Format.nBlockAlign;
  int frames = static_cast<int>(got / static_cast<std::size_t>(sourceAlign));
  if (frames > record->OutputBufferSize / outputAlign) frames = record->OutputBufferSize / outputAlign;
  const unsigned char* src = record->Wave.FloatBuffer;
  unsigned char* dst = record->OutputBuffer;
  for (int i = 0; i < frames * channels; ++i) {
    const K_DWORD bits = ReadU32LE(src + 4 * i);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const short v = ConvertFloatSampleToPcm16(f);
    dst[2 * i] = static_cast<unsigned char>(v & 0xFF);
    dst[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  }
  record->ValidBytes = frames * outputAlign;
  return 0;
}

int SeekWaveConversion(SoundConvertRecord* record, int frame) {
  SeekConvertStream(record,
                    record->DataPosition + static_cast<long long>(frame) * record->Wave.SourceFormat.nBlockAlign, 0);
  record->OutputPosition = static_cast<long long>(frame) * record->Format.nBlockAlign;
  record->ValidBytes = 0;
  record->ReadOffset = 0;
  return 0;
}

int GetWavePcmSize(SoundConvertRecord* record) { return static_cast<int>(ComputeConvertedSize(record)); }

int CloseWaveConversion(SoundConvertRecord* record) {
  FreeMemory(record->Wave.FloatBuffer);
  record->Wave.FloatBuffer = nullptr;
  record->Wave.FloatBufferSize = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Framework

// The msacm32 group of the function table is either empty or fully loaded (flag 1, every entry set).
#define KV_SOUND_CONVERT_CLEAR_ACM_ENTRY(name, type) WinApi.name = nullptr;

int InitializeSoundDecoding() {
  if (WinApi.SoundConversionLoaded == 1) return -1;
  if (WinApi.Msacm32Module != nullptr) {
    WinApi.SoundConversionLoaded = 1;
    return 0;
  }
  WinApi.Msacm32Module = K_LoadLibraryA("msacm32.dll");
  if (WinApi.Msacm32Module == nullptr) return -1;
  struct Entry {
    const char* name;
    K_FARPROC* slot;
  };
  const Entry entries[] = {
      {"acmFormatSuggest", &WinApi.acmFormatSuggest},
      {"acmStreamOpen", &WinApi.acmStreamOpen},
      {"acmStreamClose", &WinApi.acmStreamClose},
      {"acmMetrics", &WinApi.acmMetrics},
      {"acmStreamPrepareHeader", &WinApi.acmStreamPrepareHeader},
      {"acmStreamConvert", &WinApi.acmStreamConvert},
      {"acmStreamUnprepareHeader", &WinApi.acmStreamUnprepareHeader},
      {"acmStreamSize", &WinApi.acmStreamSize},
  };
  for (const Entry& e : entries) {
    *e.slot = K_GetProcAddress(WinApi.Msacm32Module, e.name);
    if (*e.slot == nullptr) {
      K_FreeLibrary(WinApi.Msacm32Module);
      WinApi.Msacm32Module = nullptr;
      KV_WINAPI_MSACM32(KV_SOUND_CONVERT_CLEAR_ACM_ENTRY)
      return -1;
    }
  }
  WinApi.SoundConversionLoaded = 1;
  return 0;
}

int TerminateSoundDecoding() {
  if (WinApi.SoundConversionLoaded == 0) return -1;
  if (WinApi.Msacm32Module != nullptr) {
    K_FreeLibrary(WinApi.Msacm32Module);
    WinApi.Msacm32Module = nullptr;
    KV_WINAPI_MSACM32(KV_SOUND_CONVERT_CLEAR_ACM_ENTRY)
  }
  WinApi.SoundConversionLoaded = 0;
  return 0;
}

int OpenSoundConversion(SoundConvertRecord* record, const DataStream* stream, int disableMask,
                        int oggBytesPerSample, int movieAudio) {
  record->MovieAudio = movieAudio;
  record->OggBytesPerSample = oggBytesPerSample;
  record->Stream = *stream;
  record->Opened = 0;
  record->OutputBuffer = nullptr;
  RewindStream(record);

  bool accepted = false;
  if (!(disableMask & kSoundConvertDisableWave)) {
    accepted = TryMethod(record, OpenWaveConversion);
    if (!accepted) RewindStream(record);
  }
  if (!accepted && !(disableMask & kSoundConvertDisableAcmWave)) {
    accepted = TryMethod(record, OpenAcmWaveConversion);
    if (!accepted) RewindStream(record);
  }
  if (!accepted && !(disableMask & kSoundConvertDisableOgg)) {
    accepted = TryMethod(record, OpenOggConversion);
    if (!accepted) RewindStream(record);
  }
  // MP3 by ACM positions the stream itself, and so does the filter-graph method after it: no rewind between.
  if (!accepted && !(disableMask & kSoundConvertDisableAcmMp3)) accepted = TryMethod(record, OpenAcmMp3Conversion);
  if (!accepted && !(disableMask & kSoundConvertDisableGraphMp3))
    accepted = TryMethod(record, ConvertMp3ThroughGraph);
  if (!accepted) return -1;

  record->EndOfData = 0;
  if (record->Method == kSoundConvertMethodOgg) {
    record->OutputBufferSize = kOggOutputBufferBytes;
  } else if (record->Method == kSoundConvertMethodAcm) {
    record->OutputBufferSize = record->Acm.OutputBufferBytes;
  } else {
    record->OutputBufferSize = static_cast<int>(record->Format.nAvgBytesPerSec);
  }
  record->OutputBuffer = static_cast<unsigned char*>(AllocateConvertMemory(record->OutputBufferSize, __LINE__));
  if (record->OutputBuffer == nullptr) {
    CloseMethod(record);
    record->Method = kSoundConvertMethodNone;
    return -1;
  }
  record->ValidBytes = 0;
  record->ReadOffset = 0;
  record->OutputPosition = 0;
  record->Opened = 1;
  return 0;
}

int GetConvertedFormat(SoundConvertRecord* record, K_WAVEFORMATEX* format) {
  *format = record->Format;
  return 0;
}

int GetConvertedSize(SoundConvertRecord* record) {
  if (record->Opened == 0) return 0;
  switch (record->Method) {
    case kSoundConvertMethodWave:
      return GetWavePcmSize(record);
    case kSoundConvertMethodOgg:
      return GetOggPcmSize(record);
    case kSoundConvertMethodAcm:
      return GetAcmPcmSize(record);
    case kSoundConvertMethodMemoryPcm:
      return GetMemoryPcmSize(record);
    default:
      return 0;
  }
}

int ConvertSoundBytes(SoundConvertRecord* record, void* destination, int count) {
  if (record->Opened == 0) return -1;
  if (record->EndOfData != 0 || count <= 0) return 0;
  // Never past the announced size: buffers downstream are made by it, and an Ogg file's pages may claim fewer
  // samples than they hold.
  const long long left = GetConvertedSize(record) - record->OutputPosition;
  if (left <= 0) {
    record->EndOfData = 1;
    return 0;
  }
  if (count > left) count = static_cast<int>(left);
  unsigned char* out = static_cast<unsigned char*>(destination);
  int delivered = 0;
  while (delivered < count) {
    if (record->ValidBytes == 0) {
      record->ReadOffset = 0;
      if (DecodeBlock(record) != 0 || record->ValidBytes <= 0) {
        record->ValidBytes = 0;
        record->EndOfData = 1;
        return delivered;
      }
    }
    const int n = count - delivered < record->ValidBytes ? count - delivered : record->ValidBytes;
    std::memcpy(out + delivered, record->OutputBuffer + record->ReadOffset, static_cast<std::size_t>(n));
    record->ValidBytes -= n;
    record->ReadOffset += n;
    record->OutputPosition += n;
    delivered += n;
  }
  if (record->OutputPosition >= GetConvertedSize(record)) record->EndOfData = 1;
  return delivered;
}

int SeekConversion(SoundConvertRecord* record, int frame) {
  if (record->Opened == 0) return -1;
  const long long target = static_cast<long long>(frame) * record->Format.nBlockAlign;
  const long long distance = target - record->OutputPosition;
  // A seek this close changes nothing, not even the end flag.
  if (distance >= -kSeekDeadBandBytes && distance <= kSeekDeadBandBytes) return 0;
  int result;
  switch (record->Method) {
    case kSoundConvertMethodWave:
      result = SeekWaveConversion(record, frame);
      break;
    case kSoundConvertMethodOgg:
      result = SeekOggConversion(record, frame);
      break;
    case kSoundConvertMethodAcm:
      result = SeekAcmConversion(record, frame);
      break;
    case kSoundConvertMethodMemoryPcm:
      result = SeekMemoryPcmConversion(record, frame);
      break;
    default:
      result = -1;
      break;
  }
  if (result == 0) record->EndOfData = 0;
  return result;
}

int ConvertWholeSound(SoundConvertRecord* record, K_WAVEFORMATEX* format, void** block, int* size) {
  if (record->Opened == 0) return -1;
  int total = GetConvertedSize(record);
  auto* data = static_cast<unsigned char*>(AllocateConvertMemory(total, __LINE__));
  if (data == nullptr) return -1;
  if (SeekConversion(record, 0) != 0) {
    FreeMemory(data);
    return -1;
  }
  if (record->Method == kSoundConvertMethodWave && !IsFloatWave(record)) {
    // Plain PCM in one Read, from the data position whatever the dead band left the stream at. The data size is
    // clamped to the stream at open, so the read fills the block; a stream that still delivers less leaves
    // silence rather than stale memory.
    SeekConvertStream(record, record->DataPosition, 0);
    std::size_t got = ReadConvertStream(record, data, static_cast<std::size_t>(total));
    if (got > static_cast<std::size_t>(total)) got = static_cast<std::size_t>(total);
    if (got < static_cast<std::size_t>(total)) {
      const int silence = record->Format.wBitsPerSample == 8 ? 0x80 : 0;
      std::memset(data + got, silence, static_cast<std::size_t>(total) - got);
    }
  } else {
    total = ConvertSoundBytes(record, data, total);
  }
  *format = record->Format;
  *block = data;
  *size = total;
  return 0;
}

int CloseConversion(SoundConvertRecord* record) {
  if (record->Opened == 0) return -1;
  FreeMemory(record->OutputBuffer);
  record->OutputBuffer = nullptr;
  CloseMethod(record);
  record->Method = kSoundConvertMethodNone;
  record->Opened = 0;
  return 0;
}
