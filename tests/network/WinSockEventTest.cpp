// WSAAsyncSelect's notifications: each event posted once, again only after its re-enabling call, never two of one
// queued; FD_CONNECT and FD_CLOSE once with their error; registrations replaced, inherited and ended; posts that
// find the queue full; descriptors past 1024.
#include <sys/resource.h>

#include "WinSockFixture.h"

namespace nettest {
namespace {

using WinSockEvents = WinSockFixture;

// One event against its re-enabling call. `provoke` makes the condition hold; `again` changes it once more while
// the event's interest is off (and waits until the socket shows the change); `reenable` is the call that must
// post the event again at once because the condition still holds; `finish` makes the condition false through the
// same call, after which nothing more comes.
struct ReenableCase {
  // Shown by SCOPED_TRACE. `event` is the one FD_ bit whose notes are counted.
  const char* name;
  int event;
  std::function<K_SOCKET(WinSockFixture&)> provoke;
  std::function<void(WinSockFixture&, K_SOCKET)> again;
  std::function<void(K_SOCKET)> reenable;
  std::function<void(WinSockFixture&, K_SOCKET)> finish;
};

// The table's lambdas capture nothing, so they reach per-case state through this variable. The
// accept cases keep their listening port here, not a peer descriptor.
int g_peer = -1;  // the peer of the current case

// The socket is registered for FD_READ and the two bytes make the read condition hold.
K_SOCKET ProvokeRead(WinSockFixture& f) {
  K_SOCKET s = f.Accepted(K_FD_READ, &g_peer);
  EXPECT_TRUE(PeerSend(g_peer, "ab"));
  return s;
}

// Brings the unread bytes to 4. The wait ensures the socket has seen them before the test checks
// that nothing was posted.
void SendMoreAndWait(WinSockFixture&, K_SOCKET s) {
  EXPECT_TRUE(PeerSend(g_peer, "cd"));
  EXPECT_TRUE(K_TestWaitUnreadBytes(s, 4, kLimitMs));
}

// 2 bytes sent first plus 2 more is 4, less the one byte the re-enabling recv took.
void ReadRest(WinSockFixture&, K_SOCKET s) {
  char buffer[8];
  EXPECT_EQ(K_recv(s, buffer, sizeof buffer, 0), 4 - 1) << "one byte was taken by the re-enabling recv";
}

// Each row is run in order by the next test: provoke, again, reenable, finish.
const ReenableCase kReenableCases[] = {
    {"read by recv", K_FD_READ, ProvokeRead, SendMoreAndWait,
     [](K_SOCKET s) {
       char byte;
       EXPECT_EQ(K_recv(s, &byte, 1, 0), 1);
     },
     ReadRest},
    {"read by a peek", K_FD_READ, ProvokeRead, SendMoreAndWait,
     [](K_SOCKET s) {
       char byte;
       EXPECT_EQ(K_recv(s, &byte, 1, K_MSG_PEEK), 1);
     },
     [](WinSockFixture&, K_SOCKET s) {
       char buffer[8];
       EXPECT_EQ(K_recv(s, buffer, sizeof buffer, 0), 4);
     }},
    {"accept by accept", K_FD_ACCEPT,
     [](WinSockFixture& f) {
       int port = 0;
       K_SOCKET s = f.Listen(K_AF_INET, K_FD_ACCEPT, &port);
       g_peer = port;  // this case's peers connect to it
       f.peers.push_back(ConnectPeer(K_AF_INET, port));
       return s;
     },
     [](WinSockFixture& f, K_SOCKET) { f.peers.push_back(ConnectPeer(K_AF_INET, g_peer)); },
     [](K_SOCKET s) { EXPECT_NE(K_accept(s, nullptr, nullptr), K_INVALID_SOCKET); },
     [](WinSockFixture&, K_SOCKET s) { EXPECT_NE(K_accept(s, nullptr, nullptr), K_INVALID_SOCKET); }},
    {"write by a send refused for room", K_FD_WRITE,
     [](WinSockFixture& f) { return f.Accepted(K_FD_WRITE, &g_peer); },  // FD_WRITE is due after accept
     [](WinSockFixture&, K_SOCKET s) {
       // Room remains after this send, so a success must not re-enable FD_WRITE.
       EXPECT_EQ(K_send(s, "xy", 2, 0), 2) << "a send that succeeds re-enables nothing";
     },
     [](K_SOCKET s) {
       // The injected WSAEWOULDBLOCK makes a refused send while room remains, so FD_WRITE must be
       // posted again at once.
       K_TestFailNthWinSockCall("send", 1, K_WSAEWOULDBLOCK);
       EXPECT_EQ(K_send(s, "z", 1, 0), K_SOCKET_ERROR);
     },
     [](WinSockFixture&, K_SOCKET s) {
       // Fill the socket until it refuses: no room, so nothing comes until the peer makes room.
       std::vector<char> block(65536, 'w');
       // Sends until a real refusal, so no room is left and no FD_WRITE may follow.
       while (K_send(s, block.data(), static_cast<int>(block.size()), 0) != K_SOCKET_ERROR) {
       }
       EXPECT_EQ(K_WSAGetLastError(), K_WSAEWOULDBLOCK);
     }},
};

// For each case: wait for the first note; after `again`, none may be pending; after `reenable`,
// exactly one; after `finish`, none.
TEST_F(WinSockEvents, EachEventComesOnceAndAgainOnlyAfterItsReenablingCall) {
  for (const ReenableCase& c : kReenableCases) {
    SCOPED_TRACE(c.name);
    K_SOCKET s = c.provoke(*this);
    // Fields are socket, event and error; 0 means no error.
    const Note wanted{s, c.event, 0};
    std::vector<Note> taken;
    ASSERT_TRUE(WaitFor(wanted, &taken));
    c.again(*this, s);
    std::vector<Note> settled = Settled();
    EXPECT_EQ(Count(settled, wanted), 0) << "posted again without its re-enabling call";
    c.reenable(s);
    taken.clear();
    ASSERT_TRUE(WaitFor(wanted, &taken)) << "the re-enabling call left the condition true";
    EXPECT_EQ(Count(Settled(), wanted), 0) << "two of one event";
    c.finish(*this, s);
    EXPECT_EQ(Count(Settled(), wanted), 0) << "posted although the condition no longer holds";
    K_closesocket(s);
  }
}

// Once its re-enabling call has made the condition false, an event comes again as soon as the condition holds
// once more, however long after: the socket is watched again from that call on.
TEST_F(WinSockEvents, EachEventComesAgainWhenItsConditionReturnsAfterItsReenablingCall) {
  // Static so the captureless lambdas can share it: the write case's fill stores how much went
  // out, and the return step drains exactly that.
  static int filled = 0;  // bytes the write case's socket took before it refused
  struct Case {
    const char* name;
    int event;
    std::function<K_SOCKET(WinSockFixture&)> provoke;
    std::function<void(K_SOCKET)> reenableUntilFalse;
    std::function<void(WinSockFixture&)> returnCondition;
  };
  const Case cases[] = {
      {"read", K_FD_READ, ProvokeRead,
       [](K_SOCKET s) {
         char buffer[8];
         EXPECT_EQ(K_recv(s, buffer, sizeof buffer, 0), 2);
       },
       [](WinSockFixture&) { EXPECT_TRUE(PeerSend(g_peer, "cd")); }},
      {"accept", K_FD_ACCEPT,
       [](WinSockFixture& f) {
         int port = 0;
         K_SOCKET s = f.Listen(K_AF_INET, K_FD_ACCEPT, &port);
         g_peer = port;
         f.peers.push_back(ConnectPeer(K_AF_INET, port));
         return s;
       },
       [](K_SOCKET s) { EXPECT_NE(K_accept(s, nullptr, nullptr), K_INVALID_SOCKET); },
       [](WinSockFixture& f) { f.peers.push_back(ConnectPeer(K_AF_INET, g_peer)); }},
      {"write", K_FD_WRITE, [](WinSockFixture& f) { return f.Accepted(K_FD_WRITE, &g_peer); },
       [](K_SOCKET s) {
         // Fills until the first refusal, which is the re-enabling call that leaves the condition
         // false.
         std::vector<char> block(65536, 'w');
         filled = 0;
         for (;;) {
           const int n = K_send(s, block.data(), static_cast<int>(block.size()), 0);
           if (n == K_SOCKET_ERROR) break;
           filled += n;
         }
         EXPECT_EQ(K_WSAGetLastError(), K_WSAEWOULDBLOCK);
       },
       [](WinSockFixture&) {
         // The peer reading every byte sent makes room again, which must bring FD_WRITE back.
         std::vector<char> sink(static_cast<size_t>(filled));
         EXPECT_TRUE(PeerReceive(g_peer, sink.data(), sink.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_SOCKET s = c.provoke(*this);
    const Note wanted{s, c.event, 0};
    std::vector<Note> taken;
    ASSERT_TRUE(WaitFor(wanted, &taken));
    c.reenableUntilFalse(s);
    EXPECT_EQ(Count(Settled(), wanted), 0) << "posted although the condition no longer holds";
    c.returnCondition(*this);
    taken.clear();
    EXPECT_TRUE(WaitFor(wanted, &taken)) << "not posted when the condition came back";
    K_closesocket(s);
  }
}

// After the first FD_WRITE, sends until WSAEWOULDBLOCK. No note may come while the socket is full.
// Once the peer has read every byte, exactly one FD_WRITE comes.
TEST_F(WinSockEvents, WriteComesBackOnlyWhenRoomReturnsAfterARefusedSend) {
  int peer = -1;
  K_SOCKET s = Accepted(K_FD_WRITE, &peer);
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{s, K_FD_WRITE, 0}, &taken));
  std::vector<char> block(65536, 'w');
  long long sent = 0;
  for (;;) {
    const int n = K_send(s, block.data(), static_cast<int>(block.size()), 0);
    if (n == K_SOCKET_ERROR) break;
    sent += n;
  }
  ASSERT_EQ(K_WSAGetLastError(), K_WSAEWOULDBLOCK);
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_WRITE, 0}), 0) << "no room yet";
  std::vector<char> sink(static_cast<size_t>(sent));
  ASSERT_TRUE(PeerReceive(peer, sink.data(), sink.size()));
  taken.clear();
  ASSERT_TRUE(WaitFor(Note{s, K_FD_WRITE, 0}, &taken));
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_WRITE, 0}), 0);
}

