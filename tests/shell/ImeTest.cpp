// The IME through the engine's window procedure and the layer's IMM32, scripted as an input method would edit:
// compositions with cursor, selection and long text, commit, cancel, a disabled or closed IME, candidates, the
// open state and the restore sequence after a reactivation.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "InputFixture.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvInputStringInternal.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvWinApi.h"
#include "Platform/Ime/KImm.h"
#include "Platform/Ime/KImmTest.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

class ImeTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    savedCharSet = GetTextCharSet();
    SetTextCharSet(1);
    StartWindowed();
    InitializeCharInput();
    K_WINNLSEnableIME(WinState.MainWindow, K_TRUE);
    KImmTest_Reset();
    ASSERT_NE(WinApi.ImmGetContext, nullptr);
    // An open-state change pumps messages for 2 ms of the clock: each read moves it on a millisecond.
    K_TestSetClockReadSteps(1, 10000);
  }
  void TearDown() override {
    K_TestSetClockReadSteps(0, 0);
    DeleteAllKeyInputHandles();
    KImmTest_Reset();
    SetTextCharSet(savedCharSet);
    InputFixture::TearDown();
  }
  // What the ring holds, taken out.
  static std::string RingBytes() {
    std::string bytes;
    while (TextInput.ReadIndex != TextInput.WriteIndex) {
      bytes.push_back(static_cast<char>(TextInput.Ring[TextInput.ReadIndex]));
      TextInput.ReadIndex = (TextInput.ReadIndex + 1) % kInputCharRingSize;
    }
    return bytes;
  }
  static void Pump() {
    K_MSG msg;
    while (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) {
      K_TranslateMessage(&msg);
      K_DispatchMessageA(&msg);
    }
  }
  int savedCharSet = 0;
};

// "にほん" and "日本" in UTF-8 and code page 932.
const std::string kNihonKana = "\xE3\x81\xAB\xE3\x81\xBB\xE3\x82\x93";
const std::string kNihonKanaCp932 = "\x82\xc9\x82\xd9\x82\xf1";
const std::string kNihon = "\xE6\x97\xA5\xE6\x9C\xAC";
const std::string kNihonCp932 = "\x93\xfa\x96\x7b";

