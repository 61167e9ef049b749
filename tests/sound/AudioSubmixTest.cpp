// The mixer's routing beyond the default: sends with output matrices, the send low-pass, submix voices and their
// one-effect chain; the reverb's impulse response; X3DAudio's calculation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AudioPcmHelpers.h"
#include "Library/Main/KvSoundInternal.h"
#include "Platform/Audio/KAudioMixer.h"
#include "Platform/Audio/KAudioReverb.h"
#include "Platform/Audio/KAudioTest.h"
#include "Platform/Audio/KX3DAudio.h"
#include "Platform/Audio/KXAudio2.h"
#include "Platform/Audio/KXAudio2Fx.h"

namespace {

// Frames in one render pass, as an int so loops and sample indices need no casts; one stereo pass
// is 2 * kPass floats.
constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

// Packs each (left, right) pair as two little-endian 16-bit samples, low byte first, so frame n
// takes bytes 4n to 4n+3. The masks keep the low 16 bits of the two's complement, so -5 becomes
// 0xFB, 0xFF and decodes back to -5 through Sample16.
std::vector<K_BYTE> Stereo16(const std::vector<std::pair<int, int>>& frames) {
  std::vector<K_BYTE> b;
  for (auto [l, r] : frames)
    for (int s : {l, r}) {
      b.push_back(static_cast<K_BYTE>(s & 0xFF));
      b.push_back(static_cast<K_BYTE>((s >> 8) & 0xFF));
    }
  return b;
}

// A stereo source of `frames` frames: left sample i x 7, right -(i x 5).
std::vector<K_BYTE> Ramp(int frames) {
  std::vector<std::pair<int, int>> f;
  // The modulo keeps every value under 30000 in magnitude so it fits int16 without wrapping. For
  // example, frame 5000 gives left 35000 % 30000 = 5000 and right -(25000 % 30000) = -25000.
  for (int i = 0; i < frames; ++i) f.push_back({(i * 7) % 30000, -((i * 5) % 30000)});
  return Stereo16(f);
}

// The index counts samples, not frames: frame i's left is index 2i and its right is 2i+1. The cast
// to int16_t restores the sign from the two bytes, and the division scales to [-1, 1). For
// example, bytes 0xFB, 0xFF give -5, which becomes -5/32768, about -0.000153.
float Sample16(const std::vector<K_BYTE>& b, int index) {
  return static_cast<std::int16_t>(b[2 * index] | (b[2 * index + 1] << 8)) / 32768.0f;
}

// Each test gets its own engine and mastering voice with manual render on, so a pass is mixed only
// when Render asks for it. Voices made through Source and Submix are recorded so TearDown can
// destroy them.
class AudioRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestResetAudioCallResults();
    // Manual render is switched on before the engine exists and off only after the engine is
    // released in TearDown.
    K_TestSetAudioManualRender(true);
    ASSERT_EQ(K_XAudio2Create(&engine, 0, K_XAUDIO2_ANY_PROCESSOR), K_S_OK);
    ASSERT_EQ(engine->CreateMasteringVoice(&master, 0, 44100, 0, nullptr, nullptr, K_AudioCategory_GameEffects),
              K_S_OK);
  }
  void TearDown() override {
    // Senders go before their targets: sources first, then submixes, then the reverb reference,
    // the master and the engine. A test that destroys a voice early pops it from its vector so it
    // is not destroyed twice.
    for (auto* v : sources) v->DestroyVoice();
    for (auto* v : submixes) v->DestroyVoice();
    if (reverb != nullptr) reverb->Release();
    master->DestroyVoice();
    engine->Release();
    K_TestSetAudioManualRender(false);
    // A nonzero live count here means some voice made in the test outlived its engine.
    EXPECT_EQ(K_TestGetLiveAudioVoiceCount(), 0);
  }
  // Creates a 16-bit stereo 44100 Hz voice with a maximum frequency ratio of 2, queues the bytes
  // as one buffer with no flags and starts it at once. The buffer holds data.data(), so each test
  // keeps its byte vector in scope until it has finished rendering.
  K_IXAudio2SourceVoice* Source(const K_XAUDIO2_VOICE_SENDS* sends, const std::vector<K_BYTE>& data) {
    K_WAVEFORMATEX f = Pcm(2, 16);
    K_IXAudio2SourceVoice* v = nullptr;
    EXPECT_EQ(engine->CreateSourceVoice(&v, &f, 0, 2.0f, nullptr, sends, nullptr), K_S_OK);
    // A failed creation returns null without recording the voice, so TearDown never touches it and
    // callers can ASSERT_NE on the result.
    if (v == nullptr) return nullptr;
    sources.push_back(v);
    K_XAUDIO2_BUFFER b{};
    b.AudioBytes = static_cast<K_UINT>(data.size());
    b.pAudioData = data.data();
    EXPECT_EQ(v->SubmitSourceBuffer(&b, nullptr), K_S_OK);
    EXPECT_EQ(v->Start(0, 0), K_S_OK);
    return v;
  }
  // Builds a submix of `channels` channels at the master's 44100 Hz, at processing stage `stage`.
  // With withReverb, a new reverb goes into the fixture's one reverb slot and becomes the chain's
  // single effect. `enabled` sets its initial state, and its output channels match the submix's.
  // Without a reverb, no chain is passed at all.
  K_IXAudio2SubmixVoice* Submix(K_UINT channels, bool withReverb, bool enabled, K_UINT stage = 0,
                                const K_XAUDIO2_VOICE_SENDS* sends = nullptr) {
    K_XAUDIO2_EFFECT_DESCRIPTOR d{};
    // The chain holds d by address, so the descriptor filled in below is the one the engine sees.
    K_XAUDIO2_EFFECT_CHAIN chain{1, &d};
    if (withReverb) {
      EXPECT_EQ(K_CreateAudioReverb(&reverb), K_S_OK);
      d = {reverb, enabled ? 1 : 0, channels};
    }
    K_IXAudio2SubmixVoice* v = nullptr;
    EXPECT_EQ(engine->CreateSubmixVoice(&v, channels, 44100, 0, stage, sends, withReverb ? &chain : nullptr),
              K_S_OK);
    if (v != nullptr) submixes.push_back(v);
    return v;
  }
  K_IXAudio2* engine = nullptr;
  K_IXAudio2MasteringVoice* master = nullptr;
  // Held as the fixture's own reference to the effect; it is released only after every voice is
  // destroyed.
  K_IUnknown* reverb = nullptr;
  std::vector<K_IXAudio2SourceVoice*> sources;
  std::vector<K_IXAudio2SubmixVoice*> submixes;
};

