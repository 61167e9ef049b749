// The audio family's mixer through its XAudio2 facades, in manual render: the voice contract step by step, sample
// formats, routing, the ratio clamp and exact sums.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "AudioPcmHelpers.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KX3DAudio.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Audio/KXAudio2Fx.h"
#include "Platform/Com/KCom.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Frames mixed in one render pass, as an int for loops and byte counts; at ratio 2 a pass needs
// 882 input frames, twice this.
constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

// Records what a voice reports; an optional hook runs inside the pass-start callback.
struct RecordingCallback final : K_IXAudio2VoiceCallback {
  std::vector<std::string> events;
  std::vector<K_UINT> requests;
  std::function<void(K_UINT)> onPassStart;
  std::function<void(void*)> onBufferEnd;
  void OnVoiceProcessingPassStart(K_UINT bytes) override {
    events.push_back("start");
    requests.push_back(bytes);
    if (onPassStart) onPassStart(bytes);
  }
  void OnVoiceProcessingPassEnd() override {}
  void OnStreamEnd() override {}
  void OnBufferStart(void*) override {}
  void OnBufferEnd(void* context) override {
    events.push_back("end " + std::to_string(reinterpret_cast<std::uintptr_t>(context)));
    if (onBufferEnd) onBufferEnd(context);
  }
  void OnLoopEnd(void*) override {}
  void OnVoiceError(void*, K_HRESULT) override {}
};

// Writes each sample as 16-bit little-endian; negatives come out in two's complement, -15000
// giving 0x68, 0xC5.
std::vector<K_BYTE> Pcm16(const std::vector<int>& samples) {
  std::vector<K_BYTE> b;
  for (int s : samples) {
    b.push_back(static_cast<K_BYTE>(s & 0xFF));
    b.push_back(static_cast<K_BYTE>((s >> 8) & 0xFF));
  }
  return b;
}

// A bytes of 0xFFFFFFFF means the whole vector; any other value claims that many bytes of it, as
// the 3-byte chunk below does. The buffer points into data, so the vector must outlive the voice's
// use of it.
K_XAUDIO2_BUFFER Chunk(const std::vector<K_BYTE>& data, std::uintptr_t context, K_UINT bytes = 0xFFFFFFFF) {
  K_XAUDIO2_BUFFER b{};
  b.AudioBytes = bytes == 0xFFFFFFFF ? static_cast<K_UINT>(data.size()) : bytes;
  b.pAudioData = data.data();
  b.pContext = reinterpret_cast<void*>(context);
  return b;
}

K_HRESULT Submit(K_IXAudio2SourceVoice* v, const std::vector<K_BYTE>& data, std::uintptr_t context,
                 K_UINT bytes = 0xFFFFFFFF) {
  K_XAUDIO2_BUFFER b = Chunk(data, context, bytes);
  return v->SubmitSourceBuffer(&b, nullptr);
}

// Every test here renders by hand: SetUp clears injected call results and turns on manual render
// before creating the engine and a 44100 Hz mastering voice, so passes run only when a test asks
// for them.
class AudioMixer : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestResetAudioCallResults();
    K_TestSetAudioManualRender(true);
    ASSERT_EQ(K_XAudio2Create(&engine, 0, K_XAUDIO2_ANY_PROCESSOR), K_S_OK);
    ASSERT_EQ(engine->CreateMasteringVoice(&master, 0, 44100, 0, nullptr, nullptr, K_AudioCategory_GameEffects),
              K_S_OK);
  }
  // Source voices go before the mastering voice and the engine, and the live voice count must then
  // be zero; a test that destroys a voice itself removes it from voices so it is not destroyed
  // twice.
  void TearDown() override {
    for (K_IXAudio2SourceVoice* v : voices) v->DestroyVoice();
    if (master != nullptr) master->DestroyVoice();
    if (engine != nullptr) engine->Release();
    EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
    K_TestSetAudioManualRender(false);
  }
  // Voices are recorded for TearDown; maxRatio caps the frequency ratio, as the clamp test shows.
  K_IXAudio2SourceVoice* MakeVoice(const K_WAVEFORMATEX& f, RecordingCallback* cb, float maxRatio = 2.0f) {
    K_IXAudio2SourceVoice* v = nullptr;
    EXPECT_EQ(engine->CreateSourceVoice(&v, &f, 0, maxRatio, cb, nullptr, nullptr), K_S_OK);
    if (v != nullptr) voices.push_back(v);
    return v;
  }
  K_IXAudio2* engine = nullptr;
  K_IXAudio2MasteringVoice* master = nullptr;
  std::vector<K_IXAudio2SourceVoice*> voices;
};

