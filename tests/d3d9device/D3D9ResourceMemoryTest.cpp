// The memory of the device's resources: small ones and those of 2 MB or more, which are mapped on their own, are
// zero when made, hold what is written anywhere in them, and never share bytes with another resource.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

// Large blocks freed and made again (the device may hand a freed block's memory to the next one of its size) start
// zero however the last one left them.
TEST_F(ResourceMemoryTest, LargeResourcesMadeAgainAfterAReleaseStartZero) {
  MakeDevice();
  const Case cases[] = {
      {"a 1024x1024 texture (4 MB)", [](K_IDirect3DDevice9* d) { return Texture(d, 1024); }},
      {"a 128x128x128 volume (8 MB)", [](K_IDirect3DDevice9* d) { return Volume(d, 128); }},
      {"a vertex buffer of 2 MB and 3 bytes", [](K_IDirect3DDevice9* d) { return Buffer(d, (2u << 20) + 3); }},
  };
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Locked made = c.make(device);
      ASSERT_NE(nullptr, made.Bytes);
      EXPECT_TRUE(AllZero(made));
      for (K_SIZE_T r = 0; r < made.Rows; ++r) std::memset(made.Row(r), 0xA5, made.RowBytes);
      made.Unlock();
      EXPECT_EQ(0u, made.Release());
    }
}

}  // namespace
