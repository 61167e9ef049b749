// The archive writer's choices as the reader sees them: storage per file, the escape byte, FILETIMEs, folders on
// disk with code page 932 names, and a whole archive wrapped in one compressed block.
#include <gtest/gtest.h>
#include <utime.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "DiskFileSupport.h"
#include "Library/Main/KvArchive_.h"
#include "Library/Main/KvTimer.h"
#include "tools/kvapack/KvaWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using filetest::WriteDiskFile;

// Fixed seed, so every call yields the same bytes and each run of the test sees the same data.
Bytes Noise(std::size_t n) {
  std::mt19937 random(3);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random());
  return b;
}

// An escape of -1 is what every entry gets unless a byte is named; only "escape-x" names one.
kva::WriterEntry Entry(const char* path, Bytes data, kva::Storage storage, int escape = -1) {
  kva::WriterEntry e;
  e.path = path;
  e.data = std::move(data);
  e.storage = storage;
  e.escape = escape;
  return e;
}

// Opens the named file through the archive stream, reads exactly the size its entry records, and
// checks the read returned that many bytes.
Bytes Read(ArchiveRecord* record, const char* path) {
  ArchiveStream s;
  // A two-byte marker when the open fails, so any comparison with the expected contents fails
  // instead of reading an unopened stream.
  if (OpenArchiveStream(&s, record, path, 0) != 0) return {0xBA, 0xD0};
  Bytes out(s.entry.size);
  EXPECT_EQ(out.size(), ReadArchiveStream(&s, out.data(), out.size()));
  CloseArchiveStream(&s);
  return out;
}

TEST(ArchiveWriter, StorageEscapeAndTimesAreAsChosen) {
  const Bytes text(4000, 'x');
  const Bytes noise = Noise(500);
  std::vector<kva::WriterEntry> entries = {
      Entry("auto-text", text, kva::Storage::kAuto),
      Entry("auto-noise", noise, kva::Storage::kAuto),          // compression would not shrink it
      Entry("forced-plain", text, kva::Storage::kPlain),
      Entry("forced-compressed", noise, kva::Storage::kCompressed),
      Entry("escape-x", text, kva::Storage::kCompressed, 'x'),  // every byte is the escape byte
  };
  // Only the high 32 bits are set, so the reader should see FILETIMEs {low 0, high 0x01D20000} and
  // {low 0, high 0x01D30000}, as built further down.
  entries[0].creationTime = 0x01D2000000000000ull;
  entries[0].lastWriteTime = 0x01D3000000000000ull;
  entries[1].lastWriteTime = ~0ull;  // beyond what a date can hold
  // Version 1 is expected to report every entry as uncompressed whatever storage was asked for;
  // versions 2, 5 and 6 keep the writer's choice.
  for (int version : {1, 2, 5, 6}) {
    SCOPED_TRACE(version);
    kva::WriterOptions options;
    options.version = version;
    Bytes image = kva::WriteArchive(entries, options);
    ArchiveRecord record;
    ClearArchiveRecord(&record);
    ASSERT_EQ(0, OpenArchiveFromMemory(&record, image.data(), image.size(), 0, 0, nullptr, nullptr));
    const struct {
      const char* path;
      int compressed;  // in versions 2 and later
    } expected[] = {{"auto-text", 1}, {"auto-noise", 0}, {"forced-plain", 0}, {"forced-compressed", 1}, {"escape-x", 1}};
    for (const auto& c : expected) {
      SCOPED_TRACE(c.path);
      ArchiveFileEntry e;
      ASSERT_EQ(0, FindArchiveFileEntry(c.path, &record, &e));
      // Noise stays plain under kAuto, but kCompressed forces a block even though it does not
      // shrink.
      EXPECT_EQ(version >= 2 ? c.compressed : 0, e.compressed);
    }
    // Both forced-compressed files must still decode to their exact input, including text where
    // every byte equals the escape byte.
    EXPECT_EQ(text, Read(&record, "escape-x"));
    EXPECT_EQ(noise, Read(&record, "forced-compressed"));
    if (version >= 2) {
      std::uint64_t offset = 0, size = 0;
      ASSERT_EQ(0, LocateArchiveFileData(&record, "escape-x", &offset, &size));
      // The escape byte sits eight bytes into the file's data, so the writer stored the requested
      // 'x' rather than choosing its own.
      EXPECT_EQ('x', GetArchiveMemoryImage(&record)[offset + 8]) << "the block's escape byte";
    }
    FileFindResult found;
    ArchiveFind* find = FindFirstInArchive(&record, "auto-text", &found);
    ASSERT_NE(nullptr, find);
    DateTimeRecord creation, lastWrite;
    const K_FILETIME c = {0, 0x01D20000u}, w = {0, 0x01D30000u};
    ConvertFileTimeToDateTime(&c, &creation);
    ConvertFileTimeToDateTime(&w, &lastWrite);
    // The times are compared as whole records after the same conversion the reader applies, so
    // they must match exactly.
    EXPECT_EQ(0, std::memcmp(&creation, &found.creationTime, sizeof creation));
    EXPECT_EQ(0, std::memcmp(&lastWrite, &found.lastWriteTime, sizeof lastWrite));
    CloseArchiveFind(find);
    find = FindFirstInArchive(&record, "auto-noise", &found);
    ASSERT_NE(nullptr, find);
    const DateTimeRecord zero = {};
    // ~0 is too large to convert, and the find result carries an all-zero record instead.
    EXPECT_EQ(0, std::memcmp(&zero, &found.lastWriteTime, sizeof zero)) << "an out-of-range time reads as zero";
    CloseArchiveFind(find);
    CloseArchiveRecord(&record);
  }
  // The reader matches names without regard to case (later lookups use "A.TXT" and
  // "SHADER\\A.VS"), so two names differing only in case must be refused with
  // std::invalid_argument.
  std::vector<kva::WriterEntry> twice = {Entry("a.txt", text, kva::Storage::kAuto),
                                         Entry("A.TXT", text, kva::Storage::kAuto)};
  EXPECT_THROW(kva::WriteArchive(twice, {}), std::invalid_argument);
}

