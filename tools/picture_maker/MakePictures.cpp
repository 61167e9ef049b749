// make_pictures <output folder> <japanese font> <latin bold font>
//
// Draws every picture the game loads, as 8-bit RGBA PNG. The screen is 16-bit, so the pictures use flat colours
// (gradients would band); what the player must see through (windows, the margin's centre) has alpha 0. Sizes and
// the places left plain follow the game's draw calls: 640x480 screens; signs 480 high with a light plate where
// the stop's texts are drawn (y 130-206 on the screen); a clock and a needle of one size that turn about the
// picture centre, the needle pointing at the start of a 240-degree scale when unturned.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Canvas.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The palette.
constexpr Color kSky = Rgb(0x86CDF2);
constexpr Color kCloud = Rgb(0xF4FAFF);
constexpr Color kNavy = Rgb(0x1C3A6B);
constexpr Color kDeepBlue = Rgb(0x23395B);
constexpr Color kWhite = Rgb(0xFFFFFF);
constexpr Color kInk = Rgb(0x1E1E24);
constexpr Color kBusBody = Rgb(0xF2B33D);
constexpr Color kBusStripe = Rgb(0xC8512E);
constexpr Color kGlass = Rgb(0x3B5B7A);
constexpr Color kTrainBody = Rgb(0xE6E8EA);
constexpr Color kTrainStripe = Rgb(0x2E9E5B);
constexpr Color kTyre = Rgb(0x2A2A2E);
constexpr Color kHub = Rgb(0xA0A4AA);
constexpr Color kHighlight = Rgb(0xFFD34D);

struct Fonts {
  const Font& japanese;
  const Font& latin;
};

// Draws `draw` at x, x - 640 and x + 640, so a row of things wraps seamlessly at 640 pixels.
template <typename Draw>
void Wrapped(double x, Draw draw) {
  for (double shift : {-640.0, 0.0, 640.0}) draw(x + shift);
}

void DrawBus(Canvas& c, double x, double y, double scale) {  // side view, (x, y) top-left, 200x80 at scale 1
  auto s = [&](double v) { return v * scale; };
  c.RoundRect(x, y, x + s(200), y + s(68), s(12), kBusBody);
  c.Rect(x, y + s(46), x + s(200), y + s(54), kBusStripe);
  for (int i = 0; i < 5; ++i) c.RoundRect(x + s(14 + i * 34), y + s(10), x + s(42 + i * 34), y + s(34), s(3), kGlass);
  c.RoundRect(x + s(178), y + s(10), x + s(194), y + s(44), s(3), kGlass);
  for (double wx : {40.0, 160.0}) {
    c.Ellipse(x + s(wx), y + s(68), s(14), s(14), kTyre);
    c.Ellipse(x + s(wx), y + s(68), s(6), s(6), kHub);
  }
}

void DrawTrain(Canvas& c, double x, double y, double scale, int cars) {  // 140x60 a car at scale 1
  auto s = [&](double v) { return v * scale; };
  for (int car = 0; car < cars; ++car) {
    double cx = x + s(car * 146);
    c.RoundRect(cx, y, cx + s(140), y + s(54), s(10), kTrainBody);
    c.Rect(cx, y + s(36), cx + s(140), y + s(44), kTrainStripe);
    for (int i = 0; i < 4; ++i) c.RoundRect(cx + s(10 + i * 32), y + s(10), cx + s(34 + i * 32), y + s(28), s(3), kGlass);
    for (double wx : {24.0, 116.0}) c.Ellipse(cx + s(wx), y + s(56), s(8), s(8), kTyre);
  }
}

void DrawCloud(Canvas& c, double x, double y, double size) {
  c.Ellipse(x, y, size, size * 0.55, kCloud);
  c.Ellipse(x - size * 0.7, y + size * 0.15, size * 0.6, size * 0.4, kCloud);
  c.Ellipse(x + size * 0.75, y + size * 0.12, size * 0.65, size * 0.42, kCloud);
}

