/*
 * Runs test_ctrl's dispatch inside the test process. TcHere builds each message, hands it to
 * test_ctrl through the kept context, then collects what the owned rows received so callers can
 * take it row by row. Helpers filter taken messages into trace records, indications and timer
 * starts; TimerWatch keeps the last timer start across takes so it can build that start's expiry.
 * Program starts go through a starter set with program_set_starter, which records the command line
 * or captures the descriptor. hanging_program, wait_program and processes_gone create real process
 * groups and wait on them with bounded 10 ms polling.
 */
#include "test/core/tc_here.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "support/command_lines.h"
#include "support/ctrl_failure.h"

namespace testctrltest {

namespace {

// The six fixed rows come first and extra is appended in order, without removing duplicates; the
// constructor calls this twice, so the base class and rows_ get the same list.
std::vector<uint8_t> rows_with(const std::vector<uint8_t> &extra) {
  std::vector<uint8_t> rows = {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, PEER, IPC_EVENT};
  rows.insert(rows.end(), extra.begin(), extra.end());
  return rows;
}

pid_t recording_starter(const CTRL_PROCESS_TYPE *c) {
  std::string line;
  // Joins the words with single blanks and no leading blank: {"ping", "-c", "1"} gives "ping -c
  // 1".
  for (const char *const *a = c->ppcArgv; *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  RecordedPrograms::runs().push_back(line);
  RecordedPrograms::files().push_back(c->pcPath != nullptr ? c->pcPath : "(search path)");
  // The returned pid is whatever program_starter_forking_nothing gives for the same descriptor.
  return program_starter_forking_nothing(c);
}

}  // namespace

// The lists are statics shared by every recorder, so each new one clears them before installing
// the starter.
RecordedPrograms::RecordedPrograms() {
  runs().clear();
  files().clear();
  program_set_starter(recording_starter);
}

RecordedPrograms::~RecordedPrograms() { program_set_starter(nullptr); }

std::vector<std::string> &RecordedPrograms::runs() {
  static std::vector<std::string> r;
  return r;
}

std::vector<std::string> &RecordedPrograms::files() {
  static std::vector<std::string> f;
  return f;
}

pid_t hanging_program(bool ignores_sigterm) {
  int ready[2];
  // The pipe only signals readiness; if it cannot be made, -1 is returned before any fork.
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Both child and parent set the group, so it exists whichever runs first; wait_program's
    // kill(-pid) relies on that group.
    setpgid(0, 0);
    if (ignores_sigterm) signal(SIGTERM, SIG_IGN);
    // With both ends closed in the child, the parent's read sees end-of-file once the child has
    // got this far.
    close(ready[0]);
    close(ready[1]);
    // Only a signal ends this loop; with SIGTERM ignored, SIGKILL is what is left.
    for (;;) pause();
  }
  if (pid > 0) setpgid(pid, pid);
  // The parent drops its write end before reading; otherwise the read could not reach end-of-file.
  // If fork failed, the read returns at once and -1 is returned.
  close(ready[1]);
  // Returns once the child has set itself up (its end of the pipe closed).
  char c;
  // A read is retried only when a signal interrupted it; end-of-file (0) ends the wait.
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return pid;
}

int wait_program(pid_t pid, int timeout_ms) {
  int status = 0;
  // Polls every 10 ms without blocking; the default 5000 ms gives 501 polls. On success the raw
  // wait status is returned.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  // On timeout the whole group gets SIGKILL, then a blocking waitpid collects the child before -1
  // is returned.
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool processes_gone(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    // Signal 0 only probes existence; only ESRCH counts as gone, so an EPERM result keeps waiting.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    usleep(10000);
  }
  return false;
}

TcHere::TcHere(const std::vector<uint8_t> &extra)
    : ModuleHere(IPC_TEST_CTRL, rows_with(extra), "test.log", true), rows_(rows_with(extra)) {
  setenv("APPCORE_COMMAND_NORUN", "1", 1);
  // The command log lives in the sandbox root, where commands() reads it back.
  setenv("APPCORE_COMMAND_LOG", (root() + "/commands.log").c_str(), 1);
  test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows);
  test_ctrl_init();
}

TcHere::~TcHere() {
  // Re-initialises test_ctrl, then frees each instance's state machine and refreshes the access
  // flags of the global configuration.
  test_ctrl_init();
  for (TEST_INSTANCE_TYPE &inst : ptTest->a1tInst) adt_sm_free(&inst.ptSm);
  update_access_mode_flags(&ptTest->tConf);
  unsetenv("APPCORE_COMMAND_NORUN");
  unsetenv("APPCORE_COMMAND_LOG");
}

