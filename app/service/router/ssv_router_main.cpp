// The router main sub-service (slot 5): it runs the six router sub-modules and serialises their work
// per line. The common sub-module starts first (it loads the kernel modules and sets the base
// policy) and stops last; in between, each line that comes up or is lost gets one reconfiguration
// in which the data, VoIP, IPTV, option and LAN sub-modules concerned apply their rules and report
// ready. Line events that arrive meanwhile wait in the pending queue as copies of the messages and
// are sent to the own queue again, one after each finished reconfiguration.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "service/router/ssv_router.h"

using sv::inst;

namespace {

// The one router state, used by the main machine and, through ssv_router_data and the module
// helpers, by the sub-modules. It is zeroed whole at registration and partly at each start.
SSV_ROUTER_DATA_TYPE g_data;
// Whole copies of messages (header plus body) that wait for the running reconfiguration to end.
// The queue is bounded by SSV_ROUTER_QUEUE_MAX and emptied at registration and at each start.
std::deque<std::vector<uint8_t>> g_queue;

// Byte offsets into a MSG_CE_IPV6_COMMON message, counted from the start of the header: the
// interface name, the 16-byte address and the scope byte.
constexpr std::size_t SV_IPV6_IF_AT = 16, SV_IPV6_ADDR_AT = 36, SV_IPV6_SCOPE_AT = 55;
constexpr uint8_t IPV6_SCOPE_GLOBAL = 14;
constexpr uint8_t DNS_EV_DONE = 5;

SSV_ROUTER_DATA_TYPE &d() { return g_data; }
// Readers of the current message in the context: its type, its event, its body length and its raw
// bytes starting at the header.
uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
uint16_t body(SV_CTX_TYPE &ctx) { return msg_body_length(sv::msg(ctx)); }
const uint8_t *bytes(SV_CTX_TYPE &ctx) { return msg_bytes(sv::msg(ctx)); }

void run_module(SV_CTX_TYPE &ctx, uint8_t m) { line_run(ctx, &d().a1ptModule[m]); }
bool module_idle(uint8_t m) { return ssv_router_module_state(m) == SSV_STATE_IDLE; }
bool module_activated(uint8_t m) { return ssv_router_module_state(m) == SSV_STATE_ACTIVATED; }
// A sub-module counts as wanted when the normal start wants it or when any internal requester
// does.
bool wished(uint8_t m) { return d().a1bNormalWish[m] != 0 || d().a1bInternalWish[m] != 0; }
bool request_remains() { return d().bNormalRequested != 0 || d().bInternalRequested != 0; }

void management_dependency(uint8_t reg) { ssv_management_dependency(SV_SERVICE_ROUTER, reg); }

// Drops the dependency on the management service and then enters IDLE. It undoes the registration
// made when IDLE is left on a start.
void go_idle(SV_CTX_TYPE &ctx) {
  management_dependency(0);
  ssv_set_state(ctx, SSV_ROUTER_MAIN_STATE_IDLE);
}

// The through-mode requester of a test type: 37 -> 0, 38 -> 1, 39 and 40 -> 2.
int requester_of(uint8_t test_type) {
  if (test_type == 37) return 0;
  if (test_type == 38) return 1;
  if (test_type == 39 || test_type == 40) return 2;
  return -1;
}

// Stores one requester's wish for the data and LAN sub-modules, then recomputes each sub-module's
// internal wish as the OR over all requesters. Example: test type 38 with wish 0 clears column 1;
// if column 0 still holds 1, the data module stays internally wished. An unknown test type changes
// no column but still recomputes.
void intern_wishes(uint8_t test_type, uint8_t wish) {
  const int r = requester_of(test_type);
  if (r >= 0) {
    d().a1abRequesterWish[SSV_ROUTER_MODULE_DATA][r] = wish;
    d().a1abRequesterWish[SSV_ROUTER_MODULE_LAN][r] = wish;
  }
  for (uint8_t m = 0; m < SSV_ROUTER_NOF_MODULES; ++m) {
    uint8_t any = 0;
    for (uint8_t q = 0; q < SSV_ROUTER_NOF_REQUESTERS; ++q) any |= d().a1abRequesterWish[m][q];
    d().a1bInternalWish[m] = any;
  }
}

// ---- reconfigurations ----

void mark_modules(uint8_t vl, uint8_t status) {
  // Marks the sub-modules that take part by writing the operation value into their status. Each
  // line sub-module is marked when this is its configured line and it is wanted; VoIP is also
  // marked for the LAN line; LAN is always marked. Statuses of sub-modules that do not match are
  // left untouched.
  SSV_ROUTER_RECONFIGURE_TYPE &r = d().a1tReconf[vl];
  if (vl == configured_data_vl() && wished(SSV_ROUTER_MODULE_DATA)) r.a1bStatus[SSV_ROUTER_MODULE_DATA] = status;
  if ((vl == configured_voip_vl() || vl == VL_ROUTER_LAN) && wished(SSV_ROUTER_MODULE_VOIP)) {
    r.a1bStatus[SSV_ROUTER_MODULE_VOIP] = status;
  }
  if (vl == configured_igmp_vl() && wished(SSV_ROUTER_MODULE_IPTV)) r.a1bStatus[SSV_ROUTER_MODULE_IPTV] = status;
  if (vl == configured_opt_vl() && wished(SSV_ROUTER_MODULE_OPT)) r.a1bStatus[SSV_ROUTER_MODULE_OPT] = status;
  r.a1bStatus[SSV_ROUTER_MODULE_LAN] = status;
}

void run_marked_modules(SV_CTX_TYPE &ctx) {
  // Runs each marked line sub-module with the current message, then the LAN sub-module last.
  const SSV_ROUTER_RECONFIGURE_TYPE &r = d().a1tReconf[d().bReconfigureVl];
  for (uint8_t m = SSV_ROUTER_MODULE_DATA; m <= SSV_ROUTER_MODULE_OPT; ++m) {
    if (r.a1bStatus[m] != 0) run_module(ctx, m);
  }
  // The record is read again after the runs, so changes the runs made are seen. LAN also runs when
  // management state kind 2 is set or a global LAN step is pending, even if LAN is not marked.
  const SSV_ROUTER_RECONFIGURE_TYPE &again = d().a1tReconf[d().bReconfigureVl];
  if (again.a1bStatus[SSV_ROUTER_MODULE_LAN] != 0 || d().a1bManagementState[2] != 0 ||
      d().a1bGlobalStatus[SSV_ROUTER_MODULE_LAN] != 0) {
    run_module(ctx, SSV_ROUTER_MODULE_LAN);
  }
}

// Reports the end of a line reconfiguration, or of a global step when vl is SSV_ROUTER_VL_NONE, as
// a service-common event that carries the router's service id and the line.
void send_reconfigure_done(uint8_t vl, uint8_t event) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = SV_SERVICE_ROUTER;
  c.bVlId = vl;
  send_ce_service_common(event, IPC_SV_CTRL, &c);
}

