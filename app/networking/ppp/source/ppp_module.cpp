// ppp_ctrl and pptp_ctrl: the process, its dispatcher and the PPP machine of every instance.
#include "networking/ppp/source/ppp_module.h"

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ipv6_func.h"
#include "kerdosem/source/msg_type_id.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

namespace {

PPP_MODULE_TYPE tPPP;
PPP_MODULE_TYPE *ptPPP = &tPPP;
PPP_INST_TYPE *ptInst = nullptr;
LX_MSG_TYPE *ptPppRecMsg = nullptr;
uint8_t boPppReleaseMsg = 1;

PPP_INST_TYPE &inst() { return *ptInst; }
uint8_t vl() { return static_cast<uint8_t>(ptInst->dwVlId); }
uint16_t type() { return msg_type(ptPppRecMsg); }
void go(uint32_t s) { adt_sm_set_state_id(&ptInst->ptPppSm, s); }
uint32_t state() { return adt_sm_get_state_id(&ptInst->ptPppSm); }

LX_MSG_CTRL_TYPE chain_ctrl() {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = ptInst->bSvcId;
  c.bVlId = vl();
  return c;
}

// The message in hand passed on to another process (no longer ours to release).
void pass_on(uint8_t dest) {
  if (__snd_msg(dest, &ptPppRecMsg, 1) >= 0) {
    boPppReleaseMsg = 0;
  } else {
    PPP_LOG(ppp_vl_text(), "message <%d> not passed on to %s", type(), get_proc_name(dest));
  }
}

// ---- reports ----

void send_up(uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  if (u == nullptr) {
    send_cc_common(ev, inst().eUpper, &c);
  } else {
    send_cc_common_with_union(ev, inst().eUpper, &c, u);
  }
}

void send_info_up(uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  send_cc_common_info_with_union(ev, inst().eUpper, &c, u);
}

void send_common_ip(uint8_t ev, uint8_t byte0) {
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {byte0};
  ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, rec, vl());
}
void fail_v4() { send_common_ip(MC_IP_EV_IPV4_FAILURE, inst().bIpv4Error); }
void fail_v6() { send_common_ip(MC_IP_EV_IPV6_FAILURE, inst().bIpv6Error); }

void report_failed() {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &inst().tFailure, sizeof inst().tFailure);
  send_up(CC_EV_FAILED, u);
  go(PPP_STATE_DEACT_AWAITING);
}

void report_activated() {
  if (shdsl_mode_with_atm_efm_auto_is_configured() && inst().boShdslTransportKnown) {
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {inst().bShdslTransport};
    send_info_up(CC_INFO_EV_SHDSL_TRANSPORT, u);
  }
  uint8_t u8[CC_COMMON_INFO_UNION_SIZE] = {inst().bIpModeReached};
  send_info_up(CC_INFO_EV_IP_VERSION, u8);
  inst().tIpInfo.bPppRestart = inst().boRestart;
  send_up(CC_EV_ACTIVATED, &inst().tIpInfo);
  send_info_up(CC_INFO_EV_RATES, &inst().tLineRates);
}

void send_deactivate_down() {
  uint8_t u[CC_COMMON_UNION_SIZE] = {inst().abDeactBytes[0], inst().abDeactBytes[1], inst().boRestart};
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  send_cc_common_with_union(CC_EV_DEACTIVATE, inst().eLower, &c, u);
}

void run_ip_machines() {
  if (inst().boIpv4Enabled) ppp_ipv4_run();
  if (inst().boIpv6Enabled) ppp_ipv6_run();
}

// ---- the layer check ----

enum CHECK_KIND { CHECK_STARTING, CHECK_ACTIVATING, CHECK_DELAY };

bool pppd_gone() {
  const uint32_t s = ppp_pppd_state(ptInst);
  return s == PPP_PPPD_STATE_IDLE || s == PPP_PPPD_STATE_DEACT_AWAITING;
}

void failed_result() {
  if (inst().boPppdTimeout) ppp_send_system_error(0, "source/ppp_module", __LINE__);
  report_failed();
}

void up_result(uint8_t mode, CHECK_KIND kind) {
  if (kind == CHECK_ACTIVATING) {
    start_ppp_ctrl_timer(&inst().tDelayTimer, PPP_TIMER_ACT_DELAY, inst().bActivationDelay);
    return go(PPP_STATE_ACT_DELAY_RUNNING);
  }
  if (kind == CHECK_DELAY && !inst().boDelayElapsed) return;
  send_common_ip(MC_IP_EV_IP_VERSION, mode);
  inst().bIpModeReached = mode;
  inst().tIpInfo.bIpVersion = mode;
  report_activated();
  go(PPP_STATE_ACTIVATED);
}

// pppd ended on the first dial with the provisioning account: the line takes itself down with
// restart so that the next dial, on the kept lower layer, uses the profile's account.
void redial_with_profile_account() {
  inst().boRestart = 1;
  const uint8_t u[CC_COMMON_UNION_SIZE] = {inst().abDeactBytes[0], inst().abDeactBytes[1], 1};
  LX_MSG_CTRL_TYPE c = chain_ctrl();
  c.eSender = ptPPP->bOwnId;
  send_cc_common_with_union(CC_EV_DEACTIVATE, ptPPP->bOwnId, &c, u);
  inst().boProvisioningInUse = 0;
  go(PPP_STATE_DEACT_AWAITING);
}

