// The copper test box test (type 52): waits for the box on the USB port, runs its program wkb_ctrl
// under a control process and relays between the menu and the box; both directions feed the debug
// trace files the box asks for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_device_module.h"
#include "test/core/source/test_device_usb.h"
#include "test/core/source/test_program.h"

using namespace test_dev;

// Names indexed by copper test type, used only to build trace file names; every lookup first
// checks the type against WKB_NOF_TEST_TYPES, so the row count must match it.
const char cWkbTestTypeName[WKB_NOF_TEST_TYPES][WKB_TEST_TYPE_NAME_SIZE] = {
    "WKB_TEST_UDC",       "WKB_TEST_UAC",       "WKB_TEST_I",         "WKB_TEST_R",
    "WKB_TEST_IR",        "WKB_TEST_C",         "WKB_TEST_LCL",       "WKB_TEST_NEXT",
    "WKB_TEST_RBOX",      "WKB_TEST_RBOX_FT",   "WKB_TEST_SIGNATURE", "WKB_TEST_R_SYM",
    "WKB_TEST_C_SYM",     "WKB_TEST_TEMP_FT",   "WKB_TEST_U_FT",      "WKB_TEST_U",
    "WKB_TEST_CABLE",     "WKB_TEST_RFL",       "WKB_TEST_RFL_FT",    "WKB_TEST_WB_LM",
    "WKB_TEST_WB_TDR",    "WKB_TEST_WB_LCL",    "WKB_TEST_WB_NEXT",   "WKB_TEST_WB_DELT_M",
    "WKB_TEST_WB_DELT_S", "WKB_TEST_WB_DT_IMP", "WKB_TEST_WB_DT_NXT", "WKB_TEST_WB_DT_DLT",
    "WKB_TEST_WB_DT_TDR", "WKB_TEST_WB_DT_LCL_ADJ", "WKB_TEST_WB_NXT_SGL",
};

// Trace state shared by the debug store and the file functions below: it starts idle, with no test
// type, an empty path and no open descriptor (-1).
WKB_EVT_DBG_CTRL_TYPE stEvtDbgCtrl = {WKB_DEBUG_IDLE, 0, {}, -1};

namespace {

// RUNNING ends in one of three ways: it goes to RESTARTING when the box is unplugged, to
// END_AWAITING on the box's end or a stop, and to IDLE when the program ends by itself.
// END_AWAITING escalates to KILL on its timer, and RESTARTING returns to DETECTING once the
// program is reaped.
enum WKB_STATE_TYPE : uint32_t {
  WKB_STATE_IDLE = 0,
  WKB_STATE_DETECTING = 1,
  WKB_STATE_RUNNING = 2,
  WKB_STATE_END_AWAITING = 3,
  WKB_STATE_KILL = 4,
  WKB_STATE_RESTARTING = 5,
};
// Must equal the number of rows in a1tWkbStates.
constexpr uint32_t WKB_NOF_STATES = 6;

// MSG_CE_TEST_COMMON events between the test and wkb_ctrl.
constexpr uint16_t EV_COMMAND = 59, EV_RECORD = 60, EV_FINISH = 61;
// Events 62 to 65 come from wkb_ctrl; 59 to 61 are sent to it.
constexpr uint16_t EV_DATA = 62, EV_STATUS = 63, EV_BOX_RECORD = 64, EV_BOX_END = 65;
// The menu's MSG_CE_TEST_REQ_COMMON events.
constexpr int REQ_COMMAND = 14, REQ_RECORD = 15;
// MSG_MC_TEST records.
constexpr uint8_t RECORD_DATA = 55, RECORD_STATUS = 57, RECORD_BOX = 58, RECORD_CUT_OFF = 59;
// Error codes of the end record.
constexpr uint8_t CODE_STOPPED = 1, CODE_PROGRAM_END = 63, CODE_NO_END = 64;
// The USB registration: the box is kind 2 on port 2.
constexpr uint32_t USB_KIND_BOX = 2;
// Port and kind are sent in every registration and removal, so both must match the box's USB slot.
constexpr uint8_t USB_PORT = 2;
// Only this USB event id counts as an attach or removal report; any other is logged and reported
// as -2.
constexpr uint8_t USB_EVENT = 0;
// Message byte that is nonzero for an attach and zero for a removal.
constexpr std::size_t USB_ATTACHED_AT = 16;
// The timer ids are only labels: own_expiry accepts any expiry while the test's timer runs.
constexpr uint16_t TIMER_END = 1, TIMER_KILL = 2;
// Ten seconds for the program to end after the finish, then five more after SIGKILL.
constexpr uint32_t END_WAIT_S = 10, KILL_WAIT_S = 5;
// Type area: the status and data flags, and whether the USB registration stands.
constexpr std::size_t STATUS_FLAG_AT = 0, DATA_FLAG_AT = 1, REGISTERED_AT = 2;
// Configuration item 29: the firmware and loader update switches.
constexpr std::size_t FW_UPDATE_AT = 105, LD_UPDATE_AT = 106;
// Serves as the file name both in the program row and in the system error sent when the program
// will not die.
constexpr const char *SOURCE_FILE = "source/test_wkb";
// Origin of that system error, and the last origin in the program row.
constexpr uint8_t ORIGIN_NO_END = 73;

}  // namespace

