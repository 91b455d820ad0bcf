// if_ctrl_base_main in the real appcore: kpeer plays if_ctrl, asks pl_ctrl for eth0 (whose base
// "e1.6" hal_ctrl makes on the veth "e1") and then if_ctrl_base_main for the base interface, which
// comes up for real in the test's network namespace. On line 20 the port is bonded (the modprobe
// stand-in makes bond0 a Linux bridge) beside the lacp_helper and lldpad stand-ins.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Topology;

testsupport::Spec spec(bool sysfs = false) {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"if_ctrl"},
          .kpeer_options = {{"if_ctrl", {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"}}},
          .menu = menu,
          .net = {.sysfs = sysfs, .veths = {{.name = "e1", .peer = "e1peer", .mtu = 1700}}}};
}

// The menu's baseline configuration (device MAC 02:00:00:00:00:01, an Ethernet router on eth0),
// then line 3 in the IP profile's VoIP list and the access profile's further settings.
void configure(Topology &t, const std::string &phys_more = "") {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
  t.menu().command("list seq=0x0404");
  t.menu().command("item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1 u8@40=3 u8@41=1 u8@80=7 u8@81=1");
  t.menu().command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=2 u8@23=1 u16@0=0x0A0B u32@6=0x01020304 " +
                   phys_more);
  t.menu().command("send-list");
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

// The line is opened for the virtual line as if_ctrl does it: pl_ctrl's request, the menu's
// confirmation, the line data with the base "e1.6".
void open_line(Topology &t, int vl) {
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  t.send("if_ctrl", "pl_ctrl",
         "MSG_CC_COMMON class=1 len=1986 pl=2 vl=" + std::to_string(vl) + " instnr=" + std::to_string(vl) + " ev=7");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=" + std::to_string(vl) + " ev=8 str@1974=e1.6"));
}

std::string base(int vl, int up) {
  return "MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) +
         " pl=2 ev=2 u8@16=" + std::to_string(up) + " str@17=e1.6 u8@37=3 be16@38=513";
}

std::string link(Topology &t, const std::string &dev) { return t.run({"ip", "-o", "link", "show", dev}).out; }

// The commands of the command log that contain text.
std::vector<std::string> commands_with(Topology &t, const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &c : t.commands()) {
    if (c.find(text) != std::string::npos) out.push_back(c);
  }
  return out;
}

std::string file(Topology &t, const std::string &rel) {
  std::ifstream in(t.path(rel));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processor ticks (user and system) a process used so far.
unsigned long long cpu_ticks(pid_t pid) {
  // read(2), not a stream: a process that ends meanwhile makes the read fail, which a stream
  // buffer throws.
  const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

TEST(IfBaseEndToEnd, Eth0ComesUpWithTheVoipMacIsSharedAndGoesDownWithTheLastRelease) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  ASSERT_NO_FATAL_FAILURE(open_line(t, 3));

  t.send("if_ctrl", "if_ctrl_base_main", base(3, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 vl=3 pl=2 ev=3 u8@16=1 str@17=e1.6 hex@37=020000020001"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_COMMON class=0 inst=2 ev=0 hex@16=020000020001 u8@22=0"));
  const std::string up = link(t, "e1.6");
  EXPECT_NE(up.find("mtu 1590"), std::string::npos) << up;
  EXPECT_NE(up.find("link/ether 02:00:00:02:00:01"), std::string::npos) << up;
  EXPECT_NE(up.find(",UP"), std::string::npos) << up;
  EXPECT_EQ(t.run({"cat", "/proc/sys/net/ipv6/conf/e1.6/disable_ipv6"}).out, "1\n");
  EXPECT_EQ(commands_with(t, "ifconfig e1.6"),
            std::vector<std::string>{"ifconfig e1.6 hw ether 02:00:00:02:00:01 0.0.0.0 mtu 1590 up"});

  // A second line shares the base; the first release is answered at once and e1.6 stays up.
  t.send("if_ctrl", "if_ctrl_base_main", base(4, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=4 ev=3 u8@16=1 str@17=e1.6"));
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 0));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=1 str@17=e1.6"));
  EXPECT_NE(link(t, "e1.6").find(",UP"), std::string::npos);
  t.send("if_ctrl", "if_ctrl_base_main", base(4, 0));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=4 ev=3 u8@16=1 str@17=e1.6"));
  EXPECT_EQ(link(t, "e1.6").find(",UP"), std::string::npos) << link(t, "e1.6");

  // Up again: the kernel has the address already, so no "hw ether".
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=1 str@17=e1.6 hex@37=020000020001"));
  EXPECT_EQ(commands_with(t, "ifconfig e1.6"),
            (std::vector<std::string>{"ifconfig e1.6 hw ether 02:00:00:02:00:01 0.0.0.0 mtu 1590 up",
                                      "ifconfig e1.6 down", "ifconfig e1.6 0.0.0.0 mtu 1590 up"}));

  // Bad input: one log line, no command.
  const size_t before = t.commands().size();
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=5 vl=5 pl=2 ev=2 u8@16=1 str@17=../x u8@37=3 be16@38=513");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=5 ev=3 u8@16=0"));
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=60 vl=60 pl=2 ev=2 u8@16=1 str@17=e1.6 u8@37=3 be16@38=513");
  ASSERT_TRUE(t.wait_log("illegal VL <60> in MSG_CC_IF_COMMON, dropped"));
  EXPECT_NE(t.log().find("illegal interface name <../x>"), std::string::npos);
  EXPECT_EQ(t.commands().size(), before);
}

