// The shader executor: small shaders assembled by the project's assembler, run on vertices and on 2x2 quads of
// pixels through a test sampler (point and bilinear filtering over small mip-mapped textures), against
// hand-computed values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Graphics/Shader/KShader.h"
#include "ShaderPrograms.h"

namespace {

// Runs assembled programs on the executor and compares the results with hand-computed values. Each
// test creates a machine with KShaderCreateMachine and fills KShaderVertex inputs or
// KShaderPixelQuads lanes. It then calls KShaderRunVertices or KShaderRunPixelQuads with a
// constant set and, for texture reads, a KShaderSampler whose context points at a TestSampler.
// KShaderGetInfo reports a program's inputs, outputs and slots, which the tests use to find where
// a usage lands and to link vertex outputs to pixel inputs. TestSampler answers reads with texels
// built from their own coordinates and mip level, so every expected value can be traced by hand.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Passes run.asm as the source name for every program these tests assemble.
ProgramPtr Make(const std::string& source) { return AssembleProgram(source, "run.asm"); }

// NaN is matched by kind, and infinities exactly, sign included.
void ExpectValue(float expected, float actual, const char* what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(expected, actual) << what;
  } else {
    // The tolerance is 1e-5 relative to the expected value, but never below 1e-5 absolute. So 510
    // allows 0.0051 and 0.125 allows 1e-5.
    EXPECT_NEAR(expected, actual, 1e-5f * std::fmax(1.0f, std::fabs(expected))) << what;
  }
}

void Expect4(const float (&expected)[4], const float* actual) {
  static const char* const names[] = {"x", "y", "z", "w"};
  // Each component is checked in turn, and a failure names x, y, z or w.
  for (int c = 0; c < 4; ++c) ExpectValue(expected[c], actual[c], names[c]);
}

// Integer rows act as loop counters. i0 = (3, 0, 1, 0) makes `rep i0` run 3 times, and i1 loops aL
// from 1 in steps of 1, three times. i3's 1000 is expected to run only 255 times, since 510 = 255
// * c1.w, and i4's -5 runs zero times.
KShaderConstants VertexConstants() {
  // Zero-initialised, so every constant not set below reads 0.
  KShaderConstants k{};
  const float f[][4] = {{1, 2, 3, 4}, {0.5f, -0.5f, 0, 2}, {-1, 0, 1, 0.25f}, {10, 20, 30, 40},
                        {-1.25f, 3.75f, 0, -0.5f}, {0.5f, 0.8f, 0, 2}};
  std::memcpy(k.f, f, sizeof f);
  const int i[][4] = {{3, 0, 1, 0}, {3, 1, 1, 0}, {10, 0, 0, 0}, {1000, 0, 0, 0}, {-5, 0, 0, 0}};
  std::memcpy(k.i, i, sizeof i);
  // b0 true and b1 false select the outer and else branches of the nested-if case. A `defb b1,
  // true` inside the shader overrides this b1, as the second nested case expects (1, 2, 3, 4).
  k.b[0] = 1;
  k.b[1] = 0;
  return k;
}

struct VertexCase {
  const char* body;
  float expected[4];
};

