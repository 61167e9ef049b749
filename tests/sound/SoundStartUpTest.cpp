// Sound start-up and shut-down: the back end chosen, the log written line by line, the fall-backs, the worker.
#include <functional>

#include "SoundSystemFixture.h"

namespace {

class SoundStartUp : public SoundSystemFixture {};

// Every expected log in BackEndsAndTheirLogs begins with this line, because these start-ups do not
// force DirectSound and so try XAudio2 first.
const char kHead[] = "XAudio2 の初期化を行います\r\n";
// These are the two lines written when the DirectSound interface cannot be obtained; the case with
// no back end at all ends its log with them.
const char kDirectSoundFailed[] =
    "DirectSound の初期化を行います\r\n"
    "DirectSound インターフェースの取得を行います....  DirectSoundインターフェースの取得に失敗しました\r\n";
// These are the opening lines of a DirectSound start-up whose interface was obtained and
// initialised; the XAudio2 fall-backs and the forced DirectSound cases both use them.
const char kDirectSoundHead[] =
    "DirectSound の初期化を行います\r\n"
    "DirectSound インターフェースの取得を行います....  成功\r\n"
    "引き続きインターフェースの初期化処理...  成功\r\n";
// The enumeration header is followed by one line per device, each with an empty module name padded
// to the same width that LogDirectSoundDeviceProc writes for a null module, as
// DeviceProcLogsANullModuleAsEmpty shows.
const char kDeviceList[] =
    "\tDirectSound デバイスを列挙します\r\n"
    "\t\tモジュール名:                 ドライバ記述:Primary Sound Driver \r\n"
    "\t\tモジュール名:                 ドライバ記述:Kelvo manual render \r\n";
// The device report from the caps: rates in kHz, memory in KB, then OK or NO per flag.
std::string CapsReport(double maxKhz, double minKhz, const char* p16, const char* p8, const char* s16,
                       const char* s8, const char* pm, const char* ps, const char* sm, const char* ss) {
  char text[1024];
  // Rates print with two decimals, so 200 and 0.1 give 200.00KHz and 0.10KHz, and the narrow caps'
  // 22050 and 4000 Hz give 22.05 and 4.00. Both memory fields are fixed at 0.00KB in every
  // expected report.
  std::snprintf(text, sizeof text,
                "\t最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz \r\n"
                "\t総サウンドメモリ領域:0.00KB 空きサウンドメモリ領域:0.00KB \r\n\r\n"
                "\t利用可能サンプリング精度\r\n"
                "\t プライマリ １６bit = %s  ８bit = %s \r\n"
                "\t セカンダリ １６bit = %s  ８bit = %s \r\n\r\n"
                "\t利用可能チャンネル\r\n"
                "\t プライマリ MONO = %s  STEREO = %s \r\n"
                "\t セカンダリ MONO = %s  STEREO = %s \r\n\r\n",
                maxKhz, minKhz, p16, p8, s16, s8, pm, ps, sm, ss);
  // The result is copied up to the first NUL; snprintf truncates rather than overrunning the
  // 1024-byte buffer.
  return text;
}
// This is the whole log of a successful DirectSound start-up with every caps flag present; each
// case that falls back from XAudio2 to DirectSound appends it after its failure lines.
const std::string kDirectSoundUp = std::string(kDirectSoundHead) + kDeviceList +
                                   CapsReport(200, 0.1, "OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK") +
                                   "DirectSound の初期化は正常に終了しました\r\n";
// This single line is all a DirectSound shut-down adds to the log; an XAudio2 shut-down adds
// nothing (see 155).
const char kDirectSoundDown[] = "DirectSound の終了処理は正常に終了しました\r\n";

TEST_F(SoundStartUp, BackEndsAndTheirLogs) {
  struct Case {
    const char* name;
    // This is a semicolon-separated list of modules to hide; the form "module!export" hides only
    // that export, as in the last case.
    const char* absent;
    // The named audio call returns `failure` and all others succeed; K_S_OK therefore injects no
    // failure.
    K_TestAudioCall call;
    K_HRESULT failure;
    int result;
    int version;  // 28, 27, 1 (DirectSound) or 0 (no sound)
    std::string log;
  };
  // Any XAudio2 failure that still leaves DirectSound available ends with result 0 and version 1.
  // Error codes are logged in lowercase hex, so K_E_OUTOFMEMORY appears as 8007000e. Only the case
  // that also hides dsound.dll returns -1.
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
      {"XAudio2Create fails", "", K_TestAudioCall::XAudio2Create, static_cast<K_HRESULT>(0x88960001u), 0, 1,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  初期化に失敗しました\r\n"
           "\tエラーコード 88960001\r\n" +
           kDirectSoundUp},
      {"2.8 mastering voice fails", "", K_TestAudioCall::CreateMasteringVoice, K_E_FAIL, 0, 1,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  成功 Ver2.8\r\n"
           "\tXAudio2MasteringVoiceの作成に失敗しました\r\n" +
           kDirectSoundUp},
      {"2.7 Initialize fails", "xaudio2_8.dll", K_TestAudioCall::Initialize27, K_E_OUTOFMEMORY, 0, 1,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  初期化に失敗しました\r\n"
           "\tエラーコード 8007000e\r\n" +
           kDirectSoundUp},
      {"2.7 mastering voice fails", "xaudio2_8.dll", K_TestAudioCall::CreateMasteringVoice, K_E_FAIL, 0, 1,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  成功\r\n"
           "\tX3DAudio.DLL の読み込み中... 成功\r\n"
           "\tXAudio2MasteringVoiceの作成に失敗しました\r\n" +
           kDirectSoundUp},
      {"2.7 without X3DAudio", "xaudio2_8.dll;x3daudio1_7.dll", K_TestAudioCall::XAudio2Create, K_S_OK, 0, 1,
       std::string(kHead) +
           "\tXAudio2 インターフェースの取得を行います....  成功 Ver2.7\r\n"
           "\r\n"
           "\t引き続きインターフェースの初期化処理...  成功\r\n"
           "\tX3DAudio.DLL の読み込み中... 失敗、X3DAudio、XAudio2は使用しません\r\n" +
           kDirectSoundUp},
      {"2.8 module lacking an export", "xaudio2_8.dll!X3DAudioCalculate", K_TestAudioCall::XAudio2Create, K_S_OK,
       0, 1,
       std::string(kHead) +
           "\tXAudio2_8.dll を使用します\r\n"
           "\tXAudio2 インターフェースの取得と初期化を行います....  初期化に失敗しました\r\n" +
           kDirectSoundUp},
  };
  // Each case resets the absent modules and the call results first, so a failure injected for one
  // case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestApplyAbsentModulesText(c.absent);
    K_TestResetAudioCallResults();
    K_TestSetAudioCallResult(c.call, c.failure);
    // This must be cleared every time because a fall-back sets it to 1 (checked at 143), and the
    // next case has to start from XAudio2 again.
    SoundSystem.ForceDirectSound = 0;
    // The expected logs are compared whole, so the log has to start empty for each case.
    ASSERT_EQ(0, InitializeLog());
    EXPECT_EQ(c.result, InitializeSoundSystem());
    EXPECT_EQ(c.log, ReadLog());
    // The version selects exactly one device: 28 gives Device28, 27 gives Device27 and 1 gives
    // DirectSoundDevice, while 0 leaves all of them null. Initialized is 1 for any non-zero
    // version.
    EXPECT_EQ(c.version == 28, SoundSystem.Device28 != nullptr);
    EXPECT_EQ(c.version == 27, SoundSystem.Device27 != nullptr);
    EXPECT_EQ(c.version != 0 ? 1 : 0, SoundSystem.Initialized);
    EXPECT_EQ(c.version == 1, SoundSystem.DirectSoundDevice != nullptr);
    if (c.version == 0) {
      // A failed attempt leaves no module loaded and no entry point behind.
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("xaudio2_8.dll"));
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("x3daudio1_7.dll"));
      EXPECT_EQ(nullptr, SoundSystem.XAudio2CreateEntry);
      EXPECT_EQ(nullptr, SoundSystem.X3DAudioInitializeEntry);
      // With no back end every sound entry point returns -1, and so does shut-down.
      EXPECT_EQ(-1, LoadSoundFile("a.ogg", 3, -1));
      EXPECT_EQ(-1, PlaySoundHandle(0x0C010000, 1, 1));
      EXPECT_EQ(-1, StopSoundHandle(0x0C010000));
      EXPECT_EQ(-1, IsSoundHandlePlaying(0x0C010000));
      EXPECT_EQ(-1, TerminateSoundSystem());
    } else if (c.version == 1) {
      EXPECT_NE(nullptr, SoundSystem.DirectSoundDevice);
      EXPECT_EQ(1, SoundSystem.ForceDirectSound);
      // dsound.dll's reference count is already 0 while DirectSoundDevice is still set.
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("dsound.dll")) << "the report let go of the module";
      EXPECT_EQ(0, TerminateSoundSystem());
      // Shut-down appends exactly kDirectSoundDown to the start-up log.
      EXPECT_EQ(c.log + kDirectSoundDown, ReadLog());
    } else {
      // These values match the 2.7 log's lines of 2 channels and 44100 Hz; the test expects them
      // for both the 2.7 and the 2.8 cases.
      EXPECT_EQ(3u, SoundSystem.SpeakerChannelMask);
      EXPECT_EQ(2, SoundSystem.SpeakerChannelCount);
      EXPECT_EQ(44100, SoundSystem.MasteringSampleRate);
      // A start-up while already initialised returns -1, and the following shut-down still returns
      // 0.
      EXPECT_EQ(-1, InitializeSoundSystem()) << "a second start-up is refused";
      EXPECT_EQ(0, TerminateSoundSystem());
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("xaudio2_8.dll"));
      EXPECT_EQ(0, K_TestGetModuleReferenceCount("x3daudio1_7.dll"));
      EXPECT_EQ(c.log, ReadLog()) << "shut-down of XAudio2 writes nothing";
    }
  }
}

