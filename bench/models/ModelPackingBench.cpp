// Packing a model base into shared device buffers against a plain loop writing the same layouts into ordinary
// memory, in the same process on the layer's Direct3D 9 device (profile shaders, headless window). The base has
// 24 triangle lists of 21,000 vertices in three layouts (rigid with one texture set; four bones with extra vectors
// and two sets; eight bones with one set): 504,000 vertices, 2,160,000 indices. The engine's side packs the base
// (buffers created, locked, filled, unlocked) and releases it again; the reference allocates a block of memory per
// layout and writes every vertex field by field and the index runs after it. Both outputs are compared once before
// timing. Items are vertices.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "../BenchTurns.h"
#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvModelInternal.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Window/KWindowTest.h"

namespace {

constexpr int kListsPerLayout = 8;
// Index runs are 16-bit, and the values written into them stay below 21,000. Across 24 lists that
// is 90,000 indices each, 2,160,000 in all.
constexpr int kVertices = 21000;
constexpr int kFirstRun = 50000, kSecondRun = 40000;
struct LayoutChoice {
  int type, extra, sets;
};
// Each entry is {type, extra, sets}. Lists 0–7 use entry 0, 8–15 entry 1 and 16–23 entry 2 (i /
// kListsPerLayout).
constexpr LayoutChoice kLayouts[3] = {{0, 0, 1}, {1, 1, 2}, {2, 0, 1}};
// Bytes per position record in a list's Positions, indexed by layout type. Bone bytes sit inside
// these records.
constexpr int kRecordSize[3] = {32, 48, 64};

// Deterministic fill value from 0 to 100.06. For example, Value(1, 0) = 7919 % 10007 × 0.01 =
// 79.19. The largest products, about 166 million, still fit in an int.
float Value(int a, int b) { return static_cast<float>((a * 7919 + b * 104729) % 10007) * 0.01f; }

// A base as a loader fills it: one frame, one mesh per list, every block from the engine allocator.
struct ModelScene {
  int base = -1;
  bool ready = false;

