// Shader handles, the user-shader selection and vertex and index buffers on the layer's device under the shaders and
// extended profiles (and fixed, which refuses shaders): shaders made at once from bytecode at any address and on a
// loader thread, their constant tables, deleted while selected and bound; bytecode that is short, unterminated or
// refused by the device; texture slots and saved selections; a shader assembled here drawn through
// PrepareUserShaderDraw and checked by its pixels; buffers written within their bounds and rebuilt with their
// contents after a device loss.
#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>

#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "DeviceJournal.h"
#include "ScreenFixture.h"
#include "AssembledShader.h"

// Test hook: the request allocation of asynchronous loads can be made to fail once.
std::atomic<bool> FailNextAsyncRequest{false};
extern "C" AsyncLoadRequest* __real__Z24AllocateAsyncLoadRequesti(int parameterSize);
extern "C" AsyncLoadRequest* __wrap__Z24AllocateAsyncLoadRequesti(int parameterSize) {
  if (FailNextAsyncRequest.exchange(false)) return nullptr;
  return __real__Z24AllocateAsyncLoadRequesti(parameterSize);
}

namespace {

constexpr char kCreateFailed[] = "頂点シェーダーの作成に失敗しました\n";

// A pixel shader that multiplies the texture of slot 0 by c3.
constexpr char kModulatePixelShader[] =
    "ps_2_0\n"
    "dcl t0.xy\n"
    "dcl_2d s0\n"
    "texld r0, t0, s0\n"
    "mul r0, r0, c3\n"
    "mov oC0, r0\n";
constexpr char kPassVertexShader[] =
    "vs_2_0\n"
    "dcl_position v0\n"
    "add oPos, v0, c2\n";

// Packs an opaque colour whose red byte is x*60+20 and green byte is y*50+30, with blue fixed; for
// x and y from 0 to 3 the largest red is 200 and the largest green is 180, so neither spills into
// the next byte. For example, Texel(1, 2) has red 80 and green 130.
std::uint32_t Texel(int x, int y) { return 0xFF000000u | (x * 60 + 20) << 16 | (y * 50 + 30) << 8 | 0xC8; }

// Runs each test on a device made under the profile given as the test parameter, and counts shader
// handles and device objects from a clean start.
class UserShaderTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // The profile must be set before StartGraphics, because the device is created under whatever
    // profile is current at that moment.
    K_TestD3D9SetProfile(GetParam());
    StartGraphics();
    ASSERT_NE(nullptr, D3D.Device);
    // The start-up self-test leaves its filter shader made; the tests count only their own.
    DeleteAllHandlesOfType(kShaderHandleType, nullptr);
    // The setting is saved here and put back in TearDown, so a test that turns shaders on or off
    // does not leak that into the next test.
    programmable_ = D3DSettings.ProgrammableShaders;
    // Shader handles are made while the device draws with shaders; the fixed profile has none.
    if (GetParam() != K_D3D9Profile::Fixed) D3DSettings.ProgrammableShaders = 1;
  }
  // The steps run in this order: the journal and async loading are switched off, then the test's
  // own device objects are released and the selection is wiped, and only then does the fixture
  // tear the screen down. This order is what lets the live object count reach zero before the
  // reset.
  void TearDown() override {
    K_TestD3D9SetJournal(false);
    EnableAsyncLoading(0);
    for (K_IUnknown* o : objects_) o->Release();
    objects_.clear();
    // Zeroing the selection drops any handles and texture slots a test left selected, so the next
    // test starts with none.
    std::memset(&UserShaderSelection, 0, sizeof UserShaderSelection);
    ScreenFixture::TearDown();
    D3DSettings.ProgrammableShaders = programmable_;
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // Counts the live shader handles the handle manager holds, which also includes those still
  // waiting on a queued creation.
  static int LiveShaders() { return HandleTypeManagers[kShaderHandleType].LiveCount; }
  int CountInLog(const std::string& line) const {
    const std::string log = LogText();
    int n = 0;
    // Each search restarts one byte past the last hit, so overlapping repeats are counted too.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // The loop keeps servicing main-thread requests until the queue is empty, because a queued
  // creation finishes only when the main thread picks up its request.
  static void WaitForLoads() {
    while (GetQueuedAsyncLoadCount() > 0) ServiceMainThreadRequests();
  }

  // A 4x4 graphic of Texel on the device.
  static int TexelGraphic() {
    BaseImage image{};
    EXPECT_EQ(0, CreateXRGB8BaseImage(4, 4, &image));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const std::uint32_t v = Texel(x, y);
        // Each XRGB8 pixel takes 4 bytes, and each row starts at Pitch, which can be wider than
        // the 16 bytes of pixel data in a row.
        std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
      }
    GraphicLoadParams params;
    InitializeGraphicLoadParams(&params);
    // The tests treat a positive result as a valid graphic handle. The base image is released
    // straight after, whether or not the load worked.
    const int g = LoadGraphicFromBaseImage(&params, 0, -1, &image, nullptr, 0, 0, 0, 0);
    ReleaseBaseImage(&image);
    return g;
  }

  // The 4x4 render target of the draw test, bound as target 0.
  K_IDirect3DSurface9* OwnTarget() {
    K_IDirect3DSurface9* target = nullptr;
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateRenderTarget(4, 4, K_D3DFMT_A8R8G8B8, K_D3DMULTISAMPLE_NONE, 0, 0, &target,
                                                       nullptr));
    // The surface is stored in objects_, so TearDown releases it before the live object count is
    // checked.
    objects_.push_back(target);
    SetDeviceRenderTarget(0, target);
    SetDeviceZEnable(0);
    return target;
  }

  std::vector<std::uint32_t> ReadTarget(K_IDirect3DSurface9* target) {
    K_IDirect3DSurface9* copy = nullptr;
    // GetRenderTargetData can only copy into a system-memory surface of the same size and format,
    // so the target is read back through this 4x4 copy.
    EXPECT_EQ(K_D3D_OK, D3D.Device->CreateOffscreenPlainSurface(4, 4, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy,
                                                                nullptr));
    EXPECT_EQ(K_D3D_OK, D3D.Device->GetRenderTargetData(target, copy));
    std::vector<std::uint32_t> pixels(16);
    K_D3DLOCKED_RECT locked{};
    if (copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY) == K_D3D_OK) {
      for (int y = 0; y < 4; ++y)
        std::memcpy(&pixels[y * 4], static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch, 16);
      copy->UnlockRect();
    }
    copy->Release();
    return pixels;
  }

  int programmable_ = 0;
  std::vector<K_IUnknown*> objects_;
};

