// The memory of the device's resources: small ones and those of 2 MB or more, which are mapped on their own, are
// zero when made, hold what is written anywhere in them, and never share bytes with another resource; memory made
// ready ahead is taken by the resources of its size with its pages in place.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

// Every page of `count` bytes from `bytes` is in memory (looked at before anything reads or writes them).
bool Resident(const K_BYTE* bytes, K_SIZE_T count) {
  const K_SIZE_T page = static_cast<K_SIZE_T>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
  const K_SIZE_T span = reinterpret_cast<std::uintptr_t>(bytes) + count - first;
  std::vector<unsigned char> in((span + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(first), span, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Sizes no other test here makes, so that no block another one freed can stand in for the prepared ones.
TEST_F(ResourceMemoryTest, ResourcesMadeOnMemoryPreparedAheadStartZeroWithTheirPagesInPlace) {
  MakeDevice();
  struct Sized {
    Case make;
    K_SIZE_T bytes;  // what the device keeps for it
  };
  const Sized cases[] = {
      {{"a 100x100x100 volume (4 MB)", [](K_IDirect3DDevice9* d) { return Volume(d, 100); }}, 400u * 100 * 100},
      {{"an 800x800 texture (2.5 MB)", [](K_IDirect3DDevice9* d) { return Texture(d, 800); }}, 3200u * 800},
      {{"a vertex buffer of 3 MB and 1 byte", [](K_IDirect3DDevice9* d) { return Buffer(d, (3u << 20) + 1); }},
       (3u << 20) + 1},
      {{"a 64x64 texture (16 KB, nothing to prepare)", [](K_IDirect3DDevice9* d) { return Texture(d, 64); }},
       256u * 64},
  };
  for (const Sized& c : cases) {
    SCOPED_TRACE(c.make.name);
    K_D3D9PrepareResourceMemory(c.bytes, 2);
    // Two take the prepared blocks, a third a fresh one; then one made again after a release takes the freed block
    // its user wrote all over.
    Locked made[3];
    for (Locked& m : made) {
      m = c.make.make(device);
      ASSERT_NE(nullptr, m.Bytes);
    }
#if !defined(__SANITIZE_ADDRESS__)  // under the address checker every block is the heap's
    if (c.bytes >= (2u << 20)) {
      EXPECT_TRUE(Resident(made[0].Bytes, c.bytes));
      EXPECT_TRUE(Resident(made[1].Bytes, c.bytes));
    }
#endif
    for (const Locked& m : made) EXPECT_TRUE(AllZero(m));
    for (K_SIZE_T r = 0; r < made[0].Rows; ++r) std::memset(made[0].Row(r), 0x5A, made[0].RowBytes);
    EXPECT_TRUE(AllZero(made[1]));
    EXPECT_TRUE(AllZero(made[2]));
    made[0].Unlock();
    EXPECT_EQ(0u, made[0].Release());
    Locked again = c.make.make(device);
    ASSERT_NE(nullptr, again.Bytes);
    EXPECT_TRUE(AllZero(again));
    again.Unlock();
    EXPECT_EQ(0u, again.Release());
    for (int i = 1; i < 3; ++i) {
      made[i].Unlock();
      EXPECT_EQ(0u, made[i].Release());
    }
  }
}

}  // namespace
