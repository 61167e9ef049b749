// Graphics family: the pipeline's draw configuration (rules in KD3D9Pipeline.h): what the pixels of a draw need,
// derived once from the state block: the clip rectangle, culling and fill, the texture stages up to the first
// disabled one and their samplers, fog, the alpha, depth and stencil tests, blending, the attributes the pixels
// read, and with a pixel shader its samplers, render targets and inputs.
#include <algorithm>
#include <cmath>

#include "Platform/Graphics/KD3D9PipelineDraw.h"

namespace kd3d9 {
namespace {

// Packed colour: bits 16–23 become out[0], 8–15 out[1], 0–7 out[2] and 24–31 out[3], each mapped
// by ByteToUnit.
void ColourFromDword(K_DWORD c, float out[4]) {
  out[0] = ByteToUnit((c >> 16) & 0xFF);
  out[1] = ByteToUnit((c >> 8) & 0xFF);
  out[2] = ByteToUnit(c & 0xFF);
  out[3] = ByteToUnit(c >> 24);
}

}  // namespace

// A sampler's states and texture (null, or a binding without levels: none).
void ConfigureSampler(const K_DWORD* ss, const K_D3D9TextureBinding* binding, SamplerConfig& sm) {
  // A null texture marks the sampler unused; later tests such as needsLod and inputs->tex depend
  // on it.
  sm.texture = (binding != nullptr && binding->levelCount > 0) ? binding : nullptr;
  sm.addressU = ss[K_D3DSAMP_ADDRESSU];
  sm.addressV = ss[K_D3DSAMP_ADDRESSV];
  sm.addressW = ss[K_D3DSAMP_ADDRESSW];
  sm.magFilter = ss[K_D3DSAMP_MAGFILTER];
  sm.minFilter = ss[K_D3DSAMP_MINFILTER];
  // Anisotropic filtering, for mip, mag and min, is treated as linear.
  sm.mipFilter = ss[K_D3DSAMP_MIPFILTER] == K_D3DTEXF_ANISOTROPIC ? K_D3DTEXF_LINEAR : ss[K_D3DSAMP_MIPFILTER];
  if (sm.magFilter == K_D3DTEXF_ANISOTROPIC) sm.magFilter = K_D3DTEXF_LINEAR;
  if (sm.minFilter == K_D3DTEXF_ANISOTROPIC) sm.minFilter = K_D3DTEXF_LINEAR;
  sm.lodBias = FloatFromBits(ss[K_D3DSAMP_MIPMAPLODBIAS]);
  if (!std::isfinite(sm.lodBias)) sm.lodBias = 0.0f;
  sm.maxLevel = ss[K_D3DSAMP_MAXMIPLEVEL];
  ColourFromDword(ss[K_D3DSAMP_BORDERCOLOR], sm.border);
  // These are the defaults; ConfigureStage overrides projection for fixed-function stages.
  sm.projected = false;
  sm.projectComponent = 3;
  bool mipmapped = sm.texture && sm.texture->levelCount > 1 && sm.mipFilter != K_D3DTEXF_NONE;
  // LOD is needed when mip levels are sampled, or to choose between differing min and mag filters.
  // One level with min = mag = LINEAR needs none.
  sm.needsLod = sm.texture && (mipmapped || sm.minFilter != sm.magFilter);
}

namespace {

// With a pixel shader: its samplers, the render targets and the attributes its inputs need.
void BuildPixelShaderConfig(const K_D3D9PipelineState& st, DrawConfig& dc) {
  // This runs last in BuildConfig and overwrites the fixed-function stageCount and attrList.
  // Samplers get their binding only where the shader declares a sampler kind.
  const KShaderProgramInfo& info = KShaderGetInfo(*st.pixelShader);
  dc.psInfo = &info;
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_SAMPLERS; ++s)
    ConfigureSampler(st.samplerStates[s], info.samplerKinds[s] ? &st.textures[s] : nullptr, dc.shaderSamplers[s]);
  static const K_D3DRENDERSTATETYPE kMasks[kShaderColorOutputs] = {
      K_D3DRS_COLORWRITEENABLE, K_D3DRS_COLORWRITEENABLE1, K_D3DRS_COLORWRITEENABLE2, K_D3DRS_COLORWRITEENABLE3};
  for (int r = 0; r < kShaderColorOutputs; ++r) {
    dc.targets[r] = r == 0 ? dc.target : st.extraTargets[r - 1];
    K_DWORD format = dc.targets[r].format;
    dc.targetMasks[r] = st.renderStates[kMasks[r]] & 0xF;
    // Formats without alpha always get bit 3 set in the mask.
    if (format == K_D3DFMT_X8R8G8B8 || format == K_D3DFMT_R5G6B5) dc.targetMasks[r] |= 0x8;
  }
  // Fog is applied after the shader only for shader models below 3.
  dc.shaderFog = dc.fog && info.major < 3;
  dc.stageCount = 0;
  dc.attrListCount = 0;
  for (int k = 0; k < info.inputCount; ++k) {
    const KShaderSemantic& in = info.inputs[k];
    bool colour = in.usage == K_D3DDECLUSAGE_COLOR && in.usageIndex < 2;
    if (colour) {
      dc.flatSlots[in.usageIndex] = in.slot;
      dc.flatSource[in.usageIndex] = 4 * in.slot;
      // Under flat shading, colour inputs 0 and 1 are not interpolated: FlatOf reads them from the
      // flat vertex through flatSource.
      if (dc.flat) continue;
    }
    // Each input slot contributes its 4 components at 4 * slot.
    for (int c = 0; c < 4; ++c) dc.attrList[dc.attrListCount++] = 4 * in.slot + c;
  }
  if (dc.shaderFog) dc.attrList[dc.attrListCount++] = kAttrShaderFog;
}

// Depth and stencil (STENCILENABLE over a depth surface with stencil bits; side 1 takes the CCW_ states with
// TWOSIDEDSTENCILMODE).
void ConfigureDepthAndStencil(const K_DWORD* rs, const K_D3D9SurfaceView* depth, DrawConfig& dc) {
  // Depth needs a surface and ZENABLE not FALSE. Stencil also needs STENCILENABLE and a format
  // with stencil bits.
  dc.hasDepth = depth != nullptr && rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE;
  dc.stencil = depth != nullptr && rs[K_D3DRS_STENCILENABLE] != 0 && K_D3D9StencilBits(depth->format) > 0;
  // The surface is copied only when depth or stencil will use it.
  if (dc.hasDepth || dc.stencil) dc.depth = *depth;
  if (dc.stencil) {
    bool twoSided = rs[K_D3DRS_TWOSIDEDSTENCILMODE] != 0;
    // For example, 8 stencil bits give stencilMax 255, and the reference is masked to it.
    dc.stencilMax = (1u << K_D3D9StencilBits(depth->format)) - 1;
    dc.stencilRef = rs[K_D3DRS_STENCILREF] & dc.stencilMax;
    dc.stencilMask = rs[K_D3DRS_STENCILMASK];
    dc.stencilWriteMask = rs[K_D3DRS_STENCILWRITEMASK];
    dc.stencilFunc[0] = rs[K_D3DRS_STENCILFUNC];
    dc.stencilFail[0] = rs[K_D3DRS_STENCILFAIL];
    dc.stencilZFail[0] = rs[K_D3DRS_STENCILZFAIL];
    dc.stencilPass[0] = rs[K_D3DRS_STENCILPASS];
    // Without two-sided mode, side 1 repeats side 0.
    dc.stencilFunc[1] = twoSided ? rs[K_D3DRS_CCW_STENCILFUNC] : dc.stencilFunc[0];
    dc.stencilFail[1] = twoSided ? rs[K_D3DRS_CCW_STENCILFAIL] : dc.stencilFail[0];
    dc.stencilZFail[1] = twoSided ? rs[K_D3DRS_CCW_STENCILZFAIL] : dc.stencilZFail[0];
    dc.stencilPass[1] = twoSided ? rs[K_D3DRS_CCW_STENCILPASS] : dc.stencilPass[0];
  }
  dc.depthTest = dc.hasDepth;
  dc.depthWrite = dc.hasDepth && rs[K_D3DRS_ZWRITEENABLE] != 0;
  dc.depthFunc = rs[K_D3DRS_ZFUNC];
  dc.depthBias = FloatFromBits(rs[K_D3DRS_DEPTHBIAS]);
  dc.slopeBias = FloatFromBits(rs[K_D3DRS_SLOPESCALEDEPTHBIAS]);
  // A non-finite bias is treated as 0.
  if (!(std::isfinite(dc.depthBias))) dc.depthBias = 0.0;
  if (!(std::isfinite(dc.slopeBias))) dc.slopeBias = 0.0;
}

// Blending and the channels written (targets without alpha write it always).
void ConfigureBlend(const K_DWORD* rs, const K_D3D9SurfaceView& target, DrawConfig& dc) {
  dc.blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0;
  dc.separateAlpha = rs[K_D3DRS_SEPARATEALPHABLENDENABLE] != 0;
  dc.srcBlend = rs[K_D3DRS_SRCBLEND];
  dc.dstBlend = rs[K_D3DRS_DESTBLEND];
  dc.blendOp = rs[K_D3DRS_BLENDOP];
  dc.srcBlendAlpha = rs[K_D3DRS_SRCBLENDALPHA];
  dc.dstBlendAlpha = rs[K_D3DRS_DESTBLENDALPHA];
  dc.blendOpAlpha = rs[K_D3DRS_BLENDOPALPHA];
  ColourFromDword(rs[K_D3DRS_BLENDFACTOR], dc.blendFactor);
  // Only plain SRCALPHA / INVSRCALPHA / ADD without separate alpha gets kBlendSourceAlpha; every
  // other setting goes to kBlendGeneral.
  dc.blendKind = dc.blend && !dc.separateAlpha && dc.srcBlend == K_D3DBLEND_SRCALPHA &&
                         dc.dstBlend == K_D3DBLEND_INVSRCALPHA && dc.blendOp == K_D3DBLENDOP_ADD
                     ? kBlendSourceAlpha
                     : kBlendGeneral;
  dc.writeMask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
  if (target.format == K_D3DFMT_X8R8G8B8 || target.format == K_D3DFMT_R5G6B5) dc.writeMask |= 0x8;
}

// What the stages read of the vertices.
struct StageInputs {
  bool diffuse, specular, tex[K_D3D9_PIPELINE_STAGES];
};

// Stage s (enabled) and its sampler; adds what it reads to *inputs.
void ConfigureStage(const K_D3D9PipelineState& st, const VertexLayout& layout, K_UINT s, DrawConfig& dc,
                    StageInputs* inputs) {
  // A stage uses its texture when an argument selects TEXTURE, when an op blends by texture alpha,
  // or when the previous stage is PREMODULATE. DIFFUSE or CURRENT arguments, and
  // BLENDDIFFUSEALPHA, mark diffuse as read.
  const K_DWORD* ts = st.stageStates[s];
  StageConfig& sc = dc.stages[s];
  sc.colorOp = ts[K_D3DTSS_COLOROP];
  sc.alphaOp = ts[K_D3DTSS_ALPHAOP];
  sc.colorArg[0] = ts[K_D3DTSS_COLORARG0];
  sc.colorArg[1] = ts[K_D3DTSS_COLORARG1];
  sc.colorArg[2] = ts[K_D3DTSS_COLORARG2];
  sc.alphaArg[0] = ts[K_D3DTSS_ALPHAARG0];
  sc.alphaArg[1] = ts[K_D3DTSS_ALPHAARG1];
  sc.alphaArg[2] = ts[K_D3DTSS_ALPHAARG2];
  sc.resultTemp = ts[K_D3DTSS_RESULTARG] == K_D3DTA_TEMP;
  ColourFromDword(ts[K_D3DTSS_CONSTANT], sc.constant);
  bool usesTexture = sc.colorOp == K_D3DTOP_BLENDTEXTUREALPHA || sc.colorOp == K_D3DTOP_BLENDTEXTUREALPHAPM ||
                     sc.alphaOp == K_D3DTOP_BLENDTEXTUREALPHA || sc.alphaOp == K_D3DTOP_BLENDTEXTUREALPHAPM ||
                     (s > 0 && dc.stages[s - 1].colorOp == K_D3DTOP_PREMODULATE);
  for (int i = 0; i < 3; ++i) {
    for (K_DWORD arg : {sc.colorArg[i], sc.alphaArg[i]}) {
      // SELECTMASK strips modifier flags, so only the source is compared.
      K_DWORD which = arg & K_D3DTA_SELECTMASK;
      if (which == K_D3DTA_TEXTURE) usesTexture = true;
      if (which == K_D3DTA_DIFFUSE || which == K_D3DTA_CURRENT) inputs->diffuse = true;
      if (which == K_D3DTA_SPECULAR) inputs->specular = true;
    }
  }
  if (sc.colorOp == K_D3DTOP_BLENDDIFFUSEALPHA || sc.alphaOp == K_D3DTOP_BLENDDIFFUSEALPHA) inputs->diffuse = true;
  sc.usesTexture = usesTexture;
  SamplerConfig& sm = dc.samplers[s];
  // Unused stages get a null texture, so no texture coordinates are interpolated for them.
  ConfigureSampler(st.samplerStates[s], usesTexture ? &st.textures[s] : nullptr, sm);
  K_DWORD flags = ts[K_D3DTSS_TEXTURETRANSFORMFLAGS];
  K_DWORD count = flags & 0xFF;
  sm.projected = (flags & K_D3DTTFF_PROJECTED) != 0;
  // The count is the low byte of the flags. For example, a texture coordinate set whose texType is
  // 2 gives count 3 (texType + 1); an absent set, or a set index of 8 or more, gives 4.
  if (sm.projected && count == K_D3DTTFF_DISABLE) {
    // Without a transform the projection divides by the last coordinate the vertex gives.
    K_DWORD set = ts[K_D3DTSS_TEXCOORDINDEX] & 0xFFFF;
    count = (set < 8 && layout.tex[set] >= 0) ? (layout.texType[set] + 1) : 4;
  }
  // For counts 2 to 4 the divide uses component count - 1; for example, 3 divides by component 2.
  // A count below 2 turns projection off.
  sm.projectComponent = count >= 2 && count <= 4 ? int(count) - 1 : 3;
  if (sm.projected && count < 2) sm.projected = false;
  if (sm.texture) inputs->tex[s] = true;
}

// The stages up to the first disabled colour operation, and the attributes the pixels need for them.
void ConfigureStages(const K_D3D9PipelineState& st, const VertexLayout& layout, DrawConfig& dc) {
  // This reads dc.specularAdd, dc.flat and dc.fog, so BuildConfig must set them before calling it.
  // The loop stops at DISABLE, 0 or any op above LERP.
  dc.stageCount = 0;
  StageInputs inputs = {false, dc.specularAdd, {}};
  for (K_UINT s = 0; s < K_D3D9_PIPELINE_STAGES; ++s) {
    const K_DWORD op = st.stageStates[s][K_D3DTSS_COLOROP];
    if (op == K_D3DTOP_DISABLE || op > K_D3DTOP_LERP || op == 0) break;
    ConfigureStage(st, layout, s, dc, &inputs);
    ++dc.stageCount;
  }
  // With no stages, diffuse is read.
  if (dc.stageCount == 0) inputs.diffuse = true;
  dc.attrCount = kAttrCount;
  dc.attrListCount = 0;
  // Flat shading leaves diffuse and specular out of the interpolated list; FlatOf supplies them.
  if (inputs.diffuse && !dc.flat)
    for (int i = 0; i < 4; ++i) dc.attrList[dc.attrListCount++] = kAttrDiffuse + i;
  if (inputs.specular && !dc.flat)
    for (int i = 0; i < 4; ++i) dc.attrList[dc.attrListCount++] = kAttrSpecular + i;
  if (dc.fog) dc.attrList[dc.attrListCount++] = kAttrFog;
  for (int s = 0; s < dc.stageCount; ++s)
    if (inputs.tex[s])
      for (int k = 0; k < 4; ++k) dc.attrList[dc.attrListCount++] = kAttrTex + 4 * s + k;
}

}  // namespace

