// Controller start and stop for the HAL instances: the observer lists, the forward start walk and the
// backward stop walk over an instance's list, the spawn of a controller's program through a control
// process, the reports of the control process and the program, and the driver controllers' worker.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/spawn.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_inst.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"

namespace {

HAL_INST_CONTEXT_TYPE &ctx = tHalInstCtx;

const char *const STATE_NAMES[] = {"HW_CTRL_STATE_IDLE", "HW_CTRL_STATE_CTRL_START", "HW_CTRL_STATE_CTRL_STARTED",
                                   "HW_CTRL_STATE_CTRL_STOP", "HW_CTRL_STATE_CTRL_STOPPED"};

constexpr uint16_t CE_HAL_COMMON_BODY = 13;
constexpr uint16_t CC_HAL_COMMON_BODY = 5;
constexpr uint8_t EVENT_WORKER_STARTED = 0;
constexpr uint8_t EVENT_CTRL_PROC_ENDED = 1;
constexpr uint8_t EVENT_PROGRAM_READY = 2;
constexpr unsigned REPORT_SENDER_AT = 16, REPORT_PID_AT = 20, REPORT_STATUS_AT = 24;
constexpr uint8_t EO_HAL_EXT_PROC_EXCEPTION = 72;
constexpr uint8_t ADDRESS_PRESET[7] = {38, 10, 110, 51, 51, 38, 255};  // MSG_CC_HAL_COMMON bytes 6-12

// The controller whose descriptor is spawned now. The control process and the driver worker run in
// a copy of hal_ctrl's memory taken at the fork, so they find the controller they serve here.
HW_CTRL_TYPE *g_spawning = nullptr;

bool same_instance(const HAL_INST_TYPE *a, const HAL_INST_TYPE *b) {
  return a->eInstTypeId == b->eInstTypeId && a->bInstId == b->bInstId;
}

HAL_INST_TYPE *observer_at_cursor(HW_CTRL_TYPE *r) {
  auto *v = static_cast<HAL_INST_TYPE **>(adt_ddllist_value(&r->ptObserverList));
  return v != nullptr ? *v : nullptr;
}

HAL_INST_TYPE *first_observer(HW_CTRL_TYPE *r) {
  if (adt_ddllist_first(&r->ptObserverList) != ADT_DDLLIST_OK) return nullptr;
  return observer_at_cursor(r);
}

int32_t nof_observers(HW_CTRL_TYPE *r) {
  const int32_t n = adt_ddllist_length(&r->ptObserverList);
  return n > 0 ? n : 0;
}

void observe(HAL_INST_TYPE *i, HW_CTRL_DEP_ENTRY_TYPE *e) {
  if (e->boObserving != 0) return;
  adt_ddllist_push(&e->ptHwCtrl->ptObserverList, &i, sizeof i);
  e->boObserving = 1;
}

void set_state(HW_CTRL_TYPE *r, uint32_t state) {
  if (r->eHwCtrlState == state) {
    HAL_INST_LOG("hwctrl<%s> already set to state<%s>", r->caName, hal_hw_ctrl_state_name(state));
  }
  r->eHwCtrlState = state;
}

// Moves the instance's walk to the next entry; false at the end of its list.
bool next_entry(HAL_INST_TYPE *i) {
  const unsigned next = i->tHwDep.bCurHw + 1u;
  if (next >= HW_CTRL_MAX_HW_DEPENDENCIES || i->tHwDep.a1tHwList[next].ptHwCtrl == nullptr) return false;
  hal_inst_set_cur_hw(i, static_cast<uint8_t>(next));
  return true;
}

// Starts a controller on behalf of the instance, when the instance is its first user.
void start_hw_ctrl(HAL_INST_TYPE *i, HW_CTRL_TYPE *r) {
  const HAL_INST_TYPE *first = first_observer(r);
  if (first == nullptr || !same_instance(first, i)) return;
  set_state(r, HW_CTRL_STATE_CTRL_START);
  r->bInstTypeId = static_cast<uint8_t>(i->eInstTypeId);
  r->bInstId = i->bInstId;
  if (r->tFuncs.fpStart != nullptr) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
  SPAWN_TYPE &s = r->tSpawn;
  s.boKeepStdout = 1;
  s.fpStarted = hal_ext_proc_started;
  s.fpEnded = hal_ext_proc_ended;
  // The count stays with the descriptor, so that whichever instance stops the controller strips
  // exactly these.
  uint8_t at = spawn_get_free_arg_index(&s);
  r->bNofExtraArgs = 0;
  if (i->eInstTypeId == HW_INST_PL) {
    snprintf(s.a1cArgs[at++], SPAWN_ARG_SIZE, "--pltypeid=%u", i->bInstId);
    ++r->bNofExtraArgs;
  }
  snprintf(s.a1cArgs[at], SPAWN_ARG_SIZE, "--procid=%u", r->eIpcId);
  ++r->bNofExtraArgs;
  g_spawning = r;
  program_start_spawn(&r->tRun, &s);
  r->eProcState = 1;
  r->eWorkerState = 1;
  hal_inst_timer_start(i, HAL_TIMER_HW_START);
}

// The last user leaves a running controller: its program is asked to end.
void hal_inst_stop_hw_ctrl(HAL_INST_TYPE *i, HW_CTRL_TYPE *r) {
  const HAL_INST_TYPE *first = first_observer(r);
  if (first == nullptr || !same_instance(first, i)) HAL_INST_LOG("inconsisten observer list");
  hal_inst_timer_start(i, HAL_TIMER_HW_STOP);
  hal_hw_ctrl_set_state(HW_CTRL_STATE_CTRL_STOP);
  if (r->tFuncs.fpTerm != nullptr) r->tFuncs.fpTerm(r);
}

// Tells every user after the first that the controller it waits for runs.
void wake_other_observers(HW_CTRL_TYPE *r) {
  if (adt_ddllist_first(&r->ptObserverList) != ADT_DDLLIST_OK) return;
  while (adt_ddllist_next(&r->ptObserverList) == ADT_DDLLIST_OK) {
    const HAL_INST_TYPE *o = observer_at_cursor(r);
    LX_MSG_TYPE *m = create_msg(MSG_CC_HAL_COMMON, CC_HAL_COMMON_BODY);
    if (m == nullptr) return;
    uint8_t *b = msg_bytes(m);
    m->tCtrl.bMsgTypeId = static_cast<uint8_t>(o->eInstTypeId);
    memcpy(&b[6], ADDRESS_PRESET, sizeof ADDRESS_PRESET);
    switch (o->eInstTypeId) {
      case HW_INST_PL: m->tCtrl.ePhysicLineId = o->bInstId; break;
      case HW_INST_TEST: m->tCtrl.bTestId = o->bInstId; break;
      case HW_INST_MODUL: m->tCtrl.bModule = o->bInstId; break;
      default: break;
    }
    b[15] = 0;
    if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
  }
}

// Both reports of a start are in: a starting instance goes on with its list when the controller it
// waits for is the one reported.
void both_reports_in(HW_CTRL_TYPE *r, bool walk) {
  if (walk && r == ctx.ptHwCtrl) hal_inst_resume_start_hw();
}

void hal_hw_ctrl_started(HW_CTRL_TYPE *r, bool walk) {
  r->eProcState = 2;
  hal_inst_timer_stop(ctx.ptInst);
  set_state(r, HW_CTRL_STATE_CTRL_STARTED);
  if (r->tFuncs.fpStarted != nullptr) r->tFuncs.fpStarted(r, &r->tHwAttr, &r->pvHwSpecificMem);
  wake_other_observers(r);
  if (r->eWorkerState == 2) both_reports_in(r, walk);
}

uint32_t report_word(unsigned at) { return get_be32(&msg_bytes(*ctx.pptMsg)[at]); }

bool terminated(bool stop_timer) {
  HW_CTRL_TYPE *r = hal_inst_reported_hw_ctrl();
  if (r == nullptr) return false;
  const uint32_t pid = report_word(REPORT_PID_AT);
  const auto status = static_cast<int32_t>(report_word(REPORT_STATUS_AT));
  // Only the end of the controller's own control process: anything else would wait for a process
  // that is not ending (or for any child, with pid 0).
  if (!program_running(&r->tRun) || pid != static_cast<uint32_t>(r->tRun.tCtrl)) {
    HAL_INST_LOG("end report of pid<%d> for hwctrl<%s>, whose control process is pid<%d>: dropped",
                 static_cast<int>(pid), r->caName, static_cast<int>(r->tRun.tCtrl));
    return false;
  }
  if (status != 0) {
    HAL_INST_LOG("process<%s> pid<%d> returned<%d> -> unclean term", r->tSpawn.a1cArgs[0],
                 static_cast<int>(r->tRun.tProgram), status);
    char text[MC_SYSTEM_ERROR_TEXT_MAX + 1];
    snprintf(text, sizeof text, "HAL: process<%s> pid<%d> returned<%d>", r->tSpawn.a1cArgs[0],
             static_cast<int>(r->tRun.tProgram), status);
    hal_inst_system_error(EO_HAL_EXT_PROC_EXCEPTION, "EO_HAL_EXT_PROC_EXCEPTION", __LINE__, text);
  }
  // The report names the control process itself (it reports the worker's end as its own).
  program_ended_without_pid(&r->tRun);
  r->eWorkerState = 0;
  r->eProcState = 0;
  spawn_reset_last_arglist_params(&r->tSpawn, r->bNofExtraArgs);
  r->bNofExtraArgs = 0;
  r->boBridged = 0;
  if (stop_timer) hal_inst_timer_stop(ctx.ptInst);
  set_state(r, HW_CTRL_STATE_CTRL_STOPPED);
  if (r->tFuncs.fpStop != nullptr) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
  return true;
}

// ---- the driver controllers' worker ----

volatile sig_atomic_t g_drv_term = 0;

void hal_drv_proc_sigterm(int) { g_drv_term = 1; }

// Runs the driver command of a descriptor slot; a missing or failing one ends the worker with 1.
void run_driver_command(const HW_CTRL_TYPE *r, unsigned slot, const char *word, const char *unspecified) {
  char command[SPAWN_ARG_SIZE];
  snprintf(command, sizeof command, "%.31s", r->tSpawn.a1cArgs[slot]);
  if (command[0] == '\0') {
    HAL_INST_LOG("%s", unspecified);
    end_forked_process(1);
  }
  const int result = run_command(command);
  if (result != 0) {
    HAL_INST_LOG("system(<%s> => <%s>) => %d", word, command, result);
    end_forked_process(1);
  }
}

}  // namespace