TEST_F(AudioMixer, StereoFramePassesUnchangedAndChunkEndsAfterItsPass) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(2, 16), &cb);
  std::vector<int> samples;
  for (int i = 0; i < kPass; ++i) {
    samples.push_back(i * 70 - 15000);
    samples.push_back(-i * 33);
  }
  auto data = Pcm16(samples);
  ASSERT_EQ(Submit(v, data, 7), K_S_OK);
  ASSERT_EQ(v->Start(0, 0), K_S_OK);
  // Render returns interleaved stereo floats, left at even indexes; 16-bit input becomes sample /
  // 32768, so equality is exact.
  auto out = Render(1);
  for (int i = 0; i < kPass * 2; ++i) {
    ASSERT_EQ(out[i], samples[i] / 32768.0f) << "sample " << i;
  }
  // The chunk holds exactly one pass, so its end is reported in the pass that consumed it, after
  // that pass's start.
  EXPECT_EQ(cb.events, (std::vector<std::string>{"start", "end 7"}));
  // A request of 0 at the first pass start: the queue already held every byte that pass needs.
  EXPECT_EQ(cb.requests, std::vector<K_UINT>{0});
  out = Render(1);
  EXPECT_EQ(cb.requests.back(), static_cast<K_UINT>(kPass * 4)) << "an empty queue asks for a whole pass";
  for (float s : out) ASSERT_EQ(s, 0.0f);
}

TEST_F(AudioMixer, FormatsAndRouting) {
  struct Case {
    const char* name;
    int channels;
    int bits;
    std::vector<K_BYTE> frame;
    float left;
    float right;
  };
  // 1/√2, the weight with which centre and surround channels fold into left and right.
  const float h = 0.70710678f;
  // 8-bit samples are unsigned around 0x80, so 0xC0 is 64/128 = 0.5; mono reaches both sides at
  // full level; 16-bit 0xC000 is -0.5; 24-bit 0x400000 is 0.5 and 0xE00000 -0.25; 32-bit
  // 0xC0000000 is -0.5. For six channels, left = 0.125 + h × 0.25 (third) + h × 0.03125 (fifth),
  // right = 0.0625 + h × 0.25 + h × 0.015625 (sixth); the fourth, 0x7F00, adds nothing.
  const Case cases[] = {
      {"8-bit mono 0xC0", 1, 8, {0xC0}, 0.5f, 0.5f},
      {"8-bit mono 0x80 is silence", 1, 8, {0x80}, 0.0f, 0.0f},
      {"16-bit mono", 1, 16, {0x00, 0x40}, 0.5f, 0.5f},
      {"16-bit stereo", 2, 16, {0x00, 0xC0, 0x00, 0x20}, -0.5f, 0.25f},
      {"24-bit stereo", 2, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0xE0}, 0.5f, -0.25f},
      {"32-bit mono", 1, 32, {0x00, 0x00, 0x00, 0xC0}, -0.5f, -0.5f},
      {"6 channels fold down", 6, 16,
       {0x00, 0x10, 0x00, 0x08, 0x00, 0x20, 0x00, 0x7F, 0x00, 0x04, 0x00, 0x02},
       0.125f + 0.25f * h + 0.03125f * h, 0.0625f + 0.25f * h + 0.015625f * h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback cb;
    K_IXAudio2SourceVoice* v = MakeVoice(Pcm(c.channels, c.bits), &cb);
    std::vector<K_BYTE> data;
    for (int i = 0; i < kPass; ++i) data.insert(data.end(), c.frame.begin(), c.frame.end());
    ASSERT_EQ(Submit(v, data, 1), K_S_OK);
    v->Start(0, 0);
    auto out = Render(1);
    EXPECT_FLOAT_EQ(out[0], c.left);
    EXPECT_FLOAT_EQ(out[1], c.right);
    EXPECT_FLOAT_EQ(out[2 * kPass - 2], c.left);
    // Each case's voice is destroyed and dropped from voices before its callback leaves scope at
    // the end of the iteration.
    v->DestroyVoice();
    voices.pop_back();
  }
}

