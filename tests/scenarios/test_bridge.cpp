// Scenario 5: bridge mode. eth0's far end is the ISP's DHCP server; the LAN client at the far end
// of the USB Ethernet port gets its address from the ISP through the device's bridge, and the
// device's own address on the bridge is the static one of the IP profile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kOwn = "198.51.100.20";
constexpr unsigned kDataLine = 3, kLanLine = 22, kBridgeLine = 24;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "lan"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  // The device's MAC leases .10 (it never asks here); the LAN client one of the pool.
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, "198.51.100.10")};
  testsupport::Spec s = device_spec(far);
  add_usb_lan(s, "lan");
  return s;
}

// Access profile 3 in bridge mode (1), the LAN on the USB Ethernet port; line 3 the data line; the
// bridge's own address (line 24, from the IP profile's block 5) static 198.51.100.20/24.
const std::vector<std::string> kItems = {
    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=1",
    "IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=15",
    "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
    std::string("IP_PROFILE_CONFIGURATION_ID index=0 sig=5 u8@0=0 ip@1=") + kOwn + " ip@5=255.255.255.0",
};

TEST(Scenario, Bridge) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);

  d.say("the bridge service is started; the menu confirms eth0 and the USB Ethernet port");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kBridge));
  ASSERT_TRUE(d.confirm(from, kUsbEth));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kBridge, 0), ind(kService, kBridge, 2)}));
  for (unsigned line : {kBridgeLine, kDataLine, kLanLine}) {
    ASSERT_TRUE(d.sequence(from, {ind(kVl, line, 0), ind(kVl, line, 2)}));
  }
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kUsbEth, 1), ind(kPl, kUsbEth, 2)}));
  EXPECT_TRUE(d.none(from, vl_frame("MSG_MC_COMMON_DHCP", kDataLine, 0), 0)) << "the device asks for no lease";

  // The bridge: eth0's base and the USB port its ports, the device's address on it.
  ASSERT_TRUE(t.wait_until([&] {
    const std::string ports = t.run({"ip", "-o", "link", "show", "master", "bridge0"}).out;
    return ports.find(" e1.6@") != std::string::npos && ports.find(" usb0") != std::string::npos;
  })) << t.run({"ip", "-o", "link"}).out;
  EXPECT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-o", "-4", "addr", "show", "dev", "bridge0"}).out.find(std::string("inet ") + kOwn + "/24") !=
           std::string::npos;
  })) << t.run({"ip", "-o", "addr"}).out;

  d.say("the LAN client leases its address from the ISP through the bridge");
  const testsupport::RunResult lease = lan_lease(t, "198.51.100.1");
  ASSERT_NE(lease.out.find("lease 198.51.100.1"), std::string::npos) << lease.out;
  EXPECT_NE(lease.out.find(std::string("router ") + kIsp), std::string::npos) << lease.out;
  EXPECT_NE(testsupport::read_file(t.path("isp-dhcp.log")).find("DHCPACK(e1peer) 198.51.100.1"), std::string::npos);
  EXPECT_EQ(t.run({"ping", "-c", "1", "-W", "2", kIsp}, "lan").status, 0) << "the client reaches the ISP";
  EXPECT_EQ(t.run({"ping", "-c", "1", "-W", "2", kOwn}, "isp").status, 0) << "the ISP reaches the device";

  d.say("the bridge service is stopped, then the physical line");
  ASSERT_TRUE(d.stop_service(kBridge, {kDataLine, kLanLine, kBridgeLine}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
