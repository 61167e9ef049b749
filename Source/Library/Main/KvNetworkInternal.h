// The network module's records, state and operations that sit below the public calls. A network start-up (not
// part of the engine: nothing in the engine starts the network) fills NetworkState, registers handle type 10 and
// sets the listening handle; these operations then serve whatever it made.
#pragma once

#include <cstdint>

#include "Library/Main/KvHandle.h"
#include "Library/Main/KvRingBuffer.h"
#include "Platform/WinSock/KWinSock.h"

constexpr int kNetworkHandleType = 10;
constexpr K_UINT kNetworkSocketMessage = 1285;  // WM_USER + 261
constexpr long kNetworkConnectionEvents = K_FD_READ | K_FD_WRITE | K_FD_CLOSE;
constexpr int kDefaultChunkLengthLimit = 16 * 1024 * 1024;
constexpr std::int64_t kDefaultReceiveStorageLimit = 256 * 1024 * 1024;

// The record behind a handle of type 10.
struct NetworkHandleRecord {
  HandleRecordHeader Header;
  int Datagram;        // a datagram handle only records readiness (Readable, Writable)
  int Valid;           // 1 while the handle stands for a usable connection
  int IPv6;            // 1 when the socket uses IPv6 addresses
  int Error;           // 1 once the connection failed: the next per-frame step deletes the handle
  int ConnectPending;  // 0 once accepted or connected
  int Connected;       // 1 while the connection is up
  int DeleteReady;     // a closed connection is deleted automatically only once the game sets this to 1
  int AcceptWordA;     // the game-facing calls' word that accept sets to 0
  int AcceptWordB;     // the game-facing calls' word that accept sets to 1
  int PacketMode;      // 1: length-framed messages; 0: a raw stream, not transferred here
  int AutoDelete;      // 1: the per-frame step deletes the handle once its connection is lost
  K_SOCKET Socket;
  // Receiving: the header comes into HeaderBytes in as many parts as the socket gives it; then the chunk's data
  // goes into the ring, which grows only by data that has come. The received total counts whole chunks only.
  int ReceiveRemaining;  // data bytes of the current chunk still to come; 0 while a header is due
  RingBuffer ReceiveRing;
  int IncomingLength;            // the current chunk's length
  std::int64_t ReceivedTotal;    // bytes of whole chunks received and not yet taken by the game
  unsigned char HeaderBytes[4];  // the incoming header so far
  int HeaderBytesReceived;
  // Sending: a chunk is everything queued when it starts; its header is the length, little-endian.
  RingBuffer SendRing;
  int SendRemaining;      // data bytes of the current chunk still to send
  int HeaderBytesUnsent;  // the last this many bytes of SendHeader still to send
  unsigned char SendHeader[4];
  unsigned char PeerIPv4[4];  // in the order of the socket address (network order)
  std::uint16_t PeerIPv6[8];  // the words of the socket address, as they lie there
  int PeerPort;               // the socket address's port field, unconverted
  int Readable;               // datagram handles: a read event came
  int Writable;               // datagram handles: a write event came
  // A transfer runs at most once per connection at a time: a second one while it runs is refused.
  int ReceiveActive;
  int SendActive;
};

// The module's state block, zeroed as a whole by TerminateNetwork. ThreadEnded and ThreadEndRequest are shared
// with the network thread and read and written atomically.
struct NetworkState {
  int ListeningHandle;
  int Initialized;  // set last by the start-up; every entry but HandleSocketEvent returns at once while 0
  int StartupWords[3];
  K_HWND Window;  // the hidden window that receives message 1285
  int RawMode;    // accepted connections get packet mode only while 0
  int KeepLost;   // accepted connections get auto-delete only while 0
  int WindowClosed;
  K_HANDLE Thread;  // the network thread, or NULL
  int StartupWord;
  int ThreadEnded;       // set by the network thread when it has finished
  int ThreadEndRequest;  // set to 1 by TerminateNetwork
};

extern NetworkState Network;
// The longest chunk a peer may announce: a longer or negative length is refused before anything is reserved.
// A start-up may change it; TerminateNetwork leaves it.
extern int NetworkChunkLengthLimit;
// The most storage the receive rings of all connections may hold together. A connection whose ring would grow past
// it (once empty rings have given theirs back) is refused as a hostile length is. It must leave room for a chunk
// of the longest length: a ring growing in steps ends at about 3/2 of what it holds. A start-up may change it;
// TerminateNetwork leaves it.
extern std::int64_t NetworkReceiveStorageLimit;

int AcceptNetWork();         // accepts one connection on the listening handle; 1, or -1
int RecvSocket(int handle);  // moves received chunks into the receive ring; 0, -1 when unusable or refused
int SendSocket(int handle);  // sends the send ring as chunks; 0, -1 when unusable
int LogNetworkError(const char* format, ...)  // "ネットワークログ。text[WSA error]"; -1
    __attribute__((format(printf, 1, 2)));
