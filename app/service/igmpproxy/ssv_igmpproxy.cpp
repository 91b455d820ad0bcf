// The IGMP proxy sub-service (slot 26). It has no lines of its own: its users (slots 5, 10 and 28)
// start it, tell it when they change and stop it. mcproxy runs once an upstream and a downstream
// line are available, with a configuration file written for them; a change of the available lines
// restarts it (SIGTERM, then a fresh file once it has ended). Guards: 2 s for the start report,
// 10 s for the end after SIGTERM; a guard that runs out ends the sub-service with a system error.
#include "service/igmpproxy/ssv_igmpproxy.h"

#include <signal.h>

#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "service/router/ssv_router.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

constexpr const char *kFile = "source/service_ssv_igmpproxy";
constexpr const char *kConf = "/etc/mcproxy.conf";
constexpr uint8_t EV_STARTED = 63, EV_ENDED = 64;
constexpr uint16_t GUARD_START = 1, GUARD_STOP = 2;
constexpr uint32_t GUARD_START_S = 2, GUARD_STOP_S = 10;
constexpr uint8_t ORIGIN_GUARD = 150;

enum : uint32_t { IGMP_IDLE = 0, IGMP_ACTIVATED = 1, IGMP_STARTING = 2, IGMP_STOPPING = 3 };

// 260 bytes.
constexpr char kHeader[] =
    "######################################\n##-- mcproxy configuration script --##\n"
    "######################################\n\n#protocol MLDv2; #IPv6\nprotocol IGMPv3; #IPv4\n\n"
    "#pinstance myProxy: eth0 ==> eth1 eth2;\n#pinstance my_second_instance: tun1 ==> \"vlan-eth0.2\";\n";
static_assert(sizeof kHeader - 1 == 260);
// 354 bytes.
constexpr char kTrailer[] =
    "\n#\n# This configuration example creates \n# a multicast proxy for ipv4 with the \n"
    "# upstream eth0 and two downstreams.\n#\n#              |\n#              |\n#       +------+-----+\n"
    "#       |    eth0    |\n#       |            |\n#       |  myProxy   |\n#       |            |\n"
    "#       | eth1  eth2 |\n#       +---+----+---+\n#           |    |\n#           |    |\n#\n";
static_assert(sizeof kTrailer - 1 == 354);

struct IGMP_TYPE {
  uint8_t a1bAvailable[NOF_VIRTUAL_LINES + 1];
  uint8_t bRestart;
  uint8_t bGivenUp;  // ended at a guard while users remain: the next user starts it again
  SSV_PROGRAM_TYPE tProgram;
} g;

