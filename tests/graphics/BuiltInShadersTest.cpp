// The built-in shaders on the layer's device: every program a draw can select is in archive 1 (and assembled for
// pixel shader 2.0), the size table of archive 2 is there and empty, the archives open once and close without a
// trace; under the profiles with shaders the base shaders are made, and any failure (a damaged archive, a refused
// or missing program, the mask program, a device below pixel shader 2.0) leaves the engine on fixed-function
// stages with its log lines. The vertex declarations of the 3D vertex formats; the full-brightness volume, its filling
// and its failures with their lines.
#include <functional>
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "StageSetupFixture.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

// The version token every built-in program must begin with: the first little-endian word of a
// pixel shader 2.0 program.
constexpr std::uint32_t kPixelShader20 = 0xFFFF0200;

// For example, (3, 1) gives "ps_nonetex_type3_ach1.pso".
std::string UntexturedName(int t, int a) {
  return "ps_nonetex_type" + std::to_string(t) + "_ach" + std::to_string(a) + ".pso";
}
// For example, (2, 3, 0, 1, 0) gives "ps_blend2_type3_igcolor0_igtalpha1_ach0.pso".
std::string TexturedName(int b, int t, int c, int g, int a) {
  return "ps_blend" + std::to_string(b) + "_type" + std::to_string(t) + "_igcolor" + std::to_string(c) +
         "_igtalpha" + std::to_string(g) + "_ach" + std::to_string(a) + ".pso";
}

// Calls `f` for the name and table entry of every base shader with whether a draw can select it.
void ForEachBaseShader(const std::function<void(const std::string&, bool, K_IDirect3DPixelShader9*)>& f) {
  // There are 7 × 2 = 14 untextured entries. Only ach 0 is selectable, so 7 of them are reachable.
  for (int t = 0; t < 7; ++t)
    for (int a = 0; a < 2; ++a) f(UntexturedName(t, a), a == 0, UntexturedPixelShaders[t][a]);
  // There are 4 × 7 × 2 × 2 × 2 = 224 textured entries. Reachable ones need igcolor 0, ach 0, and
  // blend 0 or type 0, 2 or 3. That gives 7 × 2 = 14 for blend 0 plus 3 × 2 × 3 = 18 for blends 1
  // to 3, so 32, and 39 reachable base shaders in all.
  for (int b = 0; b < 4; ++b)
    for (int t = 0; t < 7; ++t)
      for (int c = 0; c < 2; ++c)
        for (int g = 0; g < 2; ++g)
          for (int a = 0; a < 2; ++a)
            f(TexturedName(b, t, c, g, a), c == 0 && a == 0 && (b == 0 || t == 0 || t == 2 || t == 3),
              TexturedPixelShaders[b][t][c][g][a]);
}

// Assembles a little-endian 32-bit word. For example, bytes 00 02 FF FF give 0xFFFF0200. The top
// byte is widened to uint32 before the 24-bit shift, so a byte of 0x80 or more never shifts into
// an int's sign bit.
std::uint32_t FirstToken(const std::uint8_t* data) {
  return static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
}

