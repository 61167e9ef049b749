// The public draw calls: a graphic at a position, stretched, mirrored, rotated and scaled, in part, on four free
// corners, caller-supplied vertices, and filled or outlined rectangles.
//
// Every call runs the same entry (engine and draw-area checks, the inactive wait, the graphic lookup, the
// blend-graphic size check, the movie frame update) and then one dispatch that brackets the drawing with masked
// drawing and the subtractive emulation when they are in force and hands it to a kernel. Memory-image graphics
// go to the software kernels (KvMemImgBlit, KvMemImgRaster) with SoftwareDrawTarget and SoftwareBlendImage,
// texture graphics and the rectangles of Direct3D to the device's kernels (KvGraphicsDeviceKernels).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceKernels.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMath.h"
#include "Library/Main/KvMemImgBlit.h"
#include "Library/Main/KvMemImgRaster.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvMovie.h"
#include "Library/Main/Windows/KvWindowState.h"

K_RECT DrawAffectedRect;

namespace {

// The vertex-colour work buffer of DrawUserVertices, kept between calls.
struct UserVertexWorkBuffer {
  UserVertex* Vertices;
  int Capacity;  // vertices
};
UserVertexWorkBuffer VertexWork;

DrawSettings& Draw() { return GraphicsBase.Draw; }

int ClampInt(long long v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : static_cast<int>(v)); }

// Each side into the draw area: left and right into left..right, top and bottom into top..bottom.
K_RECT ClampIntoDrawArea(long long left, long long top, long long right, long long bottom) {
  const K_RECT& a = Draw().DrawArea;
  return K_RECT{ClampInt(left, a.left, a.right), ClampInt(top, a.top, a.bottom), ClampInt(right, a.left, a.right),
                ClampInt(bottom, a.top, a.bottom)};
}

K_RECT OrderedAffectedRect(long long x1, long long y1, long long x2, long long y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  return ClampIntoDrawArea(x1, y1, x2, y2);
}

bool IsSoftwareGraphic(const GraphicHandleRecord* record) {
  return record->Store != nullptr && record->Store->Params.Software != 0;
}

// The entry of a graphic draw after the engine and draw-area checks: the inactive wait, the lookup, the
// blend-graphic size check and the movie frame. The record, or NULL when the draw must fail.
GraphicHandleRecord* EnterGraphicDraw(int graphic, bool checkBlendGraphic) {
  WaitWhileInactive();
  GraphicHandleRecord* record = LookUpGraphicHandle(graphic, 0);
  if (record == nullptr || record->Store == nullptr) return nullptr;
  if (checkBlendGraphic && Draw().BlendGraphic > 0 && CheckBlendGraphicSize(record) != 0) return nullptr;
  if (record->MovieHandle != -1) UpdateMovieFrame(record->MovieHandle, 0);
  // A draw from the draw target itself, or with it as the blend graphic, reads the masked drawing held for it.
  FinishDeferredMaskDrawingForGraphic(graphic);
  if (Draw().BlendGraphic > 0) FinishDeferredMaskDrawingForGraphic(Draw().BlendGraphic);
  return record;
}

// The dispatch: masked drawing and the subtractive emulation around the drawing when they are in force. affected
// computes the affected rectangle (only needed when something reads it); draw does the drawing and gives the
// call's result.
template <typename Affected, typename Drawing>
int DispatchDraw(bool textureDraw, Affected affected, Drawing draw) {
  const bool emulate = Draw().BlendMode == 3 && textureDraw && DeviceHasBlendOperations() == 0;
  const bool masked = GraphicsBase.MaskDrawingActive != 0;
  if (Draw().DestinationCopy == 0 && !emulate && !masked) return draw();
  DrawAffectedRect = affected();
  const K_RECT rect = DrawAffectedRect;
  if (masked) BeginMaskedDraw(&rect);
  int result;
  if (emulate) {
    BeginSubtractBlendEmulation(&rect);
    result = draw();
    EndSubtractBlendEmulation(&rect);
  } else {
    result = draw();
  }
  if (masked) EndMaskedDraw(&rect);
  return result;
}

