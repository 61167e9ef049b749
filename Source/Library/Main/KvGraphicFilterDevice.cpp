// The device form of the image filters and blends: each pass draws one quad with a filter pixel shader of the
// second built-in shader archive onto the destination or a cached work draw target. A source spread over tiles (or
// a cut of a larger picture) is first flattened into a work target; the last output is copied into the destination
// when it is not the destination itself.
//
// The programs (Source/Shaders/Filters, tools/filter_shaders) take every value in bytes and floor where the
// software forms truncate, so both forms agree within the tolerance the tests state. Dependencies: the built-in
// shader archives, shader handles and the user-shader selection, the constant store, the device state cache, work
// draw targets and the target copy.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShader.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvShadowMap.h"

const char* FilterShaderHiddenForTest = nullptr;
int FilterSelfTestReadBackFailsForTest = 0;
int FilterShaderDrawCount = 0;
FilterLevelTableGraphic LevelTableGraphic = {-1, -10000000.0f, 0};

namespace {

constexpr float kLuminance[4] = {0.299f, 0.587f, 0.114f, 0.0f};
constexpr int kPrecompiledMixCount = 256;
constexpr int kIdentityMix = 64 * 0 + 16 * 1 + 4 * 2 + 3;  // R, G, B, A from the source's R, G, B, A

// The cached shader handles by file name, and the precompiled channel-mix programs by number; each is set back
// to -1 when its handle is deleted.
struct NamedShader {
  char Name[32];
  int Handle;
};
NamedShader NamedShaders[64];
int NamedShaderCount = 0;
int MixShaders[kPrecompiledMixCount];
bool MixShadersInitialised = false;

struct FilterVertex {
  float X, Y, Z, Rhw;
  K_DWORD Diffuse, Specular;
  float U, V, BlendU, BlendV;
};
static_assert(sizeof(FilterVertex) == 40, "the filter quad's vertex is 40 bytes");

int MakeShader(const void* bytes, std::size_t size, int* slot) {
  if (D3D.Device == nullptr || D3DSettings.ProgrammableShaders == 0 || Screen.GraphicsInitialised == 0) return -1;
  const int handle = CreateShaderHandle(0, bytes, static_cast<int>(size), 0, 0, 0);
  if (handle < 0) return -1;
  *slot = handle;
  RegisterHandleDeleteFlag(handle, slot);
  return handle;
}

// A shader of archive 2 by file name, made on first use; -1 (logged) when it cannot be made.
int FilterShader(const char* name) {
  for (int i = 0; i < NamedShaderCount; ++i)
    if (std::strcmp(NamedShaders[i].Name, name) == 0) {
      if (NamedShaders[i].Handle > 0 && LookUpShaderHandle(NamedShaders[i].Handle, 0) != nullptr)
        return NamedShaders[i].Handle;
      const int made = CreateFilterShaderHandle(name);
      if (made < 0) return WriteLogFormat("フィルター用シェーダーの作成に失敗しました %s", name);
      NamedShaders[i].Handle = made;
      RegisterHandleDeleteFlag(made, &NamedShaders[i].Handle);
      return made;
    }
  if (NamedShaderCount == static_cast<int>(sizeof NamedShaders / sizeof NamedShaders[0])) return -1;
  NamedShader& entry = NamedShaders[NamedShaderCount++];
  std::snprintf(entry.Name, sizeof entry.Name, "%s", name);
  entry.Handle = -1;
  return FilterShader(name);
}

int PrecompiledMixShader(int number) {
  if (!MixShadersInitialised) {
    std::fill(MixShaders, MixShaders + kPrecompiledMixCount, -1);
    MixShadersInitialised = true;
  }
  if (MixShaders[number] > 0 && LookUpShaderHandle(MixShaders[number], 0) != nullptr) return MixShaders[number];
  const BuiltInShaderSizeTable& table = BuiltInShaderArchives.SizeTable;
  if (BuiltInShaderArchives.Opened == 0 || table.Data[number] == nullptr) return -1;
  if (MakeShader(table.Data[number], table.Sizes[number], &MixShaders[number]) < 0) {
    MixShaders[number] = -1;
    return WriteLogFormat("RGBAMixS フィルター用シェーダーの作成に失敗しました");
  }
  return MixShaders[number];
}

// The first draw piece of a graphic and its texture size; a shadow map is one piece covering its whole texture.
bool FirstPiece(int handle, const GraphicDrawPiece** piece, int* tw, int* th) {
  GraphicHandleRecord* r = LookUpGraphicHandle(handle, 0);
  if (r != nullptr && r->Store != nullptr && !r->Store->Params.Software && r->DrawPieceCount > 0) {
    *piece = &r->Pieces[0];
    *tw = (*piece)->Tile->TextureWidth;
    *th = (*piece)->Tile->TextureHeight;
    return true;
  }
  ShadowMapHandleRecord* map = LookUpShadowMap(handle);
  K_D3DSURFACE_DESC desc{};
  if (map == nullptr || map->Texture == nullptr || K_FAILED(map->Texture->GetLevelDesc(0, &desc))) return false;
  static GraphicDrawPiece whole;
  whole = GraphicDrawPiece{};
  *tw = static_cast<int>(desc.Width), *th = static_cast<int>(desc.Height);
  QueryShadowMapSize(handle, &whole.Width, &whole.Height);
  const float u = static_cast<float>(whole.Width) / static_cast<float>(*tw);
  const float v = static_cast<float>(whole.Height) / static_cast<float>(*th);
  whole.Corners[1].U = whole.Corners[3].U = u;
  whole.Corners[2].V = whole.Corners[3].V = v;
  *piece = &whole;
  return true;
}

// The size of a filter source or destination: a graphic or a shadow map.
int QueryTargetSize(int handle, int* width, int* height) {
  if (QueryGraphicSize(handle, width, height) == 0) return 0;
  return QueryShadowMapSize(handle, width, height);
}

// Whether a graphic's pixels are not the top-left rectangle of one texture (the store's first tile, which the
// shader slots bind): such a source is flattened first.
bool IsTiled(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  if (r == nullptr || r->Store == nullptr) return false;
  return r->DrawPieceCount != 1 || r->Pieces[0].SourceX != 0 || r->Pieces[0].SourceY != 0 ||
         r->Pieces[0].Tile != &r->Store->Tiles[0];
}

K_IDirect3DSurface9* OutputSurface(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  if (r == nullptr) {
    ShadowMapHandleRecord* map = LookUpShadowMap(graphic);
    return map != nullptr ? map->TextureSurface : nullptr;
  }
  if (r->Store == nullptr || r->DrawPieceCount <= 0) return nullptr;
  GraphicTextureTile* tile = r->Pieces[0].Tile;
  return static_cast<K_IDirect3DSurface9*>(tile->MultisampleSurface != nullptr ? tile->MultisampleSurface
                                                                               : tile->Surfaces[0]);
}

void ResolveIfMultisampled(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  if (r == nullptr || r->DrawPieceCount <= 0 || r->Pieces[0].Tile->MultisampleSurface == nullptr) return;
  EndDeviceScene();
  ResolveMultisampleTile(r->Pieces[0].Tile, 0);
}

// Draws a strip of four vertices onto `output` with the selected pixel shader and the slots' textures (or, with
// `texture`, that texture in stage 0); samplers clamp.
int DrawStrip(int output, const FilterVertex* quad, K_IDirect3DBaseTexture9* texture) {
  K_IDirect3DSurface9* surface = OutputSurface(output);
  if (surface == nullptr) return -1;
  FlushVertexBatch(0);
  if (SetDeviceRenderTarget(0, surface) != 0) return -1;
  if (D3D.InScene == 0) BeginDeviceScene();
  PrepareUserShaderDraw(0, -1, 1, 1);
  for (int s = 0; s < 2; ++s) SetDeviceTextureAddress(K_D3DTADDRESS_CLAMP, s);
  if (texture != nullptr) {
    D3D.Device->SetTexture(0, texture);
    StateCache.TextureChanged = 1;
  }
  D3D.Device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(FilterVertex));
  StateCache.StatesDirty = 1;
  ++FilterShaderDrawCount;
  ResolveIfMultisampled(output);
  return 0;
}

