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
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

namespace {

// The one module record of the process. It holds every VL instance, the configuration and the held
// account queries. ptPPP is how this file and ppp_module() reach it.
PPP_MODULE_TYPE tPPP;
PPP_MODULE_TYPE *ptPPP = &tPPP;

// Each of these helpers dereferences ctx.ptInst without a check, so line_select must have chosen
// an instance before any handler uses them.
PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
uint8_t vl(const PPP_CTX_TYPE &ctx) { return static_cast<uint8_t>(ctx.ptInst->dwVlId); }
uint16_t type(const PPP_CTX_TYPE &ctx) { return msg_type(ctx.msg()); }
// Only sets the line machine's state id. No handler runs until the next message comes in.
void go(const PPP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&ctx.ptInst->ptPppSm, s); }
uint32_t state(const PPP_CTX_TYPE &ctx) { return adt_sm_get_state_id(&ctx.ptInst->ptPppSm); }

// The header of every report to the upper or lower process: the service id taken from the
// activating message, plus the VL id.
LX_MSG_CTRL_TYPE chain_ctrl(const PPP_CTX_TYPE &ctx) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = ctx.ptInst->bSvcId;
  c.bVlId = vl(ctx);
  return c;
}

// The message in hand passed on to another process (no longer ours to release).
void pass_on(const PPP_CTX_TYPE &ctx, uint8_t dest) {
  // A message that cannot be passed on is only logged. The caller goes on as if it had been
  // passed.
  if (!ctx.pass_on(dest)) {
    PPP_LOG(ppp_vl_text(ctx), "message <%d> not passed on to %s", type(ctx), get_proc_name(dest));
  }
}

// ---- reports ----

void send_up(const PPP_CTX_TYPE &ctx, uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  // A report without a union is sent as a plain common message.
  if (u == nullptr) {
    send_cc_common(ev, inst(ctx).eUpper, &c);
  } else {
    send_cc_common_with_union(ev, inst(ctx).eUpper, &c, u);
  }
}

void send_info_up(const PPP_CTX_TYPE &ctx, uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  send_cc_common_info_with_union(ev, inst(ctx).eUpper, &c, u);
}

void send_common_ip(const PPP_CTX_TYPE &ctx, uint8_t ev, uint8_t byte0) {
  // Every byte of the record after the first is zero.
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {byte0};
  ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, rec, vl(ctx));
}
void fail_v4(const PPP_CTX_TYPE &ctx) { send_common_ip(ctx, MC_IP_EV_IPV4_FAILURE, inst(ctx).bIpv4Error); }
void fail_v6(const PPP_CTX_TYPE &ctx) { send_common_ip(ctx, MC_IP_EV_IPV6_FAILURE, inst(ctx).bIpv6Error); }

// Sends the stored failure record: PPP_FAILURE_CAUSE from init_instance, or the lower's record
// copied by lower_failed. The line then waits in DEACT_AWAITING for the upper's deactivate.
void report_failed(const PPP_CTX_TYPE &ctx) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &inst(ctx).tFailure, sizeof inst(ctx).tFailure);
  send_up(ctx, CC_EV_FAILED, u);
  go(ctx, PPP_STATE_DEACT_AWAITING);
}

void report_activated(const PPP_CTX_TYPE &ctx) {
  // The upper gets the information before the activation: the SHDSL transport (only when that mode
  // is configured and the transport is known), then the IP version. After ACTIVATED it gets the
  // line rates.
  if (shdsl_mode_with_atm_efm_auto_is_configured() && inst(ctx).boShdslTransportKnown) {
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {inst(ctx).bShdslTransport};
    send_info_up(ctx, CC_INFO_EV_SHDSL_TRANSPORT, u);
  }
  uint8_t u8[CC_COMMON_INFO_UNION_SIZE] = {inst(ctx).bIpModeReached};
  send_info_up(ctx, CC_INFO_EV_IP_VERSION, u8);
  // The restart flag travels inside the IP information, so the upper can tell a redial from a
  // first activation.
  inst(ctx).tIpInfo.bPppRestart = inst(ctx).boRestart;
  send_up(ctx, CC_EV_ACTIVATED, &inst(ctx).tIpInfo);
  send_info_up(ctx, CC_INFO_EV_RATES, &inst(ctx).tLineRates);
}

void send_deactivate_down(const PPP_CTX_TYPE &ctx) {
  // The two bytes are those kept from the last deactivate message; the third byte is the restart
  // flag.
  uint8_t u[CC_COMMON_UNION_SIZE] = {inst(ctx).abDeactBytes[0], inst(ctx).abDeactBytes[1], inst(ctx).boRestart};
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  send_cc_common_with_union(CC_EV_DEACTIVATE, inst(ctx).eLower, &c, u);
}

void run_ip_machines(const PPP_CTX_TYPE &ctx) {
  // Only enabled IP machines see the message. A disabled one stays as initialisation left it.
  if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
  if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
}

// ---- the layer check ----

enum CHECK_KIND { CHECK_STARTING, CHECK_ACTIVATING, CHECK_DELAY };

bool pppd_gone(const PPP_CTX_TYPE &ctx) {
  // An IDLE pppd machine, or one awaiting deactivation, counts as gone.
  const uint32_t s = ppp_pppd_state(ctx.ptInst);
  return s == PPP_PPPD_STATE_IDLE || s == PPP_PPPD_STATE_DEACT_AWAITING;
}

void failed_result(const PPP_CTX_TYPE &ctx) {
  if (inst(ctx).boPppdTimeout) ppp_send_system_error(ctx, 0, "source/ppp_module", __LINE__);
  report_failed(ctx);
}

// ACTIVATING starts the activation delay and reports nothing. CHECK_DELAY reports only once the
// delay has elapsed. CHECK_STARTING reports at once. mode is 0 for IPv4, 1 for IPv6, and 2 or 3
// for both.
void up_result(const PPP_CTX_TYPE &ctx, uint8_t mode, CHECK_KIND kind) {
  if (kind == CHECK_ACTIVATING) {
    // The delay is the profile's delay plus 2 seconds, as init_instance set it. A delay timer
    // already running is stopped first by start_ppp_ctrl_timer.
    start_ppp_ctrl_timer(ctx, &inst(ctx).tDelayTimer, PPP_TIMER_ACT_DELAY, inst(ctx).bActivationDelay);
    return go(ctx, PPP_STATE_ACT_DELAY_RUNNING);
  }
  if (kind == CHECK_DELAY && !inst(ctx).boDelayElapsed) return;
  send_common_ip(ctx, MC_IP_EV_IP_VERSION, mode);
  inst(ctx).bIpModeReached = mode;
  inst(ctx).tIpInfo.bIpVersion = mode;
  report_activated(ctx);
  go(ctx, PPP_STATE_ACTIVATED);
}

