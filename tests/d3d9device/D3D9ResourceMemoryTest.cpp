// The memory of the device's resources, small and large (those of 2 MB or more mapped on their own with large pages,
// or from the heap with that switched off; under the address checker always from the heap): zero when made (a
// render target wherever its first use does not write it), holding what is written anywhere in it, and never sharing
// bytes with another resource.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "D3D9DeviceFixture.h"

using namespace d3d9device;

namespace {

using ResourceMemoryTest = DeviceTest;

// A resource's bytes while it is locked, and how to end the lock and release it.
struct Locked {
  K_BYTE* Bytes = nullptr;
  K_SIZE_T Pitch = 0;  // bytes of a row
  K_SIZE_T RowBytes = 0;
  K_SIZE_T Rows = 0;  // rows of every slice together
  K_SIZE_T SlicePitch = 0;
  K_SIZE_T RowsPerSlice = 0;
  std::function<void()> Unlock;
  std::function<K_ULONG()> Release;
  K_BYTE* Row(K_SIZE_T r) const { return Bytes + (r / RowsPerSlice) * SlicePitch + (r % RowsPerSlice) * Pitch; }
};

struct Case {
  const char* name;
  std::function<Locked(K_IDirect3DDevice9*)> make;
};

Locked Texture(K_IDirect3DDevice9* device, K_UINT side) {
  K_IDirect3DTexture9* texture = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateTexture(side, side, 1, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &texture, nullptr));
  if (texture == nullptr) return {};
  K_D3DLOCKED_RECT rect{};
  EXPECT_EQ(K_D3D_OK, texture->LockRect(0, &rect, nullptr, 0));
  return {static_cast<K_BYTE*>(rect.pBits), static_cast<K_SIZE_T>(rect.Pitch), K_SIZE_T(side) * 4, side, 0, side,
          [=] { texture->UnlockRect(0); }, [=] { return texture->Release(); }};
}

Locked Volume(K_IDirect3DDevice9* device, K_UINT side) {
  K_IDirect3DVolumeTexture9* volume = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateVolumeTexture(side, side, side, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM,
                                                  &volume, nullptr));
  if (volume == nullptr) return {};
  K_D3DLOCKED_BOX box{};
  EXPECT_EQ(K_D3D_OK, volume->LockBox(0, &box, nullptr, 0));
  return {static_cast<K_BYTE*>(box.pBits),
          static_cast<K_SIZE_T>(box.RowPitch),
          K_SIZE_T(side) * 4,
          K_SIZE_T(side) * side,
          static_cast<K_SIZE_T>(box.SlicePitch),
          side,
          [=] { volume->UnlockBox(0); },
          [=] { return volume->Release(); }};
}

Locked Buffer(K_IDirect3DDevice9* device, K_UINT bytes) {
  K_IDirect3DVertexBuffer9* buffer = nullptr;
  EXPECT_EQ(K_D3D_OK, device->CreateVertexBuffer(bytes, 0, 0, K_D3DPOOL_MANAGED, &buffer, nullptr));
  if (buffer == nullptr) return {};
  void* data = nullptr;
  EXPECT_EQ(K_D3D_OK, buffer->Lock(0, 0, &data, 0));
  return {static_cast<K_BYTE*>(data), bytes, bytes, 1, 0, 1, [=] { buffer->Unlock(); },
          [=] { return buffer->Release(); }};
}

bool AllZero(const Locked& l) {
  for (K_SIZE_T r = 0; r < l.Rows; ++r) {
    const K_BYTE* row = l.Row(r);
    if (std::any_of(row, row + l.RowBytes, [](K_BYTE b) { return b != 0; })) return false;
  }
  return true;
}

