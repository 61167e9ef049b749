// Shader bytecode validation and translation: the stream is read once, token by token through a bounded reader,
// every rule of its model checked, and each instruction turned into a decoded operation whose operands name the
// executor's register files directly. Anything the model forbids refuses the whole stream.
//
// Models: vs/ps 2.0, 2_x (version 2.1, with the extended features the caps report) and 3.0. The reader never goes
// past the caps' token bound, the caller's byte limit or the end token: an instruction's operands are read only
// within its length field, so a length too short for them refuses the stream instead of reading on.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "Platform/Graphics/Shader/KShaderInternal.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace {

using namespace KShaderToken;
using namespace KShaderIr;

// Vertex models come first, so `model <= kModelVs30` tells the stage, and each value is a bit
// position (`1u << model`) tested against an opcode's `models` mask in Run. Reordering the
// enumerators breaks both uses.
enum Model { kModelVs20, kModelVs2x, kModelVs30, kModelPs20, kModelPs2x, kModelPs30 };

// What a model allows, from the model itself and, for 2_x, the caps.
struct Limits {
  // Counts of what the model allows. Zero means the model has none: for example, `constI` and
  // `constB` of 0 in pixel 2.0 refuse every i# and b#, and `textures` of 0 in pixel 3.0 makes t#
  // unreadable.
  int temps, inputs, textures, constF, constI, constB, samplers, outputs, colorOutputs, labels;
  // `slots` and `texSlots` are totals that Finish compares against the slot counts that
  // Instruction adds up, not limits on single instructions.
  int loopDepth, callDepth, ifDepth, slots, texSlots;
  // Feature switches tested in Run against an opcode's `features`, and in Source and Destination
  // for modifiers and swizzles.
  bool staticFlow, dynamicFlow, predication, gradients, arbitrarySwizzle, absModifier, saturate;
};

// Assumes lo <= hi. For example, Clamp(40, 12, 32) gives 32 and Clamp(0, 1, 4) gives 1.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Starts from an all-zero Limits, so any field a branch does not set stays 0 or false. Stage
// defaults are set first and the model switch then overrides them. For example, pixel 3.0 starts
// with 2 inputs, 8 textures and 32 constants, then becomes 10, 0 and 224.
Limits MakeLimits(Model model, const KShaderCaps& caps) {
  Limits l{};
  // Relies on the enum order of Model.
  const bool vertex = model <= kModelVs30;
  l.constI = l.constB = 16;
  // The default if-nesting depth; vertex 2.0 lowers it to 16.
  l.ifDepth = 24;
  if (vertex) {
    l.inputs = 16;
    // At most 256, which matches the 256 rows of `defF` and `defFMask` that definitions index by
    // this limit.
    l.constF = Clamp(caps.maxVertexShaderConst, 0, 256);
    l.labels = 16;
    l.staticFlow = true;
    l.arbitrarySwizzle = true;
  } else {
    // At least one render target even when the caps report none.
    l.colorOutputs = Clamp(caps.numSimultaneousRTs, 1, kShaderColorOutputs);
    l.samplers = 16;
    l.saturate = true;
    // Pixel 2.x inputs: v0-v1 and t0-t7, which take lane slots 0-1 and 2-9 of the input block.
    l.inputs = 2;
    l.textures = 8;
    l.constF = 32;
  }
  switch (model) {
    case kModelVs20:
      // Vertex 2.0 takes nothing from the caps: fixed temporaries, one level of loops and calls,
      // and 256 slots.
      l.temps = 12, l.loopDepth = 1, l.callDepth = 1, l.ifDepth = 16, l.slots = 256;
      break;
    case kModelVs2x:
      // The caps can only raise the temporaries from 12 up to 32.
      l.temps = Clamp(caps.vs2xNumTemps, 12, 32);
      // The same caps value bounds both loop nesting and call nesting.
      l.loopDepth = l.callDepth = Clamp(caps.vs2xStaticFlowControlDepth, 1, 4);
      l.dynamicFlow = caps.vs2xDynamicFlowControlDepth > 0;
      l.predication = caps.vs2xPredication;
      l.slots = 256;
      break;
    case kModelVs30:
    case kModelPs30:
      // Both 3.0 models share these fixed limits and enable every optional feature.
      l.temps = 32, l.loopDepth = 4, l.callDepth = 4, l.labels = 2048, l.staticFlow = true;
      l.dynamicFlow = l.predication = l.gradients = l.arbitrarySwizzle = l.absModifier = l.saturate = true;
      if (vertex) {
        // Twelve outputs match the sizes of `outputMask_` and of the relative-write mask in
        // Destination.
        l.samplers = 4, l.outputs = 12;
        l.slots = Clamp(caps.maxVertexShader30InstructionSlots, 512, 32768);
      } else {
        // With textures set to 0, t# registers cannot be read or declared; v0-v9 carry every
        // input.
        l.inputs = 10, l.textures = 0, l.constF = 224;
        l.slots = Clamp(caps.maxPixelShader30InstructionSlots, 512, 32768);
      }
      break;
    case kModelPs20:
      // Pixel 2.0 counts texture instructions separately, at 32, from the 64 arithmetic slots. In
      // other models `texSlots` stays 0 and every instruction counts toward `slots`.
      l.temps = 12, l.constI = l.constB = 0, l.slots = 64, l.texSlots = 32;
      break;
    case kModelPs2x:
      l.temps = Clamp(caps.ps2xNumTemps, 12, 32);
      // Unlike vertex 2_x, this depth may be 0. Then static flow and labels are switched off
      // (labels 0), so any label operand is refused.
      l.loopDepth = l.callDepth = Clamp(caps.ps2xStaticFlowControlDepth, 0, 4);
      l.staticFlow = l.loopDepth > 0;
      l.labels = l.staticFlow ? 16 : 0;
      l.dynamicFlow = caps.ps2xDynamicFlowControlDepth > 0;
      l.predication = caps.ps2xPredication;
      l.gradients = caps.ps2xGradientInstructions;
      l.arbitrarySwizzle = caps.ps2xArbitrarySwizzle;
      // Slots are clamped to the range 96-512.
      l.slots = Clamp(caps.ps2xNumInstructionSlots, 96, 512);
      break;
  }
  return l;
}

// Tokens at any address, little-endian, never past `limit` tokens.
struct TokenReader {
  // Raw bytes; no alignment is required.
  const unsigned char* base;
  // A count of tokens, not bytes. KShaderCreateProgram sets it to the smaller of the caps' token
  // bound and byteLimit / 4.
  std::size_t limit;
  bool Get(std::size_t index, std::uint32_t* out) const {
    // Past the bound, `*out` is left untouched and false is returned.
    if (index >= limit) return false;
    // Because index < limit <= byteLimit / 4, the four bytes read lie within the caller's
    // byteLimit.
    const unsigned char* p = base + index * 4;
    *out = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
    return true;
  }
};

// How a source is used: a value, a sampler, a loop count, a condition (b# or p0 with one component), p0 as one
// condition (breakp) or per component (a predicated instruction), aL, a label.
enum SourceRole {
  // The role decides which register types a source may name. Only kRoleValue allows negate and abs
  // modifiers or relative addressing; the condition and predicate roles also accept `!`.
  kRoleValue, kRoleSampler, kRoleInt, kRoleCondition, kRolePredicate, kRoleInstructionPredicate, kRoleLoop, kRoleLabel
};
// Selects which destination registers are allowed: a0 for mova, p0 for setp, and t# or v# for
// texkill in addition to temporaries.
enum DestRole { kDstValue, kDstAddress, kDstPredicate, kDstTexKill };

