// Debugger output: dropped unless captured; captured texts accumulate in order until cleared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

TEST(KernelDebugOutput, CaptureKeepsTextsInOrderUntilCleared) {
  K_TestClearDebugOutput();
  K_OutputDebugStringA("dropped\n");
  K_TestCaptureDebugOutput(true);
  K_OutputDebugStringA("first ");
  K_OutputDebugStringA(nullptr);
  K_OutputDebugStringA("second\n");
  EXPECT_EQ("first second\n", K_TestReadDebugOutput());
  K_TestClearDebugOutput();
  EXPECT_EQ("", K_TestReadDebugOutput());
  K_TestCaptureDebugOutput(false);
  K_OutputDebugStringA("dropped again");
  EXPECT_EQ("", K_TestReadDebugOutput());
}

// Run by the CTest entry that sets KELVO_DEBUG_OUTPUT=stderr; skipped in the plain run. Texts go to standard
// error in UTF-8 whether or not a test captures them; texts that are not code page 932 go as they are.
TEST(KernelDebugOutput, StandardErrorGetsTheTextsInUtf8) {
  const char* where = std::getenv("KELVO_DEBUG_OUTPUT");
  if (where == nullptr || std::string(where) != "stderr") GTEST_SKIP() << "KELVO_DEBUG_OUTPUT is not stderr";
  testing::internal::CaptureStderr();
  K_OutputDebugStringA("12:\t");
  K_OutputDebugStringA("\x83\x65\x83\x58\x83\x67\r\n");  // "テスト" in code page 932
  K_OutputDebugStringA("\x83");                            // a lead byte alone
  EXPECT_EQ("12:\t\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\r\n\x83", testing::internal::GetCapturedStderr());
}
