// Masks on every renderer and screen depth (the software mask screen under `none`, the device's under `fixed` and
// `shaders`, on 16- and 32-bit screens): a box, a picture and a text drawn through a patterned mask change exactly
// the pixels the mask lets through (reversed: the others) and leave the rest as they were; nested brackets copy
// the target once and write back once; an end without its begin does nothing; a grown mask keeps its bytes and
// masks as before; a larger draw target rebuilds the mask screen at its size; a clear is never masked, and a
// pending application is finished before it; the fatal ends when the device lacks a mask format. The device holds
// consecutive masked draws for one write-back: their pixels are those of draws written back one by one, and every
// point that reads or changes the target (or the mask) writes the held drawing back before it.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvFont.h"
#include "Library/Main/KvGraphicFilter.h"
#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvMask.h"
#include "Platform/Graphics/KD3D9MaskCopy.h"
#include "MaskedTargetPixels.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

struct MaskConfig {
  K_D3D9Profile profile;
  int bits;
};

// The mask byte at (x, y): blocks of 0, 1 and 200 that change every few pixels in both directions.
unsigned char MaskByteAt(int x, int y) {
  const int k = (x / 7 + y / 3) % 3;
  return k == 0 ? 0 : (k == 1 ? 1 : 200);
}

class DeviceMaskCasesTest : public ScreenFixture, public ::testing::WithParamInterface<MaskConfig> {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    K_TestD3D9SetProfile(GetParam().profile);
  }
  void TearDown() override {
    K_TestD3D9SetJournal(false);
    K_D3D9SetPipelineFastPaths(true);
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount()) << "a device object outlived shut-down";
    K_TestD3D9Reset();
  }
  bool OnDevice() const { return GetParam().profile != K_D3D9Profile::None; }

  // Graphics up on the back screen, the mask screen requested with the pattern over the whole screen, off.
  void StartWithMask() {
    StartGraphics(GetParam().bits);
    ASSERT_EQ(OnDevice() ? 1 : 0, IsHardwareRendering());
    ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
    ASSERT_NO_FATAL_FAILURE(RequestPatternedMask(MaskByteAt));
  }

  // The raw pixels of the rectangle of a target (the screen, or a draw-target graphic), row after row.
  std::vector<std::uint32_t> RawPixels(const K_RECT& r, int target = kDrawTargetBackScreen) const {
    return ReadTargetPixels(OnDevice(), r, target);
  }

  void Clear(int r, int g, int b) {
    SetClearColor(r, g, b);
    ASSERT_EQ(0, ClearDrawTarget(nullptr));
  }

  // Every pixel of `rect`: where the mask lets drawing through, as drawn unmasked; elsewhere the background.
  void ExpectMasked(const K_RECT& rect, const std::vector<std::uint32_t>& background,
                    const std::vector<std::uint32_t>& unmasked, const std::vector<std::uint32_t>& masked, int reverse) {
    ASSERT_EQ(background.size(), masked.size());
    ASSERT_EQ(unmasked.size(), masked.size());
    int wrong = 0, changed = 0;
    const int w = rect.right - rect.left;
    for (std::size_t i = 0; i < masked.size(); ++i) {
      const int x = rect.left + static_cast<int>(i) % w, y = rect.top + static_cast<int>(i) / w;
      const bool through = (MaskByteAt(x, y) == 0) == (reverse == 0);
      const std::uint32_t want = through ? unmasked[i] : background[i];
      changed += unmasked[i] != background[i] ? 1 : 0;
      if (want != masked[i] && ++wrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " mask " << int(MaskByteAt(x, y)) << ": " << std::hex
                      << masked[i] << " instead of " << want;
    }
    EXPECT_EQ(0, wrong);
    EXPECT_GT(changed, 50) << "the draw changed too little to show the mask";
  }

  // Counts journal entries starting with `call`.
  static int Count(const std::vector<std::string>& journal, const char* call) {
    int n = 0;
    for (const std::string& e : journal) n += e.rfind(call, 0) == 0 ? 1 : 0;
    return n;
  }

  // The write-back's draw: one strip of two triangles of 36-byte vertices (the draws of the tests are lists).
  static bool IsWriteBack(const std::string& e) {
    const std::string tail = ", 36)";
    return e.rfind("DrawPrimitiveUP(5, 2, ", 0) == 0 && e.size() > tail.size() &&
           e.compare(e.size() - tail.size(), tail.size(), tail) == 0;
  }
  static int WriteBacks(const std::vector<std::string>& journal) {
    int n = 0;
    for (const std::string& e : journal) n += IsWriteBack(e) ? 1 : 0;
    return n;
  }

  // Runs an operation with the journal on: it writes back once, and before its own first device call named
  // `call` ("" for none to order against).
  static void ExpectOneWriteBackBefore(const char* call, const std::function<int()>& run) {
    K_TestD3D9TakeJournal();
    K_TestD3D9SetJournal(true);
    ASSERT_EQ(0, run());
    K_TestD3D9SetJournal(false);
    const std::vector<std::string> calls = K_TestD3D9TakeJournal();
    std::size_t back = calls.size(), own = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (IsWriteBack(calls[i]) && back == calls.size()) back = i;
      if (*call != 0 && calls[i].rfind(call, 0) == 0 && own == calls.size()) own = i;
    }
    EXPECT_EQ(1, WriteBacks(calls));
    if (*call != 0) {
      EXPECT_LT(own, calls.size()) << "the operation made no " << call << " call";
      EXPECT_LT(back, own) << "the write-back came after the operation's " << call;
    }
  }
};

