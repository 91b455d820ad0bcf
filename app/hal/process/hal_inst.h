// HAL instances and the start and stop of their hardware controllers.
//
// An instance is hal_ctrl's agent for one user of the hardware: a physical line that pl_ctrl wants
// up (kind 0), the test environment of one test_ctrl instance (kind 3), or a start-up step of
// hal_ctrl itself (kind 12). It is created by the first message that names it, owns the list of
// controllers its user needs (from the dependency getters, the user's own controller last), asks
// the menu to power the plug-in module, has the controllers started in list order, reports
// activation (MSG_CC_COMMON event 8 with the IpcId and base interface of its last controller),
// hands the user's requests to that controller, and on deactivation stops the controllers in
// reverse order, switches the power off, reports event 10 and is destroyed.
//
// Controllers are shared: every instance that uses one is on its observer list, in order of
// arrival. The first one starts it, the others wait for it (MSG_CC_HAL_COMMON event 0 wakes them)
// and the last one to leave stops it.
//
// How a controller plugs in:
// - Its operation table: for a line's controller one row of the open/close machine
//   (HW_LINE_DEF_TYPE in framework/hw_line_machine.h: the medium's request and indication, the
//   states and their roles, flags, hooks) plus its own handlers, and HW_LINE_CONTROLLER(<name>, row)
//   makes <name>_hw_func_init; a relay or a source fills the table itself (controllers/).
// - The board table (board/hw_board.cpp) gives its record the program and options (tSpawn slot 0
//   and on), the queue the program reads (eIpcId) and the <name>_hw_func_init; the dependency
//   getters (board/hw_dep.cpp) put it into the lists of the lines and tests that need it. A
//   controller this board does not use is listed in board/hw_unbound.h, which makes a record for it.
// - Start: fpStart sets up the private record behind pvHwSpecificMem (state machine, action lists
//   idle); then the program is spawned through a control process with "--pltypeid=<line>" (line
//   instances only) and "--procid=<eIpcId>" appended. The controller runs once both reports are
//   in, in either order: MSG_CE_HAL_COMMON event 0 from the control process (the worker runs) and
//   event 2 with eIpcId in bytes 16-19 from the program (it is ready); fpStarted is called then.
// - While the instance is activated, hal_ctrl hands the line's requests and indications and every
//   MSG_CE_HW_COMMON whose receiver word is eIpcId to fpMsgEval.
// - Stop: fpTerm asks the program to end; when the control process reports the end (event 1) the
//   appended arguments are stripped again and fpStop releases the private record.
// - A controller without an outside program sets tSpawn.fpFunc instead (the driver controllers run
//   hal_drv_proc, with the insert and remove commands in slots 1 and 2).
// - A start or stop that does not finish within 100 s is reported to the menu as a system error.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"

struct HAL_INST_TYPE {
  char caName[8];          // "pl", "test", "startup"; empty for a module instance
  uint32_t eInstTypeId;
  uint8_t bInstId;
  uint8_t bSubId;          // the fourth argument at creation (a test instance: the test type)
  uint32_t eRequester;     // IpcId that receives the reports
  ADT_SM_TYPE *ptSm;
  HW_CTRL_DEP_TYPE tHwDep;  // its bCurHw is the walk index
  HW_CTRL_DEP_ENTRY_TYPE *ptCurHw;
  uint8_t bTimerNo;
  TIMER_HANDLE_TYPE tTimer;  // supervision; first byte 0 while it does not run
  uint8_t boDeactPending;    // a deactivation arrived while powering up or starting
  LX_MSG_TYPE *ptDeactMsg;   // its copy
  uint8_t bModulNo;          // header byte 12 of the activation, echoed in the reports
};

enum HAL_INST_STATE_TYPE : uint32_t {
  HAL_INST_STATE_IDLE = 0,
  HAL_INST_STATE_POWER_UP = 1,
  HAL_INST_STATE_STARTING = 2,
  HAL_INST_STATE_ACTIVATED = 3,
  HAL_INST_STATE_STOPPING = 4,
  HAL_INST_STATE_POWER_DOWN = 5,
};
inline constexpr uint32_t HAL_INST_NOF_STATES = 6;