TEST(IfBaseEndToEnd, LineTwentyIsBondedBesideLacpHelperAndLldpadAndARequestMeanwhileWaits) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t, "u8@24=1"));  // access-profile byte 44: link aggregation
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  ASSERT_NO_FATAL_FAILURE(open_line(t, 20));

  t.send("if_ctrl", "if_ctrl_base_main", base(20, 1));
  testsupport::Msg answer;
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=20 ev=3 u8@16=1 str@17=bond0", &answer, 20000));
  // Both daemons run beside the module, which answers once it started them: their own lines may
  // come a moment after the answer.
  EXPECT_TRUE(t.wait_until([&] { return file(t, "tmp/lacp_helper.log").find(" 2\n") != std::string::npos; }))
      << file(t, "tmp/lacp_helper.log");
  EXPECT_EQ(file(t, "tmp/lacp_helper.log").substr(0, 6), "start ");
  EXPECT_TRUE(t.wait_until([&] {
    return file(t, "tmp/lldpad.log").find(" -f /home/vl_id__20/lldpadpassive.conf 2\n") != std::string::npos;
  })) << file(t, "tmp/lldpad.log");
  const std::vector<std::string> bond = {
      "modprobe bonding mode=4", "ifconfig bond0 up", "ifconfig e1.6 down",
      "echo +e1.6 > /sys/class/net/bond0/bonding/slaves", "ip link set e1.6 master bond0", "ifconfig e1.6 up"};
  std::vector<std::string> got;
  for (const std::string &c : t.commands()) {
    for (const std::string &b : bond) {
      if (c == b) got.push_back(c);
    }
  }
  EXPECT_EQ(got, bond);
  EXPECT_NE(link(t, "e1.6").find("master bond0"), std::string::npos) << link(t, "e1.6");

  // Release, with lldpad slow to end: a request for the same port meanwhile waits quietly.
  t.write("tmp/lldpad.hold", "");
  t.send("if_ctrl", "if_ctrl_base_main", base(20, 0));
  ASSERT_TRUE(t.wait_until([&] { return file(t, "tmp/lldpad.log").find("SIGTERM") != std::string::npos; }));
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 1));
  ASSERT_TRUE(t.wait_log("request parked"));
  const pid_t base_pid = t.pid_of("if_ctrl_base_main");
  const unsigned long long ticks = cpu_ticks(base_pid);
  t.pump(1000);
  EXPECT_LE(cpu_ticks(base_pid) - ticks, 5u) << "under 5 % of a processor while the request waits";
  EXPECT_TRUE(if_ctrl.quiet("MSG_CC_IF_COMMON ev=3", 100));
  std::remove(t.path("tmp/lldpad.hold").c_str());

  // lldpad ends, the bond is undone, lacp_helper is stopped, the port goes down; then line 3 is served.
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=20 ev=3 u8@16=1 str@17=e1.6", nullptr, 20000));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=1 str@17=e1.6"));
  EXPECT_NE(file(t, "tmp/lacp_helper.log").find("SIGTERM"), std::string::npos);
  std::vector<std::string> order;
  for (const std::string &c : t.commands()) {
    if (c == "echo -e1.6 > /sys/class/net/bond0/bonding/slaves" || c == "ifconfig bond0 down" ||
        c == "ifconfig e1.6 down") {
      order.push_back(c);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ifconfig e1.6 down", "ifconfig e1.6 down",
                                             "echo -e1.6 > /sys/class/net/bond0/bonding/slaves",
                                             "ifconfig bond0 down", "ifconfig e1.6 down"}));
  EXPECT_EQ(link(t, "e1.6").find("master"), std::string::npos);
}

