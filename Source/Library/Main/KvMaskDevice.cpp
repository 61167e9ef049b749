// The device half of masks: the mask screen as a render-target texture that masked drawing renders into, the
// mask bytes in the alpha channel of a dynamic texture, and the write-back that draws the mask screen onto the
// real target through the mask (the built-in mask pixel shader, or fixed-function stages: stage 0 the screen's
// colour, stage 1 the mask's alpha, an alpha test against 0 keeping or dropping each pixel).
//
// Consecutive masked draws share one copy and one write-back. The mask screen holds the target's pixels under
// DeferredRect with the draws made since over them; a draw reaching outside it has only the band around it
// copied from the target (which nothing has changed there meanwhile), and the next point that reads the target or
// changes what it holds writes the whole rectangle back. As each draw's rectangle bounds what it changes (the
// copy and write-back of a single draw rely on it as well), every pixel the mask lets through ends as it would
// had each draw been written back at its end.
//
// The device objects go with the device; the mask buffer stays, so a screen made again after a device loss takes
// the same mask.
//
// Depends on the device objects, its state cache and vertex batch (KvGraphicsDevice), the draw area and targets,
// the built-in shaders, the fatal-error exit.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsBuiltInShaders.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsStageSetup.h"
#include "Library/Main/KvMask.h"

