// The pieces of the speed tests that stand alone: the end record of an iperf run by its wait
// status, the UDP rate rule, the digest line of the iperf3 server's users and the conversion of an
// Ookla result for the menu.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/speed/source/iperf_errorcode.h"
#include "test/speed/source/test_iperf.h"
#include "test/speed/source/test_ookla_speedtest.h"

namespace {

using V = std::vector<int>;

int exited(int code) { return (code & 0xFF) << 8; }
constexpr int KILLED = SIGKILL;  // a wait status: ended by SIGKILL

struct Case {
  const char *what;
  int status;
  uint8_t program;
  bool summary_sent;
  uint8_t error_before;
  V end;  // result, error, normally exited, exit status
  int verdict;
  int send_summary;
};

TEST(IperfMapErrorcode, ByExitStatus) {
  const Case cases[] = {
      {"0 with summary", exited(0), 1, true, 121, {1, 121, 1, 0}, IPERF_END_REPORT, 0},
      {"0 without summary", exited(0), 1, false, 121, {0, 127, 0, 11}, IPERF_END_REPORT, 0},
      {"port refused", exited(121), 1, false, 121, {1, 121, 1, 121}, IPERF_END_RETRY, 0},
      {"a small status", exited(7), 1, true, 121, {0, 121, 1, 7}, IPERF_END_REPORT, 0},
      {"iperf3 auth failed", exited(142), 1, false, 121, {0, 142, 1, 15}, IPERF_END_REPORT, 0},
      {"iperf3 connect", exited(103), 1, false, 121, {0, 126, 1, 3}, IPERF_END_REPORT, 0},
      {"iperf3 211", exited(211), 1, false, 121, {0, 126, 1, 14}, IPERF_END_REPORT, 0},
      {"iperf 146", exited(146), 0, false, 121, {0, 126, 1, 3}, IPERF_END_REPORT, 0},
      {"iperf knows no 142", exited(142), 0, false, 121, {0, 127, 1, 13}, IPERF_END_REPORT, 0},
      {"unknown", exited(199), 1, false, 121, {0, 127, 1, 13}, IPERF_END_REPORT, 0},
      {"stopped, interrupt", exited(119), 1, false, 123, {0, 123, 1, 0}, IPERF_END_REPORT, 1},
      {"stopped with summary", exited(119), 1, true, 123, {0, 123, 1, 0}, IPERF_END_REPORT, 0},
      {"timed out, refused", exited(121), 1, false, 124, {0, 124, 1, 0}, IPERF_END_REPORT, 1},
      {"stopped, killed", KILLED, 1, false, 123, {0, 123, 0, 0}, IPERF_END_REPORT, 1},
      {"killed by itself", KILLED, 1, false, 121, {0, 121, 0, 0}, IPERF_END_REPORT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TEST_END_RECORD_TYPE end{1, c.error_before, 0, 0, {}, 0};
    if (c.error_before == IPERF_ERR_STOPPED) end.bResult = 0;
    const IPERF_END_VERDICT_TYPE v =
        iperf_map_errorcode(c.status, c.program, c.summary_sent, IPERF_NO_EXTRA_ROWS, &end);
    EXPECT_EQ(v.eEnd, c.verdict);
    EXPECT_EQ(v.boSendSummary, c.send_summary);
    if (c.verdict == IPERF_END_REPORT) {
      EXPECT_EQ((V{end.bResult, end.bError, end.boNormalExited, end.bExitStatus}), c.end);
    }
  }
  // Extra rows (the truepace sub-tests') come before the program's table.
  const IPERF_EXIT_ROW_TYPE extra[] = {{232, 160, 20}, {142, 161, 21}};
  for (const auto &[status, want] : std::vector<std::pair<int, V>>{{232, {0, 160, 1, 20}}, {142, {0, 161, 1, 21}},
                                                                   {235, {0, 127, 1, 13}}}) {
    TEST_END_RECORD_TYPE end{1, 121, 0, 0, {}, 0};
    iperf_map_errorcode(exited(status), 1, false, {extra, 2}, &end);
    EXPECT_EQ((V{end.bResult, end.bError, end.boNormalExited, end.bExitStatus}), want) << status;
  }
}

PREFIX_STYLE_TYPE rate(uint8_t prefix, uint32_t mantissa) {
  PREFIX_STYLE_TYPE r;
  r.bPrefix = prefix;
  r.dwMantissa = mantissa;
  return r;
}

// Upstream for the plain modes, downstream for iperf3's reverse, the larger otherwise; shared by
// the streams, 0 streams counting as 1; a rate not reported gives none.
TEST(IperfUdpRate, ByModeAndStreams) {
  struct Row {
    uint8_t program, iperf_mode, iperf3_mode, streams;
    uint64_t want;
  } rows[] = {
      {1, 0, 0, 0, 10000000}, {1, 0, 0, 4, 2500000}, {1, 0, 1, 1, 50000000}, {1, 0, 3, 2, 25000000},
      {0, 0, 0, 1, 10000000}, {0, 2, 0, 1, 50000000}, {0, 3, 0, 5, 10000000},
  };
  const PREFIX_STYLE_TYPE up = rate(2, 10000), down = rate(2, 50000);  // 10 and 50 Mbit/s
  for (const Row &r : rows) {
    IPERF_PROFILE_TYPE p{};
    p.bProgram = r.program;
    p.bIperfMode = r.iperf_mode;
    p.bIperf3Mode = r.iperf3_mode;
    p.bStreams = r.streams;
    EXPECT_EQ(iperf_udp_bitrate(p, up, down), r.want) << int(r.program) << "/" << int(r.iperf_mode) << "/"
                                                      << int(r.iperf3_mode) << "/" << int(r.streams);
  }
  IPERF_PROFILE_TYPE p{};
  p.bProgram = 1;
  EXPECT_EQ(iperf_udp_bitrate(p, rate(254, 0xFFFFFFFE), down), 0u) << "no upstream rate reported";
}

// The digest of "{user}password" (made here with Python's hashlib), and names that would break the
// file's lines.
TEST(IperfServerCredentials, DigestOfUserInBracesAndPassword) {
  char out[65];
  ASSERT_TRUE(iperfserver_credentials_line("tester", "secret", out));
  EXPECT_STREQ(out, "5e1d28f971958fe613357b244bb76a6eca20ace776f36f854c92dd2fc605670e");
  EXPECT_STRNE(out, "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b") << "not the password alone";
  for (const char *bad : {"", "a,b", "a\nb", "a\r"}) EXPECT_FALSE(iperfserver_credentials_line(bad, "x", out)) << bad;
}

// Texts from UTF-8 to ISO-8859-1, u32 fields little-endian, by kind; a kind above 4 stays as it came.
TEST(OoklaResult, ConvertedByKind) {
  struct Row {
    uint8_t kind;
    std::vector<int> texts, u32s;
  } rows[] = {
      {0, {1, 35, 65, 95}, {31}},
      {1, {}, {1, 5}},
      {2, {}, {1, 6, 10}},
      {3, {}, {1, 6, 10}},
      {4, {39, 73, 103, 133}, {1, 5, 9, 14, 18, 22, 27, 31, 35, 69}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(int(r.kind));
    uint8_t rec[OOKLA_RESULT_SIZE] = {};
    rec[0] = r.kind;
    for (int at : r.texts) memcpy(rec + at, "Z\xc3\xbcrich", 7);
    for (int at : r.u32s) put_be32(rec + at, 0x01020304);
    uint8_t before[OOKLA_RESULT_SIZE];
    memcpy(before, rec, sizeof rec);
    ASSERT_TRUE(ookla_convert_result(rec));
    for (int at : r.texts) {
      EXPECT_EQ(std::vector<uint8_t>(rec + at, rec + at + 30),
                (std::vector<uint8_t>{'Z', 0xFC, 'r', 'i', 'c', 'h', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,   0,    0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    for (int at : r.u32s) EXPECT_EQ(get_le32(rec + at), 0x01020304u) << at;
    // Nothing else moved.
    std::vector<bool> touched(OOKLA_RESULT_SIZE, false);
    for (int at : r.texts) std::fill(touched.begin() + at, touched.begin() + at + 30, true);
    for (int at : r.u32s) std::fill(touched.begin() + at, touched.begin() + at + 4, true);
    for (size_t i = 0; i < OOKLA_RESULT_SIZE; ++i) {
      if (!touched[i]) EXPECT_EQ(rec[i], before[i]) << i;
    }
  }
  uint8_t rec[OOKLA_RESULT_SIZE] = {5, 1, 2, 3, 4};
  EXPECT_FALSE(ookla_convert_result(rec));
  EXPECT_EQ((V{rec[0], rec[1], rec[4]}), (V{5, 1, 4}));
}

}  // namespace
