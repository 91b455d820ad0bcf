// A call's statistics as the VoIP engine's reports build them, and the records the menu gets.
// Every MOS and R is checked against the E-model run with the figures the report implies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "networking/ip/voip/mos/e_model/source/e_model.h"
#include "test/media/source/test_voip_call_stats.h"

namespace {

using Body = std::array<uint8_t, 64>;

Body rtp_info(uint8_t codec, uint32_t packets) {
  Body b{};
  b[4] = codec;
  put_be32(&b[5], packets);
  put_be32(&b[9], packets + 7);
  put_be32(&b[33], 3);
  return b;
}
Body mos_info(uint32_t lost, uint32_t lost_or_discarded, uint16_t received, uint16_t jitter, uint16_t seq = 0,
              uint16_t delay = 0) {
  Body b{};
  put_be32(&b[12], lost);
  put_be32(&b[16], lost_or_discarded);
  put_be16(&b[24], received);
  put_be32(&b[26], jitter);
  put_be16(&b[30], seq);
  put_be16(&b[32], delay);
  return b;
}
Body rtcp_info(uint16_t jitter, uint16_t rate, uint16_t rtt, uint32_t cum_lost) {
  Body b{};
  put_be16(&b[0], jitter);
  put_be16(&b[2], rate);
  put_be16(&b[4], rtt);
  put_be32(&b[18], cum_lost);
  return b;
}

struct Rating {
  uint8_t r, mos;
};
// The E-model directly, as the statistics must use it: loss clamped to 20 %, R >= 0, MOS x 10.
Rating emodel(uint8_t codec, uint16_t rtt, uint16_t extra, float loss) {
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(rtt, extra);
  emodel_set_ppl(loss > 20.0F ? 20.0F : loss);
  float r = compute_r();
  if (r < 0) r = 0;
  const float mos = compute_mos(r) * 10.0F;
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(mos)};
}

class VoipStats : public ::testing::Test {
 protected:
  VOIP_CALL_STATS_TYPE c{};
  uint16_t delay = 0;
  uint8_t fb[VOIP_FEEDBACK_BODY]{};
  void SetUp() override { voip_stats_init(&c, 35, 30, 10); }
  bool mos(const Body &b, bool auto_call = false) { return voip_stats_mos_info(&c, &delay, b.data(), auto_call, 0, fb); }
  void rtcp(const Body &b) { voip_stats_rtcp_info(&c, delay, b.data()); }
  std::array<uint8_t, VOIP_REC_MOS_SIZE> rec33() {
    std::array<uint8_t, VOIP_REC_MOS_SIZE> out{};
    voip_record_mos(c, 0, out.data());
    return out;
  }
};

// Codec 1, 100 packets of which one is lost or discarded: the local rating of a 1 % loss, 74 / 3.8.
TEST_F(VoipStats, ScriptedCallRatesTheLocalSideAndLeavesTheRemoteUnavailable) {
  voip_stats_rtp_packet_info(&c, rtp_info(1, 100).data());
  mos(mos_info(0, 1, 100, 4));
  voip_stats_overall(&c, VOIP_SIDE_LOCAL, delay);
  voip_stats_overall(&c, VOIP_SIDE_REMOTE, delay);
  const auto r = rec33();
  EXPECT_EQ(r[7], 74);   // local R overall
  EXPECT_EQ(r[8], 38);   // local MOS overall: 3.80 keeps its tenth
  EXPECT_EQ(r[6], 2);    // 3.8 is within the threshold 3.5
  EXPECT_EQ(r[11], emodel(1, 0, 0, 0).mos);  // best
  EXPECT_EQ(r[9], emodel(1, 0, 0, 1.0F).mos);
  EXPECT_EQ(r[10], r[9]);
  // No RTCP report yet: the remote side has no value, flag 3.
  EXPECT_EQ(r[0], 3);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(r[i], VOIP_NA8) << i;
  // Without a MOS threshold the flags are 0.
  c.bMosThreshold = VOIP_NO_MOS_THRESHOLD;
  EXPECT_EQ(rec33()[0], 0);
  EXPECT_EQ(rec33()[6], 0);
  // The discarded packet is counted apart from the lost ones.
  EXPECT_EQ(c.dwCumDiscarded, 1U);
  EXPECT_EQ(c.dwCumLost, 0U);
}

