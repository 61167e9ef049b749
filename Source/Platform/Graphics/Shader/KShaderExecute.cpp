// The shader executor: runs a translated program over a group of lanes (up to kShaderMaxQuads 2x2 quads of pixels,
// or as many vertices). Registers are stored component by component across the lanes, so each operation is a short
// loop over lanes; branches and loops keep a mask of the lanes that run. The common arithmetic has kernels decoded
// at translation (BuildFastForm), which run wherever every lane of the group is active. Lanes removed by texkill keep running as
// helpers so that their quad's derivatives stay defined; they are reported as killed.
//
// All state lives in the caller's KShaderMachine: nothing is shared between threads. Reads outside a register
// file give 0, writes outside are dropped, floats become addresses or counts only after clamping, loops run at
// most 255 times and the whole run at most the caps' number of executed operations.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <emmintrin.h>

#include "Platform/Graphics/Shader/KShaderInternal.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

using namespace KShaderIr;

namespace {

constexpr int L = kShaderMaxLanes;
constexpr int kMaxIfs = 128;   // 24 per function, five functions deep
constexpr int kMaxLoops = 32;  // 4 per function
constexpr int kMaxCalls = 8;

struct IfEntry {
  std::uint32_t saved, taken;
};
struct LoopEntry {
  int start, remaining, savedAL, step;
  std::uint32_t saved, alive;
  bool setsAL;
};
struct CallEntry {
  int returnTo;
  std::uint32_t saved;
};

}  // namespace

struct KShaderMachine {
  float reg[kLaneRegisters][4][L];
  int a0[4][L];
  std::uint32_t pred[4];  // p0: lane bits per component
  float src[4][4][L];
  float res[4][L];
  IfEntry ifs[kMaxIfs];
  LoopEntry loops[kMaxLoops];
  CallEntry calls[kMaxCalls];
  KShaderSampleBatch batch;
  float sampled[4][L];
};

namespace {

float Saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

// Round to nearest, clamped before conversion; NaN gives 0.
int ToAddress(float v) {
  if (!(v == v)) return 0;
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return int(std::floor(v + 0.5f));
}

int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

float Reciprocal(float x) { return x == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / x; }
float ReciprocalSqrt(float x) {
  x = std::fabs(x);
  return x == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / std::sqrt(x);
}
float Log2(float x) {
  x = std::fabs(x);
  return x == 0.0f ? -std::numeric_limits<float>::infinity() : std::log2(x);
}

bool Compare(std::uint8_t comparison, float a, float b) {
  switch (comparison) {
    case KShaderToken::kCmpGt: return a > b;
    case KShaderToken::kCmpEq: return a == b;
    case KShaderToken::kCmpGe: return a >= b;
    case KShaderToken::kCmpLt: return a < b;
    case KShaderToken::kCmpNe: return a != b;
    case KShaderToken::kCmpLe: return a <= b;
  }
  return false;
}

// Differences across each 2x2 quad: x along the lane's row, y along its column.
void QuadDerivatives(const float* v, float* dx, float* dy, int lanes) {
  for (int q = 0; q + 3 < lanes; q += 4) {
    const float tl = v[q], tr = v[q + 1], bl = v[q + 2], br = v[q + 3];
    dx[q] = dx[q + 1] = tr - tl;
    dx[q + 2] = dx[q + 3] = br - bl;
    dy[q] = dy[q + 2] = bl - tl;
    dy[q + 1] = dy[q + 3] = br - tr;
  }
}

class Executor {
 public:
  Executor(const KShaderProgram& p, const KShaderConstants& k, const KShaderSampler* s, KShaderMachine& m, int lanes,
           bool fast)
      : p_(p), k_(k), sampler_(s), m_(m), lanes_(lanes), all_(lanes >= 32 ? ~0u : (1u << lanes) - 1),
        fast_(fast && p.fast.size() == p.ops.size()) {}

  std::uint32_t Run();

 private:
  // Where a run stands: the op to run, the lanes that run it, the depths of the if, loop and call stacks.
  struct Flow {
    int pc;
    std::uint32_t active;
    int ifTop, loopTop, callTop;
  };
  // What an op did to the flow: the run goes on with the next op, or at the op the flow now names, or ends.
  enum class Step { Next, Jump, End };
  Step BeginIf(const Op& op, Flow& f);
  Step Else(const Op& op, Flow& f);
  void EndIf(Flow& f);
  Step BeginLoop(const Op& op, Flow& f);
  Step EndLoop(Flow& f);
  void Break(const Op& op, Flow& f);
  Step Call(const Op& op, Flow& f);
  Step Return(Flow& f);
  void SetPredicate(const Op& op, std::uint32_t active);
  void TexKill(const Op& op, std::uint32_t active);
  void Texture(const Op& op, std::uint32_t active, int pc);
  void Compute(const Op& op, std::uint32_t active, int pc);
  int Offset(const Operand& o, int lane) const { return o.relative == kRelA0 ? m_.a0[o.relComponent][lane] : aL_; }
  void Fetch(const Operand& o, float out[4][L]) const;
  // A source's values: the register itself when it is read plainly, else a copy in `scratch` with swizzle and
  // modifier applied.
  const float (*Read(const Operand& o, float scratch[4][L]) const)[L] {
    const bool plain = o.file == kFileLane && o.relative == kRelNone && o.modifier == kModifierNone &&
                       o.swizzle[0] == 0 && o.swizzle[1] == 1 && o.swizzle[2] == 2 && o.swizzle[3] == 3;
    if (plain) return m_.reg[o.index];
    Fetch(o, scratch);
    return scratch;
  }
  std::uint32_t PredicateLanes(const Operand& o, int component) const {
    const std::uint32_t lanes = m_.pred[o.swizzle[component]];
    return o.modifier == kModifierNot ? ~lanes & all_ : lanes;
  }
  std::uint32_t Condition(const Operand& o) const;
  std::uint32_t CompareLanes(const Op& op);
  void Write(const Op& op, std::uint32_t active);
  void Arithmetic(const Op& op);
  void MatrixProduct(const Op& op, const float (*a)[L]);
  const float* FastSource(const Operand& o, int component, float* scratch) const;
  void FastArithmetic(const Op& op, const FastOp& f);
  void Sample(const Op& op, std::uint32_t active, float (*out)[L]);
  int IntRegister(int index, int component) const {
    return p_.defIMask[index] ? p_.defI[index][component] : k_.i[index][component];
  }

