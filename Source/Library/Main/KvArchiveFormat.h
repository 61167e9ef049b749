// The KVA archive format: byte layout constants, name records, key derivation, scrambling and block
// decompression. The reader, the archive writer under tools/ and the tests all take the format from here.
//
// The scrambling is a 12-byte XOR: it hides the archive's contents from a casual look and nothing more. The fill
// byte, the per-byte operations and the fall-back key below are format constants, not secrets: archives written
// with them must open, so they are defined once, here.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Layout --------------------------------------------------------------------------------------------------

inline constexpr int kArchiveKeySize = 12;
inline constexpr int kArchiveMaxVersion = 6;
inline constexpr std::uint8_t kArchiveMagic0 = 'K';
inline constexpr std::uint8_t kArchiveMagic1 = 'V';

inline constexpr int kArchiveHeaderSizeV0 = 24;  // versions 0 to 3
inline constexpr int kArchiveHeaderSizeV4 = 28;  // versions 4 and 5: a 32-bit code page follows
inline constexpr int kArchiveHeaderSizeV6 = 48;  // version 6: 64-bit offsets and code page

inline constexpr int kArchiveFileEntrySizeV0 = 40;  // versions 0 and 1: no stored-size field
inline constexpr int kArchiveFileEntrySizeV2 = 44;  // versions 2 to 5
inline constexpr int kArchiveFileEntrySizeV6 = 64;
inline constexpr int kArchiveDirEntrySizeV0 = 16;   // versions 0 to 5
inline constexpr int kArchiveDirEntrySizeV6 = 32;

inline constexpr std::uint32_t kArchiveDirectoryAttribute = 0x10;
inline constexpr std::uint64_t kArchivePlainStoredSize64 = ~std::uint64_t{0};  // version 6 "stored plain"
inline constexpr std::uint32_t kArchivePlainStoredSize32 = 0xFFFFFFFFu;       // versions 2 to 5
inline constexpr std::uint64_t kArchiveNoParent64 = ~std::uint64_t{0};
inline constexpr std::uint32_t kArchiveNoParent32 = 0xFFFFFFFFu;

inline constexpr int kArchiveBlockHeaderSize = 9;  // decoded size, encoded size, escape byte

inline int ArchiveHeaderSize(int version) {
  return version >= 6 ? kArchiveHeaderSizeV6 : version >= 4 ? kArchiveHeaderSizeV4 : kArchiveHeaderSizeV0;
}
inline int ArchiveFileEntrySize(int version) {
  return version >= 6 ? kArchiveFileEntrySizeV6 : version >= 2 ? kArchiveFileEntrySizeV2 : kArchiveFileEntrySizeV0;
}
inline int ArchiveDirEntrySize(int version) { return version >= 6 ? kArchiveDirEntrySizeV6 : kArchiveDirEntrySizeV0; }

// Character set of an archive's names from its code page: 932 Japanese (1), 949 Korean (2), 950 traditional
// Chinese (3), 936 simplified Chinese (4), anything else 0 (which splits names like Shift-JIS).
int ArchiveCharSetFromCodePage(std::uint64_t codePage);
// 1 when the byte starts a double-byte character of the set: 0x80-0xFF for sets 2 to 4, Shift-JIS lead bytes
// otherwise.
int IsArchiveLeadByte(std::uint8_t byte, int charSet);

// ---- Key derivation ------------------------------------------------------------------------------------------

// The key bytes without a key text, before the byte operations.
inline constexpr std::uint8_t kArchiveKeyFillByte = 0xA7;

// The byte operation applied to key byte i: rotate left by `rotate`, XOR with `xorWith`, then complement when
// `complement` is 1.
struct ArchiveKeyByteOperation {
  std::uint8_t rotate;
  std::uint8_t xorWith;
  std::uint8_t complement;
};
inline constexpr ArchiveKeyByteOperation kArchiveKeyByteOperations[kArchiveKeySize] = {
    {0, 0x00, 1}, {3, 0x00, 0}, {0, 0x5B, 0}, {5, 0x00, 1}, {0, 0x3C, 1}, {1, 0xA9, 0},
    {7, 0x00, 0}, {2, 0x00, 1}, {0, 0xE1, 0}, {4, 0x6D, 1}, {6, 0x17, 0}, {0, 0x00, 1},
};

