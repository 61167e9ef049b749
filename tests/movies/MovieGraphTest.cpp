// Movies played through the layer's filter graph into the engine's renderer filter: files in each container the
// fixture maker writes, opened by their OS path or, as members of the engine's file table, through a temporary
// copy; the frame the clock selects reaches the frame callback; the sound plays in the mixer; loops and the end.
// Then the renderer filter alone: the media types it takes, the pitches and row orders it stores, and the samples
// and types it refuses.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "AvMovieFixture.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMovieRenderer.h"
#include "Library/Main/KvSound.h"
#include "MovieTestFixture.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/DirectShow/KDirectShowTest.h"
#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KText.h"
#include "../support/WholeFile.h"
#include "../directshow/GraphTestSupport.h"

namespace {

// Shared by ShowFrame and Step: Calls counts callback runs so Step can tell whether an update
// delivered a frame, and Shown holds the index read from that frame. Shown is -1 before any call
// and -3 when the frame image has no pixels. SetUp and each pass of the container loop reset it,
// because the global outlives each test.
struct FrameLog {
  int Calls = 0;
  int Shown = -1;
};
FrameLog Frames;

// The frame callback that Open registers, with the value 5, which this callback ignores. It reads
// the fixture's embedded frame index from record->FrameImage, so the tests compare the frame the
// clock should select with what the renderer actually stored.
int ShowFrame(MovieHandleRecord* record, int) {
  ++Frames.Calls;
  const BaseImage* image = record->FrameImage;
  Frames.Shown = image->Pixels == nullptr
                     ? -3
                     : ReadMovieFixtureFrameIndex(image->Pixels, image->Pitch, image->Width, image->Height);
  return 0;
}

// For example, a working folder "/work" and the name "loop.avi" give "/work/loop.avi". WriteOnDisk
// and WriteInTable both write their fixtures here, and TearDown unlinks them.
std::string HerePath(const std::string& name) {
  char folder[PATH_MAX];
  return std::string(getcwd(folder, sizeof folder)) + "/" + name;
}

// The OS path of the record's temporary copy.
std::string CopyPath(const MovieHandleRecord* record) {
  char windows[1024];
  // The length -1 converts record->Path through its terminator. A result of zero or less, or a
  // failed resolve, gives "", which the table test rejects with ASSERT_FALSE(copy.empty()).
  if (K_WideCharToMultiByte(K_CP_ACP, 0, record->Path, -1, windows, sizeof windows, nullptr, nullptr) <= 0) return "";
  std::string linux;
  return KResolveWindowsPath(windows, &linux) == 0 ? linux : "";
}

// One row of the fixture table: the output file name, then the container, audio codec and video
// codec handed to the fixture maker, and the frame rate, which is 10 unless given.
struct Container {
  const char* Name;
  const char* Format;
  const char* Sound;
  const char* Video;
  int Fps = 10;
};
// The first test plays every row. The first row is also the base recipe for the file-table test
// and the loop test.
const Container kContainers[] = {
    {"pcm.avi", "avi", "pcm_s16le", "mpeg4"},
    {"mp2.mp4", "mp4", "mp2", "mpeg4"},
    {"h264.mp4", "mp4", "aac", "libx264"},
    {"mpeg1.mpg", "mpeg", "mp2", "mpeg1video", 25},  // MPEG-1 knows only the broadcast rates
};

class MovieGraphTest : public MovieTestFixture {
 protected:
  // The base fixture comes first, then the sound system so the movie's sound can reach the mixer.
  // The frame log is reset last.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MovieTestFixture::SetUp());
    ASSERT_EQ(0, InitializeSoundSystem());
    Frames = FrameLog{};
  }
  void TearDown() override {
    // Every movie handle is deleted before the files this test wrote are unlinked.
    DeleteAllHandlesOfType(kMovieHandleType, nullptr);
    for (const std::string& file : written_) unlink(file.c_str());
    MovieTestFixture::TearDown();
  }

