// The rate and time calculation of the transfer tests (test_rate_calc.h).
#include "test/core/source/test_rate_calc.h"

#include <cstring>

#include "base/byteorder.h"
#include "common_lib/prefix_style.h"

namespace {

// Written to qwPlanned while the repetition count is 0: its low 32 bits are TEST_RATE_NOT_YET and
// its high 32 bits are all set.
constexpr uint64_t RESERVED = 0xFFFFFFFF00000000ull | TEST_RATE_NOT_YET;

// Quotient rounded half up: rounded(7, 2) = (7 + 1) / 2 = 4 and rounded(5, 3) = (5 + 1) / 3 = 2.
// Callers keep y above 0.
uint64_t rounded(uint64_t x, uint64_t y) { return (x + y / 2) / y; }

// Five bytes: the prefix byte, then the 32-bit mantissa little-endian, from the size form of the
// prefix-style conversion.
void put_size(uint8_t *out, uint64_t v) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_size(v, &p);
  out[0] = p.bPrefix;
  put_le32(out + 1, p.dwMantissa.get());
}

// Same five-byte layout as put_size, but from the bitrate form of the conversion.
void put_rate(uint8_t *out, uint64_t v) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_bitrate(v, &p);
  out[0] = p.bPrefix;
  put_le32(out + 1, p.dwMantissa.get());
}

}  // namespace

// Zeroing also clears the values that run across files: totals, min and max, the completed-file
// sums, boPlannedSet and boMinMaxSet. Only this function clears them. Repetition 1 lets a record
// sent before any report show the first repetition.
void test_rate_calc_init(TEST_RATE_CALC_TYPE *c) {
  memset(c, 0, sizeof *c);
  c->tResult.wRepetition = 1;
}

// Only the per-file values are cleared, so totals, min and max and the completed-file sums carry
// on. With dwReports back at 0, the next two reports refill the smoother's samples and clear
// boSmoothedValid.
void test_rate_calc_next_file(TEST_RATE_CALC_TYPE *c, uint16_t repetition) {
  TEST_DL_RESULT_TYPE &r = c->tResult;
  r.wRepetition = repetition;
  r.qwFileBytes = 0;
  r.dwFileMs = 0;
  r.qwFileSize = 0;
  r.qwAverage = 0;
  r.bPass50 = 0;
  c->boComplete = 0;
  c->qwPrevBytes = 0;
  c->dwPrevMs = 0;
  c->qwSumRates = 0;
  c->dwReports = 0;
  c->qwAverage = 0;
  memset(c->aqwRing, 0, sizeof c->aqwRing);
  c->bRingFill = 0;
  c->bRingIndex = 0;
}