FilterVertex Vertex(float x, float y, float u, float v, float bu, float bv) {
  return FilterVertex{x - 0.5f, y - 0.5f, 0.0f, 1.0f, 0xFFFFFFFF, 0, u, v, bu, bv};
}

// Every draw piece of `source` into `target` at its place, through the identity channel mix.
int FlattenGraphic(int source, int target) {
  GraphicHandleRecord* r = LookUpGraphicHandle(source, 0);
  const int copy = PrecompiledMixShader(kIdentityMix);
  if (r == nullptr || copy < 0) return -1;
  SavedUserShaderSelection saved;
  SaveUserShaderSelection(&saved, 2);
  SelectUserPixelShader(copy);
  SetShaderTextureSlot(0, -1);
  SetShaderTextureSlot(1, -1);
  int result = 0;
  for (int i = 0; i < r->DrawPieceCount && result == 0; ++i) {
    const GraphicDrawPiece& p = r->Pieces[i];
    const GraphicDrawPieceCorner* c = p.Corners;
    const float x1 = static_cast<float>(p.DestX), y1 = static_cast<float>(p.DestY);
    const float x2 = x1 + static_cast<float>(p.Width), y2 = y1 + static_cast<float>(p.Height);
    const FilterVertex quad[4] = {Vertex(x1, y1, c[0].U, c[0].V, 0, 0), Vertex(x2, y1, c[1].U, c[1].V, 0, 0),
                                  Vertex(x1, y2, c[2].U, c[2].V, 0, 0), Vertex(x2, y2, c[3].U, c[3].V, 0, 0)};
    result = DrawStrip(target, quad, static_cast<K_IDirect3DBaseTexture9*>(p.Tile->Texture));
  }
  RestoreUserShaderSelection(&saved);
  return result;
}