// pppd ended on the first dial with the provisioning account: the line takes itself down with
// restart so that the next dial, on the kept lower layer, uses the profile's account.
void redial_with_profile_account(const PPP_CTX_TYPE &ctx) {
  // The deactivate goes to this process itself, with its own id as sender and receiver. It comes
  // back through chain_message to DEACT_AWAITING, where deactivate() reads byte 3 = 1 and
  // deactivation_steps ends in RESTART_AWAITING.
  inst(ctx).boRestart = 1;
  const uint8_t u[CC_COMMON_UNION_SIZE] = {inst(ctx).abDeactBytes[0], inst(ctx).abDeactBytes[1], 1};
  LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  c.eSender = ptPPP->bOwnId;
  send_cc_common_with_union(CC_EV_DEACTIVATE, ptPPP->bOwnId, &c, u);
  run_ip_machines(ctx);
  inst(ctx).boProvisioningInUse = 0;
  go(ctx, PPP_STATE_DEACT_AWAITING);
}

void layer_check(const PPP_CTX_TYPE &ctx, CHECK_KIND kind) {
  // Once pppd is gone, both IP failures are reported whatever the enabled layers are.
  if (pppd_gone(ctx)) {
    fail_v4(ctx);
    fail_v6(ctx);
    // The redial with the profile account happens only in ACTIVATING. A pppd that is gone during
    // the delay is a plain failure.
    if (state(ctx) == PPP_STATE_ACTIVATING && inst(ctx).boProvisioningInUse) return redial_with_profile_account(ctx);
    return report_failed(ctx);
  }
  const bool v4 = inst(ctx).boIpv4Enabled;
  const bool v6 = inst(ctx).boIpv6Enabled;
  const uint32_t s4 = ppp_ipv4_state(ctx.ptInst);
  const uint32_t s6 = ppp_ipv6_state(ctx.ptInst);
  const bool up4 = s4 == PPP_IPV4_STATE_ACTIVATED;
  const bool down4 = s4 == PPP_IPV4_STATE_DEACT_AWAITING;
  const bool up6 = s6 == PPP_IPV6_STATE_ACTIVATED;
  const bool down6 = s6 == PPP_IPV6_STATE_DEACT_AWAITING;
  // Exactly one layer enabled: its machine alone decides. For example, IPv4 only with the IPv4
  // machine ACTIVATED gives mode 0.
  if (v4 && !v6) {
    if (up4) return up_result(ctx, 0, kind);
    if (down4) {
      fail_v4(ctx);
      return failed_result(ctx);
    }
  } else if (v6 && !v4) {
    if (up6) return up_result(ctx, 1, kind);
    if (down6) {
      fail_v6(ctx);
      return failed_result(ctx);
    }
  } else if (v4 && v6) {
    const uint8_t mode = ppp_vl_conf(ctx)->bIpVersion;
    // Both layers up: a configured mode 2 or 3 is reported as it is, any other mode as 2.
    if (up4 && up6) return up_result(ctx, mode == 2 || mode == 3 ? mode : uint8_t{2}, kind);
    // Both enabled, IPv4 failed, IPv6 up: the IPv4 failure is reported and the line comes up in
    // mode 1 (IPv6 only).
    if (down4 && up6) {
      fail_v4(ctx);
      return up_result(ctx, 1, kind);
    }
    if (up4 && down6) {
      fail_v6(ctx);
      return up_result(ctx, 0, kind);
    }
    // An IPv4 machine still waiting for its tunnel counts as failed once IPv6 has failed.
    if ((down4 || s4 == PPP_IPV4_STATE_TUNNEL_AWAITING) && down6) {
      fail_v4(ctx);
      fail_v6(ctx);
      return failed_result(ctx);
    }
  }
  // Nothing decided: only the first check after lower_up moves the line on to ACTIVATING. The
  // other kinds leave the state as it is.
  if (kind == CHECK_STARTING) go(ctx, PPP_STATE_ACTIVATING);
}

// ACTIVATED: pppd gone, or none of the enabled IP layers up any more.
void activated_check(const PPP_CTX_TYPE &ctx) {
  // The line stays ACTIVATED while either enabled layer is up. When none is up, FAILED is sent
  // from here without a change of state.
  if (pppd_gone(ctx)) return report_failed(ctx);
  const bool up4 = inst(ctx).boIpv4Enabled && ppp_ipv4_state(ctx.ptInst) == PPP_IPV4_STATE_ACTIVATED;
  const bool up6 = inst(ctx).boIpv6Enabled && ppp_ipv6_state(ctx.ptInst) == PPP_IPV6_STATE_ACTIVATED;
  if (up4 || up6) return;
  if (inst(ctx).boPppdTimeout) ppp_send_system_error(ctx, 0, "source/ppp_module", __LINE__);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &inst(ctx).tFailure, sizeof inst(ctx).tFailure);
  send_up(ctx, CC_EV_FAILED, u);
}

// ---- deactivation ----

// Steps 3 and 4: where the sub-machines stand after they were told to stop.
void deactivation_steps(const PPP_CTX_TYPE &ctx) {
  // Both layers enabled: the line waits until both machines are IDLE. When each is IDLE or
  // STOPPING, but not both IDLE, it moves to DEACTIVATING. Otherwise it stays, with a system error
  // on a pppd timeout.
  const bool v4 = inst(ctx).boIpv4Enabled;
  const bool v6 = inst(ctx).boIpv6Enabled;
  const uint32_t s4 = ppp_ipv4_state(ctx.ptInst);
  const uint32_t s6 = ppp_ipv6_state(ctx.ptInst);
  const bool idle4 = s4 == PPP_IPV4_STATE_IDLE;
  const bool idle6 = s6 == PPP_IPV6_STATE_IDLE;
  const bool stop4 = s4 == PPP_IPV4_STATE_STOPPING;
  const bool stop6 = s6 == PPP_IPV6_STATE_STOPPING;
  if (v4 && v6) {
    if (!(idle4 && idle6)) {
      if ((idle4 || stop4) && (idle6 || stop6)) return go(ctx, PPP_STATE_DEACTIVATING);
      if (inst(ctx).boPppdTimeout) ppp_send_system_error(ctx, 1, "source/ppp_module", __LINE__);
      return;
    }
  } else if (v4 || v6) {
    // One layer enabled: while its machine is not IDLE the line waits in DEACTIVATING.
    const bool idle = v4 ? idle4 : idle6;
    const bool stopping = v4 ? stop4 : stop6;
    if (!idle) {
      if (state(ctx) != PPP_STATE_DEACTIVATING && inst(ctx).boPppdTimeout && !stopping) {
        ppp_send_system_error(ctx, 1, "source/ppp_module", __LINE__);
      }
      return go(ctx, PPP_STATE_DEACTIVATING);
    }
  }
  // pppd not yet IDLE: the line waits in DEACTIVATING. Its ENDED report, or the pppd stop timer,
  // brings it back here.
  if (ppp_pppd_state(ctx.ptInst) != PPP_PPPD_STATE_IDLE) return go(ctx, PPP_STATE_DEACTIVATING);
  // With restart, the lower layer stays up. The upper gets DEACTIVATED with 1, and the line waits
  // in RESTART_AWAITING for the next ACTIVATE.
  if (inst(ctx).boRestart) {
    const uint8_t u[CC_COMMON_UNION_SIZE] = {1};
    send_up(ctx, CC_EV_DEACTIVATED, u);
    inst(ctx).boIpv4WasUp = 0;
    inst(ctx).boIpv6WasUp = 0;
    inst(ctx).boProvisioningInUse = 0;
    return go(ctx, PPP_STATE_RESTART_AWAITING);
  }
  // Without restart, the lower layer is taken down, and STOPPING waits for its DEACTIVATED.
  send_deactivate_down(ctx);
  go(ctx, PPP_STATE_STOPPING);
}

