// The ACM conversion method: ACM-coded WAVE (ADPCM, G.711 and the like) and MP3 by ACM, decoded by the Audio
// Compression Manager whose functions the framework loads into the run-time function table.
//
// Files are outside input. The fmt chunk is walked with the WAVE method's checks, the format handed to the codec
// never claims extra bytes it does not carry, the source is read only as far as the stream holds it, and every
// refill offers at least one whole source block so that no block larger than the usual piece starves the decode.
#include <climits>
#include <cstring>

#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Library/Main/KvWinApi.h"

namespace {

// Example: an IMA ADPCM source with 1024-byte blocks is offered 2048 bytes per refill, while one
// with 4096-byte blocks is offered 4096, because FinishAcmOpen takes the larger of this and the
// source block.
constexpr int kSourcePieceBytes = 2048;     // source bytes offered per refill
constexpr int kMaxFormatBytes = 18 + 65535;  // the record and the largest extra size
constexpr K_DWORD kMpegCodecDelay = 700;

using FormatSuggestFunction = K_MMRESULT (*)(K_HACMDRIVER, K_WAVEFORMATEX*, K_WAVEFORMATEX*, K_DWORD, K_DWORD);
using StreamOpenFunction = K_MMRESULT (*)(K_HACMSTREAM*, K_HACMDRIVER, K_WAVEFORMATEX*, K_WAVEFORMATEX*, void*,
                                          K_DWORD_PTR, K_DWORD_PTR, K_DWORD);
using StreamCloseFunction = K_MMRESULT (*)(K_HACMSTREAM, K_DWORD);
using MetricsFunction = K_MMRESULT (*)(K_HACMOBJ, K_UINT, void*);
using StreamSizeFunction = K_MMRESULT (*)(K_HACMSTREAM, K_DWORD, K_DWORD*, K_DWORD);
using StreamHeaderFunction = K_MMRESULT (*)(K_HACMSTREAM, K_ACMSTREAMHEADER*, K_DWORD);

// Casts an entry of the run-time function table to its signature; the table's entries are untyped,
// so every ACM call goes through this.
template <typename F>
F Entry(K_FARPROC p) {
  return reinterpret_cast<F>(p);
}

void* AllocateAcmMemory(int size, int line) { return AllocateZeroedMemory(size, "KvSoundConvertAcm", line); }

// Little-endian reads, as RIFF and the format record store their fields; p must have 2 or 4
// readable bytes.
K_WORD ReadU16(const unsigned char* p) { return static_cast<K_WORD>(p[0] | (p[1] << 8)); }
K_DWORD ReadU32(const unsigned char* p) {
  return static_cast<K_DWORD>(p[0]) | (static_cast<K_DWORD>(p[1]) << 8) | (static_cast<K_DWORD>(p[2]) << 16) |
         (static_cast<K_DWORD>(p[3]) << 24);
}
// Little-endian writes used to patch or build the format record in place; PutU32 stores the low
// half first.
void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void PutU32(unsigned char* p, K_DWORD v) {
  PutU16(p, v & 0xFFFF);
  PutU16(p + 2, v >> 16);
}

// Reads one 8-byte chunk header: the 4-byte id, then its little-endian size. False on a short
// read, leaving id and size untouched.
bool ReadHeader(SoundConvertRecord* record, char id[4], K_DWORD* size) {
  unsigned char bytes[8];
  if (ReadConvertStream(record, bytes, sizeof bytes) != sizeof bytes) return false;
  std::memcpy(id, bytes, 4);
  *size = ReadU32(bytes + 4);
  return true;
}

bool IdIs(const char* id, const char* expected) { return std::memcmp(id, expected, 4) == 0; }

K_WAVEFORMATEX* SourceFormatOf(SoundConvertRecord* record) {
  return reinterpret_cast<K_WAVEFORMATEX*>(record->Acm.SourceFormat);
}

// Bytes the stream holds from its current position on; the position is kept.
long long StreamBytesLeft(SoundConvertRecord* record) {
  // Measures by seeking to the end and back, so a failure of any seek or tell gives -1, and so
  // does an end before the start position.
  const long long here = TellConvertStream(record);
  if (here < 0 || SeekConvertStream(record, 0, 2) != 0) return -1;
  const long long end = TellConvertStream(record);
  if (SeekConvertStream(record, here, 0) != 0 || end < here) return -1;
  return end - here;
}

// Closes whichever streams are open, frees both buffers and zeroes the area, so it can run on a
// half-opened record and again after that.
void ReleaseAcm(SoundConvertRecord* record) {
  auto close = Entry<StreamCloseFunction>(WinApi.acmStreamClose);
  if (record->Acm.DecodingStream != nullptr && close != nullptr) close(record->Acm.DecodingStream, 0);
  if (record->Acm.SpareStream != nullptr && close != nullptr) close(record->Acm.SpareStream, 0);
  FreeMemory(record->Acm.SourceFormat);
  FreeMemory(record->Acm.SourceData);
  record->Acm = SoundConvertAcmArea{};
}

K_HACMSTREAM OpenAcmStream(SoundConvertRecord* record) {
  K_HACMSTREAM stream = nullptr;
  // Opens on any driver that takes the source format and decodes it to the PCM format in
  // record->Format. Non-realtime lets slower codecs accept the stream.
  if (Entry<StreamOpenFunction>(WinApi.acmStreamOpen)(&stream, nullptr, SourceFormatOf(record), &record->Format,
                                                        nullptr, 0, 0, K_ACM_STREAMOPENF_NONREALTIME) != 0)
    return nullptr;
  return stream;
}

// The shared end of both opens, from the output format on: suggest the PCM, read the source (at most what the
// stream holds from the data position), open the two streams and size the buffers. -1 leaves the area released.
int FinishAcmOpen(SoundConvertRecord* record, int outputSecondsNumerator, int outputSecondsDenominator) {
  // Only the tag is set, so the codec picks channels, rate and sample size; a zero block align
  // would later make every frame size zero and is refused.
  record->Format = K_WAVEFORMATEX{};
  record->Format.wFormatTag = K_WAVE_FORMAT_PCM;
  if (Entry<FormatSuggestFunction>(WinApi.acmFormatSuggest)(nullptr, SourceFormatOf(record), &record->Format,
                                                              sizeof(K_WAVEFORMATEX),
                                                              K_ACM_FORMATSUGGESTF_WFORMATTAG) != 0 ||
      record->Format.nBlockAlign == 0)
    return -1;

  // The source bytes are read whole into memory from the data position. DataSize is cut down to
  // what the file holds, so a header claiming more cannot cause a short read.
  if (SeekConvertStream(record, record->DataPosition, 0) != 0) return -1;
  const long long available = StreamBytesLeft(record);
  if (available <= 0) return -1;
  if (record->DataSize > available) record->DataSize = available;
  if (record->DataSize <= 0 || record->DataSize > INT_MAX) return -1;
  const int size = static_cast<int>(record->DataSize);
  record->Acm.SourceData = static_cast<unsigned char*>(AllocateAcmMemory(size, __LINE__));
  if (record->Acm.SourceData == nullptr) return -1;
  if (ReadConvertStream(record, record->Acm.SourceData, static_cast<std::size_t>(size)) !=
      static_cast<std::size_t>(size))
    return -1;
  // The stream is put back at the data start after the copy; decoding reads only from SourceData
  // from here on.
  SeekConvertStream(record, record->DataPosition, 0);
  record->Acm.SourceSize = size;
  record->Acm.SourcePosition = 0;

  // Two streams on the same formats: one decodes, the other is kept fresh so a backward seek can
  // restart without reopening first.
  record->Acm.DecodingStream = OpenAcmStream(record);
  if (record->Acm.DecodingStream == nullptr) return -1;
  record->Acm.SpareStream = OpenAcmStream(record);
  if (record->Acm.SpareStream == nullptr) return -1;

  // A refill offers a whole source block at least, and the output buffer holds what that piece decodes to.
  const int sourceBlock = SourceFormatOf(record)->nBlockAlign;
  record->Acm.SourcePieceBytes = sourceBlock > kSourcePieceBytes ? sourceBlock : kSourcePieceBytes;
  // Output size in bytes for the given fraction of a second. Example: 16-bit stereo at 44100 Hz
  // has nBlockAlign 4, so 1/1 gives 176400 and the MP3 open's 4/3 gives 235200.
  const long long second = static_cast<long long>(record->Format.nBlockAlign) * record->Format.nSamplesPerSec *
                           outputSecondsNumerator / outputSecondsDenominator;
  K_DWORD pieceOutput = 0;
  if (Entry<StreamSizeFunction>(WinApi.acmStreamSize)(record->Acm.DecodingStream,
                                                        static_cast<K_DWORD>(record->Acm.SourcePieceBytes),
                                                        &pieceOutput, K_ACM_STREAMSIZEF_SOURCE) != 0)
    pieceOutput = 0;
  // If acmStreamSize fails, pieceOutput stays 0 and the time-based size alone is used.
  const long long buffer = second > pieceOutput ? second : pieceOutput;
  if (buffer <= 0 || buffer > INT_MAX) return -1;
  record->Acm.OutputBufferBytes = static_cast<int>(buffer);
  record->Method = kSoundConvertMethodAcm;
  return 0;
}

bool AcmLoaded() { return WinApi.SoundConversionLoaded != 0; }

}  // namespace

