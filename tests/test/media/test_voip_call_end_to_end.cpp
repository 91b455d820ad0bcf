// A live outgoing VoIP call (type 11) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures and starts the test, the VoIP engine stand-in
// (sim/voipengine, live mode) places the call with Debian's sipp to a sipp answering side in "far"
// that echoes the RTP stream (-rtp_echo), and measures the echoes. iptables in the device's namespace
// drops every 100th echo; where the kernel has netem, "rtr" and "far" each delay their side by 20 ms.
// The jitter-buffer emulator is the stand-in sim/bin/zelvo_ethmon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "networking/ip/voip/g107_oracle.h"
#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 11;
constexpr int REPORTS = 10;        // seconds of the call
constexpr uint16_t RECEIVE_DELAY = 30;  // the engine's receive delay (its default)
constexpr int CODEC = 1;           // the E-model's G.711 with packet-loss concealment

class VoipCallEndToEnd : public IpLab {
 protected:
  bool start_lab() {
    if (access("/usr/bin/sipp", X_OK) != 0) {
      ADD_FAILURE() << "sipp is missing (scripts/deps.sh test: sip-tester)";
      return false;
    }
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    o.daemons = {{.name = "sipp_uas",
                  .ns = "far",
                  .argv = {"/usr/bin/sipp", "-sn", "uas", "-rtp_echo", "-i", "198.51.100.2", "-p", "5060", "-mp", "6000",
                           "-trace_msg", "-message_file", "{root}/uas_messages.log", "-nostdin"},
                  .ready = ""},
                 {.name = "voipengine",
                  .ns = "",
                  .argv = {"voipengine", "--live", "--uas", "198.51.100.2", "--media-port", "6000", "--local",
                           "192.0.2.2", "--codec", std::to_string(CODEC), "--reports", std::to_string(REPORTS)},
                  .ready = ""}};
    if (!start(o)) return false;
    // The 100th echo of each hundred is dropped where the line receives it; the middle one of the
    // hundred, so that a report's count never sits on a drop.
    if (app->run({"iptables", "-t", "raw", "-A", "PREROUTING", "-i", "dut0", "-p", "udp", "--sport", "6000", "-m",
                  "statistic", "--mode", "nth", "--every", "100", "--packet", "50", "-j", "DROP"})
            .status != 0) {
      ADD_FAILURE() << "iptables failed";
      return false;
    }
    netem_ = app->run({"tc", "qdisc", "add", "dev", "rtr1", "root", "netem", "delay", "20ms"}, "rtr").status == 0 &&
             app->run({"tc", "qdisc", "add", "dev", "far0", "root", "netem", "delay", "20ms"}, "far").status == 0;
    if (!netem_) std::printf("[  NOTE    ] no netem in this kernel: the call runs without the 20-ms delays\n");
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
               "item IP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=1 u8@1=46 u8@2=184 u8@3=5",
               "item IP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=0",
               "item VOIP_DESTINATION_CONFIGURATION_ID index=0 str@0=2000",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice u16@147=60 u16@214=30 u16@216=10",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=1 u8@0=1 u8@1=0 ip@2=198.51.100.2",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@3=35 u8@4=1"});
    return !::testing::Test::HasFailure();
  }
  bool netem_ = false;
};

TEST_F(VoipCallEndToEnd, LiveCallIsMeasuredAndRated) {
  if (!start_lab()) return;
  request(1, TYPE);
  const auto recs = records_to_end(60000 + REPORTS * 1000);
  ASSERT_FALSE(recs.empty());
  const std::string engine = program_log("voipengine");
  ASSERT_EQ(recs.back().size(), 8u) << engine;
  EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{0, 1, 0})) << "passed, hang-up cause 0";

  // The call start's request URI is the INVITE's at the answering side.
  const std::string to = "2000@198.51.100.2";
  EXPECT_NE(engine.find("call 0 to \"" + to + "\" from \"alice@198.51.100.2\""), std::string::npos) << engine;
  const std::string uas = testsupport::read_file(app->path("uas_messages.log"));
  EXPECT_NE(uas.find("INVITE sip:" + to + " SIP/2.0"), std::string::npos) << uas.substr(0, 2000);

  // The records in order: 77, 30, 31, then the pairs' 32, 33, 35, 37 and each RTCP's 34, 33; at the
  // end 36. The last pair's record 33 is rated with the RTT average of the RTCP report before it.
  bool r77 = false, r30 = false, r31 = false, r36 = false;
  Bytes last34, rtt_source, pair32, pair33;
  bool after32 = false;
  int pairs = 0;
  for (const Bytes &r : recs) {
    switch (r[0]) {
      case 77: r77 = r.size() == 102; break;
      case 30: r30 = true; break;
      case 31: r31 = r.size() == 127; break;
      case 36: r36 = true; break;
      case 34: last34 = r; break;
      case 32:
        pair32 = r;
        rtt_source = last34;
        after32 = true;
        ++pairs;
        break;
      case 33:
        if (after32) pair33 = r;
        after32 = false;
        break;
      default: break;
    }
  }
  EXPECT_TRUE(r77 && r30 && r31 && r36) << engine;
  EXPECT_GE(pairs, REPORTS - 1);
  ASSERT_EQ(last34.size(), 32u);
  ASSERT_EQ(pair32.size(), 37u);
  ASSERT_EQ(pair33.size(), 14u);
  const uint16_t rtt = le16(last34, 1 + 4);
  if (netem_) {
    EXPECT_GE(rtt, 35) << engine;
    EXPECT_LE(rtt, 50) << engine;
  } else {
    EXPECT_NE(rtt, 0xFFFF) << "measured on the echoes: " << engine;
  }
  const uint16_t loss_rate = le16(pair32, 1 + 15);
  EXPECT_GE(loss_rate, 90) << engine;
  EXPECT_LE(loss_rate, 110) << engine;

  // Record 33 against G.107 computed independently from the values the records report.
  const uint32_t packets = le32(pair32, 1 + 1);
  const uint32_t lost = le32(pair32, 1 + 21) + le32(pair32, 1 + 25);
  ASSERT_GT(packets, 0u);
  const double loss = std::min(20.0, lost * 100.0 / packets);
  const uint16_t rtt_avg = rtt_source.empty() || le16(rtt_source, 1 + 22) == 0xFFFF ? 0 : le16(rtt_source, 1 + 22);
  const double r = g107oracle::oracle_for(CODEC, rtt_avg, RECEIVE_DELAY, loss).r();
  std::printf("[  NOTE    ] live call: RTT %u ms, loss rate %u (0.01 %%), local R %u MOS %u, oracle R %.2f\n", rtt,
              loss_rate, pair33[1 + 7], pair33[1 + 8], r);
  EXPECT_NEAR(pair33[1 + 7], std::floor(r), 1.0) << "local R overall; oracle " << r;
  EXPECT_NEAR(pair33[1 + 8], std::floor(g107oracle::oracle_mos(r) * 10 + 1e-6), 1.0) << "local MOS overall";
  EXPECT_NE(program_log("zelvo_ethmon").find("[-s160]"), std::string::npos) << "the emulator ran beside the call";
  release(TYPE);
}

}  // namespace
