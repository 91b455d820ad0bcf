// Fuzz target: hal_ctrl's whole dispatch in its ready state, fed a run of messages as its queue
// would deliver them: pl_ctrl's line requests, test_ctrl's test-environment requests, statistics
// registrations and the sources' answers, bridge requests, system-control and configuration
// messages, the module class, timer expiries, and the hardware programs' MSG_CE_HAL_COMMON and
// MSG_CE_HW_COMMON reports. Input: messages in the harnesses' frame form
// (tests/fuzz/fuzz_support.h).
//
// No process is forked: a controller's control process is a pid no process has, and only the
// programs the harness names as its children count as such; no signal is sent (the harness takes
// the calls), and a signal to a process group or to every process is a fault. hal_ctrl starts from
// the same ready state for every input: the configuration of the start, its instances,
// registrations and controller records made anew.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/spawn.h"
#include "fuzz/fuzz_support.h"
#include "hal/board/hw_board.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_inst.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"

namespace {

// Above the kernel's largest pid: no process has them.
constexpr pid_t FAKE_CTRL = 0x3FFFFFF0;
constexpr pid_t FAKE_PROGRAM = 0x3FFFFFF1;

}  // namespace

// Linked in place of the real calls (-Wl,--wrap): the control process is never forked; the fake
// program is the fake control process's child; signals are taken here.
extern "C" int32_t __wrap__Z27spawn_ctrl_proc_with_execvpPFvP10SPAWN_TYPEES0_(void (*)(SPAWN_TYPE *), SPAWN_TYPE *) {
  return FAKE_CTRL;
}
extern "C" bool __wrap__Z19process_is_child_ofii(pid_t pid, pid_t parent) {
  return pid == FAKE_PROGRAM && parent == FAKE_CTRL;
}
extern "C" int __wrap_kill(pid_t pid, int) {
  if (pid <= 0) abort();  // a process group, or every process
  errno = ESRCH;
  return -1;
}

namespace {

// Kept across the messages, as the process main keeps it.
HAL_CTX_TYPE g_ctx;

void handle(LX_MSG_TYPE *m) {
  hal_handle_message(g_ctx, m);
  // What hal_ctrl sent itself, a bounded number of rounds.
  for (int n = 0; n < 32; ++n) {
    LX_MSG_TYPE *own = nullptr;
    if (rcv_msg_extended(IPC_HAL_CTRL, &own, nullptr, 0) != 0 || own == nullptr) break;
    hal_handle_message(g_ctx, own);
  }
}

LX_MSG_TYPE *config_msg(uint16_t type, uint16_t body) {
  LX_MSG_TYPE *m = create_msg(type, body);
  m->tCtrl.bMsgTypeId = HAL_CLASS_CONFIG;
  m->tCtrl.eSender = IPC_PL_CTRL;
  return m;
}

// A fresh ready state: the controllers' private states stopped, the instances freed, the records
// built anew from the configuration, no registration.
void ready_state() {
  for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) {
    HW_CTRL_TYPE *r = hw_board_record(i);
    if (r->pvHwSpecificMem != nullptr && r->tFuncs.fpStop != nullptr) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
  }
  hal_inst_exit();
  update_xmd_available_flags(ptHalAllConf);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hal_stat_init();
  for (unsigned i = 0; i < HAL_NOF_ACCESS; ++i) {
    pa1tHalAccess[i].bAccess = HAL_ACCESS_NONE;
    pa1tHalAccess[i].wPlatform = HAL_PLATFORM_DEFAULT;
  }
  hal_goto(HAL_STATE_READY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ALL_CONF_TYPE *started = nullptr;  // the configuration after the start
  if (started == nullptr) {
    const std::string r = fuzz_sandbox("hal_messages");
    mkdir((r + "/tmp").c_str(), 0700);
    fuzz_become(IPC_HAL_CTRL, {IPC_TIMER, IPC_PL_CTRL, IPC_TRACE_CTRL, IPC_DRV_COMM, IPC_TEST_CTRL, IPC_MAIN_CTRL,
                               IPC_EVENT, IPC_IF_CTRL, IPC_BRIDGE});
    // hal_ctrl's own crash report would replace the sanitizers' and libFuzzer's.
    struct sigaction segv {};
    sigaction(SIGSEGV, nullptr, &segv);
    hal_process_start();
    sigaction(SIGSEGV, &segv, nullptr);
    // Inputs fail controllers by the thousand: the device's second before each report is left out.
    hal_set_system_error_wait_us(0);
    // The device record and the first full configuration, as pl_ctrl passes them on.
    handle(config_msg(MSG_CC_DEVICE_CONFIG, 170));
    handle(config_msg(MSG_CC_FULL_CONFIGURATION_SENT, 1));
    fuzz_drain(nullptr);
    started = static_cast<ALL_CONF_TYPE *>(malloc(sizeof(ALL_CONF_TYPE)));
    memcpy(static_cast<void *>(started), ptHalAllConf, sizeof(ALL_CONF_TYPE));
  }
  memcpy(static_cast<void *>(ptHalAllConf), started, sizeof(ALL_CONF_TYPE));
  ready_state();
  fuzz_each_message(data, size, handle);
  fuzz_drain(nullptr);
  fuzz_rehold();
  return 0;
}
