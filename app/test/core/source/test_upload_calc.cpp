// The rate and time calculation of the upload tests (test_upload_calc.h).
#include "test/core/source/test_upload_calc.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

// The planned total shown when the count is 0: the upper 32 bits set, with TEST_RATE_NOT_YET in
// the lower bits.
constexpr uint64_t RESERVED = 0xFFFFFFFF00000000ull | TEST_RATE_NOT_YET;
// The number of re-reads after the first read of a record; if no two reads in a row agree, the
// last read is decoded.
constexpr unsigned READ_TRIES = 4;

// Copies byte by byte through the volatile pointer, so that each pass reads the shared mapping
// again; memcpy does not take a volatile source.
void copy_record(const volatile uint8_t *from, uint8_t *to) {
  for (std::size_t i = 0; i < TEST_UL_SHM_RECORD_SIZE; ++i) to[i] = from[i];
}

}  // namespace

// Bytes sent at offset 0, the two stamps at 8 and 16, the counter at 24 and the value at 28; bytes
// 30 and 31 of the 32 are not read.
void test_ul_shm_decode(const uint8_t *p, TEST_UL_SHM_RECORD_TYPE *out) {
  out->qwBytes = get_be64(p);
  out->qwFirstMs = get_be64(p + 8);
  out->qwLastMs = get_be64(p + 16);
  out->dwCounter = get_be32(p + 24);
  out->wValue = get_be16(p + 28);
}

void test_ul_shm_read_record(const volatile uint8_t *area, unsigned k, TEST_UL_SHM_RECORD_TYPE *out) {
  // No lock between the writer and us: a read that catches the writer in the middle of an update
  // differs from the next one.
  const volatile uint8_t *at = area + k * TEST_UL_SHM_RECORD_SIZE;
  uint8_t a[TEST_UL_SHM_RECORD_SIZE], b[TEST_UL_SHM_RECORD_SIZE];
  copy_record(at, a);
  // Each pass compares a fresh read with the one before: a match stops the loop, and a mismatch
  // keeps the fresh read and tries again.
  for (unsigned i = 0; i < READ_TRIES; ++i) {
    copy_record(at, b);
    if (memcmp(a, b, sizeof a) == 0) break;
    memcpy(a, b, sizeof a);
  }
  test_ul_shm_decode(a, out);
}

void test_ul_shm_sum(const volatile uint8_t *area, unsigned n, TEST_UL_SHM_SUM_TYPE *out) {
  memset(out, 0, sizeof *out);
  if (area == nullptr) return;
  if (n > TEST_UL_MAX_UPLOADS) n = TEST_UL_MAX_UPLOADS;
  for (unsigned k = 0; k < n; ++k) {
    TEST_UL_SHM_RECORD_TYPE r;
    test_ul_shm_read_record(area, k, &r);
    out->qwBytes += r.qwBytes;
    // A zero stamp never overwrites: with first stamps 500 and 0 the sum keeps 500, and with 500
    // and 700 the later record's 700 wins.
    if (r.qwFirstMs != 0) out->qwFirstMs = r.qwFirstMs;
    if (r.qwLastMs > out->qwLastMs) out->qwLastMs = r.qwLastMs;
    out->dwCounters += r.dwCounter;
    if (r.wValue > out->wMaxValue) out->wMaxValue = r.wValue;
  }
}

void test_ul_calc_init(TEST_UL_CALC_TYPE *c, uint64_t s, uint8_t conf_prefix, uint32_t conf_mantissa, uint16_t count,
                       uint8_t uploads, uint64_t line_rate) {
  memset(c, 0, sizeof *c);
  c->qwS = s;
  c->wCount = count;
  c->bUploads = uploads;
  c->qwLineRate = line_rate;
  c->wRepetition = 1;
  TEST_UL_RESULT_TYPE &r = c->tResult;
  r.wRepetition = 1;
  r.qwSize = s;
  r.bConfPrefix = conf_prefix;
  r.dwConfMantissa = conf_mantissa;
  r.bUploads = uploads;
  r.dwMeanRepMs = TEST_RATE_NOT_YET;
  // Without a size there is no percentage or remaining time from the start, so the first snapshot
  // already shows them as absent.
  if (s == 0) {
    r.bPercent = TEST_RATE_PERCENT_NONE;
    r.bOverall = TEST_RATE_PERCENT_NONE;
    r.dwRemainingS = TEST_RATE_NOT_YET;
  }
  c->tSnapshot = r;
}

