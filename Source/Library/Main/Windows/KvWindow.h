// The application shell's public calls: window mode and caption, engine start and end, the per-frame step.
#pragma once

int ChangeWindowMode(int windowed);      // 1 windowed, 0 full screen; 0, -1
int SetWindowCaption(const char* text);  // the window title; 0
int InitializeEngine();                  // 0 running, -1 start-up failed
int TerminateEngine();                   // ends the engine and releases every handle; 0 when not running
int ProcessFrameMessages();              // the per-frame message step; 0, -1 once the program must quit
