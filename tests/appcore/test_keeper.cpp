// The keeper of the application's changes: whatever signal the application's process group gets
// (a terminal's Ctrl-C, Ctrl-\ or hang-up, a stop and the hang-up of a stopped job, a user signal,
// a service manager's SIGTERM), nothing the application changed is left once it has ended; an undo
// cut off, process 0's own or the keeper's, is finished all the same.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/keeper.h"
#include "appcore/leftovers.h"

namespace {

using testsupport::Topology;

constexpr int kEndMs = 30000;

pid_t keeper_of(const Topology &t) {
  for (const testsupport::ProcInfo &p : t.processes()) {
    if (p.title == "appcore-keeper") return p.pid;
  }
  return -1;
}

char state_of(pid_t pid) {
  testsupport::ProcStat st;
  return testsupport::read_proc_stat(pid, &st) ? st.state : '?';
}

struct GroupCase {
  const char *name;
  std::vector<int> signals;  // to the whole group, in turn; a SIGTSTP is awaited before the next
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class SignalToTheGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(SignalToTheGroup, LeavesNothing) {
  const GroupCase &c = GetParam();
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  if (c.signals.front() != SIGTERM) ASSERT_NO_FATAL_FAILURE(leftovers::leave_unread_queue(t));
  const pid_t keeper = keeper_of(t);
  ASSERT_GT(keeper, 0) << "the keeper runs in the application's group";
  const pid_t group = t.pid();
  for (const int sig : c.signals) {
    ASSERT_EQ(kill(-group, sig), 0);
    if (sig != SIGTSTP) continue;
    ASSERT_TRUE(t.wait_until([&] { return state_of(group) == 'T'; })) << "process 0 stopped";
    EXPECT_NE(state_of(keeper), 'T') << "the keeper does not stop";
  }
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  // Nobody has collected process 0 yet (the test is its parent and waits for nothing but the above):
  // its end was seen all the same, though its pid still names a process, a zombie.
  EXPECT_EQ(state_of(group), 'Z') << "process 0 still uncollected";
  if (c.signals.front() != SIGTERM) {
    // Process 0 ended by the signal: the keeper took it all back, the queues of the modules included.
    EXPECT_TRUE(t.wait_log("process 0 ended without its end"));
    EXPECT_NE(t.log().find("appcore: mounts taken back: 1\n"), std::string::npos) << t.log();
  } else {
    EXPECT_EQ(t.log().find("without its end"), std::string::npos) << "the orderly end told the keeper\n" << t.log();
  }
}

const GroupCase kGroupCases[] = {
    {"Sigint", {SIGINT}},
    {"Sighup", {SIGHUP}},
    {"Sigterm", {SIGTERM}},
    {"Sigquit", {SIGQUIT}},
    {"Sigusr1", {SIGUSR1}},
    // A job stopped from its terminal whose terminal then hangs up: the kernel sends the stopped
    // group SIGHUP and SIGCONT.
    {"SigtstpThenHangUp", {SIGTSTP, SIGHUP, SIGCONT}},
};

INSTANTIATE_TEST_SUITE_P(Keeper, SignalToTheGroup, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.name); });

