// The graphics base: the one global block the graphics layer shares (screen settings, draw target, draw
// settings, creation settings, transforms, camera, projection and lights), the graphic records and their image
// stores, texture tiling and draw pieces, and the draw-setting calls.
//
// In this build every image store is a software memory image; the tile grid and the draw pieces are computed
// for the device limits in GraphicDeviceLimits so that the hardware path can use them when its device exists.
#pragma once

#include <cstdint>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvHandle.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvPixelFormat.h"
#include "Platform/Gdi/KGdi.h"
#include "Platform/KTypes.h"

// ---------------------------------------------------------------------------------------------------------------
// Limits

inline constexpr int kGraphicHandleType = 1;
inline constexpr int kGraphicHandleLimit = 32768;
inline constexpr int kGraphicInlineDrawPieces = 4;    // room in a record as created
inline constexpr int kMaxTilesPerSide = 32;           // tile lengths one side may be cut into
inline constexpr int kMaxTilesPerGrid = 256;          // tiles of one image store
inline constexpr int kTextureFormatCount = 25;        // internal texture formats 0..24
inline constexpr int kBlendModeCount = 23;            // blend modes 0..22
inline constexpr int kSamplerCount = 12;
inline constexpr int kRenderTargetCount = 16;
inline constexpr int kMaxLights = 4096;
inline constexpr int kMaxEnabledLightList = 256;
inline constexpr int kLightHandleType = 11;
inline constexpr int kWorkTargetLevels = 16;          // work draw-target sizes 1 .. 32768
inline constexpr float kDefaultFieldOfView = 1.0471976f;  // 60 degrees

// Screen values that stand where a graphic handle is expected.
inline constexpr int kDrawTargetBackScreen = -2;
inline constexpr int kDrawTargetFrontScreen = -4;

// ---------------------------------------------------------------------------------------------------------------
// Records

// The 17 texture-creation bytes of an image store.
struct TextureCreateParams {
  std::uint8_t Hardware;
  std::uint8_t CubeMap;
  std::uint8_t AlphaChannel;
  std::uint8_t DrawTarget;
  std::uint8_t Software;
  std::uint8_t ManagedPool;
  std::uint8_t BlockCompression;  // 0, or 1..5 for DXT1..DXT5
  std::uint8_t MipLevels;
  std::uint8_t AlphaTest;
  std::uint8_t FloatingPoint;
  std::uint8_t ColorBitDepth;
  std::uint8_t ChannelKind;       // 0 four channels, 1 one, 2 two
  std::uint8_t ChannelBitDepth;   // 0 = the colour bit depth
  std::uint8_t BlendGraphic;
  std::uint8_t Palette;
  std::uint8_t MultisampleCount;
  std::uint8_t MultisampleQuality;
};

// The creation settings of one graphic.
struct GraphicCreateParams {
  int TransparentColor;  // 0x00RRGGBB
  int ColorBitDepth;     // 0 choose, 16, 32
  int ChannelBitDepth;   // draw targets: 0, 8, 16, 32
  int AlphaTest;
  int AlphaChannel;
  int CubeMap;
  int BlendGraphic;
  int ManagedPool;
  int DrawTarget;
  int DrawTargetAlpha;
  int DrawTargetFloat;
  int DepthBuffer;
  int ChannelKind;
  int DepthBitDepth;
  int MultisampleCount;
  int MultisampleQuality;
  int MipSetting;   // -1 full chain, 0 or n levels (0 counts as 1)
  int MaxTileSize;  // 0 = the device maximum
  int Initialized;  // set by the initialisers; nothing reads it
};

// A creation-settings record of one load, with its three load fields.
struct GraphicCreateLoadParams {
  GraphicCreateParams Create;
  int NoKeyToAlpha;
  int EdgeFill;
  int KeyFromCorner;
};

