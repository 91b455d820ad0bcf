// trace_ctrl, process 18: every menu-bound message of every process passes here on its way to
// drv_comm. Messages addressed to trace_ctrl itself (trace control, its configuration, the date and
// time, registrations, copper-box data, timer expiries) are consumed instead.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

enum TRACE_DISPOSITION : uint8_t {
  TRACE_RELAY,    // passed on unchanged to drv_comm
  TRACE_CONSUME,  // evaluated here and released
};

// What happens to a message, by its class and type.
TRACE_DISPOSITION trace_disposition(const LX_MSG_TYPE *msg);

// Main function of row 18; never returns.
int trace_message_evaluation();

// The evaluation of a consumed message (the caller releases it afterwards).
void trace_consume(const LX_MSG_TYPE *msg);

// Log lines of trace_ctrl: tag, function name, the text at column 40; flags 7, severity 0.
#define TRACE_LOG(fn, fmt, ...) error_report(7, 0, LOG_RED "Trace %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)
