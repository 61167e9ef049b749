// The vertex declarations of the 3D vertex formats and the full-brightness lookup volume: device objects made at
// start-up with programmable shaders and released with the device.
//
// Dependencies: the device and its state cache, the log, the full-brightness colour of the stage set-up.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Library/Main/KvLog.h"
#include "Platform/Kernel/KKernel.h"

K_IDirect3DVertexDeclaration9* ModelVertexDeclarations[kModelVertexKinds * kModelVertexVariants] = {};
K_IDirect3DVertexDeclaration9* UserShaderVertexDeclarations[2] = {};

namespace {

constexpr K_D3DVERTEXELEMENT9 Element(int offset, K_BYTE type, K_BYTE usage, K_BYTE index = 0) {
  return K_D3DVERTEXELEMENT9{0, static_cast<K_WORD>(offset), type, K_D3DDECLMETHOD_DEFAULT, usage, index};
}

// The kinds' elements in order; each run of a kind ends with its colours.
constexpr K_BYTE kPosition = K_D3DDECLUSAGE_POSITION, kNormal = K_D3DDECLUSAGE_NORMAL,
                 kIndices = K_D3DDECLUSAGE_BLENDINDICES, kWeights = K_D3DDECLUSAGE_BLENDWEIGHT,
                 kTangent = K_D3DDECLUSAGE_TANGENT, kBinormal = K_D3DDECLUSAGE_BINORMAL,
                 kColour = K_D3DDECLUSAGE_COLOR, kTexCoord = K_D3DDECLUSAGE_TEXCOORD;
constexpr K_BYTE kFloat2 = K_D3DDECLTYPE_FLOAT2, kFloat3 = K_D3DDECLTYPE_FLOAT3, kFloat4 = K_D3DDECLTYPE_FLOAT4,
                 kUbyte4 = K_D3DDECLTYPE_UBYTE4, kD3dColour = K_D3DDECLTYPE_D3DCOLOR;

struct KindLayout {
  int Count;
  K_D3DVERTEXELEMENT9 Elements[10];
  int Size;  // the base size the texture coordinates follow
};

// Kind = tangent space * 3 + skinning (none, four weights, eight weights).
const KindLayout kKinds[kModelVertexKinds] = {
    {4,
     {Element(0, kFloat3, kPosition), Element(12, kFloat3, kNormal), Element(24, kD3dColour, kColour, 0),
      Element(28, kD3dColour, kColour, 1)},
     32},
    {6,
     {Element(0, kFloat3, kPosition), Element(12, kUbyte4, kIndices), Element(16, kFloat4, kWeights),
      Element(32, kFloat3, kNormal), Element(44, kD3dColour, kColour, 0), Element(48, kD3dColour, kColour, 1)},
     52},
    {8,
     {Element(0, kFloat3, kPosition), Element(12, kUbyte4, kIndices, 0), Element(16, kUbyte4, kIndices, 1),
      Element(20, kFloat4, kWeights, 0), Element(36, kFloat4, kWeights, 1), Element(52, kFloat3, kNormal),
      Element(64, kD3dColour, kColour, 0), Element(68, kD3dColour, kColour, 1)},
     72},
    {6,
     {Element(0, kFloat3, kPosition), Element(12, kFloat3, kTangent), Element(24, kFloat3, kBinormal),
      Element(36, kFloat3, kNormal), Element(48, kD3dColour, kColour, 0), Element(52, kD3dColour, kColour, 1)},
     56},
    {8,
     {Element(0, kFloat3, kPosition), Element(12, kUbyte4, kIndices), Element(16, kFloat4, kWeights),
      Element(32, kFloat3, kTangent), Element(44, kFloat3, kBinormal), Element(56, kFloat3, kNormal),
      Element(68, kD3dColour, kColour, 0), Element(72, kD3dColour, kColour, 1)},
     76},
    {10,
     {Element(0, kFloat3, kPosition), Element(12, kUbyte4, kIndices, 0), Element(16, kUbyte4, kIndices, 1),
      Element(20, kFloat4, kWeights, 0), Element(36, kFloat4, kWeights, 1), Element(52, kFloat3, kTangent),
      Element(64, kFloat3, kBinormal), Element(76, kFloat3, kNormal), Element(88, kD3dColour, kColour, 0),
      Element(92, kD3dColour, kColour, 1)},
     96},
};

const K_D3DVERTEXELEMENT9 kUserLayout[] = {
    Element(0, kFloat3, kPosition),         Element(12, kFloat3, kNormal),        Element(24, kD3dColour, kColour, 0),
    Element(28, kD3dColour, kColour, 1),   Element(32, kFloat2, kTexCoord, 0),  Element(40, kFloat2, kTexCoord, 1),
    K_D3DDECL_END};
const K_D3DVERTEXELEMENT9 kUserTangentLayout[] = {
    Element(0, kFloat3, kPosition, 0),    Element(12, kFloat4, kPosition, 1), Element(28, kFloat3, kNormal),
    Element(40, kFloat3, kTangent),       Element(52, kFloat3, kBinormal),    Element(64, kD3dColour, kColour, 0),
    Element(68, kD3dColour, kColour, 1), Element(72, kFloat2, kTexCoord, 0), Element(80, kFloat2, kTexCoord, 1),
    K_D3DDECL_END};

}  // namespace