Canvas MakeTitle(const Fonts& f) {
  Canvas c(640, 480);
  c.Fill(kSky);
  // Clouds keep clear of the prompt's band around y 200.
  DrawCloud(c, 90, 150, 40);
  DrawCloud(c, 560, 140, 34);
  DrawCloud(c, 520, 245, 26);
  // Hills, railway embankment and road.
  std::vector<Point> hills{{0, 480}};
  for (int x = 0; x <= 640; x += 8) hills.push_back({double(x), 292 + 14 * std::sin(x / 70.0) + 8 * std::sin(x / 23.0)});
  hills.push_back({640, 480});
  c.Polygon(hills, Rgb(0x5DAE5A));
  c.Rect(0, 352, 640, 372, Rgb(0x8B6B4A));
  c.Rect(0, 348, 640, 352, Rgb(0x6E737A));
  c.Rect(0, 396, 640, 480, Rgb(0x5A5A64));
  for (int x = 10; x < 640; x += 60) c.Rect(x, 436, x + 32, 442, kWhite);
  DrawTrain(c, 236, 290, 1.0, 3);
  DrawBus(c, 40, 340, 1.0);

  double width = f.latin.Measure("Pindro");
  c.OutlinedText(f.latin, 320 - width / 2, 22, "Pindro", kWhite, kNavy, 5);
  std::string subtitle = "タイピング・ライド";
  double sw = f.japanese.Measure(subtitle);
  c.RoundRect(320 - sw / 2 - 18, 118, 320 + sw / 2 + 18, 160, 20, kWhite);
  c.CenteredText(f.japanese, 320, 124, subtitle, kNavy);
  return c;
}

Canvas MakePressAnyKey(const Font& latin) {
  const std::string text = "PRESS ANY KEY";
  int width = static_cast<int>(latin.Measure(text)) + 24;
  width += width % 2;
  int height = latin.PixelSize() + 28;
  height += height % 2;
  Canvas c(width, height);
  c.OutlinedText(latin, 12, 12, text, Rgb(0xFFF6D0), Rgb(0x202840), 4);
  return c;
}

// The level selection: the panel of `highlighted` (1-3) stands out.
Canvas MakeLevelSelection(const Fonts& f, const Font& big, int highlighted) {
  Canvas c(640, 480);
  c.Fill(kDeepBlue);
  c.Rect(0, 0, 640, 104, Rgb(0x2F4D78));
  c.CenteredText(f.latin, 320, 14, "SELECT LEVEL", Rgb(0x9FC3FF));
  c.CenteredText(f.japanese, 320, 52, "レベルを選んでください", kWhite);

  struct Panel {
    const char* caption;
    const char* stops;
  } panels[] = {{"バス", "8 停留所"}, {"電車", "17 駅"}, {"バスと電車", "18 か所"}};
  for (int i = 0; i < 3; ++i) {
    double x0 = 30 + i * 200, x1 = x0 + 180, y0 = 128, y1 = 372;
    bool on = (i + 1) == highlighted;
    if (on) c.RoundRect(x0 - 8, y0 - 8, x1 + 8, y1 + 8, 22, kWhite);
    c.RoundRect(x0, y0, x1, y1, 16, on ? kHighlight : Rgb(0x5D7394));
    Color text = on ? kDeepBlue : Rgb(0xD8E2F0);
    std::string level = "Lv." + std::to_string(i + 1);
    c.CenteredText(big, (x0 + x1) / 2, y0 + 14, level, text);
    c.RoundRect(x0 + 14, y0 + 80, x1 - 14, y0 + 170, 10, on ? Rgb(0x9ED6F5) : Rgb(0x7F93B0));
    if (i == 0) DrawBus(c, x0 + 25, y0 + 98, 0.65);
    if (i == 1) DrawTrain(c, x0 + 27, y0 + 100, 0.9, 1);
    if (i == 2) {
      DrawBus(c, x0 + 22, y0 + 88, 0.42);
      DrawTrain(c, x0 + 84, y0 + 126, 0.52, 1);
    }
    c.CenteredText(f.japanese, (x0 + x1) / 2, y0 + 180, panels[i].caption, text);
    c.CenteredText(f.japanese, (x0 + x1) / 2, y0 + 210, panels[i].stops, text);
  }
  if (highlighted >= 1 && highlighted <= 3) {
    double cx = 120 + (highlighted - 1) * 200;
    c.Polygon({{cx - 14, 400}, {cx + 14, 400}, {cx, 386}}, kHighlight);
  }

  // The keys.
  auto key = [&](double x, const std::string& label) {
    double w = f.japanese.Measure(label) + 20;
    c.RoundRect(x, 418, x + w, 456, 7, Rgb(0xE9EEF5));
    c.Rect(x, 450, x + w, 456, Rgb(0xB9C4D4));
    c.Text(f.japanese, x + 10, 422, label, kDeepBlue);
    return x + w;
  };
  double x = 44;
  x = key(x, "←") + 6;
  x = key(x, "→") + 8;
  x += c.Text(f.japanese, x, 422, "選ぶ", kWhite) + 26;
  x = key(x, "Space") + 8;
  x += c.Text(f.japanese, x, 422, "スタート", kWhite) + 26;
  x = key(x, "Esc") + 8;
  c.Text(f.japanese, x, 422, "終了", kWhite);
  return c;
}

