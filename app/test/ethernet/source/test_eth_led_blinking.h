// The port LED blinking test (test type 53): the hardware controller of the test's port blinks the
// port's LEDs; its reports go to the menu as record 75 until the test is stopped.
#pragma once

#include "test/core/source/test_ctrl.h"

void reg_eth_led_blinking_state_machine();
