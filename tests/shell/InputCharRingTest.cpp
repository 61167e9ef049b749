// The input-character ring: 1024 bytes fit, double-byte characters come out whole, a lead byte waits for its
// trail byte, and a take without consuming leaves the ring unchanged.
#include <gtest/gtest.h>

#include "Library/Main/KvInputString.h"
#include "Library/Main/KvString.h"

namespace {

class InputCharRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TextInput = TextInputState{};
    savedCharSet = GetTextCharSet();
    SetTextCharSet(1);  // Shift-JIS lead bytes
  }
  void TearDown() override {
    SetTextCharSet(savedCharSet);
    TextInput = TextInputState{};
  }
  int savedCharSet = 0;
};

TEST_F(InputCharRingTest, HoldsExactly1024BytesAcrossTheWrap) {
  // Start near the end so that the stored bytes wrap around slot 1024.
  TextInput.ReadIndex = TextInput.WriteIndex = 1000;
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(PushInputChar(static_cast<unsigned char>('a' + i % 26)), 0) << i;
  EXPECT_EQ(PushInputChar('z'), -1);
  EXPECT_EQ(InputCharRingHasRoom(), 0);
  unsigned char out[2];
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(TakeInputChar(out, 1), 1) << i;
    ASSERT_EQ(out[0], 'a' + i % 26) << i;
  }
  EXPECT_EQ(TakeInputChar(out, 1), 0);
}

TEST_F(InputCharRingTest, FullWhenReadIsZeroAndWriteIs1024) {
  TextInput.ReadIndex = 0;
  TextInput.WriteIndex = 1024;
  EXPECT_EQ(PushInputChar('x'), -1);
}

TEST_F(InputCharRingTest, TakesCharactersWhole) {
  struct Case {
    const char* name;
    std::vector<unsigned char> pushed;
    int result;
    unsigned char first, second;
    int leftAfterConsume;  // bytes still in the ring
  };
  const Case cases[] = {
      {"single byte", {'A'}, 1, 'A', 0, 0},
      {"double byte", {0x82, 0xA0, 'B'}, 2, 0x82, 0xA0, 1},
      {"lead byte waiting for its trail", {0x82}, 0, 0, 0, 1},
      {"control code that looks like nothing else", {0x1D}, 1, 0x1D, 0, 0},
      {"half-width kana is one byte", {0xB1, 'C'}, 1, 0xB1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput = TextInputState{};
    for (unsigned char b : c.pushed) ASSERT_EQ(PushInputChar(b), 0);
    unsigned char out[2] = {0xEE, 0xEE};
    // A peek leaves the ring as it was.
    EXPECT_EQ(TakeInputChar(out, 0), c.result);
    EXPECT_EQ(TextInput.ReadIndex, 0);
    EXPECT_EQ(TakeInputChar(out, 1), c.result);
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(out[1], c.second);
    EXPECT_EQ(TextInput.WriteIndex - TextInput.ReadIndex, c.leftAfterConsume);
  }
}

TEST_F(InputCharRingTest, ControlCodesAreTheEditingKeysOnly) {
  const unsigned char controls[] = {0x10, 0x1D, 0x1C, 0x1E, 0x1F, 0x1A, 0x19, 0x17, 0x15};
  for (unsigned char c : controls) EXPECT_EQ(IsInputControlCode(c), 1) << int(c);
  const unsigned char others[] = {0x00, 0x08, 0x0D, 0x1B, 0x20, 0x41, 0x82};
  for (unsigned char c : others) EXPECT_EQ(IsInputControlCode(c), 0) << int(c);
}

}  // namespace
