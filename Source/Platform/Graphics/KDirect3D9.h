// Graphics family: "d3d9.dll", the layer's Direct3D 9 device. It draws in software into the window's picture
// and implements the interface's own rules, not the engine's, so that the engine's device path is exercised as
// it would be on a Direct3D 9 card.
//
// Only the objects and methods the engine calls exist. Numbers (formats, states, flags, result codes) are the
// interface's own, so that values the engine stores or logs mean what they mean on Windows.
//
// Rules that decide pixels (the pipeline and the tests' model follow them):
// - Pixel centres lie at integer coordinates; a triangle covers a pixel whose centre lies inside it, and on a
//   shared edge only by the top-left rule (a pixel on a top edge or a left edge belongs to the triangle), so the
//   shared diagonal of a quad is drawn once.
// - Attributes are interpolated with 1/w (perspective-correct; affine when every rhw is 1); flat shading takes
//   colour and specular of a triangle's first vertex.
// - Primitives are clipped to viewport intersected with the render target (and the scissor rectangle when it is
//   on) before rasterising, pre-transformed vertices included: a primitive costs only its visible pixels.
// - Texel i of a level of size n has its centre at (i + 0.5) / n: a 1:1 sprite drawn at the engine's -0.5
//   offset reads one texel per pixel with point and with bilinear filtering.
// - A float is stored into an n-bit UNORM channel as round-to-nearest of v x (2^n - 1) after clamping to [0, 1];
//   5- and 6-bit channels widen to 8 bits by bit replication; float render targets keep values unclamped.
// - Alpha test compares the 8-bit alpha with ALPHAREF; depth is compared at the depth format's precision.
// - Fog of pre-transformed vertices comes from the specular colour's alpha (1 without a specular colour).
// - A draw of 0 primitives returns D3DERR_INVALIDCALL and draws nothing.
// - Drawing may run in bands of rows on several threads; the bytes equal those of one thread. A texture sampled
//   while it is the render target reads its contents from before the draw.
// The stated arithmetic of blending, stage operations and bilinear weights is in KD3D9Pipeline.h.
#pragma once

#include "Platform/Com/KCom.h"
#include "Platform/Window/KWindow.h"

// The value an application passes as sdkVersion to K_Direct3DCreate9 and K_Direct3DCreate9Ex. It
// is the number the Direct3D 9 headers define, so an engine built against those headers passes the
// same constant.
inline constexpr K_UINT K_D3D_SDK_VERSION = 32;
// Ordinal of the first adapter; adapter ordinals given to the IDirect3D9 queries run from 0 to
// GetAdapterCount() - 1.
inline constexpr K_UINT K_D3DADAPTER_DEFAULT = 0;

// ---------------------------------------------------------------------------------------------------------------
// Result codes.
inline constexpr K_HRESULT K_D3D_OK = 0;
// Success codes keep the top bit clear, so COM's FAILED test is false for this one and for
// K_S_PRESENT_OCCLUDED. A caller that only checks FAILED treats both as plain success and must
// compare the exact value to see them.
inline constexpr K_HRESULT K_D3DOK_NOAUTOGEN = static_cast<K_HRESULT>(0x0876086Fu);
// Differs from K_D3DERR_DEVICELOST only in the top bit: 0x08760868 is a success and 0x88760868 a
// failure with the same low bits. Code that masks the severity bit away can no longer tell an
// occluded present from a lost device.
inline constexpr K_HRESULT K_S_PRESENT_OCCLUDED = static_cast<K_HRESULT>(0x08760868u);
// Each K_D3DERR_ value below sets the top bit, so COM's FAILED test is true for all of them.
// Callers compare them by exact value, and a log shows the same numbers it would show on Windows.
inline constexpr K_HRESULT K_D3DERR_WRONGTEXTUREFORMAT = static_cast<K_HRESULT>(0x88760818u);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDCOLOROPERATION = static_cast<K_HRESULT>(0x88760819u);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDCOLORARG = static_cast<K_HRESULT>(0x8876081Au);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDALPHAOPERATION = static_cast<K_HRESULT>(0x8876081Bu);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDALPHAARG = static_cast<K_HRESULT>(0x8876081Cu);
inline constexpr K_HRESULT K_D3DERR_TOOMANYOPERATIONS = static_cast<K_HRESULT>(0x8876081Du);
inline constexpr K_HRESULT K_D3DERR_CONFLICTINGTEXTUREFILTER = static_cast<K_HRESULT>(0x8876081Eu);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDFACTORVALUE = static_cast<K_HRESULT>(0x8876081Fu);
inline constexpr K_HRESULT K_D3DERR_CONFLICTINGRENDERSTATE = static_cast<K_HRESULT>(0x88760821u);
inline constexpr K_HRESULT K_D3DERR_UNSUPPORTEDTEXTUREFILTER = static_cast<K_HRESULT>(0x88760822u);
inline constexpr K_HRESULT K_D3DERR_DRIVERINTERNALERROR = static_cast<K_HRESULT>(0x88760827u);
inline constexpr K_HRESULT K_D3DERR_NOTFOUND = static_cast<K_HRESULT>(0x88760866u);
inline constexpr K_HRESULT K_D3DERR_MOREDATA = static_cast<K_HRESULT>(0x88760867u);
// In Direct3D 9 a lost device answers DEVICELOST while it cannot be reset yet and DEVICENOTRESET
// once Reset may be called. The two codes differ only in their lowest bit (0x68 against 0x69).
inline constexpr K_HRESULT K_D3DERR_DEVICELOST = static_cast<K_HRESULT>(0x88760868u);
inline constexpr K_HRESULT K_D3DERR_DEVICENOTRESET = static_cast<K_HRESULT>(0x88760869u);
inline constexpr K_HRESULT K_D3DERR_NOTAVAILABLE = static_cast<K_HRESULT>(0x8876086Au);
inline constexpr K_HRESULT K_D3DERR_INVALIDDEVICE = static_cast<K_HRESULT>(0x8876086Bu);
// The answer to a call whose arguments break a rule of the interface. Examples include a draw of 0
// primitives, and a Reset refused while default-pool resources still have references.
inline constexpr K_HRESULT K_D3DERR_INVALIDCALL = static_cast<K_HRESULT>(0x8876086Cu);
inline constexpr K_HRESULT K_D3DERR_DRIVERINVALIDCALL = static_cast<K_HRESULT>(0x8876086Du);
inline constexpr K_HRESULT K_D3DERR_WASSTILLDRAWING = static_cast<K_HRESULT>(0x8876021Cu);
inline constexpr K_HRESULT K_D3DERR_OUTOFVIDEOMEMORY = static_cast<K_HRESULT>(0x8876017Cu);
inline constexpr K_HRESULT K_D3DERR_DEVICEREMOVED = static_cast<K_HRESULT>(0x88760870u);
inline constexpr K_HRESULT K_D3DERR_DEVICEHUNG = static_cast<K_HRESULT>(0x88760874u);

// ---------------------------------------------------------------------------------------------------------------
// Formats. Four-character codes are the characters' bytes, first one lowest.
using K_D3DFORMAT = K_DWORD;
// Each char passes through unsigned char before widening, so a byte above 0x7F on a platform with
// signed char is not sign-extended into the upper bytes. Example: 'D', 'X', 'T', '1' are 0x44,
// 0x58, 0x54, 0x31 and give 0x31545844.
inline constexpr K_DWORD K_D3DMakeFourCC(char a, char b, char c, char d) {
  return static_cast<K_DWORD>(static_cast<unsigned char>(a)) | static_cast<K_DWORD>(static_cast<unsigned char>(b)) << 8 |
         static_cast<K_DWORD>(static_cast<unsigned char>(c)) << 16 |
         static_cast<K_DWORD>(static_cast<unsigned char>(d)) << 24;
}
// Zero stands for no format. The numbered formats start at 20 and the four-character codes are far
// larger, so a zeroed format field never aliases a real format.
inline constexpr K_D3DFORMAT K_D3DFMT_UNKNOWN = 0;
inline constexpr K_D3DFORMAT K_D3DFMT_R8G8B8 = 20;
// Channel names run from the high bit to the low bit of a 32-bit pixel: alpha in bits 24-31, red
// 16-23, green 8-15, blue 0-7. That is the layout of K_D3DCOLOR, so the colour 0x80FF4000 is
// stored as that one DWORD; in little-endian memory its bytes read blue, green, red, alpha.
inline constexpr K_D3DFORMAT K_D3DFMT_A8R8G8B8 = 21;
// Same bit layout as A8R8G8B8, but the top byte carries no channel.
inline constexpr K_D3DFORMAT K_D3DFMT_X8R8G8B8 = 22;
// Red is in bits 11-15, green in 5-10 and blue in 0-4. A value of 0.5 stores round(0.5 x 31) = 16
// in a 5-bit channel, since 15.5 rounds up. Widening replicates the top bits: 5-bit 0x10 becomes
// (0x10 << 3) | (0x10 >> 2) = 0x84, 6-bit 0x20 becomes (0x20 << 2) | (0x20 >> 4) = 0x82, and 0x1F
// becomes 0xFF.
inline constexpr K_D3DFORMAT K_D3DFMT_R5G6B5 = 23;
inline constexpr K_D3DFORMAT K_D3DFMT_X1R5G5B5 = 24;
// A one-bit alpha in bit 15 above three 5-bit channels. Alpha stores round(a x 1): 0.4 stores 0
// and 0.6 stores 1.
inline constexpr K_D3DFORMAT K_D3DFMT_A1R5G5B5 = 25;
// Four bits per channel; a value of 1.0 stores round(1.0 x 15) = 15 and 0.2 stores round(3.0) = 3.
inline constexpr K_D3DFORMAT K_D3DFMT_A4R4G4B4 = 26;
inline constexpr K_D3DFORMAT K_D3DFMT_R3G3B2 = 27;
inline constexpr K_D3DFORMAT K_D3DFMT_A8 = 28;
inline constexpr K_D3DFORMAT K_D3DFMT_A8R3G3B2 = 29;
inline constexpr K_D3DFORMAT K_D3DFMT_X4R4G4B4 = 30;
// Red sits in the low ten bits and alpha in the top two, the reverse channel order of A2R10G10B10
// (35). A value of 1.0 stores 1023 in a 10-bit channel and 3 in the 2-bit alpha.
inline constexpr K_D3DFORMAT K_D3DFMT_A2B10G10R10 = 31;
// The reverse of A8R8G8B8: red is in bits 0-7, so in little-endian memory the bytes read red,
// green, blue, alpha.
inline constexpr K_D3DFORMAT K_D3DFMT_A8B8G8R8 = 32;
inline constexpr K_D3DFORMAT K_D3DFMT_X8B8G8R8 = 33;
// Two 16-bit UNORM channels, with red in the low half; 1.0 stores 65535.
inline constexpr K_D3DFORMAT K_D3DFMT_G16R16 = 34;
inline constexpr K_D3DFORMAT K_D3DFMT_A2R10G10B10 = 35;
inline constexpr K_D3DFORMAT K_D3DFMT_A16B16G16R16 = 36;
inline constexpr K_D3DFORMAT K_D3DFMT_A8P8 = 40;
inline constexpr K_D3DFORMAT K_D3DFMT_P8 = 41;
inline constexpr K_D3DFORMAT K_D3DFMT_L8 = 50;
inline constexpr K_D3DFORMAT K_D3DFMT_A8L8 = 51;
inline constexpr K_D3DFORMAT K_D3DFMT_A4L4 = 52;
// The V, U, W and Q formats hold signed channels. They are the texture formats read by the
// bump-mapping stage operations K_D3DTOP_BUMPENVMAP and BUMPENVMAPLUMINANCE.
inline constexpr K_D3DFORMAT K_D3DFMT_V8U8 = 60;
inline constexpr K_D3DFORMAT K_D3DFMT_L6V5U5 = 61;
inline constexpr K_D3DFORMAT K_D3DFMT_X8L8V8U8 = 62;
inline constexpr K_D3DFORMAT K_D3DFMT_Q8W8V8U8 = 63;
inline constexpr K_D3DFORMAT K_D3DFMT_V16U16 = 64;
inline constexpr K_D3DFORMAT K_D3DFMT_A2W10V10U10 = 67;
// Four-character codes lie far above the small numbered formats: 'U', 'Y', 'V', 'Y' give
// 0x59565955. These packed formats store two pixels in four bytes that share their chroma.
inline constexpr K_D3DFORMAT K_D3DFMT_UYVY = K_D3DMakeFourCC('U', 'Y', 'V', 'Y');
inline constexpr K_D3DFORMAT K_D3DFMT_YUY2 = K_D3DMakeFourCC('Y', 'U', 'Y', '2');
inline constexpr K_D3DFORMAT K_D3DFMT_YV12 = K_D3DMakeFourCC('Y', 'V', '1', '2');
// Block-compressed formats: each 4x4 block takes 8 bytes in DXT1 and 16 bytes in DXT2 to DXT5. A
// 64x64 DXT1 level is 16 x 16 blocks = 2048 bytes, and a locked pitch counts the bytes of one row
// of blocks.
inline constexpr K_D3DFORMAT K_D3DFMT_DXT1 = K_D3DMakeFourCC('D', 'X', 'T', '1');
inline constexpr K_D3DFORMAT K_D3DFMT_DXT2 = K_D3DMakeFourCC('D', 'X', 'T', '2');
inline constexpr K_D3DFORMAT K_D3DFMT_DXT3 = K_D3DMakeFourCC('D', 'X', 'T', '3');
inline constexpr K_D3DFORMAT K_D3DFMT_DXT4 = K_D3DMakeFourCC('D', 'X', 'T', '4');
inline constexpr K_D3DFORMAT K_D3DFMT_DXT5 = K_D3DMakeFourCC('D', 'X', 'T', '5');
// Depth formats name their bits: D24S8 has 24 bits of depth and 8 of stencil, while D24X8 leaves 8
// bits unused. Depth is compared at this precision, so 0.5 in a 16-bit format is stored as
// round(0.5 x 65535) = 32768.
inline constexpr K_D3DFORMAT K_D3DFMT_D16_LOCKABLE = 70;
inline constexpr K_D3DFORMAT K_D3DFMT_D32 = 71;
// One bit of stencil: INCRSAT stops at 1 and INVERT toggles between 0 and 1.
inline constexpr K_D3DFORMAT K_D3DFMT_D15S1 = 73;
inline constexpr K_D3DFORMAT K_D3DFMT_D24S8 = 75;
inline constexpr K_D3DFORMAT K_D3DFMT_D24X8 = 77;
inline constexpr K_D3DFORMAT K_D3DFMT_D24X4S4 = 79;
inline constexpr K_D3DFORMAT K_D3DFMT_D16 = 80;
// L16 is a 16-bit luminance colour format, even though its number lies among the depth formats.
inline constexpr K_D3DFORMAT K_D3DFMT_L16 = 81;
// Both formats keep depth as a float instead of a fixed-point fraction.
inline constexpr K_D3DFORMAT K_D3DFMT_D32F_LOCKABLE = 82;
inline constexpr K_D3DFORMAT K_D3DFMT_D24FS8 = 83;
// VERTEXDATA is the Format reported in a vertex buffer's desc. INDEX16 and INDEX32 name 2-byte and
// 4-byte indices for CreateIndexBuffer and the indexFormat of DrawIndexedPrimitiveUP.
inline constexpr K_D3DFORMAT K_D3DFMT_VERTEXDATA = 100;
inline constexpr K_D3DFORMAT K_D3DFMT_INDEX16 = 101;
inline constexpr K_D3DFORMAT K_D3DFMT_INDEX32 = 102;
inline constexpr K_D3DFORMAT K_D3DFMT_Q16W16V16U16 = 110;
inline constexpr K_D3DFORMAT K_D3DFMT_R16F = 111;
inline constexpr K_D3DFORMAT K_D3DFMT_G16R16F = 112;
inline constexpr K_D3DFORMAT K_D3DFMT_A16B16G16R16F = 113;
inline constexpr K_D3DFORMAT K_D3DFMT_R32F = 114;
inline constexpr K_D3DFORMAT K_D3DFMT_G32R32F = 115;
inline constexpr K_D3DFORMAT K_D3DFMT_A32B32G32R32F = 116;