uint16_t test_ul_calc(TEST_UL_CALC_TYPE *c, const TEST_UL_SHM_SUM_TYPE *sum, uint64_t now_ms, uint8_t running) {
  TEST_UL_RESULT_TYPE &r = c->tResult;
  uint16_t notes = 0;
  c->dwPolls += 1;
  // The first poll of a repetition counts as one second, the read period; later polls count the
  // measured gap on the monotonic clock.
  const uint64_t wall = c->boPrev ? now_ms - c->qwPrevNowMs : 1000;
  if (sum->wMaxValue > r.wMaxValue) r.wMaxValue = sum->wMaxValue;
  r.dwCounters = sum->dwCounters + c->dwBase;

  // The interval: from the first stamp, then from the previous latest one. A stamp that did not
  // advance (or went back) is no new data.
  const uint64_t from = c->boPrev ? c->qwPrevLastMs : sum->qwFirstMs;
  // Returns before the previous values move, so a stale poll leaves boPrev and the stamps as they
  // were, and the next advance is measured from the last stamp that advanced.
  if (sum->qwLastMs <= from) return sum->qwLastMs < from ? TEST_UL_NOTE_STAMP_BACK : 0;
  // The repetition's 100 % was taken: what comes after it adds nothing.
  const bool reached = c->qwS != 0 && c->qwRepBytes >= c->qwS;
  // Once the repetition's bytes reach S, every poll returns 0 until test_ul_calc_next clears
  // qwRepBytes.
  if (reached) return 0;
  const uint64_t dt = sum->qwLastMs - from;
  notes |= TEST_UL_NOTE_NEW_DATA;
  c->boFoundData = 1;
  if (wall == 0) notes |= TEST_UL_NOTE_ZERO_WALL;

  uint64_t delta = 0;
  // On a falling sum the delta is 0, but qwPrevBytes still takes the lower sum below, so the next
  // interval counts from there.
  if (sum->qwBytes >= c->qwPrevBytes) {
    delta = sum->qwBytes - c->qwPrevBytes;
  } else {
    notes |= TEST_UL_NOTE_BACKWARDS;
  }
  const uint64_t rate = delta / dt * 8000;
  r.dwElapsedMs = static_cast<uint32_t>(r.dwElapsedMs + wall);
  c->qwRepBytes += delta;
  r.qwTotalBytes += delta;
  r.qwFileBytes += delta;
  // The previous values move on whatever the rest of the calculation does, so that no interval
  // is counted twice.
  c->boPrev = 1;
  c->qwPrevLastMs = sum->qwLastMs;
  c->qwPrevBytes = sum->qwBytes;
  c->qwPrevNowMs = now_ms;
  if (sum->qwBytes != 0) c->dwNonZeroPolls += 1;

  bool complete = false;
  if (c->qwS == 0) {
    notes |= TEST_UL_NOTE_ZERO_SIZE;
    r.bPercent = TEST_RATE_PERCENT_NONE;
    r.bOverall = TEST_RATE_PERCENT_NONE;
  } else {
    // Example: S 1 000 000 and 1 050 000 bytes give p 105, which is capped at 100, so the
    // repetition is complete.
    const uint64_t p = c->qwRepBytes * 100 / c->qwS;
    r.bPercent = static_cast<uint8_t>(p > 100 ? 100 : p);
    complete = r.bPercent == 100;
    if (c->wCount == 0) {
      r.bOverall = TEST_RATE_PERCENT_NONE;
    } else {
      // A repetition beyond the count (the machine never starts one) reads as all done, not as
      // a share above 100 %.
      const float done = static_cast<float>((c->wRepetition - 1) * 100u + r.bPercent);
      const float share = done / static_cast<float>(c->wCount * 100u) * 100.0f;
      r.bOverall = static_cast<uint8_t>(share > 100.0f ? 100.0f : share);
    }
  }
  if (!c->boPlannedSet) {
    c->boPlannedSet = 1;
    if (c->wCount == 0) {
      r.qwPlanned = RESERVED;
    } else {
      // With a configured mantissa of 0 only one file's size is planned, whatever the count.
      r.qwPlanned = r.dwConfMantissa == 0 ? c->qwS : c->wCount * c->qwS;
    }
  }

  c->dwReads += 1;
  // At completion the means over all completed repetitions are updated, and dwBase takes the
  // counters, so the next repetition's counters start from them.
  if (complete) {
    notes |= TEST_UL_NOTE_COMPLETE;
    if (r.dwElapsedMs == 0) {
      notes |= TEST_UL_NOTE_ZERO_ELAPSED;
      r.qwAverage = 0;
    } else {
      r.qwAverage = c->qwRepBytes / r.dwElapsedMs * 8000;
    }
    c->wCompleted += 1;
    r.dwTotalMs = static_cast<uint32_t>(r.dwTotalMs + dt);
    c->qwSumAverages += r.qwAverage;
    c->dwSumRepMs += r.dwElapsedMs;
    r.dwMeanRepMs = c->dwSumRepMs / c->wCompleted;
    r.qwMeanAverage = c->qwSumAverages / c->wCompleted;
    c->dwBase = r.dwCounters;
    // With several uploaders the file bytes are capped at S.
    if (c->bUploads > 1 && r.qwFileBytes > c->qwS) r.qwFileBytes = c->qwS;
    r.dwRemainingS = 0;
  } else {
    if (r.dwElapsedMs == 0) {
      notes |= TEST_UL_NOTE_ZERO_ELAPSED;
      r.qwAverage = 0;
    } else {
      // Example: 2 500 000 bytes in 10 000 ms give 2 000 000 bit/s; with S 5 000 000 the remaining
      // time is 2 500 000 x 8 / 2 000 000 = 10 s.
      r.qwAverage = c->qwRepBytes * 8000 / r.dwElapsedMs;
    }
    if (c->wRepetition == 1) {
      r.dwMeanRepMs = TEST_RATE_NOT_YET;
      r.qwMeanAverage = r.qwAverage;
      r.dwTotalMs = r.dwElapsedMs;
    } else {
      r.dwTotalMs = static_cast<uint32_t>(r.dwTotalMs + dt);
    }
    // A zero average returns before the ring, extremes, smoother and snapshot are touched, so
    // record 5 keeps the previous poll's values.
    if (r.qwAverage == 0) return notes | TEST_UL_NOTE_ZERO_AVERAGE;
    r.dwRemainingS = c->qwS == 0 ? TEST_RATE_NOT_YET
                                 : static_cast<uint32_t>((c->qwS - c->qwRepBytes) * 8 / r.qwAverage);
  }

  r.qwMoving = test_rate_ring_add(&c->tRing, rate);
  // A qwMin of 0 means no minimum yet.
  if (r.qwAverage < c->qwMin || c->qwMin == 0) c->qwMin = r.qwAverage;
  if (r.qwAverage > c->qwMax) c->qwMax = r.qwAverage;
  // From repetition 2 on, the extremes still accumulate in the calculation but reach the result
  // only at 100 %.
  if (c->wRepetition == 1 || complete) {
    r.qwMin = c->qwMin;
    r.qwMax = c->qwMax;
  }
  r.qwCurrent = test_rate_smooth(&c->tSmoother, delta * 8, static_cast<uint32_t>(dt), c->dwReads);
  r.boCurrentValid = c->tSmoother.boValid;
  if (complete) r.qwCurrent = 0;
  // With two or more uploaders the current rate is the ring's moving value; above a known line
  // rate both are set to 90 % of it, for example 100 000 000 gives 90 000 000.
  if (c->bUploads >= 2 && r.qwCurrent != 0) {
    r.qwCurrent = r.qwMoving;
    if (c->qwLineRate != 0 && r.qwCurrent > c->qwLineRate) {
      r.qwCurrent = static_cast<uint64_t>(static_cast<double>(c->qwLineRate) * 0.9);
      r.qwMoving = r.qwCurrent;
    }
  }
  r.bRunning = running;
  c->tSnapshot = r;
  return notes;
}

