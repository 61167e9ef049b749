// The archive reader on archives made by the writer: every version, key and opening mode reads the same bytes;
// lookups, finds, streams, the caller's image, and damaged archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "DiskFileSupport.h"
#include "Library/Main/KvArchive_.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filetest::WriteDiskFile;

// Builds exactly n bytes of text from six words, one of them a CR LF pair, picked by an mt19937
// seeded with `seed`, so each seed gives the same bytes on every run and the text repeats enough
// to compress.
Bytes TextBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  const char* words[] = {"alpha ", "beta ", "gamma ", "kelvo ", "\r\n", "pindro "};
  std::string s;
  while (s.size() < n) s += words[random() % 6];
  // The last word usually overshoots n, so it is cut off; for n = 25 the data can end in the
  // middle of a word.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Each byte is the low 8 bits of one mt19937 draw, which gives hard-to-compress data that is the
// same for the same seed.
Bytes NoiseBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random());
  return b;
}

// Builds a writer entry with fixed creation and write times, so the entries do not depend on when
// the test runs. Storage defaults to kAuto, which leaves the choice of compression to the writer.
kva::WriterEntry File(const char* path, Bytes data, kva::Storage storage = kva::Storage::kAuto) {
  kva::WriterEntry e;
  e.path = path;
  e.data = std::move(data);
  e.storage = storage;
  e.creationTime = 0x01D0000000000000ull;
  e.lastWriteTime = 0x01D0000100000000ull;
  return e;
}

// The fixture tree: compressed and plain files, an empty file, directories with double-byte names.
std::vector<kva::WriterEntry> FixtureEntries() {
  // Order matters: later tests index entries[3] (a.b.png) and entries[6] (sub\b.bin), and the find
  // test expects the root's files in this push order, followed by the directories in the order
  // they first appear.
  std::vector<kva::WriterEntry> entries;
  // a.png at the root (5000 bytes) and data\a.png (700 bytes) share a name, so the lookup test
  // tells them apart by size.
  entries.push_back(File("a.png", TextBytes(5000, 1)));
  entries.push_back(File("Data.txt", TextBytes(25, 2), kva::Storage::kCompressed));
  entries.push_back(File("ab.png", NoiseBytes(64, 3)));
  entries.push_back(File("a.b.png", TextBytes(100, 4)));
  // A zero-length file, so every reading loop must also handle a stream that gives nothing.
  entries.push_back(File("empty.dat", {}));
  entries.push_back(File("data\\a.png", TextBytes(700, 5)));
  entries.push_back(File("sub\\b.bin", NoiseBytes(300, 6)));
  entries.push_back(File("sub\\アx.png", TextBytes(40, 7)));
  entries.push_back(File("sub\\deeper\\c.txt", TextBytes(3000, 8), kva::Storage::kCompressed));
  entries.push_back(File("ソ\\x.txt", TextBytes(90, 9)));
  return entries;
}

// Three modes open the caller's buffer with different flags; the other three first write the image
// to disk.
enum class Mode { kInPlace, kCopy, kKeepScrambled, kIntoMemory, kIntoMemoryAsync, kOnDisk };
// Lists each mode once, so that the loops over kModes cover all six.
const Mode kModes[] = {Mode::kInPlace,    Mode::kCopy,           Mode::kKeepScrambled,
                       Mode::kIntoMemory, Mode::kIntoMemoryAsync, Mode::kOnDisk};
// Gives the labels used in SCOPED_TRACE; the final return is reached only for a value outside the
// enum.
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kInPlace: return "in place";
    case Mode::kCopy: return "copy";
    case Mode::kKeepScrambled: return "keep scrambled";
    case Mode::kIntoMemory: return "into memory";
    case Mode::kIntoMemoryAsync: return "into memory, asynchronous";
    case Mode::kOnDisk: return "on disk";
  }
  return "";
}

// Opens `image` in a mode; disk modes write it to "fixture.kva" first. `image` must outlive the record.
int OpenInMode(ArchiveRecord* record, Mode mode, Bytes& image, const char* keyText) {
  // Clearing first lets one record be opened again after a failed open, as the wrong-key test does
  // twice in a row.
  ClearArchiveRecord(record);
  switch (mode) {
    // kInPlace passes neither of the two flags, kCopy sets the first and kKeepScrambled the
    // second; the last argument is nullptr here, while the wrong-key test passes a 1100-byte
    // string there and expects a refusal.
    case Mode::kInPlace: return OpenArchiveFromMemory(record, image.data(), image.size(), 0, 0, keyText, nullptr);
    case Mode::kCopy: return OpenArchiveFromMemory(record, image.data(), image.size(), 1, 0, keyText, nullptr);
    case Mode::kKeepScrambled:
      return OpenArchiveFromMemory(record, image.data(), image.size(), 0, 1, keyText, nullptr);
    case Mode::kIntoMemory:
    case Mode::kIntoMemoryAsync:
    case Mode::kOnDisk:
      // All three disk modes share one file name in the working directory, overwritten on each
      // call; the shrinking tests truncate that same file.
      WriteDiskFile("fixture.kva", image);
      if (mode == Mode::kOnDisk) return OpenArchiveOnDisk(record, "fixture.kva", keyText);
      // Only kIntoMemoryAsync passes 1 as the asynchronous flag.
      return OpenArchiveIntoMemory(record, "fixture.kva", keyText, mode == Mode::kIntoMemoryAsync ? 1 : 0);
  }
  // Reached only for a value outside the enum; -1 is the failure result the tests expect from the
  // open functions.
  return -1;
}

// Opens a stream and reads it in pieces of `chunk` bytes until a read returns 0, appending only
// the n bytes each read reports. The 4096-byte pass takes most files in one read; the 7-byte pass
// crosses many piece boundaries.
Bytes ReadWhole(ArchiveRecord* record, const char* path, std::uint64_t chunk, int asynchronous = 0) {
  ArchiveStream s;
  // If the stream does not open, two marker bytes come back; no fixture entry is two bytes long,
  // so a comparison with any entry, empty.dat included, fails instead of passing by chance.
  if (OpenArchiveStream(&s, record, path, asynchronous) != 0) return Bytes{0xBA, 0xD0};
  Bytes out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    const std::uint64_t n = ReadArchiveStream(&s, buffer.data(), chunk);
    if (n == 0) break;
    // Even an asynchronous stream must report idle once a read has returned a nonzero count.
    EXPECT_EQ(1, CheckArchiveStreamIdle(&s)) << "an asynchronous read returns once its bytes are in";
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The end check follows the convention seen across these tests: 0 while not at the end, -1 once
  // a read has returned 0.
  EXPECT_EQ(-1, CheckArchiveStreamEof(&s));
  CloseArchiveStream(&s);
  return out;
}

