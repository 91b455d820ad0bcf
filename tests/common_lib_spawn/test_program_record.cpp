// The program record with real control processes and programs: the test process is the owner row,
// the control processes report to its queue, and the reports go to the record as a module hands
// them over.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "support/sandbox.h"

namespace {

constexpr uint8_t OWNER = IPC_TEST_CTRL;
enum : uint8_t { EV_STARTED = 3, EV_ENDED = 4 };

void report(uint8_t ev, int32_t pid, int32_t status) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, 9);
  m->abBody[0] = ev;
  put_be32(m->abBody + 1, static_cast<uint32_t>(pid));
  put_be32(m->abBody + 5, static_cast<uint32_t>(status));
  if (__snd_msg(OWNER, &m, 1) < 0) release_msg(&m);
}
void on_started(void *, int32_t pid) { report(EV_STARTED, pid, 0); }
void on_ended(void *, int32_t pid, int32_t status) { report(EV_ENDED, pid, status); }

struct Report {
  uint8_t ev = 0;
  pid_t pid = 0;
  int status = 0;
};

std::vector<std::string> g_started_argv;
pid_t recording_starter(const CTRL_PROCESS_TYPE *c) {
  g_started_argv.clear();
  for (const char *const *a = c->ppcArgv; *a != nullptr; ++a) g_started_argv.emplace_back(*a);
  return program_starter_forking_nothing(c);
}

// While it lives, what the test forks cannot run before the test waits: the test runs alone on one
// processor at a real-time priority, and its children go back to the normal priority (on that
// processor). A record call that looks at a control process started meanwhile (a kill, a release)
// meets it before it has forked its program.
class ForksHeldBack {
 public:
  ForksHeldBack() {
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &all_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const sched_param rt{1};
    have_all_ = sched_setaffinity(0, sizeof one, &one) == 0;
    held_ = have_all_ && sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &rt) == 0;
    if (!held_) error_ = strerror(errno);
  }
  ~ForksHeldBack() { end(); }
  ForksHeldBack(const ForksHeldBack &) = delete;
  ForksHeldBack &operator=(const ForksHeldBack &) = delete;
  void end() {
    const sched_param normal{0};
    if (held_) sched_setscheduler(0, SCHED_OTHER, &normal);
    if (have_all_) sched_setaffinity(0, sizeof all_, &all_);
    held_ = have_all_ = false;
  }
  bool held() const { return held_; }
  const std::string &error() const { return error_; }

 private:
  cpu_set_t all_{};
  bool have_all_ = false;
  bool held_ = false;
  std::string error_;
};

// The next process forked in the caller's pid namespace gets pid `pid` when it is free and nothing
// else forks first. False when the kernel refuses to be told.
bool next_pid_is(pid_t pid) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string last = std::to_string(pid - 1);
  const bool written = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  close(fd);
  return written;
}

// Runs fn as the first process of a pid namespace of its own (with /proc mounted for it), the
// owner's queue handed over to it: no other process takes the pids it and its children are handed
// out, so that it may choose them (next_pid_is). Returns what fn returns (what went wrong, "" when
// nothing); `skip` gets why the namespaces could not be had.
std::string in_own_pid_namespace(const std::function<std::string()> &fn, std::string *skip) {
  enum : int { PASSED = 0, FAILED = 1, NO_NAMESPACE = 3 };
  const testsupport::ChildResult c = testsupport::run_in_child(
      [&fn] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
          printf("no pid namespace: %s", strerror(errno));
          end_forked_process(NO_NAMESPACE);
        }
        const pid_t first = fork();
        if (first == 0) {
          if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            printf("no /proc of the pid namespace: %s", strerror(errno));
            end_forked_process(NO_NAMESPACE);
          }
          reset_rcv_msg_queue_owner(OWNER);
          const std::string failed = fn();
          fputs(failed.c_str(), stderr);
          end_forked_process(failed.empty() ? PASSED : FAILED);
        }
        int st = 0;
        const bool ended = first > 0 && waitpid(first, &st, 0) == first && WIFEXITED(st);
        end_forked_process(ended ? WEXITSTATUS(st) : FAILED);
      },
      60000);
  if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == NO_NAMESPACE) {
    *skip = c.out;
    return "";
  }
  if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == PASSED) return "";
  return c.err.empty() ? "ended with status " + std::to_string(c.status) : c.err;
}

class ProgramRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    OwnProcessId = OWNER;
    init_messages();
    create_rcv_msg_queue(OWNER);
  }
  void TearDown() override {
    program_set_starter(nullptr);
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    // Control processes let go without a wait are collected by the record calls that follow.
    PROGRAM_RECORD_TYPE none{};
    for (int i = 0; i < 500 && waitpid(-1, nullptr, WNOHANG) != -1; ++i) {
      program_reaped(&none);
      usleep(10000);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a control process of the test was never collected";
    remove_rcv_msg_queue(OWNER);
    deinit_messages();
  }

  // Starts a shell line as the program of the record (group: in a process group of its own).
  pid_t start(PROGRAM_RECORD_TYPE *r, const char *script, bool group = false) {
    argv_ = {"sh", "-c", script, nullptr};
    CTRL_PROCESS_TYPE c{};
    c.pcFunction = "test_program_record_ctrl_process";
    c.ppcArgv = argv_.data();
    c.fpStarted = on_started;
    c.fpEnded = on_ended;
    c.iCpu = -1;
    c.boOwnGroup = group ? 1 : 0;
    return program_start(r, &c);
  }
  Report next(int timeout_ms = 10000) {
    Report r;
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(OWNER, &m, nullptr, timeout_ms) != 0) return r;
    r.ev = m->abBody[0];
    r.pid = static_cast<pid_t>(get_be32(m->abBody + 1));
    r.status = static_cast<int>(get_be32(m->abBody + 5));
    release_msg(&m);
    return r;
  }
  // True when no report arrives within the time.
  bool quiet(int ms) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(OWNER, &m, nullptr, ms) != 0) return true;
    release_msg(&m);
    return false;
  }
  // The program's shell has gone on as sleep (it execs it once the line before has run).
  static bool runs_sleep(pid_t pid) {
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 500; ++i) {
      if (testsupport::read_file(comm) == "sleep\n") return true;
      usleep(10000);
    }
    return false;
  }
  // A child of the test process that waits for a signal (no program of any control process).
  pid_t stranger() {
    const pid_t p = fork();
    if (p == 0) {
      for (;;) pause();
    }
    children_.push_back(p);
    return p;
  }
  // The program a control process forked (0 when it has none within the time).
  static pid_t program_of(pid_t ctrl) {
    const std::string children = "/proc/" + std::to_string(ctrl) + "/task/" + std::to_string(ctrl) + "/children";
    for (int i = 0; i < 500; ++i) {
      const pid_t p = static_cast<pid_t>(atoi(testsupport::read_file(children).c_str()));
      if (p > 0) return p;
      usleep(10000);
    }
    return 0;
  }
  // The wait status of a child of the test process, once it ended.
  int end_of(pid_t p) {
    int st = 0;
    waitpid(p, &st, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), p), children_.end());
    return st;
  }

  testsupport::TempRoot root_;  // the owner's queue lives in it
  std::vector<const char *> argv_;
  std::vector<pid_t> children_;
};

// A program that ends by itself: its pid is taken from the start report (also when the program has
// ended and was collected before the report is read), its end report names it (or, in a family whose
// end report names no pid, is the end of what ran) with the status, the control process is collected
// and the record is empty again.
TEST_F(ProgramRecord, ProgramThatEndsByItselfIsReportedAndCollected) {
  struct Case {
    const char *script;
    int exit_code;
    bool read_late;  // the owner reads the start report only once the end report is in too
    bool no_pid = false;  // the family's end report names no pid
  };
  for (const Case &c : {Case{"exit 0", 0, false}, Case{"exit 3", 3, true}, Case{"sleep 0.2; exit 249", 249, false},
                        Case{"exit 7", 7, false, true}}) {
    PROGRAM_RECORD_TYPE r{};
    const pid_t ctrl = start(&r, c.script);
    ASSERT_GT(ctrl, 0);
    EXPECT_EQ(r.tCtrl, ctrl);
    EXPECT_TRUE(program_running(&r));
    const Report s = next();
    ASSERT_EQ(s.ev, EV_STARTED) << c.script;
    Report e;
    if (c.read_late) e = next();
    EXPECT_TRUE(program_started(&r, s.pid)) << c.script;
    EXPECT_EQ(r.tProgram, s.pid);
    if (!c.read_late) e = next();
    ASSERT_EQ(e.ev, EV_ENDED) << c.script;
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == c.exit_code) << c.script << " " << e.status;
    EXPECT_TRUE(c.no_pid ? program_ended_without_pid(&r) : program_ended(&r, e.pid)) << c.script;
    EXPECT_FALSE(program_running(&r));
    EXPECT_EQ(r.tProgram, 0);
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process was collected with the end report";
  }
}

