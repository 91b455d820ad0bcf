// The pppd machine of a PPP instance: the options file, pppd under a ctrl process, its start and
// end, the stop, the exit evaluation, the account question to the menu.
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "common_lib/str_func.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ppp/source/ppp_files.h"
#include "networking/ppp/source/ppp_module.h"
#include "vl_ctrl/include/vl_func.h"

namespace {

// Body size and event number of the account question to the trace ctrl module, used by
// send_account_question.
inline constexpr uint16_t MC_IND_BODY = 126;
inline constexpr uint8_t MC_IND_EV_ACCOUNT = 8;

// The user data of the ctrl processes' reports: the VL id.
constexpr auto kVlIds = [] {
  // Each entry holds its own index, so &kVlIds[v] is a pointer that lives as long as the program
  // and points at v. start_pppd_ctrl_process passes it as user data, and report and line_of read
  // the VL id back from it.
  std::array<uint8_t, NOF_VIRTUAL_LINES> a{};
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) a[v] = v;
  return a;
}();

PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(const PPP_CTX_TYPE &ctx) { return ctx.msg(); }
uint16_t type(const PPP_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
void go(const PPP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptPppdSm, s); }
const ALL_CONF_TYPE *conf() { return &ppp_module()->tConfiguration; }
// Both consent bytes must be nonzero; {1, 0} counts as no consent.
bool consents(const uint8_t (&c)[2]) { return c[0] != 0 && c[1] != 0; }

// ---- the files ----

bool write_files(const PPP_CTX_TYPE &ctx) {
  PPP_INST_TYPE &i = inst(ctx);
  const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf(ctx);
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf(ctx);
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(conf());
  // With no profile, the copies below read from a zero-filled profile instead of through a null
  // pointer.
  static const PPP_PROFILE_TYPE kNoProfile{};
  if (prof == nullptr) prof = &kNoProfile;
  PPP_ACCOUNT_TYPE account{};
  // Cleared on every dial so an earlier provisioning dial does not carry over;
  // ppp_evaluate_pppd_exit reads it as boProvisioningAccount.
  i.boProvisioningInUse = 0;
  if (ppp_provisioning_mode(ctx) && !i.boRestart) {
    // Without the device's file the line dials with the profile's account only.
    i.boProvisioningInUse = ppp_provisioning_account_read(PPP_PROVISIONING_ACCOUNT_FILE, &account) ? 1 : 0;
  }
  if (!i.boProvisioningInUse) {
    // The user name is terminated at the last byte of acUser, which cuts a name that fills the
    // field.
    memcpy(account.acUser, prof->acUserName, sizeof prof->acUserName);
    account.acUser[sizeof account.acUser - 1] = '\0';
    memcpy(account.acPassword, prof->acPassword, sizeof prof->acPassword);
  }
  const char *user = account.acUser;
  const char *password = account.acPassword;
  // Kept for connection_record, which sends the user name in use with each connection record.
  memcpy(i.acUserInUse, account.acUser, sizeof i.acUserInUse);
  uint16_t mtu = PPP_MTU_FIXED;
  // The MTU is computed from a base of 1492 only when the MTU setting is not the 1500 one and an
  // access profile is selected; otherwise it stays PPP_MTU_FIXED.
  if (ppp_mtu_setting_read() != PPP_MTU_SETTING_1500 && ap != nullptr) {
    mtu = vl_func_calculate_mtu(1492, static_cast<uint8_t>(i.dwAccessId), rec, ap->abPhysConfig);
  }
  PPP_OPTIONS_INPUT_TYPE in{};
  in.boPppCtrl = ppp_module()->boIsPppCtrl != 0;
  in.bOwnId = ppp_module()->bOwnId;
  in.bVlId = static_cast<uint8_t>(i.dwVlId);
  in.boUsbModem = i.boUsbModem != 0;
  in.pcChatPath = i.acChat;
  in.boBridgeMode = bridge_mode_is_configured();
  in.boPppoa = i.boPppoa != 0;
  in.bVpi = rec->tAtm.bVpi;
  in.wVci = rec->tAtm.wVci.get();
  in.boVcEncaps = rec->tAtm.bEncapsulation != 0;
  // Without an access profile, the PPPoE timeout passed on is 0.
  in.wPppoeTimeout = ap != nullptr ? ap->tSettings.w18.get() : 0;
  in.pcLowerIfName = i.acLowerIfName;
  in.pcUser = user;
  in.pcPassword = password;
  in.wMtu = mtu;
  in.pcLogPath = i.acLog;
  in.boIpv4 = i.boIpv4Enabled != 0;
  in.boIpv6 = i.boIpv6Enabled != 0;
  in.bIpMode = rec->bIpVersion;
  std::string text;
  if (!ppp_options_text(in, &text)) {
    // Never the values themselves: one of them is the password.
    PPP_LOG(ppp_vl_text(ctx), "user name, password or interface name not usable in the pppd options, line not dialled");
    return false;
  }
  // File names are resolved through root_path. A failed write leaves the line undialled, the same
  // as unusable options.
  if (!ppp_write_private_file(root_path(i.acOptions).c_str(), text)) {
    PPP_LOG(ppp_vl_text(ctx), "cannot write %s", i.acOptions);
    return false;
  }
  // Only a USB modem line gets a chat script. The options are already written, so text is reused
  // for the script.
  if (i.boUsbModem) {
    const uint8_t k = rec->tMobileRadio.bMobileRadioProfileIndex;
    // The profile index comes from configuration, so it is checked against the array length before
    // use.
    if (k >= sizeof conf()->a1tApnProfile / sizeof conf()->a1tApnProfile[0]) {
      PPP_LOG(ppp_vl_text(ctx), "mobile profile <%u> does not exist, line not dialled", k);
      return false;
    }
    const MOBILE_PROFILE_TYPE &mp = conf()->a1tApnProfile[k];
    // One byte longer than the fields and zero-filled, so an APN or number that fills its field
    // still ends in a terminator.
    char apn[sizeof mp.acApn + 1] = {};
    char number[sizeof mp.acDialNumber + 1] = {};
    memcpy(apn, mp.acApn, sizeof mp.acApn);
    memcpy(number, mp.acDialNumber, sizeof mp.acDialNumber);
    if (!ppp_chat_text(apn, number, &text)) {
      PPP_LOG(ppp_vl_text(ctx), "APN or number not usable in the chat script, line not dialled");
      return false;
    }
    if (!ppp_write_private_file(root_path(i.acChat).c_str(), text)) {
      PPP_LOG(ppp_vl_text(ctx), "cannot write %s", i.acChat);
      return false;
    }
  }
  return true;
}

