// The internal router management sub-service (slot 28, fixed line VL 40): while its line and the
// management line of kind 2 are up, the device routes between them. Loading runs
// load_router_modules (SIP and RTSP ports) and then sets the routing rules with IPv4 forwarding and
// source translation to VL 40's address; management down or a stop takes it all back (the FORWARD
// policy is left at DROP) and runs "/usr/appl/unload_nat". Both programs run under a control
// process with a 10 s guard. While its line is up the slot is a dependant of the management
// service, which reports the management line with MSG_CC_SERVICE_COMMON event 3.
//
// The base policy, the flushes, ip_forward and the address-translation modules are the whole
// device's: while the router (slot 5) runs they are its own, and this sub-service then only adds
// and removes its TCPMSS and SNAT rules (no shared rule, no unloading, and the IGMP proxy stops only
// when this slot was its last user).
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "service/router/ssv_router.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

constexpr const char *kFile = "source/service_ssv_intern_router_management";
constexpr uint16_t TIMER_LOAD = 2, TIMER_UNLOAD = 3;
constexpr uint32_t GUARD_S = 10;
constexpr uint8_t ORIGIN = 36;
constexpr uint8_t KIND_INTERNAL = 2, NOF_KINDS = 3;
constexpr uint16_t LINE_TIMEOUT = 882, LINE_FORWARD_ON = 637, LINE_FORWARD_OFF = 579;
constexpr const char *kForward = "/proc/sys/net/ipv4/ip_forward";

enum : uint32_t {
  SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE = SSV_STATE_IDLE,
  SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE_WITH_VL_ACTIVATED = 2,
  SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATING = 3,
  SSV_INTERN_ROUTER_MANAGEMENT_STATE_DEACTIVATING = 4,
};

// A row of the rule lists: a command's words ("{if}", "{ip}" the line's values), or, without
// words, the IPv4 forwarding switch with the value and the line of its failure report. Shared rows
// belong to the whole device and run only while the router is idle.
struct ROW_TYPE {
  bool bShared;
  SSV_FW_RULE_TYPE tRule;  // no words: the forwarding switch
  const char *pcForward;
  uint16_t wLine;
};

// The filter table's own chains opened, and ip6tables emptied and opened: both lists start so.
const ROW_TYPE kOpenOwn[] = {
    {true, {SSV_V4, "-P INPUT ACCEPT"}, nullptr, 0},
    {true, {SSV_V4, "-P OUTPUT ACCEPT"}, nullptr, 0},
    {true, {SSV_V4, "-F OUTPUT"}, nullptr, 0},
};
const ROW_TYPE kIpv6Reset[] = {
    {true, {SSV_V6, "-F"}, nullptr, 0},
    {true, {SSV_V6, "-X"}, nullptr, 0},
    {true, {SSV_V6, "-t mangle -F"}, nullptr, 0},
    {true, {SSV_V6, "-t mangle -X"}, nullptr, 0},
    {true, {SSV_V6, "-P INPUT ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-P FORWARD ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-P OUTPUT ACCEPT"}, nullptr, 0},
};

