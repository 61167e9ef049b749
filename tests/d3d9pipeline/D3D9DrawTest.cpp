// Draw-level rules of the pipeline: refusals that change nothing, NaN and huge coordinates, the fill rule on a
// shared diagonal, 1:1 sprites, mip levels, a texture that is its own render target, frustum clipping, and the
// same bytes from several band threads and from the span kernels as from one thread on the general path.
#include <cmath>
#include <limits>
#include <string>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

// Starts from the state K_D3D9InitPipelineState builds for width by height, then sets
// pre-transformed vertices and turns culling off, so a triangle's winding never decides whether it
// is drawn.
K_D3D9PipelineState BaseState(K_UINT width, K_UINT height) {
  K_D3D9PipelineState s;
  K_D3D9InitPipelineState(&s, width, height);
  s.fvf = kTLVertexFvf;
  s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
  return s;
}

// The engine's quad: TL, TR, BL, BR, BL, TR.
std::vector<TLVertex> Quad(float x0, float y0, float x1, float y1, K_DWORD colour, float u0 = 0, float v0 = 0,
                           float u1 = 1, float v1 = 1) {
  // Every corner has z 0.5 and rhw 1. The two triangles share the TR-BL diagonal, which the
  // top-left rule case counts on being drawn once.
  TLVertex tl = {x0, y0, 0.5f, 1.0f, colour, 0, u0, v0}, tr = {x1, y0, 0.5f, 1.0f, colour, 0, u1, v0};
  TLVertex bl = {x0, y1, 0.5f, 1.0f, colour, 0, u0, v1}, br = {x1, y1, 0.5f, 1.0f, colour, 0, u1, v1};
  return {tl, tr, bl, br, bl, tr};
}

// A non-indexed list of v.size() / 3 triangles; without a depth surface the draw gets a null depth
// view.
K_HRESULT DrawList(const K_D3D9PipelineState& s, const std::vector<TLVertex>& v, Surface& target,
                   Surface* depth = nullptr) {
  K_D3D9DrawCall call =
      DrawOf(K_D3DPT_TRIANGLELIST, K_UINT(v.size() / 3), v.data(), sizeof(TLVertex), K_UINT(v.size()));
  return K_D3D9DrawPrimitives(s, call, target.view, depth ? &depth->view : nullptr);
}

// Each case breaks one thing in an otherwise valid two-triangle draw of 6 vertices, which must
// then return INVALIDCALL and leave the randomized target as it was. Three primitives would need 9
// vertices, and base vertex 4 would need vertices 4 to 9.
TEST(D3D9Draw, RefusedDrawsChangeNothing) {
  std::vector<TLVertex> quad = Quad(0, 0, 8, 8, 0xFFFFFFFF);
  const std::uint16_t badIndices[3] = {0, 1, 6};
  const std::uint16_t indices[3] = {0, 1, 2};
  Surface dxt(K_D3DFMT_DXT1, 8, 8), notDepth(K_D3DFMT_A8R8G8B8, 8, 8);
  struct Case {
    const char* name;
    std::function<void(K_D3D9PipelineState&, K_D3D9DrawCall&, Surface*&)> change;
  } cases[] = {
      {"zero primitives", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.primitiveCount = 0; }},
      {"above the primitive limit",
       [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.primitiveCount = 0x100000; }},
      {"no vertices", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.vertices = nullptr; }},
      {"stride below the layout", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.vertexStride = 28; }},
      {"unknown primitive type", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.primitiveType = 7; }},
      {"more vertices than given", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.primitiveCount = 3; }},
      {"base vertex past the end", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.baseVertex = 4; }},
      {"negative base vertex", [](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) { c.baseVertex = -1; }},
      {"FVF without a position", [](K_D3D9PipelineState& s, K_D3D9DrawCall&, Surface*&) { s.fvf = K_D3DFVF_DIFFUSE; }},
      {"index outside the vertices",
       [&](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) {
         // Index 6 points one past the six vertices.
         c.indices = badIndices, c.indexBytes = 2, c.minVertexIndex = 0, c.numVertices = 6;
       }},
      {"index outside the declared range",
       [&](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) {
         // The declared range is vertices 1 and 2, and index 0 lies below it.
         c.indices = indices, c.indexBytes = 2, c.minVertexIndex = 1, c.numVertices = 2;
       }},
      {"index size 3",
       [&](K_D3D9PipelineState&, K_D3D9DrawCall& c, Surface*&) {
         c.indices = indices, c.indexBytes = 3, c.minVertexIndex = 0, c.numVertices = 3;
       }},
      {"compressed target", [&](K_D3D9PipelineState&, K_D3D9DrawCall&, Surface*& t) { t = &dxt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s = BaseState(8, 8);
    K_D3D9DrawCall call = DrawOf(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(TLVertex), 6);
    Surface target(K_D3DFMT_A8R8G8B8, 8, 8);
    target.Randomize(1);
    Surface* drawn = &target;
    c.change(s, call, drawn);
    // The copy is taken after the change, so in the compressed case it is the DXT surface that
    // must stay as it was.
    Surface before = *drawn;
    EXPECT_EQ(K_D3D9DrawPrimitives(s, call, drawn->view, nullptr), K_D3DERR_INVALIDCALL);
    EXPECT_TRUE(drawn->bytes == before.bytes);
  }
  K_D3D9PipelineState s = BaseState(8, 8);
  K_D3D9DrawCall call = DrawOf(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(TLVertex), 6);
  Surface target(K_D3DFMT_A8R8G8B8, 8, 8);
  // This draw is otherwise valid; it is refused only because a colour surface is passed as the
  // depth buffer.
  EXPECT_EQ(K_D3D9DrawPrimitives(s, call, target.view, &notDepth.view), K_D3DERR_INVALIDCALL);
}

