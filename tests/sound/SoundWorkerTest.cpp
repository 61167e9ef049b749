// The sound worker: it blocks while no job is pending and wakes for each kind of work after its start (a
// play-then-delete sound, a stream's refills, a 3D sound's effect-off timer, a soft sound player), doing it on its
// usual cadence until nothing is left. Played in manual render on the settable clock; the test steps the mixer and
// waits for whole worker passes through the worker's counters, never for time.
#include <thread>

#include "AudioPcmHelpers.h"
#include "OggFixture.h"
#include "Library/Main/KvSoftSound.h"
#include "SoundDecoded.h"
#include "SoundSystemFixture.h"

namespace {

constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

class SoundWorker : public SoundSystemFixture {
 public:
  void Start() {
    WinState.LogicalProcessorCount = 4;
    ASSERT_EQ(0, InitializeSoundSystem());
    ASSERT_NE(nullptr, SoundSystem.WorkerThread);
    ASSERT_NE(nullptr, SoundSystem.WorkerWake);
  }
  // The worker blocks with no wake outstanding. Only this thread adds work, so that cannot change under the test.
  static bool Blocked() { return SoundSystem.WorkerWakePending == 0 && SoundSystem.WorkerWaiting == 1; }
  // Until the worker blocks; the idle waits begun by then.
  static unsigned Settle() {
    while (!Blocked()) std::this_thread::yield();
    return SoundSystem.WorkerIdleWaits;
  }
  // Until a whole pass has begun and ended after this call, or the worker found nothing left and blocked.
  static void WholePass() {
    const unsigned from = SoundSystem.WorkerPasses;
    while (SoundSystem.WorkerPasses < from + 2 && !Blocked()) std::this_thread::yield();
  }
  DecodedSound AddOgg(const char* name, int frames) {
    auto file = EncodeOggVorbisFixture({{2, 44100, frames}});
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = file;
    return Decode(file);
  }
  static int Load(const char* name, int kind, int is3D = 0) {
    SoundLoadParams p{};
    GetSoundLoadParams(&p);
    p.Kind = kind;
    p.Is3D = is3D;
    return LoadSoundFileWithParams(&p, name, 1, -1, 0, 0);
  }
  // Renders `passes` mixer passes, then lets the worker run a whole pass.
  void Render(int passes) {
    std::size_t at = output.size();
    output.resize(at + static_cast<std::size_t>(passes) * kPass * 2);
    ASSERT_TRUE(K_TestRenderAudioPasses(static_cast<unsigned>(passes), output.data() + at));
    WholePass();
  }
  std::vector<float> output;
};

TEST_F(SoundWorker, BlocksFromTheStartAndThroughPlaysThatNeedNoJob) {
  Start();
  const unsigned first = Settle();
  EXPECT_GE(first, 1u) << "nothing to do from the start: the worker blocks";
  AddOgg("a.ogg", 2 * kPass);
  const int h = Load("a.ogg", 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  EXPECT_EQ(1, IsSoundHandlePlaying(h));
  const unsigned afterStart = Settle();
  EXPECT_GT(afterStart, first) << "the start woke it; a plain sound needs no job, so it blocked again";
  EXPECT_FALSE(SoundWorkPending());
}

TEST_F(SoundWorker, WakesForAPlayThenDeleteAndDeletesItOnceSilent) {
  Start();
  AddOgg("d.ogg", 3 * kPass);
  const int h = Load("d.ogg", 0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  const unsigned idle = Settle();
  ASSERT_EQ(0, MarkSoundPlayThenDelete(h));
  WholePass();
  EXPECT_FALSE(Blocked()) << "the mark woke it, and a pending deletion keeps it running";
  Render(1);
  EXPECT_EQ(1, IsSoundHandlePlaying(h)) << "kept while it sounds";
  Render(3);
  EXPECT_EQ(-1, IsSoundHandlePlaying(h)) << "deleted on the pass after it fell silent";
  EXPECT_GT(Settle(), idle) << "it blocks once nothing is left";
  EXPECT_EQ(0, HandleTypeManagers[kSoundHandleType].LiveCount);
}

TEST_F(SoundWorker, AStoppedStreamWaitsAndAPlayingOneIsRefilledUntilItEnds) {
  Start();
  // Three seconds through a one-second buffer: without a refill on every pass the buffer would replay old data.
  const int frames = 3 * 44100;
  DecodedSound d = AddOgg("s.ogg", frames);
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    output.clear();
    const int h = Load("s.ogg", kind);
    ASSERT_GE(h, 0);
    const unsigned idle = Settle();
    EXPECT_FALSE(SoundWorkPending()) << "a primed stream that does not play needs no refill";
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    WholePass();
    EXPECT_FALSE(Blocked()) << "the start woke it, and the playing stream keeps it running";
    const int passes = frames / kPass + 40;
    for (int done = 0; done < passes; done += 8) Render(8);
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(output[2 * static_cast<std::size_t>(i) + c], d.At(i, c)) << "frame " << i << " channel " << c;
    EXPECT_EQ(0, IsSoundHandlePlaying(h)) << "the stream stopped at its end";
    EXPECT_GT(Settle(), idle) << "it blocks after the stream's end";
    ASSERT_EQ(0, DeleteHandle(h));
  }
}

TEST_F(SoundWorker, KeepsA3DSoundsEffectOffTimerThenBlocks) {
  Start();
  AddOgg("r.ogg", 2 * kPass);
  const int h = Load("r.ogg", 0, 1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  SoundHandleRecord* r = GetSoundHandleRecord(h, 0);
  ASSERT_NE(nullptr, r);
  Render(3);
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
  EXPECT_EQ(1, r->InEffectOffList) << "the reverb rings on";
  const unsigned passesBefore = SoundSystem.WorkerPasses;
  K_TestSetClockMilliseconds(1000 + 2999);
  Render(1);
  EXPECT_EQ(1, r->InEffectOffList) << "not before 3000 ms";
  K_TestSetClockMilliseconds(1000 + 3000);
  WholePass();
  EXPECT_EQ(0, r->InEffectOffList) << "switched off on the first pass at 3000 ms";
  EXPECT_EQ(0, r->Buffers[0].EffectState);
  EXPECT_GT(SoundSystem.WorkerPasses.load(), passesBefore);
  Settle();
  EXPECT_FALSE(SoundWorkPending());
}

TEST_F(SoundWorker, RefillsAnActiveSoftSoundPlayerAndBlocksOnceItIsOff) {
  Start();
  const K_WAVEFORMATEX format = Pcm(2, 16);
  const int bufferBytes = 8 * kPass * 4;
  const int h = MakeSoftSoundPlayer(&format, bufferBytes, bufferBytes / 4);
  ASSERT_GE(h, 0);
  const unsigned idle = Settle();
  EXPECT_FALSE(SoundWorkPending()) << "an inactive player needs nothing";
  // A ramp longer than the buffer: it reaches the output whole only through the worker's refills.
  const int frames = 40 * kPass;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    pcm[2 * static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i % 30000);
    pcm[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::int16_t>(-(i % 30000));
  }
  ASSERT_EQ(0, WriteSoftSoundPlayer(h, pcm.data(), frames * 4));
  ASSERT_EQ(0, SetSoftSoundPlayerActive(h, 1));
  for (int done = 0; done < frames / kPass; done += 2) Render(2);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(output[2 * static_cast<std::size_t>(i) + c], pcm[2 * static_cast<std::size_t>(i) + c] / 32768.0f)
          << "frame " << i << " channel " << c;
  EXPECT_FALSE(Blocked()) << "an active player keeps it running";
  ASSERT_EQ(0, SetSoftSoundPlayerActive(h, 0));
  EXPECT_GT(Settle(), idle) << "the pass after the stop finds nothing left";
}

TEST_F(SoundWorker, TerminationEndsABlockedWorker) {
  Start();
  Settle();
  EXPECT_EQ(0, TerminateSoundSystem());
  EXPECT_EQ(2, SoundSystem.WorkerState.load());
  EXPECT_EQ(nullptr, SoundSystem.WorkerWake);
}

}  // namespace
