// Scenario 6: TR-069 over an Ethernet DHCP line. With remote management on, the line's TR-069
// module has tr069_ctrl hold a CWMP session with the ACS in the ISP's namespace (tests/tr069/acs.py,
// found by its name at the ISP's name server) once the internet access check reached the ISP's web
// server: Inform, a GetParameterValues, a SetParameterValues, then the ACS ends the session. Then,
// on the line so provisioned, outgoing call tests whose VoIP profile asks for TR-069's VoIP
// settings: test_ctrl asks tr069_ctrl for them and takes its answer (the device's step trace shows
// the request and the answer). The first call goes by the profile, as the ACS set no VoIP data;
// then the ACS asks for a session of its own (a connection request to the device's listener) and
// provisions VoIP line 1 and the SIP proxy, and the second call goes from that line to the proxy.
// The calls go through the VoIP engine stand-in (sim/voipengine, scripted).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr unsigned kLine = 3;
// The SIP proxy and line 1 the ACS provisions in its second session.
constexpr const char *kProxy = "sip.example.test";
constexpr const char *kSipUri = "sip:0301234@sip.example.test";
// The credentials of the device's connection-request listener, as the ACS knows them.
constexpr const char *kConnReqUser = "cpe-0123456789ab";
constexpr const char *kConnReqPassword = "00112233445566778899aabbccddeeff";

testsupport::Spec spec(const std::string &acs_script) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease,
                          {std::string("acs.example.test,") + kIsp, std::string(kProxy) + "," + kIsp}),
                 check_server("isp", kIsp),
                 // Debian's python3 itself: a version manager's shim on PATH starts far slower.
                 {.name = "acs-server",
                  .ns = "isp",
                  .argv = {"/usr/bin/python3", testsupport::source_path("tests/tr069/acs.py"), "--listen", kIsp, "--dir",
                           "{root}", "--acs", "acs:18080"},
                  .ready = "acs ready"}};
  testsupport::Spec s = device_spec(far);
  add_pki(s);
  // A line for every message between the device's processes, written once it is sent (base/step_trace.h).
  s.env.push_back("APPCORE_STEP_TRACE={root}/steps.trace");
  also_prepare(s, [acs_script](Topology &t) {
    t.write("acs.script", acs_script);
    t.write("etc/tr069_connreq", std::string("username=") + kConnReqUser + "\npassword=" + kConnReqPassword + "\n");
    chmod(t.path("etc/tr069_connreq").c_str(), 0600);
  });
  return s;
}

// End point on eth0; line 3 by DHCP, remote management on: the ACS by its name over HTTP, the
// internet access check's URL on the ISP's web server.
const std::vector<std::string> kItems = dhcp_line({
    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=19 u8@0=1 u8@1=0 str@2=http://acs.example.test:18080/acs "
    "str@52=https://acs.example.test/ok",
});
// IP profile 0: VoIP profile 1 (block 2). VoIP profile 1: the user alice, the registrar at the ISP,
// the TR-069 VoIP settings asked for (block 19 byte 2), engine line 1; destination 0 is "2000".
const std::vector<std::string> kVoipItems = {
    "IP_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=1",
    "VOIP_DESTINATION_CONFIGURATION_ID index=0 str@0=2000",
    "VOIP_PROFILE_CONFIGURATION_ID index=1 sig=0 str@1=alice u16@147=60 u16@214=30 u16@216=10",
    std::string("VOIP_PROFILE_CONFIGURATION_ID index=1 sig=1 u8@0=1 u8@1=0 ip@2=") + kIsp,
    "VOIP_PROFILE_CONFIGURATION_ID index=1 sig=19 u8@2=1 u8@3=35 u8@4=1",
};

