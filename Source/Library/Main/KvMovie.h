// Movies: the calls the application shell makes.
#pragma once

int ResumeAllMovies();          // 0
int SuspendAllMovies();         // 0
int CheckMovieManagerReady();   // 0
