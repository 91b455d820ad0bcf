/*
 * Keeps one call's quality figures in VOIP_CALL_STATS_TYPE and writes them out as records.
 * voip_stats_init puts the not-available markers in place. From then on, RTP info updates the
 * packet counts and the codec, each MOS info report adds the local interval's loss and jitter,
 * rates the local side and periodically fills a receiver feedback body, and each RTCP info report
 * updates and rates the remote side. voip_stats_overall rates the whole call so far, and the
 * record writers turn the fields into little-endian records judged against the thresholds given at
 * init. voip_engine_event_call finds which call an engine event belongs to.
 */
#include "test/media/source/test_voip_call_stats.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "networking/ip/voip/mos/e_model/source/e_model.h"

// The call tests' log line.
#define VOIP_CALL_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "CALL %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), fn, ##__VA_ARGS__)

namespace {

constexpr float kMaxLoss = 20.0F;  // percent; more loss rates no worse in the E-model's range

// u32 from a single-precision quotient, truncated; out-of-range and NaN values give 0 or the top.
uint32_t trunc_u32(float v) {
  // !(v > 0) also catches NaN and negatives. 4294967040 is the largest float below 2^32, so from
  // there up the result saturates instead of an out-of-range cast.
  if (!(v > 0.0F)) {
    return 0;
  }
  return v >= 4294967040.0F ? 0xFFFFFFFFU : static_cast<uint32_t>(v);
}
uint16_t trunc_u16(float v) {
  const uint32_t u = trunc_u32(v);
  return u > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(u);
}

// na marks an unset bound, so the first value sets both. Unset bounds and v 30 give min 30 and max
// 30; a following v 12 then lowers only min.
void follow16(uint16_t v, uint16_t na, uint16_t *min, uint16_t *max) {
  if (*min == na || v < *min) *min = v;
  if (*max == na || v > *max) *max = v;
}

// A new interval MOS: minimum and maximum follow, the maximum never above the best MOS.
void follow_mos(VOIP_SIDE_MOS_TYPE *s) {
  const uint8_t m = s->bMosInterval;
  if (s->bMosMin == VOIP_NA8 || m < s->bMosMin) s->bMosMin = m;
  if (s->bMosMax == VOIP_NA8 || s->bMosMax < m) s->bMosMax = m;
  // The cap keeps the maximum from exceeding what a lossless, zero-RTT interval with the same
  // codec and delay reaches.
  if (s->bMosBest < s->bMosMax) s->bMosMax = s->bMosBest;
}

// Before any RTCP round-trip time, ratings assume no network delay.
uint16_t rtt_or_zero(uint16_t rtt) { return rtt == VOIP_NONE16 ? 0 : rtt; }

}  // namespace

void voip_stats_init(VOIP_CALL_STATS_TYPE *c, uint8_t mos_threshold, uint16_t jitter_threshold,
                     uint16_t loss_threshold) {
  *c = VOIP_CALL_STATS_TYPE{};
  // Local values start as VOIP_NA16 and RTCP-derived ones as VOIP_NONE16; each follow16 call
  // passes the marker its field uses.
  c->wJitterCur = c->wJitterAvg = c->wJitterMin = c->wJitterMax = VOIP_NA16;
  c->wLossRate = c->wLossRateMin = c->wLossRateMax = c->wCumLossRate = VOIP_NA16;
  for (VOIP_SIDE_MOS_TYPE *s : {&c->tLocal, &c->tRemote}) {
    // Every byte of both MOS blocks becomes VOIP_NA8, the marker that voip_mos_flag and widen
    // treat as not available.
    std::memset(s, VOIP_NA8, sizeof(*s));
  }
  c->bMosThreshold = mos_threshold;
  c->wJitterThreshold = jitter_threshold;
  c->wLossThreshold = loss_threshold;
  // This sentinel tells rtcp_info that its first report is the first one, and makes
  // voip_stats_overall skip the remote side until a report arrives.
  c->dwLastCumLost = VOIP_NO_RTCP_YET;
  c->wRttCur = c->wRttMin = c->wRttMax = c->wRttAvg = VOIP_NONE16;
  c->wRemoteLossCur = c->wRemoteLossMin = c->wRemoteLossMax = c->wRemoteLossAvg = VOIP_NONE16;
  c->wRemoteJitterCur = c->wRemoteJitterMin = c->wRemoteJitterMax = c->wRemoteJitterAvg = VOIP_NONE16;
  c->bFeedbackCountdown = VOIP_FEEDBACK_EVERY;
}

