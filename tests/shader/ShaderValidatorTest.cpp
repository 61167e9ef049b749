// The device's shader validator: valid forms of each model accepted, one fault per stream refused, streams cut at
// every length refused, tokens at unaligned addresses, and the token bound.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Graphics/Shader/KShader.h"
#include "ShaderPrograms.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

using Tokens = std::vector<std::uint32_t>;

// Assembles with KShaderAssembleUnchecked, the form used wherever the device validator, not the
// assembler, has to refuse the source. A failed assembly marks the test as failed but still
// returns the tokens it has, which may be none.
Tokens Unchecked(const std::string& source) {
  Tokens t;
  std::string error;
  EXPECT_TRUE(KShaderAssembleUnchecked(source, "v.asm", &t, &error)) << error;
  return t;
}

// Picks the stage from the version token: a high half of 0xFFFE means vertex, and any other value
// means pixel. The vector must not be empty, because t[0] is read unconditionally.
KShaderStage StageOf(const Tokens& t) { return (t[0] >> 16) == 0xFFFE ? KShaderStage::Vertex : KShaderStage::Pixel; }

// The byte limit is the vector's, so that a reader that overruns it shows up under the sanitizer.
bool Accepted(const Tokens& t, const KShaderCaps& caps, std::string* why) {
  // Zero-initialised, so the message copied out below is defined even when creation succeeds.
  KShaderError error{};
  // Passes four bytes per token as the byte limit. For kBase's 22 tokens that is 88 bytes, exactly
  // the vector's storage.
  KShaderProgram* p = KShaderCreateProgram(t.data(), t.size() * 4, StageOf(t), caps, &error);
  // The message is copied on success as well as on refusal, so a caller that prints why after an
  // accepted stream sees whatever the device left there.
  if (why) *why = error.message;
  // Each call frees its own program before returning, so only the yes-or-no outcome leaves the
  // helper and tests never hold a program created here.
  KShaderDestroyProgram(p);
  return p != nullptr;
}

// Each source uses features of one model (flow control, predication, gradients, relative
// addressing, declarations with usages) under the full model 3 caps, and each must be accepted.
TEST(ShaderValidator, ValidFormsOfEachModelAreAccepted) {
  const char* const sources[] = {
      "vs_2_0\ndcl_position v0\ndcl_color v1\nm4x4 oPos, v0, c0\nmov oD0, v1\nmov oT0, v0\nmov oFog, v0.x\nmov oPts, v0.x",
      "vs_2_0\ndcl_position v0\ndefi i0, 3, 0, 1, 0\nmov r0, v0\nloop aL, i0\nadd r0, r0, c[aL]\nendloop\n"
      "mova a0.x, r0.x\nmov r1, c[a0.x + 8]\nif b0\ncall l0\nelse\ncallnz l1, b1\nendif\nmov oPos, r1\nret\n"
      "label l0\nmov r2, c2\nret\nlabel l1\nret",
      "vs_2_x\ndcl_position v0\nsetp_gt p0, v0, c0\n(p0) mov r0, v0\nif_gt v0.x, c0.x\nmov r0, c1\nendif\n"
      "defi i0, 4, 0, 1, 0\nrep i0\nbreakp p0.x\nbreak_lt r0.x, c0.x\nendrep\nmov oPos, r0",
      "vs_3_0\ndcl_position v0\ndcl_position o0\ndcl_texcoord0 o1.xy\ndcl_2d s0\ntexldl r0, v0, s0\n"
      "mov_sat o0, r0_abs\nmov o1.xy, -v0\nsincos r1.xy, v0.x\nsgn r2, v0, r3, r4\nlit r5, v0\ndst r6, v0, v0\n"
      "expp r7, v0.x\nlogp r8, v0.x\nslt r9, v0, c0\nsge r9, v0, c0\nnrm r10, v0\ncrs r11.xyz, v0, v0\n",
      "ps_2_0\ndcl t0.xy\ndcl_centroid t1\ndcl v0\ndcl_2d s0\ndcl_cube s1\ndcl_volume s2\ntexld r0, t0, s0\n"
      "texldp r1, t1, s1\ntexldb r2, t1, s2\ntexkill t0\ncmp r3, r0, r1, r2\nlrp r4, r0, r1, r2\n"
      "dp2add r5, r0, r1, r2.x\nsincos r6.xy, r0.x, c0, c1\nmov_sat oC0, r3\nmov oC1, r4\nmov oDepth, r5.x",
      "ps_2_x\ndcl t0\ndcl_2d s0\ndsx r0, t0\ndsy r1, t0\ntexldd r2, t0, s0, r0, r1\nif_gt t0.x, c0.x\n"
      "mov r2, c0.yzxw\nendif\nmov oC0, r2",
      "ps_3_0\ndcl_texcoord0 v0\ndcl_color0_centroid v1\ndcl vPos.xy\ndcl vFace\ndcl_2d s0\n"
      "defi i0, 2, 1, 1, 0\nloop aL, i0\nadd r0, r0, v[aL]\nendloop\nif_lt vFace.x, c0.x\nmov r0, vPos.xyxy\nendif\n"
      "texld r1, r0, s0\nmov oC0, r0\nmov oC1, r1\nmov oC2, r1\nmov oC3, r0\nmov oDepth, r0.x",
  };
  // SCOPED_TRACE prints the whole source with any failure, so the failing form is identifiable
  // without an index.
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::string why;
    EXPECT_TRUE(Accepted(Unchecked(source), KShaderModel3Caps(), &why)) << why;
  }
}

