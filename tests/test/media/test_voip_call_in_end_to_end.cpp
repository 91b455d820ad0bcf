// The incoming call tests in the real appcore, in the lab of the IP diagnostics (test/core/ip_lab.h),
// with the VoIP engine stand-in (sim/voipengine, scripted) reporting each call for two intervals
// before it hangs up. Type 12: the engine asks for the test, the menu gives it an instance and
// accepts the announced call. Type 20: the menu starts the auto test, the engine answers its event
// 52 with a call that it takes by itself, and the test rearms after each call until the menu stops
// it. The jitter-buffer emulator beside each call is the stand-in sim/bin/zelvo_ethmon.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 20;

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class VoipCallInEndToEnd : public IpLab {
 protected:
  bool start_lab(const std::string &mode, const std::vector<std::string> &more = {}) {
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    std::vector<std::string> argv = {"voipengine", mode, "--reports", "2", "--interval-ms", "200"};
    argv.insert(argv.end(), more.begin(), more.end());
    o.daemons = {{.name = "voipengine", .ns = "", .argv = argv, .ready = ""}};
    if (!start(o)) return false;
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
               "item IP_PROFILE_CONFIGURATION_ID index=0 sig=15 u8@0=7",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice u16@147=60 u16@214=30 u16@216=10",
               "item VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@3=35 u8@4=1"});
    return !::testing::Test::HasFailure();
  }
};

// Each call: record 39 (the caller's text), its call records, record 40 at the rearm, and the engine
// told 53 and 52 with the profile's setting again; the menu's stop during the next call: event 34,
// and after the engine's hang-up the end record {1, 0}.
TEST_F(VoipCallInEndToEnd, AutoTestTakesCallsUntilStopped) {
  if (!start_lab("--auto-answer")) return;
  request(1, TYPE);
  std::vector<Bytes> recs;
  for (int n = 0; n < 400 && std::count_if(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 40; }) < 2;
       ++n) {
    const Bytes r = record(10000);
    if (r.empty()) break;
    recs.push_back(r);
  }
  const std::string engine = program_log("voipengine");
  ASSERT_EQ(std::count_if(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 40; }), 2) << engine;
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0][0], 39);
  ASSERT_EQ(recs[0].size(), 103u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&recs[0][1])), "sip:caller@far.test");
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 31; })) << "connected";
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 33; })) << "rated";
  EXPECT_GE(count(engine, "auto test setting 7 call 0"), 3u) << engine;
  EXPECT_GE(count(engine, "end call 0"), 2u) << engine;

  request(2, TYPE);
  const auto rest = records_to_end(30000);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << program_log("voipengine");
  EXPECT_EQ(std::count_if(rest.begin(), rest.end(), [](const Bytes &r) { return r[0] == 40; }), 0) << "stopped: no rearm";
  EXPECT_NE(program_log("voipengine").find("rx test"), std::string::npos);
  release(TYPE);
}

// Type 12: the engine's request (id 0x0102) waits for the menu's instance; the test tells the engine
// to take that call, the announcement becomes record 39, the menu's accept connects it, and the
// engine's hang-up (cause 0) after two intervals ends the test with the end record {1, 0}.
TEST_F(VoipCallInEndToEnd, AnnouncedCallAcceptedFromTheMenu) {
  if (!start_lab("--incoming", {"--request", "258"})) return;
  testsupport::Menu &m = app->menu();
  ASSERT_TRUE(m.take([](const testsupport::Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == 10 && f.b(0) == 7 && f.b(1) == 12;
  })) << program_log("voipengine");
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(iplab::INDEX) + " hex=050C00000201");
  const Bytes announced = record(20000);
  ASSERT_EQ(announced.size(), 103u) << program_log("voipengine");
  EXPECT_EQ(announced[0], 39);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&announced[1])), "sip:caller@far.test");
  EXPECT_NE(program_log("voipengine").find("rx test 3 event 2 length 5"), std::string::npos);
  m.command("send MSG_MC_TEST_REQ class=3 inst=" + std::to_string(iplab::INDEX) + " len=274 hex=020065");
  const auto recs = records_to_end(30000);
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 31; })) << "connected";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << program_log("voipengine");
  EXPECT_NE(program_log("voipengine").find("rx request 2: 0"), std::string::npos) << "accept with block byte 0 cleared";
  release(12);
}

}  // namespace
