// Graphics family: the pipeline's texture sampling (rules in KD3D9Pipeline.h): texel addressing, point and bilinear
// filtering of one level, the choice of levels in a mip chain, volume textures and cube maps, the level of detail,
// and the proof that the texels of an affine span step evenly (SteppedTexels, for the span kernels and the
// filter-shaped path). The shader executor samples through SampleForShader, which reads point-sampled and bilinear
// 32-bit ARGB levels four lanes at a time where it can (the same floats) and takes the per-pixel steps elsewhere.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {

const ByteUnits kByteUnit;

namespace {

void ReadAddressed(const SamplerConfig& s, const K_D3D9SurfaceView& level, i64 x, i64 y, float out[4]) {
  i64 ax = AddressTexel(x, level.width, s.addressU), ay = AddressTexel(y, level.height, s.addressV);
  if (ax < 0 || ay < 0) {
    for (int i = 0; i < 4; ++i) out[i] = s.border[i];
    return;
  }
  ReadTexel(level, K_UINT(ax), K_UINT(ay), out);
}

}  // namespace

void SampleLevel(const SamplerConfig& s, const K_D3D9SurfaceView& level, K_DWORD filter, double u, double v,
                 float out[4]) {
  if (filter == K_D3DTEXF_POINT || filter == K_D3DTEXF_NONE) {
    ReadAddressed(s, level, SnapTexel(TexelCoordinate(u, level.width)) >> 8,
                  SnapTexel(TexelCoordinate(v, level.height)) >> 8, out);
    return;
  }
  i64 fx = SnapTexel(TexelCoordinate(u, level.width) - 0.5), fy = SnapTexel(TexelCoordinate(v, level.height) - 0.5);
  i64 x0 = fx >> 8, y0 = fy >> 8;
  float wx1 = float(fx & 255), wy1 = float(fy & 255);
  float wx0 = 256.0f - wx1, wy0 = 256.0f - wy1;
  float t00[4], t10[4], t01[4], t11[4];
  ReadAddressed(s, level, x0, y0, t00);
  ReadAddressed(s, level, x0 + 1, y0, t10);
  ReadAddressed(s, level, x0, y0 + 1, t01);
  ReadAddressed(s, level, x0 + 1, y0 + 1, t11);
  for (int i = 0; i < 4; ++i)
    out[i] = ((t00[i] * wx0 + t10[i] * wx1) * wy0 + (t01[i] * wx0 + t11[i] * wx1) * wy1) / 65536.0f;
}

