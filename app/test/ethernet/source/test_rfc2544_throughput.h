// The throughput sub-test of the RFC 2544 tests: for each frame size of the profile the highest rate
// at which every frame comes back, found by trials of the packet generator and the rate search of
// rfc2544_tp_search.h. A main machine registers it on its test record, runs its state 0 once and
// feeds it the instance's messages until it is back in state 0. Records 62 (trial progress), 63
// (trial result), 64 (frame-size result) and 65 (end) go to the menu.
#pragma once

#include <cstddef>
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
// frame size's maximum rate), or why it has none: its search could then never end.
enum RFC2544_TP_STEP_FAULT_TYPE : uint8_t {
  RFC2544_TP_STEP_OK = 0,
  RFC2544_TP_STEP_ZERO,            // a step or share of 0, or a maximum rate of 0 (the link's, the frame size's)
  RFC2544_TP_STEP_UNKNOWN_SOURCE,  // the profile's maximum-rate source (byte 376) is unknown
  RFC2544_TP_STEP_UNKNOWN_TYPE,    // its maximum-rate setting (byte 377) has an unknown value type
};
struct RFC2544_TP_STEP_TYPE {
  uint64_t qwStep = 0;
  uint8_t bFault = RFC2544_TP_STEP_OK;
  uint8_t bValue = 0;              // the unknown source or value type
};
RFC2544_TP_STEP_TYPE rfc2544_tp_first_step(TEST_CTX_TYPE &ctx, const RFC2544_PROFILE_COPY_TYPE &profile,
                                           uint32_t selector);
// A step's fault as a log line names it: "rate step 0", "maximum-rate source 7 unknown", "maximum
// rate of unknown value type 5".
inline constexpr std::size_t RFC2544_TP_STEP_TEXT_SIZE = 48;
void rfc2544_tp_step_fault_text(const RFC2544_TP_STEP_TYPE &step, char (&out)[RFC2544_TP_STEP_TEXT_SIZE]);

// Frames per second in thousandths at a line rate: (rate x 1000 + bits / 2) / bits with
// bits = (frame size + 20) x 8; 0 for a frame size of 0.
uint32_t rfc2544_tp_max_fps_milli(uint64_t rate, uint16_t frame_size_with_tags);
