// The pipeline's pixels against a per-pixel model written here from the rules in KD3D9Pipeline.h: for a table of
// states (primitive types, culling, viewports and scissor, depth functions and formats, shading, filters and
// address modes, stage operations, alpha tests, blend factors and operations with separate alpha, every target
// format) the bytes must be equal (float targets within a stated tolerance). The model visits every pixel of the
// clip rectangle for every primitive and evaluates the edge functions directly; it shares no code with the pipeline.
#include <algorithm>
#include <cmath>
#include <functional>

#include "D3D9TestSupport.h"

using namespace d3d9test;

namespace {

using i64 = long long;

// ---------------------------------------------------------------------------------------------------------------
// The model.

float Unit(int byte) { return float(byte) / 255.0f; }
float Sat(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
// Maps [0,1] onto 0..max, rounding half up. NaN and values at or below 0 give 0, and values of 1
// or more give max, so out-of-range colours saturate. Example: 0.5 with max 31 gives 15.5 + 0.5 =
// 16.
K_DWORD Round(float v, K_DWORD max) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return max;
  return K_DWORD(v * float(max) + 0.5f);
}
// Splits an ARGB dword into RGBA floats, which is the channel order used everywhere in the model.
// Example: 0x8000FF00 gives r 0, g 1, b 0 and a 128/255.
void Dword(K_DWORD c, float out[4]) {
  out[0] = Unit(int((c >> 16) & 255));
  out[1] = Unit(int((c >> 8) & 255));
  out[2] = Unit(int(c & 255));
  out[3] = Unit(int(c >> 24));
}
// Widens a 5-bit channel to 8 bits by repeating its top bits in the low bits, so 31 becomes 255
// and 0 stays 0. Example: 16 gives 128 | 4 = 132.
int Rep5(int c) { return (c << 3) | (c >> 2); }
// Widens a 6-bit channel the same way, so 63 becomes 255.
int Rep6(int c) { return (c << 2) | (c >> 4); }
// Widens a 4-bit channel the same way. Example: 8 gives 128 | 8 = 136, and 15 gives 255.
int Rep4(int c) { return (c << 4) | c; }

// Colour of a target pixel as floats (missing alpha 1).
void ModelRead(const Surface& s, int x, int y, float c[4]) {
  // The 16-bit formats are read little-endian from two bytes. A8 reads as black with its alpha,
  // and R32F sets green, blue and alpha to 1.
  const std::uint8_t* p = s.Row(y);
  switch (s.view.format) {
    case K_D3DFMT_A8R8G8B8:
    case K_D3DFMT_X8R8G8B8:
      // Bytes are laid out B, G, R, A in memory, so red sits at offset 2.
      c[0] = Unit(p[4 * x + 2]), c[1] = Unit(p[4 * x + 1]), c[2] = Unit(p[4 * x]);
      c[3] = s.view.format == K_D3DFMT_X8R8G8B8 ? 1.0f : Unit(p[4 * x + 3]);
      return;
    case K_D3DFMT_R5G6B5: {
      int v = p[2 * x] | (p[2 * x + 1] << 8);
      c[0] = Unit(Rep5(v >> 11)), c[1] = Unit(Rep6((v >> 5) & 63)), c[2] = Unit(Rep5(v & 31)), c[3] = 1.0f;
      return;
    }
    case K_D3DFMT_A1R5G5B5: {
      int v = p[2 * x] | (p[2 * x + 1] << 8);
      c[0] = Unit(Rep5((v >> 10) & 31)), c[1] = Unit(Rep5((v >> 5) & 31)), c[2] = Unit(Rep5(v & 31));
      c[3] = (v & 0x8000) ? 1.0f : 0.0f;
      return;
    }
    case K_D3DFMT_A4R4G4B4: {
      int v = p[2 * x] | (p[2 * x + 1] << 8);
      c[0] = Unit(Rep4((v >> 8) & 15)), c[1] = Unit(Rep4((v >> 4) & 15)), c[2] = Unit(Rep4(v & 15));
      c[3] = Unit(Rep4(v >> 12));
      return;
    }
    case K_D3DFMT_A8: c[0] = c[1] = c[2] = 0.0f, c[3] = Unit(p[x]); return;
    // Only red is stored, and it is copied raw with no clamping.
    case K_D3DFMT_R32F:
      std::memcpy(c, p + 4 * x, 4);
      c[1] = c[2] = c[3] = 1.0f;
      return;
    case K_D3DFMT_A32B32G32R32F: std::memcpy(c, p + 16 * x, 16); return;
    default:  // half floats: through the codec, whose half conversion the codec tests pin
      K_D3D9ReadTexel(s.view, K_UINT(x), K_UINT(y), c);
      return;
  }
}

// Inverse of ModelRead. Fixed-point channels go through Round, so values outside [0,1] saturate,
// while the float formats store the raw values, including any above 1 or below 0.
void ModelWrite(Surface& s, int x, int y, const float c[4]) {
  std::uint8_t* p = s.Row(y);
  switch (s.view.format) {
    case K_D3DFMT_A8R8G8B8:
    case K_D3DFMT_X8R8G8B8:
      p[4 * x] = std::uint8_t(Round(c[2], 255)), p[4 * x + 1] = std::uint8_t(Round(c[1], 255));
      p[4 * x + 2] = std::uint8_t(Round(c[0], 255));
      // X8R8G8B8 always writes 255 into its unused byte, whatever alpha the shader produced.
      p[4 * x + 3] = s.view.format == K_D3DFMT_X8R8G8B8 ? 255 : std::uint8_t(Round(c[3], 255));
      return;
    case K_D3DFMT_R5G6B5: {
      K_DWORD v = (Round(c[0], 31) << 11) | (Round(c[1], 63) << 5) | Round(c[2], 31);
      p[2 * x] = std::uint8_t(v), p[2 * x + 1] = std::uint8_t(v >> 8);
      return;
    }
    case K_D3DFMT_A1R5G5B5: {
      // The single alpha bit is set only when alpha rounds up, which means alpha of at least 0.5.
      K_DWORD v = (Round(c[3], 1) << 15) | (Round(c[0], 31) << 10) | (Round(c[1], 31) << 5) | Round(c[2], 31);
      p[2 * x] = std::uint8_t(v), p[2 * x + 1] = std::uint8_t(v >> 8);
      return;
    }
    case K_D3DFMT_A4R4G4B4: {
      K_DWORD v = (Round(c[3], 15) << 12) | (Round(c[0], 15) << 8) | (Round(c[1], 15) << 4) | Round(c[2], 15);
      p[2 * x] = std::uint8_t(v), p[2 * x + 1] = std::uint8_t(v >> 8);
      return;
    }
    // A8 keeps only the alpha channel, and colour is dropped.
    case K_D3DFMT_A8: p[x] = std::uint8_t(Round(c[3], 255)); return;
    case K_D3DFMT_R32F: std::memcpy(p + 4 * x, c, 4); return;
    case K_D3DFMT_A32B32G32R32F: std::memcpy(p + 16 * x, c, 16); return;
    default: K_D3D9WriteTexel(s.view, K_UINT(x), K_UINT(y), c); return;
  }
}

// Interpolated attributes of one pixel. Each stage has its own u and v, but PixelFrom gives both
// stages the same coordinate set.
struct ModelPixel {
  float diffuse[4], specular[4], fog;
  double u[2], v[2];
};

// Maps a texel index into [0, n), or to -1 when the border colour should be used. Examples with n
// = 5: WRAP -1 gives 4. MIRROR 5 gives 4, and MIRROR -1 gives m = 9 and then 0. MIRRORONCE -3
// gives 2 and 7 gives 4. Any mode not listed is treated as MIRRORONCE.
i64 Wrap(i64 i, i64 n, K_DWORD mode) {
  switch (mode) {
    case K_D3DTADDRESS_WRAP: return ((i % n) + n) % n;
    case K_D3DTADDRESS_MIRROR: {
      i64 m = ((i % (2 * n)) + 2 * n) % (2 * n);
      return m < n ? m : 2 * n - 1 - m;
    }
    case K_D3DTADDRESS_CLAMP: return std::clamp<i64>(i, 0, n - 1);
    case K_D3DTADDRESS_BORDER: return i < 0 || i >= n ? -1 : i;
    default: return std::min<i64>(i < 0 ? -i - 1 : i, n - 1);  // MIRRORONCE
  }
}

// Addresses each axis with its own mode, and a -1 on either axis returns the border colour. The
// texel is always read as 4-byte BGRA, whatever the texture's format.
void Texel(const K_D3D9PipelineState& st, int sampler, const Surface& tex, i64 x, i64 y, float out[4]) {
  x = Wrap(x, tex.view.width, st.samplerStates[sampler][K_D3DSAMP_ADDRESSU]);
  y = Wrap(y, tex.view.height, st.samplerStates[sampler][K_D3DSAMP_ADDRESSV]);
  if (x < 0 || y < 0) return Dword(st.samplerStates[sampler][K_D3DSAMP_BORDERCOLOR], out);
  const std::uint8_t* p = tex.Row(int(y)) + 4 * x;
  out[0] = Unit(p[2]), out[1] = Unit(p[1]), out[2] = Unit(p[0]), out[3] = Unit(p[3]);
}

// Only MAGFILTER selects between point and linear sampling. Both paths snap the texel-space
// coordinate to 1/256 texel before choosing texels, so point sampling takes the floor of the
// snapped value. Linear sampling first shifts by half a texel to centre the footprint.
void ModelSample(const K_D3D9PipelineState& st, int sampler, const Surface& tex, double u, double v, float out[4]) {
  double w = tex.view.width, h = tex.view.height;
  // Coordinates in 1/256 texel, rounded to nearest.
  auto snap = [](double t) { return i64(std::floor(t * 256.0 + 0.5)); };
  if (st.samplerStates[sampler][K_D3DSAMP_MAGFILTER] != K_D3DTEXF_LINEAR) {
    Texel(st, sampler, tex, i64(std::floor(snap(u * w) / 256.0)), i64(std::floor(snap(v * h) / 256.0)), out);
    return;
  }
  i64 sx = snap(u * w - 0.5), sy = snap(v * h - 0.5);
  i64 x0 = i64(std::floor(sx / 256.0)), y0 = i64(std::floor(sy / 256.0));
  // The fractions are in 1/256 steps. Example: u*w = 2.3 gives sx = floor(460.8 + 0.5) = 461, so
  // x0 = 1 and bx = 205. The weights are then 51/256 for x0 and 205/256 for x0 + 1.
  float bx = float(sx - 256 * x0), by = float(sy - 256 * y0);
  float t[4][4];
  Texel(st, sampler, tex, x0, y0, t[0]);
  Texel(st, sampler, tex, x0 + 1, y0, t[1]);
  Texel(st, sampler, tex, x0, y0 + 1, t[2]);
  Texel(st, sampler, tex, x0 + 1, y0 + 1, t[3]);
  // Bilinear mix with integer weights. The division by 65536 (256 * 256) normalises the product of
  // the two weights.
  for (int i = 0; i < 4; ++i)
    out[i] =
        ((t[0][i] * (256.0f - bx) + t[1][i] * bx) * (256.0f - by) + (t[2][i] * (256.0f - bx) + t[3][i] * bx) * by) /
        65536.0f;
}

// x is argument 1, y is argument 2, z is argument 0, and a1Alpha is the alpha of argument 1.
// Results are not clamped here, because the caller saturates them. An operation the model does not
// know records a test failure and yields 0.
float Op(K_DWORD op, float x, float y, float z, float a1Alpha, const float alphas[4]) {
  // alphas: diffuse, texture, factor, current
  switch (op) {
    case K_D3DTOP_SELECTARG1: return x;
    case K_D3DTOP_SELECTARG2: return y;
    case K_D3DTOP_MODULATE: return x * y;
    case K_D3DTOP_MODULATE2X: return x * y * 2.0f;
    case K_D3DTOP_MODULATE4X: return x * y * 4.0f;
    case K_D3DTOP_ADD: return x + y;
    case K_D3DTOP_ADDSIGNED: return x + y - 0.5f;
    case K_D3DTOP_ADDSIGNED2X: return (x + y - 0.5f) * 2.0f;
    case K_D3DTOP_SUBTRACT: return x - y;
    case K_D3DTOP_ADDSMOOTH: return x + y - x * y;
    case K_D3DTOP_BLENDDIFFUSEALPHA: return x * alphas[0] + y * (1.0f - alphas[0]);
    case K_D3DTOP_BLENDTEXTUREALPHA: return x * alphas[1] + y * (1.0f - alphas[1]);
    case K_D3DTOP_BLENDFACTORALPHA: return x * alphas[2] + y * (1.0f - alphas[2]);
    case K_D3DTOP_BLENDCURRENTALPHA: return x * alphas[3] + y * (1.0f - alphas[3]);
    case K_D3DTOP_BLENDTEXTUREALPHAPM: return x + y * (1.0f - alphas[1]);
    case K_D3DTOP_MODULATEALPHA_ADDCOLOR: return x + a1Alpha * y;
    case K_D3DTOP_MODULATEINVCOLOR_ADDALPHA: return (1.0f - x) * y + a1Alpha;
    case K_D3DTOP_MULTIPLYADD: return z + x * y;
    case K_D3DTOP_LERP: return z * x + (1.0f - z) * y;
    default: ADD_FAILURE() << "model lacks operation " << op; return 0.0f;
  }
}

// The inputs of one model draw. A null texture leaves that stage sampling (0,0,0,1), and a null
// depth surface turns off both the depth test and depth writes.
struct ModelScene {
  const K_D3D9PipelineState* st;
  const Surface* textures[2];
  Surface* target;
  Surface* depth;
};

// The low 4 bits choose the source. ALPHAREPLICATE is applied before COMPLEMENT, so the two
// together give 1 - alpha in every channel.
void Arg(K_DWORD arg, const ModelPixel& px, const float* cur, const float* temp, const float* tex, const float* tf,
         float out[4]) {
  const float* s = nullptr;
  switch (arg & 15) {
    case K_D3DTA_DIFFUSE: s = px.diffuse; break;
    case K_D3DTA_CURRENT: s = cur; break;
    case K_D3DTA_TEXTURE: s = tex; break;
    case K_D3DTA_TFACTOR: s = tf; break;
    case K_D3DTA_SPECULAR: s = px.specular; break;
    case K_D3DTA_TEMP: s = temp; break;
  }
  for (int i = 0; i < 4; ++i) out[i] = (arg & K_D3DTA_ALPHAREPLICATE) ? s[3] : s[i];
  if (arg & K_D3DTA_COMPLEMENT)
    for (int i = 0; i < 4; ++i) out[i] = 1.0f - out[i];
}


// s, d and k are the source colour, the destination colour and the blend constant. For SRCALPHASAT
// the colour factor is min(source alpha, 1 - destination alpha), and its alpha factor is 1.
void Factor(K_DWORD f, const float* s, const float* d, const float* k, float out[4]) {
  for (int i = 0; i < 4; ++i) {
    switch (f) {
      case K_D3DBLEND_ZERO: out[i] = 0.0f; break;
      case K_D3DBLEND_ONE: out[i] = 1.0f; break;
      case K_D3DBLEND_SRCCOLOR: out[i] = s[i]; break;
      case K_D3DBLEND_INVSRCCOLOR: out[i] = 1.0f - s[i]; break;
      case K_D3DBLEND_SRCALPHA: out[i] = s[3]; break;
      case K_D3DBLEND_INVSRCALPHA: out[i] = 1.0f - s[3]; break;
      case K_D3DBLEND_DESTALPHA: out[i] = d[3]; break;
      case K_D3DBLEND_INVDESTALPHA: out[i] = 1.0f - d[3]; break;
      case K_D3DBLEND_DESTCOLOR: out[i] = d[i]; break;
      case K_D3DBLEND_INVDESTCOLOR: out[i] = 1.0f - d[i]; break;
      case K_D3DBLEND_SRCALPHASAT: out[i] = i == 3 ? 1.0f : std::min(s[3], 1.0f - d[3]); break;
      case K_D3DBLEND_BLENDFACTOR: out[i] = k[i]; break;
      case K_D3DBLEND_INVBLENDFACTOR: out[i] = 1.0f - k[i]; break;
      default: ADD_FAILURE() << "model lacks factor " << f;
    }
  }
}

// MIN and MAX ignore the factors. Any operation other than the four handled first is treated as
// MAX.
float Combine(K_DWORD op, float s, float fs, float d, float fd) {
  switch (op) {
    case K_D3DBLENDOP_ADD: return s * fs + d * fd;
    case K_D3DBLENDOP_SUBTRACT: return s * fs - d * fd;
    case K_D3DBLENDOP_REVSUBTRACT: return d * fd - s * fs;
    case K_D3DBLENDOP_MIN: return std::min(s, d);
    default: return std::max(s, d);
  }
}

// Steps run in a fixed order: depth test, texture stages, specular, fog, alpha test, depth write,
// blending, write mask and target write. A failed depth test returns before any shading. Depth is
// written only after the alpha test passes, so a discarded pixel leaves the depth buffer
// untouched.
void ModelShade(const ModelScene& sc, int x, int y, double z, const ModelPixel& px) {
  const K_D3D9PipelineState& st = *sc.st;
  const K_DWORD* rs = st.renderStates;
  bool depthOn = sc.depth && rs[K_D3DRS_ZENABLE];
  K_ULONGLONG dq = 0;
  if (depthOn) {
    // The largest depth code per format: 16 bits for D16, 32 bits for D32, and 24 bits for any
    // other format.
    K_ULONGLONG max = sc.depth->view.format == K_D3DFMT_D16
                          ? 0xFFFF
                          : (sc.depth->view.format == K_D3DFMT_D32 ? 0xFFFFFFFF : 0xFFFFFF);
    // Quantises z after clamping it to [0,1], rounding to nearest. Example: z = 0.25 on D16 gives
    // 0.25 * 65535 + 0.5 = 16384.25, which truncates to 16384.
    dq = !(z > 0) ? 0 : (z >= 1 ? max : K_ULONGLONG(z * double(max) + 0.5));
    if (!ModelPasses(rs[K_D3DRS_ZFUNC], dq, K_D3D9ReadDepth(sc.depth->view, K_UINT(x), K_UINT(y)))) return;
  }
  // The current colour starts as the diffuse colour, and temp starts as zero.
  float cur[4], temp[4] = {0, 0, 0, 0}, tf[4];
  std::copy(px.diffuse, px.diffuse + 4, cur);
  Dword(rs[K_D3DRS_TEXTUREFACTOR], tf);
  // At most two stages run. The first stage whose COLOROP is DISABLE ends the chain, so no later
  // stage runs.
  for (int s = 0; s < 2; ++s) {
    const K_DWORD* ts = st.stageStates[s];
    if (ts[K_D3DTSS_COLOROP] == K_D3DTOP_DISABLE) break;
    // With no texture bound, the stage reads (0,0,0,1).
    float tex[4] = {0, 0, 0, 1};
    if (sc.textures[s]) ModelSample(st, s, *sc.textures[s], px.u[s], px.v[s], tex);
    float a[3][4], b[3][4], res[4];
    // All three colour arguments and all three alpha arguments are read before the operation, and
    // they all see cur and temp as they stood before this stage.
    for (int k = 0; k < 3; ++k) {
      static const K_DWORD colourArgs[3] = {K_D3DTSS_COLORARG0, K_D3DTSS_COLORARG1, K_D3DTSS_COLORARG2};
      static const K_DWORD alphaArgs[3] = {K_D3DTSS_ALPHAARG0, K_D3DTSS_ALPHAARG1, K_D3DTSS_ALPHAARG2};
      Arg(ts[colourArgs[k]], px, cur, temp, tex, tf, a[k]);
      Arg(ts[alphaArgs[k]], px, cur, temp, tex, tf, b[k]);
    }
    // These alphas are taken before the stage writes. BLENDCURRENTALPHA therefore blends by the
    // previous stage's alpha, which for stage 0 is the diffuse alpha.
    float alphas[4] = {px.diffuse[3], tex[3], tf[3], cur[3]};
    // DOTPRODUCT3 reads arguments 1 and 2 as signed values around 0.5 and replicates the saturated
    // result into all four channels, so ALPHAOP is ignored.
    if (ts[K_D3DTSS_COLOROP] == K_D3DTOP_DOTPRODUCT3) {
      float d = 4.0f * ((a[1][0] - 0.5f) * (a[2][0] - 0.5f) + (a[1][1] - 0.5f) * (a[2][1] - 0.5f) +
                        (a[1][2] - 0.5f) * (a[2][2] - 0.5f));
      res[0] = res[1] = res[2] = res[3] = Sat(d);
    } else {
      // The alpha of colour argument 1 is passed for the MODULATEALPHA and MODULATEINVCOLOR
      // operations.
      for (int i = 0; i < 3; ++i) res[i] = Sat(Op(ts[K_D3DTSS_COLOROP], a[1][i], a[2][i], a[0][i], a[1][3], alphas));
      // A disabled alpha operation keeps the current alpha.
      res[3] = ts[K_D3DTSS_ALPHAOP] == K_D3DTOP_DISABLE
                   ? cur[3]
                   : Sat(Op(ts[K_D3DTSS_ALPHAOP], b[1][3], b[2][3], b[0][3], b[1][3], alphas));
    }
    // RESULTARG TEMP sends the result to temp and leaves cur unchanged for the next stage.
    std::copy(res, res + 4, ts[K_D3DTSS_RESULTARG] == K_D3DTA_TEMP ? temp : cur);
  }
  // Specular adds to colour only, saturated, and the alpha is left alone.
  if (rs[K_D3DRS_SPECULARENABLE])
    for (int i = 0; i < 3; ++i) cur[i] = Sat(cur[i] + px.specular[i]);
  if (rs[K_D3DRS_FOGENABLE]) {
    float fog[4];
    Dword(rs[K_D3DRS_FOGCOLOR], fog);
    // The fog factor is not clamped. A factor of 1 keeps the shaded colour and 0 gives the fog
    // colour.
    for (int i = 0; i < 3; ++i) cur[i] = px.fog * cur[i] + (1.0f - px.fog) * fog[i];
  }
  // The alpha test compares the alpha rounded to a byte with the low byte of ALPHAREF. Example: a
  // reference of 0x1FF compares against 255.
  if (rs[K_D3DRS_ALPHATESTENABLE] &&
      !ModelPasses(rs[K_D3DRS_ALPHAFUNC], Round(cur[3], 255), rs[K_D3DRS_ALPHAREF] & 255))
    return;
  // Depth is written only when both tests pass, and before the colour write.
  if (depthOn && rs[K_D3DRS_ZWRITEENABLE]) K_D3D9WriteDepth(sc.depth->view, K_UINT(x), K_UINT(y), dq);
  float dst[4], out[4];
  // The destination is read even without blending, because the write mask falls back to it.
  ModelRead(*sc.target, x, y, dst);
  if (rs[K_D3DRS_ALPHABLENDENABLE]) {
    float k[4], fs[4], fd[4];
    Dword(rs[K_D3DRS_BLENDFACTOR], k);
    Factor(rs[K_D3DRS_SRCBLEND], cur, dst, k, fs);
    Factor(rs[K_D3DRS_DESTBLEND], cur, dst, k, fd);
    for (int i = 0; i < 4; ++i) out[i] = Combine(rs[K_D3DRS_BLENDOP], cur[i], fs[i], dst[i], fd[i]);
    // With separate alpha, the colour channels keep the first pass, and only alpha is recomputed
    // from the alpha factors and operation.
    if (rs[K_D3DRS_SEPARATEALPHABLENDENABLE]) {
      Factor(rs[K_D3DRS_SRCBLENDALPHA], cur, dst, k, fs);
      Factor(rs[K_D3DRS_DESTBLENDALPHA], cur, dst, k, fd);
      out[3] = Combine(rs[K_D3DRS_BLENDOPALPHA], cur[3], fs[3], dst[3], fd[3]);
    }
  } else {
    std::copy(cur, cur + 4, out);
  }
  // Bit i of COLORWRITEENABLE guards RGBA channel i. Example: 0x5 writes red and blue, while green
  // and alpha keep the destination.
  for (int i = 0; i < 4; ++i)
    if (!(rs[K_D3DRS_COLORWRITEENABLE] & (1u << i))) out[i] = dst[i];
  // No saturation happens here. Fixed-point targets clamp in ModelWrite, and float targets keep
  // raw results such as ONE + DESTCOLOR sums above 1.
  ModelWrite(*sc.target, x, y, out);
}

// A half-open pixel rectangle: left and top are included, right and bottom are excluded.
struct Clip {
  int left, top, right, bottom;
};

// The drawable area is the viewport, trimmed to the target size and, when the scissor test is on,
// to the scissor rectangle. Example: viewport {3,2,15,40} with a 24x20 target gives 3,2 to 18,20.
// The scissor {0,4,16,13} then gives 3,4 to 16,13.
Clip ClipOf(const ModelScene& sc) {
  const K_D3D9PipelineState& st = *sc.st;
  Clip c = {int(st.viewport.X), int(st.viewport.Y), int(st.viewport.X + st.viewport.Width),
            int(st.viewport.Y + st.viewport.Height)};
  c.right = std::min(c.right, int(sc.target->view.width));
  c.bottom = std::min(c.bottom, int(sc.target->view.height));
  if (st.renderStates[K_D3DRS_SCISSORTESTENABLE]) {
    c.left = std::max(c.left, int(st.scissor.left));
    c.top = std::max(c.top, int(st.scissor.top));
    c.right = std::min(c.right, int(st.scissor.right));
    c.bottom = std::min(c.bottom, int(st.scissor.bottom));
  }
  return c;
}

// The vertex's attributes as the rules read them: colours byte / 255, fog from the specular alpha.
void VertexAttrs(const TLVertex& v, double out[11]) {
  // Layout of the output: 0-3 diffuse RGBA, 4-7 specular RGBA, 8 fog (the specular alpha), and
  // 9-10 the texture coordinate.
  float d[4], s[4];
  Dword(v.diffuse, d);
  Dword(v.specular, s);
  for (int i = 0; i < 4; ++i) out[i] = d[i], out[4 + i] = s[i];
  out[8] = s[3];
  out[9] = v.u;
  out[10] = v.v;
}

// With isFlat set, both colours come from the flat vertex, while fog and texture coordinates are
// still taken from the interpolated values.
void PixelFrom(const double* a, const TLVertex& flat, bool isFlat, ModelPixel& px) {
  float fd[4], fs[4];
  Dword(flat.diffuse, fd);
  Dword(flat.specular, fs);
  for (int i = 0; i < 4; ++i) {
    px.diffuse[i] = isFlat ? fd[i] : float(a[i]);
    px.specular[i] = isFlat ? fs[i] : float(a[4 + i]);
  }
  px.fog = float(a[8]);
  px.u[0] = px.u[1] = a[9];
  px.v[0] = px.v[1] = a[10];
}

// Steps one pixel at a time along the major axis. The first pixel index is ceil(m0 - 0.5) and the
// minor coordinate rounds the same way. Example: x from 2.5 to 14.5 covers pixels 2..13, and with
// lastPixel set it covers 2..14.
void ModelLine(const ModelScene& sc, const TLVertex& a, const TLVertex& b, const TLVertex& flat, bool lastPixel) {
  const K_D3D9PipelineState& st = *sc.st;
  Clip c = ClipOf(sc);
  double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
  // A 45-degree line, where both deltas are equal in size, steps along x.
  bool xMajor = std::fabs(dx) >= std::fabs(dy);
  double m0 = xMajor ? a.x : a.y, m1 = xMajor ? b.x : b.y, n0 = xMajor ? a.y : a.x;
  double dm = xMajor ? dx : dy, dn = xMajor ? dy : dx;
  // A zero-length line draws nothing.
  if (dm == 0) return;
  i64 start = i64(std::ceil(m0 - 0.5)), end = i64(std::ceil(m1 - 0.5)), step = dm > 0 ? 1 : -1;
  if (lastPixel) end += step;
  double va[11], vb[11], attr[11];
  VertexAttrs(a, va);
  VertexAttrs(b, vb);
  for (i64 m = start; m != end; m += step) {
    // t is the position of pixel index m along the line. It can fall outside [0,1], so attributes
    // use a clamped copy of it.
    double t = (double(m) - m0) / dm;
    i64 n = i64(std::ceil(n0 + t * dn - 0.5));
    i64 x = xMajor ? m : n, y = xMajor ? n : m;
    if (x < c.left || x >= c.right || y < c.top || y >= c.bottom) continue;
    double tc = std::clamp(t, 0.0, 1.0);
    // Perspective-correct weights: each end is scaled by its rhw, and the sum is then normalised
    // back to 1.
    double c0 = (1.0 - tc) * a.rhw, c1 = tc * b.rhw;
    for (int k = 0; k < 11; ++k) attr[k] = (c0 * va[k] + c1 * vb[k]) * (1.0 / (c0 + c1));
    ModelPixel px;
    PixelFrom(attr, flat, st.renderStates[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT, px);
    // Line depth is linear in screen space along tc, and only the constant DEPTHBIAS is added,
    // with no slope term.
    ModelShade(sc, int(x), int(y),
               double(a.z) + (double(b.z) - a.z) * tc + double(FloatBitsToFloat(st.renderStates[K_D3DRS_DEPTHBIAS])),
               px);
  }
}

// Vertex positions are snapped to 1/256 pixel and all edge tests use exact 64-bit integers.
// Example: x = 2.5 becomes 640. The vertices are taken by value so the winding swap below can
// reorder them locally.
void ModelTriangle(const ModelScene& sc, TLVertex v0, TLVertex v1, TLVertex v2, const TLVertex& flat) {
  const K_D3D9PipelineState& st = *sc.st;
  const K_DWORD* rs = st.renderStates;
  i64 X[3], Y[3];
  const TLVertex* in[3] = {&v0, &v1, &v2};
  for (int i = 0; i < 3; ++i) {
    X[i] = i64(std::floor(double(in[i]->x) * 256.0 + 0.5));
    Y[i] = i64(std::floor(double(in[i]->y) * 256.0 + 0.5));
  }
  // Twice the signed area, in (1/256 pixel)^2 units. Its sign gives the winding that the cull
  // modes test.
  i64 area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
  if (area == 0) return;
  if ((rs[K_D3DRS_CULLMODE] == K_D3DCULL_CW && area > 0) || (rs[K_D3DRS_CULLMODE] == K_D3DCULL_CCW && area < 0)) return;
  // Wireframe runs after culling and draws the three edges without their last pixels.
  if (rs[K_D3DRS_FILLMODE] == K_D3DFILL_WIREFRAME) {
    ModelLine(sc, v0, v1, flat, false);
    ModelLine(sc, v1, v2, flat, false);
    ModelLine(sc, v2, v0, flat, false);
    return;
  }
  // Reordering to a positive area makes every edge function non-negative inside. The swap keeps
  // v0, and it keeps the flat vertex, which is passed separately.
  if (area < 0) {
    std::swap(v1, v2);
    std::swap(X[1], X[2]);
    std::swap(Y[1], Y[2]);
    area = -area;
  }
  const TLVertex* v[3] = {&v0, &v1, &v2};
  double attrs[3][11];
  for (int i = 0; i < 3; ++i) VertexAttrs(*v[i], attrs[i]);
  double slope = 0.0;
  {
    // dz/dx and dz/dy of the screen-affine depth, for the slope-scaled bias.
    double zx = 0, zy = 0;
    // The gradient comes from the cross-product formula. Each vertex's depth is weighted by the
    // opposite edge's extent, and the 256 factor turns the 1/256 units of the area into per-pixel
    // rates.
    for (int k = 0; k < 3; ++k) {
      int i = (k + 1) % 3, j = (k + 2) % 3;
      zx += double(-256 * (Y[j] - Y[i])) * v[k]->z;
      zy += double(256 * (X[j] - X[i])) * v[k]->z;
    }
    // The slope used for the bias is the larger of |dz/dx| and |dz/dy|.
    slope = std::max(std::fabs(zx * (1.0 / double(area))), std::fabs(zy * (1.0 / double(area))));
  }
  // Equal rhw: every attribute on its plane through vertex 0.
  bool affine = v0.rhw == v1.rhw && v1.rhw == v2.rhw;
  // Per-pixel plane gradients of all 11 attributes. They are used only on the equal-rhw path.
  double slopeX[11], slopeY[11];
  for (int a = 0; a < 11; ++a) {
    double sx = 0, sy = 0;
    for (int k = 0; k < 3; ++k) {
      int i = (k + 1) % 3, j = (k + 2) % 3;
      sx += double(-256 * (Y[j] - Y[i])) * attrs[k][a];
      sy += double(256 * (X[j] - X[i])) * attrs[k][a];
    }
    slopeX[a] = sx * (1.0 / double(area));
    slopeY[a] = sy * (1.0 / double(area));
  }
  // One bias per triangle: the constant bias plus the slope scale times the slope. It is added to
  // every pixel's depth.
  double bias = FloatBitsToFloat(rs[K_D3DRS_DEPTHBIAS]) + FloatBitsToFloat(rs[K_D3DRS_SLOPESCALEDEPTHBIAS]) * slope;
  Clip c = ClipOf(sc);
  // Every pixel of the clip rectangle is tested against all three edges, with no bounding box.
  for (int y = c.top; y < c.bottom; ++y)
    for (int x = c.left; x < c.right; ++x) {
      i64 l[3];
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        int i = (k + 1) % 3, j = (k + 2) % 3;
        // The edge opposite vertex k is tested at the pixel's integer corner (x, y) in 1/256
        // units. Example: the quad's left edge at 2.5 includes column 3 but not column 2.
        i64 e = (X[j] - X[i]) * (256 * i64(y) - Y[i]) - (Y[j] - Y[i]) * (256 * i64(x) - X[i]);
        // Top-left fill rule: a sample exactly on a top or left edge is in (e >= 0 suffices),
        // while on other edges it needs e >= 1. A shared edge therefore belongs to just one of the
        // two triangles that share it.
        bool topLeft = (Y[j] == Y[i] && X[j] > X[i]) || Y[j] < Y[i];
        if (e < (topLeft ? 0 : 1)) inside = false;
        // l[k] is vertex k's barycentric weight times area, and the three values sum to area.
        l[k] = e;
      }
      if (!inside) continue;
      double attr[11];
      // Equal rhw: each attribute is vertex 0's value plus its gradients times the distance from
      // vertex 0.
      if (affine) {
        for (int k = 0; k < 11; ++k)
          attr[k] = (attrs[0][k] + slopeY[k] * (double(y) - double(Y[0]) / 256.0)) +
                    slopeX[k] * (double(x) - double(X[0]) / 256.0);
      } else {
        // Perspective-correct barycentrics: each weight is scaled by its vertex's rhw, and the sum
        // is then normalised.
        double cw[3] = {double(l[0]) * v0.rhw, double(l[1]) * v1.rhw, double(l[2]) * v2.rhw};
        double inv = 1.0 / (cw[0] + cw[1] + cw[2]);
        for (int k = 0; k < 11; ++k) attr[k] = (cw[0] * attrs[0][k] + cw[1] * attrs[1][k] + cw[2] * attrs[2][k]) * inv;
      }
      ModelPixel px;
      PixelFrom(attr, flat, rs[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT, px);
      // Depth always uses screen-linear barycentrics, without rhw.
      double z = (double(l[0]) * v0.z + double(l[1]) * v1.z + double(l[2]) * v2.z) * (1.0 / double(area));
      ModelShade(sc, x, y, z + bias, px);
    }
}

// Splits the vertices into primitives. The flat vertex is the first vertex of each list triangle,
// vertex i of strip triangle i, and the second vertex of each fan triangle. Odd strip triangles
// swap their first two vertices to keep a single winding. Trailing vertices that do not complete a
// primitive, and any other primitive type, draw nothing.
void ModelDraw(const ModelScene& sc, K_DWORD type, const std::vector<TLVertex>& v) {
  const K_DWORD* rs = sc.st->renderStates;
  size_t n = v.size();
  switch (type) {
    case K_D3DPT_TRIANGLELIST:
      for (size_t i = 0; i + 2 < n; i += 3) ModelTriangle(sc, v[i], v[i + 1], v[i + 2], v[i]);
      break;
    case K_D3DPT_TRIANGLESTRIP:
      for (size_t i = 0; i + 2 < n; ++i) {
        if (i & 1)
          ModelTriangle(sc, v[i + 1], v[i], v[i + 2], v[i]);
        else
          ModelTriangle(sc, v[i], v[i + 1], v[i + 2], v[i]);
      }
      break;
    case K_D3DPT_TRIANGLEFAN:
      for (size_t i = 0; i + 2 < n; ++i) ModelTriangle(sc, v[i + 1], v[i + 2], v[0], v[i + 1]);
      break;
    case K_D3DPT_LINELIST:
      // Line lists and strips honour LASTPIXEL, while wireframe edges never do.
      for (size_t i = 0; i + 1 < n; i += 2) ModelLine(sc, v[i], v[i + 1], v[i], rs[K_D3DRS_LASTPIXEL] != 0);
      break;
    case K_D3DPT_LINESTRIP:
      for (size_t i = 0; i + 1 < n; ++i) ModelLine(sc, v[i], v[i + 1], v[i], rs[K_D3DRS_LASTPIXEL] != 0);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The scene and the table.

constexpr int kWidth = 24, kHeight = 20;

// Two triangles of an engine quad (TL, TR, BL, BR, BL, TR at half-pixel edges, rhw 1), a perspective triangle that
// leaves the target on two sides, and a counter-clockwise one at a constant depth.
std::vector<TLVertex> SceneVertices() {
  // Twelve vertices: four triangles as a list, six lines as a list, eleven segments as a line
  // strip, and ten triangles as a strip or fan.
  return {
      {2.5f, 1.5f, 0.25f, 1.0f, 0xFFFF0000, 0x40102030, 0.0f, 0.0f},
      {14.5f, 1.5f, 0.25f, 1.0f, 0x8000FF00, 0x80302010, 1.0f, 0.0f},
      {2.5f, 9.5f, 0.75f, 1.0f, 0x400000FF, 0xC0000000, 0.0f, 1.0f},
      {14.5f, 9.5f, 0.75f, 1.0f, 0xFFFFFFFF, 0xFF0000FF, 1.0f, 1.0f},
      {2.5f, 9.5f, 0.75f, 1.0f, 0x400000FF, 0xC0000000, 0.0f, 1.0f},
      {14.5f, 1.5f, 0.25f, 1.0f, 0x8000FF00, 0x80302010, 1.0f, 0.0f},
      {-3.3f, 4.2f, 0.1f, 0.5f, 0xC0804020, 0x20FFFFFF, -1.3f, -0.7f},
      {26.7f, 11.9f, 0.5f, 1.0f, 0x30FF8000, 0x60000000, 2.2f, 0.4f},
      {9.1f, 22.6f, 0.9f, 2.0f, 0xF00080FF, 0xF0808080, 0.6f, 2.1f},
      {21.0f, 2.0f, 0.3f, 1.0f, 0xFF20A0C0, 0x00000000, 0.2f, 0.2f},
      {12.25f, 17.75f, 0.3f, 1.0f, 0x80C0A020, 0xFFFFFFFF, 0.9f, 0.1f},
      {23.0f, 15.0f, 0.3f, 1.0f, 0x10101010, 0x80808080, 0.5f, 0.9f},
  };
}

// One row of the table: a name, a state change applied after the default state, and the target,
// depth, primitive type and comparison settings.
struct PixelCase {
  std::string name;
  std::function<void(K_D3D9PipelineState&)> set;
  K_DWORD target = K_D3DFMT_A8R8G8B8;
  K_DWORD depth = 0;  // a depth format, or 0
  K_DWORD type = K_D3DPT_TRIANGLELIST;
  float tolerance = 0.0f;   // float targets: largest difference allowed per channel
  float depthFill = -1.0f;  // the depth buffer's start value, or random when negative
};

// Sets the colour and alpha operations with their arguments 1 and 2. Argument 0 and RESULTARG are
// left as they were.
void Stage(K_D3D9PipelineState& s, int stage, K_DWORD op, K_DWORD a1, K_DWORD a2, K_DWORD aop, K_DWORD b1, K_DWORD b2) {
  K_DWORD* t = s.stageStates[stage];
  t[K_D3DTSS_COLOROP] = op, t[K_D3DTSS_COLORARG1] = a1, t[K_D3DTSS_COLORARG2] = a2;
  t[K_D3DTSS_ALPHAOP] = aop, t[K_D3DTSS_ALPHAARG1] = b1, t[K_D3DTSS_ALPHAARG2] = b2;
}

// Turns blending on. Colour and alpha share these settings unless separate alpha blending is also
// enabled.
void Blend(K_D3D9PipelineState& s, K_DWORD src, K_DWORD dst, K_DWORD op) {
  s.renderStates[K_D3DRS_ALPHABLENDENABLE] = 1;
  s.renderStates[K_D3DRS_SRCBLEND] = src;
  s.renderStates[K_D3DRS_DESTBLEND] = dst;
  s.renderStates[K_D3DRS_BLENDOP] = op;
}

std::vector<PixelCase> Cases() {
  std::vector<PixelCase> cases;
  // The returned pointer is into the vector, so it stays valid only until the next add pushes a
  // new case.
  auto add = [&](std::string name, std::function<void(K_D3D9PipelineState&)> f) {
    PixelCase c;
    c.name = std::move(name);
    c.set = std::move(f);
    cases.push_back(c);
    return &cases.back();
  };
  add("defaults: modulate texture and diffuse, gouraud", [](K_D3D9PipelineState&) {});
  add("flat", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_SHADEMODE] = K_D3DSHADE_FLAT; });
  add("cull none", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE; });
  add("cull cw", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_CW; });
  add("viewport and scissor", [](K_D3D9PipelineState& s) {
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    s.viewport = {3, 2, 15, 40, 0.0f, 1.0f};
    s.scissor = {0, 4, 16, 13};
    s.renderStates[K_D3DRS_SCISSORTESTENABLE] = 1;
  });
  add("untextured diffuse", [](K_D3D9PipelineState& s) {
    Stage(s, 0, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE, K_D3DTA_CURRENT, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE, 0);
  });
  for (K_DWORD filter : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR})
    for (K_DWORD address : {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_BORDER,
                            K_D3DTADDRESS_MIRRORONCE})
      add("filter " + std::to_string(filter) + " address " + std::to_string(address), [=](K_D3D9PipelineState& s) {
        s.samplerStates[0][K_D3DSAMP_MAGFILTER] = s.samplerStates[0][K_D3DSAMP_MINFILTER] = filter;
        s.samplerStates[0][K_D3DSAMP_ADDRESSU] = address;
        // When U wraps, V mirrors, so each wrap case tests two modes at once.
        s.samplerStates[0][K_D3DSAMP_ADDRESSV] = address == K_D3DTADDRESS_WRAP ? K_D3DTADDRESS_MIRROR : address;
        s.samplerStates[0][K_D3DSAMP_BORDERCOLOR] = 0x80FF4020;
        s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
      });
  for (K_DWORD op : {K_D3DTOP_SELECTARG2, K_D3DTOP_MODULATE2X, K_D3DTOP_MODULATE4X, K_D3DTOP_ADD, K_D3DTOP_ADDSIGNED,
                     K_D3DTOP_ADDSIGNED2X, K_D3DTOP_SUBTRACT, K_D3DTOP_ADDSMOOTH, K_D3DTOP_BLENDDIFFUSEALPHA,
                     K_D3DTOP_BLENDTEXTUREALPHA, K_D3DTOP_BLENDFACTORALPHA, K_D3DTOP_BLENDCURRENTALPHA,
                     K_D3DTOP_BLENDTEXTUREALPHAPM, K_D3DTOP_MODULATEALPHA_ADDCOLOR, K_D3DTOP_MODULATEINVCOLOR_ADDALPHA,
                     K_D3DTOP_DOTPRODUCT3, K_D3DTOP_MULTIPLYADD, K_D3DTOP_LERP})
    add("colour operation " + std::to_string(op), [=](K_D3D9PipelineState& s) {
      s.renderStates[K_D3DRS_TEXTUREFACTOR] = 0x9060C030;
      // The alpha side uses the same operation, except for DOTPRODUCT3, which gets SELECTARG1.
      Stage(s, 0, op, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, op == K_D3DTOP_DOTPRODUCT3 ? K_D3DTOP_SELECTARG1 : op,
            K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE);
      // Argument 0 matters only for MULTIPLYADD and LERP.
      s.stageStates[0][K_D3DTSS_COLORARG0] = K_D3DTA_SPECULAR;
      s.stageStates[0][K_D3DTSS_ALPHAARG0] = K_D3DTA_TFACTOR;
    });
  add("modifiers, factor, temp and a second stage", [](K_D3D9PipelineState& s) {
    s.renderStates[K_D3DRS_TEXTUREFACTOR] = 0x4080C0F0;
    Stage(s, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE | K_D3DTA_COMPLEMENT, K_D3DTA_TFACTOR, K_D3DTOP_ADD,
          K_D3DTA_DIFFUSE | K_D3DTA_COMPLEMENT, K_D3DTA_TEXTURE);
    s.stageStates[0][K_D3DTSS_RESULTARG] = K_D3DTA_TEMP;
    Stage(s, 1, K_D3DTOP_MODULATEALPHA_ADDCOLOR, K_D3DTA_TEMP, K_D3DTA_TEXTURE | K_D3DTA_ALPHAREPLICATE,
          K_D3DTOP_MODULATE, K_D3DTA_TEMP, K_D3DTA_SPECULAR);
    // This matches the model, which feeds both stages the same coordinate set.
    s.stageStates[1][K_D3DTSS_TEXCOORDINDEX] = 0;
  });
  for (K_DWORD func :
       {K_D3DCMP_NEVER, K_D3DCMP_LESS, K_D3DCMP_EQUAL, K_D3DCMP_GREATER, K_D3DCMP_NOTEQUAL, K_D3DCMP_GREATEREQUAL})
    add("alpha test " + std::to_string(func), [=](K_D3D9PipelineState& s) {
      s.renderStates[K_D3DRS_ALPHATESTENABLE] = 1;
      s.renderStates[K_D3DRS_ALPHAFUNC] = func;
      s.renderStates[K_D3DRS_ALPHAREF] = func == K_D3DCMP_EQUAL ? 0x1FF : 0x80;  // only the low byte counts
      // Flat shading keeps the alphas at exact vertex bytes, so the EQUAL test against 255 can
      // pass.
      if (func == K_D3DCMP_EQUAL) s.renderStates[K_D3DRS_SHADEMODE] = K_D3DSHADE_FLAT;
      Stage(s, 0, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE, 0, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE, 0);
    });
  const K_DWORD factors[] = {K_D3DBLEND_ZERO,          K_D3DBLEND_ONE,          K_D3DBLEND_SRCCOLOR,
                             K_D3DBLEND_INVSRCCOLOR,   K_D3DBLEND_SRCALPHA,     K_D3DBLEND_INVSRCALPHA,
                             K_D3DBLEND_DESTALPHA,     K_D3DBLEND_INVDESTALPHA, K_D3DBLEND_DESTCOLOR,
                             K_D3DBLEND_INVDESTCOLOR,  K_D3DBLEND_SRCALPHASAT,  K_D3DBLEND_BLENDFACTOR,
                             K_D3DBLEND_INVBLENDFACTOR};
  for (size_t i = 0; i < sizeof factors / sizeof factors[0]; ++i) {
    // Pairs each source factor with another factor from the list and cycles the operation through
    // the values 1 to 5. Example: i = 0 pairs ZERO with factor 3, which is INVSRCCOLOR, under
    // operation 1.
    K_DWORD src = factors[i], dst = factors[(i * 5 + 3) % 13], op = K_DWORD(1 + i % 5);
    add("blend " + std::to_string(src) + " " + std::to_string(dst) + " op " + std::to_string(op),
        [=](K_D3D9PipelineState& s) {
          Blend(s, src, dst, op);
          s.renderStates[K_D3DRS_BLENDFACTOR] = 0x40C08020;
        });
  }
  add("separate alpha blending", [](K_D3D9PipelineState& s) {
    Blend(s, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD);
    s.renderStates[K_D3DRS_SEPARATEALPHABLENDENABLE] = 1;
    s.renderStates[K_D3DRS_SRCBLENDALPHA] = K_D3DBLEND_ONE;
    s.renderStates[K_D3DRS_DESTBLENDALPHA] = K_D3DBLEND_INVDESTALPHA;
    s.renderStates[K_D3DRS_BLENDOPALPHA] = K_D3DBLENDOP_REVSUBTRACT;
  });
  add("colour write mask", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_COLORWRITEENABLE] = 0x5; });
  add("specular and fog", [](K_D3D9PipelineState& s) {
    s.renderStates[K_D3DRS_SPECULARENABLE] = 1;
    s.renderStates[K_D3DRS_FOGENABLE] = 1;
    s.renderStates[K_D3DRS_FOGCOLOR] = 0xFF3366CC;
  });
  for (K_DWORD func : {K_D3DCMP_LESS, K_D3DCMP_LESSEQUAL, K_D3DCMP_GREATER, K_D3DCMP_EQUAL, K_D3DCMP_ALWAYS})
    for (K_DWORD format : {K_D3DFMT_D16, K_D3DFMT_D24X8, K_D3DFMT_D32}) {
      PixelCase* c =
          add("depth " + std::to_string(func) + " format " + std::to_string(format), [=](K_D3D9PipelineState& s) {
            s.renderStates[K_D3DRS_ZENABLE] = 1;
            s.renderStates[K_D3DRS_ZFUNC] = func;
            s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
            // The GREATER cases test depth without writing it.
            s.renderStates[K_D3DRS_ZWRITEENABLE] = func != K_D3DCMP_GREATER;
          });
      c->depth = format;
      if (func == K_D3DCMP_EQUAL) c->depthFill = 0.3f;  // the depth of the last triangle
    }
  PixelCase* biased = add("depth bias", [](K_D3D9PipelineState& s) {
    s.renderStates[K_D3DRS_ZENABLE] = 1;
    s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    // The bias states hold the bits of a float.
    s.renderStates[K_D3DRS_DEPTHBIAS] = FloatBits(-0.125f);
    s.renderStates[K_D3DRS_SLOPESCALEDEPTHBIAS] = FloatBits(2.0f);
  });
  biased->depth = K_D3DFMT_D16;
  for (K_DWORD type : {K_D3DPT_TRIANGLESTRIP, K_D3DPT_TRIANGLEFAN, K_D3DPT_LINELIST, K_D3DPT_LINESTRIP})
    add("primitive type " + std::to_string(type), [](K_D3D9PipelineState& s) {
      s.renderStates[K_D3DRS_CULLMODE] = K_D3DCULL_NONE;
    })->type = type;
  add("line list without last pixel", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_LASTPIXEL] = 0; })->type =
      K_D3DPT_LINELIST;
  add("wireframe", [](K_D3D9PipelineState& s) { s.renderStates[K_D3DRS_FILLMODE] = K_D3DFILL_WIREFRAME; });
  struct Target {
    K_DWORD format;
    float tolerance;
  } targets[] = {
      {K_D3DFMT_X8R8G8B8, 0}, {K_D3DFMT_R5G6B5, 0},   {K_D3DFMT_A1R5G5B5, 0},          {K_D3DFMT_A4R4G4B4, 0},
      {K_D3DFMT_A8, 0},       {K_D3DFMT_R32F, 1e-6f}, {K_D3DFMT_A32B32G32R32F, 1e-6f}, {K_D3DFMT_A16B16G16R16F, 1e-6f}};
  // Each target format is blended with ONE and DESTCOLOR, so reading and writing the destination
  // are both tested.
  for (const Target& t : targets) {
    PixelCase* c = add("target " + std::to_string(t.format) + " blended", [](K_D3D9PipelineState& s) {
      Blend(s, K_D3DBLEND_ONE, K_D3DBLEND_DESTCOLOR, K_D3DBLENDOP_ADD);
    });
    c->target = t.format;
    c->tolerance = t.tolerance;
  }
  return cases;
}

