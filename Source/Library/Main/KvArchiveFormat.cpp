// The KVA archive format's shared operations: character sets of names, key derivation, scrambling, name
// records and block decompression. Used by the archive reader and the archive writer alike.
#include "Library/Main/KvArchiveFormat.h"

#include <cstring>

namespace {

std::uint8_t RotateLeft(std::uint8_t v, int n) {
  n &= 7;
  return n == 0 ? v : static_cast<std::uint8_t>((v << n) | (v >> (8 - n)));
}

// Copies a match whose source may overlap the bytes being written, as a byte-by-byte copy would. `room` is the
// space left in the output from `out`: with 16 spare bytes the copy goes in fixed chunks and may write past the
// match, bytes that later tokens overwrite; a distance of at least the chunk size reads only bytes already written.
inline void CopyMatch(std::uint8_t* out, std::size_t distance, std::size_t length, std::size_t room) {
  const std::uint8_t* from = out - distance;
  if (room >= length + 16) {
    if (distance >= 16) {
      for (std::size_t i = 0; i < length; i += 16) std::memcpy(out + i, from + i, 16);
      return;
    }
    if (distance >= 8) {
      for (std::size_t i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
      return;
    }
  } else if (distance >= length) {
    std::memcpy(out, from, length);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
}

}  // namespace

int ArchiveCharSetFromCodePage(std::uint64_t codePage) {
  switch (codePage) {
    case 932: return 1;
    case 949: return 2;
    case 950: return 3;
    case 936: return 4;
    default: return 0;
  }
}

int IsArchiveLeadByte(std::uint8_t byte, int charSet) {
  if (charSet >= 2 && charSet <= 4) return byte >= 0x80 ? 1 : 0;
  return ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) ? 1 : 0;
}

void DeriveArchiveKey(const char* keyText, std::uint8_t key[kArchiveKeySize]) {
  const std::size_t textLength = keyText != nullptr ? std::strlen(keyText) : 0;
  for (int i = 0; i < kArchiveKeySize; ++i)
    key[i] = textLength == 0 ? kArchiveKeyFillByte : static_cast<std::uint8_t>(keyText[i % textLength]);
  for (int i = 0; i < kArchiveKeySize; ++i) {
    const ArchiveKeyByteOperation& op = kArchiveKeyByteOperations[i];
    std::uint8_t v = static_cast<std::uint8_t>(RotateLeft(key[i], op.rotate) ^ op.xorWith);
    key[i] = op.complement != 0 ? static_cast<std::uint8_t>(~v) : v;
  }
}

void ApplyArchiveKey(void* buffer, std::uint64_t length, std::uint64_t phase,
                     const std::uint8_t key[kArchiveKeySize]) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  // 96 bytes are a whole number of key periods: one pass of the repeated key lines up with every chunk.
  constexpr int kSpan = kArchiveKeySize * 8;
  std::uint8_t repeated[kSpan];
  const int start = static_cast<int>(phase % kArchiveKeySize);
  for (int i = 0; i < kSpan; ++i) repeated[i] = key[(start + i) % kArchiveKeySize];
  while (length >= kSpan) {
    for (int i = 0; i < kSpan; ++i) p[i] ^= repeated[i];
    p += kSpan;
    length -= kSpan;
  }
  for (std::uint64_t i = 0; i < length; ++i) p[i] ^= repeated[i];
}

int BuildArchiveNameKey(const char* component, ArchiveNameRecord* record, int charSet, int* componentLength) {
  int n = 0;
  unsigned parity = 0;
  for (;;) {
    const std::uint8_t c = static_cast<std::uint8_t>(component[n]);
    if (c == 0 || c == '\\' || c == '/') break;
    const bool pair = IsArchiveLeadByte(c, charSet) != 0 && component[n + 1] != '\0';
    const int width = pair ? 2 : 1;
    if (n + width > kArchiveNameMax) {
      if (componentLength != nullptr) *componentLength = 0;
      return -1;
    }
    if (pair) {
      record->upper[n] = c;
      record->upper[n + 1] = static_cast<std::uint8_t>(component[n + 1]);
      parity += c + static_cast<std::uint8_t>(component[n + 1]);
    } else {
      const std::uint8_t u = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
      record->upper[n] = u;
      parity += u;
    }
    n += width;
  }
  const int units = n / 4 + 1;
  std::memset(record->upper + n, 0, static_cast<std::size_t>(units * 4 - n));
  record->length = static_cast<std::uint16_t>(units);
  record->parity = static_cast<std::uint16_t>(parity);
  if (componentLength != nullptr) *componentLength = n;
  return 0;
}

std::int64_t GetArchiveBlockDecodedSize(const std::uint8_t* block, std::uint64_t blockBytes) {
  if (blockBytes < kArchiveBlockHeaderSize) return -1;
  return static_cast<std::int64_t>(block[0] | (block[1] << 8) | (block[2] << 16) |
                                   (static_cast<std::uint32_t>(block[3]) << 24));
}

std::int64_t DecompressArchiveBlock(const std::uint8_t* block, std::uint64_t blockBytes, std::uint8_t* destination,
                                    std::uint64_t destinationSize) {
  const std::int64_t decoded = GetArchiveBlockDecodedSize(block, blockBytes);
  if (decoded < 0) return -1;
  const std::uint32_t encoded =
      block[4] | (block[5] << 8) | (block[6] << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
  if (encoded < kArchiveBlockHeaderSize || encoded > blockBytes) return -1;
  if (destination == nullptr) return decoded;
  if (static_cast<std::uint64_t>(decoded) != destinationSize) return -1;

  const std::uint8_t escape = block[8];
  const std::uint8_t* in = block + kArchiveBlockHeaderSize;
  const std::uint8_t* const inEnd = block + encoded;
  std::uint8_t* out = destination;
  std::uint8_t* const outEnd = destination + decoded;
  std::size_t previousDistance = 0;  // so that a first repeat code gives distance 1

  while (in < inEnd) {
    if (*in != escape) {
      if (out == outEnd) return -1;
      *out++ = *in++;
      continue;
    }
    if (inEnd - in < 2) return -1;
    const std::uint8_t next = in[1];
    in += 2;
    if (next == escape) {
      if (out == outEnd) return -1;
      *out++ = escape;
      continue;
    }
    const unsigned c = next > escape ? next - 1u : next;
    std::size_t length = c >> 3;
    if ((c & 4) != 0) {
      if (in == inEnd) return -1;
      length |= static_cast<std::size_t>(*in++) << 5;
    }
    length += kArchiveMatchMinLength;
    const int code = static_cast<int>(c & 3);
    std::size_t distance;
    if (code == kArchiveDistanceRepeatCode) {
      distance = previousDistance + 1;
    } else {
      const int width = kArchiveDistanceCases[code].fieldBytes;
      if (inEnd - in < width) return -1;
      std::size_t field = in[0];
      if (width > 1) field |= static_cast<std::size_t>(in[1]) << 8;
      if (width > 2) field |= static_cast<std::size_t>(in[2]) << 16;
      in += width;
      distance = field + 1;
    }
    previousDistance = distance;
    if (distance > static_cast<std::size_t>(out - destination)) return -1;
    if (length > static_cast<std::size_t>(outEnd - out)) return -1;
    CopyMatch(out, distance, length, static_cast<std::size_t>(outEnd - out));
    out += length;
  }
  if (out != outEnd) return -1;
  return decoded;
}
