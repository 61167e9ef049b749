// MP3 decoded at once through a filter graph: the file image in a memory stream, read by the memory reader as an
// MPEG audio stream, decoded by whatever the graph inserts into a sample grabber that appends each PCM sample to a
// block in memory; a null renderer takes the place of the audio renderer the graph put behind the grabber, and no
// clock paces the graph. The record then
// delivers that block as PCM in memory.
//
// The file is outside input: its size and the PCM it decodes to are counted in 64 bits, and PCM past what the
// conversion framework addresses (31 bits) fails the open. Any abort or error of the graph fails it too, and so does
// a graph that delivers no sample for ten seconds without ending, however long the whole decode takes.
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/DirectShow/KMemReader.h"

namespace {

constexpr int kGrowStep = 0x100000;
constexpr K_LONG kWaitMilliseconds = 100;
constexpr int kMaxIdleWaits = 100;  // ten seconds without a sample nor the end: the graph is taken as stuck
constexpr K_DWORD kUnpaced = 0xFFFFFFFF;

void* AllocateGraphMemory(int size, int line) { return AllocateMemory(size, "KvUseCLib", line); }

K_CMemStream* CreateMemStreamObject(const void* data, long long length, K_DWORD pacing) {
  return new (std::nothrow) K_CMemStream(static_cast<const K_BYTE*>(data), length, pacing);
}

void DeleteMemStreamObject(K_CMemStream* stream) { delete stream; }

K_CMemReader* CreateMemReaderFilter(K_CMemStream* stream, const K_AM_MEDIA_TYPE* mediaType, K_HRESULT* status) {
  auto* reader = new (std::nothrow) K_CMemReader(stream, mediaType, status);
  if (reader == nullptr) *status = K_E_OUTOFMEMORY;
  return reader;
}

// Lets go of the conversion's reference; the graph has let go of its own by then.
void DeleteMemReaderFilter(K_CMemReader* reader) {
  if (reader != nullptr) reader->Release();
}

K_IPin* FindPinByDirection(K_IBaseFilter* filter, K_PIN_DIRECTION wanted) {
  K_IEnumPins* pins = nullptr;
  if (filter->EnumPins(&pins) < 0 || pins == nullptr) return nullptr;
  K_IPin* found = nullptr;
  K_IPin* pin = nullptr;
  while (found == nullptr && pins->Next(1, &pin, nullptr) == K_S_OK) {
    K_PIN_DIRECTION direction;
    if (pin->QueryDirection(&direction) >= 0 && direction == wanted)
      found = pin;
    else
      pin->Release();
  }
  pins->Release();
  return found;
}

// The renderer the graph's Render put at the end of the grabber (a filter with an input connected and no output) is
// cut off, left in the graph unconnected, and the null renderer takes its place, so that the sound never plays while
// it is decoded. 0, or nonzero when there is no such renderer or the null renderer does not connect.
K_HRESULT ReplaceRendererWithNull(K_IGraphBuilder* graph, K_IBaseFilter* nullRenderer) {
  K_IEnumFilters* filters = nullptr;
  if (graph->EnumFilters(&filters) < 0 || filters == nullptr) return K_E_FAIL;
  K_IPin* upstream = nullptr;
  K_IPin* rendererInput = nullptr;
  K_IBaseFilter* filter = nullptr;
  while (upstream == nullptr && filters->Next(1, &filter, nullptr) == K_S_OK) {
    K_IPin* input = FindPinByDirection(filter, K_PINDIR_INPUT);
    K_IPin* output = FindPinByDirection(filter, K_PINDIR_OUTPUT);
    if (input != nullptr && output == nullptr && input->ConnectedTo(&upstream) == K_S_OK && upstream != nullptr)
      rendererInput = input;
    else if (input != nullptr)
      input->Release();
    if (output != nullptr) output->Release();
    filter->Release();
  }
  filters->Release();
  if (upstream == nullptr) return K_E_FAIL;
  graph->Disconnect(upstream);
  graph->Disconnect(rendererInput);
  rendererInput->Release();
  K_IPin* nullInput = FindPinByDirection(nullRenderer, K_PINDIR_INPUT);
  const K_HRESULT connected = graph->Connect(upstream, nullInput);
  if (nullInput != nullptr) nullInput->Release();
  upstream->Release();
  return connected;
}

// What the grabber's callback writes into: the record's PCM block, and the count of samples that reached it, which
// the opening thread reads between waits to tell a graph that still decodes from one that stands still.
struct GrabTarget {
  SoundConvertRecord* Record;
  std::atomic<long long> Samples{0};
};

// Run on the graph's streaming thread under the grabber's lock; the opening thread reads the block only once the
// graph has completed.
K_HRESULT GrabPcmSampleCallback(K_IMediaSample* sample, K_REFERENCE_TIME, K_REFERENCE_TIME, K_BOOL, void* user) {
  auto* target = static_cast<GrabTarget*>(user);
  if (Mp3GraphSampleHookForTest != nullptr) Mp3GraphSampleHookForTest();
  target->Samples.fetch_add(1, std::memory_order_relaxed);
  SoundConvertMemoryPcmArea& pcm = target->Record->MemoryPcm;
  if (pcm.Block == nullptr) return K_S_OK;
  K_BYTE* data = nullptr;
  const long long length = sample->GetActualDataLength();
  if (sample->GetPointer(&data) < 0 || data == nullptr || length <= 0) return K_S_OK;
  const long long needed = static_cast<long long>(pcm.UsedSize) + length;
  if (needed > pcm.Capacity) {
    long long capacity = pcm.Capacity;
    while (capacity < needed) capacity += kGrowStep;
    unsigned char* grown =
        capacity <= INT_MAX ? static_cast<unsigned char*>(AllocateGraphMemory(static_cast<int>(capacity), __LINE__))
                            : nullptr;
    if (grown != nullptr) std::memcpy(grown, pcm.Block, static_cast<std::size_t>(pcm.UsedSize));
    FreeMemory(pcm.Block);
    pcm.Block = grown;
    if (grown == nullptr) return K_S_OK;  // reported when the graph completes
    pcm.Capacity = static_cast<int>(capacity);
  }
  std::memcpy(pcm.Block + pcm.UsedSize, data, static_cast<std::size_t>(length));
  pcm.UsedSize += static_cast<int>(length);
  return K_S_OK;
}

// What the open holds until it ends, released in one place.
struct GraphParts {
  void* Image = nullptr;
  K_CMemStream* Stream = nullptr;
  K_CMemReader* Reader = nullptr;
  K_IBaseFilter* NullRenderer = nullptr;
  K_IGraphBuilder* Graph = nullptr;
  K_CSampleGrabber* Grabber = nullptr;  // the graph's once added; a reference of its own until then
  bool GrabberAdded = false;
  K_IMediaFilter* Filter = nullptr;
  K_IMediaControl* Control = nullptr;
  K_IMediaEvent* Event = nullptr;