void deactivate(const PPP_CTX_TYPE &ctx) {
  // A deactivate with bytes 1..3 replaces the stored bytes and the restart flag. A shorter one
  // keeps those of an earlier deactivate.
  if (msg_body_length(ctx.msg()) >= 4) {
    inst(ctx).abDeactBytes[0] = ctx.msg()->abBody[1];
    inst(ctx).abDeactBytes[1] = ctx.msg()->abBody[2];
    inst(ctx).boRestart = ctx.msg()->abBody[3] == 1 ? 1 : 0;
  }
  // The IP machines run first, then pppd, so that deactivation_steps reads the states all of them
  // reached on this message.
  run_ip_machines(ctx);
  ppp_pppd_run(ctx);
  deactivation_steps(ctx);
}

void lower_failed(const PPP_CTX_TYPE &ctx) {
  // The sender becomes the lower only when it is a valid process id. The lower's failure record is
  // taken only when the body holds it whole; otherwise the cause set in init_instance stays.
  if (ctx.msg()->tCtrl.eSender < NOF_IPC_IDS) inst(ctx).eLower = ctx.msg()->tCtrl.eSender;
  if (msg_body_length(ctx.msg()) >= 1 + sizeof(CC_COMMON_FAILURE_TYPE)) {
    memcpy(&inst(ctx).tFailure, &ctx.msg()->abBody[1], sizeof inst(ctx).tFailure);
  }
  report_failed(ctx);
}

// ---- activation ----

void vl_file(const PPP_CTX_TYPE &ctx, char (&out)[VL_FILE_PATH_SIZE], const char *name) {
  // A path that is too long is logged and kept cut short.
  if (snprintf(out, sizeof out, "%s/%s", inst(ctx).acVlDir, name) >= static_cast<int>(sizeof out)) {
    PPP_LOG(ppp_vl_text(ctx), "path of %s too long", name);
  }
}

// A file that is not there makes remove fail, and that is ignored.
void remove_vl_file(const char *device_path) { remove(root_path(device_path).c_str()); }

void init_instance(const PPP_CTX_TYPE &ctx) {
  // Resets the flags of one activation and derives the IP layers and the access kind from the
  // configuration. It builds "ppp<VL>" and the VL's file paths and removes leftover files. It then
  // forwards this ACTIVATE to the lower process, and STARTING waits for the answer.
  PPP_INST_TYPE &i = inst(ctx);
  const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf(ctx);
  const PPP_PROFILE_TYPE *prof = ppp_profile_conf(ctx);
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptPPP->tConfiguration);
  i.bSvcId = ctx.msg()->tCtrl.bSvcId;
  for (uint8_t *f : {&i.boPadiPending, &i.boPadoTimeout, &i.boPadsTimeout, &i.boIpv4Up, &i.boIpv4WasUp, &i.boIpv6Up,
                     &i.boIpv6WasUp, &i.boPppdExited, &i.bPppdResult, &i.boStatsRegistered, &i.boStatsUnregistered,
                     &i.bIpv4Error, &i.bIpv6Error, &i.boPppdTimeout, &i.boDelayElapsed, &i.boProvisioningInUse,
                     &i.boRestart, &i.bBrasType}) {
    *f = 0;
  }
  // For example, a profile delay of 3 gives 5 seconds, and a line without a PPP profile gets 2.
  i.bActivationDelay = static_cast<uint8_t>((prof != nullptr ? prof->bActivationDelay : 0) + 2);
  const uint8_t mode = rec->bIpVersion;
  // IPv4 runs in modes 0, 2 and 3, IPv6 in modes 1, 2 and 3. Other modes enable neither, and
  // lower_up fails them.
  i.boIpv4Enabled = mode == 0 || mode == 2 || mode == 3;
  i.boIpv6Enabled = mode == 1 || mode == 2 || mode == 3;
  const uint8_t access = ap != nullptr ? ap->bAccess : 0;
  // This is recomputed in chain_message when a LINE_INFO brings the access id.
  i.boPppoa = rec->tAtm.bPayload == 0 && (access == 0 || (access == 2 && ap->tSettings.bShdslTransport == 0));
  i.boUsbModem = access == 10;
  i.boCapture = rec->bCapture;
  for (uint8_t &c : i.aboStartConsent) c = 1;
  for (uint8_t &c : i.aboStopConsent) c = 1;
  i.eUpper = ctx.msg()->tCtrl.eSender < NOF_IPC_IDS ? ctx.msg()->tCtrl.eSender : uint8_t{IPC_VL_CTRL};
  i.eLower = static_cast<uint8_t>(ptPPP->dwNextProcess);
  i.tFailure = CC_COMMON_FAILURE_TYPE{};
  i.tFailure.dwCause.set(PPP_FAILURE_CAUSE);
  i.iUpRate = PPP_RATE_NOT_REPORTED;
  i.iDownRate = PPP_RATE_NOT_REPORTED;
  memset(i.acLineId, 0, sizeof i.acLineId);
  memset(i.acHashedLineId, 0, sizeof i.acHashedLineId);
  // Every byte of the rates record is 0xFE until an INFO from the lower layer replaces it.
  memset(&i.tLineRates, 0xFE, sizeof i.tLineRates);
  i.boShdslTransportKnown = 1;
  snprintf(i.acIfName, sizeof i.acIfName, "ppp%u", vl(ctx));
  memset(i.acLowerIfName, 0, sizeof i.acLowerIfName);
  memset(&i.tIpInfo, 0, sizeof i.tIpInfo);
  make_vl_dir(i.acVlDir, vl(ctx));
  vl_file(ctx, i.acLogLast, "xmd35loglast.txt");
  vl_file(ctx, i.acLog, "xmd35log.txt");
  vl_file(ctx, i.acOptions, "ppp_options");
  vl_file(ctx, i.acChat, "ppp_chat");
  for (const char *f : {i.acLogLast, i.acLog, i.acOptions, i.acChat}) remove_vl_file(f);
  ppp_ipv6_init_data(ctx);
  // The sender is rewritten so that the lower process answers this process and not the upper.
  ctx.msg()->tCtrl.eSender = ptPPP->bOwnId;
  pass_on(ctx, i.eLower);
  go(ctx, PPP_STATE_STARTING);
}

