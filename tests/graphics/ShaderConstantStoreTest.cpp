// The shader constant store on the layer's device under the shaders and extended profiles: the highest bank in
// force wins, banks out of force reach nothing, a bank switch uploads only the runs whose value changes, repeated
// writes send nothing, a clear hands a register only to a bank in force, writes and clears out of a kind's
// registers are refused, the runs of tracked registers merge and split, and nothing is sent without programmable
// shaders. Uploads are counted in the device's journal and read back from its registers.
#include <climits>
#include <functional>
#include <memory>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

// One float constant register: four floats, 16 bytes, matching the 16-byte stride used to index
// the store's device copy.
struct Vec4 {
  float v[4];
};
// Gives each register a distinct first component, the only one the register readers return:
// Fill(10) is {10, 11, 12, 13}, read back as 10.
Vec4 Fill(float f) { return {{f, f + 1, f + 2, f + 3}}; }

// Each test runs once under the shaders profile and once under the extended profile.
class ShaderConstantStoreTest : public ScreenFixture, public ::testing::WithParamInterface<K_D3D9Profile> {
 protected:
  // The profile is set before graphics start so the device is created under it. The store then
  // starts empty with bank mask 1, which puts only bank 0 in force (the mask is a bit set, as 9
  // gives banks 0 and 3).
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam());
    StartGraphics();
    ASSERT_NE(nullptr, D3D.Device);
    programmable_ = D3DSettings.ProgrammableShaders;
    // The store uploads only while the device draws with shaders.
    D3DSettings.ProgrammableShaders = 1;
    set_ = std::make_unique<ShaderConstantSet>();
    ResetShaderConstantStore(set_.get());
    SelectConstantBanks(set_.get(), 1);
  }
  // The shader setting is restored before graphics go down. The live-object check runs after
  // ScreenFixture::TearDown, so it counts only device objects that teardown left behind.
  void TearDown() override {
    K_TestD3D9SetJournal(false);
    D3DSettings.ProgrammableShaders = programmable_;
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
  }

  // The constant calls `action` sends, as journal entries.
  static std::vector<std::string> Uploads(const std::function<void()>& action) {
    // Empties the journal so that entries from earlier calls are not counted.
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    action();
    K_TestD3D9SetJournal(false);
    std::vector<std::string> out;
    // Keeps only constant uploads, entries that start with "Set" and name a shader constant. The
    // register reads made by the helpers below and every other device call are dropped.
    for (const std::string& e : K_TestD3D9TakeJournal())
      if (e.find("ShaderConstant") != std::string::npos && e.compare(0, 3, "Set") == 0) out.push_back(e);
    return out;
  }

  // Reads register r back from the device and returns its first component, the value given to
  // Fill.
  static float VertexRegister(int r) {
    float v[4] = {};
    D3D.Device->GetVertexShaderConstantF(r, v, 1);
    return v[0];
  }
  static float PixelRegister(int r) {
    float v[4] = {};
    D3D.Device->GetPixelShaderConstantF(r, v, 1);
    return v[0];
  }

  // Tracking is on by default, so every write also records its registers in the bank's runs.
  int Write(int kind, int bank, int first, const void* values, int count, int track = 1) {
    return WriteShaderConstants(set_.get(), kind, bank, first, values, count, track);
  }

  // The device's own shader setting, saved in SetUp and put back in TearDown.
  int programmable_ = 0;
  std::unique_ptr<ShaderConstantSet> set_;
};

using Journal = std::vector<std::string>;

