// Masks in software: the mask screen made at the target's size and grown without losing the mask, masked drawing
// and text that change only the pixels the mask lets through (or the others, reversed) on 16- and 32-bit
// screens, nested brackets that copy and write back once, a pending application finished before masking switches,
// a clear, a present or a draw-area change, the request kept across draw-target changes, and the refusals before a
// mask exists.
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvFont.h"
#include "Library/Main/KvMask.h"
#include "ScreenFixture.h"

namespace {

class MaskTest : public ScreenFixture {
 protected:
  // The raw pixel of the primary screen at (x, y), whatever its depth.
  static std::uint32_t RawPixel(int x, int y) {
    // Bytes per pixel come from the row pitch over the width. A 640-wide 32-bit screen has pitch
    // 2560, and 2560 / 640 = 4. A 16-bit screen has 1280 / 640 = 2. Any padding in the pitch only
    // raises the quotient.
    const int bytes = SoftwarePrimaryScreen.Store->Pitch / SoftwarePrimaryScreen.Store->Width >= 4 ? 4 : 2;
    // v starts at zero so that a 2-byte copy leaves its two upper bytes zero, and 16-bit pixels
    // compare against plain values.
    std::uint32_t v = 0;
    std::memcpy(&v, SoftwarePrimaryScreen.Pixels + y * SoftwarePrimaryScreen.Store->Pitch + x * bytes,
                static_cast<std::size_t>(bytes));
    return v;
  }

  // The mask screen requested at the back screen's size, with `columns` (left to right, 640 wide in all) of mask
  // bytes over every row.
  static void MaskColumns(const std::vector<std::pair<int, unsigned char>>& columns) {
    ASSERT_EQ(0, RequestMaskScreen());
    std::vector<unsigned char> row;
    // Each (width, value) pair becomes that many copies of the value, so {{200, 1}, {240, 0},
    // {200, 255}} gives 200 ones, 240 zeros and 200 bytes of 255.
    for (const auto& [width, value] : columns) row.insert(row.end(), static_cast<std::size_t>(width), value);
    // The widths must add up to exactly 640, or the rows written below would not span the mask.
    ASSERT_EQ(640u, row.size());
    // The same row goes to all 480 rows, which makes vertical stripes of mask bytes.
    for (int y = 0; y < 480; ++y) ASSERT_EQ(0, WriteMaskBytes(0, y, 640, 1, row.data()));
  }

  // Graphics up on the back screen with masked drawing on through a mask of these columns.
  void StartMasked(const std::vector<std::pair<int, unsigned char>>& columns, int bits = 32) {
    StartGraphics(bits);
    // The back screen is selected before the request because the mask screen is made at the
    // current target's size.
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_NO_FATAL_FAILURE(MaskColumns(columns));
    // Enabling comes only after the mask bytes exist; the first test shows it is refused before
    // that.
    ASSERT_EQ(0, EnableMaskScreen(1));
  }
};

TEST_F(MaskTest, EnablingBeforeAMaskExistsIsRefusedAndChangesNothing) {
  StartGraphics(32);
  MEMIMG* target = SoftwareDrawTarget;
  // The request flag and the drawing state are separate: the request starts at 1 while
  // MaskDrawingActive stays 0 until enabling succeeds.
  EXPECT_EQ(1, IsMaskScreenInUse()) << "masked drawing is wanted by default";
  EXPECT_EQ(-1, EnableMaskScreen(1));
  EXPECT_EQ(-1, EnableMaskScreen(0));
  EXPECT_EQ(1, IsMaskScreenInUse());
  EXPECT_EQ(0, GraphicsBase.MaskDrawingActive);
  EXPECT_EQ(target, SoftwareDrawTarget);
  EXPECT_EQ(-1, InitializeMaskManager()) << "already up with graphics";
  const unsigned char byte = 1;
  EXPECT_EQ(-1, WriteMaskBytes(0, 0, 1, 1, &byte)) << "no mask buffer yet";
}

TEST_F(MaskTest, MaskedDrawingChangesOnlyThePixelsTheMaskLetsThrough) {
  struct Case {
    int bits;
    int reverse;
  };
  for (const Case c : {Case{32, 0}, Case{32, 1}, Case{16, 0}, Case{16, 1}}) {
    SCOPED_TRACE(testing::Message() << c.bits << "-bit screen, reverse " << c.reverse);
    StartGraphics(c.bits);
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    // What the red fill writes, drawn once without a mask.
    ASSERT_EQ(0, DrawRectangle(0, 0, 1, 1, PackScreenColor(255, 0, 0), 1));
    const std::uint32_t drawn = RawPixel(0, 0);
    ASSERT_NE(0u, drawn);
    FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0);
    // Left: mask byte 1, middle: 0, right: 255.
    ASSERT_NO_FATAL_FAILURE(MaskColumns({{200, 1}, {240, 0}, {200, 255}}));
    SetMaskReverse(c.reverse);
    ASSERT_EQ(0, EnableMaskScreen(1));
    EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
    ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(255, 0, 0), 1));
    // The x values are the first and last columns of each stripe.
    for (const int x : {0, 199, 200, 439, 440, 639}) {
      SCOPED_TRACE(x);
      // Without reverse, only the middle stripe of byte 0 takes the fill. With reverse, only the
      // outer stripes of bytes 1 and 255 take it. For example, x = 199 expects 0 when reverse is 0
      // and the drawn colour when reverse is 1.
      const bool takesDrawing = (x >= 200 && x < 440) == (c.reverse == 0);
      for (const int y : {0, 240, 479}) EXPECT_EQ(takesDrawing ? drawn : 0u, RawPixel(x, y));
    }
    EXPECT_EQ(0, EnableMaskScreen(0));
    EXPECT_EQ(0, GraphicsBase.MaskDrawingActive);
    // Turning masking off sends drawing straight back to the primary screen.
    EXPECT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget);
    // Each round shuts graphics so the next one can start again at its own depth.
    EngineStatus.Initialised = 0;
    TerminateGraphics();
  }
}

