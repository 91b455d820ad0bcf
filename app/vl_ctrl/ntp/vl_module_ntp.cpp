// Slot 6, NTP: when its VL comes up, ntpclient asks the time server of the date-and-time settings
// once, guarded for 5 seconds. The module is active once the program ended, whatever its result;
// a run that failed gives up the process-wide NTP owner flag, so that a later VL may take NTP.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

namespace {

// Only one timer is used, so its id is always 1. The guard allows 5 seconds between starting
// ntpclient and its reported end.
constexpr uint8_t TIMER_GUARD = 1;
constexpr uint32_t GUARD_S = 5;
constexpr const char *TAG = "NTP";
// DATE_TIME_CONFIGURATION_ID.
constexpr std::size_t TYPE_AT = 10, IPV4_AT = 11, IPV6_AT = 15, NAME_AT = 31, NAME_SIZE = 50;
// The host argument has room for 59 characters plus the terminator. The longest IPv6 form is "-h"
// plus 39 characters, 41 in all. A full 50-byte name gives "-h" plus 50, 52 in all. Both fit.
constexpr std::size_t HOST_ARG_MAX = 59;

// Kept per VL in g_ntp and indexed by vl_id. One timer and one program record, so a VL runs at
// most one ntpclient at a time.
struct NTP_DATA {
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;
};
NTP_DATA g_ntp[NOF_VIRTUAL_LINES];

NTP_DATA &ntp(VL_CTX_TYPE &ctx) { return g_ntp[vl_id(ctx)]; }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

#define NTP_LOG(function, fmt, ...)                                                                             \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[NTP]  %4u %s: " LOG_COL(40) fmt, __LINE__, (function), \
               ##__VA_ARGS__)

void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_NTP, s); }

// A run that counts as failed: NTP is free for another VL.
void run_failed() { vl::tVlCtrl.bNtpOwner = 0; }

// Ends a run, with or without a program. In STARTING the module becomes active. In any other state
// (STOPPING, after a deactivation during the run) it goes idle. Either way the control process is
// told.
void finish_run(VL_CTX_TYPE &ctx) {
  if (vl_module_state(ctx, VL_SLOT_NTP) == VL_MODULE_STATE_STARTING) {
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
    set_state(ctx, VL_MODULE_STATE_ACTIVATED);
  } else {
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    set_state(ctx, VL_MODULE_STATE_IDLE);
  }
}

