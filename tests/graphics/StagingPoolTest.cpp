// The staging pools on the layer's device: reuse by key, sixteen entries of one key at a time, eviction of the
// least used idle entry from a full pool, the idle release on both sides of its age limit and across the tick's
// wrap, the one-time dump of a failing creation, the posted wrappers from a loader thread and on the main thread,
// the idle release refused off the main thread, the release and re-creation around a device re-creation, and
// entries the new device refuses emptied so that no upload or read-back is given one without its object.
#include <atomic>
#include <cstring>
#include <thread>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Kernel/KKernelTest.h"
#include "DeviceTextureRead.h"
#include "ScreenFixture.h"

namespace {

class StagingPoolTest : public ScreenFixture {
 protected:
  // The profile is set before StartGraphics so that the device it creates answers with the fixed
  // profile. The assertion stops the test at once if graphics did not start with hardware
  // rendering.
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
    StartGraphics();
    ASSERT_EQ(1, IsHardwareRendering());
  }
  // The screen's own TearDown runs first, so the counts are read after it has finished. Zero live
  // objects and zero entries in both pools show that nothing a test made outlived it.
  // K_TestD3D9Reset comes last so that it cannot clear what the checks read.
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    EXPECT_EQ(0, StagingPools.TextureCount);
    EXPECT_EQ(0, StagingPools.SurfaceCount);
    K_TestD3D9Reset();
  }
};