void voip_stats_rate(uint8_t codec, uint16_t rtt, uint16_t extra, float loss, uint8_t *r, uint8_t *mos_x10) {
  if (!(loss <= kMaxLoss)) {
    loss = kMaxLoss;  // also a NaN: the worst rating, never an undefined one
  }
  // Each rating sets codec, delay and loss before compute_r. The R value is clamped to 0..255,
  // with NaN going to 0, before it narrows to a byte.
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(rtt, extra);
  emodel_set_ppl(loss);
  float rating = compute_r();
  if (!(rating >= 0.0F)) {
    rating = 0.0F;
  }
  *r = rating >= 255.0F ? 255 : static_cast<uint8_t>(rating);
  *mos_x10 = emodel_mos_x10(compute_mos(rating));
}

void voip_stats_rtp_packet_info(VOIP_CALL_STATS_TYPE *c, const uint8_t *body) {
  c->bCodec = body[4];
  c->dwRtpCounter3 = get_be32(body + 33);
  c->dwRtpCounter2 = get_be32(body + 9);
  const uint32_t packets = get_be32(body + 5);
  // The delta is taken before the store: previous 1000 and now 1050 give 50. After a counter
  // restart, the truncated difference is still taken modulo 2^16.
  c->wPacketDelta = static_cast<uint16_t>(packets - c->dwPackets);
  c->dwPackets = packets;
}

bool voip_stats_mos_info(VOIP_CALL_STATS_TYPE *c, uint16_t *receive_delay, const uint8_t *body, bool auto_call,
                         uint8_t call_index, uint8_t feedback[VOIP_FEEDBACK_BODY]) {
  const uint32_t lost = get_be32(body + 12);
  const uint32_t lost_or_discarded = get_be32(body + 16);
  const uint16_t received = get_be16(body + 24);
  bool feedback_due = false;

  // The countdown falls on every report. The interval sums below feed the receiver feedback and
  // are cleared only when a feedback body is built.
  --c->bFeedbackCountdown;
  c->wHighestSeq = get_be16(body + 30);
  c->dwIvLost += lost;
  c->dwIvReceived += received;
  c->dwIvJitter += get_be32(body + 26);
  if (!auto_call && c->bFeedbackCountdown == 0) {
    const uint64_t packets = uint64_t{c->dwIvReceived} + c->dwIvLost;
    // Fraction lost in 1/256: 5 lost and 95 received give 12.8, truncated to 12. All lost gives
    // 256, which is clamped to 255.
    const float fraction = packets == 0 ? 0.0F : static_cast<float>(c->dwIvLost) * 256.0F / static_cast<float>(packets);
    const uint32_t f = trunc_u32(fraction);
    c->bFractionLost = f > 255 ? 255 : static_cast<uint8_t>(f);
    // The jitter sum is scaled by 8/5, e.g. 100 becomes 160.
    c->dwFeedbackJitter = trunc_u32(static_cast<float>(c->dwIvJitter) / 5.0F * 8.0F);
    // dwCumLost takes this report's loss only further down, so it is added here.
    c->dwFeedbackCumLost = c->dwCumLost + lost;
    std::memset(feedback, 0, VOIP_FEEDBACK_BODY);
    // Big-endian layout: fraction at 0, jitter at 1..4, cumulative loss at 5..8, highest sequence
    // at 9..10, call index at 11.
    feedback[0] = c->bFractionLost;
    put_be32(feedback + 1, c->dwFeedbackJitter);
    put_be32(feedback + 5, c->dwFeedbackCumLost);
    put_be16(feedback + 9, c->wHighestSeq);
    feedback[11] = call_index;
    c->dwIvLost = c->dwIvReceived = c->dwIvJitter = 0;
    c->bFeedbackCountdown = VOIP_FEEDBACK_EVERY;
    feedback_due = true;
  }
  *receive_delay = get_be16(body + 32);

  c->dwReceivedTotal += received;
  // Until any packet has arrived, the current jitter keeps its marker. A VOIP_NA16 reading does
  // not move the minimum or maximum.
  if (c->dwReceivedTotal != 0) {
    c->wJitterCur = get_be16(body + 28);
    if (c->wJitterCur != VOIP_NA16) {
      follow16(c->wJitterCur, VOIP_NA16, &c->wJitterMin, &c->wJitterMax);
    }
  }
  if (received != 0) {
    ++c->dwJitterSamples;
    c->dwJitterSum += c->wJitterCur;
    // The average counts only reports that received packets. The first such report's jitter
    // becomes the average as it stands.
    c->wJitterAvg = c->dwJitterSamples == 1 ? c->wJitterCur : static_cast<uint16_t>(c->dwJitterSum / c->dwJitterSamples);
  }
  c->dwCumLost += lost;
  if (c->dwReceivedTotal != 0) {
    // The cumulative loss rate is in 0.01 %: 5 lost against 995 received gives 50, i.e. 0.50 %.
    c->wCumLossRate = trunc_u16(static_cast<float>(c->dwCumLost) * 10000.0F /
                                (static_cast<float>(c->dwCumLost) + static_cast<float>(c->dwReceivedTotal)));
  }
  if (received != 0) {
    // A report without received packets keeps the previous interval rate.
    c->wLossRate = trunc_u16(static_cast<float>(lost) * 10000.0F /
                             (static_cast<float>(received) + static_cast<float>(lost)));
  }
  // Without any received packet there is nothing to rate, so the local MOS values keep their
  // markers.
  if (c->dwReceivedTotal == 0) {
    return feedback_due;
  }
  if (c->wLossRate != VOIP_NA16) {
    follow16(c->wLossRate, VOIP_NA16, &c->wLossRateMin, &c->wLossRateMax);
  }
  // Only the discarded part accumulates here, because lost has already gone into dwCumLost.
  c->dwCumDiscarded += lost_or_discarded - lost;
  uint8_t r_best = 0;
  // The best MOS assumes zero RTT and zero loss with the same codec and delay. follow_mos uses it
  // as the ceiling on the maximum.
  voip_stats_rate(c->bCodec, 0, *receive_delay, 0.0F, &r_best, &c->tLocal.bMosBest);
  // A percentage over received packets only: 2 lost or discarded against 98 received give about
  // 2.04.
  const float loss = received == 0 ? 0.0F : static_cast<float>(lost_or_discarded) * 100.0F / static_cast<float>(received);
  voip_stats_rate(c->bCodec, rtt_or_zero(c->wRttCur), *receive_delay, loss, &c->tLocal.bRInterval,
                  &c->tLocal.bMosInterval);
  follow_mos(&c->tLocal);
  return feedback_due;
}