// The matrix is destination-major, m[destination * 2 + source]. Left out is therefore 0.5·l + 0·r
// and right out is 0.5·l + 0.25·r, compared exactly over the whole pass.
TEST_F(AudioRouting, OutputMatrixWeighsEachSourceChannelIntoEachDestination) {
  auto data = Ramp(kPass);
  K_IXAudio2SourceVoice* v = Source(nullptr, data);
  // Left to both sides at 0.5, right to the right only at 0.25.
  const float m[] = {0.5f, 0.0f, 0.5f, 0.25f};
  ASSERT_EQ(v->SetOutputMatrix(master, 2, 2, m, 0), K_S_OK);
  auto out = Render(1);
  for (int i = 0; i < kPass; ++i) {
    SCOPED_TRACE(i);
    float l = Sample16(data, 2 * i);
    float r = Sample16(data, 2 * i + 1);
    ASSERT_EQ(out[2 * i], l * 0.5f + r * 0.0f);
    ASSERT_EQ(out[2 * i + 1], l * 0.5f + r * 0.25f);
  }
  struct Refusal {
    const char* name;
    K_IXAudio2Voice* destination;
    K_UINT sourceChannels, destinationChannels;
  };
  // The counts must be the voice's 2 source channels and the destination's 2 channels. The voice
  // itself is not one of its own sends, so each of the three cases is refused.
  const Refusal refusals[] = {
      {"wrong source channels", master, 1, 2},
      {"wrong destination channels", master, 2, 1},
      {"not a destination of the voice", v, 2, 2},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(v->SetOutputMatrix(r.destination, r.sourceChannels, r.destinationChannels, m, 0),
              K_XAUDIO2_E_INVALID_CALL);
  }
}

// The source reaches the master twice: directly, through the default identity matrix, and through
// the submix. The source's matrix swaps left and right into the submix, and the submix's channel
// volumes of 0.5 halve them. Left out is therefore l + 0.5·r, and right out is r + 0.5·l.
TEST_F(AudioRouting, SourceThroughSubmixSumsWithItsDirectSend) {
  K_IXAudio2SubmixVoice* sub = Submix(2, false, false);
  K_XAUDIO2_SEND_DESCRIPTOR d[] = {{0, master}, {0, sub}};
  K_XAUDIO2_VOICE_SENDS sends{2, d};
  auto data = Ramp(kPass);
  K_IXAudio2SourceVoice* v = Source(&sends, data);
  const float toSub[] = {0.0f, 1.0f, 1.0f, 0.0f};  // swapped into the submix
  ASSERT_EQ(v->SetOutputMatrix(sub, 2, 2, toSub, 0), K_S_OK);
  const float gains[] = {0.5f, 0.5f};
  ASSERT_EQ(sub->SetChannelVolumes(2, gains, 0), K_S_OK);
  auto out = Render(1);
  for (int i = 0; i < kPass; ++i) {
    SCOPED_TRACE(i);
    float l = Sample16(data, 2 * i);
    float r = Sample16(data, 2 * i + 1);
    // ASSERT_FLOAT_EQ allows a few units in the last place between the two summed sends and this
    // expression.
    ASSERT_FLOAT_EQ(out[2 * i], l + r * 0.5f);
    ASSERT_FLOAT_EQ(out[2 * i + 1], r + l * 0.5f);
  }
  // A second pass: the source ran out, the submix carries nothing on.
  auto silent = Render(1);
  // The source's one buffer was a single pass long, so every sample of the second pass is zero.
  for (float s : silent) ASSERT_EQ(s, 0.0f);
}

TEST_F(AudioRouting, SendsAreRefusedWhenTheirTargetCannotTakeThem) {
  // A stereo submix at stage 2 and a mono one at stage 1 serve as targets for the refused sends
  // below.
  K_IXAudio2SubmixVoice* late = Submix(2, false, false, 2);
  K_IXAudio2SubmixVoice* early = Submix(1, false, false, 1);
  K_WAVEFORMATEX f = Pcm(2, 16);
  K_IXAudio2SubmixVoice* made = nullptr;
  struct Case {
    const char* name;
    K_XAUDIO2_SEND_DESCRIPTOR send;
    K_UINT stage;
    bool submix;
  };
  // A stage-2 submix may not send to stage 1 or to its own stage 2. A pointer to a wave format,
  // passed as a voice, belongs to no engine. None of these creations may hand back a voice.
  const Case cases[] = {
      {"submix to an earlier stage", {0, early}, 2, true},
      {"submix to its own stage", {0, late}, 2, true},
      {"a voice of no engine", {0, reinterpret_cast<K_IXAudio2Voice*>(&f)}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_XAUDIO2_SEND_DESCRIPTOR d = c.send;
    K_XAUDIO2_VOICE_SENDS sends{1, &d};
    if (c.submix) {
      EXPECT_EQ(engine->CreateSubmixVoice(&made, 2, 44100, 0, c.stage, &sends, nullptr), K_XAUDIO2_E_INVALID_CALL);
    } else {
      K_IXAudio2SourceVoice* v = nullptr;
      EXPECT_EQ(engine->CreateSourceVoice(&v, &f, 0, 2.0f, nullptr, &sends, nullptr), K_XAUDIO2_E_INVALID_CALL);
      EXPECT_EQ(v, nullptr);
    }
  }
  EXPECT_EQ(made, nullptr);
  // Nine channels and a rate of 48000 Hz, while the master runs at 44100, are each refused.
  EXPECT_EQ(engine->CreateSubmixVoice(&made, 9, 44100, 0, 0, nullptr, nullptr), K_XAUDIO2_E_INVALID_CALL);
  EXPECT_EQ(engine->CreateSubmixVoice(&made, 2, 48000, 0, 0, nullptr, nullptr), K_XAUDIO2_E_INVALID_CALL);
  // An earlier stage may send to a later one.
  K_XAUDIO2_SEND_DESCRIPTOR d{0, late};
  K_XAUDIO2_VOICE_SENDS sends{1, &d};
  // Stage 1 sending to stage 2 is accepted and recorded for TearDown.
  EXPECT_NE(Submix(2, false, false, 1, &sends), nullptr);
}

// The send low-pass as documented: a state-variable filter per destination channel; 1 passes all.
TEST_F(AudioRouting, FilteredSendFollowsTheStateVariableLowPass) {
  // The send must carry K_XAUDIO2_SEND_USEFILTER, or SetOutputFilterParameters is refused, as
  // UnfilteredSendRefusesFilterParameters shows.
  K_XAUDIO2_SEND_DESCRIPTOR d{K_XAUDIO2_SEND_USEFILTER, master};
  K_XAUDIO2_VOICE_SENDS sends{1, &d};
  auto data = Ramp(kPass);
  struct Case {
    float frequency, oneOverQ;
  };
  // Frequency 1 is the pass-through case, so the model keeps y = x. The other two cases run the
  // filter, with OneOverQ of 1 and 1.4.
  for (Case c : {Case{1.0f, 1.0f}, Case{0.1f, 1.0f}, Case{0.5f, 1.4f}}) {
    SCOPED_TRACE(c.frequency);
    K_IXAudio2SourceVoice* v = Source(&sends, data);
    K_XAUDIO2_FILTER_PARAMETERS p{K_LowPassFilter, c.frequency, c.oneOverQ};
    ASSERT_EQ(v->SetOutputFilterParameters(master, &p, 0), K_S_OK);
    auto out = Render(2);
    // Each case destroys its voice and pops it from `sources`, so the next case starts with a
    // fresh filter state and TearDown skips it.
    v->DestroyVoice();
    sources.pop_back();
    float low[2] = {0, 0};
    float band[2] = {0, 0};
    // Two passes are modelled. Input is zero in the second one, so any output there comes from the
    // filter's stored low and band state.
    for (int i = 0; i < 2 * kPass; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        float x = i < kPass ? Sample16(data, 2 * i + ch) : 0.0f;
        float y = x;
        if (c.frequency < 1.0f) {
          // One state-variable step: low is taken from the previous band, high from the input
          // minus low and damped band, and band is updated from high. The output is low. State
          // under 1e-20 in magnitude is stored as zero, as the mixer must do for this exact
          // comparison to hold.
          float l = low[ch] + c.frequency * band[ch];
          float h = x - l - c.oneOverQ * band[ch];
          float bd = band[ch] + c.frequency * h;
          low[ch] = std::fabs(l) < 1e-20f ? 0 : l;
          band[ch] = std::fabs(bd) < 1e-20f ? 0 : bd;
          y = l;
        }
        ASSERT_FLOAT_EQ(out[2 * i + ch], y) << "frame " << i << " channel " << ch;
      }
    }
    if (c.frequency < 1.0f) {
      // Index 2 * kPass + 2 is the left sample of frame kPass + 1, one frame into the silent
      // second pass.
      EXPECT_NE(out[2 * kPass + 2], 0.0f) << "the filter rings on after the source ends";
    }
  }
  K_IXAudio2SourceVoice* v = Source(&sends, data);
  // Refused parameter sets: type 1, a frequency of 1.5 above the pass-through 1, a OneOverQ of 0,
  // and a NaN frequency.
  K_XAUDIO2_FILTER_PARAMETERS bad[] = {{1, 0.5f, 1.0f}, {K_LowPassFilter, 1.5f, 1.0f}, {K_LowPassFilter, 0.5f, 0.0f},
                                       {K_LowPassFilter, std::nanf(""), 1.0f}};
  for (const auto& p : bad) EXPECT_EQ(v->SetOutputFilterParameters(master, &p, 0), K_XAUDIO2_E_INVALID_CALL);
}