  const KShaderProgram& p_;
  const KShaderConstants& k_;
  const KShaderSampler* sampler_;
  KShaderMachine& m_;
  const int lanes_;
  const std::uint32_t all_;
  const bool fast_;
  int aL_ = 0;
  std::uint32_t killed_ = 0;
};

void Executor::Fetch(const Operand& o, float out[4][L]) const {
  const int n = lanes_;
  switch (o.file) {
    case kFileLane:
      if (o.relative == kRelNone) {
        for (int c = 0; c < 4; ++c) std::memcpy(out[c], m_.reg[o.index][o.swizzle[c]], sizeof(float) * n);
      } else {
        for (int l = 0; l < n; ++l) {
          const int r = o.index + Offset(o, l);
          const bool inside = r >= o.relFirst && r < o.relEnd;
          for (int c = 0; c < 4; ++c) out[c][l] = inside ? m_.reg[r][o.swizzle[c]][l] : 0.0f;
        }
      }
      break;
    case kFileConst:
    case kFileDefConst:
      if (o.relative == kRelNone) {
        const float* v = o.file == kFileDefConst ? p_.defF[o.index] : k_.f[o.index];
        for (int c = 0; c < 4; ++c)
          for (int l = 0; l < n; ++l) out[c][l] = v[o.swizzle[c]];
      } else {
        for (int l = 0; l < n; ++l) {
          const int r = o.index + Offset(o, l);
          const bool inside = r >= 0 && r < p_.constCount;
          const float* v = inside ? (p_.defFMask[r] ? p_.defF[r] : k_.f[r]) : nullptr;
          for (int c = 0; c < 4; ++c) out[c][l] = v ? v[o.swizzle[c]] : 0.0f;
        }
      }
      break;
    default:
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < n; ++l) out[c][l] = 0.0f;
      return;
  }
  switch (o.modifier) {
    case kModifierNeg:
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < n; ++l) out[c][l] = -out[c][l];
      break;
    case kModifierAbs:
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < n; ++l) out[c][l] = std::fabs(out[c][l]);
      break;
    case kModifierAbsNeg:
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < n; ++l) out[c][l] = -std::fabs(out[c][l]);
      break;
    default: break;
  }
}

std::uint32_t Executor::Condition(const Operand& o) const {
  if (o.file == kFileBool) {
    const int value = p_.defBMask[o.index] ? p_.defB[o.index] : k_.b[o.index];
    return value ? all_ : 0;
  }
  return PredicateLanes(o, 0);
}

std::uint32_t Executor::CompareLanes(const Op& op) {
  Fetch(op.src[0], m_.src[0]);
  Fetch(op.src[1], m_.src[1]);
  std::uint32_t lanes = 0;
  for (int l = 0; l < lanes_; ++l)
    if (Compare(op.control, m_.src[0][0][l], m_.src[1][0][l])) lanes |= 1u << l;
  return lanes;
}

void Executor::Write(const Op& op, std::uint32_t active) {
  const Operand& d = op.dst;
  int index = d.index;
  if (d.relative == kRelAL) {
    index += aL_;
    if (index < d.relFirst || index >= d.relEnd) return;
  }
  for (int c = 0; c < 4; ++c) {
    if (!(op.mask & (1u << c))) continue;
    const std::uint32_t lanes = op.predicated ? active & PredicateLanes(op.predicate, c) : active;
    const float* v = m_.res[c];
    switch (d.file) {
      case kFileAddress:
        for (int l = 0; l < lanes_; ++l)
          if (lanes & (1u << l)) m_.a0[c][l] = ToAddress(v[l]);
        break;
      case kFileLane: {
        float* r = m_.reg[index][c];
        if (op.saturate) {
          for (int l = 0; l < lanes_; ++l)
            if (lanes & (1u << l)) r[l] = Saturate(v[l]);
        } else if (lanes == all_) {
          std::memcpy(r, v, sizeof(float) * lanes_);
        } else {
          for (int l = 0; l < lanes_; ++l)
            if (lanes & (1u << l)) r[l] = v[l];
        }
        break;
      }
      default: break;
    }
  }
}

