// trace_ctrl, process 18: every menu-bound message of every process passes here on its way to
// drv_comm. On the way the line traces take what they need from it (line values, virtual-line and
// service states, test reports, copper-box records). Messages addressed to trace_ctrl itself (trace
// control, its configuration, the date and time, registrations, copper-box data, timer expiries)
// are consumed instead.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "trace/trace_block.h"

// Main function of row 18; never returns.
int trace_message_evaluation();
