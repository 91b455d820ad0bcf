// Lines and tests brought up on the board's controllers as the device runs them: the real appcore in
// a sandbox root, in private network and mount namespaces with a veth named "e1" (tEth0's base
// interface); the real trace_ctrl, drv_comm and main_ctrl carry the module-power handshake to
// menusim, which answers it; kpeer plays pl_ctrl and test_ctrl; hwstub is the hardware programs
// (eth_sw_ctrl, ltq_gphy_ctrl, danube_loop_ctrl), all logging into one file in order.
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

#include "hal/instances/hal_here.h"
#include "kerdosem/source/messages.h"
#include "kerdosem_runtime/appcore_run.h"
#include "main_ctrl/menu_side_harness.h"
#include "main_ctrl_event/module_child.h"
#include "support/sandbox.h"

using menuside::Peer;
using menuside::Received;
using runtimetest::AppcoreRun;
using testsupport::Program;
using testsupport::TempRoot;

namespace {

// One line of a log in kpeer's form ("RX NAME(id) len=.. class=.. ... body[N]=hex"), as message bytes.
struct Logged {
  std::string dir;  // "RX" or "TX" (hwstub), "RX" (menusim: from the system)
  uint16_t type = 0;
  std::vector<uint8_t> bytes;  // header from the printed fields, then the body
  uint8_t at(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
  std::string text(size_t from, size_t n) const {
    std::string s(reinterpret_cast<const char *>(&bytes[from]), n);
    return s.substr(0, s.find('\0'));
  }
};

std::vector<Logged> parse_log(const std::string &log) {
  std::vector<Logged> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto rx = line.find("RX ");
    const auto tx = line.rfind("TX ", 0);
    if (tx != 0 && rx == std::string::npos) continue;
    Logged l;
    l.dir = tx == 0 ? "TX" : "RX";
    const size_t name_at = tx == 0 ? 3 : rx + 3;
    menutest::RxMessage m;
    if (!menutest::parse_rx("RX " + line.substr(name_at), &m)) continue;
    l.type = static_cast<uint16_t>(m.type);
    l.bytes = m.header;
    l.bytes.insert(l.bytes.end(), m.body.begin(), m.body.end());
    out.push_back(l);
  }
  return out;
}

// The index of the first entry from `from` on that matches, or -1.
int find_logged(const std::vector<Logged> &log, const std::string &dir, uint16_t type, int event, size_t from = 0) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].dir == dir && log[i].type == type && (event < 0 || log[i].at(15) == event)) return static_cast<int>(i);
  }
  return -1;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) { return menuside::wait_until(cond, timeout_ms); }

