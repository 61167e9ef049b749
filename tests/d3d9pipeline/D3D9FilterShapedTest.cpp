// The row kernels of filter-shaped pixel shaders against the general path: for a table of programs (taps of a
// blur with their clamp box, channel arithmetic with every operation the kernels take, steps of constants alone
// and results nothing reads, two samplers, colour and 3.0 inputs), sampler states, texture and target formats and
// quads (1:1, stretched past the texture's edges, moved by a fraction of a pixel, lists of either winding under a
// viewport and scissor), the bytes drawn with the kernels equal those of the general path with its fast paths
// off; draws just outside the shape are left to the general path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "D3D9TestSupport.h"
#include "Platform/Graphics/KD3D9FilterShaped.h"
#include "Platform/Kernel/KKernelTest.h"
#include "tools/shaderasm/KShaderAsm.h"

namespace {

using namespace d3d9test;

struct ProgramDeleter {
  void operator()(KShaderProgram* p) const { KShaderDestroyProgram(p); }
};
using Program = std::unique_ptr<KShaderProgram, ProgramDeleter>;

Program Assemble(const std::string& source) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(KShaderAssemble(source, "filter.asm", &tokens, &error)) << error;
  return Program(KShaderCreateProgram(tokens.data(), tokens.size() * 4, KShaderStage::Pixel, KShaderModel3Caps(),
                                      nullptr));
}

// A blur along x of `taps` taps each side, as the engine's filter programs read: each tap clamped to a box, the
// sum floored to bytes.
std::string BlurProgram(int taps) {
  std::string s = "ps_2_x\ndef c28, 255.0, 0.003921568627451, 256.0, 0.00390625\ndef c29, 0.0, 0.001, 1.0, 128.0\n"
                  "dcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, c1.x\n";
  static const char kLane[] = "xyzw";
  for (int k = 1; k <= taps; ++k) {
    const std::string offset = "c" + std::to_string(5 + k);
    s += "add r1.xy, t0, " + offset + "\nmax r1.xy, r1, c21\nmin r1.xy, r1, c22\n";
    s += "add r2.xy, t0, -" + offset + "\nmax r2.xy, r2, c21\nmin r2.xy, r2, c22\n";
    s += "texld r3, r1, s0\ntexld r4, r2, s0\nadd r3, r3, r4\n";
    s += "mad r0, r3, c" + std::to_string(1 + k / 4) + "." + kLane[k % 4] + ", r0\n";
  }
  return s + "mad r0, r0, c28.x, c29.y\nfrc r1, r0\nadd r0, r0, -r1\nmul r0, r0, c28.y\nmov oC0, r0\n";
}

// Every arithmetic operation the kernels take, with swizzles, masks, modifiers and saturation.
const char kArithmetic[] =
    "ps_2_x\ndef c10, 0.5, -0.25, 2.0, 1.0\ndef c11, 0.0, 3.0, -1.5, 0.125\n"
    "dcl t0.xy\ndcl t1.xy\ndcl v0\ndcl_2d s0\ndcl_2d s1\n"
    "texld r0, t0, s0\ntexld r1, t1, s1\nmul r2, r0, c0\nmad r2.xy, r1.yx, c10.z, -r2\nsub r2.w, r2.z, r1.x\n"
    "frc r3, r2\ncmp r4, r3.x, r0, -r1\nrcp r5.x, r2.y\nrcp r5.w, c11.x\ndp3 r6.x, r0, r1\ndp4 r6.y, r0, -r1\n"
    "lrp r7, c10.x, r0, v0\nadd r8, r0, -r1\nmul r9.zw, r0, r1.yyxx\nabs r10, r2\nmin r11, r10, c10.w\n"
    "max r11, r11, -c10.y\nadd_sat r12, r4, r11\nmad r12, r6.xxyy, c11.w, r12\nmul r12, r12, r7\n"
    "add r12.xz, r12, r8\nmad r12, r9, c11.y, r12\nmul r13, r5.x, c11.w\nadd r12.y, r12, r13.x\n"
    "mov_sat r14.x, r5.w\nmad r12.w, r14.x, c11.w, r12.w\nmad r12.z, r14.y, c10.z, r12.z\nadd r12.xy, -r12, r8\n"
    "add r12.zw, -r10, c11\nmul r12, r12, c10.x\nmov oC0, r12\n";

// Floors as the filter programs write them (frc t, x then x - t): of every component, of some, saturated, with a
// constant after; the frc's result read afterwards, written again before any read, or never read.
const char kFloors[] =
    "ps_2_x\ndef c10, 0.5, -0.25, 2.0, 1.0\ndef c11, 0.0, 3.0, -1.5, 0.125\ndcl t0.xy\ndcl_2d s0\n"
    "texld r0, t0, s0\nmad r0, r0, c11.y, c10.y\nfrc r1, r0\nadd r0, r0, -r1\nmad r2, r0, c10.z, r1\n"
    "mad r2, r2, c11.z, c10.w\nfrc r3.xz, r2\nadd_sat r2.xz, r2, -r3\nmin r2.xz, r2, c10.x\nfrc r4.y, r2\n"
    "add r2.y, r2, -r4\nmov r4.y, c10.w\nfrc r5.w, r2\nadd r2.w, r2, -r5\nmul r5.x, r5.w, c11.w\n"
    "mad r2, r2, c11.w, r5.x\nadd r2, r2, r3.xxzz\nadd r2.y, r2, r4.y\nmov oC0, r2\n";

