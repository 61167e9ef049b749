// WinSock 2 (ws2_32.dll) of the platform layer: stream and datagram sockets over POSIX sockets, with window-message
// notification (WSAAsyncSelect) under WinSock's re-enabling rules.
//
// SOCKET values are the layer's own numbers below 2^32, handed out in rising order and never given twice in a
// run, so a message still queued for a closed socket never names a newer one. Addresses are converted field by
// field; AF_INET6 is 23, as on Windows. Every call but htons, ntohs, inet_addr and WSAGetLastError fails with
// WSANOTINITIALISED outside WSAStartup/WSACleanup. Errors are per thread (WSAGetLastError).
#pragma once

#include "Platform/KTypes.h"
#include "Platform/Window/KWindow.h"

using K_SOCKET = K_UINT_PTR;
inline constexpr K_SOCKET K_INVALID_SOCKET = ~static_cast<K_SOCKET>(0);
inline constexpr int K_SOCKET_ERROR = -1;

inline constexpr int K_AF_INET = 2;
inline constexpr int K_AF_INET6 = 23;
inline constexpr int K_SOCK_STREAM = 1;
inline constexpr int K_SOCK_DGRAM = 2;
inline constexpr int K_IPPROTO_TCP = 6;
inline constexpr int K_IPPROTO_UDP = 17;
inline constexpr int K_SOMAXCONN = 0x7FFFFFFF;
inline constexpr int K_MSG_PEEK = 0x2;
inline constexpr int K_SD_RECEIVE = 0;
inline constexpr int K_SD_SEND = 1;
inline constexpr int K_SD_BOTH = 2;
inline constexpr K_ULONG K_INADDR_NONE = 0xFFFFFFFF;

// WSAAsyncSelect events; a message carries wParam = socket, lParam = MAKELONG(event, error).
inline constexpr long K_FD_READ = 0x01;
inline constexpr long K_FD_WRITE = 0x02;
inline constexpr long K_FD_OOB = 0x04;
inline constexpr long K_FD_ACCEPT = 0x08;
inline constexpr long K_FD_CONNECT = 0x10;
inline constexpr long K_FD_CLOSE = 0x20;
inline constexpr K_WORD K_WSAGETSELECTEVENT(K_LPARAM lParam) { return K_LOWORD(static_cast<std::uintptr_t>(lParam)); }
inline constexpr K_WORD K_WSAGETSELECTERROR(K_LPARAM lParam) { return K_HIWORD(static_cast<std::uintptr_t>(lParam)); }

// Error codes (WSAGetLastError, WSAStartup's result, the high word of a notification).
inline constexpr int K_WSAEINTR = 10004;
inline constexpr int K_WSAEACCES = 10013;
inline constexpr int K_WSAEFAULT = 10014;
inline constexpr int K_WSAEINVAL = 10022;
inline constexpr int K_WSAEMFILE = 10024;
inline constexpr int K_WSAEWOULDBLOCK = 10035;
inline constexpr int K_WSAEALREADY = 10037;
inline constexpr int K_WSAENOTSOCK = 10038;
inline constexpr int K_WSAEDESTADDRREQ = 10039;
inline constexpr int K_WSAEMSGSIZE = 10040;
inline constexpr int K_WSAEPROTOTYPE = 10041;
inline constexpr int K_WSAENOPROTOOPT = 10042;
inline constexpr int K_WSAEPROTONOSUPPORT = 10043;
inline constexpr int K_WSAESOCKTNOSUPPORT = 10044;
inline constexpr int K_WSAEOPNOTSUPP = 10045;
inline constexpr int K_WSAEAFNOSUPPORT = 10047;
inline constexpr int K_WSAEADDRINUSE = 10048;
inline constexpr int K_WSAEADDRNOTAVAIL = 10049;
inline constexpr int K_WSAENETDOWN = 10050;
inline constexpr int K_WSAENETUNREACH = 10051;
inline constexpr int K_WSAENETRESET = 10052;
inline constexpr int K_WSAECONNABORTED = 10053;
inline constexpr int K_WSAECONNRESET = 10054;
inline constexpr int K_WSAENOBUFS = 10055;
inline constexpr int K_WSAEISCONN = 10056;
inline constexpr int K_WSAENOTCONN = 10057;
inline constexpr int K_WSAESHUTDOWN = 10058;
inline constexpr int K_WSAETIMEDOUT = 10060;
inline constexpr int K_WSAECONNREFUSED = 10061;
inline constexpr int K_WSAEHOSTDOWN = 10064;
inline constexpr int K_WSAEHOSTUNREACH = 10065;
inline constexpr int K_WSASYSNOTREADY = 10091;
inline constexpr int K_WSAVERNOTSUPPORTED = 10092;
inline constexpr int K_WSANOTINITIALISED = 10093;

