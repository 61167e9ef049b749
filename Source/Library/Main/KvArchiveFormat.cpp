// The KVA archive format's shared operations: character sets of names, key derivation, scrambling, name
// records and block decompression. Used by the archive reader and the archive writer alike.
#include "Library/Main/KvArchiveFormat.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::uint8_t RotateLeft(std::uint8_t v, int n) {
  n &= 7;
  return n == 0 ? v : static_cast<std::uint8_t>((v << n) | (v >> (8 - n)));
}

// The decoder's fast loop moves literals and matches in 16-byte chunks. It runs while 16 input bytes can be
// loaded and 16 output bytes stored; a match whose chunks would pass the end of the output, and every token in
// the last bytes of either buffer, take the exact paths, which check each byte.
constexpr std::size_t kChunk = 16;

// Copies the 16 bytes at `in` to `out` and returns the index of the first escape byte among them (16 for none).
inline unsigned CopyLiteralChunk(const std::uint8_t* in, std::uint8_t* out, std::uint8_t escape) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(escape));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, escapes)));
  return mask == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(mask));
#else
  std::memcpy(out, in, kChunk);
  unsigned i = 0;
  while (i < kChunk && in[i] != escape) ++i;
  return i;
#endif
}

// Copies a match whose source may overlap the bytes being written, as a byte-by-byte copy would, writing fewer
// than `length` + 32 bytes (the caller has checked that they fit; later tokens overwrite those past the match).
// Each chunk reads only bytes already written: whole chunks need a distance of at least their size, so a shorter
// distance is widened to a whole multiple of itself, which the repeated pattern also has.
inline void CopyMatchWide(std::uint8_t* out, std::size_t distance, std::size_t length) {
  const std::uint8_t* from = out - distance;
  if (distance >= kChunk) {
    // Most matches are shorter than two chunks: two fixed copies spare a loop whose count is hard to predict.
    std::memcpy(out, from, kChunk);
    std::memcpy(out + kChunk, from + kChunk, kChunk);
    for (std::size_t i = 2 * kChunk; i < length; i += kChunk) std::memcpy(out + i, from + i, kChunk);
    return;
  }
  if (distance == 1) {
    std::uint64_t pattern = from[0] * 0x0101010101010101ull;
    for (std::size_t i = 0; i < length; i += 8) std::memcpy(out + i, &pattern, 8);
    return;
  }
  if (distance >= 8) {
    for (std::size_t i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
    return;
  }
  // Distances 2 to 7: the first `period` bytes (at most 14) one at a time, then 8 at a time from `period` back.
  const std::size_t period = distance * ((8 + distance - 1) / distance);
  for (std::size_t i = 0; i < period; ++i) out[i] = from[i];
  for (std::size_t i = period; i < length; i += 8) std::memcpy(out + i, out + i - period, 8);
}

// Copies a match writing nothing past its end.
inline void CopyMatchExact(std::uint8_t* out, std::size_t distance, std::size_t length) {
  const std::uint8_t* from = out - distance;
  if (distance >= length) {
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

  // Fast loop. A token is at most 6 bytes (E, c', a length byte, a 3-byte field), so the loop's condition proves
  // every read of a token in bounds, and a chunk of literals or an escaped E fits the output. A match is checked
  // once against what is left. The tokens' fields are read by branches rather than by table: the common case is
  // predicted, so the next token's position does not wait for this one's bytes.
  static_assert(kArchiveDistanceCases[0].fieldBytes == 1 && kArchiveDistanceCases[1].fieldBytes == 2 &&
                    kArchiveDistanceCases[2].fieldBytes == 3 && kArchiveDistanceRepeatCode == 3,
                "the fast loop reads the distance fields of codes 0 to 2");
  while (static_cast<std::size_t>(inEnd - in) >= kChunk && static_cast<std::size_t>(outEnd - out) >= kChunk) {
    if (*in != escape) {
      const unsigned literals = CopyLiteralChunk(in, out, escape);
      in += literals;
      out += literals;
      continue;
    }
    const std::uint8_t next = in[1];
    if (next == escape) {
      *out++ = escape;
      in += 2;
      continue;
    }
    const unsigned c = next > escape ? next - 1u : next;
    std::size_t length = c >> 3;
    if ((c & 4) != 0) {
      length |= static_cast<std::size_t>(in[2]) << 5;
      in += 3;
    } else {
      in += 2;
    }
    length += kArchiveMatchMinLength;
    const unsigned code = c & 3;
    std::size_t distance;
    if (code == 1) {
      distance = (in[0] | (in[1] << 8)) + 1u;
      in += 2;
    } else if (code == 0) {
      distance = in[0] + 1u;
      in += 1;
    } else if (code == 2) {
      distance = (in[0] | (in[1] << 8) | (static_cast<std::uint32_t>(in[2]) << 16)) + 1u;
      in += 3;
    } else {  // kArchiveDistanceRepeatCode
      distance = previousDistance + 1;
    }
    previousDistance = distance;
    if (distance > static_cast<std::size_t>(out - destination)) return -1;
    const std::size_t room = static_cast<std::size_t>(outEnd - out);
    if (length > room) return -1;
    if (length + 2 * kChunk <= room)
      CopyMatchWide(out, distance, length);
    else
      CopyMatchExact(out, distance, length);
    out += length;
  }

  // Exact loop: the last bytes of the block, checked byte by byte.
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
    CopyMatchExact(out, distance, length);
    out += length;
  }
  if (out != outEnd) return -1;
  return decoded;
}
