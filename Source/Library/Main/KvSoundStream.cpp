// Sound: stream sounds. A stream plays one looping buffer of one second and decodes up to three sources into it
// while it plays, keeping 0.75 second ahead of the play cursor; streams of one format may share one buffer, the
// latest to play taking it over. Everything here runs under the lock of the sound handle type (recursive), on the
// main thread, a loader thread (adding and priming) or the sound worker (refills).
//
// Where the plain rule would go wrong, the stream does this instead:
// - data that ends exactly at the play cursor counts as over as soon as the cursor moves on (an empty span would
//   otherwise never be left, and a stream without data would loop silence for ever);
// - a looping list that gives no byte in a whole round (a file that shrank to nothing, say) ends like a one-shot
//   list instead of spinning on nothing;
// - a refill whose lock fails writes nothing and reports -1;
// - a source added after the list primed to its end is played: the next play primes the list afresh;
// - the release of a file source reads the stream it must close before the conversion's close clears it.
#include <cstring>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundInternal.h"

namespace {

// Bytes per sample frame of the record's format. Every count of bytes written or sought is kept a
// multiple of it, and the divisions by it below need it to be nonzero.
int Align(const SoundHandleRecord* r) { return r->Format.nBlockAlign; }
// Bytes per second of the record's format; the fill sizes below are fractions of it.
int Average(const SoundHandleRecord* r) { return static_cast<int>(r->Format.nAvgBytesPerSec); }

// An eighth of a second, rounded down to whole frames. At 176400 bytes a second with 4-byte
// frames, 176400 / 8 = 22050, which becomes 22048. It is the usual refill step and the amount of
// silence written after the data ends.
int EighthBytes(const SoundHandleRecord* r) { return Average(r) / 8 / Align(r) * Align(r); }
// The first fill of a stopped buffer: 192/256 (three quarters) of a second, rounded down to whole
// frames in unsigned arithmetic. For 176400 bytes a second that is 132300 bytes.
int FirstFillBytes(const SoundHandleRecord* r) {
  K_UINT a = static_cast<K_UINT>(Average(r));
  return static_cast<int>((a * 192u / 256u) / static_cast<K_UINT>(Align(r)) * static_cast<K_UINT>(Align(r)));
}
// How far the guard position trails the write cursor: also 192/256 of a second, but rounded up to
// a whole frame. That is 132300 bytes at 176400 bytes a second with 4-byte frames.
int LeadBytes(const SoundHandleRecord* r) {
  int quarter = Average(r) * 192 / 256;
  return (quarter + Align(r) - 1) / Align(r) * Align(r);
}

// Playing means a successful status query with bit 0 set; a failed query counts as stopped.
bool BufferPlays(SoundBuffer* b) {
  K_DWORD status = 0;
  return GetSoundBufferStatus(b, &status) == 0 && (status & 1) != 0;
}

// Back to the list's start: the next prime decodes from source 0.
void ResetStream(SoundHandleRecord* r) {
  // Only the list's progress is cleared here. The write cursor, guard and data-end markers are
  // reset by PrimeStreamSound, which must run before the next refill.
  r->SourcePosition = 0;
  r->CompletedLength = 0;
  r->LoopPending = 0;
  r->RepeatCounter = 0;
  r->CurrentSource = 0;
  r->RefillActive = 0;
}

// Where the span's next byte goes, as a buffer offset.
int SpanWritePosition(const LockedSpan* span) {
  // Part 2 of a span is the piece that wrapped to the buffer's start, so once part 1 is full, part
  // 2's progress is itself the buffer offset. With part 1 locked at offset 1000 and 200 bytes
  // done, the answer is 1200.
  if (span->Part1Remaining > 0) return static_cast<int>(span->LockOffset + span->Part1Done);
  return static_cast<int>(span->Part2Done);
}

// Closes what an entry holds. `closeFile` closes the caller's stream of a kind-3 source, read from the
// conversion before its close clears it.
void ReleaseSourceEntry(StreamSourceEntry* e, bool closeFile) {
  DataStream file = e->Conversion.Stream;
  if (e->Conversion.Opened) CloseConversion(&e->Conversion);
  if (e->Image != nullptr) FreeMemory(e->Image);
  e->Image = nullptr;
  // Only kind 3 reads the caller's stream. Kinds 0 and 2 hold their own image, and their original
  // stream is closed by the adding function.
  if (closeFile && e->Kind == 3 && file.data != nullptr && file.functions.Close != nullptr)
    file.functions.Close(file.data);
  // Kinds 0 and 2 own a memory stream over the image. Clearing the pointer makes a second release
  // of the same entry skip it.
  if (e->Stream.data != nullptr) CloseMemoryStream(static_cast<MemoryStream*>(e->Stream.data));
  e->Stream.data = nullptr;
}

void LogSourceFailure(const char* text) { WriteLogText(text); }

// The source's data for kinds 0 and 2: a memory stream over `image` that the entry owns from now on.
bool OpenImageSource(StreamSourceEntry* e, void* image, int size, const SoundLoadParams* params) {
  // The entry takes the image before anything can fail. A caller that gets false therefore frees
  // it through ReleaseSourceEntry, not by hand.
  e->Image = image;
  e->ImageSize = size;
  MemoryStream* m = CreateMemoryStream(image, size);
  if (m == nullptr) return false;
  e->Stream = {*GetMemoryStreamFunctions(), m};
  // The conversion is opened over the entry's own Stream field, so the entry must stay in place
  // while the conversion is open.
  return OpenSoundConversion(&e->Conversion, &e->Stream, params->DisableMask, params->OggBytesPerSample,
                             params->MovieAudio) == 0;
}

// Kind 0: the whole source converted now and kept as a RIFF WAVE image of its PCM.
bool ConvertToWaveImage(DataStream* stream, const SoundLoadParams* params, void** image, int* imageSize) {
  void* bytes = nullptr;
  int size = 0;
  // The whole input is read into memory first, so that the conversion works on a memory stream
  // rather than the caller's.
  if (ReadWholeSoundStream(stream, &bytes, &size) != 0) {
    LogSourceFailure("音声データの読み込みに失敗しました");
    return false;
  }
  MemoryStream* m = CreateMemoryStream(bytes, size);
  auto* conversion = new (std::nothrow) SoundConvertRecord;
  K_WAVEFORMATEX format{};
  void* pcm = nullptr;
  int pcmSize = 0;
  DataStream ds{*GetMemoryStreamFunctions(), m};
  bool converted = m != nullptr && conversion != nullptr &&
                   OpenSoundConversion(conversion, &ds, params->DisableMask, params->OggBytesPerSample,
                                       params->MovieAudio) == 0 &&
                   ConvertWholeSound(conversion, &format, &pcm, &pcmSize) == 0;
  // The conversion, the memory stream and the raw bytes are released on success and failure alike.
  // Only the decoded PCM outlives this block, and it is freed once copied into the image.
  if (conversion != nullptr && conversion->Opened) CloseConversion(conversion);
  delete conversion;
  if (m != nullptr) CloseMemoryStream(m);
  FreeMemory(bytes);
  if (!converted) {
    LogSourceFailure("音声データの変換に失敗しました");
    return false;
  }
  // The image is a plain RIFF WAVE file holding the converted PCM, which OpenImageSource then
  // opens like any other source.
  int built = BuildWaveImage(image, imageSize, &format, static_cast<int>(sizeof format), pcm, pcmSize);
  FreeMemory(pcm);
  return built == 0;
}

// Little-endian, as RIFF stores its fields: 0x12345678 is written as 78 56 34 12.
void PutU32(K_BYTE* at, K_UINT v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<K_BYTE>(v >> (8 * i));
}
void PutU16(K_BYTE* at, K_WORD v) {
  at[0] = static_cast<K_BYTE>(v);
  at[1] = static_cast<K_BYTE>(v >> 8);
}

}  // namespace