uint16_t type(SV_CTX_TYPE &ctx) { return ssv_msg_type(ctx); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
bool user(uint8_t slot) { return sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[slot] != 0; }

void log_red(const char *f, const char *text, int value = -1) {
  if (value < 0) {
    sv_log("\033[0;31mSV SSV IGMPPROXY %4u %s: \r\033[50C%s\033[0m", 0u, f, text);
  } else {
    sv_log("\033[0;31mSV SSV IGMPPROXY %4u %s: \r\033[50C%s %d\033[0m", 0u, f, text, value);
  }
}

// A first interface name as a quoted word; a name that is no name gives nothing (logged).
std::string quoted(const VL_IP_INFO_TYPE &info) {
  const std::string name(info.acIfName, strnlen(info.acIfName, VL_IP_IF_NAME_SIZE));
  if (name.empty()) return "\"\"";
  if (!ssv_router_if_name_ok(name)) {
    sv_log("SV SSV IGMPPROXY: interface name \"%s\" is no usable name, left out", name.c_str());
    return {};
  }
  return "\"" + name + "\"";
}

// Step 1: true when a flag changed.
bool availability() {
  uint8_t now[sizeof g.a1bAvailable] = {};
  const SSV_ROUTER_DATA_TYPE &r = ssv_router_data();
  if (user(SV_SERVICE_ROUTER)) {
    const uint8_t igmp = configured_igmp_vl();
    if (igmp < NOF_VIRTUAL_LINES) now[igmp] = r.a1bLineUp[igmp];
    now[VL_ROUTER_LAN] = r.a1bLineUp[VL_ROUTER_LAN];
    now[VL_INTERN_1] = r.a1bLineUp[VL_INTERN_1];
  }
  now[VL_MANAGEMENT_2] = user(SV_SERVICE_MANAGEMENT);
  now[VL_INTERN_2] = user(SV_SERVICE_INTERN_ROUTER_MGMT);
  const bool changed = memcmp(now, g.a1bAvailable, sizeof now) != 0;
  memcpy(g.a1bAvailable, now, sizeof now);
  return changed;
}

// Steps 2 and 3.
void start_check(SV_CTX_TYPE &ctx) {
  const SSV_ROUTER_DATA_TYPE &r = ssv_router_data();
  const uint8_t igmp = configured_igmp_vl();
  std::string upstream, down;
  unsigned ups = 0, downs = 0;
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    if (g.a1bAvailable[vl] == 0) continue;
    if (vl == igmp || vl == VL_INTERN_2) {
      ++ups;
    } else if (vl == VL_ROUTER_LAN || vl == VL_INTERN_1 || vl == VL_MANAGEMENT_2) {
      ++downs;
    } else {
      log_red("ssv_igmpproxy_igmp_up_and_downstream_available", "unhandled vl id:", vl);
    }
  }
  if (ups == 0 || downs == 0) return;
  if (user(SV_SERVICE_ROUTER) && igmp < NOF_VIRTUAL_LINES) {
    upstream = quoted(r.a1tLineInfo[igmp]);
  } else if (user(SV_SERVICE_INTERN_ROUTER_MGMT)) {
    upstream = quoted(sv::ptSV->a1tInst[SV_SERVICE_INTERN_ROUTER_MGMT].tVlIpInfo);
  }
  // A line whose name is no usable name is left out; without an upstream and a downstream left the
  // proxy would be started on a file it refuses.
  const auto add_down = [&down](const VL_IP_INFO_TYPE &info) {
    const std::string name = quoted(info);
    if (!name.empty()) down += " " + name;
  };
  if (user(SV_SERVICE_ROUTER) && r.a1bLineUp[VL_ROUTER_LAN] != 0) add_down(r.a1tLineInfo[VL_ROUTER_LAN]);
  if (user(SV_SERVICE_ROUTER) && r.a1bLineUp[VL_INTERN_1] != 0) add_down(r.a1tLineInfo[VL_INTERN_1]);
  if (user(SV_SERVICE_MANAGEMENT)) add_down(sv::ptSV->a1tInst[SV_SERVICE_MANAGEMENT].tVlIpInfo);
  if (upstream.empty() || down.empty()) {
    sv_log("SV SSV IGMPPROXY: no usable %s, mcproxy not started", upstream.empty() ? "upstream" : "downstream");
    return;
  }
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  const bool quick = user(SV_SERVICE_ROUTER) && ip != nullptr && ip->tRouterSettings.ab76[0] != 0;
  const std::string text = ssv_igmpproxy_conf(quick, upstream, down);
  ssv_remove_file(kConf);
  ssv_write_file(kConf, text.data(), text.size(), 0644, -1);
  ssv_timer_start(ctx, GUARD_START, GUARD_START_S);
  const std::string conf = root_path(kConf);
  ssv_program_args(&g.tProgram, {"mcproxy", "-f", conf.c_str()});
  ssv_program_start(&g.tProgram);
}

void terminate(SV_CTX_TYPE &ctx) {
  if (ssv_program_signal(&g.tProgram, SIGTERM)) ssv_timer_start(ctx, GUARD_STOP, GUARD_STOP_S);
}

void stop(SV_CTX_TYPE &ctx) {
  g.bRestart = 0;
  if (!program_running(&g.tProgram.tRun)) {
    ssv_timer_stop(ctx);
    ssv_set_state(ctx, IGMP_IDLE);
    return;
  }
  terminate(ctx);
  ssv_set_state(ctx, IGMP_STOPPING);
}

void started(SV_CTX_TYPE &ctx) {
  ssv_timer_stop(ctx);
  if (ssv_program_started(ctx, &g.tProgram, "ssv_igmpproxy_started") == 0) return;
  if (g.bRestart != 0) terminate(ctx);
  if (ssv_state(ctx) == IGMP_STARTING) ssv_set_state(ctx, IGMP_ACTIVATED);
}

void users_changed(SV_CTX_TYPE &ctx) {
  if (!availability()) return;
  if (program_running(&g.tProgram.tRun)) {
    g.bRestart = 1;
    terminate(ctx);
  } else {
    start_check(ctx);
  }
}

bool ended(SV_CTX_TYPE &ctx) {
  if (!ssv_program_ended(ctx, &g.tProgram, "ssv_igmpproxy_ended")) return false;
  ssv_timer_stop(ctx);
  return true;
}

void expired(SV_CTX_TYPE &ctx, const char *f) {
  const uint16_t guard = ssv_timer_expired(ctx, f);
  if (guard == 0) return;
  log_red(f, "MSG_EXPIRY received");
  // A proxy still running after its stop guard is killed: left alone it would outlive the
  // application and run beside the next one started on the same lines. Its end report is
  // collected in the idle state.
  if (guard == GUARD_STOP) ssv_program_signal(&g.tProgram, SIGKILL);
  g.bGivenUp = 1;
  ssv_set_state(ctx, IGMP_IDLE);
  __send_mc_system_error(1, ORIGIN_GUARD, 0, SV_SERVICE_IGMP_PROXY, kFile, 0, nullptr);
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  if (type(ctx) == MSG_CC_COMMON) {
    log_red(f, "unhandled tCcCommon.bEvent:", ev(ctx));
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON) {
    log_red(f, "unhandled tCeServiceCommon.bEvent:", ev(ctx));
  } else {
    log_red(f, "unhandled wMsgTyp:", type(ctx));
  }
}

