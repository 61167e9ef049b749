// The vertex stage against a double-precision model written here from the lighting, fog and texture-coordinate
// rules in KD3D9PipelineVertex.cpp: transformed positions, lit colours and generated coordinates for a table of
// lights, materials and modes.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

// Field order follows the FVF: position, normal, diffuse and specular colours, then one coordinate
// pair.
struct LitVertex {
  float x, y, z, nx, ny, nz;
  K_DWORD diffuse, specular;
  float u, v;
};
// 1u << 8 sets the texture-count field to one coordinate set, the same bit as K_D3DFVF_TEX1.
constexpr K_DWORD kLitFvf = K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR | (1u << 8);

using Vec = std::array<double, 3>;
double Dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec Unit(Vec v) {
  double l = std::sqrt(Dot(v, v));
  // A zero-length vector comes back unchanged instead of being divided by zero.
  return l > 0 ? Vec{v[0] / l, v[1] / l, v[2] / l} : v;
}
Vec Sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

using Mat = std::array<std::array<double, 4>, 4>;
Mat Of(const K_D3DMATRIX& m) {
  Mat r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = m.m[i][j];
  return r;
}
// Row-vector convention: Apply computes v * m, so Mul(world, view) applies world first and view
// second.
Mat Mul(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
std::array<double, 4> Apply(const std::array<double, 4>& v, const Mat& m) {
  std::array<double, 4> r{};
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) r[j] += v[k] * m[k][j];
  return r;
}
// The inverse of the upper 3x3 by Gauss-Jordan elimination, transposed: normals' matrix.
std::array<Vec, 3> NormalMatrix(const Mat& m) {
  double a[3][6];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 6; ++j) a[i][j] = j < 3 ? m[i][j] : (j - 3 == i);
  for (int c = 0; c < 3; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    for (int j = 0; j < 6; ++j) std::swap(a[c][j], a[pivot][j]);
    double d = a[c][c];
    for (int j = 0; j < 6; ++j) a[c][j] /= d;
    for (int r = 0; r < 3; ++r)
      if (r != c) {
        double f = a[r][c];
        for (int j = 0; j < 6; ++j) a[r][j] -= f * a[c][j];
      }
  }
  std::array<Vec, 3> t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = a[j][3 + i];  // transpose of the inverse
  return t;
}

