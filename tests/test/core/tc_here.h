// test_ctrl's dispatch run by the test process itself (testsupport::ModuleHere): the test process is
// test_ctrl (row 4) in a sandbox root of its own and owns the queues of the rows it talks to (the
// timer service, sv_ctrl, hal_ctrl, trace_ctrl, ext_voip as a peer program and the event process),
// so every message test_ctrl sends lands in a real FIFO and is read back. Outside commands are only recorded
// (APPCORE_COMMAND_NORUN) in the root's command log. Nothing here depends on the test framework.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common_lib/spawn.h"
#include "support/module_here.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace testctrltest {

inline constexpr uint8_t PEER = IPC_EXT_VOIP;

// A message as a row received it.
struct Sent {
  std::vector<uint8_t> bytes;
  uint16_t type() const { return static_cast<uint16_t>(at(0) << 8 | at(1)); }
  uint8_t at(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
  uint8_t event() const { return at(15); }
  bool is(uint16_t t, int ev = -1) const { return type() == t && (ev < 0 || event() == ev); }
  std::vector<uint8_t> body() const {
    return bytes.size() > 15 ? std::vector<uint8_t>(bytes.begin() + 15, bytes.end()) : std::vector<uint8_t>{};
  }
};

// While one lives, test programs are recorded, not started: the test process stands for their
// control process (program_starter_forking_nothing), so that only its own children pass as the
// programs, and each command line is kept with its words joined by blanks, beside the program file
// it was given ("(search path)" when it is looked up along the search path).
class RecordedPrograms {
 public:
  RecordedPrograms();
  ~RecordedPrograms();
  static std::vector<std::string> &runs();
  static std::vector<std::string> &files();
};

// A child of the test process in a process group of its own that waits for a signal (a program
// that hangs), or ignores SIGTERM too (one that will not stop); its raw wait status once it ended
// (the wait is bounded: -1 when it did not end, and it is killed then).
pid_t hanging_program(bool ignores_sigterm = false);
int wait_program(pid_t pid, int timeout_ms = 5000);
// A bounded wait until no process has the pid (a negative pid: until no process is left in that
// group); false when the time ran out first. (A process ended and not yet collected:
// testsupport::wait_zombie.)
bool processes_gone(pid_t pid, int timeout_ms = 5000);

class TcHere : public testsupport::ModuleHere {
 public:
  // extra: further rows whose queues the test owns (the queue of a peer program, read back).
  explicit TcHere(const std::vector<uint8_t> &extra = {});
  ~TcHere();

  // A message to test_ctrl: type, control bytes 4..14 as given by the caller afterwards, body.
  static LX_MSG_TYPE *msg(uint16_t type, const std::vector<uint8_t> &body);
  // test_ctrl's handling of one message (taken over), as its loop does it; then what the rows received is read.
  void handle(LX_MSG_TYPE *m);
  // One message handled as handle() does, and what it left: the log lines it wrote and every message
  // it sent, to the rows the test owns and to test_ctrl's own queue (which must hold nothing before;
  // what comes there is taken). What the rows received before stays for take().
  struct Effect {
    std::vector<std::string> log;
    std::vector<Sent> sent;
  };
  Effect handle_with_effect(LX_MSG_TYPE *m);
  // The context test_ctrl's process main keeps across messages.
  TEST_CTX_TYPE tCtx;

  // The menu's start request as main_ctrl hands it on (class 3, or 16 from another program).
  void start(uint8_t index, uint8_t type, uint8_t a, uint8_t b, uint8_t cls = TEST_ID);
  // MSG_CC_COMMON to an instance: the event, the service byte 6, a union from byte 16; sender given.
  void cc(uint8_t sender, uint8_t index, uint8_t event, uint8_t svc = 0, const std::vector<uint8_t> &u = {},
          uint8_t cls = TEST_ID);
  // The replies of sv_ctrl and hal_ctrl for a test, as they answer its requests.
  void sv(uint8_t index, uint8_t event, uint8_t svc) { cc(IPC_SV_CTRL, index, event, svc, {}, 0); }
  void hal(uint8_t index, uint8_t event) { cc(IPC_HAL_CTRL, index, event, 0, {}, TEST_ID); }
  // A peer program's request (MSG_CE_TEST_COMMON event 0).
  void peer_request(uint32_t type, uint32_t service, uint16_t magic, uint8_t requester = PEER);
  // A test without services (A = 15) brought to ACTIVATED with hal_ctrl's answer.
  void run_without_services(uint8_t index, uint8_t type);