void lower_up(const PPP_CTX_TYPE &ctx) {
  // On a restart the self-sent ACTIVATED carries the saved information, so the lower process, the
  // IP information and the lower interface name of the first activation are kept.
  if (!inst(ctx).boRestart) {
    if (ctx.msg()->tCtrl.eSender < NOF_IPC_IDS) inst(ctx).eLower = ctx.msg()->tCtrl.eSender;
    if (msg_body_length(ctx.msg()) >= 1 + sizeof(VL_IP_INFO_TYPE)) {
      memcpy(&inst(ctx).tIpInfo, &ctx.msg()->abBody[1], sizeof inst(ctx).tIpInfo);
    }
    // The copy is terminated by force, since the name in tIpInfo may fill its field.
    memcpy(inst(ctx).acLowerIfName, inst(ctx).tIpInfo.acIfName, sizeof inst(ctx).acLowerIfName);
    inst(ctx).acLowerIfName[sizeof inst(ctx).acLowerIfName - 1] = '\0';
  }
  // The activation delay must elapse again on every activation, restarts included.
  inst(ctx).boDelayElapsed = 0;
  const VIRTUAL_PROFILE_TYPE *rec = ppp_vl_conf(ctx);
  if (rec->bIpVersion > 3) {
    // No IP layer of PPP would run: the line would wait for ever.
    PPP_LOG(ppp_vl_text(ctx), "IP mode <%u> has no meaning on a PPP line, line failed", rec->bIpVersion);
    return report_failed(ctx);
  }
  // Mode 3 with IPv6 address mode 1 fails before any machine runs. IPv6 error 7 is reported to
  // trace first.
  if (rec->bIpVersion == 3 && rec->tIpv6.bAddrMode == 1) {
    inst(ctx).bIpv6Error = 7;
    fail_v6(ctx);
    return report_failed(ctx);
  }
  run_ip_machines(ctx);
  ppp_pppd_run(ctx);
  layer_check(ctx, CHECK_STARTING);
}

// ---- MSG_2_APPL ----

void statistics_record(const PPP_CTX_TYPE &ctx, uint8_t out[CC_IF_STATISTIC_KEY_SIZE]) {
  // The key is zero apart from the fixed bytes 0..4 and the interface name from byte 5 on, which
  // is at most PPP_IF_NAME_SIZE - 1 bytes long.
  memset(out, 0, CC_IF_STATISTIC_KEY_SIZE);
  out[0] = 1;
  out[1] = vl(ctx);
  out[2] = 1;
  out[3] = 38;
  out[4] = 0;
  memcpy(&out[5], inst(ctx).acIfName, strnlen(inst(ctx).acIfName, PPP_IF_NAME_SIZE - 1));
}

bool capture_here(const PPP_CTX_TYPE &ctx) {
  // Capture is started here only for lines with capture set that run PPPoA or a USB modem.
  return inst(ctx).boCapture && (inst(ctx).boPppoa || inst(ctx).boUsbModem);
}

void tcpdump(const PPP_CTX_TYPE &ctx, uint8_t ev) {
  uint8_t r[CE_TCPDUMP_RECORD_SIZE] = {};
  CE_TCPDUMP_RECORD_TYPE rec{};
  rec.dwVlId.set(vl(ctx));
  memcpy(rec.acIfName, inst(ctx).acIfName, strnlen(inst(ctx).acIfName, PPP_IF_NAME_SIZE - 1));
  memcpy(r, &rec, sizeof rec);
  send_ce_tcpdump(ev, r);
}

void register_interface(const PPP_CTX_TYPE &ctx) {
  // Registered once per activation; init_instance clears the flag. The ppp name is written into
  // both name fields of the IP information, so the later ACTIVATED names the ppp interface.
  if (inst(ctx).boStatsRegistered) return;
  memcpy(inst(ctx).tIpInfo.acIfName, inst(ctx).acIfName, PPP_IF_NAME_SIZE);
  memcpy(inst(ctx).tIpInfo.acIfName2, inst(ctx).acIfName, PPP_IF_NAME_SIZE);
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE];
  statistics_record(ctx, key);
  send_cc_if_statistics(0, key);
  if (capture_here(ctx)) tcpdump(ctx, CE_TCPDUMP_EV_START);
  inst(ctx).boStatsRegistered = 1;
}

void unregister_interface(const PPP_CTX_TYPE &ctx) {
  // Unregistered only after a registration, and once.
  if (!inst(ctx).boStatsRegistered || inst(ctx).boStatsUnregistered) return;
  if (capture_here(ctx)) tcpdump(ctx, CE_TCPDUMP_EV_STOP);
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE];
  statistics_record(ctx, key);
  send_cc_if_statistics(1, key);
  inst(ctx).boStatsUnregistered = 1;
}

// Runs the IP machine the text is for and registers or unregisters the interface; false for a text
// that is not one of ours.
bool appl_texts(const PPP_CTX_TYPE &ctx, bool with_pppd_on_down) {
  // with_pppd_on_down lets the pppd machine also see the down texts. ACTIVATING and
  // ACT_DELAY_RUNNING pass true; the later states pass false.
  switch (ppp_appl_kind(ctx)) {
    case PPP_APPL_IP_UP:
      if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
      register_interface(ctx);
      return true;
    case PPP_APPL_IPV6_UP:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      register_interface(ctx);
      return true;
    case PPP_APPL_IP_DOWN:
      if (with_pppd_on_down) ppp_pppd_run(ctx);
      if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
      unregister_interface(ctx);
      return true;
    case PPP_APPL_IPV6_DOWN:
      if (with_pppd_on_down) ppp_pppd_run(ctx);
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      unregister_interface(ctx);
      return true;
    default: return false;
  }
}

// ---- common pieces of the states ----

void log_unexpected_msg(const PPP_CTX_TYPE &ctx, const char *fn) {
  PPP_LOG(fn, "rcvd not expected message <%d>", type(ctx));
}
void log_unexpected_cc(const PPP_CTX_TYPE &ctx, const char *fn) {
  PPP_LOG(fn, "rcvd not expected CC event <%d>", ppp_event(ctx));
}

void store_info(const PPP_CTX_TYPE &ctx) {
  // The callers pass only INFO events 0 and 4. min_body ensures that the union bytes after the
  // event byte are in the message.
  if (ppp_event(ctx) == CC_INFO_EV_RATES) {
    memcpy(&inst(ctx).tLineRates, &ctx.msg()->abBody[1], sizeof inst(ctx).tLineRates);
  } else {
    inst(ctx).bShdslTransport = ctx.msg()->abBody[1];
    inst(ctx).boShdslTransportKnown = 1;
  }
}

// INFO 0 and 4 stored and forwarded; true when it was one of them.
bool relay_info(const PPP_CTX_TYPE &ctx) {
  const uint8_t ev = ppp_event(ctx);
  // Any other INFO event is left to the caller, which may log it.
  if (ev != CC_INFO_EV_RATES && ev != CC_INFO_EV_SHDSL_TRANSPORT) return false;
  store_info(ctx);
  send_info_up(ctx, ev, &ctx.msg()->abBody[1]);
  return true;
}

// The machine that owns the expired handle.
void expiry_to_owner(const PPP_CTX_TYPE &ctx) {
  // The pppd timer is tried first, then the IPv4 guard. ppp_ipv6_owns_expiry decides for the IPv6
  // handles. An expiry that matches none of them does nothing.
  if (ppp_expiry_of(ctx, &inst(ctx).tPppdTimer)) return ppp_pppd_run(ctx);
  if (ppp_expiry_of(ctx, &inst(ctx).tIpv4Timer)) {
    if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
    return;
  }
  if (ppp_ipv6_owns_expiry(ctx) && inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
}

void ce_ppp_all(const PPP_CTX_TYPE &ctx) {
  // pppd runs first, so the IP machines see the pppd state that this message produced.
  ppp_pppd_run(ctx);
  run_ip_machines(ctx);
}

// ---- the states ----

void ppp_state_idle(const PPP_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON) {
    // Only an ACTIVATE starts a line. Expiries are dropped without a log, since timers of an ended
    // activation may still fire.
    if (ppp_event(ctx) == CC_EV_ACTIVATE) return init_instance(ctx);
    return log_unexpected_cc(ctx, __func__);
  }
  if (type(ctx) == MSG_EXPIRY) return;
  log_unexpected_msg(ctx, __func__);
}

