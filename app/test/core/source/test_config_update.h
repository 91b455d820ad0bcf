// The configuration update test (test types 39 and 91): one configuration file of the update server
// into the configuration reader's folder.
#pragma once

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tConfigUpdateProgram;

// Creates the configuration update machine of the context's instance.
void reg_config_update_state_machine(TEST_CTX_TYPE &ctx);
