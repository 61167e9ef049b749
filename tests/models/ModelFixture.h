// Models on the engine's Direct3D device: graphics started on the headless backend with the device profile the
// test chooses, the model manager started, and model bases and models built the way a loader would build them
// (every block from the engine allocator, owned where the records say so). At the end the model manager and
// graphics are taken down: no engine block and no device object may be left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "../graphics/ScreenFixture.h"
#include "../images/ImageFixtures.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvModelInternal.h"
#include "Platform/Graphics/KDirect3D9Test.h"

// One triangle list of a test base, with a mesh of its own.
struct ListShape {
  int type = 0;
  int extra = 0;  // the mesh's extra-vectors flag
  int sets = 1;   // texture-coordinate sets
  int vertices = 4;
  int firstRun = 6;
  int secondRun = 0;
  bool perInstance = false;
};

// The file images of one texture: a colour picture (none when empty) and an alpha picture (none when empty).
struct TextureShape {
  Bytes color;
  Bytes alpha;
  int bump = 0;
  float bumpScale = 1;
};

// A deterministic 32-bit value for (list, item, field).
inline std::uint32_t TestValue(int list, int item, int field) {
  std::uint32_t v = static_cast<std::uint32_t>(list) * 2654435761u ^ static_cast<std::uint32_t>(item) * 40503u ^
                    static_cast<std::uint32_t>(field) * 2246822519u;
  v ^= v >> 15;
  v *= 2246822519u;
  return v ^ (v >> 13);
}
inline float TestFloat(int list, int item, int field) {
  return static_cast<float>(TestValue(list, item, field) % 20000) / 100.0f - 100.0f;
}

// A PNG of w x h, RGB, pixel (x, y) = colour(x, y) as 0xRRGGBB.
inline Bytes MakeRgbPng(int w, int h, const std::function<std::uint32_t(int, int)>& colour) {
  std::vector<Bytes> rows(h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y);
      rows[y].insert(rows[y].end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                     static_cast<std::uint8_t>(c)});
    }
  return MakePng(w, h, 2, 8, rows);
}

