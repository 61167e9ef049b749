// 1 MB length-framed messages received and sent through the engine's pump (WinSock notifications, RecvSocket and
// SendSocket through the rings, the game taking and queueing whole messages), against a plain blocking send/recv
// loop of the same bytes over a second loopback connection. Each iteration moves a batch both ways in turn; the
// time reported is the engine's, and "ratio" is the plain loop's time over the engine's (1 or more: as fast).
// Each side's time runs from before its peer thread starts until the receiving end has every byte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "Library/Main/KvWinApi.h"
#include "NetworkTestStartUp.h"
#include "Platform/Window/KWindowTest.h"

namespace {

using Clock = std::chrono::steady_clock;
using nettest::kLimitMs;

constexpr int kMessageBytes = 1 << 20;
constexpr int kBatch = 8;

struct Bench {
  bool ready = false;
  std::string message;  // the 1 MB payload
  std::string framed;   // kBatch framed copies: the bytes on the wire
  int enginePeer = -1;  // the peer of the engine's connection
  int handle = -1;      // the engine's connection
  int plainA = -1;      // the plain loop's two ends
  int plainB = -1;
};

Bench& TheBench() {
  static Bench bench;
  if (bench.ready) return bench;
  KWindowTest_Reset("headless");
  LoadWinApiTable();
  if (nettest::StartTestNetwork(nettest::NetworkStartOptions{}) != 0) return bench;
  bench.enginePeer = nettest::ConnectPeer(K_AF_INET, nettest::TestNetworkPort());
  nettest::StepUntil([] { return !nettest::LiveConnections().empty(); });
  if (nettest::LiveConnections().empty()) return bench;
  bench.handle = nettest::LiveConnections().front();

  // The plain loop's connection: a listener of its own, accepted once.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  bench.plainA = nettest::ConnectPeer(K_AF_INET, ntohs(address.sin_port));
  bench.plainB = accept(listener, nullptr, nullptr);
  close(listener);

  std::mt19937 random(11);
  bench.message.resize(kMessageBytes);
  for (char& c : bench.message) c = static_cast<char>(random());
  for (int i = 0; i < kBatch; ++i) bench.framed += nettest::Frame(bench.message);
  bench.ready = bench.plainA >= 0 && bench.plainB >= 0;
  return bench;
}

// The engine receives a batch sent by its peer; the game takes each whole message off the ring. The messages
// taken, in order, appended to `out` when it is given.
double EngineReceive(Bench& b, std::string* out) {
  std::string message(kMessageBytes, '\0');
  const auto t0 = Clock::now();
  std::thread sender([&] { nettest::PeerSend(b.enginePeer, b.framed); });
  int taken = 0;
  while (taken < kBatch) {
    const unsigned long long seen = K_TestGetWinSockPostCount();
    ProcessNetworkMessages(1);
    while (taken < kBatch && nettest::TakeReceived(b.handle, message.data(), kMessageBytes)) {
      ++taken;
      if (out != nullptr) *out += message;
    }
    if (taken < kBatch && !K_TestWaitWinSockPostCount(seen, kLimitMs)) break;
  }
  const auto t1 = Clock::now();
  sender.join();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Reads chunks (a little-endian length, then its data) until `size` data bytes have come; the data, headers left.
void ReceiveChunkData(int fd, std::string* data, size_t size) {
  size_t have = 0;
  unsigned char header[4];
  while (have < size && nettest::PeerReceive(fd, header, 4)) {
    const size_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<size_t>(header[3]) << 24);
    if (length > size - have || !nettest::PeerReceive(fd, data->data() + have, length)) return;
    have += length;
  }
}

// The engine sends a batch, one queued message after another, through its pump; its peer reads the chunks (the
// engine sends whatever is queued when a chunk starts as one chunk).
double EngineSend(Bench& b, std::string* out) {
  std::string got(static_cast<size_t>(kBatch) * kMessageBytes, '\0');
  Clock::time_point t1;
  const auto t0 = Clock::now();
  std::thread receiver([&] {
    ReceiveChunkData(b.enginePeer, &got, got.size());
    t1 = Clock::now();
  });
  for (int i = 0; i < kBatch; ++i) nettest::QueueAndSend(b.handle, b.message.data(), kMessageBytes);
  while (nettest::Connection(b.handle)->SendRing.StoredCount != 0) {
    const unsigned long long seen = K_TestGetWinSockPostCount();
    ProcessNetworkMessages(1);
    if (nettest::Connection(b.handle)->SendRing.StoredCount != 0 && !K_TestWaitWinSockPostCount(seen, kLimitMs))
      break;
  }
  receiver.join();
  if (out != nullptr) *out = got;
  return std::chrono::duration<double>(t1 - t0).count();
}

// The plain loop: one end sends the same framed bytes with blocking sends, the other reads them with blocking
// recvs, header and data alike.
double PlainTransfer(Bench& b, std::string* out) {
  std::string got(b.framed.size(), '\0');
  const auto t0 = Clock::now();
  std::thread sender([&] { nettest::PeerSend(b.plainA, b.framed); });
  nettest::PeerReceive(b.plainB, got.data(), got.size());
  const auto t1 = Clock::now();
  sender.join();
  if (out != nullptr) *out = got;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Both sides produce the same bytes, checked once before timing.
bool SameOutputs(Bench& b, bool receive) {
  std::string engine;
  std::string plain;
  if (receive) EngineReceive(b, &engine);
  else EngineSend(b, &engine);
  PlainTransfer(b, &plain);
  std::string payloads;  // the plain loop's bytes without their headers
  for (int i = 0; i < kBatch; ++i)
    payloads += plain.substr(static_cast<size_t>(i) * (kMessageBytes + 4) + 4, kMessageBytes);
  return engine == payloads;
}

void Compare(benchmark::State& state, bool receive) {
  Bench& b = TheBench();
  if (!b.ready) {
    state.SkipWithError("the network could not be started");
    return;
  }
  if (!SameOutputs(b, receive)) {
    state.SkipWithError("the engine and the plain loop moved different bytes");
    return;
  }
  double engine = 0;
  double plain = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    // The engine first in even rounds and the plain loop first in odd ones, so that both meet the same load.
    const bool engineFirst = round++ % 2 == 0;
    if (!engineFirst) plain += PlainTransfer(b, nullptr);
    const double e = receive ? EngineReceive(b, nullptr) : EngineSend(b, nullptr);
    if (engineFirst) plain += PlainTransfer(b, nullptr);
    engine += e;
    state.SetIterationTime(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kMessageBytes);
  state.counters["ratio"] = plain / engine;
}

void BM_ReceiveFramedMegabytes(benchmark::State& state) { Compare(state, true); }
void BM_SendFramedMegabytes(benchmark::State& state) { Compare(state, false); }
BENCHMARK(BM_ReceiveFramedMegabytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendFramedMegabytes)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
