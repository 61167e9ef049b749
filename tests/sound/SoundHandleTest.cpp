// Sound handles end to end, in manual render: Ogg Vorbis files made with libvorbisenc are loaded into handles of
// several play buffers, played, looped, stopped, paused and queried, and the mixed output is compared sample by
// sample with the sum of the plays' decoded PCM, each from the pass it started in.
#include <algorithm>
#include <atomic>
#include <thread>

#include "Library/Main/KvSoundConvert.h"
#include "OggFixture.h"
#include "SoundDecoded.h"
#include "SoundSystemFixture.h"

namespace {

constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

// One play in the expected output: from pass `start` (and from frame `offset` of the sound) until pass `end`
// (-1: the sound's end, or for ever when looping).
struct Play {
  int start;
  int end = -1;
  int offset = 0;
  bool loop = false;
};

std::vector<float> Expected(const DecodedSound& d, const std::vector<Play>& plays, int passes) {
  std::vector<float> out(static_cast<std::size_t>(passes) * kPass * 2, 0.0f);
  for (const Play& p : plays) {
    int last = p.end < 0 ? passes : p.end;
    for (int t = p.start * kPass; t < last * kPass; ++t) {
      int frame = t - p.start * kPass + p.offset;
      if (p.loop) frame %= d.Frames();
      if (frame >= d.Frames()) break;
      float l = d.Samples[static_cast<std::size_t>(frame) * d.Channels] / 32768.0f;
      float r = d.Channels == 1 ? l : d.Samples[static_cast<std::size_t>(frame) * 2 + 1] / 32768.0f;
      out[2 * t] += l;
      out[2 * t + 1] += r;
    }
  }
  return out;
}

class SoundHandles : public SoundSystemFixture {
 public:
  void Start(const char* absent = "") {
    K_TestApplyAbsentModulesText(absent);
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  // A file "C:\snd\<name>" of `frames` frames at 44100 Hz.
  DecodedSound AddOgg(const char* name, int channels, int frames) {
    auto file = EncodeOggVorbisFixture({{channels, 44100, frames}});
    EXPECT_FALSE(file.empty());
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = file;
    return Decode(file);
  }
  std::vector<float> output;
  // Renders `passes` passes after what was rendered so far.
  void Render(int passes) {
    std::size_t at = output.size();
    output.resize(at + static_cast<std::size_t>(passes) * kPass * 2);
    ASSERT_TRUE(K_TestRenderAudioPasses(static_cast<unsigned>(passes), output.data() + at));
  }
  // The mixer clamps its sum to [-1, 1]; so does the expectation.
  void ExpectOutput(const std::vector<float>& expected) {
    ASSERT_EQ(expected.size(), output.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(std::clamp(expected[i], -1.0f, 1.0f), output[i]) << "first difference at frame " << i / 2 << (i % 2 ? " right" : " left");
  }
  SoundHandleRecord* Record(int handle) { return GetSoundHandleRecord(handle, 0); }
};

// The game's way: three buffers, played in the background again and again; the plays overlap and a buffer that
// still sounds when its turn comes back is restarted.
void OverlappingPlays(SoundHandles& t, int channels) {
  DecodedSound d = t.AddOgg("se.ogg", channels, 5 * kPass + 100);
  int h = LoadSoundFile("se.ogg", 3, -1);
  ASSERT_GE(h, 0);
  const int starts[] = {0, 2, 3, 4};
  const int expectedBuffer[] = {1, 2, 0, 1};
  int rendered = 0;
  for (int i = 0; i < 4; ++i) {
    t.Render(starts[i] - rendered);
    rendered = starts[i];
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    EXPECT_EQ(expectedBuffer[i], t.Record(h)->LastBuffer);
  }
  t.Render(12 - rendered);
  t.ExpectOutput(Expected(d, {{0, 4}, {2}, {3}, {4}}, 12));
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
}

TEST_F(SoundHandles, MonoPlaysOverlapAndSumExactly) {
  Start();
  OverlappingPlays(*this, 1);
}

TEST_F(SoundHandles, StereoPlaysOverlapAndSumExactly) {
  Start();
  OverlappingPlays(*this, 2);
}

TEST_F(SoundHandles, Version27GivesTheSameOutput) {
  Start("xaudio2_8.dll");
  ASSERT_NE(nullptr, SoundSystem.Device27);
  OverlappingPlays(*this, 1);
}

TEST_F(SoundHandles, TopFlagZeroResumesAndLeavesAPlayingBufferAlone) {
  Start();
  DecodedSound d = AddOgg("one.ogg", 1, 8 * kPass);
  int h = LoadSoundFile("one.ogg", 1, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  Render(2);
  EXPECT_EQ(0, PlaySoundHandle(h, 1, 0)) << "still playing: nothing changes";
  Render(1);
  ASSERT_EQ(0, StopSoundHandle(h));
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
  Render(1);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 0));  // resumes where it stopped
  Render(2);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));  // restarts from the beginning
  Render(1);
  ExpectOutput(Expected(d, {{0, 3}, {4, 6, 3 * kPass}, {6, 7}}, 7));
}

