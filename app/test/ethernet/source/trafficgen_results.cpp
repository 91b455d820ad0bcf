// The result computations of the traffic generator test.
#include "test/ethernet/source/trafficgen_results.h"

#include "common_lib/prefix_style.h"

namespace {

// Seconds and minutes carry the no-value byte and hours carry TRAFFICGEN_HOURS_NONE; continuous
// mode puts this in both the total and the remaining time.
constexpr TRAFFICGEN_TIME_TYPE time_none() {
  TRAFFICGEN_TIME_TYPE t{TRAFFICGEN_TIME_NONE_BYTE, TRAFFICGEN_TIME_NONE_BYTE, {}};
  t.wHours = TRAFFICGEN_HOURS_NONE;
  return t;
}

constexpr TRAFFICGEN_TIME_TYPE time_zero() { return TRAFFICGEN_TIME_TYPE{0, 0, {}}; }

// Total = elapsed + remaining as one number of seconds, so that 35 s + 35 s reads 1 min 10 s. An
// estimate too large to show stays marked as such.
TRAFFICGEN_TIME_TYPE time_sum(const TRAFFICGEN_TIME_TYPE &elapsed, const TRAFFICGEN_TIME_TYPE &remaining) {
  // An over-large estimate is passed on unchanged, so the total keeps the estimate marker and its
  // low minutes and seconds instead of a sum of marker hours.
  if (remaining.wHours == TRAFFICGEN_HOURS_ESTIMATE_OVER) {
    return remaining;
  }
  // When either part is past the hours range, a sum would mean nothing, so the total is zero
  // minutes and seconds with the over marker.
  if (elapsed.wHours == TRAFFICGEN_HOURS_OVER || remaining.wHours == TRAFFICGEN_HOURS_OVER) {
    TRAFFICGEN_TIME_TYPE t = time_zero();
    t.wHours = TRAFFICGEN_HOURS_OVER;
    return t;
  }
  // For example, 35 s plus 35 s gives 70 s, which trafficgen_time_from_seconds turns into 0 h 1
  // min 10 s.
  return trafficgen_time_from_seconds(trafficgen_seconds_of_time(elapsed) + trafficgen_seconds_of_time(remaining));
}

void set_elapsed(TRAFFICGEN_RESULT_TYPE *result, TRAFFICGEN_RUN_COUNTERS_TYPE *counters,
                 const PKT_GEN_REPORT_TYPE &report) {
  // A time stamp before the start (a generator that restarted its clock) counts as no time.
  const uint64_t us = report.qwTimeStamp > counters->qwStartTimeStamp
                          ? report.qwTimeStamp - counters->qwStartTimeStamp
                          : 0;
  // Microseconds are truncated to whole seconds, so 2,500,000 µs gives 2 s; the counters keep the
  // seconds for the frame-count estimate.
  counters->qwElapsedSeconds = us / 1000000;
  result->tElapsed = trafficgen_time_from_seconds(counters->qwElapsedSeconds);
}

void take_report_words(TRAFFICGEN_RESULT_TYPE *result, const TRAFFICGEN_RUN_SETTINGS_TYPE &settings,
                       const PKT_GEN_REPORT_TYPE &report) {
  result->dwValue4 = report.dwValue57;
  result->dwValue8 = report.dwValue61;
  result->dwRxFrames = report.dwRxFrames;
  result->dwValue38 = report.dwValue69;
  result->dwValue42 = report.dwValue73;
  // With boExtra off, the field holds the not-measured marker rather than the report's word.
  result->dwExtra = settings.boExtra != 0 ? report.dwValue77 : TRAFFICGEN_NOT_MEASURED;
  result->dwValue50 = report.dwValue85;
  result->dwAllowance = report.dwAllowance;
  result->dwErrors = report.dwErrors;
}

// The four rates in kbit/s; with sums, each rate in bit/s is added to its sum.
void take_rates(TRAFFICGEN_RESULT_TYPE *result, uint64_t *sums, const PKT_GEN_REPORT_TYPE &report) {
  // Each rate is truncated to kbit/s, so 1,234,567 bit/s shows as 1234. The sums take the full
  // bit/s value, so later averages are not built from truncated numbers.
  for (int i = 0; i < 4; ++i) {
    const uint64_t bits = convert_prefix_style_bitrate_to_qword(report.atRate[i]);
    result->adwRate[i] = static_cast<uint32_t>(bits / 1000);
    // Trailing reports pass null, so they add nothing to the sums.
    if (sums != nullptr) {
      sums[i] += bits;
    }
  }
}

}  // namespace

