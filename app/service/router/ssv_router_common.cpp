// The router's common sub-module: at the start of a router run it loads the kernel modules for
// address translation and the SIP and RTSP connection-tracking helpers (the outside script
// load_router_modules, given the SIP and RTSP ports), starts the relays, and once the script has
// ended sets the base iptables and ip6tables policy on which the line sub-modules add their rules;
// at the end it clears the rules and runs "/usr/appl/unload_nat". Both programs run under a control
// process that reports their start and end; each has a 10 s guard.
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/spawn.h"
#include "service/router/ssv_router.h"

namespace {

// Drives the common sub-module through idle, starting, activated and stopping on the shared router
// data. A start or activate in idle arms the load guard, launches the loading script under a
// control process and starts the relays. The load-ended report, matched by pid, stops the guard
// and then either applies the base policy or, if a stop came in meanwhile, goes straight to
// unloading. A stop or deactivate clears rules and launches the unloading program, whose end
// report returns the module to idle. A guard expiry moves the run into tStale so that
// ssv_router_common_stale_report can reap its late reports.
constexpr const char *kFile = "source/service_ssv_router_common";

// All state lives in the one router data block, so this sub-module and the LAN sub-module see the
// same flags, timer and program records.
SSV_ROUTER_DATA_TYPE &d() { return ssv_router_data(); }
uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
// The raw message bytes: the handlers read a report's big-endian pid at SV_CC_UNION_AT and a timer
// handle right after the header.
const uint8_t *bytes(SV_CTX_TYPE &ctx) { return msg_bytes(sv::msg(ctx)); }

// The base policy: the filter table's own chains open, the address-translation table emptied
// unless a PPP line routes, ip6tables emptied with ICMPv6 allowed and, with the IPv6 firewall on,
// only connections that are established or related accepted from outside.
const SSV_FW_RULE_TYPE kBasePolicy[] = {
    {SSV_V4, "-P INPUT ACCEPT"},
    {SSV_V4, "-P OUTPUT ACCEPT"},
    {SSV_V4, "-F OUTPUT"},
    {SSV_V4, "-P FORWARD ACCEPT"},
    {SSV_V4, "-F FORWARD"},
};
// Run only when none of the four configured lines is in PPP routing mode, so the nat table is kept
// for such a line.
const SSV_FW_RULE_TYPE kFlushNat = {SSV_V4, "-F -t nat"};
const SSV_FW_RULE_TYPE kIpv6Reset[] = {
    {SSV_V6, "-F"},
    {SSV_V6, "-X"},
    {SSV_V6, "-t mangle -F"},
    {SSV_V6, "-t mangle -X"},
    {SSV_V6, "-P INPUT ACCEPT"},
    {SSV_V6, "-P FORWARD ACCEPT"},
    {SSV_V6, "-P OUTPUT ACCEPT"},
};
const SSV_FW_RULE_TYPE kIpv6Base[] = {
    {SSV_V6, "-A INPUT -p icmpv6 -j ACCEPT"},
    {SSV_V6, "-A OUTPUT -p icmpv6 -j ACCEPT"},
    {SSV_V6, "-A FORWARD -p icmpv6 -j ACCEPT"},
};
const SSV_FW_RULE_TYPE kIpv6Open[] = {
    {SSV_V6, "-A INPUT -m conntrack --ctstate NEW,INVALID,ESTABLISHED,RELATED -j ACCEPT"},
    {SSV_V6, "-A FORWARD -m conntrack --ctstate NEW,INVALID,ESTABLISHED,RELATED -j ACCEPT"},
};
const SSV_FW_RULE_TYPE kIpv6Firewall[] = {
    {SSV_V6, "-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"},
    {SSV_V6, "-A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"},
};
// The clean-up before the unloading leaves the address-translation table and the FORWARD policy.
const SSV_FW_RULE_TYPE kCleanUp[] = {
    {SSV_V4, "-P INPUT ACCEPT"},
    {SSV_V4, "-P OUTPUT ACCEPT"},
    {SSV_V4, "-F OUTPUT"},
    {SSV_V4, "-F FORWARD"},
};

// Runs every rule of the list in order with no named values; each result is ignored, so a failing
// rule does not stop the ones after it.
template <std::size_t N>
void run_all(const SSV_FW_RULE_TYPE (&list)[N]) {
  for (const SSV_FW_RULE_TYPE &rule : list) ssv_router_run(rule, nullptr);
}

void apply_base_policy() {
  run_all(kBasePolicy);
  // The four configured WAN-side lines; ppp becomes true at the first one in PPP routing mode, and
  // the || stops later lines from being checked. Example: a data line of connection type PPP whose
  // profile has bFixedAddress set keeps the nat table.
  const uint8_t lines[] = {configured_data_vl(), configured_voip_vl(), configured_igmp_vl(), configured_opt_vl()};
  bool ppp = false;
  for (uint8_t vl : lines) ppp = ppp || ssv_router_ppp_routing(vl);
  if (!ppp) ssv_router_run(kFlushNat, nullptr);
  // The reset must come before the base list: its -F and -X would otherwise remove the ICMPv6
  // rules just appended.
  run_all(kIpv6Reset);
  run_all(kIpv6Base);
  // Both alternatives are appended after the ICMPv6 rules, so ICMPv6 is accepted with the IPv6
  // firewall on or off.
  if (d().bIpv6Firewall != 0) {
    run_all(kIpv6Firewall);
  } else {
    run_all(kIpv6Open);
  }
}

// ---- the programs ----

struct ProgramStart {
  uint8_t bStarted, bEnded;  // the events of the reports
  const char *pcCtrl;        // names in the log texts
  const char *pcProgram;
  // apcArgv points into acPath, acSip and acRtsp of the same object, so these buffers are written
  // again before each start.
  char acPath[256];
  // A uint16_t port printed with %d has at most five digits, e.g. "65535", which fits in eight
  // bytes with the terminator.
  char acSip[8], acRtsp[8];
  const char *apcArgv[4];
};
// Each object is handed to the control process as pvUser, so the callbacks get its report events
// and log names back from it.
ProgramStart g_load{CE_SV_EV_ROUTER_LOAD_STARTED, CE_SV_EV_ROUTER_LOAD_ENDED,
                    "ssv_router_common_load_router_modules_ctrl_process",
                    "ssv_router_common_start_load_router_modules_process", {}, {}, {}, {}};
ProgramStart g_unload{CE_SV_EV_ROUTER_UNLOAD_STARTED, CE_SV_EV_ROUTER_UNLOAD_ENDED,
                      "ssv_router_common_unload_router_modules_ctrl_process",
                      "ssv_router_common_start_unload_router_modules_process", {}, {}, {}, {}};

void report(uint8_t event, int32_t pid, int32_t status, bool with_status) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = SV_SERVICE_ROUTER;
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  put_be32(u, static_cast<uint32_t>(pid));
  if (with_status) put_be32(u + 4, static_cast<uint32_t>(status));
  send_ce_service_common_with_union(event, IPC_SV_CTRL, &c, u);
}