// Address cases trace as follows. c1.w = 2 sets a0.x = 2 and reads c3. c4.x = -1.25 rounds to -1
// and, plus 3, reads c2. c3.w = 40 plus 250 falls outside the file and reads 0. The aL loop with
// i1 sums c1 + c2 + c3, for example x = 0.5 - 1 + 10 = 9.5.
TEST(ShaderExecute, VertexInstructionsGiveTheirValues) {
  // v0 = (2, -3, 0.5, 0); constants as in VertexConstants.
  const VertexCase cases[] = {
      {"add o0, v0, c0", {3, -1, 3.5f, 4}},
      {"sub o0, v0, c0", {1, -5, -2.5f, -4}},
      {"mul o0, v0, c1", {1, 1.5f, 0, 0}},
      {"mad o0, v0, c0, c2", {1, -6, 2.5f, 0.25f}},
      {"mov o0, v0.wzyx", {0, 0.5f, -3, 2}},
      {"mov o0, v0.y", {-3, -3, -3, -3}},
      {"min o0, v0, c1", {0.5f, -3, 0, 0}},
      {"max o0, v0, c1", {2, -0.5f, 0.5f, 2}},
      {"slt o0, v0, c1", {0, 1, 0, 1}},
      {"sge o0, v0, c1", {1, 0, 1, 0}},
      {"rcp o0, v0.x", {0.5f, 0.5f, 0.5f, 0.5f}},
      {"rcp o0, -v0.y", {1 / 3.0f, 1 / 3.0f, 1 / 3.0f, 1 / 3.0f}},
      {"rcp o0, v0.w", {kInf, kInf, kInf, kInf}},
      {"rcp o0, -v0.w", {kInf, kInf, kInf, kInf}},
      {"rsq o0, v0.y", {0.57735027f, 0.57735027f, 0.57735027f, 0.57735027f}},
      {"rsq o0, v0.w", {kInf, kInf, kInf, kInf}},
      {"exp o0, v0.y", {0.125f, 0.125f, 0.125f, 0.125f}},
      {"expp o0, c0.y", {4, 4, 4, 4}},
      {"log o0, v0.x", {1, 1, 1, 1}},
      {"log o0, v0.y", {1.5849625f, 1.5849625f, 1.5849625f, 1.5849625f}},
      {"log o0, v0.w", {-kInf, -kInf, -kInf, -kInf}},
      {"logp o0, c3.w", {5.3219281f, 5.3219281f, 5.3219281f, 5.3219281f}},
      {"pow o0, v0.y, c1.w", {9, 9, 9, 9}},
      {"pow o0, v0.x, c1.y", {0.70710678f, 0.70710678f, 0.70710678f, 0.70710678f}},
      {"frc o0, c4", {0.75f, 0.75f, 0, 0.5f}},
      {"abs o0, c4", {1.25f, 3.75f, 0, 0.5f}},
      {"sgn o0, c4, r1, r2", {-1, 1, 0, -1}},
      {"crs o0.xyz, c0, c2", {2, -4, 2, 0}},
      {"nrm o0, c1", {0.70710678f, -0.70710678f, 0, 2.8284271f}},
      {"nrm o0, v0.w", {kNaN, kNaN, kNaN, kNaN}},
      {"lrp o0, c1.x, c0, c3", {5.5f, 11, 16.5f, 22}},
      {"lit o0, c5", {1, 0.5f, 0.64f, 1}},
      {"lit o0, c4", {1, 0, 0, 1}},
      {"dst o0, c0, c3", {1, 40, 3, 40}},
      {"sincos o0.xy, c1.w", {-0.41614684f, 0.90929743f, 0, 0}},
      {"sincos o0.y, c1.w", {0, 0.90929743f, 0, 0}},
      {"dp3 o0, v0, c0", {-2.5f, -2.5f, -2.5f, -2.5f}},
      {"dp4 o0, v0, c3", {-25, -25, -25, -25}},
      {"m4x4 o0, v0, c0", {-2.5f, 2.5f, -1.5f, -25}},
      {"m4x3 o0.xyz, v0, c0", {-2.5f, 2.5f, -1.5f, 0}},
      {"m3x4 o0, v0, c0", {-2.5f, 2.5f, -1.5f, -25}},
      {"m3x3 o0.xyz, v0, c1", {2.5f, -1.5f, -25, 0}},
      {"m3x2 o0.xy, v0, c0", {-2.5f, 2.5f, 0, 0}},
      // Modifiers, saturate and masks.
      {"add o0, -v0_abs, c4_abs", {-0.75f, 0.75f, -0.5f, 0.5f}},
      {"mov_sat o0, c4", {0, 1, 0, 0}},
      {"add_sat o0, v0, c1", {1, 0, 0.5f, 1}},
      {"mov o0, c3\nmov o0.yw, c0", {10, 2, 30, 4}},
      // Addresses: rounded, clamped, out-of-file reads give 0; a def wins over the set value.
      {"mova a0.x, c1.w\nmov o0, c[a0.x + 1]", {10, 20, 30, 40}},
      {"mova a0.x, c4.x\nmov o0, c[a0.x + 3]", {-1, 0, 1, 0.25f}},
      {"mova a0.x, c3.w\nmov o0, c[a0.x + 250]", {0, 0, 0, 0}},
      {"mova a0.y, c4.x\nmov o0, c[a0.y]", {0, 0, 0, 0}},
      {"def c10, 1e30, -1e30, 0, 0\nmova a0.xy, c10\nadd o0, c[a0.x], c[a0.y + 5]", {0, 0, 0, 0}},
      {"def c0, 7, 8, 9, 10\nmov o0, c0", {7, 8, 9, 10}},
      {"def c2, 5, 5, 5, 5\nmova a0.x, c0.x\nmov o0, c[a0.x + 1]", {5, 5, 5, 5}},
      {"def c1, 1, 0, 0, 0\nm4x4 o0, v0, c0", {-2.5f, 2, -1.5f, -25}},
      // Flow control.
      {"mov r0, c1.z\nrep i0\nadd r0, r0, c0\nendrep\nmov o0, r0", {3, 6, 9, 12}},
      {"mov r0, c1.z\nloop aL, i1\nadd r0, r0, c[aL]\nendloop\nmov o0, r0", {9.5f, 19.5f, 31, 42.25f}},
      {"defi i1, 2, 3, 1, 0\nmov r0, c1.z\nloop aL, i1\nadd r0, r0, c[aL]\nendloop\nmov o0, r0", {8.75f, 23.75f, 30, 39.5f}},
      {"mov r0, c1.z\nrep i3\nadd r0, r0, c1.w\nendrep\nmov o0, r0", {510, 510, 510, 510}},
      {"mov r0, c1.w\nrep i4\nmov r0, c3\nendrep\nmov o0, r0", {2, 2, 2, 2}},
      {"if b0\nif b1\nmov o0, c0\nelse\nmov o0, c3\nendif\nelse\nmov o0, c2\nendif", {10, 20, 30, 40}},
      {"defb b1, true\nif b0\nif b1\nmov o0, c0\nelse\nmov o0, c3\nendif\nelse\nmov o0, c2\nendif", {1, 2, 3, 4}},
      {"if_gt v0.x, c0.x\nmov o0, c3\nelse\nmov o0, c2\nendif", {10, 20, 30, 40}},
      {"if_le v0.x, c0.x\nmov o0, c3\nelse\nmov o0, c2\nendif", {-1, 0, 1, 0.25f}},
      {"mov r0, c1.z\nrep i3\nadd r0, r0, c0.x\nbreak_ge r0.x, c1.w\nendrep\nmov o0, r0", {2, 2, 2, 2}},
      {"setp_gt p0, v0, c1.z\n(p0) mov r0, c3\n(!p0) mov r0, c2\nmov o0, r0", {10, 0, 30, 0.25f}},
      {"setp_lt p0.x, c1.z, c0.x\nmov r0, c1.z\nrep i2\nadd r0, r0, c0.x\nbreakp p0.x\nendrep\nmov o0, r0",
       {1, 1, 1, 1}},
      {"mov r0, c1.z\nrep i2\nadd r0, r0, c0.x\nbreak\nendrep\nmov o0, r0", {1, 1, 1, 1}},
      {"call l0\nmov o0, r0\nret\nlabel l0\nmov r0, c3\nret", {10, 20, 30, 40}},
      {"mov r0, c2\ncallnz l0, b1\nmov o0, r0\nret\nlabel l0\nmov r0, c3\nret", {-1, 0, 1, 0.25f}},
      {"mov r0, c1.z\ncall l0\ncall l0\nmov o0, r0\nret\nlabel l0\ncall l1\nret\nlabel l1\nadd r0, r0, c0\nret",
       {2, 4, 6, 8}},
      // A run stops after the caps' operation count: 255^4 iterations end long before the mov after them.
      {"defi i5, 255, 0, 0, 0\nmov r0, c1.z\nrep i5\nrep i5\nrep i5\nrep i5\nadd r0, r0, c0.x\nendrep\nendrep\n"
       "endrep\nendrep\nmov o0, r0",
       {0, 0, 0, 0}},
  };
  const KShaderConstants constants = VertexConstants();
  // The same machine runs every case in turn.
  MachinePtr machine(KShaderCreateMachine());
  for (const VertexCase& c : cases) {
    SCOPED_TRACE(c.body);
    // Every body gets the same header, which declares v0 and o0; the result is read back from
    // output slot 0.
    ProgramPtr p = Make(std::string("vs_3_0\ndcl_position v0\ndcl_texcoord0 o0\n") + c.body);
    if (!p) continue;
    KShaderVertex v{};
    const float input[4] = {2, -3, 0.5f, 0};
    std::memcpy(v.input[0], input, sizeof input);
    // No sampler is passed because none of these bodies reads a texture, and each call runs a
    // single vertex.
    KShaderRunVertices(*p, constants, nullptr, *machine, &v, 1);
    Expect4(c.expected, v.output[0]);
  }
}

