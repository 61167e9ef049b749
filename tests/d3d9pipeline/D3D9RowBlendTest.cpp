// Sprite-shaped draws through the row kernels against the general path: many overlapping quads of
// pre-transformed vertices in one draw, each textured and coloured by a pixel shader, then alpha-tested and
// blended into a 32-bit target of random bytes. For a table of blend factors and operations (separate alpha
// among them), alpha-test functions and references, samplers (point and bilinear, address modes with
// coordinates inside and outside the texture) and shaders whose colours leave 0..1, the bytes drawn with the row
// kernels equal those of the general path with its fast paths off, and the row kernels took the draw.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "D3D9TestSupport.h"
#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Graphics/KD3D9RowBlend.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

using namespace d3d9test;

struct Vertex {
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u, v;
};
constexpr K_DWORD kVertexFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | (1u << 8);
constexpr K_UINT kWidth = 61, kHeight = 47;

// `count` quads (two triangles each, as a list) at random places and sizes over the target and a little past
// its edges, each vertex of its own colour (or, `oneColour`, each quad of one, opaque, every other with zero
// channels); texture coordinates 0..1 across a quad, or `low`..`high`.
std::vector<Vertex> Quads(int count, std::uint32_t seed, float low = 0.0f, float high = 1.0f, bool oneColour = false) {
  std::mt19937 rng(seed);
  auto between = [&](float a, float b) { return a + (b - a) * float(rng() % 1024) / 1023.0f; };
  std::vector<Vertex> out;
  for (int i = 0; i < count; ++i) {
    const float l = between(-6.0f, float(kWidth)), t = between(-6.0f, float(kHeight));
    const float r = l + between(2.0f, 24.0f), b = t + between(2.0f, 24.0f);
    const K_DWORD colour = (K_DWORD(rng()) | 0xFF000000u) & (i % 2 ? 0xFF00FF00u : 0xFFFFFFFFu);
    auto at = [&](float x, float y, float u, float v) {
      return Vertex{x, y, 0.5f, 1.0f, oneColour ? colour : K_DWORD(rng()), low + (high - low) * u,
                    low + (high - low) * v};
    };
    const Vertex tl = at(l, t, 0, 0), tr = at(r, t, 1, 0), bl = at(l, b, 0, 1), br = at(r, b, 1, 1);
    out.insert(out.end(), {tl, tr, bl, br, bl, tr});
  }
  return out;
}

struct SpriteCase {
  const KShaderProgram* program;
  std::vector<Vertex> vertices;
  K_DWORD targetFormat = K_D3DFMT_A8R8G8B8;
  K_DWORD filter = K_D3DTEXF_POINT;
  K_DWORD address = K_D3DTADDRESS_WRAP;
  std::function<void(K_D3D9PipelineState&)> change{};
  bool tiles = false;  // the texture's alpha 0 and 255 over whole tiles of 4x4 texels, as sprites have
};

