// The optical power meter test (type 70, with opm_ctrl) and the OFF optical SFP test (type 31, with
// off_ctrl): each starts the measurement of the control program that serves its line, passes the
// program's measurements to the menu, stops it on request and ends when the program confirms.
#pragma once

#include "test/core/source/test_ctrl.h"

void reg_opm_test_state_machine(TEST_CTX_TYPE &ctx);
void reg_off_test_state_machine(TEST_CTX_TYPE &ctx);
