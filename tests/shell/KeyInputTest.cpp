// Key inputs editing themselves from the character ring: moves and Shift selection over double-byte text, delete,
// backspace, cut, copy and paste through the layer's clipboard, Enter, Escape, the three filters, trimming, and
// outside clipboard text that can neither steer the editing nor split a character.
#include <cstring>
#include <string>
#include <vector>

#include "InputFixture.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvInputStringInternal.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"

namespace {

// One frame's worth of bytes pushed into the character ring, with Shift held or released first.
struct Step {
  std::string Bytes;
  bool Shift = false;
};

class KeyInputTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    savedCharSet = GetTextCharSet();
    SetTextCharSet(1);
    StartInput();
    InitializeCharInput();
  }
  // Handles are deleted before the character set is restored and input stops in the base TearDown.
  void TearDown() override {
    DeleteAllKeyInputHandles();
    SetTextCharSet(savedCharSet);
    InputFixture::TearDown();
  }
  // Pressing only on a change, then advancing the clock, lets the next key query see the new Shift
  // state before the step's bytes are processed.
  void SetShift(bool down) {
    if (down == shift) return;
    shift = down;
    Key(K_VK_LSHIFT, down);
    NextTick();
  }
  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SetShift(step.Shift);
      for (unsigned char byte : step.Bytes) ASSERT_EQ(PushInputChar(byte), 0);
      ASSERT_EQ(ProcessFrameMessagesNoLock(), 0);  // the frame's step lets the active input edit itself
    }
    // Shift is released so that it never stays down into the next case.
    SetShift(false);
  }
  static void SetClipboard(const std::string& text) {
    ASSERT_EQ(WriteClipboardText(text.c_str()), 0);
  }
  static std::string Clipboard() {
    // The size asked for counts the terminator: "abcdef" gives 7. A result of 0 or less means no
    // text.
    const int size = ReadClipboardText(nullptr, 0);
    if (size <= 0) return "<none>";
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_EQ(ReadClipboardText(text.data(), size), 0);
    // The text is cut at its first NUL, dropping the terminator counted in the size.
    return text.substr(0, std::strlen(text.c_str()));
  }
  int savedCharSet = 0;
  bool shift = false;
};

// "あ" and "い" in code page 932.
const std::string A = "\x82\xa0", I = "\x82\xa2";

TEST_F(KeyInputTest, EditingTable) {
  const struct {
    const char* Name;
    std::vector<Step> Steps;
    std::string Text;
    // SelectionStart is the anchor and SelectionEnd follows the cursor, both -1 with no selection.
    // In "shift left selects", the cursor goes from 3 to 1 over A, leaving start 3 and end 1.
    int Cursor, SelectionStart, SelectionEnd;
    std::string Clipboard;  // "" leaves it unchecked
  } kCases[] = {
      {"typing", {{"ab" + A}}, "ab" + A, 4, -1, -1, ""},
      {"left steps over a double-byte character", {{"a" + A + "b"}, {"\x1d\x1d"}}, "a" + A + "b", 1, -1, -1, ""},
      {"right steps over it too", {{A + "b"}, {"\x1a\x1c"}}, A + "b", 2, -1, -1, ""},
      {"insert in the middle", {{"ac"}, {"\x1d" "b"}}, "abc", 2, -1, -1, ""},
      {"shift left selects", {{"a" + A}, {"\x1d", true}}, "a" + A, 1, 3, 1, ""},
      {"shift home and end", {{"a" + A + "b"}, {"\x1d\x1d"}, {"\x19", true}}, "a" + A + "b", 4, 1, 4, ""},
      {"left without shift drops the selection", {{"ab"}, {"\x1d", true}, {"\x1d"}}, "ab", 0, -1, -1, ""},
      {"backspace removes a double-byte character", {{"a" + A}, {"\x08"}}, "a", 1, -1, -1, ""},
      {"backspace removes the selection", {{"abcd"}, {"\x1d\x1d", true}, {"\x08"}}, "ab", 2, -1, -1, ""},
      {"delete removes the character at the cursor", {{A + "b"}, {"\x1a\x10"}}, "b", 0, -1, -1, ""},
      {"delete at the end does nothing", {{"ab"}, {"\x10"}}, "ab", 2, -1, -1, ""},
      {"shift delete cuts", {{"abcd"}, {"\x1d" "\x1d", true}, {"\x10", true}}, "ab", 2, -1, -1, "cd"},
      {"cut and paste back", {{"ab" + I}, {"\x1d", true}, {"\x18"}, {"\x1a\x16"}}, I + "ab", 2, -1, -1, I},
      {"copy keeps the text", {{"abc"}, {"\x1a"}, {"\x1c\x1c", true}, {"\x03"}}, "abc", 2, 0, 2, "ab"},
      {"typing replaces the selection", {{"abc"}, {"\x1d\x1d", true}, {"x"}}, "ax", 2, -1, -1, ""},
      {"tab, up and down are ignored", {{"ab"}, {"\x09\x1e\x1f"}}, "ab", 2, -1, -1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    DeleteAllKeyInputHandles();
    // Arguments: maximum bytes, cancel allowed, single-byte only, numeric only, double-byte only.
    const int handle = CreateKeyInputForTest(16, 0, 0, 0, 0);
    ASSERT_GE(handle, 0);
    Run(c.Steps);
    const KeyInputRecord* r = FindKeyInput(handle);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Text), c.Text);
    // Length, cursor and selection count bytes, so each double-byte character counts 2.
    EXPECT_EQ(r->Length, static_cast<int>(c.Text.size()));
    EXPECT_EQ(r->Cursor, c.Cursor);
    EXPECT_EQ(r->SelectionStart, c.SelectionStart);
    EXPECT_EQ(r->SelectionEnd, c.SelectionEnd);
    if (!c.Clipboard.empty()) {
      EXPECT_EQ(Clipboard(), c.Clipboard);
    }
  }
}