// Steps of constants alone, whose results the path may work out before the draw (infinities, NaN, -0 and
// denormals among them, and products rounded before the sum), cmp on constant conditions (negative, -0, NaN,
// and one that differs by component) and on negated lanes (0, -0, infinite, NaN), tails with saturation on lane
// values that are infinite or NaN, min, max and floor tails after operations on registers and constants (a floor
// second, or saturated), steps that read other components of their destination, copies of a step's result
// (its source read afterwards or not, the step reading the copy's destination through a swizzle), and results
// nothing reads, in whole or in some components.
const char kConstantsAndTails[] =
    "ps_2_x\ndef c10, 0.5, -0.25, 2.0, 1.0\ndef c11, 0.0, 3.0, -1.5, 0.125\ndef c12, 3e38, -0.0, 1e-30, 1e-9\n"
    "def c13, 1.000244140625, -1.0, 0.0, 0.0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\n"
    "mad r1, c1, c2, c3\nadd r2, r1, c4\nmul r2, r2, c5.wzyx\nmin r3, r2, c6\nmax_sat r3.yw, r2, -c6\n"
    "mul r4, c12.xxyz, c10.zzww\nmul r4.w, c12.z, c12.w\nmul r5, r4.xxzw, c11.xyyz\n"
    "mad r15, r4.w, c10, r4.zwzw\n"
    "cmp r6, c12.y, r0, r3\ncmp r7, r5.x, r0.yzwx, r3\ncmp r8, -c10.w, r0, c11\ncmp r9, c10, r0.wzyx, r15\n"
    "mul r10, r0, r4.x\nadd_sat r10, r10, c10.y\nmul r10, r10, c12.z\nmax r10, r10, r4.w\n"
    "mad r11, r0, c10.z, c11.y\nadd r12.xyz, r0, c10\nmin r13, r5, c10\nmax r13.zw, r5, r13\n"
    "mad r14.x, r6.x, c10.x, r7.x\nadd r14.x, r14.x, r8.x\nadd r14.x, r14.x, r9.x\nadd r14.x, r14.x, r12.x\n"
    "mad r16, c13.x, c13.x, c13.y\nmin r17, c10, r5.x\nadd_sat r17.x, r17.x, c10.w\n"
    "mul r22, r0, r4.x\nmul r24, r0, c12.y\ncmp r23, -r22, c10, c11\ncmp r25, -r24.wzyx, r0, c11\n"
    "cmp r25.xz, -r0.x, r25, c10.wzyx\nmov r26, r0\nadd r26.yz, r26.y, r0.wzyx\nadd r26.xy, r26.yx, c10\n"
    "dp4 r27.x, r26, c10\ndp4 r27.y, r23, c10\n"
    "dp4 r27.z, r25, c10\nadd r14.x, r14.x, r27.x\nadd r14.x, r14.x, r27.y\nadd r14.x, r14.x, r27.z\n"
    "mul r28, r0, c10.z\nmin r28, r28, c10.w\nadd r29, r0, r0.wzyx\nmax r29, r29, c10.w\n"
    "mad r30, r0, c10.z, c11.z\nadd r30, r30, c10.y\ndp4 r27.w, r28, r29\ndp4 r31.x, r30, c10\n"
    "add r14.x, r14.x, r27.w\nadd r14.x, r14.x, r31.x\n"
    "add r14.x, r14.x, r3.y\nmad r14.y, r10.y, c12.w, r9.y\nmad r14.z, r17.x, c10.x, r16.x\n"
    "max r14.w, -r13.w, r15.y\nmul r11, r0, c11.y\nmul r11, r11, c10.z\nfrc r13, r11\nadd r11, r11, -r13\n"
    "mul r12, r0, c11.y\nfrc r13, r12\nadd_sat r12, r12, -r13\nadd r14.x, r14.x, r11.y\nadd r14.x, r14.x, r12.z\n"
    "mul r18.xyz, r0.wzyx, c10.z\nmov r19.xyz, r18\nadd r18.xy, r19.yx, c10\nmov r19.xy, r18\n"
    "mul r18.w, r0.x, c10.z\nmov r19.w, r18\nadd r14.x, r14.x, r18.w\ndp4 r20.x, r19, c10\n"
    "add r14.x, r14.x, r20.x\n"
    "mov oC0, r14\n";

// The 3.0 form: inputs by declaration, the coordinate read through a swizzle.
const char kModel3[] =
    "ps_3_0\ndef c10, 0.75, 0.5, 0.25, 1.0\ndcl_texcoord0 v0.xy\ndcl_texcoord1 v1\ndcl_2d s0\n"
    "texld r0, v0.yx, s0\nmad r1, r0_abs, c10, -v1_abs\nfrc r1.yw, r1\nmov oC0, r1\n";

struct Vertex {
  float x, y, z, rhw;
  K_DWORD diffuse;
  float u0, v0, u1, v1;
};
constexpr K_DWORD kVertexFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | (2u << 8);

// The quad over (x0, y0)-(x1, y1) in pixels, with the first coordinates spanning (u0, v0)-(u1, v1) and the
// second the same turned and shrunk; as a strip, or as a list of two triangles of the given winding.
std::vector<Vertex> Quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, bool list,
                         bool clockwise) {
  auto at = [&](float x, float y, float u, float v, K_DWORD colour) {
    return Vertex{x, y, 0.5f, 1.0f, colour, u, v, 0.2f + 0.5f * v, 0.9f - 0.5f * u};
  };
  const Vertex tl = at(x0, y0, u0, v0, 0xFF102030), tr = at(x1, y0, u1, v0, 0x80FF4000),
               bl = at(x0, y1, u0, v1, 0x4000FF80), br = at(x1, y1, u1, v1, 0xC0808080);
  if (!list) return {tl, tr, bl, br};
  if (clockwise) return {tl, tr, bl, bl, tr, br};
  return {tl, bl, tr, tr, bl, br};
}