void layer_check(CHECK_KIND kind) {
  if (pppd_gone()) {
    fail_v4();
    fail_v6();
    if (state() == PPP_STATE_ACTIVATING && inst().boProvisioningInUse) return redial_with_profile_account();
    return report_failed();
  }
  const bool v4 = inst().boIpv4Enabled;
  const bool v6 = inst().boIpv6Enabled;
  const uint32_t s4 = ppp_ipv4_state(ptInst);
  const uint32_t s6 = ppp_ipv6_state(ptInst);
  const bool up4 = s4 == PPP_IPV4_STATE_ACTIVATED;
  const bool down4 = s4 == PPP_IPV4_STATE_DEACT_AWAITING;
  const bool up6 = s6 == PPP_IPV6_STATE_ACTIVATED;
  const bool down6 = s6 == PPP_IPV6_STATE_DEACT_AWAITING;
  if (v4 && !v6) {
    if (up4) return up_result(0, kind);
    if (down4) {
      fail_v4();
      return failed_result();
    }
  } else if (v6 && !v4) {
    if (up6) return up_result(1, kind);
    if (down6) {
      fail_v6();
      return failed_result();
    }
  } else if (v4 && v6) {
    const uint8_t mode = ppp_vl_conf()->bIpVersion;
    if (up4 && up6) return up_result(mode == 2 || mode == 3 ? mode : uint8_t{2}, kind);
    if (down4 && up6) {
      fail_v4();
      return up_result(1, kind);
    }
    if (up4 && down6) {
      fail_v6();
      return up_result(0, kind);
    }
    if ((down4 || s4 == PPP_IPV4_STATE_TUNNEL_AWAITING) && down6) {
      fail_v4();
      fail_v6();
      return failed_result();
    }
  }
  if (kind == CHECK_STARTING) go(PPP_STATE_ACTIVATING);
}

// ACTIVATED: pppd gone, or none of the enabled IP layers up any more.
void activated_check() {
  if (pppd_gone()) return report_failed();
  const bool up4 = inst().boIpv4Enabled && ppp_ipv4_state(ptInst) == PPP_IPV4_STATE_ACTIVATED;
  const bool up6 = inst().boIpv6Enabled && ppp_ipv6_state(ptInst) == PPP_IPV6_STATE_ACTIVATED;
  if (up4 || up6) return;
  if (inst().boPppdTimeout) ppp_send_system_error(0, "source/ppp_module", __LINE__);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &inst().tFailure, sizeof inst().tFailure);
  send_up(CC_EV_FAILED, u);
}

// ---- deactivation ----

// Steps 3 and 4: where the sub-machines stand after they were told to stop.
void deactivation_steps() {
  const bool v4 = inst().boIpv4Enabled;
  const bool v6 = inst().boIpv6Enabled;
  const uint32_t s4 = ppp_ipv4_state(ptInst);
  const uint32_t s6 = ppp_ipv6_state(ptInst);
  const bool idle4 = s4 == PPP_IPV4_STATE_IDLE;
  const bool idle6 = s6 == PPP_IPV6_STATE_IDLE;
  const bool stop4 = s4 == PPP_IPV4_STATE_STOPPING;
  const bool stop6 = s6 == PPP_IPV6_STATE_STOPPING;
  if (v4 && v6) {
    if (!(idle4 && idle6)) {
      if ((idle4 || stop4) && (idle6 || stop6)) return go(PPP_STATE_DEACTIVATING);
      if (inst().boPppdTimeout) ppp_send_system_error(1, "source/ppp_module", __LINE__);
      return;
    }
  } else if (v4 || v6) {
    const bool idle = v4 ? idle4 : idle6;
    const bool stopping = v4 ? stop4 : stop6;
    if (!idle) {
      if (state() != PPP_STATE_DEACTIVATING && inst().boPppdTimeout && !stopping) {
        ppp_send_system_error(1, "source/ppp_module", __LINE__);
      }
      return go(PPP_STATE_DEACTIVATING);
    }
  }
  if (ppp_pppd_state(ptInst) != PPP_PPPD_STATE_IDLE) return go(PPP_STATE_DEACTIVATING);
  if (inst().boRestart) {
    const uint8_t u[CC_COMMON_UNION_SIZE] = {1};
    send_up(CC_EV_DEACTIVATED, u);
    inst().boIpv4WasUp = 0;
    inst().boIpv6WasUp = 0;
    inst().boProvisioningInUse = 0;
    return go(PPP_STATE_RESTART_AWAITING);
  }
  send_deactivate_down();
  go(PPP_STATE_STOPPING);
}

void deactivate() {
  if (msg_body_length(ptPppRecMsg) >= 4) {
    inst().abDeactBytes[0] = ptPppRecMsg->abBody[1];
    inst().abDeactBytes[1] = ptPppRecMsg->abBody[2];
    inst().boRestart = ptPppRecMsg->abBody[3] == 1 ? 1 : 0;
  }
  run_ip_machines();
  ppp_pppd_run();
  deactivation_steps();
}

void lower_failed() {
  if (ptPppRecMsg->tCtrl.eSender < NOF_IPC_IDS) inst().eLower = ptPppRecMsg->tCtrl.eSender;
  if (msg_body_length(ptPppRecMsg) >= 1 + sizeof(CC_COMMON_FAILURE_TYPE)) {
    memcpy(&inst().tFailure, &ptPppRecMsg->abBody[1], sizeof inst().tFailure);
  }
  report_failed();
}

// ---- activation ----

void vl_file(char (&out)[VL_FILE_PATH_SIZE], const char *name) {
  if (snprintf(out, sizeof out, "%s/%s", inst().acVlDir, name) >= static_cast<int>(sizeof out)) {
    PPP_LOG(ppp_vl_text(), "path of %s too long", name);
  }
}