uint8_t test_rate_calc_report(TEST_RATE_CALC_TYPE *c, const TEST_RATE_REPORT_TYPE *in, uint16_t repetition,
                              uint16_t count) {
  uint8_t notes = 0;
  const bool complete = in->bPercent >= 100;
  // A second 100 % returns before any field is touched, so the state and the record stay as the
  // first 100 % left them.
  if (complete && c->boComplete) return TEST_RATE_NOTE_SECOND_100;
  if (complete) c->boComplete = 1;
  TEST_DL_RESULT_TYPE &r = c->tResult;
  r.wRepetition = repetition;
  r.qwFileSize = in->qwSize;
  r.qwSize = in->qwSize;
  r.bPercent = in->bPercent;
  r.dwFileMs = in->dwMs;
  r.dwPass46 = in->dwPass46;
  r.bPass50 = in->bPass50;
  r.dwPass51 = in->dwPass51;
  r.wPass55 = in->wPass55;

  // Bytes of the interval: a count that went back adds nothing (64 bits throughout).
  uint64_t delta = 0;
  // Example: the previous count is 5000 and this report says 3000. The interval adds 0 bytes and
  // sets the note, and qwPrevBytes still becomes 3000 below, so the next interval counts from
  // 3000.
  if (in->qwBytes >= c->qwPrevBytes) {
    delta = in->qwBytes - c->qwPrevBytes;
  } else {
    notes |= TEST_RATE_NOTE_BACKWARDS;
  }
  r.qwTotalBytes += delta;
  r.qwFileBytes += delta;

  if (count == 0) {
    r.bOverall = TEST_RATE_PERCENT_NONE;
    r.qwPlanned = RESERVED;
  } else {
    // Whole repetitions done, in percent, plus this file's percent. Repetition 2 of 3 at 50 %
    // gives done = 150, and 150 / 300 * 100 = 50. The float result is truncated into a byte.
    const float done = static_cast<float>((repetition - 1) * 100u + in->bPercent);
    r.bOverall = static_cast<uint8_t>(done / static_cast<float>(count * 100u) * 100.0f);
    // Set once per run from the first report's file size, since only init clears boPlannedSet.
    if (!c->boPlannedSet) {
      r.qwPlanned = static_cast<uint64_t>(count) * in->qwSize;
      c->boPlannedSet = 1;
    }
  }

  const uint64_t bits = delta * 8;
  // dwPrevMs advances only on reports below 100 %, so at 100 % this interval reaches back to the
  // last incomplete report.
  const uint32_t ms = in->dwMs - c->dwPrevMs;
  c->qwPrevBytes = in->qwBytes;
  uint64_t rate;
  if (ms == 0) {
    notes |= TEST_RATE_NOTE_SAME_TIME;
    // With no elapsed time, the interval's bits count as if it lasted 1 ms.
    rate = bits;
  } else {
    // Bits per millisecond are kbit/s: 125000 bytes in 500 ms give 1000000 / 500 = 2000.
    rate = rounded(bits, ms);
  }

  c->dwReports += 1;
  c->qwSumRates += rate;
  // Plain mean of the interval rates, not weighted by interval length. Rates of 2000 and 1000 give
  // rounded(3000, 2) = 1500.
  c->qwAverage = rounded(c->qwSumRates, c->dwReports);
  r.qwAverage = c->qwAverage * 1000;
  // During repetition 1 the mean average follows the current file, and the mean time stays not-yet
  // until the 100 % branch below overwrites it.
  if (repetition == 1) {
    r.dwMeanFileMs = TEST_RATE_NOT_YET;
    r.qwMeanAverage = r.qwAverage;
  }
  if (!complete) {
    c->dwPrevMs = in->dwMs;
    // Elapsed time is summed from the intervals of incomplete reports.
    r.dwTotalMs += ms;
  } else {
    c->wCompletedFiles += 1;
    uint32_t t;
    // A zero average would divide by 0 below, so the program's own milliseconds become the file's
    // time.
    if (c->qwAverage == 0) {
      notes |= TEST_RATE_NOTE_ZERO_AVG;
      t = in->dwMs;
    } else {
      // Size in bits over kbit/s gives milliseconds. 1000000 bytes at 2000 kbit/s give 8000000 /
      // 2000 = 4000 ms.
      t = static_cast<uint32_t>(rounded(in->qwSize * 8, c->qwAverage));
    }
    r.dwFileMs = t;
    c->dwSumFileMs += t;
    r.dwMeanFileMs = static_cast<uint32_t>(rounded(c->dwSumFileMs, c->wCompletedFiles));
    // The running total gives up the time counted so far for this file (dwPrevMs) and takes the
    // computed time instead. A total of 10000 with 4000 counted and t = 4200 becomes 10200.
    r.dwTotalMs = r.dwTotalMs - c->dwPrevMs + t;
    c->qwSumAverages += c->qwAverage * 1000;
    r.qwMeanAverage = rounded(c->qwSumAverages, c->wCompletedFiles);
    r.dwPass46 = 0;
  }

  // The first five rates fill slots 0 to 4 and leave bRingIndex at 0, which then holds the oldest
  // rate. Each later rate overwrites the oldest slot and moves the index on.
  if (c->bRingFill < TEST_RATE_RING_SIZE) {
    c->aqwRing[c->bRingFill++] = rate;
  } else {
    c->aqwRing[c->bRingIndex] = rate;
    c->bRingIndex = static_cast<uint8_t>((c->bRingIndex + 1) % TEST_RATE_RING_SIZE);
  }
  uint64_t ring = 0;
  for (unsigned i = 0; i < c->bRingFill; ++i) ring += c->aqwRing[i];
  // bRingFill is at least 1 here. Rates of 2000, 1000 and 1500 give 4500 / 3 = 1500, truncated,
  // times 1000 = 1500000 bit/s.
  r.qwMoving = ring / c->bRingFill * 1000;

  const uint64_t avg = c->qwAverage * 1000;
  // Min and max compare the file's running average after every report of every file since init,
  // not only the averages of finished files.
  if (!c->boMinMaxSet) {
    c->qwMin = c->qwMax = avg;
    c->boMinMaxSet = 1;
  } else {
    if (avg < c->qwMin) c->qwMin = avg;
    if (avg > c->qwMax) c->qwMax = avg;
  }
  if (in->bPass50 > r.bPass50Max) r.bPass50Max = in->bPass50;
  // The record takes min and max only in repetition 1 or at a file's 100 %. At other times it
  // keeps the last values it was given.
  if (repetition == 1 || complete) {
    r.qwMin = c->qwMin;
    r.qwMax = c->qwMax;
  }

  // The smoother: one dip between two faster intervals is merged with the interval after it.
  const TEST_RATE_SAMPLE_TYPE sample = {bits, ms, (ms == 0 ? bits : bits / ms) * 1000};
  // The first two reports of a file only fill the samples, and the smoothed value is the sample's
  // own rate.
  if (c->dwReports <= 2) {
    if (c->dwReports == 1) c->boSmoothedValid = 0;
    c->atSample[c->dwReports - 1] = sample;
    c->qwSmoothed = sample.qwRate;
  } else {
    c->boSmoothedValid = 1;
    TEST_RATE_SAMPLE_TYPE &older = c->atSample[0], &newer = c->atSample[1];
    TEST_RATE_SAMPLE_TYPE next = sample;
    // A dip is an older rate above the newer rate with the current rate above the older. Example:
    // older 2000000, newer 500000 bits in 500 ms, current 750000 bits in 500 ms. The merged rate
    // is 1250000 / 1000 * 1000 = 1250000 bit/s, and it replaces both the newer rate and the rate
    // carried forward.
    if (older.qwRate > newer.qwRate && older.qwRate < sample.qwRate) {
      const uint64_t sum_bits = newer.qwBits + bits;
      const uint32_t sum_ms = newer.dwMs + ms;
      const uint64_t merged = (sum_ms == 0 ? sum_bits : sum_bits / sum_ms) * 1000;
      newer.qwRate = merged;
      next.qwRate = merged;
      c->qwSmoothed = merged;
    } else {
      // With no dip, the value shown is the newer kept sample, one report behind the current one.
      c->qwSmoothed = newer.qwRate;
    }
    older = newer;
    newer = next;
  }
  // A completed file shows 0 and leaves no smoothed value behind for the next file.
  r.qwSmoothed = complete ? 0 : c->qwSmoothed;
  if (complete) c->qwSmoothed = 0;
  r.boSmoothedValid = c->boSmoothedValid;
  return notes;
}