void voip_stats_rtcp_info(VOIP_CALL_STATS_TYPE *c, uint16_t receive_delay, const uint8_t *body) {
  const uint32_t cum_lost = get_be32(body + 18);
  const uint16_t rate = get_be16(body + 2);
  // Expected packets since the previous report, from the cumulative losses over their loss rates.
  // A loss rate of 0 (now or before) gives no expected count: the interval then counts as lossless.
  const bool first = c->dwLastCumLost == VOIP_NO_RTCP_YET;
  int64_t expected = 0;
  uint32_t lost_delta = 0;
  if (rate != 0) {
    // A first report with 20 lost at a rate of 200 (2 %) gives 1000 expected. A next one with 30
    // lost at 150 gives 2000 minus the earlier 1000, so its 10 lost rate as 1 % below.
    expected = trunc_u32(static_cast<float>(cum_lost * 10000U) / static_cast<float>(rate));
    if (!first) {
      expected = c->wLastRtcpLossRate == 0
                     ? 0
                     : expected - trunc_u32(static_cast<float>(c->dwLastCumLost * 10000U) /
                                            static_cast<float>(c->wLastRtcpLossRate));
    }
  }
  // The first report counts all its losses as new.
  lost_delta = first ? cum_lost : cum_lost - c->dwLastCumLost;
  c->dwLastCumLost = cum_lost;
  c->wLastRtcpLossRate = rate;

  const uint16_t rtt = get_be16(body + 4);
  // A report without an RTT leaves the current value, and so the RTT used for ratings, unchanged.
  if (rtt != VOIP_NONE16) {
    c->wRttCur = rtt;
    c->dwRttSum += rtt;
    ++c->dwRttSamples;
    follow16(rtt, VOIP_NONE16, &c->wRttMin, &c->wRttMax);
    c->wRttAvg = static_cast<uint16_t>(c->dwRttSum / c->dwRttSamples);
  }
  ++c->dwRtcpReports;
  c->wRemoteLossCur = rate;
  follow16(rate, VOIP_NONE16, &c->wRemoteLossMin, &c->wRemoteLossMax);
  c->dwRemoteLossSum += rate;
  c->wRemoteLossAvg = static_cast<uint16_t>(c->dwRemoteLossSum / c->dwRtcpReports);
  const uint16_t jitter = get_be16(body + 0);
  c->wRemoteJitterCur = jitter;
  follow16(jitter, VOIP_NONE16, &c->wRemoteJitterMin, &c->wRemoteJitterMax);
  c->dwRemoteJitterSum += jitter;
  c->wRemoteJitterAvg = static_cast<uint16_t>(c->dwRemoteJitterSum / c->dwRtcpReports);

  uint8_t r_best = 0;
  voip_stats_rate(c->bCodec, 0, receive_delay, 0.0F, &r_best, &c->tRemote.bMosBest);
  // A shrinking expected count (a report out of order, a counter restart) rates as lossless too.
  const float loss = expected <= 0 ? 0.0F : static_cast<float>(lost_delta) * 100.0F / static_cast<float>(expected);
  // The remote interval is rated with a fixed extra delay of 20, while the best value above used
  // the receive delay.
  voip_stats_rate(c->bCodec, rtt_or_zero(c->wRttCur), 20, loss, &c->tRemote.bRInterval, &c->tRemote.bMosInterval);
  follow_mos(&c->tRemote);
}

