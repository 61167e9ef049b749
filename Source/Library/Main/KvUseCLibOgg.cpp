// The engine's uses of the Ogg libraries: Ogg Vorbis conversion (method 2 of the sound conversion), where
// vorbisfile decodes the record's stream through four callbacks that forward to the stream's own operations; and
// the Ogg Theora movie decoder (libtheora's legacy interface over libogg's framing), its decode thread with a
// stock of pictures ahead of the movie's position, handing its pictures to the conversion of KvTheoraConvert.cpp.
//
// Depends on: libvorbisfile, libvorbis, libtheora, libogg; the conversion framework of KvSoundConvert.cpp; the
// engine's file function table, locks, threads and allocator.
//
// The decoder state lives inside the record and keeps the address of the record's stream copy, so the record must
// stay in place while this method is open. One library serves ordinary sounds and movie sound tracks alike: its
// calls work on the decoder state they are given, so the record's movie-audio flag is kept as data only.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovieInternal.h"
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

// Whether the packets the decoder holds are made of the bytes it holds: every byte not yet handed out belongs to a
// lacing value not yet handed out. A damaged file can lead the library's page search to take in a page whose header
// and size come from two different pages; reading on from there would hand out packets past the bytes held and
// then move a negative count of them.
bool PacketQueueMatchesItsBytes(const ogg_stream_state& os) {
  if (os.body_returned < 0 || os.body_returned > os.body_fill || os.lacing_returned < 0 ||
      os.lacing_returned > os.lacing_fill)
    return false;
  long held = 0;
  for (long i = os.lacing_returned; i < os.lacing_fill; ++i) held += os.lacing_vals[i] & 0xFF;
  return held == os.body_fill - os.body_returned;
}

