// ip_ctrl: the process, its dispatcher and the IP machine of every instance.
#include "networking/ip/ip_ctrl/ip_ctrl.h"

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ipv6_func.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/msg_type_id.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"

namespace {

// One instance per virtual line, indexed by the VL id; every line-bound message reaches its
// instance through line_select, and ip_inst_of returns null for an id past the table.
IP_INSTANCE_TYPE a1tInst[NOF_VIRTUAL_LINES];
// Filled only by conf_chain_take in ip_evaluate_msg; every configuration lookup of this process
// (ip_conf, ip_vl_conf, hand_on_to_ppp, the IPTV line search) reads this copy.
ALL_CONF_TYPE tConfiguration;
// Shared with the modules through ip_arp_off_flag and set back to 0 by ip_init.
uint8_t boArpOff = 0;

// Returns a static buffer that the next call overwrites, so the text must be used before vl_text
// is called again; with no selected instance it prints 255, with VL 7 it prints "7".
const char *vl_text(const IP_CTX_TYPE &ctx) {
  static char text[8];
  snprintf(text, sizeof text, "%u", ctx.ptInst != nullptr ? ctx.ptInst->bVlId : 255u);
  return text;
}

// The new state takes effect for the next message handed to this instance's IP machine; the
// current handler runs to its end.
void ip_goto(const IP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&ctx.ptInst->ptIpSm, s); }

// Body byte 0 holds the event; dispatch drops a message shorter than min_body of its type, which
// is at least 1 for every type whose handlers read it.
uint8_t event(const IP_CTX_TYPE &ctx) { return ctx.msg()->abBody[0]; }

// Only the service and the VL are set; every other control field stays zero for the send helpers.
LX_MSG_CTRL_TYPE chain_ctrl(const IP_CTX_TYPE &ctx) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = ctx.ptInst->bSvcId;
  c.bVlId = ctx.ptInst->bVlId;
  return c;
}

// ---- reports ----

void send_up(const IP_CTX_TYPE &ctx, uint8_t ev, const void *u) {
  // A null union selects the plain report without a union part.
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  if (u == nullptr) {
    send_cc_common(ev, ctx.ptInst->eUpper, &c);
  } else {
    send_cc_common_with_union(ev, ctx.ptInst->eUpper, &c, u);
  }
}

// The info report always carries a union, taken from u.
void send_info_up(const IP_CTX_TYPE &ctx, uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  send_cc_common_info_with_union(ev, ctx.ptInst->eUpper, &c, u);
}

// Echoes down the two bytes that ip_inst_deactivate stored from the upper layer's deactivate, so
// the lower layer sees the same values.
void ip_inst_send_deactivate(const IP_CTX_TYPE &ctx) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = ctx.ptInst->abDeactBytes[0];
  u[1] = ctx.ptInst->abDeactBytes[1];
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  send_cc_common_with_union(CC_EV_DEACTIVATE, ctx.ptInst->eLower, &c, u);
}

// Restart flag 0, tagged with a fixed file text and number.
void ip_inst_send_system_error(const IP_CTX_TYPE &ctx) { ip_send_system_error(ctx, 0, "source/ip_ctrl", 1524); }

// Sends the system error first when a module flagged one, then FAILED with the failure record in
// the union, and parks the line in DEACT_AWAITING until the upper layer sends its deactivate.
void ip_inst_report_failure(const IP_CTX_TYPE &ctx) {
  if (ctx.ptInst->boSystemError) ip_inst_send_system_error(ctx);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ctx.ptInst->tFailure, sizeof ctx.ptInst->tFailure);
  send_up(ctx, CC_EV_FAILED, u);
  ip_goto(ctx, IP_INST_STATE_DEACT_AWAITING);
}

// IP up: the menu learns the version; dns_ctrl rewrites the resolver files and its answer sends the
// activation reports.
void ip_up(const IP_CTX_TYPE &ctx, uint8_t version, bool report_version = true) {
  // IP_UP stops ip_state_activating_check_states from evaluating again, and lets chain_message
  // accept dns_ctrl's done event.
  ctx.ptInst->bProgress = IP_PROGRESS_IP_UP;
  // With report_version false, tLine.bIpVersion keeps the value the lower layer put into tLine.
  if (report_version) {
    ip_send_common_ip(ctx, MC_IP_EV_IP_VERSION, version);
    ctx.ptInst->tLine.bIpVersion = version;
  }
  LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  c.eSender = IPC_IP_CTRL;
  c.eReceiver = IPC_DNS_CTRL;
  // Union byte 0 carries the VL id; the other bytes are zero.
  uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {ctx.ptInst->bVlId};
  send_cc_dns_common_with_union(DNS_EV_WRITE_RESOLV_CONF, IPC_DNS_CTRL, &c, u);
}

// The order is the optional SHDSL transport, the line info, the IP version, ACTIVATED with the
// line record, and last the rates.
void ip_inst_report_activated(const IP_CTX_TYPE &ctx) {
  if (shdsl_mode_with_atm_efm_auto_is_configured() && ctx.ptInst->boTransportKnown) {
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {ctx.ptInst->bShdslTransport};
    send_info_up(ctx, CC_INFO_EV_SHDSL_TRANSPORT, u);
  }
  // Only the low byte of dwAccessId fits the union.
  uint8_t u13[CC_COMMON_UNION_SIZE] = {static_cast<uint8_t>(ctx.ptInst->dwAccessId), 2, 1};
  send_up(ctx, CC_EV_LINE_INFO, u13);
  uint8_t u8[CC_COMMON_INFO_UNION_SIZE] = {ctx.ptInst->tLine.bIpVersion};
  send_info_up(ctx, CC_INFO_EV_IP_VERSION, u8);
  send_up(ctx, CC_EV_ACTIVATED, &ctx.ptInst->tLine);
  send_info_up(ctx, CC_INFO_EV_RATES, &ctx.ptInst->tRates);
}

// The failure codes come from the instance, set by the modules or by lower_layer_up.
void fail_v4(const IP_CTX_TYPE &ctx) { ip_send_common_ip(ctx, MC_IP_EV_IPV4_FAILURE, ctx.ptInst->bIpv4FailCode); }
void fail_v6(const IP_CTX_TYPE &ctx) { ip_send_common_ip(ctx, MC_IP_EV_IPV6_FAILURE, ctx.ptInst->bIpv6FailCode); }

// A module counts as failed both when its activation failed and when it already waits for its
// deactivate.
bool v4_failed(uint32_t s) { return s == IPV4_INST_STATE_ACT_FAILED || s == IPV4_INST_STATE_DEACT_AWAITING; }
bool v6_failed(uint32_t s) { return s == IPV6_INST_STATE_ACT_FAILED || s == IPV6_INST_STATE_DEACT_AWAITING; }

