// The HAL instances with hal_ctrl's loop in the test process (hal_here.h), where a test needs a hand
// on the order of the messages: the test plays test_ctrl, pl_ctrl, the menu behind trace_ctrl and
// the timer service; the Ethernet-loop controller's program is hwstub as danube_loop_ctrl, started
// through real control processes.
#include <signal.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hal/process/hal_parts.h"
#include "hal/hw_ctrl.h"
#include "hal/instances/hal_here.h"

using haltest::HalHere;
using haltest::is;
using haltest::Msg;

namespace {

constexpr uint8_t ETH_LOOP_TEST = 42;
constexpr uint8_t KIND_TEST = 3, KIND_PL = 0;

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HalHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  void start(const std::string &script = "") {
    hal = std::make_unique<HalHere>();
    if (!script.empty()) hal->hwstub_script(script);
    loop = hw_board_record_by_name("tEthCpuLoop");
  }

  void test_request(uint8_t test, uint8_t event) {
    hal->send(IPC_TEST_CTRL, MSG_CC_COMMON,
              {"class=3", "inst=" + std::to_string(ETH_LOOP_TEST), "test=" + std::to_string(test), "len=1986",
               "ev=" + std::to_string(event)});
  }
  static testsupport::Match report(uint8_t event, uint8_t test) {
    return [=](const Msg &r) { return r.type() == MSG_CC_COMMON && r.at(15) == event && r.at(7) == test; };
  }
  bool reported(uint8_t event, uint8_t test, Msg *out = nullptr, int timeout_ms = 5000) {
    return hal->until(IPC_TEST_CTRL, report(event, test), out, timeout_ms);
  }
  // Activates a test instance and waits for its event 8.
  void activate(uint8_t test) {
    test_request(test, 7);
    ASSERT_TRUE(hal->answer_power(KIND_TEST, test, 1)) << hal->log();
    ASSERT_TRUE(reported(8, test)) << hal->log();
  }
  void deactivate(uint8_t test) {
    test_request(test, 9);
    ASSERT_TRUE(hal->answer_power(KIND_TEST, test, 0)) << hal->log();
    ASSERT_TRUE(reported(10, test)) << hal->log();
  }
  std::string loop_log() const { return hal->hw_log("danube_loop_ctrl"); }

  std::unique_ptr<HalHere> hal;
  HW_CTRL_TYPE *loop = nullptr;
};

// The control process reports the worker (event 0), the program reports itself ready (event 2): the
// controller runs only with both, whichever comes first, and only the later one goes on.
TEST_F(Instances, StartReportsInEitherOrderCompleteTheStart) {
  start();
  struct Order {
    uint8_t first, second;
  };
  for (const Order o : {Order{2, 0}, Order{0, 2}}) {
    SCOPED_TRACE("report " + std::to_string(o.first) + " first");
    hal->hold = [&](const Msg &r) { return r.type() == MSG_CE_HAL_COMMON && r.at(15) == o.second; };
    test_request(0, 7);
    ASSERT_TRUE(hal->answer_power(KIND_TEST, 0, 1));
    const auto first_handled = [&] {
      for (const Msg &r : hal->handled_msgs()) {
        if (r.type() == MSG_CE_HAL_COMMON && r.at(15) == o.first) return hal->nof_held() == 1;
      }
      return false;
    };
    ASSERT_TRUE(hal->until_true(first_handled)) << hal->log();
    EXPECT_FALSE(reported(8, 0, nullptr, 300)) << "one report is not enough";
    EXPECT_EQ(loop->eHwCtrlState, o.first == 2 ? HW_CTRL_STATE_CTRL_STARTED : HW_CTRL_STATE_CTRL_START);
    hal->hold = nullptr;
    hal->release_held();
    Msg r;
    ASSERT_TRUE(reported(8, 0, &r)) << hal->log();
    EXPECT_EQ(get_be32(&r.bytes[1970]), IPC_ETH_LOOP);
    EXPECT_EQ(loop->eWorkerState, 2u);
    EXPECT_EQ(loop->eProcState, 2u);
    deactivate(0);
    hal->handled.clear();
  }
  // Each start appended its own arguments and took them off again.
  EXPECT_EQ(haltest::lines_with(loop_log(), "ARGV"),
            (std::vector<std::string>{"ARGV danube_loop_ctrl --procid=54", "ARGV danube_loop_ctrl --procid=54"}));
  EXPECT_EQ(haltest::lines_with(loop_log(), "EXIT"), (std::vector<std::string>{"EXIT 0", "EXIT 0"}));
}

