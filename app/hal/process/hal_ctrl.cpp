// hal_ctrl's process main: start, receive loop, the pre-dispatch of the messages that are handled in
// every state, and the signals.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_ctrl_context.h"
#include "kerdosem/source/processes.h"

namespace {

// Storage behind the exported constant pointers ptHalAllConf, ptHalHwDepMethods, ptHwFuncs and
// pa1tHalAccess; g_access is the per-line access table that hal_process_start resets.
ALL_CONF_TYPE g_all_conf;
HAL_HW_DEP_METHODS_TYPE g_dep_methods;
HAL_HW_FUNCS_TYPE g_hw_funcs;
HAL_ACCESS_TYPE g_access[HAL_NOF_ACCESS];

// SIGTERM is noted here and handled by the loop.
int g_term_pipe[2] = {-1, -1};

constexpr int BACKTRACE_FRAMES = 100;
constexpr uint8_t EXPIRY_STAT_TIMER = 1;
// Expiries of this kind are dropped in hal_msg_eval_expiry.
constexpr uint8_t EXPIRY_IGNORED_TIMER = 2;
// hal_dispatch drops a message with this id without any action.
constexpr uint16_t MSG_RELEASED_WITHOUT_ACTION = 125;

// The bytes hal_ctrl itself reads from a message, by id: a shorter body is refused.
struct MinBody {
  uint16_t id;
  uint16_t body;
};
// Only listed ids are checked: a MSG_CE_HW_COMMON with an 8-byte body is dropped, while an
// unlisted id passes with any length.
constexpr MinBody MIN_BODIES[] = {
    {MSG_CE_HAL_COMMON, 5},  {MSG_CE_HW_COMMON, 9},   {MSG_EXPIRY, 3},        {MSG_CE_HAL_STARTUP_IND, 1},
    {MSG_CC_TEST_COMMON, 39}, {MSG_CC_HAL_TRANSFER, 5}, {MSG_MC_XMD_POWER_CONF, 5}, {MSG_CC_MODUL_COMMON, 4},
};

// Only writes one byte to the pipe, keeping errno, so the receive loop wakes and runs the shutdown
// outside the handler; with no pipe, nothing is written.
void on_sigterm(int) {
  const int saved = errno;
  if (g_term_pipe[1] >= 0) {
    const ssize_t w = write(g_term_pipe[1], "t", 1);
    (void)w;
  }
  errno = saved;
}

// Decimal text of n into out (async-signal-safe); returns the length.
size_t decimal(char *out, long n) {
  char rev[24];
  size_t k = 0;
  const bool neg = n < 0;
  unsigned long v = neg ? static_cast<unsigned long>(-n) : static_cast<unsigned long>(n);
  do {
    rev[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t i = 0;
  if (neg) out[i++] = '-';
  while (k > 0) out[i++] = rev[--k];
  return i;
}

void append(char *buf, size_t *at, const char *text) {
  const size_t n = strlen(text);
  memcpy(buf + *at, text, n);
  *at += n;
}

// Builds its text with append and decimal instead of printf. The fixed parts take 59 bytes, so two
// numbers fit in 128. It then restores the default action and raises the signal again, so the
// process ends by that same signal.
void hal_on_sigsegv(int sig) {
  void *frames[BACKTRACE_FRAMES];
  const int n = backtrace(frames, BACKTRACE_FRAMES);
  backtrace_symbols_fd(frames, n, STDOUT_FILENO);
  char text[128];
  size_t at = 0;
  append(text, &at, "HAL_CTRL:   Error in pid<");
  at += decimal(text + at, getpid());
  append(text, &at, ">: signal<");
  at += decimal(text + at, sig);
  append(text, &at, "> => segmentation fault\n");
  const ssize_t w = write(STDERR_FILENO, text, at);
  (void)w;
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
}

// The SIGTERM work, in the loop: instances, every controller's programs, the machine; then the end,
// which tells process 0.
[[noreturn]] void hal_on_sigterm() {
  hal_inst_exit();
  hw_killall();
  hal_free_state_machine();
  processes_end_child_on_sigterm();
}

void install_signals() {
  // backtrace loads its unwinder on first use; do that now, not inside the crash handler.
  void *frame[1];
  backtrace(frame, 1);
  signal(SIGSEGV, hal_on_sigsegv);
  // If this fails, g_term_pipe stays at -1. on_sigterm then writes nothing, and hal_process_next
  // waits without the pipe.
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    HAL_LOG("no pipe for SIGTERM: %s", strerror(errno));
  }
  signal(SIGTERM, on_sigterm);
}

bool body_too_short(const HAL_CTX_TYPE &ctx) {
  const uint16_t have = msg_body_length(ctx.ptMsg);
  for (const MinBody &m : MIN_BODIES) {
    if (m.id == ctx.wMsgType && have < m.body) {
      HAL_LOG("rcvd wMsgType<%d> with a body of %d bytes, %d needed: dropped", ctx.wMsgType, have, m.body);
      return true;
    }
  }
  return false;
}

// The sender word picks the controller. Only the first observer on its list gets the message,
// addressed by that instance's type and id.
void hal_msg_eval_ce_hal_common(HAL_CTX_TYPE &ctx) {
  const uint32_t sender = get_be32(&msg_bytes(ctx.ptMsg)[HW_MSG_SENDER]);
  HW_CTRL_TYPE *r = hw_get_hw_ctrl(sender);
  if (r == nullptr) {
    HAL_LOG("no hwctrl having eSender<%d>", static_cast<int>(sender));
    return;
  }
  if (adt_ddllist_liststate(&r->ptObserverList) != ADT_DDLLIST_LISTSTATE_HASELEMENTS) {
    HAL_LOG("no one cares about this message from eSender<%d>", static_cast<int>(sender));
    return;
  }
  adt_ddllist_first(&r->ptObserverList);
  const auto *first = static_cast<HAL_INST_TYPE *const *>(adt_ddllist_value(&r->ptObserverList));
  hal_inst_exec_state(&ctx.ptMsg, hal_inst_type_of(*first), hal_inst_id_of(*first), 0);
}

}  // namespace

// The receiver word picks the controller; a controller without fpMsgEval silently ignores the
// message.
void hal_msg_eval_ce_hw_common(LX_MSG_TYPE **msg) {
  const uint32_t receiver = get_be32(&msg_bytes(*msg)[HW_MSG_RECEIVER]);
  HW_CTRL_TYPE *r = hw_get_hw_ctrl(receiver);
  if (r == nullptr) {
    HAL_LOG("no hwctrl having eReceiver<%d>", static_cast<int>(receiver));
    return;
  }
  if (r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, msg);
}

namespace {

// Byte 15 is the timer kind; any other kind goes to the instance whose type is in byte 17 and id
// in byte 16.
void hal_msg_eval_expiry(HAL_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(ctx.ptMsg);
  switch (b[15]) {
    case EXPIRY_STAT_TIMER: hal_stat_msg_eval(&ctx.ptMsg); return;
    case EXPIRY_IGNORED_TIMER: return;
    default: hal_inst_exec_state(&ctx.ptMsg, b[17], b[16], 0); return;
  }
}

}  // namespace

ALL_CONF_TYPE *const ptHalAllConf = &g_all_conf;
HAL_HW_DEP_METHODS_TYPE *const ptHalHwDepMethods = &g_dep_methods;
HAL_HW_FUNCS_TYPE *const ptHwFuncs = &g_hw_funcs;
HAL_ACCESS_TYPE *const pa1tHalAccess = g_access;

// The selection fields are zeroed so that nothing a handler chose for the previous message carries
// over.
void hal_set_msg_context(HAL_CTX_TYPE &ctx) {
  ctx.wMsgType = msg_type(ctx.ptMsg);
  ctx.eInstTypeId = ctx.ptMsg->tCtrl.bMsgTypeId;
  ctx.bInstId = 0;
  ctx.eEvent = 0;
  ctx.bSubId = 0;
}

// Messages handled in every state return here. A bridge-class MSG_CE_HW_COMMON and every other id
// go on to the state machine.
void hal_dispatch(HAL_CTX_TYPE &ctx) {
  if (body_too_short(ctx)) return;
  switch (ctx.wMsgType) {
    case MSG_CE_HAL_COMMON: hal_msg_eval_ce_hal_common(ctx); return;
    case MSG_MC_FW_UPDATE_IND:
      // The firmware-update indication is relabelled as control class before it is forwarded to
      // the trace controller.
      ctx.ptMsg->tCtrl.bMsgTypeId = HAL_CLASS_CONTROL;
      hw_ctrl_send(IPC_TRACE_CTRL, &ctx.ptMsg);
      return;
    case MSG_RELEASED_WITHOUT_ACTION: return;
    case MSG_CE_OPCB_UPDATE_IND:
      if (ctx.ptMsg->tCtrl.bMsgTypeId == HAL_CLASS_PL) {
        hw_ctrl_send(IPC_PL_CTRL, &ctx.ptMsg);
      } else {
        HAL_LOG("unknown target < %d >", ctx.ptMsg->tCtrl.bMsgTypeId);
      }
      return;
    case MSG_EXPIRY: hal_msg_eval_expiry(ctx); return;
    case MSG_CE_HW_COMMON:
      if (ctx.ptMsg->tCtrl.bMsgTypeId != HAL_CLASS_BRIDGE) {
        hal_msg_eval_ce_hw_common(&ctx.ptMsg);
        return;
      }
      break;
    default: break;
  }
  hal_exec_state(ctx);
}

void hal_process_start() {
  install_signals();
  hal_bridge_init();
  hal_new_state_machine();
  hw_init_dep_methods(ptHalHwDepMethods);
  hal_start_state();
  // Every line starts with no access and the default platform.
  for (HAL_ACCESS_TYPE &a : g_access) {
    a.bAccess = HAL_ACCESS_NONE;
    a.wPlatform = HAL_PLATFORM_DEFAULT;
  }
}

// Waits without a timeout, also on the pipe's read end. A return of 0 without a message while the
// pipe exists is taken as SIGTERM, and hal_on_sigterm does not return.
void hal_process_next(HAL_CTX_TYPE &ctx) {
  const auto own = static_cast<uint8_t>(OwnProcessId);
  const int32_t fds[2] = {g_term_pipe[0], -1};
  LX_MSG_TYPE *m = nullptr;
  const int32_t r = rcv_msg_extended(own, &m, g_term_pipe[0] >= 0 ? fds : nullptr, -1);
  if (m == nullptr) {
    if (r == 0 && g_term_pipe[0] >= 0) hal_on_sigterm();
    return;
  }
  hal_handle_message(ctx, m);
}

void hal_handle_message(HAL_CTX_TYPE &ctx, LX_MSG_TYPE *m) {
  // What a short message does not carry reads as zero, never as an older message's bytes.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  ctx.ptMsg = m;
  hal_set_msg_context(ctx);
  hal_dispatch(ctx);
  // Releases whatever ptMsg still holds; a handler that kept or forwarded the buffer has set it to
  // nullptr.
  release_msg(&ctx.ptMsg);
}

// Start-up happens once, then the same context is reused for every message.
void hal_msg_eval() {
  hal_process_start();
  HAL_CTX_TYPE ctx;
  for (;;) hal_process_next(ctx);
}