// A stereo voice sending through two filtered sends at once (as a 3D sound does: direct and to its reverb's
// submix): each send weighs and low-passes on its own, and what reaches the output is their sum, sample for sample,
// also after the source ends and while only one of them filters.
TEST_F(AudioRouting, TwoFilteredSendsOfOneVoiceEachFilterOnTheirOwn) {
  struct Case {
    float directFrequency, directQ, submixFrequency, submixQ;
  };
  // Each case pairs different filters on the two sends. The third leaves the direct send
  // unfiltered while only the submix send filters.
  const Case cases[] = {{0.3f, 1.0f, 0.6f, 1.4f}, {0.05f, 0.7f, 0.9f, 1.5f}, {1.0f, 1.0f, 0.4f, 1.0f}};
  // kPass + 17 frames, so the source ends 17 frames into the second of the three passes rendered.
  auto data = Ramp(kPass + 17);
  // direct[2 * ch + source] weighs source channel `source` into destination channel ch; toSubmix
  // has the same layout.
  const float direct[4] = {0.7f, 0.2f, 0.1f, 0.9f};  // destination-major
  const float toSubmix[4] = {0.3f, 0.6f, 0.5f, 0.25f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directFrequency);
    K_IXAudio2SubmixVoice* sub = Submix(2, false, false);
    K_XAUDIO2_SEND_DESCRIPTOR d[2] = {{K_XAUDIO2_SEND_USEFILTER, master}, {K_XAUDIO2_SEND_USEFILTER, sub}};
    K_XAUDIO2_VOICE_SENDS sends{2, d};
    K_IXAudio2SourceVoice* v = Source(&sends, data);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->SetOutputMatrix(master, 2, 2, direct, 0), K_S_OK);
    ASSERT_EQ(v->SetOutputMatrix(sub, 2, 2, toSubmix, 0), K_S_OK);
    K_XAUDIO2_FILTER_PARAMETERS pd{K_LowPassFilter, c.directFrequency, c.directQ};
    K_XAUDIO2_FILTER_PARAMETERS ps{K_LowPassFilter, c.submixFrequency, c.submixQ};
    ASSERT_EQ(v->SetOutputFilterParameters(master, &pd, 0), K_S_OK);
    ASSERT_EQ(v->SetOutputFilterParameters(sub, &ps, 0), K_S_OK);
    auto out = Render(3);
    // The voice and submix are destroyed and popped so that the next case builds fresh ones with
    // zero filter state.
    v->DestroyVoice();
    sources.pop_back();
    sub->DestroyVoice();
    submixes.pop_back();

    // Filter state indexed [send][channel]: send 0 is the direct path and send 1 the submix path.
    float low[2][2] = {}, band[2][2] = {};
    auto filter = [&](int s, int ch, float x, const K_XAUDIO2_FILTER_PARAMETERS& p) {
      // A frequency of 1 or more passes the input through and leaves the state untouched.
      if (p.Frequency >= 1.0f) return x;
      float l = low[s][ch] + p.Frequency * band[s][ch];
      float h = x - l - p.OneOverQ * band[s][ch];
      float bd = band[s][ch] + p.Frequency * h;
      low[s][ch] = std::fabs(l) < 1e-20f ? 0 : l;
      band[s][ch] = std::fabs(bd) < 1e-20f ? 0 : bd;
      return l;
    };
    const int produced = kPass + 17;
    for (int i = 0; i < 3 * kPass; ++i) {
      const float left = i < produced ? Sample16(data, 2 * i) : 0.0f;
      const float right = i < produced ? Sample16(data, 2 * i + 1) : 0.0f;
      float wet[2];
      float mix[2];
      for (int ch = 0; ch < 2; ++ch) {
        const bool sounding = i < produced;
        // Each weighted sum starts at 0.0f and adds its terms in a fixed order, since the
        // comparison further down is exact.
        float a = sounding ? 0.0f + left * direct[2 * ch] + right * direct[2 * ch + 1] : 0.0f;
        float b = sounding ? 0.0f + left * toSubmix[2 * ch] + right * toSubmix[2 * ch + 1] : 0.0f;
        mix[ch] = 0.0f + filter(0, ch, a, pd);
        wet[ch] = 0.0f + filter(1, ch, b, ps);
      }
      // The submix passes to the output through its default matrix.
      mix[0] += 0.0f + wet[0] * 1.0f + wet[1] * 0.0f;
      mix[1] += 0.0f + wet[0] * 0.0f + wet[1] * 1.0f;
      for (int ch = 0; ch < 2; ++ch) {
        // The mixer's output is clamped to [-1, 1], so the model clamps too. For example, a sum of
        // 1.2 is expected as 1.0.
        const float expected = mix[ch] > 1.0f ? 1.0f : (mix[ch] < -1.0f ? -1.0f : mix[ch]);
        ASSERT_EQ(out[2 * i + ch], expected) << "frame " << i << " channel " << ch;
      }
    }
  }
}

