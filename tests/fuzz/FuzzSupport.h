// Shared by the fuzz targets: a bounded reader over the input, the check that fails a run (a crash that
// libFuzzer reports with the input), and the engine allocator's block count that every input must leave as it
// found it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Library/Main/KvFile.h"
#include "Library/Main/KvMemory.h"

// Ends the run with a message: libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// Takes option bytes from the front of the input; 0 once it is used up.
struct FuzzInput {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t TakeByte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t TakeU32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(TakeByte()) << (8 * i);
    return v;
  }
};

// A DataStream over memory, closed with the scope.
struct FuzzMemoryStream {
  MemoryStream* memory;
  DataStream stream;
  FuzzMemoryStream(const void* data, std::size_t size)
      : memory(CreateMemoryStream(data, static_cast<int>(size))) {
    stream.functions = *GetMemoryStreamFunctions();
    stream.data = memory;
  }
  ~FuzzMemoryStream() {
    if (memory != nullptr) CloseMemoryStream(memory);
  }
  FuzzMemoryStream(const FuzzMemoryStream&) = delete;
  FuzzMemoryStream& operator=(const FuzzMemoryStream&) = delete;
};

// The engine's live blocks before an input and the check that the input left none behind.
struct FuzzBlockCheck {
  int before = GetAllocatedBlockCount();
  ~FuzzBlockCheck() { FUZZ_CHECK(GetAllocatedBlockCount() == before); }
};
