// Graphics family: pixel shaders the pipeline draws as fixed-function stage 0: a texture sprite's shader (the
// texel, the diffuse colour or their product into oC0) computes the floats of the stage selecting or modulating
// TEXTURE and DIFFUSE, so such a draw takes the span kernels (KD3D9PipelineSpans.cpp) through that stage. The
// general path, running the shader, is its oracle.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Platform/Graphics/KD3D9PipelineSpans.h"
#include "Platform/Graphics/Shader/KShaderTokens.h"

namespace kd3d9 {
namespace {

// What each component of a register holds while a simple 2D pixel shader is followed: channel `channel` of the
// sampled texel, of the diffuse colour, or of their product; anything else is unknown.
enum class Held : std::uint8_t { kUnknown, kTexel, kDiffuse, kProduct };
struct HeldComponent {
  Held what = Held::kUnknown;
  std::uint8_t channel = 0;
  bool operator==(const HeldComponent&) const = default;
};

// Whether a pixel shader is one of the stage forms of 2D drawing, and which: straight-line code that samples
// sampler 0 at TEXCOORD0 (texld, no projection or bias), moves and multiplies components of that texel and of
// COLOR0 without modifiers, and writes each colour channel of oC0 as the texel's, the diffuse colour's or their
// product, all three alike, and its alpha likewise; unread constants may be defined. For textures and colours within
// 0..1 the fixed-function stage selecting or modulating TEXTURE and DIFFUSE computes the same floats (its
// saturation changes nothing there), so the draw may take the fixed-function span kernels.
bool ShaderAsStageSelection(const KShaderProgramInfo& info, FastSelect* colour, FastSelect* alpha) {
  using namespace KShaderToken;
  if (info.stage != KShaderStage::Pixel || info.writesDepth || info.usesTexKill || info.colorOutputsWritten != 1)
    return false;
  std::uint32_t semantic[2][16];  // (usage << 8 | index) of input v# and t#, 0xFFFF unknown
  for (auto& row : semantic)
    for (std::uint32_t& e : row) e = 0xFFFF;
  constexpr int kTemps = 32;
  HeldComponent temps[kTemps][4], output[4];
  bool outputWritten[4] = {false, false, false, false};
  bool model3 = info.major >= 3;
  const std::uint32_t* t = info.tokens;
  std::size_t n = info.tokenCount, at = 1;
  int instructions = 0;
  while (at < n) {
    std::uint32_t token = t[at];
    if (token == kEnd) break;
    std::uint32_t opcode = token & kOpcodeMask;
    if (opcode == kCommentOpcode) {
      at += 1 + ((token & kCommentLengthMask) >> kCommentLengthShift);
      continue;
    }
    std::size_t length = (token & kLengthMask) >> kLengthShift;
    if (at + length >= n || (token & (kPredicated | kControlMask)) != 0) return false;
    const std::uint32_t* operand = t + at + 1;
    at += 1 + length;
    if (opcode == kDcl) {
      std::uint32_t usage = operand[0], reg = operand[1];
      std::uint32_t type = RegisterTypeOf(reg), number = reg & kRegisterNumberMask;
      if ((type == kInput || type == kTexture) && number < 16) {
        std::uint32_t u = model3 ? (usage & kDclUsageMask) : (type == kTexture ? kUsageTexCoord : kUsageColor);
        std::uint32_t index = model3 ? (usage & kDclUsageIndexMask) >> kDclUsageIndexShift : number;
        semantic[type == kTexture][number] = u << 8 | index;
      }
      continue;
    }
    if (opcode == kDef || opcode == kDefI || opcode == kDefB) continue;  // their registers are never read below
    if (++instructions > 8 || length < 2 || length > 3) return false;
    if (operand[0] & (kRelative | kResultModifierMask | kShiftScaleMask)) return false;
    std::uint32_t destType = RegisterTypeOf(operand[0]), destNumber = operand[0] & kRegisterNumberMask;
    std::uint32_t mask = (operand[0] & kWriteMaskBits) >> kWriteMaskShift;
    bool toTemp = destType == kTemp && destNumber < kTemps, toOutput = destType == kColorOut && destNumber == 0;
    if (!toTemp && !toOutput) return false;
    // Component i of source k (1 or 2), through its swizzle; false for any register the forms do not read.
    auto source = [&](std::size_t k, int i, HeldComponent* out) {
      std::uint32_t p = operand[k];
      if (p & (kRelative | kSourceModifierMask)) return false;
      std::uint32_t type = RegisterTypeOf(p), number = p & kRegisterNumberMask;
      int from = int((((p & kSwizzleMask) >> kSwizzleShift) >> (2 * i)) & 3);
      if (type == kTemp && number < kTemps) {
        *out = temps[number][from];
        return true;
      }
      if ((type == kInput || type == kTexture) && number < 16 &&
          semantic[type == kTexture][number] == (kUsageColor << 8 | 0u)) {
        *out = {Held::kDiffuse, std::uint8_t(from)};
        return true;
      }
      return false;
    };
    HeldComponent result[4];
    for (int i = 0; i < 4; ++i) {
      if (!(mask & (1u << i))) continue;
      if (opcode == kTexld && length == 3) {
        std::uint32_t coordinates = operand[1], sampler = operand[2];
        std::uint32_t type = RegisterTypeOf(coordinates), number = coordinates & kRegisterNumberMask;
        if ((coordinates & (kRelative | kSourceModifierMask)) || !(type == kInput || type == kTexture) ||
            number >= 16 || semantic[type == kTexture][number] != (kUsageTexCoord << 8 | 0u) ||
            RegisterTypeOf(sampler) != kSampler || (sampler & kRegisterNumberMask) != 0 ||
            ((coordinates & kSwizzleMask) >> kSwizzleShift & 0xF) != (kIdentitySwizzle & 0xF))
          return false;  // u and v are the coordinates' own x and y
        result[i] = {Held::kTexel, std::uint8_t(i)};
      } else if (opcode == kMov && length == 2) {
        if (!source(1, i, &result[i])) return false;
      } else if (opcode == kMul && length == 3) {
        HeldComponent a, b;
        if (!source(1, i, &a) || !source(2, i, &b) || a.channel != b.channel) return false;
        bool product = (a.what == Held::kTexel && b.what == Held::kDiffuse) ||
                       (a.what == Held::kDiffuse && b.what == Held::kTexel);
        result[i] = {product ? Held::kProduct : Held::kUnknown, a.channel};
      } else {
        return false;
      }
    }
    for (int i = 0; i < 4; ++i) {
      if (!(mask & (1u << i))) continue;
      if (toTemp) temps[destNumber][i] = result[i];
      if (toOutput) output[i] = result[i], outputWritten[i] = true;
    }
  }
  auto select = [&](int first, int count, FastSelect* out) {
    Held what = output[first].what;
    for (int i = first; i < first + count; ++i)
      if (!outputWritten[i] || output[i].what != what || output[i].channel != i) return false;
    switch (what) {
      case Held::kTexel: *out = kSelectTexture; return true;
      case Held::kDiffuse: *out = kSelectDiffuse; return true;
      case Held::kProduct: *out = kSelectModulate; return true;
      default: return false;
    }
  };
  return select(0, 3, colour) && select(3, 1, alpha);
}

// The fixed-function state that draws as such a shader does, into *fixed: stage 0 selecting or modulating TEXTURE
// and DIFFUSE on sampler 0 at TEXCOORD0, no specular; false when its draw would not take the span kernels (8-bit
// textures and targets, no fog or depth) or the diffuse colours are not bytes. The shader's TEXCOORD0 is stage 0's
// coordinate set, generation and transform: only the vertex's own first set, untransformed, is what the stage reads.
bool StagesOf(const K_D3D9PipelineState& state, FastSelect colour, FastSelect alpha, const K_D3D9SurfaceView& target,
              const K_D3D9SurfaceView* depth, K_DWORD primitiveType, K_D3D9PipelineState* fixed) {
  if (state.stageStates[0][K_D3DTSS_TEXCOORDINDEX] != 0 ||
      state.stageStates[0][K_D3DTSS_TEXTURETRANSFORMFLAGS] != K_D3DTTFF_DISABLE)
    return false;
  std::memcpy(fixed, &state, sizeof *fixed);
  fixed->pixelShader = nullptr;
  fixed->vertexShader = nullptr;
  K_DWORD* ts = fixed->stageStates[0];
  auto stage = [](FastSelect select, K_DWORD* op, K_DWORD* arg1, K_DWORD* arg2) {
    *op = select == kSelectModulate ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG1;
    *arg1 = select == kSelectDiffuse ? K_D3DTA_DIFFUSE : K_D3DTA_TEXTURE;
    *arg2 = K_D3DTA_DIFFUSE;
  };
  stage(colour, &ts[K_D3DTSS_COLOROP], &ts[K_D3DTSS_COLORARG1], &ts[K_D3DTSS_COLORARG2]);
  stage(alpha, &ts[K_D3DTSS_ALPHAOP], &ts[K_D3DTSS_ALPHAARG1], &ts[K_D3DTSS_ALPHAARG2]);
  ts[K_D3DTSS_RESULTARG] = K_D3DTA_CURRENT;
  fixed->stageStates[1][K_D3DTSS_COLOROP] = K_D3DTOP_DISABLE;
  fixed->renderStates[K_D3DRS_SPECULARENABLE] = 0;
  VertexLayout layout;
  if (!DecodeVertexLayout(*fixed, &layout)) return false;
  if (layout.diffuse >= 0 && layout.diffuseType != K_D3DDECLTYPE_D3DCOLOR) return false;  // colours within 0..1
  DrawConfig dc;
  BuildConfig(*fixed, target, depth, layout, dc);
  bool textured = colour != kSelectDiffuse || alpha != kSelectDiffuse;
  return (!textured || dc.samplers[0].texture != nullptr) && FastPathApplies(dc, layout, primitiveType);
}

}  // namespace

std::unique_ptr<K_D3D9PipelineState> ShaderAsStages(const K_D3D9PipelineState& state, K_DWORD primitiveType,
                                                    const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth) {
  FastSelect colour, alpha;
  if (!state.pixelShader || !ShaderAsStageSelection(KShaderGetInfo(*state.pixelShader), &colour, &alpha))
    return nullptr;
  auto fixed = std::make_unique<K_D3D9PipelineState>();
  if (!StagesOf(state, colour, alpha, target, depth, primitiveType, fixed.get())) return nullptr;
  return fixed;
}

}  // namespace kd3d9