void BuildConfig(const K_D3D9PipelineState& st, const K_D3D9SurfaceView& target, const K_D3D9SurfaceView* depth,
                 const VertexLayout& layout, DrawConfig& dc) {
  const K_DWORD* rs = st.renderStates;
  dc.state = &st;
  dc.target = target;
  ConfigureDepthAndStencil(rs, depth, dc);
  // The depth surface bounds the clip rectangle only when depth or stencil is used, hence depth
  // and stencil are configured first.
  const ClipRect clip = ClipRectangle(st, target, dc.hasDepth || dc.stencil ? depth : nullptr);
  dc.clip = {K_LONG(clip.left), K_LONG(clip.top), K_LONG(clip.right), K_LONG(clip.bottom)};
  dc.cullMode = rs[K_D3DRS_CULLMODE];
  dc.fillMode = rs[K_D3DRS_FILLMODE];
  dc.flat = rs[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
  dc.lastPixel = rs[K_D3DRS_LASTPIXEL] != 0;
  // Point sizes: POINTSIZE_MIN to POINTSIZE_MAX, within 0..MaxPointSize.
  dc.pointMax = std::clamp(double(FloatFromBits(rs[K_D3DRS_POINTSIZE_MAX])), 0.0, double(kMaxPointSize));
  // pointMin is clamped to at most pointMax, so the point clamp in assembly keeps min <= max.
  dc.pointMin = std::clamp(double(FloatFromBits(rs[K_D3DRS_POINTSIZE_MIN])), 0.0, dc.pointMax);
  // std::clamp returns a NaN value unchanged, so NaN is caught here: max becomes kMaxPointSize and
  // min becomes 1.
  if (!(dc.pointMax == dc.pointMax)) dc.pointMax = kMaxPointSize;
  if (!(dc.pointMin == dc.pointMin)) dc.pointMin = 1.0;
  dc.pointSprites = rs[K_D3DRS_POINTSPRITEENABLE] != 0;
  ColourFromDword(rs[K_D3DRS_TEXTUREFACTOR], dc.tfactor);
  dc.specularAdd = rs[K_D3DRS_SPECULARENABLE] != 0;
  dc.fog = rs[K_D3DRS_FOGENABLE] != 0;
  float fogColour[4];
  ColourFromDword(rs[K_D3DRS_FOGCOLOR], fogColour);
  // The fog colour keeps only its first three channels; alpha is dropped.
  for (int i = 0; i < 3; ++i) dc.fogColor[i] = fogColour[i];
  dc.alphaTest = rs[K_D3DRS_ALPHATESTENABLE] != 0;
  dc.alphaFunc = rs[K_D3DRS_ALPHAFUNC];
  dc.alphaRef = rs[K_D3DRS_ALPHAREF] & 0xFF;
  ConfigureBlend(rs, target, dc);
  // Stages run after flat, fog and specular are set, because they read those flags.
  ConfigureStages(st, layout, dc);
  dc.vertexShader = st.vertexShader;
  dc.pixelShader = st.pixelShader;
  dc.shaderKernels = FastPathsEnabled();
  dc.psInfo = nullptr;
  dc.shaderFog = false;
  // These defaults hold without a pixel shader; BuildPixelShaderConfig may overwrite them.
  // flatSlots -1 means no slot.
  dc.flatSource[0] = kAttrDiffuse;
  dc.flatSource[1] = kAttrSpecular;
  dc.flatSlots[0] = dc.flatSlots[1] = -1;
  if (st.vertexShader)
    for (int i = 0; i < 4; ++i) ConfigureSampler(st.vertexSamplerStates[i], &st.vertexTextures[i], dc.vertexSamplers[i]);
  if (st.pixelShader) BuildPixelShaderConfig(st, dc);
}

}  // namespace kd3d9