TEST(BuiltInShaderArchives, HoldEveryProgramADrawCanSelectAndTheChannelMixTable) {
  const int blocks = GetAllocatedBlockCount();
  // A second open while already open also reports 1 without opening anything, which the block
  // count at the end confirms.
  ASSERT_EQ(1, OpenBuiltInShaderArchives());
  EXPECT_EQ(1, OpenBuiltInShaderArchives());  // already open: nothing more
  std::vector<std::string> names;
  ForEachBaseShader([&](const std::string& name, bool reachable, K_IDirect3DPixelShader9*) {
    if (reachable) names.push_back(name);
  });
  names.push_back("ps_mask_blend.pso");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::size_t size = 0;
    const std::uint8_t* data = FindBuiltInShader(1, name.c_str(), &size);
    ASSERT_NE(nullptr, data);
    // At least 8 bytes holds the version token and the end token. The size must be a multiple of 4
    // because the program is whole 32-bit tokens.
    ASSERT_GE(size, 8u);
    EXPECT_EQ(0u, size % 4);
    EXPECT_EQ(kPixelShader20, FirstToken(data));
    EXPECT_EQ(0x0000FFFFu, FirstToken(data + size - 4));  // the end token closes the member
    // Base programs sit in archive 1 only.
    EXPECT_EQ(nullptr, FindBuiltInShader(2, name.c_str(), &size));
  }
  std::size_t size = 0;
  const std::uint8_t* table = FindBuiltInShader(2, kBuiltInShaderSizeTableName, &size);
  ASSERT_NE(nullptr, table);
  // Every precompiled channel-mix program follows the 512-byte table, one after another, filling the member.
  std::size_t at = 512;
  for (int i = 0; i < kBuiltInShaderTableEntries; ++i) {
    SCOPED_TRACE(i);
    const std::uint16_t programSize = BuiltInShaderArchives.SizeTable.Sizes[i];
    const std::uint8_t* program = BuiltInShaderArchives.SizeTable.Data[i];
    ASSERT_GE(programSize, 8u);
    // Data[i] points into the opened member itself at the running offset. This shows the sizes are
    // applied in entry order with no padding.
    EXPECT_EQ(table + at, program);
    EXPECT_EQ(kPixelShader20, FirstToken(program));
    EXPECT_EQ(0x0000FFFFu, FirstToken(program + programSize - 4));
    at += programSize;
  }
  // The 512 table bytes plus every program size must come to the member's size exactly: no bytes
  // left over at the end.
  EXPECT_EQ(size, at);
  EXPECT_EQ(1, CloseBuiltInShaderArchives());
  EXPECT_EQ(0, BuiltInShaderArchives.Opened);
  // After closing, a lookup in archive 1 finds nothing.
  EXPECT_EQ(nullptr, FindBuiltInShader(1, names[0].c_str(), &size));
  // An unchanged block count shows that closing frees everything opening allocated.
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

// An archive image with the open archive's members but the ones named (and the member `cut` without its last
// token), compressed as one block.
std::vector<std::uint8_t> ArchiveWithout(const std::vector<std::string>& left, std::vector<std::string> members,
                                         int archive, const std::string& cut = "") {
  // Copies members from the currently open archive, so the archives must be open while this runs.
  // Names listed in `left` are skipped, and so are names the archive does not hold. The member
  // named `cut` loses its last 4 bytes, its end token.
  std::vector<kva::WriterEntry> entries;
  for (const std::string& name : members) {
    bool skip = false;
    for (const std::string& l : left) skip = skip || l == name;
    if (skip) continue;
    std::size_t size = 0;
    const std::uint8_t* data = FindBuiltInShader(archive, name.c_str(), &size);
    if (data == nullptr) continue;
    kva::WriterEntry e;
    e.path = name;
    e.data.assign(data, data + size - (name == cut ? 4 : 0));
    e.storage = kva::Storage::kPlain;
    entries.push_back(e);
  }
  return kva::CompressBlock(kva::WriteArchive(entries, kva::WriterOptions{}));
}

// An archive 2 whose size table has entries 0 and 5 of the given sizes, followed by `data` bytes.
std::vector<std::uint8_t> ArchiveTwoWithTable(std::uint16_t size0, std::uint16_t size5, std::size_t data) {
  // The member holds 512 zero table bytes, then `data` bytes numbered 1, 2, 3 and so on. Entry 0
  // is written at bytes 0–1 and entry 5 at bytes 10–11, both little-endian; every other entry
  // stays 0.
  kva::WriterEntry e;
  e.path = kBuiltInShaderSizeTableName;
  e.data.assign(512 + data, 0);
  for (std::size_t i = 0; i < data; ++i) e.data[512 + i] = static_cast<std::uint8_t>(i + 1);
  e.data[0] = static_cast<std::uint8_t>(size0), e.data[1] = static_cast<std::uint8_t>(size0 >> 8);
  e.data[10] = static_cast<std::uint8_t>(size5), e.data[11] = static_cast<std::uint8_t>(size5 >> 8);
  e.storage = kva::Storage::kPlain;
  return kva::CompressBlock(kva::WriteArchive({e}, kva::WriterOptions{}));
}

