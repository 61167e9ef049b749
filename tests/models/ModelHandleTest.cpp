// Model bases and models as handles: registration only while Direct3D is in use, the module state, exact
// reference counts through every order of deletion, the release of everything a record owns, attachment slots and
// frame block lists, and the shut-down order.
#include <cmath>
#include <string>
#include <vector>

#include "Library/Main/KvMath.h"
#include "ModelFixture.h"

// Handle-type unregistrations pass through a recorder, so that a test sees their order.
std::vector<int> unregisteredTypes;
// The linker's wrap option sends every call of UnregisterHandleType(int) to the wrapper below, and
// the __real_ symbol reaches the original, so each type is still unregistered after being
// recorded.
extern "C" int __real__Z20UnregisterHandleTypei(int type);
extern "C" int __wrap__Z20UnregisterHandleTypei(int type) {
  unregisteredTypes.push_back(type);
  return __real__Z20UnregisterHandleTypei(type);
}

namespace {

class ModelHandleTest : public ModelFixture {};

// Runs on the fixture's started manager, so it checks the state that InitializeModelManager left
// behind.
TEST_F(ModelHandleTest, StartingFillsTheModuleStateAndRegistersBothTypes) {
  EXPECT_EQ(1, ModelModule.Initialized);
  for (int type : {kModelBaseHandleType, kModelHandleType}) {
    SCOPED_TRACE(type);
    const HandleTypeManager& m = HandleTypeManagers[type];
    EXPECT_EQ(1, m.Initialized);
    EXPECT_EQ(0x8000, m.Limit);
    EXPECT_STREQ("３Ｄモデル", m.Name);
  }
  EXPECT_EQ(static_cast<int>(sizeof(ModelBaseHandleRecord)), HandleTypeManagers[kModelBaseHandleType].RecordSize);
  EXPECT_EQ(static_cast<int>(sizeof(ModelHandleRecord)), HandleTypeManagers[kModelHandleType].RecordSize);
  EXPECT_EQ(1.5620697f, ModelModule.DefaultAngle);
  for (int t : ModelModule.DefaultTextures) EXPECT_EQ(-1, t);
  // The table holds one full turn over 65536 entries, so index i is the angle i·2π/65536. For
  // example, 16384 is a quarter turn, which the exact check of 1.0 below relies on.
  for (int i : {0, 1, 8192, 16384, 12345, 32768, 49152, 65535}) {
    SCOPED_TRACE(i);
    float sine = 0, cosine = 0;
    SinCosFloat(static_cast<float>(i) * 3.1415927f * 2 / 65536, &sine, &cosine);
    EXPECT_EQ(sine, ModelModule.SineTable[i]);
  }
  EXPECT_EQ(1.0f, ModelModule.SineTable[16384]);
  // A second start changes nothing.
  ModelModule.Settings[3] = 5;
  EXPECT_EQ(0, InitializeModelManager());
  EXPECT_EQ(5, ModelModule.Settings[3]);
}

TEST_F(ModelHandleTest, ABaseWithInstancesSurvivesDeleteAllModelBasesAndGoesWithItsLastInstance) {
  // The list is per-instance, so each instance gets its own buffer. The one texture gives the base
  // a graphic that must go with it.
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, true}}, {{MakeRgbPng(4, 4, [](int, int) { return 0xFFu; }), {}}});
  const int first = MakeInstance(base), second = MakeInstance(base);
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  int watcher = 0;
  RegisterHandleDeleteFlag(base, &watcher);
  // The base's own handle plus one reference for each of the two instances.
  EXPECT_EQ(3, Base(base)->ReferenceCount);
  // Dropping the base's own reference fires its delete flag (-1), but the record stays while the
  // instances hold it.
  EXPECT_EQ(0, DeleteAllModelBases());
  EXPECT_EQ(-1, watcher);
  ASSERT_NE(nullptr, Base(base));
  EXPECT_EQ(2, Base(base)->ReferenceCount);
  EXPECT_EQ(0, DeleteHandle(first));
  ASSERT_NE(nullptr, Base(base));
  EXPECT_EQ(1, Base(base)->ReferenceCount);
  EXPECT_EQ(1, Base(base)->InstanceCount);
  EXPECT_EQ(Model(second), Base(base)->FirstInstance);
  EXPECT_EQ(Model(second), Base(base)->LastInstance);
  EXPECT_EQ(nullptr, Model(second)->Previous);
  const int texture = Base(base)->Textures[0].Graphic;
  // The last reference goes here (1 → 0), so the base record and its texture graphic are freed.
  EXPECT_EQ(0, DeleteHandle(second));
  EXPECT_EQ(nullptr, LookUpHandleRecord(base));
  EXPECT_EQ(-1, DeleteHandle(texture)) << "the texture graphic goes with the base";
  EXPECT_EQ(0, HandleTypeManagers[kModelBaseHandleType].LiveCount);
}

