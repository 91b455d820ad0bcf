// The rate and time calculation of the transfer tests (test_rate_calc.h).
#include "test/core/source/test_rate_calc.h"

#include <cstring>

#include "base/byteorder.h"
#include "common_lib/prefix_style.h"

namespace {

constexpr uint64_t RESERVED = 0xFFFFFFFF00000000ull | TEST_RATE_NOT_YET;

uint64_t rounded(uint64_t x, uint64_t y) { return (x + y / 2) / y; }

}  // namespace

void test_rate_put_size(uint8_t *out, uint64_t v) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_size(v, &p);
  out[0] = p.bPrefix;
  put_le32(out + 1, p.dwMantissa.get());
}

void test_rate_put_rate(uint8_t *out, uint64_t v) {
  PREFIX_STYLE_TYPE p{};
  convert_qword_to_prefix_style_bitrate(v, &p);
  out[0] = p.bPrefix;
  put_le32(out + 1, p.dwMantissa.get());
}

uint64_t test_rate_smooth(TEST_RATE_SMOOTHER_TYPE *s, uint64_t bits, uint32_t ms, uint32_t n) {
  const TEST_RATE_SAMPLE_TYPE sample = {bits, ms, (ms == 0 ? bits : bits / ms) * 1000};
  if (n <= 2) {
    if (n <= 1) s->boValid = 0;
    s->atSample[n <= 1 ? 0 : 1] = sample;
    s->qwSmoothed = sample.qwRate;
    return s->qwSmoothed;
  }
  s->boValid = 1;
  TEST_RATE_SAMPLE_TYPE &older = s->atSample[0], &newer = s->atSample[1];
  TEST_RATE_SAMPLE_TYPE next = sample;
  if (older.qwRate > newer.qwRate && older.qwRate < sample.qwRate) {
    const uint64_t sum_bits = newer.qwBits + bits;
    const uint32_t sum_ms = newer.dwMs + ms;
    const uint64_t merged = (sum_ms == 0 ? sum_bits : sum_bits / sum_ms) * 1000;
    newer.qwRate = merged;
    next.qwRate = merged;
    s->qwSmoothed = merged;
  } else {
    s->qwSmoothed = newer.qwRate;
  }
  older = newer;
  newer = next;
  return s->qwSmoothed;
}

uint64_t test_rate_ring_add(TEST_RATE_RING_TYPE *r, uint64_t rate) {
  if (r->bFill < TEST_RATE_RING_SIZE) {
    r->aqwRing[r->bFill++] = rate;
  } else {
    r->aqwRing[r->bIndex] = rate;
    r->bIndex = static_cast<uint8_t>((r->bIndex + 1) % TEST_RATE_RING_SIZE);
  }
  uint64_t sum = 0;
  for (unsigned i = 0; i < r->bFill; ++i) sum += r->aqwRing[i];
  return sum / r->bFill;
}

void test_rate_calc_init(TEST_RATE_CALC_TYPE *c) {
  memset(c, 0, sizeof *c);
  c->tResult.wRepetition = 1;
}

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
  memset(&c->tRing, 0, sizeof c->tRing);
}