// ---- the ctrl process ----

void report(const void *user, uint8_t ev, int32_t pid, int32_t status) {
  const uint8_t own = ppp_module()->bOwnId;
  // Runs in the ctrl-process callbacks and turns a start or end into a MSG_CE_PPP_COMMON sent to
  // this module itself. The pppd machine therefore sees them as messages, in order with pppd's
  // other reports.
  LX_MSG_TYPE *m = create_msg(MSG_CE_PPP_COMMON, CE_PPP_COMMON_BODY);
  // Without a message the report is lost; nothing retries it.
  if (m == nullptr) return;
  m->tCtrl.bVlId = *static_cast<const uint8_t *>(user);
  m->tCtrl.eSender = own;
  m->tCtrl.eReceiver = own;
  m->abBody[0] = ev;
  if (ev == CE_PPP_EV_STARTED) {
    // Only the low 16 bits of the pid travel, high byte first. For example, pid 4660 (0x1234)
    // gives 12 34, which keep_pid reads back.
    m->abBody[1] = static_cast<uint8_t>(pid >> 8);
    m->abBody[2] = static_cast<uint8_t>(pid);
  } else {
    // The wait status goes high byte first into bytes 3..6, where ppp_evaluate_pppd_exit rebuilds
    // it.
    const auto s = static_cast<uint32_t>(status);
    m->abBody[3] = static_cast<uint8_t>(s >> 24);
    m->abBody[4] = static_cast<uint8_t>(s >> 16);
    m->abBody[5] = static_cast<uint8_t>(s >> 8);
    m->abBody[6] = static_cast<uint8_t>(s);
  }
  // On a failed send the message is still held here and is released.
  if (__snd_msg(own, &m, 1) < 0) release_msg(&m);
}

void pppd_started(void *user, int32_t pid) { report(user, CE_PPP_EV_STARTED, pid, 0); }
void pppd_ended(void *user, int32_t pid, int32_t status) { report(user, CE_PPP_EV_ENDED, pid, status); }