void ppp_state_starting(const PPP_CTX_TYPE &ctx) {
  // STARTING waits for the lower process's answer to the ACTIVATE forwarded by init_instance.
  if (type(ctx) != MSG_CC_COMMON) return log_unexpected_msg(ctx, __func__);
  switch (ppp_event(ctx)) {
    case CC_EV_ACTIVATED: return lower_up(ctx);
    case CC_EV_DEACTIVATE: return deactivate(ctx);
    case CC_EV_FAILED: return lower_failed(ctx);
    default: return log_unexpected_cc(ctx, __func__);
  }
}

// ACTIVATING and ACT_DELAY_RUNNING share the chain events and the line information.
bool chain_and_info(const PPP_CTX_TYPE &ctx, const char *fn) {
  if (type(ctx) == MSG_CC_COMMON) {
    if (ppp_event(ctx) == CC_EV_DEACTIVATE) {
      deactivate(ctx);
    } else if (ppp_event(ctx) == CC_EV_FAILED) {
      lower_failed(ctx);
    } else {
      log_unexpected_cc(ctx, fn);
    }
    return true;
  }
  if (type(ctx) == MSG_CC_COMMON_INFO) {
    const uint8_t ev = ppp_event(ctx);
    if (ev == CC_INFO_EV_RATES || ev == CC_INFO_EV_SHDSL_TRANSPORT) {
      store_info(ctx);
    } else if (ev >= 1 && ev <= 3) {
      if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
      layer_check(ctx, state(ctx) == PPP_STATE_ACTIVATING ? CHECK_ACTIVATING : CHECK_DELAY);
    } else {
      PPP_LOG(ppp_vl_text(ctx), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    }
    return true;
  }
  return false;
}

void ppp_state_activating(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    // Every pppd report runs pppd and both IP machines before the check.
    case MSG_CE_PPP_COMMON: ce_ppp_all(ctx); return layer_check(ctx, CHECK_ACTIVATING);
    case MSG_CE_IP_COMMON:
      // A rejected IPCP stops the IPv4 guard and forces the IPv4 machine to DEACT_AWAITING before
      // it runs, so the check sees a failed IPv4 layer.
      if (ppp_event(ctx) == CE_IP_EV_IPCP_REJECTED) {
        stop_ppp_ctrl_timer(&inst(ctx).tIpv4Timer);
        adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, PPP_IPV4_STATE_DEACT_AWAITING);
      } else {
        PPP_LOG(ppp_vl_text(ctx), "ignore Event %d (MSG_CE_IP_COMMON)", ppp_event(ctx));
      }
      if (inst(ctx).boIpv4Enabled) ppp_ipv4_run(ctx);
      ppp_pppd_run(ctx);
      return layer_check(ctx, CHECK_ACTIVATING);
    case MSG_CE_IPV6_COMMON:
      // Event 18 does for the IPv6 machine what the IPCP rejection does for IPv4.
      if (ppp_event(ctx) == 18) {
        stop_ppp_ctrl_timer(&inst(ctx).tIpv6Timer);
        adt_sm_set_state_id(&inst(ctx).ptIpv6Sm, PPP_IPV6_STATE_DEACT_AWAITING);
      }
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      ppp_pppd_run(ctx);
      return layer_check(ctx, CHECK_ACTIVATING);
    case MSG_CE_DNSLOOKUP_COMMON:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      ppp_pppd_run(ctx);
      // With CHECK_DELAY and boDelayElapsed still 0 (cleared by lower_up), an up result reports
      // nothing here and the state stays ACTIVATING. Failures are still reported.
      return layer_check(ctx, CHECK_DELAY);
    case MSG_EXPIRY: expiry_to_owner(ctx); return layer_check(ctx, CHECK_ACTIVATING);
    case MSG_2_APPL:
      if (appl_texts(ctx, true)) layer_check(ctx, CHECK_ACTIVATING);
      return;
    case MSG_CC_CONF:
      // CC_CONF event 1 goes to the pppd machine alone, with no layer check.
      if (ppp_event(ctx) == 1) return ppp_pppd_run(ctx);
      return PPP_LOG(__func__, "rcvd not expected CC_CONF event <%d>", ppp_event(ctx));
    default:
      if (chain_and_info(ctx, __func__)) return;
      return log_unexpected_msg(ctx, __func__);
  }
}

void ppp_state_act_delay_running(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_PPP_COMMON: ce_ppp_all(ctx); return layer_check(ctx, CHECK_DELAY);
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      ppp_pppd_run(ctx);
      return layer_check(ctx, CHECK_DELAY);
    case MSG_EXPIRY:
      // The handle's id is cleared, so a later stop_ppp_ctrl_timer on it does nothing.
      if (ppp_expiry_of(ctx, &inst(ctx).tDelayTimer)) {
        inst(ctx).tDelayTimer.abId[0] = 0;
        inst(ctx).tDelayTimer.abId[1] = 0;
        inst(ctx).boDelayElapsed = 1;
        return layer_check(ctx, CHECK_DELAY);
      }
      // Only an expiry with tag 4 in byte 3 (the tIpv6Timer tag set in ppp_module_init) is logged.
      // Other foreign expiries are dropped.
      if (ctx.msg()->abBody[3] == 4) PPP_LOG(__func__, "rcvd not expected timer <%d>", ctx.msg()->abBody[1]);
      return;
    case MSG_2_APPL: {
      const PPP_APPL_KIND_TYPE k = ppp_appl_kind(ctx);
      // During the delay only the down texts matter. They stop the delay, return the line to
      // ACTIVATING and check again, which can start a fresh delay.
      if ((k == PPP_APPL_IP_DOWN || k == PPP_APPL_IPV6_DOWN) && appl_texts(ctx, true)) {
        stop_ppp_ctrl_timer(&inst(ctx).tDelayTimer);
        go(ctx, PPP_STATE_ACTIVATING);
        layer_check(ctx, CHECK_ACTIVATING);
      }
      return;
    }
    default:
      if (chain_and_info(ctx, __func__)) return;
      return log_unexpected_msg(ctx, __func__);
  }
}

