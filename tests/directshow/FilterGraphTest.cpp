// The filter graph opened through COM renders movies (MPEG-4 part 2, H.264 and MPEG-1 in AVI, MP4 and MPEG files
// with PCM, MPEG or AAC sound, made by the libraries' own encoders) through the layer's source filter and decoders
// into renderers written here: every picture when the settable clock makes it due, the sound up to the clock,
// seeking while running, the end event, a stream error, failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "MovieFixture.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KKernelTest.h"
#include "Platform/Kernel/KText.h"
#include "../support/WholeFile.h"

namespace {

constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

constexpr K_LONGLONG kMillisecond = 10000;  // in 100 ns
constexpr K_IID kUnknownIid = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_CLSID kPictureRendererId = {0x5EED0011, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_CLSID kSoundRendererId = {0x5EED0012, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_CLSID kSoundForkId = {0x5EED0013, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Takes RGB32 pictures (bottom-up) and keeps the frame index of each one drawn; fails the one drawn at `failAt`.
class PictureRenderer final : public K_CBaseVideoRenderer {
 public:
  PictureRenderer() : K_CBaseVideoRenderer(kPictureRendererId, "pictures", nullptr, nullptr) {}
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    return type->majortype == K_MEDIATYPE_Video && type->subtype == K_MEDIASUBTYPE_RGB32 &&
                   type->formattype == K_FORMAT_VideoInfo && type->cbFormat >= sizeof(K_VIDEOINFOHEADER)
               ? K_S_OK
               : K_E_FAIL;
  }
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    const auto* info = reinterpret_cast<const K_VIDEOINFOHEADER*>(type->pbFormat);
    width_ = info->bmiHeader.biWidth;
    height_ = info->bmiHeader.biHeight;
    return K_S_OK;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    const int pitch = width_ * 4;
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (sample->GetActualDataLength() != pitch * height_) return K_E_FAIL;
    std::vector<std::uint8_t> topDown(static_cast<size_t>(pitch) * height_);
    for (int y = 0; y < height_; ++y)
      std::memcpy(&topDown[static_cast<size_t>(y) * pitch], data + static_cast<size_t>(height_ - 1 - y) * pitch,
                  pitch);
    const int index = ReadMovieFixtureFrameIndex(topDown.data(), pitch, width_, height_);
    std::lock_guard<std::mutex> guard(lock_);
    if (index == failAt) return K_E_FAIL;
    drawn_.push_back(index);
    return K_S_OK;
  }
  std::vector<int> Drawn() {
    std::lock_guard<std::mutex> guard(lock_);
    return drawn_;
  }
  int failAt = -100;

 private:
  std::mutex lock_;
  int width_ = 0, height_ = 0;
  std::vector<int> drawn_;
};

// Takes 16-bit PCM and keeps what it is handed.
class SoundRenderer final : public K_CBaseRenderer {
 public:
  SoundRenderer() : K_CBaseRenderer(kSoundRendererId, "sound", nullptr, nullptr) {}
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    return type->majortype == K_MEDIATYPE_Audio && type->subtype == K_MEDIASUBTYPE_PCM &&
                   type->formattype == K_FORMAT_WaveFormatEx && type->cbFormat >= 16
               ? K_S_OK
               : K_E_FAIL;
  }
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    const auto* wave = reinterpret_cast<const K_WAVEFORMATEX*>(type->pbFormat);
    std::lock_guard<std::mutex> guard(lock_);
    rate_ = static_cast<int>(wave->nSamplesPerSec);
    channels_ = wave->nChannels;
    EXPECT_EQ(16, wave->wBitsPerSample);
    return K_S_OK;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_BYTE* data = nullptr;
    sample->GetPointer(&data);
    const auto* pcm = reinterpret_cast<const std::int16_t*>(data);
    std::lock_guard<std::mutex> guard(lock_);
    pcm_.insert(pcm_.end(), pcm, pcm + sample->GetActualDataLength() / 2);
    return K_S_OK;
  }
  void Take(std::vector<std::int16_t>* pcm, int* rate, int* channels) {
    std::lock_guard<std::mutex> guard(lock_);
    pcm->swap(pcm_);
    pcm_.clear();
    *rate = rate_;
    *channels = channels_;
  }

 private:
  std::mutex lock_;
  std::vector<std::int16_t> pcm_;
  int rate_ = 0, channels_ = 0;
};

// Takes 16-bit PCM and offers it on two outputs: "Same" as it came, "Other" under a subtype nothing takes.
class SoundFork final : public K_CBaseFilter {
 public:
  SoundFork() : K_CBaseFilter(kSoundForkId, nullptr), in_(this), same_(this, true), other_(this, false) {}
  int GetPinCount() override { return 3; }
  K_CBasePin* GetPin(int n) override {
    return n == 0 ? static_cast<K_CBasePin*>(&in_) : n == 1 ? &same_ : n == 2 ? &other_ : nullptr;
  }