LX_MSG_TYPE *TcHere::msg(uint16_t type, const std::vector<uint8_t> &body) {
  // The caller fills the control bytes afterwards; an empty body skips the copy.
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

void TcHere::handle(LX_MSG_TYPE *m) {
  // The context takes the message over; if the handler left it in tCtx.ptMsg, it is released here
  // before the rows are collected.
  test_ctx_take(tCtx, m);
  test_handle_message(tCtx);
  if (tCtx.ptMsg != nullptr) release_msg(&tCtx.ptMsg);
  collect();
}

TcHere::Effect TcHere::handle_with_effect(LX_MSG_TYPE *m) {
  // Collecting first makes anything already pending count as "before". If a row held 2 messages
  // before and 3 after, only index 2 goes into sent.
  collect();
  std::vector<size_t> before;
  for (uint8_t row : rows_) before.push_back(got(row).size());
  const size_t logged = log().size();
  handle(m);
  Effect out;
  const std::string now = log();
  // Only the log text past the earlier length is split into lines.
  std::istringstream lines(now.size() > logged ? now.substr(logged) : std::string());
  for (std::string line; std::getline(lines, line);) out.log.push_back(line);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const auto &received = got(rows_[i]);
    for (size_t k = before[i]; k < received.size(); ++k) out.sent.push_back({received[k]});
  }
  // Drains test_ctrl's own queue with a zero wait; each message is copied as header plus body
  // length, then released.
  for (LX_MSG_TYPE *own = own_next(0); own != nullptr; own = own_next(0)) {
    out.sent.push_back({std::vector<uint8_t>(msg_bytes(own), msg_bytes(own) + LX_MSG_HEADER_SIZE + msg_body_length(own))});
    release_msg(&own);
  }
  return out;
}

void TcHere::start(uint8_t index, uint8_t type, uint8_t a, uint8_t b, uint8_t cls) {
  // A fixed, zero-filled body: bytes 0 to 3 hold the event, type and service bytes A and B.
  std::vector<uint8_t> body(1986, 0);
  body[0] = TEST_EV_START;
  body[1] = type;
  body[2] = a;
  body[3] = b;
  LX_MSG_TYPE *m = msg(MSG_CC_COMMON, body);
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bTestId = index;
  m->tCtrl.bModule = 0x5A;
  m->tCtrl.eSender = IPC_MAIN_CTRL;
  handle(m);
}

void TcHere::cc(uint8_t sender, uint8_t index, uint8_t event, uint8_t svc, const std::vector<uint8_t> &u,
                uint8_t cls) {
  std::vector<uint8_t> body(1986, 0);
  body[0] = event;
  // u starts at body byte 1, right after the event; everything past it stays zero.
  std::copy(u.begin(), u.end(), body.begin() + 1);
  LX_MSG_TYPE *m = msg(MSG_CC_COMMON, body);
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bSvcId = svc;
  m->tCtrl.bTestId = index;
  m->tCtrl.eSender = sender;
  handle(m);
}

void TcHere::peer_request(uint32_t type, uint32_t service, uint16_t magic, uint8_t requester) {
  // Big-endian fields: u16 event 0, u32 type, u32 service, u16 magic, then the requester byte.
  std::vector<uint8_t> body(13, 0);
  put_be16(&body[0], 0);
  put_be32(&body[2], type);
  put_be32(&body[6], service);
  put_be16(&body[10], magic);
  body[12] = requester;
  LX_MSG_TYPE *m = msg(MSG_CE_TEST_COMMON, body);
  m->tCtrl.bTestId = 0xEE;  // whatever the peer put there
  m->tCtrl.eSender = requester;
  handle(m);
}

void TcHere::run_without_services(uint8_t index, uint8_t type) {
  start(index, type, TEST_NO_SERVICE, TEST_NO_SERVICE);
  hal(index, TEST_EV_ACTIVATED);
}

void TcHere::run_with_line(uint8_t index, uint8_t type, const std::vector<uint8_t> &line) {
  start(index, type, 0, TEST_NO_SERVICE);
  // 1985 bytes is cc's 1986-byte body minus the event byte; the line record fills its start.
  std::vector<uint8_t> u(1985, 0);
  std::copy(line.begin(), line.end(), u.begin());
  cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, u, 0);
  hal(index, TEST_EV_ACTIVATED);
}

