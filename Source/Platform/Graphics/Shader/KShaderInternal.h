// The device's own form of a shader, shared by the translator (KShaderProgram.cpp) and the executor
// (KShaderExecute.cpp): decoded operations whose operands point straight into the executor's register files.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Graphics/Shader/KShader.h"

namespace KShaderIr {

// Per-lane float registers of the executor, one block of four components per register.
inline constexpr int kTempBase = 0;     // r0-r31
inline constexpr int kInputBase = 32;   // vs v0-v15; ps input slots 0-9 (2.0: v0-v1 then t0-t7)
inline constexpr int kOutputBase = 48;  // vs output slots 0-15; ps oC0-oC3, then oDepth
inline constexpr int kMiscBase = 64;    // vPos, vFace
inline constexpr int kLaneRegisters = 66;
inline constexpr int kDepthOutput = 4;  // slot of oDepth among the pixel outputs

// Vertex output slots of 2.0 shaders.
inline constexpr int kOutPos = 0, kOutFog = 1, kOutPts = 2, kOutColor = 3, kOutTex = 5;

enum File : std::uint8_t {
  kFileLane,      // per-lane float register
  kFileConst,     // float constant set by the application
  kFileDefConst,  // float constant of a def
  kFileInt,       // integer constant (loop, rep)
  kFileBool,      // boolean constant (if, callnz)
  kFileAddress,   // a0
  kFilePredicate, // p0
  kFileLoop,      // aL
  kFileSampler,
  kFileLabel,
};

enum Relative : std::uint8_t { kRelNone, kRelA0, kRelAL };
enum Modifier : std::uint8_t { kModifierNone, kModifierNeg, kModifierAbs, kModifierAbsNeg, kModifierNot };

struct Operand {
  std::uint8_t file = kFileLane;
  std::uint8_t modifier = kModifierNone;
  std::uint8_t relative = kRelNone;
  std::uint8_t relComponent = 0;  // component of a0
  std::uint8_t swizzle[4] = {0, 1, 2, 3};
  std::uint16_t index = 0;     // register (base for relative)
  std::uint16_t relFirst = 0;  // relative: valid registers [relFirst, relEnd)
  std::uint16_t relEnd = 0;
};

struct Op {
  std::uint16_t opcode = 0;
  std::uint8_t control = 0;  // comparison, texld projected/biased
  std::uint8_t mask = 0xF;   // destination write mask
  std::uint8_t saturate = 0;
  std::uint8_t predicated = 0;
  std::uint8_t textureKind = 0;
  std::uint8_t sourceCount = 0;
  std::int32_t target = -1;  // matching else/endif/endloop/endrep, or the first operation of a called label
  Operand dst;
  Operand src[4];
  Operand predicate;
};

// Operations the executor runs by a kernel of their own when every lane of the group is active: each is decoded
// once at translation (which source components it reads, whether its destination is also a source), so a run
// spends no time on swizzles, masks or modifiers it does not need. Other operations (and these under a partial
// lane mask, predication or relative addressing) run through the general path, which computes the same floats.
enum FastKind : std::uint8_t {
  kFastNone,
  // One result per component, from the same component of each source.
  kFastMov, kFastAdd, kFastSub, kFastMul, kFastMad, kFastMin, kFastMax, kFastSlt, kFastSge, kFastFrc, kFastAbs,
  kFastLrp, kFastCmp,
  // One result replicated to the masked components.
  kFastDp3, kFastDp4, kFastDp2Add, kFastRcp, kFastRsq,
  // A texture read whose results go straight into its destination register (every component, no modifier).
  kFastSampleInPlace,
};

struct FastOp {
  std::uint8_t kind = kFastNone;
  std::uint8_t reads[3] = {};  // per source: bit c = component c (after the swizzle) is read
  bool throughScratch = false;  // the destination is also a source: results are gathered before writing
};

// Fills program.fast (one entry per operation).
void BuildFastForm(KShaderProgram& program);

}  // namespace KShaderIr

struct KShaderProgram {
  KShaderProgramInfo info{};
  std::vector<std::uint32_t> tokens;
  std::vector<KShaderIr::Op> ops;
  std::vector<KShaderIr::FastOp> fast;  // parallel to ops
  float defF[256][4]{};
  int defI[16][4]{};
  int defB[16]{};
  std::uint8_t defFMask[256]{};  // 1: register defined by the shader (for relative reads)
  std::uint8_t defIMask[16]{};
  std::uint8_t defBMask[16]{};
  int constCount = 0;            // float constants the model addresses
  int maxExecuted = 0;           // operations one run may execute
  bool relativeInputs = false;   // v[aL] reads: undeclared inputs must read as 0
  int tempCount = 0;             // temporaries the program touches (the rest need no clearing)
};
