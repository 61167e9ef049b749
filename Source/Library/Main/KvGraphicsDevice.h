// The engine's Direct3D 9 device: the objects it holds, the settings and capabilities of the device, the format
// tables chosen per device, the call layer, the device state cache, the vertex batch and the staging pools.
//
// Everything here belongs to the main thread; loader threads reach the calls they need through the posting
// wrappers at the end of this header.
#pragma once

#include <cstdint>

#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvPixelFormat.h"
#include "Platform/Graphics/KDirect3D9.h"

// ---------------------------------------------------------------------------------------------------------------
// Objects, settings, capabilities

struct Direct3DObjectsState {
  K_IDirect3D9* Direct3D = nullptr;
  K_IDirect3D9Ex* Direct3DEx = nullptr;  // the same object as Direct3D when the extended interface is in use
  K_IDirect3DDevice9* Device = nullptr;
  K_IDirect3DDevice9Ex* DeviceEx = nullptr;  // the same object as Device when the extended device is in use
  K_IDirect3DSwapChain9* SwapChain = nullptr;
  K_IDirect3DSurface9* BackBuffer = nullptr;
  K_IDirect3DSurface9* SubBackBuffer = nullptr;
  K_IDirect3DSurface9* DepthStencil = nullptr;
  K_IDirect3DVolumeTexture9* LookupVolume = nullptr;
  int InScene = 0;
};
extern Direct3DObjectsState D3D;

// Settings that keep their values across device re-creation.
struct Direct3DDeviceSettingsState {
  int NoExtendedInterface = 0;  // set once an extended device could not be made
  int Multithreaded = 0;
  int AdapterChosen = 0;
  K_UINT Adapter = 0;
  int SoftwareVertexProcessing = 0;
  int MixedVertexProcessing = 0;  // a result
  int VertexShader20 = 0, PixelShader20 = 0, VertexShader30 = 0, PixelShader30 = 0;  // results
  int DesktopComposition = 0;
  K_DWORD HalVertexShaderVersion = 0;  // a result
  int MultisampleType = 0;
  K_DWORD MultisampleQuality = 0;
  int BackBufferLock = 0;  // a result of the read-back benchmark
  int ProgrammableShaders = 0;  // the built-in pixel shaders are in use
  // The Z-buffer size and depth settings.
  int ZBufferSizeSet = 0, ZBufferWidth = 0, ZBufferHeight = 0;
  int ZBufferDepthSet = 0, ZBufferBits = 0;
};
extern Direct3DDeviceSettingsState D3DSettings;

struct DeviceCapabilitiesState {
  K_D3DCAPS9 Caps{};
  K_UINT MaxTextureSize = 0;
  int RenderTargetCount = 0;
  int TextureBlendStages = 0;
  int TempRegister = 0;
  int BlendOperation = 0;
  int NonPow2Conditional = 0;
  int Pow2Only = 0;
  K_UINT MaxPrimitiveCount = 0;
};
extern DeviceCapabilitiesState DeviceCaps;

inline constexpr int kTextureFormatTableSize = 27;
extern K_D3DFORMAT TextureFormatTable[kTextureFormatTableSize];
extern K_D3DFORMAT DepthFormatTable[3];
extern K_D3DFORMAT BackBufferFormat;

// ---------------------------------------------------------------------------------------------------------------
// Start-up steps (the order is InitializeDirect3D's)

int CreateDirect3DDevice();     // 0, -1, -2 the extended device could not be made
int SetUpCreatedDevice();       // 0, -1, -2
int ChooseDeviceFormats();      // 0, -1 a required colour format is missing
int CreateDefaultDepthBuffer(); // 0, -1
void RunBackBufferReadBenchmark();
// The benchmark's outcome from its last pass's times in microseconds (-1 unknown): logged, and the back-buffer-lock
// flag set when locking the back buffer was the faster way.
void TakeBackBufferReadTimes(long long direct, long long copy);
int ReleaseDirect3DDevice();    // 0
int ReleaseDirect3DObject();    // 0
int FindMultisampleLevel(K_D3DFORMAT format, int* type, K_DWORD* quality, int strict);  // 0, -1
int QueryShaderModel();         // 0, 200, 300
const PixelFormatInfo* GetColorDataForD3DFormat(K_D3DFORMAT format);  // NULL for an unlisted code