// Program row passed to test_program_start when wkb_ctrl is launched; it ends with SIGKILL and no
// further data.
const TEST_PROGRAM_ROW_TYPE tWkbProgram = {
    SOURCE_FILE, "start_wkb_ctrl_process", "wkb_ctrl_process", "start_wkb_process", 74, 75, 76, ORIGIN_NO_END,
    SIGKILL, nullptr};

namespace {

void wkb_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text is cut to ERROR_REPORT_BUFSIZE, then written to syslog, the debug log and stderr behind
// the calling function's name.
void wkb_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s: " LOG_COL(40) "%s", function, text);
}
#define WKB_LOG(...) wkb_log(__func__, __VA_ARGS__)
// Needs a variable named ctx in scope, and reads the event field that fits the message type.
#define WKB_LOG_UNHANDLED()                                                    \
  do {                                                                         \
    switch (type(ctx)) {                                                       \
      case MSG_CC_COMMON:                                                      \
        WKB_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));              \
        break;                                                                 \
      case MSG_CC_EVENT_INFO:                                                  \
        WKB_LOG("unhandled MSG_CC_EVENT_INFO event: %d", event(ctx));          \
        break;                                                                 \
      case MSG_CE_TEST_COMMON:                                                 \
        WKB_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));      \
        break;                                                                 \
      case MSG_CE_TEST_REQ_COMMON:                                             \
        WKB_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event(ctx)); \
        break;                                                                 \
      default:                                                                 \
        WKB_LOG("unhandled message: %d", type(ctx));                           \
    }                                                                          \
  } while (0)

// Byte slots STATUS_FLAG_AT, DATA_FLAG_AT and REGISTERED_AT live here, for this instance only.
uint8_t *area(TEST_CTX_TYPE &ctx) { return inst(ctx).abTypeArea; }

// A stop while the program ends (RESTARTING) removes the registration before the end sequence
// would: it is removed once.
void reg_usb(TEST_CTX_TYPE &ctx, uint8_t flag) {
  // Removing a registration that does not stand sends nothing. Registering always sends, even when
  // a registration already stands.
  if (flag == 0 && inst(ctx).abTypeArea[REGISTERED_AT] == 0) return;
  inst(ctx).abTypeArea[REGISTERED_AT] = flag;
  send_msg_cc_reg_for_usb_dev_events(flag, USB_KIND_BOX, USB_PORT, TEST_ID, inst(ctx).bTestId, IPC_TEST_CTRL);
}

// Every message to the box goes to the IPC_WKB_CTRL queue.
void send_to_box(TEST_CTX_TYPE &ctx, uint16_t ev, const void *data, uint16_t length) {
  send_msg_ce_test_with_union(ctx, IPC_WKB_CTRL, ev, data, length);
}

// The timer is stopped first so that a late expiry no longer counts as the test's own. Then the
// registration is dropped, the queue closed and the end record sent, all before IDLE.
void end_sequence(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  reg_usb(ctx, 0);
  close_snd_msg_queue(IPC_WKB_CTRL);
  send_msg_mc_test_end(ctx);
  go(ctx, WKB_STATE_IDLE);
}

