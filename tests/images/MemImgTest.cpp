// Memory images: creation, views and reference counts, raw fills, the derived planes (transparency runs and
// premultiplied pixels), the blend tables and the blend-image threshold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Library/Main/KvMemImg.h"
#include "Library/Main/KvMemory.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Releases its record on scope exit. The view test shows that ReleaseMemImg ignores an invalid
// record, so this also holds after a failed creation.
struct Owned {
  MEMIMG m{};
  ~Owned() { ReleaseMemImg(&m); }
};

TEST(MemImgCreateTest, PitchPitchShiftAndPixelSize) {
  struct Case {
    const char* name;
    int width, pitch, colorType, hasPalette, hasAlpha;
    int expectedPitch, expectedShift, expectedBpp, expectedHasAlpha;
  };
  // With pitch -1, the row's bytes round up to a multiple of 16: 200 to 208, 40 to 48, 3 to 16.
  // Outside colour type 2, PitchShift is log2 of a power-of-two pitch (256 gives 8, 512 gives 9)
  // and -1 otherwise (208, 416). A given pitch is kept even when it exceeds the row (64 for 16
  // bytes).
  const Case cases[] = {
      {"100 wide 16-bit", 100, -1, 0, 0, 0, 208, -1, 2, 0},
      {"64 wide 32-bit", 64, -1, 1, 0, 0, 256, 8, 4, 0},
      {"16-bit with alpha", 10, -1, 0, 0, 1, 48, -1, 4, 1},
      {"palette drops alpha", 10, -1, 0, 1, 1, 16, 4, 1, 0},
      {"32-bit palette", 32, -1, 1, 1, 0, 32, 5, 1, 0},
      {"8-bit single channel ignores flags", 8, -1, 2, 1, 1, 16, -1, 1, 0},
      {"16-bit single channel", 8, -1, 3, 0, 0, 16, 4, 2, 0},
      {"given pitch, a power of two", 100, 512, 1, 0, 0, 512, 9, 4, 0},
      {"given pitch, not a power of two", 100, 416, 1, 0, 0, 416, -1, 4, 0},
      {"given pitch above the next power", 4, 64, 1, 0, 0, 64, 6, 4, 0},
      {"3 bytes a row pads to 16", 3, -1, 2, 0, 0, 16, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned img;
    // Height 3 and transparent colour 5. The ninth argument is 0, so no derived planes are built.
    ASSERT_EQ(0, CreateMemImg(&img.m, c.width, 3, c.pitch, 5, c.colorType, c.hasPalette, c.hasAlpha, 0, nullptr));
    const MemImgStore* s = img.m.Store;
    EXPECT_EQ(c.expectedPitch, s->Pitch);
    EXPECT_EQ(c.expectedShift, s->PitchShift);
    EXPECT_EQ(c.expectedBpp, GetMemImgBytesPerPixel(s->ColorType, s->HasPalette, s->HasAlpha));
    EXPECT_EQ(c.expectedHasAlpha, s->HasAlpha);
    // A new store starts with one reference, held by this record.
    EXPECT_EQ(1, s->RefCount);
    EXPECT_EQ(5u, s->TransparentColor);
    EXPECT_EQ(0, s->RunTableValid);
    EXPECT_EQ(0, s->PremulValid);
    EXPECT_EQ(1, IsMemImgValid(&img.m));
    EXPECT_EQ(c.width, img.m.Width);
    EXPECT_EQ(s->Pixels, img.m.Pixels);
    if (s->HasPalette) {
      ASSERT_NE(nullptr, s->Palette);
      // One 2048-byte palette block holds Palette followed by PaletteCopy. Byte 2047, the last
      // byte of the copy, starts at zero.
      EXPECT_EQ(static_cast<K_BYTE*>(s->Palette) + 1024, s->PaletteCopy);
      EXPECT_EQ(0, static_cast<K_BYTE*>(s->Palette)[2047]);
    } else {
      EXPECT_EQ(nullptr, s->Palette);
    }
  }
}

TEST(MemImgCreateTest, ExtraPlanesByType) {
  struct Case {
    int colorType, hasAlpha;
    bool premul, runs;
  };
  // A premultiplied plane exists only with alpha. A run table exists for every type except 2.
  const Case cases[] = {{0, 0, false, true}, {0, 1, true, true}, {1, 0, false, true},
                        {1, 1, true, true},  {2, 0, false, false}, {3, 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.colorType << "/" << c.hasAlpha);
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, 5, 2, -1, 0, c.colorType, 0, c.hasAlpha, 1, nullptr));
    EXPECT_EQ(c.premul, img.m.Store->PremulPixels != nullptr);
    // The record's PremulPixels matches the store's, and both are null without alpha.
    EXPECT_EQ(img.m.Store->PremulPixels, img.m.PremulPixels);
    EXPECT_EQ(c.runs, img.m.Store->RunTable != nullptr);
  }
}