// vs 2.0 outputs land in their fixed slots, which the program's info names by usage.
TEST(ShaderExecute, Model2VertexOutputsByUsage) {
  // The shader writes oPos, oD0, oD1, oT1 (xy only), oFog and oPts, but never oT0.
  ProgramPtr p = Make("vs_2_0\ndcl_position v0\ndcl_color v1\nm4x4 oPos, v0, c0\nmov oD0, v1\nmov oD1, c1\n"
                      "mov oT1.xy, v0\nmov oFog, v0.y\nmov oPts, c3.x\n");
  ASSERT_NE(p, nullptr);
  const KShaderProgramInfo& info = KShaderGetInfo(*p);
  // Finds the slot the info assigns to a usage and index by linear search, or -1 when the program
  // has no such output, which ASSERT_GE then reports.
  auto slotOf = [&](int usage, int index) {
    for (int k = 0; k < info.outputCount; ++k)
      if (info.outputs[k].usage == usage && info.outputs[k].usageIndex == index) return int(info.outputs[k].slot);
    return -1;
  };
  const KShaderConstants constants = VertexConstants();
  MachinePtr machine(KShaderCreateMachine());
  KShaderVertex v{};
  // Only v0 and v1 are set. The rest of the vertex stays zero from the value-initialisation, which
  // is what the unwritten components are expected to show.
  const float position[4] = {2, -3, 0.5f, 0}, colour[4] = {0.25f, 0.5f, 0.75f, 1};
  std::memcpy(v.input[0], position, sizeof position);
  std::memcpy(v.input[1], colour, sizeof colour);
  KShaderRunVertices(*p, constants, nullptr, *machine, &v, 1);
  // Rows follow the writes in source order, matched by usage and index. They are the m4x4
  // position, v1's colour, c1, and v0.xy with z and w left 0. Then come v0.y replicated for fog,
  // c3.x for point size, and last a texcoord output that no instruction writes and that stays 0.
  const struct {
    int usage, index;
    float expected[4];
  } outputs[] = {{0, 0, {-2.5f, 2.5f, -1.5f, -25}},  {10, 0, {0.25f, 0.5f, 0.75f, 1}},
                 {10, 1, {0.5f, -0.5f, 0, 2}},       {5, 1, {2, -3, 0, 0}},
                 {11, 0, {-3, -3, -3, -3}},          {4, 0, {10, 10, 10, 10}},
                 {5, 0, {0, 0, 0, 0}}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(testing::Message() << "usage " << o.usage << " index " << o.index);
    const int slot = slotOf(o.usage, o.index);
    ASSERT_GE(slot, 0);
    Expect4(o.expected, v.output[slot]);
  }
  // outputsWritten holds one bit per slot. The unwritten texcoord's bit must be clear and oT1's
  // bit set.
  EXPECT_EQ(info.outputsWritten & (1u << slotOf(5, 0)), 0u);
  EXPECT_NE(info.outputsWritten & (1u << slotOf(5, 1)), 0u);
}

// Twenty vertices run in groups; lanes branch apart and each keeps its own result.
TEST(ShaderExecute, VertexGroupsKeepEachLane) {
  // The if sends lanes with v0.x < c0.x = 1 to the mul and the rest to the add. The loop adds 1 to
  // r0 until r0.x >= v0.x, at most i2 = 10 times.
  ProgramPtr p = Make("vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_texcoord0 o1\n"
                      "if_lt v0.x, c0.x\nmul o0, v0, c1.w\nelse\nadd o0, v0, c3\nendif\n"
                      "mov r0, c1.z\nloop aL, i2\nadd r0, r0, c0.x\nbreak_ge r0.x, v0.x\nendloop\nmov o1, r0\n");
  ASSERT_NE(p, nullptr);
  const KShaderConstants constants = VertexConstants();
  MachinePtr machine(KShaderCreateMachine());
  std::vector<KShaderVertex> vertices(20);
  // k % 5 cycles x through 0 to 4, so the lanes of one run take both branches and leave the loop
  // after different counts. y = k gives each vertex a distinct second component.
  for (int k = 0; k < 20; ++k) vertices[k].input[0][0] = float(k % 5), vertices[k].input[0][1] = float(k);
  KShaderRunVertices(*p, constants, nullptr, *machine, vertices.data(), 20);
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const float x = float(k % 5), y = float(k);
    const bool below = x < 1;
    // For example, k = 13 gives x = 3 and y = 13. It takes the add, giving 13 and 33, and its loop
    // stops with r0.x = 3.
    EXPECT_EQ(vertices[k].output[0][0], below ? x * 2 : x + 10);
    EXPECT_EQ(vertices[k].output[0][1], below ? y * 2 : y + 20);
    EXPECT_EQ(vertices[k].output[1][0], x < 1 ? 1.0f : x);  // counts up to x, at least once
  }
}

