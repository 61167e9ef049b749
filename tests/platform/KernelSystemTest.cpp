// System information, memory status, the version and the end of the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

TEST(KernelSystem, ProcessorCountIsRealUnlessOverridden) {
  K_SYSTEM_INFO info;
  K_GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_LE(info.dwNumberOfProcessors, std::thread::hardware_concurrency());
  // A forced count of 1 also narrows the active mask to a single bit, value 1; passing 0 removes
  // the override and the real count returns.
  K_TestSetProcessorCount(1);
  K_GetSystemInfo(&info);
  EXPECT_EQ(1u, info.dwNumberOfProcessors);
  EXPECT_EQ(1u, info.dwActiveProcessorMask);
  K_TestSetProcessorCount(0);
  K_SYSTEM_INFO restored;
  K_GetSystemInfo(&restored);
  EXPECT_GE(restored.dwNumberOfProcessors, 1u);
  EXPECT_NE(0u, restored.dwPageSize);
}

TEST(KernelSystem, MemoryStatusChecksTheSizeAndCapsTheNarrowForm) {
  K_MEMORYSTATUSEX wide;
  std::memset(&wide, 0, sizeof wide);
  // Only the exact structure size is accepted. One byte short, one byte over, zero and 32 each
  // fail with ERROR_INVALID_PARAMETER.
  const K_DWORD badSizes[] = {0, sizeof wide - 1, sizeof wide + 1, 32};
  for (K_DWORD size : badSizes) {
    SCOPED_TRACE(size);
    wide.dwLength = size;
    K_SetLastError(0);
    EXPECT_FALSE(K_GlobalMemoryStatusEx(&wide));
    EXPECT_EQ(K_ERROR_INVALID_PARAMETER, K_GetLastError());
    EXPECT_EQ(0u, wide.ullTotalPhys) << "nothing written on failure";
  }
  wide.dwLength = sizeof wide;
  ASSERT_TRUE(K_GlobalMemoryStatusEx(&wide));
  EXPECT_GT(wide.ullTotalPhys, 0u);
  EXPECT_LE(wide.ullAvailPhys, wide.ullTotalPhys);
  EXPECT_LE(wide.dwMemoryLoad, 100u);
  K_MEMORYSTATUS narrow;
  K_GlobalMemoryStatus(&narrow);
  EXPECT_EQ(sizeof narrow, narrow.dwLength);
  // The narrow form has 32-bit fields, so a total above 0xFFFFFFFF is clamped to 0xFFFFFFFF, as
  // with 16 GiB; smaller totals pass unchanged.
  K_ULONGLONG cap = 0xFFFFFFFFULL;
  EXPECT_EQ(wide.ullTotalPhys > cap ? cap : wide.ullTotalPhys, narrow.dwTotalPhys);
}

TEST(KernelSystem, VersionIsWindows7ServicePack1AndChecksTheSize) {
  K_OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  // A size 8 bytes too large is refused and nothing is filled, so the major version stays at the 0
  // set by memset.
  info.dwOSVersionInfoSize = sizeof info + 8;
  EXPECT_FALSE(K_GetVersionExA(&info));
  EXPECT_EQ(0u, info.dwMajorVersion);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(K_GetVersionExA(&info));
  EXPECT_EQ(6u, info.dwMajorVersion);
  EXPECT_EQ(1u, info.dwMinorVersion);
  EXPECT_EQ(7601u, info.dwBuildNumber);
  EXPECT_EQ(K_VER_PLATFORM_WIN32_NT, info.dwPlatformId);
  EXPECT_STREQ("Service Pack 1", info.szCSDVersion);
}

// The death test runs the block in a child process, so the atexit registration never reaches this
// process; "^$" requires that the child wrote nothing to stderr.
TEST(KernelSystemDeathTest, ExitProcessEndsAtOnceWithItsCode) {
  // Nothing after the call runs: no output, no exit handlers.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran", stderr); });
        K_ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