// Draws the case with the row kernels allowed (on the widest vectors, then narrowed to SSE2) and with the fast
// paths off, compares the targets and returns whether the row kernels drew it.
bool DrawBothWays(const SpriteCase& c) {
  Surface texture(K_D3DFMT_A8R8G8B8, 16, 16);
  texture.Randomize(31);
  if (c.tiles)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        std::uint8_t* texel = texture.Row(y) + 4 * x;
        const int tile = (x / 4 + y / 4) % 3;
        if (tile < 2) texel[3] = tile == 0 ? 0 : 255;
        if ((x + y) % 5 == 0) texel[2] = 0;  // red 0: the infinite program's 1 / red
      }
  Surface targets[3] = {Surface(c.targetFormat, kWidth, kHeight), Surface(c.targetFormat, kWidth, kHeight),
                        Surface(c.targetFormat, kWidth, kHeight)};
  KShaderConstants constants = {};
  const float k[4][4] = {{1.0f, 0.75f, 0.5f, 1.0f}, {2.5f, -0.75f, 1.25f, 1.5f}, {-0.2f, 0.1f, -0.4f, -0.3f},
                         {0.5f, 0.5f, 0.5f, 0.5f}};
  std::memcpy(constants.f, k, sizeof k);
  K_ULONGLONG taken = 0;
  for (int run = 0; run < 3; ++run) {
    Surface& target = targets[run];
    target.Randomize(37);
    K_D3D9PipelineState s;
    K_D3D9InitPipelineState(&s, kWidth, kHeight);
    s.fvf = kVertexFvf;
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    s.pixelShader = c.program;
    s.pixelConstants = &constants;
    BindTexture(s, 0, texture);
    s.samplerStates[0][K_D3DSAMP_MAGFILTER] = s.samplerStates[0][K_D3DSAMP_MINFILTER] = c.filter;
    s.samplerStates[0][K_D3DSAMP_ADDRESSU] = s.samplerStates[0][K_D3DSAMP_ADDRESSV] = c.address;
    s.samplerStates[0][K_D3DSAMP_BORDERCOLOR] = 0x80C04020;
    s.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
    s.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_SRCALPHA;
    s.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_INVSRCALPHA;
    if (c.change) c.change(s);
    const K_ULONGLONG before = K_D3D9FilterShapedDrawCount();
    {
      PipelineSettings settings(0, run != 1);
      K_TestForceBaselineProcessor(run == 2);
      EXPECT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s,
                                               DrawOf(K_D3DPT_TRIANGLELIST, K_UINT(c.vertices.size() / 3),
                                                      c.vertices.data(), sizeof(Vertex), K_UINT(c.vertices.size())),
                                               target.view, nullptr));
    }
    K_TestForceBaselineProcessor(false);
    if (run != 1) taken += K_D3D9FilterShapedDrawCount() - before;
    EXPECT_TRUE(target.GuardsIntact());
  }
  const int bytes = c.targetFormat == K_D3DFMT_A32B32G32R32F ? 16 : 4;
  EXPECT_EQ("", FirstDifference(targets[0], targets[1], bytes));
  EXPECT_EQ("", FirstDifference(targets[2], targets[1], bytes)) << "narrowed to SSE2";
  return taken == 2;
}

// Texel times diffuse times a constant (texel times diffuse alone the device draws by its fixed-function
// stages); colours pushed past 0..1 both ways (alpha too).
const char kTint[] = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmul oC0, r0, c0\n";
// Green times 1 / red: infinite (or NaN) where red is 0.
const char kInfinite[] = "ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nrcp r1.x, r0.x\nmul r0.y, r0.y, r1.x\n"
                         "mov oC0, r0\n";
const char kOutOfRange[] =
    "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmad r0, r0, c1, c2\nmul r0.xyz, r0, v0\nmov oC0, r0\n";

using Change = std::function<void(K_D3D9PipelineState&)>;

Change Blend(K_DWORD src, K_DWORD dst, K_DWORD op = K_D3DBLENDOP_ADD) {
  return [=](K_D3D9PipelineState& s) {
    s.renderStates[K_D3DRS_SRCBLEND] = src;
    s.renderStates[K_D3DRS_DESTBLEND] = dst;
    s.renderStates[K_D3DRS_BLENDOP] = op;
    s.renderStates[K_D3DRS_BLENDFACTOR] = 0x40C08020;
  };
}

