// The transfer tests' rate calculation, fed report sequences as the download program sends them,
// and record 6 in the menu's bytes (made by hand from the record's table).
#include <gtest/gtest.h>

#include <vector>

#include "test/core/source/test_rate_calc.h"

namespace {

using V = std::vector<uint64_t>;
constexpr uint64_t F = 1000000;

TEST_RATE_REPORT_TYPE rep(uint64_t bytes, uint8_t percent, uint32_t ms, uint8_t pass50 = 0) {
  TEST_RATE_REPORT_TYPE r{};
  r.qwBytes = bytes;
  r.qwSize = F;
  r.bPercent = percent;
  r.dwMs = ms;
  r.dwPass46 = 77;
  r.bPass50 = pass50;
  return r;
}

// Two repetitions of 1 000 000 bytes: averages, the dip merged by the smoother, the ring, times and
// the statistics over the files; a second 100 % is dropped.
TEST(RateCalc, TwoFilesWithADip) {
  TEST_RATE_CALC_TYPE c;
  test_rate_calc_init(&c);
  const TEST_DL_RESULT_TYPE &r = c.tResult;
  struct Step {
    TEST_RATE_REPORT_TYPE in;
    V expect;  // average, smoothed, valid, moving, overall, total ms, min, max
  } file1[] = {
      {rep(250000, 25, 1000, 3), {2000000, 2000000, 0, 2000000, 12, 1000, 2000000, 2000000}},
      {rep(375000, 37, 2000, 9), {1500000, 1000000, 0, 1500000, 18, 2000, 1500000, 2000000}},
      // 2.5 Mbit/s after the dip to 1 Mbit/s: the dip and this interval merged, 1.75 Mbit/s.
      {rep(687500, 68, 3000, 4), {1833000, 1750000, 1, 1833000, 34, 3000, 1500000, 2000000}},
      {rep(F, 100, 4000), {2000000, 0, 1, 2000000, 50, 4000, 1500000, 2000000}},
  };
  for (const Step &s : file1) {
    ASSERT_EQ(test_rate_calc_report(&c, &s.in, 1, 2), 0);
    EXPECT_EQ((V{r.qwAverage, r.qwSmoothed, r.boSmoothedValid, r.qwMoving, r.bOverall, r.dwTotalMs, r.qwMin, r.qwMax}),
              s.expect)
        << s.in.bPercent << " %";
  }
  EXPECT_EQ((V{r.dwFileMs, r.dwMeanFileMs, r.qwMeanAverage, r.dwPass46, r.bPass50Max}), (V{4000, 4000, 2000000, 0, 9}));
  EXPECT_EQ((V{r.qwFileBytes, r.qwTotalBytes, r.qwPlanned}), (V{F, F, 2 * F}));
  const TEST_DL_RESULT_TYPE before = r;
  EXPECT_EQ(test_rate_calc_report(&c, &file1[3].in, 1, 2), TEST_RATE_NOTE_SECOND_100);
  EXPECT_EQ(memcmp(&before, &r, sizeof r), 0);

  test_rate_calc_next_file(&c, 2);
  TEST_RATE_REPORT_TYPE half = rep(500000, 50, 1000);
  ASSERT_EQ(test_rate_calc_report(&c, &half, 2, 2), 0);
  // Repetition 2: the mean stays the completed files', the extremes shown stay until 100 %.
  EXPECT_EQ((V{r.wRepetition, r.qwAverage, r.dwMeanFileMs, r.qwMeanAverage, r.qwMin, r.qwMax, r.bOverall}),
            (V{2, 4000000, 4000, 2000000, 1500000, 2000000, 75}));
  EXPECT_EQ((V{r.qwFileBytes, r.qwTotalBytes, r.dwTotalMs}), (V{500000, 1500000, 5000}));
  TEST_RATE_REPORT_TYPE done = rep(F, 100, 2000);
  ASSERT_EQ(test_rate_calc_report(&c, &done, 2, 2), 0);
  EXPECT_EQ((V{r.dwFileMs, r.dwMeanFileMs, r.dwTotalMs, r.qwMeanAverage, r.qwMin, r.qwMax, r.bOverall}),
            (V{2000, 3000, 6000, 3000000, 1500000, 4000000, 100}));
  EXPECT_EQ((V{r.qwFileBytes, r.qwTotalBytes, r.qwPlanned}), (V{F, 2 * F, 2 * F}));
}

// Equal times: the interval's rate is its bit count. A count that goes back counts nothing, across
// 4 GiB too. Without a repetition count the overall values are the reserved codes.
TEST(RateCalc, EqualTimesBackwardsAndNoCount) {
  TEST_RATE_CALC_TYPE c;
  test_rate_calc_init(&c);
  TEST_RATE_REPORT_TYPE a = rep(1000, 1, 500), b = rep(2000, 2, 500);
  test_rate_calc_report(&c, &a, 1, 0);
  EXPECT_EQ(test_rate_calc_report(&c, &b, 1, 0), TEST_RATE_NOTE_SAME_TIME);
  EXPECT_EQ(c.aqwRing[1], 8000u) << "bits, not bits per ms";
  EXPECT_EQ(c.tResult.qwSmoothed, 8000000u);
  EXPECT_EQ(c.tResult.bOverall, TEST_RATE_PERCENT_NONE);
  EXPECT_EQ(c.tResult.qwPlanned, 0xFFFFFFFFFFFFFFFBull);

  TEST_RATE_CALC_TYPE d;
  test_rate_calc_init(&d);
  TEST_RATE_REPORT_TYPE x = rep(0xFFFFFF00ull, 10, 1000), y = rep(0x100000100ull, 11, 2000),
                        z = rep(0x100000000ull, 12, 3000);
  x.qwSize = y.qwSize = z.qwSize = 0x200000000ull;
  test_rate_calc_report(&d, &x, 1, 1);
  test_rate_calc_report(&d, &y, 1, 1);
  EXPECT_EQ(d.tResult.qwTotalBytes, 0x100000100ull) << "64-bit difference over the 4 GiB mark";
  EXPECT_EQ(test_rate_calc_report(&d, &z, 1, 1), TEST_RATE_NOTE_BACKWARDS);
  EXPECT_EQ(d.tResult.qwTotalBytes, 0x100000100ull);
  EXPECT_EQ(d.aqwRing[2], 0u);
}

// A stop in repetition 1: the file size and the planned total show what was received.
TEST(RateCalc, StoppedInRepetitionOne) {
  TEST_RATE_CALC_TYPE c;
  test_rate_calc_init(&c);
  TEST_RATE_REPORT_TYPE a = rep(300000, 30, 1000);
  test_rate_calc_report(&c, &a, 1, 3);
  test_rate_calc_stopped(&c);
  EXPECT_EQ((V{c.tResult.qwFileSize, c.tResult.qwPlanned, c.tResult.dwMeanFileMs, c.tResult.qwSize}),
            (V{300000, 300000, TEST_RATE_NOT_YET, F}));
}

TEST(RateCalc, RecordBytes) {
  TEST_DL_RESULT_TYPE r{};
  r.wRepetition = 2;
  r.qwFileBytes = 1024;
  r.qwFileSize = r.qwSize = 8u << 20;
  r.qwTotalBytes = 16u << 20;
  r.qwPlanned = 0xFFFFFFFFFFFFFFFBull;
  r.bPercent = 50;
  r.bOverall = 0xFB;
  r.dwFileMs = 0x01020304;
  r.dwPass46 = 0x0A0B0C0D;
  r.qwAverage = r.qwMoving = 2000000;
  r.qwSmoothed = 999;
  r.boSmoothedValid = 1;
  r.dwMeanFileMs = 0xFFFFFFFB;
  r.dwTotalMs = 1000;
  r.qwMin = 1000;
  r.qwMax = 5000000;
  r.bPass50 = 7;
  r.bPass50Max = 9;
  r.dwPass51 = 0x11223344;
  r.wPass55 = 0x5566;
  uint8_t out[TEST_DL_RECORD_SIZE];
  test_rate_calc_record(&r, out);
  const std::vector<uint8_t> golden = {
      0x02, 0x00,                          // 16 repetition
      0x01, 0xE8, 0x03, 0x00, 0x00,        // 18 1.000 KiB
      0x02, 0x40, 0x1F, 0x00, 0x00,        // 23 8.000 MiB
      0x02, 0x80, 0x3E, 0x00, 0x00,        // 28 16.000 MiB
      0x00, 0xFB, 0xFF, 0xFF, 0xFF,        // 33 not known
      0x02, 0x40, 0x1F, 0x00, 0x00,        // 38
      0x32, 0xFB,                          // 43, 44
      0x04, 0x03, 0x02, 0x01,              // 45
      0x0D, 0x0C, 0x0B, 0x0A,              // 49
      0x02, 0xD0, 0x07, 0x00, 0x00,        // 53 2.000 Mbit/s
      0x00, 0xE7, 0x03, 0x00, 0x00,        // 58 999 bit/s
      0x01,                                // 63
      0xFB, 0xFF, 0xFF, 0xFF,              // 64
      0xE8, 0x03, 0x00, 0x00,              // 68
      0x01, 0xE8, 0x03, 0x00, 0x00,        // 72 1.000 kbit/s
      0x02, 0x88, 0x13, 0x00, 0x00,        // 77 5.000 Mbit/s
      0x00, 0x00, 0x00, 0x00, 0x00,        // 82
      0x07, 0x09,                          // 87, 88
      0x02, 0xD0, 0x07, 0x00, 0x00,        // 89
      0x44, 0x33, 0x22, 0x11, 0x66, 0x55,  // 94, 98
  };
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), golden);
}

}  // namespace
