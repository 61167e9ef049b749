// The software images of filters and blends: a graphic's rectangle read into a 32-bit ARGB base image, the
// source, blend and result images of one run, and the upload of the result into the destination.
//
// The blend image is read the way the filter shaders read the blend texture: placed 1:1 at (BlendX, BlendY), or
// stretched over the rectangle with bilinear samples at texel centres; outside the blend graphic both read its
// edge pixels, so neither form ever reads past the picture.
//
// Dependencies: base images, graphic handles and their transfers, the device read-back of KvGraphicFilter.h.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

int ClampIndex(int i, int last) { return i < 0 ? 0 : (i > last ? last : i); }

// A software graphic's view as a base image over the store's pixels (not owned); palette entries copied into the
// format so that the copier can expand them.
void DescribeSoftGraphic(const GraphicHandleRecord* record, BaseImage* view) {
  std::memset(view, 0, sizeof *view);
  const MemImgStore* store = record->SoftImage.Store;
  view->Format = *store->Format;
  if (store->HasPalette && store->Palette != nullptr) {
    for (int i = 0; i < 256; ++i) {
      std::uint8_t* e = view->Format.Palette[i];  // blue, green, red, alpha
      if (store->ColorType == MEMIMG_COLOR_R5G6B5) {
        const K_WORD v = static_cast<const K_WORD*>(store->Palette)[i];
        const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        e[0] = static_cast<std::uint8_t>(b * 255 / 31);
        e[1] = static_cast<std::uint8_t>(g * 255 / 63);
        e[2] = static_cast<std::uint8_t>(r * 255 / 31);
      } else {
        const K_DWORD v = static_cast<const K_DWORD*>(store->Palette)[i];
        e[0] = static_cast<std::uint8_t>(v);
        e[1] = static_cast<std::uint8_t>(v >> 8);
        e[2] = static_cast<std::uint8_t>(v >> 16);
      }
      e[3] = 255;
    }
  }
  view->Width = record->SoftImage.Width;
  view->Height = record->SoftImage.Height;
  view->Pitch = store->Pitch;
  view->Pixels = record->SoftImage.Pixels;
  view->MipLevelCount = 1;
}

// A new ARGB image of w x h, transparent black; 0, -1.
int CreateClearedARGB8(int w, int h, BaseImage* image) {
  if (CreateARGB8BaseImage(w, h, image) != 0) return -1;
  std::memset(image->Pixels, 0, static_cast<std::size_t>(image->Pitch) * static_cast<std::size_t>(h));
  return 0;
}

// The w x h blend image of a run, sampled from the whole blend graphic as the filter shaders sample it.
int ReadBlendImage(const FilterRunContext* c, int w, int h, BaseImage* image) {
  BaseImage whole;
  if (ReadGraphicToBaseImage(c->BlendGraphic, &whole, nullptr) != 0) return -1;
  if (CreateARGB8BaseImage(w, h, image) != 0) {
    ReleaseBaseImage(&whole);
    return -1;
  }
  const int lastX = whole.Width - 1, lastY = whole.Height - 1;
  auto texel = [&whole](int x, int y) { return whole.Pixels + static_cast<std::ptrdiff_t>(y) * whole.Pitch + x * 4; };
  if (c->BlendPositionMode != 0) {
    for (int y = 0; y < h; ++y) {
      std::uint8_t* out = image->Pixels + static_cast<std::ptrdiff_t>(y) * image->Pitch;
      const int sy = ClampIndex(c->BlendY + y, lastY);
      for (int x = 0; x < w; ++x) std::memcpy(out + x * 4, texel(ClampIndex(c->BlendX + x, lastX), sy), 4);
    }
  } else {
    // Texel-centre mapping in 16.16 fixed point: pixel x samples at (x + 0.5) * W / w - 0.5; weights of 8 bits.
    auto position = [](int i, int from, int to) {
      return ((2LL * i + 1) * from * 65536) / (2LL * to) - 32768;
    };
    for (int y = 0; y < h; ++y) {
      const long long py = position(y, whole.Height, h);
      const int y0 = static_cast<int>(py >> 16), fy = static_cast<int>((py >> 8) & 255);
      const int ya = ClampIndex(y0, lastY), yb = ClampIndex(y0 + 1, lastY);
      std::uint8_t* out = image->Pixels + static_cast<std::ptrdiff_t>(y) * image->Pitch;
      for (int x = 0; x < w; ++x) {
        const long long px = position(x, whole.Width, w);
        const int x0 = static_cast<int>(px >> 16), fx = static_cast<int>((px >> 8) & 255);
        const int xa = ClampIndex(x0, lastX), xb = ClampIndex(x0 + 1, lastX);
        const std::uint8_t *p00 = texel(xa, ya), *p10 = texel(xb, ya), *p01 = texel(xa, yb), *p11 = texel(xb, yb);
        for (int ch = 0; ch < 4; ++ch) {
          const int top = p00[ch] * (256 - fx) + p10[ch] * fx;
          const int bottom = p01[ch] * (256 - fx) + p11[ch] * fx;
          out[x * 4 + ch] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
        }
      }
    }
  }
  ReleaseBaseImage(&whole);
  return 0;
}