TEST_F(AudioMixer, RefusedFormats) {
  struct Case {
    const char* name;
    K_WAVEFORMATEX format;
  };
  K_WAVEFORMATEX floatFormat = Pcm(2, 32);
  floatFormat.wFormatTag = K_WAVE_FORMAT_IEEE_FLOAT;
  K_WAVEFORMATEX badAlign = Pcm(2, 16);
  badAlign.nBlockAlign = 3;
  const Case cases[] = {
      {"nine channels", Pcm(9, 16)}, {"no channel", Pcm(0, 16)},   {"12 bits", Pcm(1, 12)},
      {"float", floatFormat},        {"block align", badAlign},    {"rate 0", Pcm(2, 16, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The out pointer starts non-null so the test can see a refused creation clear it.
    K_IXAudio2SourceVoice* v = reinterpret_cast<K_IXAudio2SourceVoice*>(1);
    EXPECT_EQ(engine->CreateSourceVoice(&v, &c.format, 0, 2.0f, nullptr, nullptr, nullptr), K_XAUDIO2_E_INVALID_CALL);
    EXPECT_EQ(v, nullptr);
  }
}

TEST_F(AudioMixer, SumsExactlyAndClamps) {
  RecordingCallback a;
  RecordingCallback b;
  RecordingCallback c;
  K_IXAudio2SourceVoice* va = MakeVoice(Pcm(1, 16), &a);
  K_IXAudio2SourceVoice* vb = MakeVoice(Pcm(2, 16), &b);
  std::vector<int> sa(kPass);
  std::vector<int> sb(kPass * 2);
  for (int i = 0; i < kPass; ++i) {
    sa[i] = (i * 97) % 20000 - 10000;
    sb[2 * i] = (i * 31) % 9000;
    sb[2 * i + 1] = -(i * 13) % 7000;
  }
  auto da = Pcm16(sa);
  auto db = Pcm16(sb);
  // Results go unchecked here; each chunk holds exactly one pass.
  Submit(va, da, 1);
  Submit(vb, db, 2);
  va->Start(0, 0);
  vb->Start(0, 0);
  auto out = Render(1);
  // Every sum is an integer over 32768, well inside float precision, so the mix must equal it
  // exactly; a mono voice adds its sample to both sides.
  for (int i = 0; i < kPass; ++i) {
    ASSERT_EQ(out[2 * i], (sa[i] + sb[2 * i]) / 32768.0f) << i;
    ASSERT_EQ(out[2 * i + 1], (sa[i] + sb[2 * i + 1]) / 32768.0f) << i;
  }
  // Three full-scale voices clamp to the edge.
  K_IXAudio2SourceVoice* vc = MakeVoice(Pcm(1, 16), &c);
  std::vector<int> loud(kPass, 32767);
  auto dl = Pcm16(loud);
  std::vector<int> quiet(kPass, -32768);
  auto dq = Pcm16(quiet);
  // vb's queue was emptied by the first pass, so only va and vc sound: 32767 twice sums to about
  // 2.0 and clamps to 1.0, -32768 twice clamps to -1.0.
  Submit(va, dl, 1);
  Submit(vc, dl, 3);
  vc->Start(0, 0);
  out = Render(1);
  EXPECT_EQ(out[0], 1.0f);
  Submit(va, dq, 1);
  Submit(vc, dq, 3);
  out = Render(1);
  EXPECT_EQ(out[1], -1.0f);
}

TEST_F(AudioMixer, GainsAndVolume) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(2, 16), &cb);
  std::vector<int> s(kPass * 2, 16384);
  auto data = Pcm16(s);
  const float gains[2] = {0.5f, 0.25f};
  EXPECT_EQ(v->SetChannelVolumes(1, gains, 0), K_XAUDIO2_E_INVALID_CALL) << "channel count must match";
  ASSERT_EQ(v->SetChannelVolumes(2, gains, 0), K_S_OK);
  v->SetVolume(0.5f, 0);
  Submit(v, data, 1);
  v->Start(0, 0);
  // 16384 is 0.5; left is 0.5 × gain 0.5 × volume 0.5 = 0.125 and right 0.5 × 0.25 × 0.5 = 0.0625,
  // so gains and volume multiply.
  auto out = Render(1);
  EXPECT_EQ(out[0], 0.125f);
  EXPECT_EQ(out[1], 0.0625f);
}

TEST_F(AudioMixer, StartBetweenPassesBeginsWithTheNextOne) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(kPass, 8192);
  auto data = Pcm16(s);
  Submit(v, data, 1);
  // Without Start the voice neither plays nor calls back, though its chunk is queued.
  auto out = Render(1);
  EXPECT_TRUE(cb.events.empty()) << "a voice not started gets no callback";
  EXPECT_EQ(out[0], 0.0f);
  v->Start(0, 0);
  // 8192 is 0.25; the first and last samples of the pass both carry it, so the pass played whole
  // from its start.
  out = Render(1);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[2 * kPass - 1], 0.25f);
}

TEST_F(AudioMixer, StopKeepsTheQueueAndStartResumes) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(2 * kPass);
  for (int i = 0; i < 2 * kPass; ++i) s[i] = i;
  auto data = Pcm16(s);
  Submit(v, data, 5);
  v->Start(0, 0);
  // The first pass plays frames 0 to kPass - 1 of the 2 × kPass ramp; restarting after two silent
  // passes continues at frame kPass, and the chunk's last frame falls in that pass, so its end is
  // the last event.
  auto out = Render(1);
  EXPECT_EQ(out[2 * (kPass - 1)], (kPass - 1) / 32768.0f);
  v->Stop(0, 0);
  out = Render(2);
  for (float x : out) ASSERT_EQ(x, 0.0f);
  v->Start(0, 0);
  out = Render(1);
  EXPECT_EQ(out[0], kPass / 32768.0f) << "resumes at the frame after the last one played";
  EXPECT_EQ(cb.events.back(), "end 5");
}

TEST_F(AudioMixer, StopInsidePassStartLetsThatPassPlay) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(2 * kPass, 4096);
  auto data = Pcm16(s);
  // Stopping from the pass-start hook takes effect after that pass: its last frame still carries
  // 4096 / 32768 = 0.125, the next pass is silent, and the stopped voice gets no second pass
  // start.
  cb.onPassStart = [v](K_UINT) { v->Stop(0, 0); };
  Submit(v, data, 1);
  v->Start(0, 0);
  auto out = Render(1);
  EXPECT_EQ(out[2 * kPass - 2], 0.125f);
  out = Render(1);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(cb.requests.size(), 1u);
}

