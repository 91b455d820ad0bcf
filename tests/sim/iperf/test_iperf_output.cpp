// The lines of Debian's iperf3 3.12 and iperf 2.1.8 (run with "-f k"), as they print them.
#include <gtest/gtest.h>

#include <string>

#include "iperf_output.h"

namespace {

// Holds the kind iperf_parse_line returns together with its three out-parameters, so each test can
// check all of them from one value.
struct Parsed {
  IperfLine kind;
  IperfConnected c;
  IperfRow r;
  std::string text;
};

// Calls the parser once on a fresh Parsed. Fields the parser does not write keep whatever Parsed's
// construction gave them.
Parsed parse(const char *line) {
  Parsed p;
  p.kind = iperf_parse_line(line, &p.c, &p.r, &p.text);
  return p;
}

// Each case names the fields expected from one iperf3 or iperf 2 row. Rates are in bit/s, so
// "15272438 Kbits/sec" becomes 15272438e3 (a factor of 1000). A window size uses 1024 instead:
// "1023 KBytes" becomes 1023 * 1024 = 1047552 bytes. A trailing "sender" or "receiver" sets the
// side; without one it is kNone.
TEST(IperfOutput, Rows) {
  struct Case {
    const char *line;
    const char *id, *role;
    double start, end, rate;
    bool has_count;
    uint32_t count;
    double size;
    IperfSide side;
  } cases[] = {
      {"[  5]   0.00-1.00   sec  1.78 GBytes  15272438 Kbits/sec   26   1023 KBytes       ", "5", "", 0, 1,
       15272438e3, true, 26, 1023 * 1024.0, IperfSide::kNone},
      {"[  5]   0.00-2.00   sec  3.40 GBytes  14600523 Kbits/sec   51             sender", "5", "", 0, 2, 14600523e3,
       true, 51, 0, IperfSide::kSender},
      {"[  5]   0.00-2.00   sec  3.78 GBytes  16218352 Kbits/sec                  receiver", "5", "", 0, 2,
       16218352e3, false, 0, 0, IperfSide::kReceiver},
      {"[  7][RX-C]   1.00-2.00   sec  1.20 GBytes  10315280 Kbits/sec                  ", "7", "RX-C", 1, 2,
       10315280e3, false, 0, 0, IperfSide::kNone},
      {"[SUM]   1.00-2.00   sec  2.30 GBytes  19745357 Kbits/sec    6             ", "SUM", "", 1, 2, 19745357e3, true,
       6, 0, IperfSide::kNone},
      {"[  5]   1.00-2.00   sec  1.19 MBytes  9962 Kbits/sec  38  ", "5", "", 1, 2, 9962e3, true, 38, 0,
       IperfSide::kNone},
      {"[  1] 0.0000-2.0062 sec  4407808 KBytes  17998802 Kbits/sec", "1", "", 0, 2.0062, 17998802e3, false, 0, 0,
       IperfSide::kNone},
  };
  // SCOPED_TRACE tags every failure with the row text, so a mismatch shows which table entry
  // failed.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    const Parsed p = parse(k.line);
    // This is an ASSERT rather than an EXPECT, so the row fields are not compared when the line
    // was not taken as a row at all.
    ASSERT_EQ(p.kind, IperfLine::kRow);
    EXPECT_EQ(p.r.id, k.id);
    EXPECT_EQ(p.r.role, k.role);
    EXPECT_DOUBLE_EQ(p.r.start, k.start);
    EXPECT_DOUBLE_EQ(p.r.end, k.end);
    EXPECT_DOUBLE_EQ(p.r.rate, k.rate);
    EXPECT_EQ(p.r.has_count, k.has_count);
    EXPECT_EQ(p.r.count, k.count);
    EXPECT_DOUBLE_EQ(p.r.size, k.size);
    EXPECT_EQ(p.r.side, k.side);
  }
  // A UDP receiver row: the jitter "0.013 ms" and the loss "3/77" are checked. The percentage in
  // brackets is not checked.
  const Parsed udp = parse("[  5]   0.00-2.00   sec  2.41 MBytes  10090 Kbits/sec  0.013 ms  3/77 (3.9%)  receiver");
  ASSERT_EQ(udp.kind, IperfLine::kRow);
  EXPECT_TRUE(udp.r.has_loss);
  EXPECT_DOUBLE_EQ(udp.r.jitter_ms, 0.013);
  EXPECT_EQ(udp.r.lost, 3u);
  EXPECT_EQ(udp.r.total, 77u);
  EXPECT_EQ(udp.r.side, IperfSide::kReceiver);
}

TEST(IperfOutput, ConnectionsErrorsAndTheRest) {
  // Both wordings must be recognised: iperf3's "connected to" and iperf 2's "connected with",
  // which carries an extra bracketed tail.
  Parsed p = parse("[  5] local 127.0.0.1 port 40006 connected to 127.0.0.1 port 5201");
  ASSERT_EQ(p.kind, IperfLine::kConnected);
  EXPECT_EQ((std::vector<uint32_t>{p.c.local_port, p.c.remote_port}), (std::vector<uint32_t>{40006, 5201}));
  p = parse("[  1] local 127.0.0.1 port 45216 connected with 127.0.0.1 port 5001 (icwnd/mss/irtt=319/32741/15)");
  ASSERT_EQ(p.kind, IperfLine::kConnected);
  EXPECT_EQ(p.c.id, "1");
  EXPECT_EQ(p.c.remote_port, 5001u);

  // The "iperf3: error - " prefix is stripped from the text. An unprefixed iperf 2 failure line is
  // kept whole.
  p = parse("iperf3: error - unable to connect to server: Connection refused");
  ASSERT_EQ(p.kind, IperfLine::kError);
  EXPECT_EQ(p.text, "unable to connect to server: Connection refused");
  p = parse("tcp connect failed: Connection refused");
  ASSERT_EQ(p.kind, IperfLine::kError);
  EXPECT_EQ(p.text, "tcp connect failed: Connection refused");
  p = parse("iperf3: interrupt - the client has terminated");
  ASSERT_EQ(p.kind, IperfLine::kInterrupt);
  EXPECT_EQ(p.text, "the client has terminated");
  EXPECT_EQ(parse("[  1] Server Report:").kind, IperfLine::kServerReport);

  // Each of these lines must give kNone: truncated brackets, separators, the header, an interval
  // ending before it starts, a non-numeric size, an unknown unit, and other informational lines.
  for (const char *none : {"", "[", "[]", "[  5", "- - - - - - - - -", "[ ID] Interval           Transfer     Bitrate",
                           "[  5]   2.00-1.00   sec  1 KBytes  1 Kbits/sec",
                           "[  5]   0.00-1.00   sec  x KBytes  1 Kbits/sec",
                           "[  5]   0.00-1.00   sec  1 Furlongs  1 Kbits/sec", "[  1] Sent 1705 datagrams",
                           "Connecting to host 127.0.0.1, port 5201", "iperf Done."}) {
    EXPECT_EQ(parse(none).kind, IperfLine::kNone) << none;
  }
}

}  // namespace
