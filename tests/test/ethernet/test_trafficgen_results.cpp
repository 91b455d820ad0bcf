// The result computations of the traffic generator test: the time records, the remaining-time
// estimate, the record filled from the generator's reports, the averaged rates and the frame loss.
#include <gtest/gtest.h>

#include <cstring>

#include "test/ethernet/source/trafficgen_results.h"

namespace {

// Aggregate order is seconds, minutes, then the rest; the hours are set afterwards.
TRAFFICGEN_TIME_TYPE tm(uint16_t h, uint8_t m, uint8_t s) {
  TRAFFICGEN_TIME_TYPE t{s, m, {}};
  t.wHours = h;
  return t;
}

void expect_time(const TRAFFICGEN_TIME_TYPE &got, uint16_t h, uint8_t m, uint8_t s, const char *what) {
  EXPECT_EQ(uint16_t{got.wHours}, h) << what;
  EXPECT_EQ(got.bMinutes, m) << what;
  EXPECT_EQ(got.bSeconds, s) << what;
}

PREFIX_STYLE_TYPE kbit(uint32_t kbits) {
  PREFIX_STYLE_TYPE r{};
  r.bPrefix = 1;
  r.dwMantissa = kbits * 1000;  // thousandths of a kbit/s
  return r;
}

// Splits seconds into hours, minutes and seconds. 235925999 is 65534 × 3600 + 3599, the largest
// plain value; from 65535 hours on, the hours read 0xFFFF.
TEST(TrafficgenResults, TimeRecordFromSeconds) {
  struct Case { uint64_t s; uint16_t h; uint8_t m, sec; } cases[] = {
      {0, 0, 0, 0}, {59, 0, 0, 59}, {61, 0, 1, 1}, {3600 + 120 + 3, 1, 2, 3},
      {235925999, 65534, 59, 59}, {235926000, 0xFFFF, 0, 0}, {235926061, 0xFFFF, 1, 1},
  };
  for (const Case &c : cases) {
    expect_time(trafficgen_time_from_seconds(c.s), c.h, c.m, c.sec, std::to_string(c.s).c_str());
  }
}

// Fields are little-endian at fixed offsets. Frames sent are at 0, and the elapsed time at 20 as
// seconds, minutes and a 16-bit hour count. The frame size is at 32 and the loss rate at 62.
TEST(TrafficgenResults, MessageBytesAreLittleEndianAtTheirRecordOffsets) {
  TRAFFICGEN_RESULT_TYPE r{};
  r.dwTxFrames = 0x01020304;
  r.tElapsed = tm(0x0102, 3, 4);
  r.wFrameSize = 1518;
  r.wLossRate = 10;
  const auto *b = reinterpret_cast<const uint8_t *>(&r);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[20], 4);   // seconds
  EXPECT_EQ(b[21], 3);   // minutes
  EXPECT_EQ(b[22], 0x02);
  EXPECT_EQ(b[23], 0x01);
  EXPECT_EQ(b[32], 0xEE);
  EXPECT_EQ(b[33], 0x05);
  EXPECT_EQ(b[62], 10);
}

// Duration mode marks both frame counts as having no value and zeroes the total. Frame-count mode
// zeroes the first count. Continuous mode marks total and remaining with 0xFFFE, 0xFE, 0xFE. An
// unknown mode returns false but still records the frame size.
TEST(TrafficgenResults, PresetByMode) {
  TRAFFICGEN_RESULT_TYPE r{};
  EXPECT_TRUE(trafficgen_init_result_msg_data_structure(&r, PKT_GEN_MODE_DURATION, 64));
  EXPECT_EQ(uint32_t{r.dwFrameCount12}, TRAFFICGEN_NO_VALUE);
  EXPECT_EQ(uint32_t{r.dwFrameCount16}, TRAFFICGEN_NO_VALUE);
  expect_time(r.tTotal, 0, 0, 0, "duration total");
  EXPECT_EQ(uint16_t{r.wFrameSize}, 64);

  r = {};
  EXPECT_TRUE(trafficgen_init_result_msg_data_structure(&r, PKT_GEN_MODE_FRAMES, 1518));
  EXPECT_EQ(uint32_t{r.dwFrameCount12}, 0u);
  EXPECT_EQ(uint16_t{r.wFrameSize}, 1518);

  r = {};
  EXPECT_TRUE(trafficgen_init_result_msg_data_structure(&r, PKT_GEN_MODE_CONTINUOUS, 128));
  EXPECT_EQ(uint32_t{r.dwFrameCount16}, TRAFFICGEN_NO_VALUE);
  expect_time(r.tTotal, 0xFFFE, 0xFE, 0xFE, "continuous total");
  expect_time(r.tRemaining, 0xFFFE, 0xFE, 0xFE, "continuous remaining");

  r = {};
  EXPECT_FALSE(trafficgen_init_result_msg_data_structure(&r, 7, 256));
  EXPECT_EQ(uint16_t{r.wFrameSize}, 256);
}