// The requests the ACS logged, one line each, and a "key=value" word of one.
std::vector<std::string> requests(Topology &t) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_file(t.path("acs.log")));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("REQ ", 0) == 0) out.push_back(line);
  }
  return out;
}
std::string field(const std::string &line, const std::string &key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

Want tr069(int event, std::vector<uint8_t> data) {
  return {"MSG_MC_VL_TR069_IND event " + std::to_string(event) + " " + testsupport::hex(data), [=](const Frame &f) {
            return f.dir == "RX" && f.name == "MSG_MC_VL_TR069_IND" && f.inst == kLine && f.b(0) == event &&
                   body_at(f, 1, data);
          }};
}

// test_ctrl's request for TR-069's VoIP data (MSG_CC_TR069 event 2 to tr069_ctrl) and tr069_ctrl's
// answer (event 3 back), once each, in the step trace from byte `from` on. Each process writes its
// line once its message is in the queue, so the answer's line may come before the request's.
testing::AssertionResult asked_and_answered(Topology &t, size_t from) {
  const std::string trace = testsupport::read_file(t.path("steps.trace"));
  std::vector<std::string> exchange;
  std::istringstream in(trace.size() > from ? trace.substr(from) : std::string());
  for (std::string line; std::getline(in, line);) {
    for (const char *step : {" MSG test_ctrl tr069_ctrl MSG_CC_TR069 ", " MSG tr069_ctrl test_ctrl MSG_CC_TR069 "}) {
      const size_t at = line.find(step);
      if (at != std::string::npos) exchange.push_back(line.substr(at + 1));
    }
  }
  std::sort(exchange.begin(), exchange.end());
  const std::vector<std::string> want = {"MSG test_ctrl tr069_ctrl MSG_CC_TR069 2 0/0",
                                         "MSG tr069_ctrl test_ctrl MSG_CC_TR069 3 0/0"};
  if (exchange == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "test_ctrl and tr069_ctrl exchanged " << testing::PrintToString(exchange);
}

constexpr const char *kLineId = "DEU.ZLV.0000000001";
#define NP "Device.Services.VoiceService.1.NetworkProfile.1."
// The session at the device's start provisions the line but no VoIP data; the session the ACS asks
// for later provisions VoIP line 1 (its URI and user name) and the SIP proxy.
const std::string kSessions = std::string("inform-response\n") +
                              "gpv Device.DeviceInfo.SoftwareVersion Device.ManagementServer.PeriodicInformInterval\n"
                              "spv Device.ManagementServer.X_V-STREAM-DE_LineInfo=BNG-EL "
                              "Device.ManagementServer.X_VARONET-DE_LineID=" + kLineId + "\n"
                              "204\n"
                              "inform-response\n"
                              "add " NP "Line.\n"
                              "spv " NP "SIPLine.1.URI=" + kSipUri + " " NP "SIPLine.1.AuthUserName=0301234 "
                              NP "SIP.ProxyServer=" + kProxy + "\n"
                              "204\n";
#undef NP

TEST(Scenario, Tr069Session) {
  Device d(spec(kSessions));
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(kItems));
  ASSERT_TRUE(d.send_list(kVoipItems));
  const Os before = os(t);

  d.say("the data service with line 3 and remote management");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  // The internet access check first, then the session's reports (the ACS reached, the line
  // classified by the information the ACS set), then the line is active.
  ASSERT_TRUE(d.sequence(from, {vl_frame("MSG_MC_VL_TR069_IND", kLine, 6), tr069(0, {1, 0}), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 1), ind(kService, kData, 2)}));
  // The line-id indication: the line id and its hashed form, each a text in its 22-byte field
  // with zeros after it, and nothing else (no bytes of the sender's stack).
  Frame line_id;
  ASSERT_TRUE(d.first(from, tr069(9, {1}), &line_id));
  ASSERT_EQ(line_id.body.size(), 282u);
  const std::string id = text_at(line_id, 2, 22), hashed = text_at(line_id, 24, 22);
  EXPECT_EQ(id, kLineId);
  EXPECT_FALSE(hashed.empty());
  for (size_t i = 2 + id.size(); i < 24; ++i) EXPECT_EQ(line_id.b(i), 0) << "line id byte " << i - 2;
  for (size_t i = 24 + hashed.size(); i < line_id.body.size(); ++i) EXPECT_EQ(line_id.b(i), 0) << "body byte " << i;

  // The session: Inform at the boot of the device, the answers to the two methods, the empty post
  // after which the ACS ended the session; all from the line's address.
  const std::vector<std::string> r = requests(t);
  ASSERT_GE(r.size(), 4u) << testsupport::read_file(t.path("acs.log"));
  EXPECT_EQ(field(r[0], "kind"), "Inform");
  EXPECT_NE(field(r[0], "events").find("BOOT"), std::string::npos) << r[0];
  EXPECT_EQ(field(r[1], "kind"), "Empty");
  EXPECT_EQ(field(r[2], "kind"), "GetParameterValuesResponse");
  EXPECT_EQ(field(r[3], "kind"), "SetParameterValuesResponse");
  for (const std::string &q : r) {
    EXPECT_EQ(field(q, "from"), kLease) << q;
    EXPECT_EQ(field(q, "host"), "acs.example.test") << q;
  }
  EXPECT_TRUE(runs(t, "tr069_daemon")) << "the connection-request listener";

  // An outgoing call test from the menu: test_ctrl asks tr069_ctrl and takes its answer (the
  // step trace; the guard that would start the call without it never runs out), the engine places
  // the call to `to` from `from`, and the menu's record 77 names the own identity and "2000".
  const auto call = [&](const std::string &to, const std::string &from, const std::string &identity) {
    const size_t traced = testsupport::read_file(t.path("steps.trace")).size();
    const size_t engine_logged = testsupport::read_file(t.path("var/log/voipengine.log")).size();
    Engine engine(t, {"--reports", "1", "--interval-ms", "200"});
    ASSERT_TRUE(engine.ok());
    TestRun test(d);
    const Records recs = test.run(11, 60000);
    ASSERT_FALSE(recs.empty()) << engine.log();
    EXPECT_TRUE(asked_and_answered(t, traced));
    EXPECT_EQ(t.log().find("no TR-069 VoIP configuration within"), std::string::npos)
        << "tr069_ctrl's answer, not the guard, started the call";
    const std::string placed = engine.log().substr(engine_logged);
    EXPECT_NE(placed.find("call 0 to \"" + to + "\" from \"" + from + "\""), std::string::npos) << placed;
    const Bytes &r77 = recs.front();
    ASSERT_EQ(r77.size(), 102u) << "the call's addresses first";
    EXPECT_EQ(r77[0], 77);
    const auto text = [&r77](size_t at) {
      const char *p = reinterpret_cast<const char *>(&r77[at]);
      return std::string(p, strnlen(p, 50));
    };
    EXPECT_EQ(text(1), identity);
    EXPECT_EQ(text(52), "2000");
    ASSERT_EQ(recs.back().size(), 8u) << engine.log();
    EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{0, 1, 0})) << "passed";
    ASSERT_TRUE(test.release(11));
    ASSERT_TRUE(engine.end());
  };

  d.say("an outgoing call on the provisioned line: tr069_ctrl has no VoIP data, the call goes by the profile");
  call(std::string("2000@") + kIsp, std::string("alice@") + kIsp, "alice");

  d.say("the ACS asks for a session and provisions VoIP line 1 and the SIP proxy");
  // The connection request to the address the device gave in its Inform, with the listener's
  // digest credentials; the session that follows ends with the proxy known.
  const std::string url = field(r[0], "connreq");
  ASSERT_EQ(url.rfind(std::string("http://") + kLease + ":7777/", 0), 0u) << r[0];
  ASSERT_TRUE(t.wait_until([&] {
    return t.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                  std::string(kConnReqUser) + ":" + kConnReqPassword, url}, "isp").out == "200";
  }));
  ASSERT_TRUE(t.wait_log(std::string("Device.Services.VoiceService.1.NetworkProfile.1.SIP.ProxyServer: ") + kProxy));
  const std::vector<std::string> r2 = requests(t);
  ASSERT_EQ(r2.size(), 8u) << testsupport::read_file(t.path("acs.log"));
  EXPECT_EQ(field(r2[4], "kind"), "Inform");
  EXPECT_EQ(field(r2[4], "events"), "6_CONNECTION_REQUEST");
  EXPECT_EQ(field(r2[5], "kind"), "Empty");
  EXPECT_EQ(field(r2[6], "kind"), "AddObjectResponse");
  EXPECT_EQ(field(r2[7], "kind"), "SetParameterValuesResponse");

  d.say("an outgoing call with the VoIP data TR-069 provisioned: from line 1's URI to the proxy");
  call(std::string("2000@") + kProxy, kSipUri, "0301234");

  d.say("the data service and the physical line are stopped");
  ASSERT_TRUE(d.stop_service(kData, {kLine}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