TEST(ArchiveWriter, FolderOnDiskWithCodePage932NamesAndRealTimes) {
  const std::string inside = "inside";
  // The folder is "ソ".
  ASSERT_NO_FATAL_FAILURE(WriteDiskFile("pack/\xE3\x82\xBD/a.txt", Bytes(inside.begin(), inside.end())));
  // Access and modification time both get the same Unix seconds, so the collected write time can
  // be checked exactly.
  struct utimbuf times = {1589718896, 1589718896};
  ASSERT_EQ(0, utime("pack/\xE3\x82\xBD/a.txt", &times));
  std::vector<kva::WriterEntry> entries;
  std::string error;
  // The folder is expected first as its own directory entry, then its file, with backslash
  // separators and names converted to code page 932.
  ASSERT_TRUE(kva::CollectFolder("pack", &entries, &error)) << error;
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("\x83\x5C", entries[0].path);
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ("\x83\x5C\\a.txt", entries[1].path);
  // Unix seconds plus 11644473600 gives seconds since the FILETIME epoch, times 10000000 gives
  // 100-nanosecond units.
  EXPECT_EQ((1589718896ull + 11644473600ull) * 10000000ull, entries[1].lastWriteTime);

  Bytes image = kva::WriteArchive(entries, {});
  ArchiveRecord record;
  ClearArchiveRecord(&record);
  ASSERT_EQ(0, OpenArchiveFromMemory(&record, image.data(), image.size(), 1, 0, nullptr, nullptr));
  // The file is found by an upper-case name, since the lookup ignores case.
  EXPECT_EQ(Bytes({'i', 'n', 's', 'i', 'd', 'e'}), Read(&record, "\x83\x5C\\A.TXT"));
  CloseArchiveRecord(&record);

  // One unconvertible name makes the whole collection fail, with an error that names the code
  // page.
  ASSERT_NO_FATAL_FAILURE(WriteDiskFile("pack/\xF0\x9F\x98\x80", {}));  // a name with no code page 932 form
  entries.clear();
  EXPECT_FALSE(kva::CollectFolder("pack", &entries, &error));
  EXPECT_NE(std::string::npos, error.find("code page 932"));
  EXPECT_FALSE(kva::CollectFolder("no such folder", &entries, &error));
}

