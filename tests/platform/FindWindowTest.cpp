// FindWindowA: the process's own windows, and another process's windows through their class markers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "WindowTestSupport.h"

using namespace windowtest;

namespace {

// Turns class sharing off before the fixture's own teardown, undoing the setting that some tests
// turn on.
class FindWindowTest : public WindowFixture {
 protected:
  void TearDown() override {
    KWindowTest_ShareWindowClasses(false);
    WindowFixture::TearDown();
  }
};

TEST_F(FindWindowTest, FindsOwnWindowsByClassIgnoringCaseAndByTitle) {
  // The cases expect this window to carry the class RecordingClass and the title test.
  K_HWND w = Create();
  struct Case {
    const char* name;
    const char* className;
    const char* title;
    bool found;
  };
  const Case cases[] = {
      {"class", "RecordingClass", nullptr, true},    {"class in other case", "recordingclass", nullptr, true},
      {"class and title", "RecordingClass", "test", true}, {"wrong title", "RecordingClass", "other", false},
      {"title alone", nullptr, "test", true},        {"unknown class", "NoSuchClass", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a not-found case no other window may answer either, which the next check adds by
    // requiring null.
    EXPECT_EQ(K_FindWindowA(c.className, c.title) == w, c.found);
    if (!c.found) {
      EXPECT_EQ(K_FindWindowA(c.className, c.title), nullptr);
    }
  }
  K_DestroyWindow(w);
  // Once the window is destroyed, its class no longer finds anything.
  EXPECT_EQ(K_FindWindowA("RecordingClass", nullptr), nullptr);
}

// A child process holds a window of a class only it registered; this process finds it while it exists.
TEST_F(FindWindowTest, SeesAnotherProcesssWindowWhileItExists) {
  // The process id in the name keeps concurrent runs of this test from seeing each other's class.
  std::string className = "CrossProcess-" + std::to_string(getpid());
  // ready carries the child's one-byte status to the parent; release keeps the child, and so its
  // window, alive until the parent has looked.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child turns sharing on itself, so that a marker for its class is visible to other
    // processes.
    KWindowTest_ShareWindowClasses(true);
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = K_DefWindowProcA;
    wc.lpszClassName = className.c_str();
    // y only if both the registration and the window creation succeeded.
    char status = K_RegisterClassExA(&wc) != 0 &&
                          K_CreateWindowExA(0, className.c_str(), "", K_WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                            nullptr, nullptr) != nullptr
                      ? 'y'
                      : 'n';
    (void)!write(ready[1], &status, 1);
    char go;
    (void)!read(release[0], &go, 1);
    // _exit skips the exit handlers that the child inherited through the fork.
    _exit(0);  // the marker goes with the process
  }
  char status = 0;
  // Blocks until the child has made its window or given up.
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  KWindowTest_ShareWindowClasses(false);
  EXPECT_EQ(K_FindWindowA(className.c_str(), nullptr), nullptr) << "sharing off: other processes stay unseen";
  KWindowTest_ShareWindowClasses(true);
  K_HWND found = K_FindWindowA(className.c_str(), nullptr);
  EXPECT_NE(found, nullptr);
  EXPECT_FALSE(K_IsWindow(found)) << "another process's window is not one of ours";
  std::string upper = className;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(K_FindWindowA(upper.c_str(), nullptr), nullptr);
  // A name one character longer does not match, so the lookup is by the whole name and not by
  // prefix.
  EXPECT_EQ(K_FindWindowA((className + "x").c_str(), nullptr), nullptr);

  char go = 'g';
  ASSERT_EQ(write(release[1], &go, 1), 1);
  int exitStatus = 0;
  // Waiting for the child to end before the last lookup makes sure its marker is gone, not merely
  // about to go.
  ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
  EXPECT_EQ(K_FindWindowA(className.c_str(), nullptr), nullptr);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(FindWindowTest, OwnMarkerIsHeldWhileAWindowOfTheClassExists) {
  KWindowTest_ShareWindowClasses(true);
  // A class name of this process alone, so that a copy of this test running elsewhere cannot answer.
  std::string className = "Marker-" + std::to_string(getpid());
  K_WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = K_DefWindowProcA;
  wc.lpszClassName = className.c_str();
  ASSERT_NE(K_RegisterClassExA(&wc), 0);
  auto create = [&] {
    return K_CreateWindowExA(0, className.c_str(), "", K_WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
  };
  K_HWND a = create();
  K_HWND b = create();
  // a is gone, but b still uses the class.
  K_DestroyWindow(a);
  // The marker stays while b exists: a forked child sees it.
  auto childSees = [&className] {
    pid_t child = fork();
    if (child == 0) {
      KWindowTest_Reset("headless");
      KWindowTest_ShareWindowClasses(true);
      _exit(K_FindWindowA(className.c_str(), nullptr) != nullptr ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Any other exit, a crash included, counts as not seen.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
  };
  EXPECT_TRUE(childSees());
  K_DestroyWindow(b);
  // With the last window of the class destroyed, the marker is released.
  EXPECT_FALSE(childSees());
}

}  // namespace
