// Unaligned loads and stores of 16- and 32-bit pixels, shared by the blit and raster kernels.
#pragma once

#include <cstring>

#include "Platform/KTypes.h"

inline K_DWORD LoadU16(const K_BYTE* p) {
  K_WORD v;
  std::memcpy(&v, p, 2);
  return v;
}
inline K_DWORD LoadU32(const K_BYTE* p) {
  K_DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreU16(K_BYTE* p, K_DWORD v) {
  const K_WORD w = static_cast<K_WORD>(v);
  std::memcpy(p, &w, 2);
}
inline void StoreU32(K_BYTE* p, K_DWORD v) { std::memcpy(p, &v, 4); }