// pool[0] and pool[1] are skipped by base vertex 2, so fan index i names pool[2 + i], which is
// also how the expected list is built; index 4 is the centre. The indexed draw must give the
// list's bytes with 16-bit and with 32-bit indices.
TEST(D3D9Draw, IndexedDrawsEqualTheListsTheyIndex) {
  // Four corners and a centre; a fan of four triangles as a list of indices, with a base vertex.
  std::vector<TLVertex> pool = {{0, 0, 0, 1, 0, 0, 0, 0},
                                {0, 0, 0, 1, 0, 0, 0, 0},  // two unused in front
                                {1.5f, 1.5f, 0.2f, 1, 0xFFFF0000, 0, 0, 0},
                                {14.5f, 2.5f, 0.4f, 1, 0xFF00FF00, 0, 1, 0},
                                {13.5f, 12.5f, 0.6f, 1, 0xFF0000FF, 0, 1, 1},
                                {2.5f, 11.5f, 0.8f, 1, 0x80FFFFFF, 0, 0, 1},
                                {8.0f, 7.0f, 0.5f, 1, 0xFF808080, 0, 0.5f, 0.5f}};
  const K_UINT fan[12] = {4, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0};
  std::vector<TLVertex> list;
  for (K_UINT i : fan) list.push_back(pool[2 + i]);
  K_D3D9PipelineState s = BaseState(16, 14);
  s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
  s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_DIFFUSE;
  Surface expected(K_D3DFMT_A8R8G8B8, 16, 14);
  ASSERT_EQ(DrawList(s, list, expected), K_D3D_OK);
  std::uint16_t i16[12];
  std::uint32_t i32[12];
  for (int i = 0; i < 12; ++i) i16[i] = std::uint16_t(fan[i]), i32[i] = fan[i];
  for (K_UINT bytes : {2u, 4u}) {
    SCOPED_TRACE(bytes);
    Surface target(K_D3DFMT_A8R8G8B8, 16, 14);
    K_D3D9DrawCall call = DrawOf(K_D3DPT_TRIANGLELIST, 4, pool.data(), sizeof(TLVertex), K_UINT(pool.size()));
    call.indices = bytes == 2 ? static_cast<const void*>(i16) : static_cast<const void*>(i32);
    call.indexBytes = bytes;
    call.baseVertex = 2;
    call.minVertexIndex = 0;
    // Minimum 0 and 5 vertices declare indices 0..4, exactly the range the fan uses.
    call.numVertices = 5;
    ASSERT_EQ(K_D3D9DrawPrimitives(s, call, target.view, nullptr), K_D3D_OK);
    EXPECT_EQ(FirstDifference(target, expected, 4), "");
  }
}

// The viewport is x 2 to 8 and y 1 to 6 (origin 2, 1, size 7 by 6), and no pixel outside it may
// change whatever the coordinates are. A NaN x, an infinite y and a NaN rhw must draw nothing.
// Huge triangles, zero rhw and NaN or infinite texture coordinates must still change at least one
// pixel inside.
TEST(D3D9Draw, NaNAndHugeCoordinatesStayInsideTheClipRectangle) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    TLVertex a, b, c;
    bool draws;  // whether the triangle covers part of the viewport
  } cases[] = {
      {"NaN x", {nan, 0, 0, 1, ~0u, 0, 0, 0}, {10, 0, 0, 1, ~0u, 0, 0, 0}, {0, 10, 0, 1, ~0u, 0, 0, 0}, false},
      {"infinite y", {0, 0, 0, 1, ~0u, 0, 0, 0}, {10, inf, 0, 1, ~0u, 0, 0, 0}, {0, 10, 0, 1, ~0u, 0, 0, 0}, false},
      {"huge",
       {-1e30f, -1e30f, 0, 1, ~0u, 0, 0, 0},
       {1e30f, -1e30f, 0, 1, ~0u, 0, 0, 0},
       {0, 1e30f, 0, 1, ~0u, 0, 0, 0},
       true},
      {"huge thin",
       {-3e9f, 5.5f, 0, 1, ~0u, 0, 0, 0},
       {3e9f, 5.5f, 0, 1, ~0u, 0, 0, 0},
       {0, 6.5f, 0, 1, ~0u, 0, 0, 0},
       true},
      {"NaN rhw", {0, 0, 0, nan, ~0u, 0, 0, 0}, {16, 0, 0, 1, ~0u, 0, 0, 0}, {0, 16, 0, 1, ~0u, 0, 0, 0}, false},
      {"zero rhw", {0, 0, 0, 0, ~0u, 0, 0.5f, 0}, {16, 0, 0, 0, ~0u, 0, 0, 0}, {0, 16, 0, 0, ~0u, 0, 0, 0}, true},
      {"NaN texture coordinates",
       {0, 0, 0, 1, ~0u, 0, nan, nan},
       {16, 0, 0, 1, ~0u, 0, inf, 0},
       {0, 16, 0, 1, ~0u, 0, -inf, 1e30f},
       true},
  };
  Surface texture(K_D3DFMT_A8R8G8B8, 4, 4);
  texture.Randomize(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s = BaseState(12, 10);
    s.viewport = {2, 1, 7, 6, 0.0f, 1.0f};
    BindTexture(s, 0, texture);
    Surface target(K_D3DFMT_A8R8G8B8, 12, 10);
    Surface before = target;
    std::vector<TLVertex> v = {c.a, c.b, c.c};
    ASSERT_EQ(DrawList(s, v, target), K_D3D_OK);
    EXPECT_TRUE(target.GuardsIntact());
    bool inside = false;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        // Each pixel is compared 4 bytes at a time with the copy taken before the draw.
        bool changed = std::memcmp(target.Row(y) + 4 * x, before.Row(y) + 4 * x, 4) != 0;
        bool inViewport = x >= 2 && x < 9 && y >= 1 && y < 7;
        if (!inViewport) {
          EXPECT_FALSE(changed) << x << "," << y;
        }
        inside |= changed;
      }
    EXPECT_EQ(inside, c.draws);
  }
}