// Banks 0 and 3 are in force. Bank 3 wins register 10 even though bank 0 was written first, and
// its value 20 is uploaded.
TEST_P(ShaderConstantStoreTest, TheHighestBankInForceWinsAndAClearUncoversTheOneBelow) {
  SelectConstantBanks(set_.get(), 9);  // banks 0 and 3
  const Vec4 a = Fill(10), b = Fill(20), c = Fill(30);
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(10, 1)"},
            Uploads([&] { EXPECT_EQ(0, Write(kVertexFloatConstants, 0, 10, &a, 1)); }));
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(10, 1)"},
            Uploads([&] { EXPECT_EQ(0, Write(kVertexFloatConstants, 3, 10, &b, 1)); }));
  EXPECT_EQ(20.0f, VertexRegister(10));
  // Bank 0 is hidden under bank 3: its new value waits.
  EXPECT_EQ(Journal{}, Uploads([&] { Write(kVertexFloatConstants, 0, 10, &c, 1); }));
  EXPECT_EQ(20.0f, VertexRegister(10));
  // Clearing bank 3 hands register 10 to bank 0, whose waiting value 30 is sent at that moment.
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(10, 1)"},
            Uploads([&] { EXPECT_EQ(0, ClearShaderConstants(set_.get(), kVertexFloatConstants, 3, 10, 1)); }));
  EXPECT_EQ(30.0f, VertexRegister(10));
  EXPECT_EQ(0, set_->ActiveBank[kVertexFloatConstants][10]);
}

// Only bank 0 is in force from SetUp. Registers 40 to 43 hold 1 to 4, so register 42 reads 3 until
// bank 1 comes into force.
TEST_P(ShaderConstantStoreTest, ABankOutOfForceReachesTheDeviceOnlyWhenSelected) {
  const Vec4 base[4] = {Fill(1), Fill(2), Fill(3), Fill(4)};
  ASSERT_EQ(0, Write(kPixelFloatConstants, 0, 40, base, 4));
  const Vec4 high = Fill(50);
  EXPECT_EQ(Journal{}, Uploads([&] { Write(kPixelFloatConstants, 1, 42, &high, 1); }));
  EXPECT_EQ(3.0f, PixelRegister(42));
  // Only the register bank 1 holds changes hands.
  EXPECT_EQ(Journal{"SetPixelShaderConstantF(42, 1)"}, Uploads([&] { SelectConstantBanks(set_.get(), 3); }));
  EXPECT_EQ(50.0f, PixelRegister(42));
  // Selecting the same mask again sends nothing. Going back to mask 1 sends register 42 alone,
  // restoring bank 0's 3.
  EXPECT_EQ(Journal{}, Uploads([&] { SelectConstantBanks(set_.get(), 3); }));
  EXPECT_EQ(Journal{"SetPixelShaderConstantF(42, 1)"}, Uploads([&] { SelectConstantBanks(set_.get(), 1); }));
  EXPECT_EQ(3.0f, PixelRegister(42));
  EXPECT_EQ(1.0f, PixelRegister(40));
}

// Bank 1 overrides registers 2 and 3 with new values and register 6 with bank 0's own value.
TEST_P(ShaderConstantStoreTest, ABankSwitchSendsOnlyTheRunsWhoseValueChanges) {
  Vec4 base[8];
  for (int i = 0; i < 8; ++i) base[i] = Fill(static_cast<float>(i));
  ASSERT_EQ(0, Write(kVertexFloatConstants, 0, 0, base, 8));
  const Vec4 differing[2] = {Fill(100), Fill(101)};
  ASSERT_EQ(0, Write(kVertexFloatConstants, 1, 2, differing, 2));
  ASSERT_EQ(0, Write(kVertexFloatConstants, 1, 6, &base[6], 1));  // the same value as bank 0's
  // Mask 3 uploads only the run 2..3. Register 6 still counts as bank 1's but is not sent, since
  // its value is unchanged.
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(2, 2)"}, Uploads([&] { SelectConstantBanks(set_.get(), 3); }));
  EXPECT_EQ(1, set_->ActiveBank[kVertexFloatConstants][6]);
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(2, 2)"}, Uploads([&] { SelectConstantBanks(set_.get(), 1); }));
  EXPECT_EQ(2.0f, VertexRegister(2));
}

// The first write goes out as one call covering registers 2 to 4, and repeating it sends nothing.
TEST_P(ShaderConstantStoreTest, WritingTheValuesTheDeviceHoldsSendsNothing) {
  const Vec4 v[3] = {Fill(7), Fill(8), Fill(9)};
  EXPECT_EQ(1u, Uploads([&] { Write(kVertexFloatConstants, 0, 2, v, 3); }).size());
  EXPECT_EQ(Journal{}, Uploads([&] { Write(kVertexFloatConstants, 0, 2, v, 3); }));
  // A change in the middle sends that register alone.
  Vec4 w[3] = {v[0], Fill(80), v[2]};
  EXPECT_EQ(Journal{"SetVertexShaderConstantF(3, 1)"}, Uploads([&] { Write(kVertexFloatConstants, 0, 2, w, 3); }));
  // Bool constants follow the same rule. Register 3 becomes true and is sent, while writing false
  // to register 4 sends nothing.
  const K_BOOL flags[2] = {1, 0};
  EXPECT_EQ(Journal{"SetVertexShaderConstantB(3, 1)"},
            Uploads([&] { Write(kVertexBoolConstants, 0, 3, flags, 1); }));
  EXPECT_EQ(Journal{}, Uploads([&] { Write(kVertexBoolConstants, 0, 4, &flags[1], 1); }));
}

