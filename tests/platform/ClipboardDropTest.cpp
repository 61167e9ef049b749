// The text clipboard with its global memory blocks, and files dropped on a window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

// Clipboard tests use the window fixture as it is, and every test here opens the clipboard with a
// null owner window.
class ClipboardTest : public WindowFixture {};

// Copies the text and its terminating NUL into a fixed block, so the block's size is the text
// length plus one; the caller owns the block until the clipboard accepts it.
K_HGLOBAL TextBlock(const char* text) {
  K_HGLOBAL block = K_GlobalAlloc(K_GMEM_FIXED, std::strlen(text) + 1);
  std::memcpy(block, text, std::strlen(text) + 1);
  return block;
}

TEST_F(ClipboardTest, OnlyOneOpenAtATime) {
  EXPECT_TRUE(K_OpenClipboard(nullptr));
  // A second open fails even with the same null owner, and closing a clipboard that is already
  // closed fails too.
  EXPECT_FALSE(K_OpenClipboard(nullptr));
  EXPECT_TRUE(K_CloseClipboard());
  EXPECT_FALSE(K_CloseClipboard());
  EXPECT_TRUE(K_OpenClipboard(nullptr));
  EXPECT_TRUE(K_CloseClipboard());
}

TEST_F(ClipboardTest, CallsNeedAnOpenClipboard) {
  K_HGLOBAL block = TextBlock("x");
  // None of these calls succeed while the clipboard is closed, and the refused Set leaves the
  // block with the caller, so GlobalFree below returns null, meaning it freed the block.
  EXPECT_EQ(K_SetClipboardData(K_CF_TEXT, block), nullptr);
  EXPECT_EQ(K_GetClipboardData(K_CF_TEXT), nullptr);
  EXPECT_FALSE(K_EmptyClipboard());
  EXPECT_EQ(K_GlobalFree(block), nullptr);  // still the caller's
}

TEST_F(ClipboardTest, TextSetHereIsOwnedByTheClipboard) {
  ASSERT_TRUE(K_OpenClipboard(nullptr));
  EXPECT_FALSE(K_IsClipboardFormatAvailable(K_CF_TEXT));
  K_HGLOBAL first = TextBlock("\x93\xfa\x96\x7b abc");  // CP932 text
  // Setting returns the block it was given; from here the clipboard owns it, so the test never
  // frees it.
  EXPECT_EQ(K_SetClipboardData(K_CF_TEXT, first), first);
  EXPECT_TRUE(K_IsClipboardFormatAvailable(K_CF_TEXT));
  EXPECT_EQ(K_GetClipboardData(K_CF_TEXT), first);
  EXPECT_EQ(K_GetClipboardData(2), nullptr);  // only text exists
  // Replacing the text frees the clipboard's old block.
  K_HGLOBAL second = TextBlock("second");
  K_SetClipboardData(K_CF_TEXT, second);
  // A freed handle reports size zero and cannot be locked, which is how the test sees that the old
  // block was released.
  EXPECT_EQ(K_GlobalSize(first), 0u);
  EXPECT_EQ(K_GlobalLock(first), nullptr);
  ASSERT_TRUE(K_CloseClipboard());

  ASSERT_TRUE(K_OpenClipboard(nullptr));
  K_HGLOBAL got = K_GetClipboardData(K_CF_TEXT);
  ASSERT_EQ(got, second);
  EXPECT_STREQ(static_cast<const char*>(K_GlobalLock(got)), "second");
  // "second" is six bytes plus its NUL, so the block holds 7.
  EXPECT_EQ(K_GlobalSize(got), 7u);
  // Emptying removes the format and also frees the block the clipboard held.
  EXPECT_TRUE(K_EmptyClipboard());
  EXPECT_EQ(K_GlobalSize(second), 0u);
  EXPECT_FALSE(K_IsClipboardFormatAvailable(K_CF_TEXT));
  EXPECT_EQ(K_GetClipboardData(K_CF_TEXT), nullptr);
  K_CloseClipboard();
}

