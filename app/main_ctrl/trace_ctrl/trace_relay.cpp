// The loop of trace_ctrl: what is relayed to drv_comm (after the traces took their share) and what
// stays here, by class and type; and the start of the process.
#include <cstring>

#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

// One row of the routing tables: the message type it matches, an optional handler, and whether the
// message goes on to drv_comm after the handler.
struct TRACE_RULE_TYPE {
  uint16_t wMsgTyp;
  void (*pfHandler)(TRACE_CTX_TYPE &c);  // NULL: nothing to look at
  bool boRelay;         // passed on to drv_comm afterwards
};

// Configuration-class messages.
const TRACE_RULE_TYPE a1tConfigRules[] = {
    {MSG_CC_DEVICE_CONFIG, trace_configuration_received, false},
    {MSG_CC_CONFIGURATION, trace_configuration_received, false},
    {MSG_CC_FULL_CONFIGURATION_SENT, trace_configuration_received, false},
    {MSG_CC_STORAGE_PATH, trace_configuration_received, false},
    {MSG_CC_DATE_TIME, trace_date_time_received, false},
    // The menu's business.
    {MSG_MC_DEVICE_CONFIG_SET, nullptr, true},
    {MSG_MC_DEVICE_CONFIG_REQ, nullptr, true},
    {11 /* unnamed */, nullptr, true},
    {MSG_MC_DATE_TIME, nullptr, true},
    {MSG_MC_DATE_TIME_SET, nullptr, true},
    {MSG_MC_MODULE_IDS, nullptr, true},
    {MSG_MC_REMOTE_CONFIG_IND, nullptr, true},
    {MSG_MC_STORAGE_PATH_SET, nullptr, true},
    {MSG_MC_CONFIGURATION, nullptr, true},
    {MSG_MC_CONFIGURATION_SET, nullptr, true},
    {MSG_MC_FULL_CONFIGURATION_SET, nullptr, true},
    {MSG_MC_FULL_CONFIGURATION_REQ, nullptr, true},
};

// Every other class; a type not listed is relayed untouched.
const TRACE_RULE_TYPE a1tRules[] = {
    {MSG_MC_IND, trace_tap_mc_ind, true},
    {MSG_MC_COMMON_PPP, trace_tap_ppp, true},
    {MSG_MC_COMMON_DHCP, trace_tap_dhcp, true},
    {MSG_MC_PL_XDSL_IND, trace_tap_xdsl, true},
    {MSG_MC_PL_E1_IND, trace_tap_protocol_trace, true},
    {MSG_MC_PL_TEL_IND, trace_tap_protocol_trace, true},
    {MSG_MC_SYSTEM_ERROR, trace_tap_system_error, true},
    {MSG_MC_TEST, trace_tap_test, true},
    {MSG_MC_USB_IND, trace_tap_usb, true},
    {MSG_CC_EVENT_INFO, trace_tap_event_info, true},
    {MSG_MC_LONGTERM_TRACE_REQ, msg_mc_longterm_trace_req_received, false},
    {MSG_CC_COMMON, msg_cc_common_received, false},
    {MSG_CC_TRACE_CTRL, msg_cc_trace_ctrl_received, false},
    {MSG_CE_TEST_COMMON, trace_copper_box_data_received, false},
    {MSG_CC_TEST_COMMON, trace_test_end_report_received, false},
    {MSG_EXPIRY, trace_expiry_received, false},
};
// Used for a non-configuration type that has no row: the message is relayed with no handler.
constexpr TRACE_RULE_TYPE RELAY_UNTOUCHED = {0, nullptr, true};

// Handler of UNKNOWN_CONFIGURATION. A configuration-class type without a row is logged, and
// because boRelay is false it is released here instead of being relayed.
void unknown_configuration(TRACE_CTX_TYPE &c) {
  TRACE_LOG("trace_message_evaluation", "unknown configuration message (CONFIG_ID)    wMsgTyp   %d", c.wType);
}
constexpr TRACE_RULE_TYPE UNKNOWN_CONFIGURATION = {0, unknown_configuration, false};

// Linear scan in which the first matching row wins, so a type listed twice would always use its
// earlier row.
template <size_t N>
const TRACE_RULE_TYPE *find(const TRACE_RULE_TYPE (&rules)[N], uint16_t type) {
  for (const auto &r : rules) {
    if (r.wMsgTyp == type) return &r;
  }
  return nullptr;
}

