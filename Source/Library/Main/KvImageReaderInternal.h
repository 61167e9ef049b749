// Helpers shared by the image readers: exact reads from a stream and little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Library/Main/KvFile.h"

// Reads exactly n bytes (element size 1, so a short read is seen as short); true when all arrived.
inline bool ReadStreamExact(DataStream* stream, void* buffer, std::size_t n) {
  if (n == 0) return true;
  return stream->functions.Read(buffer, 1, n, stream->data) == n;
}

inline bool SeekStream(DataStream* stream, std::int64_t offset, int origin) {
  return stream->functions.Seek(stream->data, offset, origin) == 0;
}

inline std::int64_t TellStream(DataStream* stream) { return stream->functions.Tell(stream->data); }

// Bytes from the current position to the end, or -1 when the stream cannot tell; the position is kept.
inline std::int64_t BytesLeftInStream(DataStream* stream) {
  std::int64_t here = TellStream(stream);
  if (here < 0 || !SeekStream(stream, 0, 2)) return -1;
  std::int64_t end = TellStream(stream);
  if (!SeekStream(stream, here, 0) || end < here) return -1;
  return end - here;
}

inline std::uint16_t ReadU16LE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32LE(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t ReadI32LE(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadU32LE(p)); }