  // Frames is a count of frames, so the length is frames / Fps seconds; for example, 2 * Fps
  // frames is two seconds for every row. Each recipe has a keyframe every 5 frames.
  static AvMovieFixtureRecipe Recipe(const Container& c, int frames) {
    AvMovieFixtureRecipe recipe;
    recipe.Container = c.Format;
    recipe.AudioCodec = c.Sound;
    recipe.VideoCodec = c.Video;
    recipe.Frames = frames;
    recipe.FpsNumerator = c.Fps;
    recipe.KeyframeInterval = 5;
    return recipe;
  }
  // Writes the movie into the test's folder; its Windows path.
  std::string WriteOnDisk(const std::string& name, const AvMovieFixtureRecipe& recipe) {
    const std::string path = HerePath(name);
    // The path goes into written_ even when the write fails, so TearDown removes whatever was left
    // on disk.
    EXPECT_TRUE(WriteAvMovieFixture(path, recipe)) << name;
    written_.push_back(path);
    std::string windows;
    EXPECT_TRUE(KMakeWindowsPath(path, &windows));
    return windows;
  }
  // Writes the movie and stores its bytes as "C:\snd\<name>", a file only the engine's file table reads.
  std::string WriteInTable(const std::string& name, const AvMovieFixtureRecipe& recipe) {
    // The "table-" file on disk is only read back for its bytes. The movie itself is opened from
    // the table under C:\snd\<name>.
    const std::string path = HerePath("table-" + name);
    EXPECT_TRUE(WriteAvMovieFixture(path, recipe)) << name;
    written_.push_back(path);
    const std::string bytes = ReadWholeFile(path);
    AddBytes(name.c_str(), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    return "C:\\snd\\" + name;
  }

  static int Open(const std::string& path, int* width = nullptr, int* height = nullptr) {
    const int flags[2] = {0, 0};
    // Both flags are zero, and width and height are optional outputs. The callback is set only on
    // success, so a failed open leaves nothing to undo.
    const int h = OpenMovie(flags, path.c_str(), width, height, 0, nullptr);
    if (h != -1) SetMovieFrameCallback(h, ShowFrame, 5);
    return h;
  }

  // Lets the graph's streaming thread deliver what the clock made due, then updates the movie; the frame shown by
  // the callback, -2 when no new frame came.
  static int Step(int h) {
    // Waiting for the graph to settle lets the streaming thread deliver every sample due at the
    // current test clock. Calls is then sampled before UpdateMovieFrame, so an unchanged count
    // means no frame arrived and Step returns -2.
    MovieHandleRecord* r = LookUpMovieHandleRecord(h);
    EXPECT_TRUE(KDirectShowTest_WaitSettled(r->Graph));
    const int calls = Frames.Calls;
    EXPECT_EQ(0, UpdateMovieFrame(h, 0));
    return Frames.Calls == calls ? -2 : Frames.Shown;
  }

  // The loudest sample of `passes` mixer passes.
  static float Loudest(int passes) {
    // The buffer is sized as passes * 441 * 2 floats. The peak is taken over the absolute values
    // of all of them.
    std::vector<float> mixed(static_cast<size_t>(passes) * 441 * 2);
    EXPECT_TRUE(K_TestRenderAudioPasses(passes, mixed.data()));
    float peak = 0;
    for (float v : mixed) peak = std::max(peak, std::fabs(v));
    return peak;
  }

  // Files from WriteOnDisk and WriteInTable; TearDown unlinks each one.
  std::vector<std::string> written_;
};

TEST_F(MovieGraphTest, EachContainerPlaysTheFrameTheClockSelectsWithItsSoundInTheMixer) {
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.Name);
    Frames = FrameLog{};
    const AvMovieFixtureRecipe recipe = Recipe(c, 2 * c.Fps);
    // 100 ms at 10 fps and 40 ms at 25 fps.
    const int frameMs = 1000 / c.Fps;
    int width = 0, height = 0;
    const int h = Open(WriteOnDisk(c.Name, recipe), &width, &height);
    ASSERT_NE(-1, h) << ReadLog();
    EXPECT_EQ(64, width);
    EXPECT_EQ(48, height);
    MovieHandleRecord* r = LookUpMovieHandleRecord(h);
    // Played through the graph, the movie is not handled as Theora. Opened by its OS path, it
    // needs no temporary copy. The renderer connects with YV12 for every row of the table.
    EXPECT_EQ(0, r->TheoraFlag);
    EXPECT_EQ(0, r->TemporaryCopy);
    EXPECT_EQ(kMovieYv12, r->Renderer->FormatIndex);
    // StopPosition counts 10000 units per millisecond, so the two-second movie stops near 2000 *
    // 10000 = 20,000,000, give or take 200 ms.
    EXPECT_NEAR(2000 * 10000LL, r->StopPosition, 200 * 10000LL);
    // Before the start the mixer must be exactly silent, not merely quiet.
    EXPECT_EQ(0, Loudest(5)) << "silent before the start";

