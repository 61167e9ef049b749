// The device's sprite kernels: a graphic drawn at a position, stretched or mirrored into a rectangle, rotated and
// scaled about its centre, or mapped onto four free corners. A graphic larger than the device's textures is cut
// into tiles, each described by a draw piece; every tile becomes one quad of two triangles in the vertex batch
// (four-corner draws: an 8x8 grid or a strip drawn at once). Between the tiles of one graphic only the textures
// are bound again.
//
// A quad of corners TL, TR, BL, BR is written as six vertices TL, TR, BL, BR, BL, TR. A corner at graphic position
// (px, py) takes its tile's texture coordinates and, with a blend graphic, the blend coordinates
// ((px - B.x) / Bw, (py - B.y) / Bh) of the blend piece whose top-left corner is B, Bw x Bh its texture's size.
//
// Dependencies: the state cache, the batch and the draw-state application (KvGraphicsDevice), the draw settings.
#include "Library/Main/KvGraphicsDeviceKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsDeviceCalls.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

constexpr int kGridSide = 8;  // the four-corner mesh's vertices per side
constexpr double kPi = 3.14159265358979323846;

// One corner of a quad: its screen position, drawn-texture and blend-graphic coordinates.
struct Corner {
  float X, Y, U, V, BlendU, BlendV;
};

// The vertex colour and depth every vertex of one draw carries.
struct DrawConstants {
  K_D3DCOLOR Diffuse;
  float Z;
};

// The layout-1 vertex of the mesh grid.
struct GridVertex {
  float X, Y, Z, Rhw;
  K_D3DCOLOR Diffuse;
  float U, V, CopyU, CopyV;
};
static_assert(sizeof(GridVertex) == 36, "a grid vertex has layout 1's size");
GridVertex QuadMeshVertexGrid[kGridSide * kGridSide];

DeviceStateCacheState& C = StateCache;

K_IDirect3DTexture9* TextureOf(const GraphicDrawPiece& p) {
  return p.Tile != nullptr ? static_cast<K_IDirect3DTexture9*>(p.Tile->Texture) : nullptr;
}

// Bits 0, 15 and 16 of the draw flags: the caller's transparency and what the graphic's textures hold.
int DrawFlagsOf(const GraphicHandleRecord* g, int transparent) {
  int flags = transparent != 0 ? kDrawFlagTransparent : 0;
  if (g->Store->Params.AlphaChannel != 0) flags |= kDrawFlagAlphaChannel;
  if (g->Store->Params.AlphaTest != 0) flags |= kDrawFlagAlphaTest;
  return flags;
}

bool Drawable(const GraphicHandleRecord* g) {
  return g != nullptr && g->Store != nullptr && g->DrawPieceCount > 0 && TextureOf(g->Pieces[0]) != nullptr;
}

// The blend graphic's piece for the drawn graphic's piece i: the same index when both have as many pieces, else
// the first.
const GraphicDrawPiece* BlendPieceFor(const GraphicHandleRecord* blend, const GraphicHandleRecord* g, int i) {
  if (blend == nullptr || blend->DrawPieceCount <= 0) return nullptr;
  return blend->DrawPieceCount == g->DrawPieceCount ? &blend->Pieces[i] : &blend->Pieces[0];
}

// The prologue of every sprite kernel: the scene open and the draw's states applied (when anything changed).
DrawConstants BeginSpriteDraw(const GraphicHandleRecord* g, int flags) {
  BeginDeviceScene();
  ApplyDrawStatesWhenChanged(TextureOf(g->Pieces[0]), flags);
  return DrawConstants{ComputeVertexDiffuseColor(), GraphicsBase.Vertex2DZ};
}

// The batch in the vertex layout the kernel writes (an empty batch restarts in it).
void UseBatchLayout(int layout) {
  if (VertexBatch.Layout == layout) return;
  FlushVertexBatch(0);
  SelectBatchLayout(layout);
}

