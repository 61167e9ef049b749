// After a seek between key frames the streams start again at the key frame before the time sought: the video decoder
// passes the pictures up to that time on marked preroll, which the renderer base drops, and the sound decoder cuts
// the sound before it. Played through the layer's source filter and decoders into renderers written here, on movie
// files written at test time whose frames show their index.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AvMovieFixture.h"
#include "DirectShowTestPaths.h"
#include "MovieFixture.h"
#include "Platform/Audio/KWaveFormat.h"
#include "Platform/Com/KCom.h"
#include "Platform/DirectShow/KBaseRenderer.h"
#include "Platform/DirectShow/KDirectShow.h"
#include "Platform/DirectShow/KMemReader.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Completes passes this to WaitForCompletion as milliseconds, so a run that never ends fails its
// test after a minute instead of hanging.
constexpr K_LONG kCompletionLimitMs = 60000;  // the longest wait for the end of a run: reached only by a fault

// PictureRenderer and SoundRenderer both take kRendererId; the graphs here add filters by pointer
// and name, so they never look one up by this id.
constexpr K_CLSID kRendererId = {0x5EED0007, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_CLSID kProbeId = {0x5EED0008, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Reference time counts 100 ns units, so one second is 10,000,000; at 10 fps a frame lasts
// 1,000,000 and at 25 fps 400,000.
constexpr K_REFERENCE_TIME kSecond = 10000000;

// The frame index an RGB32 picture (bottom-up) shows.
int FrameIndexOf(K_IMediaSample* sample, int width, int height) {
  // RGB32 has 4 bytes per pixel, and the rows are taken as packed with no padding between them.
  const int pitch = width * 4;
  K_BYTE* data = nullptr;
  sample->GetPointer(&data);
  // The buffer is bottom-up, so row y of the picture lies at row height-1-y; with height 4 the top
  // row is copied from buffer row 3. ReadMovieFixtureFrameIndex is given the rows top-down.
  std::vector<std::uint8_t> topDown(static_cast<size_t>(pitch) * height);
  for (int y = 0; y < height; ++y)
    std::memcpy(&topDown[static_cast<size_t>(y) * pitch], data + static_cast<size_t>(height - 1 - y) * pitch, pitch);
  return ReadMovieFixtureFrameIndex(topDown.data(), pitch, width, height);
}

// Draws RGB32 pictures by reading the frame index each shows.
class PictureRenderer final : public K_CBaseVideoRenderer {
 public:
  PictureRenderer() : K_CBaseVideoRenderer(kRendererId, "pictures", nullptr, nullptr) {}
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    // Only RGB32 video is accepted, so Graph::Link's Connect has to find a decoder that can
    // deliver RGB32 between the source's pin and this renderer.
    return type->majortype == K_MEDIATYPE_Video && type->subtype == K_MEDIASUBTYPE_RGB32 ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    // pbFormat is read as a VIDEOINFOHEADER; its width and height are what DoRenderSample needs to
    // find the rows.
    header_ = reinterpret_cast<const K_VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader;
    return K_S_OK;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    // The index is read outside the lock; only the push is guarded, because Shown and Forget run
    // on the test thread while this one runs on the streaming thread.
    const int index = FrameIndexOf(sample, header_.biWidth, header_.biHeight);
    std::lock_guard<std::mutex> guard(lock_);
    shown_.push_back(index);
    return K_S_OK;
  }
  // Returns a copy taken under the lock, so the test can compare it while rendering goes on.
  std::vector<int> Shown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    shown_.clear();
  }

 private:
  K_BITMAPINFOHEADER header_{};
  std::mutex lock_;
  std::vector<int> shown_;
};

