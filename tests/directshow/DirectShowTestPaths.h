// Files of the DirectShow tests: written in the test's working folder, handed to the graph by their Windows path.
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

#include "Platform/Kernel/KFileInternal.h"
#include "Platform/Kernel/KText.h"

inline std::string HerePath(const std::string& name) {
  char folder[PATH_MAX];
  return std::string(getcwd(folder, sizeof folder)) + "/" + name;
}

// The UTF-16 Windows path of a file of the test's folder.
inline std::u16string WindowsPath(const std::string& name) {
  std::string windows;
  if (!KMakeWindowsPath(HerePath(name), &windows)) return u"";
  std::u16string wide(windows.size() + 1, u'\0');
  const int units = K_MultiByteToWideChar(K_CP_ACP, 0, windows.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(units > 0 ? units - 1 : 0);
  return wide;
}