void voip_stats_overall(VOIP_CALL_STATS_TYPE *c, VOIP_SIDE_TYPE side, uint16_t receive_delay) {
  if (side == VOIP_SIDE_LOCAL) {
    if (c->dwPackets == 0) {
      return;
    }
    // Whole-call loss counts discarded packets as lost: 30 lost and 20 discarded out of 1000
    // packets give 5 %.
    const float loss = (static_cast<float>(c->dwCumLost) + static_cast<float>(c->dwCumDiscarded)) * 100.0F /
                       static_cast<float>(c->dwPackets);
    voip_stats_rate(c->bCodec, rtt_or_zero(c->wRttAvg), receive_delay, loss, &c->tLocal.bROverall,
                    &c->tLocal.bMosOverall);
    return;
  }
  // Before any RTCP report, the remote overall values keep their markers.
  if (c->dwLastCumLost == VOIP_NO_RTCP_YET) {
    return;
  }
  // wRemoteLossCur is in 0.01 %, so 250 rates as 2.5 % loss.
  voip_stats_rate(c->bCodec, rtt_or_zero(c->wRttAvg), 20, static_cast<float>(c->wRemoteLossCur) / 100.0F,
                  &c->tRemote.bROverall, &c->tRemote.bMosOverall);
}

uint8_t voip_mos_flag(uint8_t threshold, uint8_t mos_x10) {
  // Returns 0 without a threshold, 3 without a MOS, 1 below the threshold and 2 at or above it.
  // Threshold 35 and MOS 34 give 1.
  if (threshold == VOIP_NO_MOS_THRESHOLD) return 0;
  if (mos_x10 == VOIP_NA8) return 3;
  return mos_x10 < threshold ? 1 : 2;
}

namespace {
// Loss (threshold in 0.1 %, value in 0.01 %) and jitter flags of records 32 and 34, compared signed.
uint8_t loss_flag(uint16_t threshold, uint16_t value) {
  if (threshold == VOIP_NO_THRESHOLD16) return 0;
  // Threshold 5 (0.5 %) becomes 50, and a value of 60 (0.60 %) exceeds it, so the flag is 1.
  return static_cast<int32_t>(threshold) * 10 < static_cast<int32_t>(value) ? 1 : 2;
}
uint8_t jitter_flag(uint16_t threshold, uint16_t value) {
  if (threshold == VOIP_NO_THRESHOLD16) return 0;
  return threshold < value ? 1 : 2;
}
}  // namespace