 private:
  static constexpr K_GUID kNoSuchSubtype = {0x5EED0099, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  class In final : public K_CBaseInputPin {
   public:
    explicit In(SoundFork* owner) : K_CBaseInputPin(owner, u"In") {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return type->majortype == K_MEDIATYPE_Audio && type->subtype == K_MEDIASUBTYPE_PCM ? K_S_OK : K_S_FALSE;
    }
  };
  class Out final : public K_CBaseOutputPin {
   public:
    Out(SoundFork* owner, bool same) : K_CBaseOutputPin(owner, same ? u"Same" : u"Other"), owner_(owner), same_(same) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      return owner_->in_.IsConnected() && type->subtype == Subtype() ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT GetMediaType(int position, K_CMediaType* type) override {
      if (position != 0 || !owner_->in_.IsConnected()) return K_VFW_S_NO_MORE_ITEMS;
      *type = owner_->in_.CurrentMediaType();
      type->subtype = Subtype();
      return K_S_OK;
    }

   private:
    K_GUID Subtype() const { return same_ ? owner_->in_.CurrentMediaType().subtype : kNoSuchSubtype; }
    SoundFork* owner_;
    bool same_;
  };
  In in_;
  Out same_;
  Out other_;
};

struct Graph {
  K_IGraphBuilder* builder = nullptr;
  K_IMediaControl* control = nullptr;
  K_IMediaSeeking* seeking = nullptr;
  K_IMediaEvent* events = nullptr;
  PictureRenderer* pictures = nullptr;  // held by the graph
  SoundRenderer* sound = nullptr;       // held by the graph; null: the sound goes to the layer's audio renderer
  ~Graph() {
    if (events != nullptr) events->Release();
    if (seeking != nullptr) seeking->Release();
    if (control != nullptr) control->Release();
    if (builder != nullptr) {
      EXPECT_EQ(0u, builder->Release());  // nothing else holds the graph
    }
  }
};

class FilterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
  }
  void TearDown() override {
    K_TestApplyAbsentModulesText("");
    K_CoUninitialize();
    K_TestRemoveClock();
  }

  static void Write(const std::string& name, const AvMovieFixtureRecipe& recipe) {
    ASSERT_TRUE(WriteAvMovieFixture(HerePath(name), recipe)) << name;
  }

  // Creates the graph with the test's picture renderer (and sound renderer, with `ownSound`) and renders `name`;
  // the result of RenderFile.
  static K_HRESULT Open(Graph* g, const std::string& name, bool ownSound = true) {
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&g->builder)));
    if (g->builder == nullptr) return K_E_FAIL;
    EXPECT_EQ(K_S_OK, g->builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&g->control)));
    EXPECT_EQ(K_S_OK, g->builder->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&g->seeking)));
    EXPECT_EQ(K_S_OK, g->builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&g->events)));
    g->pictures = new PictureRenderer;
    EXPECT_EQ(K_S_OK, g->builder->AddFilter(g->pictures, u"pictures"));
    if (ownSound) {
      g->sound = new SoundRenderer;
      EXPECT_EQ(K_S_OK, g->builder->AddFilter(g->sound, u"sound"));
    }
    const std::u16string path = WindowsPath(name);
    return g->builder->RenderFile(path.c_str(), nullptr);
  }

  // The frame index of the picture last drawn once the renderers settled; -2 without a picture.
  static int ShownIndex(const Graph& g) {
    EXPECT_TRUE(KDirectShowTest_WaitSettled(g.builder));
    const std::vector<int> drawn = g.pictures->Drawn();
    return drawn.empty() ? -2 : drawn.back();
  }

  // The PCM drawn since the last call once the renderers settled; false when the sound renderer takes no sound.
  static bool TakeSound(const Graph& g, std::vector<std::int16_t>* pcm, int* rate, int* channels) {
    EXPECT_TRUE(KDirectShowTest_WaitSettled(g.builder));
    if (g.sound == nullptr || !g.sound->IsConnected()) return false;
    g.sound->Take(pcm, rate, channels);
    return true;
  }

  static K_LONGLONG Position(const Graph& g) {
    K_LONGLONG position = -1;
    EXPECT_EQ(K_S_OK, g.seeking->GetCurrentPosition(&position));
    return position;
  }
};

struct Fixture {
  const char* name;
  const char* container;
  const char* sound;
  const char* video = "mpeg4";
  int fps = 10;
  int frames = 20;
};

