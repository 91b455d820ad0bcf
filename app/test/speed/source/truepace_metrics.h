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
// has a connection type other than 0 (IP directly), else 38 (Ethernet framing).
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
  uint32_t dwRetransmittedShare;  // percent x 1000 of the byte total sent again (at most 100 %)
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

// ---- the Zelvo-hosted variant (type 36) ----

// The round-trip variation of a ping run: the sum of the absolute differences between consecutive
// replies' round-trip times over the replies counted (0 without one); the sum is held at its largest
// value rather than wrapped.
struct ZELVO_TRUEPACE_JITTER_TYPE {
  uint16_t wReplies;
  uint32_t dwSum;
  uint32_t dwPrevious;
};
uint32_t zelvo_truepace_jitter(const ZELVO_TRUEPACE_JITTER_TYPE &j);
// One more reply; the jitter after it.
uint32_t zelvo_truepace_jitter_add(ZELVO_TRUEPACE_JITTER_TYPE *j, uint32_t rtt);

// The 28-byte result block of a direction (big-endian, as in the truepace blocks): two preset
// fields, the TCP throughput, retransmissions, RTT, the transfer-time ratio, the efficiency, the
// buffer delay and the retransmitted share.
inline constexpr std::size_t ZELVO_BLK_THROUGHPUT = 3, ZELVO_BLK_RETRANSMITS = 8, ZELVO_BLK_RTT = 12,
                             ZELVO_BLK_RATIO = 16, ZELVO_BLK_EFFICIENCY = 18, ZELVO_BLK_BUFFER_DELAY = 20,
                             ZELVO_BLK_SHARE = 24, ZELVO_BLK_SIZE = 28;
void zelvo_truepace_preset_block(uint8_t block[ZELVO_BLK_SIZE]);

// Record 159's body from its record id on: a count shown as a time (the interval reports, or the
// ping's replies), a second time in seconds, the ping's three statistics and its jitter, both blocks
// and the upload block's retransmitted share again; multi-byte values little-endian.
inline constexpr uint8_t ZELVO_TRUEPACE_RECORD_RESULT = 159;
inline constexpr std::size_t ZELVO_TRUEPACE_RESULT_RECORD_SIZE = 85;
void zelvo_truepace_encode_result(const ZELVO_TRUEPACE_RESULT_TYPE &r, uint32_t second_time_s,
                                  uint8_t out[ZELVO_TRUEPACE_RESULT_RECORD_SIZE]);
