// The archive format's shared pieces: name records, key derivation, scrambling and block decompression, with
// blocks from hand-written bytes, from the writer's token encoder and from its compressor.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Library/Main/KvArchiveFormat.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each record is prefilled with 0xCC, so the zero padding check proves those bytes were written.
// Across the cases, the unit count is length / 4 + 1: "abcd" 4 → 2, "abc" 3 → 1, "Data.png" 8 → 3,
// "" 0 → 1. The component ends at the first '\\' or '/', and the parity is the 16-bit sum of the
// upper-case bytes.
TEST(ArchiveNameRecord, UpperCaseFieldParityAndLength) {
  struct Case {
    const char* component;
    int charSet;
    int length;           // bytes of the component
    int units;            // L
    const char* upper;    // the upper-case bytes
  };
  const Case cases[] = {
      {"abcd", 1, 4, 2, "ABCD"},
      {"abc", 1, 3, 1, "ABC"},
      {"Data.png", 1, 8, 3, "DATA.PNG"},
      {"DATA.PNG", 1, 8, 3, "DATA.PNG"},
      {"a.png\\rest", 1, 5, 2, "A.PNG"},
      {"a.png/rest", 1, 5, 2, "A.PNG"},
      {"", 1, 0, 1, ""},
      // The trail byte 0x5C of "ソ" does not end the component; the trail byte 'a' of "ヂ" stays lower case.
      {"ソx\\y", 1, 3, 1, "ソX"},
      {"ヂa", 1, 3, 1, "\x83" "aA"},
      {"ヂa", 0, 3, 1, "\x83" "aA"},
      // In the Korean set every byte from 0x80 starts a pair: 0x80 'a' is one character.
      {"\x80" "ab", 2, 3, 1, "\x80" "aB"},
      {"\x80" "ab", 1, 3, 1, "\x80" "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    ArchiveNameRecord record;
    std::memset(&record, 0xCC, sizeof record);
    int length = -1;
    ASSERT_EQ(0, BuildArchiveNameKey(c.component, &record, c.charSet, &length));
    EXPECT_EQ(c.length, length);
    EXPECT_EQ(c.units, record.length);
    EXPECT_EQ(0, std::memcmp(record.upper, c.upper, static_cast<std::size_t>(c.length)));
    unsigned parity = 0;
    for (int i = 0; i < c.length; ++i) parity += static_cast<std::uint8_t>(c.upper[i]);
    EXPECT_EQ(static_cast<std::uint16_t>(parity), record.parity);
    for (int i = c.length; i < c.units * 4; ++i) EXPECT_EQ(0, record.upper[i]) << "padding byte " << i;
  }
}

TEST(ArchiveNameRecord, OverlongComponentIsRefused) {
  ArchiveNameRecord record;
  int length = -1;
  std::string name(kArchiveNameMax, 'a');
  // A component of exactly kArchiveNameMax bytes is accepted and reported in full; one byte more
  // is refused with -1.
  EXPECT_EQ(0, BuildArchiveNameKey(name.c_str(), &record, 1, &length));
  EXPECT_EQ(kArchiveNameMax, length);
  name += 'b';
  EXPECT_EQ(-1, BuildArchiveNameKey(name.c_str(), &record, 1, &length));
}

TEST(ArchiveKey, TextIsRepeatedOrCutToTwelveBytes) {
  struct Case {
    const char* a;
    const char* b;
  };
  // The key depends only on the text repeated or cut to 12 bytes. So "abcde" and "abcdeabcdeab"
  // agree, as do a longer text and its first 12 bytes, and a null pointer and an empty string.
  const Case same[] = {
      {"abcde", "abcdeabcdeab"},
      {"abcdeabcdeabXYZ", "abcdeabcdeab"},
      {"x", "xxxxxxxxxxxx"},
      {nullptr, ""},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.b);
    std::uint8_t ka[kArchiveKeySize], kb[kArchiveKeySize];
    DeriveArchiveKey(c.a, ka);
    DeriveArchiveKey(c.b, kb);
    EXPECT_EQ(0, std::memcmp(ka, kb, kArchiveKeySize));
  }
  std::uint8_t noText[kArchiveKeySize], fill[kArchiveKeySize + 1];
  DeriveArchiveKey(nullptr, noText);
  std::memset(fill, kArchiveKeyFillByte, kArchiveKeySize);
  fill[kArchiveKeySize] = 0;
  std::uint8_t fromFill[kArchiveKeySize];
  DeriveArchiveKey(reinterpret_cast<const char*>(fill), fromFill);
  // A null text derives the same key as twelve fill bytes, and that key differs from the fallback
  // key.
  EXPECT_EQ(0, std::memcmp(noText, fromFill, kArchiveKeySize));
  EXPECT_NE(0, std::memcmp(noText, kArchiveFallbackKey, kArchiveKeySize));
}