TEST(D3D9Draw, TopLeftRuleDrawsAQuadsDiagonalOnce) {
  // Additive blending of 1/255 per draw: every covered pixel must hold exactly 1.
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    int left, top, right, bottom;  // covered pixels (exclusive ends)
  } cases[] = {{"integer edges", 2, 1, 9, 7, 2, 1, 9, 7},
               {"engine offset", 1.5f, 0.5f, 8.5f, 6.5f, 2, 1, 9, 7},
               {"fractions", 1.6f, 0.4f, 8.4f, 6.6f, 2, 1, 9, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s = BaseState(12, 10);
    s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
    s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_DIFFUSE;
    s.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
    s.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_ONE;
    s.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_ONE;
    Surface target(K_D3DFMT_X8R8G8B8, 12, 10);
    // The target starts as zero bytes, pitch times 10 rows, so each count starts from 0.
    std::memset(target.view.bits, 0, K_SIZE_T(target.view.pitch) * 10);
    // Each triangle covering a pixel adds 0x01, so a pixel on the shared diagonal drawn by both
    // triangles would hold 2. The cases expect the same pixels from edges at 2 and 9, at 1.5 and
    // 8.5, and at 1.6 and 8.4: pixels 2 to 8 across.
    ASSERT_EQ(DrawList(s, Quad(c.x0, c.y0, c.x1, c.y1, 0xFF010101), target), K_D3D_OK);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        bool in = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        // Byte 0 of an X8R8G8B8 pixel is blue.
        EXPECT_EQ(target.Row(y)[4 * x], in ? 1 : 0) << x << "," << y;
      }
  }
}

TEST(D3D9Draw, OneToOneSpritesReadOneTexelPerPixel) {
  Surface texture(K_D3DFMT_A8R8G8B8, 7, 5);
  texture.Randomize(21);
  for (K_DWORD filter : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR})
    for (bool fast : {true, false}) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " fast " << fast);
      // One thread, with the span kernels on or off as fast says.
      PipelineSettings settings(1, fast);
      K_D3D9PipelineState s = BaseState(16, 12);
      BindTexture(s, 0, texture);
      s.samplerStates[0][K_D3DSAMP_MAGFILTER] = s.samplerStates[0][K_D3DSAMP_MINFILTER] = filter;
      s.renderStates[K_D3DRS_SHADEMODE] = K_D3DSHADE_FLAT;
      Surface target(K_D3DFMT_A8R8G8B8, 16, 12);
      // The 7x5 quad from (2.5, 3.5) to (9.5, 8.5) is the texture's size, half a pixel off whole
      // coordinates, so pixel (3 + i, 4 + j) sits on the centre of texel (i, j). Both point and
      // linear filtering must then return each texel unchanged.
      ASSERT_EQ(DrawList(s, Quad(3 - 0.5f, 4 - 0.5f, 10 - 0.5f, 9 - 0.5f, 0xFFFFFFFF), target), K_D3D_OK);
      // Pixel x 3 begins 12 bytes into its row, and 28 bytes are the 7 texels of a texture row.
      for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(target.Row(4 + y) + 12, texture.Row(y), 28), 0) << "row " << y;
    }
}

TEST(D3D9Draw, MipLevelsFollowTheScreenFootprint) {
  // Six levels of a 32x32 texture, each one colour; a quad of the given size maps the whole texture.
  std::vector<Surface> levels;
  const K_DWORD colours[6] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000, 0xFF500000, 0xFF600000};
  K_D3D9PipelineState s = BaseState(64, 64);
  // Levels of 32, 16, 8, 4, 2 and 1 texels square, filled with red 0x10 to 0x60 in turn.
  for (int l = 0; l < 6; ++l) levels.emplace_back(K_D3DFMT_A8R8G8B8, 32u >> l, 32u >> l);
  s.textures[0].levelCount = 6;
  for (int l = 0; l < 6; ++l) {
    K_RECT all = {0, 0, K_LONG(32 >> l), K_LONG(32 >> l)};
    K_D3D9FillRect(levels[K_SIZE_T(l)].view, all, colours[l]);
    s.textures[0].levels[l] = levels[K_SIZE_T(l)].view;
  }
  s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
  struct Case {
    const char* name;
    float size;
    K_DWORD mip, maxLevel;
    std::uint8_t red;
  } cases[] = {{"magnified", 64, K_D3DTEXF_POINT, 0, 0x10},
               {"one to one", 32, K_D3DTEXF_POINT, 0, 0x10},
               {"a quarter", 8, K_D3DTEXF_POINT, 0, 0x30},
               {"an eighth", 4, K_D3DTEXF_POINT, 0, 0x40},
               {"below the chain", 0.5f, K_D3DTEXF_POINT, 0, 0x60},
               {"mip none", 8, K_D3DTEXF_NONE, 0, 0x10},
               {"max level", 32, K_D3DTEXF_POINT, 3, 0x40},
               {"linear between 1 and 2", 11.3137085f, K_D3DTEXF_LINEAR, 0, 0x28}};
  // A quad S pixels wide over the 32-texel texture takes 32 / S texels per pixel, hence level
  // log2(32 / S): size 8 is level 2 (0x30) and size 4 is level 3 (0x40). Mip filter none stays on
  // level 0. Max level 3 keeps even a 1:1 quad off levels finer than 3. 32 / 11.3137085 is 2^1.5,
  // halfway between levels 1 and 2, so linear mip filtering gives (0x20 + 0x30) / 2 = 0x28.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.samplerStates[0][K_D3DSAMP_MIPFILTER] = c.mip;
    s.samplerStates[0][K_D3DSAMP_MAXMIPLEVEL] = c.maxLevel;
    Surface target(K_D3DFMT_A8R8G8B8, 64, 64);
    // Below one pixel, the quad stays 1 pixel wide but repeats the texture 64 times: 2048 texels
    // per pixel, past the last level, so level 5 (0x60) is used.
    ASSERT_EQ(DrawList(s,
                       Quad(0, 0, std::max(c.size, 1.0f), std::max(c.size, 1.0f), 0xFFFFFFFF, 0, 0, c.size < 1 ? 64 : 1,
                            c.size < 1 ? 64 : 1),
                       target),
              K_D3D_OK);
    // Byte 2 of pixel (0, 0) is its red.
    EXPECT_EQ(target.Row(0)[2], c.red);
  }
}

