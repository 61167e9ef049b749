// A present converts again only the window rows whose back-buffer rows changed since the last one; whatever changed,
// the window shows exactly the back buffer after each present, and the picture tells the backend which rows it
// rewrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "Platform/Gdi/KGdiWindow.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Window/KWindowInternal.h"
#include "D3D9DeviceFixture.h"

namespace {

constexpr K_UINT kWidth = 40;
constexpr K_UINT kHeight = 30;

class PresentRowsTest : public d3d9device::DeviceTest {
 protected:
  static constexpr K_UINT kWidth = ::kWidth;
  static constexpr K_UINT kHeight = ::kHeight;

  PresentRowsTest() : DeviceTest(kWidth, kHeight) {}

  // Sets back-buffer pixels through a lock: `value(x, y)` for each pixel `which(x, y)` picks.
  void Paint(const std::function<bool(K_UINT, K_UINT)>& which, const std::function<K_DWORD(K_UINT, K_UINT)>& value) {
    K_IDirect3DSurface9* back = BackBuffer();
    K_D3DSURFACE_DESC desc{};
    back->GetDesc(&desc);
    K_D3DLOCKED_RECT locked{};
    ASSERT_EQ(K_D3D_OK, back->LockRect(&locked, nullptr, 0));
    const K_UINT bytes = desc.Format == K_D3DFMT_R5G6B5 ? 2 : 4;
    for (K_UINT y = 0; y < desc.Height; ++y)
      for (K_UINT x = 0; x < desc.Width; ++x)
        if (which(x, y)) {
          const K_DWORD v = value(x, y);
          std::memcpy(static_cast<K_BYTE*>(locked.pBits) + y * locked.Pitch + x * bytes, &v, bytes);
        }
    back->UnlockRect();
    back->Release();
  }

  // The window's picture as the back buffer's `source` rectangle (all of it when null) stretched over the window:
  // 32-bit pixels as they are, 16-bit ones widened by repeating their top bits.
  std::vector<std::uint32_t> Expected(const K_RECT* source) {
    K_IDirect3DSurface9* back = BackBuffer();
    K_D3DSURFACE_DESC desc{};
    back->GetDesc(&desc);
    K_RECT s = source != nullptr ? *source
                                 : K_RECT{0, 0, static_cast<K_LONG>(desc.Width), static_cast<K_LONG>(desc.Height)};
    K_D3DLOCKED_RECT locked{};
    EXPECT_EQ(K_D3D_OK, back->LockRect(&locked, nullptr, K_D3DLOCK_READONLY));
    std::vector<std::uint32_t> out(static_cast<std::size_t>(kWidth) * kHeight);
    for (K_UINT y = 0; y < kHeight; ++y)
      for (K_UINT x = 0; x < kWidth; ++x) {
        const K_UINT sx = s.left + x * (s.right - s.left) / kWidth, sy = s.top + y * (s.bottom - s.top) / kHeight;
        const K_BYTE* at = static_cast<const K_BYTE*>(locked.pBits) + sy * locked.Pitch;
        std::uint32_t v = 0;
        if (desc.Format == K_D3DFMT_R5G6B5) {
          const K_DWORD p = at[2 * sx] | at[2 * sx + 1] << 8, r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
          v = 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2));
        } else {
          std::memcpy(&v, at + 4 * sx, 4);
        }
        out[static_cast<std::size_t>(y) * kWidth + x] = v;
      }
    back->UnlockRect();
    back->Release();
    return out;
  }

  std::vector<std::uint32_t> Presented() {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    EXPECT_TRUE(KWindowTest_ReadPresented(window, &width, &height, &pixels));
    EXPECT_EQ(static_cast<int>(kWidth), width);
    EXPECT_EQ(static_cast<int>(kHeight), height);
    return pixels;
  }

  // The rows the window's picture says were rewritten since the backend last showed it (the headless backend never
  // takes the range, so it is noted here as a backend would).
  void StartCounting() {
    std::shared_ptr<KWindowPicture> picture = KWindowGetPicture(window);
    std::lock_guard<std::mutex> guard(picture->lock);
    int top = 0, bottom = 0;
    picture->TakeChangedRows(true, &top, &bottom);
  }
  bool RewrittenRows(int* top, int* bottom) {
    std::shared_ptr<KWindowPicture> picture = KWindowGetPicture(window);
    std::lock_guard<std::mutex> guard(picture->lock);
    return picture->TakeChangedRows(true, top, bottom);
  }
};

auto Everywhere = [](K_UINT, K_UINT) { return true; };

