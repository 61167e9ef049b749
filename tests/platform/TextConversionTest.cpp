// The layer's code-page conversion: Windows' length and buffer-size conventions over iconv.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KText.h"

// The two bytes "\x83\x41" make one wide character, as the wide-to-multibyte checks below show. So
// "\x83\x41" "bc" read through its NUL gives 1 + b + c + NUL = 4, while the first 3 bytes alone
// give 2 and no terminator.
TEST(TextConversionTest, LengthAndSizeConventions) {
  struct Case {
    const char* name;
    const char* text;
    int length;
    int expected;  // wide characters
  };
  const Case cases[] = {
      {"through the NUL", "\x83\x41" "bc", -1, 4},
      {"explicit length without NUL", "\x83\x41" "bc", 3, 2},
      {"explicit length with NUL", "ab", 3, 3},
      {"empty text with NUL", "", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null buffer with size 0 asks only for the count. K_CP_ACP is 932 here, as
    // CodePagesAndRefusals checks.
    EXPECT_EQ(c.expected, K_MultiByteToWideChar(K_CP_ACP, 0, c.text, c.length, nullptr, 0));
    std::vector<K_WCHAR> exact(static_cast<std::size_t>(c.expected) + 1, u'#');
    EXPECT_EQ(c.expected, K_MultiByteToWideChar(932, 0, c.text, c.length, exact.data(), c.expected));
    EXPECT_EQ(u'#', exact[static_cast<std::size_t>(c.expected)]);
    // Only counts above 1 are tried one short, because a size of 0 would turn the call into a size
    // query instead of a failure.
    if (c.expected > 1) {
      std::vector<K_WCHAR> small(static_cast<std::size_t>(c.expected), u'#');
      K_SetLastError(0);
      // A buffer one short fails as a whole, with 0 and ERROR_INSUFFICIENT_BUFFER, and leaves its
      // last slot as it was.
      EXPECT_EQ(0, K_MultiByteToWideChar(932, 0, c.text, c.length, small.data(), c.expected - 1));
      EXPECT_EQ(K_ERROR_INSUFFICIENT_BUFFER, K_GetLastError());
      EXPECT_EQ(u'#', small[static_cast<std::size_t>(c.expected) - 1]);
    }
  }

  // Wide to multibyte, the same conventions in bytes.
  EXPECT_EQ(4, K_WideCharToMultiByte(K_CP_OEMCP, 0, u"\u30A2b", -1, nullptr, 0, nullptr, nullptr));
  char bytes[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(0, K_WideCharToMultiByte(932, 0, u"\u30A2b", -1, bytes, 3, nullptr, nullptr));
  EXPECT_EQ('#', bytes[3]);
  // With length 2 no NUL is converted, so 3 bytes fill the buffer exactly and bytes[3] keeps its
  // '#'.
  EXPECT_EQ(3, K_WideCharToMultiByte(932, 0, u"\u30A2b", 2, bytes, 3, nullptr, nullptr));
  EXPECT_EQ(std::string("\x83\x41" "b#"), std::string(bytes, 4));
}

// Both default code pages report 932. Code page 1252 and a zero length are refused with
// ERROR_INVALID_PARAMETER.
TEST(TextConversionTest, CodePagesAndRefusals) {
  EXPECT_EQ(932u, K_GetACP());
  EXPECT_EQ(932u, K_GetOEMCP());
  K_WCHAR wide[4];
  K_SetLastError(0);
  EXPECT_EQ(0, K_MultiByteToWideChar(1252, 0, "a", -1, wide, 4));
  EXPECT_EQ(K_ERROR_INVALID_PARAMETER, K_GetLastError());
  K_SetLastError(0);
  EXPECT_EQ(0, K_MultiByteToWideChar(932, 0, "a", 0, wide, 4));
  EXPECT_EQ(K_ERROR_INVALID_PARAMETER, K_GetLastError());
  char bytes[4];
  EXPECT_EQ(0, K_WideCharToMultiByte(65000, 0, u"a", -1, bytes, 4, nullptr, nullptr));
}

// Each case counts its NUL, so the result is expected.size() + 1. A lead byte followed by a space
// becomes one '?' and the space survives. In code page 949 the first two bytes become one
// character and the lone \xFF becomes one '?'.
TEST(TextConversionTest, UndefinedSequencesBecomeOneQuestionMarkEach) {
  struct Case {
    const char* name;
    K_UINT codePage;
    const char* text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"unassigned double-byte code", 932, "\x85\x40" "a", u"?a"},
      {"lead byte before a space", 932, "\x81 a", u"? a"},
      {"lone lead byte before the NUL", 932, "a\x81", u"a?"},
      {"single undefined bytes", 932, "\x80\xA0\xFD", u"???"},
      {"Korean text stays whole", 949, "\xB0\xA1\xFF", u"\uAC00?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_WCHAR wide[16];
    int count = K_MultiByteToWideChar(c.codePage, 0, c.text, -1, wide, 16);
    ASSERT_EQ(static_cast<int>(c.expected.size()) + 1, count);
    EXPECT_EQ(c.expected, std::u16string(wide));
  }

  // The pair and the lone surrogate each become one '?': "a?b?c" plus the NUL is 6 bytes.
  const char16_t emoji[] = {u'a', 0xD83D, 0xDE00, u'b', 0xD800, u'c', 0};  // a pair, then a lone surrogate
  char bytes[16];
  K_BOOL usedDefault = K_FALSE;
  ASSERT_EQ(6, K_WideCharToMultiByte(932, 0, emoji, -1, bytes, 16, nullptr, &usedDefault));
  EXPECT_STREQ("a?b?c", bytes);
  EXPECT_TRUE(usedDefault);
  // usedDefault is still true from the call before, so this checks that a literal '?' resets it to
  // false.
  ASSERT_EQ(3, K_WideCharToMultiByte(932, 0, u"a?", -1, bytes, 16, nullptr, &usedDefault));
  EXPECT_FALSE(usedDefault);
}

// Each thread writes only its own failures slot, and all are joined before the slots are read.
TEST(TextConversionTest, ThreadsConvertAtTheSameTime) {
  // Each thread converts its own text many times; a descriptor shared without its lock garbles the results.
  const std::u16string texts[] = {u"\u30A2\u30A4\u30A6abc", u"\u4E00\u4E8C\u4E09xyz", u"0123456789"};
  std::vector<std::thread> threads;
  int failures[3] = {0, 0, 0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        char bytes[32];
        K_WCHAR back[32];
        int n = K_WideCharToMultiByte(932, 0, texts[t].c_str(), -1, bytes, 32, nullptr, nullptr);
        int m = K_MultiByteToWideChar(932, 0, bytes, -1, back, 32);
        if (n == 0 || m != static_cast<int>(texts[t].size()) + 1 || texts[t] != std::u16string(back)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}