    const K_DWORD start = K_timeGetTime();
    ASSERT_EQ(0, StartMoviePlayback(h, 1, 0));
    // Two consecutive frames, then jumps, so frames that fall between two steps must be skipped
    // rather than queued. Frame 13 falls inside the two-second movie at both rates: at 1300 ms for
    // 10 fps and at 520 ms for 25 fps.
    for (int frame : {0, 1, 6, 7, 13}) {
      SCOPED_TRACE(frame);
      // The frame's first millisecond, then its last: one late or early is caught.
      K_TestSetClockMilliseconds(start + frame * frameMs + 1);
      EXPECT_EQ(frame, Step(h));
      // For example, frame 6 at 10 fps: start+601 shows frame 6, and start+699 shows nothing new
      // while the stored image still holds frame 6.
      K_TestSetClockMilliseconds(start + (frame + 1) * frameMs - 1);
      EXPECT_EQ(-2, Step(h)) << "no new frame, no callback";
      EXPECT_EQ(64, r->FrameImage->Width);
      EXPECT_EQ(frame, ReadMovieFixtureFrameIndex(r->FrameImage->Pixels, r->FrameImage->Pitch, 64, 48));
    }
    EXPECT_NEAR(0.24f, Loudest(10), 0.05f) << "the 8000 tone plays";
    DeleteHandle(h);
  }
}

TEST_F(MovieGraphTest, AMovieOnlyTheFileTableReadsPlaysFromAnExactTemporaryCopyDeletedAtRelease) {
  // Over one copy chunk, and not a multiple of it: a long PCM track.
  AvMovieFixtureRecipe recipe = Recipe(kContainers[0], 40);
  // 48000 Hz stereo PCM over 40 frames at 2 fps, which is twenty seconds of sound. The asserts
  // below check that the file is over 1048576 bytes and not a multiple of that.
  recipe.SoundRate = 48000;
  recipe.SoundChannels = 2;
  recipe.FpsNumerator = 2;  // twenty seconds
  const std::string path = WriteInTable("long.avi", recipe);
  // The table keys its files by the full C:\snd path that WriteInTable returned.
  const std::vector<unsigned char>& bytes = MemorySoundFiles::Files()[path];
  ASSERT_GT(bytes.size(), 1048576u);
  ASSERT_NE(0u, bytes.size() % 1048576u);
  const int h = Open(path);
  ASSERT_NE(-1, h) << ReadLog();
  MovieHandleRecord* r = LookUpMovieHandleRecord(h);
  EXPECT_EQ(1, r->TemporaryCopy);
  const std::string copy = CopyPath(r);
  ASSERT_FALSE(copy.empty());
  const std::string copied = ReadWholeFile(copy);
  // The copy must match both in size and byte for byte, so a short or padded last chunk fails
  // here.
  EXPECT_TRUE(copied.size() == bytes.size() && std::memcmp(copied.data(), bytes.data(), bytes.size()) == 0);

  const K_DWORD start = K_timeGetTime();
  ASSERT_EQ(0, StartMoviePlayback(h, 1, 0));
  // At 2 fps each frame lasts 500 ms, so start+1510 falls inside frame 3, which covers 1500 to
  // 1999 ms.
  K_TestSetClockMilliseconds(start + 3 * 500 + 10);
  EXPECT_EQ(3, Step(h));
  ASSERT_EQ(0, DeleteHandle(h));
  // A nonzero access result means the copy no longer exists once the handle is deleted.
  EXPECT_NE(0, access(copy.c_str(), F_OK)) << "the copy goes with the movie";
}