// Random texels; float formats get finite values around 0..1 (with a few outside) so that the sums stay
// meaningful, and random bytes elsewhere.
void Fill(Surface& s, std::uint32_t seed) {
  s.Randomize(seed);
  if (s.view.format != K_D3DFMT_A16B16G16R16F) return;
  std::uint32_t v = seed;
  for (K_UINT y = 0; y < s.view.height; ++y)
    for (K_UINT x = 0; x < s.view.width; ++x) {
      float rgba[4];
      for (float& c : rgba) {
        v = v * 1664525u + 1013904223u;
        c = float(int(v >> 20) - 256) / 3000.0f;
      }
      K_D3D9WriteTexel(s.view, x, y, rgba);
    }
}

int BytesPerPixel(K_DWORD format) {
  return format == K_D3DFMT_A32B32G32R32F ? 16 : (format == K_D3DFMT_A16B16G16R16F ? 8 : 4);
}

struct DrawCase {
  const KShaderProgram* program;
  K_DWORD textureFormat = K_D3DFMT_A8R8G8B8;
  K_UINT textureWidth = 16, textureHeight = 16;
  K_DWORD targetFormat = K_D3DFMT_A8R8G8B8;
  K_UINT targetWidth = 37, targetHeight = 23;
  K_DWORD filter = K_D3DTEXF_LINEAR;
  K_DWORD address = K_D3DTADDRESS_CLAMP;
  std::vector<Vertex> vertices{};
  bool list = false;
  // Changes that take a draw out of the shape (or keep it in).
  std::function<void(K_D3D9PipelineState&, Surface& texture, Surface& target)> change{};
};

// The programs' constants for a texture of the given size: small numbers of either sign, and the blur's weights,
// offsets of 2k - 0.5 texels along x and the box of the texture's texel centres.
KShaderConstants Constants(K_UINT textureWidth, K_UINT textureHeight) {
  KShaderConstants constants = {};
  for (int r = 0; r < 32; ++r)
    for (int k = 0; k < 4; ++k) constants.f[r][k] = 0.05f * float((r * 7 + k * 3) % 11) - 0.1f;
  for (int k = 0; k < 16; ++k) constants.f[1 + k / 4][k % 4] = 0.11f / float(1 + k);
  for (int k = 1; k <= 15; ++k) {
    constants.f[5 + k][0] = (2.0f * float(k) - 0.5f) / float(textureWidth);
    constants.f[5 + k][1] = 0.0f;
  }
  constants.f[21][0] = 0.5f / float(textureWidth), constants.f[21][1] = 0.5f / float(textureHeight);
  constants.f[22][0] = 1.0f - constants.f[21][0], constants.f[22][1] = 1.0f - constants.f[21][1];
  return constants;
}

// Draws the setup with the kernels allowed (on the widest vectors the processor offers, then narrowed to SSE2) and
// with the fast paths off; returns whether the kernels drew it both times, and compares each kernel target with
// the general path's.
bool DrawBothWays(const DrawCase& c) {
  Surface texture(c.textureFormat, c.textureWidth, c.textureHeight), second(K_D3DFMT_X8R8G8B8, 9, 5);
  Fill(texture, 11);
  Fill(second, 12);
  Surface targets[3] = {Surface(c.targetFormat, c.targetWidth, c.targetHeight),
                        Surface(c.targetFormat, c.targetWidth, c.targetHeight),
                        Surface(c.targetFormat, c.targetWidth, c.targetHeight)};
  const KShaderConstants constants = Constants(c.textureWidth, c.textureHeight);
  K_ULONGLONG taken = 0;
  for (int run = 0; run < 3; ++run) {
    Surface& target = targets[run];
    Fill(target, 13);
    K_D3D9PipelineState s;
    K_D3D9InitPipelineState(&s, c.targetWidth, c.targetHeight);
    s.fvf = kVertexFvf;
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    s.pixelShader = c.program;
    s.pixelConstants = &constants;
    BindTexture(s, 0, texture);
    BindTexture(s, 1, second);
    for (int k = 0; k < 2; ++k) {
      s.samplerStates[k][K_D3DSAMP_MAGFILTER] = s.samplerStates[k][K_D3DSAMP_MINFILTER] = k == 0 ? c.filter
                                                                                                : K_D3DTEXF_POINT;
      s.samplerStates[k][K_D3DSAMP_ADDRESSU] = c.address;
      s.samplerStates[k][K_D3DSAMP_ADDRESSV] = k == 0 ? c.address : K_D3DTADDRESS_WRAP;
      s.samplerStates[k][K_D3DSAMP_BORDERCOLOR] = 0x80C04020;
    }
    if (c.change) c.change(s, texture, target);
    const K_ULONGLONG before = K_D3D9FilterShapedDrawCount();
    {
      PipelineSettings settings(0, run != 1);
      K_TestForceBaselineProcessor(run == 2);
      const K_UINT count = c.list ? K_UINT(c.vertices.size() / 3) : K_UINT(c.vertices.size() - 2);
      EXPECT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s,
                                               DrawOf(c.list ? K_D3DPT_TRIANGLELIST : K_D3DPT_TRIANGLESTRIP, count,
                                                      c.vertices.data(), sizeof(Vertex), K_UINT(c.vertices.size())),
                                               target.view, nullptr));
      K_TestForceBaselineProcessor(false);
    }
    if (run != 1) taken += K_D3D9FilterShapedDrawCount() - before;
    EXPECT_TRUE(target.GuardsIntact());
  }
  EXPECT_EQ("", FirstDifference(targets[0], targets[1], BytesPerPixel(c.targetFormat))) << "widest kernels";
  EXPECT_EQ("", FirstDifference(targets[2], targets[1], BytesPerPixel(c.targetFormat))) << "SSE2 kernels";
  return taken == 2;
}