// Samples into `out` (rows of L lanes), which the sampler may leave alone outside the batch's lanes: those are 0.
void Executor::Sample(const Op& op, std::uint32_t active, float (*out)[L]) {
  using namespace KShaderToken;
  const int n = lanes_;
  const float (*s)[L] = Read(op.src[0], m_.src[0]);
  KShaderSampleBatch& b = m_.batch;
  b.sampler = op.src[1].index;
  b.kind = KShaderTextureKind(op.textureKind);
  b.mode = op.opcode == kTexldl ? kShaderLodExplicit : kShaderLodFromGradients;
  b.laneMask = active;
  const bool projected = op.opcode == kTexld && op.control == kTexldProject;
  const bool lodFromW = op.opcode == kTexldl || (op.opcode == kTexld && op.control == kTexldBias);
  if (projected) {
    for (int l = 0; l < n; ++l) {
      const float w = s[3][l];
      for (int c = 0; c < 3; ++c) b.coord[c][l] = w == 1.0f ? s[c][l] : s[c][l] / w;
    }
  } else {
    for (int c = 0; c < 3; ++c) std::memcpy(b.coord[c], s[c], sizeof b.coord[c]);
  }
  const bool gradients = b.mode == kShaderLodFromGradients;
  const bool unused = gradients && sampler_ && b.sampler >= 0 && b.sampler < 32 &&
                      ((sampler_->withoutGradients >> b.sampler) & 1u);
  if (lodFromW) {
    std::memcpy(b.lod, s[3], sizeof b.lod);
  } else if (!unused) {
    std::memset(b.lod, 0, sizeof b.lod);
  }
  if (unused) {
    // (the sampler reads no derivatives)
  } else if (op.opcode == kTexldd) {
    Fetch(op.src[2], m_.src[2]);
    Fetch(op.src[3], m_.src[3]);
    for (int c = 0; c < 3; ++c) {
      std::memcpy(b.ddx[c], m_.src[2][c], sizeof(float) * n);
      std::memcpy(b.ddy[c], m_.src[3][c], sizeof(float) * n);
    }
  } else if (op.opcode == kTexldl || p_.info.stage == KShaderStage::Vertex) {
    std::memset(b.ddx, 0, sizeof b.ddx);
    std::memset(b.ddy, 0, sizeof b.ddy);
  } else {
    for (int c = 0; c < 3; ++c) QuadDerivatives(b.coord[c], b.ddx[c], b.ddy[c], n);
  }
  if (sampler_ && sampler_->sample) {
    if (active != all_) std::memset(out, 0, sizeof(float) * 4 * L);  // with every lane active, all are written
    sampler_->sample(sampler_->context, b, out);
  } else {  // no texture: black, opaque
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < n; ++l) out[c][l] = c == 3 ? 1.0f : 0.0f;
  }
}

// m4x4, m4x3, m3x4, m3x3, m3x2 into the result rows: each row the dot product of the source with one more constant
// register (rows past the matrix's are 0).
void Executor::MatrixProduct(const Op& op, const float (*a)[L]) {
  using namespace KShaderToken;
  const int n = lanes_;
  float (*r)[L] = m_.res;
  const int rows = op.opcode == kM3x2 ? 2 : (op.opcode == kM4x3 || op.opcode == kM3x3 ? 3 : 4);
  const int width = op.opcode == kM4x4 || op.opcode == kM4x3 ? 4 : 3;
  for (int row = 0; row < 4; ++row) {
    if (row >= rows) {
      for (int l = 0; l < n; ++l) r[row][l] = 0.0f;
      continue;
    }
    Operand line = op.src[1];
    line.index = std::uint16_t(line.index + row);
    if (line.file == kFileConst && line.relative == kRelNone && p_.defFMask[line.index]) line.file = kFileDefConst;
    if (line.file == kFileDefConst && !p_.defFMask[line.index]) line.file = kFileConst;
    Fetch(line, m_.src[1]);
    const float (*b)[L] = m_.src[1];
    for (int l = 0; l < n; ++l) {
      float sum = 0.0f;
      for (int c = 0; c < width; ++c) sum += a[c][l] * b[c][l];
      r[row][l] = sum;
    }
  }
}

