// Model handles and their lifetimes: the module's start and end, the two handle types (model bases, type 13, and
// models, type 14), the delete callbacks that free their records, attachment slots and frame block lists.
//
// Dependencies: the handle manager, the allocator, the log, the graphics device flags (the module runs only while
// Direct3D is in use) and graphic handles (model textures), the vertex buffers and physics of the other KvModel
// files.
#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvModelInternal.h"

ModelModuleState ModelModule;

namespace {

ModelModuleState& M = ModelModule;

// The name both handle types carry in the handle manager's messages.
constexpr char kModelTypeName[] = "３Ｄモデル";
// 89.5 degrees in radians.
constexpr float kModelDefaultAngle = 1.5620697f;

int CreateModelRecord(HandleRecordHeader*) { return 0; }

bool IsHandleOfType(int handle, int type) {
  return handle >= 0 && ((handle & kHandleTypeBits) >> kHandleTypeShift) == type &&
         HandleTypeManagers[type].Initialized != 0;
}

void FreeAndClear(void*& block) {
  FreeMemory(block);
  block = nullptr;
}

void FreeFrameBlockList(ModelFrameBlockList*& list) {
  ModelFrameBlockList* taken = list;
  list = nullptr;
  if (taken == nullptr) return;
  if (taken->Chain != nullptr) {
    ModelChainBlock* node = taken->Chain->Next;
    while (node != nullptr) {
      ModelChainBlock* next = node->Next;
      FreeMemory(node);
      node = next;
    }
  }
  FreeMemory(taken);
}

void ReleaseBaseTextures(ModelBaseHandleRecord* b) {
  for (int i = 0; b->Textures != nullptr && i < b->TextureCount; ++i) {
    ModelTexture& t = b->Textures[i];
    if (t.Block1Owned != 0) FreeAndClear(t.Block1);
    DeleteGraphic(t.Graphic, 0);
    // -1 is no handle: 0 would name a live graphic's slot to a later reader.
    t.Graphic = -1;
    if (t.Block3Owned != 0) FreeAndClear(t.Block3);
    if (t.Block2Owned != 0) FreeAndClear(t.Block2);
    FreeAndClear(t.ColorFile);
    FreeAndClear(t.AlphaFile);
  }
  if (b->TexturesOwned != 0) {
    FreeMemory(b->Textures);
    b->Textures = nullptr;
  }
}

void ReleaseBaseGeometry(ModelBaseHandleRecord* b) {
  for (int i = 0; b->BlockRecords != nullptr && i < b->BlockRecordCount; ++i)
    if (b->BlockRecords[i].Owned != 0) FreeAndClear(b->BlockRecords[i].Block);
  for (int i = 0; b->Frames != nullptr && i < b->FrameCount; ++i) {
    ModelFrame& f = b->Frames[i];
    if (f.VectorsOwned != 0) {
      FreeMemory(f.Vectors);
      f.Vectors = nullptr;
    }
  }
  for (int i = 0; b->Meshes != nullptr && i < b->MeshCount; ++i) {
    ModelMesh& m = b->Meshes[i];
    if (m.VerticesOwned != 0) {
      FreeMemory(m.Vertices);
      m.Vertices = nullptr;
    }
  }
  for (int i = 0; b->Lists != nullptr && i < b->ListCount; ++i) {
    ModelTriangleList& l = b->Lists[i];
    if (l.VertexIndicesOwned != 0) {
      FreeMemory(l.VertexIndices);
      l.VertexIndices = nullptr;
    }
    if (l.PositionsOwned != 0) {
      FreeMemory(l.Positions);
      l.Positions = nullptr;
    }
    FreeAndClear(l.OwnedBlocks[0]);
    FreeAndClear(l.OwnedBlocks[1]);
  }
  for (int i = 0; b->InUseRecords != nullptr && i < b->InUseRecordCount; ++i) {
    ModelInUseBlocksRecord& r = b->InUseRecords[i];
    if (r.InUse == 0) continue;
    FreeAndClear(r.Blocks[0]);
    FreeAndClear(r.Blocks[1]);
  }
}

void ReleaseOverrides(ModelHandleRecord* m, int textureCount) {
  for (int i = 0; m->Overrides != nullptr && i < textureCount; ++i) {
    ModelTextureOverride& o = m->Overrides[i];
    if (o.InUse == 0) continue;
    FreeAndClear(o.Block1);
    FreeAndClear(o.Block2);
    FreeAndClear(o.Block3);
    FreeAndClear(o.Block4);
    FreeAndClear(o.ColorFile);
    FreeAndClear(o.AlphaFile);
    DeleteGraphic(o.Graphic, 0);
    o.Graphic = -1;
    o.InUse = 0;
  }
  if (m->OverridesOwned != 0) {
    FreeMemory(m->Overrides);
    m->Overrides = nullptr;
  }
}

// Takes the instance out of its base's list of instances.
void UnlinkInstance(ModelHandleRecord* m) {
  ModelBaseHandleRecord* b = m->Base;
  if (m->Previous != nullptr) m->Previous->Next = m->Next;
  if (m->Next != nullptr) m->Next->Previous = m->Previous;
  if (b->FirstInstance == m) b->FirstInstance = m->Next;
  if (b->LastInstance == m) b->LastInstance = m->Previous;
  m->Previous = m->Next = nullptr;
  b->InstanceCount -= 1;
}

}  // namespace

