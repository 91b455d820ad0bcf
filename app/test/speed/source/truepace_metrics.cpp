/*
 * Computes the TCP metrics of a truepace report and lays out result records 143 and 159.
 * truepace_calc_metrics turns the MTU and IP mode into a segment size, and the line rate into
 * frames per second and then an ideal TCP rate. It passes these to four metric helpers. Each
 * helper returns the not-available code instead of dividing by zero or using a code as input.
 * Products are formed in 128-bit integers and held below the code range, and the encoders copy
 * big-endian result blocks field by field into little-endian order.
 */
#include "test/speed/source/truepace_metrics.h"

#include <cstring>
#include <initializer_list>

#include "base/byteorder.h"

namespace {

using u128 = unsigned __int128;

bool is_code(uint32_t v) { return v >= PREFIX_STYLE_RESERVED_MIN; }
// Holding at the largest non-code value keeps an overflow readable as the maximum: 65,536 becomes
// 0xFFF9, not a code.
uint16_t held16(u128 v) { return v > TRUEPACE_MAX16 ? TRUEPACE_MAX16 : static_cast<uint16_t>(v); }
uint32_t held32(u128 v) { return v > TRUEPACE_MAX32 ? TRUEPACE_MAX32 : static_cast<uint32_t>(v); }

// Actual interval over ideal transfer time, x 100: 1,250,000 bytes at an ideal 10,000,000 bit/s
// take 1,250,000 x 8000 / 10,000,000 = 1000 ms, so a 1200 ms interval gives 120.
uint16_t transfer_time_ratio(const TRUEPACE_METRICS_IN_TYPE &in, uint64_t ideal_rate) {
  if (in.qwBytes == 0 || ideal_rate == 0 || in.dwEndMs < in.dwStartMs) return TRUEPACE_NA16;
  const u128 ideal_ms = static_cast<u128>(in.qwBytes) * 8000u / ideal_rate;
  // Fewer bits than the ideal rate carries in 1 ms round down to 0 (100 bytes at 1 Gbit/s), and
  // would divide by zero.
  if (ideal_ms == 0) return TRUEPACE_NA16;
  return held16(static_cast<u128>(in.dwEndMs - in.dwStartMs) * 100u / ideal_ms);
}

// Counts each retransmission as one full segment: 1,000,000 bytes, MSS 1460 and 10 retransmissions
// give (1,000,000 - 14,600) x 10000 / 1,000,000 = 9854.
uint16_t efficiency(const TRUEPACE_METRICS_IN_TYPE &in, uint32_t mss) {
  if (in.qwBytes == 0 || in.boEfficiencyUnknown || is_code(in.dwRetransmits)) return TRUEPACE_NA16;
  const u128 resent = static_cast<u128>(mss) * in.dwRetransmits;
  // More bytes sent again than counted (the count covers a shorter span): nothing was efficient.
  if (resent >= in.qwBytes) return 0;
  return held16((in.qwBytes - resent) * 10000u / in.qwBytes);
}

uint32_t retransmitted_share(const TRUEPACE_METRICS_IN_TYPE &in, uint32_t mss) {
  if (in.qwBytes == 0 || in.boEfficiencyUnknown || is_code(in.dwRetransmits)) return TRUEPACE_NA32;
  const u128 resent = static_cast<u128>(mss) * in.dwRetransmits;
  // As for the efficiency: more sent again than counted is all of it.
  if (resent >= in.qwBytes) return 100000u;
  return held32(resent * 100000u / in.qwBytes);
}

// 25,000 us against a 20,000 us baseline gives 5000 x 10000 / 20000 = 2500, i.e. 25.00 %.
uint32_t buffer_delay(uint32_t rtt, uint32_t base) {
  if (rtt == 0 || is_code(rtt) || base == 0 || is_code(base)) return TRUEPACE_NA32;
  // A transfer RTT below the baseline: the buffers added no delay.
  if (rtt <= base) return 0;
  return held32(static_cast<u128>(rtt - base) * 10000u / base);
}

// Record 143's layout of a result block: the block's offset and size of each field; big-endian in
// the block, little-endian in the record. Byte 5 is not used and goes out as 0.
struct FIELD_TYPE {
  uint8_t bAt;
  uint8_t bSize;
};
// The twelve fields span 34 bytes (30 + 4), so the blocks start at out + 15 and out + 49 and end
// at 83, the record size.
constexpr FIELD_TYPE a1tBlockFields[] = {{0, 1},  {1, 4},  {6, 4},  {10, 1}, {11, 2}, {13, 1},
                                         {14, 4}, {18, 4}, {22, 4}, {26, 2}, {28, 2}, {30, 4}};


// Record 159's layout of a 28-byte block.
constexpr FIELD_TYPE a1tZelvoBlockFields[] = {{0, 1}, {1, 2}, {3, 1}, {4, 4}, {8, 4},
                                              {12, 4}, {16, 2}, {18, 2}, {20, 4}, {24, 4}};

// Zeroing all N bytes first is what makes unlisted bytes go out as 0; each field keeps its offset,
// and any size other than 1 or 2 is handled as 4 bytes.
template <std::size_t N, std::size_t M>
void put_fields(const uint8_t (&block)[N], const FIELD_TYPE (&fields)[M], uint8_t *out) {
  memset(out, 0, N);
  for (const FIELD_TYPE &f : fields) {
    switch (f.bSize) {
      case 1: out[f.bAt] = block[f.bAt]; break;
      case 2: put_le16(out + f.bAt, get_be16(block + f.bAt)); break;
      default: put_le32(out + f.bAt, get_be32(block + f.bAt)); break;
    }
  }
}

// Only the time within a day is kept: 90,000 s becomes 3,600 s before the split.
void put_time(uint64_t seconds, uint8_t *out) {
  uint8_t s = 0, m = 0;
  uint16_t h = 0;
  truepace_split_elapsed(seconds % 86400u, &s, &m, &h);
  out[0] = s;
  out[1] = m;
  put_le16(out + 2, h);
}

}  // namespace