// ---------------------------------------------------------------------------------------------------------------
// Call layer

int DeviceExists();
int Direct3DObjectExists();
int Direct3DExObjectExists();
void BeginDeviceScene();
// EndDeviceScene and DeviceTestCooperativeLevel are declared in KvGraphics.h (the shell calls them).
int CreateSubBackBuffer();         // 0, -1
int EnsureSubBackBufferTarget();   // 0, -1
int ReadBackRenderTarget(const K_RECT* rect, BaseImage* image, int target, int index, int readOnly,
                         int tile);  // 0, -1
int EndRenderTargetReadBack();     // 0

// ---------------------------------------------------------------------------------------------------------------
// Device state cache

struct TextureStageCache {
  K_DWORD TexCoordIndex;
  K_DWORD ResultArg;
};

struct DeviceStateCacheState {
  int Force, StatesDirty, BlendChanged, TextureChanged;
  // Inputs of the blend and stage set-up.
  K_IDirect3DTexture9* Texture;
  K_IDirect3DTexture9* BlendTexture;
  float BlendWidth, BlendHeight, BlendWidthInv, BlendHeightInv;
  int BlendMode, AlphaTestTransparency, AlphaBlendTransparency, IgnoreTextureColor, ColorModulation,
      AlphaModulation;
  int BlendGraphicType, BlendGraphicParam[2];
  int UserAlphaTestRef, UserAlphaTestFunc;
  int BlendRebuildBit;
  // Depth and rasterisation.
  int ZEnable, ZWriteEnable, ZFunc;
  K_DWORD DepthBias;
  int FillMode, ShadeMode, CullMode, Lighting, SpecularEnable, DiffuseMaterialSource, SpecularMaterialSource;
  float Ambient[4];
  // Fog.
  int FogEnable, FogMode;
  K_D3DCOLOR FogColor;
  K_DWORD FogStart, FogEnd, FogDensity;  // float bits
  // Samplers.
  int AddressU[kSamplerCount], AddressV[kSamplerCount], AddressW[kSamplerCount];
  K_DWORD MagFilter[8], MinFilter[8], MipFilter[8], MaxAnisotropy[8];
  int SamplingMode;  // 3 unknown
  int MaxAnisotropyValue;
  // Stages and texture transforms.
  int StagesInUse;
  TextureStageCache Stages[8];
  int TextureTransformOn[4];
  K_D3DMATRIX TextureTransform[4];
  K_D3DVIEWPORT9 Viewport;
  K_RECT Scissor;
  K_D3DMATERIAL9 Material;
  K_D3DLIGHT9 Lights[256];
  int LightEnabled[256];
  int HighestLight;
  K_IDirect3DSurface9* RenderTargets[kRenderTargetCount];
  K_IDirect3DVertexShader9* VertexShader;
  K_IDirect3DPixelShader9* PixelShader;
  int PixelShaderFromBlend;
  K_IDirect3DVertexDeclaration9* Declaration;
  K_DWORD Fvf;  // 0 none
  int UserConstantSelection[2];
};
extern DeviceStateCacheState StateCache;