int ReadWholeSoundStream(DataStream* stream, void** data, int* size) {
  *data = nullptr;
  *size = 0;
  // The length comes from seeking to the end (origin 2) and telling. The stream is then rewound to
  // its start for the read.
  stream->functions.Seek(stream->data, 0, 2);
  std::int64_t length = stream->functions.Tell(stream->data);
  stream->functions.Seek(stream->data, 0, 0);
  // An empty stream, a negative tell or a length above 0x7FFFFFF0 gets no buffer and takes the
  // failure path, leaving *data null and *size 0.
  void* buffer = length > 0 && length <= 0x7FFFFFF0 ? KV_ALLOC(static_cast<int>(length)) : nullptr;
  if (buffer == nullptr) {
    WriteLogText("ストリームの読み込みに必要なメモリの確保に失敗しました");
    return -1;
  }
  // What really arrives counts: a stream shorter than it claims gives fewer bytes, never bytes past its end.
  std::size_t got = stream->functions.Read(buffer, 1, static_cast<std::size_t>(length), stream->data);
  *data = buffer;
  *size = static_cast<int>(got);
  return 0;
}

int BuildWaveImage(void** image, int* imageSize, const K_WAVEFORMATEX* format, int formatSize, const void* pcm,
                   int pcmSize) {
  // 28 is the fixed header bytes: 12 for the RIFF header and WAVE tag, 8 for the fmt chunk header
  // and 8 for the data chunk header. An 18-byte format with 1000 bytes of PCM gives a 1046-byte
  // image and a RIFF size field of 1038.
  int total = formatSize + pcmSize + 28;
  auto* p = static_cast<K_BYTE*>(KV_ALLOC(total));
  if (p == nullptr) {
    WriteLogText("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
    return -1;
  }
  std::memcpy(p, "RIFF", 4);
  PutU32(p + 4, static_cast<K_UINT>(total - 8));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  PutU32(p + 16, static_cast<K_UINT>(formatSize));
  // The format fields are written one by one in little-endian order, so the image does not depend
  // on the struct's layout in memory.
  K_BYTE* f = p + 20;
  PutU16(f, format->wFormatTag);
  PutU16(f + 2, format->nChannels);
  PutU32(f + 4, format->nSamplesPerSec);
  PutU32(f + 8, format->nAvgBytesPerSec);
  PutU16(f + 12, format->nBlockAlign);
  PutU16(f + 14, format->wBitsPerSample);
  PutU16(f + 16, format->cbSize);
  // The data chunk starts right after the format chunk, at the format size the caller gave.
  K_BYTE* d = p + 20 + formatSize;
  std::memcpy(d, "data", 4);
  PutU32(d + 4, static_cast<K_UINT>(pcmSize));
  std::memcpy(d + 8, pcm, static_cast<std::size_t>(pcmSize));
  *image = p;
  *imageSize = total;
  return 0;
}

int CreateStreamBuffer(SoundHandleRecord* r) {
  // One second of the format, kept below 2^24 bytes by the mask and rounded up to a whole frame.
  // 176400 bytes a second with 4-byte frames gives 176400.
  int a = Average(r) & 0xFFFFFF;
  int b = Align(r);
  int size = (a + b - 1) / b * b;
  K_DSBUFFERDESC desc{};
  desc.dwSize = 36;
  desc.dwFlags = SoundSystem.DirectSoundSoftwareBuffers ? 0x180E8 : 0x180E2;
  desc.dwBufferBytes = static_cast<K_DWORD>(size);
  desc.lpwfxFormat = &r->Format;
  // Buffer 0 is the only buffer a stream uses. It loops through this whole size while refills
  // write ahead of its cursor.
  if (SetUpSoundBuffer(&r->Buffers[0], &desc, nullptr, r->Is3D) != 0) {
    WriteLogText("ストリーム風サウンドバッファの作成に失敗しました\n");
    return -1;
  }
  r->BufferCount = 1;
  r->StreamBufferSize = size;
  // The record joins the stream list only once its buffer exists and its size is set. The join
  // happens under the type's lock, the same lock the worker refills under.
  SoundLockGuard guard(SoundTypeLock());
  r->Kind = 1;
  InsertHandleNode(&SoundSystem.StreamSoundHead, &r->StreamNode, r->Header.Handle, r);
  return 0;
}

int AddSreamSound(SoundLoadParams* params, DataStream* stream, int repeatCount, int handle, int kind, int* closeFlag,
                  int shareHandle, int loaderThread) {
  if (!SoundSystem.Initialized || params == nullptr || stream == nullptr) return -1;
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  if (r == nullptr) return -1;
  *closeFlag = 1;
  // Adding to a record that already has sources needs a stream sound that is not playing and has a
  // free entry.
  if (r->SourceCount > 0) {
    if (r->Kind != 1) {
      WriteLogText("ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound\n");
      return -1;
    }
    SoundBuffer* b = nullptr;
    bool playing = false;
    {
      // The worker refills under this lock: the buffer's user and status are read under it too.
      SoundLockGuard guard(SoundTypeLock());
      playing = GetStreamSoundBuffer(handle, r, &b, 0) == 0 && BufferPlays(b);
    }
    if (playing) {
      WriteLogText("既に再生中のストリームサウンドデータにデータを追加しようとしました\n");
      return -1;
    }
    if (r->SourceCount >= kStreamSources) {
      WriteLogText("ストリーム風サウンドの制御データ領域がいっぱいです\n");
      return -1;
    }
  }
  // Kind 0 converts the whole input now and keeps its PCM as a WAVE image. Kind 2 keeps the raw
  // input in memory and decodes while playing. Kind 3 decodes straight from the caller's stream.
  if (kind != 0 && kind != 2 && kind != 3) return -1;
  StreamSourceEntry* e = &r->Sources[r->SourceCount];
  // The new entry is cleared but only counted at the end, so any failure leaves SourceCount as it
  // was.
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->Kind = kind;
  e->EndFrame = -1;
  // Every kind starts from the stream's first byte, even if the caller has read from it already.
  stream->functions.Seek(stream->data, 0, 0);

  if (kind == 0) {
    void* image = nullptr;
    int imageSize = 0;
    if (!ConvertToWaveImage(stream, params, &image, &imageSize)) return -1;
    if (!OpenImageSource(e, image, imageSize, params)) {
      ReleaseSourceEntry(e, false);
      LogSourceFailure("音声データのオープンに失敗しました");
      return -1;
    }
  } else if (kind == 2) {
    void* image = nullptr;
    int size = 0;
    if (ReadWholeSoundStream(stream, &image, &size) != 0) {
      LogSourceFailure("音声データの読み込みに失敗しました");
      return -1;
    }
    if (!OpenImageSource(e, image, size, params)) {
      ReleaseSourceEntry(e, false);
      LogSourceFailure("音声データのオープンに失敗しました");
      return -1;
    }
  } else {
    if (OpenSoundConversion(&e->Conversion, stream, params->DisableMask, params->OggBytesPerSample,
                            params->MovieAudio) != 0) {
      LogSourceFailure("音声データのオープンに失敗しました");
      return -1;
    }
    *closeFlag = 0;
  }

  K_WAVEFORMATEX format{};
  GetConvertedFormat(&e->Conversion, &format);
  // The first source fixes the record's format. A buffer is shared only with a stream sound that
  // owns its buffer (so never a sharer of a sharer) and whose format matches byte for byte.
  if (r->SourceCount == 0) {
    r->Format = format;
    SoundHandleRecord* owner = shareHandle >= 0 ? GetSoundHandleRecord(shareHandle, loaderThread) : nullptr;
    if (owner != nullptr && owner != r && owner->Kind == 1 && owner->SharedBufferSource == -1 &&
        std::memcmp(&owner->Format, &format, sizeof format) == 0) {
      SoundLockGuard guard(SoundTypeLock());
      r->Kind = 1;
      r->BufferCount = 1;
      InsertHandleNode(&SoundSystem.StreamSoundHead, &r->StreamNode, handle, r);
      r->SharedBufferSource = shareHandle;
      r->StreamBufferSize = owner->StreamBufferSize;
      r->Frequency = static_cast<int>(format.nSamplesPerSec);
      // The owner counts its sharers so that its own deletion waits for them in
      // ReleaseStreamSound.
      owner->SharerCount += 1;
    } else {
      if (CreateStreamBuffer(r) != 0) {
        ReleaseSourceEntry(e, false);
        *closeFlag = 1;
        return -1;
      }
      r->SharedBufferSource = -1;
      r->Frequency = static_cast<int>(format.nSamplesPerSec);
    }
    // Reset after either branch: a new stream has neither sharers nor a current user of its
    // buffer.
    r->SharerCount = 0;
    r->CurrentBufferUser = -1;
    r->DeletePending = 0;
  } else if (std::memcmp(&r->Format, &format, sizeof format) != 0) {
    ReleaseSourceEntry(e, false);
    *closeFlag = 1;
    WriteLogText("フォーマットの違う音声データは同時に使うことは出来ません");
    return -1;
  }
  e->RepeatCount = static_cast<signed char>(repeatCount);
  SoundLockGuard guard(SoundTypeLock());
  r->SourceCount += 1;
  // The list primed before this source came had already ended: the next play starts it afresh, this source
  // included, instead of ending where the shorter list did.
  if (r->DataEnded) {
    r->DataEnded = 0;
    r->ListEnd = 0;
    ResetStream(r);
  }
  long long frames = 0;
  // The total sums each source's converted size once, without repeats. 176400 and 88200 bytes at
  // 4-byte frames give 44100 + 22050 = 66150 frames.
  for (int i = 0; i < r->SourceCount; ++i) frames += GetConvertedSize(&r->Sources[i].Conversion) / Align(r);
  r->TotalSampleFrames = static_cast<int>(frames);
  return 0;
}

int AddStreamSourceFromFile(SoundLoadParams* params, const char* path, int repeatCount, int handle, int kind,
                            int shareHandle, int loaderThread) {
  if (!SoundSystem.Initialized || path == nullptr) return -1;
  if (GetSoundHandleRecord(handle, loaderThread) == nullptr) return -1;
  const FileFunctionTable* files = GetFileFunctionTable();
  FileValue f = files->Open(path, 0, 1, 0);
  if (f == 0) {
    WriteLogFormat("右記のＷＡＶファイルのロードに失敗しました：%s \n", path);
    return -1;
  }
  DataStream stream{*GetFileStreamFunctions(), reinterpret_cast<void*>(f)};
  int closeFlag = 1;
  // On failure the file is closed here whatever closeFlag says, since no entry kept it.
  if (AddSreamSound(params, &stream, repeatCount, handle, kind, &closeFlag, shareHandle, loaderThread) != 0) {
    files->Close(f);
    WriteLogFormat("右記のＷＡＶファイルのセットアップに失敗しました：%s \n", path);
    return -1;
  }
  // Closed now when the source keeps its own copy. A kind-3 source keeps the file open, and the
  // close flag set below makes its release close it.
  if (closeFlag) files->Close(f);
  // Fetched again to reach the entry just added, at SourceCount - 1.
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  r->CloseStreamFlags[r->SourceCount - 1] = 1;
  return 0;
}

int AddStreamSourceFromMemory(SoundLoadParams* params, const void* data, int size, int repeatCount, int handle,
                              int kind, int shareHandle, int loaderThread) {
  if (!SoundSystem.Initialized) return -1;
  if (GetSoundHandleRecord(handle, loaderThread) == nullptr) return -1;
  // Kind 3 becomes 2 because the memory stream made here is closed before returning. Kind 2 copies
  // the bytes into the entry's own image, so closeFlag stays 1.
  if (kind == 3) kind = 2;
  MemoryStream* m = CreateMemoryStream(data, size);
  if (m == nullptr) {
    WriteLogText("ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
    return -1;
  }
  DataStream stream{*GetMemoryStreamFunctions(), m};
  int closeFlag = 1;
  if (AddSreamSound(params, &stream, repeatCount, handle, kind, &closeFlag, shareHandle, loaderThread) != 0) {
    CloseMemoryStream(m);
    WriteLogText("ＷＡＶファイルのストリームイメージのセットアップに失敗しました \n");
    return -1;
  }
  if (closeFlag) CloseMemoryStream(m);
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  r->CloseStreamFlags[r->SourceCount - 1] = 1;
  return 0;
}

int GetStreamSoundBuffer(int handle, SoundHandleRecord* r, SoundBuffer** buffer, int takeOver) {
  // A whole sound plays its own first buffer. Kinds other than 0 and 1 give -1.
  if (r->Kind == 0) {
    *buffer = &r->Buffers[0];
    return 0;
  }
  if (r->Kind != 1) return -1;
  SoundHandleRecord* owner = r;
  if (r->SharedBufferSource != -1) {
    // A sharer plays through its owner's buffer; an owner that no longer exists means there is no
    // buffer.
    owner = GetSoundHandleRecord(r->SharedBufferSource, 1);
    if (owner == nullptr) return -1;
  }
  // Another stream using the buffer makes a plain request fail. With takeOver, that stream is
  // stopped first. Either way the caller becomes the buffer's current user, even when it only
  // asks, as IsStreamSoundPlaying does.
  if (owner->CurrentBufferUser != -1 && owner->CurrentBufferUser != handle) {
    if (!takeOver) return -1;
    StopStreamSound(owner->CurrentBufferUser);
  }
  owner->CurrentBufferUser = handle;
  *buffer = &owner->Buffers[0];
  return 0;
}

int ReleaseStreamSound(SoundHandleRecord* r) {
  // A sharer drops out of its owner's count and use. If the owner is pending deletion and this was
  // its last sharer, the owner is deleted now.
  if (r->SharedBufferSource != -1) {
    SoundHandleRecord* owner = GetSoundHandleRecord(r->SharedBufferSource, 1);
    if (owner != nullptr) {
      owner->SharerCount -= 1;
      if (owner->CurrentBufferUser == r->Header.Handle) owner->CurrentBufferUser = -1;
      if (owner->DeletePending && owner->SharerCount == 0) DeleteHandle(r->SharedBufferSource);
    }
    r->SharedBufferSource = -1;
  }
  // An owner that still has sharers keeps its record and buffer and is only marked as pending.
  // Returning 1 tells the caller to keep the record.
  if (r->SharerCount != 0) {
    r->DeletePending = 1;
    return 1;
  }
  RemoveHandleNode(&r->StreamNode);
  // Each entry closes the caller's stream only if an adding function set its flag.
  for (int i = 0; i < r->SourceCount && i < kStreamSources; ++i)
    ReleaseSourceEntry(&r->Sources[i], r->CloseStreamFlags[i] != 0);
  r->SourceCount = 0;
  if (r->Buffers[0].Valid) DestroySoundBuffer(&r->Buffers[0]);
  r->BufferCount = 0;
  return 0;
}

// ---- Refill -------------------------------------------------------------------------------------------------------

int PrimeStreamSound(int handle, int loaderThread) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  // A handle that is not a stream sound has nothing to prime, and that is not an error.
  if (r == nullptr || r->Kind != 1) return 0;
  // From the main thread, a playing stream is left as it is; a loader thread primes regardless.
  if (!loaderThread && IsStreamSoundPlaying(handle) == 1) return 0;
  SoundBuffer* b = nullptr;
  // If another stream holds the buffer or a refill is already active, this call does nothing.
  if (GetStreamSoundBuffer(handle, r, &b, 0) != 0 || r->RefillActive) return 0;
  SetSoundBufferPosition(b, 0);
  // -800 marks that nothing has been written yet. That is the only state in which
  // RefillStreamSound does the first fill of a stopped buffer.
  r->WriteCursor = -800;
  r->GuardPosition = -1;
  r->LastPlayPosition = 0;
  r->DataEnded = 0;
  r->ListBytesSinceLoop = 0;
  // Decoding resumes at the frame after the last byte written from the current source; after
  // ResetStream that is frame 0 of source 0.
  SeekConversion(&r->Sources[r->CurrentSource].Conversion, r->SourcePosition / Align(r));
  r->RefillActive = 1;
  // The first fill runs at once on this thread, so the buffer holds 0.75 second of data before it
  // starts.
  RefillStreamSound(handle, loaderThread);
  WakeSoundWorker();  // a first fill that failed is retried by the worker
  return 0;
}

int AdvanceStreamSource(SoundHandleRecord* r, LockedSpan* span, K_DWORD playCursor) {
  // Called when the current source gave no bytes. A negative result ends the refill pass, leaving
  // the loop to wait until the play cursor passes the loop point already written.
  const int b = Align(r);
  r->RepeatCounter += 1;
  StreamSourceEntry* e = &r->Sources[r->CurrentSource];
  // A repeat count of -1 loops from LoopStart for ever. Only one loop point may be pending, since
  // UpdateStreamCompletedLength tracks a single LoopWritePosition.
  if (e->RepeatCount == -1) {
    if (r->LoopPending) return -1;
    r->SourcePosition = e->LoopStart * b;
    r->LoopStartBytes = r->SourcePosition;
    r->LoopPending = 1;
    r->LoopWritePosition = SpanWritePosition(span);
  } else if (r->RepeatCounter <= e->RepeatCount) {
    r->SourcePosition = 0;
  } else {
    bool last = r->CurrentSource >= r->SourceCount - 1;
    bool empty = r->ListBytesSinceLoop == 0;
    // Play type 3 loops the whole list, and the wrap waits while the previous list loop is still
    // pending. A round that gave no bytes ends the list instead, so an empty list never spins.
    if (last && r->StreamPlayType == 3 && r->LoopPending && !empty) return -1;
    r->RepeatCounter = 0;
    r->CurrentSource += 1;
    if (last) {
      r->ListEnd = 1;
      if (r->StreamPlayType != 3 || empty) {
        // The data ends here. The write position and play cursor are kept so that
        // RefillStreamSound can tell when the last byte has played, and an eighth of a second of
        // silence follows the data.
        r->DataEnded = 1;
        r->DataEndWritePosition = SpanWritePosition(span);
        r->PlayPositionAtDataEnd = static_cast<int>(playCursor);
        WriteSilentSamples(r, span, static_cast<K_UINT>(EighthBytes(r)));
        return 0;
      }
      // To loop the list, source 0 restarts from its beginning. The loop point is where the next
      // byte goes, so the played length restarts at 0 there.
      r->CurrentSource = 0;
      r->LoopStartBytes = 0;
      r->LoopPending = 1;
      r->LoopWritePosition = SpanWritePosition(span);
      r->ListBytesSinceLoop = 0;
    }
    r->SourcePosition = 0;
  }
  SeekConversion(&r->Sources[r->CurrentSource].Conversion, r->SourcePosition / b);
  return 0;
}

int RefillStreamSound(int handle, int loaderThread) {
  if (!SoundSystem.Initialized) return -1;
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  if (r == nullptr) return -1;
  SoundBuffer* b = nullptr;
  // A first check without the lock; the record is fetched again under the lock, since it may have
  // been deleted in between.
  if (r->Kind != 1 || GetStreamSoundBuffer(handle, r, &b, 0) != 0 || !r->RefillActive) return 0;
  SoundLockGuard guard(SoundTypeLock());
  r = GetSoundHandleRecord(handle, loaderThread);
  if (r == nullptr) return -1;
  UpdateStreamCompletedLength(handle, -1, loaderThread);
  K_DWORD cursor = 0;
  GetSoundBufferPosition(b, &cursor, nullptr);
  int P = static_cast<int>(cursor);
  const int S = r->StreamBufferSize;
  const int A = Average(r);
  const int align = Align(r);
  const int eighth = EighthBytes(r);
  const int W = r->WriteCursor;
  const int G = r->GuardPosition;
  // True when the cursor lies in the stretch the last write left playable, from the guard G
  // forward to the write cursor W, wrapping past the buffer's end when W < G. Otherwise the pass
  // reports -1 and writes nothing. W equal to G lets any cursor pass.
  auto guardPasses = [W, G](int p) {
    if (W < G) return !(W < p && p < G);
    if (W > G) return !(p < G || p > W);
    return true;
  };

  int n = 0;
  int offset = W;
  bool firstFill = false;
  LockedSpan span{};
  if (r->DataEnded) {
    int Q = r->PlayPositionAtDataEnd;
    int E = r->DataEndWritePosition;
    // Over once the cursor has left the stretch from Q, where it stood at the data's end, to E,
    // the data's end. With Q = 1000 and E = 5000, a cursor at 6000 or 500 is over and one at 3000
    // is not. When Q equals E, any movement counts.
    bool over = Q < E ? (P < Q || P > E) : (Q == E ? P != Q : (E < P && P < Q));
    if (over) {
      // Halted and rewound to the list's start, so the next play begins from source 0.
      HaltSoundBuffer(b, 0);
      r->DataEnded = 0;
      ResetStream(r);
      return 0;
    }
    if (!guardPasses(P)) return -1;
    // Until the cursor reaches the data's end, silence is kept ahead of it, one eighth of a second
    // at a time.
    if (LockStreamSpan(b, static_cast<K_DWORD>(W), static_cast<K_DWORD>(eighth), &span) != 0) return -1;
    WriteSilentSamples(r, &span, static_cast<K_UINT>(eighth));
    UnlockStreamSpan(b, &span);
    n = eighth;
  } else {
    if (!BufferPlays(b)) {
      // A stopped buffer is filled only once, right after PrimeStreamSound; one that already holds
      // written data is left alone.
      if (W != -800) return 0;
      firstFill = true;
      // The first fill writes 0.75 second from offset 0, where PrimeStreamSound put the cursor.
      n = FirstFillBytes(r);
      offset = 0;
      P = 0;
    } else {
      n = eighth;
      if (!guardPasses(P)) return -1;
      int wm = W;
      int pm = P;
      // When the playable stretch wraps, both positions are unwrapped onto one line, so that wm -
      // pm is the data still ahead of the cursor.
      if (W < G) {
        if (pm < W) pm += S;
        wm = W + S;
      }
      // q is the lead ahead of the cursor in 1/512 second units. Below 192 (0.375 second), the
      // write tops the lead back up to 0.375 second; otherwise an eighth is written. At 176400
      // bytes a second, a 44100-byte lead gives q = 128 and n = 64 x 176400 / 512 = 22050, rounded
      // down to 22048.
      K_UINT q = (static_cast<K_UINT>(wm - pm) * 512u) / static_cast<K_UINT>(A);
      if (q < 192) {
        n = static_cast<int>((192u - q) * static_cast<K_UINT>(A) / 512u / static_cast<K_UINT>(align) *
                             static_cast<K_UINT>(align));
      }
    }
    if (LockStreamSpan(b, static_cast<K_DWORD>(offset), static_cast<K_DWORD>(n), &span) != 0) return -1;
    int remaining = n;
    while (!r->DataEnded) {
      int current = r->CurrentSource;
      StreamSourceEntry* e = &r->Sources[current];
      int k = remaining;
      // EndFrame cuts the source short: at most the bytes left before that frame are pulled, and
      // none once past it.
      if (e->EndFrame != -1 && r->SourcePosition + remaining > e->EndFrame * align) {
        k = e->EndFrame * align - r->SourcePosition;
        if (k < 0) k = 0;
      }
      int got = k > 0 ? PullConvertedPcm(&span, &e->Conversion, static_cast<K_UINT>(k)) : 0;
      bool stop = false;
      if (got > 0) {
        remaining -= got;
        r->SourcePosition += got;
        r->ListBytesSinceLoop += got;
      } else {
        // This source gave nothing, so it is repeated, looped, left for the next one, or the list
        // ends. -1 leaves the rest of the span for a later pass.
        stop = AdvanceStreamSource(r, &span, static_cast<K_DWORD>(P)) < 0;
      }
      if (remaining == 0 || stop) break;
      // A source that has reached its EndFrame ends the pass. The next pass pulls nothing from it
      // and advances.
      if (r->CurrentSource == current && e->EndFrame != -1 && r->SourcePosition >= e->EndFrame * align) break;
    }
    UnlockStreamSpan(b, &span);
    // Only the decoded bytes count toward the new write cursor, so a short pass moves it less than
    // was asked.
    int written = n - remaining;
    if (firstFill) {
      // After the first fill, the playable stretch runs from 0 to the end of what was written.
      r->WriteCursor = written;
      r->GuardPosition = 0;
      return 0;
    }
    n = written;
  }
  // The write cursor moves on by what was written, modulo the buffer size, and the guard trails it
  // by LeadBytes. At S = 176400, with W = 170000 and 22048 bytes written, w = 15648 and g = 15648
  // - 132300 + 176400 = 59748.
  int w = W + n;
  if (w >= S) w -= S;
  int g = w - LeadBytes(r);
  if (g < 0) g += S;
  r->WriteCursor = w;
  r->GuardPosition = g;
  return 0;
}

int UpdateStreamCompletedLength(int handle, int playCursor, int loaderThread) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  SoundHandleRecord* r = GetSoundHandleRecord(handle, loaderThread);
  if (r == nullptr) return -1;
  SoundBuffer* b = nullptr;
  if (r->Kind != 1 || GetStreamSoundBuffer(handle, r, &b, 0) != 0 || !r->RefillActive) return 0;
  int P = playCursor;
  // -1 asks for the buffer's current cursor.
  if (P == -1) {
    K_DWORD cursor = 0;
    GetSoundBufferPosition(b, &cursor, nullptr);
    P = static_cast<int>(cursor);
  }
  const int last = r->LastPlayPosition;
  // An unmoved cursor changes nothing.
  if (P == last) return 0;
  const int S = r->StreamBufferSize;
  // Circular distance between two offsets: at S = 176400, from 170000 to 5000 is 11400 bytes.
  auto forward = [S](int from, int to) { return to >= from ? to - from : S - from + to; };
  const int L = r->LoopWritePosition;
  // Whether the cursor crossed the pending loop point, taken in the half-open stretch after the
  // last cursor up to the current one, wrapping when P is below last.
  bool passed = r->LoopPending && (last < P ? (last < L && L <= P) : (L > last || L <= P));
  if (passed) {
    // Once past the loop point, the position restarts from the loop's start. A loop start of 44100
    // bytes, loop point 100000 and cursor 110000 give 44100 + 10000 = 54100 bytes played.
    r->CompletedLength = r->LoopStartBytes + forward(L, P);
    r->LoopPending = 0;
  } else {
    r->CompletedLength += forward(last, P);
  }
  r->LastPlayPosition = P;
  return 0;
}

