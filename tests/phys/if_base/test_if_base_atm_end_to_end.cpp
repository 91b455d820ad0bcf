// The bases of ATM circuits in the real appcore. ADSL over the Linux ATM stack: if_ctrl_base_main
// is asked for the base of virtual line 3 (VPI 8, VCI 35, LLC, bridged) on the xDSL line, the
// br2684ctl stand-in makes the tap "nas3", which comes up for real in the test's network namespace
// (kpeer as if_ctrl, then the whole chain with kpeer as ip_ctrl and vl_ctrl). SHDSL in ATM
// transport: the circuit goes through hal_ctrl to soc4e_shdsl_ctrl (hwstub), the base comes up on
// its answer. The configuration reaches the processes through the chain from the menu.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Topology;

testsupport::Spec spec() {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"if_ctrl"},
          .kpeer_options = {{"if_ctrl", {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"}}},
          .menu = menu,
          .net = {.veths = {{.name = "e1", .peer = "e1peer", .mtu = 1700}}}};
}

// The baseline (device MAC 02:00:00:00:00:01), lines 3 and 4 on the circuit 8/35 with LLC and
// bridged payload, line 3 in the IP profile's VoIP list.
void configure(Topology &t) {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
  t.menu().command("list seq=0x0404");
  t.menu().command("item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1 u8@40=3 u8@41=1");
  for (int vl : {3, 4}) {
    t.menu().command("item VIRTUAL_PROFILE_CONFIGURATION_ID index=" + std::to_string(vl) +
                     " sig=4 u8@0=8 u16@1=35 u8@3=0 u8@4=1");
  }
  t.menu().command("send-list");
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

std::string base(int vl, int up) {
  return "MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) +
         " pl=0 ev=2 u8@16=" + std::to_string(up) + " str@17=atm0 u8@37=0 be16@38=16";
}

std::string link(Topology &t, const std::string &dev) { return t.run({"ip", "-o", "link", "show", dev}).out; }
bool gone(Topology &t, const std::string &dev) { return link(t, dev).find("does not exist") != std::string::npos; }
std::string br2684ctl_log(Topology &t) { return t.run({"cat", t.path("tmp/br2684ctl.log")}).out; }

TEST(IfBaseAtmEndToEnd, Nas3ComesUpSharedByLineFourAndGoesWithTheProgramAtTheLastRelease) {
  Topology t(spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");

  t.send("if_ctrl", "if_ctrl_base_main", base(3, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 vl=3 pl=0 ev=3 u8@16=1 str@17=nas3 hex@37=020000020001", nullptr,
                             20000));
  EXPECT_NE(br2684ctl_log(t).find(" -p 1 -c 3 -e 0 -a 0.8.35\n"), std::string::npos) << br2684ctl_log(t);
  const std::string up = link(t, "nas3");
  EXPECT_NE(up.find("mtu 1590"), std::string::npos) << up;
  EXPECT_NE(up.find("link/ether 02:00:00:02:00:01"), std::string::npos) << up;
  EXPECT_NE(up.find(",UP"), std::string::npos) << up;

  // Line 4 on the same circuit shares the base; line 3's release leaves it.
  t.send("if_ctrl", "if_ctrl_base_main", base(4, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=4 ev=3 u8@16=1 str@17=nas3"));
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 0));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=1 str@17=nas3"));
  EXPECT_FALSE(gone(t, "nas3"));

  // The last release: SIGTERM to br2684ctl, which removes the device; answered after its end.
  t.send("if_ctrl", "if_ctrl_base_main", base(4, 0));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=4 ev=3 u8@16=1 str@17=nas3", nullptr, 20000));
  EXPECT_NE(br2684ctl_log(t).find("end on SIGTERM"), std::string::npos) << br2684ctl_log(t);
  EXPECT_TRUE(gone(t, "nas3"));

  // Up again: a new program for the circuit.
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 1));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=1 str@17=nas3", nullptr, 20000));
  // The program ends by itself: the base is lost.
  t.write("tmp/br2684ctl.end", "");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=4", nullptr, 20000));
  EXPECT_TRUE(gone(t, "nas3"));
  // Its release is answered at once; the device went with the program, so taking it down failed.
  t.send("if_ctrl", "if_ctrl_base_main", base(3, 0));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_IF_COMMON inst=3 ev=3 u8@16=0 str@17=nas3"));

  // Reports naming no line or no program: logged, no signal.
  t.send("if_ctrl_base_main", "if_ctrl_base_main", "MSG_CE_IF_COMMON len=15 ev=0 be32@16=4242 u8@24=60");
  t.send("if_ctrl_base_main", "if_ctrl_base_main", "MSG_CE_IF_COMMON len=15 ev=0 be32@16=0 u8@24=3");
  ASSERT_TRUE(t.wait_log("illegal pid <0> in MSG_CE_IF_COMMON event 0, dropped"));
  EXPECT_NE(t.log().find("illegal VL <60> in MSG_CE_IF_COMMON, dropped"), std::string::npos);
}

// ---- the whole chain: bridge, if_ctrl, if_ctrl_vlan, pl_ctrl and hal_ctrl for real, hwstub as
// xdsl_ctrl (it reports the line up with the access of the open's first mode entry); kpeer plays
// ip_ctrl and vl_ctrl ----

constexpr const char *XDSL_SCRIPT = "prog=xdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 ind 18\n";  // ADSL up

testsupport::Spec chain_spec() {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"ip_ctrl", "vl_ctrl"},
          .kpeer_options = {{"ip_ctrl", {"--pass-config", "ppp_ctrl"}}, {"vl_ctrl", {"--pass-config", "pptp_ctrl"}}},
          .menu = menu,
          .hwstub = XDSL_SCRIPT,
          .net = {.veths = {{.name = "e1", .peer = "e1peer", .mtu = 1700}}}};
}

