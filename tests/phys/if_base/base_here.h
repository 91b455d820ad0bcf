// if_ctrl_base_main's dispatch run by the test process itself (testsupport::ModuleHere): row 11
// with its own queue, where the control processes of the types report, and the queues of its
// neighbours (the timer service, if_ctrl, hal_ctrl, trace_ctrl). Nothing here depends on the test
// framework.
//
// hal_ctrl's queue is read here apart from the others: the circuit request closes the sender's
// channel to hal_ctrl before it sends (so that it opens the queue afresh), and in one process that
// channel would be the reader's own descriptor. So the reader holds a descriptor of its own, as
// hal_ctrl does in its own process.
#pragma once

#include <cstdint>
#include <vector>

#include "support/module_here.h"

namespace ifbasetest {

class BaseHere : public testsupport::ModuleHere {
 public:
  BaseHere();
  ~BaseHere();
  // The process's handling of one message (taken over), as its loop does it; then what the
  // neighbours received is read.
  void handle(LX_MSG_TYPE *m);
  // Reads what arrived at every neighbour queue, hal_ctrl's included.
  void collect_all();

 protected:
  // The loop's handling of a message of the own queue (run_until, next).
  void dispatch(LX_MSG_TYPE *m) override;

 private:
  int hal_fd_ = -1;
  std::vector<uint8_t> hal_bytes_;
};

}  // namespace ifbasetest
