// Graphics started on the layer's Direct3D 9 device in each profile: the start-up log line by line, the derived
// capabilities, the retry ladder and every fall-back (with no device object left alive), the format tables over
// devices that refuse formats, the multisample level search, the read-back benchmark, the pixel layouts of Direct3D
// formats and the self-test's channel rule.
#include <functional>
#include <sstream>

#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

// Each test ends by shutting graphics down, checking that no device object is still alive, and
// then resetting the fake layer and the device settings so the next test starts from defaults.
class Direct3DStartupTest : public ScreenFixture {
 protected:
  void TearDown() override {
    // The base teardown runs first so that graphics are shut down before live objects are counted.
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
    D3DSettings = Direct3DDeviceSettingsState{};
  }

  // The log's lines from the first one holding `from`, without their time and indent.
  std::vector<std::string> LinesFrom(const std::string& from) const {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
      // The time stamp is taken to end at the first colon; a line without a colon is kept whole.
      const std::size_t colon = line.find(':');
      std::size_t at = colon == std::string::npos ? 0 : colon + 1;
      while (at < line.size() && line[at] == '\t') ++at;
      line = line.substr(at);
      // An empty `from` matches every line, so LinesFrom("") returns the whole log; callers count
      // it before an action and erase that many lines afterwards to keep only the new output.
      if (!started && line.find(from) == std::string::npos) continue;
      started = true;
      lines.push_back(line);
    }
    return lines;
  }

  // The journal's entries of one method.
  static int Calls(const std::vector<std::string>& journal, const std::string& method) {
    int n = 0;
    // Matching "name(" instead of just the name keeps, for example, "CreateDeviceEx(" entries out
    // of a count of "CreateDevice".
    for (const std::string& e : journal) n += e.compare(0, method.size() + 1, method + "(") == 0 ? 1 : 0;
    return n;
  }

  // Software rendering, with both interface pointers cleared and no device object alive.
  void ExpectNoDevice() {
    EXPECT_EQ(0, IsHardwareRendering());
    EXPECT_EQ(nullptr, D3D.Device);
    EXPECT_EQ(nullptr, D3D.Direct3D);
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
  }
};

// The format lines that each profile logs in this order after the screen format, shared by all
// cases of the first test.
const std::vector<std::string> kFormatLines = {
    "16bit Zバッファフォーマットは D3DFMT_D16 です",
    "24bit Zバッファフォーマットは D3DFMT_D24X8 です",
    "32bit Zバッファフォーマットは D3DFMT_D32 です",
    "16bit カラーフォーマットは D3DFMT_R5G6B5 です",
    "32bit カラーフォーマットは D3DFMT_X8R8G8B8 です",
    "アルファ付き 16bit カラーフォーマットは D3DFMT_A4R4G4B4 です",
    "アルファ付き 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です",
    "アルファテスト用 16bit カラーフォーマットは D3DFMT_A1R5G5B5 です",
    "アルファテスト用 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です",
    "ＤＸＴ１テクスチャフォーマットはD3DFMT_DXT1 です",
    "ＤＸＴ２テクスチャフォーマットはD3DFMT_DXT2 です",
    "ＤＸＴ３テクスチャフォーマットはD3DFMT_DXT3 です",
    "ＤＸＴ４テクスチャフォーマットはD3DFMT_DXT4 です",
    "ＤＸＴ５テクスチャフォーマットはD3DFMT_DXT5 です",
    "描画用 16bit カラーフォーマットは D3DFMT_R5G5B5 です",
    "描画用 32bit カラーフォーマットは D3DFMT_X8R8G8B8 です",
    "描画用アルファ付き 32bit カラーフォーマットは D3DFMT_A8R8G8B8 です",
    "描画用ABGR整数16ビット型カラーフォーマットは D3DFMT_A16B16G16R16 です",
    "描画用ABGR浮動小数点16ビット型カラーフォーマットは D3DFMT_A16B16G16R16F です",
    "描画用ABGR浮動小数点32ビット型カラーフォーマットは D3DFMT_A32B32G32R32F です",
    "描画用１チャンネル整数8ビット型カラーフォーマットは D3DFMT_L8 です",
    "描画用１チャンネル整数16ビット型カラーフォーマットは D3DFMT_L16 です",
    "描画用１チャンネル浮動小数点16ビット型カラーフォーマットは D3DFMT_R16F です",
    "描画用１チャンネル浮動小数点32ビット型カラーフォーマットは D3DFMT_R32F です",
    "描画用２チャンネル整数8ビット型カラーフォーマットは D3DFMT_A8L8 です",
    "描画用２チャンネル整数16ビット型カラーフォーマットは D3DFMT_G16R16 です",
    "描画用２チャンネル浮動小数点16ビット型カラーフォーマットは D3DFMT_G16R16F です",
    "描画用２チャンネル浮動小数点32ビット型カラーフォーマットは D3DFMT_G32R32F です",
};

