// Movie handles: every open movie as a handle of type 6, played by the engine's Ogg Theora decoder (tried first)
// or by the layer's movie framework, with the pictures timed by the sound track while it plays and by the
// microsecond clock otherwise.
//
// Depends on: the handle manager, the file function table, the Theora decoder (KvUseCLibOgg.cpp), sound handles
// for the sound track, the clocks.
#include <climits>
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/KvSound.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"

namespace {

int MovieTypeRegistered = 0;

int ReturnZero(HandleRecordHeader*) { return 0; }

// The sound track is loaded from the movie file itself, decoded while it plays, by the Ogg Vorbis method only.
constexpr int kMovieSoundStreamKind = 3;
constexpr int kMovieSoundDisableMask = -5;

bool Loops(const MovieHandleRecord* record) { return (record->PlayType & 2) != 0; }

bool SoundPlaying(const MovieHandleRecord* record) {
  return record->SoundHandle != -1 && IsSoundHandlePlaying(record->SoundHandle) == 1;
}

int UpdateTheoraMovie(MovieHandleRecord* record) {
  TheoraMovieInfo info;
  GetTheoraMovieInfo(record->Theora, &info);
  const int count = info.FrameCount;
  if (record->Stopped == 0 && count > 0) {
    int target;
    if (SoundPlaying(record)) {
      // The sound's position drives the frames; no wrap while it does.
      const double position = static_cast<double>(GetSoundPlayPositionMilliseconds(record->SoundHandle)) * 1000.0;
      target = TruncateDoubleToInt(position * record->FramesPerSecond / 1000000.0);
      if (target < 0) target = 0;
      if (target >= count) target = count - 1;
    } else {
      const long long elapsed = static_cast<long long>(ReadMicrosecondTimer() - record->StartTime);
      const double frame = static_cast<double>(elapsed) * record->FramesPerSecond / 1000000.0;
      // Beyond the int range the frame is taken modulo the count in floating point first.
      target = frame >= static_cast<double>(INT_MAX) ? count : TruncateDoubleToInt(frame);
      if (target < 0) target = 0;
      if (target >= count) {
        if (Loops(record))
          target = frame >= static_cast<double>(INT_MAX)
                       ? static_cast<int>(static_cast<long long>(frame) % count) : target % count;
        else
          target = count - 1;
      }
    }
    const int current = GetTheoraCurrentFrame(record->Theora);
    if (target != current) {
      int step;
      if (target < current) {
        step = count - current + target;
        if (record->MovieShorterThanSound == 0 && record->SoundHandle != -1)
          PlaySoundHandle(record->SoundHandle, 1, 1);
      } else {
        step = target - current;
      }
      AdvanceTheoraFrame(record->Theora, step);
    } else if (target == count - 1 && !Loops(record) && !SoundPlaying(record)) {
      record->Resume = 0;
      record->Stopped = 1;
    }
  }
  if (record->Callback != nullptr) record->Callback(record, record->CallbackValue);
  return 0;
}

}  // namespace

int InitializeMovieManager() {
  if (MovieTypeRegistered) return -1;
  if (RegisterHandleType(kMovieHandleType, static_cast<int>(sizeof(MovieHandleRecord)), kMovieHandleLimit,
                         ReturnZero, ReleaseMovieHandleRecord, "ムービー") != 0)
    return -1;
  MovieTypeRegistered = 1;
  return 0;
}

int TerminateMovieHandleManager() {
  if (!MovieTypeRegistered) return -1;
  UnregisterHandleType(kMovieHandleType);
  MovieTypeRegistered = 0;
  return 0;
}

int CheckMovieManagerReady() { return MovieTypeRegistered ? 0 : -1; }

int DeleteHandleForwarder(int handle) { return DeleteHandle(handle); }

MovieHandleRecord* LookUpMovieHandleRecord(int handle) {
  if (handle < 0 || ((handle & kHandleTypeBits) >> kHandleTypeShift) != kMovieHandleType) return nullptr;
  HandleRecordHeader* header = LookUpHandleRecord(handle);
  if (header == nullptr || ReadPendingAsyncLoads(header) != 0) return nullptr;
  return reinterpret_cast<MovieHandleRecord*>(header);
}

int OpenMovie(const int* imageFlags, const char* path, int* width, int* height, int, void* loaderThreadContext) {
  const int handle = CreateHandle(kMovieHandleType, -1);
  if (handle == -1) return -1;
  MovieHandleRecord* record = reinterpret_cast<MovieHandleRecord*>(LookUpHandleRecord(handle));
  record->RightHalfAlpha = imageFlags[0];
  record->AlphaWanted = imageFlags[1];
  record->SoundHandle = -1;
  record->SoundMilliseconds = -1;
  record->File = OpenFileViaTable(path, 0, 1, 0);
  // A file that does not open has nothing for the decoder: only the movie framework may still find it.
  if (record->File != 0) {
    record->Theora = OpenTheoraDecoder(GetFileFunctionTable(), record->File, kMovieFrameStock, loaderThreadContext);
    if (record->Theora == nullptr) {
      CloseFileViaTable(record->File);
      record->File = 0;
    }
  }
  if (record->Theora != nullptr) {
    TheoraMovieInfo info;
    GetTheoraMovieInfo(record->Theora, &info);
    record->FrameWidth = info.Width;
    record->FrameHeight = info.Height;
    if (width != nullptr) *width = info.Width;
    if (height != nullptr) *height = info.Height;
    record->FramesPerSecond = info.FramesPerSecond;
    record->LengthMilliseconds = TruncateDoubleToInt(1000.0 / info.FramesPerSecond * info.FrameCount);
    SoundLoadParams params;
    GetSoundLoadParams(&params);
    params.Kind = kMovieSoundStreamKind;
    params.DisableMask = kMovieSoundDisableMask;
    params.MovieAudio = 1;
    record->SoundHandle = LoadSoundFileWithParams(&params, path, 1, -1, 0, loaderThreadContext != nullptr ? 1 : 0);
    record->SoundMilliseconds = record->SoundHandle != -1 ? GetSoundDurationMilliseconds(record->SoundHandle) : -1;
    record->TheoraFlag = 1;
    record->MovieShorterThanSound = record->SoundMilliseconds > record->LengthMilliseconds ? 1 : 0;
    record->FrameImage = GetTheoraFrameImage(record->Theora);
  } else {
    record->TemporaryCopy = 0;
    if (OpenMovieWithDirectShow(record, path, width, height, loaderThreadContext) != 0) {
      WriteLogText("ムービーファイルオープン処理時にエラーが発生しました");
      DeleteHandle(handle);
      return -1;
    }
    record->FrameImage = &record->OwnImage;
  }
  record->Stopped = 1;
  record->PlayType = 1;
  record->Resume = 0;
  return handle;
}

