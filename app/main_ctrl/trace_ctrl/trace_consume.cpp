// What trace_ctrl does with the messages addressed to it. INTERIM: the trace evaluation (line and
// test data, long-term traces, the configuration copy) is built beside the relay later; until then
// such messages are released here, those that are no configuration with a log line.
#include "common_lib/error_report.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"

void trace_consume(const LX_MSG_TYPE *msg) {
  if (msg->tCtrl.bMsgTypeId == 5) return;  // configuration and date/time: applied with the trace evaluation
  TRACE_LOG("trace_message_evaluation", "message %d for trace_ctrl itself released unevaluated", msg_type(msg));
}