TEST_F(VoipStats, FeedbackAfterEveryFifthMosInfoButNeverForTheAutoTest) {
  std::vector<int> due;
  for (int i = 1; i <= 10; ++i) {
    if (mos(mos_info(2, 2, 98, 10, static_cast<uint16_t>(1000 + i)))) due.push_back(i);
  }
  EXPECT_EQ(due, (std::vector<int>{5, 10}));
  // The tenth: 10 lost of 500 over five reports -> trunc(10 x 256 / 500) = 5; jitter 50 / 5 x 8 = 80;
  // the cumulative lost includes this report's.
  EXPECT_EQ(fb[0], 5);
  EXPECT_EQ(get_be32(fb + 1), 80U);
  EXPECT_EQ(get_be32(fb + 5), 20U);
  EXPECT_EQ(get_be16(fb + 9), 1010);
  EXPECT_EQ(fb[11], 0);

  VOIP_CALL_STATS_TYPE a{};
  voip_stats_init(&a, 35, 30, 10);
  for (int i = 0; i < 12; ++i) {
    const Body b = mos_info(0, 0, 50, 1);
    EXPECT_FALSE(voip_stats_mos_info(&a, &delay, b.data(), true, 0, fb));
  }
}

TEST_F(VoipStats, MosInfoLossJitterAndReceiveDelay) {
  voip_stats_rtp_packet_info(&c, rtp_info(4, 0).data());
  mos(mos_info(10, 10, 90, 8, 0, 30));
  EXPECT_EQ(delay, 30);
  EXPECT_EQ(c.wLossRate, 1000);   // 10 of 100
  EXPECT_EQ(c.wCumLossRate, 1000);
  EXPECT_EQ(c.wJitterAvg, 8);
  // 35 % loss enters the E-model as 20 %.
  mos(mos_info(35, 35, 65, 12, 0, 30));
  EXPECT_EQ(c.tLocal.bMosInterval, emodel(4, 0, 30, 20.0F).mos);
  EXPECT_EQ(c.tLocal.bRInterval, emodel(4, 0, 30, 20.0F).r);
  EXPECT_EQ(c.wLossRateMin, 1000);
  EXPECT_EQ(c.wLossRateMax, 3500);
  EXPECT_EQ(c.wJitterAvg, 10);
  EXPECT_EQ(c.wJitterMin, 8);
  EXPECT_EQ(c.wJitterMax, 12);
  // A report without received packets leaves the jitter average and the interval loss rate, and
  // rates the interval as lossless.
  mos(mos_info(0, 0, 0, 40, 0, 30));
  EXPECT_EQ(c.wJitterAvg, 10);
  EXPECT_EQ(c.wLossRate, 3500);
  EXPECT_EQ(c.tLocal.bMosInterval, emodel(4, 0, 30, 0).mos);
  // Minimum and maximum of the interval MOS; the maximum no higher than the best.
  EXPECT_EQ(c.tLocal.bMosMin, emodel(4, 0, 30, 20.0F).mos);
  EXPECT_EQ(c.tLocal.bMosMax, c.tLocal.bMosBest);
}

TEST_F(VoipStats, NothingRatedWhileNothingWasReceived) {
  mos(mos_info(3, 3, 0, 5));
  EXPECT_EQ(c.tLocal.bMosInterval, VOIP_NA8);
  EXPECT_EQ(c.tLocal.bMosBest, VOIP_NA8);
  EXPECT_EQ(c.wCumLossRate, VOIP_NA16);
  EXPECT_EQ(c.wJitterCur, VOIP_NA16);
  EXPECT_EQ(c.dwCumLost, 3U);
}

TEST_F(VoipStats, RtcpIntervalLossRttAndRemoteRating) {
  voip_stats_rtp_packet_info(&c, rtp_info(1, 50).data());
  // First report: 10 lost at 1 % -> 1000 expected, 1 % loss.
  rtcp(rtcp_info(5, 100, 40, 10));
  EXPECT_EQ(c.tRemote.bMosInterval, emodel(1, 40, 20, 1.0F).mos);
  EXPECT_EQ(c.wRttCur, 40);
  // Second: 30 lost at 2 % -> 1500 expected in all, 500 since; 20 lost since -> 4 %.
  rtcp(rtcp_info(7, 200, 0xFFFF, 30));
  EXPECT_EQ(c.tRemote.bRInterval, emodel(1, 40, 20, 4.0F).r);
  EXPECT_EQ(c.wRttCur, 40);          // an RTT of 0xFFFF changes nothing
  EXPECT_EQ(c.dwRttSamples, 1U);
  EXPECT_EQ(c.wRemoteLossAvg, 150);
  EXPECT_EQ(c.wRemoteJitterAvg, 6);
  voip_stats_overall(&c, VOIP_SIDE_REMOTE, delay);
  EXPECT_EQ(c.tRemote.bMosOverall, emodel(1, 40, 20, 2.0F).mos);  // the current remote loss, 2 %

  std::array<uint8_t, VOIP_REC_RTCP_STATS_SIZE> r{};
  voip_record_rtcp_stats(c, 3, r.data());
  EXPECT_EQ(get_le16(&r[2]), 200);
  EXPECT_EQ(get_le16(&r[4]), 40);
  EXPECT_EQ(get_le32(&r[18]), 30U);
  EXPECT_EQ(r[28], 1);  // 150 (1.5 %) above the threshold 1.0 %
  EXPECT_EQ(r[30], 3);
}

