// Lines of Debian's traceroute as the device's traceroute reads them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "traceroute_output.h"

namespace {

// The destination is the text in the line's parentheses, checked against the family given; the
// line must also carry the "hops max" part.
TEST(TracerouteOutput, DestinationLine) {
  char addr[TRACEROUTE_ADDR_TEXT_SIZE];
  ASSERT_TRUE(traceroute_parse_destination("traceroute to far.example.test (198.51.100.2), 5 hops max, 60 byte packets",
                                           AF_INET, addr));
  EXPECT_STREQ(addr, "198.51.100.2");
  ASSERT_TRUE(traceroute_parse_destination("traceroute to 2001:db8:2::2 (2001:db8:2::2), 5 hops max, 80 byte packets",
                                           AF_INET6, addr));
  EXPECT_STREQ(addr, "2001:db8:2::2");
  // Refused: a line cut before "max", an empty or unclosed parenthesis, a hop line, and an address
  // text too long for any address.
  for (const char *bad : {"traceroute to 2001:db8:2::2 (2001:db8:2::2), 5 hops", "traceroute to x (, 1 hops",
                          "traceroute to x (198.51.100.2", " 1  192.0.2.1 (192.0.2.1)  0.085 ms",
                          "traceroute to x (198.51.100.2198.51.100.2198.51.100.2198.51.100.2198.51.100.2)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(traceroute_parse_destination(bad, AF_INET, addr));
  }
}

TEST(TracerouteOutput, HopLines) {
  // One expected outcome per line: hop number, answered probes, an address only when the family
  // matches and the first probe answered, and the first answer's time in microseconds ("12.5 ms"
  // gives 12500; an overflowing time saturates at 0xFFFFFFFF). Hop numbers 0 and 256 are refused,
  // so only 1 to 255 are taken.
  struct Row {
    const char *line;
    int family;
    bool hop;
    uint16_t number, answers;
    bool has_address;
    std::vector<uint8_t> address;
    uint32_t rtt_us;
    // An empty text means the row does not check the text.
    std::string text;
  } rows[] = {
      {" 1  192.0.2.1 (192.0.2.1)  0.085 ms", AF_INET, true, 1, 1, true, {192, 0, 2, 1}, 85,
       "192.0.2.1 (192.0.2.1)  0.085 ms"},
      {" 2  rtr.example (192.0.2.1)  12.5 ms  0.402 ms  3 ms", AF_INET, true, 2, 3, true, {192, 0, 2, 1}, 12500, ""},
      {"12  198.51.100.2  1.000 ms !H", AF_INET, true, 12, 1, true, {198, 51, 100, 2}, 1000, ""},
      {" 3  *", AF_INET, true, 3, 0, false, {}, 0, "*"},
      {" 5  * 10.0.0.2 (10.0.0.2)  0.6 ms", AF_INET, true, 5, 1, false, {}, 600, ""},
      {" 1  2001:db8:1::1 (2001:db8:1::1)  0.030 ms  0.004 ms", AF_INET6, true, 1, 2, true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 30, ""},
      {" 1  192.0.2.1 (192.0.2.1)  0.085 ms", AF_INET6, true, 1, 1, false, {}, 85, ""},
      {" 4  name (broken  0.1 ms", AF_INET, true, 4, 1, false, {}, 100, ""},
      {" 6  99999999999999999999999.5 ms", AF_INET, true, 6, 1, false, {}, 0xFFFFFFFFu, ""},
      {"traceroute to x (192.0.2.1), 5 hops max", AF_INET, false, 0, 0, false, {}, 0, ""},
      {" 0  192.0.2.1", AF_INET, false, 0, 0, false, {}, 0, ""},
      {"256  192.0.2.1", AF_INET, false, 0, 0, false, {}, 0, ""},
      {" 7", AF_INET, false, 0, 0, false, {}, 0, ""},
      {" 7x 192.0.2.1", AF_INET, false, 0, 0, false, {}, 0, ""},
      {"", AF_INET, false, 0, 0, false, {}, 0, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    TracerouteHop h;
    // ASSERT, not EXPECT: the fields of h are compared only when the line was taken.
    ASSERT_EQ(traceroute_parse_hop(r.line, r.family, &h), r.hop);
    if (!r.hop) continue;
    EXPECT_EQ(h.hop, r.number);
    EXPECT_EQ(h.answers, r.answers);
    EXPECT_EQ(h.has_address, r.has_address);
    // Only the expected family's address length is compared: 4 bytes for IPv4, 16 for IPv6.
    if (r.has_address) EXPECT_EQ(std::vector<uint8_t>(h.address, h.address + r.address.size()), r.address);
    EXPECT_EQ(h.rtt_us, r.rtt_us);
    if (!r.text.empty()) EXPECT_EQ(std::string(h.text), r.text);
  }
  // A line as it grows: the probes shown so far, answered or not.
  for (const auto &[line, probes] : std::vector<std::pair<const char *, int>>{
           {" 5  *", 1}, {" 5  * 10.0.0.2 (10.0.0.2)  0.6 ms", 2}, {" 5  * 10.0.0.2 (10.0.0.2)  0.6 ms *", 3},
           {" 5  10.0.0.2 (10.0.0.2)", 0}}) {
    TracerouteHop g;
    ASSERT_TRUE(traceroute_parse_hop(line, AF_INET, &g)) << line;
    // Every probe shown counts, "*" or answered; a name and address with no time counts as none.
    EXPECT_EQ(g.probes, probes) << line;
  }
  // A long line keeps the first 79 characters.
  TracerouteHop h;
  // After " 9  ", 200 characters; the kept text stops at 79 of them.
  const std::string long_line = " 9  " + std::string(200, 'x');
  ASSERT_TRUE(traceroute_parse_hop(long_line.c_str(), AF_INET, &h));
  EXPECT_EQ(std::string(h.text), std::string(79, 'x'));
}

}  // namespace
