// Every test process starts in a fresh folder under the system's temporary folder and removes it at exit.
// A forked child (death tests) shares the folder with its parent, so only the process that made it removes it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct TemporaryWorkingFolder {
  std::string path;
  pid_t owner = 0;

  TemporaryWorkingFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kelvo-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
      std::perror("kelvo test support: temporary folder");
      std::abort();
    }
    path = pattern;
    owner = getpid();
  }

  ~TemporaryWorkingFolder() {
    if (getpid() != owner || std::getenv("KELVO_KEEP_TEST_FOLDER") != nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TemporaryWorkingFolder folder;

}  // namespace