void ppp_state_activated(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CC_COMMON_INFO:
      if (!relay_info(ctx)) PPP_LOG(ppp_vl_text(ctx), "ignore Event %d (MSG_CC_COMMON_INFO)", ppp_event(ctx));
      return;
    case MSG_2_APPL: {
      const PPP_APPL_KIND_TYPE k = ppp_appl_kind(ctx);
      if (k == PPP_APPL_IP_DOWN || k == PPP_APPL_IPV6_DOWN) {
        // pppd does not see the down text here; the check reads only the IP machines and the pppd
        // state.
        appl_texts(ctx, false);
        activated_check(ctx);
      }
      return;
    }
    case MSG_CE_PPP_COMMON: ppp_pppd_run(ctx); return activated_check(ctx);
    case MSG_CE_IPV6_COMMON:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      return activated_check(ctx);
    case MSG_CC_COMMON:
      if (ppp_event(ctx) == CC_EV_DEACTIVATE) return deactivate(ctx);
      if (ppp_event(ctx) == CC_EV_FAILED) return lower_failed(ctx);
      return log_unexpected_cc(ctx, __func__);
    // Expiries are dropped while the line is up.
    case MSG_EXPIRY: return;
    default: return log_unexpected_msg(ctx, __func__);
  }
}

void ppp_state_deact_awaiting(const PPP_CTX_TYPE &ctx) {
  // The line waits for the upper's DEACTIVATE but keeps feeding the machines, so pppd and the IP
  // layers can finish.
  switch (type(ctx)) {
    case MSG_CC_COMMON_INFO: relay_info(ctx); return;
    case MSG_2_APPL: appl_texts(ctx, false); return;
    case MSG_CE_PPP_COMMON: return ppp_pppd_run(ctx);
    case MSG_CE_IPV6_COMMON:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      return;
    case MSG_EXPIRY: return expiry_to_owner(ctx);
    case MSG_CC_COMMON:
      // Other chain events, such as a late FAILED from the lower process, are dropped without a
      // log.
      if (ppp_event(ctx) == CC_EV_DEACTIVATE) return deactivate(ctx);
      return;
    default: return log_unexpected_msg(ctx, __func__);
  }
}

void ppp_state_deactivating(const PPP_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_PPP_COMMON:
      // A STARTED report is logged and dropped without running pppd.
      if (ppp_event(ctx) == CE_PPP_EV_STARTED) {
        return PPP_LOG(__func__, "rcvd not expected MSG_CE_PPP_COMMON event <%d>", ppp_event(ctx));
      }
      ppp_pppd_run(ctx);
      // Only ENDED can change where the stop stands, so only ENDED runs the steps again.
      if (ppp_event(ctx) == CE_PPP_EV_ENDED) deactivation_steps(ctx);
      return;
    case MSG_EXPIRY:
      // Every owner's timer ends a part of the stop: the IPv4 guard, the IPv6 guard and the pppd
      // stop timer, which leaves the pppd machine IDLE so that the line can finish.
      if (ppp_expiry_of(ctx, &inst(ctx).tIpv4Timer) || ppp_ipv6_owns_expiry(ctx) ||
          ppp_expiry_of(ctx, &inst(ctx).tPppdTimer)) {
        expiry_to_owner(ctx);
        return deactivation_steps(ctx);
      }
      return;
    case MSG_CE_IPV6_COMMON:
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      ppp_pppd_run(ctx);
      return deactivation_steps(ctx);
    case MSG_2_APPL: appl_texts(ctx, false); return deactivation_steps(ctx);
    case MSG_CC_CONF:
      if (ppp_event(ctx) == 1) ppp_pppd_run(ctx);
      return;
    case MSG_CC_COMMON_INFO: relay_info(ctx); return;
    case MSG_CC_COMMON: return log_unexpected_cc(ctx, __func__);
    default: return log_unexpected_msg(ctx, __func__);
  }
}

void ppp_state_restart_awaiting(const PPP_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return log_unexpected_msg(ctx, __func__);
  if (ppp_event(ctx) == CC_EV_DEACTIVATE) return deactivate(ctx);
  if (ppp_event(ctx) != CC_EV_ACTIVATE) return log_unexpected_cc(ctx, __func__);
  // The errors of the last attempt are cleared, and zero failures are sent to trace for both
  // layers.
  inst(ctx).bIpv4Error = 0;
  inst(ctx).bIpv6Error = 0;
  ppp_ipv6_init_data(ctx);
  send_common_ip(ctx, MC_IP_EV_IPV4_FAILURE, 0);
  send_common_ip(ctx, MC_IP_EV_IPV6_FAILURE, 0);
  // STARTING is set before the ACTIVATED is queued to this process. There ppp_state_starting takes
  // it as the lower's answer, and lower_up keeps the saved information because boRestart is set.
  go(ctx, PPP_STATE_STARTING);
  VL_IP_INFO_TYPE info = inst(ctx).tIpInfo;
  // The lower interface name replaces the ppp name that register_interface wrote into tIpInfo.
  memcpy(info.acIfName, inst(ctx).acLowerIfName, sizeof info.acIfName);
  info.bPppRestart = inst(ctx).boRestart;
  LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  c.eSender = ptPPP->bOwnId;
  send_cc_common_with_union(CC_EV_ACTIVATED, ptPPP->bOwnId, &c, &info);
}

void ppp_state_stopping(const PPP_CTX_TYPE &ctx) {
  // IPv6 events are dropped without a log while the lower layer goes down.
  if (type(ctx) == MSG_CE_IPV6_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) return log_unexpected_msg(ctx, __func__);
  if (ppp_event(ctx) != CC_EV_DEACTIVATED) {
    return PPP_LOG(__func__, "rcvd not expected MSG_CC_COMMON message <%d>", ppp_event(ctx));
  }
  // The lower's DEACTIVATED goes on to the upper with this process as sender, and the line is IDLE
  // again.
  ctx.msg()->tCtrl.eSender = ptPPP->bOwnId;
  pass_on(ctx, inst(ctx).eUpper);
  go(ctx, PPP_STATE_IDLE);
}

const ADT_SM_STATE_DEF_TYPE a1tPppStates[PPP_NOF_STATES] = {
    LINE_STATE_DEF(PPP_STATE_IDLE, ppp_state_idle),
    LINE_STATE_DEF(PPP_STATE_STARTING, ppp_state_starting),
    LINE_STATE_DEF(PPP_STATE_ACTIVATING, ppp_state_activating),
    LINE_STATE_DEF(PPP_STATE_ACT_DELAY_RUNNING, ppp_state_act_delay_running),
    LINE_STATE_DEF(PPP_STATE_ACTIVATED, ppp_state_activated),
    LINE_STATE_DEF(PPP_STATE_DEACT_AWAITING, ppp_state_deact_awaiting),
    LINE_STATE_DEF(PPP_STATE_DEACTIVATING, ppp_state_deactivating),
    LINE_STATE_DEF(PPP_STATE_RESTART_AWAITING, ppp_state_restart_awaiting),
    LINE_STATE_DEF(PPP_STATE_STOPPING, ppp_state_stopping),
};

// ---- the dispatcher ----

bool select(PPP_CTX_TYPE &ctx, uint8_t v, const char *what) {
  // line_select refuses a VL id outside the instance table. The message is logged and dropped.
  if (line_select(ctx, ptPPP->a1tInst, v)) return true;
  PPP_LOG("ppp_message_evaluation", "%s for VL <%u> outside 0..50 dropped", what, v);
  return false;
}

void run_ppp_machine(PPP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptPppSm); }

