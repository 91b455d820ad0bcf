// if_ctrl, if_ctrl_vlan and bridge in the real appcore, over pl_ctrl, if_ctrl_base_main, hal_ctrl
// (whose eth0 is "e1.6" on the veth "e1", with the namespace "isp" behind it) and tcpdump. kpeer
// plays ip_ctrl, the upper process that sends its lines through bridge, and vl_ctrl, which hears
// that the line below a virtual line is up. The VLAN devices come from the vconfig stand-in; brctl,
// ifconfig and ebtables are the real programs.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Msg;
using testsupport::Topology;

testsupport::Spec spec() {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"ip_ctrl", "vl_ctrl"},
          .kpeer_options = {{"ip_ctrl", {"--pass-config", "ppp_ctrl"}}, {"vl_ctrl", {"--pass-config", "pptp_ctrl"}}},
          .menu = menu,
          .net = {.namespaces = {"isp"},
                  .veths = {{.name = "e1", .peer = "e1peer", .peer_ns = "isp", .mtu = 1700, .peer_addrs = {"192.0.2.1/24"}}}}};
}

// The menu's baseline configuration (an Ethernet router on eth0, device MAC 02:00:00:00:00:01), then
// the items of the test: line 5 the first data line of the IP profile, and what the test adds.
void configure(Topology &t, const std::vector<std::string> &items) {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
  t.menu().command("list seq=0x0404");
  t.menu().command("item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=5 u8@1=1");
  for (const std::string &i : items) t.menu().command("item " + i);
  t.menu().command("send-list");
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

std::string vlan(int vl, const std::string &tags) {
  return "VIRTUAL_PROFILE_CONFIGURATION_ID index=" + std::to_string(vl) + " sig=5 " + tags;
}

std::string cc(int vl, int ev, const std::string &more = "") {
  return "MSG_CC_COMMON class=1 len=1986 svc=3 vl=" + std::to_string(vl) + " ev=" + std::to_string(ev) + " " + more;
}

// The line's activation through bridge; the menu confirms the opening of eth0 when it is asked.
void activate(Topology &t, int vl, bool first = true) {
  t.send("ip_ctrl", "bridge", cc(vl, 7));
  if (!first) return;
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
}

std::string link(Topology &t, const std::string &dev) { return t.run({"ip", "-d", "-o", "link", "show", dev}).out; }
bool up(Topology &t, const std::string &dev) { return link(t, dev).find(",UP") != std::string::npos; }
bool gone(Topology &t, const std::string &dev) { return link(t, dev).find("does not exist") != std::string::npos; }

// The commands from the first that is first on.
std::vector<std::string> commands_from(Topology &t, const std::string &first) {
  std::vector<std::string> all = t.commands();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
  }
  return {};
}

std::vector<std::string> commands_with(Topology &t, const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &c : t.commands()) {
    if (c.find(text) != std::string::npos) out.push_back(c);
  }
  return out;
}

// The line goes down through bridge and is reported deactivated.
void deactivate(Topology &t, int vl) {
  t.send("ip_ctrl", "bridge", cc(vl, 9));
  ASSERT_TRUE(t.peer("ip_ctrl").expect("MSG_CC_COMMON vl=" + std::to_string(vl) + " ev=10", nullptr, 20000));
}