ModelBaseHandleRecord* LookUpModelBase(int handle) {
  if (!IsHandleOfType(handle, kModelBaseHandleType)) return nullptr;
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr || ReadPendingAsyncLoads(record) > 0) return nullptr;
  return reinterpret_cast<ModelBaseHandleRecord*>(record);
}

ModelHandleRecord* LookUpModel(int handle, int allowPendingLoads) {
  if (!IsHandleOfType(handle, kModelHandleType)) return nullptr;
  HandleRecordHeader* record = LookUpHandleRecord(handle);
  if (record == nullptr || (allowPendingLoads == 0 && ReadPendingAsyncLoads(record) > 0)) return nullptr;
  return reinterpret_cast<ModelHandleRecord*>(record);
}

int InitializeModelManager() {
  if (M.Initialized != 0 || Screen.HardwareRendering == 0 || DeviceExists() == 0) return 0;
  if (RegisterHandleType(kModelBaseHandleType, sizeof(ModelBaseHandleRecord), kModelHandleLimit, CreateModelRecord,
                         ReleaseModelBaseHandleRecord, kModelTypeName) != 0)
    return 0;
  if (RegisterHandleType(kModelHandleType, sizeof(ModelHandleRecord), kModelHandleLimit, CreateModelRecord,
                         ReleaseModelHandleRecord, kModelTypeName) != 0) {
    UnregisterHandleType(kModelBaseHandleType);
    return 0;
  }
  const float pi = 3.1415927f;
  for (int i = 0; i < kModelSineTableSize; ++i) {
    float cosine = 0;
    SinCosFloat(static_cast<float>(i) * pi * 2 / kModelSineTableSize, &M.SineTable[i], &cosine);
  }
  M.DefaultAngle = kModelDefaultAngle;
  std::memset(M.Settings, 0, sizeof M.Settings);
  for (int& t : M.DefaultTextures) t = -1;
  M.Initialized = 1;
  return 0;
}

int TerminateModelManager() {
  if (M.Initialized == 0) return 0;
  DeleteAllModels();
  DeleteAllModelBases();
  // Every instance is gone, so every base reached 0 when its handle was deleted. One that is still held had its
  // count raised by whoever made it: it would outlive the handle type (its slots are freed, the record kept).
  HandleTypeManager& bases = HandleTypeManagers[kModelBaseHandleType];
  for (int i = bases.LowestIndex; bases.LiveCount > 0 && i <= bases.HighestIndex; ++i) {
    auto* b = reinterpret_cast<ModelBaseHandleRecord*>(bases.Slots[i]);
    if (b == nullptr) continue;
    WriteLogFormat("TerminateModelManager : model base %08x still held (%d references): freed", b->Header.Handle,
                   b->ReferenceCount);
    b->OwnReferenceDropped = 1;
    b->ReferenceCount = 0;
    DeleteHandle(b->Header.Handle);
  }
  if (M.WorkBuffer != nullptr) {
    FreeMemory(M.WorkBuffer);
    M.WorkBuffer = nullptr;
    M.WorkBufferSize = 0;
  }
  UnregisterHandleType(kModelHandleType);
  UnregisterHandleType(kModelBaseHandleType);
  M.Initialized = 0;
  return 0;
}

