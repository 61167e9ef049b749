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
// Concurrency: main thread only, under the type-10 manager's recursive lock. Every operation pumps the network
// window while it holds the lock, so notifications are served re-entrantly; a transfer never runs twice at once on
// one connection (a nested notification for it is remembered and served when the running transfer ends), while
// other connections are served as their notifications come.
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

namespace {

// TerminateNetwork waits this many 1 ms sleeps (about three seconds) for the network thread to say it has ended.
constexpr int kThreadEndWaitSleeps = 3000;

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

// Takes the next chunk header, in as many parts as the socket gives it. 1 when a whole header was taken and the
// ring is ready for its data, 0 when the socket has no more for now, -1 when the chunk is refused.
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
  if (ReserveRingBuffer(&r->ReceiveRing, length) != 0) {
    r->Error = 1;
    return WriteLogFormat("受信データを保存するリングバッファのリサイズに失敗しました(データサイズ %d byte)", length);
  }
  r->IncomingLength = length;
  r->ReceiveRemaining = length;
  return 1;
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

int ReceiveData(NetworkHandleRecord* r) {
  return MoveChunkData(&r->ReceiveRing, &r->ReceiveRing.WriteOffset, r->ReceiveRemaining, [r](unsigned char* at, int n) {
    return WinApi.recv(r->Socket, reinterpret_cast<char*>(at), n, 0);
  });
}

int SendData(NetworkHandleRecord* r) {
  return MoveChunkData(&r->SendRing, &r->SendRing.ReadOffset, r->SendRemaining, [r](unsigned char* at, int n) {
    return WinApi.send(r->Socket, reinterpret_cast<char*>(at), n, 0);
  });
}

// Receives chunks until the socket has nothing more to give now or a chunk stays incomplete. 0, or -1 when a
// chunk was refused. Adds the bytes taken off the socket to *consumed.
int ReceiveChunks(int handle, std::int64_t* consumed) {
  for (;;) {
    NetworkHandleRecord* r = FindConnection(handle);
    if (r == nullptr) return 0;
    if (r->ReceiveRemaining == 0) {
      const int header = ReceiveHeader(r, consumed);
      if (header <= 0) return header;
    }
    const int count = ReceiveData(r);
    if (count < 0) return 0;
    *consumed += count;
    r->ReceiveRing.StoredCount += count;
    r->ReceiveRemaining -= count;
    if (r->ReceiveRemaining == 0) r->ReceivedTotal += r->IncomingLength;
    Pump();
    r = FindConnection(handle);
    if (r == nullptr || count == 0 || r->ReceiveRemaining != 0) return 0;
  }
}

// Sends queued bytes as chunks until the ring is empty or the socket refuses. A send that takes only part of what
// it was given is followed by another at once: WinSock posts FD_WRITE again only after a send was refused with
// WSAEWOULDBLOCK, so stopping after a short send would leave the rest waiting for ever.
int SendChunks(int handle) {
  for (;;) {
    NetworkHandleRecord* r = FindConnection(handle);
    if (r == nullptr || r->SendRing.StoredCount == 0 || r->PacketMode != 1) return 0;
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
    Pump();
    if (count == 0) return 0;
  }
}

// The common opening and end of both transfers: the handle must be a live stream connection whose same transfer
// is not running (a nested call marks it missed instead); the valid and error flags are tested after one pump.
enum class Transfer { Receive, Send };

int RunTransfer(int handle, Transfer kind, std::int64_t* consumed) {
  if (!IsInitialized()) return -1;
  KV_ENTER_LOCK(&NetworkManager().Lock);
  NetworkHandleRecord* r = FindConnection(handle);
  if (r == nullptr || r->Datagram != 0) {
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  int& active = kind == Transfer::Receive ? r->ReceiveActive : r->SendActive;
  if (active != 0) {
    (kind == Transfer::Receive ? r->ReceiveMissed : r->SendMissed) = 1;
    LeaveLock(&NetworkManager().Lock);
    return -1;
  }
  active = 1;
  Pump();
  int result = 0;
  r = FindConnection(handle);
  if (r == nullptr) {
    result = -1;
  } else if (r->Valid == 0) {
    result = WriteLogText(kind == Transfer::Receive ? "有効なネットワークハンドルではありません in RecvSocket\n"
                                                    : "有効なネットワークハンドルではありません in SendSocket\n");
  } else if (r->Error == 1) {
    result = WriteLogText(kind == Transfer::Receive
                              ? "このネットワークハンドルにはエラーが発生しています in RecvSocket\n"
                              : "このネットワークハンドルにはエラーが発生しています in SendSocket\n");
  } else if (r->PacketMode == 1) {
    // Runs again as long as a notification for this connection came in while it ran.
    for (;;) {
      (kind == Transfer::Receive ? r->ReceiveMissed : r->SendMissed) = 0;
      result = kind == Transfer::Receive ? ReceiveChunks(handle, consumed) : SendChunks(handle);
      r = FindConnection(handle);
      if (result != 0 || r == nullptr || r->Error != 0) break;
      if ((kind == Transfer::Receive ? r->ReceiveMissed : r->SendMissed) == 0) break;
    }
  }
  r = FindConnection(handle);
  if (r != nullptr) (kind == Transfer::Receive ? r->ReceiveActive : r->SendActive) = 0;
  LeaveLock(&NetworkManager().Lock);
  return result;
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

}  // namespace

int RecvSocket(int handle) {
  std::int64_t consumed = 0;
  return RunTransfer(handle, Transfer::Receive, &consumed);
}

int SendSocket(int handle) { return RunTransfer(handle, Transfer::Send, nullptr); }

K_LRESULT HandleSocketEvent(K_HWND, K_UINT, K_WPARAM wParam, K_LPARAM lParam) {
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
  KV_ENTER_LOCK(&NetworkManager().Lock);
  Pump();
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

int ProcessNetworkMessages(int mode) {
  if (Network.Window == nullptr || !IsInitialized()) return 0;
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
