// The executor's translated kernels against its reference interpreter: a table of varied shaders (arithmetic,
// swizzles, write masks, modifiers, saturation, constants set and defined, texture reads, dependent reads,
// texkill, flow control, predication, relative addressing) run by both over the same inputs, special values
// among them, for groups of every size; every output byte must be equal.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Graphics/Shader/KShader.h"
#include "ShaderPrograms.h"

namespace {

// Assembles the text under the fixed name "kernel.asm"; every caller treats a null result as a
// failed case and stops it with ASSERT_NE.
ProgramPtr Make(const std::string& source) { return AssembleProgram(source, "kernel.asm"); }

// A texture whose texel depends on the coordinates bit for bit (so that a dependent read of a different value
// shows), and on the sampler, the mode and the level of detail the executor handed over.
void Sample(void*, const KShaderSampleBatch& b, float out[4][kShaderMaxLanes]) {
  // Only lanes set in laneMask are written; with laneMask 0b101, lanes 0 and 2 get texels and
  // every other lane of out keeps whatever the executor left there.
  for (int l = 0; l < kShaderMaxLanes; ++l) {
    if (!(b.laneMask & (1u << l))) continue;
    const float dx[3] = {b.ddx[0][l], b.ddx[1][l], b.ddx[2][l]}, dy[3] = {b.ddy[0][l], b.ddy[1][l], b.ddy[2][l]};
    // In explicit mode the lane's lod is used as given; otherwise it comes from the ddx and ddy
    // gradients, with arguments 64, 64 and 1, and the lane's lod is added to that as a bias.
    const float lod = b.mode == kShaderLodExplicit ? b.lod[l] : KShaderLodFromGradients(dx, dy, 64, 64, 1) + b.lod[l];
    // Adding the sampler index makes reads through s0 and s3 differ at the same coordinates, so a
    // path that passes the wrong sampler fails the comparison.
    out[0][l] = b.coord[0][l] * 3.0f - b.coord[1][l] + float(b.sampler);
    out[1][l] = b.coord[1][l] * 0.5f + b.coord[2][l];
    // A non-finite level of detail is stored as -1, so this channel always holds a finite number
    // whatever the gradients were.
    out[2][l] = std::isfinite(lod) ? lod : -1.0f;
    out[3][l] = std::fabs(b.coord[0][l] - 0.25f);
  }
}

// Inputs: mostly ordinary values, with zeros, negatives, large values, infinities and NaN sprinkled in.
float Value(std::mt19937& rng) {
  static const float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e30f, -1e30f,
                                   std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN()};
  // When a draw is divisible by 8 (about one in eight values), a second draw picks one of the
  // special values; otherwise the value is uniform in [-2, 2). Both branches take values from the
  // same generator, so a fixed seed gives a fixed sequence.
  if (rng() % 8 == 0) return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
  return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
}

KShaderConstants Constants(std::mt19937& rng) {
  // Value-initialised first, so any field not set below is zero.
  KShaderConstants k{};
  for (auto& row : k.f)
    for (float& v : row) v = Value(rng);
  // For each of the 16 rows, the first two integer components stay small and non-negative (0 to 4
  // and 0 to 2), the last two are fixed at 1 and 0, and each boolean is 0 or 1.
  for (int r = 0; r < 16; ++r) {
    k.i[r][0] = int(rng() % 5), k.i[r][1] = int(rng() % 3), k.i[r][2] = 1, k.i[r][3] = 0;
    k.b[r] = int(rng() % 2);
  }
  return k;
}

// Names a shader source for SCOPED_TRACE, so a failing comparison reports which program it came
// from.
struct Case {
  const char* name;
  const char* source;
};

