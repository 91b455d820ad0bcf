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

IP_INSTANCE_TYPE a1tInst[NOF_VIRTUAL_LINES];
ALL_CONF_TYPE tConfiguration;
IP_INSTANCE_TYPE *ptInst = nullptr;
LX_MSG_TYPE *ptMsg = nullptr;
uint8_t boReleaseMsg = 1;
uint8_t boArpOff = 0;
pid_t (*fpStarter)(const CTRL_PROCESS_TYPE *) = start_ctrl_process;

const char *vl_text() {
  static char text[8];
  snprintf(text, sizeof text, "%u", ptInst != nullptr ? ptInst->bVlId : 255u);
  return text;
}

void ip_goto(uint32_t s) { adt_sm_set_state_id(&ptInst->ptIpSm, s); }

uint8_t event() { return ptMsg->abBody[0]; }

LX_MSG_CTRL_TYPE chain_ctrl() {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = ptInst->bSvcId;
  c.bVlId = ptInst->bVlId;
  return c;
}

// ---- reports ----

void send_up(uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  if (u == nullptr) {
    send_cc_common(ev, ptInst->eUpper, &c);
  } else {
    send_cc_common_with_union(ev, ptInst->eUpper, &c, u);
  }
}

void send_info_up(uint8_t ev, const void *u) {
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  send_cc_common_info_with_union(ev, ptInst->eUpper, &c, u);
}

void ip_inst_send_deactivate() {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = ptInst->abDeactBytes[0];
  u[1] = ptInst->abDeactBytes[1];
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  send_cc_common_with_union(CC_EV_DEACTIVATE, ptInst->eLower, &c, u);
}

void ip_inst_send_system_error() { ip_send_system_error(0, "source/ip_ctrl", 1524); }

void ip_inst_report_failure() {
  if (ptInst->boSystemError) ip_inst_send_system_error();
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ptInst->tFailure, sizeof ptInst->tFailure);
  send_up(CC_EV_FAILED, u);
  ip_goto(IP_INST_STATE_DEACT_AWAITING);
}

// IP up: the menu learns the version; dns_ctrl rewrites the resolver files and its answer sends the
// activation reports.
void ip_up(uint8_t version, bool report_version = true) {
  ptInst->bProgress = IP_PROGRESS_IP_UP;
  if (report_version) {
    ip_send_common_ip(MC_IP_EV_IP_VERSION, version);
    ptInst->tLine.bIpVersion = version;
  }
  LX_MSG_CTRL_TYPE c = chain_ctrl();
  c.eSender = IPC_IP_CTRL;
  c.eReceiver = IPC_DNS_CTRL;
  uint8_t u[CC_DNS_COMMON_UNION_SIZE] = {ptInst->bVlId};
  send_cc_dns_common_with_union(DNS_EV_WRITE_RESOLV_CONF, IPC_DNS_CTRL, &c, u);
}

void ip_inst_report_activated() {
  if (shdsl_mode_with_atm_efm_auto_is_configured() && ptInst->boTransportKnown) {
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {ptInst->bShdslTransport};
    send_info_up(CC_INFO_EV_SHDSL_TRANSPORT, u);
  }
  uint8_t u13[CC_COMMON_UNION_SIZE] = {static_cast<uint8_t>(ptInst->dwAccessId), 2, 1};
  send_up(CC_EV_LINE_INFO, u13);
  uint8_t u8[CC_COMMON_INFO_UNION_SIZE] = {ptInst->tLine.bIpVersion};
  send_info_up(CC_INFO_EV_IP_VERSION, u8);
  send_up(CC_EV_ACTIVATED, &ptInst->tLine);
  send_info_up(CC_INFO_EV_RATES, &ptInst->tRates);
}

void fail_v4() { ip_send_common_ip(MC_IP_EV_IPV4_FAILURE, ptInst->bIpv4FailCode); }
void fail_v6() { ip_send_common_ip(MC_IP_EV_IPV6_FAILURE, ptInst->bIpv6FailCode); }

bool v4_failed(uint32_t s) { return s == IPV4_INST_STATE_ACT_FAILED || s == IPV4_INST_STATE_DEACT_AWAITING; }
bool v6_failed(uint32_t s) { return s == IPV6_INST_STATE_ACT_FAILED || s == IPV6_INST_STATE_DEACT_AWAITING; }

// ---- module evaluation ----

void run_modules() {
  if (ptInst->boIpv4Used) ipv4_run();
  if (ptInst->boIpv6Used) ipv6_run();
}

