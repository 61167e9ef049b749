// Graphics family: filter-shaped pixel shaders drawn row by row (rules in KD3D9FilterShaped.h; the files of the path
// in KD3D9FilterShapedInternal.h). This file is the executor: it says which draws the path takes, sets up their
// triangles, and runs the plan (KD3D9FilterShapedPlan.cpp) over their rows.
//
// Image filters draw one screen-aligned quad whose pixel shader reads a few texels at fixed offsets from one
// interpolated coordinate and combines them arithmetically. The general path runs such a shader over 2x2 quads,
// sampling each lane through doubles; here a draw of that shape runs over rows of pixels instead: the inputs come
// from the same attribute planes, the program runs on the spans of several rows at once, four or eight pixels at a
// time (the operations of the executor's kernels, in the same order, without fused multiply-adds), and the texels
// come from a copy of the sampled level converted to floats once per draw (along a sprite's row, by a texel step
// proven exact for the whole row). Every step computes the floats the general path computes, so the bytes written
// are the same (tests compare the two over a table of programs and states).
#include "Platform/Graphics/KD3D9FilterShaped.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/Graphics/KD3D9FilterShapedInternal.h"
#include "Platform/Graphics/KD3D9RowBlend.h"
#include "Platform/Graphics/KD3D9RowInputs.h"
#include "Platform/Graphics/KD3D9TriangleSetup.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9::filtershaped {
namespace {

constexpr double kGuard = 1048576.0;     // the rasteriser's guard band: beyond it triangles are clipped
constexpr int kMaxTriangles = 2048;      // more goes the general way (the triangles are kept for the draw)
constexpr int kBandRows = 16;            // rows of one band block, as the rasteriser interleaves them
// Rows of one item of a draw's rows: a thread ending its last item leaves the others waiting for at most that.
constexpr int kItemRows = 8;

std::atomic<K_ULONGLONG> gDrawCount{0};

// ---------------------------------------------------------------------------------------------------------------
// Triangles: the pipeline's set-up (KD3D9TriangleSetup.h), for pre-transformed affine triangles inside the guard
// band, with the planes of the inputs the plan reads.

struct Triangle : TriangleSetup {
  // For each of the plan's step attributes that does not change down the triangle: whether every pixel of
  // minX .. maxX snaps to stepFirst + stepStep (x - minX), on every row (SteppedTexels).
  bool stepKnown[2];
  i64 stepFirst[2], stepStep[2];
  double v0[4 * kShaderPixelInputs];          // vertex 0's inputs
  double slopeX[4 * kShaderPixelInputs];      // per input component: change along x and along y
  double slopeY[4 * kShaderPixelInputs];
};

struct ScreenVertex {
  double p[4];
  float in[4 * kShaderPixelInputs];
};

// False when the triangle draws nothing.
bool SetUp(const ScreenVertex* const v[3], K_DWORD cull, const ClipRect& clip, const Plan& plan, Triangle* t) {
  const double x[3] = {v[0]->p[0], v[1]->p[0], v[2]->p[0]}, y[3] = {v[0]->p[1], v[1]->p[1], v[2]->p[1]};
  if (!OrientTriangle(x, y, cull, t) || !SetUpEdges(clip, t)) return false;
  const ScreenVertex* s[3] = {v[t->order[0]], v[t->order[1]], v[t->order[2]]};
  for (int slot = 0; slot < kShaderPixelInputs; ++slot) {
    if (plan.inputSlots[slot] < 0) continue;
    for (int c = 0; c < 4; ++c) {
      const int a = 4 * slot + c;
      const double a0 = s[0]->in[a], a1 = s[1]->in[a], a2 = s[2]->in[a];
      t->v0[a] = a0;
      PlaneSlopes(*t, a0, a1, a2, &t->slopeX[a], &t->slopeY[a]);
    }
  }
  // A coordinate that does not change down the triangle starts every row at v0 (but for the sign of a zero,
  // which snaps alike): one proof over the widest row serves them all.
  for (int k = 0; k < 2; ++k) {
    const int a = plan.stepAttribute[k];
    t->stepKnown[k] = a >= 0 && t->slopeY[a] == 0.0 && t->slopeX[a] != 0.0 &&
                      SteppedTexels(t->v0[a], t->slopeX[a], t->planeX, t->minX, t->maxX, plan.stepSize[k], true,
                                    &t->stepFirst[k], &t->stepStep[k]);
  }
  return true;
}

struct Draw {
  const Plan* plan;
  std::vector<Triangle> triangles;
  K_D3D9SurfaceView target;
  bool blend;  // one times the source plus zero times the target
  bool tested;  // 32-bit target under an alpha test or another blend: KD3D9RowBlend.cpp writes it
  K_D3D9RowBlend write;
};

// The inputs of pixels x .. x + n - 1 of row py into lanes at .. at + n - 1: SetQuadFromPlanes' values (blocks
// of four lanes from `at`, so up to three lanes past the last take values too). An attribute that does not change
// along the row (a sprite's one colour) and is not zero is its value on every lane: adding a zero step to it
// changes no bit.
void SetInputs(Machine& m, const Plan& plan, const Triangle& t, int x, int py, int at, int n,
               bool withoutCoordinates = false) {
  const double dy = double(py) - t.planeY;
  for (int i = 0; i < plan.readCount; ++i) {
    const int a = plan.reads[i];
    if (withoutCoordinates && (a == plan.stepAttribute[0] || a == plan.stepAttribute[1])) continue;
    const double start = t.v0[a] + t.slopeY[a] * dy;
    float* row = m.reg[kInputBase + a / 4][a % 4] + at;
    if (t.slopeX[a] == 0.0 && start != 0.0 && std::isfinite(start)) {
      K_D3D9FillRow(float(start), row, n);
      continue;
    }
    K_D3D9InterpolateRow(start, t.slopeX[a], x, t.planeX, row, n);
  }
}

// Four floats as 16-bit floats, the codec's rounding to nearest even, each in the low half of its lane (sign
// extended, for the signed pack that follows): false when some value is not a zero, a normal half or below half
// the smallest subnormal (infinities, NaN, overflow and subnormal results take the codec's own steps).
inline bool HalfBlock(__m128 v, __m128i* out) {
  const __m128i bits = _mm_castps_si128(v);
  const __m128i abs = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i sign = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(0x8000));
  const __m128i tiny = _mm_cmplt_epi32(abs, _mm_set1_epi32(0x33000000));
  const __m128i normal = _mm_and_si128(_mm_cmpgt_epi32(abs, _mm_set1_epi32(0x387FFFFF)),
                                       _mm_cmplt_epi32(abs, _mm_set1_epi32(0x477FF000)));
  if (_mm_movemask_epi8(_mm_or_si128(tiny, normal)) != 0xFFFF) return false;
  // (abs - 0x38000000) >> 13, plus one when the rest is above 0x1000, or 0x1000 with an odd result.
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(abs, 13), _mm_set1_epi32(1));
  const __m128i rounded = _mm_srli_epi32(
      _mm_add_epi32(_mm_sub_epi32(abs, _mm_set1_epi32(0x38000000)), _mm_add_epi32(odd, _mm_set1_epi32(0xFFF))), 13);
  const __m128i h = _mm_or_si128(sign, _mm_andnot_si128(tiny, rounded));
  *out = _mm_srai_epi32(_mm_slli_epi32(h, 16), 16);
  return true;
}