// The box's program makes its queue once it runs; before that, nothing sent to it arrives.
bool box_queue_exists() {
  // A path that cannot be built counts as no queue.
  char path[256];
  return fifo_path_of(IPC_WKB_CTRL, path, sizeof path) >= 0 && access(path, F_OK) == 0;
}

// A program that did not end by itself (killed) leaves its queue behind: it goes with the program.
void remove_box_queue() {
  char path[256];
  // A queue that is already gone (ENOENT) is not an error.
  if (fifo_path_of(IPC_WKB_CTRL, path, sizeof path) >= 0 && unlink(path) != 0 && errno != ENOENT) {
    WKB_LOG("cannot remove %s: %s", path, strerror(errno));
  }
}

// The finish carries a single zero byte.
void finish_sequence(TEST_CTX_TYPE &ctx) {
  const uint8_t zero = 0;
  send_to_box(ctx, EV_FINISH, &zero, 1);
  // A cut-off record is sent only if a data or status record went to the menu since the last
  // cut-off. Clearing both flags keeps it to one cut-off per run of records.
  if (area(ctx)[DATA_FLAG_AT] != 0 || area(ctx)[STATUS_FLAG_AT] != 0) {
    send_msg_mc_test_with_union(ctx, RECORD_CUT_OFF, &zero, 1);
    area(ctx)[DATA_FLAG_AT] = 0;
    area(ctx)[STATUS_FLAG_AT] = 0;
  }
}

void start_wkb_ctrl_process(TEST_CTX_TYPE &ctx) {
  char index[4], fw[4], ld[4];
  // Four-byte buffers hold up to three digits plus the terminator, so a test id of 7 becomes "7".
  // Longer values would be cut by snprintf.
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  // Update switches come from wire-kit configuration bytes 105 and 106.
  snprintf(fw, sizeof fw, "%d", test_conf(ctx).tWireKit[FW_UPDATE_AT]);
  snprintf(ld, sizeof ld, "%d", test_conf(ctx).tWireKit[LD_UPDATE_AT]);
  const char *const argv[] = {"wkb_ctrl", "-bTestId", index, "-bFwUpdate", fw, "-bLdUpdate", ld,
                              "-cFileName", "/usr/appl/wkb/ZWireKit.BI5", nullptr};
  // The start report (event 3) and the end report (event 4) for this program arrive later as
  // messages.
  test_program_start(ctx, &tWkbProgram, argv, 0);
}

// MSG_CC_EVENT_INFO of the USB: 1 attached, 0 removed; -1 for another message (a MSG_CC_EVENT_INFO
// of another event is logged).
int usb_report(TEST_CTX_TYPE &ctx) {
  // Returns -1 for any message other than an event info, so callers go on to their own checks.
  if (type(ctx) != MSG_CC_EVENT_INFO) return -1;
  // Returns -2 when the body is shorter than 2 or the event is not the USB one. Every caller
  // ignores -2, because it has already been logged here.
  if (body(ctx) < 2 || event(ctx) != USB_EVENT) {
    WKB_LOG("unhandled MSG_CC_EVENT_INFO event: %d", event(ctx));
    return -2;
  }
  return bytes(ctx)[USB_ATTACHED_AT] != 0 ? 1 : 0;
}

// Any timer id counts, as long as the test's control timer is still started.
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }

bool stop_or_error(TEST_CTX_TYPE &ctx) { return cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED); }

// Event 3: the pid of the program, when it is the control process's.
bool program_pid(TEST_CTX_TYPE &ctx) {
  // Returns true for every start report, so the caller stops there; a report that names another
  // program is only logged.
  if (ce_event(ctx) != TEST_CE_EV_STARTED) return false;
  if (!test_program_started(ctx)) WKB_LOG("start report of no program of the test, dropped");
  return true;
}

// Event 4: the end of the control process, reaped; the end record from the program's wait status.
// False when the report names no program of the test (dropped).
bool reaped(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // test_program_ended decides whether the report belongs to this test and fills in the wait
  // status.
  if (!test_program_ended(ctx, &status)) {
    WKB_LOG("end report of no program of the test, dropped");
    return false;
  }
  const uint32_t s = static_cast<uint32_t>(status);
  // Standard wait-status layout: low seven bits of zero mean a normal exit. For example, status
  // 0x0100 is a normal exit with status 1, while status 9 (killed by SIGKILL) is not normal, so
  // its queue is removed.
  inst(ctx).tEndRecord.boNormalExited = (s & 0x7F) == 0 ? 1 : 0;
  if (s & 0x7F) remove_box_queue();
  if (inst(ctx).tEndRecord.boNormalExited) inst(ctx).tEndRecord.bExitStatus = static_cast<uint8_t>(s >> 8);
  return true;
}