namespace {

// The level and filter choice of a mip chain: sampleLevel(level, filter, out) samples one level. lod: log2 of the
// screen footprint in level-0 texels (-infinity when unknown: magnification).
template <class LevelSampler>
void SampleChain(const SamplerConfig& s, double lod, const LevelSampler& sampleLevel, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  K_UINT last = t.levelCount - 1;
  K_UINT base = s.maxLevel < last ? s.maxLevel : last;
  lod += s.lodBias;
  if (!(lod > 0.0) || s.mipFilter == K_D3DTEXF_NONE) {
    sampleLevel(base, lod > 0.0 ? s.minFilter : s.magFilter, out);
    return;
  }
  if (s.mipFilter == K_D3DTEXF_POINT) {
    double level = std::floor(lod + 0.5);
    K_UINT l = level >= double(last) ? last : std::max(base, K_UINT(level));
    sampleLevel(l, s.minFilter, out);
    return;
  }
  double whole = std::floor(lod);
  float f1 = float(std::floor((lod - whole) * 256.0)), f0 = 256.0f - f1;
  K_UINT l0 = whole >= double(last) ? last : std::max(base, K_UINT(whole));
  K_UINT l1 = l0 + 1 > last ? last : l0 + 1;
  float a[4], b[4];
  sampleLevel(l0, s.minFilter, a);
  sampleLevel(l1, s.minFilter, b);
  for (int i = 0; i < 4; ++i) out[i] = (a[i] * f0 + b[i] * f1) / 256.0f;
}

void Sample(const SamplerConfig& s, double u, double v, double lod, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  SampleChain(
      s, lod, [&](K_UINT l, K_DWORD filter, float* texel) { SampleLevel(s, t.levels[l], filter, u, v, texel); }, out);
}

// Cube maps. The face is the direction's major axis (x on ties with y or z, then y on ties with z); each face maps
// the other two components to (sc / ma + 1) / 2 and (tc / ma + 1) / 2, ma = |major component|:
// +X: sc = -z, tc = -y; -X: sc = z, tc = -y; +Y: sc = x, tc = z; -Y: sc = x, tc = -z; +Z: sc = x, tc = -y;
// -Z: sc = -x, tc = -y. Texels are addressed with CLAMP inside the face; filters never cross to a neighbour face.
struct CubeAxes {
  int major, s, t;
  double majorSign, sSign, tSign;
};
constexpr CubeAxes kCubeAxes[6] = {{0, 2, 1, 1, -1, -1}, {0, 2, 1, -1, 1, -1}, {1, 0, 2, 1, 1, 1},
                                   {1, 0, 2, -1, 1, -1}, {2, 0, 1, 1, 1, -1},  {2, 0, 1, -1, -1, -1}};

int CubeFace(const double d[3]) {
  double ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  if (ax >= ay && ax >= az) return d[0] >= 0.0 ? 0 : 1;
  if (ay >= az) return d[1] >= 0.0 ? 2 : 3;
  return d[2] >= 0.0 ? 4 : 5;
}

// The face coordinates of a direction on `face` (also for a neighbour's direction on its pixel's face).
void CubeFaceCoordinates(int face, const double d[3], double* u, double* v) {
  const CubeAxes& a = kCubeAxes[face];
  double ma = a.majorSign * d[a.major];
  *u = (a.sSign * d[a.s] / ma + 1.0) * 0.5;
  *v = (a.tSign * d[a.t] / ma + 1.0) * 0.5;
}

// Volume textures: texel centres at (i + 0.5) / size on each axis, snapped as in 2D; POINT takes one texel, LINEAR
// the two slices floor(r) and floor(r) + 1 of r = w * depth - 0.5, each filtered as a 2D level, mixed with the
// 8-bit fraction of r: (a (256 - fz) + b fz) / 256. ADDRESSW addresses slices.
void SampleVolumeLevel(const SamplerConfig& s, K_UINT l, K_DWORD filter, double u, double v, double w,
                       float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  K_D3D9SurfaceView slice = t.levels[l];
  const K_BYTE* bits = slice.bits;
  i64 depth = t.depths[l];
  auto sampleSlice = [&](i64 z, float texel[4]) {
    i64 az = AddressTexel(z, depth, s.addressW);
    if (az < 0) {
      for (int i = 0; i < 4; ++i) texel[i] = s.border[i];
      return;
    }
    slice.bits = const_cast<K_BYTE*>(bits) + K_SIZE_T(az) * t.slicePitches[l];
    SampleLevel(s, slice, filter, u, v, texel);
  };
  if (filter == K_D3DTEXF_POINT || filter == K_D3DTEXF_NONE) {
    sampleSlice(SnapTexel(TexelCoordinate(w, K_UINT(depth))) >> 8, out);
    return;
  }
  i64 fz = SnapTexel(TexelCoordinate(w, K_UINT(depth)) - 0.5);
  float a[4], b[4];
  sampleSlice(fz >> 8, a);
  sampleSlice((fz >> 8) + 1, b);
  float w1 = float(fz & 255), w0 = 256.0f - w1;
  for (int i = 0; i < 4; ++i) out[i] = (a[i] * w0 + b[i] * w1) / 256.0f;
}

}  // namespace