TEST(ArchiveWriter, WholeArchiveInOneCompressedBlock) {
  std::vector<kva::WriterEntry> entries = {Entry("shader\\a.vs", Bytes(3000, 'v'), kva::Storage::kPlain),
                                           Entry("shader\\b.ps", Noise(200), kva::Storage::kPlain)};
  const Bytes archive = kva::WriteArchive(entries, {});
  const Bytes wrapped = kva::CompressBlock(archive);
  // The 3000 repeated 'v' bytes make the wrapped block smaller than the plain archive.
  EXPECT_LT(wrapped.size(), archive.size());
  // With no buffer the call returns only the decoded size; the second call with a buffer of that
  // size fills it and returns the same count.
  const std::int64_t size = DecompressArchiveBlock(wrapped.data(), wrapped.size(), nullptr, 0);
  ASSERT_EQ(static_cast<std::int64_t>(archive.size()), size);
  Bytes image(static_cast<std::size_t>(size));
  ASSERT_EQ(size, DecompressArchiveBlock(wrapped.data(), wrapped.size(), image.data(), image.size()));
  ArchiveRecord record;
  ClearArchiveRecord(&record);
  ASSERT_EQ(0, OpenArchiveFromMemory(&record, image.data(), image.size(), 0, 0, nullptr, nullptr));
  std::uint64_t offset = 0, length = 0;
  ASSERT_EQ(0, LocateArchiveFileData(&record, "SHADER\\A.VS", &offset, &length));
  EXPECT_EQ(3000u, length);
  // The offset found through the record points into the decompressed image, and the plain-stored
  // bytes are there unchanged.
  EXPECT_EQ(0, std::memcmp(image.data() + offset, entries[0].data.data(), 3000));
  CloseArchiveRecord(&record);
  EXPECT_EQ(archive, image);
}

}  // namespace

namespace {

// Runs the packer as a child process for each option set, then opens its output with the case's
// key and checks the version and the file contents.
TEST(ArchiveWriter, CommandLineProgramPacksAFolder) {
  const std::string text = "command line";
  ASSERT_NO_FATAL_FAILURE(WriteDiskFile("cli/in/sub/x.txt", Bytes(text.begin(), text.end())));
  struct Case {
    const char* options;
    const char* key;
    int version;
    int status;
  };
  const Case cases[] = {
      {"", nullptr, 6, 0},
      {"--version 3 --key Pindro", "Pindro", 3, 0},
      {"--version 5 --fallback-key --plain", nullptr, 5, 0},
      {"--codepage 949 --version 4", nullptr, 4, 0},
      {"--bogus", nullptr, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // A leftover output from an earlier case would otherwise be read if this run failed to write
    // one.
    std::remove("cli/out.kva");
    // Errors from the program are discarded; only the exit status is checked, and an unknown
    // option must exit with 2.
    const std::string command = std::string(KELVO_KVAPACK_PATH) + " " + c.options + " cli/in cli/out.kva 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    if (c.status != 0) continue;
    FILE* in = std::fopen("cli/out.kva", "rb");
    ASSERT_NE(nullptr, in);
    Bytes image(static_cast<std::size_t>(std::filesystem::file_size("cli/out.kva")));
    ASSERT_EQ(image.size(), std::fread(image.data(), 1, image.size(), in));
    std::fclose(in);
    ArchiveRecord record;
    ClearArchiveRecord(&record);
    // A null key is passed for every case except the one that names a key on the command line.
    ASSERT_EQ(0, OpenArchiveFromMemory(&record, image.data(), image.size(), 0, 0, c.key, nullptr));
    EXPECT_EQ(c.version, record.version);
    EXPECT_EQ(Bytes(text.begin(), text.end()), Read(&record, "sub\\x.txt"));
    CloseArchiveRecord(&record);
  }
}

}  // namespace
