/*
 * Plays the HAL instances above hal_ctrl's real code. route sends each message to the harness's
 * own handling of activation, deactivation, line and test traffic and bridge reconnects, or else
 * to hal_dispatch. A User holds a dependency list of controller records. walk starts them in order
 * and waits for each program's ready report before going on, and a Running entry per started
 * controller counts the users that passed it. leave releases them in reverse order and stops a
 * controller only once no user holds it. All state lives in file-scope vectors used from the one
 * receive loop.
 */
#include "hal/fpga_pon/hal_below.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common_lib/outside_program.h"
#include "hal/hal_conf.h"
#include "hal/hal_ctrl.h"
#include "hal/hal_states.h"
#include "hal/hw_board.h"
#include "hal/hw_common.h"
#include "hal/hw_ctrl_util.h"

namespace halbelow {

namespace {

Setup g_setup;

// A controller that is up, with the program it runs and the number of users passed beyond it.
struct Running {
  HW_CTRL_TYPE *r;
  // It is 0 for a driver procedure; stop waits for the program and terms it only when the pid is
  // positive.
  pid_t pid;
  // False while an outside program's ready report is awaited; driver procedures start ready.
  bool ready;
  // Counts the users whose walk passed this controller; leave stops it when the count drops to
  // zero.
  int users;
};
std::vector<Running> g_running;

// A line or a test that asked for its hardware.
struct User {
  uint8_t kind;  // 0 line, 3 test
  uint8_t number;
  uint8_t module_byte;
  std::vector<HW_CTRL_TYPE *> deps;
  size_t next = 0;  // the first controller it has not passed yet
  // Set once the walk has passed the whole list and event 8 was reported.
  bool active = false;
};
std::vector<User> g_users;

HW_CTRL_TYPE g_callers[4];

constexpr uint8_t KIND_LINE = 0, KIND_TEST = 3;
constexpr uint8_t EVENT_ACTIVATE = 7, EVENT_ACTIVATED = 8, EVENT_DEACTIVATE = 9, EVENT_DEACTIVATED = 10;
constexpr uint8_t EVENT_PROGRAM_READY = 2;

void note(const std::string &text) { fprintf(stderr, "HAL_BELOW: %s\n", text.c_str()); }

// Returns a pointer into g_running, which any push_back or erase on the vector may invalidate.
Running *running(const HW_CTRL_TYPE *r) {
  for (Running &x : g_running) {
    if (x.r == r) return &x;
  }
  return nullptr;
}

User *user(uint8_t kind, uint8_t number) {
  for (User &u : g_users) {
    if (u.kind == kind && u.number == number) return &u;
  }
  return nullptr;
}

// Lines are answered to pl_ctrl; every other kind goes to test_ctrl.
uint8_t requester(uint8_t kind) { return kind == KIND_LINE ? IPC_PL_CTRL : IPC_TEST_CTRL; }

// Event 8 or 10 to the user's requester, as the HAL instances report.
void report(const User &u, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, CC_COMMON_BODY);
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = u.kind;
  m->tCtrl.bInstId = m->tCtrl.bTestId = m->tCtrl.ePhysicLineId = u.number;
  m->tCtrl.bModule = u.module_byte;
  b[15] = event;
  if (event == EVENT_ACTIVATED) {
    // For activation the body carries the user number twice, the own controller's queue big-endian
    // at 1970 and its base interface name at 1974; with an empty list these are queue 0 and
    // "if_no_name".
    b[1968] = b[1969] = u.number;
    HW_CTRL_TYPE *own = u.deps.empty() ? nullptr : u.deps.back();
    put_be32(&b[1970], own != nullptr ? own->eIpcId : 0);
    char name[HW_CTRL_IF_NAME_SIZE] = "if_no_name";
    if (own != nullptr) hw_common_hwctrl_get_base_interface_name(own, &own->tHwAttr, name);
    memcpy(&b[1974], name, sizeof name);
  }
  if (__snd_msg(requester(u.kind), &m, 1) < 0) release_msg(&m);
}

// A controller as the HAL instance starts it: its owner, its start operation, its program.
void start(HW_CTRL_TYPE *r, const User &u) {
  r->bInstTypeId = u.kind;
  r->bInstId = u.number;
  if (r->tFuncs.fpStart != nullptr) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
  r->eHwCtrlState = HW_CTRL_STATE_CTRL_START;
  // A spawn function or an empty first argument means there is no outside program, so the
  // controller counts as started and ready at once.
  if (r->tSpawn.fpFunc != nullptr || r->tSpawn.a1cArgs[0][0] == '\0') {
    // A driver procedure: nothing to wait for here.
    r->eHwCtrlState = HW_CTRL_STATE_CTRL_STARTED;
    g_running.push_back({r, 0, true, 0});
    return;
  }
  std::vector<std::string> args;
  // Arguments are taken up to the first empty slot.
  for (const auto &slot : r->tSpawn.a1cArgs) {
    if (slot[0] == '\0') break;
    args.emplace_back(slot);
  }
  if (u.kind == KIND_LINE) args.push_back("--pltypeid=" + std::to_string(u.number));
  args.push_back("--procid=" + std::to_string(r->eIpcId));
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t pid = outside_program_start(argv.data());
  // A failed start (pid 0 or negative) is recorded as worker pid 0.
  r->dwWorkerPid = static_cast<uint32_t>(pid > 0 ? pid : 0);
  g_running.push_back({r, pid, false, 0});
  note(std::string("started ") + r->caName);
}

// The walk of a user over its list; it stops at a controller whose program is not ready yet.
void walk(User &u) {
  while (u.next < u.deps.size()) {
    HW_CTRL_TYPE *r = u.deps[u.next];
    Running *x = running(r);
    if (x == nullptr) {
      start(r, u);
      // Looked up again because start appended to g_running, which may have moved its entries.
      x = running(r);
    }
    // The walk pauses here, and program_ready resumes it. A user is counted on a controller only
    // once that controller is ready, so leave never releases one the user did not pass.
    if (!x->ready) return;
    ++x->users;
    ++u.next;
  }
  u.active = true;
  report(u, EVENT_ACTIVATED);
}

void program_ready(uint32_t ipc) {
  for (Running &x : g_running) {
    // Only the first not-yet-ready entry of that queue takes the report; a report for a queue with
    // no such entry falls through to hal_dispatch.
    if (x.r->eIpcId != ipc || x.ready) continue;
    x.ready = true;
    x.r->eHwCtrlState = HW_CTRL_STATE_CTRL_STARTED;
    note(std::string("ready ") + x.r->caName);
    for (User &u : g_users) {
      // Only users waiting on exactly this controller resume; a user that reaches it later finds
      // it ready in its own walk.
      if (!u.active && u.next < u.deps.size() && u.deps[u.next] == x.r) walk(u);
    }
    return;
  }
  hal_dispatch();
}

// The program is asked to end; it is waited for (a little), then the controller released.
void stop(Running &x) {
  HW_CTRL_TYPE *r = x.r;
  r->eHwCtrlState = HW_CTRL_STATE_CTRL_STOP;
  // The term operation runs only when an outside program was started.
  if (r->tFuncs.fpTerm != nullptr && x.pid > 0) r->tFuncs.fpTerm(r);
  if (x.pid > 0) {
    int status = 0;
    bool ended = false;
    // Polls up to 300 times, 10 ms apart (about three seconds), before the program is killed and
    // reaped.
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = waitpid(x.pid, &status, WNOHANG) == x.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      note(std::string(r->caName) + ": program did not end on its term request");
      kill(x.pid, SIGKILL);
      waitpid(x.pid, &status, 0);
    }
  }
  r->dwWorkerPid = 0;
  r->eHwCtrlState = HW_CTRL_STATE_IDLE;
  if (r->tFuncs.fpStop != nullptr) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
  note(std::string("stopped ") + r->caName);
}

