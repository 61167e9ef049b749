// Point sizes: the square each point covers, the size from the vertex or the state, its clamp, distance scaling and
// point sprites' texture coordinates, against a model of the rules in KD3D9Pipeline.h written here.
#include <cmath>
#include <string>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

constexpr K_UINT kSide = 16;

struct SizedVertex {
  float x, y, z, rhw;
  float size;
  K_DWORD colour;
};
constexpr K_DWORD kSizedFvf = K_D3DFVF_XYZRHW | K_D3DFVF_PSIZE | K_D3DFVF_DIFFUSE;

K_D3D9PipelineState PointState(K_DWORD fvf) {
  K_D3D9PipelineState s;
  K_D3D9InitPipelineState(&s, kSide, kSide);
  s.fvf = fvf;
  s.renderStates[K_D3DRS_LIGHTING] = 0;
  return s;
}

std::uint32_t Pixel(const Surface& s, int x, int y) {
  const std::uint8_t* p = s.Row(y) + 4 * x;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
}

// The model: whether pixel (px, py) lies in the square of a point of size s at (x, y).
bool Covers(double x, double y, double s, int px, int py) {
  auto inside = [s](double centre, int p) {
    return std::ceil(centre - s / 2) <= double(p) && double(p) < std::ceil(centre + s / 2);
  };
  return inside(x, px) && inside(y, py);
}

double Clamp(double s, double lo, double hi) { return s < lo ? lo : (s > hi ? hi : s); }

TEST(D3D9Points, EachPointCoversItsSquareAtTheClampedSize) {
  struct Case {
    const char* name;
    float x, y;
    float size;      // the vertex's; 0: from POINTSIZE
    float state;     // POINTSIZE
    float min, max;  // POINTSIZE_MIN, POINTSIZE_MAX
    double drawn;    // the size the model draws
  } cases[] = {
      {"one pixel", 5.3f, 6.7f, 0, 1, 1, 64, 1},
      {"two pixels on a centre", 5.0f, 5.0f, 2, 1, 1, 64, 2},
      {"three pixels off the grid", 7.25f, 3.6f, 3, 1, 1, 64, 3},
      {"from the state", 8.5f, 8.5f, 0, 4.5f, 1, 64, 4.5},
      {"below the minimum", 4.0f, 4.0f, 0.25f, 1, 2, 64, 2},
      {"above the maximum", 8.0f, 8.0f, 30, 1, 1, 5, 5},
      {"above the device's largest", 8.0f, 8.0f, 200, 1, 1, 1000, 64},
      {"over the target's edge", 0.5f, 15.2f, 6, 1, 1, 64, 6},
      {"NaN takes the minimum", 9.0f, 2.0f, std::nanf(""), 1, 3, 64, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fromVertex = c.size != 0;
    K_D3D9PipelineState s = PointState(fromVertex ? kSizedFvf : (K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE));
    s.renderStates[K_D3DRS_POINTSIZE] = FloatBits(c.state);
    s.renderStates[K_D3DRS_POINTSIZE_MIN] = FloatBits(c.min);
    s.renderStates[K_D3DRS_POINTSIZE_MAX] = FloatBits(c.max);
    Surface target(K_D3DFMT_X8R8G8B8, kSide, kSide);
    std::memset(target.view.bits, 0, target.bytes.size() - 2 * Surface::kGuard);
    SizedVertex sized = {c.x, c.y, 0.5f, 1.0f, c.size, 0xFF336699};
    struct {
      float x, y, z, rhw;
      K_DWORD colour;
    } plain = {c.x, c.y, 0.5f, 1.0f, 0xFF336699};
    const void* vertex = fromVertex ? static_cast<const void*>(&sized) : static_cast<const void*>(&plain);
    K_UINT stride = fromVertex ? sizeof sized : sizeof plain;
    ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_POINTLIST, 1, vertex, stride, 1), target.view, nullptr));
    int count = 0;
    for (int py = 0; py < int(kSide); ++py)
      for (int px = 0; px < int(kSide); ++px) {
        bool covered = Covers(c.x, c.y, c.drawn, px, py);
        count += covered;
        ASSERT_EQ(covered ? 0x336699u : 0u, Pixel(target, px, py)) << "pixel " << px << ", " << py;
      }
    EXPECT_GT(count, 0);
    EXPECT_TRUE(target.GuardsIntact());
  }
}