// ---------------------------------------------------------------------------------------------------------------
// Resources: types, pools, usages, locks.
using K_D3DRESOURCETYPE = K_DWORD;
// The values GetType returns and the Type field of the descs holds, from SURFACE (1) to
// INDEXBUFFER (7).
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_SURFACE = 1;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_VOLUME = 2;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_TEXTURE = 3;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_VOLUMETEXTURE = 4;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_CUBETEXTURE = 5;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_VERTEXBUFFER = 6;
inline constexpr K_D3DRESOURCETYPE K_D3DRTYPE_INDEXBUFFER = 7;

using K_D3DPOOL = K_DWORD;
// Only resources in DEFAULT that the application made can make Reset refuse. MANAGED, SYSTEMMEM
// and SCRATCH resources never block it.
inline constexpr K_D3DPOOL K_D3DPOOL_DEFAULT = 0;
inline constexpr K_D3DPOOL K_D3DPOOL_MANAGED = 1;
inline constexpr K_D3DPOOL K_D3DPOOL_SYSTEMMEM = 2;
inline constexpr K_D3DPOOL K_D3DPOOL_SCRATCH = 3;

// Usage bits combine by OR: RENDERTARGET | AUTOGENMIPMAP is 0x401. Each desc reports the
// combination in its Usage field.
inline constexpr K_DWORD K_D3DUSAGE_RENDERTARGET = 0x00000001;
inline constexpr K_DWORD K_D3DUSAGE_DEPTHSTENCIL = 0x00000002;
inline constexpr K_DWORD K_D3DUSAGE_WRITEONLY = 0x00000008;
inline constexpr K_DWORD K_D3DUSAGE_SOFTWAREPROCESSING = 0x00000010;
inline constexpr K_DWORD K_D3DUSAGE_DONOTCLIP = 0x00000020;
inline constexpr K_DWORD K_D3DUSAGE_POINTS = 0x00000040;
inline constexpr K_DWORD K_D3DUSAGE_DYNAMIC = 0x00000200;
inline constexpr K_DWORD K_D3DUSAGE_AUTOGENMIPMAP = 0x00000400;

// Lock flags are OR-ed into the flags of LockRect, LockBox and the buffer Lock methods, one bit
// each; DISCARD | NOSYSLOCK is 0x2800.
inline constexpr K_DWORD K_D3DLOCK_READONLY = 0x00000010;
inline constexpr K_DWORD K_D3DLOCK_NOSYSLOCK = 0x00000800;
inline constexpr K_DWORD K_D3DLOCK_NOOVERWRITE = 0x00001000;
inline constexpr K_DWORD K_D3DLOCK_DISCARD = 0x00002000;
inline constexpr K_DWORD K_D3DLOCK_DONOTWAIT = 0x00004000;
inline constexpr K_DWORD K_D3DLOCK_NO_DIRTY_UPDATE = 0x00008000;

using K_D3DCUBEMAP_FACES = K_DWORD;
// Faces are numbered 0-5 in the order +X, -X, +Y, -Y, +Z, -Z. Every face argument of a cube
// texture takes one of these.
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_POSITIVE_X = 0;
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_NEGATIVE_X = 1;
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_POSITIVE_Y = 2;
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_NEGATIVE_Y = 3;
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_POSITIVE_Z = 4;
inline constexpr K_D3DCUBEMAP_FACES K_D3DCUBEMAP_FACE_NEGATIVE_Z = 5;

using K_D3DMULTISAMPLE_TYPE = K_DWORD;
// Each counted type's value equals its sample count (2, 4, 8, 16). NONMASKABLE (1) instead chooses
// by quality level, whose count CheckDeviceMultiSampleType returns through qualityLevels.
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_NONE = 0;
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_NONMASKABLE = 1;
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_2_SAMPLES = 2;
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_4_SAMPLES = 4;
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_8_SAMPLES = 8;
inline constexpr K_D3DMULTISAMPLE_TYPE K_D3DMULTISAMPLE_16_SAMPLES = 16;

// ---------------------------------------------------------------------------------------------------------------
// Devices, presentation.
using K_D3DDEVTYPE = K_DWORD;
// Device types, passed to CreateDevice, GetDeviceCaps and the Check* queries and reported in
// K_D3DCAPS9.DeviceType.
inline constexpr K_D3DDEVTYPE K_D3DDEVTYPE_HAL = 1;
inline constexpr K_D3DDEVTYPE K_D3DDEVTYPE_REF = 2;
inline constexpr K_D3DDEVTYPE K_D3DDEVTYPE_SW = 3;
inline constexpr K_D3DDEVTYPE K_D3DDEVTYPE_NULLREF = 4;

// Behaviour flags for CreateDevice, returned in K_D3DDEVICE_CREATION_PARAMETERS.BehaviorFlags. The
// three vertex-processing flags are separate bits, and Direct3D 9 asks for exactly one of them.
inline constexpr K_DWORD K_D3DCREATE_FPU_PRESERVE = 0x00000002;
inline constexpr K_DWORD K_D3DCREATE_MULTITHREADED = 0x00000004;
inline constexpr K_DWORD K_D3DCREATE_PUREDEVICE = 0x00000010;
inline constexpr K_DWORD K_D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x00000020;
inline constexpr K_DWORD K_D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x00000040;
inline constexpr K_DWORD K_D3DCREATE_MIXED_VERTEXPROCESSING = 0x00000080;
inline constexpr K_DWORD K_D3DCREATE_NOWINDOWCHANGES = 0x00000800;

using K_D3DSWAPEFFECT = K_DWORD;
// Values of K_D3DPRESENT_PARAMETERS.SwapEffect.
inline constexpr K_D3DSWAPEFFECT K_D3DSWAPEFFECT_DISCARD = 1;
inline constexpr K_D3DSWAPEFFECT K_D3DSWAPEFFECT_FLIP = 2;
inline constexpr K_D3DSWAPEFFECT K_D3DSWAPEFFECT_COPY = 3;

// Bits of K_D3DPRESENT_PARAMETERS.Flags.
inline constexpr K_DWORD K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x00000001;
inline constexpr K_DWORD K_D3DPRESENTFLAG_DISCARD_DEPTHSTENCIL = 0x00000002;

// ONE to FOUR take one bit each (1, 2, 4, 8) and IMMEDIATE the top bit, so
// K_D3DCAPS9.PresentationIntervals can OR them: 0x80000001 offers ONE and IMMEDIATE. DEFAULT is 0
// and so can never appear as a bit.
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_DEFAULT = 0x00000000;
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_ONE = 0x00000001;
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_TWO = 0x00000002;
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_THREE = 0x00000004;
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_FOUR = 0x00000008;
inline constexpr K_UINT K_D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;

using K_D3DBACKBUFFER_TYPE = K_DWORD;
// The only back-buffer type, for GetBackBuffer of the device and of a swap chain.
inline constexpr K_D3DBACKBUFFER_TYPE K_D3DBACKBUFFER_TYPE_MONO = 0;

using K_D3DSCANLINEORDERING = K_DWORD;
// Scan-line ordering, as found in K_D3DDISPLAYMODEEX and matched by K_D3DDISPLAYMODEFILTER.
inline constexpr K_D3DSCANLINEORDERING K_D3DSCANLINEORDERING_UNKNOWN = 0;
inline constexpr K_D3DSCANLINEORDERING K_D3DSCANLINEORDERING_PROGRESSIVE = 1;
inline constexpr K_D3DSCANLINEORDERING K_D3DSCANLINEORDERING_INTERLACED = 2;

// Clear takes these OR-ed: TARGET | ZBUFFER | STENCIL = 0x7 clears colour, depth and stencil in
// one call.
inline constexpr K_DWORD K_D3DCLEAR_TARGET = 0x00000001;
inline constexpr K_DWORD K_D3DCLEAR_ZBUFFER = 0x00000002;
inline constexpr K_DWORD K_D3DCLEAR_STENCIL = 0x00000004;

// ---------------------------------------------------------------------------------------------------------------
// Transforms and primitives.
using K_D3DTRANSFORMSTATETYPE = K_DWORD;
inline constexpr K_D3DTRANSFORMSTATETYPE K_D3DTS_VIEW = 2;
inline constexpr K_D3DTRANSFORMSTATETYPE K_D3DTS_PROJECTION = 3;
// Texture matrices take 16 to 23, one per stage: stage i uses 16 + i, so stage 3's matrix is 19. A
// stage uses its matrix when its TEXTURETRANSFORMFLAGS is not DISABLE.
inline constexpr K_D3DTRANSFORMSTATETYPE K_D3DTS_TEXTURE0 = 16;
inline constexpr K_D3DTRANSFORMSTATETYPE K_D3DTS_TEXTURE7 = 23;
// WORLD is 256, outside the 0-23 range of the other transform types.
inline constexpr K_D3DTRANSFORMSTATETYPE K_D3DTS_WORLD = 256;

using K_D3DPRIMITIVETYPE = K_DWORD;
// The number of vertices a draw reads follows from primitiveCount n. POINTLIST reads n, LINELIST
// 2n, LINESTRIP n + 1, TRIANGLELIST 3n, and TRIANGLESTRIP and TRIANGLEFAN n + 2. A fan of 4
// triangles therefore reads 6 vertices.
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_POINTLIST = 1;
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_LINELIST = 2;
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_LINESTRIP = 3;
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_TRIANGLELIST = 4;
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_TRIANGLESTRIP = 5;
inline constexpr K_D3DPRIMITIVETYPE K_D3DPT_TRIANGLEFAN = 6;

