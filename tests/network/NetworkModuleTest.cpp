// The network module's handles and events: accept and its record, the event table (datagram handles included),
// the per-frame deletion rules, TerminateNetwork, the failure paths of AcceptNetWork, message 1285 through the
// engine's own window procedure, the results while the network is not started and a start without ws2_32.dll.
#include "Library/Main/KvNetwork.h"
#include "Library/Main/KvString.h"
#include "Library/Main/Windows/KvWindow.h"
#include "NetworkFixture.h"

namespace nettest {
namespace {

using NetworkModule = NetworkFixture;

TEST_F(NetworkModule, AcceptFillsTheRecordWithThePeersAddressAndPortBytes) {
  struct Case {
    const char* name;
    int family;
    int rawMode;
    int keepLost;
  } const cases[] = {{"IPv4", K_AF_INET, 0, 0},
                     {"IPv6", K_AF_INET6, 0, 0},
                     {"raw mode", K_AF_INET, 1, 0},
                     {"lost connections kept", K_AF_INET, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == K_AF_INET6 && !HaveIpv6Loopback()) {
      std::printf("::1 is missing here: the IPv6 case is skipped\n");
      continue;
    }
    NetworkStartOptions options;
    options.family = c.family;
    options.rawMode = c.rawMode;
    options.keepLost = c.keepLost;
    Start(options);
    int peer = -1;
    const int handle = Connect(&peer);
    ASSERT_NE(handle, -1);
    const NetworkHandleRecord* r = Connection(handle);
    EXPECT_EQ(r->Datagram, 0);
    EXPECT_EQ(r->Valid, 1);
    EXPECT_EQ(r->IPv6, c.family == K_AF_INET6 ? 1 : 0);
    EXPECT_EQ(r->Error, 0);
    EXPECT_EQ(r->ConnectPending, 0);
    EXPECT_EQ(r->Connected, 1);
    EXPECT_EQ(r->DeleteReady, 0);
    EXPECT_EQ(r->AcceptWordA, 0);
    EXPECT_EQ(r->AcceptWordB, 1);
    EXPECT_EQ(r->PacketMode, c.rawMode == 0 ? 1 : 0);
    EXPECT_EQ(r->AutoDelete, c.keepLost == 0 ? 1 : 0);
    // The port field as it lies in the address: the high byte first.
    const int port = PeerLocalPort(peer);
    // Reading PeerPort as bytes checks network byte order. Port 50000 is 0xC350, so byte 0 must be
    // 0xC3 and byte 1 0x50, and every bit above the low sixteen must stay zero.
    const auto* portBytes = reinterpret_cast<const unsigned char*>(&r->PeerPort);
    EXPECT_EQ(portBytes[0], port >> 8);
    EXPECT_EQ(portBytes[1], port & 0xFF);
    EXPECT_EQ(r->PeerPort >> 16, 0);
    if (c.family == K_AF_INET6) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(r->PeerIPv6);
      // The IPv6 loopback ::1 is fifteen zero bytes followed by a single 1 in the last byte.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], i == 15 ? 1 : 0) << i;
    } else {
      const unsigned char loopback[4] = {127, 0, 0, 1};
      EXPECT_EQ(std::memcmp(r->PeerIPv4, loopback, 4), 0);
    }
    Stop();
  }
}

// A datagram handle with a socket of its own, as the game-facing calls would make it.
int MakeDatagramHandle() {
  // The handle is built by hand rather than through an accept: only Datagram, Valid and Socket are
  // filled, and every other field keeps what CreateHandle gave it.
  const int handle = CreateHandle(kNetworkHandleType, -1);
  NetworkHandleRecord* r = Connection(handle);
  r->Datagram = 1;
  r->Valid = 1;
  r->Socket = WinApi.socket(K_AF_INET, K_SOCK_DGRAM, 0);
  return handle;
}

TEST_F(NetworkModule, EventsActOnTheirHandlesAsTheTableSays) {
  Start();
  int peer = -1;
  const int stream = Connect(&peer);
  ASSERT_NE(stream, -1);
  const int datagram = MakeDatagramHandle();

  struct Flags {
    int connected, connectPending, deleteReady, readable, writable;
  };
  struct Case {
    const char* name;
    bool onDatagram;
    int event;
    int error;
    Flags before;
    Flags after;
    K_LRESULT result;
  } const cases[] = {
      {"datagram read", true, K_FD_READ, 0, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, 1},
      {"datagram write", true, K_FD_WRITE, 0, {1, 1, 1, 0, 0}, {1, 1, 1, 0, 1}, 1},
      {"datagram connect", true, K_FD_CONNECT, 0, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, 1},
      {"datagram close", true, K_FD_CLOSE, 0, {1, 0, 1, 0, 0}, {1, 0, 1, 0, 0}, 1},
      {"connect", false, K_FD_CONNECT, 0, {0, 1, 1, 0, 0}, {1, 0, 1, 0, 0}, 1},
      {"connect refused", false, K_FD_CONNECT, K_WSAECONNREFUSED, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, 1},
      {"close", false, K_FD_CLOSE, 0, {1, 0, 1, 0, 0}, {0, 0, 0, 0, 0}, 1},
      {"out-of-band", false, K_FD_OOB, 0, {1, 0, 1, 0, 0}, {1, 0, 1, 0, 0}, 1},
  };
  // Each case writes all five flags before the event and compares all five after, so no case
  // depends on the one before it, even though the stream and datagram handles are shared by all of
  // them. Datagram handles only gain Readable or Writable, and connect and close leave their flags
  // alone. On the stream, connect moves pending to connected unless an error such as refused comes
  // with it, and close clears Connected and DeleteReady together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkHandleRecord* r = Connection(c.onDatagram ? datagram : stream);
    r->Connected = c.before.connected;
    r->ConnectPending = c.before.connectPending;
    r->DeleteReady = c.before.deleteReady;
    r->Readable = c.before.readable;
    r->Writable = c.before.writable;
    // The socket goes in as the wParam, and K_MAKELPARAM puts the event in the low word and the
    // error code in the high word, as WinSock's asynchronous select reports them.
    EXPECT_EQ(HandleSocketEvent(Network.Window, kNetworkSocketMessage, r->Socket, K_MAKELPARAM(c.event, c.error)),
              c.result);
    EXPECT_EQ(r->Connected, c.after.connected);
    EXPECT_EQ(r->ConnectPending, c.after.connectPending);
    EXPECT_EQ(r->DeleteReady, c.after.deleteReady);
    EXPECT_EQ(r->Readable, c.after.readable);
    EXPECT_EQ(r->Writable, c.after.writable);
  }
}

