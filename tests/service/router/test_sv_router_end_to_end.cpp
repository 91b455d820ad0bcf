// The router service in the real appcore inside a network and mount namespace of the test's own:
// the real iptables and ip6tables change the namespace's tables, which the test reads back with
// iptables-save; kpeer plays vl_ctrl (each line request answered with the record of a veth line)
// and test_ctrl; load_router_modules and unload_nat are the stand-ins of sim/bin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/sv_end_to_end.h"

namespace {

using svtest::configured;
using svtest::count;
using svtest::inds;
using svtest::read_file;
using svtest::save;
using testsupport::Frame;
using testsupport::Topology;
using WanLine = svtest::Line;

const WanLine kData{3, {192, 0, 2, 2}, "wan3", "", 2, 1024, 2047};
const WanLine kVoip{5, {198, 51, 100, 2}, "wan5"};
const WanLine kLan{22, {10, 0, 0, 1}, "lan0"};
const WanLine kPhys{20, {10, 20, 0, 1}, "phys0"};

testsupport::Spec spec(const std::vector<WanLine> &lines, int mode = 2) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "test_ctrl"};
  s.kpeer_options = {{"test_ctrl", {"--pass-config", "sv_ctrl"}}, {"vl_ctrl", svtest::vl_rules(lines)}};
  // Ethernet access in router mode (or the mode given); data line 3, VoIP line 5; SIP port 5060, RTSP 554, IPv6 firewall
  // on; media TOS 184, signalling DSCP 26.
  s.menu = std::string(testsupport::kHandshake) + "list seq=5\n" + "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n" +
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3\n" +
           "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=" + std::to_string(mode) + "\n" +
           "item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1 u8@40=5 u8@41=1\n" +
           "item IP_PROFILE_CONFIGURATION_ID index=0 sig=3 u8@0=0 u8@1=184 u8@4=1 u8@6=26\n" +
           "item IP_PROFILE_CONFIGURATION_ID index=0 sig=4 u16@74=5060 u8@77=1 u16@79=554\n" + "send-list\n";
  s.net.own = true;
  for (const char *name : {"wan3", "wan5", "lan0", "thr0"}) {
    s.net.veths.push_back({.name = name, .ns = "", .peer = std::string("p") + name, .peer_ns = ""});
  }
  return s;
}