// A 64x24 picture of many colours; with `alpha`, its alpha runs from 0 on the left to 252 on the right.
int PictureGraphic(bool alpha = false) {
  BaseImage image{};
  EXPECT_EQ(0, alpha ? CreateARGB8BaseImage(64, 24, &image) : CreateXRGB8BaseImage(64, 24, &image));
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 64; ++x) {
      const std::uint32_t a = alpha ? static_cast<std::uint32_t>(x * 4) : 0xFFu;
      const std::uint32_t v = a << 24 | static_cast<std::uint32_t>(x * 4) << 16 |
                              static_cast<std::uint32_t>(y * 10) << 8 | static_cast<std::uint32_t>(255 - x * 3);
      std::memcpy(image.Pixels + y * image.Pitch + x * 4, &v, 4);
    }
  GraphicLoadParams params;
  InitializeGraphicLoadParams(&params);
  const int g = LoadGraphicFromBaseImage(&params, 0, -1, &image, nullptr, 0, 0, 0, 0);
  ReleaseBaseImage(&image);
  return g;
}

TEST_P(DeviceMaskCasesTest, ABoxAPictureAndATextChangeOnlyThePixelsTheMaskLetsThrough) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const int picture = PictureGraphic();
  ASSERT_GT(picture, 0);
  std::string text;
  for (int i = 0; i < 12; ++i) text += "WMW#";
  struct Case {
    const char* name;
    K_RECT rect;
    std::function<int()> draw;
  };
  const Case cases[] = {
      {"box", {20, 10, 220, 40}, [] { return DrawRectangle(20, 10, 220, 40, PackScreenColor(255, 128, 0), 1); }},
      {"picture", {100, 5, 164, 29}, [&] { return DrawGraphicAt(100, 5, picture, 0); }},
      {"text", {0, 0, 400, 32},
       [&] { return DrawTextWithDefaultFont(0, 2, text.c_str(), PackScreenColor(255, 255, 255), 0); }},
  };
  for (const Case& c : cases)
    for (const int reverse : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reverse " << reverse);
      ASSERT_EQ(0, EnableMaskScreen(0));
      ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
      const std::vector<std::uint32_t> background = RawPixels(c.rect);
      ASSERT_EQ(0, c.draw());
      const std::vector<std::uint32_t> unmasked = RawPixels(c.rect);
      ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
      SetMaskReverse(reverse);
      ASSERT_EQ(0, EnableMaskScreen(1));
      ASSERT_EQ(1, GraphicsBase.MaskDrawingActive);
      ASSERT_EQ(0, c.draw());
      ASSERT_EQ(0, EnableMaskScreen(0));
      ASSERT_NO_FATAL_FAILURE(ExpectMasked(c.rect, background, unmasked, RawPixels(c.rect), reverse));
    }
}