void leave(User &u) {
  // i-- > 0 counts down from next-1 to 0, so only passed controllers are released, last first; for
  // example, next 3 visits 2, 1, 0.
  for (size_t i = u.next; i-- > 0;) {
    Running *x = running(u.deps[i]);
    if (x == nullptr || --x->users > 0) continue;
    stop(*x);
    // The index comes from the pointer's distance to data(); x is not used after the erase.
    g_running.erase(g_running.begin() + (x - g_running.data()));
  }
  report(u, EVENT_DEACTIVATED);
  // After this erase u no longer refers to the user, so nothing may follow.
  g_users.erase(g_users.begin() + (&u - g_users.data()));
}

void cc_common(uint8_t kind, uint8_t number) {
  User *u = user(kind, number);
  switch (eEvent) {
    case EVENT_ACTIVATE: {
      if (u != nullptr) {
        // A repeated activation is answered again only once the user is active; during its walk it
        // is ignored.
        if (u->active) report(*u, EVENT_ACTIVATED);
        return;
      }
      HW_CTRL_DEP_TYPE dep{};
      if (kind == KIND_LINE) {
        hw_get_dep_pl(number, &dep);
      } else {
        // A test's dependency list comes from the header's instance id, where the bench puts the
        // test type, not from the test number.
        hw_get_dep_test(ptMsg->tCtrl.bInstId, &dep);
      }
      User fresh{kind, number, ptMsg->tCtrl.bModule, {}};
      for (unsigned i = 0; i < dep.bNofHw; ++i) fresh.deps.push_back(dep.a1tHwList[i].ptHwCtrl);
      g_users.push_back(fresh);
      walk(g_users.back());
      return;
    }
    case EVENT_DEACTIVATE:
      if (u == nullptr) {
        // Deactivating an unknown user is answered at once with event 10, built from this
        // message's own fields.
        User gone{kind, number, ptMsg->tCtrl.bModule, {}};
        return report(gone, EVENT_DEACTIVATED);
      }
      if (!u->active) return note("deactivation while starting: not served here");
      return leave(*u);
    default: note("MSG_CC_COMMON event " + std::to_string(eEvent) + " not served here"); return;
  }
}

