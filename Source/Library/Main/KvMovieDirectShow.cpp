// The movie framework's side of a movie: a file the Theora decoder refuses is rendered by the layer's filter graph
// into the engine's renderer filter, whose frame buffer the movie's frame image shows. A file the graph cannot open
// by its name (a member of an archive, which only the engine's file table reads) is copied once to a temporary
// file, rendered from there and deleted at the movie's release.
#include <climits>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/KvMovieRenderer.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvFileWin.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Kernel/KFile.h"

namespace {

constexpr int kCopyChunk = 1048576;
constexpr long long kNoStopPosition = LLONG_MAX;  // the graph did not say where the movie stops

// Releases and clears an interface pointer of the record.
template <typename Interface>
void ReleaseInterface(Interface** pointer) {
  if (*pointer != nullptr) (*pointer)->Release();
  *pointer = nullptr;
}

// The record's own image over the renderer's shown frame.
void SetUpOwnImage(MovieHandleRecord* record) {
  const MovieRendererFilter* renderer = record->Renderer;
  BaseImage& image = record->OwnImage;
  image.Width = renderer->Width;
  image.Height = renderer->Height;
  image.Pitch = renderer->Pitch;
  image.Pixels = renderer->FrameBuffer;
  image.MipLevelCount = 0;
  image.CubeFlag = 0;
  image.OwnsPixels = 0;
  record->RendererOwnsPixels = 1;
  if (renderer->FormatIndex == kMovieRgb24)
    InitRGB24PixelFormat(&image.Format);
  else if (renderer->FormatIndex == kMovieRgb32 && record->AlphaWanted)
    InitARGB8PixelFormat(&image.Format);
  else
    InitXRGB8PixelFormat(&image.Format);
  record->FrameImage = &image;
}

// Copies the file through the engine's file table into a new temporary file, whose UTF-16 name goes into the
// record's path. False when the file does not open, memory or the temporary file cannot be had, or a read or a
// write comes up short (the partial copy is then deleted).
bool CopyToTemporaryFile(MovieHandleRecord* record, const char* path) {
  const FileValue file = OpenFileViaTable(path, 0, 1, 0);
  if (file == 0) return false;
  SeekFileViaTable(file, 0, 2);
  const std::int64_t size = TellFileViaTable(file);
  SeekFileViaTable(file, 0, 0);
  void* buffer = AllocateMemory(kCopyChunk, "KvMovie", __LINE__);
  if (buffer == nullptr || size < 0) {
    FreeMemory(buffer);
    CloseFileViaTable(file);
    return false;
  }
  char tempName[kFullPathCapacity];
  const K_HANDLE copy = OpenTempFileForWrite(tempName);
  if (copy == nullptr ||
      ConvertMultiByteToWide(GetTextCodePage(), tempName, record->Path, kMoviePathCapacity) == 0) {
    if (copy != nullptr) {
      K_CloseHandle(copy);
      K_DeleteFileA(tempName);
    }
    FreeMemory(buffer);
    CloseFileViaTable(file);
    return false;
  }
  record->TemporaryCopy = 1;
  bool whole = true;
  for (std::int64_t copied = 0; copied < size && whole;) {
    const std::size_t chunk = static_cast<std::size_t>(size - copied < kCopyChunk ? size - copied : kCopyChunk);
    K_DWORD written = 0;
    whole = ReadFileViaTable(buffer, chunk, 1, file) == 1 &&
            K_WriteFile(copy, buffer, static_cast<K_DWORD>(chunk), &written, nullptr) && written == chunk;
    copied += static_cast<std::int64_t>(chunk);
  }
  CloseFileViaTable(file);
  K_CloseHandle(copy);
  FreeMemory(buffer);
  if (!whole) K_DeleteFileW(record->Path);
  return whole;
}

// Lets go of the graph's interfaces (the renderer goes with the graph that holds it).
void ReleaseGraph(MovieHandleRecord* record) {
  ReleaseInterface(&record->Audio);
  ReleaseInterface(&record->Seeking);
  ReleaseInterface(&record->Control);
  ReleaseInterface(&record->Graph);
  record->Renderer = nullptr;
}

int FailOpen(MovieHandleRecord* record, const char* message) {
  ReleaseGraph(record);
  WriteLogText(message);
  return -1;
}

}  // namespace