// ---------------------------------------------------------------------------------------------------------------
// Render states and their values.
using K_D3DRENDERSTATETYPE = K_DWORD;
// Render state types are indices into the device's table of K_D3D_RENDERSTATE_COUNT entries. The
// numbers are sparse, so most indices below 210 name no state here. ZENABLE takes the K_D3DZB_
// values.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ZENABLE = 7;
// FILLMODE takes K_D3DFILL_ values and SHADEMODE takes K_D3DSHADE_ values.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FILLMODE = 8;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SHADEMODE = 9;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ZWRITEENABLE = 14;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ALPHATESTENABLE = 15;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_LASTPIXEL = 16;
// SRCBLEND and DESTBLEND take K_D3DBLEND_ factors; they apply when ALPHABLENDENABLE is on. BLENDOP
// chooses how the two weighted terms combine.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SRCBLEND = 19;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_DESTBLEND = 20;
// Takes K_D3DCULL_ values. CW drops triangles whose vertices run clockwise on screen, CCW drops
// counter-clockwise ones, and NONE keeps both.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CULLMODE = 22;
// Takes K_D3DCMP_ values; it applies while ZENABLE is not FALSE.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ZFUNC = 23;
// ALPHAREF is compared with the pixel's 8-bit alpha through ALPHAFUNC when ALPHATESTENABLE is on.
// ALPHAREF 0x80 with GREATEREQUAL keeps alpha 128-255 and drops 0-127.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ALPHAREF = 24;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ALPHAFUNC = 25;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_DITHERENABLE = 26;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ALPHABLENDENABLE = 27;
// FOGCOLOR is a K_D3DCOLOR. FOGTABLEMODE and FOGVERTEXMODE take K_D3DFOG_ values.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGENABLE = 28;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SPECULARENABLE = 29;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGCOLOR = 34;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGTABLEMODE = 35;
// FOGSTART, FOGEND and FOGDENSITY carry a float through the DWORD argument of SetRenderState. The
// caller passes the float's bit pattern, so 1.0f travels as 0x3F800000.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGSTART = 36;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGEND = 37;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGDENSITY = 38;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_RANGEFOGENABLE = 48;
// Stencil ops take K_D3DSTENCILOP_ values and STENCILFUNC takes K_D3DCMP_ values. In Direct3D 9
// the test compares (REF & MASK) with (stored & MASK), and WRITEMASK limits which bits an op may
// change. REF 1, MASK 0xFF and EQUAL pass pixels whose stored stencil is 1.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILENABLE = 52;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILFAIL = 53;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILZFAIL = 54;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILPASS = 55;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILFUNC = 56;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILREF = 57;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILMASK = 58;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_STENCILWRITEMASK = 59;
// A K_D3DCOLOR read by the stage argument K_D3DTA_TFACTOR and by the operation
// K_D3DTOP_BLENDFACTORALPHA.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_TEXTUREFACTOR = 60;
// Wrap flags of texture coordinate set 0.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_WRAP0 = 128;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CLIPPING = 136;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_LIGHTING = 137;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_AMBIENT = 139;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_FOGVERTEXMODE = 140;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_COLORVERTEX = 141;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_LOCALVIEWER = 142;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_NORMALIZENORMALS = 143;
// The material source states take K_D3DMCS_ values. MATERIAL uses SetMaterial's colours, COLOR1
// the vertex diffuse colour and COLOR2 the vertex specular colour, while COLORVERTEX is on.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_DIFFUSEMATERIALSOURCE = 145;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SPECULARMATERIALSOURCE = 146;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_AMBIENTMATERIALSOURCE = 147;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_EMISSIVEMATERIALSOURCE = 148;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_VERTEXBLEND = 151;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CLIPPLANEENABLE = 152;
// The point size states carry floats as bit patterns, like the fog values. POINTSIZE_MAX is 166
// while its neighbours here run 155-161, so the numbers do not follow declaration order.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSIZE = 154;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSIZE_MIN = 155;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSPRITEENABLE = 156;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSCALEENABLE = 157;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSCALE_A = 158;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSCALE_B = 159;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSCALE_C = 160;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_POINTSIZE_MAX = 166;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_MULTISAMPLEANTIALIAS = 161;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_MULTISAMPLEMASK = 162;
// A mask of K_D3DCOLORWRITEENABLE_ bits for render target 0. The value 0x7 writes red, green and
// blue and leaves the stored alpha as it was.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_COLORWRITEENABLE = 168;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_BLENDOP = 171;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SCISSORTESTENABLE = 174;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SLOPESCALEDEPTHBIAS = 175;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_ANTIALIASEDLINEENABLE = 176;
// When on, counter-clockwise triangles use the CCW_ stencil states and clockwise ones the plain
// stencil states.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_TWOSIDEDSTENCILMODE = 185;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CCW_STENCILFAIL = 186;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CCW_STENCILZFAIL = 187;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CCW_STENCILPASS = 188;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_CCW_STENCILFUNC = 189;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_COLORWRITEENABLE1 = 190;  // render targets 1-3
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_COLORWRITEENABLE2 = 191;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_COLORWRITEENABLE3 = 192;
// A K_D3DCOLOR used by the blend factors K_D3DBLEND_BLENDFACTOR and INVBLENDFACTOR.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_BLENDFACTOR = 193;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SRGBWRITEENABLE = 194;
// DEPTHBIAS, like SLOPESCALEDEPTHBIAS, is a float passed as its bit pattern.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_DEPTHBIAS = 195;
// When on, alpha blends with SRCBLENDALPHA, DESTBLENDALPHA and BLENDOPALPHA; when off, the colour
// blend states apply to alpha too.
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SEPARATEALPHABLENDENABLE = 206;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_SRCBLENDALPHA = 207;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_DESTBLENDALPHA = 208;
inline constexpr K_D3DRENDERSTATETYPE K_D3DRS_BLENDOPALPHA = 209;
// Render states are kept in a table of this many entries; a larger type is refused.
inline constexpr K_DWORD K_D3D_RENDERSTATE_COUNT = 210;

// Stencil operations and the caps that offer them.
inline constexpr K_DWORD K_D3DSTENCILOP_KEEP = 1;
inline constexpr K_DWORD K_D3DSTENCILOP_ZERO = 2;
inline constexpr K_DWORD K_D3DSTENCILOP_REPLACE = 3;
// INCRSAT and DECRSAT stop at the ends of the stencil range, while INCR and DECR wrap. With 8
// bits, 255 INCRSAT stays 255 but 255 INCR gives 0, and 0 DECR gives 255.
inline constexpr K_DWORD K_D3DSTENCILOP_INCRSAT = 4;
inline constexpr K_DWORD K_D3DSTENCILOP_DECRSAT = 5;
// Flips every stencil bit: with 8 bits, 0x0F becomes 0xF0.
inline constexpr K_DWORD K_D3DSTENCILOP_INVERT = 6;
inline constexpr K_DWORD K_D3DSTENCILOP_INCR = 7;
inline constexpr K_DWORD K_D3DSTENCILOP_DECR = 8;
inline constexpr K_DWORD K_D3DSTENCILCAPS_ALL = 0x1FF;  // the eight operations and TWOSIDED
// A stream frequency keeps its kind in the top two bits and its count below them. INDEXEDDATA | 3
// = 0x40000003 draws the indexed geometry three times. INSTANCEDATA | 2 = 0x80000002 gives
// instances 0 and 1 vertex 0 and instances 2 and 3 vertex 1.
inline constexpr K_UINT K_D3DSTREAMSOURCE_INDEXEDDATA = 1u << 30;
inline constexpr K_UINT K_D3DSTREAMSOURCE_INSTANCEDATA = 2u << 30;
// FALSE switches the depth test off and TRUE compares z.
inline constexpr K_DWORD K_D3DZB_FALSE = 0;
inline constexpr K_DWORD K_D3DZB_TRUE = 1;
inline constexpr K_DWORD K_D3DZB_USEW = 2;

using K_D3DFILLMODE = K_DWORD;
// Values of K_D3DRS_FILLMODE.
inline constexpr K_D3DFILLMODE K_D3DFILL_POINT = 1;
inline constexpr K_D3DFILLMODE K_D3DFILL_WIREFRAME = 2;
inline constexpr K_D3DFILLMODE K_D3DFILL_SOLID = 3;

using K_D3DSHADEMODE = K_DWORD;
// Values of K_D3DRS_SHADEMODE.
inline constexpr K_D3DSHADEMODE K_D3DSHADE_FLAT = 1;
inline constexpr K_D3DSHADEMODE K_D3DSHADE_GOURAUD = 2;
inline constexpr K_D3DSHADEMODE K_D3DSHADE_PHONG = 3;

using K_D3DBLEND = K_DWORD;
// Blend factors. The caps bit of factor b is 1 << (b - 1) (see K_D3DPBLENDCAPS_). SRCALPHA with
// INVSRCALPHA at alpha 0.25 gives 0.25 x source + 0.75 x destination. BOTHSRCALPHA and
// BOTHINVSRCALPHA set source and destination factors in one value.
inline constexpr K_D3DBLEND K_D3DBLEND_ZERO = 1;
inline constexpr K_D3DBLEND K_D3DBLEND_ONE = 2;
inline constexpr K_D3DBLEND K_D3DBLEND_SRCCOLOR = 3;
inline constexpr K_D3DBLEND K_D3DBLEND_INVSRCCOLOR = 4;
inline constexpr K_D3DBLEND K_D3DBLEND_SRCALPHA = 5;
inline constexpr K_D3DBLEND K_D3DBLEND_INVSRCALPHA = 6;
inline constexpr K_D3DBLEND K_D3DBLEND_DESTALPHA = 7;
inline constexpr K_D3DBLEND K_D3DBLEND_INVDESTALPHA = 8;
inline constexpr K_D3DBLEND K_D3DBLEND_DESTCOLOR = 9;
inline constexpr K_D3DBLEND K_D3DBLEND_INVDESTCOLOR = 10;
inline constexpr K_D3DBLEND K_D3DBLEND_SRCALPHASAT = 11;
inline constexpr K_D3DBLEND K_D3DBLEND_BOTHSRCALPHA = 12;
inline constexpr K_D3DBLEND K_D3DBLEND_BOTHINVSRCALPHA = 13;
inline constexpr K_D3DBLEND K_D3DBLEND_BLENDFACTOR = 14;
inline constexpr K_D3DBLEND K_D3DBLEND_INVBLENDFACTOR = 15;

using K_D3DBLENDOP = K_DWORD;
// SUBTRACT takes source minus destination and REVSUBTRACT the reverse. MIN and MAX compare the two
// colours channel by channel.
inline constexpr K_D3DBLENDOP K_D3DBLENDOP_ADD = 1;
inline constexpr K_D3DBLENDOP K_D3DBLENDOP_SUBTRACT = 2;
inline constexpr K_D3DBLENDOP K_D3DBLENDOP_REVSUBTRACT = 3;
inline constexpr K_D3DBLENDOP K_D3DBLENDOP_MIN = 4;
inline constexpr K_D3DBLENDOP K_D3DBLENDOP_MAX = 5;

using K_D3DCULL = K_DWORD;
// Values of K_D3DRS_CULLMODE.
inline constexpr K_D3DCULL K_D3DCULL_NONE = 1;
inline constexpr K_D3DCULL K_D3DCULL_CW = 2;
inline constexpr K_D3DCULL K_D3DCULL_CCW = 3;

using K_D3DCMPFUNC = K_DWORD;
// A test passes when the incoming value compared with the stored one satisfies the function; LESS
// passes when the new value is smaller. Function f has caps bit 1 << (f - 1), so all eight give
// K_D3DPCMPCAPS_ALL.
inline constexpr K_D3DCMPFUNC K_D3DCMP_NEVER = 1;
inline constexpr K_D3DCMPFUNC K_D3DCMP_LESS = 2;
inline constexpr K_D3DCMPFUNC K_D3DCMP_EQUAL = 3;
inline constexpr K_D3DCMPFUNC K_D3DCMP_LESSEQUAL = 4;
inline constexpr K_D3DCMPFUNC K_D3DCMP_GREATER = 5;
inline constexpr K_D3DCMPFUNC K_D3DCMP_NOTEQUAL = 6;
inline constexpr K_D3DCMPFUNC K_D3DCMP_GREATEREQUAL = 7;
inline constexpr K_D3DCMPFUNC K_D3DCMP_ALWAYS = 8;

using K_D3DFOGMODE = K_DWORD;
// In Direct3D 9, LINEAR gives the fog factor (end - d) / (end - start), EXP gives 1 / e^(density x
// d) and EXP2 gives 1 / e^((density x d)^2). With start 10, end 110 and d 60, LINEAR yields 0.5.
inline constexpr K_D3DFOGMODE K_D3DFOG_NONE = 0;
inline constexpr K_D3DFOGMODE K_D3DFOG_EXP = 1;
inline constexpr K_D3DFOGMODE K_D3DFOG_EXP2 = 2;
inline constexpr K_D3DFOGMODE K_D3DFOG_LINEAR = 3;

using K_D3DMATERIALCOLORSOURCE = K_DWORD;
// Values of the K_D3DRS_ material source states.
inline constexpr K_D3DMATERIALCOLORSOURCE K_D3DMCS_MATERIAL = 0;
inline constexpr K_D3DMATERIALCOLORSOURCE K_D3DMCS_COLOR1 = 1;
inline constexpr K_D3DMATERIALCOLORSOURCE K_D3DMCS_COLOR2 = 2;

// The bits OR together: 0xF writes all four channels and 0 writes none.
inline constexpr K_DWORD K_D3DCOLORWRITEENABLE_RED = 0x1;
inline constexpr K_DWORD K_D3DCOLORWRITEENABLE_GREEN = 0x2;
inline constexpr K_DWORD K_D3DCOLORWRITEENABLE_BLUE = 0x4;
inline constexpr K_DWORD K_D3DCOLORWRITEENABLE_ALPHA = 0x8;

// ---------------------------------------------------------------------------------------------------------------
// Texture stages and samplers.
inline constexpr K_DWORD K_D3D_STAGE_COUNT = 8;     // texture stages of the fixed-function pipeline
inline constexpr K_DWORD K_D3D_SAMPLER_COUNT = 16;  // pixel samplers
// The four samplers vertex shaders read through texldl (s0-s3 of a vertex shader), for SetTexture and
// SetSamplerState.
inline constexpr K_DWORD K_D3DVERTEXTEXTURESAMPLER0 = 257;
// Vertex sampler k is K_D3DVERTEXTEXTURESAMPLER0 + k, so s3 is 260. Pixel samplers are 0 to
// K_D3D_SAMPLER_COUNT - 1, so the two ranges never meet.
inline constexpr K_DWORD K_D3D_VERTEX_SAMPLER_COUNT = 4;

using K_D3DTEXTURESTAGESTATETYPE = K_DWORD;
// Stage state types index a table of K_D3D_STAGESTATE_COUNT entries per stage. COLOROP and ALPHAOP
// take K_D3DTOP_ values, and the ARG states take K_D3DTA_ values.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_COLOROP = 1;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_COLORARG1 = 2;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_COLORARG2 = 3;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_ALPHAOP = 4;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_ALPHAARG1 = 5;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_ALPHAARG2 = 6;
// The BUMPENVMAT entries form the 2x2 matrix of K_D3DTOP_BUMPENVMAP, each a float passed as its
// bit pattern. BUMPENVLSCALE and BUMPENVLOFFSET serve the luminance variant.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVMAT00 = 7;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVMAT01 = 8;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVMAT10 = 9;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVMAT11 = 10;
// The low half chooses a texture coordinate set and the high half a K_D3DTSS_TCI_ generation mode.
// CAMERASPACENORMAL | 1 = 0x00010001.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_TEXCOORDINDEX = 11;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVLSCALE = 22;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_BUMPENVLOFFSET = 23;
// Takes K_D3DTTFF_ values. COUNT3 | PROJECTED = 259 transforms to three components and divides the
// first two by the third.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_TEXTURETRANSFORMFLAGS = 24;
// The third argument of the three-argument operations K_D3DTOP_MULTIPLYADD and K_D3DTOP_LERP.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_COLORARG0 = 26;
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_ALPHAARG0 = 27;
// The register a stage writes its result to, CURRENT or TEMP.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_RESULTARG = 28;
// A per-stage K_D3DCOLOR that the stage argument K_D3DTA_CONSTANT reads.
inline constexpr K_D3DTEXTURESTAGESTATETYPE K_D3DTSS_CONSTANT = 32;
inline constexpr K_DWORD K_D3D_STAGESTATE_COUNT = 33;  // stage states are kept in a table of this many entries

