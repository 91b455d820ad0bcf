// pl_ctrl in the real appcore: a virtual line's request for eth0 goes through the menu's
// confirmation, hal_ctrl and the port's control program (hwstub as ltq_gphy_ctrl and eth_sw_ctrl,
// over the veth "e1" whose VLAN name hal_ctrl gives the line) and comes back as the line's
// reports. kpeer plays if_ctrl, the link of the configuration chain above pl_ctrl; menusim is the
// menu with the baseline configuration (profile 3: Ethernet, router mode, line eth0).
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Msg;
using testsupport::Topology;

// The port's control program does on a test's command (MSG_CE_CMD event N to its queue): 1 the
// link goes down, 2 the device is removed, 3 the link comes up again, 4 the port reports itself
// ready and its link up a moment later, as it does after an open.
constexpr const char *PORT_SCRIPT =
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/1 ind 1 u8@16=2\n"
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/2 ind 3 u8@16=0\n"
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/3 ind 1 u8@16=3\n"
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/4 ind 0\n"
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/4 delay 100\n"
    "prog=ltq_gphy_ctrl on=MSG_CE_CMD/4 ind 1 u8@16=3\n";
// ... and, where a test holds the port's ready report, it does not answer its first open itself.
constexpr const char *SILENT_FIRST_OPEN = "prog=ltq_gphy_ctrl times=1 on=MSG_CE_PL_ETH_REQ/0 drop\n";

testsupport::Spec spec(const std::string &hwstub) {
  std::string menu = testsupport::kHandshake;
  menu += "auto-answer on\n";
  return {.rows = testsupport::kAllRows,
          .kpeers = {"if_ctrl"},
          .kpeer_options = {{"if_ctrl", {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"}}},
          .menu = menu,
          .hwstub = hwstub,
          .net = {.veths = {{.name = "e1", .peer = "e1peer", .mtu = 1700}}}};
}

// The menu's baseline configuration; every expectation in it must hold.
void configure(Topology &t) {
  ASSERT_TRUE(t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt"));
}

std::string request(int vl, int event, const std::string &more = "") {
  return "MSG_CC_COMMON class=1 len=1986 pl=2 vl=" + std::to_string(vl) + " instnr=" + std::to_string(vl) +
         " ev=" + std::to_string(event) + " " + more;
}

// The menu's MSG_MC_IND state reports of line 2 so far.
std::vector<int> mc_ind(Topology &t) {
  t.pump(0);
  std::vector<int> codes;
  for (const testsupport::Frame &f : t.menu().frames()) {
    if (f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == 2) codes.push_back(f.b(0));
  }
  return codes;
}

// The requests the port's program received: "event" each, with the body of the last open.
std::vector<int> port_requests(Topology &t, Msg *open = nullptr) {
  std::vector<int> events;
  for (const testsupport::HwMsg &h : t.hw_messages()) {
    const Msg &m = h.msg;
    // pl_ctrl's requests (class 0); hal_ctrl's terminate on the controller's stop is no request of it.
    if (!h.rx || h.program != "ltq_gphy_ctrl" || m.name() != "MSG_CE_PL_ETH_REQ" || m.cls() != 0) continue;
    events.push_back(m.event());
    if (m.event() == 0 && open != nullptr) *open = m;
  }
  return events;
}

// The port's program does what PORT_SCRIPT gives it for the command.
void port_command(Topology &t, int command) {
  // The port's program of an earlier opening (and its queue) may be gone: the test process writes
  // into the queue as it is now.
  close_snd_msg_queue(IPC_ETH_EXT_0);
  t.send("hal_ctrl", "eth_ext_0", "MSG_CE_CMD class=0 pl=2 len=27 ev=" + std::to_string(command));
}

// VL vl asks for eth0 and the menu confirms the request.
void ask_and_confirm(Topology &t, int vl) {
  t.send("if_ctrl", "pl_ctrl", request(vl, 7));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=1"));
}

TEST(PlEndToEnd, Eth0ComesUpForTwoUsersAndClosesWithTheLast) {
  Topology t(spec(PORT_SCRIPT));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  if_ctrl.take_all();

  ASSERT_NO_FATAL_FAILURE(ask_and_confirm(t, 3));
  std::vector<Msg> up;
  ASSERT_TRUE(if_ctrl.expect_in_order(
      {"MSG_CC_COMMON class=1 pl=2 instnr=3 sender=pl_ctrl ev=13 hex@16=030201",
       "MSG_CC_COMMON class=1 pl=2 instnr=3 ev=8 u8@1968=2 u8@1969=2 be32@1970=27 str@1974=e1.6",
       "MSG_CC_COMMON_INFO class=0 inst=2 pl=2 instnr=3 ev=0 hex@16=03000003E8 hex@21=03000003E8"},
      &up));
  Msg open;
  ASSERT_EQ(port_requests(t, &open), std::vector<int>{0});
  EXPECT_EQ(open.body[31 - 15], 1) << "auto-negotiation";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&open.body[34 - 15])), "morva");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=2"));

  // The link comes up again: the menu hears of it once.
  port_command(t, 3);
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_ETH_IND class=0 inst=2 ev=1 u8@16=3"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_ETH_IND class=0 inst=2 ev=1 u8@16=3"));
  EXPECT_EQ(mc_ind(t), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(if_ctrl.quiet("MSG_CC_COMMON ev=8"));

  // pl_ctrl holds the same configuration as main_ctrl.
  std::map<std::string, std::string> digest;
  const std::regex re("CF configuration digest of (main_ctrl|pl_ctrl): ([0-9a-f]{16})");
  const std::string log = t.log();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    digest[(*it)[1]] = (*it)[2];
  }
  ASSERT_EQ(digest.size(), 2u) << log;
  EXPECT_EQ(digest["pl_ctrl"], digest["main_ctrl"]);

  // A second user is answered at once; the first one's deactivation too.
  t.send("if_ctrl", "pl_ctrl", request(4, 7));
  ASSERT_TRUE(if_ctrl.expect_in_order({"MSG_CC_COMMON instnr=4 ev=13", "MSG_CC_COMMON instnr=4 ev=8 str@1974=e1.6",
                                       "MSG_CC_COMMON_INFO instnr=4 ev=0 hex@16=03000003E8"}));
  t.send("if_ctrl", "pl_ctrl", request(3, 9, "u8@16=1"));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=3 ev=10"));
  EXPECT_EQ(port_requests(t), std::vector<int>{0}) << "the line stays open";

  // The last user's deactivation closes the port and releases the line.
  t.send("if_ctrl", "pl_ctrl", request(4, 9, "u8@16=1"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=4"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=5 u8@17=1"));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=4 ev=10"));
  EXPECT_EQ(port_requests(t), (std::vector<int>{0, 1}));
  EXPECT_EQ(mc_ind(t), (std::vector<int>{0, 1, 2, 4, 5}));
}

