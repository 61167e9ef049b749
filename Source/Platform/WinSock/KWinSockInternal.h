// What the WinSock family's files share: the socket table, the notifier's state and the rules that post events.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/WinSock/KWinSock.h"

struct KSocketRecord {
  K_SOCKET number = 0;
  int fd = -1;
  int family = 0;  // K_AF_INET or K_AF_INET6
  int type = 0;    // K_SOCK_STREAM or K_SOCK_DGRAM
  bool nonBlocking = false;
  bool bound = false;
  bool listening = false;
  bool connecting = false;       // a non-blocking connect is under way: FD_CONNECT is due when it ends
  bool connected = false;        // a stream made by connect or accept
  bool receiveShutDown = false;  // shutdown(SD_RECEIVE or SD_BOTH) was called here
  bool sendShutDown = false;
  bool reset = false;        // the connection was reset or aborted
  bool closePosted = false;  // FD_CLOSE comes once per socket
  int pendingError = 0;      // errno taken from SO_ERROR, reported by the next recv or send
  // WSAAsyncSelect registration, and the registered events whose interest is on: an event's bit goes off when it
  // is posted and comes back with its re-enabling call.
  K_HWND window = nullptr;
  K_UINT message = 0;
  long events = 0;
  long armed = 0;
  // What the notifier's epoll set watches on the descriptor: readiness only while an event that needs it is armed,
  // so that data streaming into a socket whose FD_READ waits for its recv does not wake the notifier at all.
  unsigned watched = 0;
};

// A notification the window's queue refused (full): posted again, in order, by the notifier.
struct KPendingPost {
  K_SOCKET socket;
  K_HWND window;
  K_UINT message;
  K_LPARAM lParam;
};

// A failure or a short transfer a test asked for.
struct KWinSockInjection {
  std::string function;
  unsigned remaining;  // calls until it applies
  int error;           // 0: a short transfer instead
  int maxBytes;
};

struct KWinSockState {
  std::mutex lifecycle;  // WSAStartup and WSACleanup, around everything below
  std::mutex lock;       // the table, the notifier's queues and the test counters
  int startups = 0;
  std::unordered_map<K_SOCKET, std::unique_ptr<KSocketRecord>> sockets;
  K_SOCKET lastNumber = 0;
  // The notifier: one thread waiting on an epoll set of every socket (edge-triggered) and an eventfd that wakes it.
  int epollFd = -1;
  int wakeFd = -1;
  std::thread notifier;
  bool stopping = false;
  std::deque<KPendingPost> retries;
  // Tests.
  std::condition_variable changed;  // a post went out or a settle request was served
  unsigned long long postCount = 0;
  unsigned long long settleRequested = 0;
  unsigned long long settleDone = 0;
  std::vector<KWinSockInjection> injections;
};

KWinSockState& KWinSock();

// With the lock held: the socket's registered events whose interest is on and whose condition holds are posted,
// and the epoll set then watches what the events left on need. Also completes a non-blocking connect. Called by
// every re-enabling call and by the notifier.
void KWinSockEvaluate(KWinSockState& state, KSocketRecord& socket);
// The epoll events a socket is first added with: everything, until its first evaluation narrows them.
unsigned KWinSockFirstWatch();
// With the lock held: queue refused posts again, in order; drops those whose socket or window is gone.
void KWinSockRetryPosts(KWinSockState& state);
bool KWinSockStartNotifier(KWinSockState& state);  // false when epoll or the eventfd cannot be made
void KWinSockStopNotifier(KWinSockState& state, std::unique_lock<std::mutex>& held);  // lets the lock go to join
void KWinSockWake(KWinSockState& state);
int KWinSockErrorFromErrno(int error, const KSocketRecord* socket);