TEST(D3D9FilterShaped, RowKernelsDrawTheBytesOfTheGeneralPath) {
  const Program blur1 = Assemble(BlurProgram(1)), blur7 = Assemble(BlurProgram(7)), blur15 = Assemble(BlurProgram(15));
  const Program arithmetic = Assemble(kArithmetic), model3 = Assemble(kModel3), floors = Assemble(kFloors);
  const Program constantsAndTails = Assemble(kConstantsAndTails);
  // The frc's result is the colour, copied into oC0 at the end.
  const Program fractionOut = Assemble("ps_2_x\ndef c10, 3.0, -0.25, 0.0, 0.0\ndcl t0.xy\ndcl_2d s0\n"
                                       "texld r0, t0, s0\nmad r0, r0, c10.x, c10.y\nfrc r1, r0\nadd r0, r0, -r1\n"
                                       "mov oC0, r1\n");
  // A tap whose result replaces its own coordinate, then sampled again where it landed.
  const Program ownCoordinate = Assemble("ps_2_x\ndcl t0.xy\ndcl_2d s0\nadd r0.xy, t0, c7\ntexld r0, r0, s0\n"
                                         "mad r0.xy, r0, c21, t0\ntexld r0, r0, s0\nmov oC0, r0\n");
  ASSERT_TRUE(blur1 && blur7 && blur15 && arithmetic && model3 && floors && fractionOut && ownCoordinate &&
              constantsAndTails);
  const float w = 37.0f, h = 23.0f;
  const std::vector<Vertex> exact = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, w / 16.0f, h / 16.0f, false,
                                         true);
  const std::vector<Vertex> stretched = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, -0.3f, -0.2f, 1.7f, 1.45f, false,
                                             true);
  const std::vector<Vertex> moved = Quad(2.3f, 1.7f, 30.6f, 19.2f, 0.1f, 0.9f, 0.8f, 0.05f, false, true);
  // Every tap's coordinate lies half a snapping step (1/512 texel) past a step: across, the nearest step below
  // the even one; down, above it.
  const std::vector<Vertex> halfSteps = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 64.5f / 4096.0f, 65.5f / 4096.0f,
                                             9536.5f / 4096.0f, 5953.5f / 4096.0f, false, true);
  // Rows about as long as the lanes a row runs at once: 1028 pixels (both triangles' parts in one run, to the
  // last lane), 1030 (each part on its own) and 1100 (a part cut in two).
  auto wide = [](float width) { return Quad(-0.5f, -0.5f, width - 0.5f, 2.5f, 0.0f, 0.0f, 1.3f, 0.9f, false, true); };
  struct Case {
    const char* name;
    DrawCase setup;
  } cases[] = {
      {"a tap into its own coordinate", {ownCoordinate.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                         K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, exact}},
      {"a tap into its own coordinate, point", {ownCoordinate.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37,
                                                23, K_D3DTEXF_POINT, K_D3DTADDRESS_CLAMP, halfSteps}},
      {"point, 17 texels to 16 pixels", {blur7.get(), K_D3DFMT_A8R8G8B8, 64, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                         K_D3DTEXF_POINT, K_D3DTADDRESS_CLAMP,
                                         Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, w * 1.0625f / 64.0f,
                                              h / 16.0f, false, true)}},
      {"7 taps on half steps", {blur7.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23, K_D3DTEXF_LINEAR,
                                K_D3DTADDRESS_CLAMP, halfSteps}},
      {"7 taps on half steps, point", {blur7.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                       K_D3DTEXF_POINT, K_D3DTADDRESS_CLAMP, halfSteps}},
      {"1 tap, 1:1", {blur1.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23, K_D3DTEXF_LINEAR,
                      K_D3DTADDRESS_CLAMP, exact}},
      {"7 taps, 60x30 picture into X8", {blur7.get(), K_D3DFMT_X8R8G8B8, 60, 30, K_D3DFMT_X8R8G8B8, 60, 30,
                                         K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP,
                                         Quad(-0.5f, -0.5f, 59.5f, 29.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true)}},
      {"7 taps, 60x30 picture stretched", {blur7.get(), K_D3DFMT_A8R8G8B8, 60, 30, K_D3DFMT_A8R8G8B8, 37, 23,
                                           K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, stretched}},
      {"15 taps, stretched, wrap", {blur15.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                     K_D3DTEXF_LINEAR, K_D3DTADDRESS_WRAP, stretched}},
      {"15 taps, point, clamp", {blur15.get(), K_D3DFMT_X8R8G8B8, 32, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                  K_D3DTEXF_POINT, K_D3DTADDRESS_CLAMP, stretched}},
      {"15 taps, point, mirror", {blur15.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                   K_D3DTEXF_POINT, K_D3DTADDRESS_MIRROR, stretched}},
      {"7 taps, half floats into floats, border", {blur7.get(), K_D3DFMT_A16B16G16R16F, 16, 16,
                                                   K_D3DFMT_A32B32G32R32F, 37, 23, K_D3DTEXF_LINEAR,
                                                   K_D3DTADDRESS_BORDER, stretched}},
      {"7 taps, 13x7 texture, mirror once, moved", {blur7.get(), K_D3DFMT_A8R8G8B8, 13, 7, K_D3DFMT_A8R8G8B8, 37, 23,
                                                     K_D3DTEXF_LINEAR, K_D3DTADDRESS_MIRRORONCE, moved}},
      {"arithmetic into half floats", {arithmetic.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A16B16G16R16F, 37, 23,
                                       K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, stretched}},
      {"arithmetic into floats, point", {arithmetic.get(), K_D3DFMT_A16B16G16R16F, 16, 16, K_D3DFMT_A32B32G32R32F, 37,
                                         23, K_D3DTEXF_POINT, K_D3DTADDRESS_WRAP, moved}},
      {"arithmetic, bytes", {arithmetic.get(), K_D3DFMT_X8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                             K_D3DTEXF_LINEAR, K_D3DTADDRESS_MIRROR, exact}},
      {"floors", {floors.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A16B16G16R16F, 37, 23, K_D3DTEXF_LINEAR,
                  K_D3DTADDRESS_CLAMP, stretched}},
      {"a frc's result as the colour", {fractionOut.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23,
                                        K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, stretched}},
      {"constants, tails and dead work into floats", {constantsAndTails.get(), K_D3DFMT_A8R8G8B8, 16, 16,
                                                      K_D3DFMT_A32B32G32R32F, 37, 23, K_D3DTEXF_LINEAR,
                                                      K_D3DTADDRESS_CLAMP, stretched}},
      {"constants, tails and dead work into half floats", {constantsAndTails.get(), K_D3DFMT_A8R8G8B8, 16, 16,
                                                           K_D3DFMT_A16B16G16R16F, 37, 23, K_D3DTEXF_POINT,
                                                           K_D3DTADDRESS_WRAP, moved}},
      {"rows of 1028 pixels", {arithmetic.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 1028, 3,
                               K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, wide(1028.0f)}},
      {"rows of 1030 pixels", {arithmetic.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 1030, 3,
                               K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, wide(1030.0f)}},
      {"rows of 1100 pixels", {arithmetic.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 1100, 3,
                               K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP, wide(1100.0f)}},
      {"3.0 inputs", {model3.get(), K_D3DFMT_A8R8G8B8, 16, 16, K_D3DFMT_A8R8G8B8, 37, 23, K_D3DTEXF_LINEAR,
                      K_D3DTADDRESS_CLAMP, moved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DrawBothWays(c.setup));
  }
  {
    // Every byte value in every channel, read 1:1 into floats: the copy into float planes gives each byte the
    // float its division by 255 rounds to, in blocks of four and in the tail of a row of odd width.
    SCOPED_TRACE("every byte value into floats, odd width");
    const Program copy = Assemble("ps_2_x\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
    ASSERT_TRUE(copy);
    const float bw = 67.0f, bh = 5.0f;
    DrawCase s{copy.get(), K_D3DFMT_A8R8G8B8, 67, 5, K_D3DFMT_A32B32G32R32F, 67, 5, K_D3DTEXF_POINT,
               K_D3DTADDRESS_CLAMP, Quad(-0.5f, -0.5f, bw - 0.5f, bh - 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true)};
    s.change = [](K_D3D9PipelineState&, Surface& texture, Surface&) {
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 67; ++x) {
          // The first 64 columns of rows 0 to 3 (blocks of four) hold each byte once in each channel; the last
          // three columns (a row's tail) and row 4 repeat some.
          const int n = (y * 64 + x) % 256;
          const std::uint8_t pixel[4] = {std::uint8_t(n), std::uint8_t(n + 85), std::uint8_t(n + 170),
                                         std::uint8_t(255 - n)};
          std::memcpy(texture.Row(y) + 4 * x, pixel, 4);
        }
    };
    EXPECT_TRUE(DrawBothWays(s));
  }
  {
    // Texel columns one to one while the row steps down one texel every four pixels (on a block's boundary): each
    // block reads the columns after the last one's, on another row.
    SCOPED_TRACE("point, columns in step, rows stepping down by blocks");
    DrawCase s{blur7.get(), K_D3DFMT_A8R8G8B8, 64, 48, K_D3DFMT_A8R8G8B8, 37, 23, K_D3DTEXF_POINT};
    auto at = [](float x, float y) {
      return Vertex{x, y, 0.5f, 1.0f, 0xFF808080, (x + 0.5f) / 64.0f,
                    (0.1f + 0.25f * (x + 0.5f) + (y + 0.5f)) / 48.0f, 0.0f, 0.0f};
    };
    s.vertices = {at(-0.5f, -0.5f), at(w - 0.5f, -0.5f), at(-0.5f, h - 0.5f), at(w - 0.5f, h - 0.5f)};
    EXPECT_TRUE(DrawBothWays(s));
  }
  // Lists of either winding, a viewport and a scissor cutting into the quad, and a wide draw on several bands.
  for (bool clockwise : {true, false}) {
    SCOPED_TRACE(clockwise ? "clockwise list" : "counter-clockwise list");
    DrawCase s{blur7.get()};
    s.vertices = Quad(-3.5f, -2.5f, 40.5f, 25.5f, 0.0f, 0.0f, 1.0f, 1.0f, true, clockwise);
    s.list = true;
    s.change = [](K_D3D9PipelineState& state, Surface&, Surface&) {
      state.viewport = K_D3DVIEWPORT9{3, 2, 30, 19, 0.0f, 1.0f};
      state.renderStates[K_D3DRS_SCISSORTESTENABLE] = 1;
      state.scissor = K_RECT{1, 4, 29, 40};
    };
    EXPECT_TRUE(DrawBothWays(s));
  }
  // The engine's filter draws keep blending on as one times the source plus zero times the target, and an alpha
  // test that always passes: into a float target of random bits (infinities and NaNs among them) the target's
  // value still takes part.
  for (K_DWORD format : {K_D3DFMT_A32B32G32R32F, K_D3DFMT_A16B16G16R16F, K_D3DFMT_A8R8G8B8}) {
    SCOPED_TRACE("blend of one and zero, format " + std::to_string(format));
    DrawCase s{arithmetic.get(), K_D3DFMT_A8R8G8B8, 16, 16, format, 37, 23};
    s.vertices = stretched;
    s.change = [](K_D3D9PipelineState& state, Surface&, Surface&) {
      state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
      state.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_ONE;
      state.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_ZERO;
      state.renderStates[K_D3DRS_ALPHATESTENABLE] = 1;
      state.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_ALWAYS;
    };
    EXPECT_TRUE(DrawBothWays(s));
  }
  // Values on every edge of the conversion to 16-bit floats (ties to even either way, the largest half and past
  // it, the smallest normal and subnormal and below, zeros, infinities, NaN), copied into a half-float target
  // over its own random bits, with and without the blend of one and zero.
  const Program copy = Assemble("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
  ASSERT_TRUE(copy);
  for (bool blend : {false, true}) {
    SCOPED_TRACE(blend ? "edges of half floats, blended" : "edges of half floats");
    DrawCase s{copy.get(), K_D3DFMT_A32B32G32R32F, 37, 23, K_D3DFMT_A16B16G16R16F, 37, 23, K_D3DTEXF_POINT};
    s.vertices = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true);
    s.change = [blend](K_D3D9PipelineState& state, Surface& texture, Surface& target) {
      static const std::uint32_t kEdges[] = {
          0x3F801000u, 0x3F803000u, 0x3F800FFFu, 0x3F801001u, 0x477FEFFFu, 0x477FF000u, 0x477FE000u, 0x38800000u,
          0x387FFFFFu, 0x38000000u, 0x33000000u, 0x32FFFFFFu, 0x33800001u, 0x00000000u, 0x80000000u, 0x7F800000u,
          0xFF800000u, 0x7FC00000u, 0xBF801000u, 0xC77FF000u, 0x3EAAAAABu, 0x3C000000u, 0x3A800000u, 0xB8800000u};
      std::uint32_t v = 5;
      for (K_UINT y = 0; y < texture.view.height; ++y)
        for (K_UINT x = 0; x < texture.view.width; ++x) {
          std::uint32_t bits[4];
          for (std::uint32_t& b : bits) {
            v = v * 1664525u + 1013904223u;
            // Mostly whole blocks of ordinary values, sometimes an edge among them.
            b = (v >> 28) < 3 ? kEdges[(v >> 8) % (sizeof kEdges / sizeof kEdges[0])]
                              : 0x38800000u + (v >> 9) % (0x47000000u - 0x38800000u);
          }
          std::memcpy(texture.Row(int(y)) + 16 * x, bits, 16);
        }
      if (blend) {
        target.Randomize(21);  // infinities and NaNs among the target's values
        state.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
        state.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_ONE;
        state.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_ZERO;
      }
    };
    EXPECT_TRUE(DrawBothWays(s));
  }
  {
    // A texture the draw does not write, read once per pixel at texel centres one to a pixel, goes from the level
    // straight into the lanes: every kind of texel, rows read from a column and a row past the texture's first,
    // all four channels or two (the two left unread holding -0, infinities and NaN among the random half floats),
    // a width that leaves a part block, and rows longer than the lanes of one run.
    const Program twoChannels = Assemble("ps_2_x\ndef c10, 0.5, 0.25, 0.75, 1.0\ndcl t0.xy\ndcl_2d s0\n"
                                         "texld r0, t0, s0\nmov r1, c10\nmov r1.xz, r0.zyx\nmov oC0, r1\n");
    ASSERT_TRUE(twoChannels);
    auto offset = [](float width, float height, K_UINT textureWidth, K_UINT textureHeight) {
      const float tw = float(textureWidth), th = float(textureHeight);
      return Quad(-0.5f, -0.5f, width - 0.5f, height - 0.5f, 5.0f / tw, 3.0f / th, (5.0f + width) / tw,
                  (3.0f + height) / th, false, true);
    };
    for (K_DWORD format : {K_D3DFMT_A8R8G8B8, K_D3DFMT_X8R8G8B8, K_D3DFMT_A16B16G16R16F, K_D3DFMT_A32B32G32R32F})
      for (const KShaderProgram* program : {copy.get(), twoChannels.get()})
        for (K_UINT width : {37u, 1100u}) {
          SCOPED_TRACE("straight from the level, format " + std::to_string(format) + ", width " +
                       std::to_string(width) + (program == copy.get() ? ", every channel" : ", two channels"));
          const K_UINT height = width > 100 ? 3 : 23;
          DrawCase s{program, format, width + 8, height + 7, K_D3DFMT_A32B32G32R32F, width, height, K_D3DTEXF_POINT};
          s.vertices = offset(float(width), float(height), width + 8, height + 7);
          s.change = [](K_D3D9PipelineState&, Surface& texture, Surface&) { texture.Randomize(51); };
          EXPECT_TRUE(DrawBothWays(s));
        }
  }
  // Half-float textures read at texel centres (1:1) and along rows (stretched across only): finite texels take
  // shorter steps with the same floats; a -0 or an infinity among them keeps the full ones.
  {
    const std::vector<Vertex> centres = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, w / 40.0f, h / 24.0f,
                                             false, true);
    const std::vector<Vertex> alongRows = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.1f, 0.0f, 0.1f + 0.7f * w / 40.0f,
                                               h / 24.0f, false, true);
    auto minusZeros = [](K_D3D9PipelineState&, Surface& texture, Surface&) {
      for (K_UINT y = 0; y < texture.view.height; ++y)
        for (K_UINT x = y % 3; x < texture.view.width; x += 5) {
          float rgba[4];
          K_D3D9ReadTexel(texture.view, x, y, rgba);
          rgba[x % 4] = -0.0f;
          K_D3D9WriteTexel(texture.view, x, y, rgba);
        }
    };
    auto randomBits = [](K_D3D9PipelineState&, Surface& texture, Surface&) { texture.Randomize(41); };
    using Change = std::function<void(K_D3D9PipelineState&, Surface&, Surface&)>;
    // The blur's taps, and the plain copy that shows a sampled -0 in the float target.
    const struct {
      const char* name;
      const KShaderProgram* program;
      const std::vector<Vertex>* quad;
      Change change;
    } halfCases[] = {{"half floats at texel centres", blur7.get(), &centres, nullptr},
                     {"half floats along rows", blur7.get(), &alongRows, nullptr},
                     {"half floats with -0 at texel centres", copy.get(), &centres, minusZeros},
                     {"half floats with -0 along rows", copy.get(), &alongRows, minusZeros},
                     {"half floats of random bits at texel centres", blur7.get(), &centres, randomBits}};
    for (const auto& hc : halfCases) {
      SCOPED_TRACE(hc.name);
      DrawCase s{hc.program, K_D3DFMT_A16B16G16R16F, 40, 24, K_D3DFMT_A32B32G32R32F, 37, 23};
      s.vertices = *hc.quad;
      s.change = hc.change;
      EXPECT_TRUE(DrawBothWays(s));
    }
  }
  {
    // Random bits: mostly normal halves, with zeros, subnormals, infinities and NaNs among them, over a width
    // that leaves a part block at the end of each row.
    SCOPED_TRACE("half-float texels of every kind");
    DrawCase s{copy.get(), K_D3DFMT_A16B16G16R16F, 37, 23, K_D3DFMT_A32B32G32R32F, 37, 23, K_D3DTEXF_POINT};
    s.vertices = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true);
    s.change = [](K_D3D9PipelineState&, Surface& texture, Surface&) { texture.Randomize(31); };
    EXPECT_TRUE(DrawBothWays(s));
  }
  {
    SCOPED_TRACE("the sampled texture is the target");
    DrawCase s{blur7.get(), K_D3DFMT_A8R8G8B8, 37, 23, K_D3DFMT_A8R8G8B8, 37, 23};
    s.vertices = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true);
    s.change = [](K_D3D9PipelineState& state, Surface&, Surface& target) { BindTexture(state, 0, target); };
    EXPECT_TRUE(DrawBothWays(s));
  }
  {
    // One read per pixel, of the texel two rows up and three columns left: rows the draw has already written.
    SCOPED_TRACE("the sampled texture is the target, read once per pixel");
    const Program once = Assemble("ps_2_0\ndef c10, 2.0, 0.0, 0.0, 0.0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\n"
                                  "mad r0, r0, c10.x, -r0\nmov oC0, r0\n");
    ASSERT_TRUE(once);
    DrawCase s{once.get(), K_D3DFMT_A8R8G8B8, 37, 23, K_D3DFMT_A8R8G8B8, 37, 23, K_D3DTEXF_POINT};
    s.vertices = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, -3.0f / w, -2.0f / h, 1.0f - 3.0f / w, 1.0f - 2.0f / h, false,
                      true);
    s.change = [](K_D3D9PipelineState& state, Surface&, Surface& target) { BindTexture(state, 0, target); };
    EXPECT_TRUE(DrawBothWays(s));
  }
  {
    SCOPED_TRACE("several bands");
    DrawCase s{blur15.get(), K_D3DFMT_A8R8G8B8, 128, 128, K_D3DFMT_A8R8G8B8, 160, 150};
    s.vertices = Quad(-0.5f, -0.5f, 159.5f, 149.5f, 0.0f, 0.0f, 1.25f, 1.17f, false, true);
    EXPECT_TRUE(DrawBothWays(s));
  }
}