// The current message buffer becomes a message of that type and body length (the buffer is a
// whole 2107-byte allocation).
void set_type(LX_MSG_TYPE *m, uint16_t t, uint16_t body_length) {
  m->wMsgTyp.set(t);
  m->wLength.set(static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body_length));
}

// Keeps a copy of the current message until the running reconfiguration is over; a message equal to
// the newest one waiting is not kept twice.
void queue_pending_reconfigure(SV_CTX_TYPE &ctx) {
  // The copy holds the header and the body, so the message can be rebuilt byte for byte later.
  // Only a message equal to the newest one waiting is merged; an equal message further back is
  // still kept. When the queue is full, the event is logged and lost.
  const LX_MSG_TYPE *m = sv::msg(ctx);
  const std::size_t n = LX_MSG_HEADER_SIZE + msg_body_length(m);
  const uint8_t *b = msg_bytes(m);
  if (!g_queue.empty() && g_queue.back().size() == n && memcmp(g_queue.back().data(), b, n) == 0) return;
  if (g_queue.size() >= SSV_ROUTER_QUEUE_MAX) {
    sv_log("SV M %s(): queue full, %s event %d dropped", "ssv_router_main_queue_pending_reconfigure",
           msg_name(msg_type(m)) != nullptr ? msg_name(msg_type(m)) : "?", ev(ctx));
    return;
  }
  g_queue.emplace_back(b, b + n);
}

// Starts the first waiting record, then sends the oldest queued message to the own queue again.
void dequeue_pending_reconfigure(SV_CTX_TYPE &ctx) {
  // Scans the per-line records in slot order and resumes the first one whose operation is set. The
  // current buffer is rewritten into the event that operation needs, because the sub-modules act
  // on the current message. At most one record is resumed per call.
  for (uint8_t vl = 0; vl < SSV_ROUTER_NOF_VL_SLOTS; ++vl) {
    const uint8_t op = d().a1tReconf[vl].bOperation;
    if (op == SSV_RECONF_NONE) continue;
    // If the first set record is the SSV_ROUTER_VL_NONE slot, the scan ends without resuming
    // anything.
    if (vl == SSV_ROUTER_VL_NONE) break;
    LX_MSG_TYPE *m = sv::msg(ctx);
    uint8_t *b = msg_bytes(m);
    // A line that came up or was lost is rebuilt as a MSG_CC_COMMON whose union holds the stored
    // line info or loss bytes. This is the same layout line_up and line_lost read it from.
    if (op == SSV_RECONF_LINE_UP || op == SSV_RECONF_LINE_LOST) {
      set_type(m, MSG_CC_COMMON, 1 + CC_COMMON_UNION_SIZE);
      if (op == SSV_RECONF_LINE_UP) {
        b[LX_MSG_HEADER_SIZE] = CC_EV_ACTIVATED;
        memcpy(&b[SV_CC_UNION_AT], &d().a1tLineInfo[vl], sizeof(VL_IP_INFO_TYPE));
      } else {
        b[LX_MSG_HEADER_SIZE] = CC_EV_FAILED;
        memcpy(&b[SV_CC_UNION_AT], d().a1abLoss[vl], sizeof d().a1abLoss[vl]);
      }
    } else if (op == SSV_RECONF_LAN_ADDR) {
      // A LAN address becomes MSG_CE_IPV6_COMMON event 0. The body is kept long enough that the
      // scope byte offset lies inside the message.
      set_type(m, MSG_CE_IPV6_COMMON, std::max<uint16_t>(body(ctx), SV_IPV6_SCOPE_AT + 1 - LX_MSG_HEADER_SIZE));
      b[LX_MSG_HEADER_SIZE] = 0;
    } else {
      sv_log("SV M ssv_router_main_check_pending_reconfigure: unknown reconfigure status! %d", op);
      break;
    }
    // The running line is set before the runs, so the sub-modules' ready reports advance this
    // line's record.
    d().bReconfigureVl = vl;
    run_marked_modules(ctx);
    break;
  }
  // After resuming, the oldest queued message is rebuilt and posted to the own control queue.
  // There it is handled like a new message and may be queued again if work is then running. A null
  // from create_msg or a failed send loses it.
  if (g_queue.empty()) return;
  const std::vector<uint8_t> next = std::move(g_queue.front());
  g_queue.pop_front();
  // The first two stored bytes, read big-endian, give the message type; the length passed is the
  // stored size minus the header.
  LX_MSG_TYPE *m = create_msg(get_be16(next.data()), static_cast<uint16_t>(next.size() - LX_MSG_HEADER_SIZE));
  if (m == nullptr) return;
  memcpy(msg_bytes(m), next.data(), next.size());
  if (__snd_msg(IPC_SV_CTRL, &m, 1) < 0) release_msg(&m);
}

