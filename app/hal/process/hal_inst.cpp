// HAL instances: the instance table, the instance state machine with the module power handshake, the
// reports to the requester, the held deactivation and the supervision report.
#include "hal/process/hal_inst.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"

HAL_INST_CONTEXT_TYPE tHalInstCtx;

namespace {

HAL_INST_CONTEXT_TYPE &ctx = tHalInstCtx;

constexpr unsigned HAL_NOF_INSTANCES = 59;
HAL_INST_TYPE *g_inst[HAL_NOF_INSTANCES] = {};

using DepGetter = void (*)(uint8_t, HW_CTRL_DEP_TYPE *);
DepGetter pl_getter() { return ptHalHwDepMethods->fpGetDepPl; }
DepGetter test_getter() { return ptHalHwDepMethods->fpGetDepTest; }
DepGetter startup_getter() { return ptHwFuncs->fpGetDepStartup; }

// One row per instance kind: its name, its entries in the table (base + number), whom it reports
// to, the suffix of its state names, its timer numbers and where its list of controllers comes from
// (asked with the number, or with the sub id).
struct KindRow {
  uint32_t kind;
  const char *name;
  uint8_t base;
  uint8_t count;
  uint8_t requester;
  const char *suffix;
  uint8_t timer_base;
  DepGetter (*getter)();  // NULL: the kind has no machine and no controllers
  const char *no_getter;
  bool by_sub;
};
constexpr KindRow KINDS[] = {
    {HW_INST_PL, "pl", 3, 38, IPC_PL_CTRL, "_pl", 100, pl_getter, "missing pointer to hw_get_dep_pl()", false},
    {HW_INST_TEST, "test", 41, 11, IPC_TEST_CTRL, "_test", 200, test_getter, "missing pointer to hw_get_dep_test()",
     true},
    {HW_INST_STARTUP, "startup", 0, 3, IPC_HAL_CTRL, "_startup", 50, startup_getter,
     "ptHwFuncs->fpGetDepStartup is NULL", false},
    // Module instances are kept in the table but never get a machine or controllers.
    {HW_INST_MODUL, "", 51, 8, IPC_NONE, "", 0, nullptr, nullptr, false},
};

const char *const STATE_NAMES[HAL_INST_NOF_STATES] = {
    "HAL_INST_STATE_IDLE",     "HAL_INST_STATE_POWER_UP", "HAL_INST_STATE_STARTING",
    "HAL_INST_STATE_ACTIVATED", "HAL_INST_STATE_STOPPING", "HAL_INST_STATE_POWER_DOWN",
};
const char *const TIMER_NAMES[] = {"HAL_TIMER_HW_START", "HAL_TIMER_HW_STOP", "HAL_TIMER_MAX"};

constexpr uint8_t EVENT_HW_READY = 0;  // MSG_CC_HAL_COMMON: a controller waited for runs
constexpr uint8_t EVENT_CTRL_PROC_ENDED = 1;
constexpr uint8_t CONTROL_ID = 4;
constexpr uint8_t EO_HAL_CTRL_TIMER_EXPIRED = 71;

// MSG_MC_XMD_POWER_REQ / _CONF.
constexpr uint16_t XMD_POWER_REQ_BODY = 5;
constexpr unsigned POWER_BITS_AT = 15, POWER_ON_AT = 16, POWER_REQUESTER_AT = 17, POWER_KIND_AT = 18,
                   POWER_NUMBER_AT = 19;

// What an activated instance hands to its controller whatever the class: the line's requests and
// indications, and these.
constexpr uint16_t TO_CONTROLLER_IDS[] = {MSG_CC_IF_COMMON, MSG_CE_IF_REQ, MSG_CE_IF_IND, MSG_CE_HAL_STARTUP_REQ,
                                          MSG_CE_HAL_STARTUP_IND};
// The menu copies of the line indications: to the controller only with the internal class.
constexpr uint16_t MENU_COPY_IDS[] = {23, 24, 25, 26, 27, 28, 29, 84, 85, 91, 100};

template <std::size_t N>
bool listed(const uint16_t (&ids)[N], uint16_t id) {
  for (uint16_t i : ids) {
    if (i == id) return true;
  }
  return false;
}

const KindRow *kind_row(uint32_t kind) {
  for (const KindRow &k : KINDS) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

uint8_t *bytes() { return msg_bytes(*ctx.pptMsg); }

void reset_context() {
  ctx = HAL_INST_CONTEXT_TYPE{};
  ctx.wMsgType = 0xFFFF;
  ctx.eInstTypeId = 0xFFFFFFFFu;
  ctx.eEvent = 0xFFFFFFFFu;
  ctx.bInstId = 255;
  ctx.bSubId = 255;
}

void make_current(HAL_INST_TYPE *i) {
  ctx.ptInst = i;
  ctx.ptCurHw = i->ptCurHw;
  ctx.ptHwCtrl = i->ptCurHw->ptHwCtrl;
}

void goto_state(uint32_t state) { adt_sm_set_state_id(&ctx.ptInst->ptSm, state); }

void read_event() { ctx.eEvent = bytes()[15]; }

void log_wrong_message() {
  HAL_INST_LOG("rcvd wMsgType<%d> addressing unknown eInstTypeId<%d> bInstId<%d>", ctx.wMsgType,
               static_cast<int>(ctx.eInstTypeId), ctx.bInstId);
}
void log_unknown_event() { HAL_INST_LOG("rcvd unknown event <%d>", static_cast<int>(ctx.eEvent)); }

void send_on(uint8_t dest) {
  if (__snd_msg(dest, ctx.pptMsg, 1) < 0) release_msg(ctx.pptMsg);
}

void controller_msg_eval() {
  HW_CTRL_TYPE *r = ctx.ptHwCtrl;
  if (r != nullptr && r->tFuncs.fpMsgEval != nullptr) {
    r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, ctx.pptMsg);
  }
}

// MSG_CC_COMMON to the requester; event 8 names the current controller and its base interface.
void send_cc_common(uint8_t event) {
  HAL_INST_TYPE *i = ctx.ptInst;
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, CC_COMMON_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = static_cast<uint8_t>(i->eInstTypeId);
  m->tCtrl.bInstId = i->bInstId;
  m->tCtrl.bTestId = i->bInstId;
  m->tCtrl.ePhysicLineId = i->bInstId;
  m->tCtrl.bModule = i->bModulNo;
  b[15] = event;
  if (event == PL_HAL_EVENT_ACTIVATED) {
    auto *line = reinterpret_cast<PL_HAL_LINE_DATA_TYPE *>(&b[PL_HAL_LINE_AT]);
    line->bLine = i->bInstId;
    line->bLineAgain = i->bInstId;
    HW_CTRL_TYPE *r = ctx.ptHwCtrl;
    char *name = line->caIfName;
    if (r != nullptr) {
      line->eIpcId = r->eIpcId;
      hw_common_hwctrl_get_base_interface_name(r, &r->tHwAttr, name);
    } else {
      snprintf(name, HW_CTRL_IF_NAME_SIZE, "%s", HW_CTRL_NO_IF_NAME);
    }
  }
  if (__snd_msg(static_cast<uint8_t>(i->eRequester), &m, 1) < 0) release_msg(&m);
}

// The menu powers the plug-in module: the module type when a controller of the list needs it.
void send_power_req(uint8_t on) {
  HAL_INST_TYPE *i = ctx.ptInst;
  uint8_t bits = 0;
  for (const HW_CTRL_DEP_ENTRY_TYPE &e : i->tHwDep.a1tHwList) {
    if (e.ptHwCtrl != nullptr && e.ptHwCtrl->boNeedsPower != 0) bits = conf_module_type(ptHalAllConf);
  }
  LX_MSG_TYPE *m = create_msg(MSG_MC_XMD_POWER_REQ, XMD_POWER_REQ_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = CONTROL_ID;
  b[POWER_BITS_AT] = bits;
  b[POWER_ON_AT] = on;
  b[POWER_REQUESTER_AT] = static_cast<uint8_t>(OwnProcessId);
  b[POWER_KIND_AT] = static_cast<uint8_t>(i->eInstTypeId);
  b[POWER_NUMBER_AT] = i->bInstId;
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

unsigned entry_of(const HAL_INST_TYPE *i) {
  const KindRow *k = kind_row(i->eInstTypeId);
  return k->base + i->bInstId;
}

void destroy() {
  HAL_INST_TYPE *i = ctx.ptInst;
  // A timer of a destroyed instance would create a new one when it runs out.
  hal_inst_timer_stop(i);
  // A stop walk that ended early leaves the instance on a list, where hal_ctrl would hand a later
  // report to freed memory.
  for (HW_CTRL_DEP_ENTRY_TYPE &e : i->tHwDep.a1tHwList) {
    if (e.ptHwCtrl == nullptr || e.boObserving == 0) continue;
    HAL_INST_LOG("still on the observer list of hwctrl<%s>: taken off", e.ptHwCtrl->caName);
    hal_hw_ctrl_observer_remove(e.ptHwCtrl, i);
  }
  g_inst[entry_of(i)] = nullptr;
  adt_sm_free(&i->ptSm);
  release_msg(&i->ptDeactMsg);
  free(i);
  ctx.ptInst = nullptr;
  ctx.ptCurHw = nullptr;
  ctx.ptHwCtrl = nullptr;
}

void report_deactivated_and_destroy() {
  send_cc_common(PL_HAL_EVENT_DEACTIVATED);
  destroy();
}

// Held until the start completes, then replayed on the activated instance.
void hal_inst_push_deact_req_while_starting() {
  HAL_INST_TYPE *i = ctx.ptInst;
  HAL_INST_LOG("EVENT_CC_DEACT_REQ while starting state, untested behaviour!");
  i->boDeactPending = 1;
  if (i->ptDeactMsg == nullptr) {
    i->ptDeactMsg = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    if (i->ptDeactMsg == nullptr) error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "calloc()");
  }
  memcpy(i->ptDeactMsg, *ctx.pptMsg, sizeof(LX_MSG_TYPE));
}

// MSG_CE_CMD: to the controller's program when its queue exists, else to the controller.
void forward_command() {
  HW_CTRL_TYPE *r = ctx.ptHwCtrl;
  if (r == nullptr) {
    log_wrong_message();
    return;
  }
  char path[256];
  if (fifo_path_of(static_cast<uint8_t>(r->eIpcId), path, sizeof path) >= 0 && access(path, F_OK) == 0) {
    send_on(static_cast<uint8_t>(r->eIpcId));
    return;
  }
  controller_msg_eval();
}

// Before the activation a command reaches only a controller whose program runs.
void forward_command_if_running() {
  if (ctx.ptHwCtrl == nullptr || ctx.ptHwCtrl->eWorkerState != 2) {
    log_wrong_message();
    return;
  }
  forward_command();
}

void timer_report() {
  HAL_INST_TYPE *i = ctx.ptInst;
  HAL_INST_LOG("MSG_EXPIRY, enable HAL_TIMER_DEBUG for more details");
  if (i->tTimer.abId[0] == 0) return;
  const uint8_t *b = bytes();
  const uint8_t id = b[18] < HAL_TIMER_MAX ? b[18] : uint8_t{HAL_TIMER_MAX};
  char text[MC_SYSTEM_ERROR_TEXT_MAX + 1];
  snprintf(text, sizeof text, "HAL: TimerId<%d><%s> expired", b[15], TIMER_NAMES[id]);
  i->tTimer.abId[0] = 0;  // a single shot: it has run out
  hal_inst_system_error(EO_HAL_CTRL_TIMER_EXPIRED, "EO_HAL_CTRL_TIMER_EXPIRED", __LINE__, text);
}

void activate() {
  HAL_INST_TYPE *i = ctx.ptInst;
  i->bModulNo = (*ctx.pptMsg)->tCtrl.bModule;
  if (i->tHwDep.bNofHw == 0) {
    goto_state(HAL_INST_STATE_ACTIVATED);
    send_cc_common(PL_HAL_EVENT_ACTIVATED);
    return;
  }
  goto_state(HAL_INST_STATE_POWER_UP);
  send_power_req(1);
}

void power_down() {
  goto_state(HAL_INST_STATE_POWER_DOWN);
  send_power_req(0);
}

void hal_inst_state_idle(uint32_t) {
  switch (ctx.wMsgType) {
    case MSG_CC_COMMON:
      read_event();
      if (ctx.eEvent == PL_HAL_EVENT_ACTIVATE) return activate();
      if (ctx.eEvent == PL_HAL_EVENT_DEACTIVATE) return report_deactivated_and_destroy();
      return log_unknown_event();
    case MSG_CC_MODUL_COMMON:
      read_event();
      if (ctx.eEvent == 0) return activate();
      return log_unknown_event();
    case MSG_CE_CMD: return forward_command_if_running();
    default: return log_wrong_message();
  }
}

void hal_inst_state_power_up(uint32_t) {
  switch (ctx.wMsgType) {
    case MSG_MC_XMD_POWER_CONF:
      if (bytes()[POWER_ON_AT] == 0) {
        HAL_INST_LOG("power down received but power up requested");
        return;
      }
      goto_state(HAL_INST_STATE_STARTING);
      // Every controller may run already (for other users): the start completes here, and a
      // deactivation held meanwhile is replayed as after any other start.
      if (hal_inst_start_hw() == 0) hal_inst_complete_start();
      return;
    case MSG_CC_COMMON:
      read_event();
      if (ctx.eEvent == PL_HAL_EVENT_DEACTIVATE) return hal_inst_push_deact_req_while_starting();
      return log_unknown_event();
    case MSG_CE_CMD: return forward_command_if_running();
    default: return log_wrong_message();
  }
}

void hal_inst_state_starting(uint32_t) {
  switch (ctx.wMsgType) {
    case MSG_CC_COMMON:
      read_event();
      if (ctx.eEvent == PL_HAL_EVENT_DEACTIVATE) return hal_inst_push_deact_req_while_starting();
      return log_unknown_event();
    case MSG_CC_HAL_COMMON:
      read_event();
      if (ctx.eEvent != EVENT_HW_READY) return log_unknown_event();
      if (hal_inst_start_hw() == 0) hal_inst_complete_start();
      return;
    case MSG_CE_HAL_COMMON:
      read_event();
      if (ctx.eEvent == EVENT_CTRL_PROC_ENDED) return hal_ext_proc_exception();
      if (ctx.eEvent == 0 || ctx.eEvent == 2) return hal_inst_start_report(true);
      return log_unknown_event();
    case MSG_EXPIRY: return timer_report();
    default: return log_wrong_message();
  }
}

void deactivate() {
  if (ctx.ptInst->tHwDep.bNofHw == 0) return report_deactivated_and_destroy();
  goto_state(HAL_INST_STATE_STOPPING);
  if (hal_inst_stop_hw() == 0) power_down();
}

void hal_inst_state_activated(uint32_t) {
  const uint8_t cls = (*ctx.pptMsg)->tCtrl.bMsgTypeId;
  switch (ctx.wMsgType) {
    case MSG_CC_COMMON:
      read_event();
      switch (ctx.eEvent) {
        case PL_HAL_EVENT_ACTIVATE: return send_cc_common(PL_HAL_EVENT_ACTIVATED);
        case PL_HAL_EVENT_DEACTIVATE: return deactivate();
        case 8:
        case 10:
        case 13:
          if (cls == INTERN_ID) return controller_msg_eval();
          HAL_INST_LOG("rcvd event <%d> was unexpected for bMsgTypeID != INTERN_ID", static_cast<int>(ctx.eEvent));
          return;
        default: return log_unknown_event();
      }
    case MSG_CE_CMD: return forward_command();
    case MSG_CE_HAL_COMMON:
      read_event();
      if (ctx.eEvent == EVENT_CTRL_PROC_ENDED) return hal_ext_proc_exception();
      // A controller started again for the remaining users after one of them left reports here.
      if (ctx.eEvent == 0 || ctx.eEvent == 2) return hal_inst_start_report(false);
      return log_unknown_event();
    case MSG_EXPIRY:
      // Only such a start again runs a timer on an activated instance.
      if (ctx.ptInst->tTimer.abId[0] != 0) return timer_report();
      return log_wrong_message();
    default:
      if (pl_is_medium_msg(ctx.wMsgType) || listed(TO_CONTROLLER_IDS, ctx.wMsgType)) return controller_msg_eval();
      if (listed(MENU_COPY_IDS, ctx.wMsgType) && cls == INTERN_ID) return controller_msg_eval();
      return log_wrong_message();
  }
}

void hal_inst_state_stopping(uint32_t) {
  switch (ctx.wMsgType) {
    case MSG_CE_HAL_COMMON:
      read_event();
      if (ctx.eEvent == EVENT_CTRL_PROC_ENDED) {
        // Another controller of the list that ends meanwhile does not move the walk.
        if (hal_inst_reported_hw_ctrl() != ctx.ptHwCtrl) return hal_ext_proc_exception();
        if (!hal_ext_proc_ctrl_proc_termed()) return;
        if (hal_inst_stop_hw() == 0) power_down();
        return;
      }
      if (ctx.eEvent == 0 || ctx.eEvent == 2) return hal_inst_start_report(false);
      return log_unknown_event();
    case MSG_EXPIRY: return timer_report();
    default: return log_wrong_message();
  }
}

void hal_inst_state_power_down(uint32_t) {
  switch (ctx.wMsgType) {
    case MSG_MC_XMD_POWER_CONF:
      if (bytes()[POWER_ON_AT] != 0) {
        HAL_INST_LOG("power up received but power down requested");
        return;
      }
      return report_deactivated_and_destroy();
    case MSG_EXPIRY: return timer_report();
    default: return log_wrong_message();
  }
}

const ADT_SM_STATE_FUNC_TYPE HANDLERS[HAL_INST_NOF_STATES] = {
    hal_inst_state_idle,      hal_inst_state_power_up, hal_inst_state_starting,
    hal_inst_state_activated, hal_inst_state_stopping, hal_inst_state_power_down,
};

HAL_INST_TYPE *hal_inst_new(const KindRow &k, uint8_t number, uint8_t sub) {
  ADT_SM_TYPE *sm = nullptr;
  if (k.getter != nullptr) adt_sm_new(&sm, HAL_INST_NOF_STATES);
  auto *i = static_cast<HAL_INST_TYPE *>(calloc(1, sizeof(HAL_INST_TYPE)));
  if (i == nullptr) error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "calloc()");
  i->ptSm = sm;
  i->bInstId = number;
  i->bSubId = sub;
  i->eInstTypeId = k.kind;
  snprintf(i->caName, sizeof i->caName, "%s", k.name);
  i->eRequester = k.requester;
  i->bTimerNo = static_cast<uint8_t>(k.timer_base + number);
  i->ptCurHw = &i->tHwDep.a1tHwList[0];
  ctx.ptInst = i;
  if (k.getter == nullptr) {
    HAL_INST_LOG("unknown instance type <%d>", static_cast<int>(k.kind));
  } else {
    for (uint32_t s = 0; s < HAL_INST_NOF_STATES; ++s) {
      char name[ADT_SM_NAME_MAX + 1];
      snprintf(name, sizeof name, "%s%s", STATE_NAMES[s], k.suffix);
      adt_sm_set_state_with_inst_id(&i->ptSm, s, name, number, HANDLERS[s], nullptr, 0);
    }
    // The getter fills the zeroed list in start order, the user's own controller last.
    if (const DepGetter get = k.getter()) {
      get(k.by_sub ? sub : number, &i->tHwDep);
    } else {
      HAL_INST_LOG("%s", k.no_getter);
    }
  }
  hal_inst_set_cur_hw(i, 0);
  g_inst[k.base + number] = i;
  return i;
}

}  // namespace

