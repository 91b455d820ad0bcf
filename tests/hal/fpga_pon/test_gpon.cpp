// The GPON controller of line gpon_sfp1 (tGpon1, queue 34, program gpon_sfp_telnet_ctrl; its SFP PHY
// tGponSfp1 at 36) on the board with the xmd725 SFP module, whose action lists bring the FPGA path up
// (52/16), open the SFP PHY and switch the FPGA port. The programs are hwstub.
#include <gtest/gtest.h>

#include "hal/fpga_pon/hal_bench.h"

using halbench::Backend;
using halbench::Bench;
using halbench::line_message;
using halbench::Steps;
using halbench::StubMsg;
using halbench::Msg;

namespace {

constexpr uint8_t LINE = 8;
constexpr uint32_t GPON = 34;

const Steps PATH_UP_AND_OPEN = {"52:0", "32:16", "56:8", "32:30", "34:204/0"};
const Steps OPENED_LIST = {"52:4", "36:16"};
const Steps CLOSE_TO_PATH_DOWN = {"52:6", "34:204/1", "36:18", "56:10", "32:18", "52:2"};

void request(Bench &b, uint8_t event) {
  b.send("pl_ctrl", "MSG_CE_PL_GPON_REQ", {"class=0", "pl=8", "len=116", "ev=" + std::to_string(event)});
}

Steps operator+(Steps a, const Steps &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text_at(const StubMsg &m, size_t offset) { return reinterpret_cast<const char *>(&m.bytes[offset]); }

// The HAL bridge's reconnect of the line (with hal_ctrl alone its request is played here), and its
// answer: event 13 there, the bridge's answer to the bridge process in the real appcore.
void reconnect(Bench &b, Backend backend) {
  if (backend == Backend::HalAlone) {
    b.send("hal_ctrl", "MSG_CE_HW_COMMON", {"class=8", "len=190", "ev=12", "be32@16=14", "be32@20=34"});
    return;
  }
  // gpon_sfp1 with VLAN 5 and eth4, not running, with VLAN 7: a hardware bridge.
  b.send("bridge", "MSG_CC_BRIDGE_COMMON",
         {"class=8", "len=17", "ev=0", "be32@16=8", "hex@20=00050000", "be32@24=6", "hex@28=00070000"});
}

bool reconnect_answered(Bench &b, Backend backend) {
  if (backend == Backend::Appcore) {
    return static_cast<bool>(b.bridge().expect_next(
        [](const Msg &r) { return r.type() == MSG_CC_BRIDGE_COMMON && r.at(15) == 1 && r.at(16) == 0; }, nullptr,
        5000));
  }
  Msg r;
  if (!halbench::hw_answer(b.observer(), 13, IPC_HAL_CTRL, &r)) return false;
  EXPECT_EQ(r.at(4), 8);
  EXPECT_EQ(get_be32(&r.bytes[16]), GPON);
  return true;
}

class GponLine : public halbench::BothBackends {};

TEST_P(GponLine, HeldCloseReconnectPassThroughAndClose) {
  // The program's first port-ready waits until the test lets it go: time for a close before it.
  const halbench::Options o = options(halbench::hold_answers("prog=gpon_sfp_telnet_ctrl", "MSG_CE_PL_GPON_REQ/0", 1));
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(LINE));

  // Open, and a close before the port is ready: the port-ready reaches pl_ctrl after the opened
  // list, then the close runs.
  request(*b, 0);
  ASSERT_EQ(b->take_received(5), PATH_UP_AND_OPEN) << b->hal_log();
  request(*b, 1);
  b->release("tel_sfp1");
  Msg r;
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 0, LINE, &r)) << b->hal_log();
  EXPECT_EQ(r.body_length(), 210u);
  EXPECT_EQ(b->take_received(8), OPENED_LIST + CLOSE_TO_PATH_DOWN) << b->hal_log();
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 3, LINE)) << b->hal_log();

  // Open again, then a reconnect: the program gets the disconnect and the connect completed as the
  // switch would get them, the switch its own, pl_ctrl the interface update.
  request(*b, 0);
  ASSERT_EQ(b->take_received(7), PATH_UP_AND_OPEN + OPENED_LIST) << b->hal_log();
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 0, LINE)) << b->hal_log();
  reconnect(*b, GetParam());
  std::vector<StubMsg> m;
  ASSERT_EQ(b->take_received(4, &m), (Steps{"34:10", "56:10", "56:8", "34:8"})) << b->hal_log();
  for (const StubMsg *s : {&m[0], &m[3]}) {
    EXPECT_EQ(s->be32(16), GPON);
    EXPECT_EQ(s->be32(20), GPON);
    EXPECT_EQ(s->at(27), 3);
    EXPECT_EQ(text_at(*s, 28), "3");
    EXPECT_EQ(s->at(48), 0);
    EXPECT_EQ(text_at(*s, 54), "cpu");
    EXPECT_EQ(s->at(74), 1);
  }
  EXPECT_EQ(m[0].be32(79), 0u);
  EXPECT_EQ(m[3].be32(75), 3u);
  EXPECT_EQ(m[3].be32(79), 0x01000500u) << "VLAN tag of the line";
  ASSERT_TRUE(line_message(b->pl(), MSG_CC_COMMON, 14, LINE, &r)) << b->hal_log();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[1974])), "e2.5");
  EXPECT_TRUE(reconnect_answered(*b, GetParam())) << b->hal_log();

  // What the program and the FPGA's program say to each other passes through.
  for (uint8_t event : {35, 37}) {
    b->send("tel_sfp1", "MSG_CE_HW_COMMON",
            {"class=0", "pl=8", "len=190", "ev=" + std::to_string(event), "be32@16=34", "be32@20=52"});
    const Steps expected = {"52:" + std::to_string(event), "34:" + std::to_string(event + 1)};
    ASSERT_EQ(b->take_received(2, &m), expected) << b->hal_log();
    EXPECT_EQ(m[1].be32(16), 52u);
  }

  // The state is still OPENED: a close runs as from there.
  request(*b, 1);
  EXPECT_EQ(b->take_received(6), CLOSE_TO_PATH_DOWN) << b->hal_log();
  EXPECT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 3, LINE)) << b->hal_log();
}

