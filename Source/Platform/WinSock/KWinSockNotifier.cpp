// The notifier of WSAAsyncSelect: when a socket's condition changes, its registered events that hold are posted.
//
// Re-enabling: an event's interest goes off when it is posted and comes back only with its re-enabling call
// (recv for FD_READ, a send refused with WSAEWOULDBLOCK for FD_WRITE, accept for FD_ACCEPT, connect for
// FD_CONNECT; FD_CLOSE never), which looks at the conditions again at once. So no socket ever has two of one event
// queued, and an event whose condition still holds after its re-enabling call is posted again.
//
// One thread waits on an edge-triggered epoll set of all sockets (never select(): descriptors pass 1024) and
// looks at the conditions of a socket whenever the kernel reports a change on it. Every look is made under the
// family's lock, so a look and a re-enabling call never interleave. A post the window's queue refuses (full) is
// kept and posted again, in order, never dropped while its window and socket live.
#include <cerrno>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/WinSock/KWinSockInternal.h"

namespace {

constexpr K_SOCKET kWakeTag = ~static_cast<K_SOCKET>(0);
constexpr int kRetryIntervalMs = 1;  // while refused posts wait for room in a queue

void Post(KWinSockState& state, KSocketRecord& s, long event, int error) {
  s.armed &= ~event;
  const K_LPARAM lParam = K_MAKELPARAM(static_cast<int>(event), error);
  if (state.retries.empty() && K_PostMessageA(s.window, s.message, s.number, lParam)) {
    state.postCount += 1;
    state.changed.notify_all();
    return;
  }
  if (!K_IsWindow(s.window)) return;  // nobody left to tell
  state.retries.push_back(KPendingPost{s.number, s.window, s.message, lParam});
  KWinSockWake(state);
}

int TakeSocketError(const KSocketRecord& s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
  return error;
}

bool IsResetError(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == ETIMEDOUT || error == EPIPE;
}

void HandleEvents(KWinSockState& state, const epoll_event* events, int count, bool* woken) {
  for (int i = 0; i < count; ++i) {
    const K_SOCKET number = events[i].data.u64;
    if (number == kWakeTag) {
      eventfd_t value;
      eventfd_read(state.wakeFd, &value);
      *woken = true;
      continue;
    }
    auto found = state.sockets.find(number);
    if (found == state.sockets.end()) continue;
    // Data arriving on a connection whose FD_READ waits for its re-enabling recv (and whose FD_WRITE is off) can
    // post nothing: only an end or an error could, and those come with their own flags. A busy peer makes such
    // changes for every packet, so they are passed over without asking the socket.
    const KSocketRecord& s = *found->second;
    const long due = s.events & s.armed;
    if (s.type == K_SOCK_STREAM && !s.connecting && !s.listening && (due & ~K_FD_CLOSE) == 0 &&
        (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0)
      continue;
    KWinSockEvaluate(state, *found->second);
  }
}

void RunNotifier(KWinSockState* statePointer) {
  KWinSockState& state = *statePointer;
  epoll_event events[256];
  for (;;) {
    int timeout;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      if (state.stopping) return;
      timeout = state.retries.empty() ? -1 : kRetryIntervalMs;
    }
    const int count = epoll_wait(state.epollFd, events, 256, timeout);
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.stopping) return;
    bool woken = false;
    if (count > 0) HandleEvents(state, events, count, &woken);
    KWinSockRetryPosts(state);
    // A settle request: every change the kernel had reported when it was made is in the epoll set's ready list
    // by now, so taking that list until it is empty serves them all.
    if (state.settleDone < state.settleRequested) {
      const unsigned long long request = state.settleRequested;
      for (;;) {
        const int more = epoll_wait(state.epollFd, events, 256, 0);
        if (more <= 0) break;
        HandleEvents(state, events, more, &woken);
      }
      state.settleDone = request;
      state.changed.notify_all();
    }
  }
}

