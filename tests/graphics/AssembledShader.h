// Shader assembly text turned into the bytecode the engine's shader calls take, for device tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/shaderasm/KShaderAsm.h"

inline std::vector<std::uint8_t> Assemble(const char* source) {
  std::vector<std::uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(KShaderAssemble(source, "test.asm", &tokens, &error)) << error;
  std::vector<std::uint8_t> bytes(tokens.size() * 4);
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return bytes;
}