uint32_t truepace_frame_overhead(uint8_t vline_flag) { return vline_flag != 0 ? 8 : 38; }

uint32_t truepace_mss(uint16_t mtu, uint8_t ip_mode) {
  const uint32_t headers = ip_mode == 0 ? 40 : 60;
  return mtu > headers ? mtu - headers : 0;
}

// 1,000,000,000 bit/s, MTU 1500 and 38 bytes overhead: 1538 x 8 = 12,304 bits a frame, 81,274
// frames/s.
uint64_t truepace_frames_per_second(uint64_t line_rate, uint16_t mtu, uint32_t overhead) {
  const uint64_t frame_bits = (static_cast<uint64_t>(mtu) + overhead) * 8u;
  return frame_bits == 0 ? 0 : line_rate / frame_bits;
}

// One full segment per frame: 81,274 x 8 x 1460 = 949,280,320 bit/s.
uint64_t truepace_ideal_rate(uint64_t frames_per_second, uint32_t mss) {
  const u128 rate = static_cast<u128>(frames_per_second) * 8u * mss;
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

TRUEPACE_METRICS_TYPE truepace_calc_metrics(const TRUEPACE_METRICS_IN_TYPE &in) {
  const uint32_t mss = truepace_mss(in.wMtu, in.bIpMode);
  uint64_t ideal = 0;
  // A code rate leaves the ideal at 0, so only the transfer-time ratio becomes not available.
  if (!is_code(in.tLineRate.dwMantissa.get())) {
    const uint64_t line = convert_prefix_style_bitrate_to_qword(in.tLineRate);
    ideal = truepace_ideal_rate(truepace_frames_per_second(line, in.wMtu, in.dwOverhead), mss);
  }
  return {transfer_time_ratio(in, ideal), efficiency(in, mss), buffer_delay(in.dwRtt, in.dwBaseRtt),
          retransmitted_share(in, mss)};
}

uint32_t truepace_bdp(uint64_t bandwidth, uint32_t base_rtt) {
  if (base_rtt == 0 || is_code(base_rtt) || bandwidth > PREFIX_STYLE_SATURATED) return TRUEPACE_NA32;
  return held32(static_cast<u128>(bandwidth) * base_rtt / 1000000u);
}

void truepace_encode_result(const TRUEPACE_RESULT_TYPE &r, uint16_t duration_s, uint32_t elapsed_ms,
                            uint8_t out[TRUEPACE_RESULT_RECORD_SIZE]) {
  out[0] = TRUEPACE_RECORD_RESULT;
  put_time(duration_s, out + 1);
  put_time(elapsed_ms / 1000u, out + 5);
  put_le16(out + 9, r.wMtu);
  put_le32(out + 11, r.dwBaseRtt);
  put_fields(r.a1abBlock[0], a1tBlockFields, out + 15);
  put_fields(r.a1abBlock[1], a1tBlockFields, out + 49);
}

// The sum is divided by every reply counted, the first included: RTTs 10, 14, 12 give (4 + 2) / 3
// = 2.
uint32_t zelvo_truepace_jitter(const ZELVO_TRUEPACE_JITTER_TYPE &j) { return j.wReplies == 0 ? 0 : j.dwSum / j.wReplies; }

// The first reply only sets dwPrevious; the count stops at UINT16_MAX so the divisor never wraps
// to 0.
uint32_t zelvo_truepace_jitter_add(ZELVO_TRUEPACE_JITTER_TYPE *j, uint32_t rtt) {
  if (j->wReplies != 0) {
    const uint32_t diff = rtt > j->dwPrevious ? rtt - j->dwPrevious : j->dwPrevious - rtt;
    j->dwSum = diff > UINT32_MAX - j->dwSum ? UINT32_MAX : j->dwSum + diff;
  }
  if (j->wReplies != UINT16_MAX) ++j->wReplies;
  j->dwPrevious = rtt;
  return zelvo_truepace_jitter(*j);
}

void zelvo_truepace_preset_block(uint8_t b[ZELVO_BLK_SIZE]) {
  b[0] = 0xFD;
  put_be16(b + 1, 0xFFFD);
  b[3] = 0xFE;
  for (std::size_t at : {4u, 8u, 12u, 20u, 24u}) put_be32(b + at, 0xFFFFFFFE);
  put_be16(b + 16, 0xFFFE);
  put_be16(b + 18, 0xFFFE);
}

// Layout: id at 0, count at 1, second time at 5, RTTs at 9, 13 and 17, jitter at 21, blocks at 25
// and 53, share at 81, ending at 85.
void zelvo_truepace_encode_result(const ZELVO_TRUEPACE_RESULT_TYPE &r, uint32_t second_time_s,
                                  uint8_t out[ZELVO_TRUEPACE_RESULT_RECORD_SIZE]) {
  out[0] = ZELVO_TRUEPACE_RECORD_RESULT;
  put_time(r.wIntervalReports, out + 1);
  put_time(second_time_s, out + 5);
  for (std::size_t i = 0; i < 3; ++i) put_le32(out + 9 + 4 * i, r.a1dwRtt[i]);
  put_le32(out + 21, r.dwJitter);
  put_fields(r.a1abBlock[0], a1tZelvoBlockFields, out + 25);
  put_fields(r.a1abBlock[1], a1tZelvoBlockFields, out + 53);
  put_le32(out + 81, get_be32(r.a1abBlock[0] + ZELVO_BLK_SHARE));
}
