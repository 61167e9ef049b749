// The run-time module table: names, reference counts, exports, ordinals and absent modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KKernelTest.h"

namespace {

// Every case starts with nothing absent, whatever the environment says; the environment case reads it again.
class KernelModule : public ::testing::Test {
 protected:
  void SetUp() override { K_TestApplyAbsentModulesText(""); }
  // Resetting after each case rereads KELVO_ABSENT_MODULES, as the environment case below shows
  // through its warnings, so later suites see the environment's list rather than this fixture's
  // empty one.
  void TearDown() override { K_TestResetAbsentModules(); }
};

// Module names are looked up regardless of case, while export names must match exactly; each load
// adds one reference and each free drops one.
TEST_F(KernelModule, NamesIgnoreCaseAndLoadsAreCounted) {
  // Zeroed so that the two loads below are the only ones counted, giving 2 after them.
  K_TestResetLoadLibraryCount();
  // The test compares against this starting count, not zero, because winmm may already be
  // referenced when the case begins.
  int before = K_TestGetModuleReferenceCount("winmm.dll");
  K_HMODULE a = K_LoadLibraryA("WINMM.DLL");
  K_HMODULE b = K_LoadLibraryA("winmm.dll");
  ASSERT_NE(nullptr, a);
  // Both spellings resolve to the same module entry, so the two handles are equal.
  EXPECT_EQ(a, b);
  EXPECT_EQ(2u, K_TestGetLoadLibraryCount());
  EXPECT_EQ(before + 2, K_TestGetModuleReferenceCount("Winmm.dll"));
  EXPECT_EQ(a, K_GetModuleHandleA("WinMM.dll"));
  auto getTime = reinterpret_cast<K_DWORD (*)()>(K_GetProcAddress(a, "timeGetTime"));
  ASSERT_NE(nullptr, getTime);
  // The address returned is exactly the layer's own K_timeGetTime function.
  EXPECT_EQ(reinterpret_cast<K_FARPROC>(K_timeGetTime), reinterpret_cast<K_FARPROC>(getTime));
  EXPECT_EQ(nullptr, K_GetProcAddress(a, "TIMEGETTIME")) << "export names keep their case";
  EXPECT_TRUE(K_FreeLibrary(a));
  EXPECT_TRUE(K_FreeLibrary(b));
  EXPECT_EQ(before, K_TestGetModuleReferenceCount("winmm.dll"));
  // These checks only hold when the two loads above were the only references; otherwise another
  // free would drop a reference held elsewhere.
  if (before == 0) {
    EXPECT_FALSE(K_FreeLibrary(a)) << "no reference left to drop";
    EXPECT_EQ(nullptr, K_GetModuleHandleA("winmm.dll"));
    EXPECT_EQ(nullptr, K_GetProcAddress(a, "timeGetTime")) << "an unloaded module exports nothing";
  }
}

TEST_F(KernelModule, NameWithoutExtensionMeansTheDll) {
  struct Case {
    const char* name;
    bool sameAsWinmm;
  };
  // Only a bare name is treated as name.dll. A trailing dot, a partial extension, a shorter name
  // or a doubled extension names no module at all.
  const Case cases[] = {{"winmm", true}, {"WINMM", true}, {"winmm.dll", true}, {"winmm.", false},
                        {"winmm.dl", false}, {"winm", false}, {"winmm.dll.dll", false}};
  K_HMODULE winmm = K_LoadLibraryA("winmm.dll");
  ASSERT_NE(nullptr, winmm);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_HMODULE module = K_LoadLibraryA(c.name);
    EXPECT_EQ(c.sameAsWinmm ? winmm : nullptr, module);
    // Each successful load adds a reference, so it is released at once, leaving only the reference
    // taken before the loop.
    if (module != nullptr) K_FreeLibrary(module);
  }
  // Even with a handle still open, marking winmm.dll absent refuses the bare name too, because the
  // absent list is matched against the resolved module.
  K_TestApplyAbsentModulesText("winmm.dll");
  EXPECT_EQ(nullptr, K_LoadLibraryA("winmm")) << "the absent list names the module, whatever the spelling";
  // Drops the reference taken before the loop; TearDown clears the absent list.
  K_FreeLibrary(winmm);
}

