// Model vertex-buffer packing: a base's triangle lists grouped by vertex layout into blocks that share one
// write-only vertex buffer and one 16-bit index buffer in Direct3D's default pool, the instances' own dynamic
// vertex buffers, and their release before the device goes and their packing again after it returns.
//
// Dependencies: the Direct3D device and its flags (KvGraphicsDevice), the loader threads' main-thread requests,
// the allocator, the log, the model records (KvModelInternal).
#include <cstring>
#include <initializer_list>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvModelInternal.h"

namespace {

// Byte offsets of one block layout; -1 where the layout has no such field. Every texture-coordinate set is four
// floats (u, v, 1, 1); bone indices are bytes; the weights are floats.
struct ModelLayout {
  int BaseStride;  // plus 16 per texture-coordinate set
  int Second, Third, Normal, Diffuse, Specular, TexCoords;
  int Bones1, Bones2, Weights;
};

// By list type and extra-vectors flag. The rigid layout without extra vectors leaves its last 32 bytes unwritten.
constexpr ModelLayout kLayouts[6] = {
    {64, -1, -1, 12, 24, 28, 32, -1, -1, -1},  // rigid
    {56, 12, 24, 36, 48, 52, 56, -1, -1, -1},  // rigid, extra vectors
    {52, -1, -1, 32, 44, 48, 52, 12, -1, 16},  // four bones
    {76, 32, 44, 56, 68, 72, 76, 12, -1, 16},  // four bones, extra vectors
    {72, -1, -1, 52, 64, 68, 72, 12, 16, 20},  // eight bones
    {96, 52, 64, 76, 88, 92, 96, 12, 16, 20},  // eight bones, extra vectors
};

// A list's position records, per type: record size, position offset, weight count, bone-index offsets.
struct PositionRecordLayout {
  int Size, Position, Weights, Bones1, Bones2;
};
constexpr PositionRecordLayout kPositionRecords[3] = {
    {32, 0, 0, -1, -1},
    {48, 16, 4, 28, -1},
    {64, 36, 8, 32, 48},
};

constexpr int GroupType(int group) { return group / 18; }
constexpr int GroupExtraVectors(int group) { return group % 18 / 9; }
constexpr int GroupTexCoordSets(int group) { return group % 9; }
const ModelLayout& LayoutOf(int group) { return kLayouts[GroupType(group) * 2 + GroupExtraVectors(group)]; }

// ---- Device calls, handed to the main thread from a loader thread --------------------------------------------

using mainthreadcall::MustPost;
using mainthreadcall::Pointer;
using mainthreadcall::Post;
using mainthreadcall::Word;

int CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_IDirect3DVertexBuffer9** buffer, int loader);
int CreateIndexBuffer(K_UINT length, K_IDirect3DIndexBuffer9** buffer, int loader);
int LockBuffer(K_IDirect3DResource9* buffer, int isIndex, void** data, int loader);
int UnlockBuffer(K_IDirect3DResource9* buffer, int isIndex, int loader);

int RunCreateVertexBuffer(MainThreadRequest* r) {
  return CreateVertexBuffer(static_cast<K_UINT>(r->Arguments[0]), static_cast<K_DWORD>(r->Arguments[1]),
                            static_cast<K_DWORD>(r->Arguments[2]),
                            Pointer<K_IDirect3DVertexBuffer9*>(r->Arguments[3]), 0);
}
int RunCreateIndexBuffer(MainThreadRequest* r) {
  return CreateIndexBuffer(static_cast<K_UINT>(r->Arguments[0]), Pointer<K_IDirect3DIndexBuffer9*>(r->Arguments[1]),
                           0);
}
int RunLockBuffer(MainThreadRequest* r) {
  return LockBuffer(Pointer<K_IDirect3DResource9>(r->Arguments[0]), static_cast<int>(r->Arguments[1]),
                    Pointer<void*>(r->Arguments[2]), 0);
}
int RunUnlockBuffer(MainThreadRequest* r) {
  return UnlockBuffer(Pointer<K_IDirect3DResource9>(r->Arguments[0]), static_cast<int>(r->Arguments[1]), 0);
}

