// Scenario 8: two lines at once under the data service, line 3 by DHCP and line 4 tagged with VLAN 7
// and a static address, and the lines taken away under the running service: first the far end of
// eth0 goes down (the port's PHY, hwstub, follows the cable's carrier), then, with the lines up
// again, the ISP's DHCP server (Debian's BusyBox udhcpd, leases of 10 s) goes away. The menu hears
// of each loss; afterwards nothing of the lines is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr unsigned kDhcpLine = 3, kVlanLine = 4;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  testsupport::Spec s = device_spec(far);
  // eth0's PHY reports the link as the cable's far end has it.
  s.hwstub = "prog=ltq_gphy_ctrl carrier-down=e1 ind 1 u8@16=2\n"
             "prog=ltq_gphy_ctrl carrier-up=e1 ind 1 u8@16=3\n";
  also_prepare(s, [](Topology &t) {
    t.write("isp-udhcpd.conf", std::string("start ") + kLease + "\nend " + kLease +
                                   "\ninterface e1peer\nmin_lease 10\noption lease 10\noption subnet 255.255.255.0\n"
                                   "option router " + kIsp + "\noption dns " + kIsp + "\nlease_file " +
                                   t.path("isp-udhcpd.leases") + "\npidfile " + t.path("isp-udhcpd.pid") + "\n");
  });
  return s;
}

// End point on eth0; the data lines 3 (DHCP, client timeout 30 s) and 4 (VLAN 7, static, no
// gateway: line 3 has the default route).
const std::vector<std::string> kItems = {
    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
    "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1 u8@2=4 u8@3=1",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=9 u8@0=1",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=11 u16@0=30",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=4 sig=5 u8@0=1 u16@1=7 u8@3=0 u8@4=0",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=4 sig=9 u8@0=0 ip@1=192.0.2.10 ip@5=255.255.255.0 ip@9=0.0.0.0",
};

pid_t start_dhcp_server(Topology &t) {
  return t.start("isp-udhcpd", {"busybox", "udhcpd", "-f", t.path("isp-udhcpd.conf")}, "isp");
}

// The service with both lines, up from the menu (which confirms eth0 when it asks).
void both_up(Device &d, bool confirm_line, size_t from) {
  ASSERT_TRUE(d.start(kData, confirm_line));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kDhcpLine, 0), vl_frame("MSG_MC_COMMON_DHCP", kDhcpLine, 0),
                                ind(kVl, kDhcpLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kVlanLine, 0), ind(kVl, kVlanLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 2)}));
}

// The line's end as the menu sees a loss: its failure, then its stop with the stop reason 2.
void lost(Device &d, size_t from, unsigned vl) {
  std::vector<Frame> got;
  ASSERT_TRUE(d.sequence(from, {ind(kVl, vl, 3), ind(kVl, vl, 4), ind(kVl, vl, 5)}, &got));
  EXPECT_EQ(got[2].b(2), 2) << "stop reason: failure";
}

// Nothing of the data lines runs or is held any more.
void lines_gone(Topology &t) {
  EXPECT_TRUE(t.wait_until([&] { return !runs(t, "udhcpc"); })) << "the DHCP client ended";
  EXPECT_TRUE(t.wait_until([&] { return t.run({"ip", "link", "show", "e1.6.7"}).status != 0; }))
      << "the VLAN device is gone";
  EXPECT_EQ(t.run({"ip", "-o", "-4", "addr", "show"}).out.find("198.51.100.10"), std::string::npos);
  EXPECT_EQ(t.run({"ip", "-o", "-4", "addr", "show"}).out.find("192.0.2.10"), std::string::npos);
  EXPECT_EQ(t.run({"ip", "rule", "show"}).out.find("lookup data"), std::string::npos) << t.run({"ip", "rule"}).out;
}

TEST(Scenario, LinesTakenAwayUnderTheService) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  const pid_t server = start_dhcp_server(t);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);

  d.say("the data service with line 3 (DHCP) and line 4 (VLAN 7)");
  ASSERT_NO_FATAL_FAILURE(both_up(d, true, d.mark()));

  d.say("the far end of eth0 goes down: the line is lost, both lines fail, the service ends");
  size_t from = d.mark();
  ASSERT_EQ(t.run({"ip", "link", "set", "e1peer", "down"}, "isp").status, 0);
  Frame link;  // the port's report, for the menu
  ASSERT_TRUE(d.first(from, {"the port's link report", [](const Frame &f) {
                               return f.dir == "RX" && f.name == "MSG_MC_PL_ETH_IND" && f.inst == kEth0 && f.b(0) == 1;
                             }},
                      &link));
  EXPECT_EQ(link.b(1), 2) << "link down";
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kEth0, 3)}));
  ASSERT_NO_FATAL_FAILURE(lost(d, from, kDhcpLine));
  // The VLAN line rides on the same port: it reports the loss itself, or, when the service has
  // already ended it after the first line's failure (a busy machine delivers the port's report to
  // it later), it ends as stopped.
  Frame vlan;
  ASSERT_TRUE(d.first(from, {"the VLAN line's failure or stop", [](const Frame &f) {
                               return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == kVl && f.inst == kVlanLine &&
                                      (f.b(0) == 3 || f.b(0) == 4);
                             }},
                      &vlan));
  if (vlan.b(0) == 3) {
    ASSERT_NO_FATAL_FAILURE(lost(d, from, kVlanLine));
  } else {
    ASSERT_TRUE(d.sequence(from, {ind(kVl, kVlanLine, 4), ind(kVl, kVlanLine, 5)}));
  }
  std::vector<Frame> end;
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 4), ind(kService, kData, 5)}, &end));
  EXPECT_EQ(end[1].b(2), 2) << "the service ended failed";
  ASSERT_NO_FATAL_FAILURE(lines_gone(t));
  // The physical-line service starts again by itself: the line asks the menu once more.
  ASSERT_TRUE(d.sequence(from, {ind(kService, kPhysical, 0), ind(kPl, kEth0, 0)}));

  d.say("the far end comes back; the menu confirms eth0 and starts the data service again");
  from = d.mark();
  ASSERT_EQ(t.run({"ip", "link", "set", "e1peer", "up"}, "isp").status, 0);
  EXPECT_TRUE(d.none(from, ind(kPl, kEth0, 2), 1000)) << "not up before the menu confirmed it";
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kEth0, 1), ind(kPl, kEth0, 2)}));
  ASSERT_NO_FATAL_FAILURE(both_up(d, false, d.mark()));

  d.say("the ISP's DHCP server goes away: the lease runs out, line 3 fails, the service ends");
  from = d.mark();
  kill(server, SIGTERM);
  Frame dhcp;
  ASSERT_TRUE(d.first(from, vl_frame("MSG_MC_COMMON_DHCP", kDhcpLine, 1), &dhcp));
  EXPECT_TRUE(body_at(dhcp, 1, {1, 1})) << "the client had started; its lease was deconfigured while active";
  ASSERT_NO_FATAL_FAILURE(lost(d, from, kDhcpLine));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kVlanLine, 4), ind(kVl, kVlanLine, 5)}));
  end.clear();
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 4), ind(kService, kData, 5)}, &end));
  EXPECT_EQ(end[1].b(2), 2);
  ASSERT_NO_FATAL_FAILURE(lines_gone(t));

  d.say("the physical-line service is stopped");
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