// The line of a ctrl process's callback: its user pointer is the line's entry of kVlIds.
PPP_CTX_TYPE line_of(void *user) {
  PPP_CTX_TYPE ctx;
  // Only ptInst is set; the callbacks that use this read no message.
  ctx.ptInst = &ppp_module()->a1tInst[*static_cast<const uint8_t *>(user)];
  return ctx;
}

void pptp_before_exec(void *user) {
  const PPP_CTX_TYPE ctx = line_of(user);
  uint8_t d[4];
  // The four stored bytes of tGateway2 go to the menu trace as the tunnel server before pptp is
  // executed.
  memcpy(d, inst(ctx).tIpInfo.tGateway2.abAddr, 4);
  ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_TUNNEL_SERVER, d, sizeof d);
}

void start_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const PPP_CTX_TYPE ctx = line_of(user);
  // Indexed by where, so where must be 0, 1 or 2.
  static const uint8_t origin[] = {14, 15, 17};
  __send_mc_system_error(0, origin[where], 0, static_cast<uint8_t>(inst(ctx).dwVlId), "source/ppp_module_pppd",
                         __LINE__, "");
  const char *what = where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork";
  // The function name tells the stage: the ctrl fork, the program fork, or the exec, which is
  // named after pppd or pptp by the module kind.
  const char *fn = where == CTRL_FAIL_FORK_CTRL   ? "start_pppd_ctrl_process"
                   : where == CTRL_FAIL_FORK_PROGRAM ? "pppd_ctrl_process"
                   : ppp_module()->boIsPppCtrl       ? "start_pppd_process"
                                                     : "start_pptp_process";
  error_report(7, 3, "PPP %s(): %s", fn, what);
}

void start_pppd_ctrl_process(const PPP_CTX_TYPE &ctx) {
  PPP_INST_TYPE &i = inst(ctx);
  const std::string options = root_path(i.acOptions);
  char server[16] = {};
  char own[4] = {};
  char vl[4] = {};
  // own and vl take up to three digits plus the terminator; bOwnId, being a byte, always fits.
  snprintf(own, sizeof own, "%u", ppp_module()->bOwnId);
  snprintf(vl, sizeof vl, "%u", static_cast<unsigned>(i.dwVlId));
  ip_addr_numb_to_str(server, &i.tIpInfo.tGateway2);
  // A pppd module runs pppd on the options file; otherwise pptp runs to the gateway with this
  // module's id and the line's id. The argv arrays and the strings they point at live only for
  // this call.
  const char *pppd[] = {"pppd", "file", options.c_str(), nullptr};
  const char *pptp[] = {"pptp", server, "--procid", own, "--vlid", vl, "file", options.c_str(), nullptr};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "start_pppd_ctrl_process";
  c.ppcArgv = ppp_module()->boIsPppCtrl ? pppd : pptp;
  // pvUser is not const, but the callbacks only read the byte it points at.
  c.pvUser = const_cast<uint8_t *>(&kVlIds[i.dwVlId]);
  c.fpStarted = pppd_started;
  c.fpEnded = pppd_ended;
  // Only pptp gets the hook that traces the tunnel server before the exec.
  c.fpBeforeExec = ppp_module()->boIsPppCtrl ? nullptr : pptp_before_exec;
  c.fpFailed = start_failed;
  c.iCpu = -1;
  program_start(&i.tPppd, &c);
}

// ---- procedures ----

void start_procedure(const PPP_CTX_TYPE &ctx) {
  if (!write_files(ctx)) {
    // The line cannot be dialled: it ends as a pppd that never came.
    inst(ctx).boPppdExited = 0;
    return go(ctx, PPP_PPPD_STATE_DEACT_AWAITING);
  }
  start_pppd_ctrl_process(ctx);
  // The start timer bounds the wait for the started report. Its expiry in STARTING sets
  // boPppdTimeout and leaves for DEACT_AWAITING.
  start_ppp_ctrl_timer(ctx, &inst(ctx).tPppdTimer, PPP_TIMER_PPPD_START, PPP_PPPD_TIMER_S);
  go(ctx, PPP_PPPD_STATE_STARTING);
}

