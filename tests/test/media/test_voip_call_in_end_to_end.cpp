// The incoming call tests in the real appcore, in the lab of the IP diagnostics (test/core/ip_lab.h),
// with the VoIP engine stand-in (sim/voipengine, scripted) reporting each call for two intervals
// before it hangs up. Type 12: the engine asks for the test, the menu gives it an instance and
// accepts the announced call. Type 20: the menu starts the auto test, the engine answers its event
// 52 with a call that it takes by itself, and the test rearms after each call until the menu stops
// it. The jitter-buffer emulator beside each call is the stand-in sim/bin/zelvo_ethmon.
#include <gtest/gtest.h>
#include <unistd.h>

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
  // The engine's log once it holds n lines with the text (what the menu saw may come before the
  // engine has logged its part), or as it is after timeout_ms.
  std::string engine_log_with(const std::string &text, std::size_t n, int timeout_ms = 10000) {
    std::string log = program_log("voipengine");
    for (int waited = 0; count(log, text) < n && waited < timeout_ms; waited += 50) {
      usleep(50000);
      log = program_log("voipengine");
    }
    return log;
  }
  bool start_lab(const std::string &mode, const std::vector<std::string> &more = {}) {
    std::vector<std::string> argv = {"voipengine", mode, "--reports", "2", "--interval-ms", "200"};
    argv.insert(argv.end(), more.begin(), more.end());
    return start_with({{.name = "voipengine", .ns = "", .argv = argv, .ready = ""}});
  }
  // The engine listening for live calls in the device's namespace (engine options after --local)
  // and sipp's calling agent in "far" placing one call of call_ms to it, its RTP echoed.
  bool start_live_lab(const std::vector<std::string> &engine, const std::string &call_ms) {
    if (access("/usr/bin/sipp", X_OK) != 0) {
      ADD_FAILURE() << "sipp is missing (scripts/deps.sh test: sip-tester)";
      return false;
    }
    std::vector<std::string> argv = {"voipengine", "--live", "--listen", "--local", "192.0.2.2"};
    argv.insert(argv.end(), engine.begin(), engine.end());
    return start_with({{.name = "voipengine", .ns = "", .argv = argv, .ready = ""},
                       {.name = "sipp_uac",
                        .ns = "far",
                        .argv = {"/usr/bin/sipp", "-sn", "uac", "-rtp_echo", "-i", "198.51.100.2", "-p", "5060", "-mp",
                                 "6000", "-s", "2000", "-d", call_ms, "-m", "1", "-trace_msg", "-message_file",
                                 "{root}/uac_messages.log", "-nostdin", "192.0.2.2:5060"},
                        .ready = ""}});
  }
  bool start_with(const std::vector<testsupport::Daemon> &daemons) {
    iplab::LabOptions o;
    o.base_if_name = "dut0";
    o.daemons = daemons;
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
  engine_log_with("end call 0", 2);
  const std::string engine = engine_log_with("auto test setting 7 call 0", 3);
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

// Type 12 with a real INVITE: sipp's calling agent in "far" (-sn uac, its RTP echo on 6000) calls
// the engine stand-in listening in the device's namespace. The INVITE makes the engine ask for the
// test, the announcement (record 39) names the INVITE's caller, the menu's accept answers the INVITE
// with 200, the engine's RTP stream to the caller's SDP port comes back echoed and is measured, and
// the caller's BYE after four seconds ends the test with {1, 0}.
TEST_F(VoipCallInEndToEnd, LiveInviteFromSippAcceptedFromTheMenu) {
  if (!start_live_lab({"--request", "258", "--reports", "0", "--interval-ms", "1000"}, "4000")) return;
  testsupport::Menu &m = app->menu();
  ASSERT_TRUE(m.take([](const testsupport::Frame &f) {
    return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == 10 && f.b(0) == 7 && f.b(1) == 12;
  }, nullptr, 40000)) << program_log("voipengine");
  EXPECT_NE(program_log("voipengine").find("INVITE from \"sip:sipp@198.51.100.2:5060\" to \"sip:2000@192.0.2.2:5060\""),
            std::string::npos)
      << program_log("voipengine");
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(iplab::INDEX) + " hex=050C00000201");
  const Bytes announced = record(20000);
  ASSERT_EQ(announced.size(), 103u) << program_log("voipengine");
  EXPECT_EQ(announced[0], 39);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&announced[1])), "sip:sipp@198.51.100.2:5060");
  // Not answered before the accept: sipp has had its 180 only.
  std::string uac = testsupport::read_file(app->path("uac_messages.log"));
  EXPECT_NE(uac.find("SIP/2.0 180 Ringing"), std::string::npos) << uac;
  EXPECT_EQ(uac.find("SIP/2.0 200 OK"), std::string::npos) << uac;

  m.command("send MSG_MC_TEST_REQ class=3 inst=" + std::to_string(iplab::INDEX) + " len=274 hex=020065");
  const auto recs = records_to_end(40000);
  const std::string engine = program_log("voipengine");
  ASSERT_FALSE(recs.empty()) << engine;
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 31; })) << "connected";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << engine;
  // The echoes measured: each full interval's record 32 counts about 50 packets, none lost.
  int measured = 0;
  for (const Bytes &r : recs) {
    if (r[0] != 32 || r.size() != 37u) continue;
    const uint32_t packets = le32(r, 1 + 1);
    if (packets >= 40) ++measured;
    EXPECT_LE(le16(r, 1 + 15), 100) << "loss rate, 0.01 %: " << engine;
  }
  EXPECT_GE(measured, 2) << engine;
  EXPECT_NE(engine.find("answered live call 0 from \"sip:sipp@198.51.100.2:5060\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("BYE of live call 0"), std::string::npos) << engine;
  uac = testsupport::read_file(app->path("uac_messages.log"));
  EXPECT_NE(uac.find("SIP/2.0 200 OK"), std::string::npos) << uac;
  EXPECT_NE(uac.find("m=audio "), std::string::npos) << "the engine's SDP";
  EXPECT_NE(uac.find("BYE sip:2000@192.0.2.2:5060 SIP/2.0"), std::string::npos) << uac;
  release(12);
}

// Type 20 with a real INVITE: the auto test arms the engine stand-in listening in the device's
// namespace (event 52), and sipp's calling agent in "far" calls it once. The engine takes the INVITE
// by itself: record 39 names its caller, the call is answered (200) without the menu, its echoed RTP
// is measured, and the caller's BYE after three seconds rearms the test (record 40, events 53 and 52
// again). The menu's stop while no call is there ends the test at once with {1, 0}.
TEST_F(VoipCallInEndToEnd, AutoTestTakesALiveInviteFromSipp) {
  if (!start_live_lab({"--auto-answer", "--reports", "0", "--interval-ms", "1000"}, "3000")) return;
  request(1, TYPE);
  std::vector<Bytes> recs;
  while (std::none_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 40; })) {
    const Bytes r = record(40000);
    if (r.empty()) break;
    recs.push_back(r);
  }
  const std::string engine = engine_log_with("auto test setting 7 call 0", 2);
  ASSERT_FALSE(recs.empty()) << engine;
  EXPECT_EQ(recs[0][0], 39) << engine;
  ASSERT_EQ(recs[0].size(), 103u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&recs[0][1])), "sip:sipp@198.51.100.2:5060");
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 31; })) << "connected";
  int measured = 0;
  for (const Bytes &r : recs) {
    if (r[0] == 32 && r.size() == 37u && le32(r, 1 + 1) >= 40) ++measured;
  }
  EXPECT_GE(measured, 1) << "the echoes measured: " << engine;
  ASSERT_EQ(recs.back()[0], 40) << "rearmed after the call: " << engine;
  EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == 0; }), 0) << "no end record";
  EXPECT_NE(engine.find("answered live call 0 from \"sip:sipp@198.51.100.2:5060\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("BYE of live call 0"), std::string::npos) << engine;
  EXPECT_EQ(count(engine, "auto test setting 7 call 0"), 2u) << engine;
  EXPECT_NE(engine.find("end call 0"), std::string::npos) << engine;
  const std::string uac = testsupport::read_file(app->path("uac_messages.log"));
  EXPECT_NE(uac.find("SIP/2.0 200 OK"), std::string::npos) << uac;
  EXPECT_NE(uac.find("BYE sip:2000@192.0.2.2:5060 SIP/2.0"), std::string::npos) << uac;

  request(2, TYPE);
  const auto rest = records_to_end(30000);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << program_log("voipengine");
  release(TYPE);
}

}  // namespace