TEST_F(NetworkModule, UnknownSocketsAndAnInvalidListeningHandleGetTheirResults) {
  Start();
  // A socket that matches no handle returns 0 and adds the numbered error entry to the log.
  EXPECT_EQ(HandleSocketEvent(Network.Window, kNetworkSocketMessage, 987654, K_MAKELPARAM(K_FD_READ, 0)), 0);
  EXPECT_EQ(FirstMissing(ReadLog(), {"通信エラー No.1\r\n"}), "");
  const K_SOCKET listener = Connection(Network.ListeningHandle)->Socket;
  const int listening = Network.ListeningHandle;
  // With bit 16 flipped, the value no longer names the listening handle, so the accept event
  // returns -1. The real value is put back afterwards so the fixture can stop normally.
  Network.ListeningHandle = listening ^ 0x00010000;  // a stale check ID
  EXPECT_EQ(HandleSocketEvent(Network.Window, kNetworkSocketMessage, listener, K_MAKELPARAM(K_FD_ACCEPT, 0)), -1);
  Network.ListeningHandle = listening;
}

TEST_F(NetworkModule, AStaleEventAfterADeletionFindsNoHandle) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  const K_SOCKET s = Connection(handle)->Socket;
  ASSERT_TRUE(PeerSend(peer, Frame("late")));
  // A frame is four bytes longer than its payload, so "late" is awaited as 8 unread bytes.
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 8, kLimitMs));
  ASSERT_TRUE(K_TestSettleWinSock(kLimitMs));  // its read event is queued
  // The handle is deleted while its read event is still queued. Processing that event afterwards
  // must end like an unknown socket does, with the same numbered log entry.
  ASSERT_EQ(DeleteHandle(handle), 0);
  ProcessNetworkMessages(0);
  EXPECT_EQ(FirstMissing(ReadLog(), {"通信エラー No.1\r\n"}), "");
}

