// Stream sounds: loads of kinds 2 and 3 and the 181-second switch, the refill rule case by case, sources one after
// another, repeats and loops, shared buffers, positions; played in manual render, a refill after every pass as the
// worker does, and compared sample by sample with the sources' own decoded PCM.
#include <algorithm>
#include <atomic>
#include <thread>

#include "AcmFixtures.h"
#include "OggFixture.h"
#include "SoundDecoded.h"
#include "SoundSystemFixture.h"

namespace {

constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

// A RIFF WAVE file of 16-bit PCM: frame i, channel c holds (i x 13 + c x 1000) mod 60000 - 30000.
std::vector<unsigned char> WaveFile(int channels, int rate, int frames, int bits = 16) {
  int align = channels * bits / 8;
  int dataBytes = frames * align;
  std::vector<unsigned char> f;
  auto u32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto u16 = [&f](int v) {
    f.push_back(static_cast<unsigned char>(v));
    f.push_back(static_cast<unsigned char>(v >> 8));
  };
  auto text = [&f](const char* t) { f.insert(f.end(), t, t + 4); };
  text("RIFF");
  u32(static_cast<std::uint32_t>(36 + dataBytes));
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * align));
  u16(align);
  u16(bits);
  text("data");
  u32(static_cast<std::uint32_t>(dataBytes));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      int v = (i * 13 + c * 1000) % 60000 - 30000;
      if (bits == 16) {
        u16(v);
      } else {
        f.push_back(static_cast<unsigned char>((v >> 8) + 128));
      }
    }
  return f;
}

class SoundStreams : public SoundSystemFixture {
 public:
  void Start(int memoryOnly = 0) {
    SoundSystem.MemoryOnly = memoryOnly;
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  DecodedSound AddFile(const char* name, const std::vector<unsigned char>& file) {
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = file;
    return Decode(file);
  }
  DecodedSound AddOgg(const char* name, int channels, int frames) {
    auto file = EncodeOggVorbisFixture({{channels, 44100, frames}});
    EXPECT_FALSE(file.empty());
    return AddFile(name, file);
  }
  int LoadStream(const char* name, int kind, int share = -1, int is3D = 0) {
    SoundLoadParams p{};
    GetSoundLoadParams(&p);
    p.Kind = kind;
    p.Is3D = is3D;
    return LoadSoundFileWithParams(&p, name, 1, share, 0, 0);
  }
  // Renders passes, each followed by the worker's refill, after what was rendered so far.
  void Play(int passes) {
    for (int i = 0; i < passes; ++i) {
      std::size_t at = output.size();
      output.resize(at + static_cast<std::size_t>(kPass) * 2);
      ASSERT_TRUE(K_TestRenderAudioPasses(1, output.data() + at));
      RefillAllStreamSounds();
    }
  }
  // The output from frame `from` on equals `frames` frames of the sound from its frame `offset` (wrapping when
  // `loop`), then silence up to `silentAfter` frames.
  void ExpectSound(const DecodedSound& d, int from, int frames, int offset = 0, bool loop = false) {
    for (int i = 0; i < frames; ++i) {
      int f = offset + i;
      if (loop) f %= d.Frames();
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(output[2 * static_cast<std::size_t>(from + i) + c], d.At(f, c))
            << "output frame " << from + i << " channel " << c << ", sound frame " << f;
    }
  }
  void ExpectSilence(int from, int to) {
    for (int i = from; i < to; ++i)
      for (int c = 0; c < 2; ++c) ASSERT_EQ(output[2 * static_cast<std::size_t>(i) + c], 0.0f) << "frame " << i;
  }
  SoundHandleRecord* Record(int h) { return GetSoundHandleRecord(h, 0); }
  std::vector<float> output;
};

TEST_F(SoundStreams, KindsTwoAndThreePlayTheDecodedPcmThenStop) {
  struct Case {
    const char* name;
    int kind;
    int channels;
    int directSound;
  };
  const Case cases[] = {{"kind 2, stereo", 2, 2, 0},         {"kind 3, stereo", 3, 2, 0},
                        {"kind 3, mono", 3, 1, 0},           {"DirectSound: kind 2, stereo", 2, 2, 1},
                        {"DirectSound: kind 3, mono", 3, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundSystem.ForceDirectSound = c.directSound;
    Start();
    output.clear();
    const int frames = 44100 * 2 + 777;  // two seconds: the buffer wraps twice
    DecodedSound d = AddOgg("long.ogg", c.channels, frames);
    int h = LoadStream("long.ogg", c.kind);
    ASSERT_GE(h, 0);
    EXPECT_EQ(1, Record(h)->Kind);
    EXPECT_EQ(frames, GetSoundSampleCount(h));
    EXPECT_EQ(frames * 1000 / 44100, GetSoundDurationMilliseconds(h));
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    int passes = frames / kPass + 30;
    Play(passes);
    ExpectSound(d, 0, frames);
    EXPECT_EQ(0, IsSoundHandlePlaying(h)) << "stopped once the cursor left the data";
    int tail = frames;
    while (tail < passes * kPass && output[2 * static_cast<std::size_t>(tail)] == 0.0f) ++tail;
    EXPECT_EQ(passes * kPass, tail) << "silence after the data";
    EXPECT_EQ(0, Record(h)->RefillActive) << "back at the start for the next play";
    // Played again it starts from the beginning.
    output.clear();
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 0));
    Play(10);
    ExpectSound(d, 0, 10 * kPass);
    EXPECT_EQ(0, DeleteHandle(h));
    EXPECT_EQ(0, TerminateSoundSystem());
  }
}

