// Graphics family: the arithmetic steps of the filter-shaped path over a row of lanes, for one vector width.
//
// No include guard: KD3D9FilterShapedKernels.cpp includes this once per instruction set, each time inside its own
// namespace that first defines `V`, the vector type with its operations (four lanes with SSE2, eight with AVX2),
// and under that instruction set's target. Every step computes, lane by lane, the floats of the executor's kernels
// in the same order, without fused multiply-adds, whatever the width.

// A source component's lanes: lane l at at[l & step] (step 0: a constant, V::kWidth copies of it; else a register
// row, or its copy with the modifier applied in `scratch`).
using T = V::T;

struct Lanes {
  const float* at;
  int step;
  T Load(int l) const { return V::Load(at + (l & step)); }
};

inline T Saturate(T v) {  // NaN gives 0
  const T one = V::Set1(1.0f), zero = V::Zero();
  return V::Select(V::CmpGt(v, zero), V::Select(V::CmpLt(v, one), v, one), zero);
}

inline Lanes Read(Machine& m, const Source& s, int component, float* scratch, int n) {
  if (s.reg < 0) return Lanes{s.splat[component], 0};
  const float* row = m.reg[s.reg][s.swizzle[component]];
  if (s.modifier == kModifierNone) return Lanes{row, ~0};
  const T sign = V::Set1(-0.0f);
  for (int l = 0; l < n; l += V::kWidth) {
    const T x = V::Load(row + l);
    T r = s.modifier == kModifierNeg ? V::Xor(x, sign) : V::AndNot(sign, x);
    if (s.modifier == kModifierAbsNeg) r = V::Or(r, sign);
    V::Store(scratch + l, r);
  }
  return Lanes{scratch, ~0};
}

// Stores a block of results: saturated when asked, into the masked components of the destination. Each block
// reads its sources before it writes, so a destination that is also a source (through any swizzle) reads its old
// values, as the executor's separate result rows give.
struct Results {
  float (*to)[kLanes];
  int components[4];
  int count;
  bool saturate;
  Results(Machine& m, const Step& s) : to(m.reg[s.dst]), count(0), saturate(s.saturate != 0) {
    for (int c = 0; c < 4; ++c)
      if (s.mask & (1u << c)) components[count++] = c;
  }
  void Store(int c, int l, T v) const { V::Store(to[c] + l, saturate ? Saturate(v) : v); }
};

// g over a row in place, lane block by lane block.
template <class G>
inline void InPlace(float* to, int n, G g) {
  for (int l = 0; l < n; l += V::kWidth) V::Store(to + l, g(V::Load(to + l)));
}

// The operations that follow a step on its results (named types rather than lambdas, which would not take the
// instruction set's target).
struct SaturateWith { T operator()(T v) const { return Saturate(v); } };
struct AddWith { T k; T operator()(T r) const { return V::Add(r, k); } };
struct SubWith { T k; T operator()(T r) const { return V::Sub(r, k); } };
struct MulWith { T k; T operator()(T r) const { return V::Mul(r, k); } };
struct MinWith { T k; T operator()(T r) const { return V::Select(V::CmpLt(r, k), r, k); } };
struct MaxWith { T k; T operator()(T r) const { return V::Select(V::CmpGe(r, k), r, k); } };
struct ClampWith {
  T low, high;
  T operator()(T r) const { return MinWith{high}(MaxWith{low}(r)); }
};
struct FloorThrough { T operator()(T v) const { return V::Sub(v, V::Sub(v, V::Floor(v))); } };

// What follows a step's operation on component c of its results, already stored in `to`: the saturation, then
// the tails in order from tail `first` (the ones before it were applied with the operation), each a pass of its
// own over the row (still in the first-level cache; one operation per block rather than a choice per block),
// lane by lane the same operations in the same order.
inline void Finish(const Step& s, int c, float* to, int n, bool saturate, int first = 0) {
  using namespace KShaderToken;
  if (saturate) InPlace(to, n, SaturateWith());
  if (first == 0 && ClampTails(s)) {  // a coordinate kept in a box: max, then min, in one pass
    InPlace(to, n, ClampWith{V::Load(s.tails[0].splat[c]), V::Load(s.tails[1].splat[c])});
    return;
  }
  for (int i = first; i < s.tailCount; ++i) {
    const Step::Tail& t = s.tails[i];
    const T k = V::Load(t.splat[c]);
    switch (t.opcode) {
      case kAdd: InPlace(to, n, AddWith{k}); break;
      case kSub: InPlace(to, n, SubWith{k}); break;
      case kMul: InPlace(to, n, MulWith{k}); break;
      case kMin: InPlace(to, n, MinWith{k}); break;
      case kFloorPair: InPlace(to, n, FloorThrough()); break;
      default: InPlace(to, n, MaxWith{k}); break;
    }
    if (t.saturate) InPlace(to, n, SaturateWith());
  }
}