// A loop and a rep both count toward `loopDepth_`, but only a loop opens an aL scope.
enum BlockKind : std::uint8_t { kBlockIf, kBlockLoop, kBlockRep };
// An open flow-control block, kept on `blocks_` until its closing instruction.
struct Block {
  BlockKind kind;
  // Index in `prog_.ops` of the opening instruction, patched with a target when the block closes.
  int opIndex;
  // Stays -1 until an else is read; popBlock then chains if to else to endif.
  int elseIndex;
};

// Recorded at each call or callnz because labels may be defined after their callers. Finish
// resolves the targets and walks the call graph.
struct CallSite {
  int opIndex;
  int label;
  int caller;  // -1 main, else the calling label
};

// Reads one stream in a single pass and fills `prog_`. Run drives it once; the other methods share
// its position and validation state.
class Translator {
 public:
  // Keeps references, so the reader and the program must outlive the translator. `error` may be
  // null; Fail then only returns false.
  Translator(const TokenReader& in, KShaderProgram& program, KShaderError* error)
      : in_(in), prog_(program), error_(error) {}
  bool Run(KShaderStage stage, const KShaderCaps& caps);

 private:
  // Always returns false, so callers write `return Fail(...)`. The format attribute lets the
  // compiler check the arguments.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Read(std::uint32_t* token);
  bool CheckConstantTable(std::size_t first, std::size_t length);
  bool ReadRelative(Operand& o, bool allowA0, bool allowAL);
  bool Source(Operand& o, SourceRole role);
  bool Destination(Op& op, DestRole role);
  bool Declaration();
  bool Definition(std::uint32_t opcode);
  bool Instruction(std::uint32_t token, const OpcodeInfo& info);
  bool FlowControl(Op& op, std::uint32_t opcode);
  bool Finish();
  bool InLoop() const;
  void WriteInfo();

  const TokenReader& in_;
  KShaderProgram& prog_;
  KShaderError* error_;
  // Index of the next token to read.
  std::size_t pos_ = 0;
  // Index of the current instruction's opcode token. Fail reports it, even when the failure is in
  // an operand.
  std::size_t instructionStart_ = 0;
  std::size_t instructionEnd_ = SIZE_MAX;  // first token after the instruction being read, by its length field
  Model model_ = kModelVs20;
  bool vertex_ = true;
  Limits lim_{};

  // The component mask each input was declared with; 0 means the input is undeclared.
  std::uint8_t inputMask_[16]{};
  // Declared masks of t0-t7, used only in pixel 2.x.
  std::uint8_t textureMask_[8]{};
  // Declared masks of o0-o11 in vertex 3.0. Writes must stay within these masks.
  std::uint8_t outputMask_[12]{};
  // Index 0 is vPos and index 1 is vFace, in pixel 3.0.
  bool miscDeclared_[2]{};
  // Set by the first flow-control or destination instruction; a dcl after that is refused.
  // Definitions and labels do not set it.
  bool seenCode_ = false;

  std::vector<Block> blocks_;
  // Counts open loops and reps together against `lim_.loopDepth`.
  int loopDepth_ = 0;
  int ifDepth_ = 0;
  // Open loops only, since only loop defines aL. ReadRelative refuses aL while this is 0.
  int aLDepth_ = 0;
  int function_ = -1;  // -1 main, else the label whose body is being read
  // Set by a top-level ret. Until the next label, nothing but a label may follow.
  bool afterRet_ = false;
  // For each label, the index of its first operation, or -1 if undefined. Run sizes it by the
  // model's label count.
  std::vector<int> labelOp_;
  std::vector<CallSite> calls_;
  // Slot counts summed by Instruction and checked against the limits in Finish.
  int slots_ = 0;
  int texSlots_ = 0;
};

bool Translator::Fail(const char* format, ...) {
  if (error_) {
    // `vsnprintf` truncates a long message to the buffer.
    error_->token = instructionStart_;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_->message, sizeof error_->message, format, args);
    va_end(args);
  }
  return false;
}

// Inside an instruction both the length bound and the stream bound apply. Outside one,
// `instructionEnd_` is SIZE_MAX, so only the reader's bound limits the version token, opcode
// tokens and the end token.
bool Translator::Read(std::uint32_t* token) {
  // An instruction's operands lie within its length: a literal never reaches the tokens after it.
  if (pos_ >= instructionEnd_) return Fail("operands run past the instruction's length");
  // Reaching the reader's bound without an end token refuses the stream.
  if (!in_.Get(pos_, token)) return Fail("the stream ends before its end token");
  // Advances only on success, so `pos_` never passes the bound.
  ++pos_;
  return true;
}

// The constant table: "CTAB", then a 28-byte header (size, creator, version, constant count, entry offset, flags,
// target) and 20-byte entries (name, register set, index, count, reserved, type, default value), every offset
// counted from the header and required to stay inside the comment.
bool Translator::CheckConstantTable(std::size_t first, std::size_t length) {
  // The caller passes length >= 1. For example, a 10-token comment leaves 9 tokens, or 36 bytes,
  // after the code.
  const std::size_t bytes = (length - 1) * 4;  // after the four-character code
  // Reads a 32-bit value at any byte offset into the table, joining two adjacent tokens when the
  // offset is not a multiple of four. For example, offset 6 takes the upper half of token first+2
  // and the lower half of token first+3. Tokens past the reader's bound read as 0.
  auto dword = [&](std::size_t offset) {
    std::uint32_t lo = 0, hi = 0;
    in_.Get(first + 1 + offset / 4, &lo);
    if (offset % 4) in_.Get(first + 2 + offset / 4, &hi);
    const unsigned shift = unsigned(offset % 4) * 8;
    return shift ? (lo >> shift) | (hi << (32 - shift)) : lo;
  };
  // Offset 5, for example, takes dword(4) shifted right by 8.
  auto byteAt = [&](std::size_t offset) { return std::uint8_t(dword(offset - offset % 4) >> (offset % 4 * 8)); };
  // A text is terminated inside the comment when some zero byte lies at or after its start.
  std::size_t lastZero = 0;
  bool anyZero = false;
  // Records the last zero byte anywhere in the table. Any text that starts at or before it is
  // terminated inside the comment.
  for (std::size_t b = 0; b < bytes; ++b)
    if (byteAt(b) == 0) lastZero = b, anyZero = true;
  auto stringInside = [&](std::uint32_t offset) { return anyZero && offset <= lastZero; };
  // `dword(0)` is the header's own size field; it must be at least the 28 bytes checked here.
  if (bytes < 28 || dword(0) < 28) return Fail("constant table header does not fit in its comment");
  // 64-bit values so that `e * 20` and the comparisons below cannot wrap.
  const std::uint64_t count = dword(12), entries = dword(16);
  // Together these guarantee that every 20-byte entry lies inside. For example, with 100 bytes and
  // entries at 28, at most (100 - 28) / 20 = 3 entries are accepted.
  if (entries > bytes || count > (bytes - entries) / 20) return Fail("constant table entries pass their comment");
  // Offsets 4 and 24 of the header hold the creator and target texts.
  if (!stringInside(dword(4)) || !stringInside(dword(24))) return Fail("constant table text passes its comment");
  for (std::uint64_t e = 0; e < count; ++e) {
    // The check above keeps `at + 19` below `bytes`.
    const std::size_t at = std::size_t(entries + e * 20);
    const std::uint32_t type = dword(at + 12), value = dword(at + 16);
    if (!stringInside(dword(at))) return Fail("constant table name passes its comment");
    // A type description needs 16 bytes inside the comment from its offset.
    if (type > bytes || bytes - type < 16) return Fail("constant table type passes its comment");
    // A default value offset of 0 means the entry has none and is not checked.
    if (value != 0 && value >= bytes) return Fail("constant table default passes its comment");
    // The register set occupies the low 16 bits of the entry's second field.
    if ((dword(at + 4) & 0xFFFF) > 3) return Fail("constant table register set %u unknown", dword(at + 4) & 0xFFFF);
  }
  return true;
}