TEST_F(StagingPoolTest, EntriesAreReusedByKeyAndAtMostSixteenPerKey) {
  // Both calls ask for the same key, and the first entry is still in use, so the second call gets
  // a different slot.
  const int a = AcquireStagingTexture(0, 64, 32, 1, K_D3DFMT_A8R8G8B8, 0);
  const int b = AcquireStagingTexture(0, 64, 32, 1, K_D3DFMT_A8R8G8B8, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  // Another key (mip count) is another entry.
  const int c = AcquireStagingTexture(0, 64, 32, 2, K_D3DFMT_A8R8G8B8, 0);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  // Once a is idle, the next acquisition of its key returns slot a instead of making a fourth
  // entry. Its UseCount is then 2, one for each acquisition, and the pool holds a, b and c.
  ReleaseStagingTextureUse(a, 0);
  EXPECT_EQ(a, AcquireStagingTexture(0, 64, 32, 1, K_D3DFMT_A8R8G8B8, 0));
  EXPECT_EQ(2u, StagingPools.Textures[a].UseCount);
  EXPECT_EQ(3, StagingPools.TextureCount);

  std::vector<int> held;
  // Sixteen surfaces of one key are all held. The seventeenth request for that key returns -1 even
  // though other slots are free. Giving back held[5] lets the same key take that slot again.
  for (int i = 0; i < 16; ++i) held.push_back(AcquireStagingSurface(8, 8, K_D3DFMT_X8R8G8B8, 0));
  for (int slot : held) EXPECT_GE(slot, 0);
  EXPECT_EQ(-1, AcquireStagingSurface(8, 8, K_D3DFMT_X8R8G8B8, 0));
  ReleaseStagingSurfaceUse(held[5], 0);
  EXPECT_EQ(held[5], AcquireStagingSurface(8, 8, K_D3DFMT_X8R8G8B8, 0));
}

TEST_F(StagingPoolTest, AFullPoolEvictsTheLeastUsedIdleEntryInTheHighestSlot) {
  // A size of 1 + i % 64 by 1 + i / 64 gives each slot its own key; for example, i = 130 asks for
  // 3 by 3. So each acquisition makes a new entry in slot i. Each entry is given back at once, so
  // all of them end idle with UseCount 1.
  for (int i = 0; i < kStagingPoolSize; ++i) {
    const int slot = AcquireStagingSurface(1 + i % 64, 1 + i / 64, K_D3DFMT_X8R8G8B8, 0);
    ASSERT_EQ(i, slot);
    ReleaseStagingSurfaceUse(slot, 0);
  }
  // Slots 100 and 2047 held again: used twice. Slot 2000 in use. Among the idle ones used once, 2046 is highest.
  for (int slot : {100, 2047}) {
    const StagingSurfaceEntry& e = StagingPools.Surfaces[slot];
    ASSERT_EQ(slot, AcquireStagingSurface(e.Width, e.Height, e.Format, 0));
    ReleaseStagingSurfaceUse(slot, 0);
  }
  // Slot 2000 is kept in use, so the eviction has to pass over it.
  EXPECT_EQ(2000, AcquireStagingSurface(StagingPools.Surfaces[2000].Width, StagingPools.Surfaces[2000].Height,
                                        K_D3DFMT_X8R8G8B8, 0));
  // A 200 by 200 key matches no entry, so an idle entry is replaced: the highest of those used
  // once. The replaced entry takes the new width, and the surface count stays at the pool size.
  const int slot = AcquireStagingSurface(200, 200, K_D3DFMT_X8R8G8B8, 0);
  EXPECT_EQ(2046, slot);
  EXPECT_EQ(200, StagingPools.Surfaces[2046].Width);
  EXPECT_EQ(kStagingPoolSize, StagingPools.SurfaceCount);
}

TEST_F(StagingPoolTest, IdleEntriesGoAfterTwoSecondsAlsoAcrossTheTicksWrap) {
  // The second start time is 1024 ms below 0x80000000, so the readings 1999 and 2000 ms later lie
  // above 0x7FFFFFFF. The age must still come out as too young at 1999 and old enough at 2000.
  struct Case {
    const char* name;
    K_DWORD givenBack;
  } cases[] = {{"plain", 5000}, {"across the wrap", 0x7FFFFC00u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is set before the acquisition and the give-back, so the entry's give-back time is
    // givenBack.
    K_TestSetClockMilliseconds(c.givenBack);
    const int slot = AcquireStagingTexture(0, 16, 16, 1, K_D3DFMT_X8R8G8B8, 0);
    ASSERT_GE(slot, 0);
    ReleaseStagingTextureUse(slot, 0);
    // One millisecond before the limit the entry stays valid. At exactly 2000 ms it is released
    // and the pool is empty. The call returns 0 both times.
    K_TestSetClockMilliseconds(c.givenBack + 1999);
    ASSERT_EQ(0, ReleaseIdleStagingTextures());
    EXPECT_EQ(1, StagingPools.Textures[slot].Valid);
    K_TestSetClockMilliseconds(c.givenBack + 2000);
    ASSERT_EQ(0, ReleaseIdleStagingTextures());
    EXPECT_EQ(0, StagingPools.Textures[slot].Valid);
    EXPECT_EQ(0, StagingPools.TextureCount);
  }
  // Off the main thread nothing is released.
  const int slot = AcquireStagingSurface(4, 4, K_D3DFMT_X8R8G8B8, 0);
  ReleaseStagingSurfaceUse(slot, 0);
  K_TestAdvanceClock(5000);
  int result = 0;
  // Run on a separate thread, the call returns -1 and leaves the entry valid, although the entry
  // has been idle for 5000 ms.
  std::thread([&] { result = ReleaseIdleStagingSurfaces(); }).join();
  EXPECT_EQ(-1, result);
  EXPECT_EQ(1, StagingPools.Surfaces[slot].Valid);
}

TEST_F(StagingPoolTest, TheFirstCreationFailureDumpsThePoolOnce) {
  // A valid entry exists before the failure, so the dump has one entry to list.
  ASSERT_GE(AcquireStagingTexture(0, 32, 32, 1, K_D3DFMT_X8R8G8B8, 0), 0);
  // Refusing this format with dynamic usage makes each acquisition of it fail. The second failing
  // call shows that a later failure does not write the dump again.
  K_TestD3D9RefuseFormat(K_D3DFMT_A8R8G8B8, K_D3DUSAGE_DYNAMIC);
  EXPECT_EQ(-1, AcquireStagingTexture(0, 8, 8, 1, K_D3DFMT_A8R8G8B8, 0));
  EXPECT_EQ(-1, AcquireStagingTexture(0, 8, 8, 1, K_D3DFMT_A8R8G8B8, 0));
  const std::string log = LogText();
  const std::string dump = "非管理テクスチャへのデータ転送用システムメモリ配置テクスチャの数：1\n";
  EXPECT_NE(std::string::npos, log.find(dump));
  // find and rfind agree only when the dump header occurs exactly once in the whole log.
  EXPECT_EQ(log.find(dump), log.rfind(dump));
  // An empty result means every listed text was found. The list holds the failing 8 by 8 key, the
  // dump header, the dump's one 32 by 32 entry, and further failure lines.
  EXPECT_EQ("", FirstMissing({"メモリテクスチャの作成に失敗しました  エラーコード:0x8876086c SizeX:8 SizeY:8 Format:21 ",
                              dump.c_str(), "No0. UseFlag:1 UseCount:1 CubeMap:0 SizeX:32 SizeY:32 MipMapCount:1 Format:22\n",
                              "メモリテクスチャの作成に失敗しました", "メモリテクスチャの作成に失敗しました",
                              "メモリテクスチャの作成に失敗しました"}));
  // The failed acquisitions leave no entry behind.
  EXPECT_EQ(1, StagingPools.TextureCount);
}

// A whole tile's upload takes the entry of the store's cube flag, mip count (at least one) and texture format and
// of the tile's texture size.
TEST_F(StagingPoolTest, ATilesStagingTextureHasTheKeyOfItsStoreAndItsTextureSize) {
  // The store names its format by index into TextureFormatTable, so the index of A8R8G8B8 is
  // looked up first. The assertion stops the test if the table lacks it.
  int formatIndex = 0;
  while (formatIndex < kTextureFormatTableSize && TextureFormatTable[formatIndex] != K_D3DFMT_A8R8G8B8) ++formatIndex;
  ASSERT_LT(formatIndex, kTextureFormatTableSize);
  struct Case {
    const char* name;
    int cube, mipLevelCount, width, height;
    int expectedLevels;
  };
  const Case cases[] = {{"plain", 0, 1, 64, 32, 1},
                        {"mip chain", 0, 4, 16, 8, 4},
                        {"cube map", 1, 2, 16, 16, 2},
                        {"no mip count", 0, 0, 8, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphicImageStore store{};
    store.FormatIndex = formatIndex;
    store.Params.CubeMap = static_cast<std::uint8_t>(c.cube);
    store.MipLevelCount = c.mipLevelCount;
    GraphicTextureTile tile{};
    tile.TextureWidth = c.width;
    tile.TextureHeight = c.height;
    // The used size is kept below the texture size. For example, the plain case uses 61 by 31 of a
    // 64 by 32 texture and still expects a 64 by 32 entry.
    tile.UsedWidth = c.width - 3;
    tile.UsedHeight = c.height - 1;
    // A mip count of 0 must give one level, as the last case expects. The created object must
    // report the same level count as its entry.
    const int slot = AcquireTileStagingTexture(&store, &tile, 0);
    ASSERT_GE(slot, 0);
    const StagingTextureEntry& e = StagingPools.Textures[slot];
    EXPECT_EQ((std::vector<int>{c.cube, c.expectedLevels, c.width, c.height, static_cast<int>(K_D3DFMT_A8R8G8B8)}),
              (std::vector<int>{e.CubeMap, e.MipLevels, e.Width, e.Height, static_cast<int>(e.Format)}));
    ASSERT_NE(nullptr, e.Object);
    EXPECT_EQ(static_cast<K_DWORD>(c.expectedLevels), e.Object->GetLevelCount());
    ReleaseStagingTextureUse(slot, 0);
  }
  // Every slot was given back inside the loop before this call.
  ReleaseStagingTexturesIdleOrAll(0);
}

// A load on a loader thread that takes and gives back staging entries through the main thread.
std::atomic<int> loaderSlot{-2}, loaderRelease{-2};
// Runs on a loader thread. The last argument 1 marks the calls as coming from the loading path.
// The atomics start at -2, so a value the load never wrote differs from the -1 of a failed
// acquisition.
int StagingLoad(AsyncLoadRequest*) {
  loaderSlot = AcquireStagingTexture(0, 16, 16, 1, K_D3DFMT_X8R8G8B8, 1);
  loaderRelease = ReleaseStagingTextureUse(loaderSlot, 1);
  return 0;
}

TEST_F(StagingPoolTest, LoaderThreadsPostAndTheMainThreadCallsDirectly) {
  // On the main thread the loader flag calls at once (posting there would wait for itself).
  const int slot = AcquireStagingTexture(0, 16, 16, 1, K_D3DFMT_X8R8G8B8, 1);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(0, ReleaseStagingTextureUse(slot, 1));
  // The window's start-up has started the loader threads.
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = StagingLoad;
  ASSERT_EQ(0, QueueAsyncLoadRequest(request));
  while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  // The loader asks for the key of the slot given back above, so it reuses that slot. UseCount 2
  // counts the main-thread acquisition and the loader's one, and after the loader's give-back the
  // entry is no longer in use.
  EXPECT_EQ(slot, loaderSlot.load());
  EXPECT_EQ(0, loaderRelease.load());
  EXPECT_EQ(0, StagingPools.Textures[slot].InUse);
  EXPECT_EQ(2u, StagingPools.Textures[slot].UseCount);
}

TEST_F(StagingPoolTest, ADeviceReCreationKeepsTheKeysAndMakesTheObjectsAgain) {
  // The first argument is the cube flag, which the entry must keep through the recovery.
  const int t = AcquireStagingTexture(1, 16, 16, 1, K_D3DFMT_X8R8G8B8, 0);
  const int s = AcquireStagingSurface(8, 4, K_D3DFMT_R5G6B5, 0);
  ASSERT_GE(t, 0);
  ASSERT_GE(s, 0);
  // The live count after recovery must equal the count before the loss, so each released object is
  // made again exactly once.
  const int live = K_TestD3D9GetLiveObjectCount();
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(live, K_TestD3D9GetLiveObjectCount());
  ASSERT_NE(nullptr, StagingPools.Textures[t].Object);
  ASSERT_NE(nullptr, StagingPools.Surfaces[s].Object);
  EXPECT_EQ(1, StagingPools.Textures[t].CubeMap);
  K_D3DSURFACE_DESC desc{};
  // The surface's description must match the key it was made with, 8 wide in R5G6B5.
  StagingPools.Surfaces[s].Object->GetDesc(&desc);
  EXPECT_EQ(K_D3DFMT_R5G6B5, desc.Format);
  EXPECT_EQ(8u, desc.Width);
}

// An entry whose object the new device refuses is emptied as a refused first creation empties its slot: no caller
// is given an entry without an object. The next acquisition of its key makes the object anew, or fails with -1
// while the device still refuses that format.
TEST_F(StagingPoolTest, AnEntryTheNewDeviceRefusesIsEmptiedAndNeverHandedOutWithoutItsObject) {
  // The cases cover texture or surface, each with the refusal lifted or still in force after
  // recovery.
  struct Case {
    const char* name;
    bool texture;
    bool stillRefused;
  };
  const Case cases[] = {{"texture made at the next acquisition", true, false},
                        {"texture still refused", true, true},
                        {"surface made at the next acquisition", false, false},
                        {"surface still refused", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const K_D3DFORMAT format = c.texture ? K_D3DFMT_A8R8G8B8 : K_D3DFMT_R5G6B5;
    // The lambdas pick the pool by case, so one set of steps serves both kinds of entry.
    auto acquire = [&] {
      return c.texture ? AcquireStagingTexture(0, 24, 12, 1, format, 0) : AcquireStagingSurface(24, 12, format, 0);
    };
    auto object = [&](int slot) -> void* {
      return c.texture ? static_cast<void*>(StagingPools.Textures[slot].Object)
                       : static_cast<void*>(StagingPools.Surfaces[slot].Object);
    };
    auto valid = [&](int slot) {
      return c.texture ? StagingPools.Textures[slot].Valid : StagingPools.Surfaces[slot].Valid;
    };
    auto count = [&] { return c.texture ? StagingPools.TextureCount : StagingPools.SurfaceCount; };
    auto giveBack = [&](int slot) {
      return c.texture ? ReleaseStagingTextureUse(slot, 0) : ReleaseStagingSurfaceUse(slot, 0);
    };
    // The entry is given back before the loss, so it is idle when recovery tries to make its
    // object again.
    const int slot = acquire();
    ASSERT_GE(slot, 0);
    ASSERT_EQ(0, giveBack(slot));
    const int countBefore = count();
    // The search below starts at this size, so only lines written from the recovery on are
    // matched.
    const std::size_t logBefore = LogText().size();
    K_TestD3D9LoseDevices();
    // Staging textures are dynamic; a plain surface has no usage.
    K_TestD3D9RefuseFormat(format, c.texture ? K_D3DUSAGE_DYNAMIC : 0);
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_NE(nullptr, D3D.Device);
    // The device comes back, but the refused entry is no longer valid and the pool count drops by
    // one.
    EXPECT_EQ(0, valid(slot));
    EXPECT_EQ(countBefore - 1, count());
    // The expected line holds the entry's key: 24 by 12 and its format number.
    const std::string line =
        std::string(c.texture ? "メモリテクスチャの作成に失敗しました" : "メモリサーフェスの作成に失敗しました") +
        "  エラーコード:0x8876086c SizeX:24 SizeY:12 Format:" + std::to_string(static_cast<int>(format)) + " ";
    EXPECT_NE(std::string::npos, LogText().find(line, logBefore)) << LogText().substr(logBefore);
    // While the refusal holds, acquiring the key again fails with -1 and adds no entry, instead of
    // handing out the emptied slot.
    if (c.stillRefused) {
      EXPECT_EQ(-1, acquire());
      EXPECT_EQ(countBefore - 1, count());
    } else {
      // Resetting the test device and setting its profile again lifts the refusal. The next
      // acquisition then makes a new object, and the count returns to its earlier value.
      K_TestD3D9Reset();
      K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
      const int again = acquire();
      ASSERT_GE(again, 0);
      EXPECT_NE(nullptr, object(again));
      EXPECT_EQ(countBefore, count());
      ASSERT_EQ(0, giveBack(again));
    }
    // Each case ends with both pools released and the device reset with its profile, so the next
    // case starts with no entries and no refusal.
    ReleaseStagingTexturesIdleOrAll(0);
    ReleaseStagingSurfacesIdleOrAll(0);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Fixed);
  }
}

// Uploads on the extended device, whose graphics' textures are filled through staging textures.
class StagingUploadTest : public ScreenFixture {
 protected:
  // The extended profile is set before StartGraphics, and the assertion requires the extended
  // device to exist.
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(K_D3D9Profile::Ex);
    StartGraphics();
    ASSERT_NE(nullptr, D3D.DeviceEx);
  }
  // Unlike the pool fixture, this teardown checks only the live objects.
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }
};

// The staging texture of a graphic's uploads cannot be made again after a device loss: the next upload of that
// size and format gets a staging texture made anew, or fails with its log lines while the device still refuses.
TEST_F(StagingUploadTest, AnUploadAfterAStagingTextureWasRefusedAtRecoveryNeverUsesItsEmptyEntry) {
  struct Case {
    const char* name;
    bool stillRefused;
  };
  for (const Case& c : {Case{"made anew", false}, Case{"still refused", true}}) {
    SCOPED_TRACE(c.name);
    BaseImage picture{};
    ASSERT_EQ(0, CreateARGB8BaseImage(64, 64, &picture));
    // paint writes base XOR (x << 8 | y) into each pixel; for example, x = 2 and y = 3 give base ^
    // 0x203. Two different bases let the read-back tell the second upload from the first.
    auto paint = [&](std::uint32_t base) {
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          const std::uint32_t v = base ^ static_cast<std::uint32_t>(x << 8 | y);
          std::memcpy(picture.Pixels + y * picture.Pitch + x * 4, &v, 4);
        }
    };
    GraphicCreateParams params;
    InitializeGraphicCreateParams(&params, 32, 1, 0);
    const int graphic = CreateEmptyGraphic(&params, 64, 64, 0, 0, 0);
    ASSERT_GE(graphic, 0);
    const K_RECT whole = {0, 0, 64, 64};
    auto upload = [&] {
      return TransferImageToGraphic(&picture, 0, graphic, nullptr, nullptr, nullptr, &whole, 0, 0, 0, nullptr, 0, 0,
                                    0, 0);
    };
    paint(0xFF102030u);
    // The first upload leaves exactly one staging entry.
    ASSERT_EQ(0, upload());
    ASSERT_EQ(1, StagingPools.TextureCount);
    K_TestD3D9LoseDevices();
    // A single CreateTexture call is made to fail during recovery. The count of 0 that follows
    // shows that the failed call was the staging entry's re-creation.
    K_TestD3D9FailCall("CreateTexture", 1, K_D3DERR_OUTOFVIDEOMEMORY);
    ASSERT_EQ(0, RecoverLostDevice());
    ASSERT_NE(nullptr, D3D.Device);
    EXPECT_EQ(0, StagingPools.TextureCount);
    const std::size_t logBefore = LogText().size();
    paint(0xFF405060u);
    // With the format refused, the upload fails with -1 and logs the staging failure and a second
    // line. The new part of the log is printed when the check fails.
    if (c.stillRefused) {
      K_TestD3D9RefuseFormat(K_D3DFMT_A8R8G8B8, K_D3DUSAGE_DYNAMIC);
      EXPECT_EQ(-1, upload());
      EXPECT_EQ("", FirstMissing({"メモリテクスチャの作成に失敗しました  エラーコード:0x8876086c SizeX:64 SizeY:64 Format:21 ",
                                  "ミップマップテクスチャ用のメモリサーフェスの取得に失敗しました\n"}))
          << LogText().substr(logBefore);
    } else {
      // Otherwise the upload succeeds, and level 0 of the first tile must hold exactly the second
      // pattern in every texel.
      ASSERT_EQ(0, upload());
      GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
      ASSERT_NE(nullptr, record);
      const std::vector<std::uint32_t> texels =
          ReadTextureLevel(static_cast<K_IDirect3DTexture9*>(record->Store->Tiles[0].Texture), 0);
      ASSERT_EQ(64u * 64u, texels.size());
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          ASSERT_EQ(0xFF405060u ^ static_cast<std::uint32_t>(x << 8 | y), texels[y * 64 + x]) << x << "," << y;
    }
    // The graphic, the picture and the staging entries are released, and the device is reset to
    // the extended profile before the next case.
    DeleteGraphic(graphic);
    ReleaseBaseImage(&picture);
    ReleaseStagingTexturesIdleOrAll(0);
    K_TestD3D9Reset();
    K_TestD3D9SetProfile(K_D3D9Profile::Ex);
  }
}