std::array<double, 4> Colour(K_DWORD c) {
  // ARGB dword to RGBA in 0..1; 0xFF203040 gives (0x20, 0x30, 0x40, 0xFF) / 255.
  return {((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, (c >> 24) / 255.0};
}
std::array<double, 4> Colour(const K_D3DCOLORVALUE& c) { return {c.r, c.g, c.b, c.a}; }

// clip is the homogeneous position before any divide, and fog lies in 0..1 after clamping.
struct Expected {
  std::array<double, 4> clip, diffuse, specular, tex0;
  double fog;
};

Expected Model(const K_D3D9PipelineState& s, const LitVertex& v) {
  const K_DWORD* rs = s.renderStates;
  // World then view for eye space, then projection for clip space.
  Mat wv = Mul(Of(s.world), Of(s.view)), wvp = Mul(wv, Of(s.projection));
  Expected e{};
  std::array<double, 4> p = {v.x, v.y, v.z, 1.0};
  e.clip = Apply(p, wvp);
  std::array<double, 4> pv4 = Apply(p, wv);
  Vec P = {pv4[0], pv4[1], pv4[2]};
  std::array<Vec, 3> nm = NormalMatrix(wv);
  Vec N{};
  // Normal times the normal matrix, normalised only when the render state asks for it.
  for (int c = 0; c < 3; ++c) N[c] = v.nx * nm[0][c] + v.ny * nm[1][c] + v.nz * nm[2][c];
  if (rs[K_D3DRS_NORMALIZENORMALS]) N = Unit(N);
  // With COLORVERTEX on, COLOR1 picks the vertex diffuse and COLOR2 the vertex specular; any other
  // source or COLORVERTEX off uses the material colour.
  auto source = [&](K_DWORD which, const K_D3DCOLORVALUE& m) {
    if (rs[K_D3DRS_COLORVERTEX] && which == K_D3DMCS_COLOR1) return Colour(v.diffuse);
    if (rs[K_D3DRS_COLORVERTEX] && which == K_D3DMCS_COLOR2) return Colour(v.specular);
    return Colour(m);
  };
  if (rs[K_D3DRS_LIGHTING]) {
    auto md = source(rs[K_D3DRS_DIFFUSEMATERIALSOURCE], s.material.Diffuse);
    auto ma = source(rs[K_D3DRS_AMBIENTMATERIALSOURCE], s.material.Ambient);
    auto ms = source(rs[K_D3DRS_SPECULARMATERIALSOURCE], s.material.Specular);
    auto me = source(rs[K_D3DRS_EMISSIVEMATERIALSOURCE], s.material.Emissive);
    auto ga = Colour(rs[K_D3DRS_AMBIENT]);
    Vec amb = {ga[0], ga[1], ga[2]}, dif{}, spe{};
    // The local viewer looks from the eye-space origin toward P; otherwise the view vector is the
    // fixed (0, 0, -1).
    Vec V = rs[K_D3DRS_LOCALVIEWER] ? Unit(Vec{-P[0], -P[1], -P[2]}) : Vec{0, 0, -1};
    for (K_UINT i = 0; i < s.lightCount; ++i) {
      const K_D3DLIGHT9& l = s.lights[i];
      Mat view = Of(s.view);
      // Light positions and directions are given in world space, so only the view matrix moves
      // them; direction's w of 0 leaves out the translation.
      std::array<double, 4> lp = Apply({l.Position.x, l.Position.y, l.Position.z, 1}, view);
      std::array<double, 4> ld = Apply({l.Direction.x, l.Direction.y, l.Direction.z, 0}, view);
      Vec dir = Unit({ld[0], ld[1], ld[2]});
      Vec L;
      double att = 1, spot = 1;
      if (l.Type == K_D3DLIGHT_DIRECTIONAL) {
        L = {-dir[0], -dir[1], -dir[2]};
      } else {
        Vec toLight = Sub({lp[0], lp[1], lp[2]}, P);
        double d = std::sqrt(Dot(toLight, toLight));
        // Out of range, the light adds nothing, not even ambient, because it is skipped before the
        // ambient sum.
        if (d > l.Range) continue;
        L = Unit(toLight);
        // With the Light defaults 0.5, 0.1 and 0.02, a distance of 5 gives 0.5 + 0.5 + 0.5 = 1.5,
        // so att is about 0.667.
        att = 1.0 / (l.Attenuation0 + l.Attenuation1 * d + l.Attenuation2 * d * d);
        if (l.Type == K_D3DLIGHT_SPOT) {
          double rho = -Dot(L, dir);
          double ct = std::cos(l.Theta / 2), cp = std::cos(l.Phi / 2);
          // rho is the cosine between the spot's axis and the ray to the vertex: full inside Theta
          // / 2, zero outside Phi / 2, and a power of Falloff between; with Theta 0.6 and Phi 1.2
          // the limits are cos 0.3 ≈ 0.955 and cos 0.6 ≈ 0.825.
          spot = rho > ct ? 1 : (rho <= cp ? 0 : std::pow((rho - cp) / (ct - cp), double(l.Falloff)));
        }
      }
      auto la = Colour(l.Ambient), ldc = Colour(l.Diffuse), ls = Colour(l.Specular);
      // Ambient is added for every light in range, even when the surface faces away from it.
      for (int c = 0; c < 3; ++c) amb[c] += att * spot * la[c];
      double nl = Dot(N, L);
      if (nl > 0) {
        // Blinn half-vector: specular uses N · H raised to the material power, and only when N · L
        // is positive.
        Vec H = Unit({L[0] + V[0], L[1] + V[1], L[2] + V[2]});
        double nh = Dot(N, H);
        double hl = nh > 0 ? std::pow(nh, double(s.material.Power)) : 0;
        for (int c = 0; c < 3; ++c) {
          dif[c] += att * spot * nl * ldc[c] * md[c];
          if (rs[K_D3DRS_SPECULARENABLE]) spe[c] += att * spot * hl * ls[c] * ms[c];
        }
      }
    }
    for (int c = 0; c < 3; ++c) {
      // Emissive plus material ambient times the summed global and light ambient, plus diffuse;
      // alpha comes only from the diffuse and specular sources.
      e.diffuse[c] = me[c] + ma[c] * amb[c] + dif[c];
      e.specular[c] = spe[c];
    }
    e.diffuse[3] = md[3];
    e.specular[3] = ms[3];
  } else {
    e.diffuse = Colour(v.diffuse);
    e.specular = Colour(v.specular);
  }
  // Without vertex fog the fog factor is the vertex specular alpha; a vertex fog mode replaces it
  // with a value from eye distance, |P| with range fog, else eye z.
  e.fog = Colour(v.specular)[3];
  if (rs[K_D3DRS_FOGVERTEXMODE] != K_D3DFOG_NONE) {
    double d = rs[K_D3DRS_RANGEFOGENABLE] ? std::sqrt(Dot(P, P)) : P[2];
    double start = FloatBitsToFloat(rs[K_D3DRS_FOGSTART]), end = FloatBitsToFloat(rs[K_D3DRS_FOGEND]);
    double density = FloatBitsToFloat(rs[K_D3DRS_FOGDENSITY]);
    switch (rs[K_D3DRS_FOGVERTEXMODE]) {
      // With start 2 and end 9, a distance of 2 gives 1 and of 9 gives 0.
      case K_D3DFOG_LINEAR: e.fog = (end - d) / (end - start); break;
      case K_D3DFOG_EXP: e.fog = std::exp(-density * d); break;
      // Every mode other than NONE, LINEAR and EXP falls to the squared exponential.
      default: e.fog = std::exp(-density * d * density * d); break;
    }
  }
  auto sat = [](double x) { return std::clamp(x, 0.0, 1.0); };
  // Colours and fog are clamped only after all terms are summed.
  for (int c = 0; c < 4; ++c) e.diffuse[c] = sat(e.diffuse[c]), e.specular[c] = sat(e.specular[c]);
  e.fog = sat(e.fog);
  // Stage 0's coordinates.
  K_DWORD index = s.stageStates[0][K_D3DTSS_TEXCOORDINDEX];
  // Pass-through coordinates carry 1 in the third place, so a third matrix row translates 2D
  // coordinates: (0.25, 0.75, 1, 0) with the last case's matrix becomes (0.5, 0, 1, 0).
  std::array<double, 4> t = {v.u, v.v, 1.0, 0.0};
  if (index == K_D3DTSS_TCI_CAMERASPACEPOSITION) t = {P[0], P[1], P[2], 1};
  if (index == K_D3DTSS_TCI_CAMERASPACENORMAL) t = {N[0], N[1], N[2], 1};
  // Any setting other than DISABLE applies the full 4x4 matrix.
  if (s.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] != K_D3DTTFF_DISABLE) t = Apply(t, Of(s.textureTransforms[0]));
  e.tex0 = t;
  return e;
}

// Needs exactly 16 values, read row by row.
K_D3DMATRIX Matrix(std::initializer_list<float> rows) {
  K_D3DMATRIX m;
  auto it = rows.begin();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = *it++;
  return m;
}

// Every light shares colours, range, attenuation and cone; only type, position and direction
// change.
K_D3DLIGHT9 Light(K_DWORD type, Vec position, Vec direction) {
  K_D3DLIGHT9 l = {};
  l.Type = type;
  l.Diffuse = {0.9f, 0.7f, 0.5f, 1.0f};
  l.Specular = {0.6f, 0.8f, 1.0f, 1.0f};
  l.Ambient = {0.1f, 0.2f, 0.05f, 1.0f};
  l.Position = {float(position[0]), float(position[1]), float(position[2])};
  l.Direction = {float(direction[0]), float(direction[1]), float(direction[2])};
  l.Range = 100.0f;
  l.Attenuation0 = 0.5f;
  l.Attenuation1 = 0.1f;
  l.Attenuation2 = 0.02f;
  l.Theta = 0.6f;
  l.Phi = 1.2f;
  l.Falloff = 1.5f;
  return l;
}

TEST(D3D9Vertex, LitTransformedVerticesMatchADoublePrecisionModel) {
  struct Case {
    const char* name;
    std::function<void(K_D3D9PipelineState&)> set;
  };
  // Each case edits the common state after it is set up, and the model reads the same state, so
  // both see the same settings.
  const Case cases[] = {
      {"unlit", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_LIGHTING] = 0; }},
      {"directional, material colours",
       [](K_D3D9PipelineState& s) {
         s.lights[0] = Light(K_D3DLIGHT_DIRECTIONAL, {0, 0, 0}, {0.3, -0.6, 1});
         s.lightCount = 1;
         s.renderStates[K_D3DRS_DIFFUSEMATERIALSOURCE] = K_D3DMCS_MATERIAL;
         s.renderStates[K_D3DRS_SPECULARMATERIALSOURCE] = K_D3DMCS_MATERIAL;
       }},
      {"point with attenuation and specular",
       [](K_D3D9PipelineState& s) {
         s.lights[0] = Light(K_D3DLIGHT_POINT, {1, 2, -3}, {0, 0, 1});
         s.lightCount = 1;
         s.renderStates[K_D3DRS_SPECULARENABLE] = 1;
       }},
      {"point out of range",
       [](K_D3D9PipelineState& s) {
         s.lights[0] = Light(K_D3DLIGHT_POINT, {40, 2, -3}, {0, 0, 1});
         s.lights[0].Range = 10.0f;
         s.lightCount = 1;
       }},
      {"spot inside, edge and outside",
       [](K_D3D9PipelineState& s) {
         s.lights[0] = Light(K_D3DLIGHT_SPOT, {0, 0, -4}, {0.1, 0.05, 1});
         s.lightCount = 1;
         s.renderStates[K_D3DRS_SPECULARENABLE] = 1;
       }},
      {"two lights, ambient, emissive, vertex sources, non-local viewer",
       [](K_D3D9PipelineState& s) {
         s.lights[0] = Light(K_D3DLIGHT_DIRECTIONAL, {0, 0, 0}, {-0.5, -0.5, 0.7});
         s.lights[1] = Light(K_D3DLIGHT_SPOT, {2, 1, -5}, {-0.2, 0, 1});
         s.lightCount = 2;
         s.renderStates[K_D3DRS_AMBIENT] = 0xFF203040;
         s.renderStates[K_D3DRS_AMBIENTMATERIALSOURCE] = K_D3DMCS_COLOR1;
         s.renderStates[K_D3DRS_EMISSIVEMATERIALSOURCE] = K_D3DMCS_COLOR2;
         s.renderStates[K_D3DRS_LOCALVIEWER] = 0;
         s.renderStates[K_D3DRS_SPECULARENABLE] = 1;
       }},
      {"scaled world with normalised normals",
       [](K_D3D9PipelineState& s) {
         // Unequal scales of 2, 0.5 and 3 plus a translation of (1, -1, 2) make the normal matrix
         // differ from the world matrix.
         s.world = Matrix({2, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 3, 0, 1, -1, 2, 1});
         s.renderStates[K_D3DRS_NORMALIZENORMALS] = 1;
         s.lights[0] = Light(K_D3DLIGHT_POINT, {0, 3, -2}, {0, 0, 1});
         s.lightCount = 1;
       }},
      {"linear fog",
       [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_FOGVERTEXMODE] = K_D3DFOG_LINEAR;
         s.renderStates[K_D3DRS_FOGSTART] = FloatBits(2.0f);
         s.renderStates[K_D3DRS_FOGEND] = FloatBits(9.0f);
       }},
      {"exp fog with range",
       [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_FOGVERTEXMODE] = K_D3DFOG_EXP;
         s.renderStates[K_D3DRS_FOGDENSITY] = FloatBits(0.2f);
         s.renderStates[K_D3DRS_RANGEFOGENABLE] = 1;
       }},
      {"exp2 fog",
       [](K_D3D9PipelineState& s) {
         s.renderStates[K_D3DRS_FOGVERTEXMODE] = K_D3DFOG_EXP2;
         s.renderStates[K_D3DRS_FOGDENSITY] = FloatBits(0.15f);
       }},
      {"camera-space position, transformed",
       [](K_D3D9PipelineState& s) {
         s.stageStates[0][K_D3DTSS_TEXCOORDINDEX] = K_D3DTSS_TCI_CAMERASPACEPOSITION;
         s.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] = K_D3DTTFF_COUNT3;
         s.textureTransforms[0] = Matrix({0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1});
       }},
      {"camera-space normal",
       [](K_D3D9PipelineState& s) { s.stageStates[0][K_D3DTSS_TEXCOORDINDEX] = K_D3DTSS_TCI_CAMERASPACENORMAL; }},
      {"2D coordinates translated by the third row",
       [](K_D3D9PipelineState& s) {
         s.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] = K_D3DTTFF_COUNT2;
         s.textureTransforms[0] = Matrix({1, 0, 0, 0, 0, 1, 0, 0, 0.25f, -0.75f, 1, 0, 0, 0, 0, 1});
       }},
  };
  // Normals include one of non-unit length and one at right angles to others; alphas vary so the
  // diffuse, specular and fog alphas are all checked.
  const LitVertex vertices[] = {
      {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, -1.0f, 0xFF808080, 0x80FFFFFF, 0.25f, 0.75f},
      {1.5f, -0.5f, 2.0f, 0.3f, 0.4f, -0.8f, 0xC0FF4020, 0x40204080, -1.0f, 2.0f},
      {-2.0f, 1.0f, 6.0f, -0.6f, 0.0f, -0.3f, 0x10FFFFFF, 0xFF000000, 0.5f, 0.5f},
      {0.4f, 0.2f, 0.5f, 0.0f, 1.0f, 0.0f, 0xFF00FF00, 0x00FF00FF, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState s;
    K_D3D9InitPipelineState(&s, 64, 64);
    s.fvf = kLitFvf;
    // A rotation about y (cosine 0.8, sine 0.6) with a translation of (0.2, -0.1, 3).
    s.view = Matrix({0.8f, 0, -0.6f, 0, 0, 1, 0, 0, 0.6f, 0, 0.8f, 0, 0.2f, -0.1f, 3, 1});
    // A perspective projection: w takes eye z, and z becomes 1.02 z - 0.102.
    s.projection = Matrix({1.2f, 0, 0, 0, 0, 1.6f, 0, 0, 0, 0, 1.02f, 1, 0, 0, -0.102f, 0});
    s.material.Diffuse = {0.8f, 0.6f, 0.4f, 0.9f};
    s.material.Ambient = {0.5f, 0.5f, 0.5f, 1.0f};
    s.material.Specular = {1.0f, 0.9f, 0.8f, 0.7f};
    s.material.Emissive = {0.05f, 0.0f, 0.1f, 0.0f};
    s.material.Power = 12.0f;
    c.set(s);
    for (K_UINT i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      K_D3D9DrawCall call = DrawOf(K_D3DPT_POINTLIST, 4, vertices, sizeof(LitVertex), 4);
      K_D3D9ProcessedVertex out;
      ASSERT_EQ(K_D3D9ProcessVertex(s, call, i, &out), K_D3D_OK);
      Expected e = Model(s, vertices[i]);
      for (int k = 0; k < 4; ++k) {
        // The tolerance allows for the pipeline working in float while the model works in double.
        EXPECT_NEAR(out.clip[k], e.clip[k], 1e-5) << "clip " << k;
        EXPECT_NEAR(out.diffuse[k], e.diffuse[k], 1e-5) << "diffuse " << k;
        EXPECT_NEAR(out.specular[k], e.specular[k], 1e-5) << "specular " << k;
        EXPECT_NEAR(out.tex[0][k], e.tex0[k], 1e-5) << "texture " << k;
      }
      EXPECT_NEAR(out.fog, e.fog, 1e-5);
    }
  }
}