void test_rate_calc_stopped(TEST_RATE_CALC_TYPE *c) {
  TEST_DL_RESULT_TYPE &r = c->tResult;
  // A stop in repetition 1 leaves the file's size unknown, so the record shows the bytes received
  // and the mean time stays not-yet.
  if (r.wRepetition == 1) {
    r.qwFileSize = r.qwFileBytes;
    r.dwMeanFileMs = TEST_RATE_NOT_YET;
  }
  r.qwPlanned = r.qwTotalBytes;
}

// Each size or rate takes 5 bytes, so the fields follow one another without gaps up to wPass55 at
// bytes 82 and 83 of the 84.
void test_rate_calc_record(const TEST_DL_RESULT_TYPE *r, uint8_t out[TEST_DL_RECORD_SIZE]) {
  // Offsets are the message's less 16 (body byte 0 is the record id).
  memset(out, 0, TEST_DL_RECORD_SIZE);
  put_le16(out + 0, r->wRepetition);
  put_size(out + 2, r->qwFileBytes);
  put_size(out + 7, r->qwFileSize);
  put_size(out + 12, r->qwTotalBytes);
  put_size(out + 17, r->qwPlanned);
  put_size(out + 22, r->qwSize);
  out[27] = r->bPercent;
  out[28] = r->bOverall;
  put_le32(out + 29, r->dwFileMs);
  put_le32(out + 33, r->dwPass46);
  put_rate(out + 37, r->qwAverage);
  put_rate(out + 42, r->qwSmoothed);
  out[47] = r->boSmoothedValid;
  put_le32(out + 48, r->dwMeanFileMs);
  put_le32(out + 52, r->dwTotalMs);
  put_rate(out + 56, r->qwMin);
  put_rate(out + 61, r->qwMax);
  put_rate(out + 66, r->qwMeanAverage);
  out[71] = r->bPass50;
  out[72] = r->bPass50Max;
  put_rate(out + 73, r->qwMoving);
  put_le32(out + 78, r->dwPass51);
  put_le16(out + 82, r->wPass55);
}
