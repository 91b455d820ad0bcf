// The incoming auto test (type 20) in the real appcore, in the lab of the IP diagnostics
// (test/core/ip_lab.h): the menu configures and starts it, the VoIP engine stand-in (sim/voipengine,
// scripted) answers the auto test's event 52 with an incoming call that it takes by itself, reports
// it for two intervals and hangs up; the test rearms after each call until the menu stops it. The
// jitter-buffer emulator beside each call is the stand-in sim/bin/zelvo_ethmon.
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
  bool start_lab() {
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    o.daemons = {{.name = "voipengine",
                  .ns = "",
                  .argv = {"voipengine", "--auto-answer", "--reports", "2", "--interval-ms", "200"},
                  .ready = ""}};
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
  if (!start_lab()) return;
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

}  // namespace