Canvas MakeResult(const Fonts& f, const Font& big) {
  Canvas c(640, 480);
  c.Fill(Rgb(0xF4EBD9));
  c.Frame(0, 0, 640, 480, 0, 12, Rgb(0x3A3F58));
  c.Text(big, 36, 26, "RESULT", Rgb(0x3A3F58));
  c.Text(f.japanese, 40, 96, "結果発表", Rgb(0x6A6F88));
  // A chequered finish flag on the left.
  c.Rect(60, 150, 68, 380, Rgb(0x6E5A44));
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 7; ++col)
      c.Rect(68 + col * 24, 150 + row * 24, 92 + col * 24, 174 + row * 24, (row + col) % 2 == 0 ? kInk : kWhite);
  c.Ellipse(64, 380, 30, 8, Rgb(0xC9BFA8));
  // The score card: the caption (from x 320, y 240) and the grade (from x 520, y 300) are drawn on its plain face.
  c.RoundRect(296, 200, 616, 396, 18, Rgb(0x3A5A8C));
  c.Rect(310, 286, 500, 290, Rgb(0x5877A6));
  return c;
}

Canvas MakeBusBackground() {  // a street seen from the bus, seamless at 640 pixels
  Canvas c(640, 480);
  c.Fill(Rgb(0x9BD3F2));
  struct Building {
    double x, width, top;
    std::uint32_t colour;
  } buildings[] = {{0, 110, 120, 0xD8C3A5}, {118, 90, 170, 0xB7C7D8}, {214, 130, 90, 0xE2D6C0}, {352, 96, 150, 0xC9B29B},
                   {456, 80, 110, 0xA9BFB0}, {542, 92, 160, 0xD9CDB8}};
  for (const Building& b : buildings)
    Wrapped(b.x, [&](double x) {
      c.Rect(x, b.top, x + b.width, 380, Rgb(b.colour));
      c.Rect(x, b.top, x + b.width, b.top + 8, Rgb(0x8A8478));
      for (double wy = b.top + 22; wy < 350; wy += 36)
        for (double wx = x + 12; wx + 18 < x + b.width - 6; wx += 28) c.Rect(wx, wy, wx + 16, wy + 20, Rgb(0x5D7F9C));
    });
  for (double tx : {100.0, 330.0, 560.0})
    Wrapped(tx, [&](double x) {
      c.Rect(x - 5, 330, x + 5, 384, Rgb(0x6E5A44));
      c.Ellipse(x, 318, 32, 28, Rgb(0x4F9A4C));
    });
  c.Rect(0, 380, 640, 410, Rgb(0xC9C2B5));
  c.Rect(0, 408, 640, 414, Rgb(0x8E8A82));
  c.Rect(0, 414, 640, 480, Rgb(0x60606A));
  for (int x = 0; x < 640; x += 80) c.Rect(x + 10, 446, x + 50, 452, Rgb(0xE8E8E8));
  return c;
}

Canvas MakeTrainBackground() {  // fields and hills seen from the train, seamless at 640 pixels
  Canvas c(640, 480);
  c.Fill(Rgb(0xA8DBF5));
  // Periods that divide 640 keep the outlines seamless.
  std::vector<Point> mountains{{0, 480}};
  for (int x = 0; x <= 640; x += 4)
    mountains.push_back({double(x), 200 - 40 * std::sin(x * 2 * kPi / 320) - 16 * std::sin(x * 2 * kPi / 128)});
  mountains.push_back({640, 480});
  c.Polygon(mountains, Rgb(0x7A9CC0));
  std::vector<Point> hills{{0, 480}};
  for (int x = 0; x <= 640; x += 4) hills.push_back({double(x), 262 - 18 * std::sin(x * 2 * kPi / 640 + 1.0)});
  hills.push_back({640, 480});
  c.Polygon(hills, Rgb(0x6DBA6A));
  c.Rect(0, 300, 640, 420, Rgb(0x9ACD5A));
  for (int y = 312; y < 420; y += 18) c.Rect(0, y, 640, y + 3, Rgb(0x86B84C));
  for (double px : {60.0, 380.0})
    Wrapped(px, [&](double x) {
      c.Rect(x - 4, 180, x + 4, 330, Rgb(0x6B5B4B));
      c.Rect(x - 24, 190, x + 24, 196, Rgb(0x6B5B4B));
    });
  c.Rect(0, 198, 640, 200, Rgb(0x4A4A4A));
  c.Rect(0, 214, 640, 216, Rgb(0x4A4A4A));
  c.Rect(0, 420, 640, 480, Rgb(0x8C7A5E));
  for (int x = 0; x < 640; x += 32) c.Rect(x, 440, x + 18, 448, Rgb(0x6E604A));
  return c;
}