// A ps_2_0 texture modulation: version, dcl t0, dcl v0, dcl_2d s0, texld, mul, mov, end.
const Tokens kBase = {0xFFFF0200, 0x0200001F, 0x80000000, 0xB00F0000, 0x0200001F, 0x80000000, 0x900F0000,
                      0x0200001F, 0x90000000, 0xA00F0800, 0x03000042, 0x800F0000, 0xB0E40000, 0xA0E40800,
                      0x03000005, 0x800F0000, 0x80E40000, 0x90E40000, 0x02000001, 0x800F0800, 0x80E40000,
                      0x0000FFFF};
// Positions in kBase of the three instruction tokens, counted from its listed layout: the version
// token at 0 and three three-token dcls at 1–9 put texld at 10 with three parameters, mul at 14,
// mov at 18 and the end token at 21. An offset such as kMul + 2 therefore names mul's first
// source.
constexpr std::size_t kMov = 18, kMul = 14, kTexld = 10;

// Each fault changes one thing in an otherwise valid stream, so a refusal can only come from that
// change.
TEST(ShaderValidator, EachFaultIsRefused) {
  std::string why;
  // Checking that kBase itself is accepted comes first; without it, every fault below would pass
  // trivially if the base stream were already refused.
  ASSERT_TRUE(Accepted(kBase, KShaderModel3Caps(), &why)) << why;
  // A named edit of a token vector. The name reaches the failure output through SCOPED_TRACE.
  struct Fault {
    const char* name;
    std::function<void(Tokens&)> change;
  };
  const Fault faults[] = {
      {"model 1.4", [](Tokens& t) { t[0] = 0xFFFF0104; }},
      {"model 1.1", [](Tokens& t) { t[0] = 0xFFFF0101; }},
      {"vertex version for a pixel shader", [](Tokens& t) { t[0] = 0xFFFE0200; }},
      {"model 4.0", [](Tokens& t) { t[0] = 0xFFFF0400; }},
      {"no end token", [](Tokens& t) { t.pop_back(); }},
      {"co-issue", [](Tokens& t) { t[kMov] |= 0x40000000; }},
      {"shift scale", [](Tokens& t) { t[kMul + 1] |= 0x01000000; }},
      {"1.x bias modifier", [](Tokens& t) { t[kMul + 2] |= 0x02000000; }},
      {"1.x x2 modifier", [](Tokens& t) { t[kMul + 2] |= 0x07000000; }},
      {"abs modifier in 2.0", [](Tokens& t) { t[kMul + 2] |= 0x0B000000; }},
      {"undeclared sampler", [](Tokens& t) { t[kTexld + 3] = 0xA0E40801; }},
      {"undeclared input t1", [](Tokens& t) { t[kTexld + 2] = 0xB0E40001; }},
      {"temporary beyond the model", [](Tokens& t) { t[kMul + 2] = 0x80E4000C; }},
      {"constant beyond the model", [](Tokens& t) { t[kMul + 2] = 0xA0E40020; }},
      {"render target beyond four", [](Tokens& t) { t[kMov + 1] = 0x800F0804; }},
      {"vertex opcode slt", [](Tokens& t) { t[kMul] = 0x0300000C; }},
      {"3.0 opcode texldl", [](Tokens& t) { t[kTexld] = 0x0300005F; }},
      {"unknown opcode", [](Tokens& t) { t[kMul] = 0x03000070; }},
      {"length too long", [](Tokens& t) { t[kMov] = 0x03000001; }},
      {"length too short", [](Tokens& t) { t[kMul] = 0x02000005; }},
      {"parameter token without its bit", [](Tokens& t) { t[kMul + 2] &= 0x7FFFFFFF; }},
      {"parameter where an instruction belongs", [](Tokens& t) { t[kMov] = 0x800F0800; }},
      {"empty write mask", [](Tokens& t) { t[kMul + 1] = 0x80000000; }},
      {"predicated in 2.0", [](Tokens& t) { t[kMov] |= 0x10000000; }},
      {"texld control 3", [](Tokens& t) { t[kTexld] |= 0x00030000; }},
      {"control on mov", [](Tokens& t) { t[kMov] |= 0x00010000; }},
      {"sampler type 0", [](Tokens& t) { t[8] = 0x80000000; }},
      {"sampler type 5", [](Tokens& t) { t[8] = 0xA8000000; }},
      {"usage on a 2.0 input", [](Tokens& t) { t[2] = 0x80000005; }},
      {"dcl after an instruction",
       [](Tokens& t) { t.insert(t.end() - 1, {0x0200001F, 0x80000000, 0xB00F0001}); }},
      {"comment past the end", [](Tokens& t) { t.insert(t.begin() + 1, 0x0040FFFE); }},
      {"constant table count past its comment",
       [](Tokens& t) {
         // Inserted right after the version token and before any dcl, so the table is the only
         // thing that differs from kBase.
         const Tokens table = {0x0009FFFE, 0x42415443, 28, 0, 0x0200, 0x7FFFFFFF, 28, 0, 0};
         t.insert(t.begin() + 1, table.begin(), table.end());
       }},
      {"constant table header cut",
       [](Tokens& t) {
         // Also inserted directly after the version token, so the cut header is the sole fault.
         const Tokens table = {0x0003FFFE, 0x42415443, 28, 0};
         t.insert(t.begin() + 1, table.begin(), table.end());
       }},
      {"def twice",
       [](Tokens& t) {
         // The same def token sequence is inserted twice at position 1, giving two identical defs
         // ahead of the declarations.
         const Tokens def = {0x05000051, 0xA00F0001, 0, 0, 0, 0};
         t.insert(t.begin() + 1, def.begin(), def.end());
         t.insert(t.begin() + 1, def.begin(), def.end());
       }},
  };
  // Every fault starts from a fresh copy of kBase, so edits never accumulate from one case to the
  // next.
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Tokens t = kBase;
    f.change(t);
    // A null reason pointer is passed, since only the refusal matters here.
    EXPECT_FALSE(Accepted(t, KShaderModel3Caps(), nullptr));
  }
}