void Executor::Arithmetic(const Op& op) {
  using namespace KShaderToken;
  const int n = lanes_;
  float (*r)[L] = m_.res;
  const float (*a)[L] = op.sourceCount > 0 ? Read(op.src[0], m_.src[0]) : m_.src[0];
  const float (*b)[L] = op.sourceCount > 1 ? Read(op.src[1], m_.src[1]) : m_.src[1];
  const float (*c3)[L] = op.sourceCount > 2 ? Read(op.src[2], m_.src[2]) : m_.src[2];
#define KSHADER_EACH(expr)          \
  for (int c = 0; c < 4; ++c)       \
    for (int l = 0; l < n; ++l) r[c][l] = (expr);
#define KSHADER_SCALAR(expr)          \
  for (int l = 0; l < n; ++l) {       \
    const float x = a[0][l];          \
    const float v = (expr);           \
    for (int c = 0; c < 4; ++c) r[c][l] = v; \
  }
  switch (op.opcode) {
    case kMov: KSHADER_EACH(a[c][l]) break;
    case kAdd: KSHADER_EACH(a[c][l] + b[c][l]) break;
    case kSub: KSHADER_EACH(a[c][l] - b[c][l]) break;
    case kMul: KSHADER_EACH(a[c][l] * b[c][l]) break;
    case kMad: KSHADER_EACH(a[c][l] * b[c][l] + c3[c][l]) break;
    case kMin: KSHADER_EACH(a[c][l] < b[c][l] ? a[c][l] : b[c][l]) break;
    case kMax: KSHADER_EACH(a[c][l] >= b[c][l] ? a[c][l] : b[c][l]) break;
    case kSlt: KSHADER_EACH(a[c][l] < b[c][l] ? 1.0f : 0.0f) break;
    case kSge: KSHADER_EACH(a[c][l] >= b[c][l] ? 1.0f : 0.0f) break;
    case kFrc: KSHADER_EACH(a[c][l] - std::floor(a[c][l])) break;
    case kAbs: KSHADER_EACH(std::fabs(a[c][l])) break;
    case kSgn: KSHADER_EACH(a[c][l] < 0.0f ? -1.0f : (a[c][l] > 0.0f ? 1.0f : 0.0f)) break;
    case kLrp: KSHADER_EACH(a[c][l] * (b[c][l] - c3[c][l]) + c3[c][l]) break;
    case kCmp: KSHADER_EACH(a[c][l] >= 0.0f ? b[c][l] : c3[c][l]) break;
    case kMova: KSHADER_EACH(a[c][l]) break;
    case kRcp: KSHADER_SCALAR(Reciprocal(x)) break;
    case kRsq: KSHADER_SCALAR(ReciprocalSqrt(x)) break;
    case kExp:
    case kExpp: KSHADER_SCALAR(std::exp2(x)) break;
    case kLog:
    case kLogp: KSHADER_SCALAR(Log2(x)) break;
    case kPow: KSHADER_SCALAR(std::pow(std::fabs(x), b[0][l])) break;
    case kDp3: KSHADER_SCALAR(x * b[0][l] + a[1][l] * b[1][l] + a[2][l] * b[2][l]) break;
    case kDp4: KSHADER_SCALAR(x * b[0][l] + a[1][l] * b[1][l] + a[2][l] * b[2][l] + a[3][l] * b[3][l]) break;
    case kDp2Add: KSHADER_SCALAR(x * b[0][l] + a[1][l] * b[1][l] + c3[0][l]) break;
    case kDsx:
    case kDsy:
      for (int c = 0; c < 4; ++c) {
        float other[L];
        if (op.opcode == kDsx) {
          QuadDerivatives(a[c], r[c], other, n);
        } else {
          QuadDerivatives(a[c], other, r[c], n);
        }
      }
      break;
    case kCrs:
      for (int l = 0; l < n; ++l) {
        r[0][l] = a[1][l] * b[2][l] - a[2][l] * b[1][l];
        r[1][l] = a[2][l] * b[0][l] - a[0][l] * b[2][l];
        r[2][l] = a[0][l] * b[1][l] - a[1][l] * b[0][l];
        r[3][l] = 0.0f;
      }
      break;
    case kNrm:
      for (int l = 0; l < n; ++l) {
        const float f = ReciprocalSqrt(a[0][l] * a[0][l] + a[1][l] * a[1][l] + a[2][l] * a[2][l]);
        for (int c = 0; c < 4; ++c) r[c][l] = a[c][l] * f;
      }
      break;
    case kSinCos:
      for (int l = 0; l < n; ++l) {
        r[0][l] = std::cos(a[0][l]);
        r[1][l] = std::sin(a[0][l]);
        r[2][l] = r[3][l] = 0.0f;
      }
      break;
    case kLit:
      for (int l = 0; l < n; ++l) {
        const float power = std::fmax(-128.0f, std::fmin(128.0f, a[3][l]));
        r[0][l] = r[3][l] = 1.0f;
        r[1][l] = std::fmax(a[0][l], 0.0f);
        r[2][l] = a[0][l] > 0.0f && a[1][l] > 0.0f ? std::pow(a[1][l], power) : 0.0f;
      }
      break;
    case kDst:
      for (int l = 0; l < n; ++l) {
        r[0][l] = 1.0f;
        r[1][l] = a[1][l] * b[1][l];
        r[2][l] = a[2][l];
        r[3][l] = b[3][l];
      }
      break;
    case kM4x4:
    case kM4x3:
    case kM3x4:
    case kM3x3:
    case kM3x2: MatrixProduct(op, a); break;
    default: KSHADER_EACH(0.0f) break;
  }
#undef KSHADER_EACH
#undef KSHADER_SCALAR
}