// One texture of a store's tile grid. The device objects stay empty until a device exists.
struct GraphicTextureTile {
  void* Texture;
  void* Surfaces[6];
  void* MultisampleSurface;
  void* DepthSurface;
  int X, Y;
  int UsedWidth, UsedHeight;
  int TextureWidth, TextureHeight;
};

// The pixel store shared by a graphic and every graphic derived from it.
struct GraphicImageStore {
  int RefCount;
  int FormatIndex;  // hardware 0..24; software 27..30
  TextureCreateParams Params;
  std::uint32_t TransparentColor;
  int Width, Height;
  int DepthBufferFlag;
  int DepthFormatIndex;
  int MipLevelCount;             // hardware stores
  int TileCount;                 // hardware stores
  GraphicTextureTile* Tiles;     // hardware stores: TileCount tiles in the same allocation
  MEMIMG Image;                  // software stores
};

struct GraphicDrawPieceCorner {
  float X, Y, U, V;
};

// One texture tile's part of a graphic.
struct GraphicDrawPiece {
  int DestX, DestY;
  int SourceX, SourceY;
  int Width, Height;
  GraphicDrawPieceCorner Corners[4];  // top-left, top-right, bottom-left, bottom-right
  std::uint8_t CornerFlags[4];        // 1 on or above the bottom-left to top-right diagonal
  GraphicTextureTile* Tile;
};

struct GraphicRestoreSource;

// The record behind a graphic handle. The draw pieces follow the fixed fields; a graphic that needs more than
// kGraphicInlineDrawPieces gets its record enlarged (and possibly moved) by ResizeHandleRecord.
struct GraphicHandleRecord {
  HandleRecordHeader Header;
  int* DeletedFlagTarget;
  int MovieHandle;
  GraphicRestoreSource* RestoreSource;
  int RestoreX, RestoreY;
  GraphicImageStore* Store;
  int StoreX, StoreY;
  int Width, Height;
  int DeleteOnDeviceLoss;
  int DrawPieceCount;  // hardware stores
  MEMIMG SoftImage;    // software stores: the view of this graphic's rectangle of the store's image
  GraphicDrawPiece Pieces[kGraphicInlineDrawPieces];
};

inline constexpr int GraphicRecordSize(int pieceCount) {
  int extra = pieceCount > kGraphicInlineDrawPieces ? pieceCount - kGraphicInlineDrawPieces : 0;
  return static_cast<int>(sizeof(GraphicHandleRecord) + sizeof(GraphicDrawPiece) * extra);
}

// What the texture code needs to know of the device; a later device start-up fills it from the device.
struct GraphicDeviceLimits {
  int MaxTextureWidth;   // 0 counts as 256
  int MaxTextureHeight;  // 0 counts as 256
  int PowerOfTwoOnly;    // textures must have power-of-two sides
  int ConditionalNonPowerOfTwo;  // non-power-of-two textures allowed with restrictions
  int SquareOnly;        // textures must be square
};

// Draw settings of every draw call.
struct DrawSettings {
  K_RECT DrawArea;
  float DrawAreaF[4];
  int TextureAddressU[kSamplerCount];
  int TextureAddressV[kSamplerCount];
  int TextureAddressW[kSamplerCount];
  int FogOn;
  int FogMode;
  std::uint32_t FogColor;
  float FogStart, FogEnd;
  int SamplingMode;
  int DestinationCopy;
  int BlendMode;
  int BlendParam;
  int BlendGraphic;
  int BlendBorderPos, BlendBorderRange;
  int AlphaTestMode;
  int AlphaTestRef;
  std::uint32_t DrawBright;
  int DrawAreaEmpty;
};

struct ScreenSettings {
  int GraphicsInitialised;
  int ScreenWidth, ScreenHeight;
  int WindowWidth, WindowHeight;
  int ColorBitDepth;  // 0 means 16
  int RefreshRate;
  K_RECT SavedDrawArea;  // raw arguments of the last SetDrawClipRect
  int ClearColorSet;
  int ClearR, ClearG, ClearB;
  int HardwareRendering;
  int SoftwareOnlyRequest;
  int Emulate320x240;
  int HalfSizeMode;
};