// The colour (oC0, or the register a closing mov copies into it) into the target: WriteTexel's conversion (byte:
// 0 at or below 0 and NaN, 255 at or above 1, else v * 255 + 0.5 truncated; other formats through the codec),
// every NaN first made the executor's one quiet NaN.
// With the blend of one times the source plus zero times the target, a float target's own value still takes part:
// s * 1 + d * 0 (NaN or -0 where d is infinite or NaN, or s is -0); bytes come out the same either way.
// The colour is read from lane `at` (a multiple of four) on.
void WriteRow(Machine& m, int colour, const K_D3D9SurfaceView& target, bool blend, int x, int py, int n, int at) {
  const float* const c[4] = {m.reg[colour][0] + at, m.reg[colour][1] + at, m.reg[colour][2] + at,
                             m.reg[colour][3] + at};
  if (target.format == K_D3DFMT_A8R8G8B8 || target.format == K_D3DFMT_X8R8G8B8) {
    K_BYTE* p = target.bits + K_SIZE_T(py) * K_SIZE_T(target.pitch) + 4 * K_SIZE_T(x);
    gKernels.load(std::memory_order_relaxed)->writeBytes(c, p, n, target.format == K_D3DFMT_X8R8G8B8);
    return;
  }
  const bool halves = target.format == K_D3DFMT_A16B16G16R16F;
  K_BYTE* row = target.bits + K_SIZE_T(py) * K_SIZE_T(target.pitch) + 8 * K_SIZE_T(x);
  int l = 0;
  // Blending, s * 1 + d * 0 is s itself unless d is infinite or NaN, or s is -0: such blocks take the steps below.
  auto blendKeeps = [&](int at) {
    const __m128i seven = _mm_set1_epi16(0x7C00);
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * at));
    const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * at + 16));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(d0, seven), seven),
                               _mm_cmpeq_epi16(_mm_and_si128(d1, seven), seven));
    const __m128i minusZero = _mm_set1_epi32(int(0x80000000u));
    for (int k = 0; k < 4; ++k)
      bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(c[k] + at)), minusZero));
    return _mm_movemask_epi8(bad) == 0;
  };
  if (halves) {
    const Kernels& kernels = *gKernels.load(std::memory_order_relaxed);
    if (kernels.writeHalves) l = kernels.writeHalves(c, row, n, blend);
  }
  if (halves)
    for (; l + 4 <= n; l += 4) {
      if (blend && !blendKeeps(l)) break;
      __m128i h[4];
      if (!HalfBlock(_mm_load_ps(c[0] + l), &h[0]) || !HalfBlock(_mm_load_ps(c[1] + l), &h[1]) ||
          !HalfBlock(_mm_load_ps(c[2] + l), &h[2]) || !HalfBlock(_mm_load_ps(c[3] + l), &h[3]))
        break;
      // Lane by lane R, G, B, A: interleave the four channels' 16-bit values.
      const __m128i rg = _mm_packs_epi32(_mm_unpacklo_epi32(h[0], h[1]), _mm_unpackhi_epi32(h[0], h[1]));
      const __m128i ba = _mm_packs_epi32(_mm_unpacklo_epi32(h[2], h[3]), _mm_unpackhi_epi32(h[2], h[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 8 * l), _mm_unpacklo_epi32(rg, ba));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 8 * l + 16), _mm_unpackhi_epi32(rg, ba));
    }
  for (; l < n; ++l) {
    float rgba[4];
    for (int k = 0; k < 4; ++k) {
      const float v = c[k][l];
      rgba[k] = v == v ? v : std::numeric_limits<float>::quiet_NaN();
    }
    if (!halves) {
      if (blend) {
        float d[4];
        K_D3D9ReadTexel(target, K_UINT(x + l), K_UINT(py), d);
        for (int k = 0; k < 4; ++k) rgba[k] = rgba[k] * 1.0f + d[k] * 0.0f;
      }
      K_D3D9WriteTexel(target, K_UINT(x + l), K_UINT(py), rgba);
      continue;
    }
    K_BYTE* p = row + 8 * l;
    for (int k = 0; k < 4; ++k, p += 2) {
      if (blend) rgba[k] = rgba[k] * 1.0f + Halves().Of[p[0] | p[1] << 8] * 0.0f;
      const K_DWORD h = K_D3D9FloatToHalf(rgba[k]);
      p[0] = K_BYTE(h & 0xFF);
      p[1] = K_BYTE(h >> 8);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Spans of pixels gathered into the lanes of one run (a sprite's rows are short: a run of one row would spend more
// on setting up its steps than on its pixels), each span from a multiple of four lanes. The lanes are
// independent (no step looks at another lane), and the spans are written in the order they came, so every pixel
// sees the target its earlier pixels left, as drawn one row at a time.

std::atomic<K_ULONGLONG> gSteppedSpans{0}, gPairRuns{0};

// A point-sampled texld's texels along a span: texel row `row`, columns first + step k >> 8 (k = 0 .. count - 1).
struct SteppedSpan {
  i64 first, step, row;
  int count;
};

// Pixels x .. x + count - 1 of row py in lanes at .. at + count - 1: the first `split` of triangle t, the rest
// of `next` (when not null). `proven`: the plan's coordinatesOnly texld takes the span's texels by a proven step
// (first, and second for `next`), and its coordinates were not set.
struct Span {
  const Triangle* t;
  const Triangle* next;
  int split, x, py, count, at;
  bool proven;
  SteppedSpan first, second;
};

// A point-sampled texld (not saturated) over pixels x .. x + count - 1 of row py of triangle t, when its
// coordinates are an input as SetInputs gives it (each lane float(start + slope (x + l - planeX))): whether every
// pixel's snapped coordinates are exactly first + step k (SteppedTexels) along one row of texels inside the level
// (where every address mode reads the texel itself), so that the texels can be taken from the planes by that
// step, as the lane-by-lane snapping would find them. False leaves the lanes to SampleLanes.
bool ProveStepped(const Plan& plan, const Step& s, const Triangle& t, int x, int py, int count, SteppedSpan* out) {
  const Sampler& sampler = plan.samplers[s.sampler];
  const Source& coordinate = s.src[0];
  if (count <= 0 || !sampler.usable || !sampler.point || s.saturate || coordinate.reg < kInputBase ||
      coordinate.reg >= kOutputBase || coordinate.modifier != kModifierNone)
    return false;
  const int a = 4 * (coordinate.reg - kInputBase);
  const int au = a + coordinate.swizzle[0], av = a + coordinate.swizzle[1];
  const double dy = double(py) - t.planeY;
  const int last = x + count - 1;
  // A coordinate that does not change along the row is float(start + 0 dx) on every lane: float(start) but for
  // the sign of a zero, which snaps alike.
  auto stepped = [&](int attribute, K_UINT size, i64* first, i64* step) {
    for (int k = 0; k < 2; ++k)
      if (attribute == plan.stepAttribute[k] && size == plan.stepSize[k] && t.stepKnown[k]) {
        *first = t.stepFirst[k] + t.stepStep[k] * (x - t.minX);
        *step = t.stepStep[k];
        return true;
      }
    const double start = t.v0[attribute] + t.slopeY[attribute] * dy;
    if (t.slopeX[attribute] != 0.0)
      return SteppedTexels(start, t.slopeX[attribute], t.planeX, x, last, size, true, first, step);
    *first = SnapTexel(TexelCoordinate(double(float(start)), size));
    *step = 0;
    return true;
  };
  i64 firstV, stepV;
  if (!stepped(au, sampler.level.width, &out->first, &out->step) ||
      !stepped(av, sampler.level.height, &firstV, &stepV) || stepV != 0)
    return false;
  const i64 column0 = out->first >> 8, columnN = (out->first + out->step * (count - 1)) >> 8;
  out->row = firstV >> 8;
  out->count = count;
  return std::min(column0, columnN) >= 0 && std::max(column0, columnN) < i64(sampler.level.width) &&
         out->row >= 0 && out->row < i64(sampler.level.height);
}

// The texels of a proven span into the texld's lanes from `at`.
void CopyStepped(Machine& m, const Plan& plan, const Step& s, const SteppedSpan& span, int at) {
  const Sampler& sampler = plan.samplers[s.sampler];
  const Written out(m, s);
  if (sampler.direct && span.step == 256) {
    float* to[4] = {};
    for (int k = 0; k < out.count; ++k) to[out.components[k]] = out.to[out.components[k]] + at;
    ConvertTexels(sampler.level, K_UINT(span.row), K_UINT(span.first >> 8), K_UINT(span.count), to);
    return;
  }
  NeedRow(sampler, std::size_t(span.row));
  const std::size_t plane = std::size_t(sampler.level.width) * sampler.level.height;
  const float* texels = sampler.planes + std::size_t(span.row) * sampler.level.width;
  for (int k = 0; k < out.count; ++k) {
    const int c = out.components[k];
    const float* from = texels + c * plane;
    float* to = out.to[c] + at;
    if (span.step == 256) {
      std::memcpy(to, from + (span.first >> 8), sizeof(float) * std::size_t(span.count));
    } else {
      i64 u = span.first;
      for (int l = 0; l < span.count; ++l, u += span.step) to[l] = from[u >> 8];
    }
  }
}

struct Batch {
  Machine& m;
  const Draw& d;
  Span* spans;  // kLanes / 4 of them (each at least four lanes wide), kept by the thread
  int count = 0, lanes = 0;
  K_ULONGLONG stepped = 0, pairs = 0;

  Batch(Machine& machine, const Draw& draw) : m(machine), d(draw) {
    thread_local std::unique_ptr<Span[]> tSpans(new Span[kLanes / 4]);
    spans = tSpans.get();
  }

  void Add(const Triangle& t, int x, int py, int n, const Triangle* next = nullptr, int split = 0) {
    // The second triangle's inputs start at `split`, in blocks of four: up to three lanes past the span's end.
    const int width = (n + (next ? 3 : 0) + 3) & ~3;
    if (lanes + width > kLanes) Flush();
    spans[count++] = Span{&t, next, split, x, py, n, lanes, false, {}, {}};
    lanes += width;
  }

  // Span p's inputs, as SetInputs sets them for each of its triangles; but an attribute that each triangle holds
  // at one same value along the row (a sprite's colour over the two halves of its quad) is filled once.
  void SetSpanInputs(const Span& p) {
    const Plan& plan = *d.plan;
    if (p.next == nullptr) {
      SetInputs(m, plan, *p.t, p.x, p.py, p.at, p.count, p.proven);
      return;
    }
    const Triangle* const parts[2] = {p.t, p.next};
    const int from[2] = {0, p.split}, lanes[2] = {p.split, p.count - p.split};
    for (int i = 0; i < plan.readCount; ++i) {
      const int a = plan.reads[i];
      if (p.proven && (a == plan.stepAttribute[0] || a == plan.stepAttribute[1])) continue;
      float* row = m.reg[kInputBase + a / 4][a % 4] + p.at;
      double start[2];
      bool constant[2];
      for (int k = 0; k < 2; ++k) {
        const Triangle& t = *parts[k];
        start[k] = t.v0[a] + t.slopeY[a] * (double(p.py) - t.planeY);
        constant[k] = t.slopeX[a] == 0.0 && start[k] != 0.0 && std::isfinite(start[k]);
      }
      if (constant[0] && constant[1] && float(start[0]) == float(start[1])) {
        K_D3D9FillRow(float(start[0]), row, p.count);
        continue;
      }
      for (int k = 0; k < 2; ++k) {  // the first part, then the second over the first's last block
        if (constant[k]) {
          K_D3D9FillRow(float(start[k]), row + from[k], lanes[k]);
        } else {
          K_D3D9InterpolateRow(start[k], parts[k]->slopeX[a], p.x + from[k], parts[k]->planeX, row + from[k],
                               lanes[k]);
        }
      }
    }
  }

  // Whether the texld of step s takes span p's texels by a proven step (first and second set).
  bool Prove(const Step& s, const Span& p, SteppedSpan* first, SteppedSpan* second) const {
    const Plan& plan = *d.plan;
    if (p.next == nullptr) return ProveStepped(plan, s, *p.t, p.x, p.py, p.count, first);
    return ProveStepped(plan, s, *p.t, p.x, p.py, p.split, first) &&
           ProveStepped(plan, s, *p.next, p.x + p.split, p.py, p.count - p.split, second);
  }

  // One texld over every span: by whole spans where ProveStepped can, else lane by lane.
  void Sample(const Step& s, bool coordinatesOnly) {
    const Source& coordinate = s.src[0];
    if (coordinate.modifier != kModifierNone) {
      SampleLanes(m, *d.plan, s, 0, lanes);
      return;
    }
    const Plan& plan = *d.plan;
    const Written out(m, s);
    for (int i = 0; i < count; ++i) {
      Span& p = spans[i];
      const int end = i + 1 < count ? spans[i + 1].at : lanes;
      if (coordinatesOnly ? !p.proven : !Prove(s, p, &p.first, &p.second)) {
        SampleLanes(m, plan, s, p.at, end);
        continue;
      }
      SteppedSpan first = p.first;
      if (p.next == nullptr) {
        CopyStepped(m, plan, s, first, p.at);
      } else if (first.step == 256 && p.second.step == 256 && p.second.row == first.row &&
                 p.second.first >> 8 == (first.first >> 8) + p.split) {  // the halves of a quad: one run of texels
        first.count = p.count;
        CopyStepped(m, plan, s, first, p.at);
      } else {
        CopyStepped(m, plan, s, first, p.at);
        CopyStepped(m, plan, s, p.second, p.at + p.split);
      }
      ++stepped;
      for (int k = 0; k < out.count; ++k)  // lanes past the span: zeros rather than whatever a row left there
        for (int l = p.at + p.count; l < end; ++l) out.to[out.components[k]][l] = 0.0f;
    }
  }

  void Flush() {
    if (count == 0) return;
    const Plan& plan = *d.plan;
    // Registers a run may read before writing start at 0, as the executor's do.
    for (const std::pair<int, int>& row : plan.zeroRows)
      std::memset(m.reg[row.first][row.second], 0, sizeof(float) * std::size_t((lanes + 7) & ~7));
    for (int i = 0; i < count; ++i) {
      Span& p = spans[i];
      p.proven = plan.coordinatesOnly >= 0 && Prove(plan.steps[std::size_t(plan.coordinatesOnly)], p, &p.first, &p.second);
      SetSpanInputs(p);
    }
    const Kernels& kernels = *gKernels.load(std::memory_order_relaxed);
    const int n = (lanes + 7) & ~7;  // whole blocks of the widest kernels (the last four lanes then unused)
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      const Step& s = plan.steps[i];
      if (s.opcode == KShaderToken::kTexld) {
        Sample(s, int(i) == plan.coordinatesOnly);
      } else if (s.opcode == kPairStep) {
        kernels.pair(m, s, n);
        ++pairs;
      } else {
        kernels.arithmetic(m, s, n);
      }
    }
    for (int i = 0; i < count; ++i) {
      const Span& p = spans[i];
      if (d.tested) {
        const float* const rgba[4] = {m.reg[plan.colour][0] + p.at, m.reg[plan.colour][1] + p.at,
                                      m.reg[plan.colour][2] + p.at, m.reg[plan.colour][3] + p.at};
        K_D3D9WriteRowBlended(d.write, d.target, rgba, p.x, p.py, p.count);
      } else {
        WriteRow(m, plan.colour, d.target, d.blend, p.x, p.py, p.count, p.at);
      }
    }
    count = lanes = 0;
  }

  // Pixels lo .. hi of row py of triangle t, in spans of at most kLanes.
  void AddSpan(const Triangle& t, int py, i64 lo, i64 hi) {
    for (i64 x = lo; x <= hi; x += kLanes) Add(t, int(x), py, int(std::min<i64>(kLanes, hi - x + 1)));
  }
};

// Rows first .. last of every triangle, in draw order per row block (each pixel's triangles keep their order).
// Triangles go in pairs, row by row, the first's part of a row before the second's; where their parts of a row
// meet (the two halves of a quad), they make one span.
void RunRows(const Draw& d, int first, int last) {
  thread_local std::unique_ptr<Machine> machine;
  if (!machine) machine.reset(new Machine);
  Batch batch(*machine, d);
  const std::vector<Triangle>& triangles = d.triangles;
  for (std::size_t i = 0; i < triangles.size(); i += 2) {
    const Triangle& a = triangles[i];
    if (i + 1 == triangles.size()) {
      for (int py = std::max(first, a.minY); py <= std::min(last, a.maxY); ++py) {
        i64 e[3], lo, hi;
        if (RowSpan(a, py, e, &lo, &hi)) batch.AddSpan(a, py, lo, hi);
      }
      break;
    }
    const Triangle& b = triangles[i + 1];
    const int top = std::max(first, std::min(a.minY, b.minY)), bottom = std::min(last, std::max(a.maxY, b.maxY));
    for (int py = top; py <= bottom; ++py) {
      i64 e[3], alo, ahi, blo, bhi;
      const bool inA = py >= a.minY && py <= a.maxY && RowSpan(a, py, e, &alo, &ahi);
      const bool inB = py >= b.minY && py <= b.maxY && RowSpan(b, py, e, &blo, &bhi);
      if (inA && inB && std::max(ahi, bhi) - std::min(alo, blo) + 1 + 4 <= kLanes) {
        if (blo == ahi + 1) {
          batch.Add(a, int(alo), py, int(bhi - alo + 1), &b, int(ahi - alo + 1));
          continue;
        }
        if (alo == bhi + 1) {
          batch.Add(b, int(blo), py, int(ahi - blo + 1), &a, int(bhi - blo + 1));
          continue;
        }
      }
      if (inA) batch.AddSpan(a, py, alo, ahi);
      if (inB) batch.AddSpan(b, py, blo, bhi);
    }
  }
  batch.Flush();
  if (batch.stepped != 0) gSteppedSpans.fetch_add(batch.stepped, std::memory_order_relaxed);
  if (batch.pairs != 0) gPairRuns.fetch_add(batch.pairs, std::memory_order_relaxed);
}

// How a draw's colours reach its target.
struct Output {
  K_D3D9RowBlend write;
  bool tested;  // 32-bit target under an alpha test or another blend: KD3D9RowBlend.cpp writes it
  bool blend;   // one times the source plus zero times the target
};

// Whether the path takes the draw, but for its pixel shader and vertices: at most kMaxTriangles triangles of a list,
// strip or fan without indices, solid fill, no fog before shader model 3, no depth or stencil test, every channel
// written, one target; into 32-bit targets the alpha test and every blend (KD3D9RowBlend.h), into others nothing
// between the shader and the target but the conversion (no blending but one times the source plus zero times the
// target, an alpha test that always passes). *needed: the vertices the primitives read.
bool TakesDraw(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
               const K_D3D9SurfaceView* depth, K_UINT* needed, Output* output) {
  const K_DWORD* rs = state.renderStates;
  if (!state.pixelShader || !state.pixelConstants || !call.vertices || call.indices || call.primitiveCount == 0 ||
      call.primitiveCount > K_UINT(kMaxTriangles) || call.baseVertex < 0)
    return false;
  switch (call.primitiveType) {
    case K_D3DPT_TRIANGLELIST: *needed = 3 * call.primitiveCount; break;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: *needed = call.primitiveCount + 2; break;
    default: return false;
  }
  if (K_ULONGLONG(call.baseVertex) + *needed > call.vertexCount) return false;
  if (!target.bits || target.width == 0 || target.height == 0 || target.pitch <= 0 ||
      !K_D3D9IsRenderTargetFormat(target.format))
    return false;
  if (rs[K_D3DRS_FILLMODE] != K_D3DFILL_SOLID) return false;
  const bool bytes = K_D3D9MakeRowBlend(rs, target, &output->write);
  output->tested = bytes && (output->write.alphaTest || output->write.blend);
  const K_DWORD alphaFunc = rs[K_D3DRS_ALPHAFUNC];
  if (!bytes && rs[K_D3DRS_ALPHATESTENABLE] && alphaFunc >= K_D3DCMP_NEVER && alphaFunc <= K_D3DCMP_GREATEREQUAL)
    return false;
  output->blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0 && !output->tested;
  auto replaces = [&](K_D3DRENDERSTATETYPE src, K_D3DRENDERSTATETYPE dst, K_D3DRENDERSTATETYPE op) {
    return rs[src] == K_D3DBLEND_ONE && rs[dst] == K_D3DBLEND_ZERO && rs[op] == K_D3DBLENDOP_ADD;
  };
  if (output->blend && !bytes &&
      (!replaces(K_D3DRS_SRCBLEND, K_D3DRS_DESTBLEND, K_D3DRS_BLENDOP) ||
       (rs[K_D3DRS_SEPARATEALPHABLENDENABLE] &&
        !replaces(K_D3DRS_SRCBLENDALPHA, K_D3DRS_DESTBLENDALPHA, K_D3DRS_BLENDOPALPHA))))
    return false;
  if (rs[K_D3DRS_FOGENABLE] && state.pixelShader->info.major < 3) return false;
  if (depth && (rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE || rs[K_D3DRS_STENCILENABLE])) return false;
  K_DWORD mask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
  if (target.format == K_D3DFMT_X8R8G8B8 || target.format == K_D3DFMT_R5G6B5) mask |= 0x8;
  if (mask != 0xF) return false;
  for (const K_D3D9SurfaceView& extra : state.extraTargets)
    if (extra.bits) return false;
  return true;
}

// The vertex stage's screen positions and the attributes each input slot takes, into `vertices`; false when a
// vertex is not finite, lies beyond the guard band or has another rhw than the first (the attributes would follow
// the 1/w rule).
bool ScreenVertices(const K_D3D9PipelineState& state, const VertexLayout& layout, const K_D3D9DrawCall& call,
                    K_UINT needed, const Plan& plan, std::vector<ScreenVertex>& vertices) {
  VertexStage stage;
  PrepareVertexStage(state, layout, &stage);
  vertices.resize(needed);
  const K_BYTE* vb = static_cast<const K_BYTE*>(call.vertices);
  for (K_UINT i = 0; i < needed; ++i) {
    float attr[kAttrCount];
    ScreenVertex& v = vertices[i];
    RunVertexStage(stage, vb + K_SIZE_T(K_UINT(call.baseVertex) + i) * call.vertexStride, v.p, attr);
    for (double c : v.p)
      if (!std::isfinite(c)) return false;
    if (std::fabs(v.p[0]) > kGuard || std::fabs(v.p[1]) > kGuard) return false;
    if (v.p[3] != vertices[0].p[3]) return false;
    std::memset(v.in, 0, sizeof v.in);
    for (int slot = 0; slot < kShaderPixelInputs; ++slot)
      if (plan.inputSlots[slot] >= 0) std::memcpy(v.in + 4 * slot, attr + plan.inputSlots[slot], 4 * sizeof(float));
  }
  return true;
}

// The triangles that draw something into draw->triangles; returns their pixels (bounding boxes).
i64 SetUpTriangles(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call, const K_D3D9SurfaceView& target,
                   const std::vector<ScreenVertex>& vertices, Draw* draw) {
  const ClipRect clip = ClipRectangle(state, target, nullptr);  // viewport, target and scissor
  i64 pixels = 0;
  if (clip.left >= clip.right || clip.top >= clip.bottom) return pixels;
  for (K_UINT n = 0; n < call.primitiveCount; ++n) {
    K_UINT corner[3];
    TriangleCorners(call.primitiveType, n, corner);
    const ScreenVertex* v[3] = {&vertices[corner[0]], &vertices[corner[1]], &vertices[corner[2]]};
    Triangle t;
    if (!SetUp(v, state.renderStates[K_D3DRS_CULLMODE], clip, *draw->plan, &t)) continue;
    draw->triangles.push_back(t);
    pixels += i64(t.maxX - t.minX + 1) * (t.maxY - t.minY + 1);
  }
  return pixels;
}

// The float copies of the sampled levels. A level whose bytes the target shares is copied whole first, so that it
// reads as it was before the draw, and so is one that several texlds read (a blur's taps: rows that neighbouring
// bands share, which one band would otherwise wait for another to copy); a level read once per pixel is copied row
// by row as the draw first reads it, while the row is still in the cache.
void CopySampledLevels(Plan* plan, const K_D3D9SurfaceView& target, int threads) {
  for (int i = 0; i < int(K_D3D9_PIPELINE_SAMPLERS); ++i) {
    Sampler& s = plan->samplers[i];
    if (!s.usable) continue;
    const std::size_t count = std::size_t(s.level.width) * s.level.height;
    s.planes = TexelStore(i, 4 * count);
    s.rows.reset(new std::atomic<std::uint8_t>[s.level.height]);
    for (K_UINT y = 0; y < s.level.height; ++y) s.rows[y].store(kRowNone, std::memory_order_relaxed);
  }
  auto span = [](const K_D3D9SurfaceView& v) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(v.bits);
    return std::make_pair(start, start + K_SIZE_T(v.pitch) * v.height);
  };
  std::vector<std::pair<const Sampler*, K_UINT>> blocks;
  for (int i = 0; i < int(K_D3D9_PIPELINE_SAMPLERS); ++i) {
    const Sampler& s = plan->samplers[i];
    int reads = 0;
    for (const Step& step : plan->steps) reads += step.opcode == KShaderToken::kTexld && step.sampler == i;
    if (!s.usable) continue;
    if (reads == 1 && (span(s.level).first >= span(target).second || span(target).first >= span(s.level).second)) {
      plan->samplers[i].direct = true;
      continue;
    }
    for (K_UINT y = 0; y < s.level.height; y += kBandRows) blocks.emplace_back(&s, y);
  }
  Parallel(int(blocks.size()), threads, [&](int i) {
    const Sampler& s = *blocks[std::size_t(i)].first;
    const K_UINT y0 = blocks[std::size_t(i)].second, y1 = std::min<K_UINT>(s.level.height, y0 + kBandRows);
    const std::uint8_t state = ConvertRows(s, y0, y1) ? kRowTame : kRowWild;
    for (K_UINT y = y0; y < y1; ++y) s.rows[y].store(state, std::memory_order_release);
  });
}

// Every triangle's rows, in items of kItemRows rows.
void DrawRows(const Draw& draw, int threads) {
  if (draw.triangles.empty()) return;
  int top = draw.triangles[0].minY, bottom = draw.triangles[0].maxY;
  for (const Triangle& t : draw.triangles) top = std::min(top, t.minY), bottom = std::max(bottom, t.maxY);
  Parallel((bottom - top) / kItemRows + 1, threads, [&](int i) {
    RunRows(draw, top + i * kItemRows, std::min(bottom, top + i * kItemRows + kItemRows - 1));
  });
}

}  // namespace
}  // namespace kd3d9::filtershaped