// Textures of the test sampler: level n of a 4x4 texture is (4 >> n) square; texel (x, y) of level n holds
// (x, y, n, 1). Point or bilinear filtering, clamped addresses, nearest mip level.
struct TestSampler {
  // Indexed by sampler number: true selects bilinear filtering, false point sampling.
  bool bilinear[16] = {};
  // Counts calls, not lanes, since one call serves every lane set in a batch.
  int calls = 0;

  // Clamps the coordinates into the level's size, 4 >> level, and returns the texel. On level 1,
  // which is 2x2, x = 5 clamps to 1.
  static void Fetch(int level, int x, int y, float out[4]) {
    const int size = 4 >> level;
    x = x < 0 ? 0 : (x >= size ? size - 1 : x);
    y = y < 0 ? 0 : (y >= size ? size - 1 : y);
    out[0] = float(x), out[1] = float(y), out[2] = float(level), out[3] = 1;
  }
  // Reached through KShaderSampler with `context` set to this TestSampler. It writes out[c][lane]
  // only for lanes set in laneMask and leaves the others untouched.
  static void Sample(void* context, const KShaderSampleBatch& b, float out[4][kShaderMaxLanes]) {
    TestSampler& self = *static_cast<TestSampler*>(context);
    ++self.calls;
    for (int l = 0; l < kShaderMaxLanes; ++l) {
      if (!(b.laneMask & (1u << l))) continue;
      if (b.kind != kShaderTexture2D) {  // cube and volume: which kind and sampler arrived, and the coordinate
        out[0][l] = float(b.kind), out[1][l] = float(b.sampler), out[2][l] = b.coord[2][l], out[3][l] = 1;
        continue;
      }
      const float dx[3] = {b.ddx[0][l], b.ddx[1][l], 0}, dy[3] = {b.ddy[0][l], b.ddy[1][l], 0};
      // Explicit mode takes the level from b.lod as given. Otherwise the level comes from the
      // batch's x and y gradients over a 4x4 texture, with b.lod added as a bias.
      float lod = b.mode == kShaderLodExplicit ? b.lod[l] : KShaderLodFromGradients(dx, dy, 4, 4, 1) + b.lod[l];
      // !(lod > 0) sends negative, zero and NaN values to level 0. Otherwise the level is clamped
      // to 2 and rounded to nearest, so 0.4 gives 0, 0.6 gives 1 and 1.5 gives 2.
      const int level = !(lod > 0) ? 0 : (lod >= 2 ? 2 : int(std::floor(lod + 0.5f)));
      const float size = float(4 >> level);
      float texel[4];
      if (!self.bilinear[b.sampler]) {
        // Point sampling picks the texel whose square contains the coordinate. For example, 0.9 on
        // the 2x2 level gives floor(1.8) = 1.
        Fetch(level, int(std::floor(b.coord[0][l] * size)), int(std::floor(b.coord[1][l] * size)), texel);
      } else {
        // Texel centres sit half a texel in, so 0.5 is subtracted. A coordinate of 0.5 on level 0
        // gives u = 1.5, x0 = 1 and fx = 0.5, so texels 1 and 2 blend to 1.5. A coordinate of 1.0
        // gives u = 3.5, and x0 + 1 = 4 clamps to 3, giving 3.
        const float u = b.coord[0][l] * size - 0.5f, v = b.coord[1][l] * size - 0.5f;
        const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
        const float fx = u - float(x0), fy = v - float(y0);
        float t00[4], t10[4], t01[4], t11[4];
        Fetch(level, x0, y0, t00), Fetch(level, x0 + 1, y0, t10), Fetch(level, x0, y0 + 1, t01);
        Fetch(level, x0 + 1, y0 + 1, t11);
        for (int c = 0; c < 4; ++c)
          texel[c] = (t00[c] * (1 - fx) + t10[c] * fx) * (1 - fy) + (t01[c] * (1 - fx) + t11[c] * fx) * fy;
      }
      for (int c = 0; c < 4; ++c) out[c][l] = texel[c];
    }
  }
};

// One quad (or several) at pixel (qx, qy): lane 4q + k is pixel (qx + k % 2 + 2q, qy + k / 2).
struct QuadRun {
  // The caller sets quadCount and the inputs. After a run, the colour, depth and killed fields
  // hold the results.
  KShaderPixelQuads quads{};
  // Quad q covers columns 2q and 2q + 1 of rows 0 and 1. Its lanes run left to right, then top to
  // bottom, so lane 6 is quad 1, k = 2, pixel (2, 1).
  int PixelX(int lane) const { return lane / 4 * 2 + lane % 2; }
  int PixelY(int lane) const { return lane % 4 / 2; }
};

using InputFunction = void (*)(int x, int y, float out[4]);

// `t0` fills one pixel's texture input and `expected` gives that pixel's oC0, both computed from
// the pixel's x and y.
struct PixelCase {
  const char* name;
  const char* source;
  InputFunction t0;
  void (*expected)(int x, int y, float out[4]);
};

