// if_ctrl_base_main's dispatch run by the test process itself (testsupport::ModuleHere): row 11
// with its own queue, where the control processes of the types report, and the queues of its
// neighbours (the timer service, if_ctrl, hal_ctrl, trace_ctrl). Nothing here depends on the test
// framework.
#pragma once

#include "support/module_here.h"

namespace ifbasetest {

class BaseHere : public testsupport::ModuleHere {
 public:
  BaseHere();
  ~BaseHere();
  // The process's handling of one message (taken over), as its loop does it; then what the
  // neighbours received is read.
  void handle(LX_MSG_TYPE *m);
};

}  // namespace ifbasetest