TEST_F(ModelHandleTest, InstancesUnlinkFromAnyPlaceInTheList) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}});
  // Deleting the middle instance, then the head, exercises both relinking paths. The tail is
  // deleted last.
  const int a = MakeInstance(base), b = MakeInstance(base), c = MakeInstance(base);
  ModelBaseHandleRecord* r = Base(base);
  EXPECT_EQ(0, DeleteHandle(b));
  EXPECT_EQ(Model(c), Model(a)->Next);
  EXPECT_EQ(Model(a), Model(c)->Previous);
  EXPECT_EQ(0, DeleteHandle(a));
  EXPECT_EQ(Model(c), r->FirstInstance);
  EXPECT_EQ(Model(c), r->LastInstance);
  // Own handle plus c: 4 − 2 = 2.
  EXPECT_EQ(2, r->ReferenceCount);
  EXPECT_EQ(0, DeleteHandle(c));
  EXPECT_EQ(nullptr, r->FirstInstance);
  EXPECT_EQ(0, r->InstanceCount);
  EXPECT_EQ(1, r->ReferenceCount);
  ASSERT_NE(nullptr, Base(base)) << "the base's own handle still holds it";
  EXPECT_EQ(0, DeleteHandle(base));
  EXPECT_EQ(nullptr, LookUpHandleRecord(base));
}

TEST_F(ModelHandleTest, ARepeatedDeleteOfABaseDropsItsOwnReferenceOnce) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}});
  const int model = MakeInstance(base);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Only the first pass drops the count (2 → 1). Later deletes and DeleteAllModelBases find the
    // own reference already gone.
    EXPECT_EQ(0, DeleteHandle(base));
    ASSERT_NE(nullptr, Base(base));
    EXPECT_EQ(1, Base(base)->ReferenceCount);
    EXPECT_EQ(Model(model), Base(base)->FirstInstance);
  }
  EXPECT_EQ(0, DeleteAllModelBases());
  EXPECT_EQ(1, Base(base)->ReferenceCount);
  EXPECT_EQ(0, DeleteHandle(model));
  EXPECT_EQ(nullptr, LookUpHandleRecord(base));
}

TEST_F(ModelHandleTest, ABaseStillHeldAtTheEndIsLoggedAndFreed) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}});
  // With no instances, 3 − 1 leaves the 2 references that the log line reports.
  Base(base)->ReferenceCount = 3;  // counted twice too often by whoever made it
  const int kept = MakeBase({{1, 0, 1, 4, 6, 0, false}});
  // This base has only its own reference and the instance's. Instances are deleted before bases,
  // so it reaches zero and is not logged.
  MakeInstance(kept);
  unregisteredTypes.clear();
  EXPECT_EQ(0, TerminateModelManager());
  char line[96];
  std::snprintf(line, sizeof line, "TerminateModelManager : model base %08x still held (2 references): freed", base);
  EXPECT_EQ("", FirstMissing({line}));
  EXPECT_EQ(std::string::npos, LogText().find("still held (1")) << "the base with an instance was not held";
  // Models are unregistered before bases, so their release can still drop base references.
  EXPECT_EQ((std::vector<int>{kModelHandleType, kModelBaseHandleType}), unregisteredTypes);
  EXPECT_EQ(0, ModelModule.Initialized);
  // A second termination is accepted. Starting again leaves the manager running for the fixture's
  // TearDown.
  EXPECT_EQ(0, TerminateModelManager());
  EXPECT_EQ(0, InitializeModelManager());
}

TEST_F(ModelHandleTest, AModelReleasesEverythingItOwns) {
  const TextureShape texture{MakeRgbPng(4, 4, [](int, int) { return 0x00FF00u; }), {}};
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, true}}, {texture, texture});
  const int model = MakeInstance(base);
  ASSERT_EQ(0, SetupModelBaseVertexBuffers(base, 1, 0));
  ModelHandleRecord* m = Model(model);
  ASSERT_NE(nullptr, m->ListBuffers[0].Buffer);
  const int overrideGraphic = m->Overrides[0].Graphic;
  K_IDirect3DVertexBuffer9* own = m->ListBuffers[0].Buffer;
  // Raises the count to two, so a Release that returns 0 proves the deletion dropped the
  // instance's reference exactly once.
  own->AddRef();
  const int blocks = GetAllocatedBlockCount();
  EXPECT_EQ(0, DeleteHandle(model));
  EXPECT_EQ(0u, own->Release()) << "the instance's own vertex buffer was released";
  EXPECT_EQ(-1, DeleteHandle(overrideGraphic));
  // Instance record, its own block, slot table and slot 1's block, three cached blocks, three list blocks of the
  // whole model and two of the frame, the override array and its four blocks (two set) and colour image, and the
  // override graphic's blocks.
  EXPECT_LE(GetAllocatedBlockCount(), blocks - 18);
  EXPECT_EQ(1, Base(base)->ReferenceCount);
  // The base goes: its texture graphics are deleted and their handles become -1.
  ModelBaseHandleRecord* b = Base(base);
  ModelTexture* textures = b->Textures;
  // The array survives the base's release, so its cleared fields can be read. It is freed by hand
  // at the end.
  b->TexturesOwned = 0;  // kept past the release, to be read
  const int graphics[2] = {textures[0].Graphic, textures[1].Graphic};
  EXPECT_EQ(0, DeleteHandle(base));
  EXPECT_EQ(nullptr, LookUpHandleRecord(base));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-1, textures[i].Graphic);
    EXPECT_EQ(-1, DeleteHandle(graphics[i]));
    EXPECT_EQ(nullptr, textures[i].ColorFile);
  }
  FreeMemory(textures);
}

