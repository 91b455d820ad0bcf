/*
 * Computes traffic figures for a GigE SHDSL line from byte and frame counts over a duration in
 * microseconds. The figures are the data rate, the framed rate with per-frame overhead bits,
 * utilization in parts per ten thousand of the interface speed, and a target bandwidth from
 * hundredths of a percent. From that target it also picks the frame spacing, by distance or by
 * gap, whose rate comes nearest. Rates are in kbit/s, rounded to nearest. A zero duration, speed
 * or bandwidth is logged and gives 0 or default outputs instead of dividing.
 */
#include "hal/controllers/xmd710_gige_shdsl.h"

#include "base/error_report.h"

namespace {

// Writes to syslog, the debug output and stderr, tagged with function and line.
#define XMD_LOG(text) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, \
               LOG_RED "[XMD710_GIGE_SHDSL_FUNC] %s %d\n\033[30C%s" LOG_RESET, __func__, __LINE__, (text))

// MICRO turns per-microsecond counts into per-second ones. The 160 bits are the 20 bytes each
// frame takes on the wire beyond its own bytes.
constexpr uint64_t MICRO = 1000000;
constexpr uint32_t PREAMBLE_AND_GAP_BITS = 160;
constexpr uint32_t MAX_BANDWIDTH_KBIT = 1000000;
constexpr uint32_t MAX_DISTANCE = 615200000;
constexpr uint32_t MIN_GAP = 12;
constexpr uint32_t MAX_GAP = 26;

// The rounded quotient; y is never 0 here.
uint64_t q(uint64_t x, uint64_t y) { return (x + y / 2) / y; }

// Example: 125000 bytes and 100 frames over 1000000 us with 160 overhead bits give 125000 bytes/s
// and 100 frames/s, so (1000000 + 16000 + 500) / 1000 = 1016 kbit/s.
uint64_t framed_kbit(uint64_t bytes, uint64_t frames, uint32_t duration_us, uint32_t overhead) {
  const uint64_t b = q(bytes * MICRO, duration_us);
  const uint64_t f = q(frames * MICRO, duration_us);
  return (b * 8 + overhead * f + 500) / 1000;
}

}  // namespace

void xmd710_gige_shdsl_calculate_datarate(uint32_t *out, uint64_t bytes, uint32_t duration_us) {
  if (duration_us == 0) {
    XMD_LOG("prevent division by zero");
    *out = 0;
    return;
  }
  *out = static_cast<uint32_t>((q(bytes * MICRO, duration_us) * 8 + 500) / 1000);
}

void xmd710_gige_shdsl_calculate_framedrate(uint32_t *out, uint64_t bytes, uint64_t frames, uint32_t duration_us,
                                            uint8_t overhead) {
  if (duration_us == 0) {
    XMD_LOG("prevent division by zero");
    *out = 0;
    return;
  }
  *out = static_cast<uint32_t>(framed_kbit(bytes, frames, duration_us, overhead));
}

void xmd710_gige_shdsl_calculate_utilization_with_framedrate(uint32_t *out, uint64_t bytes, uint64_t frames,
                                                             uint32_t duration_us, uint8_t overhead) {
  if (duration_us == 0) {
    XMD_LOG("prevent division by zero");
    *out = 0;
    return;
  }
  *out = static_cast<uint32_t>(framed_kbit(bytes, frames, duration_us, overhead + PREAMBLE_AND_GAP_BITS));
}

// Kbit/s times 10 over Mbit/s gives parts per ten thousand: 500000 kbit/s on a 1000 Mbit/s port
// gives 5000. A zero duration yields 0 from the inner call and so 0 here.
void xmd710_gige_shdsl_calculate_utilization_in_parts_per_tenthousand_with_framedrate(
    uint32_t *out, uint64_t bytes, uint64_t frames, uint32_t duration_us, uint16_t speed_mbit, uint8_t overhead) {
  if (speed_mbit == 0) {
    XMD_LOG("prevent division by zero");
    *out = 0;
    return;
  }
  uint32_t u = 0;
  xmd710_gige_shdsl_calculate_utilization_with_framedrate(&u, bytes, frames, duration_us, overhead);
  *out = static_cast<uint32_t>((speed_mbit / 2 + uint64_t(u) * 10) / speed_mbit);
}

