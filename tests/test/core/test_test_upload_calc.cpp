// The upload tests' calculation, fed areas of uploader records as the uploaders write them, and
// record 5 in the menu's bytes (offsets made by hand from the record's table).
#include <gtest/gtest.h>

#include <vector>

#include "base/byteorder.h"
#include "test/core/source/test_upload_calc.h"

namespace {

using V = std::vector<uint64_t>;

struct Area {
  uint8_t b[TEST_UL_SHM_SIZE] = {};
  void set(unsigned k, uint64_t bytes, uint64_t first, uint64_t last, uint32_t counter = 0, uint16_t value = 0) {
    uint8_t *p = b + k * TEST_UL_SHM_RECORD_SIZE;
    put_be64(p, bytes);
    put_be64(p + 8, first);
    put_be64(p + 16, last);
    put_be32(p + 24, counter);
    put_be16(p + 28, value);
  }
  TEST_UL_SHM_SUM_TYPE sum(unsigned n) const {
    TEST_UL_SHM_SUM_TYPE s;
    test_ul_shm_sum(b, n, &s);
    return s;
  }
};

// Two uploaders at the first poll: the first stamp is the higher record's, the interval 850 ms,
// the interval rate (150000 / 850) x 8000 truncated before the multiplication; with N = 2 the
// current rate is the ring's mean.
TEST(UploadCalc, TwoUploadersFirstPoll) {
  Area a;
  a.set(0, 100000, 1000, 1900, 7, 3);
  a.set(1, 50000, 1100, 1950, 5, 9);
  a.set(2, 999999, 1, 99999, 1, 60000);  // beyond N: not read
  const TEST_UL_SHM_SUM_TYPE s = a.sum(2);
  EXPECT_EQ((V{s.qwBytes, s.qwFirstMs, s.qwLastMs, s.dwCounters, s.wMaxValue}), (V{150000, 1100, 1950, 12, 9}));

  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, 8ull << 20, 2, 8192, 2, 2, 0);
  EXPECT_EQ(test_ul_calc(&c, &s, 5000, 2), TEST_UL_NOTE_NEW_DATA);
  const TEST_UL_RESULT_TYPE &r = c.tSnapshot;
  EXPECT_EQ((V{r.qwMoving, r.qwCurrent, r.dwElapsedMs, r.qwAverage, r.bPercent, r.dwCounters, r.bRunning}),
            (V{1408000, 1408000, 1000, 1200000, 1, 12, 2}));
  EXPECT_EQ(r.qwPlanned, 2 * (8ull << 20));
  // The same stamps again: nothing new, nothing changes.
  const TEST_UL_RESULT_TYPE before = c.tSnapshot;
  EXPECT_EQ(test_ul_calc(&c, &s, 6000, 2), 0);
  EXPECT_EQ(memcmp(&before, &c.tSnapshot, sizeof before), 0);
}

// One uploader, interval rates 800000, 1600000, 400000, 2800000 bit/s: the smoother shows the
// first two, rides over the dip, then merges the dip with the interval after it.
TEST(UploadCalc, SmootherOverADip) {
  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, 100000ull * 1024, 0, 100000, 1, 1, 0);
  const uint64_t per_second[] = {100000, 200000, 50000, 350000};
  const uint64_t expect[] = {800000, 1600000, 1600000, 1600000};
  uint64_t bytes = 0, t = 1000;
  for (unsigned i = 0; i < 4; ++i) {
    bytes += per_second[i];
    Area a;
    a.set(0, bytes, 1000, t + 1000);
    t += 1000;
    const TEST_UL_SHM_SUM_TYPE s = a.sum(1);
    ASSERT_EQ(test_ul_calc(&c, &s, 10000 + i * 1000, 1), TEST_UL_NOTE_NEW_DATA) << i;
    EXPECT_EQ(c.tSnapshot.qwCurrent, expect[i]) << i;
    EXPECT_EQ(c.tSnapshot.boCurrentValid, i >= 2) << i;
  }
  // The ring: the mean of the four interval rates.
  EXPECT_EQ(c.tSnapshot.qwMoving, (800000 + 1600000 + 400000 + 2800000) / 4);
}

