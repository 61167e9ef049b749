// Process start-up: the program's entry point. Joins the arguments into a Windows-style command line and hands
// it to the program's WinMain, whose result becomes the exit status.
#include <string>

#include "Platform/Process/KProcess.h"

int main(int argc, char** argv) {
  K_RecordMainThread();
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return WinMain(K_GetModuleHandleA(nullptr), nullptr, commandLine.data(), 1);
}