TEST(D3D9Draw, ATextureThatIsTheTargetReadsItsContentsFromBeforeTheDraw) {
  Surface target(K_D3DFMT_A8R8G8B8, 8, 4);
  target.Randomize(31);
  Surface before = target;
  K_D3D9PipelineState s = BaseState(8, 4);
  BindTexture(s, 0, target);
  s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
  s.stageStates[0][K_D3DTSS_ALPHAOP] = K_D3DTOP_SELECTARG1;
  // Every pixel takes the texel one to its left (wrapping): a draw reading its own output would smear.
  ASSERT_EQ(DrawList(s, Quad(0, 0, 8, 4, 0xFFFFFFFF, -0.0625f, 0.125f, 0.9375f, 1.125f), target), K_D3D_OK);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(std::memcmp(target.Row(y) + 4 * x, before.Row(y) + 4 * ((x + 7) % 8), 4), 0) << x << "," << y;
}

TEST(D3D9Draw, TransformedTrianglesAreClippedToTheFrustum) {
  struct Vertex {
    float x, y, z;
    K_DWORD colour;
  };
  struct Case {
    const char* name;
    float z0, z1;  // near and far edge of a quad in view space, x and y in -1..1 at distance 1
    bool draws;
  } cases[] = {{"in front", 1.5f, 3, true},
               {"behind the camera", -3, -2, false},
               {"beyond the far plane", 20, 30, false},
               {"crossing the near plane", -1, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s;
    K_D3D9InitPipelineState(&s, 16, 16);
    s.fvf = K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE;
    s.renderStates[K_D3DRS_LIGHTING] = 0;
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
    s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_DIFFUSE;
    // Perspective: near 1, far 10, 90 degrees.
    K_D3DMATRIX p = {};
    // The matrix gives z' = z * 10/9 - 10/9 with w = z, so z' / w is 0 at z = 1 and 1 at z = 10.
    // The quad lies on the plane y = -0.5, from depth z0 to z1: at 20 to 30 it is past the far
    // plane, at -3 to -2 it is behind the camera, and at -1 to 3 it crosses the near plane and
    // only its front part may be drawn.
    p.m[0][0] = 1, p.m[1][1] = 1, p.m[2][2] = 10.0f / 9.0f, p.m[2][3] = 1, p.m[3][2] = -10.0f / 9.0f;
    s.projection = p;
    Vertex v[6] = {{-1, -0.5f, c.z0, 0xFFFF0000}, {1, -0.5f, c.z0, 0xFFFF0000},  {-1, -0.5f, c.z1, 0xFFFF0000},
                   {1, -0.5f, c.z1, 0xFFFF0000},  {-1, -0.5f, c.z1, 0xFFFF0000}, {1, -0.5f, c.z0, 0xFFFF0000}};
    Surface target(K_D3DFMT_X8R8G8B8, 16, 16);
    Surface before = target;
    K_D3D9DrawCall call = DrawOf(K_D3DPT_TRIANGLELIST, 2, v, sizeof(Vertex), 6);
    ASSERT_EQ(K_D3D9DrawPrimitives(s, call, target.view, nullptr), K_D3D_OK);
    EXPECT_TRUE(target.GuardsIntact());
    bool changed = FirstDifference(target, before, 4) != "";
    EXPECT_EQ(changed, c.draws);
    if (c.draws) {
      // The floor y = -0.5 lies in the lower half of the picture: nothing above the horizon row.
      for (int y = 0; y < 8; ++y) EXPECT_EQ(std::memcmp(target.Row(y), before.Row(y), 64), 0) << y;
    }
  }
}

// A scene of many textured, blended triangles for the band and span comparisons.
// Sprites of a 19x13 texture at whole multiples and fractions of its size, at whole and half-pixel positions.
std::vector<TLVertex> ScaledSpriteScene(std::uint32_t seed, int count, K_DWORD colour) {
  std::mt19937 rng(seed);
  const float scales[] = {1.0f, 2.0f, 3.0f, 0.5f, 0.25f, 1.0f / 3.0f};
  std::vector<TLVertex> v;
  for (int i = 0; i < count; ++i) {
    float scale = scales[rng() % 6], x = float(rng() % 150) - 20.0f, y = float(rng() % 100) - 20.0f;
    if (rng() % 2) x -= 0.5f, y -= 0.5f;
    std::vector<TLVertex> q = Quad(x, y, x + 19 * scale, y + 13 * scale, colour ? colour : (rng() | 0x20000000));
    v.insert(v.end(), q.begin(), q.end());
  }
  return v;
}

std::vector<TLVertex> SpriteScene(std::uint32_t seed, int count, float width, float height, bool gouraud,
                                  K_DWORD colourOverride = 0) {
  std::mt19937 rng(seed);
  // Returns one of 10000 evenly spaced values in [lo, hi).
  auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * float(rng() % 10000) / 10000.0f; };
  std::vector<TLVertex> v;
  for (int i = 0; i < count; ++i) {
    float x = uniform(-20, width), y = uniform(-20, height), w = uniform(1, 70), h = uniform(1, 70);
    // The random colour is drawn even when it is overridden, so an override leaves every later
    // value of the sequence, and with it the geometry, unchanged.
    K_DWORD colour = rng() | 0x20000000;
    if (colourOverride) colour = colourOverride;
    // Edges are snapped to whole pixels minus a half. Texture coordinates start between -1 and 0.5
    // and end between 0.6 and 2, so every address mode meets coordinates outside 0..1.
    std::vector<TLVertex> q =
        Quad(std::floor(x) - 0.5f, std::floor(y) - 0.5f, std::floor(x + w) - 0.5f, std::floor(y + h) - 0.5f, colour,
             uniform(-1, 0.5f), uniform(-1, 0.5f), uniform(0.6f, 2), uniform(0.6f, 2));
    // With Gouraud shading, each corner gets its own random colour, alpha included.
    if (gouraud)
      for (TLVertex& t : q) t.diffuse = rng();
    if (i % 7 == 3)  // a scaled, rotated one now and then
      for (TLVertex& t : q) t.x += (t.y - y) * 0.3f;
    v.insert(v.end(), q.begin(), q.end());
  }
  return v;
}

