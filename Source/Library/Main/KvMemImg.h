// Memory images: views (MEMIMG) over reference-counted pixel stores, the global draw state of the software
// renderer, the blend lookup tables its kernels read, the transparency run table of a store, the YUV frame
// decoders and the soft-image handle type.
#pragma once

#include "Platform/KTypes.h"

struct PixelFormatInfo;
struct BaseImage;
struct MemImgSpan;

// ---------------------------------------------------------------------------------------------------------------
// Records

inline constexpr K_DWORD MEMIMG_VALID_MARKER = 0x12345678;

// Colour types of a store.
inline constexpr int MEMIMG_COLOR_R5G6B5 = 0;    // 16-bit colour (with alpha: 4-byte pixels, alpha in bits 16-23)
inline constexpr int MEMIMG_COLOR_X8R8G8B8 = 1;  // 32-bit colour (with alpha: A8R8G8B8)
inline constexpr int MEMIMG_COLOR_GRAY8 = 2;     // one 8-bit channel
inline constexpr int MEMIMG_COLOR_GRAY16 = 3;    // one 16-bit channel

// The pixel store shared by an image and every view derived from it. Allocated zero-filled.
struct MemImgStore {
  int RefCount;                // MEMIMG records using the store
  int Width;                   // width of the whole store in pixels
  int Height;                  // height of the whole store in rows
  int Pitch;                   // bytes per row
  int PitchShift;              // log2(Pitch) when Pitch is a power of two, else -1
  PixelFormatInfo* Format;     // one of the shared formats of GetMemImgPixelFormat
  K_DWORD TransparentColor;    // raw pixel value (a palette index for palette stores) treated as transparent
  int ColorType;               // MEMIMG_COLOR_*
  int HasPalette;              // 1 = pixels are 8-bit indices into Palette
  int PaletteCount;            // palette entries in use (largest index + 1)
  int HasAlpha;                // 1 = pixels carry alpha
  int PremulValid;             // 1 = PremulPixels matches Pixels
  int RunTableValid;           // 1 = RunTable matches Pixels
  int PixelsUserOwned;         // 1 = Pixels belongs to the caller and is not freed
  void* Palette;               // 2048-byte block: 256 entries (K_WORD R5G6B5 or K_DWORD 0x00RRGGBB), then the copy
  void* PaletteCopy;           // Palette + 1024
  K_BYTE* Pixels;              // Pitch x Height bytes
  K_BYTE* PremulPixels;        // premultiplied plane of the same size, or null
  K_BYTE* RunTable;            // TransparencyRunTable bytes, (Width + 5) x Height, or null
  // The stretches of RunTable that are not transparent, listed when it is built and valid with it (RunTableValid);
  // null when the table was never built or the list could not be made.
  MemImgSpan* OpaqueSpans;
  int OpaqueSpanCount;
};

// Pixels Start .. Start + Count - 1 of a store, numbered row by row (y * Width + x). A stretch that reaches the end
// of a row goes on into the next row when that row starts with pixels to draw.
struct MemImgSpan {
  int Start;
  int Count;
};

// A view of a store: the whole store or a rectangle of it.
struct MEMIMG {
  K_DWORD Marker;         // MEMIMG_VALID_MARKER while valid
  int Width;              // pixels per row of this view
  int Height;             // rows of this view
  K_BYTE* Pixels;         // the view's top-left pixel in the store's pixel plane
  K_BYTE* PremulPixels;   // the same position in the premultiplied plane, or null
  MemImgStore* Store;     // the shared store
};

// The transparency run table of a store: for each row, top to bottom, run bytes then the end byte 0xC0. A run byte
// holds the kind in bits 7-6 and the run length minus 1 (1 to 64 pixels) in bits 5-0. A run never crosses a row end,
// so a row of n pixels needs at most n + 1 bytes; the store reserves Width + 5 a row.
struct TransparencyRunTable {
  static constexpr int KindTransparent = 0;  // skip
  static constexpr int KindOpaque = 1;       // copy
  static constexpr int KindTranslucent = 2;  // alpha 1..254, blend
  static constexpr K_BYTE EndOfRow = 0xC0;   // any byte with both top bits set ends a row when read
  static constexpr int MaxRun = 64;
  static constexpr K_BYTE MakeRun(int kind, int count) {
    return static_cast<K_BYTE>((kind << 6) | (count - 1));
  }
  static constexpr bool IsEndOfRow(K_BYTE b) { return (b & 0xC0) == 0xC0; }
  static constexpr int RunKind(K_BYTE b) { return b >> 6; }
  static constexpr int RunLength(K_BYTE b) { return (b & 0x3F) + 1; }
};

// The global state every memory-image kernel reads at each call.
struct MemImgDrawState {
  int DefaultColorType;  // colour type of a screen image created with type -1
  K_RECT DrawArea;       // clip rectangle of all memory-image drawing; right and bottom exclusive
  int BlendMode;         // blend mode number (the kernels draw 0-4, 10 and 11)
  int BlendParam;        // 0..255
  K_DWORD DrawBright;    // tint 0x00RRGGBB; low 24 bits 0xFFFFFF = no tint
};