// The filter quad of a pass: the source rectangle from the context's source (slot 0) onto the output at
// (DestX, DestY), `divisor` times smaller; the blend graphic (slot 1) at its coordinates in a blend run.
int DrawFilterQuad(FilterRunContext* c, int divisor) {
  const GraphicDrawPiece* piece;
  int tw, th;
  if (!FirstPiece(c->Source, &piece, &tw, &th)) return -1;
  const int w = c->SourceX2 - c->SourceX1, h = c->SourceY2 - c->SourceY1;
  const int ow = w / divisor, oh = h / divisor;
  const float x1 = static_cast<float>(c->DestX), y1 = static_cast<float>(c->DestY);
  const float x2 = x1 + static_cast<float>(ow), y2 = y1 + static_cast<float>(oh);
  // The rows and columns a down-scale leaves over are not read: the coordinates span whole blocks.
  const float u1 = static_cast<float>(c->SourceX1) / static_cast<float>(tw);
  const float v1 = static_cast<float>(c->SourceY1) / static_cast<float>(th);
  const float u2 = static_cast<float>(c->SourceX1 + ow * divisor) / static_cast<float>(tw);
  const float v2 = static_cast<float>(c->SourceY1 + oh * divisor) / static_cast<float>(th);
  float bu1 = 0, bv1 = 0, bu2 = 0, bv2 = 0;
  if (c->IsBlend) {
    const GraphicDrawPiece* bp;
    int btw, bth;
    if (!FirstPiece(c->BlendGraphic, &bp, &btw, &bth)) return -1;
    if (c->BlendPositionMode != 0) {
      bu1 = static_cast<float>(bp->SourceX + c->BlendX) / static_cast<float>(btw);
      bv1 = static_cast<float>(bp->SourceY + c->BlendY) / static_cast<float>(bth);
      bu2 = static_cast<float>(bp->SourceX + c->BlendX + w) / static_cast<float>(btw);
      bv2 = static_cast<float>(bp->SourceY + c->BlendY + h) / static_cast<float>(bth);
    } else {
      bu1 = bp->Corners[0].U, bu2 = bp->Corners[1].U, bv1 = bp->Corners[0].V, bv2 = bp->Corners[2].V;
    }
  }
  const FilterVertex quad[4] = {Vertex(x1, y1, u1, v1, bu1, bv1), Vertex(x2, y1, u2, v1, bu2, bv1),
                                Vertex(x1, y2, u1, v2, bu1, bv2), Vertex(x2, y2, u2, v2, bu2, bv2)};
  SetShaderTextureSlot(0, c->Source);
  if (c->IsBlend) SetShaderTextureSlot(1, c->BlendGraphic);
  return DrawStrip(c->Destination, quad, nullptr);
}

// The first and last texel centres of a graphic's first piece in its texture: (u1, v1, 0, 0), (u2, v2, 0, 0).
void TexelBox(int graphic, int x1, int y1, int x2, int y2, float out[8]) {
  const GraphicDrawPiece* p;
  int tw, th;
  std::fill(out, out + 8, 0.0f);
  if (!FirstPiece(graphic, &p, &tw, &th)) return;
  out[0] = (static_cast<float>(p->SourceX + x1) + 0.5f) / static_cast<float>(tw);
  out[1] = (static_cast<float>(p->SourceY + y1) + 0.5f) / static_cast<float>(th);
  out[4] = (static_cast<float>(p->SourceX + x2) - 0.5f) / static_cast<float>(tw);
  out[5] = (static_cast<float>(p->SourceY + y2) - 0.5f) / static_cast<float>(th);
}

