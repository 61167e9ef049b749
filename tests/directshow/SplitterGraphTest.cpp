// A file played by separate filters in a graph the test builds: the layer's source filter (one pin per stream), then
// Connect putting the layer's video and sound decoders in front of sinks written here. Each container and codec pair
// of the fixtures delivers every frame once, in order, with its times, and its sound; the end comes once both sinks
// have theirs; a stop starts the file again; nothing is left alive once the graph goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "MovieFixture.h"
#include "Platform/Com/KCom.h"
#include "Platform/Audio/KWaveFormat.h"
#include "Platform/DirectShow/KBaseFilter.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KFfmpegFilters.h"
#include "Platform/Kernel/KKernelTest.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

constexpr auto kLimit = std::chrono::seconds(60);  // the most any wait lasts: reached only by a fault
// One class id shared by both sink kinds and TypeSource.
constexpr K_CLSID kSinkId = {0x5EED0003, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_REFERENCE_TIME kFrameTime = 1000000;  // 10 frames a second

// Counts Sink and TypeSource objects alive; reset in SetUp and expected to be back at 0 once a
// graph is released, showing the graph deleted the filters it held.
int live = 0;

// A sink of one media type that records what it gets and tells its graph its end of stream.
class Sink : public K_CBaseFilter {
 public:
  explicit Sink(const K_GUID& subtype) : K_CBaseFilter(kSinkId, nullptr), pin_(this, subtype) { ++live; }
  ~Sink() override { --live; }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IPin* In() { return &pin_; }
  // Waits for EndOfStream to set ended_; false when kLimit runs out.
  bool WaitEnd() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kLimit, [&] { return ended_; });
  }
  // Called between runs: clears the end flag and the recorded data under lock_, so the next
  // WaitEnd waits for the next run's end.
  void Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = false;
    Cleared();
  }

 protected:
  // Called under lock_ for each sample the base Receive accepted, with the pin's connected type.
  virtual void Take(K_IMediaSample* sample, const K_CMediaType& type) = 0;
  // Called under lock_, from Forget and from BeginFlush.
  virtual void Cleared() = 0;
  // Protected so the subclasses' accessors take the same lock that Take and Cleared run under.
  std::mutex lock_;

 private:
  class Pin final : public K_CBaseInputPin {
   public:
    Pin(Sink* owner, const K_GUID& subtype) : K_CBaseInputPin(owner, u"In"), owner_(owner), subtype_(subtype) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->subtype == subtype_ ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT Receive(K_IMediaSample* sample) override {
      // The base check comes first; any result other than S_OK, such as while flushing or stopped,
      // is passed back and the sample is not recorded.
      const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
      if (hr != K_S_OK) return hr;
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->Take(sample, CurrentMediaType());
      return K_S_OK;
    }
    // The stream starts anew: what came before it is forgotten.
    K_HRESULT BeginFlush() override {
      // The base result is ignored: this always answers S_OK.
      K_CBaseInputPin::BeginFlush();
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->ended_ = false;
      owner_->Cleared();
      // Counted for the seek test, which expects exactly one flush per seek.
      ++owner_->flushes_;
      return K_S_OK;
    }
    // Sets the flag and wakes WaitEnd under the lock, then drops the lock before reporting
    // EC_COMPLETE to the graph, with this filter as the event's parameter.
    K_HRESULT EndOfStream() override {
      {
        std::lock_guard<std::mutex> guard(owner_->lock_);
        owner_->ended_ = true;
        owner_->changed_.notify_all();
      }
      return owner_->NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(owner_)));
    }

   private:
    Sink* owner_;
    K_GUID subtype_;
  };
  Pin pin_;
  std::condition_variable changed_;
  bool ended_ = false;

 public:
  int Flushes() {
    std::lock_guard<std::mutex> guard(lock_);
    return flushes_;
  }

 private:
  int flushes_ = 0;
};