TEST_F(ImeTest, CompositionsReachTheEngine) {
  const struct {
    const char* Name;
    std::string Text;
    int Cursor, Selection;
    std::string Composition;
    int CursorChars, AttributeLength;
    std::vector<int> Target;  // byte positions marked as the conversion target
  } kCases[] = {
      {"kana with the cursor at the end", kNihonKana, 3, 0, kNihonKanaCp932, 3, 6, {}},
      {"cursor inside, one character selected", kNihonKana, 1, 1, kNihonKanaCp932, 1, 6, {2, 3}},
      {"mixed widths", "a" + kNihon, 2, 1, "a" + kNihonCp932, 2, 5, {3, 4}},
      // The cursor after "a" and the dropped character stands after "a".
      {"a character without a code page 932 form is dropped", "a\xF0\x9F\x98\x80" "b", 2, 0, "ab", 1, 2, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    KImmTest_Compose(c.Text, c.Cursor, c.Selection);
    EXPECT_EQ(TextInput.Composing, 1);
    EXPECT_EQ(std::string(TextInput.Composition), c.Composition);
    EXPECT_EQ(TextInput.CompositionCursor, c.CursorChars);
    EXPECT_EQ(TextInput.AttributeLength, c.AttributeLength);
    EXPECT_EQ(TextInput.ClauseCount, 2);  // one clause: its start and its end
    for (int i = 0; i < c.AttributeLength; ++i) {
      const bool target = std::find(c.Target.begin(), c.Target.end(), i) != c.Target.end();
      EXPECT_EQ(TextInput.Attributes[i], target ? K_ATTR_TARGET_CONVERTED : K_ATTR_INPUT) << i;
    }
  }
  KImmTest_Cancel();
  EXPECT_EQ(TextInput.Composing, 0);
  EXPECT_STREQ(TextInput.Composition, "");
  EXPECT_TRUE(RingBytes().empty());
}

TEST_F(ImeTest, AResultArrivesOnceInOrder) {
  KImmTest_Compose(kNihonKana, 3, 0);
  KImmTest_Commit(kNihon);
  EXPECT_EQ(TextInput.Composing, 0);
  EXPECT_STREQ(TextInput.Composition, "");
  Pump();  // the engine handled the result itself: no WM_CHAR follows
  EXPECT_EQ(RingBytes(), kNihonCp932);
  // A result read again later is empty.
  K_HIMC context = K_ImmGetContext(WinState.MainWindow);
  EXPECT_EQ(K_ImmGetCompositionStringA(context, K_GCS_RESULTSTR, nullptr, 0), 0);
  K_ImmReleaseContext(WinState.MainWindow, context);
}

TEST_F(ImeTest, WithoutTheImeCommittedTextIsTyped) {
  const struct {
    const char* Name;
    bool Disabled, Closed;
  } kCases[] = {{"disabled", true, false}, {"closed", false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    KImmTest_Reset();
    K_WINNLSEnableIME(WinState.MainWindow, c.Disabled ? K_FALSE : K_TRUE);
    if (c.Closed) {
      K_HIMC context = K_ImmGetContext(WinState.MainWindow);
      ASSERT_NE(context, nullptr);
      K_ImmSetOpenStatus(context, K_FALSE);
      K_ImmReleaseContext(WinState.MainWindow, context);
      EXPECT_EQ(TextInput.ImeOpen, 0);
    }
    KImmTest_Compose(kNihonKana, 3, 0);
    EXPECT_EQ(TextInput.Composing, 0);
    KImmTest_Commit(kNihon);
    Pump();
    EXPECT_EQ(RingBytes(), kNihonCp932);
  }
}

TEST_F(ImeTest, LongCompositionsAreCutAtACharacter) {
  std::string kana;
  for (int i = 0; i < 700; ++i) kana += "\xE3\x81\x82";  // 700 x "あ": 1400 bytes in code page 932
  KImmTest_Compose("a" + kana, 701, 0);
  EXPECT_EQ(std::strlen(TextInput.Composition), 1023u);  // "a" and 511 whole characters
  EXPECT_EQ(static_cast<unsigned char>(TextInput.Composition[1021]), 0x82);
  // The cursor beyond the kept text counts the characters that are there.
  EXPECT_EQ(TextInput.CompositionCursor, 512);
}

TEST_F(ImeTest, CandidatesAreStoredAndFreed) {
  KImmTest_Compose(kNihonKana, 3, 0);
  KImmTest_SetCandidates({kNihon, "\xE4\xBA\x8C\xE6\x9C\xAC"});
  ASSERT_NE(TextInput.CandidateList, nullptr);
  const auto* list = static_cast<const K_CANDIDATELIST*>(TextInput.CandidateList);
  EXPECT_EQ(list->dwCount, 2u);
  EXPECT_EQ(static_cast<int>(list->dwSize), TextInput.CandidateListSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list) + list->dwOffset[0]), kNihonCp932);
  KImmTest_SetCandidates({});
  EXPECT_EQ(TextInput.CandidateList, nullptr);
  EXPECT_EQ(TextInput.CandidateListSize, 0);
}

TEST_F(ImeTest, OpenStatusChangesPumpAndAreRead) {
  K_HIMC context = K_ImmGetContext(WinState.MainWindow);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(K_ImmSetOpenStatus(context, K_FALSE), K_TRUE);
  EXPECT_EQ(TextInput.ImeOpen, 0);
  EXPECT_EQ(TextInput.ImeNotifyGuard, 0);
  EXPECT_EQ(K_ImmSetOpenStatus(context, K_TRUE), K_TRUE);
  EXPECT_EQ(TextInput.ImeOpen, 1);
  K_ImmReleaseContext(WinState.MainWindow, context);
}

TEST_F(ImeTest, RestoreSequencePutsTheCompositionBack) {
  KImmTest_Compose(kNihonKana, 2, 0);
  TextInput.ImeRestoreStep = 1;
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(TextInput.ImeRestoreStep, 0);
  EXPECT_EQ(std::string(TextInput.SavedComposition), kNihonKanaCp932);
  EXPECT_EQ(std::string(TextInput.Composition), kNihonKanaCp932);
  EXPECT_EQ(TextInput.Composing, 1);
  EXPECT_EQ(TextInput.ImeOpen, 1);
}

TEST_F(ImeTest, CompositionLimitOfTheActiveInput) {
  const int handle = CreateKeyInputForTest(3, 0, 0, 0, 0);
  ASSERT_GE(handle, 0);
  TextInput.LimitCompositionToRoom = 1;
  KImmTest_Compose(kNihonKana, 3, 0);  // 6 bytes, room for 3: cut at a character, 2 bytes
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(std::string(TextInput.Composition), kNihonKanaCp932.substr(0, 2));
  TextInput.LimitCompositionToRoom = 0;
  TextInput.CompositionMaximum = 4;
  KImmTest_Compose(kNihonKana, 3, 0);
  EXPECT_EQ(ProcessFrameMessagesNoLock(), 0);
  EXPECT_EQ(std::string(TextInput.Composition), kNihonKanaCp932.substr(0, 4));
}

}  // namespace
