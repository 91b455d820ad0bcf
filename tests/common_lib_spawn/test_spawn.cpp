// Outside programs started through control processes, with real programs. The test process plays an
// owner row; the callbacks run in the control process and report back to the owner's queue, as the
// modules' started and ended events do.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/command_log.h"
#include "common_lib/outside_program.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/messages.h"
#include "support/command_lines.h"
#include "support/sandbox.h"

using testsupport::TempRoot;
using testsupport::now_ms;
using testsupport::run_in_child;

namespace {

// The test process takes this id as its own in SetUp and creates the receive queue for it, so
// every report from a control process or program process lands in the queue that next() reads.
constexpr uint8_t OWNER = IPC_TEST_CTRL;
// Event codes carried in the first body byte; EV_FAILED is sent only by ctrl_failed, from the
// process that could not exec.
enum : uint8_t { EV_STARTED = 1, EV_ENDED = 2, EV_FAILED = 3 };

// Builds a 9-byte body: the event byte, then a and b as big-endian 32-bit values at offsets 1 and
// 5. Casting to unsigned and back in next() keeps negative values intact. The sender is this
// process's OwnProcessId, which a forked child inherits as OWNER. The message is released here
// only when the send fails.
void report(uint8_t ev, int32_t a, int32_t b) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, 9);
  m->abBody[0] = ev;
  put_be32(m->abBody + 1, static_cast<uint32_t>(a));
  put_be32(m->abBody + 5, static_cast<uint32_t>(b));
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  if (__snd_msg(OWNER, &m, 1) < 0) release_msg(&m);
}

// Descriptor callbacks.
void on_started(int32_t pid) { report(EV_STARTED, pid, 0); }
// The descriptor's end callback gets no pid, so a stays 0 and b carries the wait status.
void on_ended(int32_t status) { report(EV_ENDED, 0, status); }
// Control-process callbacks.
void ctrl_started(void *, int32_t pid) { report(EV_STARTED, pid, 0); }
void ctrl_ended(void *, int32_t pid, int32_t status) { report(EV_ENDED, pid, status); }
void ctrl_failed(void *, CTRL_PROCESS_FAILURE_TYPE where) { report(EV_FAILED, where, 0); }
// The user pointer must be a C string; the script started in
// OwnersControlProcessReportsThePidAndStatus echoes this variable, which shows the hook ran in the
// process that goes on to exec.
void ctrl_before_exec(void *user) { setenv("SPAWN_TEST_MARK", static_cast<const char *>(user), 1); }

// One decoded report, plus the time it was received in milliseconds, so tests can measure the gap
// between the start and end reports.
struct Report {
  uint8_t ev = 0;
  int32_t a = 0;
  int32_t b = 0;
  int64_t at = 0;
};

// Zeroing the whole descriptor leaves every unused argument slot an empty string, and the argument
// vector ends at the first empty slot. With an empty list no slot is set, and the callers fill the
// slots themselves.
SPAWN_TYPE descriptor(std::initializer_list<const char *> args) {
  SPAWN_TYPE d;
  memset(&d, 0, sizeof d);
  unsigned i = 0;
  for (const char *a : args) strncpy(d.a1cArgs[i++], a, SPAWN_ARG_SIZE);
  d.fpStarted = on_started;
  d.fpEnded = on_ended;
  return d;
}