// A release asked for while the instance powers up or starts is held, and replayed once the start is
// done: the requester sees only event 10. Also when every controller already runs for another user,
// so that the start completes within the power confirmation.
TEST_F(Instances, ReleaseWhilePoweringUpIsReplayedAfterTheStart) {
  start();
  // Both are in hal_ctrl's queue before it takes the first: the release arrives while powering up.
  test_request(0, 7);
  test_request(0, 9);
  ASSERT_TRUE(hal->until_log("EVENT_CC_DEACT_REQ while starting state, untested behaviour!")) << hal->log();
  ASSERT_TRUE(hal->answer_power(KIND_TEST, 0, 1));
  ASSERT_TRUE(hal->answer_power(KIND_TEST, 0, 0)) << hal->log();
  EXPECT_TRUE(reported(10, 0)) << hal->log();
  EXPECT_EQ(haltest::lines_with(loop_log(), "EXIT"), std::vector<std::string>{"EXIT 0"}) << "started, then stopped";

  activate(1);
  test_request(2, 7);
  test_request(2, 9);
  ASSERT_TRUE(hal->answer_power(KIND_TEST, 2, 1));
  ASSERT_TRUE(hal->answer_power(KIND_TEST, 2, 0)) << hal->log();
  EXPECT_TRUE(reported(10, 2)) << hal->log();
  for (const Msg &r : hal->got_msgs(IPC_TEST_CTRL)) {
    EXPECT_FALSE(r.type() == MSG_CC_COMMON && r.at(15) == 8 && r.at(7) != 1) << "event 8 for test " << int(r.at(7));
  }
  // The program keeps running for test 1.
  EXPECT_EQ(loop->eHwCtrlState, HW_CTRL_STATE_CTRL_STARTED);
  EXPECT_EQ(haltest::lines_with(loop_log(), "EXIT").size(), 1u);
  deactivate(1);
}