// Minutes and seconds are computed even when hours overflow, so the over marker still carries
// them; for example, 3725 s gives 1 h 2 min 5 s.
TRAFFICGEN_TIME_TYPE trafficgen_time_from_seconds(uint64_t seconds) {
  TRAFFICGEN_TIME_TYPE t{};
  t.wHours = seconds < TRAFFICGEN_SECONDS_HOURS_LIMIT ? static_cast<uint16_t>(seconds / 3600) : TRAFFICGEN_HOURS_OVER;
  t.bMinutes = static_cast<uint8_t>((seconds % 3600) / 60);
  t.bSeconds = static_cast<uint8_t>(seconds % 60);
  return t;
}

// Each field is widened to 64 bits before multiplying, so 65535 hours cannot overflow.
uint64_t trafficgen_seconds_of_time(const TRAFFICGEN_TIME_TYPE &time) {
  return uint64_t{time.wHours} * 3600 + uint64_t{time.bMinutes} * 60 + time.bSeconds;
}

// Frame-count mode presets nothing, because every counted report refills its frame counts, while
// continuous mode also marks the total and remaining times as having no value.
bool trafficgen_init_result_msg_data_structure(TRAFFICGEN_RESULT_TYPE *result, uint8_t mode, uint16_t frame_size) {
  bool known = true;
  switch (mode) {
    case PKT_GEN_MODE_DURATION:
      result->dwFrameCount12 = TRAFFICGEN_NO_VALUE;
      result->dwFrameCount16 = TRAFFICGEN_NO_VALUE;
      break;
    case PKT_GEN_MODE_FRAMES:
      break;
    case PKT_GEN_MODE_CONTINUOUS:
      result->dwFrameCount12 = TRAFFICGEN_NO_VALUE;
      result->dwFrameCount16 = TRAFFICGEN_NO_VALUE;
      result->tTotal = time_none();
      result->tRemaining = time_none();
      break;
    default:
      known = false;
      break;
  }
  result->wFrameSize = frame_size;
  return known;
}

bool trafficgen_get_test_estimate_time(TRAFFICGEN_RESULT_TYPE *result, uint8_t mode, uint64_t elapsed_seconds) {
  switch (mode) {
    case PKT_GEN_MODE_DURATION: {
      const uint64_t total = trafficgen_seconds_of_time(result->tTotal);
      const uint64_t elapsed = trafficgen_seconds_of_time(result->tElapsed);
      // The remaining time is total minus elapsed, floored at zero; a zero total also gives zero.
      // For example, with a total of 3600 s and 600 s elapsed, the result is 0 h 50 min 0 s.
      result->tRemaining = total == 0 || elapsed > total ? time_zero() : trafficgen_time_from_seconds(total - elapsed);
      return true;
    }
    case PKT_GEN_MODE_FRAMES: {
      const uint32_t sent = result->dwTxFrames;
      // With no frames sent, there is nothing to divide by, so the remaining time is zero.
      if (sent == 0) {
        result->tRemaining = time_zero();
        return true;
      }
      // The product in 128 bits: a long run at a high frame count must not wrap into a short estimate.
      const unsigned __int128 estimate =
          static_cast<unsigned __int128>(elapsed_seconds) * uint32_t{result->dwFrameCount16} / sent;
      // Any of the three limits marks the estimate as over; the minutes and seconds still come
      // from its low 32 bits. Worked case: 10 s elapsed, dwFrameCount16 of 1000 and 100 sent gives
      // 100 s, shown as 0 h 1 min 40 s.
      if (estimate > 0xFFFFFFFFu || estimate >= TRAFFICGEN_SECONDS_HOURS_LIMIT ||
          estimate / 3600 > TRAFFICGEN_ESTIMATE_HOURS_LIMIT) {
        TRAFFICGEN_TIME_TYPE t = trafficgen_time_from_seconds(static_cast<uint64_t>(estimate & 0xFFFFFFFFu));
        t.wHours = TRAFFICGEN_HOURS_ESTIMATE_OVER;
        result->tRemaining = t;
      } else {
        result->tRemaining = trafficgen_time_from_seconds(static_cast<uint64_t>(estimate));
      }
      return true;
    }
    case PKT_GEN_MODE_CONTINUOUS:
      // Continuous mode has nothing to estimate; tRemaining keeps what was preset.
      return true;
    default:
      return false;
  }
}

