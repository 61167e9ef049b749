// MP3 decoded at once through the filter graph, the last conversion method: for each MPEG audio version the PCM
// equals libavcodec's own decode of the file, with the earlier methods masked off or msacm32.dll absent; then the
// failures with their log texts (no MPEG audio in the data, the graph's or the null renderer's module absent, COM
// not started, the program quitting on the main thread or a loader thread, the graph's own calls failing, the audio
// renderer not there to be replaced or the null renderer not connecting in its place, each allocation failing, a file
// past 31 bits), the graph as it runs (the null renderer behind the grabber, the audio renderer left unconnected, the
// mixer silent), and the guard against a stuck graph, which goes by the samples delivered, not by how long the whole
// decode takes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AvMovieFixture.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvSoundConvertInternal.h"
#include "Platform/Com/KCom.h"
#include "Platform/Com/KComTest.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/Kernel/KKernelTest.h"
#include "SoundConvertFixtures.h"
#include "SoundSystemFixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr int kGraphOnly = 31 & ~kSoundConvertDisableGraphMp3;

struct Decoded {
  int Rate = 0;
  int Channels = 0;
  std::vector<std::int16_t> Pcm;
};

// The reference: libavformat and libavcodec's decode of the file, floats taken to 16 bits.
Decoded DecodeWithLibraries(const std::string& path) {
  Decoded out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, format->streams[0]->codecpar);
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto take = [&] {
    while (avcodec_receive_frame(context, frame) >= 0) {
      out.Rate = frame->sample_rate;
      out.Channels = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < out.Channels; ++c) {
          float v = frame->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(frame->data[c])[i]
                    : frame->format == AV_SAMPLE_FMT_S16P ? reinterpret_cast<std::int16_t*>(frame->data[c])[i] / 32768.0f
                                                          : 0.0f;
          out.Pcm.push_back(static_cast<std::int16_t>(std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L)));
        }
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0 && avcodec_send_packet(context, packet) >= 0) take();
    av_packet_unref(packet);
  }
  avcodec_send_packet(context, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return out;
}

// The grabber's samples held one at a time on the streaming thread, in step with the conversion's waits on the graph,
// so that what the conversion sees between two samples is a number of its waits, however the threads are scheduled.
// The faulty graph lets a wait return to the conversion only while a sample is held or once the graph has ended, so a
// streaming thread that is slow between two samples costs the conversion no wait. A held sample is let go when the
// conversion begins a wait after the given number have returned while it was held: the conversion has looked at the
// samples after each of them, and the wait it has begun returns with this sample counted. The stalled sample is let go
// only when the conversion takes the graph as stuck, and from then on no sample is held. A hold ends after a minute
// at the latest, which only a fault reaches.
struct SampleGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Active = false;     // the faulty graph waits in step (read on the conversion's thread only)
  int WaitsPerSample = 0;  // the waits that return while a sample is held
  int StalledSample = -1;  // counted from 0; -1: none
  int Samples = 0;         // that reached the hook
  int LetGo = 0;           // samples let go
  bool Held = false;
  int HeldSince = 0;          // the waits returned when the held sample came
  int StalledSince = -1;      // and when the stalled one came
  int Returned = 0;           // the conversion's waits returned to it while a sample was held
  int ReturnedWhenStuck = -1; // when the conversion took the graph as stuck
  int Ceilings = 0;           // holds that ran into the minute

  void Start(int waitsPerSample, int stalledSample) {
    std::lock_guard<std::mutex> lock(Lock);
    Active = true;
    WaitsPerSample = waitsPerSample;
    StalledSample = stalledSample;
    Samples = LetGo = Returned = Ceilings = 0;
    Held = false;
    HeldSince = 0;
    StalledSince = ReturnedWhenStuck = -1;
  }
  void LetGoOfHeldSample() {  // under the lock
    Held = false;
    ++LetGo;
    Changed.notify_all();
  }
};
SampleGate gate;

