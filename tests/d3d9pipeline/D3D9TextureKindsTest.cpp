// Cube maps and volume textures, sampled by the fixed-function stages and by pixel shaders, against a model of the
// rules in KD3D9Pipeline.h written here: face selection and face coordinates, texel snapping, the filters, slice
// addressing and the level of detail of each kind.
#include <cmath>
#include <memory>
#include <string>

#include "D3D9TestSupport.h"
#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

using namespace d3d9test;

namespace {

constexpr K_UINT kTarget = 8;  // target side: one point per pixel, 64 samples per draw

// A pre-transformed point with three texture coordinates.
struct PointVertex {
  float x, y, z, rhw;
  float s, t, r;
};
constexpr K_DWORD kPointFvf = K_D3DFVF_XYZRHW | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE3(0);

// ---- the model ----

int ModelFace(const double d[3]) {
  double ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  if (ax >= ay && ax >= az) return d[0] >= 0 ? 0 : 1;
  if (ay >= az) return d[1] >= 0 ? 2 : 3;
  return d[2] >= 0 ? 4 : 5;
}

// Face coordinates by the table of the rules, written out per face.
void ModelFaceCoordinates(int face, const double d[3], double* u, double* v) {
  double sc = 0, tc = 0, ma = 0;
  switch (face) {
    case 0: sc = -d[2], tc = -d[1], ma = d[0]; break;
    case 1: sc = d[2], tc = -d[1], ma = -d[0]; break;
    case 2: sc = d[0], tc = d[2], ma = d[1]; break;
    case 3: sc = d[0], tc = -d[2], ma = -d[1]; break;
    case 4: sc = d[0], tc = -d[1], ma = d[2]; break;
    default: sc = -d[0], tc = -d[1], ma = -d[2]; break;
  }
  *u = (sc / ma + 1.0) * 0.5;
  *v = (tc / ma + 1.0) * 0.5;
}

// Keeps 8 fractional bits, so shifting right by 8 gives the texel index; for size 4, 0.125 gives
// 128, texel 0, and 0.25 gives 256, texel 1.
long long Snap(double coordinate, K_UINT size) {  // round(coordinate * size * 256), halves up
  return (long long)std::floor(coordinate * double(size) * 256.0 + 0.5);
}

long long Clamp(long long i, long long size) { return i < 0 ? 0 : (i >= size ? size - 1 : i); }
// The second modulo brings negative remainders back into range: Wrap(-1, 4) is ((-1 % 4) + 4) % 4
// = 3; size must not be zero.
long long Wrap(long long i, long long size) { return ((i % size) + size) % size; }

// Reads memory bytes 2, 1, 0 and 3 as red, green, blue and alpha in 0..1; x and y must already be
// inside the surface, as the addressing of the callers makes them.
void Texel(const Surface& s, long long x, long long y, float out[4]) {
  const std::uint8_t* p = s.Row(int(y)) + 4 * x;
  out[0] = float(p[2]) / 255.0f;
  out[1] = float(p[1]) / 255.0f;
  out[2] = float(p[0]) / 255.0f;
  out[3] = float(p[3]) / 255.0f;
}

// 2D filtering of one level with CLAMP (cube faces) or WRAP.
void ModelLevel(const Surface& s, bool linear, bool wrap, double u, double v, float out[4]) {
  // Both axes use the same addressing, which the caller picks: cube faces pass false for CLAMP,
  // volume slices pass true for WRAP.
  long long w = s.view.width, h = s.view.height;
  auto address = [&](long long i, long long size) { return wrap ? Wrap(i, size) : Clamp(i, size); };
  if (!linear) {
    // Point sampling takes the texel that holds the snapped coordinate, so u = 0.5 on a 4-texel
    // side gives 512 >> 8 = texel 2.
    Texel(s, address(Snap(u, K_UINT(w)) >> 8, w), address(Snap(v, K_UINT(h)) >> 8, h), out);
    return;
  }
  // Texel centres sit at half-integers, so 0.5 is taken off before snapping to 1/256ths; the
  // integer part is the first texel and the low byte is the weight of the next one: u = 0.5 with w
  // = 4 gives 384, texels 1 and 2, weight 128 each.
  long long fx = (long long)std::floor((u * double(w) - 0.5) * 256.0 + 0.5);
  long long fy = (long long)std::floor((v * double(h) - 0.5) * 256.0 + 0.5);
  // The two weights of each axis add up to 256, so the product of both axes is divided by 65536 to
  // bring the result back to 0..1.
  float wx1 = float(fx & 255), wy1 = float(fy & 255), wx0 = 256.0f - wx1, wy0 = 256.0f - wy1;
  float t[4][4];
  Texel(s, address(fx >> 8, w), address(fy >> 8, h), t[0]);
  Texel(s, address((fx >> 8) + 1, w), address(fy >> 8, h), t[1]);
  Texel(s, address(fx >> 8, w), address((fy >> 8) + 1, h), t[2]);
  Texel(s, address((fx >> 8) + 1, w), address((fy >> 8) + 1, h), t[3]);
  // Each channel is blended along x within the upper and lower rows, then the two rows are blended
  // along y.
  for (int i = 0; i < 4; ++i)
    out[i] = ((t[0][i] * wx0 + t[1][i] * wx1) * wy0 + (t[2][i] * wx0 + t[3][i] * wx1) * wy1) / 65536.0f;
}

std::uint32_t ToArgb(const float c[4]) {
  // Clamps to 0..1 and rounds half up, so 0.5 becomes 128, since 127.5 + 0.5 floors to 128.
  auto byte = [](float v) { return std::uint32_t(v <= 0 ? 0 : (v >= 1 ? 255 : std::uint32_t(v * 255.0f + 0.5f))); };
  // Packs alpha, red, green, blue from high byte to low, the same order Pixel produces, so the two
  // can be compared as numbers.
  return byte(c[3]) << 24 | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
}

// Reads the four bytes little-endian first, so bytes written as blue, green, red, alpha come out
// as 0xAARRGGBB.
std::uint32_t Pixel(const Surface& s, int x, int y) {
  const std::uint8_t* p = s.Row(y) + 4 * x;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Comparing eight-digit upper-case strings makes a failed assertion print both colours in readable
// ARGB form.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// ---- textures ----

// A cube map of 6 faces x `levels` levels, every level of random bytes (or one colour per level).
struct Cube {
  // Index face * levels + level, the order Face reads and the order the binding's faces pointer
  // walks.
  std::vector<Surface> faces;  // face-major
  std::vector<K_D3D9SurfaceView> views;
  K_UINT levels;
  // Each level halves the side, never below 1, and seeds differ by face and level so no two
  // surfaces share bytes; with levelColours every texel of level l is overwritten with
  // kLevelColour[l], which allows at most 7 levels.
  Cube(K_UINT edge, K_UINT levels, std::uint32_t seed, bool levelColours = false) : levels(levels) {
    for (K_UINT f = 0; f < 6; ++f)
      for (K_UINT l = 0; l < levels; ++l) {
        K_UINT side = std::max<K_UINT>(edge >> l, 1);
        faces.emplace_back(K_D3DFMT_A8R8G8B8, side, side);
        faces.back().Randomize(seed + 97 * f + l);
        if (levelColours)
          for (K_UINT y = 0; y < side; ++y)
            for (K_UINT x = 0; x < side; ++x) std::memcpy(faces.back().Row(int(y)) + 4 * x, &kLevelColour[l], 4);
      }
    // One view per surface, in the same face-major order as faces.
    for (const Surface& s : faces) views.push_back(s.view);
  }
  void Bind(K_D3D9TextureBinding& b) const {
    b.kind = K_D3D9_TEXTURE_CUBE;
    b.levelCount = levels;
    b.faces = views.data();
    // The per-level views come from the first levels entries, which are the levels of face 0,
    // while b.faces points into views, so the Cube must outlive any draw that uses this binding.
    for (K_UINT l = 0; l < levels; ++l) b.levels[l] = views[l];
  }
  const Surface& Face(int face, K_UINT level) const { return faces[K_SIZE_T(face) * levels + level]; }
  // Seven colours, one per level of a 64-texel chain: 64, 32, 16, 8, 4, 2, 1.
  static constexpr std::uint32_t kLevelColour[7] = {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0,
                                                     0xFFD0E0F0, 0xFF0F1F2F, 0xFF3F4F5F};
};

// A volume: each level one surface of `depth` rows of slices stacked (slice z at row z * height).
struct Volume {
  // Level l is one surface of width s and height s * s holding s slices of s rows each.
  std::vector<Surface> levels;
  std::vector<K_UINT> depths, heights;
  Volume(K_UINT side, K_UINT levelCount, std::uint32_t seed, bool levelColours = false) {
    for (K_UINT l = 0; l < levelCount; ++l) {
      K_UINT s = std::max<K_UINT>(side >> l, 1);
      levels.emplace_back(K_D3DFMT_A8R8G8B8, s, s * s);
      levels.back().Randomize(seed + l);
      if (levelColours)
        for (K_UINT y = 0; y < s * s; ++y)
          for (K_UINT x = 0; x < s; ++x) std::memcpy(levels.back().Row(int(y)) + 4 * x, &Cube::kLevelColour[l], 4);
      // Depth and slice height both equal the level side, so each level is a cube of texels.
      depths.push_back(s);
      heights.push_back(s);
    }
  }
  // The view's height is cut to one slice, and slicePitches gives the bytes from one slice to the
  // next, pitch times slice height, so the pipeline can reach slice z inside the stacked surface.
  void Bind(K_D3D9TextureBinding& b) const {
    b.kind = K_D3D9_TEXTURE_VOLUME;
    b.levelCount = K_UINT(levels.size());
    for (K_UINT l = 0; l < b.levelCount; ++l) {
      b.levels[l] = levels[l].view;
      b.levels[l].height = heights[l];
      b.depths[l] = depths[l];
      b.slicePitches[l] = K_SIZE_T(levels[l].view.pitch) * heights[l];
    }
  }
  // Slice z of level 0 as a surface of its own.
  Surface Slice(long long z) const {
    const Surface& s = levels[0];
    Surface out(K_D3DFMT_A8R8G8B8, s.view.width, heights[0]);
    for (K_UINT y = 0; y < heights[0]; ++y)
      std::memcpy(out.Row(int(y)), s.Row(int(z * heights[0] + y)), 4 * s.view.width);
    return out;
  }
};

// Stage 0 passes the texture's colour and alpha through unchanged, so each pixel shows exactly the
// filtered texel; magnification and minification share one filter.
K_D3D9PipelineState PointState(K_DWORD filter) {
  K_D3D9PipelineState s;
  K_D3D9InitPipelineState(&s, kTarget, kTarget);
  s.fvf = kPointFvf;
  s.stageStates[0][K_D3DTSS_COLOROP] = K_D3DTOP_SELECTARG1;
  s.stageStates[0][K_D3DTSS_ALPHAOP] = K_D3DTOP_SELECTARG1;
  s.stageStates[0][K_D3DTSS_COLORARG1] = K_D3DTA_TEXTURE;
  s.stageStates[0][K_D3DTSS_ALPHAARG1] = K_D3DTA_TEXTURE;
  s.samplerStates[0][K_D3DSAMP_MAGFILTER] = filter;
  s.samplerStates[0][K_D3DSAMP_MINFILTER] = filter;
  return s;
}

// One point per pixel, pixel i taking coordinates[i].
std::vector<PointVertex> Points(const std::vector<std::array<float, 3>>& coordinates) {
  // Pixel i lands at column i % 8 and row i / 8 with rhw 1, so at most 64 coordinates fit in the
  // target.
  std::vector<PointVertex> v;
  for (K_SIZE_T i = 0; i < coordinates.size(); ++i)
    v.push_back({float(i % kTarget), float(i / kTarget), 0.5f, 1.0f, coordinates[i][0], coordinates[i][1],
                 coordinates[i][2]});
  return v;
}

K_HRESULT DrawPoints(const K_D3D9PipelineState& s, const std::vector<PointVertex>& v, Surface& target) {
  return K_D3D9DrawPrimitives(s, DrawOf(K_D3DPT_POINTLIST, K_UINT(v.size()), v.data(), sizeof(PointVertex),
                                        K_UINT(v.size())),
                              target.view, nullptr);
}

// Directions for the cube: every face, ties between axes, centres, corners and points near the face edges.
std::vector<std::array<float, 3>> CubeDirections() {
  // The fixed list covers the six axes, ties such as (1, 1, 0) and (1, 1, 1), and directions close
  // to face edges; the rest is filled from a fixed seed so every run draws the same 64 directions.
  std::vector<std::array<float, 3>> d = {
      {1, 0, 0},        {-1, 0, 0},       {0, 1, 0},         {0, -1, 0},        {0, 0, 1},       {0, 0, -1},
      {1, 1, 0},        {-1, 1, 1},       {0, -1, -1},       {1, 1, 1},         {-1, -1, -1},    {2, 0.5f, -1.5f},
      {-3, 2.9f, 0.1f}, {0.3f, -5, 4.9f}, {0.2f, 0.1f, 0.7f}, {-0.9f, 0.2f, -1}, {1, -0.99f, 0.99f}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-2.0f, 2.0f);
  while (d.size() < kTarget * kTarget) d.push_back({any(rng), any(rng), any(rng)});
  return d;
}

TEST(D3D9TextureKinds, CubeMapsPickTheFaceAndTexelOfEachDirection) {
  Cube cube(4, 1, 11);
  std::vector<std::array<float, 3>> directions = CubeDirections();
  for (K_DWORD filter : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR}) {
    SCOPED_TRACE(filter == K_D3DTEXF_POINT ? "point" : "linear");
    K_D3D9PipelineState s = PointState(filter);
    // The face's own addressing is CLAMP whatever the sampler says.
    s.samplerStates[0][K_D3DSAMP_ADDRESSU] = K_D3DTADDRESS_WRAP;
    s.samplerStates[0][K_D3DSAMP_ADDRESSV] = K_D3DTADDRESS_BORDER;
    cube.Bind(s.textures[0]);
    Surface target(K_D3DFMT_A8R8G8B8, kTarget, kTarget);
    ASSERT_EQ(K_D3D_OK, DrawPoints(s, Points(directions), target));
    for (K_SIZE_T i = 0; i < directions.size(); ++i) {
      double d[3] = {directions[i][0], directions[i][1], directions[i][2]};
      int face = ModelFace(d);
      double u, v;
      ModelFaceCoordinates(face, d, &u, &v);
      float expected[4];
      // The model always clamps within the face, so a result that wrapped or used the border
      // colour at a face edge would differ here.
      ModelLevel(cube.Face(face, 0), filter == K_D3DTEXF_LINEAR, false, u, v, expected);
      // The check is exact: the model's snapping and rounding must match the pipeline's to the
      // last bit of every channel.
      ASSERT_EQ(Hex(ToArgb(expected)), Hex(Pixel(target, int(i % kTarget), int(i / kTarget))))
          << "direction " << d[0] << ", " << d[1] << ", " << d[2] << " (face " << face << ")";
    }
    EXPECT_TRUE(target.GuardsIntact());
  }
}

TEST(D3D9TextureKinds, VolumesAddressSlicesAndFilterBetweenThem) {
  Volume volume(4, 1, 23);
  std::vector<std::array<float, 3>> coordinates;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> any(-1.5f, 2.5f);
  for (K_UINT i = 0; i < kTarget * kTarget; ++i) coordinates.push_back({any(rng), any(rng), any(rng)});
  // W = 0.125 puts the point at the centre of slice 0 (0.5 in slice units), so both filters read
  // slice 0 alone; W = 0.25 snaps to slice 1 under POINT and weighs slices 0 and 1 at 128 each
  // under LINEAR.
  coordinates[0] = {0.5f, 0.5f, 0.125f};  // a slice centre
  coordinates[1] = {0.1f, 0.9f, 0.25f};   // between two slices
  struct Case {
    const char* name;
    K_DWORD filter, addressW;
  } cases[] = {{"point, wrap", K_D3DTEXF_POINT, K_D3DTADDRESS_WRAP},
               {"point, clamp", K_D3DTEXF_POINT, K_D3DTADDRESS_CLAMP},
               {"linear, wrap", K_D3DTEXF_LINEAR, K_D3DTADDRESS_WRAP},
               {"linear, clamp", K_D3DTEXF_LINEAR, K_D3DTADDRESS_CLAMP},
               {"linear, border", K_D3DTEXF_LINEAR, K_D3DTADDRESS_BORDER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s = PointState(c.filter);
    // U and V always wrap, matching the true passed to ModelLevel, so only the W addressing
    // differs between cases.
    s.samplerStates[0][K_D3DSAMP_ADDRESSU] = K_D3DTADDRESS_WRAP;
    s.samplerStates[0][K_D3DSAMP_ADDRESSV] = K_D3DTADDRESS_WRAP;
    s.samplerStates[0][K_D3DSAMP_ADDRESSW] = c.addressW;
    s.samplerStates[0][K_D3DSAMP_BORDERCOLOR] = 0x80FF4020;
    volume.Bind(s.textures[0]);
    Surface target(K_D3DFMT_A8R8G8B8, kTarget, kTarget);
    ASSERT_EQ(K_D3D_OK, DrawPoints(s, Points(coordinates), target));
    // The volume's side, so slices 0..3 are in range.
    const long long depth = 4;
    // The border colour 0x80FF4020 taken apart as red FF, green 40, blue 20 and alpha 80, in the
    // order ModelLevel fills.
    const float border[4] = {1.0f, float(0x40) / 255.0f, float(0x20) / 255.0f, float(0x80) / 255.0f};
    for (K_SIZE_T i = 0; i < coordinates.size(); ++i) {
      double u = coordinates[i][0], v = coordinates[i][1], w = coordinates[i][2];
      // One slice, addressed by W; the border colour outside under BORDER.
      auto slice = [&](long long z, float out[4]) {
        // Under BORDER a slice outside the volume gives the border colour whole, with no filtering
        // in u and v.
        if (c.addressW == K_D3DTADDRESS_BORDER && (z < 0 || z >= depth)) {
          std::memcpy(out, border, sizeof border);
          return;
        }
        // Every mode other than WRAP here clamps the slice index.
        z = c.addressW == K_D3DTADDRESS_WRAP ? Wrap(z, depth) : Clamp(z, depth);
        ModelLevel(volume.Slice(z), c.filter == K_D3DTEXF_LINEAR, true, u, v, out);
      };
      float expected[4];
      if (c.filter == K_D3DTEXF_POINT) {
        slice(Snap(w, K_UINT(depth)) >> 8, expected);
      } else {
        // The same half-texel offset and 1/256 snapping as in ModelLevel, now along W: each of the
        // two slices is filtered in u and v first, then the two are blended by fz's low byte.
        long long fz = (long long)std::floor((w * double(depth) - 0.5) * 256.0 + 0.5);
        float a[4], b[4];
        slice(fz >> 8, a);
        slice((fz >> 8) + 1, b);
        float w1 = float(fz & 255), w0 = 256.0f - w1;
        for (int k = 0; k < 4; ++k) expected[k] = (a[k] * w0 + b[k] * w1) / 256.0f;
      }
      ASSERT_EQ(Hex(ToArgb(expected)), Hex(Pixel(target, int(i % kTarget), int(i / kTarget))))
          << "coordinates " << u << ", " << v << ", " << w;
    }
  }
}

// ---- pixel shaders ----

// A quad over the 8x8 target whose coordinates change by `step` per pixel along x (and nothing along y): a
// footprint of step * side texels, level log2 of it.
std::vector<PointVertex> FootprintQuad(float s0, float s1, float t, float r, bool cube) {
  // Cube: the direction (x, t, 1) on face +Z, x from s0 to s1; volume: (u, t, r), u from s0 to s1.
  auto at = [&](float x, float y, float s) {
    // For the cube the major axis is z with value 1, so s and t are face +Z's coordinates directly
    // and r is not used.
    return cube ? PointVertex{x, y, 0.5f, 1.0f, s, t, 1.0f} : PointVertex{x, y, 0.5f, 1.0f, s, t, r};
  };
  float e = float(kTarget);
  PointVertex tl = at(-0.5f, -0.5f, s0), tr = at(e - 0.5f, -0.5f, s1), bl = at(-0.5f, e - 0.5f, s0),
              br = at(e - 0.5f, e - 0.5f, s1);
  // Two triangles, top-left half and bottom-right half, covering all 8 x 8 pixel centres.
  return {tl, tr, bl, br, bl, tr};
}

TEST(D3D9TextureKinds, MipLevelsOfCubesAndVolumesFollowTheFootprint) {
  // Each level one colour: the level drawn shows in every pixel. 64 texels at level 0; the quad's coordinate
  // changes by `footprint` texels from one pixel to the next (a cube face spans -1..1, a volume 0..1).
  constexpr K_UINT kSide = 64;
  // Both chains run from 64 texels down to 1 over 7 levels, each level painted its own colour.
  Cube cube(kSide, 7, 1, true);
  Volume volume(kSide, 7, 1, true);
  struct Case {
    const char* name;
    float footprint;
    K_DWORD mipFilter;
    int level;
  } cases[] = {{"magnified", 0.5f, K_D3DTEXF_POINT, 0},
               {"two texels a pixel", 2.0f, K_D3DTEXF_POINT, 1},
               {"eight texels a pixel", 8.0f, K_D3DTEXF_POINT, 3},
               {"no mip filter", 8.0f, K_D3DTEXF_NONE, 0}};
  for (const Case& c : cases)
    for (bool isCube : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (isCube ? ", cube" : ", volume"));
      K_D3D9PipelineState s = PointState(K_D3DTEXF_POINT);
      s.samplerStates[0][K_D3DSAMP_MIPFILTER] = c.mipFilter;
      if (isCube) cube.Bind(s.textures[0]);
      else volume.Bind(s.textures[0]);
      // Half the coordinate range the 8 pixels cross, centred on the face or the volume.
      float half = c.footprint * float(kTarget) / float(kSide) / (isCube ? 1.0f : 2.0f);
      std::vector<PointVertex> quad = FootprintQuad(isCube ? -half : 0.5f - half, isCube ? half : 0.5f + half,
                                                    isCube ? 0.1f : 0.5f, 0.5f, isCube);
      // The fixed-function stage, then a pixel shader taking the level from its quads' derivatives.
      ShaderProgram program =
          AssemblePixelShader(std::string("ps_3_0\ndcl_texcoord0 v0.xyz\n") + (isCube ? "dcl_cube s0" : "dcl_volume s0") +
                              "\ntexld r0, v0, s0\nmov oC0, r0\n");
      // The shaders read no constants; the zeroed block is only there to bind.
      KShaderConstants constants = {};
      for (bool shaded : {false, true}) {
        SCOPED_TRACE(shaded ? "pixel shader" : "stages");
        // A null shader draws through the fixed-function stage; otherwise the assembled program
        // samples.
        s.pixelShader = shaded ? program.get() : nullptr;
        s.pixelConstants = &constants;
        Surface target(K_D3DFMT_A8R8G8B8, kTarget, kTarget);
        ASSERT_EQ(K_D3D_OK, K_D3D9DrawPrimitives(
                                s, DrawOf(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(PointVertex), 6), target.view,
                                nullptr));
        // Every pixel must hold exactly one level's colour, since the footprint is the same at
        // every pixel.
        for (K_UINT y = 0; y < kTarget; ++y)
          for (K_UINT x = 0; x < kTarget; ++x)
            ASSERT_EQ(Hex(Cube::kLevelColour[c.level]), Hex(Pixel(target, int(x), int(y))))
                << "pixel " << x << ", " << y;
      }
    }
}

TEST(D3D9TextureKinds, PixelShadersSampleCubesAndVolumesAsTheStagesDo) {
  Cube cube(4, 1, 31);
  Volume volume(4, 1, 37);
  std::vector<std::array<float, 3>> directions = CubeDirections();
  KShaderConstants constants = {};
  struct Case {
    const char* name;
    const char* declaration;
    bool bindCube;
    // Each case draws the same directions twice, once through the stages and once through the
    // shader.
    bool sameAsStages;  // else every pixel reads 0, 0, 0, 1
  } cases[] = {{"cube", "dcl_cube s0", true, true},
               {"volume", "dcl_volume s0", false, true},
               {"a 2D declaration over a cube map", "dcl_2d s0", true, false},
               {"a cube declaration over a volume", "dcl_cube s0", false, false}};
  for (const Case& c : cases)
    for (K_DWORD filter : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR}) {
      SCOPED_TRACE(std::string(c.name) + (filter == K_D3DTEXF_POINT ? ", point" : ", linear"));
      K_D3D9PipelineState s = PointState(filter);
      if (c.bindCube) cube.Bind(s.textures[0]);
      else volume.Bind(s.textures[0]);
      Surface stages(K_D3DFMT_A8R8G8B8, kTarget, kTarget), shaded(K_D3DFMT_A8R8G8B8, kTarget, kTarget);
      ASSERT_EQ(K_D3D_OK, DrawPoints(s, Points(directions), stages));
      ShaderProgram program = AssemblePixelShader(std::string("ps_3_0\ndcl_texcoord0 v0.xyz\n") + c.declaration +
                                                  "\ntexld r0, v0, s0\nmov oC0, r0\n");
      // Assembly must succeed before the program can be bound.
      ASSERT_NE(nullptr, program);
      s.pixelShader = program.get();
      s.pixelConstants = &constants;
      ASSERT_EQ(K_D3D_OK, DrawPoints(s, Points(directions), shaded));
      if (c.sameAsStages) {
        // An empty string means no pixel differs between the two targets.
        EXPECT_EQ("", FirstDifference(stages, shaded, 4));
      } else {
        for (K_UINT y = 0; y < kTarget; ++y)
          for (K_UINT x = 0; x < kTarget; ++x) ASSERT_EQ("FF000000", Hex(Pixel(shaded, int(x), int(y))));
      }
    }
}

}  // namespace
