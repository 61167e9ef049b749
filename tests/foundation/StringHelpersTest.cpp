// Text, character-set and memory helpers: double-byte walking, bounded copies, number texts and conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Library/Main/KvString.h"

namespace {

// Each test sets the character set it walks with and restores the previous one.
class CharSetScope {
 public:
  // The constructor saves the current global set before switching to the new one, and the
  // destructor puts it back when the scope ends.
  explicit CharSetScope(int set) : saved_(GetTextCharSet()) { SetTextCharSet(set); }
  ~CharSetScope() { SetTextCharSet(saved_); }

 private:
  int saved_;
};

}  // namespace

// The cases pin the edges of each set: in set 1, lead bytes run 0x81–0x9F and 0xE0–0xFC, so 0x80,
// 0xA0, 0xDF and 0xFD are not leads. Sets 2, 3 and 4 accept 0x80, 0xA0 and 0xFF, but 0x7F and 0x41
// are never leads. Sets 0 and -1 give the same answers as set 1 for 0x81 and 0xA0, and set 5
// rejects 0xA0.
TEST(StringHelpersTest, DoubleByteLeadBytesBySet) {
  struct Case {
    unsigned char byte;
    int set;
    int expected;
  };
  const Case cases[] = {
      {0x80, 1, 0}, {0x81, 1, 1}, {0x9F, 1, 1}, {0xA0, 1, 0}, {0xDF, 1, 0}, {0xE0, 1, 1},
      {0xFC, 1, 1}, {0xFD, 1, 0}, {0x81, 0, 1}, {0xA0, 0, 0}, {0x80, 2, 1}, {0xA0, 3, 1},
      {0xFF, 4, 1}, {0x7F, 2, 0}, {0x41, 1, 0}, {0xA0, 5, 0}, {0x81, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(c.byte) << " set " << std::dec << c.set);
    EXPECT_EQ(c.expected, IsDoubleByteLead(c.byte, c.set));
  }
}

// Classification walks from the start of the text: 1 marks a lead byte, 2 its trail byte, 0 a
// single-byte character, and -1 the NUL or any position past it.
TEST(StringHelpersTest, ClassifyWalksFromTheStart) {
  struct Case {
    const char* text;
    int set;
    std::vector<int> expected;  // positions 0, 1, 2, ...
  };
  const Case cases[] = {
      {"\xB0\xA1\x61", 2, {1, 2, 0, -1}},
      // In set 1, 0xB0 is a single-byte (half-width) character and 0xA1 too.
      {"\xB0\xA1\x61", 1, {0, 0, 0, -1}},
      // A trail byte 0x5C ("ソ") is the second byte, not a separator of its own.
      {"\x83\x5C\x5C", 1, {1, 2, 0, -1}},
      // A lone lead byte before the NUL is a single byte; the NUL ends the text.
      {"a\x81", 1, {0, 0, -1, -1}},
      {"", 1, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text of " << std::strlen(c.text) << " bytes, set " << c.set);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "position " << i);
      // Classification walks from the start on each call, so each position is judged by the bytes
      // before it and not by its own value alone.
      EXPECT_EQ(c.expected[i], ClassifyCharAtPosition(c.text, static_cast<int>(i), c.set));
    }
  }
  // A negative position also gives -1.
  EXPECT_EQ(-1, ClassifyCharAtPosition("abc", -1, 1));
}

// The search steps over whole characters, so a trail byte equal to the sought character is
// skipped. Example: in "\x81\x40@", the 0x40 at index 1 is a trail byte, and the match is at index
// 2.
TEST(StringHelpersTest, FindCharNeverMatchesATrailByte) {
  struct Case {
    int set;
    const char* text;
    int character;
    int expectedIndex;  // -1: not found
  };
  const Case cases[] = {
      {1, "\x81\x40", 0x40, -1},
      {1, "\x81\x40@", 0x40, 2},
      {1, "\x83\x5C\\x", '\\', 2},
      {1, "\x83\x5C", '\\', -1},
      {2, "\xB0\x61\x61", 'a', 2},
      {1, "\xB0\x61", 'a', 1},  // 0xB0 is no lead byte in set 1
      {1, "", 'a', -1},
      {1, "ab\x81", 'b', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " char " << c.character);
    // FindCharInString takes no set argument, so each case installs its set globally for the call.
    CharSetScope scope(c.set);
    char* found = FindCharInString(c.text, c.character);
    if (c.expectedIndex < 0) {
      EXPECT_EQ(nullptr, found);
    } else {
      EXPECT_EQ(c.text + c.expectedIndex, found);
    }
  }
}

