// A thousand loopback connections at once: peers on threads send seeded random frames (empty ones, and ones larger
// than a ring holds at first) in random pieces; the game takes each whole message off the receive ring and sends it
// back. Every byte must arrive in order both ways, no handle may stay once the peers close, and a hostile peer
// among them disturbs no other. Every wait has a limit.
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "NetworkFixture.h"

namespace nettest {
namespace {

constexpr int kConnections = 1000;
constexpr int kPeerThreads = 8;
constexpr int kFramesPerConnection = 4;

// The frames connection `index` sends: seeded sizes from 0 up, every 50th connection with one of 40000 bytes.
std::vector<std::string> FramesOf(int index) {
  std::mt19937 random(static_cast<unsigned>(index) * 2654435761u + 1);
  std::vector<std::string> frames;
  for (int f = 0; f < kFramesPerConnection; ++f) {
    int size = static_cast<int>(random() % 3000);
    if (f == 1 && index % 7 == 0) size = 0;
    if (f == 2 && index % 50 == 0) size = 40000;
    std::string data(static_cast<size_t>(size), '\0');
    for (char& c : data) c = static_cast<char>(random());
    frames.push_back(std::move(data));
  }
  return frames;
}

struct PeerConnection {
  int index = 0;
  int fd = -1;
  std::string outgoing;  // framed, not yet sent
  size_t sent = 0;
  std::string expected;  // the data that must come back, in order
  size_t matched = 0;
  std::string parse;  // received bytes not yet parsed into chunk data
  bool done = false;
};

struct Shared {
  std::mutex lock;
  std::map<int, int> indexOfPort;  // peer port -> connection index
  std::atomic<int> failures{0};
  std::atomic<int> connected{0};
};

// Takes chunk data out of the received bytes and checks it against what must come back.
bool ParseEchoes(PeerConnection& c) {
  for (;;) {
    if (c.parse.size() < 4) return true;
    const auto* b = reinterpret_cast<const unsigned char*>(c.parse.data());
    const int length = static_cast<int>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned>(b[3]) << 24));
    if (length < 0 || c.parse.size() - 4 < static_cast<size_t>(length)) return length >= 0;
    if (c.expected.compare(c.matched, static_cast<size_t>(length), c.parse, 4, static_cast<size_t>(length)) != 0)
      return false;
    c.matched += static_cast<size_t>(length);
    c.parse.erase(0, 4 + static_cast<size_t>(length));
  }
}

void RunPeers(int thread, int family, int port, Shared* shared) {
  std::mt19937 random(static_cast<unsigned>(thread) + 77);
  std::vector<PeerConnection> connections;
  for (int i = thread; i < kConnections; i += kPeerThreads) {
    PeerConnection c;
    c.index = i;
    c.fd = ConnectPeer(family, port);
    if (c.fd < 0) {
      shared->failures += 1;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(shared->lock);
      shared->indexOfPort[PeerLocalPort(c.fd)] = i;
    }
    shared->connected += 1;
    for (const std::string& frame : FramesOf(i)) {
      c.outgoing += Frame(frame);
      c.expected += frame;
    }
    connections.push_back(std::move(c));
  }
  size_t open = connections.size();
  std::vector<pollfd> polls;
  std::vector<char> buffer(65536);
  while (open > 0) {
    polls.clear();
    std::vector<PeerConnection*> order;
    for (PeerConnection& c : connections) {
      if (c.done) continue;
      polls.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.sent < c.outgoing.size() ? POLLOUT : 0)), 0});
      order.push_back(&c);
    }
    if (poll(polls.data(), polls.size(), static_cast<int>(kLimitMs)) <= 0) {
      shared->failures += 1;  // nothing moved within the limit
      break;
    }
    for (size_t k = 0; k < polls.size(); ++k) {
      PeerConnection& c = *order[k];
      if ((polls[k].revents & POLLOUT) != 0) {
        // A random piece: frames are cut anywhere, headers included.
        const size_t piece = std::min(c.outgoing.size() - c.sent, static_cast<size_t>(1 + random() % 7000));
        const ssize_t n = send(c.fd, c.outgoing.data() + c.sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
      }
      if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          shared->failures += 1;  // the engine ended the connection early
          c.done = true;
          --open;
          continue;
        }
        if (n > 0) c.parse.append(buffer.data(), static_cast<size_t>(n));
        if (!ParseEchoes(c)) {
          shared->failures += 1;
          c.done = true;
          --open;
          continue;
        }
      }
      if (c.matched == c.expected.size() && c.sent == c.outgoing.size()) {
        close(c.fd);  // an orderly end once everything came back
        c.fd = -1;
        c.done = true;
        --open;
      }
    }
  }
  for (PeerConnection& c : connections)
    if (c.fd >= 0) close(c.fd);
}

// The game's side of one connection: the next message of each connection it knows.
struct GameConnection {
  std::vector<std::string> frames;
  size_t next = 0;
};

using NetworkReliability = NetworkFixture;

TEST_F(NetworkReliability, AThousandConnectionsEchoEveryByteInOrder) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = 2 * kConnections + 200;
  if (files.rlim_max < needed) GTEST_SKIP() << "the hard limit of open files is below " << needed;
  const rlimit saved = files;
  files.rlim_cur = std::max(files.rlim_cur, needed);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  NetworkStartOptions options;
  options.handleLimit = kConnections + 10;
  Start(options);

  int hostile = -1;
  const int hostileHandle = Connect(&hostile);
  ASSERT_NE(hostileHandle, -1);

  Shared shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPeerThreads; ++t) threads.emplace_back(RunPeers, t, K_AF_INET, TestNetworkPort(), &shared);
  ASSERT_TRUE(PeerSend(hostile, Header(-5) + "hostile"));

  std::map<int, GameConnection> game;  // by handle
  std::map<int, bool> seen;
  int mismatches = 0;
  const bool finished = StepUntil([&] {
    for (int handle : LiveConnections()) {
      seen[handle] = true;
      NetworkHandleRecord* r = Connection(handle);
      auto known = game.find(handle);
      if (known == game.end()) {
        const int port = K_ntohs(static_cast<K_WORD>(r->PeerPort));
        std::lock_guard<std::mutex> guard(shared.lock);
        auto index = shared.indexOfPort.find(port);
        if (index == shared.indexOfPort.end()) continue;  // the hostile one, or not yet registered
        known = game.emplace(handle, GameConnection{FramesOf(index->second), 0}).first;
      }
      GameConnection& g = known->second;
      while (g.next < g.frames.size() &&
             Connection(handle)->ReceivedTotal >= static_cast<std::int64_t>(g.frames[g.next].size())) {
        const std::string& frame = g.frames[g.next++];
        std::string got(frame.size(), '\0');
        if (!TakeReceived(handle, got.data(), static_cast<int>(got.size())) || got != frame) ++mismatches;
        if (QueueAndSend(handle, got.data(), static_cast<int>(got.size())) == -2) ++mismatches;
      }
      if (g.next == g.frames.size()) MarkDrainedIfClosed(handle);
    }
    return static_cast<int>(seen.size()) == kConnections + 1 && LiveConnections().empty();
  });
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(finished) << LiveConnections().size() << " connections left, " << seen.size() << " seen";
  EXPECT_EQ(shared.connected.load(), kConnections);
  EXPECT_EQ(shared.failures.load(), 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Connection(hostileHandle), nullptr);
  EXPECT_NE(ReadLog().find("(データサイズ -5 byte)"), std::string::npos);
  EXPECT_EQ(K_TestGetOpenSocketCount(), 1) << "only the listening socket";
  StopTestNetwork();
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace nettest