// Half-float targets start with values up to 4, other float targets with values up to 1.
float HalfOrFloatRange(K_DWORD format) { return format == K_D3DFMT_A16B16G16R16F ? 4.0f : 1.0f; }

// For each case: default state, both textures bound, the case's changes applied, a random target
// and depth buffer, then the model runs on copies and the pipeline on the originals, and the two
// are compared.
TEST(D3D9PixelModel, PixelsEqualTheModelForATableOfStates) {
  std::vector<TLVertex> scene = SceneVertices();
  Surface texture(K_D3DFMT_A8R8G8B8, 5, 3), texture2(K_D3DFMT_A8R8G8B8, 5, 3);
  texture.Randomize(101);
  texture2.Randomize(202);
  for (const PixelCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    K_D3D9PipelineState state;
    K_D3D9InitPipelineState(&state, kWidth, kHeight);
    state.fvf = kTLVertexFvf;
    BindTexture(state, 0, texture);
    BindTexture(state, 1, texture2);
    c.set(state);
    Surface target(c.target, kWidth, kHeight, 12);
    target.Randomize(303);
    if (c.target == K_D3DFMT_R32F || c.target == K_D3DFMT_A32B32G32R32F || c.target == K_D3DFMT_A16B16G16R16F) {
      // Float targets start from ordinary numbers (random bytes would be NaNs and huge values).
      std::mt19937 rng(5);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          float v[4];
          for (float& f : v) f = float(rng() % 1000) / 1000.0f * HalfOrFloatRange(c.target);
          K_D3D9WriteTexel(target.view, K_UINT(x), K_UINT(y), v);
        }
    }
    // A depth surface is always built, but it is passed to the model and the pipeline only when
    // the case names a format.
    Surface depth(c.depth ? c.depth : K_D3DFMT_D16, kWidth, kHeight);
    depth.Randomize(404);
    if (c.depthFill >= 0.0f) {
      K_RECT all = {0, 0, kWidth, kHeight};
      K_D3D9FillDepth(depth.view, all, c.depthFill);
    }
    // These copies are taken before drawing: the model draws into expected and expectedDepth, and
    // before is kept to detect whether anything changed.
    Surface expected = target, expectedDepth = depth, before = target;
    ModelScene model = {&state, {&texture, &texture2}, &expected, c.depth ? &expectedDepth : nullptr};
    // Only stages whose arguments read the texture sample it.
    ModelDraw(model, c.type, scene);

    // The primitive count for the scene's 12 vertices: 4 triangles in a list, 6 lines in a list,
    // 11 segments in a line strip, and 10 triangles in a strip or fan.
    K_UINT count = c.type == K_D3DPT_TRIANGLELIST ? K_UINT(scene.size() / 3)
                   : c.type == K_D3DPT_LINELIST   ? K_UINT(scene.size() / 2)
                   : c.type == K_D3DPT_LINESTRIP  ? K_UINT(scene.size() - 1)
                                                  : K_UINT(scene.size() - 2);
    K_D3D9DrawCall call = DrawOf(c.type, count, scene.data(), sizeof(TLVertex), K_UINT(scene.size()));
    ASSERT_EQ(K_D3D9DrawPrimitives(state, call, target.view, c.depth ? &depth.view : nullptr), K_D3D_OK);
    EXPECT_TRUE(target.GuardsIntact());
    K_D3D9FormatLayout layout;
    K_D3D9GetFormatLayout(c.target, &layout);
    // The case must draw something (only the alpha test that never passes draws nothing).
    int changed = 0;
    // Counts the rows in which any byte differs from the starting image.
    for (int y = 0; y < kHeight; ++y)
      changed += std::memcmp(before.Row(y), target.Row(y), K_SIZE_T(kWidth) * layout.blockBytes) != 0;
    // Only the case named "alpha test 1" may leave the target unchanged. The name must match the
    // string the alpha-test loop builds.
    EXPECT_EQ(changed == 0, c.name == "alpha test 1") << "rows changed: " << changed;
    if (c.tolerance == 0.0f) {
      // Fixed-point targets must match byte for byte, comparing whole texel blocks.
      EXPECT_EQ(FirstDifference(target, expected, int(layout.blockBytes)), "");
    } else {
      // Float targets are decoded through the codec and compared per channel within the case's
      // tolerance.
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          float a[4], b[4];
          K_D3D9ReadTexel(target.view, K_UINT(x), K_UINT(y), a);
          K_D3D9ReadTexel(expected.view, K_UINT(x), K_UINT(y), b);
          for (int i = 0; i < 4; ++i) ASSERT_NEAR(a[i], b[i], c.tolerance) << x << "," << y << " channel " << i;
        }
    }
    if (c.depth) {
      // Depth must match exactly, at 2 bytes per texel for D16 and 4 bytes for the other formats.
      EXPECT_EQ(FirstDifference(depth, expectedDepth, c.depth == K_D3DFMT_D16 ? 2 : 4), "");
    }
  }
}

}  // namespace