// ACM-coded files (ADPCM encoded by sox, MP3 by lame) stream like any other: the mixed output is the conversion's
// own PCM, which the ACM tests hold equal to sox's and libmpg123's decodes.
TEST_F(SoundStreams, AdpcmAndMp3FilesPlayAsStreams) {
  using namespace acm_fixtures;
  if (!RunTool("command -v sox") || !RunTool("command -v lame")) GTEST_SKIP() << "sox or lame is missing";
  TempDir dir;
  const int frames = 44100 + 4321;  // past one buffer of the stream
  struct Case {
    const char* name;
    const char* command;  // makes dir/coded from dir/in.wav
    int kind;
  };
  const Case cases[] = {
      {"MS ADPCM, kind 2", "sox IN -e ms-adpcm OUT.wav", 2},
      {"IMA ADPCM, kind 3", "sox IN -e ima-adpcm OUT.wav", 3},
      {"MP3, kind 2", "lame --quiet --noreplaygain -t -b 128 IN OUT.mp3", 2},
  };
  ASSERT_EQ(0, InitializeSoundDecoding());  // the ACM's module
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output.clear();
    WriteFile(dir / "in.wav", MakePcmWave(2, 44100, frames));
    std::string command = c.command;
    command.replace(command.find("IN"), 2, dir / "in.wav");
    command.replace(command.find("OUT"), 3, dir / "coded");
    ASSERT_TRUE(RunTool(command));
    const std::string coded = dir.path + (std::string(c.command).find(".mp3") != std::string::npos ? "/coded.mp3"
                                                                                                  : "/coded.wav");
    DecodedSound d = AddFile("coded", ReadFile(coded));
    ASSERT_GE(d.Frames(), frames);
    int h = LoadStream("coded", c.kind);
    ASSERT_GE(h, 0);
    EXPECT_EQ(1, Record(h)->Kind);
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    Play(d.Frames() / kPass + 20);
    ExpectSound(d, 0, d.Frames());
    EXPECT_EQ(0, IsSoundHandlePlaying(h));
    EXPECT_EQ(0, DeleteHandle(h));
  }
  EXPECT_EQ(0, TerminateSoundSystem());
  EXPECT_EQ(0, TerminateSoundDecoding());
}