const Fixture kFixtures[] = {
    {"pcm.avi", "avi", "pcm_s16le"},
    {"mp2.avi", "avi", "mp2"},
    {"mp2.mp4", "mp4", "mp2"},
    {"silent.mp4", "mp4", nullptr},
    {"h264.mp4", "mp4", "aac", "libx264"},
    {"mpeg1.mpg", "mpeg", "mp2", "mpeg1video", 25},  // a rate MPEG-1 knows, 0.8 s
};

TEST_F(FilterGraphTest, EachContainerAndCodecPlaysEveryFrameWhenTheClockMakesItDueWithItsSound) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    AvMovieFixtureRecipe recipe;
    recipe.Container = fixture.container;
    recipe.AudioCodec = fixture.sound;
    recipe.VideoCodec = fixture.video;
    recipe.FpsNumerator = fixture.fps;
    recipe.Frames = fixture.frames;
    Write(fixture.name, recipe);
    Graph g;
    ASSERT_EQ(K_S_OK, Open(&g, fixture.name));
    const int frameMs = 1000 / fixture.fps;
    const int lengthMs = fixture.frames * frameMs;
    K_LONGLONG duration = 0;
    ASSERT_EQ(K_S_OK, g.seeking->GetDuration(&duration));
    // A sound track may round up to its encoder's frame.
    EXPECT_GE(duration, (lengthMs - 10) * kMillisecond);
    EXPECT_LE(duration, (lengthMs + 200) * kMillisecond);
    K_OAFilterState state = -1;
    EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
    EXPECT_EQ(K_State_Stopped, state);

    K_TestSetClockMilliseconds(5000);
    ASSERT_EQ(K_S_OK, g.control->Run());
    for (int frame = 0; frame < recipe.Frames; ++frame) {
      SCOPED_TRACE(frame);
      // The frame's first millisecond, then its last: a frame one late or early is caught.
      K_TestSetClockMilliseconds(5000 + frame * frameMs + 1);
      EXPECT_EQ(frame, ShownIndex(g));
      K_TestSetClockMilliseconds(5000 + (frame + 1) * frameMs - 1);
      EXPECT_EQ(frame, ShownIndex(g));
    }
    // Each frame drawn once, in order, and the end once every renderer has had its end of stream.
    std::vector<int> every(recipe.Frames);
    for (int frame = 0; frame < recipe.Frames; ++frame) every[frame] = frame;
    EXPECT_EQ(every, g.pictures->Drawn());
    K_TestSetClockMilliseconds(5000 + lengthMs + 500);
    K_LONG code = 0;
    ASSERT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
    EXPECT_EQ(K_EC_COMPLETE, code);
    std::vector<std::int16_t> pcm;
    int rate = 0, channels = 0;
    if (fixture.sound == nullptr) {
      EXPECT_FALSE(TakeSound(g, &pcm, &rate, &channels));
      continue;
    }
    ASSERT_TRUE(TakeSound(g, &pcm, &rate, &channels));
    EXPECT_EQ(22050, rate);
    EXPECT_EQ(1, channels);
    // The whole length; a lossy encoder adds its delay and pads its last frame.
    const size_t length = static_cast<size_t>(22050 * lengthMs / 1000);
    EXPECT_GE(pcm.size(), length - 2048u);
    EXPECT_LE(pcm.size(), length + 3u * 1152u);
    const auto peak = std::max_element(pcm.begin(), pcm.end());
    EXPECT_NEAR(8000, *peak, 800);  // the 440 Hz tone, within the lossy codec's error
    if (std::string(fixture.sound) == "pcm_s16le") {
      for (size_t i : {0u, 1u, 100u, 5000u}) {
        EXPECT_EQ(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 22050)), pcm[i]) << i;
      }
    }
  }
}