// Plays 16-bit PCM: where the sound it gets starts and how many frames come.
class SoundRenderer final : public K_CBaseRenderer {
 public:
  SoundRenderer() : K_CBaseRenderer(kRendererId, "sound", nullptr, nullptr) {}
  K_HRESULT CheckMediaType(const K_CMediaType* type) override {
    return type->majortype == K_MEDIATYPE_Audio && type->subtype == K_MEDIASUBTYPE_PCM ? K_S_OK : K_E_FAIL;
  }
  K_HRESULT SetMediaType(const K_CMediaType* type) override {
    // nBlockAlign is the byte size of one frame across all channels, such as 4 for 16-bit stereo.
    blockAlign_ = reinterpret_cast<const K_WAVEFORMATEX*>(type->pbFormat)->nBlockAlign;
    return K_S_OK;
  }
  K_HRESULT DoRenderSample(K_IMediaSample* sample) override {
    K_REFERENCE_TIME start = 0, end = 0;
    // A failing GetTime means the sample carries no time; first_ then records -1.
    const bool timed = sample->GetTime(&start, &end) >= 0;
    std::lock_guard<std::mutex> guard(lock_);
    // first_ is set only while no frames have been counted, that is by the first sample since
    // construction or Forget; a sample of zero length leaves frames_ at 0, so the next one sets
    // first_ again.
    if (frames_ == 0) first_ = timed ? start : -1;
    // For example 4096 bytes at a block align of 4 add 1024 frames.
    frames_ += sample->GetActualDataLength() / blockAlign_;
    return K_S_OK;
  }
  K_REFERENCE_TIME First() {
    std::lock_guard<std::mutex> guard(lock_);
    return first_;
  }
  long long Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    frames_ = 0;
    // -1 means no sample has arrived since the reset.
    first_ = -1;
  }

 private:
  std::mutex lock_;
  // Starts at 1 so that a division before SetMediaType is not by zero.
  int blockAlign_ = 1;
  long long frames_ = 0;
  K_REFERENCE_TIME first_ = -1;
};

// Takes RGB32 pictures and keeps, for each, its index and whether it came marked preroll.
class PrerollProbe final : public K_CBaseFilter {
 public:
  // A sink with a single input pin and no output, so pictures end here and are never rendered.
  PrerollProbe() : K_CBaseFilter(kProbeId, nullptr), pin_(this) {}
  int GetPinCount() override { return 1; }
  K_CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }
  K_IPin* In() { return &pin_; }
  std::vector<std::pair<int, bool>> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  class Pin final : public K_CBaseInputPin {
   public:
    explicit Pin(PrerollProbe* owner) : K_CBaseInputPin(owner, u"In"), owner_(owner) {}
    K_HRESULT CheckMediaType(const K_CMediaType* type) override {
      // Only the subtype is checked; any other subtype gets K_S_FALSE and the connection tries
      // elsewhere.
      return type->subtype == K_MEDIASUBTYPE_RGB32 ? K_S_OK : K_S_FALSE;
    }
    K_HRESULT Receive(K_IMediaSample* sample) override {
      // The base Receive checks the pin's state; any result other than K_S_OK, K_S_FALSE included,
      // is passed back and the sample is not recorded.
      const K_HRESULT hr = K_CBaseInputPin::Receive(sample);
      if (hr != K_S_OK) return hr;
      const K_BITMAPINFOHEADER& header =
          reinterpret_cast<const K_VIDEOINFOHEADER*>(CurrentMediaType().pbFormat)->bmiHeader;
      const int index = FrameIndexOf(sample, header.biWidth, header.biHeight);
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->seen_.emplace_back(index, sample->IsPreroll() == K_S_OK);
      return K_S_OK;
    }
    K_HRESULT BeginFlush() override {
      // A seek's flush empties the record, so after it Seen holds only the pictures sent from the
      // new position; the first test relies on this and never clears the probe itself.
      K_CBaseInputPin::BeginFlush();
      std::lock_guard<std::mutex> guard(owner_->lock_);
      owner_->seen_.clear();
      return K_S_OK;
    }
    K_HRESULT EndOfStream() override {
      // Sends K_EC_COMPLETE itself, with this filter as the parameter, without calling the base
      // EndOfStream; Graph::Completes waits for that event.
      return owner_->NotifyEvent(K_EC_COMPLETE, K_S_OK, reinterpret_cast<K_LONG_PTR>(static_cast<K_IBaseFilter*>(owner_)));
    }

   private:
    PrerollProbe* owner_;
  };
  Pin pin_;
  std::mutex lock_;
  std::vector<std::pair<int, bool>> seen_;
};

