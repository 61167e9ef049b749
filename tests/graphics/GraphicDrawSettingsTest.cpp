// Draw settings, screen colours, draw-target selection, the camera, projection and lights, and the defaults.
#include <cmath>

#include "GraphicsFixture.h"

namespace {

using DrawSettingsTest = GraphicsFixture;

// The cases run in order and share state: a refused mode (23 or -1) returns -1 and leaves both the
// engine and software states at what the case before it stored, 2 and 128, so reordering the table
// breaks the refusal rows. Parameters outside 0..255 are clamped, 300 to 255 and -5 to 0, and 22
// is still accepted.
TEST_F(DrawSettingsTest, BlendingClampsMirrorsAndRefusesUnknownModes) {
  struct Case {
    int mode, param, result, storedMode, storedParam;
  } cases[] = {{1, 300, 0, 1, 255}, {1, -5, 0, 1, 0}, {2, 128, 0, 2, 128}, {23, 10, -1, 2, 128},
               {-1, 10, -1, 2, 128}, {22, 0, 0, 22, 0}};
  for (const Case& c : cases) {
    // The trace key packs mode and parameter, so mode 23 with parameter 10 shows as 23010 and mode
    // -1 with parameter 10 as -990.
    SCOPED_TRACE(c.mode * 1000 + c.param);
    EXPECT_EQ(c.result, SetDrawBlending(c.mode, c.param));
    EXPECT_EQ(c.storedMode, GraphicsBase.Draw.BlendMode);
    EXPECT_EQ(c.storedParam, GraphicsBase.Draw.BlendParam);
    EXPECT_EQ(c.storedMode, g_MemImgDrawState.BlendMode);
    EXPECT_EQ(c.storedParam, g_MemImgDrawState.BlendParam);
  }
  // An unchanged call returns before anything is touched.
  GraphicsBase.DeviceStatesDirty = 0;
  // A sentinel the call would overwrite: the previous case already stored mode 22 with parameter
  // 0, so the repeated call must return early, leaving both 77 and the cleared dirty flag.
  g_MemImgDrawState.BlendParam = 77;
  EXPECT_EQ(0, SetDrawBlending(22, 0));
  EXPECT_EQ(77, g_MemImgDrawState.BlendParam);
  EXPECT_EQ(0, GraphicsBase.DeviceStatesDirty);
}

// Mode 0 gives opaque white whatever the parameter. Mode 1 puts the parameter in the top byte, 40
// being 0x28, and the brightness bytes 1, 2, 3 below it.
TEST_F(DrawSettingsTest, VertexDiffuseAlphaFollowsTheMode) {
  SetDrawBlending(0, 40);
  EXPECT_EQ(0xFFFFFFFFu, ComputeVertexDiffuseColor());
  SetDrawBlending(1, 40);
  SetDrawBrightness(1, 2, 3);
  EXPECT_EQ(0x28010203u, ComputeVertexDiffuseColor());
}

// Each channel is clamped to 0..255 and packed as 0xRRGGBB: 300 gives 0xFF, -1 gives 0x00 and 128
// gives 0x80, so 0xFF0080. The dirty flag is raised when brightness leaves plain white, but not
// between two tints.
TEST_F(DrawSettingsTest, BrightnessFogAndAlphaTestClamp) {
  GraphicsBase.DeviceStatesDirty = 0;
  EXPECT_EQ(0, SetDrawBrightness(300, -1, 128));
  EXPECT_EQ(0xFF0080u, GraphicsBase.Draw.DrawBright);
  EXPECT_EQ(0xFF0080u, g_MemImgDrawState.DrawBright);
  EXPECT_EQ(1, GraphicsBase.DeviceStatesDirty);  // white to a tint
  GraphicsBase.DeviceStatesDirty = 0;
  SetDrawBrightness(10, 10, 10);
  EXPECT_EQ(0, GraphicsBase.DeviceStatesDirty);  // tint to tint
  // The top byte of a packed brightness is dropped, so 0x12FFFFFF is stored as white.
  SetDrawBrightnessPacked(0x12FFFFFF);
  EXPECT_EQ(0xFFFFFFu, GraphicsBase.Draw.DrawBright);

  // Fog channels clamp like brightness and the alpha byte is 0xFF: 300, -20 and 7 give 0xFFFF0007.
  SetFogColor(300, -20, 7);
  EXPECT_EQ(0xFFFF0007u, GraphicsBase.Draw.FogColor);
  // The mode is kept as given, while the reference is clamped, 999 becoming 255.
  SetAlphaTestMode(5, 999);
  EXPECT_EQ(5, GraphicsBase.Draw.AlphaTestMode);
  EXPECT_EQ(255, GraphicsBase.Draw.AlphaTestRef);
}

// Swapped corners are ordered, out-of-range corners are clamped to the 640 x 480 target, and a
// zero width or height is stored as given but flagged empty. The raw arguments go into the saved
// area either way.
TEST_F(DrawSettingsTest, ClipRectOrdersClampsAndKeepsTheRawArguments) {
  struct Case {
    K_RECT in, out;
    int empty;
  } cases[] = {{{100, 80, 20, 10}, {20, 10, 100, 80}, 0},
               {{-50, -50, 1000, 1000}, {0, 0, 640, 480}, 0},
               {{10, 10, 10, 200}, {10, 10, 10, 200}, 1},
               {{5, 300, 600, 300}, {5, 300, 600, 300}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.left);
    ASSERT_EQ(0, SetDrawClipRect(c.in.left, c.in.top, c.in.right, c.in.bottom));
    const K_RECT& a = GraphicsBase.Draw.DrawArea;
    EXPECT_EQ((std::vector<int>{c.out.left, c.out.top, c.out.right, c.out.bottom}),
              (std::vector<int>{a.left, a.top, a.right, a.bottom}));
    EXPECT_EQ(c.empty, GraphicsBase.Draw.DrawAreaEmpty);
    EXPECT_EQ(c.in.left, Screen.SavedDrawArea.left);
    EXPECT_EQ(c.in.bottom, Screen.SavedDrawArea.bottom);
    EXPECT_EQ(a.right, g_MemImgDrawState.DrawArea.right);
    // Index 3 of the float copy of the area holds the bottom edge.
    EXPECT_FLOAT_EQ(static_cast<float>(a.bottom), GraphicsBase.Draw.DrawAreaF[3]);
  }
  // A target whose size no query knows: the raw arguments are saved, the area stays.
  GraphicsBase.Target.Targets[0] = -3;
  // With an unknown target size the call fails after saving its raw arguments, so the area keeps
  // left 5 from the last case.
  EXPECT_EQ(-1, SetDrawClipRect(1, 2, 3, 4));
  EXPECT_EQ(1, Screen.SavedDrawArea.left);
  EXPECT_EQ(5, GraphicsBase.Draw.DrawArea.left);
}

// At 16 bits the colour packs as 5-6-5: 128 grey gives red 16, green 32 and blue 16, that is
// 0x8000 + 0x400 + 0x10 = 0x8410. Unpacking gives 131, 129, 131, not the input, which matches
// scaling 16 of 31 and 32 of 63 to 255 with the fraction dropped.
TEST_F(DrawSettingsTest, PackAndUnpackOnBothDepths) {
  struct Case {
    int depth, r, g, b;
    unsigned packed;
    int ur, ug, ub;
  } cases[] = {{32, 255, 255, 255, 0xFFFFFFFFu, 255, 255, 255},
               {32, 1, 2, 3, 0xFF010203u, 1, 2, 3},
               {16, 255, 255, 255, 0xFFFFu, 255, 255, 255},
               {16, 128, 128, 128, 0x8410u, 131, 129, 131},
               {0, 0, 0, 0, 0x0000u, 0, 0, 0}};  // an unset depth counts as 16
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth * 1000 + c.r);
    Screen.ColorBitDepth = c.depth;
    EXPECT_EQ(c.packed, PackScreenColor(c.r, c.g, c.b));
    int r = -1, g = -1, b = -1;
    EXPECT_EQ(0, UnpackScreenColor(c.packed, &r, &g, &b));
    EXPECT_EQ((std::vector<int>{c.ur, c.ug, c.ub}), (std::vector<int>{r, g, b}));
  }
}