void stop_procedure(const PPP_CTX_TYPE &ctx) {
  PPP_INST_TYPE &i = inst(ctx);
  // Without both stop consents the machine waits in STOPPING_AWAITING, which runs this procedure
  // again on each MSG_CE_IPV6_COMMON.
  if (!consents(i.aboStopConsent)) return go(ctx, PPP_PPPD_STATE_STOPPING_AWAITING);
  // With a reported pid, pppd is signalled: SIGKILL while a PADI is pending, SIGTERM otherwise.
  // The stop timer then bounds the wait for its end report.
  if (program_reported(&i.tPppd)) {
    program_signal(&i.tPppd, i.boPadiPending ? SIGKILL : SIGTERM);
    start_ppp_ctrl_timer(ctx, &i.tPppdTimer, PPP_TIMER_PPPD_STOP, PPP_PPPD_TIMER_S);
    return go(ctx, PPP_PPPD_STATE_STOPPING);
  }
  // The program is running but not yet reported, so nothing can be signalled and STOPPING waits.
  // Its started report calls this procedure again, which then signals.
  if (program_running(&i.tPppd)) {
    start_ppp_ctrl_timer(ctx, &i.tPppdTimer, PPP_TIMER_PPPD_STOP, PPP_PPPD_TIMER_S);
    return go(ctx, PPP_PPPD_STATE_STOPPING);
  }
  // Nothing runs: any leftover timer is stopped and the machine is idle at once.
  stop_ppp_ctrl_timer(&i.tPppdTimer);
  go(ctx, PPP_PPPD_STATE_IDLE);
}

// The pid of a started report, when it is the ctrl process's child.
void keep_pid(const PPP_CTX_TYPE &ctx) {
  // Rebuilds the 16 bits that report put in body bytes 1 and 2.
  const pid_t pid = static_cast<pid_t>((msg(ctx)->abBody[1] << 8) | msg(ctx)->abBody[2]);
  // A mismatch is only logged; the caller's state change goes ahead.
  if (!program_started(&inst(ctx).tPppd, pid)) {
    PPP_LOG(ppp_vl_text(ctx), "started report for pid <%d>, which is not the program of the ctrl process, dropped",
            static_cast<int>(pid));
  }
}

bool auth_refused_in_log(const PPP_CTX_TYPE &ctx) {
  const std::string log = root_path(inst(ctx).acLog);
  // Any one of the three texts counts as a refused authentication, but only a result of 1 from
  // string_in_text_file counts as found.
  for (const char *t : {"AuthNak", "CHAP Failure", "peer refused to authenticate"}) {
    if (string_in_text_file(log.c_str(), t) == 1) return true;
  }
  return false;
}

void send_dial_result(const PPP_CTX_TYPE &ctx, uint8_t r) {
  uint8_t d[2];
  ppp_dial_result_bytes(r, d);
  ppp_send_vl_menu_msg(ctx, MSG_MC_COMMON_VL, PPP_MC_COMMON_VL_BODY, PPP_MC_VL_EV_DIAL_RESULT, d, sizeof d);
}

void send_tr069(const PPP_CTX_TYPE &ctx, uint8_t ev, const uint8_t (&d)[PPP_MC_VL_TR069_IND_BODY - 1]) {
  ppp_send_vl_menu_msg(ctx, MSG_MC_VL_TR069_IND, PPP_MC_VL_TR069_IND_BODY, ev, d, sizeof d);
}