// Takes RGB32 pictures (bottom-up) and reads the frame index each shows.
class PictureSink final : public Sink {
 public:
  PictureSink() : Sink(K_MEDIASUBTYPE_RGB32) {}
  std::vector<int> Indexes() {
    std::lock_guard<std::mutex> guard(lock_);
    return indexes_;
  }
  std::vector<K_REFERENCE_TIME> Starts() {
    std::lock_guard<std::mutex> guard(lock_);
    return starts_;
  }

 private:
  void Take(K_IMediaSample* sample, const K_CMediaType& type) override {
    const auto* info = reinterpret_cast<const K_VIDEOINFOHEADER*>(type.pbFormat);
    // 32-bit pixels with rows packed: a 64-wide picture has a pitch of 256 bytes, and 64×48 must
    // arrive as 12,288 bytes.
    const int width = info->bmiHeader.biWidth, height = info->bmiHeader.biHeight, pitch = width * 4;
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    EXPECT_EQ(pitch * height, sample->GetActualDataLength());
    std::vector<std::uint8_t> topDown(static_cast<size_t>(pitch) * height);
    // The sample comes bottom-up: top-down row y is copied from sample row height−1−y before the
    // index is read.
    for (int y = 0; y < height; ++y)
      std::memcpy(&topDown[static_cast<size_t>(y) * pitch], data + static_cast<size_t>(height - 1 - y) * pitch, pitch);
    indexes_.push_back(ReadMovieFixtureFrameIndex(topDown.data(), pitch, width, height));
    K_REFERENCE_TIME start = -1, end = -1;
    // A sample without a time leaves start at −1.
    sample->GetTime(&start, &end);
    starts_.push_back(start);
  }
  void Cleared() override {
    indexes_.clear();
    starts_.clear();
  }
  std::vector<int> indexes_;
  std::vector<K_REFERENCE_TIME> starts_;
};

// Takes 16-bit PCM and counts its frames.
class PcmSink final : public Sink {
 public:
  PcmSink() : Sink(K_MEDIASUBTYPE_PCM) {}
  long long Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  int Rate() {
    std::lock_guard<std::mutex> guard(lock_);
    return rate_;
  }

 private:
  void Take(K_IMediaSample* sample, const K_CMediaType& type) override {
    const auto* wave = reinterpret_cast<const K_WAVEFORMATEX*>(type.pbFormat);
    // Frames are whole blocks: with 16-bit stereo, nBlockAlign is 4, so 4096 bytes count as 1024
    // frames.
    EXPECT_EQ(16, wave->wBitsPerSample);
    EXPECT_EQ(0, sample->GetActualDataLength() % wave->nBlockAlign) << "whole frames";
    frames_ += sample->GetActualDataLength() / wave->nBlockAlign;
    // Taken from each sample's type; the last one received wins.
    rate_ = static_cast<int>(wave->nSamplesPerSec);
  }
  void Cleared() override { frames_ = 0; }
  long long frames_ = 0;
  int rate_ = 0;
};

// A sound codec of nullptr writes a file with no sound stream, so the source offers no Audio pin.
struct Fixture {
  const char* name;
  const char* container;
  const char* sound;
  const char* video;
};

const Fixture kFixtures[] = {
    {"split-pcm.avi", "avi", "pcm_s16le", "mpeg4"},
    {"split-mp2.avi", "avi", "mp2", "mpeg4"},
    {"split-mp2.mp4", "mp4", "mp2", "mpeg4"},
    {"split-silent.mp4", "mp4", nullptr, "mpeg4"},
    {"split-h264.mp4", "mp4", "aac", "libx264"},
    {"split-mpeg1.mpg", "mpeg", "mp2", "mpeg1video"},
};

class SplitterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
    live = 0;
  }
  void TearDown() override {
    K_CoUninitialize();
    K_TestRemoveClock();
  }
};

// Each filter the enumerator hands out carries a reference, released at once; the count is all the
// test needs.
int FilterCount(K_IGraphBuilder* builder) {
  K_IEnumFilters* list = nullptr;
  EXPECT_EQ(K_S_OK, builder->EnumFilters(&list));
  int count = 0;
  K_IBaseFilter* filter = nullptr;
  while (list->Next(1, &filter, nullptr) == K_S_OK) {
    filter->Release();
    ++count;
  }
  list->Release();
  return count;
}