TEST_F(FilterGraphTest, SoundFilesPlayTheirPcmUpToTheClockAndEnd) {
  const Fixture sounds[] = {{"tone.mp3", "mp3", "libmp3lame"}, {"tone.wav", "wav", "pcm_s16le"}};
  for (const Fixture& fixture : sounds) {
    SCOPED_TRACE(fixture.name);
    AvMovieFixtureRecipe recipe;
    recipe.Container = fixture.container;
    recipe.AudioCodec = fixture.sound;
    recipe.Video = false;
    Write(fixture.name, recipe);
    Graph g;
    ASSERT_EQ(K_S_OK, Open(&g, fixture.name));
    EXPECT_FALSE(g.pictures->IsConnected());
    EXPECT_EQ(-2, ShownIndex(g));  // no picture
    K_LONGLONG duration = 0;
    ASSERT_EQ(K_S_OK, g.seeking->GetDuration(&duration));
    EXPECT_GE(duration, 1990 * kMillisecond);
    EXPECT_LE(duration, 2200 * kMillisecond);
    K_TestSetClockMilliseconds(0);
    ASSERT_EQ(K_S_OK, g.control->Run());
    K_TestSetClockMilliseconds(500);
    std::vector<std::int16_t> pcm;
    int rate = 0, channels = 0;
    ASSERT_TRUE(TakeSound(g, &pcm, &rate, &channels));
    EXPECT_EQ(22050, rate);
    EXPECT_EQ(1, channels);
    // Half a second read, and not much more (an MP3 frame is 1152 samples, a PCM packet at most a few thousand).
    EXPECT_GE(pcm.size(), 11025u);
    EXPECT_LE(pcm.size(), 11025u + 8192u);
    size_t total = pcm.size();
    K_TestSetClockMilliseconds(2500);
    ASSERT_TRUE(TakeSound(g, &pcm, &rate, &channels));
    total += pcm.size();
    // Two seconds of tone; an MP3 encoder adds its delay and padding.
    EXPECT_GE(total, 44100u - 1152u);
    EXPECT_LE(total, 44100u + 3u * 1152u);
    EXPECT_NEAR(8000, *std::max_element(pcm.begin(), pcm.end()), 800);
    K_LONG code = 0;
    EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(0, &code));
    EXPECT_EQ(K_EC_COMPLETE, code);

    // Back to one second: the next half second of sound is read again, from about there.
    K_LONGLONG second = 1000 * kMillisecond;
    ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&second, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
    K_TestSetClockMilliseconds(3000);
    ASSERT_TRUE(TakeSound(g, &pcm, &rate, &channels));
    EXPECT_GE(pcm.size(), 11025u);
    EXPECT_LE(pcm.size(), 11025u + 8192u);
  }
}

TEST_F(FilterGraphTest, WhenTheProgramsSoundEndsFirstItsMixerTakesTheGraphsVoiceAndTheGraphPlaysOnSilent) {
  K_TestSetAudioManualRender(true);
  K_IXAudio2* engine = nullptr;
  K_IXAudio2MasteringVoice* master = nullptr;
  ASSERT_EQ(K_S_OK, K_XAudio2Create(&engine, 0, K_XAUDIO2_ANY_PROCESSOR));
  ASSERT_EQ(K_S_OK, engine->CreateMasteringVoice(&master, 0, 44100, 0, nullptr, nullptr, K_AudioCategory_GameEffects));
  AvMovieFixtureRecipe recipe;
  recipe.Container = "wav";
  recipe.Video = false;
  Write("alone.wav", recipe);
  {
    Graph g;
    ASSERT_EQ(K_S_OK, Open(&g, "alone.wav", false));
    EXPECT_EQ(2, K_TestGetLiveAudioVoiceCount()) << "the mastering voice and the audio renderer's";
    K_TestSetClockMilliseconds(0);
    ASSERT_EQ(K_S_OK, g.control->Run());
    K_TestSetClockMilliseconds(300);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
    std::vector<float> out(20 * K_AUDIO_PASS_FRAMES * 2);
    ASSERT_TRUE(K_TestRenderAudioPasses(20, out.data()));
    float peak = 0;
    for (float sample : out) peak = std::max(peak, std::fabs(sample));
    EXPECT_GT(peak, 0.1f) << "the tone reached the mixer";

    // The program's sound ends while the graph still plays.
    master->DestroyVoice();
    EXPECT_EQ(0u, engine->Release());
    EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount());
    K_IBasicAudio* audio = nullptr;
    ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&audio)));
    EXPECT_EQ(K_S_OK, audio->put_Volume(-1000));
    audio->Release();
    ASSERT_EQ(K_S_OK, g.control->Pause());
    ASSERT_EQ(K_S_OK, g.control->Run());
    K_LONGLONG start = 0;
    ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&start, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
    K_TestSetClockMilliseconds(1300);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
    EXPECT_EQ(1000 * kMillisecond, Position(g));
    K_TestSetClockMilliseconds(5000);
    K_LONG code = 0;
    EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
    EXPECT_EQ(K_EC_COMPLETE, code);
  }
  EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount());
  K_TestSetAudioManualRender(false);
}