// The WAVE layout is walked in order: RIFF, WAVE, an optional bext chunk, then fmt, which must
// come directly after.
int OpenAcmWaveConversion(SoundConvertRecord* record) {
  record->Acm = SoundConvertAcmArea{};
  if (!AcmLoaded()) return -1;

  char id[4];
  K_DWORD size = 0;
  if (!ReadHeader(record, id, &size) || !IdIs(id, "RIFF")) return -1;
  char form[4];
  if (ReadConvertStream(record, form, sizeof form) != sizeof form || !IdIs(form, "WAVE")) return -1;
  if (!ReadHeader(record, id, &size)) return -1;
  if (IdIs(id, "bext") && (SeekConvertStream(record, size, 1) != 0 || !ReadHeader(record, id, &size))) return -1;
  if (!IdIs(id, "fmt ") || size < 16) return -1;

  // The copy keeps the chunk's bytes up to the largest format; the rest and the pad byte are skipped.
  const int kept = size > static_cast<K_DWORD>(kMaxFormatBytes) ? kMaxFormatBytes : static_cast<int>(size);
  // At least 18 bytes are allocated even for a 16-byte chunk, so the extra-size field at offset 16
  // always exists and is zeroed by the allocator.
  const int blockSize = kept < 18 ? 18 : kept;
  record->Acm.SourceFormat = static_cast<unsigned char*>(AllocateAcmMemory(blockSize, __LINE__));
  if (record->Acm.SourceFormat == nullptr) return -1;
  if (ReadConvertStream(record, record->Acm.SourceFormat, static_cast<std::size_t>(kept)) !=
      static_cast<std::size_t>(kept)) {
    ReleaseAcm(record);
    return -1;
  }
  // Example: a 17-byte chunk keeps 17 bytes and skips 0 + 1 pad byte; a 70000-byte chunk keeps
  // 65553 and skips 4447.
  const long long rest = static_cast<long long>(size) - kept + (size & 1);
  if (rest > 0 && SeekConvertStream(record, rest, 1) != 0) {
    ReleaseAcm(record);
    return -1;
  }
  unsigned char* fmt = record->Acm.SourceFormat;
  const int channels = ReadU16(fmt + 2);
  const int blockAlign = ReadU16(fmt + 12);
  if (channels < 1 || blockAlign < 1) {
    ReleaseAcm(record);
    return -1;
  }
  // A bare 16-byte PCM chunk gets its bits per sample from block align and channels, e.g. 4 / 2 *
  // 8 = 16, and an extra size of 0.
  if (ReadU16(fmt) == K_WAVE_FORMAT_PCM && size == 16) {
    PutU16(fmt + 14, static_cast<unsigned>((blockAlign / channels) * 8));
    PutU16(fmt + 16, 0);
  }
  // The codec reads as many extra bytes as the format claims: never more than the chunk carried.
  if (ReadU16(fmt + 16) > blockSize - 18) PutU16(fmt + 16, static_cast<unsigned>(blockSize - 18));

  bool found = false;
  // Every chunk before data is skipped with its pad byte. The loop ends at EOF, a short header or
  // a failed seek, each of which fails the open.
  while (CheckConvertStreamEof(record) == 0) {
    if (!ReadHeader(record, id, &size)) break;
    if (IdIs(id, "data")) {
      found = true;
      break;
    }
    if (SeekConvertStream(record, static_cast<long long>(size) + (size & 1), 1) != 0) break;
  }
  if (!found || CheckConvertStreamEof(record) != 0) {
    ReleaseAcm(record);
    return -1;
  }
  record->DataPosition = TellConvertStream(record);
  record->DataSize = size;
  if (record->DataPosition < 0 || FinishAcmOpen(record, 1, 1) != 0) {
    ReleaseAcm(record);
    return -1;
  }
  // -1 tells GetAcmPcmSize that there is no counted length and the codec's estimate is used.
  record->Acm.TotalFrames = -1;
  return 0;
}

