// Graphics family: the filter-shaped path's planner (KD3D9FilterShapedInternal.h): a pixel shader of the path's
// shape decoded into steps over rows of lanes, for the executor (KD3D9FilterShaped.cpp) to run. Each rewrite keeps
// the floats of every lane: constants folded with the kernels' own arithmetic, a negation taken into the operation
// that reads it, steps nothing depends on dropped, tails of constant operations and floors fused into the step
// before them, a closing copy into oC0 left out, and the inputs, registers and coordinates the executor prepares
// found once per draw.
#include <cmath>
#include <cstring>

#include "Platform/Graphics/KD3D9FilterShapedInternal.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9::filtershaped {
namespace {

bool IsInputSlot(const KShaderProgramInfo& info, int slot) {
  for (int k = 0; k < info.inputCount; ++k)
    if (info.inputs[k].slot == slot) return true;
  return false;
}

bool MakeSource(const KShaderProgram& program, const KShaderConstants& constants, const Operand& o, Source* out) {
  if (o.relative != kRelNone || o.modifier == kModifierNot) return false;
  std::memcpy(out->swizzle, o.swizzle, 4);
  out->modifier = o.modifier;
  if (o.file == kFileLane) {
    const bool temp = o.index < kInputBase;
    const bool input = o.index >= kInputBase && o.index < kOutputBase &&
                       IsInputSlot(program.info, int(o.index) - kInputBase);
    if (!temp && !input) return false;
    out->reg = o.index;
    return true;
  }
  if (o.file != kFileConst && o.file != kFileDefConst) return false;
  const float* v = o.file == kFileDefConst ? program.defF[o.index] : constants.f[o.index];
  for (int c = 0; c < 4; ++c) {
    float x = v[o.swizzle[c]];
    if (o.modifier == kModifierNeg) x = -x;
    if (o.modifier == kModifierAbs) x = std::fabs(x);
    if (o.modifier == kModifierAbsNeg) x = -std::fabs(x);
    for (float& lane : out->splat[c]) lane = x;
  }
  out->reg = -1;
  return true;
}

bool Arithmetic(std::uint16_t opcode) {
  using namespace KShaderToken;
  switch (opcode) {
    case kMov: case kAdd: case kSub: case kMul: case kMad: case kMin: case kMax: case kSlt: case kSge: case kFrc:
    case kAbs: case kLrp: case kCmp: case kRcp: case kDp3: case kDp4:
      return true;
    default: return false;
  }
}

// Whether `next` only combines `previous`'s result with a constant in the same components (see Step::Tail).
bool Follows(const Step& previous, const Step& next) {
  using namespace KShaderToken;
  const bool elementwise = previous.opcode == kMov || previous.opcode == kAdd || previous.opcode == kSub ||
                           previous.opcode == kMul || previous.opcode == kMad || previous.opcode == kMin ||
                           previous.opcode == kMax || previous.opcode == kFrc || previous.opcode == kAbs ||
                           previous.opcode == kLrp || previous.opcode == kCmp || previous.opcode == kFloorPair ||
                           previous.opcode == kCmpNegated;
  const bool withConstant = next.opcode == kAdd || next.opcode == kSub || next.opcode == kMul ||
                            next.opcode == kMin || next.opcode == kMax;
  if (!elementwise || !withConstant || previous.byBlocks || next.byBlocks || previous.tailCount == 3 ||
      next.dst != previous.dst || next.mask != previous.mask || next.src[1].reg >= 0)
    return false;
  const Source& a = next.src[0];
  if (a.reg != previous.dst || a.modifier != kModifierNone) return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && a.swizzle[c] != c) return false;
  return true;
}

