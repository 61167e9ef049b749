// Ogg Vorbis conversion (method 2 of the sound conversion): vorbisfile decodes the record's stream, pulling its
// bytes through four callbacks that forward to the stream's own operations.
//
// Depends on: libvorbisfile (with libvorbis and libogg), the conversion framework of KvSoundConvert.cpp.
//
// The decoder state lives inside the record and keeps the address of the record's stream copy, so the record must
// stay in place while this method is open. One library serves ordinary sounds and movie sound tracks alike: its
// calls work on the decoder state they are given, so the record's movie-audio flag is kept as data only.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <climits>
#include <new>

#include "Library/Main/KvSoundConvertInternal.h"

namespace {

static_assert(sizeof(OggVorbis_File) <= kOggDecoderStateBytes, "the record's decoder storage is too small");
static_assert(alignof(OggVorbis_File) <= 16, "the record's decoder storage is not aligned enough");

// A hole in the data (a lost page) makes ov_read report it once and go on; a few in a row are read past, more
// than that end the data so that a damaged file cannot keep a refill busy.
constexpr int kMaxHolesPerRefill = 8;
constexpr ogg_int64_t kMaxFramesPerByte = 4096;

OggVorbis_File* Decoder(SoundConvertRecord* record) {
  return reinterpret_cast<OggVorbis_File*>(record->Ogg.DecoderState);
}

size_t OggReadCallback(void* buffer, size_t elementSize, size_t count, void* source) {
  if (source == nullptr) return static_cast<size_t>(-1);
  DataStream* stream = static_cast<DataStream*>(source);
  return stream->functions.Read(buffer, elementSize, count, stream->data);
}

int OggSeekCallback(void* source, ogg_int64_t offset, int origin) {
  if (source == nullptr) return -1;
  DataStream* stream = static_cast<DataStream*>(source);
  return stream->functions.Seek(stream->data, offset, origin);
}

// The stream belongs to whoever opened the conversion.
int OggCloseCallback(void*) { return 0; }

long OggTellCallback(void* source) {
  if (source == nullptr) return -1;
  DataStream* stream = static_cast<DataStream*>(source);
  return static_cast<long>(stream->functions.Tell(stream->data));
}

}  // namespace

int OpenOggConversion(SoundConvertRecord* record) {
  record->Ogg.DecoderOpen = 0;
  const int bytesPerSample = record->OggBytesPerSample;
  if (bytesPerSample != 1 && bytesPerSample != 2) return -1;

  // The stream's size bounds the total below; measured before the decoder takes over the stream position.
  long long streamBytes = -1;
  if (SeekConvertStream(record, 0, 2) == 0) streamBytes = TellConvertStream(record);
  if (SeekConvertStream(record, 0, 0) != 0 || streamBytes <= 0) return -1;

  const ov_callbacks callbacks = {OggReadCallback, OggSeekCallback, OggCloseCallback, OggTellCallback};
  OggVorbis_File* vf = new (record->Ogg.DecoderState) OggVorbis_File;
  // A failed open leaves nothing to clear.
  if (ov_open_callbacks(&record->Stream, vf, nullptr, 0, callbacks) != 0) return -1;
  record->Ogg.DecoderOpen = 1;
  // After scanning a chained file the library stands in its last link; decoding starts at frame 0 of the first.
  if (ov_streams(vf) > 1 && ov_pcm_seek(vf, 0) != 0) {
    CloseOggConversion(record);
    return -1;
  }

  const vorbis_info* info = ov_info(vf, -1);
  bool ok = info != nullptr && info->channels > 0 && info->rate > 0;
  // Every link of a chained file must share the first one's layout, or its samples would be read as another
  // format under the one output format.
  for (int link = 1; ok && link < ov_streams(vf); ++link) {
    const vorbis_info* other = ov_info(vf, link);
    ok = other != nullptr && other->channels == info->channels && other->rate == info->rate;
  }
  // The total is counted in frames of all links, from the end positions the pages claim; it must fit the 31-bit
  // size of the framework. A packet holds at least one byte and gives at most half the largest block (8192), so
  // a claim beyond 4096 frames per byte of the stream is damage, and the whole conversion would allocate by it.
  const ogg_int64_t frames = ok ? ov_pcm_total(vf, -1) : -1;
  ok = ok && frames >= 0 && frames / kMaxFramesPerByte <= streamBytes &&
       info->channels <= 255 && info->rate <= INT_MAX;
  const long long totalBytes = ok ? frames * info->channels * bytesPerSample : -1;
  if (!ok || totalBytes > INT_MAX) {
    CloseOggConversion(record);
    return -1;
  }

  K_WAVEFORMATEX& out = record->Format;
  out = K_WAVEFORMATEX{};
  out.wFormatTag = K_WAVE_FORMAT_PCM;
  out.nChannels = static_cast<K_WORD>(info->channels);
  out.nSamplesPerSec = static_cast<K_DWORD>(info->rate);
  out.wBitsPerSample = static_cast<K_WORD>(8 * bytesPerSample);
  out.nBlockAlign = static_cast<K_WORD>(info->channels * bytesPerSample);
  out.nAvgBytesPerSec = out.nBlockAlign * out.nSamplesPerSec;
  out.cbSize = 0;
  record->Ogg.BytesPerSample = bytesPerSample;
  record->DataSize = totalBytes;
  record->Method = kSoundConvertMethodOgg;
  return 0;
}

int DecodeOggBlock(SoundConvertRecord* record) {
  OggVorbis_File* vf = Decoder(record);
  const int bytesPerSample = record->Ogg.BytesPerSample;
  for (int holes = 0; holes <= kMaxHolesPerRefill; ++holes) {
    int section = 0;
    const long n = ov_read(vf, reinterpret_cast<char*>(record->OutputBuffer), record->OutputBufferSize, 0,
                           bytesPerSample, bytesPerSample == 1 ? 0 : 1, &section);
    if (n == OV_HOLE) continue;
    if (n <= 0) return -1;
    // A link that is only met while reading (an unseekable stream) must still match the output format.
    const vorbis_info* info = ov_info(vf, -1);
    if (info == nullptr || info->channels != record->Format.nChannels ||
        info->rate != static_cast<long>(record->Format.nSamplesPerSec))
      return -1;
    record->ValidBytes = static_cast<int>(n);
    return 0;
  }
  return -1;
}

int SeekOggConversion(SoundConvertRecord* record, int frame) {
  if (ov_pcm_seek(Decoder(record), static_cast<ogg_int64_t>(frame)) != 0) return -1;
  record->ValidBytes = 0;
  record->ReadOffset = 0;
  record->OutputPosition = static_cast<long long>(frame) * record->Format.nBlockAlign;
  return 0;
}

int GetOggPcmSize(SoundConvertRecord* record) { return static_cast<int>(record->DataSize); }

int CloseOggConversion(SoundConvertRecord* record) {
  if (record->Ogg.DecoderOpen == 1) {
    ov_clear(Decoder(record));
    record->Ogg.DecoderOpen = 0;
  }
  return 0;
}