TEST_F(SoundStreams, RepeatCountsPlayASourceAgainBeforeTheNext) {
  Start();
  DecodedSound a = AddOgg("a.ogg", 2, 9000);
  auto bFile = EncodeOggVorbisFixture({{2, 44100, 7000}});
  DecodedSound b = Decode(bFile);
  int h = LoadStream("a.ogg", 2);
  ASSERT_GE(h, 0);
  SoundLoadParams p{};
  GetSoundLoadParams(&p);
  ASSERT_EQ(0, AddStreamSourceFromMemory(&p, bFile.data(), static_cast<int>(bFile.size()), 2, h, 2, -1, 0));
  EXPECT_EQ(9000 + 7000, GetSoundSampleCount(h)) << "the length counts each source once";
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  Play((9000 + 3 * 7000) / kPass + 30);
  ExpectSound(a, 0, 9000);
  for (int round = 0; round < 3; ++round) ExpectSound(b, 9000 + round * 7000, 7000);
  ExpectSilence(9000 + 3 * 7000, 9000 + 3 * 7000 + kPass);
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
}

TEST_F(SoundStreams, LoopingPlaysTheListWithoutAGapAndItsPositionFallsBackAtTheLoop) {
  Start();
  const int frames = 22050 + 123;  // half a second: shorter than the 0.75-second lead
  DecodedSound d = AddOgg("loop.ogg", 2, frames);
  int h = LoadStream("loop.ogg", 2);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, PlaySoundHandle(h, 3, 1));
  std::vector<int> positions;
  for (int i = 0; i < 200; ++i) {
    Play(1);
    positions.push_back(GetSoundPlayPositionMilliseconds(h));
  }
  ExpectSound(d, 0, 200 * kPass, 0, true);
  EXPECT_EQ(1, IsSoundHandlePlaying(h));
  int fallbacks = 0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    if (positions[i] < positions[i - 1]) ++fallbacks;
    EXPECT_LE(positions[i], frames * 1000 / 44100) << i;
  }
  EXPECT_EQ(200 * kPass / frames, fallbacks) << "the position falls back once per round";
  // Stopped halfway and played with top flag 0 it resumes where it stopped.
  ASSERT_EQ(0, StopSoundHandle(h));
  Play(3);
  ExpectSilence(200 * kPass, 203 * kPass);
  ASSERT_EQ(0, PlaySoundHandle(h, 3, 0));
  Play(20);
  ExpectSound(d, 203 * kPass, 20 * kPass, 200 * kPass, true);
  EXPECT_EQ(-1, PlaySoundHandle(h, 3, 0)) << "already playing, no top flag";
}

TEST_F(SoundStreams, ThreeSourcesPlayInTurnAndTheRefusalsAreLogged) {
  Start();
  DecodedSound a = AddOgg("a.ogg", 2, 30000);
  auto bFile = EncodeOggVorbisFixture({{2, 44100, 20000}});
  auto cFile = EncodeOggVorbisFixture({{2, 44100, 15000}});
  DecodedSound b = Decode(bFile);
  DecodedSound c = Decode(cFile);
  auto monoFile = EncodeOggVorbisFixture({{1, 44100, 1000}});
  int h = LoadStream("a.ogg", 2);
  ASSERT_GE(h, 0);
  SoundLoadParams p{};
  GetSoundLoadParams(&p);
  ASSERT_EQ(0, InitializeLog());
  EXPECT_EQ(-1, AddStreamSourceFromMemory(&p, monoFile.data(), static_cast<int>(monoFile.size()), 0, h, 2, -1, 0));
  ASSERT_EQ(0, AddStreamSourceFromMemory(&p, bFile.data(), static_cast<int>(bFile.size()), 0, h, 2, -1, 0));
  ASSERT_EQ(0, AddStreamSourceFromMemory(&p, cFile.data(), static_cast<int>(cFile.size()), 0, h, 3, -1, 0));
  EXPECT_EQ(-1, AddStreamSourceFromMemory(&p, bFile.data(), static_cast<int>(bFile.size()), 0, h, 2, -1, 0));
  EXPECT_EQ(30000 + 20000 + 15000, GetSoundSampleCount(h));
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  EXPECT_EQ(-1, AddStreamSourceFromMemory(&p, bFile.data(), static_cast<int>(bFile.size()), 0, h, 2, -1, 0));
  EXPECT_EQ(
      "フォーマットの違う音声データは同時に使うことは出来ません"
      "ＷＡＶファイルのストリームイメージのセットアップに失敗しました \r\n"
      "ストリーム風サウンドの制御データ領域がいっぱいです\r\n"
      "ＷＡＶファイルのストリームイメージのセットアップに失敗しました \r\n"
      "既に再生中のストリームサウンドデータにデータを追加しようとしました\r\n"
      "ＷＡＶファイルのストリームイメージのセットアップに失敗しました \r\n",
      ReadLog());
  Play(65000 / kPass + 30);
  ExpectSound(a, 0, 30000);
  ExpectSound(b, 30000, 20000);
  ExpectSound(c, 50000, 15000);
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
  // A whole sound takes no stream source.
  int whole = LoadSoundFile("a.ogg", 1, -1);
  ASSERT_GE(whole, 0);
  EXPECT_EQ(-1, AddStreamSourceFromMemory(&p, bFile.data(), static_cast<int>(bFile.size()), 0, whole, 2, -1, 0));
}