void EvaluateConditions(KWinSockState& state, KSocketRecord& s) {
  pollfd p{s.fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return;
  const short r = p.revents;

  if (s.connecting && (r & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    const int error = TakeSocketError(s);
    s.connecting = false;
    s.connected = error == 0;
    if ((s.events & s.armed & K_FD_CONNECT) != 0)
      Post(state, s, K_FD_CONNECT, error == 0 ? 0 : KWinSockErrorFromErrno(error, &s));
    if (error == 0) s.armed |= K_FD_WRITE;  // FD_WRITE follows a completed connect
  }
  if (s.window == nullptr || (s.events & s.armed) == 0) return;
  if ((r & POLLERR) != 0) {
    const int error = TakeSocketError(s);
    if (error != 0) s.pendingError = error;
  }
  if (IsResetError(s.pendingError)) s.reset = true;

  const long due = s.events & s.armed;
  if (s.type == K_SOCK_DGRAM) {
    if ((due & K_FD_READ) != 0 && (r & POLLIN) != 0) Post(state, s, K_FD_READ, 0);
    if ((due & K_FD_WRITE) != 0 && (r & POLLOUT) != 0) Post(state, s, K_FD_WRITE, 0);
    return;
  }
  if (s.listening) {
    if ((due & K_FD_ACCEPT) != 0 && (r & POLLIN) != 0) Post(state, s, K_FD_ACCEPT, 0);
    return;
  }
  if (!s.connected) return;
  // While the peer has not ended, a connected stream socket is readable exactly when it holds data; the count is
  // asked for only once it has ended, where readability no longer tells.
  int unread = (r & POLLIN) != 0 ? 1 : 0;
  if ((r & (POLLRDHUP | POLLHUP)) != 0 && ioctl(s.fd, FIONREAD, &unread) != 0) unread = 0;
  if ((due & K_FD_READ) != 0 && unread > 0) Post(state, s, K_FD_READ, 0);
  if ((due & K_FD_WRITE) != 0 && !s.reset && (r & POLLOUT) != 0 && (r & POLLERR) == 0)
    Post(state, s, K_FD_WRITE, 0);
  if ((due & K_FD_CLOSE) != 0 && !s.closePosted) {
    // A reset is told at once; an orderly end only once the data before it has been read.
    const bool peerEnded = !s.receiveShutDown && (r & (POLLRDHUP | POLLHUP)) != 0 && unread == 0;
    if (s.reset || peerEnded) {
      s.closePosted = true;
      Post(state, s, K_FD_CLOSE, s.reset ? K_WSAECONNRESET : 0);
    }
  }
}

// The descriptor's readiness is watched only where an armed event needs it (FD_READ or FD_ACCEPT: input; FD_WRITE
// or a connect under way: output); an end, a reset or an error is always watched. A changed watch is set again
// with EPOLL_CTL_MOD, which reports at once what is already ready, so nothing is missed between an event's
// re-enabling call and the notifier's next look. A blocking socket keeps the watch it was made with: its calls run
// without the lock, and the notifier must not work on a descriptor such a call may be using.
void UpdateWatch(KWinSockState& state, KSocketRecord& s) {
  if (!s.nonBlocking) return;
  const long due = s.window != nullptr ? s.events & s.armed : 0;
  unsigned wanted = EPOLLRDHUP | EPOLLET;
  if ((due & (K_FD_READ | K_FD_ACCEPT)) != 0) wanted |= EPOLLIN;
  if (s.connecting || (due & K_FD_WRITE) != 0) wanted |= EPOLLOUT;
  if (wanted == s.watched) return;
  epoll_event watch{};
  watch.events = wanted;
  watch.data.u64 = s.number;
  if (epoll_ctl(state.epollFd, EPOLL_CTL_MOD, s.fd, &watch) == 0) s.watched = wanted;
}

}  // namespace

unsigned KWinSockFirstWatch() { return EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET; }

void KWinSockEvaluate(KWinSockState& state, KSocketRecord& s) {
  EvaluateConditions(state, s);
  UpdateWatch(state, s);
}

void KWinSockRetryPosts(KWinSockState& state) {
  while (!state.retries.empty()) {
    const KPendingPost& post = state.retries.front();
    auto found = state.sockets.find(post.socket);
    const bool live = found != state.sockets.end() && found->second->window == post.window &&
                      found->second->message == post.message;
    if (live && !K_PostMessageA(post.window, post.message, post.socket, post.lParam)) {
      if (K_IsWindow(post.window)) return;  // still full: next round
    } else if (live) {
      state.postCount += 1;
      state.changed.notify_all();
    }
    state.retries.pop_front();
  }
}

void KWinSockWake(KWinSockState& state) {
  if (state.wakeFd >= 0) eventfd_write(state.wakeFd, 1);
}

bool KWinSockStartNotifier(KWinSockState& state) {
  state.epollFd = epoll_create1(EPOLL_CLOEXEC);
  state.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  if (state.epollFd < 0 || state.wakeFd < 0 || epoll_ctl(state.epollFd, EPOLL_CTL_ADD, state.wakeFd, &wake) != 0) {
    if (state.epollFd >= 0) close(state.epollFd);
    if (state.wakeFd >= 0) close(state.wakeFd);
    state.epollFd = state.wakeFd = -1;
    return false;
  }
  state.stopping = false;
  state.notifier = std::thread(RunNotifier, &state);
  return true;
}

void KWinSockStopNotifier(KWinSockState& state, std::unique_lock<std::mutex>& held) {
  state.stopping = true;
  KWinSockWake(state);
  held.unlock();
  if (state.notifier.joinable()) state.notifier.join();
  held.lock();
  close(state.epollFd);
  close(state.wakeFd);
  state.epollFd = state.wakeFd = -1;
  state.retries.clear();
}
