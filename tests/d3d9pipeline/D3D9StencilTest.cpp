// The stencil formats' layout and the stencil test with its operations, write mask and two sides, against a model
// of the rules in KD3D9Pipeline.h written here.
#include <string>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

// For each stencil format, checks that stencil writes keep only the format's bits and never
// disturb the depth in the same pixel, and the reverse; `depthMax / 3` is a mid-range depth, for
// example 0xFFFFFF / 3 = 0x555555 for D24S8.
TEST(D3D9Stencil, FormatsKeepDepthAndStencilApart) {
  struct Case {
    K_DWORD format;
    K_UINT bits;
    K_ULONGLONG depthMax;
  } cases[] = {{K_D3DFMT_D24S8, 8, 0xFFFFFF}, {K_D3DFMT_D24X4S4, 4, 0xFFFFFF}, {K_D3DFMT_D15S1, 1, 0x7FFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_TRUE(K_D3D9IsDepthFormat(c.format));
    EXPECT_EQ(c.bits, K_D3D9StencilBits(c.format));
    EXPECT_EQ(c.depthMax, K_D3D9DepthMaximum(c.format));
    Surface s(c.format, 3, 2);
    K_D3D9WriteStencil(s.view, 1, 1, 0xFFFFFFFF);  // only the format's bits are kept
    K_D3D9WriteDepth(s.view, 1, 1, c.depthMax / 3);
    // All-ones masked to the format: 0xFF for 8 bits, 0xF for D24X4S4, 1 for D15S1.
    EXPECT_EQ((1u << c.bits) - 1, K_D3D9ReadStencil(s.view, 1, 1));
    EXPECT_EQ(c.depthMax / 3, K_D3D9ReadDepth(s.view, 1, 1));
    // Clearing the stencil after the depth was written checks that the stencil write leaves the
    // shared word's depth bits as they were.
    K_D3D9WriteStencil(s.view, 1, 1, 0);
    EXPECT_EQ(c.depthMax / 3, K_D3D9ReadDepth(s.view, 1, 1));
    EXPECT_EQ(0u, K_D3D9ReadStencil(s.view, 1, 1));
    K_RECT all{0, 0, 3, 2};
    // The fill covers the whole 3x2 surface, so (2, 0), never written before, must now read 1, and
    // the depth at (1, 1) must still survive.
    ASSERT_EQ(K_D3D_OK, K_D3D9FillStencil(s.view, all, 1));
    EXPECT_EQ(1u, K_D3D9ReadStencil(s.view, 2, 0));
    EXPECT_EQ(c.depthMax / 3, K_D3D9ReadDepth(s.view, 1, 1));
    EXPECT_TRUE(s.GuardsIntact());
  }
  // The stated layout of D24S8: depth in the low 24 bits, stencil in the high byte, little-endian.
  Surface s(K_D3DFMT_D24S8, 1, 1);
  K_D3D9WriteDepth(s.view, 0, 0, 0x123456);
  K_D3D9WriteStencil(s.view, 0, 0, 0xAB);
  // 0x123456 stored little-endian puts 0x56, 0x34, 0x12 in bytes 0..2, and the stencil 0xAB in
  // byte 3.
  EXPECT_EQ(0x56, s.Row(0)[0]);
  EXPECT_EQ(0x34, s.Row(0)[1]);
  EXPECT_EQ(0x12, s.Row(0)[2]);
  EXPECT_EQ(0xAB, s.Row(0)[3]);
  // D24X8 has no stencil bits, so filling its stencil is refused with an invalid-call result.
  Surface plain(K_D3DFMT_D24X8, 1, 1);
  EXPECT_EQ(K_D3DERR_INVALIDCALL, K_D3D9FillStencil(plain.view, K_RECT{0, 0, 1, 1}, 1));
}

// ---- the model ----

bool ModelCompare(K_DWORD func, K_ULONGLONG a, K_ULONGLONG b) {
  // `a` is the incoming value and `b` the stored one; ALWAYS and any other value outside the seven
  // named functions pass.
  switch (func) {
    case K_D3DCMP_NEVER: return false;
    case K_D3DCMP_LESS: return a < b;
    case K_D3DCMP_EQUAL: return a == b;
    case K_D3DCMP_LESSEQUAL: return a <= b;
    case K_D3DCMP_GREATER: return a > b;
    case K_D3DCMP_NOTEQUAL: return a != b;
    case K_D3DCMP_GREATEREQUAL: return a >= b;
    default: return true;
  }
}

// `max` is the format's all-ones stencil, so INVERT as `max - s` flips just the format's bits
// (4-bit: 3 becomes 12); INCR and DECR wrap between 0 and `max`, while the SAT forms stop there.
K_DWORD ModelOperation(K_DWORD op, K_DWORD s, K_DWORD ref, K_DWORD max) {
  switch (op) {
    case K_D3DSTENCILOP_KEEP: return s;
    case K_D3DSTENCILOP_ZERO: return 0;
    case K_D3DSTENCILOP_REPLACE: return ref;
    case K_D3DSTENCILOP_INCRSAT: return s == max ? max : s + 1;
    case K_D3DSTENCILOP_DECRSAT: return s == 0 ? 0 : s - 1;
    case K_D3DSTENCILOP_INVERT: return max - s;
    case K_D3DSTENCILOP_INCR: return s == max ? 0 : s + 1;
    default: return s == 0 ? max : s - 1;  // DECR
  }
}

// One winding's stencil function and its operations on stencil fail, depth fail and pass.
struct Side {
  K_DWORD func, fail, zfail, pass;
};

// `mask` is applied to both the reference and the stored value before comparing; `writeMask` picks
// the stencil bits an operation may change.
struct StencilCase {
  const char* name;
  K_DWORD format;
  K_DWORD ref, mask, writeMask;
  Side cw, ccw;
  // When false, the `ccw` side must be ignored, whatever it holds.
  bool twoSided;
  bool zEnable;
  K_DWORD zFunc;
  bool alphaKilled;  // every pixel fails the alpha test
};

constexpr K_UINT kSide = 8;  // the left half is drawn clockwise, the right half counter-clockwise

// Each case fills the depth-stencil surface with random values, draws two quads that cover the 8x8
// target at depth 0.5, then checks every pixel's stencil, depth and colour against the model.
TEST(D3D9Stencil, TestAndOperationsFollowTheModel) {
  const Side keepAll = {K_D3DCMP_ALWAYS, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_KEEP};
  const StencilCase cases[] = {
      {"equal, replace on pass", K_D3DFMT_D24S8, 0x5A, 0xF0, 0xFF,
       {K_D3DCMP_EQUAL, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_REPLACE}, keepAll, false, false,
       K_D3DCMP_LESSEQUAL, false},
      {"less with depth, each outcome its operation", K_D3DFMT_D24S8, 0x40, 0xFF, 0xFF,
       {K_D3DCMP_LESS, K_D3DSTENCILOP_INCRSAT, K_D3DSTENCILOP_DECRSAT, K_D3DSTENCILOP_INVERT}, keepAll, false, true,
       K_D3DCMP_LESS, false},
      {"wrapping operations under a write mask", K_D3DFMT_D24S8, 0x10, 0xFF, 0x0F,
       {K_D3DCMP_GREATEREQUAL, K_D3DSTENCILOP_DECR, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_INCR}, keepAll, false, true,
       K_D3DCMP_GREATER, false},
      {"two sides", K_D3DFMT_D24S8, 0x80, 0xFF, 0xFF,
       {K_D3DCMP_NOTEQUAL, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_INCR},
       {K_D3DCMP_GREATER, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_REPLACE, K_D3DSTENCILOP_DECR}, true, true,
       K_D3DCMP_LESSEQUAL, false},
      {"one side for both windings", K_D3DFMT_D24S8, 0x80, 0xFF, 0xFF,
       {K_D3DCMP_NOTEQUAL, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_INCR},
       {K_D3DCMP_NEVER, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_ZERO}, false, true,
       K_D3DCMP_LESSEQUAL, false},
      {"4-bit stencil saturating", K_D3DFMT_D24X4S4, 0xFF, 0xFF, 0xFF,
       {K_D3DCMP_LESSEQUAL, K_D3DSTENCILOP_INVERT, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_INCRSAT}, keepAll, false,
       true, K_D3DCMP_GREATEREQUAL, false},
      {"1-bit stencil", K_D3DFMT_D15S1, 1, 1, 1,
       {K_D3DCMP_EQUAL, K_D3DSTENCILOP_INCR, K_D3DSTENCILOP_KEEP, K_D3DSTENCILOP_ZERO}, keepAll, false, true,
       K_D3DCMP_LESS, false},
      {"pixels the alpha test kills change no stencil", K_D3DFMT_D24S8, 0, 0xFF, 0xFF,
       {K_D3DCMP_ALWAYS, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_ZERO, K_D3DSTENCILOP_INCR}, keepAll, false, true,
       K_D3DCMP_ALWAYS, true},
  };
  std::mt19937 rng(3);
  for (const StencilCase& c : cases) {
    SCOPED_TRACE(c.name);
    Surface target(K_D3DFMT_X8R8G8B8, kSide, kSide), depth(c.format, kSide, kSide);
    target.Randomize(rng());
    K_ULONGLONG depthMax = K_D3D9DepthMaximum(c.format);
    // 255 for D24S8, 15 for D24X4S4, 1 for D15S1.
    K_DWORD stencilMax = (1u << K_D3D9StencilBits(c.format)) - 1;
    for (K_UINT y = 0; y < kSide; ++y)
      for (K_UINT x = 0; x < kSide; ++x) {
        K_D3D9WriteDepth(depth.view, x, y, rng() % (depthMax + 1));
        K_D3D9WriteStencil(depth.view, x, y, rng() & stencilMax);
      }
    // Stored values at the borders of the references: the draw's depth and the stencil reference.
    K_ULONGLONG drawDepth = K_D3D9QuantizeDepth(c.format, 0.5);
    // A stored depth equal to the draw's makes LESS fail and LESSEQUAL pass at this pixel, so the
    // depth-fail operation is reached at the border.
    K_D3D9WriteDepth(depth.view, 0, 0, drawDepth);
    // Pixels 1 and 5 lie in different halves, so each winding meets a stored value equal to the
    // reference.
    K_D3D9WriteStencil(depth.view, 1, 0, c.ref & stencilMax);
    K_D3D9WriteStencil(depth.view, 5, 0, c.ref & stencilMax);
    // The stencil maximum at pixel 2 and zero at pixel 6 reach the ends where INCR and DECR wrap
    // and the SAT forms saturate.
    K_D3D9WriteStencil(depth.view, 2, 0, stencilMax);
    K_D3D9WriteStencil(depth.view, 6, 0, 0);
    // The copies own their bytes, since the copy constructor points `view.bits` at them, so the
    // model later reads the values from before the draw.
    const Surface targetBefore = target, depthBefore = depth;

    K_D3D9PipelineState s;
    K_D3D9InitPipelineState(&s, kSide, kSide);
    s.fvf = kTLVertexFvf;
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    s.renderStates[K_D3DRS_ZENABLE] = c.zEnable ? K_D3DZB_TRUE : K_D3DZB_FALSE;
    s.renderStates[K_D3DRS_ZFUNC] = c.zFunc;
    s.renderStates[K_D3DRS_STENCILENABLE] = 1;
    s.renderStates[K_D3DRS_STENCILREF] = c.ref;
    s.renderStates[K_D3DRS_STENCILMASK] = c.mask;
    s.renderStates[K_D3DRS_STENCILWRITEMASK] = c.writeMask;
    s.renderStates[K_D3DRS_STENCILFUNC] = c.cw.func;
    s.renderStates[K_D3DRS_STENCILFAIL] = c.cw.fail;
    s.renderStates[K_D3DRS_STENCILZFAIL] = c.cw.zfail;
    s.renderStates[K_D3DRS_STENCILPASS] = c.cw.pass;
    // Both sides are set in every case; in "one side for both windings" the counter-clockwise
    // NEVER and ZERO would clear the right half if they were wrongly used.
    s.renderStates[K_D3DRS_TWOSIDEDSTENCILMODE] = c.twoSided;
    s.renderStates[K_D3DRS_CCW_STENCILFUNC] = c.ccw.func;
    s.renderStates[K_D3DRS_CCW_STENCILFAIL] = c.ccw.fail;
    s.renderStates[K_D3DRS_CCW_STENCILZFAIL] = c.ccw.zfail;
    s.renderStates[K_D3DRS_CCW_STENCILPASS] = c.ccw.pass;
    s.renderStates[K_D3DRS_ALPHATESTENABLE] = c.alphaKilled;
    // The killed case's diffuse alpha is 0, and 0 > ref holds for no unsigned reference, so every
    // pixel fails.
    s.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_GREATER;
    // Stage 0 passes the diffuse colour and alpha straight through, so drawn pixels hold exactly
    // the vertex colour.
    s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
    s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_DIFFUSE;
    s.stageStates[0][K_D3DTSS_ALPHAOP] = K_D3DTOP_SELECTARG1;
    s.stageStates[0][K_D3DTSS_ALPHAARG1] = K_D3DTA_DIFFUSE;
    const K_DWORD colour = c.alphaKilled ? 0x00336699u : 0xFF336699u;
    auto v = [&](float x, float y) { return TLVertex{x, y, 0.5f, 1.0f, colour, 0, 0, 0}; };
    // Here h = 3.5, e = 7.5 and o = -0.5, which puts the edges on pixel boundaries: columns 0..3
    // belong to the left pair of triangles and 4..7 to the right, each pixel covered once.
    const float h = float(kSide) / 2 - 0.5f, e = float(kSide) - 0.5f, o = -0.5f;
    // Left half clockwise on screen (y down), right half counter-clockwise.
    std::vector<TLVertex> vertices = {v(o, o), v(h, o), v(o, e), v(o, e), v(h, o), v(h, e),
                                      v(h, o), v(h, e), v(e, o), v(e, o), v(h, e), v(e, e)};
    ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_TRIANGLELIST, 4, vertices.data(), sizeof(TLVertex), 12),
                                             target.view, &depth.view));

    for (K_UINT y = 0; y < kSide; ++y)
      for (K_UINT x = 0; x < kSide; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
        // This matches the draw: x >= 4 uses the counter-clockwise side only when two-sided
        // stencil is on.
        const Side& side = (c.twoSided && x >= kSide / 2) ? c.ccw : c.cw;
        K_DWORD stored = K_D3D9ReadStencil(depthBefore.view, x, y);
        K_ULONGLONG storedDepth = K_D3D9ReadDepth(depthBefore.view, x, y);
        // The reference is cut to the format's bits; the 4-bit case's 0xFF becomes 15.
        K_DWORD ref = c.ref & stencilMax;
        bool drawn = false;
        K_DWORD stencil = stored;
        K_ULONGLONG newDepth = storedDepth;
        // Pixels the alpha test kills keep their stored stencil and depth, and no operation is
        // applied.
        if (!c.alphaKilled) {
          K_DWORD op;
          // The reference is the first operand, so LESS passes when ref < stored; for example 0x5A
          // & 0xF0 = 0x50 equals a stored 0x5F under the same mask.
          if (!ModelCompare(side.func, ref & c.mask, stored & c.mask)) {
            op = side.fail;
          } else if (c.zEnable && !ModelCompare(c.zFunc, drawDepth, storedDepth)) {
            op = side.zfail;
          } else {
            op = side.pass;
            drawn = true;
            if (c.zEnable) newDepth = drawDepth;
          }
          K_DWORD result = ModelOperation(op, stored, ref, stencilMax);
          // Only write-mask bits take the result: with mask 0x0F and stored 0x3F, INCR gives 0x40,
          // and (0x30 | 0x00) = 0x30 is kept.
          stencil = ((stored & ~c.writeMask) | (result & c.writeMask)) & stencilMax;
        }
        EXPECT_EQ(stencil, K_D3D9ReadStencil(depth.view, x, y));
        EXPECT_EQ(newDepth, K_D3D9ReadDepth(depth.view, x, y));
        const std::uint8_t* now = target.Row(int(y)) + 4 * x;
        const std::uint8_t* before = targetBefore.Row(int(y)) + 4 * x;
        if (drawn) {
          // The target's little-endian bytes are blue, green and red, so 0xFF336699 lands as 0x99,
          // 0x66, 0x33; byte 3 is not compared.
          EXPECT_EQ(0x99, now[0]);
          EXPECT_EQ(0x66, now[1]);
          EXPECT_EQ(0x33, now[2]);
        } else {
          // Pixels left undrawn keep their first three bytes from before the draw.
          EXPECT_EQ(0, std::memcmp(now, before, 3));
        }
      }
    EXPECT_TRUE(depth.GuardsIntact());
  }
}

}  // namespace
