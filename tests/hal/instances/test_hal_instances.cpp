// Lines and tests brought up on the board's controllers as the device runs them, in the real
// appcore.
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/hal_checks.h"
#include "kerdosem/source/messages.h"
#include "support/topology.h"

using Received = testsupport::Msg;
using testsupport::Frame;
using testsupport::HwMsg;

namespace {

// Text of a message from a byte offset, up to its zero byte.
std::string text(const Received &m, size_t from, size_t n) {
  std::string s(reinterpret_cast<const char *>(&m.bytes[from]), n);
  return s.substr(0, s.find('\0'));
}

// The index of the first entry from `from` on that matches, or -1.
int find_logged(const std::vector<HwMsg> &log, const std::string &dir, uint16_t type, int event, size_t from = 0) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].rx == (dir == "RX") && log[i].msg.type() == type && (event < 0 || log[i].msg.at(15) == event)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class BoardLines : public ::testing::Test {
 protected:
  // The whole application in network and mount namespaces with a veth named "e1" (tEth0's base
  // interface); the real trace_ctrl, drv_comm and main_ctrl carry the module-power handshake to
  // menusim, which answers it; kpeer plays pl_ctrl and test_ctrl; hwstub is the hardware programs
  // (eth_sw_ctrl, ltq_gphy_ctrl, danube_loop_ctrl), all logging into one file in order.
  void start(const std::string &script = "") {
    testsupport::Spec spec = {.rows = testsupport::kAllRows,
                              .kpeers = {"pl_ctrl", "test_ctrl"},
                              .menu = "auto-answer on\n",
                              .hwstub = script};
    spec.net.veths = {{.name = "e1", .peer = "e1peer"}};
    app = std::make_unique<testsupport::Topology>(spec);
    if (!app->ok()) return;
    // The configuration as pl_ctrl, the last holder before hal_ctrl, passes it on: a board
    // without a plug-in module, then the full configuration, which builds the controllers.
    send("pl_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185"});
    send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
    ASSERT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
  }

  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
    app->send(from, "hal_ctrl", type, words);
  }
  void line_request(uint8_t event) {
    send("pl_ctrl", "MSG_CC_COMMON", {"class=0", "pl=2", "module=3", "len=1986", "ev=" + std::to_string(event)});
  }
  void eth_request(uint8_t event) {
    send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=2", "len=104", "ev=" + std::to_string(event), "hex@16=0A0B0C"});
  }
  void test_request(uint8_t number, uint8_t event) {
    send("test_ctrl", "MSG_CC_COMMON",
         {"class=3", "inst=42", "test=" + std::to_string(number), "len=1986", "ev=" + std::to_string(event)});
  }
  static testsupport::Match test_report(uint8_t event, uint8_t number) {
    return [=](const Received &r) { return r.type() == MSG_CC_COMMON && r.at(15) == event && r.at(7) == number; };
  }

  // What the menu received of a message type, in order.
  std::vector<Frame> menu(const std::string &name) const {
    std::vector<Frame> out;
    for (const Frame &f : app->menu().frames()) {
      if (f.dir == "RX" && f.name == name) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> hw_lines(const std::string &prefix) const { return haltest::lines_with(app->hw_log(), prefix); }
  testsupport::Peer &pl() { return app->peer("pl_ctrl"); }
  testsupport::Peer &test() { return app->peer("test_ctrl"); }

  std::unique_ptr<testsupport::Topology> app;
};

constexpr const char *ARGV_SWITCH = "ARGV eth_sw_ctrl --pltypeid=2 --procid=56";
constexpr const char *ARGV_PORT = "ARGV ltq_gphy_ctrl --virtualdev=7 --optionpcb=0 --pltypeid=2 --procid=27";

// Line eth0 (tEthSw, then tEth0): the module-power handshake with the menu, the two programs started
// strictly one after the other, the activation with tEth0's queue and VLAN interface; an open that
// sets up the switch first; a close; the release that ends both programs in reverse order.
TEST_F(BoardLines, EthernetLineUpOpenCloseAndDown) {
  ASSERT_NO_FATAL_FAILURE(start());
  line_request(7);
  Received r;
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 8), &r));
  haltest::expect_activated(r, 0, 2, 3, IPC_ETH_EXT_0, "e1.6");
  EXPECT_NE(if_nametoindex("e1.6"), 0u) << "the VLAN device exists";

  // The power request reached the menu: no controller of the list needs the module's power.
  const std::vector<Frame> power = menu("MSG_MC_XMD_POWER_REQ");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].body, (std::vector<uint8_t>{0, 1, IPC_HAL_CTRL, 0, 2}));
  // The port's program was started only after the switch's program had reported itself ready.
  std::vector<HwMsg> log = app->hw_messages();
  const std::vector<std::string> argv = hw_lines("ARGV");
  ASSERT_EQ(argv, (std::vector<std::string>{ARGV_SWITCH, ARGV_PORT}));
  const std::string hw = app->hw_log();
  const auto switch_ready = hw.find("TX MSG_CE_HAL_COMMON(197)");
  ASSERT_NE(switch_ready, std::string::npos);
  EXPECT_LT(switch_ready, hw.find(ARGV_PORT));

  // Open: the switch connects the port first (list 0 of tEth0: event 8 to the switch).
  eth_request(0);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CE_PL_ETH_IND, -1), &r));
  EXPECT_EQ(r.at(15), 0) << "port ready comes first";
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CE_PL_ETH_IND, -1), &r));
  EXPECT_EQ(r.at(15), 1);
  EXPECT_EQ(r.at(16), 3) << "then link up";
  log = app->hw_messages();
  const int connect = find_logged(log, "RX", MSG_CE_HW_COMMON, 8);
  ASSERT_GE(connect, 0);
  const Received &c = log[connect].msg;
  EXPECT_EQ(c.be32(16), IPC_ETH_EXT_0);
  EXPECT_EQ(c.be32(20), IPC_ETH_SW_CTRL);
  EXPECT_EQ(c.at(27), 2);
  EXPECT_EQ(text(c, 28, 20), "2");
  EXPECT_EQ(c.at(48), 0);
  EXPECT_EQ(text(c, 54, 4), "cpu");
  EXPECT_EQ(c.at(74), 1);
  EXPECT_EQ(c.be32(75), 3u);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 79, c.bytes.begin() + 83), (std::vector<uint8_t>{1, 0, 6, 0}));
  const int answered = find_logged(log, "TX", MSG_CE_HW_COMMON, 9, connect);
  const int open = find_logged(log, "RX", MSG_CE_PL_ETH_REQ, 0);
  ASSERT_GE(answered, 0);
  EXPECT_GT(open, answered) << "the port gets the open only after the switch answered";
  EXPECT_EQ(log[open].msg.at(16), 0x0A);  // pl_ctrl's settings reach the program
  EXPECT_EQ(log[open].msg.at(18), 0x0C);

  // Close: the request goes to the program at once (list 2 is empty), the switch disconnects the
  // port after the program's answer (list 3), then pl_ctrl hears the answer.
  eth_request(1);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CE_PL_ETH_IND, 2), &r));
  log = app->hw_messages();
  const int closed = find_logged(log, "TX", MSG_CE_PL_ETH_IND, 2);
  const int disconnect = find_logged(log, "RX", MSG_CE_HW_COMMON, 10);
  ASSERT_GE(closed, 0);
  EXPECT_GT(disconnect, closed);
  EXPECT_EQ(log[disconnect].msg.at(27), 2);
  EXPECT_EQ(text(log[disconnect].msg, 28, 20), "2");
  EXPECT_EQ(text(log[disconnect].msg, 54, 4), "cpu");
  EXPECT_EQ(log[disconnect].msg.at(74), 1);

  // Release: the port's program is asked to end first, then the switch's; then the power goes off.
  line_request(9);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 10), &r));
  EXPECT_EQ(r.at(12), 3);
  log = app->hw_messages();
  const int end_port = find_logged(log, "RX", MSG_CE_PL_ETH_REQ, 2);
  const int end_switch = find_logged(log, "RX", MSG_CE_HAL_COMMON, 3);
  ASSERT_GE(end_port, 0);
  ASSERT_GE(end_switch, 0);
  EXPECT_LT(end_port, end_switch);
  EXPECT_EQ(log[end_switch].msg.be32(16), IPC_HAL_CTRL);
  EXPECT_EQ(hw_lines("EXIT"), (std::vector<std::string>{"EXIT 0", "EXIT 0"}));
  const std::vector<Frame> off = menu("MSG_MC_XMD_POWER_REQ");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[1].b(1), 0);
  EXPECT_EQ(app->commands(), (std::vector<std::string>{"eth_sw_ctrl --pltypeid=2 --procid=56",
                                                       "ltq_gphy_ctrl --virtualdev=7 --optionpcb=0 --pltypeid=2 --procid=27",
                                                       "vconfig add e1 6", "vconfig set_egress_map e1.6 0 0"}))
      << "the controllers' programs, the VLAN device, and no flow-control commands for a port that does not ask "
         "for them";
}