// Looks at every open block, not only the innermost, so a break inside an if that sits inside a
// rep or loop is accepted.
bool Translator::InLoop() const {
  for (const Block& b : blocks_)
    if (b.kind != kBlockIf) return true;
  return false;
}

// Reads the address token that follows a relatively addressed register. It must name a register
// numbered 0 with no modifier. a0 is taken only in vertex shaders when allowA0 is set, aL only
// when allowAL is set and a loop is open. Callers set `relFirst` and `relEnd` themselves.
bool Translator::ReadRelative(Operand& o, bool allowA0, bool allowAL) {
  std::uint32_t t;
  if (!Read(&t)) return false;
  if (!(t & kParameterBit) || (t & kRegisterNumberMask) != 0 || (t & kSourceModifierMask) != 0)
    return Fail("bad relative address token");
  const std::uint32_t type = RegisterTypeOf(t);
  if (vertex_ && type == kAddress && allowA0) {
    o.relative = kRelA0;
    // The low two bits of the swizzle field select which component of a0 is used.
    o.relComponent = std::uint8_t((t >> kSwizzleShift) & 3);
  } else if (type == kLoop && allowAL) {
    if (aLDepth_ == 0) return Fail("aL used outside a loop");
    o.relative = kRelAL;
  } else {
    return Fail("relative addressing not allowed here");
  }
  return true;
}

// Reads one source token. The swizzle and modifier are decoded for every role, then the role or
// the register type picks the file and index. For value sources, lane registers are mapped into
// the executor's blocks: temporaries at kTempBase, inputs and t# at kInputBase, vPos and vFace at
// kMiscBase.
bool Translator::Source(Operand& o, SourceRole role) {
  std::uint32_t t;
  if (!Read(&t)) return false;
  if (!(t & kParameterBit) || (t & kReservedParameterBits)) return Fail("bad source token 0x%08X", t);
  const std::uint32_t type = RegisterTypeOf(t), num = t & kRegisterNumberMask;
  const std::uint32_t mod = (t & kSourceModifierMask) >> kSourceModifierShift;
  const std::uint32_t swz = (t & kSwizzleMask) >> kSwizzleShift;
  // Two bits per component, with x in the lowest pair.
  for (int c = 0; c < 4; ++c) o.swizzle[c] = std::uint8_t((swz >> (2 * c)) & 3);
  const bool relative = (t & kRelative) != 0;
  // True when all four components select the same source component, as scalar uses and conditions
  // require.
  const bool replicate = o.swizzle[0] == o.swizzle[1] && o.swizzle[1] == o.swizzle[2] && o.swizzle[2] == o.swizzle[3];
  switch (mod) {
    case KShaderToken::kModNone: o.modifier = kModifierNone; break;
    case kModNegate: o.modifier = kModifierNeg; break;
    case KShaderToken::kModAbs:
    case kModAbsNegate:
      if (!lim_.absModifier) return Fail("abs source modifier not in this model");
      o.modifier = mod == KShaderToken::kModAbs ? kModifierAbs : kModifierAbsNeg;
      break;
    case KShaderToken::kModNot:
      // `!` is only accepted where a boolean or predicate is read.
      if (role != kRoleCondition && role != kRolePredicate && role != kRoleInstructionPredicate)
        return Fail("! only negates a condition");
      o.modifier = kModifierNot;
      break;
    // Any other modifier code refuses the stream.
    default: return Fail("source modifier %u not in models 2.0 and 3.0", mod);
  }
  // Non-value roles keep only the none and not modifiers.
  if (role != kRoleValue && (o.modifier == kModifierNeg || o.modifier == kModifierAbs || o.modifier == kModifierAbsNeg))
    return Fail("source modifier on a register that takes none");
  if (role != kRoleValue && relative) return Fail("relative addressing not allowed here");

  switch (role) {
    case kRoleSampler:
      // The sampler must also be declared: Declaration sets `samplerKinds` nonzero.
      if (type != kSampler || num >= std::uint32_t(lim_.samplers)) return Fail("s%u is no sampler here", num);
      if (!prog_.info.samplerKinds[num]) return Fail("sampler s%u not declared", num);
      o.file = kFileSampler, o.index = std::uint16_t(num);
      return true;
    case kRoleInt:
      if (type != kConstInt || num >= std::uint32_t(lim_.constI)) return Fail("integer constant expected");
      o.file = kFileInt, o.index = std::uint16_t(num);
      return true;
    case kRoleCondition:
      // A plain b# is a condition. A b# with `!`, or any other register, falls through to the p0
      // check, so `!b0` is refused while `!p0.x` is accepted.
      if (type == kConstBool && num < std::uint32_t(lim_.constB) && o.modifier == kModifierNone) {
        o.file = kFileBool, o.index = std::uint16_t(num);
        return true;
      }
      [[fallthrough]];
    case kRolePredicate:
    case kRoleInstructionPredicate:
      if (type != kPredicate || num != 0 || !lim_.predication) return Fail("predicate register expected");
      // A predicated instruction may swizzle p0 freely, one component per lane component. breakp,
      // if and callnz need a single replicated component.
      if (!replicate && role != kRoleInstructionPredicate) return Fail("a predicate condition needs a replicate swizzle");
      o.file = kFilePredicate;
      return true;
    case kRoleLoop:
      if (type != kLoop || num != 0) return Fail("aL expected");
      o.file = kFileLoop;
      return true;
    case kRoleLabel:
      // When the model has no labels, every label number fails this test.
      if (type != kLabel || num >= std::uint32_t(lim_.labels)) return Fail("label l%u out of range", num);
      o.file = kFileLabel, o.index = std::uint16_t(num);
      return true;
    case kRoleValue: break;
  }

  // Without arbitrary swizzles, only replicates and the four listed swizzle codes are accepted.
  if (!lim_.arbitrarySwizzle && !replicate && swz != 0xE4 && swz != 0xC9 && swz != 0xD2 && swz != 0x1B)
    return Fail("swizzle not allowed without arbitrary swizzles");
  o.file = kFileLane;
  if (type == kTemp) {
    if (num >= std::uint32_t(lim_.temps)) return Fail("r%u beyond the model's temporaries", num);
    o.index = std::uint16_t(kTempBase + num);
  } else if (type == kInput) {
    // An input must be within the model's count and declared before use.
    if (num >= std::uint32_t(lim_.inputs)) return Fail("v%u beyond the model's inputs", num);
    if (!inputMask_[num]) return Fail("input v%u not declared", num);
    o.index = std::uint16_t(kInputBase + num);
    if (relative) {
      // Inputs take an index only in the 3.0 models, and only by aL.
      if (model_ != kModelVs30 && model_ != kModelPs30) return Fail("inputs are not indexed in this model");
      if (!ReadRelative(o, false, true)) return false;
      // The index may move across the whole input block. `relativeInputs` tells the executor that
      // undeclared inputs can then be reached.
      o.relFirst = kInputBase, o.relEnd = std::uint16_t(kInputBase + lim_.inputs);
      prog_.relativeInputs = true;
    }
    // Returns before the final relative check because indexing was handled above.
    return true;
  } else if (type == kTexture && !vertex_ && lim_.textures) {
    if (num >= std::uint32_t(lim_.textures)) return Fail("t%u beyond the model's texture coordinates", num);
    if (!textureMask_[num]) return Fail("input t%u not declared", num);
    // t# takes lane slots 2-9, after v0-v1, matching the slots Declaration reports.
    o.index = std::uint16_t(kInputBase + 2 + num);
  } else if (type == kConst) {
    if (num >= std::uint32_t(lim_.constF)) return Fail("c%u beyond the model's constants", num);
    o.file = kFileConst, o.index = std::uint16_t(num);
    if (relative) {
      // Pixel shaders cannot index constants; vertex shaders may use a0 or aL, over the whole
      // constant range.
      if (!vertex_) return Fail("constants are not indexed in pixel shaders");
      if (!ReadRelative(o, true, true)) return false;
      o.relFirst = 0, o.relEnd = std::uint16_t(lim_.constF);
    }
    return true;
  } else if (type == kMiscType && model_ == kModelPs30 && num < 2) {
    if (!miscDeclared_[num]) return Fail("%s not declared", num ? "vFace" : "vPos");
    o.index = std::uint16_t(kMiscBase + num);
  } else {
    return Fail("register type %u cannot be read here", type);
  }
  // Temporaries, t#, vPos and vFace cannot be indexed.
  if (relative) return Fail("relative addressing not allowed here");
  return true;
}