// Texture coordinate generation in the high half of D3DTSS_TEXCOORDINDEX.
inline constexpr K_DWORD K_D3DTSS_TCI_PASSTHRU = 0x00000000;
inline constexpr K_DWORD K_D3DTSS_TCI_CAMERASPACENORMAL = 0x00010000;
inline constexpr K_DWORD K_D3DTSS_TCI_CAMERASPACEPOSITION = 0x00020000;
inline constexpr K_DWORD K_D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR = 0x00030000;
inline constexpr K_DWORD K_D3DTSS_TCI_SPHEREMAP = 0x00040000;

using K_D3DTEXTUREOP = K_DWORD;
// Operation op has caps bit op - 1 (K_D3DTEXOPCAPS_OF): MODULATE (4) gives 0x8 and LERP (26) gives
// bit 25. A stage set to DISABLE ends the chain, so later stages take no part.
inline constexpr K_D3DTEXTUREOP K_D3DTOP_DISABLE = 1;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_SELECTARG1 = 2;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_SELECTARG2 = 3;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATE = 4;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATE2X = 5;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATE4X = 6;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_ADD = 7;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_ADDSIGNED = 8;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_ADDSIGNED2X = 9;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_SUBTRACT = 10;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_ADDSMOOTH = 11;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BLENDDIFFUSEALPHA = 12;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BLENDTEXTUREALPHA = 13;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BLENDFACTORALPHA = 14;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BLENDTEXTUREALPHAPM = 15;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BLENDCURRENTALPHA = 16;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_PREMODULATE = 17;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATEALPHA_ADDCOLOR = 18;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATECOLOR_ADDALPHA = 19;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATEINVALPHA_ADDCOLOR = 20;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MODULATEINVCOLOR_ADDALPHA = 21;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BUMPENVMAP = 22;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_BUMPENVMAPLUMINANCE = 23;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_DOTPRODUCT3 = 24;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_MULTIPLYADD = 25;
inline constexpr K_D3DTEXTUREOP K_D3DTOP_LERP = 26;

// Stage arguments: a source in the low bits, modifiers above.
inline constexpr K_DWORD K_D3DTA_SELECTMASK = 0x0000000F;
// The low four bits (K_D3DTA_SELECTMASK) choose the source. COMPLEMENT takes 1 - x and
// ALPHAREPLICATE copies alpha into every channel. TEXTURE | COMPLEMENT = 0x12, and 0x12 & 0xF
// gives back 2.
inline constexpr K_DWORD K_D3DTA_DIFFUSE = 0x00000000;
inline constexpr K_DWORD K_D3DTA_CURRENT = 0x00000001;
inline constexpr K_DWORD K_D3DTA_TEXTURE = 0x00000002;
inline constexpr K_DWORD K_D3DTA_TFACTOR = 0x00000003;
inline constexpr K_DWORD K_D3DTA_SPECULAR = 0x00000004;
inline constexpr K_DWORD K_D3DTA_TEMP = 0x00000005;
inline constexpr K_DWORD K_D3DTA_CONSTANT = 0x00000006;
inline constexpr K_DWORD K_D3DTA_COMPLEMENT = 0x00000010;
inline constexpr K_DWORD K_D3DTA_ALPHAREPLICATE = 0x00000020;

using K_D3DTEXTURETRANSFORMFLAGS = K_DWORD;
// The low bits give the component count. PROJECTED (256) is a separate bit OR-ed on top.
inline constexpr K_DWORD K_D3DTTFF_DISABLE = 0;
inline constexpr K_DWORD K_D3DTTFF_COUNT1 = 1;
inline constexpr K_DWORD K_D3DTTFF_COUNT2 = 2;
inline constexpr K_DWORD K_D3DTTFF_COUNT3 = 3;
inline constexpr K_DWORD K_D3DTTFF_COUNT4 = 4;
inline constexpr K_DWORD K_D3DTTFF_PROJECTED = 256;

using K_D3DSAMPLERSTATETYPE = K_DWORD;
// Sampler state types index a table of K_D3D_SAMPLERSTATE_COUNT entries per sampler. The ADDRESS
// states take K_D3DTADDRESS_ values, the FILTER states K_D3DTEXF_ values, BORDERCOLOR a
// K_D3DCOLOR, and MIPMAPLODBIAS a float as its bit pattern.
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_ADDRESSU = 1;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_ADDRESSV = 2;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_ADDRESSW = 3;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_BORDERCOLOR = 4;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MAGFILTER = 5;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MINFILTER = 6;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MIPFILTER = 7;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MIPMAPLODBIAS = 8;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MAXMIPLEVEL = 9;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_MAXANISOTROPY = 10;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_SRGBTEXTURE = 11;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_ELEMENTINDEX = 12;
inline constexpr K_D3DSAMPLERSTATETYPE K_D3DSAMP_DMAPOFFSET = 13;
inline constexpr K_DWORD K_D3D_SAMPLERSTATE_COUNT = 14;  // sampler states are kept in a table of this many

using K_D3DTEXTUREADDRESS = K_DWORD;
// WRAP repeats, so u = 1.25 reads at 0.25. MIRROR flips every other repeat, so u = 1.25 reads at
// 0.75. CLAMP holds the edge texel, BORDER returns BORDERCOLOR, and MIRRORONCE mirrors once and
// then clamps.
inline constexpr K_D3DTEXTUREADDRESS K_D3DTADDRESS_WRAP = 1;
inline constexpr K_D3DTEXTUREADDRESS K_D3DTADDRESS_MIRROR = 2;
inline constexpr K_D3DTEXTUREADDRESS K_D3DTADDRESS_CLAMP = 3;
inline constexpr K_D3DTEXTUREADDRESS K_D3DTADDRESS_BORDER = 4;
inline constexpr K_D3DTEXTUREADDRESS K_D3DTADDRESS_MIRRORONCE = 5;

using K_D3DTEXTUREFILTERTYPE = K_DWORD;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_NONE = 0;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_POINT = 1;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_LINEAR = 2;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_ANISOTROPIC = 3;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_PYRAMIDALQUAD = 6;
inline constexpr K_D3DTEXTUREFILTERTYPE K_D3DTEXF_GAUSSIANQUAD = 7;

// ---------------------------------------------------------------------------------------------------------------
// Flexible vertex formats.
inline constexpr K_DWORD K_D3DFVF_RESERVED0 = 0x001;
// (fvf & K_D3DFVF_POSITION_MASK) yields the position type: for XYZ | DIFFUSE | TEX1 = 0x142 it
// yields 0x002. Fields follow in a fixed order: position, blend weights, normal, point size,
// diffuse, specular, texture sets. That order makes this example's vertex 12 + 4 + 8 = 24 bytes.
inline constexpr K_DWORD K_D3DFVF_POSITION_MASK = 0x400E;
inline constexpr K_DWORD K_D3DFVF_XYZ = 0x002;
// A pre-transformed vertex: x and y in pixels, then z and rhw = 1/w.
inline constexpr K_DWORD K_D3DFVF_XYZRHW = 0x004;
// Position followed by one to five blend-weight floats; the codes run from 0x006 to 0x00E in steps
// of 2.
inline constexpr K_DWORD K_D3DFVF_XYZB1 = 0x006;
inline constexpr K_DWORD K_D3DFVF_XYZB2 = 0x008;
inline constexpr K_DWORD K_D3DFVF_XYZB3 = 0x00A;
inline constexpr K_DWORD K_D3DFVF_XYZB4 = 0x00C;
inline constexpr K_DWORD K_D3DFVF_XYZB5 = 0x00E;
// Holds the XYZ bit 0x002 as well, so the position mask yields 0x4002 for it and not 0x002.
inline constexpr K_DWORD K_D3DFVF_XYZW = 0x4002;
inline constexpr K_DWORD K_D3DFVF_NORMAL = 0x010;
inline constexpr K_DWORD K_D3DFVF_PSIZE = 0x020;
inline constexpr K_DWORD K_D3DFVF_DIFFUSE = 0x040;
inline constexpr K_DWORD K_D3DFVF_SPECULAR = 0x080;
// (fvf & K_D3DFVF_TEXCOUNT_MASK) >> K_D3DFVF_TEXCOUNT_SHIFT gives the number of texture sets; TEX2
// (0x200) gives 2.
inline constexpr K_DWORD K_D3DFVF_TEXCOUNT_MASK = 0xF00;
inline constexpr K_DWORD K_D3DFVF_TEXCOUNT_SHIFT = 8;
inline constexpr K_DWORD K_D3DFVF_TEX0 = 0x000;
inline constexpr K_DWORD K_D3DFVF_TEX1 = 0x100;
inline constexpr K_DWORD K_D3DFVF_TEX2 = 0x200;
inline constexpr K_DWORD K_D3DFVF_TEX3 = 0x300;
inline constexpr K_DWORD K_D3DFVF_TEX4 = 0x400;
inline constexpr K_DWORD K_D3DFVF_TEX5 = 0x500;
inline constexpr K_DWORD K_D3DFVF_TEX6 = 0x600;
inline constexpr K_DWORD K_D3DFVF_TEX7 = 0x700;
inline constexpr K_DWORD K_D3DFVF_TEX8 = 0x800;
inline constexpr K_DWORD K_D3DFVF_LASTBETA_UBYTE4 = 0x1000;
inline constexpr K_DWORD K_D3DFVF_LASTBETA_D3DCOLOR = 0x8000;
// Size codes of texture coordinate set i, two bits at 16 + 2i: 0 two floats, 1 three, 2 four, 3 one.
inline constexpr K_DWORD K_D3DFVF_TEXTUREFORMAT1 = 3;
// Code 0 means two floats, so an FVF with no size bits has two-float texture sets.
inline constexpr K_DWORD K_D3DFVF_TEXTUREFORMAT2 = 0;
inline constexpr K_DWORD K_D3DFVF_TEXTUREFORMAT3 = 1;
inline constexpr K_DWORD K_D3DFVF_TEXTUREFORMAT4 = 2;
// TEXCOORDSIZE1(0) = 3 << 16 = 0x30000 and TEXCOORDSIZE3(1) = 1 << 18 = 0x40000. Set 7 uses bits
// 30-31.
inline constexpr K_DWORD K_D3DFVF_TEXCOORDSIZE1(int set) { return K_D3DFVF_TEXTUREFORMAT1 << (set * 2 + 16); }
inline constexpr K_DWORD K_D3DFVF_TEXCOORDSIZE2(int set) { return K_D3DFVF_TEXTUREFORMAT2 << (set * 2 + 16); }
inline constexpr K_DWORD K_D3DFVF_TEXCOORDSIZE3(int set) { return K_D3DFVF_TEXTUREFORMAT3 << (set * 2 + 16); }
inline constexpr K_DWORD K_D3DFVF_TEXCOORDSIZE4(int set) { return K_D3DFVF_TEXTUREFORMAT4 << (set * 2 + 16); }

// ---------------------------------------------------------------------------------------------------------------
// Vertex declarations.
using K_D3DDECLTYPE = K_BYTE;
// Byte sizes: FLOAT1 to FLOAT4 take 4 to 16. D3DCOLOR, UBYTE4, UBYTE4N, SHORT2, SHORT2N, USHORT2N,
// UDEC3, DEC3N and FLOAT16_2 take 4. SHORT4, SHORT4N, USHORT4N and FLOAT16_4 take 8.
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT1 = 0;
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT2 = 1;
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT3 = 2;
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT4 = 3;
inline constexpr K_BYTE K_D3DDECLTYPE_D3DCOLOR = 4;
inline constexpr K_BYTE K_D3DDECLTYPE_UBYTE4 = 5;
inline constexpr K_BYTE K_D3DDECLTYPE_SHORT2 = 6;
inline constexpr K_BYTE K_D3DDECLTYPE_SHORT4 = 7;
// The normalised types divide by the largest value of their integer: UBYTE4N by 255, SHORT2N by
// 32767 and USHORT2N by 65535.
inline constexpr K_BYTE K_D3DDECLTYPE_UBYTE4N = 8;
inline constexpr K_BYTE K_D3DDECLTYPE_SHORT2N = 9;
inline constexpr K_BYTE K_D3DDECLTYPE_SHORT4N = 10;
inline constexpr K_BYTE K_D3DDECLTYPE_USHORT2N = 11;
inline constexpr K_BYTE K_D3DDECLTYPE_USHORT4N = 12;
inline constexpr K_BYTE K_D3DDECLTYPE_UDEC3 = 13;
inline constexpr K_BYTE K_D3DDECLTYPE_DEC3N = 14;
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT16_2 = 15;
inline constexpr K_BYTE K_D3DDECLTYPE_FLOAT16_4 = 16;
// Type of the end marker, which reads no data.
inline constexpr K_BYTE K_D3DDECLTYPE_UNUSED = 17;

inline constexpr K_BYTE K_D3DDECLMETHOD_DEFAULT = 0;

// UsageIndex tells elements of the same usage apart, such as TEXCOORD 0 and TEXCOORD 1. POSITIONT
// marks a pre-transformed position.
inline constexpr K_BYTE K_D3DDECLUSAGE_POSITION = 0;
inline constexpr K_BYTE K_D3DDECLUSAGE_BLENDWEIGHT = 1;
inline constexpr K_BYTE K_D3DDECLUSAGE_BLENDINDICES = 2;
inline constexpr K_BYTE K_D3DDECLUSAGE_NORMAL = 3;
inline constexpr K_BYTE K_D3DDECLUSAGE_PSIZE = 4;
inline constexpr K_BYTE K_D3DDECLUSAGE_TEXCOORD = 5;
inline constexpr K_BYTE K_D3DDECLUSAGE_TANGENT = 6;
inline constexpr K_BYTE K_D3DDECLUSAGE_BINORMAL = 7;
inline constexpr K_BYTE K_D3DDECLUSAGE_TESSFACTOR = 8;
inline constexpr K_BYTE K_D3DDECLUSAGE_POSITIONT = 9;
inline constexpr K_BYTE K_D3DDECLUSAGE_COLOR = 10;
inline constexpr K_BYTE K_D3DDECLUSAGE_FOG = 11;
inline constexpr K_BYTE K_D3DDECLUSAGE_DEPTH = 12;
inline constexpr K_BYTE K_D3DDECLUSAGE_SAMPLE = 13;

