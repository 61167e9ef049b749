// Soft sounds (handle type 4) and the sound capture file. A player's refill keeps between its threshold and twice
// its threshold of bytes queued ahead of the play cursor of a looping buffer, taking PCM from the ring a producer
// fills and writing silence for what the ring lacks; it marks where the data ended, notes when the cursor passed
// that mark, and puts the next data in place of the silence. Everything that touches a player runs under the
// soft-sound type's lock.
#include "Library/Main/KvSoftSound.h"

#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundNeighbours.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"

namespace {

EngineLock* SoftSoundLock() { return &HandleTypeManagers[kSoftSoundHandleType].Lock; }

struct CaptureState {
  int Open;
  int Frames;  // 4-byte frames written after the header's space
  K_HANDLE File;
};
CaptureState Capture;

constexpr int kCaptureHeaderSize = 46;

void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutU32(unsigned char* p, unsigned v) {
  PutU16(p, v & 0xFFFF);
  PutU16(p + 2, v >> 16);
}

// Fills bytes with the silence of the player's sample width; widths other than 8 and 16 bits are left as they are.
void FillSilence(const SoftSoundRecord* r, void* at, K_DWORD bytes) {
  if (bytes == 0) return;
  if (r->Format.wBitsPerSample == 8) std::memset(at, 0x80, bytes);
  if (r->Format.wBitsPerSample == 16) std::memset(at, 0, bytes);
}

// Moves up to `want` bytes of the ring into one locked part and silences the rest of the part. A ring that holds
// fewer bytes than its count claims gives silence, never the part's old content.
K_DWORD FillPart(SoftSoundRecord* r, void* part, K_DWORD partBytes, K_DWORD want) {
  K_DWORD take = want < partBytes ? want : partBytes;
  if (take > 0 && ReadRingBuffer(&r->Ring, part, static_cast<int>(take), 0) != 0)
    FillSilence(r, part, take);
  FillSilence(r, static_cast<unsigned char*>(part) + take, partBytes - take);
  return take;
}

// The queue ahead of the play cursor is always written: data while the ring has it, silence for the rest, so the
// cursor never reaches bytes of an earlier turn round the buffer. Silence queued after the data is only a stand-in:
// new data takes its place, right after the data before it while the cursor has not reached that data's end, or
// from the write cursor on once it has, so that each frame is heard once, in order, and as soon as it can be.
int RefillLocked(SoftSoundRecord* r) {
  const int b = r->Format.nBlockAlign;
  const int S = r->BufferSize;
  const int T = r->Threshold;
  const int W = r->WritePosition;
  K_DWORD play = 0;
  K_DWORD write = 0;
  if (GetSoundBufferPosition(&r->Buffer, &play, &write) != 0) return -1;
  const int P = static_cast<int>(play % static_cast<K_DWORD>(S));
  auto ahead = [P, S](K_DWORD at) { return static_cast<int>((at % static_cast<K_DWORD>(S) + S - P) % S); };

  if (r->EndMark != -1 && !r->Starved) {
    const int M = r->EndMark;
    const int L = r->LastPlay;
    bool passed = P > L ? (L <= M && M <= P) : P < L ? (M >= L || M <= P) : false;
    if (passed) r->Starved = 1;
    else r->LastPlay = P;
  }

  // Once no more than the threshold is queued, the queue is topped up to twice the threshold, and always short of
  // the whole buffer, so that the write position never comes round to the cursor again.
  const int queued = ahead(static_cast<K_DWORD>(W));
  int target = queued;
  if (queued <= T) target = 2 * T < S - b ? 2 * T : S - b;
  const int N = r->AvailableFrames;
  int from = queued;
  if (N > 0 && r->EndMark != -1) {
    const int dataEnd = r->Starved ? 0 : ahead(static_cast<K_DWORD>(r->EndMark));
    const int writable = ahead(write);  // what lies before the write cursor is the device's already
    from = dataEnd > writable ? dataEnd : writable;
    if (from > queued) from = queued;
  }
  const int frames = (target - from) / b;
  if (frames <= 0) return 0;
  const int data = N <= 0 ? 0 : (frames <= N ? frames : N);
  const int silence = frames - data;
  const int X = (P + from) % S;

  void* p1 = nullptr;
  void* p2 = nullptr;
  K_DWORD n1 = 0;
  K_DWORD n2 = 0;
  const int bytes = frames * b;
  if (LockSoundBuffer(&r->Buffer, static_cast<K_DWORD>(X), static_cast<K_DWORD>(bytes), &p1, &n1, &p2, &n2) != 0)
    return -1;

  if (data > 0) {
    // The mark follows the newest data; without silence after it there is none.
    r->Starved = 0;
    if (silence > 0) {
      int M = X + data * b;
      if (M >= S) M -= S;
      r->EndMark = M;
      r->LastPlay = P;
    } else {
      r->EndMark = -1;
      r->LastPlay = 0;
    }
  } else if (r->EndMark == -1) {
    r->EndMark = X;
    r->LastPlay = P;
    r->Starved = 0;
  }

  r->AvailableFrames -= data;
  K_DWORD left = static_cast<K_DWORD>(data * b);
  left -= FillPart(r, p1, n1, left);
  if (p2 != nullptr) FillPart(r, p2, n2, left);
  UnlockSoundBuffer(&r->Buffer, p1, n1, p2, n2);
  int next = X + bytes;
  if (next >= S) next -= S;
  r->WritePosition = next;
  return 0;
}

SoftSoundRecord* NewSoftSound(int isPlayer, const K_WAVEFORMATEX* format) {
  if (!SoundSystem.Initialized || format == nullptr || format->wFormatTag != 1 || format->nBlockAlign == 0)
    return nullptr;
  int handle = CreateHandle(kSoftSoundHandleType, -1);
  if (handle < 0) return nullptr;
  auto* r = reinterpret_cast<SoftSoundRecord*>(LookUpHandleRecord(handle));
  if (r == nullptr) return nullptr;
  r->IsPlayer = isPlayer;
  r->Format = *format;
  r->Format.cbSize = 0;
  return r;
}

}  // namespace