// The textures of one tile bound: the drawn texture, and with a blend piece the blend texture; the stage set-up
// is rebuilt when it changed, or only the textures are bound again.
void BindTile(const GraphicDrawPiece& piece, const GraphicDrawPiece* blendPiece) {
  K_IDirect3DTexture9* texture = TextureOf(piece);
  if (texture != C.Texture) SetDrawTexture(texture);
  K_IDirect3DTexture9* blendTexture = blendPiece != nullptr ? TextureOf(*blendPiece) : nullptr;
  if (blendTexture != C.BlendTexture) {
    const GraphicTextureTile* tile = blendPiece != nullptr ? blendPiece->Tile : nullptr;
    SetBlendTexture(blendTexture, tile != nullptr ? tile->TextureWidth : 0, tile != nullptr ? tile->TextureHeight : 0);
  }
  if (C.TextureChanged != 0 || C.BlendChanged != 0) ApplyBlendAndTextureStages(nullptr, 0, 0);
  UseBatchLayout(blendTexture != nullptr ? 2 : 1);
}

// The corners of a piece placed by `place` (graphic position to screen), with their coordinates.
template <typename Place>
void PieceCorners(const GraphicDrawPiece& piece, const GraphicDrawPiece* blendPiece, Place place, Corner out[4]) {
  for (int k = 0; k < 4; ++k) {
    const GraphicDrawPieceCorner& c = piece.Corners[k];
    place(c.X, c.Y, &out[k].X, &out[k].Y);
    out[k].U = c.U;
    out[k].V = c.V;
    out[k].BlendU = out[k].BlendV = 0.0f;
    if (blendPiece != nullptr && blendPiece->Tile != nullptr) {
      out[k].BlendU = (c.X - blendPiece->Corners[0].X) / static_cast<float>(blendPiece->Tile->TextureWidth);
      out[k].BlendV = (c.Y - blendPiece->Corners[0].Y) / static_cast<float>(blendPiece->Tile->TextureHeight);
    }
  }
}

// Texture coordinates per screen pixel of a clamp: the drawn texture's and the blend texture's, along x and y.
struct ClampRates {
  float U, V, BlendU, BlendV;
};

ClampRates RatesOf(const GraphicDrawPiece& piece, const GraphicDrawPiece* blendPiece, float scaleX, float scaleY) {
  ClampRates r{1.0f / (static_cast<float>(piece.Tile->TextureWidth) * scaleX),
               1.0f / (static_cast<float>(piece.Tile->TextureHeight) * scaleY), 0.0f, 0.0f};
  if (blendPiece != nullptr && blendPiece->Tile != nullptr) {
    r.BlendU = 1.0f / (static_cast<float>(blendPiece->Tile->TextureWidth) * scaleX);
    r.BlendV = 1.0f / (static_cast<float>(blendPiece->Tile->TextureHeight) * scaleY);
  }
  return r;
}

// Each corner moved into the rectangle (left, top, right, bottom), its coordinates moved with it.
void ClampCorners(Corner c[4], const float area[4], const ClampRates& r) {
  for (int k = 0; k < 4; ++k) {
    Corner& p = c[k];
    float d = 0.0f;
    if (p.X < area[0]) d = area[0] - p.X;
    else if (p.X > area[2]) d = area[2] - p.X;
    p.X += d;
    p.U += d * r.U;
    p.BlendU += d * r.BlendU;
    d = 0.0f;
    if (p.Y < area[1]) d = area[1] - p.Y;
    else if (p.Y > area[3]) d = area[3] - p.Y;
    p.Y += d;
    p.V += d * r.V;
    p.BlendV += d * r.BlendV;
  }
}