struct DrawTargetState {
  int Targets[kRenderTargetCount];  // [0] the current target (screen value or graphic), [1..15] further ones
  int SurfaceIndex[kRenderTargetCount];
  int UserDepthGraphic;
  int TargetWidth, TargetHeight;
};

struct CameraProjectionState {
  int TargetWidth, TargetHeight;
  float ViewportScale;
  int ProjectionKind;  // 0 perspective, 1 orthographic, 2 user matrix
  float Near, Far;
  float AspectFactor;
  float FieldOfView;
  float OrthoHeight;
  Matrix4 Projection;
  Vector3 Position, Target, Up;
  float HorizontalAngle, VerticalAngle, TwistAngle;
  Matrix4 View;
  float ScreenCentreX, ScreenCentreY;
  // Derived, recomputed lazily.
  int UpToDate;
  Matrix4 Combined;  // world x view x projection x viewport
  Matrix4 CombinedInverse;
  int InverseValid;
  Matrix4 ViewProjectionViewport;
  Matrix4 Orientation;
  Vector3 FrustumCorners[8];
  Float4 FrustumPlanes[6];
};

struct LightDescription {
  int Type;  // 1 point, 2 spot, 3 directional
  float Diffuse[4], Specular[4], Ambient[4];
  float Position[3], Direction[3];
  float Range, Falloff, Attenuation0, Attenuation1, Attenuation2, Theta, Phi;
};

struct LightRecord {
  int CheckId;
  int Handle;
  LightDescription Light;
  int DeviceIndex;
  int Enabled;
  int Changed;
  int Reserved[3];
};

struct MaterialDescription {
  float Diffuse[4], Ambient[4], Specular[4], Emissive[4];
  float Power;
};

struct LightState {
  int LightingOff;
  int MaterialChanged;
  MaterialDescription Material;
  LightRecord* Lights[kMaxLights];
  int LiveCount;
  int UsedRange;
  int NextCheckId;
  int EnabledCount;
  int HighestDeviceIndex;
  int EnabledSlots[kMaxEnabledLightList];
  int LightsChanged;
  int DeviceReset;
  int DefaultLight;
};

using GraphicRestoreFunction = void (*)();

// The one global block of the graphics layer.
struct GraphicsBaseState {
  GraphicRestoreFunction RestoreFunction;
  DrawTargetState Target;
  DrawSettings Draw;
  // Current creation settings (managed pool and depth buffer kept as their negations).
  GraphicCreateParams CreateSettings;
  int NotManaged;
  int NoDepthBuffer;
  int NoKeyToAlpha, EdgeFill, KeyFromCorner;
  int KeepNoRestoreSource;
  Matrix4 World, ViewTransform, ProjectionTransform, ViewportTransform;
  Matrix4 DrawAreaViewport, DrawAreaViewportInverse;
  CameraProjectionState Camera;
  LightState Lights;
  int VerticalSyncOff, VerticalSyncOffAtStart;
  float Vertex2DZ;
  int DepthTest2D, DepthWrite2D, DepthFunc2D;
  int DepthTest3D, DepthWrite3D, DepthFunc3D;
  int FillMode;
  int MaxAnisotropy;
  int DeviceStatesDirty;
  int MaskScreenRequest;
  int MaskDrawingActive;
  int AsyncLoadingEnabled;
  int WorkTargets[2][kWorkTargetLevels][2];  // [floating-point kind][size level][slot]
};

extern GraphicsBaseState GraphicsBase;
extern ScreenSettings Screen;
extern GraphicDeviceLimits GraphicLimits;
extern MEMIMG* SoftwareDrawTarget;
extern MEMIMG* SoftwareBlendImage;
extern MEMIMG SoftwarePrimaryScreen;

