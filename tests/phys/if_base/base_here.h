// if_ctrl_base_main's dispatch run by the test process itself: the test process is row 11 in a
// sandbox root of its own, with its own queue (where the control processes of the types report)
// and the queues of its neighbours (if_ctrl, hal_ctrl, trace_ctrl, the timer service), so every
// message it sends lands in a real FIFO and is read back. Nothing here depends on the test
// framework.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace ifbasetest {

inline constexpr uint8_t NEIGHBOURS[] = {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL};

class BaseHere {
 public:
  BaseHere();
  ~BaseHere();
  BaseHere(const BaseHere &) = delete;
  BaseHere &operator=(const BaseHere &) = delete;

  const std::string &root() const { return root_; }
  // The process's handling of one message (taken over), as its loop does it.
  void handle(LX_MSG_TYPE *m);
  // The next message of the own queue (a control process's report), waiting up to timeout_ms;
  // NULL when none came.
  LX_MSG_TYPE *own_next(int timeout_ms);
  void collect();
  std::vector<std::vector<uint8_t>> &got(uint8_t queue) { return got_[queue]; }
  std::string log() const;

 private:
  std::string root_;
  std::string old_root_;
  bool had_root_ = false;
  int saved_stderr_ = -1;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> got_;
};

}  // namespace ifbasetest
