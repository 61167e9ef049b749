// The device's call journal around an action, and the number of its entries that start with a prefix.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "Platform/Graphics/KDirect3D9Test.h"

inline std::vector<std::string> DeviceJournalOf(const std::function<void()>& action) {
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  action();
  K_TestD3D9SetJournal(false);
  return K_TestD3D9TakeJournal();
}

inline int CountJournalEntries(const std::vector<std::string>& journal, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : journal) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}