int SetDeviceZEnable(int value);
int SetDeviceZWriteEnable(int value);
int SetDeviceZFunction(int func);
int SetDeviceDepthBias(K_DWORD bits);
int SetDeviceFillMode(int mode);
int SetDeviceShadeMode(int mode);
int SetDeviceCullMode(int setting);
int SetDeviceLighting(int on);
int SetDeviceSpecularEnable(int on);
int SetDeviceDiffuseMaterialSource(int flag);
int SetDeviceSpecularMaterialSource(int flag);
int SetDeviceAmbient(K_D3DCOLOR color);
int SetDeviceFogEnable(int on);
int SetDeviceFogMode(int mode);
int SetDeviceFogColor(K_D3DCOLOR color);
int SetDeviceFogRange(K_DWORD startBits, K_DWORD endBits);
int SetDeviceFogDensity(K_DWORD bits);
int SetDeviceMaterial(const K_D3DMATERIAL9* material);
int SetDeviceLight(const K_D3DLIGHT9* light, int index);
int SetDeviceLightEnable(int index, int on);
int SetDeviceViewport(const K_D3DVIEWPORT9* viewport);
int SetDeviceViewportRect(int left, int top, int right, int bottom);
int SetDeviceScissorRect(const K_RECT* rect);
int SetDeviceTextureAddress(int mode, int sampler);
int SetDeviceTextureAddressU(int mode, int sampler);
int SetDeviceTextureAddressV(int mode, int sampler);
int SetDeviceTextureAddressW(int mode, int sampler);
int SetDeviceSamplingMode(int mode);
int SetDeviceMaxAnisotropy(int value);
int SetDeviceTextureTransform(int stage, int on, const K_D3DMATRIX* matrix);
int SetDrawTexture(K_IDirect3DTexture9* texture);
int SetBlendTexture(K_IDirect3DTexture9* texture, int width, int height);
int SetBlendGraphicTypeInput(const int* params, int type);
int SetBlendModeInput(int mode, int alphaTest, int alphaBlend);
int SetIgnoreTextureColorInput(int flag);
int SetColorModulationInput(int flag);
int SetAlphaModulationInput(int flag);
int SetUserAlphaTestInput(int reference, int func);
int SetBlendRebuildInput(int bit);
int ResetStageTexCoordIndices();
int SetDeviceWorldTransform(const Matrix4* matrix);
int SetDeviceViewTransform(const Matrix4* matrix);
int SetDeviceProjectionTransform(const Matrix4* matrix);
int SetLightAndEnable(int index, int on, const K_D3DLIGHT9* light);
int SetDeviceZEnableForMask(int value);
int SetDeviceRenderTarget(int index, K_IDirect3DSurface9* surface);  // 0, -1
int SetDefaultSamplerAndRenderStates();
int InitializeDeviceStateAndBatches();
int ReapplyDeviceStatesAfterReset();

// The drawing module's calls that the cache makes.
int ApplyDrawStates(K_IDirect3DTexture9* texture, int flags);
int ForceReapplyDeviceStates();
int ApplyBlendAndTextureStages(const void* blendInfo, int userShaderMode, int handleFlag);
// Unbinds the texture of a stage on the device, and remembers it as sent, so that the next draw binds its own again.
void UnbindDeviceTexture(int stage);
// A texture about to be released leaves the state cache and every stage it is bound to (the next draw binds anew).
void ForgetDeviceTexture(void* texture);
int BlendSetUpIsInvisible();  // 1 while the current set-up draws nothing
int WriteFixedShaderConstants(int what);  // the built-in shaders' constant registers
int ApplyBlendAndMarkDirty(const void* blendInfo, int userShaderMode, int handleFlag);

// The flag bits of ApplyDrawStates.
inline constexpr int kDrawFlagTransparent = 0x1;       // the draw uses the graphic's transparency
inline constexpr int kDrawFlagWholePixel = 0x2;        // unscaled at whole-pixel positions: filtering cannot blur
inline constexpr int kDrawFlagGouraud = 0x8;           // Gouraud shading (otherwise flat)
inline constexpr int kDrawFlagModulateColor = 0x20;    // always modulate the colour by the vertex colour
inline constexpr int kDrawFlagModulateAlpha = 0x40;    // always modulate the alpha by the vertex alpha
inline constexpr int kDrawFlagFog = 0x80;              // the fog setting applies
inline constexpr int kDrawFlagKeepBlend = 0x100;       // leave texture, blend and transparency states alone
inline constexpr int kDrawFlagLit = 0x200;             // lit 3D draw
inline constexpr int kDrawFlagSpecular = 0x400;        // specular highlights
inline constexpr int kDrawFlagDepth3D = 0x800;         // the 3D depth settings (otherwise the 2D ones)
inline constexpr int kDrawFlagAddressing = 0x1000;     // the draw settings' texture addressing (otherwise clamp)
inline constexpr int kDrawFlagKeepShaders = 0x2000;    // keep the bound vertex and pixel shaders
inline constexpr int kDrawFlagCulling = 0x4000;        // the draw settings' cull mode (otherwise none)
inline constexpr int kDrawFlagAlphaChannel = 0x8000;   // the texture has an alpha channel
inline constexpr int kDrawFlagAlphaTest = 0x10000;     // the texture's transparency is an alpha test
inline constexpr int kDrawFlagRebuildBlend = 0x20000;  // a change marks the blend set-up for rebuilding

