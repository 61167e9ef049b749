// The tests' network start-up and the game's stand-ins. See NetworkTestStartUp.h.
#include "NetworkTestStartUp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "Library/Main/KvMemory.h"
#include "Library/Main/KvWinApi.h"

namespace nettest {
namespace {

constexpr const char* kWindowClass = "KelvoTestNetworkWindow";

struct StartUpState {
  int port = -1;
  std::thread thread;  // stands in for the network thread; Network.Thread holds an event as its handle
  std::atomic<bool> releaseNeverEnding{false};
  SocketMessageCounts socketMessages;
  int socketMessageDepth = 0;
};
StartUpState startUp;

// Counts each socket message and how deeply calls nest: the depth is raised before
// HandleSocketEvent and lowered after it, so `deepest` goes above 1 only when a socket message is
// dispatched while another is still being handled. WM_DESTROY sets WindowClosed before the default
// procedure runs.
K_LRESULT NetworkWindowProc(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam) {
  if (message == kNetworkSocketMessage) {
    startUp.socketMessages.dispatched += 1;
    startUp.socketMessageDepth += 1;
    startUp.socketMessages.deepest = std::max(startUp.socketMessages.deepest, startUp.socketMessageDepth);
    const K_LRESULT result = HandleSocketEvent(window, message, wParam, lParam);
    startUp.socketMessageDepth -= 1;
    return result;
  }
  if (message == K_WM_DESTROY) Network.WindowClosed = 1;
  return K_DefWindowProcA(window, message, wParam, lParam);
}

// Registered in StartTestNetwork as the network type's delete callback. Both rings are terminated
// even when no socket was ever opened. Neither K_INVALID_SOCKET nor 0 is passed to closesocket.
int DeleteConnection(HandleRecordHeader* header) {
  auto* r = reinterpret_cast<NetworkHandleRecord*>(header);
  if (r->Socket != K_INVALID_SOCKET && r->Socket != 0) WinApi.closesocket(r->Socket);
  TerminateRingBuffer(&r->ReceiveRing);
  TerminateRingBuffer(&r->SendRing);
  return 0;
}

// Binds loopback port 0 so the system picks a free port, which is read back into startUp.port for
// TestNetworkPort. The checks in the condition short-circuit, so bind, listen and WSAAsyncSelect
// are never reached on an invalid socket. Any failure deletes the half-made handle and returns -1.
int MakeListeningHandle(int family) {
  const int handle = CreateHandle(kNetworkHandleType, -1);
  if (handle == -1) return -1;
  auto* r = Connection(handle);
  r->Valid = 1;
  r->IPv6 = family == K_AF_INET6 ? 1 : 0;
  r->Socket = WinApi.socket(family, K_SOCK_STREAM, 0);
  K_SOCKADDR_IN6 address = LoopbackAddress(family, 0);
  if (r->Socket == K_INVALID_SOCKET ||
      WinApi.bind(r->Socket, reinterpret_cast<K_SOCKADDR*>(&address), AddressLength(family)) != 0 ||
      WinApi.listen(r->Socket, K_SOMAXCONN) != 0 ||
      WinApi.WSAAsyncSelect(r->Socket, Network.Window, kNetworkSocketMessage, K_FD_ACCEPT) != 0) {
    DeleteHandle(handle);
    return -1;
  }
  startUp.port = K_TestGetLocalPort(r->Socket);
  return handle;
}

// Network.Thread gets a manual-reset event that starts unsignalled. The flag is cleared before the
// thread starts so an earlier release cannot end a new never-answering thread at once. The
// answering kind spins until ThreadEndRequest is nonzero, then publishes ThreadEnded with release
// ordering.
void StartThread(NetworkThread kind) {
  Network.Thread = K_CreateEventA(nullptr, K_TRUE, K_FALSE, nullptr);
  startUp.releaseNeverEnding = false;
  startUp.thread = std::thread([kind] {
    if (kind == NetworkThread::Answers) {
      while (__atomic_load_n(&Network.ThreadEndRequest, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
      __atomic_store_n(&Network.ThreadEnded, 1, __ATOMIC_RELEASE);
    } else {
      while (!startUp.releaseNeverEnding) std::this_thread::yield();
    }
  });
}

// Undoes the start-up in reverse order. The memset clears every Network field, Initialized and
// ListeningHandle included. WSACleanup balances the WSAStartup that succeeded before this is
// called.
void UndoStart() {
  if (HandleTypeManagers[kNetworkHandleType].Initialized) UnregisterHandleType(kNetworkHandleType);
  if (Network.Window != nullptr) K_DestroyWindow(Network.Window);
  K_UnregisterClassA(kWindowClass, nullptr);
  std::memset(&Network, 0, sizeof Network);
  if (WinApi.WSACleanup != nullptr) WinApi.WSACleanup();
}

}  // namespace

int StartTestNetwork(const NetworkStartOptions& options) {
  // Checking the function pointers first lets the function return -1 before WSAStartup, so nothing
  // is left to undo.
  if (WinApi.WSAStartup == nullptr || WinApi.socket == nullptr || WinApi.WSAAsyncSelect == nullptr) return -1;
  K_WSADATA data;
  if (WinApi.WSAStartup(0x0202, &data) != 0) return -1;
  K_WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = NetworkWindowProc;
  wc.lpszClassName = kWindowClass;
  K_RegisterClassExA(&wc);
  Network.Window = K_CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (Network.Window == nullptr ||
      RegisterHandleType(kNetworkHandleType, sizeof(NetworkHandleRecord), options.handleLimit, nullptr,
                         DeleteConnection, "ネットワーク") != 0) {
    UndoStart();
    return -1;
  }
  Network.ListeningHandle = MakeListeningHandle(options.family);
  if (Network.ListeningHandle == -1) {
    UndoStart();
    return -1;
  }
  Network.RawMode = options.rawMode;
  Network.KeepLost = options.keepLost;
  NetworkChunkLengthLimit = options.chunkLengthLimit;
  NetworkReceiveStorageLimit = options.receiveStorageLimit;
  if (options.thread != NetworkThread::None) StartThread(options.thread);
  // Initialized is set only after the limits, the modes and the thread are in place, so nothing
  // sees a half-filled state as started.
  Network.Initialized = 1;
  return 0;
}

void StopTestNetwork() {
  // TerminateNetwork runs while a never-answering thread is still spinning, and only then is that
  // thread released. The answering kind ends once ThreadEndRequest is nonzero. The join waits for
  // either kind. The limits go back to their defaults so the next test starts from them.
  TerminateNetwork();
  ReleaseNeverEndingThread();
  if (startUp.thread.joinable()) startUp.thread.join();
  K_UnregisterClassA(kWindowClass, nullptr);
  NetworkChunkLengthLimit = kDefaultChunkLengthLimit;
  NetworkReceiveStorageLimit = kDefaultReceiveStorageLimit;
}

SocketMessageCounts GetSocketMessageCounts() { return startUp.socketMessages; }

void ResetSocketMessageCounts() { startUp.socketMessages = SocketMessageCounts{}; }

void ReleaseNeverEndingThread() { startUp.releaseNeverEnding = true; }

int TestNetworkPort() { return startUp.port; }

NetworkHandleRecord* Connection(int handle) {
  // The type is taken from the handle's type bits, so a handle of another type gives NULL without
  // any lookup.
  if (((handle & kHandleTypeBits) >> kHandleTypeShift) != kNetworkHandleType) return nullptr;
  return reinterpret_cast<NetworkHandleRecord*>(LookUpHandleRecord(handle));
}

std::vector<int> LiveConnections() {
  std::vector<int> handles;
  HandleTypeManager& m = HandleTypeManagers[kNetworkHandleType];
  if (!m.Initialized) return handles;
  // Walks the type's list from Head.Next to the Tail sentinel, skipping the listening handle.
  for (HandleListNode* node = m.Head.Next; node != &m.Tail; node = node->Next)
    if (node->Handle != Network.ListeningHandle) handles.push_back(node->Handle);
  return handles;
}

int QueueAndSend(int handle, const void* data, int size) {
  NetworkHandleRecord* r = Connection(handle);
  if (r == nullptr || ReserveRingBuffer(&r->SendRing, size) != 0) return -2;
  RingBuffer* ring = NormalizeRingBuffer(&r->SendRing);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Copies up to the end of the ring, then the rest from offset 0. Example: Size 100, WriteOffset
  // 90, 30 bytes: 10 go at 90, 20 at 0, and WriteOffset becomes 20.
  const int first = std::min(size, ring->Size - ring->WriteOffset);
  std::memcpy(ring->Data + ring->WriteOffset, bytes, static_cast<size_t>(first));
  std::memcpy(ring->Data, bytes + first, static_cast<size_t>(size - first));
  ring->WriteOffset = first < size ? size - first : ring->WriteOffset + size;
  ring->StoredCount += size;
  return SendSocket(handle);
}

bool TakeReceived(int handle, void* out, int size) {
  NetworkHandleRecord* r = Connection(handle);
  // ReceivedTotal is checked before reading and lowered only after ReadRingBuffer succeeds, so a
  // failed read leaves the total matching the ring.
  if (r == nullptr || r->ReceivedTotal < size) return false;
  if (ReadRingBuffer(&r->ReceiveRing, out, size, 0) != 0) return false;
  r->ReceivedTotal -= size;
  return true;
}

void MarkDrainedIfClosed(int handle) {
  NetworkHandleRecord* r = Connection(handle);
  // Both conditions must hold: a connection still connected, or one with bytes still untaken, is
  // left alone.
  if (r != nullptr && r->Connected == 0 && r->ReceivedTotal == 0) r->DeleteReady = 1;
}

bool StepUntil(const std::function<bool()>& done) {
  for (;;) {
    const unsigned long long seen = K_TestGetWinSockPostCount();
    // Two steps before each wait: what the game did after the first (a connection marked drained, bytes queued)
    // is served by the second without waiting for a notification.
    for (int step = 0; step < 2; ++step) {
      ProcessNetworkMessages(1);
      if (done()) return true;
    }
    // The post count is read before the steps, so a notification that arrives during them ends the
    // wait at once. After kLimitMs with no post, `done` is checked one last time.
    if (!K_TestWaitWinSockPostCount(seen, kLimitMs)) return done();
  }
}

}  // namespace nettest
