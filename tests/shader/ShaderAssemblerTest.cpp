// The shader assembler: source lines against hand-written tokens, the constant table's layout, errors with their
// line and column, and the shaders the build assembles and embeds.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/shaderasm/KShaderAsm.h"

// Tests the shader assembler by turning source text into 32-bit tokens and comparing them with
// expected words. Body strips the version token, the constant table comment and the end token from
// an assembled shader. LineTokens isolates the tokens of a single line by assembling the shader
// with and without it and taking the difference. ByteWord and TextAt read the token array as
// little-endian bytes, so the constant table can be walked by byte offset. The last test assembles
// the source files again and compares the result with the bytes the build embedded, which are
// reached through these extern arrays.
extern const unsigned char kShader_ModulateSprite[];
extern const std::size_t kShader_ModulateSpriteSize;
extern const unsigned char kShader_TransformVertex[];
extern const std::size_t kShader_TransformVertexSize;

namespace {

using Tokens = std::vector<std::uint32_t>;

// The instruction tokens after the version token and the constant table comment, without the end token.
Tokens Body(const std::string& source, bool checked = true) {
  Tokens tokens;
  std::string error;
  // Both entry points share one signature, so the ternary picks the function and the call is made
  // once. A failure is recorded with its message, but Body carries on and relies on the size check
  // below.
  EXPECT_TRUE((checked ? KShaderAssemble : KShaderAssembleUnchecked)(source, "case.asm", &tokens, &error)) << error;
  // Fewer than three tokens cannot hold a version, a comment and an end token, so nothing past the
  // end is indexed. The empty result makes the caller's comparison fail.
  if (tokens.size() < 3) return {};
  // Bits 16-30 of the comment token give the comment's length in tokens. For example, 0x0010FFFE
  // gives 16, so the body starts at index 2 + 16 = 18.
  const std::size_t comment = (tokens[1] >> 16) & 0x7FFF;
  EXPECT_EQ(tokens[1] & 0xFFFF, 0xFFFFu - 1) << "a constant table comment follows the version token";
  EXPECT_EQ(tokens.back(), 0x0000FFFFu);
  // The end iterator stops one short of the last token, which drops the end token checked above.
  return Tokens(tokens.begin() + 2 + std::ptrdiff_t(comment), tokens.end() - 1);
}

// One row of the line table. The line is assembled under `version` between `before` and `after`,
// and `expected` holds only the tokens that the line adds.
struct LineCase {
  const char* version;
  const char* before;  // declarations and flow control the line needs
  const char* line;
  const char* after;   // closes what `before` opened
  Tokens expected;
};

// The tokens of `line` alone: the shader is assembled with it (and validated) and without it (unchecked, as the
// line may open a block that `after` closes); the difference is the line.
Tokens LineTokens(const LineCase& c) {
  // An empty `before` just leaves a blank line, so rows without declarations need no special case.
  const std::string head = std::string(c.version) + "\n" + c.before + "\n";
  const Tokens with = Body(head + c.line + "\n" + c.after);
  const Tokens without = Body(head + c.after, false);
  std::size_t start = 0;
  while (start < without.size() && with[start] == without[start]) ++start;
  // `start` is the length of the common prefix, and `tail` is the rest of `without`, which is
  // taken as the common suffix. For example, without = [A, E] and with = [A, L1, L2, E] give start
  // 1, tail 1 and the result [L1, L2].
  const std::size_t tail = without.size() - start;
  // If `with` is shorter than prefix plus suffix, the difference is not a clean insertion, and the
  // empty result fails the row.
  if (with.size() < start + tail) return {};
  return Tokens(with.begin() + std::ptrdiff_t(start), with.end() - std::ptrdiff_t(tail));
}

// Because the checked assembly validates the whole shader, a line that reads aL, a label, a
// declared input or a predicate relies on its row's `before` and `after`. For example, `add r0,
// r0, v[aL]` only assembles inside the loop that `before` opens.
TEST(ShaderAssembler, LinesGiveTheirTokens) {
  const LineCase cases[] = {
      // Plain instructions, registers, swizzles, masks and modifiers.
      {"vs_3_0", "", "add r0, r1, c2", "", {0x03000002, 0x800F0000, 0x80E40001, 0xA0E40002}},
      {"vs_3_0", "", "mov_sat r0.xy, -r1.yzxw", "", {0x02000001, 0x80130000, 0x81C90001}},
      {"vs_3_0", "dcl_position v0", "mad r0.w, r1_abs.x, -r2_abs, v0", "",
       {0x04000004, 0x80080000, 0x8B000001, 0x8CE40002, 0x90E40000}},
      {"vs_3_0", "", "mov r0.xzw, r1.xy", "", {0x02000001, 0x800D0000, 0x80540001}},
      {"vs_3_0", "", "mov r0.rgba, r1.wzyx", "", {0x02000001, 0x800F0000, 0x801B0001}},
      {"ps_2_0", "", "nop", "", {0x00000000}},
      {"vs_3_0", "", "m4x4 r0, r1, c4", "", {0x03000014, 0x800F0000, 0x80E40001, 0xA0E40004}},
      {"ps_2_0", "", "dp2add r0, r1, r2, r3.x", "", {0x0400005A, 0x800F0000, 0x80E40001, 0x80E40002, 0x80000003}},
      {"ps_2_0", "", "sincos r0.xy, r1.w, c0, c1", "", {0x04000025, 0x80030000, 0x80FF0001, 0xA0E40000, 0xA0E40001}},
      {"vs_3_0", "", "sincos r0.x, r1.x", "", {0x02000025, 0x80010000, 0x80000001}},
      {"vs_3_0", "", "mova a0.x, r0.y", "", {0x0200002E, 0xB0010000, 0x80550000}},
      {"ps_2_0", "", "add_pp r0, r1, r2", "", {0x03000002, 0x802F0000, 0x80E40001, 0x80E40002}},
      // Relative addressing.
      {"vs_3_0", "", "mov r0, c[a0.x + 3]", "", {0x03000001, 0x800F0000, 0xA0E42003, 0xB0000000}},
      {"vs_3_0", "", "mov r0, c3[a0.y]", "", {0x03000001, 0x800F0000, 0xA0E42003, 0xB0550000}},
      {"vs_3_0", "defi i0, 2, 0, 1, 0\nloop aL, i0", "add r0, r0, c[aL + 2]", "endloop",
       {0x04000002, 0x800F0000, 0x80E40000, 0xA0E42002, 0xF0E40800}},
      {"vs_3_0", "dcl_texcoord0 o1\ndcl_texcoord1 o2\ndefi i0, 2, 0, 1, 0\nloop aL, i0", "mov o[aL + 1], r0",
       "endloop", {0x03000001, 0xE00F2001, 0xF0E40800, 0x80E40000}},
      {"ps_3_0", "dcl_texcoord0 v0\ndcl_texcoord1 v1\ndefi i0, 2, 0, 1, 0\nloop aL, i0", "add r0, r0, v[aL]",
       "endloop", {0x04000002, 0x800F0000, 0x80E40000, 0x90E42000, 0xF0E40800}},
      // Predicates and comparisons.
      {"vs_3_0", "", "(p0) add r0, r1, r2", "", {0x14000002, 0x800F0000, 0xB0E41000, 0x80E40001, 0x80E40002}},
      {"vs_3_0", "", "(!p0.y) mov r0, r1", "", {0x13000001, 0x800F0000, 0xBD551000, 0x80E40001}},
      {"vs_3_0", "", "setp_ge p0.xy, r0, c0", "", {0x0303005E, 0xB0031000, 0x80E40000, 0xA0E40000}},
      // Flow control.
      {"vs_3_0", "", "if b0", "endif", {0x01000028, 0xE0E40800}},
      {"vs_3_0", "", "if_lt r0.x, c0.x", "endif", {0x02040029, 0x80000000, 0xA0000000}},
      {"vs_3_0", "", "ifc_eq r0.x, c0.x", "endif", {0x02020029, 0x80000000, 0xA0000000}},
      {"vs_3_0", "", "if !p0.z", "endif", {0x01000028, 0xBDAA1000}},
      {"vs_3_0", "if b0", "else", "endif", {0x0000002A}},
      {"vs_3_0", "defi i0, 2, 0, 1, 0\nrep i0", "break_ne r0.x, c1.y", "endrep", {0x0205002D, 0x80000000, 0xA0550001}},
      {"vs_3_0", "defi i0, 2, 0, 1, 0\nrep i0", "breakp p0.x", "endrep", {0x01000060, 0xB0001000}},
      {"vs_3_0", "defi i0, 2, 0, 1, 0\nrep i0", "break", "endrep", {0x0000002C}},
      {"vs_3_0", "defi i0, 2, 0, 1, 0", "rep i0", "endrep", {0x01000026, 0xF0E40000}},
      {"vs_3_0", "defi i1, 2, 0, 1, 0", "loop aL, i1", "endloop", {0x0200001B, 0xF0E40800, 0xF0E40001}},
      {"vs_3_0", "", "call l2", "ret\nlabel l2\nret", {0x01000019, 0xA0E41002}},
      {"vs_3_0", "", "callnz l1, b2", "ret\nlabel l1\nret", {0x0200001A, 0xA0E41001, 0xE0E40802}},
      {"vs_3_0", "", "callnz l1, !p0.x", "ret\nlabel l1\nret", {0x0200001A, 0xA0E41001, 0xBD001000}},
      {"vs_3_0", "ret", "label l1\nret", "", {0x0100001E, 0xA0E41001, 0x0000001C}},
      // Declarations.
      {"vs_3_0", "", "dcl_texcoord3 v2", "", {0x0200001F, 0x80030005, 0x900F0002}},
      {"vs_3_0", "", "dcl_color1 o3", "", {0x0200001F, 0x8001000A, 0xE00F0003}},
      {"vs_3_0", "", "dcl_position o0.xyz", "", {0x0200001F, 0x80000000, 0xE0070000}},
      {"ps_2_0", "", "dcl_2d s1", "", {0x0200001F, 0x90000000, 0xA00F0801}},
      {"ps_2_0", "", "dcl_cube s2", "", {0x0200001F, 0x98000000, 0xA00F0802}},
      {"ps_2_0", "", "dcl_volume s3", "", {0x0200001F, 0xA0000000, 0xA00F0803}},
      {"ps_2_0", "", "dcl t1.xy", "", {0x0200001F, 0x80000000, 0xB0030001}},
      {"ps_2_0", "", "dcl_centroid t1", "", {0x0200001F, 0x80000000, 0xB04F0001}},
      {"ps_2_0", "", "dcl_pp v1.xyz", "", {0x0200001F, 0x80000000, 0x90270001}},
      {"ps_3_0", "", "dcl_texcoord0_centroid v0.xy", "", {0x0200001F, 0x80000005, 0x90430000}},
      {"ps_3_0", "", "dcl vPos.xy", "", {0x0200001F, 0x80000000, 0x90031000}},
      {"ps_3_0", "", "dcl vFace", "", {0x0200001F, 0x80000000, 0x900F1001}},
      {"vs_3_0", "", "def c3, 1.0, -0.5, 0, 2", "", {0x05000051, 0xA00F0003, 0x3F800000, 0xBF000000, 0, 0x40000000}},
      {"vs_3_0", "", "defi i2, 4, -1, 1, 0", "", {0x05000030, 0xF00F0002, 4, 0xFFFFFFFF, 1, 0}},
      {"vs_3_0", "", "defb b1, true", "", {0x0200002F, 0xE00F0801, 1}},
      // Outputs of the models.
      {"vs_2_0", "dcl_position v0", "mov oPos, v0", "", {0x02000001, 0xC00F0000, 0x90E40000}},
      {"vs_2_0", "dcl_position v0", "mov oFog, v0.x", "", {0x02000001, 0xC00F0001, 0x90000000}},
      {"vs_2_0", "dcl_position v0", "mov oD1, v0", "", {0x02000001, 0xD00F0001, 0x90E40000}},
      {"vs_2_0", "dcl_position v0", "mov oT7.xy, v0", "", {0x02000001, 0xE0030007, 0x90E40000}},
      {"ps_3_0", "", "mov oC3, r0", "", {0x02000001, 0x800F0803, 0x80E40000}},
      {"ps_2_0", "", "mov oDepth, r0.x", "", {0x02000001, 0x900F0800, 0x80000000}},
      {"ps_3_0", "dcl vPos.xy\ndcl vFace", "add r0, vPos, vFace", "", {0x03000002, 0x800F0000, 0x90E41000, 0x90E41001}},
      // Texture instructions.
      {"ps_2_0", "dcl t0\ndcl_2d s0", "texld r0, t0, s0", "", {0x03000042, 0x800F0000, 0xB0E40000, 0xA0E40800}},
      {"ps_2_0", "dcl t0\ndcl_2d s0", "texldp r1, t0, s0", "", {0x03010042, 0x800F0001, 0xB0E40000, 0xA0E40800}},
      {"ps_2_0", "dcl t0\ndcl_2d s0", "texldb r1, t0, s0", "", {0x03020042, 0x800F0001, 0xB0E40000, 0xA0E40800}},
      {"ps_3_0", "dcl_2d s0", "texldl r0, r1, s0", "", {0x0300005F, 0x800F0000, 0x80E40001, 0xA0E40800}},
      {"ps_3_0", "dcl_2d s0", "texldd r0, r1, s0, r2, r3", "",
       {0x0500005D, 0x800F0000, 0x80E40001, 0xA0E40800, 0x80E40002, 0x80E40003}},
      {"ps_2_0", "", "texkill r0", "", {0x01000041, 0x800F0000}},
      {"ps_3_0", "", "dsx r0, r1", "", {0x0200005B, 0x800F0000, 0x80E40001}},
      {"ps_3_0", "", "dsy r0, r1", "", {0x0200005C, 0x800F0000, 0x80E40001}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + ": " + c.line);
    // Each row is compared on its own, and the trace names the version and the line of a failing
    // row.
    EXPECT_EQ(LineTokens(c), c.expected);
  }
}

// Reads the 32-bit little-endian word that starts at any byte offset, which need not be a multiple
// of 4. Byte b is byte b % 4 of token b / 4, counted from the low end. k runs from 3 down, so the
// highest byte is shifted furthest; at byte 12 this returns token 3 unchanged.
std::uint32_t ByteWord(const Tokens& t, std::size_t byte) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) {
    const std::size_t b = byte + std::size_t(k);
    v = (v << 8) | ((t[b / 4] >> (8 * (b % 4))) & 0xFF);
  }
  return v;
}