// A program pinned to a processor runs on it alone; when the pinning fails (a processor the
// machine does not have) that is logged and the program still runs.
TEST_F(ProgramRecord, PinnedProgramAndAFailedPinning) {
  struct Case {
    int cpu;
    const char *allowed;
    bool logged;
  };
  const std::string out = root_ / "allowed", err = root_ / "stderr";
  const std::string script = "grep Cpus_allowed_list: /proc/self/status | tr -d '[:blank:]' > " + out;
  // The first processor this test may use (the device's programs go to 0; a machine may keep a test
  // off it).
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  int first = 0;
  while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &own)) ++first;
  const std::string pinned = "Cpus_allowed_list:" + std::to_string(first) + "\n";
  for (const Case &c : {Case{first, pinned.c_str(), false}, Case{CPU_SETSIZE - 1, nullptr, true}}) {
    SCOPED_TRACE(c.cpu);
    PROGRAM_RECORD_TYPE r{};
    argv_ = {"sh", "-c", script.c_str(), nullptr};
    CTRL_PROCESS_TYPE p{};
    p.pcFunction = "test_program_record_ctrl_process";
    p.ppcArgv = argv_.data();
    p.fpStarted = on_started;
    p.fpEnded = on_ended;
    p.iCpu = c.cpu;
    // What the program's process logs before its output goes away: the test process's stderr.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(to, STDERR_FILENO);
    close(to);
    ASSERT_GT(program_start(&r, &p), 0);
    dup2(saved, STDERR_FILENO);
    close(saved);
    const Report s = next();
    ASSERT_EQ(s.ev, EV_STARTED);
    EXPECT_TRUE(program_started(&r, s.pid));
    const Report e = next();
    ASSERT_EQ(e.ev, EV_ENDED);
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << e.status;
    EXPECT_TRUE(program_ended(&r, e.pid));
    const std::string allowed = testsupport::read_file(out);
    if (c.allowed != nullptr) EXPECT_EQ(allowed, c.allowed);
    EXPECT_FALSE(allowed.empty()) << "the program ran";
    EXPECT_EQ(testsupport::read_file(err).find("sched_setaffinity() failed: Invalid argument") != std::string::npos,
              c.logged)
        << testsupport::read_file(err);
  }
}

// Reports that name no program of the record's control process are refused and change nothing, so
// that no pid from a message ever gets a signal or is waited for.
TEST_F(ProgramRecord, ReportsOfForeignPidsAreRefused) {
  PROGRAM_RECORD_TYPE r{};
  const pid_t ctrl = start(&r, "exec sleep 30");
  const Report s = next();
  ASSERT_EQ(s.ev, EV_STARTED);
  const pid_t own_child = stranger();
  struct Case {
    const char *what;
    pid_t pid;
  };
  const Case foreign[] = {{"no pid", 0},           {"process 1", 1},          {"a negative pid (a group)", -s.pid},
                          {"the owner itself", getpid()}, {"the control process", ctrl}, {"another child of the owner", own_child}};
  for (const Case &c : foreign) {
    EXPECT_FALSE(program_started(&r, c.pid)) << c.what;
    EXPECT_EQ(r.tProgram, 0) << c.what;
  }
  ASSERT_TRUE(program_started(&r, s.pid));
  EXPECT_FALSE(program_started(&r, s.pid)) << "one start per control process";
  // An end report of the program while it still runs (its control process reports only what it
  // collected): nothing waited for.
  EXPECT_FALSE(program_ended(&r, s.pid)) << "it still runs";
  EXPECT_FALSE(program_ended_without_pid(&r)) << "it still runs";
  EXPECT_EQ(r.tProgram, s.pid);
  // End reports of another pid: nothing reaped, nothing cleared.
  for (const Case &c : foreign) {
    EXPECT_FALSE(program_ended(&r, c.pid)) << c.what;
    EXPECT_EQ(r.tCtrl, ctrl) << c.what;
  }
  EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), 0) << "the control process still runs, unwaited";
  EXPECT_EQ(kill(own_child, 0), 0) << "the stranger got no signal";
  EXPECT_TRUE(program_stop(&r, SIGTERM));
  const Report e = next();
  ASSERT_EQ(e.ev, EV_ENDED);
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGTERM);
  EXPECT_TRUE(program_ended(&r, e.pid));
  // Without a control process every report is refused.
  EXPECT_FALSE(program_started(&r, s.pid));
  EXPECT_FALSE(program_ended(&r, e.pid));
}

