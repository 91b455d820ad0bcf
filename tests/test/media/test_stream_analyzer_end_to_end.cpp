// The stream analyzer test (type 16) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures and starts it, kpeer as sv_ctrl names the line's
// interface dut0, the device's stream_analyzer (sim/stream_analyzer) joins the channel's group on
// it, and the real ffmpeg in "rtr" sends an MPEG-2 transport stream to 233.252.0.1:5000 (1316-byte
// datagrams, each full, marked TOS 0xB8 by iptables). With the drop rule iptables drops every 100th datagram
// where dut0 receives them: 1.00 % of the TS packets are lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 16;
constexpr int RESULT_SECONDS = 6;

class StreamEndToEnd : public IpLab {
 protected:
  bool start_lab(bool drop) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) {
      ADD_FAILURE() << "ffmpeg is missing (scripts/deps.sh test)";
      return false;
    }
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    o.daemons = {{.name = "ffmpeg",
                  .ns = "rtr",
                  .argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                           "lavfi", "-i", "testsrc2=s=320x240:r=25", "-c:v", "mpeg2video", "-b:v", "2M",
                           "-minrate", "2M", "-maxrate", "2M", "-bufsize", "500k", "-an", "-flush_packets", "0", "-f", "mpegts",
                           "udp://233.252.0.1:5000?pkt_size=1316&localaddr=192.0.2.1&ttl=4"},
                  .ready = ""}};
    if (!start(o)) return false;
    // (namespace, command): the sender's marking, and the loss where the line delivers the stream
    // (a drop on the sender's side would fail its send).
    std::vector<std::pair<std::string, std::vector<std::string>>> rules = {
        {"rtr", {"ip", "route", "add", "224.0.0.0/4", "dev", "rtr0"}},
        {"rtr", {"iptables", "-t", "mangle", "-A", "OUTPUT", "-d", "233.252.0.1", "-j", "DSCP", "--set-dscp", "46"}}};
    if (drop) {
      rules.push_back({"", {"iptables", "-t", "raw", "-A", "PREROUTING", "-i", "dut0", "-d", "233.252.0.1", "-p", "udp",
                            "-m", "statistic", "--mode", "nth", "--every", "100", "--packet", "0", "-j", "DROP"}});
    }
    for (const auto &[ns, r] : rules) {
      if (app->run(r, ns).status != 0) {
        ADD_FAILURE() << ns << ": " << r[0] << " " << r[1] << " failed";
        return false;
      }
    }
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=0 u8@3=0 u8@4=184",
               "item IPTV_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@0=0 u16@3=65535 u16@5=65535 u16@7=65535 "
               "u16@9=65535 u32@11=0xFFFFFFFF u32@15=0xFFFFFFFF u32@19=0xFFFFFFFF u32@23=0xFFFFFFFF u16@27=65535 "
               "u16@29=65535 u32@31=50 u32@35=0xFFFFFFFF u8@39=0",
               "item IPTV_CHANNEL_CONFIGURATION_ID index=0 sig=0 ip@0=233.252.0.1 u16@8=5000",
               "item IPTV_CHANNEL_CONFIGURATION_ID index=0 sig=1 str@0=testsrc2"});
    return !::testing::Test::HasFailure();
  }

  // The records of the running test until RESULT_SECONDS results measured a stream (status 0):
  // the limit records of those seconds, the last main record and the QoS comparison record.
  struct Seen {
    std::vector<Bytes> limits;
    Bytes main, qos;
  };
  Seen run() {
    Seen s;
    for (int n = 0; n < 200 && static_cast<int>(s.limits.size()) < RESULT_SECONDS; ++n) {
      const Bytes r = record(5000);
      if (r.empty()) break;
      if (r[0] == 12 && r.size() == 53 && r[1] == 0) s.limits.push_back(r);
      if (r[0] == 7 && r.size() == 205 && r[1] == 0) s.main = r;
      if (r[0] == 102) s.qos = r;
    }
    // The main record of the last limit record's second follows it.
    for (int n = 0; n < 10; ++n) {
      const Bytes r = record(5000);
      if (r.empty()) break;
      if (r[0] == 7) {
        s.main = r;
        break;
      }
    }
    return s;
  }

  // The stop: SIGTERM, both files removed, record 0 {1, 0}.
  void stop() {
    const std::string conf = app->path("home/str_ana/ana.res" + std::to_string(iplab::INDEX));
    const std::string results = app->path("home/str_ana/ana.cnf" + std::to_string(iplab::INDEX));
    EXPECT_EQ(testsupport::read_file(conf).size(), 8816u);
    EXPECT_EQ(testsupport::read_file(results).size(), 1176u);
    request(2, TYPE);
    const auto recs = records_to_end(30000);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_NE(program_log("stream_analyzer").find("end on SIGTERM"), std::string::npos) << program_log("stream_analyzer");
    EXPECT_NE(access(conf.c_str(), F_OK), 0);
    EXPECT_NE(access(results.c_str(), F_OK), 0);
    release(TYPE);
  }
};