// After the lower layer's event 8 (the modules just started).
void evaluate_started_modules() {
  const bool v4 = ptInst->boIpv4Used;
  const bool v6 = ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ptInst);
  const uint32_t s6 = ipv6_state(ptInst);
  const uint8_t version = ip_vl_conf()->bIpVersion;
  if (v4 != v6) {
    // One module: up, failed, still starting.
    const uint32_t s = v4 ? s4 : s6;
    const uint32_t up = v4 ? uint32_t{IPV4_INST_STATE_ACTIVATED} : uint32_t{IPV6_INST_STATE_ACTIVATED};
    const uint32_t failed = v4 ? uint32_t{IPV4_INST_STATE_DEACT_AWAITING} : uint32_t{IPV6_INST_STATE_DEACT_AWAITING};
    const uint32_t starting = v4 ? uint32_t{IPV4_INST_STATE_STARTING} : uint32_t{IPV6_INST_STATE_STARTING};
    if (s == up) return ip_up(v4 ? 0 : 1);
    if (s == failed) {
      v4 ? fail_v4() : fail_v6();
      return ip_inst_report_failure();
    }
    if (s == starting) return ip_goto(IP_INST_STATE_ACTIVATING);
    IP_LOG(vl_text(), "ignore state %u", s);
    return;
  }
  if (!v4 && !v6) {
    IP_LOG(vl_text(), "ignore state %u", s4);
    return;
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_ACTIVATED) {
    if (version >= IP_VERSION_DUAL && version <= IP_VERSION_MAP_E) return ip_up(version);
    return ip_up(version, false);
  }
  if (s4 == IPV4_INST_STATE_DEACT_AWAITING && s6 == IPV6_INST_STATE_ACTIVATED) {
    fail_v4();
    return ip_up(1);
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_DEACT_AWAITING) {
    fail_v6();
    return ip_up(0);
  }
  if (s4 == IPV4_INST_STATE_DEACT_AWAITING && s6 == IPV6_INST_STATE_DEACT_AWAITING) {
    fail_v4();
    fail_v6();
    return ip_inst_report_failure();
  }
  if (s4 == IPV4_INST_STATE_TUNNEL_WAITING && s6 == IPV6_INST_STATE_DEACT_AWAITING) return ip_inst_report_failure();
  ip_goto(IP_INST_STATE_ACTIVATING);
}

// After every module event in ACTIVATING. IP up leaves the state as it is until dns_ctrl answers.
void ip_state_activating_check_states() {
  if (ptInst->bProgress == IP_PROGRESS_IP_UP) return;  // waiting for dns_ctrl
  const bool v4 = ptInst->boIpv4Used;
  const bool v6 = ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ptInst);
  const uint32_t s6 = ipv6_state(ptInst);
  const uint8_t version = ip_vl_conf()->bIpVersion;
  if (v4 && !v6) {
    if (s4 == IPV4_INST_STATE_ACTIVATED) return ip_up(0);
    if (v4_failed(s4)) {
      fail_v4();
      ip_inst_report_failure();
    }
    return;
  }
  if (v6 && !v4) {
    if (s6 == IPV6_INST_STATE_ACTIVATED) return ip_up(1);
    if (v6_failed(s6)) {
      fail_v6();
      return ip_inst_report_failure();
    }
    IP_LOG("ip_state_activating_check_states", "ignore state %u", s6);
    return;
  }
  if (!v4 && !v6) return;
  if (s4 == IPV4_INST_STATE_ACTIVATED && s6 == IPV6_INST_STATE_ACTIVATED) {
    return ip_up(version == IP_VERSION_DUAL || version == IP_VERSION_DS_LITE ? version
                                                                             : static_cast<uint8_t>(IP_VERSION_MAP_E));
  }
  if (v4_failed(s4) && s6 == IPV6_INST_STATE_ACTIVATED) {
    fail_v4();
    return ip_up(1);
  }
  if (s4 == IPV4_INST_STATE_ACTIVATED && v6_failed(s6)) {
    fail_v6();
    return ip_up(0);
  }
  if (s4 == IPV4_INST_STATE_TUNNEL_WAITING && v6_failed(s6)) {
    IP_LOG(vl_text(), "NO IPv6 .. no DS-LITE / MAP-E");
    fail_v6();
    fail_v4();
    return ip_inst_report_failure();
  }
  if (v4_failed(s4) && v6_failed(s6)) {
    fail_v6();
    fail_v4();
    ip_inst_report_failure();
  }
}

// After every module event in ACTIVATED.
void ip_inst_check_activated() {
  const bool up4 = ptInst->boIpv4Used && ipv4_state(ptInst) == IPV4_INST_STATE_ACTIVATED;
  const bool up6 = ptInst->boIpv6Used && ipv6_state(ptInst) == IPV6_INST_STATE_ACTIVATED;
  if (!up4 && !up6) ip_inst_report_failure();
}