SoftSoundRecord* GetSoftSoundRecord(int handle) {
  if (!SoundSystem.Initialized || handle < 0) return nullptr;
  if (((handle & kHandleTypeBits) >> kHandleTypeShift) != kSoftSoundHandleType) return nullptr;
  if (!HandleTypeManagers[kSoftSoundHandleType].Initialized) return nullptr;
  return reinterpret_cast<SoftSoundRecord*>(LookUpHandleRecord(handle));
}

int MakeSoftSoundData(const K_WAVEFORMATEX* format, const void* pcm, int bytes) {
  if (bytes < 0 || (bytes > 0 && pcm == nullptr)) return -1;
  SoftSoundRecord* r = NewSoftSound(0, format);
  if (r == nullptr) return -1;
  r->Data = AllocateMemory(bytes > 0 ? bytes : 1, __FILE__, __LINE__);
  if (r->Data == nullptr) {
    DeleteHandle(r->Header.Handle);
    return -1;
  }
  if (bytes > 0) std::memcpy(r->Data, pcm, static_cast<std::size_t>(bytes));
  r->DataSize = bytes;
  return r->Header.Handle;
}

int MakeSoftSoundPlayer(const K_WAVEFORMATEX* format, int bufferBytes, int thresholdBytes) {
  if (format == nullptr || format->nBlockAlign == 0) return -1;
  const int b = format->nBlockAlign;
  // Above half the buffer the refill would lock more than the buffer holds.
  if (bufferBytes < 2 * b || bufferBytes % b != 0 || thresholdBytes <= 0 || thresholdBytes > bufferBytes / 2)
    return -1;
  SoftSoundRecord* r = NewSoftSound(1, format);
  if (r == nullptr) return -1;
  const int handle = r->Header.Handle;
  K_DSBUFFERDESC desc{};
  desc.dwSize = 36;
  desc.dwFlags = SoundSystem.DirectSoundSoftwareBuffers ? 0x180E8 : 0x180E2;
  desc.dwBufferBytes = static_cast<K_DWORD>(bufferBytes);
  desc.lpwfxFormat = &r->Format;
  if (SetUpSoundBuffer(&r->Buffer, &desc, nullptr, 0) != 0) {
    r->IsPlayer = 0;  // nothing of the player form to release
    DeleteHandle(handle);
    return -1;
  }
  InitializeRingBuffer(&r->Ring);
  r->BufferSize = bufferBytes;
  r->Threshold = thresholdBytes;
  r->EndMark = -1;
  SoundLockGuard guard(SoftSoundLock());
  InsertHandleNode(&SoundSystem.SoftSoundPlayerHead, &r->PlayerNode, handle, r);
  return handle;
}