// Only single-byte characters are uppercased. Both bytes of a double-byte character pass
// unchanged, even when the trail byte is 0x61; in set 1, 0xB0 is single-byte, so the 'a' after it
// becomes 'A'.
TEST(StringHelpersTest, UppercaseLeavesDoubleByteCharacters) {
  struct Case {
    int set;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {1, "ab\x82\x61z", "AB\x82\x61Z"},
      {2, "\xB0\x61z", "\xB0\x61Z"},
      {1, "\xB0\x61z", "\xB0" "AZ"},  // half-width katakana then a and z
      {1, "x\x82", "X\x82"},         // a lone lead byte before the NUL
      {0, "m\x9F\x7A", "M\x9F\x7A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    CharSetScope scope(c.set);
    char buffer[16];
    // Uppercasing works in place, so the literal is first copied into a writable buffer.
    std::strcpy(buffer, c.text);
    EXPECT_EQ(0, UppercaseString(buffer));
    EXPECT_STREQ(c.expected, buffer);
  }
}

// CopyStringBounded writes at most n characters plus a NUL, and a zero or negative n gives the
// empty string. The 'X' fill shows that nothing is written past that NUL.
TEST(StringHelpersTest, BoundedCopyAndCompare) {
  struct CopyCase {
    const char* source;
    int n;
    const char* expected;
  };
  const CopyCase copies[] = {
      {"abcdef", 3, "abc"}, {"abcdef", 0, ""}, {"abcdef", -4, ""}, {"ab", 10, "ab"}, {"abcdef", 6, "abcdef"},
  };
  for (const CopyCase& c : copies) {
    SCOPED_TRACE(c.n);
    char buffer[12];
    std::memset(buffer, 'X', sizeof buffer);
    CopyStringBounded(buffer, c.source, c.n);
    EXPECT_STREQ(c.expected, buffer);
    std::size_t used = std::strlen(c.expected) + 1;
    for (std::size_t i = used; i < sizeof buffer; ++i) EXPECT_EQ('X', buffer[i]) << "written at " << i;
  }

  // Bounded comparison reads all n bytes, past a NUL too.
  const char a[] = {'a', 'b', '\0', 'x'};
  const char b[] = {'a', 'b', '\0', 'y'};
  // The arrays differ only at index 3, so three bytes compare equal and four do not; zero bytes
  // compare equal.
  EXPECT_EQ(0, StringsDifferBounded(a, b, 3));
  EXPECT_EQ(1, StringsDifferBounded(a, b, 4));
  EXPECT_EQ(0, StringsDifferBounded(a, b, 0));
  // StringsDiffer returns 1 for any difference in either order and for a prefix, not a signed
  // ordering.
  EXPECT_EQ(1, StringsDiffer("abc", "abd"));
  EXPECT_EQ(1, StringsDiffer("abd", "abc"));
  EXPECT_EQ(1, StringsDiffer("ab", "abc"));
  EXPECT_EQ(0, StringsDiffer("abc", "abc"));
}

TEST(StringHelpersTest, AppendAndSearch) {
  char buffer[16] = "ab";
  AppendString(buffer, "cd");
  EXPECT_STREQ("abcd", buffer);
  EXPECT_EQ(4, GetStringLength(buffer));

  K_WCHAR wide[8] = {u'x', 0};
  AppendWideString(wide, u"yz");
  EXPECT_EQ(std::u16string(u"xyz"), std::u16string(wide));

  const char* text = "abcabc";
  // FindSubstring returns the first match; an empty needle matches at the start, and an empty
  // haystack gives null.
  EXPECT_EQ(text + 1, FindSubstring(text, "bc"));
  EXPECT_EQ(text, FindSubstring(text, ""));
  EXPECT_EQ(nullptr, FindSubstring(text, "cb"));
  EXPECT_EQ(nullptr, FindSubstring("", "a"));
}

// Digits are lowercase, and negative values get a minus sign followed by the magnitude in that
// radix, including INT_MIN's full magnitude. Radix 0, 1 and 37 give the empty string. The buffer
// is pre-filled with 'X', so a missing NUL would fail STREQ.
TEST(StringHelpersTest, IntToStringInEveryRadix) {
  struct Case {
    int value;
    int radix;
    const char* expected;
  };
  const Case cases[] = {
      {-255, 16, "-ff"},
      {0, 10, "0"},
      {0, 2, "0"},
      {0, 36, "0"},
      {35, 36, "z"},
      {INT_MAX, 16, "7fffffff"},
      {INT_MIN, 10, "-2147483648"},
      {INT_MIN, 2, "-10000000000000000000000000000000"},
      {INT_MIN, 16, "-80000000"},
      {-1, 2, "-1"},
      {5, 1, ""},
      {5, 37, ""},
      {5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " radix " << c.radix);
    char buffer[40];
    std::memset(buffer, 'X', sizeof buffer);
    IntToString(c.value, buffer, c.radix);
    EXPECT_STREQ(c.expected, buffer);
  }
}

// The result is 0 when the output and its NUL fit in size; otherwise it is -1 and at most size - 1
// bytes are kept. Example: "[abc]" needs 6, so size 5 keeps "[abc". With size 3, "[" and the lead
// byte 0x83 would fit, but the cut would split the character, so only "[" remains.
TEST(StringHelpersTest, BoundedFormatCutsOnACharacterBoundary) {
  CharSetScope scope(1);
  struct Case {
    int size;
    const char* argument;
    int result;
    const char* expected;
  };
  const Case cases[] = {
      {16, "abc", 0, "[abc]"},
      {6, "abc", 0, "[abc]"},
      {5, "abc", -1, "[abc"},
      // "[" then "ア" (0x83 0x41): a cut after the lead byte drops the whole character.
      {3, "\x83\x41", -1, "["},
      {4, "\x83\x41", -1, "[\x83\x41"},
      {1, "abc", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[32];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(c.result, FormatStringBounded(buffer, c.size, "[%s]", c.argument));
    EXPECT_STREQ(c.expected, buffer);
    // Nothing at or past index size is written, truncated or not.
    for (int i = c.size; i < static_cast<int>(sizeof buffer); ++i) EXPECT_EQ('X', buffer[i]) << "written at " << i;
  }
  char untouched = 'X';
  // A size of 0 writes not even a NUL and returns -1.
  EXPECT_EQ(-1, FormatStringBounded(&untouched, 0, "%d", 1));
  EXPECT_EQ('X', untouched);

  char buffer[32];
  EXPECT_EQ(0, FormatString(buffer, "%d-%s", 12, "ab"));
  EXPECT_STREQ("12-ab", buffer);
}

TEST(StringHelpersTest, ConversionsForEachCodePage) {
  struct Case {
    int codePage;
    const char* multiByte;
    std::u16string wide;
  };
  const Case cases[] = {
      {932, "\x83\x41" "a", u"\u30A2a"},   // katakana A
      {936, "\xC4\xE3" "a", u"\u4F60a"},   // ni
      {949, "\xB0\xA1" "a", u"\uAC00a"},   // ga
      {950, "\xA4\x40" "a", u"\u4E00a"},   // one
      {0, "\x83\x5C", u"\u30BD"},          // the ANSI code page is 932
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    K_WCHAR wide[8];
    // The returned count includes the terminating NUL, so "\x83\x41" "a" gives 2 + 1 = 3. The
    // reverse conversion must restore the original bytes exactly.
    int count = ConvertMultiByteToWide(c.codePage, c.multiByte, wide, 8);
    ASSERT_EQ(static_cast<int>(c.wide.size()) + 1, count);
    EXPECT_EQ(c.wide, std::u16string(wide));
    char back[8];
    ASSERT_EQ(static_cast<int>(std::strlen(c.multiByte)) + 1, ConvertWideToMultiByte(c.codePage, wide, back, 8));
    EXPECT_STREQ(c.multiByte, back);
  }
}

// When the output does not fit, the conversion returns 0 and leaves the element just past the
// given length untouched; an exact fit of three characters plus the NUL returns 4.
TEST(StringHelpersTest, ConversionIntoTooSmallBufferWritesNothingPastIt) {
  K_WCHAR wide[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(0, ConvertMultiByteToWide(932, "abc", wide, 3));  // needs 4 with the NUL
  EXPECT_EQ(u'#', wide[3]);
  EXPECT_EQ(4, ConvertMultiByteToWide(932, "abc", wide, 4));

  char bytes[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(0, ConvertWideToMultiByte(932, u"\u30A2a", bytes, 3));  // needs 4
  EXPECT_EQ('#', bytes[3]);
  // A zero-length destination returns 0 in both directions.
  EXPECT_EQ(0, ConvertWideToMultiByte(932, u"a", bytes, 0));
  EXPECT_EQ(0, ConvertMultiByteToWide(932, "a", wide, 0));
}

TEST(StringHelpersTest, UndefinedSequencesBecomeQuestionMarks) {
  K_WCHAR wide[8];
  // 0x80 and 0xA0 are undefined in code page 932; the rest of the text goes on.
  ASSERT_EQ(4, ConvertMultiByteToWide(932, "\x80z\xA0", wide, 8));
  EXPECT_EQ(std::u16string(u"?z?"), std::u16string(wide));
  char bytes[8];
  // Hangul has no code page 932 form.
  ASSERT_EQ(4, ConvertWideToMultiByte(932, u"a\uAC00b", bytes, 8));
  EXPECT_STREQ("a?b", bytes);
}

// The expected result is built through a separate temporary copy, which gives the overlap-correct
// result. The cases move forward and backward across overlaps, onto the same place, and with zero
// length, and MoveBytes must return n each time.
TEST(StringHelpersTest, MoveBytesOverlappingBothWays) {
  struct Case {
    int destination;
    int source;
    int n;
  };
  const Case cases[] = {{0, 3, 10}, {3, 0, 10}, {5, 5, 8}, {1, 0, 15}, {0, 1, 15}, {2, 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination << " <- " << c.source << " x " << c.n);
    unsigned char buffer[16], expected[16], temporary[16];
    for (int i = 0; i < 16; ++i) buffer[i] = expected[i] = static_cast<unsigned char>(i + 1);
    std::memcpy(temporary, expected + c.source, static_cast<std::size_t>(c.n));
    std::memcpy(expected + c.destination, temporary, static_cast<std::size_t>(c.n));
    EXPECT_EQ(c.n, MoveBytes(buffer + c.destination, buffer + c.source, c.n));
    EXPECT_EQ(0, std::memcmp(expected, buffer, sizeof buffer));
  }
}

TEST(StringHelpersTest, FillAndCopyMemory) {
  unsigned char bytes[10];
  std::memset(bytes, 0, sizeof bytes);
  // Exactly 8 bytes are filled, from index 1 to 8, and the neighbours at 0 and 9 stay 0.
  FillBytes(bytes + 1, 0xAB, 8);
  EXPECT_EQ(0, bytes[0]);
  EXPECT_EQ(0xAB, bytes[8]);
  EXPECT_EQ(0, bytes[9]);

  unsigned int words[4] = {0, 0, 0, 0};
  // The count is in ints, not bytes: three words are filled and the fourth stays 0.
  FillInts(words, 0xDEADBEEFu, 3);
  EXPECT_EQ(0xDEADBEEFu, words[2]);
  EXPECT_EQ(0u, words[3]);

  unsigned char copy[10] = {};
  EXPECT_EQ(10, CopyBytes(copy, bytes, 10));
  EXPECT_EQ(0, BytesDiffer(copy, bytes, 10));
  copy[9] = 1;
  // BytesDiffer returns 1 on any difference within n bytes and 0 otherwise, so leaving out the
  // changed last byte gives 0.
  EXPECT_EQ(1, BytesDiffer(copy, bytes, 10));
  EXPECT_EQ(0, BytesDiffer(copy, bytes, 9));
  // Null pointers with a zero length compare equal.
  EXPECT_EQ(0, BytesDiffer(nullptr, nullptr, 0));
}
