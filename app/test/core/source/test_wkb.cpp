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
#include "test/core/source/test_device_module.h"
#include "test/core/source/test_device_usb.h"
#include "test/core/source/test_program.h"

using namespace test_dev;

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

WKB_EVT_DBG_CTRL_TYPE stEvtDbgCtrl = {WKB_DEBUG_IDLE, 0, {}, -1};

namespace {

enum WKB_STATE_TYPE : uint32_t {
  WKB_STATE_IDLE = 0,
  WKB_STATE_DETECTING = 1,
  WKB_STATE_RUNNING = 2,
  WKB_STATE_END_AWAITING = 3,
  WKB_STATE_KILL = 4,
  WKB_STATE_RESTARTING = 5,
};
constexpr uint32_t WKB_NOF_STATES = 6;

// MSG_CE_TEST_COMMON events between the test and wkb_ctrl.
constexpr uint16_t EV_COMMAND = 59, EV_RECORD = 60, EV_FINISH = 61;
constexpr uint16_t EV_DATA = 62, EV_STATUS = 63, EV_BOX_RECORD = 64, EV_BOX_END = 65;
// The menu's MSG_CE_TEST_REQ_COMMON events.
constexpr int REQ_COMMAND = 14, REQ_RECORD = 15;
// MSG_MC_TEST records.
constexpr uint8_t RECORD_DATA = 55, RECORD_STATUS = 57, RECORD_BOX = 58, RECORD_CUT_OFF = 59;
// Error codes of the end record.
constexpr uint8_t CODE_STOPPED = 1, CODE_PROGRAM_END = 63, CODE_NO_END = 64;
// The USB registration: the box is kind 2 on port 2.
constexpr uint32_t USB_KIND_BOX = 2;
constexpr uint8_t USB_PORT = 2;
constexpr uint8_t USB_EVENT = 0;
constexpr std::size_t USB_ATTACHED_AT = 16;
constexpr uint16_t TIMER_END = 1, TIMER_KILL = 2;
constexpr uint32_t END_WAIT_S = 10, KILL_WAIT_S = 5;
// Type area: the status and data flags, and whether the USB registration stands.
constexpr std::size_t STATUS_FLAG_AT = 0, DATA_FLAG_AT = 1, REGISTERED_AT = 2;
// Configuration item 29: the firmware and loader update switches.
constexpr std::size_t FW_UPDATE_AT = 105, LD_UPDATE_AT = 106;
constexpr const char *SOURCE_FILE = "source/test_wkb";
constexpr uint8_t ORIGIN_NO_END = 73;

const TEST_PROGRAM_ROW_TYPE tWkbProgram = {
    SOURCE_FILE, "start_wkb_ctrl_process", "wkb_ctrl_process", "start_wkb_process", 74, 75, 76, ORIGIN_NO_END,
    SIGKILL, nullptr};

void wkb_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void wkb_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s: " LOG_COL(40) "%s", function, text);
}
#define WKB_LOG(...) wkb_log(__func__, __VA_ARGS__)
#define WKB_LOG_UNHANDLED()                                                                                \
  do {                                                                                                     \
    switch (type()) {                                                                                      \
      case MSG_CC_COMMON: WKB_LOG("unhandled MSG_CC_COMMON event: %d", event()); break;                    \
      case MSG_CC_EVENT_INFO: WKB_LOG("unhandled MSG_CC_EVENT_INFO event: %d", event()); break;            \
      case MSG_CE_TEST_COMMON: WKB_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event()); break;       \
      case MSG_CE_TEST_REQ_COMMON: WKB_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event()); break; \
      default: WKB_LOG("unhandled message: %d", type());                                                   \
    }                                                                                                      \
  } while (0)

uint8_t *area() { return inst().abTypeArea; }

// A stop while the program ends (RESTARTING) removes the registration before the end sequence
// would: it is removed once.
void reg_usb(uint8_t flag) {
  if (flag == 0 && inst().abTypeArea[REGISTERED_AT] == 0) return;
  inst().abTypeArea[REGISTERED_AT] = flag;
  send_msg_cc_reg_for_usb_dev_events(flag, USB_KIND_BOX, USB_PORT, TEST_ID, inst().bTestId, IPC_TEST_CTRL);
}

void send_to_box(uint16_t ev, const void *data, uint16_t length) {
  send_msg_ce_test_with_union(IPC_WKB_CTRL, ev, data, length);
}

void end_sequence() {
  stop_test_ctrl_timer();
  reg_usb(0);
  close_snd_msg_queue(IPC_WKB_CTRL);
  send_msg_mc_test_end();
  go(WKB_STATE_IDLE);
}

