// Network: the calls the application shell makes.
#pragma once

#include "Platform/Window/KWindow.h"

// The engine starts no network: until a start-up outside it has run, each of these returns at once.
int ProcessNetworkMessages(int mode);  // mode 1 first deletes finished connections; pumps the network window; 0
int TerminateNetwork();                // ends connections, handle type 10, the window and WinSock; 0
// Message 1285 of the window procedure: serves the socket's event; 1, the accept result, 0 for an unknown socket.
K_LRESULT HandleSocketEvent(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);