// write_marker takes no arguments, so the sandbox path reaches it through this global, which SetUp
// sets.
std::string g_root;
// Writes the pid of the process running it, so the test can compare it with the pid in the start
// report.
void write_marker() { std::ofstream(g_root + "/func.out") << "ran in " << getpid(); }

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a pipe or FIFO that has no reader fails with EPIPE instead
    // of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    g_root = root.path();
    // PATH is saved because set_fixed_search_path changes it, and TearDown restores it.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    OwnProcessId = OWNER;
    init_messages();
    create_rcv_msg_queue(OWNER);
  }
  void TearDown() override {
    remove_rcv_msg_queue(OWNER);
    deinit_messages();
    setenv("PATH", old_path_.c_str(), 1);
    // Every control process was collected: nothing of the test is left behind as a child.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
  // Waits up to timeout_ms for one message; on a timeout or error it returns false and leaves *r
  // unchanged.
  bool next(Report *r, int timeout_ms = 5000) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(OWNER, &m, nullptr, timeout_ms) != 0) return false;
    r->ev = m->abBody[0];
    r->a = static_cast<int32_t>(get_be32(m->abBody + 1));
    r->b = static_cast<int32_t>(get_be32(m->abBody + 5));
    r->at = now_ms();
    EXPECT_EQ(m->tCtrl.eSender, OWNER);  // the control process sends as its owner
    release_msg(&m);
    return true;
  }
  // Runs the descriptor through the standard supervision; returns the ended report's status.
  int run(SPAWN_TYPE *d, Report *started = nullptr, Report *ended = nullptr) {
    // The control process's pid; the start report must carry a different pid, because the program
    // runs in a process of its own. The end wait allows 10 s for programs that take longer, such
    // as with a start delay. The control process must exit 0 whatever the program's status, and
    // the return value is the program's raw wait status, so a program that exits 0 gives 0.
    const pid_t ctrl = spawn_ctrl_proc_with_execvp(nullptr, d);
    Report s, e;
    EXPECT_TRUE(next(&s));
    EXPECT_EQ(s.ev, EV_STARTED);
    EXPECT_GT(s.a, 0);
    EXPECT_NE(s.a, ctrl);
    EXPECT_TRUE(next(&e, 10000));
    EXPECT_EQ(e.ev, EV_ENDED);
    const int cs = wait_child(ctrl);
    EXPECT_TRUE(WIFEXITED(cs) && WEXITSTATUS(cs) == 0) << cs;
    if (started) *started = s;
    if (ended) *ended = e;
    return e.b;
  }
  // Whether the process holds a descriptor of the owner's queue.
  bool holds_owner_fifo(pid_t pid) {
    char fifo[256];
    // Matching is by substring of each /proc fd link against the FIFO path. If the fd directory
    // cannot be opened, for example because the process is gone, the result is false.
    fifo_path_of(OWNER, fifo, sizeof fifo);
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
      char link[512] = {};
      if (readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 && strstr(link, fifo) != nullptr) found = true;
    }
    closedir(d);
    return found;
  }
  // The control process closes the queues once it has reported the start, the program at its exec:
  // both let the owner's FIFO go soon after the start report.
  bool releases_owner_fifo(pid_t pid) {
    // Polls every 5 ms for up to 5 s; a process that has exited counts as having let the FIFO go.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (holds_owner_fifo(pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(5000);
    }
    return true;
  }
  TempRoot root;
  std::string old_path_;
};

TEST_F(Spawn, ProgramsReportStartAndEndWithTheirWaitStatus) {
  struct Case {
    std::vector<const char *> args;
    int exit_code;
    std::string text;  // in standard error
  };
  // A failed exec or a rejected argument vector still gives start and end reports; the program
  // process exits 1 and prints the text. The last case has ten words, one more than
  // SPAWN_MAX_NOF_ARGS (DescriptorSlots shows nine filled slots give that index).
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"false"}, 1, ""},
      {{"appcore-no-such-program"}, 1,
       "spawn_execvp:\r\033[45CError on execvp for Program<appcore-no-such-program>\033[0m: No such file or directory"},
      {{""}, 1, "Error on execvp for Program<>"},
      {{"true", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 1, "spawn_execvp:\r\033[45Cmax number of arguments reached"},
  };
  for (const auto &c : cases) {
    SPAWN_TYPE d = descriptor({});
    for (unsigned i = 0; i < c.args.size(); ++i) strncpy(d.a1cArgs[i], c.args[i], SPAWN_ARG_SIZE);
    testing::internal::CaptureStderr();
    const int status = run(&d);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0];
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.args[0];
    if (!c.text.empty()) {
      // Every error line checked carries this red "SPAWN " prefix.
      EXPECT_NE(err.find("\033[0;31mSPAWN "), std::string::npos) << err;
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
  }
}