void finish_sequence() {
  const uint8_t zero = 0;
  send_to_box(EV_FINISH, &zero, 1);
  if (area()[DATA_FLAG_AT] != 0 || area()[STATUS_FLAG_AT] != 0) {
    send_msg_mc_test_with_union(RECORD_CUT_OFF, &zero, 1);
    area()[DATA_FLAG_AT] = 0;
    area()[STATUS_FLAG_AT] = 0;
  }
}

void start_wkb_ctrl_process() {
  char index[4], fw[4], ld[4];
  snprintf(index, sizeof index, "%d", inst().bTestId);
  snprintf(fw, sizeof fw, "%d", test_conf().tWireKit[FW_UPDATE_AT]);
  snprintf(ld, sizeof ld, "%d", test_conf().tWireKit[LD_UPDATE_AT]);
  const char *const argv[] = {"wkb_ctrl", "-bTestId", index, "-bFwUpdate", fw, "-bLdUpdate", ld,
                              "-cFileName", "/usr/appl/wkb/ZWireKit.BI5", nullptr};
  test_program_start(&tWkbProgram, argv, 0);
}

// MSG_CC_EVENT_INFO of the USB: 1 attached, 0 removed; -1 for another message (a MSG_CC_EVENT_INFO
// of another event is logged).
int usb_report() {
  if (type() != MSG_CC_EVENT_INFO) return -1;
  if (body() < 2 || event() != USB_EVENT) {
    WKB_LOG("unhandled MSG_CC_EVENT_INFO event: %d", event());
    return -2;
  }
  return bytes()[USB_ATTACHED_AT] != 0 ? 1 : 0;
}

bool own_expiry() { return type() == MSG_EXPIRY && started_test_ctrl_timer(); }

bool stop_or_error() { return cc(TEST_EV_STOP) || cc(TEST_EV_FAILED); }

// Event 3: the pid of the program, when it is the control process's.
bool program_pid() {
  if (ce_event() != TEST_CE_EV_STARTED) return false;
  if (!test_program_started()) WKB_LOG("start report of no program of the test, dropped");
  return true;
}

// Event 4: the end of the control process, reaped; the end record from the program's wait status.
// False when the report names no program of the test (dropped).
bool reaped() {
  int status = 0;
  if (!test_program_ended(&status)) {
    WKB_LOG("end report of no program of the test, dropped");
    return false;
  }
  const uint32_t s = static_cast<uint32_t>(status);
  inst().tEndRecord.boNormalExited = (s & 0x7F) == 0 ? 1 : 0;
  if (inst().tEndRecord.boNormalExited) inst().tEndRecord.bExitStatus = static_cast<uint8_t>(s >> 8);
  return true;
}

// A box record of the current message from byte 17: true when all of it is there.
bool box_record_here() {
  if (has_data(WKB_BOX_RECORD_SIZE)) return true;
  WKB_LOG("box record of event %d with %u body bytes too short, dropped", ce_event(), body());
  return false;
}

void wkb_state_idle(uint32_t) {
  if (!cc(TEST_EV_ACTIVATED)) {
    WKB_LOG_UNHANDLED();
    return;
  }
  inst().tEndRecord.bError = 0;
  area()[STATUS_FLAG_AT] = 0;
  area()[DATA_FLAG_AT] = 0;
  reg_usb(1);
  go(WKB_STATE_DETECTING);
}

void wkb_state_detecting(uint32_t) {
  const int usb = usb_report();
  if (usb == 1) {
    start_wkb_ctrl_process();
    go(WKB_STATE_RUNNING);
  } else if (usb == -1) {
    if (stop_or_error()) {
      inst().tEndRecord.bError = CODE_STOPPED;
      end_sequence();
    } else {
      WKB_LOG_UNHANDLED();
    }
  }
}