// A loss rate of 0 makes the expected count a division by 0: the interval rates as lossless.
TEST_F(VoipStats, RtcpWithLossRateZeroRatesLosslessWithoutNan) {
  voip_stats_rtp_packet_info(&c, rtp_info(1, 50).data());
  rtcp(rtcp_info(5, 0, 20, 0));
  EXPECT_EQ(c.tRemote.bMosInterval, emodel(1, 20, 20, 0).mos);
  rtcp(rtcp_info(5, 300, 20, 6));    // previous rate 0
  EXPECT_EQ(c.tRemote.bMosInterval, emodel(1, 20, 20, 0).mos);
  rtcp(rtcp_info(5, 0, 20, 6));      // current rate 0
  EXPECT_EQ(c.tRemote.bMosInterval, emodel(1, 20, 20, 0).mos);
  voip_stats_overall(&c, VOIP_SIDE_REMOTE, delay);
  EXPECT_EQ(c.tRemote.bMosOverall, emodel(1, 20, 20, 0).mos);
}

// Record 34's jitter flag compares the threshold with the local jitter average, as record 32 does.
TEST_F(VoipStats, RecordsFlagsAgainstThresholds) {
  voip_stats_rtp_packet_info(&c, rtp_info(1, 100).data());
  mos(mos_info(2, 2, 98, 50));   // local jitter 50 > 30; loss 2 % > 1 %
  rtcp(rtcp_info(1, 10, 10, 0)); // remote jitter 1, loss 0.1 %
  std::array<uint8_t, VOIP_REC_RTP_STATS_SIZE> r32{};
  voip_record_rtp_stats(c, 0, r32.data());
  EXPECT_EQ(r32[0], 1);
  EXPECT_EQ(get_le32(&r32[1]), 100U);
  EXPECT_EQ(get_le32(&r32[5]), 107U);
  EXPECT_EQ(get_le16(&r32[15]), 200);
  EXPECT_EQ(r32[33], 1);
  EXPECT_EQ(r32[34], 1);
  std::array<uint8_t, VOIP_REC_RTCP_STATS_SIZE> r34{};
  voip_record_rtcp_stats(c, 0, r34.data());
  EXPECT_EQ(r34[28], 2);
  EXPECT_EQ(r34[29], 1);
  c.wJitterThreshold = VOIP_NO_THRESHOLD16;
  c.wLossThreshold = VOIP_NO_THRESHOLD16;
  voip_record_rtp_stats(c, 0, r32.data());
  EXPECT_EQ(r32[33], 0);
  EXPECT_EQ(r32[34], 0);
}