BENCH_ON_BOTH_BACKENDS(GponLine);

// A toggle of the link switches the SFP's PHY off and on (hal_ctrl waits 2 s before each step); a
// close and an open that come meanwhile are remembered and passed on. Closed again, the line's
// controller answers a reconnect at once.
class GponToggle : public halbench::BothBackends {};

TEST_P(GponToggle, ToggleHoldsACloseAndAClosedLineAnswersAReconnectAtOnce) {
  // The SFP's PHY switches off (the toggle's first step) when the test lets it.
  const halbench::Options o = options(halbench::hold_answers("procid=36", "MSG_CE_HW_COMMON/18", 1));
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(LINE));
  request(*b, 0);
  ASSERT_EQ(b->take_received(7), PATH_UP_AND_OPEN + OPENED_LIST) << b->hal_log();
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 0, LINE)) << b->hal_log();
  request(*b, 2);
  ASSERT_EQ(b->take_received(1), (Steps{"36:18"})) << b->hal_log();
  request(*b, 1);
  request(*b, 0);
  b->release("phy_sfp1");
  // The open reaches the program at once, the close only when the toggle is done.
  EXPECT_EQ(b->take_received(8, nullptr, 15000), (Steps{"34:204/0", "36:16"} + CLOSE_TO_PATH_DOWN)) << b->hal_log();
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 3, LINE)) << b->hal_log();

  reconnect(*b, GetParam());
  EXPECT_TRUE(reconnect_answered(*b, GetParam())) << b->hal_log();
  EXPECT_TRUE(b->take_received(1, nullptr, 200).empty());
}

BENCH_ON_BOTH_BACKENDS(GponToggle);

// The SFP's PHY reports events of the line: they go straight to the GPON program, as sent by the
// PHY record and with the line's VLAN tag. Other PHYs' own reports go nowhere.
class InternalPhyRelay : public halbench::BothBackends {};

TEST_P(InternalPhyRelay, SfpPhyEventsGoToTheGponProgram) {
  const halbench::Options o = options();
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(LINE));
  b->send("phy_sfp1", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=31", "be32@16=36", "be32@20=36", "hex@79=AABBCCDD"});
  StubMsg m;
  ASSERT_TRUE(b->next_rx(GPON, &m)) << b->hal_log();
  EXPECT_TRUE(m.hw(31));
  EXPECT_EQ(m.be32(16), 36u);
  EXPECT_EQ(m.be32(20), GPON);
  EXPECT_EQ(m.be32(79), 0x01000500u);

  b->send("eth_int_1", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=8", "be32@16=32", "be32@20=32"});
  b->send("phy_sfp1", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=40", "be32@16=36", "be32@20=36"});
  EXPECT_TRUE(b->wait_hal_log("unknown event <40> in MSG_CE_HW_COMMON")) << b->hal_log();
  EXPECT_EQ(b->hal_log().find("unknown event <8>"), std::string::npos);
  EXPECT_TRUE(b->take_received(1, nullptr, 200).empty());
}

BENCH_ON_BOTH_BACKENDS(InternalPhyRelay);

}  // namespace