void TcHere::ce(uint8_t index, uint16_t event, const std::vector<uint8_t> &data) {
  // The body is the big-endian u16 event followed by data.
  std::vector<uint8_t> body(2 + data.size());
  put_be16(body.data(), event);
  std::copy(data.begin(), data.end(), body.begin() + 2);
  LX_MSG_TYPE *m = msg(MSG_CE_TEST_COMMON, body);
  m->tCtrl.bTestId = index;
  handle(m);
}

void TcHere::program_started(uint8_t index, pid_t pid) {
  // d is the event's data, which starts at message byte 17 (15 header bytes plus the 2-byte
  // event), hence the "- 17" turning a message offset into an index in d. The pid goes in twice:
  // truncated to 16 bits at d[0], and whole at the full-pid offset.
  std::vector<uint8_t> d(TEST_CE_PROGRAM_BODY - 2, 0);
  put_be16(&d[0], static_cast<uint16_t>(pid));
  put_be32(&d[TEST_CE_FULL_PID_AT - 17], static_cast<uint32_t>(pid));
  ce(index, TEST_CE_EV_STARTED, d);
}

void TcHere::program_ended(uint8_t index, int status) {
  std::vector<uint8_t> d(TEST_CE_PROGRAM_BODY - 2, 0);
  put_be32(&d[TEST_CE_STATUS_AT - 17], static_cast<uint32_t>(status));
  ce(index, TEST_CE_EV_TERMINATED, d);
}

std::vector<std::vector<uint8_t>> TcHere::records(uint8_t index) {
  std::vector<std::vector<uint8_t>> out;
  // Taking consumes every message trace_ctrl got; those of other types or instances are dropped.
  for (const Sent &s : take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_TEST) && s.at(5) == index) out.push_back(s.body());
  }
  return out;
}

LX_MSG_TYPE *TcHere::expiry_of_last_timer() {
  std::vector<Sent> t = take(IPC_TIMER);
  // Searches from the newest. The 13 bytes from message byte 15 of that start become the expiry's
  // body.
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    if (it->is(MSG_TIMER_START)) {
      return msg(MSG_EXPIRY, std::vector<uint8_t>(it->bytes.begin() + 15, it->bytes.begin() + 28));
    }
  }
  return nullptr;
}

std::vector<std::pair<uint16_t, uint32_t>> TcHere::timer_starts() {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const Sent &s : take(IPC_TIMER)) {
    // The id is the u16 at byte 15; the u32 at byte 37 is integer-divided by 1000, e.g. 30500
    // gives 30.
    if (s.is(MSG_TIMER_START)) out.emplace_back(get_be16(&s.bytes[15]), get_be32(&s.bytes[15 + 22]) / 1000);
  }
  return out;
}

std::vector<Sent> TcHere::take(uint8_t row) {
  // Collects first so messages still queued are included, then empties the row.
  collect();
  std::vector<Sent> out;
  for (auto &b : got(row)) out.push_back({b});
  got(row).clear();
  return out;
}

std::vector<int> TcHere::indications(uint8_t index) {
  std::vector<int> out;
  for (const Sent &s : take(IPC_TRACE_CTRL)) {
    // Only indications whose class byte 4 is TEST_ID and whose byte 5 is the instance count; the
    // event is byte 15.
    if (s.is(MSG_MC_IND) && s.at(4) == TEST_ID && s.at(5) == index) out.push_back(s.event());
  }
  return out;
}

std::vector<std::string> TcHere::commands() const {
  std::vector<std::string> out;
  // Each logged command comes back as its words and is joined with single blanks, like the
  // recorded programs.
  for (const auto &words : testsupport::read_command_log(root() + "/commands.log")) {
    std::string line;
    for (const auto &w : words) line += (line.empty() ? "" : " ") + w;
    out.push_back(line);
  }
  return out;
}

void TcHere::select_access(uint8_t profile, uint8_t access) {
  ALL_CONF_TYPE &c = ptTest->tConf;
  c.bAccessProfileI = profile;
  c.a1tAccessProfile[profile].bAccess = access;
  c.a1tAccessProfile[profile].tSettings.bIpProfileIndex = 0;
  // The selected-profile pointer is set last, after the profile's fields are filled in.
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[profile]);
}

