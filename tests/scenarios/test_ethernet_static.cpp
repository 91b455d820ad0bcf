// Scenario 2: Ethernet lines with a static IPv4 address, untagged and tagged with the profile's
// VLAN id and priority. The far end of eth0 answers pings; for the tagged line it has the VLAN
// interface of that id, where the kernel has 802.1Q VLAN devices.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kFar = "192.0.2.1";
constexpr const char *kOwn = "192.0.2.10";
constexpr unsigned kLine = 3;

testsupport::Spec spec(bool far_address = true) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", far_address ? std::vector<std::string>{std::string(kFar) + "/24"}
                                       : std::vector<std::string>{})};
  return device_spec(far);
}

// Access profile 3 as an end point; line 3 the data line with 192.0.2.10/24, gateway and name
// server 192.0.2.1; with a VLAN tag: id 7, priority 5, the IEEE 802.1Q tag type.
std::vector<std::string> items(bool tagged) {
  std::vector<std::string> i = {
      "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
      std::string("VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=9 u8@0=0 ip@1=") + kOwn + " ip@5=255.255.255.0 ip@9=" +
          kFar,
      std::string("VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=7 ip@0=") + kFar + " ip@4=0.0.0.0",
  };
  if (tagged) i.push_back("VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=5 u8@0=1 u16@1=7 u8@3=5 u8@4=0");
  return i;
}

// The line comes up from the menu: its indications in turn, IPv4 in use, no DHCP.
void bring_up(Device &d) {
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kEth0, 1), ind(kPl, kEth0, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLine, 0), ind(kVl, kLine, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {vl_frame("MSG_MC_COMMON_IP", kLine, 0), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 1), ind(kService, kData, 2)}));
  Frame version;
  ASSERT_TRUE(d.first(from, vl_frame("MSG_MC_COMMON_IP", kLine, 0), &version));
  EXPECT_EQ(version.b(1), 0);
  EXPECT_TRUE(d.none(from, vl_frame("MSG_MC_COMMON_DHCP", kLine, 0), 0));
}

// Both services stopped from the menu; nothing of the line is left.
void take_down(Device &d, const Os &before) {
  ASSERT_TRUE(d.stop_service(kData, {kLine}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(d.t, before));
}

bool pings(Topology &t, const std::string &to, const std::string &ns) {
  return t.wait_until([&] { return t.run({"ping", "-c", "1", "-W", "1", to}, ns, 5000).status == 0; }, 20000);
}

TEST(Scenario, EthernetStatic) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(items(false)));
  const Os before = os(t);
  d.say("the data service with the static line 3");
  ASSERT_NO_FATAL_FAILURE(bring_up(d));

  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "e1.6"}).out;
  EXPECT_NE(addr.find(std::string("inet ") + kOwn + "/24"), std::string::npos) << addr;
  EXPECT_NE(t.run({"ip", "route", "show", "table", "data"}).out.find(std::string("default via ") + kFar + " dev e1.6"),
            std::string::npos)
      << t.run({"ip", "route", "show", "table", "all"}).out;
  EXPECT_NE(t.run({"ip", "rule", "show"}).out.find(std::string("from ") + kOwn + " lookup data"), std::string::npos);
  EXPECT_NE(testsupport::read_file(t.path("etc/resolv.conf")).find(std::string("nameserver ") + kFar),
            std::string::npos);
  EXPECT_FALSE(runs(t, "udhcpc"));
  EXPECT_TRUE(pings(t, kFar, "")) << "the device reaches the far end";
  EXPECT_TRUE(pings(t, kOwn, "isp")) << "the far end reaches the device";

  d.say("the services are stopped");
  ASSERT_NO_FATAL_FAILURE(take_down(d, before));
}

// The far end's interface of VLAN 7 (an 802.1Q device), when this kernel makes one.
bool far_vlan(Topology &t) {
  if (t.run({"ip", "link", "add", "link", "e1peer", "name", "e1peer.7", "type", "vlan", "id", "7"}, "isp").status != 0) {
    return false;
  }
  return t.run({"ip", "addr", "add", std::string(kFar) + "/24", "dev", "e1peer.7"}, "isp").status == 0 &&
         t.run({"ip", "link", "set", "e1peer.7", "up"}, "isp").status == 0;
}

TEST(Scenario, EthernetVlan) {
  Device d(spec(false));
  if (!d.ok()) return;
  Topology &t = d.t;
  const bool wire = far_vlan(t);
  ASSERT_TRUE(d.configure(items(true)));
  const Os before = os(t);
  d.say("the data service with line 3 tagged: VLAN 7, priority 5");
  ASSERT_NO_FATAL_FAILURE(bring_up(d));

  // The line's VLAN device on the port's base, made with the profile's id, priority and tag type,
  // the address on it.
  const std::vector<std::string> cmds = t.commands();
  for (const char *c : {"vconfig add e1.6 7", "vconfig set_egress_map e1.6.7 0 5", "vconfig set_tpid e1.6.7 33024"}) {
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c), cmds.end()) << c;
  }
  const std::string link = t.run({"ip", "-d", "link", "show", "e1.6.7"}).out;
  EXPECT_NE(link.find("alias vlan 7 on e1 tpid 33024"), std::string::npos) << link;
  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "e1.6.7"}).out;
  EXPECT_NE(addr.find(std::string("inet ") + kOwn + "/24"), std::string::npos) << addr;
  if (wire) {
    // The far end sees the tag with the priority; both ends reach each other over it.
    const pid_t capture = t.start("far-capture", {"tcpdump", "-l", "-n", "-e", "-i", "e1peer", "vlan"}, "isp");
    EXPECT_TRUE(pings(t, kFar, ""));
    EXPECT_TRUE(pings(t, kOwn, "isp"));
    EXPECT_TRUE(t.wait_until([&] {
      return testsupport::read_file(t.path("far-capture.log")).find("vlan 7, p 5") != std::string::npos;
    })) << testsupport::read_file(t.path("far-capture.log"));
    kill(capture, SIGTERM);
  }

  d.say("the services are stopped: the VLAN device goes");
  ASSERT_NO_FATAL_FAILURE(take_down(d, before));
  const std::vector<std::string> after = t.commands();
  EXPECT_NE(std::find(after.begin(), after.end(), "vconfig rem e1.6.7"), after.end());
  if (!wire) {
    GTEST_SKIP() << "the far end's tagged interface needs 802.1Q VLAN devices, which this kernel lacks (8021q): "
                    "the line's device side ran, the tag on the wire was not seen";
  }
}

}  // namespace