// Clearing boPrev and the previous values makes the next calculation measure from the sum's first
// stamp with a wall time of 1000 ms, as in repetition 1.
void test_ul_calc_next(TEST_UL_CALC_TYPE *c) {
  TEST_UL_RESULT_TYPE &r = c->tResult;
  c->wRepetition = static_cast<uint16_t>(c->wRepetition + 1);
  r.wRepetition = c->wRepetition;
  r.qwFileBytes = 0;
  // Without a size the percentage stays TEST_RATE_PERCENT_NONE.
  if (c->qwS != 0) r.bPercent = 0;
  r.dwElapsedMs = 0;
  r.qwAverage = 0;
  r.qwCurrent = 0;
  r.boCurrentValid = 0;
  r.qwMoving = 0;
  c->qwRepBytes = 0;
  c->dwReads = 0;
  c->boPrev = 0;
  c->qwPrevNowMs = c->qwPrevLastMs = c->qwPrevBytes = 0;
  memset(&c->tRing, 0, sizeof c->tRing);
  memset(&c->tSmoother, 0, sizeof c->tSmoother);
  r.dwCounters = c->dwBase;
}

// Changes only the snapshot, the values record 5 is built from; the working result is left as it
// is.
void test_ul_calc_stopped(TEST_UL_CALC_TYPE *c) {
  TEST_UL_RESULT_TYPE &s = c->tSnapshot;
  if (c->wRepetition == 1) s.dwMeanRepMs = TEST_RATE_NOT_YET;
  s.qwPlanned = c->tResult.qwTotalBytes;
}

