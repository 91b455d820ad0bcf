// The traffic generator's settings as they come in the IP profile, and its working record: fields
// read from profile bytes, the run settings built from them, the counters kept in the record.
#include <gtest/gtest.h>

#include <cstring>

#include "test/ethernet/source/test_traffic_generator.h"

namespace {

TEST(TrafficgenRecords, SettingsAreReadFromTheirProfileBytes) {
  uint8_t profile[TRAFFICGEN_IP_PROFILE_SIZE] = {};
  uint8_t *p = profile + TRAFFICGEN_CONFIG_PROFILE_OFFSET;
  const uint8_t bytes[][2] = {
      {0, 2}, {1, 0x00}, {2, 0x00}, {3, 0x27}, {4, 0x10},  // 10 Mbit/s
      {5, 1}, {6, 5}, {7, 2}, {8, 0x01}, {9, 0x02},        // frame count; 258 h 2 min 5 s
      {10, 0x00}, {11, 0x01}, {12, 0x86}, {13, 0xA0},      // 100000 frames
      {14, 0x05}, {15, 0xEE},                              // 1518 B
      {23, 0x02}, {28, 0x07}, {29, 7}, {32, 198},          // far MAC 02:..:07, 198.51.100.7 as stored
      {37, 1}, {46, 1}, {55, 2}, {59, 1}, {60, 1}, {61, 1}, {62, 0x20}, {77, 0x07}, {78, 1},
      {79, 0xB8}, {80, 0xDE}, {83, 0xEF}, {91, 2},
  };
  for (const auto &b : bytes) p[b[0]] = b[1];
  TRAFFICGEN_CONFIG_TYPE c;
  std::memcpy(&c, p, sizeof c);

  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(c.tBitRate), 10000000u);
  EXPECT_EQ(uint32_t{c.dwFrames}, 100000u);
  EXPECT_EQ(uint16_t{c.wFrameSize}, 1518);
  EXPECT_EQ(c.abDstMac[0], 0x02);
  EXPECT_EQ(c.abDstMac[5], 0x07);
  EXPECT_EQ(c.tDstIp.abAddr[0], 7);
  EXPECT_EQ(c.tDstIp.abAddr[3], 198);
  EXPECT_EQ(c.abVlan[0], 1);
  EXPECT_EQ(c.bAddressFromService, 1);
  EXPECT_EQ(c.bLayer, 2);
  EXPECT_EQ(c.boArping, 1);
  EXPECT_EQ(c.bIpVersion, 1);
  EXPECT_EQ(c.tDstIpv6.abAddr[0], 0x20);
  EXPECT_EQ(c.tDstIpv6.abAddr[15], 0x07);
  EXPECT_EQ(c.boNdisc6, 1);
  EXPECT_EQ(c.bTrafficClass, 0xB8);
  EXPECT_EQ(uint32_t{c.dwValue80}, 0xDE0000EFu);
  EXPECT_EQ(c.bAddressMode, 2);

  const TRAFFICGEN_RUN_SETTINGS_TYPE s = trafficgen_run_settings(c);
  EXPECT_EQ(s.bMode, PKT_GEN_MODE_FRAMES);
  EXPECT_EQ(trafficgen_seconds_of_time(s.tDuration), 258u * 3600 + 125);
  EXPECT_EQ(s.dwFrames, 100000u);
  EXPECT_EQ(s.boExtra, 1);
}

TEST(TrafficgenRecords, CountersSurviveTheWorkingRecordAtAnyAlignment) {
  // The working area promises no alignment: place the record at an odd address.
  alignas(8) uint8_t area[sizeof(TRAFFICGEN_DATA_TYPE) + 1] = {};
  auto *data = reinterpret_cast<TRAFFICGEN_DATA_TYPE *>(area + 1);
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  c.qwElapsedSeconds = 12;
  c.qwStartTimeStamp = 0x0102030405060708ull;
  c.aqwRateSum[3] = 0xFFFFFFFFFFull;
  c.dwReports = 7;
  trafficgen_store_counters(data, c);
  EXPECT_EQ(area[1 + 400], 0x08);  // little-endian start time stamp at record byte 400
  EXPECT_EQ(area[1 + 440], 7);
  const TRAFFICGEN_RUN_COUNTERS_TYPE back = trafficgen_counters_of(*data);
  EXPECT_EQ(back.qwStartTimeStamp, c.qwStartTimeStamp);
  EXPECT_EQ(back.aqwRateSum[3], c.aqwRateSum[3]);
  EXPECT_EQ(back.dwReports, 7u);
  EXPECT_EQ(back.qwElapsedSeconds, 12u);
}

}  // namespace