TEST_F(KeyInputTest, FiltersAndTrimming) {
  const struct {
    const char* Name;
    int Max, SingleOnly, NumericOnly, DoubleOnly;
    std::string Typed, Text;
  } kCases[] = {
      {"numeric: minus at the start, one full stop", 16, 0, 1, 0, "-1.2.3a-", "-1.23"},
      {"single-byte only", 16, 1, 0, 0, "a" + A + "b", "ab"},
      {"double-byte only", 16, 0, 0, 1, "a" + A + "b" + I, A + I},
      {"a fifth character replaces the fourth", 4, 0, 0, 0, "abcde", "abce"},
      {"a double-byte character makes room", 3, 0, 0, 0, "ab" + A, "a" + A},
      {"a character larger than the input is refused", 1, 0, 0, 0, A + "x", "x"},
      {"an empty input takes nothing", 0, 0, 0, 0, "ab" + A, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    DeleteAllKeyInputHandles();
    // For "a double-byte character makes room" with a maximum of 3, "ab" leaves one byte free. A
    // needs two, so b goes and "a" + A fills the three bytes.
    const int handle = CreateKeyInputForTest(c.Max, 0, c.SingleOnly, c.NumericOnly, c.DoubleOnly);
    ASSERT_GE(handle, 0);
    Run({{c.Typed}});
    const KeyInputRecord* r = FindKeyInput(handle);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Text), c.Text);
    // Whatever the filters and trimming drop, the text never grows past the maximum.
    EXPECT_LE(r->Length, c.Max);
  }
}

TEST_F(KeyInputTest, EnterAndEscapeEndTheInput) {
  const struct {
    const char* Name;
    int CancelAllowed;
    std::string Typed;
    int Ended, Cancelled;
    std::string Text;
  } kCases[] = {
      {"enter", 0, "ab\x0d" "c", 1, 0, "ab"},
      {"escape with cancel", 1, "ab\x1b" "c", 1, 1, "ab"},
      {"escape without cancel", 0, "ab\x1b" "c", 0, 0, "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    DeleteAllKeyInputHandles();
    const int handle = CreateKeyInputForTest(16, c.CancelAllowed, 0, 0, 0);
    Run({{c.Typed}});
    const KeyInputRecord* r = FindKeyInput(handle);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Ended, c.Ended);
    EXPECT_EQ(r->Cancelled, c.Cancelled);
    EXPECT_EQ(std::string(r->Text), c.Text);
    // An ended input gives up the active slot. Escape without cancel neither ends the input nor
    // enters text.
    EXPECT_EQ(TextInput.ActiveHandle, c.Ended != 0 ? -1 : handle);
    // What follows an ending key stays in the ring for the next input.
    unsigned char out[2];
    EXPECT_EQ(TakeInputChar(out, 1), c.Ended != 0 ? 1 : 0);
  }
}

// Pasted text is outside input: no byte of it may act as an editing key, a double-byte character goes in whole.
TEST_F(KeyInputTest, PastedTextNeverSteersTheEditing) {
  const struct {
    const char* Name;
    std::string Clipboard, Text;
  } kCases[] = {
      {"lines are joined", "ab\r\ncd", "abcd"},
      {"control bytes are dropped, Ctrl+V included", "x\x16y\x0d\x1bz\x08", "xyz"},
      {"a final lone lead byte is dropped", "ab\x82", "ab"},
      {"a lead byte without a trail byte is dropped", "a\x82\x01" "b", "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    DeleteAllKeyInputHandles();
    // Cancel is allowed so that a pasted 0x1B would end the input if it acted as Escape; Ended
    // staying 0 shows it did not.
    const int handle = CreateKeyInputForTest(64, 1, 0, 0, 0);
    SetClipboard(c.Clipboard);
    // Only Ctrl+V is pushed; every other byte comes from the clipboard.
    Run({{"\x16"}});
    const KeyInputRecord* r = FindKeyInput(handle);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Text), c.Text);
    EXPECT_EQ(r->Ended, 0);
    EXPECT_EQ(TextInput.ReadIndex, TextInput.WriteIndex);  // nothing is left to paste again
  }
}

