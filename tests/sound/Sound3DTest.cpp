// 3D sounds under XAudio2: every buffer sends through filters to the mastering voice and to a reverb submix of
// its own; the output is panned by X3DAudio, low-passed, and followed by a reverb tail that the effect-off step
// switches off 3000 ms after the sound stopped.
#include <cmath>

#include "OggFixture.h"
#include "SoundDecoded.h"
#include "SoundSystemFixture.h"

namespace {

// Checks 3D loading and playback through the sound system fixture: each test initializes the
// system, loads a mono Ogg fixture with Is3D set, and then checks the handle record's buffers, the
// rendered stereo output or the effect-off timers. Load3D puts the encoded file in the in-memory
// file table and keeps its decoded samples for comparison with the output. RenderPasses pulls
// whole audio passes as interleaved stereo floats, and Energy sums squared samples of one channel
// over a frame range.
constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

class Sound3D : public SoundSystemFixture {
 public:
  int Load3D(const char* name, int channels, int frames, int buffers = 1) {
    auto file = EncodeOggVorbisFixture({{channels, 44100, frames}});
    MemorySoundFiles::Files()[std::string("C:\\snd\\") + name] = file;
    decoded = Decode(file);
    SoundLoadParams p{};
    GetSoundLoadParams(&p);
    p.Is3D = 1;
    return LoadSoundFileWithParams(&p, name, buffers, -1, 0, 0);
  }
  std::vector<float> RenderPasses(int passes) {
    // Two floats per frame, because the output is interleaved left and right.
    std::vector<float> out(static_cast<std::size_t>(passes) * kPass * 2);
    EXPECT_TRUE(K_TestRenderAudioPasses(static_cast<unsigned>(passes), out.data()));
    return out;
  }
  SoundHandleRecord* Record(int h) { return GetSoundHandleRecord(h, 0); }
  DecodedSound decoded;
};

// Frames run from from up to the smaller of to and the frame count, so the default to covers the
// whole output and a start past the end yields 0. Channel 0 is left and 1 is right.
double Energy(const std::vector<float>& out, int channel, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double e = 0;
  for (std::size_t i = from; i < std::min(to, out.size() / 2); ++i) e += static_cast<double>(out[2 * i + channel]) * out[2 * i + channel];
  return e;
}

TEST_F(Sound3D, EachBufferGetsAReverbSubmixWhoseEffectStartsOff) {
  // The empty list leaves XAudio2 2.8 available; listing its module as absent forces the 2.7 path,
  // whose reverb preset table the comparison below must switch to.
  for (const char* absent : {"", "xaudio2_8.dll"}) {
    SCOPED_TRACE(absent[0] == 0 ? "2.8" : "2.7");
    K_TestApplyAbsentModulesText(absent);
    ASSERT_EQ(0, InitializeSoundSystem());
    int h = Load3D("a.ogg", 1, 4000, 3);
    ASSERT_GE(h, 0);
    SoundHandleRecord* r = Record(h);
    ASSERT_EQ(3, r->BufferCount);
    EXPECT_EQ(1 + 3 + 3, K_TestGetLiveAudioVoiceCount()) << "mastering, three sources, three submixes";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      SoundBuffer* b = &r->Buffers[i];
      EXPECT_NE(nullptr, b->SubmixVoice);
      EXPECT_EQ(nullptr, b->ReverbEffect) << "the submix holds the effect; the creator let go";
      EXPECT_EQ(1, b->VoiceChannels) << "a 3D voice stays mono";
      // Both preset tables are compared over the size of the 2.7 parameter struct.
      EXPECT_EQ(0, std::memcmp(&b->ReverbParams, absent[0] == 0 ? static_cast<const void*>(&SoundSystem.ReverbPresets28[0])
                                                                 : static_cast<const void*>(&SoundSystem.ReverbPresets27[0]),
                               sizeof(K_XAUDIO2FX_REVERB_PARAMETERS_27)))
          << "preset 0";
      EXPECT_EQ(&b->EmitterCone, b->Emitter.pCone) << "each emitter aims at its own cone";
      EXPECT_EQ(b->ChannelAzimuths, b->Emitter.pChannelAzimuths);
      // Still 1 because nothing has computed the 3D output yet.
      EXPECT_EQ(1, b->Stale3D);
    }
    // Silent as long as nothing plays: the effect is off.
    auto quiet = RenderPasses(3);
    for (float s : quiet) ASSERT_EQ(0.0f, s);
    EXPECT_EQ(0, DeleteHandle(h));
    // Deleting the handle releases its three sources and three submixes, leaving only the
    // mastering voice.
    EXPECT_EQ(1, K_TestGetLiveAudioVoiceCount());
    EXPECT_EQ(0, TerminateSoundSystem());
  }
}

