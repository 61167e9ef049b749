// Placeholder until asynchronous loading lands: no loader threads and no main-thread requests. Weak, so that the
// real module takes their place as soon as it is linked in. Logs nothing.
#include "Library/Main/KvASyncLoad.h"

[[gnu::weak]] int InitializeAsyncLoad(unsigned int) { return 0; }
[[gnu::weak]] int TerminateAsyncLoad() { return 0; }
[[gnu::weak]] int StartAsyncLoadThreads(int) { return 0; }
[[gnu::weak]] int StopAsyncLoadThreads() { return 0; }
[[gnu::weak]] int ServiceMainThreadRequests() { return 0; }