// Versions 0 to 6, three key kinds and six modes give 126 opens. Each entry is read twice, with
// 4096-byte and 7-byte pieces, and the second pass uses an asynchronous stream only in on-disk
// mode.
TEST(ArchiveReader, EveryVersionKeyAndModeReadsTheSameBytes) {
  const std::vector<kva::WriterEntry> entries = FixtureEntries();
  struct Key {
    const char* name;
    kva::KeyKind kind;
    const char* text;
  };
  // Only the key-text kind hands its text to the open calls; the other two kinds open with
  // nullptr, while the writer gets an empty string.
  const Key keys[] = {{"no text", kva::KeyKind::kNoText, nullptr},
                      {"key text", kva::KeyKind::kText, "Pindro!"},
                      {"fall-back key", kva::KeyKind::kFallback, nullptr}};
  for (int version = 0; version <= 6; ++version)
    for (const Key& key : keys) {
      kva::WriterOptions options;
      options.version = version;
      options.keyKind = key.kind;
      options.keyText = key.text != nullptr ? key.text : "";
      const Bytes original = kva::WriteArchive(entries, options);
      for (Mode mode : kModes) {
        SCOPED_TRACE("version " + std::to_string(version) + ", " + key.name + ", " + ModeName(mode));
        // A fresh copy for each mode, because the memory modes are given the buffer itself; the
        // check after closing compares it with `original`.
        Bytes image = original;
        ArchiveRecord record;
        ASSERT_EQ(0, OpenInMode(&record, mode, image, key.text));
        EXPECT_EQ(version, record.version);
        for (const kva::WriterEntry& e : entries) {
          SCOPED_TRACE(e.path);
          EXPECT_EQ(e.data, ReadWhole(&record, e.path.c_str(), 4096));
          EXPECT_EQ(e.data, ReadWhole(&record, e.path.c_str(), 7, mode == Mode::kOnDisk ? 1 : 0));
        }
        // Closing a record that opened well must return 0.
        EXPECT_EQ(0, CloseArchiveRecord(&record));
        // In every mode, in-place ones included, the caller's buffer must be byte for byte what it
        // was before the open.
        EXPECT_TRUE(image == original) << "the caller's image is not as it was";
      }
    }
}

// Data.txt is 25 compressed bytes and is looked up in upper case. Reads of 10 return 10, 10 and 5,
// and the end flag stays 0 even after the short read of 5; only the read that returns 0 sets it.
TEST(ArchiveReader, CompressedFileInChunksSetsTheEndFlagOnlyAfterTheLastBytes) {
  Bytes image = kva::WriteArchive(FixtureEntries(), {});
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ArchiveRecord record;
    ASSERT_EQ(0, OpenInMode(&record, mode, image, nullptr));
    ArchiveStream s;
    ASSERT_EQ(0, OpenArchiveStream(&s, &record, "DATA.TXT", 0));
    ASSERT_EQ(25u, s.entry.size);
    ASSERT_EQ(1, s.entry.compressed);
    std::uint8_t buffer[10];
    const std::uint64_t expected[] = {10, 10, 5};
    for (std::uint64_t n : expected) {
      EXPECT_EQ(n, ReadArchiveStream(&s, buffer, 10));
      EXPECT_EQ(0, CheckArchiveStreamEof(&s));
    }
    EXPECT_EQ(0u, ReadArchiveStream(&s, buffer, 10));
    EXPECT_EQ(-1, CheckArchiveStreamEof(&s));

    const struct {
      std::int64_t offset;
      int origin;
      std::int64_t expected;
    } seeks[] = {{100, 0, 25}, {-3, 0, 0}, {-5, 2, 20}, {3, 1, 23}, {-40, 1, 0}, {INT64_MAX, 1, 25}};
    for (const auto& c : seeks) {
      EXPECT_EQ(0, SeekArchiveStream(&s, c.offset, c.origin));
      EXPECT_EQ(c.expected, TellArchiveStream(&s));
      // Every seek clears the end flag, even one that lands exactly on the size.
      EXPECT_EQ(0, CheckArchiveStreamEof(&s));
    }
    CloseArchiveStream(&s);
    CloseArchiveRecord(&record);
  }
}