// Mask 9 leaves bank 1 out of force. Clearing bank 3 at register 18 therefore skips bank 1's 2 and
// uncovers bank 0's 1.
TEST_P(ShaderConstantStoreTest, AClearHandsARegisterOnlyToABankInForce) {
  SelectConstantBanks(set_.get(), 9);
  const Vec4 low = Fill(1), outOfForce = Fill(2), top = Fill(3);
  ASSERT_EQ(0, Write(kPixelFloatConstants, 0, 18, &low, 1));
  ASSERT_EQ(0, Write(kPixelFloatConstants, 1, 18, &outOfForce, 1));
  ASSERT_EQ(0, Write(kPixelFloatConstants, 3, 18, &top, 1));
  ASSERT_EQ(0, ClearShaderConstants(set_.get(), kPixelFloatConstants, 3, 18, 1));
  EXPECT_EQ(1.0f, PixelRegister(18));
  EXPECT_EQ(0, set_->ActiveBank[kPixelFloatConstants][18]);
  // With no bank in force below it the register keeps its device value and has no winner.
  const Vec4 only = Fill(9);
  ASSERT_EQ(0, Write(kPixelFloatConstants, 3, 30, &only, 1));
  EXPECT_EQ(Journal{}, Uploads([&] { ClearShaderConstants(set_.get(), kPixelFloatConstants, 3, 30, 1); }));
  EXPECT_EQ(kNoConstantBank, set_->ActiveBank[kPixelFloatConstants][30]);
}

TEST_P(ShaderConstantStoreTest, WritesAndClearsOutsideAKindsRegistersAreRefused) {
  // 4800 bytes, enough for the 256-register write at the end at 16 bytes per register.
  std::vector<std::uint8_t> values(300 * 16, 0x3F);
  struct Case {
    const char* name;
    int kind, bank, first, count;
  } cases[] = {
      {"pixel float past 224", kPixelFloatConstants, 0, 220, 5},
      {"vertex int past 16", kVertexIntConstants, 0, 16, 1},
      {"pixel bool past 16", kPixelBoolConstants, 0, 10, 7},
      {"vertex float past 256", kVertexFloatConstants, 0, 255, 2},
      {"negative first", kVertexFloatConstants, 0, -1, 2},
      {"negative count", kVertexFloatConstants, 0, 4, -3},
      {"overflowing count", kPixelIntConstants, 0, 8, INT_MAX},
      {"bank 4", kVertexFloatConstants, 4, 0, 1},
      {"negative bank", kVertexFloatConstants, -1, 0, 1},
      {"kind 6", 6, 0, 0, 1},
  };
  // Each case must return -1 from both the write and the clear, upload nothing, and leave the
  // whole set byte-for-byte as it was. The cases probe the limits of 224 pixel float, 256 vertex
  // float and 16 int and bool registers, banks 0 to 3, kinds below 6, and an INT_MAX count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full copy of the set taken before the case, so the memcmp below catches any partial
    // change.
    const auto before = std::make_unique<ShaderConstantSet>(*set_);
    EXPECT_EQ(Journal{}, Uploads([&] {
                EXPECT_EQ(-1, Write(c.kind, c.bank, c.first, values.data(), c.count));
                EXPECT_EQ(-1, ClearShaderConstants(set_.get(), c.kind, c.bank, c.first, c.count));
              }));
    EXPECT_EQ(0, std::memcmp(before.get(), set_.get(), sizeof(ShaderConstantSet)));
  }
  // The last registers of each kind are writable.
  EXPECT_EQ(0, Write(kPixelFloatConstants, 0, 223, values.data(), 1));
  EXPECT_EQ(0, Write(kVertexFloatConstants, 0, 0, values.data(), 256));
  EXPECT_EQ(0, Write(kPixelBoolConstants, 0, 15, values.data(), 1));
}