TEST(D3D9RowBlend, SpriteDrawsBlendLikeTheGeneralPath) {
  const ShaderProgram tint = AssemblePixelShader(kTint), wide = AssemblePixelShader(kOutOfRange);
  ASSERT_TRUE(tint && wide);
  const std::vector<Vertex> quads = Quads(90, 5);  // 180 triangles
  struct Case {
    const char* name;
    Change change;
  } blends[] = {
      {"source alpha", Blend(K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA)},
      {"added", Blend(K_D3DBLEND_ONE, K_D3DBLEND_ONE)},
      {"added by alpha", Blend(K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE)},
      {"premultiplied", Blend(K_D3DBLEND_ONE, K_D3DBLEND_INVSRCALPHA)},
      {"multiplied", Blend(K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR)},
      {"target colour", Blend(K_D3DBLEND_DESTCOLOR, K_D3DBLEND_INVSRCCOLOR)},
      {"inverse target colour", Blend(K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO)},
      {"target alpha", Blend(K_D3DBLEND_DESTALPHA, K_D3DBLEND_INVDESTALPHA)},
      {"blend factor", Blend(K_D3DBLEND_BLENDFACTOR, K_D3DBLEND_INVBLENDFACTOR)},
      {"saturated alpha", Blend(K_D3DBLEND_SRCALPHASAT, K_D3DBLEND_ONE)},
      {"both source alpha", Blend(K_D3DBLEND_BOTHSRCALPHA, K_D3DBLEND_ONE)},
      {"both inverse source alpha", Blend(K_D3DBLEND_BOTHINVSRCALPHA, K_D3DBLEND_ZERO)},
      {"subtract", Blend(K_D3DBLEND_ONE, K_D3DBLEND_SRCALPHA, K_D3DBLENDOP_SUBTRACT)},
      {"reverse subtract", Blend(K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_REVSUBTRACT)},
      {"min", Blend(K_D3DBLEND_ONE, K_D3DBLEND_ONE, K_D3DBLENDOP_MIN)},
      {"max", Blend(K_D3DBLEND_ZERO, K_D3DBLEND_ZERO, K_D3DBLENDOP_MAX)},
      {"one and zero", Blend(K_D3DBLEND_ONE, K_D3DBLEND_ZERO)},
      {"separate alpha", [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_SEPARATEALPHABLENDENABLE] = 1;
         s.renderStates[K_D3DRS_SRCBLENDALPHA] = K_D3DBLEND_ONE;
         s.renderStates[K_D3DRS_DESTBLENDALPHA] = K_D3DBLEND_INVSRCALPHA;
         s.renderStates[K_D3DRS_BLENDOPALPHA] = K_D3DBLENDOP_MAX;
       }},
      {"separate alpha of both source alpha", [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_SEPARATEALPHABLENDENABLE] = 1;
         s.renderStates[K_D3DRS_SRCBLENDALPHA] = K_D3DBLEND_BOTHINVSRCALPHA;
         s.renderStates[K_D3DRS_DESTBLENDALPHA] = K_D3DBLEND_ONE;
         s.renderStates[K_D3DRS_BLENDOPALPHA] = K_D3DBLENDOP_ADD;
       }},
  };
  for (const Case& b : blends)
    for (K_DWORD format : {K_D3DFMT_A8R8G8B8, K_D3DFMT_X8R8G8B8})
      for (const KShaderProgram* program : {tint.get(), wide.get()}) {
        SCOPED_TRACE(std::string(b.name) + (format == K_D3DFMT_X8R8G8B8 ? ", X8R8G8B8" : ", A8R8G8B8") +
                     (program == wide.get() ? ", colours past 0..1" : ""));
        SpriteCase c{program, quads, format};
        c.change = b.change;
        EXPECT_TRUE(DrawBothWays(c));
      }
  // Whole blocks of alpha 0 and of alpha 1 (sprites' clear edges and opaque middles), under colours that are
  // finite, infinite or NaN.
  const ShaderProgram infinite = AssemblePixelShader(kInfinite);
  ASSERT_TRUE(infinite);
  const std::vector<Vertex> opaque = Quads(70, 7, 0.0f, 1.0f, true);
  for (const KShaderProgram* program : {tint.get(), infinite.get()})
    for (bool test : {false, true}) {
      SCOPED_TRACE(std::string("clear and opaque tiles") + (program == infinite.get() ? ", infinite colours" : "") +
                   (test ? ", alpha-tested" : ""));
      SpriteCase c{program, opaque, K_D3DFMT_A8R8G8B8};
      c.tiles = true;
      c.change = [test](K_D3D9PipelineState& s) {
        s.renderStates[K_D3DRS_ALPHATESTENABLE] = test;
        s.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_LESS;
        s.renderStates[K_D3DRS_ALPHAREF] = 0xF0;
      };
      EXPECT_TRUE(DrawBothWays(c));
    }
}

TEST(D3D9RowBlend, SpriteDrawsAlphaTestLikeTheGeneralPath) {
  const ShaderProgram tint = AssemblePixelShader(kTint), wide = AssemblePixelShader(kOutOfRange);
  ASSERT_TRUE(tint && wide);
  const std::vector<Vertex> quads = Quads(40, 9);
  for (K_DWORD func = 0; func <= K_D3DCMP_ALWAYS + 1; ++func)
    for (K_DWORD reference : {0x00u, 0x80u, 0xFFu, 0x1A7u})
      for (bool blend : {false, true}) {
        SCOPED_TRACE("function " + std::to_string(func) + ", reference " + std::to_string(reference) +
                     (blend ? ", blended" : ""));
        SpriteCase c{func % 2 ? tint.get() : wide.get(), quads, K_D3DFMT_A8R8G8B8};
        c.change = [=](K_D3D9PipelineState& s) {
          s.renderStates[K_D3DRS_ALPHABLENDENABLE] = blend;
          s.renderStates[K_D3DRS_ALPHATESTENABLE] = 1;
          s.renderStates[K_D3DRS_ALPHAFUNC] = func;
          s.renderStates[K_D3DRS_ALPHAREF] = reference;
        };
        EXPECT_TRUE(DrawBothWays(c));
      }
}