// The cases expect lookups to ignore case, to treat '/' and '\' alike, to resolve a leading '\',
// "." and "..", and never to return a directory as a file. Climbing above the root fails, and a
// path through a missing folder does not fall back to the root.
TEST(ArchiveReader, LookupsWalkDirectoriesIgnoringCase) {
  Bytes image = kva::WriteArchive(FixtureEntries(), {});
  ArchiveRecord record;
  ASSERT_EQ(0, OpenInMode(&record, Mode::kInPlace, image, nullptr));
  struct Case {
    const char* path;
    bool found;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"DATA\\A.PNG", true, 700},
      {"data/a.png", true, 700},
      {"data", false, 0},
      {"data\\", false, 0},
      {"a.png", true, 5000},
      {"\\a.png", true, 5000},
      {".\\a.png", true, 5000},
      {"sub\\..\\a.png", true, 5000},
      {"sub\\deeper\\C.TXT", true, 3000},
      {"sub\\deeper", false, 0},
      {"sub\\nothere\\c.txt", false, 0},
      {"nothere\\a.png", false, 0},  // a missing folder: the file of the same name in the root is not it
      {"sub\\..\\..", false, 0},
      {"a.png\\x", false, 0},
      {"ソ\\X.TXT", true, 90},
      {"sub\\アX.PNG", true, 40},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ArchiveFileEntry e;
    const int r = FindArchiveFileEntry(c.path, &record, &e);
    EXPECT_EQ(c.found ? 0 : -1, r);
    if (c.found && r == 0) {
      EXPECT_EQ(c.size, e.size);
    }
    // A lookup with a path must leave the record's current directory where it was, at the root.
    EXPECT_EQ(0u, record.currentDir) << "the current directory moved";
  }
  // ".." from the root is refused.
  EXPECT_EQ(-1, ChangeArchiveDirectory(&record, "..", 1, nullptr));
  EXPECT_EQ(0, ChangeArchiveDirectory(&record, "sub\\deeper", 1, nullptr));
  // After "sub\deeper" and then "..", the current directory is sub, so the bare name b.bin is
  // found relative to it.
  EXPECT_EQ(0, ChangeArchiveDirectory(&record, "..", 1, nullptr));
  ArchiveFileEntry e;
  EXPECT_EQ(0, FindArchiveFileEntry("b.bin", &record, &e));
  // This change fails partway through, and the next lookup shows the current directory is still
  // sub.
  EXPECT_EQ(-1, ChangeArchiveDirectory(&record, "deeper\\none", 1, nullptr));
  EXPECT_EQ(0, FindArchiveFileEntry("b.bin", &record, &e)) << "restore left the directory elsewhere";
  // "/" returns to the root, whose directory value is 0.
  EXPECT_EQ(0, ChangeArchiveDirectory(&record, "/", 1, nullptr));
  EXPECT_EQ(0u, record.currentDir);
  // A 2000-byte name is refused instead of being looked up.
  std::string longName(2000, 'a');
  EXPECT_EQ(-1, FindArchiveFileEntry(longName.c_str(), &record, &e));
  CloseArchiveRecord(&record);
}

// For a plain file in an archive opened in place with no key text, the bytes at the located offset
// in the record's memory image must equal the file's data; versions 1, 4, 5 and 6 are checked.
TEST(ArchiveReader, LocatesPlainFileDataInTheImage) {
  std::vector<kva::WriterEntry> entries = FixtureEntries();
  for (int version : {1, 4, 5, 6}) {
    SCOPED_TRACE(version);
    kva::WriterOptions options;
    options.version = version;
    Bytes image = kva::WriteArchive(entries, options);
    ArchiveRecord record;
    ASSERT_EQ(0, OpenInMode(&record, Mode::kInPlace, image, nullptr));
    std::uint64_t offset = 0, size = 0;
    ASSERT_EQ(0, LocateArchiveFileData(&record, "sub\\B.BIN", &offset, &size));
    ASSERT_EQ(300u, size);
    // The bounds check comes before the memcmp, so a bad offset fails the assertion instead of
    // reading past the buffer.
    ASSERT_LE(offset + size, image.size());
    EXPECT_EQ(0, std::memcmp(GetArchiveMemoryImage(&record) + offset, entries[6].data.data(), 300));
    // "sub" is a directory and has no data to locate.
    EXPECT_EQ(-1, LocateArchiveFileData(&record, "sub", &offset, &size));
    CloseArchiveRecord(&record);
  }
}

// Collects every name a find yields. FindFirstInArchive returns nullptr when nothing matches or
// the pattern is refused, which gives an empty list. The loop stops when FindNextInArchive returns
// nonzero, and the handle is closed only when one was opened.
std::vector<std::string> ListAll(ArchiveRecord* record, const char* pattern) {
  std::vector<std::string> names;
  FileFindResult result;
  ArchiveFind* find = FindFirstInArchive(record, pattern, &result);
  if (find == nullptr) return names;
  do {
    names.push_back(result.name);
    ++find->index;  // the caller steps past each result
  } while (FindNextInArchive(find, &result) == 0);
  CloseArchiveFind(find);
  return names;
}

TEST(ArchiveReader, FindsListDotEntriesThenTheDirectoryInTableOrder) {
  Bytes image = kva::WriteArchive(FixtureEntries(), {});
  ArchiveRecord record;
  ASSERT_EQ(0, OpenInMode(&record, Mode::kInPlace, image, nullptr));
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*", {".", "a.png", "Data.txt", "ab.png", "a.b.png", "empty.dat", "data", "sub", "ソ"}},
      {"sub\\*", {".", "..", "b.bin", "アx.png", "deeper"}},
      // After the star has taken the dot of ".", the name ends before the pattern's last star: no match.
      {"sub/deeper/*.*", {"..", "c.txt"}},
      {"A*.PNG", {"a.png", "ab.png"}},
      {"*.png", {"a.png", "ab.png"}},  // the star stops at the first dot: a.b.png is not listed
      {"?.png", {"a.png"}},
      {"sub\\*X.PNG", {"アx.png"}},
      {"sub\\*AX.PNG", {}},  // the trail byte 0x41 of "ア" is not an "A"
      {"missing\\*", {}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.names, ListAll(&record, c.pattern));
    EXPECT_EQ(0u, record.currentDir);
  }
  FileFindResult result;
  ArchiveFind* find = FindFirstInArchive(&record, "sub\\*.bin", &result);
  ASSERT_NE(nullptr, find);
  EXPECT_STREQ("b.bin", result.name);
  EXPECT_EQ(0, result.isDirectory);
  // b.bin was written with 300 noise bytes.
  EXPECT_EQ(300, result.size);
  CloseArchiveFind(find);
  find = FindFirstInArchive(&record, "de*", &result);
  // Nothing directly in the root starts with "de"; "deeper" lies inside sub.
  ASSERT_EQ(nullptr, find);
  // A pattern with no wildcard matches a directory by exact name, regardless of case; a directory
  // reports size 0.
  find = FindFirstInArchive(&record, "DATA", &result);
  ASSERT_NE(nullptr, find);
  EXPECT_EQ(1, result.isDirectory);
  EXPECT_EQ(0, result.size);
  CloseArchiveFind(find);
  const std::string longPattern(300, '*');
  // A pattern of 300 stars is refused.
  EXPECT_EQ(nullptr, FindFirstInArchive(&record, longPattern.c_str(), &result));
  CloseArchiveRecord(&record);
}

