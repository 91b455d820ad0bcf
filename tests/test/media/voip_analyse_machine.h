// The passive VoIP analysis in test_ctrl run by the test process (atmtest::AtmMachine's harness):
// its test-only type, the monitor's reports as the monitor sends them, and the E-model oracle of
// its ratings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "networking/ip/voip/mos/e_model/source/e_model.h"
#include "test/core/source/test_types.h"
#include "test/media/source/test_voip_analyse.h"

namespace voipanalysetest {

using Bytes = std::vector<uint8_t>;

// No type of the device's table selects the analysis: the tests put it into a table of their own.
inline constexpr uint8_t TYPE = 200;
inline const TEST_TYPE_ROW_TYPE a1tAnalyseTable[] = {
    {{TYPE, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID}, "passive VoIP analysis",
     reg_voip_analyse_state_machine, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr}};

// Service A's line record with the device name (bytes 1932..1951) given.
inline Bytes line_with_device(const std::string &dev) {
  Bytes line(1985, 0);
  std::copy(dev.begin(), dev.end(), line.begin() + 1932);
  return line;
}

// The data of the monitor's reports from message byte 17 (AtmMachine::event adds the event).
struct CallInd {
  uint8_t index = 0, status = 2;
  uint16_t rtp_tx = 0, rtp_rx = 0, rtcp_tx = 0, rtcp_rx = 0;
  uint32_t start = 0, now = 0;
  std::string ip_tx, ip_rx, user_tx, user_rx, number_tx, number_rx;
  Bytes data() const {
    Bytes d(218 + 1 - 17, 0);
    auto at = [&d](std::size_t b) { return d.data() + (b - 17); };
    *at(17) = index;
    *at(18) = status;
    put_be16(at(19), rtp_tx);
    put_be16(at(21), rtp_rx);
    put_be16(at(23), rtcp_tx);
    put_be16(at(25), rtcp_rx);
    put_be32(at(27), start);
    put_be32(at(31), now);
    auto text = [&](std::size_t b, const std::string &s, std::size_t n) {
      std::copy(s.begin(), s.begin() + static_cast<long>(std::min(s.size(), n)), at(b));
    };
    text(35, ip_tx, 50);
    text(85, ip_rx, 50);
    text(135, user_tx, 31);
    text(166, user_rx, 31);
    text(197, number_tx, 11);
    text(208, number_rx, 11);
    return d;
  }
};

inline Bytes rtp_ind(uint8_t index, uint8_t side, uint8_t codec, uint16_t received, uint32_t lost, uint32_t rate_lost,
                     uint32_t jitter, uint32_t now) {
  Bytes d(43 + 1 - 17, 0);
  auto at = [&d](std::size_t b) { return d.data() + (b - 17); };
  *at(17) = index;
  *at(18) = side;
  *at(19) = codec;
  put_be16(at(20), received);
  put_be32(at(24), lost);
  put_be32(at(28), rate_lost);
  put_be32(at(36), jitter);
  put_be32(at(40), now);
  return d;
}

inline Bytes rtcp_ind(uint8_t index, uint8_t side, uint16_t jitter, uint16_t fraction, uint32_t dlsr, uint32_t cum,
                      uint64_t time_us) {
  Bytes d(38 + 1 - 17, 0);
  auto at = [&d](std::size_t b) { return d.data() + (b - 17); };
  *at(17) = index;
  *at(18) = side;
  put_be16(at(19), jitter);
  put_be16(at(21), fraction);
  put_be32(at(23), dlsr);
  put_be32(at(27), cum);
  put_be64(at(31), time_us);
  return d;
}

// The MOS x 10 the E-model gives a codec, a one-way network delay and a loss in percent.
inline uint8_t oracle(uint8_t codec, uint16_t delay, float ppl) {
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(delay, 20);
  emodel_set_ppl(ppl);
  float r = compute_r();
  if (r < 0) r = 0;
  return emodel_mos_x10(compute_mos(r));
}

// Values of record 41 (its body: record id at 0, message byte b at b - 15).
inline uint8_t r8(const Bytes &r, std::size_t b) { return r.at(b - 15); }
inline uint16_t r16(const Bytes &r, std::size_t b) { return static_cast<uint16_t>(r.at(b - 15) | r.at(b - 14) << 8); }
inline uint32_t r32(const Bytes &r, std::size_t b) { return r16(r, b) | static_cast<uint32_t>(r16(r, b + 2)) << 16; }

}  // namespace voipanalysetest