const char *hal_hw_ctrl_state_name(uint32_t eState) {
  return eState < sizeof STATE_NAMES / sizeof STATE_NAMES[0] ? STATE_NAMES[eState] : "HW_CTRL_STATE_?";
}

int32_t hal_send_ce_hal_common(uint8_t dest, uint8_t bEvent, uint32_t eSender, uint32_t dwPid, uint32_t dwStatus) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_HAL_COMMON, CE_HAL_COMMON_BODY);
  if (m == nullptr) return 0;
  uint8_t *b = msg_bytes(m);
  b[15] = bEvent;
  put_be32(&b[REPORT_SENDER_AT], eSender);
  put_be32(&b[REPORT_PID_AT], dwPid);
  put_be32(&b[REPORT_STATUS_AT], dwStatus);
  const int32_t sent = __snd_msg(dest, &m, 1);
  release_msg(&m);
  return sent;
}

HW_CTRL_TYPE *hal_inst_reported_hw_ctrl() { return hw_get_hw_ctrl(report_word(REPORT_SENDER_AT)); }

void hal_hw_ctrl_set_state(uint32_t eState) { set_state(ctx.ptHwCtrl, eState); }

bool hal_hw_ctrl_observer_remove(HW_CTRL_TYPE *r, const HAL_INST_TYPE *i) {
  for (int32_t at = adt_ddllist_first(&r->ptObserverList); at == ADT_DDLLIST_OK; at = adt_ddllist_next(&r->ptObserverList)) {
    const HAL_INST_TYPE *o = observer_at_cursor(r);
    if (o != nullptr && same_instance(o, i)) {
      adt_ddllist_delete(&r->ptObserverList);
      return true;
    }
  }
  return false;
}