// The recipe of a movie written at test time: file name, container, sound and video codecs, frames
// per second and number of pictures.
struct Fixture {
  const char* Name;
  const char* Container;
  const char* Sound;
  const char* Video;
  int Fps;
  int Frames;
};

// Key frames every 5 pictures.
const Fixture kFixtures[] = {
    {"preroll-pcm.avi", "avi", "pcm_s16le", "mpeg4", 10, 20},
    {"preroll-h264.mp4", "mp4", "aac", "libx264", 10, 20},
};
// No index to seek by: the demuxer searches by time stamps.
const Fixture kProgramStream = {"preroll-mpeg1.mpg", "mpeg", "mp2", "mpeg1video", 25, 20};

// Seeks as a frame index and a fraction of a frame past its start; the first picture shown is that frame's.
struct Seek {
  const char* What;
  int Frame;
  double Into;
};
// With key frames at 0, 5, 10 and 15, frame 7 restarts at key frame 5, frame 13.5 at key frame 10,
// and frame 10 at itself with nothing before it.
const Seek kSeeks[] = {
    {"between key frames", 7, 0.0},
    {"into a frame between key frames", 13, 0.5},
    {"on a key frame", 10, 0.0},
};

// Each test runs on the test clock and in a single-threaded COM apartment; TearDown undoes the two
// in reverse order.
class PrerollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestInstallClock();
    ASSERT_GE(K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED), 0);
  }
  void TearDown() override {
    K_CoUninitialize();
    K_TestRemoveClock();
  }
};

// A graph of the file's source filter with its pins connected to `pictures` and `sound` (null: left alone), played
// without a clock.
struct Graph {
  // On a failing AddSourceFilter the constructor returns with nothing linked; the destructor still
  // stops and releases the interfaces it got.
  Graph(const std::string& file, K_IBaseFilter* pictures, K_IPin* picturesIn, K_IBaseFilter* sound, K_IPin* soundIn) {
    EXPECT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_FilterGraph, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IGraphBuilder,
                                         reinterpret_cast<void**>(&builder)));
    builder->QueryInterface(K_IID_IMediaControl, reinterpret_cast<void**>(&control));
    builder->QueryInterface(K_IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    builder->QueryInterface(K_IID_IMediaEvent, reinterpret_cast<void**>(&events));
    K_IMediaFilter* filter = nullptr;
    builder->QueryInterface(K_IID_IMediaFilter, reinterpret_cast<void**>(&filter));
    // With no sync source the renderers do not wait for stream time, so a run lasts only as long
    // as reading and decoding.
    EXPECT_EQ(K_S_OK, filter->SetSyncSource(nullptr));
    filter->Release();
    K_IBaseFilter* source = nullptr;
    EXPECT_EQ(K_S_OK, builder->AddSourceFilter(WindowsPath(file).c_str(), u"source", &source));
    if (source == nullptr) return;
    Link(source, u"Video", pictures, picturesIn, u"pictures");
    Link(source, u"Audio", sound, soundIn, u"sound");
    source->Release();
  }
  // Stops before releasing, and expects the builder's last reference to go with it, so nothing
  // else may still hold the graph.
  ~Graph() {
    control->Stop();
    events->Release();
    seeking->Release();
    control->Release();
    EXPECT_EQ(0u, builder->Release());
  }
  // A null sink leaves that pin alone; a failing FindPin returns only from Link, since ASSERT in a
  // void function ends just that function.
  void Link(K_IBaseFilter* source, const K_WCHAR* pinName, K_IBaseFilter* sink, K_IPin* in, const K_WCHAR* name) {
    if (sink == nullptr) return;
    K_IPin* out = nullptr;
    ASSERT_EQ(K_S_OK, source->FindPin(pinName, &out));
    EXPECT_EQ(K_S_OK, builder->AddFilter(sink, name));
    EXPECT_EQ(K_S_OK, builder->Connect(out, in)) << "through the decoder";
    out->Release();
  }
  void SeekTo(K_LONGLONG position) {
    // Only the current position moves; K_AM_SEEKING_NoPositioning leaves the stop position as it
    // was.
    ASSERT_EQ(K_S_OK, seeking->SetPositions(&position, K_AM_SEEKING_AbsolutePositioning, nullptr,
                                            K_AM_SEEKING_NoPositioning));
  }
  bool Completes() {
    K_LONG code = 0;
    // True only for K_S_OK with K_EC_COMPLETE; a timeout or any other event code gives false.
    return events->WaitForCompletion(kCompletionLimitMs, &code) == K_S_OK && code == K_EC_COMPLETE;
  }
  K_IGraphBuilder* builder = nullptr;
  K_IMediaControl* control = nullptr;
  K_IMediaSeeking* seeking = nullptr;
  K_IMediaEvent* events = nullptr;
};