TEST_F(ModelHandleTest, AttachmentSlotsAndFrameBlockLists) {
  const int base = MakeBase({{0, 0, 1, 4, 6, 0, false}});
  const int model = MakeInstance(base);
  ModelHandleRecord* m = Model(model);
  struct Case {
    int slot;
    int result;
    int inUse;
  };
  // A slot not in use still clears both flags; slot 1 is in use; 3 and -1 are outside.
  const Case cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {3, -1, 0}, {-1, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    m->AttachFlagA = m->AttachFlagB = 1;
    EXPECT_EQ(c.result, ReleaseModelAttachSlot(model, c.slot));
    EXPECT_EQ(c.result == 0 ? 0 : 1, m->AttachFlagA);
    EXPECT_EQ(c.result == 0 ? 0 : 1, m->AttachFlagB);
    EXPECT_EQ(c.inUse, m->AttachSlotsInUse);
  }
  EXPECT_EQ(0, m->AttachSlots[1].InUse);
  EXPECT_EQ(nullptr, m->AttachSlots[1].Block);
  // Frame 0's entry for slot 1 (0·3 + 1), which the fixture set to {1, 77}.
  EXPECT_EQ(0, m->AttachFrames[1].InUse);
  EXPECT_EQ(0, m->AttachFrames[1].Value);
  EXPECT_EQ(-1, ReleaseModelAttachSlot(base, 0));
  // While asynchronous loads are pending, both calls refuse the model.
  m->Header.PendingAsyncLoads = 1;
  EXPECT_EQ(-1, ReleaseModelAttachSlot(model, 0));
  EXPECT_EQ(-1, FreeModelFrameList(model, -1));
  m->Header.PendingAsyncLoads = 0;

  const int blocks = GetAllocatedBlockCount();
  // -1 names the model's own list: the list block plus its two extra nodes, so 3 blocks.
  EXPECT_EQ(0, FreeModelFrameList(model, -1));
  EXPECT_EQ(blocks - 3, GetAllocatedBlockCount());
  EXPECT_EQ(nullptr, m->BlockList);
  EXPECT_EQ(0, FreeModelFrameList(model, -1)) << "a model without a list";
  // Frame 0's list is one block plus one node, so 2 more blocks, 5 in total.
  EXPECT_EQ(0, FreeModelFrameList(model, 0));
  EXPECT_EQ(blocks - 5, GetAllocatedBlockCount());
  EXPECT_EQ(nullptr, m->FrameStates[0].BlockList);
  // The base has a single frame, so 1 is out of range. -2 is below the model-list selector.
  EXPECT_EQ(-1, FreeModelFrameList(model, 1));
  EXPECT_EQ(-1, FreeModelFrameList(model, -2));
  EXPECT_EQ(-1, FreeModelFrameList(base, -1));
}

// This fixture comes straight from ScreenFixture, so no model manager is started and TearDown
// checks no device objects. That is why the test resets the device stub itself.
class ModelSoftwareTest : public ScreenFixture {};

TEST_F(ModelSoftwareTest, WithoutDirect3DNothingIsRegistered) {
  K_TestD3D9SetProfile(K_D3D9Profile::None);
  ASSERT_NO_FATAL_FAILURE(StartGraphics());
  ASSERT_EQ(0, IsHardwareRendering());
  // The start succeeds, yet without hardware rendering it registers neither type.
  EXPECT_EQ(0, InitializeModelManager());
  EXPECT_EQ(0, ModelModule.Initialized);
  EXPECT_EQ(0, HandleTypeManagers[kModelBaseHandleType].Initialized);
  EXPECT_EQ(0, HandleTypeManagers[kModelHandleType].Initialized);
  unregisteredTypes.clear();
  EXPECT_EQ(0, TerminateModelManager());
  EXPECT_TRUE(unregisteredTypes.empty());
  // With the types unregistered, the vertex-buffer setup, texture restore and delete-all calls
  // report -1, while the release of all vertex buffers still returns 0.
  EXPECT_EQ(-1, SetupAllModelVertexBuffers(0));
  EXPECT_EQ(-1, RestoreModelTextures());
  EXPECT_EQ(0, ReleaseAllModelVertexBuffers());
  EXPECT_EQ(-1, DeleteAllModels());
  K_TestD3D9Reset();
}

}  // namespace
