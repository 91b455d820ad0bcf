// The records of the board table by their place in it.
#pragma once

#include "hal/hw_ctrl.h"

enum HW_BOARD_RECORD_ID : unsigned {
  HW_XDSL,
  HW_SHDSL,
  HW_ETH0,
  HW_FPGA,
  HW_ETH_SW,
  HW_ETH2,
  HW_SFP1,
  HW_SFP2,
  HW_INT_PHY0,
  HW_INT_PHY2,
  HW_SHDSL_MARV_PHY,
  HW_WLAN,
  HW_USB_ETH,
  HW_TELNET,
  HW_GPON1,
  HW_GPON2,
  HW_GPON_SFP1,
  HW_GPON_SFP2,
  HW_XGSPON1,
  HW_XGSPON_SFP1,
  HW_USB_MOBILE_RADIO,
  HW_OPM_USB,
  HW_OPM_SFP1,
  HW_OPM_SFP2,
  HW_RAVELL,
  HW_OFF_SFP1,
  HW_OFF_SFP2,
  HW_ETH_CPU_LOOP,
  HW_SDRV,
  HW_MARV_DRV,
};
static_assert(HW_MARV_DRV + 1 == HW_NOF_BOARD_RECORDS);

HW_CTRL_TYPE *hw_board(HW_BOARD_RECORD_ID id);

// A record as every build of the board starts it: what an earlier build left is freed, then the
// name and the presets (no options, no program, no queue, switch port none, "if_no_name", the
// default term, an empty observer list).
void hw_board_preset(HW_CTRL_TYPE *ptHwCtrl, const char *pcName);
