// Model textures: the colour and alpha image pair a model texture's file images become (decoded, a normal map
// made from a height map, power-of-two sizes within the device's limits, turned on request, one size for both),
// the module's four default textures, and the remaking of every model texture after the device was made again.
//
// Dependencies: the image loaders and base images, the graphics loading calls and texture limits, the log, the
// vector helpers, the model records (KvModelInternal).
#include <array>
#include <cstring>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvLog.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvModel.h"
#include "Library/Main/KvModelInternal.h"

namespace {

// ---- The embedded pictures --------------------------------------------------------------------------------------
// TGA files: an 18-byte header (no identifier, no colour map, type 10: run-length true colour, origin (0, 0)),
// run packets of one value each, and the 26-byte TGA 2.0 footer without extension or developer area.

struct TgaRun {
  int Count;
  std::uint8_t Value;  // every byte of the pixel
};

template <std::size_t N>
constexpr std::array<std::uint8_t, N> MakeRunLengthTga(int width, int height, int bits, int descriptor,
                                                       const TgaRun* rowRuns, int runsPerRow) {
  std::array<std::uint8_t, N> t{};
  t[2] = 10;
  t[12] = static_cast<std::uint8_t>(width & 0xFF);
  t[13] = static_cast<std::uint8_t>(width >> 8);
  t[14] = static_cast<std::uint8_t>(height & 0xFF);
  t[15] = static_cast<std::uint8_t>(height >> 8);
  t[16] = static_cast<std::uint8_t>(bits);
  t[17] = static_cast<std::uint8_t>(descriptor);
  std::size_t at = 18;
  for (int y = 0; y < height; ++y)
    for (int r = 0; r < runsPerRow; ++r) {
      t[at++] = static_cast<std::uint8_t>(0x80 | (rowRuns[r].Count - 1));
      for (int b = 0; b < bits / 8; ++b) t[at++] = rowRuns[r].Value;
    }
  at += 8;  // extension-area and developer-directory offsets: 0
  for (char c : "TRUEVISION-XFILE.") t[at++] = static_cast<std::uint8_t>(c);  // with its NUL
  return t;
}

constexpr TgaRun kWhiteRow[] = {{8, 0xFF}};
constexpr TgaRun kBlackRow[] = {{8, 0x00}};
constexpr TgaRun kRampRow[] = {{64, 0x00}, {64, 0x55}, {64, 0xAA}, {64, 0xFF}};
// 8 x 8, 32 bits, eight attribute bits; 8 x 8, 24 bits; 256 x 8, 24 bits.
constexpr auto kWhiteTga = MakeRunLengthTga<84>(8, 8, 32, 8, kWhiteRow, 1);
constexpr auto kBlackTga = MakeRunLengthTga<76>(8, 8, 24, 0, kBlackRow, 1);
constexpr auto kRampTga = MakeRunLengthTga<172>(256, 8, 24, 0, kRampRow, 4);

// ---- Colour images -------------------------------------------------------------------------------------------

int Fail(const char* line, BaseImage* a, BaseImage* b) {
  if (a != nullptr) ReleaseBaseImage(a);
  if (b != nullptr) ReleaseBaseImage(b);
  WriteLogText(line);
  return -1;
}

int NextPowerOfTwo(int v) {
  int p = 1;
  while (p < v) p <<= 1;
  return p;
}

// The whole image scaled bilinearly into a new one of w x h in its own format, which replaces it; -1 leaves it.
int ScaleWholeImage(BaseImage* image, int w, int h) {
  BaseImage scaled{};
  if (CreateBaseImageWithFormat(w, h, &image->Format, &scaled) != 0) return -1;
  if (ScaleBaseImageRect(0, 0, image->Width, image->Height, image, 0, 0, w, h, &scaled, 1) != 0) {
    ReleaseBaseImage(&scaled);
    return -1;
  }
  ReleaseBaseImage(image);
  *image = scaled;
  return 0;
}

// Power-of-two sides, each at most half the device's largest texture side when it had to grow; then the turn.
int MakePowerOfTwo(BaseImage* image, int turn) {
  int w = NextPowerOfTwo(image->Width), h = NextPowerOfTwo(image->Height);
  if (w != image->Width || h != image->Height) {
    const int maxW = GraphicLimits.MaxTextureWidth != 0 ? GraphicLimits.MaxTextureWidth : 256;
    const int maxH = GraphicLimits.MaxTextureHeight != 0 ? GraphicLimits.MaxTextureHeight : 256;
    if (w > maxW / 2) w = maxW / 2;
    if (h > maxH / 2) h = maxH / 2;
    if (ScaleWholeImage(image, w, h) != 0) return -1;
  }
  if (turn != 0) RotateBaseImage180(image);
  return 0;
}

// The height map's red channel as a normal map: each pixel's slope to its right and lower neighbours (the last
// column and row wrap to the first), scaled by s, normalised, as 32-bit XRGB with 0 in the fourth byte.
int MakeNormalMap(BaseImage* heights, float scale, BaseImage* normals) {
  const float s = scale < 0.000001f ? 0.000001f : scale;
  const int w = heights->Width, h = heights->Height;
  if (CreateXRGB8BaseImage(w, h, normals) != 0) return -1;
  auto* red = static_cast<std::uint8_t*>(KV_ALLOC(w * h));
  if (red == nullptr) {
    ReleaseBaseImage(normals);
    return -1;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int r = 0;
      GetBaseImagePixel(heights, x, y, &r, nullptr, nullptr, nullptr);
      red[y * w + x] = static_cast<std::uint8_t>(r);
    }
  for (int y = 0; y < h; ++y) {
    const int below = y + 1 == h ? 0 : y + 1;
    for (int x = 0; x < w; ++x) {
      const int right = x + 1 == w ? 0 : x + 1;
      const int here = red[y * w + x];
      const float fx = static_cast<float>(red[y * w + right] - here) / 255.0f;
      const float fy = static_cast<float>(red[below * w + x] - here) / 255.0f;
      // (s, 0, fx) x (0, s, fy); a vector shorter than the normalisation limit gives (-1, -1, -1), so black.
      Vector3 n{};
      NormalizeVectorChecked(&n, -s * fx, -s * fy, s * s);
      const float nr = (n.x + 1.0f) * 127.5f, ng = (n.y + 1.0f) * 127.5f, nb = (n.z + 1.0f) * 127.5f;
      SetBaseImagePixel(normals, x, y, static_cast<int>(nr), static_cast<int>(ng), static_cast<int>(nb), 0);
    }
  }
  FreeMemory(red);
  return 0;
}

GraphicLoadParams TextureLoadParams() {
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  // The transparent colour stays a colour: model textures carry their own alpha.
  params.Create.NoKeyToAlpha = 1;
  InitializeGraphicCreateParams(&params.Create.Create, 32, 1, 0);
  return params;
}

// The texture's images remade and loaded into its graphic; a texture whose images cannot be made keeps what its
// graphic held.
void RemakeTextureGraphic(const GraphicLoadParams& params, const void* colorFile, int colorSize, const void* alphaFile,
                          int alphaSize, int bump, float bumpScale, int graphic) {
  BaseImage color{}, alpha{};
  if (CreateModelTextureColorBaseImage(&color, &alpha, colorFile, colorSize, alphaFile, alphaSize, bump, bumpScale,
                                       0) != 0)
    return;
  LoadGraphicFromBaseImage(&params, 1, graphic, &color, alphaFile != nullptr ? &alpha : nullptr, 1, 0, 0, 0);
  ReleaseBaseImage(&color);
  if (alphaFile != nullptr) ReleaseBaseImage(&alpha);
}

}  // namespace