// The border position is clamped to 255, and the software blend image becomes the graphic's own
// store. The threshold table already holds what a fresh build for 255 and 64 produces, so the copy
// compares equal after the rebuild.
TEST_F(DrawSettingsTest, BlendGraphicSetsTheSoftwareImageAndThresholdTable) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int small = CreateEmptyGraphic(&cp, 8, 8, 0, 0, 0);
  int big = CreateEmptyGraphic(&cp, 32, 32, 0, 0, 0);
  ASSERT_GT(small, 0);
  ASSERT_GT(big, 0);
  // One past the last created handle names no graphic, and the failed call leaves the blend
  // graphic unset.
  EXPECT_EQ(-1, SetBlendGraphicWithBorder(big + 1, 10, 20));  // not a graphic
  EXPECT_EQ(-1, GraphicsBase.Draw.BlendGraphic);
  ASSERT_EQ(0, SetBlendGraphicWithBorder(small, 300, 64));
  EXPECT_EQ(255, GraphicsBase.Draw.BlendBorderPos);
  EXPECT_EQ(64, GraphicsBase.Draw.BlendBorderRange);
  EXPECT_EQ(&LookUpGraphicHandle(small, 0)->SoftImage, SoftwareBlendImage);
  K_BYTE expected[256];
  std::memcpy(expected, MemImgBlendImageAlphaTable, 256);
  SetMemImgBlendImageThreshold(255, 64);
  EXPECT_EQ(0, std::memcmp(expected, MemImgBlendImageAlphaTable, 256));

  // The size check passes for the blend graphic itself but fails for a larger graphic and for any
  // graphic once the blend graphic is deleted.
  EXPECT_EQ(0, CheckBlendGraphicSize(LookUpGraphicHandle(small, 0)));
  EXPECT_EQ(-1, CheckBlendGraphicSize(LookUpGraphicHandle(big, 0)));  // blend graphic smaller than the graphic
  DeleteGraphic(small, 0);
  EXPECT_EQ(-1, CheckBlendGraphicSize(LookUpGraphicHandle(big, 0)));  // blend graphic gone
  // Handle 0 clears the blend graphic, and the software blend image pointer goes with it.
  EXPECT_EQ(0, SetBlendGraphic(0, 0, 0));
  EXPECT_EQ(nullptr, SoftwareBlendImage);
  DeleteGraphic(big, 0);
}

