// Packing a model base's triangle lists into shared write-only vertex and 16-bit index buffers on the device: the
// layout of every group, the bytes read back by locking the buffers against a writer of the test's own, blocks
// split at the limits, refused lists, every creation and lock failure, the built-in shaders taken away, the fixed
// function device, the instances' dynamic buffers and calls from a loader thread.
#include <atomic>

#include "Library/Main/KvASyncLoad.h"
#include "ModelFixture.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// The vertex bytes the packing must write for vertex j of list i, as the layouts describe them: the fields one
// after the other in their order. The rigid layout without extra vectors leaves 32 bytes after its texture sets.
std::vector<std::uint8_t> ExpectedVertex(const ModelTriangleList& l, int j) {
  std::vector<std::uint8_t> out;
  auto put = [&out](const void* p, int n) {
    out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  };
  const ModelMesh& mesh = *l.Mesh;
  const std::uint8_t* vertex = mesh.Vertices + l.VertexIndices[j] * mesh.VertexStride;
  int vectorIndex = 0;
  std::memcpy(&vectorIndex, vertex + 4, 4);
  const ModelVertexVectors& v = mesh.Frame->Vectors[vectorIndex];
  const std::uint8_t* r = l.Positions + j * PositionRecordSize(l.Type);
  auto bones = [&](int at) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(r[at + k] * 3));
  };
  switch (l.Type) {
    case 0: put(r, 12); break;
    case 1: put(r + 16, 12); bones(28); put(r, 16); break;
    default: put(r + 36, 12); bones(32); bones(48); put(r, 32); break;
  }
  if (mesh.Material->ExtraVectors != 0) {
    put(v.Second, 12);
    put(v.Third, 12);
  }
  put(v.Normal, 12);
  put(vertex + 8, 4);
  put(vertex + 12, 4);
  const float one = 1;
  for (int s = 0; s < mesh.TexCoordSets; ++s) {
    put(vertex + 20 + 8 * s, 8);
    put(&one, 4);
    put(&one, 4);
  }
  return out;
}

class ModelPackingTest : public ModelFixture {
 protected:
  // Every packed list's vertices and indices, read back from its block's buffers, against the test's writer.
  void ExpectPackedBytes(int base) {
    ModelBaseHandleRecord* b = Base(base);
    for (int i = 0; i < b->ListCount; ++i) {
      SCOPED_TRACE(i);
      const ModelTriangleList& l = b->Lists[i];
      if (l.Block == nullptr) continue;
      const std::vector<std::uint8_t> vertices = ReadBuffer(l.Block->VertexBuffer);
      const std::vector<std::uint8_t> indices = ReadBuffer(l.Block->IndexBuffer);
      ASSERT_EQ(static_cast<size_t>(l.Block->VertexCount * l.Block->Stride), vertices.size());
      ASSERT_EQ(static_cast<size_t>(l.Block->IndexCount * 2), indices.size());
      for (int j = 0; j < l.VertexCount; ++j) {
        const std::vector<std::uint8_t> expected = ExpectedVertex(l, j);
        ASSERT_LE(static_cast<int>(expected.size()), l.Block->Stride);
        ASSERT_EQ(0, std::memcmp(expected.data(), &vertices[(l.VertexStart + j) * l.Block->Stride], expected.size()))
            << "vertex " << j;
      }
      std::vector<std::uint16_t> runs(l.FirstRun, l.FirstRun + l.FirstRunCount);
      runs.insert(runs.end(), l.SecondRun, l.SecondRun + l.SecondRunCount);
      ASSERT_EQ(0, std::memcmp(runs.data(), &indices[l.IndexStart * 2], runs.size() * 2));
    }
  }

  // The live device objects now.
  static int Live() { return K_TestD3D9GetLiveObjectCount(); }
};