// Runs are half-open [Start, End). TrackConstantRange adds a run when its second argument is 1 and
// removes one when it is 0.
TEST_P(ShaderConstantStoreTest, TrackedRunsMergeWhenTheyTouchAndSplitWhenCutInside) {
  ShaderConstantBlock& block = set_->Blocks[kVertexFloatConstants][2];
  auto runs = [&] {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < block.RangeCount; ++i) out.emplace_back(block.Ranges[i].Start, block.Ranges[i].End);
    return out;
  };
  using Runs = std::vector<std::pair<int, int>>;
  // The runs 0..4 and 4..8 touch and merge into {0, 8}. Removing 2..6 then cuts it into {0, 2} and
  // {6, 8}.
  TrackConstantRange(&block, 1, 0, 4);
  TrackConstantRange(&block, 1, 4, 4);
  EXPECT_EQ((Runs{{0, 8}}), runs());
  TrackConstantRange(&block, 0, 2, 4);
  EXPECT_EQ((Runs{{0, 2}, {6, 8}}), runs());
  TrackConstantRange(&block, 1, 20, 2);
  TrackConstantRange(&block, 1, 10, 2);
  EXPECT_EQ((Runs{{0, 2}, {6, 8}, {10, 12}, {20, 22}}), runs());
  // Adding 7..21 overlaps {6, 8}, {10, 12} and {20, 22}, which collapse into {6, 22}.
  TrackConstantRange(&block, 1, 7, 14);  // bridges three runs
  EXPECT_EQ((Runs{{0, 2}, {6, 22}}), runs());
  TrackConstantRange(&block, 0, 0, 256);
  EXPECT_EQ(Runs{}, runs());
  // Every other register: the most runs a block can hold.
  for (int r = 0; r < 256; r += 2) TrackConstantRange(&block, 1, r, 1);
  EXPECT_EQ(128, block.RangeCount);
  // With the block full, this call is refused with -1.
  EXPECT_EQ(-1, TrackConstantRange(&block, 1, 250, 7));
}

// With shaders off, the write changes only the store's device copy: register 60 on the device
// stays 0, while the copy holds 5 at byte 60 * 16.
TEST_P(ShaderConstantStoreTest, NothingIsSentWithoutProgrammableShadersButTheCopyFollows) {
  D3DSettings.ProgrammableShaders = 0;
  const Vec4 v = Fill(5);
  EXPECT_EQ(Journal{}, Uploads([&] { Write(kVertexFloatConstants, 0, 60, &v, 1); }));
  EXPECT_EQ(0.0f, VertexRegister(60));
  float copy[4];
  std::memcpy(copy, set_->Device[kVertexFloatConstants].Values + 60 * 16, 16);
  EXPECT_EQ(5.0f, copy[0]);
  // Once shaders draw, the whole copy is sent again.
  D3DSettings.ProgrammableShaders = 1;
  // The full upload sends every register of all six kinds in one call per kind: vertex float, int
  // and bool, then pixel float, int and bool.
  const Journal all = Uploads([&] { UploadAllShaderConstants(set_.get()); });
  EXPECT_EQ((Journal{"SetVertexShaderConstantF(0, 256)", "SetVertexShaderConstantI(0, 16)",
                     "SetVertexShaderConstantB(0, 16)", "SetPixelShaderConstantF(0, 224)",
                     "SetPixelShaderConstantI(0, 16)", "SetPixelShaderConstantB(0, 16)"}),
            all);
  EXPECT_EQ(5.0f, VertexRegister(60));
}

// Names the two instantiations "shaders" and "ex" for the test output.
INSTANTIATE_TEST_SUITE_P(Profiles, ShaderConstantStoreTest,
                         ::testing::Values(K_D3D9Profile::Shaders, K_D3D9Profile::Ex),
                         [](const ::testing::TestParamInfo<K_D3D9Profile>& info) {
                           return info.param == K_D3D9Profile::Shaders ? std::string("shaders") : std::string("ex");
                         });

}  // namespace