struct NoTail { T operator()(T r) const { return r; } };

// f over one component's row, then g on each result; bit i of kConstant: source i is a constant, held in a
// vector register.
template <int kConstant, class F, class G>
void Row(F f, G g, const Lanes& x, const Lanes& y, const Lanes& z, float* to, int n) {
  const T cx = V::Load(x.at), cy = V::Load(y.at), cz = V::Load(z.at);
  for (int l = 0; l < n; l += V::kWidth) {
    const T a = (kConstant & 1) ? cx : V::Load(x.at + l);
    const T b = (kConstant & 2) ? cy : V::Load(y.at + l);
    const T e = (kConstant & 4) ? cz : V::Load(z.at + l);
    V::Store(to + l, g(f(a, b, e)));
  }
}

// The first tail taken into the operation's own pass, for the usual shapes (sources all in registers, or the
// second a constant; the step not saturated, the tail not saturating): then 1, else 0 and the tails are left
// to Finish.
template <int kConstant, class F>
int RowWithTail(F f, const Step& s, int c, const Lanes& x, const Lanes& y, const Lanes& z, float* to, int n) {
  using namespace KShaderToken;
  const T k = V::Load(s.tails[0].splat[c]);
  switch (s.tails[0].opcode) {
    case kAdd: Row<kConstant>(f, AddWith{k}, x, y, z, to, n); break;
    case kSub: Row<kConstant>(f, SubWith{k}, x, y, z, to, n); break;
    case kMul: Row<kConstant>(f, MulWith{k}, x, y, z, to, n); break;
    case kMin: Row<kConstant>(f, MinWith{k}, x, y, z, to, n); break;
    case kFloorPair: Row<kConstant>(f, FloorThrough(), x, y, z, to, n); break;
    default: Row<kConstant>(f, MaxWith{k}, x, y, z, to, n); break;
  }
  return 1;
}

template <class F>
int AnyRow(F f, const Step& s, int c, const Lanes& x, const Lanes& y, const Lanes& z, float* to, int n) {
  const int constant = (x.step == 0 ? 1 : 0) | (y.step == 0 ? 2 : 0) | (z.step == 0 ? 4 : 0);
  if (s.tailCount > 0 && !s.saturate && !s.tails[0].saturate && !ClampTails(s)) {
    if (constant == 0) return RowWithTail<0>(f, s, c, x, y, z, to, n);
    if (constant == 2) return RowWithTail<2>(f, s, c, x, y, z, to, n);
    if (constant == 6) return RowWithTail<6>(f, s, c, x, y, z, to, n);
  }
  switch (constant) {
    case 0: Row<0>(f, NoTail(), x, y, z, to, n); break;
    case 1: Row<1>(f, NoTail(), x, y, z, to, n); break;
    case 2: Row<2>(f, NoTail(), x, y, z, to, n); break;
    case 3: Row<3>(f, NoTail(), x, y, z, to, n); break;
    case 4: Row<4>(f, NoTail(), x, y, z, to, n); break;
    case 5: Row<5>(f, NoTail(), x, y, z, to, n); break;
    case 6: Row<6>(f, NoTail(), x, y, z, to, n); break;
    default: Row<7>(f, NoTail(), x, y, z, to, n); break;
  }
  return 0;
}

// Each masked component from the same component of the sources: component by component over the whole row,
// or block by block when the destination is also read through a swizzle that would see components already
// written.
template <class F>
void Each(Machine& m, const Step& s, int n, F f) {
  const Results out(m, s);
  Lanes a[4], b[4], e[4];
  for (int k = 0; k < out.count; ++k) {
    const int c = out.components[k];
    a[k] = Read(m, s.src[0], c, m.scratch[0][c], n);
    b[k] = s.sourceCount > 1 ? Read(m, s.src[1], c, m.scratch[1][c], n) : a[k];
    e[k] = s.sourceCount > 2 ? Read(m, s.src[2], c, m.scratch[2][c], n) : a[k];
  }
  if (s.byBlocks) {
    for (int l = 0; l < n; l += V::kWidth) {
      T r[4];
      for (int k = 0; k < out.count; ++k) r[k] = f(a[k].Load(l), b[k].Load(l), e[k].Load(l));
      for (int k = 0; k < out.count; ++k) out.Store(out.components[k], l, r[k]);
    }
    return;
  }
  for (int k = 0; k < out.count; ++k) {
    const int c = out.components[k];
    float* to = out.to[c];
    const int fused = AnyRow(f, s, c, a[k], b[k], e[k], to, n);
    Finish(s, c, to, n, out.saturate, fused);
  }
}