TEST(IfCtrlEndToEnd, VlanLineComesUpReportsItsNamesSharesItsDeviceAndGoesDownWithTheLastUser) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {vlan(5, "u8@0=1 u16@1=7"), vlan(6, "u8@0=1 u16@1=7"),
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=17 u8@0=1"}));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_NO_FATAL_FAILURE(activate(t, 5));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON class=1 vl=5 instnr=5 pl=2 sender=if_ctrl ev=12"));
  std::vector<Msg> got;
  ASSERT_TRUE(ip.expect_in_order({"MSG_CC_COMMON class=1 vl=5 svc=3 sender=if_ctrl ev=13 u8@16=3",
                                  "MSG_CC_COMMON class=1 inst=5 vl=5 instnr=5 pl=2 ev=8 str@1768=e1.6.7 str@1788=e1.6.7 "
                                  "str@1928=e1.6.7 str@1948=e1.6 u8@1968=2 u8@1969=2 be32@1970=27 str@1974=e1.6",
                                  "MSG_CC_COMMON_INFO vl=5 ev=0 hex@16=03000003E8"},
                                 &got, 20000));
  const Msg &report = got[1];
  const std::vector<uint8_t> mac(report.bytes.begin() + 16, report.bytes.begin() + 22);
  EXPECT_EQ(testsupport::hex(mac), "020000000001");
  for (size_t i = 22; i < 16 + 438; ++i) ASSERT_EQ(report.at(i), 0) << "interface header byte " << i - 16;

  const std::vector<std::string> made = {"vconfig add e1.6 7", "vconfig set_egress_map e1.6.7 0 0",
                                         "vconfig set_tpid e1.6.7 33024",
                                         "echo 1 > /proc/sys/net/ipv6/conf/e1.6.7/disable_ipv6",
                                         "ifconfig e1.6.7 down",
                                         "ifconfig e1.6.7 hw ether 02:00:00:00:00:01 0.0.0.0 mtu 1590 up"};
  EXPECT_EQ(commands_from(t, "vconfig add e1.6 7"), made);
  const std::string dev = link(t, "e1.6.7");
  EXPECT_NE(dev.find("mtu 1590"), std::string::npos) << dev;
  EXPECT_NE(dev.find("link/ether 02:00:00:00:00:01"), std::string::npos) << dev;
  EXPECT_NE(dev.find("tpid 33024"), std::string::npos) << dev;
  EXPECT_TRUE(up(t, "e1.6.7"));
  // Capture of the line's interface: tcpdump opens the line's file.
  EXPECT_TRUE(t.wait_until([&] { return std::ifstream(t.path("home/vl_id__05/VL_05.pcap")).good(); }));

  // Line 6 on the same VLAN uses the same device; line 5's release leaves it up for line 6.
  ASSERT_NO_FATAL_FAILURE(activate(t, 6, false));
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=6 ev=8 str@1768=e1.6.7 str@1928=e1.6.7", nullptr, 20000));
  EXPECT_EQ(commands_with(t, "vconfig add").size(), 2u) << "e1.6 by hal_ctrl, e1.6.7 once";
  ASSERT_NO_FATAL_FAILURE(deactivate(t, 5));
  EXPECT_TRUE(commands_with(t, "vconfig rem").empty());
  EXPECT_TRUE(up(t, "e1.6.7"));
  ASSERT_NO_FATAL_FAILURE(deactivate(t, 6));
  EXPECT_EQ(commands_with(t, "vconfig rem"), std::vector<std::string>{"vconfig rem e1.6.7"});
  EXPECT_TRUE(gone(t, "e1.6.7"));
  EXPECT_FALSE(up(t, "e1.6")) << "the base goes down with its last line";
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=5"));
}

TEST(IfCtrlEndToEnd, TwoTagsAreMadeOuterFirstWithTheirTagTypesAndRemovedInnerFirst) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {vlan(5, "u8@0=2 u16@1=7 u8@3=5 u8@4=0 u16@5=100 u8@7=0 u8@8=1")}));
  ASSERT_NO_FATAL_FAILURE(activate(t, 5));
  ASSERT_TRUE(t.peer("ip_ctrl").expect("MSG_CC_COMMON vl=5 ev=8 str@1768=e1.6.100.7 str@1948=e1.6", nullptr, 20000));
  std::vector<std::string> made = commands_from(t, "vconfig add e1.6 100");
  ASSERT_GE(made.size(), 6u);
  made.resize(6);
  EXPECT_EQ(made, (std::vector<std::string>{"vconfig add e1.6 100",
                                      "vconfig set_egress_map e1.6.100 0 0", "vconfig set_tpid e1.6.100 34984",
                                      "vconfig add e1.6.100 7", "vconfig set_egress_map e1.6.100.7 0 5",
                                      "vconfig set_tpid e1.6.100.7 33024"}));
  EXPECT_NE(link(t, "e1.6.100").find("tpid 34984"), std::string::npos) << link(t, "e1.6.100");
  EXPECT_TRUE(up(t, "e1.6.100"));
  EXPECT_TRUE(up(t, "e1.6.100.7"));
  // The role offset once: line 5 is a data line, both devices keep the base's MAC.
  EXPECT_NE(link(t, "e1.6.100.7").find("link/ether 02:00:00:00:00:01"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(deactivate(t, 5));
  EXPECT_EQ(commands_with(t, "vconfig rem"),
            (std::vector<std::string>{"vconfig rem e1.6.100.7", "vconfig rem e1.6.100"}));
}

TEST(IfCtrlEndToEnd, IptvLineBehindAnIspBoxGetsItsBridgeAndItsRules) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {vlan(5, "u8@0=1 u16@1=7"),
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=11 u8@2=1",
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=18 u8@0=1"}));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_NO_FATAL_FAILURE(activate(t, 5));
  ASSERT_TRUE(ip.expect("MSG_CC_IPTV_VL_CHECK vl=5 ev=0", nullptr, 20000));
  EXPECT_TRUE(commands_with(t, "e1.6.7").empty()) << "nothing before the answer";
  t.send("ip_ctrl", "if_ctrl", "MSG_CC_IPTV_VL_CHECK len=17 vl=5 ev=1 hex@16=02005E102030");
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=5 ev=8 str@1768=br5 str@1788=br5 str@1928=e1.6.7 str@1948=e1.6", nullptr,
                        20000));
  const std::string br = link(t, "br5");
  EXPECT_NE(br.find("link/ether 02:00:5e:10:20:30"), std::string::npos) << br;
  EXPECT_NE(br.find("mtu 1590"), std::string::npos) << br;
  EXPECT_NE(link(t, "e1.6.7").find("master br5"), std::string::npos) << link(t, "e1.6.7");
  const std::string rules = t.run({"ebtables", "-t", "nat", "-L", "OUTPUT"}).out;
  EXPECT_NE(rules.find("-d 33:33:00:00:00:00/33:33:00:00:00:00 -o e1.6.7 -j dnat --to-dst ff:ff:ff:ff:ff:ff"),
            std::string::npos)
      << rules;
  EXPECT_NE(rules.find("-d 33:33:00:01:00:01/33:33:00:01:00:01 -o e1.6.7 -j dnat --to-dst ff:ff:ff:ff:ff:ff"),
            std::string::npos)
      << rules;

  ASSERT_NO_FATAL_FAILURE(deactivate(t, 5));
  EXPECT_TRUE(gone(t, "br5"));
  EXPECT_EQ(t.run({"ebtables", "-t", "nat", "-L", "OUTPUT"}).out.find("e1.6.7"), std::string::npos);
}

