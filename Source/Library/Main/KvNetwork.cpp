// Network: connections as handles of type 10, served from WinSock's window-message notifications.
//
// HandleSocketEvent turns each notification into an action on the connection that owns the socket: read and write
// events run the length-framed transfers, an accept event makes a new connection handle, connect and close events
// set the connection's flags. ProcessNetworkMessages deletes finished connections once a frame and pumps the
// network window; TerminateNetwork shuts the module down with the engine.
//
// Nothing in the engine starts the network: a start-up outside it fills NetworkState, registers handle type 10
// (record size, limit, and a delete callback that closes the socket and frees both rings) and makes the listening
// handle and the hidden window. Until then every operation returns at once.
//
// Wire format of a packet-mode stream: chunks of a 4-byte little-endian signed length L and L data bytes, nothing
// else. A chunk sent is everything queued in the send ring when it starts; the receive ring keeps the data of all
// chunks back to back, and the received total grows by a chunk's length only when its last byte has arrived.
//
// Concurrency: main thread only, under the type-10 manager's recursive lock. Notifications are served one after
// another from a flat loop, never one inside another: while a notification, a transfer or an accept is being
// served the network window is not pumped, so what comes meanwhile waits in the window's queue for the loop that
// dispatched the running one (or for the next step). A transfer or accept called from outside pumps once before
// its own work. Were they served inside one another, a thousand peers sending at once would nest a thousand
// transfers deep.
//
// Memory: a chunk's length is only what the peer announces, so nothing is reserved for it. Data goes straight into
// the receive ring while it has room; a full ring's data comes first into the module's receive block, and the ring
// grows by what came, never on a header alone. The receive rings of all connections together never hold more
// storage than the receive storage limit: a connection whose ring would pass it is refused (logged, shut down,
// deleted by the next per-frame step) once rings that hold nothing have given their storage back.
//
// Depends on the handle manager, the ring buffer, the log, the string helpers and WinSock through WinApi.
#include "Library/Main/KvNetwork.h"

#include <cstdarg>
#include <cstring>

#include "Library/Main/KvLog.h"
#include "Library/Main/KvNetworkInternal.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvWinApi.h"

NetworkState Network;
int NetworkChunkLengthLimit = kDefaultChunkLengthLimit;
std::int64_t NetworkReceiveStorageLimit = kDefaultReceiveStorageLimit;

