// A module's dispatch run by the test process itself: the test process becomes the module's row in
// a sandbox root of its own and owns the queues of the module's neighbours (and its own queue, where
// the module's control processes report), so every message the module sends lands in a real FIFO
// and is read back. The harnesses of single modules (pl_ctrl's PlHere, if_ctrl_base_main's
// BaseHere) stand on it. Nothing here depends on the test framework.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace testsupport {

class ModuleHere {
 public:
  // The module's log lines go to <root>/<log_name> (log() reads them), or are thrown away when
  // log_name is empty.
  ModuleHere(uint8_t own, std::initializer_list<uint8_t> neighbours, const std::string &log_name, bool own_queue);
  ~ModuleHere();
  ModuleHere(const ModuleHere &) = delete;
  ModuleHere &operator=(const ModuleHere &) = delete;

  const std::string &root() const { return root_; }
  // Reads what arrived at the neighbour queues.
  void collect();
  // Everything a neighbour queue received, in order (each from message byte 0 to its end).
  std::vector<std::vector<uint8_t>> &got(uint8_t queue) { return got_[queue]; }
  void forget() { got_.clear(); }
  // The next message of the own queue, waiting up to timeout_ms; NULL when none came.
  LX_MSG_TYPE *own_next(int timeout_ms);
  std::string log() const;

 private:
  uint8_t own_;
  bool own_queue_;
  std::vector<uint8_t> neighbours_;
  std::string root_;
  std::string log_path_;
  std::string old_root_;
  bool had_root_ = false;
  int saved_stderr_ = -1;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> got_;
};

}  // namespace testsupport