// Duration mode gives total minus elapsed, never below zero: 60 − 10 = 50 s, while 5 − 6 gives 0.
// Frame-count mode scales the elapsed seconds by basis over frames sent, so 10 × 9000 / 1000 = 90
// s, shown as 0:01:30. It gives 0 while nothing is sent. Estimates past 8760 hours, even from a
// product wider than 64 bits, show as 0xFFFC hours.
TEST(TrafficgenResults, EstimateByMode) {
  struct Case {
    const char *what;
    uint8_t mode;
    TRAFFICGEN_TIME_TYPE total, elapsed;
    uint32_t sent, basis;
    uint64_t elapsed_s;
    uint16_t h;
    uint8_t m, s;
  } cases[] = {
      {"duration, 10 s of 1 min", 0, tm(0, 1, 0), tm(0, 0, 10), 0, 0, 10, 0, 0, 50},
      {"duration 0", 0, tm(0, 0, 0), tm(0, 0, 10), 0, 0, 10, 0, 0, 0},
      {"duration passed", 0, tm(0, 0, 5), tm(0, 0, 6), 0, 0, 6, 0, 0, 0},
      {"frames, none sent yet", 1, {}, {}, 0, 9000, 10, 0, 0, 0},
      {"frames, 1000 of 9000 after 10 s", 1, {}, {}, 1000, 9000, 10, 0, 1, 30},
      {"frames, estimate above 8760 h", 1, {}, {}, 1, 0xFFFFFFFF, 10, 0xFFFC, 0, 0},
      {"frames, 2^64-wide product", 1, {}, {}, 0xFFFFFFFF, 0xFFFFFFFF, 0x4000000000000000ull, 0xFFFC, 0, 0},
  };
  for (const Case &c : cases) {
    TRAFFICGEN_RESULT_TYPE r{};
    r.tTotal = c.total;
    r.tElapsed = c.elapsed;
    r.dwTxFrames = c.sent;
    r.dwFrameCount16 = c.basis;
    ASSERT_TRUE(trafficgen_get_test_estimate_time(&r, c.mode, c.elapsed_s)) << c.what;
    EXPECT_EQ(uint16_t{r.tRemaining.wHours}, c.h) << c.what;
    // For the capped cases only the hours are fixed.
    if (c.h != 0xFFFC) {
      expect_time(r.tRemaining, c.h, c.m, c.s, c.what);
    }
  }
  // Continuous mode leaves the remaining time as it was, and mode 3 is refused.
  TRAFFICGEN_RESULT_TYPE r{};
  r.tRemaining = tm(1, 2, 3);
  EXPECT_TRUE(trafficgen_get_test_estimate_time(&r, PKT_GEN_MODE_CONTINUOUS, 10));
  expect_time(r.tRemaining, 1, 2, 3, "continuous leaves it");
  EXPECT_FALSE(trafficgen_get_test_estimate_time(&r, 3, 10));
}

// Each field gets its own value so the test can tell which report field lands in which result
// field; every rate entry gets the same kbit/s value.
PKT_GEN_REPORT_TYPE report(uint64_t us, uint32_t tx, uint32_t rx, uint32_t kbits) {
  PKT_GEN_REPORT_TYPE p;
  p.qwTimeStamp = us;
  p.dwTxFrames = tx;
  p.dwRxFrames = rx;
  p.dwValue29 = 29;
  p.dwValue33 = 9000;
  for (auto &rate : p.atRate) rate = kbit(kbits);
  p.dwValue57 = 57;
  p.dwValue77 = 77;
  p.dwAllowance = 81;
  p.dwErrors = 89;
  return p;
}