void wkb_state_running(uint32_t) {
  const int usb = usb_report();
  if (usb == 0) {
    finish_sequence();
    go(WKB_STATE_RESTARTING);
    return;
  }
  if (usb != -1) return;  // an attach report while the box runs
  if (program_pid()) return;
  const uint8_t *data = bytes() + TEST_CE_DATA_AT;
  switch (ce_event()) {
    case EV_DATA:
      if (!box_record_here()) return;
      area()[DATA_FLAG_AT] = 1;
      send_msg_mc_test_with_union(RECORD_DATA, data, WKB_BOX_RECORD_SIZE);
      return;
    case EV_STATUS:
      if (!has_data(1)) {
        WKB_LOG("status report without its byte, dropped");
        return;
      }
      area()[STATUS_FLAG_AT] = 1;
      area()[DATA_FLAG_AT] = 0;
      send_msg_mc_test_with_union(RECORD_STATUS, data, 1);
      return;
    case EV_BOX_RECORD:
      if (!box_record_here()) return;
      if (get_le16(data + WKB_RECORD_KIND_AT) != WKB_KIND_DEBUG_TEXT) {
        send_msg_mc_test_with_union(RECORD_BOX, data, WKB_BOX_RECORD_SIZE);
      }
      test_wkb_evt_debug_store(data);
      return;
    case EV_BOX_END:
      inst().tEndRecord.bError = CODE_PROGRAM_END;
      finish_sequence();
      start_test_ctrl_timer(TIMER_END, END_WAIT_S);
      go(WKB_STATE_END_AWAITING);
      return;
    case TEST_CE_EV_TERMINATED:
      if (!reaped()) return;
      inst().tEndRecord.bError = CODE_PROGRAM_END;
      end_sequence();
      return;
    case 0xFFFF:
      break;
    default:
      WKB_LOG_UNHANDLED();
      return;
  }
  const uint8_t *block = bytes() + TEST_REQ_BLOCK_AT;
  switch (req_event()) {
    case REQ_COMMAND:
      if (!has_data(1)) {
        WKB_LOG("command without its byte, dropped");
        return;
      }
      send_to_box(EV_COMMAND, block, 1);
      return;
    case REQ_RECORD:
      if (!has_data(WKB_BOX_RECORD_SIZE)) {
        WKB_LOG("menu record with %u body bytes too short, dropped", body());
        return;
      }
      test_wkb_evt_debug_store(block);
      send_to_box(EV_RECORD, block, WKB_BOX_RECORD_SIZE);
      return;
    case -1:
      break;
    default:
      WKB_LOG_UNHANDLED();
      return;
  }
  if (stop_or_error()) {
    inst().tEndRecord.bError = CODE_STOPPED;
    finish_sequence();
    start_test_ctrl_timer(TIMER_END, END_WAIT_S);
    go(WKB_STATE_END_AWAITING);
    return;
  }
  WKB_LOG_UNHANDLED();
}

void wkb_state_end_awaiting(uint32_t) {
  if (usb_report() != -1) return;
  if (program_pid()) return;
  if (ce_event() == TEST_CE_EV_TERMINATED) {
    if (reaped()) end_sequence();
    return;
  }
  if (own_expiry()) {
    inst().tEndRecord.bError = CODE_NO_END;
    program_signal(&inst().tProgram, SIGKILL);
    start_test_ctrl_timer(TIMER_KILL, KILL_WAIT_S);
    go(WKB_STATE_KILL);
    return;
  }
  if (type() != MSG_EXPIRY) WKB_LOG_UNHANDLED();
}

void wkb_state_kill(uint32_t) {
  if (usb_report() != -1) return;
  if (ce_event() == TEST_CE_EV_STARTED) {
    if (test_program_started()) {
      program_signal(&inst().tProgram, SIGKILL);
      start_test_ctrl_timer(TIMER_KILL, KILL_WAIT_S);
    } else {
      WKB_LOG("start report of no program of the test, dropped");
    }
    return;
  }
  if (ce_event() == TEST_CE_EV_TERMINATED) {
    if (reaped()) end_sequence();
    return;
  }
  if (own_expiry()) {
    // The control process is collected here all the same: nothing of the test outlives it.
    program_kill(&inst().tProgram);
    __send_mc_system_error(0, ORIGIN_NO_END, 0, inst().bTestId, SOURCE_FILE, __LINE__, nullptr);
    inst().tEndRecord.bError = CODE_NO_END;
    inst().tEndRecord.bResult = 0;
    end_sequence();
    return;
  }
  if (type() != MSG_EXPIRY) WKB_LOG_UNHANDLED();
}

void wkb_state_restarting(uint32_t) {
  const int usb = usb_report();
  if (usb >= 0) {
    WKB_LOG("USB report %d while the box's program ends, ignored", usb);
    return;
  }
  if (usb != -1) return;
  if (program_pid()) return;
  if (ce_event() == TEST_CE_EV_TERMINATED) {
    if (!reaped()) return;
    close_snd_msg_queue(IPC_WKB_CTRL);
    go(WKB_STATE_DETECTING);
    return;
  }
  if (stop_or_error()) {
    inst().tEndRecord.bError = CODE_STOPPED;
    reg_usb(0);
    start_test_ctrl_timer(TIMER_END, END_WAIT_S);
    go(WKB_STATE_END_AWAITING);
    return;
  }
  WKB_LOG_UNHANDLED();
}