// A load that makes, fills, reaches and locks device objects through the posting wrappers; what it got is checked
// on the main thread.
struct PostedObjects {
  // Holds one result for each HRESULT-returning call, in call order. The buffer results start at
  // -2 so that an unrun call shows.
  K_HRESULT Results[16];
  int VertexBufferMade = -2, IndexBufferMade = -2;
  K_IDirect3DCubeTexture9* Cube = nullptr;
  K_IDirect3DSurface9* Face = nullptr;
  K_IDirect3DSurface9* Depth = nullptr;
  K_IDirect3DSurface9* Target = nullptr;
  K_IDirect3DTexture9* Source = nullptr;
  K_IDirect3DTexture9* Destination = nullptr;
  K_IDirect3DSurface9* Level = nullptr;
  K_IDirect3DVertexBuffer9* Vertices = nullptr;
  K_IDirect3DIndexBuffer9* Indices = nullptr;
};
// Written by the loader thread and read by the test afterwards. The test resets it before queueing
// the load.
PostedObjects posted;

// Writes the first four bytes of a locked rectangle.
void Write32(const K_D3DLOCKED_RECT& locked, std::uint32_t value) { std::memcpy(locked.pBits, &value, 4); }

// Every call passes 1 as its last argument, so it is posted to the main thread. The writes between
// each lock and its unlock happen on the loader thread.
int PostingLoad(AsyncLoadRequest*) {
  PostedObjects& o = posted;
  K_HRESULT* r = o.Results;
  K_D3DLOCKED_RECT locked{};
  *r++ = CreateCubeTextureOnMainThread(8, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &o.Cube, 1);
  *r++ = GetCubeMapSurfaceOnMainThread(o.Cube, K_D3DCUBEMAP_FACE_NEGATIVE_X, 0, &o.Face, 1);
  *r++ = LockCubeTextureOnMainThread(o.Cube, K_D3DCUBEMAP_FACE_NEGATIVE_X, 0, &locked, nullptr, 0, 1);
  Write32(locked, 0x11223344u);
  *r++ = UnlockCubeTextureOnMainThread(o.Cube, K_D3DCUBEMAP_FACE_NEGATIVE_X, 0, 1);
  *r++ = CreateDepthStencilSurfaceOnMainThread(16, 16, K_D3DFMT_D16, K_D3DMULTISAMPLE_NONE, 0, 0, &o.Depth, 1);
  *r++ = CreateRenderTargetOnMainThread(4, 4, K_D3DFMT_X8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, 1, &o.Target, 1);
  // ColorFillOnMainThread returns no result, so it takes no slot in Results.
  ColorFillOnMainThread(o.Target, nullptr, 0x00ABCDEFu, 1);
  *r++ = CreateTextureOnMainThread(4, 4, 1, K_D3DUSAGE_DYNAMIC, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &o.Source,
                                   1);
  *r++ = LockTextureOnMainThread(o.Source, 0, &locked, nullptr, 0, 1);
  Write32(locked, 0x55667788u);
  *r++ = UnlockTextureOnMainThread(o.Source, 0, 1);
  *r++ = CreateTextureOnMainThread(4, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &o.Destination, 1);
  *r++ = UpdateTextureOnMainThread(o.Source, o.Destination, 1);
  *r++ = GetSurfaceLevelOnMainThread(o.Destination, 0, &o.Level, 1);
  // The buffer wrappers return an int, with 0 for success, rather than an HRESULT, so their
  // results are kept apart from Results.
  o.VertexBufferMade = CreateVertexBufferOnMainThread(64, 0, 0, K_D3DPOOL_SYSTEMMEM, &o.Vertices, 1);
  o.IndexBufferMade = CreateIndexBufferOnMainThread(64, 0, K_D3DFMT_INDEX16, K_D3DPOOL_SYSTEMMEM, &o.Indices, 1);
  void* data = nullptr;
  *r++ = LockBufferOnMainThread(o.Vertices, 4, 4, &data, 0, 1);
  std::memset(data, 0x5A, 4);
  UnlockBufferOnMainThread(o.Vertices, 1);
  *r++ = LockBufferOnMainThread(o.Indices, 0, 0, &data, 0, 1);
  std::memset(data, 0xA5, 2);
  UnlockBufferOnMainThread(o.Indices, 1);
  return 0;
}