// A journal entry as the state it sets ("SetRenderState(27", "SetTexture(1", "SetFVF") and the value it sends;
// false for calls that set no state of a draw (the render target and viewport of the bracket, draws, copies).
bool StateSend(const std::string& e, std::string* key, std::string* value) {
  static const char* const kinds[] = {"SetRenderState(", "SetTextureStageState(", "SetSamplerState(", "SetTexture(",
                                      "SetPixelShader(", "SetVertexShader(", "SetFVF("};
  bool known = false;
  for (const char* k : kinds) known = known || e.rfind(k, 0) == 0;
  if (!known || e.back() != ')') return false;
  const std::size_t open = e.find('('), comma = e.rfind(", ");
  if (comma == std::string::npos || comma < open) {
    *key = e.substr(0, open);
    *value = e.substr(open + 1, e.size() - open - 2);
  } else {
    *key = e.substr(0, comma);
    *value = e.substr(comma + 2, e.size() - comma - 3);
  }
  return true;
}

TEST_P(DeviceMaskCasesTest, AWriteBackSendsOnlyTheStatesItChangesAndTheNextDrawPutsBackOnlyThose) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const int sprite = PictureGraphic(true), picture = PictureGraphic();
  ASSERT_GT(sprite, 0);
  ASSERT_GT(picture, 0);
  // Each draw twice: a half-transparent sprite (alpha test and blending), an opaque picture, a box; then the sprite
  // again after the box. The second of two alike draws needs nothing the first had not set. Every draw is followed
  // by a point that reads the target, so that each is written back on its own.
  auto draws = [&] {
    for (int i = 0; i < 2; ++i) {
      SetDrawBlending(1, 160);
      ASSERT_EQ(0, DrawGraphicAt(10 + 30 * i, 10, sprite, 1));
      FinishDeferredMaskDrawing();
    }
    SetDrawBlending(0, 255);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, DrawGraphicAt(40, 20 + 4 * i, picture, 0));
      FinishDeferredMaskDrawing();
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(0, DrawRectangle(30 + 9 * i, 0, 90, 12, PackScreenColor(0, 200, 90), 1));
      FinishDeferredMaskDrawing();
    }
    SetDrawBlending(1, 160);
    ASSERT_EQ(0, DrawGraphicAt(60, 5, sprite, 1));
    FinishDeferredMaskDrawing();
    SetDrawBlending(0, 255);
  };
  const K_RECT rect{0, 0, 140, 50};
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_NO_FATAL_FAILURE(draws());
  const std::vector<std::uint32_t> unmasked = RawPixels(rect);
  // With a mask that lets everything through, the masked draws give the same pixels.
  const std::vector<unsigned char> open(640 * 480, 0);
  ASSERT_EQ(0, WriteMaskBytes(0, 0, 640, 480, open.data()));
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_EQ(0, EnableMaskScreen(1));
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  ASSERT_NO_FATAL_FAILURE(draws());
  K_TestD3D9SetJournal(false);
  char toMask[64];
  std::snprintf(toMask, sizeof toMask, "SetRenderTarget(0, %p)", static_cast<void*>(MaskScreen.ScreenSurface));
  ASSERT_EQ(0, EnableMaskScreen(0));
  EXPECT_EQ(unmasked, RawPixels(rect)) << "the masked draws differ from the unmasked ones";
  if (!OnDevice()) return;
  const std::vector<std::string> journal = K_TestD3D9TakeJournal();
  ASSERT_EQ(7, WriteBacks(journal));
  // A write-back sends no state with the value the device holds, and neither does the second of two alike draws
  // after it, which sends only states that the write-back between them had changed.
  std::map<std::string, std::string> held;
  std::set<std::string> changed;  // by the last write-back
  int writeBacks = 0;
  bool inWriteBack = false, putBack = false;
  for (const std::string& e : journal) {
    if (e.rfind("SetRenderTarget(0, ", 0) == 0) {
      inWriteBack = e != toMask;
      if (inWriteBack) changed.clear();
      continue;
    }
    if (IsWriteBack(e)) {
      ++writeBacks;
      inWriteBack = false;
      // The draws 1, 3 and 5 (from 0) repeat the one before them.
      putBack = writeBacks == 1 || writeBacks == 3 || writeBacks == 5;
      continue;
    }
    if (e.rfind("DrawPrimitiveUP(", 0) == 0) putBack = false;  // the draw's own
    std::string key, value;
    if (!StateSend(e, &key, &value)) continue;
    const auto it = held.find(key);
    if ((inWriteBack || putBack) && it != held.end() && it->second == value) ADD_FAILURE() << "sent unchanged: " << e;
    if (inWriteBack) changed.insert(key);
    if (putBack && changed.count(key) == 0)
      ADD_FAILURE() << "a draw sent a state that the write-back before it left alone: " << e;
    held[key] = value;
  }
}