// The type is stored in the context first so that handlers and the unknown-configuration log can
// read c.wType. The class decides the table: under CONFIG_ID only the configuration rows are
// searched, so a type missing there is unknown configuration even if a1tRules lists it.
const TRACE_RULE_TYPE &rule_of(TRACE_CTX_TYPE &c) {
  const uint16_t type = c.wType = msg_type(c.ptMsg);
  if (c.ptMsg->tCtrl.bMsgTypeId == CONFIG_ID) {
    const TRACE_RULE_TYPE *r = find(a1tConfigRules, type);
    return r != nullptr ? *r : UNKNOWN_CONFIGURATION;
  }
  const TRACE_RULE_TYPE *r = find(a1tRules, type);
  return r != nullptr ? *r : RELAY_UNTOUCHED;
}

// The handle is cleared and its id is written big-endian into abId, which gives each of the five
// timers its own id.
void init_timer(TIMER_HANDLE_TYPE *h, uint16_t id) {
  *h = TIMER_HANDLE_TYPE{};
  put_be16(h->abId, id);
}

}  // namespace

void trace_init() {
  TRACE_TYPE &t = *ptTrace;
  // The whole block is cleared first, so every field not set below starts at zero.
  memset(&t, 0, sizeof t);
  t.dwTraceMode = TRACE_MODE_UNKNOWN;
  init_timer(&t.tTickTimer, TRACE_TIMER_ID_TICK);
  init_timer(&t.tDataFileTimer, TRACE_TIMER_ID_DATA_FILE);
  init_timer(&t.tLongTermTimer, TRACE_TIMER_ID_LONGTERM);
  init_timer(&t.tExportTimer, TRACE_TIMER_ID_EXPORT);
  init_timer(&t.tGraphTimer, TRACE_TIMER_ID_LONGTERM_GRAPH);
  t.wLongTermInterval = TRACE_LONGTERM_DEFAULT_INTERVAL_S;
  // Entry pl gets pl as its type, so the line tests against TRACE_XDSL_LINE hold only for the
  // entry at that index.
  for (uint8_t pl = 0; pl < TRACE_NOF_LINES; ++pl) {
    t.a1tLine[pl].dwPlType = pl;
    trace_line_status_preset(&t.a1tLine[pl].tStatus, pl);
    trace_line_status_preset(&t.a1tLine[pl].tSentStatus, pl);
    memset(t.a1tLine[pl].a1dwAdslAtSync, 0xFF, sizeof t.a1tLine[pl].a1dwAdslAtSync);
    memset(t.a1tLine[pl].a1dwVdslAtSync, 0xFF, sizeof t.a1tLine[pl].a1dwVdslAtSync);
  }
  // The default line is what trace_select_line picks for ids out of range, and it stays current
  // until a line is selected.
  t.tDefaultLine.dwPlType = PL_TYPE_NONE;
  trace_line_status_preset(&t.tDefaultLine.tStatus, PL_TYPE_NONE);
  trace_line_status_preset(&t.tDefaultLine.tSentStatus, PL_TYPE_NONE);
  t.ptLine = &t.tDefaultLine;
  for (uint8_t i = 0; i < TRACE_NOF_TESTS; ++i) {
    t.a1tTest[i].tInd.bKind = TRACE_IND_TEST;
    t.a1tTest[i].tInd.bTestId = i;
  }
  t.ptTest = &t.a1tTest[0];
  t.bTracedVl = TRACE_VL_NONE;
  // Three bytes copy "NA" together with its terminating zero.
  memcpy(t.acNotAvailable, "NA", 3);
  memcpy(t.tData.acTracedAddress, "NA", 3);
  t.tData.tShdsl.bAnnex = 255;

  // The file initialisers run after the block is preset, and the export side gets the export timer
  // that was just initialised.
  init_adsl_data_file_values();
  init_vdsl_data_file_values();
  init_wkb_version_data_file();
  init_wkb_data_file_values();
  init_shdsl_data_values(4, true);
  trace_export_init(&t.tExportTimer);
  setup_directories();
}

// The handler runs before the relay decision. A handler that takes the buffer leaves ptMsg null,
// and then nothing is relayed.
void trace_handle_message(TRACE_CTX_TYPE &c, LX_MSG_TYPE *m) {
  c.ptMsg = m;
  const TRACE_RULE_TYPE &r = rule_of(c);
  if (r.pfHandler != nullptr) r.pfHandler(c);
  // Unchanged; a failed send leaves the buffer here, released below.
  if (r.boRelay && c.ptMsg != nullptr) __snd_msg(IPC_DRV_COMM, &c.ptMsg, 1);
  release_msg(&c.ptMsg);
}

// The context is made once and kept across messages. The loop never ends, so this function never
// returns.
int trace_message_evaluation() {
  trace_init();
  TRACE_CTX_TYPE ctx;
  for (;;) trace_handle_message(ctx, rcv_msg(IPC_TRACE_CTRL, 0));
}