TEST(D3D9Vertex, PretransformedVerticesKeepTheirPositionAndTakeFogFromSpecularAlpha) {
  K_D3D9PipelineState s;
  K_D3D9InitPipelineState(&s, 8, 8);
  s.fvf = kTLVertexFvf;
  // Laid out as position x, y, z, rhw, diffuse, specular and one coordinate pair; specular alpha
  // 0x80 becomes the fog value.
  TLVertex v[2] = {{1.25f, 2.5f, 0.5f, 0.25f, 0xFF102030, 0x80FFFFFF, 0.5f, 0.5f},
                   {3.0f, 4.0f, 0.1f, 1.0f, 0xFFFFFFFF, 0x00000000, 0.0f, 0.0f}};
  K_D3D9DrawCall call = DrawOf(K_D3DPT_POINTLIST, 2, v, sizeof(TLVertex), 2);
  K_D3D9ProcessedVertex out;
  ASSERT_EQ(K_D3D9ProcessVertex(s, call, 0, &out), K_D3D_OK);
  EXPECT_TRUE(out.pretransformed);
  // x and rhw come through as given: clip holds the screen position, with rhw in the fourth place.
  EXPECT_EQ(out.clip[0], 1.25);
  EXPECT_EQ(out.clip[3], 0.25);
  EXPECT_FLOAT_EQ(out.fog, 128 / 255.0f);
  EXPECT_FLOAT_EQ(out.diffuse[2], 0x30 / 255.0f);  // lighting is ignored for pre-transformed vertices
  ASSERT_EQ(K_D3D9ProcessVertex(s, call, 1, &out), K_D3D_OK);
  EXPECT_EQ(out.fog, 0.0f);
  // Position plus diffuse only: 16 + 4 bytes, so the stride has to drop to 20.
  s.fvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE;
  call.vertexStride = 20;
  ASSERT_EQ(K_D3D9ProcessVertex(s, call, 0, &out), K_D3D_OK);
  EXPECT_EQ(out.fog, 1.0f);  // no specular colour: fog 1
  // Index 2 is past the call's two vertices, so the call fails instead of reading.
  EXPECT_EQ(K_D3D9ProcessVertex(s, call, 2, &out), K_D3DERR_INVALIDCALL);
}

}  // namespace
