// The WinSock calls: start and end counted, WSANOTINITIALISED outside them, errors mapped and kept per thread,
// lengths refused, addresses converted field by field, the byte-order helpers and the test calls.
#include <thread>

#include "WinSockFixture.h"

namespace nettest {
namespace {

using WinSockCalls = WinSockFixture;

// No fixture here, so WinSock is not started. Every call below uses socket 1, which was never
// made, so the not-initialised error must come before any socket lookup.
TEST(WinSockStart, CallsOutsideStartupFailWithNotInitialised) {
  ASSERT_EQ(K_WSACleanup(), K_SOCKET_ERROR);
  ASSERT_EQ(K_WSAGetLastError(), K_WSANOTINITIALISED);
  char buffer[4];
  K_SOCKADDR_IN6 address = LoopbackAddress(K_AF_INET, 0);
  const K_SOCKADDR* name = reinterpret_cast<K_SOCKADDR*>(&address);
  struct Case {
    const char* name;
    std::function<bool()> fails;
  } const cases[] = {
      {"socket", [] { return K_socket(K_AF_INET, K_SOCK_STREAM, 0) == K_INVALID_SOCKET; }},
      {"bind", [&] { return K_bind(1, name, 16) == K_SOCKET_ERROR; }},
      {"listen", [] { return K_listen(1, 1) == K_SOCKET_ERROR; }},
      {"accept", [] { return K_accept(1, nullptr, nullptr) == K_INVALID_SOCKET; }},
      {"connect", [&] { return K_connect(1, name, 16) == K_SOCKET_ERROR; }},
      {"closesocket", [] { return K_closesocket(1) == K_SOCKET_ERROR; }},
      {"shutdown", [] { return K_shutdown(1, K_SD_BOTH) == K_SOCKET_ERROR; }},
      {"recv", [&] { return K_recv(1, buffer, 4, 0) == K_SOCKET_ERROR; }},
      {"send", [&] { return K_send(1, buffer, 4, 0) == K_SOCKET_ERROR; }},
      {"WSAAsyncSelect", [] { return K_WSAAsyncSelect(1, nullptr, kSocketMessage, 0) == K_SOCKET_ERROR; }},
      {"WSACleanup", [] { return K_WSACleanup() == K_SOCKET_ERROR; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_WSAGetLastError();
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(K_WSAGetLastError(), K_WSANOTINITIALISED);
  }
}

// Requests below the lowest supported version fail and are not counted. A request above the
// highest is granted the highest. Three successes here: the first two cleanups keep both sockets
// open, the third closes them, and a fourth fails.
TEST(WinSockStart, StartupsAreCountedAndTheLastCleanupClosesEverySocket) {
  K_WSADATA data;
  struct Version {
    K_WORD requested;
    int result;
    K_WORD granted;
  } const versions[] = {{0x0000, K_WSAVERNOTSUPPORTED, 0}, {0x0001, K_WSAVERNOTSUPPORTED, 0},
                        {0x0101, 0, 0x0101},                {0x0202, 0, 0x0202},
                        {0x0303, 0, 0x0202}};
  int started = 0;
  for (const Version& v : versions) {
    SCOPED_TRACE(v.requested);
    ASSERT_EQ(K_WSAStartup(v.requested, &data), v.result);
    if (v.result == 0) {
      ++started;
      EXPECT_EQ(data.wVersion, v.granted);
      EXPECT_EQ(data.wHighVersion, 0x0202);
    }
  }
  K_socket(K_AF_INET, K_SOCK_STREAM, 0);
  K_socket(K_AF_INET, K_SOCK_DGRAM, 0);
  EXPECT_EQ(K_TestGetOpenSocketCount(), 2);
  // Starts at 1 so every cleanup but the last runs here, and the sockets must stay open through
  // each of them.
  for (int i = 1; i < started; ++i) {
    EXPECT_EQ(K_WSACleanup(), 0);
    EXPECT_EQ(K_TestGetOpenSocketCount(), 2) << "still started";
  }
  EXPECT_EQ(K_WSACleanup(), 0);
  EXPECT_EQ(K_TestGetOpenSocketCount(), 0);
  EXPECT_EQ(K_WSACleanup(), K_SOCKET_ERROR);
  EXPECT_EQ(K_WSAGetLastError(), K_WSANOTINITIALISED);
}

TEST_F(WinSockCalls, FailuresGiveTheirWinSockErrors) {
  int peer = -1;
  K_SOCKET connected = Accepted(K_FD_READ, &peer);
  int port = 0;
  K_SOCKET listener = Listen(K_AF_INET, 0, &port);
  K_SOCKET fresh = K_socket(K_AF_INET, K_SOCK_STREAM, 0);
  K_SOCKET fresh6 = K_socket(K_AF_INET6, K_SOCK_STREAM, 0);
  K_SOCKADDR_IN6 v4 = LoopbackAddress(K_AF_INET, 0);
  K_SOCKADDR_IN6 used = LoopbackAddress(K_AF_INET, port);
  auto* v4Name = reinterpret_cast<K_SOCKADDR*>(&v4);
  char buffer[16];
  // A port nobody listens on, for the refused connect.
  const int closedFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closedFd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  K_SOCKADDR_IN6 refused = LoopbackAddress(K_AF_INET, PeerLocalPort(closedFd));

  // Each case pairs a call expected to fail with the error it must leave. The error is read right
  // after the call, before the next case can change it.
  struct Case {
    const char* name;
    std::function<bool()> fails;
    int error;
  } const cases[] = {
      {"recv negative length", [&] { return K_recv(connected, buffer, -1, 0) == K_SOCKET_ERROR; }, K_WSAEINVAL},
      {"send negative length", [&] { return K_send(connected, buffer, -5, 0) == K_SOCKET_ERROR; }, K_WSAEINVAL},
      {"recv without a buffer", [&] { return K_recv(connected, nullptr, 4, 0) == K_SOCKET_ERROR; }, K_WSAEFAULT},
      {"recv out-of-band", [&] { return K_recv(connected, buffer, 4, 1) == K_SOCKET_ERROR; }, K_WSAEOPNOTSUPP},
      {"recv with nothing there", [&] { return K_recv(connected, buffer, 4, 0) == K_SOCKET_ERROR; },
       K_WSAEWOULDBLOCK},
      {"recv unknown socket", [&] { return K_recv(999999, buffer, 4, 0) == K_SOCKET_ERROR; }, K_WSAENOTSOCK},
      {"recv unconnected", [&] { return K_recv(fresh, buffer, 4, 0) == K_SOCKET_ERROR; }, K_WSAENOTCONN},
      {"send unconnected", [&] { return K_send(fresh, buffer, 4, 0) == K_SOCKET_ERROR; }, K_WSAENOTCONN},
      {"bind short address", [&] { return K_bind(fresh, v4Name, 15) == K_SOCKET_ERROR; }, K_WSAEFAULT},
      {"bind negative length", [&] { return K_bind(fresh, v4Name, -16) == K_SOCKET_ERROR; }, K_WSAEINVAL},
      {"bind other family", [&] { return K_bind(fresh6, v4Name, 28) == K_SOCKET_ERROR; }, K_WSAEAFNOSUPPORT},
      {"bind port in use",
       [&] { return K_bind(fresh, reinterpret_cast<K_SOCKADDR*>(&used), 16) == K_SOCKET_ERROR; }, K_WSAEADDRINUSE},
      {"listen unbound", [&] { return K_listen(fresh, 5) == K_SOCKET_ERROR; }, K_WSAEINVAL},
      {"accept not listening", [&] { return K_accept(fresh, nullptr, nullptr) == K_INVALID_SOCKET; }, K_WSAEINVAL},
      {"accept small address",
       [&] {
         // 8 is less than the 16 bytes of an IPv4 address, so accept must refuse the buffer.
         int length = 8;
         return K_accept(listener, reinterpret_cast<K_SOCKADDR*>(buffer), &length) == K_INVALID_SOCKET;
       },
       K_WSAEFAULT},
      {"connect refused",
       [&] { return K_connect(fresh, reinterpret_cast<K_SOCKADDR*>(&refused), 16) == K_SOCKET_ERROR; },
       K_WSAECONNREFUSED},
      {"shutdown bad direction", [&] { return K_shutdown(connected, 7) == K_SOCKET_ERROR; }, K_WSAEINVAL},
      {"socket bad family", [] { return K_socket(5, K_SOCK_STREAM, 0) == K_INVALID_SOCKET; }, K_WSAEAFNOSUPPORT},
      {"socket bad protocol", [] { return K_socket(K_AF_INET, K_SOCK_STREAM, 17) == K_INVALID_SOCKET; },
       K_WSAEPROTONOSUPPORT},
      {"select without a window",
       [&] { return K_WSAAsyncSelect(connected, nullptr, kSocketMessage, K_FD_READ) == K_SOCKET_ERROR; },
       K_WSAEINVAL},
      {"select unknown events",
       [&] { return K_WSAAsyncSelect(connected, window, kSocketMessage, 0x400) == K_SOCKET_ERROR; }, K_WSAEINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(K_WSAGetLastError(), c.error);
  }
  close(closedFd);
}

// One thread's error must not reach another. The first thread's call has both an unknown socket
// and a negative length and must report the socket. The main thread's WSAENOTSOCK must survive
// both threads.
TEST_F(WinSockCalls, LastErrorIsKeptPerThread) {
  char buffer[4];
  ASSERT_EQ(K_recv(424242, buffer, 4, 0), K_SOCKET_ERROR);
  int other = 0;
  std::thread([&] {
    K_recv(424242, buffer, -1, 0);
    other = K_WSAGetLastError();
  }).join();
  EXPECT_EQ(other, K_WSAENOTSOCK) << "the length is checked after the socket";
  EXPECT_EQ(K_WSAGetLastError(), K_WSAENOTSOCK);
  std::thread([&] {
    K_socket(5, K_SOCK_STREAM, 0);
    other = K_WSAGetLastError();
  }).join();
  EXPECT_EQ(other, K_WSAEAFNOSUPPORT);
  EXPECT_EQ(K_WSAGetLastError(), K_WSAENOTSOCK);
}

// The 0xEE fill marks untouched bytes, so address[length] shows whether accept wrote past the
// length it returned (16 or 28, both inside the 40-byte buffer). The port bytes are laid out high
// byte first.
TEST_F(WinSockCalls, AcceptGivesThePeersAddressFieldByField) {
  struct Case {
    const char* name;
    int family;
  } const cases[] = {{"IPv4", K_AF_INET}, {"IPv6", K_AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == K_AF_INET6 && !HaveIpv6Loopback()) {
      std::printf("::1 is missing here: the IPv6 case is skipped\n");
      continue;
    }
    int port = 0;
    K_SOCKET listener = Listen(c.family, 0, &port);
    const int peer = ConnectPeer(c.family, port);
    ASSERT_GE(peer, 0);
    peers.push_back(peer);
    unsigned char address[40];
    std::memset(address, 0xEE, sizeof address);
    int length = sizeof address;
    K_SOCKET s = K_accept(listener, reinterpret_cast<K_SOCKADDR*>(address), &length);
    ASSERT_NE(s, K_INVALID_SOCKET);
    const int peerPort = PeerLocalPort(peer);
    const unsigned char portBytes[2] = {static_cast<unsigned char>(peerPort >> 8),
                                        static_cast<unsigned char>(peerPort & 0xFF)};
    if (c.family == K_AF_INET) {
      EXPECT_EQ(length, 16);
      // The family value, then the port, then the loopback address bytes.
      const unsigned char expected[8] = {2, 0, portBytes[0], portBytes[1], 127, 0, 0, 1};
      EXPECT_EQ(std::memcmp(address, expected, 8), 0);
    } else {
      EXPECT_EQ(length, 28);
      // The family value, the port, four zero bytes, then the 16 bytes of ::1, whose last byte is
      // set below.
      unsigned char expected[24] = {23, 0, portBytes[0], portBytes[1], 0, 0, 0, 0};
      expected[8 + 15] = 1;  // ::1
      EXPECT_EQ(std::memcmp(address, expected, 24), 0);
    }
    EXPECT_EQ(address[length], 0xEE) << "nothing written past the address";
    K_closesocket(s);
    K_closesocket(listener);
  }
}

TEST(WinSockHelpers, ByteOrderAndAddressText) {
  EXPECT_EQ(K_htons(0x1234), 0x3412);
  EXPECT_EQ(K_ntohs(0x3412), 0x1234);
  struct Case {
    const char* text;
    K_ULONG expected;
  } const cases[] = {{"127.0.0.1", 0x0100007F}, {"10.1.2.3", 0x0302010A}, {"255.255.255.255", 0xFFFFFFFF},
                     {"1.2.3", K_INADDR_NONE},   {"300.1.1.1", K_INADDR_NONE}, {"", K_INADDR_NONE},
                     {"::1", K_INADDR_NONE},      {nullptr, K_INADDR_NONE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(K_inet_addr(c.text), c.expected);
  }
}

// Only send calls are counted. The second fails with no bytes sent, and the third sends just 1
// byte. Trace: "abcd" 4, "efgh" refused, "ijkl" sends only 'i', "mnop" 4, so the peer reads the 9
// bytes "abcdimnop".
TEST_F(WinSockCalls, InjectedFailuresAndShortTransfersHitTheNthCall) {
  int peer = -1;
  K_SOCKET s = Accepted(0, &peer);
  K_TestFailNthWinSockCall("send", 2, K_WSAECONNABORTED);
  K_TestShortenNthWinSockCall("send", 3, 1);
  EXPECT_EQ(K_send(s, "abcd", 4, 0), 4);
  EXPECT_EQ(K_send(s, "efgh", 4, 0), K_SOCKET_ERROR);
  EXPECT_EQ(K_WSAGetLastError(), K_WSAECONNABORTED);
  EXPECT_EQ(K_send(s, "ijkl", 4, 0), 1);
  EXPECT_EQ(K_send(s, "mnop", 4, 0), 4);
  char got[9] = {};
  ASSERT_TRUE(PeerReceive(peer, got, 9));
  EXPECT_EQ(std::string(got, 9), "abcdimnop");
}

// Accepted closes its listener, so only the accepted socket is counted. Closing the same number a
// second time must fail with WSAENOTSOCK.
TEST_F(WinSockCalls, OpenSocketCountFollowsSocketsAndAccepts) {
  EXPECT_EQ(K_TestGetOpenSocketCount(), 0);
  int peer = -1;
  K_SOCKET s = Accepted(0, &peer);
  EXPECT_EQ(K_TestGetOpenSocketCount(), 1) << "the listener was closed";
  K_closesocket(s);
  EXPECT_EQ(K_TestGetOpenSocketCount(), 0);
  EXPECT_EQ(K_closesocket(s), K_SOCKET_ERROR);
  EXPECT_EQ(K_WSAGetLastError(), K_WSAENOTSOCK);
}

}  // namespace
}  // namespace nettest
