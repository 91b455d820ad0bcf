// PENDING HAL PARTS: the HAL bridge, the
// interface statistics and the medium controllers are not in this build yet. Until each arrives,
// this file holds its entry points: messages meant for it are logged and dropped, and a
// controller's operation table stays as hw_init presets it (every caller skips an empty slot).
// Each part removes its definitions from here when it brings its own.
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"

// ---- HAL bridge ----
void hal_bridge_init() {}
void hal_bridge_msg_eval(LX_MSG_TYPE **msg) {
  HAL_LOG("no HAL bridge in this build: wMsgType<%d> dropped", msg_type(*msg));
  release_msg(msg);
}

// ---- interface statistics ----
void hal_stat_init() {}
void hal_stat_msg_eval(LX_MSG_TYPE **msg) {
  HAL_LOG("no interface statistics in this build: wMsgType<%d> dropped", msg_type(*msg));
  release_msg(msg);
}

// ---- medium controllers ----
void xdsl_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void wlan_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void usb_eth_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void usb_mobile_radio_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void opm_usb_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void opm_sfp_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void ravell_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void sdriver_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
