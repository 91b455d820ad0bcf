// drv_comm's "Kerdos side busy #N" log lines, read back by the tests of the menu link.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace busylog {

// The try numbers of a log, one run per message that found the mailbox busy (each run starts at 1).
inline std::vector<std::vector<int>> runs(const std::string &log) {
  std::vector<std::vector<int>> out;
  const std::regex busy("Kerdos side busy #(\\d+):");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), busy); it != std::sregex_iterator(); ++it) {
    const int n = std::stoi((*it)[1].str());
    if (n == 1 || out.empty()) out.emplace_back();
    out.back().push_back(n);
  }
  return out;
}

// True when every run counts 1, 2, 4, 8, ...: the tries are logged ever more rarely.
inline bool doubling(const std::vector<std::vector<int>> &runs) {
  for (const auto &run : runs) {
    for (size_t i = 0; i < run.size(); ++i) {
      if (run[i] != 1 << i) return false;
    }
  }
  return true;
}

}  // namespace busylog