TEST_F(MaskTest, TextIsMaskedLikeEveryOtherDraw) {
  // Left half: mask byte 1 (keeps the target), right half: 0 (takes the text).
  ASSERT_NO_FATAL_FAILURE(StartMasked({{320, 1}, {320, 0}}));
  FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0);
  std::string line;
  // 240 W characters are wide enough to cross the middle of the 640-pixel line into the half the
  // mask keeps.
  for (int i = 0; i < 60; ++i) line += "WWWW";
  ASSERT_EQ(0, DrawTextWithDefaultFont(0, 0, line.c_str(), PackScreenColor(255, 255, 255), 0));
  int left = 0, right = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 640; ++x)
      if (ScreenPixel(x, y) != 0) ++(x < 320 ? left : right);
  EXPECT_EQ(0, left) << "text reached pixels the mask keeps";
  EXPECT_GT(right, 0) << "no text where the mask lets it through";
}

TEST_F(MaskTest, NestedBracketsCopyTheTargetOnceAndOnlyTheOutermostEndWritesBack) {
  ASSERT_NO_FATAL_FAILURE(StartMasked({{640, 0}}));
  ASSERT_EQ(&MaskScreen.SoftwareScreen, SoftwareDrawTarget);
  const K_RECT rect{10, 10, 20, 20};
  // The target is blue before the first begin, so reading blue on the mask screen proves the copy
  // happened.
  FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0x0000FF);
  ASSERT_EQ(0, BeginMaskedDraw(&rect));
  EXPECT_EQ(0x0000FFu, MemImgPixel32(MaskScreen.SoftwareScreen, 15, 15) & 0xFFFFFF) << "the target copied in";
  FillMemImgRaw(&MaskScreen.SoftwareScreen, &rect, 0xFF0000);  // the draw
  // The target turns green before the nested begin. A second copy would show green where the red
  // draw should remain.
  FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0x00FF00);
  ASSERT_EQ(0, BeginMaskedDraw(&rect));
  EXPECT_EQ(0xFF0000u, MemImgPixel32(MaskScreen.SoftwareScreen, 15, 15) & 0xFFFFFF) << "a nested begin copied again";
  ASSERT_EQ(0, EndMaskedDraw(&rect));
  // The inner end must leave the target green; only the outer end may write back.
  EXPECT_EQ(0x00FF00u, ScreenPixel(15, 15)) << "an inner end wrote back";
  ASSERT_EQ(0, EndMaskedDraw(&rect));
  EXPECT_EQ(0xFF0000u, ScreenPixel(15, 15));
  // The rectangle is left, top, right, bottom, so columns 9 and 20 fall just outside the 10..19
  // span and keep green.
  EXPECT_EQ(0x00FF00u, ScreenPixel(9, 15)) << "outside the rectangle";
  EXPECT_EQ(0x00FF00u, ScreenPixel(20, 15));
  EXPECT_EQ(0, MaskScreen.Nesting);
}