void voip_record_rtp_stats(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index, uint8_t out[VOIP_REC_RTP_STATS_SIZE]) {
  // Record fields are little-endian, while the engine bodies read above are big-endian.
  out[0] = c.bCodec;
  put_le32(out + 1, c.dwPackets);
  put_le32(out + 5, c.dwRtpCounter2);
  put_le16(out + 9, c.wJitterAvg);
  put_le16(out + 11, c.wJitterMin);
  put_le16(out + 13, c.wJitterMax);
  put_le16(out + 15, c.wCumLossRate);
  put_le16(out + 17, c.wLossRateMin);
  put_le16(out + 19, c.wLossRateMax);
  put_le32(out + 21, c.dwCumLost);
  put_le32(out + 25, c.dwCumDiscarded);
  put_le32(out + 29, c.dwRtpCounter3);
  // The flags judge the cumulative loss rate and the average jitter.
  out[33] = loss_flag(c.wLossThreshold, c.wCumLossRate);
  out[34] = jitter_flag(c.wJitterThreshold, c.wJitterAvg);
  out[35] = call_index;
}

void voip_record_rtcp_stats(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index,
                            uint8_t out[VOIP_REC_RTCP_STATS_SIZE]) {
  put_le16(out + 0, c.wRemoteJitterCur);
  put_le16(out + 2, c.wRemoteLossCur);
  put_le16(out + 4, c.wRttCur);
  put_le16(out + 6, c.wRemoteJitterAvg);
  put_le16(out + 8, c.wRemoteJitterMin);
  put_le16(out + 10, c.wRemoteJitterMax);
  put_le16(out + 12, c.wRemoteLossAvg);
  put_le16(out + 14, c.wRemoteLossMin);
  put_le16(out + 16, c.wRemoteLossMax);
  put_le32(out + 18, c.dwLastCumLost);
  put_le16(out + 22, c.wRttAvg);
  put_le16(out + 24, c.wRttMin);
  put_le16(out + 26, c.wRttMax);
  out[28] = loss_flag(c.wLossThreshold, c.wRemoteLossAvg);
  out[29] = jitter_flag(c.wJitterThreshold, c.wJitterAvg);  // the local jitter, as record 32 does
  out[30] = call_index;
}

void voip_record_mos(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index, uint8_t out[VOIP_REC_MOS_SIZE]) {
  // The remote side goes in bytes 0..5 and the local side in 6..11; each is judged by its overall
  // MOS.
  const VOIP_SIDE_MOS_TYPE *sides[2] = {&c.tRemote, &c.tLocal};
  for (int i = 0; i < 2; ++i) {
    const VOIP_SIDE_MOS_TYPE &s = *sides[i];
    uint8_t *o = out + 6 * i;
    o[0] = voip_mos_flag(c.bMosThreshold, s.bMosOverall);
    o[1] = s.bROverall;
    o[2] = s.bMosOverall;
    o[3] = s.bMosMin;
    o[4] = s.bMosMax;
    o[5] = s.bMosBest;
  }
  out[12] = call_index;
}

// ---- the overview and QoS records

namespace {

// Keeps the not-available marker when a byte value moves into a 16-bit field.
uint16_t widen(uint8_t v) { return v == VOIP_NA8 ? VOIP_NA16 : v; }
// Local values are not available as 0xFFFE, the RTCP ones as 0xFFFF: neither is a value to judge.
bool available16(uint16_t v) { return v != VOIP_NA16 && v != VOIP_NONE16; }

uint8_t overview_loss_flag(uint16_t threshold, uint16_t value) {
  if (threshold == VOIP_NO_THRESHOLD16) return 0;
  if (!available16(value)) return 3;
  return static_cast<int32_t>(threshold) * 10 < static_cast<int32_t>(value) ? 1 : 2;
}
uint8_t overview_jitter_flag(uint16_t threshold, uint16_t value) {
  if (threshold == VOIP_NO_THRESHOLD16) return 0;
  if (!available16(value)) return 3;
  return threshold < value ? 1 : 2;
}

// The six marking bytes of records 35 and 36 (type 1 first, then type 0) for RTP.
void voip_call_add_voip_prio_to_overview(const VOIP_CALL_QOS_TYPE &q, uint8_t out[6]) {
  std::memset(out, 0, 6);
  // Only the half for the matching type is filled; the other half stays zero.
  if (q.bRtpType == 1) {
    out[0] = 1, out[1] = q.bRtpValue1, out[2] = q.bRtpMeasured;
  } else if (q.bRtpType == 0) {
    out[3] = 1, out[4] = q.bRtpValue0, out[5] = q.bRtpMeasured;
  } else {
    VOIP_CALL_LOG(__func__, "unhandled QOS RTP input type: %d", q.bRtpType);
  }
}

// Six marking bytes of record 37: type 1 {1, value, measured, 0, 0, 0}, type 0 {0, 0, 0, 1, value,
// measured}; another type is logged and gives zeros.
void qos_marking(uint8_t type, uint8_t value0, uint8_t value1, uint8_t measured, const char *what, uint8_t out[6]) {
  std::memset(out, 0, 6);
  if (type == 1) {
    out[0] = 1, out[1] = value1, out[2] = measured;
  } else if (type == 0) {
    out[3] = 1, out[4] = value0, out[5] = measured;
  } else {
    VOIP_CALL_LOG("voip_call_send_voip_qos", "unhandled QOS %s input type: %d", what, type);
  }
}

}  // namespace