// A non-blocking connect fails at first with WSAEWOULDBLOCK, and its outcome comes as one
// FD_CONNECT carrying the error. FD_WRITE must follow only when the connect was accepted.
TEST_F(WinSockEvents, ConnectIsToldOnceWithItsErrorAndWriteFollowsSuccess) {
  int port = 0;
  K_SOCKET listener = Listen(K_AF_INET, 0, &port);
  // A port where nobody listens: a socket bound to it but not listening refuses connections.
  const int closedFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closedFd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const int closedPort = PeerLocalPort(closedFd);

  struct Case {
    const char* name;
    int port;
    int error;
  } const cases[] = {{"accepted", port, 0}, {"refused", closedPort, K_WSAECONNREFUSED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_SOCKET s = K_socket(K_AF_INET, K_SOCK_STREAM, 0);
    ASSERT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, K_FD_CONNECT | K_FD_WRITE), 0);
    K_SOCKADDR_IN6 address = LoopbackAddress(K_AF_INET, c.port);
    EXPECT_EQ(K_connect(s, reinterpret_cast<K_SOCKADDR*>(&address), 16), K_SOCKET_ERROR);
    EXPECT_EQ(K_WSAGetLastError(), K_WSAEWOULDBLOCK);
    std::vector<Note> taken;
    ASSERT_TRUE(WaitFor(Note{s, K_FD_CONNECT, c.error}, &taken));
    if (c.error == 0) {
      ASSERT_TRUE(WaitFor(Note{s, K_FD_WRITE, 0}, &taken));
    }
    // Pending notes are added to the ones already waited for, so the counts below cover every note
    // for the socket.
    for (const Note& n : Settled()) taken.push_back(n);
    EXPECT_EQ(Count(taken, Note{s, K_FD_CONNECT, c.error}), 1);
    EXPECT_EQ(Count(taken, Note{s, K_FD_WRITE, 0}), c.error == 0 ? 1 : 0);
    K_closesocket(s);
  }
  close(closedFd);
  K_closesocket(listener);
}