// ---- module evaluation ----

void run_modules(const IP_CTX_TYPE &ctx) {
  // IPv4 runs before IPv6 on the same message, so IPv6 sees any state IPv4 set.
  if (ctx.ptInst->boIpv4Used) ipv4_run(ctx);
  if (ctx.ptInst->boIpv6Used) ipv6_run(ctx);
}

// After the lower layer's event 8 (the modules just started).
void evaluate_started_modules(const IP_CTX_TYPE &ctx) {
  // Runs right after the lower layer's ACTIVATED. With IPv4 only and IPv4 ACTIVATED it reports
  // version 0. With both modules, IPv4 in DEACT_AWAITING and IPv6 ACTIVATED, it reports the IPv4
  // failure and goes up as version 1. Only DEACT_AWAITING counts as failed here.
  const bool v4 = ctx.ptInst->boIpv4Used;
  const bool v6 = ctx.ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ctx.ptInst);
  const uint32_t s6 = ipv6_state(ctx.ptInst);
  const uint8_t version = ip_vl_conf(ctx)->bIpVersion;
  // Exactly one module is used.
  if (v4 != v6) {
    // One module: up, failed, still starting.
    const uint32_t s = v4 ? s4 : s6;
    const uint32_t up = v4 ? uint32_t{IPV4_INST_STATE_ACTIVATED} : uint32_t{IPV6_INST_STATE_ACTIVATED};
    const uint32_t failed = v4 ? uint32_t{IPV4_INST_STATE_DEACT_AWAITING} : uint32_t{IPV6_INST_STATE_DEACT_AWAITING};
    const uint32_t starting = v4 ? uint32_t{IPV4_INST_STATE_STARTING} : uint32_t{IPV6_INST_STATE_STARTING};
    if (s == up) return ip_up(ctx, v4 ? 0 : 1);
    if (s == failed) {
      v4 ? fail_v4(ctx) : fail_v6(ctx);
      return ip_inst_report_failure(ctx);
    }
    if (s == starting) return ip_goto(ctx, IP_INST_STATE_ACTIVATING);
    IP_LOG(vl_text(ctx), "ignore state %u", s);
    return;
  }
  // With no module used there is nothing to wait for, and the line stays in STARTING.
  if (!v4 && !v6) {
    IP_LOG(vl_text(ctx), "ignore state %u", s4);
    return;
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_ACTIVATED) {
    // Versions from DUAL to MAP_E (by numeric value) are reported; for any other, the version the
    // lower layer gave is kept.
    if (version >= IP_VERSION_DUAL && version <= IP_VERSION_MAP_E) return ip_up(ctx, version);
    return ip_up(ctx, version, false);
  }
  if (s4 == IPV4_INST_STATE_DEACT_AWAITING && s6 == IPV6_INST_STATE_ACTIVATED) {
    fail_v4(ctx);
    return ip_up(ctx, 1);
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_DEACT_AWAITING) {
    fail_v6(ctx);
    return ip_up(ctx, 0);
  }
  if (s4 == IPV4_INST_STATE_DEACT_AWAITING && s6 == IPV6_INST_STATE_DEACT_AWAITING) {
    fail_v4(ctx);
    fail_v6(ctx);
    return ip_inst_report_failure(ctx);
  }
  // IPv4 waits for a tunnel that needs IPv6, and IPv6 has failed, so the line fails with no
  // separate module reports.
  if (s4 == IPV4_INST_STATE_TUNNEL_WAITING && s6 == IPV6_INST_STATE_DEACT_AWAITING) return ip_inst_report_failure(ctx);
  // Any other pair, for example a module still starting, goes to ACTIVATING, where
  // ip_state_activating_check_states looks again after every module message.
  ip_goto(ctx, IP_INST_STATE_ACTIVATING);
}

// After every module event in ACTIVATING. IP up leaves the state as it is until dns_ctrl answers.
void ip_state_activating_check_states(const IP_CTX_TYPE &ctx) {
  // Once IP is up, only dns_ctrl's answer (through chain_message) moves the line on.
  if (ctx.ptInst->bProgress == IP_PROGRESS_IP_UP) return;  // waiting for dns_ctrl
  const bool v4 = ctx.ptInst->boIpv4Used;
  const bool v6 = ctx.ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ctx.ptInst);
  const uint32_t s6 = ipv6_state(ctx.ptInst);
  const uint8_t version = ip_vl_conf(ctx)->bIpVersion;
  // For a single IPv4 module, any state other than activated or failed just waits for the next
  // message.
  if (v4 && !v6) {
    if (s4 == IPV4_INST_STATE_ACTIVATED) return ip_up(ctx, 0);
    if (v4_failed(s4)) {
      fail_v4(ctx);
      ip_inst_report_failure(ctx);
    }
    return;
  }
  if (v6 && !v4) {
    if (s6 == IPV6_INST_STATE_ACTIVATED) return ip_up(ctx, 1);
    if (v6_failed(s6)) {
      fail_v6(ctx);
      return ip_inst_report_failure(ctx);
    }
    IP_LOG("ip_state_activating_check_states", "ignore state %u", s6);
    return;
  }
  // With no module used the state is left as it is.
  if (!v4 && !v6) return;
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_ACTIVATED) {
    // Both up: DUAL and DS_LITE are reported as configured and every other version as MAP_E, so a
    // MAP_E line reports MAP_E.
    return ip_up(ctx, version == IP_VERSION_DUAL || version == IP_VERSION_DS_LITE
                          ? version
                          : static_cast<uint8_t>(IP_VERSION_MAP_E));
  }
  // Here v4_failed also counts ACT_FAILED, not only DEACT_AWAITING as in evaluate_started_modules.
  if (v4_failed(s4) && s6 == IPV6_INST_STATE_ACTIVATED) {
    fail_v4(ctx);
    return ip_up(ctx, 1);
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && v6_failed(s6)) {
    fail_v6(ctx);
    return ip_up(ctx, 0);
  }
  // A DS-Lite or MAP-E tunnel cannot come up without IPv6, so both failures are reported and the
  // line fails.
  if (s4 == IPV4_INST_STATE_TUNNEL_WAITING && v6_failed(s6)) {
    IP_LOG(vl_text(ctx), "NO IPv6 .. no DS-LITE / MAP-E");
    fail_v6(ctx);
    fail_v4(ctx);
    return ip_inst_report_failure(ctx);
  }
  if (v4_failed(s4) && v6_failed(s6)) {
    fail_v6(ctx);
    fail_v4(ctx);
    ip_inst_report_failure(ctx);
  }
}

