// DirectSound of the platform layer in manual render: buffer creation and its refusals, cursors, the one-shot end,
// the wrap, two-part locks, volume, pan and frequency, duplicates; and the engine on DirectSound: its volume and
// pan rule, the own 3D model, and the same mixed samples as under XAudio2.
#include <cmath>

#include "AudioPcmHelpers.h"
#include "OggFixture.h"
#include "Platform/Audio/KDirectSound.h"
#include "SoundDecoded.h"
#include "SoundSystemFixture.h"

namespace {

constexpr int kPass = static_cast<int>(K_AUDIO_PASS_FRAMES);

class DirectSoundLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestResetDirectSound();
    K_TestSetAudioManualRender(true);
    ASSERT_TRUE(K_SUCCEEDED(K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)));
    ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_DirectSound, nullptr, K_CLSCTX_ALL, K_IID_IDirectSound,
                                         reinterpret_cast<void**>(&ds)));
    ASSERT_EQ(K_S_OK, ds->Initialize(nullptr));
    ASSERT_EQ(K_S_OK, ds->SetCooperativeLevel(K_GetDesktopWindow(), K_DSSCL_PRIORITY));
  }
  void TearDown() override {
    for (auto* b : buffers) b->Release();
    EXPECT_EQ(0u, ds->Release());
    K_CoUninitialize();
    K_TestSetAudioManualRender(false);
    K_TestResetDirectSound();
    EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount());
  }
  // A stereo 16-bit buffer of `frames` frames holding frame i = (i, -i).
  K_IDirectSoundBuffer* Buffer(int frames, K_DWORD flags = 0x80E2) {
    // Pcm(2, 16) runs at 44100 Hz, as the frequency test confirms when 0 restores 44100. Each
    // stereo 16-bit frame is 4 bytes, so 1000 frames give a 4000-byte buffer.
    K_WAVEFORMATEX f = Pcm(2, 16);
    K_DSBUFFERDESC d{36, flags, static_cast<K_DWORD>(frames * 4), 0, &f, {}};
    K_IDirectSoundBuffer* b = nullptr;
    EXPECT_EQ(K_S_OK, ds->CreateSoundBuffer(&d, &b, nullptr));
    // If creation fails, the EXPECT above has already recorded it. Returning before the push keeps
    // a null out of buffers, which TearDown releases one by one.
    if (b == nullptr) return nullptr;
    buffers.push_back(b);
    void* p1 = nullptr;
    void* p2 = nullptr;
    K_DWORD n1 = 0, n2 = 0;
    // One lock from offset 0 over the whole buffer never wraps. All bytes land in p1 and p2 stays
    // empty, as in the Lock test case {0, 4000}.
    EXPECT_EQ(K_S_OK, b->Lock(0, static_cast<K_DWORD>(frames * 4), &p1, &n1, &p2, &n2, 0));
    auto* s = static_cast<std::int16_t*>(p1);
    for (int i = 0; i < frames; ++i) {
      // The modulo keeps samples inside int16. Every buffer here is far below 30000 frames, so the
      // render checks compare directly against i.
      s[2 * i] = static_cast<std::int16_t>(i % 30000);
      s[2 * i + 1] = static_cast<std::int16_t>(-(i % 30000));
    }
    EXPECT_EQ(K_S_OK, b->Unlock(p1, n1, p2, n2));
    return b;
  }
  // Returns only the play cursor, in bytes. The write cursor is read and discarded.
  K_DWORD PlayCursor(K_IDirectSoundBuffer* b) {
    K_DWORD play = 0, write = 0;
    EXPECT_EQ(K_S_OK, b->GetCurrentPosition(&play, &write));
    return play;
  }
  K_IDirectSound* ds = nullptr;
  std::vector<K_IDirectSoundBuffer*> buffers;
};