// After every module event in DEACTIVATING.
void ip_inst_check_deactivated() {
  const bool v4 = ptInst->boIpv4Used;
  const bool v6 = ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ptInst);
  const uint32_t s6 = ipv6_state(ptInst);
  const bool idle4 = !v4 || s4 == IPV4_INST_STATE_IDLE;
  const bool idle6 = !v6 || s6 == IPV6_INST_STATE_IDLE;
  if (idle4 && idle6) {
    ip_inst_send_deactivate();
    ip_goto(IP_INST_STATE_STOPPING);
    return;
  }
  const bool da4 = s4 == IPV4_INST_STATE_DEACT_AWAITING;
  const bool da6 = s6 == IPV6_INST_STATE_DEACT_AWAITING;
  bool stuck = false;
  if (v4 && !v6) stuck = da4;
  if (v6 && !v4) stuck = da6;
  if (v4 && v6) stuck = (da4 && da6) || (s4 == IPV4_INST_STATE_IDLE && da6) || (da4 && s6 == IPV6_INST_STATE_IDLE);
  if (stuck) ip_inst_report_failure();
}

// ---- the activation ----

void vl_file_path(char (&out)[VL_FILE_PATH_SIZE], const char *dir, const char *name) {
  if (snprintf(out, sizeof out, "%s/%s", dir, name) >= static_cast<int>(sizeof out)) {
    IP_LOG(vl_text(), "path of %s too long", name);
  }
}

void init_ip_instance_data() {
  IP_INSTANCE_TYPE &i = *ptInst;
  i.tIpv4.dwProgramKind = IPV4_PROG_NONE;
  make_vl_dir(i.acVlDir, i.bVlId);
  vl_file_path(i.acDhcpdConf, i.acVlDir, "udhcpd.conf");
  vl_file_path(i.acDhcpdLease, i.acVlDir, "udhcpd.lease");
  vl_file_path(i.acDhcpdPid, i.acVlDir, "udhcpd.pid");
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
  if (i.bVlId == 40) {
    const VIRTUAL_PROFILE_TYPE *data = conf_vl_record(&tConfiguration, configured_data_vl());
    if (data != nullptr) {
      switch (data->bIpVersion) {
        case IP_VERSION_IPV4: rec->bIpVersion = IP_VERSION_IPV4; break;
        case IP_VERSION_IPV6: rec->bIpVersion = IP_VERSION_IPV6; break;
        case IP_VERSION_DUAL:
        case IP_VERSION_DS_LITE:
        case IP_VERSION_MAP_E: rec->bIpVersion = IP_VERSION_DUAL; break;
        default:
          IP_LOG(vl_text(), "unexpected tIpVersion.bVersion: %d", data->bIpVersion);
          break;
      }
    }
  }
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
  i.boInternalLine = vl == 27 || vl == 29 || vl == 31 || vl == 33 || (vl >= 43 && vl <= 50);
  for (PREFIX_STYLE_TYPE *r : {&i.tRates.tDown, &i.tRates.tUp}) {
    r->bPrefix = 0xFE;
    r->dwMantissa.set(0xFFFFFFFEu);
  }
  i.boTransportKnown = 0;
  if (ptMsg->tCtrl.eSender < NOF_IPC_IDS) i.eUpper = ptMsg->tCtrl.eSender;
  i.bProgress = IP_PROGRESS_PASSED_DOWN;
  i.bSvcId = ptMsg->tCtrl.bSvcId;
  ip_goto(IP_INST_STATE_STARTING);
  const LX_MSG_CTRL_TYPE c = chain_ctrl();
  send_cc_common(CC_EV_ACTIVATE, i.eLower, &c);
}

