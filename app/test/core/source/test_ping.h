// The ping test (test type 2).
#pragma once

#include "test/core/source/test_ctrl.h"

// Creates the ping machine of the current instance.
void reg_ping_state_machine();