int StartMoviePlayback(int handle, int playType, int resumeOnly) {
  MovieHandleRecord* record = LookUpMovieHandleRecord(handle);
  if (record == nullptr) return -1;
  if (playType == -1) playType = record->PlayType;
  if (playType == 0) playType = 1;
  if (record->Stopped == 0) return 0;
  if (resumeOnly == 1 && record->Resume == 0) return 0;
  if (record->TheoraFlag) {
    const int current = GetTheoraCurrentFrame(record->Theora);
    // The offset of the current frame in microseconds, in 64 bits; a frame rate a file claims near zero cannot
    // push it past the clock's range.
    const double offsetUs = 1000000.0 / record->FramesPerSecond * current;
    const long long offset = offsetUs < 4.0e18 ? static_cast<long long>(offsetUs) : 4000000000000000000LL;
    record->StartTime = ReadMicrosecondTimer() - static_cast<std::uint64_t>(offset);
    if (record->SoundHandle != -1)
      PlaySoundHandle(record->SoundHandle, record->MovieShorterThanSound == 1 ? playType : 1, 0);
  } else if (record->Control != nullptr) {
    StartDirectShowMovie(record);
  }
  record->Stopped = 0;
  record->PlayType = playType;
  record->Resume = 1;
  return 0;
}

int PauseMoviePlayback(int handle, int keepResume) {
  MovieHandleRecord* record = LookUpMovieHandleRecord(handle);
  if (record == nullptr) return -1;
  if (record->Stopped) return 0;
  if (record->TheoraFlag) {
    // The frame catches up while the sound still plays: with the sound stopped first, the update would time the
    // frame by the clock and, finding it behind, take it for a wrap and start the sound again.
    UpdateMovieFrame(handle, 0);
    if (record->SoundHandle != -1) StopSoundHandle(record->SoundHandle);
  } else {
    if (record->Control == nullptr) return 0;
    PauseDirectShowMovie(record);
  }
  record->Stopped = 1;
  if (keepResume == 0) record->Resume = 0;
  return 0;
}

int UpdateMovieFrame(int handle, int) {
  MovieHandleRecord* record = LookUpMovieHandleRecord(handle);
  if (record == nullptr) return -1;
  if (record->TheoraFlag) return UpdateTheoraMovie(record);
  return UpdateDirectShowMovie(record);
}

int SetMovieFrameCallback(int handle, MovieFrameCallback callback, int userValue) {
  MovieHandleRecord* record = LookUpMovieHandleRecord(handle);
  if (record == nullptr) return -1;
  record->Callback = callback;
  record->CallbackValue = userValue;
  return 0;
}

int DisableMovieYuvSurface(int handle) {
  MovieHandleRecord* record = LookUpMovieHandleRecord(handle);
  if (record == nullptr) return -1;
  // Graphics releases the device's resources, its texture with the movie's frame among them: whatever the movie
  // stands on is handed over again at the next update, also while it is paused.
  if (record->TheoraFlag) {
    DisableTheoraYuvSurface(record->Theora);
    record->Theora->ImageDone = 0;
    record->Theora->SurfaceDone = 0;
  } else {
    record->FrameLost = 1;
  }
  return 0;
}

namespace {

// Visits every live movie from the lowest to the highest used slot.
template <typename Visit>
int ForEachMovie(Visit visit) {
  if (!MovieTypeRegistered) return -1;
  HandleTypeManager& manager = HandleTypeManagers[kMovieHandleType];
  for (int i = manager.LowestIndex; i <= manager.HighestIndex && manager.LiveCount > 0; ++i) {
    HandleRecordHeader* header = manager.Slots[i];
    if (header != nullptr) visit(header->Handle);
  }
  return 0;
}

}  // namespace

int SuspendAllMovies() {
  return ForEachMovie([](int handle) { PauseMoviePlayback(handle, 1); });
}

int ResumeAllMovies() {
  return ForEachMovie([](int handle) { StartMoviePlayback(handle, -1, 1); });
}

int ReleaseMovieHandleRecord(HandleRecordHeader* header) {
  MovieHandleRecord* record = reinterpret_cast<MovieHandleRecord*>(header);
  if (record->TheoraFlag || record->Theora != nullptr) {
    // The decoder's thread reads the file: it ends before the file is closed.
    if (record->Theora != nullptr) CloseTheoraDecoder(record->Theora);
    if (record->File != 0) CloseFileViaTable(record->File);
    record->File = 0;
    if (record->SoundHandle != -1) DeleteHandle(record->SoundHandle);
    record->SoundHandle = -1;
    record->Theora = nullptr;
    record->TheoraFlag = 0;
  }
  ReleaseDirectShowMovie(record);
  record->FrameImage = nullptr;
  return 0;
}
