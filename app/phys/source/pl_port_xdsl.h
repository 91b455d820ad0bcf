// The xDSL port of line 0: its open request and the choice of the sub-handler (ADSL, single VDSL
// line, bonded VDSL) that reads the modem's indications.
#pragma once

#include <cstdint>

enum PL_XDSL_SUB_ID : int8_t { PL_XDSL_SUB_NONE = -1, PL_XDSL_SUB_ADSL = 0, PL_XDSL_SUB_VDSL = 1, PL_XDSL_SUB_BOND = 2 };

// The sub-handler for an access now running (logged when none).
PL_XDSL_SUB_ID pl_xdsl_select_instance(uint8_t access);
// The access the port takes as running (set by the open and by every line-mode report).
uint8_t pl_xdsl_current_access();