// One quad into the batch in the layout in force: six vertices TL, TR, BL, BR, BL, TR.
void WriteQuad(const Corner c[4], const DrawConstants& k) {
  const int layout = VertexBatch.Layout;
  const int stride = BatchLayouts[layout].Stride;
  unsigned char* v = ReserveBatchVertices(6, K_D3DPT_TRIANGLELIST);
  static const int kOrder[6] = {0, 1, 2, 3, 2, 1};
  for (int i = 0; i < 6; ++i, v += stride) {
    const Corner& p = c[kOrder[i]];
    const float position[4] = {p.X, p.Y, k.Z, 1.0f};
    std::memcpy(v, position, 16);
    std::memcpy(v + 16, &k.Diffuse, 4);
    if (layout == 2) {
      const float coordinates[4] = {p.BlendU, p.BlendV, p.U, p.V};
      std::memcpy(v + 24, coordinates, 16);
    } else {
      const float coordinates[2] = {p.U, p.V};
      std::memcpy(v + 20, coordinates, 8);
    }
  }
}

void UseFvf(K_DWORD fvf) {
  if (C.Fvf == fvf) return;
  DeviceSetFVF(fvf);
  C.Fvf = fvf;
  C.Declaration = nullptr;
}

// Whether an angle (radians) lies where a turned odd-sided graphic's edges fall on half pixels: within 4 degrees
// of a right angle, or outside -4 to 364 degrees.
bool NearRightAngle(double angle) {
  const double degrees = angle * 180.0 / kPi;
  if (degrees <= -4.0 || degrees >= 364.0) return degrees != -4.0 && degrees != 364.0;
  for (double at = 0.0; at <= 360.0; at += 90.0)
    if (degrees > at - 4.0 && degrees < at + 4.0) return true;
  return false;
}

// Lowers all x (or y) of a quad by half a pixel when its left (top) edge lies on a whole pixel.
void SnapOddSide(Corner c[4], bool alongX) {
  auto at = [&](int k) { return alongX ? c[k].X : c[k].Y; };
  const float v0 = at(0);
  const bool edge = std::fabs(v0 - at(2)) < 0.01f || std::fabs(v0 - at(1)) < 0.01f;
  if (!edge || std::fabs(v0 - std::round(v0)) >= 0.001f) return;
  for (int k = 0; k < 4; ++k) (alongX ? c[k].X : c[k].Y) -= 0.5f;
}

// Every tile of the graphic as one quad: its textures bound, its corners placed by `place` (graphic position to
// screen) and adjusted by `adjust` (a clamp to the draw area, a snap), then written to the batch.
template <typename Place, typename Adjust>
void DrawTiles(const GraphicHandleRecord* g, const GraphicHandleRecord* blend, const DrawConstants& k, Place place,
               Adjust adjust) {
  for (int i = 0; i < g->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = g->Pieces[i];
    if (TextureOf(piece) == nullptr) continue;
    const GraphicDrawPiece* blendPiece = BlendPieceFor(blend, g, i);
    BindTile(piece, blendPiece);
    Corner c[4];
    PieceCorners(piece, blendPiece, place, c);
    adjust(c, piece, blendPiece);
    WriteQuad(c, k);
  }
}

}  // namespace

int DrawGraphicHardware(GraphicHandleRecord* blend, int x, int y, float fx, float fy, GraphicHandleRecord* graphic,
                        int transparent, int wholePixel) {
  if (D3D.Device == nullptr) return -1;
  if (!Drawable(graphic)) return 0;
  const int flags = DrawFlagsOf(graphic, transparent) | (wholePixel != 0 ? kDrawFlagWholePixel : 0);
  const DrawConstants k = BeginSpriteDraw(graphic, flags);
  const K_RECT& a = GraphicsBase.Draw.DrawArea;
  const bool inside = x >= a.left && y >= a.top && static_cast<long long>(x) + graphic->Width <= a.right &&
                      static_cast<long long>(y) + graphic->Height <= a.bottom;
  const float px = fx - 0.5f, py = fy - 0.5f;
  DrawTiles(
      graphic, blend, k, [&](float gx, float gy, float* sx, float* sy) { *sx = px + gx, *sy = py + gy; },
      [&](Corner* c, const GraphicDrawPiece& piece, const GraphicDrawPiece* blendPiece) {
        if (!inside) ClampCorners(c, GraphicsBase.Draw.DrawAreaF, RatesOf(piece, blendPiece, 1.0f, 1.0f));
      });
  return 0;
}