// The refill rule with the buffer's cursor set by hand (memory-only buffers do not move by themselves), 44100 Hz
// 16-bit stereo: S 176400, eighth 22048, first fill and lead 132300. The bytes written are the source's PCM.
TEST_F(SoundStreams, RefillRuleCaseByCase) {
  Start(1);
  auto file = WaveFile(2, 44100, 44100 * 3);
  DecodedSound d = AddFile("w.wav", file);
  int h = LoadStream("w.wav", 2);
  ASSERT_GE(h, 0);
  SoundHandleRecord* r = Record(h);
  SoundBuffer* b = &r->Buffers[0];
  EXPECT_EQ(176400, r->StreamBufferSize);
  EXPECT_EQ(132300, r->WriteCursor) << "primed";
  EXPECT_EQ(0, r->GuardPosition);
  EXPECT_EQ(0, RefillStreamSound(h, 0));
  EXPECT_EQ(132300, r->WriteCursor) << "not playing: nothing more";
  ASSERT_EQ(0, StartSoundBuffer(b, 1));

  struct Case {
    const char* name;
    int w, g, p;
    int result;
    int newW, newG;
  };
  const Case cases[] = {
      {"below the measure", 132300, 0, 100000, 0, 132300 + 34108, 166408 - 132300},
      {"enough queued: one eighth", 132300, 0, 10000, 0, 154348, 22048},
      {"wrapped, cursor outside the guard", 20000, 64100, 30000, -1, 20000, 64100},
      {"wrapped, cursor inside", 20000, 64100, 170000, 0, 20000 + 39964, 20000 + 39964 - 132300 + 176400},
  };
  int bytesWritten = 132300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->WriteCursor = c.w;
    r->GuardPosition = c.g;
    ASSERT_EQ(0, SetSoundBufferPosition(b, static_cast<K_DWORD>(c.p)));
    r->LastPlayPosition = c.p;
    EXPECT_EQ(c.result, RefillStreamSound(h, 0));
    EXPECT_EQ(c.newW, r->WriteCursor);
    EXPECT_EQ(c.newG, r->GuardPosition);
    int n = (c.newW - c.w + 176400) % 176400;
    // The bytes at the old write cursor continue the source where the last refill ended.
    const K_BYTE* data = b->WaveData->Data;
    for (int i = 0; i < n; i += 4) {
      int frame = (bytesWritten + i) / 4;
      std::size_t at = static_cast<std::size_t>((c.w + i) % 176400);
      auto sample = static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
      ASSERT_EQ(d.Samples[2 * static_cast<std::size_t>(frame)], sample) << "byte " << i;
    }
    bytesWritten += n;
  }
}

