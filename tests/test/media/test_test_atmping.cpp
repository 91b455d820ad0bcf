// The ATM OAM ping machine (type 5) in test_ctrl run by the test process, with atm_oam's queue
// read back and a child of the test process as the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "common_lib/program_record.h"
#include "media/atm_machine.h"

namespace atmtest {
namespace {

using V = std::vector<int>;
constexpr std::size_t PING_AT = 404;
constexpr uint8_t TYPE = 5;

class AtmPing : public ::testing::Test {
 protected:
  // VPI, VCI, count, loopback parameter, kind.
  void settings(uint8_t vpi, uint16_t vci, uint16_t count, uint32_t param, uint8_t kind) {
    m.settings(PING_AT, {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), vpi,
                         static_cast<uint8_t>(vci >> 8), static_cast<uint8_t>(vci), static_cast<uint8_t>(param >> 24),
                         static_cast<uint8_t>(param >> 16), static_cast<uint8_t>(param >> 8),
                         static_cast<uint8_t>(param), kind});
  }
  // Started and ready (in the order given): the machine runs and sent its one request.
  void run(uint8_t index, const FakeProgram &p, bool ready_first) {
    if (ready_first) m.event(index, 20);
    m.started(index, p.pid());
    if (!ready_first) m.event(index, 20);
    ASSERT_EQ(m.type_state(index), 2u);
  }
  V end_record(uint8_t index) {
    const TEST_END_RECORD_TYPE &e = ptTest->a1tInst[index].tEndRecord;
    return {e.bResult, e.bError, e.boNormalExited, e.bExitStatus};
  }
  AtmMachine m;
};

// The command line, the one request (its bytes and its zero control block) whichever of the start
// report and the ready event comes first, the cells relayed in the menu's byte order, record 29 from
// the last result record, SIGTERM to the program after the end indication, the end from its status.
TEST_F(AtmPing, RequestRecordsAndTheEnd) {
  for (bool ready_first : {false, true}) {
    SCOPED_TRACE(ready_first ? "ready first" : "started first");
    settings(8, 35, 5, 0x01020304, 2);
    AtmMachine::started_programs().clear();
    m.start(3, TYPE);
    EXPECT_EQ(AtmMachine::started_programs(), (std::vector<std::string>{"atm_oam_ping -nPhysProcessId 41 -bTestId 3"}));
    EXPECT_EQ(m.timers().back(), 1);
    FakeProgram p;
    run(3, p, ready_first);
    EXPECT_EQ(m.timers(), ready_first ? V{1} : V{2}) << "60 s after a ready event first, 10 s after the start report";
    const std::vector<Sent> req = m.to_atm_oam();
    ASSERT_EQ(req.size(), 1u);
    const Sent &r = req[0];
    EXPECT_EQ(r.type(), MSG_CE_TEST_COMMON);
    EXPECT_EQ(r.bytes.size(), 15u + 76u);
    EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.begin() + 17), (Bytes{3, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 19}));
    Bytes want = {0, 0, 0, 41, 0, 0, 0, 3, 0, 0, 0, 5};
    want.insert(want.end(), 16, 0xFF);
    want.insert(want.end(), {'0', '.', '0', '.', '1'});
    want.insert(want.end(), 11, 0);
    want.insert(want.end(), {0, 0, 0, 1, 0, 0, 0, 35, 0, 0, 0, 8, 3, 1, 2, 3, 4});
    want.insert(want.end(), 13, 0);
    EXPECT_EQ(Bytes(r.bytes.begin() + 17, r.bytes.end()), want);