int DrawGraphicStretchedHardware(int x1, int y1, int x2, int y2, float fx1, float fy1, float fx2, float fy2,
                                 GraphicHandleRecord* graphic, GraphicHandleRecord* blend, int transparent,
                                 int wholePixel) {
  if (D3D.Device == nullptr || x1 == x2 || y1 == y2) return -1;
  if (!Drawable(graphic) || graphic->Width <= 0 || graphic->Height <= 0) return 0;
  int flags = DrawFlagsOf(graphic, transparent);
  if (wholePixel != 0 && GraphicsBase.Draw.SamplingMode != 1) flags |= kDrawFlagWholePixel;
  const DrawConstants k = BeginSpriteDraw(graphic, flags);
  const float sx = (fx2 - fx1) / static_cast<float>(graphic->Width);
  const float sy = (fy2 - fy1) / static_cast<float>(graphic->Height);
  const K_RECT& a = GraphicsBase.Draw.DrawArea;
  const bool inside = std::min(x1, x2) >= a.left && std::max(x1, x2) <= a.right && std::min(y1, y2) >= a.top &&
                      std::max(y1, y2) <= a.bottom;
  const float* f = GraphicsBase.Draw.DrawAreaF;
  const float area[4] = {f[0] - 0.5f, f[1] - 0.5f, f[2] - 0.5f, f[3] - 0.5f};
  DrawTiles(
      graphic, blend, k,
      [&](float gx, float gy, float* px, float* py) { *px = fx1 - 0.5f + gx * sx, *py = fy1 - 0.5f + gy * sy; },
      [&](Corner* c, const GraphicDrawPiece& piece, const GraphicDrawPiece* blendPiece) {
        if (!inside) ClampCorners(c, area, RatesOf(piece, blendPiece, sx, sy));
      });
  return 0;
}