// Fills info from a 4-byte frame header: -2 when the sync bits are missing, -1 for a reserved
// layer, bitrate index 0 or 15, or sample rate index 3.
int ParseMp3FrameHeader(Mp3FrameInfo* info, const unsigned char* h) {
  static const unsigned short kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const unsigned kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
  if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return -2;
  Mp3FrameInfo f{};
  // Mpeg2 picks the row of both tables. Bit 4 belongs to the sync test, so only MPEG-1 (0) and
  // MPEG-2 (1) pass.
  f.Mpeg2 = (h[1] & 0x08) ? 0 : 1;
  const int layerBits = (h[1] >> 1) & 3;
  if (layerBits == 0) return -1;
  // Layer bits 3, 2 and 1 give 0, 1 and 2: layers I, II and III.
  f.Layer = static_cast<unsigned char>(3 - layerBits);
  f.BitrateIndex = static_cast<unsigned char>(h[2] >> 4);
  if (f.BitrateIndex == 0 || f.BitrateIndex == 15) return -1;
  f.SampleRateIndex = static_cast<unsigned char>((h[2] >> 2) & 3);
  if (f.SampleRateIndex == 3) return -1;
  f.Padding = static_cast<unsigned char>((h[2] >> 1) & 1);
  // Channel mode 3 is mono; every other mode is counted as two channels.
  f.Channels = (h[3] >> 6) == 3 ? 1 : 2;
  f.Bitrate = kBitrates[f.Mpeg2][f.Layer][f.BitrateIndex];
  f.SampleRate = kRates[f.Mpeg2][f.SampleRateIndex];
  if (f.Layer == 0) {
    f.FrameLength = (f.Bitrate * 12000 / f.SampleRate + f.Padding) * 4;
    f.SamplesPerFrame = 384;
  } else if (f.Layer == 1 || f.Mpeg2 == 0) {
    // Layer II, or layer III of MPEG-1: 128 kbps at 44100 Hz gives 128 * 144000 / 44100 = 417
    // bytes, 418 when padded.
    f.FrameLength = f.Bitrate * 144000 / f.SampleRate + f.Padding;
    f.SamplesPerFrame = 1152;
  } else {
    // Layer III of MPEG-2 has half the samples per frame: 64 kbps at 22050 Hz gives 208 bytes plus
    // padding.
    f.FrameLength = f.Bitrate * 72000 / f.SampleRate + f.Padding;
    f.SamplesPerFrame = 576;
  }
  *info = f;
  return 0;
}