// ---- Play, stop, queries ------------------------------------------------------------------------------------------

int PrepareStreamBufferForPlay(SoundBuffer** buffer, int handle, SoundHandleRecord* r, int playType, int topFlag) {
  // Playing takes the buffer over, stopping any other stream that uses it.
  if (GetStreamSoundBuffer(handle, r, buffer, 1) != 0) return -1;
  // Without topFlag, a stream already playing keeps playing and 1 is returned.
  if (topFlag == 0 && IsStreamSoundPlaying(handle) == 1) return 1;
  // Stopping also brings the played length up to date before it is tested below.
  StopStreamSound(handle);
  // A list that has ended is restarted when the new play type differs from the old one in the bit
  // of value 2, the bit that sets 3, the list-looping type, apart from 0 and 1.
  if (((playType ^ r->StreamPlayType) & 2) != 0 && r->ListEnd) {
    r->ListEnd = 0;
    ResetStream(r);
  }
  // topFlag 1 always plays from the list's start.
  if (topFlag == 1) {
    r->ListEnd = 0;
    if (r->CompletedLength != 0) ResetStream(r);
  }
  r->StreamPlayType = playType;
  // The play type is stored before priming, because the refill decides the list's end by it.
  PrimeStreamSound(handle, 0);
  ApplySoundSettingsToBuffer(r, *buffer);
  return 0;
}

