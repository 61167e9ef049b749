// Creation paths of graphics: the edge fill of keyed pictures, transfers in store coordinates, and empty graphics.
#include <cstring>

#include "GraphicsFixture.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {
int waitCalls = 0;
}  // namespace

extern "C" void __real__Z17WaitWhileInactivev();
extern "C" void __wrap__Z17WaitWhileInactivev() {
  ++waitCalls;
  __real__Z17WaitWhileInactivev();
}

namespace {

constexpr std::uint32_t kKey = 0x000000;  // the current transparent colour after a reset: black
constexpr std::uint32_t kRed = 0xC01020;

std::uint32_t StorePixel(int handle, int x, int y) {
  return MemImgPixel32(LookUpGraphicHandle(handle, 0)->SoftImage, x, y);
}

class GraphicCreationTest : public GraphicsFixture {};

TEST_F(GraphicCreationTest, EdgeFillGivesKeyedNeighboursTheOpaqueColourWithNoAlpha) {
  // A 3x3 picture of the key colour with one opaque pixel in the middle.
  std::vector<unsigned char> file = MakeTestBmp(3, 3, [](int x, int y) { return x == 1 && y == 1 ? kRed : kKey; });
  struct Case {
    int edgeFill;
    std::uint32_t side;    // the colour bits of (1, 0), (0, 1), (2, 1) and (1, 2)
    std::uint32_t corner;  // the colour bits of (0, 0)
  } cases[] = {{1, kRed, kKey}, {0, kKey, kKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edgeFill);
    GraphicLoadParams p;
    InitializeGraphicLoadParams(&p);
    p.Create.EdgeFill = c.edgeFill;
    int h = LoadGraphicFromMemoryFile(&p, 0, -1, file.data(), static_cast<int>(file.size()), nullptr, 0, 0, 0, 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(kRed, StorePixel(h, 1, 1) & 0xFFFFFF);
    for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {2, 1}, {1, 2}}) EXPECT_EQ(c.side, StorePixel(h, x, y) & 0xFFFFFF);
    EXPECT_EQ(c.corner, StorePixel(h, 0, 0) & 0xFFFFFF);
    if (c.edgeFill) {
      // The filled copy carries alpha: the picture stays transparent where it was keyed, opaque elsewhere.
      EXPECT_EQ(0u, StorePixel(h, 1, 0) >> 24);
      EXPECT_EQ(0u, StorePixel(h, 0, 0) >> 24);
      EXPECT_EQ(255u, StorePixel(h, 1, 1) >> 24);
    }
    DeleteGraphic(h);
  }
}

TEST_F(GraphicCreationTest, StoreCoordinatesAddressTheWholeSharedStore) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  int whole = CreateEmptyGraphic(&cp, 8, 8, 0, 0, 0);
  ASSERT_GT(whole, 0);
  FillMemImgRaw(&LookUpGraphicHandle(whole, 0)->SoftImage, nullptr, 0);
  int part = DeriveGraphic(4, 4, 4, 4, whole);
  ASSERT_GT(part, 0);
  BaseImage image;
  ASSERT_EQ(0, CreateXRGB8BaseImage(2, 2, &image));
  FillBaseImage(&image, 10, 20, 30, 255);
  const K_RECT rect = {0, 0, 2, 2};

  // Graphic coordinates: (1, 1) of the part is (5, 5) of the store.
  ASSERT_EQ(0, TransferImageToGraphic(&image, 0, part, nullptr, nullptr, nullptr, &rect, 1, 1, 0, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(0x0A141Eu, GraphicPixel(whole, 5, 5) & 0xFFFFFF);
  EXPECT_EQ(0u, GraphicPixel(whole, 1, 1) & 0xFFFFFF);

  // Store coordinates: (1, 1) is (1, 1) of the store, outside the part, and clipped to the store, not the part.
  FillMemImgRaw(&LookUpGraphicHandle(whole, 0)->SoftImage, nullptr, 0);
  ASSERT_EQ(0, TransferImageToGraphic(&image, 0, part, nullptr, nullptr, nullptr, &rect, 1, 1, 0, nullptr, 0, 0, 1, 0));
  EXPECT_EQ(0x0A141Eu, GraphicPixel(whole, 1, 1) & 0xFFFFFF);
  EXPECT_EQ(0x0A141Eu, GraphicPixel(whole, 2, 2) & 0xFFFFFF);
  EXPECT_EQ(0u, GraphicPixel(whole, 5, 5) & 0xFFFFFF);
  ASSERT_EQ(0, TransferImageToGraphic(&image, 0, part, nullptr, nullptr, nullptr, &rect, 7, 7, 0, nullptr, 0, 0, 1, 0));
  EXPECT_EQ(0x0A141Eu, GraphicPixel(whole, 7, 7) & 0xFFFFFF);

  ReleaseBaseImage(&image);
  DeleteGraphic(part);
  DeleteGraphic(whole);
}

TEST_F(GraphicCreationTest, EmptyGraphicsWaitForTheWindowOnlyOffLoaderThreads) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  for (int onLoaderThread : {0, 1}) {
    SCOPED_TRACE(onLoaderThread);
    waitCalls = 0;
    int h = CreateEmptyGraphic(&cp, 4, 4, 0, 0, onLoaderThread);
    ASSERT_GT(h, 0);
    EXPECT_EQ(onLoaderThread ? 0 : 1, waitCalls);
    DeleteGraphic(h);
  }
}

TEST_F(GraphicCreationTest, ShellGraphicsFromBaseImagesAndOfTheScreensSize) {
  // The inactive picture: made at once from a base image, without a restore source.
  BaseImage image;
  ASSERT_EQ(0, CreateXRGB8BaseImage(3, 2, &image));
  FillBaseImage(&image, 10, 20, 30, 255);
  const int picture = CreateGraphicFromBaseImages(&image, nullptr);
  ReleaseBaseImage(&image);
  ASSERT_GT(picture, 0);
  EXPECT_EQ(0x0A141Eu, GraphicPixel(picture, 2, 1));
  EXPECT_EQ(nullptr, LookUpGraphicHandle(picture, 0)->RestoreSource);

  // The copy of the screen under it: an empty 32-bit graphic of the size asked for.
  const int copy = MakeScreenCopyGraphic(640, 480);
  ASSERT_GT(copy, 0);
  int w = 0, h = 0;
  EXPECT_EQ(0, QueryGraphicSize(copy, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
  EXPECT_EQ(32, LookUpGraphicHandle(copy, 0)->SoftImage.Store->Format->BitsPerPixel);
  DeleteGraphic(copy);
  DeleteGraphic(picture);
}

TEST_F(GraphicCreationTest, AFailedEmptyGraphicLeavesNoHandle) {
  GraphicCreateParams cp;
  InitializeGraphicCreateParams(&cp, 32, 0, 0);
  for (int onLoaderThread : {0, 1}) {
    SCOPED_TRACE(onLoaderThread);
    const int live = HandleTypeManagers[kGraphicHandleType].LiveCount;
    EXPECT_EQ(-1, CreateEmptyGraphic(&cp, 0, 4, 0, 0, onLoaderThread));
    EXPECT_EQ(live, HandleTypeManagers[kGraphicHandleType].LiveCount);
  }
}

}  // namespace
