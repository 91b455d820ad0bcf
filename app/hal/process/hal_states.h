// The HAL state machine of hal_ctrl: start-up, configuration and the routing of the ready state.
#pragma once

#include <cstdint>

struct HAL_CTX_TYPE;

void hal_new_state_machine();
void hal_free_state_machine();
// Chooses the first state by the board's start-up work (hw_init stages 0 and 1).
void hal_start_state();
void hal_exec_state(HAL_CTX_TYPE &ctx);
void hal_goto(uint32_t state);

// The configuration class: applies device records, lists, storage paths and the full configuration.
void hal_get_config(HAL_CTX_TYPE &ctx);
// The routing of the ready state and the system-control class.
void hal_route_ready(HAL_CTX_TYPE &ctx);
void hal_msg_eval_sys_ctrl(HAL_CTX_TYPE &ctx);

// Writes "/tmp/zelvo_static_config" from the device record of hal_ctrl's configuration copy.
void hal_write_static_config();