TEST_F(Spawn, ArgumentVectorEndsAtTheFirstEmptySlotAndCutsAt31Characters) {
  // The sandbox's own bin directories come first on the fixed path, so argrec is found in
  // root/bin.
  set_fixed_search_path();
  const std::string r = root.path();
  EXPECT_EQ(std::string(getenv("PATH")),
            r + "/bin:" + r + "/usr/bin:" + r + "/sbin:" + r + "/usr/sbin:/usr/sbin:/usr/bin:/sbin:/bin");
  // A program of the sandbox found along the fixed search path; it writes down what it was given.
  mkdir((root / "bin").c_str(), 0755);
  {
    std::ofstream s(root / "bin/argrec");
    s << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > " << r << "/args.out\n";
  }
  chmod((root / "bin/argrec").c_str(), 0755);

  const char *forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  struct Case {
    std::vector<const char *> args;
    std::string recorded;
  };
  // Cases: an empty slot at index 1 ends the vector, so "c" and "d" never reach the program and $#
  // is 0. Eight words after the program all arrive. The 40-character word reaches the program as
  // its first 31 characters.
  const Case cases[] = {
      {{"argrec", "a", "b c"}, "2\na\nb c\n"},
      {{"argrec", "", "c", "d"}, "0\n"},
      {{"argrec", "1", "2", "3", "4", "5", "6", "7", "8"}, "8\n1\n2\n3\n4\n5\n6\n7\n8\n"},
      {{"argrec", forty}, "1\n0123456789abcdefghijklmnopqrstu\n"},
  };
  for (const auto &c : cases) {
    SPAWN_TYPE d = descriptor({});
    for (unsigned i = 0; i < c.args.size(); ++i) strncpy(d.a1cArgs[i], c.args[i], SPAWN_ARG_SIZE);
    // Removed first, so a file left by the previous case cannot satisfy this one.
    unlink((root / "args.out").c_str());
    EXPECT_EQ(run(&d), 0);
    EXPECT_EQ(testsupport::read_file(root / "args.out"), c.recorded);
  }
}

TEST_F(Spawn, StandardOutputGoesToDevNullUnlessKept) {
  // Both runs share one capture: the quiet echo's output must be absent from it and the kept one's
  // present.
  testing::internal::CaptureStdout();
  SPAWN_TYPE quiet = descriptor({"echo", "spawn-quiet"});
  EXPECT_EQ(run(&quiet), 0);
  SPAWN_TYPE kept = descriptor({"echo", "spawn-kept"});
  kept.boKeepStdout = 1;
  EXPECT_EQ(run(&kept), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("spawn-quiet"), std::string::npos);
  EXPECT_NE(out.find("spawn-kept"), std::string::npos);
}

// The owner's SIGTERM handler passes SIGTERM on to process 0; a control process or program that kept
// it would stop the whole application. Neither keeps it, and neither holds the owner's queue.
TEST_F(Spawn, ControlProcessAndProgramEndOnSigtermAndHoldNoQueue) {
  struct sigaction owner {}, old {};
  // If SIGTERM ever reaches the test process, it dies with 99 and the test fails visibly. The old
  // handler is restored at the end.
  owner.sa_handler = [](int) { _exit(99); };
  sigaction(SIGTERM, &owner, &old);

  SPAWN_TYPE d = descriptor({"sleep", "30"});
  pid_t ctrl = spawn_ctrl_proc_with_execvp(nullptr, &d);
  Report s, e;
  ASSERT_TRUE(next(&s));
  EXPECT_TRUE(releases_owner_fifo(ctrl));
  EXPECT_TRUE(releases_owner_fifo(s.a));
  // First round: the program dies of SIGTERM, the end report carries that status, and the control
  // process still exits 0.
  kill(s.a, SIGTERM);  // the owner stops the program by the pid it was told
  ASSERT_TRUE(next(&e));
  EXPECT_TRUE(WIFSIGNALED(e.b) && WTERMSIG(e.b) == SIGTERM) << e.b;
  int cs = wait_child(ctrl);
  EXPECT_TRUE(WIFEXITED(cs) && WEXITSTATUS(cs) == 0) << cs;

  ctrl = spawn_ctrl_proc_with_execvp(nullptr, &d);
  ASSERT_TRUE(next(&s));
  // Second round: the control process itself must die of SIGTERM, which shows it did not keep the
  // owner's handler.
  kill(ctrl, SIGTERM);
  cs = wait_child(ctrl);
  EXPECT_TRUE(WIFSIGNALED(cs) && WTERMSIG(cs) == SIGTERM) << cs;
  kill(s.a, SIGKILL);  // the program outlives its control process; it is nobody's child here
  sigaction(SIGTERM, &old, nullptr);
}

