// Messages that trace_ctrl keeps: its configuration copy, the date and time, trace control from the
// menu, copper-box data and the expiries of its timers.
#include <cstring>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/predicates.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

constexpr uint8_t DATE_TIME_ZONE_AT = 8;   // u8, then a u16 little-endian at 9 and 10
constexpr unsigned DATE_TIME_ZONE_END = 11;

enum TRACE_CONTROL_EVENT : uint8_t {
  TRACE_CONTROL_COPPER_RESET = 0,
  TRACE_CONTROL_ON = 1,
  TRACE_CONTROL_OFF = 2,
};

void tracing_on() {
  TRACE_TYPE &t = *ptTrace;
  t.boTracing = 1;
  for (auto &test : t.a1tTest) {
    if (test.boUsed != 0) test.boSent = 0;
  }
  for (auto &line : t.a1tLine) {
    if (line.boUsed == 0) continue;
    line.bTicks = 0;
    t.ptLine = &line;
    trace_send_mc_trace_ind_state(TRACE_STATE_LINE_REGISTERED);
  }
  if (t.boLineRegistered != 0) trace_start_tick_timer();
}

void tracing_off() {
  TRACE_TYPE &t = *ptTrace;
  t.boTracing = 0;
  if (trace_timer_running(t.tTickTimer)) stop_timer(&t.tTickTimer);
}

// Which of the block's timers an expiry belongs to: only the run that is going now counts, an
// expiry of a run that was stopped or restarted meanwhile is dropped.
struct TRACE_TIMER_RULE_TYPE {
  TIMER_HANDLE_TYPE TRACE_TYPE::*ptHandle;
  void (*pfExpired)();
};

void data_file_timer_expired() {
  if (ptTrace->boDataFileTimerRunning == 0) return;
  trace_write_data_file();
  start_trace_timer_data_file();
}

const TRACE_TIMER_RULE_TYPE a1tTimerRules[] = {
    {&TRACE_TYPE::tTickTimer, trace_tick},
    {&TRACE_TYPE::tDataFileTimer, data_file_timer_expired},
    {&TRACE_TYPE::tLongTermTimer, trace_longterm_timer_expired},
    {&TRACE_TYPE::tExportTimer, trace_export_timer_expired},
    {&TRACE_TYPE::tGraphTimer, trace_longterm_graph_timer_expired},
};

}  // namespace

void trace_configuration_received(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  conf_chain_take(IPC_TRACE_CTRL, &c.ptMsg, &t.tConf);
  // Only a list changes the access mode; the flag keeps the last list's answer until the next one.
  if (c.wType == MSG_CC_CONFIGURATION && access_mode_changed()) {
    t.dwTraceMode = TRACE_MODE_UNKNOWN;
    trace_data_file_setup();
  }
}

void trace_date_time_received(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "trace_message_evaluation", DATE_TIME_ZONE_END)) return;
  const uint8_t *b = c.ptMsg->abBody;
  ptTrace->bTimeZone = b[DATE_TIME_ZONE_AT];
  ptTrace->wTimeZone = get_le16(&b[DATE_TIME_ZONE_AT + 1]);
}

void msg_cc_common_received(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "msg_cc_common_received", 1)) return;
  const uint8_t event = c.ptMsg->abBody[0];
  switch (event) {
    case TRACE_CONTROL_COPPER_RESET:
      init_wkb_data_file_values();
      trace_alter_wkb_data_proxy();
      break;
    case TRACE_CONTROL_ON:
      tracing_on();
      break;
    case TRACE_CONTROL_OFF:
      tracing_off();
      break;
    default:
      TRACE_LOG("msg_cc_common_received", "rcvd disallowed event message <%d>", event);
      break;
  }
}

void trace_copper_box_data_received(TRACE_CTX_TYPE &c) { trace_handle_wkb_data(c); }

// The end report of a test that another program asked for (class INTERN_ID, event 3) is not the
// menu's: it goes on unchanged to the requester, the process the start request named in header
// byte 12 (kept by test_ctrl for the report).
void trace_test_end_report_received(TRACE_CTX_TYPE &c) {
  LX_MSG_TYPE *m = c.ptMsg;
  if (m->tCtrl.bMsgTypeId != INTERN_ID || msg_body_length(m) == 0 || m->abBody[0] != 3) {
    TRACE_LOG("trace_message_evaluation", "MSG_CC_TEST_COMMON of class <%d> event <%d> not taken, dropped",
              m->tCtrl.bMsgTypeId, msg_body_length(m) > 0 ? m->abBody[0] : -1);
    return;
  }
  const uint8_t requester = m->tCtrl.bModule;
  if (requester > MAX_IPC_ID || requester == IPC_TRACE_CTRL || requester == IPC_DRV_COMM) {
    TRACE_LOG("trace_message_evaluation", "end report of test %d for requester <%d>, which is no process: dropped",
              m->tCtrl.bTestId, requester);
    return;
  }
  // A failed send leaves the buffer here, released by the loop.
  __snd_msg(requester, &c.ptMsg, 1);
}

void trace_expiry_received(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  if (!trace_body_has(c, "trace_message_evaluation", TIMER_HANDLE_SIZE)) return;
  for (const auto &r : a1tTimerRules) {
    const TIMER_HANDLE_TYPE &h = t.*r.ptHandle;
    if (memcmp(c.ptMsg->abBody, &h, TIMER_HANDLE_SIZE) != 0) continue;
    if (trace_timer_running(h)) r.pfExpired();
    return;
  }
}
