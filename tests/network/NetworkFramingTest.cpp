// Length-framed receive and send: headers and data split at every byte, 0-length chunks, several chunks per event,
// ring wraps on both sides with partial second parts, a header sent in part, a send error on the header, hostile
// lengths refused without an allocation, a ring that grows only as data comes and the storage limit of all receive
// rings, resets mid-header and mid-chunk, events on one and two connections that come while a transfer runs,
// thousands of events queued at once served one after another.
#include <algorithm>
#include <thread>

#include "NetworkFixture.h"

namespace nettest {
namespace {

using NetworkFraming = NetworkFixture;

TEST_F(NetworkFraming, AFrameSplitAtAnyByteArrivesWhole) {
  Start();
  const std::string frame = Frame("hello");
  for (size_t split = 1; split < frame.size(); ++split) {
    SCOPED_TRACE(split);
    int peer = -1;
    const int handle = Connect(&peer);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(PeerSend(peer, frame.substr(0, split)));
    const int headerPart = static_cast<int>(std::min<size_t>(split, 4));
    ASSERT_TRUE(StepUntil([&] {
      const NetworkHandleRecord* r = Connection(handle);
      return split < 4 ? r->HeaderBytesReceived == headerPart
                       : r->ReceiveRing.StoredCount == static_cast<int>(split - 4) && r->ReceiveRemaining != 0;
    }));
    EXPECT_EQ(Connection(handle)->ReceivedTotal, 0) << "a chunk counts only once whole";
    ASSERT_TRUE(PeerSend(peer, frame.substr(split)));
    ASSERT_TRUE(ReceiveTotal(handle, 5));
    EXPECT_EQ(Taken(handle, 5), "hello");
    DeleteHandle(handle);
  }
}

TEST_F(NetworkFraming, SeveralChunksAndEmptyOnesInOneSendAllArrive) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  } const cases[] = {
      {"three chunks", {"one", "two", "three"}},
      {"empty chunks between", {"", "abc", "", "", "de", ""}},
      {"only an empty chunk", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    const int handle = Connect(&peer);
    ASSERT_NE(handle, -1);
    std::string wire;
    std::string data;
    for (const std::string& chunk : c.chunks) {
      wire += Frame(chunk);
      data += chunk;
    }
    ASSERT_TRUE(PeerSend(peer, wire));
    const K_SOCKET s = Connection(handle)->Socket;
    ASSERT_TRUE(K_TestWaitUnreadBytes(s, static_cast<int>(wire.size()), kLimitMs));
    ASSERT_TRUE(StepUntil([&] {
      return !K_TestWaitUnreadBytes(s, 1, 0) && Connection(handle)->ReceivedTotal == static_cast<int>(data.size());
    }));
    EXPECT_EQ(Connection(handle)->ReceiveRemaining, 0);
    if (!data.empty()) {
      EXPECT_EQ(Taken(handle, static_cast<int>(data.size())), data);
    }
    DeleteHandle(handle);
  }
}

// Fills a connection's receive ring so that its write offset stands at `offset` with nothing stored: one chunk of
// `offset` bytes received and taken.
void PlaceReceiveOffset(NetworkFixture& f, int handle, int peer, int offset) {
  ASSERT_TRUE(PeerSend(peer, Frame(std::string(static_cast<size_t>(offset), 'p'))));
  ASSERT_TRUE(f.ReceiveTotal(handle, offset));
  f.Taken(handle, offset);
}

std::string Pattern(int size, int seed) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + seed) & 0xFF);
  return data;
}

