// The traffic generator's settings as they come in the IP profile, and its working record: fields
// read from profile bytes, the run settings built from them, the counters kept in the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/ethernet/source/test_traffic_generator.h"

namespace {

// Writes chosen values at offsets inside the config area of a zeroed profile and copies that area
// into the config record. Each expectation thus pins a field to the offset written. Multi-byte
// numbers here are big-endian: bytes 1 to 4 read 0x00002710 = 10000, which with prefix 2 in byte 0
// is 10 Mbit/s. Bytes 10 to 13 read 0x000186A0 = 100000 frames.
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
  // Each pair is (offset from the config area, value); every other profile byte stays zero.
  for (const auto &b : bytes) p[b[0]] = b[1];
  TRAFFICGEN_CONFIG_TYPE c;
  // Copied rather than cast, so the record's own layout decides where each byte lands.
  std::memcpy(&c, p, sizeof c);

  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(c.tBitRate), 10000000u);
  EXPECT_EQ(uint32_t{c.dwFrames}, 100000u);
  EXPECT_EQ(uint16_t{c.wFrameSize}, 1518);
  EXPECT_EQ(c.abDstMac[0], 0x02);
  EXPECT_EQ(c.abDstMac[5], 0x07);
  // IPv4 addresses sit last octet first: bytes 29 to 32 hold 7, 0, 0, 198, so abAddr[0] is 7 and
  // abAddr[3] is 198.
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
  // The four bytes after the traffic class, 0xDE 00 00 0xEF, read big-endian as 0xDE0000EF.
  EXPECT_EQ(uint32_t{c.dwValue80}, 0xDE0000EFu);
  EXPECT_EQ(c.bAddressMode, 2);

  // The run settings take the frame count unchanged. The duration comes from bytes 6 to 9 as
  // seconds 5, minutes 2 and big-endian hours 0x0102 = 258, giving 258 × 3600 + 125 seconds.
  const TRAFFICGEN_RUN_SETTINGS_TYPE s = trafficgen_run_settings(c);
  EXPECT_EQ(s.bMode, PKT_GEN_MODE_FRAMES);
  EXPECT_EQ(trafficgen_seconds_of_time(s.tDuration), 258u * 3600 + 125);
  EXPECT_EQ(s.dwFrames, 100000u);
  EXPECT_EQ(s.boExtra, 1);
}

// Stores the run counters into a working record one byte past an 8-byte boundary, so no multi-byte
// field is naturally aligned. It then checks their bytes and reads them back unchanged.
TEST(TrafficgenRecords, CountersSurviveTheWorkingRecordAtAnyAlignment) {
  // The working area promises no alignment: place the record at an odd address.
  alignas(8) uint8_t area[sizeof(TRAFFICGEN_DATA_TYPE) + 1] = {};
  // The record starts at area[1], so record byte n is area[1 + n] below.
  auto *data = reinterpret_cast<TRAFFICGEN_DATA_TYPE *>(area + 1);
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  c.qwElapsedSeconds = 12;
  c.qwStartTimeStamp = 0x0102030405060708ull;
  c.aqwRateSum[3] = 0xFFFFFFFFFFull;
  c.dwReports = 7;
  trafficgen_store_counters(data, c);
  // Counters in the working record are little-endian, unlike the profile fields; the report count
  // sits at record byte 440.
  EXPECT_EQ(area[1 + 400], 0x08);  // little-endian start time stamp at record byte 400
  EXPECT_EQ(area[1 + 440], 7);
  const TRAFFICGEN_RUN_COUNTERS_TYPE back = trafficgen_counters_of(*data);
  EXPECT_EQ(back.qwStartTimeStamp, c.qwStartTimeStamp);
  EXPECT_EQ(back.aqwRateSum[3], c.aqwRateSum[3]);
  EXPECT_EQ(back.dwReports, 7u);
  EXPECT_EQ(back.qwElapsedSeconds, 12u);
}

TRAFFICGEN_CONFIG_TYPE address_config(uint8_t layer, uint8_t ip_version, uint8_t address_mode) {
  TRAFFICGEN_CONFIG_TYPE c{};
  c.bLayer = layer;
  c.bIpVersion = ip_version;
  c.bAddressMode = address_mode;
  c.abVlan[0] = 1;
  c.abVlan[1] = 0x01;  // first tag word 0x0164 big-endian
  c.abVlan[2] = 0x64;
  c.bValue45 = 9;
  c.tOwnIp = {{1, 2, 0, 192}};
  c.tMask = {{0, 255, 255, 255}};
  c.tGateway = {{254, 2, 0, 192}};
  c.tDstIp = {{7, 100, 51, 198}};
  const uint8_t far[6] = {0x02, 0xFA, 0, 0, 0, 0x02};
  std::memcpy(c.abDstMac, far, 6);
  c.tDstIpv6.abAddr[0] = 0x20;
  c.tDstIpv6.abAddr[1] = 0x01;
  c.tDstIpv6.abAddr[15] = 0x02;
  return c;
}