// An undo cut off in the middle: process 0 killed in its own orderly undo, or the keeper interrupted
// in its undo by a SIGINT to the group. What the undo had not done yet is done all the same.
struct CutCase {
  const char *name;
  int end;          // to process 0: what starts an undo
  int cut;          // while that undo holds
  bool cut_group;   // the cut to the whole group (else to process 0)
  // The held step is process 0's: a step does not outlive the process that runs it, so it ends with
  // process 0, its note stays, and the keeper's undo runs it again (held in its turn).
  bool step_ends_with_the_cut;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class UndoCutOff : public ::testing::TestWithParam<CutCase> {};

TEST_P(UndoCutOff, TheRestIsStillTakenBack) {
  const CutCase &c = GetParam();
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::leave_unread_queue(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::hold_first_qdisc_undo(t));
  const pid_t group = t.pid();
  const pid_t keeper = keeper_of(t);
  ASSERT_EQ(kill(group, c.end), 0);
  const pid_t held = leftovers::held_undo(t);
  ASSERT_GT(held, 0) << "the undo reached the queueing discipline\n" << t.log();
  if (c.step_ends_with_the_cut) ASSERT_NO_FATAL_FAILURE(leftovers::hold_next_qdisc_undo(t));
  ASSERT_EQ(kill(c.cut_group ? -group : group, c.cut), 0);
  if (c.cut == SIGKILL) EXPECT_NE(t.wait_exit(), -1) << "process 0 killed in its undo";
  if (c.step_ends_with_the_cut) {
    EXPECT_TRUE(t.wait_until([&] { return state_of(held) == '?' || state_of(held) == 'Z'; }))
        << "the step of process 0's undo ended with it";
    const pid_t again = leftovers::held_undo(t);
    EXPECT_GT(again, 0) << "the keeper runs the step again\n" << t.log();
    EXPECT_NE(again, held);
  }
  // The root is the keeper's until its undo has ended: a start meanwhile is refused and names it.
  const testsupport::RunResult second = t.run({testsupport::build_path("app/appcore/appcore"), testsupport::kTitle});
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find("is in use by appcore with pid " + std::to_string(keeper) + ";"), std::string::npos)
      << second.out;
  ASSERT_TRUE(leftovers::release_undo(t));
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  // The undo that finished began once the held step had ended: its last step, the setting's old
  // value, is written after it.
  const std::vector<std::string> commands = t.commands();
  const auto ended = std::find(commands.begin(), commands.end(), leftovers::kHeldStepEnded);
  const auto last_write = std::find(commands.rbegin(), commands.rend(), "echo 0 > /proc/sys/net/ipv4/ip_forward");
  ASSERT_NE(ended, commands.end());
  ASSERT_NE(last_write, commands.rend());
  EXPECT_LT(ended - commands.begin(), commands.rend() - last_write - 1) << testsupport::read_file(t.path("commands.log"));
  // The start that follows finds nothing to take back.
  const size_t logged = t.log().size();
  ASSERT_TRUE(t.restart_app());
  EXPECT_EQ(t.log().find("without its end", logged), std::string::npos) << t.log().substr(logged);
}

const CutCase kCutCases[] = {
    {"ProcessZeroKilledInItsOrderlyUndo", SIGTERM, SIGKILL, false, true},
    {"KeeperGetsSigintInItsUndo", SIGKILL, SIGINT, true, false},
};

INSTANTIATE_TEST_SUITE_P(Keeper, UndoCutOff, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// A process of the application that does not end after process 0 (here a module process, held
// under ptrace, so that neither the SIGTERM of its tie to process 0 nor any other signal ends it)
// keeps the keeper waiting for KEEPER_REST_WAIT_MS at most: then it takes back all the same. (A
// stopped process would not do: process 0's end orphans its group, and the kernel sends a stopped
// member of an orphaned group SIGHUP.)
TEST(Keeper, TakesBackAfterItsBoundWhenAProcessOfTheApplicationDoesNotEnd) {
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  const pid_t module = t.pid_of("dnslookup");
  ASSERT_GT(module, 0);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, module, nullptr, nullptr), 0) << strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, module, nullptr, nullptr), 0) << strerror(errno);
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  ASSERT_TRUE(t.wait_log("still run " + std::to_string(KEEPER_REST_WAIT_MS) + " ms after process 0's end",
                         3 * KEEPER_REST_WAIT_MS));
  t.wait_until([&] { return leftovers::changes_left(t).empty(); }, kEndMs);
  EXPECT_EQ(leftovers::changes_left(t), "");
  EXPECT_NE(state_of(module), '?') << "the module still there";
  ASSERT_EQ(kill(module, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(module, &status, __WALL), module) << "its tracer sees its end";
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
}

}  // namespace
