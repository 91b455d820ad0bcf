// A test's outside program under its control process: test_ctrl is the test process (TcHere), the
// control processes are real and report on its real queue, the programs are real shells. A type
// row of the test's own runs `sh -c SCRIPT` when its environment is ready, stops it with the row's
// stop signal and ends by the row's exit rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/source/test_program.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

constexpr uint8_t TYPE_PING_RULE = 200, TYPE_TRACEROUTE_RULE = 201;
constexpr uint16_t GUARD_TIMER = 4;
constexpr uint8_t ORIGIN_NO_STOP = 10;

std::string g_script;

const TEST_PROGRAM_ROW_TYPE tPingRow = {"source/test_shell", "start_shell", "shell_ctrl", "start_shell_program",
                                        11, 12, 13, ORIGIN_NO_STOP, SIGINT, &tTestExitRulePing};
const TEST_PROGRAM_ROW_TYPE tTracerouteRow = {"source/test_shell", "start_shell", "shell_ctrl", "start_shell_program",
                                              31, 32, 33, 34, SIGKILL, &tTestExitRuleTraceroute};

const TEST_PROGRAM_ROW_TYPE &row(TEST_CTX_TYPE &ctx) {
  return ctx.ptInst->eTestType == TYPE_PING_RULE ? tPingRow : tTracerouteRow;
}

void shell_idle(TEST_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptMsg) != MSG_CC_COMMON || ctx.ptMsg->abBody[0] != TEST_EV_ACTIVATED) return;
  ctx.ptInst->tEndRecord = {1, 2, 0, 0, {}, 0};
  const char *const argv[] = {"sh", "-c", g_script.c_str(), nullptr};
  test_program_start(ctx, &row(ctx), argv, 0);
  adt_sm_set_state_id(&ctx.ptInst->ptTypeSm, 1);
}

void shell_running(TEST_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = ctx.ptMsg;
  int status = 0;
  if (msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_STARTED) {
    if (!test_program_started(ctx)) TEST_LOG("start report refused");
  } else if (msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_TERMINATED) {
    if (test_program_ended(ctx, &status)) {
      stop_test_ctrl_timer(ctx);
      test_end_by_wait_status(ctx, *row(ctx).ptRule, status);
    }
  } else if (msg_type(m) == MSG_CC_COMMON && m->abBody[0] == TEST_EV_STOP) {
    ctx.ptInst->tEndRecord.bError = TEST_ERROR_STOPPED;
    test_program_stop_guarded(ctx, &row(ctx), GUARD_TIMER, 30);
  } else if (msg_type(m) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    test_program_guard_expired(ctx, &row(ctx), __LINE__);
    adt_sm_set_state_id(&ctx.ptInst->ptTypeSm, 0);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tShellStates[2] = {{0, "SHELL_IDLE", nullptr, LINE_STATE_THUNK<shell_idle>::run},
                                                 {1, "SHELL_RUNNING", nullptr, LINE_STATE_THUNK<shell_running>::run}};
void reg_shell(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&ctx.ptInst->ptTypeSm, a1tShellStates, 2, ctx.ptInst->bTestId);
}

constexpr uint8_t X = TEST_TYPE_ROW_NO_ID;
const TEST_TYPE_ROW_TYPE a1tShellTable[] = {
    {{TYPE_PING_RULE, X, X, X}, "shell (ping's rule)", reg_shell, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr},
    {{TYPE_TRACEROUTE_RULE, X, X, X}, "shell (traceroute's rule)", reg_shell, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr},
};

class TestProgram : public ::testing::Test {
 protected:
  void SetUp() override { test_set_type_table(a1tShellTable, 2); }
  void TearDown() override { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }

  // test_ctrl's loop over its own queue until trace_ctrl got the end record; the messages of the
  // menu's kind it received, in order.
  std::vector<Sent> run_to_end(int timeout_ms = 10000) {
    std::vector<Sent> menu;
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      LX_MSG_TYPE *m = here.own_next(100);
      if (m != nullptr) here.handle(m);
      for (Sent &s : here.take(IPC_TRACE_CTRL)) {
        menu.push_back(s);
        if (s.is(MSG_MC_TEST, 0)) return menu;
      }
    }
    return menu;
  }
  // The next message of the own queue handled; its copy.
  Sent handle_next() {
    LX_MSG_TYPE *m = here.own_next(5000);
    if (m == nullptr) return {};
    const uint8_t *b = msg_bytes(m);
    Sent s{std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))};
    here.handle(m);
    return s;
  }
  TcHere here;
};