void lower_layer_up() {
  if (ptMsg->tCtrl.eSender != ptInst->eLower && ptMsg->tCtrl.eSender < NOF_IPC_IDS) {
    ptInst->eLower = ptMsg->tCtrl.eSender;
  }
  memcpy(&ptInst->tLine, &ptMsg->abBody[1], sizeof ptInst->tLine);
  // The interface names reach the commands: anything but a plain name is taken as none.
  for (char *name : {ptInst->tLine.acIfName, ptInst->tLine.acIfName2}) {
    if (!ip_if_name_ok(name, VL_IP_IF_NAME_SIZE)) {
      if (name[0] != '\0') {
        IP_LOG(vl_text(), "interface name of the lower layer refused, taken as %s", VL_IP_NO_IF_NAME);
      }
      memset(name, 0, VL_IP_IF_NAME_SIZE);
      snprintf(name, VL_IP_IF_NAME_SIZE, "%s", VL_IP_NO_IF_NAME);
    }
  }
  // The route count indexes the route table when the routes are set: a count past it is no count.
  if (ptInst->tLine.bNofRoutes > VL_IP_NOF_ROUTES) {
    IP_LOG(vl_text(), "route count %u of the lower layer refused, taken as 0", ptInst->tLine.bNofRoutes);
    ptInst->tLine.bNofRoutes = 0;
  }
  ptInst->bProgress = IP_PROGRESS_LOWER_UP;
  const VIRTUAL_PROFILE_TYPE *rec = ip_vl_conf();
  if (rec->bIpVersion == IP_VERSION_DS_LITE && rec->tIpv6.bAddrMode == 1) {
    ptInst->bIpv6FailCode = IPV6_FAIL_DSLITE_STATIC;
    fail_v6();
    ip_inst_report_failure();
    return;
  }
  run_modules();
  evaluate_started_modules();
}

void ip_inst_deactivate() {
  ptInst->abDeactBytes[0] = ptMsg->abBody[1];
  ptInst->abDeactBytes[1] = ptMsg->abBody[2];
  run_modules();
  const bool v4 = ptInst->boIpv4Used;
  const bool v6 = ptInst->boIpv6Used;
  const uint32_t s4 = ipv4_state(ptInst);
  const uint32_t s6 = ipv6_state(ptInst);
  if (v4 && v6) {
    if (s4 == IPV4_INST_STATE_IDLE && s6 == IPV6_INST_STATE_IDLE) {
      ip_inst_send_deactivate();
      return ip_goto(IP_INST_STATE_STOPPING);
    }
    if (ptInst->boSystemError) ip_inst_send_system_error();
    return ip_goto(IP_INST_STATE_DEACTIVATING);
  }
  const bool idle = v4 ? s4 == IPV4_INST_STATE_IDLE : !v6 || s6 == IPV6_INST_STATE_IDLE;
  const bool stopping = v4 ? s4 == IPV4_INST_STATE_STOPPING : v6 && s6 == IPV6_INST_STATE_STOPPING;
  if (idle) {
    ip_inst_send_deactivate();
    return ip_goto(IP_INST_STATE_STOPPING);
  }
  if (!stopping) ip_inst_send_system_error();
  ip_goto(IP_INST_STATE_DEACTIVATING);
}

void ip_inst_lower_failed() {
  if (msg_body_length(ptMsg) >= 1 + sizeof(CC_COMMON_FAILURE_TYPE)) {
    memcpy(&ptInst->tFailure, &ptMsg->abBody[1], sizeof ptInst->tFailure);
  }
  run_modules();
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ptInst->tFailure, sizeof ptInst->tFailure);
  send_up(CC_EV_FAILED, u);
  ip_goto(IP_INST_STATE_DEACT_AWAITING);
}

// ---- MSG_CC_COMMON_INFO ----

void store_info() {
  if (event() == CC_INFO_EV_RATES) {
    memcpy(&ptInst->tRates, &ptMsg->abBody[1], sizeof ptInst->tRates);
  } else {
    ptInst->bShdslTransport = ptMsg->abBody[1];
    ptInst->boTransportKnown = 1;
  }
}

void info_relayed() {
  const uint8_t ev = event();
  if (ev != CC_INFO_EV_RATES && ev != CC_INFO_EV_SHDSL_TRANSPORT) {
    IP_LOG(vl_text(), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    return;
  }
  store_info();
  send_info_up(ev, &ptMsg->abBody[1]);
}

// ---- timers ----

bool handle_matches(const TIMER_HANDLE_TYPE *h) {
  return msg_body_length(ptMsg) >= TIMER_HANDLE_SIZE && memcmp(ptMsg->abBody, h, TIMER_HANDLE_SIZE) == 0;
}

void expiry_to_module() {
  if (ptInst->boIpv4Used && ip_timer_id(&ptInst->tIpv4Timer) != 0 && handle_matches(&ptInst->tIpv4Timer)) {
    ipv4_run();
  } else if (ptInst->boIpv6Used && ipv6_timer_matches(ptInst, ptMsg)) {
    ipv6_run();
  }
}

void log_ignored_msg(const char *fn) { IP_LOG(fn, "ignore MSG %d", msg_type(ptMsg)); }
void log_ignored_event(const char *fn) { IP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event()); }

// ---- the states ----