// One attribute of a vertex, read from Stream at Offset bytes into that stream's vertex. Example:
// FLOAT3 position at 0, D3DCOLOR colour at 12 and FLOAT2 texture coordinates at 16 fill a 24-byte
// stride.
struct K_D3DVERTEXELEMENT9 {
  K_WORD Stream;  // 0xFF ends the list
  K_WORD Offset;
  K_BYTE Type;
  K_BYTE Method;
  K_BYTE Usage;
  K_BYTE UsageIndex;
};
// Every element array given to CreateVertexDeclaration ends with this entry, so the longest array
// holds K_MAXD3DDECLLENGTH + 1 entries.
inline constexpr K_D3DVERTEXELEMENT9 K_D3DDECL_END = {0xFF, 0, K_D3DDECLTYPE_UNUSED, 0, 0, 0};
inline constexpr K_UINT K_MAXD3DDECLLENGTH = 64;  // elements before the end marker

// ---------------------------------------------------------------------------------------------------------------
// Lights and materials.
using K_D3DCOLOR = K_DWORD;  // 0xAARRGGBB
// Each argument is masked to 8 bits before shifting, so 0x1FF enters as 0xFF. ARGB(0x80, 0xFF,
// 0x40, 0) = 0x80FF4000.
inline constexpr K_D3DCOLOR K_D3DCOLOR_ARGB(K_DWORD a, K_DWORD r, K_DWORD g, K_DWORD b) {
  return ((a & 0xFF) << 24) | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}
// Alpha is fixed at 0xFF: XRGB(0x10, 0x20, 0x30) = 0xFF102030.
inline constexpr K_D3DCOLOR K_D3DCOLOR_XRGB(K_DWORD r, K_DWORD g, K_DWORD b) { return K_D3DCOLOR_ARGB(0xFF, r, g, b); }

// One float per channel, as used by lights and materials.
struct K_D3DCOLORVALUE {
  float r, g, b, a;
};
struct K_D3DVECTOR {
  float x, y, z;
};

using K_D3DLIGHTTYPE = K_DWORD;
inline constexpr K_D3DLIGHTTYPE K_D3DLIGHT_POINT = 1;
inline constexpr K_D3DLIGHTTYPE K_D3DLIGHT_SPOT = 2;
inline constexpr K_D3DLIGHTTYPE K_D3DLIGHT_DIRECTIONAL = 3;

// Type selects which fields count: DIRECTIONAL uses Direction, POINT uses Position, Range and the
// attenuations, and SPOT adds Direction, Theta, Phi and Falloff. In Direct3D 9 attenuation is 1 /
// (A0 + A1 d + A2 d^2). With A0 1, A1 0, A2 0.01 and d 10, that gives 0.5.
struct K_D3DLIGHT9 {
  K_D3DLIGHTTYPE Type;
  K_D3DCOLORVALUE Diffuse;
  K_D3DCOLORVALUE Specular;
  K_D3DCOLORVALUE Ambient;
  K_D3DVECTOR Position;
  K_D3DVECTOR Direction;
  float Range;
  float Falloff;
  float Attenuation0;
  float Attenuation1;
  float Attenuation2;
  float Theta;
  float Phi;
};

// Power is the specular exponent; the colours join the lighting sum when the material source
// states choose MATERIAL.
struct K_D3DMATERIAL9 {
  K_D3DCOLORVALUE Diffuse;
  K_D3DCOLORVALUE Ambient;
  K_D3DCOLORVALUE Specular;
  K_D3DCOLORVALUE Emissive;
  float Power;
};

// A row-vector matrix: a point p becomes p x M, m[row][column], m[3] holds the translation.
struct K_D3DMATRIX {
  // A point (x, y, z, 1) becomes x' = x m[0][0] + y m[1][0] + z m[2][0] + m[3][0], and likewise
  // for y', z' and w'. Translating by (5, 0, 0) thus sets m[3][0] = 5.
  float m[4][4];
};

// X, Y, Width and Height are in pixels and MinZ, MaxZ the depth range. In Direct3D 9 screen x is X
// + (1 + x_ndc) Width / 2, screen y is Y + (1 - y_ndc) Height / 2 and depth is MinZ + z (MaxZ -
// MinZ). With Width 640, x_ndc 0 lands on 320.
struct K_D3DVIEWPORT9 {
  K_DWORD X;
  K_DWORD Y;
  K_DWORD Width;
  K_DWORD Height;
  float MinZ;
  float MaxZ;
};

// ---------------------------------------------------------------------------------------------------------------
// Descriptions, locks, modes.
struct K_D3DSURFACE_DESC {
  // Filled by GetDesc and GetLevelDesc. Width and Height are those of the level asked for: each
  // level halves, so level 2 of a 256x64 texture is 64x16.
  K_D3DFORMAT Format;
  K_D3DRESOURCETYPE Type;
  K_DWORD Usage;
  K_D3DPOOL Pool;
  K_D3DMULTISAMPLE_TYPE MultiSampleType;
  K_DWORD MultiSampleQuality;
  K_UINT Width;
  K_UINT Height;
};

// Depth is the number of slices of the level.
struct K_D3DVOLUME_DESC {
  K_D3DFORMAT Format;
  K_D3DRESOURCETYPE Type;
  K_DWORD Usage;
  K_D3DPOOL Pool;
  K_UINT Width;
  K_UINT Height;
  K_UINT Depth;
};

// Size is the byte length given at creation, and FVF the fvf passed to CreateVertexBuffer.
struct K_D3DVERTEXBUFFER_DESC {
  K_D3DFORMAT Format;  // D3DFMT_VERTEXDATA
  K_D3DRESOURCETYPE Type;
  K_DWORD Usage;
  K_D3DPOOL Pool;
  K_UINT Size;
  K_DWORD FVF;
};

struct K_D3DINDEXBUFFER_DESC {
  // Each index takes 2 bytes with INDEX16 and 4 with INDEX32.
  K_D3DFORMAT Format;  // D3DFMT_INDEX16 or D3DFMT_INDEX32
  K_D3DRESOURCETYPE Type;
  K_DWORD Usage;
  K_D3DPOOL Pool;
  K_UINT Size;
};

// Pitch is the byte distance between rows. Pixel (x, y) starts at pBits + y x Pitch + x x bytes
// per pixel. A 100-pixel A8R8G8B8 row needs at least 400 bytes; a block-compressed pitch counts
// one row of 4x4 blocks.
struct K_D3DLOCKED_RECT {
  K_INT Pitch;
  void* pBits;
};

// Each range is half-open, like a RECT: Left 0 and Right 4 cover x = 0 to 3.
struct K_D3DBOX {
  K_UINT Left;
  K_UINT Top;
  K_UINT Right;
  K_UINT Bottom;
  K_UINT Front;
  K_UINT Back;
};

// Texel (x, y, z) starts at pBits + z x SlicePitch + y x RowPitch + x x bytes per texel.
struct K_D3DLOCKED_BOX {
  K_INT RowPitch;
  K_INT SlicePitch;
  void* pBits;
};

struct K_D3DDISPLAYMODE {
  K_UINT Width;
  K_UINT Height;
  K_UINT RefreshRate;
  K_D3DFORMAT Format;
};

// Size must be set before a call, so the callee can tell which layout of the structure it was
// given.
struct K_D3DDISPLAYMODEEX {
  K_UINT Size;  // sizeof(K_D3DDISPLAYMODEEX)
  K_UINT Width;
  K_UINT Height;
  K_UINT RefreshRate;
  K_D3DFORMAT Format;
  K_D3DSCANLINEORDERING ScanLineOrdering;
};

// Size is set as in K_D3DDISPLAYMODEEX. The Ex mode queries count and list only modes whose Format
// and ScanLineOrdering match.
struct K_D3DDISPLAYMODEFILTER {
  K_UINT Size;
  K_D3DFORMAT Format;
  K_D3DSCANLINEORDERING ScanLineOrdering;
};

// Given to CreateDevice, CreateDeviceEx and Reset, and returned by GetPresentParameters. Reset
// builds the swap chain and the automatic depth surface from them again.
struct K_D3DPRESENT_PARAMETERS {
  K_UINT BackBufferWidth;
  K_UINT BackBufferHeight;
  K_D3DFORMAT BackBufferFormat;
  K_UINT BackBufferCount;
  K_D3DMULTISAMPLE_TYPE MultiSampleType;
  K_DWORD MultiSampleQuality;
  K_D3DSWAPEFFECT SwapEffect;
  // Windowed chooses between the window's picture and a full-screen mode, for which
  // FullScreen_RefreshRateInHz is read.
  K_HWND hDeviceWindow;
  K_BOOL Windowed;
  K_BOOL EnableAutoDepthStencil;
  // The format of the automatic depth surface, which exists when EnableAutoDepthStencil is set.
  K_D3DFORMAT AutoDepthStencilFormat;
  K_DWORD Flags;
  K_UINT FullScreen_RefreshRateInHz;
  // One of the K_D3DPRESENT_INTERVAL_ values.
  K_UINT PresentationInterval;
};

// The arguments CreateDevice was given, as returned by GetCreationParameters.
struct K_D3DDEVICE_CREATION_PARAMETERS {
  K_UINT AdapterOrdinal;
  K_D3DDEVTYPE DeviceType;
  K_HWND hFocusWindow;
  K_DWORD BehaviorFlags;
};

// Returned by GetRasterStatus of the device and of a swap chain.
struct K_D3DRASTER_STATUS {
  K_BOOL InVBlank;
  K_UINT ScanLine;
};

inline constexpr K_SIZE_T K_MAX_DEVICE_IDENTIFIER_STRING = 512;

// Fixed char arrays keep the structure a fixed size, so GetAdapterIdentifier fills it without
// separate allocations.
struct K_D3DADAPTER_IDENTIFIER9 {
  char Driver[K_MAX_DEVICE_IDENTIFIER_STRING];
  char Description[K_MAX_DEVICE_IDENTIFIER_STRING];
  char DeviceName[32];
  // The driver version packed into one 64-bit value.
  K_LARGE_INTEGER DriverVersion;
  K_DWORD VendorId;
  K_DWORD DeviceId;
  K_DWORD SubSysId;
  K_DWORD Revision;
  K_GUID DeviceIdentifier;
  K_DWORD WHQLLevel;
};

// ---------------------------------------------------------------------------------------------------------------
// Capabilities.
struct K_D3DVSHADERCAPS2_0 {
  // Caps holds K_D3DVS20CAPS_ bits.
  K_DWORD Caps;
  K_INT DynamicFlowControlDepth;
  K_INT NumTemps;
  K_INT StaticFlowControlDepth;
};

struct K_D3DPSHADERCAPS2_0 {
  // Caps holds K_D3DPS20CAPS_ bits. PREDICATION is 0x4 here but 0x1 in the vertex caps, so the two
  // bit sets must not be mixed.
  K_DWORD Caps;
  K_INT DynamicFlowControlDepth;
  K_INT NumTemps;
  K_INT StaticFlowControlDepth;
  K_INT NumInstructionSlots;
};

inline constexpr K_DWORD K_D3DVS20CAPS_PREDICATION = 0x1;
inline constexpr K_DWORD K_D3DPS20CAPS_ARBITRARYSWIZZLE = 0x1;
inline constexpr K_DWORD K_D3DPS20CAPS_GRADIENTINSTRUCTIONS = 0x2;
inline constexpr K_DWORD K_D3DPS20CAPS_PREDICATION = 0x4;
inline constexpr K_DWORD K_D3DPS20CAPS_NODEPENDENTREADLIMIT = 0x8;
inline constexpr K_DWORD K_D3DPS20CAPS_NOTEXINSTRUCTIONLIMIT = 0x10;

// Filled by GetDeviceCaps of the Direct3D object and of the device. Most fields are OR-ed bits of
// the K_D3D*CAPS constants that follow.
struct K_D3DCAPS9 {
  K_D3DDEVTYPE DeviceType;
  K_UINT AdapterOrdinal;
  K_DWORD Caps;
  K_DWORD Caps2;
  K_DWORD Caps3;
  K_DWORD PresentationIntervals;
  K_DWORD CursorCaps;
  K_DWORD DevCaps;
  K_DWORD PrimitiveMiscCaps;
  K_DWORD RasterCaps;
  K_DWORD ZCmpCaps;
  K_DWORD SrcBlendCaps;
  K_DWORD DestBlendCaps;
  K_DWORD AlphaCmpCaps;
  K_DWORD ShadeCaps;
  K_DWORD TextureCaps;
  K_DWORD TextureFilterCaps;
  K_DWORD CubeTextureFilterCaps;
  K_DWORD VolumeTextureFilterCaps;
  K_DWORD TextureAddressCaps;
  K_DWORD VolumeTextureAddressCaps;
  K_DWORD LineCaps;
  K_DWORD MaxTextureWidth;
  K_DWORD MaxTextureHeight;
  K_DWORD MaxVolumeExtent;
  K_DWORD MaxTextureRepeat;
  K_DWORD MaxTextureAspectRatio;
  K_DWORD MaxAnisotropy;
  float MaxVertexW;
  float GuardBandLeft;
  float GuardBandTop;
  float GuardBandRight;
  float GuardBandBottom;
  float ExtentsAdjust;
  K_DWORD StencilCaps;
  K_DWORD FVFCaps;
  K_DWORD TextureOpCaps;
  K_DWORD MaxTextureBlendStages;
  K_DWORD MaxSimultaneousTextures;
  K_DWORD VertexProcessingCaps;
  K_DWORD MaxActiveLights;
  K_DWORD MaxUserClipPlanes;
  K_DWORD MaxVertexBlendMatrices;
  K_DWORD MaxVertexBlendMatrixIndex;
  float MaxPointSize;
  K_DWORD MaxPrimitiveCount;
  K_DWORD MaxVertexIndex;
  K_DWORD MaxStreams;
  K_DWORD MaxStreamStride;
  // Compared as an integer with K_D3DVS_VERSION; PixelShaderVersion is compared with
  // K_D3DPS_VERSION.
  K_DWORD VertexShaderVersion;
  K_DWORD MaxVertexShaderConst;
  K_DWORD PixelShaderVersion;
  float PixelShader1xMaxValue;
  K_DWORD DevCaps2;
  float MaxNpatchTessellationLevel;
  K_DWORD Reserved5;
  K_UINT MasterAdapterOrdinal;
  K_UINT AdapterOrdinalInGroup;
  K_UINT NumberOfAdaptersInGroup;
  K_DWORD DeclTypes;
  K_DWORD NumSimultaneousRTs;
  K_DWORD StretchRectFilterCaps;
  K_D3DVSHADERCAPS2_0 VS20Caps;
  K_D3DPSHADERCAPS2_0 PS20Caps;
  K_DWORD VertexTextureFilterCaps;
  K_DWORD MaxVShaderInstructionsExecuted;
  K_DWORD MaxPShaderInstructionsExecuted;
  K_DWORD MaxVertexShader30InstructionSlots;
  K_DWORD MaxPixelShader30InstructionSlots;
};