TEST_F(MaskTest, APendingApplicationIsFinishedBeforeMaskingSwitches) {
  // The left half has mask byte 0 and takes the mask screen's colour; the right half has byte 1
  // and keeps the target.
  ASSERT_NO_FATAL_FAILURE(StartMasked({{320, 0}, {320, 1}}));
  FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0x000000);
  FillMemImgRaw(&MaskScreen.SoftwareScreen, nullptr, 0x123456);
  MarkMaskApplyPending();
  // Disabling runs the pending application first: x = 100 turns 0x123456 and x = 500 stays black.
  ASSERT_EQ(0, EnableMaskScreen(0));
  EXPECT_EQ(0, MaskScreen.PendingApply);
  EXPECT_EQ(0x123456u, ScreenPixel(100, 100)) << "the application put the mask screen through the mask";
  EXPECT_EQ(0x000000u, ScreenPixel(500, 100));
}

TEST_F(MaskTest, AClearAPresentAndADrawAreaChangeFinishAPendingApplicationFirst) {
  struct Case {
    const char* name;
    void (*operation)();
  };
  const Case cases[] = {
      {"clear", [] {
         const K_RECT corner{0, 0, 10, 10};
         ClearDrawTarget(&corner);
       }},
      {"present", [] { PresentFrame(); }},
      {"draw area", [] { SetDrawClipRect(0, 0, 100, 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartMasked({{640, 0}}));
    SetClearColor(0, 0, 0);
    FillMemImgRaw(&SoftwarePrimaryScreen, nullptr, 0x000000);
    FillMemImgRaw(&MaskScreen.SoftwareScreen, nullptr, 0x123456);
    MarkMaskApplyPending();
    c.operation();
    EXPECT_EQ(0, MaskScreen.PendingApply);
    // The application ran over the whole draw area before the operation.
    EXPECT_EQ(0x123456u, ScreenPixel(300, 300));
    EngineStatus.Initialised = 0;
    TerminateGraphics();
  }
}

TEST_F(MaskTest, TheRequestSurvivesADrawTargetChange) {
  ASSERT_NO_FATAL_FAILURE(StartMasked({{640, 0}}));
  // Selecting a target again reapplies the kept request, so the mask screen becomes the draw
  // target once more.
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  EXPECT_EQ(1, IsMaskScreenInUse());
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
  EXPECT_EQ(&MaskScreen.SoftwareScreen, SoftwareDrawTarget);
  ASSERT_EQ(0, EnableMaskScreen(0));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  EXPECT_EQ(0, IsMaskScreenInUse());
  EXPECT_EQ(0, GraphicsBase.MaskDrawingActive);
  EXPECT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget);
}

TEST_F(MaskTest, GrowingKeepsTheOldMaskBytesAndScreenTopLeftAndNeverShrinks) {
  StartGraphics(32);
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  ASSERT_EQ(0, RequestMaskScreen());
  EXPECT_EQ(640, MaskScreen.MaskWidth);
  EXPECT_EQ(480, MaskScreen.MaskHeight);
  // The texture sizes are the next powers of two above the mask: 640 becomes 1024 and 480 becomes
  // 512.
  EXPECT_EQ(1024, MaskScreen.TextureWidth);
  EXPECT_EQ(512, MaskScreen.TextureHeight);
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
  // The 3x2 block fills columns 637 to 639: row 478 gets 1, 2, 3 and row 479 gets 4, 5, 6.
  ASSERT_EQ(0, WriteMaskBytes(637, 478, 3, 2, bytes));
  // Starting at x = 638, a width of 3 would reach column 640, one past the 640-wide mask.
  EXPECT_EQ(-1, WriteMaskBytes(638, 478, 3, 2, bytes)) << "past the mask's right edge";
  FillMemImgRaw(&MaskScreen.SoftwareScreen, nullptr, 0xABCDEF);

  struct Case {
    const char* name;
    int width, height;
    int wantWidth, wantHeight, wantPitch;
  };
  // The cases run in order on the same mask. After the first case grows it to 803x600, a smaller
  // request keeps that size, and a taller one grows only the height to 700.
  const Case cases[] = {
      {"wider and taller", 803, 600, 803, 600, 804},
      {"smaller keeps the size", 320, 240, 803, 600, 804},
      {"taller only", 10, 700, 803, 700, 804},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, CreateMaskScreen(1, c.width, c.height));
    EXPECT_EQ(c.wantWidth, MaskScreen.MaskWidth);
    EXPECT_EQ(c.wantHeight, MaskScreen.MaskHeight);
    // The expected pitch of 804 is one byte more than the 803 width.
    EXPECT_EQ(c.wantPitch, MaskScreen.MaskPitch);
    const unsigned char* b = MaskScreen.MaskBuffer;
    const int pitch = MaskScreen.MaskPitch;
    // The old bytes stay at the same coordinates under the new pitch: 1 and 3 are the ends of row
    // 478, and 6 is the last byte of row 479.
    EXPECT_EQ(1, b[478 * pitch + 637]);
    EXPECT_EQ(3, b[478 * pitch + 639]);
    EXPECT_EQ(6, b[479 * pitch + 639]);
    EXPECT_EQ(0, b[479 * pitch + 640]) << "new area zero";
    // The first byte of the last row lies in the newly added area, so it must be zero.
    EXPECT_EQ(0, b[(c.wantHeight - 1) * pitch]);
    EXPECT_EQ(c.wantWidth, MaskScreen.SoftwareScreen.Width);
    EXPECT_EQ(0xABCDEFu, MemImgPixel32(MaskScreen.SoftwareScreen, 639, 479) & 0xFFFFFF) << "old screen kept";
  }
  // With 0 as its first argument the call returns 0 and leaves the 803 width in place.
  EXPECT_EQ(0, CreateMaskScreen(0, 2000, 2000)) << "create 0 does nothing";
  EXPECT_EQ(803, MaskScreen.MaskWidth);
}