// Positions the decoder at `frame`. Frame 0 is the file's first byte, where decoding begins without a search. Any
// other frame is searched for by pages, unless the search cannot be trusted: the library cannot bisect a file that
// interleaves other logical streams with the sound (a movie's sound track beside its pictures), and a damaged file
// can leave its packet queue broken. There the decoder starts over at the file's start and reads up to the frame.
// The page search is first made alone, so that its queue is checked before anything is decoded from it;
// ov_pcm_seek then makes the same search and decodes up to the exact frame.
bool SeekOggDecoder(OggVorbis_File* vf, ogg_int64_t frame) {
  if (frame > 0 && ov_pcm_seek_page(vf, frame) == 0 && PacketQueueMatchesItsBytes(vf->os) &&
      ov_pcm_seek(vf, frame) == 0)
    return true;
  if (ov_raw_seek(vf, 0) != 0) return false;
  for (ogg_int64_t left = frame; left > 0;) {
    float** pcm = nullptr;
    int section = 0;
    const long n = ov_read_float(vf, &pcm, left > 4096 ? 4096 : static_cast<int>(left), &section);
    if (n == OV_HOLE) continue;
    if (n <= 0) return false;
    left -= n;
  }
  return true;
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
  // After scanning a chained or interleaved file the library may stand at its end; decoding starts at frame 0.
  if ((ov_streams(vf) > 1 || ov_pcm_tell(vf) != 0) && !SeekOggDecoder(vf, 0)) {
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
  if (!SeekOggDecoder(Decoder(record), static_cast<ogg_int64_t>(frame))) return -1;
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

// ---------------------------------------------------------------------------------------------------------------
// Ogg Theora movies
//
// A decoder indexes the whole file once when it opens: where each page of the Theora stream lies, which data
// packets are keyframes and which data packet each display slot ("time frame") shows. A decode thread then keeps
// up to StockCount decoded pictures at and after the movie's current frame; the main thread moves the current
// frame on and converts the picture that stands there. Every field the two threads share is guarded by the
// decoder's lock; the Ogg and Theora state and the file position belong to the thread once the open is over.

namespace {

constexpr const char* kTheoraNoMemory = "Theora ムービーデコード処理用のメモリ確保に失敗しました\n";
constexpr const char* kTheoraNoThread = "Theora ムービーデコード用スレッドの作成に失敗しました\n";
constexpr const char* kTheoraNoPageTable = "Theora ページ情報格納用メモリの確保に失敗しました\n";
constexpr const char* kTheoraNoKeyframeTable = "Theora キーフレーム情報格納用メモリの確保に失敗しました\n";
constexpr const char* kTheoraNoTimeTable =
    "Theora タイムフレームとデータフレーム対応情報格納用メモリの確保に失敗しました\n";
constexpr const char* kTheoraNoFrameImage = "Theora ムービーデコードフレームストック用画像バッファの確保に失敗しました\n";
constexpr const char* kTheoraNoStock = "Theora ムービーデコードフレームストック用のメモリ確保に失敗しました\n";
constexpr const char* kTheoraBadHeader = "Theora ムービーのヘッダーの値が不正です\n";
constexpr const char* kTheoraNoDecoder = "Theora ムービーデコーダーの初期化に失敗しました\n";
constexpr const char* kTheoraGranuleJump = "Theora ムービーのグラニュール位置が不正です\n";
constexpr const char* kTheoraNoData = "Theora ムービーにフレームのデータがありません\n";
// The largest coded frame the decoder accepts; libtheora allocates its reference frames by the header's size.
constexpr unsigned kTheoraMaxSide = 8192;

void LockDecoder(TheoraDecoder* d) { KV_ENTER_LOCK(&d->Lock); }
void UnlockDecoder(TheoraDecoder* d) { LeaveLock(&d->Lock); }

int FeedTheoraSyncBuffer(TheoraDecoder* d, int bytes) {
  char* buffer = ogg_sync_buffer(&d->Sync, bytes);
  if (buffer == nullptr) return 0;
  const std::size_t got = d->Files.Read(buffer, 1, static_cast<std::size_t>(bytes), d->File);
  const long n = got > static_cast<std::size_t>(bytes) ? 0 : static_cast<long>(got);
  ogg_sync_wrote(&d->Sync, n);
  return static_cast<int>(n);
}

// Takes a page out of the sync layer into the stream, feeding it while none is complete; false at the end of the
// file.
bool ReadTheoraPage(TheoraDecoder* d) {
  for (;;) {
    const int r = ogg_sync_pageout(&d->Sync, &d->Page);
    if (r > 0) {
      ogg_stream_pagein(&d->Stream, &d->Page);
      return true;
    }
    if (r == 0 && FeedTheoraSyncBuffer(d, kTheoraReadBytes) == 0) return false;
  }
}

int FindTheoraHeaders(TheoraDecoder* d) {
  // The beginning-of-stream page of the Theora stream.
  bool found = false;
  while (!found) {
    if (FeedTheoraSyncBuffer(d, kTheoraReadBytes) == 0) return -1;
    int r;
    while (!found && (r = ogg_sync_pageout(&d->Sync, &d->Page)) != 0) {
      if (r < 0) continue;
      if (ogg_page_bos(&d->Page) == 0) {
        // The first page after the beginning-of-stream pages: the Theora stream must have shown up by now.
        if (d->StreamOpen) ogg_stream_pagein(&d->Stream, &d->Page);
        return -1;
      }
      ogg_stream_state candidate;
      ogg_stream_init(&candidate, ogg_page_serialno(&d->Page));
      ogg_stream_pagein(&candidate, &d->Page);
      if (ogg_stream_packetout(&candidate, &d->Packet) == 1 &&
          theora_decode_header(&d->Info, &d->Comment, &d->Packet) == 0) {
        d->Stream = candidate;
        d->StreamOpen = 1;
        d->HeaderCount = 1;
        found = true;
      } else {
        ogg_stream_clear(&candidate);
      }
    }
  }
  // The other two header packets, then one page more.
  while (d->HeaderCount < 3) {
    const int r = ogg_stream_packetout(&d->Stream, &d->Packet);
    if (r < 0) return -1;
    if (r == 0) {
      if (!ReadTheoraPage(d)) return -1;
      continue;
    }
    if (theora_decode_header(&d->Info, &d->Comment, &d->Packet) != 0) return -1;
    ++d->HeaderCount;
  }
  return 1;
}

// Grows a table by one step when `count` reached its capacity; false (after the table's log line) when it cannot.
template <typename T>
bool GrowTheoraTable(T** table, long long count, long long* capacity, const char* message) {
  if (count < *capacity) return true;
  const long long bytes = (*capacity + kTheoraTableStep) * static_cast<long long>(sizeof(T));
  T* grown = bytes > INT_MAX ? nullptr : static_cast<T*>(KV_REALLOC(*table, static_cast<int>(bytes)));
  if (grown == nullptr) {
    ForwardLogText(message);
    return false;
  }
  *table = grown;
  *capacity += kTheoraTableStep;
  return true;
}

// One pass over the whole file from its start. Offsets count every byte of the file, also bytes that belong to no
// page, so that a page entry's offset is where the page really begins.
bool IndexTheoraStream(TheoraDecoder* d) {
  long long pageCapacity = kTheoraTableStep, keyCapacity = kTheoraTableStep, timeCapacity = kTheoraTableStep;
  d->Pages = static_cast<TheoraPageEntry*>(KV_ALLOC(kTheoraTableStep * static_cast<int>(sizeof(TheoraPageEntry))));
  if (d->Pages == nullptr) return ForwardLogText(kTheoraNoPageTable), false;
  d->KeyframeTable = static_cast<std::uint8_t*>(KV_ALLOC(kTheoraTableStep));
  if (d->KeyframeTable == nullptr) return ForwardLogText(kTheoraNoKeyframeTable), false;
  d->TimeTable = static_cast<int*>(KV_ALLOC(kTheoraTableStep * static_cast<int>(sizeof(int))));
  if (d->TimeTable == nullptr) return ForwardLogText(kTheoraNoTimeTable), false;
  d->PageCount = 0;
  d->DataFrameCount = 0;
  d->TimeFrameCount = 0;

  long long offset = 0, lastPageOffset = 0, timeIndex = 0;
  bool newPage = false;
  for (;;) {
    const int r = ogg_stream_packetout(&d->Stream, &d->Packet);
    if (r < 0) continue;  // a gap in the stream: the packets after it still count
    if (r == 0) {
      const long seek = ogg_sync_pageseek(&d->Sync, &d->Page);
      if (seek > 0) {
        lastPageOffset = offset;
        offset += seek;
        newPage = true;
        ogg_stream_pagein(&d->Stream, &d->Page);
      } else if (seek < 0) {
        offset -= seek;
      } else if (FeedTheoraSyncBuffer(d, kTheoraReadBytes) == 0) {
        break;
      }
      continue;
    }
    const int key = theora_packet_iskeyframe(&d->Packet);
    if (key < 0) continue;
    if (d->Packet.granulepos >= 0) {
      const long long frame = theora_granule_frame(&d->Decoder, d->Packet.granulepos);
      if (frame >= 0) {
        if (frame > d->TimeFrameCount + static_cast<long long>(kTheoraMaxGranuleJump) ||
            frame >= kTheoraMaxTimeFrames) {
          ForwardLogText(kTheoraGranuleJump);
          return false;
        }
        timeIndex = frame;
      }
    }
    if (newPage || d->PageCount == 0) {
      if (!GrowTheoraTable(&d->Pages, d->PageCount, &pageCapacity, kTheoraNoPageTable)) return false;
      d->Pages[d->PageCount] = {lastPageOffset, static_cast<int>(d->DataFrameCount), 0, 0};
      ++d->PageCount;
      newPage = false;
    }
    if (d->DataFrameCount >= kTheoraMaxTimeFrames) {
      ForwardLogText(kTheoraGranuleJump);
      return false;
    }
    if (!GrowTheoraTable(&d->KeyframeTable, d->DataFrameCount, &keyCapacity, kTheoraNoKeyframeTable)) return false;
    d->KeyframeTable[d->DataFrameCount] = key == 1 ? 1 : 0;
    if (key == 1) d->Pages[d->PageCount - 1].KeyframeMark = 1;
    while (timeIndex >= d->TimeFrameCount) {
      if (!GrowTheoraTable(&d->TimeTable, d->TimeFrameCount, &timeCapacity, kTheoraNoTimeTable)) return false;
      d->TimeTable[d->TimeFrameCount++] = static_cast<int>(d->DataFrameCount);
    }
    ++timeIndex;
    ++d->DataFrameCount;
    ++d->Pages[d->PageCount - 1].PacketCount;
  }
  if (d->DataFrameCount == 0 || d->TimeFrameCount == 0) {
    ForwardLogText(kTheoraNoData);
    return false;
  }
  d->Pages[0].FileOffset = 0;
  return true;
}

// Reads the next packet of the Theora stream; false at the end of the file.
bool NextTheoraPacket(TheoraDecoder* d) {
  for (;;) {
    const int r = ogg_stream_packetout(&d->Stream, &d->Packet);
    if (r > 0) return true;
    if (r < 0) continue;
    const int page = ogg_sync_pageout(&d->Sync, &d->Page);
    if (page > 0) {
      ogg_stream_pagein(&d->Stream, &d->Page);
      continue;
    }
    if (page < 0) continue;
    if (d->Files.Eof(d->File) != 0) return false;
    if (FeedTheoraSyncBuffer(d, kTheoraReadBytes) == 0 && d->Files.Eof(d->File) == 0) return false;
  }
}

// Reads the next n data packets, decoding only those from the last keyframe among them on. Header packets met
// after a rewind to the file's start are read past and never decoded. -1 when the file ended first, else 1 when
// the last packet is a keyframe.
int DecodeTheoraFrames(TheoraDecoder* d, int n) {
  long long keyframeTarget = -1;
  for (long long f = static_cast<long long>(d->LastDecoded) + n; f > d->LastDecoded; --f)
    if (f >= 0 && f < d->DataFrameCount && d->KeyframeTable[f] == 1) {
      keyframeTarget = f;
      break;
    }
  int lastKey = 0;
  for (int i = 0; i < n; ++i) {
    int key;
    do {
      if (!NextTheoraPacket(d)) return -1;
      key = theora_packet_iskeyframe(&d->Packet);
    } while (key < 0);
    if (keyframeTarget < 0 || keyframeTarget <= static_cast<long long>(d->LastDecoded) + 1) {
      // A damaged packet is skipped: the picture stays the last one decoded.
      theora_decode_packetin(&d->Decoder, &d->Packet);
    }
    if (d->Packet.granulepos >= 0) {
      ogg_int64_t granule = d->Packet.granulepos;
      theora_control(&d->Decoder, TH_DECCTL_SET_GRANPOS, &granule, sizeof granule);
    }
    ++d->LastDecoded;
    lastKey = key;
  }
  return lastKey == 1 ? 1 : 0;
}

void RewindTheoraStream(TheoraDecoder* d, long long offset) {
  ogg_sync_reset(&d->Sync);
  ogg_stream_reset(&d->Stream);
  d->Files.Seek(d->File, offset, 0);
}

// Serves a seek request; false when the thread must end (no page reaches the target).
bool ServeTheoraSeek(TheoraDecoder* d) {
  d->State = kTheoraSeeking;
  const int target = d->SeekTarget;
  UnlockDecoder(d);
  int page = 0;
  while (page < d->PageCount &&
         static_cast<long long>(d->Pages[page].FirstDataFrame) + d->Pages[page].PacketCount <= target)
    ++page;
  if (page == d->PageCount) return false;
  int restart = 0;
  if (page > 0) {
    int k = page - 1;
    while (k >= 1 && d->Pages[k].KeyframeMark == 0) --k;
    restart = k >= 1 ? k - 1 : 0;
  }
  RewindTheoraStream(d, d->Pages[restart].FileOffset);
  int first = d->Pages[restart].FirstDataFrame;
  if (restart != 0) {
    for (;;) {
      const int r = ogg_sync_pageout(&d->Sync, &d->Page);
      if (r > 0) break;
      if (r == 0 && FeedTheoraSyncBuffer(d, kTheoraReadBytes) == 0) return false;
    }
    if (ogg_page_continued(&d->Page)) ++first;
    ogg_stream_pagein(&d->Stream, &d->Page);
  }
  // The decoder's count starts one before the first packet read, so that the keyframe search and the count of
  // decoded packets are right whatever the restart entry.
  d->LastDecoded = first - 1;
  const bool ended = target >= first && DecodeTheoraFrames(d, target - first + 1) < 0;
  LockDecoder(d);
  for (int i = 0; i < d->StockCount; ++i) d->Stock[i].Used = 0;
  d->LastDecoded = target;
  d->SeekRequest = 0;
  d->StreamEnded = ended ? 1 : 0;
  return true;
}

// Copies the picture libtheora holds into a free stock entry (outside the lock). A plane that cannot be allocated
// leaves the entry free; the next pass tries again.
bool StoreTheoraPicture(TheoraDecoder* d, TheoraFrameStockEntry* entry) {
  yuv_buffer yuv;
  if (theora_decode_YUVout(&d->Decoder, &yuv) != 0) return false;
  if (entry->YWidth != yuv.y_width || entry->YHeight != yuv.y_height || entry->YStride != std::abs(yuv.y_stride)) {
    FreeMemory(entry->Planes[0]);
    entry->Planes[0] = nullptr;
  }
  if (entry->UvWidth != yuv.uv_width || entry->UvHeight != yuv.uv_height ||
      entry->UvStride != std::abs(yuv.uv_stride)) {
    FreeMemory(entry->Planes[1]);
    FreeMemory(entry->Planes[2]);
    entry->Planes[1] = entry->Planes[2] = nullptr;
  }
  entry->YWidth = yuv.y_width;
  entry->YHeight = yuv.y_height;
  entry->YStride = std::abs(yuv.y_stride);
  entry->UvWidth = yuv.uv_width;
  entry->UvHeight = yuv.uv_height;
  entry->UvStride = std::abs(yuv.uv_stride);
  const unsigned char* sources[3] = {yuv.y, yuv.u, yuv.v};
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? entry->YHeight : entry->UvHeight;
    const int stride = plane == 0 ? yuv.y_stride : yuv.uv_stride;
    const int bytes = rows * std::abs(stride);
    if (entry->Planes[plane] == nullptr) entry->Planes[plane] = static_cast<std::uint8_t*>(KV_ALLOC(bytes));
    if (entry->Planes[plane] == nullptr) return false;
    // Rows are kept top-down at a positive stride whichever way libtheora lays them out.
    const std::size_t rowBytes = static_cast<std::size_t>(std::abs(stride));
    for (int row = 0; row < rows; ++row)
      std::memcpy(entry->Planes[plane] + static_cast<std::ptrdiff_t>(row) * std::abs(stride),
                  sources[plane] + static_cast<std::ptrdiff_t>(row) * stride, rowBytes);
  }
  return true;
}

const TheoraFrameStockEntry* FindStockEntry(const TheoraDecoder* d, int dataFrame) {
  for (int i = 0; i < d->StockCount; ++i)
    if (d->Stock[i].Used && d->Stock[i].DataFrame == dataFrame) return &d->Stock[i];
  return nullptr;
}

// What a pass of stock maintenance leaves the decode thread to do.
enum class TheoraPass {
  Busy,    // a picture went into the stock, or the stock was emptied: the next pass follows at once
  Idle,    // the stock is full and holds the current frame: wait for the converting thread to move on
  Failed,  // the stream ended or a plane could not be allocated: try again after a while
};

// One pass of stock maintenance, entered and left under the lock.
TheoraPass MaintainTheoraStock(TheoraDecoder* d) {
  const long long total = d->DataFrameCount;
  const long long c = d->CurrentDataFrame;
  const long long windowEnd = c + d->StockCount;
  if (d->StreamEnded == 0) {
    for (int i = 0; i < d->StockCount; ++i) {
      TheoraFrameStockEntry& e = d->Stock[i];
      if (!e.Used) continue;
      const long long f = e.DataFrame;
      if (f < c) {
        if (windowEnd < total || f > windowEnd - total) e.Used = 0;
      } else if (f > d->LastDecoded && f > windowEnd) {
        e.Used = 0;
      }
    }
  }
  TheoraFrameStockEntry* free = nullptr;
  for (int i = 0; i < d->StockCount && free == nullptr; ++i)
    if (!d->Stock[i].Used) free = &d->Stock[i];
  if (free == nullptr) {
    if (FindStockEntry(d, static_cast<int>(c)) != nullptr) {
      d->State = kTheoraIdle;
      return TheoraPass::Idle;
    }
    for (int i = 0; i < d->StockCount; ++i) d->Stock[i].Used = 0;
    return TheoraPass::Busy;
  }
  d->State = kTheoraDecoding;
  if (FindStockEntry(d, d->LastDecoded) != nullptr || c > d->LastDecoded) {
    const long long step = (FindStockEntry(d, static_cast<int>(c)) == nullptr && c > d->LastDecoded)
                               ? c - d->LastDecoded : 1;
    UnlockDecoder(d);
    if (d->LastDecoded + step < total) {
      const int r = DecodeTheoraFrames(d, static_cast<int>(step));
      LockDecoder(d);
      if (r < 0) {
        d->StreamEnded = 1;
        return TheoraPass::Failed;
      }
    } else {
      // Past the last packet the stream starts over, whether or not the movie loops.
      const long long rest = d->LastDecoded + step - total;
      RewindTheoraStream(d, d->Pages[0].FileOffset);
      d->LastDecoded = -1;
      int r = DecodeTheoraFrames(d, 1);
      if (r >= 0 && rest > 0) r = DecodeTheoraFrames(d, static_cast<int>(rest));
      LockDecoder(d);
      if (r < 0) {
        d->StreamEnded = 1;
        return TheoraPass::Failed;
      }
    }
  }
  const int frame = d->LastDecoded;
  UnlockDecoder(d);
  const bool stored = StoreTheoraPicture(d, free);
  LockDecoder(d);
  if (stored) {
    free->Used = 1;
    free->DataFrame = frame;
  }
  return stored ? TheoraPass::Busy : TheoraPass::Failed;
}

// The two threads' signals. The decode thread waits for work on the wake event, the converting thread for the
// decode thread's progress on the progress event (both reset as a wait ends). Every wait is also bounded by a
// short time-out, so that a request made without a signal is still seen. Without the events (their creation
// failed) the decode thread sleeps and the converting thread yields instead. Time-outs run on real time: a wait
// on the main thread never moves the clock that times the movie.
constexpr int kTheoraWaitMs = 1;

void WakeTheoraThread(TheoraDecoder* d) {
  if (d->WakeEvent != nullptr) K_SetEvent(d->WakeEvent);
}

void ReportTheoraProgress(TheoraDecoder* d) {
  if (d->ProgressEvent != nullptr) K_SetEvent(d->ProgressEvent);
}

void AwaitTheoraWork(TheoraDecoder* d) {
  if (d->WakeEvent != nullptr) K_WaitForSingleObject(d->WakeEvent, kTheoraWaitMs);
  else SleepMilliseconds(kTheoraWaitMs);
}

void AwaitTheoraProgress(TheoraDecoder* d) {
  if (d->ProgressEvent != nullptr) K_WaitForSingleObject(d->ProgressEvent, kTheoraWaitMs);
  else SleepMilliseconds(0);
}

void TheoraDecodeThread(ThreadRecord*, void* argument) {
  TheoraDecoder* d = static_cast<TheoraDecoder*>(argument);
  for (;;) {
    LockDecoder(d);
    if (d->EndRequest) {
      d->State = kTheoraEnded;
      UnlockDecoder(d);
      ReportTheoraProgress(d);
      return;
    }
    if (d->PauseRequest) {
      const bool changed = d->State != kTheoraPaused;
      d->State = kTheoraPaused;
      UnlockDecoder(d);
      if (changed) ReportTheoraProgress(d);
      AwaitTheoraWork(d);
      continue;
    }
    if (d->SeekRequest) {
      const bool served = ServeTheoraSeek(d);
      if (!served) {
        LockDecoder(d);
        d->State = kTheoraEnded;
      }
      UnlockDecoder(d);
      ReportTheoraProgress(d);
      if (!served) return;
      continue;
    }
    const int before = d->State;
    const TheoraPass pass = MaintainTheoraStock(d);
    const bool changed = d->State != before;
    UnlockDecoder(d);
    // While pictures go into the stock the thread only yields between passes; a full stock waits for the next
    // move of the current frame.
    if (pass != TheoraPass::Idle || changed) ReportTheoraProgress(d);
    if (pass == TheoraPass::Busy) {
      SleepMilliseconds(0);
    } else {
      AwaitTheoraWork(d);
    }
  }
}

// Waits on the calling thread until the decode thread's state satisfies `done`.
template <typename Done>
void WaitForTheoraThread(TheoraDecoder* d, Done done) {
  for (;;) {
    LockDecoder(d);
    const bool finished = done(d->State);
    UnlockDecoder(d);
    if (finished) return;
    AwaitTheoraProgress(d);
  }
}

}  // namespace

TheoraDecoder* OpenTheoraDecoder(const FileFunctionTable* files, FileValue file, int stockCount,
                                 void* loaderThreadContext) {
  char magic[4] = {};
  if (files->Read(magic, 1, 4, file) != 4 || std::memcmp(magic, "OggS", 4) != 0) return nullptr;
  files->Seek(file, 0, 0);
  TheoraDecoder* d = static_cast<TheoraDecoder*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(TheoraDecoder))));
  if (d == nullptr) {
    ForwardLogText(kTheoraNoMemory);
    return nullptr;
  }
  InitializeLock(&d->Lock);
  // Without the events the threads poll instead.
  d->WakeEvent = K_CreateEventA(nullptr, K_FALSE, K_FALSE, nullptr);
  d->ProgressEvent = K_CreateEventA(nullptr, K_FALSE, K_FALSE, nullptr);
  d->CurrentDataFrame = -1;
  d->CurrentTimeFrame = -1;
  d->LastDecoded = -1;
  ogg_sync_init(&d->Sync);
  theora_info_init(&d->Info);
  theora_comment_init(&d->Comment);
  d->Files = *files;
  d->File = file;
  auto fail = [d](const char* message) -> TheoraDecoder* {
    if (message != nullptr) ForwardLogText(message);
    CloseTheoraDecoder(d);
    return nullptr;
  };
  if (FindTheoraHeaders(d) != 1) return fail(nullptr);
  const theora_info& info = d->Info;
  if (info.fps_numerator == 0 || info.fps_denominator == 0 || info.width == 0 || info.height == 0 ||
      info.width > kTheoraMaxSide || info.height > kTheoraMaxSide || info.frame_width == 0 ||
      info.frame_height == 0 || info.offset_x + info.frame_width > info.width ||
      info.offset_y + info.frame_height > info.height)
    return fail(kTheoraBadHeader);

  LockDecoder(d);
  d->PauseRequest = 1;
  d->State = kTheoraIdle;
  if (CreateThreadRecord(&d->Thread, TheoraDecodeThread, d) != 0) {
    UnlockDecoder(d);
    return fail(kTheoraNoThread);
  }
  ResumeThreadRecord(&d->Thread);
  bool ok = theora_decode_init(&d->Decoder, &d->Info) == 0;
  if (!ok) ForwardLogText(kTheoraNoDecoder);
  d->DecoderOpen = ok ? 1 : 0;
  if (ok) {
    ogg_sync_reset(&d->Sync);
    ogg_stream_reset(&d->Stream);
    d->Files.Seek(d->File, 0, 0);
    ok = IndexTheoraStream(d);
  }
  UnlockDecoder(d);
  if (!ok) return fail(nullptr);

  CreateTheoraYuvSurface(d, loaderThreadContext);
  LockDecoder(d);
  ok = CreateXRGB8BaseImage(static_cast<int>(info.frame_width), static_cast<int>(info.frame_height),
                            &d->FrameImage) == 0;
  const char* message = ok ? nullptr : kTheoraNoFrameImage;
  if (ok) {
    d->Stock = static_cast<TheoraFrameStockEntry*>(
        KV_ALLOC_ZEROED(stockCount * static_cast<int>(sizeof(TheoraFrameStockEntry))));
    d->StockCount = d->Stock != nullptr ? stockCount : 0;
    if (d->Stock == nullptr) ok = false, message = kTheoraNoStock;
  }
  UnlockDecoder(d);
  if (!ok) return fail(message);
  SeekTheoraFrame(d, 0);
  ConvertTheoraFrameToImage(d, 1, 1, loaderThreadContext);
  return d;
}