// The fast kernels work on blocks of four lanes with SSE2 (the baseline of the x86-64 targets). Each operation is
// the one the general path performs lane by lane, so the floats are the same: no fused multiply-add, selections
// written as the comparisons of the general path (never minps/maxps, whose NaN and signed-zero rules differ).
// Register rows hold kShaderMaxLanes lanes, so the blocks may run past the group's last lane into lanes nobody
// reads.
namespace {

inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128 SaturateBlock(__m128 v) {  // Saturate: NaN gives 0
  const __m128 one = _mm_set1_ps(1.0f);
  return Select(_mm_cmpgt_ps(v, _mm_setzero_ps()), Select(_mm_cmplt_ps(v, one), v, one), _mm_setzero_ps());
}
inline __m128 AbsBlock(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

}  // namespace

// One component of a source for the fast kernels: the register's own lanes when read plainly, else the lanes with
// the modifier applied (or the constant repeated) in `scratch`. Only lane registers and float constants without
// relative addressing come here (BuildFastForm sees to it).
const float* Executor::FastSource(const Operand& o, int component, float* scratch) const {
  const int n = lanes_;
  const int c = o.swizzle[component];
  const __m128 sign = _mm_set1_ps(-0.0f);
  if (o.file == kFileLane) {
    const float* v = m_.reg[o.index][c];
    if (o.modifier == kModifierNone) return v;
    for (int l = 0; l < n; l += 4) {
      const __m128 x = _mm_loadu_ps(v + l);
      __m128 r = o.modifier == kModifierNeg ? _mm_xor_ps(x, sign) : _mm_andnot_ps(sign, x);
      if (o.modifier == kModifierAbsNeg) r = _mm_or_ps(r, sign);
      _mm_storeu_ps(scratch + l, r);
    }
    return scratch;
  }
  float value = (o.file == kFileDefConst ? p_.defF[o.index] : k_.f[o.index])[c];
  if (o.modifier == kModifierNeg) value = -value;
  if (o.modifier == kModifierAbs) value = std::fabs(value);
  if (o.modifier == kModifierAbsNeg) value = -std::fabs(value);
  const __m128 splat = _mm_set1_ps(value);
  for (int l = 0; l < n; l += 4) _mm_storeu_ps(scratch + l, splat);
  return scratch;
}

// An operation with a kernel of its own over all lanes: the same floats as Arithmetic then Write.
void Executor::FastArithmetic(const Op& op, const FastOp& f) {
  const int n = lanes_;
  const float* s[3][4] = {};
  for (int i = 0; i < op.sourceCount && i < 3; ++i)
    for (int c = 0; c < 4; ++c)
      if (f.reads[i] & (1u << c)) s[i][c] = FastSource(op.src[i], c, m_.src[i][c]);
  float(*d)[L] = f.throughScratch ? m_.res : m_.reg[op.dst.index];
  const bool sat = op.saturate != 0;
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  // Per component: r = expr over blocks x (s[0]), y (s[1]), z (s[2]) of that component.
  // (A kernel that takes fewer sources is handed the first again for those it ignores, so that the loop tests
  // nothing; saturation is decided once per operation.)
  auto each = [&](auto expr) {
    auto rows = [&](auto finish) {
      for (int c = 0; c < 4; ++c) {
        if (!(op.mask & (1u << c))) continue;
        const float* a = s[0][c];
        const float* b = s[1][c] ? s[1][c] : a;
        const float* e = s[2][c] ? s[2][c] : a;
        float* to = d[c];
        for (int l = 0; l < n; l += 4)
          _mm_storeu_ps(to + l, finish(expr(_mm_loadu_ps(a + l), _mm_loadu_ps(b + l), _mm_loadu_ps(e + l))));
      }
    };
    if (sat) {
      rows([](__m128 r) { return SaturateBlock(r); });
    } else {
      rows([](__m128 r) { return r; });
    }
  };
  // One result from the components s[i][c], replicated to the masked components.
  auto one_ = [&](auto expr) {
    for (int l = 0; l < n; l += 4) {
      auto at = [&](int i, int c) { return _mm_loadu_ps(s[i][c] + l); };
      __m128 r = expr(at);
      if (sat) r = SaturateBlock(r);
      for (int c = 0; c < 4; ++c)
        if (op.mask & (1u << c)) _mm_storeu_ps(d[c] + l, r);
    }
  };
  switch (f.kind) {
    case kFastMov: each([](__m128 x, __m128, __m128) { return x; }); break;
    case kFastAdd: each([](__m128 x, __m128 y, __m128) { return _mm_add_ps(x, y); }); break;
    case kFastSub: each([](__m128 x, __m128 y, __m128) { return _mm_sub_ps(x, y); }); break;
    case kFastMul: each([](__m128 x, __m128 y, __m128) { return _mm_mul_ps(x, y); }); break;
    case kFastMad: each([](__m128 x, __m128 y, __m128 z) { return _mm_add_ps(_mm_mul_ps(x, y), z); }); break;
    case kFastMin: each([](__m128 x, __m128 y, __m128) { return Select(_mm_cmplt_ps(x, y), x, y); }); break;
    case kFastMax: each([](__m128 x, __m128 y, __m128) { return Select(_mm_cmpge_ps(x, y), x, y); }); break;
    case kFastSlt: each([&](__m128 x, __m128 y, __m128) { return _mm_and_ps(_mm_cmplt_ps(x, y), one); }); break;
    case kFastSge: each([&](__m128 x, __m128 y, __m128) { return _mm_and_ps(_mm_cmpge_ps(x, y), one); }); break;
    case kFastFrc:
      each([](__m128 x, __m128, __m128) {
        alignas(16) float v[4];
        _mm_store_ps(v, x);
        for (float& t : v) t = t - std::floor(t);
        return _mm_load_ps(v);
      });
      break;
    case kFastAbs: each([](__m128 x, __m128, __m128) { return AbsBlock(x); }); break;
    case kFastLrp:
      each([](__m128 x, __m128 y, __m128 z) { return _mm_add_ps(_mm_mul_ps(x, _mm_sub_ps(y, z)), z); });
      break;
    case kFastCmp: each([&](__m128 x, __m128 y, __m128 z) { return Select(_mm_cmpge_ps(x, zero), y, z); }); break;
    case kFastDp3:
      one_([](auto at) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(at(0, 0), at(1, 0)), _mm_mul_ps(at(0, 1), at(1, 1))),
                          _mm_mul_ps(at(0, 2), at(1, 2)));
      });
      break;
    case kFastDp4:
      one_([](auto at) {
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(at(0, 0), at(1, 0)), _mm_mul_ps(at(0, 1), at(1, 1))),
                                     _mm_mul_ps(at(0, 2), at(1, 2))),
                          _mm_mul_ps(at(0, 3), at(1, 3)));
      });
      break;
    case kFastDp2Add:
      one_([](auto at) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(at(0, 0), at(1, 0)), _mm_mul_ps(at(0, 1), at(1, 1))), at(2, 0));
      });
      break;
    case kFastRcp:  // rcp(+0) and rcp(-0) are +inf
      one_([&](auto at) {
        const __m128 x = at(0, 0);
        return Select(_mm_cmpeq_ps(x, zero), _mm_set1_ps(std::numeric_limits<float>::infinity()),
                      _mm_div_ps(one, x));
      });
      break;
    case kFastRsq:  // of |x|; rsq(0) is +inf
      one_([&](auto at) {
        const __m128 x = AbsBlock(at(0, 0));
        return Select(_mm_cmpeq_ps(x, zero), _mm_set1_ps(std::numeric_limits<float>::infinity()),
                      _mm_div_ps(one, _mm_sqrt_ps(x)));
      });
      break;
    default: break;
  }
  if (f.throughScratch) {
    float(*r)[L] = m_.reg[op.dst.index];
    for (int c = 0; c < 4; ++c)
      if (op.mask & (1u << c)) std::memcpy(r[c], m_.res[c], sizeof(float) * std::size_t((n + 3) & ~3));
  }
}

// ---- control flow: each returns how the run goes on ----