using UserShaderDeviceTest = UserShaderTest;

// Covers shader creation at once: a pixel and a vertex shader, their constant table, and the rule
// that each selection takes only its own kind.
TEST_P(UserShaderDeviceTest, AShaderIsMadeAtOnceFromBytecodeAtAnyAddressWithItsConstantTable) {
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader), vs = Assemble(kPassVertexShader);
  // One byte past an aligned address: the tokens are read where they lie.
  std::vector<std::uint8_t> shifted(ps.size() + 1);
  // Placing the bytes one past the start of the buffer puts them at an address that is not 4-byte
  // aligned.
  std::memcpy(shifted.data() + 1, ps.data(), ps.size());
  // Here the fourth and fifth arguments are 0. Going by the handed-over test further down, the
  // caller keeps the bytes and the creation is made at once rather than queued.
  const int pixel = CreateShaderHandle(0, shifted.data() + 1, static_cast<int>(ps.size()), 0, 0, 0);
  ASSERT_GT(pixel, 0);
  const int vertex = CreateShaderHandle(1, vs.data(), static_cast<int>(vs.size()), 0, 0, 0);
  ASSERT_GT(vertex, 0);
  ShaderHandleRecord* r = LookUpShaderHandle(pixel, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_NE(nullptr, r->PixelShader);
  EXPECT_EQ(static_cast<int>(ps.size()), r->ByteCount);
  // The record's bytecode matches the assembler's output byte for byte, even though it was read
  // from the shifted buffer.
  EXPECT_EQ(0, std::memcmp(ps.data(), r->Bytecode, ps.size()));
  // The assembler's table names c3 and s0.
  ASSERT_EQ(2, r->ConstantCount);
  EXPECT_EQ(r->Bytecode + 40, reinterpret_cast<const std::uint8_t*>(r->ConstantInfo));
  std::vector<int> registers;
  for (int i = 0; i < r->ConstantCount; ++i) {
    ShaderConstantInfoEntry e;
    // Each entry is copied out rather than dereferenced, so reading it does not depend on how the
    // bytes are aligned.
    std::memcpy(&e, r->ConstantInfo + i, sizeof e);
    // Each register is encoded as its set times 100 plus its index. After sorting, the expected
    // list no longer depends on the order of entries in the table.
    registers.push_back(e.RegisterSet * 100 + e.RegisterIndex);
  }
  std::sort(registers.begin(), registers.end());
  EXPECT_EQ((std::vector<int>{203, 300}), registers);  // float set 2 register 3, sampler set 3 register 0
  EXPECT_EQ(0, SelectUserPixelShader(pixel));
  // A handle of the wrong kind is refused in both directions, and the selection keeps only the
  // accepted handles.
  EXPECT_EQ(-1, SelectUserPixelShader(vertex));
  EXPECT_EQ(-1, SelectUserVertexShader(pixel));
  EXPECT_EQ(0, SelectUserVertexShader(vertex));
  EXPECT_EQ(pixel, UserShaderSelection.PixelShader);
  EXPECT_EQ(vertex, UserShaderSelection.VertexShader);
}