  ModelScene() {
    KWindowTest_Reset("headless");
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
    WinState.WindowMode = 1;
    WinState.RunWhileInactive = 1;
    SetLogOff(1);
    SetVerticalSyncWait(0);
    // On failure, ready stays false and base stays -1, but the destructor still terminates the
    // engine and resets the test window and device.
    if (InitializeEngine() != 0 || IsHardwareRendering() == 0) return;
    D3DSettings.ProgrammableShaders = 1;
    base = CreateHandle(kModelBaseHandleType, -1);
    auto* b = reinterpret_cast<ModelBaseHandleRecord*>(LookUpHandleRecord(base));
    // The handle is already created here, so an early return still leaves it for the destructor to
    // delete.
    if (b == nullptr) return;
    const int n = 3 * kListsPerLayout;
    b->ReferenceCount = 1;
    b->FrameCount = 1;
    b->Frames = Zeroed<ModelFrame>(1);
    b->MeshCount = b->ListCount = n;
    b->Meshes = Zeroed<ModelMesh>(n);
    b->Lists = Zeroed<ModelTriangleList>(n);
    // Sized before any mesh takes &materials_[i], so those pointers never see a reallocation.
    materials_.resize(n);
    ModelFrame& frame = b->Frames[0];
    frame.MeshCount = n;
    frame.FirstMesh = b->Meshes;
    frame.HasMeshes = 1;
    frame.VectorCount = kVertices;
    frame.Vectors = Zeroed<ModelVertexVectors>(kVertices);
    frame.VectorsOwned = 1;
    for (int v = 0; v < kVertices; ++v)
      for (int k = 0; k < 9; ++k) frame.Vectors[v].Normal[k] = Value(v, k);
    for (int i = 0; i < n; ++i) {
      const LayoutChoice c = kLayouts[i / kListsPerLayout];
      ModelMesh& mesh = b->Meshes[i];
      materials_[i].ExtraVectors = c.extra;
      mesh.Frame = &frame;
      mesh.Material = &materials_[i];
      mesh.ListCount = 1;
      mesh.FirstList = &b->Lists[i];
      mesh.TexCoordSets = c.sets;
      // One set gives 28 bytes, two give 36: four int32 words in bytes 0–15, bytes 16–19 left
      // zero, then two floats per texture set from byte 20.
      mesh.VertexStride = 20 + 8 * c.sets;
      mesh.VertexCount = kVertices;
      mesh.Vertices = Zeroed<std::uint8_t>(kVertices * mesh.VertexStride);
      mesh.VerticesOwned = 1;
      for (int r = 0; r < kVertices; ++r) {
        std::uint8_t* rec = mesh.Vertices + r * mesh.VertexStride;
        // Word 1 picks the frame vector the reference reads at offset 4. Words 2 and 3 are the 8
        // bytes it copies after the normal. For r = 2, i = 5, word 1 = 31.
        const std::int32_t words[4] = {r, (r * 13 + i) % kVertices, r * 977 + i, r * 31 - i};
        std::memcpy(rec, words, 16);
        for (int k = 0; k < 2 * c.sets; ++k) {
          const float f = Value(r, k + i);
          std::memcpy(rec + 20 + 4 * k, &f, 4);
        }
      }
      ModelTriangleList& l = b->Lists[i];
      l.Mesh = &mesh;
      l.Type = static_cast<std::uint16_t>(c.type);
      l.VertexCount = kVertices;
      l.VertexIndices = Zeroed<int>(kVertices);
      l.VertexIndicesOwned = 1;
      // The mesh vertex that list vertex j reads. For j = 3000, i = 0, (21000) % 21000 gives
      // vertex 0.
      for (int j = 0; j < kVertices; ++j) l.VertexIndices[j] = (j * 7 + i) % kVertices;
      const int size = kRecordSize[c.type];
      l.Positions = Zeroed<std::uint8_t>(kVertices * size);
      l.PositionsOwned = 1;
      for (int j = 0; j < kVertices; ++j)
        for (int k = 0; k < size / 4; ++k) {
          const float f = Value(j, k + 3 * i);
          std::memcpy(l.Positions + j * size + 4 * k, &f, 4);
        }
      // Type 1 carries four bone bytes at offset 28, type 2 at 32 and 48; type 0 has none. Keeping
      // them below 86 keeps the reference's times three within a byte: 85 × 3 = 255.
      for (int j = 0; j < kVertices; ++j)  // bone indices below 86
        for (int at : {28, 32, 48})
          if ((c.type == 1 && at == 28) || (c.type == 2 && at != 28))
            for (int k = 0; k < 4; ++k) l.Positions[j * size + at + k] = static_cast<std::uint8_t>((j + k) % 86);
      l.FirstRunCount = kFirstRun;
      l.SecondRunCount = kSecondRun;
      // OwnedBlocks aliases the same two allocations as FirstRun and SecondRun.
      l.OwnedBlocks[0] = l.FirstRun = Zeroed<std::uint16_t>(kFirstRun);
      l.OwnedBlocks[1] = l.SecondRun = Zeroed<std::uint16_t>(kSecondRun);
      for (int k = 0; k < kFirstRun; ++k) l.FirstRun[k] = static_cast<std::uint16_t>(k * 3 % kVertices);
      for (int k = 0; k < kSecondRun; ++k) l.SecondRun[k] = static_cast<std::uint16_t>(k * 5 % kVertices);
    }
    // These three arrays are freed by the destructor after the handle is deleted.
    chain_ = {b->Frames, b->Meshes, b->Lists};
    ready = true;
  }
  ~ModelScene() {
    if (base >= 0) DeleteHandle(base);
    for (void* p : chain_) FreeMemory(p);
    TerminateEngine();
    KWindowTest_Reset("headless");
    K_TestD3D9Reset();
  }
  ModelBaseHandleRecord* Base() const {
    return reinterpret_cast<ModelBaseHandleRecord*>(LookUpHandleRecord(base));
  }

  template <typename T>
  static T* Zeroed(int count) {
    // The byte count is computed in int; the largest block here is 21,000 × 64 = 1,344,000 bytes.
    return static_cast<T*>(KV_ALLOC_ZEROED(static_cast<int>(sizeof(T)) * count));
  }
  std::vector<ModelMeshMaterial> materials_;
  std::vector<void*> chain_;
};

// The reference: per layout one block of ordinary memory, every vertex written field by field in the layout's
// order, then the index runs.
struct ReferencePacking {
  std::vector<std::unique_ptr<std::uint8_t[]>> vertices, indices;