// With the kernel's own bonding driver the port is enslaved through the bond's "slaves" entry.
TEST(IfBaseEndToEnd, LineTwentyOnTheKernelsBondingDriver) {
  Topology t(spec(true));
  if (!t.ok()) return;
  if (t.run({"ip", "link", "add", "bondprobe", "type", "bond"}).status != 0) {
    GTEST_SKIP() << "this kernel has no bonding driver: line 20's bond runs on the bridge stand-in only";
  }
  t.run({"ip", "link", "del", "bondprobe"});
  ASSERT_NO_FATAL_FAILURE(configure(t, "u8@24=1"));
  ASSERT_NO_FATAL_FAILURE(open_line(t, 20));
  t.send("if_ctrl", "if_ctrl_base_main", base(20, 1));
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IF_COMMON inst=20 ev=3 u8@16=1 str@17=bond0", nullptr, 20000));
  EXPECT_NE(t.run({"cat", "/sys/class/net/bond0/bonding/slaves"}).out.find("e1.6"), std::string::npos);
  EXPECT_TRUE(commands_with(t, "ip link set").empty()) << "the driver's own entry, no stand-in";
}

TEST(IfBaseEndToEnd, OpticalPortAnsweredAtOnceCopperPortAndEth1AccessZeroNot) {
  Topology t(spec());
  if (!t.ok()) return;
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=7 vl=7 pl=17 ev=2 u8@16=1 str@17=opm u8@37=14 be16@38=513");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=7 pl=17 ev=3 u8@16=1 str@17=opm"));
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=7 vl=7 pl=17 ev=2 u8@16=0 u8@37=14 be16@38=513");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=7 pl=17 ev=3 u8@16=1 str@17=opm"));
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=8 vl=8 pl=27 ev=2 u8@16=1 str@17=cu u8@37=8 be16@38=513");
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=9 vl=9 pl=3 ev=2 u8@16=1 str@17=eth1 u8@37=0 be16@38=513");
  ASSERT_TRUE(t.wait_log("no instance could be found for PL:3 Plattform:513 Access:0 Device:8!"));
  EXPECT_NE(t.log().find("no instance could be found for PL:27 Plattform:513 Access:8 Device:8!"), std::string::npos);
  EXPECT_TRUE(if_ctrl.quiet("MSG_CC_IF_COMMON ev=3"));
}

// The USB Ethernet adapter keeps its own address: the kernel's address of usb0 goes to the menu as
// a configured one (kind 2); a release after the adapter was removed runs no command.
TEST(IfBaseEndToEnd, UsbEthernetReportsTheKernelsAddressAndARemovedAdapterGetsNoCommand) {
  testsupport::Spec s = spec(true);
  s.net.veths = {{.name = "usb0", .peer = "usb0peer", .mtu = 1700}};
  Topology t(s);
  if (!t.ok()) return;
  t.run({"ip", "link", "set", "usb0", "address", "02:11:22:33:44:55"});
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  const std::string base = "MSG_CC_IF_COMMON class=1 len=43 inst=6 vl=6 pl=15 ev=2 str@17=usb0 u8@37=21 be16@38=513";
  t.send("if_ctrl", "if_ctrl_base_main", base + " u8@16=1");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=6 pl=15 ev=3 u8@16=1 str@17=usb0 hex@37=021122334455"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_COMMON class=0 inst=15 ev=0 hex@16=021122334455 u8@22=2"));
  const std::string up = link(t, "usb0");
  EXPECT_NE(up.find("mtu 1590"), std::string::npos) << up;
  EXPECT_NE(up.find("link/ether 02:11:22:33:44:55"), std::string::npos) << up;
  const size_t before = commands_with(t, "usb0").size();
  t.send("if_ctrl", "if_ctrl_base_main", base + " u8@16=0 u8@45=1");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=6 pl=15 ev=3 u8@16=1 str@17=usb0"));
  EXPECT_EQ(commands_with(t, "usb0").size(), before);
}

}  // namespace