TEST_F(SplitterGraphTest, EachContainerAndCodecPlaysEveryFrameInOrderWithItsSoundThroughTheLayersDecoders) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    AvMovieFixtureRecipe recipe;
    recipe.Container = fixture.container;
    recipe.AudioCodec = fixture.sound;
    recipe.VideoCodec = fixture.video;
    if (std::string(fixture.video) == "mpeg1video") recipe.FpsNumerator = 25;  // a rate MPEG-1 knows
    ASSERT_TRUE(WriteAvMovieFixture(HerePath(fixture.name), recipe));
    // One frame in 100 ns units: 10,000,000 × den / num, so at 25 a second (den 1) it is 400,000.
    const K_REFERENCE_TIME frameTime = 10000000LL * recipe.FpsDenominator / recipe.FpsNumerator;

    K_IGraphBuilder* builder = nullptr;
    ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    K_IMediaControl* control = nullptr;
    K_IMediaEvent* events = nullptr;
    builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
    builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events));

    K_IBaseFilter* source = nullptr;
    ASSERT_EQ(K_S_OK, builder->AddSourceFilter(WindowsPath(fixture.name).c_str(), u"source", &source));
    K_IPin* video = nullptr;
    K_IPin* audio = nullptr;
    ASSERT_EQ(K_S_OK, source->FindPin(u"Video", &video));
    // The silent file has no Audio pin: NOT_FOUND, with audio left null.
    EXPECT_EQ(fixture.sound != nullptr ? K_S_OK : K_VFW_E_NOT_FOUND, source->FindPin(u"Audio", &audio));

    auto* pictures = new PictureSink;
    auto* sound = new PcmSink;
    ASSERT_EQ(K_S_OK, builder->AddFilter(pictures, u"pictures"));
    ASSERT_EQ(K_S_OK, builder->AddFilter(sound, u"sound"));
    ASSERT_EQ(K_S_OK, builder->Connect(video, pictures->In())) << "through the video decoder";
    if (audio != nullptr) {
      ASSERT_EQ(K_S_OK, builder->Connect(audio, sound->In())) << "through the sound decoder";
    }
    // Source, two sinks and one decoder per connected stream: 5 with sound and 4 without. The
    // sound sink is added even when it stays unconnected.
    EXPECT_EQ(audio != nullptr ? 5 : 4, FilterCount(builder)) << "each decoder added";

    // The second run, after a Stop, must start again from frame 0.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "after a stop");
      ASSERT_EQ(K_S_OK, control->Run());
      // Both sinks must have their end before the graph reports completion.
      ASSERT_TRUE(pictures->WaitEnd());
      if (audio != nullptr) {
        ASSERT_TRUE(sound->WaitEnd());
      }
      K_LONG code = 0;
      EXPECT_EQ(K_S_OK, events->WaitForCompletion(kCompletionLimitMs, &code));
      EXPECT_EQ(K_EC_COMPLETE, code);

      const std::vector<int> indexes = pictures->Indexes();
      const std::vector<K_REFERENCE_TIME> starts = pictures->Starts();
      ASSERT_EQ(static_cast<size_t>(recipe.Frames), indexes.size());
      for (int i = 0; i < recipe.Frames; ++i) {
        EXPECT_EQ(i, indexes[i]) << "frame " << i;
        // Within a tenth of a frame: 100,000 units at 10 frames a second.
        EXPECT_NEAR(static_cast<double>(i * frameTime), static_cast<double>(starts[i]), frameTime / 10.0)
            << "frame " << i;
      }
      if (audio != nullptr) {
        EXPECT_EQ(recipe.SoundRate, sound->Rate());
        const double seconds = static_cast<double>(recipe.Frames) * recipe.FpsDenominator / recipe.FpsNumerator;
        // Within 0.1 s of sound: duration × rate frames, give or take rate / 10.
        EXPECT_NEAR(seconds * recipe.SoundRate, static_cast<double>(sound->Frames()), recipe.SoundRate * 0.1);
      }
      ASSERT_EQ(K_S_OK, control->Stop());
      // Cleared before the next run, so its counts start from zero.
      pictures->Forget();
      sound->Forget();
    }
    if (audio != nullptr) audio->Release();
    video->Release();
    source->Release();
    events->Release();
    control->Release();
    EXPECT_EQ(0u, builder->Release());
    // Both sinks were created with new and handed to the graph; zero live means releasing the
    // graph deleted them.
    EXPECT_EQ(0, live) << "a sink outlived its graph";
  }
}