// A stop asked for before the start report is kept and sent with it; the program ends by it. A run
// let go before that report (program_release, as a restart through the record does it) still gets
// it: its program ends, and its reports are dropped.
TEST_F(ProgramRecord, StopBeforeTheStartReportIsSentWithIt) {
  PROGRAM_RECORD_TYPE r{};
  start(&r, "exec sleep 30");
  EXPECT_FALSE(program_stop(&r, SIGINT)) << "nothing to signal yet";
  EXPECT_EQ(r.iStopSignal, SIGINT);
  const Report s = next();
  ASSERT_EQ(s.ev, EV_STARTED);
  ASSERT_TRUE(program_started(&r, s.pid));
  EXPECT_EQ(r.iStopSignal, 0);
  const Report e = next();
  ASSERT_EQ(e.ev, EV_ENDED);
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGINT) << e.status;
  EXPECT_TRUE(program_ended(&r, e.pid));
  // A record without a control process stops nothing and keeps nothing.
  EXPECT_FALSE(program_stop(&r, SIGTERM));
  EXPECT_EQ(r.iStopSignal, 0);

  const pid_t ctrl = start(&r, "exec sleep 30");
  const pid_t program = program_of(ctrl);
  ASSERT_GT(program, 0);
  EXPECT_FALSE(program_stop(&r, SIGTERM));
  program_release(&r);
  EXPECT_FALSE(program_running(&r));
  const Report s2 = next();
  ASSERT_EQ(s2.ev, EV_STARTED);
  EXPECT_FALSE(program_started(&r, s2.pid));
  const Report e2 = next();
  ASSERT_EQ(e2.ev, EV_ENDED) << "the program ended by the stop";
  EXPECT_EQ(e2.pid, program);
  EXPECT_TRUE(WIFSIGNALED(e2.status) && WTERMSIG(e2.status) == SIGTERM) << e2.status;
  EXPECT_FALSE(program_ended(&r, e2.pid));
}

// A program that ignores its stop signal: when the owner's guard runs out it is killed and its
// control process collected at once; its end report, still on the way, is refused.
TEST_F(ProgramRecord, ProgramThatIgnoresItsStopIsKilledAfterTheGuard) {
  PROGRAM_RECORD_TYPE r{};
  const pid_t ctrl = start(&r, "trap '' TERM; exec sleep 30");
  const Report s = next();
  ASSERT_EQ(s.ev, EV_STARTED);
  ASSERT_TRUE(program_started(&r, s.pid));
  ASSERT_TRUE(runs_sleep(s.pid)) << "the shell set its trap and went on as sleep";
  EXPECT_TRUE(program_stop(&r, SIGTERM));
  EXPECT_TRUE(quiet(300)) << "the program ignored SIGTERM";
  program_kill(&r);  // the guard ran out
  EXPECT_FALSE(program_running(&r));
  EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "collected by the kill";
  const Report e = next();
  ASSERT_EQ(e.ev, EV_ENDED);
  EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGKILL) << e.status;
  EXPECT_FALSE(program_ended(&r, e.pid)) << "the late end report finds no program";

  // Killed before its start report was taken: the control process goes, the program with it.
  start(&r, "trap '' TERM; exec sleep 30");
  const Report s2 = next();
  ASSERT_EQ(s2.ev, EV_STARTED);
  ASSERT_TRUE(runs_sleep(s2.pid));
  program_kill(&r);
  EXPECT_FALSE(program_running(&r));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(s2.pid, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the program outlived its control process";
}