TEST_P(DeviceMaskCasesTest, TheDevicesMaskCopyKernelGivesThePixelsOfItsGeneralPath) {
  if (!OnDevice()) GTEST_SKIP() << "the kernel is the device's";
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const int picture = PictureGraphic(true);
  ASSERT_GT(picture, 0);
  struct Case {
    const char* name;
    K_RECT area;  // the draw area
    int reverse;
  };
  const Case cases[] = {
      {"whole screen", {0, 0, 640, 480}, 0},
      {"whole screen, reversed", {0, 0, 640, 480}, 1},
      {"a draw area off the corner", {13, 7, 301, 222}, 0},
      {"a draw area at the far corner, reversed", {500, 401, 640, 480}, 1},
  };
  const K_RECT all{0, 0, 640, 480};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> pixels[2];
    for (const bool kernels : {true, false}) {
      K_D3D9SetPipelineFastPaths(kernels);
      ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
      ASSERT_EQ(0, SetDrawClipRect(c.area.left, c.area.top, c.area.right, c.area.bottom));
      SetMaskReverse(c.reverse);
      const unsigned long long before = K_D3D9MaskCopyDraws();
      ASSERT_EQ(0, EnableMaskScreen(1));
      ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(255, 128, 0), 1));
      SetDrawBlending(1, 200);
      for (int i = 0; i < 12; ++i) ASSERT_EQ(0, DrawGraphicAt(i * 53 - 20, i * 39 - 10, picture, 1));
      SetDrawBlending(0, 255);
      ASSERT_EQ(0, EnableMaskScreen(0));
      if (kernels) {
        EXPECT_GT(K_D3D9MaskCopyDraws(), before) << "no write-back took the kernel";
      } else {
        EXPECT_EQ(before, K_D3D9MaskCopyDraws()) << "the kernel ran with the kernels off";
      }
      ASSERT_EQ(0, SetDrawClipRect(0, 0, 640, 480));
      pixels[kernels ? 0 : 1] = RawPixels(all);
    }
    K_D3D9SetPipelineFastPaths(true);
    EXPECT_TRUE(pixels[0] == pixels[1]) << "the kernel's pixels differ from the general path's";
  }
}

TEST_P(DeviceMaskCasesTest, NestedBracketsCopyOnceWriteBackOnceAndAnUnbalancedEndDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_EQ(0, EnableMaskScreen(1));
  const K_RECT rect{10, 10, 60, 40};
  const std::vector<std::uint32_t> before = RawPixels(rect);
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  // An end without a begin: no write-back, and the count stays at 0.
  ASSERT_EQ(0, EndMaskedDraw(&rect));
  EXPECT_EQ(0, MaskScreen.Nesting);
  ASSERT_EQ(0, BeginMaskedDraw(&rect));
  ASSERT_EQ(0, BeginMaskedDraw(&rect));
  EXPECT_EQ(2, MaskScreen.Nesting);
  ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(255, 0, 0), 1));  // a draw inside the brackets
  ASSERT_EQ(0, EndMaskedDraw(&rect));
  std::vector<std::string> journal = K_TestD3D9TakeJournal();
  if (OnDevice()) {
    EXPECT_EQ(1, Count(journal, "StretchRect(")) << "the target is copied once for the outermost begin";
    EXPECT_EQ(0, WriteBacks(journal)) << "an end wrote back before the outermost one";
  }
  EXPECT_EQ(before, RawPixels(rect)) << "the target changed before the outermost end";
  ASSERT_EQ(0, EndMaskedDraw(&rect));
  EXPECT_EQ(0, MaskScreen.Nesting);
  // The device holds the bracket's drawing in the mask screen until the target is read: then it is written back
  // once.
  if (OnDevice()) {
    EXPECT_EQ(0, WriteBacks(K_TestD3D9TakeJournal())) << "the end wrote back at once";
    EXPECT_EQ(rect.left, MaskScreen.DeferredRect.left);
    EXPECT_EQ(rect.bottom, MaskScreen.DeferredRect.bottom);
  }
  const std::vector<std::uint32_t> after = RawPixels(rect);
  K_TestD3D9SetJournal(false);
  journal = K_TestD3D9TakeJournal();
  if (OnDevice()) {
    EXPECT_EQ(1, WriteBacks(journal)) << "the outermost bracket is written back once";
  }
  ASSERT_NO_FATAL_FAILURE(EnableMaskScreen(0));
  // The write-back still happens after the unbalanced end: the pixels the mask lets through took the red.
  int red = 0;
  for (std::size_t i = 0; i < after.size(); ++i) red += after[i] != before[i] ? 1 : 0;
  EXPECT_GT(red, 100);
}