TEST_F(AudioRouting, UnfilteredSendRefusesFilterParameters) {
  auto data = Ramp(kPass);
  // With null sends the voice goes to the master without K_XAUDIO2_SEND_USEFILTER, so any filter
  // parameters are refused.
  K_IXAudio2SourceVoice* v = Source(nullptr, data);
  K_XAUDIO2_FILTER_PARAMETERS p{K_LowPassFilter, 0.5f, 1.0f};
  EXPECT_EQ(v->SetOutputFilterParameters(master, &p, 0), K_XAUDIO2_E_INVALID_CALL);
}

TEST_F(AudioRouting, EffectChangesApplyAtTheNextPassAndADisabledEffectPassesItsInput) {
  K_IXAudio2SubmixVoice* sub = Submix(2, true, false);
  K_XAUDIO2_SEND_DESCRIPTOR d{0, sub};
  K_XAUDIO2_VOICE_SENDS sends{1, &d};
  // Four passes of sound. Each Render below consumes one pass, so the three checks read frames 0,
  // kPass and 2·kPass onward, which are sample indices 0, 2·kPass and 4·kPass.
  auto data = Ramp(4 * kPass);
  Source(&sends, data);
  auto off = Render(1);
  // The reverb was created disabled, so the submix passes its input through bit for bit.
  for (int i = 0; i < 2 * kPass; ++i) ASSERT_EQ(off[i], Sample16(data, i)) << "disabled: the input unchanged";

  // Enabling takes effect from the next rendered pass, which is the second pass of the source.
  ASSERT_EQ(sub->EnableEffect(0, 0), K_S_OK);
  auto on = Render(1);
  bool differs = false;
  for (int i = 0; i < 2 * kPass; ++i) differs = differs || on[i] != Sample16(data, 2 * kPass + i);
  EXPECT_TRUE(differs) << "the reverb at its defaults (all wet) changes the sound";

  K_XAUDIO2FX_REVERB_PARAMETERS dry = KAudioReverbDefaults();
  dry.WetDryMix = 0;
  // The third pass checks that a fully dry reverb gives its input back exactly.
  ASSERT_EQ(sub->SetEffectParameters(0, &dry, sizeof dry, 0), K_S_OK);
  auto drySound = Render(1);
  for (int i = 0; i < 2 * kPass; ++i) ASSERT_EQ(drySound[i], Sample16(data, 4 * kPass + i)) << "WetDryMix 0";

  // The chain has one effect, so only index 0 exists.
  EXPECT_EQ(sub->EnableEffect(1, 0), K_XAUDIO2_E_INVALID_CALL);
  EXPECT_EQ(sub->SetEffectParameters(0, &dry, 52, 0), K_E_INVALIDARG) << "the 2.8 reverb takes 56 bytes";
}