// Each case pairs an assembled source with the caps it is checked against, and every one must be
// refused; the boundary values just below the counted limits are then shown to pass.
TEST(ShaderValidator, ModelRulesAreEnforced) {
  // bare keeps model 3 but turns off every ps_2_x option and both flow-control depths, so ps_2_x
  // features that need a cap are refused.
  KShaderCaps bare = KShaderModel3Caps();
  bare.ps2xArbitrarySwizzle = bare.ps2xGradientInstructions = bare.ps2xPredication = false;
  bare.ps2xDynamicFlowControlDepth = bare.ps2xStaticFlowControlDepth = 0;
  // fixed zeroes both shader versions.
  KShaderCaps fixed = KShaderModel3Caps();
  fixed.vertexShaderVersion = fixed.pixelShaderVersion = 0;
  KShaderCaps model2 = KShaderModel3Caps();
  // The pixel version is set to the same value as kBase's ps_2_0 version token, so a ps_3_0 shader
  // exceeds what the caps allow.
  model2.pixelShaderVersion = 0xFFFF0200;
  const KShaderCaps full = KShaderModel3Caps();
  // A null source means the text is generated in the loop below, because it is too long to write
  // out.
  const struct {
    const char* name;
    const char* source;
    const KShaderCaps* caps;
  } cases[] = {
      {"flow control in ps_2_0", "ps_2_0\nif b0\nendif", &full},
      {"ifc in vs_2_0", "vs_2_0\nif_gt c0.x, c1.x\nendif", &full},
      {"arbitrary swizzle without the cap", "ps_2_x\nmov r0, c0.xzyw\nmov oC0, r0", &bare},
      {"dsx without the cap", "ps_2_x\ndsx r0, c0\nmov oC0, r0", &bare},
      {"rep without static flow", "ps_2_x\ndefi i0, 1, 0, 0, 0\nrep i0\nendrep", &bare},
      {"shader refused by the fixed profile", "ps_2_0\nmov oC0, c0", &fixed},
      {"3.0 shader on a 2.0 device", "ps_3_0\nmov oC0, c0", &model2},
      {"undeclared input", "vs_3_0\nmov r0, v1", &full},
      {"undeclared output", "vs_3_0\nmov o1, c0", &full},
      {"output component not declared", "vs_3_0\ndcl_texcoord0 o1.xy\nmov o1.xyz, c0", &full},
      {"undeclared vFace", "ps_3_0\nmov oC0, vFace", &full},
      {"else without if", "vs_3_0\nelse", &full},
      {"endloop closing rep", "vs_3_0\ndefi i0, 1, 0, 0, 0\nrep i0\nendloop", &full},
      {"if not closed", "vs_3_0\nif b0", &full},
      {"two else", "vs_3_0\nif b0\nelse\nelse\nendif", &full},
      {"break outside a loop", "vs_3_0\nbreak", &full},
      {"aL outside a loop", "vs_3_0\nmov r0, c[aL]", &full},
      {"aL in rep", "vs_3_0\ndefi i0, 1, 0, 0, 0\nrep i0\nmov r0, c[aL]\nendrep", &full},
      {"five nested reps",
       "vs_3_0\ndefi i0, 1, 0, 0, 0\nrep i0\nrep i0\nrep i0\nrep i0\nrep i0\nendrep\nendrep\nendrep\nendrep\nendrep",
       &full},
      {"25 nested ifs", nullptr, &full},
      {"call of an undefined label", "vs_3_0\ncall l3\nret", &full},
      {"recursive call", "vs_3_0\ncall l0\nret\nlabel l0\ncall l0\nret", &full},
      {"calls nested five deep",
       "vs_3_0\ncall l0\nret\nlabel l0\ncall l1\nret\nlabel l1\ncall l2\nret\nlabel l2\ncall l3\nret\n"
       "label l3\ncall l4\nret\nlabel l4\nret",
       &full},
      {"label without ret before it", "vs_3_0\nmov r0, c0\nlabel l0\nret", &full},
      {"code after ret", "vs_3_0\nret\nmov r0, c0", &full},
      {"ret inside if", "vs_3_0\nif b0\nret\nendif", &full},
      {"label defined twice", "vs_3_0\nret\nlabel l0\nret\nlabel l0\nret", &full},
      {"scalar without replicate swizzle", "vs_3_0\nrcp r0, c0", &full},
      {"sincos writing z", "vs_3_0\nsincos r0.xyz, c0.x", &full},
      {"m3x3 writing w", "vs_3_0\nm3x3 r0, c0, c1", &full},
      {"matrix rows past the constants", "vs_3_0\nm4x4 r0, c0, c254", &full},
      {"saturate in vs_2_0", "vs_2_0\nmov_sat r0, c0", &full},
      {"partial precision in a vertex shader", "vs_3_0\nadd_pp r0, c0, c1", &full},
      {"centroid on a vertex output", "vs_3_0\ndcl_texcoord_centroid o0", &full},
      {"mova to a temporary", "vs_3_0\nmova r0, c0", &full},
      {"predicate writes outside setp", "vs_3_0\nmov p0, c0", &full},
      {"input relative in vs_2_0", "vs_2_0\ndcl_position v0\ndefi i0, 1, 0, 0, 0\nloop aL, i0\nmov r0, v[aL]\nendloop",
       &full},
      {"constant relative in a pixel shader",
       "ps_3_0\ndefi i0, 1, 0, 0, 0\nloop aL, i0\nmov r0, c[aL]\nendloop\nmov oC0, r0", &full},
      {"sampler declared twice", "ps_2_0\ndcl_2d s0\ndcl_cube s0", &full},
      {"sampler beyond the vertex model", "vs_3_0\ndcl_2d s4", &full},
      {"texture load in a vertex shader", "vs_3_0\ndcl_2d s0\ntexld r0, c0, s0", &full},
      {"texture load into an output", "ps_3_0\ndcl_2d s0\ntexld oC0, c0, s0", &full},
      {"too many instructions in ps_2_0", nullptr, &full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null sources are told apart by comparing the case name, so renaming "25 nested ifs" sends it
    // to the instruction-count branch instead.
    std::string source = c.source ? c.source : "";
    if (!c.source && std::string(c.name) == "25 nested ifs") {
      source = "vs_3_0\n";
      // Produces 25 if b0 lines and then 25 endif lines, one level deeper than the 24 accepted
      // after the loop.
      for (int k = 0; k < 25; ++k) source += "if b0\n";
      for (int k = 0; k < 25; ++k) source += "endif\n";
    } else if (!c.source) {
      source = "ps_2_0\n";
      // 65 adds plus the final mov make 66 instructions, two over the 64 that pass below.
      for (int k = 0; k < 65; ++k) source += "add r0, r0, c0\n";
      source += "mov oC0, r0\n";
    }
    // Every case is assembled unchecked and validated with its own caps; none may be accepted.
    EXPECT_FALSE(Accepted(Unchecked(source), *c.caps, nullptr));
  }
  // The limits themselves pass: 24 nested ifs and 64 ps_2_0 instructions.
  std::string ifs = "vs_3_0\n", adds = "ps_2_0\n";
  // 24 nested ifs, one fewer than the refused case.
  for (int k = 0; k < 24; ++k) ifs += "if b0\n";
  for (int k = 0; k < 24; ++k) ifs += "endif\n";
  // 63 adds plus one mov make exactly 64 instructions.
  for (int k = 0; k < 63; ++k) adds += "add r0, r0, c0\n";
  adds += "mov oC0, r0\n";
  // One string receives the reason from both calls, so the message shown belongs to whichever call
  // ran last.
  std::string why;
  EXPECT_TRUE(Accepted(Unchecked(ifs), full, &why)) << why;
  EXPECT_TRUE(Accepted(Unchecked(adds), full, &why)) << why;
}

// Every shorter cut of a valid stream is refused, from any byte address; the whole stream is accepted from any.
TEST(ShaderValidator, CutStreamsAreRefusedAtEveryLength) {
  Tokens t;
  std::string error;
  // The checked assembler is used here because the whole stream must be valid for every cut of it
  // to be meaningful.
  ASSERT_TRUE(KShaderAssemble("vs_3_0\ndcl_position v0\ndcl_position o0\ndefi i0, 2, 0, 1, 0\nloop aL, i0\n"
                              "add r0, r0, c[aL + 1]\nendloop\nmov o0, r0\n",
                              "cut.asm", &t, &error))
      << error;
  // At least two tokens are required so that there are proper prefixes to test.
  ASSERT_GE(t.size(), 2u);
  const std::size_t bytes = t.size() * 4;
  // Shifts 0 to 3 place the stream at every byte offset within a word, so for shifts 1–3 the
  // validator reads tokens from unaligned addresses.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    // Four spare bytes let the stream start at offset 3 and still fit.
    std::vector<unsigned char> buffer(bytes + 4);
    // Writes the tokens byte by byte, low byte first. For example, byte k = 5 is bits 8–15 of
    // token 1.
    for (std::size_t k = 0; k < bytes; ++k) buffer[shift + k] = static_cast<unsigned char>(t[k / 4] >> (8 * (k % 4)));
    // n runs from 0 to bytes − 1, which covers every proper prefix including the empty one; cuts
    // inside a token are included too.
    for (std::size_t n = 0; n < bytes; ++n) {
      // A copy of exactly n bytes, so that the sanitizer sees any read past them.
      std::vector<unsigned char> cut(buffer.begin() + std::ptrdiff_t(shift), buffer.begin() + std::ptrdiff_t(shift + n));
      SCOPED_TRACE(n);
      EXPECT_EQ(KShaderCreateProgram(cut.data(), n, KShaderStage::Vertex, KShaderModel3Caps(), nullptr), nullptr);
    }
    // The full stream at the same offset must be accepted.
    KShaderProgram* whole = KShaderCreateProgram(buffer.data() + shift, bytes, KShaderStage::Vertex, KShaderModel3Caps(), nullptr);
    ASSERT_NE(whole, nullptr);
    const KShaderProgramInfo& info = KShaderGetInfo(*whole);
    // The program reports exactly the assembled token count.
    ASSERT_EQ(info.tokenCount, t.size());
    // The token values match the aligned original, so the reading is independent of the source
    // address.
    EXPECT_EQ(std::memcmp(info.tokens, t.data(), bytes), 0);
    KShaderDestroyProgram(whole);
  }
}

