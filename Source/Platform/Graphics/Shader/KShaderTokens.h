// The token layout of Direct3D 9 shader bytecode (shader models 2.0 and 3.0), shared by the device's validator and
// the project's shader assembler, and the one table of instructions both read.
//
// A shader is a stream of 32-bit little-endian tokens: the version token, then instructions and comments, then the
// end token. An instruction token holds its opcode (bits 0-15), opcode-specific controls (bits 16-23: the
// comparison of ifc/breakc/setp, the projected and biased forms of texld), the number of parameter tokens that
// follow (bits 24-27), the predicated flag (bit 28) and the co-issue flag (bit 30); bit 31 is clear. Parameter
// tokens have bit 31 set and hold a register type split over bits 28-30 (low three bits) and 11-12 (high two), a
// register number (bits 0-10) and the relative-addressing flag (bit 13). A destination adds its write mask (bits
// 16-19), result modifiers (bits 20-23) and shift scale (bits 24-27); a source adds its swizzle (two bits per
// component from bit 16) and its modifier (bits 24-27). A relatively addressed parameter is followed by one
// address token naming a0 or aL and the component used. A predicated instruction carries its predicate source
// right after its destination.
#pragma once

#include <cstdint>

namespace KShaderToken {

inline constexpr std::uint32_t kEnd = 0x0000FFFFu;
inline constexpr std::uint32_t kVertexVersionTag = 0xFFFE0000u;
inline constexpr std::uint32_t kPixelVersionTag = 0xFFFF0000u;
inline constexpr std::uint32_t kCommentOpcode = 0xFFFEu;
inline constexpr std::uint32_t kCTabFourCC = 0x42415443u;  // "CTAB"

constexpr std::uint32_t Version(bool vertex, int major, int minor) {
  return (vertex ? kVertexVersionTag : kPixelVersionTag) | (std::uint32_t(major) << 8) | std::uint32_t(minor);
}

// Instruction token fields.
inline constexpr std::uint32_t kOpcodeMask = 0x0000FFFFu;
inline constexpr int kControlShift = 16;
inline constexpr std::uint32_t kControlMask = 0x00FF0000u;
inline constexpr int kLengthShift = 24;
inline constexpr std::uint32_t kLengthMask = 0x0F000000u;
inline constexpr std::uint32_t kPredicated = 0x10000000u;
inline constexpr std::uint32_t kReservedInstructionBit = 0x20000000u;
inline constexpr std::uint32_t kCoIssue = 0x40000000u;
inline constexpr int kCommentLengthShift = 16;
inline constexpr std::uint32_t kCommentLengthMask = 0x7FFF0000u;
inline constexpr std::uint32_t kTexldProject = 1;  // control of texld: texldp
inline constexpr std::uint32_t kTexldBias = 2;     // control of texld: texldb

// Parameter token fields.
inline constexpr std::uint32_t kParameterBit = 0x80000000u;
inline constexpr std::uint32_t kRegisterNumberMask = 0x000007FFu;
inline constexpr std::uint32_t kRelative = 0x00002000u;
inline constexpr int kWriteMaskShift = 16;
inline constexpr std::uint32_t kWriteMaskBits = 0x000F0000u;
inline constexpr int kResultModifierShift = 20;
inline constexpr std::uint32_t kResultModifierMask = 0x00F00000u;
inline constexpr std::uint32_t kSaturate = 1;
inline constexpr std::uint32_t kPartialPrecision = 2;
inline constexpr std::uint32_t kCentroid = 4;
inline constexpr int kShiftScaleShift = 24;
inline constexpr std::uint32_t kShiftScaleMask = 0x0F000000u;
inline constexpr int kSwizzleShift = 16;
inline constexpr std::uint32_t kSwizzleMask = 0x00FF0000u;
inline constexpr std::uint32_t kIdentitySwizzle = 0xE4;  // x y z w
inline constexpr int kSourceModifierShift = 24;
inline constexpr std::uint32_t kSourceModifierMask = 0x0F000000u;
inline constexpr std::uint32_t kReservedParameterBits = 0x0000C000u;  // bits 14-15

constexpr std::uint32_t RegisterTypeOf(std::uint32_t token) { return ((token >> 28) & 7u) | ((token >> 8) & 0x18u); }
constexpr std::uint32_t RegisterTypeBits(std::uint32_t type) { return ((type & 7u) << 28) | ((type & 0x18u) << 8); }

// Source modifiers of models 2.0 and 3.0 (the others belong to 1.x and are refused).
enum SourceModifier : std::uint32_t { kModNone = 0, kModNegate = 1, kModAbs = 11, kModAbsNegate = 12, kModNot = 13 };

// Comparisons of ifc, breakc and setp.
enum Comparison : std::uint32_t { kCmpGt = 1, kCmpEq = 2, kCmpGe = 3, kCmpLt = 4, kCmpNe = 5, kCmpLe = 6 };

enum RegisterType : std::uint32_t {
  kTemp = 0,
  kInput = 1,
  kConst = 2,
  kAddress = 3,  // a0 in vertex shaders; the same number is t# in pixel shaders of 2.0
  kTexture = 3,
  kRastOut = 4,    // oPos (0), oFog (1), oPts (2)
  kAttrOut = 5,    // oD0, oD1
  kTexCrdOut = 6,  // oT# in vs 2.0; o# in vs 3.0
  kOutput = 6,
  kConstInt = 7,
  kColorOut = 8,
  kDepthOut = 9,
  kSampler = 10,
  kConstBool = 14,
  kLoop = 15,
  kMiscType = 17,  // vPos (0), vFace (1)
  kLabel = 18,
  kPredicate = 19,
};

// Usage codes of dcl (the vertex declaration's usages).
enum Usage : std::uint32_t {
  kUsagePosition = 0, kUsageBlendWeight = 1, kUsageBlendIndices = 2, kUsageNormal = 3, kUsagePSize = 4,
  kUsageTexCoord = 5, kUsageTangent = 6, kUsageBinormal = 7, kUsageTessFactor = 8, kUsagePositionT = 9,
  kUsageColor = 10, kUsageFog = 11, kUsageDepth = 12, kUsageSample = 13,
};
inline constexpr std::uint32_t kUsageCount = 14;
inline constexpr std::uint32_t kDclUsageMask = 0x1Fu;
inline constexpr int kDclUsageIndexShift = 16;
inline constexpr std::uint32_t kDclUsageIndexMask = 0x000F0000u;
inline constexpr int kDclSamplerTypeShift = 27;
inline constexpr std::uint32_t kDclSamplerTypeMask = 0x78000000u;
enum SamplerType : std::uint32_t { kSampler2D = 2, kSamplerCube = 3, kSamplerVolume = 4 };

enum Opcode : std::uint32_t {
  kNop = 0, kMov = 1, kAdd = 2, kSub = 3, kMad = 4, kMul = 5, kRcp = 6, kRsq = 7, kDp3 = 8, kDp4 = 9, kMin = 10,
  kMax = 11, kSlt = 12, kSge = 13, kExp = 14, kLog = 15, kLit = 16, kDst = 17, kLrp = 18, kFrc = 19, kM4x4 = 20,
  kM4x3 = 21, kM3x4 = 22, kM3x3 = 23, kM3x2 = 24, kCall = 25, kCallNz = 26, kLoopOp = 27, kRet = 28, kEndLoop = 29,
  kLabelOp = 30, kDcl = 31, kPow = 32, kCrs = 33, kSgn = 34, kAbs = 35, kNrm = 36, kSinCos = 37, kRep = 38,
  kEndRep = 39, kIf = 40, kIfc = 41, kElse = 42, kEndIf = 43, kBreak = 44, kBreakc = 45, kMova = 46, kDefB = 47,
  kDefI = 48, kTexKill = 65, kTexld = 66, kExpp = 78, kLogp = 79, kDef = 81, kCmp = 88, kDp2Add = 90, kDsx = 91,
  kDsy = 92, kTexldd = 93, kSetp = 94, kTexldl = 95, kBreakp = 96,
};

// Which shader models an instruction belongs to.
enum ModelBits : std::uint16_t {
  kVs20 = 1, kVs2x = 2, kVs30 = 4, kPs20 = 8, kPs2x = 16, kPs30 = 32,
  kVsAll = kVs20 | kVs2x | kVs30, kPsAll = kPs20 | kPs2x | kPs30, kAll = kVsAll | kPsAll,
};

// What of the 2_x extended features an instruction needs (models 3.0 have them all).
enum FeatureBits : std::uint8_t {
  kNeedsNothing = 0, kNeedsStaticFlow = 1, kNeedsDynamicFlow = 2, kNeedsPredication = 4, kNeedsGradients = 8,
};

// Parameter layout of an instruction, beyond a plain destination and sources.
enum OperandForm : std::uint8_t {
  kFormPlain,      // [dst] src...
  kFormDcl,        // usage token, dst
  kFormDef,        // dst c#, four floats
  kFormDefI,       // dst i#, four integers
  kFormDefB,       // dst b#, one boolean
};

struct OpcodeInfo {
  const char* name;
  std::uint32_t opcode;
  std::uint8_t hasDestination;
  std::uint8_t sourceCount;
  std::uint16_t models;
  std::uint8_t features;
  std::uint8_t form;
  std::uint8_t slots;  // instruction slots it takes
  std::uint8_t isTexture;
};

// One row per opcode (texldp and texldb are texld with a control; ifc/breakc/setp take a comparison control).
inline constexpr OpcodeInfo kOpcodes[] = {
    {"nop", kNop, 0, 0, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"mov", kMov, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"add", kAdd, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"sub", kSub, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"mad", kMad, 1, 3, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"mul", kMul, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"rcp", kRcp, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"rsq", kRsq, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"dp3", kDp3, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"dp4", kDp4, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"min", kMin, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"max", kMax, 1, 2, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"slt", kSlt, 1, 2, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"sge", kSge, 1, 2, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"exp", kExp, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"log", kLog, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"lit", kLit, 1, 1, kVsAll, kNeedsNothing, kFormPlain, 3, 0},
    {"dst", kDst, 1, 2, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"lrp", kLrp, 1, 3, kAll, kNeedsNothing, kFormPlain, 2, 0},
    {"frc", kFrc, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"m4x4", kM4x4, 1, 2, kAll, kNeedsNothing, kFormPlain, 4, 0},
    {"m4x3", kM4x3, 1, 2, kAll, kNeedsNothing, kFormPlain, 3, 0},
    {"m3x4", kM3x4, 1, 2, kAll, kNeedsNothing, kFormPlain, 4, 0},
    {"m3x3", kM3x3, 1, 2, kAll, kNeedsNothing, kFormPlain, 3, 0},
    {"m3x2", kM3x2, 1, 2, kAll, kNeedsNothing, kFormPlain, 2, 0},
    {"call", kCall, 0, 1, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"callnz", kCallNz, 0, 2, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"loop", kLoopOp, 0, 2, kVsAll | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"ret", kRet, 0, 0, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"endloop", kEndLoop, 0, 0, kVsAll | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"label", kLabelOp, 0, 1, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 0, 0},
    {"dcl", kDcl, 1, 0, kAll, kNeedsNothing, kFormDcl, 0, 0},
    {"pow", kPow, 1, 2, kAll, kNeedsNothing, kFormPlain, 3, 0},
    {"crs", kCrs, 1, 2, kAll, kNeedsNothing, kFormPlain, 2, 0},
    {"sgn", kSgn, 1, 3, kVsAll, kNeedsNothing, kFormPlain, 3, 0},
    {"abs", kAbs, 1, 1, kAll, kNeedsNothing, kFormPlain, 1, 0},
    {"nrm", kNrm, 1, 1, kAll, kNeedsNothing, kFormPlain, 3, 0},
    {"sincos", kSinCos, 1, 3, kAll, kNeedsNothing, kFormPlain, 8, 0},  // one source in models 3.0
    {"rep", kRep, 0, 1, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"endrep", kEndRep, 0, 0, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"if", kIf, 0, 1, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"ifc", kIfc, 0, 2, kVs2x | kVs30 | kPs2x | kPs30, kNeedsDynamicFlow, kFormPlain, 1, 0},
    {"else", kElse, 0, 0, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"endif", kEndIf, 0, 0, kVsAll | kPs2x | kPs30, kNeedsStaticFlow, kFormPlain, 1, 0},
    {"break", kBreak, 0, 0, kVs2x | kVs30 | kPs2x | kPs30, kNeedsDynamicFlow, kFormPlain, 1, 0},
    {"breakc", kBreakc, 0, 2, kVs2x | kVs30 | kPs2x | kPs30, kNeedsDynamicFlow, kFormPlain, 1, 0},
    {"mova", kMova, 1, 1, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"defb", kDefB, 1, 0, kVsAll | kPs2x | kPs30, kNeedsNothing, kFormDefB, 0, 0},
    {"defi", kDefI, 1, 0, kVsAll | kPs2x | kPs30, kNeedsNothing, kFormDefI, 0, 0},
    {"texkill", kTexKill, 1, 0, kPsAll, kNeedsNothing, kFormPlain, 1, 1},
    {"texld", kTexld, 1, 2, kPsAll, kNeedsNothing, kFormPlain, 1, 1},
    {"expp", kExpp, 1, 1, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"logp", kLogp, 1, 1, kVsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"def", kDef, 1, 0, kAll, kNeedsNothing, kFormDef, 0, 0},
    {"cmp", kCmp, 1, 3, kPsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"dp2add", kDp2Add, 1, 3, kPsAll, kNeedsNothing, kFormPlain, 1, 0},
    {"dsx", kDsx, 1, 1, kPs2x | kPs30, kNeedsGradients, kFormPlain, 1, 0},
    {"dsy", kDsy, 1, 1, kPs2x | kPs30, kNeedsGradients, kFormPlain, 1, 0},
    {"texldd", kTexldd, 1, 4, kPs2x | kPs30, kNeedsGradients, kFormPlain, 3, 1},
    {"setp", kSetp, 1, 2, kVs2x | kVs30 | kPs2x | kPs30, kNeedsPredication, kFormPlain, 1, 0},
    {"texldl", kTexldl, 1, 2, kVs30 | kPs30, kNeedsNothing, kFormPlain, 2, 1},
    {"breakp", kBreakp, 0, 1, kVs2x | kVs30 | kPs2x | kPs30, kNeedsPredication, kFormPlain, 1, 0},
};

inline const OpcodeInfo* FindOpcode(std::uint32_t opcode) {
  for (const OpcodeInfo& info : kOpcodes)
    if (info.opcode == opcode) return &info;
  return nullptr;
}

}  // namespace KShaderToken