const ROW_TYPE kForwardOpen[] = {
    {true, {SSV_V4, "-P FORWARD ACCEPT"}, nullptr, 0},
    {true, {SSV_V4, "-F FORWARD"}, nullptr, 0},
    {true, {SSV_V4, "-F -t nat"}, nullptr, 0},
};
const ROW_TYPE kRulesOwn[] = {
    {true, {SSV_V6, "-A INPUT -p icmpv6 -j ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-A OUTPUT -p icmpv6 -j ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-A FORWARD -p icmpv6 -j ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}, nullptr, 0},
    {true, {SSV_V6, "-A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}, nullptr, 0},
    {true, {SSV_V4, nullptr}, "1", LINE_FORWARD_ON},
    {false, {SSV_V4, "-I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}, nullptr, 0},
    {false, {SSV_V4, "-t nat -A POSTROUTING -o {if} -j SNAT --to {ip}"}, nullptr, 0},
};
const std::span<const ROW_TYPE> kRules[] = {kOpenOwn, kForwardOpen, kIpv6Reset, kRulesOwn};

// Unlike the router's clean-up, forwarding is closed here.
const ROW_TYPE kForwardClosed[] = {
    {true, {SSV_V4, "-P FORWARD DROP"}, nullptr, 0},
    {true, {SSV_V4, "-F FORWARD"}, nullptr, 0},
};
const ROW_TYPE kCleanUpOwn[] = {
    {false, {SSV_V4, "-D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}, nullptr, 0},
    {false, {SSV_V4, "-t nat -D POSTROUTING -o {if} -j SNAT --to {ip}"}, nullptr, 0},
    {true, {SSV_V4, nullptr}, "0", LINE_FORWARD_OFF},
};
const std::span<const ROW_TYPE> kCleanUp[] = {kOpenOwn, kForwardClosed, kIpv6Reset, kCleanUpOwn};

struct INTERN_ROUTER_MGMT_TYPE {
  SSV_PROGRAM_TYPE tLoad, tUnload;
  uint8_t a1bManagementState[NOF_KINDS];
  uint8_t bActiveVl;              // VL_ID_NONE: none
  VL_IP_INFO_TYPE tLineInfo;      // of the active line
  uint8_t bStopRequested;
  uint8_t bDeactivateWhenLoaded;
  uint16_t wSipPort, wRtspPort;
} g;

uint16_t type(SV_CTX_TYPE &ctx) { return ssv_msg_type(ctx); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
bool cc(SV_CTX_TYPE &ctx, uint8_t event) { return type(ctx) == MSG_CC_COMMON && ev(ctx) == event; }
bool ce(SV_CTX_TYPE &ctx, uint8_t event) { return type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == event; }

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CC_SERVICE_COMMON:
      sv_log("SV %s:   unhandled MSG_CC_SERVICE_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CE_SERVICE_COMMON:
      sv_log("SV %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev(ctx));
      return;
    default:
      sv_log("SV %s:   unhandled message: %d", f, type(ctx));
  }
}

void program(SSV_PROGRAM_TYPE *p, uint8_t started, uint8_t ended, const char *sv_fork, const char *ctrl_fork,
             const char *exec) {
  memset(p, 0, sizeof *p);
  p->bSlot = SV_SERVICE_INTERN_ROUTER_MGMT;
  p->bStartedEvent = started;
  p->bEndedEvent = ended;
  p->bRestartFlag = 1;
  p->pcFile = kFile;
  p->a1tFailure[0] = {0, 0, sv_fork};
  p->a1tFailure[1] = {0, 0, ctrl_fork};
  p->a1tFailure[2] = {0, 0, exec};
  p->eFailureText = SSV_FAILURE_TEXT_FILE;
}

void system_error(uint16_t line) {
  __send_mc_system_error(1, ORIGIN, 0, SV_SERVICE_INTERN_ROUTER_MGMT, kFile, line, nullptr);
}

void management_dependency(uint8_t reg) { ssv_management_dependency(SV_SERVICE_INTERN_ROUTER_MGMT, reg); }

// Runs a rule list. The line's values are taken only when they are a name and an address: without
// them the rows that need them run nothing (one log line).
template <std::size_t N>
void run_rows(const std::span<const ROW_TYPE> (&lists)[N], const char *f) {
  const bool router_idle = ssv_state_of(SV_SERVICE_ROUTER) == SSV_ROUTER_MAIN_STATE_IDLE;
  if (!router_idle) sv_log("SV %s: the router runs, only the own TCPMSS and SNAT rules are changed", f);
  SSV_ROUTER_VALUES_TYPE v;
  const std::string name(g.tLineInfo.acIfName, strnlen(g.tLineInfo.acIfName, VL_IP_IF_NAME_SIZE));
  if (ssv_router_if_name_ok(name)) v["if"] = name;
  char ip[16] = {};
  ip_addr_numb_to_str(ip, &g.tLineInfo.tIpAddr);
  if (memcmp(&g.tLineInfo.tIpAddr, &tNoIpAddrNumb, sizeof tNoIpAddrNumb) != 0) v["ip"] = ip;
  bool skipped = false;
  for (const std::span<const ROW_TYPE> &list : lists) {
    for (const ROW_TYPE &r : list) {
      if (r.bShared && !router_idle) continue;
      if (r.tRule.pcWords != nullptr) {
        if (ssv_router_run(r.tRule, &v) == SSV_ROUTER_RUN_BAD_VALUE) skipped = true;
      } else if (netsys_write(r.pcForward, "%s", kForward) != 0) {
        system_error(r.wLine);
      }
    }
  }
  if (skipped) sv_log("SV %s: line %u has no usable interface name or address, its SNAT rule skipped", f, g.bActiveVl);
}

void start_loading(SV_CTX_TYPE &ctx) {
  char sip[8], rtsp[8];
  snprintf(sip, sizeof sip, "%d", g.wSipPort);
  snprintf(rtsp, sizeof rtsp, "%d", g.wRtspPort);
  ssv_timer_start(ctx, TIMER_LOAD, GUARD_S);
  ssv_program_args(&g.tLoad, {"load_router_modules", sip, rtsp});
  ssv_program_start(&g.tLoad);
  ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATING);
}

bool internal_up();

// The unloading has ended (or was not needed): the line waits for the management line, or the
// service ends.
void unloaded(SV_CTX_TYPE &ctx) {
  if (g.bStopRequested == 0) {
    ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE_WITH_VL_ACTIVATED);
    // The management line came back while the rules were taken back: its notice is not sent
    // again, so routing starts at once.
    if (internal_up() && g.bActiveVl == VL_INTERN_2) start_loading(ctx);
  } else {
    g.bStopRequested = 0;
    management_dependency(0);
    ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE);
  }
}

void start_unloading(SV_CTX_TYPE &ctx, const char *f) {
  ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_DEACTIVATING);
  run_rows(kCleanUp, f);
  // The slot gives up its use of the IGMP proxy; the proxy stops only when it was its last user,
  // so a router that uses it keeps it.
  check_and_stop_service_igmpproxy(ctx);
  if (ssv_state_of(SV_SERVICE_ROUTER) != SSV_ROUTER_MAIN_STATE_IDLE) {
    // The address-translation modules are the router's while it runs: they stay loaded.
    sv_log("SV %s: the router runs, the modules stay loaded", f);
    unloaded(ctx);
    return;
  }
  ssv_timer_start(ctx, TIMER_UNLOAD, GUARD_S);
  ssv_program_args(&g.tUnload, {root_path("/usr/appl/unload_nat").c_str()});
  ssv_program_start(&g.tUnload);
}

// A management notice (event 3): the state of its kind kept. False for a notice that is to be
// ignored (flag byte set) or is malformed (logged).
bool management_notice(SV_CTX_TYPE &ctx, const char *f) {
  if (!ssv_body_at_least(ctx, 1 + sizeof(CC_SERVICE_MANAGEMENT_TYPE), f)) return false;
  CC_SERVICE_MANAGEMENT_TYPE n{};
  memcpy(&n, &msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT], sizeof n);
  if (n.bFlag != 0) return false;
  if (n.bMode >= NOF_KINDS) {
    sv_log("SV %s: management kind %u out of range, dropped", f, n.bMode);
    return false;
  }
  g.a1bManagementState[n.bMode] = n.bUp != 0 ? 1 : 0;
  return true;
}
bool management_event(SV_CTX_TYPE &ctx) { return type(ctx) == MSG_CC_SERVICE_COMMON && ev(ctx) == CC_SV_EV_MANAGEMENT; }
bool internal_up() { return g.a1bManagementState[KIND_INTERNAL] != 0; }

// The end of a loading run given up at its guard: only its control process is collected.
bool late_load_end(SV_CTX_TYPE &ctx, const char *f) {
  return ce(ctx, CE_SV_EV_ROUTER_LOAD_ENDED) && ssv_program_ended(ctx, &g.tLoad, f);
}

void ssv_state_intern_router_management_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_intern_router_management_idle";
  if (cc(ctx, CC_EV_ACTIVATED)) {
    const uint8_t vl = sv::msg(ctx)->tCtrl.bVlId;
    if (vl >= NOF_VIRTUAL_LINES || !ssv_body_at_least(ctx, 1 + sizeof(VL_IP_INFO_TYPE), f)) {
      sv_log("SV %s: line-up of line %u without a usable record, dropped", f, vl);
      return;
    }
    const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
    g.wSipPort = ip != nullptr ? ip->tRouterSettings.w74.get() : 0;
    g.wRtspPort = ip != nullptr ? ip->tRouterSettings.w79.get() : 0;
    g.bStopRequested = 0;
    g.bDeactivateWhenLoaded = 0;
    g.bActiveVl = vl;
    memcpy(&g.tLineInfo, &msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT], sizeof g.tLineInfo);
    management_dependency(1);
    if (internal_up()) {
      start_loading(ctx);
    } else {
      ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE_WITH_VL_ACTIVATED);
    }
  } else if (management_event(ctx)) {
    management_notice(ctx, f);
  } else if (!cc(ctx, SV_CC_EV_STOP) && !late_load_end(ctx, f)) {
    unhandled(ctx, f);
  }
}

void ssv_state_intern_router_management_idle_with_vl_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_intern_router_management_idle_with_vl_activated";
  if (cc(ctx, SV_CC_EV_STOP)) {
    management_dependency(0);
    ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE);
  } else if (management_event(ctx)) {
    // Routing starts again only when the internal management line is back up.
    if (management_notice(ctx, f) && internal_up() && g.bActiveVl == VL_INTERN_2) start_loading(ctx);
  } else if (!late_load_end(ctx, f)) {
    unhandled(ctx, f);
  }
}

