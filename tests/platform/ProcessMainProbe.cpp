// A program on the layer's main(): writes the command line WinMain received to "commandline.txt" and returns the
// number that starts it, or 100 and more when main() got the thread or the instance wrong.
#include <cstdio>
#include <cstdlib>

#include "Platform/Process/KProcess.h"

int WinMain(K_HINSTANCE instance, K_HINSTANCE previousInstance, char* commandLine, int) {
  if (K_GetMainThreadId() != K_GetCurrentThreadId()) return 101;
  if (instance == nullptr || instance != K_GetModuleHandleA(nullptr)) return 102;
  if (previousInstance != nullptr) return 103;
  FILE* file = std::fopen("commandline.txt", "wb");
  if (file == nullptr) return 104;
  std::fputs(commandLine, file);
  std::fclose(file);
  return std::atoi(commandLine);
}