TEST_F(MovieGraphTest, AFileTheGraphCannotRenderFailsWithItsNameAndLeavesNoCopy) {
  // An empty file and 5000 bytes that are no movie. Both sit in the file table, so the open goes
  // through the copy path before it fails.
  AddBytes("empty.avi", {});
  AddBytes("junk.avi", std::vector<unsigned char>(5000, 'j'));
  for (const char* name : {"empty.avi", "junk.avi"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-1, Open(std::string("C:\\snd\\") + name));
    // The logged message must name the full table path of the file.
    EXPECT_NE(std::string::npos, ReadLog().find(std::string("ファイル:C:\\snd\\") + name + " が開けませんでした"));
    // A failed open leaves no live movie handle.
    EXPECT_EQ(0, HandleTypeManagers[kMovieHandleType].LiveCount);
  }
}

TEST_F(MovieGraphTest, ALoopingMovieRewindsAtItsEndAndAOnceMovieStopsThere) {
  // 10 frames at 10 fps, which is one second. Both play types open the same file.
  const std::string path = WriteOnDisk("loop.avi", Recipe(kContainers[0], 10));
  for (int playType : {1, 3}) {
    SCOPED_TRACE(playType);
    const int h = Open(path);
    ASSERT_NE(-1, h);
    MovieHandleRecord* r = LookUpMovieHandleRecord(h);
    const K_DWORD start = K_timeGetTime();
    ASSERT_EQ(0, StartMoviePlayback(h, playType, 0));
    K_TestSetClockMilliseconds(start + 950);
    // 950 ms falls inside frame 9, the last one, which covers 900 to 999 ms.
    EXPECT_EQ(9, Step(h));
    K_TestSetClockMilliseconds(start + 1100);  // past the end: the update rewinds or stops
    Step(h);
    if (playType == 1) {
      // Play type 1 plays once. At the end the movie is stopped with nothing to resume, and its
      // graph is left paused.
      EXPECT_EQ(1, r->Stopped);
      EXPECT_EQ(0, r->Resume);
      K_OAFilterState state = -1;
      r->Control->GetState(0, &state);
      EXPECT_EQ(K_State_Paused, state);
    } else {
      EXPECT_EQ(0, r->Stopped);
      // The loop case expects frame 2, which covers 200 to 299 ms, 250 ms after the wrapping
      // update at 1100.
      K_TestSetClockMilliseconds(start + 1100 + 250);
      EXPECT_EQ(2, Step(h)) << "running again from the start";
    }
    DeleteHandle(h);
  }
}

// ---- The renderer filter alone ----------------------------------------------------------------------------------