// One shader draw: the shader, `count` constant registers from c0 of bank 1, an optional second texture, point or
// bilinear sampling; the selection and registers are put back.
int DrawWithShader(FilterRunContext* c, int shader, const float* constants, int count, int secondTexture,
                   int pointSampling, int divisor = 1) {
  if (shader < 0) return -1;
  if (pointSampling) SetDrawSamplingMode(0);
  SavedUserShaderSelection saved;
  SaveUserShaderSelection(&saved, 2);
  WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 1, 0, constants, count, 0);
  SelectUserPixelShader(shader);
  if (secondTexture > 0) SetShaderTextureSlot(1, secondTexture);
  const int result = DrawFilterQuad(c, divisor);
  RestoreUserShaderSelection(&saved);
  ClearShaderConstants(&ShaderConstants, kPixelFloatConstants, 1, 0, count);
  if (pointSampling) SetDrawSamplingMode(1);
  return result;
}

void Put(float* at, float a, float b, float c, float d) { at[0] = a, at[1] = b, at[2] = c, at[3] = d; }

// The level table graphic for a gamma: made on first use, filled when the gamma changed.
int LevelTable(float gamma) {
  FilterLevelTableGraphic& t = LevelTableGraphic;
  if (LookUpGraphicHandle(t.Graphic, 0) == nullptr) {
    GraphicCreateParams params;
    InitializeGraphicCreateParams(&params, 32, 0, 0);
    t.Graphic = CreateEmptyGraphic(&params, 256, 1, 0, 0, 0);
    if (t.Graphic < 0) return t.Graphic = -1;
    RegisterHandleDeleteFlag(t.Graphic, &t.Graphic);
    t.Gamma = -10000000.0f;
  }
  if (std::fabs(t.Gamma - gamma) <= 0.0001f) return t.Graphic;
  FilterLevelTable table{};
  BuildLevelTable(&table, gamma);
  BaseImage image{};
  if (CreateXRGB8BaseImage(256, 1, &image) != 0) return t.Graphic;
  for (int i = 0; i < 256; ++i) std::memset(image.Pixels + 4 * i, table.Table[i], 4);
  if (TransferImageToWholeGraphic(nullptr, nullptr, nullptr, 0, &image, nullptr, 0, 0, t.Graphic, 0, 0) == 0) {
    // The table comes back after a lost device from a copy of the image.
    int keepNone = 0;
    GetKeepNoRestoreSourceSetting(&keepNone);
    SetGraphicRestoreSource(&keepNone, t.Graphic, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, &image,
                            nullptr, 0, t.Graphic, 0);
    t.Gamma = gamma;
    ++t.BuildCount;
  }
  ReleaseBaseImage(&image);
  return t.Graphic;
}