// After every module event in ACTIVATED.
void ip_inst_check_activated(const IP_CTX_TYPE &ctx) {
  // A module that is not used never counts as up.
  const bool up4 = ctx.ptInst->boIpv4Used && ipv4_state(ctx.ptInst) == IPV4_INST_STATE_ACTIVATED;
  const bool up6 = ctx.ptInst->boIpv6Used && ipv6_state(ctx.ptInst) == IPV6_INST_STATE_ACTIVATED;
  // The line stays ACTIVATED while at least one used module is activated; it fails only when none
  // is.
  if (!up4 && !up6) ip_inst_report_failure(ctx);
}

// After every module event in DEACTIVATING.
void ip_inst_check_deactivated(const IP_CTX_TYPE &ctx) {
  // Used after every module message in DEACTIVATING. An unused module counts as idle. When both
  // are idle the lower layer is told to deactivate and the line waits in STOPPING.
  const bool v4 = ctx.ptInst->boIpv4Used;
  const bool v6 = ctx.ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ctx.ptInst);
  const uint32_t s6 = ipv6_state(ctx.ptInst);
  const bool idle4 = !v4 || s4 == IPV4_INST_STATE_IDLE;
  const bool idle6 = !v6 || s6 == IPV6_INST_STATE_IDLE;
  if (idle4 && idle6) {
    ip_inst_send_deactivate(ctx);
    ip_goto(ctx, IP_INST_STATE_STOPPING);
    return;
  }
  const bool da4 = s4 == IPV4_INST_STATE_DEACT_AWAITING;
  const bool da6 = s6 == IPV6_INST_STATE_DEACT_AWAITING;
  bool stuck = false;
  if (v4 && !v6) stuck = da4;
  if (v6 && !v4) stuck = da6;
  // With both modules used, the line counts as stuck when each module is idle or in DEACT_AWAITING
  // and at least one of them is in DEACT_AWAITING; the line then reports a failure.
  if (v4 && v6) stuck = (da4 && da6) || (s4 == IPV4_INST_STATE_IDLE && da6) || (da4 && s6 == IPV6_INST_STATE_IDLE);
  if (stuck) ip_inst_report_failure(ctx);
}

// ---- the activation ----

void vl_file_path(const IP_CTX_TYPE &ctx, char (&out)[VL_FILE_PATH_SIZE], const char *dir, const char *name) {
  // A result that does not fit is logged and the truncated path is kept.
  if (snprintf(out, sizeof out, "%s/%s", dir, name) >= static_cast<int>(sizeof out)) {
    IP_LOG(vl_text(ctx), "path of %s too long", name);
  }
}

// Runs on the upper layer's ACTIVATE in IDLE. It resets the per-line data, derives which modules
// run from the configured version, sets the line to STARTING and then passes ACTIVATE down to
// eLower.
void init_ip_instance_data(const IP_CTX_TYPE &ctx) {
  IP_INSTANCE_TYPE &i = *ctx.ptInst;
  i.tIpv4.dwProgramKind = IPV4_PROG_NONE;
  make_vl_dir(i.acVlDir, i.bVlId);
  vl_file_path(ctx, i.acDhcpdConf, i.acVlDir, "udhcpd.conf");
  vl_file_path(ctx, i.acDhcpdLease, i.acVlDir, "udhcpd.lease");
  vl_file_path(ctx, i.acDhcpdPid, i.acVlDir, "udhcpd.pid");
  i.bProgress = IP_PROGRESS_IDLE;
  snprintf(i.tLine.acIfName, sizeof i.tLine.acIfName, "%s", VL_IP_NO_IF_NAME);
  snprintf(i.tLine.acIfName2, sizeof i.tLine.acIfName2, "%s", VL_IP_NO_IF_NAME);
  memset(i.abDeactBytes, 0, sizeof i.abDeactBytes);
  i.eUpper = IPC_PPTP_CTRL;
  i.eLower = IPC_PPP_CTRL;
  i.tFailure = CC_COMMON_FAILURE_TYPE{};
  i.tFailure.dwCause.set(IP_FAILURE_CAUSE);
  i.boSystemError = 0;

  VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&tConfiguration, i.bVlId);
  // The internal line follows the configured data line's version, reduced to plain IPv4, IPv6 or
  // DUAL. The result is written into this process's configuration copy, so later ip_vl_conf reads
  // see it.
  if (i.bVlId == VL_INTERN_2) {
    const VIRTUAL_PROFILE_TYPE *data = conf_vl_record(&tConfiguration, configured_data_vl());
    if (data != nullptr) {
      switch (data->bIpVersion) {
        case IP_VERSION_IPV4: rec->bIpVersion = IP_VERSION_IPV4; break;
        case IP_VERSION_IPV6: rec->bIpVersion = IP_VERSION_IPV6; break;
        case IP_VERSION_DUAL:
        case IP_VERSION_DS_LITE:
        case IP_VERSION_MAP_E: rec->bIpVersion = IP_VERSION_DUAL; break;
        default: IP_LOG(vl_text(ctx), "unexpected tIpVersion.bVersion: %d", data->bIpVersion); break;
      }
    }
  }
  // Example: IPV4 uses only IPv4; IPV6 only IPv6; DUAL, DS_LITE and MAP_E use both modules. The
  // IPv6 test relies on these versions lying from IPV6 to MAP_E in numeric order.
  const uint8_t v = rec->bIpVersion;
  i.boIpv4Used = v == IP_VERSION_IPV4 || v == IP_VERSION_DUAL || v == IP_VERSION_DS_LITE || v == IP_VERSION_MAP_E;
  i.boIpv6Used = v >= IP_VERSION_IPV6 && v <= IP_VERSION_MAP_E;

  i.tMapE = IP_MAP_E_PARAMS_TYPE{};
  i.tIpv4.boOption143 = 0;
  i.tIpv4.boOption144 = 0;
  i.bIpv4FailCode = 0;
  i.bIpv6FailCode = 0;
  ipv6_init_instance_data(&i);
  const uint8_t vl = i.bVlId;
  i.boInternalLine = vl_is_internal_test_line(vl);
  // The rates start at fixed values until a rates info from the lower layer overwrites them.
  for (PREFIX_STYLE_TYPE *r : {&i.tRates.tDown, &i.tRates.tUp}) {
    r->bPrefix = 0xFE;
    r->dwMantissa.set(0xFFFFFFFEu);
  }
  i.boTransportKnown = 0;
  // An out-of-range sender leaves the default upper layer set above.
  if (ctx.msg()->tCtrl.eSender < NOF_IPC_IDS) i.eUpper = ctx.msg()->tCtrl.eSender;
  i.bProgress = IP_PROGRESS_PASSED_DOWN;
  i.bSvcId = ctx.msg()->tCtrl.bSvcId;
  // The state is set before ACTIVATE goes down, so the lower layer's answer already finds
  // STARTING.
  ip_goto(ctx, IP_INST_STATE_STARTING);
  const LX_MSG_CTRL_TYPE c = chain_ctrl(ctx);
  send_cc_common(CC_EV_ACTIVATE, i.eLower, &c);
}

