// Movies: the calls the application shell and graphics make.
#pragma once

void BuildYuvConversionTables();  // the decoder's colour tables; no failure
int InitializeMovieManager();     // 0; -1 when already registered
int TerminateMovieHandleManager();  // deletes every movie; 0, -1 when not registered
int ResumeAllMovies();            // 0; -1 when not registered
int SuspendAllMovies();           // 0; -1 when not registered
int CheckMovieManagerReady();     // 0 when registered, else -1
int DeleteHandleForwarder(int handle);  // exactly DeleteHandle's result
int UpdateMovieFrame(int movie, int flag);  // brings the movie's due frame into its graphic; 0, -1 bad handle
