// Font creation and the font system's life on the scripted GDI: defaults and type resolution, the leading
// correction, the cell size, the face fall-backs and checks, asynchronous creation, the default font and the
// rebuild after a device loss.
#include <thread>

#include "FontFixture.h"
#include "Library/Main/KvASyncLoadInternal.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// The face the default request is expected to carry when no face is given.
const char kDefaultFace[] = "ＭＳ ゴシック";

}  // namespace

using FontCreation = FontFixture;

TEST_F(FontCreation, DefaultsResolveAsDocumented) {
  Gdi.Requests.clear();
  // Every -1 and the null face take the defaults. The single GDI request asks for height 16,
  // weight 600, the default face and the Shift-JIS charset.
  const int h = CreateFontToHandle(nullptr, -1, -1, -1, -1, -1, 0, -1);
  ASSERT_GT(h, 0);
  ASSERT_EQ(1u, Gdi.Requests.size());
  EXPECT_EQ(16, Gdi.Requests[0].Height);
  EXPECT_EQ(600, Gdi.Requests[0].Weight);
  EXPECT_EQ(kDefaultFace, Gdi.Requests[0].Face);
  EXPECT_EQ(K_SHIFTJIS_CHARSET, Gdi.Requests[0].CharSet);
  // "x" and the -5 values are sentinels, so each check proves GetFontSettings wrote that output.
  // It reports an empty face because none was given, and thickness 6 against the requested weight
  // 600.
  char face[256] = "x";
  int size = 0, thickness = 0, type = -5, charSet = -5, edge = 0, italic = -5;
  ASSERT_EQ(0, GetFontSettings(face, &size, &thickness, h, &type, &charSet, &edge, &italic));
  EXPECT_STREQ("", face);
  EXPECT_EQ(16, size);
  EXPECT_EQ(6, thickness);
  EXPECT_EQ(0, type);
  EXPECT_EQ(1, charSet);
  EXPECT_EQ(1, edge);
  EXPECT_EQ(0, italic);
  EXPECT_EQ(0, GetFontCharSpacing(h));
}

TEST_F(FontCreation, TypesResolveFromTheEdgeAndTheScreenDepth) {
  struct Case {
    int Depth, Type, Edge, Expected;
  } cases[] = {{32, 0, 2, 1},  {32, 0, 1, 0},  {32, 2, 1, 2},  {8, 2, 1, 0},   {8, 18, 1, 0},
               {8, 34, 1, 0},  {8, 3, 1, 1},   {8, 19, 1, 1},  {8, 35, 1, 1},  {16, 35, 3, 35}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.Depth << " type " << c.Type << " edge " << c.Edge);
    Screen.ColorBitDepth = c.Depth;
    const int h = MakeFont(8, c.Type, c.Edge);
    ASSERT_GT(h, 0);
    EXPECT_EQ(c.Expected, Record(h)->FontType);
    EXPECT_EQ(c.Expected == 0 ? 1 : 8, Record(h)->MemCacheBitsPerPixel);
    DeleteHandle(h);
  }
  // The depth is set back so later tests see a 32-bit screen.
  Screen.ColorBitDepth = 32;
}