inline void* EngineCopy(const Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  void* p = KV_ALLOC(static_cast<int>(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// The position record size of each list type.
inline int PositionRecordSize(int type) { return type == 0 ? 32 : type == 1 ? 48 : 64; }

class ModelFixture : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(Profile());
    ASSERT_NO_FATAL_FAILURE(StartGraphics());
    // The built-in shaders are available unless a test takes them away.
    D3DSettings.ProgrammableShaders = Profile() == K_D3D9Profile::Fixed ? 0 : 1;
    ASSERT_EQ(0, InitializeModelManager());
  }
  void TearDown() override {
    EXPECT_EQ(0, TerminateModelManager());
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }
  virtual K_D3D9Profile Profile() const { return K_D3D9Profile::Shaders; }

  static ModelBaseHandleRecord* Base(int handle) {
    return reinterpret_cast<ModelBaseHandleRecord*>(LookUpHandleRecord(handle));
  }
  static ModelHandleRecord* Model(int handle) { return reinterpret_cast<ModelHandleRecord*>(LookUpHandleRecord(handle)); }

  // A block of the base's chain of owned blocks (freed with the base).
  static void* ChainBlock(ModelBaseHandleRecord* b, int size) {
    auto* node = static_cast<ModelChainBlock*>(KV_ALLOC_ZEROED(size + 16));
    node->Next = b->Chain;
    b->Chain = node;
    return reinterpret_cast<std::uint8_t*>(node) + 16;
  }

  // A base of one frame holding one mesh per list, count 1 (its own handle).
  int MakeBase(const std::vector<ListShape>& lists, const std::vector<TextureShape>& textures = {}) {
    const int handle = CreateHandle(kModelBaseHandleType, -1);
    EXPECT_GE(handle, 0);
    ModelBaseHandleRecord* b = Base(handle);
    b->ReferenceCount = 1;
    b->OwnedBlock = KV_ALLOC(40);
    b->SharedBlock = KV_ALLOC(24);
    const int n = static_cast<int>(lists.size());
    b->FrameCount = 1;
    b->Frames = static_cast<ModelFrame*>(ChainBlock(b, sizeof(ModelFrame)));
    b->MeshCount = b->ListCount = n;
    b->Meshes = static_cast<ModelMesh*>(ChainBlock(b, n * static_cast<int>(sizeof(ModelMesh))));
    b->Lists = static_cast<ModelTriangleList*>(ChainBlock(b, n * static_cast<int>(sizeof(ModelTriangleList))));
    ModelFrame& frame = b->Frames[0];
    frame.MeshCount = n;
    frame.FirstMesh = b->Meshes;
    frame.HasMeshes = 1;
    int vectors = 0;
    for (const ListShape& s : lists) vectors += s.vertices + 2;
    frame.VectorCount = vectors;
    frame.Vectors = static_cast<ModelVertexVectors*>(KV_ALLOC_ZEROED(std::max(1, vectors) * 36));
    frame.VectorsOwned = 1;
    for (int v = 0; v < vectors; ++v) {
      float* f = frame.Vectors[v].Normal;
      for (int k = 0; k < 9; ++k) f[k] = TestFloat(-1, v, k);
    }
    int vectorBase = 0;
    for (int i = 0; i < n; ++i) {
      const ListShape& s = lists[i];
      ModelMesh& mesh = b->Meshes[i];
      mesh.Frame = &frame;
      mesh.Material = static_cast<ModelMeshMaterial*>(ChainBlock(b, sizeof(ModelMeshMaterial)));
      mesh.Material->ExtraVectors = s.extra;
      mesh.ListCount = 1;
      mesh.FirstList = &b->Lists[i];
      mesh.PerInstanceBuffers = s.perInstance ? 1 : 0;
      mesh.TexCoordSets = s.sets;
      mesh.VertexStride = 24 + 8 * s.sets;
      mesh.VertexCount = s.vertices + 3;
      mesh.Vertices = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(mesh.VertexCount * mesh.VertexStride));
      mesh.VerticesOwned = 1;
      for (int r = 0; r < mesh.VertexCount; ++r) {
        std::uint8_t* rec = mesh.Vertices + r * mesh.VertexStride;
        const std::uint32_t words[5] = {0xDEAD0000u | r,
                                        static_cast<std::uint32_t>(vectorBase + r * 5 % (s.vertices + 2)),
                                        TestValue(i, r, 2), TestValue(i, r, 3), 0xBEEF0000u | r};
        std::memcpy(rec, words, 20);
        for (int k = 0; k < 2 * s.sets; ++k) {
          const float f = TestFloat(i, r, 10 + k);
          std::memcpy(rec + 20 + 4 * k, &f, 4);
        }
      }
      vectorBase += s.vertices + 2;
      ModelTriangleList& l = b->Lists[i];
      l.Mesh = &mesh;
      l.Type = static_cast<std::uint16_t>(s.type);
      l.VertexCount = s.vertices;
      l.VertexIndices = static_cast<int*>(KV_ALLOC(std::max(1, s.vertices) * 4));
      l.VertexIndicesOwned = 1;
      for (int j = 0; j < s.vertices; ++j) l.VertexIndices[j] = (j * 3 + 1) % mesh.VertexCount;
      const int recordSize = PositionRecordSize(s.type > 2 ? 0 : s.type);
      l.Positions = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(std::max(1, s.vertices) * recordSize));
      l.PositionsOwned = 1;
      for (int j = 0; j < s.vertices; ++j) {
        std::uint8_t* r = l.Positions + j * recordSize;
        for (int k = 0; k < recordSize / 4; ++k) {
          const float f = TestFloat(i, j, 100 + k);
          std::memcpy(r + 4 * k, &f, 4);
        }
        // Bone indices where the type keeps them, all below 86.
        const int bones[2] = {s.type == 1 ? 28 : s.type == 2 ? 32 : -1, s.type == 2 ? 48 : -1};
        for (int at : bones)
          for (int k = 0; at >= 0 && k < 4; ++k) r[at + k] = static_cast<std::uint8_t>((j + 7 * k + at) % 86);
      }
      l.FirstRunCount = static_cast<std::uint16_t>(s.firstRun);
      l.SecondRunCount = static_cast<std::uint16_t>(s.secondRun);
      l.OwnedBlocks[0] = KV_ALLOC(std::max(1, s.firstRun) * 2);
      l.OwnedBlocks[1] = KV_ALLOC(std::max(1, s.secondRun) * 2);
      l.FirstRun = static_cast<std::uint16_t*>(l.OwnedBlocks[0]);
      l.SecondRun = static_cast<std::uint16_t*>(l.OwnedBlocks[1]);
      for (int k = 0; k < s.firstRun; ++k) l.FirstRun[k] = static_cast<std::uint16_t>(TestValue(i, k, 50));
      for (int k = 0; k < s.secondRun; ++k) l.SecondRun[k] = static_cast<std::uint16_t>(TestValue(i, k, 51));
    }
    b->BlockRecordCount = 2;
    b->BlockRecords = static_cast<ModelOwnedBlockRecord*>(ChainBlock(b, 2 * sizeof(ModelOwnedBlockRecord)));
    b->BlockRecords[0] = {KV_ALLOC(8), 1};
    b->BlockRecords[1] = {&notOwned_, 0};
    b->InUseRecordCount = 2;
    b->InUseRecords = static_cast<ModelInUseBlocksRecord*>(ChainBlock(b, 2 * sizeof(ModelInUseBlocksRecord)));
    b->InUseRecords[0] = {1, {KV_ALLOC(8), KV_ALLOC(8)}};
    b->InUseRecords[1] = {0, {&notOwned_, &notOwned_}};
    b->TextureCount = static_cast<int>(textures.size());
    if (!textures.empty()) {
      b->Textures = static_cast<ModelTexture*>(KV_ALLOC_ZEROED(b->TextureCount * sizeof(ModelTexture)));
      b->TexturesOwned = 1;
    }
    for (int t = 0; t < b->TextureCount; ++t) {
      ModelTexture& x = b->Textures[t];
      x.Block1Owned = x.Block2Owned = x.Block3Owned = 1;
      x.Block1 = KV_ALLOC(8);
      x.Block2 = KV_ALLOC(8);
      x.Block3 = KV_ALLOC(8);
      x.ColorFile = EngineCopy(textures[t].color);
      x.ColorFileSize = static_cast<int>(textures[t].color.size());
      x.AlphaFile = EngineCopy(textures[t].alpha);
      x.AlphaFileSize = static_cast<int>(textures[t].alpha.size());
      x.Bump = textures[t].bump;
      x.BumpScale = textures[t].bumpScale;
      x.Graphic = MakeTextureGraphic(x.ColorFile, x.ColorFileSize, x.AlphaFile, x.AlphaFileSize, x.Bump, x.BumpScale);
    }
    return handle;
  }

  // The graphic a loader makes for a texture: from the images its pictures become.
  static int MakeTextureGraphic(const void* color, int colorSize, const void* alpha, int alphaSize, int bump = 0,
                                float bumpScale = 1) {
    BaseImage c{}, a{};
    if (CreateModelTextureColorBaseImage(&c, &a, color, colorSize, alpha, alphaSize, bump, bumpScale, 0) != 0)
      return -1;
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    params.Create.NoKeyToAlpha = 1;
    InitializeGraphicCreateParams(&params.Create.Create, 32, 1, 0);
    const int graphic = LoadGraphicFromBaseImage(&params, 0, -1, &c, alpha != nullptr ? &a : nullptr, 1, 0, 0, 0);
    ReleaseBaseImage(&c);
    ReleaseBaseImage(&a);
    return graphic;
  }
  static int MakeTextureGraphic(const Bytes& color, const Bytes& alpha = {}) {
    return MakeTextureGraphic(color.empty() ? nullptr : color.data(), static_cast<int>(color.size()),
                              alpha.empty() ? nullptr : alpha.data(), static_cast<int>(alpha.size()));
  }
  // A 4 x 4 graphic of one colour.
  static int MakeTextureGraphic() { return MakeTextureGraphic(MakeRgbPng(4, 4, [](int, int) { return 0x102030u; })); }

  // The four default textures, as the model loading first makes them.
  static void MakeDefaultTextures() {
    for (int i = 0; i < 3; ++i) {
      int size = 0;
      const std::uint8_t* picture = ModelDefaultTexturePicture(i, &size);
      ModelModule.DefaultTextures[i] = MakeTextureGraphic(picture, size, nullptr, 0);
    }
    ModelModule.DefaultTextures[3] = MakeTextureGraphic(MakeRgbPng(256, 8, [](int, int) { return 0u; }));
  }

  // An instance of `base`, linked last into its instances, holding one more reference; three attachment slots
  // (slot 1 in use), a frame block list of three nodes, cached blocks and an override per texture (the first in
  // use, with `override` as its pictures when given).
  int MakeInstance(int base, const TextureShape* override = nullptr) {
    const int handle = CreateHandle(kModelHandleType, -1);
    EXPECT_GE(handle, 0);
    ModelHandleRecord* m = Model(handle);
    ModelBaseHandleRecord* b = Base(base);
    m->Base = b;
    m->BaseHandle = base;
    m->Previous = b->LastInstance;
    if (b->LastInstance != nullptr)
      b->LastInstance->Next = m;
    else
      b->FirstInstance = m;
    b->LastInstance = m;
    b->InstanceCount += 1;
    b->ReferenceCount += 1;
    const int frames = b->FrameCount, lists = b->ListCount, slots = 3;
    // Everything the release does not free by itself lies in the instance's own block.
    const int size = frames * sizeof(ModelFrameState) + b->MeshCount * sizeof(ModelMeshState) +
                     lists * (sizeof(ModelListBuffer) + sizeof(ModelListState) + sizeof(ModelListUpdateState)) +
                     (b->RigidBodyCount + 1) * sizeof(ModelRigidBody) + (b->JointCount + 1) * sizeof(ModelJoint) +
                     frames * slots * sizeof(ModelAttachFrameEntry) + 64;
    auto* block = static_cast<std::uint8_t*>(KV_ALLOC_ZEROED(size));
    m->OwnedBlock = block;
    std::size_t at = 0;
    auto take = [&](std::size_t bytes) {
      void* p = block + at;
      at += (bytes + 7) & ~std::size_t{7};
      return p;
    };
    m->FrameStates = static_cast<ModelFrameState*>(take(frames * sizeof(ModelFrameState)));
    auto* meshStates = static_cast<ModelMeshState*>(take(b->MeshCount * sizeof(ModelMeshState)));
    m->ListBuffers = static_cast<ModelListBuffer*>(take(lists * sizeof(ModelListBuffer)));
    auto* states = static_cast<ModelListState*>(take(lists * sizeof(ModelListState)));
    auto* updates = static_cast<ModelListUpdateState*>(take(lists * sizeof(ModelListUpdateState)));
    m->RigidBodies = static_cast<ModelRigidBody*>(take((b->RigidBodyCount + 1) * sizeof(ModelRigidBody)));
    m->Joints = static_cast<ModelJoint*>(take((b->JointCount + 1) * sizeof(ModelJoint)));
    m->AttachFrames = static_cast<ModelAttachFrameEntry*>(take(frames * slots * sizeof(ModelAttachFrameEntry)));
    for (int i = 0; i < lists; ++i) {
      m->ListBuffers[i].State = &states[i];
      states[i].Update = &updates[i];
    }
    for (int i = 0; i < b->MeshCount; ++i) meshStates[i].FirstListBuffer = &m->ListBuffers[i];
    for (int f = 0; f < frames; ++f) {
      m->FrameStates[f].MeshStates = meshStates;
      m->FrameStates[f].Cached[1] = KV_ALLOC(8);
      m->FrameStates[f].BlockList = MakeBlockList(1);
    }
    m->Cached[0] = KV_ALLOC(8);
    m->Cached[3] = KV_ALLOC(8);
    m->BlockList = MakeBlockList(2);
    m->AttachSlotCount = slots;
    m->AttachSlots = static_cast<ModelAttachSlot*>(KV_ALLOC_ZEROED(slots * sizeof(ModelAttachSlot)));
    m->AttachSlots[1] = {1, KV_ALLOC(8)};
    m->AttachSlotsInUse = 1;
    for (int f = 0; f < frames; ++f) m->AttachFrames[f * slots + 1] = {1, 77};
    m->AttachFlagA = m->AttachFlagB = 1;
    if (b->TextureCount > 0) {
      m->Overrides =
          static_cast<ModelTextureOverride*>(KV_ALLOC_ZEROED(b->TextureCount * sizeof(ModelTextureOverride)));
      m->OverridesOwned = 1;
      for (int t = 0; t < b->TextureCount; ++t) m->Overrides[t].Graphic = -1;
      ModelTextureOverride& o = m->Overrides[0];
      o.InUse = 1;
      o.Block1 = KV_ALLOC(8);
      o.Block4 = KV_ALLOC(8);
      const Bytes fallback = MakeRgbPng(2, 2, [](int, int) { return 0x405060u; });
      o.ColorFile = EngineCopy(override != nullptr ? override->color : fallback);
      o.ColorFileSize = static_cast<int>(override != nullptr ? override->color.size() : fallback.size());
      if (override != nullptr) {
        o.AlphaFile = EngineCopy(override->alpha);
        o.AlphaFileSize = static_cast<int>(override->alpha.size());
        o.Bump = override->bump;
        o.BumpScale = override->bumpScale;
      }
      o.Graphic = MakeTextureGraphic(o.ColorFile, o.ColorFileSize, o.AlphaFile, o.AlphaFileSize, o.Bump, o.BumpScale);
    }
    return handle;
  }

  // A frame block list whose chain holds `extraNodes` separately allocated nodes after its own.
  static ModelFrameBlockList* MakeBlockList(int extraNodes) {
    auto* list = static_cast<ModelFrameBlockList*>(KV_ALLOC_ZEROED(sizeof(ModelFrameBlockList)));
    list->Chain = &list->FirstNode;
    ModelChainBlock* tail = &list->FirstNode;
    for (int i = 0; i < extraNodes; ++i) {
      tail->Next = static_cast<ModelChainBlock*>(KV_ALLOC_ZEROED(sizeof(ModelChainBlock)));
      tail = tail->Next;
    }
    return list;
  }

  // The bytes of a device buffer, read back by locking it whole.
  template <typename Buffer>
  static std::vector<std::uint8_t> ReadBuffer(Buffer* buffer) {
    if (buffer == nullptr) return {};
    void* data = nullptr;
    typename std::conditional<std::is_same<Buffer, K_IDirect3DVertexBuffer9>::value, K_D3DVERTEXBUFFER_DESC,
                              K_D3DINDEXBUFFER_DESC>::type desc{};
    if (buffer->GetDesc(&desc) != K_D3D_OK || buffer->Lock(0, 0, &data, 0) != K_D3D_OK) return {};
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data),
                                    static_cast<const std::uint8_t*>(data) + desc.Size);
    buffer->Unlock();
    return bytes;
  }

  int notOwned_ = 0;
};