// Bits of K_D3DCAPS9.Caps2.
inline constexpr K_DWORD K_D3DCAPS2_CANMANAGERESOURCE = 0x10000000;
inline constexpr K_DWORD K_D3DCAPS2_DYNAMICTEXTURES = 0x20000000;
// Bits of K_D3DCAPS9.Caps3.
inline constexpr K_DWORD K_D3DCAPS3_COPY_TO_VIDMEM = 0x00000100;
inline constexpr K_DWORD K_D3DCAPS3_COPY_TO_SYSTEMMEM = 0x00000200;

// Bits of K_D3DCAPS9.DevCaps.
inline constexpr K_DWORD K_D3DDEVCAPS_EXECUTESYSTEMMEMORY = 0x00000010;
inline constexpr K_DWORD K_D3DDEVCAPS_TLVERTEXSYSTEMMEMORY = 0x00000040;
inline constexpr K_DWORD K_D3DDEVCAPS_TEXTURESYSTEMMEMORY = 0x00000100;
inline constexpr K_DWORD K_D3DDEVCAPS_DRAWPRIMTLVERTEX = 0x00000400;
inline constexpr K_DWORD K_D3DDEVCAPS_CANRENDERAFTERFLIP = 0x00000800;
inline constexpr K_DWORD K_D3DDEVCAPS_DRAWPRIMITIVES2 = 0x00002000;
inline constexpr K_DWORD K_D3DDEVCAPS_DRAWPRIMITIVES2EX = 0x00008000;
inline constexpr K_DWORD K_D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x00010000;
inline constexpr K_DWORD K_D3DDEVCAPS_HWRASTERIZATION = 0x00080000;

// Bits of K_D3DCAPS9.PrimitiveMiscCaps; their values do not follow declaration order
// (FOGANDSPECULARALPHA 0x10000 comes after INDEPENDENTWRITEMASKS 0x4000).
inline constexpr K_DWORD K_D3DPMISCCAPS_MASKZ = 0x00000002;
inline constexpr K_DWORD K_D3DPMISCCAPS_CULLNONE = 0x00000010;
inline constexpr K_DWORD K_D3DPMISCCAPS_CULLCW = 0x00000020;
inline constexpr K_DWORD K_D3DPMISCCAPS_CULLCCW = 0x00000040;
inline constexpr K_DWORD K_D3DPMISCCAPS_COLORWRITEENABLE = 0x00000080;
inline constexpr K_DWORD K_D3DPMISCCAPS_CLIPTLVERTS = 0x00000200;
inline constexpr K_DWORD K_D3DPMISCCAPS_TSSARGTEMP = 0x00000400;
inline constexpr K_DWORD K_D3DPMISCCAPS_BLENDOP = 0x00000800;
inline constexpr K_DWORD K_D3DPMISCCAPS_FOGANDSPECULARALPHA = 0x00010000;
inline constexpr K_DWORD K_D3DPMISCCAPS_INDEPENDENTWRITEMASKS = 0x00004000;
inline constexpr K_DWORD K_D3DPMISCCAPS_SEPARATEALPHABLEND = 0x00020000;
inline constexpr K_DWORD K_D3DPMISCCAPS_MRTINDEPENDENTBITDEPTHS = 0x00040000;

// Bits of K_D3DCAPS9.RasterCaps.
inline constexpr K_DWORD K_D3DPRASTERCAPS_DITHER = 0x00000001;
inline constexpr K_DWORD K_D3DPRASTERCAPS_ZTEST = 0x00000010;
inline constexpr K_DWORD K_D3DPRASTERCAPS_FOGVERTEX = 0x00000080;
inline constexpr K_DWORD K_D3DPRASTERCAPS_MIPMAPLODBIAS = 0x00002000;
inline constexpr K_DWORD K_D3DPRASTERCAPS_COLORPERSPECTIVE = 0x00400000;
inline constexpr K_DWORD K_D3DPRASTERCAPS_SCISSORTEST = 0x01000000;
inline constexpr K_DWORD K_D3DPRASTERCAPS_SLOPESCALEDEPTHBIAS = 0x02000000;
inline constexpr K_DWORD K_D3DPRASTERCAPS_DEPTHBIAS = 0x04000000;

inline constexpr K_DWORD K_D3DPCMPCAPS_ALL = 0x000000FF;  // NEVER, LESS, EQUAL, LESSEQUAL, GREATER, NOTEQUAL, GE, ALWAYS

// Bits of SrcBlendCaps and DestBlendCaps: factor b has bit 1 << (b - 1), so BLENDFACTOR (14) is
// 0x2000.
inline constexpr K_DWORD K_D3DPBLENDCAPS_ZERO = 0x00000001;
inline constexpr K_DWORD K_D3DPBLENDCAPS_ONE = 0x00000002;
inline constexpr K_DWORD K_D3DPBLENDCAPS_SRCCOLOR = 0x00000004;
inline constexpr K_DWORD K_D3DPBLENDCAPS_INVSRCCOLOR = 0x00000008;
inline constexpr K_DWORD K_D3DPBLENDCAPS_SRCALPHA = 0x00000010;
inline constexpr K_DWORD K_D3DPBLENDCAPS_INVSRCALPHA = 0x00000020;
inline constexpr K_DWORD K_D3DPBLENDCAPS_DESTALPHA = 0x00000040;
inline constexpr K_DWORD K_D3DPBLENDCAPS_INVDESTALPHA = 0x00000080;
inline constexpr K_DWORD K_D3DPBLENDCAPS_DESTCOLOR = 0x00000100;
inline constexpr K_DWORD K_D3DPBLENDCAPS_INVDESTCOLOR = 0x00000200;
inline constexpr K_DWORD K_D3DPBLENDCAPS_SRCALPHASAT = 0x00000400;
inline constexpr K_DWORD K_D3DPBLENDCAPS_BOTHSRCALPHA = 0x00000800;
inline constexpr K_DWORD K_D3DPBLENDCAPS_BOTHINVSRCALPHA = 0x00001000;
inline constexpr K_DWORD K_D3DPBLENDCAPS_BLENDFACTOR = 0x00002000;

// Bits of K_D3DCAPS9.ShadeCaps.
inline constexpr K_DWORD K_D3DPSHADECAPS_COLORGOURAUDRGB = 0x00000008;
inline constexpr K_DWORD K_D3DPSHADECAPS_SPECULARGOURAUDRGB = 0x00000200;
inline constexpr K_DWORD K_D3DPSHADECAPS_ALPHAGOURAUDBLEND = 0x00004000;
inline constexpr K_DWORD K_D3DPSHADECAPS_FOGGOURAUD = 0x00080000;

// Bits of K_D3DCAPS9.TextureCaps.
inline constexpr K_DWORD K_D3DPTEXTURECAPS_PERSPECTIVE = 0x00000001;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_POW2 = 0x00000002;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_ALPHA = 0x00000004;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_SQUAREONLY = 0x00000020;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_TEXREPEATNOTSCALEDBYSIZE = 0x00000040;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_NONPOW2CONDITIONAL = 0x00000100;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_PROJECTED = 0x00000400;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_CUBEMAP = 0x00000800;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_VOLUMEMAP = 0x00002000;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_MIPMAP = 0x00004000;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_MIPVOLUMEMAP = 0x00008000;
inline constexpr K_DWORD K_D3DPTEXTURECAPS_MIPCUBEMAP = 0x00010000;

// Bits of the filter caps fields. The minification, mip and magnification filters sit in separate
// bytes: 0x100s, 0x10000s and 0x1000000s.
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MINFPOINT = 0x00000100;
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MINFLINEAR = 0x00000200;
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MIPFPOINT = 0x00010000;
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MIPFLINEAR = 0x00020000;
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MAGFPOINT = 0x01000000;
inline constexpr K_DWORD K_D3DPTFILTERCAPS_MAGFLINEAR = 0x02000000;

// Bits of the address caps fields. These do not follow 1 << (mode - 1): MIRRORONCE (5) is 0x20
// because INDEPENDENTUV takes 0x10.
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_WRAP = 0x00000001;
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_MIRROR = 0x00000002;
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_CLAMP = 0x00000004;
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_BORDER = 0x00000008;
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_INDEPENDENTUV = 0x00000010;
inline constexpr K_DWORD K_D3DPTADDRESSCAPS_MIRRORONCE = 0x00000020;

// Bits of K_D3DCAPS9.LineCaps.
inline constexpr K_DWORD K_D3DLINECAPS_TEXTURE = 0x00000001;
inline constexpr K_DWORD K_D3DLINECAPS_ZTEST = 0x00000002;
inline constexpr K_DWORD K_D3DLINECAPS_BLEND = 0x00000004;
inline constexpr K_DWORD K_D3DLINECAPS_ALPHACMP = 0x00000008;
inline constexpr K_DWORD K_D3DLINECAPS_FOG = 0x00000010;

// TextureOpCaps: operation op has bit (op - 1).
inline constexpr K_DWORD K_D3DTEXOPCAPS_OF(K_D3DTEXTUREOP op) { return 1u << (op - 1); }

// Bits of K_D3DCAPS9.VertexProcessingCaps.
inline constexpr K_DWORD K_D3DVTXPCAPS_TEXGEN = 0x00000001;
inline constexpr K_DWORD K_D3DVTXPCAPS_MATERIALSOURCE7 = 0x00000002;
inline constexpr K_DWORD K_D3DVTXPCAPS_DIRECTIONALLIGHTS = 0x00000008;
inline constexpr K_DWORD K_D3DVTXPCAPS_POSITIONALLIGHTS = 0x00000010;
inline constexpr K_DWORD K_D3DVTXPCAPS_LOCALVIEWER = 0x00000020;

// The low 16 bits of FVFCaps give the number of texture sets a vertex may carry, and flags sit
// above them.
inline constexpr K_DWORD K_D3DFVFCAPS_TEXCOORDCOUNTMASK = 0x0000FFFF;
inline constexpr K_DWORD K_D3DFVFCAPS_DONOTSTRIPELEMENTS = 0x00080000;

// Bits of K_D3DCAPS9.DeclTypes. They do not follow the type numbers: UBYTE4 (5) is bit 0 and
// UBYTE4N (8) is bit 1.
inline constexpr K_DWORD K_D3DDTCAPS_UBYTE4 = 0x00000001;
inline constexpr K_DWORD K_D3DDTCAPS_UBYTE4N = 0x00000002;
inline constexpr K_DWORD K_D3DDTCAPS_SHORT2N = 0x00000004;
inline constexpr K_DWORD K_D3DDTCAPS_SHORT4N = 0x00000008;
inline constexpr K_DWORD K_D3DDTCAPS_USHORT2N = 0x00000010;
inline constexpr K_DWORD K_D3DDTCAPS_USHORT4N = 0x00000020;
inline constexpr K_DWORD K_D3DDTCAPS_UDEC3 = 0x00000040;
inline constexpr K_DWORD K_D3DDTCAPS_DEC3N = 0x00000080;
inline constexpr K_DWORD K_D3DDTCAPS_FLOAT16_2 = 0x00000100;
inline constexpr K_DWORD K_D3DDTCAPS_FLOAT16_4 = 0x00000200;

// Shader versions: 0xFFFE major minor for vertex, 0xFFFF major minor for pixel shaders.
inline constexpr K_DWORD K_D3DVS_VERSION(K_DWORD major, K_DWORD minor) { return 0xFFFE0000u | (major << 8) | minor; }
// K_D3DVS_VERSION(3, 0) = 0xFFFE0300 and K_D3DPS_VERSION(2, 0) = 0xFFFF0200. The minor is not
// masked, so it must stay below 256. Versions of one kind order as integers because the major lies
// above the minor.
inline constexpr K_DWORD K_D3DPS_VERSION(K_DWORD major, K_DWORD minor) { return 0xFFFF0000u | (major << 8) | minor; }