TEST_P(DeviceMaskCasesTest, AGrownMaskKeepsItsBytesAndALargerTargetRebuildsTheScreenAtItsSize) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  // Growth: the bytes stay top-left, the rest is zero; on the device new textures at the new texture size.
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_EQ(0, CreateMaskScreen(1, 700, 520));
  EXPECT_EQ(700, MaskScreen.MaskWidth);
  EXPECT_EQ(MaskByteAt(639, 479), MaskScreen.MaskBuffer[479 * MaskScreen.MaskPitch + 639]);
  EXPECT_EQ(0, MaskScreen.MaskBuffer[519 * MaskScreen.MaskPitch + 699]);
  if (OnDevice()) {
    K_D3DSURFACE_DESC d{};
    ASSERT_EQ(K_D3D_OK, MaskScreen.ScreenSurface->GetDesc(&d));
    EXPECT_EQ(1024u, d.Width);
    EXPECT_EQ(1024u, d.Height);
    EXPECT_EQ(MaskScreen.ScreenSurface, StateCache.RenderTargets[0]) << "the grown screen took the old binding";
  }
  const K_RECT rect{0, 0, 640, 480};
  ASSERT_EQ(0, EnableMaskScreen(0));
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  const std::vector<std::uint32_t> background = RawPixels(rect);
  ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(0, 255, 0), 1));
  const std::vector<std::uint32_t> unmasked = RawPixels(rect);
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_EQ(0, DrawRectangle(0, 0, 640, 480, PackScreenColor(0, 255, 0), 1));
  ASSERT_EQ(0, EnableMaskScreen(0));
  ASSERT_NO_FATAL_FAILURE(ExpectMasked(rect, background, unmasked, RawPixels(rect), 0));

  // A draw target larger than the mask: the screen is rebuilt at its size, and a masked draw over all of it reads
  // nothing past the mask (the new area is zero: it takes the drawing).
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, GetParam().bits, 0);
  const int target = CreateEmptyGraphic(&params, 900, 600, 0, 0, 0);
  ASSERT_GT(target, 0);
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_EQ(0, SelectDrawTarget(target));
  EXPECT_EQ(900, MaskScreen.MaskWidth);
  EXPECT_EQ(600, MaskScreen.MaskHeight);
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 0));
  const K_RECT corner{880, 580, 900, 600}, inside{0, 0, 21, 3};
  const std::vector<std::uint32_t> cornerBefore = RawPixels(corner, target), insideBefore = RawPixels(inside, target);
  ASSERT_EQ(0, DrawRectangle(0, 0, 900, 600, PackScreenColor(255, 255, 255), 1));
  ASSERT_EQ(0, EnableMaskScreen(0));
  const std::vector<std::uint32_t> drawn = RawPixels(corner, target);
  ASSERT_EQ(cornerBefore.size(), drawn.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) EXPECT_NE(cornerBefore[i], drawn[i]) << "the grown area took no drawing";
  const std::vector<std::uint32_t> kept = RawPixels(inside, target);
  ASSERT_EQ(63u, kept.size());
  for (std::size_t i = 0; i < 63; ++i) {
    const int x = static_cast<int>(i) % 21, y = static_cast<int>(i) / 21;
    EXPECT_EQ(MaskByteAt(x, y) == 0, kept[i] != insideBefore[i]) << x << "," << y;
  }
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
}

