// The statistics source tSdrv: the counters of a network interface read from the statistics driver
// "/dev/sdrv2" and answered at once. It has no outside program; the statistics module starts it with
// its first registration and stops it with its last.
#pragma once

#include <cstdint>

#include "common_lib/hardware_functions/source/hw_ctrl_funcs.h"
#include "kerdosem/source/messages.h"

// Fills tSdrv's operation table: fpIfStat, fpStart, fpStop; every other slot empty.
void sdriver_hw_func_init(HW_CTRL_FUNCS_TYPE *ptFuncs);

// Opens the driver into a new private state.
void sdriver_start(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem);
// MSG_CE_IF_STATISTIC_REQ event 0: the answer MSG_CE_IF_STATISTIC_IND, or MSG_CE_IF_STATISTIC_FAIL when
// the driver cannot read the interface; event 1: clears the interface's counters, NULL. The request
// stays the caller's.
LX_MSG_TYPE *sdriver_if_stat(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem,
                             LX_MSG_TYPE **pptReq);
// Closes the driver and frees the state.
void sdriver_stop(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem);