// Whether `next` (sub x, x, t) floors the source of `previous` (frc t, x): same components, each read in place.
bool FloorsThrough(const Step& previous, const Step& next) {
  using namespace KShaderToken;
  if (previous.opcode != kFrc || next.opcode != kSub || previous.saturate || previous.tailCount != 0 ||
      previous.byBlocks || next.byBlocks || previous.mask != next.mask || previous.dst >= kInputBase)
    return false;
  const Source& x = previous.src[0];
  const Source& a = next.src[0];
  const Source& b = next.src[1];
  if (x.reg < 0 || x.reg == previous.dst || x.modifier != kModifierNone || next.dst != x.reg || a.reg != x.reg ||
      a.modifier != kModifierNone || b.reg != previous.dst || b.modifier != kModifierNone)
    return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && (x.swizzle[c] != c || a.swizzle[c] != c || b.swizzle[c] != c)) return false;
  return true;
}

// The components of register `reg` that step s reads.
unsigned ComponentsRead(const Step& s, int reg) {
  using namespace KShaderToken;
  unsigned seen = 0;
  auto from = [&](const Source& src, int component) {
    if (src.reg == reg) seen |= 1u << src.swizzle[component];
  };
  switch (s.opcode) {
    case kTexld: from(s.src[0], 0), from(s.src[0], 1); break;
    case kRcp: from(s.src[0], 0); break;
    case kDp3:
    case kDp4:
      for (int c = 0; c < (s.opcode == kDp3 ? 3 : 4); ++c) from(s.src[0], c), from(s.src[1], c);
      break;
    default:
      for (int c = 0; c < 4; ++c)
        if (s.mask & (1u << c))
          for (int k = 0; k < s.sourceCount; ++k) from(s.src[k], c);
      break;
  }
  return seen;
}

// Whether components `mask` of register `reg` may be read after step i: by a later step before they are written
// again, or as the colour the target takes.
bool ReadLater(const Plan& plan, std::size_t i, int reg, unsigned mask) {
  using namespace KShaderToken;
  unsigned live = mask;
  for (std::size_t j = i + 1; j < plan.steps.size() && live != 0; ++j) {
    const Step& s = plan.steps[j];
    if ((ComponentsRead(s, reg) & live) != 0) return true;
    if (s.dst == reg || (s.opcode == kFloorPair && s.aux == reg)) live &= ~unsigned(s.mask);
  }
  return live != 0 && reg == plan.colour;
}

// Whether step i's frc results (its aux components) are written again by a later step before any step reads
// them, or never read again (nor written to the target).
bool Overwritten(const Plan& plan, std::size_t i) {
  const Step& pair = plan.steps[i];
  return !ReadLater(plan, i, pair.aux, pair.mask);
}

// Whether step i + 1 only adds, subtracts or multiplies step i's result (itself a sum, difference or product,
// not saturated) and a constant into another register (`mul r0, r0, v0` then `mul oC0, r0, c0`), step i's
// result being read by nothing else: the two then run as one kPairStep (the same operations on the same floats,
// one pass instead of two).
bool FeedsOnly(const Plan& plan, std::size_t i) {
  using namespace KShaderToken;
  const Step& previous = plan.steps[i];
  const Step& next = plan.steps[i + 1];
  auto sum = [](std::uint16_t op) { return op == kAdd || op == kSub || op == kMul; };
  if (!sum(previous.opcode) || !sum(next.opcode) || previous.saturate || previous.byBlocks || next.byBlocks ||
      previous.tailCount != 0 || next.tailCount != 0 || next.dst == previous.dst || next.mask != previous.mask ||
      next.src[1].reg >= 0)
    return false;
  const Source& a = next.src[0];
  if (a.reg != previous.dst || a.modifier != kModifierNone) return false;
  for (int c = 0; c < 4; ++c)
    if ((next.mask & (1u << c)) && a.swizzle[c] != c) return false;
  for (int k = 0; k < previous.sourceCount; ++k)  // written component by component: no source may be the target
    if (previous.src[k].reg == next.dst) return false;
  return !ReadLater(plan, i + 1, previous.dst, previous.mask);
}

