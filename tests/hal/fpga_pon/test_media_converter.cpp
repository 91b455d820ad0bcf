// The media-converter controller: the link parameter block built from a link-up indication, and
// line eth2 (tEth2, queue 28, marv_eth_ctrl) on the board with the xmd722 SFP LAN module, whose
// internal PHY tIntPhy0 (31, ltq_gphy_ctrl) follows every link-up before pl_ctrl hears of it.
#include <gtest/gtest.h>

#include "hal/fpga_pon/hal_bench.h"
#include "hal/controllers/hw_eth_media_converter.h"

using halbench::Backend;
using halbench::Bench;
using halbench::line_message;
using halbench::Steps;
using halbench::StubMsg;
using halbench::Msg;
using Block = std::vector<uint8_t>;

namespace {

constexpr uint8_t LINE = 4;
constexpr uint8_t MODULE_XMD722_SFP_LAN = 8;

// A link-up indication: speed code (byte 17), mode (18), byte 19, pause (20), pause given (24).
struct Link {
  uint8_t speed, mode, b19, pause, pause_given;
};

TEST(MediaConverterLinkBlock, EveryFieldOfTheIndicationHasItsPlace) {
  struct Case {
    Link link;
    Block block;      // bytes 0-14
    const char *log;  // nullptr: none
  } cases[] = {
      // 1 Gbit/s without mode and pause: both pause bytes (byte 19 is 0).
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0}, nullptr},
      {{2, 1, 1, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1}, nullptr},
      {{1, 1, 0, 2, 1}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0}, nullptr},
      {{0, 2, 0, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0}, nullptr},
      {{2, 0, 4, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4}, nullptr},
      {{1, 0, 0, 3, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}, nullptr},
      {{3, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0}, nullptr},
      {{4, 0, 0, 251, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0}, nullptr},
      {{5, 0, 9, 7, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 9}, "unknown Pause-Value < 7 >"},
      // With a mode byte only the three lowest speeds are known.
      {{3, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 3, 0}, "unknown speed-information <3>"},
      {{6, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 6, 0}, "unknown speed-information <6>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.link.speed) + " mode " + std::to_string(c.link.mode));
    LX_MSG_TYPE *ind = create_msg(MSG_CE_PL_ETH_IND, 21);
    uint8_t *b = msg_bytes(ind);
    b[15] = 1;
    b[16] = 3;
    b[17] = c.link.speed;
    b[18] = c.link.mode;
    b[19] = c.link.b19;
    b[20] = c.link.pause;
    b[24] = c.link.pause_given;
    Block block(ETH_MEDIA_CONVERTER_LINK_PARAM_SIZE + 1, 0xEE);
    testing::internal::CaptureStderr();
    eth_media_converter_fill_link_param(ind, block.data());
    const std::string err = testing::internal::GetCapturedStderr();
    release_msg(&ind);
    EXPECT_EQ(block.back(), 0xEE) << "the block has 15 bytes";
    block.pop_back();
    EXPECT_EQ(block, c.block);
    if (c.log == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
  }
}

void request(Bench &b, uint8_t event) {
  b.send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=4", "len=104", "ev=" + std::to_string(event)});
}

// A link indication of the port program (played by kpeer in the program's row).
void link(Bench &b, uint8_t state, const Link &l = {}) {
  b.send("eth_ext_2", "MSG_CE_PL_ETH_IND",
         {"class=0", "pl=4", "len=21", "ev=1", "u8@16=" + std::to_string(state), "u8@17=" + std::to_string(l.speed),
          "u8@18=" + std::to_string(l.mode), "u8@19=" + std::to_string(l.b19), "u8@20=" + std::to_string(l.pause),
          "u8@24=" + std::to_string(l.pause_given)});
}

bool link_at_pl(Bench &b, uint8_t state, int timeout_ms) {
  return static_cast<bool>(b.pl().expect_next(
      [state](const Msg &r) { return r.type() == MSG_CE_PL_ETH_IND && r.at(15) == 1 && r.at(16) == state; },
      nullptr, timeout_ms));
}

// The internal PHY has sent its answer to the link parameters.
bool phy_answered(Bench &b, int timeout_ms = 0) {
  return b.next_stub([](const StubMsg &x) { return !x.rx && x.q == 31 && x.hw(25); }, nullptr, timeout_ms);
}

Block block_of(const StubMsg &m) {
  return Block(m.bytes.begin() + 27, m.bytes.begin() + 27 + ETH_MEDIA_CONVERTER_LINK_PARAM_SIZE);
}

class MediaConverter : public halbench::BothBackends {};