// Selecting a target of the screen's 640 x 480 size keeps the clip area, while another size resets
// it to the whole target. Targets with alpha, ordinary graphics and unknown handles are refused
// without changing the selection.
TEST_F(DrawSettingsTest, DrawTargetSelectionAndItsDrawArea) {
  GraphicCreateParams cp;
  InitializeRenderTargetCreateParams(&cp, 32, 0);
  int a = CreateEmptyGraphic(&cp, 640, 480, 0, 0, 0);
  int b = CreateEmptyGraphic(&cp, 100, 50, 0, 0, 0);
  InitializeRenderTargetCreateParams(&cp, 32, 1);
  int withAlpha = CreateEmptyGraphic(&cp, 100, 50, 0, 0, 0);
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  cp.BlendGraphic = 1;
  int notTarget = CreateEmptyGraphic(&cp, 16, 16, 0, 0, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(withAlpha, 0);
  ASSERT_GT(notTarget, 0);

  SetDrawClipRect(10, 20, 30, 40);
  ASSERT_EQ(0, SelectDrawTarget(a));  // same size: the area stays
  EXPECT_EQ(10, GraphicsBase.Draw.DrawArea.left);
  EXPECT_EQ(&LookUpGraphicHandle(a, 0)->SoftImage, SoftwareDrawTarget);
  ASSERT_EQ(0, SelectDrawTarget(b));  // another size: the whole target
  EXPECT_EQ(100, GraphicsBase.Draw.DrawArea.right);
  EXPECT_EQ(0, GraphicsBase.Draw.DrawArea.left);
  EXPECT_EQ(100, GraphicsBase.Target.TargetWidth);

  // Refusals change nothing.
  EXPECT_EQ(-1, SelectDrawTarget(withAlpha));
  EXPECT_EQ(-1, SelectDrawTarget(notTarget));
  EXPECT_EQ(-1, SelectDrawTarget(12345));
  EXPECT_EQ(b, GetCurrentDrawTarget());
  EXPECT_EQ(100, GraphicsBase.Target.TargetWidth);
  EXPECT_EQ(&LookUpGraphicHandle(b, 0)->SoftImage, SoftwareDrawTarget);

  // Deleting the selected target leaves the front screen selected, whatever the device's target count.
  DeleteGraphic(b, 0);
  // Deleting the selected target falls back to the front screen, its software store and its 640
  // width.
  EXPECT_EQ(kDrawTargetFrontScreen, GetCurrentDrawTarget());
  EXPECT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget);
  EXPECT_EQ(640, GraphicsBase.Target.TargetWidth);

  EXPECT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  Screen.GraphicsInitialised = 0;
  // The front screen can only be selected once graphics are initialised, so the flag is restored
  // right after.
  EXPECT_EQ(-1, SelectDrawTarget(kDrawTargetFrontScreen));
  Screen.GraphicsInitialised = 1;
  EXPECT_EQ(-1, SetUserDepthBufferGraphic(a));  // software stores have no depth surface
  EXPECT_EQ(0, SetUserDepthBufferGraphic(-1));
  DeleteGraphic(a, 0);
  DeleteGraphic(withAlpha, 0);
  DeleteGraphic(notTarget, 0);
}

