// The results of the traffic generator test: the result record 50 that the menu shows, and the
// computations that fill it from the packet generator's reports (pure functions over the record
// and the run's counters, so that the machine only feeds them and sends).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "test/ethernet/include/pkt_gen_msgs.h"

inline constexpr uint8_t MSG_MC_TEST_TRAFFICGEN_RESULT = 50;
inline constexpr uint8_t MSG_MC_TEST_ETH_ADDRESSES = 76;

// A time as the menu gets it: u8 seconds, u8 minutes, u16 hours little-endian.
struct TRAFFICGEN_TIME_TYPE {
  uint8_t bSeconds;
  uint8_t bMinutes;
  le16 wHours;
};
static_assert(sizeof(TRAFFICGEN_TIME_TYPE) == 4);

inline constexpr uint8_t TRAFFICGEN_TIME_NONE_BYTE = 0xFE;   // seconds and minutes: no value
inline constexpr uint16_t TRAFFICGEN_HOURS_NONE = 0xFFFE;    // continuous mode: no value
inline constexpr uint16_t TRAFFICGEN_HOURS_OVER = 0xFFFF;    // more than 65535 hours
inline constexpr uint16_t TRAFFICGEN_HOURS_ESTIMATE_OVER = 0xFFFC;  // estimate above 8760 hours
inline constexpr uint64_t TRAFFICGEN_SECONDS_HOURS_LIMIT = 235926000;  // 65536 hours (less 1,600 s)
inline constexpr uint64_t TRAFFICGEN_ESTIMATE_HOURS_LIMIT = 8760;
inline constexpr uint32_t TRAFFICGEN_NO_VALUE = 0xFFFFFFFEu;
inline constexpr uint32_t TRAFFICGEN_NOT_MEASURED = 0xFFFFFFFBu;
inline constexpr uint16_t TRAFFICGEN_LOSS_ALL = 10000;  // hundredths of a percent

// The result record, sent whole as MSG_MC_TEST record 50 (record offsets in the comments).
struct TRAFFICGEN_RESULT_TYPE {
  le32 dwTxFrames;                  // 0
  le32 dwValue4;                    // 4  report 57..60
  le32 dwValue8;                    // 8  report 61..64
  le32 dwFrameCount12;              // 12 frame-count mode: report 29..32
  le32 dwFrameCount16;              // 16 frame-count mode: report 33..36
  TRAFFICGEN_TIME_TYPE tElapsed;    // 20
  TRAFFICGEN_TIME_TYPE tTotal;      // 24
  TRAFFICGEN_TIME_TYPE tRemaining;  // 28
  le16 wFrameSize;                  // 32
  le32 dwRxFrames;                  // 34
  le32 dwValue38;                   // 38 report 69..72
  le32 dwValue42;                   // 42 report 73..76
  le32 dwExtra;                     // 46 report 77..80, or TRAFFICGEN_NOT_MEASURED
  le32 dwValue50;                   // 50 report 85..88
  le32 dwAllowance;                 // 54 report 81..84
  le32 dwErrors;                    // 58 report 89..92
  le16 wLossRate;                   // 62 hundredths of a percent
  le32 dwLostFrames;                // 64
  le32 adwRate[4];                  // 68 kbit/s: transmit line, transmit frame, receive line, receive frame
};
static_assert(sizeof(TRAFFICGEN_RESULT_TYPE) == 84);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, tElapsed, 20);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, wFrameSize, 32);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, dwRxFrames, 34);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, dwExtra, 46);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, dwErrors, 58);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, wLossRate, 62);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, dwLostFrames, 64);
RECORD_OFFSET(TRAFFICGEN_RESULT_TYPE, adwRate, 68);

// What a run computes beside the record.
struct TRAFFICGEN_RUN_COUNTERS_TYPE {
  uint64_t qwElapsedSeconds = 0;
  uint64_t qwStartTimeStamp = 0;  // microseconds, the generator's clock
  uint64_t aqwRateSum[4] = {};    // bit/s
  uint32_t dwReports = 0;         // status reports counted
};

// The settings of the run that the computations read.
struct TRAFFICGEN_RUN_SETTINGS_TYPE {
  uint8_t bMode = PKT_GEN_MODE_DURATION;  // PKT_GEN_MODE_*
  TRAFFICGEN_TIME_TYPE tDuration = {};    // duration mode
  uint32_t dwFrames = 0;                  // frames configured for the frame-count mode
  uint8_t boExtra = 0;                    // the extra measurement is on
};

// The time record of a number of seconds.
TRAFFICGEN_TIME_TYPE trafficgen_time_from_seconds(uint64_t seconds);
uint64_t trafficgen_seconds_of_time(const TRAFFICGEN_TIME_TYPE &time);

// Presets the record for a run of the mode and frame size; false for an unknown mode (the frame
// size is set all the same).
bool trafficgen_init_result_msg_data_structure(TRAFFICGEN_RESULT_TYPE *result, uint8_t mode, uint16_t frame_size);

// The remaining time (and for the frame-count mode the estimate behind it); false for an unknown mode.
bool trafficgen_get_test_estimate_time(TRAFFICGEN_RESULT_TYPE *result, uint8_t mode, uint64_t elapsed_seconds);

// A status report while the run lasts: counts it, adds its rates to the sums and fills the record.
// False for an unknown mode (the counters and report words are taken all the same).
bool trafficgen_eval_result(TRAFFICGEN_RESULT_TYPE *result, TRAFFICGEN_RUN_COUNTERS_TYPE *counters,
                            const TRAFFICGEN_RUN_SETTINGS_TYPE &settings, const PKT_GEN_REPORT_TYPE &report);

// A report at or after the end of the transmission: fills the record without counting or summing.
bool trafficgen_eval_trailing_result(TRAFFICGEN_RESULT_TYPE *result, TRAFFICGEN_RUN_COUNTERS_TYPE *counters,
                                     const TRAFFICGEN_RUN_SETTINGS_TYPE &settings,
                                     const PKT_GEN_REPORT_TYPE &report);

// The end of the run: the average rates over the counted reports and the frame loss. False for a
// mode it cannot judge (the loss fields are then left as they are).
bool trafficgen_eval_frame_loss_rates(TRAFFICGEN_RESULT_TYPE *result, const TRAFFICGEN_RUN_COUNTERS_TYPE &counters,
                                      const TRAFFICGEN_RUN_SETTINGS_TYPE &settings);