TEST_F(SplitterGraphTest, SeekingTheGraphFlushesTheStreamsAndPlaysOnFromTheKeyFrameAtTheNewPosition) {
  AvMovieFixtureRecipe recipe;  // 20 frames at 10 a second, a key frame every 5
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("split-seek.avi"), recipe));
  K_IGraphBuilder* builder = nullptr;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&builder)));
  K_IMediaControl* control = nullptr;
  K_IMediaSeeking* seeking = nullptr;
  K_IMediaEvent* events = nullptr;
  builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
  builder->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events));
  K_LONGLONG length = 0;
  // With no filter that can seek, the graph has no duration.
  EXPECT_EQ(K_E_FAIL, seeking->GetDuration(&length)) << "nothing in the graph seeks yet";

  K_IBaseFilter* source = nullptr;
  ASSERT_EQ(K_S_OK, builder->AddSourceFilter(WindowsPath("split-seek.avi").c_str(), nullptr, &source));
  K_IPin* video = nullptr;
  ASSERT_EQ(K_S_OK, source->FindPin(u"Video", &video));
  auto* pictures = new PictureSink;
  ASSERT_EQ(K_S_OK, builder->AddFilter(pictures, u"pictures"));
  ASSERT_EQ(K_S_OK, builder->Connect(video, pictures->In()));
  ASSERT_EQ(K_S_OK, seeking->GetDuration(&length));
  // The duration comes from the file once its source is connected: 20 frames at 10 a second.
  EXPECT_NEAR(2e7, static_cast<double>(length), 1e6) << "two seconds";

  // The test clock's current reading; the position is measured from here.
  const K_DWORD start = K_timeGetTime();
  ASSERT_EQ(K_S_OK, control->Run());
  ASSERT_TRUE(pictures->WaitEnd());
  ASSERT_EQ(20u, pictures->Indexes().size());
  K_LONG code = 0;
  ASSERT_EQ(K_S_OK, events->WaitForCompletion(kCompletionLimitMs, &code));
  K_TestSetClockMilliseconds(start + 300);
  K_LONGLONG now = 0;
  EXPECT_EQ(K_S_OK, seeking->GetCurrentPosition(&now));
  // Three hundred ms after Run, in 100 ns units.
  EXPECT_EQ(3000000, now) << "the position follows the clock";

  struct Case {
    const char* What;
    K_LONGLONG Position;
    K_DWORD How;
    int FirstFrame;  // the key frame at or before the new position
  };
  // Key frames fall every 5 frames, i.e. every 0.5 s: 1.0 s lands on frame 10, 1.7 s goes back to
  // frame 15, and a relative move of −9.9 s from the end clamps to the start, frame 0.
  const Case cases[] = {
      {"absolute, on a key frame", 10000000, K_AM_SEEKING_AbsolutePositioning, 10},
      {"absolute, between key frames", 17000000, K_AM_SEEKING_AbsolutePositioning, 15},
      {"relative, back past the start", -99000000, K_AM_SEEKING_RelativePositioning, 0},
  };
  int flushes = pictures->Flushes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    K_LONGLONG position = c.Position;
    ASSERT_EQ(K_S_OK, seeking->SetPositions(&position, c.How, nullptr, K_AM_SEEKING_NoPositioning));
    // BeginFlush cleared the sink's records, so only frames after the seek are counted below.
    EXPECT_EQ(++flushes, pictures->Flushes()) << "one flush downstream";
    ASSERT_TRUE(pictures->WaitEnd());
    const std::vector<int> indexes = pictures->Indexes();
    // Every frame from the key frame to the last, in order: 20 − FirstFrame of them.
    ASSERT_EQ(static_cast<size_t>(20 - c.FirstFrame), indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(c.FirstFrame + static_cast<int>(i), indexes[i]);
    EXPECT_EQ(K_S_OK, events->WaitForCompletion(kCompletionLimitMs, &code)) << "the end again";
    EXPECT_EQ(K_EC_COMPLETE, code);
  }

  // Paused, a seek moves the position and the streams; stopped, the file starts from its start.
  ASSERT_EQ(K_S_OK, control->Pause());
  K_LONGLONG position = 5000000;
  // 0.5 s is a key frame (frame 5); the sink is no renderer and does not hold samples, so the
  // paused stream still reaches its end.
  ASSERT_EQ(K_S_OK, seeking->SetPositions(&position, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
  ASSERT_TRUE(pictures->WaitEnd());
  EXPECT_EQ(5, pictures->Indexes().front());
  K_TestSetClockMilliseconds(start + 5000);
  EXPECT_EQ(K_S_OK, seeking->GetCurrentPosition(&now));
  // The clock moved 5 s while paused, but the position stays at 0.5 s.
  EXPECT_EQ(5000000, now) << "paused, the position holds";

  video->Release();
  source->Release();
  events->Release();
  seeking->Release();
  control->Release();
  EXPECT_EQ(0u, builder->Release());
  EXPECT_EQ(0, live);
}

// Plays the file's pins, each rendered (Render puts the decoder in front of the sink that takes its output), into new
// sinks until every connected sink has its end; false when a wait runs out.
struct Played {
  std::vector<int> Indexes;
  long long SoundFrames = 0;
  bool HadVideo = false, HadSound = false;
};
// ended carries whether each step so far worked; once false, later steps are skipped but the
// sinks' records are still copied out.
bool PlayThrough(const std::string& name, Played* played) {
  K_IGraphBuilder* builder = nullptr;
  if (K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                         reinterpret_cast<void**>(&builder)) != K_S_OK)
    return false;
  K_IMediaControl* control = nullptr;
  builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
  K_IBaseFilter* source = nullptr;
  // A missing or refused file leaves ended false; nothing is rendered or run.
  bool ended = builder->AddSourceFilter(WindowsPath(name).c_str(), nullptr, &source) == K_S_OK;
  auto* pictures = new PictureSink;
  auto* sound = new PcmSink;
  builder->AddFilter(pictures, u"pictures");
  builder->AddFilter(sound, u"sound");
  K_IPin* pin = nullptr;
  K_IPin* peer = nullptr;
  if (ended && source->FindPin(u"Video", &pin) == K_S_OK) {
    // Render must succeed and must also have chosen this sink, shown by its input pin having a
    // peer.
    played->HadVideo = builder->Render(pin) == K_S_OK && pictures->In()->ConnectedTo(&peer) == K_S_OK;
    // ConnectedTo hands back a referenced peer, released here.
    if (peer != nullptr) peer->Release();
    pin->Release();
  }
  if (ended && source->FindPin(u"Audio", &pin) == K_S_OK) {
    peer = nullptr;
    played->HadSound = builder->Render(pin) == K_S_OK && sound->In()->ConnectedTo(&peer) == K_S_OK;
    if (peer != nullptr) peer->Release();
    pin->Release();
  }
  if (pin != nullptr && ended) {
    // Rendered once, a pin is connected.
    EXPECT_EQ(K_VFW_E_ALREADY_CONNECTED, builder->Render(pin));
  }
  // Run only if the file opened.
  ended = ended && control->Run() == K_S_OK;
  // Waits only for the sinks that were connected; a sink with no input never gets an end.
  if (ended && played->HadVideo) ended = pictures->WaitEnd();
  if (ended && played->HadSound) ended = sound->WaitEnd();
  played->Indexes = pictures->Indexes();
  // Copied even when a step failed, so the caller sees how far playback got.
  played->SoundFrames = sound->Frames();
  control->Stop();
  if (source != nullptr) source->Release();
  control->Release();
  builder->Release();
  return ended;
}