void ip_inst_state_idle(uint32_t) {
  if (msg_type(ptMsg) == MSG_CC_COMMON && event() == CC_EV_ACTIVATE) return init_ip_instance_data();
  if (msg_type(ptMsg) == MSG_CC_COMMON) return log_ignored_event(__func__);
  log_ignored_msg(__func__);
}

// Common to STARTING and ACTIVATING: the chain events and dns_ctrl's answer.
bool chain_message(const char *fn) {
  switch (msg_type(ptMsg)) {
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) {
        ip_inst_deactivate();
      } else if (event() == CC_EV_FAILED) {
        ip_inst_lower_failed();
      } else {
        log_ignored_event(fn);
      }
      return true;
    case MSG_CC_DNS_COMMON:
      if (event() == DNS_EV_WRITE_RESOLV_CONF_DONE && ptInst->bProgress == IP_PROGRESS_IP_UP) {
        ip_inst_report_activated();
        ip_goto(IP_INST_STATE_ACTIVATED);
      } else {
        IP_LOG(fn, "ignore Event %d (MSG_CC_DNS_COMMON)", event());
      }
      return true;
    case MSG_CC_COMMON_INFO:
      if (event() == CC_INFO_EV_RATES || event() == CC_INFO_EV_SHDSL_TRANSPORT) {
        store_info();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void ip_inst_state_starting(uint32_t) {
  if (msg_type(ptMsg) == MSG_CC_COMMON && event() == CC_EV_ACTIVATED) return lower_layer_up();
  if (chain_message(__func__)) return;
  if (msg_type(ptMsg) == MSG_CC_COMMON_INFO) {
    IP_LOG(vl_text(), "ignore Event %d (MSG_CC_COMMON_INFO)", event());
    return;
  }
  log_ignored_msg(__func__);
}

// Messages of the modules; false for other messages.
bool module_message() {
  switch (msg_type(ptMsg)) {
    case MSG_2_APPL: run_modules(); return true;
    case MSG_CE_IP_COMMON: ipv4_run(); return true;
    case MSG_CE_IPV6_COMMON:
      if (ptInst->boIpv6Used) ipv6_run();
      return true;
    case MSG_EXPIRY:
      expiry_to_module();
      return true;
    default: return false;
  }
}

void ip_inst_state_activating(uint32_t) {
  if (module_message()) return ip_state_activating_check_states();
  if (msg_type(ptMsg) == MSG_CC_COMMON_INFO) {
    const uint8_t ev = event();
    if (ev == CC_INFO_EV_RATES || ev == CC_INFO_EV_SHDSL_TRANSPORT) return store_info();
    if (ev == 1 || ev == 2 || ev == 3 || ev == 5) {
      ipv4_run();
      return ip_state_activating_check_states();
    }
    IP_LOG(vl_text(), "ignore Event %d (MSG_CC_COMMON_INFO)", ev);
    return;
  }
  if (msg_type(ptMsg) == MSG_CE_DNSLOOKUP_COMMON) {
    if (ip_vl_conf()->bIpVersion == IP_VERSION_DS_LITE) {
      ipv6_run();
      return ip_state_activating_check_states();
    }
    IP_LOG(vl_text(), "DNS Lookup at IP_CTRL but no DS-LITE configured");
    return;
  }
  if (chain_message(__func__)) return;
  log_ignored_msg(__func__);
}

void ip_inst_state_activated(uint32_t) {
  if (msg_type(ptMsg) == MSG_CE_IPV6_COMMON && event() == 0 && ptInst->boIpv6Used) {
    ipv6_run();
    ip_inst_report_activated();
    return ip_inst_check_activated();
  }
  if (module_message()) return ip_inst_check_activated();
  switch (msg_type(ptMsg)) {
    case MSG_CC_COMMON_INFO:
      if (event() == 1 || event() == 2 || event() == 3 || event() == 5) {
        ipv4_run();
        return ip_inst_check_activated();
      }
      return info_relayed();
    case MSG_CC_DNS_COMMON: return;
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) return ip_inst_deactivate();
      if (event() == CC_EV_FAILED) return ip_inst_lower_failed();
      return log_ignored_event(__func__);
    default: return log_ignored_msg(__func__);
  }
}

void ip_inst_state_deact_awaiting(uint32_t) {
  switch (msg_type(ptMsg)) {
    case MSG_2_APPL: return run_modules();
    case MSG_CE_IP_COMMON: return ipv4_run();
    case MSG_CE_IPV6_COMMON:
      if (ptInst->boIpv6Used) ipv6_run();
      return;
    case MSG_EXPIRY: return expiry_to_module();
    case MSG_CC_COMMON_INFO: return info_relayed();
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) return ip_inst_deactivate();
      return log_ignored_event(__func__);
    default: return log_ignored_msg(__func__);
  }
}

