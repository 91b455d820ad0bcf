// The throughput rate search as pure functions, run against a device under test that passes every
// rate up to its capacity C and, above it, receives C: the trial rates each search mode tries, and
// where it ends. And the maximum frame rates of the frame-size records (RFC 2544 Appendix A).
#include <gtest/gtest.h>

#include <vector>

#include "test/ethernet/source/rfc2544_subtest_common.h"
#include "test/ethernet/source/rfc2544_tp_search.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"

namespace {

struct SearchRun {
  std::vector<uint64_t> rates;
  uint64_t result = 0;  // the last passed trial's rate
};

// The search of one frame size as the sub-test drives it: a first trial at M, which ends the frame
// size when it passes; otherwise the frame mode decides after every trial.
SearchRun search(uint8_t search_mode, uint64_t M, uint64_t S, uint64_t C, unsigned limit = 60) {
  SearchRun run;
  RFC2544_TP_SEARCH_TYPE s;
  s.qwMax = s.qwUpper = M;
  s.qwStep = S;
  s.bMode = rfc2544_tp_first_frame_mode(search_mode);
  s.qwRate = M;
  uint64_t slot = 0;
  for (unsigned n = 0; n < limit; ++n) {
    run.rates.push_back(s.qwRate);
    const bool ok = s.qwRate <= C;
    if (ok) slot = run.result = s.qwRate;
    if (ok && s.qwPrevious == 0) return run;
    const uint64_t measured = ok ? s.qwRate : C;
    const RFC2544_TP_DECISION_TYPE d = rfc2544_tp_rate_remaining(&s, ok, measured, slot);
    if (d.boClearSlot) slot = 0;
    if (!d.boAnother) return run;
    s.qwPrevious = s.qwRate;
    s.qwRate = d.qwNext;
  }
  ADD_FAILURE() << "no end after " << limit << " trials";
  return run;
}

// The binary search from 1 Gbit/s in steps of 10 Mbit/s against 612 Mbit/s, rate by rate.
TEST(Rfc2544TpSearch, BinarySearchTrialRates) {
  const SearchRun r = search(0, 1000000000, 10000000, 612000000);
  EXPECT_EQ(r.rates, (std::vector<uint64_t>{1000000000, 500000000, 750000000, 625000000, 562500000, 593750000,
                                            609375000, 617187500}));
  EXPECT_EQ(r.result, 609375000u);
}

// Edge cases of the binary search: a first trial that passes; a passed trial whose next rate would
// reach M ends the frame size instead of testing M again.
TEST(Rfc2544TpSearch, BinarySearchEnds) {
  EXPECT_EQ(search(0, 100000000, 1000000, 200000000).rates, (std::vector<uint64_t>{100000000}));
  RFC2544_TP_SEARCH_TYPE s;
  s.qwMax = 1000;
  s.qwStep = 10;
  s.qwRate = 900;
  s.qwPrevious = 700;  // d = 200: the next would be 1000
  EXPECT_FALSE(rfc2544_tp_rate_remaining(&s, true, 900, 900).boAnother);
  s.qwPrevious = 895;  // d = 5 <= S
  EXPECT_FALSE(rfc2544_tp_rate_remaining(&s, false, 500, 0).boAnother);
}

// Search mode 1: the verification at M fails, a quick trial half-way down to the measured rate
// rounded to the step follows, and the verification ends within one step of the capacity.
TEST(Rfc2544TpSearch, QuickSearchAndVerification) {
  struct Row {
    uint64_t M, S, C;
  } rows[] = {{1000000000, 10000000, 612000000},
              {100000000, 1000000, 60000000},
              {1000000000, 1000000, 333333333},
              {1000000000, 10000000, 995000000},
              {1000000000, 10000000, 15000000}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "C " << row.C << " S " << row.S);
    const SearchRun r = search(1, row.M, row.S, row.C);
    ASSERT_GE(r.rates.size(), 2u);
    EXPECT_EQ(r.rates[0], row.M);
    const uint64_t VS = row.C / row.S * row.S;
    if (row.M - VS > row.S) {
      EXPECT_EQ(r.rates[1], row.M - (row.M - VS + 1) / 2) << "a quick trial half-way to the measured rate";
    }
    EXPECT_LE(r.result, row.C);
    EXPECT_GE(r.result + row.S, row.C) << "ends within one step of the capacity";
  }
}

