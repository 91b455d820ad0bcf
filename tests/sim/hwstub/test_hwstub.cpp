// hwstub as hal_ctrl meets it: started under a program's name with the options hal_ctrl gives, kpeer
// in hal_ctrl's row. Its ready report, the medium's answers, the controller requests it answers
// (and those it must not), its ends, and scenarios.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "support/topology.h"

using Received = testsupport::Msg;

namespace {

// hwstub started under a program's name by the test, kpeer in hal_ctrl's row.
class HwStub : public ::testing::Test {
 protected:
  // The program under a name, as hal_ctrl starts it (the root has hwstub under every program name).
  void start(const std::string &program, const std::vector<std::string> &args, const std::string &script = "") {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--log=" + t.path("hw.log"));
    if (!script.empty()) {
      t.write("script", script);
      argv.push_back("--script=" + t.path("script"));
    }
    stub = t.start(program, argv);
  }

  void send(const std::string &to, const std::string &type, const std::vector<std::string> &words) {
    t.send("hal_ctrl", to, type, words);
  }

  Received next(int timeout_ms = 3000) {
    Received r;
    EXPECT_TRUE(t.peer("hal_ctrl").expect(testsupport::kAny, &r, timeout_ms)) << log();
    if (r.bytes.empty()) r.bytes.assign(LX_MSG_SIZE, 0xEE);  // nothing came: no field matches
    return r;
  }
  testing::AssertionResult nothing_more(int ms = 300) { return t.peer("hal_ctrl").quiet(testsupport::kAny, ms); }
  std::string log() const { return testsupport::read_file(t.path("hw.log")); }
  // The program's raw wait status, -1 when it still runs after the time.
  int wait_exit(int timeout_ms = 3000) { return t.wait_end(stub, timeout_ms); }