// Copies the fixture's fields; the rest, such as SoundRate, keep AvMovieFixtureRecipe's own
// values.
AvMovieFixtureRecipe RecipeOf(const Fixture& fixture) {
  AvMovieFixtureRecipe recipe;
  recipe.Container = fixture.Container;
  recipe.AudioCodec = fixture.Sound;
  recipe.VideoCodec = fixture.Video;
  recipe.FpsNumerator = fixture.Fps;
  recipe.Frames = fixture.Frames;
  return recipe;
}

// Both ends are included: Range(7, 19) gives 13 indexes, and first greater than last gives an
// empty vector.
std::vector<int> Range(int first, int last) {
  std::vector<int> indexes;
  for (int i = first; i <= last; ++i) indexes.push_back(i);
  return indexes;
}

TEST_F(PrerollTest, TheVideoDecoderMarksThePicturesBeforeTheTimeSoughtAsPreroll) {
  const Fixture& fixture = kFixtures[1];
  const AvMovieFixtureRecipe recipe = RecipeOf(fixture);
  ASSERT_TRUE(WriteAvMovieFixture(HerePath(fixture.Name), recipe));
  // At 10 fps this is 1,000,000.
  const K_REFERENCE_TIME frameTime = kSecond / fixture.Fps;
  auto* probe = new PrerollProbe;
  Graph g(fixture.Name, probe, probe->In(), nullptr, nullptr);

  // From the start nothing is preroll; after each seek the pictures from the key frame before it are, up to it.
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_TRUE(g.Completes());
  std::vector<std::pair<int, bool>> expected;
  for (int i = 0; i < fixture.Frames; ++i) expected.emplace_back(i, false);
  EXPECT_EQ(expected, probe->Seen());
  for (const Seek& seek : kSeeks) {
    SCOPED_TRACE(seek.What);
    // Frame 13 and half a frame give 13 × 1,000,000 + 500,000 = 13,500,000.
    g.SeekTo(seek.Frame * frameTime + static_cast<K_REFERENCE_TIME>(seek.Into * frameTime));
    ASSERT_TRUE(g.Completes());
    expected.clear();
    // seek.Frame / 5 * 5 is the key frame before: for 7 it is 5, so 5 and 6 come marked and 7 to
    // 19 do not; for 13 (mid-frame) 10 to 12 are marked; for 10 none is.
    for (int i = seek.Frame / 5 * 5; i < fixture.Frames; ++i) expected.emplace_back(i, i < seek.Frame);
    EXPECT_EQ(expected, probe->Seen());
  }
}