// A line came up (operation 1) or was lost (3): its reconfiguration now, or later.
void line_event(SV_CTX_TYPE &ctx, uint8_t vl, uint8_t op) {
  // While a line or a global step runs, the whole message is queued and comes back after that work
  // ends. Otherwise the record opens with the operation, the same value marks the sub-modules, and
  // they run at once.
  if (d().bReconfigureVl != SSV_ROUTER_VL_NONE || d().bRunningGlobal != SSV_ROUTER_GLOBAL_NONE) {
    queue_pending_reconfigure(ctx);
    return;
  }
  d().a1tReconf[vl].bOperation = op;
  mark_modules(vl, op);
  d().bReconfigureVl = vl;
  run_marked_modules(ctx);
}

void line_up(SV_CTX_TYPE &ctx, uint8_t vl) {
  SSV_ROUTER_DATA_TYPE &r = d();
  // The line record is updated even when the event is then queued; the re-sent copy writes the
  // same data again. bIpVersion 0 means IPv4 only, 1 IPv6 only, 2 to 4 both, and any other value
  // neither.
  memcpy(&r.a1tLineInfo[vl], &bytes(ctx)[SV_CC_UNION_AT], sizeof(VL_IP_INFO_TYPE));
  const uint8_t mode = r.a1tLineInfo[vl].bIpVersion;
  r.a1bHasIpv4[vl] = mode == 0 || mode == 2 || mode == 3 || mode == 4;
  r.a1bHasIpv6[vl] = mode >= 1 && mode <= 4;
  r.a1bLineUp[vl] = 1;
  r.a1bLineWasUp[vl] = 1;
  line_event(ctx, vl, SSV_RECONF_LINE_UP);
}

void line_lost(SV_CTX_TYPE &ctx, uint8_t vl) {
  // The loss bytes are kept so that the dequeue step can rebuild the lost-line event from them.
  memcpy(d().a1abLoss[vl], &bytes(ctx)[SV_CC_UNION_AT], sizeof d().a1abLoss[vl]);
  d().a1bLineUp[vl] = 0;
  line_event(ctx, vl, SSV_RECONF_LINE_LOST);
}

// MSG_CC_SERVICE_COMMON 3 from the management service; true when it changed something.
bool management_state(SV_CTX_TYPE &ctx) {
  // Union layout: u[0] is the state value, u[1] the kind (0 to 2), u[2] the line, and u[3] must be
  // zero or the message is ignored. The result is true only when a LAN record was opened; the
  // caller decides whether to run it.
  const uint8_t *u = &bytes(ctx)[SV_CC_UNION_AT];
  if (u[3] != 0) return false;
  if (u[1] >= 3 || u[2] >= NOF_VIRTUAL_LINES) {
    sv_log("SV M %s: management kind %u line %u out of range, dropped", "ssv_router_main_management", u[1], u[2]);
    return false;
  }
  // The kind's state is stored even while stopping; ssv_router_main_init keeps it across runs.
  d().a1bManagementState[u[1]] = u[0];
  if (ssv_state(ctx) == SSV_ROUTER_MAIN_STATE_STOPPING) return false;
  // u[0] becomes the line's up flag directly, and the LAN sub-module is marked with the line-up
  // operation.
  d().a1bLineUp[u[2]] = u[0];
  d().a1bLineWasUp[u[2]] = u[0];
  d().a1tReconf[u[2]].bOperation = SSV_RECONF_LINE_UP;
  d().a1tReconf[u[2]].a1bStatus[SSV_ROUTER_MODULE_LAN] = SSV_RECONF_LINE_UP;
  return true;
}

// MSG_CC_SERVICE_COMMON while starting or stopping: only the management state is kept.
void management_event(SV_CTX_TYPE &ctx, const char *f) {
  // In starting and stopping, the management state is recorded, but no reconfiguration is started
  // from it.
  if (ev(ctx) == CC_SV_EV_MANAGEMENT) {
    management_state(ctx);
  } else {
    sv_log("SV M %s:   unhandled MSG_CC_SERVICE_COMMON event: %d", f, ev(ctx));
  }
}