TEST_P(DeviceMaskCasesTest, AClearIsNeverMaskedAndFinishesAPendingApplicationFirst) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_EQ(0, EnableMaskScreen(1));
  const K_RECT all{0, 0, 640, 480};
  // A clear while masked drawing is on changes every pixel of the target.
  ASSERT_NO_FATAL_FAILURE(Clear(0, 255, 0));
  ASSERT_EQ(0, EnableMaskScreen(0));
  const std::vector<std::uint32_t> cleared = RawPixels(all);
  for (std::size_t i = 1; i < cleared.size(); ++i)
    if (cleared[i] != cleared[0]) {
      ADD_FAILURE() << "pixel " << i % 640 << "," << i / 640 << " kept its colour through the clear";
      break;
    }
  ASSERT_EQ(0, DrawRectangle(0, 0, 1, 1, PackScreenColor(0, 0, 255), 1));
  EXPECT_NE(cleared[0], RawPixels(K_RECT{0, 0, 1, 1})[0]) << "the clear went somewhere else";
  if (!OnDevice()) return;
  // A pending application is written back before the clear reaches the device.
  ASSERT_EQ(0, EnableMaskScreen(1));
  ASSERT_EQ(0, MarkMaskApplyPending());
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 0));
  K_TestD3D9SetJournal(false);
  const std::vector<std::string> journal = K_TestD3D9TakeJournal();
  std::size_t draw = journal.size(), clear = journal.size();
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].rfind("DrawPrimitiveUP(", 0) == 0 && draw == journal.size()) draw = i;
    if (journal[i].rfind("Clear(", 0) == 0 && clear == journal.size()) clear = i;
  }
  ASSERT_LT(draw, journal.size()) << "no write-back";
  ASSERT_LT(clear, journal.size());
  EXPECT_LT(draw, clear);
  EXPECT_EQ(0, MaskScreen.PendingApply);
  // A present and a draw-area change finish it too, before they reach the device.
  struct Case {
    const char* name;
    const char* call;  // the operation's own device call, "" for none to order against
    std::function<int()> run;
  };
  const Case cases[] = {
      {"present", "Present(", [] { return PresentFrame(); }},
      {"draw area", "", [] { return SetDrawClipRect(0, 0, 320, 240); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, MarkMaskApplyPending());
    ASSERT_NO_FATAL_FAILURE(ExpectOneWriteBackBefore(c.call, c.run));
    EXPECT_EQ(0, MaskScreen.PendingApply);
  }
  ASSERT_EQ(0, EnableMaskScreen(0));
}

TEST_P(DeviceMaskCasesTest, AfterADeviceLossTheMaskScreenIsMadeAgainAndMasksAsBefore) {
  if (!OnDevice()) GTEST_SKIP() << "no device to lose";
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const K_RECT rect{0, 0, 640, 60};
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  const std::vector<std::uint32_t> background = RawPixels(rect);
  ASSERT_EQ(0, DrawRectangle(0, 0, 640, 60, PackScreenColor(255, 255, 0), 1));
  const std::vector<std::uint32_t> unmasked = RawPixels(rect);
  ASSERT_EQ(0, EnableMaskScreen(1));
  K_TestD3D9LoseDevices();
  ASSERT_EQ(0, RecoverLostDevice());
  ASSERT_NE(nullptr, MaskScreen.ScreenSurface);
  ASSERT_NE(nullptr, MaskScreen.ImageTexture);
  EXPECT_EQ(1, GraphicsBase.MaskDrawingActive);
  EXPECT_EQ(MaskScreen.ScreenSurface, StateCache.RenderTargets[0]) << "drawing does not go into the new mask screen";
  ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
  ASSERT_EQ(0, DrawRectangle(0, 0, 640, 60, PackScreenColor(255, 255, 0), 1));
  ASSERT_EQ(0, EnableMaskScreen(0));
  ASSERT_NO_FATAL_FAILURE(ExpectMasked(rect, background, unmasked, RawPixels(rect), 0));
}

