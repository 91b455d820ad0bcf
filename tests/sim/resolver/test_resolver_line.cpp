// The answers of iputils arping and ndisc6 as the device's adapters read them.
#include <gtest/gtest.h>

#include "resolver_line.h"

namespace {

// One row of the table: the tool whose output is read, the line, the class the reader must give
// it, and the six bytes it must write, which are checked only when the class is kMac.
struct Case {
  ResolverTool tool;
  const char *line;
  ResolverLine want;
  uint8_t mac[6];
};

TEST(ResolverLine, Table) {
  const ResolverTool A = ResolverTool::kArping, N = ResolverTool::kNdisc6;
  // An arping line gives a MAC only as six two-digit hex groups in brackets after a unicast reply,
  // in either letter case. A missing bracket, five groups, a non-hex digit or a three-digit group
  // gives kNoMac. An ndisc6 line gives a MAC bare or after its label.
  const Case cases[] = {
      {A, "Unicast reply from 192.0.2.254 [02:00:5E:00:53:01]  0.640ms", ResolverLine::kMac, {2, 0, 0x5E, 0, 0x53, 1}},
      {A, "Unicast reply from 192.0.2.254 [aa:bb:cc:dd:ee:ff]  1.2ms", ResolverLine::kMac, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {A, "ARPING 192.0.2.254 from 192.0.2.1 tgd0", ResolverLine::kOther, {}},
      {A, "Sent 3 probes (1 broadcast(s))", ResolverLine::kOther, {}},
      {A, "Received 1 response(s)", ResolverLine::kOther, {}},
      {A, "Unicast reply from 192.0.2.254  0.640ms", ResolverLine::kNoMac, {}},
      {A, "Unicast reply from 192.0.2.254 [02:00:5E:00:53]  0.6ms", ResolverLine::kNoMac, {}},
      {A, "Unicast reply from 192.0.2.254 [02:00:5E:00:53:0G]", ResolverLine::kNoMac, {}},
      {A, "Unicast reply from 192.0.2.254 [02:00:5E:00:53:011]", ResolverLine::kNoMac, {}},
      {A, "", ResolverLine::kOther, {}},
      {N, "02:00:5E:00:53:02", ResolverLine::kMac, {2, 0, 0x5E, 0, 0x53, 2}},
      {N, "Target link-layer address: 02:00:5E:00:53:03", ResolverLine::kMac, {2, 0, 0x5E, 0, 0x53, 3}},
      {N, "Soliciting 2001:db8:1::2 (2001:db8:1::2) on tgd0...", ResolverLine::kOther, {}},
      {N, "Timed out.", ResolverLine::kOther, {}},
      {N, "No response.", ResolverLine::kOther, {}},
      {N, "02:00:5E:00:53", ResolverLine::kNoMac, {}},
      {N, "Target link-layer address: none", ResolverLine::kNoMac, {}},
      {N, "02:00:5E:00:53:02:", ResolverLine::kNoMac, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The buffer starts as all 9s, so any row whose class isn't kMac also proves the reader wrote
    // nothing into it.
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(resolver_parse_line(c.tool, c.line, mac), c.want);
    if (c.want == ResolverLine::kMac) {
      EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(c.mac, c.mac + 6));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 9)) << "untouched";
    }
  }
  uint8_t mac[6];
  // A null line is read as kOther rather than a failure.
  EXPECT_EQ(resolver_parse_line(A, nullptr, mac), ResolverLine::kOther);
}

}  // namespace