// The sender of ACTIVATED becomes the lower layer when it is a valid process id. The line record
// is copied from body byte 1 onward.
void lower_layer_up(const IP_CTX_TYPE &ctx) {
  if (ctx.msg()->tCtrl.eSender != ctx.ptInst->eLower && ctx.msg()->tCtrl.eSender < NOF_IPC_IDS) {
    ctx.ptInst->eLower = ctx.msg()->tCtrl.eSender;
  }
  memcpy(&ctx.ptInst->tLine, &ctx.msg()->abBody[1], sizeof ctx.ptInst->tLine);
  // The interface names reach the commands: anything but a plain name is taken as none.
  for (char *name : {ctx.ptInst->tLine.acIfName, ctx.ptInst->tLine.acIfName2}) {
    if (!ip_if_name_ok(name, VL_IP_IF_NAME_SIZE)) {
      if (name[0] != '\0') {
        IP_LOG(vl_text(ctx), "interface name of the lower layer refused, taken as %s", VL_IP_NO_IF_NAME);
      }
      memset(name, 0, VL_IP_IF_NAME_SIZE);
      snprintf(name, VL_IP_IF_NAME_SIZE, "%s", VL_IP_NO_IF_NAME);
    }
  }
  // The route count indexes the route table when the routes are set: a count past it is no count.
  if (ctx.ptInst->tLine.bNofRoutes > VL_IP_NOF_ROUTES) {
    IP_LOG(vl_text(ctx), "route count %u of the lower layer refused, taken as 0", ctx.ptInst->tLine.bNofRoutes);
    ctx.ptInst->tLine.bNofRoutes = 0;
  }
  // The DS-Lite check below needs the line record, so the progress is set first.
  ctx.ptInst->bProgress = IP_PROGRESS_LOWER_UP;
  const VIRTUAL_PROFILE_TYPE *rec = ip_vl_conf(ctx);
  // DS-Lite with IPv6 address mode 1 fails at once with IPV6_FAIL_DSLITE_STATIC, and no module is
  // started.
  if (rec->bIpVersion == IP_VERSION_DS_LITE && rec->tIpv6.bAddrMode == 1) {
    ctx.ptInst->bIpv6FailCode = IPV6_FAIL_DSLITE_STATIC;
    fail_v6(ctx);
    ip_inst_report_failure(ctx);
    return;
  }
  // The modules run first so that their states already show the lower layer's ACTIVATED when they
  // are evaluated.
  run_modules(ctx);
  evaluate_started_modules(ctx);
}

// The two bytes are kept for ip_inst_send_deactivate. The modules run first so that they start
// stopping, and the states they reach choose between going down now and waiting.
void ip_inst_deactivate(const IP_CTX_TYPE &ctx) {
  ctx.ptInst->abDeactBytes[0] = ctx.msg()->abBody[1];
  ctx.ptInst->abDeactBytes[1] = ctx.msg()->abBody[2];
  run_modules(ctx);
  const bool v4 = ctx.ptInst->boIpv4Used;
  const bool v6 = ctx.ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ctx.ptInst);
  const uint32_t s6 = ipv6_state(ctx.ptInst);
  // Both used: down at once only when both are idle; otherwise any flagged system error is sent
  // and the line waits in DEACTIVATING.
  if (v4 && v6) {
    if (s4 == IPV4_INST_STATE_IDLE && s6 == IPV6_INST_STATE_IDLE) {
      ip_inst_send_deactivate(ctx);
      return ip_goto(ctx, IP_INST_STATE_STOPPING);
    }
    if (ctx.ptInst->boSystemError) ip_inst_send_system_error(ctx);
    return ip_goto(ctx, IP_INST_STATE_DEACTIVATING);
  }
  // Single module: idle means down at once. A module that is neither idle nor in its own STOPPING
  // state always causes a system error before the line waits.
  const bool idle = v4 ? s4 == IPV4_INST_STATE_IDLE : !v6 || s6 == IPV6_INST_STATE_IDLE;
  const bool stopping = v4 ? s4 == IPV4_INST_STATE_STOPPING : v6 && s6 == IPV6_INST_STATE_STOPPING;
  if (idle) {
    ip_inst_send_deactivate(ctx);
    return ip_goto(ctx, IP_INST_STATE_STOPPING);
  }
  if (!stopping) ip_inst_send_system_error(ctx);
  ip_goto(ctx, IP_INST_STATE_DEACTIVATING);
}

void ip_inst_lower_failed(const IP_CTX_TYPE &ctx) {
  // A failure record is taken only from a body long enough to hold it; otherwise the record last
  // stored, with the cause set at activation, is reported.
  if (msg_body_length(ctx.msg()) >= 1 + sizeof(CC_COMMON_FAILURE_TYPE)) {
    memcpy(&ctx.ptInst->tFailure, &ctx.msg()->abBody[1], sizeof ctx.ptInst->tFailure);
  }
  run_modules(ctx);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ctx.ptInst->tFailure, sizeof ctx.ptInst->tFailure);
  send_up(ctx, CC_EV_FAILED, u);
  ip_goto(ctx, IP_INST_STATE_DEACT_AWAITING);
}

// ---- MSG_CC_COMMON_INFO ----

void store_info(const IP_CTX_TYPE &ctx) {
  // Only rates and SHDSL transport reach this; any other event is stored as the transport byte, so
  // callers check the event first.
  if (event(ctx) == CC_INFO_EV_RATES) {
    memcpy(&ctx.ptInst->tRates, &ctx.msg()->abBody[1], sizeof ctx.ptInst->tRates);
  } else {
    ctx.ptInst->bShdslTransport = ctx.msg()->abBody[1];
    ctx.ptInst->boTransportKnown = 1;
  }
}