Canvas MakeBusDoor() {  // the door and wall beside it; the glass is see-through
  Canvas c(640, 480);
  c.Fill(Rgb(0xCFC8B8));
  c.Rect(0, 300, 640, 480, Rgb(0xB8B0A0));
  for (double x0 : {36.0, 336.0}) {
    c.RoundRect(x0, 36, x0 + 268, 296, 14, Rgb(0x5A5A5A));
    c.CutRoundRect(x0 + 10, 46, x0 + 258, 286, 8);
    c.RoundRect(x0 + 10, 318, x0 + 258, 460, 8, Rgb(0xA9A090));
  }
  c.Rect(316, 0, 324, 480, Rgb(0x3E3E3E));
  c.RoundRect(40, 326, 600, 338, 6, Rgb(0xC0C0C8));
  c.Rect(0, 468, 640, 480, Rgb(0xE0B030));
  return c;
}

Canvas MakeMargin() {  // the bus interior around the view; drawn at double size, clear in the centre
  Canvas c(320, 240);
  c.Fill(Rgb(0x4A4E5C));
  c.CutRoundRect(18, 14, 302, 216, 14);
  c.Rect(0, 0, 320, 6, Rgb(0x3A3D48));
  c.Rect(0, 226, 320, 240, Rgb(0x4A4038));
  for (double x : {0.0, 302.0}) c.Rect(x, 14, x + 18, 216, Rgb(0x7A7F8C));
  c.Rect(0, 8, 320, 11, Rgb(0xB9BCC4));  // the strap rail
  // Straps hang at the sides only, clear of the stop sign in the middle.
  for (double x : {40.0, 280.0}) {
    c.Rect(x - 1, 11, x + 1, 22, Rgb(0x505050));
    c.Ring(x, 27, 6, 4, Rgb(0xE8E2D0));
  }
  return c;
}

Canvas MakeTrainDoor() {  // the left leaf; the right one is this picture mirrored
  Canvas c(320, 480);
  c.Fill(Rgb(0xC8CDD2));
  c.RoundRect(56, 52, 264, 262, 16, Rgb(0x8E959C));
  c.CutRoundRect(64, 60, 256, 254, 12);
  c.Rect(300, 0, 320, 480, Rgb(0x2A2A2A));
  c.Rect(0, 0, 320, 8, Rgb(0x9AA0A6));
  c.Rect(0, 440, 320, 456, Rgb(0xF0C020));
  c.Rect(0, 456, 320, 480, Rgb(0x9AA0A6));
  c.RoundRect(270, 300, 284, 380, 6, Rgb(0x9AA0A6));
  return c;
}

Canvas MakeBusStop() {  // 400 wide, centred on the screen: plate from x 120 to 520, y 110 to 222
  Canvas c(400, 480);
  c.Rect(192, 200, 208, 462, Rgb(0x8A8F96));
  c.RoundRect(150, 456, 250, 472, 4, Rgb(0x9A9A9A));
  c.Rect(196, 100, 204, 114, Rgb(0x8A8F96));
  c.Ellipse(200, 56, 46, 46, Rgb(0xD03030));
  c.Ellipse(200, 56, 36, 36, kWhite);
  DrawBus(c, 174, 40, 0.26);
  c.RoundRect(4, 108, 396, 226, 12, Rgb(0x2B5FA8));
  c.RoundRect(10, 114, 390, 220, 8, Rgb(0xFDFDF5));
  return c;
}