void on_started(void *user, int32_t pid) { report(static_cast<ProgramStart *>(user)->bStarted, pid, 0, false); }
void on_ended(void *user, int32_t pid, int32_t status) {
  report(static_cast<ProgramStart *>(user)->bEnded, pid, status, true);
}

// An exec failure names the program function and a fork failure the control-process function; each
// goes out with its own severity.
void on_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const auto *p = static_cast<const ProgramStart *>(user);
  if (where == CTRL_FAIL_EXEC) {
    error_report(7, 1, "%s %s(): Error on execlp", kFile, p->pcProgram);
  } else {
    error_report(7, SEV_ERRNO_EXIT, "%s %s(): Error on fork", kFile, p->pcCtrl);
  }
}

// Fills a control-process description whose callbacks turn the program's start and end into
// reports, then starts it against the given run record.
void start_program(ProgramStart &p, const char *function, PROGRAM_RECORD_TYPE *run) {
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = function;
  c.ppcArgv = p.apcArgv;
  c.pvUser = &p;
  c.fpStarted = on_started;
  c.fpEnded = on_ended;
  c.fpFailed = on_failed;
  c.iCpu = -1;
  program_start(run, &c);
}

void start_guard(uint16_t id) { ssv_router_timer_start(id, SSV_ROUTER_LOAD_TIMEOUT_S); }