void remove_vl_file(const char *device_path) { remove(root_path(device_path).c_str()); }

void init_instance() {
  PPP_INST_TYPE &i = inst();
  const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf();
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf();
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptPPP->tConfiguration);
  i.bSvcId = ptPppRecMsg->tCtrl.bSvcId;
  for (uint8_t *f : {&i.boPadiPending, &i.boPadoTimeout, &i.boPadsTimeout, &i.boIpv4Up, &i.boIpv4WasUp, &i.boIpv6Up,
                     &i.boIpv6WasUp, &i.boPppdExited, &i.bPppdResult, &i.boStatsRegistered, &i.boStatsUnregistered,
                     &i.bIpv4Error, &i.bIpv6Error, &i.boPppdTimeout, &i.boDelayElapsed, &i.boProvisioningInUse,
                     &i.boRestart, &i.bBrasType}) {
    *f = 0;
  }
  i.bActivationDelay = static_cast<uint8_t>((prof != nullptr ? prof->bActivationDelay : 0) + 2);
  const uint8_t mode = rec->bIpVersion;
  i.boIpv4Enabled = mode == 0 || mode == 2 || mode == 3;
  i.boIpv6Enabled = mode == 1 || mode == 2 || mode == 3;
  const uint8_t access = ap != nullptr ? ap->bAccess : 0;
  i.boPppoa = rec->tAtm.bPayload == 0 && (access == 0 || (access == 2 && ap->tSettings.bShdslTransport == 0));
  i.boUsbModem = access == 10;
  i.boCapture = rec->bCapture;
  for (uint8_t &c : i.aboStartConsent) c = 1;
  for (uint8_t &c : i.aboStopConsent) c = 1;
  i.eUpper = ptPppRecMsg->tCtrl.eSender < NOF_IPC_IDS ? ptPppRecMsg->tCtrl.eSender : uint8_t{IPC_VL_CTRL};
  i.eLower = static_cast<uint8_t>(ptPPP->dwNextProcess);
  i.tFailure = CC_COMMON_FAILURE_TYPE{};
  i.tFailure.dwCause.set(PPP_FAILURE_CAUSE);
  i.iUpRate = PPP_RATE_NOT_REPORTED;
  i.iDownRate = PPP_RATE_NOT_REPORTED;
  memset(i.acLineId, 0, sizeof i.acLineId);
  memset(i.acHashedLineId, 0, sizeof i.acHashedLineId);
  memset(&i.tLineRates, 0xFE, sizeof i.tLineRates);
  i.boShdslTransportKnown = 1;
  snprintf(i.acIfName, sizeof i.acIfName, "ppp%u", vl());
  memset(i.acLowerIfName, 0, sizeof i.acLowerIfName);
  memset(&i.tIpInfo, 0, sizeof i.tIpInfo);
  make_vl_dir(i.acVlDir, vl());
  vl_file(i.acLogLast, "xmd35loglast.txt");
  vl_file(i.acLog, "xmd35log.txt");
  vl_file(i.acOptions, "ppp_options");
  vl_file(i.acChat, "ppp_chat");
  for (const char *f : {i.acLogLast, i.acLog, i.acOptions, i.acChat}) remove_vl_file(f);
  ppp_ipv6_init_data();
  ptPppRecMsg->tCtrl.eSender = ptPPP->bOwnId;
  pass_on(i.eLower);
  go(PPP_STATE_STARTING);
}

void lower_up() {
  if (!inst().boRestart) {
    if (ptPppRecMsg->tCtrl.eSender < NOF_IPC_IDS) inst().eLower = ptPppRecMsg->tCtrl.eSender;
    if (msg_body_length(ptPppRecMsg) >= 1 + sizeof(VL_IP_INFO_TYPE)) {
      memcpy(&inst().tIpInfo, &ptPppRecMsg->abBody[1], sizeof inst().tIpInfo);
    }
    memcpy(inst().acLowerIfName, inst().tIpInfo.acIfName, sizeof inst().acLowerIfName);
    inst().acLowerIfName[sizeof inst().acLowerIfName - 1] = '\0';
  }
  inst().boDelayElapsed = 0;
  const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf();
  if (rec->bIpVersion > 3) {
    // No IP layer of PPP would run: the line would wait for ever.
    PPP_LOG(ppp_vl_text(), "IP mode <%u> has no meaning on a PPP line, line failed", rec->bIpVersion);
    return report_failed();
  }
  if (rec->bIpVersion == 3 && rec->tIpv6.bAddrMode == 1) {
    inst().bIpv6Error = 7;
    fail_v6();
    return report_failed();
  }
  run_ip_machines();
  ppp_pppd_run();
  layer_check(CHECK_STARTING);
}

// ---- MSG_2_APPL ----

void statistics_record(uint8_t out[CC_IF_STATISTIC_KEY_SIZE]) {
  memset(out, 0, CC_IF_STATISTIC_KEY_SIZE);
  out[0] = 1;
  out[1] = vl();
  out[2] = 1;
  out[3] = 38;
  out[4] = 0;
  memcpy(&out[5], inst().acIfName, strnlen(inst().acIfName, PPP_IF_NAME_SIZE - 1));
}

bool capture_here() { return inst().boCapture && (inst().boPppoa || inst().boUsbModem); }