// Takes `a` by value, so the caller's vector is left unchanged; the result is a followed by b.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Direct3DStartupTest, EachProfileLogsItsStartUpLineByLine) {
  // The shader profiles report vertex and pixel shaders 3.0 and four render targets: the engine takes hardware
  // vertex processing there.
  struct Case {
    K_D3D9Profile profile;
    const char* objectLines;
    const char* deviceLine;
    const char* targets;
    std::vector<std::string> shaderLines;
  } cases[] = {
      {K_D3D9Profile::Fixed, "IDirect3D9Ex オブジェクトを取得します.... IDirect3D9 オブジェクトを取得します.... 成功",
       "IDirect3DDevice9 オブジェクトを取得します.... ソフトウエア頂点演算を使用します", "同時にレンダリングできるバッファの数:1",
       {"ハードウェア頂点シェーダーバージョンコード：0", "エミュレーション頂点シェーダーバージョンコード：0",
        "ピクセルシェーダーバージョンコード：0"}},
      {K_D3D9Profile::Shaders, "IDirect3D9Ex オブジェクトを取得します.... IDirect3D9 オブジェクトを取得します.... 成功",
       "IDirect3DDevice9 オブジェクトを取得します.... ハードウエア頂点演算を使用します", "同時にレンダリングできるバッファの数:4",
       {"ハードウェア頂点シェーダーバージョンコード：300", "エミュレーション頂点シェーダーバージョンコード：エミュレーション無し",
        "ピクセルシェーダーバージョンコード：300"}},
      {K_D3D9Profile::Ex, "IDirect3D9Ex オブジェクトを取得します.... 成功",
       "IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します", "同時にレンダリングできるバッファの数:4",
       {"ハードウェア頂点シェーダーバージョンコード：300", "エミュレーション頂点シェーダーバージョンコード：エミュレーション無し",
        "ピクセルシェーダーバージョンコード：300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    K_TestD3D9SetProfile(c.profile);
    // Only the output of this start is compared, because earlier profiles' lines stay in the log.
    const std::size_t before = LinesFrom("").size();
    StartGraphics(16);
    std::vector<std::string> lines = LinesFrom("");
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    const std::vector<std::string> expected = Concat(
        Concat({"DirectDraw オブジェクトの取得を行います....  成功", "引き続き初期化処理... 初期化に成功しました",
                c.objectLines, c.deviceLine, "成功",
                "Driver:kelvo_d3d9.dll  Description:Kelvo software Direct3D 9 device",
                "画面のフォーマットは D3DFMT_X8R8G8B8 です"},
               kFormatLines),
        Concat(Concat({"一度に描画できるプリミティブの最大数:1048575", "対応している最大頂点インデックス:16777215",
                       c.targets, "最大テクスチャサイズ　幅:4096 高さ:4096",
                       "テクスチャステージテンポラリレジスタ：使用可", "減算合成のハードウェア対応：ネイティブ"},
                      c.shaderLines),
               {"バックバッファロック転送の時間:0nsec  一時的な描画可能バッファを使用した転送の時間:0nsec",
                "バックバッファロックを使用しません", "Ｚバッファを作成します.... 成功"}));
    // Asserted first so that slicing `lines` to the expected length stays in range; lines after
    // the expected prefix are not checked.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())));
    // A windowed device on a 32-bit desktop draws in 32 bits.
    EXPECT_EQ(32, Screen.ColorBitDepth);
    EXPECT_EQ(1, IsHardwareRendering());
    // Only the Ex profile leaves an extended device.
    EXPECT_EQ(c.profile == K_D3D9Profile::Ex, D3D.DeviceEx != nullptr);
    EXPECT_EQ(K_D3DFMT_D16, DepthFormatTable[0]);
    EXPECT_EQ(K_D3DFMT_A8R8G8B8, TextureFormatTable[3]);
    EXPECT_EQ(TextureFormatTable[12], TextureFormatTable[25]);  // 32-bit screen: the mask copies
    EXPECT_EQ(TextureFormatTable[5], TextureFormatTable[26]);
    EXPECT_NE(nullptr, D3D.DepthStencil);
    EXPECT_EQ(1024, D3DSettings.ZBufferWidth);
    EXPECT_EQ(512, D3DSettings.ZBufferHeight);
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    ExpectNoDevice();
  }
}

// The edited caps are traced through derivation: a max texture width of 0 is logged and stored as
// 256, 20 simultaneous targets become 16, the removed misc caps read as unavailable and emulated,
// and both shader tokens are reported as 300.
TEST_F(Direct3DStartupTest, CapabilitiesAreDerivedAndLoggedByVertexProcessing) {
  K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  K_D3DCAPS9 caps;
  K_TestD3D9GetDefaultCaps(&caps);
  caps.MaxTextureWidth = 0;
  caps.MaxTextureHeight = 2048;
  caps.NumSimultaneousRTs = 20;
  caps.PrimitiveMiscCaps &= ~(K_D3DPMISCCAPS_TSSARGTEMP | K_D3DPMISCCAPS_BLENDOP);
  caps.VertexShaderVersion = 0xFFFE0300;
  caps.PixelShaderVersion = 0xFFFF0300;
  K_TestD3D9SetCaps(&caps);
  struct Case {
    bool refuseMixed;
    std::vector<const char*> lines;
  } cases[] = {
      {false,
       {"ハードウエア頂点演算を使用します", "最大テクスチャサイズ　幅:256 高さ:2048", "テクスチャステージテンポラリレジスタ：使用不可",
        "減算合成のハードウェア対応：エミュレート", "ハードウェア頂点シェーダーバージョンコード：300",
        "エミュレーション頂点シェーダーバージョンコード：エミュレーション無し", "ピクセルシェーダーバージョンコード：300"}},
      {true,
       {"ソフトウエア頂点演算を使用します", "ハードウェア頂点シェーダーバージョンコード：300",
        "エミュレーション頂点シェーダーバージョンコード：300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuseMixed);
    // Refusing mixed vertex processing leads to software vertex processing, where the shader
    // version is also reported under emulation.
    if (c.refuseMixed) K_TestD3D9RefuseVertexProcessing(K_D3DCREATE_MIXED_VERTEXPROCESSING);
    ASSERT_EQ(0, InitializeGraphics());
    std::string log = LogText();
    for (const char* line : c.lines) EXPECT_NE(std::string::npos, log.find(line)) << line;
    // The mixed flag is set only when the mixed-mode device was accepted.
    EXPECT_EQ(c.refuseMixed ? 0 : 1, D3DSettings.MixedVertexProcessing);
    EXPECT_EQ(256u, DeviceCaps.MaxTextureSize);
    EXPECT_EQ(256u, DeviceCaps.Caps.MaxTextureWidth);
    EXPECT_EQ(16, DeviceCaps.RenderTargetCount);
    EXPECT_EQ(0, DeviceCaps.TempRegister);
    EXPECT_EQ(0, DeviceCaps.BlendOperation);
    EXPECT_EQ(1, D3DSettings.VertexShader30);
    EXPECT_EQ(1, D3DSettings.PixelShader30);
    EXPECT_EQ(256, GraphicLimits.MaxTextureWidth);
    TerminateGraphics();
    ExpectNoDevice();
    // The log is reset between cases so that the next case's find only sees its own start-up.
    LogFixture::TearDown();
    LogFixture::SetUp();
  }
}

TEST_F(Direct3DStartupTest, TheLadderTriesThirtyTwoBitsThenLargerScreens) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> refusedSizes;
    bool refuse16;
    // In the table, each further refused size adds two CreateDevice calls: 3, 5 and 7.
    int width, height, bits, createCalls;
  } cases[] = {
      {"16 bits refused", {}, true, 640, 480, 32, 3},
      {"640x480 refused", {{640, 480}}, false, 800, 600, 32, 5},
      {"800x600 refused too", {{640, 480}, {800, 600}}, false, 1024, 768, 32, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusals are cleared so that those of the previous case do not carry over.
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    // Full screen, so that the back buffer takes the requested depth rather than the desktop's.
    WinState.WindowMode = 0;
    if (c.refuse16) {
      K_TestD3D9RefuseBackBufferFormat(K_D3DFMT_R5G6B5);
      K_TestD3D9RefuseBackBufferFormat(K_D3DFMT_X1R5G5B5);
    }
    for (auto [w, h] : c.refusedSizes) K_TestD3D9RefuseBackBufferSize(w, h);
    // The journal is on only around InitializeGraphics, so the count covers this start alone.
    K_TestD3D9SetJournal(true);
    Screen.ColorBitDepth = 16;
    ASSERT_EQ(0, InitializeGraphics());
    K_TestD3D9SetJournal(false);
    EXPECT_EQ(c.createCalls, Calls(K_TestD3D9TakeJournal(), "CreateDevice"));
    EXPECT_EQ(1, IsHardwareRendering());
    EXPECT_EQ(c.width, Screen.ScreenWidth);
    EXPECT_EQ(c.height, Screen.ScreenHeight);
    EXPECT_EQ(c.width, Screen.WindowWidth);
    EXPECT_EQ(c.bits, Screen.ColorBitDepth);
    // The memory-image default follows the 32-bit result.
    EXPECT_EQ(MEMIMG_COLOR_X8R8G8B8, g_MemImgDrawState.DefaultColorType);
    TerminateGraphics();
    ExpectNoDevice();
    // Screen is zeroed and windowed mode restored so the next case does not inherit the size from
    // this one.
    std::memset(&Screen, 0, sizeof Screen);
    WinState.WindowMode = 1;
  }
}

// Each case arms one failure; afterwards no device object may remain, and the screen must be back
// at the program's 640x480 16-bit request with a valid software primary.
TEST_F(Direct3DStartupTest, EveryFallBackReleasesItsObjectsAndRestoresTheRequestedMode) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* line;
  } cases[] = {
      {"no device at all", [] { K_TestD3D9RefuseVertexProcessing(K_D3DCREATE_SOFTWARE_VERTEXPROCESSING); },
       "Direct3DDevice9 の作成に失敗しました\n"},
      {"no format with alpha",
       [] {
         // Both candidates for 16-bit colour with alpha are refused, so the table search finds
         // none.
         K_TestD3D9RefuseFormat(K_D3DFMT_A4R4G4B4, 0);
         K_TestD3D9RefuseFormat(K_D3DFMT_A8R8G8B8, 0);
       },
       "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n"},
      {"no depth buffer", [] { K_TestD3D9FailCall("CreateDepthStencilSurface", 1, K_D3DERR_OUTOFVIDEOMEMORY); },
       "Ｚバッファを作成します.... Ｚバッファの作成に失敗しました\n"},
      {"no back buffer", [] { K_TestD3D9FailCall("GetBackBuffer", 1, K_D3DERR_INVALIDCALL); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    c.arm();
    WinState.WindowMode = 0;
    Screen.ColorBitDepth = 16;
    // The requested memory-image format is set here so the test can check it is put back after the
    // fall-back.
    SetMemImgDefaultFormat(MEMIMG_COLOR_R5G6B5);
    ASSERT_EQ(0, InitializeGraphics());
    // FirstMissing gives "" when every listed line is in the log.
    if (c.line != nullptr) EXPECT_EQ("", FirstMissing({c.line}));
    ExpectNoDevice();
    // Software rendering in the mode the program asked for, not the ladder's last try.
    EXPECT_EQ(640, Screen.ScreenWidth);
    EXPECT_EQ(480, Screen.ScreenHeight);
    EXPECT_EQ(640, Screen.WindowWidth);
    EXPECT_EQ(16, Screen.ColorBitDepth);
    EXPECT_EQ(MEMIMG_COLOR_R5G6B5, g_MemImgDrawState.DefaultColorType);
    EXPECT_EQ(1, IsMemImgValid(&SoftwarePrimaryScreen));
    TerminateGraphics();
    std::memset(&Screen, 0, sizeof Screen);
    WinState.WindowMode = 1;
  }
}

TEST_F(Direct3DStartupTest, AnExtendedDeviceRefusedBothWaysFallsBackToThePlainObjectForGood) {
  K_TestD3D9SetProfile(K_D3D9Profile::Ex);
  // The extended device fails in both vertex-processing modes and gives up at once; the plain device then
  // climbs the ladder to 800x600.
  K_TestD3D9RefuseBackBufferSize(640, 480);
  StartGraphics();
  EXPECT_EQ(800, Screen.ScreenWidth);
  EXPECT_EQ("", FirstMissing({"IDirect3D9Ex オブジェクトを取得します.... 成功\n",
                              "IDirect3DDevice9Ex オブジェクトを取得します.... Direct3DDevice9Ex の作成に失敗しました\n",
                              "IDirect3D9 オブジェクトを取得します.... 成功\n",
                              "IDirect3DDevice9 オブジェクトを取得します.... Direct3DDevice9 の作成に失敗しました\n",
                              "IDirect3DDevice9 オブジェクトを取得します.... ハードウエア頂点演算を使用します\n"}));
  const std::string log = LogText();
  // find equal to rfind means the extended failure is logged only once, so the extended device is
  // not tried a second time; FirstMissing above already shows the line is there.
  EXPECT_EQ(log.find("Direct3DDevice9Ex の作成に失敗しました"), log.rfind("Direct3DDevice9Ex の作成に失敗しました"));
  EXPECT_EQ(1, IsHardwareRendering());
  EXPECT_EQ(nullptr, D3D.Direct3DEx);
  EXPECT_EQ(1, D3DSettings.NoExtendedInterface);
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  // A restart does not look the extended interface up again.
  const std::size_t before = LogText().size();
  StartGraphics();
  EXPECT_EQ(std::string::npos, LogText().find("IDirect3D9Ex", before));
  EXPECT_EQ(nullptr, D3D.DeviceEx);
}

// Each refused format either takes a fall-back entry or is left at 0: DXT1 and DXT3 copy other
// entries, the refused floating-point targets become 0, L8 and A8L8 fall back to A8R8G8B8, and
// 24-bit depth becomes D32.
TEST_F(Direct3DStartupTest, FormatTablesFollowWhatTheDeviceRefuses) {
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  K_TestD3D9RefuseFormat(K_D3DFMT_DXT1, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_DXT3, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_A16B16G16R16F, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_A32B32G32R32F, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_R16F, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_G16R16F, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_L8, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_A8L8, 0);
  K_TestD3D9RefuseFormat(K_D3DFMT_D24X8, 0);
  StartGraphics();
  EXPECT_EQ(TextureFormatTable[4], TextureFormatTable[6]);
  EXPECT_EQ(K_D3DFMT_DXT2, TextureFormatTable[7]);
  EXPECT_EQ(TextureFormatTable[3], TextureFormatTable[8]);
  EXPECT_EQ(0u, TextureFormatTable[15]);
  EXPECT_EQ(0u, TextureFormatTable[16]);
  EXPECT_EQ(0u, TextureFormatTable[19]);
  EXPECT_EQ(K_D3DFMT_A8R8G8B8, TextureFormatTable[17]);
  EXPECT_EQ(K_D3DFMT_A8R8G8B8, TextureFormatTable[21]);
  EXPECT_EQ(K_D3DFMT_D32, DepthFormatTable[1]);
  EXPECT_EQ("", FirstMissing({"24bit Zバッファフォーマットは D3DFMT_D32 です\n",
                              "ＤＸＴ１テクスチャフォーマットは使えません\n", "ＤＸＴ２テクスチャフォーマットはD3DFMT_DXT2 です\n",
                              "ＤＸＴ３テクスチャフォーマットは使えません\n",
                              "使用できる描画用ABGR浮動小数点16ビット型カラーフォーマットがありませんでした\n",
                              "使用できる描画用ABGR浮動小数点32ビット型カラーフォーマットがありませんでした\n",
                              "描画用１チャンネル整数8ビット型カラーフォーマットは D3DFMT_A8R8G8B8 です\n",
                              "使用できる描画用１チャンネル浮動小数点16ビット型カラーフォーマットがありませんでした\n",
                              "描画用２チャンネル整数8ビット型カラーフォーマットは D3DFMT_A8R8G8B8 です\n"}));
  EXPECT_EQ(1, IsHardwareRendering());
}

TEST_F(Direct3DStartupTest, WithoutTheBackBuffersFormatElsewhereDepthAndColourTakeTheirFallBacks) {
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  // No 32-bit colour for textures or draw targets: depth checks against the back buffer fail too.
  K_TestD3D9RefuseFormat(K_D3DFMT_X8R8G8B8, 0);
  StartGraphics();
  EXPECT_EQ(K_D3DFMT_R5G6B5, TextureFormatTable[1]);
  EXPECT_EQ(K_D3DFMT_D16, DepthFormatTable[1]);
  EXPECT_EQ(K_D3DFMT_D16, DepthFormatTable[2]);
  EXPECT_EQ("", FirstMissing({"24bit Zバッファフォーマットは D3DFMT_D16 です\n", "32bit Zバッファフォーマットは D3DFMT_D16 です\n",
                              "32bit カラーフォーマットは D3DFMT_R5G6B5 です\n",
                              "描画用 32bit カラーフォーマットは D3DFMT_R5G6B5 です\n",
                              // The copy path of the benchmark needs a draw target of the back buffer's format.
                              "バックバッファはロックできません\n"}));
  EXPECT_EQ(0, D3DSettings.BackBufferLock);
  EXPECT_EQ(1, IsHardwareRendering());
}

// The lock is chosen only when both times are known and the direct time is strictly lower: a tie
// keeps the copy. In the 64-bit case, 4 is below 0x100000002 although the log shows 2.
TEST_F(Direct3DStartupTest, TheReadBackBenchmarkLocksTheBackBufferOnlyWhenThatWasFaster) {
  struct Case {
    const char* name;
    long long direct, copy;
    int lock;
    std::vector<std::string> lines;
  } cases[] = {
      {"lock faster", 3, 5, 1,
       {"バックバッファロック転送の時間:3nsec  一時的な描画可能バッファを使用した転送の時間:5nsec",
        "バックバッファロックを使用します"}},
      {"as fast", 5, 5, 0,
       {"バックバッファロック転送の時間:5nsec  一時的な描画可能バッファを使用した転送の時間:5nsec",
        "バックバッファロックを使用しません"}},
      {"copy faster", 7, 5, 0,
       {"バックバッファロック転送の時間:7nsec  一時的な描画可能バッファを使用した転送の時間:5nsec",
        "バックバッファロックを使用しません"}},
      // The log shows the low 32 bits; the comparison takes all 64.
      {"beyond 32 bits", 4, 0x100000002LL, 1,
       {"バックバッファロック転送の時間:4nsec  一時的な描画可能バッファを使用した転送の時間:2nsec",
        "バックバッファロックを使用します"}},
      {"direct unknown", -1, 5, 0, {"バックバッファはロックできません"}},
      {"copy unknown", 5, -1, 0, {"バックバッファはロックできません"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that each case's flag comes from this call alone.
    D3DSettings.BackBufferLock = 0;
    const std::size_t before = LinesFrom("").size();
    TakeBackBufferReadTimes(c.direct, c.copy);
    std::vector<std::string> lines = LinesFrom("");
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(c.lock, D3DSettings.BackBufferLock);
  }
  // Measured on the device with a clock that moves a microsecond at every read: both paths take one, a tie.
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  K_TestSetClockReadSteps(0, 10);
  StartGraphics();
  // The clock steps are reset so later clock reads in this test are not advanced.
  K_TestSetClockReadSteps(0, 0);
  EXPECT_EQ("", FirstMissing({"バックバッファロック転送の時間:1nsec  一時的な描画可能バッファを使用した転送の時間:1nsec\n",
                              "バックバッファロックを使用しません\n"}));
  EXPECT_EQ(0, D3DSettings.BackBufferLock);
}

// Traced through the table: with 3 quality levels for type 4, quality 7 becomes 2, and quality 1
// is kept; with only type 2 reporting 5 levels, type 4 and quality 9 become type 2 and quality 4;
// with none reported, both become 0; in strict mode the same lowering fails with -1 and quality 0.
TEST_F(Direct3DStartupTest, MultisampleLevelIsLoweredToWhatTheDeviceReports) {
  K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  StartGraphics();
  struct Case {
    const char* name;
    std::vector<std::pair<int, K_DWORD>> levels;  // type, quality levels reported
    int type;
    K_DWORD quality;
    int strict;
    int result, wantType;
    K_DWORD wantQuality;
  } cases[] = {
      {"supported, quality lowered", {{4, 3}}, 4, 7, 0, 0, 4, 2},
      {"supported, quality kept", {{4, 3}}, 4, 1, 0, 0, 4, 1},
      {"type lowered", {{2, 5}}, 4, 9, 0, 0, 2, 4},
      {"none", {}, 4, 9, 0, 0, 0, 0},
      {"strict refused", {{2, 5}}, 4, 9, 1, -1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Types 1 to 16 are cleared first so the levels of the previous case do not linger.
    for (int t = 1; t <= 16; ++t) K_TestD3D9SetMultisampleLevels(static_cast<K_D3DMULTISAMPLE_TYPE>(t), 0);
    for (auto [t, l] : c.levels) K_TestD3D9SetMultisampleLevels(static_cast<K_D3DMULTISAMPLE_TYPE>(t), l);
    int type = c.type;
    K_DWORD quality = c.quality;
    EXPECT_EQ(c.result, FindMultisampleLevel(K_D3DFMT_X8R8G8B8, &type, &quality, c.strict));
    EXPECT_EQ(c.wantType, type);
    EXPECT_EQ(c.wantQuality, quality);
  }
  // The fixed-function profile reports shader model 0.
  EXPECT_EQ(0, QueryShaderModel());
}

TEST_F(Direct3DStartupTest, MultisamplingSkipsTheBenchmarkAndAShaderlessDeviceDropsIt) {
  K_D3DCAPS9 caps;
  struct Case {
    K_DWORD shaderVersion;
    int wantType;
    const char* line;
  } cases[] = {
      {0x200, 2, "フルシーンアンチエイリアスを使用する場合はバックバッファはロックできません\n"},
      {0, 0, "バックバッファロックを使用しません\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shaderVersion);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    K_TestD3D9GetDefaultCaps(&caps);
    // Both shader tokens get the same 0xFFFE high word, with the case's version in the low word.
    caps.VertexShaderVersion = caps.PixelShaderVersion = 0xFFFE0000 | c.shaderVersion;
    K_TestD3D9SetCaps(&caps);
    K_TestD3D9SetMultisampleLevels(static_cast<K_D3DMULTISAMPLE_TYPE>(2), 1);
    // Asks for type 2, which the device reports with one quality level: with shaders 2.0 the type
    // is kept and the lock is refused because of anti-aliasing, and without shaders the type drops
    // to 0 and the benchmark decides.
    D3DSettings.MultisampleType = 2;
    ASSERT_EQ(0, InitializeGraphics());
    EXPECT_EQ(c.wantType, D3DSettings.MultisampleType);
    EXPECT_EQ(0, D3DSettings.BackBufferLock);
    EXPECT_EQ("", FirstMissing({c.line}));
    TerminateGraphics();
    ExpectNoDevice();
    // Cleared so that the multisample request of this case does not reach the next one.
    D3DSettings = Direct3DDeviceSettingsState{};
  }
}

TEST_F(Direct3DStartupTest, DirectFormatsHaveTheirPixelLayouts) {
  struct Case {
    K_D3DFORMAT format;
    int bytes;
    std::uint32_t red, alpha;
  } cases[] = {
      {K_D3DFMT_R8G8B8, 3, 0xFF0000, 0},           {K_D3DFMT_A8R8G8B8, 4, 0xFF0000, 0xFF000000},
      {K_D3DFMT_R5G6B5, 2, 0xF800, 0},             {K_D3DFMT_X1R5G5B5, 2, 0x7C00, 0},
      {K_D3DFMT_A1R5G5B5, 2, 0x7C00, 0x8000},      {K_D3DFMT_A4R4G4B4, 2, 0x0F00, 0xF000},
      {K_D3DFMT_R3G3B2, 1, 0xE0, 0},               {K_D3DFMT_A8R3G3B2, 2, 0xE0, 0xFF00},
      {K_D3DFMT_A2B10G10R10, 4, 0x3FF, 0xC0000000}, {K_D3DFMT_A8B8G8R8, 4, 0xFF, 0xFF000000},
      {K_D3DFMT_L8, 1, 0xFF, 0},                   {K_D3DFMT_A8L8, 2, 0xFF, 0},
      {K_D3DFMT_L16, 2, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const PixelFormatInfo* f = GetColorDataForD3DFormat(c.format);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(c.bytes, f->BytesPerPixel);
    EXPECT_EQ(c.red, f->RedMask);
    EXPECT_EQ(c.alpha, f->AlphaMask);
  }
  // Block formats carry a block number, and depth or unknown formats have no layout, which is why
  // ReadTextureLevel returns nothing for them.
  EXPECT_EQ(5, GetColorDataForD3DFormat(K_D3DFMT_DXT5)->BlockFormat);
  EXPECT_EQ(16, GetColorDataForD3DFormat(K_D3DFMT_A32B32G32R32F)->BytesPerPixel);
  EXPECT_EQ(nullptr, GetColorDataForD3DFormat(K_D3DFMT_D16));
  EXPECT_EQ(nullptr, GetColorDataForD3DFormat(K_D3DFMT_UNKNOWN));
}

TEST_F(Direct3DStartupTest, SelfTestCountsAnInvertedChannelWithinOneStep) {
  BaseImage written{}, read{};
  ASSERT_EQ(0, CreateXRGB8BaseImage(8, 8, &written));
  ASSERT_EQ(0, CreateXRGB8BaseImage(8, 8, &read));
  const std::uint32_t colours[4] = {0xCCA850, 0x8064F5, 0x42DE8F, 0x22FF4E};
  // Writes pixel (i, i) on the diagonal with alpha forced to 0xFF, using the image's Pitch for the
  // row offset.
  auto put = [](BaseImage& image, int i, std::uint32_t v) {
    v |= 0xFF000000u;
    std::memcpy(image.Pixels + i * image.Pitch + i * 4, &v, 4);
  };
  struct Case {
    int delta;  // added to the inverted blue of pixel 2
    int match;
  } cases[] = {{0, 1}, {1, 1}, {-1, 1}, {2, 0}, {-2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    for (int i = 0; i < 4; ++i) {
      put(written, i, colours[i]);
      std::uint32_t inverted = ~colours[i] & 0xFFFFFF;
      // Only pixel 2's blue changes: 0x42DE8F inverts to 0xBD2170, whose blue 0x70 becomes 0x6E to
      // 0x72 across the cases, which stays inside the byte.
      if (i == 2) inverted = (inverted & 0xFFFF00) | static_cast<std::uint32_t>((inverted & 0xFF) + c.delta);
      put(read, i, inverted);
    }
    EXPECT_EQ(c.match, InvertedChannelsMatch(&written, &read));
  }
  // Both images are released after all cases, since each case overwrites the same diagonal pixels.
  ReleaseBaseImage(&written);
  ReleaseBaseImage(&read);
}



}  // namespace
