// Draw-target graphics on the device: their surfaces bound as render targets (index 0 through the draw-target
// selection, further indices for programs that write several targets at once), the depth surface that goes with
// a target, the destination-copy texture of targets with an alpha channel, resolving a multisampled target into
// its texture when drawing into it ends, device copies of a target's rectangle into a graphic, and the device steps
// when a bound graphic is deleted or the screen mode is rebuilt.
//
// A draw-target graphic renders into its first tile: into the tile's multisample surface when it has one (resolved
// into the texture whenever the graphic stops being a target), else into the tile's surface of the selected cube
// face (0 for a flat texture).
//
// Dependencies: the device objects and state cache (KvGraphicsDevice), graphic records and the work draw-target
// cache (KvGraphicsHandle), the draw-target selection (KvGraphicsSettings), the read-back of the call layer.
#include <algorithm>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"

DestinationCopyState DestinationCopyTarget;

namespace {

K_IDirect3DSurface9* AsSurface(void* object) { return static_cast<K_IDirect3DSurface9*>(object); }

bool DeviceInUse() { return Screen.HardwareRendering != 0 && D3D.Device != nullptr; }

int RenderTargetLimit() { return DeviceCaps.RenderTargetCount > 0 ? DeviceCaps.RenderTargetCount : 1; }

// The tile a draw-target graphic renders into; NULL for anything else (software graphics, pictures, a store whose
// textures are not made).
GraphicTextureTile* DrawTargetTile(const GraphicHandleRecord* record) {
  if (record == nullptr || record->Store == nullptr) return nullptr;
  GraphicImageStore* store = record->Store;
  if (store->Params.Software || !store->Params.DrawTarget || store->Tiles == nullptr || store->TileCount < 1)
    return nullptr;
  return &store->Tiles[0];
}

bool SurfaceIndexExists(const GraphicHandleRecord* record, int surfaceIndex) {
  return surfaceIndex >= 0 && surfaceIndex < (record->Store->Params.CubeMap != 0 ? 6 : 1);
}

// The surface drawing goes into: the multisample surface, else the face's surface.
K_IDirect3DSurface9* RenderSurfaceOf(const GraphicTextureTile* tile, int surfaceIndex) {
  if (tile->MultisampleSurface != nullptr) return AsSurface(tile->MultisampleSurface);
  return AsSurface(tile->Surfaces[std::clamp(surfaceIndex, 0, 5)]);
}

// The size of a surface; false when it cannot be read.
bool SurfaceSize(K_IDirect3DSurface9* surface, int* width, int* height) {
  K_D3DSURFACE_DESC desc{};
  if (surface == nullptr || K_FAILED(surface->GetDesc(&desc))) return false;
  *width = static_cast<int>(desc.Width);
  *height = static_cast<int>(desc.Height);
  return true;
}

// What was drawn into a multisampled draw-target graphic goes into its texture.
void ResolveGraphic(int graphic, int surfaceIndex) {
  GraphicTextureTile* tile = DrawTargetTile(LookUpGraphicHandle(graphic, 0));
  if (tile != nullptr) ResolveMultisampleTile(tile, surfaceIndex);
}

// Before the targets change: the pending draws go to the old targets, the scene ends, and no texture stays bound
// that may be the new target's own.
void LeaveCurrentTargets() {
  FlushVertexBatch(0);
  EndDeviceScene();
  UnbindDeviceTexture(0);
  SetDrawTexture(nullptr);
}

// Empties render-target index `index` (above 0): its graphic resolved, the record cleared, the device's binding
// dropped.
void UnbindRenderTargetIndex(int index) {
  DrawTargetState& t = GraphicsBase.Target;
  if (DeviceInUse()) ResolveGraphic(t.Targets[index], t.SurfaceIndex[index]);
  t.Targets[index] = 0;
  t.SurfaceIndex[index] = 0;
  if (DeviceInUse() && index < RenderTargetLimit()) SetDeviceRenderTarget(index, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Binding

int BindDrawTargetOnDevice(int previousTarget, int previousSurfaceIndex) {
  if (!DeviceInUse()) return 0;
  LeaveCurrentTargets();
  ResolveGraphic(previousTarget, previousSurfaceIndex);
  const int result = SetDeviceRenderTarget(0, CurrentTargetSurface());
  SelectDepthStencilForTarget();
  return result;
}

K_IDirect3DSurface9* CurrentTargetSurface() {
  if (K_IDirect3DSurface9* map = ShadowMapDrawSurface(); map != nullptr) return map;
  const DrawTargetState& t = GraphicsBase.Target;
  GraphicTextureTile* tile = DrawTargetTile(LookUpGraphicHandle(t.Targets[0], 0));
  if (tile != nullptr) return RenderSurfaceOf(tile, t.SurfaceIndex[0]);
  return D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
}

int SetDrawTargetByIndex(int index, int graphic, int surfaceIndex) {
  if (index < 0 || index >= RenderTargetLimit()) return -1;
  if (index == 0 && surfaceIndex == 0) return SelectDrawTarget(graphic);
  if (Screen.HardwareRendering == 0 || D3DSettings.ProgrammableShaders == 0 || D3D.Device == nullptr) return -1;
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  GraphicTextureTile* tile = DrawTargetTile(record);
  if (record != nullptr && (tile == nullptr || !SurfaceIndexExists(record, surfaceIndex))) return -1;
  // Drawing always has a target 0: only a draw-target graphic's face can take its place here.
  if (index == 0 && tile == nullptr) return -1;
  FinishDeferredMaskDrawing();
  LeaveCurrentTargets();
  DrawTargetState& t = GraphicsBase.Target;
  if (tile == nullptr) {
    UnbindRenderTargetIndex(index);
    // With the last further target gone the destination copy may apply again.
    PrepareDestinationCopyTexture();
    return 0;
  }
  ResolveGraphic(t.Targets[index], t.SurfaceIndex[index]);
  t.Targets[index] = graphic;
  t.SurfaceIndex[index] = surfaceIndex;
  PrepareDestinationCopyTexture();
  SetDeviceRenderTarget(index, RenderSurfaceOf(tile, surfaceIndex));
  if (index == 0) {
    SelectDepthStencilForTarget();
    // A new target 0 comes with a viewport of its whole surface: the draw area is put back.
    const K_RECT area = GraphicsBase.Draw.DrawArea;
    SetDrawClipRect(area.left, area.top, area.right, area.bottom);
  }
  return 0;
}

void UnbindFurtherRenderTargets() {
  for (int i = 1; i < kRenderTargetCount; ++i)
    if (GraphicsBase.Target.Targets[i] != 0 || GraphicsBase.Target.SurfaceIndex[i] != 0) UnbindRenderTargetIndex(i);
}

void ForgetDeletedTargetGraphic(int graphic) {
  DrawTargetState& t = GraphicsBase.Target;
  if (DeviceInUse()) {
    for (int i = 1; i < RenderTargetLimit(); ++i) {
      if (t.Targets[i] != graphic) continue;
      LeaveCurrentTargets();
      UnbindRenderTargetIndex(i);
    }
  }
  // The copy texture must not outlive the work graphic that holds it.
  if (DestinationCopyTarget.Graphic == graphic && graphic != 0) {
    DestinationCopyTarget = DestinationCopyState{};
    if (GraphicsBase.Draw.DestinationCopy != 0) {
      GraphicsBase.Draw.DestinationCopy = 0;
      MarkDeviceStatesDirty();
      StateCache.BlendChanged = 1;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Depth

int SelectDepthStencilForTarget() {
  if (D3D.Device == nullptr) return 0;
  // A shadow map being drawn has a depth surface of its own size.
  if (K_IDirect3DSurface9* map = ShadowMapDrawDepthSurface(); map != nullptr) {
    D3D.Device->SetDepthStencilSurface(map);
    return 0;
  }
  const DrawTargetState& t = GraphicsBase.Target;
  K_IDirect3DSurface9* depth = D3D.DepthStencil;
  GraphicHandleRecord* target = LookUpGraphicHandle(t.Targets[0], 0);
  GraphicTextureTile* targetTile = DrawTargetTile(target);
  const int width = target != nullptr ? target->Width : t.TargetWidth;
  const int height = target != nullptr ? target->Height : t.TargetHeight;
  // The program's depth graphic serves any target it covers.
  GraphicHandleRecord* user = LookUpGraphicHandle(t.UserDepthGraphic, 0);
  GraphicTextureTile* userTile = DrawTargetTile(user);
  K_IDirect3DSurface9* userDepth = nullptr;
  if (userTile != nullptr && userTile->DepthSurface != nullptr && user->Width >= width && user->Height >= height)
    userDepth = AsSurface(userTile->DepthSurface);
  if (targetTile != nullptr) {
    int surfaceWidth = 0, surfaceHeight = 0, depthWidth = 0, depthHeight = 0;
    SurfaceSize(RenderSurfaceOf(targetTile, t.SurfaceIndex[0]), &surfaceWidth, &surfaceHeight);
    if (userDepth != nullptr) depth = userDepth;
    else if (targetTile->DepthSurface != nullptr) depth = AsSurface(targetTile->DepthSurface);
    else if (!SurfaceSize(D3D.DepthStencil, &depthWidth, &depthHeight) || depthWidth < surfaceWidth ||
             depthHeight < surfaceHeight)
      depth = nullptr;  // the default buffer is too small for the target's surface
  } else if (userDepth != nullptr) {
    depth = userDepth;
  }
  D3D.Device->SetDepthStencilSurface(depth);
  return 0;
}

int SetUserDepthBufferGraphic(int graphic) {
  if (!Screen.GraphicsInitialised) return -1;
  WaitWhileInactive();
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  if (record != nullptr) {
    // Only a draw target with a depth surface of its own can lend it (software graphics have none).
    GraphicTextureTile* tile = DrawTargetTile(record);
    if (tile == nullptr || tile->DepthSurface == nullptr) return -1;
  }
  GraphicsBase.Target.UserDepthGraphic = graphic;
  SelectDepthStencilForTarget();
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Destination copy

int PrepareDestinationCopyTexture() {
  DrawTargetState& t = GraphicsBase.Target;
  DestinationCopyState& d = DestinationCopyTarget;
  const int was = GraphicsBase.Draw.DestinationCopy;
  d = DestinationCopyState{};
  int result = 0;
  bool further = false;
  for (int i = 1; i < kRenderTargetCount; ++i) further = further || t.Targets[i] != 0;
  // Without a device there is no texture to copy into; the copy is prepared again when the device is back.
  GraphicHandleRecord* target = further || D3D.Device == nullptr ? nullptr : LookUpGraphicHandle(t.Targets[0], 0);
  GraphicTextureTile* targetTile = DrawTargetTile(target);
  if (targetTile != nullptr && target->Store->Params.AlphaChannel != 0) {
    // A work target of the filters may itself be the draw target: the copy then goes to the other slot.
    int work = GetWorkRenderTargetGraphic(0, target->Width, target->Height, 0);
    if (work == t.Targets[0]) work = GetWorkRenderTargetGraphic(0, target->Width, target->Height, 1);
    GraphicTextureTile* workTile = DrawTargetTile(LookUpGraphicHandle(work, 0));
    if (workTile == nullptr || workTile->Texture == nullptr) {
      result = -1;
    } else {
      d.Graphic = work;
      d.Texture = static_cast<K_IDirect3DTexture9*>(workTile->Texture);
      d.Surface = AsSurface(workTile->Surfaces[0]);
      d.Source = RenderSurfaceOf(targetTile, t.SurfaceIndex[0]);
      d.TexelScaleU = 1.0f / static_cast<float>(workTile->TextureWidth);
      d.TexelScaleV = 1.0f / static_cast<float>(workTile->TextureHeight);
    }
  }
  GraphicsBase.Draw.DestinationCopy = d.Texture != nullptr ? 1 : 0;
  if (GraphicsBase.Draw.DestinationCopy != was) {
    MarkDeviceStatesDirty();
    StateCache.BlendChanged = 1;
  }
  return result;
}

int CopyTargetRectForDestinationBlend(const K_RECT* rect) {
  const DestinationCopyState& d = DestinationCopyTarget;
  if (D3D.Device == nullptr || d.Surface == nullptr || d.Source == nullptr || rect == nullptr) return -1;
  if (rect->right <= rect->left || rect->bottom <= rect->top) return 0;
  FlushVertexBatch(0);
  return K_SUCCEEDED(D3D.Device->StretchRect(d.Source, rect, d.Surface, rect, K_D3DTEXF_NONE)) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Multisample resolve and copies

int ResolveMultisampleTile(GraphicTextureTile* tile, int surfaceIndex) {
  if (D3D.Device == nullptr || tile == nullptr || tile->MultisampleSurface == nullptr) return 0;
  K_IDirect3DSurface9* surface = AsSurface(tile->Surfaces[std::clamp(surfaceIndex, 0, 5)]);
  if (surface == nullptr) return 0;
  FlushVertexBatch(0);
  D3D.Device->StretchRect(AsSurface(tile->MultisampleSurface), nullptr, surface, nullptr, K_D3DTEXF_NONE);
  return 0;
}

int CopyTargetRectOnDevice(int sourceTarget, int surfaceIndex, const K_RECT& rect, int destX, int destY,
                           int destGraphic) {
  if (D3D.Device == nullptr) return -1;
  GraphicHandleRecord* dest = LookUpGraphicHandle(destGraphic, 0);
  GraphicHandleRecord* source = sourceTarget >= 0 ? LookUpGraphicHandle(sourceTarget, 0) : nullptr;
  if (dest == nullptr || dest->Store == nullptr) return -1;
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  if (!dest->Store->Params.DrawTarget) {
    // A picture graphic takes the pixels through memory.
    BaseImage image{};
    if (ReadBackRenderTarget(&rect, &image, sourceTarget, surfaceIndex, 1, 0) != 0) return -1;
    const K_RECT whole{0, 0, w, h};
    const int result = TransferImageToGraphic(&image, 0, destGraphic, nullptr, nullptr, nullptr, &whole, destX, destY,
                                              0, nullptr, 0, 0, 0, 0);
    EndRenderTargetReadBack();
    return result;
  }
  K_IDirect3DSurface9* from = nullptr;
  K_RECT r = rect;
  if (source != nullptr) {
    GraphicTextureTile* tile = DrawTargetTile(source);
    if (tile == nullptr || !SurfaceIndexExists(source, surfaceIndex)) return -1;
    from = RenderSurfaceOf(tile, surfaceIndex);
    r = K_RECT{rect.left + source->StoreX, rect.top + source->StoreY, rect.right + source->StoreX,
               rect.bottom + source->StoreY};
  } else {
    from = D3D.SubBackBuffer != nullptr ? D3D.SubBackBuffer : D3D.BackBuffer;
  }
  // Every tile the destination rectangle touches gets its part, into its first surface.
  for (int i = 0; i < dest->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = dest->Pieces[i];
    const int left = std::max(destX, piece.DestX), top = std::max(destY, piece.DestY);
    const int right = std::min(destX + w, piece.DestX + piece.Width);
    const int bottom = std::min(destY + h, piece.DestY + piece.Height);
    if (right <= left || bottom <= top) continue;
    const K_RECT part{r.left + left - destX, r.top + top - destY, r.left + right - destX, r.top + bottom - destY};
    const int toX = piece.SourceX + left - piece.DestX, toY = piece.SourceY + top - piece.DestY;
    const K_RECT to{toX, toY, toX + right - left, toY + bottom - top};
    if (K_FAILED(D3D.Device->StretchRect(from, &part, AsSurface(piece.Tile->Surfaces[0]), &to, K_D3DTEXF_NONE)))
      return -1;
  }
  return 0;
}
