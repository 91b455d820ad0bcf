// The ping test in the real appcore, in the lab of the IP diagnostics (ip_lab.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using V = std::vector<int>;

// Adds to the IP lab the writing of the ping settings and the reading of ping's logged command
// lines.
class PingTest : public IpLab {
 protected:
  // The ping settings of IP profile 0 (its block 7).
  void configure_ping(unsigned dest, unsigned count, unsigned interval, unsigned size, unsigned mode,
                      unsigned ip_version = 0) {
    // Each field goes at a byte offset of the block: destination u8@0, count u32@1, interval
    // u16@5, size u16@7, mode u8@9. For example, configure_ping(0, 4, 200, 100, 1) writes "u8@0=0
    // u32@1=4 u16@5=200 u16@7=100 u8@9=1".
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=" + std::to_string(dest) +
               " u32@1=" + std::to_string(count) + " u16@5=" + std::to_string(interval) +
               " u16@7=" + std::to_string(size) + " u8@9=" + std::to_string(mode)},
              ip_version);
  }
  // The ping6 calls are found in this same log too.
  std::string ping_log() const { return program_log("ping"); }
};

// Records expected in order: 54 with the IP version, one 2 per reply, the statistics 3, then the
// end 0. The size setting 100 reaches ping as "-s 72", and mode 1 as "-M do".
TEST_F(PingTest, FourRepliesFromTheFarEnd) {
  if (!start()) return;
  configure_ping(0, 4, 200, 100, 1);
  request(1, 2);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{54, 0})) << "IPv4";
  std::vector<uint8_t> ids;
  for (const auto &r : recs) ids.push_back(r[0]);
  EXPECT_EQ(ids, (std::vector<uint8_t>{54, 2, 2, 2, 2, 3, 0}));
  const std::vector<uint8_t> &stats = recs[recs.size() - 2];
  // Statistics hold sent at byte 1 and received at byte 5, both little-endian 32-bit.
  ASSERT_EQ(stats.size(), 34u);
  EXPECT_EQ((V{static_cast<int>(le32(stats, 1)), static_cast<int>(le32(stats, 5)), stats[33]}), (V{4, 4, 0}));
  EXPECT_EQ(le32(recs[1], 1), 80u) << "bytes of the first reply: 72 + 8";
  EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(ping_log().find("ping -I 192.0.2.2 -n -i 0.200 -M do -y 3 -s 72 -c 4 198.51.100.2"), std::string::npos)
      << ping_log();
}

TEST_F(PingTest, NoReplyWhereTheFarEndDropsIcmp) {
  if (!start()) return;
  // Dropping every ICMP packet at far leaves all three requests unanswered.
  ASSERT_EQ(app->run({"iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"}, "far").status, 0);
  configure_ping(0, 3, 200, 100, 0);
  request(1, 2);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  size_t no_answer = 0;
  // A record of id 1 stands for a request without an answer.
  for (const auto &r : recs) no_answer += r[0] == 1;
  EXPECT_GE(no_answer, 1u) << "requests without an answer";
  const std::vector<uint8_t> &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats[0], 3);
  EXPECT_EQ((V{static_cast<int>(le32(stats, 1)), static_cast<int>(le32(stats, 5))}), (V{3, 0}));
  // Bytes 1 and 2 of the end record read 0 and 11, where a passing run reads 1 and 2.
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{0, 11}));
}

TEST_F(PingTest, StopEndsAPingWithoutCount) {
  if (!start()) return;
  // Count 0 gives no end by itself, so a reply (record 2) is awaited before stop request 2; an
  // empty record means none came.
  configure_ping(0, 0, 200, 64, 2);
  request(1, 2);
  std::vector<uint8_t> r;
  do {
    r = record();
  } while (!r.empty() && r[0] != 2);
  ASSERT_FALSE(r.empty()) << "a reply";
  request(2, 2);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2][0], 3) << "the statistics after SIGINT";
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 1}));
  EXPECT_EQ(ping_log().find("-c"), std::string::npos) << ping_log();
}

TEST_F(PingTest, HostNameOverIpv6) {
  if (!start()) return;
  name_server();
  // Destination 2 is a host name, and with version setting 0 IPv6 is chosen (record 54 with 1).
  configure_ping(2, 2, 200, 100, 0, 0);
  request(1, 2);
  std::vector<std::vector<uint8_t>> recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 1})) << "IPv6 first";
  ASSERT_EQ(recs[1][0], 53);
  EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 0, 0}));
  EXPECT_NE(ping_log().find("ping6 -I dut0 -i 0.200 -M dont -y 3 -s 72 -c 2 2001:0db8:0002:0000:0000:0000:0000:0002"),
            std::string::npos)
      << ping_log();
}

}  // namespace