// Used both for the first activation and for a rerun from ACTIVATED.
void start(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_ntp_start_ntpclient_ctrl_process";
  const std::vector<std::string> args = vl_ntpclient_argv(vl::conf().tDateTime);
  // The state is set before the arguments are checked. This way finish_run, on an unusable server
  // type, finds STARTING and still reports the module as activated.
  set_state(ctx, VL_MODULE_STATE_STARTING);
  if (args.empty()) {
    // No server to ask: the run fails at once, without a program.
    NTP_LOG(fn, "Invalid IP addr type <%d>", vl::conf().tDateTime[TYPE_AT]);
    run_failed();
    finish_run(ctx);
    return;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // The guard is armed before the program starts, so an expiry always finds a record that
  // vl_program_start has already filled.
  vl_module_arm_timer(ctx, &ntp(ctx).tTimer, TIMER_GUARD, GUARD_S);
  const VL_PROGRAM_TYPE p = {fn, TAG, argv.data(), CE_VL_EV_NTP_STARTED, CE_VL_EV_NTP_ENDED, 0, nullptr};
  vl_program_start(ctx, &ntp(ctx).tRun, &p);
}

void handle_ce_vl_common(VL_CTX_TYPE &ctx, const char *function) {
  switch (event(ctx)) {
    case CE_VL_EV_NTP_STARTED:
      vl_program_started(ctx, &ntp(ctx).tRun, TAG, function);
      return;
    case CE_VL_EV_NTP_ENDED: {
      int status = 0;
      // Only an end that vl_program_ended accepts stops the guard and finishes the run. Any other
      // end message is left at that.
      if (!vl_program_ended(ctx, &ntp(ctx).tRun, &status, TAG, function)) return;
      vl_module_stop_timer(&ntp(ctx).tTimer);
      // A run has failed if it was killed by a signal (also when the guard stopped it), did not
      // exit normally, or exited with a nonzero code. Only then is the NTP owner flag cleared.
      if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) run_failed();
      finish_run(ctx);
      return;
    }
    default:
      NTP_LOG(function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
  }
}

// Event 9 in STARTING and ACTIVATED.
void deactivate(VL_CTX_TYPE &ctx) {
  // With no program running, the guard is stopped here and the module goes idle at once. With a
  // program, it is stopped, and the end message in STOPPING takes the module to IDLE through
  // finish_run.
  if (!program_running(&ntp(ctx).tRun)) {
    vl_module_stop_timer(&ntp(ctx).tTimer);
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    set_state(ctx, VL_MODULE_STATE_IDLE);
    return;
  }
  vl_program_stop(&ntp(ctx).tRun);
  set_state(ctx, VL_MODULE_STATE_STOPPING);
}

bool is_rerun(VL_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_VL_COMMON && event(ctx) == CE_VL_EV_MODULE_RERUN; }

void state_idle(VL_CTX_TYPE &ctx) {
  // A rerun request is accepted in IDLE as well as an activation. Both start a fresh run.
  if ((type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) || is_rerun(ctx)) {
    start(ctx);
    return;
  }
  NTP_LOG("vl_module_ntp_state_idle", "rcvd disallowed event message <%d>", event(ctx));
}

void state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_ntp_state_starting";
  switch (type(ctx)) {
    case MSG_CE_VL_COMMON:
      handle_ce_vl_common(ctx, fn);
      return;
    case MSG_EXPIRY:
      // The guard is cleared and ntpclient stopped, but the state stays STARTING. The end message
      // that follows activates the module and, for a signalled end, gives up NTP ownership.
      if (!vl_module_own_expiry(ctx, &ntp(ctx).tTimer)) return;
      ntp(ctx).tTimer = {};
      NTP_LOG(fn, "ntpclient did not end within %u s: stopped", GUARD_S);
      vl_program_stop(&ntp(ctx).tRun);
      return;
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        deactivate(ctx);
      } else {
        NTP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
      }
      return;
    default:
      NTP_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
  }
}

void state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_ntp_state_activated";
  // In ACTIVATED no program runs and no timer is armed. So only a deactivation or a rerun is
  // expected here; everything else is logged.
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_DEACTIVATE) {
    deactivate(ctx);
  } else if (is_rerun(ctx)) {
    start(ctx);
  } else {
    NTP_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
  }
}

void state_stopping(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_ntp_state_stopping";
  if (type(ctx) == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(ctx, fn);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) return;  // the guard: the program is being stopped already
  NTP_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
}

const VL_MODULE_HANDLER_TYPE kStates[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(state_idle), VL_MODULE_HANDLER(state_activated), VL_MODULE_HANDLER(state_starting),
    VL_MODULE_HANDLER(state_stopping)};

}  // namespace

void reg_vl_module_ntp_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kStates, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_ntp_timer(VL_CTX_TYPE &ctx) { return &g_ntp[vl_id(ctx)].tTimer; }

// Builds the ntpclient arguments from the date-and-time record. An empty vector means the server
// type byte is not 0 (IPv4), 1 (IPv6) or 2 (name). start treats that as a failed run.
std::vector<std::string> vl_ntpclient_argv(const uint8_t *dt) {
  char host[HOST_ARG_MAX + 1];
  switch (dt[TYPE_AT]) {
    case 0:
      snprintf(host, sizeof host, "-h%u.%u.%u.%u", dt[IPV4_AT + 3], dt[IPV4_AT + 2], dt[IPV4_AT + 1], dt[IPV4_AT]);
      break;
    case 1: {
      const uint8_t *a = &dt[IPV6_AT];
      // Each pair of bytes forms one 16-bit group, high byte first, printed as four hex digits.
      // For example, bytes 0x20, 0x01 give "2001".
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
