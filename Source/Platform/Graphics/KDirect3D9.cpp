// The exports of "d3d9.dll" and the Direct3D object: one adapter, its identifier, the display modes of the layer,
// format checks from the profile's format table, caps and device creation. Also the profile, the test settings,
// the call gate every method enters (journal and injected failures) and the lifetime counting of all objects.
//
// Dependencies: the display share (modes, and the mode a full-screen swap chain sets), the window family (client
// size of a windowed device), the codec (which formats the pipeline can render into).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Graphics/KD3D9Internal.h"

namespace {

// A refusal set by the tests: a format query is refused when its usage holds every bit of `usage`,
// so a rule with usage 0 refuses the format for any usage.
struct FormatRefusal {
  K_D3DFORMAT format;
  K_DWORD usage;
};

// An injected failure for one method: `nth` counts the method's calls down in KD3D9Enter, and the
// call that brings it to zero returns `result` and removes the rule, so each rule fails exactly
// one call; nth 1 fails the next call.
struct FailRule {
  unsigned nth;
  K_HRESULT result;
};

// Everything the tests may change, and the profile.
struct D3D9State {
  // Guards every field below; journalOn and failuresSet live outside the struct so the call gate
  // can skip taking this lock when neither is set.
  std::mutex lock;
  // False makes EnvironmentProfile read the variable again on its next call; K_TestD3D9Reset
  // clears it.
  bool profileKnown = false;
  K_D3D9Profile environmentProfile = K_D3D9Profile::None;
  // When set, takes precedence over the environment's profile in KD3D9Profile and KD3D9Caps.
  std::optional<K_D3D9Profile> testProfile;
  // When set, is returned as the caps whole, whatever the profile.
  std::optional<K_D3DCAPS9> testCaps;
  std::vector<FormatRefusal> refusedFormats;
  std::vector<K_D3DFORMAT> refusedBackBufferFormats;
  std::vector<std::pair<K_UINT, K_UINT>> refusedBackBufferSizes;
  std::vector<K_DWORD> refusedVertexProcessing;
  // Keyed by the method name passed to KD3D9Enter; one rule per method, and a new rule for the
  // same name replaces the old one.
  std::map<std::string, FailRule> failures;
  // Quality levels per multisample type; a type missing from the map has 0 levels, which means not
  // available, so with an empty map only K_D3DMULTISAMPLE_NONE is offered.
  std::map<K_D3DMULTISAMPLE_TYPE, K_DWORD> multisampleLevels;
  // Starts at 1, and lostBelowSerial starts at 0, so before any K_TestD3D9LoseDevices no serial
  // counts as lost.
  unsigned long long nextDeviceSerial = 1;
  unsigned long long lostBelowSerial = 0;  // devices with a smaller serial are lost
  const void* displayModeHolder = nullptr;  // the device whose full-screen swap chain set the display mode
  // Entries of the form "method(arguments)", appended by KD3D9Enter while journalOn is set and
  // handed over and emptied by K_TestD3D9TakeJournal.
  std::vector<std::string> journal;
};

// The state is allocated once and never deleted, so it is not destroyed during static destruction
// and later calls still find the lock and settings.
D3D9State& State() {
  static D3D9State* state = new D3D9State;
  return *state;
}

// Runs `change` on the settings under their lock.
template <class Change>
void ChangeState(Change change) {
  // The lambda runs with the lock held, so it must not call anything here that takes the lock
  // again, such as KD3D9Profile.
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  change(s);
}

// Read without the lock by KD3D9Enter's fast path; failuresSet is kept equal to "failures is not
// empty" by the code that changes the map under the lock.
std::atomic<bool> journalOn{false};
std::atomic<bool> failuresSet{false};
// The sum of the deltas passed to KD3D9CountLive, read by K_TestD3D9GetLiveObjectCount.
std::atomic<int> liveObjects{0};

// Reads KELVO_D3D9 once; called with the lock held.
K_D3D9Profile EnvironmentProfile(D3D9State& s) {
  // The variable is read only on the first call after start-up or after a reset; later calls
  // return the cached profile.
  if (s.profileKnown) return s.environmentProfile;
  s.profileKnown = true;
  const char* value = std::getenv("KELVO_D3D9");
  // The default is stored before the comparisons, so an unset variable, an empty one, "shaders"
  // and any unknown value all end as Shaders; only "none", "fixed" and "ex" change it.
  s.environmentProfile = K_D3D9Profile::Shaders;  // the default: the game draws on the device
  if (value == nullptr || *value == '\0' || std::strcmp(value, "shaders") == 0) return s.environmentProfile;
  if (std::strcmp(value, "none") == 0) s.environmentProfile = K_D3D9Profile::None;
  else if (std::strcmp(value, "fixed") == 0) s.environmentProfile = K_D3D9Profile::Fixed;
  else if (std::strcmp(value, "ex") == 0) s.environmentProfile = K_D3D9Profile::Ex;
  else std::fprintf(stderr, "KELVO_D3D9: unknown profile \"%s\"; using \"shaders\"\n", value);
  return s.environmentProfile;
}

// The formats of the profile's table, by what they may be used for.
struct FormatRow {
  K_D3DFORMAT format;
  bool texture;  // textures and cube textures (and plain surfaces)
  bool volume;   // volume textures
  bool plain;    // plain surfaces only (video formats)
};

// Lookups scan this table in order; a format not listed here is refused for every use except as
// depth, which IsDepthFormat decides. The block formats are not volume formats, and the three
// video formats are not textures.
const FormatRow kFormatTable[] = {
    {K_D3DFMT_A8R8G8B8, true, true, false},       {K_D3DFMT_X8R8G8B8, true, true, false},
    {K_D3DFMT_R5G6B5, true, true, false},         {K_D3DFMT_X1R5G5B5, true, true, false},
    {K_D3DFMT_A1R5G5B5, true, true, false},       {K_D3DFMT_A4R4G4B4, true, true, false},
    {K_D3DFMT_A8, true, true, false},             {K_D3DFMT_L8, true, true, false},
    {K_D3DFMT_A8L8, true, true, false},           {K_D3DFMT_L16, true, true, false},
    {K_D3DFMT_G16R16, true, true, false},         {K_D3DFMT_A16B16G16R16, true, true, false},
    {K_D3DFMT_A2R10G10B10, true, true, false},    {K_D3DFMT_A2B10G10R10, true, true, false},
    {K_D3DFMT_R16F, true, true, false},           {K_D3DFMT_G16R16F, true, true, false},
    {K_D3DFMT_A16B16G16R16F, true, true, false},  {K_D3DFMT_R32F, true, true, false},
    {K_D3DFMT_G32R32F, true, true, false},        {K_D3DFMT_A32B32G32R32F, true, true, false},
    {K_D3DFMT_DXT1, true, false, false},          {K_D3DFMT_DXT2, true, false, false},
    {K_D3DFMT_DXT3, true, false, false},          {K_D3DFMT_DXT4, true, false, false},
    {K_D3DFMT_DXT5, true, false, false},          {K_D3DFMT_YV12, false, false, true},
    {K_D3DFMT_YUY2, false, false, true},          {K_D3DFMT_UYVY, false, false, true},
};

// Linear search; null for formats not in the table, including every depth format.
const FormatRow* FindFormat(K_D3DFORMAT format) {
  for (const FormatRow& row : kFormatTable)
    if (row.format == format) return &row;
  return nullptr;
}

// Three depth-only formats by name, and any format for which K_D3D9StencilBits reports stencil
// bits.
bool IsDepthFormat(K_D3DFORMAT format) {
  return format == K_D3DFMT_D16 || format == K_D3DFMT_D24X8 || format == K_D3DFMT_D32 || K_D3D9StencilBits(format) > 0;
}

// The display formats the Check calls accept as the adapter format; any other gives NOTAVAILABLE.
bool IsAdapterFormat(K_D3DFORMAT format) {
  return format == K_D3DFMT_X8R8G8B8 || format == K_D3DFMT_R5G6B5 || format == K_D3DFMT_X1R5G5B5;
}

// Display depth of a format, 0 for anything that is not one of these five; the alpha and non-alpha
// variants share a depth, so A8R8G8B8 finds the same 32-bit modes as X8R8G8B8.
K_UINT BitsOfFormat(K_D3DFORMAT format) {
  if (format == K_D3DFMT_X8R8G8B8 || format == K_D3DFMT_A8R8G8B8) return 32;
  if (format == K_D3DFMT_R5G6B5 || format == K_D3DFMT_X1R5G5B5 || format == K_D3DFMT_A1R5G5B5) return 16;
  return 0;
}

// The adapter's modes of `bits` depth, in the layer's list order.
std::vector<K_D3DDISPLAYMODE> ModesOfBits(K_UINT bits, K_D3DFORMAT format) {
  // Walks the layer's mode indices from 0 until K_EnumDisplaySettingsA fails, keeps those of the
  // requested depth and labels each with `format`; the same DEVMODE is reused for each index.
  std::vector<K_D3DDISPLAYMODE> modes;
  K_DEVMODEA dm{};
  for (K_DWORD i = 0; K_EnumDisplaySettingsA(nullptr, i, &dm); ++i) {
    if (dm.dmBitsPerPel != bits) continue;
    modes.push_back(K_D3DDISPLAYMODE{dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency, format});
  }
  return modes;
}

// The profile's caps: `shaders` and `ex` add vertex and pixel shaders 3.0 with the executor's limits, four render
// targets and vertex texture reads.
void FillCaps(K_D3DCAPS9* c, K_D3D9Profile profile) {
  // Every field starts at zero, so a cap not set below is reported as absent; the fields up to the
  // profile test form the `fixed` profile, which the shader profiles then extend.
  std::memset(c, 0, sizeof(*c));
  c->DeviceType = K_D3DDEVTYPE_HAL;
  c->AdapterOrdinal = 0;
  c->Caps2 = K_D3DCAPS2_CANMANAGERESOURCE | K_D3DCAPS2_DYNAMICTEXTURES;
  c->Caps3 = K_D3DCAPS3_COPY_TO_VIDMEM | K_D3DCAPS3_COPY_TO_SYSTEMMEM;
  c->PresentationIntervals = K_D3DPRESENT_INTERVAL_ONE | K_D3DPRESENT_INTERVAL_IMMEDIATE;
  c->DevCaps = K_D3DDEVCAPS_EXECUTESYSTEMMEMORY | K_D3DDEVCAPS_TLVERTEXSYSTEMMEMORY |
               K_D3DDEVCAPS_TEXTURESYSTEMMEMORY | K_D3DDEVCAPS_DRAWPRIMTLVERTEX | K_D3DDEVCAPS_CANRENDERAFTERFLIP |
               K_D3DDEVCAPS_DRAWPRIMITIVES2 | K_D3DDEVCAPS_DRAWPRIMITIVES2EX | K_D3DDEVCAPS_HWRASTERIZATION;
  c->PrimitiveMiscCaps = K_D3DPMISCCAPS_MASKZ | K_D3DPMISCCAPS_CULLNONE | K_D3DPMISCCAPS_CULLCW |
                         K_D3DPMISCCAPS_CULLCCW | K_D3DPMISCCAPS_COLORWRITEENABLE | K_D3DPMISCCAPS_CLIPTLVERTS |
                         K_D3DPMISCCAPS_TSSARGTEMP | K_D3DPMISCCAPS_BLENDOP | K_D3DPMISCCAPS_FOGANDSPECULARALPHA |
                         K_D3DPMISCCAPS_SEPARATEALPHABLEND;
  c->RasterCaps = K_D3DPRASTERCAPS_ZTEST | K_D3DPRASTERCAPS_FOGVERTEX | K_D3DPRASTERCAPS_MIPMAPLODBIAS |
                  K_D3DPRASTERCAPS_COLORPERSPECTIVE | K_D3DPRASTERCAPS_SCISSORTEST |
                  K_D3DPRASTERCAPS_SLOPESCALEDEPTHBIAS | K_D3DPRASTERCAPS_DEPTHBIAS;
  c->ZCmpCaps = K_D3DPCMPCAPS_ALL;
  c->AlphaCmpCaps = K_D3DPCMPCAPS_ALL;
  c->SrcBlendCaps = 0x3FFF;  // every factor, ZERO to BLENDFACTOR
  c->DestBlendCaps = 0x3FFF;
  c->ShadeCaps = K_D3DPSHADECAPS_COLORGOURAUDRGB | K_D3DPSHADECAPS_SPECULARGOURAUDRGB |
                 K_D3DPSHADECAPS_ALPHAGOURAUDBLEND | K_D3DPSHADECAPS_FOGGOURAUD;
  c->TextureCaps = K_D3DPTEXTURECAPS_PERSPECTIVE | K_D3DPTEXTURECAPS_ALPHA | K_D3DPTEXTURECAPS_PROJECTED |
                   K_D3DPTEXTURECAPS_CUBEMAP | K_D3DPTEXTURECAPS_VOLUMEMAP | K_D3DPTEXTURECAPS_MIPMAP |
                   K_D3DPTEXTURECAPS_MIPVOLUMEMAP | K_D3DPTEXTURECAPS_MIPCUBEMAP;
  K_DWORD filters = K_D3DPTFILTERCAPS_MINFPOINT | K_D3DPTFILTERCAPS_MINFLINEAR | K_D3DPTFILTERCAPS_MIPFPOINT |
                    K_D3DPTFILTERCAPS_MIPFLINEAR | K_D3DPTFILTERCAPS_MAGFPOINT | K_D3DPTFILTERCAPS_MAGFLINEAR;
  c->TextureFilterCaps = filters;
  c->CubeTextureFilterCaps = filters;
  c->VolumeTextureFilterCaps = filters;
  K_DWORD address = K_D3DPTADDRESSCAPS_WRAP | K_D3DPTADDRESSCAPS_MIRROR | K_D3DPTADDRESSCAPS_CLAMP |
                    K_D3DPTADDRESSCAPS_BORDER | K_D3DPTADDRESSCAPS_INDEPENDENTUV | K_D3DPTADDRESSCAPS_MIRRORONCE;
  c->TextureAddressCaps = address;
  c->VolumeTextureAddressCaps = address;
  c->LineCaps = K_D3DLINECAPS_TEXTURE | K_D3DLINECAPS_ZTEST | K_D3DLINECAPS_BLEND | K_D3DLINECAPS_ALPHACMP |
                K_D3DLINECAPS_FOG;
  c->MaxTextureWidth = 4096;
  c->MaxTextureHeight = 4096;
  c->MaxVolumeExtent = 256;
  c->MaxTextureRepeat = 8192;
  c->MaxTextureAspectRatio = 4096;
  c->MaxAnisotropy = 1;
  c->MaxVertexW = 1e10f;
  // A band of 8192 pixels each way; at the triangle set-up's 1/256-pixel snapping a coordinate
  // inside it stays within 2^21 snapped units.
  c->GuardBandLeft = -8192.0f;
  c->GuardBandTop = -8192.0f;
  c->GuardBandRight = 8192.0f;
  c->GuardBandBottom = 8192.0f;
  // In D3D9 the low bits of FVFCaps give the number of texture coordinate sets, here 8.
  c->FVFCaps = 8 | K_D3DFVFCAPS_DONOTSTRIPELEMENTS;
  // Every texture operation from DISABLE up to LERP is offered except the two bump-map operations.
  for (K_D3DTEXTUREOP op = K_D3DTOP_DISABLE; op <= K_D3DTOP_LERP; ++op)
    if (op != K_D3DTOP_BUMPENVMAP && op != K_D3DTOP_BUMPENVMAPLUMINANCE) c->TextureOpCaps |= K_D3DTEXOPCAPS_OF(op);
  c->MaxTextureBlendStages = 8;
  c->MaxSimultaneousTextures = 8;
  c->VertexProcessingCaps = K_D3DVTXPCAPS_TEXGEN | K_D3DVTXPCAPS_MATERIALSOURCE7 |
                            K_D3DVTXPCAPS_DIRECTIONALLIGHTS | K_D3DVTXPCAPS_POSITIONALLIGHTS |
                            K_D3DVTXPCAPS_LOCALVIEWER;
  c->MaxActiveLights = 8;
  // No user clip planes and no vertex blending are offered in any profile.
  c->MaxUserClipPlanes = 0;
  c->MaxVertexBlendMatrices = 0;
  c->MaxVertexBlendMatrixIndex = 0;
  c->MaxPointSize = 64.0f;
  c->StencilCaps = K_D3DSTENCILCAPS_ALL;
  c->MaxPrimitiveCount = 0xFFFFF;
  c->MaxVertexIndex = 0xFFFFFF;
  c->MaxStreams = 16;
  c->MaxStreamStride = 255;
  c->VertexShaderVersion = 0;  // `fixed`: no shaders
  c->MaxVertexShaderConst = 0;
  c->PixelShaderVersion = 0;
  c->PixelShader1xMaxValue = 0.0f;
  c->MasterAdapterOrdinal = 0;
  c->AdapterOrdinalInGroup = 0;
  c->NumberOfAdaptersInGroup = 1;
  c->DeclTypes = K_D3DDTCAPS_UBYTE4 | K_D3DDTCAPS_UBYTE4N | K_D3DDTCAPS_SHORT2N | K_D3DDTCAPS_SHORT4N |
                 K_D3DDTCAPS_USHORT2N | K_D3DDTCAPS_USHORT4N | K_D3DDTCAPS_UDEC3 | K_D3DDTCAPS_DEC3N |
                 K_D3DDTCAPS_FLOAT16_2 | K_D3DDTCAPS_FLOAT16_4;
  // One render target for `fixed`; the shader profiles take the count from the executor's caps.
  c->NumSimultaneousRTs = 1;
  c->StretchRectFilterCaps = K_D3DPTFILTERCAPS_MINFPOINT | K_D3DPTFILTERCAPS_MINFLINEAR |
                             K_D3DPTFILTERCAPS_MAGFPOINT | K_D3DPTFILTERCAPS_MAGFLINEAR;
  // Only `shaders` and `ex` continue; `none` and `fixed` keep the caps filled so far.
  if (profile != K_D3D9Profile::Shaders && profile != K_D3D9Profile::Ex) return;
  // The shader limits come from KShaderModel3Caps rather than constants here, so the reported caps
  // follow the executor.
  KShaderCaps s = KShaderModel3Caps();
  c->VertexShaderVersion = s.vertexShaderVersion;
  c->MaxVertexShaderConst = K_DWORD(s.maxVertexShaderConst);
  c->PixelShaderVersion = s.pixelShaderVersion;
  c->PixelShader1xMaxValue = 65504.0f;  // no 1.x shaders are made; the range of a 2.0 register
  c->NumSimultaneousRTs = K_DWORD(s.numSimultaneousRTs);
  c->PrimitiveMiscCaps |= K_D3DPMISCCAPS_INDEPENDENTWRITEMASKS | K_D3DPMISCCAPS_MRTINDEPENDENTBITDEPTHS;
  // Aggregate initialisation in the struct's field order: caps flags, dynamic flow-control depth,
  // temporaries, static flow-control depth.
  c->VS20Caps = K_D3DVSHADERCAPS2_0{s.vs2xPredication ? K_D3DVS20CAPS_PREDICATION : 0u,
                                    s.vs2xDynamicFlowControlDepth, s.vs2xNumTemps, s.vs2xStaticFlowControlDepth};
  // NODEPENDENTREADLIMIT and NOTEXINSTRUCTIONLIMIT are set whatever the executor reports; the
  // other three flags follow its caps.
  c->PS20Caps = K_D3DPSHADERCAPS2_0{
      (s.ps2xArbitrarySwizzle ? K_D3DPS20CAPS_ARBITRARYSWIZZLE : 0u) |
          (s.ps2xGradientInstructions ? K_D3DPS20CAPS_GRADIENTINSTRUCTIONS : 0u) |
          (s.ps2xPredication ? K_D3DPS20CAPS_PREDICATION : 0u) | K_D3DPS20CAPS_NODEPENDENTREADLIMIT |
          K_D3DPS20CAPS_NOTEXINSTRUCTIONLIMIT,
      s.ps2xDynamicFlowControlDepth, s.ps2xNumTemps, s.ps2xStaticFlowControlDepth, s.ps2xNumInstructionSlots};
  c->VertexTextureFilterCaps = K_D3DPTFILTERCAPS_MINFPOINT | K_D3DPTFILTERCAPS_MINFLINEAR |
                               K_D3DPTFILTERCAPS_MAGFPOINT | K_D3DPTFILTERCAPS_MAGFLINEAR;
  c->MaxVShaderInstructionsExecuted = K_DWORD(s.maxVShaderInstructionsExecuted);
  c->MaxPShaderInstructionsExecuted = K_DWORD(s.maxPShaderInstructionsExecuted);
  c->MaxVertexShader30InstructionSlots = K_DWORD(s.maxVertexShader30InstructionSlots);
  c->MaxPixelShader30InstructionSlots = K_DWORD(s.maxPixelShader30InstructionSlots);
}

}  // namespace

