// Text on the Direct3D device: each glyph of a texture-cache font becomes one quad of the vertex batch, cut from
// the cache texture at the glyph's cell and tinted by its vertex colour, so that a whole string (edges and bodies
// alike) goes to the device in one batch.
//
// A glyph lands exactly where the memory path writes it: texel centres fall on pixel centres (positions are the
// pixel edges moved half a pixel up and left), so point and bilinear sampling give the same texels. The quad is
// cut to the draw area here, not by narrowing the draw area per glyph, which would change the device's viewport
// and scissor and draw the batch at every glyph. Vertical text turns each glyph a quarter turn clockwise: glyph
// pixel (row r, column c) lands at (X0 - 1 - r, Y0 + c).
//
// Dependencies: graphic records (the cache graphics' pieces and textures), the device's state application, vertex
// batch and scene (KvGraphicsDevice), the draw settings.
#include <cstring>

#include "Library/Main/KvFontInternal.h"
#include "Library/Main/KvGraphicsBase.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMath.h"

namespace {

// Draw-state flags of every glyph: the graphic's transparency, unscaled at whole pixels (horizontal text), the
// colour always modulated by the vertex colour (so that edge and body, tinted differently, share one set-up and
// one batch; a white vertex colour leaves the texel as it is), and the texture's kind of transparency.
int GlyphDrawFlags(const TextureCreateParams& texture, bool vertical) {
  return kDrawFlagTransparent | kDrawFlagModulateColor | (vertical ? 0 : kDrawFlagWholePixel) |
         (texture.AlphaChannel != 0 ? kDrawFlagAlphaChannel : 0) | (texture.AlphaTest != 0 ? kDrawFlagAlphaTest : 0);
}

struct QuadCorner {
  float X, Y, U, V;
};

// The draw piece of a graphic that holds the pixel (x, y) of the graphic, or null.
const GraphicDrawPiece* PieceAt(const GraphicHandleRecord* graphic, int x, int y) {
  for (int i = 0; i < graphic->DrawPieceCount; ++i) {
    const GraphicDrawPiece& p = graphic->Pieces[i];
    if (x >= p.DestX && x < p.DestX + p.Width && y >= p.DestY && y < p.DestY + p.Height) return &p;
  }
  return nullptr;
}

// Six vertices TL, TR, BL, BR, BL, TR into the batch, in the layout the state application chose.
void WriteQuad(const QuadCorner (&corners)[4], std::uint32_t color, float depth) {
  const int layout = VertexBatch.Layout;
  const int stride = BatchLayouts[layout].Stride;
  // Layout 2 carries a specular colour and the blend graphic's coordinates before the drawn texture's.
  const int textureOffset = layout == 2 ? 32 : 20;
  unsigned char* out = ReserveBatchVertices(6, K_D3DPT_TRIANGLELIST);
  static const int kOrder[6] = {0, 1, 2, 3, 2, 1};
  for (int k = 0; k < 6; ++k) {
    const QuadCorner& c = corners[kOrder[k]];
    unsigned char* v = out + k * stride;
    const float position[3] = {c.X, c.Y, depth};
    const float uv[2] = {c.U, c.V};
    std::memcpy(v, position, sizeof position);
    std::memcpy(v + 16, &color, 4);
    std::memcpy(v + textureOffset, uv, sizeof uv);
  }
}

// One layer of a glyph: the w x h cache pixels at (cacheX, cacheY) of graphic, drawn with their top-left at
// (screenX, screenY), or for vertical text turned so that the glyph's top row is the column left of screenX.
void DrawGlyphLayer(DeviceTextDraw* draw, int graphicHandle, int cacheX, int cacheY, int w, int h, int screenX,
                    int screenY, std::uint32_t color) {
  const GraphicHandleRecord* graphic = LookUpGraphicHandle(graphicHandle, 0);
  if (graphic == nullptr || graphic->Store == nullptr) return;
  const GraphicDrawPiece* piece = PieceAt(graphic, cacheX, cacheY);
  if (piece == nullptr || piece->Tile == nullptr || piece->Tile->Texture == nullptr) return;
  // A cell never straddles two tiles (tiles are cut at powers of two, cells lie inside the cache's halves); a
  // glyph is still kept inside its piece.
  if (w > piece->DestX + piece->Width - cacheX) w = piece->DestX + piece->Width - cacheX;
  if (h > piece->DestY + piece->Height - cacheY) h = piece->DestY + piece->Height - cacheY;
  const bool vertical = draw->Vertical != 0;
  K_RECT box = vertical ? K_RECT{screenX - h, screenY, screenX, screenY + w}
                        : K_RECT{screenX, screenY, screenX + w, screenY + h};
  ClipRectToRect(&box, &draw->Clip);
  if (box.left >= box.right || box.top >= box.bottom) return;

  ApplyDrawStatesWhenChanged(static_cast<K_IDirect3DTexture9*>(piece->Tile->Texture), draw->Flags);

  // Texel coordinates of the glyph's first pixel in the tile.
  const float tx = static_cast<float>(piece->SourceX + cacheX - piece->DestX);
  const float ty = static_cast<float>(piece->SourceY + cacheY - piece->DestY);
  const float tw = static_cast<float>(piece->Tile->TextureWidth), th = static_cast<float>(piece->Tile->TextureHeight);
  const float l = static_cast<float>(box.left), t = static_cast<float>(box.top);
  const float r = static_cast<float>(box.right), b = static_cast<float>(box.bottom);
  const float sx = static_cast<float>(screenX), sy = static_cast<float>(screenY);
  QuadCorner corners[4];
  if (!vertical) {
    const float u0 = (tx + l - sx) / tw, u1 = (tx + r - sx) / tw;
    const float v0 = (ty + t - sy) / th, v1 = (ty + b - sy) / th;
    corners[0] = {l - 0.5f, t - 0.5f, u0, v0};
    corners[1] = {r - 0.5f, t - 0.5f, u1, v0};
    corners[2] = {l - 0.5f, b - 0.5f, u0, v1};
    corners[3] = {r - 0.5f, b - 0.5f, u1, v1};
  } else {
    // Screen x runs against the glyph's rows (v), screen y along its columns (u).
    const float u0 = (tx + t - sy) / tw, u1 = (tx + b - sy) / tw;
    const float vLeft = (ty + sx - l) / th, vRight = (ty + sx - r) / th;
    corners[0] = {l - 0.5f, t - 0.5f, u0, vLeft};
    corners[1] = {r - 0.5f, t - 0.5f, u0, vRight};
    corners[2] = {l - 0.5f, b - 0.5f, u1, vLeft};
    corners[3] = {r - 0.5f, b - 0.5f, u1, vRight};
  }
  WriteQuad(corners, color, draw->Depth);
}

}  // namespace