TEST_F(ResourceMemoryTest, SmallAndLargeResourcesStartZeroAndKeepEveryByteApart) {
  MakeDevice();
  const Case cases[] = {
      {"a 1x1 texture", [](K_IDirect3DDevice9* d) { return Texture(d, 1); }},
      {"a 256x256 texture (256 KB)", [](K_IDirect3DDevice9* d) { return Texture(d, 256); }},
      {"a 724x724 texture (just under 2 MB)", [](K_IDirect3DDevice9* d) { return Texture(d, 724); }},
      {"a 1024x1024 texture (4 MB)", [](K_IDirect3DDevice9* d) { return Texture(d, 1024); }},
      {"a 128x128x128 volume (8 MB)", [](K_IDirect3DDevice9* d) { return Volume(d, 128); }},
      {"a vertex buffer of 2 MB and 3 bytes", [](K_IDirect3DDevice9* d) { return Buffer(d, (2u << 20) + 3); }},
  };
  for (const bool largePages : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (largePages ? ", large pages" : ", from the heap"));
    K_TestD3D9SetLargePages(largePages);
    // Two at once: writing every byte of one leaves the other zero; each reads back what was written.
    Locked first = c.make(device);
    Locked second = c.make(device);
    ASSERT_NE(nullptr, first.Bytes);
    ASSERT_NE(nullptr, second.Bytes);
    EXPECT_TRUE(AllZero(first));
    EXPECT_TRUE(AllZero(second));
    for (K_SIZE_T r = 0; r < first.Rows; ++r)
      for (K_SIZE_T i = 0; i < first.RowBytes; ++i) first.Row(r)[i] = static_cast<K_BYTE>(r * 7 + i + 1);
    EXPECT_TRUE(AllZero(second));
    int wrong = 0;
    for (K_SIZE_T r = 0; r < first.Rows; ++r)
      for (K_SIZE_T i = 0; i < first.RowBytes; ++i)
        if (first.Row(r)[i] != static_cast<K_BYTE>(r * 7 + i + 1)) ++wrong;
    EXPECT_EQ(0, wrong);
    first.Unlock();
    second.Unlock();
    EXPECT_EQ(0u, second.Release());
    EXPECT_EQ(0u, first.Release());
  }
}

// Large blocks freed and made again (a freed block's memory may go to the next one of its size) start zero however
// the last one left them.
TEST_F(ResourceMemoryTest, LargeResourcesMadeAgainAfterAReleaseStartZero) {
  MakeDevice();
  const Case cases[] = {
      {"a 1024x1024 texture (4 MB)", [](K_IDirect3DDevice9* d) { return Texture(d, 1024); }},
      {"a 128x128x128 volume (8 MB)", [](K_IDirect3DDevice9* d) { return Volume(d, 128); }},
      {"a vertex buffer of 2 MB and 3 bytes", [](K_IDirect3DDevice9* d) { return Buffer(d, (2u << 20) + 3); }},
  };
  for (int round = 0; round < 4; ++round)
    for (const Case& c : cases) {
      // The memory's source alternates: a block from the heap may reuse what a mapping's user left, and back.
      K_TestD3D9SetLargePages(round % 2 == 0);
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Locked made = c.make(device);
      ASSERT_NE(nullptr, made.Bytes);
      EXPECT_TRUE(AllZero(made));
      for (K_SIZE_T r = 0; r < made.Rows; ++r) std::memset(made.Row(r), 0xA5, made.RowBytes);
      made.Unlock();
      EXPECT_EQ(0u, made.Release());
    }
}