// Patches the constant table header, at bytes 24 and 28 of the bytecode, one case at a time, and
// checks what count and entry pointer the record ends up with.
TEST_P(UserShaderDeviceTest, TheConstantTableIsReadThroughItsOwnOffsetAndOnlyWithinItsComment) {
  std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader);
  auto put = [&](int at, std::uint32_t v) { std::memcpy(ps.data() + at, &v, 4); };
  std::uint32_t entries, offset;
  std::memcpy(&entries, ps.data() + 24, 4);
  std::memcpy(&offset, ps.data() + 28, 4);
  ASSERT_EQ(2u, entries);
  struct Case {
    const char* name;
    std::uint32_t entries, offset;
    int count;  // -1: refused
    int at;     // the entries' byte in the bytecode, -1 none
  } cases[] = {
      {"as written", 2, offset, 2, 12 + static_cast<int>(offset)},
      {"the second entry alone", 1, offset + 20, 1, 12 + static_cast<int>(offset) + 20},
      {"no entries", 0, offset, 0, -1},
      {"entries past the comment", 3, offset, -1, -1},
      {"offset past the comment", 1, 0x7FFFFFF0, -1, -1},
      {"a huge count", 0xFFFFFFFF, offset, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are written in every case, so nothing left over from an earlier case carries
    // into the next one.
    put(24, c.entries);
    put(28, c.offset);
    const int h = CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0);
    if (c.count < 0) {
      // The device checks the table as well: a table passing its comment is refused.
      EXPECT_EQ(-1, h);
      continue;
    }
    ASSERT_GT(h, 0);
    ShaderHandleRecord* r = LookUpShaderHandle(h, 0);
    EXPECT_EQ(c.count, r->ConstantCount);
    EXPECT_EQ(c.at < 0 ? nullptr : r->Bytecode + c.at, reinterpret_cast<const std::uint8_t*>(r->ConstantInfo));
    // Deleting the handle here stops accepted cases from piling up live shaders across the loop.
    DeleteHandle(h);
  }
}

TEST_P(UserShaderDeviceTest, ShortUnterminatedOrRefusedBytecodeIsLoggedAndRefused) {
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader), vs = Assemble(kPassVertexShader);
  // The vector is taken by value, so each call returns a shortened copy and leaves ps untouched.
  auto cut = [](std::vector<std::uint8_t> b, std::size_t size) {
    b.resize(size);
    return b;
  };
  std::vector<std::uint8_t> longComment = cut(ps, 8);
  // A comment token whose length field claims far more tokens than the 8 bytes hold.
  const std::uint32_t comment = 0x7FFF0000u | 0xFFFE;
  std::memcpy(longComment.data() + 4, &comment, 4);
  // Twelve bytes in all: the version token, an opcode the device does not know, and then the end
  // token.
  std::vector<std::uint8_t> unknownOp = cut(ps, 12);
  const std::uint32_t op = 0x0000007Fu, end = 0x0000FFFF;
  std::memcpy(unknownOp.data() + 4, &op, 4);
  std::memcpy(unknownOp.data() + 8, &end, 4);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int isVertex;
  } cases[] = {
      {"no bytes", {}, 0},
      {"the version alone", cut(ps, 4), 0},
      {"no end token", cut(ps, ps.size() - 4), 0},
      {"cut inside an instruction", cut(ps, ps.size() - 6), 0},
      {"a comment running past the end", longComment, 0},
      {"not a version token", std::vector<std::uint8_t>(16, 0), 0},
      {"an unknown instruction", unknownOp, 0},
      {"vertex bytecode as a pixel shader", vs, 0},
      {"pixel bytecode as a vertex shader", ps, 1},
  };
  const int objects = K_TestD3D9GetLiveObjectCount();
  int lines = CountInLog(kCreateFailed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the bytes the caller owns: a read past them is caught.
    auto* owned = new std::uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)];
    if (!c.bytes.empty()) std::memcpy(owned, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(-1, CreateShaderHandle(c.isVertex, owned, static_cast<int>(c.bytes.size()), 0, 0, 0));
    delete[] owned;
    // Each refusal must add exactly one log line, so the expected count goes up by one per case.
    EXPECT_EQ(++lines, CountInLog(kCreateFailed));
    EXPECT_EQ(0, LiveShaders());
    // The device object count must not change, so a refusal leaves no partly made shader object
    // behind.
    EXPECT_EQ(objects, K_TestD3D9GetLiveObjectCount());
  }
}