class GraphMp3ConvertTest : public SoundSystemFixture {
 protected:
  void TearDown() override {
    Mp3GraphIdleWaitLimitForTest = 0;
    Mp3GraphSampleHookForTest = nullptr;
    Mp3GraphStuckHookForTest = nullptr;
    gate.Active = false;
    K_TestUnregisterComClass(K_CLSID_FilterGraph);
    TextInput.UpdateGuard = 0;
    WinState.Quit = 0;
    TerminateSoundDecoding();
    K_TestClearHeapFailure();
    for (const std::string& file : written_) unlink(file.c_str());
    K_TestSetModuleAbsent("quartz.dll", false);
    K_TestSetModuleAbsent("qedit.dll", false);
    SoundSystemFixture::TearDown();
  }
  // An MP3 of a 440 Hz tone, a second long unless said otherwise; its path.
  std::string WriteMp3(const std::string& name, int rate, int channels, int seconds = 1) {
    char folder[PATH_MAX];
    const std::string path = std::string(getcwd(folder, sizeof folder)) + "/" + name;
    AvMovieFixtureRecipe recipe;
    recipe.Container = "mp3";
    recipe.AudioCodec = "libmp3lame";
    recipe.Video = false;
    recipe.Frames = 10 * seconds;
    recipe.SoundRate = rate;
    recipe.SoundChannels = channels;
    EXPECT_TRUE(WriteAvMovieFixture(path, recipe)) << name;
    written_.push_back(path);
    return path;
  }
  static Bytes FileBytes(const std::string& path) {
    const std::string text = ReadWholeFile(path);
    return Bytes(text.begin(), text.end());
  }
  std::vector<std::string> written_;
};

TEST_F(GraphMp3ConvertTest, EachMpegVersionDecodesToTheLibrariesPcm) {
  const struct {
    const char* Name;
    int Rate;
    int Channels;
  } cases[] = {{"MPEG-1 stereo", 44100, 2}, {"MPEG-2 mono", 22050, 1}, {"MPEG-2.5 mono", 11025, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = WriteMp3("tone.mp3", c.Rate, c.Channels);
    const Decoded reference = DecodeWithLibraries(path);
    ASSERT_EQ(c.Rate, reference.Rate);
    ASSERT_GT(reference.Pcm.size(), static_cast<size_t>(c.Rate * c.Channels * 9 / 10));
    MemorySource source(FileBytes(path));
    SoundConvertRecord record;
    // Every method before the graph masked off, MP3 by ACM loaded; then every method allowed, with msacm32.dll
    // absent so that the ACM methods cannot load.
    for (const bool acmAbsent : {false, true}) {
      SCOPED_TRACE(acmAbsent ? "msacm32.dll absent" : "the earlier methods masked off");
      K_TestSetModuleAbsent("msacm32.dll", acmAbsent);
      ASSERT_EQ(acmAbsent ? -1 : 0, InitializeSoundDecoding());
      ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), acmAbsent ? 0 : kGraphOnly, 2, 0)) << ReadLog();
      EXPECT_EQ(kSoundConvertMethodMemoryPcm, record.Method);
      K_WAVEFORMATEX format{};
      GetConvertedFormat(&record, &format);
      EXPECT_EQ(1, format.wFormatTag);
      EXPECT_EQ(c.Channels, format.nChannels);
      EXPECT_EQ(static_cast<K_DWORD>(c.Rate), format.nSamplesPerSec);
      EXPECT_EQ(16, format.wBitsPerSample);
      EXPECT_EQ(format.nAvgBytesPerSec, static_cast<K_DWORD>(record.OutputBufferSize));
      K_WAVEFORMATEX whole{};
      void* block = nullptr;
      int size = 0;
      ASSERT_EQ(0, ConvertWholeSound(&record, &whole, &block, &size));
      ASSERT_EQ(reference.Pcm.size() * 2, static_cast<size_t>(size));
      const auto* pcm = static_cast<const std::int16_t*>(block);
      // The same decode, taken to 16 bits alike: every sample equal.
      int differing = 0;
      int worst = 0;
      for (size_t i = 0; i < reference.Pcm.size(); ++i) {
        const int difference = std::abs(pcm[i] - reference.Pcm[i]);
        differing += difference != 0;
        worst = std::max(worst, difference);
      }
      EXPECT_EQ(0, differing) << "largest difference " << worst;
      // A seek past the PCM leaves nothing to read.
      EXPECT_EQ(0, SeekConversion(&record, size));
      char byte;
      EXPECT_EQ(0, ConvertSoundBytes(&record, &byte, 1));
      FreeMemory(block);
      EXPECT_EQ(0, CloseConversion(&record));
      TerminateSoundDecoding();
    }
  }
}