TEST_F(KernelModule, UnknownModulesOrdinalsAndMissingExportsFail) {
  // Cleared so that the error read afterwards can only come from the failed load.
  K_SetLastError(0);
  EXPECT_EQ(nullptr, K_LoadLibraryA("nosuch.dll"));
  EXPECT_EQ(K_ERROR_MOD_NOT_FOUND, K_GetLastError());
  // A null name is refused as well; its error code is not checked.
  EXPECT_EQ(nullptr, K_LoadLibraryA(nullptr));
  K_HMODULE ole = K_LoadLibraryA("ole32.dll");
  ASSERT_NE(nullptr, ole);
  // Ordinal 1, passed as a pointer-sized integer in place of a name, is not resolved and sets
  // ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(nullptr, K_GetProcAddress(ole, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(1))));
  EXPECT_EQ(K_ERROR_PROC_NOT_FOUND, K_GetLastError());
  EXPECT_EQ(nullptr, K_GetProcAddress(ole, "NoSuchExport"));
  EXPECT_NE(nullptr, K_GetProcAddress(ole, "CoCreateInstance"));
  int local;
  // The address of a stack variable is not a module handle the table issued, so both the export
  // lookup and the free through it fail.
  EXPECT_EQ(nullptr, K_GetProcAddress(reinterpret_cast<K_HMODULE>(&local), "CoCreateInstance"));
  EXPECT_FALSE(K_FreeLibrary(reinterpret_cast<K_HMODULE>(&local)));
  EXPECT_TRUE(K_FreeLibrary(ole));
}

TEST_F(KernelModule, ProgramInstanceAndResidentKernel32) {
  // A null name gives the program's own instance handle, which is the same on every call; it does
  // not export kernel32's functions.
  K_HMODULE instance = K_GetModuleHandleA(nullptr);
  EXPECT_NE(nullptr, instance);
  EXPECT_EQ(instance, K_GetModuleHandleA(nullptr));
  EXPECT_EQ(nullptr, K_GetProcAddress(instance, "GlobalMemoryStatusEx"));
  // Kernel32 is found without any LoadLibrary, and its name matches regardless of case.
  K_HMODULE kernel = K_GetModuleHandleA("Kernel32.dll");
  ASSERT_NE(nullptr, kernel) << "kernel32 is mapped into every process";
  EXPECT_NE(nullptr, K_GetProcAddress(kernel, "GlobalMemoryStatusEx"));
}

