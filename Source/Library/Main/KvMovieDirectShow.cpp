// The movie framework's side of a movie: a file the Theora decoder refuses is offered to the layer's filter graph.
// The layer's filter graph cannot take the engine's renderer filter yet, so the open lets the graph go and fails
// with the creation message; the frame, start, pause and release steps of such a movie then have nothing to act on.
// This file is the seam where the renderer filter and the temporary copy of archive members come in.
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovieInternal.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Com/KCom.h"

namespace {

constexpr K_CLSID kClsidFilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr K_IID kIidGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

}  // namespace

int OpenMovieWithDirectShow(MovieHandleRecord* record, const char*, int*, int*, void* loaderThreadContext) {
  record->OwnImage.Pixels = nullptr;
  void* graph = nullptr;
  const K_HRESULT hr = CreateComInstance(kClsidFilterGraph, nullptr, K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER,
                                         kIidGraphBuilder, &graph, loaderThreadContext != nullptr ? 1 : 0);
  // Without a renderer filter to add, the graph is let go again.
  if (hr >= 0 && graph != nullptr) static_cast<K_IUnknown*>(graph)->Release();
  WriteLogText("CLSID_FilterGraph の作成に失敗しました\n");
  return -1;
}

int StartDirectShowMovie(MovieHandleRecord*) { return 0; }

int PauseDirectShowMovie(MovieHandleRecord*) { return 0; }

int UpdateDirectShowMovie(MovieHandleRecord*) { return 0; }

int ReleaseDirectShowMovie(MovieHandleRecord* record) {
  if (record->OwnImage.Pixels != nullptr && record->RendererOwnsPixels == 0) FreeMemory(record->OwnImage.Pixels);
  record->OwnImage.Pixels = nullptr;
  return 0;
}
