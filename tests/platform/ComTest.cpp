// COM over the layer's class table: apartments per thread, creation, absent modules, task memory.
#include <gtest/gtest.h>

#include "Platform/Com/KCom.h"
#include "Platform/Com/KComTest.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// The count starts at 1 for the reference handed to the creator; the Release that brings it to 0
// deletes the object and returns 0, which the creation test expects.
struct Counted final : K_IUnknown {
  K_ULONG references = 1;
  K_HRESULT QueryInterface(const K_IID&, void**) override { return K_E_NOINTERFACE; }
  K_ULONG AddRef() override { return ++references; }
  K_ULONG Release() override {
    K_ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
};

// Reset in SetUp and before each case, so each case sees only its own factory calls.
int factoryCalls = 0;

K_HRESULT CreateCounted(K_IUnknown* outer, const K_IID& iid, void** object) {
  // The call is counted before any check, so a refused request still counts, as the factory
  // refuses case expects with its one call.
  ++factoryCalls;
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  if (!(iid == K_IID_IUnknown)) return K_E_NOINTERFACE;
  *object = static_cast<K_IUnknown*>(new Counted);
  return K_S_OK;
}

constexpr K_CLSID servedByWinmm = {0xC0FFEE01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_CLSID unregistered = {0xC0FFEE02, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr K_IID otherInterface = {0xC0FFEE03, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestApplyAbsentModulesText("");
    // The class is tied to the module name winmm.dll, which the cases then mark absent or leave
    // present.
    ASSERT_TRUE(K_TestRegisterComClass(servedByWinmm, "winmm.dll", CreateCounted));
    factoryCalls = 0;
  }
  void TearDown() override {
    K_TestUnregisterComClass(servedByWinmm);
    K_TestResetAbsentModules();
  }
};

TEST_F(ComTest, InitializationIsCountedPerThreadAndKeepsItsModel) {
  // Asking again for the same model succeeds with S_FALSE and counts, while asking for another
  // model fails and does not count: two uninitialise calls below are enough to start over with a
  // new model.
  ASSERT_EQ(K_S_OK, K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED));
  EXPECT_EQ(K_S_FALSE, K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED));
  EXPECT_EQ(K_RPC_E_CHANGED_MODE, K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED));
  // Another thread has its own apartment.
  struct Result {
    K_HRESULT hr = K_E_FAIL;
  } result;
  // The thread procedure is a captureless lambda that reports through the Result it is given, and
  // it is read only after the wait for the thread.
  K_HANDLE thread = K_CreateThread(
      nullptr, 0,
      [](void* p) -> K_DWORD {
        static_cast<Result*>(p)->hr = K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED);
        K_CoUninitialize();
        return 0;
      },
      &result, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  K_WaitForSingleObject(thread, K_INFINITE);
  K_CloseHandle(thread);
  EXPECT_EQ(K_S_OK, result.hr);
  K_CoUninitialize();
  K_CoUninitialize();
  EXPECT_EQ(K_S_OK, K_CoInitializeEx(nullptr, K_COINIT_MULTITHREADED)) << "fully uninitialised: a new model";
  K_CoUninitialize();
}

TEST_F(ComTest, CreationTable) {
  struct Case {
    const char* name;
    bool initialise;
    const char* absent;
    K_CLSID classId;
    K_IID iid;
    K_HRESULT expected;
    int calls;
  };
  const Case cases[] = {
      {"created", true, "", servedByWinmm, K_IID_IUnknown, K_S_OK, 1},
      {"not initialised", false, "", servedByWinmm, K_IID_IUnknown, K_CO_E_NOTINITIALIZED, 0},
      {"unknown class", true, "", unregistered, K_IID_IUnknown, K_REGDB_E_CLASSNOTREG, 0},
      {"module absent", true, "winmm.dll", servedByWinmm, K_IID_IUnknown, K_REGDB_E_CLASSNOTREG, 0},
      {"another module absent", true, "ole32.dll", servedByWinmm, K_IID_IUnknown, K_S_OK, 1},
      {"factory refuses", true, "", servedByWinmm, otherInterface, K_E_NOINTERFACE, 1},
  };
  // Each case sets its own absent modules and apartment and undoes the apartment at its end, so no
  // case depends on an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestApplyAbsentModulesText(c.absent);
    factoryCalls = 0;
    if (c.initialise) K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED);
    // The out pointer starts as a non-null value so that a failed creation can be seen to clear
    // it.
    void* object = reinterpret_cast<void*>(1);
    // With winmm.dll absent the class reports as not registered and the factory is never reached,
    // while an absent unrelated module changes nothing.
    EXPECT_EQ(c.expected, K_CoCreateInstance(c.classId, nullptr, K_CLSCTX_INPROC_SERVER, c.iid, &object));
    EXPECT_EQ(c.calls, factoryCalls);
    if (K_SUCCEEDED(c.expected)) {
      ASSERT_NE(nullptr, object);
      EXPECT_EQ(0u, static_cast<K_IUnknown*>(object)->Release());
    } else {
      EXPECT_EQ(nullptr, object) << "a failed creation clears the out pointer";
    }
    if (c.initialise) K_CoUninitialize();
  }
  K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED);
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(K_E_POINTER, K_CoCreateInstance(servedByWinmm, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, nullptr));
  K_CoUninitialize();
}

TEST_F(ComTest, TaskMemoryComesFromTheProcessHeap) {
  // The live heap block count goes up by one after the allocation and returns to its start after
  // the free, and freeing null leaves it unchanged.
  K_SIZE_T before = K_TestGetLiveHeapBlockCount();
  void* block = K_CoTaskMemAlloc(64);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(before + 1, K_TestGetLiveHeapBlockCount());
  K_CoTaskMemFree(block);
  K_CoTaskMemFree(nullptr);
  EXPECT_EQ(before, K_TestGetLiveHeapBlockCount());
  K_CoFreeUnusedLibraries();
}

}  // namespace