TEST_F(FontCreation, TheLeadingCorrectionMakesTheCharactersTheRequestedSize) {
  struct Case {
    const char* Name;
    int InternalPercent, External, Type;
    int Requests, SecondHeight, BaselineAdjust;
  } cases[] = {
      // L = 4 of T1 = 16: 16 / (1 - 0.25) = 21.33 -> 21; the second font's height 21 - 16 = 5.
      {"leading", 25, 0, 0, 2, 21, 5},
      {"external only", 0, 2, 0, 2, 18, 2},  // 16 / (1 - 2/16) = 18.28 -> 18
      {"oversampled", 25, 0, 18, 2, 85, 5},  // H 64, T1 64, L 16 -> 85.33; (85 - 64) / 4 = 5
      {"no leading", 0, 0, 0, 1, 0, 0},
      {"negative leading", 0, -3, 0, 1, 0, 0},
      {"leading as tall as the cell", 100, 0, 0, 1, 0, 0},
      {"leading beyond the cell", 100, 5, 0, 1, 0, 0},
  };
  // A second, taller request is made only when the leading is positive and smaller than the cell.
  // With zero, negative, or cell-sized leading there is one request and no baseline adjustment.
  // The oversampled type 18 works at four times the height and divides its adjustment by 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Gdi.InternalLeadingPercent = c.InternalPercent;
    Gdi.ExternalLeading = c.External;
    Gdi.Requests.clear();
    const int h = MakeFont(16, c.Type);
    ASSERT_GT(h, 0);
    ASSERT_EQ(static_cast<std::size_t>(c.Requests), Gdi.Requests.size());
    if (c.Requests == 2) {
      EXPECT_EQ(c.SecondHeight, Gdi.Requests[1].Height);
    }
    EXPECT_EQ(c.BaselineAdjust, Record(h)->BaselineAdjust);
    EXPECT_EQ(2, Gdi.LiveFonts) << "the first of two GDI fonts was deleted (the other live one is the default font)";
    DeleteHandle(h);
  }
}

TEST_F(FontCreation, CellsAreSquareAndSizeTheMemoryCache) {
  // tmMaxCharWidth 30 and tmHeight 33: width 34 -> 40, cell height 34, cell 40; 0x50000 / 1600 = 204 glyphs.
  Gdi.MaxCharWidthPercent = 91;
  // At 1 bit per pixel for type 0, a 40-pixel cell row takes 40 / 8 = 5 bytes, the expected pitch.
  const int h = MakeFont(33, 0);
  FontHandleRecord* f = Record(h);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(34, f->CellHeight);
  EXPECT_EQ(40, f->CellWidth);
  EXPECT_EQ(204, f->SlotCount);
  EXPECT_EQ(5, f->MemCachePitch);
  // With an edge of 2: width 30 + 4 + 4 = 38 -> 40; height 33 + 1 + 4 = 38.
  const int e = MakeFont(33, 1, 2);
  // Type 1 with edge 2 is expected not to use the texture cache.
  EXPECT_EQ(38, Record(e)->CellHeight);
  EXPECT_EQ(40, Record(e)->CellWidth);
  EXPECT_EQ(0, Record(e)->UsesTextureCache);
}