// c0.x = 1 is the comparison threshold and the loop step, and c0.z = 0.25 scales the dependent
// read. c1 and c2 are two distinct colours. c3 = (0, 1, 2, 3) supplies the nested-branch values
// and texldl's level 2 through c3.z. i0.x = 10 caps each rep.
KShaderConstants PixelConstants() {
  KShaderConstants k{};
  const float f[][4] = {{1, 2, 0.25f, 0.125f}, {0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 1, 2, 3}};
  std::memcpy(k.f, f, sizeof f);
  k.i[0][0] = 10;
  return k;
}

// Each case runs with one quad and with four. With four quads x runs up to 7, so reads past the
// 4-wide texture hit the clamp, which the expected functions apply as x < 3 ? x : 3. In the texldp
// case, w = 2 halves the coordinates back to (x + 0.5) / 4, so the derivatives give level 0.
TEST(ShaderExecute, PixelQuadsGiveTheirValues) {
  const PixelCase cases[] = {
      {"texld point at pixel centres: level 0",
       "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 4, o[1] = (y + 0.5f) / 4; },
       [](int x, int y, float o[4]) { o[0] = float(x < 3 ? x : 3), o[1] = float(y), o[2] = 0, o[3] = 1; }},
      {"two texels per pixel: level 1 from the quad's derivatives",
       "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = (2 * x + 1) / 4.0f, o[1] = (2 * y + 1) / 4.0f; },
       [](int x, int y, float o[4]) { o[0] = float(x < 1 ? x : 1), o[1] = float(y), o[2] = 1, o[3] = 1; }},
      {"four texels per pixel: level 2",
       "ps_2_0\ndcl t0\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = x * 1.0f, o[1] = y * 1.0f; },
       [](int, int, float o[4]) { o[0] = 0, o[1] = 0, o[2] = 2, o[3] = 1; }},
      {"texldb: bias 1 from w",
       "ps_2_0\ndcl t0\ndcl_2d s0\ntexldb r0, t0, s0\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 4, o[1] = (y + 0.5f) / 4, o[3] = 1; },
       [](int x, int, float o[4]) { o[0] = x < 2 ? 0.0f : 1.0f, o[1] = 0, o[2] = 1, o[3] = 1; }},
      {"texldp: divided by w before the derivatives",
       "ps_2_0\ndcl t0\ndcl_2d s0\ntexldp r0, t0, s0\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 2, o[1] = (y + 0.5f) / 2, o[3] = 2; },
       [](int x, int y, float o[4]) { o[0] = float(x < 3 ? x : 3), o[1] = float(y), o[2] = 0, o[3] = 1; }},
      {"texldl: level from w",
       "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmov r0, v0\nmov r0.w, c3.z\ntexldl r1, r0, s0\nmov oC0, r1",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 4, o[1] = (y + 0.5f) / 4; },
       [](int, int, float o[4]) { o[0] = 0, o[1] = 0, o[2] = 2, o[3] = 1; }},
      {"texldd: level from the given gradients",
       "ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\ntexldd r1, v0, s0, c1, c2\nmov oC0, r1",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 4, o[1] = (y + 0.5f) / 4; },
       [](int x, int, float o[4]) { o[0] = x < 2 ? 0.0f : 1.0f, o[1] = 0, o[2] = 1, o[3] = 1; }},
      {"dependent read: coordinates made from a first read, level from their derivatives",
       "ps_2_0\ndcl t0\ndcl_2d s0\ndcl_2d s1\ntexld r0, t0, s0\nmad r1, r0, c0.z, c0.z\ntexld r2, r1, s1\n"
       "mov oC0, r2",
       [](int x, int y, float o[4]) { o[0] = (x + 0.5f) / 4, o[1] = (y + 0.5f) / 4; },
       [](int x, int y, float o[4]) { o[0] = x < 3 ? x + 0.5f : 3.0f, o[1] = y + 0.5f, o[2] = 0, o[3] = 1; }},
      {"bilinear: halfway between texels",
       "ps_2_0\ndcl t0\ndcl_2d s1\ntexld r0, t0, s1\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = (x + 1) / 4.0f, o[1] = (y + 1) / 4.0f; },
       [](int x, int y, float o[4]) { o[0] = x < 3 ? x + 0.5f : 3.0f, o[1] = y + 0.5f, o[2] = 0, o[3] = 1; }},
      {"cube and volume samplers reach the sampler with their kind",
       "ps_2_0\ndcl t0\ndcl_cube s3\ndcl_volume s4\ntexld r0, t0, s3\ntexld r1, t0, s4\nadd oC0, r0, r1",
       [](int x, int, float o[4]) { o[2] = float(x); },
       [](int x, int, float o[4]) { o[0] = 7, o[1] = 7, o[2] = 2.0f * x, o[3] = 2; }},
      {"dsx and dsy: differences across the quad",
       "ps_2_x\ndcl t0\ndsx r0, t0\ndsy r1, t0\nmov oC0, r0\nmov oC1, r1",
       [](int x, int y, float o[4]) { o[0] = 3.0f * x, o[1] = 5.0f * y, o[2] = float(x * y), o[3] = float(x + y); },
       [](int, int y, float o[4]) { o[0] = 3, o[1] = 0, o[2] = float(y % 2), o[3] = 1; }},
      {"if/else apart inside a quad",
       "ps_3_0\ndcl_texcoord0 v0\nif_lt v0.x, c0.x\nmov r0, c1\nelse\nmov r0, c2\nendif\nmov oC0, r0",
       [](int x, int, float o[4]) { o[0] = float(x % 2); },
       [](int x, int, float o[4]) { o[0] = x % 2 ? 0 : 0.5f, o[1] = x % 2 ? 0.5f : 0, o[2] = o[3] = 0; }},
      {"nested if/else apart by row and column",
       "ps_3_0\ndcl_texcoord0 v0\nif_lt v0.x, c0.x\nif_lt v0.y, c0.x\nmov r0, c3.x\nelse\nmov r0, c3.y\nendif\n"
       "else\nif_lt v0.y, c0.x\nmov r0, c3.z\nelse\nmov r0, c3.w\nendif\nendif\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = float(x % 2), o[1] = float(y); },
       [](int x, int y, float o[4]) { o[0] = o[1] = o[2] = o[3] = float((x % 2) * 2 + y); }},
      {"breakc per lane: each lane counts to its own limit",
       "ps_3_0\ndcl_texcoord0 v0\nmov r0, c3.x\nrep i0\nadd r0, r0, c0.x\nbreak_ge r0.x, v0.x\nendrep\nmov oC0, r0",
       [](int x, int y, float o[4]) { o[0] = float(1 + x + 2 * y); },
       [](int x, int y, float o[4]) { o[0] = o[1] = o[2] = o[3] = float(1 + x + 2 * y); }},
      {"predication per lane",
       "ps_3_0\ndcl_texcoord0 v0\nsetp_lt p0.x, v0.x, c0.x\n(p0.x) mov r0, c1\n(!p0.x) mov r0, c2\nmov oC0, r0",
       [](int, int y, float o[4]) { o[0] = float(y); },
       [](int, int y, float o[4]) { o[0] = y ? 0 : 0.5f, o[1] = y ? 0.5f : 0, o[2] = o[3] = 0; }},
      {"callnz by predicate: only some lanes call",
       "ps_3_0\ndcl_texcoord0 v0\nsetp_ge p0.x, v0.x, c0.x\nmov r0, c1\ncallnz l0, p0.x\nmov oC0, r0\nret\n"
       "label l0\nmov r0, c3\nret",
       [](int x, int, float o[4]) { o[0] = float(x % 2); },
       [](int x, int, float o[4]) {
         // Odd columns have v0.x = 1 >= c0.x, so p0.x holds, they call l0 and end with c3. Even
         // columns skip the call and keep c1.
         if (x % 2) o[0] = 0, o[1] = 1, o[2] = 2, o[3] = 3;
         else o[0] = 0.5f, o[1] = o[2] = o[3] = 0;
       }},
      {"cmp, dp2add and lrp",
       "ps_2_0\ndcl t0\ncmp r0, t0.x, c0, c3\ndp2add r1, t0, c0, c1.x\nlrp r2, c0.z, c3, c0\nmov oC0, r0\n"
       "mov oC1, r1\nmov oC2, r2",
       [](int x, int y, float o[4]) { o[0] = x - 0.5f, o[1] = float(y); },
       [](int x, int y, float o[4]) { o[0] = x ? 1.0f : 0.0f, o[1] = x - 0.5f + 2.0f * y + 0.5f, o[2] = 0.75f, o[3] = 0; }},
  };
  const KShaderConstants constants = PixelConstants();
  MachinePtr machine(KShaderCreateMachine());
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPtr p = Make(c.source);
    if (!p) continue;
    for (int quadCount : {1, 4}) {
      SCOPED_TRACE(testing::Message() << quadCount << " quads");
      TestSampler sampler;
      // Only s1 filters bilinearly; s0 and the others point-sample.
      sampler.bilinear[1] = true;
      // The context is the local sampler, so each quad count starts from fresh call counts.
      const KShaderSampler s{&sampler, &TestSampler::Sample};
      QuadRun run;
      run.quads.quadCount = quadCount;
      for (int l = 0; l < 4 * quadCount; ++l) {
        float in[4] = {0, 0, 0, 0};
        c.t0(run.PixelX(l), run.PixelY(l), in);
        // t0 of 2.0 is input slot 2; v0 of 3.0 is slot 0.
        for (int comp = 0; comp < 4; ++comp) run.quads.input[KShaderGetInfo(*p).major == 3 ? 0 : 2][comp][l] = in[comp];
      }
      KShaderRunPixelQuads(*p, constants, &s, *machine, run.quads);
      // The outputs compared are chosen by the case name. Names containing "dsx" or "cmp" check
      // several render targets below, so renaming those cases changes what is checked.
      const char* target = std::strstr(c.name, "dsx") || std::strstr(c.name, "cmp") ? nullptr : "oC0";
      for (int l = 0; l < 4 * quadCount; ++l) {
        SCOPED_TRACE(testing::Message() << "lane " << l);
        float expected[4] = {0, 0, 0, 0};
        c.expected(run.PixelX(l), run.PixelY(l), expected);
        // Colours are indexed by target, then component, then lane.
        const float actual[4] = {run.quads.color[0][0][l], run.quads.color[0][1][l], run.quads.color[0][2][l],
                                 run.quads.color[0][3][l]};
        if (target) {
          Expect4(reinterpret_cast<const float(&)[4]>(expected), actual);
        } else if (std::strstr(c.name, "dsx")) {  // oC0 = dsx (3, 0, y, 1), oC1 = dsy (0, 5, x, 1)
          Expect4(reinterpret_cast<const float(&)[4]>(expected), actual);
          // dsy of t0 = (3x, 5y, xy, x + y) is the change from row 0 to row 1, which is (0, 5, x,
          // 1).
          const float dy[4] = {0, 5, float(run.PixelX(l)), 1};
          const float actualY[4] = {run.quads.color[1][0][l], run.quads.color[1][1][l], run.quads.color[1][2][l],
                                    run.quads.color[1][3][l]};
          Expect4(dy, actualY);
        } else {  // oC0.x = cmp, oC1.x = dp2add, oC2.x = lrp
          // cmp picks c0 where t0.x = x - 0.5 is at least 0, so its x is 1 for x >= 1 and 0 at x =
          // 0. dp2add adds c1.x = 0.5. lrp gives 0.25 * c3.x + 0.75 * c0.x = 0.75.
          ExpectValue(expected[0], run.quads.color[0][0][l], "cmp");
          ExpectValue(expected[1], run.quads.color[1][0][l], "dp2add");
          ExpectValue(expected[2], run.quads.color[2][0][l], "lrp");
        }
      }
      // None of these shaders uses texkill, so no lane may be marked killed.
      EXPECT_EQ(run.quads.killed, 0u);
    }
  }
}

