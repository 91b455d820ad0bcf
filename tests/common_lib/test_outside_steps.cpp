// Steps that must run to their end (the undo's programs and calls): how their end is told when the
// caller looks late, and the calls run under a runner of their own within their bound, whatever
// the state the caller inherited.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/outside_program.h"
#include "support/sandbox.h"

namespace {

void wait_end(OUTSIDE_STEP_TYPE *s) {
  OUTSIDE_STEP_TYPE *const one[] = {s};
  while (s->eEnd == STEP_RUNNING) outside_steps_wait(one, 1);
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Writes its text and ends with its status.
struct Said {
  const char *text;
  int status;
};
int say(const void *arg) {
  const auto *s = static_cast<const Said *>(arg);
  const ssize_t w = write(STDOUT_FILENO, s->text, strlen(s->text));
  return w < 0 ? 99 : s->status;
}

// Ends 0 when the descriptor given is not open in the runner, 1 when it is.
int holds_none(const void *arg) { return fcntl(*static_cast<const int *>(arg), F_GETFD) == -1 && errno == EBADF ? 0 : 1; }

// Blocks for good, as a call in the kernel that is never answered.
int blocks(const void *) {
  for (;;) pause();
}

}  // namespace

// A step that ended in time while its caller was busy elsewhere (here asleep) past the step's
// bound has ended, with its status: it did not reach its bound. One still running then did.
// (Asleep on purpose: the caller's own delay is what is tested.)
TEST(OutsideSteps, AStepThatEndedBeforeItsCallerLookedCountsAsEnded) {
  const char *const quick[] = {"sh", "-c", "exit 3", nullptr};
  const char *const slow[] = {"sleep", "600", nullptr};
  OUTSIDE_STEP_TYPE ended;
  OUTSIDE_STEP_TYPE running;
  outside_step_start(quick, -1, 100, &ended);
  outside_step_start(slow, -1, 100, &running);
  const pid_t runner = running.pid;
  // The caller does not look until the quick step has reported its end (its runner, which no one
  // has collected, is a zombie) and both bounds have passed.
  const int64_t start = testsupport::now_ms();
  for (testsupport::ProcStat st; testsupport::read_proc_stat(ended.pid, &st) && st.state != 'Z';) usleep(10000);
  while (testsupport::now_ms() - start < 200) usleep(10000);
  OUTSIDE_STEP_TYPE *const both[] = {&ended, &running};
  while (ended.eEnd == STEP_RUNNING || running.eEnd == STEP_RUNNING) outside_steps_wait(both, 2);
  EXPECT_EQ(ended.eEnd, STEP_EXITED);
  EXPECT_TRUE(WIFEXITED(ended.iStatus) && WEXITSTATUS(ended.iStatus) == 3) << ended.iStatus;
  EXPECT_EQ(running.eEnd, STEP_TIMED_OUT);
  EXPECT_TRUE(gone(runner)) << "killed and collected";
}

// A call counts as exited with the function's result, its output the function's; one that blocks
// is killed at its bound, runner and all; neither a call nor a program holds a descriptor of the
// caller's (one stuck in the kernel must not hold a lock of the caller's).
TEST(OutsideSteps, ACallEndsWithItsResultOrAtItsBound) {
  const Said said{"not written: Device or resource busy", 7};
  OUTSIDE_STEP_TYPE s;
  outside_call_start(say, &said, 10000, &s);
  wait_end(&s);
  EXPECT_EQ(s.eEnd, STEP_EXITED);
  EXPECT_TRUE(WIFEXITED(s.iStatus) && WEXITSTATUS(s.iStatus) == 7) << s.iStatus;
  EXPECT_EQ(s.output, said.text);

  // A descriptor of the caller's, not close-on-exec (a runner never executes): neither a call nor
  // a program has it, so that one the kernel keeps after its kill holds nothing of the caller's.
  const int callers = open("/dev/null", O_RDONLY);
  ASSERT_GE(callers, 0);
  outside_call_start(holds_none, &callers, 10000, &s);
  wait_end(&s);
  EXPECT_EQ(s.eEnd, STEP_EXITED);
  EXPECT_EQ(s.iStatus, 0) << "the call held the caller's descriptor";
  const std::string look = "[ -e /proc/$$/fd/" + std::to_string(callers) + " ] && echo held; ls /proc/$$/fd";
  const char *const program[] = {"sh", "-c", look.c_str(), nullptr};
  outside_step_start(program, -1, 10000, &s);
  wait_end(&s);
  close(callers);
  EXPECT_EQ(s.eEnd, STEP_EXITED);
  EXPECT_EQ(s.output, "0\n1\n2\n") << "the program has its standard descriptors alone";

  outside_call_start(blocks, nullptr, 300, &s);
  const pid_t runner = s.pid;
  wait_end(&s);
  EXPECT_EQ(s.eEnd, STEP_TIMED_OUT);
  EXPECT_TRUE(gone(runner));
}

// The same from a caller that ignores SIGCHLD, blocks every signal and has no standard input or
// output open: the call still runs, and its end and output are told.
TEST(OutsideSteps, ACallRunsWhateverStateItsCallerInherited) {
  const testsupport::ChildResult r = testsupport::run_in_child([] {
    signal(SIGCHLD, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    const int err = dup(STDERR_FILENO);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    const Said said{"told", 5};
    OUTSIDE_STEP_TYPE s;
    outside_call_start(say, &said, 10000, &s);
    wait_end(&s);
    const std::string seen = std::to_string(s.eEnd) + " " + std::to_string(s.iStatus >> 8) + " " + s.output;
    if (write(err, seen.data(), seen.size()) < 0) _exit(2);
  });
  EXPECT_EQ(r.err, std::to_string(STEP_EXITED) + " 5 told") << r.status;
}

// A step keeps the first bytes of its output up to its limit (OUTSIDE_STEP_OUTPUT_MAX unless its
// caller asks for more) and tells when it wrote more; the rest is read and dropped, so that the
// program never waits on a full pipe.
TEST(OutsideSteps, AStepKeepsItsOutputUpToItsLimitAndTellsWhenItWroteMore) {
  // 100000 bytes: "x" 99999 times and a line end.
  const char *const program[] = {"sh", "-c", "head -c 99999 /dev/zero | tr '\\0' x; echo", nullptr};
  struct Case {
    size_t limit;
    size_t kept;
    bool cut;
  };
  for (const Case c : {Case{OUTSIDE_STEP_OUTPUT_MAX, OUTSIDE_STEP_OUTPUT_MAX, true}, Case{100000, 100000, false},
                       Case{100001, 100000, false}, Case{99999, 99999, true}}) {
    OUTSIDE_STEP_TYPE s;
    if (c.limit == OUTSIDE_STEP_OUTPUT_MAX) {
      outside_step_start(program, -1, 10000, &s);
    } else {
      outside_step_start(program, -1, 10000, &s, c.limit);
    }
    wait_end(&s);
    EXPECT_EQ(s.eEnd, STEP_EXITED) << c.limit;
    EXPECT_EQ(s.iStatus, 0) << c.limit;
    const std::string kept = std::string(std::min<size_t>(c.kept, 99999), 'x') + (c.kept == 100000 ? "\n" : "");
    EXPECT_EQ(s.output, kept) << c.limit;
    EXPECT_EQ(s.boOutputCut, c.cut) << c.limit;
  }
}