// Collects bytes from `byte` up to the first zero byte or the end of the tokens, whichever comes
// first.
std::string TextAt(const Tokens& t, std::size_t byte) {
  std::string s;
  for (std::size_t b = byte; b / 4 < t.size(); ++b) {
    const char c = char((t[b / 4] >> (8 * (b % 4))) & 0xFF);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// The constant table in the layout the engine reads: count at byte 24, 20-byte entries from byte 40, offsets
// counted from byte 12.
TEST(ShaderAssembler, ConstantTableListsConstantsAndSamplers) {
  Tokens t;
  std::string error;
  // The source reads c0, c1, c2, c4 and c5, b3 and s2. It also defines c1 itself, which is why c1
  // is absent from the expected table.
  ASSERT_TRUE(KShaderAssemble("ps_3_0\ndef c1, 1, 1, 1, 1\ndcl_texcoord0 v0\ndcl_cube s2\n"
                              "mul r0, v0, c0\nadd r0, r0, c1\nmad r0, r0, c4, c5\nif b3\nmov r0, c2\nendif\n"
                              "texld r1, r0, s2\nmov oC0, r1\n",
                              "table.asm", &t, &error))
      << error;
  // The ps_3_0 version token comes first. Next is a comment token with 0xFFFE in its low half,
  // then the fixed word that opens the constant table.
  ASSERT_EQ(t[0], 0xFFFF0300u);
  ASSERT_EQ(t[1] & 0xFFFF, 0xFFFEu);
  ASSERT_EQ(t[2], 0x42415443u);
  // Table offsets count from byte 12, just after the opening word. The table's first word, 28,
  // equals the offset of the entries, so they start at byte 12 + 28 = 40.
  ASSERT_EQ(ByteWord(t, 12), 28u);
  struct Entry {
    const char* name;
    std::uint16_t set, index, count, type;
  } expected[] = {{"b3", 0, 3, 1, 1}, {"c0", 2, 0, 1, 3}, {"c2", 2, 2, 1, 3}, {"c4", 2, 4, 2, 3}, {"s2", 3, 2, 1, 14}};
  ASSERT_EQ(ByteWord(t, 24), 5u);  // b3, c0, c2, c4-c5 (c1 is the shader's own), s2
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(expected[k].name);
    // Entry k starts 20 bytes after entry k - 1. It holds the name offset at +0, set and index
    // packed low and high at +4, and the count in the low half at +8. At +12 is an offset to a
    // type record whose first word carries the type in its high half.
    const std::size_t at = 40 + 20 * k;
    EXPECT_EQ(TextAt(t, 12 + ByteWord(t, at)), expected[k].name);
    EXPECT_EQ(ByteWord(t, at + 4) & 0xFFFF, expected[k].set);
    EXPECT_EQ(ByteWord(t, at + 4) >> 16, expected[k].index);
    EXPECT_EQ(ByteWord(t, at + 8) & 0xFFFF, expected[k].count);
    EXPECT_EQ(ByteWord(t, 12 + ByteWord(t, at + 12)) >> 16, expected[k].type);
  }
  // Byte 36 holds the offset of the target string.
  EXPECT_EQ(TextAt(t, 12 + ByteWord(t, 36)), "ps_3_0");
}

TEST(ShaderAssembler, ErrorsNameLineAndColumn) {
  // Line and column numbers are 1-based and point at the start of the offending token. For a bad
  // swizzle or mask they point at its first component, so `r2.xq` reports column 12, where x
  // stands. An unterminated comment is reported where it opened.
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"mov r0, r1\n", "e.asm:1:1: error: expected a version line"},
      {"ps_2_0\n  frob r0, r1\n", "e.asm:2:3: error: unknown instruction 'frob'"},
      {"ps_2_0\nmov r0, r2.xq\n", "e.asm:2:12: error: bad component 'q'"},
      {"ps_2_0\nmov r0, q1\n", "e.asm:2:9: error: unknown register 'q1'"},
      {"ps_2_0\nmov_foo r0, r1\n", "e.asm:2:1: error: unknown suffix '_foo' of mov"},
      {"vs_3_0\nadd r0 r1, r2\n", "e.asm:2:8: error: expected ','"},
      {"vs_3_0\nmov r0, r1 r2\n", "e.asm:2:12: error: unexpected 'r2'"},
      {"vs_3_0\n// fine\nmov r0.yx, r1\n", "e.asm:3:8: error: write mask components out of order"},
      {"vs_3_0\nmov r0, c[a0 + 1]\n", "e.asm:2:14: error: expected '.'"},
      {"vs_3_0\ndefi i0, 1.5, 0, 0, 0\n", "e.asm:2:10: error: expected an integer"},
      {"vs_3_0\n/* open\n\nmov r0, r1\n", "e.asm:2:1: error: unterminated /* comment"},
      {"ps_2_0\ndcl t0\nmov oC0, r20\n", "e.asm:3:1: error: the device refuses this shader: r20 beyond"},
      {"ps_2_0\ndcl t0\nmov r0, t0\n  rcp r1, r0\n", "e.asm:4:3: error: the device refuses this shader: scalar"},
      {"vs_3_0\nif b0\nmov r0, r1\n", "e.asm:3:1: error: the device refuses this shader: flow control not closed"},
      {"ps_2_0\nsetp p0, r0, r1\n", "e.asm:2:1: error: setp needs a comparison"},
      {"vs_3_0\nifc r0.x, r1.x\nendif\n", "e.asm:2:1: error: ifc needs a comparison"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Tokens t;
    std::string error;
    EXPECT_FALSE(KShaderAssemble(c.source, "e.asm", &t, &error));
    // Only the start of each message is compared, so a message may continue past the expected
    // prefix, as the device refusals do.
    EXPECT_EQ(error.compare(0, std::strlen(c.expected), c.expected), 0) << error;
  }
}

// The build assembled these sources with tools/shaderasm; the bytes equal what the library makes of the same text.
TEST(ShaderAssembler, EmbeddedShadersMatchTheirSources) {
  const struct {
    const char* file;
    const unsigned char* bytes;
    std::size_t size;
  } cases[] = {{"ModulateSprite.asm", kShader_ModulateSprite, kShader_ModulateSpriteSize},
               {"TransformVertex.asm", kShader_TransformVertex, kShader_TransformVertexSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The directory comes from KELVO_SHADER_TEST_DIR, a macro the build defines, so the test reads
    // the same files the build assembled.
    std::ifstream in(std::string(KELVO_SHADER_TEST_DIR) + "/" + c.file);
    std::stringstream text;
    text << in.rdbuf();
    Tokens t;
    std::string error;
    ASSERT_TRUE(KShaderAssemble(text.str(), c.file, &t, &error)) << error;
    // Sizes are compared in bytes first, so memcmp reads no further than either buffer. memcmp
    // then compares the tokens as they lie in memory.
    ASSERT_EQ(c.size, t.size() * 4);
    EXPECT_EQ(std::memcmp(c.bytes, t.data(), c.size), 0);
  }
}

}  // namespace