// The shared program dies while both tests are up; when the first test leaves, the controller is
// started again for the second one, which then takes its reports, its supervision and its stop.
TEST_F(Instances, ControllerStartedAgainForTheRemainingUser) {
  start();
  activate(0);
  activate(1);
  const pid_t first = static_cast<pid_t>(loop->tRun.tProgram);
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  Msg error;
  ASSERT_TRUE(hal->until(IPC_TRACE_CTRL, is(MSG_MC_SYSTEM_ERROR, 72), &error)) << hal->log();
  EXPECT_EQ(error.at(16), 1);  // restart flag
  EXPECT_EQ(error.at(5), 0);   // the instance that observed the end first
  const std::string log = hal->log();
  EXPECT_NE(log.find("ctrl process pid<"), std::string::npos);
  EXPECT_NE(log.find("related worker process<danube_loop_ctrl> pid<" + std::to_string(first) + "> returned<0x9->0>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("process<danube_loop_ctrl> pid<" + std::to_string(first) + "> returned<9> -> unclean term"),
            std::string::npos);
  EXPECT_EQ(loop->eHwCtrlState, HW_CTRL_STATE_CTRL_STOPPED);

  deactivate(0);
  ASSERT_TRUE(hal->until_true([&] { return loop->eHwCtrlState == HW_CTRL_STATE_CTRL_STARTED; })) << hal->log();
  EXPECT_EQ(loop->bInstTypeId, KIND_TEST);
  EXPECT_EQ(loop->bInstId, 1);
  // The supervision of the new start ran on test 1 (timer number 201) and ended with the start.
  const auto timer_of_test1 = [](uint16_t type) {
    return [type](const Msg &r) { return r.type() == type && r.at(15) == 201 && r.at(16) == 1 && r.at(17) == 3; };
  };
  EXPECT_TRUE(hal->until(IPC_TIMER, timer_of_test1(MSG_TIMER_START)));
  EXPECT_TRUE(hal->until(IPC_TIMER, timer_of_test1(MSG_TIMER_STOP)));

  deactivate(1);
  EXPECT_EQ(loop->eHwCtrlState, HW_CTRL_STATE_IDLE);
  EXPECT_EQ(haltest::lines_with(loop_log(), "ARGV"),
            (std::vector<std::string>{"ARGV danube_loop_ctrl --procid=54", "ARGV danube_loop_ctrl --procid=54"}));
  EXPECT_EQ(haltest::lines_with(loop_log(), "EXIT"), std::vector<std::string>{"EXIT 0"}) << "the second one was asked";
}

// A start or stop that is not done after the supervision time is reported to the menu once; the
// instance keeps waiting. The test plays the timer service with the handle hal_ctrl gave it.
TEST_F(Instances, SupervisionReportsAStartOrStopThatDoesNotEnd) {
  struct Case {
    const char *script;
    uint8_t timer;
    const char *text;
  };
  const Case cases[] = {
      {"prog=danube_loop_ctrl start noready\n", 0, "HAL: TimerId<200><HAL_TIMER_HW_START> expired"},
      {"prog=danube_loop_ctrl on=MSG_CE_HAL_COMMON/3 drop\n", 1, "HAL: TimerId<200><HAL_TIMER_HW_STOP> expired"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    start(c.script);
    test_request(0, 7);
    ASSERT_TRUE(hal->answer_power(KIND_TEST, 0, 1));
    if (c.timer == 1) {
      ASSERT_TRUE(reported(8, 0)) << hal->log();
      test_request(0, 9);
    }
    Msg timer;
    const auto supervision = [&](const Msg &r) {
      return r.type() == MSG_TIMER_START && r.at(15) == 200 && r.at(16) == 0 && r.at(17) == 3 && r.at(18) == c.timer;
    };
    ASSERT_TRUE(hal->until(IPC_TIMER, supervision, &timer)) << hal->log();
    EXPECT_EQ(get_be32(&timer.bytes[28]), IPC_HAL_CTRL);
    EXPECT_EQ(get_be32(&timer.bytes[37]), 100000u);
    // The timer runs out.
    const std::string handle = testsupport::hex(std::vector<uint8_t>(timer.bytes.begin() + 15, timer.bytes.begin() + 28));
    hal->send(IPC_TIMER, MSG_EXPIRY, {"len=13", "hex@15=" + handle});
    Msg error;
    ASSERT_TRUE(hal->until(IPC_TRACE_CTRL, is(MSG_MC_SYSTEM_ERROR, 71), &error)) << hal->log();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&error.bytes[17])),
              std::string("ZER350_K710M - ") + c.text);
    EXPECT_NE(hal->log().find("system error<71/EO_HAL_CTRL_TIMER_EXPIRED>"), std::string::npos);
    // Reported once; the instance waits on.
    hal->send(IPC_TIMER, MSG_EXPIRY, {"len=13", "hex@15=" + handle});
    EXPECT_TRUE(hal->none_for(IPC_TRACE_CTRL, is(MSG_MC_SYSTEM_ERROR), 1500));
    EXPECT_EQ(loop->eHwCtrlState, c.timer == 0 ? HW_CTRL_STATE_CTRL_START : HW_CTRL_STATE_CTRL_STOP);
    EXPECT_FALSE(reported(c.timer == 0 ? 8 : 10, 0, nullptr, 100));
    hal.reset();
  }
}

TEST_F(Instances, EdgesOfTheInstanceMachine) {
  start();
  // A line without controllers is activated and released at once, without power requests.
  hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=0", "pl=19", "module=5", "len=1986", "ev=7"});
  Msg r;
  ASSERT_TRUE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 8), &r)) << hal->log();
  haltest::expect_activated(r, KIND_PL, 19, 5, 0, "if_no_name");
  hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=0", "pl=19", "module=5", "len=1986", "ev=9"});
  ASSERT_TRUE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 10), &r));
  EXPECT_EQ(r.at(12), 5);
  EXPECT_TRUE(hal->got(IPC_TRACE_CTRL).empty()) << "no power requests";

  // A number beyond the kind's instances names none (38 is "no line").
  hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=0", "pl=38", "len=1986", "ev=7"});
  EXPECT_TRUE(hal->until_log("bInstId<38> beyond the 38 instances of eInstTypeId<0>: wMsgType<144> dropped"))
      << hal->log();
  EXPECT_EQ(hal_inst_get_hw_ctrl(12, 0), nullptr);
  EXPECT_TRUE(hal->until_log("unknown instance type <12>"));

  // A power confirmation "off" while powering up is not the awaited one.
  test_request(0, 7);
  ASSERT_TRUE(hal->answer_power(KIND_TEST, 0, 1, &r));
  EXPECT_EQ(r.at(4), 4);
  EXPECT_EQ(r.at(15), 0) << "no controller of the list needs the module's power";
  EXPECT_EQ(r.at(17), IPC_HAL_CTRL);
  ASSERT_TRUE(reported(8, 0, &r));
  test_request(1, 7);
  hal->send(IPC_MAIN_CTRL, MSG_MC_XMD_POWER_CONF, {"class=4", "len=5", "u8@16=0", "u8@17=14", "u8@18=3", "u8@19=1"});
  EXPECT_TRUE(hal->until_log("power down received but power up requested"));
  EXPECT_FALSE(reported(8, 1, nullptr, 200));
  hal->send(IPC_MAIN_CTRL, MSG_MC_XMD_POWER_CONF, {"class=4", "len=5", "u8@16=1", "u8@17=14", "u8@18=3", "u8@19=1"});
  ASSERT_TRUE(reported(8, 1)) << hal->log();

  // Asked again, an activated instance answers again with the same controller; events for the
  // controller need the internal class.
  test_request(0, 7);
  Msg again;
  ASSERT_TRUE(reported(8, 0, &again));
  EXPECT_EQ(std::vector<uint8_t>(again.bytes.begin() + 1968, again.bytes.begin() + 1994),
            std::vector<uint8_t>(r.bytes.begin() + 1968, r.bytes.begin() + 1994));
  test_request(0, 13);
  EXPECT_TRUE(hal->until_log("rcvd event <13> was unexpected for bMsgTypeID != INTERN_ID"));
  EXPECT_EQ(hal_inst_get_hw_ctrl(KIND_TEST, 0), loop);
  deactivate(0);
  deactivate(1);
  EXPECT_EQ(hal_inst_get_hw_ctrl(KIND_TEST, 0), nullptr);
}