// Default pool; 0, or -1 when there is no device or the creation fails.
int CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_IDirect3DVertexBuffer9** buffer, int loader) {
  if (MustPost(loader)) return Post(RunCreateVertexBuffer, length, usage, fvf, Word(buffer));
  *buffer = nullptr;
  if (D3D.Device == nullptr) return -1;
  const K_HRESULT hr = DeviceCreateVertexBuffer(length, usage, fvf, K_D3DPOOL_DEFAULT, buffer, nullptr);
  return K_FAILED(hr) || *buffer == nullptr ? -1 : 0;
}

int CreateIndexBuffer(K_UINT length, K_IDirect3DIndexBuffer9** buffer, int loader) {
  if (MustPost(loader)) return Post(RunCreateIndexBuffer, length, Word(buffer));
  *buffer = nullptr;
  if (D3D.Device == nullptr) return -1;
  const K_HRESULT hr = DeviceCreateIndexBuffer(length, K_D3DUSAGE_WRITEONLY, K_D3DFMT_INDEX16,
                                                     K_D3DPOOL_DEFAULT, buffer, nullptr);
  return K_FAILED(hr) || *buffer == nullptr ? -1 : 0;
}

// The whole buffer (offset 0, size 0), flags 0; 0, or -1 with *data NULL.
int LockBuffer(K_IDirect3DResource9* buffer, int isIndex, void** data, int loader) {
  if (MustPost(loader)) return Post(RunLockBuffer, Word(buffer), isIndex, Word(data));
  *data = nullptr;
  const K_HRESULT hr = isIndex != 0 ? BufferLock(static_cast<K_IDirect3DIndexBuffer9*>(buffer), 0, 0, data, 0)
                                    : BufferLock(static_cast<K_IDirect3DVertexBuffer9*>(buffer), 0, 0, data, 0);
  if (K_FAILED(hr) || *data == nullptr) {
    *data = nullptr;
    return -1;
  }
  return 0;
}

int UnlockBuffer(K_IDirect3DResource9* buffer, int isIndex, int loader) {
  if (MustPost(loader)) return Post(RunUnlockBuffer, Word(buffer), isIndex);
  return isIndex != 0 ? BufferUnlock(static_cast<K_IDirect3DIndexBuffer9*>(buffer))
                      : BufferUnlock(static_cast<K_IDirect3DVertexBuffer9*>(buffer));
}

template <typename T>
void ReleaseBuffer(T*& buffer, int loader) {
  if (buffer != nullptr) ReleaseOnMainThread(buffer, loader);
  buffer = nullptr;
}

// ---- Device flags ------------------------------------------------------------------------------------------

bool Direct3DInUse() { return Screen.HardwareRendering != 0 && DeviceExists() != 0; }
// Hardware shader processing (vertex and pixel shaders 2.0 with hardware vertex processing) or vertex shaders 2.0.
bool ShaderModelTwo() {
  const bool hardwareShaders = D3DSettings.VertexShader20 != 0 && D3DSettings.PixelShader20 != 0 &&
                               D3DSettings.SoftwareVertexProcessing == 0;
  return hardwareShaders || D3DSettings.VertexShader20 != 0;
}
bool BuiltInShadersAvailable() { return D3DSettings.ProgrammableShaders != 0; }

// ---- Packing ---------------------------------------------------------------------------------------------------

int ExtraVectorsOf(const ModelMesh& mesh) { return mesh.Material != nullptr && mesh.Material->ExtraVectors != 0; }

const std::uint8_t* PositionRecords(const ModelTriangleList& l) {
  const auto address = reinterpret_cast<std::uintptr_t>(l.Positions);
  return l.Positions + ((16 - (address & 15)) & 15);
}

