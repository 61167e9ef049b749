// DirectDraw 7 over the COM class table, its vertical-blank wait on the 60 Hz blank clock, and the exports of
// d3d9.dll that give no Direct3D object.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Com/KCom.h"
#include "Platform/Graphics/KDirect3D9.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "Platform/Graphics/KDirectDraw.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

K_LONGLONG Counter() {
  K_LARGE_INTEGER c;
  K_QueryPerformanceCounter(&c);
  return c.QuadPart;
}

class DisplayBlankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K_TestApplyAbsentModulesText("");
    K_TestInstallClock();
    ASSERT_EQ(K_S_OK, K_CoInitializeEx(nullptr, K_COINIT_APARTMENTTHREADED));
  }
  void TearDown() override {
    if (draw != nullptr) draw->Release();
    K_CoUninitialize();
    K_TestRemoveClock();
    K_TestResetAbsentModules();
  }
  K_HRESULT Create() {
    return K_CoCreateInstance(K_CLSID_DirectDraw7, nullptr, K_CLSCTX_ALL, K_IID_IDirectDraw7,
                              reinterpret_cast<void**>(&draw));
  }
  K_IDirectDraw7* draw = nullptr;
};

TEST_F(DisplayBlankTest, ObjectInitializesOnceAndServesTheNormalLevel) {
  ASSERT_EQ(K_S_OK, Create());
  ASSERT_NE(nullptr, draw);
  // Nothing works before Initialize.
  EXPECT_EQ(K_DDERR_NOTINITIALIZED, draw->SetCooperativeLevel(nullptr, K_DDSCL_NORMAL));
  EXPECT_EQ(K_DDERR_NOTINITIALIZED, draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr));
  const K_GUID someDriver = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(K_DDERR_INVALIDPARAMS, draw->Initialize(&someDriver));
  EXPECT_EQ(K_S_OK, draw->Initialize(nullptr));
  EXPECT_EQ(K_DDERR_ALREADYINITIALIZED, draw->Initialize(nullptr));
  EXPECT_EQ(K_S_OK, draw->SetCooperativeLevel(nullptr, K_DDSCL_NORMAL | K_DDSCL_FPUPRESERVE));
  EXPECT_EQ(K_DDERR_INVALIDPARAMS, draw->SetCooperativeLevel(nullptr, 0));
  EXPECT_EQ(K_DDERR_UNSUPPORTED, draw->WaitForVerticalBlank(4, nullptr));

  // The interface reference counts; IUnknown gives the same object.
  void* unknown = nullptr;
  ASSERT_EQ(K_S_OK, draw->QueryInterface(K_IID_IUnknown, &unknown));
  EXPECT_EQ(static_cast<void*>(static_cast<K_IUnknown*>(draw)), unknown);
  EXPECT_EQ(1u, static_cast<K_IUnknown*>(unknown)->Release());
  const K_IID other = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  EXPECT_EQ(K_E_NOINTERFACE, draw->QueryInterface(other, &unknown));
  EXPECT_EQ(nullptr, unknown);
}

TEST_F(DisplayBlankTest, ClassGoesWithItsModule) {
  K_TestApplyAbsentModulesText("ddraw.dll");
  EXPECT_EQ(K_REGDB_E_CLASSNOTREG, Create());
  EXPECT_EQ(nullptr, draw);
  K_TestApplyAbsentModulesText("");
  // No aggregation.
  K_IUnknown* outer = reinterpret_cast<K_IUnknown*>(this);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(K_CLASS_E_NOAGGREGATION,
            K_CoCreateInstance(K_CLSID_DirectDraw7, outer, K_CLSCTX_ALL, K_IID_IDirectDraw7, &object));
  EXPECT_EQ(nullptr, object);
}

TEST_F(DisplayBlankTest, WaitAdvancesTheSettableClockToTheNextBlank) {
  ASSERT_EQ(K_S_OK, Create());
  ASSERT_EQ(K_S_OK, draw->Initialize(nullptr));
  // The counter runs at 10 MHz: blank k lies at k x 10,000,000 / 60 counts, rounded up.
  struct Case {
    K_LONGLONG start, expected;
  } cases[] = {
      {0, 166667},            // from 0 the first blank after now is blank 1
      {166666, 166667},       // just before blank 1
      {166667, 333334},       // on blank 1: the next one
      {10000000, 10166667},   // exactly one second: blank 60, then 61
      {9999999, 10000000},    // blank 60 lies exactly on a count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    K_TestSetPerformanceCounter(c.start);
    ASSERT_EQ(K_S_OK, draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr));
    EXPECT_EQ(c.expected, Counter());
  }

  // Sixty waits from zero take exactly one second on both clocks.
  K_TestSetPerformanceCounter(0);
  K_TestSetClockMilliseconds(0);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(K_S_OK, draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr));
  EXPECT_EQ(10000000, Counter());
  EXPECT_EQ(1000u, K_timeGetTime());
}

TEST_F(DisplayBlankTest, AnotherThreadLeavesTheSettableClockAlone) {
  ASSERT_EQ(K_S_OK, Create());
  ASSERT_EQ(K_S_OK, draw->Initialize(nullptr));
  K_TestSetPerformanceCounter(166660);  // 0.7 ms of real time before blank 1
  K_HRESULT result = K_E_FAIL;
  std::thread other([&] { result = draw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr); });
  other.join();
  EXPECT_EQ(K_S_OK, result);
  EXPECT_EQ(166660, Counter());
}

TEST_F(DisplayBlankTest, Direct3DLibraryGivesNoObject) {
  K_HMODULE d3d9 = K_LoadLibraryA("D3D9.DLL");
  ASSERT_NE(nullptr, d3d9);
  using Create9 = K_IDirect3D9* (*)(K_UINT);
  using Create9Ex = K_HRESULT (*)(K_UINT, K_IDirect3D9Ex**);
  auto create9 = reinterpret_cast<Create9>(K_GetProcAddress(d3d9, "Direct3DCreate9"));
  auto create9Ex = reinterpret_cast<Create9Ex>(K_GetProcAddress(d3d9, "Direct3DCreate9Ex"));
  ASSERT_NE(nullptr, create9);
  // The profile `none` gives no object, and only the profile `ex` exports the extended creation.
  K_TestD3D9SetProfile(K_D3D9Profile::None);
  EXPECT_EQ(nullptr, create9Ex);
  EXPECT_EQ(nullptr, create9(K_D3D_SDK_VERSION));
  K_IDirect3D9Ex* ex = reinterpret_cast<K_IDirect3D9Ex*>(1);
  EXPECT_TRUE(K_FAILED(K_Direct3DCreate9Ex(K_D3D_SDK_VERSION, &ex)));
  EXPECT_EQ(nullptr, ex);
  EXPECT_TRUE(K_FreeLibrary(d3d9));
  K_TestD3D9Reset();

  K_TestApplyAbsentModulesText("d3d9.dll");
  EXPECT_EQ(nullptr, K_LoadLibraryA("d3d9.dll"));
}

}  // namespace