// The IPTV line check between the real ip_ctrl and the real if_ctrl: kpeer plays pptp_ctrl above
// ip_ctrl; ppp_ctrl and bridge pass the lines on. VL 7 is the IPTV line of the IP profile, VL 5 a
// data line behind an ISP box (IPv6 only). While VL 7 is not up the check fails VL 5; once VL 7 has
// its lease with the ISP box's options 143 and 144, VL 5 gets its IPTV bridge with the box's MAC.
testsupport::Spec real_ip_spec() {
  testsupport::Spec s = spec();
  s.kpeers = {"pptp_ctrl", "vl_ctrl"};
  s.kpeer_options = {{"pptp_ctrl", {"--pass-config", "ip_ctrl"}}, {"vl_ctrl", {"--pass-config", "pptp_ctrl"}}};
  return s;
}

TEST(IfCtrlEndToEnd, IptvLineCheckBetweenTheRealIpCtrlAndIfCtrl) {
  Topology t(real_ip_spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {"IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=5 u8@1=1 u8@80=7 u8@81=1",
                                        vlan(5, "u8@0=1 u16@1=7"), vlan(7, "u8@0=1 u16@1=8"),
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=11 u8@2=1",
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=18 u8@0=1",
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=7 sig=9 u8@0=1",
                                        "VIRTUAL_PROFILE_CONFIGURATION_ID index=7 sig=11 u16@0=120"}));
  testsupport::Peer &above = t.peer("pptp_ctrl");
  auto activate_from_above = [&](int vl) { t.send("pptp_ctrl", "ip_ctrl", cc(vl, 7)); };
  auto deactivate_from_above = [&](int vl) {
    t.send("pptp_ctrl", "ip_ctrl", cc(vl, 9));
    return above.expect("MSG_CC_COMMON sender=ip_ctrl vl=" + std::to_string(vl) + " ev=10", nullptr, 30000);
  };

  // VL 7 not up: ip_ctrl answers VL 5's check with event 2, if_ctrl fails the line.
  activate_from_above(5);
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  ASSERT_TRUE(above.expect("MSG_CC_COMMON sender=ip_ctrl vl=5 ev=11 hex@16=000000010100", nullptr, 30000));
  EXPECT_TRUE(gone(t, "br5"));
  ASSERT_TRUE(deactivate_from_above(5));

  // VL 7 comes up with the box's options (the DHCP client's script reports them through msg2appl).
  activate_from_above(7);
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  auto script = [&](const std::vector<std::string> &fields) {
    std::vector<std::string> argv = {t.path("bin/msg2appl"), "-p", "ip_ctrl", "-e"};
    argv.insert(argv.end(), fields.begin(), fields.end());
    return t.run(argv).status;
  };
  // The client runs on the line's VLAN device (the IPv4 module waits for its lease).
  ASSERT_TRUE(t.wait_until([&] { return !commands_with(t, "-i e1.6.8 ").empty(); }, 30000));
  // The real client reports "deconfig" when it starts; the lease below must come after it, as
  // it would from the client itself.
  ASSERT_TRUE(t.wait_until([&] { return testsupport::read_file(t.path("var/log/udhcpc.log")).find("deconfig 7\n") != std::string::npos; },
                           30000));
  EXPECT_EQ(script({"IP-dhcp-option-143", "7", "02:00:5e:10:20:30"}), 0);
  EXPECT_EQ(script({"IP-dhcp-option-144", "7", "00:00:0d:e9:01:02:03"}), 0);
  EXPECT_EQ(script({"IP-dhcp-bound", "7", "", "", "203.0.113.7", "255.255.255.0", "203.0.113.1", "600",
                    "203.0.113.53", ""}),
            0);
  ASSERT_TRUE(above.expect("MSG_CC_COMMON sender=ip_ctrl vl=7 ev=8", nullptr, 30000));

  // VL 5 again: the check names VL 5 in its answer; if_ctrl takes the box's MAC for br5.
  activate_from_above(5);
  ASSERT_TRUE(t.wait_until([&] { return up(t, "br5"); }, 30000));
  const std::string br = link(t, "br5");
  EXPECT_NE(br.find("link/ether 02:00:5e:10:20:30"), std::string::npos) << br;
  EXPECT_NE(link(t, "e1.6.7").find("master br5"), std::string::npos) << link(t, "e1.6.7");
  EXPECT_TRUE(above.quiet("MSG_CC_COMMON vl=5 ev=11", 500));
}

