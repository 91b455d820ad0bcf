// Registrations with trace_ctrl (MSG_CC_TRACE_CTRL): pl_ctrl registers a physical line while it
// runs, a test asks for its reports to be traced.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

// Event codes in body byte 0 of MSG_CC_TRACE_CTRL. Any other value is logged and ignored.
enum TRACE_CTRL_EVENT : uint8_t {
  TRACE_CTRL_TEST_ON = 0,
  TRACE_CTRL_TEST_OFF = 1,
  TRACE_CTRL_REGISTER = 2,
  TRACE_CTRL_UNREGISTER = 3,
};

// A registration carries 12 bytes after the event byte, so the body must hold 13 bytes before they
// are copied into abRegistration.
constexpr unsigned REGISTRATION_AT = 1;  // body bytes 1..12
constexpr unsigned REGISTRATION_END = REGISTRATION_AT + 12;
// REGISTRATION_VDSL is the big-endian registration kind compared in trace_mode_of_registration.
// ACCESS_VDSL_12 is the access value of a selected profile that makes such a line use the
// access-12 mode.
constexpr uint32_t REGISTRATION_VDSL = 1;
constexpr unsigned TEST_VALUES_AT = 5;  // two u16 at body bytes 5-6 and 7-8
constexpr unsigned TEST_VALUES_END = 9;
constexpr uint8_t ACCESS_VDSL_12 = 12;

// The test-trace entry of the message's test, or nullptr (logged) for an index outside the table.
TRACE_TEST_ENTRY_TYPE *test_entry(TRACE_CTX_TYPE &c, const char *fn) {
  // The test id comes from the message header, not the body. The bound check is what keeps it
  // inside a1tTest.
  const uint8_t test = c.ptMsg->tCtrl.bTestId;
  if (test < TRACE_NOF_TESTS) return &ptTrace->a1tTest[test];
  TRACE_LOG(fn, "test <%d> has no test-trace entry - ignored", test);
  return nullptr;
}

// The two values need body bytes up to 8, so nine bytes in all.
void test_trace_on(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "msg_cc_trace_ctrl_received", TEST_VALUES_END)) return;
  TRACE_TEST_ENTRY_TYPE *e = test_entry(c, "msg_cc_trace_ctrl_received");
  if (e == nullptr) return;
  const uint8_t *b = c.ptMsg->abBody;
  // The index that trace_init gave the entry is saved before the memset and written back.
  // Everything else, including boSent, is cleared for the new test trace.
  const uint8_t test = e->tInd.bTestId;
  memset(e, 0, sizeof *e);
  e->boUsed = 1;
  e->tInd.bKind = TRACE_IND_TEST;
  e->tInd.bTestId = test;
  // Kept in the menu's byte order, as they are reported.
  e->tInd.wFirst = get_be16(&b[TEST_VALUES_AT]);
  e->tInd.wSecond = get_be16(&b[TEST_VALUES_AT + 2]);
  // The entry becomes the current test for later test reports.
  ptTrace->ptTest = e;
}

// Only boUsed is cleared. The values and boSent stay until the next TEST_ON clears them.
void test_trace_off(TRACE_CTX_TYPE &c) {
  TRACE_TEST_ENTRY_TYPE *e = test_entry(c, "msg_cc_trace_ctrl_received");
  if (e != nullptr) e->boUsed = 0;
}

// The physical-line entry named by header byte 11, made current; nullptr (logged) outside the table.
TRACE_LINE_ENTRY_TYPE *line_entry(TRACE_CTX_TYPE &c, const char *fn) {
  // A line is selected only for a valid id, so an id out of range leaves ptLine where it was.
  const uint8_t pl = c.ptMsg->tCtrl.ePhysicLineId;
  if (pl >= TRACE_NOF_LINES) {
    TRACE_LOG(fn, "plid <%d> is no physical line - ignored", pl);
    return nullptr;
  }
  trace_select_line(pl);
  return ptTrace->ptLine;
}

// An ADSL kind gives ADSL mode, and any kind other than the VDSL kind gives plain VDSL. The VDSL
// kind becomes access-12 when the mode already is access-12, or when the mode is still unknown and
// the selected profile's access is 12.
uint32_t trace_mode_of_registration(uint32_t kind) {
  const TRACE_TYPE &t = *ptTrace;
  if (kind == TRACE_REGISTRATION_ADSL) return TRACE_MODE_ADSL;
  if (kind != REGISTRATION_VDSL) return TRACE_MODE_VDSL;
  if (t.dwTraceMode == TRACE_MODE_VDSL_ACCESS_12) return TRACE_MODE_VDSL_ACCESS_12;
  if (t.dwTraceMode == TRACE_MODE_UNKNOWN) {
    const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&t.tConf);
    if (ap != nullptr && ap->bAccess == ACCESS_VDSL_12) return TRACE_MODE_VDSL_ACCESS_12;
  }
  return TRACE_MODE_VDSL;
}