TEST_F(AudioMixer, CallbackFeedsTheVoiceItsMissingBytes) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(10 * kPass);
  for (int i = 0; i < 10 * kPass; ++i) s[i] = (i * 7) % 30000 - 15000;
  auto data = Pcm16(s);
  K_UINT fed = 0;
  // Each pass start asks for the bytes the queue lacks, kPass × 2 for this mono voice, and the
  // hook submits exactly that slice of data, so the 10 passes must come out gapless, equal to the
  // input sample for sample; a request of 0 or an exhausted source submits nothing.
  cb.onPassStart = [&](K_UINT bytes) {
    if (bytes == 0 || fed >= data.size()) return;
    K_XAUDIO2_BUFFER b{};
    b.AudioBytes = bytes;
    b.pAudioData = data.data() + fed;
    fed += bytes;
    v->SubmitSourceBuffer(&b, nullptr);
  };
  v->Start(0, 0);
  auto out = Render(10);
  for (int i = 0; i < 10 * kPass; ++i) ASSERT_EQ(out[2 * i], s[i] / 32768.0f) << i;
}

TEST_F(AudioMixer, FlushedChunksEndAtTheNextPassBeforeItStarts) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(kPass, 100);
  auto data = Pcm16(s);
  Submit(v, data, 1);
  Submit(v, data, 2);
  v->Start(0, 0);
  // Flushing a started voice drops both queued chunks; their ends come at the next pass, before
  // its start, and nothing of them plays.
  ASSERT_EQ(v->FlushSourceBuffers(), K_S_OK);
  EXPECT_TRUE(cb.events.empty()) << "nothing is reported at the flush itself";
  auto out = Render(1);
  EXPECT_EQ(cb.events, (std::vector<std::string>{"end 1", "end 2", "start"}));
  EXPECT_EQ(out[0], 0.0f);
}

// The mixer tells its output when it has work, so that the output's thread may sleep while nothing plays: a
// voice's start and a flush wake it once; a pass after which nothing is started and nothing is left to report
// leaves it without work.
TEST_F(AudioMixer, WorkWakesTheOutputAndEndsWhenNothingPlays) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 0) << "a new mixer has nothing to do";
  // Half a pass of samples: a chunk shorter than a pass.
  std::vector<int> s(kPass / 2, 100);
  auto data = Pcm16(s);
  Submit(v, data, 1);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 0) << "a queued chunk plays only once started";
  EXPECT_EQ(K_TestGetAudioWakeCount(), 0);

  // Two starts in a row wake the output once, since the second finds work already pending.
  ASSERT_EQ(v->Start(0, 0), K_S_OK);
  ASSERT_EQ(v->Start(0, 0), K_S_OK);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 1);
  EXPECT_EQ(K_TestGetAudioWakeCount(), 1) << "one wake-up for work that arrives while there was none";
  auto out = Render(2);
  EXPECT_EQ(out[0], 100 / 32768.0f);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 1) << "a started voice with an empty queue still has its passes";
  v->Stop(0, 0);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 1) << "known at the end of the next pass";
  Render(1);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 0);

  // A flush of a stopped voice has ends to report in the next pass.
  cb.events.clear();
  // A flush with a chunk queued on a stopped voice gives work and a second wake; the pass that
  // reports "end 2" leaves none.
  Submit(v, data, 2);
  ASSERT_EQ(v->FlushSourceBuffers(), K_S_OK);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 1);
  EXPECT_EQ(K_TestGetAudioWakeCount(), 2);
  Render(1);
  EXPECT_EQ(cb.events, (std::vector<std::string>{"end 2"}));
  EXPECT_EQ(K_TestAudioMixerHasWork(), 0);
  ASSERT_EQ(v->FlushSourceBuffers(), K_S_OK);
  EXPECT_EQ(K_TestAudioMixerHasWork(), 0) << "an empty flush reports nothing";
  EXPECT_EQ(K_TestGetAudioWakeCount(), 2);

  // Started again, it plays from the next pass as before.
  Submit(v, data, 3);
  // Start on the idle mixer makes the third wake, and the chunk plays from the first sample of the
  // next pass.
  v->Start(0, 0);
  EXPECT_EQ(K_TestGetAudioWakeCount(), 3);
  out = Render(1);
  EXPECT_EQ(out[0], 100 / 32768.0f);
}

TEST_F(AudioMixer, ChunkWithoutWholeFrameEndsWithoutPlaying) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(2, 16), &cb);
  std::vector<int> s(kPass * 2, 1000);
  auto data = Pcm16(s);
  // Chunk 1 claims 3 bytes, less than one 4-byte stereo frame, so it ends without a sample played;
  // chunk 2 then plays from its first frame in the same pass, hence out[0] is 1000/32768 and both
  // ends follow the one start.
  Submit(v, data, 1, 3);
  Submit(v, data, 2);
  v->Start(0, 0);
  auto out = Render(1);
  EXPECT_EQ(cb.events, (std::vector<std::string>{"start", "end 1", "end 2"}));
  EXPECT_EQ(out[0], 1000 / 32768.0f);
}