// ---------------------------------------------------------------------------------------------------------------
// Interface identifiers (the layer's own).
inline constexpr K_IID K_IID_IDirect3D9 = {0x5C3A1E01, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
// These identifiers share every field but the first, which rises by one per interface. A
// comparison must therefore use the whole GUID, and the Ex identifiers differ from their base
// ones.
inline constexpr K_IID K_IID_IDirect3D9Ex = {0x5C3A1E02, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DDevice9 = {0x5C3A1E03, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DDevice9Ex = {0x5C3A1E04, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DSwapChain9 = {0x5C3A1E05, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DResource9 = {0x5C3A1E06, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DBaseTexture9 = {0x5C3A1E07, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DTexture9 = {0x5C3A1E08, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DCubeTexture9 = {0x5C3A1E09, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DVolumeTexture9 = {0x5C3A1E0A, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DSurface9 = {0x5C3A1E0B, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DVolume9 = {0x5C3A1E0C, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DVertexBuffer9 = {0x5C3A1E0D, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DIndexBuffer9 = {0x5C3A1E0E, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DVertexDeclaration9 = {0x5C3A1E0F, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DVertexShader9 = {0x5C3A1E10, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};
inline constexpr K_IID K_IID_IDirect3DPixelShader9 = {0x5C3A1E11, 0x7D2B, 0x4E90, {0x9A, 0x41, 0x09, 0x00, 0x44, 0x33, 0x44, 0x39}};

// ---------------------------------------------------------------------------------------------------------------
// Interfaces. COM counts follow Direct3D 9: every Get* that hands out an object adds one reference; a level, a
// face or a back buffer shares the count of its container; a resource keeps its device alive and a device its
// Direct3D object.
struct K_IDirect3DDevice9;
// Declared ahead so that the texture interfaces can hand out surfaces and volumes.
struct K_IDirect3DSurface9;
struct K_IDirect3DVolume9;

// Base of surfaces, textures and buffers. Volumes, declarations, shaders and swap chains derive
// from K_IUnknown instead and declare GetDevice themselves.
struct K_IDirect3DResource9 : K_IUnknown {
  // Hands out the device with one reference added, which the caller must Release.
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  // One of the K_D3DRTYPE_ values.
  virtual K_D3DRESOURCETYPE GetType() = 0;

 protected:
  // Protected and non-virtual, so no object can be deleted through an interface pointer; an object
  // ends only through its last Release.
  ~K_IDirect3DResource9() = default;
};

struct K_IDirect3DBaseTexture9 : K_IDirect3DResource9 {
  // Levels are numbered from 0, the largest; a level index must be below this count.
  virtual K_DWORD GetLevelCount() = 0;
  // Textures made with D3DUSAGE_AUTOGENMIPMAP show one level; the device makes the levels below from it with this
  // filter (POINT or LINEAR) before they are sampled. GenerateMipSubLevels makes them now.
  virtual K_HRESULT SetAutoGenFilterType(K_D3DTEXTUREFILTERTYPE filter) = 0;
  virtual K_D3DTEXTUREFILTERTYPE GetAutoGenFilterType() = 0;
  virtual void GenerateMipSubLevels() = 0;

 protected:
  ~K_IDirect3DBaseTexture9() = default;
};

struct K_IDirect3DTexture9 : K_IDirect3DBaseTexture9 {
  // Fills the desc of one level; the level must be below GetLevelCount().
  virtual K_HRESULT GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) = 0;
  // The surface shares the texture's reference count, so holding it keeps the texture alive until
  // the surface is released.
  virtual K_HRESULT GetSurfaceLevel(K_UINT level, K_IDirect3DSurface9** surface) = 0;
  // Each lock is paired with UnlockRect on the same level; locked->pBits is valid only until then.
  virtual K_HRESULT LockRect(K_UINT level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) = 0;
  virtual K_HRESULT UnlockRect(K_UINT level) = 0;
  // Marks a region of the texture as changed.
  virtual K_HRESULT AddDirtyRect(const K_RECT* rect) = 0;

 protected:
  ~K_IDirect3DTexture9() = default;
};

struct K_IDirect3DCubeTexture9 : K_IDirect3DBaseTexture9 {
  virtual K_HRESULT GetLevelDesc(K_UINT level, K_D3DSURFACE_DESC* desc) = 0;
  // face takes the K_D3DCUBEMAP_FACE_ values 0-5; the surface shares the cube texture's count.
  virtual K_HRESULT GetCubeMapSurface(K_D3DCUBEMAP_FACES face, K_UINT level, K_IDirect3DSurface9** surface) = 0;
  virtual K_HRESULT LockRect(K_D3DCUBEMAP_FACES face, K_UINT level, K_D3DLOCKED_RECT* locked, const K_RECT* rect,
                             K_DWORD flags) = 0;
  virtual K_HRESULT UnlockRect(K_D3DCUBEMAP_FACES face, K_UINT level) = 0;
  virtual K_HRESULT AddDirtyRect(K_D3DCUBEMAP_FACES face, const K_RECT* rect) = 0;

 protected:
  ~K_IDirect3DCubeTexture9() = default;
};

struct K_IDirect3DVolumeTexture9 : K_IDirect3DBaseTexture9 {
  virtual K_HRESULT GetLevelDesc(K_UINT level, K_D3DVOLUME_DESC* desc) = 0;
  // The volume shares the texture's count, like a texture's surface level.
  virtual K_HRESULT GetVolumeLevel(K_UINT level, K_IDirect3DVolume9** volume) = 0;
  // box is half-open in all three axes; each lock is paired with UnlockBox on the same level.
  virtual K_HRESULT LockBox(K_UINT level, K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) = 0;
  virtual K_HRESULT UnlockBox(K_UINT level) = 0;

 protected:
  ~K_IDirect3DVolumeTexture9() = default;
};

struct K_IDirect3DSurface9 : K_IDirect3DResource9 {
  // The texture, cube texture or swap chain the surface belongs to, asked for by interface; a stand-alone
  // surface answers its device for K_IID_IDirect3DDevice9.
  virtual K_HRESULT GetContainer(const K_IID& iid, void** container) = 0;
  virtual K_HRESULT GetDesc(K_D3DSURFACE_DESC* desc) = 0;
  // Paired with UnlockRect; a level or face surface locks the same bytes its container's LockRect
  // would.
  virtual K_HRESULT LockRect(K_D3DLOCKED_RECT* locked, const K_RECT* rect, K_DWORD flags) = 0;
  virtual K_HRESULT UnlockRect() = 0;

 protected:
  ~K_IDirect3DSurface9() = default;
};

// Derives from K_IUnknown, not K_IDirect3DResource9, so it has no GetType.
struct K_IDirect3DVolume9 : K_IUnknown {
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  virtual K_HRESULT GetContainer(const K_IID& iid, void** container) = 0;
  virtual K_HRESULT GetDesc(K_D3DVOLUME_DESC* desc) = 0;
  virtual K_HRESULT LockBox(K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, K_DWORD flags) = 0;
  virtual K_HRESULT UnlockBox() = 0;

 protected:
  ~K_IDirect3DVolume9() = default;
};

// Lock gives a pointer to byte offset of the buffer. On a 256-byte buffer, Lock(64, 0, ...) covers
// bytes 64-255; the pointer holds until Unlock.
struct K_IDirect3DVertexBuffer9 : K_IDirect3DResource9 {
  virtual K_HRESULT Lock(K_UINT offset, K_UINT size, void** data, K_DWORD flags) = 0;  // size 0: to the end
  virtual K_HRESULT Unlock() = 0;
  virtual K_HRESULT GetDesc(K_D3DVERTEXBUFFER_DESC* desc) = 0;

 protected:
  ~K_IDirect3DVertexBuffer9() = default;
};

// Locks work as on a vertex buffer; desc.Format gives the index width, 2 or 4 bytes.
struct K_IDirect3DIndexBuffer9 : K_IDirect3DResource9 {
  virtual K_HRESULT Lock(K_UINT offset, K_UINT size, void** data, K_DWORD flags) = 0;  // size 0: to the end
  virtual K_HRESULT Unlock() = 0;
  virtual K_HRESULT GetDesc(K_D3DINDEXBUFFER_DESC* desc) = 0;

 protected:
  ~K_IDirect3DIndexBuffer9() = default;
};

// A declaration of three elements reports a count of 4, the end marker included.
struct K_IDirect3DVertexDeclaration9 : K_IUnknown {
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  // Copies the elements and the end marker; with `elements` NULL only the count (end marker included).
  virtual K_HRESULT GetDeclaration(K_D3DVERTEXELEMENT9* elements, K_UINT* count) = 0;

 protected:
  ~K_IDirect3DVertexDeclaration9() = default;
};

struct K_IDirect3DVertexShader9 : K_IUnknown {
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  // Returns the token stream the shader was created from; size is in bytes.
  virtual K_HRESULT GetFunction(void* data, K_UINT* size) = 0;

 protected:
  ~K_IDirect3DVertexShader9() = default;
};

struct K_IDirect3DPixelShader9 : K_IUnknown {
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  virtual K_HRESULT GetFunction(void* data, K_UINT* size) = 0;

 protected:
  ~K_IDirect3DPixelShader9() = default;
};

// Back buffers are numbered from 0 to BackBufferCount - 1 and share the swap chain's count.
struct K_IDirect3DSwapChain9 : K_IUnknown {
  virtual K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                            const void* dirtyRegion, K_DWORD flags) = 0;
  virtual K_HRESULT GetBackBuffer(K_UINT index, K_D3DBACKBUFFER_TYPE type, K_IDirect3DSurface9** backBuffer) = 0;
  virtual K_HRESULT GetRasterStatus(K_D3DRASTER_STATUS* status) = 0;
  virtual K_HRESULT GetDisplayMode(K_D3DDISPLAYMODE* mode) = 0;
  virtual K_HRESULT GetDevice(K_IDirect3DDevice9** device) = 0;
  virtual K_HRESULT GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) = 0;

 protected:
  ~K_IDirect3DSwapChain9() = default;
};

struct K_IDirect3D9 : K_IUnknown {
  virtual K_UINT GetAdapterCount() = 0;
  virtual K_HRESULT GetAdapterIdentifier(K_UINT adapter, K_DWORD flags, K_D3DADAPTER_IDENTIFIER9* identifier) = 0;
  // Modes of one format are listed by EnumAdapterModes with mode from 0 to this count - 1.
  virtual K_UINT GetAdapterModeCount(K_UINT adapter, K_D3DFORMAT format) = 0;
  virtual K_HRESULT EnumAdapterModes(K_UINT adapter, K_D3DFORMAT format, K_UINT mode, K_D3DDISPLAYMODE* out) = 0;
  virtual K_HRESULT GetAdapterDisplayMode(K_UINT adapter, K_D3DDISPLAYMODE* mode) = 0;
  virtual K_HRESULT CheckDeviceType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                    K_D3DFORMAT backBufferFormat, K_BOOL windowed) = 0;
  virtual K_HRESULT CheckDeviceFormat(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat, K_DWORD usage,
                                      K_D3DRESOURCETYPE resourceType, K_D3DFORMAT checkFormat) = 0;
  virtual K_HRESULT CheckDeviceMultiSampleType(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT surfaceFormat,
                                               K_BOOL windowed, K_D3DMULTISAMPLE_TYPE multiSample,
                                               K_DWORD* qualityLevels) = 0;
  virtual K_HRESULT CheckDepthStencilMatch(K_UINT adapter, K_D3DDEVTYPE type, K_D3DFORMAT adapterFormat,
                                           K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) = 0;
  virtual K_HRESULT GetDeviceCaps(K_UINT adapter, K_D3DDEVTYPE type, K_D3DCAPS9* caps) = 0;
  // The device holds a reference to this Direct3D object, so the object lives while the device
  // does.
  virtual K_HRESULT CreateDevice(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                                 K_D3DPRESENT_PARAMETERS* parameters, K_IDirect3DDevice9** device) = 0;

 protected:
  ~K_IDirect3D9() = default;
};

struct K_IDirect3DDevice9Ex;

struct K_IDirect3D9Ex : K_IDirect3D9 {
  // Counts the modes that match filter; EnumAdapterModesEx lists them with mode from 0 to this
  // count - 1.
  virtual K_UINT GetAdapterModeCountEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter) = 0;
  virtual K_HRESULT EnumAdapterModesEx(K_UINT adapter, const K_D3DDISPLAYMODEFILTER* filter, K_UINT mode,
                                       K_D3DDISPLAYMODEEX* out) = 0;
  virtual K_HRESULT GetAdapterDisplayModeEx(K_UINT adapter, K_D3DDISPLAYMODEEX* mode,
                                            K_D3DSCANLINEORDERING* rotation) = 0;
  // `fullScreenMode` is NULL for a windowed device; for full screen it must match the parameters.
  virtual K_HRESULT CreateDeviceEx(K_UINT adapter, K_D3DDEVTYPE type, K_HWND focusWindow, K_DWORD behaviorFlags,
                                   K_D3DPRESENT_PARAMETERS* parameters, K_D3DDISPLAYMODEEX* fullScreenMode,
                                   K_IDirect3DDevice9Ex** device) = 0;

 protected:
  ~K_IDirect3D9Ex() = default;
};

struct K_IDirect3DDevice9 : K_IUnknown {
  // Device state and presentation.
  virtual K_HRESULT TestCooperativeLevel() = 0;
  virtual K_UINT GetAvailableTextureMem() = 0;
  virtual K_HRESULT GetDirect3D(K_IDirect3D9** direct3D) = 0;
  virtual K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) = 0;
  virtual K_HRESULT GetDisplayMode(K_UINT swapChain, K_D3DDISPLAYMODE* mode) = 0;
  virtual K_HRESULT GetCreationParameters(K_D3DDEVICE_CREATION_PARAMETERS* parameters) = 0;
  // Hands out a swap chain with one reference added; index must be below GetNumberOfSwapChains().
  virtual K_HRESULT GetSwapChain(K_UINT index, K_IDirect3DSwapChain9** swapChain) = 0;
  virtual K_UINT GetNumberOfSwapChains() = 0;
  // Shows the current back buffer; the swap chain's Present does the same and adds flags.
  virtual K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                            const void* dirtyRegion) = 0;
  virtual K_HRESULT GetBackBuffer(K_UINT swapChain, K_UINT index, K_D3DBACKBUFFER_TYPE type,
                                  K_IDirect3DSurface9** backBuffer) = 0;
  virtual K_HRESULT GetRasterStatus(K_UINT swapChain, K_D3DRASTER_STATUS* status) = 0;
  virtual K_HRESULT SetDialogBoxMode(K_BOOL enable) = 0;
  // Makes the swap chain and the automatic depth surface again from new parameters (checked as CreateDevice
  // checks them) and returns every state to its default. Refused (D3DERR_INVALIDCALL, nothing changed) while a
  // default-pool resource the application made has references, except on an extended device.
  virtual K_HRESULT Reset(K_D3DPRESENT_PARAMETERS* parameters) = 0;

  // Resources.
  virtual K_HRESULT CreateTexture(K_UINT width, K_UINT height, K_UINT levels, K_DWORD usage, K_D3DFORMAT format,
                                  K_D3DPOOL pool, K_IDirect3DTexture9** texture, K_HANDLE* sharedHandle) = 0;
  // In Direct3D 9, levels 0 asks for the full chain down to 1x1: a 256x64 texture then has 9
  // levels.
  virtual K_HRESULT CreateVolumeTexture(K_UINT width, K_UINT height, K_UINT depth, K_UINT levels, K_DWORD usage,
                                        K_D3DFORMAT format, K_D3DPOOL pool, K_IDirect3DVolumeTexture9** texture,
                                        K_HANDLE* sharedHandle) = 0;
  virtual K_HRESULT CreateCubeTexture(K_UINT edge, K_UINT levels, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                      K_IDirect3DCubeTexture9** texture, K_HANDLE* sharedHandle) = 0;
  // length is in bytes; fvf is reported back as K_D3DVERTEXBUFFER_DESC.FVF.
  virtual K_HRESULT CreateVertexBuffer(K_UINT length, K_DWORD usage, K_DWORD fvf, K_D3DPOOL pool,
                                       K_IDirect3DVertexBuffer9** buffer, K_HANDLE* sharedHandle) = 0;
  // format is K_D3DFMT_INDEX16 or K_D3DFMT_INDEX32.
  virtual K_HRESULT CreateIndexBuffer(K_UINT length, K_DWORD usage, K_D3DFORMAT format, K_D3DPOOL pool,
                                      K_IDirect3DIndexBuffer9** buffer, K_HANDLE* sharedHandle) = 0;
  virtual K_HRESULT CreateRenderTarget(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                       K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL lockable,
                                       K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) = 0;
  virtual K_HRESULT CreateDepthStencilSurface(K_UINT width, K_UINT height, K_D3DFORMAT format,
                                              K_D3DMULTISAMPLE_TYPE multiSample, K_DWORD quality, K_BOOL discard,
                                              K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) = 0;
  virtual K_HRESULT CreateOffscreenPlainSurface(K_UINT width, K_UINT height, K_D3DFORMAT format, K_D3DPOOL pool,
                                                K_IDirect3DSurface9** surface, K_HANDLE* sharedHandle) = 0;
  // Copies sourceRect of source to destination with its top-left corner at destPoint, without
  // scaling.
  virtual K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                  K_IDirect3DSurface9* destination, const K_POINT* destPoint) = 0;
  virtual K_HRESULT UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* destination) = 0;
  // Copies the whole contents of a render target into destination, which must match it in size and
  // format.
  virtual K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* destination) = 0;
  // Copies with scaling between the rectangles; filter is POINT or LINEAR.
  virtual K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect,
                                K_IDirect3DSurface9* destination, const K_RECT* destRect,
                                K_D3DTEXTUREFILTERTYPE filter) = 0;
  // Sets every pixel of rect in the surface to color, converted to the surface's format.
  virtual K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) = 0;

  // Targets, scene, clear.
  virtual K_HRESULT SetRenderTarget(K_DWORD index, K_IDirect3DSurface9* target) = 0;
  virtual K_HRESULT GetRenderTarget(K_DWORD index, K_IDirect3DSurface9** target) = 0;
  virtual K_HRESULT SetDepthStencilSurface(K_IDirect3DSurface9* depth) = 0;
  virtual K_HRESULT GetDepthStencilSurface(K_IDirect3DSurface9** depth) = 0;
  // BeginScene and EndScene bracket the draws of a frame, and each BeginScene is followed by one
  // EndScene.
  virtual K_HRESULT BeginScene() = 0;
  virtual K_HRESULT EndScene() = 0;
  // flags are K_D3DCLEAR_ bits; z is the depth written and stencil the stencil value. Clearing
  // keeps to the viewport intersected with the rects.
  virtual K_HRESULT Clear(K_DWORD rectCount, const K_RECT* rects, K_DWORD flags, K_D3DCOLOR color, float z,
                          K_DWORD stencil) = 0;

  // Fixed-function state.
  virtual K_HRESULT SetTransform(K_D3DTRANSFORMSTATETYPE state, const K_D3DMATRIX* matrix) = 0;
  virtual K_HRESULT GetTransform(K_D3DTRANSFORMSTATETYPE state, K_D3DMATRIX* matrix) = 0;
  // The rectangle must lie within the render target.
  virtual K_HRESULT SetViewport(const K_D3DVIEWPORT9* viewport) = 0;
  virtual K_HRESULT GetViewport(K_D3DVIEWPORT9* viewport) = 0;
  virtual K_HRESULT SetMaterial(const K_D3DMATERIAL9* material) = 0;
  virtual K_HRESULT GetMaterial(K_D3DMATERIAL9* material) = 0;
  // index numbers a light; LightEnable switches the light at that index on or off.
  virtual K_HRESULT SetLight(K_DWORD index, const K_D3DLIGHT9* light) = 0;
  virtual K_HRESULT GetLight(K_DWORD index, K_D3DLIGHT9* light) = 0;
  virtual K_HRESULT LightEnable(K_DWORD index, K_BOOL enable) = 0;
  virtual K_HRESULT GetLightEnable(K_DWORD index, K_BOOL* enable) = 0;
  // Float states take the float's bit pattern; state must be below K_D3D_RENDERSTATE_COUNT.
  virtual K_HRESULT SetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD value) = 0;
  virtual K_HRESULT GetRenderState(K_D3DRENDERSTATETYPE state, K_DWORD* value) = 0;
  // sampler is 0-15 for pixel samplers or 257-260 for vertex samplers; GetTexture hands out the
  // texture with one reference added.
  virtual K_HRESULT SetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9* texture) = 0;
  virtual K_HRESULT GetTexture(K_DWORD sampler, K_IDirect3DBaseTexture9** texture) = 0;
  // stage must be below K_D3D_STAGE_COUNT and type below K_D3D_STAGESTATE_COUNT.
  virtual K_HRESULT SetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD value) = 0;
  virtual K_HRESULT GetTextureStageState(K_DWORD stage, K_D3DTEXTURESTAGESTATETYPE type, K_DWORD* value) = 0;
  // sampler follows SetTexture's numbering; type must be below K_D3D_SAMPLERSTATE_COUNT.
  virtual K_HRESULT SetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD value) = 0;
  virtual K_HRESULT GetSamplerState(K_DWORD sampler, K_D3DSAMPLERSTATETYPE type, K_DWORD* value) = 0;
  // The rectangle counts only while K_D3DRS_SCISSORTESTENABLE is on.
  virtual K_HRESULT SetScissorRect(const K_RECT* rect) = 0;
  virtual K_HRESULT GetScissorRect(K_RECT* rect) = 0;

  // Drawing from client memory. Afterwards stream 0 (and, indexed, the index buffer) is unset, as in Direct3D.
  virtual K_HRESULT DrawPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT primitiveCount, const void* vertices,
                                    K_UINT stride) = 0;
  // Indices count from the start of vertices and lie in [minVertexIndex, minVertexIndex +
  // vertexCount). A list of 2 triangles reads 6 indices of indexFormat, each stride bytes apart in
  // vertices.
  virtual K_HRESULT DrawIndexedPrimitiveUP(K_D3DPRIMITIVETYPE type, K_UINT minVertexIndex, K_UINT vertexCount,
                                           K_UINT primitiveCount, const void* indices, K_D3DFORMAT indexFormat,
                                           const void* vertices, K_UINT stride) = 0;

  // Drawing from vertex and index buffers: 16 streams (a declaration's elements name theirs; an FVF reads stream
  // 0). A stream's vertices start `offset` bytes into the buffer, `stride` bytes apart; DrawIndexedPrimitive adds
  // baseVertexIndex to every index read from startIndex on, and each index must lie in [minVertexIndex,
  // minVertexIndex + numVertices). Frequencies draw instances: stream 0 INDEXEDDATA | n draws the indexed
  // geometry n times, and a stream set to INSTANCEDATA | d gives instance k its vertex k / d.
  virtual K_HRESULT SetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9* buffer, K_UINT offset, K_UINT stride) = 0;
  // Hands out the stream's buffer with one reference added, along with its offset and stride.
  virtual K_HRESULT GetStreamSource(K_UINT stream, K_IDirect3DVertexBuffer9** buffer, K_UINT* offset,
                                    K_UINT* stride) = 0;
  // The buffer that DrawIndexedPrimitive reads its indices from.
  virtual K_HRESULT SetIndices(K_IDirect3DIndexBuffer9* buffer) = 0;
  // Stream 0 with INDEXEDDATA | 4 draws the geometry 4 times. Stream 1 with INSTANCEDATA | 1 then
  // gives instance k vertex k of stream 1.
  virtual K_HRESULT SetStreamSourceFreq(K_UINT stream, K_UINT setting) = 0;
  virtual K_HRESULT GetStreamSourceFreq(K_UINT stream, K_UINT* setting) = 0;
  virtual K_HRESULT GetIndices(K_IDirect3DIndexBuffer9** buffer) = 0;
  // startVertex counts vertices, not bytes: vertex i of the draw is read at offset + (startVertex
  // + i) x stride.
  virtual K_HRESULT DrawPrimitive(K_D3DPRIMITIVETYPE type, K_UINT startVertex, K_UINT primitiveCount) = 0;
  // startIndex counts indices: with INDEX16 the first index lies at byte 2 x startIndex. With
  // baseVertexIndex 100, an index of 5 reads vertex 105 of each stream.
  virtual K_HRESULT DrawIndexedPrimitive(K_D3DPRIMITIVETYPE type, K_INT baseVertexIndex, K_UINT minVertexIndex,
                                         K_UINT numVertices, K_UINT startIndex, K_UINT primitiveCount) = 0;

  // Vertex layout. SetFVF and SetVertexDeclaration replace each other.
  virtual K_HRESULT CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                            K_IDirect3DVertexDeclaration9** declaration) = 0;
  // Setting a declaration makes the FVF no longer apply, and setting an FVF does the same to the
  // declaration.
  virtual K_HRESULT SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) = 0;
  virtual K_HRESULT GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) = 0;
  // An FVF reads stream 0 only, laid out as in K_D3DFVF_POSITION_MASK's comment.
  virtual K_HRESULT SetFVF(K_DWORD fvf) = 0;
  virtual K_HRESULT GetFVF(K_DWORD* fvf) = 0;

  // Shaders.
  virtual K_HRESULT CreateVertexShader(const K_DWORD* function, K_IDirect3DVertexShader9** shader) = 0;
  // Shaders come from CreateVertexShader on this device.
  virtual K_HRESULT SetVertexShader(K_IDirect3DVertexShader9* shader) = 0;
  virtual K_HRESULT GetVertexShader(K_IDirect3DVertexShader9** shader) = 0;
  // Writes vector4fCount registers from start, reading four floats each: start 4 with count 2
  // fills c4 and c5 from 8 floats.
  virtual K_HRESULT SetVertexShaderConstantF(K_UINT start, const float* data, K_UINT vector4fCount) = 0;
  virtual K_HRESULT GetVertexShaderConstantF(K_UINT start, float* data, K_UINT vector4fCount) = 0;
  // Four ints per register, so vector4iCount registers read 4 x vector4iCount values.
  virtual K_HRESULT SetVertexShaderConstantI(K_UINT start, const K_INT* data, K_UINT vector4iCount) = 0;
  virtual K_HRESULT GetVertexShaderConstantI(K_UINT start, K_INT* data, K_UINT vector4iCount) = 0;
  // One BOOL per register.
  virtual K_HRESULT SetVertexShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT boolCount) = 0;
  virtual K_HRESULT GetVertexShaderConstantB(K_UINT start, K_BOOL* data, K_UINT boolCount) = 0;
  // Builds a pixel shader from its token stream, as CreateVertexShader does for vertex shaders.
  virtual K_HRESULT CreatePixelShader(const K_DWORD* function, K_IDirect3DPixelShader9** shader) = 0;
  virtual K_HRESULT SetPixelShader(K_IDirect3DPixelShader9* shader) = 0;
  virtual K_HRESULT GetPixelShader(K_IDirect3DPixelShader9** shader) = 0;
  // Works like SetVertexShaderConstantF on the pixel shader's registers.
  virtual K_HRESULT SetPixelShaderConstantF(K_UINT start, const float* data, K_UINT vector4fCount) = 0;
  virtual K_HRESULT GetPixelShaderConstantF(K_UINT start, float* data, K_UINT vector4fCount) = 0;
  virtual K_HRESULT SetPixelShaderConstantI(K_UINT start, const K_INT* data, K_UINT vector4iCount) = 0;
  virtual K_HRESULT GetPixelShaderConstantI(K_UINT start, K_INT* data, K_UINT vector4iCount) = 0;
  virtual K_HRESULT SetPixelShaderConstantB(K_UINT start, const K_BOOL* data, K_UINT boolCount) = 0;
  virtual K_HRESULT GetPixelShaderConstantB(K_UINT start, K_BOOL* data, K_UINT boolCount) = 0;

 protected:
  ~K_IDirect3DDevice9() = default;
};

struct K_IDirect3DDevice9Ex : K_IDirect3DDevice9 {
  virtual K_HRESULT SetMaximumFrameLatency(K_UINT latency) = 0;  // 0 restores the default of 3; at most 16
  virtual K_HRESULT GetMaximumFrameLatency(K_UINT* latency) = 0;

 protected:
  ~K_IDirect3DDevice9Ex() = default;
};

// ---------------------------------------------------------------------------------------------------------------
// The exports of "d3d9.dll". The profile (KELVO_D3D9, see KDirect3D9Test.h) decides: `none` gives no object
// (NULL resp. D3DERR_NOTAVAILABLE), the others a Direct3D object; only `ex` serves Direct3DCreate9Ex.
K_IDirect3D9* K_Direct3DCreate9(K_UINT sdkVersion);
// On success, out receives a Direct3D object with one reference, which the caller must Release;
// sdkVersion is K_D3D_SDK_VERSION.
K_HRESULT K_Direct3DCreate9Ex(K_UINT sdkVersion, K_IDirect3D9Ex** out);
bool KD3D9ExExportAvailable();  // the module table's test for the Direct3DCreate9Ex export: the profile `ex`