TEST(BuiltInShaderArchives, TheSizeTableIsCheckedAgainstItsMember) {
  const int blocks = GetAllocatedBlockCount();
  ASSERT_EQ(1, OpenBuiltInShaderArchives());
  std::size_t size = 0;
  const std::uint8_t* one = FindBuiltInShader(1, "ps_mask_blend.pso", &size);
  ASSERT_NE(nullptr, one);
  // Only the mask program is carried into archive 1. This test looks only at archive 2's table, so
  // that is enough for the archives to open.
  const std::vector<std::uint8_t> archiveOne = ArchiveWithout({}, {"ps_mask_blend.pso"}, 1);
  CloseBuiltInShaderArchives();
  // Two programs of 6 and 10 bytes, one after the other behind the table.
  std::vector<std::uint8_t> two = ArchiveTwoWithTable(6, 10, 16);
  UseBuiltInShaderArchiveImages(archiveOne.data(), archiveOne.size(), two.data(), two.size());
  ASSERT_EQ(1, OpenBuiltInShaderArchives());
  const BuiltInShaderSizeTable& table = BuiltInShaderArchives.SizeTable;
  EXPECT_EQ(6, table.Sizes[0]);
  EXPECT_EQ(10, table.Sizes[5]);
  ASSERT_NE(nullptr, table.Data[0]);
  ASSERT_NE(nullptr, table.Data[5]);
  EXPECT_EQ(1, table.Data[0][0]);
  EXPECT_EQ(7, table.Data[5][0]);
  EXPECT_EQ(nullptr, table.Data[1]);
  CloseBuiltInShaderArchives();
  // Sizes that run past the member: the archives do not open, and nothing is left allocated.
  two = ArchiveTwoWithTable(6, 11, 16);
  UseBuiltInShaderArchiveImages(archiveOne.data(), archiveOne.size(), two.data(), two.size());
  EXPECT_EQ(0, OpenBuiltInShaderArchives());
  EXPECT_EQ(0, BuiltInShaderArchives.Opened);
  EXPECT_EQ(nullptr, BuiltInShaderArchives.SizeTable.Data[0]);
  // Null images return the archives to their built-in data for the next test.
  UseBuiltInShaderArchiveImages(nullptr, 0, nullptr, 0);
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

// Every base program name, reachable or not, plus the mask program. Used as the full member list
// of archive 1 for ArchiveWithout.
std::vector<std::string> AllArchiveOneNames() {
  std::vector<std::string> names;
  ForEachBaseShader([&](const std::string& name, bool, K_IDirect3DPixelShader9*) { names.push_back(name); });
  names.push_back("ps_mask_blend.pso");
  return names;
}

class BuiltInShadersTest : public ScreenFixture {
 protected:
  // Images are reset before the base teardown. Afterwards every device object must be released and
  // the archives closed, or the test fails.
  void TearDown() override {
    UseBuiltInShaderArchiveImages(nullptr, 0, nullptr, 0);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    EXPECT_EQ(0, BuiltInShaderArchives.Opened);
    K_TestD3D9Reset();
  }
  // Drops the device and any substituted images, so the next StartGraphics begins from the
  // built-in archives and a fresh test device.
  void Restart() {
    EngineStatus.Initialised = 0;
    TerminateGraphics();
    UseBuiltInShaderArchiveImages(nullptr, 0, nullptr, 0);
    K_TestD3D9Reset();
  }
  // Counts every base table slot, reachable or not, plus the mask shader. Zero means no shader
  // object is held.
  static int MadeCount() {
    int made = 0;
    ForEachBaseShader([&](const std::string&, bool, K_IDirect3DPixelShader9* s) { made += s != nullptr ? 1 : 0; });
    return made + (MaskBlendPixelShader != nullptr ? 1 : 0);
  }
};

TEST_F(BuiltInShadersTest, TheProfilesWithShadersMakeEveryBaseShader) {
  for (K_D3D9Profile profile : {K_D3D9Profile::Shaders, K_D3D9Profile::Ex}) {
    SCOPED_TRACE(profile == K_D3D9Profile::Ex ? "ex" : "shaders");
    // The log is searched only from this point, so a line from the previous profile's pass cannot
    // satisfy the check.
    const std::size_t before = LogText().size();
    K_TestD3D9SetProfile(profile);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    EXPECT_EQ(1, D3DSettings.ProgrammableShaders);
    EXPECT_NE(std::string::npos, LogText().find("プログラマブルシェーダーを使用します\n\n", before));
    ForEachBaseShader([](const std::string& name, bool reachable, K_IDirect3DPixelShader9* shader) {
      SCOPED_TRACE(name);
      EXPECT_EQ(reachable, shader != nullptr);
    });
    EXPECT_NE(nullptr, MaskBlendPixelShader);
    // The fixed registers every built-in shader may read.
    float vertexZero[4] = {}, pixelZero[4] = {};
    D3D.Device->GetVertexShaderConstantF(0, vertexZero, 1);
    D3D.Device->GetPixelShaderConstantF(0, pixelZero, 1);
    // The fixed constants every built-in shader may read: vertex c0.y is 1, pixel c0.y is 0.5 and
    // pixel c0.w is 2.
    EXPECT_EQ(1.0f, vertexZero[1]);
    EXPECT_EQ(0.5f, pixelZero[1]);
    EXPECT_EQ(2.0f, pixelZero[3]);
    Restart();
    // Restart must release every shader and clear the tables before the next profile.
    EXPECT_EQ(0, MadeCount());
  }
}

TEST_F(BuiltInShadersTest, AnyFailureFallsBackToFixedFunctionWithItsLogLines) {
  ASSERT_EQ(1, OpenBuiltInShaderArchives());
  const std::vector<std::string> names = AllArchiveOneNames();
  // blend 2, type 3, igcolor 0, ach 0 is reachable, so its absence must fail the base shaders.
  const std::vector<std::uint8_t> withoutReachable = ArchiveWithout({TexturedName(2, 3, 0, 1, 0)}, names, 1);
  // blend 1 with type 4 is not selectable, and neither is ach 1, so only the missing mask program
  // matters here.
  const std::vector<std::uint8_t> withoutUnreachableOrMask =
      ArchiveWithout({TexturedName(1, 4, 0, 0, 0), UntexturedName(3, 1), "ps_mask_blend.pso"}, names, 1);
  const std::vector<std::uint8_t> archiveTwo = ArchiveWithout({}, {kBuiltInShaderSizeTableName}, 2);
  const std::vector<std::uint8_t> archiveTwoWithoutTable = ArchiveWithout({}, {}, 2);
  const std::vector<std::uint8_t> withoutUnreachable =
      ArchiveWithout({TexturedName(1, 4, 0, 0, 0), UntexturedName(3, 1)}, names, 1);
  // Untextured type 5 with ach 0 is reachable; its member is kept but without its end token.
  const std::vector<std::uint8_t> cutShort = ArchiveWithout({}, names, 1, UntexturedName(5, 0));
  CloseBuiltInShaderArchives();
  std::vector<std::uint8_t> damaged = withoutReachable;
  // The first 12 bytes are left as they are and every later byte is flipped, so the image is
  // damaged beyond its start.
  for (std::size_t i = 12; i < damaged.size(); ++i) damaged[i] ^= 0x5A;

  const char* const kArchiveLine = "シェーダーコードを展開するメモリ領域の確保に失敗しました\n\n";
  const char* const kBaseLine = "基本シェーダーオブジェクトの作成に失敗しました\n\n";
  const char* const kMaskLine = "マスク処理用シェーダーオブジェクトの作成に失敗しました\n\n";
  const char* const kOff = "プログラマブルシェーダーを使用しません\n\n";
  // Each case damages one thing before start-up and names the log line the failure must write.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* line;  // the failure's line before kOff, nullptr for none
  } cases[] = {
      {"a damaged archive", [&] { UseBuiltInShaderArchiveImages(damaged.data(), damaged.size(), archiveTwo.data(),
                                                                archiveTwo.size()); },
       kArchiveLine},
      {"an archive 2 without its size table",
       [&] { UseBuiltInShaderArchiveImages(withoutReachable.data(), withoutReachable.size(),
                                           archiveTwoWithoutTable.data(), archiveTwoWithoutTable.size()); },
       kArchiveLine},
      {"a missing program a draw selects",
       [&] { UseBuiltInShaderArchiveImages(withoutReachable.data(), withoutReachable.size(), archiveTwo.data(),
                                           archiveTwo.size()); },
       kBaseLine},
      {"a program cut short before its end token",
       [&] { UseBuiltInShaderArchiveImages(cutShort.data(), cutShort.size(), archiveTwo.data(), archiveTwo.size()); },
       kBaseLine},
      {"the third base shader refused", [] { K_TestD3D9FailCall("CreatePixelShader", 3, K_D3DERR_INVALIDCALL); },
       kBaseLine},
      {"the mask shader refused", [] { K_TestD3D9FailCall("CreatePixelShader", 40, K_D3DERR_OUTOFVIDEOMEMORY); },
       kMaskLine},
      {"the mask program missing",
       [&] { UseBuiltInShaderArchiveImages(withoutUnreachableOrMask.data(), withoutUnreachableOrMask.size(),
                                           archiveTwo.data(), archiveTwo.size()); },
       kMaskLine},
      {"vertex shader 2.0 with pixel shader 1.4",
       [] {
         K_D3DCAPS9 caps;
         K_TestD3D9GetDefaultCaps(&caps);
         caps.VertexShaderVersion = 0xFFFE0200;
         caps.PixelShaderVersion = 0xFFFF0104;
         K_TestD3D9SetCaps(&caps);
       },
       nullptr},
  };
  // For every case the device must still render in hardware, only without programmable shaders.
  // Restart clears the case's images and armed failures before the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    c.prepare();
    const std::size_t before = LogText().size();
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
    EXPECT_EQ(0, D3DSettings.ProgrammableShaders);
    EXPECT_EQ(0, MadeCount());  // nothing half-made is kept
    const std::string log = LogText().substr(before);
    if (c.line != nullptr) {
      // Both the failure's own line and the line that turns programmable shaders off must be in
      // the log written during this start-up.
      EXPECT_EQ("", ::FirstMissing(log, {c.line, kOff}));
    } else {
      EXPECT_EQ("", ::FirstMissing(log, {kOff}));
      // A device below pixel shader 2.0 turns shaders off quietly: none of the three failure lines
      // may appear.
      for (const char* line : {kArchiveLine, kBaseLine, kMaskLine}) EXPECT_EQ(std::string::npos, log.find(line));
    }
    EXPECT_EQ(std::string::npos, log.find("プログラマブルシェーダーを使用します"));
    Restart();
  }
  // Programs no draw selects may be missing: the shaders are used without them.
  K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  // Archive 1 lacks only programs no draw selects, and start-up must still use programmable
  // shaders.
  UseBuiltInShaderArchiveImages(withoutUnreachable.data(), withoutUnreachable.size(), archiveTwo.data(),
                                archiveTwo.size());
  StartGraphics();
  EXPECT_EQ(1, D3DSettings.ProgrammableShaders);
}

