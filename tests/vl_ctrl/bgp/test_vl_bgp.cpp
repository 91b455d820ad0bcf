// The BGP module in the real appcore inside a network and mount namespace of the test's own: the
// data line VL 0 on v0, confirmed by kpeer playing ip_ctrl, with BGP in its virtual profile. The
// zebra and bgpd stand-ins check the module's files with FRR's dry run and bgpd plays a script of
// route changes and a failed peering; the routes land in the line's routing table for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vl_ctrl/line_topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line record: 192.0.2.10/24 via 192.0.2.1 on v0, or an IPv6-only line (version byte 1).
std::string line_record(bool ipv6_only) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t v4[] = {10, 2, 0, 192, 0, 255, 255, 255, 1, 2, 0, 192};  // first octet last
  if (!ipv6_only) std::copy(std::begin(v4), std::end(v4), u.begin() + 6);
  u[268] = ipv6_only ? 1 : 0;
  const std::string ifname = "v0";
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

// The vty password set to "vty-secret" unless the setting is left out (the default then).
testsupport::Spec bgp_spec(const std::string &script, bool vty_setting = true, std::vector<std::string> env = {}) {
  testsupport::Spec s = vltest::line_topology({vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24")});
  s.env = {"BGPD_SCRIPT=/etc/quagga/bgpd.script"};
  s.env.insert(s.env.end(), env.begin(), env.end());
  const auto bind_tables = s.prepare;
  s.prepare = [script, bind_tables, vty_setting](Topology &t) {
    bind_tables(t);
    if (vty_setting) t.write("etc/quagga/vty_password", "vty-secret\n");
    t.write("etc/quagga/bgpd.script", script);
  };
  return s;
}

// Ethernet access in router mode, VL 0 the data line, BGP on it with the neighbour given as fields
// of the virtual profile's BGP block (local AS 4200000001, neighbour AS 65001, multihop 2, connect
// timer 10 s).
testing::AssertionResult configure(Topology &t, const std::string &neighbour, int vl = 0,
                                   const std::vector<std::string> &more = {}) {
  std::vector<std::string> items = vltest::router_access(3);
  items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1");
  items.insert(items.end(), more.begin(), more.end());
  return vltest::configure(t, items,
                           {"VIRTUAL_PROFILE_CONFIGURATION_ID index=" + std::to_string(vl) + " sig=20 u8@0=1 " +
                            neighbour + " u32@22=4200000001 u32@26=65001 u8@30=2 u16@31=10"});
}

// VL 27 with a fixed source address (IP-profile block 16: switch on, 192.0.2.10), BGP on it, asked
// for and its line up below it.
testing::AssertionResult fixed_source_line27_up(Topology &t) {
  const testing::AssertionResult configured =
      configure(t, "u8@1=0 u8@2=1 u8@3=2 u8@4=0 u8@5=192", 27,
                {"IP_PROFILE_CONFIGURATION_ID index=0 sig=16 u8@55=2 u8@17=10 u8@18=2 u8@19=0 u8@20=192"});
  if (!configured) return configured;
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=10 vl=27 len=1986");
  const testing::AssertionResult asked = t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7 svc=10 vl=27");
  if (!asked) return asked;
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=10 vl=27 hex@16=" + line_record(false));
  return testing::AssertionSuccess();
}

bool bgpd_report(const Frame &f, int event) { return f.name == "MSG_MC_COMMON_BGPD" && f.inst == 0 && f.b(0) == event; }

std::string table_data(Topology &t) { return t.run({"ip", "route", "show", "table", "data"}).out; }

TEST(VlBgp, LearnedRoutesReachTheDataTableAndAFailedPeeringFailsTheLine) {
  Topology t(bgp_spec("add 2 203.0.113.0 24 192.0.2.1\n"
                      "await /tmp/remove\n"
                      "del 2 203.0.113.0 24 192.0.2.1\n"
                      "await /tmp/fail\n"
                      "status 7\n"));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, "u8@1=0 u8@2=1 u8@3=2 u8@4=0 u8@5=192"));
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, line_record(false)));

  // Both files as the daemons read them, readable by their owner only; FRR took them (the line is up).
  const std::string head = "hostname quagga_zelvo\npassword vty-secret\nenable password vty-secret\n";
  EXPECT_EQ(read_file(t.path("etc/quagga/zebra.conf")), head + "interface v0\n");
  EXPECT_EQ(read_file(t.path("etc/quagga/bgpd.conf")), head +
                                                            "line vty\n"
                                                            "!\n"
                                                            "router bgp 4200000001\n"
                                                            "  ! IP address of the router\n"
                                                            "  bgp router-id 192.0.2.10\n"
                                                            "  neighbor 192.0.2.1 remote-as 65001\n"
                                                            "  neighbor 192.0.2.1 ebgp-multihop 2\n"
                                                            "  neighbor 192.0.2.1 timers connect 10\n"
                                                            "  no auto-summary\n");
  for (const char *f : {"etc/quagga/zebra.conf", "etc/quagga/bgpd.conf"}) {
    struct stat st {};
    ASSERT_EQ(stat(t.path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // The learned route: in table data, and to the menu with the count and the prefix length as
  // little-endian words.
  Frame added;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return bgpd_report(f, 1); }, &added));
  EXPECT_EQ(added.b(1), 1);
  EXPECT_EQ(added.b(2), 0);
  EXPECT_EQ(added.b(44), 24);
  EXPECT_EQ(added.b(45), 0);
  EXPECT_TRUE(t.wait_until([&] { return table_data(t).find("203.0.113.0/24 via 192.0.2.1 dev v0") != std::string::npos; }))
      << table_data(t);

  t.write("tmp/remove", "");
  Frame removed;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return bgpd_report(f, 2); }, &removed));
  EXPECT_EQ(removed.b(1), 0) << "count";
  EXPECT_TRUE(t.wait_until([&] { return table_data(t).find("203.0.113.0") == std::string::npos; })) << table_data(t);

  // A failed peering: the menu hears of it, both daemons end, the line fails with cause 6, detail 1.
  t.write("tmp/fail", "");
  Frame failed;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return bgpd_report(f, 0); }, &failed));
  EXPECT_EQ(failed.b(1), 1);
  testsupport::Msg failure;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_COMMON ev=11 svc=0 vl=0", &failure));
  EXPECT_EQ(failure.be32(16), 6u);
  EXPECT_EQ(failure.at(20), 1);
  EXPECT_TRUE(t.wait_until([&] {
    const std::string logs = read_file(t.path("var/log/bgpd.log")) + read_file(t.path("var/log/zebra.log"));
    return logs.find("bgpd: ended by SIGTERM") != std::string::npos && logs.find("zebra: ended by SIGTERM") != std::string::npos;
  }));
}