TEST_F(SplitterGraphTest, SoundFilesPlayThroughTheSoundDecoderAndADamagedMovieStillEnds) {
  struct Case {
    const char* Name;
    const char* Container;
    const char* Codec;
  };
  // Sound only: the source offers an Audio pin but no Video pin.
  const Case sounds[] = {{"split-sound.mp3", "mp3", "libmp3lame"}, {"split-sound.wav", "wav", "pcm_s16le"}};
  for (const Case& c : sounds) {
    SCOPED_TRACE(c.Name);
    AvMovieFixtureRecipe recipe;
    recipe.Video = false;
    recipe.Container = c.Container;
    recipe.AudioCodec = c.Codec;
    ASSERT_TRUE(WriteAvMovieFixture(HerePath(c.Name), recipe));
    Played played;
    ASSERT_TRUE(PlayThrough(c.Name, &played));
    EXPECT_FALSE(played.HadVideo);
    EXPECT_TRUE(played.HadSound);
    // Two seconds of sound, within 0.1 s.
    EXPECT_NEAR(2.0 * recipe.SoundRate, static_cast<double>(played.SoundFrames), recipe.SoundRate * 0.1);
    EXPECT_EQ(0, live);
  }

  // Cut short: the frames before the cut, in order, then the end.
  AvMovieFixtureRecipe recipe;
  ASSERT_TRUE(WriteAvMovieFixture(HerePath("split-cut.avi"), recipe));
  std::vector<char> whole;
  {
    std::ifstream in(HerePath("split-cut.avi"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Over 1000 bytes, so the first 60% still holds the headers and some frames.
  ASSERT_GT(whole.size(), 1000u);
  {
    std::ofstream out(HerePath("split-cut.avi"), std::ios::binary | std::ios::trunc);
    // Keeps the first 60% of the bytes: playback must end early, with frames 0, 1, 2… in order,
    // and must not hang.
    out.write(whole.data(), static_cast<std::streamsize>(whole.size() * 6 / 10));
  }
  Played played;
  ASSERT_TRUE(PlayThrough("split-cut.avi", &played));
  ASSERT_TRUE(played.HadVideo);
  EXPECT_GT(played.Indexes.size(), 2u);
  // The recipe writes 20 frames, so fewer than 20 shows the cut was felt.
  EXPECT_LT(played.Indexes.size(), 20u);
  for (size_t i = 0; i < played.Indexes.size(); ++i) EXPECT_EQ(static_cast<int>(i), played.Indexes[i]);
  EXPECT_EQ(0, live);
}

// A source offering one packet type the test makes, to put before a decoder.
class TypeSource final : public K_CBaseFilter {
 public:
  // The format block is moved into the pin, which offers it in its one media type.
  explicit TypeSource(std::vector<K_BYTE> format) : K_CBaseFilter(kSinkId, nullptr), pin_(this, std::move(format)) {
    ++live;
  }
  ~TypeSource() override { --live; }
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IPin* Out() { return &pin_; }

 private:
  class Pin final : public K_CBaseOutputPin {
   public:
    Pin(K_CBaseFilter* filter, std::vector<K_BYTE> format) : K_CBaseOutputPin(filter, u"Out"), format_(std::move(format)) {}
    // Accepts any type, so whether a connection forms depends on the decoder alone.
    K_HRESULT CheckMediaType(const K_CMediaType*) override { return K_S_OK; }
    // pbFormat points at format_'s bytes and cbFormat gives their count, so the decoder sees
    // exactly the block the test built.
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position != 0) return K_VFW_S_NO_MORE_ITEMS;
      *type = {K_MEDIATYPE_Video, K_MEDIASUBTYPE_KFfmpegPackets, 0, 1, 0, K_FORMAT_KFfmpegStream, nullptr,
               static_cast<K_ULONG>(format_.size()), format_.data()};
      return K_S_OK;
    }

   private:
    std::vector<K_BYTE> format_;
  };
  Pin pin_;
};

TEST_F(SplitterGraphTest, TheVideoDecoderRefusesStreamFormatsItCannotTrust) {
  struct Case {
    const char* What;
    int CodecId;
    K_LONG Width, Height, ExtradataBytes;
    size_t BlockBytes;  // past the structure
    K_HRESULT Expected;
  };
  const Case cases[] = {
      {"a fair MPEG-4 stream", AV_CODEC_ID_MPEG4, 64, 48, 0, 0, K_S_OK},
      {"extra data past the block", AV_CODEC_ID_MPEG4, 64, 48, 1000, 10, K_VFW_E_CANNOT_CONNECT},
      {"negative extra data", AV_CODEC_ID_MPEG4, 64, 48, -1, 0, K_VFW_E_CANNOT_CONNECT},
      {"no width", AV_CODEC_ID_MPEG4, 0, 48, 0, 0, K_VFW_E_CANNOT_CONNECT},
      {"wider than the limit", AV_CODEC_ID_MPEG4, 8193, 48, 0, 0, K_VFW_E_CANNOT_CONNECT},
      {"a codec not let in", AV_CODEC_ID_THEORA, 64, 48, 0, 0, K_VFW_E_CANNOT_CONNECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Zeroed, then only the fields under test are set.
    KFfmpegStreamFormat format{};
    format.CodecId = c.CodecId;
    format.Width = c.Width;
    format.Height = c.Height;
    format.ExtradataBytes = c.ExtradataBytes;
    // The structure followed by BlockBytes extra bytes: "extra data past the block" claims 1000
    // bytes of extra data where only 10 follow.
    std::vector<K_BYTE> block(sizeof format + c.BlockBytes);
    std::memcpy(block.data(), &format, sizeof format);
    K_IGraphBuilder* builder = nullptr;
    ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    // Built with new and handed to the graph, as in the other tests; live confirms it is deleted
    // once the graph goes.
    auto* source = new TypeSource(block);
    auto* pictures = new PictureSink;
    ASSERT_EQ(K_S_OK, builder->AddFilter(source, u"source"));
    ASSERT_EQ(K_S_OK, builder->AddFilter(pictures, u"pictures"));
    EXPECT_EQ(c.Expected, builder->Connect(source->Out(), pictures->In()));
    // Connect adds a decoder between them. When the decoder refuses, it is removed again: 3
    // filters on success, 2 on a refusal.
    EXPECT_EQ(c.Expected == K_S_OK ? 3 : 2, FilterCount(builder)) << "a decoder that did not connect is taken out";
    EXPECT_EQ(0u, builder->Release());
    EXPECT_EQ(0, live);
  }
}

TEST_F(SplitterGraphTest, TheSourceFilterRefusesAMissingFileAndOneThatIsNoMovie) {
  {
    std::ofstream text(HerePath("split-not-a-movie.avi"));
    text << "no movie here, only words\n";
  }
  K_IGraphBuilder* builder = nullptr;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&builder)));
  // Set to a non-null value so the test can see that a failed call writes null.
  K_IBaseFilter* source = reinterpret_cast<K_IBaseFilter*>(1);
  EXPECT_EQ(K_VFW_E_NOT_FOUND, builder->AddSourceFilter(WindowsPath("split-missing.avi").c_str(), nullptr, &source));
  EXPECT_EQ(nullptr, source);
  // A file that exists but holds no movie is refused with a different code from a missing one.
  EXPECT_EQ(K_VFW_E_UNSUPPORTED_STREAM,
            builder->AddSourceFilter(WindowsPath("split-not-a-movie.avi").c_str(), nullptr, &source));
  // Neither failed call leaves a filter in the graph.
  EXPECT_EQ(0, FilterCount(builder));
  EXPECT_EQ(0u, builder->Release());
}

}  // namespace
