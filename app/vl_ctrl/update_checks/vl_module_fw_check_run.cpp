// The run the four update checks share (vl_module_fw_check.h): guard timer, control process, the
// program events and the states around them.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/update_checks/vl_module_fw_check.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// Set in abId[1] to mark a started guard; stop_guard reads a zero there as no guard, so this value
// must stay nonzero.
constexpr uint8_t TIMER_GUARD = 1;
// Only a first start (again false) arms the guard, so one window of this many seconds covers the
// first run and every retry. On expiry in STARTING the program is stopped and fpExpired runs.
constexpr uint32_t GUARD_SECONDS = 5;
// Offsets into the whole received message, header included: a found flag byte, then the entry text
// up to the end of the body.
constexpr std::size_t ENTRY_FOUND_AT = 16, ENTRY_TEXT_AT = 17;
constexpr uint16_t LOG_FLAGS = ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR;

// One run record per VL for each of four rows, chosen by vl_update_run.
VL_UPDATE_RUN_TYPE g_run[4][NOF_VIRTUAL_LINES];

uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

// Stops the guard only when one was started, since a zero abId[1] means no guard. It then zeroes
// the whole handle, so a second call does nothing and a later MSG_EXPIRY no longer matches the
// stored handle in STARTING.
void stop_guard(VL_UPDATE_RUN_TYPE &r) {
  if (r.tTimer.abId[1] != 0) {
    stop_timer(&r.tTimer);
    r.tTimer = {};
  }
}

// Deletes the login file written by vl_update_check_start, if a path is held, and forgets the
// path, so repeated calls do nothing more.
void remove_login(VL_UPDATE_RUN_TYPE &r) {
  if (!r.login.empty()) unlink(r.login.c_str());
  r.login.clear();
}

// MSG_CC_COMMON 9 in STARTING and ACTIVATED.
void deactivate(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m) {
  // With no program running, the module reports IDLE and goes there at once. Otherwise the program
  // is stopped, and IDLE follows only when its CE_VL_EV_LISTING_ENDED reaches ftp_event in
  // STOPPING.
  VL_UPDATE_RUN_TYPE &r = vl_update_run(ctx, m.bSlot);
  if (!program_running(&r.tRun)) {
    stop_guard(r);
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    vl_module_set_state(ctx, m.bSlot, VL_MODULE_STATE_IDLE);
    return;
  }
  vl_program_stop(&r.tRun);
  vl_module_set_state(ctx, m.bSlot, VL_MODULE_STATE_STOPPING);
}

// The program events in STARTING and STOPPING.
void ftp_event(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function) {
  VL_UPDATE_RUN_TYPE &r = vl_update_run(ctx, m.bSlot);
  switch (event(ctx)) {
    case CE_VL_EV_LISTING_STARTED:
      vl_program_started(ctx, &r.tRun, m.pcTag, function);
      return;
    case CE_VL_EV_LISTING_ENDED: {
      int status = 0;
      // When vl_program_ended does not take the end, nothing else happens: the guard, the login
      // file and the module state are left as they are.
      if (!vl_program_ended(ctx, &r.tRun, &status, m.pcTag, function)) return;
      stop_guard(r);
      remove_login(r);
      // The same end event is handled by state. In STARTING it is a finished check, and fpEnded
      // gets the exit status. In STOPPING it is the end of a stop, which only settles the module
      // in IDLE.
      if (vl_module_state(ctx, m.bSlot) == VL_MODULE_STATE_STARTING) {
        m.fpEnded(ctx, status);
      } else {
        vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
        vl_module_set_state(ctx, m.bSlot, VL_MODULE_STATE_IDLE);
      }
      return;
    }
    case CE_VL_EV_LISTING_ENTRY:
      // fpEntry is optional; a check without one drops its listing lines.
      if (m.fpEntry != nullptr) m.fpEntry(ctx);
      return;
    case CE_VL_EV_LISTING_BEGIN:
    case CE_VL_EV_LISTING_END:
      return;
    default:
      vl_update_check_log(m, __LINE__, function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
  }
}

// Every MSG_CE_VL_COMMON that reaches a running check is one of its program's (others are logged).
bool is_ftp_event(VL_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_VL_COMMON; }

}  // namespace

VL_UPDATE_RUN_TYPE &vl_update_run(VL_CTX_TYPE &ctx, uint8_t slot) {
  // For example, VL_SLOT_INFO_UPDATE_CHECK gives row 2. Every slot other than the three named ones
  // uses row 3.
  const int i = slot == VL_SLOT_FW_UPDATE_CHECK ? 0 : slot == VL_SLOT_CONFIG_UPDATE_CHECK ? 1
                : slot == VL_SLOT_INFO_UPDATE_CHECK                                        ? 2
                                                                                           : 3;
  return g_run[i][vl_id(ctx)];
}

