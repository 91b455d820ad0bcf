/*
 * Brings up the device as a bridge between an ISP namespace with a DHCP server and a LAN namespace
 * on usb0, then prints what the LAN side and the device hold. A LAN DHCP client, a ping to the ISP
 * and dump() only print their results, and ADD_FAILURE always marks the test failed.
 */
#include <gtest/gtest.h>
#include "scenarios/device.h"
#include <sys/stat.h>
namespace {
using namespace scenario;
// Prints the menu's RX/TX lines, the addresses, routes of all tables, iptables and ebtables rules,
// the bridge ports, and every program whose name does not start with "appcore".
void dump(Device &d) {
  Topology &t = d.t;
  for (auto &l : t.menu().lines()) if (l.rfind("RX", 0) == 0 || l.rfind("TX", 0) == 0) printf("%s\n", l.c_str());
  printf("%s\n", t.run({"ip", "-d", "addr"}).out.c_str());
  printf("%s\n", t.run({"ip", "route", "show", "table", "all"}).out.c_str());
  printf("%s\n", t.run({"iptables-save"}).out.c_str());
  printf("%s\n", t.run({"ebtables-save"}).out.c_str());
  printf("%s\n", t.run({"bridge", "link"}).out.c_str());
  for (auto &p : programs(t)) if (p.rfind("appcore", 0) != 0) printf("PROC %s\n", p.c_str());
}
TEST(Explore, Bridge) {
  testsupport::Net far;
  far.namespaces = {"isp", "lan"};
  far.veths = {eth0("isp", {"198.51.100.1/24"}), {.name = "usb0", .peer = "lan0", .peer_ns = "lan"}};
  far.daemons = {isp_dhcp("isp", "e1peer", "198.51.100.1", "198.51.100.10", {"www.example.test,198.51.100.80"})};
  Device d(device_spec(far));
  if (!d.ok()) return;
  Topology &t = d.t;
  // udhcpc's hook script: on bound or renew it puts the leased address and default route on the
  // interface and echoes the lease.
  t.write("lan.script", "#!/bin/sh\ncase $1 in bound|renew) ip addr add $ip/$subnet dev $interface; ip route add default via $router; echo \"lease $ip $router $dns\";; esac\n");
  // udhcpc runs the script directly, so it needs the execute bit.
  chmod(t.path("lan.script").c_str(), 0755);
  ASSERT_TRUE(d.configure({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=1", "IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=15",
                           "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
                           "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=9 u8@0=1", "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=11 u16@0=30", "VIRTUAL_PROFILE_CONFIGURATION_ID index=24 sig=11 u16@0=30",
     "IP_PROFILE_CONFIGURATION_ID index=0 sig=5 u8@0=1 str@17=base.lan u32@67=3600"}));
  size_t m = d.mark();
  ASSERT_TRUE(d.start(kBridge));
  if (d.sequence(m, {ind(kPl, 15, 0)}, nullptr, 20000)) t.menu().command("send MSG_MC_CONF class=0 inst=15 ev=1");
  // Holds the run for up to 20 s, until that text appears, before the LAN client asks.
  t.menu().wait_line("no such line", 20000);
  // In the lan namespace: -q quits once leased, -n exits without a lease after -t 5 tries, and the
  // run is bounded at 30 s.
  auto r = t.run({"busybox", "udhcpc", "-f", "-q", "-n", "-t", "5", "-i", "lan0", "-s", t.path("lan.script")}, "lan", 30000);
  printf("LAN %d %s\n", r.status, r.out.c_str());
  dump(d);
  printf("%s\n", t.run({"ping", "-c", "1", "-W", "2", "198.51.100.1"}, "lan").out.c_str());
  ADD_FAILURE() << "explore";
}
}  // namespace