void hal_hw_ctrl_observer_del() {
  HW_CTRL_TYPE *r = ctx.ptHwCtrl;
  if (nof_observers(r) == 0) {
    HAL_INST_LOG("list is empty");
    return;
  }
  if (!hal_hw_ctrl_observer_remove(r, ctx.ptInst)) {
    HAL_INST_LOG("could not remove Instance<%d><%d> from hwctrl<%s>", static_cast<int>(ctx.ptInst->eInstTypeId),
                 ctx.ptInst->bInstId, r->caName);
    return;
  }
  ctx.ptCurHw->boObserving = 0;
}

void hal_inst_start_hw_ctrl() { start_hw_ctrl(ctx.ptInst, ctx.ptHwCtrl); }

uint32_t hal_inst_start_hw() {
  for (;;) {
    HAL_INST_TYPE *i = ctx.ptInst;
    HW_CTRL_TYPE *r = ctx.ptHwCtrl;
    if (r == nullptr) return 0;
    switch (r->eHwCtrlState) {
      case HW_CTRL_STATE_CTRL_STARTED:
        observe(i, ctx.ptCurHw);
        if (!next_entry(i)) return 0;
        continue;
      case HW_CTRL_STATE_IDLE:
      case HW_CTRL_STATE_CTRL_START:
        observe(i, ctx.ptCurHw);
        hal_inst_start_hw_ctrl();
        return 1;
      case HW_CTRL_STATE_CTRL_STOP:
        // Wait until it has stopped and is started again.
        observe(i, ctx.ptCurHw);
        return 1;
      default:
        HAL_INST_LOG("undefined behaviour!");
        return 0;
    }
  }
}