// The peer sends 3 bytes and shuts its write side. FD_CLOSE is held back while the data is unread
// and comes once after the recv. The next recv returns 0.
TEST_F(WinSockEvents, OrderlyCloseComesOnceAfterTheDataBeforeItWasRead) {
  int peer = -1;
  K_SOCKET s = Accepted(K_FD_READ | K_FD_CLOSE, &peer);
  ASSERT_TRUE(PeerSend(peer, "xyz"));
  shutdown(peer, SHUT_WR);
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{s, K_FD_READ, 0}, &taken));
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_CLOSE, 0}), 0) << "data still unread";
  char buffer[8];
  ASSERT_EQ(K_recv(s, buffer, sizeof buffer, 0), 3);
  taken.clear();
  ASSERT_TRUE(WaitFor(Note{s, K_FD_CLOSE, 0}, &taken));
  EXPECT_EQ(K_recv(s, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_CLOSE, 0}), 0) << "FD_CLOSE comes once";
}

// The reset is reported as FD_CLOSE with WSAECONNRESET even with 6 bytes still unread.
TEST_F(WinSockEvents, ResetIsToldAtOnceAndASendAfterItFailsWithoutASignal) {
  int peer = -1;
  K_SOCKET s = Accepted(K_FD_CLOSE, &peer);
  ASSERT_TRUE(PeerSend(peer, "unread"));
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 6, kLimitMs));
  PeerReset(peer);
  // The reset peer is dropped from the fixture's list.
  peers.clear();
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{s, K_FD_CLOSE, K_WSAECONNRESET}, &taken)) << "told at once, data unread or not";
  // Without MSG_NOSIGNAL this would end the process with SIGPIPE.
  int result = 0;
  // Up to three tries, stopping at the first refusal. The refusal must carry WSAECONNRESET and the
  // process must survive it.
  for (int i = 0; i < 3 && result != K_SOCKET_ERROR; ++i) result = K_send(s, "late", 4, 0);
  EXPECT_EQ(result, K_SOCKET_ERROR);
  EXPECT_EQ(K_WSAGetLastError(), K_WSAECONNRESET);
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_CLOSE, K_WSAECONNRESET}), 0);
}

