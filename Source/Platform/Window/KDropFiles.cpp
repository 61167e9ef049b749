// Dropped files: the HDROP that WM_DROPFILES carries, and DragQueryFileA over it.
//
// Names arrive as Linux paths in UTF-8 and are handed out as Windows paths on drive C: in code page 932; a name
// that cannot be converted whole is left out, so a program never opens a file under a mangled name.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cstring>

#include "Platform/Window/KWindow.h"
#include "Platform/Window/KWindowInternal.h"

namespace {

struct DropRecord {
  std::vector<std::string> names;  // code page 932, Windows paths
  K_POINT point;
};

struct DropState {
  std::mutex lock;
  std::set<DropRecord*> live;
};

DropState& Drops() {
  static DropState* state = new DropState;
  return *state;
}

std::string ToWindowsPath(const std::string& linuxPath) {
  std::string path = linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return !linuxPath.empty() && linuxPath[0] == '/' ? "C:" + path : path;
}

}  // namespace

K_HDROP KWindowMakeDrop(const std::vector<std::string>& linuxPaths, K_POINT point) {
  auto* drop = new DropRecord{{}, point};
  for (const std::string& path : linuxPaths) {
    bool complete = true;
    std::string name = KWindowUtf8ToCp932(ToWindowsPath(path), &complete);
    if (!complete || name.empty() || name.find('\0') != std::string::npos) continue;
    drop->names.push_back(std::move(name));
  }
  DropState& d = Drops();
  std::lock_guard<std::mutex> guard(d.lock);
  d.live.insert(drop);
  return reinterpret_cast<K_HDROP>(drop);
}

K_UINT K_DragQueryFileA(K_HDROP handle, K_UINT index, char* buffer, K_UINT size) {
  DropState& d = Drops();
  std::lock_guard<std::mutex> guard(d.lock);
  auto* drop = reinterpret_cast<DropRecord*>(handle);
  if (d.live.count(drop) == 0) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<K_UINT>(drop->names.size());
  if (index >= drop->names.size()) return 0;
  const std::string& name = drop->names[index];
  if (buffer == nullptr) return static_cast<K_UINT>(name.size());
  if (size == 0) return 0;
  std::size_t n = std::min<std::size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<K_UINT>(n);
}

void K_DragFinish(K_HDROP handle) {
  auto* drop = reinterpret_cast<DropRecord*>(handle);
  {
    DropState& d = Drops();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.live.erase(drop) == 0) return;
  }
  delete drop;
}
