// Graphic handles, loading from files, memory files and base images (at once and queued), derived graphics,
// the work draw-target cache, restore sources and the built-in restore.
#include "GraphicsFixture.h"
#include "Library/Main/KvASyncLoad.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Platform/Kernel/KFileTest.h"
#include "Platform/Kernel/KKernel.h"

namespace {

// Gives every pixel its own colour from its position: red steps by 0x10 per column, green by 1 per
// row, and blue is always 7. For example, Gradient(5, 3) = 0x600000 + 0x400 + 7 = 0x600407 and
// Gradient(0, 0) = 0x100107. For the 6x4 pictures used here the top byte stays zero.
std::uint32_t Gradient(int x, int y) { return static_cast<std::uint32_t>(0x100000 * (x + 1) + 0x000100 * (y + 1) + 7); }

// Before each test the fixture writes a fresh 6x4 "pic.bmp" in the Gradient pattern, so any test
// may load from it or restore from it.
class GraphicLoadTest : public GraphicsFixture {
 protected:
  void SetUp() override {
    GraphicsFixture::SetUp();
    WriteTestFile("pic.bmp", MakeTestBmp(6, 4, Gradient));
  }

  // Returns load parameters freshly set by InitializeGraphicLoadParams. Every memory-file and
  // base-image load below starts from these.
  GraphicLoadParams Defaults() {
    GraphicLoadParams p;
    InitializeGraphicLoadParams(&p);
    return p;
  }