// Two Ethernet-loop tests share tEthCpuLoop: one program; it ends with the last of them; started
// again by the other instance it gets the same arguments; the data-path request is answered at once.
TEST_F(BoardLines, TestsShareTheCpuLoopController) {
  ASSERT_NO_FATAL_FAILURE(start());
  test_request(0, 7);
  test_request(1, 7);
  Received r;
  std::vector<uint8_t> activated;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(test().expect(haltest::is(MSG_CC_COMMON, 8), &r));
    activated.push_back(r.at(7));
    haltest::expect_activated(r, 3, r.at(7), 0, IPC_ETH_LOOP, "if_no_name");
  }
  std::sort(activated.begin(), activated.end());
  EXPECT_EQ(activated, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(hw_lines("ARGV"), std::vector<std::string>{"ARGV danube_loop_ctrl --procid=54"});

  // The data path: slot 0 for the lines below eth1, else slot 1; the VLAN of line 0 (none here, so
  // the SHDSL line's, 5) when the request names no line.
  struct DataPath {
    uint32_t line;
    uint32_t slot;
    uint16_t vlan;
  };
  for (const DataPath d : {DataPath{0, 0, 5}, DataPath{6, 1, 0}}) {
    send("test_ctrl", "MSG_CC_TEST_COMMON",
         {"class=3", "test=0", "len=39", "ev=1", "be32@16=1", "str@20=eth0", "be32@40=" + std::to_string(d.line)});
    ASSERT_TRUE(test().expect(haltest::is(MSG_CC_TEST_COMMON, 2), &r));
    EXPECT_EQ(r.at(7), 0);
    EXPECT_EQ(r.be32(44), d.slot);
    EXPECT_EQ(r.be32(48), IPC_ETH_LOOP);
    EXPECT_EQ(r.be16(52), d.vlan);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[20])), "eth0");
  }
  send("test_ctrl", "MSG_CC_TEST_COMMON", {"class=3", "test=0", "len=39", "ev=2"});
  EXPECT_TRUE(app->wait_log("unknown MSG_CC_TEST_COMMON event <2>"));

  test_request(0, 9);
  ASSERT_TRUE(test().expect(test_report(10, 0), &r));
  EXPECT_TRUE(hw_lines("EXIT").empty()) << "test 1 still uses the program";
  test_request(1, 9);
  ASSERT_TRUE(test().expect(test_report(10, 1), &r));
  EXPECT_EQ(hw_lines("EXIT"), std::vector<std::string>{"EXIT 0"});

  // Started again by test 1 (test 0 started it the first time): the same command line.
  test_request(1, 7);
  ASSERT_TRUE(test().expect(test_report(8, 1), &r));
  EXPECT_EQ(hw_lines("ARGV"),
            (std::vector<std::string>{"ARGV danube_loop_ctrl --procid=54", "ARGV danube_loop_ctrl --procid=54"}));
  test_request(1, 9);
  ASSERT_TRUE(test().expect(test_report(10, 1), &r));
}