// Every creation below passes 1 as the fourth argument, handing its KV_ALLOC block over. The block
// count at the end must match the count at the start.
TEST_P(UserShaderDeviceTest, BytecodeHandedOverIsFreedWhateverHappens) {
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader);
  const int blocks = GetAllocatedBlockCount();
  // Each call copies the first size bytes of the assembled shader into a fresh block; 8 bytes is
  // too short to be a valid shader.
  auto handedOver = [&](std::size_t size) {
    void* p = KV_ALLOC(static_cast<int>(size));
    std::memcpy(p, ps.data(), size);
    return p;
  };
  // Made at once, refused, queued and made, queued and refused, a queue that cannot take the request, and a
  // handle deleted before its queued creation.
  const int made = CreateShaderHandle(0, handedOver(ps.size()), static_cast<int>(ps.size()), 1, 0, 0);
  EXPECT_GT(made, 0);
  EXPECT_EQ(-1, CreateShaderHandle(0, handedOver(8), 8, 1, 0, 0));
  const int queued = CreateShaderHandle(0, handedOver(ps.size()), static_cast<int>(ps.size()), 1, 1, 0);
  EXPECT_GT(queued, 0);
  // A queued creation still gets a handle for bad bytes, because the bytes are only checked when
  // the queued work runs; after the wait, that handle is gone.
  const int queuedBad = CreateShaderHandle(0, handedOver(8), 8, 1, 1, 0);
  EXPECT_GT(queuedBad, 0);
  // Makes the allocation of the queue request fail once, so this creation returns -1 and must
  // still free the block it was handed.
  FailNextAsyncRequest = true;
  EXPECT_EQ(-1, CreateShaderHandle(0, handedOver(ps.size()), static_cast<int>(ps.size()), 1, 1, 0));
  // Deleted while queued: whether the creation was cancelled or had begun, the bytecode goes.
  const int deletedAtOnce = CreateShaderHandle(0, handedOver(ps.size()), static_cast<int>(ps.size()), 1, 1, 0);
  EXPECT_GT(deletedAtOnce, 0);
  EXPECT_EQ(0, DeleteHandle(deletedAtOnce));
  WaitForLoads();
  EXPECT_NE(nullptr, LookUpShaderHandle(queued, 0));
  EXPECT_EQ(nullptr, LookUpShaderHandle(queuedBad, 0));
  // Two are live: the one made at once and the good queued one. The refused, failed, and deleted
  // ones left nothing behind.
  EXPECT_EQ(2, LiveShaders());
  DeleteHandle(made);
  DeleteHandle(queued);
  // DeleteHandle has to free the blocks of the last two handles for the count to come back to
  // where it started.
  EXPECT_EQ(blocks, GetAllocatedBlockCount());
}

TEST_P(UserShaderDeviceTest, AShaderQueuedOnALoaderThreadIsMadeThroughTheMainThread) {
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader);
  EnableAsyncLoading(1);
  // With async loading switched on, the handle comes back before the shader object exists. The
  // object is made only once WaitForLoads has serviced the request.
  const int h = CreatePixelShaderFromMemory(ps.data(), static_cast<int>(ps.size()));
  ASSERT_GT(h, 0);
  WaitForLoads();
  EnableAsyncLoading(0);
  ShaderHandleRecord* r = LookUpShaderHandle(h, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_NE(nullptr, r->PixelShader);
  EXPECT_EQ(2, r->ConstantCount);
}

// Deleting a handle that is both selected and bound must clear the selection, the state cache, and
// the shader bound on the device.
TEST_P(UserShaderDeviceTest, DeletingTheSelectedAndBoundShadersClearsTheSelectionAndTheDevice) {
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader), vs = Assemble(kPassVertexShader);
  const int objects = K_TestD3D9GetLiveObjectCount();
  const int pixel = CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0);
  const int vertex = CreateShaderHandle(1, vs.data(), static_cast<int>(vs.size()), 0, 0, 0);
  ASSERT_EQ(0, SelectUserPixelShader(pixel));
  ASSERT_EQ(0, SelectUserVertexShader(vertex));
  // Applying a shader binds it on the device, and the state cache records which shader object is
  // currently bound.
  ASSERT_EQ(0, ApplyUserPixelShader(pixel));
  ASSERT_EQ(0, ApplyUserVertexShader(vertex));
  EXPECT_EQ(LookUpShaderHandle(pixel, 0)->PixelShader, StateCache.PixelShader);
  EXPECT_EQ(0, DeleteHandle(pixel));
  EXPECT_EQ(0, UserShaderSelection.PixelShader);
  EXPECT_EQ(vertex, UserShaderSelection.VertexShader);
  EXPECT_EQ(nullptr, StateCache.PixelShader);
  // The variable is set to a non-null marker first, so the null check only passes if
  // GetPixelShader really wrote a null back.
  K_IDirect3DPixelShader9* bound = reinterpret_cast<K_IDirect3DPixelShader9*>(1);
  D3D.Device->GetPixelShader(&bound);
  EXPECT_EQ(nullptr, bound);
  EXPECT_EQ(0, DeleteHandle(vertex));
  EXPECT_EQ(0, UserShaderSelection.VertexShader);
  EXPECT_EQ(nullptr, StateCache.VertexShader);
  // Once deleted, a handle can no longer be selected or applied.
  EXPECT_EQ(-1, SelectUserPixelShader(pixel));
  EXPECT_EQ(-1, ApplyUserPixelShader(pixel));
  // Getting back the count from before the shaders were made shows that both device shader objects
  // were released.
  EXPECT_EQ(objects, K_TestD3D9GetLiveObjectCount());
}

