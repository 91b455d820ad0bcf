// The VoIP multi-call test (type 29) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures and starts the test; the VoIP engine stand-in
// (sim/voipengine, multi-call script) connects each call 200 ms after its start, asks for an
// incoming call when its third call starts and again when its 29th starts (then the test holds 30
// calls and refuses it), and reports every 2 s per call until it is stopped. Once all 30 are connected the menu stops
// the test, which winds the calls down one after another to its end record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 29;
constexpr uint8_t CALLS = 30;

class VoipMultiCallEndToEnd : public IpLab {
 protected:
  bool start_lab() {
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    o.daemons = {{.name = "voipengine",
                  .ns = "",
                  .argv = {"voipengine", "--multi", "--connect-delay-ms", "200", "--interval-ms", "2000", "--reports", "0",
                           "--incoming-at", "3:2571", "--incoming-at", "29:2572", "--caller", "alice@198.51.100.2"},
                  .ready = ""}};
    if (!start(o)) return false;
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
               "item IP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=0",
               "item VOIP_DESTINATION_CONFIGURATION_ID index=0 str@0=2000",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=1 u8@0=1 u8@1=0 ip@2=198.51.100.2",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@3=35 u8@4=1"});
    return !::testing::Test::HasFailure();
  }
};

TEST_F(VoipMultiCallEndToEnd, ThirtyCallsPacedIncomingTakenAndRefusedThenStopped) {
  if (!start_lab()) return;
  request(1, TYPE);
  // Records until all 30 calls are connected (record 103 {30, 0}).
  std::vector<Bytes> recs;
  bool all = false;
  while (!all) {
    Bytes r = record(20000);
    if (r.empty() || r[0] == 0) break;
    all = r[0] == 103 && r.size() == 3 && r[1] == CALLS;
    recs.push_back(std::move(r));
  }
  const std::string engine = program_log("voipengine");
  ASSERT_TRUE(all) << engine;
  request(2, TYPE);
  for (Bytes &r : records_to_end(30000)) recs.push_back(std::move(r));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 3), (Bytes{0, 1, 0})) << "passed, error 0";

  // Per call: record 104 "starting" before "connected", then "ended" (cause 0: state 3).
  for (uint8_t i = 0; i < CALLS; ++i) {
    std::vector<uint8_t> states;
    for (const Bytes &r : recs) {
      if (r[0] == 104 && r.size() == 3 && r[1] == i) states.push_back(r[2]);
    }
    EXPECT_EQ(states, (std::vector<uint8_t>{0, 1, 3})) << "call " << int(i);
  }
  // The remote MOS of later calls reaches the menu as record 33.
  bool later_mos = false;
  for (const Bytes &r : recs) later_mos = later_mos || (r[0] == 33 && r.size() == 14 && r[13] > 0 && r[3] != 0xFE);
  EXPECT_TRUE(later_mos);
  const std::string log = program_log("voipengine");
  EXPECT_NE(log.find("take request 2571 as call 3"), std::string::npos) << log;
  EXPECT_NE(log.find("refused request 2572"), std::string::npos) << log;
  EXPECT_NE(log.find("call 29 to \"2000@198.51.100.2\" from \"alice@198.51.100.2\""), std::string::npos) << log;
  release(TYPE);
}

// Three live calls through sipp: each call start is an INVITE at the answering side, each call is
// measured (record 33 of each with a rated remote MOS), and the stop ends all three.
TEST_F(VoipMultiCallEndToEnd, ThreeLiveCallsThroughSipp) {
  if (access("/usr/bin/sipp", X_OK) != 0) {
    ADD_FAILURE() << "sipp is missing (scripts/deps.sh test: sip-tester)";
    return;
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
                         "192.0.2.2", "--reports", "0"},
                .ready = ""}};
  if (!start(o)) return;
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=13 u8@0=0",
             "item VOIP_DESTINATION_CONFIGURATION_ID index=0 str@0=2000",
             "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice",
             "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=1 u8@0=1 u8@1=0 ip@2=198.51.100.2",
             "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@3=35 u8@4=1"});
  if (::testing::Test::HasFailure()) return;
  request(1, TYPE);
  std::vector<Bytes> recs;
  bool three = false;
  while (!three) {
    Bytes r = record(30000);
    if (r.empty() || r[0] == 0) break;
    three = r[0] == 103 && r.size() == 3 && r[1] == 3;
    recs.push_back(std::move(r));
  }
  ASSERT_TRUE(three) << program_log("voipengine");
  // A report of each call (one interval) before the stop.
  bool mos[3] = {};
  while (!(mos[0] && mos[1] && mos[2])) {
    Bytes r = record(10000);
    if (r.empty() || r[0] == 0) break;
    if (r[0] == 33 && r.size() == 14 && r[13] < 3 && r[3] != 0xFE) mos[r[13]] = true;
    recs.push_back(std::move(r));
  }
  EXPECT_TRUE(mos[0] && mos[1] && mos[2]) << program_log("voipengine");
  request(2, TYPE);
  for (Bytes &r : records_to_end(30000)) recs.push_back(std::move(r));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 3), (Bytes{0, 1, 0}));
  const std::string uas = testsupport::read_file(app->path("uas_messages.log"));
  std::size_t invites = 0;
  for (std::size_t at = uas.find("INVITE sip:2000@198.51.100.2 SIP/2.0"); at != std::string::npos;
       at = uas.find("INVITE sip:2000@198.51.100.2 SIP/2.0", at + 1)) {
    ++invites;
  }
  EXPECT_GE(invites, 3u) << uas.substr(0, 2000);
  for (uint8_t i = 0; i < 3; ++i) {
    bool connected = false, ended = false;
    for (const Bytes &r : recs) {
      connected = connected || (r[0] == 104 && r.size() == 3 && r[1] == i && r[2] == 1);
      ended = ended || (r[0] == 104 && r.size() == 3 && r[1] == i && r[2] == 3);
    }
    EXPECT_TRUE(connected && ended) << "call " << int(i);
  }
  release(TYPE);
}

}  // namespace