TEST_F(NetworkModule, ACloseEventTakesTheDataBeforeItFirst) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(StepUntil([] { return true; }));
  ASSERT_TRUE(PeerSend(peer, Frame("last") + Frame("words")));
  // Shutting the peer's write side lets a close be reported while both frames are still unread: (4
  // + 4) + (4 + 5) = 17 bytes.
  shutdown(peer, SHUT_WR);
  const K_SOCKET s = Connection(handle)->Socket;
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 17, kLimitMs));
  // A close told before the data was read, as WinSock may do: the data is taken before the flags change.
  EXPECT_EQ(HandleSocketEvent(Network.Window, kNetworkSocketMessage, s, K_MAKELPARAM(K_FD_CLOSE, 0)), 1);
  EXPECT_EQ(Connection(handle)->Connected, 0);
  // ReceivedTotal counts payload only, 4 + 5 = 9, without the four extra bytes each frame carries.
  EXPECT_EQ(Connection(handle)->ReceivedTotal, 9);
  EXPECT_EQ(Taken(handle, 9), "lastwords");
}

TEST_F(NetworkModule, ThePerFrameStepDeletesFinishedConnectionsOnly) {
  struct Case {
    const char* name;
    int mode;
    int connected, deleteReady, autoDelete, error;
    bool deleted;
  } const cases[] = {
      {"closed, not drained", 1, 0, 0, 1, 0, false},
      {"closed and drained", 1, 0, 1, 1, 0, true},
      {"closed and drained, kept", 1, 0, 1, 0, 0, false},
      {"connected, drained", 1, 1, 1, 1, 0, false},
      {"in error, kept", 1, 1, 0, 0, 1, true},
      {"in error, mode 0", 0, 1, 0, 0, 1, false},
      {"closed and drained, mode 0", 0, 0, 1, 1, 0, false},
  };
  // One network serves every case. Each case accepts a fresh connection, forces its flags, and
  // deletes the handle by hand whenever the step kept it.
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    const int handle = Connect(&peer);
    ASSERT_NE(handle, -1);
    NetworkHandleRecord* r = Connection(handle);
    r->Connected = c.connected;
    r->DeleteReady = c.deleteReady;
    r->AutoDelete = c.autoDelete;
    r->Error = c.error;
    const int openBefore = K_TestGetOpenSocketCount();
    // In mode 1 a connection is deleted when it is closed, drained and set to auto-delete, or when
    // it is in error whatever AutoDelete says. Mode 0 deletes nothing.
    ProcessNetworkMessages(c.mode);
    EXPECT_EQ(Connection(handle) == nullptr, c.deleted);
    EXPECT_EQ(K_TestGetOpenSocketCount(), openBefore - (c.deleted ? 1 : 0)) << "the delete callback closed it";
    if (!c.deleted) DeleteHandle(handle);
  }
  // The listening handle must survive every step, whatever the case.
  EXPECT_NE(Connection(Network.ListeningHandle), nullptr);
}

TEST_F(NetworkModule, TerminateNetworkEndsEverythingAndCleansUpWinSockOnce) {
  struct Case {
    const char* name;
    NetworkThread thread;
    bool waitedOut;
  } const cases[] = {{"no thread", NetworkThread::None, false},
                     {"a thread that answers", NetworkThread::Answers, false},
                     {"a thread that never answers", NetworkThread::NeverAnswers, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitializeLog(), 0);
    // Under the test clock the bounded wait's sleeps only yield: a thread that answers gets real time to do it.
    if (c.thread == NetworkThread::Answers) K_TestRemoveClock();
    NetworkStartOptions options;
    options.thread = c.thread;
    Start(options);
    int peer = -1;
    ASSERT_NE(Connect(&peer), -1);
    K_WSADATA data;
    // WinSock counts its starts. After TerminateNetwork, one more cleanup must succeed and a
    // second must fail, which shows TerminateNetwork ended exactly one start.
    ASSERT_EQ(K_WSAStartup(0x0202, &data), 0);  // a second user of WinSock keeps it started
    const K_HWND window = Network.Window;
    EXPECT_EQ(TerminateNetwork(), 0);
    const std::string log = ReadLog();
    EXPECT_EQ(FirstMissing(log, {"ネットワーク関連の終了処理を行います \r\n", "ネットワーク関連の終了処理は完了しました\r\n"}), "");
    EXPECT_EQ(log.find("ネットワークスレッドの終了を待ちきれませんでした") != std::string::npos, c.waitedOut);
    const NetworkState zero{};
    // Comparing against a value-initialised NetworkState checks that every byte of the module
    // state was reset, the window and listening handle included.
    EXPECT_EQ(std::memcmp(&Network, &zero, sizeof zero), 0);
    EXPECT_EQ(HandleTypeManagers[kNetworkHandleType].Initialized, 0);
    EXPECT_FALSE(K_IsWindow(window));
    EXPECT_EQ(K_TestGetOpenSocketCount(), 0);
    EXPECT_EQ(K_WSACleanup(), 0) << "TerminateNetwork ended only its own start";
    EXPECT_EQ(K_WSACleanup(), K_SOCKET_ERROR);
    // After the end, message 1285 finds no handle.
    EXPECT_EQ(HandleSocketEvent(window, kNetworkSocketMessage, 1, K_MAKELPARAM(K_FD_READ, 0)), 0);
    EXPECT_EQ(FirstMissing(ReadLog(), {"終了処理は完了しました\r\n", "通信エラー No.1\r\n"}), "");
    StopTestNetwork();
    // The clock removed for the answering case is reinstalled, so each later case runs under the
    // test clock again.
    if (!K_TestIsClockInstalled()) K_TestInstallClock();
  }
}

