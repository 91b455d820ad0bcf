// The controllers without a state machine, as hal_ctrl hands them a message: the switch relay
// (tEthSw) with eth_sw_ctrl's queue owned by the test, the Ethernet-loop controller (tEthCpuLoop)
// answering test_ctrl, and the intern relay (tTelnet). The test process is hal_ctrl with the board
// built (hal_here.h); what a relay sends to hal_ctrl lands in the test's own queue 14.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "hal/process/hal_ctrl.h"
#include "hal/hw_ctrl.h"
#include "hal/instances/hal_here.h"
#include "kpeer/msg_text.h"

using haltest::HalHere;
using haltest::Msg;

namespace {

constexpr uint8_t NO_MODULE = 0, SFP725_MODULE = 26, BCM_V2_MODULE = 12;

class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HalHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    ptHalAllConf->ptSelectedAccessProfile.set(nullptr);
    update_access_mode_flags(ptHalAllConf);
    hal.reset();
    EXPECT_EQ(testsupport::leave_own_namespaces(), "");
  }

  void board(uint8_t module) { hal = std::make_unique<HalHere>(module, std::vector<std::pair<unsigned, uint8_t>>{}, queues); }

  // Hands the controller a message built from kpeer's words, as hal_ctrl does.
  void give(const char *record, uint16_t type, const std::vector<std::string> &words) {
    HW_CTRL_TYPE *r = hw_board_record_by_name(record);
    ASSERT_NE(r, nullptr);
    std::string err;
    LX_MSG_TYPE *m = msgtext::build(type, words, &err);
    ASSERT_NE(m, nullptr) << err;
    r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &m);
    release_msg(&m);
  }
  bool nothing_at(uint8_t q) {
    Msg r;
    return !hal->take(q, &r, 100);
  }
  static std::vector<uint8_t> span(const Msg &r, unsigned from, unsigned n) {
    return std::vector<uint8_t>(r.bytes.begin() + from, r.bytes.begin() + from + n);
  }
  static std::string text(const Msg &r, unsigned at) { return reinterpret_cast<const char *>(&r.bytes[at]); }

  std::vector<uint8_t> queues = {IPC_ETH_SW_CTRL};
  std::unique_ptr<HalHere> hal;
};

// A request of the switch's steps: sender word, receiver 56, the data bytes marked 0xEE.
std::vector<std::string> step(uint8_t event, uint32_t sender, const std::string &data = std::string(356, 'E')) {
  return {"class=0", "len=190", "ev=" + std::to_string(event), "be32@16=" + std::to_string(sender), "be32@20=56",
          "u8@26=1", "hex@27=" + data};
}

std::vector<uint8_t> marks(unsigned n) { return std::vector<uint8_t>(n, 0xEE); }

// What the relay fills in for eth_sw_ctrl: the asking controller's port and VLAN tag, the "cpu"
// port; nothing for the FPGA controller's requests on the 725 SFP module, which it fills itself.
TEST_F(Relays, SwitchFillsTheRequestsForItsProgram) {
  for (const uint8_t module : {NO_MODULE, SFP725_MODULE}) {
    SCOPED_TRACE("module " + std::to_string(module));
    board(module);
    Msg r;
    // tEth0 (port 2, VLAN 6) connects.
    give("tEthSw", MSG_CE_HW_COMMON, step(8, IPC_ETH_EXT_0));
    ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r)) << hal->log();
    EXPECT_EQ(r.at(15), 8);
    EXPECT_EQ(r.at(27), 2);
    EXPECT_EQ(text(r, 28), "2");
    EXPECT_EQ(r.at(48), 0);
    EXPECT_EQ(get_be32(&r.bytes[49]), 0u);
    EXPECT_EQ(r.at(53), 0xEE);
    EXPECT_EQ(span(r, 54, 4), (std::vector<uint8_t>{'c', 'p', 'u', 0}));
    EXPECT_EQ(span(r, 58, 16), marks(16));
    EXPECT_EQ(r.at(74), 1);
    EXPECT_EQ(get_be32(&r.bytes[75]), 3u);
    EXPECT_EQ(span(r, 79, 4), (std::vector<uint8_t>{1, 0, 6, 0}));
    EXPECT_EQ(span(r, 83, 122), marks(122));
    // The FPGA controller's connect.
    give("tEthSw", MSG_CE_HW_COMMON, step(8, IPC_FPGA_K710));
    ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r));
    if (module == SFP725_MODULE) {
      EXPECT_EQ(span(r, 27, 178), marks(178)) << "passed byte for byte";
    } else {
      EXPECT_EQ(r.at(27), 255);
      EXPECT_EQ(text(r, 28), "255");
      EXPECT_EQ(span(r, 79, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    }
    hal.reset();
  }
}