    m.event(3, 21, cell_indication(2, 0x00AB1234, 0x0A0B0C0D, 35, 8));
    m.event(3, 21, cell_indication(1, 0x99, 7, 35, 8));
    m.event(3, 23, end_indication(0, 2, {{1, 2, 3, 4, 5, 6, 7}, {10, 11, 12, 13, 14, 15, 0x01020304}}));
    const std::vector<Bytes> recs = m.records(3);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], (Bytes{28, 0x0D, 0x0C, 0x0B, 0x0A, 8, 0, 35, 0, 0x34, 0x12}));
    EXPECT_EQ(recs[1], (Bytes{27, 7, 0, 0, 0, 8, 0, 35, 0}));
    EXPECT_EQ(recs[2], (Bytes{29, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 14, 0, 0, 0, 15, 0, 0, 0, 4, 3, 2, 1}));
    EXPECT_EQ(m.type_state(3), 4u);
    EXPECT_EQ(m.timers(), V{4});
    const int st = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "SIGTERM to the program";
    m.terminated(3, 0);
    EXPECT_EQ(m.records(3), (std::vector<Bytes>{{0, 1, 0, 1, 0, 0, 0, 0}}));
    EXPECT_EQ(m.type_state(3), 0u);
    m.release(3);
  }
}

// End causes 0..3 and another, and the cell code of each loopback kind.
TEST_F(AtmPing, EndCausesAndCellCodes) {
  struct Row {
    uint8_t kind, code;
    uint32_t cause;
    V result;  // result flag, error
  } rows[] = {{0, 4, 0, {1, 0}}, {1, 5, 1, {0, 26}}, {2, 3, 2, {0, 1}}, {3, 4, 3, {0, 27}}, {0, 4, 9, {0, 29}}};
  uint8_t index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << int(r.kind) << " cause " << r.cause);
    settings(1, 40, 1, 0, r.kind);
    m.start(index, TYPE);
    FakeProgram p;
    run(index, p, false);
    const std::vector<Sent> req = m.to_atm_oam();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].at(73), r.code);
    m.event(index, 23, end_indication(r.cause, 1, {{0, 0, 0, 0, 0, 0, 0}}));
    p.ended(5000);
    m.terminated(index, 0);
    const std::vector<Bytes> recs = m.records(index);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ((V{recs[1][1], recs[1][2]}), r.result);
    ++index;
  }
  EXPECT_NE(m.here.log().find("unknown atmping end cause"), std::string::npos);
}

// A stop while running asks the program to stop and waits 5 s for the end indication, whose cause
// decides; the program that then ends on its own leaves error 25 and its exit status.
TEST_F(AtmPing, StopWhileRunningAndAProgramThatEndsByItself) {
  settings(8, 35, 100, 0, 0);
  m.start(1, TYPE);
  FakeProgram p;
  run(1, p, true);
  m.to_atm_oam();
  m.timers();
  m.here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  const std::vector<Sent> stop = m.to_atm_oam();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(Bytes(stop[0].bytes.begin() + 4, stop[0].bytes.end()), (Bytes{3, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 22, 0}));
  EXPECT_EQ(m.timers(), V{3});
  EXPECT_EQ(m.type_state(1), 3u);
  m.event(1, 23, end_indication(0, 1, {{5, 5, 0, 1, 1, 1, 0}}));
  EXPECT_EQ(end_record(1), (V{1, 0, 0, 0})) << "the end cause decides";
  p.ended(5000);
  m.terminated(1, 0);
  EXPECT_EQ(m.records(1).back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));

  // Running, and the program ends without an end indication.
  m.start(2, TYPE);
  FakeProgram q;
  run(2, q, false);
  m.terminated(2, 3 << 8);
  EXPECT_EQ(m.records(2).back(), (Bytes{0, 0, 25, 1, 3, 0, 0, 0}));
  EXPECT_EQ(m.type_state(2), 0u);
}