// The blend graphic's record for a device kernel, or NULL when none is set.
GraphicHandleRecord* BlendRecord() {
  return Draw().BlendGraphic > 0 ? LookUpGraphicHandle(Draw().BlendGraphic, 0) : nullptr;
}

// A graphic draw: entry, then the dispatch with the software kernel for memory-image graphics and the device
// kernel (given the graphic and the blend graphic's record) for texture graphics.
template <typename Affected, typename Software, typename Hardware>
int DrawGraphicWith(int graphic, Affected affected, Software software, Hardware hardware) {
  if (Draw().DrawAreaEmpty != 0) return 0;
  GraphicHandleRecord* record = EnterGraphicDraw(graphic, true);
  if (record == nullptr) return -1;
  const bool texture = !IsSoftwareGraphic(record);
  return DispatchDraw(texture, [&] { return affected(*record); }, [&]() -> int {
    if (texture) return hardware(*record, BlendRecord());
    software(*record);
    return 0;
  });
}

// A rectangle draw: no graphic; the device draws it while Direct3D renders.
template <typename Software, typename Hardware>
int DrawRectangleWith(int x1, int y1, int x2, int y2, Software software, Hardware hardware) {
  if (Draw().DrawAreaEmpty != 0) return 0;
  WaitWhileInactive();
  const bool device = Screen.HardwareRendering != 0;
  return DispatchDraw(device, [&] { return ClampIntoDrawArea(x1, y1, x2, y2); }, [&]() -> int {
    if (device) return hardware();
    software();
    return 0;
  });
}

// The four corners of the whole graphic on two textured triangles, (top-left, top-right, bottom-left) and
// (top-right, bottom-left, bottom-right). corners: x, y of top-left, top-right, bottom-left, bottom-right.
void DrawQuadSoftware(MEMIMG* image, const int* corners) {
  const int w = image->Width, h = image->Height;
  const int first[12] = {corners[0], corners[1], 0, 0, corners[2], corners[3], w, 0, corners[4], corners[5], 0, h};
  const int second[12] = {corners[2], corners[3], w, 0, corners[4], corners[5], 0, h, corners[6], corners[7], w, h};
  DrawMemImgTriangle(SoftwareDrawTarget, image, first, 0, SoftwareBlendImage, 0);
  DrawMemImgTriangle(SoftwareDrawTarget, image, second, 0, SoftwareBlendImage, 0);
}

// Puts a saved draw area back: integers, floats and the software renderer's copy.
struct SavedDrawArea {
  K_RECT Area;
  float AreaF[4];
  K_RECT SoftwareArea;
  int Empty;
};

SavedDrawArea SaveDrawArea() {
  SavedDrawArea s;
  s.Area = Draw().DrawArea;
  std::memcpy(s.AreaF, Draw().DrawAreaF, sizeof s.AreaF);
  s.SoftwareArea = g_MemImgDrawState.DrawArea;
  s.Empty = Draw().DrawAreaEmpty;
  return s;
}

void RestoreDrawArea(const SavedDrawArea& s) {
  Draw().DrawArea = s.Area;
  std::memcpy(Draw().DrawAreaF, s.AreaF, sizeof s.AreaF);
  SetMemImgDrawArea(&s.SoftwareArea);
  Draw().DrawAreaEmpty = s.Empty;
}

}  // namespace

