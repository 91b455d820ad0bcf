// Scenario 6: TR-069 over an Ethernet DHCP line. With remote management on, the line's TR-069
// module has tr069_ctrl hold a CWMP session with the ACS in the ISP's namespace (tests/tr069/acs.py,
// found by its name at the ISP's name server) once the internet access check reached the ISP's web
// server: Inform, a GetParameterValues, a SetParameterValues, then the ACS ends the session. Then,
// on the line so provisioned, an outgoing call test whose VoIP profile asks for TR-069's VoIP
// settings: tr069_ctrl answers test_ctrl's request (the ACS set none), and the call goes by the
// profile through the VoIP engine stand-in (sim/voipengine, scripted).
#include <gtest/gtest.h>
#include <sys/stat.h>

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

testsupport::Spec spec(const std::string &acs_script) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease, {std::string("acs.example.test,") + kIsp}),
                 check_server("isp", kIsp),
                 // Debian's python3 itself: a version manager's shim on PATH starts far slower.
                 {.name = "acs-server",
                  .ns = "isp",
                  .argv = {"/usr/bin/python3", testsupport::source_path("tests/tr069/acs.py"), "--listen", kIsp, "--dir",
                           "{root}", "--acs", "acs:18080"},
                  .ready = "acs ready"}};
  testsupport::Spec s = device_spec(far);
  add_pki(s);
  also_prepare(s, [acs_script](Topology &t) {
    t.write("acs.script", acs_script);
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

constexpr const char *kLineId = "DEU.ZLV.0000000001";
const std::string kSession = std::string("inform-response\n") +
                             "gpv Device.DeviceInfo.SoftwareVersion Device.ManagementServer.PeriodicInformInterval\n"
                             "spv Device.ManagementServer.X_V-STREAM-DE_LineInfo=BNG-EL "
                             "Device.ManagementServer.X_VARONET-DE_LineID=" + kLineId + "\n"
                             "204\n";

TEST(Scenario, Tr069Session) {
  Device d(spec(kSession));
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

  d.say("an outgoing call on the provisioned line: tr069_ctrl answers the VoIP request, the profile's call");
  {
    Engine engine(t, {"--reports", "1", "--interval-ms", "200"});
    ASSERT_TRUE(engine.ok());
    TestRun test(d);
    const Records recs = test.run(11, 60000);
    ASSERT_FALSE(recs.empty()) << engine.log();
    EXPECT_EQ(recs.front()[0], 77) << "the call's addresses first";
    ASSERT_EQ(recs.back().size(), 8u) << engine.log();
    EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{0, 1, 0})) << "passed";
    EXPECT_NE(engine.log().find(std::string("call 0 to \"2000@") + kIsp + "\" from \"alice@" + kIsp + "\""),
              std::string::npos)
        << engine.log();
    EXPECT_EQ(t.log().find("no TR-069 VoIP configuration within"), std::string::npos)
        << "tr069_ctrl's answer, not the guard, started the call";
    ASSERT_TRUE(test.release(11));
    ASSERT_TRUE(engine.end());
  }

  d.say("the data service and the physical line are stopped");
  ASSERT_TRUE(d.stop_service(kData, {kLine}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