TEST_F(GraphMp3ConvertTest, FailuresLogTheirTextAndLeaveNothingAllocated) {
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  const struct {
    const char* Name;
    Bytes Data;
    const char* Absent;
    const char* Text;
  } cases[] = {
      {"no MPEG audio", Bytes(4000, 0x42), nullptr, "グラフの構築に失敗しました"},
      {"filter graph absent", mp3, "quartz.dll", "MP3変換用 IGraphBuilder の作成に失敗しました"},
      {"null renderer absent", mp3, "qedit.dll", "MP3変換用 NullRender の作成に失敗しました"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Absent != nullptr) K_TestSetModuleAbsent(c.Absent, true);
    MemorySource source(c.Data);
    const int blocks = GetAllocatedBlockCount();
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find(c.Text));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    if (c.Absent != nullptr) K_TestSetModuleAbsent(c.Absent, false);
  }
  // COM not started on this thread: the first creation fails.
  K_CoUninitialize();
  {
    MemorySource source(mp3);
    const std::size_t logged = ReadLog().size();
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find("MP3変換用 NullRender の作成に失敗しました", logged));
  }
  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
  // The program quitting while the graph decodes.
  WinState.Quit = 1;
  {
    MemorySource source(mp3);
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find("MP3変換の途中でソフトが終了しました"));
  }
  WinState.Quit = 0;
}

}  // namespace

namespace {

// The sample hook, on the streaming thread.
void HoldSampleInStep() {
  std::unique_lock<std::mutex> lock(gate.Lock);
  const int sample = gate.Samples++;
  if (gate.ReturnedWhenStuck >= 0) {
    ++gate.LetGo;
    return;
  }
  gate.Held = true;
  gate.HeldSince = gate.Returned;
  if (sample == gate.StalledSample) gate.StalledSince = gate.Returned;
  if (!gate.Changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate.LetGo > sample; })) {
    ++gate.Ceilings;
    gate.LetGoOfHeldSample();
  }
}

// The stuck hook, on the conversion's thread, before it takes the callback away (which waits for the held sample).
void NoteGraphTakenAsStuck() {
  std::lock_guard<std::mutex> lock(gate.Lock);
  gate.ReturnedWhenStuck = gate.Returned;
  if (gate.Held) gate.LetGoOfHeldSample();
}

// The faulty graph's wait while the gate is active.
K_HRESULT WaitInStepWithHeldSamples(K_IMediaEvent* event, K_LONG timeout, K_LONG* code) {
  {
    std::lock_guard<std::mutex> lock(gate.Lock);
    if (gate.Held && gate.Samples - 1 != gate.StalledSample && gate.Returned - gate.HeldSince >= gate.WaitsPerSample)
      gate.LetGoOfHeldSample();
  }
  for (;;) {
    bool held;
    {
      std::lock_guard<std::mutex> lock(gate.Lock);
      held = gate.Held;
    }
    // With a sample held the graph cannot end, and the wait takes its whole time, as on a graph that stands still.
    // Between samples the graph is looked at every 10 ms until the next sample is held or the graph ends.
    const K_HRESULT hr = event->WaitForCompletion(held ? timeout : 10, code);
    std::lock_guard<std::mutex> lock(gate.Lock);
    if (hr != K_E_ABORT) return hr;
    if (gate.Held) {
      ++gate.Returned;
      return hr;
    }
  }
}

}  // namespace