// One combination of target format and fixed-function setup for comparing paths; SpanState turns
// the flags into render, sampler and stage states.
struct SpanCase {
  const char* name;
  K_DWORD target;
  bool blend, alphaTest, gouraud, modulate, textured;
  K_DWORD address;
  K_DWORD colour = 0;  // every vertex's colour, or 0 for the scene's random ones
};

const SpanCase kSpanCases[] = {
    {"A8R8G8B8 blended", K_D3DFMT_A8R8G8B8, true, false, false, true, true, K_D3DTADDRESS_CLAMP},
    {"X8R8G8B8 opaque", K_D3DFMT_X8R8G8B8, false, false, false, false, true, K_D3DTADDRESS_WRAP},
    {"R5G6B5 blended", K_D3DFMT_R5G6B5, true, false, true, true, true, K_D3DTADDRESS_MIRROR},
    {"A8R8G8B8 alpha tested", K_D3DFMT_A8R8G8B8, false, true, false, true, true, K_D3DTADDRESS_BORDER},
    {"X8R8G8B8 untextured gouraud", K_D3DFMT_X8R8G8B8, true, false, true, false, false, K_D3DTADDRESS_CLAMP},
    {"R5G6B5 opaque", K_D3DFMT_R5G6B5, false, false, false, true, true, K_D3DTADDRESS_MIRRORONCE},
    {"X8R8G8B8 texture blended", K_D3DFMT_X8R8G8B8, true, false, false, false, true, K_D3DTADDRESS_CLAMP},
    {"A8R8G8B8 texture blended and alpha tested", K_D3DFMT_A8R8G8B8, true, true, false, false, true,
     K_D3DTADDRESS_WRAP},
    {"A8R8G8B8 texture copied", K_D3DFMT_A8R8G8B8, false, false, true, false, true, K_D3DTADDRESS_CLAMP},
    {"X8R8G8B8 texture modulated by white, blended", K_D3DFMT_X8R8G8B8, true, false, false, true, true,
     K_D3DTADDRESS_CLAMP, 0xFFFFFFFF},
    {"A8R8G8B8 texture modulated by white, copied", K_D3DFMT_A8R8G8B8, false, false, false, true, true,
     K_D3DTADDRESS_WRAP, 0xFFFFFFFF},
    {"A8R8G8B8 texture modulated by one gouraud colour, blended", K_D3DFMT_A8R8G8B8, true, false, true, true, true,
     K_D3DTADDRESS_CLAMP, 0xC0806040},
    {"X8R8G8B8 texture modulated by one gouraud colour, alpha tested", K_D3DFMT_X8R8G8B8, false, true, true, true,
     true, K_D3DTADDRESS_WRAP, 0x7F3366FF},
    {"A8R8G8B8 texture modulated by gouraud white, copied", K_D3DFMT_A8R8G8B8, false, false, true, true, true,
     K_D3DTADDRESS_CLAMP, 0xFFFFFFFF},
    {"A8R8G8B8 texture modulated by gouraud white, blended", K_D3DFMT_A8R8G8B8, true, false, true, true, true,
     K_D3DTADDRESS_WRAP, 0xFFFFFFFF},
};

// Blending is source alpha over inverse source alpha, and the alpha test passes alphas above 16.
// The border colour serves the BORDER address mode. Argument 1 is the texture when textured and
// the diffuse colour otherwise, with argument 2 the other one, so MODULATE multiplies the two and
// SELECTARG1 uses argument 1 alone; colour and alpha get the same op and arguments.
K_D3D9PipelineState SpanState(const SpanCase& c, const Surface& texture, K_UINT w, K_UINT h) {
  K_D3D9PipelineState s = BaseState(w, h);
  BindTexture(s, 0, texture);
  s.renderStates[K_D3DRS_SHADEMODE] = c.gouraud ? K_D3DSHADE_GOURAUD : K_D3DSHADE_FLAT;
  s.renderStates[K_D3DRS_ALPHABLENDENABLE] = c.blend;
  s.renderStates[K_D3DRS_SRCBLEND] = K_D3DBLEND_SRCALPHA;
  s.renderStates[K_D3DRS_DESTBLEND] = K_D3DBLEND_INVSRCALPHA;
  s.renderStates[K_D3DRS_ALPHATESTENABLE] = c.alphaTest;
  s.renderStates[K_D3DRS_ALPHAFUNC] = K_D3DCMP_GREATER;
  s.renderStates[K_D3DRS_ALPHAREF] = 16;
  s.samplerStates[0][K_D3DSAMP_ADDRESSU] = s.samplerStates[0][K_D3DSAMP_ADDRESSV] = c.address;
  s.samplerStates[0][K_D3DSAMP_BORDERCOLOR] = 0x80402010;
  K_DWORD op = c.modulate ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
  K_DWORD arg = c.textured ? K_D3DTA_TEXTURE : K_D3DTA_DIFFUSE;
  s.stageStates[0][K_D3DTSS_COLOROP] = s.stageStates[0][K_D3DTSS_ALPHAOP] = op;
  s.stageStates[0][K_D3DTSS_COLORARG1] = s.stageStates[0][K_D3DTSS_ALPHAARG1] = arg;
  s.stageStates[0][K_D3DTSS_COLORARG2] = s.stageStates[0][K_D3DTSS_ALPHAARG2] =
      c.textured ? K_D3DTA_DIFFUSE : K_D3DTA_TEXTURE;
  return s;
}

