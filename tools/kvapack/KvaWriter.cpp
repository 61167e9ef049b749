// The KVA archive writer. Layout written: header, data area (the files' stored bytes in file-table order),
// table block (name table, file table, directory table). The file table starts with the root's own entry; each
// directory's entries follow one another, directories taken breadth first, and the directory table holds the
// directories in the same order with the root first.
#include "tools/kvapack/KvaWriter.h"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Library/Main/KvArchiveFormat.h"

namespace kva {
namespace {

// One node per path component; `nodes` holds them all with the root at index 0, and `parent` and
// `children` are indices into that vector, so pushing new nodes never leaves a link dangling.
struct Node {
  std::string name;
  bool isDirectory = false;
  const WriterEntry* entry = nullptr;  // NULL for the root and for directories only implied by paths
  // -1 only for the root; every other node gets the index of the node it was found under.
  int parent = -1;
  // Kept in the order the entries named them, which becomes their order in the file table.
  std::vector<int> children;
  // Layout.
  std::uint64_t fileEntryOffset = 0;
  // The layout fields are byte offsets: the name offset is relative to the name table, the data
  // offset to the data area, and the directory offset to the directory table.
  std::uint64_t nameOffset = 0;
  std::uint64_t dirEntryOffset = 0;
  std::uint64_t dataOffset = 0;
  // The bytes actually written to the data area: the compressed block's size, or the plain size
  // when the block is not kept.
  std::uint64_t storedSize = 0;
  bool compressed = false;
  std::vector<std::uint8_t> block;
};

// Appends the low `width` bytes of `value`, least significant first. For example, 0x1234 with
// width 2 gives 34 12.
void PutLE(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites bytes that already exist; the caller must have reserved `at` to `at + width`.
void PutLEAt(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Splits on '\' or '/' and drops empty parts, so "a//b\" gives {"a", "b"}. A lead byte of the
// character set takes the next byte with it even if that byte is a separator. A lead byte in the
// last position is kept as an ordinary byte.
std::vector<std::string> SplitPath(const std::string& path, int charSet) {
  std::vector<std::string> parts;
  std::string current;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(path[i]);
    if (IsArchiveLeadByte(c, charSet) != 0 && i + 1 < path.size()) {
      current += path[i];
      current += path[++i];
      continue;
    }
    if (c == '\\' || c == '/') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      continue;
    }
    current += path[i];
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Returns the archive's key form of a name. Sibling names are compared through this key, so names
// with equal keys count as the same entry.
std::string UpperName(const std::string& name, int charSet) {
  ArchiveNameRecord record;
  int length = 0;
  if (BuildArchiveNameKey(name.c_str(), &record, charSet, &length) != 0)
    throw std::invalid_argument("name too long: " + name);
  return std::string(reinterpret_cast<const char*>(record.upper), static_cast<std::size_t>(length));
}

// A match token is the escape byte, then a code byte holding the low five length bits above the
// distance code, with bit 2 set when an extra byte carries the rest of the length, then distance -
// 1 unless this is a repeat. Example: length kArchiveMatchMinLength + 40 gives lengthField 40, a
// code byte of (8 << 3) | 4 | code, and an extra byte of 1.
void EmitMatch(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint32_t distance, bool repeat,
               std::uint8_t escape) {
  if (length < kArchiveMatchMinLength || length > kArchiveMatchMaxLength)
    throw std::invalid_argument("match length out of range");
  int code = kArchiveDistanceRepeatCode;
  if (!repeat) {
    code = -1;
    for (const ArchiveDistanceCase& c : kArchiveDistanceCases)
      if (c.fieldBytes > 0 && distance >= 1 && distance <= c.maxDistance) {
        code = c.code;
        break;
      }
    if (code < 0) throw std::invalid_argument("match distance out of range");
  }
  const std::uint32_t lengthField = length - kArchiveMatchMinLength;
  unsigned c = ((lengthField & 31u) << 3) | static_cast<unsigned>(code);
  if (lengthField > 31) c |= 4;
  if (c == 255) throw std::invalid_argument("token value 255 cannot be written");
  out.push_back(escape);
  // A code byte at or above the escape is raised by one, so the byte after an escape never equals
  // it unless the escape is doubled as a literal. This shift is why 255 is refused.
  out.push_back(static_cast<std::uint8_t>(c >= escape ? c + 1 : c));
  if (lengthField > 31) out.push_back(static_cast<std::uint8_t>(lengthField >> 5));
  if (!repeat) PutLE(out, distance - 1, kArchiveDistanceCases[code].fieldBytes);
}

// A literal equal to the escape is written twice, which the match tokens never produce.
void EmitLiteral(std::vector<std::uint8_t>& out, std::uint8_t byte, std::uint8_t escape) {
  out.push_back(byte);
  if (byte == escape) out.push_back(escape);
}

// The first nine bytes are the header placeholder: the decoded size, then the whole block's size
// including the header, then the escape.
void FinishBlockHeader(std::vector<std::uint8_t>& out, std::uint32_t decodedSize, std::uint8_t escape) {
  PutLEAt(out, 0, decodedSize, 4);
  PutLEAt(out, 4, out.size(), 4);
  out[8] = escape;
}

// Reads four bytes in native order and keeps the top 16 bits of the product, an index into the
// 65536-entry `head` table. At least four bytes must follow `p`.
std::uint32_t HashFour(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> 16;
}

}  // namespace

// Picks the least frequent byte value, so the fewest literals need doubling. Ties go to the lowest
// value, and empty input gives 0.
std::uint8_t ChooseEscapeByte(const std::uint8_t* data, std::size_t size) {
  std::size_t counts[256] = {};
  for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
  int best = 0;
  for (int b = 1; b < 256; ++b)
    if (counts[b] < counts[best]) best = b;
  return static_cast<std::uint8_t>(best);
}

// Writes a given token list without searching. `decodedSize` is stored as given and is not checked
// against the tokens.
std::vector<std::uint8_t> EncodeBlock(const std::vector<Token>& tokens, std::uint8_t escape,
                                      std::uint32_t decodedSize) {
  std::vector<std::uint8_t> out(kArchiveBlockHeaderSize, 0);
  for (const Token& t : tokens) {
    if (t.isMatch)
      EmitMatch(out, t.length, t.distance, t.repeat, escape);
    else
      EmitLiteral(out, t.literal, escape);
  }
  FinishBlockHeader(out, decodedSize, escape);
  return out;
}

// LZ compression with hash chains and a one-step lazy look-ahead. `head` holds the newest position
// for each hash, and `previous` links each inserted position to the older one with the same hash,
// so a chain walks backwards.
std::vector<std::uint8_t> CompressBlock(const std::uint8_t* data, std::size_t size, const CompressOptions& options) {
  if (size > 0xFFFFFFFFu) throw std::invalid_argument("block too large");
  const std::uint8_t escape =
      options.escape >= 0 ? static_cast<std::uint8_t>(options.escape) : ChooseEscapeByte(data, size);
  std::vector<std::uint8_t> out(kArchiveBlockHeaderSize, 0);
  out.reserve(size / 2 + 64);
  std::vector<std::int64_t> head(1u << 16, -1);
  std::vector<std::int64_t> previous(size, -1);
  auto insert = [&](std::size_t at) {
    if (at + 4 > size) return;
    const std::uint32_t h = HashFour(data + at);
    previous[at] = head[h];
    head[h] = static_cast<std::int64_t>(at);
  };
  // The longest earlier match for the bytes at `at`, through the hash chain.
  auto findLongest = [&](std::size_t at, std::size_t* bestDistance) {
    std::size_t bestLength = 0;
    // A match may not run past the end or exceed the longest encodable length.
    const std::size_t limit = std::min<std::size_t>(kArchiveMatchMaxLength, size - at);
    if (limit < kArchiveMatchMinLength) return bestLength;
    std::int64_t candidate = head[HashFour(data + at)];
    for (int depth = 0; candidate >= 0 && depth < options.chainDepth; ++depth) {
      const std::size_t distance = at - static_cast<std::size_t>(candidate);
      // Chains only get older, so once one candidate is too far for the largest distance case, all
      // the rest are too.
      if (distance > kArchiveDistanceCases[2].maxDistance) break;
      const std::uint8_t* a = data + candidate;
      const std::uint8_t* b = data + at;
      // A candidate that differs at byte `bestLength` cannot beat the current best, so the full
      // compare is skipped. The full compare also screens out hash collisions.
      if (bestLength == 0 || a[bestLength] == b[bestLength]) {
        std::size_t n = 0;
        while (n < limit && a[n] == b[n]) ++n;
        if (n > bestLength) {
          bestLength = n;
          *bestDistance = distance;
          // Nothing can be longer than `limit`, so the walk ends there.
          if (n == limit) break;
        }
      }
      candidate = previous[static_cast<std::size_t>(candidate)];
    }
    return bestLength;
  };
  std::uint32_t previousDistance = 0;
  std::size_t i = 0;
  while (i < size) {
    std::size_t bestDistance = 0;
    // The search runs before `i` is inserted, so position `i` never matches itself at distance 0.
    std::size_t bestLength = findLongest(i, &bestDistance);
    bool insertedHere = false;
    if (bestLength >= kArchiveMatchMinLength && i + 1 < size) {
      // Lazy step: when the next position has a clearly longer match, this byte goes out as a literal.
      insert(i);
      insertedHere = true;
      std::size_t nextDistance = 0;
      const std::size_t nextLength = findLongest(i + 1, &nextDistance);
      // The next match must be at least two bytes longer. One byte more would only balance the
      // literal spent.
      if (nextLength > bestLength + 1) {
        EmitLiteral(out, data[i], escape);
        ++i;
        continue;
      }
    }
    // The first match with distance 1 counts as a repeat, since `previousDistance` starts at 0.
    bool repeat = options.useRepeatDistance && bestDistance == previousDistance + 1u;
    // Code 3 with the extra length byte and low length bits 31 would be the token value 255.
    if (repeat && bestLength - kArchiveMatchMinLength > 31 && ((bestLength - kArchiveMatchMinLength) & 31) == 31)
      repeat = false;
    // Estimated token size in bytes: escape and code byte, an extra length byte, and one to three
    // distance bytes. A match is used only when it is longer than this. For example, length 4 at
    // distance 300 costs 4, so it goes out as literals.
    std::size_t cost = 2 + (bestLength - kArchiveMatchMinLength > 31 ? 1 : 0);
    if (!repeat)
      cost += bestDistance <= 256 ? 1 : bestDistance <= 65536 ? 2 : 3;
    if (bestLength >= kArchiveMatchMinLength && bestLength > cost) {
      EmitMatch(out, static_cast<std::uint32_t>(bestLength), static_cast<std::uint32_t>(bestDistance), repeat,
                escape);
      previousDistance = static_cast<std::uint32_t>(bestDistance);
      // Starts at 1 after the lazy step; inserting `i` twice would make `previous[i]` point to `i`
      // itself.
      for (std::size_t k = insertedHere ? 1 : 0; k < bestLength; ++k) insert(i + k);
      i += bestLength;
    } else {
      EmitLiteral(out, data[i], escape);
      if (!insertedHere) insert(i);
      ++i;
    }
  }
  FinishBlockHeader(out, static_cast<std::uint32_t>(size), escape);
  return out;
}

std::vector<std::uint8_t> WriteArchive(const std::vector<WriterEntry>& entries, const WriterOptions& options) {
  const int version = options.version;
  if (version < 0 || version > kArchiveMaxVersion) throw std::invalid_argument("version out of range");
  // Versions 6 and up write 8-byte offsets and sizes; earlier versions use 4-byte fields.
  const bool wide = version >= 6;
  // Below version 4 the name functions get character set 0.
  const int charSet = version >= 4 ? ArchiveCharSetFromCodePage(options.codePage) : 0;

  // The tree, in the order the entries were given.
  std::vector<Node> nodes(1);
  // Each path is walked from the root, and missing components are created. Components before the
  // last become directories with no entry.
  nodes[0].isDirectory = true;
  for (const WriterEntry& e : entries) {
    const std::vector<std::string> parts = SplitPath(e.path, charSet);
    if (parts.empty()) throw std::invalid_argument("empty path");
    int at = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const bool last = k + 1 == parts.size();
      const std::string upper = UpperName(parts[k], charSet);
      int found = -1;
      for (int child : nodes[at].children)
        if (UpperName(nodes[child].name, charSet) == upper) found = child;
      if (found >= 0) {
        // Reaching an existing node is an error when it is the path's end or a file in the middle.
        // The one exception is a directory entry naming a directory that a longer path created
        // earlier: for "a\b" then directory "a", the entry is attached to "a".
        if (last || !nodes[found].isDirectory) {
          if (last && nodes[found].isDirectory && e.isDirectory && nodes[found].entry == nullptr) {
            nodes[found].entry = &e;
          } else {
            throw std::invalid_argument("duplicate entry: " + e.path);
          }
        }
        at = found;
        continue;
      }
      Node n;
      n.name = parts[k];
      n.isDirectory = !last || e.isDirectory;
      n.entry = last ? &e : nullptr;
      n.parent = at;
      nodes.push_back(n);
      const int index = static_cast<int>(nodes.size()) - 1;
      nodes[at].children.push_back(index);
      at = index;
    }
  }

  const std::uint64_t fileEntrySize = static_cast<std::uint64_t>(ArchiveFileEntrySize(version));
  const std::uint64_t dirEntrySize = static_cast<std::uint64_t>(ArchiveDirEntrySize(version));
  const int field = wide ? 8 : 4;

  // Directories breadth first; the file table: the root's entry, then each directory's entries together.
  std::vector<int> directories = {0};
  std::vector<int> fileOrder = {0};
  // Indexed because `directories` grows while it is walked. Breadth-first order keeps each
  // directory's children next to one another in `fileOrder`, and the directory table's child count
  // and first-child offset depend on that.
  for (std::size_t d = 0; d < directories.size(); ++d)
    for (int child : nodes[directories[d]].children) {
      fileOrder.push_back(child);
      if (nodes[child].isDirectory) directories.push_back(child);
    }
  for (std::size_t k = 0; k < fileOrder.size(); ++k) nodes[fileOrder[k]].fileEntryOffset = k * fileEntrySize;
  for (std::size_t k = 0; k < directories.size(); ++k) nodes[directories[k]].dirEntryOffset = k * dirEntrySize;

  // Name table.
  std::vector<std::uint8_t> names;
  // Each name record is the key length and parity (2 bytes each), then the key's `length` x 4
  // bytes, then the written name zero-padded to the same size. The root writes a record for its
  // empty name.
  for (int index : fileOrder) {
    Node& n = nodes[index];
    n.nameOffset = names.size();
    ArchiveNameRecord record;
    int length = 0;
    if (BuildArchiveNameKey(n.name.c_str(), &record, charSet, &length) != 0)
      throw std::invalid_argument("name too long");
    PutLE(names, record.length, 2);
    PutLE(names, record.parity, 2);
    names.insert(names.end(), record.upper, record.upper + record.length * 4);
    std::vector<std::uint8_t> written(record.length * 4u, 0);
    std::memcpy(written.data(), n.name.data(), n.name.size());
    names.insert(names.end(), written.begin(), written.end());
  }

  // Stored bytes.
  const std::uint64_t headerSize = static_cast<std::uint64_t>(ArchiveHeaderSize(version));
  std::vector<std::uint8_t> dataArea;
  for (int index : fileOrder) {
    Node& n = nodes[index];
    if (n.isDirectory) continue;
    const WriterEntry& e = *n.entry;
    if (!wide && e.data.size() > 0xFFFFFFFFu) throw std::invalid_argument("file too large for this version");
    n.dataOffset = dataArea.size();
    // Only version 2 and up compress, and never for empty data. With kAuto, a block that is not
    // smaller is dropped and the plain bytes are stored.
    bool compress = version >= 2 && e.storage != Storage::kPlain && !e.data.empty();
    if (compress) {
      CompressOptions c;
      c.escape = e.escape;
      c.useRepeatDistance = options.useRepeatDistance;
      n.block = CompressBlock(e.data, c);
      if (e.storage == Storage::kAuto && n.block.size() >= e.data.size()) compress = false;
    }
    n.compressed = compress;
    const std::vector<std::uint8_t>& stored = compress ? n.block : e.data;
    n.storedSize = stored.size();
    dataArea.insert(dataArea.end(), stored.begin(), stored.end());
  }

  // File table.
  std::vector<std::uint8_t> files;
  for (int index : fileOrder) {
    const Node& n = nodes[index];
    const WriterEntry* e = n.entry;
    PutLE(files, n.nameOffset, field);
    // Directories store their directory-table offset where files store their data offset. The root
    // and implied directories get zero times. Uncompressed files and directories store the plain
    // marker instead of a stored size.
    PutLE(files, n.isDirectory ? kArchiveDirectoryAttribute : 0x20u, field);
    PutLE(files, e != nullptr ? e->creationTime : 0, 8);
    PutLE(files, e != nullptr ? e->accessTime : 0, 8);
    PutLE(files, e != nullptr ? e->lastWriteTime : 0, 8);
    PutLE(files, n.isDirectory ? n.dirEntryOffset : n.dataOffset, field);
    PutLE(files, n.isDirectory ? 0 : e->data.size(), field);
    if (version >= 2) {
      const std::uint64_t plain = wide ? kArchivePlainStoredSize64 : kArchivePlainStoredSize32;
      PutLE(files, !n.isDirectory && n.compressed ? n.storedSize : plain, field);
    }
  }

  // Directory table.
  std::vector<std::uint8_t> dirs;
  for (int index : directories) {
    const Node& n = nodes[index];
    PutLE(dirs, n.fileEntryOffset, field);
    // Each row holds the directory's own file-entry offset, its parent's directory offset (the
    // no-parent constant for the root), its child count and its first child's file-entry offset (0
    // when empty).
    PutLE(dirs, n.parent < 0 ? (wide ? kArchiveNoParent64 : kArchiveNoParent32) : nodes[n.parent].dirEntryOffset,
          field);
    PutLE(dirs, n.children.size(), field);
    PutLE(dirs, n.children.empty() ? 0 : nodes[n.children[0]].fileEntryOffset, field);
  }

  // The data area starts at headerSize, so the header fields pushed below must take exactly that
  // many bytes.
  const std::uint64_t dataAreaOffset = headerSize;
  const std::uint64_t tableOffset = dataAreaOffset + dataArea.size();
  const std::uint64_t tableSize = names.size() + files.size() + dirs.size();
  if (!wide && (tableOffset + tableSize > 0xFFFFFFFFu)) throw std::invalid_argument("archive too large");

  std::vector<std::uint8_t> out;
  out.push_back(kArchiveMagic0);
  out.push_back(kArchiveMagic1);
  PutLE(out, static_cast<std::uint64_t>(version), 2);
  PutLE(out, tableSize, 4);
  PutLE(out, dataAreaOffset, field);
  PutLE(out, tableOffset, field);
  // These two offsets locate the file and directory tables inside the table block: names, then
  // files, then directories.
  PutLE(out, names.size(), field);
  PutLE(out, names.size() + files.size(), field);
  if (version >= 4) PutLE(out, options.codePage, field);
  out.insert(out.end(), dataArea.begin(), dataArea.end());
  out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), files.begin(), files.end());
  out.insert(out.end(), dirs.begin(), dirs.end());