// The sampler of a texld as SampleForShader sees it: false when the general path would take a level of detail.
bool MakeSampler(const K_D3D9PipelineState& state, int index, Sampler* s) {
  const K_DWORD* ss = state.samplerStates[index];
  const K_D3D9TextureBinding& b = state.textures[index];
  if (b.levelCount == 0) {  // no texture: 0, 0, 0, 1
    s->usable = false;
    return true;
  }
  if (b.kind != K_D3D9_TEXTURE_2D) {  // a texture of another kind than declared also reads 0, 0, 0, 1
    s->usable = false;
    return true;
  }
  K_DWORD mag = ss[K_D3DSAMP_MAGFILTER], min = ss[K_D3DSAMP_MINFILTER];
  K_DWORD mip = ss[K_D3DSAMP_MIPFILTER] == K_D3DTEXF_ANISOTROPIC ? K_D3DTEXF_LINEAR : ss[K_D3DSAMP_MIPFILTER];
  if (mag == K_D3DTEXF_ANISOTROPIC) mag = K_D3DTEXF_LINEAR;
  if (min == K_D3DTEXF_ANISOTROPIC) min = K_D3DTEXF_LINEAR;
  const bool mipmapped = b.levelCount > 1 && mip != K_D3DTEXF_NONE;
  if (mipmapped || min != mag) return false;
  const K_UINT last = b.levelCount - 1;
  s->level = b.levels[ss[K_D3DSAMP_MAXMIPLEVEL] < last ? ss[K_D3DSAMP_MAXMIPLEVEL] : last];
  if (!s->level.bits || s->level.width == 0 || s->level.height == 0) return false;
  s->usable = true;
  s->point = mag == K_D3DTEXF_POINT || mag == K_D3DTEXF_NONE;
  s->addressU = ss[K_D3DSAMP_ADDRESSU];
  s->addressV = ss[K_D3DSAMP_ADDRESSV];
  s->bytes = s->level.format == K_D3DFMT_A8R8G8B8 || s->level.format == K_D3DFMT_X8R8G8B8;
  auto clamps = [](K_DWORD mode) {  // AddressTexel clamps every mode it does not name
    return mode != K_D3DTADDRESS_WRAP && mode != K_D3DTADDRESS_MIRROR && mode != K_D3DTADDRESS_BORDER &&
           mode != K_D3DTADDRESS_MIRRORONCE;
  };
  s->clamped = clamps(s->addressU) && clamps(s->addressV);
  const K_DWORD c = ss[K_D3DSAMP_BORDERCOLOR];
  s->border[0] = ByteToUnit((c >> 16) & 0xFF);
  s->border[1] = ByteToUnit((c >> 8) & 0xFF);
  s->border[2] = ByteToUnit(c & 0xFF);
  s->border[3] = ByteToUnit(c >> 24);
  return true;
}

// Which register components the steps read before writing them, and which input components they read: the
// program has no flow control, so its steps run in order.
void FindReads(Plan* plan) {
  using namespace KShaderToken;
  bool written[kLaneRegisters][4] = {};
  auto read = [&](const Source& s, int component) {
    if (s.reg < 0) return;
    const int c = s.swizzle[component];
    if (s.reg >= kInputBase && s.reg < kOutputBase) {
      plan->inputRead[s.reg - kInputBase][c] = true;
    } else if (!written[s.reg][c]) {
      written[s.reg][c] = true;  // zeroed once
      plan->zeroRows.emplace_back(s.reg, c);
    }
  };
  for (const Step& step : plan->steps) {
    switch (step.opcode) {
      case kTexld: read(step.src[0], 0), read(step.src[0], 1); break;
      case kRcp: read(step.src[0], 0); break;
      case kDp3:
      case kDp4:
        for (int c = 0; c < (step.opcode == kDp3 ? 3 : 4); ++c) read(step.src[0], c), read(step.src[1], c);
        break;
      default:
        for (int c = 0; c < 4; ++c)
          if (step.mask & (1u << c))
            for (int i = 0; i < step.sourceCount; ++i) read(step.src[i], c);
        break;
    }
    for (int c = 0; c < 4; ++c)
      if (step.mask & (1u << c)) {
        written[step.dst][c] = true;
        if (step.opcode == kFloorPair) written[step.aux][c] = true;
      }
  }
  for (int c = 0; c < 4; ++c)  // the colour components no step writes are 0
    if (!written[plan->colour][c]) plan->zeroRows.emplace_back(plan->colour, c);
}