// Sends from a thread of its own: the engine reads only while the test steps it, so a peer sending more than the
// socket buffers hold would otherwise wait for ever.
class PeerSender {
 public:
  PeerSender(int fd, std::string wire) : thread_([fd, wire = std::move(wire)] { PeerSend(fd, wire); }) {}
  ~PeerSender() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

std::int64_t ReceiveStorageOfLiveConnections() {
  std::int64_t total = 0;
  for (int handle : LiveConnections()) total += Connection(handle)->ReceiveRing.Size;
  return total;
}

TEST_F(NetworkFraming, AnAnnouncedLengthIsReservedOnlyAsItsDataArrives) {
  constexpr int kPeers = 8;
  constexpr int kAnnounced = 4 * 1024 * 1024;
  Start();
  std::vector<int> handles;
  std::vector<int> fds;
  ConnectPeers(kPeers, &handles, &fds);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(StepUntil([] { return true; }));
  const int before = GetAllocatedTotalSize();
  const std::string data = Pattern(kAnnounced, 9);
  for (int fd : fds) ASSERT_TRUE(PeerSend(fd, Header(kAnnounced) + data.substr(0, 10)));
  ASSERT_TRUE(StepUntil([&] {
    return std::all_of(handles.begin(), handles.end(),
                       [](int h) { return Connection(h)->ReceiveRing.StoredCount == 10; });
  }));
  EXPECT_LT(GetAllocatedTotalSize() - before, kPeers * kAnnounced / 8)
      << "the announced lengths were reserved before their data came";
  // The rest of one chunk comes in whatever pieces the socket gives, the ring growing as they come.
  PeerSender sender(fds[0], data.substr(10));
  ASSERT_TRUE(ReceiveTotal(handles[0], kAnnounced));
  sender.Join();
  EXPECT_TRUE(Taken(handles[0], kAnnounced) == data);
}

TEST_F(NetworkFraming, TheReceiveRingsTogetherStayWithinTheStorageLimit) {
  constexpr int kLimit = 1024 * 1024;
  struct Case {
    const char* name;
    int first;        // the first connection's chunk, received whole
    bool firstTaken;  // and taken by the game before the second's comes
    int second;
    bool secondRefused;
  } const cases[] = {
      {"both within the limit", 200000, false, 200000, false},
      {"the second over the limit", 600000, false, 600000, true},
      {"over it, but the first ring was emptied", 600000, true, 600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitializeLog(), 0);
    NetworkStartOptions options;
    options.receiveStorageLimit = kLimit;
    Start(options);
    int peerA = -1;
    const int a = Connect(&peerA);
    int peerB = -1;
    const int b = Connect(&peerB);
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    const std::string dataA = Pattern(c.first, 1);
    const std::string dataB = Pattern(c.second, 2);
    PeerSender senderA(peerA, Frame(dataA));
    ASSERT_TRUE(ReceiveTotal(a, c.first));
    senderA.Join();
    if (c.firstTaken) {
      EXPECT_TRUE(Taken(a, c.first) == dataA);
    }

    PeerSender senderB(peerB, Frame(dataB));
    ASSERT_TRUE(StepUntil([&] { return Connection(b)->Error == 1 || Connection(b)->ReceivedTotal == c.second; }));
    EXPECT_LE(ReceiveStorageOfLiveConnections(), kLimit);
    ASSERT_EQ(Connection(b)->Error, c.secondRefused ? 1 : 0);
    const bool logged =
        ReadLog().find("受信データの保持量が上限を超えるため接続を閉じます(上限 1048576 byte)") != std::string::npos;
    EXPECT_EQ(logged, c.secondRefused);
    if (c.secondRefused) {
      ASSERT_TRUE(StepUntil([&] { return Connection(b) == nullptr; })) << "deleted by the next step";
      senderB.Join();
      EXPECT_TRUE(PeerSeesEnd(peerB));
    } else {
      senderB.Join();
      EXPECT_TRUE(Taken(b, c.second) == dataB);
    }
    if (!c.firstTaken) {
      EXPECT_TRUE(Taken(a, c.first) == dataA) << "the first connection keeps what it received";
    }
    Stop();
  }
}

// Peers that connect, announce the longest chunk and send nothing more: 4,200 of them against the default 256 MiB
// limit, scaled down to as many per MiB of a 4 MiB limit. However many there are, a peer that then sends a chunk
// must get it through, and all rings together stay within the limit while it comes.
TEST_F(NetworkFraming, IdlePeersThatSentOnlyAHeaderLeaveTheStorageToAPeerSendingData) {
  constexpr int kLimit = 4 * 1024 * 1024;
  constexpr int kIdlePeers = (4200 * 4 + 255) / 256;  // 66
  constexpr int kAnnounced = kDefaultChunkLengthLimit;
  constexpr int kHonest = 100000;
  struct Case {
    const char* name;
    int earlier;  // each idle peer first sends a chunk of this length, which the game takes, then the header
  } const cases[] = {
      {"a header only", 0},
      {"a header after a chunk the game took", 62000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitializeLog(), 0);
    NetworkStartOptions options;
    options.handleLimit = kIdlePeers + 8;
    options.receiveStorageLimit = kLimit;
    Start(options);
    std::vector<int> idle;
    std::vector<int> fds;
    ConnectPeers(kIdlePeers, &idle, &fds);
    if (HasFatalFailure()) return;
    if (c.earlier != 0) {
      const std::string earlier = Pattern(c.earlier, 4);
      for (int fd : fds) ASSERT_TRUE(PeerSend(fd, Frame(earlier)));
      for (int handle : idle) {
        ASSERT_TRUE(ReceiveTotal(handle, c.earlier));
        ASSERT_TRUE(Taken(handle, c.earlier) == earlier);
      }
    }
    for (int fd : fds) ASSERT_TRUE(PeerSend(fd, Header(kAnnounced)));
    const auto headerTaken = [&](int h) { return Connection(h) == nullptr || Connection(h)->ReceiveRemaining != 0; };
    ASSERT_TRUE(StepUntil([&] { return std::all_of(idle.begin(), idle.end(), headerTaken); }));
    for (int handle : idle) {
      ASSERT_NE(Connection(handle), nullptr) << "an idle peer was refused";
      ASSERT_EQ(Connection(handle)->Error, 0) << "an idle peer was refused";
      EXPECT_EQ(Connection(handle)->ReceiveRemaining, kAnnounced);
      if (c.earlier == 0) {
        EXPECT_EQ(Connection(handle)->ReceiveRing.Size, 0) << "a header alone reserved storage";
      }
    }
    EXPECT_LE(ReceiveStorageOfLiveConnections(), kLimit);

    int peer = -1;
    const int honest = Connect(&peer);
    ASSERT_NE(honest, -1);
    const std::string data = Pattern(kHonest, 6);
    PeerSender sender(peer, Frame(data));
    std::int64_t peak = 0;
    ASSERT_TRUE(StepUntil([&] {
      peak = std::max(peak, ReceiveStorageOfLiveConnections());
      return Connection(honest)->Error == 1 || Connection(honest)->ReceivedTotal == kHonest;
    }));
    ASSERT_EQ(Connection(honest)->Error, 0) << "the honest peer was refused";
    sender.Join();
    EXPECT_TRUE(Taken(honest, kHonest) == data);
    EXPECT_LE(peak, kLimit);
    EXPECT_EQ(ReadLog().find("受信データの保持量が上限を超える"), std::string::npos);
    for (int handle : idle) {
      ASSERT_NE(Connection(handle), nullptr);
      EXPECT_EQ(Connection(handle)->Error, 0);
      EXPECT_EQ(Connection(handle)->ReceiveRemaining, kAnnounced) << "the idle peers still wait for their data";
    }
    Stop();
  }
}

TEST_F(NetworkFraming, TheReceivedTotalGoesPast2GiBWithoutWrapping) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  Connection(handle)->ReceivedTotal = INT32_MAX - 2;  // as after 2 GiB received and not taken
  ASSERT_TRUE(PeerSend(peer, Frame("12345")));
  ASSERT_TRUE(ReceiveTotal(handle, static_cast<std::int64_t>(INT32_MAX) + 3));
  EXPECT_EQ(Connection(handle)->ReceivedTotal, static_cast<std::int64_t>(INT32_MAX) + 3);
}