void hal_inst_resume_start_hw() {
  HAL_INST_TYPE *i = ctx.ptInst;
  HW_CTRL_TYPE *r = ctx.ptHwCtrl;
  switch (r->eHwCtrlState) {
    case HW_CTRL_STATE_CTRL_STARTED:
      observe(i, ctx.ptCurHw);
      if (next_entry(i) && hal_inst_start_hw() == 1) return;
      break;
    case HW_CTRL_STATE_IDLE:
    case HW_CTRL_STATE_CTRL_START:
      observe(i, ctx.ptCurHw);
      hal_inst_start_hw_ctrl();
      return;
    case HW_CTRL_STATE_CTRL_STOP:
      observe(i, ctx.ptCurHw);
      return;
    default: HAL_INST_LOG("undefined behaviour!"); break;
  }
  hal_inst_complete_start();
}

uint32_t hal_inst_stop_hw() {
  for (;;) {
    HAL_INST_TYPE *i = ctx.ptInst;
    HW_CTRL_TYPE *r = ctx.ptHwCtrl;
    if (r == nullptr) return 0;
    const int32_t users = nof_observers(r);
    switch (r->eHwCtrlState) {
      case HW_CTRL_STATE_CTRL_STARTED:
        if (users < 2) {
          hal_inst_stop_hw_ctrl(i, r);
          return 1;  // the instance stays on the list until the control process has ended
        }
        hal_hw_ctrl_observer_del();
        break;
      case HW_CTRL_STATE_CTRL_STOPPED:
        if (users < 2) {
          hal_hw_ctrl_set_state(HW_CTRL_STATE_IDLE);
          hal_hw_ctrl_observer_del();
          break;
        }
        // Started again for the remaining users: on behalf of the one that is first once this
        // instance has left, so that the reports and the supervision go to a user that stays.
        hal_hw_ctrl_observer_del();
        if (HAL_INST_TYPE *next = first_observer(r)) start_hw_ctrl(next, r);
        break;
      case HW_CTRL_STATE_IDLE: hal_hw_ctrl_observer_del(); break;
      default: HAL_INST_LOG("undefined behaviour!"); return 0;
    }
    if (i->tHwDep.bCurHw == 0) return 0;
    hal_inst_set_cur_hw(i, static_cast<uint8_t>(i->tHwDep.bCurHw - 1));
  }
}