TEST(PlEndToEnd, ADeactivationWhileThePortOpensIsReplayedAfterItsReadyAndARemovalFailsTheLine) {
  Topology t(spec(std::string(SILENT_FIRST_OPEN) + PORT_SCRIPT));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  if_ctrl.take_all();

  ASSERT_NO_FATAL_FAILURE(ask_and_confirm(t, 3));
  ASSERT_TRUE(t.wait_until([&] { return port_requests(t) == std::vector<int>{0}; })) << t.hw_log();
  // The port does not answer the open yet; the deactivation waits for its ready report.
  t.send("if_ctrl", "pl_ctrl", request(3, 9, "u8@16=1"));
  port_command(t, 4);
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=4"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=5 u8@17=1"));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=3 ev=10"));
  EXPECT_EQ(if_ctrl.count("MSG_CC_COMMON ev=8"), 0u) << "the line never reported itself up";
  EXPECT_EQ(if_ctrl.count("MSG_CC_COMMON ev=13"), 0u);
  EXPECT_EQ(port_requests(t), (std::vector<int>{0, 1}));

  // The line again (the port's new program keeps silent on its first open too), and its device is
  // removed: the failure says so.
  ASSERT_NO_FATAL_FAILURE(ask_and_confirm(t, 5));
  ASSERT_TRUE(t.wait_until([&] { return port_requests(t) == std::vector<int>{0, 1, 0}; })) << t.hw_log();
  port_command(t, 4);
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=5 ev=8"));
  port_command(t, 2);
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=5 ev=11 u8@20=0 u8@21=1"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=3"));
}

TEST(PlEndToEnd, TimerExpiryLinkLossAndBadInput) {
  Topology t(spec(PORT_SCRIPT));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure(t));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  if_ctrl.take_all();

  // Bad requests are logged once each and dropped.
  t.send("if_ctrl", "pl_ctrl", request(60, 7));
  t.send("if_ctrl", "pl_ctrl", "MSG_CC_COMMON class=1 len=1986 pl=45 instnr=3 ev=7");
  t.send("if_ctrl", "pl_ctrl", "MSG_CC_COMMON class=9 len=1986 pl=2 instnr=3 ev=7");
  ASSERT_TRUE(t.wait_log("unknown bMsgTypeID<9>, dropped"));
  EXPECT_NE(t.log().find("illegal VL number <60> in event <7>, dropped"), std::string::npos);
  EXPECT_NE(t.log().find("illegal ePhysicLineId<45>, msg<144> dropped"), std::string::npos);

  // A request waits for the menu; a timer of 1 s set meanwhile runs out and is reported.
  t.send("if_ctrl", "pl_ctrl", request(3, 7));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=0"));
  t.send("eth_ext_0", "hal_ctrl", "MSG_CE_OPCB_UPDATE_IND class=0 pl=2 len=5 ev=0 be32@16=1");
  testsupport::Frame err;
  ASSERT_TRUE(t.menu().take_rx("MSG_MC_SYSTEM_ERROR", &err));
  EXPECT_EQ(err.inst, 2u);
  EXPECT_EQ(err.b(0), 66);
  EXPECT_EQ(err.b(1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&err.body[2])),
            "ZER350_K710M - PL: TimerId<102><PL_TIMER_IFACE_OPEN> expired");

  t.menu().command("send MSG_MC_CONF class=0 inst=2 ev=1");
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=3 ev=8"));
  // The link goes down: the user hears of it, and so does a new one at once.
  port_command(t, 1);
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=3 ev=11 u8@20=0 u8@21=0"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=2 ev=3"));
  t.send("if_ctrl", "pl_ctrl", request(4, 7));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON instnr=4 ev=11"));
  EXPECT_EQ(if_ctrl.count("MSG_CC_COMMON ev=8"), 1u);
}

