// The configuration update test (test types 39 and 91): one configuration file of the update server
// into the configuration reader's folder.
#pragma once

#include "test/core/source/test_ctrl.h"

// Creates the configuration update machine of the context's instance.
void reg_config_update_state_machine(TEST_CTX_TYPE &ctx);