class FakeSample final : public FixedTestSample {
 public:
  // A sample over an owned byte vector. Its size and actual length are both the vector's size, so
  // any read beyond the format's bytes runs past the vector.
  explicit FakeSample(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  K_HRESULT QueryInterface(const K_IID&, void**) override { return K_E_NOINTERFACE; }
  // Reference counts are constant because each sample lives on the test's stack.
  K_ULONG AddRef() override { return 1; }
  K_ULONG Release() override { return 1; }
  K_HRESULT GetPointer(K_BYTE** buffer) override {
    *buffer = data_.data();
    return K_S_OK;
  }
  K_LONG GetSize() override { return static_cast<K_LONG>(data_.size()); }
  // GetTime fails, so the filter gets no timestamps from these samples.
  K_HRESULT GetTime(K_REFERENCE_TIME*, K_REFERENCE_TIME*) override { return K_E_FAIL; }
  K_LONG GetActualDataLength() override { return static_cast<K_LONG>(data_.size()); }

 private:
  std::vector<std::uint8_t> data_;
};

// pbFormat points at this object's own Info, so the media type is only valid in the object where
// it was built. The tables construct each one in place.
struct VideoType {
  K_VIDEOINFOHEADER Info{};
  K_AM_MEDIA_TYPE Type{};
  VideoType(const K_GUID& subtype, int width, int height, const K_GUID& major = K_MEDIATYPE_Video,
            const K_GUID& format = K_FORMAT_VideoInfo) {
    Info.bmiHeader.biWidth = width;
    Info.bmiHeader.biHeight = height;
    Type.majortype = major;
    Type.subtype = subtype;
    Type.formattype = format;
    Type.cbFormat = sizeof Info;
    // A positive biHeight means bottom-up rows, and a negative one means top-down, as the pitch
    // test checks through BottomUp.
    Type.pbFormat = reinterpret_cast<K_BYTE*>(&Info);
  }
};

class MovieRendererTest : public MovieTestFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MovieTestFixture::SetUp());
    // created_ receives the creation result, which the media-type test checks is S_OK.
    filter_ = CreateMovieRendererFilter(nullptr, &created_);
    ASSERT_NE(nullptr, filter_);
    filter_->AddRef();
    // The filter is run so that DoRenderSample stores the samples it is given.
    filter_->Run(0);
  }
  void TearDown() override {
    // The single Release must bring the count to zero, so a reference left behind by a test fails
    // it.
    EXPECT_EQ(0u, filter_->Release());
    MovieTestFixture::TearDown();
  }
  K_HRESULT Connect(const VideoType& type) {
    K_IPin* pin = nullptr;
    EXPECT_EQ(K_S_OK, filter_->FindPin(u"In", &pin));
    // Disconnecting first lets each case reconnect the same pin with a new type. ReceiveConnection
    // is given no connector, only the type.
    pin->Disconnect();
    const K_HRESULT hr = pin->ReceiveConnection(nullptr, &type.Type);
    // The reference FindPin returned is released here.
    pin->Release();
    return hr;
  }
  MovieRendererFilter* filter_ = nullptr;
  K_HRESULT created_ = K_E_FAIL;
};

TEST_F(MovieRendererTest, MediaTypesAreCheckedByFormatBlockThenMajorTypeThenSubtype) {
  EXPECT_EQ(K_S_OK, created_);
  // An arbitrary GUID that matches no accepted subtype, major type or format type.
  const K_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const struct {
    VideoType Type;
    K_HRESULT Result;
    int Index;
  } cases[] = {
      {VideoType(K_MEDIASUBTYPE_RGB24, 4, 4), K_S_OK, kMovieRgb24},
      {VideoType(K_MEDIASUBTYPE_RGB32, 4, 4), K_S_OK, kMovieRgb32},
      {VideoType(K_MEDIASUBTYPE_YV12, 4, 4), K_S_OK, kMovieYv12},
      {VideoType(K_MEDIASUBTYPE_NV12, 4, 4), K_S_OK, kMovieNv12},
      {VideoType(K_MEDIASUBTYPE_YUY2, 4, 4), K_S_OK, kMovieYuy2},
      {VideoType(K_MEDIASUBTYPE_UYVY, 4, 4), K_S_OK, kMovieUyvy},
      {VideoType(K_MEDIASUBTYPE_YVYU, 4, 4), K_S_OK, kMovieYvyu},
      {VideoType(K_MEDIASUBTYPE_NV11, 4, 4), K_S_OK, kMovieNv11},
      {VideoType(other, 4, 4), K_E_FAIL, -1},
      {VideoType(K_MEDIASUBTYPE_RGB32, 4, 4, K_MEDIATYPE_Audio), K_E_FAIL, -1},
      {VideoType(other, 4, 4, K_MEDIATYPE_Audio, other), K_E_INVALIDARG, -1},
  };
  // The last case has a wrong format type and a wrong major type and gives INVALIDARG, while a
  // wrong major type alone gives E_FAIL. This shows the format block is checked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Index);
    // FormatIndex is reset each time, so a rejected type has to leave it at -1.
    filter_->FormatIndex = -1;
    EXPECT_EQ(c.Result, filter_->CheckMediaType(&c.Type.Type));
    EXPECT_EQ(c.Index, filter_->FormatIndex);
  }
  EXPECT_EQ(K_E_POINTER, filter_->CheckMediaType(nullptr));
}