// A stop while starting sends no stop request; without a reported program no signal goes anywhere,
// yet the guard runs and the test ends after its second expiry, without a system error. A late
// start report in the KILL state gets SIGTERM.
TEST_F(AtmPing, StopWhileStartingEndsWithoutAProgram) {
  settings(8, 35, 5, 0, 2);
  m.start(4, TYPE);
  m.timers();
  m.here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  EXPECT_TRUE(m.to_atm_oam().empty());
  EXPECT_EQ(m.type_state(4), 4u);
  EXPECT_EQ(m.timers(), V{4});
  m.here.handle(m.expiry_of_last_timer());
  EXPECT_EQ(m.timers(), V{4});
  EXPECT_EQ(m.type_state(4), 4u);
  m.here.handle(m.expiry_of_last_timer());
  EXPECT_EQ(m.type_state(4), 0u);
  EXPECT_TRUE(m.system_errors().empty()) << "origin 52 only for a known program";
  EXPECT_EQ(m.records(4), (std::vector<Bytes>{{0, 0, 28, 0, 0, 0, 0, 0}}));

  // Stopped while starting; the start report comes late.
  m.start(5, TYPE);
  m.here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  FakeProgram p;
  m.started(5, p.pid());
  const int st = p.ended(5000);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  m.terminated(5, st);
  EXPECT_EQ(m.records(5).back(), (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
}

// A program that ignores SIGTERM gets SIGKILL at the first expiry of timer 4 (error 28); one whose
// end is never reported is given up after the second expiry with system error 52. A stale expiry
// changes nothing.
TEST_F(AtmPing, KillEscalation) {
  settings(8, 35, 5, 0, 2);
  m.start(6, TYPE);
  FakeProgram p(true);
  run(6, p, false);
  LX_MSG_TYPE *stale = m.expiry_of_last_timer();
  m.event(6, 23, end_indication(0, 1, {{1, 1, 0, 0, 0, 0, 0}}));
  m.here.handle(stale);
  EXPECT_EQ(m.type_state(6), 4u);
  EXPECT_EQ(p.ended(300), -1) << "SIGTERM ignored";
  m.here.handle(m.expiry_of_last_timer());
  const int st = p.ended(5000);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  m.terminated(6, st);
  EXPECT_EQ(m.records(6).back(), (Bytes{0, 1, 28, 0, 0, 0, 0, 0})) << "the result flag stays, the error is 28";

  m.start(7, TYPE);
  FakeProgram q(true);
  run(7, q, false);
  m.here.cc(IPC_MAIN_CTRL, 7, TEST_EV_STOP);
  m.here.handle(m.expiry_of_last_timer());  // timer 3: no end indication
  m.here.handle(m.expiry_of_last_timer());  // timer 4: SIGKILL
  m.here.handle(m.expiry_of_last_timer());  // timer 4 again: given up
  EXPECT_EQ(m.type_state(7), 0u);
  const std::vector<Bytes> errors = m.system_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], 52);
  EXPECT_EQ(m.records(7).back(), (Bytes{0, 0, 28, 0, 0, 0, 0, 0}));
}

std::size_t count(const std::string &log, const std::string &text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// What a state does not take is logged and changes nothing: a stale expiry is an unhandled message
// (273) in the ping's and the scan's own words; in the ping's KILL state a stop (MSG_CC_COMMON, 144)
// is an unhandled message as well, while the scan there takes it quietly.
TEST_F(AtmPing, UnexpectedMessagesLoggedInTheTestsOwnWords) {
  struct Case {
    uint8_t type;
    const char *stale, *stop_in_kill;  // the texts expected; nullptr: nothing logged
  } cases[] = {{TYPE, "unhandled message: 273", "unhandled message: 144"},
               {6, "unhandled message type: 273", nullptr}};
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    if (c.type == TYPE) settings(8, 35, 5, 0, 2);
    else m.settings(391, {8, 8, 0, 40, 0, 40, 0, 1, 0, 0, 0, 0, 0});
    m.start(index, c.type);
    FakeProgram p;
    m.started(index, p.pid());  // timer 2 starts, the ready event stops it: its expiry is stale
    LX_MSG_TYPE *stale = m.expiry_of_last_timer();
    m.event(index, 20);
    ASSERT_EQ(m.type_state(index), 2u);
    std::size_t before = count(m.here.log(), c.stale);
    m.here.handle(stale);
    EXPECT_EQ(m.type_state(index), 2u);
    EXPECT_EQ(count(m.here.log(), c.stale), before + 1);
    m.event(index, 23, end_indication(1, 1, {{1, 1, 1, 1, 1, 1, 1}}));
    ASSERT_EQ(m.type_state(index), 4u);
    const std::string log_before = m.here.log();
    m.here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    EXPECT_EQ(m.type_state(index), 4u);
    if (c.stop_in_kill != nullptr) {
      EXPECT_EQ(count(m.here.log(), c.stop_in_kill), count(log_before, c.stop_in_kill) + 1);
    } else {
      EXPECT_EQ(count(m.here.log(), "unhandled"), count(log_before, "unhandled"));
    }
    m.terminated(index, p.ended(5000));
    EXPECT_EQ(m.type_state(index), 0u);
    ++index;
  }
}