TEST_F(Spawn, FunctionRunsInTheChildInsteadOfAProgram) {
  SPAWN_TYPE d = descriptor({});
  d.fpFunc = write_marker;
  // A function alone counts as a complete descriptor. The marker holding the started pid shows the
  // function ran in the reported child.
  EXPECT_TRUE(spawn_check_proc_set(&d));
  Report s;
  EXPECT_EQ(run(&d, &s), 0);
  EXPECT_EQ(testsupport::read_file(root / "func.out"), "ran in " + std::to_string(s.a));

  // With neither function nor program the child ends with the error.
  SPAWN_TYPE none = descriptor({});
  EXPECT_FALSE(spawn_check_proc_set(&none));
  testing::internal::CaptureStderr();
  // No function and no program: the child exits 1 with the message.
  const pid_t child = spawn_func(&none);
  const int st = wait_child(child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("spawn_func:\r\033[45CError passed function pointer equals NULL"),
            std::string::npos);
}

TEST_F(Spawn, ExtraStartDelayIsCappedBelowOneSecond) {
  SPAWN_TYPE d = descriptor({"true"});
  // 2 s are asked for, but the gap between the start and end reports of "true" must stay between
  // 950 and 1700 ms, which shows the delay is capped under a second.
  d.dwStartDelayUs = 2000000;
  Report s, e;
  EXPECT_EQ(run(&d, &s, &e), 0);
  EXPECT_GE(e.at - s.at, 950);
  EXPECT_LT(e.at - s.at, 1700);
}

