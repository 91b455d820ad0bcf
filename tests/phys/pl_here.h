// pl_ctrl's dispatch run by the test process itself: the test process is pl_ctrl (row 13) in a
// sandbox root of its own and owns the queues of pl_ctrl's neighbours (the timer service, if_ctrl,
// hal_ctrl, trace_ctrl), so every message pl_ctrl sends lands in a real FIFO and is read back. A
// test (or the fuzz target) hands pl_ctrl one message at a time, as its loop would, and looks at
// what went out. Nothing here depends on the test framework.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace phystest {

inline constexpr uint8_t NEIGHBOURS[] = {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL};

class PlHere {
 public:
  // With log_to_file, pl_ctrl's log lines go to pl.log in the root (log() reads them); otherwise
  // they are thrown away.
  explicit PlHere(bool log_to_file = true);
  ~PlHere();
  PlHere(const PlHere &) = delete;
  PlHere &operator=(const PlHere &) = delete;

  const std::string &root() const { return root_; }

  // pl_ctrl's handling of one message (taken over), as its loop does it; then what the neighbours
  // received is read.
  void handle(LX_MSG_TYPE *m);
  // Reads what arrived at the neighbour queues (handle does it after every message; a test that
  // calls a builder itself does it then).
  void collect();
  // Everything a neighbour queue received, in order (each from message byte 0 to its end).
  std::vector<std::vector<uint8_t>> &got(uint8_t queue) { return got_[queue]; }
  void forget() { got_.clear(); }

  // pl_ctrl's log lines so far.
  std::string log() const;

 private:

  std::string root_;
  std::string old_root_;
  bool had_root_ = false;
  int saved_stderr_ = -1;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> got_;
};

}  // namespace phystest