// ---- Camera and projection ------------------------------------------------------------------------------------

using CameraTest = GraphicsFixture;

// The default 2D camera sits at a distance d = 240 / 0.57735, about 415.7, in front of the depth-0
// plane. Near is d x 0.1, about 41.6, and far is d + 20000. Projecting the world point found under
// pixel (100, 50) therefore returns to that pixel at depth 0.
TEST_F(CameraTest, TwoDimensionalCameraMapsPixelsToThemselves) {
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  UpdateCameraDerivedState();
  // A point on the depth-0 plane of the 2D camera lies under its own pixel.
  Vector3 world;
  ScreenToWorldPosition(&world, 100.0f, 50.0f, 0.0f);
  Vector3 screen;
  float w = 0;
  // The point is transformed with w = 1, and the result is divided by the returned w to get pixel
  // coordinates.
  TransformVector4(&screen, &w, &world, 1.0f, &GraphicsBase.Camera.Combined);
  EXPECT_NEAR(100.0f, screen.x / w, 0.01f);
  EXPECT_NEAR(50.0f, screen.y / w, 0.01f);
  EXPECT_NEAR(0.0f, screen.z / w, 1e-4f);
  const CameraProjectionState& c = GraphicsBase.Camera;
  float d = 240 / 0.5773502588f;
  EXPECT_FLOAT_EQ(-d, c.Position.z);
  EXPECT_FLOAT_EQ(d * 0.1f, c.Near);
  EXPECT_FLOAT_EQ(d + 20000.0f, c.Far);
  // Frustum planes: each near corner lies on the near plane; the far plane faces the other way.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Vector3& p = c.FrustumCorners[i];
    const Float4& n = c.FrustumPlanes[4];
    // The plane distance is divided by 1000 so that a fixed tolerance covers the large
    // coordinates. Plane 4 is the near plane, and corners 0 to 3 are its corners.
    EXPECT_NEAR(0.0f, (n.x * p.x + n.y * p.y + n.z * p.z + n.w) / 1000.0f, 1e-3f);
  }
  // Corner 4 lies on the far side, so it cannot be on the near plane, and the two planes' z
  // normals have opposite signs.
  const Vector3& far = c.FrustumCorners[4];
  const Float4& nearPlane = c.FrustumPlanes[4];
  const Float4& farPlane = c.FrustumPlanes[5];
  float sideNear = nearPlane.x * far.x + nearPlane.y * far.y + nearPlane.z * far.z + nearPlane.w;
  EXPECT_NE(0.0f, sideNear);
  EXPECT_LT(nearPlane.z * farPlane.z, 0.0f);
}

