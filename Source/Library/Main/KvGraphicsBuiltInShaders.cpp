// The built-in shader archives and the 2D base pixel shaders.
//
// Both archives are carried in the program's data, each compressed as one block; opening decompresses them into
// blocks of the engine allocator and opens them as in-memory archives (descrambled in place). Archive 1 holds
// the base programs and the mask program, archive 2 the filter programs and the size table of the precompiled
// ones. The base shaders are made from archive 1 at device start-up when the device has shader model 2.0; any
// failure, a missing program a draw could select included, leaves the engine on fixed-function stages.
//
// Dependencies: the archive reader and block decompression, the engine allocator, the log, the device state
// cache, the shader constant store.
#include "Library/Main/KvGraphicsBuiltInShaders.h"

#include <cstdio>
#include <cstring>

#include "Library/Main/KvArchiveFormat.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMemory.h"

extern const unsigned char kBuiltInShaderArchive1[];
extern const std::size_t kBuiltInShaderArchive1Size;
extern const unsigned char kBuiltInShaderArchive2[];
extern const std::size_t kBuiltInShaderArchive2Size;

BuiltInShaderArchivesState BuiltInShaderArchives{};
K_IDirect3DPixelShader9* UntexturedPixelShaders[7][2] = {};
K_IDirect3DPixelShader9* TexturedPixelShaders[4][7][2][2][2] = {};
K_IDirect3DPixelShader9* MaskBlendPixelShader = nullptr;