// Stores the two known info events and relays them up unchanged; all other events are logged and
// dropped.
void info_relayed(const IP_CTX_TYPE &ctx) {
  const uint8_t ev = event(ctx);
  if (ev != CC_INFO_EV_RATES && ev != CC_INFO_EV_SHDSL_TRANSPORT) {
    IP_LOG(vl_text(ctx), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    return;
  }
  store_info(ctx);
  send_info_up(ctx, ev, &ctx.msg()->abBody[1]);
}

// ---- timers ----

bool handle_matches(const IP_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE *h) {
  // The length is checked first, so memcmp never reads past the body.
  return msg_body_length(ctx.msg()) >= TIMER_HANDLE_SIZE && memcmp(ctx.msg()->abBody, h, TIMER_HANDLE_SIZE) == 0;
}

// A timer id of 0 means no IPv4 timer runs (stop_ip_ctrl_timer clears it). The IPv4 match is tried
// first, and an expiry that matches neither module is dropped.
void expiry_to_module(const IP_CTX_TYPE &ctx) {
  if (ctx.ptInst->boIpv4Used && ip_timer_id(&ctx.ptInst->tIpv4Timer) != 0 &&
      handle_matches(ctx, &ctx.ptInst->tIpv4Timer)) {
    ipv4_run(ctx);
  } else if (ctx.ptInst->boIpv6Used && ipv6_timer_matches(ctx.ptInst, ctx.msg())) {
    ipv6_run(ctx);
  }
}

void log_ignored_msg(const IP_CTX_TYPE &ctx, const char *fn) { IP_LOG(fn, "ignore MSG %d", msg_type(ctx.msg())); }
void log_ignored_event(const IP_CTX_TYPE &ctx, const char *fn) {
  IP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
}

// ---- the states ----

void ip_inst_state_idle(const IP_CTX_TYPE &ctx) {
  // Only ACTIVATE leaves IDLE; all else is logged.
  if (msg_type(ctx.msg()) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATE) return init_ip_instance_data(ctx);
  if (msg_type(ctx.msg()) == MSG_CC_COMMON) return log_ignored_event(ctx, __func__);
  log_ignored_msg(ctx, __func__);
}

// Common to STARTING and ACTIVATING: the chain events and dns_ctrl's answer.
bool chain_message(const IP_CTX_TYPE &ctx, const char *fn) {
  // True when the message was handled, false so the caller can try its own cases. dns_ctrl's done
  // event counts only after ip_up, otherwise it is logged.
  switch (msg_type(ctx.msg())) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        ip_inst_deactivate(ctx);
      } else if (event(ctx) == CC_EV_FAILED) {
        ip_inst_lower_failed(ctx);
      } else {
        log_ignored_event(ctx, fn);
      }
      return true;
    case MSG_CC_DNS_COMMON:
      if (event(ctx) == DNS_EV_WRITE_RESOLV_CONF_DONE && ctx.ptInst->bProgress == IP_PROGRESS_IP_UP) {
        ip_inst_report_activated(ctx);
        ip_goto(ctx, IP_INST_STATE_ACTIVATED);
      } else {
        IP_LOG(fn, "ignore Event %d (MSG_CC_DNS_COMMON)", event(ctx));
      }
      return true;
    case MSG_CC_COMMON_INFO:
      if (event(ctx) == CC_INFO_EV_RATES || event(ctx) == CC_INFO_EV_SHDSL_TRANSPORT) {
        store_info(ctx);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void ip_inst_state_starting(const IP_CTX_TYPE &ctx) {
  // The lower layer's ACTIVATED is checked before chain_message, which would log it as an ignored
  // event.
  if (msg_type(ctx.msg()) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) return lower_layer_up(ctx);
  if (chain_message(ctx, __func__)) return;
  // Info events other than rates and transport are logged here in STARTING.
  if (msg_type(ctx.msg()) == MSG_CC_COMMON_INFO) {
    IP_LOG(vl_text(ctx), "ignore Event %d (MSG_CC_COMMON_INFO)", event(ctx));
    return;
  }
  log_ignored_msg(ctx, __func__);
}

// Messages of the modules; false for other messages.
bool module_message(const IP_CTX_TYPE &ctx) {
  // MSG_2_APPL goes to both modules; MSG_CE_IP_COMMON goes to the IPv4 module without checking
  // boIpv4Used.
  switch (msg_type(ctx.msg())) {
    case MSG_2_APPL: run_modules(ctx); return true;
    case MSG_CE_IP_COMMON: ipv4_run(ctx); return true;
    case MSG_CE_IPV6_COMMON:
      if (ctx.ptInst->boIpv6Used) ipv6_run(ctx);
      return true;
    case MSG_EXPIRY: expiry_to_module(ctx); return true;
    default: return false;
  }
}

void ip_inst_state_activating(const IP_CTX_TYPE &ctx) {
  // Every module message is followed by a new look at both module states.
  if (module_message(ctx)) return ip_state_activating_check_states(ctx);
  if (msg_type(ctx.msg()) == MSG_CC_COMMON_INFO) {
    const uint8_t ev = event(ctx);
    if (ev == CC_INFO_EV_RATES || ev == CC_INFO_EV_SHDSL_TRANSPORT) return store_info(ctx);
    // These four info events go to the IPv4 module and count as a module event.
    if (ev == 1 || ev == 2 || ev == 3 || ev == 5) {
      ipv4_run(ctx);
      return ip_state_activating_check_states(ctx);
    }
    IP_LOG(vl_text(ctx), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    return;
  }
  // A lookup answer is taken only for DS-Lite, where it goes to the IPv6 module.
  if (msg_type(ctx.msg()) == MSG_CE_DNSLOOKUP_COMMON) {
    if (ip_vl_conf(ctx)->bIpVersion == IP_VERSION_DS_LITE) {
      ipv6_run(ctx);
      return ip_state_activating_check_states(ctx);
    }
    IP_LOG(vl_text(ctx), "DNS Lookup at IP_CTRL but no DS-LITE configured");
    return;
  }
  if (chain_message(ctx, __func__)) return;
  log_ignored_msg(ctx, __func__);
}

void ip_inst_state_activated(const IP_CTX_TYPE &ctx) {
  // IPv6 event 0 (address added) is handled before module_message, so the activation reports go up
  // again with the changed line data.
  if (msg_type(ctx.msg()) == MSG_CE_IPV6_COMMON && event(ctx) == 0 && ctx.ptInst->boIpv6Used) {
    ipv6_run(ctx);
    ip_inst_report_activated(ctx);
    return ip_inst_check_activated(ctx);
  }
  // A module going down here can make the line fail when no used module stays activated.
  if (module_message(ctx)) return ip_inst_check_activated(ctx);
  switch (msg_type(ctx.msg())) {
    case MSG_CC_COMMON_INFO:
      if (event(ctx) == 1 || event(ctx) == 2 || event(ctx) == 3 || event(ctx) == 5) {
        ipv4_run(ctx);
        return ip_inst_check_activated(ctx);
      }
      return info_relayed(ctx);
    // dns_ctrl answers are dropped silently once the line is up.
    case MSG_CC_DNS_COMMON: return;
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ip_inst_deactivate(ctx);
      if (event(ctx) == CC_EV_FAILED) return ip_inst_lower_failed(ctx);
      return log_ignored_event(ctx, __func__);
    default: return log_ignored_msg(ctx, __func__);
  }
}

// The modules keep running while the line waits for the upper layer's deactivate; their states are
// not rechecked here.
void ip_inst_state_deact_awaiting(const IP_CTX_TYPE &ctx) {
  switch (msg_type(ctx.msg())) {
    case MSG_2_APPL: return run_modules(ctx);
    case MSG_CE_IP_COMMON: return ipv4_run(ctx);
    case MSG_CE_IPV6_COMMON:
      if (ctx.ptInst->boIpv6Used) ipv6_run(ctx);
      return;
    case MSG_EXPIRY: return expiry_to_module(ctx);
    case MSG_CC_COMMON_INFO: return info_relayed(ctx);
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ip_inst_deactivate(ctx);
      return log_ignored_event(ctx, __func__);
    default: return log_ignored_msg(ctx, __func__);
  }
}

// In this state even a repeated deactivate is only logged; the module states alone move the line
// on.
void ip_inst_state_deactivating(const IP_CTX_TYPE &ctx) {
  if (module_message(ctx)) return ip_inst_check_deactivated(ctx);
  switch (msg_type(ctx.msg())) {
    case MSG_CC_COMMON_INFO: return info_relayed(ctx);
    case MSG_CC_COMMON: return log_ignored_event(ctx, __func__);
    default: return log_ignored_msg(ctx, __func__);
  }
}

// Waits for the lower layer's DEACTIVATED, reports DEACTIVATED up with a zero union, and returns
// the line to IDLE for a new ACTIVATE.
void ip_inst_state_stopping(const IP_CTX_TYPE &ctx) {
  switch (msg_type(ctx.msg())) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATED) {
        const uint8_t u[CC_COMMON_UNION_SIZE] = {};
        send_up(ctx, CC_EV_DEACTIVATED, u);
        ctx.ptInst->bProgress = IP_PROGRESS_IDLE;
        return ip_goto(ctx, IP_INST_STATE_IDLE);
      }
      return log_ignored_event(ctx, __func__);
    // Late module reports are dropped without a log entry.
    case MSG_CE_IP_COMMON:
    case MSG_CE_IPV6_COMMON: return;
    default: return log_ignored_msg(ctx, __func__);
  }
}

// One entry per IP state, IP_INST_NOF_STATES in all; ip_init installs this table in every line's
// machine.
const ADT_SM_STATE_DEF_TYPE a1tIpStates[IP_INST_NOF_STATES] = {
    LINE_STATE_DEF(IP_INST_STATE_IDLE, ip_inst_state_idle),
    LINE_STATE_DEF(IP_INST_STATE_STARTING, ip_inst_state_starting),
    LINE_STATE_DEF(IP_INST_STATE_ACTIVATING, ip_inst_state_activating),
    LINE_STATE_DEF(IP_INST_STATE_ACTIVATED, ip_inst_state_activated),
    LINE_STATE_DEF(IP_INST_STATE_DEACT_AWAITING, ip_inst_state_deact_awaiting),
    LINE_STATE_DEF(IP_INST_STATE_DEACTIVATING, ip_inst_state_deactivating),
    LINE_STATE_DEF(IP_INST_STATE_STOPPING, ip_inst_state_stopping),
};

// ---- the dispatcher ----

bool select(IP_CTX_TYPE &ctx, uint8_t vl, const char *what) {
  // Logs and refuses a VL past the instance table.
  if (line_select(ctx, a1tInst, vl)) return true;
  IP_LOG("ip_message_evaluation", "%s for VL <%u> outside 0..50 dropped", what, vl);
  return false;
}

void run_ip_machine(IP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptIpSm); }

