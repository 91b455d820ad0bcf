// The SHDSL line controller (record tShdsl, program soc4e_shdsl_ctrl for the SOC4E chip).
//
// pl_ctrl opens and closes the SHDSL line with the same request as the xDSL line; the controller
// runs the record's action lists, fills the SHDSL parameters of the open request from the selected
// access profile and holds the program's indications until the follow-up lists are done. The
// interface side reaches the program through it, and if_ctrl asks it for the SHDSL sublayer in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/framework/hw_tag_log.h"
#include "hal/include/pl_line_msgs.h"
#include "kerdosem/source/messages.h"

// Indication types the controller tells apart (MSG_CE_PL_XDSL_IND byte 15): the line protocol's
// open (72) and closed (71), and the line-down report (82), whose byte 17 gives the sublayer in use.

// The SHDSL parameter area of the open request: message bytes 94 to 131.
inline constexpr uint16_t SHDSL_PARAMS_FROM = 94;
inline constexpr uint16_t SHDSL_PARAMS_TO = 131;
// Access-profile byte with the SHDSL transport (0 ATM, 1 EFM, 5 automatic): the first sublayer.
inline constexpr unsigned SHDSL_PROFILE_TRANSPORT = 2;

enum SHDSL_STATE_TYPE : uint32_t {
  SHDSL_STATE_IDLE = 0,
  SHDSL_STATE_OPENING = 1,
  SHDSL_STATE_OPENED = 2,
  SHDSL_STATE_RECONNECT = 3,
  SHDSL_STATE_CLOSING = 4,
  SHDSL_STATE_CLOSED = 5,
};
inline constexpr uint32_t SHDSL_NOF_STATES = 6;

struct SHDSL_HW_MEM_TYPE {
  HW_LINE_MEM_TYPE tLine;  // first: the machine, the kept open, close and reconnect messages, the line
  uint32_t eSublayer;      // SHDSL sublayer in use, 0 to 5
};
static_assert(offsetof(SHDSL_HW_MEM_TYPE, tLine) == 0);

void shdsl_soc4e_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
// The major stack of an MVL pair on the SHDSL line, bound to no record on this board.
void shdsl_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);

// Clears the parameter area of the open request in msg and fills it from the access-profile record
// r (290 bytes) for the sublayer.
void shdsl_fill_parameters(uint8_t *msg, const uint8_t *r, uint32_t eSublayer);

#define SHDSL_LOG(...) hw_tag_log(LOG_RED "HW_SHDSL %4d %s:" LOG_COL(45), __LINE__, __func__, __VA_ARGS__)