int OpenAcmMp3Conversion(SoundConvertRecord* record) {
  record->Acm = SoundConvertAcmArea{};
  // Starts at 0 and not -1, because MP3 length is counted frame by frame below.
  record->Acm.TotalFrames = 0;
  if (!AcmLoaded()) return -1;

  if (SeekConvertStream(record, 0, 2) != 0) return -1;
  const long long fileSize = TellConvertStream(record);
  if (fileSize <= 0 || SeekConvertStream(record, 0, 0) != 0) return -1;

  long long skip = 0;
  unsigned char tag[7];
  if (ReadConvertStream(record, tag, 3) == 3 && std::memcmp(tag, "ID3", 3) == 0) {
    unsigned char size[4];
    if (ReadConvertStream(record, tag + 3, 3) != 3 || ReadConvertStream(record, size, 4) != 4) return -1;
    // The ID3v2 size takes 7 bits from each byte; the 10-byte header is added, and 10 more when a
    // version 4 tag sets its footer flag.
    skip = ((static_cast<long long>(size[0]) * 128 + size[1]) * 128 + size[2]) * 128 + size[3] + 10;
    if (tag[3] == 4 && (tag[5] & 0x10)) skip += 10;
  }
  long long endLimit = fileSize;
  // A 128-byte ID3v1 trailer starting with TAG is kept out of the audio range.
  if (fileSize > 128 && SeekConvertStream(record, -128, 2) == 0 && ReadConvertStream(record, tag, 3) == 3 &&
      std::memcmp(tag, "TAG", 3) == 0)
    endLimit -= 128;

  if (SeekConvertStream(record, skip, 0) != 0) return -1;
  long long firstFrame = -1;
  long long dataEnd = -1;
  long long totalFrames = 0;
  for (;;) {
    unsigned char h[4];
    // Bytes are read one at a time until 0xFF and a high nibble 0xF line up. The first such header
    // that does not parse fails the whole open.
    if (ReadConvertStream(record, h, 1) != 1) break;
    if (h[0] != 0xFF) continue;
    if (ReadConvertStream(record, h + 1, 1) != 1) break;
    if ((h[1] & 0xF0) != 0xF0) continue;
    if (ReadConvertStream(record, h + 2, 2) != 2) break;
    Mp3FrameInfo info;
    if (ParseMp3FrameHeader(&info, h) != 0 || info.FrameLength == 0) return -1;
    const long long start = TellConvertStream(record) - 4;
    if (firstFrame < 0) firstFrame = start;
    // Counts PCM frames: the sum of samples per MPEG frame over all frames found.
    totalFrames += info.SamplesPerFrame;
    const long long next = start + info.FrameLength;
    dataEnd = next;
    // The last frame may run past the limit; the data end is cut to the limit either way.
    if (next >= endLimit) {
      dataEnd = next < endLimit ? next : endLimit;
      break;
    }
    // The header's 4 bytes are already read, so the seek moves to the next frame's first byte.
    if (SeekConvertStream(record, static_cast<long long>(info.FrameLength) - 4, 1) != 0) break;
  }
  if (firstFrame < 0) return -1;

  unsigned char h[4];
  Mp3FrameInfo first;
  // The format is built from the first frame only; later frames are assumed to share its channels
  // and rate.
  if (SeekConvertStream(record, firstFrame, 0) != 0 || ReadConvertStream(record, h, 4) != 4 ||
      ParseMp3FrameHeader(&first, h) != 0)
    return -1;

  // The block is as large as the codecs' largest format (at least the 30 bytes filled below).
  K_DWORD formatSize = 30;
  // The block takes the largest format any installed codec reports, within 30 and kMaxFormatBytes.
  if (Entry<MetricsFunction>(WinApi.acmMetrics)(nullptr, K_ACM_METRIC_MAX_SIZE_FORMAT, &formatSize) != 0 ||
      formatSize < 30 || formatSize > static_cast<K_DWORD>(kMaxFormatBytes))
    formatSize = 30;
  record->Acm.SourceFormat = static_cast<unsigned char*>(AllocateAcmMemory(static_cast<int>(formatSize), __LINE__));
  if (record->Acm.SourceFormat == nullptr) return -1;
  unsigned char* f = record->Acm.SourceFormat;
  // A WAVEFORMATEX with 12 extra bytes, followed by the MPEG layer 3 fields: id, padding flags,
  // block size, frames per block and codec delay.
  PutU16(f + 0, K_WAVE_FORMAT_MPEGLAYER3);
  PutU16(f + 2, first.Channels);
  PutU32(f + 4, first.SampleRate);
  // Average bytes per second from kbps, e.g. 128 gives 16000.
  PutU32(f + 8, first.Bitrate * 1000 / 8);
  PutU16(f + 12, 1);
  PutU16(f + 14, 0);
  PutU16(f + 16, 12);
  PutU16(f + 18, 1);
  PutU32(f + 20, first.Padding);
  PutU16(f + 24, first.FrameLength);
  PutU16(f + 26, 1);
  PutU16(f + 28, kMpegCodecDelay);

  record->DataPosition = firstFrame;
  record->DataSize = dataEnd - firstFrame;
  if (FinishAcmOpen(record, 4, 3) != 0) {
    ReleaseAcm(record);
    return -1;
  }
  record->Acm.TotalFrames = totalFrames;
  return 0;
}