// One result per lane from whole sources, into every masked component.
template <class F>
void Scalar(Machine& m, const Step& s, int n, int reads, F f) {
  const Results out(m, s);
  Lanes a[4], b[4];
  for (int c = 0; c < reads; ++c) {
    a[c] = Read(m, s.src[0], c, m.scratch[0][c], n);
    b[c] = s.sourceCount > 1 ? Read(m, s.src[1], c, m.scratch[1][c], n) : a[c];
  }
  for (int l = 0; l < n; l += V::kWidth) {
    const T r = f(a, b, l);
    for (int k = 0; k < out.count; ++k) out.Store(out.components[k], l, r);
  }
}

// The operations, lane by lane (named types rather than lambdas, which would not take the instruction set's
// target).
struct MovOp { T operator()(T x, T, T) const { return x; } };
struct AddOp { T operator()(T x, T y, T) const { return V::Add(x, y); } };
struct SubOp { T operator()(T x, T y, T) const { return V::Sub(x, y); } };
struct MulOp { T operator()(T x, T y, T) const { return V::Mul(x, y); } };
struct MadOp { T operator()(T x, T y, T z) const { return V::Add(V::Mul(x, y), z); } };
struct MinOp { T operator()(T x, T y, T) const { return V::Select(V::CmpLt(x, y), x, y); } };
struct MaxOp { T operator()(T x, T y, T) const { return V::Select(V::CmpGe(x, y), x, y); } };
struct SltOp { T operator()(T x, T y, T) const { return V::And(V::CmpLt(x, y), V::Set1(1.0f)); } };
struct SgeOp { T operator()(T x, T y, T) const { return V::And(V::CmpGe(x, y), V::Set1(1.0f)); } };
struct FrcOp { T operator()(T x, T, T) const { return V::Sub(x, V::Floor(x)); } };
struct AbsOp { T operator()(T x, T, T) const { return V::AndNot(V::Set1(-0.0f), x); } };
struct LrpOp { T operator()(T x, T y, T z) const { return V::Add(V::Mul(x, V::Sub(y, z)), z); } };
struct CmpOp { T operator()(T x, T y, T z) const { return V::Select(V::CmpGe(x, V::Zero()), y, z); } };
struct CmpNegatedOp { T operator()(T x, T y, T z) const { return V::Select(V::CmpLe(x, V::Zero()), y, z); } };
struct RcpOp {  // rcp(+0) and rcp(-0) are +inf
  T operator()(const Lanes* a, const Lanes*, int l) const {
    const T x = a[0].Load(l);
    return V::Select(V::CmpEq(x, V::Zero()), V::Set1(std::numeric_limits<float>::infinity()),
                     V::Div(V::Set1(1.0f), x));
  }
};
struct Dp3Op {
  T operator()(const Lanes* a, const Lanes* b, int l) const {
    return V::Add(V::Add(V::Mul(a[0].Load(l), b[0].Load(l)), V::Mul(a[1].Load(l), b[1].Load(l))),
                  V::Mul(a[2].Load(l), b[2].Load(l)));
  }
};
struct Dp4Op {
  T operator()(const Lanes* a, const Lanes* b, int l) const {
    return V::Add(V::Add(V::Add(V::Mul(a[0].Load(l), b[0].Load(l)), V::Mul(a[1].Load(l), b[1].Load(l))),
                         V::Mul(a[2].Load(l), b[2].Load(l))),
                  V::Mul(a[3].Load(l), b[3].Load(l)));
  }
};

// frc aux, x then sub x, x, aux in one pass over x: the same two subtractions, the frc's results stored only
// when a later step reads them.
void FloorPair(Machine& m, const Step& s, int n) {
  const Results out(m, s);
  for (int k = 0; k < out.count; ++k) {
    const int c = out.components[k];
    float* x = out.to[c];
    float* aux = m.reg[s.aux][c];
    if (s.auxDead) {
      InPlace(x, n, FloorThrough());
    } else {
      for (int l = 0; l < n; l += V::kWidth) {
        const T v = V::Load(x + l);
        const T f = V::Sub(v, V::Floor(v));
        V::Store(aux + l, f);
        V::Store(x + l, V::Sub(v, f));
      }
    }
    Finish(s, c, x, n, out.saturate);
  }
}