TEST_F(FontCreation, FacesFallBackAndFailuresAreLogged) {
  struct Case {
    const char* Face;
    int Failures;
    int Expected;  // a handle (1) or -1
    const char* LastFace;
    int LastCharSet;
    const char* Message;
  } cases[] = {
      {nullptr, 1, 1, kDefaultFace, K_DEFAULT_CHARSET, nullptr},
      {nullptr, 2, 1, "<null>", K_DEFAULT_CHARSET, nullptr},
      {nullptr, 3, -1, "<null>", K_DEFAULT_CHARSET, "フォントの作成に失敗しました\n"},
      {"Face", 1, 1, "Face", K_DEFAULT_CHARSET, nullptr},
      {"Face", 2, 1, "Face", K_SHIFTJIS_CHARSET, nullptr},
      {"Face", 3, -1, "Face", K_SHIFTJIS_CHARSET, "指定のフォントの作成に失敗しました\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Face ? c.Face : "no face") << " " << c.Failures);
    Gdi.Requests.clear();
    Gdi.FailCreateFonts = c.Failures;
    FontCreateParams params{};
    const int live = HandleTypeManagers[kFontHandleType].LiveCount;
    const int h = CreateFontHandleWithParams(&params, c.Face, 16, -1, 0, 2, -1, 0, -1, 0);
    EXPECT_EQ(c.Expected, h > 0 ? 1 : h);
    ASSERT_EQ(static_cast<std::size_t>(c.Failures + (h > 0 ? 1 : 0)), Gdi.Requests.size());
    EXPECT_EQ(c.LastFace, Gdi.Requests.back().Face);
    EXPECT_EQ(c.LastCharSet, Gdi.Requests.back().CharSet);
    if (c.Message != nullptr) {
      std::string text = c.Message;
      // Dropping the trailing newline lets the search match the logged text however the line is
      // ended.
      text.pop_back();
      EXPECT_NE(std::string::npos, ReadLog().find(text));
      EXPECT_EQ(live, HandleTypeManagers[kFontHandleType].LiveCount) << "the handle was deleted";
    }
    if (h > 0) DeleteHandle(h);
  }
}

TEST_F(FontCreation, AFaceMissingFromItsCharsetFallsBackToTheDefaultCharset) {
  Gdi.Faces = {{"Listed", K_SHIFTJIS_CHARSET}, {"Other", K_HANGUL_CHARSET}};
  FontCreateParams params{};
  // "Listed" is enumerated under Shift-JIS, so charset index 1 is kept. "Other" is listed only
  // under Hangul, so it falls back to index 0. An explicitly given charset 1 is used without that
  // check.
  const int listed = CreateFontHandleWithParams(&params, "Listed", 16, -1, 0, -1, -1, 0, -1, 0);
  EXPECT_EQ(1, Record(listed)->CharSetIndex);
  EXPECT_STREQ("Listed", Record(listed)->FaceName);
  const int other = CreateFontHandleWithParams(&params, "Other", 16, -1, 0, -1, -1, 0, -1, 0);
  EXPECT_EQ(0, Record(other)->CharSetIndex);
  const int given = CreateFontHandleWithParams(&params, "Other", 16, -1, 0, 1, -1, 0, -1, 0);
  EXPECT_EQ(1, Record(given)->CharSetIndex) << "a given charset is not checked";
}

TEST_F(FontCreation, ListingSkipsVerticalFacesAndDuplicatesAndStopsAtTheCapacity) {
  // The vertical "@A" and the second "A" under charset 129 are skipped, leaving A, B, C, D in
  // enumeration order.
  Gdi.Faces = {{"A", 128}, {"@A", 128}, {"B", 128}, {"A", 129}, {"C", 129}, {"D", 128}};
  char list[8][kFaceListEntryBytes];
  EXPECT_EQ(4, ListFontFaces(list, 8, nullptr, -1));
  EXPECT_STREQ("A", list[0]);
  EXPECT_STREQ("B", list[1]);
  EXPECT_STREQ("C", list[2]);
  EXPECT_STREQ("D", list[3]);
  Gdi.EnumCallbacks = 0;
  EXPECT_EQ(2, ListFontFaces(list, 2, nullptr, -1));
  EXPECT_EQ(3, Gdi.EnumCallbacks) << "the callback that filled the list stopped the enumeration";
  // Charset index 1 with no list counts the three non-vertical faces enumerated at 128: A, B and
  // D.
  EXPECT_EQ(3, ListFontFaces(nullptr, 0, nullptr, 1)) << "counting with a list of the listing's own";
}

TEST_F(FontCreation, FacesWithoutOutlinesGetTheTextOutBitmap) {
  // Without outlines the font takes the text-out path: type forced to 1, a 16-bit cache texture,
  // and a fallback bitmap. Its pitch is the cell width rounded up to 4, e.g. 17 becomes 20.
  Gdi.NoOutlines = true;
  const int h = MakeFont(16, 3, 1);
  FontHandleRecord* f = Record(h);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1, f->GdiTextFallback);
  EXPECT_EQ(1, f->FontType);
  EXPECT_EQ(16, f->CacheTextureDepth);
  ASSERT_NE(nullptr, f->FallbackBits);
  EXPECT_EQ((f->CellWidth + 3) & ~3, f->FallbackPitch);
}