// log2 of the longer of the two footprints (here to the neighbours nx and ny) measured in level-0 texels: over
// (u, v) for 2D, (u, v, w) for volumes and the face coordinates of the pixel's face for cube maps; -infinity
// when both are zero.
double LevelOfDetail3(const K_D3D9TextureBinding& t, const double c[3], const double nx[3], const double ny[3]) {
  const K_D3D9SurfaceView& l0 = t.levels[0];
  double w = l0.width, h = l0.height;
  double rho;
  if (t.kind == K_D3D9_TEXTURE_CUBE) {
    int face = CubeFace(c);
    double u, v, ux, vx, uy, vy;
    CubeFaceCoordinates(face, c, &u, &v);
    CubeFaceCoordinates(face, nx, &ux, &vx);
    CubeFaceCoordinates(face, ny, &uy, &vy);
    double dux = (ux - u) * w, dvx = (vx - v) * h, duy = (uy - u) * w, dvy = (vy - v) * h;
    rho = std::max(dux * dux + dvx * dvx, duy * duy + dvy * dvy);
    if (rho != rho) rho = INFINITY;  // a neighbour on the far side of the face: as far as it gets
  } else {
    double dux = (nx[0] - c[0]) * w, dvx = (nx[1] - c[1]) * h;
    double duy = (ny[0] - c[0]) * w, dvy = (ny[1] - c[1]) * h;
    double x2 = dux * dux + dvx * dvx, y2 = duy * duy + dvy * dvy;
    if (t.kind == K_D3D9_TEXTURE_VOLUME) {
      double d = t.depths[0], dwx = (nx[2] - c[2]) * d, dwy = (ny[2] - c[2]) * d;
      x2 += dwx * dwx;
      y2 += dwy * dwy;
    }
    rho = std::max(x2, y2);
  }
  if (!(rho > 0.0)) return -INFINITY;
  return 0.5 * std::log2(rho);
}

// Any kind of texture at coordinates c (u, v; u, v, w; or a cube direction).
void SampleAny(const SamplerConfig& s, const double c[3], double lod, float out[4]) {
  const K_D3D9TextureBinding& t = *s.texture;
  if (t.kind == K_D3D9_TEXTURE_2D) {
    Sample(s, c[0], c[1], lod, out);
  } else if (t.kind == K_D3D9_TEXTURE_VOLUME) {
    SampleChain(
        s, lod,
        [&](K_UINT l, K_DWORD filter, float* texel) { SampleVolumeLevel(s, l, filter, c[0], c[1], c[2], texel); },
        out);
  } else {
    int face = CubeFace(c);
    double u, v;
    CubeFaceCoordinates(face, c, &u, &v);
    SamplerConfig clamped = s;
    clamped.addressU = clamped.addressV = K_D3DTADDRESS_CLAMP;
    SampleChain(
        s, lod,
        [&](K_UINT l, K_DWORD filter, float* texel) {
          SampleLevel(clamped, t.faces[K_SIZE_T(face) * t.levelCount + l], filter, u, v, texel);
        },
        out);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Stepped texels along an affine span.

namespace {

// The rounding error of a * b (Dekker's product without a fused multiply-add): a * b = p + error exactly.
double ProductError(double a, double b, double p) {
  auto split = [](double v, double& high, double& low) {
    double c = 134217729.0 * v;  // 2^27 + 1
    high = c - (c - v);
    low = v - high;
  };
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

}  // namespace

// Whether the snapped texel coordinate of every pixel px = x0 + k of an affine span, as the per-pixel path computes
// it (floor(((row + slope (px - planeX)) size) 256 + 0.5)), equals first + step k. Exactly, the values are
// y0 + (slope size 256) k; when slope size 256 lies within eta of an integer step S and y0 lies further from an
// integer than the computation's rounding (a few units of 2^-53 of the magnitudes, bounded generously) plus
// eta k, no pixel's floor can differ from floor(y0) + S k. With coordinates rounded to float (`asFloat`), each
// pixel's value moves by at most half a float step of the largest magnitude, y0's too: twice both (a margin) is
// kept clear.
bool SteppedTexels(double row, double slope, double planeX, int x0, int x1, K_UINT size, bool asFloat, i64* first,
                   i64* step) {
  double scale = double(size) * 256.0;
  double c0 = row + slope * (double(x0) - planeX), c1 = row + slope * (double(x1) - planeX);
  double t0 = TexelCoordinate(asFloat ? double(float(c0)) : c0, size);
  double t1 = TexelCoordinate(asFloat ? double(float(c1)) : c1, size);
  if (!(std::fabs(t0) < 1e9) || !(std::fabs(t1) < 1e9) || !(std::fabs(slope) < 1e6)) return false;
  double rounding = asFloat ? 2.0 * std::max(std::fabs(t0), std::fabs(t1)) * 256.0 * 0x1p-23 : 0.0;
  double y0 = t0 * 256.0 + 0.5;
  double p = slope * scale;
  double s = std::floor(p + 0.5);
  double eta = std::fabs((p - s) + ProductError(slope, scale, p));
  double reach = std::max(std::fabs(double(x0) - planeX), std::fabs(double(x1) - planeX));
  double error = ((std::fabs(row) + std::fabs(slope) * reach) * scale + std::fabs(y0) + 1.0) * 1e-14;
  double below = y0 - std::floor(y0), distance = std::min(below, 1.0 - below);
  if (!(distance > 3.0 * error + rounding + eta * double(x1 - x0) + 1e-9)) return false;
  *first = i64(std::floor(y0));
  *step = i64(s);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// The shader executor's sampling through the device's samplers.

namespace {

// The binding kind a sampler declaration reads.
K_D3D9TextureKind BindingKindOf(KShaderTextureKind kind) {
  return kind == kShaderTextureCube ? K_D3D9_TEXTURE_CUBE
                                    : (kind == kShaderTextureVolume ? K_D3D9_TEXTURE_VOLUME : K_D3D9_TEXTURE_2D);
}

// Four lanes' texel indices along one axis of a level `size` texels long, as SnapTexel(TexelCoordinate(c, size)
// - offset) >> 8 computes them (offset 0 for point sampling, 0.5 for bilinear), with the 8 fractional bits in
// `fraction` when asked. The doubles are those of the scalar steps; the floor goes through 32-bit integers, so the
// lanes must lie within +-2^22 texels: false when one does not (the caller takes the scalar steps then).
inline bool SnappedTexels(const float* c, K_UINT size, double offset, __m128i* whole, __m128i* fraction) {
  const __m128 coords = _mm_loadu_ps(c);
  const __m128d scale = _mm_set1_pd(double(size)), limit = _mm_set1_pd(4194304.0);
  const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5), steps = _mm_set1_pd(256.0);
  __m128i snapped[2];
  for (int h = 0; h < 2; ++h) {
    __m128d t = _mm_mul_pd(_mm_cvtps_pd(h == 0 ? coords : _mm_movehl_ps(coords, coords)), scale);
    t = _mm_and_pd(t, _mm_cmpord_pd(t, t));  // NaN reads texel 0
    if (_mm_movemask_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, t), limit)) != 3) return false;
    const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(t, _mm_set1_pd(offset)), steps), half);
    const __m128i i = _mm_cvttpd_epi32(y);  // toward zero; one less where that rounded up
    const __m128i below = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(i), y));
    snapped[h] = _mm_add_epi32(i, _mm_shuffle_epi32(below, _MM_SHUFFLE(3, 3, 2, 0)));
  }
  const __m128i all = _mm_unpacklo_epi64(snapped[0], snapped[1]);
  *whole = _mm_srai_epi32(all, 8);
  if (fraction) *fraction = _mm_and_si128(all, _mm_set1_epi32(255));
  return true;
}