// Reads the destination token. It sets `op.saturate`, `op.mask` and `op.dst`, and records every
// output written in the program info.
bool Translator::Destination(Op& op, DestRole role) {
  std::uint32_t t;
  if (!Read(&t)) return false;
  if (!(t & kParameterBit) || (t & kReservedParameterBits)) return Fail("bad destination token 0x%08X", t);
  const std::uint32_t type = RegisterTypeOf(t), num = t & kRegisterNumberMask;
  const std::uint32_t resultModifier = (t & kResultModifierMask) >> kResultModifierShift;
  // Shift-scale bits refuse the stream outright.
  if (t & kShiftScaleMask) return Fail("shift scale is not in models 2.0 and 3.0");
  // Only saturate and partial precision are accepted, and partial precision only in pixel shaders.
  if (resultModifier & ~(kSaturate | kPartialPrecision)) return Fail("result modifier not allowed here");
  if ((resultModifier & kPartialPrecision) && vertex_) return Fail("partial precision in a vertex shader");
  if ((resultModifier & kSaturate) && !lim_.saturate) return Fail("saturate not in this model");
  op.saturate = (resultModifier & kSaturate) ? 1 : 0;
  op.mask = std::uint8_t((t & kWriteMaskBits) >> kWriteMaskShift);
  // Every instruction with a destination must write at least one component.
  if (op.mask == 0) return Fail("empty write mask");
  const bool relative = (t & kRelative) != 0;
  Operand& o = op.dst;
  o.file = kFileLane;

  if (role == kDstAddress) {
    // a0 exists only in vertex shaders and cannot be indexed.
    if (!vertex_ || type != kAddress || num != 0 || relative) return Fail("mova writes a0");
    o.file = kFileAddress;
    return true;
  }
  if (role == kDstPredicate) {
    // setp's result is a comparison, so saturate is refused.
    if (type != kPredicate || num != 0 || relative || op.saturate) return Fail("setp writes p0");
    o.file = kFilePredicate;
    return true;
  }
  if (type == kTemp) {
    if (num >= std::uint32_t(lim_.temps)) return Fail("r%u beyond the model's temporaries", num);
    o.index = std::uint16_t(kTempBase + num);
  } else if (role == kDstTexKill && type == kTexture && !vertex_ && num < std::uint32_t(lim_.textures)) {
    if (!textureMask_[num]) return Fail("input t%u not declared", num);
    o.index = std::uint16_t(kInputBase + 2 + num);
  } else if (role == kDstTexKill && type == kInput && model_ == kModelPs30 && num < 10) {
    if (!inputMask_[num]) return Fail("input v%u not declared", num);
    o.index = std::uint16_t(kInputBase + num);
  } else if (role != kDstValue) {
    return Fail("register type %u not allowed here", type);
  } else if (vertex_ && model_ == kModelVs30 && type == kOutput) {
    // An output must be declared. For example, o1 declared with mask xy (3) and written with xyz
    // (7) leaves 7 & ~3 = 4, which is refused below.
    if (num >= std::uint32_t(lim_.outputs) || !outputMask_[num]) return Fail("output o%u not declared", num);
    o.index = std::uint16_t(kOutputBase + num);
    if (relative) {
      if (!ReadRelative(o, false, true)) return false;
      o.relFirst = kOutputBase, o.relEnd = std::uint16_t(kOutputBase + lim_.outputs);
      // An indexed write may reach any output, so all twelve are marked as written.
      prog_.info.outputsWritten = 0x0FFF;
      return true;
    }
    if (op.mask & ~outputMask_[num]) return Fail("o%u written beyond its declared components", num);
    prog_.info.outputsWritten |= std::uint16_t(1u << num);
  } else if (vertex_ && model_ != kModelVs30 && (type == kRastOut || type == kAttrOut || type == kTexCrdOut)) {
    const std::uint32_t count = type == kRastOut ? 3 : (type == kAttrOut ? 2 : 8);
    if (num >= count) return Fail("output register %u beyond the model", num);
    const int slot = int(num) + (type == kRastOut ? kOutPos : (type == kAttrOut ? kOutColor : kOutTex));
    o.index = std::uint16_t(kOutputBase + slot);
    prog_.info.outputsWritten |= std::uint16_t(1u << slot);
  } else if (!vertex_ && type == kColorOut) {
    // Bounded by the render-target count from the caps, not by the model.
    if (num >= std::uint32_t(lim_.colorOutputs)) return Fail("oC%u beyond the render targets", num);
    o.index = std::uint16_t(kOutputBase + num);
    prog_.info.colorOutputsWritten |= std::uint8_t(1u << num);
  } else if (!vertex_ && type == kDepthOut && num == 0) {
    // oDepth takes the slot after the four color outputs.
    o.index = kOutputBase + kDepthOutput;
    prog_.info.writesDepth = true;
  } else {
    return Fail("register type %u cannot be written", type);
  }
  // Only vertex 3.0 outputs accept an index; they returned above.
  if (relative) return Fail("relative addressing not allowed here");
  return true;
}