TEST(MemImgCreateTest, RefusalsLeaveNothingBehind) {
  Owned valid;
  ASSERT_EQ(0, CreateMemImg(&valid.m, 4, 4, -1, 0, 1, 0, 0, 0, nullptr));
  MemImgStore* store = valid.m.Store;
  // A record that is already valid is refused, and it keeps its existing store.
  EXPECT_EQ(-1, CreateMemImg(&valid.m, 4, 4, -1, 0, 1, 0, 0, 0, nullptr)) << "already valid";
  EXPECT_EQ(store, valid.m.Store);
  struct Case {
    const char* name;
    int width, height, pitch, colorType;
  };
  // A pitch of 15 is below one 16-byte row of four 32-bit pixels. 65536 squared times 4 bytes is
  // 16 GiB.
  const Case cases[] = {
      {"zero width", 0, 4, -1, 1},       {"negative height", 4, -1, -1, 1}, {"colour type 4", 4, 4, -1, 4},
      {"pitch below a row", 4, 4, 15, 1}, {"plane past 2 GB", 65536, 65536, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MEMIMG img{};
    EXPECT_EQ(-1, CreateMemImg(&img, c.width, c.height, c.pitch, 0, c.colorType, 0, 0, 1, nullptr));
    EXPECT_EQ(0, IsMemImgValid(&img));
    // A failed creation leaves no store pointer behind.
    EXPECT_EQ(nullptr, img.Store);
  }
}

// A record that still holds a store pointer (a released view, or garbage) gets a fresh store of its own.
TEST(MemImgCreateTest, StartsFromAFreshStoreWhateverTheRecordHeld) {
  Owned a;
  ASSERT_EQ(0, CreateMemImg(&a.m, 4, 4, -1, 0, 1, 0, 0, 0, nullptr));
  MEMIMG b = a.m;
  b.Marker = 0;  // invalid, but pointing at a's live store
  // The record gets a new store, while a's store keeps one reference and width 4. So b's stale
  // pointer was neither released nor reused.
  ASSERT_EQ(0, CreateMemImg(&b, 2, 2, -1, 0, 0, 0, 0, 0, nullptr));
  EXPECT_NE(a.m.Store, b.Store);
  EXPECT_EQ(1, a.m.Store->RefCount);
  EXPECT_EQ(4, a.m.Store->Width);
  ReleaseMemImg(&b);
}

TEST(MemImgCreateTest, UserPixelsAreNotFreed) {
  std::vector<K_BYTE> pixels(16 * 4, 0xAB);
  {
    Owned img;
    // Pitch 16 is exactly four 32-bit pixels. The store points straight at the caller's buffer.
    ASSERT_EQ(0, CreateMemImg(&img.m, 4, 4, 16, 0, 1, 0, 0, 0, pixels.data()));
    EXPECT_EQ(1, img.m.Store->PixelsUserOwned);
    EXPECT_EQ(pixels.data(), img.m.Pixels);
  }
  // The buffer's last byte is still 0xAB after the release, so nothing was freed or cleared.
  EXPECT_EQ(0xAB, pixels[63]);
}

TEST(MemImgCreateTest, ScreenImageTakesTheDefaultColourType) {
  SetMemImgDefaultFormat(0);
  Owned img;
  img.m.Marker = 0xDEAD;  // the screen record is zero-filled first
  // A colour type of -1 takes the default set above. Six 2-byte pixels make 12 bytes, which pads
  // to a pitch of 16.
  ASSERT_EQ(0, CreateMemImgScreen(&img.m, 6, 3, -1));
  EXPECT_EQ(0, img.m.Store->ColorType);
  EXPECT_EQ(16, img.m.Store->Pitch);
  Owned typed;
  ASSERT_EQ(0, CreateMemImgScreen(&typed.m, 6, 3, 1));
  EXPECT_EQ(1, typed.m.Store->ColorType);
  // Leaves the default at 1 rather than the 0 set above, so later tests do not inherit 0.
  SetMemImgDefaultFormat(1);
}

TEST(MemImgViewTest, DeriveAndReleaseCountReferences) {
  Owned base;
  // The store is 32-bit with alpha and planes, so a view moves both Pixels and PremulPixels.
  ASSERT_EQ(0, CreateMemImg(&base.m, 100, 20, -1, 0, 1, 0, 1, 1, nullptr));
  MemImgStore* store = base.m.Store;
  struct Case {
    const char* name;
    int x, y, w, h;
    bool ok;
  };
  // A view must lie wholly inside its base: 95 + 10 exceeds width 100, and 15 + 6 exceeds height
  // 20.
  const Case cases[] = {
      {"past the right edge", 95, 0, 10, 10, false}, {"inside", 90, 0, 10, 10, true},
      {"negative x", -1, 0, 4, 4, false},             {"past the bottom", 0, 15, 4, 6, false},
      {"zero width", 0, 0, 0, 4, false},              {"negative height", 0, 0, 4, -2, false},
      {"whole", 0, 0, 100, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MEMIMG view{};
    EXPECT_EQ(c.ok ? 0 : -1, DeriveMemImg(&view, &base.m, c.x, c.y, c.w, c.h));
    EXPECT_EQ(c.ok ? 1 : 0, IsMemImgValid(&view));
    EXPECT_EQ(c.ok ? 2 : 1, store->RefCount);
    if (c.ok) {
      // The view's origin is x times 4 bytes plus y pitches into the base. The premultiplied plane
      // uses the same offset.
      EXPECT_EQ(base.m.Pixels + c.x * 4 + c.y * store->Pitch, view.Pixels);
      EXPECT_EQ(base.m.PremulPixels + c.x * 4 + c.y * store->Pitch, view.PremulPixels);
      EXPECT_EQ(c.w, view.Width);
    }
    // Release clears Store and drops the count back to 1, even after a refused derive.
    ReleaseMemImg(&view);
    EXPECT_EQ(1, store->RefCount);
    EXPECT_EQ(nullptr, view.Store);
    ReleaseMemImg(&view);  // an invalid view is ignored
    EXPECT_EQ(1, store->RefCount);
  }
}

// Deriving into a view that is still valid releases its old store reference, after taking the new one.
TEST(MemImgViewTest, DeriveIntoAValidViewReleasesItsOldStore) {
  Owned a, b;
  ASSERT_EQ(0, CreateMemImg(&a.m, 8, 8, -1, 0, 1, 0, 0, 0, nullptr));
  ASSERT_EQ(0, CreateMemImg(&b.m, 8, 8, -1, 0, 1, 0, 0, 0, nullptr));
  MEMIMG view{};
  ASSERT_EQ(0, DeriveMemImg(&view, &a.m, 0, 0, 4, 4));
  EXPECT_EQ(2, a.m.Store->RefCount);
  // Re-deriving into a valid view drops a back to 1 and raises b to 2.
  ASSERT_EQ(0, DeriveMemImg(&view, &b.m, 1, 1, 2, 2));
  EXPECT_EQ(1, a.m.Store->RefCount);
  EXPECT_EQ(2, b.m.Store->RefCount);
  // A view derived from itself keeps its store alive throughout.
  ASSERT_EQ(0, DeriveMemImg(&view, &view, 1, 1, 1, 1));
  EXPECT_EQ(2, b.m.Store->RefCount);
  // Offsets add up: a view at (1, 1) derived again at (1, 1) lands at (2, 2) of b.
  EXPECT_EQ(b.m.Pixels + 2 * 4 + 2 * b.m.Store->Pitch, view.Pixels);
  ReleaseMemImg(&view);
  EXPECT_EQ(1, b.m.Store->RefCount);
  // The last view of a store frees it (the leak check of the test run sees anything left).
  MEMIMG last{};
  // A palette store with planes, so the final free covers the palette and run table as well.
  ASSERT_EQ(0, CreateMemImg(&last, 8, 8, -1, 0, 1, 1, 0, 1, nullptr));
  ASSERT_EQ(0, DeriveMemImg(&view, &last, 0, 0, 8, 8));
  // Releasing the creating record does not free the store, because the view now holds its only
  // reference.
  ReleaseMemImg(&last);
  EXPECT_EQ(1, view.Store->RefCount);
  ReleaseMemImg(&view);
}

TEST(MemImgFillTest, RawValueIntoTheClippedRectangle) {
  struct Case {
    const char* name;
    int colorType, hasPalette, hasAlpha;
    bool whole;
    K_RECT rect;
    std::vector<K_DWORD> row1;  // the second row of a 4x3 image after filling 0x11223344 onto 0
  };
  // Rectangles are left, top, right, bottom with right and bottom exclusive. {-5, 1, 2, 2} clips
  // to columns 0-1 of row 1, and {3, 0, 9, 3} to column 3. The value is cut to the pixel size:
  // 0x3344 for 16-bit, 0x44 for a palette, and all four bytes for 16-bit with alpha.
  const Case cases[] = {
      {"whole 32-bit", 1, 0, 0, true, {}, {0x11223344, 0x11223344, 0x11223344, 0x11223344}},
      {"clipped left and right", 1, 0, 0, false, {-5, 1, 2, 2}, {0x11223344, 0x11223344, 0, 0}},
      {"16-bit", 0, 0, 0, false, {3, 0, 9, 3}, {0, 0, 0, 0x3344}},
      {"palette", 1, 1, 0, false, {1, 1, 3, 2}, {0, 0x44, 0x44, 0}},
      {"16-bit with alpha is 4 bytes", 0, 0, 1, false, {0, 1, 1, 2}, {0x11223344, 0, 0, 0}},
      {"empty", 1, 0, 0, false, {2, 1, 2, 3}, {0, 0, 0, 0}},
      {"inverted", 1, 0, 0, false, {3, 2, 1, 0}, {0, 0, 0, 0}},
      {"outside", 1, 0, 0, false, {5, 0, 9, 3}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, 4, 3, -1, 0, c.colorType, c.hasPalette, c.hasAlpha, 0, nullptr));
    std::memset(img.m.Pixels, 0, static_cast<std::size_t>(img.m.Store->Pitch) * 3);
    // Returns 0 even when nothing is written, as in the empty, inverted and outside cases.
    ASSERT_EQ(0, FillMemImgRaw(&img.m, c.whole ? nullptr : &c.rect, 0x11223344));
    const int bpp = GetMemImgBytesPerPixel(c.colorType, c.hasPalette, c.hasAlpha);
    for (int x = 0; x < 4; ++x) {
      K_DWORD v = 0;
      std::memcpy(&v, img.m.Pixels + img.m.Store->Pitch + x * bpp, bpp);
      EXPECT_EQ(c.row1[x], v) << "pixel " << x;
    }
    // Nothing beyond the row's pixels is written.
    if (img.m.Store->Pitch > 4 * bpp) {
      // Pitch - 1 is the last padding byte of row 0, which a whole fill must leave untouched.
      EXPECT_EQ(0, img.m.Pixels[img.m.Store->Pitch - 1]);
    }
  }
  MEMIMG invalid{};
  // An invalid record is refused.
  EXPECT_EQ(-1, FillMemImgRaw(&invalid, nullptr, 0));
}

TEST(MemImgFillTest, EveryPixelOfAWideRectangleAndNothingElse) {
  for (int colorType : {0, 1}) {
    SCOPED_TRACE(colorType);
    constexpr int kW = 37, kH = 5;
    // The image is 37 pixels wide, so rows are long and odd. The rectangle stops one pixel short
    // of the right and bottom edges.
    const K_RECT rect = {1, 1, 36, 4};
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, kW, kH, -1, 0, colorType, 0, 0, 0, nullptr));
    std::memset(img.m.Pixels, 0, static_cast<std::size_t>(img.m.Store->Pitch) * kH);
    ASSERT_EQ(0, FillMemImgRaw(&img.m, &rect, 0x11223344));
    const int bpp = GetMemImgBytesPerPixel(colorType, 0, 0);
    // A 2-byte pixel holds only the low half of the value.
    const K_DWORD value = bpp == 2 ? 0x3344 : 0x11223344;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        K_DWORD v = 0;
        std::memcpy(&v, img.m.Pixels + y * img.m.Store->Pitch + x * bpp, bpp);
        const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
        EXPECT_EQ(inside ? value : 0u, v) << "pixel " << x << ", " << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------

std::vector<K_BYTE> RunRow(const MemImgStore* s, int row) {
  // Skips one 0xC0 row end for each earlier row, then collects the requested row's bytes up to and
  // including its own 0xC0.
  const K_BYTE* p = s->RunTable;
  for (int r = 0; r < row; ++r) {
    while (*p != 0xC0) ++p;
    ++p;
  }
  std::vector<K_BYTE> out;
  do out.push_back(*p); while (*p++ != 0xC0);
  return out;
}

TEST(MemImgRunTableTest, RunsForEachKindOfStore) {
  struct Case {
    const char* name;
    int colorType, hasPalette, hasAlpha, width;
    K_DWORD trans;
    std::vector<K_DWORD> pixels;  // repeated to fill the row
    std::vector<K_BYTE> runs;
  };
  // Judging by these cases, 0x00 marks transparent, 0x40 opaque and 0x80 translucent, and the low
  // six bits hold count minus one, so one byte covers at most 64 pixels. 130 opaque pixels become
  // 0x7F, 0x7F, 0x41. For the palette key 3, indices 3, 4, 4, 4, 3 give 0x00, 0x42, 0x00. With
  // alpha only the alpha byte counts: 0x01 and 0xFE are both translucent.
  const Case cases[] = {
      {"130 opaque pixels", 1, 0, 0, 130, 0, {0x00FFFFFF}, {0x7F, 0x7F, 0x41, 0xC0}},
      {"64 then 1 transparent", 1, 0, 0, 65, 0x00FFFFFF, {0x00FFFFFF}, {0x3F, 0x00, 0xC0}},
      {"32-bit top byte counts", 1, 0, 0, 3, 0x00FFFFFF, {0x00FFFFFF, 0xFFFFFFFF, 0x00FFFFFF}, {0x00, 0x40, 0x00, 0xC0}},
      {"16-bit key", 0, 0, 0, 4, 0xF81F, {0xF81F, 0xF81F, 0x0001, 0xF81F}, {0x01, 0x40, 0x00, 0xC0}},
      {"palette index", 1, 1, 0, 5, 3, {3, 4, 4, 4, 3}, {0x00, 0x42, 0x00, 0xC0}},
      {"32-bit alpha", 1, 0, 1, 5, 0, {0x00FFFFFF, 0xFF000000, 0x01000000, 0xFE000000, 0xFF123456},
       {0x00, 0x40, 0x81, 0x40, 0xC0}},
      {"16-bit alpha in byte 2", 0, 0, 1, 4, 0, {0xFF00FFFF, 0x00FF0000, 0x00800000, 0x00800000},
       {0x00, 0x40, 0x81, 0xC0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, c.width, 2, -1, c.trans, c.colorType, c.hasPalette, c.hasAlpha, 1, nullptr));
    const int bpp = GetMemImgBytesPerPixel(c.colorType, c.hasPalette, c.hasAlpha);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < c.width; ++x)
        std::memcpy(img.m.Pixels + y * img.m.Store->Pitch + x * bpp, &c.pixels[x % c.pixels.size()], bpp);
    ASSERT_EQ(0, BuildMemImgRunTable(img.m.Store));
    EXPECT_EQ(1, img.m.Store->RunTableValid);
    EXPECT_EQ(c.runs, RunRow(img.m.Store, 0));
    // Row 1 also checks that RunRow skips row 0 correctly.
    EXPECT_EQ(c.runs, RunRow(img.m.Store, 1));
  }
}