// With the start at 1000000 µs, a report at 3500000 µs gives 2 elapsed seconds, the half second
// dropped. That leaves 5 − 2 = 3 seconds remaining.
TEST(TrafficgenResults, StatusReportsFillTheRecordAndAddUp) {
  TRAFFICGEN_RUN_SETTINGS_TYPE set;
  set.bMode = PKT_GEN_MODE_DURATION;
  set.tDuration = tm(0, 0, 5);
  TRAFFICGEN_RESULT_TYPE r{};
  trafficgen_init_result_msg_data_structure(&r, set.bMode, 1518);
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  c.qwStartTimeStamp = 1000000;

  ASSERT_TRUE(trafficgen_eval_result(&r, &c, set, report(3500000, 1600, 1598, 9000)));
  EXPECT_EQ(c.dwReports, 1u);
  EXPECT_EQ(c.qwElapsedSeconds, 2u);
  expect_time(r.tElapsed, 0, 0, 2, "elapsed");
  expect_time(r.tTotal, 0, 0, 5, "total");
  expect_time(r.tRemaining, 0, 0, 3, "remaining");
  EXPECT_EQ(uint32_t{r.dwTxFrames}, 1600u);
  EXPECT_EQ(uint32_t{r.dwRxFrames}, 1598u);
  EXPECT_EQ(uint32_t{r.dwFrameCount12}, TRAFFICGEN_NO_VALUE);  // not the frame-count mode
  EXPECT_EQ(uint32_t{r.dwValue4}, 57u);
  EXPECT_EQ(uint32_t{r.dwAllowance}, 81u);
  EXPECT_EQ(uint32_t{r.dwErrors}, 89u);
  EXPECT_EQ(uint32_t{r.dwExtra}, TRAFFICGEN_NOT_MEASURED);  // extra measurement off
  EXPECT_EQ(uint32_t{r.adwRate[0]}, 9000u);

  set.boExtra = 1;
  ASSERT_TRUE(trafficgen_eval_result(&r, &c, set, report(5000000, 4000, 3996, 11000)));
  EXPECT_EQ(uint32_t{r.dwExtra}, 77u);
  EXPECT_EQ(c.dwReports, 2u);
  // The rate sums are in bit/s: 9000 + 11000 kbit/s give 20000000.
  EXPECT_EQ(c.aqwRateSum[3], 20000000u);

  // A time stamp before the start counts as no time rather than as centuries.
  ASSERT_TRUE(trafficgen_eval_result(&r, &c, set, report(10, 4000, 3996, 10000)));
  expect_time(r.tElapsed, 0, 0, 0, "clock went back");

  // The end: rates averaged over the counted reports, the loss from the last counts.
  ASSERT_TRUE(trafficgen_eval_trailing_result(&r, &c, set, report(6000000, 5000, 4995, 1)));
  EXPECT_EQ(uint32_t{r.adwRate[0]}, 1u);  // the final report's own rate, not summed
  // The trailing report adds to neither the rate sums nor the report count, which stays at the
  // three reports evaluated before it.
  EXPECT_EQ(c.dwReports, 3u);
  ASSERT_TRUE(trafficgen_eval_frame_loss_rates(&r, c, set));
  EXPECT_EQ(uint32_t{r.adwRate[0]}, 10000u);  // (9 + 11 + 10) Mbit/s / 3
  // Loss from the trailing counts: 5000 sent and 4995 received give 5 lost and a rate of 5 × 10000
  // / 5000 = 10.
  EXPECT_EQ(uint16_t{r.wLossRate}, 10u);
  EXPECT_EQ(uint32_t{r.dwLostFrames}, 5u);
}

