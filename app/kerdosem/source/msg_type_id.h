// The class byte bMsgTypeId (header byte 4 of every message): by it main_ctrl routes the menu's
// messages, and the menu tells the subjects of the system's messages apart.
#pragma once

#include <cstdint>

enum MSG_TYPE_ID : uint8_t {
  PHYSIC_LINE_ID = 0,
  VIRTUAL_LINE_ID = 1,
  SERVICE_ID = 2,
  TEST_ID = 3,
  CONTROL_ID = 4,
  CONFIG_ID = 5,
  STATISTIC_CTRL_ID = 6,
  TRACE_CTRL_ID = 7,
  BRIDGE_CTRL_ID = 8,
  DEVICE_TEST_ID = 9,
  MP_CTRL_ID = 10,
  TR069_CTRL_ID = 11,
  HAL_STARTUP_ID = 12,
  SYS_CTRL_ID = 13,
  LAST_MSG_TYPE_ID = 18,
};