Executor::Step Executor::BeginIf(const Op& op, Flow& f) {
  const std::uint32_t cond = op.opcode == KShaderToken::kIf ? Condition(op.src[0]) : CompareLanes(op);
  if (f.ifTop == kMaxIfs) return Step::End;
  m_.ifs[f.ifTop++] = IfEntry{f.active, f.active & cond};
  f.active &= cond;
  if (f.active) return Step::Next;
  f.pc = op.target;
  return Step::Jump;
}

Executor::Step Executor::Else(const Op& op, Flow& f) {
  const IfEntry& e = m_.ifs[f.ifTop - 1];
  f.active = e.saved & ~e.taken;
  if (f.active) return Step::Next;
  f.pc = op.target;
  return Step::Jump;
}

void Executor::EndIf(Flow& f) {
  f.active = m_.ifs[--f.ifTop].saved;
  if (f.loopTop > 0) f.active &= m_.loops[f.loopTop - 1].alive;
}

// rep and loop: the count (and for loop, aL's start and step) from an integer register, clamped.
Executor::Step Executor::BeginLoop(const Op& op, Flow& f) {
  const bool isLoop = op.opcode == KShaderToken::kLoopOp;
  const Operand& counter = op.src[isLoop ? 1 : 0];
  const int iterations = ClampInt(IntRegister(counter.index, 0), 0, 255);
  if (iterations == 0 || !f.active || f.loopTop == kMaxLoops) {
    f.pc = op.target + 1;
    return Step::Jump;
  }
  const int step = isLoop ? ClampInt(IntRegister(counter.index, 2), -128, 127) : 0;
  m_.loops[f.loopTop++] = LoopEntry{f.pc, iterations, aL_, step, f.active, f.active, isLoop};
  if (isLoop) aL_ = ClampInt(IntRegister(counter.index, 1), 0, 255);
  return Step::Next;
}

Executor::Step Executor::EndLoop(Flow& f) {
  LoopEntry& e = m_.loops[f.loopTop - 1];
  if (--e.remaining > 0 && e.alive) {
    if (e.setsAL) aL_ += e.step;
    f.active = e.alive;
    f.pc = e.start + 1;
    return Step::Jump;
  }
  f.active = e.saved;
  aL_ = e.savedAL;
  --f.loopTop;
  return Step::Next;
}

void Executor::Break(const Op& op, Flow& f) {
  using namespace KShaderToken;
  std::uint32_t lanes = f.active;
  if (op.opcode == kBreakc) lanes &= CompareLanes(op);
  if (op.opcode == kBreakp) lanes &= PredicateLanes(op.src[0], 0);
  m_.loops[f.loopTop - 1].alive &= ~lanes;
  f.active &= ~lanes;
}

Executor::Step Executor::Call(const Op& op, Flow& f) {
  const std::uint32_t lanes = op.opcode == KShaderToken::kCall ? f.active : f.active & Condition(op.src[1]);
  if (!lanes || f.callTop == kMaxCalls) return Step::Next;
  m_.calls[f.callTop++] = CallEntry{f.pc + 1, f.active};
  f.active = lanes;
  f.pc = op.target;
  return Step::Jump;
}

// A return outside any call ends the run (the main function's ret).
Executor::Step Executor::Return(Flow& f) {
  if (f.callTop == 0) return Step::End;
  --f.callTop;
  f.active = m_.calls[f.callTop].saved;
  f.pc = m_.calls[f.callTop].returnTo;
  return Step::Jump;
}

// ---- ops that write: the predicate, the kill mask, samples and arithmetic ----

void Executor::SetPredicate(const Op& op, std::uint32_t active) {
  if (!active) return;
  Fetch(op.src[0], m_.src[0]);
  Fetch(op.src[1], m_.src[1]);
  for (int c = 0; c < 4; ++c) {
    if (!(op.mask & (1u << c))) continue;
    std::uint32_t lanes = 0;
    for (int l = 0; l < lanes_; ++l)
      if (Compare(op.control, m_.src[0][c][l], m_.src[1][c][l])) lanes |= 1u << l;
    m_.pred[c] = (m_.pred[c] & ~active) | (lanes & active);
  }
}

void Executor::TexKill(const Op& op, std::uint32_t active) {
  if (!active) return;
  Operand o = op.dst;
  Fetch(o, m_.src[0]);
  for (int l = 0; l < lanes_; ++l) {
    if (!(active & (1u << l))) continue;
    for (int c = 0; c < 4; ++c)
      if ((op.mask & (1u << c)) && m_.src[0][c][l] < 0.0f) killed_ |= 1u << l;
  }
}

// texld, texldl, texldd of the op at `pc`.
void Executor::Texture(const Op& op, std::uint32_t active, int pc) {
  if (!active) return;
  if (fast_ && active == all_ && p_.fast[std::size_t(pc)].kind == kFastSampleInPlace) {
    Sample(op, active, m_.reg[op.dst.index]);  // the coordinates were read before
    return;
  }
  Sample(op, active, m_.res);
  Write(op, active);
}

// The arithmetic op at `pc`: its fast kernel when it has one and every lane runs, else the general path.
void Executor::Compute(const Op& op, std::uint32_t active, int pc) {
  if (!active) return;
  if (fast_ && active == all_ && p_.fast[std::size_t(pc)].kind != kFastNone) {
    FastArithmetic(op, p_.fast[std::size_t(pc)]);
    return;
  }
  Arithmetic(op);
  Write(op, active);
}

