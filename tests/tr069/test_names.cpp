// GetParameterNames: which names a path lists, with and without NextLevel.
#include <string>
#include <vector>

#include "tr069/tr069_fixture.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_rpc.h"

namespace {

// Common prefix of the voice profile parameters.
#define NP "Device.Services.VoiceService.1.NetworkProfile.1."

// Fixture that turns a GetParameterNames response into comparable "name:writable" strings.
class Tr069Names : public Tr069Test {
 protected:
  // "name:writable" of every ParameterInfoStruct, in order; checks the arrayType on the way.
  std::vector<std::string> names(const std::string &path, const std::string &next_level) {
    int fault = -1;
    // gpn builds the request from path and NextLevel, and build runs the response builder on it,
    // reporting the fault code through the pointer.
    const std::string doc = build(xmlGetParameterNamesResponse, gpn(path, next_level), &fault);
    EXPECT_EQ(fault, 0) << doc;
    // Collects the Name and Writable texts of each struct in document order, joined by newlines.
    const std::string out = xpath(doc, "//ParameterInfoStruct/*/text()");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on '\n'; a final piece without a newline is kept as well, and an empty result gives
    // no lines.
    while (start < out.size()) {
      std::size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    std::vector<std::string> pairs;
    // Pairs consecutive lines, so each struct must contribute exactly two texts; an odd last line
    // is dropped.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) pairs.push_back(lines[i] + ":" + lines[i + 1]);
    // The arrayType must state exactly the number of pairs found.
    EXPECT_EQ(text(doc, "//ParameterList/@arrayType"),
              "cwmp:ParameterInfoStruct[" + std::to_string(pairs.size()) + "]");
    return pairs;
  }
  // After this, the tests also find SIPLine instances 1 and 2, so each added Line brings a SIPLine
  // with the same number.
  void add_two_lines() {
    int fault = -1;
    build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
    build(xmlAddObjectResponse, add_object(NP "Line."), &fault);
    ASSERT_EQ(fault, 0);
  }
};

using NAMES = std::vector<std::string>;

// NextLevel accepts "1"/"true" and "0"/"false". With 1 only the direct children are listed. With 0
// the path itself and everything below it are listed. An empty path acts like "Device.".
TEST_F(Tr069Names, ListsOnTheFreshModel) {
  const struct {
    const char *path;
    const char *next;
    NAMES expected;
  } cases[] = {
      {"Device.",
       "1",
       {"Device.DeviceInfo.:0", "Device.ManagementServer.:0", "Device.Time.:0", "Device.PPP.:0", "Device.Services.:0",
        "Device.IP.:0"}},
      {"",
       "true",
       {"Device.DeviceInfo.:0", "Device.ManagementServer.:0", "Device.Time.:0", "Device.PPP.:0", "Device.Services.:0",
        "Device.IP.:0"}},
      {"Device.DeviceInfo.HardwareVersion", "0", {"Device.DeviceInfo.HardwareVersion:0"}},
      {"Device.DeviceInfo.ProvisioningCode", "false", {"Device.DeviceInfo.ProvisioningCode:1"}},
      {"Device.Time.", "0", {"Device.Time.:0", "Device.Time.NTPServer1:0", "Device.Time.NTPServer2:0"}},
      {"Device.PPP.",
       "0",
       {"Device.PPP.:0", "Device.PPP.Interface.:1", "Device.PPP.Interface.1.:1", "Device.PPP.Interface.1.Enable:0",
        "Device.PPP.Interface.1.Username:1", "Device.PPP.Interface.1.Password:1",
        "Device.PPP.Interface.1.ConnectionTrigger:1", "Device.PPP.Interface.1.IdleDisconnectTime:1",
        "Device.PPP.Interface.1.Reset:1"}},
      {"Device.PPP.", "1", {"Device.PPP.Interface.:1"}},
      {"Device.PPP.Interface.", "1", {"Device.PPP.Interface.1.:1"}},
      {"Device.IP.Interface.", "1", {"Device.IP.Interface.1.:0", "Device.IP.Interface.2.:0"}},
      {"Device.IP.Interface.2.IPv6Address.1.", "1", {"Device.IP.Interface.2.IPv6Address.1.IPAddress:0"}},
      // Only the templates: the objects are listed, no instance.
      {NP,
       "1",
       {NP "SignalingProtocol:1", NP "Enable:1", NP "Name:1", NP "Line.:1", NP "SIPLine.:1", NP "STUNServer:1",
        NP "SIP.:0"}},
      {NP "Line.", "1", {}},
      {NP "Line.", "0", {}},
      {NP "SIP.", "0", {NP "SIP.:0", NP "SIP.ProxyServer:1", NP "SIP.STUNServer:1"}},
  };
  // SCOPED_TRACE labels any failure with the path and NextLevel of the case.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " NextLevel " + c.next);
    EXPECT_EQ(names(c.path, c.next), c.expected);
  }
}

// With two Line instances, NextLevel 1 on "Line." lists the instances. The profile listing at
// level 1 is the same as on the fresh model.
TEST_F(Tr069Names, ListsWithInstances) {
  add_two_lines();
  const struct {
    const char *path;
    const char *next;
    NAMES expected;
  } cases[] = {
      {NP "Line.", "1", {NP "Line.1.:1", NP "Line.2.:1"}},
      {NP "Line.",
       "0",
       {NP "Line.:0", NP "Line.1.:0", NP "Line.1.Enable:1", NP "Line.1.SIPRef:1", NP "Line.2.:0", NP "Line.2.Enable:1",
        NP "Line.2.SIPRef:1"}},
      {NP "Line.2.", "1", {NP "Line.2.Enable:1", NP "Line.2.SIPRef:1"}},
      {NP "SIPLine.2.",
       "0",
       {NP "SIPLine.2.:1", NP "SIPLine.2.URI:1", NP "SIPLine.2.AuthUserName:1", NP "SIPLine.2.AuthPassword:1"}},
      // Instance 1 stands for its object; instance 2 is asked for through the object.
      {NP,
       "1",
       {NP "SignalingProtocol:1", NP "Enable:1", NP "Name:1", NP "Line.:1", NP "SIPLine.:1", NP "STUNServer:1",
        NP "SIP.:0"}},
      {"Device.Services.VoiceService.1.",
       "0",
       {"Device.Services.VoiceService.1.:0",
        "Device.Services.VoiceService.1.NetworkProfile.:1",
        NP ":1",
        NP "SignalingProtocol:1",
        NP "Enable:1",
        NP "Name:1",
        NP "Line.:1",
        NP "Line.1.:1",
        NP "Line.1.Enable:1",
        NP "Line.1.SIPRef:1",
        NP "Line.2.:1",
        NP "Line.2.Enable:1",
        NP "Line.2.SIPRef:1",
        NP "SIPLine.:1",
        NP "SIPLine.1.:1",
        NP "SIPLine.1.URI:1",
        NP "SIPLine.1.AuthUserName:1",
        NP "SIPLine.1.AuthPassword:1",
        NP "SIPLine.2.:1",
        NP "SIPLine.2.URI:1",
        NP "SIPLine.2.AuthUserName:1",
        NP "SIPLine.2.AuthPassword:1",
        NP "STUNServer:1",
        NP "SIP.:0",
        NP "SIP.ProxyServer:1",
        NP "SIP.STUNServer:1"}},
  };
  // The last case lists the whole voice service subtree, both instances of each table included.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " NextLevel " + c.next);
    EXPECT_EQ(names(c.path, c.next), c.expected);
  }
}