// Killed before its start report was taken, a program in a group of its own: what it started goes
// with it, as with the kill of a reported one.
TEST_F(ProgramRecord, KillBeforeTheStartReportReachesTheProgramsGroup) {
  const std::string pidfile = root_ / "child.pid";
  const std::string script = "trap '' TERM; sleep 30 & echo $! > " + pidfile + "; wait";
  PROGRAM_RECORD_TYPE r{};
  start(&r, script.c_str(), true);
  const Report s = next();
  ASSERT_EQ(s.ev, EV_STARTED);  // not handed to the record
  pid_t child = 0;
  for (int i = 0; i < 500 && child <= 0; ++i) {
    child = std::atoi(testsupport::read_file(pidfile).c_str());
    if (child <= 0) usleep(10000);
  }
  ASSERT_GT(child, 0);
  program_kill(&r);
  EXPECT_FALSE(program_running(&r));
  for (const pid_t p : {s.pid, child}) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = kill(p, 0) != 0;
      if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << (p == child ? "what the program started outlived it" : "the program outlived the kill");
  }
  ASSERT_EQ(next().ev, EV_ENDED);  // the late end report, dropped
}

// An owner that dropped the reports (it was not listening) collects the control process without
// waiting: not while the program runs, at once after.
TEST_F(ProgramRecord, ReapedWithoutTheReportsOnceTheControlProcessEnded) {
  PROGRAM_RECORD_TYPE r{};
  start(&r, "exec sleep 30");
  const Report s = next();
  ASSERT_EQ(s.ev, EV_STARTED);
  EXPECT_FALSE(program_reaped(&r));
  EXPECT_TRUE(program_running(&r));
  kill(s.pid, SIGTERM);  // the reports are dropped: the record never took the pid
  ASSERT_EQ(next().ev, EV_ENDED);
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = program_reaped(&r);
    if (!reaped) usleep(10000);
  }
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(program_running(&r));
  PROGRAM_RECORD_TYPE none{};
  EXPECT_TRUE(program_reaped(&none)) << "nothing runs for an empty record";
}

// An end report before any start report was taken is the program's end (its pid cannot be checked
// any more); the control process is collected without blocking the owner.
TEST_F(ProgramRecord, EndWithoutATakenStartIsAccepted) {
  PROGRAM_RECORD_TYPE r{};
  const pid_t ctrl = start(&r, "exit 5");
  ASSERT_EQ(next().ev, EV_STARTED);  // dropped by the owner
  const Report e = next();
  ASSERT_EQ(e.ev, EV_ENDED);
  EXPECT_FALSE(program_ended(&r, 1));
  EXPECT_TRUE(program_ended(&r, e.pid));
  EXPECT_FALSE(program_running(&r));
  (void)ctrl;  // collected by the record calls that follow (the fixture's end checks it)
}

// Signals go only to the reported program while it is the control process's child, never to a pid
// of 1 or below.
TEST_F(ProgramRecord, SignalsReachOnlyTheReportedProgram) {
  program_set_starter(recording_starter);
  PROGRAM_RECORD_TYPE r{};
  EXPECT_EQ(start(&r, "exec sleep 30"), getpid()) << "the test stands for the control process";
  EXPECT_EQ(g_started_argv, (std::vector<std::string>{"sh", "-c", "exec sleep 30"}));
  const pid_t program = stranger();
  ASSERT_TRUE(program_started(&r, program));
  for (pid_t bad : {0, 1, -1, -program}) {
    PROGRAM_RECORD_TYPE forged = r;
    forged.tProgram = bad;
    EXPECT_FALSE(program_signal(&forged, SIGTERM)) << bad;
  }
  PROGRAM_RECORD_TYPE other_parent = r;
  other_parent.tCtrl = 1;
  EXPECT_FALSE(program_signal(&other_parent, SIGTERM)) << "not the child of the record's control process";
  EXPECT_TRUE(program_signal(&r, SIGUSR1));
  const int st = end_of(program);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  EXPECT_FALSE(program_signal(&r, SIGTERM)) << "ended: no longer a child, no signal";
  EXPECT_TRUE(program_ended(&r, program));
  // The starter seam reaches every record; starting again replaces the run.
  start(&r, "true");
  EXPECT_EQ(r.tCtrl, getpid());
  EXPECT_EQ(r.tProgram, 0);
}