struct K_IN_ADDR {
  union {
    struct {
      K_BYTE s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    K_ULONG S_addr;  // network byte order
  } S_un;
};

struct K_IN6_ADDR {
  union {
    K_BYTE Byte[16];
    K_WORD Word[8];  // each in network byte order
  } u;
};

struct K_SOCKADDR {
  K_WORD sa_family;
  char sa_data[14];
};

struct K_SOCKADDR_IN {  // 16 bytes
  K_WORD sin_family;    // K_AF_INET
  K_WORD sin_port;      // network byte order
  K_IN_ADDR sin_addr;
  char sin_zero[8];
};

struct K_SOCKADDR_IN6 {  // 28 bytes
  K_WORD sin6_family;    // K_AF_INET6
  K_WORD sin6_port;      // network byte order
  K_ULONG sin6_flowinfo;
  K_IN6_ADDR sin6_addr;
  K_ULONG sin6_scope_id;
};
static_assert(sizeof(K_SOCKADDR_IN) == 16 && sizeof(K_SOCKADDR_IN6) == 28, "the sizes WinSock callers pass");

inline constexpr int K_WSADESCRIPTION_LEN = 256;
inline constexpr int K_WSASYS_STATUS_LEN = 128;

// The 64-bit form: the two counts and the vendor pointer come before the texts.
struct K_WSADATA {
  K_WORD wVersion;
  K_WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[K_WSADESCRIPTION_LEN + 1];
  char szSystemStatus[K_WSASYS_STATUS_LEN + 1];
};

// Start and end: counted. WSAStartup gives 0 or an error code (version below 1.1: WSAVERNOTSUPPORTED); the last
// WSACleanup closes every socket left open.
int K_WSAStartup(K_WORD versionRequested, K_WSADATA* data);
int K_WSACleanup();      // 0; SOCKET_ERROR + WSANOTINITIALISED when not started
int K_WSAGetLastError();  // the calling thread's last WinSock error

K_SOCKET K_socket(int af, int type, int protocol);  // blocking until WSAAsyncSelect; IPv6 sockets are IPv6 only
int K_bind(K_SOCKET s, const K_SOCKADDR* name, int nameLength);
int K_listen(K_SOCKET s, int backlog);
// The new socket has the listener's blocking mode and WSAAsyncSelect registration until it gets its own.
K_SOCKET K_accept(K_SOCKET s, K_SOCKADDR* address, int* addressLength);
int K_connect(K_SOCKET s, const K_SOCKADDR* name, int nameLength);  // non-blocking: WSAEWOULDBLOCK, then FD_CONNECT
int K_closesocket(K_SOCKET s);                                       // ends the registration; queued messages stay
int K_shutdown(K_SOCKET s, int how);
int K_recv(K_SOCKET s, char* buffer, int length, int flags);  // flags 0 or MSG_PEEK; 0 at the peer's orderly end
int K_send(K_SOCKET s, const char* buffer, int length, int flags);  // never raises a signal
K_WORD K_htons(K_WORD value);
K_WORD K_ntohs(K_WORD value);
K_ULONG K_inet_addr(const char* text);  // dotted IPv4 text to network order; INADDR_NONE when not one
// Posts `message` to `window` for each event of `events` as its condition holds, once per re-enabling call;
// events 0 cancels. Makes the socket non-blocking.
int K_WSAAsyncSelect(K_SOCKET s, K_HWND window, K_UINT message, long events);
