// Length-framed receive and send: headers and data split at every byte, 0-length chunks, several chunks per event,
// ring wraps on both sides with partial second parts, a header sent in part, a send error on the header, hostile
// lengths refused without an allocation, resets mid-header and mid-chunk, nested events on one and two connections.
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
  ASSERT_TRUE(PeerSend(peer, Header(5)));
  const K_SOCKET s = Connection(handle)->Socket;
  ASSERT_TRUE(K_TestWaitUnreadBytes(s, 4, kLimitMs));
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
  // The data recv (call 2) takes 2 of 5 bytes: it re-enables FD_READ, which is posted at once and dispatched by
  // the transfer's own pump while it runs. Served later, it brings the rest; refused, nothing would ever come.
  K_TestShortenNthWinSockCall("recv", 2, 2);
  ASSERT_TRUE(PeerSend(peer, Frame("hello")));
  ASSERT_TRUE(ReceiveTotal(handle, 5));
  EXPECT_EQ(Taken(handle, 5), "hello");
}

TEST_F(NetworkFraming, ReadEventsOfAnotherConnectionAreServedInsideATransfer) {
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
  EXPECT_EQ(Connection(b)->ReceivedTotal, 5) << "b's event, dispatched by a's pump, was served, not refused";
  EXPECT_EQ(Taken(b, 5), "for b");
}

}  // namespace
}  // namespace nettest