// ---------------------------------------------------------------------------------------------------------------
// Draw settings

int SetDrawBlending(int mode, int parameter);   // -1 keeps the old mode for a mode outside 0..22
int SetAlphaTestMode(int mode, int reference);
int SetDrawBrightness(int red, int green, int blue);
int SetDrawBrightnessPacked(std::uint32_t rgb);
int SetDrawSamplingMode(int mode);
int SetFogMode(int mode);
int SetFogColor(int red, int green, int blue);  // each clamped to 0..255
int SetFogRange(float start, float end);
int SetBlendGraphicParams(int graphic, int type, const int* params);  // 0; -1 not a loaded graphic
int SetBlendGraphic(int graphic, int type, ...);
int SetBlendGraphicWithBorder(int graphic, int borderPos, int borderRange);
int SetDrawClipRect(int left, int top, int right, int bottom);  // 0; -1 when the target's size is unknown
unsigned int PackScreenColor(int red, int green, int blue);
int UnpackScreenColor(unsigned int color, int* red, int* green, int* blue);
float* MakeFloatColor(float* out, float red, float green, float blue, float alpha);  // out[4]
std::uint32_t ComputeVertexDiffuseColor();
int CheckBlendGraphicSize(const GraphicHandleRecord* record);  // 0, -1 blend graphic gone or too small

// ---------------------------------------------------------------------------------------------------------------
// Screen settings, draw targets and transforms

int QueryColorBitDepth();  // 16 when unset
int SetClearColor(int red, int green, int blue);
int SelectDrawTarget(int target);
int SetUserDepthBufferGraphic(int graphic);
int GetCurrentDrawTarget();
int SetWorldTransform(const Matrix4* matrix);
int SetViewTransform(const Matrix4* matrix);
int SetProjectionTransform(const Matrix4* matrix);
int SetViewportTransform(const Matrix4* matrix);

// ---------------------------------------------------------------------------------------------------------------
// Textures and image stores

int FillTextureCreateParams(const GraphicCreateParams* createParams, TextureCreateParams* out, int width,
                            int height, int alpha, int palette, int blockKind, int mipLevels);  // 0
int ChooseTextureFormat(const TextureCreateParams* params);  // internal format index 0..24
int SplitIntoTextureTiles(int length, int maxOverride, int* out,
                          int notDrawTarget);  // tile count; -1 beyond kMaxTilesPerSide
int BuildTextureTileGrid(const TextureCreateParams* params, int maxOverride, int width, int height,
                         GraphicTextureTile* tiles);  // tile count (room for kMaxTilesPerGrid); -1 too many
int ComputeGraphicDrawPieces(const GraphicImageStore* store, int storeX, int storeY, int width, int height,
                             GraphicDrawPiece* pieces, int capacity);  // pieces needed (written up to capacity)
const PixelFormatInfo* GetColorDataForTextureFormat(int index);  // NULL beyond 24
const PixelFormatInfo* GetColorDataForTextureParams(int alpha, int alphaTest, int is32Bit, int drawTarget);

// ---------------------------------------------------------------------------------------------------------------
// Camera, projection, lights and defaults

int SetProjectionNearFar(float nearZ, float farZ);
int SelectPerspectiveProjection(float fieldOfView);
int SelectUserProjectionMatrix(const Matrix4* matrix);
int SetProjectionAspectFactor(float factor);
int RebuildProjectionMatrix();
int SetCameraLookAt(Vector3 position, Vector3 target, Vector3 up);
int SetCameraViewportCentre(float x, float y);
int UpdateCameraAngles();
int UpdateCameraDerivedState();
Vector3* ScreenToWorldPosition(Vector3* out, float x, float y, float z);
int EnableLighting(int flag);
int CreateLight();                       // handle, -1 when every slot is taken
int CreateDirectionalLight(Vector3 direction);  // handle, -1 for a zero direction or no slot
int DeleteLight(int handle);
int DeleteAllLights();
int ApplyLights();
int Set3DDepthTest(int flag);
int SetVerticalSyncWait(int flag);
int GetVerticalSyncWait();
int SetHalfSizeModeFlag(int flag);
int GetDrawSamplingMode();
int ResetGraphicsBaseState();