TEST_F(PresentRowsTest, EveryPresentShowsTheWholeBackBufferAndTellsTheRowsItRewrote) {
  const K_RECT quarter = {4, 2, 24, 17};
  struct Step {
    const char* name;
    std::function<bool(K_UINT, K_UINT)> which;  // the back-buffer pixels that change (none: null)
    bool gdiFill;                               // GDI fills the window before the present
    const K_RECT* source;
    bool rowsKnown;  // the picture tells the rows rewritten
    int top, bottom;
  };
  const Step steps[] = {
      {"the first present", Everywhere, false, nullptr, true, 0, int(kHeight)},
      {"one row changed", [](K_UINT, K_UINT y) { return y == 11; }, false, nullptr, true, 11, 12},
      {"an unchanged frame", nullptr, false, nullptr, true, 0, 0},
      {"only the first pixel", [](K_UINT x, K_UINT y) { return x == 0 && y == 0; }, false, nullptr, true, 0, 1},
      {"only the last pixel of the last row",
       [](K_UINT x, K_UINT y) { return x == kWidth - 1 && y == kHeight - 1; }, false, nullptr, true,
       int(kHeight) - 1, int(kHeight)},
      {"two rows apart", [](K_UINT, K_UINT y) { return y == 3 || y == 20; }, false, nullptr, true, 3, 21},
      {"GDI drew over the window, the back buffer unchanged", nullptr, true, nullptr, false, 0, 0},
      {"the next present after GDI, unchanged", nullptr, false, nullptr, true, 0, 0},
      {"a stretched source rectangle", nullptr, false, &quarter, true, 0, int(kHeight)},
      {"stretched, one source row changed", [](K_UINT, K_UINT y) { return y == 9; }, false, &quarter, true, 14, 16},
      {"the whole back buffer again", nullptr, false, nullptr, true, 0, int(kHeight)},
  };
  for (K_D3DFORMAT format : {K_D3DFMT_X8R8G8B8, K_D3DFMT_R5G6B5}) {
    SCOPED_TRACE(format);
    MakeDevice(Windowed(kWidth, kHeight, format));
    K_DWORD seed = 0x1234;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      seed = seed * 1103515245u + 12345u;
      if (step.which)
        Paint(step.which, [&](K_UINT x, K_UINT y) { return (seed ^ (x * 2654435761u) ^ (y * 40503u)) | 0x10000u; });
      StartCounting();
      if (step.gdiFill) {  // GDI draws after the backend showed the picture: the range says nothing then
        K_HDC dc = K_GetDC(window);
        K_HBRUSH brush = K_CreateSolidBrush(0x00ABCDEF);
        const K_RECT all = {0, 0, static_cast<K_LONG>(kWidth), static_cast<K_LONG>(kHeight)};
        EXPECT_EQ(1, K_FillRect(dc, &all, brush));
        K_DeleteObject(brush);
        K_ReleaseDC(window, dc);
        ASSERT_NE(Expected(nullptr), Presented()) << "GDI's fill reached the window";
      }
      ASSERT_EQ(K_D3D_OK, device->Present(step.source, nullptr, nullptr, nullptr));
      EXPECT_EQ(Expected(step.source), Presented());
      int top = -1, bottom = -1;
      ASSERT_EQ(step.rowsKnown, RewrittenRows(&top, &bottom));
      if (step.rowsKnown) {
        EXPECT_EQ(step.top, top);
        EXPECT_EQ(step.bottom, bottom);
      }
    }
    device->Release();
    device = nullptr;
  }
}

// A reset to another size and format (a mode change) converts every row again, and so does a second device
// presenting into the same window in between.
TEST_F(PresentRowsTest, AResetOrAnotherDeviceConvertsEveryRowAgain) {
  MakeDevice(Windowed(kWidth, kHeight, K_D3DFMT_R5G6B5));
  Paint(Everywhere, [](K_UINT x, K_UINT y) { return x * 977 + y * 31; });
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Expected(nullptr), Presented());

  K_D3DPRESENT_PARAMETERS p = Windowed(kWidth / 2, kHeight / 2, K_D3DFMT_X8R8G8B8);
  ASSERT_EQ(K_D3D_OK, device->Reset(&p));
  Paint(Everywhere, [](K_UINT x, K_UINT y) { return 0xFF000000u | (x * 7919 + y * 104729); });
  StartCounting();
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Expected(nullptr), Presented());
  int top = -1, bottom = -1;
  EXPECT_TRUE(RewrittenRows(&top, &bottom));
  EXPECT_EQ(0, top);
  EXPECT_EQ(static_cast<int>(kHeight), bottom);

  // Another device draws into the window; the first one's next present, its back buffer unchanged, puts it back.
  const std::vector<std::uint32_t> first = Presented();
  K_IDirect3DDevice9* other = nullptr;
  K_D3DPRESENT_PARAMETERS q = Windowed(kWidth, kHeight, K_D3DFMT_X8R8G8B8);
  ASSERT_EQ(K_D3D_OK, d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, window, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &q,
                                        &other));
  ASSERT_EQ(K_D3D_OK, other->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF102030u, 1.0f, 0));
  ASSERT_EQ(K_D3D_OK, other->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::vector<std::uint32_t>(first.size(), 0xFF102030u), Presented());
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(first, Presented());
  EXPECT_EQ(0u, other->Release());
}