void hal_inst_start_report(bool boWalk) {
  HW_CTRL_TYPE *r = hal_inst_reported_hw_ctrl();
  if (r == nullptr) return;
  const uint8_t event = msg_bytes(*ctx.pptMsg)[15];
  // Each report is taken once per spawn; a repeated or stray one would move the walk twice.
  if (event == EVENT_WORKER_STARTED) {
    if (r->eWorkerState != 1) {
      HAL_INST_LOG("worker report of hwctrl<%s> without a start in progress: dropped", r->caName);
      return;
    }
    const auto pid = static_cast<pid_t>(report_word(REPORT_PID_AT));
    if (!program_started(&r->tRun, pid)) {
      HAL_INST_LOG("worker report of hwctrl<%s> for pid<%d>, no program of its control process: dropped", r->caName,
                   static_cast<int>(pid));
      return;
    }
    r->eWorkerState = 2;
    if (r->eProcState == 2) both_reports_in(r, boWalk);
    return;
  }
  if (r->eProcState != 1) {
    HAL_INST_LOG("ready report of hwctrl<%s> without a start in progress: dropped", r->caName);
    return;
  }
  hal_hw_ctrl_started(r, boWalk);
}

bool hal_ext_proc_ctrl_proc_termed() { return terminated(true); }

void hal_ext_proc_exception() {
  const HW_CTRL_TYPE *r = hal_inst_reported_hw_ctrl();
  const auto status = static_cast<int32_t>(report_word(REPORT_STATUS_AT));
  HAL_INST_LOG("ctrl process pid<%d> unexpectedly died", static_cast<int>(report_word(REPORT_PID_AT)));
  HAL_INST_LOG("related worker process<%s> pid<%d> returned<0x%X->%d>", r != nullptr ? r->tSpawn.a1cArgs[0] : "",
               r != nullptr ? static_cast<int>(r->tRun.tProgram) : 0, static_cast<unsigned>(status), (status >> 8) & 0xFF);
  if (status == 0) HAL_INST_LOG("worker crashed but returned 0, consider to exit with != 0 on errors");
  // A starting instance keeps its supervision: it waits for the controller until the timer reports.
  terminated(false);
}

void hal_ext_proc_started(int32_t pid) {
  hal_send_ce_hal_common(IPC_HAL_CTRL, EVENT_WORKER_STARTED, g_spawning->eIpcId, static_cast<uint32_t>(pid),
                         0xFFFFFFFFu);
}

void hal_ext_proc_ended(int32_t status) {
  hal_send_ce_hal_common(IPC_HAL_CTRL, EVENT_CTRL_PROC_ENDED, g_spawning->eIpcId, static_cast<uint32_t>(getpid()),
                         static_cast<uint32_t>(status));
}

void hal_drv_proc() {
  const HW_CTRL_TYPE *r = g_spawning;
  struct sigaction sa {};
  sa.sa_handler = hal_drv_proc_sigterm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  run_driver_command(r, 1, "pcCmdStart", "driver insert command unspecified");

  LX_MSG_TYPE *m = create_msg(MSG_CE_HAL_COMMON, CE_HAL_COMMON_BODY);
  if (m != nullptr) {
    uint8_t *b = msg_bytes(m);
    m->tCtrl.bMsgTypeId = r->bInstTypeId;
    m->tCtrl.ePhysicLineId = r->bInstId;
    b[15] = EVENT_PROGRAM_READY;
    put_be32(&b[REPORT_SENDER_AT], r->eIpcId);
    if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
  }

  // The driver stays in until SIGTERM; the handler only notes it, the removal runs here.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  while (g_drv_term == 0) sigsuspend(&old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  run_driver_command(r, 2, "pcCmdStop", "driver remove command unspecified");
  end_forked_process(0);
}
