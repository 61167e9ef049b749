// Pictures shown through the layered window: per image format, alpha and premultiplied flags, per-pixel alpha
// setting and system version, with the caption rows on top; a part of an image, a source DC, user32 held from
// window start-up to shut-down, and the layered-update export absent.
#include <string>
#include <vector>

#include "Library/Main/KvGraphicsBase.h"
#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Kernel/KKernelTest.h"
#include "ShellWindowFixture.h"

namespace {

// The tests expect a pixel of this colour to come out with alpha 0, except in ARGB images drawn
// with per-pixel alpha, where it stays opaque.
constexpr std::uint32_t kKey = 0xFF00FF;  // the transparent colour of graphics, 0x00RRGGBB
constexpr int kVista = 0x109, kXp = 0x106;

// The four pixel layouts MakeImage can build; the cases below cover each one.
enum class Format { Argb8, Xrgb8, Rgb565, Rgb24 };

// A one-row image of the given pixels (0xAARRGGBB, or 5-6-5 values for Rgb565) in the given format.
BaseImage MakeImage(Format format, const std::vector<std::uint32_t>& pixels) {
  BaseImage image{};
  const int w = static_cast<int>(pixels.size());
  PixelFormatInfo f{};
  switch (format) {
    case Format::Argb8: CreateARGB8BaseImage(w, 1, &image); break;
    case Format::Xrgb8: CreateXRGB8BaseImage(w, 1, &image); break;
    case Format::Rgb565:
      // A 16-bit layout with red in the top 5 bits, green in the middle 6 and blue in the low 5.
      InitPixelFormatFromMasks(&f, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
      CreateBaseImageWithFormat(w, 1, &f, &image);
      break;
    case Format::Rgb24:
      InitRGB24PixelFormat(&f);
      CreateBaseImageWithFormat(w, 1, &f, &image);
      break;
  }
  // Each value is stored low byte first, keeping only BytesPerPixel bytes. For example, 0x123456
  // in Rgb24 becomes 0x56 0x34 0x12, and 0xF81F in Rgb565 becomes 0x1F 0xF8.
  const int bytes = image.Format.BytesPerPixel;
  for (int x = 0; x < w; ++x)
    for (int i = 0; i < bytes; ++i) image.Pixels[x * bytes + i] = static_cast<std::uint8_t>(pixels[x] >> (8 * i));
  return image;
}

// The fixture starts a windowed main window marked for a colour-keyed layered picture, then reads
// back what the layered window was given.
class LayeredWindowTest : public ShellWindowFixture {
 protected:
  // These fields are set before StartWindowed so that the window starts with them. The graphics
  // transparent colour is the key that the expected pixels are built around.
  void StartLayered(int osVersion, int perPixelAlpha) {
    WinState.OsVersionCode = osVersion;
    WinState.LayeredColorKey = 1;
    WinState.LayeredPerPixelAlpha = perPixelAlpha;
    GraphicsBase.CreateSettings.TransparentColor = static_cast<int>(kKey);
    StartWindowed();
  }
  // Module absence is reset last so that a K_TestSetModuleAbsent call in one test does not reach
  // the next test.
  void TearDown() override {
    GraphicsBase.CreateSettings.TransparentColor = 0;
    ReleaseLayeredWindowResources();
    ShellWindowFixture::TearDown();
    K_TestResetAbsentModules();
  }
  // Adjusting an empty rectangle moves its top up by the frame and caption above the client area.
  // A top of -23, for example, gives 23 rows.
  int CaptionRows() const {
    K_RECT r{0, 0, 0, 0};
    K_AdjustWindowRectEx(&r, ComposeWindowStyle(), 0, ComposeWindowExStyle());
    return -r.top;
  }
  struct Shown {
    int width = 0, height = 0;
    K_POINT origin{};
    std::vector<std::uint32_t> pixels;
  };
  // The expectation fails without stopping the test if the window holds no layered picture; an
  // empty Shown is returned then.
  Shown Read() const {
    Shown s;
    EXPECT_TRUE(KWindowTest_ReadLayered(WinState.MainWindow, &s.width, &s.height, &s.origin, &s.pixels));
    return s;
  }
};

TEST_F(LayeredWindowTest, PixelsPerFormatAndMode) {
  struct Case {
    const char* name;
    Format format;
    int alphaFlag, premultiplied, perPixelAlpha, osVersion;
    std::vector<std::uint32_t> source;
    std::vector<std::uint32_t> shown;  // premultiplied 0xAARRGGBB in the layered window
  };
  // Worked examples. 0x80FF8040 premultiplies to 0x807F4020, because 0xFF*0x80>>8 = 0x7F and
  // 0x80*0x80>>8 = 0x40. The 5-6-5 value 0x0841 (channels 1, 2, 1) widens to 0x080808. 0xF81E
  // keeps blue 30, which widens to 0xF7, and it misses the key by one bit, so it stays visible.
  const Case cases[] = {
      {"ARGB, alpha, premultiplied here", Format::Argb8, 1, 0, 1, kVista,
       {0xFFFF00FF, 0x80FF8040, 0xFF123456, 0x00123456}, {0xFFFF00FF, 0x807F4020, 0xFF123456, 0}},
      {"ARGB, alpha, key without per-pixel alpha", Format::Argb8, 1, 0, 0, kVista,
       {0xFFFF00FF, 0x80FF8040, 0xFF123456}, {0, 0x807F4020, 0xFF123456}},
      {"ARGB, already premultiplied", Format::Argb8, 1, 1, 1, kVista, {0xFFFF00FF, 0x80402010},
       {0xFFFF00FF, 0x80402010}},
      {"XRGB, Vista, per-pixel alpha", Format::Xrgb8, 0, 0, 1, kVista, {0x00FF00FF, 0x00FF8040, 0x00000000},
       {0, 0xFFFF8040, 0xFF000000}},
      {"XRGB, Vista, colour key", Format::Xrgb8, 0, 0, 0, kVista, {0x00FF00FF, 0x00FF8040, 0x00000000},
       {0, 0xFFFF8040, 0xFF000000}},
      {"R5G6B5, Vista: widened, key in 5-6-5", Format::Rgb565, 0, 0, 1, kVista, {0xF81F, 0xFFFF, 0x0841, 0xF81E},
       {0, 0xFFFFFFFF, 0xFF080808, 0xFFFF00F7}},
      {"RGB24, Vista: converted", Format::Rgb24, 0, 0, 1, kVista, {0xFF00FF, 0x123456}, {0, 0xFF123456}},
      {"RGB24, alpha: key to alpha 0", Format::Rgb24, 1, 0, 0, kVista, {0xFF00FF, 0x123456}, {0, 0xFF123456}},
      {"XRGB, older system: colour key", Format::Xrgb8, 0, 0, 1, kXp, {0x00FF00FF, 0x00FF8040},
       {0, 0xFFFF8040}},
  };
  // TearDown followed by SetUp gives each case a fresh window. It also releases the layered
  // resources left by the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartLayered(c.osVersion, c.perPixelAlpha);
    BaseImage image = MakeImage(c.format, c.source);
    // A null part and a null source DC present the whole image. 0 means the picture was pushed.
    ASSERT_EQ(0, PresentToLayeredWindow(&image, nullptr, nullptr, c.alphaFlag, c.premultiplied));
    ReleaseBaseImage(&image);
    const int caption = CaptionRows();
    ASSERT_GT(caption, 0);
    const Shown s = Read();
    ASSERT_EQ(s.width, static_cast<int>(c.source.size()));
    // The picture is taller than the image by the caption rows. Those rows come first and must all
    // be 0, that is, fully transparent.
    ASSERT_EQ(s.height, 1 + caption);
    for (int i = 0; i < caption * s.width; ++i) ASSERT_EQ(s.pixels[i], 0u) << "caption pixel " << i;
    EXPECT_EQ(std::vector<std::uint32_t>(s.pixels.begin() + caption * s.width, s.pixels.end()), c.shown);
    K_RECT window{};
    K_GetWindowRect(WinState.MainWindow, &window);
    // The picture is placed at the window's outer top-left corner, not at the client area's.
    EXPECT_EQ(s.origin.x, window.left);
    EXPECT_EQ(s.origin.y, window.top);
  }
}

// Without a caption, the picture is the image alone, one row high.
TEST_F(LayeredWindowTest, CaptionlessPresetHasNoCaptionRows) {
  WinState.StylePreset = 2;  // a popup without caption
  StartLayered(kVista, 1);
  BaseImage image = MakeImage(Format::Argb8, {0xFF010203});
  ASSERT_EQ(0, PresentToLayeredWindow(&image, nullptr, nullptr, 1, 0));
  ReleaseBaseImage(&image);
  const Shown s = Read();
  EXPECT_EQ(s.height, 1);
  EXPECT_EQ(s.pixels, std::vector<std::uint32_t>{0xFF010203});
}

TEST_F(LayeredWindowTest, PartOfAnImage) {
  StartLayered(kVista, 1);
  BaseImage image = MakeImage(Format::Argb8, {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004});
  // The part is given as left, top, right, bottom with right and bottom excluded, so columns 1 and
  // 2 are shown: width 2, ending with 0xFF000003.
  const K_RECT part{1, 0, 3, 1};
  ASSERT_EQ(0, PresentToLayeredWindow(&image, &part, nullptr, 1, 0));
  const K_RECT outside{2, 0, 5, 1};
  // A right edge of 5 lies past the 4-pixel image, so the call is refused. The read below still
  // shows the earlier two-pixel picture.
  EXPECT_EQ(-1, PresentToLayeredWindow(&image, &outside, nullptr, 1, 0));
  ReleaseBaseImage(&image);
  const Shown s = Read();
  EXPECT_EQ(s.width, 2);
  EXPECT_EQ(s.pixels.back(), 0xFF000003u);
  // No image and no DC gives nothing to present.
  EXPECT_EQ(-1, PresentToLayeredWindow(nullptr, nullptr, nullptr, 1, 0));
}

TEST_F(LayeredWindowTest, SourceDcByColourKey) {
  StartLayered(kVista, 1);
  K_BITMAPINFO info{};
  // Size 40, 640 wide and a negative height of 480 make a top-down 32-bit DIB, so pixels[0] is the
  // top-left pixel.
  info.bmiHeader = {40, 640, -480, 1, 32, K_BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  K_HBITMAP bitmap = K_CreateDIBSection(nullptr, &info, K_DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  auto* pixels = static_cast<std::uint32_t*>(bits);
  pixels[0] = kKey;
  pixels[1] = 0x00123456;
  K_HDC dc = K_CreateCompatibleDC(nullptr);
  K_SelectObject(dc, bitmap);
  // With a DC as the source, the image arguments are unused. The key pixel turns transparent and
  // the other pixel gains alpha 0xFF.
  EXPECT_EQ(0, PresentToLayeredWindow(nullptr, nullptr, dc, 0, 0));
  K_DeleteDC(dc);
  K_DeleteObject(bitmap);
  const Shown s = Read();
  EXPECT_EQ(s.width, 640);  // the screen size, no caption rows
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(s.pixels[0], 0u);
  EXPECT_EQ(s.pixels[1], 0xFF123456u);
}

// Start-up takes one reference on user32 to look up the layered-update entry. ShutDown drops that
// reference and frees the layered DIB.
TEST_F(LayeredWindowTest, User32IsHeldUntilWindowShutDown) {
  const int before = K_TestGetModuleReferenceCount("user32.dll");
  StartLayered(kVista, 1);
  EXPECT_NE(WinState.UpdateLayeredWindowEntry, nullptr);
  EXPECT_EQ(K_TestGetModuleReferenceCount("user32.dll"), before + 1);
  BaseImage image = MakeImage(Format::Argb8, {0xFF010203});
  ASSERT_EQ(0, PresentToLayeredWindow(&image, nullptr, nullptr, 1, 0));
  ReleaseBaseImage(&image);
  EXPECT_NE(WinState.LayeredDib, nullptr);
  EXPECT_EQ(0, ShutDown());
  EXPECT_EQ(WinState.LayeredDib, nullptr);
  EXPECT_EQ(WinState.UpdateLayeredWindowEntry, nullptr);
  EXPECT_EQ(K_TestGetModuleReferenceCount("user32.dll"), before);
}

// When the export is missing, start-up keeps no user32 reference. Presenting then fails, and the
// window holds no layered picture to read.
TEST_F(LayeredWindowTest, WithoutTheExportNothingIsShown) {
  K_TestSetModuleAbsent("user32.dll!UpdateLayeredWindow", true);
  const int before = K_TestGetModuleReferenceCount("user32.dll");
  StartLayered(kVista, 1);
  EXPECT_EQ(WinState.UpdateLayeredWindowEntry, nullptr);
  EXPECT_EQ(K_TestGetModuleReferenceCount("user32.dll"), before);
  BaseImage image = MakeImage(Format::Argb8, {0xFF010203});
  EXPECT_EQ(-1, PresentToLayeredWindow(&image, nullptr, nullptr, 1, 0));
  ReleaseBaseImage(&image);
  int w = 0, h = 0;
  K_POINT origin{};
  std::vector<std::uint32_t> pixels;
  EXPECT_FALSE(KWindowTest_ReadLayered(WinState.MainWindow, &w, &h, &origin, &pixels));
}

}  // namespace
