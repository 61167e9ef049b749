// The sound buffer layer and buffer creation: the shared PCM block, lock spans, widening, the voice feeder's
// chunks, volumes, pan, frequency, shared data and the memory-only mode.
#include <cfloat>
#include <cmath>
#include <memory>

#include "AudioPcmHelpers.h"
#include "SoundSystemFixture.h"

namespace {

// Drives the buffer layer directly on zero-filled SoundBuffer records rather than through handles.
// Make builds a description for a PCM format and byte count and calls SetUpSoundBuffer, or passes
// a source buffer with no description so the new buffer duplicates it. TearDown destroys and frees
// every record NewBuffer handed out before the fixture's own teardown, so a test that frees
// records itself must clear buffers_. StartSound sets MemoryOnly before initializing, since that
// mode decides whether buffers get a voice at all. Tests then inspect the shared WaveDataBlock,
// the feeder's QueuedTo and the rendered floats.
constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

class SoundBufferLayer : public SoundSystemFixture {
 protected:
  void StartSound(int memoryOnly) {
    SoundSystem.MemoryOnly = memoryOnly;
    ASSERT_EQ(0, InitializeSoundSystem());
  }
  // A zero-filled record, as the handle records hold them.
  SoundBuffer* NewBuffer() {
    auto* raw = static_cast<SoundBuffer*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(SoundBuffer))));
    buffers_.push_back(raw);
    return raw;
  }
  int Make(SoundBuffer* b, K_WAVEFORMATEX format, K_DWORD bytes, SoundBuffer* source = nullptr) {
    // The format is kept in a member so the pointer in the description stays valid during setup.
    format_ = format;
    K_DSBUFFERDESC desc{36, 0x80E2, bytes, 0, &format_, {}};
    return SetUpSoundBuffer(b, source == nullptr ? &desc : nullptr, source, 0);
  }
  void TearDown() override {
    for (SoundBuffer* b : buffers_) {
      DestroySoundBuffer(b);
      FreeMemory(b);
    }
    buffers_.clear();
    SoundSystemFixture::TearDown();
  }
  std::vector<SoundBuffer*> buffers_;
  K_WAVEFORMATEX format_{};
};

TEST_F(SoundBufferLayer, WaveDataBlockLayout) {
  // Sizes 0, 1, 15, 16 and 1001 test the alignment padding on both sides of a 16-byte boundary and
  // at an odd length.
  for (K_UINT size : {0u, 1u, 15u, 16u, 1001u}) {
    for (int widened : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " widened " << widened);
      WaveDataBlock* w = AllocateWaveData(size, widened);
      ASSERT_NE(nullptr, w);
      auto base = reinterpret_cast<std::uintptr_t>(w);
      auto data = reinterpret_cast<std::uintptr_t>(w->Data);
      // The data starts 16-byte aligned after the header, with less than 32 bytes of padding.
      EXPECT_EQ(0u, data % 16);
      EXPECT_GE(data, base + sizeof(WaveDataBlock));
      EXPECT_LT(data, base + sizeof(WaveDataBlock) + 32);
      EXPECT_EQ(1, w->ReferenceCount.load());
      EXPECT_EQ(size, w->Size);
      std::memset(w->Data, 0xAB, size);  // the sanitizer checks that both areas lie inside the allocation
      if (widened) {
        auto copy = reinterpret_cast<std::uintptr_t>(w->WidenedCopy);
        EXPECT_EQ(0u, copy % 16);
        // The widened copy starts at the first 16-byte boundary at or past the end of the data and
        // holds 2 * size bytes.
        EXPECT_GE(copy, data + size);
        EXPECT_LT(copy, data + size + 16);
        std::memset(w->WidenedCopy, 0xCD, 2 * size);
      } else {
        EXPECT_EQ(nullptr, w->WidenedCopy);
      }
      ReleaseWaveData(w);
    }
  }
}

