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
#include "test/core/source/test_config_update.h"
#include "test/core/source/test_device_usb.h"
#include "test/core/source/test_download.h"
#include "test/core/source/test_firmware_update.h"
#include "test/core/source/test_ftpserver.h"
#include "test/core/source/test_netscan.h"
#include "test/core/source/test_path_mtu.h"
#include "test/core/source/test_ping.h"
#include "test/core/source/test_portcheck.h"
#include "test/core/source/test_program.h"
#include "test/core/source/test_result_upload.h"
#include "test/core/source/test_traceroute.h"
#include "test/core/source/test_upload.h"
#include "test/core/source/test_web_browser.h"
#include "test/core/tc_here.h"
#include "test/ethernet/source/test_rfc2544.h"
#include "test/ethernet/source/test_rfc2544_2p.h"
#include "test/ethernet/source/test_traffic_generator.h"
#include "test/media/source/test_atmping.h"
#include "test/media/source/test_iptv_scan.h"
#include "test/media/source/test_iptv_vlc.h"
#include "test/media/source/test_stream_analyzer.h"
#include "test/media/source/test_voip_analyse.h"
#include "test/media/source/test_vpi_vci_scan.h"
#include "test/speed/source/test_iperf.h"
#include "test/speed/source/test_ookla_speedtest.h"
#include "test/speed/source/test_truepace.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

// Test type ids of this test's own two type rows. row() compares only against TYPE_PING_RULE, so
// any other type gets the traceroute program row.
constexpr uint8_t TYPE_PING_RULE = 200, TYPE_TRACEROUTE_RULE = 201;
// Timer id that shell_running passes to test_program_stop_guarded. The guard tests read it back as
// the big-endian value at bytes 15–16 of the MSG_TIMER_START that the stop sends.
constexpr uint16_t GUARD_TIMER = 4;
// No-stop origin of tPingRow. A guard expiry reports it as byte 15 of the MSG_MC_SYSTEM_ERROR,
// which both guard tests compare against.
constexpr uint8_t ORIGIN_NO_STOP = 10;

// Script that shell_idle hands to `sh -c`. It is read only when TEST_EV_ACTIVATED arrives, so each
// test assigns it before run_without_services starts the instance.
std::string g_script;

// Program row for TYPE_PING_RULE: the stop sends SIGINT, the wait status is judged by ping's exit
// rule, and a guard expiry reports ORIGIN_NO_STOP.
const TEST_PROGRAM_ROW_TYPE tPingRow = {"source/test_shell", "start_shell", "shell_ctrl", "start_shell_program",
                                        11, 12, 13, ORIGIN_NO_STOP, SIGINT, &tTestExitRulePing};
// Program row for TYPE_TRACEROUTE_RULE: the stop sends SIGKILL, traceroute's exit rule judges the
// end, and 34 is its no-stop origin, read back through bOriginNoStop in
// ControlProcessKilledAtAnyMoment.
const TEST_PROGRAM_ROW_TYPE tTracerouteRow = {"source/test_shell", "start_shell", "shell_ctrl", "start_shell_program",
                                              31, 32, 33, 34, SIGKILL, &tTestExitRuleTraceroute};

// Both handlers and the end step take the row from here. The result is a reference to a
// namespace-scope constant, so the pointer &row(ctx) handed to the program functions stays valid
// for the whole run.
const TEST_PROGRAM_ROW_TYPE &row(TEST_CTX_TYPE &ctx) {
  return ctx.ptInst->eTestType == TYPE_PING_RULE ? tPingRow : tTracerouteRow;
}

// Handler of state 0. Every message other than activation is dropped, so nothing starts before the
// instance is activated.
void shell_idle(TEST_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptMsg) != MSG_CC_COMMON || ctx.ptMsg->abBody[0] != TEST_EV_ACTIVATED) return;
  // The start record has result 1 and error 2. The rows "exit 0" and "kill -9 $$" expect exactly
  // {1, 2, 0, 0}, so for those statuses the exit rule leaves this record as it was set here.
  ctx.ptInst->tEndRecord = {1, 2, 0, 0, {}, 0};
  // Null-terminated argument vector in exec form. The script is the single argument after -c, so
  // the shell parses it, not this code.
  const char *const argv[] = {"sh", "-c", g_script.c_str(), nullptr};
  test_program_start(ctx, &row(ctx), argv, 0);
  // Moves to SHELL_RUNNING after the start call, where start and end reports from the control
  // process are handled.
  adt_sm_set_state_id(&ctx.ptInst->ptTypeSm, 1);
}