int CloseTheoraDecoder(TheoraDecoder* d) {
  if (ThreadRecordExists(&d->Thread)) {
    LockDecoder(d);
    d->EndRequest = 1;
    UnlockDecoder(d);
    WakeTheoraThread(d);
    WaitForTheoraThread(d, [](int state) { return state == kTheoraEnded; });
    K_WaitForSingleObject(d->Thread.Thread, K_INFINITE);
    CloseThreadHandle(&d->Thread);
  }
  if (d->Stock != nullptr) {
    for (int i = 0; i < d->StockCount; ++i)
      for (std::uint8_t* plane : d->Stock[i].Planes) FreeMemory(plane);
    FreeMemory(d->Stock);
  }
  ReleaseTheoraYuvSurface(d);
  FreeMemory(d->Pages);
  FreeMemory(d->KeyframeTable);
  FreeMemory(d->TimeTable);
  ReleaseBaseImage(&d->FrameImage);
  if (d->StreamOpen) ogg_stream_clear(&d->Stream);
  if (d->DecoderOpen) theora_clear(&d->Decoder);
  theora_comment_clear(&d->Comment);
  theora_info_clear(&d->Info);
  ogg_sync_clear(&d->Sync);
  for (K_HANDLE event : {d->WakeEvent, d->ProgressEvent})
    if (event != nullptr) K_CloseHandle(event);
  DeleteLock(&d->Lock);
  FreeMemory(d);
  return 0;
}

