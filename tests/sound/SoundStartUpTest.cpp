// Sound start-up and shut-down: the back end chosen, the log written line by line, the fall-backs, the worker.
#include "SoundSystemFixture.h"

namespace {

class SoundStartUp : public SoundSystemFixture {};

const char kHead[] = "XAudio2 の初期化を行います\r\n";
const char kDirectSoundFailed[] =
    "DirectSound の初期化を行います\r\n"
    "DirectSound インターフェースの取得を行います....  DirectSoundインターフェースの取得に失敗しました\r\n";

TEST_F(SoundStartUp, BackEndsAndTheirLogs) {
  struct Case {
    const char* name;
    const char* absent;
    K_TestAudioCall call;
    K_HRESULT failure;
    int result;
    int version;  // 28, 27 or 0 (no sound)
    std::string log;
  };
  const Case cases[] = {
      {"2.8 present", "", K_TestAudioCall::XAudio2Create, K_S_OK, 0, 28,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  成功 Ver2.8\r\n"
           "XAudio2 の初期化は正常に終了しました\r\n"},
      {"2.8 absent: version 2.7", "xaudio2_8.dll", K_TestAudioCall::XAudio2Create, K_S_OK, 0, 27,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  成功\r\n"
           "\tX3DAudio.DLL の読み込み中... 成功\r\n"
           "\t\tデバイス名：Kelvo manual render\r\n"
           "\t\tチャンネル数:2\r\n"
           "\t\tビット精度:32bit\r\n"
           "\t\tサンプリングレート:44100Hz\r\n"
           "XAudio2 の初期化は正常に終了しました\r\n"},
      {"no XAudio2, no DirectSound", "xaudio2_8.dll;xaudio2_7.dll;dsound.dll", K_TestAudioCall::XAudio2Create,
       K_S_OK, -1, 0,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  XAudio2インターフェースの取得に失敗しました\r\n" +
           kDirectSoundFailed},
      {"XAudio2Create fails", "", K_TestAudioCall::XAudio2Create, static_cast<K_HRESULT>(0x88960001u), -1, 0,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  初期化に失敗しました\r\n"
           "\tエラーコード 88960001\r\n" +
           kDirectSoundFailed},
      {"2.8 mastering voice fails", "", K_TestAudioCall::CreateMasteringVoice, K_E_FAIL, -1, 0,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  成功 Ver2.8\r\n"
           "\tXAudio2MasteringVoiceの作成に失敗しました\r\n" +
           kDirectSoundFailed},
      {"2.7 Initialize fails", "xaudio2_8.dll", K_TestAudioCall::Initialize27, K_E_OUTOFMEMORY, -1, 0,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  初期化に失敗しました\r\n"
           "\tエラーコード 8007000e\r\n" +
           kDirectSoundFailed},
      {"2.7 mastering voice fails", "xaudio2_8.dll", K_TestAudioCall::CreateMasteringVoice, K_E_FAIL, -1, 0,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  成功\r\n"
           "\tX3DAudio.DLL の読み込み中... 成功\r\n"
           "\tXAudio2MasteringVoiceの作成に失敗しました\r\n" +
           kDirectSoundFailed},
      {"2.7 without X3DAudio", "xaudio2_8.dll;x3daudio1_7.dll", K_TestAudioCall::XAudio2Create, K_S_OK, -1, 0,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  成功\r\n"
           "\tX3DAudio.DLL の読み込み中... 失敗、X3DAudio、XAudio2は使用しません\r\n" +
           kDirectSoundFailed},
      {"2.8 module lacking an export", "xaudio2_8.dll!X3DAudioCalculate", K_TestAudioCall::XAudio2Create, K_S_OK,
       -1, 0,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  初期化に失敗しました\r\n" +
           kDirectSoundFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestApplyAbsentModulesText(c.absent);
    K_TestResetAudioCallResults();
    K_TestSetAudioCallResult(c.call, c.failure);
    SoundSystem.ForceDirectSound = 0;
    ASSERT_EQ(0, InitializeLog());
    EXPECT_EQ(c.result, InitializeSoundSystem());
    EXPECT_EQ(c.log, ReadLog());
    EXPECT_EQ(c.version == 28, SoundSystem.Device28 != nullptr);
    EXPECT_EQ(c.version == 27, SoundSystem.Device27 != nullptr);
    EXPECT_EQ(c.version != 0 ? 1 : 0, SoundSystem.Initialized);
    if (c.version == 0) {
      // A failed attempt leaves no module loaded and no entry point behind.
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("xaudio2_8.dll"));
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("x3daudio1_7.dll"));
      EXPECT_EQ(nullptr, SoundSystem.XAudio2CreateEntry);
      EXPECT_EQ(nullptr, SoundSystem.X3DAudioInitializeEntry);
      EXPECT_EQ(-1, LoadSoundFile("a.ogg", 3, -1));
      EXPECT_EQ(-1, PlaySoundHandle(0x0C010000, 1, 1));
      EXPECT_EQ(-1, StopSoundHandle(0x0C010000));
      EXPECT_EQ(-1, IsSoundHandlePlaying(0x0C010000));
      EXPECT_EQ(-1, TerminateSoundSystem());
    } else {
      EXPECT_EQ(3u, SoundSystem.SpeakerChannelMask);
      EXPECT_EQ(2, SoundSystem.SpeakerChannelCount);
      EXPECT_EQ(44100, SoundSystem.MasteringSampleRate);
      EXPECT_EQ(-1, InitializeSoundSystem()) << "a second start-up is refused";
      EXPECT_EQ(0, TerminateSoundSystem());
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("xaudio2_8.dll"));
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("x3daudio1_7.dll"));
      EXPECT_EQ(c.log, ReadLog()) << "shut-down of XAudio2 writes nothing";
    }
  }
}

