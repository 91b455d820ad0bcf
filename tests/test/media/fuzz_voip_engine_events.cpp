// Fuzz target: the VoIP engine's events about a call folded into the call's statistics, rated with
// the E-model, and the records built from them.
//
// Input: one byte of settings (bit 0 the outgoing auto test, bits 1..2 the QoS marking types), then
// frames of a big-endian u16 event and a u16 body length with that many body bytes. Every event
// goes through the length and call check first, as the call handling does. The statistics must
// stay defined (the sanitizers check every conversion) and every MOS and R in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "test/media/source/test_voip_call_stats.h"

namespace {

void check_side(const VOIP_SIDE_MOS_TYPE &s) {
  for (uint8_t v : {s.bMosInterval, s.bMosMin, s.bMosMax, s.bMosBest, s.bMosOverall}) {
    if (v != VOIP_NA8 && (v < 10 || v > 45)) abort();
  }
  for (uint8_t v : {s.bRInterval, s.bROverall}) {
    if (v != VOIP_NA8 && v > 100) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_error_report_quiet(true);
  if (size < 1) return 0;
  const bool auto_call = (data[0] & 1) != 0;
  const uint8_t settings[8] = {static_cast<uint8_t>((data[0] >> 1) & 3), 46, 34, 5,
                               static_cast<uint8_t>((data[0] >> 3) & 3), 24, 26, 3};
  static VOIP_CALL_STATS_TYPE calls[VOIP_NOF_CALLS];
  VOIP_CALL_QOS_TYPE qos{};
  voip_qos_init(&qos, settings, data[0] >> 5, 100);
  for (auto &c : calls) voip_stats_init(&c, 35, 30, 10);
  uint16_t delay = 0;
  std::size_t at = 1;
  while (at + 4 <= size) {
    const uint16_t event = get_be16(data + at);
    uint16_t length = get_be16(data + at + 2);
    at += 4;
    if (length > size - at) length = static_cast<uint16_t>(size - at);
    const uint8_t *body = data + at;
    at += length;
    const int call = voip_engine_event_call(event, body, length, VOIP_NOF_CALLS);
    if (call < 0) continue;
    VOIP_CALL_STATS_TYPE &c = calls[call];
    uint8_t fb[VOIP_FEEDBACK_BODY];
    uint8_t rec[64];
    switch (event) {
      case VOIP_EV_RTP_INFO:
        voip_stats_rtp_packet_info(&c, body);
        voip_record_rtp_stats(c, static_cast<uint8_t>(call), rec);
        voip_stats_overall(&c, VOIP_SIDE_LOCAL, delay);
        voip_record_mos(c, static_cast<uint8_t>(call), rec);
        break;
      case VOIP_EV_MOS_INFO:
        if (voip_stats_mos_info(&c, &delay, body, auto_call, static_cast<uint8_t>(call), fb) && auto_call) abort();
        voip_record_overview(c, qos, false, static_cast<uint8_t>(call), rec);
        voip_record_qos(qos, static_cast<uint8_t>(call), rec);
        break;
      case VOIP_EV_RTCP_INFO:
        voip_stats_rtcp_info(&c, delay, body);
        voip_record_rtcp_stats(c, static_cast<uint8_t>(call), rec);
        voip_stats_overall(&c, VOIP_SIDE_REMOTE, delay);
        voip_record_overview(c, qos, true, static_cast<uint8_t>(call), rec);
        break;
      default:
        break;
    }
    check_side(c.tLocal);
    check_side(c.tRemote);
  }
  return 0;
}