// An IPv6 neighbour on an IPv6-only line: the router id 1.1.1.1 and the address family block.
TEST(VlBgp, Ipv6NeighbourFileHasTheAddressFamilyBlock) {
  Topology t(bgp_spec(""));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, "u8@1=1 u16@6=0x2001 u16@8=0x0db8 u16@20=0x0001"));
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, line_record(true)));
  EXPECT_EQ(read_file(t.path("etc/quagga/bgpd.conf")), "hostname quagga_zelvo\n"
                                                        "password vty-secret\n"
                                                        "enable password vty-secret\n"
                                                        "line vty\n"
                                                        "!\n"
                                                        "router bgp 4200000001\n"
                                                        "  ! IP address of the router\n"
                                                        "  bgp router-id 1.1.1.1\n"
                                                        "  no bgp default ipv4-unicast\n"
                                                        "  neighbor 2001:db8::1 remote-as 65001\n"
                                                        "  neighbor 2001:db8::1 ebgp-multihop 2\n"
                                                        "  neighbor 2001:db8::1 timers connect 10\n"
                                                        "  no auto-summary\n"
                                                        "  address-family ipv6\n"
                                                        "   neighbor 2001:db8::1 activate\n"
                                                        "  exit-address-family\n");
}

// Without the vty password setting the files carry the default one; a daemon that ends at once
// (zebra here) does not hold the line up or fail it: the module reports itself active.
TEST(VlBgp, WithoutItsSettingTheVtyPasswordIsTheDefaultAndAnEndedDaemonLeavesTheLineActive) {
  Topology t(bgp_spec("", false, {"ZEBRA_EXIT=1"}));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, "u8@1=0 u8@2=1 u8@3=2 u8@4=0 u8@5=192"));
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, line_record(false)));
  EXPECT_EQ(read_file(t.path("etc/quagga/zebra.conf")),
            "hostname quagga_zelvo\npassword pelix\nenable password pelix\ninterface v0\n");
  EXPECT_TRUE(t.wait_until([&] { return read_file(t.path("var/log/zebra.log")).find("zebra: exit 1") != std::string::npos; }));
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=11"), 1000));
}