TEST_F(PrerollTest, AfterASeekTheRenderersStartAtTheTimeSoughtPictureAndSound) {
  for (const Fixture& fixture : {kFixtures[0], kFixtures[1], kProgramStream}) {
    SCOPED_TRACE(fixture.Name);
    const AvMovieFixtureRecipe recipe = RecipeOf(fixture);
    ASSERT_TRUE(WriteAvMovieFixture(HerePath(fixture.Name), recipe));
    const K_REFERENCE_TIME frameTime = kSecond / fixture.Fps;
    // The length of one sound frame, used as the tolerance on where the sound starts.
    const K_REFERENCE_TIME soundFrame = kSecond / recipe.SoundRate;
    auto* pictures = new PictureRenderer;
    auto* sound = new SoundRenderer;
    // The extra reference keeps both renderers alive after the graph is gone, so the drop count
    // can still be read and the final releases can be checked to reach 0.
    pictures->NonDelegatingAddRef();
    sound->NonDelegatingAddRef();
    {
      Graph g(fixture.Name, pictures, pictures->GetPin(0), sound, sound->GetPin(0));
      // The whole file first: every picture, and the length of its sound.
      ASSERT_EQ(K_S_OK, g.control->Run());
      ASSERT_TRUE(g.Completes());
      EXPECT_EQ(Range(0, fixture.Frames - 1), pictures->Shown());
      EXPECT_NEAR(0.0, static_cast<double>(sound->First()), static_cast<double>(soundFrame));
      const long long whole = sound->Frames();
      ASSERT_GT(whole, 0);

      for (const Seek& seek : kSeeks) {
        // Each seek is made once on the running graph and once stopped, sought, then run again.
        for (const bool running : {true, false}) {
          SCOPED_TRACE(std::string(seek.What) + (running ? ", running" : ", stopped then run"));
          const K_REFERENCE_TIME at = seek.Frame * frameTime + static_cast<K_REFERENCE_TIME>(seek.Into * frameTime);
          if (!running) {
            ASSERT_EQ(K_S_OK, g.control->Stop());
          }
          // The renderers keep what they got across flushes, so they are cleared before each seek
          // to count only the new segment.
          pictures->Forget();
          sound->Forget();
          g.SeekTo(at);
          if (!running) {
            ASSERT_EQ(K_S_OK, g.control->Run());
          }
          ASSERT_TRUE(g.Completes());
          // The decoder restarts at the key frame before, but the base renderer drops the pictures
          // marked preroll, so the first shown is seek.Frame.
          EXPECT_EQ(Range(seek.Frame, fixture.Frames - 1), pictures->Shown()) << "none before the time sought";
          EXPECT_NEAR(static_cast<double>(at), static_cast<double>(sound->First()), static_cast<double>(soundFrame));
          // The sound frames before the time sought: for example at 7,000,000 and a rate of 8000
          // this gives 5600; the rest must arrive within 2 frames of whole minus that.
          const double cut = static_cast<double>(at) * recipe.SoundRate / kSecond;
          EXPECT_NEAR(static_cast<double>(whole) - cut, static_cast<double>(sound->Frames()), 2.0)
              << "the sound before it cut off, the rest whole";
        }
      }

      // Paused after a seek, both renderers get their cue and the picture on show is the one at the time sought.
      ASSERT_EQ(K_S_OK, g.control->Stop());
      pictures->Forget();
      // Frame 12 lies between key frames 10 and 15, so 10 and 11 come as preroll.
      g.SeekTo(12 * frameTime);
      ASSERT_EQ(K_S_OK, g.control->Pause());
      K_OAFilterState state = K_State_Stopped;
      // Waits up to 10000 ms for the change to paused to finish, which needs each renderer's first
      // sample.
      EXPECT_EQ(K_S_OK, g.control->GetState(10000, &state));
      EXPECT_EQ(K_State_Paused, state);
      // Paused, only the cue is drawn: frame 12, with 10 and 11 dropped as preroll.
      EXPECT_EQ(std::vector<int>{12}, pictures->Shown()) << "the cue";
      ASSERT_EQ(K_S_OK, g.control->Run());
      ASSERT_TRUE(g.Completes());
      EXPECT_EQ(Range(12, fixture.Frames - 1), pictures->Shown());
    }
    // -1 shows whether get_FramesDroppedInRenderer wrote the count at all.
    int dropped = -1;
    EXPECT_EQ(K_S_OK, pictures->get_FramesDroppedInRenderer(&dropped));
    EXPECT_EQ(0, dropped) << "preroll counts as no drop";
    EXPECT_EQ(0u, pictures->NonDelegatingRelease());
    EXPECT_EQ(0u, sound->NonDelegatingRelease());
  }
}

