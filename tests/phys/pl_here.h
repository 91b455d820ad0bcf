// pl_ctrl's dispatch run by the test process itself (testsupport::ModuleHere): the test process is
// pl_ctrl (row 13) in a sandbox root of its own and owns the queues of pl_ctrl's neighbours (the
// timer service, if_ctrl, hal_ctrl, trace_ctrl), so every message pl_ctrl sends lands in a real
// FIFO and is read back. A test (or the fuzz target) hands pl_ctrl one message at a time, as its
// loop would, and looks at what went out. Nothing here depends on the test framework.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"
#include "phys/source/pl_ctrl.h"
#include "support/module_here.h"

namespace phystest {

inline constexpr uint8_t NEIGHBOURS[] = {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL};

class PlHere : public testsupport::ModuleHere {
 public:
  // With log_to_file, pl_ctrl's log lines go to pl.log in the root (log() reads them); otherwise
  // they are thrown away.
  explicit PlHere(bool log_to_file = true);
  ~PlHere();

  // pl_ctrl's handling of one message (taken over), as its loop does it; then what the neighbours
  // received is read.
  void handle(LX_MSG_TYPE *m);

 private:
  // The line context the loop keeps from one message to the next.
  PL_CTX_TYPE ctx_;
};

}  // namespace phystest