uint8_t test_rate_calc_report(TEST_RATE_CALC_TYPE *c, const TEST_RATE_REPORT_TYPE *in, uint16_t repetition,
                              uint16_t count) {
  uint8_t notes = 0;
  const bool complete = in->bPercent >= 100;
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
    const float done = static_cast<float>((repetition - 1) * 100u + in->bPercent);
    r.bOverall = static_cast<uint8_t>(done / static_cast<float>(count * 100u) * 100.0f);
    if (!c->boPlannedSet) {
      r.qwPlanned = static_cast<uint64_t>(count) * in->qwSize;
      c->boPlannedSet = 1;
    }
  }

  const uint64_t bits = delta * 8;
  const uint32_t ms = in->dwMs - c->dwPrevMs;
  c->qwPrevBytes = in->qwBytes;
  uint64_t rate;
  if (ms == 0) {
    notes |= TEST_RATE_NOTE_SAME_TIME;
    rate = bits;
  } else {
    rate = rounded(bits, ms);
  }

  c->dwReports += 1;
  c->qwSumRates += rate;
  c->qwAverage = rounded(c->qwSumRates, c->dwReports);
  r.qwAverage = c->qwAverage * 1000;
  if (repetition == 1) {
    r.dwMeanFileMs = TEST_RATE_NOT_YET;
    r.qwMeanAverage = r.qwAverage;
  }
  if (!complete) {
    c->dwPrevMs = in->dwMs;
    r.dwTotalMs += ms;
  } else {
    c->wCompletedFiles += 1;
    uint32_t t;
    if (c->qwAverage == 0) {
      notes |= TEST_RATE_NOTE_ZERO_AVG;
      t = in->dwMs;
    } else {
      t = static_cast<uint32_t>(rounded(in->qwSize * 8, c->qwAverage));
    }
    r.dwFileMs = t;
    c->dwSumFileMs += t;
    r.dwMeanFileMs = static_cast<uint32_t>(rounded(c->dwSumFileMs, c->wCompletedFiles));
    r.dwTotalMs = r.dwTotalMs - c->dwPrevMs + t;
    c->qwSumAverages += c->qwAverage * 1000;
    r.qwMeanAverage = rounded(c->qwSumAverages, c->wCompletedFiles);
    r.dwPass46 = 0;
  }

  r.qwMoving = test_rate_ring_add(&c->tRing, rate) * 1000;

  const uint64_t avg = c->qwAverage * 1000;
  if (!c->boMinMaxSet) {
    c->qwMin = c->qwMax = avg;
    c->boMinMaxSet = 1;
  } else {
    if (avg < c->qwMin) c->qwMin = avg;
    if (avg > c->qwMax) c->qwMax = avg;
  }
  if (in->bPass50 > r.bPass50Max) r.bPass50Max = in->bPass50;
  if (repetition == 1 || complete) {
    r.qwMin = c->qwMin;
    r.qwMax = c->qwMax;
  }

  // The smoother: one dip between two faster intervals is merged with the interval after it.
  test_rate_smooth(&c->tSmoother, bits, ms, c->dwReports);
  r.qwSmoothed = complete ? 0 : c->tSmoother.qwSmoothed;
  if (complete) c->tSmoother.qwSmoothed = 0;
  r.boSmoothedValid = c->tSmoother.boValid;
  return notes;
}

void test_rate_calc_stopped(TEST_RATE_CALC_TYPE *c) {
  TEST_DL_RESULT_TYPE &r = c->tResult;
  if (r.wRepetition == 1) {
    r.qwFileSize = r.qwFileBytes;
    r.dwMeanFileMs = TEST_RATE_NOT_YET;
  }
  r.qwPlanned = r.qwTotalBytes;
}

void test_rate_calc_record(const TEST_DL_RESULT_TYPE *r, uint8_t out[TEST_DL_RECORD_SIZE]) {
  // Offsets are the message's less 16 (body byte 0 is the record id).
  memset(out, 0, TEST_DL_RECORD_SIZE);
  put_le16(out + 0, r->wRepetition);
  test_rate_put_size(out + 2, r->qwFileBytes);
  test_rate_put_size(out + 7, r->qwFileSize);
  test_rate_put_size(out + 12, r->qwTotalBytes);
  test_rate_put_size(out + 17, r->qwPlanned);
  test_rate_put_size(out + 22, r->qwSize);
  out[27] = r->bPercent;
  out[28] = r->bOverall;
  put_le32(out + 29, r->dwFileMs);
  put_le32(out + 33, r->dwPass46);
  test_rate_put_rate(out + 37, r->qwAverage);
  test_rate_put_rate(out + 42, r->qwSmoothed);
  out[47] = r->boSmoothedValid;
  put_le32(out + 48, r->dwMeanFileMs);
  put_le32(out + 52, r->dwTotalMs);
  test_rate_put_rate(out + 56, r->qwMin);
  test_rate_put_rate(out + 61, r->qwMax);
  test_rate_put_rate(out + 66, r->qwMeanAverage);
  out[71] = r->bPass50;
  out[72] = r->bPass50Max;
  test_rate_put_rate(out + 73, r->qwMoving);
  put_le32(out + 78, r->dwPass51);
  put_le16(out + 82, r->wPass55);
}
