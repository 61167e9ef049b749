// Members written compressed by the archive writer come back byte for byte through the engine's file functions,
// whole and in pieces, with the archive read from disk and read whole into memory, for every format version that
// compresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DiskFileSupport.h"
#include "MovieFixture.h"
#include "Library/Main/KvFile.h"
#include "Library/Main/KvFileInternal.h"
#include "Platform/Kernel/KFile.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filetest::WriteDiskFile;

// kRandom gives bytes that barely compress, kRepeated a 6-byte cycle, and kRuns 700-byte blocks
// whose first half is constant and second half varies by 0 to 3. kEmpty gives nothing and kMovie
// an encoded movie.
enum class Fill { kRandom, kRepeated, kRuns, kEmpty, kMovie };

struct Member {
  const char* label;
  Fill fill;
  std::size_t size;
};

// A movie ignores size and seed, using 30 frames at quality 30. For kRuns, byte i is (i / 700) *
// 37 plus random() % 4 in each block's second half: i = 0 to 349 give 0, and i = 700 gives 37.
Bytes Make(const Member& m, std::uint32_t seed) {
  if (m.fill == Fill::kMovie) {
    MovieFixtureRecipe recipe;
    recipe.Frames = 30;
    recipe.Quality = 30;
    const std::vector<unsigned char> movie = EncodeTheoraMovieFixture(recipe);
    return Bytes(movie.begin(), movie.end());
  }
  std::mt19937 random(seed);
  Bytes b(m.size);
  for (std::size_t i = 0; i < m.size; ++i) {
    switch (m.fill) {
      case Fill::kRandom: b[i] = static_cast<std::uint8_t>(random()); break;
      case Fill::kRepeated: b[i] = static_cast<std::uint8_t>("Kelvo!"[i % 6]); break;
      case Fill::kRuns: b[i] = static_cast<std::uint8_t>((i / 700) * 37 + (i % 700 < 350 ? 0 : random() % 4)); break;
      // kEmpty has size 0, so the loop never runs; kMovie has already returned above.
      case Fill::kEmpty:
      case Fill::kMovie: break;
    }
  }
  return b;
}

// Sizes at the decoder's 16-byte chunks, the longest match (8195), the one- and two-byte distance fields (256,
// 65536), and the ~4.8 KB movie that came back wrong.
const Member kMembers[] = {
    {"empty", Fill::kEmpty, 0},
    {"random 1", Fill::kRandom, 1},
    {"random 15", Fill::kRandom, 15},
    {"random 16", Fill::kRandom, 16},
    {"random 17", Fill::kRandom, 17},
    {"random 33", Fill::kRandom, 33},
    {"random 256", Fill::kRandom, 256},
    {"random 4797", Fill::kRandom, 4797},
    {"random 8195", Fill::kRandom, 8195},
    {"random 65537", Fill::kRandom, 65537},
    {"repeated 4", Fill::kRepeated, 4},
    {"repeated 31", Fill::kRepeated, 31},
    {"repeated 4797", Fill::kRepeated, 4797},
    {"repeated 8195", Fill::kRepeated, 8195},
    {"repeated 8200", Fill::kRepeated, 8200},
    {"repeated 70000", Fill::kRepeated, 70000},
    {"runs 4797", Fill::kRuns, 4797},
    {"runs 70000", Fill::kRuns, 70000},
    {"movie", Fill::kMovie, 0},
};

struct CompressedRoundTrip : ::testing::TestWithParam<int> {
  char startDirectory[kFilePathCapacity] = {};
  // contents[k] holds the bytes written for kMembers[k], copied before the entry is moved.
  std::vector<Bytes> contents;

  void SetUp() override {
    ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof startDirectory, startDirectory));
    std::vector<kva::WriterEntry> entries;
    // Seeds rise from 11 per member, so members of one kind still differ.
    std::uint32_t seed = 11;
    for (const Member& m : kMembers) {
      kva::WriterEntry e;
      e.path = std::string("m\\") + m.label;
      // Spaces become underscores here, and PathOf must make the same change to reach the member.
      std::replace(e.path.begin(), e.path.end(), ' ', '_');
      e.data = Make(m, seed++);
      // Every member is stored compressed, the empty one included.
      e.storage = kva::Storage::kCompressed;
      contents.push_back(e.data);
      entries.push_back(std::move(e));
    }
    kva::WriterOptions options;
    options.version = GetParam();
    WriteDiskFile("roundtrip/PACK.KVA", kva::WriteArchive(entries, options));
    ASSERT_NE(0, K_SetCurrentDirectoryA("roundtrip"));
    InstallFileFunctionTable(nullptr);
  }

  void TearDown() override {
    EXPECT_EQ(0, GetOpenArchiveAwareFileCount());
    CloseUnusedArchives();
    K_SetCurrentDirectoryA(startDirectory);
  }

  static std::string PathOf(const Member& m) {
    std::string path = std::string("pack\\m\\") + m.label;
    std::replace(path.begin(), path.end(), ' ', '_');
    return path;
  }
};