namespace {

// A filter graph that passes every call on to the layer's graph but the one a case makes fail: a filter refused, an
// interface missing, a run reported failed (though the graph does run), a first wait that reports an abort or an
// error while the decode goes on, the audio renderer gone after the render (taken out of the graph), or the null
// renderer's connection failing or reporting a partial success (though it connected). With no fault it only looks:
// at the graph as it is run, and at the mixer's output after each wait; its waits go in step with the held samples
// while the sample gate is active.
enum class GraphFault { AddGrabber, AddReader, AddNullRenderer, NoMediaFilter, NoMediaControl, NoMediaEvent, Run,
                        AbortEvent, WaitError, NoRenderer, ConnectFails, ConnectPartial, None };
GraphFault graphFault;
std::atomic<int> faultyGraphsLive{0};

// What the graph was like when it was run: whether the null renderer was fed by the grabber, and whether an audio
// renderer (the filter answering IBasicAudio) was in it and connected; the loudest sample the mixer made while the
// graph decoded.
struct RunView {
  bool Ran = false;
  bool NullRendererFedByGrabber = false;
  int AudioRenderers = 0;
  int AudioRenderersConnected = 0;
  int VoicesAtRun = -1;
  int MixerPasses = 0;
  float MixerPeak = 0;
};
RunView runView;

K_IPin* InputOf(K_IBaseFilter* filter) {
  K_IEnumPins* pins = nullptr;
  if (filter->EnumPins(&pins) != K_S_OK) return nullptr;
  K_IPin* pin = nullptr;
  K_IPin* input = nullptr;
  while (input == nullptr && pins->Next(1, &pin, nullptr) == K_S_OK) {
    K_PIN_DIRECTION direction = K_PINDIR_OUTPUT;
    pin->QueryDirection(&direction);
    if (direction == K_PINDIR_INPUT) input = pin;
    else pin->Release();
  }
  pins->Release();
  return input;  // referenced
}

// The filter feeding the pin's input, unreferenced; null when it is not connected.
K_IBaseFilter* UpstreamOf(K_IPin* input) {
  K_IPin* peer = nullptr;
  if (input == nullptr || input->ConnectedTo(&peer) != K_S_OK) return nullptr;
  K_PIN_INFO info{};
  peer->QueryPinInfo(&info);
  peer->Release();
  if (info.pFilter != nullptr) info.pFilter->Release();
  return info.pFilter;
}

class FaultyGraph final : public K_IGraphBuilder, public K_IMediaFilter, public K_IMediaControl, public K_IMediaEvent {
 public:
  static K_HRESULT Create(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
    K_IGraphBuilder* real = nullptr;
    const K_HRESULT hr = KCreateFilterGraphObject(outer, K_IID_IGraphBuilder, reinterpret_cast<void**>(&real));
    if (hr < 0) return hr;
    auto* graph = new FaultyGraph(real);
    const K_HRESULT asked = graph->QueryInterface(interfaceId, object);
    graph->Release();
    return asked;
  }

  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    *object = nullptr;
    if (iid == K_IID_IUnknown || iid == K_IID_IGraphBuilder)
      *object = static_cast<K_IGraphBuilder*>(this);
    else if (iid == K_IID_IMediaFilter && graphFault != GraphFault::NoMediaFilter)
      *object = static_cast<K_IMediaFilter*>(this);
    else if (iid == K_IID_IMediaControl && graphFault != GraphFault::NoMediaControl)
      *object = static_cast<K_IMediaControl*>(this);
    else if (iid == K_IID_IMediaEvent && graphFault != GraphFault::NoMediaEvent)
      *object = static_cast<K_IMediaEvent*>(this);
    else
      return K_E_NOINTERFACE;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override {
    const K_ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  K_HRESULT AddFilter(K_IBaseFilter* filter, const K_WCHAR* name) override {
    const GraphFault refused[] = {GraphFault::AddGrabber, GraphFault::AddReader, GraphFault::AddNullRenderer};
    if (adds_ < 3 && graphFault == refused[adds_++]) return K_E_OUTOFMEMORY;
    if (std::u16string(name) == u"SampleGrabber") grabber_ = filter;
    if (std::u16string(name) == u"File Renderer") nullRenderer_ = filter;
    return graph_->AddFilter(filter, name);
  }
  K_HRESULT RemoveFilter(K_IBaseFilter* filter) override { return graph_->RemoveFilter(filter); }
  K_HRESULT EnumFilters(K_IEnumFilters** filters) override { return graph_->EnumFilters(filters); }
  K_HRESULT ConnectDirect(K_IPin* output, K_IPin* input, const K_AM_MEDIA_TYPE* type) override {
    return graph_->ConnectDirect(output, input, type);
  }
  K_HRESULT Connect(K_IPin* output, K_IPin* input) override {
    if (graphFault == GraphFault::ConnectFails) return K_VFW_E_CANNOT_CONNECT;
    const K_HRESULT hr = graph_->Connect(output, input);
    return graphFault == GraphFault::ConnectPartial && hr == K_S_OK ? K_VFW_S_PARTIAL_RENDER : hr;
  }
  K_HRESULT Disconnect(K_IPin* pin) override { return graph_->Disconnect(pin); }
  K_HRESULT Render(K_IPin* output) override {
    const K_HRESULT hr = graph_->Render(output);
    if (graphFault == GraphFault::NoRenderer)
      for (K_IBaseFilter* renderer : AudioRenderers()) {
        graph_->RemoveFilter(renderer);
        renderer->Release();
      }
    return hr;
  }
  K_HRESULT RenderFile(const K_WCHAR* file, const K_WCHAR* playList) override {
    return graph_->RenderFile(file, playList);
  }
  K_HRESULT AddSourceFilter(const K_WCHAR* file, const K_WCHAR* name, K_IBaseFilter** filter) override {
    return graph_->AddSourceFilter(file, name, filter);
  }

  K_HRESULT SetSyncSource(K_IUnknown* clock) override { return filter_->SetSyncSource(clock); }

  K_HRESULT Run() override {
    runView.Ran = true;
    runView.VoicesAtRun = K_TestGetLiveAudioVoiceCount();
    K_IPin* input = nullRenderer_ != nullptr ? InputOf(nullRenderer_) : nullptr;
    runView.NullRendererFedByGrabber = grabber_ != nullptr && UpstreamOf(input) == grabber_;
    if (input != nullptr) input->Release();
    for (K_IBaseFilter* renderer : AudioRenderers()) {
      ++runView.AudioRenderers;
      input = InputOf(renderer);
      runView.AudioRenderersConnected += UpstreamOf(input) != nullptr;
      if (input != nullptr) input->Release();
      renderer->Release();
    }
    const K_HRESULT hr = control_->Run();
    return graphFault == GraphFault::Run ? K_E_FAIL : hr;
  }
  K_HRESULT Pause() override { return control_->Pause(); }
  K_HRESULT Stop() override { return control_->Stop(); }
  K_HRESULT GetState(K_LONG timeout, K_OAFilterState* state) override { return control_->GetState(timeout, state); }

  K_HRESULT GetEvent(K_LONG* code, K_LONG_PTR* param1, K_LONG_PTR* param2, K_LONG timeout) override {
    return event_->GetEvent(code, param1, param2, timeout);
  }
  K_HRESULT WaitForCompletion(K_LONG timeout, K_LONG* code) override {
    if (waits_++ == 0 && graphFault == GraphFault::AbortEvent) {
      *code = K_EC_ERRORABORT;
      return K_S_OK;
    }
    if (waits_ == 1 && graphFault == GraphFault::WaitError) return K_E_UNEXPECTED;
    const K_HRESULT hr =
        gate.Active ? WaitInStepWithHeldSamples(event_, timeout, code) : event_->WaitForCompletion(timeout, code);
    // What the graph queued into the mixer by now plays in these passes (the graph has no clock: a renderer there
    // takes every sample at once).
    std::vector<float> frames(8 * K_AUDIO_PASS_FRAMES * 2);
    if (K_TestRenderAudioPasses(8, frames.data())) {
      runView.MixerPasses += 8;
      for (float frame : frames) runView.MixerPeak = std::max(runView.MixerPeak, std::fabs(frame));
    }
    return hr;
  }
  K_HRESULT FreeEventParams(K_LONG code, K_LONG_PTR param1, K_LONG_PTR param2) override {
    return event_->FreeEventParams(code, param1, param2);
  }

 private:
  explicit FaultyGraph(K_IGraphBuilder* graph) : graph_(graph) {
    graph_->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&filter_));
    graph_->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control_));
    graph_->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&event_));
    ++faultyGraphsLive;
  }
  ~FaultyGraph() {
    event_->Release();
    control_->Release();
    filter_->Release();
    graph_->Release();
    --faultyGraphsLive;
  }
  // The graph's filters that answer IBasicAudio (the layer's audio renderers), each referenced.
  std::vector<K_IBaseFilter*> AudioRenderers() {
    std::vector<K_IBaseFilter*> renderers;
    K_IEnumFilters* filters = nullptr;
    if (graph_->EnumFilters(&filters) != K_S_OK) return renderers;
    K_IBaseFilter* filter = nullptr;
    while (filters->Next(1, &filter, nullptr) == K_S_OK) {
      K_IBasicAudio* audio = nullptr;
      if (filter->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&audio)) == K_S_OK) {
        audio->Release();
        renderers.push_back(filter);
      } else {
        filter->Release();
      }
    }
    filters->Release();
    return renderers;
  }

  K_ULONG references_ = 1;  // the conversion uses it from its own thread only
  K_IBaseFilter* grabber_ = nullptr;       // as added, unreferenced
  K_IBaseFilter* nullRenderer_ = nullptr;  // as added, unreferenced
  K_IGraphBuilder* graph_;
  K_IMediaFilter* filter_ = nullptr;
  K_IMediaControl* control_ = nullptr;
  K_IMediaEvent* event_ = nullptr;
  int adds_ = 0;
  int waits_ = 0;
};

