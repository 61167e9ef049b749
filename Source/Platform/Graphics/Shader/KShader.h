// The shader half of the layer's Direct3D 9 device: validation of vertex and pixel shader bytecode (models 2.0,
// 2_x and 3.0), its translation into decoded operations, and the executor that runs them.
//
// How the device uses it:
// - CreateVertexShader / CreatePixelShader (tokens, no length): KShaderCreateProgram(tokens, SIZE_MAX, stage,
//   caps, nullptr) gives a program or nullptr, which the device answers with D3DERR_INVALIDCALL and no object.
//   Tokens may lie at any address; nothing is read past the end token or caps.maxShaderTokens. Callers that hold
//   a byte count pass it as byteLimit. The program keeps its own copy of the tokens (KShaderProgramInfo::tokens),
//   which GetFunction hands back. KShaderDestroyProgram frees it. The caps are KShaderModel3Caps() in the profiles
//   `shaders` and `ex`; the profile `fixed` refuses shader creation before calling this.
// - The device keeps one KShaderConstants per stage (SetVertexShaderConstantF/I/B, SetPixelShaderConstantF/I/B);
//   values of def/defi/defb win over them inside their shader, which the executor applies by itself.
// - Each drawing thread owns one KShaderMachine (KShaderCreateMachine); machines share nothing, so bands of rows
//   run in parallel with the same program and constants.
// - Vertices: fill KShaderVertex::input by the vertex shader's input declarations (KShaderProgramInfo::inputs:
//   register, usage and usage index, from the vertex declaration's or the FVF's elements), run
//   KShaderRunVertices, and read KShaderVertex::output by KShaderProgramInfo::outputs (usage and index of each
//   output slot: o0-o11 by their dcl in 3.0; oPos, oFog, oPts, oD0-oD1, oT0-oT7 in 2.0).
// - Pixels: whole 2x2 quads, up to kShaderMaxQuads per call. Lane 4q + k is pixel k of quad q (k: 0 top-left,
//   1 top-right, 2 bottom-left, 3 bottom-right). Fill KShaderPixelQuads::input by the pixel shader's input slots
//   (KShaderProgramInfo::inputs: usage and index; in 2.0, v0-v1 are COLOR0-1 and t0-t7 TEXCOORD0-7), position
//   (vPos: the pixel's integer x, y) and face (+1 front, -1 back), run KShaderRunPixelQuads, then write oC0-oC3
//   (color) and oDepth (depth, when KShaderProgramInfo::writesDepth) for covered lanes not in `killed`. Every lane
//   of a quad runs (uncovered ones as helpers) so that derivatives and levels of detail come from the quad.
// - Sampling goes through KShaderSampler, which the device implements over its textures and sampler states; the
//   executor hands it coordinates with their quad derivatives (or an explicit level for texldl) and the sampler
//   index, and takes back RGBA floats.
// Results hold what the models define: rcp(0) is +inf, nrm of a zero vector is NaN; the device's conversions take
// NaN to 0. Every NaN among the results is the one quiet NaN (positive, no payload), so that they are the same bytes
// in every build. Runs never read outside their state and stop after caps' instructions-executed limit.
#pragma once

#include <cstddef>
#include <cstdint>

enum class KShaderStage : std::uint8_t { Vertex, Pixel };

inline constexpr int kShaderMaxQuads = 8;  // 32 lanes: lane masks are 32-bit words
inline constexpr int kShaderMaxLanes = 4 * kShaderMaxQuads;
inline constexpr int kShaderVertexInputs = 16;
inline constexpr int kShaderVertexOutputs = 16;
inline constexpr int kShaderPixelInputs = 10;
inline constexpr int kShaderColorOutputs = 4;
inline constexpr int kShaderSamplers = 16;

// What the device reports and the validator enforces (the caps' shader fields).
struct KShaderCaps {
  std::uint32_t vertexShaderVersion;  // highest version token accepted, 0: no vertex shaders
  std::uint32_t pixelShaderVersion;   // highest version token accepted, 0: no pixel shaders
  // Extended features of vs_2_x and ps_2_x.
  int vs2xDynamicFlowControlDepth;  // 0 or 24
  int vs2xNumTemps;                 // 12 to 32
  int vs2xStaticFlowControlDepth;   // 1 to 4: loop/rep and call nesting
  bool vs2xPredication;
  int ps2xDynamicFlowControlDepth;  // 0 or 24
  int ps2xNumTemps;                 // 12 to 32
  int ps2xStaticFlowControlDepth;   // 0 to 4
  int ps2xNumInstructionSlots;      // 96 to 512
  bool ps2xPredication;
  bool ps2xArbitrarySwizzle;
  bool ps2xGradientInstructions;
  int maxVertexShaderConst;              // float constants of vertex shaders, up to 256
  int maxVertexShader30InstructionSlots;  // 512 to 32768
  int maxPixelShader30InstructionSlots;   // 512 to 32768
  int maxVShaderInstructionsExecuted;     // per vertex group
  int maxPShaderInstructionsExecuted;     // per quad group
  int numSimultaneousRTs;                 // colour outputs a pixel shader may write
  std::uint32_t maxShaderTokens;          // no token past this many is read
};

KShaderCaps KShaderModel3Caps();  // vertex and pixel shader 3.0, every 2_x feature, four render targets

// Register files the application sets (SetVertexShaderConstantF/I/B and the pixel ones).
struct KShaderConstants {
  float f[256][4];  // 256 vertex, 224 pixel registers in use
  int i[16][4];
  int b[16];
};