// A box record of the message in hand from byte 17: true when all of it is there.
bool box_record_here(TEST_CTX_TYPE &ctx) {
  // All WKB_BOX_RECORD_SIZE bytes must follow the data start, or the record is dropped.
  if (has_data(ctx, WKB_BOX_RECORD_SIZE)) return true;
  WKB_LOG("box record of event %d with %u body bytes too short, dropped", ce_event(ctx), body(ctx));
  return false;
}

void wkb_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    WKB_LOG_UNHANDLED();
    return;
  }
  // Each activation clears the previous error and both record flags before the box is looked for.
  inst(ctx).tEndRecord.bError = 0;
  area(ctx)[STATUS_FLAG_AT] = 0;
  area(ctx)[DATA_FLAG_AT] = 0;
  // Registering for USB events is what makes attach and removal reports arrive at all.
  reg_usb(ctx, 1);
  go(ctx, WKB_STATE_DETECTING);
}

void wkb_state_detecting(TEST_CTX_TYPE &ctx) {
  const int usb = usb_report(ctx);
  // The program is started only on an attach report. A removal report, or -2, leaves the state
  // unchanged.
  if (usb == 1) {
    start_wkb_ctrl_process(ctx);
    go(ctx, WKB_STATE_RUNNING);
  } else if (usb == -1) {
    if (stop_or_error(ctx)) {
      inst(ctx).tEndRecord.bError = CODE_STOPPED;
      end_sequence(ctx);
    } else {
      WKB_LOG_UNHANDLED();
    }
  }
}

void wkb_state_running(TEST_CTX_TYPE &ctx) {
  const int usb = usb_report(ctx);
  // The box was unplugged: the finish goes out, and the program's end is awaited in RESTARTING,
  // without a timer.
  if (usb == 0) {
    finish_sequence(ctx);
    go(ctx, WKB_STATE_RESTARTING);
    return;
  }
  if (usb != -1) return;  // an attach report while the box runs
  // Start reports are consumed here and never reach the switch below.
  if (program_pid(ctx)) return;
  const uint8_t *data = bytes(ctx) + TEST_CE_DATA_AT;
  switch (ce_event(ctx)) {
    case EV_DATA:
      if (!box_record_here(ctx)) return;
      // Marks that a cut-off is due at the next finish.
      area(ctx)[DATA_FLAG_AT] = 1;
      send_msg_mc_test_with_union(ctx, RECORD_DATA, data, WKB_BOX_RECORD_SIZE);
      return;
    case EV_STATUS:
      if (!has_data(ctx, 1)) {
        WKB_LOG("status report without its byte, dropped");
        return;
      }
      // A status record also leaves a cut-off due, through the status flag, even though it clears
      // the data flag.
      area(ctx)[STATUS_FLAG_AT] = 1;
      area(ctx)[DATA_FLAG_AT] = 0;
      send_msg_mc_test_with_union(ctx, RECORD_STATUS, data, 1);
      return;
    case EV_BOX_RECORD:
      if (!box_record_here(ctx)) return;
      // Debug text records go only to the trace file. Every box record passes through the debug
      // store, which handles trace start, text and test end.
      if (get_le16(data + WKB_RECORD_KIND_AT) != WKB_KIND_DEBUG_TEXT) {
        send_msg_mc_test_with_union(ctx, RECORD_BOX, data, WKB_BOX_RECORD_SIZE);
      }
      test_wkb_evt_debug_store(data);
      return;
    case EV_BOX_END:
      // The box reported its end: the finish goes out, and the program has ten seconds to end.
      inst(ctx).tEndRecord.bError = CODE_PROGRAM_END;
      finish_sequence(ctx);
      start_test_ctrl_timer(ctx, TIMER_END, END_WAIT_S);
      go(ctx, WKB_STATE_END_AWAITING);
      return;
    case TEST_CE_EV_TERMINATED:
      // The program ended by itself while running. A report naming another program is dropped, and
      // the state stays.
      if (!reaped(ctx)) return;
      inst(ctx).tEndRecord.bError = CODE_PROGRAM_END;
      end_sequence(ctx);
      return;
    // Only 0xFFFF goes on to the menu requests below; any other unknown event is logged.
    case 0xFFFF:
      break;
    default:
      WKB_LOG_UNHANDLED();
      return;
  }
  // Menu request data is read at TEST_REQ_BLOCK_AT, not at the event data offset.
  const uint8_t *block = bytes(ctx) + TEST_REQ_BLOCK_AT;
  switch (req_event(ctx)) {
    case REQ_COMMAND:
      if (!has_data(ctx, 1)) {
        WKB_LOG("command without its byte, dropped");
        return;
      }
      // Only the first byte of the command is forwarded.
      send_to_box(ctx, EV_COMMAND, block, 1);
      return;
    case REQ_RECORD:
      if (!has_data(ctx, WKB_BOX_RECORD_SIZE)) {
        WKB_LOG("menu record with %u body bytes too short, dropped", body(ctx));
        return;
      }
      // A menu record passes through the debug store before it is sent, so a trace start from the
      // menu arms tracing too.
      test_wkb_evt_debug_store(block);
      send_to_box(ctx, EV_RECORD, block, WKB_BOX_RECORD_SIZE);
      return;
    // -1 from req_event goes on to the stop check; any other unknown request is logged.
    case -1:
      break;
    default:
      WKB_LOG_UNHANDLED();
      return;
  }
  if (stop_or_error(ctx)) {
    inst(ctx).tEndRecord.bError = CODE_STOPPED;
    // A program still starting (after a re-plug) has no queue for the finish yet: it is stopped by
    // SIGTERM instead, now or with its start report.
    if (!box_queue_exists()) program_stop(&inst(ctx).tProgram, SIGTERM);
    // The finish and the ten-second wait follow whether or not SIGTERM was sent.
    finish_sequence(ctx);
    start_test_ctrl_timer(ctx, TIMER_END, END_WAIT_S);
    go(ctx, WKB_STATE_END_AWAITING);
    return;
  }
  WKB_LOG_UNHANDLED();
}

