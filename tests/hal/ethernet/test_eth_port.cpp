// The Ethernet port controller of line eth0 (tEth0, the qt7319 build) with its programs: hwstub as
// ltq_gphy_ctrl and as eth_sw_ctrl, started by line 2's instance in hal_ctrl's loop run by the test
// process (hal_here.h), in a network namespace with a veth named "e1", tEth0's base interface.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hal/instances/hal_here.h"

using haltest::HalHere;
using haltest::is;
using haltest::Msg;

namespace {

constexpr uint8_t LINE_ETH0 = 2;
constexpr uint8_t DEVICE_FLOW_CONTROL = 18;  // device-record byte 20

class EthPort : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HalHere::enter_namespaces({"e1"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    hal.reset();
    EXPECT_EQ(testsupport::leave_own_namespaces(), "");
  }

  // hal_ctrl with line eth0 activated.
  void up(const std::string &script = "") {
    hal = std::make_unique<HalHere>(0, std::vector<std::pair<unsigned, uint8_t>>{{20, DEVICE_FLOW_CONTROL}});
    if (!script.empty()) hal->hwstub_script(script);
    hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=0", "pl=2", "len=1986", "ev=7"});
    ASSERT_TRUE(hal->answer_power(0, LINE_ETH0, 1));
    ASSERT_TRUE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 8))) << hal->log();
  }
  void request(uint8_t event) {
    hal->send(IPC_PL_CTRL, MSG_CE_PL_ETH_REQ, {"class=0", "pl=2", "len=104", "ev=" + std::to_string(event)});
  }
  bool at_pl(uint16_t type, int event, Msg *r = nullptr, int timeout_ms = 5000) {
    return hal->until(IPC_PL_CTRL, is(type, event), r, timeout_ms);
  }
  // The events of what a program received, in order: "<id>/<event>" (MSG_CE_HW_COMMON also with
  // its list, byte 26).
  std::vector<std::string> received(const std::string &program) const {
    std::vector<std::string> out;
    for (const std::string &line : haltest::lines_with(hal->hw_log(program), "RX ")) {
      Msg m;
      if (!testsupport::parse_described(line.substr(3), &m)) continue;
      std::string e = std::to_string(m.type()) + "/" + std::to_string(m.at(15));
      if (m.type() == MSG_CE_HW_COMMON) e += "/" + std::to_string(m.at(26));
      out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<HalHere> hal;
};

// A reconnect request that arrives while the port opens is served once the open is done (the
// reconnect list runs after it and the requester gets event 13, pl_ctrl the interface); a close
// request meanwhile is dropped.
TEST_F(EthPort, ReconnectWhileOpeningIsServedAfterTheOpen) {
  up();
  // The switch's answer to the open list's step is held back: the port stays in its opening.
  hal->hold = [](const Msg &r) { return r.type() == MSG_CE_HW_COMMON && r.at(15) == 9; };
  request(0);
  ASSERT_TRUE(hal->until_true([&] { return hal->nof_held() == 1; })) << hal->log();
  // The reconnect request with the words the HAL bridge gives it (sender hal_ctrl, receiver the
  // port), in the line's class, so that hal_ctrl hands it to the port itself.
  hal->send(IPC_HAL_CTRL, MSG_CE_HW_COMMON,
            {"class=0", "len=190", "ev=12", "be32@16=14", "be32@20=27", "u8@26=7", "hex@27=5A5A"});
  request(1);
  ASSERT_TRUE(hal->until_log("unknown msg type<185>")) << hal->log();
  EXPECT_EQ(received("ltq_gphy_ctrl"), std::vector<std::string>{}) << "nothing reaches the port before its list";

  hal->hold = nullptr;
  hal->release_held();
  Msg r;
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0)) << hal->log();
  ASSERT_TRUE(at_pl(MSG_CC_COMMON, 14, &r)) << hal->log();
  EXPECT_EQ(r.at(4), 0);
  EXPECT_EQ(r.at(11), LINE_ETH0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[1974])), "e1.6");
  // The reconnect list (disconnect, connect) ran after the open list, then the answer went out.
  EXPECT_EQ(received("eth_sw_ctrl"), (std::vector<std::string>{"198/8/0", "198/10/4", "198/8/4"}));
  const auto answered = [&] {
    for (const Msg &h : hal->handled_msgs()) {
      if (h.type() == MSG_CE_HW_COMMON && h.at(15) == 13) {
        return h.at(4) == 0 && h.at(26) == 7 && get_be32(&h.bytes[16]) == IPC_ETH_EXT_0 &&
               get_be32(&h.bytes[20]) == IPC_HAL_CTRL;
      }
    }
    return false;
  };
  EXPECT_TRUE(hal->until_true(answered)) << "event 13 to the requester, with its list id";
  EXPECT_EQ(received("ltq_gphy_ctrl"), std::vector<std::string>{"185/0"}) << "the close was not acted on";
}