void lan_address(SV_CTX_TYPE &ctx, const char *f) {
  // Event 15 sets bRadvdumpConfirmed from the byte at the address offset. Event 1 forgets the
  // stored LAN address when it matches. Event 0 is considered only while activated.
  const uint8_t *b = bytes(ctx);
  const uint8_t e = ev(ctx);
  if (e == 15) {
    d().bRadvdumpConfirmed = b[SV_IPV6_ADDR_AT] != 0;
    return;
  }
  if (e == 1) {
    if (memcmp(&b[SV_IPV6_ADDR_AT], d().abLanAddr, 16) == 0) {
      d().bLanAddrSeen = 0;
      memset(d().abLanAddr, 0, 16);
    }
    return;
  }
  if (e != 0) {
    sv_log("SV M %s:   unhandled MSG_CE_IPV6_COMMON event: %d", f, e);
    return;
  }
  if (ssv_state(ctx) != SSV_ROUTER_MAIN_STATE_ACTIVATED) return;
  const char *lan_if = d().a1tLineInfo[VL_ROUTER_LAN].acIfName2;
  // A new address must have global scope, match the LAN line's second interface name within
  // VL_IP_IF_NAME_SIZE bytes, and differ from the stored address. An empty name matches nothing.
  if (b[SV_IPV6_SCOPE_AT] != IPV6_SCOPE_GLOBAL || lan_if[0] == '\0' ||
      strncmp(reinterpret_cast<const char *>(&b[SV_IPV6_IF_AT]), lan_if, VL_IP_IF_NAME_SIZE) != 0 ||
      memcmp(&b[SV_IPV6_ADDR_AT], d().abLanAddr, 16) == 0) {
    return;
  }
  SSV_ROUTER_RECONFIGURE_TYPE &r = d().a1tReconf[VL_ROUTER_LAN];
  // The address is stored only while the LAN record is free. A queued copy is checked against the
  // stored address when re-sent, so the same address then stops here.
  if (r.bOperation == SSV_RECONF_NONE) {
    d().bLanAddrSeen = 1;
    memcpy(d().abLanAddr, &b[SV_IPV6_ADDR_AT], 16);
    r.bOperation = SSV_RECONF_LAN_ADDR;
    r.a1bStatus[SSV_ROUTER_MODULE_LAN] = SSV_RECONF_LAN_ADDR;
  } else {
    queue_pending_reconfigure(ctx);
  }
  // A run starts here only when no line reconfiguration is running. Otherwise the set LAN record
  // is picked up later by the dequeue scan.
  if (d().bReconfigureVl == SSV_ROUTER_VL_NONE) {
    d().bReconfigureVl = VL_ROUTER_LAN;
    run_marked_modules(ctx);
  } else {
    sv_log("SV M %s: reconfigure running: bReconfigureVl %d", f, d().bReconfigureVl);
  }
}

void submodule_ready(SV_CTX_TYPE &ctx) {
  // The union carries the module and the line, in the layout ssv_router_send_submodule_ready
  // writes.
  const uint8_t module = bytes(ctx)[SV_CC_UNION_AT], vl = bytes(ctx)[SV_CC_UNION_AT + 1];
  if (module >= SSV_ROUTER_NOF_MODULES || vl >= SSV_ROUTER_NOF_VL_SLOTS) {
    sv_log("SV M %s: ready report of module %u line %u out of range, dropped", "ssv_router_main_handle_submodule_ready",
           module, vl);
    return;
  }
  // A report without a line ends a global step. It counts only when that module's global status
  // reached 2 (ready). The step is then cleared, reported as done, and waiting work is resumed.
  if (vl == SSV_ROUTER_VL_NONE) {
    if (d().a1bGlobalStatus[module] != 2) return;
    d().a1bGlobalStatus[module] = 0;
    d().bRunningGlobal = SSV_ROUTER_GLOBAL_NONE;
    send_reconfigure_done(SSV_ROUTER_VL_NONE, CE_SV_EV_ROUTER_RECONF_DONE);
    dequeue_pending_reconfigure(ctx);
    return;
  }
  SSV_ROUTER_RECONFIGURE_TYPE &r = d().a1tReconf[vl];
  // Reports for a line whose record is closed, or from a module in neither IDLE nor ACTIVATED, are
  // ignored.
  if (r.bOperation == SSV_RECONF_NONE || !(module_idle(module) || module_activated(module))) return;
  const uint8_t s = r.a1bStatus[module];
  // Marking writes an odd operation value, and the ready report raises it by one. So only an even
  // status means the module has reported; zero or odd values are logged.
  if (s != 2 && s != 4 && s != 6) {
    sv_log("SV M ssv_router_main_handle_submodule_ready: unknown reconfigure status! %d", s);
    return;
  }
  r.a1bStatus[module] = 0;
  // The record closes when every status is zero. The last reporter's status picks the event: 4
  // reports the line down, 2 or 6 report done. Example: a line up marks data=1 and LAN=1; each
  // report raises the status to 2 and it is cleared; when all are zero, RECONF_DONE is sent.
  for (uint8_t st : r.a1bStatus) {
    if (st != 0) return;
  }
  r.bOperation = SSV_RECONF_NONE;
  send_reconfigure_done(vl, s == 4 ? CE_SV_EV_ROUTER_VL_DOWN : CE_SV_EV_ROUTER_RECONF_DONE);
  // The running line is cleared before the dequeue, so the resumed record and the re-sent messages
  // see nothing running.
  d().bReconfigureVl = SSV_ROUTER_VL_NONE;
  dequeue_pending_reconfigure(ctx);
}

// ---- the stop ----

