// Graphics family: the pipeline's pixel shaders over whole 2x2 quads (rules in KD3D9Pipeline.h): the quads of each
// triangle with their inputs from the attribute planes or the 1/w rule, the shader run by its translated kernels or
// (fast paths off) the reference interpreter, then each covered pixel's fog, alpha test, depth, stencil and blending
// into its targets; draws of one 32-bit ARGB target with no depth work (ResolvesToArgb32) resolve a quad at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Platform/Graphics/KD3D9PipelineShaded.h"

namespace kd3d9 {

KShaderMachine* ThreadMachine() {
  struct Holder {
    KShaderMachine* machine = nullptr;
    ~Holder() {
      if (machine) KShaderDestroyMachine(machine);
    }
  };
  thread_local Holder holder;
  if (!holder.machine) holder.machine = KShaderCreateMachine();
  return holder.machine;
}

namespace {

// Fog, alpha test, depth and blending of one pixel a pixel shader coloured.
void ResolveShadedPixel(const DrawConfig& dc, const KShaderPixelQuads& quads, int lane, int px, int py, double z,
                        float fog) {
  const KShaderProgramInfo& info = *dc.psInfo;
  float colour[kShaderColorOutputs][4];
  for (int r = 0; r < kShaderColorOutputs; ++r)
    for (int c = 0; c < 4; ++c) colour[r][c] = quads.color[r][c][lane];
  if (dc.shaderFog)
    for (int i = 0; i < 3; ++i) colour[0][i] = fog * colour[0][i] + (1.0f - fog) * dc.fogColor[i];
  if (dc.alphaTest && !Compare(dc.alphaFunc, UnitToByte(colour[0][3]), dc.alphaRef)) return;
  K_ULONGLONG depthValue = 0;
  if (dc.hasDepth && (dc.depthTest || dc.depthWrite)) {
    if (info.writesDepth) {
      double d = quads.depth[lane];
      z = d > 0.0 ? (d < 1.0 ? d : 1.0) : 0.0;
    }
    depthValue = K_D3D9QuantizeDepth(dc.depth.format, z);
  }
  if (dc.stencil) {
    if (!StencilAndDepth(dc, px, py, depthValue, quads.face < 0.0f)) return;
  } else if (dc.hasDepth && (dc.depthTest || dc.depthWrite)) {
    if (dc.depthTest && !Compare(dc.depthFunc, depthValue, K_D3D9ReadDepth(dc.depth, K_UINT(px), K_UINT(py)))) return;
    if (dc.depthWrite) K_D3D9WriteDepth(dc.depth, K_UINT(px), K_UINT(py), depthValue);
  }
  for (int r = 0; r < kShaderColorOutputs; ++r)
    if (((info.colorOutputsWritten >> r) & 1u) && dc.targets[r].bits)
      BlendAndWriteTo(dc, dc.targets[r], dc.targetMasks[r], px, py, colour[r]);
}

// Whether the shaded pixels of a draw may take ResolveArgb32Quad: oC0 into one 32-bit ARGB target written whole, with
// no blending or the sprite blend, no fog and no depth work (the alpha test may be on); other outputs unbound.
bool ResolvesToArgb32(const DrawConfig& dc) {
  const KShaderProgramInfo& info = *dc.psInfo;
  for (int r = 1; r < kShaderColorOutputs; ++r)
    if (((info.colorOutputsWritten >> r) & 1u) && dc.targets[r].bits) return false;
  const K_DWORD format = dc.targets[0].format;
  return (info.colorOutputsWritten & 1u) && dc.targets[0].bits &&
         (format == K_D3DFMT_A8R8G8B8 || format == K_D3DFMT_X8R8G8B8) && dc.targetMasks[0] == 0xF &&
         !dc.shaderFog && !(dc.hasDepth && (dc.depthTest || dc.depthWrite)) && !dc.stencil &&
         (!dc.blend || dc.blendKind == kBlendSourceAlpha);
}

// UnitToByte of four floats: 0 at or below 0 (and NaN), 255 at or above 1, else v * 255 + 0.5 truncated.
inline __m128i UnitsToBytes(__m128 v) {
  const __m128i scaled = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
  const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps()));
  const __m128i full = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(1.0f)));
  return _mm_or_si128(_mm_and_si128(full, _mm_set1_epi32(255)),
                      _mm_andnot_si128(full, _mm_and_si128(positive, scaled)));
}