// Among the targets these cases use, only R5G6B5 has 2-byte pixels.
int BytesPerPixel(K_DWORD format) { return format == K_D3DFMT_R5G6B5 ? 2 : 4; }

// Each case draws the same scene over the same random start, once on the general path and once
// with the span kernels, each on one thread, and the bytes must match exactly. The scaled sprites
// then repeat the comparison at whole and fractional scales.
TEST(D3D9Draw, SpanKernelsGiveTheGeneralPathsBytes) {
  Surface texture(K_D3DFMT_A8R8G8B8, 19, 13);
  texture.Randomize(41);
  for (const SpanCase& c : kSpanCases) {
    SCOPED_TRACE(c.name);
    std::vector<TLVertex> scene = SpriteScene(7, 60, 150, 100, c.gouraud, c.colour);
    K_D3D9PipelineState s = SpanState(c, texture, 150, 100);
    Surface general(c.target, 150, 100);
    general.Randomize(5);
    Surface fast = general;
    {
      // Each PipelineSettings ends with its braces, before the next one is made.
      PipelineSettings settings(1, false);
      ASSERT_EQ(DrawList(s, scene, general), K_D3D_OK);
    }
    {
      PipelineSettings settings(1, true);
      ASSERT_EQ(DrawList(s, scene, fast), K_D3D_OK);
    }
    EXPECT_EQ(FirstDifference(fast, general, BytesPerPixel(c.target)), "");
    // Sprites at whole and fractional scales take the stepped spans where the texel steps are exact.
    std::vector<TLVertex> scaled = ScaledSpriteScene(8, 80, c.colour);
    Surface scaledGeneral(c.target, 150, 100);
    scaledGeneral.Randomize(15);
    Surface scaledFast = scaledGeneral;
    {
      PipelineSettings settings(1, false);
      ASSERT_EQ(DrawList(s, scaled, scaledGeneral), K_D3D_OK);
    }
    {
      PipelineSettings settings(1, true);
      ASSERT_EQ(DrawList(s, scaled, scaledFast), K_D3D_OK);
    }
    EXPECT_EQ(FirstDifference(scaledFast, scaledGeneral, BytesPerPixel(c.target)), "") << "scaled sprites";
  }
}

TEST(D3D9Draw, SpanKernelsBlendEverySourceAndAlphaAsTheGeneralPath) {
  // Texel (x, y): every colour channel x, alpha y; drawn 1:1 and blended by its alpha over targets of one byte.
  Surface texture(K_D3DFMT_A8R8G8B8, 256, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      std::uint8_t* p = texture.Row(y) + 4 * x;
      // Blue and green hold x, red holds 255 - x and alpha holds y, so each alpha meets 256 source
      // values over each of the eight target bytes.
      p[0] = p[1] = std::uint8_t(x), p[2] = std::uint8_t(255 - x), p[3] = std::uint8_t(y);
    }
  SpanCase c = {"blend", K_D3DFMT_A8R8G8B8, true, false, false, false, true, K_D3DTADDRESS_CLAMP};
  K_D3D9PipelineState s = SpanState(c, texture, 256, 256);
  // The half-pixel offset maps pixel (x, y) onto texel (x, y).
  std::vector<TLVertex> quad = Quad(-0.5f, -0.5f, 255.5f, 255.5f, 0xFFFFFFFF);
  for (int d : {0, 1, 2, 127, 128, 200, 254, 255}) {
    SCOPED_TRACE(d);
    Surface general(K_D3DFMT_A8R8G8B8, 256, 256);
    // Every byte of the target, alpha included, is d.
    std::memset(general.view.bits, d, K_SIZE_T(general.view.pitch) * 256);
    Surface fast = general;
    {
      PipelineSettings settings(1, false);
      ASSERT_EQ(DrawList(s, quad, general), K_D3D_OK);
    }
    {
      PipelineSettings settings(1, true);
      ASSERT_EQ(DrawList(s, quad, fast), K_D3D_OK);
    }
    EXPECT_EQ(FirstDifference(fast, general, 4), "");
  }
}