// The port's program ends while the line is up: with status 256 the menu gets the system error of
// origin 72; the line stays activated with the controller stopped. After a release and a new
// activation the program has the same command line; ending with status 0 is only logged.
TEST_F(BoardLines, PortProgramEndingWhileTheLineIsUp) {
  ASSERT_NO_FATAL_FAILURE(start("prog=ltq_gphy_ctrl on=MSG_CE_CMD/1 exit 1\nprog=ltq_gphy_ctrl on=MSG_CE_CMD/0 exit 0\n"));
  line_request(7);
  Received r;
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 8), &r));
  // A menu command for the line goes to the port's program.
  send("pl_ctrl", "MSG_CE_CMD", {"class=0", "pl=2", "len=27", "ev=1"});
  ASSERT_TRUE(app->wait_log("returned<0x100->1>"));
  Frame error;
  ASSERT_TRUE(app->menu().take_rx("MSG_MC_SYSTEM_ERROR", &error));
  EXPECT_EQ(error.b(0), 72);
  EXPECT_EQ(error.b(1), 1);
  const std::string error_text(reinterpret_cast<const char *>(&error.body[2]));
  EXPECT_EQ(error_text.rfind("ZER350_K710M - HAL: process<ltq_gphy_ctrl> pid<", 0), 0u) << error_text;
  EXPECT_NE(error_text.find("> returned<256>"), std::string::npos);
  EXPECT_NE(app->log().find("system error<72/EO_HAL_EXT_PROC_EXCEPTION>"), std::string::npos);

  line_request(7);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 8), &r)) << "still activated";
  EXPECT_EQ(r.be32(1970), IPC_ETH_EXT_0);
  line_request(9);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 10), &r));

  line_request(7);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 8), &r));
  EXPECT_EQ(hw_lines("ARGV"), (std::vector<std::string>{ARGV_SWITCH, ARGV_PORT, ARGV_SWITCH, ARGV_PORT}));
  send("pl_ctrl", "MSG_CE_CMD", {"class=0", "pl=2", "len=27", "ev=0"});
  ASSERT_TRUE(app->wait_log("worker crashed but returned 0, consider to exit with != 0 on errors"));
  line_request(9);
  ASSERT_TRUE(pl().expect(haltest::is(MSG_CC_COMMON, 10), &r));
  EXPECT_EQ(menu("MSG_MC_SYSTEM_ERROR").size(), 1u);
}

}  // namespace