// ResolveShadedPixel for the draws ResolvesToArgb32 admits, the four pixels of quad q at (x, y) at once, one float
// row per channel (pixels: bits of `pixels`, k = 0 top-left .. 3 bottom-right): the same values, as each channel's
// arithmetic is unchanged.
inline void ResolveArgb32Quad(const DrawConfig& dc, const KShaderPixelQuads& quads, int q, int x, int y,
                              unsigned pixels) {
  const int lane = 4 * q;
  __m128 v[4];  // R, G, B, A
  for (int c = 0; c < 4; ++c) v[c] = _mm_loadu_ps(quads.color[0][c] + lane);
  const __m128 alpha = v[3];
  if (dc.alphaTest) {
    alignas(16) std::int32_t a[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), UnitsToBytes(alpha));
    for (int k = 0; k < 4; ++k)
      if (!Compare(dc.alphaFunc, K_ULONGLONG(a[k]), dc.alphaRef)) pixels &= ~(1u << k);
  }
  if (pixels == 0) return;
  const K_D3D9SurfaceView& target = dc.targets[0];
  auto at = [&](int k) {
    return target.bits + K_SIZE_T(y + (k >> 1)) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x + (k & 1));
  };
  if (dc.blend) {
    __m128i rows[2];  // the covered pixels of each row, two at once where both are
    for (int r = 0; r < 2; ++r) {
      const unsigned two = (pixels >> (2 * r)) & 3u;
      std::int32_t one = 0;
      if (two == 3u) {
        rows[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(2 * r)));
        continue;
      }
      if (two) std::memcpy(&one, at(2 * r + (two >> 1)), 4);
      rows[r] = _mm_cvtsi32_si128(one);
      if (two == 2u) rows[r] = _mm_slli_si128(rows[r], 4);
    }
    const __m128i d = _mm_unpacklo_epi64(rows[0], rows[1]), byte = _mm_set1_epi32(0xFF);
    const __m128 scale = _mm_set1_ps(255.0f);  // byte / 255, as the codec reads
    const __m128 dst[4] = {_mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, 16), byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(d, 8), byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(d, byte)), scale),
                           _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(d, 24)), scale)};
    const __m128 fd = _mm_sub_ps(_mm_set1_ps(1.0f), alpha);
    for (int c = 0; c < 4; ++c) v[c] = _mm_add_ps(_mm_mul_ps(v[c], alpha), _mm_mul_ps(dst[c], fd));
  }
  __m128i packed = _mm_or_si128(_mm_or_si128(UnitsToBytes(v[2]), _mm_slli_epi32(UnitsToBytes(v[1]), 8)),
                                _mm_or_si128(_mm_slli_epi32(UnitsToBytes(v[0]), 16),
                                             _mm_slli_epi32(UnitsToBytes(v[3]), 24)));
  if (target.format == K_D3DFMT_X8R8G8B8) packed = _mm_or_si128(packed, _mm_set1_epi32(int(0xFF000000u)));
  for (int r = 0; r < 2; ++r) {
    const unsigned two = (pixels >> (2 * r)) & 3u;
    const __m128i row = r == 0 ? packed : _mm_unpackhi_epi64(packed, packed);
    if (two == 3u) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at(2 * r)), row);
    } else if (two) {
      const std::int32_t one = _mm_cvtsi128_si32(two == 2u ? _mm_srli_si128(row, 4) : row);
      std::memcpy(at(2 * r + (two >> 1)), &one, 4);
    }
  }
}

}  // namespace

PixelShaderRun::PixelShaderRun(const DrawConfig& config, KShaderMachine* m)
    : dc(&config),
      machine(m),
      samplerContext{config.shaderSamplers, int(K_D3D9_PIPELINE_SAMPLERS), config.shaderKernels},
      count(0),
      argb32(config.shaderKernels && ResolvesToArgb32(config)) {
  sampler = KShaderSampler{&samplerContext, SampleForShader};
  for (int j = 0; j < config.attrListCount; ++j) {
    const int a = config.attrList[j];
    attrLanes[j] = a < kAttrShaderFog ? quads.input[a >> 2][a & 3] : fog;
  }
  if (config.shaderKernels)  // SampleForShader reads a sampler's gradients only to choose its level
    for (int s = 0; s < int(K_D3D9_PIPELINE_SAMPLERS); ++s)
      if (!config.shaderSamplers[s].needsLod) sampler.withoutGradients |= 1u << s;
}

void PixelShaderRun::Flush() {
  if (count == 0) return;
  quads.quadCount = count;
  quads.killed = 0;
  if (argb32) {  // the target's bytes are on their way while the shader runs
    const K_D3D9SurfaceView& target = dc->targets[0];
    for (int q = 0; q < count; ++q)
      for (int r = 0; r < 2; ++r)
        if ((covered[q] >> (2 * r)) & 3u)
          _mm_prefetch(reinterpret_cast<const char*>(target.bits + K_SIZE_T(qy[q] + r) * K_SIZE_T(target.pitch) +
                                                     4 * K_SIZE_T(qx[q])),
                       _MM_HINT_T0);
  }
  if (dc->shaderKernels) {
    KShaderRunPixelQuads(*dc->pixelShader, *dc->state->pixelConstants, &sampler, *machine, quads);
  } else {
    KShaderRunPixelQuadsInterpreted(*dc->pixelShader, *dc->state->pixelConstants, &sampler, *machine, quads);
  }
  for (int q = 0; q < count; ++q) {
    const unsigned pixels = covered[q] & ~(quads.killed >> (4 * q)) & 0xFu;
    if (argb32) {
      if (pixels) ResolveArgb32Quad(*dc, quads, q, qx[q], qy[q], pixels);
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      const int lane = 4 * q + k;
      if ((pixels >> k) & 1u)
        ResolveShadedPixel(*dc, quads, lane, qx[q] + (k & 1), qy[q] + (k >> 1), z[lane], fog[lane]);
    }
  }
  count = 0;
}