TEST(D3D9Points, SpritesSpreadTheTextureOverThePoint) {
  // A 4x4 texture on a point of size 4 whose square is pixels 4-7: pixel (4 + i, 4 + j) reads texel (i, j) at
  // coordinates ((i + 0.5) / 4, (j + 0.5) / 4).
  Surface texture(K_D3DFMT_X8R8G8B8, 4, 4);
  texture.Randomize(9);
  K_D3D9PipelineState s = PointState(kSizedFvf);
  s.renderStates[K_D3DRS_POINTSPRITEENABLE] = 1;
  s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
  s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_TEXTURE;
  BindTexture(s, 0, texture);
  Surface target(K_D3DFMT_X8R8G8B8, kSide, kSide);
  SizedVertex point = {6.0f, 6.0f, 0.5f, 1.0f, 4.0f, 0xFFFFFFFF};
  ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_POINTLIST, 1, &point, sizeof point, 1), target.view,
                                           nullptr));
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Pixel(texture, i, j), Pixel(target, 4 + i, 4 + j)) << i << ", " << j;
  // Without sprites every pixel reads the vertex's own coordinates: none here, so (0, 0).
  s.renderStates[K_D3DRS_POINTSPRITEENABLE] = 0;
  ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_POINTLIST, 1, &point, sizeof point, 1), target.view,
                                           nullptr));
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Pixel(texture, 0, 0), Pixel(target, 4 + i, 4 + j)) << i << ", " << j;
}

TEST(D3D9Points, ScalingFollowsTheDistanceFromTheEye) {
  // Transformed points straight ahead at depth d (identity view, a projection keeping w = z): size
  // Height * s * sqrt(1 / (A + B d + C d^2)).
  struct Vertex {
    float x, y, z;
    K_DWORD colour;
  };
  struct Case {
    float distance, a, b, c;
  } cases[] = {{2.0f, 0.0f, 0.0f, 1.0f}, {4.0f, 0.0f, 0.0f, 1.0f}, {3.0f, 1.0f, 2.0f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    K_D3D9PipelineState s = PointState(K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE);
    s.projection = {};
    s.projection.m[0][0] = s.projection.m[1][1] = 1.0f;
    s.projection.m[2][2] = 0.5f;  // z / w inside 0..1
    s.projection.m[2][3] = 1.0f;  // w = z
    s.renderStates[K_D3DRS_POINTSIZE] = FloatBits(0.25f);
    s.renderStates[K_D3DRS_POINTSCALEENABLE] = 1;
    s.renderStates[K_D3DRS_POINTSCALE_A] = FloatBits(c.a);
    s.renderStates[K_D3DRS_POINTSCALE_B] = FloatBits(c.b);
    s.renderStates[K_D3DRS_POINTSCALE_C] = FloatBits(c.c);
    Surface target(K_D3DFMT_X8R8G8B8, kSide, kSide);
    std::memset(target.view.bits, 0, target.bytes.size() - 2 * Surface::kGuard);
    Vertex v = {0.0f, 0.0f, c.distance, 0xFF00FF00};
    ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_POINTLIST, 1, &v, sizeof v, 1), target.view, nullptr));
    double d = c.distance;
    double size = Clamp(16.0 * 0.25 * std::sqrt(1.0 / (c.a + c.b * d + c.c * d * d)), 1.0, 64.0);
    for (int py = 0; py < int(kSide); ++py)
      for (int px = 0; px < int(kSide); ++px)
        ASSERT_EQ(Covers(8.0, 8.0, size, px, py) ? 0x00FF00u : 0u, Pixel(target, px, py))
            << "pixel " << px << ", " << py << " size " << size;
  }
}

}  // namespace