enum HAL_TIMER_ID_TYPE : uint8_t {
  HAL_TIMER_HW_START = 0,
  HAL_TIMER_HW_STOP = 1,
  HAL_TIMER_MAX = 2,
};
inline constexpr uint32_t HAL_TIMER_SUPERVISION_S = 100;

// The call of hal_inst_exec_state that runs now; reset after every call.
struct HAL_INST_CONTEXT_TYPE {
  LX_MSG_TYPE **pptMsg;
  uint16_t wMsgType;
  uint32_t eInstTypeId;
  uint8_t bInstId;
  uint8_t bSubId;
  uint32_t eEvent;
  HAL_INST_TYPE *ptInst;
  HW_CTRL_DEP_ENTRY_TYPE *ptCurHw;
  HW_CTRL_TYPE *ptHwCtrl;
};
extern HAL_INST_CONTEXT_TYPE tHalInstCtx;

// ---- instances (hal_inst.cpp) ----
// Moves the current instance's walk to entry bCurHw.
void hal_inst_set_cur_hw(HAL_INST_TYPE *ptInst, uint8_t bCurHw);
// The start walk has nothing left to wait for: event 8, or the held deactivation.
void hal_inst_complete_start();
// Supervision of a controller start or stop, on the instance that waits for it.
void hal_inst_timer_start(HAL_INST_TYPE *ptInst, HAL_TIMER_ID_TYPE eTimer);
void hal_inst_timer_stop(HAL_INST_TYPE *ptInst);

// ---- controller start and stop (hal_inst_hw.cpp) ----
// Forward walk from the current entry: 0 every controller to the end of the list runs, 1 wait.
uint32_t hal_inst_start_hw();
// The current controller has become ready: continue the walk, complete the start at its end.
void hal_inst_resume_start_hw();
void hal_inst_start_hw_ctrl();
// Backward walk from the current entry: 0 nothing left to wait for, 1 wait for a control process.
uint32_t hal_inst_stop_hw();
void hal_hw_ctrl_set_state(uint32_t eState);
void hal_hw_ctrl_observer_del();
// Takes an instance off a controller's observer list; false when it is not on it.
bool hal_hw_ctrl_observer_remove(HW_CTRL_TYPE *ptHwCtrl, const HAL_INST_TYPE *ptInst);
// MSG_CE_HAL_COMMON events 0 and 2 of a controller start; boWalk: the instance is starting and goes
// on with its list once the controller it waits for runs.
void hal_inst_start_report(bool boWalk);
// Event 1 while stopping: true when it was the end of the named controller's control process.
bool hal_ext_proc_ctrl_proc_termed();
// Event 1 while starting or activated.
void hal_ext_proc_exception();
// The control process's callbacks: they run in the control process and only send the reports.
void hal_ext_proc_started(int32_t pid);
void hal_ext_proc_ended(int32_t status);
// The controller named by the report of the current message (bytes 16-19), or NULL.
HW_CTRL_TYPE *hal_inst_reported_hw_ctrl();

const char *hal_hw_ctrl_state_name(uint32_t eState);

// MSG_CE_HAL_COMMON (13-byte body) to dest: the event, the controller concerned (eSender), a pid and a
// status; the control block as create_msg leaves it. Also the terminate request of the controllers
// whose programs end on event 3.
inline constexpr uint8_t EVENT_CE_HAL_TERMINATE = 3;
int32_t hal_send_ce_hal_common(uint8_t dest, uint8_t bEvent, uint32_t eSender, uint32_t dwPid, uint32_t dwStatus);

// Log lines of the instances: red, "HAL_INST %4d %s/%d %-25s hwctrl<%s><%s>:" with the instance
// and its current controller, the text at column 100.
void hal_inst_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define HAL_INST_LOG(...) hal_inst_log(__LINE__, __func__, __VA_ARGS__)
// The system error of a failed start or stop: logged, then after 1 s sent to the menu.
void hal_inst_system_error(uint8_t bOrigin, const char *pcOriginName, int line, const char *pcText);
// The wait before each system error report (1 s on the device).
void hal_set_system_error_wait_us(uint32_t us);