void hal_inst_set_cur_hw(HAL_INST_TYPE *i, uint8_t bCurHw) {
  i->tHwDep.bCurHw = bCurHw;
  i->ptCurHw = &i->tHwDep.a1tHwList[bCurHw];
  if (ctx.ptInst == i) make_current(i);
}

void hal_inst_complete_start() {
  HAL_INST_TYPE *i = ctx.ptInst;
  goto_state(HAL_INST_STATE_ACTIVATED);
  if (i->boDeactPending == 0) {
    send_cc_common(PL_HAL_EVENT_ACTIVATED);
    return;
  }
  // The requester asked for the release meanwhile: it gets no event 8, the stop starts at once.
  LX_MSG_TYPE *held = i->ptDeactMsg;
  i->ptDeactMsg = nullptr;
  i->boDeactPending = 0;
  LX_MSG_TYPE **const saved = ctx.pptMsg;
  const uint16_t saved_type = ctx.wMsgType;
  ctx.pptMsg = &held;
  ctx.wMsgType = msg_type(held);
  adt_sm_exec_state(&i->ptSm);
  release_msg(&held);
  ctx.pptMsg = saved;
  ctx.wMsgType = saved_type;
}

void hal_inst_timer_start(HAL_INST_TYPE *i, HAL_TIMER_ID_TYPE eTimer) {
  hal_inst_timer_stop(i);
  i->tTimer.abId[0] = i->bTimerNo;
  i->tTimer.abId[1] = i->bInstId;
  i->tTimer.abId[2] = static_cast<uint8_t>(i->eInstTypeId);
  i->tTimer.abId[3] = eTimer;
  start_timer(&i->tTimer, HAL_TIMER_SUPERVISION_S);
}

