// Movies: the calls the application shell and graphics make.
#pragma once

void BuildYuvConversionTables();  // the decoder's colour tables; no failure
int InitializeMovieManager();     // 0
int ResumeAllMovies();            // 0
int SuspendAllMovies();           // 0
int CheckMovieManagerReady();     // 0
int DeleteHandleForwarder(int handle);  // exactly DeleteHandle's result
int UpdateMovieFrame(int movie, int flag);  // brings the movie's due frame into its graphic; 0, -1 bad handle