int RunFilterPass(FilterRunContext* c, const GraphicFilterParams* p) {
  const char* name = GetFilterShaderFileName(c->Type, p, c->PassIndex);
  float k[23 * 4] = {};
  switch (c->Type) {
    case kFilterMono: {
      const float cb = std::clamp(p->MonoCb / 200.0f, -0.5f, 0.5f), cr = std::clamp(p->MonoCr / 200.0f, -0.5f, 0.5f);
      std::memcpy(k, kLuminance, sizeof kLuminance);
      Put(k + 4, 1.402f * cr, 0.34414f * cb - 0.71414f * cr, 1.772f * cb, 0);
      return DrawWithShader(c, FilterShader(name), k, 2, 0, 1);
    }
    case kFilterGauss: {
      // Without strength the source is copied as it is.
      if (p->GaussStrength < 1e-7f) return DrawWithShader(c, PrecompiledMixShader(kIdentityMix), k, 0, 0, 1);
      const int width = NormalizeGaussWidth(p->GaussWidth);
      UpdateGaussWeights(width, p->GaussStrength);
      const GraphicDrawPiece* piece;
      int tw, th;
      if (!FirstPiece(c->Source, &piece, &tw, &th)) return -1;
      Put(k, static_cast<float>(tw), static_cast<float>(th), 0, 0);
      std::memcpy(k + 4, GaussWeightCache.Weights, sizeof GaussWeightCache.Weights);
      for (int i = 0; i < 16; ++i) {
        const float offset = i == 0 ? 0.0f : 2.0f * static_cast<float>(i) - 0.5f;
        if (c->PassIndex == 0) Put(k + 20 + 4 * i, offset / static_cast<float>(tw), 0, 0, 0);
        else Put(k + 20 + 4 * i, 0, offset / static_cast<float>(th), 0, 0);
      }
      TexelBox(c->Source, c->SourceX1, c->SourceY1, c->SourceX2, c->SourceY2, k + 84);
      return DrawWithShader(c, FilterShader(name), k, 23, 0, 0);
    }
    case kFilterDownScale: {
      const int f = NormalizeDownScaleFactor(p->DownScaleFactor);
      const GraphicDrawPiece* piece;
      int tw, th;
      if (!FirstPiece(c->Source, &piece, &tw, &th)) return -1;
      const int samples = f == 2 ? 1 : (f == 4 ? 4 : 16);
      const int side = f == 2 ? 1 : (f == 4 ? 2 : 4);
      for (int i = 0; i < samples; ++i) {
        const float x = f == 2 ? 0.0f : static_cast<float>(2 * (i % side) - side + 1);
        const float y = f == 2 ? 0.0f : static_cast<float>(2 * (i / side) - side + 1);
        Put(k + 4 * i, x / static_cast<float>(tw), y / static_cast<float>(th), 0, 0);
      }
      return DrawWithShader(c, FilterShader(name), k, samples, 0, 0, f);
    }
    case kFilterBrightClip: {
      const float b = std::clamp(p->ClipThreshold / 255.0f, 0.0f, 1.0f);
      Put(k, b, b, b, b);
      std::memcpy(k + 4, kLuminance, sizeof kLuminance);
      std::memcpy(k + 8, p->ClipFillColor, sizeof p->ClipFillColor);
      return DrawWithShader(c, FilterShader(name), k, 3, 0, 1);
    }
    case kFilterHsb: {
      HsbIntegerForm form;
      GetHsbIntegerForm(p->HsbMode, p->HsbHue, p->HsbSaturation, p->HsbBrightness, &form);
      Put(k, form.Hue6, form.Saturation, form.Brightness, 0);
      Put(k + 4, 0.5f, 0.5f, 0.5f, 0.5f);
      Put(k + 8, 1, 1, 1, 1);
      Put(k + 12, static_cast<float>(form.Hi), static_cast<float>(form.Sf), static_cast<float>(form.Bi), 0);
      return DrawWithShader(c, FilterShader(name), k, 4, 0, 1);
    }
    case kFilterInvert:
    case kFilterPremultipliedAlpha:
    case kFilterInterpolatedAlpha:
      return DrawWithShader(c, FilterShader(name), k, 0, 0, 1);
    case kFilterLevel: {
      float mn = std::clamp(p->LevelMin / 255.0f, 0.0f, 1.0f), mx = std::clamp(p->LevelMax / 255.0f, 0.0f, 1.0f);
      float omn = std::clamp(p->LevelOutMin / 255.0f, 0.0f, 1.0f), omx = std::clamp(p->LevelOutMax / 255.0f, 0.0f, 1.0f);
      if (mx < mn) mn = mx;
      if (omx < omn) omn = omx;
      const int table = LevelTable(std::max(p->LevelGamma, 0.001f));
      const GraphicDrawPiece* piece;
      int tw, th;
      if (!FirstPiece(table, &piece, &tw, &th)) return -1;
      const int mnI = static_cast<int>(mn * 255.0f), range = static_cast<int>(mx * 255.0f) - mnI;
      const int omnI = static_cast<int>(omn * 255.0f), omxI = static_cast<int>(omx * 255.0f);
      Put(k, mn, mx > mn ? 1.0f / (mx - mn) : 0.0f, omn, omx);
      // Equal bounds make a hard step at the minimum: everything from it up takes the table's last entry.
      if (range == 0) Put(k + 4, static_cast<float>(mnI) - 0.5f, 1e6f, static_cast<float>(omnI), 0);
      else Put(k + 4, static_cast<float>(mnI), 256.0f / static_cast<float>(range), static_cast<float>(omnI), 0);
      k[7] = static_cast<float>(omxI - omnI);
      Put(k + 8, 1.0f / static_cast<float>(tw), 0.5f / static_cast<float>(th), 0, 0);
      return DrawWithShader(c, FilterShader(name), k, 3, table, 0);
    }
    case kFilterTwoColor:
      Put(k, kLuminance[0], kLuminance[1], kLuminance[2], p->TwoColorThreshold / 255.0f);
      std::memcpy(k + 4, p->TwoColor1, sizeof p->TwoColor1);
      std::memcpy(k + 8, p->TwoColor2, sizeof p->TwoColor2);
      return DrawWithShader(c, FilterShader(name), k, 3, 0, 1);
    case kFilterGradientMap: {
      const GraphicDrawPiece* piece;
      int tw, th, gw, gh;
      if (!FirstPiece(p->GradientGraphic, &piece, &tw, &th) ||
          QueryGraphicSize(p->GradientGraphic, &gw, &gh) != 0)
        return -1;
      gw = std::min(gw, piece->Width);
      std::memcpy(k, kLuminance, sizeof kLuminance);
      Put(k + 4, static_cast<float>(gw) / 256.0f, 1.0f / static_cast<float>(tw),
          (static_cast<float>(piece->SourceY) + 0.5f) / static_cast<float>(th), static_cast<float>(piece->SourceX));
      return DrawWithShader(c, FilterShader(name), k, 2, p->GradientGraphic, 1);
    }
    default:
      return -1;
  }
}