void tcpdump(uint8_t ev) {
  uint8_t r[CE_TCPDUMP_RECORD_SIZE] = {};
  CE_TCPDUMP_RECORD_TYPE rec{};
  rec.dwVlId.set(vl());
  memcpy(rec.acIfName, inst().acIfName, strnlen(inst().acIfName, PPP_IF_NAME_SIZE - 1));
  memcpy(r, &rec, sizeof rec);
  send_ce_tcpdump(ev, r);
}

void register_interface() {
  if (inst().boStatsRegistered) return;
  memcpy(inst().tIpInfo.acIfName, inst().acIfName, PPP_IF_NAME_SIZE);
  memcpy(inst().tIpInfo.acIfName2, inst().acIfName, PPP_IF_NAME_SIZE);
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE];
  statistics_record(key);
  send_cc_if_statistics(0, key);
  if (capture_here()) tcpdump(CE_TCPDUMP_EV_START);
  inst().boStatsRegistered = 1;
}

void unregister_interface() {
  if (!inst().boStatsRegistered || inst().boStatsUnregistered) return;
  if (capture_here()) tcpdump(CE_TCPDUMP_EV_STOP);
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE];
  statistics_record(key);
  send_cc_if_statistics(1, key);
  inst().boStatsUnregistered = 1;
}

// Runs the IP machine the text is for and registers or unregisters the interface; false for a text
// that is not one of ours.
bool appl_texts(bool with_pppd_on_down) {
  switch (ppp_appl_kind()) {
    case PPP_APPL_IP_UP:
      if (inst().boIpv4Enabled) ppp_ipv4_run();
      register_interface();
      return true;
    case PPP_APPL_IPV6_UP:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      register_interface();
      return true;
    case PPP_APPL_IP_DOWN:
      if (with_pppd_on_down) ppp_pppd_run();
      if (inst().boIpv4Enabled) ppp_ipv4_run();
      unregister_interface();
      return true;
    case PPP_APPL_IPV6_DOWN:
      if (with_pppd_on_down) ppp_pppd_run();
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      unregister_interface();
      return true;
    default: return false;
  }
}

// ---- common pieces of the states ----

void log_unexpected_msg(const char *fn) { PPP_LOG(fn, "rcvd not expected message <%d>", type()); }
void log_unexpected_cc(const char *fn) { PPP_LOG(fn, "rcvd not expected CC event <%d>", ppp_event()); }

void store_info() {
  if (ppp_event() == CC_INFO_EV_RATES) {
    memcpy(&inst().tLineRates, &ptPppRecMsg->abBody[1], sizeof inst().tLineRates);
  } else {
    inst().bShdslTransport = ptPppRecMsg->abBody[1];
    inst().boShdslTransportKnown = 1;
  }
}

// INFO 0 and 4 stored and forwarded; true when it was one of them.
bool relay_info() {
  const uint8_t ev = ppp_event();
  if (ev != CC_INFO_EV_RATES && ev != CC_INFO_EV_SHDSL_TRANSPORT) return false;
  store_info();
  send_info_up(ev, &ptPppRecMsg->abBody[1]);
  return true;
}

// The machine that owns the expired handle.
void expiry_to_owner() {
  if (ppp_expiry_of(&inst().tPppdTimer)) return ppp_pppd_run();
  if (ppp_expiry_of(&inst().tIpv4Timer)) {
    if (inst().boIpv4Enabled) ppp_ipv4_run();
    return;
  }
  if (ppp_ipv6_owns_expiry() && inst().boIpv6Enabled) ppp_ipv6_run();
}

void ce_ppp_all() {
  ppp_pppd_run();
  run_ip_machines();
}

// ---- the states ----

void ppp_state_idle(uint32_t) {
  if (type() == MSG_CC_COMMON) {
    if (ppp_event() == CC_EV_ACTIVATE) return init_instance();
    return log_unexpected_cc(__func__);
  }
  if (type() == MSG_EXPIRY) return;
  log_unexpected_msg(__func__);
}

void ppp_state_starting(uint32_t) {
  if (type() != MSG_CC_COMMON) return log_unexpected_msg(__func__);
  switch (ppp_event()) {
    case CC_EV_ACTIVATED: return lower_up();
    case CC_EV_DEACTIVATE: return deactivate();
    case CC_EV_FAILED: return lower_failed();
    default: return log_unexpected_cc(__func__);
  }
}