std::uint32_t Executor::Run() {
  using namespace KShaderToken;
  const Op* ops = p_.ops.data();
  const int count = int(p_.ops.size());
  Flow f{0, all_, 0, 0, 0};
  long budget = p_.maxExecuted;
  while (f.pc >= 0 && f.pc < count && budget-- > 0) {
    const Op& op = ops[f.pc];
    Step step = Step::Next;
    switch (op.opcode) {
      case kNop: break;
      case kIf:
      case kIfc: step = BeginIf(op, f); break;
      case kElse: step = Else(op, f); break;
      case kEndIf: EndIf(f); break;
      case kRep:
      case kLoopOp: step = BeginLoop(op, f); break;
      case kEndRep:
      case kEndLoop: step = EndLoop(f); break;
      case kBreak:
      case kBreakc:
      case kBreakp: Break(op, f); break;
      case kCall:
      case kCallNz: step = Call(op, f); break;
      case kRet: step = Return(f); break;
      case kSetp: SetPredicate(op, f.active); break;
      case kTexKill: TexKill(op, f.active); break;
      case kTexld:
      case kTexldl:
      case kTexldd: Texture(op, f.active, f.pc); break;
      default: Compute(op, f.active, f.pc); break;
    }
    if (step == Step::End) return killed_;
    if (step == Step::Next) ++f.pc;
  }
  return killed_;
}

// Registers a run may read before writing start at 0, so that a lane's result never depends on the group before.
// Whole registers are cleared (their blocks are contiguous), whatever the group's lane count.
void ResetRegisters(const KShaderProgram& p, KShaderMachine& m) {
  std::memset(m.reg[kTempBase], 0, sizeof m.reg[0] * std::size_t(p.tempCount));
  if (p.relativeInputs) std::memset(m.reg[kInputBase], 0, sizeof m.reg[0] * (kOutputBase - kInputBase));
  if (p.info.stage == KShaderStage::Vertex) {
    std::memset(m.reg[kOutputBase], 0, sizeof m.reg[0] * kShaderVertexOutputs);
  } else {
    for (int r = 0; r < kShaderColorOutputs; ++r)
      if (p.info.colorOutputsWritten & (1u << r)) std::memset(m.reg[kOutputBase + r], 0, sizeof m.reg[0]);
    if (p.info.writesDepth) std::memset(m.reg[kOutputBase + kDepthOutput], 0, sizeof m.reg[0]);
  }
  if (p.info.stage == KShaderStage::Vertex) std::memset(m.a0, 0, sizeof m.a0);
  std::memset(m.pred, 0, sizeof m.pred);
}

}  // namespace

void KShaderIr::BuildFastForm(KShaderProgram& program) {
  using namespace KShaderToken;
  program.fast.assign(program.ops.size(), FastOp{});
  for (std::size_t k = 0; k < program.ops.size(); ++k) {
    const Op& op = program.ops[k];
    FastOp& f = program.fast[k];
    std::uint8_t kind = kFastNone;
    int sources = 0;
    switch (op.opcode) {
      case kMov: kind = kFastMov, sources = 1; break;
      case kAdd: kind = kFastAdd, sources = 2; break;
      case kSub: kind = kFastSub, sources = 2; break;
      case kMul: kind = kFastMul, sources = 2; break;
      case kMad: kind = kFastMad, sources = 3; break;
      case kMin: kind = kFastMin, sources = 2; break;
      case kMax: kind = kFastMax, sources = 2; break;
      case kSlt: kind = kFastSlt, sources = 2; break;
      case kSge: kind = kFastSge, sources = 2; break;
      case kFrc: kind = kFastFrc, sources = 1; break;
      case kAbs: kind = kFastAbs, sources = 1; break;
      case kLrp: kind = kFastLrp, sources = 3; break;
      case kCmp: kind = kFastCmp, sources = 3; break;
      case kDp3: kind = kFastDp3, sources = 2; break;
      case kDp4: kind = kFastDp4, sources = 2; break;
      case kDp2Add: kind = kFastDp2Add, sources = 3; break;
      case kRcp: kind = kFastRcp, sources = 1; break;
      case kRsq: kind = kFastRsq, sources = 1; break;
      case kTexld:
      case kTexldl:
      case kTexldd:
        // Written whole, as it is, into a temporary: the sampler may write the register itself.
        if (op.mask == 0xF && !op.saturate && !op.predicated && op.dst.file == kFileLane &&
            op.dst.relative == kRelNone && op.dst.index < kLaneRegisters)
          f.kind = kFastSampleInPlace;
        continue;
      default: break;
    }
    // Lane destinations only (not a0), without predication or relative addressing.
    if (kind == kFastNone || op.sourceCount != sources || op.predicated || op.dst.file != kFileLane ||
        op.dst.relative != kRelNone || op.dst.index >= kLaneRegisters)
      continue;
    bool plain = true;
    for (int i = 0; i < sources; ++i) {
      const Operand& o = op.src[i];
      plain = plain && o.relative == kRelNone && o.modifier != kModifierNot &&
              (o.file == kFileLane || o.file == kFileConst || o.file == kFileDefConst);
      if (o.file == kFileLane) plain = plain && o.index < kLaneRegisters;
    }
    if (!plain) continue;
    if (kind <= kFastCmp) {
      for (int i = 0; i < sources; ++i) f.reads[i] = op.mask;
    } else if (kind == kFastDp3) {
      f.reads[0] = f.reads[1] = 0x7;
    } else if (kind == kFastDp4) {
      f.reads[0] = f.reads[1] = 0xF;
    } else if (kind == kFastDp2Add) {
      f.reads[0] = f.reads[1] = 0x3;
      f.reads[2] = 0x1;
    } else {
      f.reads[0] = 0x1;
    }
    // A per-component kernel reading its own destination component by component is safe in place; any other read
    // of the destination register goes through the scratch rows.
    // (Kernels of one replicated result compute it whole before writing.)
    for (int i = 0; i < sources && kind <= kFastCmp; ++i) {
      const Operand& o = op.src[i];
      if (o.file != kFileLane || o.index != op.dst.index) continue;
      for (int c = 0; c < 4; ++c)
        if ((f.reads[i] & (1u << c)) && o.swizzle[c] != c) f.throughScratch = true;
    }
    f.kind = kind;
  }
}