int DeleteAllModelBases() { return DeleteAllHandlesOfType(kModelBaseHandleType, nullptr); }
int DeleteAllModels() { return DeleteAllHandlesOfType(kModelHandleType, nullptr); }

int ReleaseModelBaseHandleRecord(HandleRecordHeader* record) {
  auto* b = reinterpret_cast<ModelBaseHandleRecord*>(record);
  // Deleting the base's handle drops its own reference, once: deleting it again while instances hold it changes
  // nothing. The last instance deletes the handle again once the count has reached 0.
  if (b->OwnReferenceDropped == 0) {
    b->OwnReferenceDropped = 1;
    b->ReferenceCount -= 1;
  }
  if (b->ReferenceCount > 0) return 1;

  ReleaseModelBaseVertexBuffers(b->Header.Handle);
  FreeAndClear(b->SharedBlock);
  std::memset(b->ClearedWords, 0, sizeof b->ClearedWords);
  ReleaseBaseTextures(b);
  ReleaseBaseGeometry(b);
  ModelChainBlock* node = b->Chain;
  b->Chain = nullptr;
  while (node != nullptr) {
    ModelChainBlock* next = node->Next;
    FreeMemory(node);
    node = next;
  }
  FreeAndClear(b->OwnedBlock);
  return 0;
}

int ReleaseModelHandleRecord(HandleRecordHeader* record) {
  auto* m = reinterpret_cast<ModelHandleRecord*>(record);
  ModelBaseHandleRecord* b = m->Base;
  if (b != nullptr) {
    for (int i = 0; i < m->AttachSlotCount; ++i) ReleaseModelAttachSlot(m->Header.Handle, i);
    ReleaseModelInstanceVertexBuffers(m->Header.Handle);
    FreeMemory(m->AttachSlots);
    m->AttachSlots = nullptr;
    for (void*& c : m->Cached) FreeAndClear(c);
    for (int f = 0; m->FrameStates != nullptr && f < b->FrameCount; ++f)
      for (void*& c : m->FrameStates[f].Cached) FreeAndClear(c);
    FreeModelFrameList(m->Header.Handle, -1);
    for (int f = 0; f < b->FrameCount; ++f) FreeModelFrameList(m->Header.Handle, f);
    if (b->RigidBodyCount > 0) ReleaseModelPhysics(m);
    ReleaseOverrides(m, b->TextureCount);
    UnlinkInstance(m);
    m->Base = nullptr;
    // This instance's reference to the base. The base's own handle holds one more until it is deleted; once it
    // was, the base goes with its last instance.
    b->ReferenceCount -= 1;
    if (b->ReferenceCount <= 0 && b->OwnReferenceDropped != 0) DeleteHandle(b->Header.Handle);
  }
  FreeAndClear(m->OwnedBlock);
  return 0;
}

int ReleaseModelAttachSlot(int model, int slot) {
  if (M.Initialized == 0) return -1;
  ModelHandleRecord* m = LookUpModel(model, 0);
  if (m == nullptr || slot < 0 || slot >= m->AttachSlotCount || m->AttachSlots == nullptr) return -1;
  ModelAttachSlot& s = m->AttachSlots[slot];
  if (s.InUse != 0) {
    FreeAndClear(s.Block);
    s.InUse = 0;
    const int frames = m->Base != nullptr ? m->Base->FrameCount : 0;
    for (int f = 0; m->AttachFrames != nullptr && f < frames; ++f) {
      ModelAttachFrameEntry& e = m->AttachFrames[f * m->AttachSlotCount + slot];
      e.InUse = 0;
      e.Value = 0;
    }
    m->AttachSlotsInUse -= 1;
  }
  m->AttachFlagA = 0;
  m->AttachFlagB = 0;
  return 0;
}

int FreeModelFrameList(int model, int frame) {
  ModelHandleRecord* m = LookUpModel(model, 0);
  if (m == nullptr) return -1;
  if (frame == -1) {
    FreeFrameBlockList(m->BlockList);
    return 0;
  }
  if (m->Base == nullptr || frame < 0 || frame >= m->Base->FrameCount) return -1;
  if (m->FrameStates != nullptr) FreeFrameBlockList(m->FrameStates[frame].BlockList);
  return 0;
}