void ip_inst_state_deactivating(uint32_t) {
  if (module_message()) return ip_inst_check_deactivated();
  switch (msg_type(ptMsg)) {
    case MSG_CC_COMMON_INFO: return info_relayed();
    case MSG_CC_COMMON: return log_ignored_event(__func__);
    default: return log_ignored_msg(__func__);
  }
}

void ip_inst_state_stopping(uint32_t) {
  switch (msg_type(ptMsg)) {
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATED) {
        const uint8_t u[CC_COMMON_UNION_SIZE] = {};
        send_up(CC_EV_DEACTIVATED, u);
        ptInst->bProgress = IP_PROGRESS_IDLE;
        return ip_goto(IP_INST_STATE_IDLE);
      }
      return log_ignored_event(__func__);
    case MSG_CE_IP_COMMON:
    case MSG_CE_IPV6_COMMON: return;
    default: return log_ignored_msg(__func__);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tIpStates[IP_INST_NOF_STATES] = {
    ADT_SM_STATE_DEF(IP_INST_STATE_IDLE, ip_inst_state_idle),
    ADT_SM_STATE_DEF(IP_INST_STATE_STARTING, ip_inst_state_starting),
    ADT_SM_STATE_DEF(IP_INST_STATE_ACTIVATING, ip_inst_state_activating),
    ADT_SM_STATE_DEF(IP_INST_STATE_ACTIVATED, ip_inst_state_activated),
    ADT_SM_STATE_DEF(IP_INST_STATE_DEACT_AWAITING, ip_inst_state_deact_awaiting),
    ADT_SM_STATE_DEF(IP_INST_STATE_DEACTIVATING, ip_inst_state_deactivating),
    ADT_SM_STATE_DEF(IP_INST_STATE_STOPPING, ip_inst_state_stopping),
};

// ---- the dispatcher ----

bool select(uint8_t vl, const char *what) {
  if (vl >= NOF_VIRTUAL_LINES) {
    IP_LOG("ip_message_evaluation", "%s for VL <%u> outside 0..50 dropped", what, vl);
    return false;
  }
  ptInst = &a1tInst[vl];
  return true;
}

void run_ip_machine() { adt_sm_exec_state(&ptInst->ptIpSm); }

// Connection type 1 or 3: the line's MSG_CC_COMMON belongs to ppp_ctrl.
bool hand_on_to_ppp(uint8_t vl) {
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&tConfiguration, vl);
  const bool ppp = rec != nullptr && (rec->bConnectionType == 1 || rec->bConnectionType == 3);
  if (!bridge_mode_is_configured()) return ppp;
  if (vl == 23 || vl == 25) return false;
  if (vl == 24) return ppp;
  return true;
}

void answer_iptv_check() {
  uint8_t vl = VL_ID_NONE;
  const IP_PROFILE_TYPE *p = conf_selected_ip_profile(&tConfiguration);
  if (p != nullptr) {
    for (const IP_PROFILE_VL_TYPE &e : p->atLines[IP_LINE_IGMP].atVl) {
      if (e.bUsed == 1) {
        vl = e.bVlId;
        break;
      }
    }
  }
  const IP_INSTANCE_TYPE *i = vl < NOF_VIRTUAL_LINES ? &a1tInst[vl] : nullptr;
  const bool iptv = i != nullptr && ipv4_state(i) == IPV4_INST_STATE_ACTIVATED && i->tIpv4.boOption143 &&
                    i->tIpv4.boOption144;
  if (iptv) {
    send_cc_iptv_vl_check(CC_IPTV_EV_IPTV_LINE, IPC_IF_CTRL, vl, i->tIpv4.abOption143);
  } else {
    send_cc_iptv_vl_check(CC_IPTV_EV_NO_IPTV, IPC_IF_CTRL, vl < NOF_VIRTUAL_LINES ? vl : ptMsg->tCtrl.bVlId, nullptr);
  }
}

void handle_dhcpv6_dp() {
  const uint8_t ev = event();
  if (ev == CC_DHCPV6_DP_EV_RECEIVED || ev == CC_DHCPV6_DP_EV_WANTED) return;
  if (ev != CC_DHCPV6_DP_EV_HANDED) {
    IP_LOG("ip_message_evaluation", "rcvd unknown event <%d>", ev);
    return;
  }
  if (msg_body_length(ptMsg) < 1 + CC_DHCPV6_DP_RECORD_SIZE || ptMsg->tCtrl.bVlId >= NOF_VIRTUAL_LINES) {
    IP_LOG("ip_message_evaluation", "MSG_CC_DHCPV6_DP with %u body bytes for VL <%u> dropped",
           msg_body_length(ptMsg), ptMsg->tCtrl.bVlId);
    return;
  }
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(rec, &ptMsg->abBody[1], CC_DHCPV6_DP_RECORD_SIZE);
  ip_send_msg_common_ip(MC_IP_EV_ADDR_ADDED, IPC_TRACE_CTRL, rec, ptMsg->tCtrl.bVlId);
}