TEST_P(DeviceMaskCasesTest, HeldDrawsGiveThePixelsOfDrawsWrittenBackOneByOne) {
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const int sprite = PictureGraphic(true), picture = PictureGraphic();
  ASSERT_GT(sprite, 0);
  ASSERT_GT(picture, 0);
  std::string text;
  for (int i = 0; i < 6; ++i) text += "WMW#";
  // Draws that overlap and blend over each other's pixels, each reaching past the ones before on another side (the
  // held part grows to the left, right, up and down), then one far off; `each` writes every draw back on its own.
  auto draws = [&](bool each) {
    auto next = [&] {
      if (each) FinishDeferredMaskDrawing();
    };
    ASSERT_EQ(0, DrawRectangle(200, 150, 300, 220, PackScreenColor(255, 128, 0), 1));
    next();
    SetDrawBlending(1, 160);
    const int at[][2] = {{170, 140}, {280, 190}, {230, 120}, {210, 210}, {250, 160}, {560, 440}};
    for (const auto& p : at) {
      ASSERT_EQ(0, DrawGraphicAt(p[0], p[1], sprite, 1));
      next();
    }
    SetDrawBlending(0, 255);
    ASSERT_EQ(0, DrawGraphicAt(240, 180, picture, 0));
    next();
    ASSERT_EQ(0, DrawTextWithDefaultFont(150, 200, text.c_str(), PackScreenColor(255, 255, 255), 0));
    next();
    ASSERT_EQ(0, DrawRectangle(100, 100, 260, 130, PackScreenColor(0, 200, 90), 0));
    next();
  };
  const K_RECT all{0, 0, 640, 480};
  for (const int reverse : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "reverse " << reverse);
    SetMaskReverse(reverse);
    std::vector<std::uint32_t> pixels[2];
    for (const bool each : {true, false}) {
      ASSERT_EQ(0, EnableMaskScreen(0));
      ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
      ASSERT_EQ(0, EnableMaskScreen(1));
      K_TestD3D9TakeJournal();
      K_TestD3D9SetJournal(true);
      ASSERT_NO_FATAL_FAILURE(draws(each));
      K_TestD3D9SetJournal(false);
      const std::vector<std::string> journal = K_TestD3D9TakeJournal();
      if (OnDevice() && !each) EXPECT_EQ(0, WriteBacks(journal)) << "a draw was written back before a finish point";
      if (OnDevice() && each) EXPECT_EQ(10, WriteBacks(journal));
      ASSERT_EQ(0, EnableMaskScreen(0));
      pixels[each ? 0 : 1] = RawPixels(all);
    }
    ASSERT_NO_FATAL_FAILURE(Clear(0, 0, 255));
    const std::vector<std::uint32_t> background = RawPixels(all);
    int changed = 0;
    for (std::size_t i = 0; i < background.size(); ++i) changed += pixels[1][i] != background[i] ? 1 : 0;
    EXPECT_GT(changed, 3000) << "the draws changed too little";
    EXPECT_TRUE(pixels[0] == pixels[1]) << "the held draws give other pixels than draws written back one by one";
  }
}

