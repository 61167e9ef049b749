// Placeholder until the network lands: no sockets, nothing to serve, and logs nothing.
#include "Library/Main/KvNetwork.h"

[[gnu::weak]] int ProcessNetworkMessages(int) { return 0; }
[[gnu::weak]] K_LRESULT HandleSocketEvent(K_HWND, K_UINT, K_WPARAM, K_LPARAM) { return 0; }
[[gnu::weak]] int TerminateNetwork() { return 0; }
