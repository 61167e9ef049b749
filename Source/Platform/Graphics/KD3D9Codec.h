// Graphics family: the Direct3D 9 device's texel codec. It reads and writes the texels of every format the device
// offers, decodes DXT blocks and YUV video surfaces, and fills and stretches rectangles of surfaces. The device's
// resources hand it surface views; it knows nothing of COM objects.
//
// Memory layout (the contract between resources and pixel code), rows top-down, little-endian:
// - Uncompressed formats: row y starts at bits + y * pitch; texel x at x * bytes per texel.
// - DXT1 to DXT5: "rows" are rows of 4x4 blocks: block row by starts at bits + by * pitch; block bx at bx * 8 (DXT1)
//   or bx * 16 (DXT2 to DXT5). A surface of width w has (w + 3) / 4 blocks per row.
// - YUY2 (Y0 U Y1 V) and UYVY (U Y0 V Y1): two pixels per four bytes; width rounded up to even.
// - YV12: the Y plane (height rows of pitch bytes), then the V plane, then the U plane, each (height + 1) / 2 rows
//   of pitch / 2 bytes, one chroma sample per 2x2 pixels.
// - Depth formats: D16 one 16-bit word; D15S1 a 16-bit word of depth in bits 0-14 and stencil in bit 15; D24X8,
//   D24S8 and D24X4S4 a 32-bit word of depth in bits 0-23 and stencil from bit 24 (8 or 4 bits; spare bits 1);
//   D32 one 32-bit word of depth. Depth is an integer of the format's depth bits.
//
// Texel values, read as four floats red, green, blue, alpha:
// - 4-, 5- and 6-bit channels widen to 8 bits by bit replication and read as that byte / 255; other UNORM
//   channels of n bits read as c / (2^n - 1) (correctly rounded float divisions); missing colour channels
//   read 0 for alpha-only formats (A8) and missing alpha reads 1. L8, A8L8 and L16 replicate luminance into red,
//   green and blue (and take red when written); G16R16 reads blue and alpha 1. Float formats (16-bit half and 32-bit)
//   read unclamped; their missing channels read 1 (red-only formats give green = blue = 1). Depth formats read the
//   depth in red, green and blue and alpha 1.
// - DXT: the two 5:6:5 end points widen by bit replication; four-colour blocks add c2 = (2 c0 + c1) / 3 and
//   c3 = (c0 + 2 c1) / 3 per 8-bit channel in integers (truncating); DXT1 blocks with c0 <= c1 use the three-colour
//   mode: c2 = (c0 + c1) / 2 and c3 transparent black. DXT2/DXT3 carry 4-bit explicit alpha (widened by
//   replication); DXT4/DXT5 interpolate alpha: with a0 > a1 six steps ((7 - i) a0 + i a1) / 7, otherwise four
//   steps ((5 - i) a0 + i a1) / 5 and the codes 6 and 7 give 0 and 255. DXT2 and DXT4 are read as stored
//   (premultiplied) colours.
// - YUV: BT.601 video range, in integers: C = Y - 16, D = U - 128, E = V - 128;
//   R = clamp((298 C + 409 E + 128) >> 8), G = clamp((298 C - 100 D - 208 E + 128) >> 8),
//   B = clamp((298 C + 516 D + 128) >> 8) (arithmetic shifts), alpha 255. YUY2/UYVY pixels share the chroma of
//   their pair; YV12 pixels the chroma of their 2x2 block.
// Writing: UNORM channels take clamp(v, 0, 1) * (2^n - 1) rounded to nearest (halves up); a NaN writes 0. Float
// formats store the value unclamped (halves rounded to nearest even). Spare bits (X formats) are written as 1.
#pragma once

#include "Platform/KTypes.h"

// One surface, or one level, face or slice of a texture: the memory-layout contract above.
struct K_D3D9SurfaceView {
  K_DWORD format;  // a K_D3DFMT_ value
  K_UINT width;    // texels
  K_UINT height;   // texels
  K_INT pitch;     // bytes from one row (of texels, or of 4x4 blocks for DXT) to the next; the Y plane's for YV12
  K_BYTE* bits;    // first byte of the first row
};

// How a format lays out its texels.
struct K_D3D9FormatLayout {
  K_UINT blockWidth;   // 1, 2 for YUY2/UYVY, 4 for DXT
  K_UINT blockHeight;  // 1, 4 for DXT
  K_UINT blockBytes;   // bytes of one block (of one texel when the block is 1x1); 1 for YV12's Y plane
  bool planar;         // YV12: chroma planes follow the luma plane
  bool depth;          // D16, D24X8, D32
  bool floating;       // half or single float channels
};