// ACTIVATING and ACT_DELAY_RUNNING share the chain events and the line information.
bool chain_and_info(const char *fn) {
  if (type() == MSG_CC_COMMON) {
    if (ppp_event() == CC_EV_DEACTIVATE) {
      deactivate();
    } else if (ppp_event() == CC_EV_FAILED) {
      lower_failed();
    } else {
      log_unexpected_cc(fn);
    }
    return true;
  }
  if (type() == MSG_CC_COMMON_INFO) {
    const uint8_t ev = ppp_event();
    if (ev == CC_INFO_EV_RATES || ev == CC_INFO_EV_SHDSL_TRANSPORT) {
      store_info();
    } else if (ev >= 1 && ev <= 3) {
      if (inst().boIpv4Enabled) ppp_ipv4_run();
      layer_check(state() == PPP_STATE_ACTIVATING ? CHECK_ACTIVATING : CHECK_DELAY);
    } else {
      PPP_LOG(ppp_vl_text(), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    }
    return true;
  }
  return false;
}

void ppp_state_activating(uint32_t) {
  switch (type()) {
    case MSG_CE_PPP_COMMON:
      ce_ppp_all();
      return layer_check(CHECK_ACTIVATING);
    case MSG_CE_IP_COMMON:
      if (ppp_event() == CE_IP_EV_IPCP_REJECTED) {
        stop_ppp_ctrl_timer(&inst().tIpv4Timer);
        adt_sm_set_state_id(&inst().ptIpv4Sm, PPP_IPV4_STATE_DEACT_AWAITING);
      } else {
        PPP_LOG(ppp_vl_text(), "ignore Event %d (MSG_CE_IP_COMMON)", ppp_event());
      }
      if (inst().boIpv4Enabled) ppp_ipv4_run();
      ppp_pppd_run();
      return layer_check(CHECK_ACTIVATING);
    case MSG_CE_IPV6_COMMON:
      if (ppp_event() == 18) {
        stop_ppp_ctrl_timer(&inst().tIpv6Timer);
        adt_sm_set_state_id(&inst().ptIpv6Sm, PPP_IPV6_STATE_DEACT_AWAITING);
      }
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      ppp_pppd_run();
      return layer_check(CHECK_ACTIVATING);
    case MSG_CE_DNSLOOKUP_COMMON:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      ppp_pppd_run();
      return layer_check(CHECK_DELAY);
    case MSG_EXPIRY:
      expiry_to_owner();
      return layer_check(CHECK_ACTIVATING);
    case MSG_2_APPL:
      if (appl_texts(true)) layer_check(CHECK_ACTIVATING);
      return;
    case MSG_CC_CONF:
      if (ppp_event() == 1) return ppp_pppd_run();
      return PPP_LOG(__func__, "rcvd not expected CC_CONF event <%d>", ppp_event());
    default:
      if (chain_and_info(__func__)) return;
      return log_unexpected_msg(__func__);
  }
}

void ppp_state_act_delay_running(uint32_t) {
  switch (type()) {
    case MSG_CE_PPP_COMMON:
      ce_ppp_all();
      return layer_check(CHECK_DELAY);
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      ppp_pppd_run();
      return layer_check(CHECK_DELAY);
    case MSG_EXPIRY:
      if (ppp_expiry_of(&inst().tDelayTimer)) {
        inst().tDelayTimer.abId[0] = 0;
        inst().tDelayTimer.abId[1] = 0;
        inst().boDelayElapsed = 1;
        return layer_check(CHECK_DELAY);
      }
      if (ptPppRecMsg->abBody[3] == 4) PPP_LOG(__func__, "rcvd not expected timer <%d>", ptPppRecMsg->abBody[1]);
      return;
    case MSG_2_APPL: {
      const PPP_APPL_KIND_TYPE k = ppp_appl_kind();
      if ((k == PPP_APPL_IP_DOWN || k == PPP_APPL_IPV6_DOWN) && appl_texts(true)) {
        stop_ppp_ctrl_timer(&inst().tDelayTimer);
        go(PPP_STATE_ACTIVATING);
        layer_check(CHECK_ACTIVATING);
      }
      return;
    }
    default:
      if (chain_and_info(__func__)) return;
      return log_unexpected_msg(__func__);
  }
}

void ppp_state_activated(uint32_t) {
  switch (type()) {
    case MSG_CC_COMMON_INFO:
      if (!relay_info()) PPP_LOG(ppp_vl_text(), "ignore Event %d (MSG_CC_COMMON_INFO)", ppp_event());
      return;
    case MSG_2_APPL: {
      const PPP_APPL_KIND_TYPE k = ppp_appl_kind();
      if (k == PPP_APPL_IP_DOWN || k == PPP_APPL_IPV6_DOWN) {
        appl_texts(false);
        activated_check();
      }
      return;
    }
    case MSG_CE_PPP_COMMON:
      ppp_pppd_run();
      return activated_check();
    case MSG_CE_IPV6_COMMON:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      return activated_check();
    case MSG_CC_COMMON:
      if (ppp_event() == CC_EV_DEACTIVATE) return deactivate();
      if (ppp_event() == CC_EV_FAILED) return lower_failed();
      return log_unexpected_cc(__func__);
    case MSG_EXPIRY: return;
    default: return log_unexpected_msg(__func__);
  }
}

void ppp_state_deact_awaiting(uint32_t) {
  switch (type()) {
    case MSG_CC_COMMON_INFO: relay_info(); return;
    case MSG_2_APPL: appl_texts(false); return;
    case MSG_CE_PPP_COMMON: return ppp_pppd_run();
    case MSG_CE_IPV6_COMMON:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      return;
    case MSG_EXPIRY: return expiry_to_owner();
    case MSG_CC_COMMON:
      if (ppp_event() == CC_EV_DEACTIVATE) return deactivate();
      return;
    default: return log_unexpected_msg(__func__);
  }
}

void ppp_state_deactivating(uint32_t) {
  switch (type()) {
    case MSG_CE_PPP_COMMON:
      if (ppp_event() == CE_PPP_EV_STARTED) {
        return PPP_LOG(__func__, "rcvd not expected MSG_CE_PPP_COMMON event <%d>", ppp_event());
      }
      ppp_pppd_run();
      if (ppp_event() == CE_PPP_EV_ENDED) deactivation_steps();
      return;
    case MSG_EXPIRY:
      // Every owner's timer ends a part of the stop: the IPv4 guard, the IPv6 guard and the pppd
      // stop timer, which leaves the pppd machine IDLE so that the line can finish.
      if (ppp_expiry_of(&inst().tIpv4Timer) || ppp_ipv6_owns_expiry() ||
          ppp_expiry_of(&inst().tPppdTimer)) {
        expiry_to_owner();
        return deactivation_steps();
      }
      return;
    case MSG_CE_IPV6_COMMON:
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      ppp_pppd_run();
      return deactivation_steps();
    case MSG_2_APPL:
      appl_texts(false);
      return deactivation_steps();
    case MSG_CC_CONF:
      if (ppp_event() == 1) ppp_pppd_run();
      return;
    case MSG_CC_COMMON_INFO: relay_info(); return;
    case MSG_CC_COMMON: return log_unexpected_cc(__func__);
    default: return log_unexpected_msg(__func__);
  }
}

void ppp_state_restart_awaiting(uint32_t) {
  if (type() != MSG_CC_COMMON) return log_unexpected_msg(__func__);
  if (ppp_event() == CC_EV_DEACTIVATE) return deactivate();
  if (ppp_event() != CC_EV_ACTIVATE) return log_unexpected_cc(__func__);
  inst().bIpv4Error = 0;
  inst().bIpv6Error = 0;
  ppp_ipv6_init_data();
  send_common_ip(MC_IP_EV_IPV4_FAILURE, 0);
  send_common_ip(MC_IP_EV_IPV6_FAILURE, 0);
  go(PPP_STATE_STARTING);
  VL_IP_INFO_TYPE info = inst().tIpInfo;
  memcpy(info.acIfName, inst().acLowerIfName, sizeof info.acIfName);
  info.bPppRestart = inst().boRestart;
  LX_MSG_CTRL_TYPE c = chain_ctrl();
  c.eSender = ptPPP->bOwnId;
  send_cc_common_with_union(CC_EV_ACTIVATED, ptPPP->bOwnId, &c, &info);
}

void ppp_state_stopping(uint32_t) {
  if (type() == MSG_CE_IPV6_COMMON) return;
  if (type() != MSG_CC_COMMON) return log_unexpected_msg(__func__);
  if (ppp_event() != CC_EV_DEACTIVATED) {
    return PPP_LOG(__func__, "rcvd not expected MSG_CC_COMMON message <%d>", ppp_event());
  }
  ptPppRecMsg->tCtrl.eSender = ptPPP->bOwnId;
  pass_on(inst().eUpper);
  go(PPP_STATE_IDLE);
}

const ADT_SM_STATE_DEF_TYPE a1tPppStates[PPP_NOF_STATES] = {
    ADT_SM_STATE_DEF(PPP_STATE_IDLE, ppp_state_idle),
    ADT_SM_STATE_DEF(PPP_STATE_STARTING, ppp_state_starting),
    ADT_SM_STATE_DEF(PPP_STATE_ACTIVATING, ppp_state_activating),
    ADT_SM_STATE_DEF(PPP_STATE_ACT_DELAY_RUNNING, ppp_state_act_delay_running),
    ADT_SM_STATE_DEF(PPP_STATE_ACTIVATED, ppp_state_activated),
    ADT_SM_STATE_DEF(PPP_STATE_DEACT_AWAITING, ppp_state_deact_awaiting),
    ADT_SM_STATE_DEF(PPP_STATE_DEACTIVATING, ppp_state_deactivating),
    ADT_SM_STATE_DEF(PPP_STATE_RESTART_AWAITING, ppp_state_restart_awaiting),
    ADT_SM_STATE_DEF(PPP_STATE_STOPPING, ppp_state_stopping),
};

// ---- the dispatcher ----

bool select(uint8_t v, const char *what) {
  if (v >= NOF_VIRTUAL_LINES) {
    PPP_LOG("ppp_message_evaluation", "%s for VL <%u> outside 0..50 dropped", what, v);
    return false;
  }
  ptInst = &ptPPP->a1tInst[v];
  return true;
}

void run_ppp_machine() { adt_sm_exec_state(&ptInst->ptPppSm); }

// The line is this process's kind: PPP (1), and PPP handed on by ip_ctrl (3), in ppp_ctrl; PPTP (2)
// in pptp_ctrl. Bridge mode leaves every line to the processes below.
bool own_line(uint8_t v) {
  if (bridge_mode_is_configured()) return false;
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&ptPPP->tConfiguration, v);
  const uint8_t kind = rec->bConnectionType;
  return ptPPP->boIsPppCtrl ? kind == 1 || kind == 3 : kind == 2;
}