void hal_inst_timer_stop(HAL_INST_TYPE *i) {
  if (i == nullptr || i->tTimer.abId[0] == 0) return;
  stop_timer(&i->tTimer);
  i->tTimer.abId[0] = 0;
}

namespace {
// The device waits a second before each system error it reports (hal_ctrl as a whole waits);
// harnesses that drive hal_ctrl through thousands of failures set it shorter.
uint32_t g_system_error_wait_us = 1000000;
}  // namespace

void hal_set_system_error_wait_us(uint32_t us) { g_system_error_wait_us = us; }

void hal_inst_system_error(uint8_t bOrigin, const char *pcOriginName, int line, const char *pcText) {
  HAL_INST_LOG("system error<%d/%s>", bOrigin, pcOriginName);
  if (g_system_error_wait_us != 0) usleep(g_system_error_wait_us);
  const uint8_t number = ctx.ptInst != nullptr ? ctx.ptInst->bInstId : ctx.bInstId;
  __send_mc_system_error(1, bOrigin, 0, number, "source/hal_inst", line, pcText);
}

void hal_inst_exec_state(LX_MSG_TYPE **msg, uint32_t kind, uint8_t number, uint8_t sub) {
  reset_context();
  ctx.pptMsg = msg;
  ctx.wMsgType = *msg != nullptr ? msg_type(*msg) : 0xFFFF;
  ctx.eInstTypeId = kind;
  ctx.bInstId = number;
  ctx.bSubId = sub;
  const KindRow *k = kind_row(kind);
  if (k == nullptr) {
    HAL_INST_LOG("unknown eInstTypeId <%d>, unable to detemine instance", static_cast<int>(kind));
  } else if (*msg == nullptr) {
    HAL_INST_LOG("no message");
  } else if (number >= k->count) {
    // A number from an outside message would select another kind's entry or lie past the table.
    HAL_INST_LOG("bInstId<%d> beyond the %d instances of eInstTypeId<%d>: wMsgType<%d> dropped", number, k->count,
                 static_cast<int>(kind), ctx.wMsgType);
  } else {
    HAL_INST_TYPE *i = g_inst[k->base + number];
    if (i == nullptr) {
      i = hal_inst_new(*k, number, sub);
    } else {
      make_current(i);
    }
    // The handler may destroy the instance: nothing of it is touched afterwards.
    adt_sm_exec_state(&i->ptSm);
  }
  reset_context();
}