namespace {

struct CompressedImage {
  const std::uint8_t* Bytes;
  std::size_t Size;
};
CompressedImage Images[2] = {{nullptr, 0}, {nullptr, 0}};

CompressedImage ImageOf(int archive) {
  if (Images[archive].Bytes != nullptr) return Images[archive];
  return archive == 0 ? CompressedImage{kBuiltInShaderArchive1, kBuiltInShaderArchive1Size}
                      : CompressedImage{kBuiltInShaderArchive2, kBuiltInShaderArchive2Size};
}

// Decompresses archive `n` into a new block and opens it over the block; the block, or NULL.
std::uint8_t* OpenArchive(int n) {
  const CompressedImage image = ImageOf(n);
  const std::int64_t size = GetArchiveBlockDecodedSize(image.Bytes, image.Size);
  if (size <= 0 || size > 0x7FFFFFFF) return nullptr;
  auto* block = static_cast<std::uint8_t*>(KV_ALLOC(static_cast<int>(size)));
  if (block == nullptr) return nullptr;
  ArchiveRecord& record = BuiltInShaderArchives.Archives[n];
  ClearArchiveRecord(&record);
  if (DecompressArchiveBlock(image.Bytes, image.Size, block, static_cast<std::uint64_t>(size)) != size ||
      OpenArchiveFromMemory(&record, block, static_cast<std::uint64_t>(size), 0, 0, nullptr, nullptr) != 0) {
    ClearArchiveRecord(&record);
    FreeMemory(block);
    return nullptr;
  }
  return block;
}

void CloseArchive(int n) {
  if (BuiltInShaderArchives.Images[n] == nullptr) return;
  CloseArchiveRecord(&BuiltInShaderArchives.Archives[n]);
  FreeMemory(BuiltInShaderArchives.Images[n]);
  BuiltInShaderArchives.Images[n] = nullptr;
}

// The size table from its member of archive 2: every size must lie within the member. False when it does not.
bool BuildSizeTable() {
  BuiltInShaderSizeTable& table = BuiltInShaderArchives.SizeTable;
  std::memset(&table, 0, sizeof table);
  std::size_t size = 0;
  const std::uint8_t* member = FindBuiltInShader(2, kBuiltInShaderSizeTableName, &size);
  constexpr std::size_t kTableBytes = kBuiltInShaderTableEntries * 2;
  if (member == nullptr || size < kTableBytes) return false;
  std::size_t at = kTableBytes;
  for (int i = 0; i < kBuiltInShaderTableEntries; ++i) {
    const std::uint16_t entry = static_cast<std::uint16_t>(member[2 * i] | member[2 * i + 1] << 8);
    if (entry == 0) continue;
    if (entry > size - at) {
      std::memset(&table, 0, sizeof table);
      return false;
    }
    table.Sizes[i] = entry;
    table.Data[i] = member + at;
    at += entry;
  }
  return true;
}

// Whether a program's tokens end (with the end token) inside its `size` bytes: the device reads up to the end
// token, so a member cut short must not reach it.
bool ProgramEndsWithin(const std::uint8_t* data, std::size_t size) {
  auto token = [&](std::size_t i) {
    std::uint32_t t;
    std::memcpy(&t, data + 4 * i, 4);
    return t;
  };
  const std::size_t count = size / 4;
  for (std::size_t i = 1; i < count;) {
    const std::uint32_t t = token(i);
    if (t == 0x0000FFFFu) return true;
    if ((t & 0xFFFFu) == 0xFFFEu) i += 1 + ((t >> 16) & 0x7FFFu);  // a comment and its length
    else i += 1 + ((t >> 24) & 0xFu);                              // an instruction and its operands
  }
  return false;
}

enum class Made { Created, Missing, Failed };

Made CreateFromArchive(const char* name, K_IDirect3DPixelShader9** shader) {
  std::size_t size = 0;
  const std::uint8_t* data = FindBuiltInShader(1, name, &size);
  if (data == nullptr) return Made::Missing;
  if (!ProgramEndsWithin(data, size)) return Made::Failed;
  return K_FAILED(DeviceCreatePixelShader(reinterpret_cast<const K_DWORD*>(data), shader)) || *shader == nullptr
             ? Made::Failed
             : Made::Created;
}

// One table entry: a program that a draw can select must exist and be made; others are made when present.
bool CreateEntry(const char* name, bool reachable, K_IDirect3DPixelShader9** shader) {
  const Made made = CreateFromArchive(name, shader);
  if (made == Made::Created || (made == Made::Missing && !reachable)) return true;
  WriteLogFormat("基本シェーダーオブジェクトの作成に失敗しました\n");
  return false;
}

bool CreateBaseTables() {
  char name[64];
  for (int t = 0; t < 7; ++t)
    for (int a = 0; a < 2; ++a) {
      std::snprintf(name, sizeof name, "ps_nonetex_type%d_ach%d.pso", t, a);
      if (!CreateEntry(name, UntexturedShaderReachable(t, a), &UntexturedPixelShaders[t][a])) return false;
    }
  for (int b = 0; b < 4; ++b)
    for (int t = 0; t < 7; ++t)
      for (int c = 0; c < 2; ++c)
        for (int g = 0; g < 2; ++g)
          for (int a = 0; a < 2; ++a) {
            std::snprintf(name, sizeof name, "ps_blend%d_type%d_igcolor%d_igtalpha%d_ach%d.pso", b, t, c, g, a);
            if (!CreateEntry(name, TexturedShaderReachable(b, t, c, g, a), &TexturedPixelShaders[b][t][c][g][a]))
              return false;
          }
  return true;
}

bool ShaderModelTwo() {
  return (D3DSettings.VertexShader20 != 0 && D3DSettings.PixelShader20 != 0) ||
         (D3DSettings.VertexShader30 != 0 && D3DSettings.PixelShader30 != 0);
}

}  // namespace

bool UntexturedShaderReachable(int kind, int second) { return kind >= 0 && kind < 7 && second == 0; }

bool TexturedShaderReachable(int blend, int kind, int ignoreColour, int ignoreAlpha, int last) {
  if (blend < 0 || blend > 3 || kind < 0 || kind > 6 || ignoreColour != 0 || ignoreAlpha < 0 || ignoreAlpha > 1 ||
      last != 0)
    return false;
  return blend == 0 || kind == 0 || kind == 2 || kind == 3;
}

void UseBuiltInShaderArchiveImages(const std::uint8_t* image1, std::size_t size1, const std::uint8_t* image2,
                                   std::size_t size2) {
  Images[0] = {image1, size1};
  Images[1] = {image2, size2};
}

