// The KVA archive writer: builds archives of every format version from entries made in memory or from a folder.
// The tests link it to make their fixtures; kvapack is its command-line front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kva {

enum class Storage { kAuto, kPlain, kCompressed };  // kAuto: compressed only when that makes it smaller
enum class KeyKind { kNoText, kText, kFallback };    // the derived key without a text, with one, the fall-back

struct WriterEntry {
  std::string path;  // inside the archive, "\" or "/" between components, as the names are to be written
  bool isDirectory = false;
  std::vector<std::uint8_t> data;
  Storage storage = Storage::kAuto;
  int escape = -1;  // the compressed block's escape byte, -1 for the least frequent byte of the data
  std::uint64_t creationTime = 0;  // FILETIMEs
  std::uint64_t accessTime = 0;
  std::uint64_t lastWriteTime = 0;
};

struct WriterOptions {
  int version = 6;
  std::uint64_t codePage = 932;  // written by versions 4 to 6
  KeyKind keyKind = KeyKind::kNoText;
  std::string keyText;
  bool useRepeatDistance = true;  // let the compressor use distance code 3
};

struct CompressOptions {
  int escape = -1;
  bool useRepeatDistance = true;
  int chainDepth = 256;
};

// One match or literal of a compressed block, for writing hand-made token streams.
struct Token {
  bool isMatch = false;
  std::uint8_t literal = 0;
  std::uint32_t length = 0;    // 4 to 8195
  std::uint32_t distance = 0;  // 1 to 2^24
  bool repeat = false;         // write it with code 3 (distance must be the previous distance + 1)
};

// The bytes of an archive. Directories named by file paths are made as needed; each directory lists its entries
// in the order they were given. Throws std::invalid_argument for entries the format cannot hold.
std::vector<std::uint8_t> WriteArchive(const std::vector<WriterEntry>& entries, const WriterOptions& options);

// A compressed block of the data (9-byte header and tokens).
std::vector<std::uint8_t> CompressBlock(const std::uint8_t* data, std::size_t size, const CompressOptions& options);
inline std::vector<std::uint8_t> CompressBlock(const std::vector<std::uint8_t>& data,
                                               const CompressOptions& options = {}) {
  return CompressBlock(data.data(), data.size(), options);
}
// A block from tokens as given; `decodedSize` is written into the header as it is.
std::vector<std::uint8_t> EncodeBlock(const std::vector<Token>& tokens, std::uint8_t escape,
                                      std::uint32_t decodedSize);
// The least frequent byte of the data (the lowest such value on a tie).
std::uint8_t ChooseEscapeByte(const std::uint8_t* data, std::size_t size);

// The entries of a folder on disk, names converted from UTF-8 to code page 932 and real FILETIMEs; false with a
// message in `error` when the folder cannot be read.
bool CollectFolder(const std::string& folder, std::vector<WriterEntry>* entries, std::string* error);

}  // namespace kva