// The elements of a declaration as the device holds them, end marker left out.
std::vector<K_D3DVERTEXELEMENT9> ElementsOf(K_IDirect3DVertexDeclaration9* declaration) {
  // The capacity includes room for the end marker.
  K_D3DVERTEXELEMENT9 elements[K_MAXD3DDECLLENGTH + 1];
  K_UINT count = K_MAXD3DDECLLENGTH + 1;
  // A null declaration, a failed call or a zero count gives an empty list, and ExpectElements then
  // fails on the size.
  if (declaration == nullptr || declaration->GetDeclaration(elements, &count) != K_D3D_OK || count == 0) return {};
  // The count the device reports includes the end marker, so the last element is dropped.
  return std::vector<K_D3DVERTEXELEMENT9>(elements, elements + count - 1);
}

struct Expect {
  int offset, type, usage, index;
};

void ExpectElements(const std::vector<K_D3DVERTEXELEMENT9>& got, const std::vector<Expect>& want) {
  // The fatal size check stops before indexing `got` past its end when the counts differ.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "element " << i);
    EXPECT_EQ(0, got[i].Stream);
    EXPECT_EQ(want[i].offset, got[i].Offset);
    EXPECT_EQ(want[i].type, got[i].Type);
    EXPECT_EQ(K_D3DDECLMETHOD_DEFAULT, got[i].Method);
    EXPECT_EQ(want[i].usage, got[i].Usage);
    EXPECT_EQ(want[i].index, got[i].UsageIndex);
  }
}

