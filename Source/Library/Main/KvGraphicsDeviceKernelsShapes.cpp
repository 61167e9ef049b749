// The device's untextured and caller-prepared kernels: the filled rectangle, the one-pixel rectangle outline, the
// public user-vertex draw, and the subtraction of devices without blend operations, done as an inversion of the
// target area before and after an additive draw.
//
// Dependencies: the state cache, the batch and the draw-state application (KvGraphicsDevice), the draw settings
// and their setters.
#include <algorithm>
#include <cstring>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsDeviceKernels.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

DeviceStateCacheState& C = StateCache;

// The layout-0 vertex of the rectangles and of the user-vertex draw.
struct PlainVertex {
  float X, Y, Z, Rhw;
  K_D3DCOLOR Diffuse;
  float U, V;
};
static_assert(sizeof(PlainVertex) == 28, "a plain vertex has layout 0's size");

// A rectangle's colour: the screen colour times the vertex colour, channel by channel (truncated), with the vertex
// colour's alpha.
K_D3DCOLOR RectangleColour(unsigned int color) {
  int r = 0, g = 0, b = 0;
  UnpackScreenColor(color, &r, &g, &b);
  const std::uint32_t v = ComputeVertexDiffuseColor();
  const auto times = [](int channel, std::uint32_t vertex) { return static_cast<std::uint32_t>(channel) * (vertex & 0xFF) / 255; };
  return (v & 0xFF000000u) | times(r, v >> 16) << 16 | times(g, v >> 8) << 8 | times(b, v);
}

// The untextured states of a rectangle and the batch in layout 0.
void BeginRectangle() {
  BeginDeviceScene();
  ApplyDrawStatesWhenChanged(nullptr, kDrawFlagModulateColor);
  if (VertexBatch.Layout != 0) {
    FlushVertexBatch(0);
    SelectBatchLayout(0);
  }
}

// Quads of (left, top, right, bottom) into the batch as six vertices each, TL, TR, BL, BR, BL, TR.
void WriteRectangles(const float (*rects)[4], int count, K_D3DCOLOR colour) {
  auto* v = reinterpret_cast<PlainVertex*>(ReserveBatchVertices(6 * count, K_D3DPT_TRIANGLELIST));
  const float z = GraphicsBase.Vertex2DZ;
  for (int i = 0; i < count; ++i) {
    const float l = rects[i][0], t = rects[i][1], r = rects[i][2], b = rects[i][3];
    const float corners[6][2] = {{l, t}, {r, t}, {l, b}, {r, b}, {l, b}, {r, t}};
    for (const auto& p : corners) *v++ = PlainVertex{p[0], p[1], z, 1.0f, colour, 0.0f, 0.0f};
  }
}

}  // namespace

