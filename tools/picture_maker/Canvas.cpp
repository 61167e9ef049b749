/*
 * Keeps a straight-alpha RGBA pixel buffer and draws into it. Each shape method turns its geometry
 * into a bounding box and an inside test. Paint or Cut passes these to ForCoverage, which counts
 * how many of 4x4 sample points per pixel pass the test. Paint then blends the colour by that
 * count, while Cut lowers alpha by it. Text renders FreeType glyph bitmaps through the same Blend
 * step, so the Font must stay open while text is drawn. WritePng writes the rows top-down through
 * libpng.
 */
#include "Canvas.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

// The buffer starts zeroed, so every pixel is transparent black; the size is computed in size_t so
// large canvases do not overflow int.
Canvas::Canvas(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4, 0) {}

void Canvas::Fill(Color color) {
  for (std::size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = color.r;
    pixels_[i + 1] = color.g;
    pixels_[i + 2] = color.b;
    pixels_[i + 3] = color.a;
  }
}

// Source-over compositing in straight alpha, with the colour's alpha scaled by coverage (0..16).
void Canvas::Blend(int x, int y, Color color, int coverage16) {
  // Pixels off the canvas and zero coverage are ignored, so callers may draw shapes that run past
  // the edges.
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || coverage16 <= 0) return;
  std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  // Worked example: alpha 255 at coverage 8 gives sa 0.5. Over a transparent pixel (da 0) oa is
  // 0.5, mix returns the source colour unchanged, and the stored alpha is lround(127.5) = 128.
  double sa = color.a / 255.0 * coverage16 / 16.0;
  double da = p[3] / 255.0;
  double oa = sa + da * (1.0 - sa);
  // Both alphas zero leaves nothing visible and would divide by zero below.
  if (oa <= 0.0) return;
  auto mix = [&](std::uint8_t s, std::uint8_t d) {
    // Dividing by oa turns the premultiplied sum back into straight colour, which is what the
    // buffer holds.
    return static_cast<std::uint8_t>(std::lround((s * sa + d * da * (1.0 - sa)) / oa));
  };
  p[0] = mix(color.r, p[0]);
  p[1] = mix(color.g, p[1]);
  p[2] = mix(color.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::lround(oa * 255.0));
}

namespace {
template <typename Visit>
void ForCoverage(int width, int height, double x0, double y0, double x1, double y1,
                 const std::function<bool(double, double)>& inside, Visit visit) {
  int left = std::max(0, static_cast<int>(std::floor(std::min(x0, x1))));
  int top = std::max(0, static_cast<int>(std::floor(std::min(y0, y1))));
  int right = std::min(width, static_cast<int>(std::ceil(std::max(x0, x1))) + 1);
  int bottom = std::min(height, static_cast<int>(std::ceil(std::max(y0, y1))) + 1);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) ++covered;
      if (covered != 0) visit(x, y, covered);
    }
}
}  // namespace

void Canvas::Paint(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside,
                   Color color) {
  ForCoverage(width_, height_, x0, y0, x1, y1, inside, [&](int x, int y, int c) { Blend(x, y, color, c); });
}

void Canvas::Cut(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside) {
  ForCoverage(width_, height_, x0, y0, x1, y1, inside, [&](int x, int y, int c) {
    std::uint8_t& a = pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4 + 3];
    // Alpha is scaled by the uncovered fraction with integer division (255 at c 8 gives 127),
    // while the colour channels stay as they are. Full coverage gives alpha 0.
    a = static_cast<std::uint8_t>(a * (16 - c) / 16);
  });
}

void Canvas::Rect(double x0, double y0, double x1, double y1, Color color) {
  // The test is half-open, so Rect(10, 0, 20, 1) fully covers columns 10 to 19 and leaves column
  // 20 untouched.
  Paint(x0, y0, x1, y1, [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; }, color);
}

namespace {
// Clamping finds the nearest point of the rectangle shrunk by r, and the sample is inside when it
// lies within r of that point. Away from the corners this clamp leaves one coordinate unchanged,
// so the test reduces to the plain half-open rectangle; with r 0 it is exactly that.
bool InRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  double cx = std::clamp(x, x0 + r, x1 - r);
  double cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}
}  // namespace

void Canvas::RoundRect(double x0, double y0, double x1, double y1, double radius, Color color) {
  Paint(x0, y0, x1, y1, [=](double x, double y) { return InRoundRect(x, y, x0, y0, x1, y1, radius); }, color);
}

void Canvas::CutRoundRect(double x0, double y0, double x1, double y1, double radius) {
  Cut(x0, y0, x1, y1, [=](double x, double y) { return InRoundRect(x, y, x0, y0, x1, y1, radius); });
}

void Canvas::Frame(double x0, double y0, double x1, double y1, double radius, double t, Color color) {
  // The inner shape is inset by t on each side and its radius is reduced by t, so the band keeps
  // thickness t around the corners as well. Radius 0 gives a square border.
  double inner = std::max(0.0, radius - t);
  Paint(x0, y0, x1, y1,
        [=](double x, double y) {
          return InRoundRect(x, y, x0, y0, x1, y1, radius) && !InRoundRect(x, y, x0 + t, y0 + t, x1 - t, y1 - t, inner);
        },
        color);
}

void Canvas::Ellipse(double cx, double cy, double rx, double ry, Color color) {
  Paint(cx - rx, cy - ry, cx + rx, cy + ry,
        [=](double x, double y) {
          double dx = (x - cx) / rx, dy = (y - cy) / ry;
          return dx * dx + dy * dy <= 1.0;
        },
        color);
}