// The components of its sources a step reads, as a mask per source (the coordinate of a texld, the first of rcp,
// three or four of dp3 / dp4, else those of its write mask).
unsigned ReadComponents(const Step& s) {
  using namespace KShaderToken;
  switch (s.opcode) {
    case kTexld: return 0x3;
    case kRcp: return 0x1;
    case kDp3: return 0x7;
    case kDp4: return 0xF;
    default: return s.mask;
  }
}

// Components run in order, each over the whole row: only a component that reads one of its destination's
// written before it needs the step run block by block.
bool NeedsBlocks(const Step& s) {
  for (int i = 0; i < s.sourceCount; ++i)
    for (int c = 0; c < 4; ++c) {
      const int from = s.src[i].swizzle[c];
      if (s.src[i].reg == s.dst && (s.mask & (1u << c)) && from < c && (s.mask & (1u << from))) return true;
    }
  return false;
}

// Register components whose value the program fixes before any lane varies it: written by a step of constants
// alone, computed here with the kernels' arithmetic (the same float operations in the same order, so the same
// bits), until a step writes them again.
struct KnownValues {
  bool known[kLaneRegisters][4] = {};
  float value[kLaneRegisters][4] = {};

  // A register source whose read components are all known becomes that constant (swizzle and modifier
  // applied as MakeSource applies them).
  void Substitute(Source* src, unsigned reads) const {
    if (src->reg < 0 || src->reg >= kInputBase) return;
    for (int c = 0; c < 4; ++c)
      if ((reads & (1u << c)) && !known[src->reg][src->swizzle[c]]) return;
    for (int c = 0; c < 4; ++c) {
      float x = (reads & (1u << c)) ? value[src->reg][src->swizzle[c]] : 0.0f;
      if (src->modifier == kModifierNeg) x = -x;
      if (src->modifier == kModifierAbs) x = std::fabs(x);
      if (src->modifier == kModifierAbsNeg) x = -std::fabs(x);
      for (float& lane : src->splat[c]) lane = x;
    }
    src->reg = -1;
  }

  // The step's results when every source is a constant and the operation is one folded here.
  static bool Fold(const Step& s, float out[4]) {
    using namespace KShaderToken;
    for (int i = 0; i < s.sourceCount; ++i)
      if (s.src[i].reg >= 0) return false;
    for (int c = 0; c < 4; ++c) {
      if (!(s.mask & (1u << c))) continue;
      const float x = s.src[0].splat[c][0];
      const float y = s.sourceCount > 1 ? s.src[1].splat[c][0] : x;
      const float z = s.sourceCount > 2 ? s.src[2].splat[c][0] : x;
      float r;
      switch (s.opcode) {
        case kMov: r = x; break;
        case kAdd: r = x + y; break;
        case kSub: r = x - y; break;
        case kMul: r = x * y; break;
        case kMad: {
          const volatile float product = x * y;  // rounded on its own, as the kernels round it
          r = product + z;
          break;
        }
        case kMin: r = x < y ? x : y; break;
        case kMax: r = x >= y ? x : y; break;
        default: return false;
      }
      if (s.saturate) r = r > 0.0f ? (r < 1.0f ? r : 1.0f) : 0.0f;  // NaN gives 0
      out[c] = r;
    }
    return true;
  }