// At 25 fps a frame lasts 400,000.
TEST_F(PrerollTest, ASeekInAStreamWithoutAnIndexLosesNoPictureUpToTheNextKeyFrame) {
  const AvMovieFixtureRecipe recipe = RecipeOf(kProgramStream);
  ASSERT_TRUE(WriteAvMovieFixture(HerePath(kProgramStream.Name), recipe));
  const K_REFERENCE_TIME frameTime = kSecond / kProgramStream.Fps;
  auto* pictures = new PictureRenderer;
  Graph g(kProgramStream.Name, pictures, pictures->GetPin(0), nullptr, nullptr);
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_TRUE(g.Completes());
  // Between key frames: a search by time stamps lands past the key frame before the time sought.
  for (const Seek& seek : {kSeeks[0], kSeeks[1]}) {
    SCOPED_TRACE(seek.What);
    pictures->Forget();
    g.SeekTo(seek.Frame * frameTime + static_cast<K_REFERENCE_TIME>(seek.Into * frameTime));
    ASSERT_TRUE(g.Completes());
    // Every picture from the frame sought to the last must be shown, none lost before the next key
    // frame.
    EXPECT_EQ(Range(seek.Frame, kProgramStream.Frames - 1), pictures->Shown());
  }
}

TEST_F(PrerollTest, AFilterInTheMiddlePassesTheSegmentAndThePrerollMarksOn) {
  const Fixture& fixture = kFixtures[0];
  ASSERT_TRUE(WriteAvMovieFixture(HerePath(fixture.Name), RecipeOf(fixture)));
  const K_REFERENCE_TIME frameTime = kSecond / fixture.Fps;
  // The grabber sits between the source and the renderer; its accepted type makes the upstream
  // connection deliver RGB32, and its output pin (1) is then connected straight to the renderer.
  auto* grabber = new K_CSampleGrabber(nullptr);
  // Only the major type and subtype are set, with no format block, so any RGB32 video format
  // matches.
  const K_AM_MEDIA_TYPE pictureType{K_MEDIATYPE_Video, K_MEDIASUBTYPE_RGB32, 1, 0, 0, {}, nullptr, 0, nullptr};
  grabber->SetAcceptedMediaType(&pictureType);
  auto* pictures = new PictureRenderer;
  Graph g(fixture.Name, grabber, grabber->GetPin(0), nullptr, nullptr);
  ASSERT_EQ(K_S_OK, g.builder->AddFilter(pictures, u"pictures"));
  ASSERT_EQ(K_S_OK, g.builder->ConnectDirect(grabber->GetPin(1), pictures->GetPin(0), nullptr));
  // The seek is made while stopped, before the first Run.
  const K_REFERENCE_TIME at = 7 * frameTime;
  g.SeekTo(at);
  ASSERT_EQ(K_S_OK, g.control->Run());
  ASSERT_TRUE(g.Completes());
  EXPECT_EQ(Range(7, fixture.Frames - 1), pictures->Shown());
  // The renderer's segment start equals the time sought only if the grabber passed the new segment
  // downstream.
  EXPECT_EQ(at, pictures->GetPin(0)->SegmentStart());
}

}  // namespace