TEST_P(UserShaderDeviceTest, TextureSlotsAndSavedSelectionsKeepToTheirSixteenSlots) {
  const int g = TexelGraphic();
  ASSERT_GT(g, 0);
  struct Case {
    int slot, handle, result;
  } cases[] = {{-1, g, -1}, {16, g, -1}, {INT_MIN, g, -1}, {0, 12345, -1}, {0, 0, -1}, {15, g, 0}, {3, g, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " handle " << c.handle);
    EXPECT_EQ(c.result, SetShaderTextureSlot(c.slot, c.handle));
  }
  EXPECT_EQ(g, UserShaderSelection.TextureSlots[15]);
  SavedUserShaderSelection saved{};
  // A saved selection holds 0 to 16 slots, so 17 and -1 are both refused.
  EXPECT_EQ(-1, SaveUserShaderSelection(&saved, 17));
  EXPECT_EQ(-1, SaveUserShaderSelection(&saved, -1));
  ASSERT_EQ(0, SaveUserShaderSelection(&saved, 16));
  // BankMask has one bit per bank, so 3 stands for banks 0 and 1.
  EXPECT_EQ(3u, ShaderConstants.BankMask);
  // A handle of -1 empties the slot: slot 3 reads back as 0.
  EXPECT_EQ(0, SetShaderTextureSlot(3, -1));
  EXPECT_EQ(0, SetShaderTextureSlot(15, -1));
  EXPECT_EQ(0, UserShaderSelection.TextureSlots[3]);
  ASSERT_EQ(0, RestoreUserShaderSelection(&saved));
  EXPECT_EQ(g, UserShaderSelection.TextureSlots[3]);
  EXPECT_EQ(g, UserShaderSelection.TextureSlots[15]);
  // The restore checks Count against the 16 slots before copying anything, so this damaged record
  // is refused.
  saved.Count = 40;  // a damaged record copies nothing
  EXPECT_EQ(-1, RestoreUserShaderSelection(&saved));
  // Resets the bank selection so the tests that follow start from it.
  SelectConstantBanks(1);
}

TEST_P(UserShaderDeviceTest, AnAssembledShaderDrawsThroughTheUserShaderSetUp) {
  K_IDirect3DSurface9* target = OwnTarget();
  const int g = TexelGraphic();
  ASSERT_GT(g, 0);
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader);
  const int h = CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0);
  ASSERT_GT(h, 0);
  ASSERT_EQ(0, SetShaderTextureSlot(0, g));
  ASSERT_EQ(0, SelectUserPixelShader(h));
  // c3 in bank 1; bank 3 holds another value that the draw with bank 1 must not see.
  const float factor[4] = {1.0f, 0.5f, 0.0f, 1.0f}, other[4] = {0, 0, 0, 0};
  // The factor (1, 0.5, 0, 1) leaves red and alpha unchanged, halves green, and zeroes blue.
  ASSERT_EQ(0, WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 1, 3, factor, 1, 1));
  ASSERT_EQ(0, WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 3, 3, other, 1, 1));
  // The last argument 1 draws with banks 0 and 1, which the mask 3 shows. The third argument 1
  // picks the 2D vertex format.
  ASSERT_EQ(0, PrepareUserShaderDraw(0, -1, 1, 1));
  EXPECT_EQ(3u, ShaderConstants.BankMask);
  EXPECT_EQ(StateCache.Fvf, 0x2C4u);
  EXPECT_EQ(LookUpShaderHandle(h, 0)->PixelShader, StateCache.PixelShader);
  struct Vertex {
    float x, y, z, rhw;
    std::uint32_t diffuse, specular;
    float u0, v0, u1, v1;
  };
  auto corner = [](float x, float y) {
    // Shifting by half a pixel puts each texel centre on a pixel centre under the usual Direct3D 9
    // rasterizing rule. The texture coordinate is the corner divided by 4, so the corners span 0
    // to 1.
    return Vertex{x - 0.5f, y - 0.5f, 0, 1, 0xFFFFFFFF, 0, x / 4, y / 4, 0, 0};
  };
  const Vertex quad[4] = {corner(0, 0), corner(4, 0), corner(0, 4), corner(4, 4)};
  BeginDeviceScene();
  ASSERT_EQ(K_D3D_OK, D3D.Device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)));
  const std::vector<std::uint32_t> pixels = ReadTarget(target);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::uint32_t t = Texel(x, y);
      // The expected green is half the texel's green, rounded. For example, y = 1 gives green 80,
      // which becomes 40, and y = 3 gives 180, which becomes 90.
      const int g2 = static_cast<int>((t >> 8 & 0xFF) * 0.5f + 0.5f);
      const std::uint32_t expected = 0xFF000000u | (t & 0xFF0000) | static_cast<std::uint32_t>(g2) << 8;
      const std::uint32_t got = pixels[y * 4 + x];
      EXPECT_NEAR(static_cast<int>(expected >> 8 & 0xFF), static_cast<int>(got >> 8 & 0xFF), 1) << x << "," << y;
      // The mask compares alpha, red, and blue exactly. Red is kept, and blue must be 0 because
      // the factor's third component is 0. Green is allowed to be off by one.
      EXPECT_EQ(expected & 0xFFFF00FFu, got & 0xFFFF00FFu) << x << "," << y;
    }
  // The same draw on banks 0 and 3 sees bank 3's zero factor.
  ASSERT_EQ(0, PrepareUserShaderDraw(0, -1, 1, 0));
  // A last argument of 0 gives mask 9, which is bits 0 and 3: banks 0 and 3.
  EXPECT_EQ(9u, ShaderConstants.BankMask);
  // The array starts filled with ones, so reading back 0 proves the device really holds bank 3's
  // zero in register 3.
  float c3[4] = {1, 1, 1, 1};
  D3D.Device->GetPixelShaderConstantF(3, c3, 1);
  EXPECT_EQ(0.0f, c3[0]);
  SelectConstantBanks(1);
  // Clearing both written registers stops their values from reaching later tests.
  ClearShaderConstants(&ShaderConstants, kPixelFloatConstants, 1, 3, 1);
  ClearShaderConstants(&ShaderConstants, kPixelFloatConstants, 3, 3, 1);
}