TEST(ArchiveKey, EveryByteOperationKeepsKeysApart) {
  // Each position's operation must be a one-to-one map of the byte, or two texts would share a key byte.
  for (int position = 0; position < kArchiveKeySize; ++position) {
    SCOPED_TRACE(position);
    bool seen[256] = {};
    // A one-character text repeats to twelve copies of v, so key[position] depends only on v. Then
    // 255 values of v must give 255 different bytes.
    for (int v = 1; v < 256; ++v) {
      char text[2] = {static_cast<char>(v), 0};
      std::uint8_t key[kArchiveKeySize];
      DeriveArchiveKey(text, key);
      EXPECT_FALSE(seen[key[position]]) << "byte " << v;
      seen[key[position]] = true;
    }
  }
}

TEST(ArchiveKey, ApplyXorsWithThePhaseAndIsItsOwnInverse) {
  std::uint8_t key[kArchiveKeySize];
  // Scrambling byte i uses key[(phase + i) % 12], so phase 11 with i = 1 uses key[0]. Lengths
  // around 96, which is eight whole key cycles, and phases near the top of the 32- and 64-bit
  // ranges test the index wrap.
  DeriveArchiveKey("phase", key);
  std::mt19937 random(7);
  const std::uint64_t phases[] = {0, 1, 11, 12, 100, 0xFFFFFFFFull, 0xFFFFFFFFFFFF0000ull};
  const std::size_t lengths[] = {0, 1, 5, 95, 96, 97, 200, 1000};
  for (std::uint64_t phase : phases)
    for (std::size_t length : lengths) {
      SCOPED_TRACE(std::to_string(phase) + " " + std::to_string(length));
      Bytes original(length);
      for (auto& b : original) b = static_cast<std::uint8_t>(random());
      Bytes scrambled = original;
      ApplyArchiveKey(scrambled.data(), length, phase, key);
      for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(original[i] ^ key[(phase + i) % kArchiveKeySize], scrambled[i]) << "byte " << i;
      ApplyArchiveKey(scrambled.data(), length, phase, key);
      EXPECT_EQ(original, scrambled);
    }
}

// Expands tokens by copying every match byte by byte: the meaning the decoder must reproduce.
Bytes ExpandTokens(const std::vector<kva::Token>& tokens) {
  Bytes out;
  std::uint32_t previous = 0;
  for (const kva::Token& t : tokens) {
    if (!t.isMatch) {
      out.push_back(t.literal);
      continue;
    }
    // A repeat takes the previous distance plus one, and the first repeat gets 1 since previous
    // starts at 0. A match of distance 2 followed by a repeat gives 3.
    const std::uint32_t distance = t.repeat ? previous + 1 : t.distance;
    previous = distance;
    // Copying byte by byte lets a match overlap its own output: literal 'a' then Match(10, 1)
    // gives eleven 'a'.
    for (std::uint32_t i = 0; i < t.length; ++i) out.push_back(out[out.size() - distance]);
  }
  return out;
}

Bytes Decode(const Bytes& block) {
  // A null destination of size 0 asks only for the decoded size. The second call must fill a
  // destination of exactly that size and return it. The two markers tell a refused size query from
  // a decode that returned another size.
  const std::int64_t size = DecompressArchiveBlock(block.data(), block.size(), nullptr, 0);
  if (size < 0) return Bytes{0xDE, 0xAD};
  Bytes out(static_cast<std::size_t>(size));
  if (DecompressArchiveBlock(block.data(), block.size(), out.data(), out.size()) != size) return Bytes{0xBA, 0xD0};
  return out;
}

