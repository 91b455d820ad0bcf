// The ATM tests' machines in test_ctrl run by the test process (TcHere), which also owns the queue
// atm_oam: every request the machine sends is read back there. The program's control process is
// the test process itself (its start is only recorded); the "program" is a child of the test
// process in a process group of its own, which the test reports started and ended as a control
// process would, and which the machine may signal.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace atmtest {

using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

// A child that waits until a signal ends it; with ignore_term SIGTERM does not.
class FakeProgram {
 public:
  explicit FakeProgram(bool ignore_term = false);
  ~FakeProgram();
  pid_t pid() const { return pid_; }
  // Waits (bounded) for the child's end: its wait status, or -1 while it still runs.
  int ended(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class AtmMachine {
 public:
  // real_program: the real atm_oam_ping along the root's search path owns atm_oam, and its control
  // process is real; otherwise the test process reads atm_oam and plays the control process.
  explicit AtmMachine(bool real_program = false);
  ~AtmMachine();

  // IP profile 0 of access profile 3 with the settings block at its IP-profile offset (404 ping,
  // 391 scan); the first service's line information names the line process id.
  void settings(std::size_t at, const Bytes &block);
  // The test of the type on an instance, up to its machine's start trigger.
  void start(uint8_t index, uint8_t type, uint8_t line_process_id = 41);
  // After the end of its test: the instance taken down and released, what it sent dropped.
  void release(uint8_t index);
  // A message of atm_oam_ping (or of the control process) to the instance.
  void event(uint8_t index, uint16_t ev, const Bytes &data = {});
  void started(uint8_t index, pid_t pid);
  void terminated(uint8_t index, int status);
  // Records of the instance that trace_ctrl received (record id first), taken.
  std::vector<Bytes> records(uint8_t index);
  // MSG_MC_SYSTEM_ERROR bodies trace_ctrl received (taken with the records: call before records).
  std::vector<Bytes> system_errors();
  // The messages atm_oam received, taken.
  std::vector<Sent> to_atm_oam();
  // The timers started since the last look, by id; the last one's expiry.
  std::vector<int> timers();
  LX_MSG_TYPE *expiry_of_last_timer();
  uint32_t type_state(uint8_t index) const;
  // With the real program: its messages to the instance handled until the instance's end record
  // came (or timeout_ms passed); every record of the instance meanwhile, in order.
  std::vector<Bytes> run_until_end(uint8_t index, int timeout_ms);
  // The argument vectors the machine started, each joined with blanks.
  static std::vector<std::string> &started_programs();

  TcHere here;

 private:
  bool real_;
  std::vector<Sent> timer_msgs_;
  std::vector<Sent> trace_;
};

// An end indication's data: the cause, the record count, and records of seven u32 (big-endian).
Bytes end_indication(uint32_t cause, uint32_t n, const std::vector<std::vector<uint32_t>> &records);
// A cell indication's data.
Bytes cell_indication(uint32_t kind, uint32_t a, uint32_t b, uint32_t vci, uint32_t vpi);

// One failed step of a test program's start (testctrltest::start_failure on the captured start):
// where it fails, a text its log line holds, the origin of its system error.
struct StartStep {
  CTRL_PROCESS_FAILURE_TYPE where;
  const char *line;
  int origin;
};
// Each step's log line holds its text and it sends one system error, with its origin, restart 0
// and the caller's source file.
void expect_start_failures(TcHere &here, const std::string &file, const std::vector<StartStep> &steps);

// What a message that must change nothing left (TcHere::handle_with_effect): nothing sent, and one
// log line, which names the handler ("<handler>:", first or after a blank) and ends with the text (a colour reset after it
// aside).
void expect_only_logged(const TcHere::Effect &e, const std::string &handler, const std::string &text);

}  // namespace atmtest