TEST_F(ClipboardTest, OutsideTextIsConvertedAndBounded) {
  // The cap is 1 MiB, 1048576 bytes, for the whole block including its terminating NUL.
  const std::size_t limit = 1u << 20;
  std::string manyKana;
  // 524288 characters give 1048576 bytes of converted text, which would pass the cap once the NUL
  // is added, so the text has to be cut.
  for (std::size_t i = 0; i < limit / 2; ++i) manyKana += "\xE3\x81\x82";  // 2 bytes each in CP932
  struct Case {
    const char* name;
    std::string utf8;
    std::string expected;  // CP932; empty: compare only the length below
    std::size_t length;
  };
  // Some literals are split into adjacent pieces so that a following b or c, both hex digits, is
  // not read as part of the escape; the inner-NUL case needs the length constructor to keep the
  // bytes after the NUL.
  const Case cases[] = {
      {"ASCII", "plain text", "plain text", 10},
      {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xfa\x96\x7b", 4},
      {"invalid sequences dropped", "a\xFF" "b\xE3\x81" "c", "abc", 3},
      {"a character the code page lacks", "a\xF0\x9F\x98\x80" "b", "ab", 2},
      {"an inner NUL ends the text", std::string("ab\0cd", 5), "ab", 2},
      {"cut at a whole character within 1 MiB", manyKana, "", limit - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the outside text before opening, so the block read here comes from this
    // case's text.
    KWindowTest_SetOutsideClipboardText(c.utf8);
    ASSERT_TRUE(K_OpenClipboard(nullptr));
    EXPECT_TRUE(K_IsClipboardFormatAvailable(K_CF_TEXT));
    K_HGLOBAL block = K_GetClipboardData(K_CF_TEXT);
    ASSERT_NE(block, nullptr);
    const char* text = static_cast<const char*>(K_GlobalLock(block));
    ASSERT_NE(text, nullptr);
    EXPECT_LE(K_GlobalSize(block), limit);
    // The terminator sits in the last byte of the size the block reports.
    EXPECT_EQ(text[K_GlobalSize(block) - 1], '\0');
    // For the long case the length is 1048574: cutting at 1048575 would split a two-byte
    // character, so one more whole character is dropped, and 1048575 bytes remain with the NUL.
    EXPECT_EQ(std::strlen(text), c.length);
    if (!c.expected.empty()) {
      EXPECT_EQ(std::string(text), c.expected);
    }
    // Asking again gives the same block while the outside text stays.
    EXPECT_EQ(K_GetClipboardData(K_CF_TEXT), block);
    K_CloseClipboard();
  }
}

class DropTest : public WindowFixture {
 protected:
  // The hook lambda captures nothing, so it reaches the handle through this function-local static;
  // SetUp clears it so that no handle from an earlier test is seen.
  static K_HDROP& Dropped() {
    static K_HDROP drop = nullptr;
    return drop;
  }
  void SetUp() override {
    WindowFixture::SetUp();
    Dropped() = nullptr;
    // Only drop messages are marked handled; every other message is left unhandled.
    recorder.hook = [](K_HWND, K_UINT message, K_WPARAM w, K_LPARAM, bool* handled) -> K_LRESULT {
      if (message == K_WM_DROPFILES) Dropped() = reinterpret_cast<K_HDROP>(w);
      *handled = message == K_WM_DROPFILES;
      return 0;
    };
  }
};

TEST_F(DropTest, DroppedNamesBecomeWindowsPathsInTheCodePage) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  K_DragAcceptFiles(w, K_TRUE);
  KWindowTest_Drop(w,
                   {"/tmp/a.png", "/home/\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6/b.txt", "/x/\xF0\x9F\x98\x80.png",
                    "/bad/\xFF.png"},
                   10, 10);
  // The drop arrives through the queue, so the hook sees it only once messages are pumped.
  PumpAll();
  K_HDROP drop = Dropped();
  ASSERT_NE(drop, nullptr);
  // An index of 0xFFFFFFFF with no buffer asks for the number of names rather than for one name.
  ASSERT_EQ(K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 2u);  // the two that cannot be converted are left out
  struct Case {
    const char* name;
    K_UINT index;
    K_UINT size;  // 0 with a buffer: nothing written; -1: no buffer
    K_UINT result;
    std::string text;
  };
  // C:\tmp\a.png is 12 characters: size 13 fits it with the NUL, size 5 keeps 4 characters plus
  // the NUL, and size 1 keeps only the NUL and returns 0. The second name is 8 characters for
  // C:\home\, 6 code-page bytes and 6 for \b.txt, 20 in all.
  const Case cases[] = {
      {"length without a buffer", 0, 0xFFFFFFFFu, 12, ""},
      {"whole name", 0, 64, 12, "C:\\tmp\\a.png"},
      {"exactly fitting", 0, 13, 12, "C:\\tmp\\a.png"},
      {"cut and terminated", 0, 5, 4, "C:\\t"},
      {"size one: empty text", 0, 1, 0, ""},
      {"size zero writes nothing", 0, 0, 0, "untouched"},
      {"second name in the code page", 1, 64, 20, "C:\\home\\\x83\x86\x81\x5b\x83\x55\\b.txt"},
      {"index past the end", 2, 64, 0, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    // The buffer is preset so that the cases that must write nothing can be checked against it.
    std::strcpy(buffer, "untouched");
    // The size marker -1 becomes a null buffer with size 0, the form that asks only for a length.
    K_UINT result = K_DragQueryFileA(drop, c.index, c.size == 0xFFFFFFFFu ? nullptr : buffer,
                                     c.size == 0xFFFFFFFFu ? 0 : c.size);
    EXPECT_EQ(result, c.result);
    if (c.size != 0xFFFFFFFFu) {
      EXPECT_EQ(std::string(buffer), c.text);
    }
  }
  K_DragFinish(drop);
  // After DragFinish the handle is no longer recognised, and the count query gives 0.
  EXPECT_EQ(K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 0u);
}

TEST_F(DropTest, AWindowThatDoesNotAcceptFilesGetsNoDrop) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE);
  // This window has neither DragAcceptFiles nor the accept-files extended style, so no drop
  // arrives; the second window shows that the extended style alone is enough.
  KWindowTest_Drop(w, {"/tmp/a.png"}, 0, 0);
  PumpAll();
  EXPECT_EQ(Dropped(), nullptr);
  K_HWND accepting = Create(K_WS_POPUP | K_WS_VISIBLE, K_WS_EX_ACCEPTFILES);
  KWindowTest_Drop(accepting, {"/tmp/a.png"}, 0, 0);
  PumpAll();
  ASSERT_NE(Dropped(), nullptr);
  K_DragFinish(Dropped());
}

TEST_F(DropTest, ADropLeftInTheQueueOfADestroyedWindowIsFreed) {
  K_HWND w = Create(K_WS_POPUP | K_WS_VISIBLE, K_WS_EX_ACCEPTFILES);
  K_UpdateWindow(w);
  KWindowTest_Drop(w, {"/tmp/a.png"}, 0, 0);
  K_MSG msg;
  // PM_NOREMOVE leaves the drop message in the queue, so destroying the window is what has to free
  // its handle.
  ASSERT_TRUE(K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_NOREMOVE));
  ASSERT_EQ(msg.message, K_WM_DROPFILES);
  auto drop = reinterpret_cast<K_HDROP>(msg.wParam);
  EXPECT_EQ(K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 1u);
  K_DestroyWindow(w);
  EXPECT_EQ(K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 0u);  // gone with its message
}

}  // namespace