// The end of pppd to the menu, and on a line with the provisioning account what became of it.
void report_dial_result(const PPP_CTX_TYPE &ctx) {
  PPP_INST_TYPE &i = inst(ctx);
  const bool provisioning = ppp_provisioning_mode(ctx);
  // The end record: whether pppd exited normally, then the mapped result.
  const uint8_t end[2] = {i.boPppdExited, i.bPppdResult};
  // Outside provisioning, or on the first dial with the provisioning account, only the end record
  // goes out here.
  if (!provisioning || !i.boRestart) {
    ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_END, end, sizeof end);
  } else if (i.bPppdResult == 0 || i.bPppdResult == 5) {
    i.bPppdResult = 0;
    send_dial_result(ctx, 0);
  } else {
    ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_END, end, sizeof end);
    send_dial_result(ctx, i.bPppdResult);
  }
  // Example: a provisioning redial with result 5 ends here with dial result 0. A first
  // provisioning dial with result 3 sends the end record, the internet-access indication, status,
  // an empty result and dial result 3.
  if (!provisioning || i.bPppdResult == 0 || i.bPppdResult == 5) return;
  // The internet access could not be checked on this line.
  uint8_t d[PPP_MC_VL_TR069_IND_BODY - 1] = {};
  const char *url = ppp_vl_conf(ctx)->tServices.acCheckUrl;
  // The check URL is copied without a terminator, bounded by its field; the rest of d stays zero.
  memcpy(d, url, strnlen(url, sizeof ppp_vl_conf(ctx)->tServices.acCheckUrl));
  // These two fixed bytes need a TR-069 body longer than 242 bytes.
  d[240] = 11;
  d[241] = 2;
  send_tr069(ctx, PPP_TR069_EV_INTERNET_ACCESS, d);
  // A redial stops after the internet-access indication, since it already sent its dial result
  // above.
  if (i.boRestart) return;
  uint8_t status[PPP_MC_VL_TR069_IND_BODY - 1] = {0, 2};
  send_tr069(ctx, PPP_TR069_EV_STATUS, status);
  const uint8_t none[PPP_MC_VL_TR069_IND_BODY - 1] = {};
  send_tr069(ctx, PPP_TR069_EV_RESULT, none);
  send_dial_result(ctx, i.bPppdResult);
}

void ppp_evaluate_pppd_exit(const PPP_CTX_TYPE &ctx) {
  PPP_INST_TYPE &i = inst(ctx);
  // Rebuilds the wait status that report stored high byte first in body bytes 3..6.
  const uint32_t status = (static_cast<uint32_t>(msg(ctx)->abBody[3]) << 24) |
                          (static_cast<uint32_t>(msg(ctx)->abBody[4]) << 16) |
                          (static_cast<uint32_t>(msg(ctx)->abBody[5]) << 8) | msg(ctx)->abBody[6];
  // Low seven bits of zero is the POSIX encoding of a normal exit. After a death by signal,
  // bPppdResult keeps its previous value and only boPppdExited tells the difference.
  i.boPppdExited = (status & 0x7f) == 0 ? 1 : 0;
  if (i.boPppdExited) {
    PPP_EXIT_FACTS_TYPE f{};
    f.boIpWasUp = i.boIpv4WasUp || i.boIpv6WasUp;
    // The exit code is bits 8..15; for example, status 0x1300 gives a normal exit with code 19.
    const uint8_t code = static_cast<uint8_t>((status >> 8) & 0xff);
    // The log is read only for codes 16 and 19, and only when no IP family was up. This read must
    // come before ppp_move_log below moves the log away.
    f.boAuthRefusedInLog = (code == 16 || code == 19) && !f.boIpWasUp && auth_refused_in_log(ctx);
    f.boProvisioningAccount = i.boProvisioningInUse != 0;
    f.boPadoTimeout = i.boPadoTimeout != 0;
    f.boPadsTimeout = i.boPadsTimeout != 0;
    i.bPppdResult = ppp_map_exit_result(code, f);
    const uint8_t r = i.bPppdResult;
    // The failure detail is set for results 0, 2 and 19 only.
    if (r == 0 || r == 2 || r == 19) i.tFailure.bDetail1 = 1;
  }
  report_dial_result(ctx);
  // The log moves to acLogLast after the result is reported; a missing log is only logged.
  if (!ppp_move_log(root_path(i.acLog).c_str(), root_path(i.acLogLast).c_str())) {
    PPP_LOG(ppp_vl_text(ctx), "no pppd log to keep as %s", i.acLogLast);
  }
  // Both files are removed in any case. The chat file is written only for a USB modem, so on other
  // lines its remove just fails.
  remove(root_path(i.acOptions).c_str());
  remove(root_path(i.acChat).c_str());
  // The end report names no pid: it is the end of what the ctrl process ran.
  program_ended_without_pid(&i.tPppd);
}

// ---- the account question ----

bool account_wanted(const PPP_CTX_TYPE &ctx) {
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf(ctx);
  // Either the line or its profile can ask; a missing profile asks nothing.
  return ppp_vl_conf(ctx)->tAccount.bAskPppAccount != 0 || (prof != nullptr && prof->bAskAccount != 0);
}