int RunBlendPass(FilterRunContext* c, const GraphicFilterParams* p) {
  float k[4 * 4];
  Put(k, c->BlendRatio, c->BlendRatio, c->BlendRatio, c->BlendRatio);
  Put(k + 4, 1, 1, 1, 1);
  int bw, bh;
  if (QueryGraphicSize(c->BlendGraphic, &bw, &bh) != 0) return -1;
  TexelBox(c->BlendGraphic, 0, 0, bw, bh, k + 8);
  if (c->Type != kBlendRgbaMix) return DrawWithShader(c, FilterShader(GetBlendShaderFileName(c->Type)), k, 4, 0, 0);
  RgbaMixShaderChoice choice;
  if (ChooseRgbaMixShader(p->MixSelectors, &choice) != 0) return -1;
  if (choice.Swap && c->BlendPositionMode == 0) {
    // A stretched blend graphic cannot trade places with the source rectangle: the base program reads both
    // where they are.
    std::snprintf(choice.Name, sizeof choice.Name, "RGBAMix_Base.pso");
    choice.Precompiled = -1;
    choice.Swap = 0;
    std::copy(p->MixSelectors, p->MixSelectors + 4, choice.Selectors);
  }
  for (int i = 0; i < 4; ++i) k[4 + i] = static_cast<float>(choice.Selectors[i]) + 0.5f;
  const int shader = choice.Precompiled >= 0 ? PrecompiledMixShader(choice.Precompiled) : FilterShader(choice.Name);
  if (shader < 0) return -1;
  // A stretched blend graphic is read between its texels, as the software form reads it.
  if (!choice.Swap) return DrawWithShader(c, shader, k, 4, 0, c->BlendPositionMode != 0 ? 1 : 0);
  // Exchanged, the two graphics take their rectangles with them: the blend graphic's placed rectangle becomes the
  // source's, the source rectangle is placed as the blend graphic's.
  FilterRunContext swapped = *c;
  const int w = c->SourceX2 - c->SourceX1, h = c->SourceY2 - c->SourceY1;
  swapped.Source = c->BlendGraphic;
  swapped.BlendGraphic = c->Source;
  swapped.SourceX1 = c->BlendX, swapped.SourceY1 = c->BlendY;
  swapped.SourceX2 = c->BlendX + w, swapped.SourceY2 = c->BlendY + h;
  swapped.BlendX = c->SourceX1, swapped.BlendY = c->SourceY1;
  int sw, sh;
  if (QueryGraphicSize(c->Source, &sw, &sh) != 0) return -1;
  TexelBox(swapped.BlendGraphic, 0, 0, sw, sh, k + 8);
  return DrawWithShader(&swapped, shader, k, 4, 0, 1);
}

// The kind (0 ordinary, 1 floating point) of a filter target.
int TargetKind(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  if (r == nullptr) {
    // A shadow map of floating-point texels.
    ShadowMapHandleRecord* map = LookUpShadowMap(graphic);
    K_D3DSURFACE_DESC desc{};
    if (map == nullptr || map->Texture == nullptr || K_FAILED(map->Texture->GetLevelDesc(0, &desc))) return 0;
    return desc.Format >= K_D3DFMT_R16F && desc.Format <= K_D3DFMT_A32B32G32R32F ? 1 : 0;
  }
  return r->Store != nullptr && r->Store->Params.FloatingPoint != 0 ? 1 : 0;
}

// A draw-target graphic or a shadow map.
int IsDrawTarget(int graphic) {
  GraphicHandleRecord* r = LookUpGraphicHandle(graphic, 0);
  if (r == nullptr) return IsShadowMapHandle(graphic);
  return r->Store != nullptr && r->Store->Params.DrawTarget != 0 ? 1 : 0;
}

// Whether the HSB filter's first pass of a run goes into the hue model, which only a floating-point work target
// holds.
bool UsesHueModelPass(const FilterRunContext& c, int passCount) {
  return !c.IsBlend && c.Type == kFilterHsb && passCount == 2;
}