TEST_F(SoundStreams, DataEndingAtTheCursorIsOverOnceTheCursorMoves) {
  Start(1);
  auto file = WaveFile(2, 44100, 1000);
  AddFile("s.wav", file);
  int h = LoadStream("s.wav", 2);
  ASSERT_GE(h, 0);
  SoundHandleRecord* r = Record(h);
  SoundBuffer* b = &r->Buffers[0];
  ASSERT_EQ(1, r->DataEnded) << "the whole source fit in the first fill";
  ASSERT_EQ(0, StartSoundBuffer(b, 1));
  // The data ended exactly where the cursor stands.
  r->PlayPositionAtDataEnd = 4000;
  r->DataEndWritePosition = 4000;
  r->WriteCursor = 4000;
  r->GuardPosition = 4000 - 132300 + 176400;
  ASSERT_EQ(0, SetSoundBufferPosition(b, 4000));
  r->LastPlayPosition = 4000;
  EXPECT_EQ(0, RefillStreamSound(h, 0));
  EXPECT_EQ(1, IsSoundHandlePlaying(h)) << "the cursor has not moved: silence is written";
  ASSERT_EQ(0, SetSoundBufferPosition(b, 4004));
  EXPECT_EQ(0, RefillStreamSound(h, 0));
  EXPECT_EQ(0, IsSoundHandlePlaying(h)) << "over once it moved on";
  EXPECT_EQ(0, r->RefillActive);
}

TEST_F(SoundStreams, ALockThatFailsWritesNothing) {
  Start(1);
  AddFile("w.wav", WaveFile(2, 44100, 44100 * 2));
  int h = LoadStream("w.wav", 2);
  ASSERT_GE(h, 0);
  SoundHandleRecord* r = Record(h);
  SoundBuffer* b = &r->Buffers[0];
  ASSERT_EQ(0, StartSoundBuffer(b, 1));
  int position = r->SourcePosition;
  // A write cursor past the buffer's end cannot be locked.
  r->WriteCursor = 176400 + 400;
  r->GuardPosition = 100;
  ASSERT_EQ(0, SetSoundBufferPosition(b, 50000));
  r->LastPlayPosition = 50000;
  EXPECT_EQ(-1, RefillStreamSound(h, 0));
  EXPECT_EQ(176400 + 400, r->WriteCursor);
  EXPECT_EQ(position, r->SourcePosition) << "nothing decoded";
}

TEST_F(SoundStreams, SharedBufferIsTakenOverAndOutlivesItsOwner) {
  Start();
  DecodedSound a = AddOgg("a.ogg", 2, 44100);
  DecodedSound b = AddOgg("b.ogg", 2, 44100);
  int ha = LoadStream("a.ogg", 2);
  ASSERT_GE(ha, 0);
  int hb = LoadStream("b.ogg", 2, ha);
  ASSERT_GE(hb, 0);
  EXPECT_EQ(ha, Record(hb)->SharedBufferSource);
  EXPECT_EQ(1, Record(ha)->SharerCount);
  EXPECT_FALSE(Record(hb)->Buffers[0].Valid) << "no buffer of its own";
  ASSERT_EQ(0, PlaySoundHandle(ha, 1, 1));
  Play(10);
  ExpectSound(a, 0, 10 * kPass);
  ASSERT_EQ(0, PlaySoundHandle(hb, 1, 1));
  EXPECT_EQ(0, IsSoundHandlePlaying(ha)) << "taken over: the first stream stopped";
  Play(20);
  // The take-over starts the second stream at the buffer's start; the first one's queued chunk may still end its
  // last pass, so the comparison starts one pass later.
  ExpectSound(b, 11 * kPass, 19 * kPass, kPass);
  ASSERT_EQ(0, StopSoundHandle(hb));
  EXPECT_EQ(0, IsSoundHandlePlaying(hb));

  // The owner deleted while its buffer is shared stays until the sharer goes.
  int live = HandleTypeManagers[kSoundHandleType].LiveCount;
  EXPECT_EQ(0, DeleteHandle(ha));
  EXPECT_EQ(live, HandleTypeManagers[kSoundHandleType].LiveCount);
  EXPECT_EQ(1, Record(ha)->DeletePending);
  ASSERT_EQ(0, PlaySoundHandle(hb, 1, 1)) << "the sharer still plays through the owner's buffer";
  Play(2);
  EXPECT_EQ(0, DeleteHandle(hb));
  EXPECT_EQ(live - 2, HandleTypeManagers[kSoundHandleType].LiveCount) << "both records went";

  // Shut-down with a sharer and its owner alive deletes both (the fixture checks that nothing is left).
  int hc = LoadStream("a.ogg", 2);
  int hd = LoadStream("b.ogg", 2, hc);
  ASSERT_GE(hd, 0);
  ASSERT_EQ(0, DeleteHandle(hc));
  EXPECT_EQ(0, TerminateSoundSystem());
}