// A render target's memory may come from a freed block its last user wrote all over: whatever is done to a new one
// first (a lock, a read-back, a copy into part of it, a draw-free fill of part of it) finds zero wherever nothing was
// written, and a copy over the whole of it leaves exactly the copied pixels.
TEST_F(ResourceMemoryTest, RenderTargetsMadeAgainReadZeroWhereverTheirFirstUseDidNotWrite) {
  MakeDevice();
  struct Size {
    const char* name;
    K_UINT width, height;
  };
  const Size sizes[] = {{"64x48 (12 KB)", 64, 48}, {"1024x768 (3 MB)", 1024, 768}};
  enum class First { Lock, ReadBack, CopyIntoPart, FillPart, CopyOverWhole, CopyOverWholeFromStretch };
  const struct {
    const char* name;
    First first;
  } uses[] = {
      {"locked", First::Lock},
      {"read back", First::ReadBack},
      {"a copy into part", First::CopyIntoPart},
      {"a fill of part", First::FillPart},
      {"a copy over the whole", First::CopyOverWhole},
      {"a stretched copy over the whole", First::CopyOverWholeFromStretch},
  };
  // What the source of the copies holds at (x, y).
  const auto pattern = [](K_UINT x, K_UINT y) { return 0xFF000000u | ((y * 131u + x * 7u) & 0xFFFFFFu); };
  for (const Size& size : sizes)
    for (const auto& use : uses) {
      SCOPED_TRACE(std::string(size.name) + ", first " + use.name);
      const K_UINT w = size.width, h = size.height;
      // Several targets of the size written all over and released: their blocks are the ones free to be taken.
      for (int i = 0; i < 3; ++i) {
        K_IDirect3DSurface9* dirty = nullptr;
        ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(w, h, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_TRUE,
                                                       &dirty, nullptr));
        ASSERT_EQ(K_D3D_OK, device->ColorFill(dirty, nullptr, 0xA5C3E1F7u));
        EXPECT_EQ(0u, dirty->Release());
      }
      K_IDirect3DSurface9 *source = nullptr, *target = nullptr, *readBack = nullptr;
      ASSERT_EQ(K_D3D_OK, device->CreateRenderTarget(w, h, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, K_TRUE,
                                                     &target, nullptr));
      ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(w, h, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM,
                                                              &readBack, nullptr));
      // The source: a plain default-pool surface for same-size copies, twice the size for the stretched one.
      const bool stretch = use.first == First::CopyOverWholeFromStretch;
      const K_UINT sw = stretch ? w * 2 : w, sh = stretch ? h * 2 : h;
      K_IDirect3DSurface9* filler = nullptr;
      ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(sw, sh, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &filler,
                                                              nullptr));
      ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(sw, sh, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &source,
                                                              nullptr));
      K_D3DLOCKED_RECT locked{};
      ASSERT_EQ(K_D3D_OK, filler->LockRect(&locked, nullptr, 0));
      for (K_UINT y = 0; y < sh; ++y)
        for (K_UINT x = 0; x < sw; ++x)
          reinterpret_cast<K_DWORD*>(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch)[x] =
              pattern(stretch ? x / 2 : x, stretch ? y / 2 : y);
      filler->UnlockRect();
      ASSERT_EQ(K_D3D_OK, device->UpdateSurface(filler, nullptr, source, nullptr));

      // What the target must hold after its first use: zero, the pattern, or a rectangle of either.
      const K_RECT part{3, 2, static_cast<K_LONG>(w) - 5, static_cast<K_LONG>(h) / 2};
      std::function<K_DWORD(K_UINT, K_UINT)> expected = [](K_UINT, K_UINT) { return 0u; };
      const auto inPart = [part](K_UINT x, K_UINT y) {
        return static_cast<K_LONG>(x) >= part.left && static_cast<K_LONG>(x) < part.right &&
               static_cast<K_LONG>(y) >= part.top && static_cast<K_LONG>(y) < part.bottom;
      };
      bool readLocked = false;
      switch (use.first) {
        case First::Lock:
          readLocked = true;
          break;
        case First::ReadBack:
          break;
        case First::CopyIntoPart:
          ASSERT_EQ(K_D3D_OK, device->StretchRect(source, &part, target, &part, K_D3DTEXF_NONE));
          expected = [&](K_UINT x, K_UINT y) { return inPart(x, y) ? pattern(x, y) : 0u; };
          break;
        case First::FillPart:
          ASSERT_EQ(K_D3D_OK, device->ColorFill(target, &part, 0xFF123456u));
          expected = [&](K_UINT x, K_UINT y) { return inPart(x, y) ? 0xFF123456u : 0u; };
          break;
        case First::CopyOverWhole:
        case First::CopyOverWholeFromStretch:
          ASSERT_EQ(K_D3D_OK, device->StretchRect(source, nullptr, target, nullptr,
                                                  stretch ? K_D3DTEXF_POINT : K_D3DTEXF_NONE));
          expected = pattern;
          break;
      }
      K_D3DLOCKED_RECT read{};
      K_IDirect3DSurface9* readFrom = readLocked ? target : readBack;
      if (!readLocked) {
        ASSERT_EQ(K_D3D_OK, device->GetRenderTargetData(target, readBack));
      }
      ASSERT_EQ(K_D3D_OK, readFrom->LockRect(&read, nullptr, K_D3DLOCK_READONLY));
      int wrong = 0;
      for (K_UINT y = 0; y < h; ++y)
        for (K_UINT x = 0; x < w; ++x)
          if (reinterpret_cast<const K_DWORD*>(static_cast<const K_BYTE*>(read.pBits) + y * read.Pitch)[x] !=
              expected(x, y))
            ++wrong;
      readFrom->UnlockRect();
      EXPECT_EQ(0, wrong);
      EXPECT_EQ(0u, filler->Release());
      EXPECT_EQ(0u, source->Release());
      EXPECT_EQ(0u, readBack->Release());
      EXPECT_EQ(0u, target->Release());
    }
}


}  // namespace