// dcl: a usage token (usage, usage index, or the sampler's texture type), then the declared register.
bool Translator::Declaration() {
  // Both tokens are read before any check, so a refused dcl still fails within the instruction's
  // length.
  std::uint32_t usageToken, t;
  if (!Read(&usageToken) || !Read(&t)) return false;
  if (seenCode_) return Fail("dcl after the first instruction");
  // The register token may not be indexed, and the usage token may carry only usage, usage index
  // and sampler type.
  if (!(usageToken & kParameterBit) || !(t & kParameterBit) || (t & kReservedParameterBits) || (t & kRelative))
    return Fail("bad dcl tokens");
  if (usageToken & ~(kParameterBit | kDclUsageMask | kDclUsageIndexMask | kDclSamplerTypeMask))
    return Fail("bad dcl usage token 0x%08X", usageToken);
  const std::uint32_t type = RegisterTypeOf(t), num = t & kRegisterNumberMask;
  const std::uint32_t mask = (t & kWriteMaskBits) >> kWriteMaskShift;
  const std::uint32_t modifier = (t & kResultModifierMask) >> kResultModifierShift;
  const std::uint32_t usage = usageToken & kDclUsageMask;
  const std::uint32_t usageIndex = (usageToken & kDclUsageIndexMask) >> kDclUsageIndexShift;
  const std::uint32_t samplerType = (usageToken & kDclSamplerTypeMask) >> kDclSamplerTypeShift;
  if (t & kShiftScaleMask) return Fail("shift scale on dcl");
  if (mask == 0) return Fail("empty dcl mask");
  // In pixel 3.0 this covers only v#, since textures is 0 there.
  const bool pixelInput = !vertex_ && (type == kInput || (type == kTexture && lim_.textures));
  if ((modifier & kCentroid) && !pixelInput) return Fail("centroid only on pixel shader inputs");
  // Vertex dcls take no modifiers; pixel dcls take only centroid and partial precision.
  if ((modifier & ~(kCentroid | kPartialPrecision)) || (vertex_ && modifier)) return Fail("bad dcl modifier");

  KShaderProgramInfo& info = prog_.info;
  // Appends one semantic entry with the register's slot, usage, usage index, declared mask and
  // centroid flag.
  auto addSemantic = [&](KShaderSemantic* list, int* count, std::uint32_t slot, std::uint32_t u, std::uint32_t i) {
    list[(*count)++] = KShaderSemantic{std::uint8_t(slot), std::uint8_t(u), std::uint8_t(i), std::uint8_t(mask),
                                       std::uint8_t((modifier & kCentroid) ? 1 : 0)};
  };
  if (type == kSampler) {
    if (num >= std::uint32_t(lim_.samplers)) return Fail("s%u beyond the model's samplers", num);
    // A sampler takes a texture type between 2D and volume, and no usage.
    if (samplerType < kSampler2D || samplerType > kSamplerVolume || usage || usageIndex)
      return Fail("sampler s%u declared with texture type %u", num, samplerType);
    if (info.samplerKinds[num]) return Fail("s%u declared twice", num);
    if (mask != 0xF) return Fail("sampler dcl takes a full mask");
    // A nonzero kind marks the sampler as declared for Source and gives texture loads their
    // `textureKind`.
    info.samplerKinds[num] = std::uint8_t(samplerType);
    return true;
  }
  if (samplerType) return Fail("texture type on a register that is no sampler");
  // Vertex inputs and pixel 3.0 inputs carry a usage from the stream, checked against kUsageCount.
  if (type == kInput && (vertex_ || model_ == kModelPs30)) {
    if (num >= std::uint32_t(lim_.inputs)) return Fail("v%u beyond the model's inputs", num);
    if (usage >= kUsageCount) return Fail("unknown usage %u", usage);
    if (inputMask_[num]) return Fail("v%u declared twice", num);
    inputMask_[num] = std::uint8_t(mask);
    addSemantic(info.inputs, &info.inputCount, num, usage, usageIndex);
    return true;
  }
  // Checked after the 3.0 branch, so here it covers pixel 2.x only.
  if (pixelInput) {  // v0-v1, t0-t7 of pixel shaders 2.0: no usage, their meaning is fixed
    if (usage || usageIndex) return Fail("usage on a 2.0 pixel shader input");
    const std::uint32_t count = type == kInput ? 2 : 8;
    if (num >= count) return Fail("input register %u beyond the model", num);
    std::uint8_t& declared = type == kInput ? inputMask_[num] : textureMask_[num];
    if (declared) return Fail("input %u declared twice", num);
    declared = std::uint8_t(mask);
    // Usages are implied: v# is color n, t# is texture coordinate n. For example, t3 takes slot 5
    // with usage index 3.
    const std::uint32_t slot = type == kInput ? num : 2 + num;
    addSemantic(info.inputs, &info.inputCount, slot, type == kInput ? kUsageColor : kUsageTexCoord, num);
    return true;
  }
  // Only vertex 3.0 declares outputs; 2.x outputs get their fixed semantics in WriteInfo.
  if (type == kOutput && model_ == kModelVs30) {
    if (num >= std::uint32_t(lim_.outputs)) return Fail("o%u beyond the model's outputs", num);
    if (usage >= kUsageCount) return Fail("unknown usage %u", usage);
    if (outputMask_[num]) return Fail("o%u declared twice", num);
    outputMask_[num] = std::uint8_t(mask);
    addSemantic(info.outputs, &info.outputCount, num, usage, usageIndex);
    return true;
  }
  // Register 0 sets `usesPosition` and register 1 sets `usesFace`, each declared at most once.
  if (type == kMiscType && model_ == kModelPs30 && num < 2) {
    if (usage || usageIndex || miscDeclared_[num]) return Fail("bad dcl of vPos or vFace");
    miscDeclared_[num] = true;
    (num ? info.usesFace : info.usesPosition) = true;
    return true;
  }
  return Fail("register type %u cannot be declared in this model", type);
}

// Handles def, defi and defb. The destination token may carry only the parameter bit, number,
// register type field and a full write mask. Each constant may be defined once. Definitions do not
// set `seenCode_`, so they are accepted between instructions as well.
bool Translator::Definition(std::uint32_t opcode) {
  std::uint32_t t;
  if (!Read(&t)) return false;
  const std::uint32_t type = RegisterTypeOf(t), num = t & kRegisterNumberMask;
  if (!(t & kParameterBit) || (t & ~(kParameterBit | kRegisterNumberMask | RegisterTypeBits(0x1F) | kWriteMaskBits)) ||
      ((t & kWriteMaskBits) >> kWriteMaskShift) != 0xF)
    return Fail("bad def destination 0x%08X", t);
  std::uint32_t values[4] = {};
  // defb reads one value, the others read four; Instruction then checks that the length field
  // agrees.
  const int count = opcode == kDefB ? 1 : 4;
  for (int k = 0; k < count; ++k)
    if (!Read(&values[k])) return false;
  if (opcode == kDef) {
    if (type != kConst || num >= std::uint32_t(lim_.constF)) return Fail("def of c%u out of range", num);
    if (prog_.defFMask[num]) return Fail("c%u defined twice", num);
    prog_.defFMask[num] = 1;
    // The literal bits are copied unchanged as floats.
    std::memcpy(prog_.defF[num], values, sizeof values);
  } else if (opcode == kDefI) {
    if (type != kConstInt || num >= std::uint32_t(lim_.constI)) return Fail("defi of i%u out of range", num);
    if (prog_.defIMask[num]) return Fail("i%u defined twice", num);
    prog_.defIMask[num] = 1;
    // Each value's bits are read as a signed integer.
    for (int k = 0; k < 4; ++k) prog_.defI[num][k] = std::int32_t(values[k]);
  } else {
    if (type != kConstBool || num >= std::uint32_t(lim_.constB)) return Fail("defb of b%u out of range", num);
    if (prog_.defBMask[num]) return Fail("b%u defined twice", num);
    prog_.defBMask[num] = 1;
    // Any nonzero value becomes true.
    prog_.defB[num] = values[0] != 0;
  }
  return true;
}