// The starts of the ping and the scan through the starter: a failed fork of the control process, of
// the program, and the program's failed exec, each met by its own process, log their function's line
// and send the menu MSG_MC_SYSTEM_ERROR with their origin (49, 50, 51) and the test's source file.
TEST_F(AtmPing, FailedForkAndExecReachTheMenu) {
  struct Case {
    uint8_t type;
    const char *file, *start, *ctrl, *program;
  } cases[] = {{TYPE, "test_atmping", "TEST start_atmping_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
                "TEST atmping_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
                "TEST start_atmping_process(): Error on execlp" START_FAILURE_ERRNO_TEXT},
               {6, "test_vpi_vci_scan",
                "TEST start_vpi_vci_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
                "TEST vpi_vci_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT,
                "TEST start_vpi_vci_scan_process(): Error on execlp" START_FAILURE_ERRNO_TEXT}};
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    if (c.type == TYPE) settings(8, 35, 5, 0, 2);
    else m.settings(391, {8, 8, 0, 40, 0, 40, 0, 1, 0, 0, 0, 0, 0});
    program_set_starter(testctrltest::capture_start);
    m.start(index, c.type);
    program_set_starter(nullptr);
    expect_start_failures(m.here, c.file,
                          {{CTRL_FAIL_FORK_CTRL, c.start, 49}, {CTRL_FAIL_FORK_PROGRAM, c.ctrl, 50},
                           {CTRL_FAIL_EXEC, c.program, 51}});
    ++index;
  }
}

// Bad input: a loopback kind above 3 is refused before any program starts; an end indication with
// no or too many records gives no record 29 but is evaluated; short messages, a cell indication
// while starting and a start report of a stranger are logged and dropped.
TEST_F(AtmPing, BadInput) {
  settings(8, 35, 5, 0, 7);
  m.start(0, TYPE);
  EXPECT_TRUE(AtmMachine::started_programs().empty());
  EXPECT_EQ(m.records(0), (std::vector<Bytes>{{0, 0, 25, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(m.type_state(0), 0u);
  EXPECT_NE(m.here.log().find("loopback kind 7 unknown"), std::string::npos);

  settings(8, 35, 5, 0, 1);
  for (uint32_t n : {0u, 300u, 2u}) {
    SCOPED_TRACE(n);
    m.start(1, TYPE);
    FakeProgram p;
    m.event(1, 21, cell_indication(2, 1, 1, 35, 8));
    m.started(1, 1);  // init is no program of ours
    EXPECT_NE(m.here.log().find("unhandled MSG_CE_TEST_COMMON event: 21"), std::string::npos);
    EXPECT_NE(m.here.log().find("not the test's"), std::string::npos);
    run(1, p, true);
    m.event(1, 21, {0, 0, 0, 2});
    m.event(1, 23, {0, 0});
    EXPECT_EQ(m.type_state(1), 2u) << "no end cause in it";
    m.event(1, 23, end_indication(1, n, {{1, 1, 1, 1, 1, 1, 1}}));  // one record held
    EXPECT_EQ(m.type_state(1), 4u);
    EXPECT_NE(p.ended(5000), -1) << "SIGTERM to the program";
    m.terminated(1, 0);
    std::vector<Bytes> recs = m.records(1);
    ASSERT_EQ(recs.size(), 1u) << "no record 29";
    EXPECT_EQ(recs[0], (Bytes{0, 0, 26, 1, 0, 0, 0, 0}));
    m.release(1);
  }
}

}  // namespace
}  // namespace atmtest