std::int32_t ReadI32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Why a list cannot be packed: its vertices are read through indices the loader gave, which must lie inside the
// records they name; its 16-bit indices count from its first vertex, so indices need vertices; its bone indices
// are stored times 3 in a byte. NULL when it can be.
const char* ListRefusal(const ModelTriangleList& l) {
  const ModelMesh* mesh = l.Mesh;
  if (mesh == nullptr || mesh->Frame == nullptr) return "no mesh or frame";
  if (mesh->TexCoordSets < 0 || mesh->TexCoordSets > kModelMaxTexCoordSets) return "texture-coordinate set count";
  if (mesh->VertexStride < kModelMeshVertexTexCoordOffset + 8 * mesh->TexCoordSets) return "mesh vertex stride";
  if (l.VertexCount < 0 || l.VertexCount > kModelListVertexLimit) return "vertex count";
  if ((l.FirstRunCount != 0 && l.FirstRun == nullptr) || (l.SecondRunCount != 0 && l.SecondRun == nullptr))
    return "index run";
  // Indices of a list without vertices would name other lists' vertices in its block, or no vertex at all (and a
  // block of no vertices cannot have its vertex buffer made, which would fail the whole base).
  if (l.VertexCount == 0) return l.FirstRunCount + l.SecondRunCount != 0 ? "vertex count" : nullptr;
  if (l.VertexIndices == nullptr || l.Positions == nullptr || mesh->Vertices == nullptr ||
      mesh->Frame->Vectors == nullptr)
    return "missing vertex data";
  const PositionRecordLayout& p = kPositionRecords[l.Type];
  const std::uint8_t* records = PositionRecords(l);
  for (int j = 0; j < l.VertexCount; ++j) {
    const int v = l.VertexIndices[j];
    if (v < 0 || v >= mesh->VertexCount) return "mesh vertex index";
    const int vector = ReadI32(mesh->Vertices + static_cast<long long>(v) * mesh->VertexStride +
                               kModelMeshVertexVectorOffset);
    if (vector < 0 || vector >= mesh->Frame->VectorCount) return "vector index";
    const std::uint8_t* r = records + static_cast<long long>(j) * p.Size;
    for (int at : {p.Bones1, p.Bones2})
      if (at >= 0)
        for (int i = 0; i < 4; ++i)
          if (r[at + i] >= kModelBoneIndexLimit) return "bone index";
  }
  return nullptr;
}

ModelVertexBufferBlock* NewBlock(ModelBaseHandleRecord* b, int group, ModelVertexBufferBlock* after) {
  auto* block = static_cast<ModelVertexBufferBlock*>(KV_ALLOC_ZEROED(sizeof(ModelVertexBufferBlock)));
  if (block == nullptr) return nullptr;
  if (after == nullptr) {
    b->GroupHead[group] = block;
  } else {
    after->Next = block;
    block->Previous = after;
  }
  b->GroupTail[group] = block;
  b->GroupBlockCount[group] += 1;
  b->TotalBlockCount += 1;
  return block;
}

void GiveListToBlock(ModelTriangleList& l, ModelVertexBufferBlock* block) {
  l.Block = block;
  l.VertexStart = block->VertexCount;
  l.IndexStart = block->IndexCount;
  block->VertexCount += l.VertexCount;
  block->IndexCount += l.FirstRunCount + l.SecondRunCount;
}

void TakeListFromBlock(ModelTriangleList& l) {
  l.Block->VertexCount -= l.VertexCount;
  l.Block->IndexCount -= l.FirstRunCount + l.SecondRunCount;
  l.Block = nullptr;
  l.VertexStart = l.IndexStart = 0;
}

void ForgetBlock(ModelBaseHandleRecord* b, const ModelVertexBufferBlock* block) {
  for (int i = 0; b->Lists != nullptr && i < b->ListCount; ++i)
    if (b->Lists[i].Block == block) {
      b->Lists[i].Block = nullptr;
      b->Lists[i].VertexStart = b->Lists[i].IndexStart = 0;
    }
}