TEST_F(FilterGraphTest, SeekingWhileRunningRestartsTheStreamsAtTheNewPositionAndTheClockGoesOnFromThere) {
  AvMovieFixtureRecipe recipe;
  Write("seek.avi", recipe);
  Graph g;
  ASSERT_EQ(K_S_OK, Open(&g, "seek.avi"));
  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(0, ShownIndex(g));
  struct Seek {
    K_LONGLONG to;
    K_DWORD flags;
    K_LONGLONG position;  // -1: the duration
    int frame;
  };
  // After each seek the clock moves 100 ms: the next frame is due.
  const Seek seeks[] = {
      {1250 * kMillisecond, K_AM_SEEKING_AbsolutePositioning, 1250 * kMillisecond, 12},
      {350 * kMillisecond, K_AM_SEEKING_AbsolutePositioning, 350 * kMillisecond, 3},  // back, before a keyframe
      {400 * kMillisecond, K_AM_SEEKING_RelativePositioning, 850 * kMillisecond, 8},
      {-100 * kMillisecond, K_AM_SEEKING_RelativePositioning, 850 * kMillisecond, 8},  // back across a keyframe
      {-5, K_AM_SEEKING_AbsolutePositioning, 0, 0},
      {LLONG_MAX, K_AM_SEEKING_RelativePositioning, -1, -1},  // clamped to the duration: no frame starts there
  };
  K_LONGLONG duration = 0;
  ASSERT_EQ(K_S_OK, g.seeking->GetDuration(&duration));
  for (const Seek& seek : seeks) {
    SCOPED_TRACE(seek.to);
    K_LONGLONG to = seek.to;
    ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&to, seek.flags, nullptr, K_AM_SEEKING_NoPositioning));
    const K_LONGLONG position = seek.position < 0 ? duration : seek.position;
    EXPECT_EQ(position, Position(g));
    if (seek.frame >= 0) {
      EXPECT_EQ(seek.frame, ShownIndex(g));
    }
    K_TestSetClockMilliseconds(K_timeGetTime() + 100);
    EXPECT_EQ(std::min(duration, position + 100 * kMillisecond), Position(g));
    if (seek.frame >= 0) {
      EXPECT_EQ(seek.frame + 1, ShownIndex(g));
    }
  }
  K_LONG code = 0;
  EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
  EXPECT_EQ(K_EC_COMPLETE, code);

  // Paused, a seek holds the new position whatever the clock does; the run plays on from there.
  ASSERT_EQ(K_S_OK, g.control->Pause());
  K_LONGLONG to = 550 * kMillisecond;
  ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&to, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
  K_TestSetClockMilliseconds(K_timeGetTime() + 700);
  EXPECT_EQ(to, Position(g));
  ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(5, ShownIndex(g));
  K_TestSetClockMilliseconds(K_timeGetTime() + 100);
  EXPECT_EQ(6, ShownIndex(g));
  EXPECT_EQ(K_E_INVALIDARG, g.seeking->SetPositions(&to, 0x3, nullptr, 0));
  EXPECT_EQ(K_E_POINTER, g.seeking->SetPositions(nullptr, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
}

TEST_F(FilterGraphTest, TheEndEventComesOnceEveryRendererHasEndedAndARewindPlaysAgain) {
  AvMovieFixtureRecipe recipe;
  Write("end.avi", recipe);
  Graph g;
  ASSERT_EQ(K_S_OK, Open(&g, "end.avi"));
  K_LONGLONG stop = 0;
  ASSERT_EQ(K_S_OK, g.seeking->GetStopPosition(&stop));
  K_LONG code = -1;
  K_LONG_PTR p1 = 1, p2 = 1;
  EXPECT_EQ(K_VFW_E_WRONG_STATE, g.events->WaitForCompletion(0, &code));  // not running

  K_TestSetClockMilliseconds(100);
  ASSERT_EQ(K_S_OK, g.control->Run());
  // The last picture starts at 1900 ms, the last sound a little later: before them, no end.
  K_TestSetClockMilliseconds(100 + 1899);
  ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
  EXPECT_EQ(K_E_ABORT, g.events->GetEvent(&code, &p1, &p2, 0));
  EXPECT_EQ(K_E_ABORT, g.events->WaitForCompletion(0, &code));
  K_TestSetClockMilliseconds(100 + static_cast<K_DWORD>(stop / kMillisecond) + 500);
  EXPECT_EQ(stop, Position(g));  // held at the stop position
  ASSERT_EQ(K_S_OK, g.events->GetEvent(&code, &p1, &p2, 5000));
  EXPECT_EQ(K_EC_COMPLETE, code);
  EXPECT_EQ(0, p1);
  EXPECT_EQ(0, p2);
  EXPECT_EQ(K_E_ABORT, g.events->GetEvent(&code, &p1, &p2, 0));  // once
  EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(0, &code));
  EXPECT_EQ(K_EC_COMPLETE, code);
  EXPECT_EQ(19, ShownIndex(g));

  // A looping movie rewinds the current position only and runs again.
  K_LONGLONG start = 0;
  ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&start, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(0, ShownIndex(g));
  EXPECT_EQ(K_E_ABORT, g.events->GetEvent(&code, &p1, &p2, 0));
  // A stop position before the end ends there, the samples already read past it included.
  K_LONGLONG early = 1000 * kMillisecond;
  ASSERT_EQ(K_S_OK, g.seeking->SetPositions(nullptr, K_AM_SEEKING_NoPositioning, &early,
                                            K_AM_SEEKING_AbsolutePositioning));
  for (int step = 0; step < 12; ++step) {  // frame by frame
    K_TestSetClockMilliseconds(K_timeGetTime() + 100);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
  }
  EXPECT_EQ(early, Position(g));
  ASSERT_EQ(K_S_OK, g.events->GetEvent(&code, &p1, &p2, 5000));
  EXPECT_EQ(K_EC_COMPLETE, code);
  EXPECT_EQ(9, ShownIndex(g));

  ASSERT_EQ(K_S_OK, g.control->Stop());
  EXPECT_EQ(0, Position(g));
  K_OAFilterState state = -1;
  EXPECT_EQ(K_S_OK, g.control->GetState(0, &state));
  EXPECT_EQ(K_State_Stopped, state);
}