void RasterTriangleShaded(const DrawConfig& dc, PixelShaderRun& run, const Prim& p, const float* arena,
                          const double* planeArena, const Band& band) {
  const double* planes = p.affine ? planeArena + p.planes : nullptr;
  const float* v0 = arena + p.attrs;
  const float* v1 = v0 + dc.attrCount;
  const float* v2 = v1 + dc.attrCount;
  double attr[kAttrCount] = {};
  double rowBase[2][kAttrCount];
  PlaneRows pairs;
  if (planes)
    for (int k = 0; k < dc.attrListCount; ++k) pairs.slope[k] = _mm_set1_pd(planes[2 * dc.attrList[k]]);
  run.quads.face = p.face;
  bool needZ = dc.hasDepth && (dc.depthTest || dc.depthWrite) && !dc.psInfo->writesDepth;
  double bias = dc.depthBias + dc.slopeBias * std::max(std::fabs(p.dzdx), std::fabs(p.dzdy));
  // Both rows of a quad lie in one band (quads and band blocks start at even rows).
  for (int qy = band.NextOwned(p.minY & ~1); qy <= p.maxY; qy = band.NextOwned(qy + 2)) {
    i64 e[2][3], lo[2], hi[2];
    bool rows[2];
    i64 first = 0, last = -1;
    for (int r = 0; r < 2; ++r) {
      int py = qy + r;
      rows[r] = RowSpan(p, py, e[r], &lo[r], &hi[r]) && py >= p.minY && py <= p.maxY;
      if (!rows[r]) continue;
      first = last < first ? lo[r] : std::min(first, lo[r]);
      last = std::max(last, hi[r]);
    }
    if (last < first) continue;
    if (planes) {  // each attribute's value at the rows' x = planeX, as InterpolatePlanes computes it
      for (int r = 0; r < 2; ++r)
        for (int k = 0; k < dc.attrListCount; ++k) {
          int a = dc.attrList[k];
          rowBase[r][a] = PlaneRow(planes, v0, a, double(qy + r) - p.planeY);
        }
      if (dc.shaderKernels)
        for (int k = 0; k < dc.attrListCount; ++k) {
          const int a = dc.attrList[k];
          pairs.top[k] = _mm_set1_pd(rowBase[0][a]);
          pairs.bottom[k] = _mm_set1_pd(rowBase[1][a]);
        }
    }
    for (i64 qx = first & ~i64(1); qx <= last; qx += 2) {
      unsigned mask = 0;
      for (int k = 0; k < 4; ++k) {
        int r = k >> 1;
        i64 px = qx + (k & 1);
        if (rows[r] && px >= lo[r] && px <= hi[r]) mask |= 1u << k;
      }
      if (mask == 0) continue;
      if (planes && dc.shaderKernels) {  // (the reference path goes lane by lane)
        run.SetQuadFromPlanes(p, pairs, int(qx), qy);
        if (needZ)
          for (int k = 0; k < 4; ++k) {
            const i64* er = e[k >> 1];
            i64 px = qx + (k & 1);
            i64 l0 = er[0] + p.a[0] * px, l1 = er[1] + p.a[1] * px, l2 = er[2] + p.a[2] * px;
            run.z[4 * run.count + k] =
                (double(l0) * p.z[0] + double(l1) * p.z[1] + double(l2) * p.z[2]) * p.invArea + bias;
          }
        run.EndQuad(int(qx), qy, mask);
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        const i64* er = e[k >> 1];
        i64 px = qx + (k & 1);
        int py = qy + (k >> 1);
        i64 l0 = er[0] + p.a[0] * px, l1 = er[1] + p.a[1] * px, l2 = er[2] + p.a[2] * px;
        if (planes) {
          const double* base = rowBase[k >> 1];
          double dx = double(px) - p.planeX;
          for (int j = 0; j < dc.attrListCount; ++j) {
            int a = dc.attrList[j];
            attr[a] = base[a] + planes[2 * a] * dx;
          }
        } else {
          Interpolate(dc, v0, v1, v2, double(l0) * p.q[0], double(l1) * p.q[1], double(l2) * p.q[2], attr);
        }
        double z = needZ ? (double(l0) * p.z[0] + double(l1) * p.z[1] + double(l2) * p.z[2]) * p.invArea + bias : 0.0;
        run.SetLane(p, 4 * run.count + k, attr, int(px), py, z);
      }
      run.EndQuad(int(qx), qy, mask);
    }
  }
  run.Flush();
}

}  // namespace kd3d9
