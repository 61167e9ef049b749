// Test calls of the WinSock family: counts, injected failures and a way to wait for the notifier without sleeping.
// Programs never call these.
#pragma once

#include "Platform/WinSock/KWinSock.h"

int K_TestGetOpenSocketCount();  // sockets made and not yet closed
int K_TestGetLocalPort(K_SOCKET s);  // the port a bound socket got (host order), -1 when unknown or unbound

// The nth call (1 = the next) of the named function ("recv", "send", "accept", "WSAAsyncSelect", ...) fails with
// `error`, once. A failed recv or send re-enables its event as a real one would.
void K_TestFailNthWinSockCall(const char* function, unsigned nth, int error);
// The nth call of "recv" or "send" moves at most maxBytes (at least 1), as a socket with little room would.
void K_TestShortenNthWinSockCall(const char* function, unsigned nth, int maxBytes);
void K_TestClearWinSockFailures();

// Notifications posted so far (by the notifier and by the calls that post at once).
unsigned long long K_TestGetWinSockPostCount();
// Waits until more than `seen` notifications were posted; false after the limit (real milliseconds).
bool K_TestWaitWinSockPostCount(unsigned long long seen, unsigned limitMs);
// Waits until the notifier has dealt with every socket change that had happened when the call was made; false
// after the limit. Afterwards the window queues hold every notification those changes produce.
bool K_TestSettleWinSock(unsigned limitMs);
// Waits until at least `bytes` wait unread in the socket (without re-enabling FD_READ); false after the limit.
bool K_TestWaitUnreadBytes(K_SOCKET s, int bytes, unsigned limitMs);