// A run the record gave up (killed at its guard's end, as a stop whose signal fails does it, or let
// go by a start at once) and a restart through the same record, while the given-up run's reports
// are still queued: they come before the new run's and are dropped, also when the program's pid was
// not known yet; the new run's reports are taken and it ends under the record. A given-up run whose
// reports are read before the restart leaves nothing that keeps the next run's reports out, even
// those of a program that ended at once.
TEST_F(ProgramRecord, GivenUpRunsLateReportsAreDroppedAfterARestart) {
  enum How { KILLED, STOP_FAILED_KILLED, LET_GO_BY_THE_START };
  struct Case {
    const char *what;
    How how;
    bool start_taken;   // the old run's start report was taken before it was given up
    bool ended_itself;  // its program ended by itself before (its reports sent already)
    bool read_before_restart = false;  // the old reports reach the record while it is idle
  };
  const Case cases[] = {
      {"killed after its start report was taken: its end report queued", KILLED, true, false},
      {"killed before its start report was read: both queued", KILLED, false, false},
      {"the stop's signal failed (the program had ended), killed: its end report queued", STOP_FAILED_KILLED, true,
       true},
      {"ended by itself before its start report was read, killed: both queued, its pid never known", KILLED, false,
       true},
      {"ended by itself, let go by the restart: its end report queued", LET_GO_BY_THE_START, true, true},
      {"ended by itself before its start report was read, let go by the restart: both queued", LET_GO_BY_THE_START,
       false, true},
      {"ended by itself before its start report was read, killed, both read before the restart", KILLED, false, true,
       true},
  };
  pid_t ctrl2 = 0;  // the restart's control process
  auto given_up_and_restarted = [&](const Case &c) {
    PROGRAM_RECORD_TYPE r{};
    const pid_t ctrl = start(&r, c.ended_itself ? "exit 3" : "exec sleep 30");
    ASSERT_GT(ctrl, 0);
    pid_t old_program = 0;
    if (c.start_taken) {
      const Report s = next();
      ASSERT_EQ(s.ev, EV_STARTED);
      ASSERT_TRUE(program_started(&r, s.pid));
      old_program = s.pid;
    } else if (!c.ended_itself) {
      old_program = program_of(ctrl);
      ASSERT_GT(old_program, 0) << "the control process forked its program";
    }
    if (c.ended_itself) {
      ASSERT_TRUE(testsupport::wait_zombie(ctrl)) << "the control process sent its reports and ended";
    } else {
      ASSERT_TRUE(runs_sleep(old_program));
    }
    if (c.how == STOP_FAILED_KILLED) EXPECT_FALSE(program_stop(&r, SIGTERM)) << "no signal to a program that ended";
    if (c.how != LET_GO_BY_THE_START) {
      program_kill(&r);
      EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "collected by the kill";
      EXPECT_FALSE(program_running(&r));
    }
    const int old_status = c.ended_itself ? 3 << 8 : SIGKILL;

    // The old run's reports, in the order its control process sent them.
    auto old_reports_refused = [&] {
      if (!c.start_taken) {
        const Report s = next();
        ASSERT_EQ(s.ev, EV_STARTED);
        if (old_program == 0) old_program = s.pid;  // it ended before anything could see it
        EXPECT_EQ(s.pid, old_program);
        EXPECT_FALSE(program_started(&r, s.pid)) << "the given-up run's start";
        EXPECT_EQ(r.tProgram, 0);
      }
      const Report e = next();
      ASSERT_EQ(e.ev, EV_ENDED);
      EXPECT_EQ(e.pid, old_program);
      EXPECT_EQ(e.status, old_status);
      EXPECT_FALSE(program_ended(&r, e.pid)) << "the given-up run's end";
    };
    if (c.read_before_restart) old_reports_refused();

    // The restart: a program that runs until its stop, or, where the old reports were read
    // already, one that ends at once (its pid gone before its start report is read).
    ctrl2 = start(&r, c.read_before_restart ? "exit 4" : "exec sleep 30");
    ASSERT_GT(ctrl2, 0);
    if (c.read_before_restart) {
      ASSERT_TRUE(testsupport::wait_zombie(ctrl2));
    } else {
      old_reports_refused();
      EXPECT_EQ(r.tCtrl, ctrl2) << "the new run is still held";
    }
    const Report s2 = next();
    ASSERT_EQ(s2.ev, EV_STARTED);
    EXPECT_NE(s2.pid, old_program);
    ASSERT_TRUE(program_started(&r, s2.pid)) << "the new run's start";
    EXPECT_EQ(r.tProgram, s2.pid);
    if (!c.read_before_restart) {
      ASSERT_TRUE(runs_sleep(s2.pid));
      EXPECT_TRUE(program_stop(&r, SIGTERM));
    }
    const Report e2 = next();
    ASSERT_EQ(e2.ev, EV_ENDED);
    EXPECT_EQ(e2.pid, s2.pid);
    EXPECT_EQ(e2.status, c.read_before_restart ? 4 << 8 : SIGTERM);
    EXPECT_TRUE(program_ended(&r, e2.pid)) << "the new run ends under the record";
    EXPECT_FALSE(program_running(&r));
    EXPECT_EQ(waitpid(ctrl2, nullptr, WNOHANG), -1) << "its control process collected with its end report";
    EXPECT_TRUE(quiet(100)) << "no report left over";
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ctrl2 = 0;
    given_up_and_restarted(c);
    // After a failure: the new run and its reports do not reach the next case.
    if (ctrl2 > 0 && waitpid(ctrl2, nullptr, WNOHANG) == 0) {
      kill(ctrl2, SIGKILL);
      waitpid(ctrl2, nullptr, 0);
    }
    while (!quiet(200)) {
    }
  }
}