// The current message becomes the stored stop request, or else the stored deactivation.
void overwrite_with_stored(SV_CTX_TYPE &ctx) {
  // Sub-modules react to the current event, so before a module is made to leave ACTIVATED the
  // message is replaced by the stored stop. A stored stop takes precedence over a stored
  // deactivation.
  if (d().bStopStored != 0) {
    memcpy(sv::msg(ctx), &d().tStoredStop, sizeof(LX_MSG_TYPE));
  } else if (d().bDeactStored != 0) {
    memcpy(sv::msg(ctx), &d().tStoredDeact, sizeof(LX_MSG_TYPE));
  }
}

bool current_is_stop(SV_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (ev(ctx) == SV_CC_EV_STOP || ev(ctx) == CC_EV_DEACTIVATE);
}

void stop_unwanted_modules(SV_CTX_TYPE &ctx) {
  // Wanted modules run with the current message unless that message is itself a stop or
  // deactivation. Modules that are no longer wanted but still activated run with the stored stop.
  for (uint8_t m = SSV_ROUTER_MODULE_DATA; m <= SSV_ROUTER_MODULE_OPT; ++m) {
    if (wished(m)) {
      if (!current_is_stop(ctx)) run_module(ctx, m);
    } else if (module_activated(m)) {
      overwrite_with_stored(ctx);
      run_module(ctx, m);
    }
  }
  // If any line sub-module sits in a state other than IDLE or ACTIVATED, the LAN step waits for a
  // later call.
  for (uint8_t m = SSV_ROUTER_MODULE_DATA; m <= SSV_ROUTER_MODULE_OPT; ++m) {
    if (!module_idle(m) && !module_activated(m)) return;
  }
  // While stopping, LAN runs regardless, with the stored stop if it is activated. Otherwise it
  // runs only when one of the configured lines is up; out-of-range line ids are skipped.
  if (ssv_state(ctx) == SSV_ROUTER_MAIN_STATE_STOPPING) {
    if (module_activated(SSV_ROUTER_MODULE_LAN)) overwrite_with_stored(ctx);
    run_module(ctx, SSV_ROUTER_MODULE_LAN);
    return;
  }
  const uint8_t lines[] = {configured_data_vl(), configured_voip_vl(), configured_igmp_vl(), configured_opt_vl()};
  for (uint8_t vl : lines) {
    if (vl < NOF_VIRTUAL_LINES && d().a1bLineUp[vl] != 0) {
      run_module(ctx, SSV_ROUTER_MODULE_LAN);
      return;
    }
  }
}

bool line_modules_idle() {
  for (uint8_t m = SSV_ROUTER_MODULE_DATA; m <= SSV_ROUTER_MODULE_LAN; ++m) {
    if (!module_idle(m)) return false;
  }
  return true;
}

// One step of the stop: the line sub-modules first, the common sub-module last. True while the
// common sub-module still has work (or a step ran).
bool continue_stop(SV_CTX_TYPE &ctx) {
  // This is called again on each later event until everything is idle. Once the line sub-modules
  // are idle, the common sub-module either is already idle, which moves the service to IDLE, or is
  // activated and gets the stored stop.
  bool result = false;
  if (!line_modules_idle()) {
    stop_unwanted_modules(ctx);
    result = true;
  }
  if (!line_modules_idle()) return result;
  if (module_idle(SSV_ROUTER_MODULE_COMMON)) {
    go_idle(ctx);
    return result;
  }
  if (module_activated(SSV_ROUTER_MODULE_COMMON)) {
    overwrite_with_stored(ctx);
    run_module(ctx, SSV_ROUTER_MODULE_COMMON);
  }
  return true;
}

// Catches the case where the common sub-module's run in continue_stop made it idle at once.
void check_idle(SV_CTX_TYPE &ctx) {
  if (ssv_state(ctx) == SSV_ROUTER_MAIN_STATE_STOPPING && line_modules_idle() &&
      module_idle(SSV_ROUTER_MODULE_COMMON)) {
    go_idle(ctx);
  }
}

void stop_step(SV_CTX_TYPE &ctx) {
  if (continue_stop(ctx)) check_idle(ctx);
}

// MSG_CC_COMMON 2 or 9 while activated.
void stop_or_deactivation(SV_CTX_TYPE &ctx) {
  // A stop clears the normal wish of every line sub-module; a deactivation clears only its
  // requester's column. Both messages are kept for overwrite_with_stored. If a request flag is
  // still set, the service stays activated and only the unwanted modules stop.
  if (ev(ctx) == SV_CC_EV_STOP) {
    memcpy(&d().tStoredStop, sv::msg(ctx), sizeof(LX_MSG_TYPE));
    d().bStopStored = 1;
    ssv_router_main_evaluate_normal_router_modules(0);
  } else {
    memcpy(&d().tStoredDeact, sv::msg(ctx), sizeof(LX_MSG_TYPE));
    d().bDeactStored = 1;
    intern_wishes(sv::msg(ctx)->tCtrl.bAddr8, 0);
  }
  if (request_remains()) {
    stop_unwanted_modules(ctx);
    return;
  }
  ssv_set_state(ctx, SSV_ROUTER_MAIN_STATE_STOPPING);
  stop_step(ctx);
}

// ---- states ----

void unhandled_message(SV_CTX_TYPE &ctx, const char *f) { sv_log("SV M %s:   unhandled message: %d", f, type(ctx)); }

