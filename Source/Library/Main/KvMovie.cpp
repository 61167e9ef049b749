// Placeholder until movies land: answers as movies do before they are started, and logs nothing. Weak, so that a
// test program can record the calls.
#include "Library/Main/KvMovie.h"

[[gnu::weak]] int ResumeAllMovies() { return 0; }
[[gnu::weak]] int SuspendAllMovies() { return 0; }
[[gnu::weak]] int CheckMovieManagerReady() { return 0; }