// ---- the xDSL line (hwstub as xdsl_ctrl: it reports the port ready and the access of the first
// entry of the open as the access running) ----

// The port's program reports its line up after the open, the line mode again on command 1, and
// the line data (band 5) and the rates on command 2.
constexpr const char *XDSL_SCRIPT =
    "prog=xdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 ind 38\n"
    "prog=xdsl_ctrl on=MSG_CE_CMD/1 ind 3 u8@17=8 be16@18=16\n"
    "prog=xdsl_ctrl on=MSG_CE_CMD/2 ind 39 hex@17=0005000000\n"
    "prog=xdsl_ctrl on=MSG_CE_CMD/2 ind 34 le32@71=40000000 le32@149=8000000\n";

void xdsl_command(Topology &t, int command) {
  close_snd_msg_queue(IPC_XDSL_CTRL);
  t.send("hal_ctrl", "xdsl_ctrl", "MSG_CE_CMD class=0 pl=0 len=27 ev=" + std::to_string(command));
}

// The baseline, then access profile 4 selected: bAccess access on line 0 with the mode entry
// {VDSL, switch 1} on chipset 0.
void configure_xdsl(Topology &t, int access) {
  ASSERT_NO_FATAL_FAILURE(configure(t));
  for (const std::string &line : std::vector<std::string>
       {"list seq=0x0404", "item ACCESS_PROFILE_CONFIGURATION_ID index=4 sig=0 u8@0=" + std::to_string(access),
        "item ACCESS_PROFILE_CONFIGURATION_ID index=4 sig=1 u8@0=0 u8@1=1 u8@13=2",
        "item IF_PL_CONFIGURATION_ID index=4 u8@0=0 u8@1=38", "item ACCESS_SELECTED_PROFILE_ID u8@0=4", "send-list"}) {
    t.menu().command(line);
  }
  ASSERT_TRUE(t.menu().check("expect-list-ack timeout=10000"));
}

void ask_for_xdsl(Topology &t) {
  t.send("if_ctrl", "pl_ctrl",
         "MSG_CC_COMMON class=1 len=1986 pl=0 vl=3 instnr=3 ev=7");
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=0 ev=0"));
  t.menu().command("send MSG_MC_CONF class=0 inst=0 ev=1");
}

TEST(PlEndToEnd, XdslLineModeSelectsTheVdslHandler) {
  Topology t(spec(XDSL_SCRIPT));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure_xdsl(t, 1));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  if_ctrl.take_all();

  ASSERT_NO_FATAL_FAILURE(ask_for_xdsl(t));
  ASSERT_TRUE(if_ctrl.expect_in_order({"MSG_CC_COMMON class=1 pl=0 instnr=3 ev=13 hex@16=010010",
                                       "MSG_CC_COMMON class=1 pl=0 instnr=3 ev=8"}));
  // The menu gets the line-mode report with the platform in its own order.
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_XDSL_IND class=0 inst=0 ev=3 hex@17=011000"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=0 inst=0 ev=2"));

  // Line data, then rates: the verdict of the rates reaches the menu before their copy, the rates
  // reach if_ctrl.
  xdsl_command(t, 2);
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON_INFO pl=0 instnr=3 ev=0 hex@16=0200009C40 hex@21=0200001F40"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_XDSL_IND class=0 inst=0 ev=34"));
  std::vector<int> types;
  for (const testsupport::Frame &f : t.menu().frames()) {
    if (f.dir == "RX" && f.name == "MSG_MC_PL_XDSL_IND") types.push_back(f.b(0));
  }
  EXPECT_EQ(types, (std::vector<int>{8, 3, 38, 39, 35, 34}));
}

// With copper-test access a second line-mode report registers the line once more, which trace_ctrl
// refuses; the line goes on.
TEST(PlEndToEnd, XdslCopperTestsRegisterTheLineTwice) {
  Topology t(spec(XDSL_SCRIPT));
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(configure_xdsl(t, 8));
  testsupport::Peer &if_ctrl = t.peer("if_ctrl");
  if_ctrl.take_all();

  ASSERT_NO_FATAL_FAILURE(ask_for_xdsl(t));
  ASSERT_TRUE(if_ctrl.expect("MSG_CC_COMMON class=1 pl=0 instnr=3 ev=13 hex@16=080010"));
  EXPECT_EQ(t.log().find("already registered"), std::string::npos);
  xdsl_command(t, 1);
  ASSERT_TRUE(t.wait_log("plid <0> already registered - ignored"));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_PL_XDSL_IND class=0 inst=0 ev=3 hex@17=081000"));
}

}  // namespace