int BuildModelVertexElements(int kind, int variant, K_D3DVERTEXELEMENT9 out[20]) {
  if (kind < 0 || kind >= kModelVertexKinds || variant < 0 || variant >= kModelVertexVariants) return 0;
  const KindLayout& layout = kKinds[kind];
  int n = 0;
  for (; n < layout.Count; ++n) out[n] = layout.Elements[n];
  for (int k = 0; k < variant; ++k)
    out[n++] = Element(layout.Size + 16 * k, kFloat4, kTexCoord, static_cast<K_BYTE>(k));
  out[n] = K_D3DDECL_END;
  return n;
}

int ReleaseVertexDeclarations() {
  if (D3D.Device == nullptr) return 0;
  UnbindDeviceShaders();
  StateCache.Declaration = nullptr;
  for (K_IDirect3DVertexDeclaration9*& d : ModelVertexDeclarations) ReleaseDeviceObject(d);
  for (K_IDirect3DVertexDeclaration9*& d : UserShaderVertexDeclarations) ReleaseDeviceObject(d);
  return 0;
}

int CreateVertexDeclarations() {
  ReleaseVertexDeclarations();
  if (D3D.Device == nullptr) return 0;
  K_D3DVERTEXELEMENT9 elements[20];
  for (int kind = 0; kind < kModelVertexKinds; ++kind)
    for (int variant = 0; variant < kModelVertexVariants; ++variant) {
      BuildModelVertexElements(kind, variant, elements);
      DeviceCreateVertexDeclaration(elements, &ModelVertexDeclarations[kind * kModelVertexVariants + variant]);
    }
  DeviceCreateVertexDeclaration(kUserLayout, &UserShaderVertexDeclarations[0]);
  DeviceCreateVertexDeclaration(kUserTangentLayout, &UserShaderVertexDeclarations[1]);
  return 0;
}

namespace {

// The two divisions of the full-brightness colour (ComputeMaxBrightnessColor) for the volume's inputs, which are
// even (2i for i < 128): the saturation (M - m) * 255 / M and the step (x - m) * 255 / (M - m) of the middle
// channel x, each indexed by the halves, whose quotients are the same. Made once: a table lookup instead of two
// divisions for each of the two million texels.
struct FullBrightnessDivisions {
  std::uint8_t Saturation[kMaxBrightnessVolumeSide][kMaxBrightnessVolumeSide] = {};  // [M / 2][m / 2]
  std::uint8_t MiddleStep[kMaxBrightnessVolumeSide][kMaxBrightnessVolumeSide] = {};  // [(M - m) / 2][(x - m) / 2]
  FullBrightnessDivisions() {
    for (int top = 1; top < kMaxBrightnessVolumeSide; ++top)
      for (int low = 0; low < top; ++low) {
        Saturation[top][low] = static_cast<std::uint8_t>((top - low) * 255 / top);
        MiddleStep[top][low] = static_cast<std::uint8_t>(low * 255 / top);
      }
    for (int top = 1; top < kMaxBrightnessVolumeSide; ++top) MiddleStep[top][top] = 255;
  }
};

// ComputeMaxBrightnessColor(2 * c[0], 2 * c[1], 2 * c[2]) through the tables: the same channel order, ties and
// integer steps.
void FullBrightnessOfHalves(const FullBrightnessDivisions& d, const int c[3], std::uint8_t out[3]) {
  if (c[0] == c[1] && c[1] == c[2]) {
    out[0] = out[1] = out[2] = 255;
    return;
  }
  int max, min;
  if (c[0] > c[1] && c[0] > c[2]) max = 0, min = c[1] <= c[2] ? 1 : 2;
  else if (c[1] >= c[0] && c[1] > c[2]) max = 1, min = c[0] <= c[2] ? 0 : 2;
  else max = 2, min = c[0] <= c[1] ? 0 : 1;
  const int mid = 3 - max - min;
  const int saturation = d.Saturation[c[max]][c[min]];
  const int step = d.MiddleStep[c[max] - c[min]][c[mid] - c[min]];
  out[max] = 255;
  out[min] = static_cast<std::uint8_t>(255 - saturation);
  out[mid] = static_cast<std::uint8_t>(255 - (255 - step) * saturation / 255);
}

}  // namespace