// Tracks which device calls each PrepareUserShaderDraw sends. Calls that only repeat state the
// cache already holds must not be sent again.
TEST_P(UserShaderDeviceTest, TheVertexInputFollowsTheDeclarationChoiceAndIsSentOnlyOnChange) {
  const std::vector<std::uint8_t> vs = Assemble(kPassVertexShader), ps = Assemble(kModulatePixelShader);
  const int vertex = CreateShaderHandle(1, vs.data(), static_cast<int>(vs.size()), 0, 0, 0);
  const int pixel = CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0);
  ASSERT_EQ(0, SelectUserVertexShader(vertex));
  ASSERT_EQ(0, SelectUserPixelShader(pixel));
  const K_D3DVERTEXELEMENT9 elements[] = {
      {0, 0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_POSITION, 0}, K_D3DDECL_END};
  K_IDirect3DVertexDeclaration9* declaration = nullptr;
  ASSERT_EQ(K_D3D_OK, D3D.Device->CreateVertexDeclaration(elements, &declaration));
  objects_.push_back(declaration);
  K_IDirect3DVertexDeclaration9* before = UserShaderVertexDeclarations[0];
  // The test declaration goes into slot 0, the slot that a second argument of 0 picks. The old
  // entry is put back at the end.
  UserShaderVertexDeclarations[0] = declaration;
  auto journal = [](const std::function<void()>& action) {
    std::vector<std::string> out;
    // Only these four calls are kept, each cut at its argument list so the calls compare by name
    // alone.
    for (const std::string& e :
         JournalOf(action, {"SetVertexDeclaration", "SetFVF", "SetVertexShader(", "SetPixelShader("}))
      out.push_back(e.substr(0, e.find('(')));
    return out;
  };
  using Calls = std::vector<std::string>;
  EXPECT_EQ((Calls{"SetVertexDeclaration", "SetVertexShader", "SetPixelShader"}),
            journal([] { EXPECT_EQ(0, PrepareUserShaderDraw(0, 0, 0, 1)); }));
  EXPECT_EQ(LookUpShaderHandle(vertex, 1)->VertexShader, StateCache.VertexShader);
  // The same arguments a second time send nothing, because every state already matches the cache.
  EXPECT_EQ(Calls{}, journal([] { PrepareUserShaderDraw(0, 0, 0, 1); }));
  // The fixed 3D format unbinds the vertex shader; then the 2D one.
  EXPECT_EQ((Calls{"SetVertexShader", "SetFVF"}), journal([] { PrepareUserShaderDraw(0, -1, 0, 1); }));
  EXPECT_EQ(nullptr, StateCache.VertexShader);
  EXPECT_EQ(0x2D2u, StateCache.Fvf);
  // Moving from the 3D format to the 2D one changes only the FVF. The shaders are already in
  // place, so only that call is sent.
  EXPECT_EQ(Calls{"SetFVF"}, journal([] { PrepareUserShaderDraw(0, -1, 1, 1); }));
  EXPECT_EQ(0x2C4u, StateCache.Fvf);
  // Without a pixel shader selected the set-up says so.
  SelectUserPixelShader(0);
  // With no pixel shader selected, the set-up is refused and returns -1.
  EXPECT_EQ(-1, PrepareUserShaderDraw(0, -1, 1, 1));
  UserShaderVertexDeclarations[0] = before;
  SelectConstantBanks(1);
}

// When the draw target has an alpha channel, the set-up first copies the affected area of the
// destination, which the journal shows as one StretchRect call.
TEST_P(UserShaderDeviceTest, ADrawOnATargetWithAlphaCopiesItsAreaOfTheDestinationFirst) {
  GraphicCreateParams params;
  // Render-target parameters of 32 bits with the flag set to 1 give a target that needs the
  // destination copy, as DestinationCopy confirms.
  InitializeRenderTargetCreateParams(&params, 32, 1);
  const int target = CreateEmptyGraphic(&params, 64, 64, 0, 0, 0);
  ASSERT_GT(target, 0);
  ASSERT_EQ(0, SelectDrawTarget(target));
  ASSERT_EQ(1, GraphicsBase.Draw.DestinationCopy);
  // This is the area the copy is taken from before the draw.
  DrawAffectedRect = K_RECT{4, 5, 20, 30};
  EXPECT_EQ(1u, JournalOf([] { PrepareUserShaderDraw(0, -1, 1, 1); }, {"StretchRect"}).size());
  // The back screen needs no copy.
  SelectDrawTarget(-2);
  ASSERT_EQ(0, GraphicsBase.Draw.DestinationCopy);
  EXPECT_EQ(0u, JournalOf([] { PrepareUserShaderDraw(0, -1, 1, 1); }, {"StretchRect"}).size());
  SelectConstantBanks(1);
}