// The request or indication of an active user goes to its own controller.
void to_own_controller(uint8_t kind, uint8_t number) {
  User *u = user(kind, number);
  if (u == nullptr || !u->active || u->deps.empty()) {
    note("wMsgType " + std::to_string(wMsgType) + " for no active user (" + std::to_string(kind) + "/" +
         std::to_string(number) + ")");
    return;
  }
  // The own controller is the last record of the user's list.
  HW_CTRL_TYPE *r = u->deps.back();
  if (r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &ptMsg);
}

bool line_message(uint16_t type) {
  switch (type) {
    case MSG_CE_PL_ETH_REQ: case MSG_CE_PL_ETH_IND: case MSG_CE_PL_GPON_REQ: case MSG_CE_PL_GPON_IND:
    case MSG_CE_PL_XDSL_REQ: case MSG_CE_PL_XDSL_IND:
      return true;
    default: return false;
  }
}

void copy_to_observer(const LX_MSG_TYPE *m) {
  auto *c = create_msg(msg_type(m), msg_body_length(m));
  memcpy(c, m, static_cast<size_t>(m->wLength.get()) + 4);
  if (__snd_msg(OBSERVER_ROW, &c, 1) < 0) release_msg(&c);
}

// The HAL bridge's part: its reconnect request to a controller, and the controller's answer.
void bridge_class() {
  const uint8_t *b = msg_bytes(ptMsg);
  if (eEvent == EVENT_CE_HW_RECONNECT) {
    HW_CTRL_TYPE *r = hw_get_hw_ctrl(get_be32(&b[HW_MSG_RECEIVER]));
    if (r != nullptr && r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &ptMsg);
  } else {
    copy_to_observer(ptMsg);
  }
}