// The baseline, then access profile 4 selected: ADSL (access 0) on line 0, its mode entry ADSL,
// router mode; line 3 on the circuit 8/35, LLC, bridged, the IP profile's first data line.
void configure_adsl(Topology &t) {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0404", "item ACCESS_PROFILE_CONFIGURATION_ID index=4 sig=0 u8@0=0",
           "item ACCESS_PROFILE_CONFIGURATION_ID index=4 sig=1 u8@0=1 u8@1=1 u8@13=2",
           "item IF_PL_CONFIGURATION_ID index=4 u8@0=0 u8@1=38", "item ACCESS_SELECTED_PROFILE_ID u8@0=4",
           "item IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
           "item VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=4 u8@0=8 u16@1=35 u8@3=0 u8@4=1", "send-list"}) {
    t.menu().command(line);
  }
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

// Line 3's activation through bridge; the menu confirms the opening of the xDSL line.
void activate_line_3(Topology &t) {
  t.send("ip_ctrl", "bridge", "MSG_CC_COMMON class=1 len=1986 svc=3 vl=3 ev=7");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=0 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=0 ev=1");
}

TEST(IfBaseAtmEndToEnd, TheLineReportsNas3UpAndItsLossAsAFailure) {
  Topology t(chain_spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure_adsl(t));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_NO_FATAL_FAILURE(activate_line_3(t));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON vl=3 pl=0 sender=if_ctrl ev=12", nullptr, 20000));
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=3 ev=8 str@1768=nas3 str@1948=nas3", nullptr, 20000));
  EXPECT_NE(br2684ctl_log(t).find(" -p 1 -c 3 -e 0 -a 0.8.35\n"), std::string::npos) << br2684ctl_log(t);
  const std::string up = link(t, "nas3");
  EXPECT_NE(up.find("mtu 1590"), std::string::npos) << up;
  EXPECT_NE(up.find(",UP"), std::string::npos) << up;

  // br2684ctl ends by itself: the base is lost, the line fails with if_ctrl's origin.
  t.write("tmp/br2684ctl.end", "");
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=3 ev=11", nullptr, 20000));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_SYSTEM_ERROR ev=2"));
}

// br2684ctl makes no device: the bring-up fails, the take-down of nothing is logged, and the line
// hears result 0 (never "up"): it fails instead of reporting an interface that is not there.
TEST(IfBaseAtmEndToEnd, ABaseThatCannotComeUpNeverReportsTheLineUp) {
  Topology t(chain_spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure_adsl(t));
  t.write("tmp/br2684ctl.nodev", "");
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_NO_FATAL_FAILURE(activate_line_3(t));
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON vl=3 ev=11", nullptr, 20000));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_SYSTEM_ERROR ev=2"));
  EXPECT_NE(br2684ctl_log(t).find("end on SIGTERM"), std::string::npos) << br2684ctl_log(t);
  EXPECT_EQ(ip.count("MSG_CC_COMMON vl=3 ev=8"), 0u);
}