TEST(ShaderExecute, TexkillDiscardsLanesThatKeepRunningAsHelpers) {
  // Pixels with x = 0 are killed but keep computing r2, so the next column's level of detail comes from one texel
  // of difference (level 0); a killed lane left at 0 would make it 1.5 texels (level 1).
  ProgramPtr p = Make("ps_2_0\ndcl t0\ndcl_2d s0\nsub r0, t0, c0.x\ntexkill r0\nmul r2, t0, c0.z\n"
                      "texld r1, r2, s0\nmov oC0, r1\n");
  ASSERT_NE(p, nullptr);
  TestSampler sampler;
  const KShaderSampler s{&sampler, &TestSampler::Sample};
  MachinePtr machine(KShaderCreateMachine());
  QuadRun run;
  run.quads.quadCount = 2;
  // Two quads cover pixels x = 0 to 3 in rows 0 and 1. t0.x = x + 0.5 and the other components are
  // 1.5, so only x = 0 makes an r0 component negative (-0.5) and is killed.
  for (int l = 0; l < 8; ++l) {
    run.quads.input[2][0][l] = run.PixelX(l) + 0.5f;
    for (int c = 1; c < 4; ++c) run.quads.input[2][c][l] = 1.5f;
  }
  KShaderRunPixelQuads(*p, PixelConstants(), &s, *machine, run.quads);
  EXPECT_EQ(run.quads.killed, 0x5u);  // pixels (0, 0) and (0, 1)
  // Lanes 1 and 3 are the x = 1 pixels beside the killed ones. r2 = t0 * 0.25 gives u = v = 0.375,
  // which selects texel (1, 1) of level 0.
  for (int l : {1, 3}) {
    SCOPED_TRACE(l);
    const float expected[4] = {1, 1, 0, 1};
    const float got[4] = {run.quads.color[0][0][l], run.quads.color[0][1][l], run.quads.color[0][2][l],
                          run.quads.color[0][3][l]};
    Expect4(expected, got);
  }
}