// 1 for a store of 32-bit pixels laid out as the filters' images are (A8R8G8B8, or X8R8G8B8 whose top byte is
// spare): rows then move by plain copies instead of the converting copier.
bool IsArgbLayoutStore(const MemImgStore* store) {
  return !store->HasPalette && store->ColorType == MEMIMG_COLOR_X8R8G8B8 && store->Format->BytesPerPixel == 4;
}

// Copies a w x h block of 32-bit pixels; orMask is ORed into every pixel (0xFF000000 for a spare top byte).
void CopyArgbRows(const std::uint8_t* from, int fromPitch, std::uint8_t* to, int toPitch, int w, int h,
                  std::uint32_t orMask) {
  for (int y = 0; y < h; ++y, from += fromPitch, to += toPitch) {
    if (orMask == 0) {
      std::memcpy(to, from, static_cast<std::size_t>(w) * 4);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, from + x * 4, 4);
      v |= orMask;
      std::memcpy(to + x * 4, &v, 4);
    }
  }
}

}  // namespace

int ReadGraphicToBaseImage(int graphic, BaseImage* image, const K_RECT* rect) {
  std::memset(image, 0, sizeof *image);
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  if (record == nullptr || record->Store == nullptr) return -1;
  const K_RECT area = rect != nullptr ? *rect : K_RECT{0, 0, record->Width, record->Height};
  const int w = area.right - area.left, h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return -1;
  // Pixels that no part of the graphic covers stay transparent black.
  const bool inside = area.left >= 0 && area.top >= 0 && area.right <= record->Width && area.bottom <= record->Height;
  if ((inside ? CreateARGB8BaseImage(w, h, image) : CreateClearedARGB8(w, h, image)) != 0) return -1;
  if (!record->Store->Params.Software) {
    if (ReadDeviceGraphicToBaseImage(graphic, image, area.left, area.top, area.right, area.bottom) == 0) return 0;
    ReleaseBaseImage(image);
    return -1;
  }
  if (!IsMemImgValid(&record->SoftImage)) {
    ReleaseBaseImage(image);
    return -1;
  }
  const MemImgStore* store = record->SoftImage.Store;
  if (IsArgbLayoutStore(store)) {
    // The part of the rectangle inside the graphic, straight from the store.
    const int x1 = std::max<int>(area.left, 0), y1 = std::max<int>(area.top, 0);
    const int x2 = std::min<int>(area.right, record->SoftImage.Width);
    const int y2 = std::min<int>(area.bottom, record->SoftImage.Height);
    if (x1 < x2 && y1 < y2)
      CopyArgbRows(record->SoftImage.Pixels + static_cast<std::ptrdiff_t>(y1) * store->Pitch + x1 * 4, store->Pitch,
                   image->Pixels + static_cast<std::ptrdiff_t>(y1 - area.top) * image->Pitch + (x1 - area.left) * 4,
                   image->Pitch, x2 - x1, y2 - y1, store->HasAlpha ? 0 : 0xFF000000u);
    return 0;
  }
  BaseImage view;
  DescribeSoftGraphic(record, &view);
  if (CopyBaseImageRect(area.left, area.top, w, h, 0, 0, &view, image) != 0) {
    ReleaseBaseImage(image);
    return -1;
  }
  return 0;
}