UPDATE_CHECK_DEVICE vl_update_device() {
  const DEVICE_CONFIG_TYPE &d = vl::conf().tDeviceConfig;
  UPDATE_CHECK_DEVICE u{};
  u.bModel = d.bModelId;
  // The serial number is narrowed to a signed 32-bit value.
  u.iSerial = static_cast<int32_t>(d.dwSerialNumber.get());
  memcpy(u.abVersion, d.abFwVersion, 3);
  u.bLetter = d.bVariantIndex;
  u.cVariant = static_cast<char>(d.bVariantChar);
  u.cEdition = static_cast<char>(d.bEditionChar);
  return u;
}

const uint8_t *vl_update_server_record(uint8_t index) {
  auto &servers = vl::conf().a1tCloudServer;
  // An index past the configured server records yields nullptr, which every caller here treats as
  // having no server.
  return index < sizeof servers / sizeof servers[0] ? servers[index] : nullptr;
}

std::string vl_update_folder() { return update_check_private_folder(); }

bool vl_update_listing_command(VL_CTX_TYPE &ctx, uint8_t server,
                               std::string (*pattern)(const std::string &path, const UPDATE_CHECK_DEVICE &d),
                               const char *prefix, const char *kind, const std::string &login,
                               std::vector<std::string> *argv, std::vector<std::string> *env) {
  const UPDATE_CHECK_DEVICE d = vl_update_device();
  const uint8_t *rec = vl_update_server_record(server);
  if (rec == nullptr) return false;
  // The record's text from its second byte is parsed into a listing path and URL; its first byte
  // is not read here.
  const UPDATE_CHECK_LISTING_TARGET t = update_check_listing_target(reinterpret_cast<const char *>(&rec[1]));
  *argv = {"ncftpls", "-l", "-i", pattern(t.path, d), "-b", prefix, "-f", login, t.url};
  *env = {"NCFTPLS_TYPE=0", "NCFTPLS_VLNO=" + std::to_string(vl_id(ctx)),
          "NCFTPLS_CLNT=" + update_check_client_text(kind, d)};
  // Fails only when the server record is missing. The listing pattern is built from the target
  // path and the device, the login file is passed after -f, and the URL comes last.
  return true;
}

const char *vl_update_entry(VL_CTX_TYPE &ctx, bool *found, std::size_t *size) {
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  const std::size_t end = LX_MSG_HEADER_SIZE + msg_body_length(ctx.ptRecMsg);
  *found = b[ENTRY_FOUND_AT] != 0;
  *size = end > ENTRY_TEXT_AT ? end - ENTRY_TEXT_AT : 0;
  return reinterpret_cast<const char *>(&b[ENTRY_TEXT_AT]);
}

void vl_update_check_log(const VL_UPDATE_CHECK_TYPE &m, int line, const char *function, const char *format, ...) {
  char text[400];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts longer text to 399 characters plus the terminator.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(LOG_FLAGS, SEV_PRINT, "VL[%s]  %4u %s: " LOG_COL(60) "%s", m.pcTag, static_cast<unsigned>(line), function,
               text);
}

void vl_update_check_start(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, bool again) {
  VL_UPDATE_RUN_TYPE &r = vl_update_run(ctx, m.bSlot);
  char function[96];
  snprintf(function, sizeof function, "vl_module_%s_start_ctrl_process", m.pcStem);
  // STARTING is set before any failure path, so fpEnded below is called from the same state as
  // after a real run.
  vl_module_set_state(ctx, m.bSlot, VL_MODULE_STATE_STARTING);
  if (!again) {
    stop_guard(r);
    r.tTimer.abId[1] = TIMER_GUARD;
    r.tTimer.abId[2] = vl_id(ctx);
    start_timer(&r.tTimer, GUARD_SECONDS);
  }
  // On a retry, the previous run's login file is deleted before a new one is written.
  remove_login(r);
  std::vector<std::string> argv, env;
  const std::string folder = vl_update_folder();
  const uint8_t *server = vl_update_server_record(m.fpServer());
  // Each step runs only if the ones before it succeeded: folder, server record, account, login
  // file, then the check's fpCommand.
  bool ok = !folder.empty() && server != nullptr;
  std::string user, password;
  if (ok) ok = update_check_account(server, vl_update_device(), m.boDerivedAccount, &user, &password);
  if (ok) {
    const UPDATE_CHECK_DOWNLOAD_TARGET target = update_check_download_target(reinterpret_cast<const char *>(&server[1]));
    r.login = update_check_write_login_file(folder, target.host, user, password);
    ok = !r.login.empty() && m.fpCommand(ctx, r.login, &argv, &env);
  }
  // On any failure, fpEnded gets UPDATE_CHECK_NOT_RUN in place of an exit status, after the guard
  // and the login file are cleared.
  if (!ok) {
    vl_update_check_log(m, __LINE__, function, "no program can be run for the check");
    stop_guard(r);
    remove_login(r);
    m.fpEnded(ctx, UPDATE_CHECK_NOT_RUN);
    return;
  }
  // These pointer arrays point into the strings in argv and env, which stay alive until
  // vl_program_start returns. Each array ends with nullptr, as exec-style argument lists need.
  std::vector<const char *> args, vars;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  for (const std::string &e : env) vars.push_back(e.c_str());
  vars.push_back(nullptr);
  // The buffer is reused: the log name above becomes the control process name handed in p.
  snprintf(function, sizeof function, "vl_module_%s_ctrl_process", m.pcStem);
  // The started and ended events named here come back later as MSG_CE_VL_COMMON, which reaches
  // ftp_event.
  const VL_PROGRAM_TYPE p = {function, m.pcTag, args.data(), CE_VL_EV_LISTING_STARTED, CE_VL_EV_LISTING_ENDED, 0,
                             nullptr, vars.data()};
  vl_program_start(ctx, &r.tRun, &p);
}