int DrawGraphicRotatedHardware(GraphicHandleRecord* graphic, int transparent, int x, int y, double scale,
                               double angle, GraphicHandleRecord* blend, int turn) {
  if (D3D.Device == nullptr || scale == 0.0) return -1;
  if (!Drawable(graphic)) return 0;
  const DrawConstants k = BeginSpriteDraw(graphic, DrawFlagsOf(graphic, transparent));
  const int w = graphic->Width, h = graphic->Height;
  const bool oddW = (w & 1) != 0, oddH = (h & 1) != 0;
  // The centre in graphic pixels and the screen origin it goes to. At scale 1 an odd side keeps its centre on a
  // pixel centre, an even side between two pixels: the half-pixel shift goes where the graphic stays sharp.
  double cx = w / 2.0, cy = h / 2.0, ox = x - 0.5, oy = y - 0.5;
  if (scale == 1.0 && (oddW || oddH)) {
    ox = x;
    oy = y;
    if (!(oddW && oddH)) {
      if (!oddW) cx -= 0.5;
      if (!oddH) cy -= 0.5;
    }
  }
  const double sine = angle == 0.0 ? 0.0 : std::sin(angle), cosine = angle == 0.0 ? 1.0 : std::cos(angle);
  const double scaleX = turn == 1 ? -scale : scale;
  const bool snap = angle != 0.0 && (oddW || oddH) && NearRightAngle(angle);
  DrawTiles(
      graphic, blend, k,
      [&](float gx, float gy, float* px, float* py) {
        const double rx = (gx - cx) * scaleX, ry = (gy - cy) * scale;
        *px = static_cast<float>(ox + rx * cosine - ry * sine);
        *py = static_cast<float>(oy + rx * sine + ry * cosine);
      },
      [&](Corner* c, const GraphicDrawPiece&, const GraphicDrawPiece*) {
        if (snap && oddW) SnapOddSide(c, true);
        if (snap && oddH) SnapOddSide(c, false);
      });
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Four corners

int DrawGraphicQuadHardware(GraphicHandleRecord* graphic, int x1, int y1, int x2, int y2, int x3, int y3, int x4,
                            int y4, GraphicHandleRecord* blend, int transparent) {
  if (D3D.Device == nullptr) return -1;
  const auto f = [](int v) { return static_cast<float>(v); };
  if (x1 == x3 && x2 == x4 && y1 == y2 && y3 == y4)
    return DrawGraphicStretchedHardware(x1, y1, x4, y4, f(x1), f(y1), f(x4), f(y4), graphic, blend, transparent, 1);
  if (GraphicsBase.Draw.BlendGraphic < 1 || blend == nullptr)
    return DrawGraphicQuadFHardware(f(x1), f(y1), f(x2), f(y2), f(x3), f(y3), f(x4), f(y4), graphic, nullptr,
                                    transparent);
  if (!Drawable(graphic) || graphic->Width <= 0 || graphic->Height <= 0) return 0;
  FlushVertexBatch(0);
  const int flags = DrawFlagsOf(graphic, transparent) | kDrawFlagWholePixel;
  const DrawConstants k = BeginSpriteDraw(graphic, flags);
  const double w = graphic->Width, h = graphic->Height;
  // Two affine maps of the quad: corners on or above the graphic's bottom-left to top-right diagonal follow the
  // top-left corner and its two edges, the others the bottom-right corner and its two edges.
  const double tlx = x1 - 0.5, tly = y1 - 0.5, brx = x4 - 0.5, bry = y4 - 0.5;
  for (int i = 0; i < graphic->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = graphic->Pieces[i];
    if (TextureOf(piece) == nullptr) continue;
    const GraphicDrawPiece* blendPiece = BlendPieceFor(blend, graphic, i);
    BindTile(piece, blendPiece);
    FlushVertexBatch(0);
    Corner c[4];
    int corner = 0;
    PieceCorners(
        piece, blendPiece,
        [&](float gx, float gy, float* px, float* py) {
          if (piece.CornerFlags[corner++] != 0) {
            *px = static_cast<float>(tlx + gx * (x2 - x1) / w + gy * (x3 - x1) / h);
            *py = static_cast<float>(tly + gx * (y2 - y1) / w + gy * (y3 - y1) / h);
          } else {
            *px = static_cast<float>(brx + (gx - w) * (x4 - x3) / w + (gy - h) * (x4 - x2) / h);
            *py = static_cast<float>(bry + (gx - w) * (y4 - y3) / w + (gy - h) * (y4 - y2) / h);
          }
        },
        c);
    const Corner &tl = c[0], &tr = c[1], &bl = c[2], &br = c[3];
    const double a1 = (bl.Y - tl.Y) * (tr.X - tl.X) - (tr.Y - tl.Y) * (bl.X - tl.X);
    const double a2 = (bl.X - br.X) * (tr.Y - br.Y) - (tr.X - br.X) * (bl.Y - br.Y);
    int order[4] = {0, 1, 2, 3};
    if (a1 < 0 || (a1 == 0 && a2 <= 0)) std::swap(order[1], order[2]);
    float strip[4][12];
    for (int v = 0; v < 4; ++v) {
      const Corner& p = c[order[v]];
      const K_D3DCOLOR specular = 0xFFFFFFFF;
      const float head[4] = {p.X, p.Y, k.Z, 1.0f};
      std::memcpy(strip[v], head, 16);
      std::memcpy(&strip[v][4], &k.Diffuse, 4);
      std::memcpy(&strip[v][5], &specular, 4);
      const float coordinates[6] = {p.BlendU, p.BlendV, p.U, p.V, 0.0f, 0.0f};
      std::memcpy(&strip[v][6], coordinates, 24);
    }
    UseFvf(BatchLayouts[2].Fvf);
    DeviceDrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, strip, sizeof strip[0]);
  }
  return 0;
}