void UnlinkBlock(ModelBaseHandleRecord* b, int group, ModelVertexBufferBlock* block) {
  if (block->Previous != nullptr) block->Previous->Next = block->Next;
  if (block->Next != nullptr) block->Next->Previous = block->Previous;
  if (b->GroupHead[group] == block) b->GroupHead[group] = block->Next;
  if (b->GroupTail[group] == block) b->GroupTail[group] = block->Previous;
  b->GroupBlockCount[group] -= 1;
  b->TotalBlockCount -= 1;
}

// Every block unlocked, released and freed, and the lists without blocks: the base as never packed.
void ReleaseAllBlocks(ModelBaseHandleRecord* b, int loader) {
  for (int g = 0; g < kModelLayoutGroupCount; ++g) {
    ModelVertexBufferBlock* block = b->GroupHead[g];
    while (block != nullptr) {
      ModelVertexBufferBlock* next = block->Next;
      if (block->VertexData != nullptr) UnlockBuffer(block->VertexBuffer, 0, loader);
      if (block->IndexData != nullptr) UnlockBuffer(block->IndexBuffer, 1, loader);
      ReleaseBuffer(block->VertexBuffer, loader);
      ReleaseBuffer(block->IndexBuffer, loader);
      FreeMemory(block);
      block = next;
    }
    b->GroupHead[g] = b->GroupTail[g] = nullptr;
    b->GroupBlockCount[g] = 0;
  }
  b->TotalBlockCount = 0;
  for (int i = 0; b->Lists != nullptr && i < b->ListCount; ++i) {
    b->Lists[i].Block = nullptr;
    b->Lists[i].VertexStart = b->Lists[i].IndexStart = 0;
  }
}

// Step 3: every packable list in list order into the current block of its group.
int GroupLists(ModelBaseHandleRecord* b) {
  ModelVertexBufferBlock* current[kModelLayoutGroupCount] = {};
  for (int i = 0; b->Lists != nullptr && i < b->ListCount; ++i) {
    ModelTriangleList& l = b->Lists[i];
    l.Block = nullptr;
    l.VertexStart = l.IndexStart = 0;
    if (l.Type > kModelListEightBones) continue;
    if (const char* why = ListRefusal(l); why != nullptr) {
      WriteLogFormat("SetupModelBaseVertexBuffers : triangle list %d not packed: bad %s", i, why);
      continue;
    }
    const int g = ModelLayoutGroup(l);
    if (current[g] == nullptr && (current[g] = NewBlock(b, g, nullptr)) == nullptr) return -1;
    GiveListToBlock(l, current[g]);
    if (current[g]->IndexCount >= kModelBlockIndexLimit || current[g]->VertexCount >= kModelBlockVertexLimit) {
      TakeListFromBlock(l);
      if ((current[g] = NewBlock(b, g, current[g])) == nullptr) return -1;
      GiveListToBlock(l, current[g]);
    }
  }
  // Step 4: a tail block without indices goes.
  for (int g = 0; g < kModelLayoutGroupCount; ++g) {
    ModelVertexBufferBlock* tail = b->GroupTail[g];
    if (tail == nullptr || tail->IndexCount != 0) continue;
    UnlinkBlock(b, g, tail);
    ForgetBlock(b, tail);
    FreeMemory(tail);
  }
  return 0;
}