// ---- profile and test settings ----

K_D3D9Profile KD3D9Profile() {
  // The environment is read even when a test profile is set, so the cached environment profile is
  // always filled after the first call.
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  K_D3D9Profile environment = EnvironmentProfile(s);
  return s.testProfile ? *s.testProfile : environment;
}

// Test caps win over both profile sources; otherwise the caps are built fresh for the current
// profile on each call.
void KD3D9Caps(K_D3DCAPS9* caps) {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.testCaps) *caps = *s.testCaps;
  else FillCaps(caps, s.testProfile ? *s.testProfile : EnvironmentProfile(s));
}

// Example: a rule for A8R8G8B8 with RENDERTARGET refuses a query with RENDERTARGET | DYNAMIC but
// not one with usage 0.
bool KD3D9FormatRefused(K_D3DFORMAT format, K_DWORD usage) {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (const FormatRefusal& r : s.refusedFormats)
    if (r.format == format && (usage & r.usage) == r.usage) return true;
  return false;
}

// Checks run in a fixed order: test refusals, unknown usage bits, render target with depth, depth
// formats, then the format table by resource type.
bool KD3D9FormatSupported(K_D3DRESOURCETYPE type, K_DWORD usage, K_D3DFORMAT format) {
  if (KD3D9FormatRefused(format, usage)) return false;
  constexpr K_DWORD known = K_D3DUSAGE_RENDERTARGET | K_D3DUSAGE_DEPTHSTENCIL | K_D3DUSAGE_DYNAMIC |
                            K_D3DUSAGE_AUTOGENMIPMAP | K_D3DUSAGE_WRITEONLY | K_D3DUSAGE_SOFTWAREPROCESSING;
  // Any usage bit outside `known` makes the format unsupported.
  if ((usage & ~known) != 0) return false;
  bool renderTarget = (usage & K_D3DUSAGE_RENDERTARGET) != 0;
  bool depth = (usage & K_D3DUSAGE_DEPTHSTENCIL) != 0;
  if (renderTarget && depth) return false;
  // Depth usage is allowed only for plain surfaces of a depth format.
  if (depth) return IsDepthFormat(format) && type == K_D3DRTYPE_SURFACE;
  // A depth format without depth usage is refused for every resource type.
  if (IsDepthFormat(format)) return false;
  const FormatRow* row = FindFormat(format);
  if (row == nullptr) return false;
  if (renderTarget) {
    // Render targets need a format the pipeline can render into, and only surfaces, textures and
    // cube textures can be render targets.
    if (!K_D3D9IsRenderTargetFormat(format)) return false;
    return type == K_D3DRTYPE_SURFACE || type == K_D3DRTYPE_TEXTURE || type == K_D3DRTYPE_CUBETEXTURE;
  }
  switch (type) {
    // Every table row, block-compressed and video formats included, can be a plain surface.
    case K_D3DRTYPE_SURFACE: return true;
    case K_D3DRTYPE_TEXTURE:
    case K_D3DRTYPE_CUBETEXTURE: return row->texture;
    case K_D3DRTYPE_VOLUMETEXTURE:
    case K_D3DRTYPE_VOLUME: return row->volume;
    default: return false;
  }
}

