// WinSock 2 over POSIX sockets: the socket table, the calls and the test calls.
//
// A socket of the layer is a record in one table, found by its own number; the descriptor never leaves the layer.
// Calls on a non-blocking socket run under the family's lock; a blocking call lets it go while it waits. Every
// re-enabling call ends by looking at the socket's conditions again (KWinSockNotifier.cpp).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/WinSock/KWinSockInternal.h"
#include "Platform/WinSock/KWinSockTest.h"

namespace {

thread_local int lastError = 0;

constexpr K_SOCKET kLastSocketNumber = 0xFFFFFFFEu;

// Records the error for the calling thread and returns SOCKET_ERROR, so a failing call can end
// with `return Fail(error)`; successful calls never touch lastError, so WSAGetLastError keeps the
// last failure.
int Fail(int error) {
  lastError = error;
  return K_SOCKET_ERROR;
}

// The same as Fail for the calls that return a socket, which report failure as INVALID_SOCKET.
K_SOCKET FailSocket(int error) {
  lastError = error;
  return K_INVALID_SOCKET;
}

struct ErrnoMapping {
  int posix;
  int winsock;
};

// Scanned front to back by KWinSockErrorFromErrno, so the first pair with a matching POSIX code
// wins; several POSIX codes share one WinSock code, such as EINPROGRESS and EWOULDBLOCK both
// giving WSAEWOULDBLOCK.
const ErrnoMapping kErrnoMappings[] = {
    {EWOULDBLOCK, K_WSAEWOULDBLOCK},   {EINPROGRESS, K_WSAEWOULDBLOCK},  {EALREADY, K_WSAEALREADY},
    {ECONNRESET, K_WSAECONNRESET},     {ECONNREFUSED, K_WSAECONNREFUSED}, {ECONNABORTED, K_WSAECONNABORTED},
    {ENOTCONN, K_WSAENOTCONN},         {EISCONN, K_WSAEISCONN},           {EADDRINUSE, K_WSAEADDRINUSE},
    {EADDRNOTAVAIL, K_WSAEADDRNOTAVAIL}, {EAFNOSUPPORT, K_WSAEAFNOSUPPORT}, {EINVAL, K_WSAEINVAL},
    {EMFILE, K_WSAEMFILE},             {ENFILE, K_WSAEMFILE},             {ENOBUFS, K_WSAENOBUFS},
    {ENOMEM, K_WSAENOBUFS},            {ETIMEDOUT, K_WSAETIMEDOUT},       {EHOSTUNREACH, K_WSAEHOSTUNREACH},
    {ENETUNREACH, K_WSAENETUNREACH},   {ENETDOWN, K_WSAENETDOWN},         {ENETRESET, K_WSAENETRESET},
    {EHOSTDOWN, K_WSAEHOSTDOWN},       {EMSGSIZE, K_WSAEMSGSIZE},         {EOPNOTSUPP, K_WSAEOPNOTSUPP},
    {EACCES, K_WSAEACCES},             {EPERM, K_WSAEACCES},              {EFAULT, K_WSAEFAULT},
    {EPROTONOSUPPORT, K_WSAEPROTONOSUPPORT}, {ESOCKTNOSUPPORT, K_WSAESOCKTNOSUPPORT},
    {EPROTOTYPE, K_WSAEPROTOTYPE},     {EDESTADDRREQ, K_WSAEDESTADDRREQ}, {EINTR, K_WSAEINTR},
    {EBADF, K_WSAENOTSOCK},            {ENOTSOCK, K_WSAENOTSOCK},         {ENOPROTOOPT, K_WSAENOPROTOOPT},
};

// startups counts the WSAStartup calls not yet matched by a WSACleanup.
bool Started(const KWinSockState& state) { return state.startups > 0; }

// The record stays owned by the table's unique_ptr, so the returned pointer dangles once
// RemoveSocket erases the entry; callers that let go of the lock must look the number up again.
KSocketRecord* Find(KWinSockState& state, K_SOCKET s) {
  auto found = state.sockets.find(s);
  return found != state.sockets.end() ? found->second.get() : nullptr;
}

// Looks the socket up for a call: WSANOTINITIALISED outside WSAStartup, WSAENOTSOCK for an unknown number.
KSocketRecord* FindForCall(KWinSockState& state, K_SOCKET s, int* error) {
  *error = 0;
  // Tested before the lookup, so any number gives WSANOTINITIALISED outside WSAStartup, even one
  // that names no socket.
  if (!Started(state)) {
    *error = K_WSANOTINITIALISED;
    return nullptr;
  }
  KSocketRecord* record = Find(state, s);
  if (record == nullptr) *error = K_WSAENOTSOCK;
  return record;
}

// Counts this call of `function` against every injection armed for it, so several can wait at once; true when
// one applies now, with its error (or, for a short transfer, its byte limit).
bool Injected(KWinSockState& state, const char* function, int* error, int* maxBytes) {
  // Example: injections for "recv" with nth 1 and nth 3; the first recv brings them to 0 and 2, so
  // the first applies and is erased, and the third recv brings the other to 0.
  bool applied = false;
  auto& list = state.injections;
  for (auto it = list.begin(); it != list.end();) {
    // The short-circuit counts down only the entries for this function; entries for other
    // functions are passed over unchanged.
    if (it->function != function || --it->remaining != 0) {
      ++it;
      continue;
    }
    applied = true;
    // An error takes precedence over a byte limit; when several entries apply to one call, the
    // last one in the list sets the value.
    if (it->error != 0) *error = it->error;
    else if (maxBytes != nullptr) *maxBytes = it->maxBytes;
    // An applied injection is used once and erased, so later calls run normally.
    it = list.erase(it);
  }
  return applied;
}

// The size of the WinSock address structure for the family; any family other than AF_INET6 counts
// as IPv4.
int AddressSize(int family) {
  return family == K_AF_INET6 ? static_cast<int>(sizeof(K_SOCKADDR_IN6)) : static_cast<int>(sizeof(K_SOCKADDR_IN));
}

// A WinSock address of the socket's family, field by field, into the system's form. 0 or a WinSock error.
int ToSystemAddress(const K_SOCKADDR* name, int length, int family, sockaddr_storage* out, socklen_t* outLength) {
  // A negative length is tested before the null pointer, so a null name with length -1 gives
  // WSAEINVAL, not WSAEFAULT.
  if (length < 0) return K_WSAEINVAL;
  // Example: on an IPv4 socket a length below sizeof(K_SOCKADDR_IN) gives WSAEFAULT, whatever the
  // buffer holds.
  if (name == nullptr || length < AddressSize(family)) return K_WSAEFAULT;
  K_WORD given;
  // Copying the family word avoids assuming the caller's buffer is aligned for the structure.
  std::memcpy(&given, name, sizeof given);
  // The address family must match the socket's exactly: an IPv4 address given to an IPv6 socket is
  // WSAEAFNOSUPPORT.
  if (given != family) return K_WSAEAFNOSUPPORT;
  // Zeroing first leaves sin_zero and any padding of the system structure at zero.
  std::memset(out, 0, sizeof *out);
  if (family == K_AF_INET) {
    K_SOCKADDR_IN in;
    std::memcpy(&in, name, sizeof in);
    auto* sys = reinterpret_cast<sockaddr_in*>(out);
    sys->sin_family = AF_INET;
    // The port and address are already in network byte order in both forms, so they are copied
    // without conversion.
    sys->sin_port = in.sin_port;
    sys->sin_addr.s_addr = in.sin_addr.S_un.S_addr;
    *outLength = sizeof *sys;
  } else {
    K_SOCKADDR_IN6 in;
    std::memcpy(&in, name, sizeof in);
    auto* sys = reinterpret_cast<sockaddr_in6*>(out);
    sys->sin6_family = AF_INET6;
    sys->sin6_port = in.sin6_port;
    sys->sin6_flowinfo = in.sin6_flowinfo;
    std::memcpy(sys->sin6_addr.s6_addr, in.sin6_addr.u.Byte, 16);
    sys->sin6_scope_id = in.sin6_scope_id;
    *outLength = sizeof *sys;
  }
  return 0;
}

// The system's address into the caller's WinSock buffer. 0 or a WinSock error (a buffer too small: WSAEFAULT).
int FromSystemAddress(const sockaddr_storage& sys, K_SOCKADDR* name, int* length) {
  // A null buffer or length means the caller wants no address: success, with nothing written.
  if (name == nullptr || length == nullptr) return 0;
  if (*length < 0) return K_WSAEINVAL;
  if (sys.ss_family == AF_INET6) {
    // The whole structure must fit; a buffer too small gets WSAEFAULT, and neither the buffer nor
    // *length is changed.
    if (*length < static_cast<int>(sizeof(K_SOCKADDR_IN6))) return K_WSAEFAULT;
    const auto& in = reinterpret_cast<const sockaddr_in6&>(sys);
    K_SOCKADDR_IN6 out{};
    out.sin6_family = K_AF_INET6;
    out.sin6_port = in.sin6_port;
    out.sin6_flowinfo = in.sin6_flowinfo;
    std::memcpy(out.sin6_addr.u.Byte, in.sin6_addr.s6_addr, 16);
    out.sin6_scope_id = in.sin6_scope_id;
    std::memcpy(name, &out, sizeof out);
    *length = sizeof out;
  } else {
    if (*length < static_cast<int>(sizeof(K_SOCKADDR_IN))) return K_WSAEFAULT;
    const auto& in = reinterpret_cast<const sockaddr_in&>(sys);
    K_SOCKADDR_IN out{};
    out.sin_family = K_AF_INET;
    out.sin_port = in.sin_port;
    out.sin_addr.S_un.S_addr = in.sin_addr.s_addr;
    std::memcpy(name, &out, sizeof out);
    *length = sizeof out;
  }
  return 0;
}

// Numbers rise and are never given twice in a run (2^32 - 2 of them), so no queued message can name a newer
// socket. 0 when they have run out.
K_SOCKET NextSocketNumber(KWinSockState& state) {
  // Example: once lastNumber reaches 0xFFFFFFFE this returns 0, and AddSocket fails with
  // WSAENOBUFS.
  if (state.lastNumber >= kLastSocketNumber) return 0;
  state.lastNumber += 1;
  return state.lastNumber;
}

// Puts a new descriptor into the table and the notifier's set; the new number, or INVALID_SOCKET (fd closed).
K_SOCKET AddSocket(KWinSockState& state, std::unique_ptr<KSocketRecord> record) {
  const K_SOCKET number = NextSocketNumber(state);
  epoll_event watch{};
  // watched keeps the mask handed to epoll, so later changes to the registration can be compared
  // against it.
  watch.events = KWinSockFirstWatch();
  // The epoll event carries the socket's number, not a pointer, so the notifier must look the
  // record up in the table.
  watch.data.u64 = number;
  record->watched = watch.events;
  // On failure the descriptor is closed here and the record freed with the unique_ptr, so the
  // caller is left owning nothing.
  if (number == 0 || epoll_ctl(state.epollFd, EPOLL_CTL_ADD, record->fd, &watch) != 0) {
    close(record->fd);
    return FailSocket(K_WSAENOBUFS);
  }
  record->number = number;
  state.sockets.emplace(number, std::move(record));
  return number;
}

void DropPendingPosts(KWinSockState& state, K_SOCKET number) {
  auto& retries = state.retries;
  retries.erase(std::remove_if(retries.begin(), retries.end(),
                               [number](const KPendingPost& post) { return post.socket == number; }),
                retries.end());
}

// Nothing happens for an unknown number; otherwise queued posts go first, then the epoll
// registration (which needs the descriptor still open), then the descriptor and finally the
// record.
void RemoveSocket(KWinSockState& state, K_SOCKET number) {
  auto found = state.sockets.find(number);
  if (found == state.sockets.end()) return;
  DropPendingPosts(state, number);  // closesocket ends the registration, refused posts included
  epoll_ctl(state.epollFd, EPOLL_CTL_DEL, found->second->fd, nullptr);
  close(found->second->fd);
  state.sockets.erase(found);
}

// Runs a system call on the socket's descriptor: under the lock for a non-blocking socket, with the lock let go
// for a blocking one (which may wait). Retries after signals. The record may be gone afterwards (NULL).
template <typename Call>
long RunSystemCall(KWinSockState& state, std::unique_lock<std::mutex>& held, KSocketRecord** record, Call call,
                   int* savedErrno) {
  // Number and descriptor are captured before the lock can be let go, because the record may be
  // freed while it is out.
  const K_SOCKET number = (*record)->number;
  const int fd = (*record)->fd;
  const bool blocking = !(*record)->nonBlocking;
  // Letting the lock go lets other threads and the notifier keep working while a blocking call
  // waits.
  if (blocking) held.unlock();
  long result;
  do {
    result = call(fd);
  } while (result < 0 && errno == EINTR);
  *savedErrno = errno;
  if (blocking) {
    held.lock();
    *record = Find(state, number);
  }
  return result;
}

// The opening of every call on a socket: the family's lock held for the call, and the socket's record (NULL, with
// the WinSock error, when WinSock is not started or the number names no socket).
struct SocketCall {
  // Members initialise in declaration order, so the lock is taken before FindForCall reads the
  // table; moving record above held would look it up unlocked.
  explicit SocketCall(K_SOCKET s) : record(FindForCall(state, s, &error)) {}
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held{state.lock};
  int error = 0;
  KSocketRecord* record;
};

// recv and send share their opening: started, a socket, a length that is not negative, a buffer for it.
KSocketRecord* OpenTransfer(KWinSockState& state, K_SOCKET s, const void* buffer, int length, int* error) {
  KSocketRecord* record = FindForCall(state, s, error);
  if (record == nullptr) return nullptr;
  if (length < 0) *error = K_WSAEINVAL;  // never turned into a size
  else if (buffer == nullptr && length > 0) *error = K_WSAEFAULT;
  return *error == 0 ? record : nullptr;
}

}  // namespace