void send_account_question(uint8_t vl) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_IND, MC_IND_BODY);
  if (m == nullptr) return;
  // Addressed to the trace ctrl module, with the line as the instance.
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = vl;
  m->tCtrl.eSender = ppp_module()->bOwnId;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
  m->abBody[0] = MC_IND_EV_ACCOUNT;
  // On a failed send the message is released here.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void ask_account(const PPP_CTX_TYPE &ctx) {
  PPP_MODULE_TYPE *p = ppp_module();
  const uint8_t vl = static_cast<uint8_t>(inst(ctx).dwVlId);
  // Only one account question is outstanding at a time. Others are queued by VL id, and
  // ppp_account_answered sends one per answer.
  if (p->boAccountQueryOutstanding) {
    adt_ddllist_push(&p->ptHeldAccountQueries, &vl, sizeof vl);
  } else {
    p->boAccountQueryOutstanding = 1;
    send_account_question(vl);
  }
  // The state moves whether the question went out or was queued.
  go(ctx, PPP_PPPD_STATE_ACCOUNT_SET_AWAITING);
}

// ---- the states ----

bool is_cc(const PPP_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && ppp_event(ctx) == ev; }
bool is_ce_ppp(const PPP_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_PPP_COMMON; }

void log_unexpected(const PPP_CTX_TYPE &ctx, const char *fn) {
  switch (type(ctx)) {
    case MSG_CC_COMMON: return PPP_LOG(fn, "rcvd not expected CC event <%d>", ppp_event(ctx));
    case MSG_CC_CONF: return PPP_LOG(fn, "rcvd not expected CC_CONF event <%d>", ppp_event(ctx));
    // The timer's id sits in byte 1 of the expiry body.
    case MSG_EXPIRY: return PPP_LOG(fn, "rcvd not expected timer <%d>", msg(ctx)->abBody[1]);
    default: return PPP_LOG(fn, "rcvd not expected message <%d>", type(ctx));
  }
}

