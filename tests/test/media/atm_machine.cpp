/*
 * Test harness for the ATM test machine. It forks idle child processes to stand in for started
 * programs, and when no real program is wanted it records command lines instead of starting them.
 * It drives a TcHere instance by feeding it messages and draining what it sends back. Inputs go in
 * through event, started and terminated, which frame their data as big-endian bytes. Outputs come
 * back through records, system_errors and timers, which share the trace_ buffer and the
 * timer_msgs_ list. start and release bracket one test instance, and release drains every queue so
 * later checks begin empty.
 */
#include "media/atm_machine.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/error_report.h"
#include "common_lib/program_record.h"

namespace atmtest {

namespace {

// Installed as the program starter: joins the argument list with single spaces into one line,
// stores it, and returns this process's own id so the caller gets a live pid.
pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  std::string line;
  for (const char *const *a = c->ppcArgv; a != nullptr && *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  AtmMachine::started_programs().push_back(line);
  return getpid();
}

// Appends v big-endian: 0x01020304 gives 01 02 03 04.
void put32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

FakeProgram::FakeProgram(bool ignore_term) {
  // Empties the stdio buffers before the fork so the child starts with no output pending.
  fflush(nullptr);
  // The disposition is inherited: no SIGTERM can come before it is in place.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  if (ignore_term) sigaction(SIGTERM, &ignore, &old);
  pid_ = fork();
  if (pid_ == 0) {
    // The child dies with SIGKILL if the test process ends, sits in its own process group, and
    // waits in pause until a signal ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    for (;;) pause();
  }
  // The parent restores its own disposition while the child keeps ignoring SIGTERM. setpgid runs
  // on both sides so the group exists whichever process runs first.
  if (ignore_term) sigaction(SIGTERM, &old, nullptr);
  setpgid(pid_, pid_);
}

// Kills and reaps the child only if ended has not already collected its status. The pid_ > 0 check
// skips a failed fork.
FakeProgram::~FakeProgram() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Polls every 10 ms without blocking until the child is reaped or timeout_ms has passed. Returns
// the raw wait status, cached for later calls, or -1 on timeout. A timeout of 0 still checks once.
int FakeProgram::ended(int timeout_ms) {
  if (status_ >= 0) return status_;
  for (int waited = 0;; waited += 10) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) return status_ = st;
    if (waited >= timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One list shared by every AtmMachine and cleared by each constructor.
std::vector<std::string> &AtmMachine::started_programs() {
  static std::vector<std::string> programs;
  return programs;
}

// A real-program machine must report that it can use outside programs. Otherwise record_start
// stands in as the program starter until destruction.
AtmMachine::AtmMachine(bool real_program)
    : here(real_program ? std::vector<uint8_t>{} : std::vector<uint8_t>{IPC_ATM_OAM}), real_(real_program) {
  started_programs().clear();
  if (real_) {
    EXPECT_TRUE(here.with_outside_programs());
  } else {
    program_set_starter(record_start);
  }
}

AtmMachine::~AtmMachine() {
  if (!real_) program_set_starter(nullptr);
}

// Repeats three steps until a record starting with TEST_RECORD_END arrives or timeout_ms passes:
// wait up to 200 for the next own message, handle it, and collect the instance's records. On
// timeout, the records gathered so far come back without an end record.
std::vector<Bytes> AtmMachine::run_until_end(uint8_t index, int timeout_ms) {
  std::vector<Bytes> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    LX_MSG_TYPE *msg = here.own_next(200);
    if (msg != nullptr) here.handle(msg);
    for (Bytes &r : records(index)) out.push_back(r);
    if (!out.empty() && out.back()[0] == TEST_RECORD_END) break;
  }
  return out;
}

// Selects access 3, then copies block over the IP profile bytes starting at offset at.
void AtmMachine::settings(std::size_t at, const Bytes &block) {
  here.select_access(3);
  uint8_t *p = reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]);
  std::copy(block.begin(), block.end(), p + at);
}

// Starts the instance with no service. It then sends the activation from SV control with 1985
// bytes of line data, byte 1957 naming the line process, followed by the activation from HAL
// control.
void AtmMachine::start(uint8_t index, uint8_t type, uint8_t line_process_id) {
  here.start(index, type, 0, TEST_NO_SERVICE);
  Bytes line(1985, 0);
  line[1957] = line_process_id;
  line[1956] = 0x7F;  // only the low byte names the process
  here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
  here.hal(index, TEST_EV_ACTIVATED);
}

// Deactivates through HAL and SV, releases through main control and expects idle. It then drains
// records, system errors, the SV and HAL queues and timers so the next step starts empty.
void AtmMachine::release(uint8_t index) {
  here.hal(index, TEST_EV_DEACTIVATED);
  here.sv(index, TEST_EV_DEACTIVATED, 0);
  here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  EXPECT_EQ(here.state(index), TEST_STATE_IDLE);
  records(index);
  system_errors();
  here.take(IPC_SV_CTRL);
  here.take(IPC_HAL_CTRL);
  timers();
}

void AtmMachine::event(uint8_t index, uint16_t ev, const Bytes &data) {
  // The body starts with the event number big-endian, then the data; the test id selects the
  // instance.
  Bytes body = {static_cast<uint8_t>(ev >> 8), static_cast<uint8_t>(ev)};
  body.insert(body.end(), data.begin(), data.end());
  LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
  m->tCtrl.bTestId = index;
  here.handle(m);
}