void chain_message() {
  const uint8_t v = ptPppRecMsg->tCtrl.bVlId;
  if (v >= NOF_VIRTUAL_LINES || !own_line(v)) return pass_on(static_cast<uint8_t>(ptPPP->dwNextProcess));
  ptInst = &ptPPP->a1tInst[v];
  if (ppp_event() == CC_EV_LINE_INFO) {
    inst().dwAccessId = msg_body_length(ptPppRecMsg) >= 2 ? ptPppRecMsg->abBody[1] : 0;
    const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptPPP->tConfiguration);
    const uint32_t a = inst().dwAccessId;
    inst().boPppoa = ppp_vl_conf()->tAtm.bPayload == 0 &&
                     (a == 0 || (a == 2 && ap != nullptr && ap->tSettings.bShdslTransport == 0));
    return pass_on(inst().eUpper);
  }
  run_ppp_machine();
}

uint16_t min_body(uint16_t t) {
  switch (t) {
    case MSG_CC_COMMON:
    case MSG_CE_IP_COMMON:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
    case MSG_CC_DNS_COMMON:
    case MSG_CC_CONF: return 1;
    case MSG_CC_COMMON_INFO: return 1 + CC_COMMON_INFO_UNION_SIZE;
    case MSG_CE_PPP_COMMON: return CE_PPP_COMMON_BODY;
    case MSG_EXPIRY: return TIMER_HANDLE_SIZE;
    default: return 0;
  }
}