namespace {

// The plain draw: the software renderer at the whole-pixel position, the device at (fx, fy).
int DrawGraphicAtPosition(int x, int y, float fx, float fy, int wholePixel, int graphic, int transparent) {
  return DrawGraphicWith(
      graphic,
      [&](const GraphicHandleRecord& r) {
        return ClampIntoDrawArea(x, y, static_cast<long long>(x) + r.Width, static_cast<long long>(y) + r.Height);
      },
      [&](GraphicHandleRecord& r) {
        BlitMemImg(SoftwareDrawTarget, &r.SoftImage, x, y, transparent, SoftwareBlendImage);
      },
      [&](GraphicHandleRecord& r, GraphicHandleRecord* blend) {
        return DrawGraphicHardware(blend, x, y, fx, fy, &r, transparent, wholePixel);
      });
}

// The stretched draw: the software renderer in the whole-pixel rectangle, the device in the exact one.
int DrawGraphicStretchedTo(int x1, int y1, int x2, int y2, const float (&f)[4], int wholePixel, int graphic,
                           int transparent) {
  return DrawGraphicWith(
      graphic, [&](const GraphicHandleRecord&) { return OrderedAffectedRect(x1, y1, x2, y2); },
      [&](GraphicHandleRecord& r) {
        // Not put in order: a right edge left of the left edge (or bottom above top) mirrors.
        const K_RECT rect = {x1, y1, x2, y2};
        StretchBlitMemImg(SoftwareDrawTarget, &r.SoftImage, &rect, transparent, SoftwareBlendImage);
      },
      [&](GraphicHandleRecord& r, GraphicHandleRecord* blend) {
        return DrawGraphicStretchedHardware(x1, y1, x2, y2, f[0], f[1], f[2], f[3], &r, blend, transparent,
                                            wholePixel);
      });
}

}  // namespace

int DrawGraphicAt(int x, int y, int graphic, int transparent) {
  if (EngineStatus.Initialised == 0) return -1;
  return DrawGraphicAtPosition(x, y, static_cast<float>(x), static_cast<float>(y), 1, graphic, transparent);
}

int DrawGraphicAtF(float x, float y, int graphic, int transparent) {
  return DrawGraphicAtPosition(TruncateFloatToInt(x), TruncateFloatToInt(y), x, y, 0, graphic, transparent);
}

int DrawGraphicStretched(int x1, int y1, int x2, int y2, int graphic, int transparent) {
  const float f[4] = {static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2), static_cast<float>(y2)};
  return DrawGraphicStretchedTo(x1, y1, x2, y2, f, 1, graphic, transparent);
}

int DrawGraphicStretchedF(float x1, float y1, float x2, float y2, int graphic, int transparent) {
  const float f[4] = {x1, y1, x2, y2};
  return DrawGraphicStretchedTo(TruncateFloatToInt(x1), TruncateFloatToInt(y1), TruncateFloatToInt(x2),
                                TruncateFloatToInt(y2), f, 0, graphic, transparent);
}

int DrawGraphicRotated(int x, int y, double scale, double angle, int graphic, int transparent, int turned) {
  return DrawGraphicWith(
      graphic,
      [&](const GraphicHandleRecord& r) {
        // The four corners about the centre, turned and scaled, boxed and widened by 5 on every side.
        const int left = r.Width / -2, top = r.Height / -2;
        const int right = r.Width + left, bottom = r.Height + top;
        const double c = std::cos(angle), s = std::sin(angle);
        const int cx[4] = {left, right, right, left}, cy[4] = {top, top, bottom, bottom};
        double minX = 0, minY = 0, maxX = 0, maxY = 0;
        for (int i = 0; i < 4; ++i) {
          const double px = (c * cx[i] - s * cy[i]) * scale + x;
          const double py = (s * cx[i] + c * cy[i]) * scale + y;
          if (i == 0 || px < minX) minX = px;
          if (i == 0 || px > maxX) maxX = px;
          if (i == 0 || py < minY) minY = py;
          if (i == 0 || py > maxY) maxY = py;
        }
        return ClampIntoDrawArea(TruncateDoubleToInt(minX - 5), TruncateDoubleToInt(minY - 5),
                                 TruncateDoubleToInt(maxX + 5), TruncateDoubleToInt(maxY + 5));
      },
      [&](GraphicHandleRecord& r) {
        DrawMemImgRotated(SoftwareDrawTarget, &r.SoftImage, x, y, static_cast<float>(angle), static_cast<float>(scale),
                          transparent, turned, SoftwareBlendImage);
      },
      [&](GraphicHandleRecord& r, GraphicHandleRecord* blend) {
        return DrawGraphicRotatedHardware(&r, transparent, x, y, scale, angle, blend, turned);
      });
}

