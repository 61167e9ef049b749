// The layer's WinSock on a fresh headless window system: one window that receives the notifications, WinSock
// started, and helpers that take notifications off the window's queue.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "Platform/Window/KWindowTest.h"
#include "WinSockTestSupport.h"

namespace nettest {

class WinSockFixture : public ::testing::Test {
 public:  // the case tables call the helpers
  void SetUp() override {
    ASSERT_TRUE(KWindowTest_Reset("headless"));
    K_WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = K_DefWindowProcA;
    wc.lpszClassName = "WinSockTestWindow";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
    window = K_CreateWindowExA(0, "WinSockTestWindow", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    K_WSADATA data;
    ASSERT_EQ(K_WSAStartup(0x0202, &data), 0);
    K_TestClearWinSockFailures();
  }

  void TearDown() override {
    for (int fd : peers) close(fd);
    while (K_WSACleanup() == 0) {
    }
    K_TestClearWinSockFailures();
    KWindowTest_Reset("headless");
  }

  // A listening socket on loopback port 0, registered for `events` (0: none).
  K_SOCKET Listen(int family, long events, int* port) {
    K_SOCKET s = K_socket(family, K_SOCK_STREAM, 0);
    EXPECT_NE(s, K_INVALID_SOCKET);
    K_SOCKADDR_IN6 address = LoopbackAddress(family, 0);
    EXPECT_EQ(K_bind(s, reinterpret_cast<K_SOCKADDR*>(&address), AddressLength(family)), 0);
    EXPECT_EQ(K_listen(s, K_SOMAXCONN), 0);
    if (events != 0) {
      EXPECT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, events), 0);
    }
    *port = K_TestGetLocalPort(s);
    return s;
  }

  // A connection: a POSIX peer and the accepted layer socket, registered for `events`; the notifications of the
  // listener are taken off the queue.
  K_SOCKET Accepted(long events, int* peer, int family = K_AF_INET) {
    int port = 0;
    K_SOCKET listener = Listen(family, 0, &port);
    *peer = ConnectPeer(family, port);
    EXPECT_GE(*peer, 0);
    peers.push_back(*peer);
    K_SOCKET s = K_accept(listener, nullptr, nullptr);  // blocking listener: waits for the peer, which is there
    EXPECT_NE(s, K_INVALID_SOCKET);
    K_closesocket(listener);
    if (events != 0) {
      EXPECT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, events), 0);
    }
    return s;
  }

  // Notifications now in the window's queue, taken off it.
  std::vector<Note> Take() {
    std::vector<Note> notes;
    K_MSG msg;
    while (K_PeekMessageA(&msg, window, kSocketMessage, kSocketMessage, K_PM_REMOVE))
      notes.push_back(Note{msg.wParam, K_WSAGETSELECTEVENT(msg.lParam), K_WSAGETSELECTERROR(msg.lParam)});
    return notes;
  }

  // Takes notifications until `taken` holds one that is `wanted` (all taken are kept there); false after the limit.
  bool WaitFor(const Note& wanted, std::vector<Note>* taken) {
    for (const Note& note : *taken)
      if (note == wanted) return true;
    for (;;) {
      const unsigned long long seen = K_TestGetWinSockPostCount();
      bool found = false;
      for (const Note& note : Take()) {
        taken->push_back(note);
        found = found || note == wanted;
      }
      if (found) return true;
      if (!K_TestWaitWinSockPostCount(seen, kLimitMs)) return false;
    }
  }

  // Everything the notifier will post for changes made so far, taken off the queue.
  std::vector<Note> Settled() {
    EXPECT_TRUE(K_TestSettleWinSock(kLimitMs));
    return Take();
  }

  K_HWND window = nullptr;
  std::vector<int> peers;
};

inline int Count(const std::vector<Note>& notes, const Note& wanted) {
  int n = 0;
  for (const Note& note : notes) n += note == wanted ? 1 : 0;
  return n;
}

}  // namespace nettest