class BoardLines : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = haltest::enter_with_veth("e1");
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    app.reset();
    for (const char *v : {"APPCORE_OUTSIDE_ROWS", "HWSTUB_LOG", "HWSTUB_SCRIPT", "APPCORE_COMMAND_LOG"}) unsetenv(v);
  }

  void start(const std::string &script = "") {
    setenv("APPCORE_OUTSIDE_ROWS", "pl_ctrl,test_ctrl", 1);
    setenv("HWSTUB_LOG", (root / "hw.log").c_str(), 1);
    setenv("APPCORE_COMMAND_LOG", (root / "commands.log").c_str(), 1);
    if (!script.empty()) {
      std::ofstream(root / "hw.script") << script;
      setenv("HWSTUB_SCRIPT", (root / "hw.script").c_str(), 1);
    }
    pl = std::make_unique<Peer>("pl_ctrl", root / "pl.raw");
    test = std::make_unique<Peer>("test_ctrl", root / "test.raw");
    app = std::make_unique<AppcoreRun>(root.path(), std::vector<std::string>{"________________________"},
                                       "auto-answer on\nconnect timeout=60000\nserve\n");
    ASSERT_TRUE(app->wait_started()) << app->err();
    // The configuration as pl_ctrl, the last holder before hal_ctrl, passes it on: a board
    // without a plug-in module, then the full configuration, which builds the controllers.
    send("pl_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185"});
    send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
    ASSERT_TRUE(wait_until([&] { return !menu("MSG_MC_FULL_CONFIGURATION_SET").empty(); }, 10000))
        << testsupport::read_file(root / "menusim.log");
  }

  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
    std::vector<std::string> argv = {runtimetest::kpeer_path(), "--as", from, "--no-queue", "send", "hal_ctrl", type};
    argv.insert(argv.end(), words.begin(), words.end());
    Program p(argv);
    ASSERT_EQ(p.wait_exit(5000), 0) << type;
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
  static std::function<bool(const Received &)> msg(uint16_t type, int event) {
    return [=](const Received &r) { return r.type() == type && (event < 0 || r.at(15) == event); };
  }
  static std::function<bool(const Received &)> test_report(uint8_t event, uint8_t number) {
    return [=](const Received &r) { return r.type() == MSG_CC_COMMON && r.at(15) == event && r.at(7) == number; };
  }

  // What the menu received of a message type, in order.
  std::vector<Logged> menu(const std::string &name) const {
    std::vector<Logged> out;
    for (const Logged &l : parse_log(testsupport::read_file(root / "menusim.log"))) {
      if (l.dir == "RX" && msg_name(l.type) != nullptr && name == msg_name(l.type)) out.push_back(l);
    }
    return out;
  }
  std::vector<Logged> hw() const { return parse_log(testsupport::read_file(root / "hw.log")); }
  std::vector<std::string> hw_lines(const std::string &prefix) const {
    return haltest::lines_with(testsupport::read_file(root / "hw.log"), prefix);
  }

  TempRoot root;
  std::unique_ptr<Peer> pl, test;
  std::unique_ptr<AppcoreRun> app;
};

constexpr const char *ARGV_SWITCH = "ARGV eth_sw_ctrl --pltypeid=2 --procid=56";
constexpr const char *ARGV_PORT = "ARGV ltq_gphy_ctrl --virtualdev=7 --optionpcb=0 --pltypeid=2 --procid=27";