int DrawGraphicMirrored(int x, int y, int graphic, int transparent) {
  int w = 0, h = 0;
  if (QueryGraphicSize(graphic, &w, &h) != 0) return -1;
  return DrawGraphicStretched(x + w, y, x, y + h, graphic, transparent);
}

int DrawGraphicMirroredF(float x, float y, int graphic, int transparent) {
  int w = 0, h = 0;
  if (QueryGraphicSize(graphic, &w, &h) != 0) return -1;
  return DrawGraphicStretchedF(x + static_cast<float>(w), y, x, y + static_cast<float>(h), graphic, transparent);
}

int DrawGraphicPart(int x, int y, int sourceX, int sourceY, int width, int height, int graphic, int transparent,
                    int turned) {
  if (width <= 0 || height <= 0) return -1;
  const SavedDrawArea saved = SaveDrawArea();
  K_RECT area = {x, y, x + width, y + height};
  ClipRectToRect(&area, &saved.Area);
  // Outside the current area the part narrows it to nothing: nothing may be drawn.
  if (area.left >= area.right || area.top >= area.bottom) return 0;
  StoreDrawArea(area);
  int result;
  if (turned == 0) {
    result = DrawGraphicAt(x - sourceX, y - sourceY, graphic, transparent);
  } else {
    int w = 0, h = 0;
    result = QueryGraphicSize(graphic, &w, &h) != 0
                 ? -1
                 : DrawGraphicMirrored(x + sourceX + width - w, y - sourceY, graphic, transparent);
  }
  RestoreDrawArea(saved);
  return result;
}

int DrawGraphicQuadF(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graphic,
                     int transparent) {
  // Corners reordered to top-left, top-right, bottom-left, bottom-right.
  const int corners[8] = {TruncateFloatToInt(x1), TruncateFloatToInt(y1), TruncateFloatToInt(x2),
                          TruncateFloatToInt(y2), TruncateFloatToInt(x4), TruncateFloatToInt(y4),
                          TruncateFloatToInt(x3), TruncateFloatToInt(y3)};
  return DrawGraphicWith(
      graphic,
      [&](const GraphicHandleRecord&) {
        long long left = 0xFFFFFF, top = 0xFFFFFF, right = 0, bottom = 0;
        for (int i = 0; i < 4; ++i) {
          left = std::min<long long>(left, corners[2 * i]);
          right = std::max<long long>(right, corners[2 * i]);
          top = std::min<long long>(top, corners[2 * i + 1]);
          bottom = std::max<long long>(bottom, corners[2 * i + 1]);
        }
        return ClampIntoDrawArea(left, top, right, bottom);
      },
      // The software quad draws every texel; the device kernel honours the transparency.
      [&](GraphicHandleRecord& r) { DrawQuadSoftware(&r.SoftImage, corners); },
      [&](GraphicHandleRecord& r, GraphicHandleRecord* blend) {
        return DrawGraphicQuadFHardware(x1, y1, x2, y2, x4, y4, x3, y3, &r, blend, transparent);
      });
}

const UserVertex* ModulateUserVertices(const UserVertex* vertices, int count) {
  const DrawSettings& d = Draw();
  const bool tinted = (d.DrawBright & 0xFFFFFF) != 0xFFFFFF;
  if (!tinted && !(d.BlendMode != 0 && d.BlendParam != 255)) return vertices;
  if (VertexWork.Capacity < count) {
    // count was bounded by the caller so that count x 28 fits an int.
    auto* grown = static_cast<UserVertex*>(KV_ALLOC(count * static_cast<int>(sizeof(UserVertex))));
    if (grown == nullptr) return nullptr;
    FreeMemory(VertexWork.Vertices);
    VertexWork.Vertices = grown;
    VertexWork.Capacity = count;
  }
  const auto& product = g_MemImgBlendTables.Product;
  const int red = (d.DrawBright >> 16) & 0xFF, green = (d.DrawBright >> 8) & 0xFF, blue = d.DrawBright & 0xFF;
  const int param = d.BlendParam < 0 ? 0 : (d.BlendParam > 255 ? 255 : d.BlendParam);
  for (int i = 0; i < count; ++i) {
    UserVertex v = vertices[i];
    v.Blue = static_cast<std::uint8_t>(product[blue][v.Blue]);
    v.Green = static_cast<std::uint8_t>(product[green][v.Green]);
    v.Red = static_cast<std::uint8_t>(product[red][v.Red]);
    if (d.BlendMode != 0) v.Alpha = static_cast<std::uint8_t>(product[param][v.Alpha]);
    VertexWork.Vertices[i] = v;
  }
  return VertexWork.Vertices;
}