// Looking down gives a vertical angle of +pi/2 and looking up gives -pi/2, and both use +z as up
// because +y would be parallel to the view. Looking along +x gives a horizontal angle of pi/2.
TEST_F(CameraTest, AnglesIncludingStraightUpAndDown) {
  struct Case {
    const char* name;
    Vector3 position, target, up;
    float horizontal, vertical;
  } cases[] = {
      {"straight down", {0, 10, 0}, {0, 0, 0}, {0, 0, 1}, 0.0f, 1.5707964f},
      {"straight up", {0, 0, 0}, {0, 10, 0}, {0, 0, 1}, 0.0f, -1.5707964f},
      {"forward", {0, 0, 0}, {0, 0, 10}, {0, 1, 0}, 0.0f, 0.0f},
      {"right", {0, 0, 0}, {10, 0, 0}, {0, 1, 0}, 1.5707964f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, SetCameraLookAt(c.position, c.target, c.up));
    EXPECT_NEAR(c.horizontal, GraphicsBase.Camera.HorizontalAngle, 1e-5f);
    EXPECT_NEAR(c.vertical, GraphicsBase.Camera.VerticalAngle, 1e-5f);
  }
}

// A view along +y with +y as up has no defined side vector, so the camera keeps its previous up
// and the view matrix stays free of NaN.
TEST_F(CameraTest, ViewParallelToUpKeepsThePreviousUp) {
  SetCameraLookAt(Vector3{0, 0, 0}, Vector3{0, 0, 10}, Vector3{0, 1, 0});
  Vector3 before = GraphicsBase.Camera.Up;
  ASSERT_EQ(0, SetCameraLookAt(Vector3{0, 0, 0}, Vector3{0, 10, 0}, Vector3{0, 1, 0}));
  EXPECT_FLOAT_EQ(before.x, GraphicsBase.Camera.Up.x);
  EXPECT_FLOAT_EQ(before.y, GraphicsBase.Camera.Up.y);
  EXPECT_FLOAT_EQ(before.z, GraphicsBase.Camera.Up.z);
  EXPECT_FALSE(std::isnan(GraphicsBase.ViewTransform.m[0][0]));
}

// The aspect is height over width, 480 / 640 = 0.75, times the factor, giving 1.5 with factor 2.
// The memcmp demands bit-identical matrices, so the expected one must be built with the same
// arguments.
TEST_F(CameraTest, ProjectionKindsAndAspect) {
  SelectDrawTarget(kDrawTargetBackScreen);
  SetProjectionNearFar(10.0f, 10000.0f);
  ASSERT_EQ(0, SelectPerspectiveProjection(kDefaultFieldOfView));
  Matrix4 expected;
  BuildPerspectiveMatrix(&expected, kDefaultFieldOfView, 10.0f, 10000.0f, 480.0f / 640.0f);
  EXPECT_EQ(0, std::memcmp(&expected, &GraphicsBase.ProjectionTransform, sizeof(expected)));
  SetProjectionAspectFactor(2.0f);
  BuildPerspectiveMatrix(&expected, kDefaultFieldOfView, 10.0f, 10000.0f, 480.0f / 640.0f * 2.0f);
  EXPECT_EQ(0, std::memcmp(&expected, &GraphicsBase.ProjectionTransform, sizeof(expected)));
  Matrix4 user{};
  for (int i = 0; i < 4; ++i) user.m[i][i] = static_cast<float>(i + 2);
  // The diagonal 2, 3, 4, 5 user matrix must survive later aspect changes untouched.
  SelectUserProjectionMatrix(&user);
  SetProjectionAspectFactor(5.0f);  // irrelevant for a user matrix
  EXPECT_EQ(0, std::memcmp(&user, &GraphicsBase.ProjectionTransform, sizeof(user)));
}

// ---- Lights and defaults --------------------------------------------------------------------------------------