void ReleaseFilterImages(FilterRunContext* c) {
  ReleaseBaseImage(&c->SourceImage);
  ReleaseBaseImage(&c->BlendImage);
  ReleaseBaseImage(&c->ResultImage);
}

int PrepareFilterImages(FilterRunContext* c, FilterResultKind kind, int resultWidth, int resultHeight) {
  const int w = c->SourceX2 - c->SourceX1, h = c->SourceY2 - c->SourceY1;
  c->ResultWidth = resultWidth < 0 ? w : resultWidth;
  c->ResultHeight = resultHeight < 0 ? h : resultHeight;
  const K_RECT sourceRect = {c->SourceX1, c->SourceY1, c->SourceX2, c->SourceY2};
  bool ok = ReadGraphicToBaseImage(c->Source, &c->SourceImage, &sourceRect) == 0;
  if (ok && c->IsBlend) ok = ReadBlendImage(c, w, h, &c->BlendImage) == 0;
  if (ok) {
    if (kind == kResultInSource) {
      c->ResultImage = c->SourceImage;
      c->SourceImage.OwnsPixels = 0;  // one image under two names; the result owns it
    } else if (kind == kResultFresh) {
      // A fresh result starts transparent black, so that pixels a type leaves unwritten are defined.
      ok = CreateClearedARGB8(c->ResultWidth, c->ResultHeight, &c->ResultImage) == 0;
    } else {
      const K_RECT destRect = {c->DestX, c->DestY, c->DestX + c->ResultWidth, c->DestY + c->ResultHeight};
      ok = ReadGraphicToBaseImage(c->Destination, &c->ResultImage, &destRect) == 0;
    }
  }
  if (ok) return 0;
  ReleaseFilterImages(c);
  return -1;
}

int WriteFilterResult(FilterRunContext* c) {
  ReleaseBaseImage(&c->SourceImage);
  ReleaseBaseImage(&c->BlendImage);
  int result = 0;
  GraphicHandleRecord* record = LookUpGraphicHandle(c->Destination, 0);
  MemImgStore* store = record != nullptr && record->Store != nullptr && record->Store->Params.Software
                           ? record->SoftImage.Store
                           : nullptr;
  if (c->ResultImage.Pixels != nullptr && Screen.GraphicsInitialised && store != nullptr &&
      IsArgbLayoutStore(store) && store->RunTable == nullptr && store->PremulPixels == nullptr &&
      c->DestX >= 0 && c->DestY >= 0 && c->ResultWidth <= record->SoftImage.Width - c->DestX &&
      c->ResultHeight <= record->SoftImage.Height - c->DestY) {
    // Same layout and no derived planes to rebuild: the rows go straight into the store.
    CopyArgbRows(c->ResultImage.Pixels, c->ResultImage.Pitch,
                 record->SoftImage.Pixels + static_cast<std::ptrdiff_t>(c->DestY) * store->Pitch + c->DestX * 4,
                 store->Pitch, c->ResultWidth, c->ResultHeight, store->HasAlpha ? 0 : 0xFF000000u);
    InvalidateMemImgDerivedPlanes(store);
  } else if (c->ResultImage.Pixels != nullptr) {
    const K_RECT rect = {0, 0, c->ResultWidth, c->ResultHeight};
    result = TransferImageToGraphic(&c->ResultImage, 0, c->Destination, nullptr, nullptr, nullptr, &rect, c->DestX,
                                    c->DestY, 0, nullptr, 0, 0, 0, 0) == 0
                 ? 0
                 : -1;
  }
  ReleaseBaseImage(&c->ResultImage);
  return result;
}
