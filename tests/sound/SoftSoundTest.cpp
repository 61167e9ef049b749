// Soft-sound players fed by a producer while they play, soft-sound data, and the capture file's header.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/Main/KvSoftSound.h"
#include "Library/Main/KvSoundNeighbours.h"
#include "SoundSystemFixture.h"

namespace {

// Frames rendered in one audio pass; player sizes and thresholds below are multiples of it, turned
// into bytes by the 4-byte frame of 16-bit stereo.
constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

// A 44100 Hz PCM format whose derived fields follow from the channel count and bit depth: stereo
// 16-bit gives nBlockAlign 4 and nAvgBytesPerSec 176400; cbSize stays 0 from the
// value-initialisation.
K_WAVEFORMATEX Pcm(int channels, int bits) {
  K_WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = static_cast<K_WORD>(channels);
  f.nSamplesPerSec = 44100;
  f.wBitsPerSample = static_cast<K_WORD>(bits);
  f.nBlockAlign = static_cast<K_WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = 44100u * f.nBlockAlign;
  return f;
}

// Byte i is (i * 7 + seed) mod 256, so neighbouring bytes differ and a byte written at the wrong
// place shows up; with the default seed the run starts 3, 10, 17.
std::vector<unsigned char> Pattern(int bytes, int seed = 3) {
  std::vector<unsigned char> v(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i) v[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + seed);
  return v;
}

// Reads a little-endian 32-bit field at `at`, folding bytes from the highest down: bytes 0x10,
// 0x00, 0x02, 0x00 give 0x00020010.
std::uint32_t U32(const std::string& s, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(at + i)]);
  return v;
}