KWinSockState& KWinSock() {
  static KWinSockState* state = new KWinSockState;  // lives to the process end: its thread may outlive statics
  return *state;
}

// EPIPE needs the socket's state; every other code goes through the table, and a code it lacks
// becomes WSAEINVAL.
int KWinSockErrorFromErrno(int error, const KSocketRecord* socket) {
  if (error == EPIPE) {
    // The system says EPIPE for any send after the connection ended; WinSock tells a local shutdown apart.
    return socket != nullptr && socket->sendShutDown && !socket->reset ? K_WSAESHUTDOWN : K_WSAECONNRESET;
  }
  for (const ErrnoMapping& m : kErrnoMappings)
    if (m.posix == error) return m.winsock;
  return K_WSAEINVAL;
}

// The low byte is the major version and the high byte the minor: 0x0101 is 1.1 and accepted,
// 0x0001 is 1.0 and refused.
int K_WSAStartup(K_WORD versionRequested, K_WSADATA* data) {
  const int major = versionRequested & 0xFF;
  const int minor = versionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return K_WSAVERNOTSUPPORTED;
  if (data == nullptr) return K_WSAEFAULT;
  KWinSockState& state = KWinSock();
  // The lifecycle lock spans the whole call, so a startup and a cleanup never interleave while the
  // notifier starts or stops.
  std::lock_guard<std::mutex> life(state.lifecycle);
  std::unique_lock<std::mutex> held(state.lock);
  // Only the first startup starts the notifier; when it fails, startups stays 0 and WinSock stays
  // unstarted.
  if (state.startups == 0 && !KWinSockStartNotifier(state)) return K_WSASYSNOTREADY;
  state.startups += 1;
  std::memset(data, 0, sizeof *data);
  // Example: a request for 3.0 is granted 0x0202; any version from 1.1 through 2.2 is granted as
  // asked.
  data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? 0x0202 : versionRequested;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int K_WSACleanup() {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> life(state.lifecycle);
  std::unique_lock<std::mutex> held(state.lock);
  if (!Started(state)) return Fail(K_WSANOTINITIALISED);
  state.startups -= 1;
  // Only the cleanup that matches the last startup closes the sockets and stops the notifier;
  // earlier ones just count down.
  if (state.startups != 0) return 0;
  while (!state.sockets.empty()) RemoveSocket(state, state.sockets.begin()->first);
  // Every socket is gone before the notifier stops; the stop is handed the held lock.
  KWinSockStopNotifier(state, held);
  return 0;
}

int K_WSAGetLastError() { return lastError; }

// Checks run in a fixed order: started, family, type, protocol, then any injection, so each bad
// argument reports its own error.
K_SOCKET K_socket(int af, int type, int protocol) {
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held(state.lock);
  if (!Started(state)) return FailSocket(K_WSANOTINITIALISED);
  if (af != K_AF_INET && af != K_AF_INET6) return FailSocket(K_WSAEAFNOSUPPORT);
  if (type != K_SOCK_STREAM && type != K_SOCK_DGRAM) return FailSocket(K_WSAESOCKTNOSUPPORT);
  // Protocol 0 picks TCP for a stream socket and UDP for a datagram one; any other protocol than
  // that one is refused.
  const int wanted = type == K_SOCK_STREAM ? K_IPPROTO_TCP : K_IPPROTO_UDP;
  if (protocol != 0 && protocol != wanted) return FailSocket(K_WSAEPROTONOSUPPORT);
  int error = 0;
  // An injection that applies without an error lets the call go on.
  if (Injected(state, "socket", &error, nullptr) && error != 0) return FailSocket(error);
  const int fd = ::socket(af == K_AF_INET ? AF_INET : AF_INET6,
                          (type == K_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailSocket(KWinSockErrorFromErrno(errno, nullptr));
  if (af == K_AF_INET6) {
    const int only = 1;  // as on Windows: an IPv6 socket takes no IPv4 traffic
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  auto record = std::make_unique<KSocketRecord>();
  record->fd = fd;
  record->family = af;
  record->type = type;
  // AddSocket closes the descriptor itself when it fails.
  return AddSocket(state, std::move(record));
}

int K_bind(K_SOCKET s, const K_SOCKADDR* name, int nameLength) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  sockaddr_storage address;
  socklen_t length;
  // The address is checked before the bound flag, so a bad address on a bound socket still reports
  // the address error.
  call.error = ToSystemAddress(name, nameLength, call.record->family, &address, &length);
  if (call.error != 0) return Fail(call.error);
  // A second bind, or one after connect has set bound, gets WSAEINVAL.
  if (call.record->bound) return Fail(K_WSAEINVAL);
  if (::bind(call.record->fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    return Fail(KWinSockErrorFromErrno(errno, call.record));
  call.record->bound = true;
  return 0;
}

int K_listen(K_SOCKET s, int backlog) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  if (call.record->type != K_SOCK_STREAM) return Fail(K_WSAEOPNOTSUPP);
  if (!call.record->bound || call.record->connected) return Fail(call.record->connected ? K_WSAEISCONN : K_WSAEINVAL);
  // The backlog is clamped to 0..4096: a negative backlog becomes 0.
  if (::listen(call.record->fd, std::clamp(backlog, 0, 4096)) != 0)
    return Fail(KWinSockErrorFromErrno(errno, call.record));
  call.record->listening = true;
  // Listening changes which conditions can hold, so they are looked at again.
  KWinSockEvaluate(call.state, *call.record);
  return 0;
}

K_SOCKET K_accept(K_SOCKET s, K_SOCKADDR* address, int* addressLength) {
  SocketCall call(s);
  KSocketRecord* listener = call.record;
  if (listener == nullptr) return FailSocket(call.error);
  if (!listener->listening) return FailSocket(K_WSAEINVAL);
  if (address != nullptr && addressLength != nullptr) {
    // The buffer checks run only when both address and length are given.
    if (*addressLength < 0) return FailSocket(K_WSAEINVAL);
    if (*addressLength < AddressSize(listener->family)) return FailSocket(K_WSAEFAULT);
  }
  listener->armed |= K_FD_ACCEPT;  // accept re-enables FD_ACCEPT, whatever its outcome
  if (Injected(call.state, "accept", &call.error, nullptr) && call.error != 0) {
    // Evaluated even on an injected failure, so the re-enabled FD_ACCEPT can post if a connection
    // waits.
    KWinSockEvaluate(call.state, *listener);
    return FailSocket(call.error);
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // The accepted descriptor is made non-blocking at creation when the listener is.
  const int flags = SOCK_CLOEXEC | (listener->nonBlocking ? SOCK_NONBLOCK : 0);
  int savedErrno = 0;
  const long fd = RunSystemCall(
      call.state, call.held, &listener,
      [&](int listenFd) {
        return static_cast<long>(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, flags));
      },
      &savedErrno);
  // The listener was closed while a blocking accept waited: a connection it took is closed, and
  // the call fails with WSAENOTSOCK.
  if (listener == nullptr) {
    if (fd >= 0) close(static_cast<int>(fd));
    return FailSocket(K_WSAENOTSOCK);
  }
  // Evaluated before the result is checked, because FD_ACCEPT was re-enabled whatever the outcome.
  KWinSockEvaluate(call.state, *listener);
  if (fd < 0) return FailSocket(KWinSockErrorFromErrno(savedErrno, listener));

  // The new socket has the listener's mode and registration until it gets its own; FD_WRITE is due after accept.
  auto record = std::make_unique<KSocketRecord>();
  record->fd = static_cast<int>(fd);
  record->family = listener->family;
  record->type = K_SOCK_STREAM;
  record->nonBlocking = listener->nonBlocking;
  record->bound = true;
  record->connected = true;
  record->window = listener->window;
  record->message = listener->message;
  record->events = listener->events;
  // Every event of the inherited registration starts enabled, FD_WRITE among them.
  record->armed = listener->events;
  KSocketRecord* added = record.get();
  const K_SOCKET number = AddSocket(call.state, std::move(record));
  // AddSocket has already closed the descriptor and set the error.
  if (number == K_INVALID_SOCKET) return number;
  // The peer address is written after the socket is added; when the caller's buffer is refused,
  // the new socket is removed again, so the caller gets neither a number nor a descriptor.
  call.error = FromSystemAddress(peer, address, addressLength);
  if (call.error != 0) {
    RemoveSocket(call.state, number);
    return FailSocket(call.error);
  }
  KWinSockEvaluate(call.state, *added);
  return number;
}

int K_connect(K_SOCKET s, const K_SOCKADDR* name, int nameLength) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  sockaddr_storage address;
  socklen_t length;
  call.error = ToSystemAddress(name, nameLength, call.record->family, &address, &length);
  if (call.error != 0) return Fail(call.error);
  // The state checks come after the address checks, in this order: listening, a connect in
  // progress, an established stream.
  if (call.record->listening) return Fail(K_WSAEINVAL);
  if (call.record->connecting) return Fail(K_WSAEALREADY);
  if (call.record->type == K_SOCK_STREAM && call.record->connected) return Fail(K_WSAEISCONN);
  if (Injected(call.state, "connect", &call.error, nullptr) && call.error != 0) return Fail(call.error);
  int savedErrno = 0;
  const long result = RunSystemCall(
      call.state, call.held, &call.record,
      [&](int fd) { return static_cast<long>(::connect(fd, reinterpret_cast<sockaddr*>(&address), length)); },
      &savedErrno);
  if (call.record == nullptr) return Fail(K_WSAENOTSOCK);
  // Marked bound after the attempt whatever its outcome, so a later bind gets WSAEINVAL.
  call.record->bound = true;
  // A datagram connect only sets the default peer: no connecting state and no FD_CONNECT.
  if (call.record->type == K_SOCK_DGRAM) return result == 0 ? 0 : Fail(KWinSockErrorFromErrno(savedErrno, call.record));
  if (call.record->nonBlocking && (result == 0 || savedErrno == EINPROGRESS)) {
    // The outcome comes as FD_CONNECT, even when the system finished at once.
    call.record->connecting = true;
    // FD_CONNECT is re-enabled so the coming outcome can post.
    call.record->armed |= K_FD_CONNECT;
    KWinSockEvaluate(call.state, *call.record);
    return Fail(K_WSAEWOULDBLOCK);
  }
  // A blocking connect reports its failure directly; success marks the socket connected.
  if (result != 0) return Fail(KWinSockErrorFromErrno(savedErrno, call.record));
  call.record->connected = true;
  return 0;
}

int K_closesocket(K_SOCKET s) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  RemoveSocket(call.state, s);
  return 0;
}

int K_shutdown(K_SOCKET s, int how) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  int systemHow;
  // The direction is validated before the connection state, so a bad `how` is WSAEINVAL on any
  // socket.
  switch (how) {
    case K_SD_RECEIVE: systemHow = SHUT_RD; break;
    case K_SD_SEND: systemHow = SHUT_WR; break;
    case K_SD_BOTH: systemHow = SHUT_RDWR; break;
    default: return Fail(K_WSAEINVAL);
  }
  // Datagram sockets skip the connected check.
  if (call.record->type == K_SOCK_STREAM && !call.record->connected) return Fail(K_WSAENOTCONN);
  if (::shutdown(call.record->fd, systemHow) != 0) return Fail(KWinSockErrorFromErrno(errno, call.record));
  // SD_RECEIVE and SD_BOTH mark receiving shut; SD_SEND and SD_BOTH mark sending shut, which
  // KWinSockErrorFromErrno uses to turn EPIPE into WSAESHUTDOWN.
  if (how != K_SD_SEND) call.record->receiveShutDown = true;
  if (how != K_SD_RECEIVE) call.record->sendShutDown = true;
  return 0;
}

int K_recv(K_SOCKET s, char* buffer, int length, int flags) {
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held(state.lock);
  int error;
  KSocketRecord* record = OpenTransfer(state, s, buffer, length, &error);
  if (record == nullptr) return Fail(error);
  // MSG_PEEK is the only flag accepted.
  if ((flags & ~K_MSG_PEEK) != 0) return Fail(K_WSAEOPNOTSUPP);
  record->armed |= K_FD_READ;  // any recv re-enables FD_READ, a peek too
  int maxBytes = length;
  // maxBytes starts as length, so only a shortening injection lowers it.
  if (Injected(state, "recv", &error, &maxBytes) && error != 0) {
    KWinSockEvaluate(state, *record);
    return Fail(error);
  }
  // An error stored on the record is reported by the next recv once and then cleared.
  if (record->pendingError != 0) {
    const int pending = record->pendingError;
    record->pendingError = 0;
    KWinSockEvaluate(state, *record);
    return Fail(KWinSockErrorFromErrno(pending, record));
  }
  if (record->type == K_SOCK_STREAM && !record->connected) return Fail(K_WSAENOTCONN);
  const int systemFlags = (flags & K_MSG_PEEK) != 0 ? MSG_PEEK : 0;
  // Example: length 100 and an injected limit of 10 read at most 10 bytes; the limit never drops
  // below 1, and a length of 0 still asks for 0.
  const int wanted = std::min(length, std::max(maxBytes, 1));
  int savedErrno = 0;
  const long received = RunSystemCall(
      state, held, &record,
      [&](int fd) { return static_cast<long>(::recv(fd, buffer, static_cast<size_t>(wanted), systemFlags)); },
      &savedErrno);
  if (record == nullptr) return Fail(K_WSAENOTSOCK);
  // A reset or timeout is remembered, so a later EPIPE from send maps to WSAECONNRESET rather than
  // WSAESHUTDOWN.
  if (received < 0 && (savedErrno == ECONNRESET || savedErrno == ETIMEDOUT)) record->reset = true;
  KWinSockEvaluate(state, *record);
  if (received < 0) return Fail(KWinSockErrorFromErrno(savedErrno, record));
  // 0 is returned as it stands when the peer has ended the stream.
  return static_cast<int>(received);
}

int K_send(K_SOCKET s, const char* buffer, int length, int flags) {
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held(state.lock);
  int error;
  KSocketRecord* record = OpenTransfer(state, s, buffer, length, &error);
  if (record == nullptr) return Fail(error);
  // send takes no flags at all.
  if (flags != 0) return Fail(K_WSAEOPNOTSUPP);
  int maxBytes = length;
  if (Injected(state, "send", &error, &maxBytes) && error != 0) {
    // Only an injected WSAEWOULDBLOCK re-enables FD_WRITE, as a real full buffer does below.
    if (error == K_WSAEWOULDBLOCK) {
      record->armed |= K_FD_WRITE;
      KWinSockEvaluate(state, *record);
    }
    return Fail(error);
  }
  if (record->pendingError != 0) {
    const int pending = record->pendingError;
    record->pendingError = 0;
    return Fail(KWinSockErrorFromErrno(pending, record));
  }
  if (record->type == K_SOCK_STREAM && !record->connected) return Fail(K_WSAENOTCONN);
  // The same limit as recv: a shortening injection caps the bytes handed to the system, at least
  // 1.
  const int wanted = std::min(length, std::max(maxBytes, 1));
  int savedErrno = 0;
  // MSG_NOSIGNAL makes a send on an ended connection fail with EPIPE instead of raising SIGPIPE.
  const long sent = RunSystemCall(
      state, held, &record,
      [&](int fd) { return static_cast<long>(::send(fd, buffer, static_cast<size_t>(wanted), MSG_NOSIGNAL)); },
      &savedErrno);
  if (record == nullptr) return Fail(K_WSAENOTSOCK);
  // A partial send returns the count the system took.
  if (sent >= 0) return static_cast<int>(sent);
  if (savedErrno == ECONNRESET || savedErrno == ETIMEDOUT) record->reset = true;
  if (savedErrno == EWOULDBLOCK) {
    // FD_WRITE comes back only now, once there is room again.
    record->armed |= K_FD_WRITE;
    KWinSockEvaluate(state, *record);
  }
  return Fail(KWinSockErrorFromErrno(savedErrno, record));
}

K_WORD K_htons(K_WORD value) { return htons(value); }
K_WORD K_ntohs(K_WORD value) { return ntohs(value); }

K_ULONG K_inet_addr(const char* text) {
  in_addr address;
  // inet_pton accepts only the full dotted form of four decimal numbers; null or anything else
  // gives INADDR_NONE, and the result is in network byte order.
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return K_INADDR_NONE;
  return address.s_addr;
}

int K_WSAAsyncSelect(K_SOCKET s, K_HWND window, K_UINT message, long events) {
  SocketCall call(s);
  if (call.record == nullptr) return Fail(call.error);
  constexpr long kKnownEvents = K_FD_READ | K_FD_WRITE | K_FD_OOB | K_FD_ACCEPT | K_FD_CONNECT | K_FD_CLOSE;
  // Unknown event bits, or events without a live window, give WSAEINVAL; events of 0 need no
  // window and cancel the registration.
  if ((events & ~kKnownEvents) != 0 || (events != 0 && !K_IsWindow(window))) return Fail(K_WSAEINVAL);
  if (Injected(call.state, "WSAAsyncSelect", &call.error, nullptr) && call.error != 0) return Fail(call.error);
  // The socket becomes non-blocking even when events is 0, in both the descriptor and the record.
  const int fileFlags = fcntl(call.record->fd, F_GETFL);
  if (fileFlags < 0 || fcntl(call.record->fd, F_SETFL, fileFlags | O_NONBLOCK) != 0)
    return Fail(KWinSockErrorFromErrno(errno, call.record));
  call.record->nonBlocking = true;
  // The new registration replaces the old one, refused posts included, and posts at once what holds.
  DropPendingPosts(call.state, s);
  call.record->window = events != 0 ? window : nullptr;
  call.record->message = message;
  call.record->events = events;
  // Every registered event starts enabled.
  call.record->armed = events;
  KWinSockEvaluate(call.state, *call.record);
  return 0;
}

// ---- Test calls -------------------------------------------------------------------------------------------------

int K_TestGetOpenSocketCount() {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  return static_cast<int>(state.sockets.size());
}

// The bound port in host byte order, or -1 for an unknown socket or a failed getsockname.
int K_TestGetLocalPort(K_SOCKET s) {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  KSocketRecord* record = Find(state, s);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (record == nullptr || getsockname(record->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void K_TestFailNthWinSockCall(const char* function, unsigned nth, int error) {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  // An nth of 0 counts as 1, so the next call fails.
  state.injections.push_back(KWinSockInjection{function, std::max(nth, 1u), error, 0});
}

void K_TestShortenNthWinSockCall(const char* function, unsigned nth, int maxBytes) {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  // A limit below 1 becomes 1, matching the floor recv and send apply.
  state.injections.push_back(KWinSockInjection{function, std::max(nth, 1u), 0, std::max(maxBytes, 1)});
}

void K_TestClearWinSockFailures() {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  state.injections.clear();
}

unsigned long long K_TestGetWinSockPostCount() {
  KWinSockState& state = KWinSock();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.postCount;
}

bool K_TestWaitWinSockPostCount(unsigned long long seen, unsigned limitMs) {
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held(state.lock);
  // Waits on `changed` until postCount passes `seen` or the limit runs out; false on timeout.
  return state.changed.wait_for(held, std::chrono::milliseconds(limitMs), [&] { return state.postCount > seen; });
}

bool K_TestSettleWinSock(unsigned limitMs) {
  KWinSockState& state = KWinSock();
  std::unique_lock<std::mutex> held(state.lock);
  if (!Started(state)) return false;
  // Requests are numbered; settleDone reaching this number means the notifier has handled this
  // request or a later one.
  const unsigned long long request = ++state.settleRequested;
  KWinSockWake(state);
  return state.changed.wait_for(held, std::chrono::milliseconds(limitMs),
                                [&] { return state.settleDone >= request; });
}

bool K_TestWaitUnreadBytes(K_SOCKET s, int bytes, unsigned limitMs) {
  KWinSockState& state = KWinSock();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // Loopback data lands within moments of its send: a short poll loop, bounded by the limit.
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      KSocketRecord* record = Find(state, s);
      // A socket closed during the wait ends it with false.
      if (record == nullptr) return false;
      fd = record->fd;
      int unread = 0;
      // The lock is held only around the check, so sends and the notifier run between tries.
      if (ioctl(fd, FIONREAD, &unread) == 0 && unread >= bytes) return true;
    }
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::yield();
  }
}
