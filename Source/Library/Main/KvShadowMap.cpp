// Shadow maps: the handle record and its callbacks, the light basis and the light projection fitted to the area
// points, the device texture, its surface and depth surface (released with the device and made again after a
// loss), drawing into a map and its end, and the constants 3D drawing reads: the slots' matrices in vertex
// registers 44..55 and their biases and per-light factors in pixel registers 18..21.
//
// A map is drawn into as the current target: its own surface and depth surface, the light's view and projection
// as the camera's; the end of drawing puts back the targets, the camera and the mask request, and softens the map
// with the Gauss filter when asked.
//
// Depends on the handle manager, the device objects and state cache, the draw targets and settings, the camera,
// the shader constant store, the mask switch, the image filters.
#include "Library/Main/KvShadowMap.h"

#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvGraphicsShaderConstants.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMainThreadCall.h"
#include "Library/Main/KvMask.h"

ShadowMapDrawState ShadowMaps = {};

namespace {

// Entries of the texture-format table: one channel of 16-bit integers, of 16-bit floats, of 32-bit floats.
constexpr int kShadowFormat16 = 18;
constexpr int kShadowFormat16Float = 19;
constexpr int kShadowFormat32Float = 20;
// Entries of the depth-format table.
constexpr int kDepth16 = 0;
constexpr int kDepth32 = 2;
constexpr int kShadowMapBlurSize = 8;
constexpr int kGaussFilter = 1;

ShadowMapHandleRecord* AsShadowMap(HandleRecordHeader* header) {
  return reinterpret_cast<ShadowMapHandleRecord*>(header);
}

bool IsShadowMapValue(int handle) { return handle > 0 && (handle >> kHandleTypeShift) == kShadowMapHandleType; }

template <typename T>
void ReleaseObject(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The light's basis from a direction of non-zero length: columns right, up and direction in the upper 3x3 of the
// light rotation and of the view.
void ComputeLightBasis(ShadowMapHandleRecord* r, float x, float y, float z) {
  Vector3 n;
  const Vector3 given{x, y, z};
  NormalizeVector(&n, &given);
  Vector3 up{0.0f, 1.0f, 0.0f}, right, u;
  CrossProductVector(&right, &up, &n);
  if (InlineVectorSquareLength(&right) <= 1e-7f) {
    up = Vector3{1.0f, 0.0f, 0.0f};
    CrossProductVector(&right, &up, &n);
  }
  Vector3 nr;
  CrossProductVector(&nr, &n, &right);
  NormalizeVector(&u, &nr);
  NormalizeVector(&right, &right);
  const Vector3 columns[3] = {right, u, n};
  for (int c = 0; c < 3; ++c) {
    const float v[3] = {columns[c].x, columns[c].y, columns[c].z};
    for (int row = 0; row < 3; ++row) {
      r->LightRotation.m[row][c] = v[row];
      r->View.m[row][c] = v[row];
    }
  }
  r->LightDirection[0] = x;
  r->LightDirection[1] = y;
  r->LightDirection[2] = z;
}

// Creates the depth surface on the main thread: the request carries the record.
int RunCreateDepthSurface(MainThreadRequest* request) {
  auto* r = mainthreadcall::Pointer<ShadowMapHandleRecord>(request->Arguments[0]);
  return D3D.Device->CreateDepthStencilSurface(static_cast<K_UINT>(r->Width), static_cast<K_UINT>(r->Height),
                                               DepthFormatTable[r->DepthFormat], K_D3DMULTISAMPLE_NONE, 0, 0,
                                               &r->DepthSurface, nullptr);
}

int RunGetSurfaceLevel(MainThreadRequest* request) {
  auto* r = mainthreadcall::Pointer<ShadowMapHandleRecord>(request->Arguments[0]);
  return r->Texture->GetSurfaceLevel(0, &r->TextureSurface);
}

int OnMainThread(int (*function)(MainThreadRequest*), ShadowMapHandleRecord* r, int onLoaderThread) {
  if (mainthreadcall::MustPost(onLoaderThread)) return mainthreadcall::Post(function, mainthreadcall::Word(r));
  MainThreadRequest request{};
  request.Arguments[0] = mainthreadcall::Word(r);
  return function(&request);
}

void ReleaseRecordObjects(ShadowMapHandleRecord* r) {
  ReleaseObject(r->DepthSurface);
  ReleaseObject(r->TextureSurface);
  ReleaseObject(r->Texture);
}

template <typename F>
void ForEachShadowMap(F&& f) {
  const HandleTypeManager& m = HandleTypeManagers[kShadowMapHandleType];
  if (m.Initialized == 0) return;
  for (int i = m.LowestIndex; m.LiveCount > 0 && i <= m.HighestIndex; ++i)
    if (m.Slots[i] != nullptr) f(AsShadowMap(m.Slots[i]));
}

void RefreshCameraAndUploads() {
  GraphicsBase.Camera.UpToDate = 0;
  UpdateCameraDerivedState();
  UploadShadowMapMatrices();
  UploadShadowMapLightMasks();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Records

ShadowMapHandleRecord* LookUpShadowMap(int handle) {
  if (HandleTypeManagers[kShadowMapHandleType].Initialized == 0 || !IsShadowMapValue(handle)) return nullptr;
  HandleRecordHeader* header = LookUpHandleRecord(handle);
  if (header == nullptr || ReadPendingAsyncLoads(header) > 0) return nullptr;
  return AsShadowMap(header);
}

int IsShadowMapHandle(int handle) { return LookUpShadowMap(handle) != nullptr ? 1 : 0; }

int QueryShadowMapSize(int handle, int* width, int* height) {
  const ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr) return -1;
  if (width != nullptr) *width = r->Width;
  if (height != nullptr) *height = r->Height;
  return 0;
}

K_IDirect3DTexture9* ShadowMapTexture(int handle) {
  const ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  return r != nullptr ? r->Texture : nullptr;
}

int InitializeShadowMapRecord(HandleRecordHeader* header) {
  ShadowMapHandleRecord* r = AsShadowMap(header);
  r->Bias = 0.002f;
  r->Bias2 = 0.0007f;
  r->Width = r->Height = -1;
  r->Projection.m[3][3] = 1.0f;
  r->LightRotation.m[3][3] = 1.0f;
  // The light's view is a rigid transform: without its w element every point it maps would lie at infinity.
  r->View.m[3][3] = 1.0f;
  r->BlurStrength = 0;
  MultiplyMatrix(&r->ViewProjection, &r->View, &r->Projection);
  // The handle is not valid until this callback returns: the default basis (looking straight down) is computed on
  // the record itself.
  ComputeLightBasis(r, 0.0f, -1.0f, 0.0f);
  return 0;
}

int TerminateShadowMapRecord(HandleRecordHeader* header) {
  ShadowMapHandleRecord* r = AsShadowMap(header);
  for (int& slot : ShadowMaps.Slots) {
    if (slot != header->Handle) continue;
    slot = 0;
    RefreshCameraAndUploads();
  }
  if (r->Drawing != 0) EndShadowMapDrawing();
  ReleaseRecordObjects(r);
  if (r->DeletedFlag != nullptr) *r->DeletedFlag = 1;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Light basis and projection

int SetShadowMapLightDirection(int handle, float x, float y, float z) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr) return -1;
  // A zero vector has no direction to build a basis from.
  if (x * x + y * y + z * z <= 0.0f) return -1;
  ComputeLightBasis(r, x, y, z);
  if (r->Drawing != 0) UpdateShadowMapProjection(r);
  return 0;
}

int UpdateShadowMapProjection(ShadowMapHandleRecord* r) {
  float lo[3] = {1.0e8f, 1.0e8f, 1.0e8f}, hi[3] = {-1.0e8f, -1.0e8f, -1.0e8f};
  const Vector3* points = r->AreaPoints[r->UseFirstPointSet != 0 ? 0 : 1];
  for (int i = 0; i < 8; ++i) {
    Vector3 p;
    TransformVectorRotation(&p, &points[i], &r->LightRotation);
    const float v[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      if (v[a] < lo[a]) lo[a] = v[a];
      if (v[a] > hi[a]) hi[a] = v[a];
    }
  }
  r->View.m[3][0] = -(lo[0] + hi[0]) / 2;
  r->View.m[3][1] = -(lo[1] + hi[1]) / 2;
  r->View.m[3][2] = -lo[2];
  // A flat point set has no span on an axis: that axis keeps scale 1 rather than dividing by zero.
  auto scale = [&](int a, float numerator) { return hi[a] > lo[a] ? numerator / (hi[a] - lo[a]) : 1.0f; };
  r->Projection.m[0][0] = scale(0, 2.0f);
  r->Projection.m[1][1] = scale(1, 2.0f);
  r->Projection.m[2][2] = scale(2, 1.0f);
  MultiplyMatrix(&r->ViewProjection, &r->View, &r->Projection);
  if (D3D.Device != nullptr) FlushVertexBatch(0);
  SetViewTransform(&r->View);
  GraphicsBase.Camera.View = r->View;
  SelectUserProjectionMatrix(&r->Projection);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Device objects

int CreateShadowMapTextures(ShadowMapHandleRecord* r, int onLoaderThread) {
  if (D3D.Device == nullptr) return -1;
  if (r->BitDepth == 16) {
    r->TextureFormat = r->HighPrecision != 0 ? kShadowFormat16Float : kShadowFormat16;
    r->DepthFormat = kDepth16;
  } else {
    r->TextureFormat = kShadowFormat32Float;
    r->DepthFormat = kDepth32;
  }
  const K_D3DFORMAT format = TextureFormatTable[r->TextureFormat];
  if (format == K_D3DFMT_UNKNOWN)
    return WriteLogText("シャドウマップデータ用のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
  if (r->DepthSurface == nullptr && OnMainThread(RunCreateDepthSurface, r, onLoaderThread) < 0) {
    r->DepthSurface = nullptr;
    return WriteLogText("シャドウマップ用深度サーフェスの作成に失敗しました\n");
  }
  if (r->Texture != nullptr) return 0;
  if (CreateTextureOnMainThread(static_cast<K_UINT>(r->Width), static_cast<K_UINT>(r->Height), 1,
                                K_D3DUSAGE_RENDERTARGET, format, K_D3DPOOL_DEFAULT, &r->Texture, onLoaderThread) < 0) {
    r->Texture = nullptr;
    return WriteLogText("シャドウマップ用テクスチャの作成に失敗しました\n");
  }
  if (OnMainThread(RunGetSurfaceLevel, r, onLoaderThread) < 0) {
    r->TextureSurface = nullptr;
    return WriteLogText("シャドウマップ用テクスチャのサーフェスアドレスの取得に失敗しました\n");
  }
  return 0;
}

void ReleaseShadowMapObjects() {
  if (ShadowMaps.InProgress != 0 && D3D.Device != nullptr) {
    // The device keeps no reference to a surface about to go.
    D3D.Device->SetRenderTarget(0, D3D.BackBuffer);
    D3D.Device->SetDepthStencilSurface(D3D.DepthStencil);
  }
  ForEachShadowMap(ReleaseRecordObjects);
}

void RecreateShadowMapObjects() {
  ForEachShadowMap([](ShadowMapHandleRecord* r) { CreateShadowMapTextures(r, 0); });
  // What was drawn into a map before the loss is gone with it: drawing that was in progress ends, so that the
  // targets, the camera and the mask request are the program's again rather than a map nobody is drawing.
  if (ShadowMaps.InProgress != 0) EndShadowMapDrawing();
}

K_IDirect3DSurface9* ShadowMapDrawSurface() {
  const ShadowMapHandleRecord* r = ShadowMaps.InProgress != 0 ? LookUpShadowMap(ShadowMaps.Handle) : nullptr;
  return r != nullptr && GraphicsBase.Target.Targets[0] == ShadowMaps.Handle ? r->TextureSurface : nullptr;
}

K_IDirect3DSurface9* ShadowMapDrawDepthSurface() {
  const ShadowMapHandleRecord* r = ShadowMaps.InProgress != 0 ? LookUpShadowMap(ShadowMaps.Handle) : nullptr;
  return r != nullptr && GraphicsBase.Target.Targets[0] == ShadowMaps.Handle ? r->DepthSurface : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing into a map

int BeginShadowMapDrawing(int handle) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr || Screen.HardwareRendering == 0 || D3D.Device == nullptr || r->TextureSurface == nullptr ||
      r->DepthSurface == nullptr)
    return -1;
  if (ShadowMaps.InProgress != 0) EndShadowMapDrawing();
  FinishPendingMaskApply();
  DrawTargetState& t = GraphicsBase.Target;
  std::memcpy(r->SavedTargets, t.Targets, sizeof r->SavedTargets);
  std::memcpy(r->SavedSurfaceIndex, t.SurfaceIndex, sizeof r->SavedSurfaceIndex);
  r->SavedMaskRequest = IsMaskScreenInUse();
  r->SavedCamera = GraphicsBase.Camera;
  r->SavedView = GraphicsBase.ViewTransform;
  r->SavedProjection = GraphicsBase.ProjectionTransform;
  // The mask has the screen's size: a map is drawn unmasked.
  EnableMaskScreen(0);
  const int previousTarget = t.Targets[0], previousSurfaceIndex = t.SurfaceIndex[0];
  UnbindFurtherRenderTargets();
  t.Targets[0] = handle;
  t.SurfaceIndex[0] = 0;
  t.TargetWidth = GraphicsBase.Camera.TargetWidth = r->Width;
  t.TargetHeight = GraphicsBase.Camera.TargetHeight = r->Height;
  ShadowMaps.InProgress = 1;
  ShadowMaps.Handle = handle;
  r->Drawing = 1;
  PrepareDestinationCopyTexture();
  BindDrawTargetOnDevice(previousTarget, previousSurfaceIndex);
  SetDrawClipRect(0, 0, r->Width, r->Height);
  GraphicsBase.Camera.ViewportScale = 1.0f;
  SetCameraViewportCentre(static_cast<float>(r->Width) / 2, static_cast<float>(r->Height) / 2);
  UpdateShadowMapProjection(r);
  return 0;
}

int EndShadowMapDrawing() {
  if (ShadowMaps.InProgress == 0) return -1;
  const int handle = ShadowMaps.Handle;
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr || r->Drawing == 0) {
    if (r == nullptr) ShadowMaps.InProgress = 0;
    return -1;
  }
  r->Drawing = 0;
  ShadowMaps.InProgress = 0;
  ShadowMaps.Handle = 0;
  // Target 0 first (it resets the camera for 2D and the draw area), then the further ones.
  SetDrawTargetByIndex(0, r->SavedTargets[0], r->SavedSurfaceIndex[0]);
  if (GraphicsBase.Target.Targets[0] == handle) SelectDrawTarget(kDrawTargetBackScreen);
  for (int i = 1; i < kRenderTargetCount; ++i)
    if (r->SavedTargets[i] != 0) SetDrawTargetByIndex(i, r->SavedTargets[i], r->SavedSurfaceIndex[i]);
  EnableMaskScreen(r->SavedMaskRequest);
  GraphicsBase.Camera = r->SavedCamera;
  SetViewTransform(&r->SavedView);
  SetCameraViewportCentre(r->SavedCamera.ScreenCentreX, r->SavedCamera.ScreenCentreY);
  SetProjectionTransform(&r->SavedProjection);
  GraphicsBase.Camera.UpToDate = 0;
  UpdateCameraDerivedState();
  // The slots read the map's new light matrix.
  for (const int slot : ShadowMaps.Slots)
    if (slot == handle) UploadShadowMapMatrices();
  if (r->BlurStrength > 0) ApplyGraphicFilter(handle, kGaussFilter, kShadowMapBlurSize, r->BlurStrength);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Constants

int UploadShadowMapMatrices() {
  float values[kShadowMapSlotCount * 16];
  for (int i = 0; i < kShadowMapSlotCount; ++i) {
    float* m = values + i * 16;
    const ShadowMapHandleRecord* r = ShadowMaps.Slots[i] != 0 ? LookUpShadowMap(ShadowMaps.Slots[i]) : nullptr;
    if (r == nullptr) {
      for (int row = 0; row < 4; ++row) {
        m[row * 4 + 0] = m[row * 4 + 1] = m[row * 4 + 2] = 0.0f;
        m[row * 4 + 3] = -1.0f;
      }
      continue;
    }
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col) m[row * 4 + col] = r->ViewProjection.m[col][row];
  }
  return WriteShaderConstants(&ShaderConstants, kVertexFloatConstants, 0, kShadowMatrixVertexRegister, values,
                              kShadowMapSlotCount * 4, 1);
}

int UploadShadowMapLightMasks() {
  const LightState& lights = GraphicsBase.Lights;
  const int n = lights.EnabledCount < 3 ? (lights.EnabledCount > 0 ? lights.EnabledCount : 0) : 3;
  // Each slot takes five places in a row: its Bias, its Bias2, then the factors of lights 0, 1, 2.
  float values[16];
  for (float& v : values) v = 1.0f;
  values[15] = 0.0f;  // the last place belongs to no slot
  for (int s = 0; s < kShadowMapSlotCount; ++s) {
    float* place = values + s * 5;
    const ShadowMapHandleRecord* r = ShadowMaps.Slots[s] != 0 ? LookUpShadowMap(ShadowMaps.Slots[s]) : nullptr;
    if (r == nullptr) {
      place[0] = 1.0f;
      place[1] = 0.0f;
      continue;
    }
    place[0] = r->Bias;
    place[1] = r->Bias2;
    for (int l = 0; l < n; ++l) {
      const int index = lights.EnabledSlots[l];
      const LightRecord* light = index >= 0 && index < kMaxLights ? lights.Lights[index] : nullptr;
      if (light != nullptr && light->Reserved[s] == 0) place[2 + l] = 0.0f;
    }
  }
  return WriteShaderConstants(&ShaderConstants, kPixelFloatConstants, 0, kShadowMapPixelRegister, values, 4, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Making and using maps

int CreateShadowMap(int width, int height, int bitDepth, int highPrecision) {
  if (Screen.GraphicsInitialised == 0 || Screen.HardwareRendering == 0 || D3D.Device == nullptr) return -1;
  const int largest = DeviceCaps.MaxTextureSize > 0 ? static_cast<int>(DeviceCaps.MaxTextureSize) : 256;
  if (width < 1 || height < 1 || width > largest || height > largest) return -1;
  const int handle = CreateHandle(kShadowMapHandleType, -1);
  if (handle == -1) return -1;
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  r->Width = width;
  r->Height = height;
  r->BitDepth = bitDepth == 16 ? 16 : 32;
  r->HighPrecision = highPrecision != 0 ? 1 : 0;
  if (CreateShadowMapTextures(r, 0) != 0) {
    DeleteHandle(handle);
    return -1;
  }
  return handle;
}

int SetShadowMapAreaPoints(int handle, int set, const Vector3* points) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr || points == nullptr || (set != 0 && set != 1)) return -1;
  std::memcpy(r->AreaPoints[set], points, sizeof r->AreaPoints[set]);
  if (r->Drawing != 0) UpdateShadowMapProjection(r);
  return 0;
}

int SelectShadowMapPointSet(int handle, int useFirst) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr) return -1;
  r->UseFirstPointSet = useFirst != 0 ? 1 : 0;
  if (r->Drawing != 0) UpdateShadowMapProjection(r);
  return 0;
}

int SetShadowMapBias(int handle, float bias, float bias2) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr) return -1;
  r->Bias = bias;
  r->Bias2 = bias2;
  return UploadShadowMapLightMasks() == 0 ? 0 : -1;
}

int SetShadowMapBlur(int handle, int strength) {
  ShadowMapHandleRecord* r = LookUpShadowMap(handle);
  if (r == nullptr || strength < 0) return -1;
  r->BlurStrength = strength;
  return 0;
}

int SetShadowMapSlot(int slot, int handle) {
  if (slot < 0 || slot >= kShadowMapSlotCount || (handle != 0 && LookUpShadowMap(handle) == nullptr)) return -1;
  ShadowMaps.Slots[slot] = handle;
  RefreshCameraAndUploads();
  return 0;
}