// The cases show that a match returns 0 and a mismatch -1, and that a star must take at least one
// character: "ABC*" against ABC and "*" against the empty name both fail, while "**C" matches by
// taking A and B.
TEST(ArchiveReader, WildcardRules) {
  ArchiveRecord record;
  ClearArchiveRecord(&record);
  // No archive is opened: the matcher runs on a cleared record with only charSet set to 1, and
  // under that setting "ア" is matched as one character, so "*AX" does not match and "ア*" does.
  record.charSet = 1;
  struct Case {
    const char* name;
    const char* pattern;
    int expected;
  };
  const Case cases[] = {
      {"ABC", "ABC", 0},   {"ABC", "ABC*", -1}, {"ABC", "A?C", 0},      {"ABC", "**C", 0},
      {"A.B.PNG", "*.PNG", -1}, {"AB.PNG", "A*.PNG", 0}, {"ABC", "AB", -1}, {"AB", "ABC", -1},
      {"アX", "*X", 0},     {"アX", "*AX", -1},  {"アX", "ア*", 0},       {"アX", "イ*", -1},
      {"", "*", -1},       {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.pattern);
    EXPECT_EQ(c.expected, MatchArchiveWildcard(c.name, c.pattern, &record));
  }
}

// Two streams on one on-disk record are read in turns, 13 bytes at a time, so a shared file
// position would mix their bytes. The loop ends only when both reads return 0; a stream already at
// its end adds nothing.
TEST(ArchiveReader, TwoStreamsOnOneDiskArchiveKeepTheirOwnPositions) {
  std::vector<kva::WriterEntry> entries = FixtureEntries();
  Bytes image = kva::WriteArchive(entries, {});
  ArchiveRecord record;
  ASSERT_EQ(0, OpenInMode(&record, Mode::kOnDisk, image, nullptr));
  ArchiveStream a, b;
  ASSERT_EQ(0, OpenArchiveStream(&a, &record, "sub\\b.bin", 0));
  ASSERT_EQ(0, OpenArchiveStream(&b, &record, "a.b.png", 0));
  Bytes gotA, gotB;
  std::uint8_t buffer[13];
  for (;;) {
    const std::uint64_t na = ReadArchiveStream(&a, buffer, sizeof buffer);
    gotA.insert(gotA.end(), buffer, buffer + na);
    const std::uint64_t nb = ReadArchiveStream(&b, buffer, sizeof buffer);
    gotB.insert(gotB.end(), buffer, buffer + nb);
    if (na == 0 && nb == 0) break;
  }
  EXPECT_EQ(entries[6].data, gotA);
  EXPECT_EQ(entries[3].data, gotB);
  CloseArchiveStream(&a);
  CloseArchiveStream(&b);
  CloseArchiveRecord(&record);
}

// Archives written with key text in versions 3, 5 and 6 must be refused without a key and with a
// different key, in every mode. After each refusal the image is unchanged and the record holds
// neither an image nor a file.
TEST(ArchiveReader, WrongKeyAndBadHeadersAreRefusedLeavingTheImage) {
  kva::WriterOptions options;
  options.keyKind = kva::KeyKind::kText;
  options.keyText = "secret";
  for (int version : {3, 5, 6}) {
    options.version = version;
    const Bytes original = kva::WriteArchive(FixtureEntries(), options);
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::to_string(version) + " " + ModeName(mode));
      Bytes image = original;
      ArchiveRecord record;
      EXPECT_EQ(-1, OpenInMode(&record, mode, image, nullptr));
      EXPECT_EQ(-1, OpenInMode(&record, mode, image, "other"));
      EXPECT_TRUE(image == original);
      EXPECT_EQ(nullptr, record.image);
      EXPECT_EQ(nullptr, record.file);
    }
  }
  ArchiveRecord record;
  ClearArchiveRecord(&record);
  // A record cleared once serves for three failing opens: two missing files and a 1100-byte last
  // argument.
  EXPECT_EQ(-1, OpenArchiveOnDisk(&record, "no such.kva", nullptr));
  EXPECT_EQ(-1, OpenArchiveIntoMemory(&record, "no such.kva", nullptr, 0));
  const std::string longPath(1100, 'p');
  Bytes image = kva::WriteArchive(FixtureEntries(), {});
  EXPECT_EQ(-1, OpenArchiveFromMemory(&record, image.data(), image.size(), 0, 0, nullptr, longPath.c_str()));
}

// Rewrites fields of an archive written with no key text: descramble, patch, scramble again (versions 0 to 4).
Bytes Patched(Bytes image, const std::function<void(Bytes&)>& patch) {
  std::uint8_t key[kArchiveKeySize];
  // This is the key for archives written without key text, the one the tests open with nullptr.
  DeriveArchiveKey(nullptr, key);
  ApplyArchiveKey(image.data(), image.size(), 0, key);
  patch(image);
  ApplyArchiveKey(image.data(), image.size(), 0, key);
  return image;
}