  void Pack(const ModelBaseHandleRecord* b) {
    // Clearing drops the previous turn's blocks, so every Pack pays for fresh allocations.
    vertices.clear();
    indices.clear();
    const float one = 1;
    for (int layout = 0; layout < 3; ++layout) {
      const LayoutChoice c = kLayouts[layout];
      // The layout codes passed are 1, 29 and 37 for the three layouts. The stride comes from the
      // engine's own table, so both sides step records alike.
      const int stride = ModelLayoutStride(18 * c.type + 9 * c.extra + c.sets);
      // Not zeroed: bytes of a record past what put writes keep whatever the allocator left.
      vertices.emplace_back(new std::uint8_t[static_cast<size_t>(stride) * kVertices * kListsPerLayout]);
      indices.emplace_back(new std::uint8_t[static_cast<size_t>(kFirstRun + kSecondRun) * 2 * kListsPerLayout]);
      std::uint8_t* out = vertices.back().get();
      std::uint8_t* index = indices.back().get();
      for (int i = layout * kListsPerLayout; i < (layout + 1) * kListsPerLayout; ++i) {
        const ModelTriangleList& l = b->Lists[i];
        const ModelMesh& mesh = *l.Mesh;
        const int size = kRecordSize[c.type];
        // out steps a whole stride per vertex while w walks the fields inside the record.
        for (int j = 0; j < kVertices; ++j, out += stride) {
          std::uint8_t* w = out;
          auto put = [&w](const void* p, int n) {
            std::memcpy(w, p, static_cast<size_t>(n));
            w += n;
          };
          // Vertex data goes through VertexIndices, but r below takes position record j directly.
          const std::uint8_t* vertex = mesh.Vertices + l.VertexIndices[j] * mesh.VertexStride;
          std::int32_t vector = 0;
          std::memcpy(&vector, vertex + 4, 4);
          const ModelVertexVectors& v = mesh.Frame->Vectors[vector];
          const std::uint8_t* r = l.Positions + j * size;
          auto bones = [&](int at) {
            for (int k = 0; k < 4; ++k) *w++ = static_cast<std::uint8_t>(r[at + k] * 3);
          };
          // Per type: the 12 bytes at offset 0, 16 or 36 come first, then the bone bytes, then the
          // record's leading bytes.
          if (c.type == 0) put(r, 12);
          if (c.type == 1) {
            put(r + 16, 12);
            bones(28);
            put(r, 16);
          }
          if (c.type == 2) {
            put(r + 36, 12);
            bones(32);
            bones(48);
            put(r, 32);
          }
          if (c.extra != 0) {
            put(v.Second, 12);
            put(v.Third, 12);
          }
          put(v.Normal, 12);
          put(vertex + 8, 8);
          // Each texture set takes 16 bytes: its two stored floats followed by two floats of 1.0.
          for (int s = 0; s < c.sets; ++s) {
            put(vertex + 20 + 8 * s, 8);
            put(&one, 4);
            put(&one, 4);
          }
        }
        // Both runs go in as raw 16-bit values, first run then second, 180,000 bytes per list.
        std::memcpy(index, l.FirstRun, kFirstRun * 2);
        std::memcpy(index + kFirstRun * 2, l.SecondRun, kSecondRun * 2);
        index += (kFirstRun + kSecondRun) * 2;
      }
    }
  }
};

// Both sides' bytes: the engine's read back from its locked buffers (the rigid layout's 32 unwritten bytes left
// out of the comparison).
bool SameOutput(const ModelBaseHandleRecord* b, const ReferencePacking& reference) {
  for (int layout = 0; layout < 3; ++layout) {
    // The first list of each layout stands for the layout. The check needs all eight lists in one
    // block with no Next.
    const ModelVertexBufferBlock* block = b->Lists[layout * kListsPerLayout].Block;
    if (block == nullptr || block->Next != nullptr) return false;
    void* vertices = nullptr;
    void* indices = nullptr;
    block->VertexBuffer->Lock(0, 0, &vertices, 0);
    block->IndexBuffer->Lock(0, 0, &indices, 0);
    // Only layout 0 leaves its last 32 bytes out of the comparison.
    const int written = layout == 0 ? block->Stride - 32 : block->Stride;
    bool same = std::memcmp(indices, reference.indices[layout].get(),
                            static_cast<size_t>(kFirstRun + kSecondRun) * 2 * kListsPerLayout) == 0;
    // Vertices are addressed with the engine's block stride on both sides, and the loop stops at
    // the first differing record.
    for (int v = 0; same && v < kVertices * kListsPerLayout; ++v)
      same = std::memcmp(static_cast<std::uint8_t*>(vertices) + v * block->Stride,
                         reference.vertices[layout].get() + v * block->Stride, static_cast<size_t>(written)) == 0;
    // Unlocked before any early return, so a mismatch leaves no buffer locked.
    block->VertexBuffer->Unlock();
    block->IndexBuffer->Unlock();
    if (!same) return false;
  }
  return true;
}

void BM_PackModelBase(benchmark::State& state) {
  ModelScene scene;
  if (!scene.ready) {
    state.SkipWithError("the engine did not start on the device");
    return;
  }
  ReferencePacking reference;
  // The reference reads only the model's CPU blocks, so it can run before or after the engine
  // packs.
  reference.Pack(scene.Base());
  // A nonzero return from the packer counts as a mismatch too.
  if (SetupModelBaseVertexBuffers(scene.base, 1, 0) != 0 || !SameOutput(scene.Base(), reference)) {
    state.SkipWithError("the packed bytes differ from the reference's");
    return;
  }
  // The timed engine turns start from an unpacked base, as each turn packs and then releases.
  ReleaseModelBaseVertexBuffers(scene.base);
  // Items per round: 3 × 8 × 21,000 = 504,000 vertices.
  benchturns::TakeTurns(
      state, 3.0 * kListsPerLayout * kVertices,
      [&] {
        // Buffer creation and release are both inside the engine's timed turn.
        SetupModelBaseVertexBuffers(scene.base, 1, 0);
        ReleaseModelBaseVertexBuffers(scene.base);
      },
      [&] { reference.Pack(scene.Base()); });
}
// Manual time comes from the turn helper, reported in milliseconds after at least two seconds.
BENCHMARK(BM_PackModelBase)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
