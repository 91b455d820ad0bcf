// The numbers of physical and virtual lines as the configuration and the messages carry them.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// Physical-line type: control byte 11 of every message and the index of a physical-line slot.
enum LX_PL_TYPE : uint8_t {
  PL_XDSL = 0,
  PL_SHDSL = 1,
  PL_ETH0 = 2,
  PL_ETH1 = 3,
  PL_ETH2 = 4,
  PL_ETH3 = 5,
  PL_ETH4 = 6,
  PL_WLAN = 7,
  PL_GPON_SFP1 = 8,
  PL_GPON_SFP2 = 9,
  PL_XGSPON_SFP1 = 10,
  PL_OPM_SFP1 = 11,
  PL_OPM_SFP2 = 12,
  PL_OFF_SFP1 = 13,
  PL_OFF_SFP2 = 14,
  PL_USB_ETH = 15,
  PL_USB_MOBILE_RADIO = 16,
  PL_OPM = 17,
  PL_RAVELL = 18,
  PL_INTERN_ETH = 19,
  PL_ETH5 = 20,
  PL_GPON_SFP3 = 21,
  PL_GHN_SFP1 = 22,
  PL_LAN_TEST = 23,
  PL_XGSPON = 24,
  PL_LAN4 = 25,
  PL_ETH_SFP3 = 26,
  PL_CU = 27,
  PL_E1 = 28,
  PL_WLAN_INT = 29,
  PL_TEL = 30,
  PL_OTDR = 31,
  PL_FMS = 32,
  PL_RPF = 33,
  PL_OPM_INT = 34,
  PL_CAL = 35,
  PL_BLUETOOTH = 36,
  PL_BLUETOOTH_USB = 37,
  MAX_PL_TYPE = 38,  // no physical line
};
static_assert(MAX_PL_TYPE == PL_TYPE_NONE);

// Virtual-line number and index of the virtual-line records: 0 to 19 the lines the menu
// configures, 20 to 50 the internal lines whose records the configuration fills itself.
using VL_ID_TYPE = uint8_t;
inline constexpr VL_ID_TYPE NOF_VIRTUAL_LINES = 51;
inline constexpr VL_ID_TYPE VL_ID_NONE = 51;