// Reads a little-endian 32-bit value. The top byte is widened before the shift by 24, so a byte of
// 0x80 or more does not go into an int's sign bit: bytes 01 00 00 80 give 0x80000001.
std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Writes little-endian, low byte first: 0x12345678 becomes 78 56 34 12.
void SetU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(ArchiveReader, DamagedTablesAreRefused) {
  kva::WriterOptions options;
  options.version = 3;
  const Bytes good = kva::WriteArchive(FixtureEntries(), options);
  // Offsets of the version 3 layout: header fields, the table block, file entries of 44 bytes, directory entries
  // of 16. File table entry 0 is the root; the root's entries follow, "data" being the sixth of them.
  Bytes plain = good;
  std::uint8_t key[kArchiveKeySize];
  DeriveArchiveKey(nullptr, key);
  ApplyArchiveKey(plain.data(), plain.size(), 0, key);
  // Read from the descrambled copy: the field at 12 is the table block's offset; the file and
  // directory table offsets at 16 and 20 count from it. The lambdas read the bytes they are given,
  // which inside Patched are already plain.
  const std::size_t block = U32(plain, 12);
  auto fileTable = [&](const Bytes& b) { return block + U32(b, 16); };
  auto dirTable = [&](const Bytes& b) { return block + U32(b, 20); };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
  };
  // Root entries in order are a.png, Data.txt, ab.png, a.b.png, empty.dat, data, sub and ソ, so
  // file entry 1 is a.png, 3 is ab.png (64 bytes) and 6 is "data". In a file entry the field at
  // +32 is the data offset and +36 the size; for "data" the +32 field is its directory-table
  // offset. A directory entry holds its parent at +4 and its count at +8.
  const Case cases[] = {
      {"table block past the end", [&](Bytes& b) { SetU32(b, 4, U32(b, 4) + 1); }},
      {"table block offset past the end", [&](Bytes& b) { SetU32(b, 12, static_cast<std::uint32_t>(b.size())); }},
      {"directory table outside the block", [&](Bytes& b) { SetU32(b, 20, U32(b, 4)); }},
      {"root with a parent", [&](Bytes& b) { SetU32(b, dirTable(b) + 4, 0); }},
      {"root entry count beyond the file table", [&](Bytes& b) { SetU32(b, dirTable(b) + 8, 0x10000000); }},
      {"a directory that is the root again (cycle)",
       [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 6 + 32, 0); }},
      {"a directory entry off the table's grid", [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 6 + 32, 17); }},
      {"a directory whose parent is not its lister",
       [&](Bytes& b) { SetU32(b, dirTable(b) + 16 * 2 + 4, 16 * 3); }},
      {"name outside the block", [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 1, 0xFFFFFF00u); }},
      {"name length beyond the block", [&](Bytes& b) { b[block + U32(b, fileTable(b) + 44) + 1] = 0x7F; }},
      {"file data past the end", [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 1 + 32, 0x7FFFFFF0u); }},
      {"file size past the end", [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 3 + 36, 0x7FFFFFF0u); }},
      {"file data over the table block",
       [&](Bytes& b) { SetU32(b, fileTable(b) + 44 * 3 + 32, static_cast<std::uint32_t>(block - 24 - 10)); }},
      {"magic", [&](Bytes& b) { b[1] = 'W'; }},
      {"version 7", [&](Bytes& b) { b[2] = 7; }},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy of the good archive; every mode must refuse it and leave its
    // bytes untouched.
    const Bytes bad = Patched(good, c.patch);
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + ModeName(mode));
      Bytes image = bad;
      ArchiveRecord record;
      EXPECT_EQ(-1, OpenInMode(&record, mode, image, nullptr));
      EXPECT_TRUE(image == bad);
    }
  }
}

// t.txt is written first, so its block begins right after the version 4 header. Flipping one bit
// of the first field there makes t.txt fail to open, while the archive and u.txt are still read
// normally in every mode.
TEST(ArchiveReader, DamagedCompressedBlockFailsTheStreamOnly) {
  std::vector<kva::WriterEntry> entries = {File("t.txt", TextBytes(4000, 12), kva::Storage::kCompressed),
                                           File("u.txt", TextBytes(50, 13))};
  kva::WriterOptions options;
  options.version = 4;
  const Bytes good = kva::WriteArchive(entries, options);
  // The decoded size in the block's header no longer equals the entry's size.
  const Bytes bad = Patched(good, [](Bytes& b) { b[kArchiveHeaderSizeV4] ^= 1; });
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Bytes image = bad;
    ArchiveRecord record;
    ASSERT_EQ(0, OpenInMode(&record, mode, image, nullptr));
    ArchiveStream s;
    EXPECT_EQ(-1, OpenArchiveStream(&s, &record, "t.txt", 0));
    EXPECT_EQ(entries[1].data, ReadWhole(&record, "u.txt", 64));
    CloseArchiveRecord(&record);
    EXPECT_TRUE(image == bad);
  }
}

// The version 6 look-up finds entries of version 6 archives only; the general one finds them in every version.
TEST(ArchiveReader, VersionSixLookUpTakesOnlyVersionSixArchives) {
  for (int version : {2, 5, 6}) {
    SCOPED_TRACE(version);
    kva::WriterOptions options;
    options.version = version;
    Bytes image = kva::WriteArchive(FixtureEntries(), options);
    ArchiveRecord record;
    ASSERT_EQ(0, OpenInMode(&record, Mode::kCopy, image, nullptr));
    // Zero-initialised, so the entries have known contents even when a look-up fails.
    ArchiveFileEntry general{}, six{};
    EXPECT_EQ(0, FindArchiveFileEntry("sub\\deeper\\c.txt", &record, &general));
    EXPECT_EQ(3000u, general.size);
    EXPECT_EQ(version == 6 ? 0 : -1, FindArchiveFileEntryV6("sub\\deeper\\c.txt", &record, &six));
    if (version == 6) {
      EXPECT_EQ(general.dataOffset, six.dataOffset);
    }
    // A missing path fails with either look-up in every version.
    EXPECT_EQ(-1, FindArchiveFileEntryV6("sub\\missing.txt", &record, &six));
    CloseArchiveRecord(&record);
  }
}

// A compressed block whose tokens fail to decode after an asynchronous read ends its stream: reads give 0 and the
// end test reports the end, so that a read-to-end loop stops. The other modes refuse the stream when it opens.
TEST(ArchiveReader, FailedAsynchronousDecodeEndsTheStream) {
  std::vector<kva::WriterEntry> entries = {File("t.txt", TextBytes(4000, 12), kva::Storage::kCompressed)};
  kva::WriterOptions options;
  options.version = 4;
  // The block's encoded size shrinks to its header: its tokens are gone, its header still agrees with the entry.
  const Bytes bad = Patched(kva::WriteArchive(entries, options),
                            [](Bytes& b) { SetU32(b, kArchiveHeaderSizeV4 + 4, kArchiveBlockHeaderSize); });
  for (Mode mode : kModes)
    for (int asynchronous : {0, 1}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (asynchronous != 0 ? ", asynchronous stream" : ""));
      Bytes image = bad;
      ArchiveRecord record;
      ASSERT_EQ(0, OpenInMode(&record, mode, image, nullptr));
      ArchiveStream s;
      // Of the twelve combinations, only on-disk with an asynchronous stream gets past this
      // branch; the other eleven must refuse t.txt when it opens.
      if (mode != Mode::kOnDisk || asynchronous == 0) {
        EXPECT_EQ(-1, OpenArchiveStream(&s, &record, "t.txt", asynchronous));
        CloseArchiveRecord(&record);
        continue;
      }
      ASSERT_EQ(0, OpenArchiveStream(&s, &record, "t.txt", 1));
      std::uint8_t buffer[64];
      // A read-to-end loop stops at once: the end test waits for the decode and reports the end.
      int reads = 0;
      // The cap of 100 keeps a broken end flag from looping forever; the expectation is that the
      // loop body never runs.
      while (CheckArchiveStreamEof(&s) == 0 && reads < 100) {
        EXPECT_EQ(0u, ReadArchiveStream(&s, buffer, sizeof buffer));
        ++reads;
      }
      EXPECT_EQ(0, reads);
      EXPECT_EQ(0u, ReadArchiveStream(&s, buffer, sizeof buffer));
      EXPECT_EQ(-1, CheckArchiveStreamEof(&s));
      // The seek itself succeeds, yet the failed stream stays at its end.
      EXPECT_EQ(0, SeekArchiveStream(&s, 0, 0));
      EXPECT_EQ(-1, CheckArchiveStreamEof(&s)) << "a seek does not revive a failed stream";
      EXPECT_EQ(0, CloseArchiveStream(&s));
      CloseArchiveRecord(&record);
    }
}