// A read as a caller of the asynchronous mode makes it: the bytes are there once the file reports idle.
std::size_t ReadAndWait(void* buffer, std::size_t bytes, FileValue f) {
  // An element size of 1 makes the returned count a byte count. The loop spins until the file
  // reports idle.
  const std::size_t got = ReadFileViaTable(buffer, 1, bytes, f);
  while (CheckIdleViaTable(f) == 0) {
  }
  return got;
}

TEST_P(CompressedRoundTrip, WholeAndInPiecesFromDiskAndMemory) {
  for (int mode = 0; mode < 4; ++mode) {
    // Bit 0 of mode is the second open argument (archive in memory) and bit 1 is the fourth
    // (asynchronous), so the four modes cover every pair.
    const int wholeFile = mode & 1;
    const int asynchronous = mode >> 1;
    for (std::size_t k = 0; k < std::size(kMembers); ++k) {
      const Member& m = kMembers[k];
      const Bytes& want = contents[k];
      SCOPED_TRACE(std::string(m.label) + (wholeFile != 0 ? ", archive in memory" : ", archive on disk") +
                   (asynchronous != 0 ? ", asynchronous" : ""));
      const std::string path = PathOf(m);

      // Whole, after asking for the size.
      FileValue f = OpenFileViaTable(path.c_str(), wholeFile, 1, asynchronous);
      ASSERT_NE(0, f);
      ASSERT_EQ(0, SeekFileViaTable(f, 0, 2));
      ASSERT_EQ(static_cast<std::int64_t>(want.size()), TellFileViaTable(f));
      ASSERT_EQ(0, SeekFileViaTable(f, 0, 0));
      // Asking for 8 bytes past the size, into a buffer prefilled with 0xEE, checks that the read
      // stops at the member's end.
      Bytes whole(want.size() + 8, 0xEE);
      EXPECT_EQ(want.size(), ReadAndWait(whole.data(), whole.size(), f));
      whole.resize(want.size());
      EXPECT_TRUE(whole == want) << "whole read differs";
      EXPECT_EQ(0u, ReadAndWait(whole.data(), 1, f));
      EXPECT_EQ(-1, CheckEofViaTable(f));
      EXPECT_EQ(0, CloseFileViaTable(f));

      // In pieces of an odd size, then one piece read again after a seek back.
      f = OpenFileViaTable(path.c_str(), wholeFile, 1, asynchronous);
      ASSERT_NE(0, f);
      Bytes pieces;
      std::uint8_t piece[1000];
      // Pieces of 997 bytes, an odd size, keep piece boundaries off the decoder's 16-byte chunks.
      for (std::size_t got; (got = ReadAndWait(piece, sizeof piece - 3, f)) > 0;)
        pieces.insert(pieces.end(), piece, piece + got);
      EXPECT_TRUE(pieces == want) << "read in pieces differs";
      if (want.size() > 10) {
        // A 4797-byte member seeks to 2398 and reads 5 bytes; members of 10 bytes or fewer skip
        // this.
        const std::size_t at = want.size() / 2;
        ASSERT_EQ(0, SeekFileViaTable(f, static_cast<std::int64_t>(at), 0));
        ASSERT_EQ(5u, ReadAndWait(piece, 5, f));
        EXPECT_EQ(0, std::memcmp(piece, want.data() + at, 5));
      }
      EXPECT_EQ(0, CloseFileViaTable(f));
    }
    // Dropping the cached archive between modes makes each mode open the archive afresh.
    CloseUnusedArchives();
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CompressedRoundTrip, ::testing::Values(2, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Names each instance V plus the version, such as V2.
                           return "V" + std::to_string(info.param);
                         });

}  // namespace