int WriteSoftSoundPlayer(int handle, const void* pcm, int bytes) {
  SoftSoundRecord* r = GetSoftSoundRecord(handle);
  if (r == nullptr || !r->IsPlayer || bytes < 0 || (bytes > 0 && pcm == nullptr)) return -1;
  if (bytes % r->Format.nBlockAlign != 0) return -1;
  SoundLockGuard guard(SoftSoundLock());
  if (ReserveRingBuffer(&r->Ring, bytes) != 0) return -1;
  RingBuffer* ring = &r->Ring;
  const auto* from = static_cast<const unsigned char*>(pcm);
  int left = bytes;
  while (left > 0) {
    NormalizeRingBuffer(ring);
    int room = ring->Size - ring->WriteOffset;
    int n = left < room ? left : room;
    std::memcpy(ring->Data + ring->WriteOffset, from, static_cast<std::size_t>(n));
    ring->WriteOffset += n;
    ring->StoredCount += n;
    from += n;
    left -= n;
  }
  r->AvailableFrames += bytes / r->Format.nBlockAlign;
  return 0;
}

int SetSoftSoundPlayerActive(int handle, int active) {
  SoftSoundRecord* r = GetSoftSoundRecord(handle);
  if (r == nullptr || !r->IsPlayer) return -1;
  SoundLockGuard guard(SoftSoundLock());
  if (!active) {
    r->Active = 0;
    r->Paused = 0;
    r->WasPlaying = 0;
    return HaltSoundBuffer(&r->Buffer, 1);
  }
  if (r->Active) return 0;
  SetSoundBufferPosition(&r->Buffer, 0);
  r->WritePosition = 0;
  r->EndMark = -1;
  r->LastPlay = 0;
  r->Starved = 0;
  r->Active = 1;
  if (RefillLocked(r) != 0) {
    r->Active = 0;
    return -1;
  }
  return StartSoundBuffer(&r->Buffer, 1);
}

// ---- Periodic and shut-down hooks of the sound system -----------------------------------------------------------

int RefillSoftSoundPlayer(HandleRecordHeader* record) {
  if (!SoundSystem.Initialized) return -1;
  auto* r = reinterpret_cast<SoftSoundRecord*>(record);
  SoundLockGuard guard(SoftSoundLock());
  if (r == nullptr || !r->IsPlayer || !r->Active) return 0;
  return RefillLocked(r);
}