// Each failure of the graph's own calls logs its text, and whatever the open made is let go: the engine's blocks
// and the graph itself. The last three would otherwise go unnoticed, as the graph decodes on regardless.
TEST_F(GraphMp3ConvertTest, EachFailureOfTheGraphLogsItsText) {
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  const struct {
    GraphFault Fault;
    const char* Text;
  } cases[] = {
      {GraphFault::AddGrabber, "サンプルグラバフィルタのグラフへの追加に失敗しました"},
      {GraphFault::AddReader, "メモリファイルフィルタのグラフへの追加に失敗しました"},
      {GraphFault::AddNullRenderer, "ヌルレンダラーフィルタのグラフへの追加に失敗しました"},
      {GraphFault::NoMediaFilter, "IMediaFilter の取得に失敗しました"},
      {GraphFault::NoMediaControl, "IMediaControl の取得に失敗しました"},
      {GraphFault::NoMediaEvent, "IMediaEvent の取得に失敗しました"},
      {GraphFault::Run, "MP3変換の途中でエラーが発生しました"},
      {GraphFault::AbortEvent, "MP3変換の途中でエラーが発生しました"},
      {GraphFault::WaitError, "MP3変換の途中でエラーが発生しました"},
      {GraphFault::NoRenderer, "既存レンダラーをNullレンダラーと交換する処理が失敗しました"},
      {GraphFault::ConnectFails, "既存レンダラーをNullレンダラーと交換する処理が失敗しました"},
      {GraphFault::ConnectPartial, "既存レンダラーをNullレンダラーと交換する処理が失敗しました"},
  };
  ASSERT_TRUE(K_TestRegisterComClass(K_CLSID_FilterGraph, "quartz.dll", FaultyGraph::Create));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    SCOPED_TRACE(static_cast<int>(c.Fault));
    graphFault = c.Fault;
    MemorySource source(mp3);
    const int blocks = GetAllocatedBlockCount();
    const std::size_t logged = ReadLog().size();
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
    EXPECT_NE(std::string::npos, ReadLog().find(c.Text, logged));
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    EXPECT_EQ(0, faultyGraphsLive.load());
  }
  K_TestUnregisterComClass(K_CLSID_FilterGraph);
}