// Draws one after the other as an image filter's passes come (a copy into half floats, read once per pixel; a blur
// of those into bytes, whose level is copied first; the blur again onto its own target, copied first too), each of
// one or two jobs for the drawing threads, in rounds: on any number of threads, the bytes of one thread. A job's
// items go to whichever thread asks first, threads still looking for work from the job before take part in the
// next, and a draw may have fewer items than threads.
TEST(D3D9FilterShaped, DrawsInQuickSuccessionOnAnyNumberOfThreadsGiveTheBytesOfOne) {
  const Program copy = Assemble("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
  const Program blur = Assemble(BlurProgram(3));
  ASSERT_TRUE(copy && blur);
  struct Result {
    Surface halves, bytes;
  };
  auto draw = [&](K_UINT threads, K_UINT width, K_UINT height) {
    Surface picture(K_D3DFMT_A8R8G8B8, width, height);
    Fill(picture, 11);
    Result r{Surface(K_D3DFMT_A16B16G16R16F, width, height), Surface(K_D3DFMT_A8R8G8B8, width, height)};
    Fill(r.halves, 12);
    Fill(r.bytes, 13);
    const KShaderConstants constants = Constants(width, height);
    const float w = float(width), h = float(height);
    const std::vector<Vertex> quad = Quad(-0.5f, -0.5f, w - 0.5f, h - 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true);
    PipelineSettings settings(threads, true);
    const K_ULONGLONG before = K_D3D9FilterShapedDrawCount();
    auto pass = [&](const KShaderProgram* program, const Surface& texture, Surface& target, K_DWORD filter) {
      K_D3D9PipelineState s;
      K_D3D9InitPipelineState(&s, width, height);
      s.fvf = kVertexFvf;
      s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
      s.pixelShader = program;
      s.pixelConstants = &constants;
      BindTexture(s, 0, texture);
      s.samplerStates[0][K_D3DSAMP_MAGFILTER] = s.samplerStates[0][K_D3DSAMP_MINFILTER] = filter;
      EXPECT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_TRIANGLESTRIP, 2, quad.data(), sizeof(Vertex), 4),
                                               target.view, nullptr));
    };
    for (int round = 0; round < 3; ++round) {
      pass(copy.get(), picture, r.halves, K_D3DTEXF_POINT);
      pass(blur.get(), r.halves, r.bytes, K_D3DTEXF_LINEAR);
      pass(blur.get(), r.bytes, r.bytes, K_D3DTEXF_LINEAR);
    }
    EXPECT_EQ(9u, K_D3D9FilterShapedDrawCount() - before);
    return r;
  };
  for (K_UINT width : {300u, 40u}) {
    const K_UINT height = width / 2;
    const Result one = draw(1, width, height);
    for (K_UINT threads : {2u, 3u, 8u, 32u}) {
      SCOPED_TRACE(testing::Message() << width << "x" << height << ", " << threads << " threads");
      const Result many = draw(threads, width, height);
      EXPECT_EQ("", FirstDifference(many.halves, one.halves, 8));
      EXPECT_EQ("", FirstDifference(many.bytes, one.bytes, 4));
    }
  }
}