// A PPP line's MSG_CC_COMMON belongs to ppp_ctrl.
bool hand_on_to_ppp(uint8_t vl) {
  // Without bridge mode, only PPP lines go to ppp_ctrl. With bridge mode, management lines stay
  // here, the bridge VL follows its connection type, and every other line goes to ppp_ctrl.
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&tConfiguration, vl);
  const bool ppp = rec != nullptr && vl_connection_is_ppp(rec->bConnectionType);
  if (!bridge_mode_is_configured()) return ppp;
  if (vl_is_management(vl)) return false;
  if (vl == VL_BRIDGE) return ppp;
  return true;
}

void answer_iptv_check(const IP_CTX_TYPE &ctx) {
  // Read only when the check is true, which means an IPTV line was found and its VL was written.
  uint8_t vl = VL_ID_NONE;
  const bool iptv = ip_check_iptv_vl_and_get_omnigate_data(&vl);
  // The answer names the line that asked: if_ctrl takes it for that line's instance.
  const uint8_t asked = ctx.msg()->tCtrl.bVlId;
  if (iptv) {
    send_cc_iptv_vl_check(CC_IPTV_EV_IPTV_LINE, IPC_IF_CTRL, asked, a1tInst[vl].tIpv4.abOption143);
  } else {
    send_cc_iptv_vl_check(CC_IPTV_EV_NO_IPTV, IPC_IF_CTRL, asked, nullptr);
  }
}

// RECEIVED and WANTED are dropped silently. HANDED is checked for body length and VL, then its
// record, zero-padded to the common IP record size, goes to trace_ctrl as an address-added event.
void handle_dhcpv6_dp(const IP_CTX_TYPE &ctx) {
  const uint8_t ev = event(ctx);
  if (ev == CC_DHCPV6_DP_EV_RECEIVED || ev == CC_DHCPV6_DP_EV_WANTED) return;
  if (ev != CC_DHCPV6_DP_EV_HANDED) {
    IP_LOG("ip_message_evaluation", "rcvd unknown event <%d>", ev);
    return;
  }
  if (msg_body_length(ctx.msg()) < 1 + CC_DHCPV6_DP_RECORD_SIZE || ctx.msg()->tCtrl.bVlId >= NOF_VIRTUAL_LINES) {
    IP_LOG("ip_message_evaluation", "MSG_CC_DHCPV6_DP with %u body bytes for VL <%u> dropped",
           msg_body_length(ctx.msg()), ctx.msg()->tCtrl.bVlId);
    return;
  }
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(rec, &ctx.msg()->abBody[1], CC_DHCPV6_DP_RECORD_SIZE);
  ip_send_msg_common_ip(MC_IP_EV_ADDR_ADDED, IPC_TRACE_CTRL, rec, ctx.msg()->tCtrl.bVlId);
}