  ~GraphParts() {
    if (Event != nullptr) Event->Release();
    if (Filter != nullptr) Filter->Release();
    if (Control != nullptr) Control->Release();
    if (Graph != nullptr) Graph->Release();
    if (Grabber != nullptr && !GrabberAdded) delete Grabber;
    if (NullRenderer != nullptr) NullRenderer->Release();
    DeleteMemStreamObject(Stream);
    DeleteMemReaderFilter(Reader);
    FreeMemory(Image);
  }
};

int Fail(SoundConvertRecord* record, const char* message) {
  FreeMemory(record->MemoryPcm.Block);
  record->MemoryPcm = SoundConvertMemoryPcmArea{};
  ForwardLogText(message);
  return -1;
}

// Between waits: the message step on the main thread; on a loader thread, which must not run it, the quit flag.
bool ProgramQuits() { return IsMainThread() ? ProcessFrameMessagesNoLock() != 0 : WinState.Quit == 1; }

}  // namespace

int Mp3GraphIdleWaitLimitForTest = 0;
void (*Mp3GraphSampleHookForTest)() = nullptr;
void (*Mp3GraphStuckHookForTest)() = nullptr;

int ConvertMp3ThroughGraph(SoundConvertRecord* record) {
  record->MemoryPcm = SoundConvertMemoryPcmArea{};
  GrabTarget target{record};  // outlives the graph, whose streaming thread may still hold it until released
  GraphParts parts;
  SeekConvertStream(record, 0, 2);
  const long long size = TellConvertStream(record);
  SeekConvertStream(record, 0, 0);
  if (size <= 0 || size > INT_MAX) return -1;
  parts.Image = AllocateGraphMemory(static_cast<int>(size), __LINE__);
  if (parts.Image == nullptr) return -1;
  if (ReadConvertStream(record, parts.Image, static_cast<std::size_t>(size)) != static_cast<std::size_t>(size))
    return -1;

  parts.Stream = CreateMemStreamObject(parts.Image, size, kUnpaced);
  if (parts.Stream == nullptr) return Fail(record, "MP3変換用 K_CMemStream の作成に失敗しました");
  K_AM_MEDIA_TYPE streamType{K_MEDIATYPE_Stream, K_MEDIASUBTYPE_MPEG1Audio, 1, 0, 1, {}, nullptr, 0, nullptr};
  K_HRESULT status = K_S_OK;
  parts.Reader = CreateMemReaderFilter(parts.Stream, &streamType, &status);
  if (parts.Reader == nullptr) return Fail(record, "MP3変換用 K_CMemReader の作成に失敗しました");
  parts.Reader->AddRef();
  if (CreateComInstance(K_CLSID_NullRenderer, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IBaseFilter,
                        reinterpret_cast<void**>(&parts.NullRenderer), 0) < 0)
    return Fail(record, "MP3変換用 NullRender の作成に失敗しました");
  if (CreateComInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER | K_CLSCTX_INPROC_HANDLER,
                        K_IID_IGraphBuilder, reinterpret_cast<void**>(&parts.Graph), 0) < 0)
    return Fail(record, "MP3変換用 IGraphBuilder の作成に失敗しました");
  parts.Grabber = new (std::nothrow) K_CSampleGrabber(&status);
  if (parts.Grabber == nullptr) return Fail(record, "MP3変換用 K_CSampleGrabber の作成に失敗しました");
  K_AM_MEDIA_TYPE pcmType{K_MEDIATYPE_Audio, K_MEDIASUBTYPE_PCM, 1, 0, 1, {}, nullptr, 0, nullptr};
  if (parts.Grabber->SetAcceptedMediaType(&pcmType) != 0)
    return Fail(record, "サンプルグラバフィルタのメディアタイプの設定に失敗しました");
  if (parts.Graph->AddFilter(parts.Grabber, u"SampleGrabber") != 0)
    return Fail(record, "サンプルグラバフィルタのグラフへの追加に失敗しました");
  parts.GrabberAdded = true;
  if (parts.Graph->AddFilter(parts.Reader, u"MemFile") != 0)
    return Fail(record, "メモリファイルフィルタのグラフへの追加に失敗しました");
  K_IPin* output = FindPinByDirection(parts.Reader, K_PINDIR_OUTPUT);
  const K_HRESULT rendered = output != nullptr ? parts.Graph->Render(output) : K_E_FAIL;
  if (output != nullptr) output->Release();
  if (rendered != K_S_OK) return Fail(record, "グラフの構築に失敗しました");
  if (parts.Graph->AddFilter(parts.NullRenderer, u"File Renderer") != 0)
    return Fail(record, "ヌルレンダラーフィルタのグラフへの追加に失敗しました");
  if (ReplaceRendererWithNull(parts.Graph, parts.NullRenderer) != 0)
    return Fail(record, "既存レンダラーをNullレンダラーと交換する処理が失敗しました");

  K_AM_MEDIA_TYPE connected{};
  if (parts.Grabber->GetConnectedMediaType(&connected) != 0)
    return Fail(record, "音声が含まれていないか、オーディオフォーマットの取得に失敗しました。");
  K_WAVEFORMATEX source{};
  const bool waveFormat = connected.formattype == K_FORMAT_WaveFormatEx && connected.pbFormat != nullptr &&
                          connected.cbFormat >= 16;
  if (waveFormat) std::memcpy(&source, connected.pbFormat, connected.cbFormat < sizeof source ? connected.cbFormat : sizeof source);
  K_CoTaskMemFree(connected.pbFormat);
  if (!waveFormat) return Fail(record, "サポート外のストリームフォーマットです。");
  if (source.wFormatTag != 1 || source.nChannels == 0) return Fail(record, "サポート外のオーディオフォーマットです。");
  record->Format = K_WAVEFORMATEX{};
  record->Format.wFormatTag = 1;
  record->Format.nChannels = source.nChannels;
  record->Format.nSamplesPerSec = source.nSamplesPerSec;
  record->Format.nBlockAlign = source.nBlockAlign;
  record->Format.nAvgBytesPerSec = source.nBlockAlign * source.nSamplesPerSec;
  record->Format.wBitsPerSample = static_cast<K_WORD>(source.nBlockAlign * 8 / source.nChannels);

  if (parts.Grabber->SetCallback(GrabPcmSampleCallback, &target) != 0) return Fail(record, "コールバック関数を設定できません");
  const long long capacity = size * 10 < INT_MAX ? size * 10 : INT_MAX;
  record->MemoryPcm.Block = static_cast<unsigned char*>(AllocateGraphMemory(static_cast<int>(capacity), __LINE__));
  if (record->MemoryPcm.Block == nullptr) return Fail(record, "PCMデータを格納するメモリ領域の確保に失敗しました");
  record->MemoryPcm.Capacity = static_cast<int>(capacity);
  record->MemoryPcm.UsedSize = 0;
  if (parts.Graph->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&parts.Filter)) != 0)
    return Fail(record, "IMediaFilter の取得に失敗しました");
  parts.Filter->SetSyncSource(nullptr);
  if (parts.Graph->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&parts.Control)) != 0)
    return Fail(record, "IMediaControl の取得に失敗しました");
  if (parts.Graph->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&parts.Event)) != 0)
    return Fail(record, "IMediaEvent の取得に失敗しました");

  // Once it runs, the graph's streaming thread writes into the PCM block under the grabber's lock: the callback is
  // taken away (which waits for a call in progress) before a failure frees the block.
  auto failRunning = [&](const char* message) {
    parts.Grabber->SetCallback(nullptr, nullptr);
    parts.Control->Stop();
    return Fail(record, message);
  };
  if (parts.Control->Run() < 0) return failRunning("MP3変換の途中でエラーが発生しました");
  if (ProgramQuits()) return failRunning("MP3変換の途中でソフトが終了しました");
  // A graph that delivers no sample for the idle limit without ending is taken as stuck, however long the whole
  // decode takes. No filter of this graph reports a position, so the samples are the only sign of progress.
  const int idleLimit = Mp3GraphIdleWaitLimitForTest > 0 ? Mp3GraphIdleWaitLimitForTest : kMaxIdleWaits;
  int idleWaits = 0;
  long long lastSamples = 0;
  for (;;) {
    K_LONG code = 0;
    const K_HRESULT waited = parts.Event->WaitForCompletion(kWaitMilliseconds, &code);
    if (waited == K_S_OK && code == K_EC_COMPLETE) break;
    if (waited == K_S_OK || (waited < 0 && waited != K_E_ABORT)) return failRunning("MP3変換の途中でエラーが発生しました");
    const long long samples = target.Samples.load(std::memory_order_relaxed);
    idleWaits = samples == lastSamples ? idleWaits + 1 : 0;
    lastSamples = samples;
    if (idleWaits >= idleLimit) {
      if (Mp3GraphStuckHookForTest != nullptr) Mp3GraphStuckHookForTest();
      return failRunning("MP3変換の途中でエラーが発生しました");
    }
    if (ProgramQuits()) return failRunning("MP3変換の途中でソフトが終了しました");
  }
  if (record->MemoryPcm.Block == nullptr) return failRunning("PCMデータを格納するメモリ領域の再確保に失敗しました");
  record->MemoryPcm.ReadPosition = 0;
  record->Method = kSoundConvertMethodMemoryPcm;
  return 0;
}