TEST_F(Sound3D, APlayedSoundIsPannedFilteredAndFollowedByItsReverbTail) {
  ASSERT_EQ(0, InitializeSoundSystem());
  const int frames = 4410;  // 0.1 s
  int h = Load3D("s.ogg", 1, frames);
  ASSERT_GE(h, 0);
  SoundHandleRecord* r = Record(h);
  r->Position = {7, 0, 0};  // on the listener's right, half the radius away
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  // Starting the sound computes its output, which clears the flag.
  EXPECT_EQ(0, r->Buffers[0].Stale3D) << "computed at the start";
  auto out = RenderPasses(200);  // 2 s
  EXPECT_EQ(0, IsSoundHandlePlaying(h));
  double left = Energy(out, 0, 0, frames);
  double right = Energy(out, 1, 0, frames);
  EXPECT_GT(right, 4 * left) << "louder on the side the source is on";
  // Low-passed: the sample-to-sample change of the right side, relative to its level, is below the source's.
  double srcChange = 0, srcLevel = 0, outChange = 0;
  for (int i = 1; i < frames; ++i) {
    double a = decoded.At(i, 0), b = decoded.At(i - 1, 0);
    srcChange += (a - b) * (a - b);
    srcLevel += a * a;
    // Frame i's right sample sits at 2i+1 and frame i-1's at 2i-1.
    double x = out[2 * i + 1], y = out[2 * i - 1];
    outChange += (x - y) * (x - y);
  }
  EXPECT_LT(outChange / right, srcChange / srcLevel);
  // The reverb of preset 0 answers 162 ms after the sound, and rings on after it ended.
  const int reflections = static_cast<int>(0.162 * 44100);
  // The window starts two passes after the dry sound's 4410 frames so the filtered sound has died
  // out, and it ends 10 frames before frame 7144.
  EXPECT_EQ(0.0, Energy(out, 0, frames + 2 * kPass, reflections - 10)) << "nothing between the sound and the reflections";
  // Frames 4410 + 7144 = 11554 up to 4410 + 44100 = 48510, about one second after the dry sound
  // ended.
  double tail = Energy(out, 0, frames + reflections, frames + 44100);
  EXPECT_GT(tail, 0.0) << "the reverb tail is heard after the dry sound ended";

  // The effect-off step switches the reverb off 3000 ms after it saw the sound stopped: silence from then on.
  ASSERT_EQ(0, ProcessSoundEffectOffTimers());
  EXPECT_EQ(1, r->InEffectOffList);
  // At 2999 ms past the 1000 ms base the record stays listed and the tail still rings; at 3000 ms
  // it is removed.
  K_TestSetClockMilliseconds(1000 + 2999);
  ASSERT_EQ(0, ProcessSoundEffectOffTimers());
  EXPECT_EQ(1, r->InEffectOffList);
  auto ringing = RenderPasses(1);
  EXPECT_GT(Energy(ringing, 0) + Energy(ringing, 1), 0.0);
  K_TestSetClockMilliseconds(1000 + 3000);
  ASSERT_EQ(0, ProcessSoundEffectOffTimers());
  EXPECT_EQ(0, r->InEffectOffList);
  auto after = RenderPasses(5);
  for (float s : after) ASSERT_EQ(0.0f, s) << "the tail is gone once the effect is off";
}