void wkb_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  // USB reports of any kind are ignored while the end is awaited.
  if (usb_report(ctx) != -1) return;
  if (program_pid(ctx)) return;
  if (ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    // Only a report reaped as this test's program ends the test; any other is dropped.
    if (reaped(ctx)) end_sequence(ctx);
    return;
  }
  if (own_expiry(ctx)) {
    // The error is set before the kill, so the end record carries CODE_NO_END even if the program
    // is then reaped normally.
    inst(ctx).tEndRecord.bError = CODE_NO_END;
    program_signal(&inst(ctx).tProgram, SIGKILL);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_WAIT_S);
    go(ctx, WKB_STATE_KILL);
    return;
  }
  // Expiries that are not the test's own pass silently.
  if (type(ctx) != MSG_EXPIRY) WKB_LOG_UNHANDLED();
}

void wkb_state_kill(TEST_CTX_TYPE &ctx) {
  if (usb_report(ctx) != -1) return;
  // A program whose start report comes only now is killed as well, and the five-second wait begins
  // again.
  if (ce_event(ctx) == TEST_CE_EV_STARTED) {
    if (test_program_started(ctx)) {
      program_signal(&inst(ctx).tProgram, SIGKILL);
      start_test_ctrl_timer(ctx, TIMER_KILL, KILL_WAIT_S);
    } else {
      WKB_LOG("start report of no program of the test, dropped");
    }
    return;
  }
  if (ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    if (reaped(ctx)) end_sequence(ctx);
    return;
  }
  if (own_expiry(ctx)) {
    // The control process is collected here all the same: nothing of the test outlives it.
    program_kill(&inst(ctx).tProgram);
    remove_box_queue();
    __send_mc_system_error(0, ORIGIN_NO_END, 0, inst(ctx).bTestId, SOURCE_FILE, __LINE__, nullptr);
    inst(ctx).tEndRecord.bError = CODE_NO_END;
    // The end record carries no result for a program that would not die.
    inst(ctx).tEndRecord.bResult = 0;
    end_sequence(ctx);
    return;
  }
  if (type(ctx) != MSG_EXPIRY) WKB_LOG_UNHANDLED();
}