TEST_F(StreamEndToEnd, OneInAHundredDatagramsLost) {
  if (!start_lab(true)) return;
  request(1, TYPE);
  const Seen s = run();
  ASSERT_EQ(static_cast<int>(s.limits.size()), RESULT_SECONDS) << program_log("stream_analyzer");
  const std::string log = program_log("stream_analyzer");
  EXPECT_NE(log.find("join 233.252.0.1:5000 on dut0"), std::string::npos) << log;
  // The seconds with a lost datagram violate limit 11 (0.50 %); they rise.
  uint32_t flagged = 0;
  for (const Bytes &l : s.limits) {
    if ((le16(l, 15) & 0x0400) != 0) ++flagged;
    EXPECT_EQ(le16(l, 15) & ~0x0400, 0) << "no other limit is set";
  }
  EXPECT_GE(flagged, static_cast<uint32_t>(RESULT_SECONDS - 2));
  EXPECT_GT(le32(s.limits.back(), 11), le32(s.limits.front(), 11)) << "violation seconds rise";
  ASSERT_EQ(s.main.size(), 205u);
  // Some 190 datagrams a second: 1,100 to 1,500 in the test, 11 to 15 of them dropped. The rule
  // counts from its own start, the analyzer from its join: its count may hold one dropped datagram
  // fewer or more than a hundredth of its datagrams, which moves the ratio by up to a tenth of
  // 1.00 % (11 in 1,183 is 0.93 %), never near 0 % or 2 %.
  const uint32_t whole = le32(s.main, 1 + 140);
  EXPECT_GE(whole, 85u) << "whole-test loss ratio in 1/10,000";
  EXPECT_LE(whole, 115u);
  EXPECT_GT(le16(s.main, 1 + 184), 0);
  ASSERT_EQ(s.qos.size(), 21u);
  EXPECT_EQ(s.qos[1 + 19], 0xB8) << "measured TOS";
  EXPECT_EQ(s.qos[1 + 12], 0xB8) << "configured TOS";
  stop();
}

TEST_F(StreamEndToEnd, NothingLost) {
  if (!start_lab(false)) return;
  request(1, TYPE);
  const Seen s = run();
  ASSERT_EQ(static_cast<int>(s.limits.size()), RESULT_SECONDS) << program_log("stream_analyzer");
  for (const Bytes &l : s.limits) EXPECT_EQ(le16(l, 15), 0);
  EXPECT_GT(le32(s.limits.back(), 7), le32(s.limits.front(), 7)) << "good seconds rise";
  EXPECT_EQ(le32(s.limits.back(), 11), 0u);
  ASSERT_EQ(s.main.size(), 205u);
  EXPECT_EQ(le32(s.main, 1 + 140), 0u);
  EXPECT_EQ(le16(s.main, 1 + 116), 0);
  stop();
}

}  // namespace