TEST_F(AudioMixer, QueueHoldsSixtyFourChunks) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  // Four mono frames, 8 bytes per chunk; 64 of them fill the queue and a 65th is refused.
  std::vector<int> s(4, 1);
  auto data = Pcm16(s);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Submit(v, data, i), K_S_OK) << i;
  EXPECT_EQ(Submit(v, data, 64), K_XAUDIO2_E_INVALID_CALL);
  K_XAUDIO2_BUFFER past = Chunk(data, 1);
  past.PlayBegin = 5;
  // The flush empties the queue first, so the last refusal comes from PlayBegin 5 lying past the
  // chunk's 4 frames, not from the queue limit.
  v->FlushSourceBuffers();
  EXPECT_EQ(v->SubmitSourceBuffer(&past, nullptr), K_XAUDIO2_E_INVALID_CALL);
}

TEST_F(AudioMixer, RatioIsClampedAndResamplesLinearly) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb, 2.0f);
  struct Case {
    float asked;
    float kept;
  };
  // Ratios above the voice's maximum of 2 fall to it; zero and negative ones rise to 1/1024; 0.5
  // is kept.
  const Case cases[] = {{5.0f, 2.0f}, {0.0f, 1.0f / 1024.0f}, {-1.0f, 1.0f / 1024.0f}, {0.5f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    v->SetFrequencyRatio(c.asked, 0);
    float r = 0;
    v->GetFrequencyRatio(&r);
    EXPECT_EQ(r, c.kept);
  }
  // Ratio 0.5: every other output frame falls halfway between two input frames.
  std::vector<int> s(kPass);
  for (int i = 0; i < kPass; ++i) s[i] = i * 64;
  auto data = Pcm16(s);
  Submit(v, data, 1);
  v->Start(0, 0);
  // At 0.5 output frame k reads input position k/2, so frame 101 lies at 50.5, halfway between 50
  // × 64 and 51 × 64, giving 50 × 64 + 32; the kPass frames queued exceed a pass's need at this
  // ratio, hence a request of 0.
  auto out = Render(1);
  EXPECT_EQ(cb.requests[0], 0u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], 32 / 32768.0f);
  EXPECT_EQ(out[4], 64 / 32768.0f);
  EXPECT_EQ(out[2 * 101], (50 * 64 + 32) / 32768.0f);
  // Ratio 2: a pass takes 882 frames, and an empty queue asks for all of them.
  v->FlushSourceBuffers();
  v->SetFrequencyRatio(2.0f, 0);
  Render(1);
  // Mono 16-bit: 882 frames are 1764 bytes.
  EXPECT_EQ(cb.requests.back(), 882u * 2);
}