TEST(IfCtrlEndToEnd, BridgeModeMakesBridgeZeroWithTheLinesAsPortsAndStopsAfterTheLastPort) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=1 u8@15=0",
                                        "IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=7"}));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  t.send("ip_ctrl", "bridge", "MSG_CC_COMMON class=1 len=1986 svc=4 vl=24 ev=7");
  ASSERT_TRUE(ip.expect_in_order({"MSG_CC_COMMON vl=24 svc=4 sender=bridge ev=13",
                                  "MSG_CC_COMMON vl=24 svc=4 sender=bridge ev=8 str@1768=bridge0"},
                                 nullptr, 20000));
  EXPECT_TRUE(up(t, "bridge0"));
  EXPECT_NE(link(t, "bridge0").find("mtu 1590"), std::string::npos) << link(t, "bridge0");

  ASSERT_NO_FATAL_FAILURE(activate(t, 5));
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=5 ev=8 str@1768=e1.6", nullptr, 20000));
  EXPECT_NE(link(t, "e1.6").find("master bridge0"), std::string::npos) << link(t, "e1.6");
  EXPECT_EQ(commands_with(t, "bridge0 e1.6"), std::vector<std::string>{"brctl addif bridge0 e1.6"});

  // The bridge line's stop waits for its port.
  t.send("ip_ctrl", "bridge", "MSG_CC_COMMON class=1 len=1986 svc=4 vl=24 ev=9");
  EXPECT_TRUE(ip.quiet("MSG_CC_COMMON vl=24 ev=10", 500));
  EXPECT_TRUE(up(t, "bridge0"));
  t.send("ip_ctrl", "bridge", cc(5, 9));
  ASSERT_TRUE(ip.expect_in_order({"MSG_CC_COMMON vl=24 ev=10", "MSG_CC_COMMON vl=5 ev=10"}, nullptr, 20000));
  EXPECT_TRUE(gone(t, "bridge0"));
  EXPECT_EQ(commands_with(t, "brctl delif"), std::vector<std::string>{"brctl delif bridge0 e1.6"});
}

TEST(IfCtrlEndToEnd, RefusedVlanIdIsASystemFailureThatUnwindsAndBadInputRunsNothing) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, {vlan(5, "u8@0=1 u16@1=4095")}));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_NO_FATAL_FAILURE(activate(t, 5));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_SYSTEM_ERROR class=4 inst=5 u8@15=2 u8@16=0", 20000));
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=5 ev=11 hex@16=000000010100", nullptr, 20000));
  EXPECT_TRUE(gone(t, "e1.6.4095"));
  ASSERT_NO_FATAL_FAILURE(deactivate(t, 5));
  EXPECT_TRUE(commands_with(t, "vconfig rem").empty());

  const size_t before = t.commands().size();
  t.send("ip_ctrl", "if_ctrl", cc(60, 7));
  t.send("if_ctrl", "if_ctrl_vlan", "MSG_CC_IF_COMMON class=1 len=43 inst=5 vl=5 ev=5 u8@16=1 str@17=a;b u8@43=3");
  ASSERT_TRUE(t.wait_log("illegal VL <60> in MSG_CC_COMMON, dropped"));
  ASSERT_TRUE(t.wait_log("illegal base interface name <a;b>"));
  EXPECT_EQ(t.commands().size(), before);
}

}  // namespace