TEST_F(NetworkModule, AcceptFailuresLeaveTheListenerServingLaterConnections) {
  struct Case {
    const char* name;
    const char* function;  // the WinSock call that fails, or NULL for the handle limit
    int error;
    const char* logged;
    bool peerSeesEnd;  // the failed connection was closed (else it waits and is accepted at the next event)
    size_t live;       // connections afterwards
  } const cases[] = {
      {"accept", "accept", K_WSAEMFILE, "ネットワークログ。acceptに失敗しました[10024]\r\n", false, 1},
      {"WSAAsyncSelect", "WSAAsyncSelect", K_WSAENOBUFS,
       "ネットワークログ。WSAAsyncSelectのエラー in AcceptNetWork[10055]\r\n", true, 0},
      {"handle limit", nullptr, 0, "accept 用のハンドル作成に失敗しました \r\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitializeLog(), 0);
    NetworkStartOptions options;
    // With room for only two handles, the handle-limit case takes the one connection slot first,
    // so the next accept has no handle to give.
    options.handleLimit = 2;  // the listening handle and one connection
    Start(options);
    if (c.function != nullptr) {
      // Only the first call of the named function fails. Later calls go through, which is what
      // lets the listener accept again afterwards.
      K_TestFailNthWinSockCall(c.function, 1, c.error);
    } else {
      int first = -1;
      ASSERT_NE(Connect(&first), -1);
    }
    // If accept fails, the connection stays queued and is taken at the next event, so one is live.
    // If WSAAsyncSelect fails, the accepted socket is closed and none is live. In the handle-limit
    // case, the earlier connection is the one live.
    const int failed = ConnectPeer(K_AF_INET, TestNetworkPort());
    peers.push_back(failed);
    ASSERT_TRUE(StepUntil([&] {
      return ReadLog().find(c.logged) != std::string::npos && LiveConnections().size() == c.live;
    }));
    if (c.peerSeesEnd) {
      EXPECT_TRUE(PeerSeesEnd(failed));
    }
    // The listener plus each live connection: 1 + 1 = 2 open sockets after the accept and
    // handle-limit cases, and 1 after the WSAAsyncSelect case.
    EXPECT_EQ(K_TestGetOpenSocketCount(), 1 + static_cast<int>(c.live)) << "no socket left behind";
    EXPECT_NE(Connection(Network.ListeningHandle), nullptr);
    for (int handle : LiveConnections()) DeleteHandle(handle);
    int later = -1;
    // A new connection being accepted after the cleanup shows the listener still receives accept
    // events.
    EXPECT_NE(Connect(&later), -1) << "FD_ACCEPT was re-enabled";
    Stop();
  }
}

TEST_F(NetworkModule, Message1285ReachesTheModuleThroughTheEnginesWindowProcedure) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(PeerSend(peer, Frame("through the procedure")));
  const K_SOCKET s = Connection(handle)->Socket;
  // "through the procedure" is 21 bytes of payload, awaited as 25 with the frame's four extra
  // bytes.
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 25, kLimitMs));
  // Sending 1285 straight to EngineWindowProc checks that the engine's procedure routes it to the
  // module. The read is handled and returns 1, while an unknown socket returns 0, just as
  // HandleSocketEvent alone does.
  EXPECT_EQ(EngineWindowProc(Network.Window, 1285, s, K_MAKELPARAM(K_FD_READ, 0)), 1);
  EXPECT_EQ(Connection(handle)->ReceivedTotal, 21);
  EXPECT_EQ(Taken(handle, 21), "through the procedure");
  EXPECT_EQ(EngineWindowProc(Network.Window, 1285, 424242, K_MAKELPARAM(K_FD_READ, 0)), 0);
}

