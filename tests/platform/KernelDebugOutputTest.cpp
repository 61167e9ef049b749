// Debugger output: dropped unless captured; captured texts accumulate in order until cleared.
#include <gtest/gtest.h>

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