void register_pl_instance(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  TRACE_LINE_ENTRY_TYPE *line = line_entry(c, "register_pl_instance");
  if (line == nullptr) return;
  // A second registration of the same line is ignored, so its registration bytes and sync bases
  // stay as they were.
  if (line->boUsed != 0) {
    TRACE_LOG("register_pl_instance", "plid <%d> already registered - ignored", c.ptMsg->tCtrl.ePhysicLineId);
    return;
  }
  if (!trace_body_has(c, "register_pl_instance", REGISTRATION_END)) return;
  memcpy(line->abRegistration, &c.ptMsg->abBody[REGISTRATION_AT], sizeof line->abRegistration);
  line->boUsed = 1;
  // Filling every byte with 0xFF marks each counter base as not taken, until showtime stores the
  // live counters.
  memset(line->a1dwAdslAtSync, 0xFF, sizeof line->a1dwAdslAtSync);
  memset(line->a1dwVdslAtSync, 0xFF, sizeof line->a1dwVdslAtSync);
  t.boLineRegistered = 1;
  // Only the xDSL line changes the trace mode; other lines keep the mode in use.
  if (line->dwPlType == TRACE_XDSL_LINE) {
    t.dwTraceMode = trace_mode_of_registration(get_be32(&line->abRegistration[TRACE_REGISTRATION_KIND_AT]));
  }
  trace_data_file_setup();

  // Only the first registration while synchronised may start the long-term trace. take_settings
  // marks the trace as requested, so later registrations skip this even when the profile's switch
  // was off.
  if (t.boSynchronised != 0 && t.boLongTermRunning == 0 && !trace_longterm_requested()) {
    trace_longterm_take_settings();
    if (t.bLongTermEnable != 0) trace_longterm_announce_and_start();
  }
  // A trace that is running now, whether started just above or earlier, is announced again and
  // restarted for the new line.
  if (t.boLongTermRunning != 0) {
    trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_ANNOUNCED, 1);
    trace_longterm_trace_restart();
  }

  // In access-12 mode the menu gets no line state and the tick timer is not started. The tick
  // counter restarts from 0 only when the timer is started here.
  line->tStatus.bTraceMode = static_cast<uint8_t>(t.dwTraceMode);
  if (t.boTracing != 0 && t.dwTraceMode != TRACE_MODE_VDSL_ACCESS_12) {
    trace_send_mc_trace_ind_state(TRACE_STATE_LINE_REGISTERED);
    trace_start_tick_timer();
    line->bTicks = 0;
  }
  // The sent copy is reset to its presets, with the same mode as the live status, so later ticks
  // compare against this baseline.
  trace_line_status_preset(&line->tSentStatus, line->dwPlType);
  line->tSentStatus.bTraceMode = line->tStatus.bTraceMode;
}

// The file values are reset before the mode is cleared, because the mode decides whether the ADSL
// or the VDSL values are reset.
void reset_xdsl_line(TRACE_LINE_ENTRY_TYPE *line) {
  TRACE_TYPE &t = *ptTrace;
  trace_line_status_preset(&line->tStatus, line->dwPlType);
  if (t.dwTraceMode == TRACE_MODE_ADSL) trace_reset_adsl_file_values();
  if (t.dwTraceMode == TRACE_MODE_VDSL) trace_reset_vdsl_file_values();
  // The name belongs to the line's data file, which goes with the line.
  t.boDataFileNamedAfterVl = 0;
  t.dwTraceMode = TRACE_MODE_UNKNOWN;
  trace_data_file_setup();
}

void unregister_pl_instance(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  TRACE_LINE_ENTRY_TYPE *line = line_entry(c, "unregister_pl_instance");
  if (line == nullptr) return;
  // Cleared before the used check, so it also drops for an entry that was already unregistered.
  t.boLineRegistered = 0;
  if (line->boUsed == 0) {
    TRACE_LOG("unregister_pl_instance", "plid <%d> already unregistered - ignored", c.ptMsg->tCtrl.ePhysicLineId);
    return;
  }
  if (t.boTracing != 0 && t.dwTraceMode != TRACE_MODE_VDSL_ACCESS_12) {
    trace_send_mc_trace_ind_state(TRACE_STATE_LINE_ENDED);
  }
  if (line->dwPlType == TRACE_XDSL_LINE) reset_xdsl_line(line);
  line->boUsed = 0;
  // The current line falls back to entry 0, not to the default line.
  t.ptLine = &t.a1tLine[0];
  // The tick timer stops only once no line entry is used any more.
  for (const auto &l : t.a1tLine) {
    if (l.boUsed != 0) return;
  }
  if (trace_timer_running(t.tTickTimer)) stop_timer(&t.tTickTimer);
}

}  // namespace

void msg_cc_trace_ctrl_received(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "msg_cc_trace_ctrl_received", 1)) return;
  const uint8_t event = c.ptMsg->abBody[0];
  switch (event) {
    case TRACE_CTRL_TEST_ON:
      test_trace_on(c);
      break;
    case TRACE_CTRL_TEST_OFF:
      test_trace_off(c);
      break;
    case TRACE_CTRL_REGISTER:
      register_pl_instance(c);
      break;
    case TRACE_CTRL_UNREGISTER:
      unregister_pl_instance(c);
      break;
    default:
      TRACE_LOG("msg_cc_trace_ctrl_received", "rcvd disallowed event message <%d>", event);
      break;
  }
}