// ---------------------------------------------------------------------------------------------------------------
// Graphic handles

int InitializeGraphicRecord(HandleRecordHeader* record);  // create callback of handle type 1
int TerminateGraphicRecord(HandleRecordHeader* record);   // delete callback of handle type 1
int AddGraphicHandle();
GraphicHandleRecord* LookUpGraphicHandle(int handle, int allowLoading);
int IsGraphicHandleValid(int handle);
int SetGraphicDeletedFlagTarget(int handle, int* target);
int SetGraphicDeleteOnDeviceLoss(int handle, int flag);
int DeleteGraphicsMarkedForDeviceLoss();
int QueryGraphicSize(int handle, int* width, int* height);
int QueryGraphicTextureSize(int handle, int* width, int* height);
int IsGraphicMultisampled(int handle);
int DeriveGraphic(int x, int y, int width, int height, int source);
int DeriveGraphicAllowLoading(int x, int y, int width, int height, int source, int allowLoading);
int DeriveGraphicIntoHandle(int target, int x, int y, int width, int height, int source, int allowLoading);
int DeriveGraphicRecord(int source, int target, int x, int y, int width, int height, int allowLoading);
int DrawGraphicPartF(float x, float y, int sourceX, int sourceY, int width, int height, int handle, int transparent,
                     int turned);  // the draw's result; -1 for an empty rectangle
int DrawGraphicPartStretchedF(float x1, float y1, float x2, float y2, int sourceX, int sourceY, int width,
                              int height, int handle, int transparent);
int GetWorkRenderTargetGraphic(int kind, int width, int height, int slot);  // -1 kind/slot outside 0-1, too big

// Image stores and transfers
GraphicImageStore* AllocateGraphicImageStore(int tileCount);  // zeroed, one reference; NULL without memory
int CreateGraphicImage(const GraphicCreateParams* createParams, int handle, int width, int height, int reserved,
                       int alpha, int palette, int blockKind, int mipLevels, int onLoaderThread);
int BuildGraphicDrawPieces(int handle, int allowLoading);
int DescribeBitmapAsBaseImage(const PixelFormatInfo* format, K_HBITMAP bitmap, BaseImage* out);  // 0 / -1
int TransferImageToGraphic(const BaseImage* image, int reserved, int handle, const PixelFormatInfo* gdiFormat,
                           K_HBITMAP bitmap, K_HBITMAP alphaBitmap, const K_RECT* sourceRect, int destX, int destY,
                           int useBitmaps, const BaseImage* alphaImage, int blendGraphic, int keyToAlpha,
                           int storeCoordinates, int onLoaderThread);
int TransferImageToWholeGraphic(const PixelFormatInfo* gdiFormat, K_HBITMAP bitmap, K_HBITMAP alphaBitmap,
                                int useBitmaps, const BaseImage* image, const BaseImage* alphaImage,
                                int x, int y, int handle, int keyToAlpha, int onLoaderThread);
int CopyImageIntoGraphicRect(const PixelFormatInfo* gdiFormat, K_HBITMAP bitmap, K_HBITMAP alphaBitmap,
                             int useBitmaps, const BaseImage* image, const BaseImage* alphaImage,
                             const K_RECT* sourceRect, int destX, int destY, int handle);

// ---------------------------------------------------------------------------------------------------------------
// Loading and creation

