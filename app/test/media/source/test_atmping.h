// The ATM OAM ping test (test type 5): OAM loopback cells on one virtual connection of the line,
// sent and received by atm_oam_ping; every cell and the result go to the menu.
#pragma once

#include "test/core/source/test_ctrl.h"

// Creates the ping machine of the context's instance.
void reg_atmping_state_machine(TEST_CTX_TYPE &ctx);
// The end record from the end cause of the current end indication.
void evaluate_atmping_error(TEST_CTX_TYPE &ctx);