TEST(D3D9Draw, SixteenBitSpansOfClearOpaqueAndPartialTexelsGiveTheGeneralPathsBytes) {
  // Texel x of each row has the colour bytes 7x, 255 - x and x (red, green, blue), so that every byte value meets
  // each channel; the rows' alphas: opaque, clear, runs of clear, opaque and in-between texels (whole groups of
  // pixels alike), and random. Drawn 1:1 and at twice the size from off the left edge, under every alpha test.
  Surface texture(K_D3DFMT_A8R8G8B8, 256, 4);
  std::mt19937 rng(51);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 256; ++x) {
      std::uint8_t* p = texture.Row(y) + 4 * x;
      const int run = (x / 16) % 3;
      p[0] = std::uint8_t(x), p[1] = std::uint8_t(255 - x), p[2] = std::uint8_t(7 * x);
      // Row 0 is opaque and row 1 clear. Row 2 runs in groups of 16 texels cycling clear, opaque
      // and x. Row 3 is random.
      p[3] = std::uint8_t(y == 0 ? 255 : y == 1 ? 0 : y == 2 ? (run == 0 ? 0 : run == 1 ? 255 : x) : rng());
    }
  // The first quad draws the 256x4 texture 1:1 at pixels x 3 to 258 of rows 0 to 3. The second is
  // 512 by 8 pixels starting 7.5 pixels left of the target, drawing it at twice the size on rows 5
  // to 12, cut at the left edge.
  std::vector<TLVertex> scene = Quad(2.5f, -0.5f, 258.5f, 3.5f, 0xFFFFFFFF);
  std::vector<TLVertex> doubled = Quad(-7.5f, 4.5f, 504.5f, 12.5f, 0xFFFFFFFF);
  scene.insert(scene.end(), doubled.begin(), doubled.end());
  // 0 means the alpha test is off, because alphaTest below is func != 0.
  const K_DWORD funcs[] = {0, K_D3DCMP_NEVER, K_D3DCMP_LESS, K_D3DCMP_EQUAL, K_D3DCMP_LESSEQUAL,
                           K_D3DCMP_GREATER, K_D3DCMP_NOTEQUAL, K_D3DCMP_GREATEREQUAL, K_D3DCMP_ALWAYS};
  for (K_DWORD format : {K_D3DFMT_A8R8G8B8, K_D3DFMT_X8R8G8B8})
    for (bool blend : {false, true})
      for (K_DWORD func : funcs) {
        SCOPED_TRACE(testing::Message() << "texture " << format << " blend " << blend << " alpha func " << func);
        // The same texture bytes are sampled both as A8R8G8B8 and as X8R8G8B8.
        texture.view.format = format;
        SpanCase c = {"texture", K_D3DFMT_R5G6B5, blend, func != 0, false, false, true, K_D3DTADDRESS_CLAMP};
        K_D3D9PipelineState s = SpanState(c, texture, 512, 16);
        s.renderStates[K_D3DRS_ALPHAFUNC] = func;
        // The reference 128 splits the alphas: 0 and 255 fall on either side of it, and the
        // x-valued and random alphas land on both sides.
        s.renderStates[K_D3DRS_ALPHAREF] = 128;
        Surface general(K_D3DFMT_R5G6B5, 512, 16);
        // A different random start for each alpha function.
        general.Randomize(func + 9);
        Surface fast = general;
        {
          PipelineSettings settings(1, false);
          ASSERT_EQ(DrawList(s, scene, general), K_D3D_OK);
        }
        {
          PipelineSettings settings(1, true);
          ASSERT_EQ(DrawList(s, scene, fast), K_D3D_OK);
        }
        EXPECT_EQ(FirstDifference(fast, general, 2), "");
      }
}

// The scene drawn over copies of `start` on the general path and with the span kernels, on one thread: the first
// differing byte, or "".
std::string SpansAgainstGeneral(const K_D3D9PipelineState& s, const std::vector<TLVertex>& scene, const Surface& start,
                                int bytesPerPixel) {
  Surface general = start, fast = start;
  {
    PipelineSettings settings(1, false);
    EXPECT_EQ(DrawList(s, scene, general), K_D3D_OK);
  }
  {
    PipelineSettings settings(1, true);
    EXPECT_EQ(DrawList(s, scene, fast), K_D3D_OK);
  }
  return FirstDifference(fast, general, bytesPerPixel);
}