// Whether every graphic the run draws from or into sits in one texture: the quad reads slot textures and writes
// one surface. A run that needs more (a picture larger than the device's largest texture, a tiled draw target or
// blend graphic) takes the software form on read-back pixels. A floating-point work target is asked for only by
// a run that may draw into one (the hue model, a floating-point destination), so that a device without such a
// format still runs every other filter with its shader.
bool FitsOneTexture(const FilterRunContext& c, const GraphicFilterParams* p, const FilterPassPlan* plan) {
  int sw = 0, sh = 0;
  if (QueryTargetSize(c.Source, &sw, &sh) != 0) return false;
  const int side = std::max({sw, sh, c.DestX + (c.SourceX2 - c.SourceX1), c.DestY + (c.SourceY2 - c.SourceY1)});
  const int kinds = UsesHueModelPass(c, plan->PassCount) || TargetKind(c.Destination) == 1 ? 2 : 1;
  for (int kind = 0; kind < kinds; ++kind) {
    GraphicHandleRecord* work = LookUpGraphicHandle(GetWorkRenderTargetGraphic(kind, side, side, 0), 0);
    if (work == nullptr || work->DrawPieceCount != 1) return false;
  }
  if (IsDrawTarget(c.Destination) && IsTiled(c.Destination)) return false;
  if (c.IsBlend) return !IsTiled(c.BlendGraphic);
  if (c.Type == kFilterGradientMap) return !IsTiled(p->GradientGraphic);
  if (c.Type == kFilterLevel) {
    const int widest = GraphicLimits.MaxTextureWidth != 0 ? GraphicLimits.MaxTextureWidth : 256;
    if (widest < 256) return false;  // the table does not fit one texture
    GraphicHandleRecord* table = LookUpGraphicHandle(LevelTable(std::max(p->LevelGamma, 0.001f)), 0);
    return table != nullptr && table->DrawPieceCount == 1;
  }
  return true;
}

}  // namespace

int AreFilterShadersInUse() {
  return Screen.HardwareRendering != 0 && D3D.Device != nullptr && D3DSettings.ProgrammableShaders != 0 ? 1 : 0;
}

int CreateFilterShaderHandle(const char* fileName) {
  if (OpenBuiltInShaderArchives() == 0) return -1;
  if (FilterShaderHiddenForTest != nullptr && std::strcmp(FilterShaderHiddenForTest, fileName) == 0) return -1;
  std::size_t size = 0;
  const std::uint8_t* data = FindBuiltInShader(2, fileName, &size);
  if (data == nullptr || D3D.Device == nullptr || D3DSettings.ProgrammableShaders == 0 ||
      Screen.GraphicsInitialised == 0)
    return -1;
  return CreateShaderHandle(0, data, static_cast<int>(size), 0, 0, 0);
}

int PrepareFilterPass(FilterRunContext* context, int passCount, int workFlag, int* currentSource, int* output) {
  FilterRunContext& c = *context;
  const int source = c.Source, destination = c.Destination;
  int sourceWidth = 0, sourceHeight = 0, destWidth = 0, destHeight = 0;
  if (QueryTargetSize(source, &sourceWidth, &sourceHeight) != 0 ||
      QueryTargetSize(destination, &destWidth, &destHeight) != 0)
    return -1;
  if (!AreFilterShadersInUse()) {
    *output = destination;
    return 0;
  }
  const bool tiled = c.PassIndex == 0 && IsTiled(source);
  // Work targets hold the whole source and whatever the passes write at the destination position.
  int tw = sourceWidth, th = sourceHeight;
  if (!tiled) {
    GraphicHandleRecord* r = LookUpGraphicHandle(*currentSource, 0);
    if (r != nullptr && r->DrawPieceCount > 0)
      tw = r->Pieces[0].Tile->TextureWidth, th = r->Pieces[0].Tile->TextureHeight;
  }
  tw = std::max(tw, c.DestX + (c.SourceX2 - c.SourceX1));
  th = std::max(th, c.DestY + (c.SourceY2 - c.SourceY1));
  if (!c.IsBlend && c.Type == kFilterBrightClip) {
    int dw = 0, dh = 0;
    QueryGraphicSize(destination, &dw, &dh);
    tw = std::max(tw, dw), th = std::max(th, dh);
  }
  const FilterPassOutput choice = ChooseFilterPassOutput(c.PassIndex, passCount, workFlag,
                                                         IsShadowMapHandle(source) ? 0 : 1, destination == source,
                                                         IsDrawTarget(destination));
  int slot = -1;
  if (UsesHueModelPass(c, passCount) && c.PassIndex == 0) {
    // Hue in 1536 steps does not fit 8 bits: the model goes through a floating-point target.
    *output = GetWorkRenderTargetGraphic(1, tw, th, 0), slot = 0;
  } else if (choice == kPassOutputDestination) {
    *output = destination;
  } else {
    slot = choice == kPassOutputWorkSlot0 ? 0 : 1;
    *output = GetWorkRenderTargetGraphic(TargetKind(destination), tw, th, slot);
  }
  if (*output < 0) return -1;
  if (tiled) {
    const int flat = GetWorkRenderTargetGraphic(0, sourceWidth, sourceHeight, slot == 0 ? 1 : 0);
    if (flat < 0 || FlattenGraphic(source, flat) != 0) return -1;
    *currentSource = flat;
  }
  return 0;
}

