// Scenario 3: an Ethernet line with IPv6 only. The ISP at the far end of eth0 advertises its
// prefix with Debian's radvd (addresses of the device's own, default router, managed flag) and
// delegates a /56 with Debian's dibbler-server; the line takes its own address of the delegated
// prefix (prefix on the WAN side).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "networking/ip/ip_chain_steps.h"
#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr unsigned kLine = 3;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {})};
  testsupport::Spec s = device_spec(far);
  add_isp_ipv6(s, "isp");
  // The kernel announces an address it forms itself from an advertised prefix only once duplicate
  // detection has passed (one to two seconds after the advertisement), while the DHCPv6 reply (name
  // server and delegated prefix, with the line's own address of it: enough for the line to come up)
  // arrives about a second after the advertisement (the client collects offers for a second): which
  // of them the menu heard first would be chance. The device's interfaces made from here on (e1.6)
  // take their addresses without the detection, so the line's address of the advertised prefix is
  // there as the advertisement arrives, before the DHCPv6 client has even asked.
  s.net.commands.push_back({"", {"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"}});
  return s;
}

TEST(Scenario, Ipv6WithDelegatedPrefix) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
                           "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
                           "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=18 u8@0=1",
                           "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=16 u8@6=1"}));
  const Os before = os(t);

  d.say("the data service with line 3, IPv6 only, the prefix on the WAN side");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLine, 0), ind(kVl, kLine, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 1), ind(kService, kData, 2)}));
  // Before the line is active: the address the kernel made from the advertised prefix, the name
  // server, IPv6 in use.
  const std::vector<uint8_t> slaac = ipchain::swapped(ipchain::bytes6("2001:db8:1::ff:fe00:1"));
  const std::vector<uint8_t> dns = ipchain::swapped(ipchain::bytes6(kIspV6));
  auto ip = [](int event, std::vector<uint8_t> record, int length) {
    return Want{"MSG_MC_COMMON_IP event " + std::to_string(event) + " of " + testsupport::hex(record),
                [=](const Frame &f) {
                  return f.dir == "RX" && f.name == "MSG_MC_COMMON_IP" && f.inst == kLine && f.b(0) == event &&
                         body_at(f, 1, record) && (length < 0 || f.b(18) == length);
                }};
  };
  ASSERT_TRUE(d.sequence(from, {ip(1, slaac, 64), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ip(3, dns, -1), ind(kVl, kLine, 2)}));
  Frame version;
  ASSERT_TRUE(d.first(from, vl_frame("MSG_MC_COMMON_IP", kLine, 0), &version));
  EXPECT_EQ(version.b(1), 1) << "IPv6 only";

  // The delegated /56 reaches the menu; the line takes its own address of it (the last group the
  // VL id plus 1) and the default route from that source.
  ASSERT_TRUE(d.sequence(from, {ip(1, ipchain::swapped(ipchain::bytes6("2001:db8:1200::")), 56)}));
  ASSERT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-6", "route", "show", "default"}).out.find("src 2001:db8:1200::4") != std::string::npos;
  })) << t.run({"ip", "-6", "route", "show", "table", "all"}).out;
  const std::string addrs = t.run({"ip", "-6", "-o", "addr", "show", "dev", "e1.6"}).out;
  EXPECT_NE(addrs.find("inet6 2001:db8:1200::4/56"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 2001:db8:1::ff:fe00:1/64"), std::string::npos) << addrs;
  EXPECT_NE(testsupport::read_file(t.path("etc/resolv.conf")).find("nameserver 2001:0db8:0001:0000:0000:0000:0000:0001"),
            std::string::npos);
  EXPECT_TRUE(runs(t, "dibbler-client run"));
  EXPECT_TRUE(runs(t, "radvdump"));
  // The ISP reaches the device's address of the delegated prefix (it routes the prefix to the
  // device's link-local address).
  ASSERT_EQ(t.run({"ip", "-6", "route", "add", "2001:db8:1200::/56", "via", "fe80::ff:fe00:1", "dev", "e1peer"}, "isp")
                .status,
            0);
  testsupport::RunResult ping;
  EXPECT_TRUE(t.wait_until([&] {
    ping = t.run({"ping", "-6", "-c", "1", "-W", "1", "-I", "2001:db8:1200::4", kIspV6}, "", 5000);
    return ping.status == 0;
  }, 20000)) << ping.out;

  d.say("the data service is stopped: the lease is given back");
  ASSERT_TRUE(d.stop_service(kData, {kLine}));
  EXPECT_TRUE(t.wait_until([&] {
    return testsupport::read_file(t.path("isp-dhcpv6.log")).find("Received RELEASE on e1peer") != std::string::npos;
  }));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