TEST_F(StagingPoolTest, TheDeviceCallsOfLoadingPathsArePostedFromLoaderThreads) {
  // Clears whatever an earlier run left in the shared record.
  posted = PostedObjects{};
  AsyncLoadRequest* request = AllocateAsyncLoadRequest(0);
  ASSERT_NE(nullptr, request);
  request->Function = PostingLoad;
  ASSERT_EQ(0, QueueAsyncLoadRequest(request));
  while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  PostedObjects& o = posted;
  // Checks the HRESULT of each posted call.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(K_D3D_OK, o.Results[i]) << "call " << i;
  EXPECT_EQ(0, o.VertexBufferMade);
  EXPECT_EQ(0, o.IndexBufferMade);
  K_D3DSURFACE_DESC desc{};
  ASSERT_NE(nullptr, o.Depth);
  o.Depth->GetDesc(&desc);
  EXPECT_EQ(K_D3DFMT_D16, desc.Format);
  // What the loader thread wrote and filled is in the objects.
  K_D3DLOCKED_RECT locked{};
  // first locks, copies four bytes and unlocks. If the lock fails it returns 0, so the failure
  // shows up as a mismatch.
  auto first = [&](auto lock, auto unlock) {
    std::uint32_t v = 0;
    if (K_SUCCEEDED(lock())) {
      std::memcpy(&v, locked.pBits, 4);
      unlock();
    }
    return v;
  };
  EXPECT_EQ(0x11223344u, first([&] { return o.Face->LockRect(&locked, nullptr, 0); }, [&] { o.Face->UnlockRect(); }));
  // The mask drops the top byte, which the X8R8G8B8 format leaves undefined.
  EXPECT_EQ(0xABCDEFu, first([&] { return o.Target->LockRect(&locked, nullptr, 0); },
                             [&] { o.Target->UnlockRect(); }) & 0xFFFFFF);
  ASSERT_NE(nullptr, o.Level);
  // UpdateTexture must have carried the source's first texel into the destination.
  const std::vector<std::uint32_t> updated = ReadTextureLevel(o.Destination, 0);
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(0x55667788u, updated[0]);
  void* data = nullptr;
  // Called with 0 on the main thread, the lock runs directly. The vertex check reads at offset 4,
  // where the loader wrote.
  ASSERT_EQ(K_D3D_OK, LockBufferOnMainThread(o.Vertices, 0, 0, &data, 0, 0));
  EXPECT_EQ(0x5A5A5A5Au, *reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(data) + 4));
  UnlockBufferOnMainThread(o.Vertices, 0);
  ASSERT_EQ(K_D3D_OK, LockBufferOnMainThread(o.Indices, 0, 0, &data, 0, 0));
  EXPECT_EQ(0xA5A5u, *static_cast<std::uint16_t*>(data));
  UnlockBufferOnMainThread(o.Indices, 0);
  // The surfaces come before the textures they were taken from. Null pointers are skipped.
  for (K_IUnknown* object : std::initializer_list<K_IUnknown*>{o.Level, o.Face, o.Cube, o.Depth, o.Target,
                                                               o.Source, o.Destination, o.Vertices, o.Indices})
    if (object != nullptr) ReleaseOnMainThread(object, 0);
}

