// Class markers: how FindWindowA sees the windows of the user's other processes.
//
// While a process has a top-level window of a class, it holds a datagram socket bound to an abstract Unix name
// made from the user id and a hash of the class name (lower-cased; the name itself never appears, so no outside
// text shapes the socket's name). Another process finds the window by connecting to that name. On the headless
// backend markers are made only when a test turns sharing on, so that parallel tests do not see each other.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Window/KWindowInternal.h"
#include "Platform/Window/KWindowTest.h"

namespace {

struct Marker {
  int socket = -1;
  int windows = 0;
};

struct MarkerState {
  std::mutex lock;
  std::optional<bool> shareOverride;
  std::map<std::string, Marker> markers;
};

MarkerState& Markers() {
  static MarkerState* state = new MarkerState;
  return *state;
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// 64-bit FNV-1a of the lower-cased class name.
std::uint64_t HashClassName(const std::string& lower) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : lower) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

socklen_t MarkerAddress(const std::string& lower, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  char name[64];
  int n = std::snprintf(name, sizeof name, "kelvo-window-%u-%016llx", static_cast<unsigned>(getuid()),
                        static_cast<unsigned long long>(HashClassName(lower)));
  std::memcpy(address->sun_path + 1, name, static_cast<std::size_t>(n));  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
}

bool SharingOn(MarkerState& s) {
  if (s.shareOverride) return *s.shareOverride;
  const KWindowBackend* backend = KWindowCurrentBackend();
  return backend != nullptr && std::strcmp(backend->name, "sdl") == 0;
}

}  // namespace

void KWindowClassMarkerAcquire(const std::string& className) {
  MarkerState& s = Markers();
  std::lock_guard<std::mutex> guard(s.lock);
  std::string lower = LowerAscii(className);
  Marker& marker = s.markers[lower];
  ++marker.windows;
  if (marker.socket >= 0 || !SharingOn(s)) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address;
  socklen_t length = MarkerAddress(lower, &address);
  // When another process holds the name already, this one is found through it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return;
  }
  marker.socket = fd;
}

void KWindowClassMarkerRelease(const std::string& className) {
  MarkerState& s = Markers();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.markers.find(LowerAscii(className));
  if (it == s.markers.end()) return;
  if (--it->second.windows > 0) return;
  if (it->second.socket >= 0) close(it->second.socket);
  s.markers.erase(it);
}

bool KWindowClassMarkerExists(const std::string& className) {
  MarkerState& s = Markers();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!SharingOn(s)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  socklen_t length = MarkerAddress(LowerAscii(className), &address);
  bool found = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  return found;
}

void KWindowTest_ShareWindowClasses(bool on) {
  MarkerState& s = Markers();
  std::lock_guard<std::mutex> guard(s.lock);
  s.shareOverride = on;
}