class BuiltInDeviceObjectsTest : public StageSetupFixture {};

TEST_F(BuiltInDeviceObjectsTest, TheDeclarationsDescribeTheVertexFormats) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  for (K_IDirect3DVertexDeclaration9* d : ModelVertexDeclarations) EXPECT_NE(nullptr, d);
  // Short aliases so each expected element fits on a line as {offset, type, usage, index}.
  constexpr int P = K_D3DDECLUSAGE_POSITION, N = K_D3DDECLUSAGE_NORMAL, C = K_D3DDECLUSAGE_COLOR,
                T = K_D3DDECLUSAGE_TEXCOORD, I = K_D3DDECLUSAGE_BLENDINDICES, W = K_D3DDECLUSAGE_BLENDWEIGHT,
                TA = K_D3DDECLUSAGE_TANGENT, BI = K_D3DDECLUSAGE_BINORMAL;
  constexpr int F2 = K_D3DDECLTYPE_FLOAT2, F3 = K_D3DDECLTYPE_FLOAT3, F4 = K_D3DDECLTYPE_FLOAT4,
                U4 = K_D3DDECLTYPE_UBYTE4, DC = K_D3DDECLTYPE_D3DCOLOR;
  struct Case {
    int kind, variant;
    std::vector<Expect> elements;
  } cases[] = {
      {0, 0, {{0, F3, P, 0}, {12, F3, N, 0}, {24, DC, C, 0}, {28, DC, C, 1}}},
      {1, 1, {{0, F3, P, 0}, {12, U4, I, 0}, {16, F4, W, 0}, {32, F3, N, 0}, {44, DC, C, 0}, {48, DC, C, 1},
              {52, F4, T, 0}}},
      {2, 3, {{0, F3, P, 0}, {12, U4, I, 0}, {16, U4, I, 1}, {20, F4, W, 0}, {36, F4, W, 1}, {52, F3, N, 0},
              {64, DC, C, 0}, {68, DC, C, 1}, {72, F4, T, 0}, {88, F4, T, 1}, {104, F4, T, 2}}},
      {3, 2, {{0, F3, P, 0}, {12, F3, TA, 0}, {24, F3, BI, 0}, {36, F3, N, 0}, {48, DC, C, 0}, {52, DC, C, 1},
              {56, F4, T, 0}, {72, F4, T, 1}}},
      {4, 0, {{0, F3, P, 0}, {12, U4, I, 0}, {16, F4, W, 0}, {32, F3, TA, 0}, {44, F3, BI, 0}, {56, F3, N, 0},
              {68, DC, C, 0}, {72, DC, C, 1}}},
      {5, 8, {{0, F3, P, 0}, {12, U4, I, 0}, {16, U4, I, 1}, {20, F4, W, 0}, {36, F4, W, 1}, {52, F3, TA, 0},
              {64, F3, BI, 0}, {76, F3, N, 0}, {88, DC, C, 0}, {92, DC, C, 1}, {96, F4, T, 0}, {112, F4, T, 1},
              {128, F4, T, 2}, {144, F4, T, 3}, {160, F4, T, 4}, {176, F4, T, 5}, {192, F4, T, 6},
              {208, F4, T, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " variant " << c.variant);
    // Declarations are stored kind-major. Each offset is the previous one plus its type's size
    // (FLOAT3 12, UBYTE4 and D3DCOLOR 4, FLOAT4 16, FLOAT2 8). For example, kind 0 runs 0, 12, 24,
    // 28 for a 32-byte vertex.
    ExpectElements(ElementsOf(ModelVertexDeclarations[c.kind * kModelVertexVariants + c.variant]), c.elements);
  }
  SCOPED_TRACE("user layouts");
  ExpectElements(ElementsOf(UserShaderVertexDeclarations[0]),
                 {{0, F3, P, 0}, {12, F3, N, 0}, {24, DC, C, 0}, {28, DC, C, 1}, {32, F2, T, 0}, {40, F2, T, 1}});
  ExpectElements(ElementsOf(UserShaderVertexDeclarations[1]),
                 {{0, F3, P, 0}, {12, F4, P, 1}, {28, F3, N, 0}, {40, F3, TA, 0}, {52, F3, BI, 0}, {64, DC, C, 0},
                  {68, DC, C, 1}, {72, F2, T, 0}, {80, F2, T, 1}});
  // Released with the device; nothing is made without programmable shaders.
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  K_TestD3D9Reset();
  for (K_IDirect3DVertexDeclaration9* d : ModelVertexDeclarations) EXPECT_EQ(nullptr, d);
  EXPECT_EQ(nullptr, UserShaderVertexDeclarations[0]);
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Fixed));
  EXPECT_EQ(nullptr, ModelVertexDeclarations[0]);
  EXPECT_EQ(nullptr, D3D.LookupVolume);
}

