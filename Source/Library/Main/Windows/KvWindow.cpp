// Placeholder until the application shell lands: the engine starts with no window, so the first message step
// asks the program to quit. Logs nothing.
#include "Library/Main/Windows/KvWindow.h"

int ChangeWindowMode(int) { return 0; }
int SetWindowCaption(const char*) { return 0; }
int InitializeEngine() { return 0; }
int TerminateEngine() { return 0; }
int ProcessFrameMessages() { return -1; }