// The renderer the graph's Render put behind the grabber plays into the mixer: the conversion swaps the null renderer
// in for it before the graph runs, so that the null renderer takes the grabber's samples and the audio renderer stays
// in the graph unconnected, without a voice in the mixer. The mixer hears nothing while the graph decodes, and the
// PCM is all there.
TEST_F(GraphMp3ConvertTest, TheNullRendererTakesTheAudioRenderersPlaceAndNothingPlays) {
  ASSERT_EQ(0, InitializeSoundSystem());
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  MemorySource source(mp3);
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog();
  const Bytes plain = WholeConversion(&record);
  ASSERT_EQ(0, CloseConversion(&record));

  graphFault = GraphFault::None;
  runView = RunView{};
  const int voices = K_TestGetLiveAudioVoiceCount();
  ASSERT_TRUE(K_TestRegisterComClass(K_CLSID_FilterGraph, "quartz.dll", FaultyGraph::Create));
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog();
  K_TestUnregisterComClass(K_CLSID_FilterGraph);
  EXPECT_EQ(plain, WholeConversion(&record));
  EXPECT_EQ(0, CloseConversion(&record));
  EXPECT_EQ(0, faultyGraphsLive.load());
  ASSERT_TRUE(runView.Ran);
  EXPECT_TRUE(runView.NullRendererFedByGrabber);
  EXPECT_EQ(1, runView.AudioRenderers) << "the one the render put behind the grabber";
  EXPECT_EQ(0, runView.AudioRenderersConnected);
  EXPECT_EQ(voices, runView.VoicesAtRun) << "the audio renderer let go of its voice when it was disconnected";
  EXPECT_GT(runView.MixerPasses, 0);
  EXPECT_EQ(0.0f, runView.MixerPeak) << "sound reached the mixer";
}

// The shortened stand-still limit of the guard against a stuck graph, in the conversion's waits.
constexpr int kIdleWaits = 5;