int OpenBuiltInShaderArchives() {
  BuiltInShaderArchivesState& s = BuiltInShaderArchives;
  if (s.Opened != 0) return 1;
  for (int n = 0; n < 2; ++n) {
    s.Images[n] = OpenArchive(n);
    if (s.Images[n] == nullptr) {
      CloseArchive(0);
      return 0;
    }
  }
  s.Opened = 1;
  if (!BuildSizeTable()) {
    CloseBuiltInShaderArchives();
    return 0;
  }
  return 1;
}

int CloseBuiltInShaderArchives() {
  CloseArchive(0);
  CloseArchive(1);
  std::memset(&BuiltInShaderArchives.SizeTable, 0, sizeof BuiltInShaderArchives.SizeTable);
  BuiltInShaderArchives.Opened = 0;
  return 1;
}

const std::uint8_t* FindBuiltInShader(int archive, const char* name, std::size_t* size) {
  *size = 0;
  if (BuiltInShaderArchives.Opened == 0 || (archive != 1 && archive != 2)) return nullptr;
  ArchiveRecord& record = BuiltInShaderArchives.Archives[archive - 1];
  std::uint64_t offset = 0, bytes = 0;
  if (LocateArchiveFileData(&record, name, &offset, &bytes) != 0 || offset > record.imageSize ||
      bytes > record.imageSize - offset)
    return nullptr;
  *size = static_cast<std::size_t>(bytes);
  return record.image + offset;
}

void UnbindDeviceShaders() {
  DeviceSetVertexShader(nullptr);
  DeviceSetPixelShader(nullptr);
  StateCache.VertexShader = nullptr;
  StateCache.PixelShader = nullptr;
  StateCache.PixelShaderFromBlend = 0;
}

int ReleaseBuiltInShaderObjects() {
  if (D3D.Device == nullptr) return 0;
  UnbindDeviceShaders();
  for (auto& row : UntexturedPixelShaders)
    for (K_IDirect3DPixelShader9*& shader : row) ReleaseDeviceObject(shader);
  K_IDirect3DPixelShader9** textured = &TexturedPixelShaders[0][0][0][0][0];
  for (int i = 0; i < kTexturedPixelShaderCount; ++i) ReleaseDeviceObject(textured[i]);
  ReleaseDeviceObject(MaskBlendPixelShader);
  return 0;
}

int CreateBasePixelShaders() {
  ReleaseBuiltInShaderObjects();
  D3DSettings.ProgrammableShaders = 0;
  if (D3D.Device != nullptr && ShaderModelTwo()) {
    D3DSettings.ProgrammableShaders = 1;
    if (OpenBuiltInShaderArchives() == 0) {
      WriteLogFormat("シェーダーコードを展開するメモリ領域の確保に失敗しました\n");
      D3DSettings.ProgrammableShaders = 0;
    } else if (!CreateBaseTables()) {
      D3DSettings.ProgrammableShaders = 0;
    } else if (CreateFromArchive("ps_mask_blend.pso", &MaskBlendPixelShader) != Made::Created) {
      WriteLogFormat("マスク処理用シェーダーオブジェクトの作成に失敗しました\n");
      D3DSettings.ProgrammableShaders = 0;
    }
    // Without programmable shaders no half-made table is kept.
    if (D3DSettings.ProgrammableShaders == 0) ReleaseBuiltInShaderObjects();
  }
  WriteLogFormat(D3DSettings.ProgrammableShaders != 0 ? "プログラマブルシェーダーを使用します\n"
                                                      : "プログラマブルシェーダーを使用しません\n");
  const float vertexZero[4] = {0, 1, 0, 0}, pixelZero[4] = {0, 0.5f, 1, 2};
  WriteShaderConstants(&ShaderConstants, kVertexFloatConstants, 0, 0, vertexZero, 1, 1);
  WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 0, 0, pixelZero, 1, 1);
  return 0;
}
