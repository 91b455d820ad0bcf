// The controllers this board binds to no record. Each is a controller like the board's (an
// operation-table initializer, most of them rows of the open/close machine) and is reachable by a
// record: hw_unbound_record makes one the way the board makes its own, for a queue of the caller's
// choice, so that another board (or a test) puts the controller on its hardware with one row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/hw_ctrl.h"

struct HW_UNBOUND_CONTROLLER_TYPE {
  const char *pcName;               // the controller, also the name of its record
  HW_CTRL_FUNC_INIT_FN fpFuncInit;  // its operation table
  const char *pcProgram;            // the outside program that serves it, NULL: none
  uint16_t wReqId;                  // the line request it takes, 0: none (a relay, a source)
  uint8_t bLine;                    // the line it serves (LX_PL_TYPE), 38 none
};

inline constexpr size_t HW_NOF_UNBOUND_CONTROLLERS = 19;
extern const HW_UNBOUND_CONTROLLER_TYPE HW_UNBOUND_CONTROLLERS[HW_NOF_UNBOUND_CONTROLLERS];

// The row of a name, NULL when none.
const HW_UNBOUND_CONTROLLER_TYPE *hw_unbound_controller(const char *pcName);

// Builds a record for the controller on a queue: the board's presets, the program in argument slot
// 0 (without a program the HAL driver procedure with nothing to insert or remove), the queue, the
// operation table; no action steps, not routed (the caller enters it with
// hw_common_hwctrl_route_add where it is to be reached).
void hw_unbound_record(HW_CTRL_TYPE *ptHwCtrl, const HW_UNBOUND_CONTROLLER_TYPE &tController, uint32_t eIpcId);