TEST_F(Relays, SwitchRequestsAndAnswersByEvent) {
  board(NO_MODULE);
  Msg r;
  give("tEthSw", MSG_CE_HW_COMMON, step(10, IPC_ETH_EXT_0));
  ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r));
  EXPECT_EQ(r.at(27), 2);
  EXPECT_EQ(text(r, 28), "2");
  EXPECT_EQ(r.at(48), 0);
  EXPECT_EQ(text(r, 54), "cpu");
  EXPECT_EQ(r.at(74), 1);
  EXPECT_EQ(span(r, 75, 8), marks(8)) << "a disconnect carries no VLAN";

  give("tEthSw", MSG_CE_HW_COMMON, step(20, IPC_ETH_EXT_0));
  ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r));
  EXPECT_EQ(r.at(27), 2);
  EXPECT_EQ(span(r, 28, 177), marks(177));

  // The PHY block (15 bytes) moves from data offset 0 to 26, the port goes first, the rest is 0.
  std::string data;
  for (int i = 1; i <= 15; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", i);
    data += b;
  }
  give("tEthSw", MSG_CE_HW_COMMON, step(24, IPC_ETH_EXT_0, data + std::string(326, 'E')));
  ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r));
  std::vector<uint8_t> expected(178, 0);
  expected[0] = 2;
  for (int i = 0; i < 15; ++i) expected[26 + i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(span(r, 27, 178), expected);

  // Bridge steps without bridge mode are answered at once, without the program.
  give("tEthSw", MSG_CE_HW_COMMON, step(26, IPC_ETH_EXT_0));
  ASSERT_TRUE(hal->take(IPC_HAL_CTRL, &r));
  EXPECT_EQ(r.at(15), 27);
  EXPECT_EQ(get_be32(&r.bytes[16]), IPC_ETH_SW_CTRL);
  EXPECT_EQ(get_be32(&r.bytes[20]), IPC_ETH_EXT_0);
  EXPECT_TRUE(nothing_at(IPC_ETH_SW_CTRL));

  // In bridge mode (access profile 3 selected with mode 1) they go to the program.
  ptHalAllConf->bAccessProfileI = 3;
  ptHalAllConf->a1tAccessProfile[3].tSettings.bMode = 1;
  ptHalAllConf->ptSelectedAccessProfile.set(&ptHalAllConf->a1tAccessProfile[3]);
  update_access_mode_flags(ptHalAllConf);
  ASSERT_TRUE(bridge_mode_is_configured());
  give("tEthSw", MSG_CE_HW_COMMON, step(28, IPC_ETH_EXT_0));
  ASSERT_TRUE(hal->take(IPC_ETH_SW_CTRL, &r));
  EXPECT_EQ(r.at(15), 28);
  EXPECT_EQ(r.at(27), 11);
  EXPECT_EQ(r.at(48), 0);
  EXPECT_EQ(span(r, 53, 4), (std::vector<uint8_t>{1, 0, 6, 0}));
  EXPECT_EQ(r.at(57), 1) << "no capture configured";

  // The program's answer goes back to the controller that asked, under the switch's name.
  give("tEthSw", MSG_CE_HW_COMMON,
       {"class=0", "len=190", "ev=9", "be32@16=27", "be32@20=56", "u8@26=1", "hex@27=C0FFEE"});
  ASSERT_TRUE(hal->take(IPC_HAL_CTRL, &r));
  EXPECT_EQ(r.at(15), 9);
  EXPECT_EQ(get_be32(&r.bytes[16]), IPC_ETH_SW_CTRL);
  EXPECT_EQ(get_be32(&r.bytes[20]), IPC_ETH_EXT_0);
  EXPECT_EQ(span(r, 26, 4), (std::vector<uint8_t>{1, 0xC0, 0xFF, 0xEE}));

  // Refused: an event the switch does not serve, a sender that is no controller, another type.
  give("tEthSw", MSG_CE_HW_COMMON, step(13, IPC_ETH_EXT_0));
  EXPECT_TRUE(hal->until_log("unknown event <13> recieved"));
  give("tEthSw", MSG_CE_HW_COMMON, step(8, 300));
  EXPECT_TRUE(hal->until_log("no hwctrl having eSender<300>: event <8> dropped"));
  give("tEthSw", MSG_CE_PL_ETH_IND, {"class=0", "len=21"});
  EXPECT_TRUE(hal->until_log("unknown msg type <184>"));
  EXPECT_TRUE(nothing_at(IPC_ETH_SW_CTRL));
  EXPECT_TRUE(nothing_at(IPC_HAL_CTRL));
}