// AddressTexel of four lanes. Lanes that select the border colour read texel 0 and are added to *outside. Wrapping
// a size that is not a power of two and the mirrors take four-lane steps only when every lane lies inside the
// level (where they change nothing): false otherwise.
inline bool AddressBlock(__m128i i, K_UINT size, K_DWORD mode, __m128i* outside, __m128i* addressed) {
  const __m128i last = _mm_set1_epi32(int(size) - 1);
  if (mode == K_D3DTADDRESS_WRAP && (size & (size - 1)) == 0) {
    *addressed = _mm_and_si128(i, last);
    return true;
  }
  const __m128i below = _mm_cmplt_epi32(i, _mm_setzero_si128()), above = _mm_cmpgt_epi32(i, last);
  const __m128i out = _mm_or_si128(below, above);
  switch (mode) {
    case K_D3DTADDRESS_WRAP:
    case K_D3DTADDRESS_MIRROR:
    case K_D3DTADDRESS_MIRRORONCE:
      *addressed = i;
      return _mm_movemask_epi8(out) == 0;
    case K_D3DTADDRESS_BORDER:
      *outside = _mm_or_si128(*outside, out);
      *addressed = _mm_andnot_si128(out, i);
      return true;
    default:  // CLAMP
      *addressed = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(out, i));
      return true;
  }
}