void ppp_pppd_inst_state_idle(const PPP_CTX_TYPE &ctx) {
  if (is_cc(ctx, CC_EV_ACTIVATED)) {
    // The first dial with the provisioning account asks for no account.
    if (account_wanted(ctx) && !(ppp_provisioning_mode(ctx) && !inst(ctx).boRestart)) return ask_account(ctx);
    // Starts now when both start consents are given; otherwise it waits in START_AWAITING.
    if (consents(inst(ctx).aboStartConsent)) return start_procedure(ctx);
    return go(ctx, PPP_PPPD_STATE_START_AWAITING);
  }
  // A deactivation in idle and any IPv6 message need no action.
  if (is_cc(ctx, CC_EV_DEACTIVATE) || type(ctx) == MSG_CE_IPV6_COMMON) return;
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_start_awaiting(const PPP_CTX_TYPE &ctx) {
  // Each MSG_CE_IPV6_COMMON rechecks the start consents, and the line starts as soon as both are
  // given.
  if (type(ctx) == MSG_CE_IPV6_COMMON) {
    if (consents(inst(ctx).aboStartConsent)) start_procedure(ctx);
    return;
  }
  // A deactivation while waiting for consent goes through the full stop procedure, consents
  // included.
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return stop_procedure(ctx);
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_account_set_awaiting(const PPP_CTX_TYPE &ctx) {
  // A CC_CONF with event 1 answers the account question and resumes the start.
  if (type(ctx) == MSG_CC_CONF && ppp_event(ctx) == 1) {
    if (consents(inst(ctx).aboStartConsent)) return start_procedure(ctx);
    return go(ctx, PPP_PPPD_STATE_START_AWAITING);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) {
    // During a restart, a deactivation is ignored while the account answer is awaited.
    if (inst(ctx).boRestart) return;
    return stop_procedure(ctx);
  }
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_starting(const PPP_CTX_TYPE &ctx) {
  if (is_ce_ppp(ctx)) {
    if (ppp_event(ctx) == CE_PPP_EV_STARTED) {
      // The pid is kept and the start timer stopped before the machine counts pppd as active.
      keep_pid(ctx);
      stop_ppp_ctrl_timer(&inst(ctx).tPppdTimer);
      return go(ctx, PPP_PPPD_STATE_ACTIVATED);
    }
    if (ppp_event(ctx) == CE_PPP_EV_ENDED) {
      // Ended before its start report was read (reports come in order, so this is a pppd that
      // could not run): evaluated as any end.
      stop_ppp_ctrl_timer(&inst(ctx).tPppdTimer);
      ppp_evaluate_pppd_exit(ctx);
      return go(ctx, PPP_PPPD_STATE_DEACT_AWAITING);
    }
    // Events 0..3 are traced and evaluated as in the other states with a running pppd.
    return handle_ce_ppp_with_infos(ctx);
  }
  // Only the start timer's expiry counts. Its ids are cleared so it no longer matches, and the
  // machine leaves for DEACT_AWAITING without signalling pppd.
  if (ppp_expiry_of(ctx, &inst(ctx).tPppdTimer) && ppp_timer_id(&inst(ctx).tPppdTimer) == PPP_TIMER_PPPD_START) {
    inst(ctx).tPppdTimer.abId[0] = 0;
    inst(ctx).tPppdTimer.abId[1] = 0;
    inst(ctx).boPppdTimeout = 1;
    return go(ctx, PPP_PPPD_STATE_DEACT_AWAITING);
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return stop_procedure(ctx);
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_activated(const PPP_CTX_TYPE &ctx) {
  if (is_ce_ppp(ctx)) {
    // Events up to CE_PPP_EV_CONNECTION are pppd's own reports.
    if (ppp_event(ctx) <= CE_PPP_EV_CONNECTION) return handle_ce_ppp_with_infos(ctx);
    if (ppp_event(ctx) == CE_PPP_EV_ENDED) {
      ppp_evaluate_pppd_exit(ctx);
      return go(ctx, PPP_PPPD_STATE_DEACT_AWAITING);
    }
    return PPP_LOG(__func__, "rcvd not expected MSG_CE_PPP_COMMON event <%d>", ppp_event(ctx));
  }
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return stop_procedure(ctx);
  const uint16_t t = type(ctx);
  // Messages of the IP, DNS lookup, IPv6 and application sides are ignored by this machine.
  if (t == MSG_CE_IP_COMMON || t == MSG_CE_DNSLOOKUP_COMMON || t == MSG_CE_IPV6_COMMON || t == MSG_2_APPL) return;
  log_unexpected(ctx, __func__);
}

// The reports of a pppd that is going away.
bool ending_reports(const PPP_CTX_TYPE &ctx, const char *fn) {
  // Every MSG_CE_PPP_COMMON is consumed here, and true is returned even when it is only logged; an
  // end report falls into the log branch.
  if (!is_ce_ppp(ctx)) return false;
  if (ppp_event(ctx) <= CE_PPP_EV_CONNECTION) {
    handle_ce_ppp_with_infos(ctx);
  } else if (ppp_event(ctx) == CE_PPP_EV_STARTED) {
    // A late started report only records the pid.
    keep_pid(ctx);
  } else {
    PPP_LOG(fn, "rcvd not expected MSG_CE_PPP_COMMON message <%d>", ppp_event(ctx));
  }
  return true;
}

void ppp_pppd_inst_state_deact_awaiting(const PPP_CTX_TYPE &ctx) {
  // A deactivation goes through stop_procedure, which signals pppd if its pid is known.
  if (is_cc(ctx, CC_EV_DEACTIVATE)) return stop_procedure(ctx);
  if (ending_reports(ctx, __func__)) return;
  if (type(ctx) == MSG_2_APPL || type(ctx) == MSG_CE_IPV6_COMMON) return;
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_stopping_awaiting(const PPP_CTX_TYPE &ctx) {
  // Each IPv6 message retries the stop, which waits again while either stop consent is missing.
  if (type(ctx) == MSG_CE_IPV6_COMMON) return stop_procedure(ctx);
  // pppd can end while the stop waits for consent; it is evaluated and the machine goes idle.
  if (is_ce_ppp(ctx) && ppp_event(ctx) == CE_PPP_EV_ENDED) {
    ppp_evaluate_pppd_exit(ctx);
    return go(ctx, PPP_PPPD_STATE_IDLE);
  }
  if (ending_reports(ctx, __func__)) return;
  log_unexpected(ctx, __func__);
}

void ppp_pppd_inst_state_stopping(const PPP_CTX_TYPE &ctx) {
  if (is_ce_ppp(ctx)) {
    // The started report has arrived after the stop began: the timer is stopped and the pid kept.
    // stop_procedure then finds the program reported, signals it and restarts the stop timer.
    if (ppp_event(ctx) == CE_PPP_EV_STARTED) {
      stop_ppp_ctrl_timer(&inst(ctx).tPppdTimer);
      keep_pid(ctx);
      return stop_procedure(ctx);
    }
    // The end report finishes the stop: the timer is stopped, the exit evaluated, and the machine
    // goes idle.
    if (ppp_event(ctx) == CE_PPP_EV_ENDED) {
      stop_ppp_ctrl_timer(&inst(ctx).tPppdTimer);
      ppp_evaluate_pppd_exit(ctx);
      return go(ctx, PPP_PPPD_STATE_IDLE);
    }
    if (ppp_event(ctx) <= CE_PPP_EV_CONNECTION) return handle_ce_ppp_with_infos(ctx);
    return PPP_LOG(__func__, "rcvd not expected MSG_CE_PPP_COMMON message <%d>", ppp_event(ctx));
  }
  // The stop timer's expiry gives up on the end report: ids are cleared, boPppdTimeout is set and
  // the machine goes idle.
  if (ppp_expiry_of(ctx, &inst(ctx).tPppdTimer) && ppp_timer_id(&inst(ctx).tPppdTimer) == PPP_TIMER_PPPD_STOP) {
    inst(ctx).tPppdTimer.abId[0] = 0;
    inst(ctx).tPppdTimer.abId[1] = 0;
    inst(ctx).boPppdTimeout = 1;
    return go(ctx, PPP_PPPD_STATE_IDLE);
  }
  // These are ignored while stopping, a repeated deactivation included.
  if (type(ctx) == MSG_CE_IPV6_COMMON || type(ctx) == MSG_2_APPL || is_cc(ctx, CC_EV_DEACTIVATE)) return;
  log_unexpected(ctx, __func__);
}

// One entry per state, each pairing a state id with its handler.
const ADT_SM_STATE_DEF_TYPE a1tPppdStates[PPP_PPPD_NOF_STATES] = {
    LINE_STATE_DEF(PPP_PPPD_STATE_IDLE, ppp_pppd_inst_state_idle),
    LINE_STATE_DEF(PPP_PPPD_STATE_START_AWAITING, ppp_pppd_inst_state_start_awaiting),
    LINE_STATE_DEF(PPP_PPPD_STATE_ACCOUNT_SET_AWAITING, ppp_pppd_inst_state_account_set_awaiting),
    LINE_STATE_DEF(PPP_PPPD_STATE_STARTING, ppp_pppd_inst_state_starting),
    LINE_STATE_DEF(PPP_PPPD_STATE_ACTIVATED, ppp_pppd_inst_state_activated),
    LINE_STATE_DEF(PPP_PPPD_STATE_DEACT_AWAITING, ppp_pppd_inst_state_deact_awaiting),
    LINE_STATE_DEF(PPP_PPPD_STATE_STOPPING_AWAITING, ppp_pppd_inst_state_stopping_awaiting),
    LINE_STATE_DEF(PPP_PPPD_STATE_STOPPING, ppp_pppd_inst_state_stopping),
};

}  // namespace

void reg_ppp_pppd_sm(PPP_INST_TYPE &i) {
  // Renewing replaces the line's machine with this table, with the VL id as the instance byte.
  adt_sm_renew_with_states(&i.ptPppdSm, a1tPppdStates, PPP_PPPD_NOF_STATES, static_cast<uint8_t>(i.dwVlId));
}
// Each message of the line runs the handler of the current state.
void ppp_pppd_run(const PPP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptPppdSm); }
uint32_t ppp_pppd_state(const PPP_INST_TYPE *i) {
  // adt_sm_get_state_id takes a non-const pointer, hence the cast; the state is only read.
  return adt_sm_get_state_id(const_cast<ADT_SM_TYPE **>(&i->ptPppdSm));
}

void ppp_account_answered() {
  PPP_MODULE_TYPE *p = ppp_module();
  // A result of 0 means the held list has a first entry: its VL id is read and removed, its
  // question is sent next, and the outstanding flag stays set. Otherwise the flag clears so the
  // next ask_account sends at once.
  if (adt_ddllist_first(&p->ptHeldAccountQueries) == 0) {
    const uint8_t vl = *static_cast<const uint8_t *>(adt_ddllist_value(&p->ptHeldAccountQueries));
    adt_ddllist_delete(&p->ptHeldAccountQueries);
    send_account_question(vl);
  } else {
    p->boAccountQueryOutstanding = 0;
  }
}
