// A network start-up for the tests (the engine has none): WinSock, a hidden network window of its own class, handle
// type 10 and a listening handle on loopback, NetworkState filled with the initialised flag last. Test functions
// stand in for the game: they queue bytes in a send ring and take whole messages off a receive ring.
#pragma once

#include <functional>
#include <vector>

#include "Library/Main/KvNetwork.h"
#include "Library/Main/KvNetworkInternal.h"
#include "WinSockTestSupport.h"

namespace nettest {

enum class NetworkThread { None, Answers, NeverAnswers };

struct NetworkStartOptions {
  int family = K_AF_INET;
  int handleLimit = 64;  // of type 10, the listening handle included
  int rawMode = 0;
  int keepLost = 0;
  NetworkThread thread = NetworkThread::None;
  int chunkLengthLimit = kDefaultChunkLengthLimit;
  std::int64_t receiveStorageLimit = kDefaultReceiveStorageLimit;
};

// What the network window's procedure saw of message 1285 since the last reset: how many came, and how deep they
// nested (1 when each was served alone).
struct SocketMessageCounts {
  int dispatched = 0;
  int deepest = 0;
};
SocketMessageCounts GetSocketMessageCounts();
void ResetSocketMessageCounts();

// 0, or -1 with nothing left started (WinSock missing or failing, no window, no handle type...).
int StartTestNetwork(const NetworkStartOptions& options);
// TerminateNetwork, then what the start-up made outside the module (the window class, the network thread).
void StopTestNetwork();
int TestNetworkPort();           // the listening socket's loopback port
void ReleaseNeverEndingThread();  // lets the thread that never answers end (after TerminateNetwork)

NetworkHandleRecord* Connection(int handle);  // NULL when not a live type-10 handle
std::vector<int> LiveConnections();           // type-10 handles but the listening one, newest first

// Queues `size` bytes in the connection's send ring and calls SendSocket; SendSocket's result, -2 when the ring
// cannot take them.
int QueueAndSend(int handle, const void* data, int size);
// Takes `size` bytes of whole received messages off the ring and the received total; false when fewer are there.
bool TakeReceived(int handle, void* out, int size);
// Marks a closed connection whose messages were all taken as ready to be deleted by the next per-frame step.
void MarkDrainedIfClosed(int handle);

// Runs the per-frame step until `done` holds, waiting for the notifier between steps; false after the limit.
bool StepUntil(const std::function<bool()>& done);

}  // namespace nettest