  std::uint8_t key[kArchiveKeySize];
  if (options.keyKind == KeyKind::kFallback)
    std::memcpy(key, kArchiveFallbackKey, sizeof key);
  else
    DeriveArchiveKey(options.keyKind == KeyKind::kText ? options.keyText.c_str() : nullptr, key);
  // Up to version 4 the whole archive is keyed as one run from offset 0. Later versions key the
  // header, the table block and each file's stored bytes separately, with the original size as the
  // third argument.
  if (version <= 4) {
    ApplyArchiveKey(out.data(), out.size(), 0, key);
  } else {
    ApplyArchiveKey(out.data(), headerSize, 0, key);
    ApplyArchiveKey(out.data() + tableOffset, tableSize, 0, key);
    for (int index : fileOrder) {
      const Node& n = nodes[index];
      if (n.isDirectory || n.entry->data.empty()) continue;
      ApplyArchiveKey(out.data() + dataAreaOffset + n.dataOffset, n.storedSize, n.entry->data.size(), key);
    }
  }
  return out;
}

namespace {

// Converts to 100-nanosecond ticks from the 1601 epoch; 11644473600 is the number of seconds from
// 1601 to 1970. For example, 0 s gives 116444736000000000.
std::uint64_t FileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  return static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL + nanoseconds / 100);
}