int PauseAllSoftSoundPlayers(int pause) {
  if (!SoundSystem.Initialized) return -1;
  SoundLockGuard guard(SoftSoundLock());
  for (HandleListNode* n = SoundSystem.SoftSoundPlayerHead.Next; n != &SoundSystem.SoftSoundPlayerTail;
       n = n->Next) {
    auto* r = static_cast<SoftSoundRecord*>(n->Data);
    SoundBuffer* b = &r->Buffer;
    if (pause) {
      if (!b->Valid || !SoundBufferHasDevice(b) || r->Paused) continue;
      K_DWORD status = 0;
      if (GetSoundBufferStatus(b, &status) != 0) {
        r->Paused = 0;
        continue;
      }
      r->Paused = 1;
      r->WasPlaying = (status & 1) ? 1 : 0;
      if (r->WasPlaying) HaltSoundBuffer(b, 1);
    } else {
      if (r->Active && b->Valid && SoundBufferHasDevice(b) && r->Paused && r->WasPlaying)
        StartSoundBuffer(b, b->Loop);
      r->Paused = 0;
    }
  }
  return 0;
}

int ReleaseSoftSoundRecord(HandleRecordHeader* record) {
  auto* r = reinterpret_cast<SoftSoundRecord*>(record);
  if (r->IsPlayer) {
    SoundLockGuard guard(SoftSoundLock());
    TerminateRingBuffer(&r->Ring);
    DestroySoundBuffer(&r->Buffer);
    RemoveHandleNode(&r->PlayerNode);
    r->Active = 0;
  } else {
    FreeMemory(r->Data);
    r->Data = nullptr;
  }
  return 0;
}

int IsSoftSoundPlayer(HandleRecordHeader* record) { return reinterpret_cast<SoftSoundRecord*>(record)->IsPlayer; }
int IsSoftSoundData(HandleRecordHeader* record) { return !reinterpret_cast<SoftSoundRecord*>(record)->IsPlayer; }

// ---- Capture file -----------------------------------------------------------------------------------------------

int OpenSoundCaptureFile(const char* path) {
  if (Capture.Open || path == nullptr) return -1;
  K_HANDLE f = K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
  if (f == K_INVALID_HANDLE_VALUE || f == nullptr) return -1;
  // The header's space is left for FinishSoundCaptureFile: the frames go after it.
  if (K_SetFilePointer(f, kCaptureHeaderSize, nullptr, K_FILE_BEGIN) != kCaptureHeaderSize) {
    K_CloseHandle(f);
    return -1;
  }
  Capture = {1, 0, f};
  return 0;
}

int WriteSoundCaptureFrames(const short* frames, int count) {
  if (!Capture.Open || count < 0 || (count > 0 && frames == nullptr)) return -1;
  K_DWORD bytes = static_cast<K_DWORD>(count) * 4;
  K_DWORD written = 0;
  if (!K_WriteFile(Capture.File, frames, bytes, &written, nullptr)) return -1;
  Capture.Frames += static_cast<int>(written / 4);
  return written == bytes ? 0 : -1;
}

int FinishSoundCaptureFile() {
  if (!Capture.Open) return -1;
  const unsigned frames = static_cast<unsigned>(Capture.Frames);
  unsigned char h[kCaptureHeaderSize];
  std::memcpy(h, "RIFF", 4);
  PutU32(h + 4, frames * 4 + 38);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutU32(h + 16, 18);
  PutU16(h + 20, 1);
  PutU16(h + 22, 2);
  PutU32(h + 24, 44100);
  PutU32(h + 28, 176400);
  PutU16(h + 32, 4);
  PutU16(h + 34, 16);
  PutU16(h + 36, 0);
  std::memcpy(h + 38, "data", 4);
  PutU32(h + 42, frames * 4);
  K_DWORD written = 0;
  bool ok = K_SetFilePointer(Capture.File, 0, nullptr, K_FILE_BEGIN) == 0 &&
            K_WriteFile(Capture.File, h, kCaptureHeaderSize, &written, nullptr) && written == kCaptureHeaderSize;
  K_CloseHandle(Capture.File);
  Capture = {0, 0, nullptr};
  if (!ok) {
    WriteLogText("サウンドキャプチャファイルのヘッダの書き込みに失敗しました\n");
    return -1;
  }
  return 0;
}