const std::uint8_t* ModelDefaultTexturePicture(int index, int* size) {
  static const std::uint8_t* const pictures[3] = {kWhiteTga.data(), kBlackTga.data(), kRampTga.data()};
  static const int sizes[3] = {static_cast<int>(kWhiteTga.size()), static_cast<int>(kBlackTga.size()),
                               static_cast<int>(kRampTga.size())};
  if (index < 0 || index > 2) return nullptr;
  if (size != nullptr) *size = sizes[index];
  return pictures[index];
}

int CreateModelTextureColorBaseImage(BaseImage* colorImage, BaseImage* alphaImage, const void* colorFile,
                                     int colorFileSize, const void* alphaFile, int alphaFileSize, int bump,
                                     float bumpScale, int turn) {
  *colorImage = BaseImage{};
  if (alphaImage != nullptr) *alphaImage = BaseImage{};
  // Without either picture there is no size to make the colour image at.
  if (colorFile == nullptr && (alphaFile == nullptr || alphaImage == nullptr))
    return Fail("CreateModelTextureColorBaseImage : no colour or alpha image\n", nullptr, nullptr);
  BaseImage* alpha = alphaFile != nullptr ? alphaImage : nullptr;
  if (colorFile != nullptr && LoadBaseImage(nullptr, colorFile, colorFileSize, 1, colorImage, 0) != 0)
    return Fail("CreateModelTextureColorBaseImage : Error 1\n", nullptr, nullptr);
  if (alpha != nullptr && LoadBaseImage(nullptr, alphaFile, alphaFileSize, 1, alpha, 0) != 0)
    return Fail("CreateModelTextureColorBaseImage : Error 2\n", colorFile != nullptr ? colorImage : nullptr, nullptr);
  if (colorFile == nullptr) {
    // An alpha-only texture: the alpha image gets its final size first, so that the white colour image made at
    // that size matches it.
    if (MakePowerOfTwo(alpha, turn) != 0)
      return Fail("CreateModelTextureColorBaseImage : Error 6\n", alpha, nullptr);
    if (CreateXRGB8BaseImage(alpha->Width, alpha->Height, colorImage) != 0)
      return Fail("CreateModelTextureColorBaseImage : Error 3\n", alpha, nullptr);
    std::memset(colorImage->Pixels, 255, static_cast<std::size_t>(colorImage->Pitch) * colorImage->Height);
  }
  if (bump != 0) {
    BaseImage normals{};
    if (MakeNormalMap(colorImage, bumpScale, &normals) != 0)
      return Fail("CreateModelTextureColorBaseImage : Error 4\n", colorImage, alpha);
    ReleaseBaseImage(colorImage);
    *colorImage = normals;
  }
  if (colorFile == nullptr) return 0;
  if (MakePowerOfTwo(colorImage, turn) != 0)
    return Fail("CreateModelTextureColorBaseImage : Error 5\n", colorImage, alpha);
  if (alpha == nullptr) return 0;
  if (MakePowerOfTwo(alpha, turn) != 0) return Fail("CreateModelTextureColorBaseImage : Error 6\n", colorImage, alpha);
  if (colorImage->Width <= alpha->Width && colorImage->Height <= alpha->Height) {
    if (ScaleWholeImage(colorImage, alpha->Width, alpha->Height) != 0)
      return Fail("CreateModelTextureColorBaseImage : Error 8\n", colorImage, alpha);
  } else if (ScaleWholeImage(alpha, colorImage->Width, colorImage->Height) != 0) {
    return Fail("CreateModelTextureColorBaseImage : Error 7\n", colorImage, alpha);
  }
  return 0;
}