bool is_stop(SV_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON &&
         (ev(ctx) == SV_CC_EV_STOP || ev(ctx) == CC_EV_DEACTIVATE || ev(ctx) == CC_EV_FAILED);
}
bool is_ce(SV_CTX_TYPE &ctx, uint8_t e) { return type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == e; }

void ssv_state_igmpproxy_idle(SV_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && (ev(ctx) == SV_CC_EV_START || ev(ctx) == CC_EV_ACTIVATED)) {
    memset(g.a1bAvailable, 0, sizeof g.a1bAvailable);
    g.bRestart = 0;
    g.bGivenUp = 0;
    ssv_timer_stop(ctx);
    program_release(&g.tProgram.tRun);
    availability();
    start_check(ctx);
    ssv_set_state(ctx, IGMP_STARTING);
  } else if (is_ce(ctx, EV_ENDED)) {
    // The late end of a proxy killed at its stop guard: its control process collected.
    ssv_program_ended(ctx, &g.tProgram, "ssv_igmpproxy_ended");
  } else if (!is_ce(ctx, CE_SV_EV_IGMP_USERS) && !is_stop(ctx)) {
    unhandled(ctx, "ssv_state_igmpproxy_idle");
  }
}

void running(SV_CTX_TYPE &ctx, const char *f) {
  if (is_ce(ctx, EV_STARTED)) {
    started(ctx);
  } else if (is_ce(ctx, CE_SV_EV_IGMP_USERS)) {
    users_changed(ctx);
  } else if (is_ce(ctx, EV_ENDED)) {
    if (!ended(ctx)) return;
    if (ssv_state(ctx) == IGMP_ACTIVATED && g.bRestart != 0) {
      g.bRestart = 0;
      start_check(ctx);
    }
  } else if (is_stop(ctx)) {
    stop(ctx);
  } else if (type(ctx) == MSG_EXPIRY) {
    expired(ctx, f);
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_igmpproxy_starting(SV_CTX_TYPE &ctx) { running(ctx, "ssv_state_igmpproxy_starting"); }
void ssv_state_igmpproxy_activated(SV_CTX_TYPE &ctx) { running(ctx, "ssv_state_igmpproxy_activated"); }

void ssv_state_igmpproxy_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_igmpproxy_stopping";
  if (is_ce(ctx, EV_ENDED)) {
    if (ended(ctx)) ssv_set_state(ctx, IGMP_IDLE);
  } else if (is_stop(ctx)) {
    stop(ctx);
  } else if (type(ctx) == MSG_EXPIRY) {
    expired(ctx, f);
  } else if (!is_ce(ctx, CE_SV_EV_IGMP_USERS) && !is_ce(ctx, EV_STARTED)) {
    unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(IGMP_IDLE, ssv_state_igmpproxy_idle),
    LINE_STATE_DEF(IGMP_ACTIVATED, ssv_state_igmpproxy_activated),
    LINE_STATE_DEF(IGMP_STARTING, ssv_state_igmpproxy_starting),
    LINE_STATE_DEF(IGMP_STOPPING, ssv_state_igmpproxy_stopping),
};

}  // namespace

bool ssv_igmpproxy_take_given_up() {
  const bool given_up = g.bGivenUp != 0;
  g.bGivenUp = 0;
  return given_up;
}

std::string ssv_igmpproxy_conf(bool quickleave, const std::string &upstream, const std::string &downstreams) {
  std::string out;
  if (quickleave) out += "igmpquickleave enable;\n";
  out += kHeader;
  out += "pinstance myProxy: " + upstream + " ==>" + downstreams + ";\n";
  out += kTrailer;
  return out;
}

void reg_ssv_igmpproxy_sm(SV_CTX_TYPE &ctx) {
  g = IGMP_TYPE{};
  g.tProgram.bSlot = SV_SERVICE_IGMP_PROXY;
  g.tProgram.bStartedEvent = EV_STARTED;
  g.tProgram.bEndedEvent = EV_ENDED;
  g.tProgram.bRestartFlag = 1;
  g.tProgram.pcFile = kFile;
  // No system error for these: the line is the log text's source line.
  g.tProgram.a1tFailure[0] = {0, __LINE__, "ssv_igmpproxy_start_igmpproxy_ctrl_process"};
  g.tProgram.a1tFailure[1] = {0, __LINE__, "ssv_igmpproxy_igmpproxy_ctrl_process"};
  g.tProgram.a1tFailure[2] = {0, __LINE__, "ssv_igmpproxy_start_igmpproxy_process"};
  g.tProgram.eFailureText = SSV_FAILURE_TEXT_IGMP;
  ssv_register(ctx, kStates, 4);
}