void dispatch() {
  const uint16_t t = type();
  if (msg_body_length(ptPppRecMsg) < min_body(t)) {
    PPP_LOG("ppp_message_evaluation", "message <%d> with %u body bytes dropped", t, msg_body_length(ptPppRecMsg));
    return;
  }
  switch (t) {
    case MSG_2_APPL: {
      const uint8_t v = msg_2_appl_vl(ptPppRecMsg);
      if (v >= NOF_VIRTUAL_LINES) {
        return PPP_LOG("ppp_message_evaluation", "MSG_2_APPL without a VL id of 0..50 in field 1 dropped");
      }
      ptInst = &ptPPP->a1tInst[v];
      return run_ppp_machine();
    }
    case MSG_CC_COMMON: return chain_message();
    case MSG_CE_PPP_COMMON:
      // The ctrl process's reports come from this process's own children only; pppd's own lines
      // may come from anywhere (it is a program, not a row).
      if ((ppp_event() == CE_PPP_EV_STARTED || ppp_event() == CE_PPP_EV_ENDED) &&
          ptPppRecMsg->tCtrl.eSender != ptPPP->bOwnId) {
        PPP_LOG("ppp_message_evaluation", "MSG_CE_PPP_COMMON event %d from <%u> dropped", ppp_event(),
                ptPppRecMsg->tCtrl.eSender);
        return;
      }
      [[fallthrough]];
    case MSG_CC_COMMON_INFO:
    case MSG_CE_IP_COMMON:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (!select(ptPppRecMsg->tCtrl.bVlId, msg_name(t))) return;
      return run_ppp_machine();
    case MSG_CC_DNS_COMMON:
      // dns_ctrl's answer that lets a line's waiting AFTR lookup go: it changes nothing of the line's
      // state, so the IPv6 machine alone takes it.
      if (!ipv6_is_aftr_resolver_answer(ptPppRecMsg)) {
        return PPP_LOG("ppp_message_evaluation", "MSG_CC_DNS_COMMON event %d from <%u> dropped", ppp_event(),
                       ptPppRecMsg->tCtrl.eSender);
      }
      if (!select(ptPppRecMsg->tCtrl.bVlId, "MSG_CC_DNS_COMMON")) return;
      if (inst().boIpv6Enabled) ppp_ipv6_run();
      return;
    case MSG_CC_CONF:
      if (ppp_event() != 1) {
        return PPP_LOG("ppp_message_evaluation", "rcvd not expected CC_CONF event <%d>", ppp_event());
      }
      if (!select(ptPppRecMsg->tCtrl.bVlId, "MSG_CC_CONF")) return;
      ppp_account_answered();
      return run_ppp_machine();
    case MSG_EXPIRY:
      if (!select(ptPppRecMsg->abBody[2], "MSG_EXPIRY")) return;
      return run_ppp_machine();
    default: return PPP_LOG("ppp_message_evaluation", "rcvd unknown message <%d>", t);
  }
}

}  // namespace

// ---- shared with the machines ----

PPP_MODULE_TYPE *ppp_module() { return ptPPP; }
PPP_INST_TYPE *ppp_inst() { return ptInst; }
LX_MSG_TYPE *ppp_msg() { return ptPppRecMsg; }
const VIRTUAL_PROFILE_TYPE *ppp_vl_conf() { return conf_vl_record(&ptPPP->tConfiguration, vl()); }
const PPP_PROFILE_TYPE *ppp_profile_conf() {
  const uint8_t k = ppp_vl_conf()->bPppProfileIndex;
  return k < NOF_PPP_PROFILES ? &ptPPP->tConfiguration.a1tPppProfile[k] : nullptr;
}
const char *ppp_vl_text() {
  static char text[8];
  snprintf(text, sizeof text, "%u", ptInst != nullptr ? vl() : 255u);
  return text;
}
uint8_t ppp_event() { return ptPppRecMsg->abBody[0]; }

PPP_APPL_KIND_TYPE ppp_appl_kind() {
  if (type() != MSG_2_APPL) return PPP_APPL_NONE;
  char f0[PPP_APPL_FIELD_TEXT];
  ppp_appl_field(0, f0);
  const char *pfx = ptPPP->boIsPppCtrl ? "PPP-" : "PPTP-";
  const size_t n = strlen(pfx);
  if (strncmp(f0, pfx, n) != 0) return PPP_APPL_NONE;
  const char *rest = f0 + n;
  if (strcmp(rest, "pppd-ip-up") == 0) return PPP_APPL_IP_UP;
  if (strcmp(rest, "pppd-ipv6-up") == 0) return PPP_APPL_IPV6_UP;
  if (strcmp(rest, "pppd-ip-down") == 0) return PPP_APPL_IP_DOWN;
  if (strcmp(rest, "pppd-ipv6-down") == 0) return PPP_APPL_IPV6_DOWN;
  return PPP_APPL_NONE;
}

void ppp_appl_field(unsigned k, char (&out)[PPP_APPL_FIELD_TEXT]) {
  memset(out, 0, sizeof out);
  const unsigned at = MSG_2_APPL_FIELD_OFFSET + k * MSG_2_APPL_FIELD_SIZE;
  const unsigned size = msg_body_length(ptPppRecMsg) + LX_MSG_HEADER_SIZE;
  if (at >= size) return;
  const unsigned n = size - at < MSG_2_APPL_FIELD_SIZE ? size - at : MSG_2_APPL_FIELD_SIZE;
  memcpy(out, msg_bytes(ptPppRecMsg) + at, n);
  out[strnlen(out, n)] = '\0';
}