// ReadTexel of four addressed texels of a 32-bit ARGB level, channel by channel (R, G, B, A), the border colour
// where `outside` is set: byte / 255 in float, as the table holds it.
inline void ReadBlock(const SamplerConfig& s, const K_D3D9SurfaceView& level, __m128i x, __m128i y, __m128i outside,
                      __m128 channel[4]) {
  alignas(16) std::int32_t xs[4], ys[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(xs), x);
  _mm_store_si128(reinterpret_cast<__m128i*>(ys), y);
  __m128i texel[4];
  for (int k = 0; k < 4; ++k) {
    std::int32_t value;
    std::memcpy(&value, level.bits + K_SIZE_T(ys[k]) * K_SIZE_T(level.pitch) + 4 * K_SIZE_T(xs[k]), 4);
    texel[k] = _mm_cvtsi32_si128(value);
  }
  const __m128i t = _mm_unpacklo_epi64(_mm_unpacklo_epi32(texel[0], texel[1]), _mm_unpacklo_epi32(texel[2], texel[3]));
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 scale = _mm_set1_ps(255.0f);
  channel[0] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(t, 16), byte)), scale);
  channel[1] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(t, 8), byte)), scale);
  channel[2] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(t, byte)), scale);
  channel[3] = level.format == K_D3DFMT_X8R8G8B8 ? _mm_set1_ps(1.0f)
                                                  : _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(t, 24)), scale);
  if (_mm_movemask_epi8(outside) == 0) return;
  const __m128 border = _mm_castsi128_ps(outside);
  for (int c = 0; c < 4; ++c)
    channel[c] = _mm_or_ps(_mm_and_ps(border, _mm_set1_ps(s.border[c])), _mm_andnot_ps(border, channel[c]));
}

// SampleLevel of four lanes (lane .. lane + 3 of the batch) on a 32-bit ARGB level with point or bilinear
// filtering: the same floats. False when a coordinate lies too far out for the four-lane steps.
bool SampleBlock32(const SamplerConfig& s, const K_D3D9SurfaceView& level, bool point, const KShaderSampleBatch& batch,
                   int lane, float (*out)[kShaderMaxLanes]) {
  __m128i x0, y0, fx, fy;
  if (!SnappedTexels(batch.coord[0] + lane, level.width, point ? 0.0 : 0.5, &x0, point ? nullptr : &fx) ||
      !SnappedTexels(batch.coord[1] + lane, level.height, point ? 0.0 : 0.5, &y0, point ? nullptr : &fy))
    return false;
  __m128 t00[4];
  __m128i outsideX0 = _mm_setzero_si128(), outsideY0 = _mm_setzero_si128(), ax0, ay0;
  if (!AddressBlock(x0, level.width, s.addressU, &outsideX0, &ax0) ||
      !AddressBlock(y0, level.height, s.addressV, &outsideY0, &ay0))
    return false;
  ReadBlock(s, level, ax0, ay0, _mm_or_si128(outsideX0, outsideY0), t00);
  if (point) {
    for (int c = 0; c < 4; ++c) _mm_storeu_ps(out[c] + lane, t00[c]);
    return true;
  }
  const __m128i one = _mm_set1_epi32(1);
  __m128i outsideX1 = _mm_setzero_si128(), outsideY1 = _mm_setzero_si128(), ax1, ay1;
  if (!AddressBlock(_mm_add_epi32(x0, one), level.width, s.addressU, &outsideX1, &ax1) ||
      !AddressBlock(_mm_add_epi32(y0, one), level.height, s.addressV, &outsideY1, &ay1))
    return false;
  __m128 t10[4], t01[4], t11[4];
  ReadBlock(s, level, ax1, ay0, _mm_or_si128(outsideX1, outsideY0), t10);
  ReadBlock(s, level, ax0, ay1, _mm_or_si128(outsideX0, outsideY1), t01);
  ReadBlock(s, level, ax1, ay1, _mm_or_si128(outsideX1, outsideY1), t11);
  const __m128 full = _mm_set1_ps(256.0f);
  const __m128 wx1 = _mm_cvtepi32_ps(fx), wy1 = _mm_cvtepi32_ps(fy);
  const __m128 wx0 = _mm_sub_ps(full, wx1), wy0 = _mm_sub_ps(full, wy1);
  for (int c = 0; c < 4; ++c) {
    const __m128 top = _mm_add_ps(_mm_mul_ps(t00[c], wx0), _mm_mul_ps(t10[c], wx1));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(t01[c], wx0), _mm_mul_ps(t11[c], wx1));
    _mm_storeu_ps(out[c] + lane,
                  _mm_div_ps(_mm_add_ps(_mm_mul_ps(top, wy0), _mm_mul_ps(bottom, wy1)), _mm_set1_ps(65536.0f)));
  }
  return true;
}