  void Forget(int reg, unsigned mask) {
    if (reg < 0 || reg >= kLaneRegisters) return;
    for (int c = 0; c < 4; ++c)
      if (mask & (1u << c)) known[reg][c] = false;
  }
};

// A cmp whose condition is a constant picks the same source in every lane: a mov of it, when every written
// component picks the same one (the condition's sign bit decides as the kernels' x >= 0 does; NaN picks the
// third source).
void ChooseConstantCondition(Step* s) {
  using namespace KShaderToken;
  if (s->opcode != kCmp || s->src[0].reg >= 0) return;
  int chosen = 0;
  for (int c = 0; c < 4; ++c) {
    if (!(s->mask & (1u << c))) continue;
    const int pick = s->src[0].splat[c][0] >= 0.0f ? 1 : 2;
    if (chosen != 0 && pick != chosen) return;
    chosen = pick;
  }
  if (chosen == 0) return;
  s->opcode = kMov;
  s->src[0] = s->src[chosen];
  s->sourceCount = 1;
}

// Steps none of whose results the colour depends on are left out, and the write masks of the others narrowed
// to the components something reads; lanes never mix, so what is left computes the same bits.
void DropDeadWork(Plan* plan) {
  using namespace KShaderToken;
  bool live[kLaneRegisters][4] = {};
  for (int c = 0; c < 4; ++c) live[plan->colour][c] = true;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = steps.size(); i-- > 0;) {
    Step& s = steps[i];
    unsigned needed = 0;
    for (int c = 0; c < 4; ++c)
      if ((s.mask & (1u << c)) && (live[s.dst][c] || (s.opcode == kFloorPair && live[s.aux][c]))) needed |= 1u << c;
    if (needed == 0) {
      steps.erase(steps.begin() + std::ptrdiff_t(i));
      continue;
    }
    s.mask = std::uint8_t(needed);
    if (s.opcode != kTexld) s.byBlocks = NeedsBlocks(s);  // fewer components, fewer to wait for
    for (int c = 0; c < 4; ++c)
      if (needed & (1u << c)) {
        live[s.dst][c] = false;
        if (s.opcode == kFloorPair) live[s.aux][c] = false;
      }
    const unsigned reads = ReadComponents(s);
    for (int k = 0; k < s.sourceCount; ++k) {
      const Source& src = s.src[k];
      if (src.reg < 0) continue;
      for (int c = 0; c < 4; ++c)
        if (reads & (1u << c)) live[src.reg][src.swizzle[c]] = true;
    }
  }
}

// Whether a step runs through Each, tails and all.
bool RunsTails(std::uint16_t opcode) {
  using namespace KShaderToken;
  return opcode == kMov || opcode == kAdd || opcode == kSub || opcode == kMul || opcode == kMad ||
         opcode == kMin || opcode == kMax || opcode == kFrc || opcode == kAbs || opcode == kLrp ||
         opcode == kCmp || opcode == kCmpNegated || opcode == kPairStep;
}

// A floor whose frc result nothing reads, of the very components the step before it wrote (`mad r0, ...` then
// `frc r8, r0` and `add r0, r0, -r8`), becomes a tail of that step: the same subtractions on each result before
// it is stored, the floor's saturation and tails after them, one pass fewer over the row. Only steps that run
// their tails (element by element, not block by block) take it.
void FloorsAsTails(Plan* plan) {
  using namespace KShaderToken;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = 1; i < steps.size();) {
    Step& floor = steps[i];
    Step& before = steps[i - 1];
    if (floor.opcode != kFloorPair || !floor.auxDead || !RunsTails(before.opcode) || before.byBlocks || before.dst != floor.dst ||
        before.mask != floor.mask || before.tailCount + 1 + floor.tailCount > 3) {
      ++i;
      continue;
    }
    Step::Tail& tail = before.tails[before.tailCount++];
    tail.opcode = kFloorPair;
    tail.saturate = floor.saturate;
    std::memset(tail.splat, 0, sizeof tail.splat);
    for (int k = 0; k < floor.tailCount; ++k) before.tails[before.tailCount++] = floor.tails[k];
    steps.erase(steps.begin() + std::ptrdiff_t(i));
  }
}

