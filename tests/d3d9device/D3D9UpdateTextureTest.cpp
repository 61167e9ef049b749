// UpdateTexture with volume textures: a system-memory volume goes into a default-pool one of the same format level
// for level (the destination's top level from the source level of its size), every slice whole; a volume with a
// texture of another kind, the wrong pools, another format, missing levels or a locked level is refused with the
// destination left as it was.
#include <functional>
#include <vector>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

// These are the arguments CreateVolumeTexture takes. A `levels` of 0 asks for the full chain, for
// example 8x8x4 gives four levels: 8x8x4, 4x4x2, 2x2x1 and 1x1x1.
struct VolumeSpec {
  K_UINT width, height, depth, levels;
  K_DWORD usage;
  K_D3DFORMAT format;
  K_D3DPOOL pool;
};

// Two bytes for R5G6B5 and four for the 32-bit formats these tests use.
K_UINT TexelBytes(K_D3DFORMAT format) { return format == K_D3DFMT_R5G6B5 ? 2 : 4; }

// The byte at (x byte, y, z) of level `level` in a volume filled with pattern `seed`.
K_BYTE PatternByte(int seed, K_UINT level, K_UINT x, K_UINT y, K_UINT z) {
  // The level takes part, so a level copied into the wrong destination level mismatches. Example:
  // seed 1, level 0 and (0, 0, 0) give 31 + 1 = 32. Seeds 1 and 2 differ by 31 in every byte (mod
  // 256), so no byte can match both.
  return static_cast<K_BYTE>(seed * 31 + level * 59 + x * 7 + y * 13 + z * 101 + 1);
}

// Objects from Make, MakeTexture and MakeCube are kept in `made_` and released in TearDown, before
// the base class's TearDown runs.
class VolumeTestBase : public DeviceTest {
 protected:
  void TearDown() override {
    for (K_IUnknown* o : made_) o->Release();
    made_.clear();
    DeviceTest::TearDown();
  }

  // The volume is recorded in `made_` so a test need not release it. On failure the result is null
  // and nothing is recorded.
  K_IDirect3DVolumeTexture9* Make(const VolumeSpec& s) {
    K_IDirect3DVolumeTexture9* v = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateVolumeTexture(s.width, s.height, s.depth, s.levels, s.usage, s.format, s.pool,
                                                    &v, nullptr));
    if (v != nullptr) made_.push_back(v);
    return v;
  }
  K_IDirect3DTexture9* MakeTexture(K_D3DPOOL pool) {
    K_IDirect3DTexture9* t = nullptr;
    // Default-pool textures are made dynamic so that they can be locked.
    const K_DWORD usage = pool == K_D3DPOOL_DEFAULT ? K_D3DUSAGE_DYNAMIC : 0;
    EXPECT_EQ(K_D3D_OK, device->CreateTexture(8, 8, 1, usage, K_D3DFMT_X8R8G8B8, pool, &t, nullptr));
    if (t != nullptr) made_.push_back(t);
    return t;
  }
  K_IDirect3DCubeTexture9* MakeCube(K_D3DPOOL pool) {
    K_IDirect3DCubeTexture9* t = nullptr;
    const K_DWORD usage = pool == K_D3DPOOL_DEFAULT ? K_D3DUSAGE_DYNAMIC : 0;
    EXPECT_EQ(K_D3D_OK, device->CreateCubeTexture(8, 1, usage, K_D3DFMT_X8R8G8B8, pool, &t, nullptr));
    if (t != nullptr) made_.push_back(t);
    return t;
  }

  // Writes (or with `check`, compares) every texel byte of every level of a lockable volume against the pattern
  // `seed`, the levels of the pattern starting at `firstLevel`; the count of wrong bytes.
  static int Pattern(K_IDirect3DVolumeTexture9* v, int seed, K_UINT firstLevel, bool check) {
    int wrong = 0;
    for (K_UINT level = 0; level < v->GetLevelCount(); ++level) {
      K_D3DVOLUME_DESC d{};
      EXPECT_EQ(K_D3D_OK, v->GetLevelDesc(level, &d));
      K_D3DLOCKED_BOX box{};
      EXPECT_EQ(K_D3D_OK, v->LockBox(level, &box, nullptr, check ? K_D3DLOCK_READONLY : 0));
      // A failed lock returns -1. Every caller expects 0 or a success, so the failure shows.
      if (box.pBits == nullptr) return -1;
      // Only texel bytes are touched, never the pitch padding. For example, width 5 of R5G6B5 is
      // 10 bytes, while RowPitch may be larger.
      const K_UINT rowBytes = d.Width * TexelBytes(d.Format);
      for (K_UINT z = 0; z < d.Depth; ++z)
        for (K_UINT y = 0; y < d.Height; ++y) {
          // Slices are SlicePitch apart and rows RowPitch apart; neither pitch is assumed to equal
          // the packed size.
          K_BYTE* row = static_cast<K_BYTE*>(box.pBits) + z * box.SlicePitch + y * box.RowPitch;
          for (K_UINT x = 0; x < rowBytes; ++x) {
            // A negative seed expects zero bytes, which is how the tests check that a fresh
            // destination received nothing. Destination level `level` is compared with the pattern
            // of source level firstLevel + level.
            const K_BYTE want = seed < 0 ? 0 : PatternByte(seed, firstLevel + level, x, y, z);
            // Every wrong byte is counted, but only the first three are reported.
            if (!check) row[x] = want;
            else if (row[x] != want && ++wrong <= 3)
              ADD_FAILURE() << "level " << level << " byte " << x << "," << y << "," << z << ": " << int(row[x])
                            << " instead of " << int(want);
          }
        }
      v->UnlockBox(level);
    }
    return wrong;
  }

  std::vector<K_IUnknown*> made_;
};

