// What the traces take from menu-bound messages on their way through: virtual-line and service
// states, PPP and DHCP data of the traced virtual line, protocol trace records, test reports and
// copper-box records, USB storage, and the system error that precedes a restart. Each message is
// relayed unchanged afterwards, whatever was taken from it.
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/file_func.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

// States in body byte 0 of MSG_MC_IND. Any state other than these three changes nothing here.
constexpr uint8_t STATE_IDLE = 0;
constexpr uint8_t STATE_ACTIVE = 2;
constexpr uint8_t STATE_ENDED = 5;

// PPP data comes with event 2 and starts at body byte 1. DHCP data starts at body byte 1 whatever
// byte 0 holds.
constexpr uint8_t PPP_DATA_EVENT = 2;
constexpr unsigned PPP_DATA_AT = 1;
constexpr unsigned DHCP_DATA_AT = 1;

// A protocol trace record has event 2 in byte 0, a subtype in byte 1 (19 starts a trace, 18
// carries data), and the record itself from byte 2.
constexpr uint8_t PROTOCOL_TRACE_EVENT = 2;
constexpr uint8_t PROTOCOL_TRACE_DATA = 18;
constexpr uint8_t PROTOCOL_TRACE_START = 19;
constexpr unsigned PROTOCOL_TRACE_RECORD_AT = 2;

constexpr unsigned SYSTEM_ERROR_RESTART_AT = 1;

// Event codes in body byte 0 of MSG_MC_TEST.
constexpr uint8_t TEST_END = 0;
constexpr uint8_t TEST_TRACE_REPORT = 12;
constexpr uint8_t TEST_COPPER_BOX = 58;

// A copper-box record (MSG_MC_TEST event 58) is the measuring program's record one byte earlier.
constexpr unsigned WKB_RECORD_MAX = 160;

const uint8_t *body(TRACE_CTX_TYPE &c) { return c.ptMsg->abBody; }

// The data file of the traced virtual line, made anew under the line's name.
void remake_data_file_for_vl() {
  // The timer stops before the old file is removed and starts again after the new file is
  // initialised with argument 0; web_server_state passes 1 instead.
  stop_trace_timer_data_file();
  trace_remove_data_file();
  trace_create_data_file_file_name();
  trace_init_data_file(0);
  start_trace_timer_data_file();
}

// Gets only the states of the traced virtual line. ACTIVE in ADSL, VDSL or SHDSL mode names the
// data file after the line and remakes an active file. ENDED drops that name and frees the traced
// slot, so the next virtual line reported becomes the traced one.
void traced_vl_state(uint8_t state) {
  TRACE_TYPE &t = *ptTrace;
  if (state == STATE_ACTIVE) {
    if (t.dwTraceMode == TRACE_MODE_ADSL || t.dwTraceMode == TRACE_MODE_VDSL || shdsl_mode_is_configured()) {
      t.boDataFileNamedAfterVl = 1;
      if (t.boDataFileActive != 0) remake_data_file_for_vl();
    }
  } else if (state == STATE_ENDED) {
    t.boDataFileNamedAfterVl = 0;
    t.bTracedVl = TRACE_VL_NONE;
  }
}

// ACTIVE opens a data file only when a web server is configured (first character not zero) and no
// file is active yet; the file is named after the virtual line when one is traced. ENDED removes
// an active file.
void web_server_state(uint8_t state) {
  TRACE_TYPE &t = *ptTrace;
  if (state == STATE_ACTIVE && t.tConf.tWebServer[0] != 0 && t.boDataFileActive == 0) {
    t.boDataFileActive = 1;
    if (t.boDataFileTimerRunning != 0) stop_trace_timer_data_file();
    trace_remove_data_file();
    if (t.boDataFileNamedAfterVl != 0) {
      trace_create_data_file_file_name();
    } else {
      trace_create_data_file_without_vl_file_name();
    }
    trace_init_data_file(1);
    start_trace_timer_data_file();
  } else if (state == STATE_ENDED && t.boDataFileActive != 0) {
    t.boDataFileActive = 0;
    if (t.boDataFileTimerRunning != 0) stop_trace_timer_data_file();
    trace_remove_data_file();
  }
}

// rec[0] stays zero and the body is copied from rec[1], capped at 160 bytes. Example: a 200-byte
// body gives 160 bytes of record and a length of 161.
void copper_box_record(TRACE_CTX_TYPE &c) {
  const LX_MSG_TYPE *m = c.ptMsg;
  uint8_t rec[WKB_RECORD_MAX + 1] = {};
  const unsigned length = msg_body_length(m) < WKB_RECORD_MAX ? msg_body_length(m) : WKB_RECORD_MAX;
  memcpy(&rec[1], m->abBody, length);
  trace_wkb_take_record(rec, length + 1);
}

// Works on a copy of the entry's indication: the event is set, and the report comes from body byte
// 1 on, cut to the size of abReport. A one-byte body gives an empty report.
void send_test_report(TRACE_CTX_TYPE &c, TRACE_TEST_ENTRY_TYPE *e, uint8_t event) {
  const LX_MSG_TYPE *m = c.ptMsg;
  TRACE_TEST_IND_TYPE ind = e->tInd;
  ind.bEvent = event;
  const unsigned have = msg_body_length(m) - 1u;
  memcpy(ind.abReport, &m->abBody[1], have < sizeof ind.abReport ? have : sizeof ind.abReport);
  // If no message can be created, the function returns before boSent is set. A failed send
  // releases the message.
  LX_MSG_TYPE *out = create_msg(MSG_MC_TRACE_IND, TRACE_IND_BODY);
  if (out == nullptr) return;
  out->tCtrl.bMsgTypeId = TRACE_CTRL_ID;
  out->tCtrl.bInstId = ind.bTestId;
  memcpy(out->abBody, &ind, sizeof ind);
  if (__snd_msg(IPC_DRV_COMM, &out, 1) < 0) release_msg(&out);
  // boSent allows the TEST_END report to go out once a report has been sent for this test trace.
  e->boSent = 1;
}