// A decode that keeps delivering, however long it takes in all, is not a stuck graph: each sample is held while one
// wait fewer than the limit returns to the conversion (none of them sees the first sample), far more waits than the
// limit pass in all, and the PCM is that of an undisturbed decode.
TEST_F(GraphMp3ConvertTest, ASlowDecodeThatKeepsDeliveringSamplesSucceeds) {
  MemorySource source(FileBytes(WriteMp3("long.mp3", 11025, 1, 4)));
  SoundConvertRecord record;
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog();
  const Bytes normal = WholeConversion(&record);
  ASSERT_EQ(0, CloseConversion(&record));
  ASSERT_GT(normal.size(), 4u * 11025 * 2 * 9 / 10);

  graphFault = GraphFault::None;
  ASSERT_TRUE(K_TestRegisterComClass(K_CLSID_FilterGraph, "quartz.dll", FaultyGraph::Create));
  Mp3GraphIdleWaitLimitForTest = kIdleWaits;
  Mp3GraphSampleHookForTest = HoldSampleInStep;
  Mp3GraphStuckHookForTest = NoteGraphTakenAsStuck;
  gate.Start(kIdleWaits - 1, -1);
  const std::size_t logged = ReadLog().size();
  ASSERT_EQ(0, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0)) << ReadLog().substr(logged);
  gate.Active = false;
  EXPECT_EQ(-1, gate.ReturnedWhenStuck);
  EXPECT_EQ(0, gate.Ceilings);
  EXPECT_GE(gate.Samples, 3);
  EXPECT_GT(gate.Returned, 2 * kIdleWaits);
  EXPECT_EQ(normal, WholeConversion(&record));
  EXPECT_EQ(0, CloseConversion(&record));
  EXPECT_EQ(0, faultyGraphsLive.load());
}

// A graph that stops delivering without ending is taken as stuck once the limit of waits has passed without a sample
// since the last one, though the first sample came only after as many waits less one: the second is held until then
// (the failure waits for it before the PCM block goes), and nothing stays allocated.
TEST_F(GraphMp3ConvertTest, AGraphThatStopsDeliveringFailsAfterTheIdleLimit) {
  MemorySource source(FileBytes(WriteMp3("long.mp3", 11025, 1, 4)));
  graphFault = GraphFault::None;
  ASSERT_TRUE(K_TestRegisterComClass(K_CLSID_FilterGraph, "quartz.dll", FaultyGraph::Create));
  Mp3GraphIdleWaitLimitForTest = kIdleWaits;
  Mp3GraphSampleHookForTest = HoldSampleInStep;
  Mp3GraphStuckHookForTest = NoteGraphTakenAsStuck;
  gate.Start(kIdleWaits - 1, 1);
  const int blocks = GetAllocatedBlockCount();
  const std::size_t logged = ReadLog().size();
  SoundConvertRecord record;
  EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
  gate.Active = false;
  EXPECT_NE(std::string::npos, ReadLog().find("MP3変換の途中でエラーが発生しました", logged));
  EXPECT_EQ(0, gate.Ceilings);
  ASSERT_EQ(kIdleWaits - 1, gate.StalledSince) << "the waits before the second sample";
  // The first wait with the second sample held sees the first one; the limit's worth of waits after it see nothing.
  EXPECT_EQ(kIdleWaits + 1, gate.ReturnedWhenStuck - gate.StalledSince);
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
  EXPECT_EQ(0, faultyGraphsLive.load());
}

}  // namespace

namespace {

// On a thread other than the main one (a loader thread) the wait reads the quit flag and never runs the message
// step, which is the main thread's: here the message step would not report the quit (its key-input update guard is
// up, as while that update pumps messages), the flag does.
TEST_F(GraphMp3ConvertTest, OnALoaderThreadTheWaitReadsTheQuitFlagNotTheMessageStep) {
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  const int blocks = GetAllocatedBlockCount();
  TextInput.UpdateGuard = 1;
  WinState.Quit = 1;
  int result = 0;
  std::thread loader([&] {
    if (!K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED))) return;
    MemorySource source(mp3);
    SoundConvertRecord record;
    result = OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0);
    K_CoUninitialize();
  });
  loader.join();
  TextInput.UpdateGuard = 0;
  WinState.Quit = 0;
  EXPECT_EQ(-1, result);
  EXPECT_NE(std::string::npos, ReadLog().find("MP3変換の途中でソフトが終了しました"));
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

}  // namespace