// Above the line rate (N = 2) the current rate and the moving average show 90 % of it.
TEST(UploadCalc, LineRateClamp) {
  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, 1ull << 30, 0, 1 << 20, 1, 2, 1000000);
  Area a;
  a.set(0, 500000, 1000, 2000);
  const TEST_UL_SHM_SUM_TYPE s = a.sum(2);
  ASSERT_EQ(test_ul_calc(&c, &s, 1, 1), TEST_UL_NOTE_NEW_DATA);
  EXPECT_EQ((V{c.tSnapshot.qwCurrent, c.tSnapshot.qwMoving}), (V{900000, 900000}));
}

// The repetition completes at S: times and statistics, the counters' base, the next repetition
// starts from zero and keeps what is over the test; a second 100 % of a repetition is not taken.
TEST(UploadCalc, TwoRepetitions) {
  const uint64_t S = 1000 * 1024;
  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, S, 0, 1000, 2, 1, 0);
  Area a;
  a.set(0, S / 2, 1000, 2000, 4);
  TEST_UL_SHM_SUM_TYPE s = a.sum(1);
  ASSERT_EQ(test_ul_calc(&c, &s, 100, 1), TEST_UL_NOTE_NEW_DATA);
  EXPECT_EQ((V{c.tSnapshot.bPercent, c.tSnapshot.bOverall, c.tSnapshot.dwMeanRepMs, c.tSnapshot.dwRemainingS}),
            (V{50, 25, TEST_RATE_NOT_YET, 1}));
  a.set(0, S + 10, 1000, 3000, 6);
  s = a.sum(1);
  ASSERT_EQ(test_ul_calc(&c, &s, 1100, 1), TEST_UL_NOTE_NEW_DATA | TEST_UL_NOTE_COMPLETE);
  const TEST_UL_RESULT_TYPE &r = c.tSnapshot;
  EXPECT_EQ((V{r.bPercent, r.bOverall, r.qwCurrent, r.dwRemainingS, r.dwElapsedMs, r.dwMeanRepMs, r.dwCounters}),
            (V{100, 50, 0, 0, 2000, 2000, 6}));
  EXPECT_EQ(r.qwAverage, (S + 10) / 2000 * 8000);
  a.set(0, S + 5000, 1000, 4000, 6);
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 2100, 1), 0);

  test_ul_calc_next(&c);
  a = Area{};
  a.set(0, S / 4, 5000, 6000, 2);
  s = a.sum(1);
  ASSERT_EQ(test_ul_calc(&c, &s, 9000, 1), TEST_UL_NOTE_NEW_DATA);
  EXPECT_EQ((V{r.wRepetition, r.bPercent, r.bOverall, r.dwMeanRepMs, r.dwCounters, r.qwTotalBytes, r.qwFileBytes}),
            (V{2, 25, 62, 2000, 8, S + 10 + S / 4, S / 4}));
}