void AtmMachine::started(uint8_t index, pid_t pid) {
  // Data is the pid's low 16 bits, a zero byte, then the full 32-bit pid, all big-endian. For
  // example, pid 0x00012345 gives 23 45 00 00 01 23 45.
  const uint32_t p = static_cast<uint32_t>(pid);
  event(index, TEST_CE_EV_STARTED,
        {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 0, static_cast<uint8_t>(p >> 24),
         static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
}

void AtmMachine::terminated(uint8_t index, int status) {
  // Three zero bytes, then the status as a big-endian 32-bit word.
  Bytes d = {0, 0, 0};
  put32(d, static_cast<uint32_t>(status));
  event(index, TEST_CE_EV_TERMINATED, d);
}

// Moves newly traced messages into trace_ and returns the bodies of test records whose byte 5 is
// index. System errors stay in trace_ for system_errors. Everything else is dropped, including
// test records of other instances.
std::vector<Bytes> AtmMachine::records(uint8_t index) {
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) trace_.push_back(s);
  std::vector<Bytes> out;
  std::vector<Sent> kept;
  for (const Sent &s : trace_) {
    if (s.is(MSG_MC_TEST) && s.at(5) == index) {
      out.push_back(s.body());
    } else if (s.is(MSG_MC_SYSTEM_ERROR)) {
      kept.push_back(s);
    }
  }
  trace_ = kept;
  return out;
}

// Returns and removes the system errors held in trace_, keeping every other message.
std::vector<Bytes> AtmMachine::system_errors() {
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) trace_.push_back(s);
  std::vector<Bytes> out;
  std::vector<Sent> kept;
  for (const Sent &s : trace_) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) {
      out.push_back(s.body());
    } else {
      kept.push_back(s);
    }
  }
  trace_ = kept;
  return out;
}

std::vector<Sent> AtmMachine::to_atm_oam() { return here.take(IPC_ATM_OAM); }

// Drains the timer queue. Each start message is kept in timer_msgs_ and its id, bytes 15 and 16
// big-endian, is returned. Other timer messages are dropped.
std::vector<int> AtmMachine::timers() {
  std::vector<int> ids;
  for (const Sent &s : here.take(IPC_TIMER)) {
    if (!s.is(MSG_TIMER_START)) continue;
    timer_msgs_.push_back(s);
    ids.push_back(s.at(15) << 8 | s.at(16));
  }
  return ids;
}

// Builds an expiry from bytes 15 to 27 of the latest timer start, id first. Returns null if no
// start has been seen.
LX_MSG_TYPE *AtmMachine::expiry_of_last_timer() {
  timers();
  if (timer_msgs_.empty()) return nullptr;
  const Sent &s = timer_msgs_.back();
  return TcHere::msg(MSG_EXPIRY, Bytes(s.bytes.begin() + 15, s.bytes.begin() + 28));
}

uint32_t AtmMachine::type_state(uint8_t index) const {
  return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm);
}

// Writes the cause and record count, then each record as eight big-endian words. Short records are
// padded with 0xEEEEEEEE; a record longer than eight words is written whole.
Bytes end_indication(uint32_t cause, uint32_t n, const std::vector<std::vector<uint32_t>> &records) {
  Bytes d;
  put32(d, cause);
  put32(d, n);
  for (const auto &r : records) {
    for (uint32_t v : r) put32(d, v);
    for (std::size_t i = r.size(); i < 8; ++i) put32(d, 0xEEEEEEEE);
  }
  return d;
}

Bytes cell_indication(uint32_t kind, uint32_t a, uint32_t b, uint32_t vci, uint32_t vpi) {
  Bytes d;
  for (uint32_t v : {kind, a, b, vci, vpi}) put32(d, v);
  return d;
}

void expect_start_failures(TcHere &here, const std::string &file, const std::vector<StartStep> &steps) {
  for (const StartStep &step : steps) {
    SCOPED_TRACE(step.line);
    const testctrltest::StartFailure f = testctrltest::start_failure(here, step.where);
    EXPECT_NE(f.line.find(step.line), std::string::npos) << f.line;
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ((std::vector<int>{f.errors[0].origin, f.errors[0].restart}), (std::vector<int>{step.origin, 0}));
    EXPECT_NE(f.errors[0].text.find("caller " + file + ":"), std::string::npos) << f.errors[0].text;
  }
}

// Requires that nothing was sent and exactly one line was logged. After a trailing LOG_RESET is
// stripped, the handler name with a colon must start the line or follow a space, and the line must
// end with text.
void expect_only_logged(const TcHere::Effect &e, const std::string &handler, const std::string &text) {
  EXPECT_TRUE(e.sent.empty()) << e.sent.size() << " messages sent, the first of type " << e.sent.front().type();
  ASSERT_EQ(e.log.size(), 1u) << ::testing::PrintToString(e.log);
  std::string line = e.log[0];
  const std::string reset = LOG_RESET;
  if (line.size() >= reset.size() && line.compare(line.size() - reset.size(), reset.size(), reset) == 0) {
    line.resize(line.size() - reset.size());
  }
  const size_t at = line.find(handler + ":");
  EXPECT_TRUE(at != std::string::npos && (at == 0 || line[at - 1] == ' ')) << line;
  EXPECT_TRUE(line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) << line;
}

}  // namespace atmtest
