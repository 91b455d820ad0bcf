// The messages of the packet generator as bytes: the run parameters of a configuration block and
// the report, each written and read back, with the bytes where the tests and the generator meet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test/ethernet/include/pkt_gen_msgs.h"

namespace {

PREFIX_STYLE_TYPE rate(uint8_t prefix, uint32_t mantissa) {
  PREFIX_STYLE_TYPE r{};
  r.bPrefix = prefix;
  r.dwMantissa = mantissa;
  return r;
}

// The run is encoded onto a block prefilled with 0xAA, so any byte the encoder does not write
// still reads 0xAA below; multi-byte fields are checked big-endian, e.g. wFrameSize 1518 = 0x05EE
// at bytes 78..79, dwFrames at 80..83 and the mantissa 10000 = 0x00002710 at 89..92 after the
// prefix byte at 88.
TEST(PktGenMsgs, RunParametersSitAtTheirBlockBytesBigEndian) {
  uint8_t block[PKT_GEN_BLOCK_SIZE];
  std::memset(block, 0xAA, sizeof block);  // bytes the run does not own keep their value
  PKT_GEN_RUN_TYPE run;
  run.bPort = 1;
  const uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x01}, dst[6] = {0x02, 0, 0, 0, 0, 0x02};
  std::memcpy(run.abSrcMac, src, 6);
  std::memcpy(run.abDstMac, dst, 6);
  run.dwIpVersion = 0x01020304;
  run.wFrameSize = 1518;
  run.dwFrames = 0x00C0FFEE;
  run.tRate = rate(2, 10000);  // 10 Mbit/s
  run.bExtra = 1;
  run.bValue172 = 2;
  run.bValue174 = 3;
  run.bMode = PKT_GEN_MODE_FRAMES;
  run.bDurationSeconds = 5;
  run.bDurationMinutes = 2;
  run.wDurationHours = 0x0102;
  pkt_gen_run_encode(run, block);

  // Each Want gives a block offset and the bytes expected from there on; its 0xAA entries mark
  // bytes between and around the fields that the run must leave alone.
  struct Want { std::size_t at; std::vector<uint8_t> bytes; };
  const Want wants[] = {
      {0, {0x01, 0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02}},
      {13, {0x01, 0x02, 0x03, 0x04}},
      {77, {0xAA, 0x05, 0xEE, 0x00, 0xC0, 0xFF, 0xEE, 0xAA, 0xAA, 0xAA, 0xAA}},
      {88, {0x02, 0x00, 0x00, 0x27, 0x10, 0xAA}},
      {170, {0xAA, 0x01, 0x02, 0xAA, 0x03, 0x01, 0x05, 0x02, 0x01, 0x02}},
  };
  for (const Want &w : wants) {
    for (std::size_t i = 0; i < w.bytes.size(); ++i) {
      EXPECT_EQ(block[w.at + i], w.bytes[i]) << "block byte " << w.at + i;
    }
  }
  // Decoding reads the same bytes back; the duration comes out as hours * 3600 + minutes * 60 +
  // seconds, here 0x0102 * 3600 + 2 * 60 + 5, which is the 125 added to the hours term.
  const PKT_GEN_RUN_TYPE back = pkt_gen_run_decode(block);
  EXPECT_EQ(back.wFrameSize, 1518);
  EXPECT_EQ(back.dwFrames, 0x00C0FFEEu);
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(back.tRate), 10000000u);
  EXPECT_EQ(back.bMode, PKT_GEN_MODE_FRAMES);
  EXPECT_EQ(back.dwIpVersion, 0x01020304u);
  EXPECT_EQ(0, std::memcmp(back.abDstMac, dst, 6));
  EXPECT_EQ(pkt_gen_run_duration_seconds(back), 0x0102u * 3600 + 125);
}