TEST(ShaderExecute, PositionFaceColourOutputsAndDepth) {
  ProgramPtr p = Make("ps_3_0\ndcl vPos.xy\ndcl vFace\nmov r0.xy, vPos\nmov r0.zw, vFace.x\nmov oC0, r0\n"
                      "mov oC1, c1\nmov oC2, c2\nmov oC3, c3\nadd oDepth, vPos.x, c0.z\n");
  ASSERT_NE(p, nullptr);
  const KShaderProgramInfo& info = KShaderGetInfo(*p);
  // Each flag follows from the source: vPos and vFace are declared and oDepth is written.
  // colorOutputsWritten sets bits 0 to 3 for oC0 to oC3.
  EXPECT_TRUE(info.usesPosition && info.usesFace && info.writesDepth);
  EXPECT_EQ(info.colorOutputsWritten, 0xF);
  MachinePtr machine(KShaderCreateMachine());
  QuadRun run;
  run.quads.quadCount = 1;
  for (int l = 0; l < 4; ++l) run.quads.position[0][l] = 10.0f + run.PixelX(l), run.quads.position[1][l] = 20.0f + run.PixelY(l);
  // face is one value for the whole quad, and -1 reaches r0.z and r0.w through vFace.x.
  run.quads.face = -1;
  const KShaderConstants k = PixelConstants();
  // No sampler is passed because the shader reads no texture.
  KShaderRunPixelQuads(*p, k, nullptr, *machine, run.quads);
  for (int l = 0; l < 4; ++l) {
    SCOPED_TRACE(l);
    const float c0[4] = {10.0f + run.PixelX(l), 20.0f + run.PixelY(l), -1, -1};
    const float got[4] = {run.quads.color[0][0][l], run.quads.color[0][1][l], run.quads.color[0][2][l],
                          run.quads.color[0][3][l]};
    Expect4(c0, got);
    for (int target = 1; target < 4; ++target)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(run.quads.color[target][c][l], k.f[target][c]);
    // oDepth = vPos.x + c0.z = 10 + x + 0.25.
    EXPECT_EQ(run.quads.depth[l], 10.25f + run.PixelX(l));
  }
}

// A vertex texture read (texldl in vs 3.0) reaches the sampler with an explicit level.
TEST(ShaderExecute, VertexTextureRead) {
  ProgramPtr p = Make("vs_3_0\ndcl_texcoord0 v0\ndcl_position o0\ndcl_2d s2\ntexldl r0, v0, s2\nmov o0, r0\n");
  ASSERT_NE(p, nullptr);
  TestSampler sampler;
  const KShaderSampler s{&sampler, &TestSampler::Sample};
  MachinePtr machine(KShaderCreateMachine());
  KShaderVertex v{};
  // texldl takes its level from w = 1. floor(0.9 * 2) = 1 and floor(0.1 * 2) = 0 then pick the
  // texel.
  const float coord[4] = {0.9f, 0.1f, 0, 1};
  std::memcpy(v.input[0], coord, sizeof coord);
  // All constants are zero, so the result depends only on the coordinate and the sampler.
  KShaderRunVertices(*p, KShaderConstants{}, &s, *machine, &v, 1);
  const float expected[4] = {1, 0, 1, 1};  // level 1 is 2x2: texel (1, 0)
  Expect4(expected, v.output[0]);
  // One vertex leads to exactly one sampler call.
  EXPECT_EQ(sampler.calls, 1);
}