namespace {

// Each heap allocation the open makes on its own thread failing in turn: every open that fails leaves nothing
// allocated; the file image fails it without a text of its own, the copy of the connected format and the PCM block
// with theirs.
TEST_F(GraphMp3ConvertTest, EachAllocationOfTheOpenFailingInTurn) {
  const Bytes mp3 = FileBytes(WriteMp3("tone.mp3", 22050, 1));
  const char* const texts[] = {"音声が含まれていないか、オーディオフォーマットの取得に失敗しました。",
                               "PCMデータを格納するメモリ領域の確保に失敗しました"};
  std::vector<bool> seen(std::size(texts), false);
  // The open makes a handful of heap calls on its thread; the bound leaves room for many more.
  for (unsigned nth = 1; nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    MemorySource source(mp3);
    const int blocks = GetAllocatedBlockCount();
    const std::size_t logged = ReadLog().size();
    SoundConvertRecord record;
    K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
    const int result = OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0);
    K_TestClearHeapFailure();
    if (result == 0) {
      EXPECT_EQ(0, CloseConversion(&record));
      continue;
    }
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    const std::string log = ReadLog().substr(logged);
    if (nth == 1) {
      EXPECT_EQ(std::string::npos, log.find("失敗しました")) << "the file image has no text";
    }
    for (std::size_t i = 0; i < std::size(texts); ++i) seen[i] = seen[i] || log.find(texts[i]) != std::string::npos;
  }
  for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_TRUE(seen[i]) << i;
}

// A PCM block that cannot grow while the graph decodes (the sound is some twenty times its MP3, the block starts at
// ten times) fails the open at completion with its text; what was decoded is let go.
TEST_F(GraphMp3ConvertTest, APcmBlockThatCannotGrowFailsAtCompletion) {
  MemorySource source(FileBytes(WriteMp3("tone.mp3", 44100, 2)));
  // On the streaming thread, before each sample is stored: the next heap call of that thread fails, which is the
  // block's growth once the sample does not fit.
  Mp3GraphSampleHookForTest = [] { K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread); };
  const int blocks = GetAllocatedBlockCount();
  SoundConvertRecord record;
  EXPECT_EQ(-1, OpenSoundConversion(&record, source.Stream(), kGraphOnly, 2, 0));
  K_TestClearHeapFailure();
  EXPECT_NE(std::string::npos, ReadLog().find("PCMデータを格納するメモリ領域の再確保に失敗しました"));
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

}  // namespace

namespace {

// A stream that claims a size it never holds: every byte reads as 0xFF (no frame sync starts there).
struct ClaimedSizeStream {
  std::int64_t Size;
  std::int64_t Position = 0;
  DataStream Stream{{Tell, Seek, Read, Eof, Idle, Close}, this};

  static ClaimedSizeStream* Self(void* data) { return static_cast<ClaimedSizeStream*>(data); }
  static std::int64_t Tell(void* data) { return Self(data)->Position; }
  static int Seek(void* data, std::int64_t offset, int origin) {
    ClaimedSizeStream* s = Self(data);
    s->Position = (origin == 0 ? 0 : origin == 1 ? s->Position : s->Size) + offset;
    return 0;
  }
  static std::size_t Read(void* buffer, std::size_t size, std::size_t count, void* data) {
    ClaimedSizeStream* s = Self(data);
    const std::int64_t left = s->Size > s->Position ? s->Size - s->Position : 0;
    const std::size_t n = size == 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(count, left / size));
    std::memset(buffer, 0xFF, n * size);
    s->Position += static_cast<std::int64_t>(n * size);
    return n;
  }
  static int Eof(void* data) { return Self(data)->Position >= Self(data)->Size; }
  static int Idle(void*) { return 1; }
  static int Close(void*) { return 0; }
};

// A file past what the conversion framework addresses (31 bits) is refused before anything is read or allocated,
// also one whose size would look small in 32 bits.
TEST_F(GraphMp3ConvertTest, AFilePast31BitsIsRefusedUnread) {
  for (const std::int64_t size : {std::int64_t{INT_MAX} + 1, (std::int64_t{1} << 32) + 4000}) {
    SCOPED_TRACE(size);
    ClaimedSizeStream claimed{size};
    RecordingStream spy(&claimed.Stream);
    const int blocks = GetAllocatedBlockCount();
    const std::size_t logged = ReadLog().size();
    SoundConvertRecord record;
    EXPECT_EQ(-1, OpenSoundConversion(&record, spy.Stream(), kGraphOnly, 2, 0));
    for (const std::string& call : spy.Calls()) EXPECT_NE(0u, call.rfind("read", 0)) << call;
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    EXPECT_EQ(std::string::npos, ReadLog().find("MP3変換", logged));
  }
}

}  // namespace