TEST_F(SoundBufferLayer, LockSpansInWholeFrames) {
  StartSound(1);
  SoundBuffer* b = NewBuffer();
  ASSERT_EQ(0, Make(b, Pcm(2, 16), 4000));  // 1000 frames of 4 bytes
  struct Case {
    const char* name;
    K_DWORD offset, count;
    int result;
    K_DWORD part1Offset, part1Bytes, part2Bytes;
  };
  // For the first case, 970 frames is offset 3880: 120 bytes fit before the 4000-byte end and the
  // other 280 wrap to the start. An offset of 42 is rounded down to 40, a count past the length is
  // cut to 4000 bytes in all, and an offset at the end is refused.
  const Case cases[] = {
      {"30 frames before the end wrap 70", 970 * 4, 100 * 4, 0, 970 * 4, 30 * 4, 70 * 4},
      {"whole buffer", 0, 4000, 0, 0, 4000, 0},
      {"offset off a frame", 10 * 4 + 2, 8, 0, 40, 8, 0},
      {"count past the length", 0, 5000, 0, 0, 4000, 0},
      {"count past the length from the middle", 2000, 9000, 0, 2000, 2000, 2000},
      {"offset at the end", 4000, 4, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p1 = nullptr;
    // A non-null start value shows that the second pointer is written as null when nothing wraps.
    void* p2 = reinterpret_cast<void*>(1);
    K_DWORD b1 = 0, b2 = 0;
    ASSERT_EQ(c.result, LockSoundBuffer(b, c.offset, c.count, &p1, &b1, &p2, &b2));
    if (c.result != 0) continue;
    EXPECT_EQ(b->WaveData->Data + c.part1Offset, p1);
    EXPECT_EQ(c.part1Bytes, b1);
    EXPECT_EQ(c.part2Bytes, b2);
    EXPECT_EQ(c.part2Bytes == 0 ? nullptr : static_cast<void*>(b->WaveData->Data), p2);
    EXPECT_EQ(0, UnlockSoundBuffer(b, p1, b1, p2, b2));
  }
}

TEST_F(SoundBufferLayer, MonoIsWidenedAtEveryDepthAndPlaysOnBothSides) {
  StartSound(0);
  struct Case {
    int bits;
    std::vector<K_BYTE> sample;
    float value;
  };
  // 8-bit PCM is unsigned around 128, so 0xC0 = 192 gives (192 - 128) / 128 = 0.5. The other
  // depths are signed little-endian: 0xC00000 of 24 bits gives -0.5, and 0x20000000 of 32 bits
  // gives 0.25.
  const Case cases[] = {
      {8, {0xC0}, 0.5f},
      {16, {0x34, 0x12}, 0x1234 / 32768.0f},
      {24, {0x00, 0x00, 0xC0}, -0.5f},
      {32, {0x00, 0x00, 0x00, 0x20}, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    SoundBuffer* b = NewBuffer();
    const K_DWORD frames = kPass;
    const K_DWORD k = static_cast<K_DWORD>(c.bits / 8);
    ASSERT_EQ(0, Make(b, Pcm(1, c.bits), frames * k));
    EXPECT_EQ(2, b->VoiceChannels);
    ASSERT_NE(nullptr, b->WaveData->WidenedCopy);
    void* p1 = nullptr;
    void* p2 = nullptr;
    K_DWORD b1 = 0, b2 = 0;
    ASSERT_EQ(0, LockSoundBuffer(b, 0, frames * k, &p1, &b1, &p2, &b2));
    for (K_DWORD i = 0; i < frames; ++i) std::memcpy(static_cast<K_BYTE*>(p1) + i * k, c.sample.data(), k);
    ASSERT_EQ(0, UnlockSoundBuffer(b, p1, b1, p2, b2));
    // Unlocking writes each mono sample twice into the widened copy, once per side; the last frame
    // of the copy starts at (frames - 1) * 2k.
    for (K_DWORD half = 0; half < 2; ++half)
      EXPECT_EQ(0, std::memcmp(b->WaveData->WidenedCopy + (frames - 1) * 2 * k + half * k, c.sample.data(), k));
    ASSERT_EQ(0, StartSoundBuffer(b, 0));
    // One pass is exactly the buffer's length, so its first and last output samples carry the
    // value and the next pass is silent.
    auto out = Render(1);
    EXPECT_EQ(c.value, out[0]);
    EXPECT_EQ(c.value, out[1]);
    EXPECT_EQ(c.value, out[2 * kPass - 1]);
    auto after = Render(1);
    EXPECT_EQ(0.0f, after[0]);
    EXPECT_EQ(0, b->Playing.load()) << "the data ran out and the voice stopped";
  }
}

TEST_F(SoundBufferLayer, FeederHandsOverChunksOfAtMostOneSixtiethSecond) {
  StartSound(0);
  SoundBuffer* b = NewBuffer();
  ASSERT_EQ(0, Make(b, Pcm(2, 16), 44100 * 4));  // one second
  struct Step {
    const char* name;
    K_UINT request;
    K_UINT queuedTo;
    int playing;
  };
  b->Playing = 1;
  // Chunks are 735 frames, 1/60 s at 44100 Hz, or fewer when less is asked. A 736-frame request
  // takes two full chunks and ends at 100 + 1470 = 1570 frames. 60 more chunks would pass 44100,
  // so queuing stops at the end and the one-shot voice stops.
  const Step steps[] = {
      {"fewer bytes than a frame", 3, 0, 1},
      {"a request below one chunk", 100 * 4, 100, 1},
      {"the chunk completing a request ends past it", 735 * 4 + 4, 100 + 735 * 2, 1},
      {"1/60 second per chunk up to the end, where the voice stops", 60 * 735 * 4, 44100, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    b->Voice->FlushSourceBuffers();  // keeps the voice's queue below its limit
    b->Callback->OnVoiceProcessingPassStart(s.request);
    EXPECT_EQ(s.queuedTo, b->QueuedTo.load());
    EXPECT_EQ(s.playing, b->Playing.load());
  }
  b->Playing = 1;
  // QueuedTo is already at the end of the data, so even a one-frame request stops a one-shot
  // buffer.
  b->Callback->OnVoiceProcessingPassStart(4);
  EXPECT_EQ(0, b->Playing.load()) << "a one-shot buffer stops at the end of its data";
  K_DWORD status = 7;
  EXPECT_EQ(0, GetSoundBufferStatus(b, &status));
  EXPECT_EQ(0u, status);

  b->Loop = 1;
  b->Playing = 1;
  b->Voice->FlushSourceBuffers();
  b->Callback->OnVoiceProcessingPassStart(10 * 4);
  // QueuedTo starts at the end of the data, so the looping buffer wraps to frame 0 and queues the
  // 10 frames asked for.
  EXPECT_EQ(10u, b->QueuedTo.load()) << "a looping buffer wraps to frame 0";
  EXPECT_EQ(1, b->Playing.load());
  // The render lets the flushed chunks report their end.
  K_TestRenderAudioPasses(1, nullptr);  // the flushed chunks report their end

  // Chunks are 735 frames at 44100 Hz: a voice holding 64 chunks refuses the 65th, which shows their size.
  SoundBuffer* twoSeconds = NewBuffer();
  ASSERT_EQ(0, Make(twoSeconds, Pcm(2, 16), 2 * 44100 * 4));
  twoSeconds->Callback->OnVoiceProcessingPassStart(70 * 735 * 4);
  EXPECT_EQ(64u * 735, twoSeconds->QueuedTo.load());

  // A looping buffer of no frame hands over nothing and the feeder returns.
  SoundBuffer* empty = NewBuffer();
  ASSERT_EQ(0, Make(empty, Pcm(2, 16), 0));
  empty->Loop = 1;
  empty->Callback->OnVoiceProcessingPassStart(4000);
  // With zero frames the feeder returns instead of wrapping again and again.
  EXPECT_EQ(0u, empty->QueuedTo.load());
}

TEST_F(SoundBufferLayer, PlayPositionFollowsFinishedChunksAndSetPositionFlushes) {
  StartSound(0);
  SoundBuffer* b = NewBuffer();
  ASSERT_EQ(0, Make(b, Pcm(2, 16), 44100 * 4));
  ASSERT_EQ(0, StartSoundBuffer(b, 0));
  K_TestRenderAudioPasses(3, nullptr);
  K_DWORD play = 0, write = 0;
  ASSERT_EQ(0, GetSoundBufferPosition(b, &play, &write));
  // The play position counts bytes of finished chunks: three passes of 4-byte frames; the write
  // position matches it.
  EXPECT_EQ(3u * kPass * 4, play);
  EXPECT_EQ(play, write);
  ASSERT_EQ(0, HaltSoundBuffer(b, 0));
  // Offset 4003 is rounded down to frame 1000 and flushes what was queued.
  ASSERT_EQ(0, SetSoundBufferPosition(b, 1000 * 4 + 3));
  EXPECT_EQ(1000u, b->QueuedTo.load());
  ASSERT_EQ(0, StartSoundBuffer(b, 0));
  K_TestRenderAudioPasses(1, nullptr);
  ASSERT_EQ(0, GetSoundBufferPosition(b, &play, nullptr));
  EXPECT_EQ((1000u + kPass) * 4, play);
}

TEST_F(SoundBufferLayer, VolumesPanAndFrequency) {
  StartSound(0);
  SoundBuffer* b = NewBuffer();
  ASSERT_EQ(0, Make(b, Pcm(2, 16), kPass * 4));
  // 16384 / 32768 gives 0.5 on both channels before volume and pan.
  std::vector<std::int16_t> s(2 * kPass, 16384);
  std::memcpy(b->WaveData->Data, s.data(), s.size() * 2);
  struct Case {
    int channel;
    int result;
  };
  // Channel indexes run from 0 to 7; -1 and 8 are refused.
  for (Case c : {Case{-1, -1}, Case{8, -1}, Case{7, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(c.result, SetSoundBufferChannelVolume(b, -600, c.channel));
  }
  // Pan is clamped to the range -10000 to 10000.
  for (auto [asked, kept] : {std::pair{-20000, -10000}, std::pair{12000, 10000}, std::pair{-3000, -3000}}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(0, SetSoundBufferPan(b, asked));
    EXPECT_EQ(kept, b->Pan);
  }
  ASSERT_EQ(0, StartSoundBuffer(b, 0));
  auto out = Render(1);
  // Volumes are in hundredths of a decibel: -600 is -6 dB, a gain of 10^-0.3. A pan of -3000
  // lowers the right side by 30 dB, a gain of 10^-1.5.
  EXPECT_NEAR(0.5f * std::pow(10.0f, -0.3f), out[0], 1e-6);                    // volume[0] -600
  EXPECT_NEAR(0.5f * std::pow(10.0f, -1.5f), out[1], 1e-6);                    // pan -3000 on the right
  for (int f : {0, -1}) {
    SCOPED_TRACE(f);
    // Zero and -1 both store -1 and keep the ratio at 1.
    EXPECT_EQ(0, SetSoundBufferFrequency(b, f));
    EXPECT_EQ(-1, b->Frequency);
    float r = 0;
    b->Voice->GetFrequencyRatio(&r);
    EXPECT_EQ(1.0f, r);
  }
  // 22050 Hz against 44100 Hz gives a ratio of 0.5.
  EXPECT_EQ(0, SetSoundBufferFrequency(b, 22050));
  float r = 0;
  b->Voice->GetFrequencyRatio(&r);
  EXPECT_EQ(0.5f, r);
  // Zero gain maps to -FLT_MAX rather than an infinity; other gains follow 20 * log10, so 0.1 is
  // -20 dB.
  EXPECT_EQ(-FLT_MAX, GainToDecibel(0.0f));
  EXPECT_FLOAT_EQ(-20.0f, GainToDecibel(0.1f));
  EXPECT_FLOAT_EQ(0.1f, DecibelToGain(-20.0f));
}

TEST_F(SoundBufferLayer, DuplicatesShareTheBlockAndTakeOverTheirSource) {
  for (int memoryOnly : {1, 0}) {
    SCOPED_TRACE(memoryOnly);
    StartSound(memoryOnly);
    int blocks = GetAllocatedBlockCount();
    SoundBuffer* a = NewBuffer();
    SoundBuffer* b = NewBuffer();
    SoundBuffer* c = NewBuffer();
    ASSERT_EQ(0, Make(a, Pcm(1, 16), 2000));
    SetSoundBufferPan(a, -3000);
    SetSoundBufferChannelVolume(a, -500, 1);
    // Without a description, setup shares the source's block, takes a reference and copies its
    // pan, volumes and length.
    ASSERT_EQ(0, Make(b, Pcm(1, 16), 0, a));
    ASSERT_EQ(0, Make(c, Pcm(1, 16), 0, a));
    EXPECT_EQ(-1, Make(c, Pcm(1, 16), 0, a)) << "a valid buffer is not set up again";
    EXPECT_EQ(a->WaveData, c->WaveData);
    EXPECT_EQ(3, a->WaveData->ReferenceCount.load());
    EXPECT_EQ(-3000, c->Pan);
    EXPECT_EQ(-500, c->Volume[1]);
    // 2000 bytes of mono 16-bit frames make 1000 frames.
    EXPECT_EQ(1000, c->Length);
    WaveDataBlock* shared = a->WaveData;
    DestroySoundBuffer(a);
    DestroySoundBuffer(b);
    // Destroying the source and one duplicate drops the count from 3 to 1, and c keeps the block.
    EXPECT_EQ(1, shared->ReferenceCount.load());
    EXPECT_EQ(-1, StartSoundBuffer(a, 0)) << "a destroyed buffer is invalid";
    DestroySoundBuffer(c);
    for (SoundBuffer* x : {a, b, c}) FreeMemory(x);
    // Cleared so TearDown does not destroy or free these records again.
    buffers_.clear();
    EXPECT_EQ(blocks, GetAllocatedBlockCount()) << "the last reference freed the block";
    TerminateSoundSystem();
  }
}

TEST_F(SoundBufferLayer, MemoryOnlyBuffersNeverAdvance) {
  StartSound(1);
  SoundBuffer* b = NewBuffer();
  ASSERT_EQ(0, Make(b, Pcm(2, 16), 4000));
  // In memory-only mode setup creates no voice, so start and halt only change the status and the
  // position stays at 0.
  EXPECT_EQ(nullptr, b->Voice);
  ASSERT_EQ(0, StartSoundBuffer(b, 1));
  K_DWORD status = 0;
  GetSoundBufferStatus(b, &status);
  EXPECT_EQ(1u, status);
  K_TestRenderAudioPasses(5, nullptr);
  K_DWORD play = 9;
  GetSoundBufferPosition(b, &play, nullptr);
  EXPECT_EQ(0u, play);
  ASSERT_EQ(0, HaltSoundBuffer(b, 1));
  GetSoundBufferStatus(b, &status);
  EXPECT_EQ(0u, status);
}

TEST_F(SoundBufferLayer, CreationRefusesWhatCannotPlay) {
  StartSound(0);
  struct Case {
    const char* name;
    K_WAVEFORMATEX format;
    int is3D;
  };
  const Case cases[] = {
      {"nine channels", Pcm(9, 16), 0},
      {"no channel", Pcm(0, 16), 0},
  };
  int blocks = GetAllocatedBlockCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundBuffer* b = NewBuffer();
    K_WAVEFORMATEX f = c.format;
    K_DSBUFFERDESC desc{36, 0x80E2, 1800, 0, &f, {}};
    // Nine channels and zero channels are both refused, and the failed setup leaves the record
    // invalid with no voice and no block.
    EXPECT_EQ(-1, SetUpSoundBuffer(b, &desc, nullptr, c.is3D));
    EXPECT_EQ(0, b->Valid.load());
    EXPECT_EQ(nullptr, b->Voice);
    EXPECT_EQ(nullptr, b->WaveData);
  }
  // The blocks left are the two zero-filled records from NewBuffer.
  EXPECT_EQ(blocks + 2, GetAllocatedBlockCount()) << "only the two records themselves remain";
  EXPECT_EQ(1, K_TestGetLiveAudioVoiceCount()) << "only the mastering voice";
}

}  // namespace
