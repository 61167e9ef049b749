// The engine's texts are code page 932 bytes: a Japanese literal compiles to its Shift-JIS form.
#include <gtest/gtest.h>

#include <cstring>

TEST(Charset, JapaneseLiteralCompilesToCodePage932) {
  // "ソ" is 0x83 0x5C: its trail byte is a backslash, the case that naive path walkers get wrong.
  const char text[] = "ログ ソ";
  const unsigned char expected[] = {0x83, 0x8D, 0x83, 0x4F, 0x20, 0x83, 0x5C, 0x00};
  ASSERT_EQ(sizeof text, sizeof expected);
  EXPECT_EQ(0, std::memcmp(text, expected, sizeof expected));
}