// Each source is assembly with one instruction per line. Cases that write several oC registers, or
// oDepth, have each written output compared.
const Case kPixelCases[] = {
    {"sprite", "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n"},
    {"tinted sprite", "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n"},
    {"every per-component operation",
     "ps_2_0\ndcl t0\ndcl t1\ndcl v0\nadd r0, t0, t1\nsub r1, t0, v0\nmad r2, t0, t1, v0\nmin r3, r0, r1\n"
     "max r4, r1, r2\nmul r5, t0, t1\nadd r6, t1, -v0\nfrc r7, t0\nabs r8, r1\nlrp r9, v0, t0, t1\n"
     "cmp r10, t1, r2, r3\nadd r0, r0, r4\nadd r5, r5, r6\nmad r7, r7, r8, r9\nadd r0, r0, r10\nmov oC0, r0\n"
     "mov oC1, r5\nmov oC2, r7\n"},
    {"dot products and scalars",
     "ps_2_0\ndcl t0\ndcl t1\ndcl v0\ndp3 r0.x, t0, t1\ndp4 r0.y, t1, v0\ndp2add r0.z, t0, v0, t1.w\n"
     "rcp r0.w, t0.y\nrsq r1, t1.z\nrcp r2.yz, c3.x\nmov oC0, r0\nmul oC1, r1, r2\n"},
    {"swizzles and masks",
     "ps_2_x\ndcl t0\ndcl t1\nmov r0, t0.wzyx\nmov r0.xz, t1.yyxx\nadd r1.yw, r0.zxwy, t1.x\nmul r1.xz, -r0, t0\n"
     "mov r2, c1.zzyx\nmad r2.w, r0.y, c2.z, -c3.x\nmov oC0, r0\nmov oC1, r1\nmov oC2, r2\n"},
    {"destination read through a swizzle",
     "ps_2_x\ndcl t0\ndcl t1\nmov r0, t0\nmul r0, r0.yzwx, r0\nadd r0.xy, r0.yx, t1\nmad r0, r0.wwxy, r0, r0.z\n"
     "dp3 r0.w, r0, r0.zyx\nlrp r0.xyz, r0.w, r0.yzx, r0\nmov oC0, r0\n"},
    {"modifiers and saturation",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\nadd_sat r0, -v0, v1_abs\nmul_sat r1, -v1_abs, c4\n"
     "mad_sat r2, v0, v1, -c5.y\ndp3_sat r3.x, -v0, v1\nrcp_sat r3.y, v0.x\nrsq_sat r3.zw, -v1.y\n"
     "min_sat r4, v0, -v1\nmov_sat oC0, r0\nmov oC1, r1\nmov oC2, r2\nadd oC3, r3, r4\n"},
    {"defined constants",
     "ps_2_0\ndef c0, 0.25, -0.5, 2, 1\ndef c7, 0.299, 0.587, 0.114, 0\ndcl t0\nmad r0, t0, c0, c0.w\n"
     "dp3 r1.x, r0, c7\nlrp r2.rgb, c1.w, r1.x, r0\nmov r2.a, c0.z\nmul oC0, r2, c2\n"},
    {"texture reads: plain, projected, biased, dependent",
     "ps_2_0\ndcl t0\ndcl t1\ndcl_2d s0\ndcl_2d s3\ntexld r0, t0, s0\ntexldp r1, t1, s3\ntexldb r2, t0, s0\n"
     "mad r3, r0, c0, t1\ntexld r4, r3, s3\nadd r4, r4, r1\nmov oC0, r4\nmov oC1, r2\n"},
    {"texkill and depth",
     "ps_2_0\ndcl t0\ndcl t1\nsub r0, t0, c1\ntexkill r0\nmul r1, t1, c0\ntexkill t1.xy\nmov oC0, r1\n"
     "mov oDepth, r1.z\n"},
    {"derivatives", "ps_3_0\ndcl_texcoord0 v0\ndsx r0, v0\ndsy r1, v0.yxzw\nmul r2, r0, r1\nadd oC0, r2, v0\n"},
    {"branches, loops and calls",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndefi i0, 3, 0, 1, 0\nmov r0, c0\nif_lt v0.x, v1.x\n"
     "add r0, r0, v0\nelse\nmul r0, r0, v1\nendif\nrep i0\nmad r0, r0, c1, v0\nbreakc_gt r0.y, c2.y\nendrep\n"
     "if b0\ncall l0\nendif\nmov oC0, r0\nret\nlabel l0\nadd r0.xz, r0, c3\nret\n"},
    {"predication",
     "ps_3_0\ndcl_texcoord0 v0\nsetp_gt p0, v0, c0\n(p0) add r0, v0, c1\n(!p0.y) mul r0.x, v0.y, c2\n"
     "mov r1, c0\n(p0.z) mov r1.yw, v0\nadd oC0, r0, r1\n"},
    {"relative inputs in a loop",
     "ps_3_0\ndcl_texcoord0 v0\ndcl_texcoord1 v1\ndcl_texcoord2 v2\ndefi i1, 2, 0, 1, 0\nmov r0, c0\n"
     "loop aL, i1\nmad r0, r0, v[aL], v[aL].yzwx\nendloop\nmov oC0, r0\n"},
    {"faces and positions", "ps_3_0\ndcl vFace\ndcl vPos.xy\nmul r0.xy, vPos, c0\ncmp r0.zw, vFace, c1.xy, c2.xy\n"
                            "mov oC0, r0\n"},
};