// Sizes and rates take five bytes each, abPass takes bytes 71 to 75 and the value ends the 89
// bytes at 87 and 88.
void test_ul_record(const TEST_UL_RESULT_TYPE *r, uint8_t out[TEST_UL_RECORD_SIZE]) {
  // Offsets are the message's less 16 (body byte 0 is the record id).
  memset(out, 0, TEST_UL_RECORD_SIZE);
  put_le16(out + 0, r->wRepetition);
  test_rate_put_size(out + 2, r->qwFileBytes);
  test_rate_put_size(out + 7, r->qwSize);
  test_rate_put_size(out + 12, r->qwTotalBytes);
  test_rate_put_size(out + 17, r->qwPlanned);
  out[22] = r->bConfPrefix;
  put_le32(out + 23, r->dwConfMantissa);
  out[27] = r->bPercent;
  out[28] = r->bOverall;
  put_le32(out + 29, r->dwElapsedMs);
  put_le32(out + 33, r->dwRemainingS);
  test_rate_put_rate(out + 37, r->qwAverage);
  test_rate_put_rate(out + 42, r->qwCurrent);
  out[47] = r->boCurrentValid;
  put_le32(out + 48, r->dwMeanRepMs);
  put_le32(out + 52, r->dwTotalMs);
  test_rate_put_rate(out + 56, r->qwMin);
  test_rate_put_rate(out + 61, r->qwMax);
  test_rate_put_rate(out + 66, r->qwMeanAverage);
  memcpy(out + 71, r->abPass, sizeof r->abPass);
  test_rate_put_rate(out + 76, r->qwMoving);
  put_le32(out + 81, r->dwCounters);
  out[85] = r->bRunning;
  out[86] = r->bUploads;
  put_le16(out + 87, r->wMaxValue);
}