// The copy of the back buffer's rows a present keeps is not zeroed when made: memory a freed resource of its size
// left full of the frame's very bytes (as a kept block may) must not pass for rows already shown. The back buffer is
// larger than the window, so only some of its rows are looked at; the unchanged ones after the first present are
// still skipped.
TEST_F(PresentRowsTest, AKeptCopyOnMemoryHoldingTheFramesBytesStillConvertsEveryRow) {
  constexpr K_UINT kBackWidth = 320, kBackHeight = 240;  // 300 KB of rows: a block the device may keep and hand on
  // 0xBE: also what the address checker's heap fills fresh blocks with.
  const K_DWORD filler = 0xBEBEBEBEu;
  MakeDevice(Windowed(kBackWidth, kBackHeight, K_D3DFMT_X8R8G8B8));
  K_IDirect3DSurface9* freed = nullptr;
  ASSERT_EQ(K_D3D_OK, device->CreateOffscreenPlainSurface(kBackWidth, kBackHeight, K_D3DFMT_X8R8G8B8,
                                                          K_D3DPOOL_SYSTEMMEM, &freed, nullptr));
  K_D3DLOCKED_RECT locked{};
  ASSERT_EQ(K_D3D_OK, freed->LockRect(&locked, nullptr, 0));
  std::memset(locked.pBits, 0xBE, static_cast<std::size_t>(locked.Pitch) * kBackHeight);
  freed->UnlockRect();
  EXPECT_EQ(0u, freed->Release());
  Paint(Everywhere, [&](K_UINT, K_UINT) { return filler; });
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Expected(nullptr), Presented());

  Paint([](K_UINT, K_UINT y) { return y == 120; }, [](K_UINT x, K_UINT) { return 0xFF000000u | x; });
  StartCounting();
  ASSERT_EQ(K_D3D_OK, device->Present(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Expected(nullptr), Presented());
  int top = -1, bottom = -1;
  ASSERT_TRUE(RewrittenRows(&top, &bottom));
  EXPECT_EQ(15, top);  // window row 15 shows back-buffer row 120
  EXPECT_EQ(16, bottom);
}

// The picture's range of rewritten rows: it holds only for the backend that showed the same picture last, and
// only while GDI has not drawn into it since.
TEST(WindowPictureRows, TheRangeHoldsOnlyWhileNothingElseDrew) {
  struct Case {
    const char* name;
    bool shownBefore;
    bool gdiDrew;
    std::vector<std::pair<int, int>> writes;
    bool known;
    int top, bottom;
  } cases[] = {
      {"nothing written", true, false, {}, true, 0, 0},
      {"one write", true, false, {{5, 9}}, true, 5, 9},
      {"writes widen the range", true, false, {{5, 9}, {2, 3}, {12, 14}}, true, 2, 14},
      {"an empty write", true, false, {{7, 7}}, true, 0, 0},
      {"the backend showed another picture", false, false, {{5, 9}}, false, 0, 0},
      {"GDI drew", true, true, {{5, 9}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KWindowPicture picture;
    int top = -1, bottom = -1;
    EXPECT_FALSE(picture.TakeChangedRows(true, &top, &bottom)) << "a new picture was never shown";
    for (const auto& [from, to] : c.writes) picture.RowsChanged(from, to);
    if (c.gdiDrew) ++picture.gdiDraws;
    top = bottom = -1;
    ASSERT_EQ(c.known, picture.TakeChangedRows(c.shownBefore, &top, &bottom));
    if (c.known) {
      EXPECT_EQ(c.top, top);
      EXPECT_EQ(c.bottom, bottom);
    }
    // Taken: from now on the range starts empty.
    EXPECT_TRUE(picture.TakeChangedRows(true, &top, &bottom));
    EXPECT_EQ(top, bottom);
  }
}

}  // namespace