// Texture coordinates far from the texture (millions of repeats of a small texture), point-sampled through the
// fixed-function stages and through pixel shaders the span kernels draw as such stages: the spans must find each
// pixel's texel as the general path does, where a shader reads its coordinates as floats.
TEST(D3D9Draw, SpanKernelsGiveTheGeneralPathsBytesForFarOutCoordinates) {
  Surface texture(K_D3DFMT_A8R8G8B8, 8, 8);
  texture.Randomize(61);
  struct Sprite {
    float x, y, size, u0, v0, u1, v1;
  } sprites[] = {{12.5f, 20.5f, 18, -3e6f, 2.0f, 3e6f, -2.0f},     {0.5f, 0.5f, 11, 3e6f, 0.25f, 3e6f + 64, 0.25f},
                 {30.5f, 2.5f, 17, -2999999.5f, 0.5f, -3e6f, 0.5f}, {2.5f, 40.5f, 20, 1e5f, 7e5f, -1e5f, -7e5f},
                 {40.5f, 40.5f, 9, 4e7f, 0.5f, 4e7f + 8, 0.5f},     {44.5f, 20.5f, 16, 0.0f, 0.0f, 2.0f, 2.0f}};
  std::vector<TLVertex> scene;
  for (const Sprite& s : sprites) {
    std::vector<TLVertex> q = Quad(s.x, s.y, s.x + s.size, s.y + s.size, 0xFFFFFFFF, s.u0, s.v0, s.u1, s.v1);
    scene.insert(scene.end(), q.begin(), q.end());
  }
  // Both shaders sample stage 0's texture at t0; the second also multiplies the result by the
  // diffuse colour v0.
  const ShaderProgram texel = AssemblePixelShader("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
  const ShaderProgram modulated =
      AssemblePixelShader("ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n");
  ASSERT_TRUE(texel && modulated);
  // Zeroed constants for the states to point at; neither shader text names a constant register.
  KShaderConstants constants = {};
  struct Drawing {
    const char* name;
    const KShaderProgram* program;
  } drawings[] = {{"fixed-function stages", nullptr}, {"texture shader", texel.get()},
                  {"modulating shader", modulated.get()}};
  const K_DWORD addresses[] = {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_BORDER,
                               K_D3DTADDRESS_MIRRORONCE};
  for (const Drawing& d : drawings)
    for (K_DWORD target : {K_D3DFMT_A8R8G8B8, K_D3DFMT_X8R8G8B8, K_D3DFMT_R5G6B5})
      for (bool blend : {false, true})
        for (K_DWORD address : addresses) {
          SCOPED_TRACE(testing::Message() << d.name << ", target " << target << " blend " << blend << " address "
                                          << address);
          SpanCase c = {"texture", target, blend, false, false, false, true, address};
          K_D3D9PipelineState s = SpanState(c, texture, 64, 64);
          s.pixelShader = d.program;
          s.pixelConstants = &constants;
          Surface start(target, 64, 64);
          // The starting bytes vary with the address mode.
          start.Randomize(address + 3);
          EXPECT_EQ(SpansAgainstGeneral(s, scene, start, BytesPerPixel(target)), "");
        }
}

// A pixel shader over the fixed-function vertex stage reads stage 0's coordinates as TEXCOORD0: another coordinate
// set, a generated coordinate or a texture transform of stage 0 changes what it samples, on the span kernels as on
// the general path.
TEST(D3D9Draw, ShadersDrawnAsStagesReadStageZerosCoordinates) {
  Surface texture(K_D3DFMT_A8R8G8B8, 16, 8);
  texture.Randomize(71);
  std::vector<TLVertex> scene = Quad(3.5f, 2.5f, 51.5f, 14.5f, 0xFFFFFFFF);
  // The second quad runs u from 1 down to 0 and has a partly transparent colour, blended over the
  // random start.
  std::vector<TLVertex> second = Quad(8.5f, 20.5f, 40.5f, 36.5f, 0xC0FF8040, 1.0f, 0.0f, 0.0f, 1.0f);
  scene.insert(scene.end(), second.begin(), second.end());
  const ShaderProgram texel = AssemblePixelShader("ps_2_0\ndcl t0.xy\ndcl_2d s0\ntexld r0, t0, s0\nmov oC0, r0\n");
  const ShaderProgram modulated =
      AssemblePixelShader("ps_2_0\ndcl t0.xy\ndcl v0\ndcl_2d s0\ntexld r0, t0, s0\nmul r0, r0, v0\nmov oC0, r0\n");
  ASSERT_TRUE(texel && modulated);
  KShaderConstants constants = {};
  struct CoordinateCase {
    const char* name;
    K_DWORD index, flags;
  } cases[] = {{"coordinate set 1", 1, K_D3DTTFF_DISABLE},
               {"camera-space position", K_D3DTSS_TCI_CAMERASPACEPOSITION, K_D3DTTFF_DISABLE},
               {"texture transform", 0, K_D3DTTFF_COUNT2},
               {"projected texture transform", 0, K_D3DTTFF_COUNT3 | K_D3DTTFF_PROJECTED}};
  for (const CoordinateCase& k : cases)
    for (const KShaderProgram* program : {texel.get(), modulated.get()}) {
      SCOPED_TRACE(testing::Message() << k.name << (program == texel.get() ? ", texture shader" : ", modulating"));
      SpanCase c = {"texture", K_D3DFMT_A8R8G8B8, true, false, false, false, true, K_D3DTADDRESS_WRAP};
      K_D3D9PipelineState s = SpanState(c, texture, 64, 48);
      s.pixelShader = program;
      s.pixelConstants = &constants;
      s.stageStates[0][K_D3DTSS_TEXCOORDINDEX] = k.index;
      s.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] = k.flags;
      s.textureTransforms[0].m[0][0] = 0.5f;
      s.textureTransforms[0].m[2][1] = 0.25f;
      s.textureTransforms[0].m[3][3] = 2.0f;
      Surface start(K_D3DFMT_A8R8G8B8, 64, 48);
      start.Randomize(72);
      EXPECT_EQ(SpansAgainstGeneral(s, scene, start, 4), "");
    }
}

// Each span case is drawn once on one thread, then on 2, 3 and 7 threads from copies of the same
// start, and both colour and depth bytes must match the one-thread result. The general-path run
// adds linear magnification and a D16 depth test; the span run uses point magnification and no
// depth buffer.
TEST(D3D9Draw, BandThreadsGiveTheBytesOfOneThread) {
  Surface texture(K_D3DFMT_A8R8G8B8, 19, 13);
  texture.Randomize(43);
  for (const SpanCase& c : kSpanCases)
    for (bool fast : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << " fast " << fast);
      std::vector<TLVertex> scene = SpriteScene(9, 40, 160, 120, c.gouraud, c.colour);
      K_D3D9PipelineState s = SpanState(c, texture, 160, 120);
      s.samplerStates[0][K_D3DSAMP_MAGFILTER] = fast ? K_D3DTEXF_POINT : K_D3DTEXF_LINEAR;
      Surface one(c.target, 160, 120);
      one.Randomize(6);
      Surface depthOne(K_D3DFMT_D16, 160, 120);
      if (!fast) s.renderStates[K_D3DRS_ZENABLE] = 1;
      Surface depthMany = depthOne;
      Surface many = one;
      {
        PipelineSettings settings(1, fast);
        // Without a depth surface on the span path, the depth comparison below compares copies no
        // draw touched.
        ASSERT_EQ(DrawList(s, scene, one, fast ? nullptr : &depthOne), K_D3D_OK);
      }
      for (K_UINT threads : {2u, 3u, 7u}) {
        // Each thread count starts from fresh copies of the starting colour and depth, never from
        // another count's result.
        Surface result = many;
        Surface depthResult = depthMany;
        PipelineSettings settings(threads, fast);
        ASSERT_EQ(DrawList(s, scene, result, fast ? nullptr : &depthResult), K_D3D_OK);
        EXPECT_EQ(FirstDifference(result, one, BytesPerPixel(c.target)), "") << threads << " threads";
        EXPECT_EQ(FirstDifference(depthResult, depthOne, 2), "") << threads << " threads";
      }
    }
}

}  // namespace