int BeginDeviceTextDraw(const FontHandleRecord* font, int vertical, std::uint32_t bodyBright,
                        std::uint32_t edgeBright, DeviceTextDraw* draw) {
  if (D3D.Device == nullptr) return 0;
  const GraphicHandleRecord* cache = LookUpGraphicHandle(font->CacheGraphic, 0);
  if (cache == nullptr || cache->Store == nullptr) return 0;
  const bool edge = (font->FontType & kFontTypeEdge) != 0;
  if (edge && LookUpGraphicHandle(font->EdgeCacheGraphic, 0) == nullptr) return 0;

  const DrawSettings& settings = GraphicsBase.Draw;
  *draw = DeviceTextDraw{};
  draw->Font = font;
  draw->BodyGraphic = font->CacheGraphic;
  draw->EdgeGraphic = edge ? font->EdgeCacheGraphic : -1;
  draw->Flags = GlyphDrawFlags(cache->Store->Params, vertical != 0);
  draw->Clip = settings.DrawArea;
  // The vertex colour as every draw makes it: alpha from the blend parameter, RGB the brightness, which for text
  // is the prepared colour.
  const std::uint32_t alpha = settings.BlendMode != 0 ? static_cast<std::uint32_t>(settings.BlendParam) & 0xFF : 255u;
  draw->BodyColor = alpha << 24 | (bodyBright & 0xFFFFFF);
  draw->EdgeColor = alpha << 24 | (edgeBright & 0xFFFFFF);
  draw->Depth = GraphicsBase.Vertex2DZ;
  draw->Vertical = vertical;

  // Glyphs draw without the caller's blend graphic; it comes back, with its texture, when the string is done.
  draw->SavedBlendGraphic = settings.BlendGraphic;
  draw->SavedBlendImage = SoftwareBlendImage;
  draw->SavedBlendTexture = StateCache.BlendTexture;
  draw->SavedBlendWidth = static_cast<int>(StateCache.BlendWidth);
  draw->SavedBlendHeight = static_cast<int>(StateCache.BlendHeight);
  if (settings.BlendGraphic > 0 || StateCache.BlendTexture != nullptr) {
    GraphicsBase.Draw.BlendGraphic = -1;
    SoftwareBlendImage = nullptr;
    SetBlendTexture(nullptr, 0, 0);
  }
  BeginDeviceScene();
  return 1;
}

void DrawGlyphOnDevice(DeviceTextDraw* draw, const GlyphCacheSlot* slot, int x, int y, int pen) {
  const FontHandleRecord* font = draw->Font;
  const int cellWidth = font->CellWidth;
  const int cacheX = (slot->CellIndex / font->CellsPerColumn) * cellWidth + 1;
  const int cacheY = (slot->CellIndex % font->CellsPerColumn) * cellWidth + 1;
  int screenX, screenY;
  if (draw->Vertical == 0) {
    screenX = x + pen + slot->OffsetX;
    screenY = y + slot->OffsetY;
  } else {
    screenX = x + font->CellHeight - slot->OffsetY;
    screenY = y + pen + slot->OffsetX;
  }
  // The edge first: the body covers its inner part.
  if (draw->EdgeGraphic >= 0) {
    DrawGlyphLayer(draw, draw->EdgeGraphic, cacheX, cacheY, slot->Width, slot->Height, screenX, screenY,
                   draw->EdgeColor);
  }
  DrawGlyphLayer(draw, draw->BodyGraphic, cacheX, cacheY, slot->Width, slot->Height, screenX, screenY,
                 draw->BodyColor);
}

void EndDeviceTextDraw(DeviceTextDraw* draw) {
  GraphicsBase.Draw.BlendGraphic = draw->SavedBlendGraphic;
  SoftwareBlendImage = draw->SavedBlendImage;
  auto* texture = static_cast<K_IDirect3DTexture9*>(draw->SavedBlendTexture);
  if (StateCache.BlendTexture != texture) SetBlendTexture(texture, draw->SavedBlendWidth, draw->SavedBlendHeight);
}