HW_CTRL_TYPE *hal_inst_get_hw_ctrl(uint32_t kind, uint8_t number) {
  if (kind != HW_INST_PL && kind != HW_INST_TEST && kind != HW_INST_MODUL) {
    HAL_INST_LOG("unknown instance type <%d>", static_cast<int>(kind));
    return nullptr;
  }
  const KindRow *k = kind_row(kind);
  HAL_INST_TYPE *i = number < k->count ? g_inst[k->base + number] : nullptr;
  if (i == nullptr) {
    HAL_INST_LOG("no active instance for eInstTypeId<%d> bInstId<%d>", static_cast<int>(kind), number);
    return nullptr;
  }
  return i->ptCurHw->ptHwCtrl;
}

void hal_inst_exit() {
  for (HAL_INST_TYPE *&i : g_inst) {
    if (i == nullptr) continue;
    adt_sm_free(&i->ptSm);
    release_msg(&i->ptDeactMsg);
    free(i);
    i = nullptr;
  }
}

uint32_t hal_inst_type_of(const HAL_INST_TYPE *ptInst) { return ptInst->eInstTypeId; }
uint8_t hal_inst_id_of(const HAL_INST_TYPE *ptInst) { return ptInst->bInstId; }

void hal_inst_log(int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const HAL_INST_TYPE *i = ctx.ptInst;
  const HW_CTRL_TYPE *r = ctx.ptHwCtrl;
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
               LOG_RED "HAL_INST %4d %s/%d %-25s hwctrl<%s><%s>:" LOG_COL(100) "%s" LOG_RESET, line,
               i != nullptr ? i->caName : "----", i != nullptr ? i->bInstId : 255, function,
               r != nullptr ? r->caName : "", r != nullptr ? hal_hw_ctrl_state_name(r->eHwCtrlState) : "", text);
}