// A compressed entry that claims far more than its stored bytes can decode to is refused before anything of its
// claimed size is allocated, in every mode, an asynchronous stream on disk included.
TEST(ArchiveReader, CompressedSizeClaimsBeyondTheStoredBytesAreRefused) {
  // 4000 copies of 'k' compress into a tiny block, which the assertion below confirms by checking
  // that the field at +40 is under 64.
  std::vector<kva::WriterEntry> entries = {File("t.txt", Bytes(4000, 'k'), kva::Storage::kCompressed),
                                           File("u.txt", TextBytes(50, 13))};
  kva::WriterOptions options;
  options.version = 4;
  const Bytes good = kva::WriteArchive(entries, options);
  const std::uint32_t claim = 1400000000u;
  // Entry 1 is t.txt: its size field, and the block header's decoded size, both claim 1.4 GB.
  const Bytes bad = Patched(good, [&](Bytes& b) {
    // Entry 0 is the root and entry 1 is t.txt. Offsets are read from the plain bytes: table block
    // at 12 plus file table at 16.
    const std::size_t fileTable = U32(b, 12) + U32(b, 16);
    ASSERT_LT(U32(b, fileTable + 44 + 40), 64u) << "the fixture's block is small";
    // The entry's size and the block header's decoded size are set to the same claim, so they
    // agree with each other and only the comparison with the stored bytes can refuse the entry.
    SetU32(b, fileTable + 44 + 36, claim);
    SetU32(b, kArchiveHeaderSizeV4, claim);
  });
  for (Mode mode : kModes)
    for (int asynchronous : {0, 1}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (asynchronous != 0 ? ", asynchronous stream" : ""));
      Bytes image = bad;
      ArchiveRecord record;
      ASSERT_EQ(0, OpenInMode(&record, mode, image, nullptr));
      ArchiveStream s;
      EXPECT_EQ(-1, OpenArchiveStream(&s, &record, "t.txt", asynchronous));
      // u.txt must still read correctly, with the same asynchronous setting, after t.txt has been
      // refused.
      EXPECT_EQ(entries[1].data, ReadWhole(&record, "u.txt", 64, asynchronous));
      CloseArchiveRecord(&record);
    }
}

// An archive on disk that shrinks while a file in it is read: the stream gives the bytes still there and then ends
// with its error, synchronous or not; the caller's buffer past the bytes read is left as it was.
TEST(ArchiveReader, ArchiveShrinkingUnderAStreamEndsItWhereItsBytesEnd) {
  // 20000 noise bytes stored plain and 6000 text bytes compressed; their offsets are found through
  // a copy-mode open of a separate buffer.
  const Bytes data = NoiseBytes(20000, 21);
  const Bytes text = TextBytes(6000, 22);
  std::vector<kva::WriterEntry> entries = {File("big.bin", data, kva::Storage::kPlain),
                                           File("t.txt", text, kva::Storage::kCompressed)};
  Bytes image = kva::WriteArchive(entries, {});
  std::uint64_t bigAt = 0, textAt = 0, size = 0;
  {
    Bytes copy = image;
    ArchiveRecord memory;
    ClearArchiveRecord(&memory);
    ASSERT_EQ(0, OpenArchiveFromMemory(&memory, copy.data(), copy.size(), 1, 0, nullptr, nullptr));
    ASSERT_EQ(0, LocateArchiveFileData(&memory, "big.bin", &bigAt, &size));
    ASSERT_EQ(0, LocateArchiveFileData(&memory, "t.txt", &textAt, &size));
    CloseArchiveRecord(&memory);
  }
  // 5003 = 4096 + 907, so the first 4096-byte read is whole and the second finds only 907 bytes
  // left.
  constexpr std::uint64_t kKept = 5003;  // bytes of big.bin left after the cut, inside the second read
  ASSERT_LT(bigAt + kKept, textAt) << "the cut must take t.txt's stored bytes too";
  for (int asynchronous : {0, 1}) {
    SCOPED_TRACE(asynchronous != 0 ? "asynchronous" : "synchronous");
    ArchiveRecord record;
    ASSERT_EQ(0, OpenInMode(&record, Mode::kOnDisk, image, nullptr));
    ArchiveStream s;
    ASSERT_EQ(0, OpenArchiveStream(&s, &record, "big.bin", asynchronous));
    // The cut comes after the stream has opened, so the open sees the whole file and only the
    // reads meet the cut.
    ASSERT_EQ(0, truncate("fixture.kva", static_cast<off_t>(bigAt + kKept)));
    Bytes got;
    std::vector<std::uint8_t> buffer(4096);
    int reads = 0;
    while (CheckArchiveStreamEof(&s) == 0 && reads < 100) {
      // Filling with 0xEE shows which bytes a read wrote.
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      const std::int64_t before = TellArchiveStream(&s);
      ReadArchiveStream(&s, buffer.data(), buffer.size());
      // Waits until the stream is idle, so the position read next reflects a finished asynchronous
      // read.
      while (CheckArchiveStreamIdle(&s) == 0) {
      }
      // The count comes from how far the position moved, not from the read's return: 4096 on the
      // first read, 907 on the second.
      const auto n = static_cast<std::ptrdiff_t>(TellArchiveStream(&s) - before);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, static_cast<std::ptrdiff_t>(buffer.size()));
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      EXPECT_TRUE(std::all_of(buffer.begin() + n, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }))
          << "the buffer past the bytes read was written";
      ++reads;
    }
    // After the 907-byte read the end check returns nonzero, so the loop stops at two.
    EXPECT_EQ(2, reads) << "a read-to-end loop stops after the short read";
    EXPECT_EQ(kKept, got.size());
    EXPECT_TRUE(Bytes(data.begin(), data.begin() + kKept) == got) << "the bytes read differ from the file's";
    EXPECT_EQ(static_cast<std::int64_t>(kKept), TellArchiveStream(&s));
    EXPECT_EQ(0u, ReadArchiveStream(&s, buffer.data(), buffer.size()));
    EXPECT_EQ(-1, CheckArchiveStreamEof(&s));
    EXPECT_EQ(0, SeekArchiveStream(&s, 0, 0));
    EXPECT_EQ(-1, CheckArchiveStreamEof(&s)) << "a seek does not revive a failed stream";
    EXPECT_EQ(0, CloseArchiveStream(&s));

    // A compressed file whose stored bytes the cut has shortened is refused when it opens.
    EXPECT_EQ(-1, OpenArchiveStream(&s, &record, "t.txt", asynchronous));
    CloseArchiveRecord(&record);
  }
}

