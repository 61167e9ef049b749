// Graphics family: the paired steps of the filter-shaped path (kPairStep of KD3D9FilterShapedPlan.cpp), for one
// vector width.
//
// No include guard: KD3D9FilterShapedKernels.cpp includes this after KD3D9FilterShapedSteps.h, once per
// instruction set, inside the namespace that defines `V` and the steps' helpers. (a op0 b) op1 c lane by lane, each
// operation the single one its step would have made (no fused multiply-add), so the floats are those of the two
// steps.

template <std::uint16_t Op>
inline T Combine(T a, T b) {
  using namespace KShaderToken;
  if constexpr (Op == kAdd) return V::Add(a, b);
  if constexpr (Op == kSub) return V::Sub(a, b);
  return V::Mul(a, b);
}

template <std::uint16_t First, std::uint16_t Second>
struct PairOp {
  T operator()(T a, T b, T c) const { return Combine<Second>(Combine<First>(a, b), c); }
};

template <std::uint16_t First>
void RunPairAfter(Machine& m, const Step& s, int n) {
  using namespace KShaderToken;
  switch (s.pair[1]) {
    case kAdd: Each(m, s, n, PairOp<First, kAdd>()); break;
    case kSub: Each(m, s, n, PairOp<First, kSub>()); break;
    default: Each(m, s, n, PairOp<First, kMul>()); break;
  }
}

// A kPairStep over lanes 0 .. n - 1, n a multiple of V::kWidth.
inline void RunPair(Machine& m, const Step& s, int n) {
  using namespace KShaderToken;
  switch (s.pair[0]) {
    case kAdd: RunPairAfter<kAdd>(m, s, n); break;
    case kSub: RunPairAfter<kSub>(m, s, n); break;
    default: RunPairAfter<kMul>(m, s, n); break;
  }
}