// A seeded loop of bit flips: the decoder refuses or gives the size it announces, and never reaches outside a
// destination of exactly that size.
void ExpectFlippedBlocksRefusedOrDecoded(const Bytes& block, int rounds, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    Bytes flipped = block;
    // Each round flips one to three bits.
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < flips; ++f)
      flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    const std::int64_t size = DecompressArchiveBlock(flipped.data(), flipped.size(), nullptr, 0);
    // Refused blocks and announced sizes above 1 MiB are skipped, so a damaged size field cannot
    // force a huge allocation.
    if (size < 0 || size > 1 << 20) continue;
    Bytes target(static_cast<std::size_t>(size));
    const std::int64_t got = DecompressArchiveBlock(flipped.data(), flipped.size(), target.data(), target.size());
    EXPECT_TRUE(got == -1 || got == size);
  }
}

kva::Token Lit(std::uint8_t b) {
  kva::Token t;
  t.literal = b;
  return t;
}
kva::Token Match(std::uint32_t length, std::uint32_t distance) {
  kva::Token t;
  t.isMatch = true;
  t.length = length;
  t.distance = distance;
  return t;
}
// A repeat carries no distance; it takes one from the previous match, as ExpandTokens shows.
kva::Token Repeat(std::uint32_t length) {
  kva::Token t;
  t.isMatch = true;
  t.length = length;
  t.repeat = true;
  return t;
}

// Random literals from a seeded generator, so every case is reproducible.
std::vector<kva::Token> Literals(std::size_t n, std::uint32_t seed) {
  std::vector<kva::Token> tokens;
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(Lit(static_cast<std::uint8_t>(random())));
  return tokens;
}