// `index` is where this operation will land, since Instruction pushes it only after FlowControl
// succeeds. Open blocks record it, and closing blocks patch targets with it.
bool Translator::FlowControl(Op& op, std::uint32_t opcode) {
  const int index = int(prog_.ops.size());
  auto pushBlock = [&](BlockKind kind) {
    // The counter is raised before the test, so it includes the new block. For example, with a
    // loop depth of 1, a first loop gives 1 and passes, while a nested one gives 2 and fails.
    if (kind == kBlockIf ? ++ifDepth_ > lim_.ifDepth : ++loopDepth_ > lim_.loopDepth)
      return Fail("flow control nested too deep");
    blocks_.push_back(Block{kind, index, -1});
    return true;
  };
  auto popBlock = [&](BlockKind kind, const char* name) {
    if (blocks_.empty() || blocks_.back().kind != kind) return Fail("%s without its opening instruction", name);
    const Block b = blocks_.back();
    blocks_.pop_back();
    (kind == kBlockIf ? ifDepth_ : loopDepth_)--;
    if (kind == kBlockLoop) --aLDepth_;
    // For example, if at 3, else at 7, endif at 10 give ops[3].target = 7, ops[7].target = 10 and
    // ops[10].target = 3. Without an else, if at 3 targets 10 directly.
    if (b.elseIndex >= 0) {
      prog_.ops[b.opIndex].target = b.elseIndex;
      prog_.ops[b.elseIndex].target = index;
    } else {
      prog_.ops[b.opIndex].target = index;
    }
    // Every closing instruction points back to its opening one; endloop and endrep use this to
    // find their loop head.
    op.target = b.opIndex;
    return true;
  };
  auto comparison = [&] {
    // `control` holds the comparison for ifc, breakc and setp; only the range from greater-than to
    // less-or-equal is accepted.
    if (op.control < kCmpGt || op.control > kCmpLe) return Fail("bad comparison %u", op.control);
    return true;
  };
  // Compare-style flow control compares one component of each source.
  auto scalar = [&](const Operand& o) {
    if (o.swizzle[0] != o.swizzle[1] || o.swizzle[1] != o.swizzle[2] || o.swizzle[2] != o.swizzle[3])
      return Fail("condition needs a replicate swizzle");
    return true;
  };
  switch (opcode) {
    case kNop: return true;
    // The condition is a plain b# or a replicated p0, possibly with `!`.
    case kIf: return Source(op.src[0], kRoleCondition) && pushBlock(kBlockIf);
    case kIfc:
      // The comparison is checked before the sources are read; the replicate checks come after
      // both are read.
      return comparison() && Source(op.src[0], kRoleValue) && Source(op.src[1], kRoleValue) && scalar(op.src[0]) &&
             scalar(op.src[1]) && pushBlock(kBlockIf);
    case kElse:
      // An if accepts one else at most.
      if (blocks_.empty() || blocks_.back().kind != kBlockIf || blocks_.back().elseIndex >= 0)
        return Fail("else without its if");
      blocks_.back().elseIndex = index;
      return true;
    case kEndIf: return popBlock(kBlockIf, "endif");
    case kRep: return Source(op.src[0], kRoleInt) && pushBlock(kBlockRep);
    case kEndRep: return popBlock(kBlockRep, "endrep");
    case kLoopOp:
      // aLDepth_ is raised only after the loop is pushed, so aL becomes usable by the body, not by
      // the loop's own operands.
      if (!Source(op.src[0], kRoleLoop) || !Source(op.src[1], kRoleInt) || !pushBlock(kBlockLoop)) return false;
      ++aLDepth_;
      return true;
    case kEndLoop: return popBlock(kBlockLoop, "endloop");
    case kBreak:
    case kBreakc:
    case kBreakp:
      // Any open rep or loop at any depth satisfies this.
      if (!InLoop()) return Fail("break outside a loop");
      if (opcode == kBreakc)
        return comparison() && Source(op.src[0], kRoleValue) && Source(op.src[1], kRoleValue) && scalar(op.src[0]) &&
               scalar(op.src[1]);
      // breakp reads p0 with a replicate swizzle.
      return opcode == kBreak || Source(op.src[0], kRolePredicate);
    case kCall:
    case kCallNz:
      if (!Source(op.src[0], kRoleLabel)) return false;
      if (opcode == kCallNz && !Source(op.src[1], kRoleCondition)) return false;
      // The label may still be undefined here; Finish resolves it.
      calls_.push_back(CallSite{index, op.src[0].index, function_});
      return true;
    case kRet:
      // ret is accepted only outside if, loop and rep. In main and in label bodies alike, it
      // requires that the next instruction be a label or the end token.
      if (!blocks_.empty()) return Fail("ret inside flow control");
      afterRet_ = true;
      return true;
  }
  return Fail("unknown flow control");
}

// Handles one instruction token and its operands. It bounds reads by the length field, dispatches
// on the form to dcl, definition, label, flow control or a destination instruction, then checks
// that the operands used exactly the length and adds the instruction's slots.
bool Translator::Instruction(std::uint32_t token, const OpcodeInfo& info) {
  const std::uint32_t opcode = info.opcode;
  // `pos_` already points past the opcode token, so `end` is the first token after the operands.
  const std::size_t end = pos_ + ((token & kLengthMask) >> kLengthShift);
  instructionEnd_ = end;
  // The guard's destructor resets the bound on every return, including each Fail. Comments and the
  // next opcode token are then read with only the stream bound.
  struct EndOfInstruction {
    std::size_t& bound;
    ~EndOfInstruction() { bound = SIZE_MAX; }
  } endOfInstruction{instructionEnd_};
  Op op;
  op.opcode = std::uint16_t(opcode);
  op.control = std::uint8_t((token & kControlMask) >> kControlShift);
  op.predicated = (token & kPredicated) ? 1 : 0;
  op.sourceCount = info.sourceCount;

  // Only texld, ifc, breakc and setp may carry control bits; for texld they must not exceed
  // kTexldBias.
  const bool controlled = opcode == kTexld || opcode == kIfc || opcode == kBreakc || opcode == kSetp;
  if (op.control && !controlled) return Fail("controls on an instruction that takes none");
  if (opcode == kTexld && op.control > kTexldBias) return Fail("bad texld control %u", op.control);
  // Predication is only accepted on plain instructions with a destination, excluding texkill and
  // setp.
  const bool plain = info.form == kFormPlain && info.hasDestination && opcode != kTexKill && opcode != kSetp;
  if (op.predicated && (!lim_.predication || !plain)) return Fail("predication not allowed here");
  // After a ret, only a label or the end token may come; the end token exits Run's loop before
  // reaching here.
  if (afterRet_ && opcode != kLabelOp) return Fail("instruction after ret outside a label");

  bool ok = true;
  // dcl and definitions add no operation to `ops`.
  if (info.form == kFormDcl) {
    ok = Declaration();
  } else if (info.form != kFormPlain) {
    ok = Definition(opcode);
  } else if (opcode == kLabelOp) {
    Operand label;
    if (!Source(label, kRoleLabel)) return false;
    // Labels sit at the top level, and only directly after a ret, so main must end with ret before
    // the first label.
    if (!blocks_.empty() || (!afterRet_)) return Fail("label must follow a ret at the top level");
    if (labelOp_[label.index] >= 0) return Fail("label l%u defined twice", label.index);
    // The current size is the index of the next operation pushed, which is the body's first. The
    // label itself adds no operation.
    labelOp_[label.index] = int(prog_.ops.size());
    function_ = label.index;
    afterRet_ = false;
  } else if (!info.hasDestination) {
    seenCode_ = true;
    ok = FlowControl(op, opcode);
    // Flow control is pushed only when valid, so the indexes recorded in blocks stay correct.
    if (ok) prog_.ops.push_back(op);
  } else {
    seenCode_ = true;
    DestRole role = kDstValue;
    if (opcode == kMova) role = kDstAddress;
    if (opcode == kSetp) role = kDstPredicate;
    if (opcode == kTexKill) role = kDstTexKill;
    if (!Destination(op, role)) return false;
    // In the stream the predicate token follows the destination and comes before the sources, and
    // is read in that order here.
    if (op.predicated && !Source(op.predicate, kRoleInstructionPredicate)) return false;
    if (op.predicate.modifier != kModifierNone && op.predicate.modifier != kModifierNot)
      return Fail("bad predicate modifier");
    int sources = info.sourceCount;
    // In 3.0, sincos reads one source; other models read the count from the opcode table.
    if (opcode == kSinCos && (model_ == kModelVs30 || model_ == kModelPs30)) sources = 1;
    op.sourceCount = std::uint8_t(sources);
    const bool texture = info.isTexture && opcode != kTexKill;
    for (int k = 0; k < sources && ok; ++k)
      ok = Source(op.src[k], texture && k == 1 ? kRoleSampler : kRoleValue);
    if (!ok) return false;
    if (opcode == kTexKill) prog_.info.usesTexKill = true;
    if (texture) {
      // Texture loads must write a temporary, meaning a lane register below kInputBase. The load
      // records the sampler's declared kind in `textureKind`.
      if (op.dst.file != kFileLane || op.dst.index >= kInputBase) return Fail("texture loads write a temporary");
      op.textureKind = prog_.info.samplerKinds[op.src[1].index];
    }
    if (opcode == kSetp && (op.control < kCmpGt || op.control > kCmpLe)) return Fail("bad comparison");
    const Operand& s0 = op.src[0];
    const bool replicate = s0.swizzle[0] == s0.swizzle[1] && s0.swizzle[1] == s0.swizzle[2] &&
                           s0.swizzle[2] == s0.swizzle[3];
    const bool scalarOp = opcode == kRcp || opcode == kRsq || opcode == kExp || opcode == kLog ||
                          opcode == kExpp || opcode == kLogp || opcode == kPow || opcode == kSinCos;
    // Scalar instructions read one component of source 0; pow also needs source 1 replicated.
    if (scalarOp && !replicate) return Fail("scalar instruction needs a replicate swizzle");
    if (opcode == kPow && (op.src[1].swizzle[0] != op.src[1].swizzle[1] ||
                           op.src[1].swizzle[1] != op.src[1].swizzle[2] ||
                           op.src[1].swizzle[2] != op.src[1].swizzle[3]))
      return Fail("scalar instruction needs a replicate swizzle");
    if (opcode == kSinCos && (op.mask & ~3u)) return Fail("sincos writes x, y or xy");
    // sincos writes only within xy, and crs only within xyz.
    if (opcode == kCrs && (op.mask & ~7u)) return Fail("crs writes x, y and z only");
    if (opcode >= kM4x4 && opcode <= kM3x2) {
      // Indexed by opcode - kM4x4, so the table follows the order of these five opcodes.
      static const std::uint8_t masks[] = {0xF, 0x7, 0xF, 0x7, 0x3};
      if (op.mask != masks[opcode - kM4x4]) return Fail("matrix instruction with a bad write mask");
      const int rows = opcode == kM3x2 ? 2 : (opcode == kM4x3 || opcode == kM3x3 ? 3 : 4);
      const Operand& m = op.src[1];
      // Rows are read from the named register onward. Constants must fit unless indexed,
      // temporaries must fit, and inputs are refused. For example, m4x4 from c254 with 256
      // constants needs 258 rows and is refused.
      const bool fits = m.file == kFileConst ? m.relative != kRelNone || m.index + rows <= lim_.constF
                                             : m.index >= kTempBase && m.index + rows <= kTempBase + lim_.temps;
      if (!fits || (m.file == kFileLane && m.index >= kInputBase)) return Fail("matrix rows beyond their file");
    }
    if (opcode == kSgn) {
      for (int k = 1; k < 3; ++k)
        if (op.src[k].file != kFileLane || op.src[k].index >= kInputBase) return Fail("sgn scratch must be temps");
    }
    prog_.ops.push_back(op);
  }
  if (!ok) return false;
  // The reported number is the length field itself, since end - instructionStart_ - 1 equals it.
  if (pos_ != end) return Fail("instruction length %zu disagrees with its parameters", end - instructionStart_ - 1);
  // Texture instructions in pixel 2.0 count toward the texture slots; every other instruction
  // counts toward `slots_`.
  if (info.isTexture && model_ == kModelPs20) {
    texSlots_ += info.slots;
  } else {
    slots_ += info.slots;
  }
  return true;
}