// The lookup tables of the software kernels, built once by BuildMemImgBlendTables.
struct MemImgBlendTables {
  K_BYTE Lerp[64][64][64];       // [a][s][d] = floor((s*a + d*(63-a)) / 63)
  K_INT Product[256][256];       // [b][i] = floor(i*b / 255)
  K_INT Delta[256][512];         // [p][d+255] = p*d/255 truncated toward zero, d = -255..255; column 511 unused
  K_BYTE BlendImageAlpha[256];   // blend-image byte -> alpha, set by SetMemImgBlendImageThreshold
};

extern MemImgDrawState g_MemImgDrawState;
extern MemImgBlendTables g_MemImgBlendTables;
// The blend-image alpha table is item 4 of the blend tables; kernels may name it directly.
inline K_BYTE (&MemImgBlendImageAlphaTable)[256] = g_MemImgBlendTables.BlendImageAlpha;

// ---------------------------------------------------------------------------------------------------------------
// Draw state and tables

int BuildMemImgBlendTables();                            // fills the lerp, product and signed delta tables; 0
int SetMemImgDefaultFormat(int colorType);               // DefaultColorType; 0
int SetMemImgDrawArea(const K_RECT* rect);               // copies the four values into DrawArea; 0
int SetMemImgDrawBlendMode(int mode, int param);         // BlendMode, BlendParam; 0
int SetMemImgDrawBright(K_DWORD color);                  // DrawBright (0x00RRGGBB); 0
int SetMemImgBlendImageThreshold(int border, int range);  // fills the blend-image alpha table; 0, -1 for range < 0

// ---------------------------------------------------------------------------------------------------------------
// Memory images

PixelFormatInfo* GetMemImgPixelFormat(int colorType, int hasAlpha, int hasPalette);  // shared format, null if none
int GetMemImgBytesPerPixel(int colorType, int hasPalette, int hasAlpha);  // 1, 2 or 4; 0 for an unknown type
int CreateMemImg(MEMIMG* image, int width, int height, int pitch, K_DWORD transparentColor, int colorType,
                 int hasPalette, int hasAlpha, int extraPlanes, void* userPixels);  // 0, -1 on failure
int CreateMemImgScreen(MEMIMG* image, int width, int height, int colorType);        // 0, -1 on failure
int IsMemImgValid(const MEMIMG* image);                  // 1 when the marker and store are set, else 0
void ReleaseMemImg(MEMIMG* image);                       // drops the view's store reference; frees at zero
int DeriveMemImg(MEMIMG* view, const MEMIMG* source, int x, int y, int w, int h);  // 0, -1 when refused
int CopyMemImgRect(MEMIMG* destination, const MEMIMG* source, const K_RECT* rect, int x,
                   int y);                               // the copier's result, -1 when refused
int FillMemImgRaw(MEMIMG* image, const K_RECT* rect, K_DWORD value);  // 0; raw value into the clipped rectangle
int LoadBaseImageIntoMemImg(const BaseImage* baseImage, const BaseImage* alphaImage, MEMIMG* image, int srcX,
                            int srcY, int w, int h, int dstX, int dstY,
                            int transToAlpha);  // >= 0, or the copier's negative result

// Builds the premultiplied plane / the transparency run table of a whole store from its pixels and marks it valid.
int BuildMemImgPremulPlane(MemImgStore* store);   // 0, -1 when the store has no alpha or no plane
int BuildMemImgRunTable(MemImgStore* store);      // 0, -1 when the store has no run table or a type without runs
// Every write into a store makes its derived planes stale.
inline void InvalidateMemImgDerivedPlanes(MemImgStore* store) {
  store->RunTableValid = 0;
  store->PremulValid = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// YUV frames into a 32-bit base image (tightly packed rows); 0, -1 for a null argument or a too small image

int DecodeYV12Frame(const K_BYTE* data, int width, int height, BaseImage* image);
int DecodeNV12Frame(const K_BYTE* data, int width, int height, BaseImage* image);
int DecodeNV11Frame(const K_BYTE* data, int width, int height, BaseImage* image);
int DecodeYUY2Frame(const K_BYTE* data, int width, int height, BaseImage* image);
int DecodeUYVYFrame(const K_BYTE* data, int width, int height, BaseImage* image);
int DecodeYVYUFrame(const K_BYTE* data, int width, int height, BaseImage* image);

// ---------------------------------------------------------------------------------------------------------------
// Soft-image handles (handle type 2)

int StartSoftImageHandles();  // registers the type; 0, -1 when already started
int DeleteAllSoftImages();    // deletes every soft image; the handle manager's result
int EndSoftImageHandles();    // unregisters the type; 0, -1 when not started