TEST_F(TestProgram, WaitStatusesBecomeTheEndRecord) {
  struct Row {
    uint8_t type;
    std::string script;
    V record;  // result, error, normally exited, exit status
    int detail;
  } rows[] = {
      {TYPE_PING_RULE, "exit 249", {0, 56, 1, 50}, 1},
      {TYPE_PING_RULE, "exit 3", {0, 2, 0, 3}, 0},
      {TYPE_PING_RULE, "exit 208", {0, 10, 1, 9}, 1},
      {TYPE_PING_RULE, "exit 0", {1, 2, 0, 0}, 0},
      {TYPE_PING_RULE, "kill -9 $$", {1, 2, 0, 0}, 0},
      {TYPE_TRACEROUTE_RULE, "exit 236", {0, 56, 1, 36}, 1},
      {TYPE_TRACEROUTE_RULE, "exit 223", {0, 15, 1, 23}, 1},
      {TYPE_TRACEROUTE_RULE, "kill -9 $$", {1, 2, 0, 0}, 0},
  };
  for (const Row &r : rows) {
    g_script = r.script;
    here.run_without_services(2, r.type);
    const std::vector<Sent> menu = run_to_end();
    ASSERT_FALSE(menu.empty()) << r.script;
    const Sent &end = menu.back();
    ASSERT_TRUE(end.is(MSG_MC_TEST, 0)) << r.script;
    EXPECT_EQ((V{end.at(16), end.at(17), end.at(18), end.at(19)}), r.record) << r.script;
    EXPECT_EQ(ptTest->a1tInst[2].bErrorDetail, r.detail) << r.script;
    EXPECT_FALSE(program_running(&ptTest->a1tInst[2].tProgram)) << r.script << ": the control process reaped";
    here.hal(2, TEST_EV_DEACTIVATED);
    here.cc(IPC_MAIN_CTRL, 2, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(2), TEST_STATE_IDLE) << r.script;
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

// A program that ignores its stop signal, and what it started itself: the guard kills the whole
// group, reaps the control process and reports the fault; a start report naming another process
// is refused.
TEST_F(TestProgram, GuardKillsAProgramThatWillNotStop) {
  const std::string pidfile = here.path("child.pid");
  g_script = "trap '' INT; sleep 60 & echo $! > " + pidfile + "; wait; wait";
  here.run_without_services(4, TYPE_PING_RULE);
  const pid_t ctrl = ptTest->a1tInst[4].tProgram.tCtrl;
  ASSERT_GT(ctrl, 0);

  // A made-up report first: another process's pid, its 16 bits given right.
  LX_MSG_TYPE *fake = TcHere::msg(MSG_CE_TEST_COMMON, std::vector<uint8_t>(9, 0));
  fake->tCtrl.bTestId = 4;
  put_be16(fake->abBody, TEST_CE_EV_STARTED);
  put_be16(&fake->abBody[2], static_cast<uint16_t>(getppid()));
  put_be32(&fake->abBody[5], static_cast<uint32_t>(getppid()));
  here.handle(fake);
  EXPECT_FALSE(test_program_known(here.tCtx));
  EXPECT_NE(here.log().find("start report refused"), std::string::npos);

  const Sent started = handle_next();
  ASSERT_TRUE(started.is(MSG_CE_TEST_COMMON));
  ASSERT_EQ(started.at(16), TEST_CE_EV_STARTED);
  const pid_t program = static_cast<pid_t>(started.at(20) << 24 | started.at(21) << 16 | started.at(22) << 8 | started.at(23));
  ASSERT_TRUE(test_select(here.tCtx, 4) && test_program_known(here.tCtx));
  EXPECT_EQ(getpgid(program), program) << "a group of its own";
  pid_t child = 0;
  ASSERT_TRUE(here.run_until([&] { return (std::ifstream(pidfile) >> child) && child > 0; }, 5000));

  here.take(IPC_TIMER);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  std::vector<Sent> timer = here.take(IPC_TIMER);
  ASSERT_FALSE(timer.empty());
  const Sent &guard = timer.back();
  ASSERT_TRUE(guard.is(MSG_TIMER_START));
  EXPECT_EQ(get_be16(&guard.bytes[15]), GUARD_TIMER);
  usleep(200000);
  EXPECT_EQ(kill(program, 0), 0) << "SIGINT ignored";

  here.handle(TcHere::msg(MSG_EXPIRY, std::vector<uint8_t>(guard.bytes.begin() + 15, guard.bytes.begin() + 28)));
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_GE(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is(MSG_MC_TEST, 0)) << "the end record first";
  EXPECT_EQ(menu[0].at(17), TEST_ERROR_STOPPED);
  const Sent &fault = menu[1];
  ASSERT_TRUE(fault.is(MSG_MC_SYSTEM_ERROR));
  EXPECT_EQ((V{fault.at(15), fault.at(16), fault.at(5)}), (V{ORIGIN_NO_STOP, 1, 4})) << "origin, restart, instance";
  EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process reaped already";
  EXPECT_TRUE(processes_gone(program));
  EXPECT_TRUE(processes_gone(child)) << "what the program started went with its group";
  EXPECT_FALSE(program_running(&ptTest->a1tInst[4].tProgram));

  // The control process's end report, still in the queue, finds nothing to end.
  for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
  EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty());
}

// The control process killed (SIGKILL) at several moments of the run: its program then is no
// longer its child, no stop signal reaches it and no end report comes. Whatever the stop signal
// did, the stop starts the guard; its expiry reaps the dead control process and ends the test with
// the end record and the system error, and the instance can be released.
TEST_F(TestProgram, ControlProcessKilledAtAnyMoment) {
  enum Moment { BEFORE_START_REPORT, RUNNING, AFTER_STOP };
  struct Row {
    uint8_t type;
    Moment moment;
    const char *what;
  } rows[] = {
      {TYPE_PING_RULE, BEFORE_START_REPORT, "SIGINT row, killed before its start report was taken"},
      {TYPE_PING_RULE, RUNNING, "SIGINT row, killed while its program runs"},
      {TYPE_PING_RULE, AFTER_STOP, "SIGINT row, killed after the stop signal"},
      {TYPE_TRACEROUTE_RULE, BEFORE_START_REPORT, "SIGKILL row, killed before its start report was taken"},
      {TYPE_TRACEROUTE_RULE, RUNNING, "SIGKILL row, killed while its program runs"},
  };
  // The program ignores SIGINT (and says so); it ends on the SIGTERM it gets when its control
  // process dies.
  const std::string ready = here.path("ready");
  g_script = "trap '' INT; : > " + ready + "; exec sleep 30";
  constexpr uint8_t kIndex = 5;
  auto drain = [&] {
    for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
  };
  for (const Row &r : rows) {
    unlink(ready.c_str());
    here.run_without_services(kIndex, r.type);
    const pid_t ctrl = ptTest->a1tInst[kIndex].tProgram.tCtrl;
    ASSERT_GT(ctrl, 0) << r.what;
    if (r.moment != BEFORE_START_REPORT) {
      const Sent started = handle_next();
      ASSERT_TRUE(started.is(MSG_CE_TEST_COMMON)) << r.what;
      ASSERT_TRUE(test_select(here.tCtx, kIndex) && test_program_known(here.tCtx)) << r.what;
    }
    TimerWatch timers;
    timers.take(here);
    if (r.moment == AFTER_STOP) {
      ASSERT_TRUE(here.run_until([&] { return access(ready.c_str(), F_OK) == 0; }, 5000)) << r.what;
      here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_STOP);
      ASSERT_FALSE(timers.take(here).empty()) << r.what;
    }
    ASSERT_EQ(kill(ctrl, SIGKILL), 0) << r.what;
    ASSERT_TRUE(testsupport::wait_zombie(ctrl, 5000)) << r.what;
    drain();  // a start report the control process sent before it died is taken or refused
    here.take(IPC_TRACE_CTRL);
    if (r.moment != AFTER_STOP) here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_STOP);
    const std::vector<std::pair<uint16_t, uint32_t>> guard = timers.take(here);
    if (r.moment != AFTER_STOP) {
      ASSERT_EQ(guard, (std::vector<std::pair<uint16_t, uint32_t>>{{GUARD_TIMER, 30}})) << r.what << ": the guard";
    }
    EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty()) << r.what << ": no end before the guard";

    here.handle(timers.expiry());
    const std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
    ASSERT_EQ(menu.size(), 2u) << r.what;
    EXPECT_TRUE(menu[0].is(MSG_MC_TEST, 0)) << r.what << ": the end record first";
    EXPECT_EQ(menu[0].at(17), TEST_ERROR_STOPPED) << r.what;
    ASSERT_TRUE(menu[1].is(MSG_MC_SYSTEM_ERROR)) << r.what;
    EXPECT_EQ((V{menu[1].at(15), menu[1].at(16), menu[1].at(5)}), (V{(r.type == TYPE_PING_RULE ? tPingRow : tTracerouteRow).bOriginNoStop, 1, kIndex}))
        << r.what << ": origin, restart, instance";
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << r.what << ": the control process reaped";
    EXPECT_FALSE(program_running(&ptTest->a1tInst[kIndex].tProgram)) << r.what;

    here.hal(kIndex, TEST_EV_DEACTIVATED);
    here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(kIndex), TEST_STATE_IDLE) << r.what;
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

}  // namespace
}  // namespace testctrltest