// Line eth0 (tEthSw, then tEth0): the module-power handshake with the menu, the two programs started
// strictly one after the other, the activation with tEth0's queue and VLAN interface; an open that
// sets up the switch first; a close; the release that ends both programs in reverse order.
TEST_F(BoardLines, EthernetLineUpOpenCloseAndDown) {
  start();
  line_request(7);
  Received r;
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 8), &r, 10000)) << app->err();
  haltest::expect_activated(r, 0, 2, 3, IPC_ETH_EXT_0, "e1.6");
  EXPECT_NE(if_nametoindex("e1.6"), 0u) << "the VLAN device exists";

  // The power request reached the menu: no controller of the list needs the module's power.
  const std::vector<Logged> power = menu("MSG_MC_XMD_POWER_REQ");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(power[0].bytes.begin() + 15, power[0].bytes.end()),
            (std::vector<uint8_t>{0, 1, IPC_HAL_CTRL, 0, 2}));
  // The port's program was started only after the switch's program had reported itself ready.
  std::vector<Logged> log = hw();
  const std::vector<std::string> argv = hw_lines("ARGV");
  ASSERT_EQ(argv, (std::vector<std::string>{ARGV_SWITCH, ARGV_PORT}));
  const std::string text = testsupport::read_file(root / "hw.log");
  const auto switch_ready = text.find("TX MSG_CE_HAL_COMMON(197)");
  ASSERT_NE(switch_ready, std::string::npos);
  EXPECT_LT(switch_ready, text.find(ARGV_PORT));

  // Open: the switch connects the port first (list 0 of tEth0: event 8 to the switch).
  eth_request(0);
  ASSERT_TRUE(pl->wait(msg(MSG_CE_PL_ETH_IND, -1), &r)) << app->err();
  EXPECT_EQ(r.at(15), 0) << "port ready comes first";
  ASSERT_TRUE(pl->wait(msg(MSG_CE_PL_ETH_IND, -1), &r));
  EXPECT_EQ(r.at(15), 1);
  EXPECT_EQ(r.at(16), 3) << "then link up";
  log = hw();
  const int connect = find_logged(log, "RX", MSG_CE_HW_COMMON, 8);
  ASSERT_GE(connect, 0);
  const Logged &c = log[connect];
  EXPECT_EQ(get_be32(&c.bytes[16]), IPC_ETH_EXT_0);
  EXPECT_EQ(get_be32(&c.bytes[20]), IPC_ETH_SW_CTRL);
  EXPECT_EQ(c.at(27), 2);
  EXPECT_EQ(c.text(28, 20), "2");
  EXPECT_EQ(c.at(48), 0);
  EXPECT_EQ(c.text(54, 4), "cpu");
  EXPECT_EQ(c.at(74), 1);
  EXPECT_EQ(get_be32(&c.bytes[75]), 3u);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 79, c.bytes.begin() + 83), (std::vector<uint8_t>{1, 0, 6, 0}));
  const int answered = find_logged(log, "TX", MSG_CE_HW_COMMON, 9, connect);
  const int open = find_logged(log, "RX", MSG_CE_PL_ETH_REQ, 0);
  ASSERT_GE(answered, 0);
  EXPECT_GT(open, answered) << "the port gets the open only after the switch answered";
  EXPECT_EQ(log[open].at(16), 0x0A);  // pl_ctrl's settings reach the program
  EXPECT_EQ(log[open].at(18), 0x0C);

  // Close: the request goes to the program at once (list 2 is empty), the switch disconnects the
  // port after the program's answer (list 3), then pl_ctrl hears the answer.
  eth_request(1);
  ASSERT_TRUE(pl->wait(msg(MSG_CE_PL_ETH_IND, 2), &r)) << app->err();
  log = hw();
  const int closed = find_logged(log, "TX", MSG_CE_PL_ETH_IND, 2);
  const int disconnect = find_logged(log, "RX", MSG_CE_HW_COMMON, 10);
  ASSERT_GE(closed, 0);
  EXPECT_GT(disconnect, closed);
  EXPECT_EQ(log[disconnect].at(27), 2);
  EXPECT_EQ(log[disconnect].text(28, 20), "2");
  EXPECT_EQ(log[disconnect].text(54, 4), "cpu");
  EXPECT_EQ(log[disconnect].at(74), 1);

  // Release: the port's program is asked to end first, then the switch's; then the power goes off.
  line_request(9);
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 10), &r, 10000)) << app->err();
  EXPECT_EQ(r.at(12), 3);
  log = hw();
  const int end_port = find_logged(log, "RX", MSG_CE_PL_ETH_REQ, 2);
  const int end_switch = find_logged(log, "RX", MSG_CE_HAL_COMMON, 3);
  ASSERT_GE(end_port, 0);
  ASSERT_GE(end_switch, 0);
  EXPECT_LT(end_port, end_switch);
  EXPECT_EQ(get_be32(&log[end_switch].bytes[16]), IPC_HAL_CTRL);
  EXPECT_EQ(hw_lines("EXIT"), (std::vector<std::string>{"EXIT 0", "EXIT 0"}));
  const std::vector<Logged> off = menu("MSG_MC_XMD_POWER_REQ");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[1].at(16), 0);
  EXPECT_EQ(testsupport::read_file(root / "commands.log"),
            "eth_sw_ctrl --pltypeid=2 --procid=56\n"
            "ltq_gphy_ctrl --virtualdev=7 --optionpcb=0 --pltypeid=2 --procid=27\n"
            "vconfig add e1 6; vconfig set_egress_map e1.6 0 0\n")
      << "the controllers' programs, the VLAN device, and no flow-control commands for a port that does not ask "
         "for them";
}