int DrawGraphicQuadFHardware(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                             GraphicHandleRecord* graphic, GraphicHandleRecord* blend, int transparent) {
  if (D3D.Device == nullptr) return -1;
  if (GraphicsBase.Draw.BlendGraphic > 0 && blend != nullptr) {
    const auto t = [](float v) { return static_cast<int>(v); };
    return DrawGraphicQuadHardware(graphic, t(x1), t(y1), t(x2), t(y2), t(x3), t(y3), t(x4), t(y4), blend,
                                   transparent);
  }
  if (!Drawable(graphic) || graphic->Width <= 0 || graphic->Height <= 0) return 0;
  if (C.BlendTexture != nullptr) SetBlendTexture(nullptr, 0, 0);
  BeginSpriteDraw(graphic, DrawFlagsOf(graphic, transparent));
  if (graphic->DrawPieceCount == 1)
    return DrawGraphicQuadMeshHardware(&graphic->Pieces[0], x1, y1, x2, y2, x3, y3, x4, y4);
  // Each tile's corners by bilinear interpolation of the quad at their place in the graphic.
  const double w = graphic->Width, h = graphic->Height;
  auto place = [&](float gx, float gy, float* px, float* py) {
    const double s = gx / w, t = gy / h;
    const double lx = x1 + (x3 - x1) * t, ly = y1 + (y3 - y1) * t;
    const double rx = x2 + (x4 - x2) * t, ry = y2 + (y4 - y2) * t;
    *px = static_cast<float>(lx + (rx - lx) * s);
    *py = static_cast<float>(ly + (ry - ly) * s);
  };
  for (int i = 0; i < graphic->DrawPieceCount; ++i) {
    const GraphicDrawPiece& piece = graphic->Pieces[i];
    if (TextureOf(piece) == nullptr) continue;
    Corner c[4];
    PieceCorners(piece, nullptr, place, c);
    DrawGraphicQuadMeshHardware(&piece, c[0].X, c[0].Y, c[1].X, c[1].Y, c[2].X, c[2].Y, c[3].X, c[3].Y);
  }
  return 0;
}