// An enabled reverb keeps sounding its tail after its input falls silent; once the tail has died away to exact
// zeros the mixer stops running it and may sleep, and the next sound through it is what a fresh reverb makes of it.
TEST_F(AudioRouting, AnEffectWhoseTailDiedAwayStopsRunningAndStartsAgainFromSilence) {
  K_IXAudio2SubmixVoice* sub = Submix(2, true, true);
  K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
  // A DecayTime of 0.1 keeps the tail short. OutOfRangeParametersAreRefused shows that 0.09 is
  // refused.
  p.DecayTime = 0.1f;
  ASSERT_EQ(sub->SetEffectParameters(0, &p, sizeof p, 0), K_S_OK);
  K_XAUDIO2_SEND_DESCRIPTOR d{0, sub};
  K_XAUDIO2_VOICE_SENDS sends{1, &d};
  auto first = Ramp(2 * kPass);
  K_IXAudio2SourceVoice* voice = Source(&sends, first);
  ASSERT_NE(voice, nullptr);

  std::vector<float> heardFirst = Render(2);  // the sound itself
  // Stopping the voice leaves the reverb tail as the mixer's only work, so K_TestAudioMixerHasWork
  // tracks the tail alone.
  ASSERT_EQ(voice->Stop(0, 0), K_S_OK);        // a started voice is work of its own
  int passes = 0;
  // Renders one pass at a time until the mixer reports no work. The cap of 2000 passes stops a
  // tail that never ends.
  for (; passes < 2000 && K_TestAudioMixerHasWork() != 0; ++passes) {
    auto pass = Render(1);
    heardFirst.insert(heardFirst.end(), pass.begin(), pass.end());
  }
  ASSERT_LT(passes, 2000) << "the tail never died away: the mixer stays awake";

  // The same sound through a reverb of its own, followed by silence: the mixer played the whole tail, and
  // stopped only where nothing was left of it.
  KAudioReverb alone;
  alone.Configure(p);
  // The reference runs heardFirst.size() floats plus 4 × 32768 more, or 65536 extra stereo frames
  // past the point where the mixer stopped. All of them must be zero after clamping.
  std::vector<float> tail(heardFirst.size() + 4 * 32768, 0.0f);
  // 4 * kPass samples are the two stereo passes of the first sound. The rest of the buffer is
  // silence for the tail to ring into.
  for (int i = 0; i < 4 * kPass; ++i) tail[static_cast<std::size_t>(i)] = Sample16(first, i);
  alone.Process(tail.data(), static_cast<int>(tail.size() / 2), 2);
  // Clamped like the mixer's output, so the comparison can be exact.
  for (float& v : tail) v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
  EXPECT_GT(passes, 2) << "the reverb's tail outlasts its input";
  for (std::size_t i = 0; i < heardFirst.size(); ++i) ASSERT_EQ(heardFirst[i], tail[i]) << "sample " << i;
  for (std::size_t i = heardFirst.size(); i < tail.size(); ++i) ASSERT_EQ(tail[i], 0.0f) << "cut at " << i;

  // The same voice is restarted with a new buffer. Its output must equal what a newly configured
  // reverb makes of this sound, so nothing from the first tail may carry over.
  auto second = Ramp(3 * kPass);
  K_XAUDIO2_BUFFER b{};
  b.AudioBytes = static_cast<K_UINT>(second.size());
  b.pAudioData = second.data();
  ASSERT_EQ(voice->SubmitSourceBuffer(&b, nullptr), K_S_OK);
  ASSERT_EQ(voice->Start(0, 0), K_S_OK);
  auto heard = Render(3);

  KAudioReverb fresh;
  fresh.Configure(p);
  std::vector<float> expected(static_cast<std::size_t>(6 * kPass));
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = Sample16(second, static_cast<int>(i));
  fresh.Process(expected.data(), 3 * kPass, 2);
  for (float& v : expected) v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
  ASSERT_EQ(heard.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(heard[i], expected[i]) << "sample " << i;
}

TEST(AudioReverb, OutOfRangeParametersAreRefused) {
  K_IUnknown* unknown = nullptr;
  ASSERT_EQ(K_CreateAudioReverb(&unknown), K_S_OK);
  KAudioEffect* effect = nullptr;
  // The effect interface is queried before the IUnknown reference is released, so `effect` keeps
  // the object alive until its own Release.
  ASSERT_EQ(unknown->QueryInterface(K_IID_KAudioEffect, reinterpret_cast<void**>(&effect)), K_S_OK);
  unknown->Release();
  struct Case {
    const char* name;
    void (*change)(K_XAUDIO2FX_REVERB_PARAMETERS&);
  };
  const Case cases[] = {
      {"WetDryMix 101", [](auto& p) { p.WetDryMix = 101; }},
      {"WetDryMix NaN", [](auto& p) { p.WetDryMix = std::nanf(""); }},
      {"ReflectionsDelay 301", [](auto& p) { p.ReflectionsDelay = 301; }},
      {"ReverbDelay 86", [](auto& p) { p.ReverbDelay = 86; }},
      {"RearDelay 6", [](auto& p) { p.RearDelay = 6; }},
      {"PositionLeft 31", [](auto& p) { p.PositionLeft = 31; }},
      {"PositionMatrixRight 31", [](auto& p) { p.PositionMatrixRight = 31; }},
      {"EarlyDiffusion 16", [](auto& p) { p.EarlyDiffusion = 16; }},
      {"LateDiffusion 16", [](auto& p) { p.LateDiffusion = 16; }},
      {"LowEQGain 13", [](auto& p) { p.LowEQGain = 13; }},
      {"LowEQCutoff 10", [](auto& p) { p.LowEQCutoff = 10; }},
      {"HighEQGain 9", [](auto& p) { p.HighEQGain = 9; }},
      {"HighEQCutoff 15", [](auto& p) { p.HighEQCutoff = 15; }},
      {"RoomFilterFreq 19", [](auto& p) { p.RoomFilterFreq = 19; }},
      {"RoomFilterMain 1", [](auto& p) { p.RoomFilterMain = 1; }},
      {"RoomFilterHF -101", [](auto& p) { p.RoomFilterHF = -101; }},
      {"ReflectionsGain 21", [](auto& p) { p.ReflectionsGain = 21; }},
      {"ReverbGain -101", [](auto& p) { p.ReverbGain = -101; }},
      {"DecayTime 0.09", [](auto& p) { p.DecayTime = 0.09f; }},
      {"DecayTime infinite", [](auto& p) { p.DecayTime = INFINITY; }},
      {"Density 101", [](auto& p) { p.Density = 101; }},
      {"RoomSize 0.5", [](auto& p) { p.RoomSize = 0.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the defaults and changes a single field, so the refusal belongs to
    // that field alone.
    K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
    c.change(p);
    EXPECT_EQ(effect->SetParameters(&p, sizeof p), K_E_INVALIDARG);
  }
  K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
  // The defaults are still accepted after the refusals.
  EXPECT_EQ(effect->SetParameters(&p, sizeof p), K_S_OK);
  effect->Release();
}

TEST(AudioReverb, AllThirtyPresetsAreAcceptedInBothForms) {
  K_IUnknown* effect28 = nullptr;
  ASSERT_EQ(K_CreateAudioReverb(&effect28), K_S_OK);
  K_IUnknown* effect27 = nullptr;
  // The 2.7 form is created with a null first argument and asked for IUnknown, then queried for
  // the same effect interface as the 2.8 form.
  ASSERT_EQ(KCreateReverbObject27(nullptr, K_IID_IUnknown, reinterpret_cast<void**>(&effect27)), K_S_OK);
  KAudioEffect* e28 = nullptr;
  KAudioEffect* e27 = nullptr;
  ASSERT_EQ(effect28->QueryInterface(K_IID_KAudioEffect, reinterpret_cast<void**>(&e28)), K_S_OK);
  ASSERT_EQ(effect27->QueryInterface(K_IID_KAudioEffect, reinterpret_cast<void**>(&e27)), K_S_OK);
  for (int i = 0; i < kReverbPresetCount; ++i) {
    SCOPED_TRACE(i);
    K_XAUDIO2FX_REVERB_PARAMETERS n28{};
    K_XAUDIO2FX_REVERB_PARAMETERS_27 n27{};
    // Each preset is converted to both parameter layouts. Each effect must accept its own layout,
    // and the 2.7 effect refuses the 2.8 one by its size.
    ConvertReverbParams28(&ReverbPresetsI3DL2[i], &n28);
    ConvertReverbParams27(&ReverbPresetsI3DL2[i], &n27);
    EXPECT_EQ(e28->SetParameters(&n28, sizeof n28), K_S_OK);
    EXPECT_EQ(e27->SetParameters(&n27, sizeof n27), K_S_OK);
    EXPECT_EQ(e27->SetParameters(&n28, sizeof n28), K_E_INVALIDARG) << "the 2.7 class takes 52 bytes";
  }
  for (KAudioEffect* e : {e28, e27}) e->Release();
  effect28->Release();
  effect27->Release();
}

// The impulse response of the reverb alone (mono, all wet).
std::vector<float> ImpulseResponse(const K_XAUDIO2FX_REVERB_PARAMETERS& p, int frames) {
  // Configures a reverb and feeds it a unit impulse at frame 0 followed by silence, processed in
  // place in a single mono call.
  KAudioReverb r;
  r.Configure(p);
  std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);
  out[0] = 1.0f;
  r.Process(out.data(), frames, 1);
  return out;
}

// Mean square over [start, start + length) in decibels. The 1e-300 keeps log10 finite on an
// all-zero window. For example, a mean square of 1e-6 gives -60 dB.
double WindowLevelDb(const std::vector<float>& y, int start, int length) {
  double e = 0;
  for (int i = start; i < start + length; ++i) e += static_cast<double>(y[i]) * y[i];
  return 10.0 * std::log10(e / length + 1e-300);
}

TEST(AudioReverb, ImpulseResponseStartsAtTheReflectionsDelayAndFallsSixtyDecibelsInTheDecayTime) {
  struct Case {
    K_UINT reflectionsMs;
    K_BYTE reverbMs;
    float decay;
  };
  // The cases are {reflections delay ms, reverb delay ms, decay time s}, including a zero
  // reflections delay.
  const Case cases[] = {{10, 20, 1.0f}, {0, 5, 0.5f}, {120, 60, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decay);
    K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
    p.ReflectionsDelay = c.reflectionsMs;
    p.ReverbDelay = c.reverbMs;
    p.DecayTime = c.decay;
    // Half a second plus 1.5 decay times. For the 2 s case that is 3.5 s, or 154350 frames, enough
    // to hold the later measuring window.
    int frames = static_cast<int>((0.5f + c.decay * 1.5f) * 44100);
    auto y = ImpulseResponse(p, frames);
    int first = 0;
    while (first < frames && y[first] == 0.0f) ++first;
    // The first nonzero sample falls at the reflections delay in frames, at 44.1 frames per ms: 10
    // ms gives 441, 120 ms gives 5292 and 0 ms gives frame 0.
    EXPECT_EQ(first, static_cast<int>(std::lround(c.reflectionsMs * 44.1)));
    // The tail's level 200 ms after the late start, and one decay time later, in 50 ms windows: 60 dB apart
    // within 6 dB.
    int window = 2205;
    // The first case gives (10 + 20 + 200) × 44.1 = 10143. t1 adds 44100 for a 1 s decay, giving
    // 54243, and that window ends at 56448, well inside the 66150 frames rendered.
    int t0 = static_cast<int>((c.reflectionsMs + c.reverbMs + 200) * 44.1);
    int t1 = t0 + static_cast<int>(c.decay * 44100);
    double drop = WindowLevelDb(y, t0, window) - WindowLevelDb(y, t1, window);
    EXPECT_NEAR(drop, 60.0, 6.0);
  }
  // WetDryMix 0 gives the input back exactly.
  K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
  p.WetDryMix = 0;
  // 4410 frames, or 0.1 s: only frame 0 may carry the impulse, and every other frame must be zero.
  auto y = ImpulseResponse(p, 4410);
  EXPECT_EQ(y[0], 1.0f);
  for (int i = 1; i < 4410; ++i) ASSERT_EQ(y[i], 0.0f);
}

TEST(AudioReverb, EveryFieldChangesTheResponse) {
  struct Case {
    const char* name;
    void (*change)(K_XAUDIO2FX_REVERB_PARAMETERS&);
  };
  // Each case moves a single field away from the base built by `start`. The response over half a
  // second must then differ somewhere.
  const Case cases[] = {
      {"ReverbDelay", [](auto& p) { p.ReverbDelay = 40; }},
      {"RearDelay", [](auto& p) { p.RearDelay = 0; }},
      {"PositionLeft", [](auto& p) { p.PositionLeft = 30; }},
      {"PositionRight", [](auto& p) { p.PositionRight = 0; }},
      {"PositionMatrixLeft", [](auto& p) { p.PositionMatrixLeft = 0; }},
      {"PositionMatrixRight", [](auto& p) { p.PositionMatrixRight = 5; }},
      {"EarlyDiffusion", [](auto& p) { p.EarlyDiffusion = 15; }},
      {"LateDiffusion", [](auto& p) { p.LateDiffusion = 0; }},
      {"LowEQGain", [](auto& p) { p.LowEQGain = 12; }},
      {"LowEQCutoff", [](auto& p) { p.LowEQCutoff = 9; }},
      {"HighEQGain", [](auto& p) { p.HighEQGain = 0; }},
      {"HighEQCutoff", [](auto& p) { p.HighEQCutoff = 0; }},
      {"RoomFilterFreq", [](auto& p) { p.RoomFilterFreq = 200; }},
      {"RoomFilterMain", [](auto& p) { p.RoomFilterMain = -20; }},
      {"RoomFilterHF", [](auto& p) { p.RoomFilterHF = -30; }},
      {"ReflectionsGain", [](auto& p) { p.ReflectionsGain = -20; }},
      {"ReverbGain", [](auto& p) { p.ReverbGain = 10; }},
      {"Density", [](auto& p) { p.Density = 0; }},
      {"RoomSize", [](auto& p) { p.RoomSize = 20; }},
      {"DisableLateField", [](auto& p) { p.DisableLateField = 1; }},
  };
  // Six channels so that the rear delay and both sides show; a click on every channel.
  auto run = [](const K_XAUDIO2FX_REVERB_PARAMETERS& p) {
    KAudioReverb r;
    r.Configure(p);
    std::vector<float> y(6 * 22050, 0.0f);
    // Frames are interleaved across six channels, so indices 0 to 5 are frame 0 of every channel:
    // a click on each.
    for (int c = 0; c < 6; ++c) y[c] = 1.0f;
    r.Process(y.data(), 22050, 6);
    return y;
  };
  // A base in which the band gains and the room filter's high part differ from neutral, so that their cut-offs act.
  auto start = [] {
    K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
    p.LowEQGain = 4;
    p.HighEQGain = 4;
    p.RoomFilterHF = -6;
    return p;
  };
  // The base response is computed once, and each case is compared against it.
  auto base = run(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_XAUDIO2FX_REVERB_PARAMETERS p = start();
    c.change(p);
    // Makes sure each changed value is valid, so a difference cannot come from a refused
    // configuration.
    ASSERT_TRUE(KAudioReverb::IsValid(p));
    // Vector inequality compares every sample of the 22050 frames on all six channels.
    EXPECT_NE(run(p), base);
  }
}

// Process runs blocks stage by stage; its samples must be ProcessFrame's, frame by frame, bit for bit: over room
// sizes whose feedback lines are shorter than a block, zero and longest delays, presets, mono and stereo, calls of
// every length (a block cut by the call's end), silence, and non-finite input.
TEST(AudioReverb, ProcessGivesProcessFramesSamplesBitForBit) {
  struct Case {
    const char* name;
    void (*change)(K_XAUDIO2FX_REVERB_PARAMETERS&);
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}},
      {"preset 5", [](auto& p) { ConvertReverbParams28(&ReverbPresetsI3DL2[5], &p); }},
      {"preset 29", [](auto& p) { ConvertReverbParams28(&ReverbPresetsI3DL2[29], &p); }},
      {"smallest room, densest", [](auto& p) {
         p.RoomSize = 1;
         p.Density = 100;
       }},
      {"small room, sparse", [](auto& p) {
         p.RoomSize = 20;
         p.Density = 0;
       }},
      {"no delays", [](auto& p) {
         p.ReflectionsDelay = 0;
         p.ReverbDelay = 0;
       }},
      {"longest delays, half wet", [](auto& p) {
         p.ReflectionsDelay = 300;
         p.ReverbDelay = 85;
         p.WetDryMix = 50;
       }},
      {"band gains and room filter", [](auto& p) {
         p.LowEQGain = 12;
         p.HighEQGain = 0;
         p.RoomFilterHF = -12;
         p.DecayTime = 5;
       }},
  };
  // Each case and channel count processes 20000 frames, first frame by frame and then in calls of
  // varying length.
  const int frames = 20000;
  // The call lengths cycle through these seven, so block boundaries and call ends fall at many
  // different offsets.
  const int calls[] = {1, 7, 95, 96, 97, 441, 1000};
  for (const Case& c : cases) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (channels == 1 ? ", mono" : ", stereo"));
      K_XAUDIO2FX_REVERB_PARAMETERS p = KAudioReverbDefaults();
      c.change(p);
      ASSERT_TRUE(KAudioReverb::IsValid(p));
      std::vector<float> input(static_cast<std::size_t>(frames * channels));
      std::uint32_t seed = 12345;
      for (std::size_t i = 0; i < input.size(); ++i) {
        // A linear congruential step with a fixed seed, so every run feeds the same input.
        seed = seed * 1664525u + 1013904223u;
        // The count is in samples: indices 6000 to 8999, 15000 to 17999, and so on, are zero.
        const bool silent = (i / 3000) % 3 == 2;  // stretches of silence let the tail ring on alone
        // The signed shift keeps the top 24 bits, and dividing by 2^23 maps them into [-1, 1).
        input[i] = silent ? 0.0f : static_cast<float>(static_cast<std::int32_t>(seed) >> 8) / 8388608.0f;
      }
      // A NaN and an infinity are fed in, so both paths must also agree on non-finite input and
      // whatever follows it.
      input[777] = std::nanf("");
      input[4321] = INFINITY;
      KAudioReverb byFrame;
      byFrame.Configure(p);
      std::vector<float> expected = input;
      // The reference: one ProcessFrame call per frame on interleaved data.
      for (int f = 0; f < frames; ++f) byFrame.ProcessFrame(expected.data() + f * channels, channels);
      KAudioReverb byBlock;
      byBlock.Configure(p);
      std::vector<float> got = input;
      // k picks the next call length in turn, and the last call is cut to the frames that remain.
      for (int done = 0, k = 0; done < frames; ++k) {
        const int n = std::min(calls[k % 7], frames - done);
        byBlock.Process(got.data() + done * channels, n, channels);
        done += n;
      }
      for (std::size_t i = 0; i < got.size(); ++i) {
        std::uint32_t a, b;
        // Bit patterns are compared rather than float values, so NaN must match NaN and -0 must
        // match +0 exactly.
        std::memcpy(&a, &got[i], 4);
        std::memcpy(&b, &expected[i], 4);
        ASSERT_EQ(a, b) << "sample " << i << ": " << got[i] << " against " << expected[i];
      }
      // Both paths must also leave the reverb in the same quiet state.
      EXPECT_EQ(byBlock.IsQuiet(), byFrame.IsQuiet());
    }
  }
}