TEST_F(BuiltInDeviceObjectsTest, TheVolumeMapsAColourToItsFullBrightness) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  ASSERT_NE(nullptr, D3D.LookupVolume);
  K_D3DVOLUME_DESC desc{};
  ASSERT_EQ(K_D3D_OK, D3D.LookupVolume->GetLevelDesc(0, &desc));
  // A single-level 128 × 128 × 128 X8R8G8B8 volume in the default pool.
  EXPECT_EQ(128u, desc.Width);
  EXPECT_EQ(128u, desc.Height);
  EXPECT_EQ(128u, desc.Depth);
  EXPECT_EQ(K_D3DFMT_X8R8G8B8, desc.Format);
  EXPECT_EQ(K_D3DPOOL_DEFAULT, desc.Pool);
  EXPECT_EQ(1u, D3D.LookupVolume->GetLevelCount());
  // The device cannot hand a default-pool volume back: it is filled through a system-memory copy, which the
  // journal shows, and the filling is checked whole on memory of the same layout.
  ReleaseDeviceObject(D3D.LookupVolume);
  const std::vector<std::string> j = Journal([] { EXPECT_EQ(0, CreateMaxBrightnessVolumeTexture()); });
  // In the journal, 22 is the X8R8G8B8 format. The first volume is in pool 0 (default) and the
  // second in pool 2 (system memory). The second is locked, filled and unlocked, then copied
  // across by exactly one UpdateTexture.
  EXPECT_EQ((std::vector<std::string>{"CreateVolumeTexture(128, 128, 128, 1, 0x0, 22, 0)",
                                      "CreateVolumeTexture(128, 128, 128, 1, 0x0, 22, 2)", "LockBox(0, 0x0)",
                                      "UnlockBox(0)"}),
            std::vector<std::string>(j.begin(), j.begin() + std::min<std::size_t>(4, j.size())));
  EXPECT_EQ(1, Count(j, "UpdateTexture("));
  constexpr int kSide = kMaxBrightnessVolumeSide;
  // Filled by this thread alone (the settable clock holds the helpers' work until it is waited for, then drops
  // it), and on the real clock with helper threads taking slices beside it.
  for (const bool realClock : {false, true}) {
    SCOPED_TRACE(realClock ? "helpers on threads" : "this thread alone");
    if (realClock) K_TestRemoveClock();
    // Rows with 4 bytes to spare, slices with 32.
    const int rowWords = kSide + 1, sliceWords = rowWords * kSide + 8;
    // Prefilled with a marker, so a cell that is never written, or spare bytes that get written,
    // both show.
    std::vector<std::uint32_t> laidOut(static_cast<std::size_t>(sliceWords) * kSide, 0xDEADBEEF);
    // Pitches are given in bytes: 4 bytes per word.
    FillMaxBrightnessVolume(reinterpret_cast<std::uint8_t*>(laidOut.data()), 4 * rowWords, 4 * sliceWords);
    int wrong = 0;
    for (int sl = 0; sl < kSide; ++sl)
      for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
          std::uint8_t red = 255, green = 255, blue = 255;
          // Cells whose three coordinates are all below 8 must stay white. Every other cell is the
          // full-brightness colour of its doubled coordinates, so 128 cells span inputs 0 to 254.
          if (c >= 8 || r >= 8 || sl >= 8) ComputeMaxBrightnessColor(2 * c, 2 * r, 2 * sl, &red, &green, &blue);
          // Alpha is opaque, with red in bits 16–23, green in bits 8–15 and blue in the low byte.
          const std::uint32_t want = 0xFF000000u | red << 16 | green << 8 | blue;
          const std::uint32_t got = laidOut[static_cast<std::size_t>(sl) * sliceWords + r * rowWords + c];
          // Every mismatch is counted, but only the first five are reported, to keep the output
          // short.
          if (got != want && wrong++ < 5) ADD_FAILURE() << c << "," << r << "," << sl << std::hex << ": " << got;
        }
    EXPECT_EQ(0, wrong);
    // The spare bytes stay untouched; near-black stays white, (200, 100, 0) keeps its hue at full brightness.
    EXPECT_EQ(0xDEADBEEFu, laidOut[kSide]);
    // Cell (7, 7, 7) is input (14, 14, 14), inside the near-black corner, so it must stay white.
    EXPECT_EQ(0xFFFFFFFFu, laidOut[7 * sliceWords + 7 * rowWords + 7]);
    // Cell c = 100, r = 50, slice 0 is input (200, 100, 0). Scaled so red reaches 255, green
    // becomes 127 (0x7F) and blue stays 0.
    EXPECT_EQ(0xFFFF7F00u, laidOut[0 * sliceWords + 50 * rowWords + 100]);
    // The settable clock is put back for the rest of the test and the fixture's teardown.
    if (realClock) K_TestInstallClock();
  }
}