// The body a message of the type must at least have to be read.
uint16_t min_body(uint16_t type) {
  // Example: MSG_CC_COMMON_INFO needs the event byte plus the whole info union. Types not listed,
  // MSG_2_APPL among them, need no body here.
  switch (type) {
    case MSG_CC_COMMON:
    case MSG_CC_DNS_COMMON:
    case MSG_CC_IPTV_VL_CHECK:
    case MSG_CC_DHCPV6_DP:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON: return 1;
    case MSG_CC_COMMON_INFO: return 1 + CC_COMMON_INFO_UNION_SIZE;
    case MSG_CE_IP_COMMON: return 1;
    case MSG_EXPIRY: return TIMER_HANDLE_SIZE;
    default: return 0;
  }
}

// Messages too short for their type are dropped before any field is read. Each type then selects
// its line from its own place, and most types run that line's IP machine.
void dispatch(IP_CTX_TYPE &ctx) {
  const uint16_t type = msg_type(ctx.msg());
  if (msg_body_length(ctx.msg()) < min_body(type)) {
    IP_LOG("ip_message_evaluation", "message <%d> with %u body bytes dropped", type, msg_body_length(ctx.msg()));
    return;
  }
  switch (type) {
    case MSG_2_APPL: {
      // MSG_2_APPL carries the VL in its own layout, not in the control block.
      const uint8_t vl = msg_2_appl_vl(ctx.msg());
      if (!line_select(ctx, a1tInst, vl)) {
        IP_LOG("ip_message_evaluation", "MSG_2_APPL without a VL id of 0..50 in field 1 dropped");
        return;
      }
      return run_ip_machine(ctx);
    }
    case MSG_CC_COMMON: {
      const uint8_t vl = ctx.msg()->tCtrl.bVlId;
      if (!select(ctx, vl, "MSG_CC_COMMON")) return;
      if (event(ctx) == CC_EV_LINE_INFO) {
        // Line info only updates the access id, before any PPP hand-on, and never reaches the
        // machine.
        ctx.ptInst->dwAccessId = ctx.msg()->abBody[1];
        return;
      }
      // For PPP lines, every MSG_CC_COMMON but line info goes to ppp_ctrl unchanged.
      if (hand_on_to_ppp(vl)) {
        ctx.pass_on(IPC_PPP_CTRL);
        return;
      }
      return run_ip_machine(ctx);
    }
    case MSG_CC_DNS_COMMON:
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, msg_name(type))) return;
      // dns_ctrl's answer that lets the IPv6 module's waiting AFTR lookup go changes nothing of the
      // line's state: the module alone takes it.
      if (ipv6_is_aftr_resolver_answer(ctx.msg())) {
        if (ctx.ptInst->boIpv6Used) ipv6_run(ctx);
        return;
      }
      return run_ip_machine(ctx);
    case MSG_CC_COMMON_INFO:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, msg_name(type))) return;
      return run_ip_machine(ctx);
    case MSG_CE_IP_COMMON:
      // The program reports come from the own ctrl processes only.
      if (ctx.msg()->tCtrl.eSender != IPC_IP_CTRL && event(ctx) != CE_IP_EV_LOOKUP_STOPPED) {
        IP_LOG("ip_message_evaluation", "MSG_CE_IP_COMMON event %d from <%u> dropped", event(ctx),
               ctx.msg()->tCtrl.eSender);
        return;
      }
      if (!select(ctx, ctx.msg()->tCtrl.bVlId, "MSG_CE_IP_COMMON")) return;
      return run_ip_machine(ctx);
    case MSG_CC_IPTV_VL_CHECK:
      // Answered without selecting a line; other IPTV check events are dropped.
      if (event(ctx) == CC_IPTV_EV_REQUEST) answer_iptv_check(ctx);
      return;
    case MSG_CC_DHCPV6_DP: return handle_dhcpv6_dp(ctx);
    case MSG_EXPIRY:
      // For a timer expiry the VL is taken from body byte 2.
      if (!select(ctx, ctx.msg()->abBody[2], "MSG_EXPIRY")) return;
      return run_ip_machine(ctx);
    default: IP_LOG("ip_message_evaluation", "rcvd unknown message <%d>", type); return;
  }
}

}  // namespace

// ---- shared with the modules ----

IP_INSTANCE_TYPE *ip_inst_of(uint8_t vl) { return vl < NOF_VIRTUAL_LINES ? &a1tInst[vl] : nullptr; }

// Returns the first used VL entry of the IGMP line in the selected IP profile. It returns null
// with no profile, with no used entry, or with a VL past the table.
const IP_INSTANCE_TYPE *ip_iptv_line_instance() {
  const IP_PROFILE_TYPE *p = conf_selected_ip_profile(&tConfiguration);
  if (p == nullptr) return nullptr;
  for (const IP_PROFILE_VL_TYPE &e : p->atLines[IP_LINE_IGMP].atVl) {
    if (e.bUsed == 1) return ip_inst_of(e.bVlId);
  }
  return nullptr;
}

// True only while that line's IPv4 is activated and both option 143 and option 144 were received.
bool ip_check_iptv_vl_and_get_omnigate_data(uint8_t *vl_out) {
  const IP_INSTANCE_TYPE *i = ip_iptv_line_instance();
  if (i == nullptr) return false;
  *vl_out = i->bVlId;
  return ipv4_state(i) == IPV4_INST_STATE_ACTIVATED && i->tIpv4.boOption143 && i->tIpv4.boOption144;
}
const ALL_CONF_TYPE *ip_conf() { return &tConfiguration; }
const VIRTUAL_PROFILE_TYPE *ip_vl_conf(const IP_CTX_TYPE &ctx) {
  return conf_vl_record(&tConfiguration, ctx.ptInst->bVlId);
}
// Pointer to the process-wide flag, which ip_init resets.
uint8_t *ip_arp_off_flag() { return &boArpOff; }

// A running timer on the handle is stopped first. The id goes high byte first, then the VL, then
// 0: id 0x0102 on VL 5 gives 01 02 05 00. An id of 0 cannot be told from a stopped timer.
void start_ip_ctrl_timer(const IP_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds) {
  if (ip_timer_id(handle) != 0) stop_timer(handle);
  memset(handle, 0, sizeof *handle);
  handle->abId[0] = static_cast<uint8_t>(id >> 8);
  handle->abId[1] = static_cast<uint8_t>(id);
  handle->abId[2] = ctx.ptInst->bVlId;
  handle->abId[3] = 0;
  start_timer(handle, seconds);
}

// Clears the id bytes so ip_timer_id returns 0 and expiry_to_module no longer matches.
void stop_ip_ctrl_timer(TIMER_HANDLE_TYPE *handle) {
  if (ip_timer_id(handle) == 0) return;
  stop_timer(handle);
  handle->abId[0] = 0;
  handle->abId[1] = 0;
}