TEST_F(MovieRendererTest, RgbRowsAreStoredTopDownAtTheirPitch) {
  const struct {
    K_GUID Subtype;
    int Width, Height, Pitch, Bytes;
  } cases[] = {
      {K_MEDIASUBTYPE_RGB24, 5, 3, 16, 3}, {K_MEDIASUBTYPE_RGB24, 4, 3, 12, 3},
      {K_MEDIASUBTYPE_RGB32, 3, 3, 12, 4}, {K_MEDIASUBTYPE_RGB24, 5, -3, 16, 3},
      {K_MEDIASUBTYPE_RGB32, 3, -3, 12, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Pitch << " " << c.Height);
    ASSERT_EQ(K_S_OK, Connect(VideoType(c.Subtype, c.Width, c.Height)));
    // The pitch is rounded up to 4 bytes: 5 * 3 = 15 gives 16, while 4 * 3 = 12 and 3 * 4 = 12
    // stay as they are.
    EXPECT_EQ(c.Pitch, filter_->Pitch);
    // The stored height is the magnitude, 3 for both 3 and -3.
    EXPECT_EQ(3, filter_->Height);
    EXPECT_EQ(c.Height > 0 ? 1 : 0, filter_->BottomUp);
    EXPECT_EQ(0, filter_->NewFrame);
    // Each row filled with its index in memory order.
    std::vector<std::uint8_t> data(static_cast<size_t>(c.Pitch) * 3);
    // Memory rows hold 1, 2 and 3. A bottom-up sample is stored reversed, so FrameBuffer's first
    // row holds 3.
    for (int row = 0; row < 3; ++row) std::fill_n(data.begin() + row * c.Pitch, c.Pitch, row + 1);
    FakeSample sample(data);
    EXPECT_EQ(K_S_OK, filter_->DoRenderSample(&sample));
    EXPECT_EQ(1, filter_->NewFrame);
    ASSERT_EQ(1, filter_->TakeNewFrame());
    // TakeNewFrame clears the flag, so a second take of the same frame returns 0.
    EXPECT_EQ(0, filter_->TakeNewFrame()) << "one frame is taken once";
    for (int row = 0; row < 3; ++row)
      EXPECT_EQ(c.Height > 0 ? 3 - row : row + 1, filter_->FrameBuffer[row * c.Pitch]) << row;
  }
}