// The eight settings fill the first eight members in declaration order. The next six start as
// VOIP_NA8, followed by the VLAN mode and id.
void voip_qos_init(VOIP_CALL_QOS_TYPE *q, const uint8_t settings[8], uint8_t vlan_mode, uint16_t vlan_id) {
  *q = VOIP_CALL_QOS_TYPE{settings[0], settings[1], settings[2], settings[3], settings[4], settings[5],
                          settings[6], settings[7], VOIP_NA8, VOIP_NA8, VOIP_NA8, VOIP_NA8, VOIP_NA8, VOIP_NA8,
                          vlan_mode, vlan_id};
}

void voip_record_overview(const VOIP_CALL_STATS_TYPE &c, const VOIP_CALL_QOS_TYPE &q, bool overall,
                          uint8_t call_index, uint8_t out[VOIP_REC_OVERVIEW_SIZE]) {
  std::memset(out, 0, VOIP_REC_OVERVIEW_SIZE);
  // overall picks the whole-call figures; otherwise those of the latest interval or report are
  // used.
  const uint8_t mos_l = overall ? c.tLocal.bMosOverall : c.tLocal.bMosInterval;
  const uint8_t mos_r = overall ? c.tRemote.bMosOverall : c.tRemote.bMosInterval;
  const uint8_t r_l = overall ? c.tLocal.bROverall : c.tLocal.bRInterval;
  const uint8_t r_r = overall ? c.tRemote.bROverall : c.tRemote.bRInterval;
  const uint16_t loss_l = overall ? c.wCumLossRate : c.wLossRate;
  const uint16_t loss_r = overall ? c.wRemoteLossAvg : c.wRemoteLossCur;
  const uint16_t jit_l = overall ? c.wJitterAvg : c.wJitterCur;
  const uint16_t jit_r = overall ? c.wRemoteJitterAvg : c.wRemoteJitterCur;

  out[1] = voip_mos_flag(c.bMosThreshold, mos_l);
  out[2] = voip_mos_flag(c.bMosThreshold, mos_r);
  put_le16(out + 3, widen(mos_l));
  put_le16(out + 5, widen(mos_r));
  out[7] = out[1];
  out[8] = out[2];
  put_le16(out + 9, widen(r_l));
  put_le16(out + 11, widen(r_r));
  out[13] = overview_loss_flag(c.wLossThreshold, loss_l);
  out[14] = overview_loss_flag(c.wLossThreshold, loss_r);
  put_le16(out + 15, loss_l);
  put_le16(out + 17, loss_r);
  out[19] = overview_jitter_flag(c.wJitterThreshold, jit_l);
  out[20] = overview_jitter_flag(c.wJitterThreshold, jit_r);
  put_le16(out + 21, jit_l);
  put_le16(out + 23, jit_r);
  const bool vlan = q.bVlanMode != 0;
  // Without VLAN mode, the VLAN id, priority and measured priority carry the not-available
  // markers.
  put_le16(out + 25, vlan ? q.wVlanId : VOIP_NA16);
  out[27] = vlan ? q.bRtpVlanPrio : VOIP_NA8;
  out[28] = vlan ? q.bRtpVlanMeasured : VOIP_NA8;
  uint8_t marking[6];
  voip_call_add_voip_prio_to_overview(q, marking);
  std::memcpy(out + 29, marking, 6);
  out[35] = call_index;

  // Summary byte 0 is 1 when any flag shows a violation, 0 when no threshold is set, 3 when
  // thresholds are set but no value could be judged, and 2 otherwise. With only a MOS threshold
  // and no MOS yet, the flags are 3, 3, 0, 0, 0, 0, so byte 0 is 3.
  const uint8_t flags[] = {out[1], out[2], out[13], out[14], out[19], out[20]};
  bool violated = false, any_value = false;
  for (uint8_t f : flags) {
    violated = violated || f == 1;
    any_value = any_value || f == 2;
  }
  const bool configured = c.bMosThreshold != VOIP_NO_MOS_THRESHOLD || c.wLossThreshold != VOIP_NO_THRESHOLD16 ||
                          c.wJitterThreshold != VOIP_NO_THRESHOLD16;
  out[0] = violated ? 1 : !configured ? 0 : !any_value ? 3 : 2;
}

