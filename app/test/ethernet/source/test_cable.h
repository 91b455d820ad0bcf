// The copper cable test (test type 51): the hardware controller of the test's port measures the
// four pairs of the cable; the reported propagation delays become pair lengths by the velocity
// factor of the configured wire type and go to the menu as record 51 (record 52 in mode 2).
#pragma once

#include <cstdint>

#include "test/core/source/test_ctrl.h"

void reg_cable_state_machine();

// The length marker of a pair that has no valid delay, or whose length does not fit below the
// markers.
inline constexpr uint16_t CABLE_LENGTH_INVALID = 0xFFFB;
inline constexpr uint8_t CABLE_NOF_PAIRS = 4;
// The controller's report (MSG_CE_TEST_COMMON event 118) from message byte 17, as far as the test
// reads it in modes 0 and 1 (pairs) and in mode 2 (64 bytes).
inline constexpr uint16_t CABLE_REPORT_PAIRS_BODY = 2 + 3 + 10 * CABLE_NOF_PAIRS;
inline constexpr uint16_t CABLE_REPORT_MODE2_BODY = 2 + 64;
inline constexpr uint16_t CABLE_RECORD_51_SIZE = 43, CABLE_RECORD_52_SIZE = 64;

// The length of a pair from its delay and the wire type's velocity factor: 0 for delay 0,
// CABLE_LENGTH_INVALID when it would not fit below the markers.
uint16_t cable_pair_length(uint16_t velocity, uint32_t delay);
// Record 51's data (after the record id) from a report's bytes 17..59, the lengths computed in
// place (report: message bytes from 17; velocity: the wire type's).
void cable_record_51(uint8_t *report, uint16_t velocity, uint8_t out[CABLE_RECORD_51_SIZE]);
// Record 52's data from a mode-2 report's bytes 17..80.
void cable_record_52(const uint8_t *report, uint8_t out[CABLE_RECORD_52_SIZE]);