// Decodes at most one piece from the source copy into the output buffer. -1 once the source is
// used up or the codec returns nothing.
int DecodeAcmBlock(SoundConvertRecord* record) {
  SoundConvertAcmArea& acm = record->Acm;
  if (acm.SourcePosition >= acm.SourceSize) return -1;
  K_ACMSTREAMHEADER header{};
  header.cbStruct = sizeof header;
  header.pbSrc = acm.SourceData + acm.SourcePosition;
  const int left = acm.SourceSize - acm.SourcePosition;
  header.cbSrcLength = static_cast<K_DWORD>(left < acm.SourcePieceBytes ? left : acm.SourcePieceBytes);
  header.pbDst = record->OutputBuffer;
  header.cbDstLength = static_cast<K_DWORD>(record->OutputBufferSize);
  if (Entry<StreamHeaderFunction>(WinApi.acmStreamPrepareHeader)(acm.DecodingStream, &header, 0) != 0) return -1;
  const K_MMRESULT converted = Entry<StreamHeaderFunction>(WinApi.acmStreamConvert)(
      acm.DecodingStream, &header, K_ACM_STREAMCONVERTF_BLOCKALIGN);
  Entry<StreamHeaderFunction>(WinApi.acmStreamUnprepareHeader)(acm.DecodingStream, &header, 0);
  // What the codec reports is bounded by what it was given.
  const K_DWORD produced = converted == 0 && header.cbDstLengthUsed <= header.cbDstLength ? header.cbDstLengthUsed : 0;
  const K_DWORD used = header.cbSrcLengthUsed <= header.cbSrcLength ? header.cbSrcLengthUsed : header.cbSrcLength;
  if (produced == 0) {
    record->ValidBytes = 0;
    // A piece that yields nothing ends the stream, so later calls return -1 at once rather than
    // offering the same bytes again.
    acm.SourcePosition = acm.SourceSize;
    return -1;
  }
  record->ValidBytes = static_cast<int>(produced);
  acm.SourcePosition += static_cast<int>(used);
  return 0;
}