// An arithmetic step (every operation but texld) over lanes 0 .. n - 1, n a multiple of V::kWidth.
void RunArithmetic(Machine& m, const Step& s, int n) {
  using namespace KShaderToken;
  switch (s.opcode) {
    case kMov: Each(m, s, n, MovOp()); break;
    case kAdd: Each(m, s, n, AddOp()); break;
    case kSub: Each(m, s, n, SubOp()); break;
    case kMul: Each(m, s, n, MulOp()); break;
    case kMad: Each(m, s, n, MadOp()); break;
    case kMin: Each(m, s, n, MinOp()); break;
    case kMax: Each(m, s, n, MaxOp()); break;
    case kSlt: Each(m, s, n, SltOp()); break;
    case kSge: Each(m, s, n, SgeOp()); break;
    case kFrc: Each(m, s, n, FrcOp()); break;
    case kAbs: Each(m, s, n, AbsOp()); break;
    case kLrp: Each(m, s, n, LrpOp()); break;
    case kCmp: Each(m, s, n, CmpOp()); break;
    case kCmpNegated: Each(m, s, n, CmpNegatedOp()); break;
    case kRcp: Scalar(m, s, n, 1, RcpOp()); break;
    case kDp3: Scalar(m, s, n, 3, Dp3Op()); break;
    case kDp4: Scalar(m, s, n, 4, Dp4Op()); break;
    case kFloorPair: FloorPair(m, s, n); break;
    default: break;
  }
}

inline void PutSampled(float* p, T v, bool saturate) { V::StoreU(p, saturate ? Saturate(v) : v); }

// Channel c of a texel run (TexelRun::Sample's arithmetic, V::kWidth lanes at a time) into `to` from the run's
// first lane, saturated when asked; a last part block goes TexelRun::Sample's own way.
void SampleRun(const TexelRun& run, const Sampler& s, int c, float* to, bool saturate) {
  constexpr int kBlocks = V::kWidth / 4;
  NeedRow(s, std::size_t(run.y));
  if (run.kind == TexelRun::kTwoRows) NeedRow(s, std::size_t(run.y) + 1);
  const std::size_t width = s.level.width;
  const float* at = s.planes + c * width * s.level.height + std::size_t(run.y) * width + std::size_t(run.x);
  float* into = to + run.start;
  int i = 0;
  if (run.kind == TexelRun::kPoint || (run.kind == TexelRun::kOneRow && run.fractionX == 0)) {
    for (; i + kBlocks <= run.blocks; i += kBlocks) PutSampled(into + 4 * i, V::LoadU(at + 4 * i), saturate);
  } else if (run.kind == TexelRun::kOneRow) {
    const T wx1 = V::Set1(float(run.fractionX)), wx0 = V::Set1(256.0f - float(run.fractionX));
    for (; i + kBlocks <= run.blocks; i += kBlocks) {
      const float* p = at + 4 * i;
      const T top = V::Add(V::Mul(V::LoadU(p), wx0), V::Mul(V::LoadU(p + 1), wx1));
      PutSampled(into + 4 * i, V::Mul(top, V::Set1(1.0f / 256.0f)), saturate);
    }
  } else {
    const T wx1 = V::Set1(float(run.fractionX)), wx0 = V::Set1(256.0f - float(run.fractionX));
    const T wy1 = V::Set1(float(run.fractionY)), wy0 = V::Set1(256.0f - float(run.fractionY));
    for (; i + kBlocks <= run.blocks; i += kBlocks) {
      const float* p = at + 4 * i;
      const float* below = p + width;
      const T top = V::Add(V::Mul(V::LoadU(p), wx0), V::Mul(V::LoadU(p + 1), wx1));
      const T bottom = V::Add(V::Mul(V::LoadU(below), wx0), V::Mul(V::LoadU(below + 1), wx1));
      const T value = V::Mul(V::Add(V::Mul(top, wy0), V::Mul(bottom, wy1)), V::Set1(1.0f / 65536.0f));
      PutSampled(into + 4 * i, value, saturate);
    }
  }
  if (i < run.blocks) {
    TexelRun rest = run;
    rest.start += 4 * i, rest.x += 4 * i, rest.blocks -= i;
    rest.Sample(s, c, [&](int lane, __m128 v) { _mm_store_ps(to + lane, saturate ? sse2::Saturate(v) : v); });
  }
}