// Step 5: buffers of every block whose layout the device can draw, created and locked whole.
int CreateBlockBuffers(ModelBaseHandleRecord* b, int loader) {
  for (int g = 0; g < kModelLayoutGroupCount; ++g) {
    // Only the rigid layout without extra vectors has an FVF: the others are drawn by the built-in shaders.
    if (ModelLayoutFvf(g) == 0 && !BuiltInShadersAvailable()) continue;
    for (ModelVertexBufferBlock* block = b->GroupHead[g]; block != nullptr; block = block->Next) {
      block->Stride = ModelLayoutStride(g);
      block->Fvf = ModelLayoutFvf(g);
      const long long vertexBytes = static_cast<long long>(block->VertexCount) * block->Stride;
      if (CreateVertexBuffer(static_cast<K_UINT>(vertexBytes), K_D3DUSAGE_WRITEONLY, block->Fvf,
                             &block->VertexBuffer, loader) != 0 ||
          LockBuffer(block->VertexBuffer, 0, &block->VertexData, loader) != 0 ||
          CreateIndexBuffer(static_cast<K_UINT>(block->IndexCount) * 2, &block->IndexBuffer, loader) != 0 ||
          LockBuffer(block->IndexBuffer, 1, &block->IndexData, loader) != 0)
        return -1;
    }
  }
  return 0;
}

void Put(std::uint8_t* at, const void* value, int bytes) { std::memcpy(at, value, static_cast<size_t>(bytes)); }

// Step 6 for one list: its vertices in its block's layout, then its two index runs unchanged.
void FillList(const ModelTriangleList& l) {
  const ModelMesh& mesh = *l.Mesh;
  ModelVertexBufferBlock& block = *l.Block;
  const int group = ModelLayoutGroup(l);
  const ModelLayout& layout = LayoutOf(group);
  const PositionRecordLayout& p = kPositionRecords[l.Type];
  const int sets = GroupTexCoordSets(group);
  const std::uint8_t* records = PositionRecords(l);
  auto* out = static_cast<std::uint8_t*>(block.VertexData) + static_cast<long long>(l.VertexStart) * block.Stride;
  const float one = 1.0f;
  for (int j = 0; j < l.VertexCount; ++j, out += block.Stride) {
    const std::uint8_t* vertex = mesh.Vertices + static_cast<long long>(l.VertexIndices[j]) * mesh.VertexStride;
    const ModelVertexVectors& v = mesh.Frame->Vectors[ReadI32(vertex + kModelMeshVertexVectorOffset)];
    const std::uint8_t* r = records + static_cast<long long>(j) * p.Size;
    Put(out, r + p.Position, 12);
    // Bone indices are stored as the index times 3, kept to 8 bits.
    for (int k = 0; k < 4 && layout.Bones1 >= 0; ++k) out[layout.Bones1 + k] = static_cast<std::uint8_t>(r[p.Bones1 + k] * 3);
    for (int k = 0; k < 4 && layout.Bones2 >= 0; ++k) out[layout.Bones2 + k] = static_cast<std::uint8_t>(r[p.Bones2 + k] * 3);
    if (layout.Weights >= 0) Put(out + layout.Weights, r, 4 * p.Weights);
    if (layout.Second >= 0) {
      Put(out + layout.Second, v.Second, 12);
      Put(out + layout.Third, v.Third, 12);
    }
    Put(out + layout.Normal, v.Normal, 12);
    Put(out + layout.Diffuse, vertex + kModelMeshVertexDiffuseOffset, 4);
    Put(out + layout.Specular, vertex + kModelMeshVertexSpecularOffset, 4);
    for (int s = 0; s < sets; ++s) {
      std::uint8_t* set = out + layout.TexCoords + 16 * s;
      Put(set, vertex + kModelMeshVertexTexCoordOffset + 8 * s, 8);
      Put(set + 8, &one, 4);
      Put(set + 12, &one, 4);
    }
  }
  auto* indices = static_cast<std::uint16_t*>(block.IndexData) + l.IndexStart;
  if (l.FirstRunCount != 0) std::memcpy(indices, l.FirstRun, l.FirstRunCount * sizeof(std::uint16_t));
  if (l.SecondRunCount != 0)
    std::memcpy(indices + l.FirstRunCount, l.SecondRun, l.SecondRunCount * sizeof(std::uint16_t));
}