// An asynchronous stream over an archive cut after its first read: the read that meets the cut returns the bytes
// that arrived, descrambled, and the stream ends there; its later reads give 0. Versions 0 to 4 descramble a file
// from its offset in the archive, 5 and 6 from its size, so both are read. A compressed file was decoded whole
// when it opened: the cut takes nothing from it.
TEST(ArchiveReader, AsynchronousReadMeetingACutReturnsTheBytesThatArrived) {
  constexpr std::size_t kChunk = 4096;
  const Bytes data = NoiseBytes(20000, 31);
  const Bytes text = TextBytes(9000, 32);
  const std::vector<kva::WriterEntry> entries = {File("big.bin", data, kva::Storage::kPlain),
                                                 File("t.txt", text, kva::Storage::kCompressed)};
  const struct {
    const char* name;
    int version;
    kva::KeyKind key;
    const char* keyText;
  } archives[] = {{"version 6", 6, kva::KeyKind::kNoText, nullptr},
                  {"version 5, key text", 5, kva::KeyKind::kText, "Pindro!"},
                  {"version 4, fall-back key", 4, kva::KeyKind::kFallback, nullptr}};
  const struct {
    const char* name;
    bool keepsBig;         // the cut keeps 6,000 bytes of big.bin, else it leaves the archive empty
    // For the first cut, 6000 - 4096 = 1904 bytes of the second read are still on disk; the second
    // cut leaves none.
    std::size_t arrived;   // bytes of the second read that are still there
  } cuts[] = {{"cut inside the second read", true, 6000 - kChunk}, {"cut to nothing", false, 0}};
  for (const auto& a : archives)
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(a.name) + ", " + cut.name);
      kva::WriterOptions options;
      options.version = a.version;
      options.keyKind = a.key;
      options.keyText = a.keyText != nullptr ? a.keyText : "";
      Bytes image = kva::WriteArchive(entries, options);
      std::uint64_t bigAt = 0, size = 0;
      {
        Bytes copy = image;
        ArchiveRecord memory;
        ClearArchiveRecord(&memory);
        // The located offset comes from a copy of the same image opened with the archive's key
        // text, so it matches the file on disk.
        ASSERT_EQ(0, OpenArchiveFromMemory(&memory, copy.data(), copy.size(), 1, 0, a.keyText, nullptr));
        ASSERT_EQ(0, LocateArchiveFileData(&memory, "big.bin", &bigAt, &size));
        CloseArchiveRecord(&memory);
      }
      ArchiveRecord record;
      ASSERT_EQ(0, OpenInMode(&record, Mode::kOnDisk, image, a.keyText));
      ArchiveStream big, compressed;
      ASSERT_EQ(0, OpenArchiveStream(&big, &record, "big.bin", 1));
      ASSERT_EQ(0, OpenArchiveStream(&compressed, &record, "t.txt", 1));
      ASSERT_EQ(1, compressed.entry.compressed);
      std::vector<std::uint8_t> buffer(kChunk);
      // The first read must finish in full before the cut; a position of 4096 confirms its bytes
      // are in.
      ASSERT_EQ(kChunk, ReadArchiveStream(&big, buffer.data(), kChunk));
      ASSERT_EQ(static_cast<std::int64_t>(kChunk), TellArchiveStream(&big));  // the bytes are in
      EXPECT_TRUE(Bytes(data.begin(), data.begin() + kChunk) == buffer);
      // The first 4096 of t.txt's 9000 bytes are taken before the cut.
      ASSERT_EQ(kChunk, ReadArchiveStream(&compressed, buffer.data(), kChunk));
      EXPECT_TRUE(Bytes(text.begin(), text.begin() + kChunk) == buffer);

      // The cut either keeps 6000 bytes of big.bin or empties the whole file.
      ASSERT_EQ(0, truncate("fixture.kva", static_cast<off_t>(cut.keepsBig ? bigAt + 6000 : 0)));
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      // The bytes are checked as the read leaves them, as a caller uses them.
      const std::uint64_t n = ReadArchiveStream(&big, buffer.data(), kChunk);
      EXPECT_EQ(cut.arrived, n);
      const auto arrived = static_cast<std::ptrdiff_t>(cut.arrived);
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(kChunk);
      EXPECT_TRUE(std::equal(from, from + arrived, buffer.begin())) << "the bytes that arrived differ";
      EXPECT_TRUE(std::all_of(buffer.begin() + arrived, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }))
          << "the buffer past the bytes that arrived was written";
      EXPECT_EQ(-1, CheckArchiveStreamEof(&big)) << "the cut is the stream's end";
      // The position ends at 4096 + 1904 = 6000 for the first cut, and stays at 4096 for the
      // second.
      EXPECT_EQ(static_cast<std::int64_t>(kChunk + cut.arrived), TellArchiveStream(&big));
      EXPECT_EQ(0u, ReadArchiveStream(&big, buffer.data(), kChunk));
      EXPECT_EQ(-1, CheckArchiveStreamEof(&big));
      EXPECT_EQ(0, CloseArchiveStream(&big));

      Bytes rest(text.size() - kChunk);
      // Asks for 4905 bytes, one more than the 4904 left; t.txt was decoded when it opened, so all
      // 4904 come back despite the cut.
      EXPECT_EQ(rest.size(), ReadArchiveStream(&compressed, rest.data(), rest.size() + 1));
      EXPECT_TRUE(Bytes(text.begin() + static_cast<std::ptrdiff_t>(kChunk), text.end()) == rest);
      EXPECT_EQ(0u, ReadArchiveStream(&compressed, buffer.data(), kChunk));
      EXPECT_EQ(-1, CheckArchiveStreamEof(&compressed));
      EXPECT_EQ(0, CloseArchiveStream(&compressed));
      CloseArchiveRecord(&record);
    }
}

