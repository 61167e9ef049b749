// Shared by the WinSock and network tests: loopback peers made of plain POSIX sockets (every wait of theirs has a
// limit), readable notifications, and waits on the layer's notifier that fail instead of hanging.
#pragma once

#include <ostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/WinSock/KWinSock.h"
#include "Platform/WinSock/KWinSockTest.h"
#include "Platform/Window/KWindow.h"

namespace nettest {

constexpr unsigned kLimitMs = 60000;  // the limit of every wait: reached only when something is broken, also on a
                                      // loaded machine under ThreadSanitizer
constexpr K_UINT kSocketMessage = 1285;

// A notification as the window received it.
struct Note {
  K_SOCKET socket;
  int event;
  int error;
  bool operator==(const Note& other) const {
    return socket == other.socket && event == other.event && error == other.error;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Note& note) {
  return out << "{socket " << note.socket << ", event " << note.event << ", error " << note.error << "}";
}

// Whether ::1 can be bound here (containers without IPv6 cannot).
inline bool HaveIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A WinSock loopback address with the given port (host order).
inline K_SOCKADDR_IN6 LoopbackAddress(int family, int port) {
  K_SOCKADDR_IN6 storage{};
  if (family == K_AF_INET6) {
    storage.sin6_family = K_AF_INET6;
    storage.sin6_port = K_htons(static_cast<K_WORD>(port));
    storage.sin6_addr.u.Byte[15] = 1;
  } else {
    K_SOCKADDR_IN in{};
    in.sin_family = K_AF_INET;
    in.sin_port = K_htons(static_cast<K_WORD>(port));
    in.sin_addr.S_un.S_addr = K_inet_addr("127.0.0.1");
    std::memcpy(&storage, &in, sizeof in);
  }
  return storage;
}

inline int AddressLength(int family) { return family == K_AF_INET6 ? 28 : 16; }

// ---- Plain POSIX peers ------------------------------------------------------------------------------------------

// A blocking peer connected to the loopback port; its sends and receives give up after the limit. -1 on failure.
inline int ConnectPeer(int family, int port) {
  const int fd = socket(family == K_AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{kLimitMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int result;
  if (family == K_AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int PeerLocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

inline bool PeerSend(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool PeerSend(int fd, const std::string& text) { return PeerSend(fd, text.data(), text.size()); }

// Exactly `size` bytes, or false (end, error or the limit).
inline bool PeerReceive(int fd, void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes with a reset instead of an orderly end.
inline void PeerReset(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// Waits until the peer sees the connection end (orderly or reset); false after the limit.
inline bool PeerSeesEnd(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

// A chunk header: the length as 4 little-endian bytes.
inline std::string Header(int length) {
  const auto v = static_cast<uint32_t>(length);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

inline std::string Frame(const std::string& data) { return Header(static_cast<int>(data.size())) + data; }

}  // namespace nettest