TEST_F(SoundHandles, LoopingPlaysUntilStopped) {
  Start();
  DecodedSound d = AddOgg("loop.ogg", 2, 1000);
  int h = LoadSoundFile("loop.ogg", 3, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 3, 1));
  Render(8);
  EXPECT_EQ(1, IsSoundHandlePlaying(h));
  ASSERT_EQ(0, StopSoundHandle(h));
  Render(2);
  Play looping{0, 8};
  looping.loop = true;
  ExpectOutput(Expected(d, {looping}, 10));
}

TEST_F(SoundHandles, QueriesAndTheEndOfASound) {
  Start();
  AddOgg("q.ogg", 1, 3 * kPass + 10);
  int h = LoadSoundFile("q.ogg", 2, -1);
  ASSERT_GE(h, 0);
  EXPECT_EQ(3 * kPass + 10, GetSoundSampleCount(h));
  EXPECT_EQ((3 * kPass + 10) * 1000 / 44100, GetSoundDurationMilliseconds(h));
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  Render(2);
  EXPECT_EQ(20, GetSoundPlayPositionMilliseconds(h));
  int passes = 0;
  while (IsSoundHandlePlaying(h) == 1 && passes < 10) {
    Render(1);
    ++passes;
  }
  // The pass that hands over the last 10 frames stops the voice, and still plays them.
  EXPECT_EQ(2, passes);
  EXPECT_EQ(0, IsSoundHandlePlaying(h));

  struct Case {
    int frames, rate, ms;
  };
  for (Case c : {Case{66150, 44100, 1500}, Case{10, 0, 0}, Case{10, -5, 0}, Case{441, 44100, 10}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(c.ms, SamplesToMilliseconds(c.frames, c.rate));
  }
}

TEST_F(SoundHandles, BufferCounts) {
  Start();
  AddOgg("n.ogg", 1, 500);
  struct Case {
    int asked;
    int made;
  };
  for (Case c : {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{11, 10}}) {
    SCOPED_TRACE(c.asked);
    int h = LoadSoundFile("n.ogg", c.asked, -1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(c.made, Record(h)->BufferCount);
    EXPECT_EQ(c.made == 0 ? -1 : 0, PlaySoundHandle(h, 1, 1));
    EXPECT_EQ(c.made == 0 ? 0 : 1, IsSoundHandlePlaying(h));
    EXPECT_EQ(0, DeleteHandle(h));
  }
}

TEST_F(SoundHandles, PlayTypeZeroWaitsForTheEnd) {
  Start();
  DecodedSound d = AddOgg("w.ogg", 1, 4 * kPass);
  int h = LoadSoundFile("w.ogg", 1, -1);
  ASSERT_GE(h, 0);
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread renderer([&] {
    while (!done.load()) {
      K_TestRenderAudioPasses(1, nullptr);
      ++passes;
    }
  });
  EXPECT_EQ(0, PlaySoundHandle(h, 0, 1));
  int seen = passes.load();
  done = true;
  renderer.join();
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
  EXPECT_GE(seen, 4) << "returned only after the sound's four passes";
}

TEST_F(SoundHandles, DeactivationPausesAndReactivationResumesWhatPlayed) {
  Start();
  DecodedSound d = AddOgg("p.ogg", 1, 6 * kPass);
  int h = LoadSoundFile("p.ogg", 3, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));  // buffer 1
  Render(1);
  ASSERT_EQ(0, PlaySoundHandle(h, 3, 1));  // buffer 2, looping
  Render(1);
  ASSERT_EQ(0, PauseAllSoundHandles(1));
  SoundHandleRecord* r = Record(h);
  EXPECT_EQ((std::vector<int>{1, 1, 1}), std::vector<int>(r->Paused, r->Paused + 3));
  EXPECT_EQ((std::vector<int>{0, 1, 1}), std::vector<int>(r->WasPlaying, r->WasPlaying + 3));
  EXPECT_EQ(0, IsSoundHandlePlaying(h)) << "the first paused buffer, 0, was not playing";
  Render(3);
  ASSERT_EQ(0, PauseAllSoundHandles(0));
  EXPECT_EQ(1, r->Buffers[2].Loop.load()) << "restarted with its loop flag";
  Render(3);
  std::vector<float> expected = Expected(d, {{0, 2}, {1, 2}}, 8);
  // Passes 5 to 7 continue both plays where the pause held them: pass 5 plays the sound's pass 2 and 1.
  std::vector<float> continued = Expected(d, {{0, -1, 2 * kPass}, {0, -1, kPass}}, 3);
  std::copy(continued.begin(), continued.end(), expected.begin() + 5 * kPass * 2);
  ExpectOutput(expected);
}

TEST_F(SoundHandles, AsynchronousLoad) {
  Start();
  DecodedSound d = AddOgg("a.ogg", 1, 2 * kPass);
  StartLoaders();
  SoundLoadParams params{};
  GetSoundLoadParams(&params);
  EXPECT_EQ(2, params.OggBytesPerSample);
  int h = LoadSoundFileWithParams(&params, "a.ogg", 3, -1, 1, 0);
  ASSERT_GE(h, 0);
  while (QueryHandleAsyncLoad(h) == 1) std::this_thread::yield();
  ASSERT_EQ(0, QueryHandleAsyncLoad(h));
  EXPECT_EQ(3, Record(h)->BufferCount);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  Render(3);
  ExpectOutput(Expected(d, {{0}}, 3));
  EXPECT_EQ(0, MemorySoundFiles::AsynchronousOpens().load())
      << "the loader thread reads the file it opens at once: an asynchronous read would hand it unfilled bytes";

  // A failed load on the loader thread deletes its handle.
  int bad = LoadSoundFileWithParams(&params, "missing.ogg", 3, -1, 1, 0);
  ASSERT_GE(bad, 0);
  EXPECT_EQ(-1, IsSoundHandlePlaying(bad)) << "invalid while its load is pending or after it failed";
  while (QueryHandleAsyncLoad(bad) == 1) std::this_thread::yield();
  EXPECT_EQ(-1, IsSoundHandlePlaying(bad)) << "a failed load leaves an invalid handle";
  EXPECT_EQ(0, DeleteFinishedOneShotSounds());
  EXPECT_EQ(-1, QueryHandleAsyncLoad(bad)) << "the periodic work deleted it";
  EXPECT_EQ(1, HandleTypeManagers[kSoundHandleType].LiveCount);
}

// The main thread waits through the sound module's own calls (the handle queries, the pause walk and the
// periodic deletion) while the loader thread finishes: what the load wrote is seen once the handle turns valid,
// and a failed load's handle is deleted only after its load has ended.
TEST_F(SoundHandles, WaitingThroughSoundCallsMeetsTheLoaderFinishing) {
  Start();
  DecodedSound d = AddOgg("w.ogg", 2, 2 * kPass);
  StartLoaders();
  SoundLoadParams params{};
  GetSoundLoadParams(&params);
  const int good = LoadSoundFileWithParams(&params, "w.ogg", 2, -1, 1, 0);
  const int bad = LoadSoundFileWithParams(&params, "absent.ogg", 2, -1, 1, 0);
  ASSERT_GE(good, 0);
  ASSERT_GE(bad, 0);
  auto serve = [] {
    EXPECT_EQ(0, PauseAllSoundHandles(1));
    EXPECT_EQ(0, PauseAllSoundHandles(0));
    EXPECT_EQ(0, DeleteFinishedOneShotSounds());
    std::this_thread::yield();
  };
  while (IsSoundHandlePlaying(good) == -1) serve();
  SoundHandleRecord* r = Record(good);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2, r->BufferCount);
  while (QueryHandleAsyncLoad(bad) != -1) serve();
  EXPECT_EQ(1, HandleTypeManagers[kSoundHandleType].LiveCount) << "only the failed handle went";
  ASSERT_EQ(0, PlaySoundHandle(good, 1, 1));
  Render(3);
  ExpectOutput(Expected(d, {{0}}, 3));
}

