// What the controllers of this folder share beyond hw_common: their tagged log lines, and the start,
// term and stop of a controller whose private record is only a marker or a few words.
#pragma once

#include <cstddef>

#include "hal/hw_ctrl.h"

// Red, "<tag> %4d <function>:", the text at column 45.
void hw_tag_log(const char *tag, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// fpStart of such a controller: a zeroed private record of size bytes (a one-byte marker for 0),
// logged when one is left from an earlier start.
void hw_simple_start(const char *tag, const char *function, void **ppvHwSpecificMem, std::size_t size);
// fpStop: the send queue to the program is closed and the private record freed.
void hw_simple_stop(HW_CTRL_TYPE *ptHwCtrl, void **ppvHwSpecificMem);
// fpTerm of a controller whose program ends on MSG_CE_HAL_COMMON event 3 from hal_ctrl.
void hw_simple_term(HW_CTRL_TYPE *ptHwCtrl);