TEST_P(UserShaderTest, BuffersAreWrittenWithinTheirBoundsAndRebuiltAfterALoss) {
  // Ten vertices of 48 bytes make a 480-byte buffer. The index buffer takes 30 indices of 2 bytes
  // each.
  const int vb = CreateVertexBufferHandle(0x2D2, 48, 10);
  const int ib = CreateIndexBufferHandle(0, 2, 30);
  ASSERT_GT(vb, 0);
  ASSERT_GT(ib, 0);
  EXPECT_EQ(-1, CreateIndexBufferHandle(1, 2, 30));  // 32-bit indices are 4 bytes
  EXPECT_EQ(-1, CreateVertexBufferHandle(0x2D2, 48, 0));
  // 1<<20 bytes times 1<<12 vertices is 2^32 bytes, which does not fit in a 32-bit int, so the
  // creation is refused.
  EXPECT_EQ(-1, CreateVertexBufferHandle(0x2D2, 1 << 20, 1 << 12));
  std::vector<std::uint8_t> vertices(480);
  // Each byte gets its own value from i*7+1, so a shifted or missed write shows up in the
  // comparison.
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint16_t> indices(30);
  // i*3 % 10 keeps every index between 0 and 9, inside the ten vertices.
  for (int i = 0; i < 30; ++i) indices[i] = static_cast<std::uint16_t>(i * 3 % 10);
  ASSERT_EQ(0, WriteVertexBufferData(0, vertices.data(), 10, vb));
  ASSERT_EQ(0, WriteIndexBufferData(0, indices.data(), 30, ib));
  // Vertex buffer of 10 elements, index buffer of 30.
  struct Case {
    const char* name;
    bool index;
    int first, count;
  } refused[] = {{"negative first", false, -1, 2},       {"negative count", false, 2, -1},
                 {"one past the end", false, 5, 6},      {"an index one past the end", true, 25, 6},
                 {"first past the end", false, 11, 0},   {"overflowing sum", false, 5, INT_MAX},
                 {"overflowing index sum", true, 1, INT_MAX}, {"the most negative first", true, INT_MIN, 4}};
  // The junk is large enough for any of these counts to be read, but none of them may be written.
  const std::vector<std::uint8_t> junk(480 * 4, 0xEE);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, c.index ? WriteIndexBufferData(c.first, junk.data(), c.count, ib)
                          : WriteVertexBufferData(c.first, junk.data(), c.count, vb));
  }
  EXPECT_EQ(-1, WriteVertexBufferData(0, vertices.data(), 1, ib));  // the wrong kind of handle
  EXPECT_EQ(-1, WriteIndexBufferData(0, indices.data(), 1, vb));
  // A part written at an offset.
  const std::uint8_t patch[48] = {9, 9, 9};
  // Element 9 covers bytes 432 to 479, the last vertex. The same patch is copied into the expected
  // bytes.
  ASSERT_EQ(0, WriteVertexBufferData(9, patch, 1, vb));
  std::memcpy(vertices.data() + 9 * 48, patch, 48);

  VertexBufferHandleRecord* v = LookUpBufferHandle(vb, kVertexBufferHandleType);
  VertexBufferHandleRecord* ix = LookUpBufferHandle(ib, kIndexBufferHandleType);
  // The system copy holds the written bytes, which is what the rebuild after a loss relies on.
  EXPECT_EQ(0, std::memcmp(v->SystemCopy, vertices.data(), vertices.size()));
  // Only a device that processes vertices itself keeps buffers: the fixed profile's has no vertex shaders.
  const bool deviceBuffers = D3DSettings.MixedVertexProcessing != 0 || D3DSettings.VertexShader20 != 0;
  EXPECT_EQ(GetParam() != K_D3D9Profile::Fixed, deviceBuffers);
  // Locks the whole buffer read-only and copies out size bytes. A failed lock returns an empty
  // vector, and that fails the comparison.
  auto contents = [](K_IDirect3DResource9* buffer, bool vertex, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    void* p = nullptr;
    const K_HRESULT hr = vertex ? static_cast<K_IDirect3DVertexBuffer9*>(buffer)->Lock(0, 0, &p, K_D3DLOCK_READONLY)
                                : static_cast<K_IDirect3DIndexBuffer9*>(buffer)->Lock(0, 0, &p, K_D3DLOCK_READONLY);
    if (hr != K_D3D_OK) return std::vector<std::uint8_t>{};
    std::memcpy(out.data(), p, size);
    if (vertex)
      static_cast<K_IDirect3DVertexBuffer9*>(buffer)->Unlock();
    else
      static_cast<K_IDirect3DIndexBuffer9*>(buffer)->Unlock();
    return out;
  };
  const std::vector<std::uint8_t> indexBytes(reinterpret_cast<const std::uint8_t*>(indices.data()),
                                             reinterpret_cast<const std::uint8_t*>(indices.data()) + 60);
  // Pass 0 checks the buffers as written. Pass 1 loses the device and recovers it first, and
  // expects the same number of objects and the same contents.
  for (int loss = 0; loss < 2; ++loss) {
    SCOPED_TRACE(loss);
    if (loss == 1) {
      const int objects = K_TestD3D9GetLiveObjectCount();
      K_TestD3D9LoseDevices();
      ASSERT_EQ(0, RecoverLostDevice());
      EXPECT_EQ(objects, K_TestD3D9GetLiveObjectCount());
    }
    ASSERT_EQ(deviceBuffers, v->Buffer != nullptr);
    ASSERT_EQ(deviceBuffers, ix->Buffer != nullptr);
    if (!deviceBuffers) continue;
    EXPECT_EQ(vertices, contents(v->Buffer, true, vertices.size()));
    EXPECT_EQ(indexBytes, contents(ix->Buffer, false, 60));
  }
  EXPECT_EQ(0, std::memcmp(v->SystemCopy, vertices.data(), vertices.size()));
  if (deviceBuffers) {
    // Makes the next Lock fail. The write must then be refused, log its line, and leave the system
    // copy exactly as it was.
    K_TestD3D9FailCall("Lock", 1, K_D3DERR_INVALIDCALL);
    EXPECT_EQ(-1, WriteVertexBufferData(0, junk.data(), 1, vb));
    EXPECT_EQ("", FirstMissing({"頂点バッファのロックに失敗しました\n"}));
    EXPECT_EQ(0, std::memcmp(v->SystemCopy, vertices.data(), vertices.size()));
  }
}

