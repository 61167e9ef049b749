// Files the file tests put on the disk, inside the test process's own working folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/WholeFile.h"

namespace filetest {

// Writes the bytes to path, making its folders first.
inline void WriteDiskFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size())) << path;
}

}  // namespace filetest