// Texture coordinates inside the texture read the same texels in every address mode; outside it, lane by lane
// through the mode. (The quads inside are each of one colour, as sprites are.)
TEST(D3D9RowBlend, SpriteDrawsSampleLikeTheGeneralPath) {
  const ShaderProgram tint = AssemblePixelShader(kTint);
  ASSERT_TRUE(tint);
  const std::vector<Vertex> inside = Quads(60, 13, 0.0f, 1.0f, true), outside = Quads(60, 17, -0.7f, 1.6f);
  for (K_DWORD filter : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR})
    for (K_DWORD address : {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_BORDER,
                            K_D3DTADDRESS_MIRRORONCE})
      for (bool in : {true, false}) {
        SCOPED_TRACE("filter " + std::to_string(filter) + ", address " + std::to_string(address) +
                     (in ? ", inside" : ", outside"));
        SpriteCase c{tint.get(), in ? inside : outside, K_D3DFMT_A8R8G8B8, filter, address};
        EXPECT_TRUE(DrawBothWays(c));
      }
}

// `count` quads `size` pixels square on whole pixels (at the -0.5 offset of pixel centres), over the target and
// past its edges, each of one colour, u from u0 to u1 and v from 0 to 1 across (`swapped`: given as v, u): sprites
// drawn 1:1, scaled or mirrored, whose rows the row path samples by whole spans.
// (`twoColours`: the quad's second triangle of another colour than its first, each still one along its rows.)
std::vector<Vertex> AlignedQuads(int count, std::uint32_t seed, float size, float u0, float u1, bool swapped = false,
                                 bool twoColours = false) {
  std::mt19937 rng(seed);
  std::vector<Vertex> out;
  for (int i = 0; i < count; ++i) {
    const float l = float(int(rng() % (kWidth + 8)) - 8) - 0.5f, t = float(int(rng() % (kHeight + 8)) - 8) - 0.5f;
    const K_DWORD colour = K_DWORD(rng()) | 0xFF000000u;
    auto at = [&](float x, float y, float u, float v, K_DWORD c) {
      return swapped ? Vertex{x, y, 0.5f, 1.0f, c, v, u} : Vertex{x, y, 0.5f, 1.0f, c, u, v};
    };
    const K_DWORD second = twoColours ? colour ^ 0x00FF8040u : colour;
    out.insert(out.end(), {at(l, t, u0, 0, colour), at(l + size, t, u1, 0, colour), at(l, t + size, u0, 1, colour),
                           at(l + size, t + size, u1, 1, second), at(l, t + size, u0, 1, second),
                           at(l + size, t, u1, 0, second)});
  }
  return out;
}

// Sprites on whole pixels: their rows are sampled by whole spans where every pixel's texel is proven (the texture
// is 16 texels wide: 16 pixels step one texel a pixel, 32 half a texel, 8 two, 1..0 mirrors), the rest lane by
// lane; the bytes equal the general path's either way, blended or not, through a swizzled coordinate, and with
// the coordinates read again after the texld (which must then still be set for every span).
TEST(D3D9RowBlend, AlignedSpritesSampleBySpansLikeTheGeneralPath) {
  const ShaderProgram tint = AssemblePixelShader(kTint);
  const ShaderProgram swizzled = AssemblePixelShader(
      "ps_3_0\ndcl_texcoord0 v0.xy\ndcl_color0 v1\ndcl_2d s0\ntexld r0, v0.yx, s0\nmul r0, r0, v1\n"
      "mul oC0, r0, c0\n");
  // The coordinates read again by arithmetic after the texld.
  const ShaderProgram reread = AssemblePixelShader(
      "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmad oC0, t0.x, c3, r0\n");
  ASSERT_TRUE(tint && swizzled && reread);
  struct Case {
    const char* name;
    float size, u0, u1;
    bool spans;  // whether some rows must be sampled by whole spans
    bool twoColours = false;
  } cases[] = {
      {"1:1", 16, 0, 1, true},        {"doubled", 32, 0, 1, true},
      {"halves of two colours", 16, 0, 1, true, true},
      {"halved", 8, 0, 1, true},      {"mirrored", 16, 1, 0, true},
      {"a texel and a third", 12, 0, 1, false},  // no whole step per pixel
      {"past the right edge", 16, 0.5f, 1.5f, false},
  };
  for (const Case& k : cases)
    for (K_DWORD address : {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_CLAMP})
      for (bool blend : {true, false})
        for (int shader = 0; shader < 3; ++shader) {
          const bool swap = shader == 1;
          SCOPED_TRACE(std::string(k.name) + ", address " + std::to_string(address) + (blend ? ", blended" : "") +
                       (swap ? ", swizzled" : "") + (shader == 2 ? ", coordinates read again" : ""));
          const KShaderProgram* program = shader == 0 ? tint.get() : swap ? swizzled.get() : reread.get();
          SpriteCase c{program, AlignedQuads(30, 41, k.size, k.u0, k.u1, swap, k.twoColours), K_D3DFMT_A8R8G8B8,
                       K_D3DTEXF_POINT, address};
          c.change = [blend](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_ALPHABLENDENABLE] = blend; };
          const K_ULONGLONG before = K_D3D9FilterShapedSteppedSpans();
          EXPECT_TRUE(DrawBothWays(c));
          if (k.spans) {
            EXPECT_GT(K_D3D9FilterShapedSteppedSpans(), before) << "sampled by whole spans";
          }
        }
  // Bilinear sampling goes lane by lane.
  SpriteCase c{tint.get(), AlignedQuads(30, 43, 16, 0, 1), K_D3DFMT_A8R8G8B8, K_D3DTEXF_LINEAR};
  const K_ULONGLONG before = K_D3D9FilterShapedSteppedSpans();
  EXPECT_TRUE(DrawBothWays(c));
  EXPECT_EQ(before, K_D3D9FilterShapedSteppedSpans());
}