// A measured rate more than a step above the trial rate counts as the trial rate.
TEST(Rfc2544TpSearch, MeasuredAboveTheTrialRate) {
  RFC2544_TP_SEARCH_TYPE s;
  s.qwMax = s.qwUpper = s.qwRate = 1000;
  s.qwStep = 10;
  s.bMode = FRAME_MODE_VERIFY;
  const RFC2544_TP_DECISION_TYPE d = rfc2544_tp_rate_remaining(&s, false, 5000, 0);
  EXPECT_TRUE(d.boAnother);
  EXPECT_EQ(d.qwNext, 990u) << "R - S, as for a measured rate equal to R";
  EXPECT_EQ(s.qwReference, 1000u);
}

// Records 63 and 64 bytes 24..27: frames per second in thousandths at the maximum rate.
TEST(Rfc2544TpRecords, MaximumFrameRatesOfAppendixA) {
  EXPECT_EQ(rfc2544_tp_max_fps_milli(10000000, 64), 14880952u);
  EXPECT_EQ(rfc2544_tp_max_fps_milli(10000000, 512), 2349624u);
  EXPECT_EQ(rfc2544_tp_max_fps_milli(10000000, 1518), 812744u);
  EXPECT_EQ(rfc2544_tp_max_fps_milli(100000000, 64), 148809524u);
  EXPECT_EQ(rfc2544_tp_max_fps_milli(100000000, 0), 0u);
}

}  // namespace

// The sub-tests' shared trial arithmetic: a trial without a duration is done (100 %, no division);
// progress rounds and stops at 100; the elapsed time runs on 64-bit microseconds (a trial beyond
// 71.6 minutes, or 18.2 hours, does not wrap), a stamp before the trial's start is no time.
TEST(Rfc2544SubCommon, ProgressAndElapsedTime) {
  struct Case {
    uint16_t elapsed, duration;
    uint8_t progress;
  };
  for (const Case &c : {Case{0, 0, 100}, Case{7, 0, 100}, Case{1, 3, 33}, Case{2, 3, 67}, Case{5, 3, 100},
                        Case{0xFFFF, 1, 100}, Case{0, 60, 0}}) {
    EXPECT_EQ(rfc2544_sub_progress(c.elapsed, c.duration), c.progress) << c.elapsed << "/" << c.duration;
  }
  uint64_t us = 1;
  const uint64_t start = 5000000;
  EXPECT_EQ(rfc2544_sub_elapsed(start + 72ull * 60 * 1000000, start, &us), 72u * 60);
  EXPECT_EQ(us, 72ull * 60 * 1000000);
  EXPECT_EQ(rfc2544_sub_elapsed(start + 1499999, start, &us), 1u) << "rounded";
  EXPECT_EQ(rfc2544_sub_elapsed(start - 1, start, &us), 0u);
  EXPECT_EQ(us, 0u);
  EXPECT_EQ(rfc2544_sub_elapsed(start + 20ull * 3600 * 1000000, start, &us), 20u * 3600) << "beyond 16 bits";
}

// A trial duration as the profile holds it (seconds, minutes, big-endian hours), 18 hours and more
// included, and the progress of such a trial.
TEST(Rfc2544SubCommon, LongTrialDurations) {
  const uint8_t day[4] = {0, 0, 0, 24}, wrap[4] = {16, 12, 0, 18}, most[4] = {59, 59, 0xFF, 0xFF};
  EXPECT_EQ(rfc2544_sub_seconds(day), 86400u);
  EXPECT_EQ(rfc2544_sub_seconds(wrap), 65536u);
  EXPECT_EQ(rfc2544_sub_seconds(most), 65535u * 3600 + 3599);
  EXPECT_EQ(rfc2544_sub_progress(12 * 3600, 86400), 50);
  EXPECT_EQ(rfc2544_sub_progress(65535u * 3600 + 3599, 65535u * 3600 + 3599), 100);
}