TEST_F(Spawn, DescriptorSlots) {
  SPAWN_TYPE d = descriptor({});
  // The free index is the first empty slot: 0 here, and 5 for "p" plus four words.
  EXPECT_EQ(spawn_get_free_arg_index(&d), 0);
  d = descriptor({"p", "1", "2", "3", "4"});
  EXPECT_EQ(spawn_get_free_arg_index(&d), 5);
  // Clears the last two of the five set slots: slots 3 and 4 become empty and the free index drops
  // to 3.
  spawn_reset_last_arglist_params(&d, 2);
  EXPECT_EQ(spawn_get_free_arg_index(&d), 3);
  EXPECT_STREQ(d.a1cArgs[2], "2");
  EXPECT_EQ(d.a1cArgs[3][0], 0);
  EXPECT_EQ(d.a1cArgs[4][0], 0);
  d = descriptor({"p", "1", "2", "3", "4", "5", "6", "7", "8"});
  EXPECT_EQ(spawn_get_free_arg_index(&d), SPAWN_MAX_NOF_ARGS);

  // Misuse ends the calling process.
  struct Fatal {
    std::vector<const char *> args;
    uint8_t reset;  // 0: ask for the free index
    std::string text;
  };
  // Asking to reset 10 (at least SPAWN_MAX_NOF_ARGS) or 5 (all five set) is rejected, and so is
  // asking for the free index with ten slots filled. Each ends the process with status 1, hence
  // run_in_child.
  const Fatal fatal[] = {
      {{"p", "1", "2", "3", "4"}, 10, "bNofArgsToReset >= SPAWN_MAX_NOF_ARGS, failed to reset<10> args"},
      {{"p", "1", "2", "3", "4"}, 5, "bNofArgsToReset >= bNofSet, failed to reset<5> args"},
      {{"p", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 0, "you exceeded SPAWN_MAX_NOF_ARGS"},
  };
  for (const auto &f : fatal) {
    const auto r = run_in_child([&] {
      SPAWN_TYPE x = descriptor({});
      for (unsigned i = 0; i < f.args.size(); ++i) strncpy(x.a1cArgs[i], f.args[i], SPAWN_ARG_SIZE);
      if (f.reset != 0) {
        spawn_reset_last_arglist_params(&x, f.reset);
      } else {
        spawn_get_free_arg_index(&x);
      }
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << f.text;
    EXPECT_NE(r.err.find(f.text), std::string::npos) << r.err;
  }
}

TEST_F(Spawn, OwnersControlProcessReportsThePidAndStatus) {
  const std::string mark = root / "mark";
  // sh writes the mark and then execs sleep in place of itself, so the started pid ends up running
  // sleep, which is what the comm poll waits for.
  const std::string script = "echo \"$SPAWN_TEST_MARK\" > " + mark + "; exec sleep 30";
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  char user[] = "before-exec-ran";
  CTRL_PROCESS_TYPE c{"owner_start_sleep_ctrl_process", argv, user, ctrl_started, ctrl_ended, ctrl_before_exec,
                      nullptr, 0, 0};
  const pid_t ctrl = start_ctrl_process(&c);
  Report s, e;
  ASSERT_TRUE(next(&s));
  ASSERT_EQ(s.ev, EV_STARTED);
  // Polls for up to 2 s (200 × 10 ms) for the script to write the mark.
  for (int i = 0; i < 200 && testsupport::read_file(mark).empty(); ++i) usleep(10000);
  EXPECT_EQ(testsupport::read_file(mark), "before-exec-ran\n");
  const std::string comm = "/proc/" + std::to_string(s.a) + "/comm";
  for (int i = 0; i < 200 && testsupport::read_file(comm) != "sleep\n"; ++i) usleep(10000);  // sh execs it
  EXPECT_EQ(testsupport::read_file(comm), "sleep\n");
  EXPECT_TRUE(releases_owner_fifo(ctrl));
  kill(s.a, SIGTERM);
  ASSERT_TRUE(next(&e));
  EXPECT_EQ(e.ev, EV_ENDED);
  // The end report names the same pid the start report gave.
  EXPECT_EQ(e.a, s.a);
  EXPECT_TRUE(WIFSIGNALED(e.b) && WTERMSIG(e.b) == SIGTERM) << e.b;
  const int cs = wait_child(ctrl);
  EXPECT_TRUE(WIFEXITED(cs) && WEXITSTATUS(cs) == 0);

  // A program that cannot be executed: the owner's failure hook runs in the program process, which
  // ends with status 1; without a hook the default text is logged.
  const char *missing[] = {"appcore-no-such-program", nullptr};
  CTRL_PROCESS_TYPE f{"owner_start_missing_ctrl_process", missing, nullptr, ctrl_started, ctrl_ended, nullptr,
                      ctrl_failed, -1, 1};
  const pid_t ctrl2 = start_ctrl_process(&f);
  // The program process's failure report and the control process's started report race.
  Report by_ev[4];
  // Three reports arrive: started, failed and ended. Failed and started can come in either order,
  // so each is stored by its event code. The bound check keeps the index inside by_ev. An event
  // that never arrives leaves ev at 0 and fails its check.
  for (int i = 0; i < 3; ++i) {
    Report r;
    ASSERT_TRUE(next(&r));
    ASSERT_LT(r.ev, 4);
    by_ev[r.ev] = r;
  }
  EXPECT_EQ(by_ev[EV_STARTED].ev, EV_STARTED);
  EXPECT_EQ(by_ev[EV_FAILED].ev, EV_FAILED);
  EXPECT_EQ(by_ev[EV_FAILED].a, CTRL_FAIL_EXEC);
  EXPECT_EQ(by_ev[EV_ENDED].ev, EV_ENDED);
  EXPECT_TRUE(WIFEXITED(by_ev[EV_ENDED].b) && WEXITSTATUS(by_ev[EV_ENDED].b) == 1);
  wait_child(ctrl2);

  // Without the failure hook only the started and ended reports come. The default message on
  // standard error begins with the descriptor's name.
  f.fpFailed = nullptr;
  testing::internal::CaptureStderr();
  const pid_t ctrl3 = start_ctrl_process(&f);
  Report r1, r2;
  ASSERT_TRUE(next(&r1));
  ASSERT_TRUE(next(&r2));
  wait_child(ctrl3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("owner_start_missing_ctrl_process(): Error on execlp: No such file"),
            std::string::npos);
  // r2 is the ended report, and the program's exit status is 1.
  EXPECT_TRUE(WIFEXITED(r2.b) && WEXITSTATUS(r2.b) == 1);
}

TEST_F(Spawn, FixedShellCommandsAreRecordedAndRun) {
  const std::string log = root / "commands.log";
  setenv("APPCORE_COMMAND_LOG", log.c_str(), 1);
  // run_command returns a wait status: exit 3 gives WEXITSTATUS 3.
  const int st = run_command("exit 3");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  const std::string ran = "echo ran > " + root / "ran";
  EXPECT_EQ(run_command(ran.c_str()), 0);
  EXPECT_EQ(testsupport::read_file(root / "ran"), "ran\n");
  // With APPCORE_COMMAND_NORUN set, the command is logged and 0 is returned, but it does not run,
  // so not-run is never created.
  setenv("APPCORE_COMMAND_NORUN", "1", 1);
  const std::string not_run = "touch " + root / "not-run";
  EXPECT_EQ(run_command(not_run.c_str()), 0);
  unsetenv("APPCORE_COMMAND_NORUN");
  unsetenv("APPCORE_COMMAND_LOG");
  struct stat sb {};
  EXPECT_NE(stat((root / "not-run").c_str(), &sb), 0);
  // Each command is appended as one line, the not-run one included.
  EXPECT_EQ(testsupport::read_file(log), "exit 3\n" + ran + "\n" + not_run + "\n");
}

// Record mode: the programs a caller waits for are logged, not run, and count as succeeded without
// output.
TEST_F(Spawn, OutsideProgramsAreOnlyLoggedInRecordMode) {
  const std::string marker = root / "ran";
  const std::string log = root / "commands.log";
  const char *const touch[] = {"touch", marker.c_str(), nullptr};
  const char *const echo[] = {"echo", "printed", nullptr};
  setenv("APPCORE_COMMAND_NORUN", "1", 1);
  setenv("APPCORE_COMMAND_LOG", log.c_str(), 1);
  char line[32] = "untouched";
  // All three calls are logged and return 0. The file is not touched, and first_line gives an
  // empty line in place of "printed".
  EXPECT_EQ(outside_program_run(touch), 0);
  EXPECT_EQ(outside_program_run_io(touch, {nullptr, true, true}), 0);
  EXPECT_EQ(outside_program_first_line(echo, line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  unsetenv("APPCORE_COMMAND_LOG");
  unsetenv("APPCORE_COMMAND_NORUN");
  EXPECT_EQ(testsupport::read_file(log), "touch " + marker + "\ntouch " + marker + "\necho printed\n");
  struct stat sb {};
  EXPECT_NE(stat(marker.c_str(), &sb), 0);
  // With both variables unset the same calls run for real.
  EXPECT_EQ(outside_program_first_line(echo, line, sizeof line), 0);
  EXPECT_STREQ(line, "printed");
  EXPECT_EQ(outside_program_run(touch), 0);
  EXPECT_EQ(stat(marker.c_str(), &sb), 0);
}

// Every way of starting a program writes its argument vector to the command log, in the order the
// starts are made, and each line splits back into the vector.
TEST_F(Spawn, EveryStartWritesItsArgumentVectorToTheCommandLog) {
  const std::string log = root / "commands.log";
  setenv("APPCORE_COMMAND_LOG", log.c_str(), 1);
  const char *const two[] = {"true", "two words", nullptr};
  EXPECT_EQ(outside_program_run(two), 0);
  const char *const first[] = {"echo", "say \"hi\"", nullptr};
  std::string printed;
  // The captured output is the program's standard output, with its newline.
  EXPECT_EQ(outside_program_run_output(first, {}, &printed), 0);
  EXPECT_EQ(printed, "say \"hi\"\n");
  SPAWN_TYPE d = descriptor({"true", "--slot", "1"});
  EXPECT_EQ(run(&d), 0);
  const char *const ctrl_argv[] = {"true", "", "tab\there", nullptr};
  CTRL_PROCESS_TYPE c{"owner_start_true_ctrl_process", ctrl_argv, nullptr, ctrl_started, ctrl_ended, nullptr,
                      nullptr, -1, 0};
  const pid_t ctrl = start_ctrl_process(&c);
  Report r;
  EXPECT_TRUE(next(&r));
  // The first report is the start; only the second, the end, is checked.
  EXPECT_TRUE(next(&r));
  EXPECT_EQ(r.ev, EV_ENDED);
  wait_child(ctrl);
  EXPECT_EQ(run_command("exit 0"), 0);
  unsetenv("APPCORE_COMMAND_LOG");

  // Words with spaces, quotes or control characters, and empty words, are quoted, with \" and \t
  // escapes. Plain words stay as they are, and run_command's text appears as given.
  EXPECT_EQ(testsupport::read_file(log),
            "true \"two words\"\n"
            "echo \"say \\\"hi\\\"\"\n"
            "true --slot 1\n"
            "true \"\" \"tab\\there\"\n"
            "exit 0\n");
  const std::vector<std::vector<std::string>> want = {
      {"true", "two words"}, {"echo", "say \"hi\""}, {"true", "--slot", "1"}, {"true", "", "tab\there"}, {"exit", "0"}};
  EXPECT_EQ(testsupport::read_command_log(log), want);
}

// The log's form of a command line: plain words as they are, the others quoted so that the line
// splits back into exactly the vector.
TEST(CommandLog, LinesSplitBackIntoTheVectorThatRan) {
  // Shell metacharacters, quotes, backslashes, control bytes, 0x7f and an empty word must all come
  // back unchanged from split_command_line.
  const std::vector<std::vector<std::string>> vectors = {
      {"ifconfig", "eth0.7", "mtu", "1500", "up"},
      {"brctl", "addif", "bridge0", "eth0 ; reboot"},
      {"x", "", "a\"b", "back\\slash", "line\nend", "cr\rtab\t", std::string("\x01\x7f", 2), "'single'"},
      {"\"", "\\", "%s", "$(id)"},
  };
  for (const auto &v : vectors) {
    std::vector<const char *> argv;
    for (const auto &w : v) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    char text[256];
    // When the line fits, the returned length equals the text written.
    const size_t n = command_line_of(argv.data(), text, sizeof text);
    EXPECT_EQ(n, strlen(text));
    EXPECT_EQ(std::string(text).find('\n'), std::string::npos) << "one line per program";
    EXPECT_EQ(testsupport::split_command_line(text), v) << text;
  }
  const char *const plain[] = {"ifconfig", "eth0.7", "mtu", "1500", "up", nullptr};
  char text[64];
  command_line_of(plain, text, sizeof text);
  EXPECT_STREQ(text, "ifconfig eth0.7 mtu 1500 up");
  const char *const odd[] = {"x", "", "a\"b", "c\\d", "e\nf", "\x01", nullptr};
  command_line_of(odd, text, sizeof text);
  EXPECT_STREQ(text, "x \"\" \"a\\\"b\" \"c\\\\d\" \"e\\nf\" \"\\x01\"");
  // Cut short after the last whole word; the length of the whole line is still returned.
  EXPECT_EQ(command_line_of(plain, text, 16), strlen("ifconfig eth0.7 mtu 1500 up"));
  EXPECT_STREQ(text, "ifconfig eth0.7");
  // An unclosed quote or an unknown escape such as \q makes split_command_line report
  // "<malformed>" for that word.
  EXPECT_EQ(testsupport::split_command_line("a \"open"), (std::vector<std::string>{"a", "<malformed>"}));
  EXPECT_EQ(testsupport::split_command_line("\"\\q\""), (std::vector<std::string>{"<malformed>"}));
}

}  // namespace