TEST_F(SoundStartUp, TerminateBeforeStartIsRefused) { EXPECT_EQ(-1, TerminateSoundSystem()); }

TEST_F(SoundStartUp, WorkerOnlyWithMoreThanOneProcessor) {
  WinState.LogicalProcessorCount = 1;
  ASSERT_EQ(0, InitializeSoundSystem());
  EXPECT_EQ(nullptr, SoundSystem.WorkerThread);
  EXPECT_EQ(0, TerminateSoundSystem());

  WinState.LogicalProcessorCount = 4;
  ASSERT_EQ(0, InitializeSoundSystem());
  ASSERT_NE(nullptr, SoundSystem.WorkerThread);
  EXPECT_EQ(K_THREAD_PRIORITY_TIME_CRITICAL, K_GetThreadPriority(SoundSystem.WorkerThread));
  EXPECT_EQ(0, TerminateSoundSystem());
  EXPECT_EQ(2, SoundSystem.WorkerState.load()) << "the worker acknowledged the stop";
  EXPECT_EQ(nullptr, SoundSystem.WorkerThread);
}

TEST_F(SoundStartUp, ReverbPresetsConvertByTheRule) {
  K_XAUDIO2FX_REVERB_PARAMETERS_27 d{};
  ConvertReverbParams27(&ReverbPresetsI3DL2[1], &d);
  EXPECT_EQ(20u, d.ReflectionsDelay);
  EXPECT_EQ(40, d.ReverbDelay);
  EXPECT_EQ(8, d.LowEQGain);
  EXPECT_EQ(7, d.HighEQGain);
  EXPECT_EQ(1.0f, d.DecayTime);
  EXPECT_EQ(15, d.EarlyDiffusion);
  EXPECT_EQ(15, d.LateDiffusion);
  EXPECT_EQ(-100.0f, d.RoomFilterMain);
  EXPECT_EQ(5, d.RearDelay);
  EXPECT_EQ(27, d.PositionMatrixLeft);
  EXPECT_EQ(100.0f, d.RoomSize);

  struct Case {
    int index;
    K_UINT reflectionsDelay;
    int reverbDelay;
    int lowEq;
    int highEq;
    float decayTime;
    int diffusion;
  };
  const Case cases[] = {
      {0, 162, 84, 8, 7, 1.49f, 11},    // forest: reverb delay 88 ms held to 84
      {10, 15, 22, 8, 8, 2.91f * 1.30f, 15},  // cave: a ratio above 1 moves the decay and the low band
      {29, 2, 10, 8, 8, 1.3f, 15},     // plate
      {3, 1, 2, 8, 4, 0.17f, 15},      // padded cell: a 1 ms delay stays 1
      {18, 299, 84, 8, 6, 1.49f, 4},   // mountains: 300 ms held to 299
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    K_XAUDIO2FX_REVERB_PARAMETERS n{};
    n.DisableLateField = 5;
    ConvertReverbParams28(&ReverbPresetsI3DL2[c.index], &n);
    EXPECT_EQ(c.reflectionsDelay, n.ReflectionsDelay);
    EXPECT_EQ(c.reverbDelay, n.ReverbDelay);
    EXPECT_EQ(c.lowEq, n.LowEQGain);
    EXPECT_EQ(c.highEq, n.HighEQGain);
    EXPECT_FLOAT_EQ(c.decayTime, n.DecayTime);
    EXPECT_EQ(c.diffusion, n.EarlyDiffusion);
    EXPECT_EQ(0, n.DisableLateField);
  }
}

}  // namespace