TEST_F(DirectSoundLayer, CreationChecksFormatFlagsAndSize) {
  struct Case {
    const char* name;
    K_DWORD flags;
    K_DWORD bytes;
    K_WAVEFORMATEX format;
    bool withFormat;
    K_HRESULT result;
  };
  // The block align is kept consistent with nine 16-bit channels, so the refusal can only come
  // from the channel count.
  K_WAVEFORMATEX nine = Pcm(2, 16);
  nine.nChannels = 9;
  nine.nBlockAlign = 18;
  K_WAVEFORMATEX floats = Pcm(2, 32);
  floats.wFormatTag = K_WAVE_FORMAT_IEEE_FLOAT;
  const Case cases[] = {
      {"eight channels", 0x80E2, 1600, Pcm(8, 16), true, K_S_OK},
      {"nine channels", 0x80E2, 1800, nine, true, K_DSERR_BADFORMAT},
      {"not PCM", 0x80E2, 1600, floats, true, K_DSERR_BADFORMAT},
      {"no format", 0x80E2, 1600, {}, false, K_DSERR_BADFORMAT},
      {"too small", 0x80E2, 2, Pcm(1, 8), true, K_DSERR_INVALIDPARAM},
      {"hardware and software", 0x80EE, 1600, Pcm(2, 16), true, K_DSERR_INVALIDPARAM},
      {"unknown flag", 0x80E2 | 0x800000, 1600, Pcm(2, 16), true, K_DSERR_INVALIDPARAM},
      {"primary with a size", K_DSBCAPS_PRIMARYBUFFER, 1600, Pcm(2, 16), true, K_DSERR_INVALIDPARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_WAVEFORMATEX f = c.format;
    K_DSBUFFERDESC d{36, c.flags, c.bytes, 0, c.withFormat ? &f : nullptr, {}};
    K_IDirectSoundBuffer* b = nullptr;
    EXPECT_EQ(c.result, ds->CreateSoundBuffer(&d, &b, nullptr));
    // A failed creation must leave the out pointer null. A successful one must set it.
    EXPECT_EQ(c.result == K_S_OK, b != nullptr);
    if (b != nullptr) b->Release();
  }
  // A primary buffer is created with size 0 and no format. The "primary with a size" case above
  // shows that a size is refused.
  K_DSBUFFERDESC primary{36, K_DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr, {}};
  K_IDirectSoundBuffer* p = nullptr;
  ASSERT_EQ(K_S_OK, ds->CreateSoundBuffer(&primary, &p, nullptr));
  // Changing the primary format relies on the priority cooperative level set in SetUp. The byte
  // comparison checks that the whole format struct is recorded unchanged.
  K_WAVEFORMATEX f = Pcm(2, 16, 22050);
  EXPECT_EQ(K_S_OK, p->SetFormat(&f));
  K_WAVEFORMATEX recorded = K_TestGetDirectSoundPrimaryFormat();
  EXPECT_EQ(0, std::memcmp(&f, &recorded, sizeof f));
  void* part = nullptr;
  K_DWORD bytes = 0;
  // A primary buffer cannot be locked, so its data is never written directly.
  EXPECT_EQ(K_DSERR_INVALIDCALL, p->Lock(0, 4, &part, &bytes, nullptr, nullptr, 0));
  p->Release();
  // Without CTRLVOLUME, CTRLPAN or CTRLFREQUENCY the control is unavailable.
  K_IDirectSoundBuffer* plain = Buffer(100, K_DSBCAPS_STATIC);
  // Plain is created with only K_DSBCAPS_STATIC, so all three controls are refused.
  EXPECT_EQ(K_DSERR_CONTROLUNAVAIL, plain->SetVolume(-100));
  EXPECT_EQ(K_DSERR_CONTROLUNAVAIL, plain->SetPan(100));
  EXPECT_EQ(K_DSERR_CONTROLUNAVAIL, plain->SetFrequency(22050));
  // 0x12345 is just a handle that is not a window of the process.
  EXPECT_EQ(K_DSERR_INVALIDPARAM, ds->SetCooperativeLevel(reinterpret_cast<K_HWND>(0x12345), K_DSSCL_PRIORITY))
      << "not a window of the process";
}

TEST_F(DirectSoundLayer, OneShotPlaysOnceAndStopsWithItsCursorAtTheStart) {
  // Three passes plus 100 frames finish inside the six rendered passes. This leaves whole passes
  // after the end to check for silence.
  const int frames = 3 * kPass + 100;
  K_IDirectSoundBuffer* b = Buffer(frames);
  ASSERT_EQ(K_S_OK, b->Play(0, 0, 0));
  K_DWORD status = 0;
  ASSERT_EQ(K_S_OK, b->GetStatus(&status));
  EXPECT_EQ(K_DSBSTATUS_PLAYING, status);
  auto out = Render(6);
  for (int i = 0; i < frames; ++i) {
    // The expected values are exact: at full volume a 16-bit sample comes out as the sample
    // divided by 32768.
    ASSERT_EQ(static_cast<float>(i) / 32768.0f, out[2 * i]) << i;
    ASSERT_EQ(static_cast<float>(-i) / 32768.0f, out[2 * i + 1]) << i;
  }
  // Everything after the last frame is zero, so a one-shot does not wrap back to its start.
  for (std::size_t i = 2 * frames; i < out.size(); ++i) ASSERT_EQ(0.0f, out[i]);
  ASSERT_EQ(K_S_OK, b->GetStatus(&status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0u, PlayCursor(b));
}

TEST_F(DirectSoundLayer, CursorsMovePerPassWrapWhenLoopingAndStopKeepsThem) {
  const int frames = 1000;
  K_IDirectSoundBuffer* b = Buffer(frames);
  ASSERT_EQ(K_S_OK, b->Play(0, 0, K_DSBPLAY_LOOPING));
  K_DWORD status = 0;
  ASSERT_EQ(K_S_OK, b->GetStatus(&status));
  EXPECT_EQ(K_DSBSTATUS_PLAYING | K_DSBSTATUS_LOOPING, status);
  struct Step {
    int passes;
    K_DWORD play;
  };
  // Each pass moves 441 frames (1764 bytes). The third pass reaches frame 1323, past the
  // 1000-frame end, so the cursor wraps to 323 frames. Two more passes reach 2205, which wraps
  // twice to 205.
  const Step steps[] = {{1, 441 * 4}, {1, 882 * 4}, {1, (1323 - 1000) * 4}, {2, (2205 - 2000) * 4}};
  auto out = std::vector<float>();
  int rendered = 0;
  for (const Step& s : steps) {
    auto pass = Render(static_cast<unsigned>(s.passes));
    out.insert(out.end(), pass.begin(), pass.end());
    rendered += s.passes;
    SCOPED_TRACE(rendered);
    K_DWORD play = 0, write = 0;
    ASSERT_EQ(K_S_OK, b->GetCurrentPosition(&play, &write));
    EXPECT_EQ(s.play, play);
    // The write cursor leads by one pass modulo 4000 bytes. For example, play 1292 gives write
    // (1292 + 1764) % 4000 = 3056.
    EXPECT_EQ((play + 441 * 4) % 4000, write) << "a pass ahead";
  }
  // Checks only the left channel. Frame i of the output must be frame i % 1000, so looping
  // continues seamlessly from frame 0.
  for (int i = 0; i < rendered * kPass; ++i) ASSERT_EQ(static_cast<float>(i % frames) / 32768.0f, out[2 * i]) << i;
  ASSERT_EQ(K_S_OK, b->Stop());
  K_DWORD kept = PlayCursor(b);
  // Stopped buffers are skipped by rendering, so these passes must leave the cursor where Stop put
  // it.
  Render(2);
  EXPECT_EQ(kept, PlayCursor(b)) << "stopped: the cursor stays";
  // Byte 400 is frame 100, which is why the first resumed sample is 100 / 32768.
  ASSERT_EQ(K_S_OK, b->SetCurrentPosition(400));
  EXPECT_EQ(400u, PlayCursor(b));
  ASSERT_EQ(K_S_OK, b->Play(0, 0, 0));
  auto resumed = Render(1);
  EXPECT_EQ(100.0f / 32768.0f, resumed[0]) << "plays on from the cursor";
}

TEST_F(DirectSoundLayer, LocksComeInTwoPartsAcrossTheEnd) {
  K_IDirectSoundBuffer* b = Buffer(1000);
  struct Case {
    K_DWORD offset, bytes;
    K_DWORD first, second;
    K_HRESULT result;
  };
  // 3880 + 400 runs past the 4000-byte end. The first part gets the 120 bytes up to the end, and
  // the remaining 280 come from the start. An offset equal to the size, or a length above it, is
  // refused.
  const Case cases[] = {
      {3880, 400, 120, 280, K_S_OK},
      {0, 4000, 4000, 0, K_S_OK},
      {100, 200, 200, 0, K_S_OK},
      {4000, 4, 0, 0, K_DSERR_INVALIDPARAM},
      {0, 4004, 0, 0, K_DSERR_INVALIDPARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    void* p1 = nullptr;
    void* p2 = nullptr;
    K_DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(c.result, b->Lock(c.offset, c.bytes, &p1, &n1, &p2, &n2, 0));
    if (c.result != K_S_OK) continue;
    EXPECT_EQ(c.first, n1);
    EXPECT_EQ(c.second, n2);
    // A second pointer exists only when the region wraps.
    EXPECT_EQ(c.second != 0, p2 != nullptr);
    EXPECT_EQ(K_S_OK, b->Unlock(p1, n1, p2, n2));
  }
  int foreign = 0;
  // Unlock rejects a pointer that does not lie in the buffer's own memory.
  EXPECT_EQ(K_DSERR_INVALIDPARAM, b->Unlock(&foreign, 4, nullptr, 0)) << "not the buffer's memory";
}

TEST_F(DirectSoundLayer, VolumePanAndFrequency) {
  struct Case {
    const char* name;
    int volume, pan;
    float left, right;
  };
  // Volume and pan are in hundredths of a dB. -600 is -6 dB, a gain of 10^-0.3. Pan 2000 cuts the
  // left by 20 dB to 0.1. Pan -10000 cuts the right by 100 dB to 1e-5.
  const Case cases[] = {
      {"full", 0, 0, 1.0f, 1.0f},
      {"-6 dB", -600, 0, std::pow(10.0f, -0.3f), std::pow(10.0f, -0.3f)},
      {"pan right attenuates the left", 0, 2000, 0.1f, 1.0f},
      {"pan left attenuates the right", 0, -10000, 1.0f, 1e-5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh buffer. Buffer tracks it, so TearDown releases it.
    K_IDirectSoundBuffer* b = Buffer(kPass);
    ASSERT_EQ(K_S_OK, b->SetVolume(c.volume));
    ASSERT_EQ(K_S_OK, b->SetPan(c.pan));
    // Starting from 1 means a Get that writes nothing fails against the expected 0 values.
    int v = 1, p = 1;
    b->GetVolume(&v);
    b->GetPan(&p);
    EXPECT_EQ(c.volume, v);
    EXPECT_EQ(c.pan, p);
    ASSERT_EQ(K_S_OK, b->Play(0, 0, 0));
    auto out = Render(1);
    // Index 600 is the left sample of frame 300, whose stored value is 300 before gain.
    EXPECT_NEAR(300.0f / 32768.0f * c.left, out[600], 1e-7f);
    EXPECT_NEAR(-300.0f / 32768.0f * c.right, out[601], 1e-7f);
  }
  K_IDirectSoundBuffer* b = Buffer(4 * kPass);
  EXPECT_EQ(K_DSERR_INVALIDPARAM, b->SetVolume(1));
  EXPECT_EQ(K_DSERR_INVALIDPARAM, b->SetPan(10001));
  // Values outside the accepted ranges are refused: volume above 0, pan beyond 10000, and
  // frequency 99.
  EXPECT_EQ(K_DSERR_INVALIDPARAM, b->SetFrequency(99));
  // 88200 is twice the data rate, so each output frame advances two source frames. Output frame 10
  // therefore reads frame 20, and one pass of 441 output frames moves the cursor 882 frames.
  ASSERT_EQ(K_S_OK, b->SetFrequency(88200));
  K_DWORD f = 0;
  b->GetFrequency(&f);
  EXPECT_EQ(88200u, f);
  ASSERT_EQ(K_S_OK, b->Play(0, 0, 0));
  auto out = Render(1);
  EXPECT_EQ(20.0f / 32768.0f, out[20]) << "twice the rate: every second frame";
  EXPECT_EQ(882u * 4, PlayCursor(b));
  // A frequency of 0 resets the playback rate to the data's own rate.
  ASSERT_EQ(K_S_OK, b->SetFrequency(0));
  b->GetFrequency(&f);
  EXPECT_EQ(44100u, f) << "0: the data's own rate";
}

TEST_F(DirectSoundLayer, DuplicatesShareDataAndTakeOverVolumePanAndFrequency) {
  K_IDirectSoundBuffer* a = Buffer(2 * kPass);
  ASSERT_EQ(K_S_OK, a->SetVolume(-1000));
  ASSERT_EQ(K_S_OK, a->SetPan(-500));
  ASSERT_EQ(K_S_OK, a->SetFrequency(22050));
  K_IDirectSoundBuffer* d = nullptr;
  ASSERT_EQ(K_S_OK, ds->DuplicateSoundBuffer(a, &d));
  // Tracked so that TearDown releases the duplicate as well.
  buffers.push_back(d);
  int v = 0, p = 0;
  K_DWORD f = 0;
  d->GetVolume(&v);
  d->GetPan(&p);
  d->GetFrequency(&f);
  EXPECT_EQ(-1000, v);
  EXPECT_EQ(-500, p);
  // The duplicate starts with the original's volume, pan and frequency.
  EXPECT_EQ(22050u, f);
  // The data is shared: what the original's lock writes, the duplicate plays.
  void* p1 = nullptr;
  K_DWORD n1 = 0;
  // The first 4 bytes are frame 0. Only its left sample is overwritten.
  ASSERT_EQ(K_S_OK, a->Lock(0, 4, &p1, &n1, nullptr, nullptr, 0));
  static_cast<std::int16_t*>(p1)[0] = 12345;
  ASSERT_EQ(K_S_OK, a->Unlock(p1, n1, nullptr, 0));
  // Resetting the duplicate to neutral settings makes out[0] exactly the written sample, with no
  // gain and no rate change.
  ASSERT_EQ(K_S_OK, d->SetFrequency(0));
  ASSERT_EQ(K_S_OK, d->SetVolume(0));
  ASSERT_EQ(K_S_OK, d->SetPan(0));
  ASSERT_EQ(K_S_OK, d->Play(0, 0, 0));
  auto out = Render(1);
  EXPECT_EQ(12345.0f / 32768.0f, out[0]);
  K_DWORD status = 0;
  a->GetStatus(&status);
  EXPECT_EQ(0u, status) << "the original does not play with its duplicate";
  // An injected failure must come back unchanged and leave the out pointer null.
  K_TestSetDirectSoundCallResult(K_TestDirectSoundCall::DuplicateSoundBuffer, K_E_OUTOFMEMORY);
  K_IDirectSoundBuffer* none = nullptr;
  EXPECT_EQ(K_E_OUTOFMEMORY, ds->DuplicateSoundBuffer(a, &none));
  EXPECT_EQ(nullptr, none);
}

// ---- The engine on DirectSound ----------------------------------------------------------------------------------

class EngineOnDirectSound : public SoundSystemFixture {};

TEST_F(EngineOnDirectSound, VolumeAndPanRule) {
  // The back end is chosen before InitializeSoundSystem, so this engine instance runs on
  // DirectSound.
  SoundSystem.ForceDirectSound = 1;
  ASSERT_EQ(0, InitializeSoundSystem());
  K_WAVEFORMATEX f = Pcm(2, 16);
  K_DSBUFFERDESC d{36, 0x80E2, 4000, 0, &f, {}};
  struct Case {
    const char* name;
    int is3D;
    int v0, v1, pan;
    float gain3D, pan3D;
    int deviceVolume, devicePan;
  };
  // In the 2D cases, the louder side sets the device volume and the gap between the sides shifts
  // the pan. For example, right at 0 and left at -2000 give volume 0 and pan 2000. A 3D gain of 0
  // gives the floor -10000. A 3D pan of 0.5 gives about 602, which is 20·log10(2) in hundredths of
  // a dB: the left side halved.
  const Case cases[] = {
      {"left -1000, right -1000, pan -5000", 0, -1000, -1000, -5000, 1, 0, -1000, -5000},
      {"equal sides", 0, -300, -300, 0, 1, 0, -300, 0},
      {"right louder", 0, -2000, 0, 0, 1, 0, 0, 10000 - 8000},
      {"3D gain 0: silent, not the truncation of minus infinity", 1, 0, 0, 0, 0, 0, -10000, 0},
      {"3D source on the right: the left side is attenuated", 1, 0, 0, 0, 1, 0.5f, 0, 602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundBuffer b{};
    ASSERT_EQ(0, SetUpSoundBuffer(&b, &d, nullptr, c.is3D));
    b.Volume[0] = c.v0;
    b.Volume[1] = c.v1;
    b.Pan = c.pan;
    b.Gain3D = c.gain3D;
    b.Pan3D = c.pan3D;
    ASSERT_EQ(0, ApplySoundBufferVolumePan(&b));
    int volume = 1, pan = 1;
    b.DsBuffer->GetVolume(&volume);
    b.DsBuffer->GetPan(&pan);
    EXPECT_EQ(c.deviceVolume, volume);
    // A tolerance of 1 allows for rounding in the dB conversion.
    EXPECT_NEAR(c.devicePan, pan, 1);
    // Each case destroys its buffer, so none outlives the loop.
    DestroySoundBuffer(&b);
  }
}

TEST_F(EngineOnDirectSound, OwnThreeDModel) {
  SoundSystem.ForceDirectSound = 1;
  ASSERT_EQ(0, InitializeSoundSystem());
  K_WAVEFORMATEX f = Pcm(1, 16);
  K_DSBUFFERDESC d{36, 0x80E2, 4000, 0, &f, {}};
  // coneSide moves linearly from 1 to 0.75 as pi moves from the first bound to the second. At the
  // second bound the factor would be 0.75, the outer volume seen in the "behind" case: 0.5 × 0.75
  // = 0.375.
  const float coneSide = 1.0f - 0.25f * (3.14159265f - 2.617994f) / (5.759587f - 2.617994f);
  struct Case {
    const char* name;
    Vector3 at;
    float radius;
    float gain, pan;
  };
  // Distance gain falls linearly to 0 at the radius: 7 of 14 gives 0.5, 14 of 14 gives 0, and the
  // listener's own position gives 1. A source fully to one side has its pan held at ±0.8.
  const Case cases[] = {
      {"ahead at half the radius", {0, 0, 7}, 14, 0.5f, 0},
      {"behind: the outer volume", {0, 0, -7}, 14, 0.375f, 0},
      {"right: the cone between, pan held to 0.8", {7, 0, 0}, 14, 0.5f * coneSide, 0.8f},
      {"left", {-7, 0, 0}, 14, 0.5f * coneSide, -0.8f},
      {"at the radius", {0, 0, 14}, 14, 0, 0},
      {"at the listener: gain 1, the inner volume, pan 0", {0, 0, 0}, 14, 1.0f, 0},
      {"radius 0 hears nothing", {0, 0, 0}, 0, 0, 0},
      {"negative radius", {0, 0, 1}, -5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundBuffer b{};
    ASSERT_EQ(0, SetUpSoundBuffer(&b, &d, nullptr, 1));
    b.OwnPosition = c.at;
    b.Radius = c.radius;
    // Recomputing must leave Stale3D cleared, as checked below.
    RecomputeSound3DOutput(&b);
    EXPECT_NEAR(c.gain, b.Gain3D, 1e-5f);
    EXPECT_NEAR(c.pan, b.Pan3D, 1e-6f);
    // A zero or negative radius must give a finite 0 gain, never a NaN or infinity from the
    // distance division.
    EXPECT_TRUE(std::isfinite(b.Gain3D));
    EXPECT_EQ(0, b.Stale3D);
    DestroySoundBuffer(&b);
  }
}

TEST_F(EngineOnDirectSound, AThreeDSoundOnTheRightIsLouderOnTheRight) {
  SoundSystem.ForceDirectSound = 1;
  ASSERT_EQ(0, InitializeSoundSystem());
  // A one-channel, four-pass fixture stands in for p.ogg, which is loaded below.
  MemorySoundFiles::Files()["C:\\snd\\p.ogg"] = EncodeOggVorbisFixture({{1, 44100, 4 * kPass}});
  SoundLoadParams p{};
  GetSoundLoadParams(&p);
  p.Is3D = 1;
  struct Case {
    float x;
    bool rightLouder;
  };
  for (Case c : {Case{7, true}, Case{-7, false}}) {
    SCOPED_TRACE(c.x);
    int h = LoadSoundFileWithParams(&p, "p.ogg", 1, -1, 0, 0);
    ASSERT_GE(h, 0);
    // The position is set on the handle record before playing, so the first rendered pass already
    // uses it.
    GetSoundHandleRecord(h, 0)->Position = {c.x, 0, 0};
    ASSERT_EQ(0, PlaySoundHandle(h, 1, 1));
    auto out = Render(4);
    double left = 0, right = 0;
    for (std::size_t i = 0; i < out.size(); i += 2) {
      left += out[i] * out[i];
      right += out[i + 1] * out[i + 1];
    }
    // Together with the next check, exactly one side must carry more than four times the other's
    // energy.
    EXPECT_EQ(c.rightLouder, right > 4 * left) << left << " " << right;
    EXPECT_EQ(!c.rightLouder, left > 4 * right);
    // Deleting the handle makes the second case load and play afresh.
    EXPECT_EQ(0, DeleteHandle(h));
  }
}

// The same files, loaded and played the same way, mix to the same samples on both back ends.
TEST_F(EngineOnDirectSound, SameSamplesAsUnderXAudio2) {
  auto mono = EncodeOggVorbisFixture({{1, 44100, 3 * kPass + 50}});
  auto stereo = EncodeOggVorbisFixture({{2, 44100, 44100 + 300}});
  MemorySoundFiles::Files()["C:\\snd\\m.ogg"] = mono;
  MemorySoundFiles::Files()["C:\\snd\\s.ogg"] = stereo;
  // Each run sets its back end, initializes, plays on the same fixed schedule and terminates.
  // Afterwards it puts ForceDirectSound back to 0 so that later engine tests default to XAudio2.
  auto run = [](int directSound) {
    SoundSystem.ForceDirectSound = directSound;
    EXPECT_EQ(0, InitializeSoundSystem());
    int m = LoadSoundFile("m.ogg", 3, -1);
    SoundLoadParams p{};
    GetSoundLoadParams(&p);
    // Only the stereo file goes through the parameter loader, with Kind set to 2. The mono file
    // uses the plain loader.
    p.Kind = 2;
    int s = LoadSoundFileWithParams(&p, "s.ogg", 1, -1, 0, 0);
    EXPECT_GE(m, 0);
    EXPECT_GE(s, 0);
    std::vector<float> out;
    PlaySoundHandle(s, 1, 1);
    // 120 passes cover the whole stereo file of 44400 frames. The mono file is 3 passes plus 50
    // frames long and is started again at passes 0, 2 and 10, while earlier plays may still be
    // sounding.
    for (int pass = 0; pass < 120; ++pass) {
      if (pass == 0 || pass == 2 || pass == 10) PlaySoundHandle(m, 1, 1);
      std::vector<float> one(kPass * 2);
      EXPECT_TRUE(K_TestRenderAudioPasses(1, one.data()));
      out.insert(out.end(), one.begin(), one.end());
      // Refilling after each pass keeps streamed sounds supplied. It happens at the same point in
      // both runs, so the timing is identical.
      RefillAllStreamSounds();
    }
    EXPECT_EQ(0, TerminateSoundSystem());
    SoundSystem.ForceDirectSound = 0;
    return out;
  };
  std::vector<float> xaudio = run(0);
  std::vector<float> directSound = run(1);
  ASSERT_EQ(xaudio.size(), directSound.size());
  double energy = 0;
  for (std::size_t i = 0; i < xaudio.size(); ++i) {
    // The comparison is exact, not near: both back ends must produce identical floats.
    ASSERT_EQ(xaudio[i], directSound[i]) << "frame " << i / 2;
    energy += xaudio[i] * xaudio[i];
  }
  // Nonzero energy rules out two identical silent outputs passing the comparison above.
  EXPECT_GT(energy, 0.0);
}

}  // namespace