TEST_F(NetworkFraming, ReceivedDataWrapsAtTheRingsEndWithAPartialSecondPart) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  PlaceReceiveOffset(*this, handle, peer, 100);
  const RingBuffer& ring = Connection(handle)->ReceiveRing;
  ASSERT_EQ(ring.Size, 1100);  // 100 + 1000: the first chunk's reservation
  ASSERT_EQ(ring.WriteOffset, 100);
  // 1050 bytes from offset 100: 1000 up to the end, then 50 from the start, of which only 20 come at first.
  const std::string data = Pattern(1050, 3);
  ASSERT_TRUE(PeerSend(peer, Header(1050) + data.substr(0, 1020)));
  ASSERT_TRUE(StepUntil([&] { return ring.StoredCount == 1020; }));
  EXPECT_EQ(ring.WriteOffset, 20);
  EXPECT_EQ(Connection(handle)->ReceivedTotal, 0);
  ASSERT_TRUE(PeerSend(peer, data.substr(1020)));
  ASSERT_TRUE(ReceiveTotal(handle, 1050));
  EXPECT_EQ(ring.Size, 1100) << "no growth: the chunk fitted";
  EXPECT_EQ(ring.WriteOffset, 50);
  EXPECT_EQ(Taken(handle, 1050), data);
}