// Records 35 and 36: the interval and the overall values with their flags, the verdict, the VLAN
// and marking of the line.
TEST_F(VoipStats, OverviewRecordsCarryValuesFlagsAndVerdict) {
  const uint8_t settings[8] = {1, 46, 34, 5, 0, 24, 26, 3};
  VOIP_CALL_QOS_TYPE q{};
  voip_qos_init(&q, settings, 1, 100);
  std::array<uint8_t, VOIP_REC_OVERVIEW_SIZE> r{};
  // Nothing measured yet: every configured quantity unavailable -> verdict 3, flags 3.
  voip_record_overview(c, q, false, 2, r.data());
  EXPECT_EQ(r[0], 3);
  EXPECT_EQ(r[1], 3);
  EXPECT_EQ(r[13], 3);
  EXPECT_EQ(r[20], 3);
  EXPECT_EQ(get_le16(&r[3]), VOIP_NA16);  // a u8 0xFE widens to 0xFFFE
  EXPECT_EQ(get_le16(&r[25]), 100);
  EXPECT_EQ(r[27], 5);
  EXPECT_EQ(r[28], VOIP_NA8);
  EXPECT_EQ((std::vector<uint8_t>(&r[29], &r[35])), (std::vector<uint8_t>{1, 34, VOIP_NA8, 0, 0, 0}));
  EXPECT_EQ(r[35], 2);

  voip_stats_rtp_packet_info(&c, rtp_info(1, 100).data());
  mos(mos_info(0, 0, 100, 5));
  voip_stats_overall(&c, VOIP_SIDE_LOCAL, delay);
  voip_record_overview(c, q, true, 0, r.data());
  EXPECT_EQ(r[0], 2);                     // local values within, remote ones unavailable
  EXPECT_EQ(r[1], 2);
  EXPECT_EQ(r[2], 3);
  EXPECT_EQ(r[7], r[1]);
  EXPECT_EQ(get_le16(&r[3]), emodel(1, 0, 0, 0).mos);
  EXPECT_EQ(get_le16(&r[9]), emodel(1, 0, 0, 0).r);
  EXPECT_EQ(get_le16(&r[21]), 5);

  mos(mos_info(10, 10, 90, 50));          // 10 % loss, jitter 50: both violated
  voip_record_overview(c, q, false, 0, r.data());
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[13], 1);
  EXPECT_EQ(get_le16(&r[15]), 1000);
  EXPECT_EQ(r[19], 1);

  // No threshold at all: verdict 0, flags 0; a line without VLAN has no priorities.
  voip_stats_init(&c, VOIP_NO_MOS_THRESHOLD, VOIP_NO_THRESHOLD16, VOIP_NO_THRESHOLD16);
  voip_qos_init(&q, settings, 0, 100);
  voip_record_overview(c, q, true, 0, r.data());
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(get_le16(&r[25]), VOIP_NA16);
  EXPECT_EQ(r[27], VOIP_NA8);
}

TEST(VoipQos, RecordBuildsMarkingsByTypeAndLogsAnUnknownType) {
  const uint8_t settings[8] = {0, 46, 34, 5, 1, 24, 26, 3};
  VOIP_CALL_QOS_TYPE q{};
  voip_qos_init(&q, settings, 2, 7);
  q.bRtpMeasured = 46;
  q.bRtpVlanMeasured = 5;
  q.bSipMeasured = 26;
  q.bSipVlanMeasured = 3;
  std::array<uint8_t, VOIP_REC_QOS_SIZE> r{};
  voip_record_qos(q, 4, r.data());
  EXPECT_EQ((std::vector<uint8_t>(r.begin(), r.end())),
            (std::vector<uint8_t>{7, 0, 5, 5, 7, 0, 3, 3, 0, 0, 0, 1, 46, 46, 1, 26, 26, 0, 0, 0, 4}));
  q.bSipType = 9;
  testing::internal::CaptureStderr();
  voip_record_qos(q, 4, r.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unhandled QOS SIP input type: 9"), std::string::npos) << err;
  EXPECT_EQ((std::vector<uint8_t>(&r[14], &r[20])), (std::vector<uint8_t>(6, 0)));
  EXPECT_EQ(r[20], 4);
}

// An event whose body is too short for its handler, or that names a call the test does not have,
// is logged and dropped.
TEST(VoipEngineEvents, ShortBodiesAndUnknownCallsAreDropped) {
  Body b = mos_info(0, 0, 1, 1);
  b[VOIP_MOS_INFO_CALL_AT] = 0;
  EXPECT_EQ(voip_engine_event_call(VOIP_EV_MOS_INFO, b.data(), VOIP_MOS_INFO_CALL_AT + 1, 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(voip_engine_event_call(VOIP_EV_MOS_INFO, b.data(), 10, 1), -1);
  b[VOIP_MOS_INFO_CALL_AT] = 200;
  EXPECT_EQ(voip_engine_event_call(VOIP_EV_MOS_INFO, b.data(), VOIP_MOS_INFO_CALL_AT + 1, VOIP_NOF_CALLS), -1);
  b[VOIP_MOS_INFO_CALL_AT] = 1;
  EXPECT_EQ(voip_engine_event_call(VOIP_EV_MOS_INFO, b.data(), VOIP_MOS_INFO_CALL_AT + 1, 1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("event 37: body of 10 bytes, 35 needed: dropped"), std::string::npos) << err;
  EXPECT_NE(err.find("event 37: call index 200 out of range: dropped"), std::string::npos) << err;
  EXPECT_NE(err.find("event 37: call index 1 out of range: dropped"), std::string::npos) << err;
  // Up to 30 calls in the multi-call test.
  b[VOIP_MOS_INFO_CALL_AT] = 29;
  EXPECT_EQ(voip_engine_event_call(VOIP_EV_MOS_INFO, b.data(), 64, VOIP_NOF_CALLS), 29);
  EXPECT_EQ(voip_engine_event_call(1234, b.data(), 64, VOIP_NOF_CALLS), -1);
}

}  // namespace