uint16_t ip_timer_id(const TIMER_HANDLE_TYPE *handle) {
  return static_cast<uint16_t>((handle->abId[0] << 8) | handle->abId[1]);
}

// Refuses an empty name, one of 16 or more characters, or one with no terminator within the field,
// and any character other than a letter, digit, dot, underscore or dash. For example "eth0.7"
// passes, while "ppp 0" fails.
bool ip_if_name_ok(const char *name, unsigned field_size) {
  const size_t n = strnlen(name, field_size);
  if (n == 0 || n >= 16 || n == field_size) return false;
  for (size_t k = 0; k < n; ++k) {
    const char c = name[k];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Byte 0 of the record carries the value; the rest stays zero.
void ip_send_common_ip(const IP_CTX_TYPE &ctx, uint8_t ev, uint8_t byte0) {
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {byte0};
  ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, rec, ctx.ptInst->bVlId);
}

// The data is cut to what fits after the event byte, and the message is released when the send
// fails.
void ip_send_mc_dhcp(const IP_CTX_TYPE &ctx, uint8_t ev, const void *data, unsigned length) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_COMMON_DHCP, MC_COMMON_DHCP_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = ctx.ptInst->bVlId;
  m->tCtrl.eSender = IPC_IP_CTRL;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
  m->abBody[0] = ev;
  if (length > MC_COMMON_DHCP_BODY - 1u) length = MC_COMMON_DHCP_BODY - 1u;
  memcpy(&m->abBody[1], data, length);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void ip_send_system_error(const IP_CTX_TYPE &ctx, uint8_t restart, const char *file, int line) {
  __send_mc_system_error(restart, IP_ORIGIN, 0, ctx.ptInst->bVlId, file, line, "");
}

// The record is a family byte followed by the four IPv4 address bytes; ip_dns_host builds the same
// record for the host form.
void ip_dns_server(uint8_t ev, const IP_ADDR_NUMB_TYPE *addr) {
  uint8_t rec[CC_DNS_COMMON_UNION_SIZE] = {DNS_FAMILY_IPV4};
  memcpy(&rec[1], addr->abAddr, 4);
  send_cc_dns(ev, IPC_IP_CTRL, rec);
}

void ip_dns_host(uint8_t ev, const IP_ADDR_NUMB_TYPE *addr) {
  uint8_t rec[CC_DNS_COMMON_UNION_SIZE] = {DNS_FAMILY_IPV4};
  memcpy(&rec[1], addr->abAddr, 4);
  send_cc_host(ev, IPC_IP_CTRL, rec);
}

void *ip_program_user(uint8_t vl) { return &a1tInst[vl < NOF_VIRTUAL_LINES ? vl : 0].bVlId; }

// Reports a program's pid and status as MSG_CE_IP_COMMON to this same process. Its sender is
// ip_ctrl, so dispatch accepts it for the line named by the user value.
void ip_report_program(void *user, uint8_t event, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = *static_cast<const uint8_t *>(user);
  c.eSender = IPC_IP_CTRL;
  c.eReceiver = IPC_IP_CTRL;
  uint8_t u[CE_IP_COMMON_UNION_SIZE] = {};
  CE_IP_COMMON_PROC_TYPE p{};
  p.dwPid.set(static_cast<uint32_t>(pid));
  p.dwStatus.set(static_cast<uint32_t>(status));
  memcpy(u, &p, sizeof p);
  send_ce_ip_common_with_union(event, IPC_IP_CTRL, &c, u);
}

// Reads back the pid that ip_report_program packed after the event byte.
pid_t ip_reported_pid(const LX_MSG_TYPE *m) {
  CE_IP_COMMON_PROC_TYPE p{};
  memcpy(&p, &m->abBody[1], sizeof p);
  return static_cast<pid_t>(p.dwPid.get());
}

// ---- the process ----

void ip_init() {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same tables for the same lines, they are only set back to their first state below.
  struct Machines {
    // The three machines each line keeps across the reset below.
    ADT_SM_TYPE *ptIpSm, *ptIpv4Sm, *ptIpv6Sm;
  };
  Machines kept[NOF_VIRTUAL_LINES];
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IP_INSTANCE_TYPE &i = a1tInst[vl];
    kept[vl] = {i.ptIpSm, i.ptIpv4Sm, i.ptIpv6Sm};
    // The IPv6 lists are freed before the memset, which would otherwise lose them.
    ipv6_free_lists(&i.tIpv6);
  }
  memset(a1tInst, 0, sizeof a1tInst);
  boArpOff = 0;
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IP_INSTANCE_TYPE &i = a1tInst[vl];
    i.ptIpSm = kept[vl].ptIpSm;
    i.ptIpv4Sm = kept[vl].ptIpv4Sm;
    i.ptIpv6Sm = kept[vl].ptIpv6Sm;
    // Sets the kept IP machine back to its first state, or makes a new one when none was kept.
    adt_sm_renew_with_states(&i.ptIpSm, a1tIpStates, IP_INST_NOF_STATES, vl);
    i.bVlId = vl;
    i.tIpv4.boOption143 = 0;
    i.tIpv4.boOption144 = 0;
    i.dwAccessId = IP_ACCESS_ID_UNKNOWN;
    i.eUpper = IPC_PPTP_CTRL;
    i.eLower = IPC_PPP_CTRL;
    // The module machines are registered after the line's VL and defaults are set.
    reg_ipv4_ctrl_sm(i);
    reg_ipv6_ctrl_sm(i);
  }
}

// Configuration chain messages must carry CONFIG_ID and update tConfiguration. A change of access
// mode makes every line's access id unknown again. All other messages go through dispatch.
void ip_evaluate_msg(LX_MSG_TYPE **msg) {
  const uint16_t type = msg_type(*msg);
  if (conf_chain_message(type)) {
    if ((*msg)->tCtrl.bMsgTypeId != CONFIG_ID) {
      IP_LOG("ip_message_evaluation", "rcvd unknown message type id <%d>", (*msg)->tCtrl.bMsgTypeId);
      return;
    }
    conf_chain_take(IPC_IP_CTRL, msg, &tConfiguration);
    if (access_mode_changed()) {
      for (IP_INSTANCE_TYPE &i : a1tInst) i.dwAccessId = IP_ACCESS_ID_UNKNOWN;
    }
    return;
  }
  IP_CTX_TYPE ctx{msg};
  dispatch(ctx);
}

// Initialises once, then handles one message at a time with a blocking receive and releases each
// message afterwards.
void ip_message_evaluation() {
  ip_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IP_CTRL, 0);
    ip_evaluate_msg(&m);
    release_msg(&m);
  }
}