TEST_F(NetworkFraming, SentDataWrapsAtTheRingsEndWithAPartialSecondPart) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  const std::string first = Pattern(100, 1);
  ASSERT_EQ(QueueAndSend(handle, first.data(), 100), 0);
  const RingBuffer& ring = Connection(handle)->SendRing;
  ASSERT_EQ(ring.Size, 1100);
  ASSERT_EQ(ring.ReadOffset, 100);
  // Header (call 1), 1000 bytes to the end (call 2), the second part cut to 20 bytes (call 3), then the rest.
  K_TestShortenNthWinSockCall("send", 3, 20);
  const std::string data = Pattern(1050, 5);
  ASSERT_EQ(QueueAndSend(handle, data.data(), 1050), 0);
  EXPECT_EQ(ring.StoredCount, 0) << "a short send is followed by another at once";
  EXPECT_EQ(ring.ReadOffset, 50);
  EXPECT_EQ(Connection(handle)->SendRemaining, 0);
  std::string got(4 + 100 + 4 + 1050, '\0');
  ASSERT_TRUE(PeerReceive(peer, got.data(), got.size()));
  EXPECT_EQ(got, Frame(first) + Frame(data));
}

TEST_F(NetworkFraming, AHeaderSentInPartIsCompletedByTheNextWriteEventBeforeAnyData) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(StepUntil([] { return true; }));  // the first write event is served
  K_TestShortenNthWinSockCall("send", 1, 1);
  K_TestFailNthWinSockCall("send", 2, K_WSAEWOULDBLOCK);
  ASSERT_EQ(QueueAndSend(handle, "abc", 3), 0);
  const NetworkHandleRecord* r = Connection(handle);
  EXPECT_EQ(r->HeaderBytesUnsent, 3);
  EXPECT_EQ(r->SendRemaining, 3);
  EXPECT_EQ(r->SendRing.StoredCount, 3);
  char early[8];
  EXPECT_EQ(recv(peer, early, sizeof early, MSG_DONTWAIT), 1) << "one header byte only";
  ASSERT_TRUE(StepUntil([&] { return r->SendRing.StoredCount == 0; }));
  char rest[6];
  ASSERT_TRUE(PeerReceive(peer, rest, 6));
  EXPECT_EQ(std::string(early, 1) + std::string(rest, 6), Frame("abc"));
}

TEST_F(NetworkFraming, ASendErrorOnTheHeaderStartsTheNextChunkWithEverythingQueued) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  K_TestFailNthWinSockCall("send", 1, K_WSAENOBUFS);
  K_TestFailNthWinSockCall("send", 2, K_WSAENOBUFS);
  ASSERT_EQ(QueueAndSend(handle, "ab", 2), 0);
  EXPECT_EQ(Connection(handle)->SendRemaining, 0);
  ASSERT_EQ(QueueAndSend(handle, "cd", 2), 0);
  EXPECT_EQ(Connection(handle)->SendRemaining, 0);
  ASSERT_EQ(QueueAndSend(handle, "ef", 2), 0);
  std::string got(10, '\0');
  ASSERT_TRUE(PeerReceive(peer, got.data(), got.size()));
  EXPECT_EQ(got, Frame("abcdef")) << "three writes queued before the chunk started go out as one";
}