// Two Ethernet-loop tests share tEthCpuLoop: one program; it ends with the last of them; started
// again by the other instance it gets the same arguments; the data-path request is answered at once.
TEST_F(BoardLines, TestsShareTheCpuLoopController) {
  start();
  test_request(0, 7);
  test_request(1, 7);
  Received r;
  std::vector<uint8_t> activated;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(test->wait(msg(MSG_CC_COMMON, 8), &r, 10000)) << app->err();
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
    ASSERT_TRUE(test->wait(msg(MSG_CC_TEST_COMMON, 2), &r)) << app->err();
    EXPECT_EQ(r.at(7), 0);
    EXPECT_EQ(get_be32(&r.bytes[44]), d.slot);
    EXPECT_EQ(get_be32(&r.bytes[48]), IPC_ETH_LOOP);
    EXPECT_EQ(get_be16(&r.bytes[52]), d.vlan);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[20])), "eth0");
  }
  send("test_ctrl", "MSG_CC_TEST_COMMON", {"class=3", "test=0", "len=39", "ev=2"});
  EXPECT_TRUE(app->wait_err("unknown MSG_CC_TEST_COMMON event <2>", 3000));

  test_request(0, 9);
  ASSERT_TRUE(test->wait(test_report(10, 0), &r, 10000)) << app->err();
  EXPECT_TRUE(hw_lines("EXIT").empty()) << "test 1 still uses the program";
  test_request(1, 9);
  ASSERT_TRUE(test->wait(test_report(10, 1), &r, 10000)) << app->err();
  EXPECT_EQ(hw_lines("EXIT"), std::vector<std::string>{"EXIT 0"});

  // Started again by test 1 (test 0 started it the first time): the same command line.
  test_request(1, 7);
  ASSERT_TRUE(test->wait(test_report(8, 1), &r, 10000)) << app->err();
  EXPECT_EQ(hw_lines("ARGV"),
            (std::vector<std::string>{"ARGV danube_loop_ctrl --procid=54", "ARGV danube_loop_ctrl --procid=54"}));
  test_request(1, 9);
  ASSERT_TRUE(test->wait(test_report(10, 1), &r, 10000)) << app->err();
}

// The port's program ends while the line is up: with status 256 the menu gets the system error of
// origin 72; the line stays activated with the controller stopped. After a release and a new
// activation the program has the same command line; ending with status 0 is only logged.
TEST_F(BoardLines, PortProgramEndingWhileTheLineIsUp) {
  start("prog=ltq_gphy_ctrl on=MSG_CE_CMD/1 exit 1\nprog=ltq_gphy_ctrl on=MSG_CE_CMD/0 exit 0\n");
  line_request(7);
  Received r;
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 8), &r, 10000)) << app->err();
  // A menu command for the line goes to the port's program.
  send("pl_ctrl", "MSG_CE_CMD", {"class=0", "pl=2", "len=27", "ev=1"});
  ASSERT_TRUE(app->wait_err("returned<0x100->1>", 10000)) << app->err();
  ASSERT_TRUE(wait_until([&] { return !menu("MSG_MC_SYSTEM_ERROR").empty(); }, 5000));
  const Logged error = menu("MSG_MC_SYSTEM_ERROR")[0];
  EXPECT_EQ(error.at(15), 72);
  EXPECT_EQ(error.at(16), 1);
  EXPECT_EQ(error.text(17, 99).rfind("ZER350_K710M - HAL: process<ltq_gphy_ctrl> pid<", 0), 0u) << error.text(17, 99);
  EXPECT_NE(error.text(17, 99).find("> returned<256>"), std::string::npos);
  EXPECT_NE(app->err().find("system error<72/EO_HAL_EXT_PROC_EXCEPTION>"), std::string::npos);

  line_request(7);
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 8), &r)) << "still activated";
  EXPECT_EQ(get_be32(&r.bytes[1970]), IPC_ETH_EXT_0);
  line_request(9);
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 10), &r, 10000)) << app->err();

  line_request(7);
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 8), &r, 10000)) << app->err();
  EXPECT_EQ(hw_lines("ARGV"), (std::vector<std::string>{ARGV_SWITCH, ARGV_PORT, ARGV_SWITCH, ARGV_PORT}));
  send("pl_ctrl", "MSG_CE_CMD", {"class=0", "pl=2", "len=27", "ev=0"});
  ASSERT_TRUE(app->wait_err("worker crashed but returned 0, consider to exit with != 0 on errors", 10000))
      << app->err();
  line_request(9);
  ASSERT_TRUE(pl->wait(msg(MSG_CC_COMMON, 10), &r, 10000)) << app->err();
  EXPECT_EQ(menu("MSG_MC_SYSTEM_ERROR").size(), 1u);
}

}  // namespace