// Builds the source and destination address records for each layer and IP version; each Want names
// a record, a byte in it and the expected value. In the layer-2 IPv4 case, own MAC fills source
// bytes 1 to 6 and the tag word sits at bytes 8 and 9. Own address 1, 2, 0, 192 starts at byte 18.
// Layer 4 is refused, yet its layer byte 4 still lands in byte 0.
TEST(TrafficgenRecords, AddressRecordsByLayerAndFamily) {
  const uint8_t own_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  IPV6_ADDR_NUMB_TYPE own6{};
  own6.abAddr[0] = 0x20;
  own6.abAddr[1] = 0x01;
  own6.abAddr[15] = 0x01;
  // (record, byte) -> value; record 0 the source, 1 the destination
  struct Want { int rec; std::size_t at; uint8_t value; };
  struct Case {
    const char *what;
    TRAFFICGEN_CONFIG_TYPE config;
    bool known;
    std::vector<Want> wants;
  } cases[] = {
      {"IPv4 layer 2, gateway from the service", address_config(2, 0, 2), true,
       {{0, 0, 2}, {0, 1, 0x02}, {0, 6, 0x01}, {0, 7, 1}, {0, 8, 1}, {0, 9, 0x64}, {0, 10, 0x01},
        {0, 16, 9}, {0, 17, 1}, {0, 18, 1}, {0, 21, 192}, {0, 22, 0}, {0, 39, 1}, {0, 40, 0},
        {0, 41, 255}, {0, 44, 2}, {0, 45, 254}, {0, 49, 1},
        {1, 0, 2}, {1, 1, 0x02}, {1, 2, 0xFA}, {1, 6, 0x02}, {1, 7, 0}, {1, 8, 0}, {1, 16, 0},
        {1, 17, 1}, {1, 18, 7}, {1, 21, 198}, {1, 39, 0}, {1, 44, 0}}},
      {"IPv6 layer 3", address_config(3, 1, 0), true,
       {{0, 17, 0}, {0, 18, 0}, {0, 22, 1}, {0, 23, 0x01}, {0, 24, 0x20}, {0, 37, 0x01}, {0, 38, 0},
        {0, 39, 0}, {0, 44, 0}, {0, 49, 1},
        {1, 17, 0}, {1, 22, 1}, {1, 23, 0x01}, {1, 24, 0x20}, {1, 37, 0x02}}},
      {"layer 1: MAC and VLAN only", address_config(1, 0, 1), true,
       {{0, 7, 1}, {0, 17, 0}, {0, 18, 0}, {0, 22, 0}, {0, 39, 0}, {0, 44, 0}, {0, 45, 0}, {0, 49, 1},
        {1, 1, 0x02}, {1, 17, 0}}},
      {"layer 0: no flags", address_config(0, 0, 0), true,
       {{0, 7, 0}, {0, 8, 1}, {0, 17, 0}, {0, 49, 1}, {1, 7, 0}}},
      {"layer 4 is unknown", address_config(4, 0, 0), false,
       {{0, 0, 4}, {0, 7, 0}, {0, 17, 1}, {0, 39, 0}, {0, 44, 0}}},
  };
  for (const Case &c : cases) {
    uint8_t out[TRAFFICGEN_ADDRESSES_SIZE];
    // Filled with 0xAA so a byte the builder left alone cannot pass for a written value.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(trafficgen_build_address_records(c.config, own_mac, own6, out), c.known) << c.what;
    for (const Want &w : c.wants) {
      // The two records lie back to back; the destination record starts
      // TRAFFICGEN_ADDRESS_RECORD_SIZE bytes in.
      EXPECT_EQ(out[w.rec * TRAFFICGEN_ADDRESS_RECORD_SIZE + w.at], w.value)
          << c.what << ": record " << w.rec << " byte " << w.at;
    }
  }
}