TEST_F(ModelPackingTest, EveryLayoutHasItsGroupStrideAndFvf) {
  const int baseStrides[3][2] = {{64, 56}, {52, 76}, {72, 96}};
  for (int type = 0; type < 3; ++type)
    for (int extra = 0; extra < 2; ++extra)
      for (int sets = 0; sets <= 8; ++sets) {
        SCOPED_TRACE(testing::Message() << type << "," << extra << "," << sets);
        ModelMeshMaterial material{extra};
        ModelMesh mesh{};
        mesh.Material = &material;
        mesh.TexCoordSets = sets;
        ModelTriangleList l{};
        l.Mesh = &mesh;
        l.Type = static_cast<std::uint16_t>(type);
        const int group = ModelLayoutGroup(l);
        EXPECT_EQ(18 * type + 9 * extra + sets, group);
        EXPECT_EQ(baseStrides[type][extra] + 16 * sets, ModelLayoutStride(group));
        K_DWORD fvf = 0;
        if (type == 0 && extra == 0) {
          fvf = 0xD2u | static_cast<K_DWORD>(sets) << 8;
          for (int i = 0; i < sets; ++i) fvf |= 2u << (16 + 2 * i);
        }
        EXPECT_EQ(fvf, ModelLayoutFvf(group));
      }
  ModelMesh mesh{};
  ModelTriangleList l{};
  l.Mesh = &mesh;
  mesh.TexCoordSets = 1;
  EXPECT_EQ(0x201D2u, ModelLayoutFvf(ModelLayoutGroup(l)));
  l.Type = 3;
  EXPECT_EQ(-1, ModelLayoutGroup(l));
}

TEST_F(ModelPackingTest, EveryLayoutIsWrittenAsTheTestWritesIt) {
  std::vector<ListShape> lists;
  for (int type = 0; type < 3; ++type)
    for (int extra = 0; extra < 2; ++extra)
      for (int sets : {0, 1, 3, 8}) lists.push_back({type, extra, sets, 5 + type, 6, 3, false});
  lists.push_back({0, 0, 1, 7, 9, 0, false});  // a second list in the first rigid block
  lists.push_back({3, 0, 1, 4, 6, 0, false});  // a type that is not packed
  const int base = MakeBase(lists);
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 9, 0));
  ModelBaseHandleRecord* b = Base(base);
  EXPECT_EQ(1, b->SetUp);
  EXPECT_EQ(9, b->SetupValue);
  EXPECT_EQ(24, b->TotalBlockCount);
  EXPECT_EQ(nullptr, b->Lists[25].Block);
  // The two rigid (0, 0, 1) lists share one block, the second after the first.
  EXPECT_EQ(b->Lists[1].Block, b->Lists[24].Block);
  EXPECT_EQ(5, b->Lists[24].VertexStart);
  EXPECT_EQ(9, b->Lists[24].IndexStart);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    const ModelVertexBufferBlock* block = b->Lists[i].Block;
    ASSERT_NE(nullptr, block);
    const int group = ModelLayoutGroup(b->Lists[i]);
    EXPECT_EQ(block, b->GroupHead[group]);
    EXPECT_EQ(1, b->GroupBlockCount[group]);
    K_D3DVERTEXBUFFER_DESC vd{};
    ASSERT_EQ(K_D3D_OK, block->VertexBuffer->GetDesc(&vd));
    EXPECT_EQ(K_D3DUSAGE_WRITEONLY, vd.Usage);
    EXPECT_EQ(K_D3DPOOL_DEFAULT, vd.Pool);
    EXPECT_EQ(ModelLayoutFvf(group), vd.FVF);
    K_D3DINDEXBUFFER_DESC id{};
    ASSERT_EQ(K_D3D_OK, block->IndexBuffer->GetDesc(&id));
    EXPECT_EQ(K_D3DFMT_INDEX16, id.Format);
    EXPECT_EQ(K_D3DUSAGE_WRITEONLY, id.Usage);
    EXPECT_EQ(nullptr, block->VertexData);
  }
  ExpectPackedBytes(base);
  // Packing again changes nothing; the release leaves no device object and no block.
  const ModelVertexBufferBlock* first = b->Lists[0].Block;
  const int live = Live();
  EXPECT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  EXPECT_EQ(first, b->Lists[0].Block);
  EXPECT_EQ(live, Live());
  EXPECT_EQ(0, ReleaseModelBaseVertexBuffers(base));
  EXPECT_EQ(live - 48, Live());
  EXPECT_EQ(0, b->SetUp);
  EXPECT_EQ(0, b->TotalBlockCount);
  for (int i = 0; i < b->ListCount; ++i) EXPECT_EQ(nullptr, b->Lists[i].Block);
  EXPECT_EQ(0, ReleaseModelBaseVertexBuffers(base));
  EXPECT_EQ(-1, SetupModelBaseVertexBuffers(base + 1, 0, 0));
  EXPECT_EQ(-1, ReleaseModelBaseVertexBuffers(-1));
}