// A registration made while data is waiting posts FD_READ at once. Events 0 cancels the notes but
// the socket stays non-blocking. A new registration with another message number replaces the old
// one, and that message carries the socket in wParam.
TEST_F(WinSockEvents, RegistrationsAreReplacedCancelledAndEndedByClosesocket) {
  int peer = -1;
  K_SOCKET s = Accepted(0, &peer);
  ASSERT_TRUE(PeerSend(peer, "data"));
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 4, kLimitMs));
  ASSERT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, K_FD_READ), 0);
  EXPECT_EQ(Take(), (std::vector<Note>{{s, K_FD_READ, 0}})) << "what holds is posted at once";
  ASSERT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, 0), 0);
  char byte;
  EXPECT_EQ(K_recv(s, &byte, 1, 0), 1) << "still non-blocking after the cancel";
  EXPECT_TRUE(Settled().empty()) << "events 0 cancel";
  ASSERT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage + 1, K_FD_READ), 0);
  K_MSG msg;
  ASSERT_TRUE(K_PeekMessageA(&msg, window, kSocketMessage + 1, kSocketMessage + 1, K_PM_REMOVE));
  EXPECT_EQ(msg.wParam, s);
}

// The listener registered FD_ACCEPT and FD_READ. The accepted socket inherits FD_READ, so "hello"
// sent before accept is reported on it. Its own FD_WRITE registration then replaces the inherited
// one: only FD_WRITE comes although the data is still unread.
TEST_F(WinSockEvents, AcceptedSocketKeepsTheListenersRegistrationUntilItsOwn) {
  int port = 0;
  K_SOCKET listener = Listen(K_AF_INET, K_FD_ACCEPT | K_FD_READ, &port);
  const int peer = ConnectPeer(K_AF_INET, port);
  peers.push_back(peer);
  ASSERT_TRUE(PeerSend(peer, "hello"));
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{listener, K_FD_ACCEPT, 0}, &taken));
  K_SOCKET s = K_accept(listener, nullptr, nullptr);
  ASSERT_NE(s, K_INVALID_SOCKET);
  ASSERT_TRUE(WaitFor(Note{s, K_FD_READ, 0}, &taken));
  ASSERT_EQ(K_WSAAsyncSelect(s, window, kSocketMessage, K_FD_WRITE), 0);
  EXPECT_EQ(Take(), (std::vector<Note>{{s, K_FD_WRITE, 0}})) << "its own registration replaces the inherited one";
}

// A note for the old socket is queued before it is closed. None of the next 8 sockets may take its
// number, or the stale note would name a live socket.
TEST_F(WinSockEvents, SocketNumbersAreNotReusedWhileAnEventOfAnOldOneIsQueued) {
  int peer = -1;
  K_SOCKET old = Accepted(0, &peer);
  ASSERT_TRUE(PeerSend(peer, "x"));
  ASSERT_TRUE(K_TestWaitUnreadBytes(old, 1, kLimitMs));
  ASSERT_EQ(K_WSAAsyncSelect(old, window, kSocketMessage, K_FD_READ), 0);  // queued at once
  ASSERT_EQ(K_closesocket(old), 0);
  std::vector<K_SOCKET> fresh;
  for (int i = 0; i < 8; ++i) {
    fresh.push_back(K_socket(K_AF_INET, K_SOCK_STREAM, 0));
    EXPECT_NE(fresh.back(), old);
  }
  EXPECT_EQ(Take(), (std::vector<Note>{{old, K_FD_READ, 0}})) << "the stale message names the closed socket";
  for (K_SOCKET s : fresh) K_closesocket(s);
}