bool KD3D9CanGenerateMips(K_D3DFORMAT format) {
  // Generation needs a known layout with 1x1 blocks, which rules out block-compressed formats, and
  // neither a planar nor a depth layout.
  K_D3D9FormatLayout layout{};
  return K_D3D9GetFormatLayout(format, &layout) && layout.blockWidth == 1 && layout.blockHeight == 1 &&
         !layout.planar && !layout.depth;
}

// Returns the number of quality levels: 1 for no multisampling, otherwise the test-set count, and
// 0 meaning the type is not available.
K_DWORD KD3D9MultisampleLevels(K_D3DMULTISAMPLE_TYPE type) {
  if (type == K_D3DMULTISAMPLE_NONE) return 1;
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.multisampleLevels.find(type);
  return it != s.multisampleLevels.end() ? it->second : 0;
}

// Back buffers may be X8R8G8B8, A8R8G8B8, R5G6B5 or X1R5G5B5; A1R5G5B5 has a depth but is
// excluded.
bool KD3D9IsBackBufferFormat(K_D3DFORMAT format) { return BitsOfFormat(format) != 0 && format != K_D3DFMT_A1R5G5B5; }

// Only X8R8G8B8 and R5G6B5 list modes; any other format gets an empty list, which counts as 0
// modes and makes EnumAdapterModes return NOTAVAILABLE.
std::vector<K_D3DDISPLAYMODE> KD3D9Modes(K_D3DFORMAT format) {
  // The 16-bit modes are offered in R5G6B5 only, as the cards of the time did.
  if (format == K_D3DFMT_X8R8G8B8) return ModesOfBits(32, format);
  // The 16-bit modes are reported in the requested R5G6B5 format.
  if (format == K_D3DFMT_R5G6B5) return ModesOfBits(16, format);
  return {};
}

