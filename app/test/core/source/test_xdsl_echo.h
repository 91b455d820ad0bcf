// The device tests that pass a line program's own measurement to the menu as MSG_MC_DEVICE_TEST:
// the xDSL echo test (type 25, xdsl_ctrl with MSG_CE_DEVICE_TEST_COMMON) and the optical power
// meter device test (type 81, opm_ctrl with MSG_CE_TEST_COMMON).
#pragma once

#include "test/core/source/test_ctrl.h"

void reg_xdsl_echo_state_machine(TEST_CTX_TYPE &ctx);
void reg_opm_device_state_machine(TEST_CTX_TYPE &ctx);

// MSG_CE_DEVICE_TEST_COMMON between the xDSL echo test and xdsl_ctrl.
inline constexpr uint16_t XDSL_ECHO_BODY = 270;
// The records of the optical power meter device test carry their meaningful bytes only: the record
// id and 23 data bytes (the menu link takes no body above 282 bytes).
inline constexpr uint16_t OPM_DEVICE_RECORD_BODY = TEST_MC_DEVICE_TEST_BODY;