using UpdateTextureVolumeTest = VolumeTestBase;

TEST_F(UpdateTextureVolumeTest, ASystemMemoryVolumeGoesIntoADefaultPoolVolumeLevelForLevel) {
  MakeDevice();
  // The destinations are dynamic so they can be locked and read back.
  const K_DWORD dyn = K_D3DUSAGE_DYNAMIC;
  struct Case {
    const char* name;
    VolumeSpec source, destination;
    K_UINT firstLevel;  // the source level the destination's top level takes
  };
  // Example: the 16x16x8 source has levels 16, 8, 4, 2 and 1. The 8x8x4 destination matches source
  // level 1, so its two levels are checked against source levels 1 and 2 (firstLevel 1).
  const Case cases[] = {
      {"one level", {8, 4, 3, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM},
       {8, 4, 3, 1, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, 0},
      {"every level of the chain", {8, 8, 4, 0, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM},
       {8, 8, 4, 0, dyn, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT}, 0},
      {"odd sizes of a 16-bit format (rows and slices padded)", {5, 3, 7, 3, 0, K_D3DFMT_R5G6B5, K_D3DPOOL_SYSTEMMEM},
       {5, 3, 7, 3, dyn, K_D3DFMT_R5G6B5, K_D3DPOOL_DEFAULT}, 0},
      {"a smaller destination takes the source level of its size", {16, 16, 8, 5, 0, K_D3DFMT_X8R8G8B8,
                                                                    K_D3DPOOL_SYSTEMMEM},
       {8, 8, 4, 2, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, 1},
      {"fewer destination levels than the source's", {4, 4, 4, 3, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM},
       {4, 4, 4, 1, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, 0},
      // Large levels with rows and slices of odd sizes: every slice arrives, padded rows too.
      {"a large level", {128, 64, 67, 2, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM},
       {128, 64, 67, 2, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, 0},
      {"a large level of odd sizes", {131, 61, 77, 2, 0, K_D3DFMT_R5G6B5, K_D3DPOOL_SYSTEMMEM},
       {131, 61, 77, 1, dyn, K_D3DFMT_R5G6B5, K_D3DPOOL_DEFAULT}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_IDirect3DVolumeTexture9* source = Make(c.source);
    K_IDirect3DVolumeTexture9* destination = Make(c.destination);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, destination);
    ASSERT_EQ(0, Pattern(source, 1, 0, false));
    ASSERT_EQ(K_D3D_OK, device->UpdateTexture(source, destination));
    EXPECT_EQ(0, Pattern(destination, 1, c.firstLevel, true));
    // A second upload replaces the whole of every level, not only what changed.
    ASSERT_EQ(0, Pattern(source, 2, 0, false));
    ASSERT_EQ(K_D3D_OK, device->UpdateTexture(source, destination));
    EXPECT_EQ(0, Pattern(destination, 2, c.firstLevel, true));
  }
  // A destination that cannot be locked (the usual one) is taken as well.
  K_IDirect3DVolumeTexture9* source = Make({4, 4, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM});
  // Without dynamic usage this destination cannot be locked, so only the call's result is checked.
  K_IDirect3DVolumeTexture9* plain = Make({4, 4, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT});
  EXPECT_EQ(K_D3D_OK, device->UpdateTexture(source, plain));
}

// Whatever is done to either side after an upload (rewritten, uploaded again or elsewhere, released), each keeps
// reading what it should.
TEST_F(UpdateTextureVolumeTest, AfterAnUploadEitherSideChangedOrReleasedLeavesTheOtherAsItWas) {
  MakeDevice();
  using Volume = K_IDirect3DVolumeTexture9*;
  // Two levels of a 16-bit format, rows and slices padded.
  const VolumeSpec systemMemory{9, 5, 6, 2, 0, K_D3DFMT_R5G6B5, K_D3DPOOL_SYSTEMMEM};
  const VolumeSpec defaultPool{9, 5, 6, 2, K_D3DUSAGE_DYNAMIC, K_D3DFMT_R5G6B5, K_D3DPOOL_DEFAULT};
  // Volumes made here are not kept in `made_`, so the test releases them itself and checks that
  // each count reaches zero.
  auto make = [&](const VolumeSpec& v) {
    Volume made = nullptr;
    EXPECT_EQ(K_D3D_OK, device->CreateVolumeTexture(v.width, v.height, v.depth, v.levels, v.usage, v.format, v.pool,
                                                    &made, nullptr));
    return made;
  };
  auto rewrite = [](Volume v, int seed) { ASSERT_EQ(0, Pattern(v, seed, 0, false)); };
  // The pointer is nulled through the reference, so the checks after `then` skip a released side.
  auto release = [](Volume& v) {
    EXPECT_EQ(0u, v->Release());
    v = nullptr;
  };
  // All three lambdas assert inside themselves. A failure returns only from the lambda, and the
  // test goes on.
  auto upload = [&](Volume from, Volume into) { ASSERT_EQ(K_D3D_OK, device->UpdateTexture(from, into)); };
  struct Case {
    const char* name;
    // After the upload of seed 1 from the source into the destination; `second` is another default-pool volume.
    std::function<void(Volume& source, Volume& destination, Volume second)> then;
    int sourceSeed, destinationSeed, secondSeed;  // what each holds at the end (-1: released, or zero for `second`)
  };
  // `second` is checked even when nothing was uploaded into it. A seed of -1 then expects it still
  // all zero.
  const Case cases[] = {
      {"nothing more", [](Volume&, Volume&, Volume) {}, 1, 1, -1},
      {"the source rewritten", [&](Volume& s, Volume&, Volume) { rewrite(s, 2); }, 2, 1, -1},
      {"the destination rewritten", [&](Volume&, Volume& d, Volume) { rewrite(d, 2); }, 1, 2, -1},
      {"the source released", [&](Volume& s, Volume&, Volume) { release(s); }, -1, 1, -1},
      {"the destination released, the source rewritten",
       [&](Volume& s, Volume& d, Volume) {
         release(d);
         rewrite(s, 2);
       },
       2, -1, -1},
      {"the source rewritten and uploaded again, then rewritten once more",
       [&](Volume& s, Volume& d, Volume) {
         rewrite(s, 2);
         upload(s, d);
         rewrite(s, 3);
       },
       3, 2, -1},
      {"the source uploaded into a second volume too, then rewritten",
       [&](Volume& s, Volume&, Volume second) {
         upload(s, second);
         rewrite(s, 2);
       },
       2, 1, 1},
      {"the source uploaded into a second volume too and released, the second rewritten",
       [&](Volume& s, Volume&, Volume second) {
         upload(s, second);
         release(s);
         rewrite(second, 2);
       },
       -1, 1, 2},
      {"another source uploaded into the destination, then rewritten",
       [&](Volume&, Volume& d, Volume) {
         Volume other = make(systemMemory);
         ASSERT_NE(nullptr, other);
         rewrite(other, 2);
         upload(other, d);
         rewrite(other, 3);
         release(other);
       },
       1, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume source = make(systemMemory);
    Volume destination = make(defaultPool);
    // `second` comes from Make and is released in TearDown, unlike the two volumes above.
    Volume second = Make(defaultPool);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, destination);
    ASSERT_NE(nullptr, second);
    rewrite(source, 1);
    upload(source, destination);
    c.then(source, destination, second);
    // A released side is skipped. Otherwise it must still hold its pattern, from level 0.
    if (c.sourceSeed >= 0) {
      ASSERT_NE(nullptr, source);
      EXPECT_EQ(0, Pattern(source, c.sourceSeed, 0, true)) << "the source";
    }
    if (c.destinationSeed >= 0) {
      ASSERT_NE(nullptr, destination);
      EXPECT_EQ(0, Pattern(destination, c.destinationSeed, 0, true)) << "the destination";
    }
    EXPECT_EQ(0, Pattern(second, c.secondSeed, 0, true)) << "the second volume";
    // Each surviving volume must reach zero, so nothing still holds a reference from an earlier
    // upload.
    if (source != nullptr) EXPECT_EQ(0u, source->Release());
    if (destination != nullptr) EXPECT_EQ(0u, destination->Release());
  }
}

TEST_F(UpdateTextureVolumeTest, MismatchedKindsPoolsFormatsLevelsAndLocksAreRefusedWithNothingCopied) {
  MakeDevice();
  const K_DWORD dyn = K_D3DUSAGE_DYNAMIC;
  const VolumeSpec systemMemory{8, 8, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM};
  const VolumeSpec defaultPool{8, 8, 4, 1, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT};
  struct Case {
    const char* name;
    VolumeSpec source, destination;
    int lockSource, lockDestination;  // the level held locked during the call, -1 none
  };
  // Several cases turn on level matching. In "no source level of the destination's depth", the one
  // 8x8x4 source level fits no 8x8x2 destination. In "fewer source levels", the destination's
  // second level (4x4x2) has no source level.
  const Case cases[] = {
      {"a default-pool source", defaultPool, defaultPool, -1, -1},
      {"a managed source", {8, 8, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED}, defaultPool, -1, -1},
      {"a system-memory destination", systemMemory, {8, 8, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM}, -1, -1},
      {"a managed destination", systemMemory, {8, 8, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED}, -1, -1},
      {"another format", {8, 8, 4, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM}, defaultPool, -1, -1},
      {"no source level of the destination's depth", systemMemory,
       {8, 8, 2, 1, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, -1, -1},
      {"a destination larger than the source", {4, 4, 2, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM}, defaultPool,
       -1, -1},
      {"fewer source levels than the destination's", systemMemory,
       {8, 8, 4, 2, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, -1, -1},
      {"a locked source level", {8, 8, 4, 2, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM},
       {8, 8, 4, 2, dyn, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT}, 1, -1},
      {"a locked destination level", systemMemory, defaultPool, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_IDirect3DVolumeTexture9* source = Make(c.source);
    K_IDirect3DVolumeTexture9* destination = Make(c.destination);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, destination);
    ASSERT_EQ(0, Pattern(source, 3, 0, false));
    // One box serves both locks; only the locks matter, not their contents.
    K_D3DLOCKED_BOX box{};
    if (c.lockSource >= 0) {
      ASSERT_EQ(K_D3D_OK, source->LockBox(c.lockSource, &box, nullptr, 0));
    }
    if (c.lockDestination >= 0) {
      ASSERT_EQ(K_D3D_OK, destination->LockBox(c.lockDestination, &box, nullptr, 0));
    }
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(source, destination));
    // Unlocking after the call lets Pattern lock the destination below.
    if (c.lockSource >= 0) source->UnlockBox(c.lockSource);
    if (c.lockDestination >= 0) destination->UnlockBox(c.lockDestination);
    // Only destinations that can be locked are read. A seed of -1 expects them still all zero.
    if (c.destination.pool != K_D3DPOOL_DEFAULT || (c.destination.usage & dyn) != 0) {
      EXPECT_EQ(0, Pattern(destination, -1, 0, true)) << "the refused call copied something";
    }
  }
  // A volume goes only into a volume, and only a volume into one.
  K_IDirect3DVolumeTexture9* volumeSource = Make(systemMemory);
  K_IDirect3DVolumeTexture9* volumeDestination = Make(defaultPool);
  struct KindCase {
    const char* name;
    K_IDirect3DBaseTexture9 *source, *destination;
  };
  // The textures and cubes made here are kept in `made_` and released at TearDown.
  const KindCase kinds[] = {
      {"volume into a texture", volumeSource, MakeTexture(K_D3DPOOL_DEFAULT)},
      {"texture into a volume", MakeTexture(K_D3DPOOL_SYSTEMMEM), volumeDestination},
      {"volume into a cube texture", volumeSource, MakeCube(K_D3DPOOL_DEFAULT)},
      {"cube texture into a volume", MakeCube(K_D3DPOOL_SYSTEMMEM), volumeDestination},
      {"a volume into itself", volumeDestination, volumeDestination},
      {"no source", nullptr, volumeDestination},
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(c.source, c.destination));
  }
  // After every refused call, the shared destination must still be all zero.
  EXPECT_EQ(0, Pattern(volumeDestination, -1, 0, true));
  // A volume of another device is refused too.
  K_IDirect3DDevice9* other = nullptr;
  K_D3DPRESENT_PARAMETERS p = Windowed();
  // A second device on the same window gives a system-memory volume that belongs to another
  // device.
  ASSERT_EQ(K_D3D_OK, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, &other));
  K_IDirect3DVolumeTexture9* foreign = nullptr;
  ASSERT_EQ(K_D3D_OK, other->CreateVolumeTexture(8, 8, 4, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &foreign,
                                                 nullptr));
  EXPECT_EQ(K_D3DERR_INVALIDCALL, device->UpdateTexture(foreign, volumeDestination));
  foreign->Release();
  // With its volume released, the other device must hold no other reference.
  EXPECT_EQ(0u, other->Release());
}

}  // namespace
