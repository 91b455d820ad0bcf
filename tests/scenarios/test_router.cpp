// Scenario 4: the router. eth0 is the WAN (the ISP's DHCPv4 and name server, its IPv6 with a
// delegated /56, as in scenarios 1 and 3); the LAN is the USB Ethernet port, whose far end is a
// client in the namespace "lan". The client leases its IPv4 address from the device's DHCP server,
// takes IPv6 from the device's radvd, looks a name up through the device's forwarder (dns_ctrl's
// dnsmasq) and reaches the ISP through the device's source NAT (the real iptables).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kWan = "198.51.100.10";
constexpr unsigned kWanLine = 3, kLanLine = 22;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "lan"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kWan, {"www.example.test,198.51.100.80"}),
                 // Tells a TCP client the address it came from.
                 {.name = "isp-peer",
                  .ns = "isp",
                  .argv = {"socat", "-d", "-d", std::string("TCP4-LISTEN:8080,bind=") + kIsp + ",reuseaddr,fork",
                           "SYSTEM:echo peer=$SOCAT_PEERADDR"},
                  .ready = "listening on"}};
  testsupport::Spec s = device_spec(far);
  add_usb_lan(s, "lan");
  add_isp_ipv6(s, "isp");
  return s;
}

// The baseline's router mode on eth0, the LAN on the USB Ethernet port; line 3 the data line, by
// DHCP (client timeout 30 s), IPv4 and IPv6; the LAN 10.4.0.1/16 with the device's DHCP server
// (pool .100 to .200, domain router.lan), IPv4 and IPv6.
const std::vector<std::string> kItems = dhcp_line({
    "IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=15",
    "IP_PROFILE_CONFIGURATION_ID index=0 sig=4 u8@0=2 ip@1=10.4.0.1 ip@5=255.255.0.0 ip@9=10.4.0.100 "
    "ip@13=10.4.0.200 str@17=router.lan u32@67=86400 u8@72=2",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=18 u8@0=2",
});

TEST(Scenario, Router) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);

  d.say("the router is started; the menu confirms eth0 and the USB Ethernet port when they ask");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kRouter));
  ASSERT_TRUE(d.confirm(from, kUsbEth));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kRouter, 0), ind(kService, kRouter, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kWanLine, 0), vl_frame("MSG_MC_COMMON_DHCP", kWanLine, 0),
                                ind(kVl, kWanLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLanLine, 0), ind(kVl, kLanLine, 1), ind(kVl, kLanLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kUsbEth, 1), ind(kPl, kUsbEth, 2)}));

  d.say("the LAN client leases its address from the device");
  const testsupport::RunResult lease = lan_lease(t, "10.4.0.");
  ASSERT_NE(lease.out.find("lease 10.4.0."), std::string::npos) << lease.out;
  EXPECT_NE(lease.out.find("router 10.4.0.1 dns 10.4.0.1 domain router.lan"), std::string::npos) << lease.out;

  d.say("it looks a name up through the device's forwarder and reaches the ISP through the NAT");
  testsupport::RunResult dig;
  EXPECT_TRUE(t.wait_until([&] {
    dig = t.run({"dig", "+short", "+time=1", "+tries=1", "@10.4.0.1", "www.example.test"}, "lan");
    return dig.out == "198.51.100.80\n";
  })) << dig.out;
  EXPECT_NE(testsupport::read_file(t.path("isp-dhcp.log")).find(std::string("query[A] www.example.test from ") + kWan),
            std::string::npos)
      << "forwarded from the device's WAN address";
  const testsupport::RunResult peer = t.run({"socat", "-u", std::string("TCP4:") + kIsp + ":8080", "STDOUT"}, "lan");
  EXPECT_EQ(peer.out, std::string("peer=") + kWan + "\n") << "the ISP sees the device's address";
  const std::string nat = t.run({"iptables-save", "-t", "nat"}).out;
  EXPECT_NE(nat.find(std::string("-A POSTROUTING -o e1.6 -j SNAT --to-source ") + kWan), std::string::npos) << nat;
  EXPECT_EQ(testsupport::read_file("/proc/sys/net/ipv4/ip_forward"), "1\n");
  // dns_ctrl restarts its dnsmasq whenever a line adds or removes a name server (the WAN's IPv6 one
  // may come now): it runs again once the restart is through.
  EXPECT_TRUE(t.wait_until([&] { return runs(t, "dnsmasq"); }));
  EXPECT_TRUE(runs(t, "udhcpd"));

  d.say("the LAN client takes IPv6 from the device's router advertisements");
  testsupport::RunResult ra;
  ASSERT_TRUE(t.wait_until([&] {
    ra = t.run({"rdisc6", "-1", "-w", "1000", "lan0"}, "lan");
    return ra.out.find("Prefix                   : 2001:db8:1200:") != std::string::npos;
  }, 60000)) << ra.out;
  EXPECT_TRUE(runs(t, "radvd"));
  const std::string lan_addrs = t.run({"ip", "-6", "-o", "addr", "show", "dev", "lan0", "scope", "global"}, "lan").out;
  EXPECT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-6", "-o", "addr", "show", "dev", "lan0", "scope", "global"}, "lan").out.find("2001:db8:1200:") !=
           std::string::npos;
  })) << t.run({"ip", "-6", "addr"}, "lan").out;

  d.say("the router is stopped, then the physical line");
  const size_t down = d.mark();
  ASSERT_TRUE(d.stop_service(kRouter, {kWanLine, kLanLine}));
  ASSERT_TRUE(d.sequence(down, {ind(kPl, kUsbEth, 4), ind(kPl, kUsbEth, 5)}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
  EXPECT_EQ(testsupport::read_file("/proc/sys/net/ipv4/ip_forward"), "0\n");
}

}  // namespace