TEST(SvRouterEndToEnd, TheRouterLoadsSetsItsPolicyRoutesItsLinesAndUndoesItAll) {
  Topology t(spec({kData, kVoip, kLan, kPhys}));
  if (!t.ok()) return;
  // A delay of 2 in this file keeps the load script running long enough for the test to check that
  // no line is requested while the modules load.
  t.write("tmp/load_router_modules.delay", "2\n");
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &vl = t.peer("vl_ctrl");

  // hex=01 starts service instance 5; the menu must first see indication 0 before anything else is
  // checked.
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  ASSERT_TRUE(inds(menu, 5, {0}));
  // The load script logs its arguments, and "5060 554" shows that the SIP and RTSP ports from the
  // menu's IP profile reached it.
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("tmp/load_router_modules.log")).find("5060 554") != std::string::npos; }));
  // For 1000 ms vl_ctrl must receive no request for any line, because the module load is still
  // delayed.
  EXPECT_TRUE(vl.quiet(testsupport::Match("MSG_CC_COMMON ev=7 svc=5"), 1000)) << "no line while the modules load";
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=7 svc=5 vl=3 sender=sv_ctrl", "MSG_CC_COMMON ev=7 svc=5 vl=5",
                                  "MSG_CC_COMMON ev=7 svc=5 vl=22"},
                                 nullptr, 30000));
  // The log already holds "end" once the lines are requested, so the lines wait for the load to
  // finish.
  EXPECT_NE(read_file(t.path("tmp/load_router_modules.log")).find("end"), std::string::npos);
  ASSERT_TRUE(inds(menu, 5, {2}));
  // With the IPv6 firewall enabled, the namespace's ip6tables filter table gets ICMPv6 input and
  // established-forward accept rules.
  const std::string v6 = save(t, "ip6tables-save", "filter");
  EXPECT_NE(v6.find("-A INPUT -p ipv6-icmp -j ACCEPT"), std::string::npos) << v6;
  EXPECT_NE(v6.find("-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"), std::string::npos) << v6;

  // The lines come up: their rules, each once.
  std::string nat, filter, mangle;
  // Polls both tables until the three wan3 SNAT rules and the two CLASSIFY rules exist, because
  // they appear only as the lines come up, not when indication 2 arrives.
  ASSERT_TRUE(t.wait_until([&] {
    nat = save(t, "iptables-save", "nat");
    mangle = save(t, "iptables-save", "mangle");
    return count(nat, "--to-source 192.0.2.2:1024-2047") == 3 && count(mangle, "CLASSIFY") == 2;
  }, 30000)) << nat << mangle;
  filter = save(t, "iptables-save", "filter");
  // Each count of exactly 1 catches rules that are added again when a further line comes up.
  EXPECT_EQ(count(filter, "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"), 1u)
      << filter;
  for (const char *proto : {"udp", "tcp", "icmp"}) {
    EXPECT_EQ(count(nat, std::string("-o wan3 -p ") + proto + " -j SNAT --to-source 192.0.2.2:1024-2047"), 1u) << nat;
  }
  // VoIP traffic is found by mark 0x1, which the mangle rule below sets on UDP to SIP port 5060
  // arriving on lan0.
  EXPECT_EQ(count(nat, "-o wan5 -m mark --mark 0x1 -j SNAT --to-source 198.51.100.2"), 1u) << nat;
  EXPECT_EQ(count(mangle, "-i lan0 -p udp -m udp --dport 5060 -j MARK --set-xmark 0x1/0xffffffff"), 1u) << mangle;
  // The media TOS 184 from the menu appears as 0xb8. The signalling DSCP 26 is shifted into the
  // TOS byte: 26 * 4 = 104 = 0x68.
  EXPECT_EQ(count(mangle, "-m helper --helper sip -j TOS --set-tos 0xb8/0xff"), 1u) << mangle;
  EXPECT_EQ(count(mangle, "--dport 5060 -j TOS --set-tos 0x68/0xff"), 1u) << mangle;
  EXPECT_EQ(count(mangle, "--set-class 0000:0005"), 1u) << mangle;
  EXPECT_EQ(count(mangle, "--set-class 0000:0006"), 1u) << mangle;
  EXPECT_EQ(count(save(t, "ip6tables-save", "filter"), "-A FORWARD ! -d fd00::/8 -i wan3 -j DROP"), 1u);

  // Line 3 drops by itself: requested again at once.
  vl.take_all();
  t.send("vl_ctrl", "sv_ctrl", "MSG_CC_COMMON ev=10 svc=5 vl=3 len=2");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=5 vl=3"));

  // The user stops it: rules gone and the modules unloaded before any line goes down.
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=02");
  ASSERT_TRUE(inds(menu, 5, {4}));
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=5", nullptr, 30000));
  // unload_nat has already logged "end" when the release of the lines arrives, so the rules are
  // removed and the modules unloaded first.
  EXPECT_NE(read_file(t.path("tmp/unload_nat.log")).find("end"), std::string::npos) << "unloaded before";
  ASSERT_TRUE(inds(menu, 5, {5}));
  nat = save(t, "iptables-save", "nat");
  filter = save(t, "iptables-save", "filter");
  mangle = save(t, "iptables-save", "mangle");
  // One sum of the three counts must be zero, so any rule still left in any of the three tables
  // fails the check.
  EXPECT_EQ(count(nat, "wan3") + count(filter, "TCPMSS") + count(mangle, "--helper sip"), 0u) << nat << filter << mangle;
  EXPECT_EQ(count(save(t, "ip6tables-save", "filter"), "-A "), 0u);
}

