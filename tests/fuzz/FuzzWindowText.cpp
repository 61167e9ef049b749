// Text from outside the program through the layer's window family: the other programs' clipboard text (UTF-8,
// possibly invalid) read back as CF_TEXT, and dropped files' paths read through DragQueryFileA with buffers of
// exactly the size it reports. Every text ends inside its block and every length is the one reported.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return KWindowTest_Reset("headless") ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in{data, size};
  const bool dropped = (in.TakeByte() & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(in.data), in.size);
  if (!dropped) {
    KWindowTest_SetOutsideClipboardText(text);
    FUZZ_CHECK(K_OpenClipboard(nullptr));
    K_HGLOBAL block = K_GetClipboardData(K_CF_TEXT);
    if (block != nullptr) {
      const K_SIZE_T capacity = K_GlobalSize(block);
      FUZZ_CHECK(capacity > 0 && capacity <= (1u << 20));
      FUZZ_CHECK(std::memchr(block, 0, capacity) != nullptr);
    }
    K_CloseClipboard();
    return 0;
  }
  // One path a line, as a drop of several files brings them.
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= text.size() && paths.size() < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    paths.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  K_HDROP drop = KWindowMakeDrop(paths, K_POINT{1, 2});
  if (drop == nullptr) return 0;
  const K_UINT count = K_DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  FUZZ_CHECK(count <= paths.size());
  for (K_UINT i = 0; i < count; ++i) {
    const K_UINT length = K_DragQueryFileA(drop, i, nullptr, 0);
    std::vector<char> name(length + 1, 'x');
    FUZZ_CHECK(K_DragQueryFileA(drop, i, name.data(), length + 1) == length);
    FUZZ_CHECK(std::strlen(name.data()) == length);
    // A buffer one byte short gets a shorter, still ended name.
    if (length > 0) {
      std::vector<char> shorter(length, 'x');
      FUZZ_CHECK(K_DragQueryFileA(drop, i, shorter.data(), length) < length);
      FUZZ_CHECK(std::memchr(shorter.data(), 0, length) != nullptr);
    }
  }
  K_DragFinish(drop);
  return 0;
}