int RunGraphicFilterPassesOnDevice(FilterRunContext* context, const GraphicFilterParams* params,
                                   const FilterPassPlan* plan) {
  if (D3D.Device == nullptr) return -1;
  FilterRunContext& c = *context;
  if (!FitsOneTexture(c, params, plan)) {
    const int result = c.IsBlend ? RunSoftwareBlend(context, params) : RunSoftwareFilter(context, params);
    if (D3D.InScene == 0) BeginDeviceScene();
    return result;
  }
  const int source = c.Source, destination = c.Destination;
  // What was drawn into a multisampled draw target that the run reads goes into its texture first.
  const int target = GraphicsBase.Target.Targets[0];
  FlushVertexBatch(0);
  if (target >= 0 && (target == source || target == destination || (c.IsBlend && target == c.BlendGraphic) ||
                      (!c.IsBlend && c.Type == kFilterGradientMap && target == params->GradientGraphic))) {
    EndDeviceScene();
    ResolveIfMultisampled(target);
  }
  if (D3D.InScene == 0) BeginDeviceScene();

  // Render targets and the depth surface, put back at the end.
  K_IDirect3DSurface9* savedTargets[kRenderTargetCount] = {};
  for (int i = 0; i < kRenderTargetCount; ++i) {
    savedTargets[i] = StateCache.RenderTargets[i];
    if (i > 0 && savedTargets[i] != nullptr) SetDeviceRenderTarget(i, nullptr);
  }
  K_IDirect3DSurface9* savedDepth = nullptr;
  D3D.Device->GetDepthStencilSurface(&savedDepth);
  D3D.Device->SetDepthStencilSurface(nullptr);

  int w = c.SourceX2 - c.SourceX1, h = c.SourceY2 - c.SourceY1;
  if (!c.IsBlend && c.Type == kFilterDownScale) {
    const int f = NormalizeDownScaleFactor(params->DownScaleFactor);
    w /= f, h /= f;
  }
  int current = source, output = -1, result = 0, allRan = 1;
  for (int pass = 0; pass < plan->PassCount; ++pass) {
    c.Source = source;
    c.Destination = destination;
    c.PassIndex = pass;
    int x1, y1, x2, y2;
    GetFilterPassSourceRect(context, pass, &x1, &y1, &x2, &y2);
    c.SourceX1 = x1, c.SourceY1 = y1, c.SourceX2 = x2, c.SourceY2 = y2;
    if (PrepareFilterPass(context, plan->PassCount, plan->WorkFlag, &current, &output) != 0) {
      allRan = 0;
      break;
    }
    // A bright clip without fill leaves pixels unwritten: an output other than the destination first takes the
    // destination's pixels there, as the software form keeps them.
    if (!c.IsBlend && c.Type == kFilterBrightClip && params->ClipFill == 0 && output != destination &&
        FlattenGraphic(destination, output) != 0) {
      allRan = 0;
      break;
    }
    c.Source = current;
    c.Destination = output;
    result = c.IsBlend ? RunBlendPass(&c, params) : RunFilterPass(&c, params);
    if (result < 0) break;
    current = output;
  }
  c.Source = source;
  c.Destination = destination;
  c.PassIndex = 0;

  FlushVertexBatch(0);
  D3D.Device->SetDepthStencilSurface(savedDepth);
  if (savedDepth != nullptr) savedDepth->Release();
  for (int i = 0; i < kRenderTargetCount; ++i)
    if (savedTargets[i] != nullptr) SetDeviceRenderTarget(i, savedTargets[i]);
  {
    const K_RECT& a = GraphicsBase.Draw.DrawArea;
    const int force = StateCache.Force;
    StateCache.Force = 1;
    SetDeviceViewportRect(a.left, a.top, a.right, a.bottom);
    StateCache.Force = force;
  }
  ForceReapplyDeviceStates();
  if (D3D.InScene == 0) BeginDeviceScene();
  if (!allRan) return -1;
  if (result < 0) return -1;
  if (!NeedsFilterCopyBack(output == destination ? 1 : 0, result)) return 0;
  const int copied =
      CopyTargetRectToGraphic(output, 0, c.DestX, c.DestY, c.DestX + w, c.DestY + h, c.DestX, c.DestY, destination);
  if (D3D.InScene == 0) BeginDeviceScene();  // the copy ends the scene; the run leaves one open
  return copied == 0 ? 0 : -1;
}