TEST(SvRouterEndToEnd, AHangingLoadEndsTheStartAndABadInterfaceNameRunsNoCommand) {
  WanLine bad = kData;
  // The space and semicolon make this a name that must never reach a command line.
  bad.ifname = "wan 3;x";
  testsupport::Spec s = spec({bad, kVoip, kLan, kPhys});
  s.env = {"APPCORE_TIME_SCALE=5"};
  Topology t(s);
  if (!t.ok()) return;
  // While this file exists, the load script never ends, so the start has to end by itself.
  t.write("tmp/load_router_modules.hang", "");
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));

  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  // Each expected MSG_MC_SYSTEM_ERROR has first byte 36, and its text must contain ":" followed by
  // one of the two numbers.
  for (int line : {302, 649}) {
    Frame f;
    ASSERT_TRUE(menu.take([&](const Frame &x) {
      const std::string text(x.body.begin(), x.body.end());
      return x.dir == "RX" && x.name == "MSG_MC_SYSTEM_ERROR" && x.b(0) == 36 &&
             text.find(":" + std::to_string(line)) != std::string::npos;
    }, &f, 30000)) << line;
  }
  // The failed start still goes through indications 0, 4 and 5, leaving the service ready for a
  // new start.
  ASSERT_TRUE(inds(menu, 5, {0, 4, 5}));

  // The next start works; the line whose interface is no name gets no command.
  menu.command("send MSG_MC_REQ class=2 inst=5 hex=01");
  // The hang file is still present, yet this start reaches indication 2.
  ASSERT_TRUE(inds(menu, 5, {0, 2}));
  ASSERT_TRUE(t.wait_log("no usable interface name", 30000));
  ASSERT_TRUE(t.wait_until([&] { return count(save(t, "iptables-save", "mangle"), "CLASSIFY") == 2; }, 30000));
  for (const std::string &c : t.commands()) EXPECT_EQ(c.find("wan 3"), std::string::npos) << c;
  EXPECT_EQ(count(t.log(), "no usable interface name"), 1u);
  EXPECT_EQ(count(save(t, "iptables-save", "nat"), "192.0.2.2"), 0u);
}

TEST(SvRouterEndToEnd, AThroughModeTestHasTheRouterWithoutTheMenuUntilItReleasesIt) {
  Topology t(spec({kData, kVoip, kLan, kPhys, {39, {10, 39, 0, 1}, "thr0"}}));
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &vl = t.peer("vl_ctrl");
  testsupport::Peer &test = t.peer("test_ctrl");

  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON ev=7 svc=5 test=1 addr8=38 len=1986");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=5 vl=39", nullptr, 30000));
  ASSERT_TRUE(test.expect_in_order({"MSG_CC_COMMON ev=13 svc=5 test=1 u8@16=0 u8@17=2 u8@18=1",
                                    "MSG_CC_COMMON ev=8 svc=5 test=1 u8@16=0 u8@17=2 u8@18=1 u8@1968=1"},
                                   nullptr, 30000));
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON ev=9 svc=5 test=1 addr8=38 len=1986");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=5 vl=39", nullptr, 30000));
  ASSERT_TRUE(test.expect("MSG_CC_COMMON ev=10 svc=5 test=1 u8@1968=1", nullptr, 30000));
  // Pumping 300 ms lets any late indication arrive before the menu's frames are checked.
  t.pump(300);
  for (const Frame &f : menu.frames()) {
    EXPECT_FALSE(f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 2 && f.inst == 5) << "the menu hears nothing of it";
  }
}

TEST(SvRouterEndToEnd, TheBridgeTakesLine24UpAfterThePhysicalLineAndDownAfterTheBridgedLines) {
  Topology t(spec({kData, kLan, kPhys, {24, {10, 24, 0, 1}, "br0"}}, 1));
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &vl = t.peer("vl_ctrl");

  menu.command("send MSG_MC_REQ class=2 inst=4 hex=01");
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=7 svc=6 vl=20", "MSG_CC_COMMON ev=7 svc=4 vl=24",
                                  "MSG_CC_COMMON ev=7 svc=4 vl=3", "MSG_CC_COMMON ev=7 svc=4 vl=22"},
                                 nullptr, 30000));
  ASSERT_TRUE(inds(menu, 4, {0, 2}));
  menu.command("send MSG_MC_REQ class=2 inst=4 hex=02");
  ASSERT_TRUE(vl.expect_in_order({"MSG_CC_COMMON ev=9 svc=4 vl=3", "MSG_CC_COMMON ev=9 svc=4 vl=22",
                                  "MSG_CC_COMMON ev=9 svc=4 vl=24"},
                                 nullptr, 30000));
  ASSERT_TRUE(inds(menu, 4, {4, 5}));
}

}  // namespace
