// The IPTV player test (type 22) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures a VOD profile (HTTP, 192.0.2.1:8000, "vod.ts") and
// starts the test; the player (sim/vlc, started from the root's search path) joins ext_ip_tv and
// fetches the file from python3's http.server in "rtr", which serves a 4-s transport stream of
// about 1 Mbit/s that the real ffmpeg wrote. The test ends when the file has been played.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 22;

class IptvVlcEndToEnd : public IpLab {};

TEST_F(IptvVlcEndToEnd, PlaysTheFileToItsEnd) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) {
    ADD_FAILURE() << "ffmpeg or python3 is missing (scripts/deps.sh test)";
    return;
  }
  iplab::LabOptions o;
  o.base_if_name = "dut0";
  o.daemons = {{.name = "http",
                .ns = "rtr",
                .argv = {"/usr/bin/python3", "-u", "-m", "http.server", "8000", "--bind", "192.0.2.1", "--directory",
                         "{root}/srv"},
                .ready = "Serving HTTP"}};
  if (!start(o)) return;
  const std::string dir = app->path("srv");
  ASSERT_EQ(app->run({"mkdir", "-p", dir}).status, 0);
  ASSERT_EQ(app->run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc2=s=160x120:r=25", "-t", "4", "-c:v", "mpeg2video", "-b:v", "1M", "-minrate", "1M",
                      "-maxrate", "1M", "-bufsize", "500k", "-an", "-f", "mpegts", dir + "/vod.ts"},
                     "", 60000)
                .status,
            0);
  configure({"item VOD_PROFILE_CONFIGURATION_ID index=0 u8@0=1 str@1=192.0.2.1 u16@81=8000 str@83=vod.ts "
             "u16@145=300 u16@147=100 u16@149=60000"});
  request(1, TYPE);
  const auto recs = records_to_end(60000);
  const std::string log = program_log("vlc");
  ASSERT_FALSE(recs.empty()) << log;
  EXPECT_NE(log.find("start [] [--http-caching] [300] [--rc-fake-tty] [--iface-addr] [192.0.2.2] [] [--testno] [" +
                     std::to_string(iplab::INDEX) + "] [http://192.0.2.1:8000/vod.ts]"),
            std::string::npos)
      << log;
  std::vector<uint8_t> ids;
  Bytes last19, summary;
  for (const Bytes &r : recs) {
    ids.push_back(r[0]);
    if (r[0] == 19) last19 = r;
    if (r[0] == 21) summary = r;
  }
  ASSERT_GE(ids.size(), 2u + 3 * 3 + 2) << log;
  EXPECT_EQ((Bytes{ids[0], ids[1]}), (Bytes{14, 15}));
  // Each second's report as 16, 19, 18 until the summary.
  std::size_t i = 2;
  for (; i + 2 < ids.size() && ids[i] == 16; i += 3) EXPECT_EQ((Bytes{ids[i + 1], ids[i + 2]}), (Bytes{19, 18}));
  EXPECT_GE(i, 2u + 3 * 3) << "three seconds at least";
  ASSERT_EQ(summary.size(), 66u);
  EXPECT_EQ(ids[i], 21);
  const uint16_t average = le16(summary, 5);
  EXPECT_GE(average, 600) << "kbit/s";
  EXPECT_LE(average, 1600);
  ASSERT_EQ(last19.size(), 59u);
  EXPECT_EQ(last19[1], 1) << "status: progress, text \"---\", below the limits";
  EXPECT_EQ(recs.back(), (Bytes{0, 0, 31, 0, 0, 0, 0, 0}));
  EXPECT_NE(log.find("end of file"), std::string::npos) << log;
  release(TYPE);
}

}  // namespace