// The opened list's end can reach the port after pl_ctrl's close (the close overtook it on
// hal_ctrl's queue): it reports the port ready and is not taken for the close list's end, so the
// close request goes to the program once.
TEST_F(EthPort, AnOpenedListEndingInTheCloseReportsTheOpen) {
  up();
  request(0);
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0)) << hal->log();
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 1));
  // The program's close answer is held back: the port stays in its closing.
  hal->hold = [](const Msg &r) { return r.type() == MSG_CE_PL_ETH_IND && r.at(15) == 2; };
  request(1);
  ASSERT_TRUE(hal->until_true([&] { return hal->nof_held() == 1; })) << hal->log();
  hal->send(IPC_HAL_CTRL, MSG_CE_HW_COMMON, {"class=0", "len=190", "ev=51", "be32@16=27", "be32@20=27", "u8@26=1"});
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0)) << hal->log();
  hal->hold = nullptr;
  hal->release_held();
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 2)) << hal->log();
  EXPECT_EQ(received("ltq_gphy_ctrl"), (std::vector<std::string>{"185/0", "185/1"}));
}

// tEth0 sets the switch's flow control on every link change, when its port-ready indication asked
// for it (byte 16 = 1); byte 30 chooses "off" over "on" for a link up. The indications reach
// pl_ctrl unchanged after the command.
TEST_F(EthPort, FlowControlFollowsTheLinkWhenThePortAsksForIt) {
  struct Case {
    int ready16, ready30;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {1, 1, {"eth_sw_ctrl -cl flow-ctrl 18 2 off", "eth_sw_ctrl -cl flow-ctrl 18 2 auto"}},
      {1, 0, {"eth_sw_ctrl -cl flow-ctrl 18 2 on", "eth_sw_ctrl -cl flow-ctrl 18 2 auto"}},
      {0, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("port ready with byte 16 = " + std::to_string(c.ready16) + ", byte 30 = " + std::to_string(c.ready30));
    const std::string on_open = "prog=ltq_gphy_ctrl on=MSG_CE_PL_ETH_REQ/0 ";
    up(on_open + "drop\n" + on_open + "ind 0 u8@16=" + std::to_string(c.ready16) + " u8@30=" +
       std::to_string(c.ready30) + "\n" + on_open + "delay 200\n" + on_open + "ind 1 u8@16=3 u8@17=1\n" + on_open +
       "delay 100\n" + on_open + "ind 1 u8@16=2\n");
    request(0);
    Msg r;
    ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0, &r)) << hal->log();
    EXPECT_EQ(r.at(16), c.ready16);
    ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 1, &r));
    EXPECT_EQ(r.at(16), 3);
    EXPECT_EQ(r.at(17), 1);
    ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 1, &r));
    EXPECT_EQ(r.at(16), 2);
    const std::string commands = testsupport::read_file(hal->path("commands.log"));
    EXPECT_EQ(haltest::lines_with(commands, "eth_sw_ctrl -cl flow-ctrl"), c.commands) << commands;
    // The switch's command-line tool ran for each of them.
    EXPECT_EQ(haltest::lines_with(hal->hw_log("eth_sw_ctrl"), "ARGV eth_sw_ctrl -cl").size(),
              c.commands.size());
    hal.reset();
  }
}

// An indication of the port while the line is not open is dropped; an open while open goes straight
// to the program, whose answers reach pl_ctrl at once; controller events reach the controller only
// with the internal class.
TEST_F(EthPort, MessagesOutsideTheOpenSequence) {
  up();
  hal->send(IPC_ETH_EXT_0, MSG_CE_PL_ETH_IND, {"class=0", "pl=2", "len=21", "ev=3", "u8@16=1"});
  EXPECT_TRUE(hal->until_log("unknown wMsgType <184>")) << hal->log();
  EXPECT_NE(hal->log().find("ETH_QT7319_HW"), std::string::npos);
  EXPECT_FALSE(at_pl(MSG_CE_PL_ETH_IND, -1, nullptr, 200));

  request(0);
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0)) << hal->log();
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 1));
  request(0);
  ASSERT_TRUE(at_pl(MSG_CE_PL_ETH_IND, 0)) << hal->log();
  EXPECT_EQ(received("ltq_gphy_ctrl"), (std::vector<std::string>{"185/0", "185/0"}));
  EXPECT_EQ(received("eth_sw_ctrl"), std::vector<std::string>{"198/8/0"}) << "the open list ran once";

  hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=16", "pl=2", "len=1986", "ev=13"});
  EXPECT_TRUE(hal->until_log("unknown msg type<144>")) << hal->log();
}

}  // namespace