TEST(MemImgRunTableTest, NoRunsForSingleChannelStoresOrWithoutATable) {
  Owned gray, plain;
  ASSERT_EQ(0, CreateMemImg(&gray.m, 4, 4, -1, 0, 2, 0, 0, 1, nullptr));
  // Colour type 2 has no run table, so the build is refused.
  EXPECT_EQ(-1, BuildMemImgRunTable(gray.m.Store));
  ASSERT_EQ(0, CreateMemImg(&plain.m, 4, 4, -1, 0, 1, 0, 0, 0, nullptr));
  // A store created without planes cannot build one, and it stays marked invalid.
  EXPECT_EQ(-1, BuildMemImgRunTable(plain.m.Store));
  EXPECT_EQ(0, plain.m.Store->RunTableValid);
}

// The opaque stretches listed with the table, numbered row by row: runs of one kind are one stretch, translucent
// pixels are drawn too, and a stretch that reaches a row's end goes on into a row that starts with drawn pixels.
TEST(MemImgRunTableTest, ListsTheStretchesToDraw) {
  struct Case {
    const char* name;
    int width, hasAlpha;
    const char* rows;  // one character a pixel, rows one after another: '.' transparent, 'o' opaque, 'h' half alpha
    std::vector<std::pair<int, int>> spans;  // start, count
  };
  // All drawn: the 70-pixel rows split into runs at 64, yet together they form one stretch of 140.
  // A hole in each row: pixel 3 ends row 0 and pixel 4 starts row 1, so they join as {3, 2}.
  // Translucent: '.ho' then 'ho.' gives one stretch from 1 over 4 pixels.
  const Case cases[] = {
      {"all drawn, runs split at 64", 70, 0, nullptr, {{0, 140}}},
      {"nothing drawn", 3, 0, "......", {}},
      {"a hole in each row", 4, 0, "o..oo..o", {{0, 1}, {3, 2}, {7, 1}}},
      {"a transparent row end", 3, 0, "oo.oo.", {{0, 2}, {3, 2}}},
      {"a transparent row start", 3, 0, "ooo.oo", {{0, 3}, {4, 2}}},
      {"an empty row between", 2, 0, "oo..oo", {{0, 2}, {4, 2}}},
      {"translucent pixels", 3, 1, ".hoho.", {{1, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Height is the string length divided by width. A null string means two fully opaque rows.
    const int height = c.rows == nullptr ? 2 : static_cast<int>(std::strlen(c.rows)) / c.width;
    Owned img;
    // The transparent key 0x00FF00FF is what '.' writes when there is no alpha. With alpha, '.'
    // means alpha 0.
    ASSERT_EQ(0, CreateMemImg(&img.m, c.width, height, -1, 0x00FF00FF, 1, 0, c.hasAlpha, 1, nullptr));
    for (int i = 0; i < c.width * height; ++i) {
      const char k = c.rows == nullptr ? 'o' : c.rows[i];
      const K_DWORD v = c.hasAlpha ? (k == '.' ? 0u : k == 'h' ? 0x80123456u : 0xFF123456u)
                                   : (k == '.' ? 0x00FF00FFu : 0x00123456u);
      std::memcpy(img.m.Pixels + (i / c.width) * img.m.Store->Pitch + (i % c.width) * 4, &v, 4);
    }
    ASSERT_EQ(0, BuildMemImgRunTable(img.m.Store));
    const MemImgStore* s = img.m.Store;
    // The list exists even when it is empty, as in the nothing-drawn case.
    ASSERT_NE(nullptr, s->OpaqueSpans);
    std::vector<std::pair<int, int>> spans;
    for (int i = 0; i < s->OpaqueSpanCount; ++i) spans.emplace_back(s->OpaqueSpans[i].Start, s->OpaqueSpans[i].Count);
    EXPECT_EQ(c.spans, spans);
  }
}

// A rebuilt table lists the stretches of the pixels as they are now, and the store frees its old list.
TEST(MemImgRunTableTest, RebuildingListsTheStretchesAfresh) {
  const int blocksBefore = GetAllocatedBlockCount();
  {
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, 4, 2, -1, 0, 1, 0, 0, 1, nullptr));
    // All pixels become 0, which equals the transparent colour 0 given at creation.
    FillMemImgRaw(&img.m, nullptr, 0);
    ASSERT_EQ(0, BuildMemImgRunTable(img.m.Store));  // all transparent
    EXPECT_EQ(0, img.m.Store->OpaqueSpanCount);
    const int blocksBuilt = GetAllocatedBlockCount();
    K_RECT r = {1, 0, 3, 1};
    // Sets columns 1-2 of row 0 to 5, so they become drawn.
    FillMemImgRaw(&img.m, &r, 5);
    ASSERT_EQ(0, BuildMemImgRunTable(img.m.Store));
    ASSERT_EQ(1, img.m.Store->OpaqueSpanCount);
    EXPECT_EQ(1, img.m.Store->OpaqueSpans[0].Start);
    EXPECT_EQ(2, img.m.Store->OpaqueSpans[0].Count);
    // The block count is unchanged after the rebuild, so the old list was freed as the new one was
    // made.
    EXPECT_EQ(blocksBuilt, GetAllocatedBlockCount());
  }
  // Releasing the image returns every block.
  EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
}

TEST(MemImgPremulTest, PlaneFromThePixels) {
  struct Case {
    const char* name;
    int colorType;
    K_DWORD pixel, premul;
  };
  // Each channel is multiplied by alpha and shifted right by 8, so 255 times 255 gives 254 (0xFE).
  // For 16-bit at alpha 0x80, red 0xF800 becomes 0x7C00, masked to 0x7800; green 0x7E0 becomes
  // 0x3E0; blue 0x1F becomes 0xF. The sum is 0x7BEF, and the byte 0xAB in bits 24-31 is cleared.
  const Case cases[] = {
      {"32-bit half", 1, 0x80FF8040, 0x807F4020},
      {"32-bit opaque loses a little", 1, 0xFFFFFFFF, 0xFFFEFEFE},
      {"32-bit transparent", 1, 0x00FFFFFF, 0x00000000},
      // 16-bit: each field times alpha, masked, shifted by 8; alpha in byte 2, byte 3 zero.
      {"16-bit half", 0, 0xAB80FFFF, 0x00807BEF},
      {"16-bit opaque", 0, 0x00FFFFFF, 0x00FFF7DE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned img;
    ASSERT_EQ(0, CreateMemImg(&img.m, 1, 1, -1, 0, c.colorType, 0, 1, 1, nullptr));
    std::memcpy(img.m.Pixels, &c.pixel, 4);
    ASSERT_EQ(0, BuildMemImgPremulPlane(img.m.Store));
    EXPECT_EQ(1, img.m.Store->PremulValid);
    K_DWORD v;
    std::memcpy(&v, img.m.PremulPixels, 4);
    EXPECT_EQ(c.premul, v);
  }
  Owned noAlpha;
  ASSERT_EQ(0, CreateMemImg(&noAlpha.m, 1, 1, -1, 0, 1, 0, 0, 1, nullptr));
  // A store without alpha has no plane to build, so the call returns -1.
  EXPECT_EQ(-1, BuildMemImgPremulPlane(noAlpha.m.Store));
}

// ---------------------------------------------------------------------------------------------------------------

TEST(MemImgTablesTest, LerpProductAndSignedDelta) {
  // Fills the global tables, which the test then reads directly.
  BuildMemImgBlendTables();
  const MemImgBlendTables& t = g_MemImgBlendTables;
  // Lerp[a][s][d] weights s by a/63 and d by the rest: a = 63 returns s, and a = 0 returns d.
  for (int s = 0; s < 64; ++s)
    for (int d = 0; d < 64; ++d) {
      ASSERT_EQ(s, t.Lerp[63][s][d]);
      ASSERT_EQ(d, t.Lerp[0][s][d]);
    }
  // Product[a][i] is a times i over 255, floored, so row 255 is the identity.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(i, t.Product[255][i]);
    ASSERT_EQ(0, t.Product[0][i]);
  }
  // Delta takes d + 255 as its column, so -255 to 255 map to columns 0 to 510.
  for (int d = -255; d <= 255; ++d) ASSERT_EQ(d, t.Delta[255][d + 255]);
  struct Case {
    const char* name;
    int value, expected;
  };
  const Case cases[] = {
      {"lerp [50][31][0] floors", t.Lerp[50][31][0], 24},  // 1550 / 63 = 24.6
      {"lerp [32][0][63]", t.Lerp[32][0][63], 31},         // 1953 / 63 = 31
      {"product 128 x 3 floors", t.Product[128][3], 1},    // 1.5
      {"product 200 x 31", t.Product[200][31], 24},        // 24.3
      {"delta 128, -3 truncates toward zero", t.Delta[128][-3 + 255], -1},  // -1.5
      {"delta 128, 3", t.Delta[128][3 + 255], 1},
      {"delta 200, -31", t.Delta[200][-31 + 255], -24},  // -24.3
      {"delta column 511 unused", t.Delta[77][511], 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.value);
  }
}

TEST(MemImgTablesTest, BlendImageThresholdClamps) {
  struct Case {
    const char* name;
    int border, range;
    int at0, at100, at255;
  };
  const Case cases[] = {
      {"border 0 makes every entry 255", 0, 40, 255, 255, 255},
      {"identity ramp", 128, 255, 0, 100, 255},
      {"steep ramp clamps at 0 and 255", 255, 0, 0, 0, 1},
      {"middle", 100, 150, 0, 156, 255},  // s = -13; 25600 / 151 = 169
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call rebuilds the 256-entry MemImgBlendImageAlphaTable.
    ASSERT_EQ(0, SetMemImgBlendImageThreshold(c.border, c.range));
    EXPECT_EQ(c.at0, MemImgBlendImageAlphaTable[0]);
    EXPECT_EQ(c.at100, MemImgBlendImageAlphaTable[100]);
    EXPECT_EQ(c.at255, MemImgBlendImageAlphaTable[255]);
  }
  // A negative range would divide by zero (range -1) or run the ramp backwards: refused, table kept.
  EXPECT_EQ(-1, SetMemImgBlendImageThreshold(10, -1));
  EXPECT_EQ(-1, SetMemImgBlendImageThreshold(10, -7));
  // 156 is what the middle case left, so that case must stay last in the list for this check to
  // hold.
  EXPECT_EQ(156, MemImgBlendImageAlphaTable[100]);
}

// Each setter returns 0 and stores its value in the global g_MemImgDrawState.
TEST(MemImgTablesTest, DrawStateSetters) {
  K_RECT area = {1, 2, 3, 4};
  EXPECT_EQ(0, SetMemImgDrawArea(&area));
  EXPECT_EQ(0, SetMemImgDrawBlendMode(3, 77));
  EXPECT_EQ(0, SetMemImgDrawBright(0x102030));
  EXPECT_EQ(4, g_MemImgDrawState.DrawArea.bottom);
  EXPECT_EQ(3, g_MemImgDrawState.BlendMode);
  EXPECT_EQ(77, g_MemImgDrawState.BlendParam);
  EXPECT_EQ(0x102030u, g_MemImgDrawState.DrawBright);
}

// Whichever allocation fails (store, palette, pixels, premultiplied plane, run table), nothing is left allocated
// and the record is invalid with no store; the next call starts afresh and succeeds.
TEST(MemImgCreateTest, FailedCreationFreesEverything) {
  const int blocksBefore = GetAllocatedBlockCount();
  for (unsigned nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    MEMIMG img{};
    // Makes the nth heap call on this thread fail. Running nth from 1 to 4 fails each of the four
    // allocations in turn.
    K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
    // A 16-bit store with palette: store, palette, pixels, run table.
    EXPECT_EQ(-1, CreateMemImg(&img, 8, 4, -1, 0, 0, 1, 0, 1, nullptr));
    // The failure is cleared before the recovery call, so that call is not failed as well.
    K_TestClearHeapFailure();
    EXPECT_EQ(0, IsMemImgValid(&img));
    EXPECT_EQ(nullptr, img.Store);
    // The block count is back at the baseline, so every allocation made before the failure was
    // freed.
    EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
    // The same record is reused, showing that a failed creation leaves it ready for a new attempt.
    ASSERT_EQ(0, CreateMemImg(&img, 8, 4, -1, 0, 0, 1, 0, 1, nullptr));
    ReleaseMemImg(&img);
    EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
  }
  for (unsigned nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(::testing::Message() << "alpha store, call " << nth);
    MEMIMG img{};
    K_TestFailNthHeapCall(nth, K_TestHeapFailureScope::ArmingThread);
    // A 32-bit store with alpha: store, pixels, premultiplied plane, run table.
    EXPECT_EQ(-1, CreateMemImg(&img, 8, 4, -1, 0, 1, 0, 1, 1, nullptr));
    K_TestClearHeapFailure();
    EXPECT_EQ(nullptr, img.Store);
    EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
  }
}

// Views share one store; the last release frees every block of it.
TEST(MemImgViewTest, LeakListIsEmptyAfterTheLastRelease) {
  const int blocksBefore = GetAllocatedBlockCount();
  MEMIMG base{}, a{}, b{};
  ASSERT_EQ(0, CreateMemImg(&base, 16, 16, -1, 0, 1, 0, 1, 1, nullptr));
  ASSERT_EQ(0, DeriveMemImg(&a, &base, 1, 1, 4, 4));
  // b is derived from the view a, yet it still counts on base's store, making three references.
  ASSERT_EQ(0, DeriveMemImg(&b, &a, 1, 1, 2, 2));
  EXPECT_EQ(3, base.Store->RefCount);
  ReleaseMemImg(&base);
  ReleaseMemImg(&a);
  // base and a are released, but blocks remain because b still holds the store.
  EXPECT_LT(blocksBefore, GetAllocatedBlockCount());
  ReleaseMemImg(&b);
  // The last release frees every block of the store.
  EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
}

}  // namespace
