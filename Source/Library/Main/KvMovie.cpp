// Placeholder until movies land: answers as movies do before they are started, and logs nothing. Weak, so that a
// test program can record the calls. Deleting a handle needs no movie code, so it is real.
#include "Library/Main/KvMovie.h"

#include "Library/Main/KvHandle.h"

[[gnu::weak]] void BuildYuvConversionTables() {}
[[gnu::weak]] int InitializeMovieManager() { return 0; }
[[gnu::weak]] int ResumeAllMovies() { return 0; }
[[gnu::weak]] int SuspendAllMovies() { return 0; }
[[gnu::weak]] int CheckMovieManagerReady() { return 0; }
int DeleteHandleForwarder(int handle) { return DeleteHandle(handle); }
[[gnu::weak]] int UpdateMovieFrame(int, int) { return -1; }  // no movie handle exists before movies start