// Nothing happens unless the export side accepts the device. A successful mount with the long-term
// switch on then starts the trace.
void usb_storage(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  if (trace_export_handle_usb_dev_detected(c) == 0) return;
  if (trace_export_mount() != 0 && t.bLongTermEnable != 0) trace_longterm_trace_start();
}

}  // namespace

void trace_tap_mc_ind(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  if (!trace_body_has(c, "trace_tap_mc_ind", 1)) return;
  const uint8_t cls = c.ptMsg->tCtrl.bMsgTypeId;
  const uint8_t inst = c.ptMsg->tCtrl.bInstId;
  const uint8_t state = body(c)[0];
  // The first virtual line below TRACE_CONFIGURED_VL_END that is reported becomes the traced one,
  // and the state in that first message is not applied. After that, only the traced line's states
  // are acted on.
  if (cls == VIRTUAL_LINE_ID && inst < TRACE_CONFIGURED_VL_END) {
    if (t.bTracedVl == TRACE_VL_NONE) {
      t.bTracedVl = inst;
    } else if (inst == t.bTracedVl) {
      traced_vl_state(state);
    }
  } else if (cls == VIRTUAL_LINE_ID && inst == TRACE_SHDSL_VL && shdsl_mode_is_configured()) {
    if (state == STATE_IDLE) trace_data_file_setup();
    if (state == STATE_ENDED && t.boDataFileTimerRunning != 0) stop_trace_timer_data_file();
  } else if (cls == SERVICE_ID && inst == TRACE_WEB_SERVER_SERVICE) {
    web_server_state(state);
  }
}

void trace_tap_ppp(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  const LX_MSG_TYPE *m = c.ptMsg;
  // Only the traced virtual line counts, and the body must hold all of abPppData after byte 0. The
  // data is copied only for the PPP data event.
  if (m->tCtrl.bMsgTypeId != VIRTUAL_LINE_ID || m->tCtrl.bInstId != t.bTracedVl) return;
  if (!trace_body_has(c, "trace_tap_ppp", PPP_DATA_AT + sizeof t.abPppData)) return;
  if (body(c)[0] == PPP_DATA_EVENT) memcpy(t.abPppData, &body(c)[PPP_DATA_AT], sizeof t.abPppData);
}

void trace_tap_dhcp(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  const LX_MSG_TYPE *m = c.ptMsg;
  if (m->tCtrl.bMsgTypeId != VIRTUAL_LINE_ID) return;
  // In omnigate mode the DHCP data of the IGMP virtual line is taken instead of the traced line's
  // data.
  const uint8_t traced = trace_check_omnigate_mode() ? configured_igmp_vl() : t.bTracedVl;
  if (m->tCtrl.bInstId != traced) return;
  if (!trace_body_has(c, "trace_tap_dhcp", DHCP_DATA_AT + sizeof t.abDhcpData)) return;
  memcpy(t.abDhcpData, &body(c)[DHCP_DATA_AT], sizeof t.abDhcpData);
}

void trace_tap_protocol_trace(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "trace_tap_protocol_trace", PROTOCOL_TRACE_RECORD_AT)) return;
  const uint8_t *b = body(c);
  if (b[0] != PROTOCOL_TRACE_EVENT) return;
  // The body check guarantees two bytes, so the record length never goes below zero.
  const std::size_t length = msg_body_length(c.ptMsg) - PROTOCOL_TRACE_RECORD_AT;
  if (b[1] == PROTOCOL_TRACE_START) trace_mtf_start(&b[PROTOCOL_TRACE_RECORD_AT], length);
  if (b[1] == PROTOCOL_TRACE_DATA) trace_mtf_data(&b[PROTOCOL_TRACE_RECORD_AT], length);
}

void trace_tap_system_error(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "trace_tap_system_error", SYSTEM_ERROR_RESTART_AT + 1)) return;
  // The device restarts after this report: the data file systems go first, so that nothing is
  // left half written on them.
  if (body(c)[SYSTEM_ERROR_RESTART_AT] != 0) unmount_nand_filesystem();
}

void trace_tap_test(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  const uint8_t test = c.ptMsg->tCtrl.bTestId;
  // Acts only while tracing, and only for a test whose test trace is on. The test then becomes
  // current.
  if (t.boTracing == 0 || test >= TRACE_NOF_TESTS || t.a1tTest[test].boUsed == 0) return;
  if (!trace_body_has(c, "trace_tap_test", 1)) return;
  TRACE_TEST_ENTRY_TYPE *e = &t.a1tTest[test];
  t.ptTest = e;
  const uint8_t event = body(c)[0];
  // A TEST_END report goes out only when a report was already sent for this test trace.
  if (event == TEST_TRACE_REPORT || (event == TEST_END && e->boSent != 0)) send_test_report(c, e, event);
  if (event == TEST_COPPER_BOX) copper_box_record(c);
}

void trace_tap_usb(TRACE_CTX_TYPE &c) { usb_storage(c); }

// Only event 0 is treated as USB storage arriving; any other event is logged.
void trace_tap_event_info(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "trace_tap_event_info", 1)) return;
  const uint8_t event = body(c)[0];
  if (event == 0) {
    usb_storage(c);
  } else {
    TRACE_LOG("trace_message_evaluation", "Received unexpected MSG_CC_EVENT_INFO event <%d>", event);
  }
}