TEST_F(KeyInputTest, PasteTakesACharacterOnlyWithRoomForBothBytes) {
  const int handle = CreateKeyInputForTest(2048, 0, 0, 0, 0);
  SetClipboard(A + A);
  ASSERT_EQ(PushInputChar(0x16), 0);
  while (CountInputCharRingRoom() > 1) ASSERT_EQ(PushInputChar('a'), 0);
  // Taking the paste frees one slot more: two in all, room for the first character only.
  ASSERT_EQ(ProcessFrameMessagesNoLock(), 0);
  const KeyInputRecord* r = FindKeyInput(handle);
  ASSERT_NE(r, nullptr);
  // The count is 0x16 plus 1022 'a' bytes filling 1023 of the 1024 slots. Taking the paste leaves
  // two slots: one A fits and the second is dropped, and it lands after the waiting a's.
  EXPECT_EQ(r->Length, 1022 + 2);
  EXPECT_EQ(std::string(r->Text), std::string(1022, 'a') + A);
}

TEST_F(KeyInputTest, ClipboardReadsAreBoundedAndTerminated) {
  // A block without a NUL, as another program may leave it.
  K_HGLOBAL block = K_GlobalAlloc(K_GMEM_FIXED, 6);
  ASSERT_NE(block, nullptr);
  std::memcpy(K_GlobalLock(block), "abcdef", 6);
  K_GlobalUnlock(block);
  ASSERT_TRUE(K_OpenClipboard(WinState.MainWindow));
  K_EmptyClipboard();
  ASSERT_NE(K_SetClipboardData(K_CF_TEXT, block), nullptr);
  K_CloseClipboard();
  // Six text bytes plus the terminator the read adds.
  EXPECT_EQ(ReadClipboardText(nullptr, 0), 7);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  const struct {
    int Size;
    const char* Text;
  } kReads[] = {{8, "abcdef"}, {7, "abcdef"}, {4, "abc"}, {1, ""}};
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.Size);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ReadClipboardText(buffer, c.Size), 0);
    EXPECT_STREQ(buffer, c.Text);
    // For sizes below 8, the byte at Size shows the write stopped within the buffer size given.
    // Size 8 needs only 7 bytes, so buffer[7] stays 'x'.
    EXPECT_EQ(buffer[c.Size == 8 ? 7 : c.Size], 'x');  // nothing written past what the text needs
  }
  ASSERT_TRUE(K_OpenClipboard(WinState.MainWindow));
  K_EmptyClipboard();
  K_CloseClipboard();
  EXPECT_EQ(ReadClipboardText(nullptr, 0), -1);
  // An open clipboard of another caller refuses both.
  ASSERT_TRUE(K_OpenClipboard(nullptr));
  EXPECT_EQ(ReadClipboardText(nullptr, 0), -1);
  K_CloseClipboard();
}

TEST_F(KeyInputTest, HandlesAreCheckedAndTheLastDeletionRestoresTheIme) {
  TextInput.UseIme = 0;
  TextInput.ImeEnabled = 1;
  const int first = CreateKeyInputForTest(8, 0, 0, 0, 0);
  const int second = CreateKeyInputForTest(8, 0, 0, 0, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  // stale adds one to the 10-bit field at bit 16, wrapping at 1024. The other bad values drop the
  // bits above bit 25, or put 300 in the low 16 bits.
  const int stale = (first & ~0x03FF0000) | ((((first >> 16 & 0x3FF) + 1) & 0x3FF) << 16);
  for (int bad : {-1, stale, first & 0x03FFFFFF, (first & ~0xFFFF) | 300}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DeleteKeyInputHandle(bad), -1);
  }
  EXPECT_EQ(DeleteKeyInputHandle(first), 0);
  // A deleted handle is refused a second time.
  EXPECT_EQ(DeleteKeyInputHandle(first), -1);
  EXPECT_EQ(TextInput.ImeEnabled, 1);  // one input is still there
  TextInput.ActiveHandle = second;
  // Deleting the active input clears the active handle and the active flag. As the last input, it
  // also restores ImeEnabled from UseIme.
  EXPECT_EQ(DeleteKeyInputHandle(second), 0);
  EXPECT_EQ(TextInput.ActiveHandle, -1);
  EXPECT_EQ(TextInput.KeyInputActive, 0);
  EXPECT_EQ(TextInput.ImeEnabled, 0);
  TextInput.ActiveHandle = first;  // a handle that no longer names a record
  // UpdateKeyInputStrings returns -1 when the active handle names no record.
  EXPECT_EQ(UpdateKeyInputStrings(), -1);
  TextInput.ActiveHandle = -1;
}

}  // namespace