// ---- X3DAudio ---------------------------------------------------------------------------------------------------

struct X3D {
  K_X3DAUDIO_HANDLE instance{};
  K_X3DAUDIO_LISTENER listener{};
  K_X3DAUDIO_EMITTER emitter{};
  float matrix[64]{};
  K_X3DAUDIO_DSP_SETTINGS settings{};
  // Volume falls linearly from 1 at distance 0 to 0 at normalized distance 1. With
  // CurveDistanceScaler 10 it reaches 0 at 10 units, so 5 units gives 0.5.
  K_X3DAUDIO_DISTANCE_CURVE_POINT linear[2] = {{0, 1}, {1, 0}};
  K_X3DAUDIO_DISTANCE_CURVE volume{linear, 2};
  // Sets up a listener and a one-channel emitter that both face +z with +y up, with the linear
  // volume curve, and points the settings at `matrix`. The destination count comes from the mask.
  explicit X3D(K_UINT mask) {
    EXPECT_EQ(K_X3DAudioInitialize(mask, K_X3DAUDIO_SPEED_OF_SOUND, instance), K_S_OK);
    listener.OrientFront = {0, 0, 1};
    listener.OrientTop = {0, 1, 0};
    emitter.OrientFront = {0, 0, 1};
    emitter.OrientTop = {0, 1, 0};
    emitter.ChannelCount = 1;
    emitter.CurveDistanceScaler = 10;
    emitter.DopplerScaler = 1;
    emitter.pVolumeCurve = &volume;
    settings.pMatrixCoefficients = matrix;
    settings.SrcChannelCount = 1;
    K_UINT count = 0;
    // Counts set bits, since m &= m - 1 clears the lowest one each time. A mask of 3 gives 2, and
    // 0x3F gives 6.
    for (K_UINT m = mask; m != 0; m &= m - 1) ++count;
    settings.DstChannelCount = count;
  }
  void At(float x, float y, float z) { emitter.Position = {x, y, z}; }
  // By default, asks for the matrix, Doppler, both low-pass coefficients and the reverb level in
  // one call.
  void Run(K_UINT flags = K_X3DAUDIO_CALCULATE_MATRIX | K_X3DAUDIO_CALCULATE_DOPPLER |
                          K_X3DAUDIO_CALCULATE_LPF_DIRECT | K_X3DAUDIO_CALCULATE_LPF_REVERB |
                          K_X3DAUDIO_CALCULATE_REVERB) {
    K_X3DAudioCalculate(instance, &listener, &emitter, flags, &settings);
  }
};