void ReleaseUserVertexWorkBuffer() {
  FreeMemory(VertexWork.Vertices);
  VertexWork = UserVertexWorkBuffer{};
}

int DrawUserVertices(const UserVertex* vertices, int count, int primitiveType, int graphic, int transparent) {
  // A negative count, or one whose byte size overflows, would make the copy read and write past its buffers.
  if (count < 0 || count > 0x7FFFFFFF / static_cast<int>(sizeof(UserVertex))) return -1;
  if (count > 0 && vertices == nullptr) return -1;
  WaitWhileInactive();
  bool texture = Screen.HardwareRendering != 0;
  GraphicHandleRecord* record = nullptr;
  if (graphic != -5) {
    record = LookUpGraphicHandle(graphic, 0);
    if (record == nullptr || record->Store == nullptr) return -1;
    if (record->MovieHandle != -1) UpdateMovieFrame(record->MovieHandle, 0);
    texture = !IsSoftwareGraphic(record);
    FinishDeferredMaskDrawingForGraphic(graphic);  // the draw target drawn from itself
  }
  const UserVertex* drawn = count > 0 ? ModulateUserVertices(vertices, count) : vertices;
  if (count > 0 && drawn == nullptr) return -1;
  const bool device = texture || Screen.HardwareRendering != 0;
  return DispatchDraw(device, [] { return Draw().DrawArea; }, [&] {
    // The software renderer draws no free vertices.
    if (!device) return 0;
    return DrawUserPrimitiveHardware(0, texture ? record : nullptr, drawn, count, primitiveType,
                                     transparent != 0 ? kDrawFlagTransparent : 0, 0);
  });
}

int FillRectangle(int x1, int y1, int x2, int y2, unsigned int color) {
  return DrawRectangleWith(x1, y1, x2, y2, [&] {
    const K_RECT rect = {x1, y1, x2, y2};
    DrawMemImgFilledRect(SoftwareDrawTarget, &rect, color);
  }, [&] { return FillRectangleHardware(x1, y1, x2, y2, color); });
}

int OutlineRectangle(int x1, int y1, int x2, int y2, unsigned int color) {
  return DrawRectangleWith(x1, y1, x2, y2, [&] {
    // An empty box has no edge: the lines below would run outside it.
    if (x1 >= x2 || y1 >= y2) return;
    const int param = Draw().BlendParam;
    const MemImgLineRecord lines[4] = {{x1, y1, x2 - 1, y1, color, static_cast<K_DWORD>(param)},
                                       {x2 - 1, y1, x2 - 1, y2 - 1, color, static_cast<K_DWORD>(param)},
                                       {x2 - 1, y2 - 1, x1, y2 - 1, color, static_cast<K_DWORD>(param)},
                                       {x1, y2 - 1, x1, y1, color, static_cast<K_DWORD>(param)}};
    DrawMemImgLines(SoftwareDrawTarget, lines, 4);
  }, [&] { return OutlineRectangleHardware(x1, y1, x2, y2, color); });
}

int DrawRectangle(int x1, int y1, int x2, int y2, unsigned int color, int fill) {
  return fill != 0 ? FillRectangle(x1, y1, x2, y2, color) : OutlineRectangle(x1, y1, x2, y2, color);
}