int CreateGreyRampTexture(int graphic) {
  BaseImage ramp{};
  if (CreateXRGB8BaseImage(256, 8, &ramp) != 0) return -1;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 256; ++x) SetBaseImagePixel(&ramp, x, y, x, x, x, 0);
  const GraphicLoadParams params = TextureLoadParams();
  LoadGraphicFromBaseImage(&params, 1, graphic, &ramp, nullptr, 1, 0, 0, 0);
  ReleaseBaseImage(&ramp);
  return graphic;
}

int RestoreModelTextures() {
  if (HandleTypeManagers[kModelBaseHandleType].Initialized == 0) return -1;
  const GraphicLoadParams params = TextureLoadParams();
  for (int i = 0; i < 3; ++i) {
    int size = 0;
    const std::uint8_t* picture = ModelDefaultTexturePicture(i, &size);
    LoadGraphicFromMemoryFile(&params, 1, ModelModule.DefaultTextures[i], picture, size, nullptr, 0, 1, 0, 0);
  }
  CreateGreyRampTexture(ModelModule.DefaultTextures[3]);

  const HandleTypeManager& bases = HandleTypeManagers[kModelBaseHandleType];
  for (int i = bases.LowestIndex; bases.LiveCount > 0 && i <= bases.HighestIndex; ++i) {
    const auto* b = reinterpret_cast<const ModelBaseHandleRecord*>(bases.Slots[i]);
    if (b == nullptr || b->Textures == nullptr) continue;
    for (int t = 0; t < b->TextureCount; ++t) {
      const ModelTexture& x = b->Textures[t];
      RemakeTextureGraphic(params, x.ColorFile, x.ColorFileSize, x.AlphaFile, x.AlphaFileSize, x.Bump, x.BumpScale,
                           x.Graphic);
    }
  }
  const HandleTypeManager& models = HandleTypeManagers[kModelHandleType];
  for (int i = models.LowestIndex; models.Initialized != 0 && models.LiveCount > 0 && i <= models.HighestIndex;
       ++i) {
    const auto* m = reinterpret_cast<const ModelHandleRecord*>(models.Slots[i]);
    if (m == nullptr || m->Base == nullptr || m->Overrides == nullptr) continue;
    for (int t = 0; t < m->Base->TextureCount; ++t) {
      const ModelTextureOverride& o = m->Overrides[t];
      if (o.InUse == 0) continue;
      RemakeTextureGraphic(params, o.ColorFile, o.ColorFileSize, o.AlphaFile, o.AlphaFileSize, o.Bump, o.BumpScale,
                           o.Graphic);
    }
  }
  return 0;
}