TEST_F(NetworkFraming, HostileLengthsAreRefusedWithoutAllocationAndDisturbNoOtherConnection) {
  struct Case {
    const char* name;
    int length;
    int limit;
    const char* logged;
  } const cases[] = {
      {"minus one", -1, kDefaultChunkLengthLimit, "受信データのサイズが受け付けられる範囲外です(データサイズ -1 byte)"},
      {"most negative", INT32_MIN, kDefaultChunkLengthLimit,
       "受信データのサイズが受け付けられる範囲外です(データサイズ -2147483648 byte)"},
      {"largest", INT32_MAX, kDefaultChunkLengthLimit,
       "受信データのサイズが受け付けられる範囲外です(データサイズ 2147483647 byte)"},
      {"one past a lowered limit", 1001, 1000, "受信データのサイズが受け付けられる範囲外です(データサイズ 1001 byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitializeLog(), 0);
    NetworkStartOptions options;
    options.chunkLengthLimit = c.limit;
    Start(options);
    int bystander = -1;
    const int bystanderHandle = Connect(&bystander);
    int hostile = -1;
    const int handle = Connect(&hostile);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(PeerSend(bystander, Frame("before")));
    ASSERT_TRUE(ReceiveTotal(bystanderHandle, 6));
    const int blocks = GetAllocatedBlockCount();
    const int bytes = GetAllocatedTotalSize();
    ASSERT_TRUE(PeerSend(hostile, Header(c.length) + "tail"));
    ASSERT_TRUE(StepUntil([&] { return Connection(handle) == nullptr || Connection(handle)->Error == 1; }));
    EXPECT_NE(ReadLog().find(c.logged), std::string::npos);
    if (Connection(handle) != nullptr) {
      EXPECT_EQ(GetAllocatedBlockCount(), blocks);
      EXPECT_EQ(GetAllocatedTotalSize(), bytes) << "nothing reserved for the length";
      EXPECT_EQ(Connection(handle)->ReceiveRing.StoredCount, 0);
    }
    EXPECT_TRUE(PeerSeesEnd(hostile)) << "shut down at once";
    ASSERT_TRUE(StepUntil([&] { return Connection(handle) == nullptr; })) << "deleted by the next step";
    ASSERT_TRUE(PeerSend(bystander, Frame("after")));
    ASSERT_TRUE(ReceiveTotal(bystanderHandle, 11));
    EXPECT_EQ(Taken(bystanderHandle, 11), "beforeafter");
    Stop();
  }
}

TEST_F(NetworkFraming, ARingThatCannotGrowSetsTheErrorFlag) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(PeerSend(peer, Header(5) + "ab"));  // the ring grows only once data has come
  const K_SOCKET s = Connection(handle)->Socket;
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 6, kLimitMs));
  K_TestFailEveryHeapCall(K_TestHeapFailureScope::ArmingThread);
  EXPECT_EQ(RecvSocket(handle), -1);
  K_TestClearHeapFailure();
  EXPECT_EQ(Connection(handle)->Error, 1);
  EXPECT_NE(ReadLog().find("受信データを保存するリングバッファのリサイズに失敗しました(データサイズ 5 byte)"),
            std::string::npos);
  ProcessNetworkMessages(1);
  EXPECT_EQ(Connection(handle), nullptr);
}

TEST_F(NetworkFraming, ResetsMidHeaderAndMidChunkCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string sent;
  } const cases[] = {{"mid-header", Header(10).substr(0, 2)}, {"mid-chunk", Header(10) + "abc"}};
  Start();
  int bystander = -1;
  const int bystanderHandle = Connect(&bystander);
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    const int handle = Connect(&peer);
    ASSERT_NE(handle, -1);
    ASSERT_TRUE(PeerSend(peer, c.sent));
    ASSERT_TRUE(K_TestWaitUnreadBytes(Connection(handle)->Socket, static_cast<int>(c.sent.size()), kLimitMs));
    PeerReset(peer);
    peers.pop_back();
    ASSERT_TRUE(StepUntil([&] { return Connection(handle)->Connected == 0; }));
    EXPECT_EQ(Connection(handle)->ReceivedTotal, 0);
    MarkDrainedIfClosed(handle);
    ASSERT_TRUE(StepUntil([&] { return Connection(handle) == nullptr; }));
    ASSERT_TRUE(PeerSend(bystander, Frame(c.name)));
    expected += c.name;
    ASSERT_TRUE(ReceiveTotal(bystanderHandle, static_cast<int>(expected.size())));
  }
  EXPECT_EQ(Taken(bystanderHandle, static_cast<int>(expected.size())), expected);
}

TEST_F(NetworkFraming, AnEventForARunningTransferIsServedWhenItEnds) {
  Start();
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(StepUntil([] { return true; }));
  // The data recv (call 2) takes 2 of 5 bytes: it re-enables FD_READ, which is posted at once, while the transfer
  // still runs. Served after it, it brings the rest; refused, nothing would ever come.
  K_TestShortenNthWinSockCall("recv", 2, 2);
  ASSERT_TRUE(PeerSend(peer, Frame("hello")));
  ASSERT_TRUE(ReceiveTotal(handle, 5));
  EXPECT_EQ(Taken(handle, 5), "hello");
}