TEST(ShaderKernels, PixelShadersEqualTheInterpreterByteForByte) {
  // The user pointer is null and both paths get the same callback, so texel values depend only on
  // the coordinates, sampler, mode and lod each path passes in.
  const KShaderSampler sampler{nullptr, &Sample};
  // Each path runs on its own machine, so no state left by one run can feed into the other.
  MachinePtr fastMachine(KShaderCreateMachine()), referenceMachine(KShaderCreateMachine());
  ASSERT_TRUE(fastMachine && referenceMachine);
  for (const Case& c : kPixelCases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = Make(c.source);
    ASSERT_NE(program, nullptr);
    const KShaderProgramInfo& info = KShaderGetInfo(*program);
    // Reseeding with 7 for every case keeps each case's inputs the same whatever its place in the
    // table.
    std::mt19937 rng(7);
    for (int round = 0; round < 24; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const KShaderConstants constants = Constants(rng);
      KShaderPixelQuads fast{};
      // Round 0 runs one quad, and each later round runs one more until kShaderMaxQuads is
      // reached, then the count starts again at one.
      fast.quadCount = 1 + round % kShaderMaxQuads;
      // Every slot is filled for every lane, including lanes past quadCount that the comparison
      // never reads.
      for (auto& slot : fast.input)
        for (auto& component : slot)
          for (float& v : component) v = Value(rng);
      for (int l = 0; l < kShaderMaxLanes; ++l) {
        // Lane 9 gets position (2, 1).
        fast.position[0][l] = float(l % 7), fast.position[1][l] = float(l / 7);
      }
      // Odd rounds get a face value of 1 and even rounds -1, so a cmp on vFace sees both signs.
      fast.face = round % 2 ? 1.0f : -1.0f;
      // The copy is taken before either run, so both paths start from identical bytes.
      KShaderPixelQuads reference = fast;
      KShaderRunPixelQuads(*program, constants, &sampler, *fastMachine, fast);
      KShaderRunPixelQuadsInterpreted(*program, constants, &sampler, *referenceMachine, reference);
      // Four lanes per quad; lanes past this count are outside the run and are not compared.
      const int lanes = 4 * fast.quadCount;
      EXPECT_EQ(fast.killed, reference.killed);
      for (int r = 0; r < kShaderColorOutputs; ++r) {
        // Only colour outputs that the program info marks as written are compared.
        if (!((info.colorOutputsWritten >> r) & 1u)) continue;
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(0, std::memcmp(fast.color[r][k], reference.color[r][k], sizeof(float) * std::size_t(lanes)))
              << "oC" << r << " component " << k;
      }
      if (info.writesDepth) {
        EXPECT_EQ(0, std::memcmp(fast.depth, reference.depth, sizeof(float) * std::size_t(lanes)));
      }
    }
  }
}