TEST_F(ModelPackingTest, BlocksSplitAtTheIndexAndVertexLimits) {
  // Six lists of 131070 indices stay below 786432; the seventh reaches it and starts a new block.
  std::vector<ListShape> byIndices(8, ListShape{0, 0, 0, 3, 65535, 65535, false});
  // Six lists of 65536 vertices reach 393216: the sixth starts a new block.
  std::vector<ListShape> byVertices(7, ListShape{1, 0, 0, 65536, 3, 0, false});
  const int a = MakeBase(byIndices);
  const int v = MakeBase(byVertices);
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(a, 1, 0));
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(v, 1, 0));
  ModelBaseHandleRecord* b = Base(a);
  EXPECT_EQ(2, b->GroupBlockCount[0]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->GroupHead[0], b->Lists[i].Block) << i;
  EXPECT_EQ(b->GroupTail[0], b->Lists[6].Block);
  EXPECT_EQ(b->GroupTail[0], b->Lists[7].Block);
  EXPECT_EQ(6 * 131070, b->GroupHead[0]->IndexCount);
  EXPECT_EQ(0, b->Lists[6].IndexStart);
  EXPECT_EQ(131070, b->Lists[7].IndexStart);
  ModelBaseHandleRecord* c = Base(v);
  EXPECT_EQ(2, c->GroupBlockCount[18]);
  EXPECT_EQ(5 * 65536, c->GroupHead[18]->VertexCount);
  EXPECT_EQ(c->GroupTail[18], c->Lists[5].Block);
  EXPECT_EQ(65536, c->Lists[6].VertexStart);
  ExpectPackedBytes(a);
  ExpectPackedBytes(v);
}

TEST_F(ModelPackingTest, ATailBlockWithoutIndicesIsRemoved) {
  const int base = MakeBase({{0, 0, 2, 4, 6, 0, false}, {0, 1, 2, 4, 0, 0, false}});
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  ModelBaseHandleRecord* b = Base(base);
  EXPECT_EQ(1, b->TotalBlockCount);
  EXPECT_EQ(nullptr, b->GroupHead[11]);
  EXPECT_EQ(nullptr, b->Lists[1].Block);
  EXPECT_NE(nullptr, b->Lists[0].Block);
}

TEST_F(ModelPackingTest, ListsWithIndicesOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    ListShape list;
    std::function<void(ModelTriangleList&)> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"bone index 86", {1, 0, 1, 4, 6, 0, false}, [](ModelTriangleList& l) { l.Positions[48 + 29] = 86; },
       "bad bone index"},
      {"second bone set", {2, 1, 1, 4, 6, 0, false}, [](ModelTriangleList& l) { l.Positions[64 * 3 + 51] = 200; },
       "bad bone index"},
      {"mesh vertex index", {0, 0, 1, 4, 6, 0, false}, [](ModelTriangleList& l) { l.VertexIndices[2] = 7; },
       "bad mesh vertex index"},
      {"negative vertex index", {0, 0, 1, 4, 6, 0, false}, [](ModelTriangleList& l) { l.VertexIndices[0] = -1; },
       "bad mesh vertex index"},
      {"vector index",
       {0, 1, 1, 4, 6, 0, false},
       [](ModelTriangleList& l) {
         const int bad = 1000;
         std::memcpy(l.Mesh->Vertices + l.VertexIndices[3] * l.Mesh->VertexStride + 4, &bad, 4);
       },
       "bad vector index"},
      {"too many vertices", {1, 0, 1, 65537, 6, 0, false}, [](ModelTriangleList&) {}, "bad vertex count"},
      // Indices of a list without vertices would name the vertices of other lists, or none at all.
      {"no vertices, alone in its layout", {0, 0, 2, 0, 6, 0, false}, [](ModelTriangleList&) {}, "bad vertex count"},
      {"no vertices, beside another list", {0, 0, 1, 0, 6, 0, false}, [](ModelTriangleList&) {}, "bad vertex count"},
      {"no vertices, indices in the second run", {1, 0, 1, 0, 0, 3, false}, [](ModelTriangleList&) {},
       "bad vertex count"},
      {"no mesh", {0, 0, 1, 4, 6, 0, false}, [](ModelTriangleList& l) { l.Mesh = nullptr; }, "bad no mesh or frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}, c.list});
    ModelBaseHandleRecord* b = Base(base);
    ModelMesh* mesh = b->Lists[1].Mesh;
    c.spoil(b->Lists[1]);
    ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
    EXPECT_EQ(nullptr, b->Lists[1].Block);
    EXPECT_NE(nullptr, b->Lists[0].Block);
    EXPECT_EQ(1, b->TotalBlockCount);
    EXPECT_EQ("", FirstMissing({"SetupModelBaseVertexBuffers : triangle list 1 not packed: ", c.line}));
    ExpectPackedBytes(base);
    b->Lists[1].Mesh = mesh;
    EXPECT_EQ(0, DeleteHandle(base));
  }
}

