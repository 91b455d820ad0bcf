/*
 * Holds the table of controllers this board binds to no record, finds a row by name, and fills a
 * controller record from a row. A caller first looks a row up with hw_unbound_controller, then
 * passes it to hw_unbound_record together with the queue the record is to serve.
 */
#include "hal/board/hw_unbound.h"

#include <cstdio>
#include <cstring>

#include "common_lib/line_types.h"
#include "hal/board/hw_board.h"
#include "hal/process/hal_parts.h"

// The table is kept in name order of nothing: lookups scan it linearly. Rows with no line request
// use 0 and MAX_PL_TYPE together.
const HW_UNBOUND_CONTROLLER_TYPE HW_UNBOUND_CONTROLLERS[HW_NOF_UNBOUND_CONTROLLERS] = {
    {"bluetooth", bluetooth_hw_func_init, "bluetooth_ctrl", MSG_CE_PL_BLUETOOTH_REQ, PL_BLUETOOTH_USB},
    {"opm_major_mvl", opm_major_mvl_hw_func_init, "opm_ctrl", MSG_CE_PL_OPM_REQ, PL_OPM},
    {"xdsl_major_mvl", xdsl_major_mvl_hw_func_init, "xdsl_ctrl", MSG_CE_PL_XDSL_REQ, PL_XDSL},
    {"shdsl_major_mvl", shdsl_major_mvl_hw_func_init, "soc4e_shdsl_ctrl", MSG_CE_PL_XDSL_REQ, PL_SHDSL},
    {"xdsl_dummy", xdsl_dummy_hw_func_init, nullptr, MSG_CE_PL_XDSL_REQ, PL_XDSL},
    {"intern_eth", intern_eth_hw_func_init, nullptr, MSG_CE_PL_ETH_REQ, PL_INTERN_ETH},
    {"eth_com", eth_com_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"eth_cpu", eth_cpu_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"tg_loop", tg_loop_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"ppacmd", ppacmd_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"if_stat_only", if_stat_only_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"stats_major", stats_major_hw_func_init, nullptr, 0, MAX_PL_TYPE},
    {"eth_major_mvl", eth_major_mvl_hw_func_init, nullptr, MSG_CE_PL_ETH_REQ, PL_ETH2},
    {"eth_sfp_major_mvl", eth_sfp_major_mvl_hw_func_init, "marv_eth_ctrl", MSG_CE_PL_ETH_REQ, PL_ETH_SFP3},
    {"eth_sfp_minor_mvl", eth_sfp_minor_mvl_hw_func_init, nullptr, MSG_CE_PL_ETH_REQ, PL_ETH_SFP3},
    {"gpon_sfp_major_mvl", gpon_sfp_major_mvl_hw_func_init, "gpon_sfp_telnet_ctrl", MSG_CE_PL_GPON_REQ, PL_GPON_SFP1},
    {"ghn_sfp_major_mvl", ghn_sfp_major_mvl_hw_func_init, "gpon_sfp_telnet_ctrl", MSG_CE_PL_GHN_REQ, PL_GHN_SFP1},
    {"equipment_sfp_minor_mvl", equipment_sfp_minor_mvl_hw_func_init, nullptr, MSG_CE_PL_GPON_REQ, PL_GPON_SFP1},
    {"opcb_xpon_major_mvl", opcb_xpon_major_mvl_hw_func_init, "gpon_sfp_telnet_ctrl", MSG_CE_PL_GPON_REQ,
     PL_XGSPON_SFP1},
};

// Returns the first row whose name matches exactly, or nullptr. The pointer refers to the static
// table, so it stays valid for the whole program; name must not be null because strcmp reads it.
const HW_UNBOUND_CONTROLLER_TYPE *hw_unbound_controller(const char *name) {
  for (const HW_UNBOUND_CONTROLLER_TYPE &c : HW_UNBOUND_CONTROLLERS) {
    if (strcmp(c.pcName, name) == 0) return &c;
  }
  return nullptr;
}

void hw_unbound_record(HW_CTRL_TYPE *r, const HW_UNBOUND_CONTROLLER_TYPE &c, uint32_t eIpcId) {
  // The presets go first, so every field set below overrides the board's default.
  hw_board_preset(r, c.pcName);
  if (c.pcProgram != nullptr) {
    // snprintf cuts a program name longer than SPAWN_ARG_SIZE minus one and always ends the slot
    // with a terminator.
    snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", c.pcProgram);
  } else {
    // Without a program the worker is the HAL driver procedure with nothing to insert or remove, as
    // for the board's intern controller: it runs until the controller's term ends it.
    r->tSpawn.fpFunc = hal_drv_proc;
    snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", c.pcName);
    snprintf(r->tSpawn.a1cArgs[1], SPAWN_ARG_SIZE, "true");
    snprintf(r->tSpawn.a1cArgs[2], SPAWN_ARG_SIZE, "true");
  }
  r->eIpcId = eIpcId;
  r->fpFuncInit = c.fpFuncInit;
  // The operation table is filled in place on the record, from the same initializer that was just
  // stored in fpFuncInit.
  c.fpFuncInit(&r->tFuncs);
}