void stop_guard() { ssv_router_timer_stop(); }

// The expiry message carries the timer handle right after the header; only a full
// TIMER_HANDLE_SIZE match with tTimer counts as this module's guard.
bool our_timer(SV_CTX_TYPE &ctx) {
  return memcmp(&bytes(ctx)[LX_MSG_HEADER_SIZE], &d().tTimer, TIMER_HANDLE_SIZE) == 0;
}

// The program's pid of a start report: only the program its own control process started.
void keep_program_pid(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run) {
  // program_started accepts the pid only when it fits the record's control process; any other
  // report is only logged and changes nothing.
  const pid_t reported = static_cast<pid_t>(get_be32(&bytes(ctx)[SV_CC_UNION_AT]));
  if (!program_started(run, reported)) {
    sv_log("SV %s: start report of <%d> not from its control process, dropped", "ssv_router_common",
           static_cast<int>(reported));
  }
}

// The end report of the program of a control process: the control process is collected.
bool collect(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run) {
  // Returns false when program_ended does not match the record; the caller then returns at once,
  // so a stray end report neither stops the guard nor changes the state.
  const pid_t reported = static_cast<pid_t>(get_be32(&bytes(ctx)[SV_CC_UNION_AT]));
  if (!program_ended(run, reported)) {
    sv_log("SV %s: end report of <%d> of no running program, dropped", "ssv_router_common",
           static_cast<int>(reported));
    return false;
  }
  return true;
}

// The guard is armed before the program starts, so a run whose reports never arrive is ended by
// the expiry in the starting state.
void start_loading(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_DATA_TYPE &r = d();
  start_guard(SSV_ROUTER_TIMER_LOAD);
  // The ports as decimal text, e.g. 5060 gives "5060", become the script's first and second
  // arguments.
  snprintf(g_load.acSip, sizeof g_load.acSip, "%d", r.wSipPort);
  snprintf(g_load.acRtsp, sizeof g_load.acRtsp, "%d", r.wRtspPort);
  g_load.apcArgv[0] = "load_router_modules";
  g_load.apcArgv[1] = g_load.acSip;
  g_load.apcArgv[2] = g_load.acRtsp;
  g_load.apcArgv[3] = nullptr;
  start_program(g_load, "ssv_router_common_start_load_router_modules_ctrl_process", &r.tLoad);
  check_and_start_all_socat_instances(ctx);
  ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_STARTING);
}

// The state becomes stopping before anything runs; the IPv4 clean-up leaves the nat table and the
// FORWARD policy, and the IPv6 reset leaves every ip6tables chain empty with ACCEPT policies.
void start_unloading(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_DATA_TYPE &r = d();
  ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_STOPPING);
  run_all(kCleanUp);
  run_all(kIpv6Reset);
  start_guard(SSV_ROUTER_TIMER_UNLOAD);
  // root_path writes the program's path under the root prefix into acPath, which is argv[0].
  root_path(g_unload.acPath, sizeof g_unload.acPath, "/usr/appl/unload_nat");
  g_unload.apcArgv[0] = g_unload.acPath;
  g_unload.apcArgv[1] = nullptr;
  start_program(g_unload, "ssv_router_common_start_unload_router_modules_ctrl_process", &r.tUnload);
  check_and_stop_all_socat_instances(ctx);
}