// Compares width and height only, among the modes of the format's depth; the refresh rate is not
// compared. A format of depth 0 matches nothing.
bool KD3D9IsListedMode(K_UINT width, K_UINT height, K_D3DFORMAT format) {
  K_UINT bits = BitsOfFormat(format);
  if (bits == 0) return false;
  for (const K_D3DDISPLAYMODE& m : ModesOfBits(bits, format))
    if (m.Width == width && m.Height == height) return true;
  return false;
}

// The mode is changed outside the state's lock: the change is announced to the windows' procedures at once.
void KD3D9TakeDisplayMode(const void* holder, K_UINT width, K_UINT height, K_D3DFORMAT format) {
  // The holder is recorded under the lock before the mode change, so a holder that gives the mode
  // back afterwards finds itself recorded.
  ChangeState([&](D3D9State& s) { s.displayModeHolder = holder; });
  K_DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  mode.dmPelsWidth = width;
  mode.dmPelsHeight = height;
  mode.dmBitsPerPel = BitsOfFormat(format);
  // Only width, height and depth are requested; dmFields names those three fields and no refresh
  // rate.
  mode.dmFields = K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_BITSPERPEL;
  K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN);
}

// Only the device recorded as holder restores the mode; a null holder or any other device does
// nothing, and a second call by the same holder finds the record cleared and does nothing.
void KD3D9GiveBackDisplayMode(const void* holder) {
  bool held = false;
  // The decision is taken under the lock and the restore is done outside it, as with taking the
  // mode.
  ChangeState([&](D3D9State& s) {
    held = holder != nullptr && s.displayModeHolder == holder;
    if (held) s.displayModeHolder = nullptr;
  });
  if (held) K_ChangeDisplaySettingsA(nullptr, 0);
}

// The test refusals of device creation: a matching back-buffer format, a matching size, or
// behaviour flags that contain all bits of a refused vertex-processing rule.
bool KD3D9DeviceRefused(const K_D3DPRESENT_PARAMETERS& p, K_DWORD behaviorFlags) {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (K_D3DFORMAT f : s.refusedBackBufferFormats)
    if (f == p.BackBufferFormat) return true;
  for (auto [w, h] : s.refusedBackBufferSizes)
    if (w == p.BackBufferWidth && h == p.BackBufferHeight) return true;
  for (K_DWORD flags : s.refusedVertexProcessing)
    if ((behaviorFlags & flags) == flags) return true;
  return false;
}

// Post-increment: the first device gets serial 1 and every later one a larger serial.
unsigned long long KD3D9NextDeviceSerial() {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.nextDeviceSerial++;
}

// K_TestD3D9LoseDevices sets the mark to the next serial, so every device made before it counts as
// lost and every device made after it does not.
bool KD3D9DevicesLostBefore(unsigned long long serial) {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return serial < s.lostBelowSerial;
}

// The call gate: with no journal and no failure rules it returns OK without taking the lock;
// otherwise it records the call and applies the method's failure rule. Example with nth 3: the
// first two calls count down to 2 and 1 and succeed, and the third reaches 0 and returns the
// rule's result.
K_HRESULT KD3D9Enter(const char* method, const char* format, ...) {
  if (!journalOn.load(std::memory_order_relaxed) && !failuresSet.load(std::memory_order_relaxed)) return K_D3D_OK;
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Read again under the lock, because the gate may have been entered only for failures while the
  // journal is off.
  if (journalOn.load()) {
    char arguments[256];
    va_list list;
    va_start(list, format);
    // Arguments are cut to 255 characters plus the terminator; a longer text is truncated, not
    // rejected.
    std::vsnprintf(arguments, sizeof(arguments), format, list);
    va_end(list);
    s.journal.push_back(std::string(method) + "(" + arguments + ")");
  }
  auto it = s.failures.find(method);
  if (it == s.failures.end()) return K_D3D_OK;
  // K_TestD3D9FailCall never stores nth 0, so the unsigned countdown reaches 0 before it could
  // wrap.
  if (--it->second.nth > 0) return K_D3D_OK;
  K_HRESULT result = it->second.result;
  s.failures.erase(it);
  // Clearing the flag once the last rule has fired brings back the gate's lock-free fast path.
  failuresSet = !s.failures.empty();
  return result;
}

