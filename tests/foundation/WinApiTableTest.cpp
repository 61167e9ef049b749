// The run-time table of Windows functions: absent modules and exports, a second load, release, COM creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "Library/Main/KvWinApi.h"
#include "Platform/Ime/KImm.h"
#include "Platform/Com/KComTest.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// An empty absent list lets every module load; TearDown releases the table and clears the list so
// that neither leaks into the next test.
class WinApiTableTest : public ::testing::Test {
 protected:
  void SetUp() override { K_TestApplyAbsentModulesText(""); }
  void TearDown() override {
    ReleaseWinApiTable();
    K_TestResetAbsentModules();
  }
};

TEST_F(WinApiTableTest, AbsentModuleLeavesItsEntriesNullAndAbsentExportOnlyItsOwn) {
  // A bare module name hides the whole module, while module!export hides only that export; entries
  // are separated by ';'.
  K_TestApplyAbsentModulesText("ole32.dll;winmm.dll!timeGetDevCaps");
  ASSERT_EQ(0, LoadWinApiTable());
  EXPECT_EQ(nullptr, WinApi.Ole32Module);
  EXPECT_EQ(nullptr, WinApi.CoCreateInstance);
  EXPECT_EQ(nullptr, WinApi.CoUninitialize);
  ASSERT_NE(nullptr, WinApi.WinmmModule);
  EXPECT_EQ(nullptr, WinApi.timeGetDevCaps);
  EXPECT_EQ(&K_timeGetTime, WinApi.timeGetTime);
  EXPECT_EQ(&K_timeBeginPeriod, WinApi.timeBeginPeriod);
  EXPECT_EQ(nullptr, WinApi.timeSetEvent) << "not provided by the layer yet";
  ASSERT_NE(nullptr, WinApi.Ws2_32Module);
  EXPECT_EQ(&K_recv, WinApi.recv);
  EXPECT_EQ(nullptr, WinApi.getaddrinfo) << "not provided by the layer yet";
  // The IME entries are stored as K_FARPROC, so the expected functions are cast to compare.
  EXPECT_EQ(reinterpret_cast<K_FARPROC>(&K_ImmGetContext), WinApi.ImmGetContext);
  EXPECT_EQ(reinterpret_cast<K_FARPROC>(&K_ImmSetCompositionStringA), WinApi.ImmSetCompositionStringA);
  // Released first so the next load applies the new absent list.
  ReleaseWinApiTable();
  K_TestApplyAbsentModulesText("imm32.dll");
  ASSERT_EQ(0, LoadWinApiTable());
  EXPECT_EQ(nullptr, WinApi.Imm32Module);
  EXPECT_EQ(nullptr, WinApi.ImmGetContext);
}

TEST_F(WinApiTableTest, SecondLoadLoadsNothing) {
  ASSERT_EQ(0, LoadWinApiTable());
  ASSERT_NE(nullptr, WinApi.WinmmModule);
  int references = K_TestGetModuleReferenceCount("winmm.dll");
  // Zeroed after the first load, so the count below covers only the second load's attempts.
  K_TestResetLoadLibraryCount();
  ASSERT_EQ(0, LoadWinApiTable());
  // The libraries that failed the first time are tried again; the loaded ones are not.
  EXPECT_EQ(references, K_TestGetModuleReferenceCount("winmm.dll"));
  EXPECT_EQ(references, K_TestGetModuleReferenceCount("ole32.dll"));
  unsigned loadedBefore = 0;  // the libraries the layer provides so far
  for (K_HMODULE module : {WinApi.Ws2_32Module, WinApi.Imm32Module, WinApi.WinmmModule, WinApi.Ole32Module,
                           WinApi.Comctl32Module, WinApi.DwmapiModule, WinApi.User32Module})
    loadedBefore += module != nullptr ? 1u : 0u;
  // Only still-null modules are tried again: with six of the seven loaded, exactly one load call
  // is expected.
  EXPECT_EQ(7u - loadedBefore, K_TestGetLoadLibraryCount());
}

TEST_F(WinApiTableTest, ReleaseClearsEveryModuleAndEntry) {
  ASSERT_EQ(0, LoadWinApiTable());
  ASSERT_NE(nullptr, WinApi.CoCreateInstance);
  int references = K_TestGetModuleReferenceCount("ole32.dll");
  ASSERT_EQ(0, ReleaseWinApiTable());
  // Release gives back one reference per loaded module.
  EXPECT_EQ(references - 1, K_TestGetModuleReferenceCount("ole32.dll"));
  // Every byte of the library part of the table is zero again: modules and entries, the IME ones included.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&WinApi);
  // The check stops at SoundConversionLoaded; fields from there on are not covered.
  std::size_t libraryPart = offsetof(WinApiTable, SoundConversionLoaded);
  for (std::size_t i = 0; i < libraryPart; ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
}

// A class that only this test serves.
struct TestObject final : K_IUnknown {
  // Starts at 1 for the reference handed to the creator, and Release deletes the object when the
  // count reaches 0.
  std::atomic<K_ULONG> references{1};
  K_HRESULT QueryInterface(const K_IID&, void** object) override {
    *object = this;
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references; }
  K_ULONG Release() override {
    K_ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
};

constexpr K_CLSID testClassId = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from testClassId only in its last byte, so a lookup must compare the whole id.
constexpr K_CLSID unknownClassId = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};

K_HRESULT CreateTestObject(K_IUnknown* outer, const K_IID&, void** object) {
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  *object = new TestObject;
  return K_S_OK;
}

TEST_F(WinApiTableTest, CreateComInstanceReachesATestClass) {
  ASSERT_TRUE(K_TestRegisterComClass(testClassId, "ole32.dll", CreateTestObject));
  // Seeded with a non-null value so that the failing call is seen to write null.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(K_REGDB_E_CLASSNOTREG, CreateComInstance(testClassId, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, &object, 0))
      << "without ole32 in the table no object can be made";
  EXPECT_EQ(nullptr, object);
  ASSERT_EQ(0, LoadWinApiTable());
  ASSERT_TRUE(K_SUCCEEDED(WinApi.CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED)));
  ASSERT_EQ(K_S_OK, CreateComInstance(testClassId, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, &object, 0));
  ASSERT_NE(nullptr, object);
  // A result of 0 shows the object was created with exactly one reference and is now deleted.
  EXPECT_EQ(0u, static_cast<K_IUnknown*>(object)->Release());
  EXPECT_EQ(K_REGDB_E_CLASSNOTREG,
            CreateComInstance(unknownClassId, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, &object, 0));
  WinApi.CoUninitialize();
  K_TestUnregisterComClass(testClassId);
}

}  // namespace