// Handler of state 1. It tells apart the control process's start and end reports, the main
// control's stop and a timer expiry, and drops everything else.
void shell_running(TEST_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = ctx.ptMsg;
  int status = 0;
  // test_program_started checks the pid in the report. A report naming another process returns
  // false, and the log line written then is what GuardKillsAProgramThatWillNotStop searches for.
  if (msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_STARTED) {
    if (!test_program_started(ctx)) TEST_LOG("start report refused");
  } else if (msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_TERMINATED) {
    // test_program_ended fills status only for an end report that matches a known program. When it
    // returns false nothing happens, which is why a late end report after a guard expiry yields no
    // trace message.
    if (test_program_ended(ctx, &status)) {
      // Stops the guard timer that a stop may have started before the end record goes out; with no
      // stop, the call still happens.
      stop_test_ctrl_timer(ctx);
      // The row's exit rule turns the raw wait status into the end record and error detail, which
      // WaitStatusesBecomeTheEndRecord checks per script.
      test_end_by_wait_status(ctx, *row(ctx).ptRule, status);
    }
  } else if (msg_type(m) == MSG_CC_COMMON && m->abBody[0] == TEST_EV_STOP) {
    // Set before the stop signal so that whichever path ends the test, the exit report or the
    // guard expiry, the end record carries TEST_ERROR_STOPPED; both guard tests check it at byte
    // 17.
    ctx.ptInst->tEndRecord.bError = TEST_ERROR_STOPPED;
    // Sends the row's stop signal and starts timer GUARD_TIMER with 30. The killed-control test
    // expects exactly the pair {4, 30} from this call.
    test_program_stop_guarded(ctx, &row(ctx), GUARD_TIMER, 30);
  } else if (msg_type(m) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    test_program_guard_expired(ctx, &row(ctx), __LINE__);
    adt_sm_set_state_id(&ctx.ptInst->ptTypeSm, 0);
  }
}

// State ids 0 and 1 match the array positions and the ids used by adt_sm_set_state_id above.
// Neither state has an entry action.
const ADT_SM_STATE_DEF_TYPE a1tShellStates[2] = {{0, "SHELL_IDLE", nullptr, LINE_STATE_THUNK<shell_idle>::run},
                                                 {1, "SHELL_RUNNING", nullptr, LINE_STATE_THUNK<shell_running>::run}};
// Registration hook named by both type rows: it builds the instance's type state machine from both
// shell states. The count 2 must match the size of a1tShellStates.
void reg_shell(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&ctx.ptInst->ptTypeSm, a1tShellStates, 2, ctx.ptInst->bTestId);
}

// Filler for the unused key slots of a type row; only the first slot tells the two rows apart.
constexpr uint8_t X = TEST_TYPE_ROW_NO_ID;
// Both rows register the same state machine and use no connections. Only the type id in the key
// differs, and that id is what row() switches on.
const TEST_TYPE_ROW_TYPE a1tShellTable[] = {
    {{TYPE_PING_RULE, X, X, X}, "shell (ping's rule)", reg_shell, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr},
    {{TYPE_TRACEROUTE_RULE, X, X, X}, "shell (traceroute's rule)", reg_shell, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr},
};

// The type table is global to the process. Each test installs the shell table and TearDown puts
// back the production table, so tests outside this fixture see the real types.
class TestProgram : public ::testing::Test {
 protected:
  void SetUp() override { test_set_type_table(a1tShellTable, 2); }
  void TearDown() override { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }

  // test_ctrl's loop over its own queue until trace_ctrl got the end record; the messages of the
  // menu's kind it received, in order.
  std::vector<Sent> run_to_end(int timeout_ms = 10000) {
    // Everything sent to trace control while waiting, in order; the last element is the end record
    // when the loop returns early.
    std::vector<Sent> menu;
    // The limit counts 100 ms slices, not elapsed time. waited grows by 100 even when own_next
    // returns a message at once, so the default 10000 allows at most 100 polls.
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      LX_MSG_TYPE *m = here.own_next(100);
      if (m != nullptr) here.handle(m);
      // Each message handled may send several to trace control; all are kept so callers can check
      // what came before the end.
      for (Sent &s : here.take(IPC_TRACE_CTRL)) {
        menu.push_back(s);
        // MSG_MC_TEST with 0 is the end record, the point where a run is finished.
        if (s.is(MSG_MC_TEST, 0)) return menu;
      }
    }
    // Timeout: whatever arrived without an end record. The callers' ASSERTs on menu.back() then
    // fail.
    return menu;
  }
  // The next message of the own queue handled; its copy.
  Sent handle_next() {
    // Waits up to 5 seconds. With no message an empty Sent comes back and the callers' is()
    // assertions fail.
    LX_MSG_TYPE *m = here.own_next(5000);
    if (m == nullptr) return {};
    const uint8_t *b = msg_bytes(m);
    // Header plus body length only, copied before handle(m) gets the message.
    Sent s{std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))};
    here.handle(m);
    return s;
  }
  // The test process under test, with its own queue, context and recorded outgoing messages; a new
  // one for each test.
  TcHere here;
};