TEST_P(MediaConverter, LinkUpReachesPlCtrlAfterThePhyFollowedAndLinkDownCancelsIt) {
  // The PHY answers the link parameters, and the FPGA program the close list's first step, when the
  // test lets them.
  halbench::Options o = options(halbench::hold_answers("procid=31", "MSG_CE_HW_COMMON/24") +
                                halbench::hold_answers("prog=fpga_k710_ctrl", "MSG_CE_HW_COMMON/6"));
  o.setup.module_type = MODULE_XMD722_SFP_LAN;
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(LINE));

  // Open; the program reports the port ready and the link up (1 Gbit/s).
  request(*b, 0);
  ASSERT_EQ(b->take_received(3), (Steps{"52:0", "56:8", "28:185/0"})) << b->hal_log();
  // The opened list (the FPGA's port) and the link list (the PHY) run side by side.
  StubMsg phy;
  ASSERT_TRUE(b->next_rx(31, &phy)) << b->hal_log();
  EXPECT_TRUE(phy.hw(24));
  EXPECT_EQ(phy.be32(16), 28u);
  EXPECT_EQ(phy.be32(20), 31u);
  EXPECT_EQ(block_of(phy), (Block{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0}));
  for (size_t i = 27 + ETH_MEDIA_CONVERTER_LINK_PARAM_SIZE; i < phy.bytes.size(); ++i) EXPECT_EQ(phy.at(i), 0) << i;
  EXPECT_EQ(testsupport::read_file(b->path("proc/driver/mdio_gpio_bus_access")), "wr 2 0 0x9040\nwr 2 4 0xde1\n");
  ASSERT_TRUE(line_message(b->pl(), MSG_CE_PL_ETH_IND, 0, LINE)) << b->hal_log();
  EXPECT_FALSE(link_at_pl(*b, 3, 100)) << "held while the PHY works";
  b->release("eth_int_0");
  ASSERT_TRUE(link_at_pl(*b, 3, 10000)) << b->hal_log();
  EXPECT_TRUE(phy_answered(*b));

  // Another link-up, and the link goes down before the PHY has answered: pl_ctrl hears of the
  // link-down only, and the PHY's late answer is dropped without a word.
  link(*b, 3, {1, 1, 1, 3, 1});
  ASSERT_TRUE(b->next_rx(31, &phy)) << b->hal_log();
  EXPECT_EQ(block_of(phy), (Block{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
  link(*b, 2);
  EXPECT_TRUE(link_at_pl(*b, 2, 10000)) << b->hal_log();
  b->release("eth_int_0");
  ASSERT_TRUE(phy_answered(*b, 10000));
  EXPECT_EQ(testsupport::read_file(b->path("proc/driver/mdio_gpio_bus_access")),
            "wr 2 0 0x9040\nwr 2 4 0xde1\nwr 2 0 0x9040\nwr 2 4 0xde1\n");

  // A third link-up, and the line closes before the PHY has answered: the late answer meets the
  // closing controller (its close list waits for the FPGA program) and is dropped without a word.
  link(*b, 3);
  ASSERT_TRUE(b->next_rx(31, &phy)) << b->hal_log();
  request(*b, 1);
  ASSERT_EQ(b->take_received(1), (Steps{"52:6"})) << b->hal_log();
  b->release("eth_int_0");
  ASSERT_TRUE(phy_answered(*b, 10000));
  b->release("fpga_k710");
  EXPECT_EQ(b->take_received(3), (Steps{"28:185/1", "56:10", "52:2"})) << b->hal_log();
  EXPECT_TRUE(line_message(b->pl(), MSG_CE_PL_ETH_IND, 2, LINE)) << b->hal_log();
  EXPECT_FALSE(link_at_pl(*b, 3, 0)) << b->hal_log();
  EXPECT_EQ(b->hal_log().find("<25>"), std::string::npos) << b->hal_log();
}

BENCH_ON_BOTH_BACKENDS(MediaConverter);

// A reconnect: answered at once while the line is closed; while it is open, only when the reconnect
// list is done, and without an interface update to pl_ctrl.
TEST(MediaConverterController, ReconnectIsServedInsideOpened) {
  halbench::Options o;
  o.setup.module_type = MODULE_XMD722_SFP_LAN;
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(LINE));
  const std::vector<std::string> reconnect = {"class=8", "len=190", "ev=12", "be32@16=14", "be32@20=28"};
  b->send("hal_ctrl", "MSG_CE_HW_COMMON", reconnect);
  ASSERT_TRUE(halbench::hw_answer(b->observer(), 13, IPC_HAL_CTRL)) << b->hal_log();

  request(*b, 0);
  ASSERT_TRUE(link_at_pl(*b, 3, 10000)) << b->hal_log();
  b->take_received(5);
  b->send("hal_ctrl", "MSG_CE_HW_COMMON", reconnect);
  std::vector<StubMsg> m;
  ASSERT_EQ(b->take_received(2, &m), (Steps{"56:10", "56:8"})) << b->hal_log();
  EXPECT_EQ(m[1].be32(16), 28u);
  Msg r;
  ASSERT_TRUE(halbench::hw_answer(b->observer(), 13, IPC_HAL_CTRL, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[16]), 28u);
  EXPECT_FALSE(line_message(b->pl(), MSG_CC_COMMON, 14, LINE, nullptr, 300));
}

}  // namespace