bool K_D3D9GetFormatLayout(K_DWORD format, K_D3D9FormatLayout* out);  // false: a format the codec does not know
K_UINT K_D3D9MinimumPitch(K_DWORD format, K_UINT width);  // bytes of one row (of blocks); 0 for unknown formats
// Bytes a surface of this size and pitch occupies (all planes); 0 for unknown formats or sizes that overflow.
K_SIZE_T K_D3D9SurfaceBytes(K_DWORD format, K_UINT width, K_UINT height, K_INT pitch);
bool K_D3D9IsRenderTargetFormat(K_DWORD format);  // formats the pipeline can write colours into
bool K_D3D9IsDepthFormat(K_DWORD format);         // D16, D24X8, D32 and the stencil formats
K_UINT K_D3D9StencilBits(K_DWORD format);         // D24S8 8, D24X4S4 4, D15S1 1, other formats 0

// Texel access (x < width, y < height; the caller checks). Values as described above.
void K_D3D9ReadTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, float rgba[4]);
void K_D3D9WriteTexel(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, const float rgba[4]);
// The 16-bit float channels' conversions those two use (half to float exact; float to half to nearest even,
// overflow to infinity, NaN kept a NaN).
float K_D3D9HalfToFloat(K_DWORD half);
K_DWORD K_D3D9FloatToHalf(float value);
// The texel as 8-bit channels (the float read rounded to 8 bits: the byte itself for 8-bit and bit-replicated
// channels), packed as A8R8G8B8.
K_DWORD K_D3D9ReadTexelArgb(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y);

// Block and sample decoders on raw bytes.
void K_D3D9DecodeDxtBlock(K_DWORD format, const K_BYTE* block, K_DWORD argb[16]);  // 16 texels, row by row
K_DWORD K_D3D9YuvToArgb(int y, int u, int v);  // BT.601 video range, alpha 255
// RGB to BT.601 video range, in integers (arithmetic shifts): Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16,
// U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128, V = ((112 R - 94 G - 18 B + 128) >> 8) + 128; packed as
// Y << 16 | U << 8 | V.
K_DWORD K_D3D9ArgbToYuv(K_DWORD argb);

// Depth: the value stored at (x, y) as an integer at the format's precision, and its maximum (2^bits - 1).
K_ULONGLONG K_D3D9ReadDepth(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y);
void K_D3D9WriteDepth(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, K_ULONGLONG value);
K_ULONGLONG K_D3D9DepthMaximum(K_DWORD format);
K_ULONGLONG K_D3D9QuantizeDepth(K_DWORD format, double z);  // clamp(z, 0, 1) * maximum, rounded to nearest
// Stencil: the value at (x, y) (0 for formats without stencil), and a write of its low bits that keeps the depth.
// Each depth write keeps the stencil.
K_DWORD K_D3D9ReadStencil(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y);
void K_D3D9WriteStencil(const K_D3D9SurfaceView& view, K_UINT x, K_UINT y, K_DWORD value);

// Rectangle operations on views; rectangles are checked by the caller (inside the view, non-empty).
// Fills with one colour (an A8R8G8B8 value; every format as K_D3D9WriteTexel of its float channels; video
// surfaces take K_D3D9ArgbToYuv's values, chroma for every pixel pair or 2x2 block the rectangle touches). DXT and
// depth formats give D3DERR_INVALIDCALL.
K_HRESULT K_D3D9FillRect(const K_D3D9SurfaceView& view, const K_RECT& rect, K_DWORD argb);
K_HRESULT K_D3D9FillDepth(const K_D3D9SurfaceView& view, const K_RECT& rect, float z);  // z clamped to 0..1
K_HRESULT K_D3D9FillStencil(const K_D3D9SurfaceView& view, const K_RECT& rect, K_DWORD stencil);  // stencil formats
// Copies src's rectangle into dst's rectangle, scaled. Filter NONE/POINT: each destination pixel takes the source
// texel under its centre (source x = left + floor((dx + 0.5) * srcWidth / dstWidth)); LINEAR: bilinear between the
// four texels around that centre, weights with 8 fractional bits, in floats. Equal formats of equal size copy bytes.
// YUV sources turn into RGB. DXT destinations and depth formats other than a same-size copy give
// D3DERR_INVALIDCALL.
K_HRESULT K_D3D9StretchView(const K_D3D9SurfaceView& src, const K_RECT& srcRect, const K_D3D9SurfaceView& dst,
                            const K_RECT& dstRect, K_DWORD filter);