// The line is this process's kind: PPP (1) in ppp_ctrl, PPTP (2) in pptp_ctrl; every other kind
// (3 included, which ip_ctrl hands here) goes on to the next process. Bridge mode leaves every line
// to the processes below.
bool own_line(uint8_t v) {
  // In bridge mode this process owns no line, so every chain message is passed on.
  if (bridge_mode_is_configured()) return false;
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&ptPPP->tConfiguration, v);
  const uint8_t kind = rec->bConnectionType;
  return kind == (ptPPP->boIsPppCtrl ? VL_CONNECTION_PPP : VL_CONNECTION_PPTP);
}

void chain_message(PPP_CTX_TYPE &ctx) {
  const uint8_t v = ctx.msg()->tCtrl.bVlId;
  // A foreign line, or a VL id out of range, goes on unchanged to the next process: the bridge
  // from ppp_ctrl, ip_ctrl from pptp_ctrl.
  if (v >= NOF_VIRTUAL_LINES || !own_line(v)) return pass_on(ctx, static_cast<uint8_t>(ptPPP->dwNextProcess));
  line_select(ctx, ptPPP->a1tInst, v);
  // LINE_INFO does not reach the machine. The access id comes from byte 1 (0 with a one-byte
  // body), boPppoa is derived from it, and the message goes on to the upper.
  if (ppp_event(ctx) == CC_EV_LINE_INFO) {
    inst(ctx).dwAccessId = msg_body_length(ctx.msg()) >= 2 ? ctx.msg()->abBody[1] : 0;
    const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptPPP->tConfiguration);
    const uint32_t a = inst(ctx).dwAccessId;
    inst(ctx).boPppoa = ppp_vl_conf(ctx)->tAtm.bPayload == 0 &&
                        (a == 0 || (a == 2 && ap != nullptr && ap->tSettings.bShdslTransport == 0));
    return pass_on(ctx, inst(ctx).eUpper);
  }
  run_ppp_machine(ctx);
}

// The minimum body each type needs before its handlers index abBody. MSG_EXPIRY needs the whole
// handle, since ppp_expiry_of compares it and byte 2 selects the VL. 0 admits any length, for
// example MSG_2_APPL, whose fields ppp_appl_field bounds itself.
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

void dispatch(PPP_CTX_TYPE &ctx) {
  const uint16_t t = type(ctx);
  // Short messages are dropped before anything reads their body.
  if (msg_body_length(ctx.msg()) < min_body(t)) {
    PPP_LOG("ppp_message_evaluation", "message <%d> with %u body bytes dropped", t, msg_body_length(ctx.msg()));
    return;
  }
  switch (t) {
    case MSG_2_APPL: {
      // A MSG_2_APPL carries its VL id in one of its text fields, not in the header.
      const uint8_t v = msg_2_appl_vl(ctx.msg());
      if (!line_select(ctx, ptPPP->a1tInst, v)) {
        return PPP_LOG("ppp_message_evaluation", "MSG_2_APPL without a VL id of 0..50 in field 1 dropped");
      }
      return run_ppp_machine(ctx);
    }
    case MSG_CC_COMMON: return chain_message(ctx);
    case MSG_CE_PPP_COMMON:
      // The ctrl process's reports come from this process's own children only; pppd's own lines
      // may come from anywhere (it is a program, not a row).
      if ((ppp_event(ctx) == CE_PPP_EV_STARTED || ppp_event(ctx) == CE_PPP_EV_ENDED) &&
          ctx.msg()->tCtrl.eSender != ptPPP->bOwnId) {
        // The STARTED and ENDED reports are accepted only with this process's own id as sender.
        PPP_LOG("ppp_message_evaluation", "MSG_CE_PPP_COMMON event %d from <%u> dropped", ppp_event(ctx),
                ctx.msg()->tCtrl.eSender);
        return;
      }
      [[fallthrough]];
    case MSG_CC_COMMON_INFO:
    case MSG_CE_IP_COMMON:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, msg_name(t))) return;
      return run_ppp_machine(ctx);
    case MSG_CC_DNS_COMMON:
      // dns_ctrl's answer that lets a line's waiting AFTR lookup go: it changes nothing of the line's
      // state, so the IPv6 machine alone takes it.
      if (!ipv6_is_aftr_resolver_answer(ctx.msg())) {
        return PPP_LOG("ppp_message_evaluation", "MSG_CC_DNS_COMMON event %d from <%u> dropped", ppp_event(ctx),
                       ctx.msg()->tCtrl.eSender);
      }
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, "MSG_CC_DNS_COMMON")) return;
      if (inst(ctx).boIpv6Enabled) ppp_ipv6_run(ctx);
      return;
    case MSG_CC_CONF:
      if (ppp_event(ctx) != 1) {
        return PPP_LOG("ppp_message_evaluation", "rcvd not expected CC_CONF event <%d>", ppp_event(ctx));
      }
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, "MSG_CC_CONF")) return;
      // The held account queries learn of the answer before the line's machine runs.
      ppp_account_answered();
      return run_ppp_machine(ctx);
    case MSG_EXPIRY:
      // Byte 2 of the handle is the VL id written by start_ppp_ctrl_timer.
      if (!select(ctx, ctx.msg()->abBody[2], "MSG_EXPIRY")) return;
      return run_ppp_machine(ctx);
    default: return PPP_LOG("ppp_message_evaluation", "rcvd unknown message <%d>", t);
  }
}

}  // namespace

// ---- shared with the machines ----

PPP_MODULE_TYPE *ppp_module() { return ptPPP; }
const VIRTUAL_PROFILE_TYPE *ppp_vl_conf(const PPP_CTX_TYPE &ctx) {
  return conf_vl_record(&ptPPP->tConfiguration, vl(ctx));
}
const PPP_PROFILE_TYPE *ppp_profile_conf(const PPP_CTX_TYPE &ctx) {
  const uint8_t k = ppp_vl_conf(ctx)->bPppProfileIndex;
  // An index beyond the profile table gives no profile. init_instance then counts a delay of 0.
  return k < NOF_PPP_PROFILES ? &ptPPP->tConfiguration.a1tPppProfile[k] : nullptr;
}
const char *ppp_vl_text(const PPP_CTX_TYPE &ctx) {
  // One buffer serves every call, so a second call overwrites the text of the first. Without an
  // instance, 255 stands in the text.
  static char text[8];
  snprintf(text, sizeof text, "%u", ctx.ptInst != nullptr ? vl(ctx) : 255u);
  return text;
}
// min_body guarantees this byte for every type that has a body minimum.
uint8_t ppp_event(const PPP_CTX_TYPE &ctx) { return ctx.msg()->abBody[0]; }

// Field 0 must be "PPP-" in ppp_ctrl or "PPTP-" in pptp_ctrl, followed by exactly one of the four
// names. "PPTP-pppd-ip-up" arriving at ppp_ctrl gives NONE.
PPP_APPL_KIND_TYPE ppp_appl_kind(const PPP_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_2_APPL) return PPP_APPL_NONE;
  char f0[PPP_APPL_FIELD_TEXT];
  ppp_appl_field(ctx, 0, f0);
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

