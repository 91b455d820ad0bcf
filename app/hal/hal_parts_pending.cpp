// PENDING HAL PARTS: the
// interface statistics and the medium controllers are not in this build yet. Until each arrives,
// this file holds its entry points: messages meant for it are logged and dropped, and a
// controller's operation table stays as hw_init presets it (every caller skips an empty slot).
// Each part removes its definitions from here when it brings its own.
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"

// ---- interface statistics ----
void hal_stat_init() {}
void hal_stat_msg_eval(LX_MSG_TYPE **msg) {
  HAL_LOG("no interface statistics in this build: wMsgType<%d> dropped", msg_type(*msg));
  release_msg(msg);
}

// ---- medium controllers ----
void fpga_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_media_converter_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_intern_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void wlan_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void usb_eth_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void gpon_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void usb_mobile_radio_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void opm_usb_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void opm_sfp_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void ravell_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void sdriver_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
