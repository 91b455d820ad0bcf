// The path MTU test in the real appcore, in the lab of the IP diagnostics (ip_lab.h): rtr's link to
// far has the MTU 1492, dut0 1500 (read through the namespace's own sysfs).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test/core/ip_lab.h"

namespace {

constexpr uint8_t TYPE = 30;
using iplab::IpLab;
using V = std::vector<int>;
using Records = std::vector<std::vector<uint8_t>>;

class PathMtuTest : public IpLab {
 protected:
  // The path-MTU settings of IP profile 0 (its block 21): interval 200 ms, deadline 1, count 1.
  void configure_path_mtu(unsigned dest, unsigned ip_version = 0) {
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=21 u8@0=" + std::to_string(dest) +
               " u16@1=200 u8@3=1 u8@4=1"},
              ip_version);
  }
  // The "-s" values of the ping calls logged since `from`, each with "-M do -w 2 -c 1".
  std::vector<int> sizes(size_t from = 0) {
    std::vector<int> out;
    const std::string log = program_log("ping").substr(from);
    static const std::regex call(R"(-M do -y 3 -s (\d+) -w 2 -c 1 )");
    for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
    return out;
  }
  static std::vector<int> ids(const Records &recs) {
    std::vector<int> out;
    for (const auto &r : recs) out.push_back(r[0]);
    return out;
  }
};

// IPv4: the pre-test and the search as the real network answers (frag needed from rtr), the path MTU
// 1492; then the progress timer is stopped. IPv6 in the same lab: 1492 again, ping6 on the line's
// second interface name.
TEST_F(PathMtuTest, FindsTheFarLinksMtu) {
  if (!start({.sysfs = true})) return;
  configure_path_mtu(0);
  request(1, 30);
  Records recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{54, 0}));
  EXPECT_EQ(sizes(), (V{28, 722, 1097, 1285, 1379, 1426, 1449, 1461, 1467, 1464, 1465, 1465}))
      << program_log("ping");
  EXPECT_NE(program_log("ping").find("ping -I 192.0.2.2 -n -i 0.200 -M do -y 3 -s 28 -w 2 -c 1 198.51.100.2"),
            std::string::npos);
  const std::vector<uint8_t> &found = recs[recs.size() - 2];
  ASSERT_EQ(found.size(), 7u);
  EXPECT_EQ((V{found[0], le16(found, 1)}), (V{110, 1492}));
  for (size_t i = 1; i + 2 < recs.size(); ++i) EXPECT_EQ(recs[i][0], 109) << i;
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 99}));
  EXPECT_FALSE(app->menu().take(
      [](const testsupport::Frame &f) { return f.name == "MSG_MC_TEST" && (f.b(0) == 109 || f.b(0) == 110); }, nullptr,
      2500))
      << "no progress after the end";

  release(TYPE);
  const size_t logged = program_log("ping").size();
  configure_path_mtu(1);
  request(1, 30);
  recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{54, 1}));
  EXPECT_EQ((V{recs[recs.size() - 2][0], le16(recs[recs.size() - 2], 1)}), (V{110, 1492}));
  EXPECT_EQ(recs.back()[1], 1);
  EXPECT_NE(program_log("ping").find("ping6 -I dut0 -i 0.200 -M do -y 3 -s 8 -w 2 -c 1 2001:0db8:0002", logged),
            std::string::npos)
      << program_log("ping");
}

// far answers nothing but 56-byte packets: the pre-test passes, no size of the search does; the
// test ends as a failure within 40 s with the unanswered requests' error 4, never looping. A stop
// during a run ends the test with error 1 after that run.
TEST_F(PathMtuTest, NothingAboveThePreTestAndAStop) {
  if (!start({.sysfs = true})) return;
  ASSERT_EQ(app->run({"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-m", "length", "!",
                      "--length", "56", "-j", "DROP"},
                     "far")
                .status,
            0);
  configure_path_mtu(0);
  request(1, 30);
  const int64_t t0 = testsupport::now_ms();
  Records recs = records_to_end(40000);
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs.back()[0], 0);
  EXPECT_LT(testsupport::now_ms() - t0, 40000);
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{0, 4}));
  for (const auto &r : recs) EXPECT_NE(r[0], 110);
  const std::vector<int> tried = sizes();
  ASSERT_GE(tried.size(), 3u);
  EXPECT_EQ((V{tried[0], tried[1], tried.back()}), (V{28, 722, 0}));

  release(TYPE);
  configure_path_mtu(0);
  request(1, 30);
  std::vector<uint8_t> r;
  do {
    r = record();
  } while (!r.empty() && !(r[0] == 109 && le16(r, 1) == 750));
  ASSERT_FALSE(r.empty()) << "the search's first run";
  request(2, 30);
  recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[2]}), (V{0, 1}));
}

}  // namespace