bool Translator::Finish() {
  // Runs after the end token: every block must be closed, the last label must end in ret, and the
  // slot totals must fit.
  if (!blocks_.empty()) return Fail("flow control not closed");
  if (function_ >= 0 && !afterRet_) return Fail("label body without ret");
  if (slots_ > lim_.slots || texSlots_ > lim_.texSlots)
    return Fail("too many instructions");
  // Calls: every label exists, and the call graph has no cycle and nests no deeper than the model allows.
  for (CallSite& c : calls_) {
    // A call's target becomes the index of its label's first operation.
    if (labelOp_[c.label] < 0) return Fail("call to undefined label l%d", c.label);
    prog_.ops[c.opIndex].target = labelOp_[c.label];
  }
  // Depth-first walk over the labels called from main. A label on the current path is marked -2,
  // and a call back to it is recursion. Once finished, a label's depth is one more than its
  // deepest callee, or 1 if it calls nothing.
  std::vector<int> depth(labelOp_.size(), -1);  // -1 unknown, -2 on the current path
  struct Frame {
    int label;
    // Position in `calls_` where the scan of this label's call sites resumes after a callee is
    // finished.
    std::size_t next;
  };
  std::vector<Frame> stack;
  for (const CallSite& root : calls_) {
    // Only calls made from main start a walk, and labels already measured are skipped.
    if (root.caller != -1 || depth[root.label] >= 0) continue;
    stack.push_back(Frame{root.label, 0});
    depth[root.label] = -2;
    while (!stack.empty()) {
      Frame& f = stack.back();
      bool descended = false;
      while (f.next < calls_.size()) {
        const CallSite& c = calls_[f.next++];
        if (c.caller != f.label) continue;
        if (depth[c.label] == -2) return Fail("recursive call of l%d", c.label);
        // A callee with a known depth is not walked again; its depth is used below.
        if (depth[c.label] < 0) {
          depth[c.label] = -2;
          stack.push_back(Frame{c.label, 0});
          descended = true;
          break;
        }
      }
      if (descended) continue;
      int d = 1;
      for (const CallSite& c : calls_)
        if (c.caller == f.label && depth[c.label] + 1 > d) d = depth[c.label] + 1;
      depth[f.label] = d;
      if (d > lim_.callDepth) return Fail("calls nested deeper than %d", lim_.callDepth);
      stack.pop_back();
    }
  }
  // Constants of a def are read from the shader, not from the application's set. Temporaries are counted so that
  // a run clears only those it uses (a matrix reads rows past its named register).
  for (Op& op : prog_.ops) {
    for (Operand& o : op.src)
      if (o.file == kFileConst && o.relative == kRelNone && prog_.defFMask[o.index]) o.file = kFileDefConst;
    auto count = [&](const Operand& o, int rows) {
      // Raises `tempCount` to one past the highest temporary touched.
      if (o.file == kFileLane && o.index < kInputBase && o.index + rows > prog_.tempCount)
        prog_.tempCount = o.index + rows;
    };
    const OpcodeInfo* info = FindOpcode(op.opcode);
    // Flow-control operations have no destination, so their default `dst` is not counted.
    if (info && info->hasDestination) count(op.dst, 1);
    for (int k = 0; k < op.sourceCount; ++k)
      count(op.src[k], k == 1 && op.opcode >= kM4x4 && op.opcode <= kM3x2 ? 4 : 1);
  }
  return true;
}

// For vertex 2.x, reports the fixed output layout of 13 entries: position, fog, point size, two
// colors and eight texture coordinates. Fog and point size use mask 1 and the rest a full mask.
// For example, slot 4 is color 1 and slot 7 is texture coordinate 2. Vertex 3.0 outputs come from
// their dcls instead.
void Translator::WriteInfo() {
  KShaderProgramInfo& info = prog_.info;
  if (vertex_ && model_ != kModelVs30) {
    static const std::uint8_t usages[] = {kUsagePosition, kUsageFog, kUsagePSize, kUsageColor, kUsageColor};
    for (int slot = 0; slot < kOutTex + 8; ++slot) {
      const bool fixed = slot < kOutTex;
      info.outputs[info.outputCount++] =
          KShaderSemantic{std::uint8_t(slot), std::uint8_t(fixed ? usages[slot] : std::uint8_t(kUsageTexCoord)),
                          std::uint8_t(fixed ? (slot == kOutColor + 1 ? 1 : 0) : slot - kOutTex),
                          std::uint8_t(slot == kOutFog || slot == kOutPts ? 1 : 0xF), 0};
    }
  }
  // The executor addresses as many float constants as the model allows.
  prog_.constCount = lim_.constF;
}