TEST_F(FilterGraphTest, AByteStreamFromAnAsyncReaderPlaysThroughTheLayersParserAndDecoders) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = "mp2";
  Write("stream.avi", recipe);
  const std::string file = ReadWholeFile("stream.avi");
  K_CMemStream stream(reinterpret_cast<const K_BYTE*>(file.data()), static_cast<K_LONGLONG>(file.size()), 0xFFFFFFFF);
  const K_GUID anySubtype = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};  // the parser finds the container itself
  const K_AM_MEDIA_TYPE streamType{K_MEDIATYPE_Stream, anySubtype, 1, 0, 1, {}, nullptr, 0, nullptr};
  auto* reader = new K_CMemReader(&stream, &streamType, nullptr);
  Graph g;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&g.builder)));
  ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&g.control)));
  ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&g.seeking)));
  ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&g.events)));
  g.pictures = new PictureRenderer;
  g.sound = new SoundRenderer;
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(g.pictures, u"pictures"));
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(g.sound, u"sound"));
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(reader, u"reader"));
  K_IPin* output = nullptr;
  ASSERT_EQ(K_S_OK, reader->FindPin(u"Output", &output));
  // The reader's stream goes through the layer's parser, its pictures and sound through the decoders.
  ASSERT_EQ(K_S_OK, g.builder->Render(output));
  output->Release();
  EXPECT_TRUE(g.pictures->IsConnected());
  EXPECT_TRUE(g.sound->IsConnected()) << "the parser's other stream rendered too";
  K_LONGLONG duration = 0;
  ASSERT_EQ(K_S_OK, g.seeking->GetDuration(&duration)) << "the parser seeks";
  EXPECT_NEAR(2e7, static_cast<double>(duration), 2e6);

  K_TestSetClockMilliseconds(1000);
  ASSERT_EQ(K_S_OK, g.control->Run());
  for (int frame = 0; frame < recipe.Frames; ++frame) {
    SCOPED_TRACE(frame);
    K_TestSetClockMilliseconds(1000 + frame * 100 + 50);
    EXPECT_EQ(frame, ShownIndex(g));
  }
  K_TestSetClockMilliseconds(1000 + 2500);
  K_LONG code = 0;
  ASSERT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
  EXPECT_EQ(K_EC_COMPLETE, code);
  std::vector<std::int16_t> pcm;
  int rate = 0, channels = 0;
  ASSERT_TRUE(TakeSound(g, &pcm, &rate, &channels));
  EXPECT_EQ(22050, rate);
  EXPECT_GE(pcm.size(), 44100u - 2048u);
  EXPECT_NEAR(8000, *std::max_element(pcm.begin(), pcm.end()), 800);

  // A seek while running goes through the parser as through the file's source filter.
  K_LONGLONG to = 1250 * kMillisecond;
  ASSERT_EQ(K_S_OK, g.seeking->SetPositions(&to, K_AM_SEEKING_AbsolutePositioning, nullptr, 0));
  EXPECT_EQ(12, ShownIndex(g));
  ASSERT_EQ(K_S_OK, g.control->Stop());
}

