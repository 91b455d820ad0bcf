// Slot 6, NTP: when its VL comes up, ntpclient asks the time server of the date-and-time settings
// once, guarded for 5 seconds. The module is active once the program ended, whatever its result;
// a run that failed gives up the process-wide NTP owner flag, so that a later VL may take NTP.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

using vl::ptRecMsg;

namespace {

constexpr uint8_t TIMER_GUARD = 1;
constexpr uint32_t GUARD_S = 5;
constexpr const char *TAG = "NTP";
// DATE_TIME_CONFIGURATION_ID.
constexpr std::size_t TYPE_AT = 10, IPV4_AT = 11, IPV6_AT = 15, NAME_AT = 31, NAME_SIZE = 50;
constexpr std::size_t HOST_ARG_MAX = 59;

struct NTP_DATA {
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;
};
NTP_DATA g_ntp[NOF_VIRTUAL_LINES];

NTP_DATA &ntp() { return g_ntp[vl_id()]; }
uint8_t event() { return ptRecMsg->abBody[0]; }
uint16_t type() { return msg_type(ptRecMsg); }

#define NTP_LOG(function, fmt, ...)                                                                             \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[NTP]  %4u %s: " LOG_COL(40) fmt, __LINE__, (function), \
               ##__VA_ARGS__)

void set_state(uint32_t s) { vl_module_set_state(VL_SLOT_NTP, s); }

// A run that counts as failed: NTP is free for another VL.
void run_failed() { vl::tVlCtrl.bNtpOwner = 0; }

void finish_run() {
  if (vl_module_state(VL_SLOT_NTP) == VL_MODULE_STATE_STARTING) {
    vl_send_ce_vl_module(CE_VL_EV_MODULE_ACTIVATED);
    set_state(VL_MODULE_STATE_ACTIVATED);
  } else {
    vl_send_ce_vl_module(CE_VL_EV_MODULE_IDLE);
    set_state(VL_MODULE_STATE_IDLE);
  }
}

void start() {
  static const char *const fn = "vl_module_ntp_start_ntpclient_ctrl_process";
  const std::vector<std::string> args = vl_ntpclient_argv(vl::conf().tDateTime);
  set_state(VL_MODULE_STATE_STARTING);
  if (args.empty()) {
    // No server to ask: the run fails at once, without a program.
    NTP_LOG(fn, "Invalid IP addr type <%d>", vl::conf().tDateTime[TYPE_AT]);
    run_failed();
    finish_run();
    return;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  vl_module_arm_timer(&ntp().tTimer, TIMER_GUARD, GUARD_S);
  const VL_PROGRAM_TYPE p = {fn, TAG, argv.data(), CE_VL_EV_NTP_STARTED, CE_VL_EV_NTP_ENDED, 0, nullptr};
  vl_program_start(&ntp().tRun, &p);
}

void handle_ce_vl_common(const char *function) {
  switch (event()) {
    case CE_VL_EV_NTP_STARTED:
      vl_program_started(&ntp().tRun, TAG, function);
      return;
    case CE_VL_EV_NTP_ENDED: {
      int status = 0;
      if (!vl_program_ended(&ntp().tRun, &status, TAG, function)) return;
      vl_module_stop_timer(&ntp().tTimer);
      if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) run_failed();
      finish_run();
      return;
    }
    default:
      NTP_LOG(function, "ignore Event %d (MSG_CE_VL_COMMON)", event());
  }
}

// Event 9 in STARTING and ACTIVATED.
void deactivate() {
  if (!program_running(&ntp().tRun)) {
    vl_module_stop_timer(&ntp().tTimer);
    vl_send_ce_vl_module(CE_VL_EV_MODULE_IDLE);
    set_state(VL_MODULE_STATE_IDLE);
    return;
  }
  vl_program_stop(&ntp().tRun);
  set_state(VL_MODULE_STATE_STOPPING);
}

bool is_rerun() { return type() == MSG_CE_VL_COMMON && event() == CE_VL_EV_MODULE_RERUN; }

void state_idle(uint32_t) {
  if ((type() == MSG_CC_COMMON && event() == CC_EV_ACTIVATED) || is_rerun()) {
    start();
    return;
  }
  NTP_LOG("vl_module_ntp_state_idle", "rcvd disallowed event message <%d>", event());
}

void state_starting(uint32_t) {
  static const char *const fn = "vl_module_ntp_state_starting";
  switch (type()) {
    case MSG_CE_VL_COMMON:
      handle_ce_vl_common(fn);
      return;
    case MSG_EXPIRY:
      if (!vl_module_own_expiry(&ntp().tTimer)) return;
      ntp().tTimer = {};
      NTP_LOG(fn, "ntpclient did not end within %u s: stopped", GUARD_S);
      vl_program_stop(&ntp().tRun);
      return;
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) {
        deactivate();
      } else {
        NTP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event());
      }
      return;
    default:
      NTP_LOG(fn, "rcvd disallowed event message <%d>", event());
  }
}

void state_activated(uint32_t) {
  static const char *const fn = "vl_module_ntp_state_activated";
  if (type() == MSG_CC_COMMON && event() == CC_EV_DEACTIVATE) {
    deactivate();
  } else if (is_rerun()) {
    start();
  } else {
    NTP_LOG(fn, "rcvd disallowed event message <%d>", event());
  }
}

void state_stopping(uint32_t) {
  static const char *const fn = "vl_module_ntp_state_stopping";
  if (type() == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(fn);
    return;
  }
  if (type() == MSG_EXPIRY) return;  // the guard: the program is being stopped already
  NTP_LOG(fn, "rcvd disallowed event message <%d>", event());
}

const ADT_SM_STATE_FUNC_TYPE kStates[VL_MODULE_NOF_STATES] = {state_idle, state_activated, state_starting,
                                                               state_stopping};

}  // namespace

void reg_vl_module_ntp_sm() { vl_module_register(kStates, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_ntp_timer() { return &g_ntp[vl_id()].tTimer; }

std::vector<std::string> vl_ntpclient_argv(const uint8_t *dt) {
  char host[HOST_ARG_MAX + 1];
  switch (dt[TYPE_AT]) {
    case 0:
      snprintf(host, sizeof host, "-h%u.%u.%u.%u", dt[IPV4_AT + 3], dt[IPV4_AT + 2], dt[IPV4_AT + 1], dt[IPV4_AT]);
      break;
    case 1: {
      const uint8_t *a = &dt[IPV6_AT];
      snprintf(host, sizeof host, "-h%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", (a[0] << 8) | a[1], (a[2] << 8) | a[3],
               (a[4] << 8) | a[5], (a[6] << 8) | a[7], (a[8] << 8) | a[9], (a[10] << 8) | a[11], (a[12] << 8) | a[13],
               (a[14] << 8) | a[15]);
      break;
    }
    case 2: {
      // The name up to its end or to a control character.
      std::size_t n = 0;
      const auto *name = reinterpret_cast<const char *>(&dt[NAME_AT]);
      while (n < NAME_SIZE && static_cast<unsigned char>(name[n]) >= ' ' && name[n] != 0x7F) ++n;
      snprintf(host, sizeof host, "-h%.*s", static_cast<int>(n), name);
      break;
    }
    default:
      return {};
  }
  return {"ntpclient", "-c1", "-i5", host, ""};
}