TEST(ArchiveBlock, HandWrittenBytesFixTheTokenLayout) {
  struct Case {
    const char* name;
    Bytes tokens;  // after the 9-byte header
    std::uint8_t escape;
    std::string expected;
  };
  // Outside a match, any byte but E is a literal and E E is a literal E. E c' starts a match,
  // where c' is c below E and c + 1 from E up. In c, bits 3 to 7 hold length - 4, and bit 2 flags
  // an extra byte x that adds 32 * x. Bits 0 and 1 pick a one-, two- or three-byte little-endian
  // field holding distance - 1, or 3 for a repeat. So E 0x30 0x00 gives length 6 + 4 = 10 at
  // distance 0 + 1 = 1.
  const Case cases[] = {
      {"literals and E E", {'a', 0xF0, 0xF0, 'b'}, 0xF0, "a\xF0" "b"},
      {"distance 1 length 10", {'a', 0xF0, 0x30, 0x00}, 0xF0, "aaaaaaaaaaa"},
      {"c' above E is c + 1", {'a', 0x10, 0x31, 0x00}, 0x10, "aaaaaaaaaaa"},
      {"c' below E", {'a', 'b', 0x40, 0x00, 0x01}, 0x40, "ababab"},
      {"two-byte distance", {'x', 'y', 0xF0, 0x01, 0x01, 0x00}, 0xF0, "xyxyxy"},
      {"three-byte distance", {'x', 'y', 0xF0, 0x02, 0x01, 0x00, 0x00}, 0xF0, "xyxyxy"},
      // length 40: c = (36 & 31) << 3 | 4 = 0x24 and x = 36 >> 5 = 1.
      {"extra length byte", {'z', 0xF0, 0x24, 0x01, 0x00}, 0xF0, std::string(41, 'z')},
      // The first repeat code takes distance 1; the next the previous distance + 1 = 2.
      {"repeat codes", {'a', 'b', 0xF0, 0x03, 0xF0, 0x03}, 0xF0, "abbbbbbbbb"},
      {"repeat after a distance 2 match", {'a', 'b', 'c', 0xF0, 0x00, 0x01, 0xF0, 0x03}, 0xF0, "abcbcbccbcc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header is zeroed, then patched after the tokens are appended, since the encoded size
    // counts its 9 bytes too. "literals and E E" stores decoded size 3 in bytes 0 to 3 and encoded
    // size 13 in bytes 4 to 7, little-endian.
    Bytes block = {0, 0, 0, 0, 0, 0, 0, 0, c.escape};
    block.insert(block.end(), c.tokens.begin(), c.tokens.end());
    const std::uint32_t decoded = static_cast<std::uint32_t>(c.expected.size());
    const std::uint32_t encoded = static_cast<std::uint32_t>(block.size());
    for (int i = 0; i < 4; ++i) {
      block[i] = static_cast<std::uint8_t>(decoded >> (8 * i));
      block[4 + i] = static_cast<std::uint8_t>(encoded >> (8 * i));
    }
    const Bytes out = Decode(block);
    EXPECT_EQ(c.expected, std::string(out.begin(), out.end()));
  }
}

TEST(ArchiveBlock, TokenCasesDecodeLikeAByteByByteCopy) {
  struct Case {
    const char* name;
    std::vector<kva::Token> tokens;
  };
  std::vector<Case> cases;
  cases.push_back({"E E only", {Lit(7), Lit(0xF0), Lit(9)}});
  cases.push_back({"distance 1 length 10", {Lit(5), Match(10, 1)}});
  {
    auto t = Literals(300, 1);
    t.push_back(Match(20, 256));  // widest one-byte distance
    t.push_back(Match(9, 257));   // narrowest two-byte one
    cases.push_back({"one and two byte distances", t});
  }
  {
    auto t = Literals(70000, 2);
    t.push_back(Match(30, 65536));
    t.push_back(Match(30, 65537));
    t.push_back(Repeat(12));  // 65538
    t.push_back(Repeat(4));   // 65539
    cases.push_back({"three byte distance and repeats", t});
  }
  {
    auto t = Literals(40, 3);
    t.push_back(Repeat(5));  // first match: distance 1
    t.push_back(Match(35, 3));
    t.push_back(Match(36, 3));
    t.push_back(Match(8195, 2));
    t.push_back(Repeat(8194));  // 3; the low length bits 30 with the extra byte and code 3 give c = 0xF7
    cases.push_back({"long lengths and repeats", t});
  }
  {
    auto t = Literals(16, 4);
    t.push_back(Match(16, 16));  // no overlap: one plain copy
    t.push_back(Match(100, 9));  // overlapping, eight bytes at a time
    t.push_back(Match(100, 7));
    cases.push_back({"overlapping copies", t});
  }
  // Escapes across the byte range, 0x00 and 0xFF included, move which c values take the + 1 shift
  // and which literals are doubled.
  const int escapes[] = {0x00, 0x01, 0x24, 0x80, 0xF7, 0xFE, 0xFF};
  for (const Case& c : cases)
    for (int escape : escapes) {
      SCOPED_TRACE(std::string(c.name) + " escape " + std::to_string(escape));
      // The expected bytes come from the byte-by-byte expansion, not from the decoder under test.
      const Bytes expected = ExpandTokens(c.tokens);
      const Bytes block = kva::EncodeBlock(c.tokens, static_cast<std::uint8_t>(escape),
                                           static_cast<std::uint32_t>(expected.size()));
      EXPECT_EQ(expected, Decode(block));
    }
}

// Long stretches of a block decode in chunks and its last bytes one by one, so every kind of match is placed
// both deep inside a block and where it closes the block. Distances below the chunk size overlap the bytes
// being written.
TEST(ArchiveBlock, MatchesDecodeAlikeInsideAndAtTheEndOfABlock) {
  // Lengths around the shortest (4) and around 8, 16 and 32. They include 35, the longest without
  // the extra length byte, and 36, the shortest with it, up to 8195, the longest.
  const std::uint32_t lengths[] = {4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 35, 36, 48, 100, 8195};
  for (std::uint32_t distance = 1; distance <= 40; ++distance)
    for (std::uint32_t length : lengths)
      for (bool atEnd : {false, true}) {
        SCOPED_TRACE("distance " + std::to_string(distance) + " length " + std::to_string(length) +
                     (atEnd ? " at the end" : " inside"));
        // 48 literals give every distance up to 40 something to copy, with the seed following the
        // distance.
        std::vector<kva::Token> tokens = Literals(48, distance);
        tokens.push_back(Match(length, distance));
        if (!atEnd) {
          tokens.push_back(Repeat(length == 8195 ? 8194 : length));  // distance + 1 (8195 with code 3 is c = 255)
          for (const kva::Token& t : Literals(40, length)) tokens.push_back(t);
        }
        const Bytes expected = ExpandTokens(tokens);
        for (int escape : {0x00, 0xF0}) {
          const Bytes block = kva::EncodeBlock(tokens, static_cast<std::uint8_t>(escape),
                                               static_cast<std::uint32_t>(expected.size()));
          ASSERT_EQ(expected, Decode(block)) << "escape " << escape;
        }
      }
}

TEST(ArchiveBlock, EscapedLiteralsAtEveryPlaceOfAChunk) {
  // Every every-th literal is 0xF0 and is written as the pair E E. Spacings 1 to 18 put doubled
  // bytes at every offset of a 16-byte chunk, and the closing match and five escaped literals end
  // the block on such pairs.
  for (std::size_t every = 1; every <= 18; ++every) {
    SCOPED_TRACE("every " + std::to_string(every));
    std::vector<kva::Token> tokens;
    for (std::size_t i = 0; i < 300; ++i)
      tokens.push_back(Lit(i % every == 0 ? std::uint8_t{0xF0} : static_cast<std::uint8_t>(i)));
    tokens.push_back(Match(20, 37));
    for (std::size_t i = 0; i < 5; ++i) tokens.push_back(Lit(0xF0));
    const Bytes expected = ExpandTokens(tokens);
    EXPECT_EQ(expected, Decode(kva::EncodeBlock(tokens, 0xF0, static_cast<std::uint32_t>(expected.size()))));
  }
}

// Faults far from the block's end, where the decoder checks once per token rather than once per byte.
TEST(ArchiveBlock, DamageInsideALongBlockIsRefused) {
  auto join = [](std::vector<std::vector<kva::Token>> parts) {
    std::vector<kva::Token> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<kva::Token> tokens;
    std::uint32_t decodedSize;
  };
  // Each block gets a decoded size its tokens cannot meet. After 100 literals, distance 101
  // reaches before the first byte. 100 + 60 overruns 120, 100 + 8000 overruns 4000, and 200
  // literals overrun 100. 100 + 60 + 40 = 200 falls one short of 201.
  const Case cases[] = {
      {"distance before the start", join({Literals(100, 1), {Match(20, 101)}, Literals(40, 2)}), 160},
      {"three-byte distance before the start", join({Literals(100, 3), {Match(20, 70000)}, Literals(40, 4)}), 160},
      {"match past the decoded size", join({Literals(100, 7), {Match(60, 50)}, Literals(40, 8)}), 120},
      {"long match past the decoded size", join({Literals(100, 9), {Match(8000, 3)}, Literals(40, 10)}), 4000},
      {"literals past the decoded size", Literals(200, 11), 100},
      {"output short of the decoded size", join({Literals(100, 12), {Match(60, 50)}, Literals(40, 13)}), 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = kva::EncodeBlock(c.tokens, 0xF0, c.decodedSize);
    // The destination is declared as decodedSize, but 64 more 0xCC bytes follow to catch any write
    // past it.
    Bytes out(c.decodedSize + 64, 0xCC);
    EXPECT_EQ(-1, DecompressArchiveBlock(block.data(), block.size(), out.data(), c.decodedSize));
    for (std::size_t i = c.decodedSize; i < out.size(); ++i) ASSERT_EQ(0xCC, out[i]) << "written past at " << i;
  }

  // Bit flips over a block long enough for both loops.
  std::string text;
  std::mt19937 random(123);
  const char* words[] = {"kelvo ", "reads ", "a ", "block ", "\n", "0123456789 "};
  while (text.size() < 3000) text += words[random() % 6];
  const Bytes data(text.begin(), text.end());
  const Bytes block = kva::CompressBlock(data);
  ASSERT_EQ(data, Decode(block));
  ExpectFlippedBlocksRefusedOrDecoded(block, 1000, 123);
}

TEST(ArchiveBlock, TokenValue255CannotBeWritten) {
  // length 8195 with code 3 is c = 31 << 3 | 4 | 3 = 255: the encoder refuses, the compressor never tries.
  std::vector<kva::Token> tokens = {Lit(1), Match(8195, 1), Repeat(8195)};
  // The decoded size 16391 is 1 + 8195 + 8195.
  EXPECT_THROW(kva::EncodeBlock(tokens, 0xF0, 16391), std::invalid_argument);

  // 24586 bytes alternating 'a' and 'b' invite matches of the longest length.
  Bytes data(3 * 8195 + 1, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 'a' : 'b');
  EXPECT_EQ(data, Decode(kva::CompressBlock(data)));
}

TEST(ArchiveBlock, CompressorRoundTrips) {
  std::mt19937 random(11);
  std::vector<Bytes> inputs;
  // Empty and one-byte inputs, 200000 bytes of words, 50000 bytes of noise, 64 rows of 256 stepped
  // bytes, and 20000 bytes of 0xF0, which equals the escape in one of the options.
  inputs.push_back({});
  inputs.push_back({0x41});
  std::string text;
  const char* words[] = {"the ", "kelvo ", "archive ", "reads ", "files ", "\n", "0123 "};
  while (text.size() < 200000) text += words[random() % 7];
  inputs.push_back(Bytes(text.begin(), text.end()));
  Bytes noise(50000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  inputs.push_back(noise);
  Bytes rows;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) rows.push_back(static_cast<std::uint8_t>((x / 8) * 7 + (y / 16)));
  inputs.push_back(rows);
  inputs.push_back(Bytes(20000, 0xF0));
  for (std::size_t k = 0; k < inputs.size(); ++k)
    for (bool repeat : {false, true})
      for (int escape : {-1, 0x20, 0xF0}) {
        SCOPED_TRACE(std::to_string(k) + (repeat ? " repeat" : "") + " escape " + std::to_string(escape));
        kva::CompressOptions options;
        options.useRepeatDistance = repeat;
        // The escape is -1 or one of two fixed bytes, each with and without repeat distances.
        options.escape = escape;
        EXPECT_EQ(inputs[k], Decode(kva::CompressBlock(inputs[k], options)));
      }
}

TEST(ArchiveBlock, DamagedBlocksAreRefused) {
  std::vector<kva::Token> tokens = Literals(20, 5);
  tokens.push_back(Match(300, 20));
  tokens.push_back(Lit(0xF0));
  tokens.push_back(Repeat(50));
  // 20 + 300 + 1 + 50 = 371 bytes.
  const Bytes expected = ExpandTokens(tokens);
  const Bytes block = kva::EncodeBlock(tokens, 0xF0, static_cast<std::uint32_t>(expected.size()));
  ASSERT_EQ(expected, Decode(block));
  Bytes out(expected.size() + 64, 0xCC);

  // Every cut: the stored bytes end before the block does.
  for (std::size_t cut = 0; cut < block.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(-1, DecompressArchiveBlock(block.data(), cut, out.data(), expected.size()));
  }

  struct Case {
    const char* name;
    std::vector<kva::Token> tokens;
    std::uint32_t decodedSize;
    std::uint64_t destinationSize;
  };
  // Distance 3 after two literals, and a repeat with no output yet, whose distance 1 has nothing
  // to copy. 1 + 40 = 41 overruns 20, and 2 falls short of 3. Complete output into a destination
  // of 3 for a decoded size of 2 is refused, so the sizes must match exactly. A third literal
  // passes 2.
  const Case cases[] = {
      {"distance before the start", {Lit(1), Lit(2), Match(4, 3)}, 6, 6},
      {"repeat before any output", {Repeat(4), Lit(1)}, 5, 5},
      {"more output than decoded size", {Lit(1), Match(40, 1)}, 20, 20},
      {"less output than decoded size", {Lit(1), Lit(2)}, 3, 3},
      {"destination of another size", {Lit(1), Lit(2)}, 2, 3},
      {"literal past decoded size", {Lit(1), Lit(2), Lit(3)}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bad = kva::EncodeBlock(c.tokens, 0xF0, c.decodedSize);
    std::fill(out.begin(), out.end(), 0xCC);
    EXPECT_EQ(-1, DecompressArchiveBlock(bad.data(), bad.size(), out.data(), c.destinationSize));
    for (std::size_t i = c.destinationSize; i < out.size(); ++i) ASSERT_EQ(0xCC, out[i]) << "written past at " << i;
  }

  // An encoded size below the header or beyond the stored bytes.
  Bytes small = block;
  // Bytes 4 to 7 hold the encoded size, and 8 is below the 9-byte header.
  small[4] = 8;
  small[5] = small[6] = small[7] = 0;
  EXPECT_EQ(-1, DecompressArchiveBlock(small.data(), small.size(), nullptr, 0));
  Bytes large = block;
  // This block is under 256 bytes and the field's upper bytes are already 0, so size + 1 in byte 4
  // names one byte past the stored bytes.
  large[4] = static_cast<std::uint8_t>(block.size() + 1);
  EXPECT_EQ(-1, DecompressArchiveBlock(large.data(), large.size(), nullptr, 0));

  ExpectFlippedBlocksRefusedOrDecoded(block, 2000, 99);
}

}  // namespace