bool trafficgen_eval_result(TRAFFICGEN_RESULT_TYPE *result, TRAFFICGEN_RUN_COUNTERS_TYPE *counters,
                            const TRAFFICGEN_RUN_SETTINGS_TYPE &settings, const PKT_GEN_REPORT_TYPE &report) {
  bool known = true;
  counters->dwReports++;
  result->dwTxFrames = report.dwTxFrames;
  if (settings.bMode == PKT_GEN_MODE_FRAMES) {
    result->dwFrameCount12 = report.dwValue29;
    result->dwFrameCount16 = report.dwValue33;
  }
  // The elapsed time must be set before any estimate, which reads both tElapsed and
  // qwElapsedSeconds.
  set_elapsed(result, counters, report);
  switch (settings.bMode) {
    case PKT_GEN_MODE_DURATION:
      // tTotal is set first because the duration estimate subtracts from it.
      result->tTotal = settings.tDuration;
      trafficgen_get_test_estimate_time(result, settings.bMode, counters->qwElapsedSeconds);
      break;
    case PKT_GEN_MODE_FRAMES:
      trafficgen_get_test_estimate_time(result, settings.bMode, counters->qwElapsedSeconds);
      // The total is summed only after the estimate, since it depends on tRemaining.
      result->tTotal = time_sum(result->tElapsed, result->tRemaining);
      break;
    case PKT_GEN_MODE_CONTINUOUS:
      break;
    default:
      known = false;
      break;
  }
  // Only counted reports add to the rate sums, matching the dwReports divisor.
  take_rates(result, counters->aqwRateSum, report);
  take_report_words(result, settings, report);
  return known;
}

// Unlike trafficgen_eval_result, dwReports and the sums are left alone, and frame-count mode keeps
// the frame counts from the last counted report.
bool trafficgen_eval_trailing_result(TRAFFICGEN_RESULT_TYPE *result, TRAFFICGEN_RUN_COUNTERS_TYPE *counters,
                                     const TRAFFICGEN_RUN_SETTINGS_TYPE &settings,
                                     const PKT_GEN_REPORT_TYPE &report) {
  bool known = true;
  result->dwTxFrames = report.dwTxFrames;
  switch (settings.bMode) {
    case PKT_GEN_MODE_FRAMES:
      set_elapsed(result, counters, report);
      trafficgen_get_test_estimate_time(result, settings.bMode, counters->qwElapsedSeconds);
      result->tTotal = time_sum(result->tElapsed, result->tRemaining);
      break;
    case PKT_GEN_MODE_DURATION:
      result->dwFrameCount12 = TRAFFICGEN_NO_VALUE;
      result->dwFrameCount16 = TRAFFICGEN_NO_VALUE;
      set_elapsed(result, counters, report);
      result->tTotal = settings.tDuration;
      trafficgen_get_test_estimate_time(result, settings.bMode, counters->qwElapsedSeconds);
      break;
    case PKT_GEN_MODE_CONTINUOUS:
      result->dwFrameCount12 = TRAFFICGEN_NO_VALUE;
      result->dwFrameCount16 = TRAFFICGEN_NO_VALUE;
      set_elapsed(result, counters, report);
      result->tTotal = time_none();
      result->tRemaining = time_none();
      break;
    default:
      known = false;
      break;
  }
  take_rates(result, nullptr, report);
  take_report_words(result, settings, report);
  return known;
}

bool trafficgen_eval_frame_loss_rates(TRAFFICGEN_RESULT_TYPE *result, const TRAFFICGEN_RUN_COUNTERS_TYPE &counters,
                                      const TRAFFICGEN_RUN_SETTINGS_TYPE &settings) {
  for (int i = 0; i < 4; ++i) {
    // The average is sum divided by reports times 1000, giving kbit/s; zero reports gives zero.
    // For example, a sum of 3,000,000 bit/s over 3 reports gives 1000.
    result->adwRate[i] =
        counters.dwReports == 0
            ? 0u
            : static_cast<uint32_t>(counters.aqwRateSum[i] / (uint64_t{counters.dwReports} * 1000));
  }
  const uint32_t tx = result->dwTxFrames;
  const uint32_t rx = result->dwRxFrames;
  // This branch also covers nothing sent, so zero frames means no loss.
  if (rx >= tx) {
    result->wLossRate = 0;
    result->dwLostFrames = 0;
    return true;
  }
  if (rx != 0) {
    result->dwLostFrames = tx - rx;
    // The product is widened to 64 bits; with tx 1000 and rx 990, the loss is 10000 - 9900 = 100,
    // i.e. 1.00 %, and 10 frames are lost.
    result->wLossRate = static_cast<uint16_t>(TRAFFICGEN_LOSS_ALL - (uint64_t{rx} * 10000) / tx);
    return true;
  }
  // Nothing was received out of a nonzero send; a frame-count run configured with zero frames
  // reports no loss, and an unknown mode leaves the loss fields untouched.
  switch (settings.bMode) {
    case PKT_GEN_MODE_DURATION:
    case PKT_GEN_MODE_CONTINUOUS:
      result->wLossRate = TRAFFICGEN_LOSS_ALL;
      result->dwLostFrames = tx;
      return true;
    case PKT_GEN_MODE_FRAMES:
      result->wLossRate = settings.dwFrames != 0 ? TRAFFICGEN_LOSS_ALL : 0;
      result->dwLostFrames = settings.dwFrames != 0 ? tx : 0;
      return true;
    default:
      return false;
  }
}