struct KShaderSemantic {
  std::uint8_t slot;        // input or output slot (see KShaderVertex, KShaderPixelQuads)
  std::uint8_t usage;       // declaration usage (position 0, texcoord 5, color 10, fog 11, psize 4, ...)
  std::uint8_t usageIndex;  // 0-15
  std::uint8_t mask;        // components declared, bit 0 = x
  std::uint8_t centroid;    // pixel inputs: interpolated at the centroid
};

enum KShaderTextureKind : std::uint8_t { kShaderTexture2D = 2, kShaderTextureCube = 3, kShaderTextureVolume = 4 };

struct KShaderProgramInfo {
  KShaderStage stage;
  int major, minor;  // 2.0, 2.1 (2_x) or 3.0
  int inputCount;
  KShaderSemantic inputs[kShaderVertexInputs];
  int outputCount;  // vertex shaders
  KShaderSemantic outputs[kShaderVertexOutputs];
  std::uint16_t outputsWritten;    // vertex output slots written anywhere, bit n = slot n
  std::uint8_t samplerKinds[kShaderSamplers];  // KShaderTextureKind of each declared sampler, 0 none
  std::uint8_t colorOutputsWritten;            // bit n: oCn written
  bool writesDepth;
  bool usesPosition;  // vPos
  bool usesFace;      // vFace
  bool usesTexKill;
  const std::uint32_t* tokens;  // the program's own copy, end token included
  std::size_t tokenCount;
};

struct KShaderError {
  std::size_t token;  // index of the token at fault
  char message[120];
};

struct KShaderProgram;
struct KShaderMachine;

// Validates and translates. nullptr when the stream is refused (error, when given, says why and where).
KShaderProgram* KShaderCreateProgram(const void* tokens, std::size_t byteLimit, KShaderStage stage,
                                     const KShaderCaps& caps, KShaderError* error);
void KShaderDestroyProgram(KShaderProgram* program);
const KShaderProgramInfo& KShaderGetInfo(const KShaderProgram& program);

KShaderMachine* KShaderCreateMachine();  // registers of one thread; nullptr when out of memory
void KShaderDestroyMachine(KShaderMachine* machine);

// Sampling, implemented by the device. Lanes are those of KShaderPixelQuads (or vertex indices of the group).
enum KShaderLodMode : std::uint8_t {
  kShaderLodFromGradients,  // level from ddx/ddy, plus lod[] as bias (texld, texldp, texldb, texldd)
  kShaderLodExplicit,       // level lod[] (texldl)
};
struct KShaderSampleBatch {
  int sampler;  // s# index
  KShaderTextureKind kind;
  KShaderLodMode mode;
  std::uint32_t laneMask;  // lanes to sample, bit n = lane n
  float coord[3][kShaderMaxLanes];
  float ddx[3][kShaderMaxLanes];
  float ddy[3][kShaderMaxLanes];
  float lod[kShaderMaxLanes];
};
struct KShaderSampler {
  void* context;
  void (*sample)(void* context, const KShaderSampleBatch& batch, float out[4][kShaderMaxLanes]);
  // Bit s: sampler s reads neither ddx, ddy nor lod of a batch taking its level from gradients (one level, no bias
  // applies), so the executor leaves them unset.
  std::uint32_t withoutGradients = 0;
};
// Level of detail of a footprint for a texture of the given size (depth 1 for 2D): log2 of the longer of the two
// gradients measured in texels.
float KShaderLodFromGradients(const float ddx[3], const float ddy[3], float width, float height, float depth);

struct KShaderVertex {
  float input[kShaderVertexInputs][4];
  float output[kShaderVertexOutputs][4];
};
// Runs the vertex shader on `count` vertices: reads input, writes output (unwritten outputs are 0).
void KShaderRunVertices(const KShaderProgram& program, const KShaderConstants& constants,
                        const KShaderSampler* sampler, KShaderMachine& machine, KShaderVertex* vertices, int count);

struct KShaderPixelQuads {
  int quadCount;  // 1 to kShaderMaxQuads
  float input[kShaderPixelInputs][4][kShaderMaxLanes];
  float position[2][kShaderMaxLanes];  // vPos x, y
  float face;                          // vFace
  // Results: only the colours in KShaderProgramInfo::colorOutputsWritten and the depth when writesDepth are
  // written (unwritten components of a written output are 0).
  float color[kShaderColorOutputs][4][kShaderMaxLanes];
  float depth[kShaderMaxLanes];  // oDepth
  std::uint32_t killed;          // lanes discarded by texkill
};
// Runs the pixel shader over quadCount quads.
void KShaderRunPixelQuads(const KShaderProgram& program, const KShaderConstants& constants,
                          const KShaderSampler* sampler, KShaderMachine& machine, KShaderPixelQuads& quads);

// The same runs with every operation decoded as it executes, without the kernels the translation prepared for the
// common arithmetic: the reference those kernels are tested and measured against. Results are bit for bit equal.
void KShaderRunVerticesInterpreted(const KShaderProgram& program, const KShaderConstants& constants,
                                   const KShaderSampler* sampler, KShaderMachine& machine, KShaderVertex* vertices,
                                   int count);
void KShaderRunPixelQuadsInterpreted(const KShaderProgram& program, const KShaderConstants& constants,
                                     const KShaderSampler* sampler, KShaderMachine& machine,
                                     KShaderPixelQuads& quads);