int FillRectangleHardware(int x1, int y1, int x2, int y2, unsigned int color) {
  if (D3D.Device == nullptr) return -1;
  K_RECT rect{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
  ClipRectToRect(&rect, &GraphicsBase.Draw.DrawArea);
  if (rect.left >= rect.right || rect.top >= rect.bottom) return 0;
  BeginRectangle();
  // Whole-pixel edges, no half-pixel offset: the pixel centres of columns left to right - 1 lie inside.
  const float quad[1][4] = {{static_cast<float>(rect.left), static_cast<float>(rect.top),
                             static_cast<float>(rect.right), static_cast<float>(rect.bottom)}};
  WriteRectangles(quad, 1, RectangleColour(color));
  return 0;
}

int OutlineRectangleHardware(int x1, int y1, int x2, int y2, unsigned int color) {
  if (D3D.Device == nullptr) return -1;
  // Each axis in order on its own: corners given with only x (or only y) reversed keep their edges.
  const int left = std::min(x1, x2), right = std::max(x1, x2), top = std::min(y1, y2), bottom = std::max(y1, y2);
  // An empty rectangle has no edge; its strips would land outside it.
  if (left == right || top == bottom) return 0;
  BeginDeviceScene();
  if (C.Texture != nullptr) {
    SetDrawTexture(nullptr);
    C.BlendChanged = C.TextureChanged = C.StatesDirty = 1;
    ApplyDrawStates(nullptr, kDrawFlagModulateColor);
  }
  BeginRectangle();
  const float l = static_cast<float>(left), r = static_cast<float>(right), t = static_cast<float>(top),
              b = static_cast<float>(bottom);
  // Four one-pixel strips that meet without overlapping: the top row whole, the side columns below it, the bottom
  // row between them.
  const float strips[4][4] = {{l, t, r, t + 1}, {r - 1, t + 1, r, b}, {l, t + 1, l + 1, b}, {l + 1, b - 1, r - 1, b}};
  WriteRectangles(strips, 4, RectangleColour(color));
  return 0;
}

namespace {

// The start of a draw of caller-prepared vertices: the batch drawn, the scene open, no blend texture (the
// caller's vertices carry no coordinates for one), and the texture of the graphic's tile with its flag bits.
K_IDirect3DTexture9* BeginPreparedDraw(GraphicHandleRecord* graphic, int tile, int* flags) {
  FlushVertexBatch(0);
  if (D3D.InScene == 0) {
    BeginDeviceScene();
    ForgetAppliedDrawStates();
  }
  if (C.BlendTexture != nullptr) SetBlendTexture(nullptr, 0, 0);
  if (graphic == nullptr || graphic->Store == nullptr || tile < 0 || tile >= graphic->DrawPieceCount ||
      graphic->Pieces[tile].Tile == nullptr)
    return nullptr;
  if (graphic->Store->Params.AlphaChannel != 0) *flags |= kDrawFlagAlphaChannel;
  if (graphic->Store->Params.AlphaTest != 0) *flags |= kDrawFlagAlphaTest;
  return static_cast<K_IDirect3DTexture9*>(graphic->Pieces[tile].Tile->Texture);
}

void DrawPrepared(int layout, int type, int primitives, const void* vertices) {
  const K_DWORD fvf = BatchLayouts[layout].Fvf;
  if (C.Fvf != fvf) {
    DeviceSetFVF(fvf);
    C.Fvf = fvf;
    C.Declaration = nullptr;
  }
  DeviceDrawPrimitiveUP(type, static_cast<K_UINT>(primitives), vertices,
                              static_cast<K_UINT>(BatchLayouts[layout].Stride));
}

constexpr int kPreparedFlags =
    kDrawFlagGouraud | kDrawFlagModulateColor | kDrawFlagModulateAlpha | kDrawFlagAddressing | kDrawFlagCulling;

}  // namespace

int DrawUserPrimitiveHardware(int use3D, GraphicHandleRecord* graphic, const void* vertices, int count, int type,
                              int flags, int tile) {
  if (D3D.Device == nullptr) return -1;
  const int primitives = PrimitiveCountOf(type, count);
  // Too few vertices for one primitive of the type, or a type the device does not know: nothing to draw.
  if (primitives <= 0 || vertices == nullptr) return 0;
  flags |= kPreparedFlags;
  if (use3D != 0) flags |= kDrawFlagFog | kDrawFlagDepth3D;
  K_IDirect3DTexture9* texture = BeginPreparedDraw(graphic, tile, &flags);
  ApplyDrawStatesWhenChanged(texture, flags);
  DrawPrepared(0, type, primitives, vertices);
  return 0;
}

int DrawFilterPrimitiveHardware(int tile, int use3D, GraphicHandleRecord* graphic, void* vertices, int count,
                                int type, int flags, int addressOnly, int mirror) {
  if (D3D.Device == nullptr) return -1;
  const int primitives = PrimitiveCountOf(type, count);
  if (primitives <= 0 || vertices == nullptr) return 0;
  if (use3D != 0) flags |= kDrawFlagFog | kDrawFlagDepth3D;
  flags |= addressOnly == 1 ? kDrawFlagAddressing : kPreparedFlags;
  K_IDirect3DTexture9* texture = BeginPreparedDraw(graphic, tile, &flags);
  ApplyDrawStatesWhenChanged(texture, flags);
  if (addressOnly == 1 && graphic != nullptr && graphic->DrawPieceCount > 0) {
    // Each quad of six vertices (TL, TR, BL, BR, BL, TR) spans the first tile's coordinates.
    const GraphicDrawPiece& p = graphic->Pieces[0];
    float left = p.Corners[0].U, right = p.Corners[3].U;
    if (mirror != 0) std::swap(left, right);
    const float us[6] = {left, right, left, right, left, right};
    const float vs[6] = {p.Corners[0].V, p.Corners[0].V, p.Corners[3].V, p.Corners[3].V, p.Corners[3].V,
                         p.Corners[0].V};
    const int stride = BatchLayouts[1].Stride;
    auto* bytes = static_cast<unsigned char*>(vertices);
    for (int i = 0; i + 6 <= count; i += 6)
      for (int k = 0; k < 6; ++k) {
        const float uv[2] = {us[k], vs[k]};
        std::memcpy(bytes + (i + k) * stride + 20, uv, 8);
      }
  }
  DrawPrepared(1, type, primitives, vertices);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Subtraction without blend operations: white times the inverse of the destination inverts the target area; an
// additive draw onto the inverted area inverted again is the destination less the source.

namespace {

struct SubtractEmulationState {
  std::uint32_t Brightness;
  int Parameter;
};
SubtractEmulationState Emulation;

// Inverts the rectangle under mode 3 with a white fill at full weight, the brightness white meanwhile.
void InvertRectangle(const K_RECT* rect) {
  const std::uint32_t bright = GraphicsBase.Draw.DrawBright;
  if ((bright & 0xFFFFFF) != 0xFFFFFF) SetDrawBrightness(255, 255, 255);
  SetDrawBlending(3, 255);
  FillRectangleHardware(rect->left, rect->top, rect->right, rect->bottom, PackScreenColor(255, 255, 255));
  SetDrawBrightness((bright >> 16) & 0xFF, (bright >> 8) & 0xFF, bright & 0xFF);
}

}  // namespace

int DeviceHasBlendOperations() { return D3D.Device == nullptr || DeviceCaps.BlendOperation != 0 ? 1 : 0; }

int BeginSubtractBlendEmulation(const K_RECT* rect) {
  Emulation = SubtractEmulationState{GraphicsBase.Draw.DrawBright, GraphicsBase.Draw.BlendParam};
  InvertRectangle(rect);
  SetDrawBlending(5, Emulation.Parameter);
  return 0;
}

int EndSubtractBlendEmulation(const K_RECT* rect) {
  InvertRectangle(rect);
  SetDrawBlending(3, Emulation.Parameter);
  return 0;
}