TEST_F(MaskTest, ADeviceRebuildKeepsTheMaskAndShutDownDiscardsEverything) {
  ASSERT_NO_FATAL_FAILURE(StartMasked({{320, 0}, {320, 7}}));
  // Discarding the surfaces keeps the mask bytes (0 left of column 320, 7 from it on) but drops
  // the mask screen.
  ASSERT_EQ(0, DiscardMaskSurfaces());
  ASSERT_NE(nullptr, MaskScreen.MaskBuffer) << "a rebuild would start from an empty mask";
  EXPECT_EQ(0, MaskScreen.MaskBuffer[479 * MaskScreen.MaskPitch + 319]);
  EXPECT_EQ(7, MaskScreen.MaskBuffer[479 * MaskScreen.MaskPitch + 320]);
  EXPECT_EQ(0, MaskScreen.SoftwareScreenMade);
  // While the mask screen is gone, drawing lands directly on the primary screen.
  EXPECT_EQ(&SoftwarePrimaryScreen, SoftwareDrawTarget) << "drawing goes to the target meanwhile";
  EXPECT_EQ(0, DrawRectangle(0, 0, 10, 10, PackScreenColor(255, 0, 0), 1));
  EXPECT_EQ(0xFF0000u, ScreenPixel(5, 5));
  // Recreating the mask screen restores both masked drawing and the mask screen as the target.
  ASSERT_EQ(0, RecreateMaskScreen());
  ASSERT_NE(nullptr, MaskScreen.MaskBuffer);
  EXPECT_EQ(7, MaskScreen.MaskBuffer[479 * MaskScreen.MaskPitch + 320]);
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
  EXPECT_EQ(&MaskScreen.SoftwareScreen, SoftwareDrawTarget);
  EngineStatus.Initialised = 0;
  TerminateGraphics();
  EXPECT_EQ(0, MaskScreen.ManagerUp);
  EXPECT_EQ(nullptr, MaskScreen.MaskBuffer);
  // After graphics end, the manager is down, so a second terminate and a recreate both return -1.
  EXPECT_EQ(-1, TerminateMaskManager());
  EXPECT_EQ(-1, RecreateMaskScreen());
}

}  // namespace
