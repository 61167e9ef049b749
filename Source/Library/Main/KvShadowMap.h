// Shadow maps: depth pictures rendered from a light's point of view, with the light's basis and a projection fitted
// to a set of area points, bound as textures by 3D drawing through three slots whose matrices and factors go to
// the fixed shader constants. Device only: software rendering has no shadow map.
#pragma once

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvMath.h"

struct K_IDirect3DTexture9;
struct K_IDirect3DSurface9;

inline constexpr int kShadowMapHandleType = 18;
inline constexpr int kShadowMapHandleLimit = 8192;
inline constexpr int kShadowMapSlotCount = 3;

struct ShadowMapHandleRecord {
  HandleRecordHeader Header;
  int* DeletedFlag;  // receives 1 when the handle is deleted; NULL for none
  int HighPrecision;
  int BitDepth;       // 16, or anything else for 32
  int TextureFormat;  // entries of the device's texture-format and depth-format tables
  int DepthFormat;
  int UseFirstPointSet;       // which of the two point sets bounds the light projection
  Vector3 AreaPoints[2][8];   // corner points of the drawing area
  int Width, Height;          // -1 until set
  int Drawing;                // drawing into this map is in progress
  Matrix4 View, Projection, ViewProjection;  // light view, orthographic light projection, their product
  float Bias;
  int BlurStrength;
  float Bias2;
  // What the end of drawing restores.
  int SavedTargets[kRenderTargetCount];
  int SavedSurfaceIndex[kRenderTargetCount];
  int SavedMaskRequest;
  CameraProjectionState SavedCamera;
  Matrix4 SavedView, SavedProjection;
  float LightDirection[3];  // as given, not normalised
  Matrix4 LightRotation;    // columns: the light's right, up and direction
  K_IDirect3DTexture9* Texture;
  K_IDirect3DSurface9* TextureSurface;
  K_IDirect3DSurface9* DepthSurface;
};

struct ShadowMapDrawState {
  int Slots[kShadowMapSlotCount];  // handles used by 3D drawing, 0 = empty
  int InProgress;                  // drawing into a shadow map
  int Handle;                      // the map being drawn
};

extern ShadowMapDrawState ShadowMaps;

int SetShadowMapLightDirection(int handle, float x, float y, float z);  // 0, -1 (also for a zero vector)
int UpdateShadowMapProjection(ShadowMapHandleRecord* record);         // 0
int CreateShadowMapTextures(ShadowMapHandleRecord* record, int onLoaderThread);  // 0, -1
int EndShadowMapDrawing();                                            // 0, -1 when none is in progress
int UploadShadowMapMatrices();                                        // the constant write's result
int UploadShadowMapLightMasks();                                      // the constant write's result
int IsShadowMapHandle(int handle);                                    // 1 for a live shadow map
int QueryShadowMapSize(int handle, int* width, int* height);          // 0, -1
ShadowMapHandleRecord* LookUpShadowMap(int handle);                   // a live, loaded shadow map, or NULL
K_IDirect3DTexture9* ShadowMapTexture(int handle);                    // its texture, or NULL
// While a shadow map is being drawn: its surface and depth surface, which drawing targets; else NULL.
K_IDirect3DSurface9* ShadowMapDrawSurface();
K_IDirect3DSurface9* ShadowMapDrawDepthSurface();
void ReleaseShadowMapObjects();   // every map's device objects (device loss, re-creation); records kept
void RecreateShadowMapObjects();  // made again for every map, settings kept

// The engine's own way to make and use a shadow map (no public call makes one): a map of width x height (1 up to
// the largest texture), bit depth 16 or 32 and precision; its area points, bias and blur; a slot; drawing into it.
int CreateShadowMap(int width, int height, int bitDepth, int highPrecision);  // handle, -1
int SetShadowMapAreaPoints(int handle, int set, const Vector3* points);      // 8 points; 0, -1
int SelectShadowMapPointSet(int handle, int useFirst);                       // 0, -1
int SetShadowMapBias(int handle, float bias, float bias2);                   // 0, -1
int SetShadowMapBlur(int handle, int strength);                              // 0, -1 for a negative strength
int SetShadowMapSlot(int slot, int handle);                                  // handle 0 empties; 0, -1
int BeginShadowMapDrawing(int handle);                                       // 0, -1