// Each case arms one failing call (the nth call of that method) and expects -1, no volume and the
// case's log line.
TEST_F(BuiltInDeviceObjectsTest, AVolumeThatCannotBeMadeOnlyLogsItsLine) {
  ASSERT_NO_FATAL_FAILURE(StartOn(K_D3D9Profile::Shaders));
  struct Case {
    const char* method;
    unsigned nth;
    const char* line;
  } cases[] = {
      {"CreateVolumeTexture", 1, "RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n"},
      {"CreateVolumeTexture", 2,
       "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャの作成に失敗しました\n"},
      {"LockBox", 1, "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャのロックに失敗しました\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Releasing the volume first makes each attempt start from nothing, so the nth call counts
    // from this creation.
    ReleaseDeviceObject(D3D.LookupVolume);
    const int live = K_TestD3D9GetLiveObjectCount();
    const std::size_t before = LogText().size();
    K_TestD3D9FailCall(c.method, c.nth, K_D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(-1, CreateMaxBrightnessVolumeTexture());
    EXPECT_EQ(nullptr, D3D.LookupVolume);
    // An unchanged live-object count shows that the volume created before the failure is released
    // again.
    EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());  // nothing half-made is kept
    // The line exactly as it stands, ending the log: no line feed added.
    const std::string log = LogText().substr(before);
    ASSERT_GE(log.size(), std::strlen(c.line));
    EXPECT_EQ(c.line, log.substr(log.size() - std::strlen(c.line)));
    // No doubled line feed may appear: the line ends with its own single line feed.
    EXPECT_EQ(std::string::npos, log.find("\n\n"));
  }
  // After the failing cases, a plain call succeeds again and the volume is back.
  EXPECT_EQ(0, CreateMaxBrightnessVolumeTexture());
  EXPECT_NE(nullptr, D3D.LookupVolume);
}

}  // namespace
