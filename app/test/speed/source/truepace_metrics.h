// The TCP metrics of a truepace run (RFC 6349: transfer-time ratio, TCP efficiency, buffer delay),
// the bandwidth-delay product of a bottleneck run, and the menu's result record 143. Pure functions
// over 64-bit integers: every division is guarded, and a value that cannot be computed is the
// field's not-available code rather than a wrapped number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/prefix_style.h"
#include "test/speed/source/test_truepace.h"

inline constexpr uint16_t TRUEPACE_NA16 = 0xFFFE;
inline constexpr uint32_t TRUEPACE_NA32 = 0xFFFFFFFE;
// The largest values that are not codes: results above them are held there.
inline constexpr uint16_t TRUEPACE_MAX16 = 0xFFF9;
inline constexpr uint32_t TRUEPACE_MAX32 = 0xFFFFFFF9;

// Bytes a frame adds to an IP packet on the line: 8 where the first virtual line of the IP profile
// carries its flag (byte 54 of the virtual-line record), else 38 (Ethernet framing).
uint32_t truepace_frame_overhead(uint8_t vline_flag);
// The TCP segment size for a path MTU: less 40 bytes of headers over IPv4 (IP mode 0), 60 otherwise;
// 0 when the MTU does not hold the headers.
uint32_t truepace_mss(uint16_t mtu, uint8_t ip_mode);
// Frames per second the line carries at its rate, and the ideal TCP rate they give (bit/s).
uint64_t truepace_frames_per_second(uint64_t line_rate, uint16_t mtu, uint32_t overhead);
uint64_t truepace_ideal_rate(uint64_t frames_per_second, uint32_t mss);

struct TRUEPACE_METRICS_IN_TYPE {
  PREFIX_STYLE_TYPE tLineRate;  // the service's rate of the direction (a code: not reported)
  uint16_t wMtu;
  uint8_t bIpMode;
  uint32_t dwOverhead;
  uint64_t qwBytes;        // the direction's byte total
  uint32_t dwRetransmits;  // the direction's retransmissions (codes from 0xFFFFFFFA)
  uint32_t dwStartMs, dwEndMs;  // the current report's interval
  uint32_t dwRtt;      // the report's RTT in microseconds (codes from 0xFFFFFFFA)
  uint32_t dwBaseRtt;  // the baseline RTT in microseconds
  bool boEfficiencyUnknown;  // iperf's download has no retransmission count
};
struct TRUEPACE_METRICS_TYPE {
  uint16_t wTransferTimeRatio;  // x 100
  uint16_t wEfficiency;         // percent x 100
  uint32_t dwBufferDelay;       // percent x 100
};
TRUEPACE_METRICS_TYPE truepace_calc_metrics(const TRUEPACE_METRICS_IN_TYPE &in);

// The bandwidth-delay product in bits of a bottleneck bandwidth (bit/s) and the baseline RTT (us).
uint32_t truepace_bdp(uint64_t bandwidth, uint32_t base_rtt);

// Record 143's body from its record id on: the configured duration (s), the elapsed time (the
// interval end of the last report, ms) and the result record, multi-byte values little-endian.
inline constexpr uint8_t TRUEPACE_RECORD_RESULT = 143;
inline constexpr std::size_t TRUEPACE_RESULT_RECORD_SIZE = 83;
void truepace_encode_result(const TRUEPACE_RESULT_TYPE &r, uint16_t duration_s, uint32_t elapsed_ms,
                            uint8_t out[TRUEPACE_RESULT_RECORD_SIZE]);