TEST_F(FontCreation, AsynchronousCreationFinishesOnALoaderThread) {
  ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
  ASSERT_EQ(0, StartAsyncLoadThreads(2));
  FontCreateParams params{};
  // The last argument 1 asks for asynchronous creation. The handle comes back at once and is valid
  // only after QueryHandleAsyncLoad stops returning 1.
  const int h = CreateFontHandleWithParams(&params, "Face", 20, -1, 2, 1, -1, 0, -1, 1);
  ASSERT_GT(h, 0);
  while (QueryHandleAsyncLoad(h) == 1) std::this_thread::yield();
  EXPECT_EQ(1, IsFontHandleValid(h));
  EXPECT_EQ(20, GetFontSizeSetting(h));
  EXPECT_STREQ("Face", Record(h)->FaceName);

  Gdi.FailCreateFonts = 3;
  // An asynchronous failure still returns a handle. It reads as invalid once loading ends, and its
  // record is gone after the next font creation.
  const int failed = CreateFontHandleWithParams(&params, "Face", 20, -1, 2, 1, -1, 0, -1, 1);
  ASSERT_GT(failed, 0);
  while (QueryHandleAsyncLoad(failed) == 1) std::this_thread::yield();
  EXPECT_EQ(0, IsFontHandleValid(failed));
  EXPECT_EQ(-1, GetFontSizeSetting(failed));
  const int next = MakeFont(16, 0);
  EXPECT_EQ(nullptr, LookUpHandleRecord(failed)) << "the failed font went with the next creation";
  EXPECT_EQ(1, IsFontHandleValid(next));
  StopAsyncLoadThreads();
  TerminateAsyncLoad();
}

using FontSystemLife = FontFixture;

TEST_F(FontSystemLife, StartAndEndOnlyOnce) {
  // The fixture has already started the font system, so starting again gives -1. It ends once;
  // afterwards creation fails and the default handle -2 is invalid.
  EXPECT_EQ(-1, InitializeFontSystem());
  EXPECT_EQ(0, TerminateFontSystem());
  EXPECT_EQ(-1, TerminateFontSystem());
  EXPECT_EQ(-1, CreateFontToHandle(nullptr, -1, -1, -1, -1, -1, 0, -1));
  EXPECT_EQ(0, IsFontHandleValid(-2));
}

TEST_F(FontSystemLife, SettingsGivenBeforeTheStartShapeTheDefaultFont) {
  ASSERT_EQ(0, TerminateFontSystem());
  // Settings given while the system is stopped are stored at once, with thickness 6 and edge 1
  // filled in and charset index -1 kept. At the start the default font is made from them,
  // resolving the charset index to 1.
  ASSERT_EQ(0, ChangeDefaultFontSettings("", 24, -1, 2, -1, -1, 0));
  ASSERT_EQ(0, SetDefaultFontCharSpacing(3));
  EXPECT_EQ(24, FontSystem.Defaults.Size);
  EXPECT_EQ(6, FontSystem.Defaults.Thickness);
  EXPECT_EQ(-1, FontSystem.Defaults.CharSetIndex);
  EXPECT_EQ(1, FontSystem.Defaults.EdgeSize);
  ASSERT_EQ(0, InitializeFontSystem());
  const int h = ReadDefaultFontHandle();
  ASSERT_GT(h, 0);
  EXPECT_EQ(24, GetFontSizeSetting(-2));
  EXPECT_EQ(2, Record(h)->FontType);
  EXPECT_EQ(1, Record(h)->CharSetIndex);
  EXPECT_EQ(3, GetFontCharSpacing(-2));
  EXPECT_EQ(h, ReadDefaultFontHandle()) << "the same settings keep the font";
}

TEST_F(FontSystemLife, ChangedSettingsReplaceTheDefaultFont) {
  const int first = ReadDefaultFontHandle();
  ASSERT_GT(first, 0);
  // The same settings as the current default font keep its handle. Only the size change to 20
  // replaces it, and the old handle is invalid for every query. Spacing set afterwards applies to
  // the new font.
  ASSERT_EQ(0, ChangeDefaultFontSettings(nullptr, 16, 6, 0, -1, 1, 0));
  EXPECT_EQ(first, ReadDefaultFontHandle());
  ASSERT_EQ(0, ChangeDefaultFontSettings(nullptr, 20, 6, 0, -1, 1, 0));
  const int second = ReadDefaultFontHandle();
  EXPECT_NE(first, second);
  EXPECT_EQ(0, IsFontHandleValid(first));
  EXPECT_EQ(-1, GetFontSizeSetting(first));
  EXPECT_EQ(-1, GetFontCharSpacing(first));
  EXPECT_EQ(20, GetFontSizeSetting(-2));
  ASSERT_EQ(0, SetDefaultFontCharSpacing(4));
  EXPECT_EQ(4, GetFontCharSpacing(second));
}