// A plain copy of the components the step before it wrote (`mov r0.xyz, r2` after a step into r2.xyz), whose
// source nothing reads afterwards: that step writes the copy's destination itself and the copy goes (each lane
// computes the same floats; only where they are stored changes).
void CopiesAsTargets(Plan* plan) {
  using namespace KShaderToken;
  std::vector<Step>& steps = plan->steps;
  for (std::size_t i = 1; i < steps.size();) {
    const Step& copy = steps[i];
    const Step& before = steps[i - 1];
    const Source& from = copy.src[0];
    bool plain = copy.opcode == kMov && !copy.saturate && copy.tailCount == 0 && from.reg >= 0 &&
                 from.reg < kInputBase && from.modifier == kModifierNone && from.reg == before.dst &&
                 copy.dst != before.dst && copy.mask == before.mask && RunsTails(before.opcode) &&
                 !before.byBlocks;
    for (int c = 0; plain && c < 4; ++c)
      if ((copy.mask & (1u << c)) && from.swizzle[c] != c) plain = false;
    if (!plain || ReadLater(*plan, i, before.dst, before.mask)) {
      ++i;
      continue;
    }
    Step moved = before;
    moved.dst = copy.dst;
    bool readsTarget = false;  // a pair step is written component by component: none of its sources is the target
    for (int k = 0; k < before.sourceCount; ++k) readsTarget = readsTarget || before.src[k].reg == copy.dst;
    if (NeedsBlocks(moved) || (before.opcode == kPairStep && readsTarget)) {
      ++i;
      continue;
    }
    steps[i - 1] = moved;
    steps.erase(steps.begin() + std::ptrdiff_t(i));
  }
}