// No token past the caps' bound is read: a stream whose end token lies beyond it is refused.
TEST(ShaderValidator, TokenBoundStopsTheReader) {
  // Sets the bound to kBase's 22 tokens, exactly the stream's length, which must pass; at 21 the
  // end token lies past the bound.
  KShaderCaps caps = KShaderModel3Caps();
  caps.maxShaderTokens = std::uint32_t(kBase.size());
  std::string why;
  EXPECT_TRUE(Accepted(kBase, caps, &why)) << why;
  caps.maxShaderTokens = std::uint32_t(kBase.size() - 1);
  EXPECT_FALSE(Accepted(kBase, caps, &why));
  // A comment that claims the rest of the bound is refused without reading past it.
  Tokens huge = {0xFFFF0200, 0x7FFFFFFE};
  // With a bound of 2 and an 8-byte limit from Accepted, any read past the comment token goes
  // beyond the vector, where the sanitizer sees it.
  caps.maxShaderTokens = 2;
  EXPECT_FALSE(Accepted(huge, caps, &why));
}

// The sampler callback writes zeros to all four components of every lane, which is 4 ×
// kShaderMaxLanes floats, whatever the batch asks for.
void ZeroSample(void*, const KShaderSampleBatch&, float out[4][kShaderMaxLanes]) {
  std::memset(out, 0, sizeof(float) * 4 * kShaderMaxLanes);
}

