// The operation table of a hardware-controller record: how hal_ctrl drives a controller's own
// state machine. It stands below hal so that controllers built outside it, such as the
// statistics-driver source, fill it without hal's records (hal/hw_ctrl.h).
#pragma once

#include "kerdosem/source/messages.h"

struct HW_CTRL_TYPE;
struct HW_CTRL_HW_ATTR_TYPE;

using HW_CTRL_MSG_FN = void (*)(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem,
                                LX_MSG_TYPE **pptMsg);
// A statistics source answers a counter request at once (the answer, which the caller releases) or
// later through its program (NULL; a source that forwards the request takes it over).
using HW_CTRL_IF_STAT_FN = LX_MSG_TYPE *(*)(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr,
                                            void **ppvHwSpecificMem, LX_MSG_TYPE **pptReq);
using HW_CTRL_LIFE_FN = void (*)(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem);
using HW_CTRL_TERM_FN = void (*)(HW_CTRL_TYPE *ptHwCtrl);
using HW_CTRL_SPARE_FN = void (*)();

// Ten slots; a caller skips an empty one.
struct HW_CTRL_FUNCS_TYPE {
  HW_CTRL_MSG_FN fpMsgEval;     // 0 every message routed to the controller
  HW_CTRL_IF_STAT_FN fpIfStat;  // 1 read or clear counters
  HW_CTRL_LIFE_FN fpStart;      // 2 before the program is spawned: private state, machine, action lists
  HW_CTRL_LIFE_FN fpStarted;    // 3 the program reported itself ready
  HW_CTRL_SPARE_FN fpSpare4;    // 4-7 never filled
  HW_CTRL_SPARE_FN fpSpare5;
  HW_CTRL_SPARE_FN fpSpare6;
  HW_CTRL_SPARE_FN fpSpare7;
  HW_CTRL_TERM_FN fpTerm;       // 8 ask the program to end (preset: SIGTERM to the worker)
  HW_CTRL_LIFE_FN fpStop;       // 9 after the program ended: release the private state
};

using HW_CTRL_FUNC_INIT_FN = void (*)(HW_CTRL_FUNCS_TYPE *ptFuncs);