void vl_update_check_activated(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m) {
  vl_module_set_state(ctx, m.bSlot, VL_MODULE_STATE_ACTIVATED);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
}

void vl_update_check_state_idle(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function,
                                void (*start)(VL_CTX_TYPE &ctx)) {
  // Only an activation or a rerun request leaves IDLE; a MSG_CE_VL_COMMON with any other event is
  // logged as ignored, and every other type as disallowed.
  if ((type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) ||
      (type(ctx) == MSG_CE_VL_COMMON && event(ctx) == CE_VL_EV_MODULE_RERUN)) {
    start(ctx);
    return;
  }
  if (type(ctx) == MSG_CE_VL_COMMON) {
    vl_update_check_log(m, __LINE__, function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
    return;
  }
  vl_update_check_log(m, __LINE__, function, "rcvd disallowed event message <%d>", type(ctx));
}

void vl_update_check_state_activated(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function,
                                     void (*start)(VL_CTX_TYPE &ctx)) {
  if (type(ctx) == MSG_CC_COMMON) {
    if (event(ctx) == CC_EV_DEACTIVATE) {
      deactivate(ctx, m);
    } else {
      vl_update_check_log(m, __LINE__, function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
    }
    return;
  }
  if (type(ctx) == MSG_CE_VL_COMMON) {
    // A rerun from ACTIVATED starts a fresh run, guard included.
    if (event(ctx) == CE_VL_EV_MODULE_RERUN) {
      start(ctx);
    } else {
      vl_update_check_log(m, __LINE__, function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
    }
    return;
  }
  vl_update_check_log(m, __LINE__, function, "rcvd disallowed event message <%d>", type(ctx));
}

void vl_update_check_state_starting(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function) {
  VL_UPDATE_RUN_TYPE &r = vl_update_run(ctx, m.bSlot);
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        deactivate(ctx, m);
      } else {
        vl_update_check_log(m, __LINE__, function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
      }
      return;
    case MSG_CC_CONFIGURATION_SET:
      // A configuration acknowledgement ends STARTING only when no program is running.
      if (program_running(&r.tRun)) {
        vl_update_check_log(m, __LINE__, function, "acknowledgement while the program runs, ignored");
        return;
      }
      vl_update_check_activated(ctx, m);
      return;
    case MSG_EXPIRY:
      // The expiry's payload is compared with the whole stored handle, so an expiry for another
      // timer, or one after stop_guard cleared the handle, returns here.
      if (memcmp(&msg_bytes(ctx.ptRecMsg)[LX_MSG_HEADER_SIZE], &r.tTimer, TIMER_HANDLE_SIZE) != 0) return;
      // The handle is cleared first, so a later stop_guard does not stop a timer that has already
      // expired.
      r.tTimer = {};
      vl_program_stop(&r.tRun);
      m.fpExpired(ctx);
      return;
    default:
      if (is_ftp_event(ctx)) {
        ftp_event(ctx, m, function);
        return;
      }
      vl_update_check_log(m, __LINE__, function, "rcvd disallowed event message <%d>", type(ctx));
  }
}

// STOPPING waits only for the program's events; everything else is logged.
void vl_update_check_state_stopping(VL_CTX_TYPE &ctx, const VL_UPDATE_CHECK_TYPE &m, const char *function) {
  if (is_ftp_event(ctx)) {
    ftp_event(ctx, m, function);
    return;
  }
  vl_update_check_log(m, __LINE__, function, "rcvd disallowed event message <%d>", type(ctx));
}