// Used when the header does not read "KV" with the derived key. It is not passed through the byte operations,
// and it differs from the key derived without a text.
inline constexpr std::uint8_t kArchiveFallbackKey[kArchiveKeySize] = {0x3E, 0x91, 0xC4, 0x07, 0x6A, 0xD2,
                                                                     0x58, 0xB3, 0x1F, 0x8C, 0xE5, 0x40};

// Fills the key from a key text (NULL or empty: the fill byte), then applies the byte operations.
void DeriveArchiveKey(const char* keyText, std::uint8_t key[kArchiveKeySize]);
// XORs `length` bytes with the key starting at `phase`; scrambling and descrambling are the same operation.
void ApplyArchiveKey(void* buffer, std::uint64_t length, std::uint64_t phase, const std::uint8_t key[kArchiveKeySize]);

// ---- Name records --------------------------------------------------------------------------------------------

// Longest name component the engine looks up or writes, in bytes.
inline constexpr int kArchiveNameMax = 1023;

// The search form of a name: L (4-byte units of each name field), the parity (16-bit sum of the upper-case
// bytes) and the upper-case name padded with NUL bytes to 4 x L bytes.
struct ArchiveNameRecord {
  std::uint16_t length;
  std::uint16_t parity;
  std::uint8_t upper[kArchiveNameMax + 1];
};

// Builds the search form of one path component (up to the first NUL, backslash or slash, double-byte characters
// stepped over). 0, or -1 for a component longer than kArchiveNameMax. `componentLength` gets its bytes.
int BuildArchiveNameKey(const char* component, ArchiveNameRecord* record, int charSet, int* componentLength);

// ---- Block compression ---------------------------------------------------------------------------------------
//
// Tokens after the 9-byte block header, with E the block's escape byte:
//   a byte other than E     a literal
//   E E                     a literal E
//   E c'                    a match; c = c' - 1 when c' > E, else c' (so c never equals 255)
//     length   (c >> 3) + 4, or with bit 2 of c set ((c >> 3) | (x << 5)) + 4 with one more byte x
//     distance by bits 1-0 of c: a field of 1, 2 or 3 bytes (little-endian) holding distance - 1, or code 3:
//              the previous match's distance + 1 (1 for the block's first match)

inline constexpr int kArchiveMatchMinLength = 4;
inline constexpr int kArchiveMatchMaxShortLength = 31 + 4;   // without the extra length byte
inline constexpr int kArchiveMatchMaxLength = 8191 + 4;
inline constexpr int kArchiveDistanceRepeatCode = 3;
// The most bytes one stored byte can decode to: the densest token is a 3-byte match (E, c' with the length bit,
// the length byte) that repeats the previous distance and gives kArchiveMatchMaxLength bytes.
inline constexpr std::uint64_t kArchiveLargestExpansion = (kArchiveMatchMaxLength + 2) / 3;

// The distance codes: field width in bytes and the largest distance it carries.
struct ArchiveDistanceCase {
  int code;
  int fieldBytes;
  std::uint32_t maxDistance;
};
inline constexpr ArchiveDistanceCase kArchiveDistanceCases[4] = {
    {0, 1, 1u << 8},
    {1, 2, 1u << 16},
    {2, 3, 1u << 24},
    {3, 0, 0},  // previous distance + 1
};

// Decoded size of a block of `blockBytes` stored bytes, or -1 when its header does not fit.
std::int64_t GetArchiveBlockDecodedSize(const std::uint8_t* block, std::uint64_t blockBytes);
// Decodes a block into `destination` (`destinationSize` bytes, which the block's decoded size must equal); NULL
// only asks for the decoded size. -1 for a block that is cut short, overruns its decoded size or reaches back
// before the start of the output.
std::int64_t DecompressArchiveBlock(const std::uint8_t* block, std::uint64_t blockBytes, std::uint8_t* destination,
                                    std::uint64_t destinationSize);