// Whether the lanes of a level may go four at a time through SampleBlock32 (which still leaves partial blocks and
// far coordinates to the lane-by-lane steps): 32-bit ARGB, the texels of 2D drawing, with the fast paths on.
bool SamplesInBlocks(const ShaderSamplerContext& ctx, const K_D3D9SurfaceView& level) {
  return ctx.direct && (level.format == K_D3DFMT_A8R8G8B8 || level.format == K_D3DFMT_X8R8G8B8);
}

// One level, one filter: what Sample does at a level of detail of minus infinity, lane by lane.
void SampleOneLevel(const ShaderSamplerContext& ctx, const SamplerConfig& sc, const KShaderSampleBatch& batch,
                    float out[4][kShaderMaxLanes]) {
  const K_D3D9TextureBinding& t = *sc.texture;
  K_UINT last = t.levelCount - 1;
  const K_D3D9SurfaceView& level = t.levels[sc.maxLevel < last ? sc.maxLevel : last];
  const bool point = sc.magFilter == K_D3DTEXF_POINT || sc.magFilter == K_D3DTEXF_NONE;
  const bool blocks = SamplesInBlocks(ctx, level);
  for (int lane = 0; lane < kShaderMaxLanes; lane += 4) {
    const unsigned lanes = (batch.laneMask >> lane) & 0xFu;
    if (lanes == 0) continue;
    if (blocks && lanes == 0xFu && SampleBlock32(sc, level, point, batch, lane, out)) continue;
    for (int k = lane; k < lane + 4; ++k) {
      if (!((lanes >> (k - lane)) & 1u)) continue;
      float texel[4];
      SampleLevel(sc, level, sc.magFilter, batch.coord[0][k], batch.coord[1][k], texel);
      for (int c = 0; c < 4; ++c) out[c][k] = texel[c];
    }
  }
}

}  // namespace

// A sampler without a texture of the declared kind reads 0, 0, 0, 1.
void SampleForShader(void* context, const KShaderSampleBatch& batch, float out[4][kShaderMaxLanes]) {
  const auto& ctx = *static_cast<const ShaderSamplerContext*>(context);
  const SamplerConfig* sc = batch.sampler >= 0 && batch.sampler < ctx.count ? &ctx.samplers[batch.sampler] : nullptr;
  bool usable = sc != nullptr && sc->texture != nullptr && sc->texture->kind == BindingKindOf(batch.kind);
  bool flat = usable && sc->texture->kind == K_D3D9_TEXTURE_2D;
  if (flat && batch.mode == kShaderLodFromGradients && !sc->needsLod) {
    SampleOneLevel(ctx, *sc, batch, out);
    return;
  }
  for (int lane = 0; lane < kShaderMaxLanes; ++lane) {
    if (!((batch.laneMask >> lane) & 1u)) continue;
    float texel[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (usable) {
      double lod = -INFINITY;
      const double c[3] = {batch.coord[0][lane], batch.coord[1][lane], batch.coord[2][lane]};
      if (batch.mode == kShaderLodExplicit) {
        lod = batch.lod[lane];
      } else if (sc->needsLod && flat) {
        const K_D3D9SurfaceView& l0 = sc->texture->levels[0];
        const float dx[3] = {batch.ddx[0][lane], batch.ddx[1][lane], 0.0f};
        const float dy[3] = {batch.ddy[0][lane], batch.ddy[1][lane], 0.0f};
        lod = double(KShaderLodFromGradients(dx, dy, float(l0.width), float(l0.height), 1.0f)) + batch.lod[lane];
      } else if (sc->needsLod) {  // volumes and cube maps: the footprint to the quad's neighbours
        double nx[3], ny[3];
        for (int k = 0; k < 3; ++k) {
          nx[k] = c[k] + double(batch.ddx[k][lane]);
          ny[k] = c[k] + double(batch.ddy[k][lane]);
        }
        lod = LevelOfDetail3(*sc->texture, c, nx, ny) + batch.lod[lane];
      }
      SampleAny(*sc, c, lod, texel);
    }
    for (int c = 0; c < 4; ++c) out[c][lane] = texel[c];
  }
}

}  // namespace kd3d9