// Only a start or an activation leaves IDLE. Runtime data is reset, wishes are set, the management
// dependency is registered and the common sub-module runs. The service becomes ACTIVATED if that
// run already activated it, and STARTING otherwise.
void ssv_state_router_main_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_main_idle";
  if (type(ctx) == MSG_CE_SERVICE_COMMON) return;
  if (type(ctx) != MSG_CC_COMMON) {
    unhandled_message(ctx, f);
    return;
  }
  if (ev(ctx) != SV_CC_EV_START && ev(ctx) != CC_EV_ACTIVATE) {
    sv_log("SV M %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
    return;
  }
  ssv_router_main_init();
  if (ev(ctx) == SV_CC_EV_START) {
    ssv_router_main_evaluate_normal_router_modules(1);
  } else {
    ssv_router_main_evaluate_intern_router_modules(ctx, 1);
  }
  management_dependency(1);
  run_module(ctx, SSV_ROUTER_MODULE_COMMON);
  ssv_set_state(ctx, module_activated(SSV_ROUTER_MODULE_COMMON) ? SSV_ROUTER_MAIN_STATE_ACTIVATED
                                                                : SSV_ROUTER_MAIN_STATE_STARTING);
}

void ssv_state_router_main_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_main_starting";
  switch (type(ctx)) {
    case MSG_CC_SERVICE_COMMON:
      management_event(ctx, f);
      return;
    case MSG_CC_COMMON:
      if (ev(ctx) == SV_CC_EV_STOP) {
        memcpy(&d().tStoredStop, sv::msg(ctx), sizeof(LX_MSG_TYPE));
        d().bStopPending = d().bStopStored = 1;
      } else if (ev(ctx) == CC_EV_DEACTIVATE) {
        memcpy(&d().tStoredDeact, sv::msg(ctx), sizeof(LX_MSG_TYPE));
        d().bDeactPending = d().bDeactStored = 1;
      } else {
        sv_log("SV M %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
      }
      return;
    case MSG_CE_SERVICE_COMMON: {
      // A stop or deactivation received while starting is applied here, at the common sub-module's
      // next step. If a request still remains, the pending flags are dropped so the start
      // completes, and only the unwanted modules stop after activation.
      const bool stop = d().bStopPending != 0, deact = d().bDeactPending != 0;
      if (stop) ssv_router_main_evaluate_normal_router_modules(0);
      if (deact) intern_wishes(d().tStoredDeact.tCtrl.bAddr8, 0);
      if ((stop || deact) && request_remains()) {
        // Another requester still wants the router: the start goes on for it.
        d().bStopPending = d().bDeactPending = 0;
      }
      run_module(ctx, SSV_ROUTER_MODULE_COMMON);
      if (d().bStopPending != 0 || d().bDeactPending != 0) {
        ssv_set_state(ctx, SSV_ROUTER_MAIN_STATE_STOPPING);
        stop_step(ctx);
      } else if (module_activated(SSV_ROUTER_MODULE_COMMON)) {
        ssv_set_state(ctx, SSV_ROUTER_MAIN_STATE_ACTIVATED);
        if (stop || deact) stop_unwanted_modules(ctx);
      } else if (module_idle(SSV_ROUTER_MODULE_COMMON)) {
        go_idle(ctx);
      }
      return;
    }
    case MSG_EXPIRY:
      // Only an expiry carrying the stored timer handle counts. The common sub-module runs once
      // more, the service goes idle, and a start error is reported.
      if (memcmp(&bytes(ctx)[LX_MSG_HEADER_SIZE], &d().tTimer, TIMER_HANDLE_SIZE) != 0) return;
      run_module(ctx, SSV_ROUTER_MODULE_COMMON);
      go_idle(ctx);
      __send_mc_system_error(1, SSV_ROUTER_ORIGIN_START, 0, SV_SERVICE_ROUTER, "source/service_ssv_router_main", 649,
                             nullptr);
      return;
    default:
      unhandled_message(ctx, f);
  }
}

void ssv_state_router_main_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_main_activated";
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      switch (ev(ctx)) {
        case CC_EV_ACTIVATED:
          // The line id is taken from the control block, not from the union.
          line_up(ctx, sv::msg(ctx)->tCtrl.bVlId);
          return;
        case CC_EV_FAILED:
          line_lost(ctx, sv::msg(ctx)->tCtrl.bVlId);
          return;
        case SV_CC_EV_STOP:
        case CC_EV_DEACTIVATE:
          stop_or_deactivation(ctx);
          return;
        default:
          sv_log("SV M %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
          return;
      }
    case MSG_CC_DNS_COMMON:
      if (ev(ctx) == DNS_EV_DONE) {
        // When DNS is done, the sub-modules marked in the running record run again.
        run_marked_modules(ctx);
      } else {
        sv_log("SV M %s:   unhandled MSG_CC_DNS_COMMON event: %d", f, ev(ctx));
      }
      return;
    case MSG_CC_SERVICE_COMMON:
      if (ev(ctx) != CC_SV_EV_MANAGEMENT) {
        sv_log("SV M %s:   unhandled MSG_CC_SERVICE_COMMON event: %d", f, ev(ctx));
        return;
      }
      // The opened record runs at once only when nothing is running; otherwise the dequeue scan
      // resumes it after the running work ends.
      if (management_state(ctx) && d().bReconfigureVl == SSV_ROUTER_VL_NONE &&
          d().bRunningGlobal == SSV_ROUTER_GLOBAL_NONE) {
        d().bReconfigureVl = bytes(ctx)[SV_CC_UNION_AT + 2];
        run_marked_modules(ctx);
      }
      return;
    case MSG_CE_SERVICE_COMMON:
      // Events 10 to 13 open a global LAN step when no line runs and LAN has no global step yet.
      // The marked modules run in either case.
      if (ev(ctx) >= 10 && ev(ctx) <= 13) {
        if (d().bReconfigureVl == SSV_ROUTER_VL_NONE && d().a1bGlobalStatus[SSV_ROUTER_MODULE_LAN] == 0) {
          d().a1bGlobalStatus[SSV_ROUTER_MODULE_LAN] = 1;
          d().bRunningGlobal = SSV_ROUTER_MODULE_LAN;
        }
        run_marked_modules(ctx);
      } else if (ev(ctx) == CE_SV_EV_ROUTER_READY) {
        submodule_ready(ctx);
      } else {
        sv_log("SV M %s:   unhandled MSG_CE_SERVICE_COMMON event %d", f, ev(ctx));
      }
      return;
    case MSG_CE_IPV6_COMMON:
      lan_address(ctx, f);
      return;
    default:
      unhandled_message(ctx, f);
  }
}