TEST_F(MovieRendererTest, YuvSamplesBecomeTopDownXrgb) {
  // A grey 4x2 picture in each layout: Y 128, U and V 128.
  const struct {
    K_GUID Subtype;
    size_t Bytes;
  } cases[] = {{K_MEDIASUBTYPE_YV12, 12}, {K_MEDIASUBTYPE_NV12, 12}, {K_MEDIASUBTYPE_YUY2, 16},
               {K_MEDIASUBTYPE_UYVY, 16}, {K_MEDIASUBTYPE_YVYU, 16}, {K_MEDIASUBTYPE_NV11, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    ASSERT_EQ(K_S_OK, Connect(VideoType(c.Subtype, 4, 2)));
    // The output is 4 pixels of 4 bytes, a pitch of 16, and it is top-down even though the height
    // given is positive.
    EXPECT_EQ(16, filter_->Pitch);
    EXPECT_EQ(0, filter_->BottomUp);
    FakeSample sample(std::vector<std::uint8_t>(c.Bytes, 128));
    EXPECT_EQ(K_S_OK, filter_->DoRenderSample(&sample));
    ASSERT_EQ(1, filter_->TakeNewFrame());
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t* p = filter_->FrameBuffer + i * 4;
      // Grey input must come out near 130 in each of the three colour bytes, within 4.
      EXPECT_NEAR(130, p[0], 4) << i;
      EXPECT_NEAR(130, p[1], 4) << i;
      EXPECT_NEAR(130, p[2], 4) << i;
    }
  }
}

TEST_F(MovieRendererTest, ASampleIsTakenFromExactlyTheBytesItsFormatReads) {
  // Bytes read: RGB pitch x height; YV12 the luma and two planes of (w/2) x (h/2); NV12 the luma and the pair rows,
  // each w apart, the last one ending at its last whole pair; NV11 the luma and rows of w/2 bytes, the last ending
  // at its last whole group of 4 pixels; the packed layouts rows of 2w, the last ending at its last whole pair.
  using Decoder = int (*)(const K_BYTE*, int, int, BaseImage*);
  const struct {
    const char* name;
    K_GUID subtype;
    Decoder decode;  // null: copied
    int width, height, bytes;
  } cases[] = {
      {"RGB24 5x3", K_MEDIASUBTYPE_RGB24, nullptr, 5, 3, 48},
      {"RGB32 3x3", K_MEDIASUBTYPE_RGB32, nullptr, 3, 3, 36},
      {"YV12 4x8", K_MEDIASUBTYPE_YV12, DecodeYV12Frame, 4, 8, 48},
      {"YV12 3x8", K_MEDIASUBTYPE_YV12, DecodeYV12Frame, 3, 8, 32},
      {"YV12 5x3", K_MEDIASUBTYPE_YV12, DecodeYV12Frame, 5, 3, 19},
      {"NV12 4x8", K_MEDIASUBTYPE_NV12, DecodeNV12Frame, 4, 8, 48},
      {"NV12 3x8", K_MEDIASUBTYPE_NV12, DecodeNV12Frame, 3, 8, 35},
      {"NV12 5x3", K_MEDIASUBTYPE_NV12, DecodeNV12Frame, 5, 3, 19},
      {"NV12 7x4", K_MEDIASUBTYPE_NV12, DecodeNV12Frame, 7, 4, 41},
      {"NV11 4x8", K_MEDIASUBTYPE_NV11, DecodeNV11Frame, 4, 8, 48},
      {"NV11 5x8", K_MEDIASUBTYPE_NV11, DecodeNV11Frame, 5, 8, 56},
      {"NV11 6x8", K_MEDIASUBTYPE_NV11, DecodeNV11Frame, 6, 8, 71},
      {"NV11 7x3", K_MEDIASUBTYPE_NV11, DecodeNV11Frame, 7, 3, 29},
      {"NV11 8x3", K_MEDIASUBTYPE_NV11, DecodeNV11Frame, 8, 3, 36},
      {"YUY2 4x3", K_MEDIASUBTYPE_YUY2, DecodeYUY2Frame, 4, 3, 24},
      {"YUY2 3x3", K_MEDIASUBTYPE_YUY2, DecodeYUY2Frame, 3, 3, 16},
      {"UYVY 5x2", K_MEDIASUBTYPE_UYVY, DecodeUYVYFrame, 5, 2, 18},
      {"YVYU 3x3", K_MEDIASUBTYPE_YVYU, DecodeYVYUFrame, 3, 3, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative height makes the sample top-down, so the expected image is the decoder's output
    // copied without flipping rows.
    ASSERT_EQ(K_S_OK, Connect(VideoType(c.subtype, c.width, -c.height)));
    std::vector<std::uint8_t> bytes(static_cast<size_t>(c.bytes));
    // Varying byte values, so a misplaced or mixed-up read changes the result.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // One byte short: dropped, nothing read (the samples are exactly sized: a read past one is an overflow).
    FakeSample shortSample(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1));
    EXPECT_EQ(K_S_OK, filter_->DoRenderSample(&shortSample));
    EXPECT_EQ(0, filter_->TakeNewFrame());
    // Exactly sized: stored whole.
    FakeSample sample(bytes);
    EXPECT_EQ(K_S_OK, filter_->DoRenderSample(&sample));
    ASSERT_EQ(1, filter_->TakeNewFrame());
    // The decoded image may have its own pitch, so each row is copied at the filter's pitch into a
    // buffer of the filter's size.
    std::vector<std::uint8_t> want(static_cast<size_t>(filter_->Pitch * c.height));
    BaseImage image{};
    if (c.decode == nullptr) {
      std::memcpy(want.data(), bytes.data(), want.size());
    } else {
      ASSERT_EQ(0, CreateXRGB8BaseImage(c.width, c.height, &image));
      ASSERT_EQ(0, c.decode(bytes.data(), c.width, c.height, &image));
      for (int y = 0; y < c.height; ++y)
        std::memcpy(&want[static_cast<size_t>(y * filter_->Pitch)], image.Pixels + y * image.Pitch,
                    static_cast<size_t>(filter_->Pitch));
      ReleaseBaseImage(&image);
    }
    EXPECT_EQ(0, std::memcmp(want.data(), filter_->FrameBuffer, want.size()));
  }
}