TEST(X3DAudio, DistanceCurveAndPanningByAzimuth) {
  struct Case {
    const char* name;
    float x, z;
    float left, right;
  };
  // The equal-power split of a centred source: each side gets sqrt(0.5), about 0.7071, of the
  // curve's volume.
  const float half = std::sqrt(0.5f);
  const float cases_right = std::sin(3.14159265f / 2 * 1.0f);  // a source on the right: all right
  // At 5 units the volume is 0.5, so ahead gives about 0.354 on each side. At 10 units and beyond
  // the curve is 0, and behind matches ahead in stereo.
  const Case cases[] = {
      {"ahead at half the scaler", 0, 5, 0.5f * half, 0.5f * half},
      {"ahead at the scaler", 0, 10, 0, 0},
      {"ahead past the scaler", 0, 30, 0, 0},
      {"right", 5, 0, 0.0f, 0.5f * cases_right},
      {"left", -5, 0, 0.5f, 0.0f},
      {"behind", 0, -5, 0.5f * half, 0.5f * half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X3D t(K_SPEAKER_FRONT_LEFT | K_SPEAKER_FRONT_RIGHT);
    t.At(c.x, 0, c.z);
    t.Run();
    EXPECT_NEAR(t.matrix[0], c.left, 1e-6f);
    EXPECT_NEAR(t.matrix[1], c.right, 1e-6f);
  }
  // A source half right is louder on the right, and the reverb level follows the default curve.
  X3D t(K_SPEAKER_FRONT_LEFT | K_SPEAKER_FRONT_RIGHT);
  t.At(3, 0, 3);
  t.Run();
  EXPECT_GT(t.matrix[1], t.matrix[0]);
  // The distance is sqrt(3² + 3²) = sqrt(18), about 4.243, so the level expected is 1 - 0.4243,
  // about 0.576.
  EXPECT_NEAR(t.settings.ReverbLevel, 1.0f - std::sqrt(18.0f) / 10.0f, 1e-5f);
}

TEST(X3DAudio, SurroundPanningAndLowFrequencyRedirect) {
  const K_UINT mask51 = 0x3F;  // FL FR FC LFE BL BR
  X3D t(mask51);
  t.At(5, 0, -5);  // behind right: the back-right speaker alone
  t.Run();
  // The distance is sqrt(50), about 7.071, so speaker 5 gets 1 - 0.7071, about 0.293, and every
  // other speaker 0.
  for (int d = 0; d < 6; ++d) EXPECT_NEAR(t.matrix[d], d == 5 ? 1.0f - std::sqrt(50.0f) / 10.0f : 0.0f, 1e-5f) << d;
  EXPECT_EQ(t.matrix[3], 0.0f) << "no redirect asked";
  t.Run(K_X3DAUDIO_CALCULATE_MATRIX | K_X3DAUDIO_CALCULATE_REDIRECT_TO_LFE);
  EXPECT_NEAR(t.matrix[3], 1.0f - std::sqrt(50.0f) / 10.0f, 1e-5f) << "the LFE curve defaults to the volume";
  K_X3DAUDIO_DISTANCE_CURVE_POINT flat[] = {{0, 0.25f}, {1, 0.25f}};
  K_X3DAUDIO_DISTANCE_CURVE lfe{flat, 2};
  // With its own LFE curve, a flat 0.25, the redirect uses that curve instead of the volume curve.
  t.emitter.pLFECurve = &lfe;
  t.Run(K_X3DAUDIO_CALCULATE_MATRIX | K_X3DAUDIO_CALCULATE_REDIRECT_TO_LFE);
  EXPECT_FLOAT_EQ(t.matrix[3], 0.25f);
}

TEST(X3DAudio, DopplerRisesApproachingAndFallsReceding) {
  struct Case {
    const char* name;
    K_X3DAUDIO_VECTOR emitterVelocity, listenerVelocity;
    int sign;  // +1 above 1, -1 below, 0 exactly 1
  };
  const Case cases[] = {
      {"emitter approaching", {0, 0, -20}, {0, 0, 0}, 1},
      {"emitter receding", {0, 0, 20}, {0, 0, 0}, -1},
      {"listener approaching", {0, 0, 0}, {0, 0, 20}, 1},
      {"listener receding", {0, 0, 0}, {0, 0, -20}, -1},
      {"passing sideways", {20, 0, 0}, {0, 0, 0}, 0},
      {"at rest", {0, 0, 0}, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The emitter sits 5 units ahead on +z, so a -z emitter velocity or a +z listener velocity
    // closes the distance between them.
    X3D t(3);
    t.At(0, 0, 5);
    t.emitter.Velocity = c.emitterVelocity;
    t.listener.Velocity = c.listenerVelocity;
    t.Run();
    float f = t.settings.DopplerFactor;
    EXPECT_EQ(c.sign, f > 1.0f ? 1 : (f < 1.0f ? -1 : 0)) << f;
  }
}

TEST(X3DAudio, ConesScaleVolumeAndReverbAndSubtractFromTheLowPass) {
  // Read with the cases below: the volume goes from 1 inside to 0.25 outside, the LPF term from 0
  // to 0.5, and the reverb from 1 to 0.5.
  K_X3DAUDIO_CONE cone{3.14159265f / 2, 3 * 3.14159265f / 2, 1.0f, 0.25f, 0.0f, 0.5f, 1.0f, 0.5f};
  struct Case {
    const char* name;
    K_X3DAUDIO_VECTOR front;
    float volume, lpfSubtract, reverb;
  };
  const Case cases[] = {
      {"facing the listener", {0, 0, -1}, 1.0f, 0.0f, 1.0f},
      {"facing away", {0, 0, 1}, 0.25f, 0.5f, 0.5f},
      {"sideways: half-way between the cones", {1, 0, 0}, 0.625f, 0.25f, 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X3D t(3);
    t.At(0, 0, 5);
    t.emitter.pCone = &cone;
    t.emitter.OrientFront = c.front;
    t.Run();
    // Without a cone, the emitter at 5 units gives volume 0.5 times the centred split sqrt(0.5).
    float plain = 0.5f * std::sqrt(0.5f);
    EXPECT_NEAR(t.matrix[0], plain * c.volume, 1e-5f);
    // The cone's LPF term is subtracted from 1 - 0.125, so facing away expects 0.375.
    EXPECT_NEAR(t.settings.LPFDirectCoefficient, 1.0f - 0.125f - c.lpfSubtract, 1e-5f);
    EXPECT_NEAR(t.settings.ReverbLevel, 0.5f * c.reverb, 1e-5f);
  }
  // The listener's cone: a source behind takes its outer volume.
  K_X3DAUDIO_CONE listenerCone{2.617994f, 5.759587f, 1.0f, 0.75f, 0.0f, 0.25f, 0.708f, 1.0f};
  X3D t(3);
  t.listener.pCone = &listenerCone;
  t.At(0, 0, -5);
  t.Run();
  // A source directly behind the listener takes the listener cone's outer volume of 0.75, times
  // the plain 0.5·sqrt(0.5).
  EXPECT_NEAR(t.matrix[0], 0.5f * std::sqrt(0.5f) * 0.75f, 1e-5f);
}

TEST(X3DAudio, AtTheListenerAndWithBadInputTheResultStaysFinite) {
  X3D t(0x3F);
  // With the emitter at the listener's position and an inner radius of 2, the direction is
  // undefined, so the energy is spread out instead of panned.
  t.emitter.InnerRadius = 2;
  t.At(0, 0, 0);
  t.Run();
  for (int d = 0; d < 6; ++d) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(std::isfinite(t.matrix[d]));
    EXPECT_NEAR(t.matrix[d], d == 3 ? 0.0f : std::sqrt(0.2f), 1e-6f) << "spread evenly over five speakers";
  }
  EXPECT_EQ(t.settings.DopplerFactor, 1.0f);

  struct Case {
    const char* name;
    void (*spoil)(X3D&);
  };
  // Each case spoils one input. The result must be silent, with a Doppler factor of 1, a reverb
  // level of 0 and a finite low-pass coefficient, rather than NaN carried through.
  const Case cases[] = {
      {"position NaN", [](X3D& x) { x.emitter.Position.x = std::nanf(""); }},
      {"velocity infinite", [](X3D& x) { x.emitter.Velocity.z = INFINITY; }},
      {"listener front NaN", [](X3D& x) { x.listener.OrientFront.y = std::nanf(""); }},
      {"scaler 0", [](X3D& x) { x.emitter.CurveDistanceScaler = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X3D b(3);
    b.At(1, 0, 1);
    c.spoil(b);
    b.Run();
    EXPECT_EQ(b.matrix[0], 0.0f);
    EXPECT_EQ(b.matrix[1], 0.0f);
    EXPECT_EQ(b.settings.DopplerFactor, 1.0f);
    EXPECT_EQ(b.settings.ReverbLevel, 0.0f);
    EXPECT_TRUE(std::isfinite(b.settings.LPFDirectCoefficient));
  }
}

}  // namespace