int DrawGraphicQuadMeshHardware(const GraphicDrawPiece* piece, float x1, float y1, float x2, float y2, float x3,
                                float y3, float x4, float y4) {
  if (D3D.Device == nullptr) return -1;
  if (TextureOf(*piece) == nullptr) return 0;
  BindTile(*piece, nullptr);
  const DrawConstants k{ComputeVertexDiffuseColor(), GraphicsBase.Vertex2DZ};
  const GraphicDrawPieceCorner &tl = piece->Corners[0], &tr = piece->Corners[1], &bl = piece->Corners[2],
                               &br = piece->Corners[3];
  const float texW = static_cast<float>(piece->Tile->TextureWidth);
  const float texH = static_cast<float>(piece->Tile->TextureHeight);
  const bool parallelogram = std::fabs((x2 - x1) - (x4 - x3)) < 1 && std::fabs((y2 - y1) - (y4 - y3)) < 1 &&
                             std::fabs((x3 - x1) - (x4 - x2)) < 1 && std::fabs((y3 - y1) - (y4 - y2)) < 1;
  if (parallelogram) {
    // Texture coordinates 1/16 texel inside the tile, so that no edge samples a neighbour in the texture.
    const float left = tl.U + 0.0625f / texW, right = tr.U - 0.0625f / texW;
    const float top = tl.V + 0.0625f / texH, bottom = bl.V - 0.0625f / texH;
    Corner c[4] = {{x1, y1, left, top, 0, 0}, {x2, y2, right, top, 0, 0}, {x3, y3, left, bottom, 0, 0},
                   {x4, y4, right, bottom, 0, 0}};
    const float a1 = (y3 - y1) * (x2 - x1) - (y2 - y1) * (x3 - x1);
    const float a2 = (y2 - y4) * (x3 - x4) - (x2 - x4) * (y3 - y4);
    // Both triangles facing the other way: TR and BL change places in each.
    if (a1 <= 0 && a2 <= 0) std::swap(c[1], c[2]);
    WriteQuad(c, k);
    return 0;
  }
  // Any other quad: an 8x8 grid between the quad's edges, its coordinates a thousandth of a pixel inside the tile
  // where the tile does not end at the texture's edge.
  const float du = (br.U - tl.U) / (br.X - tl.X), dv = (br.V - tl.V) / (br.Y - tl.Y);
  const float insetL = tl.U >= 0.000001f ? du * 0.001f : 0.0f, insetR = br.U <= 0.99999f ? -du * 0.001f : 0.0f;
  const float insetT = tl.V >= 0.000001f ? dv * 0.001f : 0.0f, insetB = br.V <= 0.99999f ? -dv * 0.001f : 0.0f;
  const float u0 = tl.U + insetL, u1 = br.U + insetR, v0 = tl.V + insetT, v1 = br.V + insetB;
  const int n = kGridSide - 1;
  float lx = x1, ly = y1, rx = x2, ry = y2;
  const float stepLX = (x3 - x1) / n, stepLY = (y3 - y1) / n, stepRX = (x4 - x2) / n, stepRY = (y4 - y2) / n;
  for (int r = 0; r < kGridSide; ++r) {
    float px = lx, py = ly;
    const float stepX = (rx - lx) / n, stepY = (ry - ly) / n;
    for (int c = 0; c < kGridSide; ++c) {
      GridVertex& v = QuadMeshVertexGrid[r * kGridSide + c];
      v = GridVertex{px, py, k.Z, 1.0f, k.Diffuse, u0 + (u1 - u0) * c / n, v0 + (v1 - v0) * r / n, 0.0f, 0.0f};
      px += stepX;
      py += stepY;
    }
    lx += stepLX;
    ly += stepLY;
    rx += stepRX;
    ry += stepRY;
  }
  return DrawIndexedStripGrid(kGridSide, QuadMeshVertexGrid, kGridSide);
}

int DrawIndexedStripGrid(int columns, const void* vertices, int rows) {
  constexpr int kChunk = 1000;  // indices drawn at once
  if (D3D.Device == nullptr || columns < 2 || rows < 2) return -1;
  // One row pair must fit a chunk, and every vertex a 16-bit index.
  if (columns * 2 > kChunk || static_cast<long long>(columns) * rows > 65536) return -1;
  FlushVertexBatch(0);
  UseFvf(BatchLayouts[1].Fvf);
  std::uint16_t indices[kChunk];
  int n = 0;
  auto draw = [&] {
    if (n >= 3)
      DeviceDrawIndexedPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 0, static_cast<K_UINT>(columns * rows),
                                         static_cast<K_UINT>(n - 2), indices, K_D3DFMT_INDEX16, vertices,
                                         static_cast<K_UINT>(BatchLayouts[1].Stride));
    n = 0;
  };
  for (int r = 0; r + 1 < rows; ++r) {
    if (n > 0 && n + 2 + columns * 2 > kChunk) draw();
    const int below = (r + 1) * columns, above = r * columns;
    if (n > 0) {
      // Two degenerate triangles join this row pair to the last.
      indices[n] = indices[n - 1];
      ++n;
      indices[n++] = static_cast<std::uint16_t>(below);
    }
    for (int c = 0; c < columns; ++c) {
      indices[n++] = static_cast<std::uint16_t>(below + c);
      indices[n++] = static_cast<std::uint16_t>(above + c);
    }
  }
  draw();
  return 0;
}