void ppp_appl_field(const PPP_CTX_TYPE &ctx, unsigned k, char (&out)[PPP_APPL_FIELD_TEXT]) {
  // The field is copied only as far as the message holds bytes. A field that starts past the end,
  // or is cut short, leaves the rest of out zero.
  memset(out, 0, sizeof out);
  const unsigned at = MSG_2_APPL_FIELD_OFFSET + k * MSG_2_APPL_FIELD_SIZE;
  const unsigned size = msg_body_length(ctx.msg()) + LX_MSG_HEADER_SIZE;
  if (at >= size) return;
  const unsigned n = size - at < MSG_2_APPL_FIELD_SIZE ? size - at : MSG_2_APPL_FIELD_SIZE;
  memcpy(out, msg_bytes(ctx.msg()) + at, n);
  out[strnlen(out, n)] = '\0';
}

void start_ppp_ctrl_timer(const PPP_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds) {
  // A running timer is stopped before its handle is reused. Byte 3, the handle's tag, survives the
  // reset. The id goes into bytes 0..1 high byte first, and the VL into byte 2.
  if (ppp_timer_id(handle) != 0) stop_timer(handle);
  const uint8_t tag = handle->abId[3];
  memset(handle, 0, sizeof *handle);
  handle->abId[0] = static_cast<uint8_t>(id >> 8);
  handle->abId[1] = static_cast<uint8_t>(id);
  handle->abId[2] = vl(ctx);
  handle->abId[3] = tag;
  start_timer(handle, seconds);
}

void stop_ppp_ctrl_timer(TIMER_HANDLE_TYPE *handle) {
  // Id 0 marks a handle that is not running. After a stop only the id is cleared, so the VL and
  // the tag stay.
  if (ppp_timer_id(handle) == 0) return;
  stop_timer(handle);
  handle->abId[0] = 0;
  handle->abId[1] = 0;
}

uint16_t ppp_timer_id(const TIMER_HANDLE_TYPE *handle) {
  return static_cast<uint16_t>((handle->abId[0] << 8) | handle->abId[1]);
}

bool ppp_expiry_of(const PPP_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE *handle) {
  // All TIMER_HANDLE_SIZE bytes must agree. The same id on another VL, or on another handle with
  // another tag, therefore does not match, and neither does any handle that is not running.
  return type(ctx) == MSG_EXPIRY && ppp_timer_id(handle) != 0 &&
         memcmp(ctx.msg()->abBody, handle, TIMER_HANDLE_SIZE) == 0;
}

void ppp_send_vl_menu_msg(const PPP_CTX_TYPE &ctx, uint16_t id, uint16_t body, uint8_t ev, const void *data,
                          unsigned length) {
  LX_MSG_TYPE *m = create_msg(id, body);
  // When no message can be created, the report is dropped without a log.
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = vl(ctx);
  m->tCtrl.eSender = ptPPP->bOwnId;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
  m->abBody[0] = ev;
  // The data is cut to the body minus the event byte.
  if (length > body - 1u) length = body - 1u;
  if (data != nullptr) memcpy(&m->abBody[1], data, length);
  // A message that could not be sent is released here.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void ppp_send_mc_common_ppp_bytes(const PPP_CTX_TYPE &ctx, uint8_t ev, const void *data, unsigned length) {
  ppp_send_vl_menu_msg(ctx, MSG_MC_COMMON_PPP, MC_COMMON_PPP_BODY, ev, data, length);
}

bool ppp_provisioning_mode(const PPP_CTX_TYPE &ctx) {
  // Provisioning mode needs remote management 1 on the VL and a zero first byte of the lock.
  return ppp_vl_conf(ctx)->tServices.bRemoteManagement == 1 && ptPPP->tConfiguration.tTr069Lock[0] == 0;
}

void ppp_send_system_error(const PPP_CTX_TYPE &ctx, uint8_t restart, const char *file, int line) {
  __send_mc_system_error(restart, PPP_ORIGIN, 0, vl(ctx), file, line, "");
}

void ppp_module_init(uint8_t own) {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same tables for the same lines, they are only set back to their first state below.
  struct Machines {
    ADT_SM_TYPE *ptPppSm, *ptPppdSm, *ptIpv4Sm, *ptIpv6Sm;
  };
  // The machine pointers are saved here, because the memset below clears the whole module.
  Machines kept[NOF_VIRTUAL_LINES];
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    PPP_INST_TYPE &i = ptPPP->a1tInst[v];
    kept[v] = {i.ptPppSm, i.ptPppdSm, i.ptIpv4Sm, i.ptIpv6Sm};
    ipv6_free_lists(&i.tIpv6);
  }
  // The list is freed while its pointer is still held, before the memset clears it.
  if (ptPPP->ptHeldAccountQueries != nullptr) adt_ddllist_free(&ptPPP->ptHeldAccountQueries);
  memset(ptPPP, 0, sizeof *ptPPP);
  ptPPP->bOwnId = own;
  ptPPP->boIsPppCtrl = own == IPC_PPP_CTRL ? 1 : 0;
  // The next process is the bridge in ppp_ctrl and ip_ctrl in pptp_ctrl.
  ptPPP->dwNextProcess = ptPPP->boIsPppCtrl ? IPC_BRIDGE : IPC_IP_CTRL;
  adt_ddllist_new(&ptPPP->ptHeldAccountQueries);
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    PPP_INST_TYPE &i = ptPPP->a1tInst[v];
    i.dwVlId = v;
    i.ptPppSm = kept[v].ptPppSm;
    i.ptPppdSm = kept[v].ptPppdSm;
    i.ptIpv4Sm = kept[v].ptIpv4Sm;
    i.ptIpv6Sm = kept[v].ptIpv6Sm;
    // The kept machine gets the same states again and starts from its first state.
    adt_sm_renew_with_states(&i.ptPppSm, a1tPppStates, PPP_NOF_STATES, v);
    // Each handle of an instance has its own tag, so that an expiry names one of them.
    i.tDelayTimer.abId[3] = 1;
    i.tPppdTimer.abId[3] = 2;
    i.tIpv4Timer.abId[3] = 3;
    i.tIpv6Timer.abId[3] = 4;
    // Until an activation names them, the lower process is the next process and the upper is
    // vl_ctrl.
    i.eLower = static_cast<uint8_t>(ptPPP->dwNextProcess);
    i.eUpper = IPC_VL_CTRL;
    reg_ppp_pppd_sm(i);
    reg_ppp_ipv4_sm(i);
    reg_ppp_ipv6_sm(i);
  }
}

void ppp_evaluate_msg(LX_MSG_TYPE **msg) {
  const uint16_t t = msg_type(*msg);
  // Configuration chain messages go to conf_chain_take with the message pointer and never reach
  // the dispatcher.
  if (conf_chain_message(t)) {
    conf_chain_take(ptPPP->bOwnId, msg, &ptPPP->tConfiguration);
    return;
  }
  PPP_CTX_TYPE ctx{msg};
  dispatch(ctx);
}

void ppp_message_evaluation(uint8_t own) {
  ppp_module_init(own);
  for (;;) {
    // The process blocks here for each message, and every received message is released once it has
    // been evaluated.
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    ppp_evaluate_msg(&m);
    release_msg(&m);
  }
}

void pptp_ctrl_main() { ppp_message_evaluation(IPC_PPTP_CTRL); }
void ppp_ctrl_main() { ppp_message_evaluation(IPC_PPP_CTRL); }