void start_ppp_ctrl_timer(TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds) {
  if (ppp_timer_id(handle) != 0) stop_timer(handle);
  const uint8_t tag = handle->abId[3];
  memset(handle, 0, sizeof *handle);
  handle->abId[0] = static_cast<uint8_t>(id >> 8);
  handle->abId[1] = static_cast<uint8_t>(id);
  handle->abId[2] = vl();
  handle->abId[3] = tag;
  start_timer(handle, seconds);
}

void stop_ppp_ctrl_timer(TIMER_HANDLE_TYPE *handle) {
  if (ppp_timer_id(handle) == 0) return;
  stop_timer(handle);
  handle->abId[0] = 0;
  handle->abId[1] = 0;
}

uint16_t ppp_timer_id(const TIMER_HANDLE_TYPE *handle) {
  return static_cast<uint16_t>((handle->abId[0] << 8) | handle->abId[1]);
}

bool ppp_expiry_of(const TIMER_HANDLE_TYPE *handle) {
  return type() == MSG_EXPIRY && ppp_timer_id(handle) != 0 &&
         memcmp(ptPppRecMsg->abBody, handle, TIMER_HANDLE_SIZE) == 0;
}

void ppp_send_vl_menu_msg(uint16_t id, uint16_t body, uint8_t ev, const void *data, unsigned length) {
  LX_MSG_TYPE *m = create_msg(id, body);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = vl();
  m->tCtrl.eSender = ptPPP->bOwnId;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
  m->abBody[0] = ev;
  if (length > body - 1u) length = body - 1u;
  if (data != nullptr) memcpy(&m->abBody[1], data, length);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void ppp_send_mc_common_ppp_bytes(uint8_t ev, const void *data, unsigned length) {
  ppp_send_vl_menu_msg(MSG_MC_COMMON_PPP, MC_COMMON_PPP_BODY, ev, data, length);
}

bool ppp_provisioning_mode() {
  return ppp_vl_conf()->tServices.bRemoteManagement == 1 && ptPPP->tConfiguration.tTr069Lock[0] == 0;
}

void ppp_send_system_error(uint8_t restart, const char *file, int line) {
  __send_mc_system_error(restart, PPP_ORIGIN, 0, vl(), file, line, "");
}

void ppp_module_init(uint8_t own) {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same tables for the same lines, they are only set back to their first state below.
  struct Machines {
    ADT_SM_TYPE *ptPppSm, *ptPppdSm, *ptIpv4Sm, *ptIpv6Sm;
  };
  Machines kept[NOF_VIRTUAL_LINES];
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    PPP_INST_TYPE &i = ptPPP->a1tInst[v];
    kept[v] = {i.ptPppSm, i.ptPppdSm, i.ptIpv4Sm, i.ptIpv6Sm};
    ipv6_free_lists(&i.tIpv6);
  }
  if (ptPPP->ptHeldAccountQueries != nullptr) adt_ddllist_free(&ptPPP->ptHeldAccountQueries);
  memset(ptPPP, 0, sizeof *ptPPP);
  ptPPP->bOwnId = own;
  ptPPP->boIsPppCtrl = own == IPC_PPP_CTRL ? 1 : 0;
  ptPPP->dwNextProcess = ptPPP->boIsPppCtrl ? IPC_BRIDGE : IPC_IP_CTRL;
  adt_ddllist_new(&ptPPP->ptHeldAccountQueries);
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    ptInst = &ptPPP->a1tInst[v];
    ptInst->dwVlId = v;
    ptInst->ptPppSm = kept[v].ptPppSm;
    ptInst->ptPppdSm = kept[v].ptPppdSm;
    ptInst->ptIpv4Sm = kept[v].ptIpv4Sm;
    ptInst->ptIpv6Sm = kept[v].ptIpv6Sm;
    adt_sm_renew_with_states(&ptInst->ptPppSm, a1tPppStates, PPP_NOF_STATES, v);
    // Each handle of an instance has its own tag, so that an expiry names one of them.
    ptInst->tDelayTimer.abId[3] = 1;
    ptInst->tPppdTimer.abId[3] = 2;
    ptInst->tIpv4Timer.abId[3] = 3;
    ptInst->tIpv6Timer.abId[3] = 4;
    ptInst->eLower = static_cast<uint8_t>(ptPPP->dwNextProcess);
    ptInst->eUpper = IPC_VL_CTRL;
    reg_ppp_pppd_sm();
    reg_ppp_ipv4_sm();
    reg_ppp_ipv6_sm();
  }
  ptInst = nullptr;
}

void ppp_evaluate_msg(LX_MSG_TYPE **msg) {
  ptPppRecMsg = *msg;
  boPppReleaseMsg = 1;
  const uint16_t t = msg_type(ptPppRecMsg);
  if (conf_chain_message(t)) {
    conf_chain_take(ptPPP->bOwnId, msg, &ptPPP->tConfiguration);
    ptPppRecMsg = nullptr;
    return;
  }
  dispatch();
  *msg = boPppReleaseMsg ? ptPppRecMsg : nullptr;
  ptPppRecMsg = nullptr;
}

void ppp_message_evaluation(uint8_t own) {
  ppp_module_init(own);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    ppp_evaluate_msg(&m);
    release_msg(&m);
  }
}

void pptp_ctrl_main() { ppp_message_evaluation(IPC_PPTP_CTRL); }
void ppp_ctrl_main() { ppp_message_evaluation(IPC_PPP_CTRL); }