  // Counts live graphic handles as the handle manager keeps them; a failed load must leave this
  // number unchanged.
  int LoadedCount() { return HandleTypeManagers[kGraphicHandleType].LiveCount; }
};

// Takes one file load through the whole life of a handle: its size, the pixels at both corners,
// the recorded restore source, and then deletion.
TEST_F(GraphicLoadTest, FileLoadSizesPixelsAndRestoreSource) {
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  int w = 0, ht = 0;
  ASSERT_EQ(0, QueryGraphicSize(h, &w, &ht));
  EXPECT_EQ(6, w);
  EXPECT_EQ(4, ht);
  EXPECT_EQ(Gradient(5, 3), GraphicPixel(h, 5, 3));
  EXPECT_EQ(Gradient(0, 0), GraphicPixel(h, 0, 0));
  GraphicHandleRecord* r = LookUpGraphicHandle(h, 0);
  ASSERT_NE(nullptr, r->RestoreSource);
  // The plain picture gives 29; AlphaCompanionFile sees 30 once an "_a" file sits beside it.
  EXPECT_EQ(29, r->Store->FormatIndex);
  EXPECT_EQ(0, DeleteGraphic(h, 0));
  EXPECT_EQ(0, IsGraphicHandleValid(h));
  // A second delete of the same handle fails with -1 instead of acting on the freed record.
  EXPECT_EQ(-1, DeleteGraphic(h, 0));
}

TEST_F(GraphicLoadTest, MissingFileLogsItsFullPathAndLeavesNoHandle) {
  EXPECT_EQ(-1, LoadGraphicFile("nothing.bmp", 0));
  EXPECT_EQ(0, LoadedCount());
  char full[kFilePathCapacity];
  ASSERT_EQ(0, ResolveFullPath("nothing.bmp", full, sizeof(full), nullptr));
  // The log names the resolved full path, not the "nothing.bmp" that was passed, so the expected
  // text is built from ResolveFullPath.
  EXPECT_NE(std::string::npos, ReadLog().find(std::string("画像ファイル ") + full + " がありません"));
}

TEST_F(GraphicLoadTest, AFileThatIsNoImageFailsAsAnUnopenableMovie) {
  WriteTestFile("notes.bmp", std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'});
  // No image reader accepts these five bytes: the load fails, no handle stays, and the log carries
  // the name as passed rather than a full path.
  EXPECT_EQ(-1, LoadGraphicFile("notes.bmp", 0));
  EXPECT_EQ(0, LoadedCount());
  EXPECT_NE(std::string::npos, ReadLog().find("右記のグラフィックファイルのロードに失敗しました：notes.bmp"));
}

TEST_F(GraphicLoadTest, TruncatedFilesFailWithoutHandles) {
  std::vector<unsigned char> bmp = MakeTestBmp(6, 4, Gradient);
  // The cuts range from inside the header to five bytes short of the end; each one must fail with
  // -1 and leave no live handle.
  for (std::size_t cut : {std::size_t{2}, std::size_t{20}, std::size_t{54}, bmp.size() - 5}) {
    SCOPED_TRACE(cut);
    // The cast gives the iterator arithmetic a signed offset.
    std::vector<unsigned char> part(bmp.begin(), bmp.begin() + static_cast<long>(cut));
    GraphicLoadParams p = Defaults();
    // A handle of -1 asks for a new graphic; ReloadWithAnotherSizeFailsAndKeepsTheGraphic passes
    // an existing one instead.
    EXPECT_EQ(-1, LoadGraphicFromMemoryFile(&p, 0, -1, part.data(), static_cast<int>(part.size()), nullptr, 0, 0,
                                            0, 0));
    EXPECT_EQ(0, LoadedCount());
  }
}

TEST_F(GraphicLoadTest, AlphaCompanionFile) {
  // The companion "pic_a.bmp" is black in column 0 and grey elsewhere; its presence alone makes
  // the loaded graphic a 32-bit one with alpha.
  WriteTestFile("pic_a.bmp", MakeTestBmp(6, 4, [](int x, int) { return x == 0 ? 0u : 0x808080u; }));
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  GraphicHandleRecord* r = LookUpGraphicHandle(h, 0);
  EXPECT_EQ(30, r->Store->FormatIndex);  // 32-bit with alpha
  EXPECT_EQ(1, r->SoftImage.Store->HasAlpha);
  DeleteGraphic(h, 0);
}

TEST_F(GraphicLoadTest, ReloadWithAnotherSizeFailsAndKeepsTheGraphic) {
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  std::vector<unsigned char> other = MakeTestBmp(3, 3, [](int, int) { return 0x112233u; });
  GraphicLoadParams p = Defaults();
  // Reloading a 3x3 picture into the 6x4 graphic is refused; the handle stays valid and keeps its
  // old pixels.
  EXPECT_EQ(-1, LoadGraphicFromMemoryFile(&p, 1, h, other.data(), static_cast<int>(other.size()), nullptr, 0, 0, 0,
                                          0));
  EXPECT_EQ(1, IsGraphicHandleValid(h));
  EXPECT_EQ(Gradient(1, 1), GraphicPixel(h, 1, 1));
  std::vector<unsigned char> same = MakeTestBmp(6, 4, [](int, int) { return 0x112233u; });
  // A picture of the same 6x4 size is accepted and replaces the pixels in place, under the same
  // handle.
  EXPECT_EQ(0, LoadGraphicFromMemoryFile(&p, 1, h, same.data(), static_cast<int>(same.size()), nullptr, 0, 0, 0, 0));
  EXPECT_EQ(0x112233u, GraphicPixel(h, 1, 1));
  DeleteGraphic(h, 0);
}

TEST_F(GraphicLoadTest, BaseImagesWithMirrorLeaveTheCallersPixelsAlone) {
  BaseImage image;
  ASSERT_EQ(0, CreateXRGB8BaseImage(4, 2, &image));
  // Source pixel (x, y) gets red x*40, green y*40 and blue 9, so every column differs from the
  // others.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) SetBaseImagePixel(&image, x, y, x * 40, y * 40, 9, 255);
  // Takes a snapshot of the caller's bytes to show that the mirrored load did not flip them in
  // place.
  std::vector<unsigned char> before(image.Pixels, image.Pixels + image.Pitch * 2);
  GraphicLoadParams p = Defaults();
  int h = LoadGraphicFromBaseImage(&p, 0, -1, &image, nullptr, 0, 1, 0, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(before, std::vector<unsigned char>(image.Pixels, image.Pixels + image.Pitch * 2));
  // Graphic (0, 0) takes source (3, 0): red 3*40 = 120 = 0x78, green 0, blue 9.
  EXPECT_EQ(0x780009u, GraphicPixel(h, 0, 0));  // mirrored: the right column first
  // The restore source keeps a private copy of the (mirrored) pixels: the caller's image may go.
  ASSERT_NE(nullptr, LookUpGraphicHandle(h, 0)->RestoreSource);
  // Once the caller's image is freed and the store is wiped, only the restore source's copy can
  // bring the pixels back.
  ReleaseBaseImage(&image);
  MEMIMG& m = LookUpGraphicHandle(h, 0)->Store->Image;
  std::memset(m.Store->Pixels, 0, static_cast<std::size_t>(m.Store->Pitch) * m.Store->Height);
  RestoreAllGraphics();
  EXPECT_EQ(0x780009u, GraphicPixel(h, 0, 0));
  // Graphic (3, 1) takes source (0, 1): red 0, green 40 = 0x28, blue 9.
  EXPECT_EQ(0x002809u, GraphicPixel(h, 3, 1));
  DeleteGraphic(h, 0);
}

TEST_F(GraphicLoadTest, DerivedGraphicsShareOneStoreFreedWithTheLast) {
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  // A 1000x1000 request at (2, 1) is cut to what is left of the 6x4 picture: 6 - 2 = 4 wide and 4
  // - 1 = 3 high.
  int d = DeriveGraphic(2, 1, 1000, 1000, h);
  ASSERT_GT(d, 0);
  int w = 0, ht = 0;
  QueryGraphicSize(d, &w, &ht);
  EXPECT_EQ(4, w);
  EXPECT_EQ(3, ht);
  GraphicHandleRecord* rd = LookUpGraphicHandle(d, 0);
  // The derived graphic shares the parent's store and restore source, and the store's RefCount
  // counts both handles.
  EXPECT_EQ(LookUpGraphicHandle(h, 0)->Store, rd->Store);
  EXPECT_EQ(2, rd->Store->RefCount);
  EXPECT_EQ(LookUpGraphicHandle(h, 0)->RestoreSource, rd->RestoreSource);
  EXPECT_EQ(Gradient(2, 1), GraphicPixel(d, 0, 0));
  struct Refused {
    int x, y, w, h;
  } refused[] = {{6, 0, 1, 1}, {0, 4, 1, 1}, {-1, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, -2}};
  for (const Refused& c : refused) {
    // Packs x, y and w into one trace number; for example, {0, 4, 1, 1} shows as 41.
    SCOPED_TRACE(c.x * 100 + c.y * 10 + c.w);
    EXPECT_EQ(-1, DeriveGraphic(c.x, c.y, c.w, c.h, h));
  }
  EXPECT_EQ(2, LoadedCount());
  DeleteGraphic(h, 0);
  // Deleting the parent only drops the shared store's RefCount to 1. The cell's (1, 1) is the
  // picture's (2 + 1, 1 + 1).
  EXPECT_EQ(Gradient(3, 2), GraphicPixel(d, 1, 1));  // still drawable
  EXPECT_EQ(1, LookUpGraphicHandle(d, 0)->Store->RefCount);
  DeleteGraphic(d, 0);
}

TEST_F(GraphicLoadTest, PartDrawingReturnsTheDrawsResultAndLeavesNoHandle) {
  int h = LoadGraphicFile("pic.bmp", 0);
  // A zero-sized source part returns -1, and the live count staying at 1 shows that the part draw
  // leaves no handle of its own.
  EXPECT_EQ(-1, DrawGraphicPartF(0, 0, 0, 0, 0, 2, h, 0, 0));
  EXPECT_EQ(1, LoadedCount());
  // Until the draw path lands its calls answer -1; the part draw passes that on.
  EXPECT_EQ(DrawGraphicAtF(0, 0, h, 0), DrawGraphicPartF(0, 0, 1, 1, 2, 2, h, 0, 0));
  // The stretched part draw answers just as the stretched whole draw does.
  EXPECT_EQ(DrawGraphicStretchedF(0, 0, 1, 1, h, 0), DrawGraphicPartStretchedF(0, 0, 4, 4, 1, 1, 2, 2, h, 0));
  EXPECT_EQ(1, LoadedCount());
  DeleteGraphic(h, 0);
}

TEST_F(GraphicLoadTest, DeletedFlagTargetsAndDeviceLossMarks) {
  int a = LoadGraphicFile("pic.bmp", 0);
  int b = LoadGraphicFile("pic.bmp", 0);
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int empty = CreateEmptyGraphic(&cp, 4, 4, 0, 0, 0);
  int flag = 7;
  // Installing the target sets the flag to 0 at once; deletion later sets it to 1.
  ASSERT_EQ(0, SetGraphicDeletedFlagTarget(a, &flag));
  EXPECT_EQ(0, flag);
  // Both 5 and 1 mark a graphic, one loaded and one empty.
  ASSERT_EQ(0, SetGraphicDeleteOnDeviceLoss(a, 5));
  ASSERT_EQ(0, SetGraphicDeleteOnDeviceLoss(empty, 1));
  // Deletes only the marked graphics: a and empty go, b stays, and a's flag target then reads 1.
  EXPECT_EQ(0, DeleteGraphicsMarkedForDeviceLoss());
  EXPECT_EQ(1, flag);
  EXPECT_EQ(0, IsGraphicHandleValid(a));
  EXPECT_EQ(0, IsGraphicHandleValid(empty));
  EXPECT_EQ(1, IsGraphicHandleValid(b));
  // The handle is gone, so no flag target can be set on it any more.
  EXPECT_EQ(-1, SetGraphicDeletedFlagTarget(a, &flag));
  DeleteGraphic(b, 0);
}

TEST_F(GraphicLoadTest, QueryRefusalsAndScreenValues) {
  int w = -9, h = -9;
  // The front and back screen pseudo-handles report the 640x480 screen. A null out-pointer is
  // skipped rather than written.
  EXPECT_EQ(0, QueryGraphicSize(kDrawTargetFrontScreen, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(0, QueryGraphicSize(kDrawTargetBackScreen, nullptr, &h));
  EXPECT_EQ(480, h);
  w = h = -9;
  // Each rejected handle leaves the outputs untouched (w stays -9) and looks up to null.
  for (int bad : {-1, -3, 0, 12345, (2 << 26) | 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, QueryGraphicSize(bad, &w, &h));
    EXPECT_EQ(-9, w);
    EXPECT_EQ(nullptr, LookUpGraphicHandle(bad, 1));
  }
}

TEST_F(GraphicLoadTest, WorkDrawTargetCache) {
  // A 300x200 request of kind 0 in slot 0 yields a 512x512 graphic.
  int a = GetWorkRenderTargetGraphic(0, 300, 200, 0);
  ASSERT_GT(a, 0);
  int w = 0, h = 0;
  QueryGraphicSize(a, &w, &h);
  EXPECT_EQ(512, w);
  EXPECT_EQ(512, h);
  // A 257x512 request fits the cached 512x512 entry, so the same handle comes back; the other slot
  // keeps its own entry.
  EXPECT_EQ(a, GetWorkRenderTargetGraphic(0, 257, 512, 0));
  int other = GetWorkRenderTargetGraphic(0, 257, 512, 1);
  EXPECT_NE(a, other);
  // Kind 1 asked for 1x0 gives a graphic that is 1 wide.
  EXPECT_EQ(1, LookUpGraphicHandle(GetWorkRenderTargetGraphic(1, 1, 0, 0), 0)->Width);
  struct Case {
    int kind, w, h, slot;
  } refused[] = {{2, 4, 4, 0}, {-1, 4, 4, 0}, {0, 4, 4, 2}, {0, 4, 4, -1}, {0, 32769, 1, 0}};
  for (const Case& c : refused) {
    // The trace key is kind*10 + slot; for example, {0, 4, 4, 2} shows as 2.
    SCOPED_TRACE(c.kind * 10 + c.slot);
    EXPECT_EQ(-1, GetWorkRenderTargetGraphic(c.kind, c.w, c.h, c.slot));
  }
  // Deleting a cached graphic leaves its cache entry stale, so the next request with the same key
  // must make a fresh handle.
  DeleteGraphic(a, 0);
  int again = GetWorkRenderTargetGraphic(0, 300, 200, 0);  // a stale entry is made again
  EXPECT_GT(again, 0);
  EXPECT_NE(a, again);
}

TEST_F(GraphicLoadTest, TransferClipsTheSourceRectangleToTheImage) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int g = CreateEmptyGraphic(&cp, 8, 8, 0, 0, 0);
  // Zeroes the 8x8 graphic's pixels so that anything not copied reads 0.
  FillMemImgRaw(&LookUpGraphicHandle(g, 0)->SoftImage, nullptr, 0);
  BaseImage image;
  ASSERT_EQ(0, CreateXRGB8BaseImage(4, 4, &image));
  FillBaseImage(&image, 10, 20, 30, 255);
  // The rectangle reaches far past the 4x4 image. It is clipped to (2, 2)-(4, 4), and that 2x2
  // block is copied to the graphic's (0, 0)-(1, 1).
  K_RECT rect = {2, 2, 100, 100};
  EXPECT_EQ(0, TransferImageToGraphic(&image, 0, g, nullptr, nullptr, nullptr, &rect, 0, 0, 0, nullptr, 0, 0, 0, 0));
  // The fill colour 10, 20, 30 reads back as 0x0A141E.
  EXPECT_EQ(0x0A141Eu, GraphicPixel(g, 1, 1));
  EXPECT_EQ(0u, GraphicPixel(g, 2, 2));  // beyond the image's 2x2 rest nothing was read
  K_RECT outside = {10, 10, 20, 20};
  // A rectangle lying wholly outside the image still returns 0.
  EXPECT_EQ(0, TransferImageToGraphic(&image, 0, g, nullptr, nullptr, nullptr, &outside, 0, 0, 0, nullptr, 0, 0, 0, 0));
  ReleaseBaseImage(&image);
  DeleteGraphic(g, 0);
}

TEST_F(GraphicLoadTest, CreateGraphicImageReplacesAStoreWithoutLeakingIt) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int g = CreateEmptyGraphic(&cp, 8, 8, 0, 0, 0);
  // Recreating the image of an existing graphic at 16x4 swaps its store, and the width follows the
  // new size.
  ASSERT_EQ(0, CreateGraphicImage(&cp, g, 16, 4, 0, 0, 0, 0, -1, 0));
  EXPECT_EQ(16, LookUpGraphicHandle(g, 0)->Width);
  DeleteGraphic(g, 0);  // the fixture's leak check covers the replaced store
}

TEST_F(GraphicLoadTest, BitmapsAreReadThroughGetObject) {
  K_BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(K_BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 3;
  // The negative height makes the DIB top-down, so row 0 comes first in memory.
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  K_HBITMAP bitmap = K_CreateDIBSection(nullptr, &info, K_DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(nullptr, bitmap);
  // Each row is 3 pixels of 4 bytes, so index 4 is row 1, column 1.
  static_cast<std::uint32_t*>(bits)[4] = 0x00445566;  // (1, 1)
  PixelFormatInfo format;
  InitXRGB8PixelFormat(&format);
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int g = CreateEmptyGraphic(&cp, 3, 2, 0, 0, 0);
  EXPECT_EQ(0, TransferImageToWholeGraphic(&format, bitmap, nullptr, 1, nullptr, nullptr, 0, 0, g, 0, 0));
  EXPECT_EQ(0x445566u, GraphicPixel(g, 1, 1));
  K_BITMAP described;
  // A 4-byte buffer is too small for the description and gets 0; so does a pointer that is no GDI
  // object.
  EXPECT_EQ(0, K_GetObjectA(bitmap, 4, &described));
  EXPECT_EQ(0, K_GetObjectA(reinterpret_cast<K_HGDIOBJ>(&described), sizeof(described), &described));
  K_DeleteObject(bitmap);
  DeleteGraphic(g, 0);
}

// ---- Restore ---------------------------------------------------------------------------------------------------

TEST_F(GraphicLoadTest, RestoreRefillsEveryGraphicFromOneLoadPerFile) {
  int h = LoadGraphicFile("pic.bmp", 0);
  std::vector<int> cells;
  // Makes four 2x2 cells at (0..3, 1), all on the picture's shared store.
  for (int i = 0; i < 4; ++i) cells.push_back(DeriveGraphic(i, 1, 2, 2, h));
  std::vector<unsigned char> file = MakeTestBmp(6, 4, Gradient);
  GraphicLoadParams p = Defaults();
  int fromMemory = LoadGraphicFromMemoryFile(&p, 0, -1, file.data(), static_cast<int>(file.size()), nullptr, 0, 0,
                                             0, 0);
  ASSERT_GT(fromMemory, 0);
  std::fill(file.begin(), file.end(), 0);  // the graphic keeps a private copy
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int empty = CreateEmptyGraphic(&cp, 4, 4, 0, 0, 0);
  // An empty graphic has no restore source, so the restore must leave it as wiped.
  ASSERT_EQ(nullptr, LookUpGraphicHandle(empty, 0)->RestoreSource);

  // Wipe every store, then restore.
  for (int g : {h, fromMemory, empty}) {
    // Wipes each store by zeroing pitch times height bytes; the cells share h's store and are
    // wiped with it.
    MEMIMG& m = LookUpGraphicHandle(g, 0)->Store->Image;
    std::memset(m.Store->Pixels, 0, static_cast<std::size_t>(m.Store->Pitch) * m.Store->Height);
  }
  char full[kFilePathCapacity];
  ASSERT_EQ(0, ResolveFullPath("pic.bmp", full, sizeof(full), nullptr));
  // Sets the counters to zero so that only the restore's own file opens are counted.
  KResetFileCounters();
  RestoreAllGraphics();
  const int opens = KGetCreateFileCount(full);
  EXPECT_EQ(Gradient(5, 3), GraphicPixel(h, 5, 3));
  // cells[2] starts at (2, 1), so its (1, 1) is the picture's (3, 2).
  EXPECT_EQ(Gradient(3, 2), GraphicPixel(cells[2], 1, 1));
  // This graphic comes back from its private copy of the memory file, since the caller's buffer
  // has been zeroed.
  EXPECT_EQ(Gradient(4, 0), GraphicPixel(fromMemory, 4, 0));
  EXPECT_EQ(0u, GraphicPixel(empty, 1, 1));
  const std::string log = ReadLog();
  EXPECT_NE(std::string::npos, log.find("グラフィックを復帰します"));
  EXPECT_NE(std::string::npos, log.find("グラフィックの復帰が完了しました"));
  // One load of the picture for the five graphics cut from it.
  EXPECT_EQ(1, opens);
  for (int c : cells) DeleteGraphic(c, 0);
  DeleteGraphic(h, 0);
  DeleteGraphic(fromMemory, 0);
  DeleteGraphic(empty, 0);
}

TEST_F(GraphicLoadTest, RestoreSkipsAGraphicWhoseFileShrank) {
  int h = LoadGraphicFile("pic.bmp", 0);
  int cell = DeriveGraphic(4, 2, 2, 2, h);
  // The file on disk is now 3x3, smaller than the stored 6x4 graphic, so the reload cannot fill
  // it.
  WriteTestFile("pic.bmp", MakeTestBmp(3, 3, [](int, int) { return 0x010101u; }));
  RestoreAllGraphics();
  EXPECT_EQ(Gradient(4, 2), GraphicPixel(cell, 0, 0));  // untouched
  EXPECT_NE(std::string::npos, ReadLog().find("がロードできませんでした"));
  DeleteGraphic(cell, 0);
  DeleteGraphic(h, 0);
}

TEST_F(GraphicLoadTest, RestoreCallbackInstallation) {
  // Static so that the captureless lambda, which converts to a plain function pointer, can still
  // count its calls.
  static int calls = 0;
  EXPECT_EQ(0, SetGraphicRestoreCallback([] { ++calls; }));
  EXPECT_EQ(1, HasGraphicRestoreCallback());
  GraphicsBase.RestoreFunction();
  EXPECT_EQ(1, calls);
  // Clearing the callback puts RestoreAllGraphics back rather than leaving none; only nulling the
  // field makes HasGraphicRestoreCallback answer 0.
  EXPECT_EQ(0, SetGraphicRestoreCallback(nullptr));
  EXPECT_EQ(&RestoreAllGraphics, GraphicsBase.RestoreFunction);
  GraphicsBase.RestoreFunction = nullptr;
  EXPECT_EQ(0, HasGraphicRestoreCallback());
}

TEST_F(GraphicLoadTest, CreationParameterInitialisers) {
  GraphicCreateParams p;
  // For 16-bit depth with alpha, the transparent colour defaults to 0xFF00FF, with a managed pool,
  // mip setting 1 and no draw target.
  InitializeGraphicCreateParams(&p, 16, 1, 0);
  EXPECT_EQ(0xFF00FF, p.TransparentColor);
  EXPECT_EQ(16, p.ColorBitDepth);
  EXPECT_EQ(1, p.AlphaChannel);
  EXPECT_EQ(1, p.ManagedPool);
  EXPECT_EQ(1, p.MipSetting);
  EXPECT_EQ(1, p.Initialized);
  EXPECT_EQ(0, p.DrawTarget);
  // The draw-target initialiser turns the draw target and its alpha on and the managed pool off.
  InitializeRenderTargetCreateParams(&p, 32, 1);
  EXPECT_EQ(1, p.DrawTarget);
  EXPECT_EQ(1, p.DrawTargetAlpha);
  EXPECT_EQ(0, p.ManagedPool);
  int pair[2] = {5, 5};
  // Returns its own argument and zeroes both entries.
  EXPECT_EQ(pair, CopyLoadSettingPair(pair));
  EXPECT_EQ(0, pair[0] | pair[1]);
}

// ---- Queued loads ----------------------------------------------------------------------------------------------

class GraphicAsyncLoadTest : public GraphicLoadTest {
 protected:
  // Async loading is set up for the calling thread and switched on, but no loader thread runs yet.
  void SetUp() override {
    GraphicLoadTest::SetUp();
    ASSERT_EQ(0, InitializeAsyncLoad(K_GetCurrentThreadId()));
    EnableAsyncLoading(1);
  }
  void TearDown() override {
    // Stops the threads only if WaitForLoad started them; TerminateAsyncLoad runs in every case.
    if (started_) StopAsyncLoadThreads();
    TerminateAsyncLoad();
    GraphicLoadTest::TearDown();
  }
  // The loader threads start only here, so that everything queued before is seen still loading. Serves them
  // until the handle has no pending load.
  void WaitForLoad(int handle) {
    if (!started_) {
      // Starts two loader threads, once per test.
      ASSERT_EQ(0, StartAsyncLoadThreads(2));
      started_ = true;
    }
    while (QueryHandleAsyncLoad(handle) == 1) ServiceMainThreadRequests();
  }
  // Records whether WaitForLoad has started the loader threads.
  bool started_ = false;
};

TEST_F(GraphicAsyncLoadTest, QueuedLoadsReturnAtOnceAndAreRefusedUntilLoaded) {
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  int w = -1, ht = -1;
  // Until it is loaded, the graphic reports 0x0 and is not yet valid.
  EXPECT_EQ(0, QueryGraphicSize(h, &w, &ht));
  EXPECT_EQ(0, w);
  EXPECT_EQ(0, ht);
  EXPECT_EQ(0, IsGraphicHandleValid(h));
  // Deriving and setting a flag target are refused on a pending load, while a device-loss mark is
  // accepted.
  EXPECT_EQ(-1, DeriveGraphic(0, 0, 1, 1, h));
  EXPECT_EQ(-1, SetGraphicDeletedFlagTarget(h, nullptr));
  EXPECT_EQ(0, SetGraphicDeleteOnDeviceLoss(h, 0));

  BaseImage image;
  ASSERT_EQ(0, CreateXRGB8BaseImage(2, 2, &image));
  FillBaseImage(&image, 1, 2, 3, 255);
  GraphicLoadParams p = Defaults();
  // A second load path queued in the same way, this time from a caller's base image.
  int fromImage = LoadGraphicFromBaseImage(&p, 0, -1, &image, nullptr, 0, 1, 1, 0);
  ASSERT_GT(fromImage, 0);
  GraphicCreateParams cp;
  InitializeRenderTargetCreateParams(&cp, 32, 0);
  // Empty graphics are queued too.
  int empty = CreateEmptyGraphic(&cp, 5, 5, 0, 1, 0);
  ASSERT_GT(empty, 0);
  int missing = LoadGraphicFile("nothing.bmp", 0);
  ASSERT_GT(missing, 0);  // known to fail only when it has run

  // The loads run only from here; each wait services main-thread requests until that handle has
  // nothing pending.
  WaitForLoad(h);
  WaitForLoad(fromImage);
  WaitForLoad(empty);
  WaitForLoad(missing);
  EXPECT_EQ(1, IsGraphicHandleValid(h));
  QueryGraphicSize(h, &w, &ht);
  EXPECT_EQ(6, w);
  EXPECT_EQ(Gradient(2, 3), GraphicPixel(h, 2, 3));
  EXPECT_EQ(0x010203u, GraphicPixel(fromImage, 1, 1));
  EXPECT_EQ(1, IsGraphicHandleValid(empty));
  // The missing file fails only inside the loader: its handle ends invalid, and the log says the
  // file is absent.
  EXPECT_EQ(0, IsGraphicHandleValid(missing));
  EXPECT_NE(std::string::npos, ReadLog().find("がありません"));
  ReleaseBaseImage(&image);
  DeleteGraphic(h, 0);
  DeleteGraphic(fromImage, 0);
  DeleteGraphic(empty, 0);
}

TEST_F(GraphicAsyncLoadTest, DeletingAQueuedLoadCancelsIt) {
  // No loader thread is ever started here, so the load is still queued when the graphic is
  // deleted.
  int h = LoadGraphicFile("pic.bmp", 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(0, DeleteGraphic(h, 0));
  // The delete drops the queued job and frees the handle.
  EXPECT_EQ(0, GetQueuedAsyncLoadCount());
  EXPECT_EQ(0, LoadedCount());
}

}  // namespace