TEST_F(ModelPackingTest, AFailureAtAnyStepReleasesEverything) {
  struct Case {
    const char* method;
    unsigned nth;
  };
  // Two blocks: each creation and lock of the first and the second.
  const Case cases[] = {{"CreateVertexBuffer", 1}, {"Lock", 1}, {"CreateIndexBuffer", 1}, {"Lock", 2},
                        {"CreateVertexBuffer", 2}, {"Lock", 3}, {"CreateIndexBuffer", 2}, {"Lock", 4}};
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}, {2, 1, 3, 5, 9, 3, false}});
  ModelBaseHandleRecord* b = Base(base);
  const int live = Live();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.nth);
    K_TestD3D9FailCall(c.method, c.nth, K_D3DERR_OUTOFVIDEOMEMORY);
    EXPECT_EQ(-1, SetupModelBaseVertexBuffers(base, 1, 0));
    EXPECT_EQ(live, Live());
    EXPECT_EQ(0, b->SetUp);
    EXPECT_EQ(0, b->TotalBlockCount);
    for (int g = 0; g < kModelLayoutGroupCount; ++g) EXPECT_EQ(nullptr, b->GroupHead[g]);
    EXPECT_EQ(nullptr, b->Lists[0].Block);
    EXPECT_EQ(nullptr, b->Lists[1].Block);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Shaders);
  }
  // A block that cannot be allocated fails the packing in the same way.
  K_TestFailNthHeapCall(1, K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(-1, SetupModelBaseVertexBuffers(base, 1, 0));
  K_TestClearHeapFailure();
  EXPECT_EQ(live, Live());
  EXPECT_EQ(0, b->TotalBlockCount);
  // The base can be packed later.
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  EXPECT_EQ(live + 4, Live());
  ExpectPackedBytes(base);
}

TEST_F(ModelPackingTest, WithoutTheBuiltInShadersOnlyTheRigidLayoutWithoutExtraVectorsIsPacked) {
  D3DSettings.ProgrammableShaders = 0;
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false},
                             {0, 1, 1, 4, 6, 0, false},
                             {1, 0, 1, 4, 6, 0, false},
                             {2, 0, 0, 4, 6, 0, false},
                             {0, 0, 4, 4, 6, 0, false}});
  const int live = Live();
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  ModelBaseHandleRecord* b = Base(base);
  EXPECT_EQ(2, b->TotalBlockCount);
  EXPECT_EQ(live + 4, Live());
  for (int i : {1, 2, 3}) EXPECT_EQ(nullptr, b->Lists[i].Block) << i;
  for (int i : {0, 4}) EXPECT_NE(nullptr, b->Lists[i].Block) << i;
  ExpectPackedBytes(base);
}