void ssv_state_router_main_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_main_stopping";
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      // A lost line is ignored silently while stopping; other events are logged.
      if (ev(ctx) != CC_EV_FAILED) sv_log("SV M %s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CC_DNS_COMMON:
      if (ev(ctx) == DNS_EV_DONE) {
        stop_step(ctx);
      } else {
        sv_log("SV M %s:   unhandled MSG_CC_DNS_COMMON event: %d", f, ev(ctx));
      }
      return;
    case MSG_CC_SERVICE_COMMON:
      management_event(ctx, f);
      return;
    case MSG_CE_SERVICE_COMMON:
      switch (ev(ctx)) {
        case CE_SV_EV_ROUTER_LOAD_STARTED:
        case CE_SV_EV_ROUTER_LOAD_ENDED:
        case CE_SV_EV_ROUTER_UNLOAD_STARTED:
        case CE_SV_EV_ROUTER_UNLOAD_ENDED:
          // The common sub-module's programs: a loading run that ends now goes on to the unloading.
          if (!module_idle(SSV_ROUTER_MODULE_COMMON)) run_module(ctx, SSV_ROUTER_MODULE_COMMON);
          // Each program event is another chance for the stop to advance.
          stop_step(ctx);
          return;
        case 10:
        case 11:
        case 12:
        case 13:
          stop_step(ctx);
          return;
        case CE_SV_EV_ROUTER_READY:
          // A ready report advances the stop only once all line sub-modules are idle.
          if (line_modules_idle()) stop_step(ctx);
          return;
        default:
          sv_log("SV M %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev(ctx));
          return;
      }
    case MSG_CE_IPV6_COMMON:
      // While stopping, address removals and event 15 are still recorded; new addresses (event 0)
      // are dropped silently.
      if (ev(ctx) == 1 || ev(ctx) == 15) {
        lan_address(ctx, f);
      } else if (ev(ctx) != 0) {
        sv_log("SV M %s:   unhandled MSG_CE_IPV6_COMMON event: %d", f, ev(ctx));
      }
      return;
    case MSG_EXPIRY:
      // The unloading's guard: the common sub-module gives the program up and the stop goes on.
      if (memcmp(&bytes(ctx)[LX_MSG_HEADER_SIZE], &d().tTimer, TIMER_HANDLE_SIZE) != 0) return;
      run_module(ctx, SSV_ROUTER_MODULE_COMMON);
      stop_step(ctx);
      return;
    default:
      unhandled_message(ctx, f);
  }
}

// The handlers of the four main states; ssv_register receives this table with a count of 4.
const ADT_SM_STATE_DEF_TYPE kMainStates[] = {
    LINE_STATE_DEF(SSV_ROUTER_MAIN_STATE_IDLE, ssv_state_router_main_idle),
    LINE_STATE_DEF(SSV_ROUTER_MAIN_STATE_ACTIVATED, ssv_state_router_main_activated),
    LINE_STATE_DEF(SSV_ROUTER_MAIN_STATE_STARTING, ssv_state_router_main_starting),
    LINE_STATE_DEF(SSV_ROUTER_MAIN_STATE_STOPPING, ssv_state_router_main_stopping),
};

using SSV_ROUTER_MODULE_REG_TYPE = void (*)();
// Registration follows this order, common sub-module first. Each function registers its module's
// states through ssv_router_register_module.
const SSV_ROUTER_MODULE_REG_TYPE kModuleTable[SSV_ROUTER_NOF_MODULES] = {
    reg_ssv_router_common_sm, reg_ssv_router_data_sm, reg_ssv_router_voip_sm,
    reg_ssv_router_iptv_sm,   reg_ssv_router_opt_sm,  reg_ssv_router_lan_sm,
};

}  // namespace

SSV_ROUTER_DATA_TYPE &ssv_router_data() { return g_data; }

void ssv_router_register_module(uint8_t module, const ADT_SM_STATE_DEF_TYPE *states, uint32_t count) {
  // Creates the state machine of one module slot from its state table, owned by the router
  // service.
  adt_sm_new_with_states(&g_data.a1ptModule[module], states, count, SV_SERVICE_ROUTER);
}

uint32_t ssv_router_module_state(uint8_t module) { return adt_sm_get_state_id(&g_data.a1ptModule[module]); }

void ssv_router_module_set_state(uint8_t module, uint32_t state) {
  adt_sm_set_state_id(&g_data.a1ptModule[module], state);
}