// Before any start, calls that need a handle or the listener return -1, and the per-frame step and
// termination return 0. The handle passed to RecvSocket and SendSocket carries the network type
// and nothing else.
TEST_F(NetworkModule, NotStartedEveryOperationReturnsAtOnce) {
  struct Case {
    const char* name;
    std::function<long()> call;
    long result;
  } const cases[] = {
      {"AcceptNetWork", [] { return static_cast<long>(AcceptNetWork()); }, -1},
      {"ProcessNetworkMessages 1", [] { return static_cast<long>(ProcessNetworkMessages(1)); }, 0},
      {"ProcessNetworkMessages 0", [] { return static_cast<long>(ProcessNetworkMessages(0)); }, 0},
      {"TerminateNetwork", [] { return static_cast<long>(TerminateNetwork()); }, 0},
      {"RecvSocket", [] { return static_cast<long>(RecvSocket(kNetworkHandleType << kHandleTypeShift)); }, -1},
      {"SendSocket", [] { return static_cast<long>(SendSocket(kNetworkHandleType << kHandleTypeShift)); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // None of the calls above may write to the log.
  EXPECT_EQ(ReadLog(), "") << "no entry while not started";
  // A socket event still logs the numbered error entry and returns 0, even with no window and no
  // start.
  EXPECT_EQ(HandleSocketEvent(nullptr, kNetworkSocketMessage, 1, K_MAKELPARAM(K_FD_ACCEPT, 0)), 0);
  EXPECT_EQ(ReadLog(), "通信エラー No.1\r\n");
}

TEST_F(NetworkModule, WithoutWs2_32TheStartUpFailsCleanly) {
  // Releasing the table and marking ws2_32.dll absent makes the reload succeed, but with the
  // module and every WinSock entry left null.
  ReleaseWinApiTable();
  K_TestApplyAbsentModulesText("ws2_32.dll");
  ASSERT_EQ(LoadWinApiTable(), 0);
  EXPECT_EQ(WinApi.Ws2_32Module, nullptr);
  EXPECT_EQ(WinApi.recv, nullptr);
  // The start fails with -1 and leaves neither the module nor its handle type initialised. Each
  // entry point after it returns at once with its not-started result.
  EXPECT_EQ(StartTestNetwork(NetworkStartOptions{}), -1);
  EXPECT_EQ(Network.Initialized, 0);
  EXPECT_EQ(HandleTypeManagers[kNetworkHandleType].Initialized, 0);
  EXPECT_EQ(AcceptNetWork(), -1);
  EXPECT_EQ(ProcessNetworkMessages(1), 0);
  EXPECT_EQ(RecvSocket(0), -1);
  EXPECT_EQ(TerminateNetwork(), 0);
  EXPECT_EQ(HandleSocketEvent(nullptr, kNetworkSocketMessage, 1, K_MAKELPARAM(K_FD_READ, 0)), 0);
}

TEST_F(NetworkModule, NetworkErrorTextIsCutAtAWholeCharacter) {
  Start();
  // Character set 1 makes both cuts treat two bytes as one character, so no cut may land between
  // the halves of "あ".
  SetTextCharSet(1);
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "あ";  // 1200 bytes of double-byte characters
  // The failed recv leaves WinSock error 10054 behind, so the entry may end with "[10054]". The
  // test strips that before measuring the text.
  K_TestFailNthWinSockCall("recv", 1, K_WSAECONNRESET);
  char byte;
  WinApi.recv(Connection(Network.ListeningHandle)->Socket, &byte, 1, 0);
  EXPECT_EQ(LogNetworkError("%s", wide.c_str()), -1);
  // The text is cut to fit 1024 bytes, and the log cuts its long entries too: both at whole characters.
  const std::string log = ReadLog();
  const std::string prefix = "ネットワークログ。";
  ASSERT_EQ(log.compare(0, prefix.size(), prefix), 0) << log;
  const size_t end = log.find("\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string text = log.substr(prefix.size(), end - prefix.size());
  const size_t code = text.find("[10054]");
  if (code != std::string::npos) text.resize(code);
  // The kept text must lie between 900 and 1023 bytes, must be a prefix of the input, and must
  // have an even length.
  EXPECT_GT(text.size(), 900u);
  EXPECT_LE(text.size(), 1023u);
  EXPECT_EQ(text, wide.substr(0, text.size())) << "whole characters only";
  EXPECT_EQ(text.size() % 2, 0u) << "a double-byte character was split";
  SetTextCharSet(0);
}

}  // namespace
}  // namespace nettest