void KD3D9CountLive(int delta) { liveObjects += delta; }

// ---- lifetimes ----

K_ULONG KD3D9Life::AddPublic() {
  if (container_ != nullptr) return container_->AddPublic();
  ++life_;
  K_ULONG count = ++public_;
  if (count == 1) FirstPublic();
  return count;
}

// The returned count is read before the object may delete itself; LastPublic runs when the public
// count reaches 0 and before the deletion that follows when no internal reference remains.
K_ULONG KD3D9Life::ReleasePublic() {
  if (container_ != nullptr) return container_->ReleasePublic();
  K_ULONG count = --public_;
  if (count == 0) LastPublic();
  if (--life_ == 0) delete this;
  return count;
}

// Records the device and the pool, takes a reference on the device's interface and counts the
// resource on the device when it is in the default pool.
void KD3D9Life::HoldDevice(KD3D9Device* device, bool defaultPool) {
  heldDevice_ = device;
  defaultPool_ = defaultPool;
  KD3D9DeviceInterface(device)->AddRef();
  if (defaultPool_) KD3D9CountDefaultResource(device, 1);
}

// On each move of the public count from 0 to 1 a held device gains a reference and, for a
// default-pool resource, a resource count; LastPublic undoes both.
void KD3D9Life::FirstPublic() {
  if (heldDevice_ == nullptr) return;
  KD3D9DeviceInterface(heldDevice_)->AddRef();
  if (defaultPool_) KD3D9CountDefaultResource(heldDevice_, 1);
}

// The count is dropped before the release, while the reference on the device is still held.
void KD3D9Life::LastPublic() {
  if (heldDevice_ == nullptr) return;
  if (defaultPool_) KD3D9CountDefaultResource(heldDevice_, -1);
  KD3D9DeviceInterface(heldDevice_)->Release();
}

// Internal references keep the object's memory alive without touching the device or the public
// count.
void KD3D9Life::AddInternal() {
  if (container_ != nullptr) return container_->AddInternal();
  ++life_;
}

void KD3D9Life::ReleaseInternal() {
  if (container_ != nullptr) return container_->ReleaseInternal();
  if (--life_ == 0) delete this;
}

// ---- the Direct3D object ----

K_HRESULT KD3D9Direct3D::QueryInterface(const K_IID& iid, void** object) {
  // The out pointer is cleared before the interface test, so a refused interface leaves it null.
  // The Ex interface is offered only by objects made with ex_, and all three interfaces return the
  // same pointer with a reference added.
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (!(iid == K_IID_IUnknown) && !(iid == K_IID_IDirect3D9) && !(ex_ && iid == K_IID_IDirect3D9Ex))
    return K_E_NOINTERFACE;
  *object = static_cast<K_IDirect3D9Ex*>(this);
  AddRef();
  return K_S_OK;
}

K_UINT KD3D9Direct3D::GetAdapterCount() {
  // The gate's result cannot be returned from a count, but the call is still journalled and
  // consumes a failure rule.
  KD3D9Enter("GetAdapterCount", "%s", "");
  return 1;
}

K_HRESULT KD3D9Direct3D::GetAdapterIdentifier(K_UINT adapter, K_DWORD flags, K_D3DADAPTER_IDENTIFIER9* id) {
  // The gate comes first, so an injected failure is returned before the arguments are checked.
  if (K_HRESULT hr = KD3D9Enter("GetAdapterIdentifier", "%u, 0x%X", adapter, flags); hr != K_D3D_OK) return hr;
  if (adapter != 0 || id == nullptr) return K_D3DERR_INVALIDCALL;
  std::memset(id, 0, sizeof(*id));
  std::snprintf(id->Driver, sizeof(id->Driver), "%s", "kelvo_d3d9.dll");
  std::snprintf(id->Description, sizeof(id->Description), "%s", "Kelvo software Direct3D 9 device");
  std::snprintf(id->DeviceName, sizeof(id->DeviceName), "%s", "\\\\.\\DISPLAY1");
  id->DriverVersion.QuadPart = (9LL << 48) | (1LL << 32);
  id->DeviceIdentifier = K_IID_IDirect3D9;
  return K_D3D_OK;
}

K_UINT KD3D9Direct3D::GetAdapterModeCount(K_UINT adapter, K_D3DFORMAT format) {
  // Counts report 0 both for an injected failure and for an adapter other than 0.
  if (KD3D9Enter("GetAdapterModeCount", "%u, %u", adapter, format) != K_D3D_OK || adapter != 0) return 0;
  return static_cast<K_UINT>(KD3D9Modes(format).size());
}