void reg_ssv_router_main_sm(SV_CTX_TYPE &ctx) {
  // Machines from an earlier registration are freed before the wipe, which would otherwise drop
  // their pointers.
  for (ADT_SM_TYPE *&m : g_data.a1ptModule) {  // a second start in one process (tests)
    if (m != nullptr) adt_sm_free(&m);
  }
  memset(&g_data, 0, sizeof g_data);
  g_queue.clear();
  // The main states are registered first, then every sub-module; then the retry timer id is set to
  // the timer number, big-endian, followed by the service id.
  ssv_register(ctx, kMainStates, 4);
  for (SSV_ROUTER_MODULE_REG_TYPE reg : kModuleTable) reg();
  put_be16(g_data.tRetryTimer.abId, SSV_ROUTER_TIMER_RETRY);
  g_data.tRetryTimer.abId[2] = SV_SERVICE_ROUTER;
}

void ssv_router_main_init() {
  SSV_ROUTER_DATA_TYPE &r = g_data;
  // What lives across runs: the machines, the management state, the timers and the programs.
  ADT_SM_TYPE *modules[SSV_ROUTER_NOF_MODULES];
  memcpy(modules, r.a1ptModule, sizeof modules);
  uint8_t management[3];
  memcpy(management, r.a1bManagementState, sizeof management);
  const TIMER_HANDLE_TYPE timer = r.tTimer, retry = r.tRetryTimer;
  const PROGRAM_RECORD_TYPE programs[] = {r.tLoad, r.tUnload, r.tStale};
  const uint8_t flags[] = {r.bUserStart, r.bNormalRequested, r.bInternalRequested, r.bInternalCount};
  // After the wipe, the saved fields are written back and everything else is zero.
  memset(&r, 0, sizeof r);
  memcpy(r.a1ptModule, modules, sizeof modules);
  memcpy(r.a1bManagementState, management, sizeof management);
  r.tTimer = timer;
  r.tRetryTimer = retry;
  r.tLoad = programs[0];
  r.tUnload = programs[1];
  r.tStale = programs[2];
  r.bUserStart = flags[0];
  r.bNormalRequested = flags[1];
  r.bInternalRequested = flags[2];
  r.bInternalCount = flags[3];
  // The markers for "nothing running" are set after the wipe, because each line, management and
  // address event checks them before starting work.
  r.bReconfigureVl = SSV_ROUTER_VL_NONE;
  r.bRunningGlobal = SSV_ROUTER_GLOBAL_NONE;
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  if (ip != nullptr) {
    const IP_ROUTER_SETTINGS_TYPE &s = ip->tRouterSettings;
    // b73 equal to zero turns source NAT on. Without a selected IP profile, these settings stay
    // zero.
    r.bSnat = s.b73 == 0;
    r.wSipPort = s.w74.get();
    r.bIpv6Firewall = s.ab76[1];
    r.bDeprecate = s.ab76[2];
    r.wRtspPort = s.w79.get();
  }
  // Messages left from an earlier run are not re-sent.
  g_queue.clear();
}

void ssv_router_main_evaluate_normal_router_modules(uint8_t wish) {
  // Sets the normal wish of every line sub-module from data through LAN.
  for (uint8_t m = SSV_ROUTER_MODULE_DATA; m <= SSV_ROUTER_MODULE_LAN; ++m) g_data.a1bNormalWish[m] = wish;
}

void ssv_router_main_evaluate_intern_router_modules(SV_CTX_TYPE &ctx, uint8_t wish) {
  intern_wishes(sv::msg(ctx)->tCtrl.bAddr8, wish);
}

void ssv_router_send_submodule_ready(uint8_t module) {
  // A sub-module calls this after handling an event. Its status in the running line's record goes
  // from odd to even, or, with no line running, its global status goes from 1 to 2. Example: a
  // lost-line mark of 3 becomes 4.
  SSV_ROUTER_DATA_TYPE &r = g_data;
  if (r.bReconfigureVl == SSV_ROUTER_VL_NONE) {
    if (r.a1bGlobalStatus[module] == 1) r.a1bGlobalStatus[module] = 2;
  } else {
    uint8_t &s = r.a1tReconf[r.bReconfigureVl].a1bStatus[module];
    if (s == 1 || s == 3 || s == 5) ++s;
  }
  // The report is posted to the own control queue, where the main machine's submodule_ready
  // consumes it; the union carries the module and the line.
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = SV_SERVICE_ROUTER;
  c.bVlId = r.bReconfigureVl;
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  u[0] = module;
  u[1] = r.bReconfigureVl;
  send_ce_service_common_with_union(CE_SV_EV_ROUTER_READY, IPC_SV_CTRL, &c, u);
}

// The number of messages waiting in the pending queue.
unsigned ssv_router_main_queued() { return static_cast<unsigned>(g_queue.size()); }

void ssv_management_dependency(uint8_t slot, uint8_t reg) {
  // Registers the slot as a dependent of the management service with reg 1, as on a start, or
  // drops it with reg 0, as when going idle; reg and slot travel in the union.
  LX_MSG_CTRL_TYPE c = sv_ctrl_block_for(SV_SERVICE_MANAGEMENT);
  c.bInstId = SV_SERVICE_MANAGEMENT;
  uint8_t u[CC_SERVICE_COMMON_UNION_SIZE] = {};
  u[0] = reg;
  u[1] = slot;
  send_cc_service_common_with_union(CC_SV_EV_REGISTER, IPC_SV_CTRL, &c, u);
}