namespace {

// Texel (c, r, s) holds the full-brightness colour of (2c, 2r, 2s); near-black input stays white.
void FillMaxBrightnessSlices(std::uint8_t* bits, int rowPitch, int slicePitch, int firstSlice, int endSlice) {
  static const FullBrightnessDivisions divisions;
  for (int s = firstSlice; s < endSlice; ++s)
    for (int r = 0; r < kMaxBrightnessVolumeSide; ++r) {
      std::uint8_t* row = bits + static_cast<std::ptrdiff_t>(s) * slicePitch + static_cast<std::ptrdiff_t>(r) * rowPitch;
      for (int c = 0; c < kMaxBrightnessVolumeSide; ++c) {
        std::uint8_t rgb[3] = {255, 255, 255};
        if (c >= 8 || r >= 8 || s >= 8) {
          const int halves[3] = {c, r, s};
          FullBrightnessOfHalves(divisions, halves, rgb);
        }
        const std::uint8_t texel[4] = {rgb[2], rgb[1], rgb[0], 255};
        std::memcpy(row + 4 * c, texel, 4);
      }
    }
}

// The volume's slices shared out: whoever is free takes the next few.
struct VolumeFill {
  std::uint8_t* Bits;
  int RowPitch, SlicePitch;
  std::atomic<int> NextSlice{0};
};
constexpr int kSlicesPerTake = 8;
constexpr int kFillHelpers = 3;

void FillVolumeTakes(K_PTP_CALLBACK_INSTANCE, void* context, K_PTP_WORK) {
  VolumeFill& fill = *static_cast<VolumeFill*>(context);
  for (int s; (s = fill.NextSlice.fetch_add(kSlicesPerTake)) < kMaxBrightnessVolumeSide;)
    FillMaxBrightnessSlices(fill.Bits, fill.RowPitch, fill.SlicePitch, s,
                            std::min(s + kSlicesPerTake, kMaxBrightnessVolumeSide));
}

}  // namespace

// Two million texels: a few helper threads fill slices beside the caller, which takes its share too.
void FillMaxBrightnessVolume(std::uint8_t* bits, int rowPitch, int slicePitch) {
  VolumeFill fill{bits, rowPitch, slicePitch};
  K_PTP_WORK helpers = K_CreateThreadpoolWork(FillVolumeTakes, &fill, nullptr);
  if (helpers != nullptr)
    for (int i = 0; i < kFillHelpers; ++i) K_SubmitThreadpoolWork(helpers);
  FillVolumeTakes(nullptr, &fill, nullptr);
  if (helpers != nullptr) {
    // Helpers that have not started by now find nothing left.
    K_WaitForThreadpoolWorkCallbacks(helpers, K_TRUE);
    K_CloseThreadpoolWork(helpers);
  }
}

int CreateMaxBrightnessVolumeTexture() {
  if (D3D.Device == nullptr) return -1;
  constexpr K_UINT kSide = kMaxBrightnessVolumeSide;
  K_IDirect3DVolumeTexture9* volume = nullptr;
  K_IDirect3DVolumeTexture9* source = nullptr;
  const char* failure = nullptr;
  K_D3DLOCKED_BOX box{};
  if (K_FAILED(DeviceCreateVolumeTexture(kSide, kSide, kSide, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT,
                                               &volume, nullptr))) {
    failure = "RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n";
  } else if (K_FAILED(DeviceCreateVolumeTexture(kSide, kSide, kSide, 1, 0, K_D3DFMT_X8R8G8B8,
                                                      K_D3DPOOL_SYSTEMMEM, &source, nullptr))) {
    failure = "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャの作成に失敗しました\n";
  } else if (K_FAILED(source->LockBox(0, &box, nullptr, 0))) {
    failure = "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャのロックに失敗しました\n";
  }
  if (failure != nullptr) {
    WriteLogText(failure);
    ReleaseDeviceObject(source);
    ReleaseDeviceObject(volume);
    return -1;
  }
  FillMaxBrightnessVolume(static_cast<std::uint8_t*>(box.pBits), box.RowPitch, box.SlicePitch);
  source->UnlockBox(0);
  const bool uploaded = K_SUCCEEDED(DeviceUpdateTexture(source, volume));
  ReleaseDeviceObject(source);
  if (!uploaded) {
    // A volume left as it was made (all zero) would map every colour to black.
    WriteLogText("RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャへの転送に失敗しました\n");
    ReleaseDeviceObject(volume);
    return -1;
  }
  ReleaseDeviceObject(D3D.LookupVolume);
  D3D.LookupVolume = volume;
  return 0;
}
