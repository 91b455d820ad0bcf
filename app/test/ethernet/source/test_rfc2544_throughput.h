// The throughput sub-test of the RFC 2544 tests: for each frame size of the profile the highest rate
// at which every frame comes back, found by trials of the packet generator and the rate search of
// rfc2544_tp_search.h. A main machine registers it on its test record, runs its state 0 once and
// feeds it the instance's messages until it is back in state 0. Records 62 (trial progress), 63
// (trial result), 64 (frame-size result) and 65 (end) go to the menu.
#pragma once

#include <cstdint>

#include "test/ethernet/source/rfc2544_records.h"

struct TEST_CTX_TYPE;

enum RFC2544_TP_STATE_TYPE : uint32_t {
  RFC2544_TP_STATE_IDLE = 0,
  RFC2544_TP_STATE_STARTING = 1,
  RFC2544_TP_STATE_RUNNING = 2,
  RFC2544_TP_STATE_TRAILING = 3,
};
inline constexpr uint32_t RFC2544_TP_NOF_STATES = 4;

inline constexpr uint8_t RFC2544_RECORD_TP_PROGRESS = 62, RFC2544_RECORD_TP_TRIAL = 63,
                         RFC2544_RECORD_TP_FRAME = 64, RFC2544_RECORD_TP_END = 65;
inline constexpr uint16_t RFC2544_TP_RECORD_DATA = 62;  // every record: 63 body bytes with its id

// Frame-size status (byte 76 of records 63 and 64).
inline constexpr uint8_t RFC2544_STATUS_NO_EXPECTED = 0, RFC2544_STATUS_FAILED = 1, RFC2544_STATUS_PASSED = 2,
                         RFC2544_STATUS_NOT_TESTED = 3, RFC2544_STATUS_BELOW_EXPECTED = 4,
                         RFC2544_STATUS_ALLOWANCE = 5;

// Registers the sub-test on the record (its machine into data->ptSubSm). While another record's
// throughput sub-test runs, nothing is registered (logged).
void reg_rfc2544_throughput_state_machine(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data);

// The rate step the sub-test would search a profile with on a link-rate selector (from the first
// enabled frame size's maximum rate); 0 when the search could never end.
uint64_t rfc2544_tp_first_step(TEST_CTX_TYPE &ctx, const RFC2544_PROFILE_COPY_TYPE &profile, uint32_t selector);

// Frames per second in thousandths at a line rate: (rate x 1000 + bits / 2) / bits with
// bits = (frame size + 20) x 8; 0 for a frame size of 0.
uint32_t rfc2544_tp_max_fps_milli(uint64_t rate, uint16_t frame_size_with_tags);