using LightTest = GraphicsFixture;

// These are the values the fixture's reset leaves. Lights are found through the low 16 bits of
// their handle, and the default light's first two direction components are 1/sqrt(3) and
// -1/sqrt(3), about ±0.577.
TEST_F(LightTest, DefaultsAfterReset) {
  const GraphicsBaseState& b = GraphicsBase;
  EXPECT_EQ(-1, b.Draw.BlendGraphic);
  EXPECT_EQ(3, b.Draw.TextureAddressV[11]);
  EXPECT_EQ(-1, b.Draw.AlphaTestMode);
  EXPECT_EQ(0xFFFFFFu, b.Draw.DrawBright);
  EXPECT_EQ(0xFFFFFFFFu, b.Draw.FogColor);
  EXPECT_FLOAT_EQ(1500.0f, b.Draw.FogEnd);
  EXPECT_EQ(1, b.CreateSettings.AlphaTest);
  EXPECT_EQ(kDrawTargetFrontScreen, b.Target.Targets[0]);
  EXPECT_EQ(640, b.Draw.DrawArea.right);
  EXPECT_FLOAT_EQ(10.0f, b.Camera.Near);
  EXPECT_FLOAT_EQ(kDefaultFieldOfView, b.Camera.FieldOfView);
  EXPECT_FLOAT_EQ(20.0f, b.Lights.Material.Power);
  EXPECT_EQ(1, GetImageLoadSettings()->useTransparentColor);
  const LightRecord* light = b.Lights.Lights[b.Lights.DefaultLight & 0xFFFF];
  ASSERT_NE(nullptr, light);
  EXPECT_EQ(3, light->Light.Type);
  const float n = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(n, light->Light.Direction[0], 1e-6f);
  EXPECT_NEAR(-n, light->Light.Direction[1], 1e-6f);
  GraphicCreateParams current;
  GetCurrentGraphicCreateParams(&current);
  EXPECT_EQ(1, current.ManagedPool);
  EXPECT_EQ(1, current.DepthBuffer);
  EXPECT_EQ(0, current.TransparentColor);
}

// A reset keeps the restore function, the vertical-sync wait, KeepNoRestoreSource and NotManaged,
// and clears NoDepthBuffer. The light count is taken with the default and the extra light alive.
// The reset must bring it back to that count with a new default beside the surviving extra one.
TEST_F(LightTest, ResetKeepsItsKeepList) {
  auto restore = []() {};
  // A captureless lambda converts to a plain function pointer, so it can be compared after the
  // reset.
  GraphicsBase.RestoreFunction = restore;
  SetVerticalSyncWait(0);
  GraphicsBase.KeepNoRestoreSource = 1;
  GraphicsBase.NotManaged = 1;
  GraphicsBase.NoDepthBuffer = 1;  // not on the keep-list
  int extra = CreateLight();
  const int live = GraphicsBase.Lights.LiveCount;
  DeleteLight(GraphicsBase.Lights.DefaultLight);
  ASSERT_EQ(0, ResetGraphicsBaseState());
  EXPECT_EQ(restore, GraphicsBase.RestoreFunction);
  EXPECT_EQ(0, GetVerticalSyncWait());
  EXPECT_EQ(1, GraphicsBase.KeepNoRestoreSource);
  EXPECT_EQ(1, GraphicsBase.NotManaged);
  EXPECT_EQ(0, GraphicsBase.NoDepthBuffer);
  EXPECT_EQ(live, GraphicsBase.Lights.LiveCount);  // the extra light survived; a new default replaced the old
  EXPECT_NE(nullptr, GraphicsBase.Lights.Lights[extra & 0xFFFF]);
  DeleteLight(extra);
}

