// The Ethernet loop test (test type 42): the loop control program on the queue eth_loop (started
// and supervised by hal_ctrl's CPU-loop controller) loops the traffic that reaches the test port
// back to its sender at layer 1, 2, 3 or 4; its counter reports become record 49 for the menu.
#pragma once

#include <cstdint>

#include "common_lib/prefix_style.h"
#include "test/core/source/test_ctrl.h"

inline constexpr uint16_t EVENT_CE_TEST_ETH_LOOP_REQ = 90;
inline constexpr uint16_t EVENT_CE_TEST_ETH_LOOP_IND = 114;
// The loop command's record (message bytes 17..90) and the counter report's data (17..40).
inline constexpr uint16_t ETH_LOOP_CMD_SIZE = 74;
inline constexpr uint16_t ETH_LOOP_IND_SIZE = 24;
inline constexpr uint16_t ETH_LOOP_RECORD_49_SIZE = 33;
inline constexpr uint16_t ETH_LOOP_RECORD_76_SIZE = 99;

// The results and the counters of the previous report, as eth_loop_update_statistics keeps them.
struct ETH_LOOP_STATS_TYPE {
  uint64_t qwTotalFrames;
  uint64_t qwCurrentRate;      // frames per second
  uint64_t qwAverageRate;      // frames per second
  PREFIX_STYLE_TYPE tLineRate; // bits per second
  TEST_TIME_TYPE tElapsed;     // seconds, minutes, hours (host order in wHours as be16)
  uint64_t qwPrevTime;         // microseconds
  uint64_t qwPrevFrames;
  uint64_t qwStartTime;        // microseconds since the epoch
  uint64_t qwPrevBytes;
  uint32_t dwRecordsSent;
  uint8_t boStopRequested;
};

// One counter report (frames F, bytes B, time stamp T in microseconds) folded into the results.
void eth_loop_update_statistics(ETH_LOOP_STATS_TYPE *s, uint64_t frames, uint64_t bytes, uint64_t stamp);
// Record 49's data (after the record id), multi-byte values little-endian.
void eth_loop_record_49(const ETH_LOOP_STATS_TYPE &s, uint8_t out[ETH_LOOP_RECORD_49_SIZE]);

void reg_eth_loop_state_machine();