// A daemon that ends while the module starts does not fail the line: on VL 27 with a fixed source
// address zebra ends before bgpd has reported the default route, the module goes on waiting for
// the route and makes the line active with it.
TEST(VlBgp, ADaemonEndingWhileTheModuleStartsLeavesTheLineToBecomeActive) {
  Topology t(bgp_spec("await /tmp/go\n"
                      "add 2 0.0.0.0 0 192.0.2.1\n",
                      true, {"ZEBRA_EXIT=1"}));
  if (!t.ok()) return;
  ASSERT_TRUE(fixed_source_line27_up(t));
  ASSERT_TRUE(t.wait_log("zebra ended while starting", 6 * testsupport::kWaitMs));
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("var/log/bgpd.log")).find("--vl_id 27") != std::string::npos; },
                           6 * testsupport::kWaitMs));
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=11"), 1000)) << "not failed";
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=8"), 0)) << "not active before the route";
  t.write("tmp/go", "");
  EXPECT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_COMMON ev=8 svc=10 vl=27", nullptr, 6 * testsupport::kWaitMs));
}

// VL 27 with a fixed source address (IP-profile block 16: switch on, 192.0.2.10) is not active
// before bgpd has reported the default route; its next hop becomes the line's BGP gateway, which
// the services get at union byte 401.
TEST(VlBgp, FixedSourceLineWaitsForTheDefaultRoute) {
  Topology t(bgp_spec("await /tmp/go\n"
                      "add 2 0.0.0.0 0 192.0.2.1\n"));
  if (!t.ok()) return;
  ASSERT_TRUE(fixed_source_line27_up(t));
  // Both daemons run (bgpd's dry run is behind it), and the line still waits.
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("var/log/bgpd.log")).find("--vl_id 27") != std::string::npos; },
                           6 * testsupport::kWaitMs));
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=8"), 1000));
  EXPECT_EQ(t.menu().count_rx("MSG_MC_IND"), 1u) << "only the request taken";

  t.write("tmp/go", "");
  testsupport::Msg active;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_COMMON ev=8 svc=10 vl=27", &active, 6 * testsupport::kWaitMs));
  EXPECT_EQ(active.at(16 + 401), 1);
  EXPECT_EQ(active.at(16 + 402), 2);
  EXPECT_EQ(active.at(16 + 403), 0);
  EXPECT_EQ(active.at(16 + 404), 192);
}

// VL 31 takes its fixed source from the RFC 2544 profile that IP-profile block 10 names; of the IPv6
// type there, it waits for bgpd's IPv6 default route, whose next hop becomes its IPv6 BGP gateway
// (union byte 405).
TEST(VlBgp, Rfc2544ProfileGivesLine31AnIpv6FixedSource) {
  Topology t(bgp_spec("await /tmp/go\n"
                      "add 10 :: 0 2001:db8::1\n"));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, "u8@1=0 u8@2=1 u8@3=2 u8@4=0 u8@5=192", 31,
                        {"IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@6=3",
                         "RFC2544_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=2",
                         "RFC2544_PROFILE_CONFIGURATION_ID index=3 sig=2 u8@0=1 u16@55=0x2001 u16@57=0x0db8 "
                         "u16@69=0x0031"}));
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=10 vl=31 len=1986");
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7 svc=10 vl=31"));
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=10 vl=31 hex@16=" + line_record(false));
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("var/log/bgpd.log")).find("--vl_id 31") != std::string::npos; },
                           6 * testsupport::kWaitMs));
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=8"), 1000)) << "waits for the route";
  t.write("tmp/go", "");
  testsupport::Msg active;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_COMMON ev=8 svc=10 vl=31", &active, 6 * testsupport::kWaitMs));
  const std::vector<uint8_t> want = testsupport::unhex("20010db8000000000000000000000001");
  EXPECT_EQ(std::vector<uint8_t>(active.bytes.begin() + 16 + 405, active.bytes.begin() + 16 + 421), want);
}

}  // namespace