// ApplyDrawStates when the states are dirty or the texture or flags differ from those it last applied; 0.
int ApplyDrawStatesWhenChanged(K_IDirect3DTexture9* texture, int flags);
// Forgets the texture and flags last applied, so that the next draw applies its states (a scene opened anew).
void ForgetAppliedDrawStates();

// ---------------------------------------------------------------------------------------------------------------
// Vertex batch

inline constexpr int kBatchLayoutCount = 6;

struct VertexBatchState {
  unsigned char* Buffers[kBatchLayoutCount];
  int Dimension;  // 0 2D, 1 3D
  int Count;
  int Layout;
  int PrimitiveType;
  unsigned char* Write;
};
extern VertexBatchState VertexBatch;

struct BatchLayoutInfo {
  K_DWORD Fvf;
  int Stride;
  int Capacity;
};
extern const BatchLayoutInfo BatchLayouts[kBatchLayoutCount];

int FlushVertexBatch(int fromLoaderThread);  // 0, -1 without a device
void FlushVertexBatchNow();
// Room for `count` vertices of `type` in the current 2D layout (flushing first when needed); the write pointer.
unsigned char* ReserveBatchVertices(int count, int type);
void SelectBatchLayout(int layout);  // on an empty batch
int PrimitiveCountOf(int type, int vertices);

// ---------------------------------------------------------------------------------------------------------------
// Staging pools and main-thread wrappers

inline constexpr int kStagingPoolSize = 2048;
inline constexpr int kStagingIdleMs = 2000;
inline constexpr int kStagingPerKeyLimit = 16;

struct StagingTextureEntry {
  std::uint8_t Valid, InUse, CubeMap, MipLevels;
  std::int16_t Width, Height;
  K_D3DFORMAT Format;
  std::uint32_t UseCount;
  std::uint32_t LastUse;
  K_IDirect3DBaseTexture9* Object;  // a texture, or a cube texture for a cube map
};

struct StagingSurfaceEntry {
  std::uint8_t Valid, InUse;
  std::int16_t Width, Height;
  K_D3DFORMAT Format;
  std::uint32_t UseCount;
  std::uint32_t LastUse;
  K_IDirect3DSurface9* Object;
};

struct StagingPoolsState {
  StagingTextureEntry Textures[kStagingPoolSize];
  int TextureCount;
  StagingSurfaceEntry Surfaces[kStagingPoolSize];
  int SurfaceCount;
  int TextureDumped, SurfaceDumped;
};
extern StagingPoolsState StagingPools;

int AcquireStagingTexture(int cube, int width, int height, int mipLevels, K_D3DFORMAT format, int fromLoaderThread);
// The staging texture of a whole tile's upload: the store's cube flag, mip count and texture format, the tile's
// texture size.
int AcquireTileStagingTexture(const GraphicImageStore* store, const GraphicTextureTile* tile, int fromLoaderThread);
int AcquireStagingSurface(int width, int height, K_D3DFORMAT format, int fromLoaderThread);
int ReleaseStagingTextureUse(int slot, int fromLoaderThread);
int ReleaseStagingSurfaceUse(int slot, int fromLoaderThread);
int ReleaseStagingTexturesIdleOrAll(int onlyIdle);
int ReleaseStagingSurfacesIdleOrAll(int onlyIdle);
int ReleaseStagingPools();
int RecreateDeviceResources();
// The millisecond tick of the pools (32-bit, wrapping).
std::uint32_t StagingTick();