namespace {

// TerminateNetwork waits this many 1 ms sleeps (about three seconds) for the network thread to say it has ended.
constexpr int kThreadEndWaitSleeps = 3000;
// The most one receive into the receive block takes: what a full ring grows by at most at a time.
constexpr int kReceiveBlockSize = 64 * 1024;

// How many notifications, transfers and accepts are being served (main thread only); while it is not 0 the network
// window is not pumped.
int serviceDepth = 0;

// Where a full receive ring's data comes before the ring grows by what came (main thread only).
unsigned char receiveBlock[kReceiveBlockSize];

// Counts one piece of work being served for its lifetime.
class ServiceScope {
 public:
  ServiceScope() { ++serviceDepth; }
  ~ServiceScope() { --serviceDepth; }
  ServiceScope(const ServiceScope&) = delete;
  ServiceScope& operator=(const ServiceScope&) = delete;
};

HandleTypeManager& NetworkManager() { return HandleTypeManagers[kNetworkHandleType]; }

bool IsInitialized() { return Network.Initialized != 0; }

bool TypeRegistered() { return __atomic_load_n(&NetworkManager().Initialized, __ATOMIC_ACQUIRE) != 0; }

// The module lock where the operation takes it only while type 10 is registered; true when taken.
bool LockIfRegistered() {
  if (!TypeRegistered()) return false;
  KV_ENTER_LOCK(&NetworkManager().Lock);
  return true;
}

void UnlockIf(bool locked) {
  if (locked) LeaveLock(&NetworkManager().Lock);
}

// A live type-10 handle with no asynchronous load pending, or NULL.
NetworkHandleRecord* FindConnection(int handle) {
  if (handle < 0 || ((handle & kHandleTypeBits) >> kHandleTypeShift) != kNetworkHandleType) return nullptr;
  HandleRecordHeader* header = LookUpHandleRecord(handle);
  if (header == nullptr || QueryHandleAsyncLoad(handle) != 0) return nullptr;
  return reinterpret_cast<NetworkHandleRecord*>(header);
}

// The newest live connection whose socket is `socket`, or NULL (also when type 10 is not registered).
NetworkHandleRecord* FindBySocket(K_SOCKET socket) {
  if (!TypeRegistered()) return nullptr;
  HandleTypeManager& m = NetworkManager();
  for (HandleListNode* node = m.Head.Next; node != &m.Tail; node = node->Next) {
    auto* record = static_cast<NetworkHandleRecord*>(node->Data);
    if (record->Socket == socket) return record;
  }
  return nullptr;
}

void Pump() { ProcessNetworkMessages(0); }

// Runs `work` as one piece of service. Called from outside any other (not for a notification), it first pumps
// the window, serving what waits there one after another, before its own work begins; inside another, that pump
// does nothing and what waits is served after.
template <typename Work>
int PumpThenServe(Work work) {
  Pump();
  const ServiceScope scope;
  return work();
}

int ReadInt32LittleEndian(const unsigned char* bytes) {
  const std::uint32_t v = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                          (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return static_cast<int>(v);
}

void WriteInt32LittleEndian(unsigned char* bytes, int value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A length a peer may not announce: nothing is reserved for it and nothing more is read from the connection,
// which is shut down at once; the next per-frame step deletes the handle.
int RefuseChunk(NetworkHandleRecord* r, int length) {
  r->Error = 1;
  WinApi.shutdown(r->Socket, K_SD_BOTH);
  return WriteLogFormat("受信データのサイズが受け付けられる範囲外です(データサイズ %d byte)", length);
}

// Takes the next chunk header, in as many parts as the socket gives it. 1 when a whole header was taken, 0 when
// the socket has no more for now, -1 when the chunk is refused. Nothing is reserved for the data here: the length
// is only what the peer says, and the data may never come.
int ReceiveHeader(NetworkHandleRecord* r, std::int64_t* consumed) {
  while (r->HeaderBytesReceived < 4) {
    char* into = reinterpret_cast<char*>(r->HeaderBytes) + r->HeaderBytesReceived;
    const int n = WinApi.recv(r->Socket, into, 4 - r->HeaderBytesReceived, 0);
    if (n == K_SOCKET_ERROR || n == 0) return 0;
    r->HeaderBytesReceived += n;
    *consumed += n;
  }
  r->HeaderBytesReceived = 0;
  const int length = ReadInt32LittleEndian(r->HeaderBytes);
  if (length < 0 || length > NetworkChunkLengthLimit) return RefuseChunk(r, length);
  r->IncomingLength = length;
  r->ReceiveRemaining = length;
  return 1;
}

// The storage of every connection's receive ring.
std::int64_t ReceiveStorageHeld() {
  std::int64_t held = 0;
  HandleTypeManager& m = NetworkManager();
  for (HandleListNode* node = m.Head.Next; node != &m.Tail; node = node->Next)
    held += static_cast<NetworkHandleRecord*>(node->Data)->ReceiveRing.Size;
  return held;
}

// Gives back the storage of packet-mode receive rings that hold nothing: the game took every byte, and no data of
// the chunk under way, if any, has come. The ring grows again from nothing when data comes.
void ReleaseEmptyReceiveRings(const NetworkHandleRecord* keep) {
  HandleTypeManager& m = NetworkManager();
  for (HandleListNode* node = m.Head.Next; node != &m.Tail; node = node->Next) {
    auto* r = static_cast<NetworkHandleRecord*>(node->Data);
    if (r == keep || r->PacketMode != 1 || r->ReceiveRing.Data == nullptr) continue;
    if (r->ReceiveRing.StoredCount == 0) TerminateRingBuffer(&r->ReceiveRing);
  }
}

// Over the receive storage limit: the same end as a refused length. What the ring held is lost with the handle.
int RefuseOverStorageLimit(NetworkHandleRecord* r) {
  r->Error = 1;
  WinApi.shutdown(r->Socket, K_SD_BOTH);
  return WriteLogFormat("受信データの保持量が上限を超えるため接続を閉じます(上限 %lld byte)",
                        static_cast<long long>(NetworkReceiveStorageLimit));
}

// Room in the receive ring for n bytes that have come, only while all receive rings together stay within the
// storage limit. 0, or -1 (error flag set, logged).
int ReserveReceiveRoom(NetworkHandleRecord* r, int n) {
  RingBuffer* ring = NormalizeRingBuffer(&r->ReceiveRing);
  if (ring->Size - ring->StoredCount >= n) return 0;
  // The size the ring grows to (n, 3/2 of the stored bytes and 1000 more: the ring's own growth rule).
  const std::int64_t grown = n + static_cast<std::int64_t>(ring->StoredCount) * 3 / 2 + 1000;
  const auto fits = [&] { return ReceiveStorageHeld() - ring->Size + grown <= NetworkReceiveStorageLimit; };
  if (!fits()) {
    ReleaseEmptyReceiveRings(r);
    if (!fits()) return RefuseOverStorageLimit(r);
  }
  if (ReserveRingBuffer(ring, n) != 0) {
    r->Error = 1;
    return WriteLogFormat("受信データを保存するリングバッファのリサイズに失敗しました(データサイズ %d byte)",
                          r->IncomingLength);
  }
  return 0;
}

// One pass of a chunk's data between the socket and the ring at `offset` (the write offset when receiving, the
// read offset when sending), straight from or into the ring's storage and split in two where it wraps at the end.
// The bytes moved, or -1 on a socket error before any.
template <typename Move>
int MoveChunkData(RingBuffer* ring, int* offset, int remaining, Move move) {
  NormalizeRingBuffer(ring);
  if (static_cast<std::int64_t>(*offset) + remaining > ring->Size) {
    const int firstWanted = ring->Size - *offset;
    const int n = move(ring->Data + *offset, firstWanted);
    if (n == K_SOCKET_ERROR) return -1;
    if (n < firstWanted) {
      *offset += n;
      return n;
    }
    const int m = move(ring->Data, remaining - n);
    if (m == K_SOCKET_ERROR) {
      *offset = 0;
      return n;
    }
    *offset = m;
    return n + m;
  }
  const int n = move(ring->Data + *offset, remaining);
  if (n == K_SOCKET_ERROR) return -1;
  *offset += n;
  return n;
}

int ReceiveData(NetworkHandleRecord* r, int wanted) {
  return MoveChunkData(&r->ReceiveRing, &r->ReceiveRing.WriteOffset, wanted, [r](unsigned char* at, int n) {
    return WinApi.recv(r->Socket, reinterpret_cast<char*>(at), n, 0);
  });
}

// Up to `wanted` bytes of the chunk into the receive block, then the ring grows by what came and takes it. The
// bytes received, -1 on a socket error, -2 when the ring could not grow (error flag set, logged).
int ReceiveDataGrowing(NetworkHandleRecord* r, int wanted) {
  const int count = WinApi.recv(r->Socket, reinterpret_cast<char*>(receiveBlock), wanted, 0);
  if (count == K_SOCKET_ERROR) return -1;
  if (count == 0) return 0;
  if (ReserveReceiveRoom(r, count) != 0) return -2;
  const unsigned char* from = receiveBlock;
  return MoveChunkData(&r->ReceiveRing, &r->ReceiveRing.WriteOffset, count, [&from](unsigned char* at, int n) {
    std::memcpy(at, from, static_cast<size_t>(n));
    from += n;
    return n;
  });
}

int SendData(NetworkHandleRecord* r) {
  return MoveChunkData(&r->SendRing, &r->SendRing.ReadOffset, r->SendRemaining, [r](unsigned char* at, int n) {
    return WinApi.send(r->Socket, reinterpret_cast<char*>(at), n, 0);
  });
}

// Receives chunks until the socket has nothing more to give now (it gave less than was asked) or a chunk stays
// incomplete. 0, or -1 when a chunk or its storage was refused. Adds the bytes taken off the socket to *consumed.
int ReceiveChunks(NetworkHandleRecord* r, std::int64_t* consumed) {
  for (;;) {
    if (r->ReceiveRemaining == 0) {
      const int header = ReceiveHeader(r, consumed);
      if (header <= 0) return header;
    }
    // As much of the chunk as the ring has room for now; a full ring grows only by what the socket then gives.
    const int room = r->ReceiveRing.Size - r->ReceiveRing.StoredCount;
    const int most = room != 0 ? room : kReceiveBlockSize;
    const int wanted = r->ReceiveRemaining < most ? r->ReceiveRemaining : most;
    const int count = wanted > room ? ReceiveDataGrowing(r, wanted) : ReceiveData(r, wanted);
    if (count == -2) return -1;
    if (count < 0) return 0;
    *consumed += count;
    r->ReceiveRing.StoredCount += count;
    r->ReceiveRemaining -= count;
    if (r->ReceiveRemaining == 0) r->ReceivedTotal += r->IncomingLength;
    if (count == 0 || (r->ReceiveRemaining != 0 && count < wanted)) return 0;
  }
}

// Sends queued bytes as chunks until the ring is empty or the socket refuses. A send that takes only part of what
// it was given is followed by another at once: WinSock posts FD_WRITE again only after a send was refused with
// WSAEWOULDBLOCK, so stopping after a short send would leave the rest waiting for ever.
int SendChunks(NetworkHandleRecord* r) {
  for (;;) {
    if (r->SendRing.StoredCount == 0 || r->PacketMode != 1) return 0;
    if (r->HeaderBytesUnsent != 0) {
      const int k = r->HeaderBytesUnsent;
      const int n = WinApi.send(r->Socket, reinterpret_cast<char*>(r->SendHeader) + 4 - k, k, 0);
      if (n == K_SOCKET_ERROR) return 0;
      r->HeaderBytesUnsent -= n;
      if (r->HeaderBytesUnsent != 0) continue;
    }
    if (r->SendRemaining == 0) {
      r->SendRemaining = r->SendRing.StoredCount;
      WriteInt32LittleEndian(r->SendHeader, r->SendRemaining);
      const int n = WinApi.send(r->Socket, reinterpret_cast<char*>(r->SendHeader), 4, 0);
      if (n == K_SOCKET_ERROR) {
        r->SendRemaining = 0;
        return 0;
      }
      if (n < 4) {
        r->HeaderBytesUnsent = 4 - n;
        continue;
      }
    }
    const int count = SendData(r);
    if (count < 0) return 0;
    r->SendRing.StoredCount -= count;
    r->SendRemaining -= count;
    if (count == 0) return 0;
  }
}

// The common opening and end of both transfers: the handle must be a live stream connection whose same transfer
// is not running. Nothing is pumped while the transfer runs, so nothing can delete the handle under it.
enum class Transfer { Receive, Send };

int TransferChunks(int handle, Transfer kind, std::int64_t* consumed) {
  KV_ENTER_LOCK(&NetworkManager().Lock);
  NetworkHandleRecord* r = FindConnection(handle);
  if (r == nullptr || r->Datagram != 0) {
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  int& active = kind == Transfer::Receive ? r->ReceiveActive : r->SendActive;
  if (active != 0) {
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  active = 1;
  int result = 0;
  if (r->Valid == 0) {
    result = WriteLogText(kind == Transfer::Receive ? "有効なネットワークハンドルではありません in RecvSocket\n"
                                                    : "有効なネットワークハンドルではありません in SendSocket\n");
  } else if (r->Error == 1) {
    result = WriteLogText(kind == Transfer::Receive
                              ? "このネットワークハンドルにはエラーが発生しています in RecvSocket\n"
                              : "このネットワークハンドルにはエラーが発生しています in SendSocket\n");
  } else if (r->PacketMode == 1) {
    result = kind == Transfer::Receive ? ReceiveChunks(r, consumed) : SendChunks(r);
  }
  active = 0;
  LeaveLock(&NetworkManager().Lock);
  return result;
}

int RunTransfer(int handle, Transfer kind, std::int64_t* consumed) {
  if (!IsInitialized()) return -1;
  return PumpThenServe([&] { return TransferChunks(handle, kind, consumed); });
}

// Before a connection is marked closed, what the peer sent before its end is taken into the receive ring.
void DrainBeforeClose(int handle) {
  for (;;) {
    std::int64_t consumed = 0;
    if (RunTransfer(handle, Transfer::Receive, &consumed) != 0 || consumed == 0) return;
  }
}

// A connection that cannot get a handle is taken off the listener and closed: WinSock posts FD_ACCEPT again only
// after an accept, so leaving it waiting would stop every later connection from being accepted.
void RefuseWaitingConnection(K_SOCKET listener) {
  unsigned char address[sizeof(K_SOCKADDR_IN6)];
  int length = sizeof address;
  const K_SOCKET s = WinApi.accept(listener, reinterpret_cast<K_SOCKADDR*>(address), &length);
  if (s != K_INVALID_SOCKET) WinApi.closesocket(s);
}

bool IsFinished(const NetworkHandleRecord* r) {
  return r->Valid == 1 && (r->Error == 1 || (r->Connected == 0 && r->DeleteReady == 1 && r->AutoDelete == 1));
}

// Accepts one waiting connection on the listening handle as a connection handle of its own; 1, or -1.
int AcceptOneConnection() {
  KV_ENTER_LOCK(&NetworkManager().Lock);
  const NetworkHandleRecord* listening = FindConnection(Network.ListeningHandle);
  if (listening == nullptr) {
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  const int ipv6 = listening->IPv6;
  const K_SOCKET listenSocket = listening->Socket;
  const int handle = CreateHandle(kNetworkHandleType, -1);
  if (handle == -1) {
    WriteLogText("accept 用のハンドル作成に失敗しました \n");
    RefuseWaitingConnection(listenSocket);
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  auto* r = reinterpret_cast<NetworkHandleRecord*>(LookUpHandleRecord(handle));
  r->Datagram = 0;
  r->IPv6 = ipv6;
  r->Error = 0;
  r->Valid = 1;
  r->ConnectPending = 0;
  r->Connected = 1;
  r->DeleteReady = 0;
  r->AcceptWordA = 0;
  r->AcceptWordB = 1;
  r->PacketMode = Network.RawMode == 0 ? 1 : 0;
  r->AutoDelete = Network.KeepLost == 0 ? 1 : 0;
  if (r->PacketMode == 1) {
    InitializeRingBuffer(&r->ReceiveRing);
    InitializeRingBuffer(&r->SendRing);
    r->ReceiveRemaining = r->IncomingLength = r->SendRemaining = r->HeaderBytesUnsent = 0;
    r->ReceivedTotal = 0;
  }
  r->Socket = K_INVALID_SOCKET;

  unsigned char address[sizeof(K_SOCKADDR_IN6)];
  int length = ipv6 != 0 ? static_cast<int>(sizeof(K_SOCKADDR_IN6)) : static_cast<int>(sizeof(K_SOCKADDR_IN));
  r->Socket = WinApi.accept(listenSocket, reinterpret_cast<K_SOCKADDR*>(address), &length);
  const char* failure = nullptr;
  if (r->Socket == K_INVALID_SOCKET) {
    failure = "acceptに失敗しました";
  } else {
    // The port field (offset 2) and the address: sin_addr at offset 4, sin6_addr at offset 8, as they lie.
    K_WORD port;
    std::memcpy(&port, address + 2, sizeof port);
    r->PeerPort = port;
    if (ipv6 != 0) std::memcpy(r->PeerIPv6, address + 8, sizeof r->PeerIPv6);
    else std::memcpy(r->PeerIPv4, address + 4, sizeof r->PeerIPv4);
    if (WinApi.WSAAsyncSelect(r->Socket, Network.Window, kNetworkSocketMessage, kNetworkConnectionEvents) ==
        K_SOCKET_ERROR)
      failure = "WSAAsyncSelectのエラー in AcceptNetWork";
  }
  if (failure != nullptr) {
    LogNetworkError("%s", failure);
    DeleteHandle(handle);
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  LeaveLock(&NetworkManager().Lock);
  return 1;
}

}  // namespace

int RecvSocket(int handle) {
  std::int64_t consumed = 0;
  return RunTransfer(handle, Transfer::Receive, &consumed);
}

int SendSocket(int handle) { return RunTransfer(handle, Transfer::Send, nullptr); }

K_LRESULT HandleSocketEvent(K_HWND, K_UINT, K_WPARAM wParam, K_LPARAM lParam) {
  const ServiceScope scope;
  const bool locked = LockIfRegistered();
  NetworkHandleRecord* r = FindBySocket(static_cast<K_SOCKET>(wParam));
  if (r == nullptr) {
    UnlockIf(locked);
    WriteLogText("通信エラー No.1\n");
    return 0;
  }
  const int event = K_WSAGETSELECTEVENT(lParam);
  const int error = K_WSAGETSELECTERROR(lParam);
  const int handle = r->Header.Handle;
  K_LRESULT result = 1;
  if (r->Datagram != 0) {
    if (event == K_FD_READ) r->Readable = 1;
    else if (event == K_FD_WRITE) r->Writable = 1;
  } else {
    switch (event) {
      case K_FD_READ: RecvSocket(handle); break;
      case K_FD_WRITE: SendSocket(handle); break;
      case K_FD_ACCEPT: result = AcceptNetWork(); break;
      case K_FD_CONNECT:
        if (error == 0) {
          r->Connected = 1;
          r->ConnectPending = 0;
        }
        break;
      case K_FD_CLOSE:
        DrainBeforeClose(handle);
        r = FindConnection(handle);
        if (r != nullptr) {
          r->Connected = 0;
          r->DeleteReady = 0;
        }
        break;
      default: break;
    }
  }
  UnlockIf(locked);
  return result;
}

int AcceptNetWork() {
  if (!IsInitialized()) return -1;
  return PumpThenServe(AcceptOneConnection);
}

int ProcessNetworkMessages(int mode) {
  if (Network.Window == nullptr || !IsInitialized()) return 0;
  // Inside a notification, a transfer or an accept: what waits in the queue is served after it, never inside it.
  if (serviceDepth != 0) return 0;
  const bool locked = LockIfRegistered();
  if (mode == 1 && locked) {
    HandleTypeManager& m = NetworkManager();
    for (HandleListNode* node = m.Head.Next; node != &m.Tail;) {
      HandleListNode* next = node->Next;
      if (IsFinished(static_cast<NetworkHandleRecord*>(node->Data)) && IsInitialized()) DeleteHandle(node->Handle);
      node = next;
    }
  }
  K_MSG msg;
  while (K_PeekMessageA(&msg, Network.Window, 0, 0, K_PM_REMOVE)) {
    K_TranslateMessage(&msg);
    K_DispatchMessageA(&msg);
  }
  UnlockIf(locked);
  return 0;
}

int TerminateNetwork() {
  if (!IsInitialized()) return 0;
  WriteLogText("ネットワーク関連の終了処理を行います \n");
  if (Network.Thread != nullptr) {
    __atomic_store_n(&Network.ThreadEndRequest, 1, __ATOMIC_RELEASE);
    // Bounded: a thread that never answers must not hang the engine's end.
    int sleeps = 0;
    while (__atomic_load_n(&Network.ThreadEnded, __ATOMIC_ACQUIRE) == 0) {
      if (sleeps == kThreadEndWaitSleeps) {
        WriteLogText("ネットワークスレッドの終了を待ちきれませんでした\n");
        break;
      }
      K_Sleep(1);
      ++sleeps;
    }
    K_CloseHandle(Network.Thread);
    Network.Thread = nullptr;
  }
  UnregisterHandleType(kNetworkHandleType);
  if (Network.Window != nullptr) {
    K_PostMessageA(Network.Window, K_WM_CLOSE, 0, 0);
    if (Network.WindowClosed == 0) ProcessNetworkMessages(0);
  }
  std::memset(&Network, 0, sizeof Network);
  if (WinApi.WSACleanup != nullptr) WinApi.WSACleanup();
  WriteLogText("ネットワーク関連の終了処理は完了しました\n");
  return 0;
}

int LogNetworkError(const char* format, ...) {
  const int code = WinApi.WSAGetLastError != nullptr ? WinApi.WSAGetLastError() : 0;
  char text[1024];  // the formatted text with its NUL, cut at a whole character
  va_list arguments;
  va_start(arguments, format);
  FormatStringArgListBounded(text, sizeof text, format, arguments);
  va_end(arguments);
  return WriteLogFormat("ネットワークログ。%s[%d]", text, code);
}