void ip_destinations() {
  // Byte 0 of each entry is its kind (0, 1, 2); the address starts at byte 1 for kind 0 and at
  // byte 5 for kind 1, and the name at byte 21 for kind 2.
  uint8_t *e = ptTest->tConf.a1tIpAddress[0];
  e[0] = 0, e[1] = 2, e[2] = 100, e[3] = 51, e[4] = 198;
  e = ptTest->tConf.a1tIpAddress[1];
  e[0] = 1;
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  memcpy(e + 5, v6, sizeof v6);
  e = ptTest->tConf.a1tIpAddress[2];
  e[0] = 2;
  strcpy(reinterpret_cast<char *>(e + 21), "far.example.test");
}

std::vector<uint8_t> ip_line(const char *first) {
  std::vector<uint8_t> line(1800, 0);
  line[6] = 2, line[7] = 2, line[8] = 0, line[9] = 192;
  // The two interface names are NUL-terminated at 1752 and 1772, so first and its terminator must
  // fit in 20 bytes.
  strcpy(reinterpret_cast<char *>(&line[1752]), first);
  strcpy(reinterpret_cast<char *>(&line[1772]), "dut6");
  return line;
}

std::vector<std::string> &recorded_programs() { return RecordedPrograms::runs(); }

// Does what the RecordedPrograms constructor does, without an object to undo it;
// stop_recording_programs undoes it.
void record_programs() {
  RecordedPrograms::runs().clear();
  RecordedPrograms::files().clear();
  program_set_starter(recording_starter);
}

void stop_recording_programs() { program_set_starter(nullptr); }

void install_program(const TcHere &here, const std::string &rel, const char *script) {
  unlink(here.path(rel).c_str());
  // The temporary stream is closed at the end of this statement, before chmod.
  std::ofstream(here.path(rel)) << script;
  chmod(here.path(rel).c_str(), 0755);
}

std::string root_file(const TcHere &here, const std::string &rel) {
  std::ifstream in(here.path(rel));
  // A missing file gives an empty stream and so "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool pump_until(TcHere &here, const std::function<bool()> &cond, const std::function<void()> &after_each,
                int timeout_ms) {
  // Each round counts as 100 ms even when a message came sooner, so there are at most timeout_ms /
  // 100 reads.
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (cond()) return true;
    LX_MSG_TYPE *m = here.own_next(100);
    if (m == nullptr) continue;
    here.handle(m);
    after_each();
  }
  return cond();
}

std::vector<std::pair<uint16_t, uint32_t>> TimerWatch::take(TcHere &here) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const Sent &t : here.take(IPC_TIMER)) {
    if (!t.is(MSG_TIMER_START)) continue;
    // last_ survives takes that hold no start.
    last_ = t;
    out.emplace_back(get_be16(&t.bytes[15]), get_be32(&t.bytes[15 + 22]) / 1000);
  }
  return out;
}

LX_MSG_TYPE *TimerWatch::expiry() const {
  if (last_.bytes.empty()) return nullptr;
  return TcHere::msg(MSG_EXPIRY, std::vector<uint8_t>(last_.bytes.begin() + 15, last_.bytes.begin() + 28));
}

namespace {
CTRL_PROCESS_TYPE g_captured;
}  // namespace

pid_t capture_start(const CTRL_PROCESS_TYPE *c) {
  // Copies the descriptor struct itself, not what its pointers point to, and reports the test
  // process's own pid.
  g_captured = *c;
  return getpid();
}

const CTRL_PROCESS_TYPE &captured_start() { return g_captured; }

bool log_line_matches(const std::string &got, const std::string &want) {
  std::string pattern;
  for (char c : want) {
    if (c == '#') {
      // "#" becomes " *[0-9]+" and metacharacters are escaped, e.g. "a.c:#" gives "a\.c: *[0-9]+",
      // which matches "a.c: 42"; regex_match needs the whole line to match.
      pattern += " *[0-9]+";
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex_match(got, std::regex(pattern));
}

StartFailure start_failure(TcHere &here, CTRL_PROCESS_FAILURE_TYPE where) {
  // This first take throws away trace_ctrl's earlier messages, so only errors sent while the
  // failure line is made are read.
  here.take(IPC_TRACE_CTRL);
  StartFailure out;
  out.line = testsupport::ctrl_failure_line(g_captured, where);
  for (const Sent &m : here.take(IPC_TRACE_CTRL)) {
    if (!m.is(MSG_MC_SYSTEM_ERROR)) continue;
    // Origin and restart flag are bytes 15 and 16; the text is the rest, clamped to empty on a
    // short message.
    out.errors.push_back({m.at(15), m.at(16), std::string(m.bytes.begin() + std::min<size_t>(17, m.bytes.size()),
                                                          m.bytes.end())});
  }
  return out;
}

}  // namespace testctrltest