// Names of up to 15 characters from letters, digits, '_', '-' and '.' pass. Refused are a
// 16-character name, an empty name, '.' and '..', names with ';', a space or '/', and a field with
// no zero byte within its size.
TEST(TrafficgenRecords, InterfaceNamesAreCheckedBeforeAnyCommandLine) {
  struct Case { std::string field; std::size_t size; bool ok; } cases[] = {
      {std::string("tgd0\0", 5), 20, true},
      {std::string("eth0.100\0", 9), 20, true},
      {std::string("a_b-c.D9\0", 9), 20, true},
      {std::string("fifteen_chars_x\0", 16), 20, true},
      {std::string("sixteen_chars_xy\0", 17), 20, false},
      {std::string("\0", 1), 20, false},
      {std::string(".\0", 2), 20, false},
      {std::string("..\0", 3), 20, false},
      {std::string("eth0;reboot\0", 12), 20, false},
      {std::string("-i eth0\0", 8), 20, false},
      {std::string("../x\0", 5), 20, false},
      {std::string("tgd0", 4), 4, false},  // not ended within its field
  };
  for (const Case &c : cases) {
    std::string field = c.field;
    // Padding with 'Z' to the field size means a name only ends at its own zero byte.
    field.resize(c.size, 'Z');
    char out[16];
    std::memset(out, 'Q', sizeof out);
    EXPECT_EQ(trafficgen_interface_name(field.data(), c.size, out), c.ok) << c.field;
    // On success out holds the name; on refusal out must read as an empty string, not keep the 'Q'
    // fill.
    EXPECT_EQ(std::string(out), c.ok ? std::string(c.field.c_str()) : std::string()) << c.field;
  }
}

// Prefix 2 carries the mantissa in thousandths of a Mbit/s: mbit(20) gives 20000, read back as
// 20000000 bit/s.
PREFIX_STYLE_TYPE mbit(uint32_t m) {
  PREFIX_STYLE_TYPE r{};
  r.bPrefix = 2;
  r.dwMantissa = m * 1000;
  return r;
}

// Fills the generator block from the config, own MAC, a line rate and a 32-bit value. The value's
// low 16 bits, 0xABCD, appear at bytes 95 and 96 and again at 169 and 170. Fields are big-endian,
// for example frame size 1518 as 0x05 0xEE at bytes 78 and 79.
TEST(TrafficgenRecords, GeneratorBlockFromTheSettings) {
  TRAFFICGEN_CONFIG_TYPE c = address_config(2, 0, 0);
  c.tBitRate = mbit(20);
  c.bTestMode = PKT_GEN_MODE_DURATION;
  c.bDurationSeconds = 5;
  c.wFrameSize = 1518;
  c.dwFrames = 77;
  c.bTrafficClass = 0xB9;  // DSCP 0x39, ECN 2
  c.dwValue80 = 0x01020304;
  c.bValue16 = 16;
  c.wValue21 = 0x2122;
  c.wValue33 = 0x3334;
  c.bValue35 = 35;
  c.bValue36 = 36;
  const uint8_t own_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  uint8_t block[PKT_GEN_BLOCK_SIZE];
  std::memset(block, 0xAA, sizeof block);

  trafficgen_fill_pkt_gen_config(block, c, own_mac, mbit(100), 0x0000ABCD);
  // Each pair is (block byte, value); 0xAA marks bytes the fill leaves as they were, such as 25
  // and 40.
  const std::pair<std::size_t, uint8_t> wants[] = {
      {0, 3}, {1, 0x02}, {6, 0x01}, {7, 0x02}, {8, 0xFA}, {16, 0}, {17, 1}, {20, 192}, {21, 7}, {24, 198},
      {25, 0xAA}, {40, 0xAA}, {41, 0x20}, {56, 0x02}, {57, 0x39}, {58, 2}, {59, 1}, {62, 4}, {63, 16},
      {64, 0x21}, {65, 0x22}, {66, 0x33}, {67, 0x34}, {68, 1}, {69, 0x01}, {70, 0x64}, {76, 9}, {77, 36},
      {78, 0x05}, {79, 0xEE}, {80, 0xFF}, {83, 0xFF}, {95, 0xAB}, {96, 0xCD}, {97, 0xAA}, {169, 0xAB},
      {170, 0xCD}, {171, 0xAA}, {172, 35}, {174, 3}, {175, 0}, {176, 5}, {177, 0}, {179, 0},
  };
  for (const auto &[at, value] : wants) {
    EXPECT_EQ(block[at], value) << "block byte " << at;
  }
  PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
  // Against a 100 Mbit/s line, the 20 Mbit/s setting passes unchanged.
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(run.tRate), 20000000u);

  // The line is slower than the setting; a line rate not yet known leaves the setting.
  trafficgen_fill_pkt_gen_config(block, c, own_mac, mbit(8), 0);
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(pkt_gen_run_decode(block).tRate), 8000000u);
  PREFIX_STYLE_TYPE unknown{};
  unknown.bPrefix = 254;
  unknown.dwMantissa = PREFIX_STYLE_NO_VALUE;
  trafficgen_fill_pkt_gen_config(block, c, own_mac, unknown, 0);
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(pkt_gen_run_decode(block).tRate), 20000000u);

  // In frame-count mode the block takes the configured 77 frames.
  c.bTestMode = PKT_GEN_MODE_FRAMES;
  trafficgen_fill_pkt_gen_config(block, c, own_mac, mbit(100), 0);
  EXPECT_EQ(pkt_gen_run_decode(block).dwFrames, 77u);
}

