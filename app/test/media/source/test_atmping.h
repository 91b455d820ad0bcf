// The ATM OAM ping test (test type 5): OAM loopback cells on one virtual connection of the line,
// sent and received by atm_oam_ping; every cell and the result go to the menu.
#pragma once

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tAtmPingProgram;

// Creates the ping machine of the context's instance.
void reg_atmping_state_machine(TEST_CTX_TYPE &ctx);
// The end record from the end cause of the current end indication.
void evaluate_atmping_error(TEST_CTX_TYPE &ctx);