TEST_F(FontSystemLife, DeletedFlagsAreSetWhenTheFontGoes) {
  const int h = MakeFont(16, 0);
  int flag = 7;
  // Registering the flag writes 0 at once. Deleting the font writes 1, and the dead handle refuses
  // a new registration.
  ASSERT_EQ(0, SetFontDeletedFlagPointer(h, &flag));
  EXPECT_EQ(0, flag);
  DeleteHandle(h);
  EXPECT_EQ(1, flag);
  EXPECT_EQ(-1, SetFontDeletedFlagPointer(h, &flag));
}

TEST_F(FontSystemLife, RebuildingKeepsHandlesTheDefaultFontAndHolders) {
  const int def = ReadDefaultFontHandle();
  const int h = MakeFont(16, 0);
  ASSERT_EQ(0, SetFontCharSpacing(5, h));
  int holder = 7;
  ASSERT_EQ(0, SetFontDeletedFlagPointer(h, &holder));
  const int fonts = Gdi.LiveFonts;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each rebuild keeps the handle numbers, the default font, the spacing and the registered flag
    // at 0. It adds no GDI font, and the two live handles stay the default and h.
    ASSERT_EQ(0, RebuildAllFonts());
    EXPECT_EQ(def, ReadDefaultFontHandle());
    EXPECT_EQ(1, IsFontHandleValid(-2));
    EXPECT_EQ(def, ReadDefaultFontHandle()) << "no new default font was made";
    EXPECT_EQ(1, IsFontHandleValid(h));
    EXPECT_EQ(5, GetFontCharSpacing(h));
    EXPECT_EQ(0, holder);
    EXPECT_EQ(fonts, Gdi.LiveFonts) << "no font more per rebuild";
    EXPECT_EQ(2, HandleTypeManagers[kFontHandleType].LiveCount);
  }
  DeleteHandle(h);
  EXPECT_EQ(1, holder) << "the holder is still told";
  DeleteHandle(def);
  EXPECT_EQ(-1, ReadDefaultFontHandle()) << "the default registration went over too";

  // A font that cannot come back raises both.
  ASSERT_EQ(1, IsFontHandleValid(-2));
  const int again = MakeFont(16, 0);
  holder = 7;
  ASSERT_EQ(0, SetFontDeletedFlagPointer(again, &holder));
  Gdi.FailCreateFonts = 100;
  // When no font can be recreated, the rebuild still returns 0. It raises the holder's flag, drops
  // the default registration and leaves no live font handle.
  ASSERT_EQ(0, RebuildAllFonts());
  EXPECT_EQ(1, holder);
  EXPECT_EQ(-1, ReadDefaultFontHandle());
  Gdi.FailCreateFonts = 0;
  EXPECT_EQ(0, HandleTypeManagers[kFontHandleType].LiveCount);
}

TEST_F(FontSystemLife, WithoutDirectDrawTheResetMakesNothing) {
  Gdi.DirectDraw = false;
  // Without DirectDraw the reset returns -1 and deletes nothing. After a restart no default font
  // is made and no font handle is live.
  EXPECT_EQ(-1, ResetFontHandles(0));
  EXPECT_GT(ReadDefaultFontHandle(), 0) << "nothing was deleted either";
  TerminateFontSystem();
  ASSERT_EQ(0, InitializeFontSystem());
  EXPECT_LE(ReadDefaultFontHandle(), 0);
  EXPECT_EQ(0, HandleTypeManagers[kFontHandleType].LiveCount);
  Gdi.DirectDraw = true;
}