// Any character with no CP932 form makes iconv fail, and so does overflowing the buffer. On
// success the result is cut to the bytes produced.
bool ToCodePage932(const std::string& utf8, std::string* out) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* to = result.data();
  std::size_t toLeft = result.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return false;
  result.resize(result.size() - toLeft);
  *out = result;
  return true;
}

bool CollectInto(const std::filesystem::path& folder, const std::string& prefix, std::vector<WriterEntry>* entries,
                 std::string* error) {
  std::error_code ec;
  std::vector<std::filesystem::path> children;
  // The error-code forms make a listing failure set `ec` instead of throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  if (ec) {
    *error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  // Sorting makes the archive order independent of the order the directory is listed in.
  std::sort(children.begin(), children.end());
  for (const std::filesystem::path& child : children) {
    std::string name;
    if (!ToCodePage932(child.filename().string(), &name)) {
      *error = "name without a code page 932 form: " + child.string();
      return false;
    }
    struct stat st;
    if (stat(child.c_str(), &st) != 0) {
      *error = "cannot read " + child.string();
      return false;
    }
    WriterEntry e;
    e.path = prefix + name;
    e.lastWriteTime = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    e.accessTime = FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    // stat gives no creation time, so the last write time stands in for it.
    e.creationTime = e.lastWriteTime;
    if (S_ISDIR(st.st_mode)) {
      e.isDirectory = true;
      entries->push_back(e);
      // A directory is pushed before its contents. Children are joined with '\', which SplitPath
      // takes as a separator.
      if (!CollectInto(child, e.path + "\\", entries, error)) return false;
    } else {
      FILE* f = std::fopen(child.c_str(), "rb");
      if (f == nullptr) {
        *error = "cannot open " + child.string();
        return false;
      }
      e.data.resize(static_cast<std::size_t>(st.st_size));
      const std::size_t got = e.data.empty() ? 0 : std::fread(e.data.data(), 1, e.data.size(), f);
      std::fclose(f);
      // A short read fails the whole collection; entries already appended stay in `entries`.
      if (got != e.data.size()) {
        *error = "cannot read " + child.string();
        return false;
      }
      entries->push_back(std::move(e));
    }
  }
  return true;
}

}  // namespace

// Paths come out relative to `folder` with no leading separator. Entries are appended to
// `*entries`, which is not cleared first.
bool CollectFolder(const std::string& folder, std::vector<WriterEntry>* entries, std::string* error) {
  return CollectInto(std::filesystem::path(folder), "", entries, error);
}

}  // namespace kva