class SoftSounds : public SoundSystemFixture {
 protected:
  // Every test starts with the sound system initialised on top of the base fixture's setup.
  void SetUp() override {
    SoundSystemFixture::SetUp();
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  void PlayFedPlayer();
  void PlayIndexedFrames(int num, int den, int every, int lag);
  unsigned char* Bytes(SoftSoundRecord* r) { return r->Buffer.WaveData->Data; }
  // A player whose refill runs without its buffer playing, with its write position and play cursor placed.
  SoftSoundRecord* Placed(int channels, int bits, int size, int threshold, int w, int p) {
    K_WAVEFORMATEX f = Pcm(channels, bits);
    int h = MakeSoftSoundPlayer(&f, size, threshold);
    EXPECT_GE(h, 0);
    SoftSoundRecord* r = GetSoftSoundRecord(h);
    if (r == nullptr) return nullptr;
    // 0x55 marks every byte the refill has not touched, so the checks can tell untouched bytes
    // from data and silence.
    std::memset(Bytes(r), 0x55, static_cast<std::size_t>(size));
    r->Active = 1;
    r->WritePosition = w;
    EXPECT_EQ(0, SetSoundBufferPosition(&r->Buffer, static_cast<K_DWORD>(p)));
    return r;
  }
};

// Refill writes from the write position until it is twice the threshold ahead of the cursor: in
// the first case 0 + 2 * 8820 = 17640, so 17640 - 4000 = 13640 bytes; with the cursor at 3000 in a
// 4000-byte buffer the target 5000 wraps to 1000. When the ring runs short, EndMark is where the
// silence begins, e.g. 1000 + 400 = 1400.
TEST_F(SoftSounds, RefillWritesDataThenSilenceAheadOfTheCursor) {
  struct Case {
    const char* name;
    int channels, bits, size, threshold, w, p;
    int ringBytes;
    int claimedFrames;  // -1: what the ring holds
    // `written` counts the bytes changed from the write position on, `dataBytes` those taken from
    // the ring; a mark of -1 means no end is marked.
    int written, dataBytes, newW, mark;
  };
  const Case cases[] = {
      {"tops the queue up to twice the threshold", 2, 16, 176400, 8820, 4000, 0, 20000, -1, 13640, 13640, 17640, -1},
      {"a span across the buffer's end", 2, 16, 4000, 1000, 3600, 3000, 4000, -1, 1400, 1400, 1000, -1},
      {"a short ring gives what it holds, then silence with the end marked", 2, 16, 4000, 1000, 1000, 0, 400, -1,
       1000, 400, 2000, 1400},
      {"an empty ring writes 16-bit silence and marks the end", 2, 16, 4000, 1000, 1000, 0, 0, -1, 1000, 0, 2000,
       1000},
      {"an empty ring writes 8-bit silence", 1, 8, 4000, 1000, 1000, 0, 0, -1, 1000, 0, 2000, 1000},
      {"a write reaching the end wraps to 0", 2, 16, 4000, 1000, 3000, 2000, 0, -1, 1000, 0, 0, 3000},
      {"a cursor outside the span writes nothing", 2, 16, 4000, 1000, 1000, 2000, 400, -1, 0, 0, 1000, -1},
      {"a threshold of half the buffer stops a frame short of the cursor", 2, 16, 4000, 2000, 0, 0, 8000, -1, 3996,
       3996, 3996, -1},
      {"a count above what the ring holds gives silence, not old bytes", 2, 16, 4000, 1000, 1000, 0, 0, 250, 1000,
       0, 2000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftSoundRecord* r = Placed(c.channels, c.bits, c.size, c.threshold, c.w, c.p);
    ASSERT_NE(nullptr, r);
    std::vector<unsigned char> ring = Pattern(c.ringBytes);
    ASSERT_EQ(0, WriteSoftSoundPlayer(r->Header.Handle, ring.data(), c.ringBytes));
    // Claims frames the ring does not hold, to check that the refill writes silence for them
    // instead of stale ring bytes.
    if (c.claimedFrames >= 0) r->AvailableFrames = c.claimedFrames;
    const int available = r->AvailableFrames;
    ASSERT_EQ(0, RefillSoftSoundPlayer(&r->Header));
    EXPECT_EQ(c.newW, r->WritePosition);
    EXPECT_EQ(c.mark, r->EndMark);
    EXPECT_EQ(0, r->Starved);
    const int b = r->Format.nBlockAlign;
    // Every frame the count claimed and the refill took is consumed, found in the ring or not.
    const int taken = c.claimedFrames >= 0 ? c.written / b : c.dataBytes / b;
    EXPECT_EQ(available - taken, r->AvailableFrames);
    const unsigned char silence = c.bits == 8 ? 0x80 : 0;
    for (int i = 0; i < c.size; ++i) {
      // Adding c.size before the modulo keeps k non-negative; with w = 3600 in a 4000-byte buffer,
      // byte 0 lies 400 bytes on.
      int k = (i - c.w + c.size) % c.size;  // distance from the write position
      // Beyond `written` the byte must still be 0x55; inside, ring bytes come first in order, then
      // silence, which is 0x80 for unsigned 8-bit and 0 for 16-bit samples.
      unsigned char want = k >= c.written ? 0x55 : k < c.dataBytes ? ring[static_cast<std::size_t>(k)] : silence;
      ASSERT_EQ(want, Bytes(r)[i]) << "byte " << i;
    }
    DeleteHandle(r->Header.Handle);
  }
}

// Data that arrives after silence was queued goes where the silence begins (the mark), or at the
// cursor once the cursor has passed the mark, rather than after the queued silence.
TEST_F(SoftSounds, NewDataTakesThePlaceOfTheSilenceQueuedAfterTheData) {
  // 16-bit stereo, a buffer of 4000 bytes refilled at 1000.
  struct Case {
    const char* name;
    int w, p, mark, lastPlay, starved;
    int ringBytes;
    // `from` is where the refill must begin writing; the other fields follow the refill test
    // above.
    int from, written, dataBytes, newW, newMark;
  };
  const Case cases[] = {
      {"right after the data, up to what is queued", 2000, 0, 1000, 0, 0, 400, 1000, 1000, 400, 2000, 1400},
      {"right after the data, and on to twice the threshold", 1000, 0, 600, 0, 0, 4000, 600, 1400, 1400, 2000, -1},
      {"at the cursor once it passed the data's end", 3000, 2000, 0, 0, 1, 4000, 2000, 2000, 2000, 0, -1},
      {"at the cursor when it passes the end now", 3000, 2000, 1500, 1000, 0, 400, 2000, 2000, 400, 0, 2400},
      {"without data silence follows what is queued", 1000, 0, 600, 0, 0, 0, 1000, 1000, 0, 2000, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftSoundRecord* r = Placed(2, 16, 4000, 1000, c.w, c.p);
    ASSERT_NE(nullptr, r);
    r->EndMark = c.mark;
    r->LastPlay = c.lastPlay;
    r->Starved = c.starved;
    std::vector<unsigned char> ring = Pattern(c.ringBytes);
    ASSERT_EQ(0, WriteSoftSoundPlayer(r->Header.Handle, ring.data(), c.ringBytes));
    ASSERT_EQ(0, RefillSoftSoundPlayer(&r->Header));
    EXPECT_EQ(c.newW, r->WritePosition);
    EXPECT_EQ(c.newMark, r->EndMark);
    // Starved is expected cleared once data arrives or the mark is cleared, and otherwise left as
    // the case set it.
    EXPECT_EQ(c.newMark == -1 || c.dataBytes > 0 ? 0 : c.starved, r->Starved);
    // The ring keeps whatever the refill did not take, at 4 bytes per frame.
    EXPECT_EQ((c.ringBytes - c.dataBytes) / 4, r->AvailableFrames);
    for (int i = 0; i < 4000; ++i) {
      const int k = (i - c.from + 4000) % 4000;  // distance from where the refill began
      const unsigned char want = k >= c.written ? 0x55 : k < c.dataBytes ? ring[static_cast<std::size_t>(k)] : 0;
      ASSERT_EQ(want, Bytes(r)[i]) << "byte " << i;
    }
    DeleteHandle(r->Header.Handle);
  }
}

TEST_F(SoftSounds, StarvedWhenTheCursorPassesTheMarkAndBackWithNewData) {
  SoftSoundRecord* r = Placed(2, 16, 4000, 1000, 0, 0);
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(0, RefillSoftSoundPlayer(&r->Header));  // silence from 0: the mark at 0
  EXPECT_EQ(0, r->EndMark);
  EXPECT_EQ(2000, r->WritePosition);
  // Moving the cursor from 0 to 1000 passes the mark at 0, so the next refill reports starvation
  // and queues more silence up to 3000.
  ASSERT_EQ(0, SetSoundBufferPosition(&r->Buffer, 1000));
  ASSERT_EQ(0, RefillSoftSoundPlayer(&r->Header));
  EXPECT_EQ(1, r->Starved);
  EXPECT_EQ(0, r->EndMark);
  EXPECT_EQ(3000, r->WritePosition);
  // The new data goes at the cursor, in place of the silence queued there, not after it.
  std::vector<unsigned char> pcm = Pattern(2000);
  ASSERT_EQ(0, WriteSoftSoundPlayer(r->Header.Handle, pcm.data(), 2000));
  ASSERT_EQ(0, SetSoundBufferPosition(&r->Buffer, 2000));
  ASSERT_EQ(0, RefillSoftSoundPlayer(&r->Header));
  EXPECT_EQ(0, r->Starved);
  EXPECT_EQ(-1, r->EndMark);
  EXPECT_EQ(0, r->WritePosition);
  EXPECT_EQ(0, std::memcmp(Bytes(r) + 2000, pcm.data(), 2000));
  EXPECT_EQ(0, r->AvailableFrames);
}

// A player is made only for PCM (tag 1), a size of whole frames (4002 is not a multiple of 4) and
// a threshold from one frame up to half the buffer.
TEST_F(SoftSounds, PlayersAreRefusedOrMadeByTheirThreshold) {
  struct Case {
    const char* name;
    int tag, size, threshold;
    bool made;
  };
  const Case cases[] = {
      {"half the buffer", 1, 4000, 2000, true},      {"one frame", 1, 4000, 4, true},
      {"above half the buffer", 1, 4000, 2004, false}, {"no threshold", 1, 4000, 0, false},
      {"not PCM", 2, 4000, 1000, false},               {"a size of no whole frames", 1, 4002, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_WAVEFORMATEX f = Pcm(2, 16);
    f.wFormatTag = static_cast<K_WORD>(c.tag);
    int h = MakeSoftSoundPlayer(&f, c.size, c.threshold);
    EXPECT_EQ(c.made, h >= 0);
    if (h >= 0) DeleteHandle(h);
  }
}

TEST_F(SoftSounds, APlayerPlaysWhatTheProducerWritesThenSilenceOnEitherBackEnd) {
  // The sound system is torn down and brought up again with ForceDirectSound set, so the same
  // playback check runs on each back end.
  for (int directSound = 0; directSound < 2; ++directSound) {
    SCOPED_TRACE(directSound ? "DirectSound" : "XAudio2");
    ASSERT_EQ(0, TerminateSoundSystem());
    SoundSystem.ForceDirectSound = directSound;
    ASSERT_EQ(0, InitializeSoundSystem());
    PlayFedPlayer();
  }
}

void SoftSounds::PlayFedPlayer() {
  K_WAVEFORMATEX f = Pcm(2, 16);
  const int b = 4;
  // A buffer of 8 passes refilled at 2 passes, with 4-byte frames.
  int h = MakeSoftSoundPlayer(&f, 8 * kPass * b, 2 * kPass * b);
  ASSERT_GE(h, 0);
  // 37 frames past a whole pass, so the data ends inside a pass and the rest of that pass must be
  // silence.
  const int frames = 7 * kPass + 37;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 2);
  // The sample sequence stays within -10000..9999, so it fits int16.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 613) % 20000 - 10000);
  // Written in two pieces, the second while it plays, before the refill has run the ring dry.
  const int half = 5 * kPass;
  ASSERT_EQ(0, WriteSoftSoundPlayer(h, pcm.data(), half * b));
  ASSERT_EQ(0, SetSoftSoundPlayerActive(h, 1));
  std::vector<float> output;
  // Each pass renders one pass and then refills; 14 passes reach well past the 7 passes and 37
  // frames of data, so the tail must be silence.
  for (int pass = 0; pass < 14; ++pass) {
    if (pass == 1) {
      ASSERT_EQ(0, WriteSoftSoundPlayer(h, pcm.data() + half * 2, (frames - half) * b));
    }
    std::size_t at = output.size();
    output.resize(at + static_cast<std::size_t>(kPass) * 2);
    ASSERT_TRUE(K_TestRenderAudioPasses(1, output.data() + at));
    ASSERT_EQ(0, RefillAllSoftSoundPlayers());
  }
  for (int i = 0; i < 14 * kPass; ++i)
    for (int c = 0; c < 2; ++c) {
      // Each heard sample must be exactly the written sample divided by 32768, and 0 after the
      // last frame.
      float want = i < frames ? pcm[static_cast<std::size_t>(i) * 2 + c] / 32768.0f : 0.0f;
      ASSERT_EQ(want, output[static_cast<std::size_t>(i) * 2 + c]) << "frame " << i << " channel " << c;
    }
  // After the data and the queued silence have played, the player reports starvation.
  EXPECT_EQ(1, GetSoftSoundRecord(h)->Starved);
}

// A producer writing `num`/`den` of a pass's frames a pass, in a burst before every `every`-th pass, each frame
// carrying its own index (left: the index's low 14 bits + 1, right: the rest + 1, so that no frame is silent), then
// nothing while the rest drains.
// What is heard is checked frame by frame: silence, or exactly the next frame; and silence only once every frame
// written `lag` passes earlier has been heard (the player catches up at the cursor rather than behind silence).
void SoftSounds::PlayIndexedFrames(int num, int den, int every, int lag) {
  const int b = 4;
  K_WAVEFORMATEX f = Pcm(2, 16);
  const int h = MakeSoftSoundPlayer(&f, 8 * kPass * b, 2 * kPass * b);
  ASSERT_GE(h, 0);
  // Deleted however the case ends, so that it is not heard in the next one.
  struct Deleted {
    int Handle;
    ~Deleted() { DeleteHandle(Handle); }
  } deleted{h};
  ASSERT_EQ(0, SetSoftSoundPlayerActive(h, 1));
  constexpr int kFeedPasses = 80;
  constexpr int kDrainPasses = 80;
  long long produced = 0;
  long long next = 0;                // the index the next data frame must carry
  std::vector<long long> writtenBy;  // frames written before each pass
  std::vector<float> out(static_cast<std::size_t>(kPass) * 2);
  // After the feed passes the loop keeps rendering only while written frames remain unheard, for
  // at most kDrainPasses.
  for (int pass = 0; pass < kFeedPasses + kDrainPasses && (pass < kFeedPasses || next < produced); ++pass) {
    if (pass < kFeedPasses && pass % every == 0) {
      const long long target = static_cast<long long>(pass + every) * kPass * num / den;
      std::vector<std::int16_t> pcm;
      for (; produced < target; ++produced) {
        pcm.push_back(static_cast<std::int16_t>(produced % 16384 + 1));
        pcm.push_back(static_cast<std::int16_t>(produced / 16384 + 1));
      }
      // The byte count is the sample count times 2 for int16 samples; a burst with nothing new
      // writes 0 bytes.
      ASSERT_EQ(0, WriteSoftSoundPlayer(h, pcm.data(), static_cast<int>(pcm.size()) * 2));
    }
    // writtenBy[p] is the number of frames written before pass p rendered, which the silence check
    // uses `lag` passes later.
    writtenBy.push_back(produced);
    ASSERT_TRUE(K_TestRenderAudioPasses(1, out.data()));
    for (int i = 0; i < kPass; ++i) {
      // Rounding undoes the float conversion, so a written sample comes back as the same integer.
      const long left = std::lround(out[static_cast<std::size_t>(i) * 2] * 32768.0f);
      const long right = std::lround(out[static_cast<std::size_t>(i) * 2 + 1] * 32768.0f);
      if (left == 0 && right == 0) {
        // Silence is allowed only once every frame written `lag` passes earlier has been heard;
        // before pass `lag` nothing is due.
        const long long due = pass >= lag ? writtenBy[static_cast<std::size_t>(pass - lag)] : 0;
        ASSERT_GE(next, due) << "silence at pass " << pass << " frame " << i << " while frame " << next
                             << " waits";
        continue;
      }
      // Inverts the split of the index into the two channels.
      const long long heard = (left - 1) + 16384LL * (right - 1);
      ASSERT_EQ(next, heard) << "pass " << pass << " frame " << i;
      ++next;
    }
    ASSERT_EQ(0, RefillAllSoftSoundPlayers());
  }
  EXPECT_EQ(produced, next) << "every frame written is heard";
}

TEST_F(SoftSounds, FramesAreHeardOnceAndInOrderWhateverTheProducersRate) {
  struct Case {
    const char* name;
    int num, den, every;
  };
  const Case cases[] = {
      {"a quarter of the play rate", 1, 4, 1},
      {"half", 1, 2, 1},
      {"nine tenths", 9, 10, 1},
      {"the play rate", 1, 1, 1},
      {"three halves", 3, 2, 1},
      {"nine tenths in bursts every third pass", 9, 10, 3},
      {"the play rate in bursts every fifth pass", 1, 1, 5},
  };
  // Every rate runs on both back ends, each freshly initialised.
  for (int directSound = 0; directSound < 2; ++directSound) {
    ASSERT_EQ(0, TerminateSoundSystem());
    SoundSystem.ForceDirectSound = directSound;
    ASSERT_EQ(0, InitializeSoundSystem());
    // A DirectSound buffer is written from its write cursor, a pass ahead of its play cursor.
    const int lag = directSound ? 2 : 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (directSound ? "DirectSound, " : "XAudio2, ") << c.name);
      PlayIndexedFrames(c.num, c.den, c.every, lag);
    }
  }
}

// Pausing stops playing players and records in WasPlaying that they were playing; resuming
// restarts only those and leaves idle ones stopped.
TEST_F(SoftSounds, DeactivationPausesPlayingPlayersAndResumesOnlyThoseOfThemStillActive) {
  K_WAVEFORMATEX f = Pcm(2, 16);
  int playing = MakeSoftSoundPlayer(&f, 8 * kPass * 4, 2 * kPass * 4);
  int idle = MakeSoftSoundPlayer(&f, 8 * kPass * 4, 2 * kPass * 4);
  ASSERT_GE(playing, 0);
  ASSERT_GE(idle, 0);
  std::vector<unsigned char> pcm = Pattern(8 * kPass * 4);
  ASSERT_EQ(0, WriteSoftSoundPlayer(playing, pcm.data(), static_cast<int>(pcm.size())));
  ASSERT_EQ(0, SetSoftSoundPlayerActive(playing, 1));
  SoftSoundRecord* p = GetSoftSoundRecord(playing);
  SoftSoundRecord* q = GetSoftSoundRecord(idle);

  ASSERT_EQ(0, PauseAllSoftSoundPlayers(1));
  EXPECT_EQ(1, p->Paused);
  EXPECT_EQ(1, p->WasPlaying);
  EXPECT_EQ(0, p->Buffer.Playing.load());
  EXPECT_EQ(1, q->Paused);
  EXPECT_EQ(0, q->WasPlaying);
  // Prefilled with 1.0, so a render that left the output untouched would fail the silence check.
  std::vector<float> output(static_cast<std::size_t>(kPass) * 2, 1.0f);
  ASSERT_TRUE(K_TestRenderAudioPasses(1, output.data()));
  for (float v : output) ASSERT_EQ(0.0f, v);

  ASSERT_EQ(0, PauseAllSoftSoundPlayers(0));
  EXPECT_EQ(0, p->Paused);
  EXPECT_EQ(1, p->Buffer.Playing.load());
  EXPECT_EQ(0, q->Paused);
  EXPECT_EQ(0, q->Buffer.Playing.load());
  ASSERT_TRUE(K_TestRenderAudioPasses(1, output.data()));
  // The first left sample must be the first two pattern bytes read as a little-endian 16-bit
  // value, so playback resumes where it stopped.
  EXPECT_EQ(pcm[0] | (pcm[1] << 8), static_cast<int>(static_cast<std::uint16_t>(static_cast<std::int16_t>(
                                        output[0] * 32768.0f))));

  // A player made inactive while paused is not started again.
  ASSERT_EQ(0, PauseAllSoftSoundPlayers(1));
  ASSERT_EQ(0, SetSoftSoundPlayerActive(playing, 0));
  // The pause flags are set by hand, so that on resume the inactive state is the only reason left
  // not to start.
  p->Paused = 1;
  p->WasPlaying = 1;
  ASSERT_EQ(0, PauseAllSoftSoundPlayers(0));
  EXPECT_EQ(0, p->Paused);
  EXPECT_EQ(0, p->Buffer.Playing.load());
}

TEST_F(SoftSounds, ShutDownReleasesDataAndPlayersAndWritesTheCaptureHeader) {
  K_WAVEFORMATEX f = Pcm(2, 16);
  std::vector<unsigned char> pcm = Pattern(4000);
  ASSERT_GE(MakeSoftSoundData(&f, pcm.data(), 4000), 0);
  int player = MakeSoftSoundPlayer(&f, 8000, 2000);
  ASSERT_GE(player, 0);
  ASSERT_EQ(0, WriteSoftSoundPlayer(player, pcm.data(), 4000));
  ASSERT_EQ(0, SetSoftSoundPlayerActive(player, 1));
  ASSERT_GE(MakeSoftSoundData(&f, pcm.data(), 400), 0);

  char windowsCwd[K_MAX_PATH];
  ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof windowsCwd, windowsCwd));
  std::string base = folder_.substr(folder_.rfind('/') + 1);
  // The capture path is given in Windows form, built from the Windows current directory and the
  // fixture folder's last component, and read back through folder_.
  std::string path = std::string(windowsCwd) + "\\" + base + "\\cap.wav";
  ASSERT_EQ(0, OpenSoundCaptureFile(path.c_str()));
  // A second open is refused while a capture is open.
  EXPECT_EQ(-1, OpenSoundCaptureFile(path.c_str()));
  std::vector<std::int16_t> frames(2000);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int16_t>(i * 31);
  // 600 stereo frames are 2400 bytes and 400 more are 1600, 4000 data bytes in all.
  ASSERT_EQ(0, WriteSoundCaptureFrames(frames.data(), 600));
  ASSERT_EQ(0, WriteSoundCaptureFrames(frames.data() + 1200, 400));

  // Shutting down finishes the open capture, writing its header, so a later finish has nothing to
  // close.
  ASSERT_EQ(0, TerminateSoundSystem());
  EXPECT_EQ(-1, FinishSoundCaptureFile());  // no capture open any more
  std::string file = ReadWholeFile(folder_ + "/cap.wav");
  // The header is 46 bytes: RIFF size 4038 = 46 + 4000 - 8, an 18-byte fmt chunk that includes
  // cbSize, then the data chunk at 38.
  ASSERT_EQ(46u + 4000u, file.size());
  EXPECT_EQ("RIFF", file.substr(0, 4));
  EXPECT_EQ(4038u, U32(file, 4));
  EXPECT_EQ("WAVEfmt ", file.substr(8, 8));
  EXPECT_EQ(18u, U32(file, 16));
  // Format tag 1 in the low half, 2 channels in the high half; the field at 32 packs block align 4
  // with 16 bits per sample.
  EXPECT_EQ(0x00020001u, U32(file, 20));
  EXPECT_EQ(44100u, U32(file, 24));
  EXPECT_EQ(176400u, U32(file, 28));
  EXPECT_EQ(0x00100004u, U32(file, 32));
  EXPECT_EQ(0, file[36] | file[37]);
  EXPECT_EQ("data", file.substr(38, 4));
  EXPECT_EQ(4000u, U32(file, 42));
  EXPECT_EQ(0, std::memcmp(file.data() + 46, frames.data(), 2400));
  EXPECT_EQ(0, std::memcmp(file.data() + 46 + 2400, frames.data() + 1200, 1600));
}

TEST_F(SoftSounds, ACaptureHeaderThatCannotBeWrittenIsLoggedAndFails) {
  // A device that refuses every write: the frames and then the header are lost.
  ASSERT_EQ(0, OpenSoundCaptureFile("C:\\dev\\full"));
  std::vector<std::int16_t> frames(200, 5);
  // Both writes fail on this path, and the finish logs the header failure.
  EXPECT_EQ(-1, WriteSoundCaptureFrames(frames.data(), 100));
  EXPECT_EQ(-1, FinishSoundCaptureFile());
  EXPECT_NE(std::string::npos, ReadLog().find("サウンドキャプチャファイルのヘッダの書き込みに失敗しました\r\n"));
  // The capture is closed after the failed header write, so a second finish finds nothing open.
  EXPECT_EQ(-1, FinishSoundCaptureFile());  // closed all the same
}

}  // namespace