// The driver controller has no program: its worker inserts the driver with the board's command,
// reports ready, and removes the driver on SIGTERM; a failing insert ends it with status 1, which is
// reported as an unclean end.
TEST_F(Instances, DriverWorkerInsertsAndRemovesTheDriver) {
  start();
  const std::string drv_log = hal->path("var/log/drv_scripts.log");
  const auto line13 = [&](uint8_t event) {
    hal->send(IPC_PL_CTRL, MSG_CC_COMMON, {"class=0", "pl=13", "len=1986", "ev=" + std::to_string(event)});
  };
  line13(7);
  ASSERT_TRUE(hal->answer_power(KIND_PL, 13, 1));
  Msg r;
  ASSERT_TRUE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 8), &r)) << hal->log();
  EXPECT_EQ(get_be32(&r.bytes[1970]), IPC_OFF_CTRL);
  EXPECT_EQ(testsupport::read_file(drv_log), "ins.marv_eth_drv\n");
  bool worker_ready = false;
  for (const Msg &h : hal->handled_msgs()) {
    if (h.type() == MSG_CE_HAL_COMMON && h.at(15) == 2 && get_be32(&h.bytes[16]) == IPC_DRV_PROC_0) {
      worker_ready = h.at(4) == KIND_PL && h.at(11) == 13;
    }
  }
  EXPECT_TRUE(worker_ready) << "the worker reports ready for the line that started it";
  line13(9);
  ASSERT_TRUE(hal->answer_power(KIND_PL, 13, 0)) << hal->log();
  ASSERT_TRUE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 10)));
  EXPECT_EQ(testsupport::read_file(drv_log), "ins.marv_eth_drv\nrm.marv_eth_drv\n");
  EXPECT_EQ(hw_board_record_by_name("tMarvDrv")->eHwCtrlState, HW_CTRL_STATE_IDLE);

  setenv("DRV_STUB_RC_ins_marv_eth_drv", "1", 1);
  line13(7);
  ASSERT_TRUE(hal->answer_power(KIND_PL, 13, 1));
  ASSERT_TRUE(hal->until(IPC_TRACE_CTRL, is(MSG_MC_SYSTEM_ERROR, 72))) << hal->log();
  unsetenv("DRV_STUB_RC_ins_marv_eth_drv");
  const std::string log = hal->log();
  EXPECT_NE(log.find("system(<pcCmdStart> => <ins.marv_eth_drv>) => 256"), std::string::npos) << log;
  EXPECT_NE(log.find("related worker process<tMarvDrv> pid<"), std::string::npos);
  EXPECT_NE(log.find("returned<0x100->1>"), std::string::npos);
  EXPECT_EQ(hw_board_record_by_name("tMarvDrv")->eHwCtrlState, HW_CTRL_STATE_CTRL_STOPPED);
  EXPECT_FALSE(hal->until(IPC_PL_CTRL, is(MSG_CC_COMMON, 8), nullptr, 300)) << "the line waits";
}

}  // namespace