// Faults of the readings: a byte sum that goes back counts 0 bytes and does not complete; a stamp
// that goes back is no new data; without a size (a data file) nothing completes by bytes and the
// percentages and remaining time read "not applicable"; a zero average skips the rest.
TEST(UploadCalc, BadReadings) {
  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, 4000, 0, 4, 1, 1, 0);
  Area a;
  a.set(0, 3000, 1000, 2000);
  TEST_UL_SHM_SUM_TYPE s = a.sum(1);
  ASSERT_EQ(test_ul_calc(&c, &s, 0, 1), TEST_UL_NOTE_NEW_DATA);
  a.set(0, 100, 1000, 3000);  // torn or reset count
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 1000, 1), TEST_UL_NOTE_NEW_DATA | TEST_UL_NOTE_BACKWARDS);
  EXPECT_EQ((V{c.qwRepBytes, c.tSnapshot.bPercent}), (V{3000, 75}));
  a.set(0, 3500, 1000, 2500);
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 2000, 1), TEST_UL_NOTE_STAMP_BACK);

  test_ul_calc_init(&c, 0, 0, 0, 1, 1, 0);
  a.set(0, 1u << 30, 1000, 2000);
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 0, 1), TEST_UL_NOTE_NEW_DATA | TEST_UL_NOTE_ZERO_SIZE);
  EXPECT_EQ((V{c.tSnapshot.bPercent, c.tSnapshot.bOverall, c.tSnapshot.dwRemainingS, c.tSnapshot.qwPlanned}),
            (V{TEST_RATE_PERCENT_NONE, TEST_RATE_PERCENT_NONE, TEST_RATE_NOT_YET, 0}));

  test_ul_calc_init(&c, 1 << 20, 0, 1024, 0, 1, 0);
  a.set(0, 0, 1000, 2000);
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 0, 1), TEST_UL_NOTE_NEW_DATA | TEST_UL_NOTE_ZERO_AVERAGE);
  EXPECT_EQ(c.tSnapshot.bPercent, 0);
  // The next poll counts its own interval only.
  a.set(0, 1000, 1000, 3000);
  s = a.sum(1);
  EXPECT_EQ(test_ul_calc(&c, &s, 1000, 1), TEST_UL_NOTE_NEW_DATA);
  EXPECT_EQ((V{c.qwRepBytes, c.tSnapshot.dwElapsedMs, c.tSnapshot.bOverall}), (V{1000, 2000, TEST_RATE_PERCENT_NONE}));
}

// Record 5 after its id: little-endian, prefix-style sizes and rates, the configured size as
// configured, the reserved planned total with a count of 0.
TEST(UploadCalc, Record5Bytes) {
  TEST_UL_RESULT_TYPE r{};
  r.wRepetition = 0x0102;
  r.qwFileBytes = 1000;
  r.qwSize = 2048;
  r.qwTotalBytes = 3000;
  r.qwPlanned = 0xFFFFFFFF00000000ull | TEST_RATE_NOT_YET;
  r.bConfPrefix = 1;
  r.dwConfMantissa = 2;
  r.bPercent = 48;
  r.bOverall = TEST_RATE_PERCENT_NONE;
  r.dwElapsedMs = 0x11223344;
  r.dwRemainingS = 5;
  r.qwAverage = 1408000;
  r.dwMeanRepMs = TEST_RATE_NOT_YET;
  r.abPass[0] = 0xAA;
  r.abPass[4] = 0xBB;
  r.dwCounters = 0x01020304;
  r.bRunning = 2;
  r.bUploads = 3;
  r.wMaxValue = 0x0506;
  uint8_t out[TEST_UL_RECORD_SIZE];
  test_ul_record(&r, out);
  auto at = [&](unsigned msg_byte) { return out[msg_byte - 16]; };
  EXPECT_EQ((V{at(16), at(17), at(43), at(44), at(45), at(48), at(49)}), (V{0x02, 0x01, 48, 0xFB, 0x44, 0x11, 5}));
  EXPECT_EQ((V{at(38), at(39), at(40)}), (V{1, 2, 0}));
  EXPECT_EQ(get_le32(&out[34 - 16]), TEST_RATE_NOT_YET);  // planned: the reserved mantissa
  EXPECT_EQ(get_le32(&out[64 - 16]), TEST_RATE_NOT_YET);
  EXPECT_EQ((V{at(87), at(91), at(97), at(100), at(101), at(102), at(103), at(104)}),
            (V{0xAA, 0xBB, 0x04, 0x01, 2, 3, 0x06, 0x05}));
}

}  // namespace
