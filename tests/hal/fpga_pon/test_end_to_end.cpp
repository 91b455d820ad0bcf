// Lines and tests that share the FPGA path, on the board with the xmd725 SFP module.
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "hal/fpga_pon/hal_bench.h"

using halbench::Backend;
using halbench::Bench;
using halbench::line_message;
using halbench::Steps;
using halbench::StubMsg;
using halbench::Msg;

namespace {

// Line eth4 (tSfp2, queue 30): its open list asks the FPGA controller for the path, and only when the
// path is up does the port program get the open. The driver of the plug-in module's PHYs is inserted
// first.
TEST(FpgaPathInAppcore, LineEth4OpensOnlyAfterThePathIsUp) {
  halbench::Options o;
  o.backend = Backend::Appcore;
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(6));
  EXPECT_EQ(testsupport::read_file(b->path("var/log/drv_scripts.log")), "ins.marv_eth_drv\n");

  b->send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=6", "len=104", "ev=0"});
  ASSERT_EQ(b->take_received(5), (Steps{"52:0", "32:16", "56:8", "32:30", "30:185/0"})) << b->hal_log();
  EXPECT_TRUE(line_message(b->pl(), MSG_CE_PL_ETH_IND, 0, 6)) << b->hal_log();

  // Closed, the line gives the path back; taken down, its programs are told to end, each in its
  // own way, and the driver is removed.
  b->send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=6", "len=104", "ev=1"});
  EXPECT_TRUE(line_message(b->pl(), MSG_CE_PL_ETH_IND, 2, 6)) << b->hal_log();
  BENCH_UP(b, deactivate_line(6));
  struct End {
    unsigned q;
    uint16_t type;
    uint8_t event;
  } ends[] = {{52, MSG_CE_HAL_COMMON, 3}, {56, MSG_CE_HAL_COMMON, 3}, {32, MSG_CE_PL_ETH_REQ, 2},
              {30, MSG_CE_PL_ETH_REQ, 2}};
  for (const End &e : ends) {
    SCOPED_TRACE("queue " + std::to_string(e.q));
    const auto got = [&] {
      for (const StubMsg &m : b->stub_log()) {
        if (m.rx && m.q == e.q && m.type() == e.type && m.event() == e.event) return true;
      }
      return false;
    };
    EXPECT_TRUE(got()) << b->hal_log();
  }
  EXPECT_EQ(testsupport::read_file(b->path("var/log/drv_scripts.log")), "ins.marv_eth_drv\nrm.marv_eth_drv\n");
  const std::string hw = testsupport::read_file(b->path("hw.log"));
  size_t exits = 0;
  for (size_t at = hw.find("EXIT 0\n"); at != std::string::npos; at = hw.find("EXIT 0\n", at + 1)) ++exits;
  EXPECT_EQ(exits, std::size(ends)) << hw;
}

// A line in the second slot opens and its request powers the FPGA up; a test of the xDSL line (first
// slot) asks for its data path meanwhile. Both are answered at the next point that answers
// activations: once the internal link is up and the test's fast bridge is in place.
class SharedPath : public halbench::BothBackends {};

TEST_P(SharedPath, SecondSlotsRequestIsAnsweredAtTheNextAnsweringPoint) {
  // The FPGA program keeps its power-up answer until the test lets it go.
  const halbench::Options o = options(halbench::hold_answers("prog=fpga_k710_ctrl", "MSG_CE_HW_COMMON/0", 1));
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_line(9));
  BENCH_UP(b, activate_test(0, 43));

  b->send("pl_ctrl", "MSG_CE_PL_GPON_REQ", {"class=0", "pl=9", "len=116", "ev=0"});
  StubMsg power;
  ASSERT_TRUE(b->next_rx(52, &power)) << b->hal_log();
  ASSERT_TRUE(power.hw(0));
  EXPECT_EQ(power.be32(16), 52u);
  b->data_path(0, true, 0, 5);
  EXPECT_FALSE(line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, nullptr, 100)) << "not while the power comes up";
  b->release("fpga_k710");
  EXPECT_EQ(b->take_received(5), (Steps{"32:16", "56:8", "32:30", "56:26", "35:204/0"})) << b->hal_log();
  Msg r;
  ASSERT_TRUE(line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[44]), 0u);
  EXPECT_TRUE(line_message(b->pl(), MSG_CE_PL_GPON_IND, 0, 9)) << b->hal_log();
}

BENCH_ON_BOTH_BACKENDS(SharedPath);

}  // namespace
