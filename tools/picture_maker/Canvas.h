// A small RGBA drawing surface for the asset maker: shapes with 4x4 supersampled edges, FreeType text, PNG output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Color {
  std::uint8_t r, g, b, a;
};
constexpr Color Rgb(std::uint32_t rgb, std::uint8_t a = 255) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
          a};
}

struct Point {
  double x, y;
};

class Font;

class Canvas {
 public:
  Canvas(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  void Fill(Color color);
  // Paints `color` over every pixel whose sample points lie inside `inside` (coverage from 16 samples).
  void Paint(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside,
             Color color);
  // Makes the covered part see-through (alpha goes down by the coverage).
  void Cut(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside);

  void Rect(double x0, double y0, double x1, double y1, Color color);
  void RoundRect(double x0, double y0, double x1, double y1, double radius, Color color);
  void Frame(double x0, double y0, double x1, double y1, double radius, double thickness, Color color);
  void Ellipse(double cx, double cy, double rx, double ry, Color color);
  void Ring(double cx, double cy, double outer, double inner, Color color);
  void Polygon(const std::vector<Point>& points, Color color);
  void Line(double x0, double y0, double x1, double y1, double thickness, Color color);
  void CutRoundRect(double x0, double y0, double x1, double y1, double radius);

  // Text with its top-left corner at (x, y); returns the advance width.
  double Text(const Font& font, double x, double y, const std::string& utf8, Color color);
  // Text ringed by `outline` pixels of `outlineColor`.
  void OutlinedText(const Font& font, double x, double y, const std::string& utf8, Color color, Color outlineColor,
                    int outline);
  void CenteredText(const Font& font, double cx, double y, const std::string& utf8, Color color);

  bool WritePng(const std::string& path) const;

 private:
  void Blend(int x, int y, Color color, int coverage16);
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;  // RGBA, straight alpha, top-down
};

// A FreeType face at one pixel size.
class Font {
 public:
  Font(const std::string& path, int pixelSize);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  bool Ok() const { return face_ != nullptr; }
  double Measure(const std::string& utf8) const;
  int PixelSize() const { return pixelSize_; }
  void* Face() const { return face_; }
  int Ascender() const;

 private:
  void* library_ = nullptr;
  void* face_ = nullptr;
  int pixelSize_;
};

std::vector<char32_t> DecodeUtf8(const std::string& text);
