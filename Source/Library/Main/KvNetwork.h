// Network: the calls the application shell makes.
#pragma once

#include "Platform/Window/KWindow.h"

int ProcessNetworkMessages(int all);  // 0
int TerminateNetwork();  // 0
K_LRESULT HandleSocketEvent(K_HWND window, K_UINT message, K_WPARAM wParam, K_LPARAM lParam);  // 0