TEST(D3D9FilterShaped, DrawsOutsideTheShapeGoTheGeneralWay) {
  const Program blur = Assemble(BlurProgram(3));
  const Program killing = Assemble("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\ntexkill r0\nmov oC0, r0\n");
  const Program position = Assemble("ps_3_0\ndcl vPos.xy\ndcl_texcoord0 v0.xy\ndcl_2d s0\ntexld r0, v0, s0\n"
                                    "add r0.xy, r0, vPos\nmov oC0, r0\n");
  const Program looping = Assemble("ps_3_0\ndefi i0, 3, 0, 0, 0\ndcl_texcoord0 v0.xy\ndcl_2d s0\ntexld r0, v0, s0\n"
                                   "rep i0\nadd r0, r0, r0\nendrep\nmov oC0, r0\n");
  ASSERT_TRUE(blur && killing && position && looping);
  const std::vector<Vertex> quad = Quad(-0.5f, -0.5f, 36.5f, 22.5f, 0.0f, 0.0f, 1.0f, 1.0f, false, true);
  using Change = std::function<void(K_D3D9PipelineState&, Surface&, Surface&)>;
  struct Case {
    const char* name;
    const KShaderProgram* program;
    Change change;
  } cases[] = {
      {"texkill", killing.get(), nullptr},
      {"vPos", position.get(), nullptr},
      {"a loop", looping.get(), nullptr},
      // (Into 32-bit targets the rows blend and alpha-test: D3D9RowBlendTest.)
      {"blending into floats", blur.get(), [](K_D3D9PipelineState& s, Surface&, Surface&) {
         s.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
         s.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_SRCALPHA;
         s.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_INVSRCALPHA;
       }},
      {"alpha test into floats", blur.get(), [](K_D3D9PipelineState& s, Surface&, Surface&) {
         s.renderStates[K_D3DRS_ALPHATESTENABLE] = 1;
         s.renderStates[K_D3DRS_ALPHAREF] = 0x80;
         s.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_GREATER;
       }},
      {"a channel masked", blur.get(), [](K_D3D9PipelineState& s, Surface&, Surface&) {
         s.renderStates[K_D3DRS_COLORWRITEENABLE] = 0x7;
       }},
      {"minification filter differs", blur.get(), [](K_D3D9PipelineState& s, Surface&, Surface&) {
         s.samplerStates[0][K_D3DSAMP_MINFILTER] = K_D3DTEXF_POINT;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawCase s{c.program};
    if (std::string(c.name).find("into floats") != std::string::npos) s.targetFormat = K_D3DFMT_A32B32G32R32F;
    s.vertices = quad;
    s.change = c.change;
    EXPECT_FALSE(DrawBothWays(s));
  }
  {
    SCOPED_TRACE("rhw differs between vertices");
    DrawCase s{blur.get()};
    s.vertices = quad;
    s.vertices[3].rhw = 0.5f;
    EXPECT_FALSE(DrawBothWays(s));
  }
}

}  // namespace