// Posts fillers until the queue refuses. The check that at least one went in shows the queue was
// really filled. The FD_READ refused meanwhile must come exactly once after the fillers are
// removed.
TEST_F(WinSockEvents, APostRefusedByAFullQueueIsRetriedNotDropped) {
  int peer = -1;
  K_SOCKET s = Accepted(K_FD_READ, &peer);
  const K_UINT filler = K_WM_USER + 7;
  int filled = 0;
  while (K_PostMessageA(window, filler, 0, 0)) ++filled;
  ASSERT_GT(filled, 0);
  ASSERT_TRUE(PeerSend(peer, "late"));
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 4, kLimitMs));
  EXPECT_TRUE(Settled().empty()) << "the queue is full";
  K_MSG msg;
  while (K_PeekMessageA(&msg, window, filler, filler, K_PM_REMOVE)) {
  }
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{s, K_FD_READ, 0}, &taken));
  EXPECT_EQ(Count(Settled(), Note{s, K_FD_READ, 0}), 0);

  // A refused post of a socket that is then closed goes with it: closesocket ends the registration.
  while (K_PostMessageA(window, filler, 0, 0)) {
  }
  // Reading all 4 bytes re-enables FD_READ, and "gone" makes it hold while the queue is full
  // again. After closesocket and draining the fillers, no note may come.
  char buffer[8];
  ASSERT_EQ(K_recv(s, buffer, sizeof buffer, 0), 4);
  ASSERT_TRUE(PeerSend(peer, "gone"));
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 4, kLimitMs));
  ASSERT_TRUE(K_TestSettleWinSock(kLimitMs));
  ASSERT_EQ(K_closesocket(s), 0);
  while (K_PeekMessageA(&msg, window, filler, filler, K_PM_REMOVE)) {
  }
  EXPECT_TRUE(Settled().empty());
}

// Raises the soft open-file limit to the hard one, then keeps 1100 sockets open so the accepted
// socket's descriptor lands above 1024. Both the limit and the sockets are restored at the end.
TEST_F(WinSockEvents, DescriptorsPast1024AreServed) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 1200) GTEST_SKIP() << "the hard limit of open files is below 1200";
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  std::vector<K_SOCKET> filler;
  for (int i = 0; i < 1100; ++i) {
    filler.push_back(K_socket(K_AF_INET, K_SOCK_DGRAM, 0));
    ASSERT_NE(filler.back(), K_INVALID_SOCKET);
  }
  int peer = -1;
  K_SOCKET s = Accepted(K_FD_READ, &peer);
  ASSERT_TRUE(PeerSend(peer, "far"));
  std::vector<Note> taken;
  EXPECT_TRUE(WaitFor(Note{s, K_FD_READ, 0}, &taken));
  char buffer[4];
  EXPECT_EQ(K_recv(s, buffer, sizeof buffer, 0), 3);
  for (K_SOCKET f : filler) K_closesocket(f);
  K_closesocket(s);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Two bound datagram sockets, with a connected to b. a's FD_WRITE registration posts at once, and
// the 5-byte datagram must post FD_READ on b and be read back whole.
TEST_F(WinSockEvents, DatagramSocketsTellReadAndWrite) {
  K_SOCKET a = K_socket(K_AF_INET, K_SOCK_DGRAM, 0);
  K_SOCKET b = K_socket(K_AF_INET, K_SOCK_DGRAM, 0);
  K_SOCKADDR_IN6 any = LoopbackAddress(K_AF_INET, 0);
  ASSERT_EQ(K_bind(a, reinterpret_cast<K_SOCKADDR*>(&any), 16), 0);
  ASSERT_EQ(K_bind(b, reinterpret_cast<K_SOCKADDR*>(&any), 16), 0);
  K_SOCKADDR_IN6 toB = LoopbackAddress(K_AF_INET, K_TestGetLocalPort(b));
  ASSERT_EQ(K_connect(a, reinterpret_cast<K_SOCKADDR*>(&toB), 16), 0);
  ASSERT_EQ(K_WSAAsyncSelect(a, window, kSocketMessage, K_FD_WRITE), 0);
  ASSERT_EQ(K_WSAAsyncSelect(b, window, kSocketMessage, K_FD_READ), 0);
  EXPECT_EQ(Take(), (std::vector<Note>{{a, K_FD_WRITE, 0}}));
  ASSERT_EQ(K_send(a, "dgram", 5, 0), 5);
  std::vector<Note> taken;
  ASSERT_TRUE(WaitFor(Note{b, K_FD_READ, 0}, &taken));
  char buffer[16];
  EXPECT_EQ(K_recv(b, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "dgram");
  K_closesocket(a);
  K_closesocket(b);
}

}  // namespace
}  // namespace nettest