TEST_F(SoundHandles, PlayThenDeleteGoesOnceSilent) {
  Start();
  AddOgg("d.ogg", 1, kPass);
  int h = LoadSoundFile("d.ogg", 1, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, MarkSoundPlayThenDelete(h));
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  EXPECT_EQ(0, DeleteFinishedOneShotSounds());
  EXPECT_EQ(1, IsSoundHandlePlaying(h)) << "kept while it sounds";
  Render(2);
  EXPECT_EQ(0, DeleteFinishedOneShotSounds());
  EXPECT_EQ(-1, IsSoundHandlePlaying(h)) << "deleted once silent";
  EXPECT_EQ(SoundSystem.PlayThenDeleteHead.Next, &SoundSystem.PlayThenDeleteTail);
}

TEST_F(SoundHandles, LoadFailuresAreLogged) {
  Start();
  MemorySoundFiles::Files()["C:\\snd\\junk.ogg"] = std::vector<unsigned char>(100, 0x55);
  ASSERT_EQ(0, InitializeLog());
  EXPECT_EQ(-1, LoadSoundFile("none.ogg", 3, -1));
  EXPECT_EQ(-1, LoadSoundFile("junk.ogg", 3, -1));
  EXPECT_EQ(
      "右記のファイルのオープンに失敗しました：C:\\snd\\none.ogg\r\n"
      "右記の音声ファイルのロードに失敗しました_1：C:\\snd\\none.ogg\r\n"
      // The last method, MP3 through a filter graph, finds no MPEG audio in the data.
      "グラフの構築に失敗しました"
      "音声ファイルのＰＣＭへの変換に失敗しました"
      "右記の音声ファイルのロードに失敗しました_2：C:\\snd\\junk.ogg\r\n",
      ReadLog());
  EXPECT_EQ(0, HandleTypeManagers[kSoundHandleType].LiveCount) << "failed loads delete their handles";
}

}  // namespace