// A program that got the pid of a program the record gave up (the pid reused) is the new run's:
// the new control process's child. The test stands for both control processes.
TEST_F(ProgramRecord, ReusedPidOfAGivenUpProgramIsTheNewRunsWhenItIsTheControlProcesssChild) {
  program_set_starter(recording_starter);
  PROGRAM_RECORD_TYPE r{};
  start(&r, "exec sleep 30");
  const pid_t program = stranger();
  ASSERT_TRUE(program_started(&r, program));
  start(&r, "exec sleep 30");  // the run let go, its program's pid known
  EXPECT_EQ(r.tProgram, 0);
  ASSERT_TRUE(program_started(&r, program)) << "the control process's child";
  EXPECT_TRUE(program_signal(&r, SIGUSR1));
  const int st = end_of(program);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  EXPECT_TRUE(program_ended(&r, program));
  EXPECT_FALSE(program_running(&r));
}

// A run given up before its control process forked its program (killed as at a guard's end, let go
// as at a test's end, also after a stop was asked for) never starts it and sends nothing: the next
// run's reports are its own, also those of a program that ends at once, whose end is taken and whose
// control process the record collects.
TEST_F(ProgramRecord, RunGivenUpBeforeItsProgramStartedLeavesTheNextRunsReportsToIt) {
  enum How { KILLED, RELEASED, STOPPED_AND_RELEASED };
  const std::string ran = root_ / "ran";
  const std::string script = "echo ran > " + ran + "; exec sleep 30";
  for (const How how : {KILLED, RELEASED, STOPPED_AND_RELEASED}) {
    SCOPED_TRACE(how == KILLED ? "killed" : how == RELEASED ? "released" : "stopped and released");
    PROGRAM_RECORD_TYPE r{};
    pid_t ctrl = 0;
    {
      ForksHeldBack held;
      if (!held.held()) GTEST_SKIP() << "no real-time priority here: " << held.error();
      ctrl = start(&r, script.c_str());
      ASSERT_GT(ctrl, 0);
      const std::string self = std::to_string(ctrl);
      EXPECT_EQ(testsupport::read_file("/proc/" + self + "/task/" + self + "/children"), "") << "not forked yet";
      if (how == STOPPED_AND_RELEASED) EXPECT_FALSE(program_stop(&r, SIGTERM));
      if (how == KILLED) {
        program_kill(&r);
      } else {
        program_release(&r);
      }
    }
    EXPECT_FALSE(program_running(&r));
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the given-up control process is collected";

    const pid_t ctrl2 = start(&r, "exit 4");
    ASSERT_TRUE(testsupport::wait_zombie(ctrl2)) << "its program ended and both reports were sent";
    const Report s = next();
    ASSERT_EQ(s.ev, EV_STARTED);
    EXPECT_TRUE(program_started(&r, s.pid)) << "the restart's start, of a program that has ended";
    const Report e = next();
    ASSERT_EQ(e.ev, EV_ENDED);
    EXPECT_EQ(e.pid, s.pid);
    EXPECT_EQ(e.status, 4 << 8);
    EXPECT_TRUE(program_ended(&r, e.pid)) << "its end is seen";
    EXPECT_FALSE(program_running(&r));
    EXPECT_EQ(waitpid(ctrl2, nullptr, WNOHANG), -1) << "the record let its control process go";
    EXPECT_TRUE(quiet(300)) << "nothing came of the given-up run";
    EXPECT_EQ(access(ran.c_str(), F_OK), -1) << "the given-up run's program never ran";
    // After a failure: nothing of this case reaches the next one.
    if (waitpid(ctrl2, nullptr, WNOHANG) == 0) kill(ctrl2, SIGKILL);
    while (!quiet(200)) {
    }
    unlink(ran.c_str());
  }
}