void voip_record_qos(const VOIP_CALL_QOS_TYPE &q, uint8_t call_index, uint8_t out[VOIP_REC_QOS_SIZE]) {
  // The RTP VLAN fields take bytes 0..3 and the SIP VLAN fields 4..7, both with the same VLAN id.
  // The RTP marking takes 8..13, the SIP marking 14..19, and the call index goes at 20.
  std::memset(out, 0, VOIP_REC_QOS_SIZE);
  const bool vlan = q.bVlanMode != 0;
  put_le16(out + 0, vlan ? q.wVlanId : VOIP_NA16);
  out[2] = vlan ? q.bRtpVlanPrio : VOIP_NA8;
  out[3] = vlan ? q.bRtpVlanMeasured : VOIP_NA8;
  put_le16(out + 4, vlan ? q.wVlanId : VOIP_NA16);
  out[6] = vlan ? q.bSipVlanPrio : VOIP_NA8;
  out[7] = vlan ? q.bSipVlanMeasured : VOIP_NA8;
  qos_marking(q.bRtpType, q.bRtpValue0, q.bRtpValue1, q.bRtpMeasured, "RTP", out + 8);
  qos_marking(q.bSipType, q.bSipValue0, q.bSipValue1, q.bSipMeasured, "SIP", out + 14);
  out[20] = call_index;
}

// ---- the engine's events

namespace {
// Maps an engine event to the body offset that holds its call index.
struct EVENT_CALL_AT_TYPE {
  uint16_t wEvent;
  uint16_t wCallAt;  // the call index is the last byte a handler reads
};
constexpr EVENT_CALL_AT_TYPE kEventCallAt[] = {
    {VOIP_EV_PROGRESS, 1},          {VOIP_EV_CONNECTED, 125},      {VOIP_EV_RTP_INFO, VOIP_RTP_INFO_CALL_AT},
    {VOIP_EV_RTCP_INFO, VOIP_RTCP_INFO_CALL_AT}, {VOIP_EV_DTMF, 65}, {VOIP_EV_HUNG_UP, 65},
    {VOIP_EV_MOS_INFO, VOIP_MOS_INFO_CALL_AT},   {VOIP_EV_PACKET_PRIORITY, 9}, {VOIP_EV_REMOTE_ADDRESS, 298},
    {VOIP_EV_ACTIVE_CODEC, 4},      {VOIP_EV_JB_STARTED, 8},       {VOIP_EV_JB_TERMINATED, 8},
};
}  // namespace

// Returns the call index or -1. An event not in the table gives -1 without a log line. A body must
// reach past the index byte, so a hung-up event needs at least 66 bytes.
int voip_engine_event_call(uint16_t event, const uint8_t *body, uint16_t length, uint8_t nof_calls) {
  for (const EVENT_CALL_AT_TYPE &e : kEventCallAt) {
    if (e.wEvent != event) {
      continue;
    }
    if (length <= e.wCallAt) {
      VOIP_CALL_LOG(__func__, "event %u: body of %u bytes, %u needed: dropped", static_cast<unsigned>(event),
                    static_cast<unsigned>(length), static_cast<unsigned>(e.wCallAt) + 1);
      return -1;
    }
    const uint8_t call = body[e.wCallAt];
    // An index at or above nof_calls is dropped, so a non-negative result is always below
    // nof_calls.
    if (call >= nof_calls) {
      VOIP_CALL_LOG(__func__, "event %u: call index %u out of range: dropped", static_cast<unsigned>(event),
                    static_cast<unsigned>(call));
      return -1;
    }
    return call;
  }
  return -1;
}
