// What the controllers of this folder share beyond hw_common: the start, term and stop of a
// controller whose private record is only a marker or a few words.
#pragma once

#include <cstddef>

#include "hal/hw_ctrl.h"
#include "hal/framework/hw_tag_log.h"

// fpStart of such a controller: a zeroed private record of size bytes (a one-byte marker for 0),
// logged (with the controller's log prefix, see hw_tag_log) when one is left from an earlier start.
void hw_simple_start(const char *log_prefix, const char *function, void **ppvHwSpecificMem, std::size_t size);
// fpIfStat of a controller whose program answers the counter request by message, later: the request
// goes to the program; returns NULL.
LX_MSG_TYPE *hw_simple_if_stat(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem,
                               LX_MSG_TYPE **pptReq);
// fpStop: the send queue to the program is closed and the private record freed.
void hw_simple_stop(HW_CTRL_TYPE *ptHwCtrl, void **ppvHwSpecificMem);
void hw_simple_stop_op(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem);
// The operation table of such a controller: its evaluation, start, term and (optional) statistics
// operation, and the stop above.
void hw_simple_func_init(HW_CTRL_FUNCS_TYPE *ptFuncs, HW_CTRL_MSG_FN fpMsgEval, HW_CTRL_LIFE_FN fpStart,
                         HW_CTRL_TERM_FN fpTerm, HW_CTRL_IF_STAT_FN fpIfStat = nullptr);
// fpTerm of a controller whose program ends on MSG_CE_HAL_COMMON event 3 from hal_ctrl.
void hw_simple_term(HW_CTRL_TYPE *ptHwCtrl);