// Where each input slot's attribute lies in a vertex: texture coordinates, and colours unless flat shading gives
// them; false for any other input.
bool MapInputs(const K_D3D9PipelineState& state, const KShaderProgramInfo& info, Plan* plan) {
  for (int& slot : plan->inputSlots) slot = -1;
  const bool flat = state.renderStates[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
  for (int k = 0; k < info.inputCount; ++k) {
    const KShaderSemantic& in = info.inputs[k];
    if (in.usage == K_D3DDECLUSAGE_TEXCOORD && in.usageIndex < int(K_D3D9_PIPELINE_STAGES)) {
      plan->inputSlots[in.slot] = kAttrTex + 4 * in.usageIndex;
    } else if (in.usage == K_D3DDECLUSAGE_COLOR && in.usageIndex < 2 && !flat) {
      plan->inputSlots[in.slot] = in.usageIndex == 0 ? kAttrDiffuse : kAttrSpecular;
    } else {
      return false;
    }
  }
  return true;
}

// Operation `op` as a step, its known sources made constants and its sampler set up the first time a texld reads
// it; false when the path does not run it.
bool DecodeStep(const K_D3D9PipelineState& state, const Op& op, const KnownValues& known,
                bool samplerUsed[K_D3D9_PIPELINE_SAMPLERS], Plan* plan, Step* out) {
  using namespace KShaderToken;
  const KShaderProgram& program = *state.pixelShader;
  if (op.predicated) return false;
  const bool texld = op.opcode == kTexld;
  if (!texld && !Arithmetic(op.opcode)) return false;
  if (op.dst.file != kFileLane || op.dst.relative != kRelNone) return false;
  if (op.dst.index >= kInputBase && op.dst.index != kOutputBase) return false;
  Step& step = *out;
  step = Step{};
  step.opcode = op.opcode;
  step.mask = op.mask;
  step.saturate = op.saturate;
  step.dst = op.dst.index;
  step.sourceCount = texld ? 1 : op.sourceCount;
  step.sampler = -1;
  if (step.sourceCount > 3) return false;
  for (int i = 0; i < step.sourceCount; ++i) {
    if (!MakeSource(program, *state.pixelConstants, op.src[i], &step.src[i])) return false;
    known.Substitute(&step.src[i], ReadComponents(step));
  }
  ChooseConstantCondition(&step);
  // a + -b is a - b, and -a + b is b - a, in every bit but a NaN's sign, which no step or conversion looks at:
  // the negated register is then read as it is instead of through a negated copy.
  if (step.opcode == kAdd && step.src[0].modifier != step.src[1].modifier) {
    if (step.src[0].reg >= 0 && step.src[0].modifier == kModifierNeg && step.src[1].modifier == kModifierNone)
      std::swap(step.src[0], step.src[1]);
    if (step.src[1].reg >= 0 && step.src[1].modifier == kModifierNeg) {
      step.opcode = kSub;
      step.src[1].modifier = kModifierNone;
    }
  }
  step.byBlocks = NeedsBlocks(step);
  // cmp on -x picks its second source where x <= 0, in every bit (-0 and 0 both pick it, NaN neither): the
  // condition is then read as it is instead of through a negated copy.
  if (step.opcode == kCmp && step.src[0].reg >= 0 && step.src[0].modifier == kModifierNeg) {
    step.opcode = kCmpNegated;
    step.src[0].modifier = kModifierNone;
  }
  if (texld) {
    if (op.control != 0 || op.textureKind != kShaderTexture2D || op.src[1].file != kFileSampler ||
        op.src[1].index >= K_D3D9_PIPELINE_SAMPLERS)
      return false;
    step.sampler = op.src[1].index;
    if (!samplerUsed[step.sampler]) {
      if (!MakeSampler(state, step.sampler, &plan->samplers[step.sampler])) return false;
      samplerUsed[step.sampler] = true;
    }
  }
  step.tailCount = 0;
  return true;
}

// A decoded step after the ones before it: a tail of the last step, the floor of its frc, or a step of its own;
// what it writes is known from here on only when it folds (a tail or floor changes it).
void AppendStep(const Step& step, KnownValues& known, Plan* plan) {
  float folded[4];
  const bool folds = step.opcode != KShaderToken::kTexld && KnownValues::Fold(step, folded);
  known.Forget(step.dst, step.mask);
  if (!plan->steps.empty() && Follows(plan->steps.back(), step)) {
    Step& into = plan->steps.back();
    Step::Tail& tail = into.tails[into.tailCount++];
    tail.opcode = step.opcode;
    tail.saturate = step.saturate;
    std::memcpy(tail.splat, step.src[1].splat, sizeof tail.splat);
    return;
  }
  if (!plan->steps.empty() && FloorsThrough(plan->steps.back(), step)) {
    Step& frc = plan->steps.back();
    frc.opcode = kFloorPair;
    frc.aux = frc.dst;
    frc.dst = step.dst;
    frc.saturate = step.saturate;
    return;
  }
  if (folds && step.dst < kInputBase)
    for (int c = 0; c < 4; ++c)
      if (step.mask & (1u << c)) known.known[step.dst][c] = true, known.value[step.dst][c] = folded[c];
  plan->steps.push_back(step);
}

// A closing copy of a whole register into oC0 is left out: the target is written from that register.
void DropClosingCopy(Plan* plan) {
  if (plan->steps.empty()) return;
  const Step& last = plan->steps.back();
  const Source& from = last.src[0];
  if (last.opcode == KShaderToken::kMov && last.dst == kOutputBase && last.mask == 0xF && !last.saturate &&
      last.tailCount == 0 && from.reg >= 0 && from.reg < kInputBase && from.modifier == kModifierNone &&
      from.swizzle[0] == 0 && from.swizzle[1] == 1 && from.swizzle[2] == 2 && from.swizzle[3] == 3) {
    plan->colour = from.reg;
    plan->steps.pop_back();
  }
}

// Each step that feeds only the next one (FeedsOnly) runs with it as one kPairStep.
void PairSteps(Plan* plan) {
  for (std::size_t i = 0; i + 1 < plan->steps.size();) {
    if (!FeedsOnly(*plan, i)) {
      ++i;
      continue;
    }
    Step& into = plan->steps[i];
    const Step& next = plan->steps[i + 1];
    into.pair[0] = into.opcode;
    into.pair[1] = next.opcode;
    into.opcode = kPairStep;
    into.src[2] = next.src[1];
    into.sourceCount = 3;
    into.saturate = next.saturate;
    into.dst = next.dst;
    plan->steps.erase(plan->steps.begin() + std::ptrdiff_t(i) + 1);
  }
}

// The coordinates of the first point-sampled texld that reads an unmodified input (see Plan::stepAttribute), and
// whether that texld alone reads them (Plan::coordinatesOnly).
void FindSteppedCoordinates(Plan* plan) {
  for (std::size_t i = 0; i < plan->steps.size(); ++i) {
    const Step& step = plan->steps[i];
    if (step.opcode != KShaderToken::kTexld) continue;
    const Sampler& sampler = plan->samplers[step.sampler];
    const Source& coordinate = step.src[0];
    if (sampler.usable && sampler.point && !step.saturate && coordinate.reg >= kInputBase &&
        coordinate.reg < kOutputBase && coordinate.modifier == kModifierNone) {
      const int a = 4 * (coordinate.reg - kInputBase);
      plan->stepAttribute[0] = a + coordinate.swizzle[0], plan->stepAttribute[1] = a + coordinate.swizzle[1];
      plan->stepSize[0] = sampler.level.width, plan->stepSize[1] = sampler.level.height;
      const unsigned mine = ComponentsRead(step, coordinate.reg);
      bool alone = true;
      for (std::size_t j = 0; j < plan->steps.size(); ++j)
        if (j != i && (ComponentsRead(plan->steps[j], coordinate.reg) & mine) != 0) alone = false;
      if (alone) plan->coordinatesOnly = int(i);
    }
    break;
  }
}

}  // namespace