TEST_F(FilterGraphTest, AStreamErrorAbortsThePlayback) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = nullptr;
  Write("error.avi", recipe);
  Graph g;
  ASSERT_EQ(K_S_OK, Open(&g, "error.avi"));
  g.pictures->failAt = 3;  // the renderer fails to draw the fourth picture
  K_TestSetClockMilliseconds(0);
  ASSERT_EQ(K_S_OK, g.control->Run());
  for (K_DWORD at : {0u, 100u, 200u}) {
    K_TestSetClockMilliseconds(at);
    ASSERT_TRUE(KDirectShowTest_WaitSettled(g.builder));
  }
  K_LONG code = 0;
  EXPECT_EQ(K_E_ABORT, g.events->WaitForCompletion(0, &code));
  K_TestSetClockMilliseconds(300);
  ASSERT_EQ(K_S_OK, g.events->WaitForCompletion(kCompletionLimitMs, &code));
  EXPECT_EQ(K_EC_ERRORABORT, code);
  // The stream ended with the error: no later picture, no end of stream.
  K_TestSetClockMilliseconds(3000);
  EXPECT_EQ(K_E_ABORT, g.events->WaitForCompletion(0, &code));
  ASSERT_EQ(K_S_OK, g.control->Stop());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), g.pictures->Drawn());
}

TEST_F(FilterGraphTest, FilesThatAreNotPlayableMoviesFailRenderFile) {
  AvMovieFixtureRecipe recipe;
  Write("good.avi", recipe);
  const std::string good = ReadWholeFile("good.avi");
  const std::string text(4000, 'x');
  const std::vector<unsigned char> ogg = EncodeTheoraMovieFixture(MovieFixtureRecipe{});
  ASSERT_TRUE(WriteWholeFile("text.avi", text.data(), text.size()));
  ASSERT_TRUE(WriteWholeFile("cut.avi", good.data(), 100));
  ASSERT_TRUE(WriteWholeFile("theora.ogv", ogg.data(), ogg.size()));
  ASSERT_TRUE(WriteWholeFile("empty.avi", "", 0));
  struct Case {
    const char* name;
    K_HRESULT result;
  };
  for (const Case& c : {Case{"missing.avi", K_VFW_E_NOT_FOUND}, Case{"text.avi", K_VFW_E_UNSUPPORTED_STREAM},
                        Case{"cut.avi", K_VFW_E_UNSUPPORTED_STREAM}, Case{"theora.ogv", K_VFW_E_UNSUPPORTED_STREAM},
                        Case{"empty.avi", K_VFW_E_UNSUPPORTED_STREAM}}) {
    SCOPED_TRACE(c.name);
    Graph g;
    EXPECT_EQ(c.result, Open(&g, c.name));
    K_LONGLONG duration = 0;
    EXPECT_EQ(K_E_FAIL, g.seeking->GetDuration(&duration)) << "no source filter left in the graph";
    EXPECT_FALSE(g.pictures->IsConnected());
    EXPECT_FALSE(g.sound->IsConnected());
  }
  // A path of 260 UTF-16 units or more, a play list, a second file.
  Graph g;
  ASSERT_EQ(K_S_OK, Open(&g, "good.avi"));
  const std::u16string path = WindowsPath("good.avi");
  const std::u16string longPath = u"C:\\" + std::u16string(300, u'a') + u".avi";
  EXPECT_EQ(K_VFW_E_WRONG_STATE, g.builder->RenderFile(path.c_str(), nullptr));
  // A member of an archive, a path through a file: the source filter opens files by their OS path only.
  ASSERT_TRUE(WriteWholeFile("movies.kva", good.data(), good.size()));
  const std::u16string member = WindowsPath("movies.kva") + u"\\good.avi";
  Graph archive;
  ASSERT_EQ(K_VFW_E_NOT_FOUND, Open(&archive, "missing.avi"));
  EXPECT_EQ(K_VFW_E_NOT_FOUND, archive.builder->RenderFile(member.c_str(), nullptr));
  Graph other;
  ASSERT_EQ(K_VFW_E_NOT_FOUND, Open(&other, "missing.avi"));
  EXPECT_EQ(K_VFW_E_NOT_FOUND, other.builder->RenderFile(longPath.c_str(), nullptr));
  EXPECT_EQ(K_E_INVALIDARG, other.builder->RenderFile(path.c_str(), path.c_str()));
}

