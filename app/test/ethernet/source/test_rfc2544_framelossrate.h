// The frame-loss-rate sub-test of the RFC 2544 tests: for each frame size of the profile, trials at
// falling rates from the frame size's maximum, a fixed step apart, until two trials in a row lose
// no frame; the first rate of that loss-free run is the frame size's result, judged against an
// expected value. Records 70 (trial progress), 71 (trial), 72 (frame size) and 73 (end) go to the
// menu.
#pragma once

#include <cstdint>

#include "test/ethernet/source/rfc2544_records.h"

enum RFC2544_FLR_STATE_TYPE : uint32_t {
  RFC2544_FLR_STATE_IDLE = 0,
  RFC2544_FLR_STATE_STARTING = 1,
  RFC2544_FLR_STATE_RUNNING = 2,
  RFC2544_FLR_STATE_TRAILING = 3,
};
inline constexpr uint32_t RFC2544_FLR_NOF_STATES = 4;

inline constexpr uint8_t RFC2544_RECORD_FLR_PROGRESS = 70, RFC2544_RECORD_FLR_TRIAL = 71,
                         RFC2544_RECORD_FLR_FRAME = 72, RFC2544_RECORD_FLR_END = 73;
inline constexpr uint16_t RFC2544_FLR_RECORD_DATA = 63;  // every record: 64 body bytes with its id

// Registers the sub-test on the record (its machine into data->ptSubSm). While another record's
// frame-loss-rate sub-test runs, nothing is registered (logged).
void reg_rfc2544_framelossrate_state_machine(RFC2544_DATA_TYPE *data);

// The frame loss of a trial in hundredths of a percent, rounded: 0 when nothing was sent or more
// came back than was sent, at least 1 when a frame was lost.
uint16_t rfc2544_flr_loss_share(uint64_t transmitted, uint64_t received);