// Reads the version token and sets the model and limits. It then reads instructions and comments
// until the end token, validates the whole program in Finish and fills the info. Only after
// success does it copy the tokens and build the fast form. Any failure returns false with `prog_`
// partly filled, and the caller discards it.
bool Translator::Run(KShaderStage stage, const KShaderCaps& caps) {
  std::uint32_t version;
  if (!Read(&version)) return false;
  const std::uint32_t tag = version & 0xFFFF0000u;
  // The low 16 bits give the model. For example, 0x0201 reads as 2.1, the 2_x model.
  const int major = int((version >> 8) & 0xFF), minor = int(version & 0xFF);
  vertex_ = stage == KShaderStage::Vertex;
  if (tag != (vertex_ ? kVertexVersionTag : kPixelVersionTag)) return Fail("version token 0x%08X is not this stage's", version);
  if (major == 2 && minor == 0) {
    model_ = vertex_ ? kModelVs20 : kModelPs20;
  } else if (major == 2 && minor == 1) {
    model_ = vertex_ ? kModelVs2x : kModelPs2x;
  } else if (major == 3 && minor == 0) {
    model_ = vertex_ ? kModelVs30 : kModelPs30;
  } else {
    return Fail("shader model %d.%d not supported", major, minor);
  }
  // Only the low 16 bits of the caps version are compared. Both 2.0 and 2.1 streams need only
  // 0x200.
  const std::uint32_t capsVersion = (vertex_ ? caps.vertexShaderVersion : caps.pixelShaderVersion) & 0xFFFFu;
  if (capsVersion < (major == 3 ? 0x300u : 0x200u)) return Fail("the device does not run model %d.%d", major, minor);
  lim_ = MakeLimits(model_, caps);
  // At least one entry, even when the model has no labels.
  labelOp_.assign(std::size_t(lim_.labels > 0 ? lim_.labels : 1), -1);
  prog_.info.stage = stage;
  prog_.info.major = major, prog_.info.minor = minor;

  // The model's bit in each opcode's `models` mask.
  const std::uint16_t modelBit = std::uint16_t(1u << model_);
  for (;;) {
    // Set before each read, so errors in comments and instructions point at their first token.
    instructionStart_ = pos_;
    std::uint32_t t;
    if (!Read(&t)) return false;
    if (t == kEnd) break;
    const std::uint32_t opcode = t & kOpcodeMask;
    if (opcode == kCommentOpcode) {
      if (t & kParameterBit) return Fail("bad comment token");
      const std::size_t length = (t & kCommentLengthMask) >> kCommentLengthShift;
      std::uint32_t last, fourcc = 0;
      // The whole comment and the end token after it must lie within the bound.
      if (length && !in_.Get(pos_ + length - 1, &last)) return Fail("comment passes the end of the stream");
      // A comment that starts with the constant-table code is validated in full. Other comments
      // are skipped unread, and an empty comment skips nothing.
      if (length >= 1 && in_.Get(pos_, &fourcc) && fourcc == kCTabFourCC && !CheckConstantTable(pos_, length))
        return false;
      pos_ += length;
      continue;
    }
    if (t & kParameterBit) return Fail("parameter token 0x%08X where an instruction belongs", t);
    // Co-issue and the reserved instruction bit are refused.
    if (t & (kCoIssue | kReservedInstructionBit)) return Fail("co-issue is not in models 2.0 and 3.0");
    const OpcodeInfo* info = FindOpcode(opcode);
    if (!info) return Fail("unknown opcode %u", opcode);
    // The opcode must belong to this model and its required features must be present in the
    // limits.
    if (!(info->models & modelBit)) return Fail("%s is not in this shader model", info->name);
    const bool featureMissing = ((info->features & kNeedsStaticFlow) && !lim_.staticFlow) ||
                                ((info->features & kNeedsDynamicFlow) && !lim_.dynamicFlow) ||
                                ((info->features & kNeedsPredication) && !lim_.predication) ||
                                ((info->features & kNeedsGradients) && !lim_.gradients);
    if (featureMissing) return Fail("%s needs a feature the device does not report", info->name);
    if (!Instruction(t, *info)) return false;
  }
  if (!Finish()) return false;
  WriteInfo();
  // `pos_` now lies just past the end token, so the copy includes it. `info.tokens` points into
  // this copy and stays valid while the program lives.
  prog_.tokens.resize(pos_);
  for (std::size_t k = 0; k < pos_; ++k) in_.Get(k, &prog_.tokens[k]);
  prog_.info.tokens = prog_.tokens.data();
  prog_.info.tokenCount = prog_.tokens.size();
  prog_.maxExecuted = vertex_ ? caps.maxVShaderInstructionsExecuted : caps.maxPShaderInstructionsExecuted;
  // A device reporting no execution limit gets 65535.
  if (prog_.maxExecuted < 1) prog_.maxExecuted = 65535;
  // Comes last, after all targets are patched and definition constants have switched files, since
  // the fast form is built from the finished `ops`.
  BuildFastForm(prog_);
  return true;
}

}  // namespace

// Caps of a device that runs 3.0 in both stages, with the 2_x values at the tops that MakeLimits
// accepts: 32 temporaries, depth 4, 512 pixel slots and 32768 slots in 3.0. The stream bound is 1
// << 20 tokens.
KShaderCaps KShaderModel3Caps() {
  KShaderCaps c{};
  c.vertexShaderVersion = Version(true, 3, 0);
  c.pixelShaderVersion = Version(false, 3, 0);
  c.vs2xDynamicFlowControlDepth = 24;
  c.vs2xNumTemps = 32;
  c.vs2xStaticFlowControlDepth = 4;
  c.vs2xPredication = true;
  c.ps2xDynamicFlowControlDepth = 24;
  c.ps2xNumTemps = 32;
  c.ps2xStaticFlowControlDepth = 4;
  c.ps2xNumInstructionSlots = 512;
  c.ps2xPredication = c.ps2xArbitrarySwizzle = c.ps2xGradientInstructions = true;
  c.maxVertexShaderConst = 256;
  c.maxVertexShader30InstructionSlots = 32768;
  c.maxPixelShader30InstructionSlots = 32768;
  c.maxVShaderInstructionsExecuted = 65535;
  c.maxPShaderInstructionsExecuted = 65535;
  c.numSimultaneousRTs = 4;
  c.maxShaderTokens = 1u << 20;
  return c;
}

// Returns a program only when the whole stream translates. Otherwise it returns null and `error`,
// when given, holds a message and the failing token index.
KShaderProgram* KShaderCreateProgram(const void* tokens, std::size_t byteLimit, KShaderStage stage,
                                     const KShaderCaps& caps, KShaderError* error) {
  // Preset so that a null `tokens` pointer returns with a message already in place.
  if (error) *error = KShaderError{0, "no tokens"};
  if (!tokens) return nullptr;
  KShaderProgram* program = new (std::nothrow) KShaderProgram();
  if (!program) return nullptr;
  // The bound counts whole tokens only. For example, a byteLimit of 10 allows 2 tokens.
  const std::size_t bound = caps.maxShaderTokens < byteLimit / 4 ? caps.maxShaderTokens : byteLimit / 4;
  const TokenReader reader{static_cast<const unsigned char*>(tokens), bound};
  bool ok = false;
  try {
    Translator translator(reader, *program, error);
    ok = translator.Run(stage, caps);
  } catch (const std::bad_alloc&) {
    if (error) std::snprintf(error->message, sizeof error->message, "out of memory");
  }
  if (!ok) {
    // Nothing partly built is returned.
    delete program;
    return nullptr;
  }
  // Cleared on success, so a message always means failure.
  if (error) *error = KShaderError{};
  return program;
}

// Deleting a null pointer does nothing, so null may be passed.
void KShaderDestroyProgram(KShaderProgram* program) { delete program; }

// The returned reference, and the tokens it points to, stay valid until KShaderDestroyProgram.
const KShaderProgramInfo& KShaderGetInfo(const KShaderProgram& program) { return program.info; }