int DecodeMemoryPcmBlock(SoundConvertRecord* record) {
  SoundConvertMemoryPcmArea& pcm = record->MemoryPcm;
  if (pcm.ReadPosition >= pcm.UsedSize) return -1;
  const int left = pcm.UsedSize - pcm.ReadPosition;
  const int n = record->OutputBufferSize < left ? record->OutputBufferSize : left;
  std::memcpy(record->OutputBuffer, pcm.Block + pcm.ReadPosition, static_cast<std::size_t>(n));
  record->ValidBytes = n;
  pcm.ReadPosition += n;
  return 0;
}

int SeekMemoryPcmConversion(SoundConvertRecord* record, int frame) {
  record->ValidBytes = 0;
  record->ReadOffset = 0;
  const long long position = static_cast<long long>(frame) * record->Format.nBlockAlign;
  record->OutputPosition = position;
  record->MemoryPcm.ReadPosition =
      static_cast<int>(position < record->MemoryPcm.UsedSize ? position : record->MemoryPcm.UsedSize);
  return 0;
}

int GetMemoryPcmSize(SoundConvertRecord* record) { return record->MemoryPcm.UsedSize; }

int CloseMemoryPcmConversion(SoundConvertRecord* record) {
  FreeMemory(record->MemoryPcm.Block);
  record->MemoryPcm = SoundConvertMemoryPcmArea{};
  return 0;
}
