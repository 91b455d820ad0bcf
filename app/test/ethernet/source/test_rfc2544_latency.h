// The latency sub-test of the RFC 2544 tests: for each frame size of the profile a configured
// number of trials at one rate (the maximum rate, a rate of the frame size, or a share of the
// throughput the throughput sub-test found), one latency value a trial from the packet generator's
// reports, the largest of them as the frame size's result against an expected latency. Records 66
// (trial progress), 67 (trial result), 68 (frame-size result) and 69 (end) go to the menu.
#pragma once

#include <cstdint>

#include "test/ethernet/source/rfc2544_records.h"

enum RFC2544_L_STATE_TYPE : uint32_t {
  RFC2544_L_STATE_IDLE = 0,
  RFC2544_L_STATE_STARTING = 1,
  RFC2544_L_STATE_RUNNING = 2,
  RFC2544_L_STATE_TRAILING = 3,
};
inline constexpr uint32_t RFC2544_L_NOF_STATES = 4;

inline constexpr uint8_t RFC2544_RECORD_L_PROGRESS = 66, RFC2544_RECORD_L_TRIAL = 67, RFC2544_RECORD_L_FRAME = 68,
                         RFC2544_RECORD_L_END = 69;
inline constexpr uint16_t RFC2544_L_RECORD_DATA = 39;  // every record: 40 body bytes with its id
inline constexpr uint32_t RFC2544_L_NO_LATENCY = 0xFFFFFFFEu;
inline constexpr uint32_t RFC2544_L_NO_EXPECTED = 0xFFFFFFFDu;

// Registers the sub-test on the record (its machine into data->ptSubSm). While another record's
// latency sub-test runs, nothing is registered (logged).
void reg_rfc2544_latency_state_machine(RFC2544_DATA_TYPE *data);

// A trial's latency value from the report's (in thousandths, rounded), or none when no new frame
// came back since the last value.
uint32_t rfc2544_l_latency_value(uint32_t report_latency, uint32_t rx_frames, uint32_t *rx_at_last_value);