// Every field gets a distinct value whose bytes name it, so a field encoded at the wrong offset
// shows up as a byte mismatch rather than as a silent overlap.
TEST(PktGenMsgs, ReportFieldsSitAtTheirMessageBytes) {
  PKT_GEN_REPORT_TYPE r;
  r.qwTimeStamp = 0x0102030405060708ull;
  r.dwTxFrames = 0x11121314;
  r.dwValue29 = 0x21;
  r.dwValue33 = 0x33;
  r.atRate[PKT_GEN_RATE_TX_LINE] = rate(1, 0x0A0B0C0D);
  r.atRate[PKT_GEN_RATE_RX_FRAME] = rate(3, 7);
  r.dwValue57 = 0x57;
  r.dwValue61 = 0x61;
  r.dwRxFrames = 0x65666768;
  r.dwValue69 = 0x69;
  r.dwValue73 = 0x73;
  r.dwValue77 = 0x77;
  r.dwAllowance = 0x81;
  r.dwValue85 = 0x85;
  r.dwErrors = 0x89;
  r.wValue93 = 0x9394;
  r.dwLatency = 0x95969798;
  uint8_t data[PKT_GEN_REPORT_SIZE];
  pkt_gen_report_encode(r, data);

  // message byte -> the byte there
  const std::pair<std::size_t, uint8_t> wants[] = {
      {17, 0x01}, {24, 0x08}, {25, 0x11}, {28, 0x14}, {32, 0x21}, {36, 0x33},
      {37, 0x01}, {38, 0x0A}, {41, 0x0D}, {42, 0x00}, {52, 0x03}, {56, 0x07},
      {60, 0x57}, {64, 0x61}, {65, 0x65}, {68, 0x68}, {72, 0x69}, {76, 0x73},
      {80, 0x77}, {84, 0x81}, {88, 0x85}, {92, 0x89}, {93, 0x93}, {94, 0x94},
      {95, 0x95}, {98, 0x98},
  };
  // The table's offsets are message bytes and PKT_GEN_AT turns each into an index of the encoded
  // data; e.g. dwTxFrames 0x11121314 runs big-endian over message bytes 25..28, from 0x11 to 0x14.
  for (const auto &[msg_byte, value] : wants) {
    EXPECT_EQ(data[PKT_GEN_AT(msg_byte)], value) << "message byte " << msg_byte;
  }

  PKT_GEN_REPORT_TYPE back;
  // ASSERT rather than EXPECT, so a refused decode stops the test before the unfilled target is
  // compared.
  ASSERT_TRUE(pkt_gen_report_decode(data, sizeof data, &back));
  EXPECT_EQ(back.qwTimeStamp, r.qwTimeStamp);
  EXPECT_EQ(back.dwTxFrames, r.dwTxFrames);
  EXPECT_EQ(back.dwRxFrames, r.dwRxFrames);
  EXPECT_EQ(back.dwErrors, r.dwErrors);
  EXPECT_EQ(back.dwLatency, r.dwLatency);
  EXPECT_EQ(back.atRate[PKT_GEN_RATE_TX_LINE].bPrefix, 1);
  EXPECT_EQ(uint32_t{back.atRate[PKT_GEN_RATE_TX_LINE].dwMantissa}, 0x0A0B0C0Du);
  EXPECT_EQ(uint32_t{back.atRate[PKT_GEN_RATE_RX_FRAME].dwMantissa}, 7u);
}

// Any length short of PKT_GEN_REPORT_SIZE, from 0 to one byte short, must be refused and leave the
// target's dwTxFrames at 42; a null buffer is refused as well, and a length beyond the report size
// is accepted.
TEST(PktGenMsgs, ShortReportIsRefusedAndLeavesTheTargetAlone) {
  uint8_t data[PKT_GEN_REPORT_SIZE] = {};
  // Sets the low byte of dwTxFrames (message bytes 25..28, big-endian), so the one accepted decode
  // must give 9.
  data[PKT_GEN_AT(25) + 3] = 9;
  PKT_GEN_REPORT_TYPE r;
  r.dwTxFrames = 42;
  for (std::size_t len : {std::size_t{0}, std::size_t{40}, PKT_GEN_REPORT_SIZE - 1}) {
    EXPECT_FALSE(pkt_gen_report_decode(data, len, &r)) << len;
    EXPECT_EQ(r.dwTxFrames, 42u);
  }
  EXPECT_FALSE(pkt_gen_report_decode(nullptr, PKT_GEN_REPORT_SIZE, &r));
  EXPECT_TRUE(pkt_gen_report_decode(data, PKT_GEN_REPORT_SIZE + 100, &r));
  EXPECT_EQ(r.dwTxFrames, 9u);
}

}  // namespace