// The handle layout is: type in bits 26-30, a 10-bit check ID in bits 16-25 and the slot in the
// low 16 bits. The default light holds slot 0, so the first new light lands in slot 1, and each
// creation raises the check ID by one.
TEST_F(LightTest, SlotsCheckIdsUsedRangeAndRefusals) {
  const int def = GraphicsBase.Lights.DefaultLight;
  int a = CreateLight(), b = CreateLight(), c = CreateLight();
  EXPECT_EQ(kLightHandleType, (a >> 26) & 0x1F);
  EXPECT_EQ(1, a & 0xFFFF);
  EXPECT_EQ(((a >> 16) & 0x3FF) + 1, (b >> 16) & 0x3FF);
  // The used range counts slots 0 to 3, the default light plus three more.
  EXPECT_EQ(4, GraphicsBase.Lights.UsedRange);
  EXPECT_EQ(0, DeleteLight(b));
  EXPECT_EQ(-1, DeleteLight(b));  // stale
  EXPECT_EQ(-1, DeleteLight(c + (1 << 16)));  // another check ID
  EXPECT_EQ(-1, DeleteLight(-5));
  // Clearing the type bits with 0x7C000000 and putting in type 10 gives a handle with the right
  // slot and check ID but the wrong type.
  EXPECT_EQ(-1, DeleteLight((c & ~0x7C000000) | (10 << 26)));  // another type
  EXPECT_EQ(0, DeleteLight(c));  // the highest slot: the range shrinks past the empty slot below
  EXPECT_EQ(2, GraphicsBase.Lights.UsedRange);
  // A zero direction is refused.
  EXPECT_EQ(-1, CreateDirectionalLight(Vector3{0, 0, 0}));
  EXPECT_EQ(0, DeleteAllLights());
  // Deleting all lights leaves only the default light.
  EXPECT_EQ(1, GraphicsBase.Lights.LiveCount);
  EXPECT_NE(nullptr, GraphicsBase.Lights.Lights[def & 0xFFFF]);
  EXPECT_EQ(0, DeleteLight(def));
  EXPECT_EQ(0, GraphicsBase.Lights.UsedRange);
  // The default handle is stale after deleting it, so it is marked unset.
  GraphicsBase.Lights.DefaultLight = -1;
  (void)a;
}

// The default light takes one slot, so kMaxLights - 1 creations fill the table. handles[10] sits
// in slot 11, which the next creation reuses as the first empty slot.
TEST_F(LightTest, The4097thLightIsRefusedAndFreedSlotsAreReused) {
  std::vector<int> handles;
  for (int i = 1; i < kMaxLights; ++i) handles.push_back(CreateLight());
  EXPECT_EQ(kMaxLights, GraphicsBase.Lights.LiveCount);
  EXPECT_EQ(-1, CreateLight());
  EXPECT_EQ(-1, CreateDirectionalLight(Vector3{1, 0, 0}));
  DeleteLight(handles[10]);
  int again = CreateLight();
  EXPECT_EQ(11, again & 0xFFFF);  // the first empty slot once the range is full
  for (int h : handles) DeleteLight(h);
  DeleteLight(again);
}

// Device indices go to directional lights first, in slot order, so the default light comes before
// dir, then spot lights (type 2), then point lights (type 1). Applying them clears the changed
// flag and counts all four as enabled.
TEST_F(LightTest, ApplyNumbersDirectionalThenSpotThenPoint) {
  int point = CreateLight();
  int spot = CreateLight();
  int dir = CreateDirectionalLight(Vector3{0, -1, 0});
  GraphicsBase.Lights.Lights[point & 0xFFFF]->Light.Type = 1;
  GraphicsBase.Lights.Lights[spot & 0xFFFF]->Light.Type = 2;
  ASSERT_EQ(0, ApplyLights());
  auto index = [](int h) { return GraphicsBase.Lights.Lights[h & 0xFFFF]->DeviceIndex; };
  EXPECT_EQ(0, index(GraphicsBase.Lights.DefaultLight));
  EXPECT_EQ(1, index(dir));
  EXPECT_EQ(2, index(spot));
  EXPECT_EQ(3, index(point));
  EXPECT_EQ(4, GraphicsBase.Lights.EnabledCount);
  EXPECT_EQ(0, GraphicsBase.Lights.LightsChanged);
  DeleteLight(point);
  DeleteLight(spot);
  DeleteLight(dir);
}

}  // namespace