TEST_P(DeviceMaskCasesTest, EveryPointThatReadsOrChangesTheTargetWritesTheHeldDrawingBackFirst) {
  if (!OnDevice()) GTEST_SKIP() << "software writes every draw back at its end";
  ASSERT_NO_FATAL_FAILURE(StartWithMask());
  const int picture = PictureGraphic();
  ASSERT_GT(picture, 0);
  GraphicCreateParams params;
  InitializeRenderTargetCreateParams(&params, GetParam().bits, 0);
  const int copy = CreateEmptyGraphic(&params, 64, 64, 0, 0, 0), other = CreateEmptyGraphic(&params, 64, 64, 0, 0, 0);
  ASSERT_GT(copy, 0);
  ASSERT_GT(other, 0);
  std::vector<unsigned char> bytes(640 * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) bytes[y * 640 + x] = MaskByteAt(x, y);
  const unsigned char one = 1;
  struct Case {
    const char* name;
    const char* call;  // the operation's own device call that the write-back must come before; "" for none
    std::function<int()> run;
  };
  std::vector<Case> cases = {
      {"present", "Present(", [] { return PresentFrame(); }},
      {"clear", "Clear(", [] { return ClearDrawTarget(nullptr); }},
      {"draw-area change", "", [] { return SetDrawClipRect(0, 0, 640, 480); }},
      {"masked drawing off", "", [] { return EnableMaskScreen(0); }},
      {"draw-target change", "", [&] { return SelectDrawTarget(other) | SelectDrawTarget(kDrawTargetBackScreen); }},
      {"read-back", "",
       [] {
         const K_RECT r{0, 0, 8, 8};
         BaseImage image{};
         const int result = ReadBackRenderTarget(&r, &image, kDrawTargetBackScreen, 0, 1, 0);
         EndRenderTargetReadBack();
         return result;
       }},
      {"copy to a graphic", "StretchRect(",
       [&] { return CopyTargetRectToGraphic(kDrawTargetBackScreen, 0, 0, 0, 64, 64, 0, 0, copy); }},
      {"mask byte", "LockRect(", [&] { return WriteMaskBytes(0, 0, 1, 1, &one); }},
      {"mask reverse", "", [] { return SetMaskReverse(0); }},
      {"mask growth", "CreateTexture(", [] { return CreateMaskScreen(1, 1100, 480); }},
      {"filter", "", [&] { return ApplyGraphicFilter(picture, kFilterInvert); }},
      {"device loss", "CreateDevice",
       [] {
         K_TestD3D9LoseDevices();
         return RecoverLostDevice();
       }},
      {"sub back buffer", "StretchRect(", [] { return EnsureSubBackBufferTarget(); }},
  };
  // Further draw targets exist with the programmable pipeline only.
  if (GetParam().profile == K_D3D9Profile::Shaders)
    cases.insert(cases.begin(), Case{"further target", "", [] { return SetDrawTargetByIndex(1, -1, 0); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, WriteMaskBytes(0, 0, 640, 480, bytes.data()));
    ASSERT_EQ(0, EnableMaskScreen(1));
    ASSERT_EQ(0, DrawRectangle(10, 20, 50, 40, PackScreenColor(255, 0, 0), 1));
    ASSERT_EQ(10, MaskScreen.DeferredRect.left) << "the draw was not held";
    ASSERT_EQ(40, MaskScreen.DeferredRect.bottom);
    ASSERT_NO_FATAL_FAILURE(ExpectOneWriteBackBefore(c.call, c.run));
    EXPECT_EQ(MaskScreen.DeferredRect.left, MaskScreen.DeferredRect.right) << "drawing is still held";
  }
  // The draw targets that read themselves (alpha targets copy their pixels for each draw) write every draw back at
  // its end.
  InitializeRenderTargetCreateParams(&params, 32, 1);
  const int alphaTarget = CreateEmptyGraphic(&params, 128, 128, 0, 0, 0);
  ASSERT_GT(alphaTarget, 0);
  ASSERT_EQ(0, SelectDrawTarget(alphaTarget));
  ASSERT_EQ(1, GraphicsBase.Draw.DestinationCopy);
  ASSERT_EQ(0, EnableMaskScreen(1));
  K_TestD3D9SetJournal(true);
  ASSERT_EQ(0, DrawRectangle(10, 20, 50, 40, PackScreenColor(255, 0, 0), 1));
  ASSERT_EQ(0, DrawRectangle(30, 30, 90, 70, PackScreenColor(0, 255, 0), 1));
  K_TestD3D9SetJournal(false);
  EXPECT_EQ(2, WriteBacks(K_TestD3D9TakeJournal()));
  ASSERT_EQ(0, EnableMaskScreen(0));
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
}

// The forked child of a death test ends without the engine's shut-down, which would wait for threads that only
// the parent has: the fatal exit takes this thread for another than the engine's.
void EndInChildAtOnce() { WinState.MainThreadId = K_GetCurrentThreadId() + 1; }

TEST_P(DeviceMaskCasesTest, AMissingMaskFormatEndsTheProcessWithItsMessage) {
  if (!OnDevice()) GTEST_SKIP() << "the software mask screen needs no device format";
  ::testing::FLAGS_gtest_death_test_style = "fast";
  StartGraphics(GetParam().bits);
  ASSERT_EQ(0, SelectDrawTarget(kDrawTargetBackScreen));
  struct Case {
    int entry;
    const char* message;
  };
  const Case cases[] = {
      {25, "マスク描画用カラーバッファで使用できるテクスチャフォーマットがありませんでした\n"},
      {26, "マスク描画用アルファチャンネルバッファで使用できるテクスチャフォーマットがありませんでした\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EXIT(
        {
          EndInChildAtOnce();
          TextureFormatTable[c.entry] = K_D3DFMT_UNKNOWN;
          RequestMaskScreen();
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ("", FirstMissing({c.message}));
  }
  EXPECT_EXIT(
      {
        EndInChildAtOnce();
        K_TestD3D9FailCall("CreateTexture", 1, static_cast<K_HRESULT>(0x8876017C));
        RequestMaskScreen();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ("", FirstMissing({"マスク用イメージテクスチャの作成に失敗しました\n"}));
}

INSTANTIATE_TEST_SUITE_P(Configs, DeviceMaskCasesTest,
                         ::testing::Values(MaskConfig{K_D3D9Profile::None, 16}, MaskConfig{K_D3D9Profile::None, 32},
                                           MaskConfig{K_D3D9Profile::Fixed, 16}, MaskConfig{K_D3D9Profile::Fixed, 32},
                                           MaskConfig{K_D3D9Profile::Shaders, 16},
                                           MaskConfig{K_D3D9Profile::Shaders, 32}),
                         [](const ::testing::TestParamInfo<MaskConfig>& info) {
                           const char* p = info.param.profile == K_D3D9Profile::None    ? "none"
                                           : info.param.profile == K_D3D9Profile::Fixed ? "fixed"
                                                                                        : "shaders";
                           return std::string(p) + "_" + std::to_string(info.param.bits);
                         });

}  // namespace