TEST_F(ModelPackingTest, InstancesGetDynamicBuffersForTheirListsWithOwnBuffers) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, true},
                             {1, 1, 2, 5, 6, 0, true},
                             {0, 0, 1, 4, 6, 0, false},
                             {3, 0, 1, 4, 6, 0, true}});
  const int first = MakeInstance(base);
  const int second = MakeInstance(base);
  // The drawing code's state of one list is missing: the update flag cannot be set there.
  Model(second)->ListBuffers[0].State = nullptr;
  Model(second)->ListBuffers[1].State->Update = nullptr;
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  const ModelBaseHandleRecord* b = Base(base);
  for (int h : {first, second}) {
    const ModelHandleRecord* m = Model(h);
    EXPECT_EQ(1, m->OwnBuffers);
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      K_IDirect3DVertexBuffer9* vb = m->ListBuffers[i].Buffer;
      ASSERT_NE(nullptr, vb);
      K_D3DVERTEXBUFFER_DESC d{};
      ASSERT_EQ(K_D3D_OK, vb->GetDesc(&d));
      EXPECT_EQ(0x208u, d.Usage);
      EXPECT_EQ(K_D3DPOOL_DEFAULT, d.Pool);
      EXPECT_EQ(b->Lists[i].Block->Fvf, d.FVF);
      EXPECT_EQ(static_cast<K_UINT>(b->Lists[i].Block->Stride * b->Lists[i].VertexCount), d.Size);
    }
    EXPECT_EQ(nullptr, m->ListBuffers[2].Buffer);
    EXPECT_EQ(nullptr, m->ListBuffers[3].Buffer);
  }
  EXPECT_EQ(1, Model(first)->ListBuffers[0].State->Update->Update);
  EXPECT_EQ(1, Model(first)->ListBuffers[1].State->Update->Update);
  EXPECT_EQ(0, Model(first)->ListBuffers[2].State->Update->Update);
  // Without the built-in shaders a skinned list gets no buffer of its own; a second call makes nothing twice.
  ReleaseModelInstanceVertexBuffers(first);
  D3DSettings.ProgrammableShaders = 0;
  const int live = Live();
  EXPECT_EQ(0, SetupModelInstanceVertexBuffers(first, 0));
  EXPECT_EQ(0, SetupModelInstanceVertexBuffers(first, 0));
  EXPECT_EQ(live + 1, Live());
  EXPECT_NE(nullptr, Model(first)->ListBuffers[0].Buffer);
  EXPECT_EQ(nullptr, Model(first)->ListBuffers[1].Buffer);
  EXPECT_EQ(-1, SetupModelInstanceVertexBuffers(base, 0));
  EXPECT_EQ(-1, ReleaseModelInstanceVertexBuffers(base));
  // The base's release takes every instance's buffers, also those of an instance whose load is pending.
  Model(second)->Header.PendingAsyncLoads = 1;
  EXPECT_EQ(0, ReleaseModelBaseVertexBuffers(base));
  Model(second)->Header.PendingAsyncLoads = 0;
  for (int h : {first, second})
    for (int i = 0; i < 4; ++i) EXPECT_EQ(nullptr, Model(h)->ListBuffers[i].Buffer);
  // Two blocks, the first instance's one buffer and the second's two.
  EXPECT_EQ(live + 1 - 4 - 1 - 2, Live());
}

std::atomic<int> loaderResult{99};
int loaderBase = -1;
int PackOnLoaderThread(AsyncLoadRequest*) {
  loaderResult = SetupModelBaseVertexBuffers(loaderBase, 1, 1);
  return 0;
}

TEST_F(ModelPackingTest, ALoaderThreadHasItsDeviceCallsMadeOnTheMainThread) {
  const std::vector<ListShape> lists = {{0, 0, 1, 40, 60, 6, true}, {2, 1, 3, 30, 45, 0, false}};
  const int onMain = MakeBase(lists);
  loaderBase = MakeBase(lists);
  MakeInstance(loaderBase);
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(onMain, 1, 0));
  loaderResult = 99;
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = PackOnLoaderThread;
  QueueAsyncLoadRequest(request);
  WakeAsyncLoadThread(0);
  // A loader thread that reached the device itself would not wait for these services.
  while (loaderResult == 99) ServiceMainThreadRequests();
  ASSERT_EQ(0, loaderResult);
  ExpectPackedBytes(loaderBase);
  const ModelBaseHandleRecord* a = Base(onMain);
  const ModelBaseHandleRecord* b = Base(loaderBase);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ReadBuffer(a->Lists[i].Block->VertexBuffer), ReadBuffer(b->Lists[i].Block->VertexBuffer));
  EXPECT_NE(nullptr, b->FirstInstance->ListBuffers[0].Buffer);
}

class ModelPackingFixedTest : public ModelPackingTest {
 protected:
  K_D3D9Profile Profile() const override { return K_D3D9Profile::Fixed; }
};

TEST_F(ModelPackingFixedTest, AFixedFunctionDevicePacksNothing) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, true}});
  const int model = MakeInstance(base);
  const int live = Live();
  EXPECT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  EXPECT_EQ(0, SetupAllModelVertexBuffers(0));
  EXPECT_EQ(0, SetupModelInstanceVertexBuffers(model, 0));
  EXPECT_EQ(live, Live());
  EXPECT_EQ(0, Base(base)->SetUp);
  EXPECT_EQ(nullptr, Base(base)->Lists[0].Block);
  EXPECT_EQ(nullptr, Model(model)->ListBuffers[0].Buffer);
}

}  // namespace
