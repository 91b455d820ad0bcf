// The truepace speed test in the real appcore, in the lab of the IP diagnostics (tests/test/core
// ip_lab.h): the server's name resolved by the lab's name server, the path MTU found by the real
// ping behind rtr's 1492-byte link to far (frag needed), then the first throughput run, which waits
// until the test is stopped.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test/core/ip_lab.h"

namespace {

constexpr uint8_t TYPE = 35;
using iplab::IpLab;
using V = std::vector<int>;

class TruepaceEndToEnd : public IpLab {};

// "far.example.test", IPv4 only: record 53, record 54 {0}; the first ping with 56 bytes, then the
// search from dut0's 1500 to 1492; record 142 with stage 3; a stop ends the test within 10 s with
// error 1.
TEST_F(TruepaceEndToEnd, PathMtuThenStop) {
  if (!start({.sysfs = true})) return;
  name_server();
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@7=1",
             "item IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=2 str@21=far.example.test"},
            1);
  request(1, TYPE);
  std::vector<std::vector<uint8_t>> recs;
  for (std::vector<uint8_t> r = record(60000); !r.empty(); r = record(60000)) {
    recs.push_back(r);
    if (r[0] == 0 || (r[0] == 142 && r.size() == 6 && r[1] == 3)) break;
  }
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(recs[1], (std::vector<uint8_t>{54, 0}));
  ASSERT_EQ(recs.back()[0], 142) << "the first throughput run";
  const std::string log = program_log("ping");
  EXPECT_NE(log.find("ping -I 192.0.2.2 -n -i 1.000 -M do -y 3 -s 28 -w 2 -c 3 198.51.100.2"), std::string::npos)
      << log;
  std::vector<int> sizes;
  static const std::regex call(R"(-M do -y 3 -s (\d+) -w 2 -c 3 )");
  for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it) sizes.push_back(std::stoi((*it)[1]) + 28);
  EXPECT_EQ(sizes, (V{56, 750, 1125, 1313, 1407, 1454, 1477, 1489, 1495, 1492, 1493, 1493})) << log;

  request(2, TYPE);
  const int64_t t0 = testsupport::now_ms();
  std::vector<uint8_t> r;
  do {
    r = record(20000);
  } while (!r.empty() && r[0] != 0);
  ASSERT_FALSE(r.empty());
  EXPECT_LE(testsupport::now_ms() - t0, 12000);
  EXPECT_EQ((V{r[1], r[2]}), (V{1, 1})) << "stopped";
}

}  // namespace
