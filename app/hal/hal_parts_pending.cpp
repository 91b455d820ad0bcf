// PENDING HAL PARTS: the medium controllers below are not in this build yet. Until each arrives,
// this file holds its entry points: a controller's operation table stays as hw_init presets it
// (every caller skips an empty slot).
// Each part removes its definitions from here when it brings its own.
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"

// ---- medium controllers ----
void fpga_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_media_converter_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void eth_intern_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
void gpon_hw_func_init(HW_CTRL_FUNCS_TYPE *) {}