using namespace kd3d9;
using namespace kd3d9::filtershaped;

bool K_D3D9DrawFilterShaped(const K_D3D9PipelineState& state, const K_D3D9DrawCall& call,
                            const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth) {
  K_UINT needed;
  Output output;
  if (!TakesDraw(state, call, target, depth, &needed, &output)) return false;
  VertexLayout layout;
  if (!DecodeVertexLayout(state, &layout) || !layout.pretransformed || layout.size == 0 ||
      call.vertexStride < layout.size)
    return false;
  std::unique_ptr<Plan> plan(new Plan);
  if (!MakePlan(state, plan.get())) return false;
  // The vertices and triangles of a draw go into stores the drawing thread keeps from one draw to the next, so
  // that a draw of many sprites neither allocates nor touches fresh pages.
  thread_local std::vector<ScreenVertex> tVertices;
  thread_local std::vector<Triangle> tTriangles;
  if (!ScreenVertices(state, layout, call, needed, *plan, tVertices)) return false;
  Draw draw;
  draw.plan = plan.get();
  draw.target = target;
  draw.blend = output.blend;
  draw.tested = output.tested;
  draw.write = output.write;
  draw.triangles.swap(tTriangles);
  draw.triangles.clear();
  draw.triangles.reserve(call.primitiveCount);
  const i64 pixels = SetUpTriangles(state, call, target, tVertices, &draw);
  const int threads = ThreadCount(pixels);
  CopySampledLevels(plan.get(), target, threads);
  DrawRows(draw, threads);
  tTriangles.swap(draw.triangles);
  gDrawCount.fetch_add(1);
  return true;
}

K_ULONGLONG K_D3D9FilterShapedDrawCount() { return gDrawCount.load(); }

K_ULONGLONG K_D3D9FilterShapedSteppedSpans() { return gSteppedSpans.load(); }

K_ULONGLONG K_D3D9FilterShapedPairRuns() { return gPairRuns.load(); }