// ---- SHDSL in ATM transport: pl_ctrl and hal_ctrl for real, hwstub as soc4e_shdsl_ctrl (it
// reports the line up after the open and answers the circuit request); kpeer plays if_ctrl ----

testsupport::Spec shdsl_spec(unsigned mtu) {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"if_ctrl"},
          .kpeer_options = {{"if_ctrl", {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"}}},
          .menu = menu,
          .hwstub = "prog=soc4e_shdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 ind 81\n",
          .net = {.veths = {{.name = "e3", .peer = "e3peer", .mtu = mtu}}}};
}

// The baseline, then access profile 4 selected: SHDSL (access 2) on line 1; line 5 on the circuit
// 8/35 with VC multiplexing.
void configure_shdsl(Topology &t) {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0404", "item ACCESS_PROFILE_CONFIGURATION_ID index=4 sig=0 u8@0=2",
           "item IF_PL_CONFIGURATION_ID index=4 u8@0=1 u8@1=38", "item ACCESS_SELECTED_PROFILE_ID u8@0=4",
           "item VIRTUAL_PROFILE_CONFIGURATION_ID index=5 sig=4 u8@0=8 u16@1=35 u8@3=1 u8@4=1", "send-list"}) {
    t.menu().command(line);
  }
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

// The configuration, line 1 opened for line 5 as if_ctrl does it (hal_ctrl names its base "e3.5"),
// then the base asked for in ATM transport.
void ask_for_shdsl_base(Topology &t) {
  ASSERT_NO_FATAL_FAILURE(configure_shdsl(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  t.send("if_ctrl", "pl_ctrl", "MSG_CC_COMMON class=1 len=1986 pl=1 vl=5 instnr=5 ev=7");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=1 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=1 ev=1");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=5 ev=8 str@1974=e3.5", nullptr, 20000));
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=5 vl=5 pl=1 ev=2 u8@16=1 str@17=e3.5 u8@37=2 be16@38=513 u8@40=0");
}

TEST(IfBaseShdslEndToEnd, TheCircuitGoesToTheProgramAndTheBaseComesUpAfterItsAnswer) {
  Topology t(shdsl_spec(1700));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(ask_for_shdsl_base(t));
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IF_COMMON inst=5 ev=3 u8@16=1 str@17=e3.5", nullptr, 20000));
  // The program got the circuit for line 1: VC multiplexing, VCI 35, VPI 8.
  const std::string hw = t.hw_log();
  const size_t req = hw.find("RX MSG_CE_IF_REQ(178)");
  ASSERT_NE(req, std::string::npos) << hw;
  const std::string line = hw.substr(req, hw.find('\n', req) - req);
  EXPECT_NE(line.find(" pl=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" vl=5 "), std::string::npos) << line;
  EXPECT_NE(line.find("body[6]=0101002308"), std::string::npos) << line;
  const std::string dev = link(t, "e3.5");
  EXPECT_NE(dev.find("mtu 1590"), std::string::npos) << dev;
  EXPECT_NE(dev.find(",UP"), std::string::npos) << dev;
}

// Under e3 at MTU 1500 the base cannot have 1590: the bring-up fails, the take-down works, and
// if_ctrl hears 0, never "up".
TEST(IfBaseShdslEndToEnd, ABaseThatCannotComeUpIsAnsweredZero) {
  Topology t(shdsl_spec(1500));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(ask_for_shdsl_base(t));
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IF_COMMON inst=5 ev=3 u8@16=0 str@17=e3.5", nullptr, 20000));
  EXPECT_EQ(t.peer("if_ctrl").count("MSG_CC_IF_COMMON ev=3 u8@16=1"), 0u);
  std::vector<std::string> downs;
  for (const std::string &c : t.commands()) {
    if (c == "ifconfig e3.5 down") downs.push_back(c);
  }
  EXPECT_FALSE(downs.empty());
  EXPECT_EQ(link(t, "e3.5").find(",UP"), std::string::npos);
  // if_ctrl's release is still answered.
  t.send("if_ctrl", "if_ctrl_base_main",
         "MSG_CC_IF_COMMON class=1 len=43 inst=5 vl=5 pl=1 ev=2 u8@16=0 u8@37=2 be16@38=513");
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IF_COMMON inst=5 ev=3 u8@16=1"));
}

}  // namespace