TEST_F(TestProgram, WaitStatusesBecomeTheEndRecord) {
  struct Row {
    uint8_t type;
    std::string script;
    V record;  // result, error, normally exited, exit status
    // Expected bErrorDetail of instance 2 after the end, 1 for the rows whose record the rule
    // rewrote and 0 otherwise.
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
  // All rows reuse instance 2, so each row must bring it back to TEST_STATE_IDLE and clear the
  // outgoing queues before the next one starts.
  for (const Row &r : rows) {
    g_script = r.script;
    here.run_without_services(2, r.type);
    const std::vector<Sent> menu = run_to_end();
    ASSERT_FALSE(menu.empty()) << r.script;
    const Sent &end = menu.back();
    ASSERT_TRUE(end.is(MSG_MC_TEST, 0)) << r.script;
    // Bytes 16–19 are the four record fields named in Row::record.
    EXPECT_EQ((V{end.at(16), end.at(17), end.at(18), end.at(19)}), r.record) << r.script;
    EXPECT_EQ(ptTest->a1tInst[2].bErrorDetail, r.detail) << r.script;
    // After the exit report the control process must have been waited for, not only the program
    // ended.
    EXPECT_FALSE(program_running(&ptTest->a1tInst[2].tProgram)) << r.script << ": the control process reaped";
    // Deactivation from hal control, then release from main control, returns the instance to idle;
    // the ASSERT stops the loop if it does not.
    here.hal(2, TEST_EV_DEACTIVATED);
    here.cc(IPC_MAIN_CTRL, 2, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(2), TEST_STATE_IDLE) << r.script;
    // Drops leftover trace and hal messages so the next row's run_to_end and checks see only their
    // own.
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

// A program that ignores its stop signal, and what it started itself: the guard kills the whole
// group, reaps the control process and reports the fault; a start report naming another process
// is refused.
TEST_F(TestProgram, GuardKillsAProgramThatWillNotStop) {
  // Where the script writes the pid of the background sleep, so the test can check that it dies
  // with the group.
  const std::string pidfile = here.path("child.pid");
  // SIGINT is ignored, so the ping row's stop signal cannot end the shell. The background sleep is
  // a second process in the program's group that only a group kill reaches.
  g_script = "trap '' INT; sleep 60 & echo $! > " + pidfile + "; wait; wait";
  here.run_without_services(4, TYPE_PING_RULE);
  // Control process pid, kept to check later that the guard reaped it.
  const pid_t ctrl = ptTest->a1tInst[4].tProgram.tCtrl;
  ASSERT_GT(ctrl, 0);

  // A made-up report first: another process's pid, its 16 bits given right.
  LX_MSG_TYPE *fake = TcHere::msg(MSG_CE_TEST_COMMON, std::vector<uint8_t>(9, 0));
  fake->tCtrl.bTestId = 4;
  put_be16(fake->abBody, TEST_CE_EV_STARTED);
  put_be16(&fake->abBody[2], static_cast<uint16_t>(getppid()));
  put_be32(&fake->abBody[5], static_cast<uint32_t>(getppid()));
  here.handle(fake);
  // The refused report must leave the program unknown.
  EXPECT_FALSE(test_program_known(here.tCtx));
  EXPECT_NE(here.log().find("start report refused"), std::string::npos);

  // The real start report from the control process.
  const Sent started = handle_next();
  ASSERT_TRUE(started.is(MSG_CE_TEST_COMMON));
  ASSERT_EQ(started.at(16), TEST_CE_EV_STARTED);
  // Bytes 20–23 are the same big-endian pid field that the fake report filled at abBody[5].
  const pid_t program = static_cast<pid_t>(started.at(20) << 24 | started.at(21) << 16 | started.at(22) << 8 | started.at(23));
  ASSERT_TRUE(test_select(here.tCtx, 4) && test_program_known(here.tCtx));
  // The program leads its own process group, so a kill of the group reaches the background sleep
  // too.
  EXPECT_EQ(getpgid(program), program) << "a group of its own";
  pid_t child = 0;
  // Waits up to 5 seconds for the pid file to hold a positive pid, so the child exists before the
  // stop.
  ASSERT_TRUE(here.run_until([&] { return (std::ifstream(pidfile) >> child) && child > 0; }, 5000));

  // Clears earlier timer and trace messages so the take after the stop sees only the guard's
  // start.
  here.take(IPC_TIMER);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  std::vector<Sent> timer = here.take(IPC_TIMER);
  ASSERT_FALSE(timer.empty());
  const Sent &guard = timer.back();
  ASSERT_TRUE(guard.is(MSG_TIMER_START));
  // Timer id sits at bytes 15–16, the first body bytes of MSG_TIMER_START.
  EXPECT_EQ(get_be16(&guard.bytes[15]), GUARD_TIMER);
  // 200 ms after the SIGINT, the program must still exist. kill with signal 0 only checks that the
  // pid exists.
  usleep(200000);
  EXPECT_EQ(kill(program, 0), 0) << "SIGINT ignored";

  // Builds the expiry from the 13 body bytes of the guard's start message, so it names the same
  // timer and started_test_ctrl_timer accepts it.
  here.handle(TcHere::msg(MSG_EXPIRY, std::vector<uint8_t>(guard.bytes.begin() + 15, guard.bytes.begin() + 28)));
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_GE(menu.size(), 2u);
  // The end record is sent before the fault report.
  EXPECT_TRUE(menu[0].is(MSG_MC_TEST, 0)) << "the end record first";
  EXPECT_EQ(menu[0].at(17), TEST_ERROR_STOPPED);
  const Sent &fault = menu[1];
  ASSERT_TRUE(fault.is(MSG_MC_SYSTEM_ERROR));
  // Byte 5 is the instance, 4 here; bytes 15 and 16 are origin and restart.
  EXPECT_EQ((V{fault.at(15), fault.at(16), fault.at(5)}), (V{ORIGIN_NO_STOP, 1, 4})) << "origin, restart, instance";
  // -1 because the guard already waited for the control process, so it is no longer a child to
  // wait for.
  EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process reaped already";
  // Both the program and its background child must be gone after the group kill.
  EXPECT_TRUE(processes_gone(program));
  EXPECT_TRUE(processes_gone(child)) << "what the program started went with its group";
  EXPECT_FALSE(program_running(&ptTest->a1tInst[4].tProgram));

  // The control process's end report, still in the queue, finds nothing to end.
  for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
  // The late end report finds no known program, so no second end record is sent.
  EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty());
}

// The control process killed (SIGKILL) at several moments of the run: its program then is no
// longer its child, no stop signal reaches it and no end report comes. Whatever the stop signal
// did, the stop starts the guard; its expiry reaps the dead control process and ends the test with
// the end record and the system error, and the instance can be released.
TEST_F(TestProgram, ControlProcessKilledAtAnyMoment) {
  // When the control process is killed: before its start report is handled, while the program
  // runs, or after the stop signal was sent.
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
  // The ready file shows that the trap is set. exec keeps the ignored SIGINT disposition, so the
  // sleep also ignores the SIGINT row's stop.
  g_script = "trap '' INT; : > " + ready + "; exec sleep 30";
  // One instance for all rows, released at the end of each.
  constexpr uint8_t kIndex = 5;
  // Handles every message that arrives with less than 300 ms between them.
  auto drain = [&] {
    for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
  };
  for (const Row &r : rows) {
    // Removes the previous row's ready file so the wait below sees only this run's shell.
    unlink(ready.c_str());
    here.run_without_services(kIndex, r.type);
    const pid_t ctrl = ptTest->a1tInst[kIndex].tProgram.tCtrl;
    ASSERT_GT(ctrl, 0) << r.what;
    // Except before the start report, the report is handled so that the program is known when its
    // control process dies.
    if (r.moment != BEFORE_START_REPORT) {
      const Sent started = handle_next();
      ASSERT_TRUE(started.is(MSG_CE_TEST_COMMON)) << r.what;
      ASSERT_TRUE(test_select(here.tCtx, kIndex) && test_program_known(here.tCtx)) << r.what;
    }
    // The first take consumes timer messages already sent, so later takes see only those caused by
    // this row.
    TimerWatch timers;
    timers.take(here);
    if (r.moment == AFTER_STOP) {
      // The stop is sent only after the trap is in place, so the SIGINT row's signal is ignored,
      // not fatal.
      ASSERT_TRUE(here.run_until([&] { return access(ready.c_str(), F_OK) == 0; }, 5000)) << r.what;
      here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_STOP);
      // The stop started a timer before the control process dies.
      ASSERT_FALSE(timers.take(here).empty()) << r.what;
    }
    // With the control process dead, no end report can arrive and only the guard can end the test.
    ASSERT_EQ(kill(ctrl, SIGKILL), 0) << r.what;
    // The control process is left a zombie, unreaped, so the waitpid check after the expiry shows
    // that the guard itself reaped it.
    ASSERT_TRUE(testsupport::wait_zombie(ctrl, 5000)) << r.what;
    drain();  // a start report the control process sent before it died is taken or refused
    here.take(IPC_TRACE_CTRL);
    // For the first two moments the stop comes after the kill, and must still start the guard.
    if (r.moment != AFTER_STOP) here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_STOP);
    const std::vector<std::pair<uint16_t, uint32_t>> guard = timers.take(here);
    if (r.moment != AFTER_STOP) {
      // Exactly one timer, the guard with id 4 and 30.
      ASSERT_EQ(guard, (std::vector<std::pair<uint16_t, uint32_t>>{{GUARD_TIMER, 30}})) << r.what << ": the guard";
    }
    EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty()) << r.what << ": no end before the guard";

    // Expiry of the last timer that TimerWatch recorded, the guard.
    here.handle(timers.expiry());
    const std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
    // Exactly two messages: the end record and the system error.
    ASSERT_EQ(menu.size(), 2u) << r.what;
    EXPECT_TRUE(menu[0].is(MSG_MC_TEST, 0)) << r.what << ": the end record first";
    EXPECT_EQ(menu[0].at(17), TEST_ERROR_STOPPED) << r.what;
    ASSERT_TRUE(menu[1].is(MSG_MC_SYSTEM_ERROR)) << r.what;
    // Expected origin is the row's own no-stop origin: 10 for the ping row, 34 for the traceroute
    // row.
    EXPECT_EQ((V{menu[1].at(15), menu[1].at(16), menu[1].at(5)}), (V{(r.type == TYPE_PING_RULE ? tPingRow : tTracerouteRow).bOriginNoStop, 1, kIndex}))
        << r.what << ": origin, restart, instance";
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << r.what << ": the control process reaped";
    EXPECT_FALSE(program_running(&ptTest->a1tInst[kIndex].tProgram)) << r.what;

    // Same reset as in the wait-status test, so instance 5 is idle for the next row.
    here.hal(kIndex, TEST_EV_DEACTIVATED);
    here.cc(IPC_MAIN_CTRL, kIndex, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(kIndex), TEST_STATE_IDLE) << r.what;
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

// ---- the start failures of every test type's program ----

// The line a failed fork or exec leaves is each type's own text ("#": the reporting statement's
// source line), the errno text after it (the child that meets the failure here has ENOMEM).
#define RED "\033[0;31m"
// Closes the red colour that RED opens before the ANSI escape text in the expected lines.
#define RESET "\033[0m"
// Expected line shared by many types: "TEST fn(): Error on what" and then the errno text. Literal
// concatenation needs fn and what to be string literals.
#define SHARED(fn, what) "TEST " fn "(): Error on " what START_FAILURE_ERRNO_TEXT

// One row per program row: the three log lines and system-error origins expected from failures at
// the three places.
struct FailureRow {
  const char *name;
  const TEST_PROGRAM_ROW_TYPE *row;
  const char *lines[3];  // the control process's fork, the program's fork, the program's exec
  int origins[3];        // of the system error each sends; 0: none
};

// Expectations only, in the order that places[] uses: fork of the control process, fork of the
// program, exec. The IPv6 rows share their first two origins with the IPv4 rows but expect 13, not
// 138, at exec.
const FailureRow kFailureRows[] = {
    {"ping",
     &tPingProgram,
     {SHARED("start_ping_ctrl_process", "fork"), SHARED("ping_ctrl_process", "fork"),
      SHARED("start_ping_process", "execlp")},
     {11, 12, 13}},
    {"path MTU",
     &tPathMtuPing,
     {RED "TEST start_path_mtu_ctrl_process(): Error on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST path_mtu_ctrl_process(): Error on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST start_ping_process(): Error on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {136, 137, 138}},
    {"path MTU, IPv6",
     &tPathMtuPing6,
     {RED "TEST start_path_mtu_ctrl_process(): Error on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST path_mtu_ctrl_process(): Error on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST start_ping_process(): Error on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {136, 137, 13}},
    {"traceroute",
     &tTracerouteProgram,
     {RED "TEST TRACEROUTE start_traceroute_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST TRACEROUTE traceroute_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST TRACEROUTE start_traceroute_process: \r\033[60CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {23, 24, 25}},
    {"FTP upload (upload instance 2)",
     &tUploadInstProgram,
     {RED "UL[2] # start_upload_inst_ctrl_process: \r\033[50CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "UL[2] # upload_inst_ctrl_process: \r\033[50CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "UL[2] # start_upload_inst_process: \r\033[50CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {27, 28, 29}},
    {"quoll upload (upload instance 2)",
     &tQuollUploadInstProgram,
     {RED "UL[2] # start_quoll_upload_inst_ctrl_process: \r\033[50CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "UL[2] # quoll_upload_inst_ctrl_process: \r\033[50CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "UL[2] # start_quoll_upload_inst_process: \r\033[50CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {27, 28, 29}},
    {"download",
     &tDownloadProgram,
     {RED "TEST DL # start_download_ctrl_process: \r\033[45CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST DL # download_ctrl_process: \r\033[45CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "TEST DL # start_download_process: \r\033[45CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {31, 32, 33}},
    {"FTP server",
     &tFtpserverProgram,
     {SHARED("start_ftpserver_ctrl_process", "fork"), SHARED("ftpserver_ctrl_process", "fork"),
      SHARED("start_ftpserver_process", "execlp")},
     {37, 38, 39}},
    {"web browser",
     &tWebBrowserProgram,
     {SHARED("start_web_browser_ctrl_process", "fork"), SHARED("web_browser_ctrl_process", "fork"),
      SHARED("start_web_browser_process", "execlp")},
     {101, 102, 103}},
    {"network scan",
     &tNetscanProgram,
     {SHARED("start_netscan_ctrl_process", "fork"), SHARED("netscan_ctrl_process", "fork"),
      SHARED("start_netscan_process", "execlp")},
     {109, 110, 111}},
    {"firmware update, check",
     &tFirmwareCheckProgram,
     {SHARED("start_firmware_update_check_process", "fork"), SHARED("firmware_update_check_ctrl_process", "fork"),
      "Error on execlp" START_FAILURE_ERRNO_TEXT},
     {169, 170, 0}},
    {"firmware update, download",
     &tFirmwareDownloadProgram,
     {SHARED("start_firmware_update_process", "fork"), SHARED("firmware_update_ctrl_process", "fork"),
      SHARED("start_firmware_update_process", "execlp")},
     {105, 106, 107}},
    {"configuration update",
     &tConfigUpdateProgram,
     {SHARED("start_config_update_ctrl_process", "fork"), SHARED("config_update_ctrl_process", "fork"),
      SHARED("start_config_update_process", "execlp")},
     {121, 122, 123}},
    {"test-result upload, name check",
     &tResultCheckProgram,
     {"Error on fork" START_FAILURE_ERRNO_TEXT, "Error on fork" START_FAILURE_ERRNO_TEXT,
      "Error on execlp" START_FAILURE_ERRNO_TEXT},
     {0, 0, 0}},
    {"test-result upload, name check over FTPS",
     &tResultCheckFtpsProgram,
     {"Error on fork" START_FAILURE_ERRNO_TEXT, "Error on fork" START_FAILURE_ERRNO_TEXT,
      "Error on execlp" START_FAILURE_ERRNO_TEXT},
     {0, 0, 0}},
    {"test-result upload",
     &tResultUploadProgram,
     {SHARED("start_test_result_upload_ctrl_process", "fork"), SHARED("test_result_upload_ctrl_process", "fork"),
      SHARED("start_test_result_upload_process", "execlp")},
     {125, 126, 127}},
    {"test-result upload over FTPS",
     &tResultUploadFtpsProgram,
     {SHARED("start_test_result_upload_ftps_ctrl_process", "fork"),
      SHARED("test_result_upload_ftps_ctrl_process", "fork"),
      SHARED("start_test_result_upload_ftps_process", "execlp")},
     {125, 126, 127}},
    {"port check",
     &tPortcheckProgram,
     {SHARED("portcheck_start_portcheck_client_ctrl_process", "fork"), SHARED("portcheck_client_ctrl_process", "fork"),
      SHARED("portcheck_start_portcheck_client_process", "execlp")},
     {162, 163, 164}},
    {"copper test box",
     &tWkbProgram,
     {SHARED("start_wkb_ctrl_process", "fork"), SHARED("wkb_ctrl_process", "fork"),
      SHARED("start_wkb_process", "execlp")},
     {74, 75, 76}},
    {"traffic generator, pkt_gen_ctrl",
     &tTrafficgenPktGenRow,
     {SHARED("trafficgen_start_pkt_gen_ctrl", "fork"), SHARED("trafficgen_pkt_gen_ctrl_process", "fork"),
      SHARED("trafficgen_start_pkt_gen_ctrl_process", "execlp")},
     {67, 68, 69}},
    {"traffic generator, arping",
     &tTrafficgenArpingRow,
     {SHARED("trafficgen_start_arping", "fork"), SHARED("trafficgen_arping_process", "fork"),
      SHARED("trafficgen_start_arping_process", "execlp")},
     {67, 68, 69}},
    {"traffic generator, ndisc6",
     &tTrafficgenNdisc6Row,
     {SHARED("trafficgen_start_ndisc6", "fork"), SHARED("trafficgen_ndisc6_process", "fork"),
      SHARED("trafficgen_start_ndisc6_process", "execlp")},
     {129, 130, 131}},
    {"RFC 2544, pkt_gen_ctrl",
     &tRfc2544PgcRow,
     {"\033[31mRFC2544 # rfc2544_start_pgc_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_pgc_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_start_pgc_process: \r\033[60CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {67, 68, 69}},
    {"RFC 2544, arping",
     &tRfc2544ArpingRow,
     {"\033[31mRFC2544 # rfc2544_start_arping_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_arping_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_start_arping_process: \r\033[60CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {87, 88, 89}},
    {"RFC 2544, ndisc6",
     &tRfc2544Ndisc6Row,
     {"\033[31mRFC2544 # rfc2544_start_ndisc6_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_ndisc6_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "\033[31mRFC2544 # rfc2544_start_ndisc6_process: \r\033[60CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {129, 130, 131}},
    {"RFC 2544 two-port",
     &tRfc2544TwoPortPgcRow,
     {RED "RFC2544 2P # rfc2544_2p_start_pgc_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "RFC2544 2P # rfc2544_2p_pgc_ctrl_process: \r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "RFC2544 2P # rfc2544_2p_start_pgc_process: \r\033[60CError on execlp" RESET START_FAILURE_ERRNO_TEXT},
     {67, 68, 69}},
    {"ATM OAM ping",
     &tAtmPingProgram,
     {SHARED("start_atmping_ctrl_process", "fork"), SHARED("atmping_ctrl_process", "fork"),
      SHARED("start_atmping_process", "execlp")},
     {49, 50, 51}},
    {"ATM VPI/VCI scan",
     &tVpiVciScanProgram,
     {SHARED("start_vpi_vci_scan_ctrl_process", "fork"), SHARED("vpi_vci_scan_ctrl_process", "fork"),
      SHARED("start_vpi_vci_scan_process", "execlp")},
     {49, 50, 51}},
    {"stream analyzer",
     &tStreamAnalyzerRow,
     {RED "SPAWN # spawn_ctrl_proc_with_execvp:\r\033[45CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "SPAWN # spawn_execvp:\r\033[45CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "SPAWN # spawn_execvp:\r\033[45CError on execvp for Program</usr/sbin/stream_analyzer>" RESET
          START_FAILURE_ERRNO_TEXT},
     {0, 0, 0}},
    {"IPTV channel scan",
     &tIptvScanRow,
     {"start_iptv_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
      "iptv_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
      "start_iptv_scan_process(): Error on execlp" START_FAILURE_ERRNO_TEXT},
     {11, 12, 13}},
    {"IPTV player",
     &tIptvVlcRow,
     {SHARED("start_iptv_vlc_ctrl_process", "fork"), SHARED("iptv_vlc_ctrl_process", "fork"),
      SHARED("start_iptv_vlc_process", "execlp")},
     {42, 43, 44}},
    {"passive VoIP analysis",
     &tVoipAnalyseRow,
     {RED "ANALYSE # start_voip_analyse_ctrl_process:\r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      RED "ANALYSE # voip_analyse_ctrl_process:\r\033[60CError on fork" RESET START_FAILURE_ERRNO_TEXT,
      "source/test_voip_analyse start_voip_analyse_process(): Error on execlp" START_FAILURE_ERRNO_TEXT},
     {97, 98, 99}},
    {"truepace throughput",
     &tThroughputProgram,
     {SHARED("truepace_start_iperf_ctrl_process", "fork"), SHARED("truepace_iperf_ctrl_process", "fork"),
      SHARED("truepace_start_iperf_process", "execlp")},
     {113, 114, 115}},
    {"truepace bottleneck bandwidth",
     &tBottleneckProgram,
     {SHARED("truepace_start_iperf_ctrl_process", "fork"), SHARED("truepace_iperf_ctrl_process", "fork"),
      SHARED("truepace_start_iperf_process", "execlp")},
     {113, 114, 115}},
    {"Zelvo truepace throughput",
     &tZelvoThroughputProgram,
     {SHARED("zelvo_truepace_start_iperf_ctrl_process", "fork"), SHARED("zelvo_truepace_iperf_ctrl_process", "fork"),
      SHARED("zelvo_truepace_start_iperf_process", "execlp")},
     {113, 114, 115}},
    {"truepace load-balancer client",
     &tLbClientProgram,
     {SHARED("truepace_start_tq_lb_client_ctrl_process", "fork"), SHARED("truepace_tq_lb_client_ctrl_process", "fork"),
      SHARED("truepace_start_tq_lb_client_process", "execlp")},
     {166, 167, 168}},
    {"Zelvo truepace load-balancer client",
     &tZelvoLbClientProgram,
     {SHARED("zelvo_truepace_start_tq_lb_client_ctrl_process", "fork"),
      SHARED("zelvo_truepace_tq_lb_client_ctrl_process", "fork"),
      SHARED("zelvo_truepace_start_tq_lb_client_process", "execlp")},
     {166, 167, 168}},
    {"truepace path MTU",
     &tTruepacePing,
     {SHARED("truepace_start_path_mtu_ctrl_process", "fork"), SHARED("truepace_path_mtu_ctrl_process", "fork"),
      SHARED("truepace_start_ping_process", "execlp")},
     {136, 137, 138}},
    {"truepace path MTU, IPv6",
     &tTruepacePing6,
     {SHARED("truepace_start_path_mtu_ctrl_process", "fork"), SHARED("truepace_path_mtu_ctrl_process", "fork"),
      SHARED("truepace_start_ping_process", "execlp")},
     {136, 137, 13}},
    {"Zelvo truepace ping",
     &tZelvoTruepacePing,
     {SHARED("zelvo_truepace_start_ping_ctrl_process", "fork"), SHARED("zelvo_truepace_ping_ctrl_process", "fork"),
      SHARED("zelvo_truepace_start_ping_process", "execlp")},
     {136, 137, 138}},
    {"Zelvo truepace ping, IPv6",
     &tZelvoTruepacePing6,
     {SHARED("zelvo_truepace_start_ping_ctrl_process", "fork"), SHARED("zelvo_truepace_ping_ctrl_process", "fork"),
      SHARED("zelvo_truepace_start_ping_process", "execlp")},
     {136, 137, 13}},
    {"iperf client",
     &tIperfProgram,
     {SHARED("start_iperf_ctrl_process", "fork"), SHARED("iperf_ctrl_process", "fork"),
      SHARED("start_iperf_process", "execlp")},
     {113, 114, 115}},
    {"iperf server",
     &tIperfServerProgram,
     {SHARED("start_iperfserver_ctrl_process", "fork"), SHARED("iperfserver_ctrl_process", "fork"),
      SHARED("start_iperfserver_process", "execlp")},
     {117, 118, 119}},
    {"Ookla speed test (instance 3)",
     &tOoklaProgram,
     {"TEST 3 ookla_speedtest_start_ookla_ctrl_ctrl_process Error on fork" START_FAILURE_ERRNO_TEXT,
      "TEST 3 ookla_speedtest_ookla_ctrl_ctrl_process Error on fork" START_FAILURE_ERRNO_TEXT,
      "TEST 3 ookla_speedtest_start_ookla_ctrl_process Error on execlp" START_FAILURE_ERRNO_TEXT},
     {139, 140, 141}},
};

// Each type's program started through the starter seam on instance 3 (upload instance 2), then
// each failure met by its own process: the line is the type's own, with the errno text, and the
// menu gets the system error of that place (or none where the type sends none).
TEST(TestProgramFailures, EachTypeLogsItsOwnLineWithTheErrnoText) {
  // A plain TEST, not the fixture: the production type table stays installed and only the program
  // starter is replaced.
  TcHere here;
  // Instance 3 is selected once; every row starts in its tProgram.
  ASSERT_TRUE(test_select(here.tCtx, 3));
  // The starter seam runs capture_start in place of the real start for every program started until
  // it is reset.
  program_set_starter(capture_start);
  const char *const argv[] = {"program", nullptr};
  // The three failure places, in the same order as FailureRow::lines and origins.
  const CTRL_PROCESS_FAILURE_TYPE places[3] = {CTRL_FAIL_FORK_CTRL, CTRL_FAIL_FORK_PROGRAM, CTRL_FAIL_EXEC};
  for (const FailureRow &r : kFailureRows) {
    // Each row is started once in instance 3's program slot with 2 as the upload instance, which
    // the UL[2] lines expect; the three failures then use that start.
    test_program_start_in(here.tCtx, &ptTest->a1tInst[3].tProgram, 2, r.row, argv, 0);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(r.name) + ", failure " + std::to_string(i));
      // Makes the given place fail and returns the line logged and the system errors sent.
      const StartFailure f = start_failure(here, places[i]);
      EXPECT_TRUE(log_line_matches(f.line, r.lines[i]))
          << ::testing::PrintToString(f.line) << "\nwanted " << ::testing::PrintToString(std::string(r.lines[i]));
      std::vector<int> origins;
      for (const StartFailure::Error &e : f.errors) origins.push_back(e.origin);
      // Either exactly one system error with the expected origin, or none where the row has 0.
      EXPECT_EQ(origins, r.origins[i] == 0 ? std::vector<int>{} : std::vector<int>{r.origins[i]});
    }
  }
  // Restores the real starter and clears instance 3's program state, so tests run after this one
  // start real processes from an empty slot.
  program_set_starter(nullptr);
  ptTest->a1tInst[3].tProgram = {};
}

}  // namespace
}  // namespace testctrltest