bool MakePlan(const K_D3D9PipelineState& state, Plan* plan) {
  const KShaderProgram& program = *state.pixelShader;
  const KShaderProgramInfo& info = program.info;
  if (info.stage != KShaderStage::Pixel || info.colorOutputsWritten != 1 || info.writesDepth || info.usesPosition ||
      info.usesFace || info.usesTexKill || program.relativeInputs)
    return false;
  if (!MapInputs(state, info, plan)) return false;
  bool samplerUsed[K_D3D9_PIPELINE_SAMPLERS] = {};
  KnownValues known;
  for (const Op& op : program.ops) {
    if (op.opcode == KShaderToken::kNop) continue;
    Step step;
    if (!DecodeStep(state, op, known, samplerUsed, plan, &step)) return false;
    AppendStep(step, known, plan);
  }
  DropClosingCopy(plan);
  DropDeadWork(plan);
  PairSteps(plan);
  for (std::size_t i = 0; i < plan->steps.size(); ++i)
    if (plan->steps[i].opcode == kFloorPair) plan->steps[i].auxDead = Overwritten(*plan, i);
  FloorsAsTails(plan);
  CopiesAsTargets(plan);
  FindReads(plan);
  for (int slot = 0; slot < kShaderPixelInputs; ++slot)
    if (plan->inputSlots[slot] >= 0)
      for (int c = 0; c < 4; ++c)
        if (plan->inputRead[slot][c]) plan->reads[plan->readCount++] = 4 * slot + c;
  FindSteppedCoordinates(plan);
  return true;
}

}  // namespace kd3d9::filtershaped