K_HRESULT KD3D9Direct3D::EnumAdapterModes(K_UINT adapter, K_D3DFORMAT format, K_UINT mode, K_D3DDISPLAYMODE* out) {
  if (K_HRESULT hr = KD3D9Enter("EnumAdapterModes", "%u, %u, %u", adapter, format, mode); hr != K_D3D_OK) return hr;
  if (adapter != 0 || out == nullptr) return K_D3DERR_INVALIDCALL;
  std::vector<K_D3DDISPLAYMODE> modes = KD3D9Modes(format);
  // A format without modes gives NOTAVAILABLE before the index is checked; an index past the end
  // gives INVALIDCALL.
  if (modes.empty()) return K_D3DERR_NOTAVAILABLE;
  if (mode >= modes.size()) return K_D3DERR_INVALIDCALL;
  *out = modes[mode];
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::GetAdapterDisplayMode(K_UINT adapter, K_D3DDISPLAYMODE* mode) {
  if (K_HRESULT hr = KD3D9Enter("GetAdapterDisplayMode", "%u", adapter); hr != K_D3D_OK) return hr;
  if (adapter != 0 || mode == nullptr) return K_D3DERR_INVALIDCALL;
  K_DEVMODEA dm{};
  // The current mode's format is derived from its depth: 16 bits report R5G6B5 and any other depth
  // X8R8G8B8.
  K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &dm);
  mode->Width = dm.dmPelsWidth;
  mode->Height = dm.dmPelsHeight;
  mode->RefreshRate = dm.dmDisplayFrequency;
  mode->Format = dm.dmBitsPerPel == 16 ? K_D3DFMT_R5G6B5 : K_D3DFMT_X8R8G8B8;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CheckDeviceType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                         K_D3DFORMAT backBufferFormat, K_BOOL windowed) {
  if (K_HRESULT hr = KD3D9Enter("CheckDeviceType", "%u, %u, %u, %u, %d", adapter, type, adapterFormat,
                                backBufferFormat, windowed);
      hr != K_D3D_OK)
    return hr;
  if (adapter != 0) return K_D3DERR_INVALIDCALL;
  // Only the HAL device type on one of the three adapter formats is available.
  if (type != K_D3DDEVTYPE_HAL || !IsAdapterFormat(adapterFormat)) return K_D3DERR_NOTAVAILABLE;
  // A windowed device may leave the back-buffer format unknown; ResolvePresentParameters then
  // takes the desktop's format.
  if (backBufferFormat == K_D3DFMT_UNKNOWN && windowed) return K_D3D_OK;
  if (!KD3D9IsBackBufferFormat(backBufferFormat)) return K_D3DERR_NOTAVAILABLE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CheckDeviceFormat(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                           K_DWORD usage, K_D3DRESOURCETYPE resourceType, K_D3DFORMAT checkFormat) {
  if (K_HRESULT hr = KD3D9Enter("CheckDeviceFormat", "%u, %u, %u, 0x%X, %u, %u", adapter, type, adapterFormat, usage,
                                resourceType, checkFormat);
      hr != K_D3D_OK)
    return hr;
  if (adapter != 0) return K_D3DERR_INVALIDCALL;
  if (type != K_D3DDEVTYPE_HAL || !IsAdapterFormat(adapterFormat)) return K_D3DERR_NOTAVAILABLE;
  // The generation bit is removed before the support check, so it never makes a format
  // unsupported; the NOAUTOGEN success code below reports a usable format without generation.
  if (!KD3D9FormatSupported(resourceType, usage & ~K_D3DUSAGE_AUTOGENMIPMAP, checkFormat))
    return K_D3DERR_NOTAVAILABLE;
  // Levels are generated for 2D and cube textures of formats the codec writes; otherwise the format is fine but
  // generation is not offered.
  if ((usage & K_D3DUSAGE_AUTOGENMIPMAP) &&
      (!KD3D9CanGenerateMips(checkFormat) ||
       (resourceType != K_D3DRTYPE_TEXTURE && resourceType != K_D3DRTYPE_CUBETEXTURE)))
    return K_D3DOK_NOAUTOGEN;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CheckDeviceMultiSampleType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT surfaceFormat,
                                                    K_BOOL windowed, K_D3DMULTISAMPLE_TYPE multiSample,
                                                    K_DWORD* qualityLevels) {
  if (K_HRESULT hr = KD3D9Enter("CheckDeviceMultiSampleType", "%u, %u, %u, %d, %u", adapter, type, surfaceFormat,
                                windowed, multiSample);
      hr != K_D3D_OK)
    return hr;
  // Zeroed first, so every failure below leaves 0 quality levels.
  if (qualityLevels != nullptr) *qualityLevels = 0;
  if (adapter != 0 || multiSample > K_D3DMULTISAMPLE_16_SAMPLES) return K_D3DERR_INVALIDCALL;
  if (type != K_D3DDEVTYPE_HAL) return K_D3DERR_NOTAVAILABLE;
  // The surface format must be in the table or a depth format. Example: K_D3DMULTISAMPLE_NONE on
  // A8R8G8B8 gets 1 level and returns OK with *qualityLevels 1, while any other type with an empty
  // test map gets 0 and NOTAVAILABLE.
  bool known = FindFormat(surfaceFormat) != nullptr || IsDepthFormat(surfaceFormat);
  K_DWORD levels = known ? KD3D9MultisampleLevels(multiSample) : 0;
  if (levels == 0) return K_D3DERR_NOTAVAILABLE;
  if (qualityLevels != nullptr) *qualityLevels = levels;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CheckDepthStencilMatch(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                                K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) {
  if (K_HRESULT hr = KD3D9Enter("CheckDepthStencilMatch", "%u, %u, %u, %u, %u", adapter, type, adapterFormat,
                                renderTargetFormat, depthStencilFormat);
      hr != K_D3D_OK)
    return hr;
  if (adapter != 0) return K_D3DERR_INVALIDCALL;
  if (type != K_D3DDEVTYPE_HAL || !IsAdapterFormat(adapterFormat)) return K_D3DERR_NOTAVAILABLE;
  // The two formats are checked separately; no pairing between the depth format and the
  // render-target format is required.
  if (!KD3D9FormatSupported(K_D3DRTYPE_SURFACE, K_D3DUSAGE_DEPTHSTENCIL, depthStencilFormat) ||
      !KD3D9FormatSupported(K_D3DRTYPE_SURFACE, K_D3DUSAGE_RENDERTARGET, renderTargetFormat))
    return K_D3DERR_NOTAVAILABLE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::GetDeviceCaps(K_UINT adapter, K_D3DDEVTYPE type, K_D3DCAPS9* caps) {
  if (K_HRESULT hr = KD3D9Enter("GetDeviceCaps", "%u, %u", adapter, type); hr != K_D3D_OK) return hr;
  if (adapter != 0 || caps == nullptr) return K_D3DERR_INVALIDCALL;
  if (type != K_D3DDEVTYPE_HAL) return K_D3DERR_NOTAVAILABLE;
  // KD3D9Caps honours test caps, so the reported caps follow the tests' settings.
  KD3D9Caps(caps);
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CreateDevice(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                                      K_D3DPRESENT_PARAMETERS* parameters, K_IDirect3DDevice9** device) {
  // An injected failure still clears a non-null out pointer; after the gate a null out pointer is
  // INVALIDCALL.
  if (K_HRESULT hr = KD3D9Enter("CreateDevice", "%u, %u, %p, 0x%X", adapter, type, static_cast<void*>(focusWindow),
                                behaviorFlags);
      hr != K_D3D_OK) {
    if (device != nullptr) *device = nullptr;
    return hr;
  }
  if (device == nullptr) return K_D3DERR_INVALIDCALL;
  *device = nullptr;
  KD3D9Device* made = nullptr;
  // The plain interface passes no full-screen mode and marks the device as not Ex.
  K_HRESULT hr = MakeDevice(adapter, type, focusWindow, behaviorFlags, parameters, nullptr, false, &made);
  if (hr == K_D3D_OK) *device = KD3D9DeviceInterface(made);
  return hr;
}

K_UINT KD3D9Direct3D::GetAdapterModeCountEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter) {
  if (KD3D9Enter("GetAdapterModeCountEx", "%u", adapter) != K_D3D_OK) return 0;
  // The caller must fill the filter's Size; a mismatch counts as 0 modes.
  if (adapter != 0 || filter == nullptr || filter->Size != sizeof(K_D3DDISPLAYMODEFILTER)) return 0;
  return static_cast<K_UINT>(KD3D9Modes(filter->Format).size());
}

K_HRESULT KD3D9Direct3D::EnumAdapterModesEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter, K_UINT mode,
                                            K_D3DDISPLAYMODEEX* out) {
  if (K_HRESULT hr = KD3D9Enter("EnumAdapterModesEx", "%u, %u", adapter, mode); hr != K_D3D_OK) return hr;
  // The caller must fill both structures' Size fields.
  if (adapter != 0 || filter == nullptr || filter->Size != sizeof(K_D3DDISPLAYMODEFILTER) || out == nullptr ||
      out->Size != sizeof(K_D3DDISPLAYMODEEX))
    return K_D3DERR_INVALIDCALL;
  std::vector<K_D3DDISPLAYMODE> modes = KD3D9Modes(filter->Format);
  // An empty list falls under this index check, so here it gives INVALIDCALL rather than
  // NOTAVAILABLE.
  if (mode >= modes.size()) return K_D3DERR_INVALIDCALL;
  out->Width = modes[mode].Width;
  out->Height = modes[mode].Height;
  out->RefreshRate = modes[mode].RefreshRate;
  out->Format = modes[mode].Format;
  out->ScanLineOrdering = K_D3DSCANLINEORDERING_PROGRESSIVE;
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::GetAdapterDisplayModeEx(K_UINT adapter, K_D3DDISPLAYMODEEX* mode,
                                                 K_D3DSCANLINEORDERING* rotation) {
  if (K_HRESULT hr = KD3D9Enter("GetAdapterDisplayModeEx", "%u", adapter); hr != K_D3D_OK) return hr;
  if (adapter != 0 || mode == nullptr || mode->Size != sizeof(K_D3DDISPLAYMODEEX)) return K_D3DERR_INVALIDCALL;
  K_D3DDISPLAYMODE plain{};
  // This passes the gate a second time under the name GetAdapterDisplayMode, so a journal shows
  // both entries; the inner result is not checked.
  GetAdapterDisplayMode(0, &plain);
  mode->Width = plain.Width;
  mode->Height = plain.Height;
  mode->RefreshRate = plain.RefreshRate;
  mode->Format = plain.Format;
  mode->ScanLineOrdering = K_D3DSCANLINEORDERING_PROGRESSIVE;
  if (rotation != nullptr) *rotation = 1;  // no rotation
  return K_D3D_OK;
}

K_HRESULT KD3D9Direct3D::CreateDeviceEx(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow,
                                        K_DWORD behaviorFlags, K_D3DPRESENT_PARAMETERS* parameters,
                                        K_D3DDISPLAYMODEEX* fullScreenMode, K_IDirect3DDevice9Ex** device) {
  if (K_HRESULT hr = KD3D9Enter("CreateDeviceEx", "%u, %u, %p, 0x%X", adapter, type,
                                static_cast<void*>(focusWindow), behaviorFlags);
      hr != K_D3D_OK) {
    if (device != nullptr) *device = nullptr;
    return hr;
  }
  if (device == nullptr) return K_D3DERR_INVALIDCALL;
  *device = nullptr;
  // Ex devices can be made only by objects created with Direct3DCreate9Ex.
  if (!ex_) return K_D3DERR_INVALIDCALL;
  KD3D9Device* made = nullptr;
  K_HRESULT hr = MakeDevice(adapter, type, focusWindow, behaviorFlags, parameters, fullScreenMode, true, &made);
  if (hr == K_D3D_OK) *device = static_cast<K_IDirect3DDevice9Ex*>(KD3D9DeviceInterface(made));
  return hr;
}

// Checks the creation arguments as Direct3D does, resolves the parameters it fills in (sizes and format of a
// windowed back buffer, back-buffer count) and makes the device.
K_HRESULT KD3D9Direct3D::MakeDevice(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                                    K_D3DPRESENT_PARAMETERS* parameters, const K_D3DDISPLAYMODEEX* fullScreenMode,
                                    bool ex, KD3D9Device** device) {
  if (adapter != 0 || parameters == nullptr) return K_D3DERR_INVALIDCALL;
  if (type != K_D3DDEVTYPE_HAL) return K_D3DERR_NOTAVAILABLE;
  constexpr K_DWORD processing = K_D3DCREATE_SOFTWARE_VERTEXPROCESSING | K_D3DCREATE_HARDWARE_VERTEXPROCESSING |
                                 K_D3DCREATE_MIXED_VERTEXPROCESSING;
  // Exactly one vertex-processing flag must be chosen: none, or SOFTWARE together with HARDWARE,
  // is INVALIDCALL.
  K_DWORD chosen = behaviorFlags & processing;
  if (chosen != K_D3DCREATE_SOFTWARE_VERTEXPROCESSING && chosen != K_D3DCREATE_HARDWARE_VERTEXPROCESSING &&
      chosen != K_D3DCREATE_MIXED_VERTEXPROCESSING)
    return K_D3DERR_INVALIDCALL;
  // A pure device needs hardware vertex processing.
  if ((behaviorFlags & K_D3DCREATE_PUREDEVICE) && chosen != K_D3DCREATE_HARDWARE_VERTEXPROCESSING)
    return K_D3DERR_INVALIDCALL;
  // Resolution works on a copy, and the caller's parameters receive the filled-in values only when
  // the device is made.
  K_D3DPRESENT_PARAMETERS p = *parameters;
  if (K_HRESULT hr = ResolvePresentParameters(focusWindow, behaviorFlags, fullScreenMode, ex, &p); hr != K_D3D_OK)
    return hr;
  K_HRESULT hr = KD3D9CreateDevice(this, ex, focusWindow, behaviorFlags, p, device);
  if (hr == K_D3D_OK) *parameters = p;
  return hr;
}

K_HRESULT KD3D9Direct3D::ResolvePresentParameters(K_HWND focusWindow, K_DWORD behaviorFlags,
                                                  const K_D3DDISPLAYMODEEX* fullScreenMode, bool ex,
                                                  K_D3DPRESENT_PARAMETERS* parameters) {
  K_D3DPRESENT_PARAMETERS p = *parameters;
  // Without a device window the focus window is used; one of them must be an existing window.
  K_HWND window = p.hDeviceWindow != nullptr ? p.hDeviceWindow : focusWindow;
  if (window == nullptr || !K_IsWindow(window)) return K_D3DERR_INVALIDCALL;
  if (p.SwapEffect < K_D3DSWAPEFFECT_DISCARD || p.SwapEffect > K_D3DSWAPEFFECT_COPY) return K_D3DERR_INVALIDCALL;
  // A back-buffer count of 0 means 1; more than 3 is refused, and the COPY swap effect allows
  // exactly one.
  if (p.BackBufferCount == 0) p.BackBufferCount = 1;
  if (p.BackBufferCount > 3 || (p.SwapEffect == K_D3DSWAPEFFECT_COPY && p.BackBufferCount != 1))
    return K_D3DERR_INVALIDCALL;
  if (p.PresentationInterval != K_D3DPRESENT_INTERVAL_DEFAULT && p.PresentationInterval != K_D3DPRESENT_INTERVAL_ONE &&
      p.PresentationInterval != K_D3DPRESENT_INTERVAL_IMMEDIATE)
    return K_D3DERR_INVALIDCALL;
  // Windowed devices take zero sizes from the window's client area, at least 1 each: a client area
  // 0 wide gives a back buffer 1 wide.
  if (p.Windowed) {
    if (p.FullScreen_RefreshRateInHz != 0 || fullScreenMode != nullptr) return K_D3DERR_INVALIDCALL;
    K_RECT client{};
    K_GetClientRect(window, &client);
    if (p.BackBufferWidth == 0) p.BackBufferWidth = static_cast<K_UINT>(client.right > 0 ? client.right : 1);
    if (p.BackBufferHeight == 0) p.BackBufferHeight = static_cast<K_UINT>(client.bottom > 0 ? client.bottom : 1);
    if (p.BackBufferFormat == K_D3DFMT_UNKNOWN) {
      K_D3DDISPLAYMODE desktop{};
      // The desktop format is always R5G6B5 or X8R8G8B8, so a back buffer resolved from it passes
      // the back-buffer check below.
      GetAdapterDisplayMode(0, &desktop);
      p.BackBufferFormat = desktop.Format;
    }
  } else {
    // Full-screen parameters must name a listed mode of the format's depth, a refresh rate of 0 or
    // 60, and for Ex a display mode of the same size and format.
    if (!KD3D9IsListedMode(p.BackBufferWidth, p.BackBufferHeight, p.BackBufferFormat)) return K_D3DERR_INVALIDCALL;
    if (p.FullScreen_RefreshRateInHz != 0 && p.FullScreen_RefreshRateInHz != 60) return K_D3DERR_INVALIDCALL;
    if (ex && (fullScreenMode == nullptr || fullScreenMode->Size != sizeof(K_D3DDISPLAYMODEEX) ||
               fullScreenMode->Width != p.BackBufferWidth || fullScreenMode->Height != p.BackBufferHeight ||
               fullScreenMode->Format != p.BackBufferFormat))
      return K_D3DERR_INVALIDCALL;
  }
  if (!KD3D9IsBackBufferFormat(p.BackBufferFormat)) return K_D3DERR_INVALIDCALL;
  // Both sides must be from 1 to 16384 pixels.
  if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0 || p.BackBufferWidth > 16384 || p.BackBufferHeight > 16384)
    return K_D3DERR_INVALIDCALL;
  if (p.MultiSampleType > K_D3DMULTISAMPLE_16_SAMPLES) return K_D3DERR_INVALIDCALL;
  // Multisampling needs test-set levels, a quality below their count, the DISCARD swap effect and
  // no lockable back buffer; without multisampling the quality must be 0.
  if (p.MultiSampleType != K_D3DMULTISAMPLE_NONE) {
    K_DWORD levels = KD3D9MultisampleLevels(p.MultiSampleType);
    if (levels == 0 || p.MultiSampleQuality >= levels || p.SwapEffect != K_D3DSWAPEFFECT_DISCARD ||
        (p.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER))
      return K_D3DERR_INVALIDCALL;
  } else if (p.MultiSampleQuality != 0) {
    return K_D3DERR_INVALIDCALL;
  }
  if (p.EnableAutoDepthStencil &&
      !KD3D9FormatSupported(K_D3DRTYPE_SURFACE, K_D3DUSAGE_DEPTHSTENCIL, p.AutoDepthStencilFormat))
    return K_D3DERR_INVALIDCALL;
  // Test refusals come last and give NOTAVAILABLE, so they only apply to parameters that are
  // otherwise valid.
  if (KD3D9DeviceRefused(p, behaviorFlags)) return K_D3DERR_NOTAVAILABLE;
  // The resolved window is stored, so the device always sees a non-null device window.
  p.hDeviceWindow = window;
  *parameters = p;
  return K_D3D_OK;
}

// ---- exports ----

K_IDirect3D9* K_Direct3DCreate9(K_UINT sdkVersion) {
  // Null for an injected failure, a wrong SDK version or the `none` profile; the nothrow
  // allocation also yields null when memory runs out.
  if (KD3D9Enter("Direct3DCreate9", "%u", sdkVersion) != K_D3D_OK) return nullptr;
  if (sdkVersion != K_D3D_SDK_VERSION || KD3D9Profile() == K_D3D9Profile::None) return nullptr;
  return new (std::nothrow) KD3D9Direct3D(false);
}

K_HRESULT K_Direct3DCreate9Ex(K_UINT sdkVersion, K_IDirect3D9Ex** out) {
  if (out == nullptr) return K_D3DERR_INVALIDCALL;
  *out = nullptr;
  if (K_HRESULT hr = KD3D9Enter("Direct3DCreate9Ex", "%u", sdkVersion); hr != K_D3D_OK) return hr;
  // The profile is checked before the version, so outside the `ex` profile even a wrong version
  // gives NOTAVAILABLE.
  if (KD3D9Profile() != K_D3D9Profile::Ex) return K_D3DERR_NOTAVAILABLE;
  if (sdkVersion != K_D3D_SDK_VERSION) return K_D3DERR_INVALIDCALL;
  auto* object = new (std::nothrow) KD3D9Direct3D(true);
  if (object == nullptr) return K_E_OUTOFMEMORY;
  *out = object;
  return K_D3D_OK;
}

bool KD3D9ExExportAvailable() { return KD3D9Profile() == K_D3D9Profile::Ex; }

// ---- test calls ----

void K_TestD3D9SetProfile(K_D3D9Profile profile) {
  // The test profile stays until K_TestD3D9Reset.
  ChangeState([&](D3D9State& s) {
    s.testProfile = profile;
  });
}

K_D3D9Profile K_TestD3D9GetProfile() { return KD3D9Profile(); }

// Clears every test setting under the lock; the device serial counter, the lost mark and the
// display-mode holder are kept, so serials keep growing and devices lost earlier stay lost.
void K_TestD3D9Reset() {
  D3D9State& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.profileKnown = false;  // the environment is read again
    s.testProfile.reset();
    s.testCaps.reset();
    s.refusedFormats.clear();
    s.refusedBackBufferFormats.clear();
    s.refusedBackBufferSizes.clear();
    s.refusedVertexProcessing.clear();
    s.failures.clear();
    s.multisampleLevels.clear();
    s.journal.clear();
    failuresSet = false;
    journalOn = false;
  }
  // These two calls run after the lock is released.
  K_D3D9SetPipelineThreads(0);
  KD3D9SetLargePages(true);
}

// Null removes the test caps, bringing back the profile's caps.
void K_TestD3D9SetCaps(const K_D3DCAPS9* caps) {
  ChangeState([&](D3D9State& s) {
    if (caps != nullptr) s.testCaps = *caps;
    else s.testCaps.reset();
  });
}

// Ignores test caps and builds the caps of the current profile.
void K_TestD3D9GetDefaultCaps(K_D3DCAPS9* caps) { FillCaps(caps, KD3D9Profile()); }

// Refusals of all four kinds accumulate; only K_TestD3D9Reset clears them.
void K_TestD3D9RefuseFormat(K_D3DFORMAT format, K_DWORD usage) {
  ChangeState([&](D3D9State& s) {
    s.refusedFormats.push_back(FormatRefusal{format, usage});
  });
}

void K_TestD3D9RefuseBackBufferFormat(K_D3DFORMAT format) {
  ChangeState([&](D3D9State& s) {
    s.refusedBackBufferFormats.push_back(format);
  });
}

void K_TestD3D9RefuseBackBufferSize(K_UINT width, K_UINT height) {
  ChangeState([&](D3D9State& s) {
    s.refusedBackBufferSizes.emplace_back(width, height);
  });
}

void K_TestD3D9RefuseVertexProcessing(K_DWORD vertexProcessing) {
  ChangeState([&](D3D9State& s) {
    s.refusedVertexProcessing.push_back(vertexProcessing);
  });
}

// A null name or nth 0 is ignored; otherwise the rule replaces any earlier rule for the method and
// turns the gate's slow path on.
void K_TestD3D9FailCall(const char* method, unsigned nth, K_HRESULT result) {
  if (method == nullptr || nth == 0) return;
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.failures[method] = FailRule{nth, result};
  failuresSet = true;
}

// Zero levels remove the entry, which has the same effect as never setting it.
void K_TestD3D9SetMultisampleLevels(K_D3DMULTISAMPLE_TYPE type, K_DWORD qualityLevels) {
  ChangeState([&](D3D9State& s) {
    if (qualityLevels == 0) s.multisampleLevels.erase(type);
    else s.multisampleLevels[type] = qualityLevels;
  });
}

// Every device made so far becomes lost; devices made later are not.
void K_TestD3D9LoseDevices() {
  ChangeState([&](D3D9State& s) {
    s.lostBelowSerial = s.nextDeviceSerial;
  });
}

int K_TestD3D9GetLiveObjectCount() { return liveObjects.load(); }

// Turning the journal off keeps the entries gathered so far until they are taken or reset.
void K_TestD3D9SetJournal(bool on) { journalOn = on; }

// The swap hands over the entries and leaves the journal empty in one step under the lock.
std::vector<std::string> K_TestD3D9TakeJournal() {
  D3D9State& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<std::string> taken;
  taken.swap(s.journal);
  return taken;
}

// Passed straight to the pipeline; K_TestD3D9Reset sets it back to 0.
void K_TestD3D9SetBandThreads(unsigned count) { K_D3D9SetPipelineThreads(count); }

// K_TestD3D9Reset turns large pages back on.
void K_TestD3D9SetLargePages(bool on) { KD3D9SetLargePages(on); }