// The body a message of the type must at least have to be read.
uint16_t min_body(uint16_t type) {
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

void dispatch() {
  const uint16_t type = msg_type(ptMsg);
  if (msg_body_length(ptMsg) < min_body(type)) {
    IP_LOG("ip_message_evaluation", "message <%d> with %u body bytes dropped", type, msg_body_length(ptMsg));
    return;
  }
  switch (type) {
    case MSG_2_APPL: {
      const uint8_t vl = msg_2_appl_vl(ptMsg);
      if (vl >= NOF_VIRTUAL_LINES) {
        IP_LOG("ip_message_evaluation", "MSG_2_APPL without a VL id of 0..50 in field 1 dropped");
        return;
      }
      ptInst = &a1tInst[vl];
      return run_ip_machine();
    }
    case MSG_CC_COMMON: {
      const uint8_t vl = ptMsg->tCtrl.bVlId;
      if (!select(vl, "MSG_CC_COMMON")) return;
      if (event() == CC_EV_LINE_INFO) {
        ptInst->dwAccessId = ptMsg->abBody[1];
        return;
      }
      if (hand_on_to_ppp(vl)) {
        if (__snd_msg(IPC_PPP_CTRL, &ptMsg, 1) >= 0) boReleaseMsg = 0;
        return;
      }
      return run_ip_machine();
    }
    case MSG_CC_DNS_COMMON:
      if (!select(ptMsg->tCtrl.bVlId, msg_name(type))) return;
      // dns_ctrl's answer that lets the IPv6 module's waiting AFTR lookup go changes nothing of the
      // line's state: the module alone takes it.
      if (ipv6_is_aftr_resolver_answer(ptMsg)) {
        if (ptInst->boIpv6Used) ipv6_run();
        return;
      }
      return run_ip_machine();
    case MSG_CC_COMMON_INFO:
    case MSG_CE_IPV6_COMMON:
    case MSG_CE_DNSLOOKUP_COMMON:
      if (!select(ptMsg->tCtrl.bVlId, msg_name(type))) return;
      return run_ip_machine();
    case MSG_CE_IP_COMMON:
      // The program reports come from the own ctrl processes only.
      if (ptMsg->tCtrl.eSender != IPC_IP_CTRL && event() != CE_IP_EV_LOOKUP_STOPPED) {
        IP_LOG("ip_message_evaluation", "MSG_CE_IP_COMMON event %d from <%u> dropped", event(), ptMsg->tCtrl.eSender);
        return;
      }
      if (!select(ptMsg->tCtrl.bVlId, "MSG_CE_IP_COMMON")) return;
      return run_ip_machine();
    case MSG_CC_IPTV_VL_CHECK:
      if (event() == CC_IPTV_EV_REQUEST) answer_iptv_check();
      return;
    case MSG_CC_DHCPV6_DP: return handle_dhcpv6_dp();
    case MSG_EXPIRY:
      if (!select(ptMsg->abBody[2], "MSG_EXPIRY")) return;
      return run_ip_machine();
    default: IP_LOG("ip_message_evaluation", "rcvd unknown message <%d>", type); return;
  }
}

}  // namespace

// ---- shared with the modules ----

IP_INSTANCE_TYPE *ip_inst() { return ptInst; }
IP_INSTANCE_TYPE *ip_inst_of(uint8_t vl) { return vl < NOF_VIRTUAL_LINES ? &a1tInst[vl] : nullptr; }
LX_MSG_TYPE *ip_msg() { return ptMsg; }
const ALL_CONF_TYPE *ip_conf() { return &tConfiguration; }
const VIRTUAL_PROFILE_TYPE *ip_vl_conf() { return conf_vl_record(&tConfiguration, ptInst->bVlId); }
uint8_t *ip_arp_off_flag() { return &boArpOff; }

void start_ip_ctrl_timer(TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds) {
  if (ip_timer_id(handle) != 0) stop_timer(handle);
  memset(handle, 0, sizeof *handle);
  handle->abId[0] = static_cast<uint8_t>(id >> 8);
  handle->abId[1] = static_cast<uint8_t>(id);
  handle->abId[2] = ptInst->bVlId;
  handle->abId[3] = 0;
  start_timer(handle, seconds);
}