// A program given up at its guard's expiry is collected when it ends.
void give_up(PROGRAM_RECORD_TYPE *run) {
  // At most one given-up run is kept: an older one that still runs is logged and released, then
  // replaced by this run, and the run record is zeroed so the next start of its kind begins from
  // an empty record.
  SSV_ROUTER_DATA_TYPE &r = d();
  if (program_running(&r.tStale)) {
    sv_log("SV %s: control process <%d> of a program given up earlier still runs", "ssv_router_common",
           static_cast<int>(r.tStale.tCtrl));
    program_release(&r.tStale);
  }
  r.tStale = *run;
  *run = {};
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  if (type(ctx) == MSG_CC_COMMON) {
    sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON) {
    sv_log("SV %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev(ctx));
  } else {
    sv_log("SV %s:   unhandled message: %d", f, type(ctx));
  }
}

// Relay start and end reports are handled elsewhere; every state lets them pass without logging.
bool socat_event(SV_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_SERVICE_COMMON && (ev(ctx) == CE_SV_EV_SOCAT_STARTED || ev(ctx) == CE_SV_EV_SOCAT_ENDED);
}

void ssv_state_router_common_idle(SV_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && (ev(ctx) == SV_CC_EV_START || ev(ctx) == CC_EV_ACTIVATE)) {
    start_loading(ctx);
  } else if (!socat_event(ctx)) {
    unhandled(ctx, "ssv_state_router_common_idle");
  }
}

void ssv_state_router_common_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_common_starting";
  SSV_ROUTER_DATA_TYPE &r = d();
  if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == CE_SV_EV_ROUTER_LOAD_STARTED) {
    keep_program_pid(ctx, &r.tLoad);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == CE_SV_EV_ROUTER_LOAD_ENDED) {
    if (!collect(ctx, &r.tLoad)) return;
    stop_guard();
    // bStopPending is set by a stop that arrives while loading runs; the base policy is then never
    // applied, and unloading starts at once.
    if (r.bStopPending != 0) {
      start_unloading(ctx);
    } else {
      apply_base_policy();
      ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_ACTIVATED);
    }
  } else if (type(ctx) == MSG_EXPIRY) {
    // Any other timer's expiry is ignored here without logging.
    if (!our_timer(ctx)) return;
    // Zeroing the handle clears dwSeq, so later calls of ssv_router_timer_stop and
    // ssv_router_timer_start skip stop_timer for the expired guard.
    memset(&r.tTimer, 0, sizeof r.tTimer);
    give_up(&r.tLoad);
    ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_IDLE);
    // A start that did not complete: the module goes back to idle and a system error with the
    // start origin goes to the menu.
    __send_mc_system_error(1, SSV_ROUTER_ORIGIN_START, 0, SV_SERVICE_ROUTER, kFile, 302, nullptr);
  } else if (type(ctx) == MSG_CC_COMMON && ev(ctx) == SV_CC_EV_STOP) {
    // A stop while loading is only remembered; it takes effect when the load-ended report arrives.
    r.bStopPending = 1;
  } else if (!(type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_ACTIVATED) && !socat_event(ctx)) {
    unhandled(ctx, f);
  }
}

void ssv_state_router_common_activated(SV_CTX_TYPE &ctx) {
  // Stop and deactivate both unload; ACTIVATED and FAILED are expected here and are ignored.
  if (type(ctx) == MSG_CC_COMMON && (ev(ctx) == SV_CC_EV_STOP || ev(ctx) == CC_EV_DEACTIVATE)) {
    start_unloading(ctx);
  } else if (!(type(ctx) == MSG_CC_COMMON && (ev(ctx) == CC_EV_ACTIVATED || ev(ctx) == CC_EV_FAILED)) &&
             !socat_event(ctx)) {
    unhandled(ctx, "ssv_state_router_common_activated");
  }
}

void ssv_state_router_common_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_common_stopping";
  SSV_ROUTER_DATA_TYPE &r = d();
  if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == CE_SV_EV_ROUTER_UNLOAD_STARTED) {
    keep_program_pid(ctx, &r.tUnload);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == CE_SV_EV_ROUTER_UNLOAD_ENDED) {
    if (!collect(ctx, &r.tUnload)) return;
    stop_guard();
    ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_IDLE);
  } else if (type(ctx) == MSG_EXPIRY && our_timer(ctx)) {
    // An unloading program that does not end would keep the router stopping for ever.
    sv_log("SV %s: %s did not end in %u s, given up", f, "/usr/appl/unload_nat", SSV_ROUTER_LOAD_TIMEOUT_S);
    memset(&r.tTimer, 0, sizeof r.tTimer);
    give_up(&r.tUnload);
    ssv_router_module_set_state(SSV_ROUTER_MODULE_COMMON, SSV_ROUTER_COMMON_STATE_IDLE);
  } else if (!(type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == CE_SV_EV_ROUTER_READY) && !socat_event(ctx)) {
    unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_ROUTER_COMMON_STATE_IDLE, ssv_state_router_common_idle),
    LINE_STATE_DEF(SSV_ROUTER_COMMON_STATE_ACTIVATED, ssv_state_router_common_activated),
    LINE_STATE_DEF(SSV_ROUTER_COMMON_STATE_STARTING, ssv_state_router_common_starting),
    LINE_STATE_DEF(SSV_ROUTER_COMMON_STATE_STOPPING, ssv_state_router_common_stopping),
};

}  // namespace