// A given-up program whose end report never reached the record (the owner was not listening) does not
// keep the reports of a later program with its pid from the record, a program that ends at once
// included: the given-up run's start had come already, or the record took the start of a run started
// after the given-up control process was collected (what that process sent was all read by then).
// The pids are those of a pid namespace of the test's own, where the test hands the given-up
// program's pid to the later program.
TEST_F(ProgramRecord, ReportsOfALaterProgramWithTheGivenUpProgramsPidAreTaken) {
  enum Lost { END_AFTER_ITS_START_WAS_TAKEN, BOTH_REPORTS_THEN_A_RUN_IN_BETWEEN };
  for (const Lost lost : {END_AFTER_ITS_START_WAS_TAKEN, BOTH_REPORTS_THEN_A_RUN_IN_BETWEEN}) {
    SCOPED_TRACE(lost == END_AFTER_ITS_START_WAS_TAKEN ? "its end lost" : "both lost, a run in between");
    std::string skip;
    const std::string failed = in_own_pid_namespace(
        [&]() -> std::string {
          std::string failed;
          auto check = [&failed](bool ok, const char *what) {
            if (!ok) failed += std::string(what) + "\n";
            return ok;
          };
          PROGRAM_RECORD_TYPE r{};
          const pid_t ctrl = start(&r, "exec sleep 30");
          pid_t program = 0;
          if (lost == END_AFTER_ITS_START_WAS_TAKEN) {
            const Report s = next();
            if (!check(s.ev == EV_STARTED && program_started(&r, s.pid), "the given-up run's start taken")) return failed;
            program = s.pid;
          } else {
            program = program_of(ctrl);
          }
          program_stop(&r, SIGTERM);
          program_release(&r);
          // Its reports, not handed to the record.
          if (lost == BOTH_REPORTS_THEN_A_RUN_IN_BETWEEN) check(next().ev == EV_STARTED, "its start report");
          const Report e = next();
          if (!check(e.ev == EV_ENDED && e.pid == program && testsupport::wait_zombie(ctrl), "its end report")) {
            return failed;
          }
          if (lost == BOTH_REPORTS_THEN_A_RUN_IN_BETWEEN) {
            // A run in between, its reports taken: the given-up control process was collected first.
            start(&r, "exit 5");
            const Report s = next();
            check(s.ev == EV_STARTED && s.pid != program && program_started(&r, s.pid), "the start of the run between");
            const Report e2 = next();
            check(e2.ev == EV_ENDED && program_ended(&r, e2.pid), "the end of the run between");
          }
          // The restart: its control process gets the pid before the given-up program's, its program
          // that pid.
          if (!check(next_pid_is(program - 1), "the next pid set")) return failed;
          const pid_t ctrl2 = start(&r, "exit 4");
          check(testsupport::wait_zombie(ctrl2), "the restart's program ended and both reports were sent");
          const Report s = next();
          if (!check(s.ev == EV_STARTED && s.pid == program, "the restart's program has the given-up program's pid")) {
            return failed;
          }
          check(program_started(&r, s.pid), "the start of the later program with the pid is taken");
          const Report e2 = next();
          check(e2.ev == EV_ENDED && e2.pid == program && e2.status == 4 << 8, "its end report");
          check(program_ended(&r, e2.pid), "its end is taken");
          check(!program_running(&r) && waitpid(ctrl2, nullptr, WNOHANG) == -1, "its control process collected");
          check(quiet(100), "no report left over");
          return failed;
        },
        &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(failed, "");
  }
}

}  // namespace