namespace {

// Entries of the texture-format table the mask asks for.
constexpr int kColorBufferFormat = 25;
constexpr int kAlphaBufferFormat = 26;

template <typename T>
void ReleaseObject(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The viewport set to the draw area even when the cache believes it holds it (a new render target 0 gets a
// viewport of its whole size from the device).
void ForceViewportToDrawArea() {
  const K_RECT& a = GraphicsBase.Draw.DrawArea;
  const int force = StateCache.Force;
  StateCache.Force = 1;
  SetDeviceViewportRect(a.left, a.top, a.right, a.bottom);
  StateCache.Force = force;
}

K_IDirect3DTexture9* CreateMaskTexture(K_DWORD usage, K_D3DFORMAT format) {
  const MaskScreenState& m = MaskScreen;
  K_IDirect3DTexture9* texture = nullptr;
  if (K_FAILED(D3D.Device->CreateTexture(static_cast<K_UINT>(m.TextureWidth), static_cast<K_UINT>(m.TextureHeight), 1,
                                         usage, format, K_D3DPOOL_DEFAULT, &texture, nullptr)))
    return nullptr;
  return texture;
}

struct MaskCopyVertex {
  float X, Y, Z, Rhw;
  K_DWORD Diffuse;
  float U0, V0, U1, V1;
};
static_assert(sizeof(MaskCopyVertex) == 36);

// The mask copy's description for the stage set-up: no blending; the alpha test against 0 passing where the mask
// lets drawing through; stage 0 the mask screen's colour, stage 1 the mask byte as alpha (the mask pixel shader
// reads the same two textures). The factors and everything else stay as they are.
DeviceBlendInfo MaskCopyDescription() {
  const MaskScreenState& m = MaskScreen;
  DeviceBlendInfo d{};
  d.AlphaTest = 1;
  d.AlphaRef = 0;
  d.AlphaFunc = m.MaskReverse != 0 ? K_D3DCMP_NOTEQUAL : K_D3DCMP_EQUAL;
  d.AlphaBlend = 0;
  d.SeparateAlphaBlend = 0;
  d.TextureFactor = 0xFFFFFFFF;
  d.SrcBlend = d.DestBlend = d.BlendOp = d.SrcBlendAlpha = d.DestBlendAlpha = d.BlendOpAlpha = -1;
  auto stage = [](void* texture, int coordinates, int colourArg, int alphaArg, int op) {
    const auto a = static_cast<std::int16_t>(alphaArg), c = static_cast<std::int16_t>(colourArg);
    const auto o = static_cast<std::int16_t>(op), none = static_cast<std::int16_t>(-1);
    return TextureStageSetting{texture, coordinates, 0, a, none, o, c, none, o};
  };
  d.StageCount = 3;
  d.Stages[0] = stage(m.ScreenTexture, 0, K_D3DTA_TEXTURE, K_D3DTA_TEXTURE, K_D3DTOP_SELECTARG1);
  d.Stages[1] = stage(m.ImageTexture, 1, K_D3DTA_CURRENT, K_D3DTA_TEXTURE, K_D3DTOP_SELECTARG1);
  d.Stages[2] = stage(nullptr, -1, K_D3DTA_CURRENT, K_D3DTA_CURRENT, K_D3DTOP_DISABLE);
  return d;
}

// Point sampling on one sampler, through the cache: only a filter that differs is sent. The sampling mode is then
// no longer one of the draw settings' modes, so that the next draw puts its own filters back.
void PointSampling(int sampler) {
  DeviceStateCacheState& c = StateCache;
  const auto s = static_cast<K_DWORD>(sampler);
  bool changed = false;
  if (c.MagFilter[sampler] != K_D3DTEXF_POINT) {
    D3D.Device->SetSamplerState(s, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
    c.MagFilter[sampler] = K_D3DTEXF_POINT;
    changed = true;
  }
  if (c.MinFilter[sampler] != K_D3DTEXF_POINT) {
    D3D.Device->SetSamplerState(s, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
    c.MinFilter[sampler] = K_D3DTEXF_POINT;
    changed = true;
  }
  if (changed) c.SamplingMode = 3;
}

// The device states of the mask copy, each through the state cache or the stage set-up, which send only what the
// device does not hold already and remember what they sent: the draws after the copy then send back only the
// states the copy changed.
void SetMaskCopyStates() {
  DeviceStateCacheState& c = StateCache;
  K_IDirect3DDevice9* d = D3D.Device;
  if (c.VertexShader != nullptr) {
    d->SetVertexShader(nullptr);
    c.VertexShader = nullptr;
    c.Declaration = nullptr;
    c.Fvf = 0;
  }
  SetDeviceZEnable(0);
  SetDeviceFillMode(K_D3DFILL_SOLID);
  SetDeviceCullMode(0);
  SetDeviceFogEnable(0);
  for (int stage = 0; stage < 2; ++stage) {
    PointSampling(stage);
    SetDeviceTextureAddressU(K_D3DTADDRESS_CLAMP, stage);
    SetDeviceTextureAddressV(K_D3DTADDRESS_CLAMP, stage);
    SetDeviceTextureTransform(stage, 0, nullptr);
  }
  const DeviceBlendInfo description = MaskCopyDescription();
  ApplyBlendAndTextureStages(&description, 0, 0);
  K_IDirect3DPixelShader9* shader = D3DSettings.ProgrammableShaders != 0 ? MaskBlendPixelShader : nullptr;
  if (c.PixelShader != shader) d->SetPixelShader(shader);
  c.PixelShader = shader;
  // Set in place of the blend set-up's own shader, which the next draw's set-up sends back.
  c.PixelShaderFromBlend = 1;
  // The next draw builds its description again: the set-up compares it with what the copy left.
  c.BlendChanged = 1;
  c.StatesDirty = 1;
}

}  // namespace

int CreateDeviceMaskScreen() {
  MaskScreenState& m = MaskScreen;
  if (D3D.Device == nullptr) return 0;
  const K_D3DFORMAT colorFormat = TextureFormatTable[kColorBufferFormat];
  const K_D3DFORMAT alphaFormat = TextureFormatTable[kAlphaBufferFormat];
  if (colorFormat == K_D3DFMT_UNKNOWN)
    ExitOnFatalError("マスク描画用カラーバッファで使用できるテクスチャフォーマットがありませんでした");
  if (alphaFormat == K_D3DFMT_UNKNOWN)
    ExitOnFatalError("マスク描画用アルファチャンネルバッファで使用できるテクスチャフォーマットがありませんでした");
  // Textures smaller than the mask (made before it grew) are set aside; the screen's pixels are carried over.
  K_IDirect3DTexture9* oldImage = nullptr;
  K_IDirect3DTexture9* oldScreenTexture = nullptr;
  K_IDirect3DSurface9* oldScreen = nullptr;
  K_D3DSURFACE_DESC desc{};
  if (m.ScreenSurface != nullptr && K_SUCCEEDED(m.ScreenSurface->GetDesc(&desc)) &&
      (static_cast<int>(desc.Width) < m.TextureWidth || static_cast<int>(desc.Height) < m.TextureHeight)) {
    std::swap(oldImage, m.ImageTexture);
    std::swap(oldScreenTexture, m.ScreenTexture);
    std::swap(oldScreen, m.ScreenSurface);
  }
  if (m.ImageTexture == nullptr) {
    m.ImageTexture = CreateMaskTexture(K_D3DUSAGE_DYNAMIC, alphaFormat);
    if (m.ImageTexture == nullptr) ExitOnFatalError("マスク用イメージテクスチャの作成に失敗しました");
    // Every byte of the buffer, beyond the draw area too.
    const K_RECT whole{0, 0, m.MaskWidth, m.MaskHeight};
    WriteMaskBytesToDeviceTexture(whole);
  }
  if (m.ScreenTexture == nullptr) {
    m.ScreenTexture = CreateMaskTexture(K_D3DUSAGE_RENDERTARGET, colorFormat);
    if (m.ScreenTexture == nullptr) ExitOnFatalError("マスク用スクリーンテクスチャの作成に失敗しました");
  }
  if (m.ScreenSurface == nullptr) m.ScreenTexture->GetSurfaceLevel(0, &m.ScreenSurface);
  if (oldScreen != nullptr) {
    FlushVertexBatch(0);
    const K_RECT old{0, 0, static_cast<int>(desc.Width), static_cast<int>(desc.Height)};
    D3D.Device->StretchRect(oldScreen, &old, m.ScreenSurface, &old, K_D3DTEXF_NONE);
    for (int i = 0; i < kRenderTargetCount; ++i)
      if (StateCache.RenderTargets[i] == oldScreen) SetDeviceRenderTarget(i, m.ScreenSurface);
    if (m.SavedTargetSurface == oldScreen) m.SavedTargetSurface = nullptr;
  }
  ReleaseObject(oldImage);
  ReleaseObject(oldScreen);
  ReleaseObject(oldScreenTexture);
  return 0;
}

int WriteMaskBytesToDeviceTexture(const K_RECT& rect) {
  const MaskScreenState& m = MaskScreen;
  if (m.ImageTexture == nullptr || m.MaskBuffer == nullptr) return -1;
  // Only what lies on the mask and the texture.
  K_RECT r{std::max(rect.left, 0), std::max(rect.top, 0),
           std::min({rect.right, m.MaskWidth, m.TextureWidth}), std::min({rect.bottom, m.MaskHeight, m.TextureHeight})};
  if (r.right <= r.left || r.bottom <= r.top) return 0;
  K_D3DSURFACE_DESC desc{};
  if (K_FAILED(m.ImageTexture->GetLevelDesc(0, &desc))) return -1;
  K_D3DLOCKED_RECT locked{};
  if (K_FAILED(m.ImageTexture->LockRect(0, &locked, &r, 0))) return -1;
  for (int y = r.top; y < r.bottom; ++y) {
    const unsigned char* mask = m.MaskBuffer + static_cast<std::size_t>(y) * m.MaskPitch;
    auto* row = static_cast<unsigned char*>(locked.pBits) + static_cast<std::size_t>(y - r.top) * locked.Pitch;
    for (int x = r.left; x < r.right; ++x) {
      const unsigned char byte = mask[x];
      const std::size_t at = static_cast<std::size_t>(x - r.left);
      if (desc.Format == K_D3DFMT_A8R8G8B8) {
        row[at * 4 + 3] = byte;
      } else if (desc.Format == K_D3DFMT_A1R5G5B5 || desc.Format == K_D3DFMT_A4R4G4B4) {
        // The alpha test asks only "zero or not": a small non-zero byte must not lose its bits to a narrow
        // alpha field and pass as zero.
        row[at * 2 + 1] = byte != 0 ? 0xFF : 0x00;
      }
    }
  }
  m.ImageTexture->UnlockRect(0);
  return 0;
}

int SelectDeviceMaskTarget() {
  if (D3D.Device == nullptr) return -1;
  const MaskScreenState& m = MaskScreen;
  FlushVertexBatch(0);
  const bool toMask = m.MaskDrawActive != 0 && m.ScreenSurface != nullptr;
  SetDeviceRenderTarget(0, toMask ? m.ScreenSurface : CurrentTargetSurface());
  SelectDepthStencilForTarget();
  ForceViewportToDrawArea();
  return m.MaskDrawActive != 0 && !toMask ? -1 : 0;
}

int CopyTargetToDeviceMaskScreen(const K_RECT& rect) {
  MaskScreenState& m = MaskScreen;
  if (D3D.Device == nullptr || m.ScreenSurface == nullptr) return 0;
  if (rect.right <= rect.left || rect.bottom <= rect.top) return 0;
  K_IDirect3DSurface9* target = CurrentTargetSurface();
  // Drawing held for another target lands there first.
  if (m.SavedTargetSurface != target) {
    WriteBackDeferredDeviceMaskDrawing();
    K_D3DSURFACE_DESC screen{}, drawn{};
    m.SameFormatAsTarget = target != nullptr && K_SUCCEEDED(m.ScreenSurface->GetDesc(&screen)) &&
                                   K_SUCCEEDED(target->GetDesc(&drawn)) && screen.Format == drawn.Format
                               ? 1
                               : 0;
  }
  m.SavedTargetSurface = target;
  const K_RECT held = m.DeferredRect;
  if (held.right <= held.left || held.bottom <= held.top) {
    FlushVertexBatch(0);
    D3D.Device->StretchRect(target, &rect, m.ScreenSurface, &rect, K_D3DTEXF_NONE);
    m.DeferredRect = rect;
    return 0;
  }
  // The held part grows to the box around it and the new rectangle. The target is unchanged outside the held
  // part (drawing there waits in the mask screen), so only the band around it is copied: the drawing held stays.
  const K_RECT box{std::min(held.left, rect.left), std::min(held.top, rect.top), std::max(held.right, rect.right),
                   std::max(held.bottom, rect.bottom)};
  if (box.left == held.left && box.top == held.top && box.right == held.right && box.bottom == held.bottom) return 0;
  FlushVertexBatch(0);
  const K_RECT bands[4] = {{box.left, box.top, box.right, held.top},
                           {box.left, held.bottom, box.right, box.bottom},
                           {box.left, held.top, held.left, held.bottom},
                           {held.right, held.top, box.right, held.bottom}};
  for (const K_RECT& band : bands)
    if (band.right > band.left && band.bottom > band.top)
      D3D.Device->StretchRect(target, &band, m.ScreenSurface, &band, K_D3DTEXF_NONE);
  m.DeferredRect = box;
  return 0;
}

int WriteBackDeviceMaskScreen(const K_RECT& rect) {
  MaskScreenState& m = MaskScreen;
  if (D3D.Device == nullptr || m.ScreenSurface == nullptr || m.ImageTexture == nullptr) return 0;
  K_IDirect3DSurface9* target = m.SavedTargetSurface != nullptr ? m.SavedTargetSurface : CurrentTargetSurface();
  FlushVertexBatch(0);
  // The viewport drawing has now, which may be narrower than the draw area (a part draw's).
  const K_D3DVIEWPORT9 viewport = StateCache.Viewport;
  // A new render target 0 comes with a viewport of its whole size, which the cache follows.
  SetDeviceRenderTarget(0, target);
  // The rectangle's own viewport: drawing held under an earlier draw area goes back whole, whatever area a draw
  // has narrowed to since (a part draw narrows it for its own drawing only).
  SetDeviceViewportRect(rect.left, rect.top, rect.right, rect.bottom);
  SetMaskCopyStates();
  const float tw = static_cast<float>(m.TextureWidth), th = static_cast<float>(m.TextureHeight);
  auto corner = [&](int x, int y) {
    const float u = static_cast<float>(x) / tw, v = static_cast<float>(y) / th;
    return MaskCopyVertex{static_cast<float>(x) - 0.5f, static_cast<float>(y) - 0.5f, 0.0f, 1.0f, 0xFFFFFFFF,
                          u, v, u, v};
  };
  const MaskCopyVertex quad[4] = {corner(rect.left, rect.top), corner(rect.right, rect.top),
                                  corner(rect.left, rect.bottom), corner(rect.right, rect.bottom)};
  constexpr K_DWORD kFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX2;
  DeviceStateCacheState& c = StateCache;
  if (c.Fvf != kFvf || c.Declaration != nullptr) {
    D3D.Device->SetFVF(kFvf);
    c.Fvf = kFvf;
    c.Declaration = nullptr;
  }
  BeginDeviceScene();  // after the viewport, whose change ends a scene
  D3D.Device->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(MaskCopyVertex));
  // Drawing goes on into the mask screen with the viewport it had; the draw states are left for the next draw to
  // put back where they differ from its own.
  SetDeviceRenderTarget(0, m.ScreenSurface);
  SetDeviceViewport(&viewport);
  m.SavedTargetSurface = nullptr;
  return 0;
}

int WriteBackDeferredDeviceMaskDrawing() {
  MaskScreenState& m = MaskScreen;
  const K_RECT held = m.DeferredRect;
  m.DeferredRect = K_RECT{};
  // Onto SavedTargetSurface, which is then forgotten: it names a target only while drawing is held for it.
  if (held.right > held.left && held.bottom > held.top) WriteBackDeviceMaskScreen(held);
  m.SavedTargetSurface = nullptr;
  return 0;
}

int FinishDeferredMaskDrawingForGraphic(int graphic) {
  const MaskScreenState& m = MaskScreen;
  const K_RECT& held = m.DeferredRect;
  if (m.SavedTargetSurface == nullptr || held.right <= held.left || held.bottom <= held.top) return 0;
  const GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  const GraphicImageStore* store = record != nullptr ? record->Store : nullptr;
  if (store == nullptr || store->Params.Software || store->Tiles == nullptr) return 0;
  // Drawing goes into the multisample surface where the tile has one, else into a face's surface.
  for (int i = 0; i < store->TileCount; ++i) {
    const GraphicTextureTile& tile = store->Tiles[i];
    bool holds = tile.MultisampleSurface == m.SavedTargetSurface;
    for (void* face : tile.Surfaces) holds = holds || face == m.SavedTargetSurface;
    if (holds) return FinishDeferredMaskDrawing();
  }
  return 0;
}

void ReleaseDeviceMaskSurfaces() {
  MaskScreenState& m = MaskScreen;
  if (D3D.Device != nullptr && StateCache.RenderTargets[0] == m.ScreenSurface && m.ScreenSurface != nullptr) {
    // The device keeps no reference to a surface about to go.
    SetDeviceRenderTarget(0, CurrentTargetSurface());
  }
  ReleaseObject(m.ImageTexture);
  ReleaseObject(m.ScreenSurface);
  ReleaseObject(m.ScreenTexture);
  m.SavedTargetSurface = nullptr;
  m.DeferredRect = K_RECT{};
}