K_ULONG ReleaseOnMainThread(K_IUnknown* object, int fromLoaderThread);
K_HRESULT CreateTextureOnMainThread(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                    K_D3DPOOL pool, K_IDirect3DTexture9** texture, int fromLoaderThread);
K_HRESULT CreateOffscreenPlainSurfaceOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                  K_IDirect3DSurface9** surface, int fromLoaderThread);
K_HRESULT CreateRenderTargetOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                         K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL lockable,
                                         K_IDirect3DSurface9** surface, int fromLoaderThread);
K_HRESULT LockSurfaceOnMainThread(K_IDirect3DSurface9* surface, K_D3DLOCKED_RECT* locked, const K_RECT* rect,
                                  K_DWORD flags, int fromLoaderThread);
K_HRESULT UnlockSurfaceOnMainThread(K_IDirect3DSurface9* surface, int fromLoaderThread);
K_HRESULT UpdateSurfaceOnMainThread(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                    K_IDirect3DSurface9* destination, const K_POINT* destPoint, int fromLoaderThread);
void FindMultisampleLevelOnMainThread(K_D3DFORMAT format, int* type, K_DWORD* quality, int strict,
                                      int fromLoaderThread);
K_HRESULT CreateDepthStencilSurfaceOnMainThread(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                                K_D3DMULTISAMPLE_TYPE multisample, K_DWORD quality, K_BOOL discard,
                                                K_IDirect3DSurface9** surface, int fromLoaderThread);
K_HRESULT CreateCubeTextureOnMainThread(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                        K_D3DPOOL pool, K_IDirect3DCubeTexture9** texture, int fromLoaderThread);
void ColorFillOnMainThread(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color, int fromLoaderThread);
K_HRESULT UpdateTextureOnMainThread(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination,
                                    int fromLoaderThread);
K_HRESULT CreateVertexShaderOnMainThread(const K_DWORD* function, K_IDirect3DVertexShader9** shader,
                                         int fromLoaderThread);
K_HRESULT CreatePixelShaderOnMainThread(const K_DWORD* function, K_IDirect3DPixelShader9** shader,
                                        int fromLoaderThread);
// The buffer creations answer 0, or -1 without a device or when the device refused.
int CreateVertexBufferOnMainThread(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                   K_IDirect3DVertexBuffer9** buffer, int fromLoaderThread);
int CreateIndexBufferOnMainThread(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                  K_IDirect3DIndexBuffer9** buffer, int fromLoaderThread);
K_HRESULT GetSurfaceLevelOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, K_IDirect3DSurface9** surface,
                                      int fromLoaderThread);
K_HRESULT LockTextureOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, K_D3DLOCKED_RECT* locked,
                                  const K_RECT* rect, K_DWORD flags, int fromLoaderThread);
K_HRESULT UnlockTextureOnMainThread(K_IDirect3DTexture9* texture, K_UINT level, int fromLoaderThread);
K_HRESULT GetCubeMapSurfaceOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                        K_IDirect3DSurface9** surface, int fromLoaderThread);
K_HRESULT LockCubeTextureOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                      K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags,
                                      int fromLoaderThread);
K_HRESULT UnlockCubeTextureOnMainThread(K_IDirect3DCubeTexture9* texture, K_D3DCUBEMAP_FACES face, K_UINT level,
                                        int fromLoaderThread);
K_HRESULT LockBufferOnMainThread(K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                                 K_DWORD flags, int fromLoaderThread);
K_HRESULT LockBufferOnMainThread(K_IDirect3DIndexBuffer9* buffer, K_UINT offset, K_UINT size, void** data,
                                 K_DWORD flags, int fromLoaderThread);