TEST_F(SoundStartUp, DirectSoundBranchesAndTheirLogs) {
  // This is the report for the fake's default caps, where every flag is present.
  const std::string fullCaps = CapsReport(200, 0.1, "OK", "OK", "OK", "OK", "OK", "OK", "OK", "OK");
  const char kEnd[] = "DirectSound の初期化は正常に終了しました\r\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int result;
    std::string log;
    K_WAVEFORMATEX primary;  // the format given to the primary buffer
  };
  // Two channels of 16 bits give a block align of 4, so the average rate is 44100 x 4 = 176400
  // bytes per second.
  const K_WAVEFORMATEX stereo16{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  K_DSCAPS narrow{};
  narrow.dwSize = sizeof narrow;
  // Only mono and 8-bit primary and mono and 16-bit secondary are offered, so the report prints NO
  // for the others. The primary buffer is then given mono 8-bit at the largest rate, 22050 Hz,
  // with align 1 and 22050 bytes per second.
  narrow.dwFlags = K_DSCAPS_PRIMARYMONO | K_DSCAPS_PRIMARY8BIT | K_DSCAPS_SECONDARYMONO | K_DSCAPS_SECONDARY16BIT;
  narrow.dwMinSecondarySampleRate = 4000;
  narrow.dwMaxSecondarySampleRate = 22050;
  // When the silent buffer fails, its message has no line end and runs into the enumeration
  // header, which the expected text rebuilds by skipping that header in kDeviceList. A DSOUND.DLL
  // load or enumerator failure drops the device lines and the caps report, yet start-up still
  // returns 0. Only Initialize, the cooperative level and the primary buffer stop start-up, with
  // -1 and a log that ends at the failure.
  const Case cases[] = {
      {"all present", [] {}, 0, std::string(kDirectSoundHead) + kDeviceList + fullCaps + kEnd, stereo16},
      {"caps without stereo or 16-bit primary: mono 8-bit at the largest rate",
       [&narrow] { K_TestSetDirectSoundCaps(&narrow); }, 0,
       std::string(kDirectSoundHead) + kDeviceList +
           CapsReport(22.05, 4, "NO", "OK", "OK", "NO", "OK", "NO", "OK", "NO") + kEnd,
       {K_WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, 0}},
      {"silent buffer cannot be made",
       [] { K_TestSetDirectSoundCreateFailure(K_DSBCAPS_GLOBALFOCUS | K_DSBCAPS_STATIC, K_E_FAIL); }, 0,
       std::string(kDirectSoundHead) + "無音バッファの作成に失敗しましたDirectSound デバイスを列挙します\r\n" +
           (kDeviceList + std::strlen("\tDirectSound デバイスを列挙します\r\n")) + fullCaps + kEnd,
       stereo16},
      {"silent buffer cannot be locked",
       [] { K_TestSetDirectSoundCallResult(K_TestDirectSoundCall::Lock, K_E_FAIL); }, 0,
       std::string(kDirectSoundHead) + "無音バッファのロックに失敗しましたDirectSound デバイスを列挙します\r\n" +
           (kDeviceList + std::strlen("\tDirectSound デバイスを列挙します\r\n")) + fullCaps + kEnd,
       stereo16},
      {"DSOUND.DLL fails one load", [] { K_TestFailNextLoadLibrary("dsound.dll"); }, 0,
       std::string(kDirectSoundHead) + "\tDirectSound デバイスを列挙します\r\n\t\tDSOUND.DLL のロードに失敗しました\r\n" + kEnd,
       stereo16},
      {"enumerator absent", [] { K_TestApplyAbsentModulesText("dsound.dll!DirectSoundEnumerateA"); }, 0,
       std::string(kDirectSoundHead) +
           "\tDirectSound デバイスを列挙します\r\n\t\tDirectSound デバイスの列挙用関数のポインタ取得に失敗しました\r\n" + kEnd,
       stereo16},
      {"primary format refused", [] { K_TestSetDirectSoundCallResult(K_TestDirectSoundCall::SetFormat, K_E_FAIL); },
       0,
       std::string(kDirectSoundHead) + "DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\r\n" +
           kDeviceList + fullCaps + kEnd,
       {}},
      {"Initialize fails",
       [] { K_TestSetDirectSoundCallResult(K_TestDirectSoundCall::Initialize, static_cast<K_HRESULT>(0x88780078u)); },
       -1,
       "DirectSound の初期化を行います\r\n"
       "DirectSound インターフェースの取得を行います....  成功\r\n"
       "引き続きインターフェースの初期化処理...  初期化に失敗しました\r\n"
       "エラーコード 88780078\r\n",
       {}},
      {"cooperative level refused",
       [] { K_TestSetDirectSoundCallResult(K_TestDirectSoundCall::SetCooperativeLevel, K_E_FAIL); }, -1,
       std::string(kDirectSoundHead) + "DirectSoundの協調レベルの設定に失敗しました\r\n", {}},
      {"primary buffer refused", [] { K_TestSetDirectSoundCreateFailure(K_DSBCAPS_PRIMARYBUFFER, K_E_FAIL); }, -1,
       std::string(kDirectSoundHead) + "DirectSoundのプライマリサウンドバッファの作成に失敗しました\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake and the absent modules are reset before arrange installs this case's failure or
    // caps, so nothing carries over from the case before.
    K_TestResetDirectSound();
    K_TestApplyAbsentModulesText("");
    c.arrange();
    // Forcing DirectSound skips XAudio2, which is why these logs start at kDirectSoundHead instead
    // of kHead.
    SoundSystem.ForceDirectSound = 1;
    ASSERT_EQ(0, InitializeLog());
    EXPECT_EQ(c.result, InitializeSoundSystem());
    EXPECT_EQ(c.log, ReadLog());
    K_WAVEFORMATEX primary = K_TestGetDirectSoundPrimaryFormat();
    // The primary format is compared byte for byte; the cases where no format took effect expect a
    // zero-initialised record.
    EXPECT_EQ(0, std::memcmp(&c.primary, &primary, sizeof primary));
    if (c.result == 0) {
      EXPECT_EQ(0, TerminateSoundSystem());
      EXPECT_EQ(c.log + kDirectSoundDown, ReadLog());
    } else {
      EXPECT_EQ(nullptr, SoundSystem.DirectSoundDevice);
      EXPECT_EQ(0, SoundSystem.Initialized);
      EXPECT_EQ(-1, LoadSoundFile("a.ogg", 3, -1));
    }
    // Success and failure alike must leave no buffer or voice alive.
    EXPECT_EQ(0, K_TestGetLiveAudioVoiceCount()) << "every buffer and voice released";
  }
  // The last case leaves a create failure installed, so the fake is reset again for the tests that
  // follow.
  K_TestResetDirectSound();
}

TEST_F(SoundStartUp, DeviceProcLogsANullModuleAsEmpty) {
  ASSERT_EQ(0, InitializeLog());
  // Each call returns 1. A null module prints as blanks: the module is right-aligned in 15 columns
  // and followed by two spaces, so "abc.dll" gets 8 leading spaces. These lines carry none of the
  // tabs seen in kDeviceList.
  EXPECT_EQ(1, LogDirectSoundDeviceProc(nullptr, "Primary Sound Driver", nullptr, nullptr));
  EXPECT_EQ(1, LogDirectSoundDeviceProc(nullptr, "x", "abc.dll", nullptr));
  EXPECT_EQ(
      "モジュール名:                 ドライバ記述:Primary Sound Driver \r\n"
      "モジュール名:        abc.dll  ドライバ記述:x \r\n",
      ReadLog());
}

// The fall-back chain as a user steers it: the environment variable names the absent modules.
TEST_F(SoundStartUp, FallBackChainByTheEnvironment) {
  struct Case {
    const char* absent;
    int result;
    bool v28, v27, directSound;
  };
  // When 2.7 is present but X3DAudio is missing, start-up falls through to DirectSound, just as in
  // "2.7 without X3DAudio" above.
  const Case cases[] = {
      {"", 0, true, false, false},
      {"xaudio2_8.dll", 0, false, true, false},
      {"xaudio2_8.dll;xaudio2_7.dll", 0, false, false, true},
      {"xaudio2_8.dll;x3daudio1_7.dll", 0, false, false, true},
      {"xaudio2_8.dll;xaudio2_7.dll;dsound.dll", -1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absent);
    // The overwrite flag 1 replaces the previous case's value, and the reset then picks up the
    // list just set.
    ASSERT_EQ(0, setenv("KELVO_ABSENT_MODULES", c.absent, 1));
    K_TestResetAbsentModules();
    SoundSystem.ForceDirectSound = 0;
    EXPECT_EQ(c.result, InitializeSoundSystem());
    EXPECT_EQ(c.v28, SoundSystem.Device28 != nullptr);
    EXPECT_EQ(c.v27, SoundSystem.Device27 != nullptr);
    EXPECT_EQ(c.directSound, SoundSystem.DirectSoundDevice != nullptr);
    if (c.result == 0) {
      EXPECT_EQ(0, TerminateSoundSystem());
    } else {
      EXPECT_EQ(-1, LoadSoundFile("a.ogg", 3, -1)) << "every sound call fails; the game runs silent";
      EXPECT_EQ(-1, TerminateSoundSystem());
    }
  }
  // The variable is removed and the list reset, so later tests see no absent modules.
  unsetenv("KELVO_ABSENT_MODULES");
  K_TestResetAbsentModules();
}

// Without a prior start-up, termination returns -1.
TEST_F(SoundStartUp, TerminateBeforeStartIsRefused) { EXPECT_EQ(-1, TerminateSoundSystem()); }

TEST_F(SoundStartUp, WorkerOnlyWithMoreThanOneProcessor) {
  // With a single logical processor no worker thread is created.
  WinState.LogicalProcessorCount = 1;
  ASSERT_EQ(0, InitializeSoundSystem());
  EXPECT_EQ(nullptr, SoundSystem.WorkerThread);
  EXPECT_EQ(0, TerminateSoundSystem());

  // With 4 processors a worker runs at time-critical priority; after shut-down it reports state 2
  // and the thread handle is null.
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
  // Preset 1 is converted through the 2.7 layout, and the expected fields follow.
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
    // The field is set to a non-zero value first, so the check at 346 proves the converter writes
    // 0 rather than leaving it untouched.
    n.DisableLateField = 5;
    // The index picks a row of ReverbPresetsI3DL2 and converts it through the 2.8 layout.
    ConvertReverbParams28(&ReverbPresetsI3DL2[c.index], &n);
    EXPECT_EQ(c.reflectionsDelay, n.ReflectionsDelay);
    EXPECT_EQ(c.reverbDelay, n.ReverbDelay);
    EXPECT_EQ(c.lowEq, n.LowEQGain);
    EXPECT_EQ(c.highEq, n.HighEQGain);
    // Decay times such as 2.91f * 1.30f are products, so they are compared within a few ULPs
    // instead of exactly.
    EXPECT_FLOAT_EQ(c.decayTime, n.DecayTime);
    EXPECT_EQ(c.diffusion, n.EarlyDiffusion);
    EXPECT_EQ(0, n.DisableLateField);
  }
}

}  // namespace