// NaNs of either sign and with payloads, alone and meeting each other: every NaN result is the one quiet NaN on
// both paths, whatever operand order the compiler gave an addition or a multiplication.
TEST(ShaderKernels, EveryNaNResultIsTheOneQuietNaN) {
  // The patterns are copied into inputs bit for bit and never pass through float arithmetic, so
  // the shader receives them unchanged.
  const std::uint32_t kNaNs[] = {0xFFC01234u, 0x7FC00001u, 0xFFC00000u, 0x7FFFFFFFu, 0xFFA00000u};
  const char* const kSources[] = {
      "ps_2_0\ndcl t0\nmov oC0, t0\n",
      "ps_2_0\ndcl t0\ndcl t1\nadd oC0, t0, t1\n",
      "ps_2_0\ndcl t0\ndcl t1\nmul r0, t1, -t0\nmad oC0, t0, r0, t1\n",
      "ps_2_0\ndcl t0\ndcl t1\nmov r0, t0\nmov oDepth, r0.x\ndp4 oC0, t0, t1\n",
  };
  // quiet takes the bits of the library's quiet NaN; every checked result must match it exactly.
  std::uint32_t quiet;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&quiet, &nan, 4);
  // All constants are zero; none of these sources reads a constant register.
  const KShaderConstants constants{};
  MachinePtr machine(KShaderCreateMachine());
  ASSERT_TRUE(machine);
  for (const char* source : kSources) {
    SCOPED_TRACE(source);
    ProgramPtr program = Make(source);
    ASSERT_NE(program, nullptr);
    const KShaderProgramInfo& info = KShaderGetInfo(*program);
    // One machine serves both paths here, because each run is checked on its own and not against
    // the other.
    for (bool kernels : {true, false}) {
      SCOPED_TRACE(kernels ? "kernels" : "interpreter");
      KShaderPixelQuads quads{};
      quads.quadCount = kShaderMaxQuads;
      for (int slot = 0; slot < kShaderPixelInputs; ++slot)
        for (int c = 0; c < 4; ++c)
          for (int l = 0; l < kShaderMaxLanes; ++l)
            std::memcpy(&quads.input[slot][c][l], &kNaNs[(l + c + 2 * slot) % std::size(kNaNs)], 4);
      // No sampler is passed because none of these programs reads a texture.
      if (kernels)
        KShaderRunPixelQuads(*program, constants, nullptr, *machine, quads);
      else
        KShaderRunPixelQuadsInterpreted(*program, constants, nullptr, *machine, quads);
      // All kShaderMaxLanes lanes are checked because the run covers the full kShaderMaxQuads.
      // Only oC0 and depth are inspected, since those are the only outputs these sources write.
      for (int l = 0; l < kShaderMaxLanes; ++l) {
        std::uint32_t bits;
        for (int c = 0; c < 4; ++c) {
          std::memcpy(&bits, &quads.color[0][c][l], 4);
          EXPECT_EQ(quiet, bits) << "lane " << l << " component " << c;
        }
        if (info.writesDepth) {
          std::memcpy(&bits, &quads.depth[l], 4);
          EXPECT_EQ(quiet, bits) << "depth of lane " << l;
        }
      }
    }
  }
  // Adds a negated, swizzled operand, so the vertex path also combines NaNs of both signs.
  ProgramPtr vertex = Make("vs_2_0\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nadd oD0, v1, -v0.yzwx\n");
  ASSERT_NE(vertex, nullptr);
  std::vector<KShaderVertex> vertices(5);
  for (std::size_t i = 0; i < vertices.size(); ++i)
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 2; ++r) std::memcpy(&vertices[i].input[r][c], &kNaNs[(i + c + r) % std::size(kNaNs)], 4);
  for (bool kernels : {true, false}) {
    SCOPED_TRACE(kernels ? "vertex kernels" : "vertex interpreter");
    // A fresh copy for each path, so the interpreter does not start from the kernel path's
    // outputs.
    std::vector<KShaderVertex> run = vertices;
    if (kernels)
      KShaderRunVertices(*vertex, constants, nullptr, *machine, run.data(), int(run.size()));
    else
      KShaderRunVerticesInterpreted(*vertex, constants, nullptr, *machine, run.data(), int(run.size()));
    const KShaderProgramInfo& info = KShaderGetInfo(*vertex);
    for (const KShaderVertex& v : run)
      for (int slot = 0; slot < kShaderVertexOutputs; ++slot) {
        // Only slots that the program info marks as written must hold the quiet NaN.
        if (!((info.outputsWritten >> slot) & 1u)) continue;
        for (int c = 0; c < 4; ++c) {
          std::uint32_t bits;
          std::memcpy(&bits, &v.output[slot][c], 4);
          EXPECT_EQ(quiet, bits) << "output slot " << slot << " component " << c;
        }
      }
  }
}