// 10000 hundredths is 100 %; 1000000 kbit/s at 5000 gives 500000.
void xmd710_gige_shdsl_calculate_target_bandwidth_with_interface_speed_and_percent(uint32_t *out, uint32_t speed_kbit,
                                                                                   uint16_t percent_hundredths) {
  *out = static_cast<uint32_t>((uint64_t(speed_kbit) * percent_hundredths + 5000) / 10000);
}

// Example with frame size 64 at 1000000 kbit/s: 672 wire bits give a period of 672. Distance 34
// gives 988235 kbit/s, while gap 12 gives exactly 1000000, the smaller difference, so gap mode
// with gap 12 wins. On zero bandwidth, distance is left unwritten.
void xmd710_gige_shdsl_calculate_distance_with_bandwidth(uint8_t *mode, uint32_t *distance, uint8_t *gap,
                                                         uint16_t frame_size, uint32_t bandwidth_kbit) {
  if (bandwidth_kbit == 0) {
    XMD_LOG("dwBandwidthInKbitPerS was 0 -> return default values");
    *mode = XMD710_SPACING_GAP;
    *gap = MIN_GAP;
    return;
  }
  const uint64_t b = bandwidth_kbit > MAX_BANDWIDTH_KBIT ? MAX_BANDWIDTH_KBIT : bandwidth_kbit;
  const uint64_t wire_bits = 8ull * frame_size + PREAMBLE_AND_GAP_BITS;
  const uint64_t period_ns = q(wire_bits * MICRO, b);

  uint64_t d = (period_ns + 10) / 20;
  uint64_t g_rate = q(wire_bits * MICRO, 20 * d);
  // Grows the distance until its rate is no longer above the bandwidth or the bound is reached.
  while (g_rate > b && d < MAX_DISTANCE) {
    ++d;
    g_rate = q(wire_bits * MICRO, 20 * d);
  }

  uint64_t g = (period_ns + 100 - wire_bits) / 8;
  bool gap_mode_ran = false;
  uint64_t m_rate = 0;
  if (g >= MIN_GAP && g <= MAX_GAP) {
    gap_mode_ran = true;
    m_rate = q(wire_bits * MICRO, 8 * (frame_size + 8 + g));
    while (m_rate > b && g < MAX_GAP) {
      ++g;
      m_rate = q(wire_bits * MICRO, 8 * (frame_size + 8 + g));
    }
  }
  // Both differences as unsigned 32-bit numbers: a rate above the bandwidth counts as far off.
  if (gap_mode_ran && static_cast<uint32_t>(b - m_rate) < static_cast<uint32_t>(b - g_rate)) {
    *mode = XMD710_SPACING_GAP;
    *gap = static_cast<uint8_t>(g);
  } else {
    *mode = XMD710_SPACING_DISTANCE;
    *distance = static_cast<uint32_t>(d);
  }
}

// Returns 0 and writes no output when the target rounds to 0, as with zero speed or percent;
// otherwise returns 1.
uint8_t xmd710_gige_shdsl_calculate_distance(uint8_t *mode, uint32_t *distance, uint8_t *gap, uint16_t frame_size,
                                             uint32_t speed_kbit, uint16_t percent_hundredths) {
  uint32_t target = 0;
  xmd710_gige_shdsl_calculate_target_bandwidth_with_interface_speed_and_percent(&target, speed_kbit, percent_hundredths);
  if (target == 0) return 0;
  xmd710_gige_shdsl_calculate_distance_with_bandwidth(mode, distance, gap, frame_size, target);
  return 1;
}