// The Ethernet-loop test's data path is answered at once: slot 0 for the lines below eth1, else 1,
// and the controller's queue; switching off is answered the same way.
TEST_F(Relays, CpuLoopAnswersTheDataPathAtOnce) {
  board(NO_MODULE);
  struct Case {
    uint32_t on;
    uint32_t line;
    uint32_t slot;
  };
  for (const Case c : {Case{1, 0, 0}, Case{1, 2, 0}, Case{0, 3, 1}, Case{1, 6, 1}}) {
    give("tEthCpuLoop", MSG_CC_TEST_COMMON,
         {"class=3", "test=4", "len=39", "ev=1", "be32@16=" + std::to_string(c.on), "str@20=eth9",
          "be32@40=" + std::to_string(c.line), "be16@52=7"});
    Msg r;
    ASSERT_TRUE(hal->take(IPC_TEST_CTRL, &r)) << hal->log();
    EXPECT_EQ(r.at(15), 2);
    EXPECT_EQ(r.at(7), 4);
    EXPECT_EQ(get_be32(&r.bytes[16]), c.on);
    EXPECT_EQ(text(r, 20), "eth9");
    EXPECT_EQ(get_be32(&r.bytes[44]), c.slot) << c.line;
    EXPECT_EQ(get_be32(&r.bytes[48]), IPC_ETH_LOOP);
    EXPECT_EQ(get_be16(&r.bytes[52]), 7);
  }
  give("tEthCpuLoop", MSG_CC_TEST_COMMON, {"class=3", "test=4", "len=39", "ev=2"});
  EXPECT_TRUE(hal->until_log("unknown MSG_CC_TEST_COMMON event <2>"));
  give("tEthCpuLoop", MSG_CC_COMMON, {"class=3", "len=1986", "ev=1"});
  EXPECT_TRUE(hal->until_log("unknown msg type <144>"));
  EXPECT_TRUE(nothing_at(IPC_TEST_CTRL));
}

// tTelnet passes connect and disconnect steps to the switch under its own name, and the switch's
// answers back to the controller that asked last.
TEST_F(Relays, InternRelaysToTheSwitchUnderItsOwnName) {
  board(BCM_V2_MODULE);
  HW_CTRL_TYPE *telnet = hw_board_record_by_name("tTelnet");
  ASSERT_NE(telnet->tFuncs.fpMsgEval, nullptr);
  give("tTelnet", MSG_CE_HW_COMMON, step(8, IPC_XDSL_CTRL));
  EXPECT_TRUE(hal->until_log("hwctrl<tTelnet> not started: event <8> dropped"));
  telnet->tFuncs.fpStart(telnet, &telnet->tHwAttr, &telnet->pvHwSpecificMem);

  struct Case {
    uint8_t event;
    uint32_t sender, receiver;      // as given
    uint32_t sent_to;               // receiver word afterwards
  };
  const Case cases[] = {
      {8, IPC_XDSL_CTRL, IPC_TELNET_CTRL, IPC_ETH_SW_CTRL},
      {10, IPC_ETH_EXT_0, IPC_TELNET_CTRL, IPC_ETH_SW_CTRL},  // the latest requester replaces the first
      {9, IPC_ETH_SW_CTRL, IPC_TELNET_CTRL, IPC_ETH_EXT_0},
      {11, IPC_ETH_SW_CTRL, IPC_TELNET_CTRL, IPC_ETH_EXT_0},
  };
  for (const Case &c : cases) {
    give("tTelnet", MSG_CE_HW_COMMON,
         {"class=0", "len=190", "ev=" + std::to_string(c.event), "be32@16=" + std::to_string(c.sender),
          "be32@20=" + std::to_string(c.receiver), "u8@26=2", "hex@27=0102"});
    Msg r;
    ASSERT_TRUE(hal->take(IPC_HAL_CTRL, &r)) << int(c.event);
    EXPECT_EQ(r.at(15), c.event);
    EXPECT_EQ(get_be32(&r.bytes[16]), IPC_TELNET_CTRL);
    EXPECT_EQ(get_be32(&r.bytes[20]), c.sent_to) << int(c.event);
    EXPECT_EQ(span(r, 26, 3), (std::vector<uint8_t>{2, 1, 2}));
  }
  give("tTelnet", MSG_CE_HW_COMMON, step(12, IPC_ETH_EXT_0));
  EXPECT_TRUE(hal->until_log("unknown event <12> recieved"));
  EXPECT_TRUE(nothing_at(IPC_HAL_CTRL));
  telnet->tFuncs.fpStop(telnet, &telnet->tHwAttr, &telnet->pvHwSpecificMem);
  EXPECT_EQ(telnet->pvHwSpecificMem, nullptr);
}

}  // namespace