// A stream rendered in part makes the file's render partial, though each stream connected: the sound goes through a
// filter of the graph's into the sound renderer by one output, and nowhere by the other, which is left free with
// nothing the graph tried for it kept.
TEST_F(FilterGraphTest, AStreamRenderedInPartMakesThePlayOfTheFilePartial) {
  AvMovieFixtureRecipe recipe;  // pictures and PCM sound
  Write("fork.avi", recipe);
  Graph g;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&g.builder)));
  g.pictures = new PictureRenderer;
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(g.pictures, u"pictures"));
  auto* fork = new SoundFork;
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(fork, u"fork"));
  g.sound = new SoundRenderer;
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(g.sound, u"sound"));
  EXPECT_EQ(K_VFW_S_PARTIAL_RENDER, g.builder->RenderFile(WindowsPath("fork.avi").c_str(), nullptr));
  EXPECT_TRUE(g.pictures->IsConnected());
  EXPECT_TRUE(fork->GetPin(0)->IsConnected());
  K_IPin* peer = nullptr;
  ASSERT_EQ(K_S_OK, fork->GetPin(1)->ConnectedTo(&peer));
  K_PIN_INFO info{};
  peer->QueryPinInfo(&info);
  peer->Release();
  EXPECT_EQ(static_cast<K_IBaseFilter*>(g.sound), info.pFilter);
  if (info.pFilter != nullptr) info.pFilter->Release();
  EXPECT_FALSE(fork->GetPin(2)->IsConnected());
  K_IEnumFilters* list = nullptr;
  ASSERT_EQ(K_S_OK, g.builder->EnumFilters(&list));
  K_IBaseFilter* held[8] = {};
  K_ULONG count = 0;
  list->Next(8, held, &count);
  for (K_ULONG i = 0; i < count; ++i) held[i]->Release();
  list->Release();
  EXPECT_EQ(6u, count) << "the source, the two decoders and the three of the test";
}

TEST_F(FilterGraphTest, DamageInsideTheStreamSkipsPicturesAndStillEnds) {
  AvMovieFixtureRecipe recipe;
  recipe.AudioCodec = nullptr;
  Write("clean.avi", recipe);
  std::string bytes = ReadWholeFile("clean.avi");
  // Overwrite the middle third of the file with noise: the header stays readable.
  std::uint32_t seed = 12345;
  for (size_t i = bytes.size() / 3; i < 2 * bytes.size() / 3; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  ASSERT_TRUE(WriteWholeFile("damaged.avi", bytes.data(), bytes.size()));
  Graph g;
  ASSERT_EQ(K_S_OK, Open(&g, "damaged.avi"));
  K_TestSetClockMilliseconds(0);
  ASSERT_EQ(K_S_OK, g.control->Run());
  EXPECT_EQ(0, ShownIndex(g));
  for (K_DWORD at = 0; at <= 2500; at += 50) {
    K_TestSetClockMilliseconds(at);
    ShownIndex(g);  // any picture or none, but no fault
  }
  K_LONG code = 0;
  EXPECT_EQ(K_S_OK, g.events->WaitForCompletion(0, &code));
  EXPECT_EQ(K_EC_COMPLETE, code);
}

TEST_F(FilterGraphTest, TheGraphAnswersForEachInterfaceOnOneCountAndGoesWithItsModule) {
  Graph g;
  ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                       reinterpret_cast<void**>(&g.builder)));
  K_ULONG expected = 1;
  for (const K_IID* iid : {&K_IID_IUnknown, &K_IID_IMediaControl, &K_IID_IMediaEvent, &K_IID_IMediaSeeking,
                           &K_IID_IBasicAudio, &K_IID_IGraphBuilder}) {
    K_IUnknown* unknown = nullptr;
    ASSERT_EQ(K_S_OK, g.builder->QueryInterface(*iid, reinterpret_cast<void**>(&unknown)));
    K_IUnknown* back = nullptr;
    ASSERT_EQ(K_S_OK, unknown->QueryInterface(K_IID_IUnknown, reinterpret_cast<void**>(&back)));
    EXPECT_EQ(static_cast<K_IUnknown*>(g.builder), back);  // one identity
    expected += 2;
    EXPECT_EQ(expected + 1, g.builder->AddRef());
    g.builder->Release();
    unknown->Release();
    back->Release();
    expected -= 2;
  }
  K_IBasicAudio* audio = nullptr;
  ASSERT_EQ(K_S_OK, g.builder->QueryInterface(K_IID_IBasicAudio, reinterpret_cast<void**>(&audio)));
  EXPECT_EQ(K_E_INVALIDARG, audio->put_Volume(1));
  EXPECT_EQ(K_S_OK, audio->put_Volume(-2500));
  K_LONG volume = 0;
  EXPECT_EQ(K_S_OK, audio->get_Volume(&volume));
  EXPECT_EQ(-2500, volume);
  audio->Release();
  void* none = &none;
  EXPECT_EQ(K_E_NOINTERFACE, g.builder->QueryInterface(kUnknownIid, &none));
  EXPECT_EQ(nullptr, none);

  void* object = nullptr;
  K_TestApplyAbsentModulesText("quartz.dll");
  EXPECT_EQ(K_REGDB_E_CLASSNOTREG, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER,
                                                      K_IID_IGraphBuilder, &object));
  EXPECT_EQ(nullptr, object);
}

}  // namespace