// A partial name with NextLevel 1 must end in a dot, and a quote-and-pipe name is refused as
// invalid. A missing request element gives 9003, and its string names that element.
TEST_F(Tr069Names, Faults) {
  const struct {
    std::string answer;
    int code;
    const char *text;
  } cases[] = {
      {gpn("Device.DeviceInfo", "1"), 9005, "NextLevel=1 needs a dot as last character"},
      {gpn("Device.Nothing.", "0"), 9005, "No parameters available"},
      {gpn("Device.']|//*", "0"), 9005, "Invalid parameter name"},
      {acs("<cwmp:GetParameterNames><NextLevel>1</NextLevel></cwmp:GetParameterNames>"), 9003,
       "Node ParameterPath not available"},
      {acs("<cwmp:GetParameterNames><ParameterPath>Device.</ParameterPath></cwmp:GetParameterNames>"), 9003,
       "Node NextLevel not available"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    int fault = -1;
    // The answer is passed whole; both the code and the string must show up in the fault detail.
    const std::string doc = build(xmlGetParameterNamesResponse, c.answer, &fault);
    EXPECT_EQ(fault, c.code);
    const std::vector<std::string> expected = {std::to_string(c.code), c.text};
    EXPECT_EQ(texts(doc, {"//Fault/detail/Fault/FaultCode", "//Fault/detail/Fault/FaultString"}), expected);
  }
}

}  // namespace
