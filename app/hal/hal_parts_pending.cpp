// PENDING HAL PARTS: the HAL instances with their controller start and stop, the HAL bridge, the
// interface statistics and the medium controllers are not in this build yet. Until each arrives,
// this file holds its entry points: messages meant for it are logged and dropped, and a
// controller's operation table stays as hw_init presets it (every caller skips an empty slot).
// Each part removes its definitions from here when it brings its own.
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"

// ---- HAL instances ----
void hal_inst_exec_state(LX_MSG_TYPE **msg, uint32_t kind, uint8_t number, uint8_t) {
  HAL_LOG("no HAL instances in this build: wMsgType<%d> for eInstTypeId<%d> bInstId<%d> dropped",
          *msg != nullptr ? msg_type(*msg) : -1, static_cast<int>(kind), number);
  release_msg(msg);
}
HW_CTRL_TYPE *hal_inst_get_hw_ctrl(uint32_t kind, uint8_t number) {
  HAL_LOG("no active instance for eInstTypeId<%d> bInstId<%d>", static_cast<int>(kind), number);
  return nullptr;
}
void hal_inst_exit() {}
uint32_t hal_inst_type_of(const HAL_INST_TYPE *) { return 255; }
uint8_t hal_inst_id_of(const HAL_INST_TYPE *) { return 255; }
void hal_drv_proc() { HAL_LOG("no driver procedure in this build"); }

// ---- HAL bridge ----
void hal_bridge_init() {}
void hal_bridge_msg_eval(LX_MSG_TYPE **msg) {
  HAL_LOG("no HAL bridge in this build: wMsgType<%d> dropped", msg_type(*msg));
  release_msg(msg);
}

// ---- medium controllers ----
void xdsl_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_qt7319_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void fpga_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void switch_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_media_converter_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_intern_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void intern_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void gpon_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_cpu_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