// Seeks to a PCM frame by decoding: backward seeks restart from the data start, forward seeks
// decode and drop buffers until the target is reached.
int SeekAcmConversion(SoundConvertRecord* record, int frame) {
  SoundConvertAcmArea& acm = record->Acm;
  // Target in output bytes, e.g. frame 1000 at block align 4 is byte 4000.
  const long long target = static_cast<long long>(frame) * record->Format.nBlockAlign;
  if (target < record->OutputPosition) {
    // Restart from the start of the data on the fresh spare stream; the used stream is reopened as the spare.
    if (acm.SpareStream == nullptr) acm.SpareStream = OpenAcmStream(record);
    if (acm.SpareStream == nullptr) return -1;
    Entry<StreamCloseFunction>(WinApi.acmStreamClose)(acm.DecodingStream, 0);
    acm.DecodingStream = acm.SpareStream;
    acm.SpareStream = OpenAcmStream(record);
    acm.SourcePosition = 0;
    record->OutputPosition = 0;
    record->ValidBytes = 0;
    record->ReadOffset = 0;
  }
  while (record->OutputPosition + record->ValidBytes < target) {
    record->OutputPosition += record->ValidBytes;
    record->ValidBytes = 0;
    record->ReadOffset = 0;
    // Running off the end marks end of data and still returns 0, so a seek past the end reads as
    // silence-free end.
    if (DecodeAcmBlock(record) != 0) {
      record->ValidBytes = 0;
      record->EndOfData = 1;
      return 0;
    }
  }
  // Example: OutputPosition 3000 and ValidBytes 2000 with target 4000 skip 1000 bytes, leaving
  // 1000 valid from ReadOffset 1000.
  const int skip = static_cast<int>(target - record->OutputPosition);
  record->ReadOffset += skip;
  record->ValidBytes -= skip;
  record->OutputPosition = target;
  return 0;
}

int GetAcmPcmSize(SoundConvertRecord* record) {
  long long size = 0;
  if (record->Acm.TotalFrames >= 0) {
    // MP3: counted PCM frames times block align. WAVE: the codec's output size for the whole
    // source.
    size = record->Acm.TotalFrames * record->Format.nBlockAlign;
  } else {
    K_DWORD estimate = 0;
    if (record->Acm.DecodingStream != nullptr &&
        Entry<StreamSizeFunction>(WinApi.acmStreamSize)(record->Acm.DecodingStream,
                                                          static_cast<K_DWORD>(record->Acm.SourceSize), &estimate,
                                                          K_ACM_STREAMSIZEF_SOURCE) == 0)
      size = estimate;
  }
  // Sizes above INT_MAX give -1, as the framework addresses 31 bits.
  return size > INT_MAX ? -1 : static_cast<int>(size);
}

int CloseAcmConversion(SoundConvertRecord* record) {
  ReleaseAcm(record);
  return 0;
}