// One load request.
struct GraphicLoadParams {
  ImageLoadParams Image;
  int MovieSettings[2];
  GraphicCreateLoadParams Create;
  int KeepNoRestoreSource;
  int Reload;
  int Handle;
  int Reserved;
  const char* FileName;
  const void* Memory;
  int MemorySize;
  const void* AlphaMemory;
  int AlphaMemorySize;
  const K_BITMAPINFO* Dib;
  const void* DibBits;
  const K_BITMAPINFO* AlphaDib;
  const void* AlphaDibBits;
  const ::BaseImage* BaseImage;
  const ::BaseImage* AlphaBaseImage;
  int Reserved2[6];
  int ReservedFlag;
  int Mirror;
  int MovieOption;
};

int EnableAsyncLoading(int on);
int IsAsyncLoadingEnabled();
int* CopyLoadSettingPair(int* out);  // out[2]; both 0
int InitializeGraphicCreateParams(GraphicCreateParams* params, int bitDepth, int alpha, int alphaTest);
int InitializeRenderTargetCreateParams(GraphicCreateParams* params, int bitDepth, int alpha);
int GetCurrentGraphicCreateParams(GraphicCreateParams* params);
int InitializeGraphicLoadParams(GraphicLoadParams* params);
int LoadGraphicWithParams(GraphicLoadParams* params, int async, int onLoaderThread);
// The step of LoadGraphicCore that gets the colour image and, when there is one, the alpha image: from the file
// (with its "_a" companion) or memory through the image chain, or the caller's images (copies when mirrored).
// *ownsImages: the images were loaded here. 0, -1 when no colour image could be had.
int LoadGraphicSourceImages(GraphicLoadParams* params, BaseImage* colourImage, BaseImage* alphaImage,
                            int* haveAlphaImage, int* ownsImages);
int LoadGraphicCore(GraphicLoadParams* params, int onLoaderThread);
int LoadGraphicFileWithParams(const GraphicLoadParams* defaults, int reload, int handle, const char* fileName,
                              int reservedFlag, int mirror, int movieOption, int async);
int LoadGraphicFromMemoryFile(const GraphicLoadParams* defaults, int reload, int handle, const void* memoryImage,
                              int memorySize, const void* alphaMemoryImage, int alphaMemorySize, int reservedFlag,
                              int mirror, int async);
int LoadGraphicFromBaseImage(const GraphicLoadParams* defaults, int reload, int handle, const BaseImage* image,
                             const BaseImage* alphaImage, int reservedFlag, int mirror, int async,
                             int onLoaderThread);
int CreateEmptyGraphic(const GraphicCreateParams* createParams, int width, int height, int reservedFlag, int async,
                       int onLoaderThread);
int CreateGraphicFromLoadedImages(const GraphicCreateLoadParams* loadParams, int reload, int handle,
                                  const BaseImage* image, const BaseImage* alphaImage, int reservedFlag,
                                  int onLoaderThread);
int CreateGraphicImageForBaseImage(const GraphicCreateParams* createParams, int handle, const BaseImage* image,
                                   const BaseImage* alphaImage, int reservedFlag, int onLoaderThread);

// ---------------------------------------------------------------------------------------------------------------
// Restore

int SetGraphicRestoreSource(const int* keepNone, int handle, const char* fileName, const PixelFormatInfo* gdiFormat,
                            K_HBITMAP bitmap, K_HBITMAP alphaBitmap, const void* memoryImage, int memorySize,
                            const void* alphaMemoryImage, int alphaMemorySize, const BaseImage* image,
                            const BaseImage* alphaImage, int mirror, int sourceHandle, int onLoaderThread);
int ShareGraphicRestoreSource(int handle, int sourceHandle, int onLoaderThread);
void ReleaseGraphicRestoreSource(GraphicHandleRecord* record);  // drops the record's reference
int GetKeepNoRestoreSourceSetting(int* out);
int SetGraphicRestoreCallback(GraphicRestoreFunction function);  // NULL installs RestoreAllGraphics; 0
int HasGraphicRestoreCallback();
void RestoreAllGraphics();
