// The engine's file functions keep a current folder of their own: the fixtures point it at the test's folder.
#pragma once

#include <gtest/gtest.h>

#include "Library/Main/KvFile.h"
#include "Platform/Kernel/KFile.h"

// Installs the plain file functions and makes the test's folder their current folder. Call it under
// ASSERT_NO_FATAL_FAILURE: a failure here leaves the engine reading from some other folder.
inline void UseTestFolderForEngineFiles() {
  char cwd[K_MAX_PATH];
  ASSERT_NE(0u, K_GetCurrentDirectoryA(sizeof cwd, cwd));
  ASSERT_EQ(0, InstallFileFunctionTable(nullptr));
  ASSERT_EQ(0, ChangeDirectoryViaTable(cwd));
}