void ssv_state_intern_router_management_activating(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_intern_router_management_activating";
  if (ce(ctx, CE_SV_EV_ROUTER_LOAD_STARTED)) {
    ssv_program_started(ctx, &g.tLoad, f);
  } else if (ce(ctx, CE_SV_EV_ROUTER_LOAD_ENDED)) {
    if (!ssv_program_ended(ctx, &g.tLoad, f)) return;
    ssv_timer_stop(ctx);
    if (g.bDeactivateWhenLoaded == 0) {
      run_rows(kRules, f);
      ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATED);
      check_and_start_service_igmpproxy(ctx);
    } else {
      start_unloading(ctx, f);
    }
  } else if (management_event(ctx)) {
    // The last notice decides: a line back up before the loading ended keeps the routing.
    if (management_notice(ctx, f)) g.bDeactivateWhenLoaded = !internal_up() || g.bStopRequested != 0 ? 1 : 0;
  } else if (cc(ctx, SV_CC_EV_STOP)) {
    // The stop is kept: once unloaded the service goes idle instead of waiting for the line.
    g.bDeactivateWhenLoaded = 1;
    g.bStopRequested = 1;
  } else if (type(ctx) == MSG_EXPIRY) {
    if (ssv_timer_expired(ctx, f) != TIMER_LOAD) return;
    // The script is left to end by itself; its end report collects its control process.
    ssv_set_state(ctx, SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE);
    system_error(LINE_TIMEOUT);
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_intern_router_management_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_intern_router_management_activated";
  if (cc(ctx, SV_CC_EV_STOP)) {
    g.bStopRequested = 1;
    start_unloading(ctx, f);
  } else if (management_event(ctx)) {
    if (management_notice(ctx, f) && !internal_up()) start_unloading(ctx, f);
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_intern_router_management_deactivating(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_intern_router_management_deactivating";
  if (ce(ctx, CE_SV_EV_ROUTER_UNLOAD_STARTED)) {
    ssv_program_started(ctx, &g.tUnload, f);
  } else if (ce(ctx, CE_SV_EV_ROUTER_UNLOAD_ENDED)) {
    if (!ssv_program_ended(ctx, &g.tUnload, f)) return;
    ssv_timer_stop(ctx);
    unloaded(ctx);
  } else if (cc(ctx, SV_CC_EV_STOP)) {
    // A stop while the rules are taken back for a lost management line ends the service afterwards.
    g.bStopRequested = 1;
  } else if (management_event(ctx)) {
    management_notice(ctx, f);
  } else {
    unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE, ssv_state_intern_router_management_idle),
    LINE_STATE_DEF(SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATED, ssv_state_intern_router_management_activated),
    LINE_STATE_DEF(SSV_INTERN_ROUTER_MANAGEMENT_STATE_IDLE_WITH_VL_ACTIVATED,
                   ssv_state_intern_router_management_idle_with_vl_activated),
    LINE_STATE_DEF(SSV_INTERN_ROUTER_MANAGEMENT_STATE_ACTIVATING, ssv_state_intern_router_management_activating),
    LINE_STATE_DEF(SSV_INTERN_ROUTER_MANAGEMENT_STATE_DEACTIVATING, ssv_state_intern_router_management_deactivating),
};

}  // namespace

void reg_ssv_intern_router_management_sm(SV_CTX_TYPE &ctx) {
  g = {};
  g.bActiveVl = VL_ID_NONE;
  program(&g.tLoad, CE_SV_EV_ROUTER_LOAD_STARTED, CE_SV_EV_ROUTER_LOAD_ENDED,
          "ssv_intern_router_management_start_load_router_modules_ctrl_process",
          "ssv_intern_router_management_load_router_modules_ctrl_process",
          "ssv_intern_router_management_start_load_router_modules_process");
  program(&g.tUnload, CE_SV_EV_ROUTER_UNLOAD_STARTED, CE_SV_EV_ROUTER_UNLOAD_ENDED,
          "ssv_intern_router_management_start_unload_router_modules_ctrl_process",
          "ssv_intern_router_management_unload_router_modules_ctrl_process",
          "ssv_intern_router_management_start_unload_router_modules_process");
  ssv_register(ctx, kStates, std::size(kStates));
}