void route() {
  const uint8_t cls = ptMsg->tCtrl.bMsgTypeId;
  // eEvent is set here, before any handler, because cc_common and bridge_class read it instead of
  // a parameter.
  eEvent = ptMsg->abBody[0];
  // The ready report carries the program's queue big-endian in body bytes 1 to 4.
  if (wMsgType == MSG_CE_HAL_COMMON && eEvent == EVENT_PROGRAM_READY) return program_ready(get_be32(&ptMsg->abBody[1]));
  if (wMsgType == MSG_CC_COMMON && cls == KIND_LINE) return cc_common(KIND_LINE, ptMsg->tCtrl.ePhysicLineId);
  if (wMsgType == MSG_CC_COMMON && cls == KIND_TEST) return cc_common(KIND_TEST, ptMsg->tCtrl.bTestId);
  // Line requests and indications from the line class or INTERN_ID go to the line's own
  // controller.
  if (line_message(wMsgType) && (cls == KIND_LINE || cls == INTERN_ID)) {
    return to_own_controller(KIND_LINE, ptMsg->tCtrl.ePhysicLineId);
  }
  if (wMsgType == MSG_CC_TEST_COMMON && cls == KIND_TEST) return to_own_controller(KIND_TEST, ptMsg->tCtrl.bTestId);
  if (wMsgType == MSG_CE_HW_COMMON && cls == 8) return bridge_class();
  hal_dispatch();
}

// Stands in for the Ethernet switch controller while its part is not in the build: requests to
// eth_sw_ctrl unchanged, its answers back to the controller that asked.
void switch_relay(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  // Odd events go back through the indication forwarding; even events pass unchanged to
  // eth_sw_ctrl's queue.
  if ((msg_bytes(*msg)[HW_MSG_EVENT] & 1) != 0) return hw_common_forward_indication_to_action_required_process(msg);
  hw_ctrl_send(IPC_ETH_SW_CTRL, msg);
}

void caller_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) { copy_to_observer(*msg); }

// Called after hw_init has built the board's records and before the state machine starts; callers
// past the fourth are dropped.
void add_callers() {
  unsigned n = 0;
  for (const Caller &c : g_setup.callers) {
    if (n == std::size(g_callers)) break;
    HW_CTRL_TYPE *r = &g_callers[n++];
    snprintf(r->caName, sizeof r->caName, "tCaller%u", c.ipc);
    snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", r->caName);
    r->eIpcId = c.ipc;
    r->bInstTypeId = KIND_LINE;
    r->bInstId = c.line;
    r->dwOptionPcb = HW_CTRL_OPTION_PCB_NONE;
    r->dwVirtualDev = HW_CTRL_VIRTUAL_DEV_NONE;
    r->tHwAttr.wVlanId = c.vlan;
    r->tFuncs.fpMsgEval = caller_eval;
    adt_ddllist_new(&r->ptObserverList);
    hw_common_hwctrl_route_add(r, hw_route_table());
  }
}

}  // namespace

void prepare(const Setup &setup) { g_setup = setup; }

void hal_below_main() {
  // The module type is set before the flags are updated and hw_init runs, both of which depend on
  // it.
  ptHalAllConf->tDeviceConfig.bModuleType = g_setup.module_type;
  update_xmd_available_flags(ptHalAllConf);
  hw_init_dep_methods(ptHalHwDepMethods);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  // Every access slot is cleared first; only slot 0 then gets the setup's xDSL access and
  // platform.
  for (unsigned i = 0; i < HAL_NOF_ACCESS; ++i) {
    pa1tHalAccess[i].bAccess = HAL_ACCESS_NONE;
    pa1tHalAccess[i].wPlatform = HAL_PLATFORM_DEFAULT;
  }
  pa1tHalAccess[0].bAccess = g_setup.xdsl_access;
  pa1tHalAccess[0].wPlatform = g_setup.xdsl_platform;
  HW_CTRL_TYPE *sw = hw_board(HW_ETH_SW);
  // The relay is installed only when the switch record has no eval operation of its own.
  if (sw->tFuncs.fpMsgEval == nullptr) sw->tFuncs.fpMsgEval = switch_relay;
  add_callers();
  hal_new_state_machine();
  hal_start_state();
  note("ready");
  const auto own = static_cast<uint8_t>(OwnProcessId);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    if (m == nullptr) continue;
    const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
    if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
    ptMsg = m;
    hal_set_msg_context();
    route();
    release_msg(&ptMsg);
  }
}

}  // namespace halbelow