TEST_F(Sound3D, StaleFlagFollowsChangesLazilyOnAStoppedBuffer) {
  ASSERT_EQ(0, InitializeSoundSystem());
  int h = Load3D("s.ogg", 1, 44100);
  ASSERT_GE(h, 0);
  SoundBuffer* b = &Record(h)->Buffers[0];
  // The output is computed first, so each step starts from a clear flag.
  RecomputeSound3DOutput(b);
  ASSERT_EQ(0, b->Stale3D);
  struct Step {
    const char* name;
    bool start;  // start the buffer (and compute, as the play core does) before the change
    Vector3 position;
    int stale;
    float x;  // the emitter's x afterwards
  };
  // Steps run in order on one buffer: the first stores the position while stopped and only marks
  // it stale, the second starts the buffer and moves each axis by 0.0005, and the third moves x by
  // 0.002 while the buffer still plays.
  const Step steps[] = {
      {"stopped: remembered until the start", false, {3, 0, 4}, 1, 3},
      {"started: a change below 0.001 is ignored", true, {3.0005f, 0.0005f, 4.0005f}, 0, 3},
      {"playing: computed at once", false, {3.002f, 0, 4}, 0, 3.002f},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.start) {
      ASSERT_EQ(0, StartSoundBuffer(b, 1));
      RecomputeSound3DOutput(b);
    }
    EXPECT_EQ(0, SetSoundBuffer3DPosition(b, &s.position));
    EXPECT_EQ(s.stale, b->Stale3D);
    EXPECT_FLOAT_EQ(s.x, b->Emitter.Position.x);
  }
  EXPECT_FLOAT_EQ(3.002f, b->OwnPosition.x);
  ASSERT_EQ(0, HaltSoundBuffer(b, 1));
  // The radius sets both the emitter's curve distance scaler and the buffer's own Radius; the
  // output waits for the next start because the buffer is halted.
  EXPECT_EQ(0, SetSoundBuffer3DRadius(b, 20.0f));
  EXPECT_EQ(1, b->Stale3D) << "stopped: computed at the next start";
  EXPECT_EQ(20.0f, b->Emitter.CurveDistanceScaler);
  EXPECT_EQ(20.0f, b->Radius);
  // A plain load makes a non-3D buffer, which refuses a 3D position with -1.
  int whole = LoadSoundFile("s.ogg", 1, -1);
  ASSERT_GE(whole, 0);
  Vector3 at{1, 2, 3};
  EXPECT_EQ(-1, SetSoundBuffer3DPosition(&Record(whole)->Buffers[0], &at)) << "not a 3D buffer";
}

TEST_F(Sound3D, AStreamSoundIn3DSendsThroughItsReverbToo) {
  ASSERT_EQ(0, InitializeSoundSystem());
  auto file = EncodeOggVorbisFixture({{1, 44100, 44100}});
  MemorySoundFiles::Files()["C:\\snd\\st.ogg"] = file;
  SoundLoadParams p{};
  GetSoundLoadParams(&p);
  p.Is3D = 1;
  // Kind 2 loads the sound as a stream.
  p.Kind = 2;
  int h = LoadSoundFileWithParams(&p, "st.ogg", 1, -1, 0, 0);
  ASSERT_GE(h, 0);
  SoundHandleRecord* r = Record(h);
  r->Position = {-7, 0, 0};
  ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
  std::vector<float> out;
  for (int i = 0; i < 50; ++i) {
    auto pass = RenderPasses(1);
    out.insert(out.end(), pass.begin(), pass.end());
    // The stream is refilled after every pass so its voice keeps getting data across the 50
    // passes.
    RefillAllStreamSounds();
  }
  EXPECT_GT(Energy(out, 0), 4 * Energy(out, 1)) << "on the left";
  EXPECT_EQ(1, r->InEffectOffList);
}

}  // namespace