// The forerun always runs 5 seconds in frame-count mode. Frames up to 1596 bytes go at 100000
// bit/s for 50 frames; larger ones go at 1000000 bit/s for 10 frames. The second argument, 2,
// shows up at byte 172, and the frame size itself is not written.
TEST(TrafficgenRecords, ForerunValuesByFrameSize) {
  struct Case { uint16_t frame_size; uint64_t rate; uint32_t frames; } cases[] = {
      {64, 100000, 50}, {1596, 100000, 50}, {1597, 1000000, 10}, {9000, 1000000, 10},
  };
  for (const Case &k : cases) {
    uint8_t block[PKT_GEN_BLOCK_SIZE];
    std::memset(block, 0xAA, sizeof block);
    trafficgen_set_forerun_values(block, 2, k.frame_size);
    const PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
    EXPECT_EQ(convert_prefix_style_bitrate_to_qword(run.tRate), k.rate) << k.frame_size;
    EXPECT_EQ(run.dwFrames, k.frames) << k.frame_size;
    EXPECT_EQ(run.bMode, PKT_GEN_MODE_FRAMES);
    EXPECT_EQ(pkt_gen_run_duration_seconds(run), 5u);
    EXPECT_EQ(block[171], 0);
    EXPECT_EQ(block[172], 2);
    EXPECT_EQ(block[173], 0xAA);
    EXPECT_EQ(block[174], 3);
    EXPECT_EQ(block[97], 3);
    EXPECT_EQ(block[78], 0xAA);  // the frame size stays the block's
  }
}

// Refusal codes as the cases show: 0 accepts, and 1 is a size over 1596 under the limit, at layer
// 0 too. 2 is an IPv6 size at layer 2 outside what the limit allows (80 and 1600 refused, 84
// passes). 3 is an IPv6 size under 84 at layer 2 without the limit. Layer 1 takes 64 bytes even
// with IPv6.
TEST(TrafficgenRecords, FrameSizeAgainstLineAndIpVersion) {
  struct Case { uint8_t layer, ip_version; uint16_t size; bool limit; uint8_t refusal; } cases[] = {
      {2, 1, 83, false, 3}, {2, 1, 84, false, 0}, {2, 0, 64, false, 0}, {1, 1, 64, false, 0},
      {2, 0, 1596, true, 0}, {2, 0, 1597, true, 1}, {2, 1, 80, true, 2}, {2, 1, 1600, true, 2},
      {2, 1, 84, true, 0}, {0, 0, 1597, true, 1}, {2, 0, 9000, false, 0},
  };
  for (const Case &k : cases) {
    TRAFFICGEN_CONFIG_TYPE c{};
    c.bLayer = k.layer;
    c.bIpVersion = k.ip_version;
    c.wFrameSize = k.size;
    EXPECT_EQ(trafficgen_frame_size_refusal(c, k.limit), k.refusal)
        << int{k.layer} << "/" << int{k.ip_version} << " " << k.size << (k.limit ? " limited" : "");
  }
}

TEST(TrafficgenRecords, ArpingAsksForTheDestinationInTheSubnetElseTheGateway) {
  TRAFFICGEN_CONFIG_TYPE c = address_config(2, 0, 0);  // 192.0.2.1/24, gateway 192.0.2.254
  EXPECT_EQ(trafficgen_arping_target(c).abAddr[0], 254);  // 198.51.100.7 is off the subnet
  c.tDstIp = {{2, 2, 0, 192}};
  EXPECT_EQ(trafficgen_arping_target(c).abAddr[0], 2);
}

}  // namespace