TEST_F(StagingPoolTest, WithoutADeviceTheCreatingWrappersRefuse) {
  // After the device is released, each creating wrapper must refuse without making an object.
  ReleaseDeviceOnDeactivate();
  ASSERT_EQ(nullptr, D3D.Device);
  K_IDirect3DCubeTexture9* cube = nullptr;
  K_IDirect3DSurface9* surface = nullptr;
  K_IDirect3DVertexShader9* vertexShader = nullptr;
  K_IDirect3DPixelShader9* pixelShader = nullptr;
  K_IDirect3DVertexBuffer9* vertices = nullptr;
  K_IDirect3DIndexBuffer9* indices = nullptr;
  // A one-token code array, passed only so that the shader wrappers have an argument.
  const K_DWORD noCode[1] = {0x0000FFFF};
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            CreateCubeTextureOnMainThread(8, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &cube, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL,
            CreateDepthStencilSurfaceOnMainThread(8, 8, K_D3DFMT_D16, K_D3DMULTISAMPLE_NONE, 0, 0, &surface, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, CreateVertexShaderOnMainThread(noCode, &vertexShader, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, CreatePixelShaderOnMainThread(noCode, &pixelShader, 1));
  // The buffer wrappers signal their refusal with -1 rather than an HRESULT.
  EXPECT_EQ(-1, CreateVertexBufferOnMainThread(64, 0, 0, K_D3DPOOL_DEFAULT, &vertices, 1));
  EXPECT_EQ(-1, CreateIndexBufferOnMainThread(64, 0, K_D3DFMT_INDEX16, K_D3DPOOL_DEFAULT, &indices, 1));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, UpdateTextureOnMainThread(nullptr, nullptr, 1));
  ColorFillOnMainThread(nullptr, nullptr, 0, 1);  // nothing to fill, and no call
  // A refused call leaves each output pointer null.
  EXPECT_EQ(nullptr, cube);
  EXPECT_EQ(nullptr, surface);
  EXPECT_EQ(nullptr, vertices);
  EXPECT_EQ(nullptr, indices);
  // The device is made again, so the teardown runs with a device in place.
  ASSERT_EQ(0, RecoverLostDevice());
}

}  // namespace