void Canvas::Ring(double cx, double cy, double outer, double inner, Color color) {
  Paint(cx - outer, cy - outer, cx + outer, cy + outer,
        [=](double x, double y) {
          // Squared distances are compared, so no square root is needed.
          double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          return d <= outer * outer && d >= inner * inner;
        },
        color);
}

void Canvas::Polygon(const std::vector<Point>& points, Color color) {
  if (points.size() < 3) return;
  double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const Point& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  Paint(x0, y0, x1, y1,
        [&](double x, double y) {
          bool in = false;  // even-odd rule
          // Even-odd crossing test: j trails i, so the first edge is the last vertex to vertex 0.
          // The straddle check guarantees a.y differs from b.y, so the division is never by zero.
          // The flip happens when the edge crosses the sample's row to the right of the sample.
          for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
            const Point& a = points[i];
            const Point& b = points[j];
            if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
          }
          return in;
        },
        color);
}

void Canvas::Line(double x0, double y0, double x1, double y1, double thickness, Color color) {
  double dx = x1 - x0, dy = y1 - y0;
  double length = std::sqrt(dx * dx + dy * dy);
  if (length <= 0.0) return;
  // The normal is scaled to half the thickness. For (0,0) to (10,0) with thickness 4, nx is 0 and
  // ny is 2, which gives the rectangle from y -2 to 2.
  double nx = -dy / length * thickness / 2.0, ny = dx / length * thickness / 2.0;
  Polygon({{x0 + nx, y0 + ny}, {x1 + nx, y1 + ny}, {x1 - nx, y1 - ny}, {x0 - nx, y0 - ny}}, color);
}

std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides how many continuation bytes follow, and the mask keeps its
    // payload bits. For E3 81 82: extra 2, code 3, then 0xC1, then 0x3042. No validation is done.
    // A sequence cut off at the end of the string yields only the bits read so far.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    out.push_back(code);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// library_ and face_ are set only after their FreeType calls succeed, so a failure leaves Ok()
// false and the destructor frees only what exists. A width of 0 in FT_Set_Pixel_Sizes makes the
// width follow the height.
Font::Font(const std::string& path, int pixelSize) : pixelSize_(pixelSize) {
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) return;
  library_ = library;
  FT_Face face;
  if (FT_New_Face(library, path.c_str(), 0, &face) != 0) return;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize));
  face_ = face;
}

// The face is released before the library that owns it.
Font::~Font() {
  if (face_ != nullptr) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// The metric is 26.6 fixed point, and the shift keeps whole pixels. This needs a face that opened,
// that is, Ok().
int Font::Ascender() const { return static_cast<int>(static_cast<FT_Face>(face_)->size->metrics.ascender >> 6); }

double Font::Measure(const std::string& utf8) const {
  FT_Face face = static_cast<FT_Face>(face_);
  double width = 0.0;
  for (char32_t code : DecodeUtf8(utf8)) {
    // Glyphs that fail to load are skipped with no width, the same as in Text, so CenteredText's
    // measure matches what is drawn.
    if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) != 0) continue;
    width += face->glyph->advance.x / 64.0;
  }
  return width;
}

double Canvas::Text(const Font& font, double x, double y, const std::string& utf8, Color color) {
  FT_Face face = static_cast<FT_Face>(font.Face());
  double penX = x;
  // y is the top of the text, so the baseline lies the ascender below it.
  double baseline = y + font.Ascender();
  for (char32_t code : DecodeUtf8(utf8)) {
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
    FT_GlyphSlot g = face->glyph;
    int left = static_cast<int>(std::lround(penX)) + g->bitmap_left;
    // bitmap_top is measured upwards from the baseline, so it is subtracted in y-down coordinates.
    int top = static_cast<int>(std::lround(baseline)) - g->bitmap_top;
    for (unsigned row = 0; row < g->bitmap.rows; ++row)
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        // Coverage is rescaled from 0..255 to 0..16 with rounding: 255 gives 16, 8 gives 1, and
        // values below 8 give 0, which Blend skips.
        int value = g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col];
        if (value != 0)
          Blend(left + static_cast<int>(col), top + static_cast<int>(row), color, (value * 16 + 127) / 255);
      }
    // The pen moves by the fractional advance, and each glyph origin is rounded on its own, so
    // rounding errors do not build up.
    penX += g->advance.x / 64.0;
  }
  return penX - x;
}

void Canvas::OutlinedText(const Font& font, double x, double y, const std::string& utf8, Color color,
                          Color outlineColor, int outline) {
  // Copies are drawn at every offset within radius sqrt(outline² + 1). For outline 4 this includes
  // (4,1) but not (3,3). The fill is drawn last so it lies on top of the ring.
  for (int dy = -outline; dy <= outline; ++dy)
    for (int dx = -outline; dx <= outline; ++dx)
      if (dx * dx + dy * dy <= outline * outline + 1) Text(font, x + dx, y + dy, utf8, outlineColor);
  Text(font, x, y, utf8, color);
}

void Canvas::CenteredText(const Font& font, double cx, double y, const std::string& utf8, Color color) {
  Text(font, cx - font.Measure(utf8) / 2.0, y, utf8, color);
}

bool Canvas::WritePng(const std::string& path) const {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by longjmp back to this setjmp. The same cleanup then runs, whichever of
  // the two structs exists.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height_; ++y)
    png_write_row(png, const_cast<png_bytep>(&pixels_[static_cast<std::size_t>(y) * width_ * 4]));
  // Rows are written top-down as 8-bit RGBA, the same layout as pixels_.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The fclose result counts, so a failure to flush the file still reports false.
  return std::fclose(file) == 0;
}
