// The device's journal of one action: the calls it made, as "Method(arguments)", all of them or those whose method
// name starts with one of the given prefixes, and the number of entries that start with a prefix.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Platform/Graphics/KDirect3D9Test.h"

inline std::vector<std::string> JournalOf(const std::function<void()>& action,
                                          std::initializer_list<const char*> prefixes = {}) {
  K_TestD3D9TakeJournal();
  K_TestD3D9SetJournal(true);
  action();
  K_TestD3D9SetJournal(false);
  std::vector<std::string> out;
  for (const std::string& e : K_TestD3D9TakeJournal()) {
    bool kept = prefixes.size() == 0;
    for (const char* p : prefixes) kept = kept || e.rfind(p, 0) == 0;
    if (kept) out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> DeviceJournalOf(const std::function<void()>& action) { return JournalOf(action); }

inline int CountJournalEntries(const std::vector<std::string>& journal, const std::string& prefix) {
  int n = 0;
  for (const std::string& e : journal) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}