  // A test of `type` on instance `index` with service A (slot 0) ready with the line record given
  // (zeros beyond it), brought to ACTIVATED with hal_ctrl's answer.
  void run_with_line(uint8_t index, uint8_t type, const std::vector<uint8_t> &line);
  // MSG_CE_TEST_COMMON to an instance: the u16 event, then its data from byte 17.
  void ce(uint8_t index, uint16_t event, const std::vector<uint8_t> &data = {});
  // The control process's reports of an instance's program: its start (pid) and its end (the raw
  // wait status).
  void program_started(uint8_t index, pid_t pid);
  void program_ended(uint8_t index, int status);
  // The MSG_MC_TEST records of an instance trace_ctrl received (taken), each its body (record id first).
  std::vector<std::vector<uint8_t>> records(uint8_t index);
  // The timer requests since the last take: the last start's expiry as the timer service sends it
  // (NULL without a start), and the (id, seconds) of each start.
  LX_MSG_TYPE *expiry_of_last_timer();
  std::vector<std::pair<uint16_t, uint32_t>> timer_starts();

  // Everything a row received since the last take.
  std::vector<Sent> take(uint8_t row);
  // MSG_MC_IND events of an instance in what trace_ctrl received (taken).
  std::vector<int> indications(uint8_t index);
  uint32_t state(uint8_t index) const { return test_state(&ptTest->a1tInst[index]); }
  // The outside commands run so far, each joined with spaces.
  std::vector<std::string> commands() const;

  // The process configuration: access profile `profile` selected, its IP profile 0.
  void select_access(uint8_t profile, uint8_t access = 3);

 private:
  std::vector<uint8_t> rows_;  // the rows whose queues the test owns
};

// The destination table of the IP diagnostics' machines: entry 0 the IPv4 address 198.51.100.2,
// entry 1 the IPv6 address 2001:db8:2::2, entry 2 the name far.example.test.
void ip_destinations();
// A service's line record for run_with_line(): 192.0.2.2 (first octet last), `first` as the line's
// first interface name and "dut6" as its second.
std::vector<uint8_t> ip_line(const char *first);

// Outside programs recorded, not started: after record_programs() each program a test type starts
// is kept (its words joined with spaces) and nothing is forked; the test reports the program's start
// and end as its control process would. stop_recording_programs() brings the usual starter back.
std::vector<std::string> &recorded_programs();
void record_programs();
void stop_recording_programs();

// A shell script put in the sandbox root as an outside program (rel, e.g. "bin/axel"), executable;
// what was there goes first (the root links the device's programs: the link goes, not its target).
void install_program(const TcHere &here, const std::string &rel, const char *script);
// A file of the sandbox root, whole ("" when it is missing).
std::string root_file(const TcHere &here, const std::string &rel);
// test_ctrl's own queue read and handled until cond holds (checked before each read, and once after
// the time is up); after_each runs after each message handled.
bool pump_until(TcHere &here, const std::function<bool()> &cond, const std::function<void()> &after_each,
                int timeout_ms = 10000);

// The timer starts a fixture watches: take() gives the (id, seconds) of each start since the last
// take and keeps the last start; expiry() is that start's expiry as the timer service sends it (NULL
// before any start).
class TimerWatch {
 public:
  std::vector<std::pair<uint16_t, uint32_t>> take(TcHere &here);
  LX_MSG_TYPE *expiry() const;

 private:
  Sent last_;
};

// A starter that keeps the start descriptor it is given (captured_start()) and forks nothing.
pid_t capture_start(const CTRL_PROCESS_TYPE *c);
const CTRL_PROCESS_TYPE &captured_start();
// A failed fork or exec of the captured start, met by its own process (a child here, as on the
// device the owner, the control process or the program meets it, with errno ENOMEM, whose text
// START_FAILURE_ERRNO_TEXT its line ends with): its "Error on" log line and the
// system errors trace_ctrl got from it, each {origin, restart flag, text} (trace_ctrl's other
// messages until then are dropped).
struct StartFailure {
  std::string line;
  struct Error {
    int origin, restart;
    std::string text;
  };
  std::vector<Error> errors;
};
StartFailure start_failure(TcHere &here, CTRL_PROCESS_FAILURE_TYPE where);
#define START_FAILURE_ERRNO_TEXT ": Cannot allocate memory "
// A log line as wanted, every character as given except "#", which stands for a source line number
// (any digits, blanks before them).
bool log_line_matches(const std::string &got, const std::string &want);

}  // namespace testctrltest