int OpenMovieWithDirectShow(MovieHandleRecord* record, const char* path, int* width, int* height,
                            void* loaderThreadContext) {
  record->OwnImage.Pixels = nullptr;
  void* graph = nullptr;
  if (CreateComInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER,
                        K_IID_IGraphBuilder, &graph, loaderThreadContext != nullptr ? 1 : 0) < 0 ||
      graph == nullptr) {
    WriteLogText("CLSID_FilterGraph の作成に失敗しました\n");
    return -1;
  }
  record->Graph = static_cast<K_IGraphBuilder*>(graph);
  record->Renderer = CreateMovieRendererFilter(nullptr, nullptr);
  if (record->Graph->AddFilter(record->Renderer, u"MovieRenderer") < 0) {
    delete record->Renderer;  // never referenced: the graph did not take it
    return FailOpen(record, "Could not add renderer filter to graph!\n");
  }
  if (record->Graph->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&record->Audio)) < 0)
    return FailOpen(record, "BasicAudio インターフェースの取得に失敗しました\n");
  if (record->Graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&record->Control)) < 0)
    return FailOpen(record, "IID_IMediaControlインターフェイスの取得に失敗しました\n");
  if (record->Graph->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&record->Seeking)) < 0)
    return FailOpen(record, "IID_IMediaSeekingインターフェイスの取得に失敗しました\n");

  // A path longer than the record holds fails to convert and is not rendered at all.
  bool rendered = ConvertMultiByteToWide(GetTextCodePage(), path, record->Path, kMoviePathCapacity) != 0 &&
                  record->Graph->RenderFile(record->Path, nullptr) >= 0;
  if (!rendered) {
    char message[kFullPathCapacity + 64];
    FormatStringBounded(message, sizeof message, "ファイル:%s が開けませんでした\n", path);
    if (!CopyToTemporaryFile(record, path)) return FailOpen(record, message);
    rendered = record->Graph->RenderFile(record->Path, nullptr) >= 0;
    if (!rendered) {
      // The graph lets go of the copy before it is deleted.
      ReleaseGraph(record);
      K_DeleteFileW(record->Path);
      return FailOpen(record, message);
    }
  }

  K_LONGLONG stop = 0;
  record->StopPosition = record->Seeking->GetStopPosition(&stop) >= 0 ? stop : kNoStopPosition;
  SetUpOwnImage(record);
  record->FrameWidth = record->Renderer->Width;
  record->FrameHeight = record->Renderer->Height;
  if (width != nullptr) *width = record->FrameWidth;
  if (height != nullptr) *height = record->FrameHeight;
  return 0;
}

int StartDirectShowMovie(MovieHandleRecord* record) {
  record->Control->Run();
  return 0;
}

int PauseDirectShowMovie(MovieHandleRecord* record) {
  if (record->Control != nullptr) record->Control->Pause();
  return 0;
}

int UpdateDirectShowMovie(MovieHandleRecord* record) {
  const bool lost = record->FrameLost != 0 && record->Renderer != nullptr && record->Renderer->FrameBuffer != nullptr;
  record->FrameLost = 0;
  if (record->Renderer != nullptr && (record->Renderer->TakeNewFrame() || lost) && record->Callback != nullptr) {
    SetUpOwnImage(record);
    record->Callback(record, record->CallbackValue);
  }
  // A stopped movie stays where it is: a looping one paused at its end is not run again behind its back.
  if (record->Seeking != nullptr && record->Control != nullptr && record->Stopped == 0 &&
      record->StopPosition != kNoStopPosition) {
    K_LONGLONG current = 0;
    if (record->Seeking->GetCurrentPosition(&current) >= 0 && current >= record->StopPosition) {
      if (record->PlayType & 2) {
        K_LONGLONG start = 0;
        record->Seeking->SetPositions(&start, K_AM_SEEKING_AbsolutePositioning, nullptr,
                                      K_AM_SEEKING_NoPositioning);
        record->Control->Run();
      } else {
        record->Control->Pause();
        record->Resume = 0;
        record->Stopped = 1;
      }
    }
  }
  return 0;
}

int ReleaseDirectShowMovie(MovieHandleRecord* record) {
  // The graph, which may still read the temporary copy, goes first; the copy is deleted once it is let go.
  ReleaseGraph(record);
  if (record->TemporaryCopy) K_DeleteFileW(record->Path);
  record->TemporaryCopy = 0;
  record->OwnImage.Pixels = nullptr;
  record->RendererOwnsPixels = 0;
  return 0;
}