TEST_F(NetworkFraming, ReadEventsOfAnotherConnectionWaitingWhenATransferIsCalledAreServed) {
  Start();
  int peerA = -1;
  int peerB = -1;
  const int a = Connect(&peerA);
  const int b = Connect(&peerB);
  ASSERT_TRUE(StepUntil([] { return true; }));
  ASSERT_TRUE(PeerSend(peerA, Frame("for a")));
  ASSERT_TRUE(PeerSend(peerB, Frame("for b")));
  ASSERT_TRUE(K_TestWaitUnreadBytes(Connection(a)->Socket, 9, kLimitMs));
  ASSERT_TRUE(K_TestWaitUnreadBytes(Connection(b)->Socket, 9, kLimitMs));
  ASSERT_TRUE(K_TestSettleWinSock(kLimitMs));  // both read events are queued now
  EXPECT_EQ(RecvSocket(a), 0);
  EXPECT_EQ(Connection(a)->ReceivedTotal, 5);
  EXPECT_EQ(Connection(b)->ReceivedTotal, 5) << "b's event, dispatched by the pump a's transfer opens with, was "
                                                "served, not refused";
  EXPECT_EQ(Taken(b, 5), "for b");
}

// A connection as AcceptNetWork makes it, for a peer that is not there: its socket is a number the layer never
// gave, so its transfers find nothing to move, but every event it gets runs its whole service.
int AddStandInConnection(K_SOCKET socket) {
  const int handle = CreateHandle(kNetworkHandleType, -1);
  NetworkHandleRecord* r = Connection(handle);
  if (r == nullptr) return -1;
  r->Valid = 1;
  r->Connected = 1;
  r->AcceptWordB = 1;
  r->PacketMode = 1;
  r->AutoDelete = 1;
  InitializeRingBuffer(&r->ReceiveRing);
  InitializeRingBuffer(&r->SendRing);
  r->Socket = socket;
  return handle;
}

TEST_F(NetworkFraming, EventsQueuedAtOnceAreServedOneAfterAnotherNeverNested) {
  constexpr int kStandIns = 3000;
  NetworkStartOptions options;
  options.handleLimit = kStandIns + 8;
  Start(options);
  int peer = -1;
  const int handle = Connect(&peer);
  ASSERT_NE(handle, -1);
  ASSERT_TRUE(StepUntil([] { return true; }));
  const std::string first = "first in the queue";
  ASSERT_TRUE(PeerSend(peer, Frame(first)));
  ASSERT_TRUE(K_TestWaitUnreadBytes(Connection(handle)->Socket, 4 + static_cast<int>(first.size()), kLimitMs));
  ASSERT_TRUE(K_TestSettleWinSock(kLimitMs));  // its read event is queued
  // Behind it a read, a write or a close event for each stand-in, as that many peers sending at once queue them.
  const int kinds[] = {K_FD_READ, K_FD_WRITE, K_FD_CLOSE};
  std::vector<int> standIns;
  for (int i = 0; i < kStandIns; ++i) {
    const K_SOCKET s = 0xF0000000u + static_cast<K_SOCKET>(i);
    standIns.push_back(AddStandInConnection(s));
    ASSERT_NE(standIns.back(), -1);
    ASSERT_TRUE(K_PostMessageA(Network.Window, kNetworkSocketMessage, s, K_MAKELPARAM(kinds[i % 3], 0)));
  }
  ResetSocketMessageCounts();
  ProcessNetworkMessages(1);
  const SocketMessageCounts counts = GetSocketMessageCounts();
  EXPECT_EQ(counts.deepest, 1) << "events were served inside one another";
  EXPECT_GE(counts.dispatched, kStandIns + 1);
  EXPECT_EQ(Connection(handle)->ReceivedTotal, static_cast<int>(first.size()));
  const int closed = static_cast<int>(std::count_if(standIns.begin(), standIns.end(), [](int h) {
    return Connection(h)->Connected == 0;
  }));
  EXPECT_EQ(closed, kStandIns / 3) << "every close event was served, once the step ended";
}

}  // namespace
}  // namespace nettest