// Every single-bit corruption of valid streams is refused or kept up to its end token exactly, and what is
// accepted runs on vertices or quads to its end (the sanitizers watch every read and write).
TEST(ShaderValidator, EveryBitFlipIsRefusedOrRunsSafely) {
  // Two sources rich in flow control, relative addressing, calls, predication and sampling, so
  // that flips land on many kinds of token.
  const char* const sources[] = {
      "vs_3_0\ndcl_position v0\ndcl_texcoord0 v1\ndcl_position o0\ndcl_texcoord0 o1\ndefi i0, 3, 0, 1, 0\n"
      "mova a0.x, v1.x\nloop aL, i0\nadd r0, r0, c[a0.x + 2]\nmov o[aL], r0\nbreak_gt r0.x, c1.x\nendloop\n"
      "setp_lt p0, v0, c0\n(p0) m4x4 o0, v0, c4\ncall l0\nret\nlabel l0\nsincos r1.xy, v0.x\nret",
      "ps_3_0\ndcl_texcoord0 v0\ndcl vPos.xy\ndcl_2d s0\ndcl_cube s1\ndefi i0, 4, 0, 1, 0\nrep i0\n"
      "if_lt v0.x, c0.x\ntexld r0, v0, s0\nelse\ntexldl r0, v0, s1\nendif\nbreakc_ge r0.x, c1.x\nendrep\n"
      "dsx r1, r0\ntexkill r1\nmov oC0, r0\nmov oDepth, vPos.x",
  };
  // One machine serves every run of every mutated program, so state left by one run is carried
  // into the next.
  MachinePtr machine(KShaderCreateMachine());
  // The sampler has a null first field and ZeroSample as its function, so texture loads return
  // zeros.
  const KShaderSampler sampler{nullptr, &ZeroSample};
  // Value-initialised, so all constants are zero.
  const KShaderConstants constants{};
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    Tokens original;
    std::string error;
    ASSERT_TRUE(KShaderAssemble(source, "flip.asm", &original, &error)) << error;
    int accepted = 0, refused = 0;
    // Every bit of every token is flipped once, giving 32 programs per token per source.
    for (std::size_t token = 0; token < original.size(); ++token) {
      for (int bit = 0; bit < 32; ++bit) {
        Tokens t = original;
        t[token] ^= 1u << bit;
        // The stage comes from the unmutated stream, so a flip in the version token is validated
        // against the stage the stream had.
        KShaderProgram* p = KShaderCreateProgram(t.data(), t.size() * 4, StageOf(original), KShaderModel3Caps(), nullptr);
        if (!p) {
          ++refused;
          continue;
        }
        ++accepted;
        const KShaderProgramInfo& info = KShaderGetInfo(*p);
        // A program never reports more tokens than it was given.
        ASSERT_LE(info.tokenCount, t.size()) << "token " << token << " bit " << bit;
        // The last token kept is always the end token.
        EXPECT_EQ(info.tokens[info.tokenCount - 1], 0x0000FFFFu);
        // The kept tokens are an exact prefix of the flipped stream.
        EXPECT_EQ(std::memcmp(info.tokens, t.data(), info.tokenCount * 4), 0);
        if (info.stage == KShaderStage::Vertex) {
          // Three zeroed vertices, one of which gets an extreme value next.
          KShaderVertex vertices[3] = {};
          // Puts 1e30 in input[1][0] of the middle vertex; in the vertex source, v1.x feeds mova
          // a0.x, so the run has to survive a relative index far beyond any register.
          vertices[1].input[1][0] = 1e30f;
          KShaderRunVertices(*p, constants, &sampler, *machine, vertices, 3);
        } else {
          KShaderPixelQuads quads{};
          // Two zeroed quads.
          quads.quadCount = 2;
          KShaderRunPixelQuads(*p, constants, &sampler, *machine, quads);
        }
        KShaderDestroyProgram(p);
      }
    }
    // Flips of swizzles, masks and numbers still make valid shaders; flips of types and lengths do not.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST(ShaderValidator, InfoDescribesInputsOutputsAndSamplers) {
  Tokens t;
  std::string error;
  ASSERT_TRUE(KShaderAssemble("vs_3_0\ndcl_position v0\ndcl_texcoord2 v3.xy\ndcl_position o0\ndcl_color1 o4\n"
                              "mov o0, v0\nmov o4, v3\n",
                              "i.asm", &t, &error))
      << error;
  // SIZE_MAX is given as the byte limit, so only the end token ends the stream.
  KShaderProgram* p = KShaderCreateProgram(t.data(), SIZE_MAX, KShaderStage::Vertex, KShaderModel3Caps(), nullptr);
  ASSERT_NE(p, nullptr);
  const KShaderProgramInfo& info = KShaderGetInfo(*p);
  ASSERT_EQ(info.inputCount, 2);
  // inputs[1] is the second declared input, v3, so the order follows the declarations.
  EXPECT_EQ(info.inputs[1].slot, 3);
  EXPECT_EQ(info.inputs[1].usage, 5);
  EXPECT_EQ(info.inputs[1].usageIndex, 2);
  EXPECT_EQ(info.inputs[1].mask, 3);
  ASSERT_EQ(info.outputCount, 2);
  EXPECT_EQ(info.outputs[1].slot, 4);
  EXPECT_EQ(info.outputs[1].usage, 10);
  EXPECT_EQ(info.outputs[1].usageIndex, 1);
  // 0x11 has bits 0 and 4 set, matching the writes to o0 and o4.
  EXPECT_EQ(info.outputsWritten, 0x11);
  KShaderDestroyProgram(p);

  // t is reused; it is passed again as the assembler's output vector.
  ASSERT_TRUE(KShaderAssemble("ps_2_0\ndcl v1\ndcl_centroid t3.xy\ndcl_cube s5\ntexld r0, t3, s5\nmov oC0, v1\n"
                              "mov oC2, r0\nmov oDepth, r0.x\ntexkill t3\n",
                              "i.asm", &t, &error))
      << error;
  p = KShaderCreateProgram(t.data(), SIZE_MAX, KShaderStage::Pixel, KShaderModel3Caps(), nullptr);
  ASSERT_NE(p, nullptr);
  const KShaderProgramInfo& ps = KShaderGetInfo(*p);
  ASSERT_EQ(ps.inputCount, 2);
  // The pixel inputs are listed in declaration order, with v1 first and t3 second.
  EXPECT_EQ(ps.inputs[0].slot, 1);
  EXPECT_EQ(ps.inputs[0].usage, 10);
  EXPECT_EQ(ps.inputs[1].slot, 5);
  EXPECT_EQ(ps.inputs[1].usage, 5);
  EXPECT_EQ(ps.inputs[1].usageIndex, 3);
  EXPECT_EQ(ps.inputs[1].centroid, 1);
  // Sampler kinds are indexed by sampler register, here s5.
  EXPECT_EQ(ps.samplerKinds[5], kShaderTextureCube);
  // 0x5 has bits 0 and 2 set, for oC0 and oC2.
  EXPECT_EQ(ps.colorOutputsWritten, 0x5);
  EXPECT_TRUE(ps.writesDepth);
  EXPECT_TRUE(ps.usesTexKill);
  KShaderDestroyProgram(p);
}

}  // namespace