// Under the fixed profile a shader creation is refused. Under the other profiles both shaders and
// a written vertex constant must be on the new device after a loss.
TEST_P(UserShaderTest, ShadersComeBackFromTheirBytecodeAfterALoss) {
  if (GetParam() == K_D3D9Profile::Fixed) {
    const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader);
    EXPECT_EQ(-1, CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0));
    EXPECT_EQ(0, LiveShaders());
    return;
  }
  const std::vector<std::uint8_t> ps = Assemble(kModulatePixelShader), vs = Assemble(kPassVertexShader);
  const int pixel = CreateShaderHandle(0, ps.data(), static_cast<int>(ps.size()), 0, 0, 0);
  const int vertex = CreateShaderHandle(1, vs.data(), static_cast<int>(vs.size()), 0, 0, 0);
  const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  // Writes c into vertex float register 70 of bank 0.
  ASSERT_EQ(0, WriteShaderConstants(&ShaderConstants, kVertexFloatConstants, 0, 70, c, 1, 1));
  const int objects = K_TestD3D9GetLiveObjectCount();
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  EXPECT_EQ(objects, K_TestD3D9GetLiveObjectCount());
  float back[4] = {};
  // With shaders off after the recovery, the constant must not have reached the device until the
  // setting is turned on and everything is uploaded.
  if (D3DSettings.ProgrammableShaders == 0) {
    // The new device came up without the built-in shaders: nothing was sent, and the engine's copy goes out once
    // they are in use.
    D3D.Device->GetVertexShaderConstantF(70, back, 1);
    EXPECT_EQ(0.0f, back[2]);
    D3DSettings.ProgrammableShaders = 1;
    UploadAllShaderConstants(&ShaderConstants);
  }
  ShaderHandleRecord* p = LookUpShaderHandle(pixel, 0);
  ShaderHandleRecord* v = LookUpShaderHandle(vertex, 1);
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, v);
  ASSERT_NE(nullptr, p->PixelShader);
  ASSERT_NE(nullptr, v->VertexShader);
  // The new device's shader holds the kept bytecode, and the constant the engine wrote is on the new device.
  K_UINT size = 0;
  // The first call only asks for the size; the second fills a buffer of that size.
  ASSERT_EQ(K_D3D_OK, p->PixelShader->GetFunction(nullptr, &size));
  std::vector<std::uint8_t> function(size);
  ASSERT_EQ(K_D3D_OK, p->PixelShader->GetFunction(function.data(), &size));
  EXPECT_EQ(ps, function);
  D3D.Device->GetVertexShaderConstantF(70, back, 1);
  // 0.75 is the third value written to register 70.
  EXPECT_EQ(0.75f, back[2]);
  ClearShaderConstants(&ShaderConstants, kVertexFloatConstants, 0, 70, 1);
}

// Gives each profile a short suffix for the test names.
std::string ProfileName(const ::testing::TestParamInfo<K_D3D9Profile>& info) {
  return info.param == K_D3D9Profile::Fixed ? "fixed" : info.param == K_D3D9Profile::Shaders ? "shaders" : "ex";
}

// The device tests run only under the two shader profiles. The buffer and loss tests below also
// run under the fixed profile.
INSTANTIATE_TEST_SUITE_P(Profiles, UserShaderDeviceTest, ::testing::Values(K_D3D9Profile::Shaders, K_D3D9Profile::Ex),
                         ProfileName);
INSTANTIATE_TEST_SUITE_P(Profiles, UserShaderTest,
                         ::testing::Values(K_D3D9Profile::Fixed, K_D3D9Profile::Shaders, K_D3D9Profile::Ex),
                         ProfileName);

}  // namespace
