// The layer's main(): records the main thread, joins the arguments with spaces and returns WinMain's result.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawn so the probe runs with this process's environment.
extern char** environ;

namespace {

TEST(ProcessMain, CommandLineAndExitStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string commandLine;
    int status;
  };
  // An empty argument still gets its joining space, so {"3", "", "x"} becomes "3  x", and the
  // probe's atoi stops at the first space, giving status 3.
  const Case cases[] = {
      {{}, "", 0},
      {{"7"}, "7", 7},
      {{"42", "alpha", "beta gamma"}, "42 alpha beta gamma", 42},
      {{"3", "", "x"}, "3  x", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // Removed first so that a probe failing before it writes leaves no file, rather than the
    // previous case's line.
    std::remove("commandline.txt");
    std::vector<char*> argv;
    std::string program = PLATFORM_MAIN_PROBE;
    argv.push_back(program.data());
    // A mutable copy: argv needs non-const char pointers that live until posix_spawn returns,
    // ended by nullptr.
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child;
    ASSERT_EQ(0, posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // The probe returns 101 to 104 when main() set it up wrongly, so those show here as a status
    // mismatch.
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    std::ifstream file("commandline.txt", std::ios::binary);
    std::stringstream written;
    written << file.rdbuf();
    EXPECT_EQ(c.commandLine, written.str());
  }
}

}  // namespace