// Versions 5 and 6 scramble each file's bytes by its size: stored ranges that two entries share would be
// descrambled twice in place, so an archive with overlapping ranges is refused in every mode.
TEST(ArchiveReader, OverlappingStoredRangesAreRefused) {
  std::vector<kva::WriterEntry> entries = {File("a.bin", NoiseBytes(100, 1), kva::Storage::kPlain),
                                           File("b.bin", NoiseBytes(100, 2), kva::Storage::kPlain)};
  for (int version : {5, 6}) {
    kva::WriterOptions options;
    options.version = version;
    const Bytes good = kva::WriteArchive(entries, options);
    // Version 6 uses 8-byte offset fields and versions 5 and 4-byte ones, which shifts each field
    // below by w.
    const int w = version >= 6 ? 8 : 4;
    const std::size_t headerSize = static_cast<std::size_t>(ArchiveHeaderSize(version));
    const std::size_t entrySize = static_cast<std::size_t>(ArchiveFileEntrySize(version));
    // The header is scrambled with the phases of its offsets, the table block from phase 0.
    auto patchDataOffset = [&](std::int64_t shift) {
      Bytes b = good;
      std::uint8_t key[kArchiveKeySize];
      DeriveArchiveKey(nullptr, key);
      // The header is descrambled first, because it holds the table block's offset (at 8 + w) and
      // size (at 4).
      ApplyArchiveKey(b.data(), headerSize, 0, key);
      const std::size_t block = U32(b, 8 + w), blockSize = U32(b, 4);
      const std::size_t fileTable = block + U32(b, 8 + 2 * w);
      ApplyArchiveKey(b.data() + block, blockSize, 0, key);
      // Entry 1 is a.bin and entry 2 is b.bin; the field at 2w + 24 in each is the data offset.
      // b.bin's offset becomes a.bin's plus the shift.
      const std::size_t a = fileTable + entrySize + 2 * w + 24, bEntry = fileTable + 2 * entrySize + 2 * w + 24;
      SetU32(b, bEntry, static_cast<std::uint32_t>(U32(b, a) + shift));
      // Scrambling the block and the header again restores the archive's form with only b.bin's
      // offset changed.
      ApplyArchiveKey(b.data() + block, blockSize, 0, key);
      ApplyArchiveKey(b.data(), headerSize, 0, key);
      return b;
    };
    struct Case {
      const char* name;
      Bytes image;
      int result;
    };
    // Both files are 100 bytes: a shift of 0 overlaps fully, 50 overlaps half, and 100 starts just
    // past a.bin, which is accepted.
    const Case cases[] = {
        {"the same range", patchDataOffset(0), -1},
        {"half of the first range", patchDataOffset(50), -1},
        {"right after the first range", patchDataOffset(100), 0},
    };
    for (const Case& c : cases)
      for (Mode mode : kModes) {
        SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version) + ", " + ModeName(mode));
        Bytes image = c.image;
        ArchiveRecord record;
        EXPECT_EQ(c.result, OpenInMode(&record, mode, image, nullptr));
        // Only the accepted case opens, so only it is read and closed; a.bin must still read
        // correctly.
        if (c.result == 0) {
          EXPECT_EQ(entries[0].data, ReadWhole(&record, "a.bin", 64));
          CloseArchiveRecord(&record);
        }
        // Refused or not, the caller's image is unchanged.
        EXPECT_TRUE(image == c.image);
      }
  }
}

TEST(ArchiveReader, TruncatedAndBitFlippedArchivesOpenOrFailSafely) {
  // A fixed seed makes each round's damage the same on every run, so a failure can be reproduced.
  std::mt19937 random(2024);
  for (int version : {2, 5, 6}) {
    kva::WriterOptions options;
    options.version = version;
    std::vector<kva::WriterEntry> entries = FixtureEntries();
    const Bytes good = kva::WriteArchive(entries, options);
    for (int round = 0; round < 60; ++round) {
      Bytes bad = good;
      if (round % 3 == 0) {
        // Every third round cuts the archive to a random length from 0 to one byte short.
        bad.resize(random() % good.size());
      } else {
        const int flips = 1 + static_cast<int>(random() % 4);
        // The other rounds flip 1 to 4 single bits at random positions; the size is untouched, so
        // the modulo never divides by zero.
        for (int f = 0; f < flips; ++f) bad[random() % bad.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      }
      for (Mode mode : kModes) {
        SCOPED_TRACE(std::to_string(version) + " round " + std::to_string(round) + " " + ModeName(mode));
        Bytes image = bad;
        ArchiveRecord record;
        // A refused open must leave the image as it was; nothing else is checked for it.
        if (OpenInMode(&record, mode, image, nullptr) != 0) {
          EXPECT_TRUE(image == bad);
          continue;
        }
        // For an archive that opens, listing and reading every entry must finish without crashing;
        // their results are not compared, because the damage may change any of them.
        ListAll(&record, "*");
        ListAll(&record, "sub\\*");
        for (const kva::WriterEntry& e : entries) ReadWhole(&record, e.path.c_str(), 512);
        CloseArchiveRecord(&record);
        EXPECT_TRUE(image == bad);
      }
    }
  }
}

}  // namespace