const ADT_SM_STATE_DEF_TYPE a1tWkbStates[WKB_NOF_STATES] = {
    {WKB_STATE_IDLE, "WKB_STATE_IDLE", wkb_state_idle},
    {WKB_STATE_DETECTING, "WKB_STATE_DETECTING", wkb_state_detecting},
    {WKB_STATE_RUNNING, "WKB_STATE_RUNNING", wkb_state_running},
    {WKB_STATE_END_AWAITING, "WKB_STATE_END_AWAITING", wkb_state_end_awaiting},
    {WKB_STATE_KILL, "WKB_STATE_KILL", wkb_state_kill},
    {WKB_STATE_RESTARTING, "WKB_STATE_RESTARTING", wkb_state_restarting},
};

// ---- the debug trace ----

void debug_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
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

void reg_wkb_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tWkbStates, WKB_NOF_STATES, inst().bTestId);
}

// The folder is the web server's: files there are readable by it but written only by us (0755 and
// 0644), and neither the folder nor a file is followed when it is a link.
void test_wkb_evt_debug_file_cdir() {
  const std::string dir = root_path(WKB_TRACE_DIR);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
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
  strftime(stamp, sizeof stamp, "_%Y_%m_%d_%H-%M-%S.csv", &local);
  // Only trace runs of a named test type are started.
  const uint32_t type = c.dwTestType & 0xFFFF;
  snprintf(c.acPath, sizeof c.acPath, "%s/%s%s", WKB_TRACE_DIR,
           type < WKB_NOF_TEST_TYPES ? cWkbTestTypeName[type] : "WKB_TEST", stamp);
  // Opened below the folder's own descriptor: a link in place of the folder is not followed either.
  const std::string dir = root_path(WKB_TRACE_DIR);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const char *name = c.acPath + strlen(WKB_TRACE_DIR) + 1;
  c.iFd = dfd < 0 ? -1 : openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int saved = errno;
  if (dfd >= 0) close(dfd);
  if (c.iFd < 0) {
    DEBUG_LOG("open() operation failed, file<%s>, errno<%s>", c.acPath, strerror(saved));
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
  c.iFd = -1;
  return r;
}

int test_wkb_evt_debug_file_write(const uint8_t record[WKB_BOX_RECORD_SIZE]) {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  const int length = static_cast<int>(get_be16(record + WKB_RECORD_LENGTH_AT)) - WKB_RECORD_HEAD;
  if (c.iFd < 0 || length <= 0) return -1;
  // The text must lie inside the record.
  if (length > WKB_MAX_TEXT) {
    DEBUG_LOG("debug text of %d bytes longer than the record, not written", length);
    return -1;
  }
  const ssize_t n = write(c.iFd, record + WKB_RECORD_TEXT_AT, static_cast<size_t>(length));
  if (n != length) {
    test_wkb_evt_debug_file_close();
    c.dwState = WKB_DEBUG_IDLE;
  }
  return static_cast<int>(n);
}

void test_wkb_evt_debug_store(const uint8_t record[WKB_BOX_RECORD_SIZE]) {
  WKB_EVT_DBG_CTRL_TYPE &c = stEvtDbgCtrl;
  const uint16_t test_type = get_le16(record + WKB_RECORD_TYPE_AT);
  switch (get_le16(record + WKB_RECORD_KIND_AT)) {
    case WKB_KIND_DEBUG_TEXT:
      if (c.dwState == WKB_DEBUG_ARMED && test_wkb_evt_debug_file_open() < 0) return;
      if (c.dwState == WKB_DEBUG_OPEN) test_wkb_evt_debug_file_write(record);
      return;
    case WKB_KIND_TRACE_START:
      if (c.dwState != WKB_DEBUG_IDLE || record[WKB_RECORD_TRACE_AT] == 0) return;
      if (test_type >= WKB_NOF_TEST_TYPES) {
        DEBUG_LOG("trace start of copper test type %u without a name, no trace run", test_type);
        return;
      }
      test_wkb_evt_debug_file_cdir();
      c.dwTestType = test_type;
      c.iFd = -1;
      c.dwState = WKB_DEBUG_ARMED;
      return;
    case WKB_KIND_TEST_END:
      if (test_type != (c.dwTestType & 0xFFFF)) return;
      if (c.dwState == WKB_DEBUG_OPEN) test_wkb_evt_debug_file_close();
      c.dwState = WKB_DEBUG_IDLE;
      return;
    default:
      return;
  }
}