// Step 7: blocks with buffers unlocked; blocks without them (a layout the device cannot draw) removed.
void FinishBlocks(ModelBaseHandleRecord* b, int loader) {
  for (int g = 0; g < kModelLayoutGroupCount; ++g) {
    ModelVertexBufferBlock* block = b->GroupHead[g];
    while (block != nullptr) {
      ModelVertexBufferBlock* next = block->Next;
      if (block->VertexBuffer != nullptr && block->IndexBuffer != nullptr) {
        UnlockBuffer(block->VertexBuffer, 0, loader);
        UnlockBuffer(block->IndexBuffer, 1, loader);
        block->VertexData = block->IndexData = nullptr;
      } else {
        UnlinkBlock(b, g, block);
        ReleaseBuffer(block->VertexBuffer, loader);
        ReleaseBuffer(block->IndexBuffer, loader);
        ForgetBlock(b, block);
        FreeMemory(block);
      }
      block = next;
    }
  }
}

template <typename Visit>
void ForEachLiveRecord(int type, Visit visit) {
  const HandleTypeManager& m = HandleTypeManagers[type];
  if (m.Initialized == 0) return;
  for (int i = m.LowestIndex; m.LiveCount > 0 && i <= m.HighestIndex; ++i)
    if (m.Slots[i] != nullptr) visit(m.Slots[i]);
}

}  // namespace

int ModelLayoutGroup(const ModelTriangleList& l) {
  if (l.Type > kModelListEightBones || l.Mesh == nullptr || l.Mesh->TexCoordSets < 0 ||
      l.Mesh->TexCoordSets > kModelMaxTexCoordSets)
    return -1;
  return 18 * l.Type + 9 * ExtraVectorsOf(*l.Mesh) + l.Mesh->TexCoordSets;
}

int ModelLayoutStride(int group) { return LayoutOf(group).BaseStride + 16 * GroupTexCoordSets(group); }

K_DWORD ModelLayoutFvf(int group) {
  if (GroupType(group) != 0 || GroupExtraVectors(group) != 0) return 0;
  const int sets = GroupTexCoordSets(group);
  K_DWORD fvf = K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR |
                static_cast<K_DWORD>(sets) << K_D3DFVF_TEXCOUNT_SHIFT;
  for (int i = 0; i < sets; ++i) fvf |= K_D3DFVF_TEXCOORDSIZE4(i);
  return fvf;
}

int SetupModelBaseVertexBuffers(int base, int value, int fromLoaderThread) {
  if (!Direct3DInUse() || !ShaderModelTwo()) return 0;
  ModelBaseHandleRecord* b = LookUpModelBase(base);
  if (b == nullptr) return -1;
  if (b->SetUp != 0) return 0;
  b->SetupValue = value;
  ReleaseAllBlocks(b, fromLoaderThread);
  // A block that cannot be allocated fails the packing as a buffer that cannot be made does.
  if (GroupLists(b) != 0 || CreateBlockBuffers(b, fromLoaderThread) != 0) {
    WriteLogFormat("SetupModelBaseVertexBuffers : model base %08x could not be packed", base);
    ReleaseAllBlocks(b, fromLoaderThread);
    return -1;
  }
  for (int i = 0; b->Lists != nullptr && i < b->ListCount; ++i) {
    const ModelTriangleList& l = b->Lists[i];
    if (l.Block != nullptr && l.Block->VertexBuffer != nullptr && l.Block->IndexBuffer != nullptr) FillList(l);
  }
  FinishBlocks(b, fromLoaderThread);
  b->SetUp = 1;
  for (ModelHandleRecord* m = b->FirstInstance; m != nullptr; m = m->Next)
    if (ReadPendingAsyncLoads(&m->Header) == 0) SetupModelInstanceVertexBuffers(m->Header.Handle, fromLoaderThread);
  return 0;
}