KShaderMachine* KShaderCreateMachine() { return new (std::nothrow) KShaderMachine(); }

void KShaderDestroyMachine(KShaderMachine* machine) { delete machine; }

float KShaderLodFromGradients(const float ddx[3], const float ddy[3], float width, float height, float depth) {
  const float x0 = ddx[0] * width, x1 = ddx[1] * height, x2 = ddx[2] * depth;
  const float y0 = ddy[0] * width, y1 = ddy[1] * height, y2 = ddy[2] * depth;
  const float longest = std::fmax(x0 * x0 + x1 * x1 + x2 * x2, y0 * y0 + y1 * y1 + y2 * y2);
  return 0.5f * std::log2(longest);  // log2 of the length; -inf for a zero footprint
}

namespace {

// Which NaN an operation on two NaNs gives (their signs and payloads) follows the order of its operands in the
// instruction, which a compiler chooses freely for additions and multiplications: every NaN a run hands back is
// made the one quiet NaN, so that results are the same bytes whatever the build.
inline float OneNaN(float v) { return v == v ? v : std::numeric_limits<float>::quiet_NaN(); }

void CopyResults(float* to, const float* from, int lanes) {
  const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  int l = 0;
  for (; l + 4 <= lanes; l += 4) {
    const __m128 v = _mm_loadu_ps(from + l);
    const __m128 isNaN = _mm_cmpunord_ps(v, v);
    _mm_storeu_ps(to + l, _mm_or_ps(_mm_and_ps(isNaN, nan), _mm_andnot_ps(isNaN, v)));
  }
  for (; l < lanes; ++l) to[l] = OneNaN(from[l]);
}

void RunVertices(const KShaderProgram& program, const KShaderConstants& constants, const KShaderSampler* sampler,
                 KShaderMachine& machine, KShaderVertex* vertices, int count, bool fast) {
  for (int first = 0; first < count; first += L) {
    const int lanes = count - first < L ? count - first : L;
    KShaderVertex* group = vertices + first;
    ResetRegisters(program, machine);
    for (int k = 0; k < program.info.inputCount; ++k) {  // only the declared inputs can be read
      const int r = program.info.inputs[k].slot;
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < lanes; ++l) machine.reg[kInputBase + r][c][l] = group[l].input[r][c];
    }
    Executor(program, constants, sampler, machine, lanes, fast).Run();
    for (int r = 0; r < kShaderVertexOutputs; ++r)
      for (int c = 0; c < 4; ++c)
        for (int l = 0; l < lanes; ++l) group[l].output[r][c] = OneNaN(machine.reg[kOutputBase + r][c][l]);
  }
}

void RunPixelQuads(const KShaderProgram& program, const KShaderConstants& constants, const KShaderSampler* sampler,
                   KShaderMachine& machine, KShaderPixelQuads& quads, bool fast) {
  const int quadCount = quads.quadCount < 1 ? 1 : (quads.quadCount > kShaderMaxQuads ? kShaderMaxQuads : quads.quadCount);
  const int lanes = quadCount * 4;
  ResetRegisters(program, machine);
  const KShaderProgramInfo& info = program.info;
  for (int k = 0; k < info.inputCount; ++k) {  // only the declared inputs can be read
    const int slot = info.inputs[k].slot;
    // The group's lanes, in blocks of four (the lanes past the group's are never read).
    for (int c = 0; c < 4; ++c) {
      float* to = machine.reg[kInputBase + slot][c];
      const float* from = quads.input[slot][c];
      for (int l = 0; l < lanes; l += 4) _mm_storeu_ps(to + l, _mm_loadu_ps(from + l));
    }
  }
  if (info.usesPosition) {
    for (int c = 0; c < 2; ++c) std::memcpy(machine.reg[kMiscBase][c], quads.position[c], sizeof(float) * lanes);
    for (int c = 2; c < 4; ++c) std::memset(machine.reg[kMiscBase][c], 0, sizeof(float) * lanes);
  }
  if (info.usesFace)
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < lanes; ++l) machine.reg[kMiscBase + 1][c][l] = quads.face;
  quads.killed = Executor(program, constants, sampler, machine, lanes, fast).Run();
  for (int r = 0; r < kShaderColorOutputs; ++r)
    if (info.colorOutputsWritten & (1u << r))
      for (int c = 0; c < 4; ++c) CopyResults(quads.color[r][c], machine.reg[kOutputBase + r][c], lanes);
  if (info.writesDepth) CopyResults(quads.depth, machine.reg[kOutputBase + kDepthOutput][0], lanes);
}

}  // namespace

void KShaderRunVertices(const KShaderProgram& program, const KShaderConstants& constants,
                        const KShaderSampler* sampler, KShaderMachine& machine, KShaderVertex* vertices, int count) {
  RunVertices(program, constants, sampler, machine, vertices, count, true);
}

void KShaderRunVerticesInterpreted(const KShaderProgram& program, const KShaderConstants& constants,
                                   const KShaderSampler* sampler, KShaderMachine& machine, KShaderVertex* vertices,
                                   int count) {
  RunVertices(program, constants, sampler, machine, vertices, count, false);
}

void KShaderRunPixelQuads(const KShaderProgram& program, const KShaderConstants& constants,
                          const KShaderSampler* sampler, KShaderMachine& machine, KShaderPixelQuads& quads) {
  RunPixelQuads(program, constants, sampler, machine, quads, true);
}

void KShaderRunPixelQuadsInterpreted(const KShaderProgram& program, const KShaderConstants& constants,
                                     const KShaderSampler* sampler, KShaderMachine& machine,
                                     KShaderPixelQuads& quads) {
  RunPixelQuads(program, constants, sampler, machine, quads, false);
}