void stop_ip_ctrl_timer(TIMER_HANDLE_TYPE *handle) {
  if (ip_timer_id(handle) == 0) return;
  stop_timer(handle);
  handle->abId[0] = 0;
  handle->abId[1] = 0;
}

uint16_t ip_timer_id(const TIMER_HANDLE_TYPE *handle) {
  return static_cast<uint16_t>((handle->abId[0] << 8) | handle->abId[1]);
}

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

void ip_send_common_ip(uint8_t ev, uint8_t byte0) {
  uint8_t rec[MC_COMMON_IP_RECORD_SIZE] = {byte0};
  ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, rec, ptInst->bVlId);
}

void ip_send_mc_dhcp(uint8_t ev, const void *data, unsigned length) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_COMMON_DHCP, MC_COMMON_DHCP_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = VIRTUAL_LINE_ID;
  m->tCtrl.bInstId = ptInst->bVlId;
  m->tCtrl.eSender = IPC_IP_CTRL;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
  m->abBody[0] = ev;
  if (length > MC_COMMON_DHCP_BODY - 1u) length = MC_COMMON_DHCP_BODY - 1u;
  memcpy(&m->abBody[1], data, length);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void ip_send_system_error(uint8_t restart, const char *file, int line) {
  __send_mc_system_error(restart, IP_ORIGIN, 0, ptInst->bVlId, file, line, "");
}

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

bool ip_vl_has_host_entry(uint8_t vl) { return vl == 22 || vl == 23 || vl == 25; }

void ip_set_starter(pid_t (*starter)(const CTRL_PROCESS_TYPE *)) {
  fpStarter = starter != nullptr ? starter : start_ctrl_process;
}

pid_t ip_start_ctrl(const CTRL_PROCESS_TYPE *c) { return fpStarter(c); }

void *ip_program_user(uint8_t vl) { return &a1tInst[vl < NOF_VIRTUAL_LINES ? vl : 0].bVlId; }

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

// ---- the process ----

void ip_init() {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same tables for the same lines, they are only set back to their first state below.
  struct Machines {
    ADT_SM_TYPE *ptIpSm, *ptIpv4Sm, *ptIpv6Sm;
  };
  Machines kept[NOF_VIRTUAL_LINES];
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IP_INSTANCE_TYPE &i = a1tInst[vl];
    kept[vl] = {i.ptIpSm, i.ptIpv4Sm, i.ptIpv6Sm};
    ipv6_free_lists(&i.tIpv6);
  }
  memset(a1tInst, 0, sizeof a1tInst);
  boArpOff = 0;
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    ptInst = &a1tInst[vl];
    ptInst->ptIpSm = kept[vl].ptIpSm;
    ptInst->ptIpv4Sm = kept[vl].ptIpv4Sm;
    ptInst->ptIpv6Sm = kept[vl].ptIpv6Sm;
    adt_sm_renew_with_states(&ptInst->ptIpSm, a1tIpStates, IP_INST_NOF_STATES, vl);
    ptInst->bVlId = vl;
    ptInst->tIpv4.boOption143 = 0;
    ptInst->tIpv4.boOption144 = 0;
    ptInst->dwAccessId = IP_ACCESS_ID_UNKNOWN;
    ptInst->eUpper = IPC_PPTP_CTRL;
    ptInst->eLower = IPC_PPP_CTRL;
    reg_ipv4_ctrl_sm();
    reg_ipv6_ctrl_sm();
  }
  ptInst = nullptr;
}

void ip_evaluate_msg(LX_MSG_TYPE **msg) {
  ptMsg = *msg;
  boReleaseMsg = 1;
  const uint16_t type = msg_type(ptMsg);
  if (conf_chain_message(type)) {
    if (ptMsg->tCtrl.bMsgTypeId != CONFIG_ID) {
      IP_LOG("ip_message_evaluation", "rcvd unknown message type id <%d>", ptMsg->tCtrl.bMsgTypeId);
      return;
    }
    conf_chain_take(IPC_IP_CTRL, msg, &tConfiguration);
    if (access_mode_changed()) {
      for (IP_INSTANCE_TYPE &i : a1tInst) i.dwAccessId = IP_ACCESS_ID_UNKNOWN;
    }
    ptMsg = nullptr;
    return;
  }
  dispatch();
  *msg = boReleaseMsg ? ptMsg : nullptr;
  ptMsg = nullptr;
}

void ip_message_evaluation() {
  ip_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IP_CTRL, 0);
    ip_evaluate_msg(&m);
    release_msg(&m);
  }
}