void wkb_state_restarting(TEST_CTX_TYPE &ctx) {
  const int usb = usb_report(ctx);
  // Attach and removal reports are logged and ignored until the old program is reaped; a -2 was
  // already logged in usb_report.
  if (usb >= 0) {
    WKB_LOG("USB report %d while the box's program ends, ignored", usb);
    return;
  }
  if (usb != -1) return;
  if (program_pid(ctx)) return;
  if (ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    if (!reaped(ctx)) return;
    // The registration stays, so the next attach report starts the program again from DETECTING.
    close_snd_msg_queue(IPC_WKB_CTRL);
    go(ctx, WKB_STATE_DETECTING);
    return;
  }
  // No finish is sent here, because one already went out when the box was removed.
  if (stop_or_error(ctx)) {
    inst(ctx).tEndRecord.bError = CODE_STOPPED;
    reg_usb(ctx, 0);
    start_test_ctrl_timer(ctx, TIMER_END, END_WAIT_S);
    go(ctx, WKB_STATE_END_AWAITING);
    return;
  }
  WKB_LOG_UNHANDLED();
}

// Each row pairs a state id with its name and handler; the ids are the values passed to go.
const ADT_SM_STATE_DEF_TYPE a1tWkbStates[WKB_NOF_STATES] = {
    {WKB_STATE_IDLE, "WKB_STATE_IDLE", nullptr, LINE_STATE_THUNK<wkb_state_idle>::run},
    {WKB_STATE_DETECTING, "WKB_STATE_DETECTING", nullptr, LINE_STATE_THUNK<wkb_state_detecting>::run},
    {WKB_STATE_RUNNING, "WKB_STATE_RUNNING", nullptr, LINE_STATE_THUNK<wkb_state_running>::run},
    {WKB_STATE_END_AWAITING, "WKB_STATE_END_AWAITING", nullptr, LINE_STATE_THUNK<wkb_state_end_awaiting>::run},
    {WKB_STATE_KILL, "WKB_STATE_KILL", nullptr, LINE_STATE_THUNK<wkb_state_kill>::run},
    {WKB_STATE_RESTARTING, "WKB_STATE_RESTARTING", nullptr, LINE_STATE_THUNK<wkb_state_restarting>::run},
};

// ---- the debug trace ----

void debug_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Same output as wkb_log: text cut to ERROR_REPORT_BUFSIZE, then sent to syslog, the debug log and
// stderr.
void debug_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s: " LOG_COL(40) "%s", function, text);
}
#define DEBUG_LOG(...) debug_log(__func__, __VA_ARGS__)

}  // namespace

void reg_wkb_state_machine(TEST_CTX_TYPE &ctx) {
  // The machine belongs to the instance and is keyed by its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tWkbStates, WKB_NOF_STATES, inst(ctx).bTestId);
}

// The folder is the web server's: files there are readable by it but written only by us (0755 and
// 0644), and neither the folder nor a file is followed when it is a link.
void test_wkb_evt_debug_file_cdir() {
  const std::string dir = root_path(WKB_TRACE_DIR);
  // O_NOFOLLOW makes a link in place of the folder fail to open, so nothing is removed through it.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that will not open is created; if it exists as something else, mkdir fails and that
    // is logged.
    if (mkdir(dir.c_str(), 0755) != 0) {
      DEBUG_LOG("mkdir() failed, dir<%s>, errno<%s>", WKB_TRACE_DIR, strerror(errno));
    }
    return;
  }
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Flag 0 removes files only: a subfolder fails and is logged, and the loop goes on.
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      DEBUG_LOG("remove() operation failed, file<%s/%s>, errno<%s>", WKB_TRACE_DIR, e->d_name, strerror(errno));
    }
  }
  closedir(d);
}