// The programs' semantics are enough to link stages as the device will: each pixel shader input takes the vertex
// output of the same usage and index (here from one vertex, as a flat-shaded quad would).
TEST(ShaderExecute, VertexOutputsLinkToPixelInputsByUsage) {
  // The four pairs cross vs 2.0 and 3.0 with ps 2.0 and 3.0. In each pair, c0 must reach the
  // colour input and c1 the texcoord3 input, even though the registers differ by model.
  const struct {
    const char* vertex;
    const char* pixel;
  } pairs[] = {
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oT3, c1\n",
       "ps_2_0\ndcl v0\ndcl t3\nadd oC0, v0, t3\n"},
      {"vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color o5\ndcl_texcoord3 o2\nmov o0, v0\nmov o5, c0\n"
       "mov o2, c1\n",
       "ps_3_0\ndcl_texcoord3 v1\ndcl_color v7\nadd oC0, v7, v1\n"},
      {"vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_color o5\ndcl_texcoord3 o2\nmov o0, v0\nmov o5, c0\n"
       "mov o2, c1\n",
       "ps_2_0\ndcl v0\ndcl t3\nadd oC0, v0, t3\n"},
      {"vs_2_0\ndcl_position v0\nmov oPos, v0\nmov oD0, c0\nmov oT3, c1\n",
       "ps_3_0\ndcl_texcoord3 v1\ndcl_color v7\nadd oC0, v7, v1\n"},
  };
  KShaderConstants k{};
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1}, coord[4] = {0.5f, 0.25f, 0.125f, 0};
  std::memcpy(k.f[0], colour, sizeof colour);
  std::memcpy(k.f[1], coord, sizeof coord);
  MachinePtr machine(KShaderCreateMachine());
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.vertex) + pair.pixel);
    ProgramPtr vs = Make(pair.vertex), ps = Make(pair.pixel);
    ASSERT_TRUE(vs && ps);
    KShaderVertex v{};
    KShaderRunVertices(*vs, k, nullptr, *machine, &v, 1);
    const KShaderProgramInfo& out = KShaderGetInfo(*vs);
    const KShaderProgramInfo& in = KShaderGetInfo(*ps);
    QuadRun run;
    run.quads.quadCount = 1;
    // For each pixel input, the vertex output with equal usage and index is found; if several
    // match, the last one wins. Its value is copied to all four lanes.
    for (int i = 0; i < in.inputCount; ++i) {
      int slot = -1;
      for (int o = 0; o < out.outputCount; ++o)
        if (out.outputs[o].usage == in.inputs[i].usage && out.outputs[o].usageIndex == in.inputs[i].usageIndex)
          slot = out.outputs[o].slot;
      ASSERT_GE(slot, 0) << "input " << i;
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 4; ++l) run.quads.input[in.inputs[i].slot][c][l] = v.output[slot][c];
    }
    KShaderRunPixelQuads(*ps, k, nullptr, *machine, run.quads);
    for (int l = 0; l < 4; ++l)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(run.quads.color[0][c][l], colour[c] + coord[c]);
  }
}

// Machines share nothing: two threads running the same program give what one thread gives.
TEST(ShaderExecute, ThreadsWithTheirOwnMachinesAgree) {
  // A per-pixel loop count, a texture read and a mad make the output depend on lane divergence and
  // sampling as well as on arithmetic.
  ProgramPtr p = Make("ps_3_0\ndcl_texcoord0 v0\ndcl_2d s0\nmov r0, c3.x\nrep i0\nadd r0, r0, c0.x\n"
                      "break_ge r0.x, v0.z\nendrep\ntexld r1, v0, s0\nmad oC0, r1, r0, c1\n");
  ASSERT_NE(p, nullptr);
  const KShaderConstants k = PixelConstants();
  // Each call builds its own sampler and machine, then renders 16 rows of four quads and appends
  // every lane's oC0. The program and constants are shared by all calls.
  auto render = [&](std::vector<float>* out) {
    TestSampler sampler;
    const KShaderSampler s{&sampler, &TestSampler::Sample};
    MachinePtr machine(KShaderCreateMachine());
    for (int row = 0; row < 16; ++row) {
      QuadRun run;
      run.quads.quadCount = 4;
      for (int l = 0; l < 16; ++l) {
        run.quads.input[0][0][l] = (run.PixelX(l) + 0.5f) / 8;
        // Rows advance by two pixels, so the 16 rows cover y = 0 to 31, and the coordinates span
        // the texture once.
        run.quads.input[0][1][l] = (row * 2 + run.PixelY(l) + 0.5f) / 32;
        // v0.z = (l + row) % 7 sets where the loop breaks. A value of 0 still gives one iteration,
        // because the add comes before the break.
        run.quads.input[0][2][l] = float((l + row) % 7);
      }
      KShaderRunPixelQuads(*p, k, &s, *machine, run.quads);
      for (int l = 0; l < 16; ++l)
        for (int c = 0; c < 4; ++c) out->push_back(run.quads.color[0][c][l]);
    }
  };
  std::vector<float> single, first, second;
  render(&single);
  // Both threads run at once, and each result must equal the single-thread run float for float.
  std::thread a(render, &first), b(render, &second);
  a.join();
  b.join();
  EXPECT_EQ(single, first);
  EXPECT_EQ(single, second);
}

}  // namespace