// Only one guard runs: an armed one (dwSeq nonzero) is stopped before the handle is rebuilt. The
// id goes big-endian into bytes 0..1 and the router slot into byte 2, e.g. id 2 gives {0x00, 0x02,
// SV_SERVICE_ROUTER}. The LAN sub-module uses the same timer, so its start replaces a running
// guard of this module.
void ssv_router_timer_start(uint16_t id, uint32_t seconds) {
  SSV_ROUTER_DATA_TYPE &r = d();
  if (r.tTimer.dwSeq.get() != 0) stop_timer(&r.tTimer);
  memset(&r.tTimer, 0, sizeof r.tTimer);
  put_be16(r.tTimer.abId, id);
  r.tTimer.abId[2] = SV_SERVICE_ROUTER;
  start_timer(&r.tTimer, seconds);
}

void ssv_router_timer_stop() {
  // Stops only an armed timer and leaves the handle as it is.
  if (d().tTimer.dwSeq.get() != 0) stop_timer(&d().tTimer);
}

void reg_ssv_router_common_sm() { ssv_router_register_module(SSV_ROUTER_MODULE_COMMON, kStates, 4); }

bool ssv_router_common_stale_report(SV_CTX_TYPE &ctx) {
  // Only the four program reports are examined; any other message returns false and is handled
  // normally.
  if (msg_type(sv::msg(ctx)) != MSG_CE_SERVICE_COMMON) return false;
  const uint8_t e = sv::event(ctx);
  if (e != CE_SV_EV_ROUTER_LOAD_ENDED && e != CE_SV_EV_ROUTER_UNLOAD_ENDED && e != CE_SV_EV_ROUTER_LOAD_STARTED &&
      e != CE_SV_EV_ROUTER_UNLOAD_STARTED) {
    return false;
  }
  SSV_ROUTER_DATA_TYPE &r = d();
  const pid_t reported = static_cast<pid_t>(get_be32(&bytes(ctx)[SV_CC_UNION_AT]));
  // With no given-up run, every report goes on to its state handler.
  if (!program_running(&r.tStale)) return false;
  // Without the program's pid known, a report is the given-up run's while no other run is on.
  const bool stale = program_reported(&r.tStale) ? reported == r.tStale.tProgram
                                                 : !program_running(&r.tLoad) && !program_running(&r.tUnload);
  if (!stale) return false;
  // A start report of the given-up run records its pid, so its end report can be matched by pid
  // later.
  if (e == CE_SV_EV_ROUTER_LOAD_STARTED || e == CE_SV_EV_ROUTER_UNLOAD_STARTED) {
    program_started(&r.tStale, reported);
    return true;
  }
  // An end report is consumed whether or not program_ended matches; only a match is logged as
  // collected.
  if (program_ended(&r.tStale, reported)) {
    sv_log("SV %s: program <%d> given up earlier ended, collected", "ssv_router_common", static_cast<int>(reported));
  }
  return true;
}

bool ssv_router_ppp_routing(uint8_t vl) {
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&sv::conf(), vl);
  // A missing record or a non-PPP line gives false; so does a profile index at or beyond
  // NOF_PPP_PROFILES.
  if (rec == nullptr || rec->bConnectionType != VL_CONNECTION_PPP) return false;
  // The line's PPP profile index as the router reads it: record byte 1.
  const uint8_t profile = reinterpret_cast<const uint8_t *>(rec)[SSV_ROUTER_PPP_PROFILE_AT];
  return profile < NOF_PPP_PROFILES && sv::conf().a1tPppProfile[profile].bFixedAddress != 0;
}