int SetupModelInstanceVertexBuffers(int model, int fromLoaderThread) {
  if (ModelModule.Initialized == 0) return -1;
  ModelHandleRecord* m = LookUpModel(model, fromLoaderThread != 0 ? 1 : 0);
  if (m == nullptr) return -1;
  const bool rigidUsable = Direct3DInUse() && ShaderModelTwo();
  if (!rigidUsable && !BuiltInShadersAvailable()) return 0;
  const ModelBaseHandleRecord* b = m->Base;
  if (b == nullptr || b->Frames == nullptr || m->ListBuffers == nullptr) return 0;
  for (int f = 0; f < b->FrameCount; ++f) {
    const ModelFrame& frame = b->Frames[f];
    if (frame.HasMeshes == 0 || frame.FirstMesh == nullptr) continue;
    for (int i = 0; i < frame.MeshCount; ++i) {
      const ModelMesh& mesh = frame.FirstMesh[i];
      if (mesh.PerInstanceBuffers == 0 || mesh.FirstList == nullptr) continue;
      for (int k = 0; k < mesh.ListCount; ++k) {
        const ModelTriangleList& l = mesh.FirstList[k];
        // The instance keeps one list buffer per list of the base: a mesh's list must be one of those.
        const auto at = reinterpret_cast<std::uintptr_t>(&l), first = reinterpret_cast<std::uintptr_t>(b->Lists);
        if (b->Lists == nullptr || at < first || (at - first) / sizeof l >= static_cast<std::uintptr_t>(b->ListCount))
          continue;
        const std::uintptr_t index = (at - first) / sizeof l;
        ModelListBuffer& lb = m->ListBuffers[index];
        const bool drawable = l.Type == kModelListRigid ? rigidUsable : BuiltInShadersAvailable();
        if (!drawable || lb.Buffer != nullptr || l.Block == nullptr) continue;
        // A failed creation leaves the list without its own buffer; the drawing code then uses the shared one.
        CreateVertexBuffer(static_cast<K_UINT>(l.Block->Stride * l.VertexCount),
                           K_D3DUSAGE_DYNAMIC | K_D3DUSAGE_WRITEONLY, l.Block->Fvf, &lb.Buffer, fromLoaderThread);
        m->OwnBuffers = 1;
        if (lb.State != nullptr && lb.State->Update != nullptr) lb.State->Update->Update = 1;
      }
    }
  }
  return 0;
}

int ReleaseModelBaseVertexBuffers(int base) {
  ModelBaseHandleRecord* b = LookUpModelBase(base);
  if (b == nullptr) return -1;
  if (b->SetUp == 0) return 0;
  ReleaseAllBlocks(b, 0);
  b->SetUp = 0;
  // Every instance's buffers go with the base's, also those of an instance still loading: they are in the
  // default pool, which must be empty before the device goes.
  for (ModelHandleRecord* m = b->FirstInstance; m != nullptr; m = m->Next)
    ReleaseModelInstanceVertexBuffers(m->Header.Handle);
  return 0;
}

int ReleaseModelInstanceVertexBuffers(int model) {
  ModelHandleRecord* m = LookUpModel(model, 1);
  if (m == nullptr) return -1;
  const ModelBaseHandleRecord* b = m->Base;
  for (int i = 0; b != nullptr && m->ListBuffers != nullptr && i < b->ListCount; ++i)
    ReleaseBuffer(m->ListBuffers[i].Buffer, 0);
  return 0;
}

int SetupAllModelVertexBuffers(int fromLoaderThread) {
  if (HandleTypeManagers[kModelBaseHandleType].Initialized == 0) return -1;
  ForEachLiveRecord(kModelBaseHandleType, [fromLoaderThread](HandleRecordHeader* r) {
    SetupModelBaseVertexBuffers(r->Handle, 1, fromLoaderThread);
  });
  return 0;
}

int ReleaseAllModelVertexBuffers() {
  ForEachLiveRecord(kModelBaseHandleType, [](HandleRecordHeader* r) { ReleaseModelBaseVertexBuffers(r->Handle); });
  ForEachLiveRecord(kModelHandleType, [](HandleRecordHeader* r) { ReleaseModelInstanceVertexBuffers(r->Handle); });
  return 0;
}