int GetTheoraMovieInfo(TheoraDecoder* d, TheoraMovieInfo* info) {
  info->FramesPerSecond = static_cast<double>(d->Info.fps_numerator) / static_cast<double>(d->Info.fps_denominator);
  info->FrameCount = d->TimeFrameCount;
  info->Width = static_cast<int>(d->Info.frame_width);
  info->Height = static_cast<int>(d->Info.frame_height);
  return 0;
}

int SeekTheoraFrame(TheoraDecoder* d, int timeFrame) {
  LockDecoder(d);
  if (timeFrame < 0) timeFrame = 0;
  if (timeFrame >= d->TimeFrameCount) timeFrame = d->TimeFrameCount - 1;
  const int dataFrame = d->TimeTable[timeFrame];
  if (dataFrame == d->CurrentDataFrame) {
    UnlockDecoder(d);
    return 0;
  }
  d->ImageDone = 0;
  d->SurfaceDone = 0;
  d->PauseRequest = 1;
  UnlockDecoder(d);
  WakeTheoraThread(d);
  // A thread that has ended never pauses.
  WaitForTheoraThread(d, [](int state) { return state == kTheoraPaused || state == kTheoraEnded; });
  LockDecoder(d);
  d->CurrentDataFrame = dataFrame;
  d->CurrentTimeFrame = timeFrame;
  d->SeekTarget = dataFrame;
  d->SeekRequest = 1;
  d->PauseRequest = 0;
  UnlockDecoder(d);
  WakeTheoraThread(d);
  return 0;
}

