// hal_ctrl: the process (row 14) that owns the hardware of the device.
//
// Everything reaches it as messages on its queue: line requests and indications between pl_ctrl and
// the controllers' outside programs, test-environment requests from test_ctrl, statistics
// registrations, bridge requests, the module-power confirmation and system-control messages from
// the menu, and the configuration, for which hal_ctrl is the last holder of the chain and therefore
// the one that acknowledges it to the menu.
//
// The message being handled and what the dispatch and the handlers read from it travel in a
// context (HAL_CTX_TYPE) that the process main keeps across messages and rebuilds for every
// received message before any handler runs; a handler that keeps or forwards the buffer sets its
// ptMsg to NULL, otherwise the loop releases it.
#pragma once

#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/configuration/source/conf_types.h"
#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"

// ---- message context ----
struct HAL_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;  // the message in hand
  uint16_t wMsgType = 0;
  uint32_t eInstTypeId = 0;  // header byte 4 after receive; handlers overwrite it with the kind they select
  uint8_t bInstId = 0;       // the instance a handler selected
  uint32_t eEvent = 0;
  uint8_t bSubId = 0;
};

// Rebuilds the context from its ptMsg.
void hal_set_msg_context(HAL_CTX_TYPE &ctx);

// ---- process state ----
enum HAL_STATE_TYPE : uint32_t {
  HAL_STATE_EARLY_STARTUP = 0,
  HAL_STATE_STARTUP = 1,
  HAL_STATE_CONFIGURE = 2,
  HAL_STATE_CONFIGURED = 3,
  HAL_STATE_READY = 4,
};
inline constexpr uint32_t HAL_NOF_STATES = 5;

extern ALL_CONF_TYPE *const ptHalAllConf;
extern HAL_HW_DEP_METHODS_TYPE *const ptHalHwDepMethods;
extern HAL_HW_FUNCS_TYPE *const ptHwFuncs;

// Access and platform each physical line was opened with; index = LX_PL_TYPE 0..37.
struct HAL_ACCESS_TYPE {
  uint8_t bAccess;
  be16 wPlatform;
};
static_assert(sizeof(HAL_ACCESS_TYPE) == 3);
inline constexpr unsigned HAL_NOF_ACCESS = 38;
inline constexpr uint8_t HAL_ACCESS_NONE = 21;
inline constexpr uint16_t HAL_PLATFORM_DEFAULT = 16;
extern HAL_ACCESS_TYPE *const pa1tHalAccess;

// The current HAL state (for the owner's own tests and logs).
uint32_t hal_state();

// The process main of row 14; never returns: hal_process_start, then hal_process_next for ever.
void hal_msg_eval();
// What the process sets up before it receives: signals, bridge, state machine, dependency getters,
// the start-up state and the access table.
void hal_process_start();
// Waits for the next message (or SIGTERM, which ends the process) and handles it.
void hal_process_next(HAL_CTX_TYPE &ctx);
// One received message (a whole 2107-byte buffer) handled in the context and released.
void hal_handle_message(HAL_CTX_TYPE &ctx, LX_MSG_TYPE *m);

// Runs the pre-dispatch and the state machine on the current context (also for a message the
// process turned into another one itself).
void hal_dispatch(HAL_CTX_TYPE &ctx);

// Hands the MSG_CE_HW_COMMON in *msg (the message in hand) to the controller named by its receiver
// word.
void hal_msg_eval_ce_hw_common(LX_MSG_TYPE **msg);

// ---- message classes (header byte 4) ----
inline constexpr uint8_t HAL_CLASS_PL = 0;
inline constexpr uint8_t HAL_CLASS_TEST = 3;
inline constexpr uint8_t HAL_CLASS_CONTROL = 4;
inline constexpr uint8_t HAL_CLASS_CONFIG = 5;
inline constexpr uint8_t HAL_CLASS_STATISTIC = 6;
inline constexpr uint8_t HAL_CLASS_BRIDGE = 8;
inline constexpr uint8_t HAL_CLASS_STARTUP = 12;
inline constexpr uint8_t HAL_CLASS_SYS_CTRL = 13;
inline constexpr uint8_t HAL_CLASS_MODUL = 15;
inline constexpr uint8_t HAL_CLASS_INTERN = 16;

// ---- log lines ----
// Red, "HAL %4d %-25s:" with the line and the function, the text at column 100.
void hal_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define HAL_LOG(...) hal_log(__LINE__, __func__, __VA_ARGS__)