// The two frame counts come from report fields 29 and 33 (29 and 2000). The remaining time is 35 ×
// 2000 / 1000 = 70 s, shown as 0:01:10. The total is 35 + 70 = 105 s, carried into 0:01:45, and
// the trailing report keeps it.
TEST(TrafficgenResults, FrameCountTotalCarriesSecondsIntoMinutes) {
  TRAFFICGEN_RUN_SETTINGS_TYPE set;
  set.bMode = PKT_GEN_MODE_FRAMES;
  set.dwFrames = 9000;
  TRAFFICGEN_RESULT_TYPE r{};
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  PKT_GEN_REPORT_TYPE p = report(35000000, 1000, 1000, 100);
  p.dwValue33 = 2000;  // 35 s for 1000 frames: 70 s for 2000, 35 s to go
  ASSERT_TRUE(trafficgen_eval_result(&r, &c, set, p));
  EXPECT_EQ(uint32_t{r.dwFrameCount12}, 29u);
  EXPECT_EQ(uint32_t{r.dwFrameCount16}, 2000u);
  expect_time(r.tRemaining, 0, 1, 10, "estimate");
  expect_time(r.tTotal, 0, 1, 45, "total");
  ASSERT_TRUE(trafficgen_eval_trailing_result(&r, &c, set, p));
  expect_time(r.tTotal, 0, 1, 45, "trailing total");
}

// The no-value marks on total and remaining survive both reports, while the elapsed time follows
// the time stamps.
TEST(TrafficgenResults, ContinuousTimesStayWithoutValue) {
  TRAFFICGEN_RUN_SETTINGS_TYPE set;
  set.bMode = PKT_GEN_MODE_CONTINUOUS;
  TRAFFICGEN_RESULT_TYPE r{};
  trafficgen_init_result_msg_data_structure(&r, set.bMode, 64);
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  ASSERT_TRUE(trafficgen_eval_result(&r, &c, set, report(7000000, 10, 10, 1)));
  ASSERT_TRUE(trafficgen_eval_trailing_result(&r, &c, set, report(8000000, 10, 10, 1)));
  expect_time(r.tElapsed, 0, 0, 8, "elapsed");
  expect_time(r.tTotal, 0xFFFE, 0xFE, 0xFE, "total");
  expect_time(r.tRemaining, 0xFFFE, 0xFE, 0xFE, "remaining");
  EXPECT_EQ(uint32_t{r.dwFrameCount12}, TRAFFICGEN_NO_VALUE);
}

// The loss rate is lost frames × 10000 over the basis, rounded up, so 1 lost of 3 gives 3334. More
// received than sent counts as no loss, and a zero basis gives 0. Frame-count mode (1) gives no
// loss when the configured count is 0, even with 50 sent. An unknown mode returns false and leaves
// rate and count, yet rate slot 2 is still zeroed since no report was counted.
TEST(TrafficgenResults, FrameLoss) {
  struct Case {
    uint8_t mode;
    uint32_t configured, tx, rx;
    bool known;
    uint16_t rate;
    uint32_t lost;
  } cases[] = {
      {0, 0, 1000, 999, true, 10, 1},
      {0, 0, 3, 2, true, 3334, 1},
      {0, 0, 1000, 1000, true, 0, 0},
      {0, 0, 1000, 1200, true, 0, 0},
      {0, 0, 1000, 0, true, 10000, 1000},
      {2, 0, 7, 0, true, 10000, 7},
      {1, 50, 50, 0, true, 10000, 50},
      {1, 0, 50, 0, true, 0, 0},
      {0, 0, 0, 0, true, 0, 0},
      {0, 0, 0xFFFFFFFF, 0xFFFFFFFE, true, 1, 1},  // no 32-bit overflow in rx x 10000
      {5, 0, 9, 0, false, 0xAAAA, 0xAAAA},
  };
  for (const Case &k : cases) {
    TRAFFICGEN_RESULT_TYPE r{};
    r.dwTxFrames = k.tx;
    r.dwRxFrames = k.rx;
    r.wLossRate = 0xAAAA;
    r.dwLostFrames = 0xAAAA;
    TRAFFICGEN_RUN_SETTINGS_TYPE set;
    set.bMode = k.mode;
    set.dwFrames = k.configured;
    TRAFFICGEN_RUN_COUNTERS_TYPE c;  // no report counted: rates 0
    r.adwRate[2] = 5;
    EXPECT_EQ(trafficgen_eval_frame_loss_rates(&r, c, set), k.known) << k.tx << "/" << k.rx;
    EXPECT_EQ(uint16_t{r.wLossRate}, k.rate) << k.tx << "/" << k.rx;
    EXPECT_EQ(uint32_t{r.dwLostFrames}, k.lost) << k.tx << "/" << k.rx;
    EXPECT_EQ(uint32_t{r.adwRate[2]}, 0u);
  }
}

}  // namespace