  testsupport::Topology t{{.kpeers = {"hal_ctrl"}}};
  pid_t stub = -1;
};

TEST_F(HwStub, ReportsReadyAnswersItsLineAndEndsOnTerminate) {
  start("xdsl_ctrl", {"--pltypeid=0", "--procid=41"});
  Received r = next();
  ASSERT_EQ(r.type(), MSG_CE_HAL_COMMON);
  EXPECT_EQ(r.body_length(), 13u);
  EXPECT_EQ(r.at(4), 0);
  EXPECT_EQ(r.at(11), 0);
  EXPECT_EQ(r.at(13), 41);
  EXPECT_EQ(r.at(15), 2);
  EXPECT_EQ(get_be32(&r.bytes[16]), 41u);
  EXPECT_EQ(static_cast<pid_t>(get_be32(&r.bytes[20])), stub);

  send("xdsl_ctrl", "MSG_CE_PL_XDSL_REQ", {"class=0", "pl=0", "len=295", "ev=0", "be32@86=12", "be32@90=512"});
  r = next();
  EXPECT_EQ(r.type(), MSG_CE_PL_XDSL_IND);
  EXPECT_EQ(r.body_length(), 262u);
  EXPECT_EQ(r.at(15), 8);
  EXPECT_EQ(r.at(11), 0);
  // Then the access it runs: that of the first access entry.
  r = next();
  EXPECT_EQ(r.at(15), 3);
  EXPECT_EQ(r.at(17), 12);
  EXPECT_EQ(get_be16(&r.bytes[18]), 512);
  send("xdsl_ctrl", "MSG_CE_PL_XDSL_REQ", {"class=0", "pl=0", "len=295", "ev=1"});
  EXPECT_EQ(next().at(15), 9);
  // An interface request of the line is done at once, for the request's virtual line.
  send("xdsl_ctrl", "MSG_CE_IF_REQ", {"class=0", "pl=0", "vl=3", "len=6", "ev=1", "u8@16=5"});
  r = next();
  EXPECT_EQ(r.type(), MSG_CE_IF_IND);
  EXPECT_EQ(r.body_length(), 6u);
  EXPECT_EQ(r.at(4), 0);
  EXPECT_EQ(r.at(9), 3);
  EXPECT_EQ(r.at(11), 0);
  EXPECT_EQ(r.at(15), 0);
  // It is no controller: MSG_CE_HW_COMMON gets no answer.
  send("xdsl_ctrl", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=8", "be32@16=45", "be32@20=41"});
  EXPECT_TRUE(nothing_more());

  send("xdsl_ctrl", "MSG_CE_PL_XDSL_REQ", {"class=0", "pl=0", "len=295", "ev=2"});
  const int status = wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  EXPECT_NE(stat(t.path("home/fifo.xdsl_ctrl").c_str(), &st), 0) << "the queue goes with the program";
  EXPECT_EQ(log().rfind("ARGV xdsl_ctrl --pltypeid=0 --procid=41", 0), 0u) << log();
}

// Each role answers exactly the requests it lists, with event + 1 and the words as they came.
TEST_F(HwStub, ControllerRequestsByRole) {
  struct Case {
    const char *program;
    const char *procid;
    uint8_t event;
    uint32_t sender;
    bool answered;
  } cases[] = {
      {"marv_eth_ctrl", "32", 30, 52, true},  {"marv_eth_ctrl", "32", 15, 52, false},
      {"eth_sw_ctrl", "56", 8, 41, true},     {"eth_sw_ctrl", "56", 9, 41, false},
      {"fpga_k710_ctrl", "52", 35, 29, true}, {"fpga_k710_ctrl", "52", 15, 29, false},
      {"gpon_sfp_telnet_ctrl", "34", 8, 34, true}, {"gpon_sfp_telnet_ctrl", "34", 8, 36, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " event " + std::to_string(c.event) + " from " + std::to_string(c.sender));
    start(c.program, {std::string("--procid=") + c.procid});
    ASSERT_EQ(next().at(15), 2);
    const uint32_t own = static_cast<uint32_t>(atoi(c.procid));
    send(c.procid, "MSG_CE_HW_COMMON",
         {"class=8", "len=190", "ev=" + std::to_string(c.event), "be32@16=" + std::to_string(c.sender),
          "be32@20=" + std::to_string(own), "u8@26=4", "hex@30=ABCD"});
    if (c.answered) {
      const Received r = next();
      EXPECT_EQ(r.type(), MSG_CE_HW_COMMON);
      EXPECT_EQ(r.at(15), c.event + 1);
      EXPECT_EQ(get_be32(&r.bytes[16]), c.sender);
      EXPECT_EQ(get_be32(&r.bytes[20]), own);
      EXPECT_EQ(r.at(4), 8);
      EXPECT_EQ(r.at(26), 4);
      EXPECT_EQ(r.at(30), 0xAB);
      EXPECT_EQ(r.at(13), own);
      if (c.event == 30) {
        EXPECT_EQ(r.at(27), 3) << "link up";
      }
    } else {
      EXPECT_TRUE(nothing_more());
    }
    kill(stub, SIGTERM);
    const int status = wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(HwStub, EndedByHalCommonEvent3AndCommandLineMode) {
  start("eth_sw_ctrl", {"--procid=56"});
  ASSERT_EQ(next().at(15), 2);
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=3", "be32@16=14"});
  EXPECT_EQ(wait_exit(), 0);

  start("eth_sw_ctrl", {"-cl", "flow-ctrl", "3", "2", "auto"});
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(log().find("ARGV eth_sw_ctrl -cl flow-ctrl 3 2 auto"), std::string::npos) << log();
  EXPECT_TRUE(nothing_more());
}

TEST_F(HwStub, ScenarioDelaysRefusesAddsIndicationsAndExits) {
  start("marv_eth_ctrl", {"--virtualdev=10", "--optionpcb=2", "--pltypeid=6", "--procid=30"},
        "start noready\n"
        "after=100 ready\n"
        "procid=29 start exit 9   # another queue's rule\n"
        "on=MSG_CE_PL_ETH_REQ/1 drop\n"
        "on=MSG_CE_PL_ETH_REQ/1 ind 1 u8@16=2\n"
        "on=MSG_CE_PL_ETH_REQ/5 exit 4\n");
  Received r = next();
  EXPECT_EQ(r.type(), MSG_CE_HAL_COMMON);
  send("eth_ext_4", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=6", "len=104", "ev=0"});
  r = next();
  EXPECT_EQ(r.type(), MSG_CE_PL_ETH_IND);
  EXPECT_EQ(r.at(15), 0);
  EXPECT_EQ(r.at(11), 6);
  r = next();
  EXPECT_EQ(r.at(15), 1);
  EXPECT_EQ(r.at(16), 3) << "link up follows the port";
  send("eth_ext_4", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=6", "len=104", "ev=1"});
  r = next();
  EXPECT_EQ(r.at(15), 1) << "the scenario's indication in place of the close answer";
  EXPECT_EQ(r.at(16), 2);
  EXPECT_TRUE(nothing_more());
  send("eth_ext_4", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=6", "len=104", "ev=5"});
  const int status = wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

// A scenario's indication after the program's own answer.
TEST_F(HwStub, ScenarioFollowsTheOwnAnswer) {
  start("soc4e_shdsl_ctrl", {"--address=60", "--irq=1", "--pltypeid=1", "--procid=45"},
        "then=MSG_CE_PL_XDSL_REQ/0 ind 82 u8@17=1\n");
  ASSERT_EQ(next().at(15), 2);
  send("shdsl_ctrl", "MSG_CE_PL_XDSL_REQ", {"class=0", "pl=1", "len=295", "ev=0"});
  EXPECT_EQ(next().at(15), 72);
  const Received r = next();
  EXPECT_EQ(r.at(15), 82);
  EXPECT_EQ(r.at(17), 1);
  EXPECT_EQ(r.at(11), 1);
  EXPECT_TRUE(nothing_more());
}

// Answers a controller must refuse: the wrong event, the wrong sender.
TEST_F(HwStub, ScenarioForgesAnswers) {
  start("marv_eth_ctrl", {"--procid=32"},
        "on=MSG_CE_HW_COMMON/16 answer 16\non=MSG_CE_HW_COMMON/18 sender 59\n"
        "times=1 on=MSG_CE_HW_COMMON/30 set u8@27=2 u8@40=7   # the link is down at the first query only\n"
        "on=MSG_CE_HW_COMMON/47 hold\non=MSG_CE_CMD release\n");
  ASSERT_EQ(next().at(15), 2);
  send("32", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=16", "be32@16=52", "be32@20=32"});
  Received r = next();
  EXPECT_EQ(r.at(15), 16);
  EXPECT_EQ(get_be32(&r.bytes[16]), 52u);
  send("32", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=18", "be32@16=52", "be32@20=32"});
  r = next();
  EXPECT_EQ(r.at(15), 19);
  EXPECT_EQ(get_be32(&r.bytes[16]), 59u);
  for (uint8_t link : {2, 3}) {
    send("32", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=30", "be32@16=52", "be32@20=32"});
    r = next();
    EXPECT_EQ(r.at(15), 31);
    EXPECT_EQ(r.at(27), link);
    EXPECT_EQ(r.at(40), link == 2 ? 7 : 0);
  }
  // An answer kept until the test lets it go.
  send("32", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=47", "be32@16=52", "be32@20=32"});
  EXPECT_TRUE(nothing_more());
  send("32", "MSG_CE_CMD", {"class=0", "len=27"});
  EXPECT_EQ(next().at(15), 48);
  // Programs that share a log tell their lines apart by program and queue.
  const std::string l = log();
  const auto rx = l.find("RX MSG_CE_HW_COMMON(198) len=201 class=0 inst=255 svc=0 test=0 addr8=0 vl=0 instnr=0 pl=38 "
                         "module=0 from=hal_ctrl(14) to=eth_int_1(32) body[190]=1e");
  ASSERT_NE(rx, std::string::npos) << l;
  const std::string line = l.substr(rx, l.find('\n', rx) - rx);
  EXPECT_EQ(line.substr(line.rfind(' ')), " by=marv_eth_ctrl/32") << line;
}

// The port's cable measurement and LED blinking: the measurement's report and the LED reports from
// the scenario, each stop answered "stopped" by the port itself, to the command's sender and test.
TEST_F(HwStub, PortCableAndLedCommands) {
  start("ltq_gphy_ctrl", {"--procid=27"},
        "match=17:00 on=MSG_CE_TEST_COMMON/102 reply MSG_CE_TEST_COMMON len=45 be16@15=118 be32@26=1000000 u8@25=1\n"
        "on=MSG_CE_TEST_COMMON/104 reply MSG_CE_TEST_COMMON len=4 be16@15=119 u8@17=1 u8@18=2\n");
  ASSERT_EQ(next().at(15), 2);
  send("27", "MSG_CE_TEST_COMMON", {"class=3", "test=4", "len=3", "be16@15=102", "u8@17=0"});
  Received r = next();
  EXPECT_EQ(get_be16(&r.bytes[15]), 118);
  EXPECT_EQ(r.at(7), 4);
  EXPECT_EQ(get_be32(&r.bytes[26]), 1000000u);
  send("27", "MSG_CE_TEST_COMMON", {"class=3", "test=4", "len=3", "be16@15=103", "u8@17=0"});
  r = next();
  EXPECT_EQ(get_be16(&r.bytes[15]), 120);
  EXPECT_EQ(r.at(7), 4);
  send("27", "MSG_CE_TEST_COMMON", {"class=3", "test=5", "len=5", "be16@15=104", "hex@17=341207"});
  r = next();
  EXPECT_EQ(get_be16(&r.bytes[15]), 119);
  EXPECT_EQ((std::vector<uint8_t>{r.at(7), r.at(17), r.at(18)}), (std::vector<uint8_t>{5, 1, 2}));
  send("27", "MSG_CE_TEST_COMMON", {"class=3", "test=5", "len=3", "be16@15=105", "u8@17=0"});
  EXPECT_EQ(get_be16(&next().bytes[15]), 120);
  EXPECT_TRUE(nothing_more());
}

// The WLAN key never reaches the log.
TEST_F(HwStub, WlanKeyIsMasked) {
  start("wlan_ctrl", {"--pltypeid=7", "--procid=60"});
  ASSERT_EQ(next().at(15), 2);
  send("wlan_ctrl", "MSG_CE_PL_WLAN_REQ", {"class=0", "pl=7", "len=200", "ev=0", "str@53=SECRETKEY"});
  EXPECT_EQ(next().type(), MSG_CE_PL_WLAN_IND);
  const std::string l = log();
  EXPECT_NE(l.find("RX MSG_CE_PL_WLAN_REQ"), std::string::npos) << l;
  EXPECT_EQ(l.find("534543524554"), std::string::npos) << l;  // "SECRET" in hex
}

}  // namespace

namespace {

// The programs of plugged devices report the event process's USB notices as their device status.
TEST_F(HwStub, UsbNoticesBecomeTheDeviceStatus) {
  const struct {
    const char *program;
    const char *procid;
    uint8_t line;
    uint16_t ind;
    uint8_t status_type;  // 0: the program reacts to no notice
    uint8_t present;      // the notice: 1 device ready, 0 gone
  } cases[] = {{"wlan_ctrl", "60", 7, MSG_CE_PL_WLAN_IND, 4, 0},
               {"usb_eth_ctrl", "61", 15, MSG_CE_PL_ETH_IND, 3, 1},
               {"usb_mobile_radio_ctrl", "69", 16, MSG_CE_PL_MOBILE_RADIO_IND, 3, 0},
               {"opm_ctrl", "63", 17, MSG_CE_PL_OPM_IND, 2, 1},
               {"sp_ctrl", "66", 18, MSG_CE_PL_RAVELL_IND, 2, 0},
               {"xdsl_ctrl", "41", 0, MSG_CE_PL_XDSL_IND, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    start(c.program, {"--pltypeid=" + std::to_string(c.line), std::string("--procid=") + c.procid});
    ASSERT_EQ(next().at(15), 2);
    send(c.procid, "MSG_CC_EVENT_INFO",
         {"class=0", "inst=" + std::to_string(c.line), "pl=" + std::to_string(c.line), "len=42", "ev=0",
          "u8@16=" + std::to_string(c.present), "be32@17=3"});
    if (c.status_type == 0) {
      EXPECT_TRUE(nothing_more());
    } else {
      const Received r = next();
      EXPECT_EQ(r.type(), c.ind);
      EXPECT_EQ(r.at(15), c.status_type);
      EXPECT_EQ(r.at(16), c.present);
      EXPECT_EQ(r.at(11), c.line);
    }
    kill(stub, SIGTERM);
    wait_exit();
  }
}

}  // namespace

// A port's PHY follows the carrier of its interface: the far end going away and coming back are the
// link indications its rules give, each once per change.
TEST(HwStubCarrier, TheFarEndGoingAndComingIsTheLinkDownAndUp) {
  testsupport::Topology t{{.kpeers = {"hal_ctrl"},
                           .net = {.veths = {{.name = "port", .peer = "far"}}}}};
  if (!t.ok()) return;
  t.write("script", "prog=ltq_gphy_ctrl carrier-down=port ind 1 u8@16=2\n"
                    "prog=ltq_gphy_ctrl carrier-up=port ind 1 u8@16=3\n");
  t.start("ltq_gphy_ctrl", {"ltq_gphy_ctrl", "--pltypeid=2", "--procid=27", "--script=" + t.path("script")});
  testsupport::Peer &hal = t.peer("hal_ctrl");
  ASSERT_TRUE(hal.expect("MSG_CE_HAL_COMMON ev=2"));
  EXPECT_TRUE(hal.quiet(testsupport::kAny, 300)) << "no change yet, no indication";
  ASSERT_EQ(t.run({"ip", "link", "set", "far", "down"}).status, 0);
  ASSERT_TRUE(hal.expect("MSG_CE_PL_ETH_IND ev=1 pl=2 u8@16=2"));
  ASSERT_EQ(t.run({"ip", "link", "set", "far", "up"}).status, 0);
  ASSERT_TRUE(hal.expect("MSG_CE_PL_ETH_IND ev=1 pl=2 u8@16=3"));
  EXPECT_TRUE(hal.quiet(testsupport::kAny, 300));
}