TEST_F(SoundStreams, WholeSoundsOfMoreThanThreeMinutesBecomeStreams) {
  Start();
  struct Case {
    const char* name;
    int frames;  // at 11025 Hz, mono 8-bit: 11025 bytes a second
    int kind;
  };
  const Case cases[] = {{"181 seconds", 11025 * 181, 1}, {"180.9 seconds", 11025 * 180 + 11000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySoundFiles::Files()["C:\\snd\\long.wav"] = WaveFile(1, 11025, c.frames, 8);
    SoundLoadParams p{};
    GetSoundLoadParams(&p);
    int h = LoadSoundFileWithParams(&p, "long.wav", 3, -1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(c.kind, Record(h)->Kind);
    EXPECT_EQ(c.kind == 1 ? 2 : 0, p.Kind) << "the caller's record tells";
    EXPECT_EQ(c.frames, GetSoundSampleCount(h));
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    Play(5);
    EXPECT_EQ(1, IsSoundHandlePlaying(h));
    EXPECT_EQ(0, DeleteHandle(h));
  }
}

TEST_F(SoundStreams, PlayTypeZeroFromASecondThreadReturnsAtTheEnd) {
  Start();
  AddOgg("w.ogg", 2, 30000);
  int h = LoadStream("w.ogg", 2);
  ASSERT_GE(h, 0);
  std::atomic<bool> done{false};
  std::thread player([&] {
    EXPECT_EQ(0, PlaySoundHandle(h, 0, 1));
    done = true;
  });
  int passes = 0;
  // The test thread is the mixer and the worker; the player waits in its own loop. The passes go on until it
  // returns, however late its thread starts: a cap on them would stop the mixing before a late start's sound ends
  // and leave the player waiting for ever.
  while (!done.load()) {
    K_TestRenderAudioPasses(1, nullptr);
    RefillAllStreamSounds();
    ++passes;
  }
  player.join();
  EXPECT_GE(passes, 30000 / kPass) << "returned only after the data played";
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
}

TEST_F(SoundStreams, AFileThatShrinksWhilePlayingEndsItsData) {
  Start();
  struct Case {
    const char* name;
    std::size_t keep;  // bytes the file keeps
  };
  for (Case c : {Case{"header only", 44}, Case{"nothing", 0}}) {
    SCOPED_TRACE(c.name);
    output.clear();
    MemorySoundFiles::Files()["C:\\snd\\w.wav"] = WaveFile(2, 44100, 44100 * 3);
    int h = LoadStream("w.wav", 3);
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, PlaySoundHandle(h, 3, 1));
    Play(5);
    MemorySoundFiles::Files()["C:\\snd\\w.wav"].resize(c.keep);  // the open file loses its data
    Play(300);
    EXPECT_EQ(0, IsSoundHandlePlaying(h)) << "a loop of nothing ends";
    // After what was decoded before the cut, silence: the last second is silent.
    for (std::size_t i = output.size() - 44100 * 2; i < output.size(); ++i) ASSERT_EQ(0.0f, output[i]) << i;
    EXPECT_EQ(0, DeleteHandle(h));
  }
}

}  // namespace