TEST_F(MovieRendererTest, ShortSamplesAndUnusableTypesAreRefused) {
  ASSERT_EQ(K_S_OK, Connect(VideoType(K_MEDIASUBTYPE_RGB32, 4, 4)));
  // An RGB32 4x4 frame needs 64 bytes, so 63 is one short.
  FakeSample shortSample(std::vector<std::uint8_t>(63, 1));
  EXPECT_EQ(K_S_OK, filter_->DoRenderSample(&shortSample));
  EXPECT_EQ(0, filter_->NewFrame) << "a sample shorter than its format is dropped";
  EXPECT_EQ(K_E_POINTER, filter_->DoRenderSample(nullptr));
  // Sizes no buffer is made for.
  for (const auto& size : {std::pair{0, 4}, {-4, 4}, {4, 0}, {8193, 4}, {4, -8193}}) {
    SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
    VideoType type(K_MEDIASUBTYPE_RGB32, size.first, size.second);
    EXPECT_EQ(K_E_FAIL, filter_->SetMediaType(&type.Type));
  }
  // The type set is the one given, not what an earlier check left behind.
  VideoType rgb24(K_MEDIASUBTYPE_RGB24, 5, 2);
  VideoType rgb32(K_MEDIASUBTYPE_RGB32, 5, 2);
  // RGB32 passes the check, but the RGB24 type is then set. FormatIndex and Pitch must follow the
  // set type: 5 * 3 = 15, rounded up to 16.
  ASSERT_EQ(K_S_OK, filter_->CheckMediaType(&rgb32.Type));
  ASSERT_EQ(K_S_OK, filter_->SetMediaType(&rgb24.Type));
  EXPECT_EQ(kMovieRgb24, filter_->FormatIndex);
  EXPECT_EQ(16, filter_->Pitch);
  VideoType noBlock(K_MEDIASUBTYPE_RGB32, 4, 4);
  // A type with no format block is refused even though its major type and subtype are accepted.
  noBlock.Type.pbFormat = nullptr;
  EXPECT_EQ(K_E_FAIL, filter_->SetMediaType(&noBlock.Type));
}

}  // namespace