// A sum, difference or product whose result only the next step combines with a constant runs with that step in
// one pass; the bytes are the general path's, paired or not.
TEST(D3D9RowBlend, PairedStepsDrawLikeTheGeneralPath) {
  const std::string head = "ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\n";
  struct Case {
    const char* name;
    const char* body;
    bool paired;
  } cases[] = {
      {"texel times colour times constant", "mul r0, r0, v0\nmul oC0, r0, c0\n", true},
      {"sum less a constant", "add r1, r0, v0\nsub oC0, r1, c1\n", true},
      {"difference plus a constant, copied out", "sub r1, r0, v0\nadd r2, r1, c2\nmov oC0, r2\n", true},
      {"three channels, alpha apart", "mul r1.xyz, r0, v0\nmul oC0.xyz, r1, c1\nmov oC0.w, r0.w\n", true},
      {"the first result read again", "mul r1, r0, v0\nmul r2, r1, c0\nadd oC0, r2, r1\n", false},
      {"the first saturated", "mul_sat r1, r0, v0\nmul oC0, r1, c1\n", false},
      {"the first reads the second's register", "mov r2, v0\nmul r1, r0, r2\nmul r2, r1, c1\nmov oC0, r2\n", false},
      {"a multiply-add first", "mad r1, r0, v0, c2\nmul oC0, r1, c1\n", false},
      {"two registers", "mul r1, r0, v0\nmul oC0, r1, r0\n", false},
  };
  const std::vector<Vertex> quads = Quads(40, 23);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const ShaderProgram program = AssemblePixelShader(head + k.body);
    ASSERT_TRUE(program);
    const K_ULONGLONG before = K_D3D9FilterShapedPairRuns();
    EXPECT_TRUE(DrawBothWays(SpriteCase{program.get(), quads}));
    EXPECT_EQ(k.paired, K_D3D9FilterShapedPairRuns() != before);
  }
}

// Blending other than one and zero and an alpha test that can fail stay with the general path on targets other
// than 32-bit ARGB, as does a draw that leaves a channel unwritten.
TEST(D3D9RowBlend, OtherTargetsAndMasksGoTheGeneralWay) {
  const ShaderProgram tint = AssemblePixelShader(kTint);
  ASSERT_TRUE(tint);
  const std::vector<Vertex> quads = Quads(20, 21);
  struct Case {
    const char* name;
    K_DWORD format;
    Change change;
  } cases[] = {
      {"source alpha into floats", K_D3DFMT_A32B32G32R32F, nullptr},
      {"alpha test into floats", K_D3DFMT_A32B32G32R32F,
       [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_ALPHABLENDENABLE] = 0;
         s.renderStates[K_D3DRS_ALPHATESTENABLE] = 1;
         s.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_GREATER;
         s.renderStates[K_D3DRS_ALPHAREF] = 0x40;
       }},
      {"a channel masked", K_D3DFMT_A8R8G8B8,
       [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_COLORWRITEENABLE] = 0xB; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpriteCase s{tint.get(), quads, c.format};
    s.change = c.change;
    EXPECT_FALSE(DrawBothWays(s));
  }
}

}  // namespace