void UnlockBufferOnMainThread(K_IDirect3DVertexBuffer9* buffer, int fromLoaderThread);
void UnlockBufferOnMainThread(K_IDirect3DIndexBuffer9* buffer, int fromLoaderThread);

// ---------------------------------------------------------------------------------------------------------------
// Device loss hooks

using DeviceLossHook = void (*)(void* userValue);
int SetDeviceLostCallback(DeviceLossHook hook, void* userValue);      // 0
int SetDeviceRestoredCallback(DeviceLossHook hook, void* userValue);  // 0

// ---------------------------------------------------------------------------------------------------------------
// The built-in shaders and the graphics' textures (the drawing module)

int CreateBasePixelShaders();            // 0; sets D3DSettings.ProgrammableShaders when they are in use
int CreateVertexDeclarations();          // 0
int CreateMaxBrightnessVolumeTexture();  // 0
int ReleaseVertexDeclarations();         // 0
int ReleaseBuiltInShaderObjects();       // 0
int ReleaseGraphicTextures(GraphicImageStore* store);  // 0

// ---------------------------------------------------------------------------------------------------------------
// The in-place filter self-test of start-up

int RunInPlaceFilterSelfTest();  // 0; InPlaceFilterAllowed 1 only when the test passed
// The test's rule: every R, G and B of the four diagonal pixels (0,0)..(3,3) of `written` plus the same channel of
// `read` is 254, 255 or 256. 1 when all twelve are.
int InvertedChannelsMatch(const BaseImage* written, const BaseImage* read);
int ApplyGraphicFilter(int graphic, int type, ...);  // the image filters
void ApplyDeviceProjection();  // the device projection from the projection, viewport and draw-area matrices
void MarkDeviceStatesDirty();  // the draw settings changed: the next draw applies its states again
int SetDrawTargetByIndex(int index, int graphic, int surfaceIndex);  // 0, -1
int SelectDepthStencilForTarget();  // 0

// ---------------------------------------------------------------------------------------------------------------
// Draw-target graphics on the device

// The copy of the draw target that blends reading the destination sample: a work draw-target graphic of the
// target's size whose texture receives the target's pixels before such a draw. All null while no copy applies
// (the DestinationCopy draw setting is 0 then).
struct DestinationCopyState {
  int Graphic;                   // the work graphic holding the copy, 0 none
  K_IDirect3DTexture9* Texture;  // its texture, sampled by the blend
  K_IDirect3DSurface9* Surface;  // its level-0 surface, the copy's destination
  K_IDirect3DSurface9* Source;   // the draw target's surface that is copied
  float TexelScaleU, TexelScaleV;  // 1 / width and 1 / height of the copy texture
};
extern DestinationCopyState DestinationCopyTarget;

// Render target 0 after the draw target changed (the new one is in GraphicsBase.Target): the previous target
// resolved from its multisample surface, the new graphic's surface (or the screen's buffer) and its depth bound.
int BindDrawTargetOnDevice(int previousTarget, int previousSurfaceIndex);  // 0, -1
// The surface drawing into the current target goes to: the target graphic's (multisample) surface, else the sub
// back buffer, else the back buffer.
K_IDirect3DSurface9* CurrentTargetSurface();
int PrepareDestinationCopyTexture();  // 0, -1 no work target could be made
int CopyTargetRectForDestinationBlend(const K_RECT* rect);  // 0, -1 no copy prepared or the copy failed
int ResolveMultisampleTile(GraphicTextureTile* tile, int surfaceIndex);  // 0
// The device branch of CopyTargetRectToGraphic, the rectangle already checked against both graphics.
int CopyTargetRectOnDevice(int sourceTarget, int surfaceIndex, const K_RECT& rect, int destX, int destY,
                           int destGraphic);  // 0, -1
void UnbindFurtherRenderTargets();  // render-target indices 1 and up emptied (screen-mode rebuild)
void ForgetDeletedTargetGraphic(int graphic);  // the device steps of deleting a graphic bound or used as copy
