// The IPTV channel scan (type 17) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures a scan profile of three enabled slots and starts the
// test; the device's stream_analyzer (sim/stream_analyzer) visits each slot's channel for 2 s on
// dut0; the real ffmpeg in "rtr" sends two channels (233.252.0.1:5000 at about 1 Mbit/s,
// 233.252.0.2:5002 at about 2 Mbit/s); the third (233.252.0.3:5004) is silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 17;

// Builds an ffmpeg daemon in "rtr" that sends a test pattern as an MPEG-2 transport stream to the
// group in to, holding the bit rate at rate by giving it as bitrate, minrate and maxrate; each
// 1316-byte datagram carries seven 188-byte TS packets.
testsupport::Daemon sender(const std::string &name, const std::string &rate, const std::string &to) {
  return {.name = name,
          .ns = "rtr",
          .argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "testsrc2=s=160x120:r=25", "-c:v", "mpeg2video", "-b:v", rate, "-minrate", rate, "-maxrate", rate,
                   "-bufsize", "500k", "-an", "-f", "mpegts", "udp://" + to + "?pkt_size=1316&localaddr=192.0.2.1&ttl=4"},
          .ready = ""};
}

class IptvScanEndToEnd : public IpLab {};

TEST_F(IptvScanEndToEnd, TwoLiveChannelsAndASilentOne) {
  // A missing ffmpeg counts as a failure, not a skip.
  if (access("/usr/bin/ffmpeg", X_OK) != 0) {
    ADD_FAILURE() << "ffmpeg is missing (scripts/deps.sh test)";
    return;
  }
  iplab::LabOptions o;
  o.base_if_name = "dut0";
  o.daemons = {sender("ffmpeg1", "1M", "233.252.0.1:5000"), sender("ffmpeg2", "2M", "233.252.0.2:5002")};
  if (!start(o)) return;
  // Sends multicast out of rtr0 in "rtr", so ffmpeg's datagrams reach the line.
  ASSERT_EQ(app->run({"ip", "route", "add", "224.0.0.0/4", "dev", "rtr0"}, "rtr").status, 0);
  // Three channels at indices 0 to 2; only the first two groups have a sender, so the third stays
  // silent.
  configure({"item IPTV_SCAN_PROFILE_CONFIGURATION_ID index=0 sig=0 u8@1=2",
             "item IPTV_SCAN_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=0 u8@1=1 u8@2=1 u8@3=1 u8@10=2 u8@11=1",
             "item IPTV_CHANNEL_CONFIGURATION_ID index=0 sig=0 ip@0=233.252.0.1 u16@8=5000",
             "item IPTV_CHANNEL_CONFIGURATION_ID index=1 sig=0 ip@0=233.252.0.2 u16@8=5002",
             "item IPTV_CHANNEL_CONFIGURATION_ID index=2 sig=0 ip@0=233.252.0.3 u16@8=5004"});
  request(1, TYPE);
  // The scan file's path is built before the run, so its removal can be checked after the end.
  const std::string file = app->path("home/str_ana/scan.cnf" + std::to_string(iplab::INDEX));
  const auto recs = records_to_end(60000);
  const std::string log = program_log("stream_analyzer");
  ASSERT_GE(recs.size(), 5u) << log;
  std::vector<Bytes> channels;
  Bytes summary;
  for (const Bytes &r : recs) {
    // Record 23 comes once per channel, in slot order; for record 24, the last one seen is kept.
    if (r[0] == 23) channels.push_back(r);
    if (r[0] == 24) summary = r;
  }
  ASSERT_EQ(channels.size(), 3u) << log;
  EXPECT_EQ((Bytes{channels[0][1], channels[0][2]}), (Bytes{0, 1}));
  EXPECT_EQ((Bytes{channels[1][1], channels[1][2]}), (Bytes{1, 1}));
  EXPECT_EQ((Bytes{channels[2][1], channels[2][2]}), (Bytes{5, 0}));
  // The two bounds bracket the senders' 1 Mbit/s and 2 Mbit/s, leaving room for overhead and
  // timing.
  const uint16_t first = le16(channels[0], 3), second = le16(channels[1], 3);
  EXPECT_GE(first, 600);
  EXPECT_LE(first, 1600);
  EXPECT_GE(second, 1400);
  EXPECT_LE(second, 3000);
  EXPECT_GT(second, first);
  ASSERT_EQ(summary.size(), 8u);
  EXPECT_EQ(summary[1], 1);
  EXPECT_EQ(le16(summary, 2), first);
  EXPECT_EQ(le16(summary, 4), second);
  // The summary's average covers only the two live channels and rounds half up: 1050 and 2101 give
  // (3151 + 1) / 2 = 1576.
  EXPECT_EQ(le16(summary, 6), (first + second + 1) / 2);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  // The silent channel is still joined; it simply yields no data.
  EXPECT_NE(log.find("join 233.252.0.3:5004 on dut0"), std::string::npos) << log;
  EXPECT_NE(log.find("scan done"), std::string::npos) << log;
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the scan file is removed at the end";
  release(TYPE);
}

}  // namespace