int test_wkb_evt_debug_file_open() {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp gives the local time of the first debug text, so the name reads as the type name
  // followed by the stamp and ".csv".
  strftime(stamp, sizeof stamp, "_%Y_%m_%d_%H-%M-%S.csv", &local);
  // Only trace runs of a named test type are started.
  const uint32_t type = c.dwTestType & 0xFFFF;
  snprintf(c.acPath, sizeof c.acPath, "%s/%s%s", WKB_TRACE_DIR,
           type < WKB_NOF_TEST_TYPES ? cWkbTestTypeName[type] : "WKB_TEST", stamp);
  // Opened below the folder's own descriptor: a link in place of the folder is not followed either.
  const std::string dir = root_path(WKB_TRACE_DIR);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The file name is the part of the path after the folder and its slash.
  const char *name = c.acPath + strlen(WKB_TRACE_DIR) + 1;
  c.iFd = dfd < 0 ? -1 : openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // errno is saved before close can overwrite it, so the log shows why the open failed.
  const int saved = errno;
  if (dfd >= 0) close(dfd);
  if (c.iFd < 0) {
    DEBUG_LOG("open() operation failed, file<%s>, errno<%s>", c.acPath, strerror(saved));
    // A failed open returns tracing to idle, so the next trace start can arm a new run.
    c.dwState = WKB_DEBUG_IDLE;
    return -1;
  }
  c.dwState = WKB_DEBUG_OPEN;
  return c.iFd;
}

int test_wkb_evt_debug_file_close() {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  if (c.iFd < 0) return -1;
  const int r = close(c.iFd);
  // The descriptor is reset so that a second close returns -1 instead of closing again.
  c.iFd = -1;
  return r;
}

int test_wkb_evt_debug_file_write(const uint8_t record[WKB_BOX_RECORD_SIZE]) {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  // Length is a big-endian 16-bit field that includes the record head. For example, a field of
  // WKB_RECORD_HEAD + 20 writes 20 text bytes, and a field at or below the head writes nothing.
  const int length = static_cast<int>(get_be16(record + WKB_RECORD_LENGTH_AT)) - WKB_RECORD_HEAD;
  if (c.iFd < 0 || length <= 0) return -1;
  // The text must lie inside the record.
  if (length > WKB_MAX_TEXT) {
    DEBUG_LOG("debug text of %d bytes longer than the record, not written", length);
    return -1;
  }
  const ssize_t n = write(c.iFd, record + WKB_RECORD_TEXT_AT, static_cast<size_t>(length));
  // A short or failed write closes the file and returns tracing to idle; later text is ignored
  // until the next trace start.
  if (n != length) {
    test_wkb_evt_debug_file_close();
    c.dwState = WKB_DEBUG_IDLE;
  }
  return static_cast<int>(n);
}

void test_wkb_evt_debug_store(const uint8_t record[WKB_BOX_RECORD_SIZE]) {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  // Type and kind are little-endian, unlike the big-endian length read by the writer.
  const uint16_t test_type = get_le16(record + WKB_RECORD_TYPE_AT);
  switch (get_le16(record + WKB_RECORD_KIND_AT)) {
    case WKB_KIND_DEBUG_TEXT:
      // The file is created only with the first debug text after arming. If that open fails, the
      // text is lost and tracing falls back to idle.
      if (c.dwState == WKB_DEBUG_ARMED && test_wkb_evt_debug_file_open() < 0) return;
      if (c.dwState == WKB_DEBUG_OPEN) test_wkb_evt_debug_file_write(record);
      return;
    case WKB_KIND_TRACE_START:
      // A trace start is ignored while a run is armed or open, and also when its trace byte is
      // zero.
      if (c.dwState != WKB_DEBUG_IDLE || record[WKB_RECORD_TRACE_AT] == 0) return;
      if (test_type >= WKB_NOF_TEST_TYPES) {
        DEBUG_LOG("trace start of copper test type %u without a name, no trace run", test_type);
        return;
      }
      // Each new run empties the trace folder before it arms.
      test_wkb_evt_debug_file_cdir();
      c.dwTestType = test_type;
      c.iFd = -1;
      c.dwState = WKB_DEBUG_ARMED;
      return;
    case WKB_KIND_TEST_END:
      // Only the end of the traced test type counts. An end that comes while armed returns to idle
      // without any file.
      if (test_type != (c.dwTestType & 0xFFFF)) return;
      if (c.dwState == WKB_DEBUG_OPEN) test_wkb_evt_debug_file_close();
      c.dwState = WKB_DEBUG_IDLE;
      return;
    default:
      return;
  }
}
