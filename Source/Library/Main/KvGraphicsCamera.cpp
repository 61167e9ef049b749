// Camera, projection, lights, the small settings of the graphics-base block and its start-up defaults.
#include <cmath>
#include <cstring>

#include "Library/Main/KvFatalError.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvShadowMap.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvMemory.h"

namespace {

// Passed as the vertical angle when the camera looks straight up or down.
constexpr float kHalfPi = 1.5707964f;

// Both accessors return references into the single GraphicsBase block, so every function below
// reads and writes the same camera and light state.
CameraProjectionState& Cam() { return GraphicsBase.Camera; }
LightState& Lights() { return GraphicsBase.Lights; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Projection

int RebuildProjectionMatrix() {
  CameraProjectionState& c = Cam();
  float aspect = 1.0f;
  // The aspect is height over width times AspectFactor, e.g. 480 / 640 * 1 = 0.75. A zero width
  // leaves it at 1, and kind 2 never uses it.
  if (c.ProjectionKind != 2 && c.TargetWidth != 0)
    aspect = static_cast<float>(c.TargetHeight) / static_cast<float>(c.TargetWidth) * c.AspectFactor;
  if (c.ProjectionKind == 0) {
    BuildPerspectiveMatrix(&c.Projection, c.FieldOfView, c.Near, c.Far, aspect);
  } else if (c.ProjectionKind == 1) {
    BuildOrthographicMatrix(&c.Projection, c.OrthoHeight, c.Near, c.Far, aspect);
  }
  // Each kind sends c.Projection. For kind 2 that is the user's matrix, stored by
  // SelectUserProjectionMatrix and left as it was.
  return SetProjectionTransform(&c.Projection);
}

int SetProjectionNearFar(float nearZ, float farZ) {
  // Under kind 2 the new planes are stored, but the user's matrix is sent unchanged.
  Cam().Near = nearZ;
  Cam().Far = farZ;
  return RebuildProjectionMatrix();
}

int SelectPerspectiveProjection(float fieldOfView) {
  Cam().ProjectionKind = 0;
  Cam().FieldOfView = fieldOfView;
  return RebuildProjectionMatrix();
}

int SelectUserProjectionMatrix(const Matrix4* matrix) {
  Cam().ProjectionKind = 2;
  // The matrix is copied in, so the caller's storage may go away. Later near, far or aspect
  // changes leave it as given.
  Cam().Projection = *matrix;
  return RebuildProjectionMatrix();
}

int SetProjectionAspectFactor(float factor) {
  // The factor scales the height-to-width ratio, e.g. 1.2 with a 640x480 target gives 0.9.
  Cam().AspectFactor = factor;
  return RebuildProjectionMatrix();
}

// ---------------------------------------------------------------------------------------------------------------
// Camera

int SetCameraLookAt(Vector3 position, Vector3 target, Vector3 up) {
  CameraProjectionState& c = Cam();
  c.Position = position;
  c.Target = target;
  Vector3 d, s, u;
  // d is the view direction and s = d x up is the side axis. u = s x d is up made perpendicular to
  // d, and is normalised only when it has length.
  SubtractVector(&d, &target, &position);
  CrossProductVector(&s, &d, &up);
  CrossProductVector(&u, &s, &d);
  // With the view direction parallel to up there is no side axis; keep the up vector the camera had.
  if (InlineVectorSquareLength(&u) >= 1e-12f) NormalizeVector(&c.Up, &u);
  Matrix4 view;
  // When the look-at matrix cannot be built, the new position and target stay stored, but the view
  // transform, View and the angles keep their old values.
  if (BuildLookAtMatrix(&view, &c.Position, &c.Target, &c.Up) != 0) return 0;
  SetViewTransform(&view);
  c.View = view;
  // The angles are read from c.View, so they must be derived after the new view is stored.
  return UpdateCameraAngles();
}

int UpdateCameraAngles() {
  CameraProjectionState& c = Cam();
  const float(*m)[4] = c.View.m;
  // With m[0][2] and m[2][2] both near zero the view axis is vertical and the horizontal angle has
  // no meaning, so it is set to 0. The sign of m[1][2] picks the pitch: m[1][2] = -1 gives +pi/2.
  if (std::fabs(m[0][2]) < 1e-8f && std::fabs(m[2][2]) < 1e-8f) {
    c.HorizontalAngle = 0.0f;
    if (m[1][2] < 0.0f) {
      c.VerticalAngle = kHalfPi;
      c.TwistAngle = std::atan2(-m[0][1], m[2][1]);
    } else {
      c.VerticalAngle = -kHalfPi;
      c.TwistAngle = std::atan2(-m[0][1], -m[2][1]);
    }
    return 0;
  }
  float w, f;
  // A negative m[1][1] means the camera is upside down. The yaw comes from the negated column, and
  // the pitch is moved past plus or minus pi/2 into the range beyond.
  if (m[1][1] < 0.0f) {
    c.HorizontalAngle = std::atan2(-m[0][2], -m[2][2]);
    // cs and sn rotate by minus the yaw. w and f are the first column with the yaw undone.
    float cs = std::cos(-c.HorizontalAngle), sn = std::sin(-c.HorizontalAngle);
    w = m[2][0] * cs - m[0][0] * sn;
    f = m[2][0] * sn + m[0][0] * cs;
    float q = -(m[2][2] * cs - m[0][2] * sn);
    if (m[1][2] > 0.0f) c.VerticalAngle = -std::atan2(q, m[1][2]) - kHalfPi;
    else c.VerticalAngle = std::atan2(q, -m[1][2]) + kHalfPi;
  } else {
    c.HorizontalAngle = std::atan2(m[0][2], m[2][2]);
    float cs = std::cos(-c.HorizontalAngle), sn = std::sin(-c.HorizontalAngle);
    c.VerticalAngle = std::atan2(-m[1][2], m[2][2] * cs - m[0][2] * sn);
    w = m[2][0] * cs - m[0][0] * sn;
    f = m[2][0] * sn + m[0][0] * cs;
  }
  // t undoes the pitch as well, so atan2(t, f) leaves only the twist.
  float t = m[1][0] * std::cos(-c.VerticalAngle) - w * std::sin(-c.VerticalAngle);
  c.TwistAngle = std::atan2(t, f);
  return 0;
}

int SetCameraViewportCentre(float x, float y) {
  CameraProjectionState& c = Cam();
  c.ScreenCentreX = x;
  c.ScreenCentreY = y;
  Matrix4 viewport;
  // The viewport is centred on (x, y), and its size is the target size times ViewportScale.
  BuildViewportMatrix(&viewport, x, y, static_cast<float>(c.TargetWidth) * c.ViewportScale,
                      static_cast<float>(c.TargetHeight) * c.ViewportScale);
  return SetViewportTransform(&viewport);
}

int UpdateCameraDerivedState() {
  CameraProjectionState& c = Cam();
  // The work is skipped while UpToDate is set. Whatever changes a transform has to clear that flag
  // for this to run again.
  if (c.UpToDate) return 0;
  Matrix4 vp;
  MultiplyMatrix(&vp, &GraphicsBase.ViewTransform, &GraphicsBase.ProjectionTransform);
  MultiplyMatrix(&c.ViewProjectionViewport, &vp, &GraphicsBase.ViewportTransform);
  // The matrices are multiplied as world, view, projection, viewport, so Combined takes world
  // points to screen points.
  MultiplyMatrix(&c.Combined, &GraphicsBase.World, &c.ViewProjectionViewport);
  std::memset(&c.Orientation, 0, sizeof(c.Orientation));
  // Orientation is the transpose of the view's 3x3 part, and the rest of it is zero.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) c.Orientation.m[r][k] = GraphicsBase.ViewTransform.m[k][r];
  c.UpToDate = 1;
  // This must be cleared before the corner loop, because ScreenToWorldPosition then inverts the
  // new Combined and not a stale inverse.
  c.InverseValid = 0;
  const float* a = GraphicsBase.Draw.DrawAreaF;
  const float xs[2] = {a[0], a[2]}, ys[2] = {a[1], a[3]};
  Vector3* p = c.FrustumCorners;
  // Bit 0 of i picks x from the left or right edge of the draw area, bit 1 picks y, and bit 2
  // picks depth 0 or 1. For example, i = 5 gives (a[2], a[1], 1).
  for (int i = 0; i < 8; ++i) ScreenToWorldPosition(&p[i], xs[i & 1], ys[(i >> 1) & 1], static_cast<float>(i >> 2));
  struct PlaneSpec {
    int point, a1, b1, a2, b2;  // normal = (p[a1] - p[b1]) x (p[a2] - p[b2])
  };
  // Each plane passes through one corner, and its normal is the cross of two edges leaving that
  // corner. Spec 0 uses p0, p4 and p2, all on the x = a[0] side. Spec 5 uses p4, p5 and p6, all at
  // depth 1.
  const PlaneSpec specs[6] = {{0, 4, 0, 2, 0}, {1, 3, 1, 5, 1}, {2, 6, 2, 3, 2},
                              {0, 1, 0, 4, 0}, {0, 2, 0, 1, 0}, {4, 5, 4, 6, 4}};
  for (int i = 0; i < 6; ++i) {
    Vector3 e1, e2, n;
    SubtractVector(&e1, &p[specs[i].a1], &p[specs[i].b1]);
    SubtractVector(&e2, &p[specs[i].a2], &p[specs[i].b2]);
    CrossProductVector(&n, &e1, &e2);
    CreatePlaneFromPointNormal(&c.FrustumPlanes[i], &p[specs[i].point], &n);
  }
  return 0;
}

Vector3* ScreenToWorldPosition(Vector3* out, float x, float y, float z) {
  CameraProjectionState& c = Cam();
  if (!c.InverseValid) {
    // If the inversion fails, InverseValid stays 0, the next call tries again, and this call uses
    // whatever CombinedInverse already holds.
    if (InvertMatrix(&c.CombinedInverse, &c.Combined) == 0) c.InverseValid = 1;
  }
  Vector3 in = {x, y, z};
  float w = 1.0f;
  TransformVector4(out, &w, &in, 1.0f, &c.CombinedInverse);
  // The homogeneous divide is skipped when w is 0, which leaves the point undivided.
  if (w != 0.0f) {
    out->x /= w;
    out->y /= w;
    out->z /= w;
  }
  return out;
}

int SetupCameraFor2D(int width, int height) {
  CameraProjectionState& c = Cam();
  c.AspectFactor = 1.0f;
  Matrix4 identity;
  SetMatrixIdentity(&identity);
  SetWorldTransform(&identity);
  float w = static_cast<float>(width), h = static_cast<float>(height);
  BuildViewportMatrix(&GraphicsBase.DrawAreaViewport, w / 2, h / 2, w, h);
  // A draw area that cannot be inverted, such as one of width 0, gets the identity as its inverse.
  if (InvertMatrix(&GraphicsBase.DrawAreaViewportInverse, &GraphicsBase.DrawAreaViewport) != 0)
    SetMatrixIdentity(&GraphicsBase.DrawAreaViewportInverse);
  SetCameraViewportCentre(w / 2, h / 2);
  // The camera sits where a 60-degree view shows exactly the target's height at depth 0.
  float d = static_cast<float>(height / 2) / 0.5773502588f;
  SetCameraLookAt(Vector3{w / 2, h / 2, -d}, Vector3{w / 2, h / 2, -d + 1.0f}, Vector3{0.0f, 1.0f, 0.0f});
  // The projection fields are set directly, and then a single rebuild sends them.
  c.ProjectionKind = 0;
  c.FieldOfView = kDefaultFieldOfView;
  c.Near = d * 0.1f;
  c.Far = d + 20000.0f;
  return RebuildProjectionMatrix();
}

// ---------------------------------------------------------------------------------------------------------------
// Lights

int EnableLighting(int flag) {
  // The flag is stored inverted, so a zeroed block means lighting is on.
  Lights().LightingOff = flag == 0 ? 1 : 0;
  SetDeviceLighting(flag != 0 ? 1 : 0);
  Lights().LightsChanged = 1;
  MarkDeviceStatesDirty();
  return 0;
}

int CreateLight() {
  LightState& s = Lights();
  // New lights go at the end of the used range. Holes are searched for only once the range reaches
  // kMaxLights.
  int slot = s.UsedRange;
  if (slot >= kMaxLights) {
    for (slot = 0; slot < kMaxLights && s.Lights[slot] != nullptr; ++slot) {
    }
    if (slot == kMaxLights) return -1;  // every slot holds a light
  }
  auto* light = static_cast<LightRecord*>(KV_ALLOC_ZEROED(sizeof(LightRecord)));
  if (light == nullptr) ExitOnFatalError("ライト用のメモリの確保に失敗しました");
  LightDescription& d = light->Light;
  for (int i = 0; i < 4; ++i) {
    d.Diffuse[i] = 1.0f;
    d.Specular[i] = 1.0f;
    d.Ambient[i] = 0.33f;
  }
  d.Range = 2000.0f;
  d.Falloff = 1.0f;
  d.Attenuation0 = 0.1f;
  d.Theta = 2.0f;
  d.Phi = 2.0f;
  light->DeviceIndex = -1;
  light->CheckId = s.NextCheckId;
  // The check id runs from 0 to 1022 and then wraps, which fits the 10 bits at 16..25. A slot that
  // is reused gets a new id, so old handles to it fail until the counter comes round again.
  s.NextCheckId = s.NextCheckId + 1 == 1023 ? 0 : s.NextCheckId + 1;
  // The handle packs the slot in bits 0..15, the check id in bits 16..25 and the type from bit 26.
  light->Handle = slot | (kLightHandleType << 26) | (light->CheckId << 16);
  s.Lights[slot] = light;
  ++s.LiveCount;
  // UsedRange grows only on an append. A filled hole already lies inside the range.
  if (slot == s.UsedRange) ++s.UsedRange;
  light->Enabled = 1;
  light->Changed = 1;
  s.LightsChanged = 1;
  MarkDeviceStatesDirty();
  return light->Handle;
}

int CreateDirectionalLight(Vector3 direction) {
  float length = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  // A zero direction has no length to divide by.
  if (!(length > 0.0f)) return -1;
  int handle = CreateLight();
  if (handle < 0) return -1;
  LightRecord* light = Lights().Lights[handle & 0xFFFF];
  // ApplyLights copies the description byte for byte into a K_D3DLIGHT9, so Type follows that
  // structure's numbering.
  light->Light.Type = 3;
  light->Light.Direction[0] = direction.x / length;
  light->Light.Direction[1] = direction.y / length;
  light->Light.Direction[2] = direction.z / length;
  return handle;
}

int DeleteLight(int handle) {
  LightState& s = Lights();
  // Five type bits are compared. A negative handle, which CreateLight returns on failure, is
  // rejected.
  if (handle < 0 || ((handle >> 26) & 0x1F) != kLightHandleType) return -1;
  int slot = handle & 0xFFFF;
  if (slot >= kMaxLights || s.Lights[slot] == nullptr || s.Lights[slot]->CheckId != ((handle >> 16) & 0x3FF))
    return -1;
  FreeMemory(s.Lights[slot]);
  s.Lights[slot] = nullptr;
  --s.LiveCount;
  // Freeing the top slot shrinks the range past any trailing holes. With slots 0 and 3 live,
  // deleting 3 drops UsedRange from 4 to 1.
  if (slot == s.UsedRange - 1) {
    if (s.LiveCount == 0) {
      s.UsedRange = 0;
    } else {
      while (s.UsedRange > 0 && s.Lights[s.UsedRange - 1] == nullptr) --s.UsedRange;
    }
  }
  s.LightsChanged = 1;
  MarkDeviceStatesDirty();
  return 0;
}

int DeleteAllLights() {
  LightState& s = Lights();
  for (int i = 0; i < s.UsedRange; ++i) {
    // The default light is skipped, so it survives.
    if (s.Lights[i] != nullptr && s.Lights[i]->Handle != s.DefaultLight) DeleteLight(s.Lights[i]->Handle);
  }
  return 0;
}

int ApplyLights() {
  LightState& s = Lights();
  // The lighting switch is sent on every call, even when nothing else changed.
  SetDeviceLighting(s.LightingOff == 0 ? 1 : 0);
  if (!s.LightsChanged && !s.DeviceReset) return 0;
  int number = 0;
  const int order[3] = {3, 2, 1};
  // Types are sent in the order 3, 2, 1 with contiguous device numbers from 0. A light left at
  // type 0 is never sent.
  for (int type : order) {
    for (int i = 0; i < s.UsedRange; ++i) {
      LightRecord* light = s.Lights[i];
      if (light == nullptr || !light->Enabled || light->Light.Type != type) continue;
      // Only the first kMaxEnabledLightList slots are recorded, but lights past that still reach
      // the device.
      if (number < kMaxEnabledLightList) s.EnabledSlots[number] = i;
      // A light is resent only when its number moved, it changed, or the device was reset.
      if (light->DeviceIndex != number || light->Changed || s.DeviceReset) {
        light->DeviceIndex = number;
        light->Changed = 0;
        K_D3DLIGHT9 d3d;
        std::memcpy(&d3d, &light->Light, sizeof d3d);
        SetLightAndEnable(number, 1, &d3d);
      }
      ++number;
    }
  }
  // Device lights past the new count are switched off.
  for (int n = number; n <= s.HighestDeviceIndex; ++n) SetDeviceLightEnable(n, 0);
  s.EnabledCount = number;
  s.HighestDeviceIndex = number - 1;
  s.LightsChanged = 0;
  s.DeviceReset = 0;
  MarkDeviceStatesDirty();
  UploadShadowMapLightMasks();
  return 0;
}

int Set3DDepthTest(int flag) {
  if (GraphicsBase.DepthTest3D != flag) {
    // Under hardware rendering, batched vertices are drawn with the old depth setting before it
    // changes.
    if (Screen.HardwareRendering != 0) FlushVertexBatch(0);
    GraphicsBase.DepthTest3D = flag;
    MarkDeviceStatesDirty();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Small settings and the defaults

int SetVerticalSyncWait(int flag) {
  GraphicsBase.VerticalSyncOff = flag == 0 ? 1 : 0;
  // Before graphics start, the start-up value follows as well.
  if (!Screen.GraphicsInitialised) GraphicsBase.VerticalSyncOffAtStart = GraphicsBase.VerticalSyncOff;
  return 0;
}

int GetVerticalSyncWait() { return GraphicsBase.VerticalSyncOff ? 0 : 1; }

int SetHalfSizeModeFlag(int flag) {
  Screen.HalfSizeMode = flag;
  return 0;
}

int GetDrawSamplingMode() { return GraphicsBase.Draw.SamplingMode; }

int ResetGraphicsBaseState() {
  GraphicsBaseState& b = GraphicsBase;
  // Settings that outlive a graphics restart: the restore function, vertical sync, the restore-source and
  // not-managed settings and every light.
  GraphicRestoreFunction restore = b.RestoreFunction;
  int vsync = b.VerticalSyncOff, vsyncStart = b.VerticalSyncOffAtStart;
  int keepNone = b.KeepNoRestoreSource, notManaged = b.NotManaged;
  static LightState savedLights;
  savedLights = b.Lights;
  // Everything is zeroed, including the camera and draw settings. That is why the values kept
  // above are put back and the defaults below are written afterwards.
  std::memset(&b, 0, sizeof(b));
  b.RestoreFunction = restore;
  b.VerticalSyncOff = vsync;
  b.VerticalSyncOffAtStart = vsyncStart;
  b.KeepNoRestoreSource = keepNone;
  b.NotManaged = notManaged;
  // Restoring the lights keeps the existing records and handles valid across the reset.
  b.Lights = savedLights;

  DrawSettings& d = b.Draw;
  d.BlendGraphic = -1;
  for (int i = 0; i < kSamplerCount; ++i) {
    d.TextureAddressU[i] = 3;
    d.TextureAddressV[i] = 3;
    d.TextureAddressW[i] = 3;
  }
  b.Vertex2DZ = 0.2f;
  b.DepthFunc2D = 4;
  b.DepthFunc3D = 4;
  b.FillMode = 3;
  b.MaxAnisotropy = 1;
  d.SamplingMode = 0;
  d.BlendMode = 0;
  d.AlphaTestMode = -1;
  SetMemImgDrawBlendMode(0, 0);
  b.Lights.LightsChanged = 1;
  b.DeviceStatesDirty = 1;
  b.CreateSettings.AlphaTest = 1;
  b.CreateSettings.ColorBitDepth = 0;
  GetImageLoadSettings()->useTransparentColor = 1;
  d.DrawBright = 0;  // differs from white, so that the setter stores and mirrors it
  SetDrawBrightness(255, 255, 255);
  d.FogMode = 3;
  SetFogColor(255, 255, 255);
  SetFogRange(0.0f, 1500.0f);
  b.MaskScreenRequest = 1;
  b.MaskDrawingActive = 0;
  b.Target.Targets[0] = kDrawTargetBackScreen;
  b.Target.SurfaceIndex[0] = 0;
  SelectDrawTarget(kDrawTargetFrontScreen);
  // The clip rectangle reads the target size after SelectDrawTarget has run, since the memset left
  // it at zero.
  SetDrawClipRect(0, 0, b.Target.TargetWidth, b.Target.TargetHeight);
  // The direction is normalised to about (0.577, -0.577, 0.577). The handle is -1 when every slot
  // is full.
  b.Lights.DefaultLight = CreateDirectionalLight(Vector3{1.0f, -1.0f, 1.0f});
  CameraProjectionState& c = b.Camera;
  c.Near = 10.0f;
  c.Far = 10000.0f;
  c.ProjectionKind = 0;
  c.AspectFactor = 1.0f;
  c.FieldOfView = kDefaultFieldOfView;
  c.OrthoHeight = 1.0f;
  // The projection is not rebuilt here. It stays identity until a projection setter runs.
  SetMatrixIdentity(&c.Projection);
  MaterialDescription& m = b.Lights.Material;
  b.Lights.MaterialChanged = 1;
  const float diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f}, specular[4] = {0.8f, 0.8f, 0.8f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    m.Diffuse[i] = diffuse[i];
    m.Specular[i] = specular[i];
    m.Ambient[i] = 0.0f;
    m.Emissive[i] = 0.0f;
  }
  m.Power = 20.0f;
  b.DeviceStatesDirty = 1;
  c.ViewportScale = 1.0f;
  return 0;
}