int PlayStreamSound(int handle, int playType, int topFlag) {
  if (!SoundSystem.Initialized) return -1;
  {
    SoundLockGuard guard(SoundTypeLock());
    SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
    if (r == nullptr) return -1;
    SoundBuffer* b = nullptr;
    if (PrepareStreamBufferForPlay(&b, handle, r, playType, topFlag) != 0) return -1;
    // The buffer itself always loops; the refills decide the list's repeats and loops.
    if (StartSoundBuffer(b, 1) != 0) return -1;
    if (r->Is3D) LinkSoundEffectOff(r, handle);
  }
  // Play type 0 waits for the end only after the lock is released, so the worker can keep
  // refilling in the meantime.
  if (playType == 0) WaitUntilSoundEnds(handle);
  return 0;
}

int StopStreamSound(int handle) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  // The played length is taken before the halt, while the cursor still stands where the stop came.
  UpdateStreamCompletedLength(handle, -1, 0);
  SoundBuffer* b = nullptr;
  if (GetStreamSoundBuffer(handle, r, &b, 0) != 0) return 0;
  // A sharer frees its owner's buffer for other streams.
  if (r->SharedBufferSource != -1) {
    SoundHandleRecord* owner = GetSoundHandleRecord(r->SharedBufferSource, 1);
    if (owner != nullptr) owner->CurrentBufferUser = -1;
  }
  K_DWORD status = 0;
  if (GetSoundBufferStatus(b, &status) != 0) return -1;
  if (status & 1) {
    // The pause flags are cleared so that a stopped stream no longer reports the state from before
    // a pause.
    HaltSoundBuffer(b, 1);
    r->Paused[0] = 0;
    r->WasPlaying[0] = 0;
  }
  return 0;
}

int IsStreamSoundPlaying(int handle) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  SoundBuffer* b = nullptr;
  // If another stream holds the buffer, this one is not playing.
  if (GetStreamSoundBuffer(handle, r, &b, 0) != 0) return 0;
  // A paused stream reports whether it was playing when paused.
  if (r->Paused[0]) return r->WasPlaying[0] ? 1 : 0;
  return BufferPlays(b) ? 1 : 0;
}

int GetStreamPlayPositionMilliseconds(int handle) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoundTypeLock());
  SoundHandleRecord* r = GetSoundHandleRecord(handle, 0);
  if (r == nullptr) return -1;
  UpdateStreamCompletedLength(handle, -1, 0);
  // Bytes played become frames, then milliseconds. 88200 bytes at 4-byte frames and 44100 Hz are
  // 22050 frames, or 500 ms.
  int t = SamplesToMilliseconds(r->CompletedLength / Align(r), static_cast<int>(r->Format.nSamplesPerSec));
  int duration = GetSoundDurationMilliseconds(handle);
  // Capped at the sound's duration when that is known, so the reported position never passes the
  // end.
  return duration >= 0 && duration < t ? duration : t;
}