int AdvanceTheoraFrame(TheoraDecoder* d, int frames) {
  if (frames <= 0) return 0;
  LockDecoder(d);
  int t = d->CurrentTimeFrame + (frames % d->TimeFrameCount);
  if (t >= d->TimeFrameCount) t -= d->TimeFrameCount;
  d->CurrentTimeFrame = t;
  d->CurrentDataFrame = d->TimeTable[t];
  d->ImageDone = 0;
  d->SurfaceDone = 0;
  UnlockDecoder(d);
  WakeTheoraThread(d);
  return 0;
}

int GetTheoraCurrentFrame(TheoraDecoder* d) { return d->CurrentTimeFrame; }

int ConvertTheoraFrameToImage(TheoraDecoder* d, int wantImage, int wantSurface, void* loaderThreadContext) {
  // A surface released for a new device is made again here.
  const bool surfaceWork = wantSurface && d->SurfaceDone == 0 && WantsTheoraYuvSurface(d);
  const bool imageWork = wantImage && d->ImageDone == 0;
  if (!surfaceWork && !imageWork) return 0;
  const TheoraFrameStockEntry* entry = nullptr;
  for (;;) {
    LockDecoder(d);
    if (d->State == kTheoraEnded) {
      UnlockDecoder(d);
      return 0;
    }
    if (d->State != kTheoraSeeking) {
      entry = FindStockEntry(d, d->CurrentDataFrame);
      if (entry == nullptr && d->StreamEnded) {
        UnlockDecoder(d);
        return 0;
      }
    }
    UnlockDecoder(d);
    if (entry != nullptr) break;
    AwaitTheoraProgress(d);
  }
  if (surfaceWork) RefreshTheoraYuvSurface(d, entry, loaderThreadContext);
  if (imageWork) {
    ConvertTheoraPlanesToXrgb(entry, static_cast<int>(d->Info.offset_x), static_cast<int>(d->Info.offset_y),
                              &d->FrameImage);
    d->ImageDone = 1;
  }
  return 1;
}

BaseImage* GetTheoraFrameImage(TheoraDecoder* d) { return &d->FrameImage; }

void* GetTheoraYuvSurface(TheoraDecoder* d) { return d->YuvSurface; }