// These cover dp4 transforms, saturation, comparisons, frc, and a constant read through the a0
// address register, which is loaded with mova from a random input.
const Case kVertexCases[] = {
    {"transform and colour",
     "vs_2_0\ndcl_position v0\ndcl_color v1\ndp4 oPos.x, v0, c0\ndp4 oPos.y, v0, c1\ndp4 oPos.z, v0, c2\n"
     "dp4 oPos.w, v0, c3\nmul oD0, v1, c4\nmad oT0, v0.xyxy, c5, c6\n"},
    {"lighting arithmetic",
     "vs_3_0\ndcl_position v0\ndcl_normal v1\ndcl_position o0\ndcl_color o1\ndcl_texcoord o2\nmov o0, v0\n"
     "dp3 r0.x, v1, c0\nmax r0.x, r0.x, c1.y\nmad r1, r0.x, c2, c3\nrsq r2.x, r0.x\nmul_sat o1, r1, r2.x\n"
     "sge r3, v0, c4\nslt r4, v0, c4\nsub r5, r3, r4\nfrc r6.xy, v1\nmov r6.zw, r5.zwxy\nadd o2, r6, r5\n"},
    {"address register", "vs_2_0\ndcl_position v0\nmova a0.x, v0.x\nmov r0, c[a0.x + 2]\nadd oPos, r0, v0\n"},
};

TEST(ShaderKernels, VertexShadersEqualTheInterpreterByteForByte) {
  MachinePtr fastMachine(KShaderCreateMachine()), referenceMachine(KShaderCreateMachine());
  ASSERT_TRUE(fastMachine && referenceMachine);
  for (const Case& c : kVertexCases) {
    SCOPED_TRACE(c.name);
    ProgramPtr program = Make(c.source);
    ASSERT_NE(program, nullptr);
    // Seeded with 11 for each case, so vertex inputs do not depend on the order of the cases.
    std::mt19937 rng(11);
    for (int round = 0; round < 8; ++round) {
      const KShaderConstants constants = Constants(rng);
      // Batch sizes run 1, 6, 11 and so on up to 36, so odd counts and counts spanning several
      // groups are covered.
      const int count = 1 + 5 * round;
      std::vector<KShaderVertex> fast(static_cast<std::size_t>(count));
      for (KShaderVertex& v : fast)
        for (auto& input : v.input)
          for (float& x : input) x = Value(rng);
      std::vector<KShaderVertex> reference = fast;
      KShaderRunVertices(*program, constants, nullptr, *fastMachine, fast.data(), count);
      KShaderRunVerticesInterpreted(*program, constants, nullptr, *referenceMachine, reference.data(), count);
      // The whole output array is compared, written slots or not, so the two paths must agree even
      // on slots the program leaves alone.
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(0, std::memcmp(fast[std::size_t(i)].output, reference[std::size_t(i)].output,
                                 sizeof fast[0].output))
            << "vertex " << i << " of " << count;
    }
  }
}

}  // namespace