// Between two frames the next one is read from the next chunk that has a frame: a chunk without a whole frame in
// between (no data at all, or less than a frame) is passed over, never read.
TEST_F(AudioMixer, ResamplingPassesOverAChunkWithoutAFrame) {
  const std::vector<K_BYTE> oneByte = {0x7F};
  struct Case {
    const char* name;
    const K_BYTE* data;
    K_UINT bytes;
  };
  const Case cases[] = {{"no data", nullptr, 0}, {"less than a frame", oneByte.data(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback cb;
    K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
    v->SetFrequencyRatio(0.5f, 0);
    // At 0.5, output frames 1 to 4 fall at input positions 0.5, 1, 1.5 and 2: 320 between 0 and
    // 640, then 640, then 960 between 640 and the third chunk's 1280, then 1280; the middle chunk
    // gives no frame.
    auto first = Pcm16({0, 640});
    auto last = Pcm16({1280, 1280});
    ASSERT_EQ(Submit(v, first, 1), K_S_OK);
    K_XAUDIO2_BUFFER empty{};
    empty.AudioBytes = c.bytes;
    empty.pAudioData = c.data;
    empty.pContext = reinterpret_cast<void*>(2);
    ASSERT_EQ(v->SubmitSourceBuffer(&empty, nullptr), K_S_OK);
    ASSERT_EQ(Submit(v, last, 3), K_S_OK);
    v->Start(0, 0);
    auto out = Render(1);
    EXPECT_EQ(out[2 * 1], 320 / 32768.0f);
    EXPECT_EQ(out[2 * 2], 640 / 32768.0f);
    EXPECT_EQ(out[2 * 3], 960 / 32768.0f);  // halfway to the first frame of the third chunk
    EXPECT_EQ(out[2 * 4], 1280 / 32768.0f);
    // All three ends fall in the one pass, in queue order, the chunk without a frame included.
    EXPECT_EQ(cb.events, (std::vector<std::string>{"start", "end 1", "end 2", "end 3"}));
    v->DestroyVoice();  // before its callback goes out of scope
    voices.pop_back();
  }
}

TEST_F(AudioMixer, DestroyInsideCallbackStopsFurtherCallbacks) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::vector<int> s(kPass, 10);
  auto data = Pcm16(s);
  Submit(v, data, 1);
  v->Start(0, 0);
  // The hook destroys the voice during its first pass start and clears voices so TearDown does not
  // destroy it again; no end event follows and both passes are silent.
  cb.onPassStart = [&](K_UINT) {
    v->DestroyVoice();
    voices.clear();
  };
  auto out = Render(2);
  EXPECT_EQ(cb.events, std::vector<std::string>{"start"});
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(AudioMixer, DestroyWaitsForACallbackInFlight) {
  RecordingCallback cb;
  K_IXAudio2SourceVoice* v = MakeVoice(Pcm(1, 16), &cb);
  std::atomic<int> step{0};
  std::atomic<bool> destroyed{false};
  bool destroyedDuringCallback = true;
  // The render thread's hook sets step 1 and waits for the destroyer to set step 2, then yields up
  // to 100000 times watching destroyed; if DestroyVoice waits for the running callback, destroyed
  // is still false when the hook finishes, and the bound keeps the hook finite either way.
  cb.onPassStart = [&](K_UINT) {
    step = 1;
    while (step.load() != 2) std::this_thread::yield();  // the destroyer is on its way
    for (int i = 0; i < 100000 && !destroyed.load(); ++i) std::this_thread::yield();
    destroyedDuringCallback = destroyed.load();
  };
  v->Start(0, 0);
  // The pass runs on its own thread so the destroyer can call DestroyVoice while the callback
  // runs; no chunk is queued, as a started voice gets pass starts anyway.
  std::thread render([] { K_TestRenderAudioPasses(1, nullptr); });
  while (step.load() != 1) std::this_thread::yield();
  std::thread destroyer([&] {
    step = 2;
    v->DestroyVoice();
    destroyed = true;
  });
  destroyer.join();
  render.join();
  // The voice was already destroyed by the other thread.
  voices.clear();
  EXPECT_FALSE(destroyedDuringCallback);
}

TEST(AudioModules, ExportsAndClasses) {
  // Absent-module marks are cleared on entry and again at the end, so marks left by one test do
  // not reach the next.
  K_TestResetAbsentModules();
  K_HMODULE m = K_LoadLibraryA("XAudio2_8.dll");
  ASSERT_NE(m, nullptr);
  for (const char* name : {"XAudio2Create", "CreateAudioReverb", "X3DAudioInitialize", "X3DAudioCalculate"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(K_GetProcAddress(m, name), nullptr);
  }
  auto reverb = reinterpret_cast<K_PFN_CreateAudioReverb>(K_GetProcAddress(m, "CreateAudioReverb"));
  K_IUnknown* effect = nullptr;
  ASSERT_EQ(reverb(&effect), K_S_OK);
  ASSERT_NE(effect, nullptr);
  // A Release result of 0 means the created effect held only the one reference.
  EXPECT_EQ(effect->Release(), 0u);
  K_FreeLibrary(m);
  K_HMODULE x = K_LoadLibraryA("X3DAudio1_7.dll");
  ASSERT_NE(x, nullptr);
  auto init = reinterpret_cast<K_PFN_X3DAudioInitialize>(K_GetProcAddress(x, "X3DAudioInitialize"));
  ASSERT_NE(init, nullptr);
  K_X3DAUDIO_HANDLE instance{};
  // Speaker mask 3 is stored in the first 4 bytes of the handle, read back with memcpy; mask 0 is
  // refused.
  EXPECT_EQ(init(3, 343.5f, instance), K_S_OK);
  K_UINT mask = 0;
  std::memcpy(&mask, instance, 4);
  EXPECT_EQ(mask, 3u);
  EXPECT_EQ(init(0, 343.5f, instance), K_E_INVALIDARG);
  EXPECT_NE(K_GetProcAddress(x, "X3DAudioCalculate"), nullptr);
  K_FreeLibrary(x);

  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
  void* object = nullptr;
  ASSERT_EQ(K_CoCreateInstance(K_CLSID_XAudio2_27, nullptr, K_CLSCTX_ALL, K_IID_IXAudio2_27, &object), K_S_OK);
  static_cast<K_IXAudio2_27*>(object)->Release();
  object = nullptr;
  ASSERT_EQ(K_CoCreateInstance(K_CLSID_AudioReverb_27, nullptr, K_CLSCTX_INPROC_SERVER, K_IID_IUnknown, &object),
            K_S_OK);
  EXPECT_EQ(static_cast<K_IUnknown*>(object)->Release(), 0u);
  // Once xaudio2_7.dll is marked absent, both version 2.7 classes report not registered, though
  // they were just created.
  K_TestSetModuleAbsent("xaudio2_7.dll", true);
  object = nullptr;
  EXPECT_EQ(K_CoCreateInstance(K_CLSID_XAudio2_27, nullptr, K_CLSCTX_ALL, K_IID_IXAudio2_27, &object),
            K_REGDB_E_CLASSNOTREG);
  EXPECT_EQ(K_CoCreateInstance(K_CLSID_AudioReverb_27, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, &object),
            K_REGDB_E_CLASSNOTREG);
  K_TestResetAbsentModules();
  K_CoUninitialize();
}

TEST(AudioVersion27, InitializeDetailsAndInjectedFailures) {
  K_TestResetAudioCallResults();
  K_TestSetAudioManualRender(true);
  ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
  K_IXAudio2_27* engine = nullptr;
  ASSERT_EQ(K_CoCreateInstance(K_CLSID_XAudio2_27, nullptr, K_CLSCTX_ALL, K_IID_IXAudio2_27,
                               reinterpret_cast<void**>(&engine)),
            K_S_OK);
  K_IXAudio2MasteringVoice* master = nullptr;
  EXPECT_EQ(engine->CreateMasteringVoice(&master, 0, 44100, 0, 0, nullptr), K_XAUDIO2_E_INVALID_CALL)
      << "a voice before Initialize";
  // An injected result for Initialize27 is returned as is by Initialize; setting K_S_OK lets the
  // next call succeed.
  K_TestSetAudioCallResult(K_TestAudioCall::Initialize27, static_cast<K_HRESULT>(0x88960003u));
  EXPECT_EQ(engine->Initialize(0, K_XAUDIO2_ANY_PROCESSOR), static_cast<K_HRESULT>(0x88960003u));
  K_TestSetAudioCallResult(K_TestAudioCall::Initialize27, K_S_OK);
  ASSERT_EQ(engine->Initialize(0, K_XAUDIO2_ANY_PROCESSOR), K_S_OK);
  K_XAUDIO2_DEVICE_DETAILS details;
  ASSERT_EQ(engine->GetDeviceDetails(0, &details), K_S_OK);
  // Manual render reports a fixed device: two channels, 44100 Hz, 32-bit output, channel mask 3.
  EXPECT_EQ(std::u16string(details.DisplayName), u"Kelvo manual render");
  EXPECT_EQ(details.OutputFormat.Format.nChannels, 2);
  EXPECT_EQ(details.OutputFormat.Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(details.OutputFormat.Format.wBitsPerSample, 32);
  EXPECT_EQ(details.OutputFormat.dwChannelMask, 3u);
  // An injected failure is returned by CreateMasteringVoice; resetting all injected results
  // restores success.
  K_TestSetAudioCallResult(K_TestAudioCall::CreateMasteringVoice, K_E_FAIL);
  EXPECT_EQ(engine->CreateMasteringVoice(&master, 0, 44100, 0, 0, nullptr), K_E_FAIL);
  K_TestResetAudioCallResults();
  ASSERT_EQ(engine->CreateMasteringVoice(&master, 0, 44100, 0, 0, nullptr), K_S_OK);
  master->DestroyVoice();
  engine->Release();
  K_CoUninitialize();
  K_TestSetAudioCallResult(K_TestAudioCall::XAudio2Create, K_E_OUTOFMEMORY);
  // The out pointer is preset non-null to check that the failed create clears it.
  K_IXAudio2* e28 = reinterpret_cast<K_IXAudio2*>(1);
  EXPECT_EQ(K_XAudio2Create(&e28, 0, K_XAUDIO2_ANY_PROCESSOR), K_E_OUTOFMEMORY);
  EXPECT_EQ(e28, nullptr);
  K_TestResetAudioCallResults();
  K_TestSetAudioManualRender(false);
  // Manual render is switched off and the live voice count checked, as the fixture's TearDown does
  // for the other tests.
  EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
}

// An engine playing through the SDL output under SDL's dummy driver, and its mastering voice.
void StartDummyOutput(K_IXAudio2** engine, K_IXAudio2MasteringVoice** master) {
  // The driver is chosen before the engine exists, and manual render goes off so the engine runs
  // its own mixing thread; a failed ASSERT here returns only from this function, so callers check
  // master themselves.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  K_TestSetAudioManualRender(false);
  ASSERT_EQ(K_XAudio2Create(engine, 0, K_XAUDIO2_ANY_PROCESSOR), K_S_OK);
  ASSERT_EQ((*engine)->CreateMasteringVoice(master, 0, 44100, 0, nullptr, nullptr, K_AudioCategory_GameEffects),
            K_S_OK);
}

// The real output under SDL's dummy driver: a sound plays to its end on the mixing thread, and a voice destroyed
// mid-sound shuts down cleanly.
TEST(AudioSdlOutput, PlaysToTheEndAndShutsDownMidSound) {
  K_IXAudio2* engine = nullptr;
  K_IXAudio2MasteringVoice* master = nullptr;
  StartDummyOutput(&engine, &master);
  ASSERT_NE(master, nullptr);
  // Manual-reset event, set when the chunk with context 2, the second one, ends.
  K_HANDLE ended = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  std::atomic<std::thread::id> callbackThread{};
  RecordingCallback cb;
  cb.onBufferEnd = [&](void* context) {
    callbackThread = std::this_thread::get_id();
    if (context == reinterpret_cast<void*>(2)) K_SetEvent(ended);
  };
  K_IXAudio2SourceVoice* v = nullptr;
  K_WAVEFORMATEX f = Pcm(2, 16);
  ASSERT_EQ(engine->CreateSourceVoice(&v, &f, 0, 2.0f, &cb, nullptr, nullptr), K_S_OK);
  // 4410 stereo frames per chunk: a tenth of a second at 44100 Hz.
  std::vector<int> s(2 * 4410, 1000);
  auto data = Pcm16(s);
  Submit(v, data, 1);
  Submit(v, data, 2);
  v->Start(0, 0);
  EXPECT_EQ(K_WaitForSingleObject(ended, 20000), K_WAIT_OBJECT_0);
  // The end callback ran on the mixing thread, not on the test's.
  EXPECT_NE(callbackThread.load(), std::this_thread::get_id());
  // Mid-sound: a long chunk is playing when everything goes away.
  std::vector<int> longSound(2 * 441000, 500);
  auto longData = Pcm16(longSound);
  Submit(v, longData, 3);
  v->DestroyVoice();
  master->DestroyVoice();
  engine->Release();
  K_CloseHandle(ended);
  EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
}

// With nothing to mix the SDL output closes its device (its audio thread would otherwise wake for every buffer of
// silence); a voice started later opens it again, and the device's first frame is the sound's first frame. Where
// the device cannot be opened again, the sound still runs to its end at its pace and the next one opens it.
TEST(AudioSdlOutput, ClosesTheIdleDeviceAndStartsTheNextSoundAtItsFirstFrame) {
  K_TestSetAudioIdleCloseFrames(512);  // one buffer of the device's silence
  K_IXAudio2* engine = nullptr;
  K_IXAudio2MasteringVoice* master = nullptr;
  StartDummyOutput(&engine, &master);
  ASSERT_NE(master, nullptr);
  // Auto-reset, so each case waits for its own chunk's end.
  K_HANDLE ended = K_CreateEventA(nullptr, K_FALSE, K_FALSE, nullptr);
  RecordingCallback cb;
  cb.onBufferEnd = [&](void*) { K_SetEvent(ended); };
  K_IXAudio2SourceVoice* v = nullptr;
  K_WAVEFORMATEX f = Pcm(2, 16);
  ASSERT_EQ(engine->CreateSourceVoice(&v, &f, 0, 2.0f, &cb, nullptr, nullptr), K_S_OK);
  // A ramp that starts at its first sample: no frame of it is silent.
  std::vector<int> s(2 * 2 * kPass);
  // Samples run upward from 1000 over two passes of stereo frames, so a dropped, shifted or silent
  // frame changes the comparison.
  for (size_t i = 0; i < s.size(); ++i) s[i] = 1000 + static_cast<int>(i);
  auto data = Pcm16(s);

  struct Case {
    const char* name;
    K_HRESULT reopen;  // the result the device's opening again is given
  };
  // Cases run in order and build on each other: a reopen succeeds, then fails, then succeeds after
  // the failure.
  const Case cases[] = {{"opened again", K_S_OK}, {"cannot be opened", K_E_FAIL}, {"opened after a failure", K_S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a closed device, the first one included, after the engine's own
    // start.
    ASSERT_TRUE(K_TestWaitAudioOutputAtRest(20000)) << "with nothing to mix, the device is closed";
    const int opens = K_TestGetAudioDeviceOpenCount();
    // The injected result applies to the next reopen of the closed device.
    K_TestSetAudioCallResult(K_TestAudioCall::ReopenOutputDevice, c.reopen);
    Submit(v, data, 1);
    ASSERT_EQ(v->Start(0, 0), K_S_OK);
    EXPECT_EQ(K_WaitForSingleObject(ended, 20000), K_WAIT_OBJECT_0) << "the sound plays to its end";
    ASSERT_EQ(v->Stop(0, 0), K_S_OK);  // a started voice keeps the mixer at work, even with nothing queued
    if (c.reopen != K_S_OK) {
      // With the reopen failed the open count stays, yet the chunk still ended above at its pace.
      EXPECT_EQ(K_TestGetAudioDeviceOpenCount(), opens);
      continue;
    }
    EXPECT_EQ(K_TestGetAudioDeviceOpenCount(), opens + 1);
    std::vector<float> first(2 * kPass);
    // The first kPass frames the device gets after reopening must be the ramp's first frames
    // exactly, so no silence precedes the sound.
    ASSERT_TRUE(K_TestWaitAudioFramesAfterOpen(first.data(), kPass, 20000));
    for (int i = 0; i < 2 * kPass; ++i) ASSERT_EQ(first[i], s[i] * (1.0f / 32768.0f)) << "sample " << i;
  }
  // Injected results and the idle close frames are reset to 0 before the voices and engine go.
  K_TestResetAudioCallResults();
  K_TestSetAudioIdleCloseFrames(0);
  v->DestroyVoice();
  master->DestroyVoice();
  engine->Release();
  K_CloseHandle(ended);
  EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
}

}  // namespace