Canvas MakeStation() {  // a station name board, 480 wide: board from x 100 to 540, y 96 to 228
  Canvas c(480, 480);
  for (double x : {70.0, 402.0}) c.Rect(x, 100, x + 8, 470, Rgb(0x5B6470));
  c.Rect(20, 96, 460, 108, Rgb(0x33404F));
  c.Rect(20, 108, 460, 214, kWhite);
  c.Rect(20, 214, 460, 228, kTrainStripe);
  c.Frame(20, 96, 460, 228, 0, 2, Rgb(0x33404F));
  return c;
}

// The clock and its needle share one size and centre; the scale runs 240 degrees clockwise from the direction
// the unturned needle points at (down-left, 120 degrees before straight up).
constexpr int kDial = 150;
constexpr double kScaleStart = -120.0 * kPi / 180.0;  // measured clockwise from straight up

Point Polar(double radius, double angle) {  // angle clockwise from straight up, y downwards
  return {kDial / 2.0 + radius * std::sin(angle), kDial / 2.0 - radius * std::cos(angle)};
}

Canvas MakeClock(const Font& small) {
  Canvas c(kDial, kDial);
  c.Ellipse(75, 75, 72, 72, Rgb(0x333A48));
  c.Ellipse(75, 75, 66, 66, Rgb(0xFDFBF2));
  // Red zone: the last 40 degrees.
  for (double a = kScaleStart + 200.0 * kPi / 180.0; a < kScaleStart + 240.0 * kPi / 180.0; a += 0.01) {
    Point p = Polar(57, a);
    c.Ellipse(p.x, p.y, 4, 4, Rgb(0xE04848));
  }
  for (int i = 0; i <= 12; ++i) {
    double a = kScaleStart + i * 20.0 * kPi / 180.0;
    bool major = i % 3 == 0;
    Point outer = Polar(63, a), inner = Polar(major ? 48 : 54, a);
    c.Line(inner.x, inner.y, outer.x, outer.y, major ? 4 : 2, Rgb(0x333A48));
  }
  c.CenteredText(small, 75, 98, "TIME", Rgb(0x333A48));
  return c;
}

Canvas MakeNeedle() {
  Canvas c(kDial, kDial);
  Point tip = Polar(58, kScaleStart);
  Point left = Polar(6, kScaleStart - kPi / 2), right = Polar(6, kScaleStart + kPi / 2);
  Point tail = Polar(14, kScaleStart + kPi);
  c.Polygon({tip, left, tail, right}, Rgb(0xD02828));
  c.Ellipse(75, 75, 8, 8, Rgb(0x333A48));
  c.Ellipse(75, 75, 3, 3, Rgb(0xB0B0B0));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_pictures <output folder> <japanese font> <latin bold font>\n");
    return 2;
  }
  const std::string out = argv[1];
  Font japanese(argv[2], 26), latinTitle(argv[3], 88), latinLarge(argv[3], 44), latinPrompt(argv[3], 56),
      latinSmall(argv[3], 18), latinTiny(argv[3], 14);
  if (!japanese.Ok() || !latinTitle.Ok()) {
    std::fprintf(stderr, "make_pictures: cannot open the fonts\n");
    return 1;
  }
  Fonts titleFonts{japanese, latinTitle};
  Fonts menuFonts{japanese, latinSmall};
  struct Output {
    const char* name;
    Canvas canvas;
  } outputs[] = {
      {"titles.png", MakeTitle(titleFonts)},
      {"PressAnyKey.png", MakePressAnyKey(latinPrompt)},
      {"titles2.png", MakeLevelSelection(menuFonts, latinLarge, 1)},
      {"titles3.png", MakeLevelSelection(menuFonts, latinLarge, 2)},
      {"titles1.png", MakeLevelSelection(menuFonts, latinLarge, 3)},
      {"result.png", MakeResult(menuFonts, latinLarge)},
      {"bbackground.png", MakeBusBackground()},
      {"tbackground.png", MakeTrainBackground()},
      {"bdoor.png", MakeBusDoor()},
      {"tdoor.png", MakeTrainDoor()},
      {"busstop.png", MakeBusStop()},
      {"tstation.png", MakeStation()},
      {"margin.png", MakeMargin()},
      {"clock.png", MakeClock(latinTiny)},
      {"needle.png", MakeNeedle()},
  };
  for (const Output& o : outputs) {
    std::string path = out + "/" + o.name;
    if (!o.canvas.WritePng(path)) {
      std::fprintf(stderr, "make_pictures: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
