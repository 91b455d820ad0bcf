// The truepace run's metrics and the menu's result record: tables of cases, the guarded divisions
// among them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "test/speed/source/truepace_metrics.h"

namespace {

// Checks the truepace metric helpers and the result record encoder against worked numbers. Segment
// size and ideal rate feed ratio, efficiency and buffer-delay cases, each built from one base run
// with a single field changed, and the bandwidth-delay product is checked on its own. A result
// record is filled big-endian, encoded, and compared byte by byte with its little-endian form. The
// argv builder's output is checked slot by slot, empty slots included, for iperf3 and iperf, TCP
// and UDP runs.
PREFIX_STYLE_TYPE rate(uint8_t prefix, uint32_t mantissa) {
  PREFIX_STYLE_TYPE r{};
  r.bPrefix = prefix;
  r.dwMantissa = mantissa;
  return r;
}

TEST(TruepaceMetrics, SegmentSizeAndIdealRate) {
  // MSS is the MTU less the IP and TCP headers: 1500 - 40 = 1460 with the second argument 0, and
  // 1500 - 60 = 1440 with 1; an MTU not above the headers gives 0.
  EXPECT_EQ(truepace_mss(1500, 0), 1460u);
  EXPECT_EQ(truepace_mss(1500, 1), 1440u);
  EXPECT_EQ(truepace_mss(1400, 0), 1360u);
  EXPECT_EQ(truepace_mss(40, 0), 0u);
  EXPECT_EQ(truepace_mss(0, 1), 0u);
  EXPECT_EQ(truepace_frame_overhead(0), 38u);
  EXPECT_EQ(truepace_frame_overhead(3), 8u);
  // 100 Mbit/s over Ethernet framing: 100e6 / (1538 * 8) = 8127 frames.
  EXPECT_EQ(truepace_frames_per_second(100'000'000, 1500, 38), 8127u);
  // The ideal rate is frames times 8 bits times MSS: 8127 * 8 * 1460 = 94,923,360 bit/s.
  EXPECT_EQ(truepace_ideal_rate(8127, 1460), 8127ull * 8 * 1460);
  // A zero-size frame would divide by zero; the helper returns 0 instead.
  EXPECT_EQ(truepace_frames_per_second(100'000'000, 0, 0), 0u);
  // The product saturates at UINT64_MAX rather than wrapping.
  EXPECT_EQ(truepace_ideal_rate(UINT64_MAX, 1460), UINT64_MAX);
}

// One row of the table: an input and the three metrics expected from it.
struct MetricCase {
  const char *what;
  TRUEPACE_METRICS_IN_TYPE in;
  uint16_t ratio, efficiency;
  uint32_t delay;
};

TRUEPACE_METRICS_IN_TYPE base_in() {
  // 100 Mbit/s, MTU 1500 over IPv4 with Ethernet framing: ideal 94,923,360 bit/s; 10 s of transfer.
  TRUEPACE_METRICS_IN_TYPE in{};
  in.tLineRate = rate(2, 100'000);
  in.wMtu = 1500;
  in.dwOverhead = 38;
  in.qwBytes = 100'000'000;
  in.dwRetransmits = 100;
  in.dwStartMs = 0;
  in.dwEndMs = 10'000;
  in.dwRtt = 25'000;
  in.dwBaseRtt = 20'000;
  return in;
}

TEST(TruepaceMetrics, RatioEfficiencyAndBufferDelay) {
  // Copies the base run and applies one change, so each case differs from it in one field only.
  auto with = [](auto change) {
    TRUEPACE_METRICS_IN_TYPE in = base_in();
    change(in);
    return in;
  };
  // Ideal transfer time of 100 MB at 94,923,360 bit/s: 800e6 * 1000 / 94,923,360 = 8427 ms.
  const MetricCase cases[] = {
      {"normal run", base_in(), 118, 9985, 2500},
      {"no bytes", with([](auto &i) { i.qwBytes = 0; }), 0xFFFE, 0xFFFE, 2500},
      {"line rate not reported", with([](auto &i) { i.tLineRate = rate(0, 0xFFFFFFFE); }), 0xFFFE, 9985, 2500},
      {"line rate 0", with([](auto &i) { i.tLineRate = rate(0, 0); }), 0xFFFE, 9985, 2500},
      {"MTU below the headers", with([](auto &i) { i.wMtu = 30; }), 0xFFFE, 10000, 2500},
      {"interval end below start", with([](auto &i) { i.dwStartMs = 5000, i.dwEndMs = 10; }), 0xFFFE, 9985, 2500},
      {"iperf download", with([](auto &i) { i.boEfficiencyUnknown = true; }), 118, 0xFFFE, 2500},
      {"retransmissions a code", with([](auto &i) { i.dwRetransmits = 0xFFFFFFFE; }), 118, 0xFFFE, 2500},
      {"more resent than counted", with([](auto &i) { i.dwRetransmits = 1'000'000; }), 118, 0, 2500},
      {"baseline 0", with([](auto &i) { i.dwBaseRtt = 0; }), 118, 9985, 0xFFFFFFFE},
      {"RTT 0", with([](auto &i) { i.dwRtt = 0; }), 118, 9985, 0xFFFFFFFE},
      {"RTT a code", with([](auto &i) { i.dwRtt = 0xFFFFFFFA; }), 118, 9985, 0xFFFFFFFE},
      {"RTT below the baseline", with([](auto &i) { i.dwRtt = 19'000; }), 118, 9985, 0},
      {"huge delay held below the codes", with([](auto &i) { i.dwBaseRtt = 1, i.dwRtt = 0xFFFFFFF0; }), 118, 9985,
       0xFFFFFFF9},
      {"huge ratio held below the codes", with([](auto &i) { i.qwBytes = 20'000, i.dwRetransmits = 0; }), 0xFFF9,
       10000, 2500},
  };
  // The ratio is 10000 ms / 8427 ms = 1.18, giving 118. The efficiency comes from 100,000,000 /
  // 1460 = 68,493 segments with 100 resent: 10000 * (1 - 100/68,493) = 9985, and more resent than
  // sent clamps it to 0. Undefined inputs give 0xFFFE or 0xFFFFFFFE, and finite results stop at
  // 0xFFF9 or 0xFFFFFFF9, below the codes. For example, 20,000 bytes take 1 ms ideally, so the
  // ratio of 1,000,000 is held at 0xFFF9.
  for (const MetricCase &c : cases) {
    SCOPED_TRACE(c.what);
    const TRUEPACE_METRICS_TYPE m = truepace_calc_metrics(c.in);
    EXPECT_EQ(m.wTransferTimeRatio, c.ratio);
    EXPECT_EQ(m.wEfficiency, c.efficiency);
    EXPECT_EQ(m.dwBufferDelay, c.delay);
  }
}

TEST(TruepaceMetrics, BandwidthDelayProduct) {
  // The product is divided by 1,000,000: 100e6 * 20,000 / 1e6 = 2,000,000.
  EXPECT_EQ(truepace_bdp(100'000'000, 20'000), 2'000'000u);
  EXPECT_EQ(truepace_bdp(100'000'000, 0), 0xFFFFFFFEu);
  EXPECT_EQ(truepace_bdp(0, 20'000), 0u);
  EXPECT_EQ(truepace_bdp(0xFFFFFFFFFFFFFFFEull, 20'000), 0xFFFFFFFEu);  // the bandwidth a code
  // The product 4e19 exceeds 64 bits before the division, yet the result is the cap 0xFFFFFFF9,
  // not a wrapped value.
  EXPECT_EQ(truepace_bdp(10'000'000'000'000ull, 4'000'000), 0xFFFFFFF9u);
}

TEST(TruepaceMetrics, ResultRecordLittleEndian) {
  TRUEPACE_RESULT_TYPE r{};
  r.wMtu = 1400;
  r.dwBaseRtt = 0x01020304;
  // The first 34-byte block: its fields are written big-endian and must come out little-endian.
  uint8_t(&up)[34] = r.a1abBlock[0];
  up[0] = 2;
  put_be32(up + 1, 0x11223344);
  up[5] = 0xFE;  // not used: goes out as 0
  put_be32(up + 6, 2'000'000);
  up[10] = 0xFD;
  put_be16(up + 11, 0xFFFD);
  up[13] = 3;
  put_be32(up + 14, 0xA1A2A3A4);
  put_be32(up + 18, 7);
  put_be32(up + 22, 25'000);
  put_be16(up + 26, 118);
  put_be16(up + 28, 9985);
  put_be32(up + 30, 2500);
  put_be16(r.a1abBlock[1] + 28, 0xFFFE);
  uint8_t out[TRUEPACE_RESULT_RECORD_SIZE];
  // Filling with 0xAA exposes any byte the encoder leaves unwritten.
  memset(out, 0xAA, sizeof out);
  // 90061 s configured: 1 day, 1 h, 1 min, 1 s -> the day is dropped; 3725.9 s elapsed.
  truepace_encode_result(r, static_cast<uint16_t>(90061 % 65536), 3'725'900, out);
  const uint16_t d = 90061 % 65536;  // 24525 s: 6 h 48 min 45 s
  // The header is 143, then the configured duration's seconds, minutes and hours, then a 0. Next
  // comes the elapsed 3725.9 s as 5 s, 2 min and 1 h in two bytes, then the MTU 1400 as 0x78 0x05,
  // then the base RTT reversed.
  const uint8_t head[] = {143, static_cast<uint8_t>(d % 60), static_cast<uint8_t>(d % 3600 / 60),
                          static_cast<uint8_t>(d / 3600), 0, 5, 2, 1, 0, 0x78, 0x05, 4, 3, 2, 1};
  EXPECT_EQ(0, memcmp(out, head, sizeof head));
  // Each field is reversed: 2,000,000 = 0x1E8480 gives 80 84 1E 00, 9985 = 0x2701 gives 01 27, and
  // 2500 gives C4 09. Byte 5 goes out as 0 whatever it held.
  const uint8_t block[] = {2,    0x44, 0x33, 0x22, 0x11, 0,    0x80, 0x84, 0x1E, 0,    0xFD, 0xFD,
                           0xFF, 3,    0xA4, 0xA3, 0xA2, 0xA1, 7,    0,    0,    0,    0xA8, 0x61,
                           0,    0,    118,  0,    0x01, 0x27, 0xC4, 0x09, 0,    0};
  EXPECT_EQ(0, memcmp(out + 15, block, sizeof block));
  // The second block starts at 15 + 34 = 49.
  EXPECT_EQ(get_le16(out + 49 + 28), 0xFFFE);
  EXPECT_EQ(out[49 + 5], 0);
  // Elapsed beyond a day wraps to the time of day.
  truepace_encode_result(r, 0, (86'400u + 61u) * 1000u, out);
  // 86,461 s wraps to 61 s: 1 s, 1 min and 0 h.
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[6], 1);
  EXPECT_EQ(get_le16(out + 7), 0);
}

}  // namespace

namespace {

// Collects every slot as a string, empty ones included, and requires a null right after the last
// slot.
std::vector<std::string> argv_of(const TRUEPACE_ARGV_IN_TYPE &in) {
  TRUEPACE_ARGV_TYPE v;
  truepace_build_argv(in, &v);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < TRUEPACE_ARGV_SLOTS; ++i) out.emplace_back(v.apcArgv[i]);
  EXPECT_EQ(v.apcArgv[TRUEPACE_ARGV_SLOTS], nullptr);
  return out;
}

TRUEPACE_ARGV_IN_TYPE tcp_in() {
  TRUEPACE_ARGV_IN_TYPE in{};
  in.bProgram = 1;
  in.pcServer = "198.51.100.2";
  in.wPort = 5301;
  in.dwDuration = 10;
  in.bStreams = 1;
  in.dwMss = truepace_mss(1400, 0);
  in.bTestId = 2;
  in.pcDesignation = "MX840";
  in.dwSerial = 123456;
  return in;
}

TEST(TruepaceArgv, Iperf3TcpRunKeepsEverySlot) {
  using S = std::vector<std::string>;
  // Unused options stay as empty strings, so each option keeps a fixed slot index; the MSS 1360
  // comes from MTU 1400 with the second argument 0.
  EXPECT_EQ(argv_of(tcp_in()),
            (S{"/usr/sbin/iperf3", "-c", "198.51.100.2", "", "-p5301", "", "-i1", "-t10", "-P1", "", "", "", "", "",
               "-M1360", "", "--morva_true_pace", "", "", "", "--testid", "2", "--zelvo_truepace_ident=MX840",
               "--zelvo_truepace_ser_nr=123456"}));
  TRUEPACE_ARGV_IN_TYPE in = tcp_in();
  in.bMode = 1;
  in.boAuth = true;
  in.pcUser = "zelvo";
  in.pcDesignation = nullptr;  // a model the designation table does not know
  in.boFastXdsl = true;
  const S v = argv_of(in);
  // Mode 1 puts -R in slot 9, and the authentication options fill slots 18 and 19.
  EXPECT_EQ(v[9], "-R");
  EXPECT_EQ(v[12], "-Z");
  EXPECT_EQ(v[18], "--rsa-public-key-path=/etc/truepace_public.pem");
  EXPECT_EQ(v[19], "--username=zelvo");
  EXPECT_EQ(v[22], "--zelvo_truepace_ident=unknown");
  for (const std::string &s : v) EXPECT_EQ(s.find("83KaroL27"), std::string::npos);
}

TEST(TruepaceArgv, IperfAndUdpRuns) {
  TRUEPACE_ARGV_IN_TYPE in = tcp_in();
  in.bProgram = 0;
  in.bMode = 2;
  in.boV6 = true;
  in.pcServer = "2001:db8::2";
  in.dwMss = truepace_mss(1500, 1);
  std::vector<std::string> v = argv_of(in);
  // iperf keeps iperf3's slot layout, and its identification slots 22 and 23 stay empty.
  EXPECT_EQ(v[0], "/usr/sbin/iperf");
  EXPECT_EQ(v[9], "-r");
  EXPECT_EQ(v[13], "-e");
  EXPECT_EQ(v[14], "-M1440");
  EXPECT_EQ(v[15], "-V");
  EXPECT_EQ(v[16], "");
  EXPECT_EQ(v[17], "-X");
  EXPECT_EQ(v[22], "");
  EXPECT_EQ(v[23], "");

  TRUEPACE_ARGV_IN_TYPE u = tcp_in();
  u.boUdp = true;
  u.bMode = 3;
  u.qwLineRate = 250'000'000;
  v = argv_of(u);
  using S = std::vector<std::string>;
  // For UDP, slot 5 gets -u, mode 3 puts --bidir where -P1 stood, and the line rate goes out as -b
  // in slot 9.
  EXPECT_EQ(S(v.begin(), v.begin() + 19), (S{"/usr/sbin/iperf3", "-c", "198.51.100.2", "", "-p5301", "-u", "-i1",
                                             "-t10", "--bidir", "-b250000000", "", "", "", "", "", "", "",
                                             "--testid", "2"}));
}

}  // namespace
