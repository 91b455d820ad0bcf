// The parts of hal_ctrl that its main loop hands messages to: the HAL instances with their
// controller start and stop, the HAL bridge and the interface statistics; and the medium
// controllers' operation-table initialisers that the board table applies.
#pragma once

#include <cstdint>

#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"

// ---- HAL instances (one per physical line, test environment, start-up step) ----
// Finds or creates the instance of that kind and number and runs its state on *msg; *msg keeps what
// the handler left (NULL when it kept, forwarded or released the message).
void hal_inst_exec_state(LX_MSG_TYPE **msg, uint32_t eInstTypeId, uint8_t bInstId, uint8_t bSubId);
// The current controller of an existing line (0), test (3) or module (15) instance, or NULL.
HW_CTRL_TYPE *hal_inst_get_hw_ctrl(uint32_t eInstTypeId, uint8_t bInstId);
// Frees every instance (controllers are left to hw_killall).
void hal_inst_exit();
// A controller's observer list holds HAL_INST_TYPE pointers; the kind and number of one.
struct HAL_INST_TYPE;
uint32_t hal_inst_type_of(const HAL_INST_TYPE *ptInst);
uint8_t hal_inst_id_of(const HAL_INST_TYPE *ptInst);
// The worker of the driver controllers: inserts a kernel driver, reports ready, removes it on SIGTERM.
void hal_drv_proc();

// ---- HAL bridge (class 8) ----
void hal_bridge_init();
void hal_bridge_msg_eval(LX_MSG_TYPE **msg);

// ---- interface statistics (class 6 and the statistics timer) ----
void hal_stat_init();
void hal_stat_msg_eval(LX_MSG_TYPE **msg);

// ---- operation tables of the medium controllers ----
void xdsl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_qt7319_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void fpga_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void switch_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_media_converter_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_intern_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void wlan_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void usb_eth_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void intern_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void gpon_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void usb_mobile_radio_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void opm_usb_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void opm_sfp_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void ravell_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_cpu_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void sdriver_hw_func_init(HW_CTRL_FUNCS_TYPE *f);

// The controllers this board binds to no record (board/hw_unbound.h lists them).
void bluetooth_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void opm_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void xdsl_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void shdsl_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_sfp_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_sfp_minor_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void gpon_sfp_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void ghn_sfp_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void equipment_sfp_minor_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void opcb_xpon_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void xdsl_dummy_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void intern_eth_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_com_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void eth_cpu_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void tg_loop_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void ppacmd_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void if_stat_only_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
void stats_major_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