TEST_F(KernelModule, AbsentListTable) {
  struct Case {
    const char* name;
    const char* list;
    bool winmmLoads;
    bool timeGetTimeFound;
    bool timeBeginPeriodFound;
  };
  // Each list is applied fresh. Entries are split on ';' and trimmed, and empty entries are
  // skipped; "module" removes the whole module, while "module!export" removes only that export.
  // Unknown names, an empty side and a second '!' each change nothing, and a name without ".dll"
  // matches as it does on load.
  const Case cases[] = {
      {"empty", "", true, true, true},
      {"whole module, other case", "WinMM.DLL", false, false, false},
      {"one export", "winmm.dll!timeGetTime", true, false, true},
      {"with spaces and empty entries", " ; ;winmm.dll!timeBeginPeriod ;;", true, true, false},
      {"unknown names", "nosuch.dll;winmm.dll!nosuch", true, true, true},
      {"malformed", "!timeGetTime;winmm.dll!;winmm.dll!timeGetTime!x;!", true, true, true},
      {"two entries", "ole32.dll;winmm.dll!timeGetTime", true, false, true},
      {"names without extension", "winmm!timeBeginPeriod", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_TestApplyAbsentModulesText(c.list);
    K_HMODULE winmm = K_LoadLibraryA("winmm.dll");
    EXPECT_EQ(c.winmmLoads, winmm != nullptr);
    // With the whole module absent there is no handle to ask for exports.
    if (winmm == nullptr) continue;
    EXPECT_EQ(c.timeGetTimeFound, K_GetProcAddress(winmm, "timeGetTime") != nullptr);
    EXPECT_EQ(c.timeBeginPeriodFound, K_GetProcAddress(winmm, "timeBeginPeriod") != nullptr);
    K_FreeLibrary(winmm);
  }
}

TEST_F(KernelModule, TestCallMakesAModuleAbsentAndPresentAgain) {
  // The single-module setter works without the text list, and passing false brings the module
  // back.
  K_TestSetModuleAbsent("ole32.dll", true);
  EXPECT_EQ(nullptr, K_LoadLibraryA("ole32.dll"));
  K_TestSetModuleAbsent("ole32.dll", false);
  K_HMODULE ole = K_LoadLibraryA("ole32.dll");
  EXPECT_NE(nullptr, ole);
  K_FreeLibrary(ole);
}

// A name in KELVO_ABSENT_MODULES that the layer does not have gets one line on standard error; known names,
// with or without the ".dll", say nothing.
TEST_F(KernelModule, UnknownNamesInTheEnvironmentGetOneLineEach) {
  // The value is copied, because a later setenv may replace the storage getenv points to, and
  // restored below for later cases.
  const char* was = std::getenv("KELVO_ABSENT_MODULES");
  const std::string saved = was != nullptr ? was : "";
  // winmm.dll and D3D9 are known and stay silent, and winmm.dll!timeGetTime names an export of a
  // known module. nosuch.dll and ole32.dll!NoSuchExport are unknown, so each is reported on its
  // own line, in list order.
  setenv("KELVO_ABSENT_MODULES", "winmm.dll;nosuch.dll;ole32.dll!NoSuchExport;D3D9;winmm.dll!timeGetTime", 1);
  testing::internal::CaptureStderr();
  // Resetting rereads the environment, which is what prints the warnings, so stderr is captured
  // only around this call.
  K_TestResetAbsentModules();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, K_LoadLibraryA("winmm.dll"));
  // D3D9 without an extension made d3d9.dll absent, just as a bare name resolves on load.
  EXPECT_EQ(nullptr, K_LoadLibraryA("d3d9.dll"));
  // Restored before the captured text is compared; TearDown then rereads the restored value.
  if (was != nullptr)
    setenv("KELVO_ABSENT_MODULES", saved.c_str(), 1);
  else
    unsetenv("KELVO_ABSENT_MODULES");
  EXPECT_EQ(
      "KELVO_ABSENT_MODULES: the layer has no module \"nosuch.dll\"; nothing made absent\n"
      "KELVO_ABSENT_MODULES: the layer has no export \"ole32.dll!NoSuchExport\"; nothing made absent\n",
      said);
}

// Run by the CTest entry that sets KELVO_ABSENT_MODULES; skipped in the plain run.
TEST_F(KernelModule, EnvironmentListIsHonoured) {
  // The list's contents are not parsed here: the checks below assume the CTest entry makes
  // winmm.dll and ole32.dll!CoFreeUnusedLibraries absent while CoCreateInstance stays.
  const char* list = std::getenv("KELVO_ABSENT_MODULES");
  if (list == nullptr) GTEST_SKIP() << "KELVO_ABSENT_MODULES not set";
  // SetUp emptied the list, so it has to be reread from the environment here.
  K_TestResetAbsentModules();
  EXPECT_EQ(nullptr, K_LoadLibraryA("winmm.dll"));
  K_HMODULE ole = K_LoadLibraryA("ole32.dll");
  ASSERT_NE(nullptr, ole);
  EXPECT_EQ(nullptr, K_GetProcAddress(ole, "CoFreeUnusedLibraries"));
  EXPECT_NE(nullptr, K_GetProcAddress(ole, "CoCreateInstance"));
  K_FreeLibrary(ole);
}

}  // namespace
