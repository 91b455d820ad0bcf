// The keeper of the application's changes: whatever signal the application's process group gets
// (a terminal's Ctrl-C, Ctrl-\ or hang-up, a stop and the hang-up of a stopped job, a user signal,
// a service manager's SIGTERM), nothing the application changed is left once it has ended; an undo
// cut off, process 0's own or the keeper's, is finished all the same, and process 0's own undo is
// not cut off by the group's signals. A start while the keeper still takes back waits for it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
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
#include "appcore/root_lock.h"
#include "common_lib/net/netsys_undo.h"
#include "support/fuse_server.h"
#include "support/in_process.h"

namespace {

using testsupport::proc_state;
using testsupport::Topology;

constexpr int kEndMs = 30000;

pid_t keeper_of(const Topology &t) {
  for (const testsupport::ProcInfo &p : t.processes()) {
    if (p.title == "appcore-keeper") return p.pid;
  }
  return -1;
}

// Gone, or a zombie nobody has collected yet.
bool ended(pid_t pid) { return proc_state(pid) == '?' || proc_state(pid) == 'Z'; }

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
    ASSERT_TRUE(t.wait_until([&] { return proc_state(group) == 'T'; })) << "process 0 stopped";
    EXPECT_NE(proc_state(keeper), 'T') << "the keeper does not stop";
  }
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  // Nobody has collected process 0 yet (the test is its parent and waits for nothing but the above):
  // its end was seen all the same, though its pid still names a process, a zombie.
  EXPECT_EQ(proc_state(group), 'Z') << "process 0 still uncollected";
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
    EXPECT_TRUE(t.wait_until([&] { return proc_state(held) == '?' || proc_state(held) == 'Z'; }))
        << "the step of process 0's undo ended with it";
    const pid_t again = leftovers::held_undo(t);
    EXPECT_GT(again, 0) << "the keeper runs the step again\n" << t.log();
    EXPECT_NE(again, held);
  }
  // The root is the keeper's until its undo has ended: a start meanwhile (a service manager's
  // restart) waits for it, names it, and starts once it has ended; the held step goes on once the
  // start waits.
  const std::string gate = t.path("tc.gate");
  const std::string waits =
      "still being taken back by the keeper with pid " + std::to_string(keeper) + ": waiting for it";
  bool keeper_ran_at_start = true;
  const leftovers::SecondStart second = leftovers::start_second(
      t, waits, [&] { leftovers::release_gate(gate); }, [&] { keeper_ran_at_start = !ended(keeper); });
  EXPECT_NE(second.run.out.find(waits), std::string::npos) << second.run.out;
  EXPECT_EQ(second.run.status, 0) << second.run.out;
  EXPECT_GT(second.pid, 0) << "the second started\n" << second.run.out;
  EXPECT_FALSE(keeper_ran_at_start) << "the second started once the keeper had ended";
  // It found everything taken back.
  EXPECT_EQ(second.run.out.find("without its end"), std::string::npos) << second.run.out;
  t.wait_until([&] { return leftovers::nothing_left(t) && leftovers::group_processes(second.pid).empty(); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  EXPECT_TRUE(leftovers::group_processes(second.pid).empty()) << "the second ended with all its processes";
  // The undo that finished began once the held step had ended: its last step, the setting's old
  // value, is written after it.
  const std::vector<std::string> commands = t.commands();
  const auto ended = std::find(commands.begin(), commands.end(), leftovers::kHeldStepEnded);
  const auto last_write = std::find(commands.rbegin(), commands.rend(), "echo 0 > /proc/sys/net/ipv4/ip_forward");
  ASSERT_NE(ended, commands.end());
  ASSERT_NE(last_write, commands.rend());
  EXPECT_LT(ended - commands.begin(), commands.rend() - last_write - 1) << testsupport::read_file(t.path("commands.log"));
}

const CutCase kCutCases[] = {
    {"ProcessZeroKilledInItsOrderlyUndo", SIGTERM, SIGKILL, false, true},
    {"KeeperGetsSigintInItsUndo", SIGKILL, SIGINT, true, false},
};

INSTANTIATE_TEST_SUITE_P(Keeper, UndoCutOff, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// Process 0's orderly end held in its undo while the group gets a terminal's Ctrl-C and hang-up or a
// service manager's SIGTERM again and again: process 0 takes no more of them (only SIGKILL would end
// it there), finishes its own undo, tells the keeper and ends as an orderly end does.
struct BarrageCase {
  const char *name;
  std::vector<int> signals;  // to the whole group, in turn, three times over
};

void PrintTo(const BarrageCase &c, std::ostream *os) { *os << c.name; }

class OrderlyEndUnderGroupSignals : public ::testing::TestWithParam<BarrageCase> {};

TEST_P(OrderlyEndUnderGroupSignals, ProcessZeroFinishesItsOwnUndo) {
  const BarrageCase &c = GetParam();
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::hold_first_qdisc_undo(t));
  const pid_t group = t.pid();
  ASSERT_EQ(kill(group, SIGTERM), 0);
  ASSERT_GT(leftovers::held_undo(t), 0) << "process 0's undo reached the queueing discipline\n" << t.log();
  for (int round = 0; round < 3; ++round) {
    for (const int sig : c.signals) ASSERT_EQ(kill(-group, sig), 0);
  }
  EXPECT_FALSE(ended(group)) << "process 0 still in its undo";
  ASSERT_TRUE(leftovers::release_undo(t));
  const int status = t.wait_exit(kEndMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process 0 ended " << status;
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  EXPECT_EQ(t.log().find("without its end"), std::string::npos) << "process 0 finished its own undo\n" << t.log();
  // The held step ran to its end: its change was taken back by process 0, not left to the keeper.
  const std::vector<std::string> commands = t.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), leftovers::kHeldStepEnded), commands.end());
}

const BarrageCase kBarrageCases[] = {
    {"CtrlCAndHangUps", {SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGTSTP, SIGCONT}},
    // The undo's steps themselves take no SIGTERM of the group either (they are its steps).
    {"CtrlCAndSigterms", {SIGINT, SIGTERM}},
};

INSTANTIATE_TEST_SUITE_P(Keeper, OrderlyEndUnderGroupSignals, ::testing::ValuesIn(kBarrageCases),
                         [](const ::testing::TestParamInfo<BarrageCase> &i) { return std::string(i.param.name); });

// A start while the keeper of the appcore before still takes back (the group got a Ctrl-C, and a
// service manager starts the application again at once): it waits for the keeper. Killed in its
// undo, the keeper takes the step it runs with it and leaves the rest to the start, which takes it
// back before it brings anything up. A keeper that does not end within the start's bound (stopped
// here) has the start refused, and its undo goes on once it runs again: a step that ended while the
// keeper was stopped counts as ended, though its bound has passed by then.
// The held step stops the keeper itself as it holds: the keeper cannot end the step at its bound
// and go on before the test stops or kills it, however late that comes.
struct WaitCase {
  const char *name;
  // Killed while the start waits (else stopped by the test as well, late, its held step let go
  // while it is stopped).
  bool keeper_killed;
  int time_scale;  // APPCORE_TIME_SCALE
  // The start's bound at that pace: the keeper's wait for the other processes (10 s), two waits for
  // the journal's lock (5 s) and five steps (10 s), each divided by the scale but not below 2 s.
  int bound_ms;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class StartWhileTheKeeperTakesBack : public ::testing::TestWithParam<WaitCase> {};

// The test's own stop of the keeper comes this long after the step was held: three times the
// step's bound of 2 s at the pace of 30 (NETSYS_UNDO_STEP_BOUND_MS, scaled), which a keeper not
// held still would have reached by then.
constexpr int kLateStopMs = 6000;

TEST_P(StartWhileTheKeeperTakesBack, WaitsForItsEnd) {
  const WaitCase &c = GetParam();
  testsupport::Spec spec = leftovers::spec();
  spec.env.push_back("APPCORE_TIME_SCALE=" + std::to_string(c.time_scale));
  const std::string bound = std::to_string(c.bound_ms) + " ms";
  Topology t(spec);
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::leave_unread_queue(t));
  const pid_t keeper = keeper_of(t);
  ASSERT_GT(keeper, 0);
  ASSERT_NO_FATAL_FAILURE(leftovers::hold_first_qdisc_undo(t, keeper));
  ASSERT_EQ(kill(-t.pid(), SIGINT), 0);
  const pid_t held = leftovers::held_undo(t);
  ASSERT_GT(held, 0) << "the keeper's undo reached the queueing discipline\n" << t.log();
  ASSERT_TRUE(t.wait_until([&] { return proc_state(keeper) == 'T'; })) << "the held step stopped the keeper";
  if (!c.keeper_killed) {
    // Late on purpose: the step's bound has long passed when the test stops the keeper.
    t.wait_until([] { return false; }, kLateStopMs);
    EXPECT_FALSE(ended(held)) << "the step still held beyond its bound";
    ASSERT_EQ(kill(keeper, SIGSTOP), 0);
  }
  const std::string waits = "the root " + t.root() + " is still being taken back by the keeper with pid " +
                            std::to_string(keeper) + ": waiting for it, " + bound + " at most\n";
  const leftovers::SecondStart second = leftovers::start_second(t, waits, [&] {
    if (c.keeper_killed) kill(keeper, SIGKILL);
  });
  const std::string &out = second.run.out;
  const size_t waited = out.find(waits);
  EXPECT_NE(waited, std::string::npos) << out;
  if (c.keeper_killed) {
    EXPECT_TRUE(ended(held)) << "the step the keeper ran ended with it";
    // What the keeper had not taken back yet, the start did before it brought anything up.
    EXPECT_EQ(second.run.status, 0) << out;
    const size_t took = out.find("was left by appcore with pid " + std::to_string(keeper) + " without its end");
    EXPECT_LT(waited, took) << out;
    EXPECT_NE(out.find("appcore: queues taken back: 4\n", took), std::string::npos) << out;
    EXPECT_LT(took, out.find("processes started")) << out;
  } else {
    EXPECT_EQ(second.run.status, 1) << out;
    EXPECT_NE(out.find("appcore: the keeper with pid " + std::to_string(keeper) + " still takes back the root " +
                       t.root() + " after " + bound + "; not started\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(second.pid, -1) << "refused before it started anything";
    // The held step ends while the keeper is still stopped, long after its bound: its runner (the
    // keeper's child) has reported its end once it is a zombie.
    testsupport::ProcStat held_stat;
    ASSERT_TRUE(testsupport::read_proc_stat(held, &held_stat));
    const pid_t runner = held_stat.ppid;
    ASSERT_TRUE(leftovers::release_undo(t));
    ASSERT_TRUE(t.wait_until([&] { return proc_state(runner) == 'Z'; })) << "the held step ended";
    ASSERT_EQ(kill(keeper, SIGCONT), 0);
  }
  t.wait_until([&] { return leftovers::nothing_left(t) && leftovers::group_processes(second.pid).empty(); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  if (second.pid > 0) EXPECT_TRUE(leftovers::group_processes(second.pid).empty()) << "the second ended with all its processes";
  if (!c.keeper_killed) {
    // Its end counted, not its bound: the keeper left no note behind.
    EXPECT_EQ(t.log().find("netsys: not taken back"), std::string::npos) << t.log();
  }
}

const WaitCase kWaitCases[] = {
    {"KeeperKilledWhileTheStartWaits", true, 1, 70000},
    {"KeeperStoppedBeyondTheBound", false, 30, 16000},
};

INSTANTIATE_TEST_SUITE_P(Keeper, StartWhileTheKeeperTakesBack, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

// The keeper's start as the keeper tells it, not as the process between it and process 0 ends: with
// SIGCHLD ignored in process 0 (forked from the test here, so that nothing of the program's own
// start sets it back) that process's wait status is lost. The keeper runs all the same and takes
// back nothing while process 0 runs: the queues and changes stay, and the orderly end is its.
TEST(Keeper, ItsStartStandsWhenTheWaitStatusBeforeItIsLost) {
  testsupport::Spec spec = leftovers::spec();
  spec.in_process = testsupport::in_process([] { signal(SIGCHLD, SIG_IGN); });
  Topology t(spec);
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  EXPECT_GT(keeper_of(t), 0);
  struct stat st {};
  EXPECT_EQ(stat(t.path("home/fifo.timer").c_str(), &st), 0) << "process 0's queue is there\n" << t.log();
  ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  const int status = t.wait_exit(kEndMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process 0 ended " << status;
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  EXPECT_EQ(t.log().find("no keeper"), std::string::npos) << t.log();
  EXPECT_EQ(t.log().find("without its end"), std::string::npos) << t.log();
}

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
  EXPECT_NE(proc_state(module), '?') << "the module still there";
  ASSERT_EQ(kill(module, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(module, &status, __WALL), module) << "its tracer sees its end";
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
}

}  // namespace

namespace {

// A process stopped in its moment with the journal of the changes (here another process holds the
// journal's lock past its bound) keeps the keeper neither for good nor beyond its bounds: its undo
// logs that the journal is held and leaves every note, the keeper ends and lets the root go, and
// the next start, once the journal is free, takes back what is noted.
TEST(Keeper, AJournalHeldPastItsBoundLeavesItsNotesToTheNextStart) {
  testsupport::Spec spec = leftovers::spec();
  spec.env.push_back("APPCORE_TIME_SCALE=30");  // the journal lock's bound of 5 s: 2 s
  Topology t(spec);
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  const pid_t keeper = keeper_of(t);
  ASSERT_GT(keeper, 0);
  const std::string journal = t.path("var/run/netsys.undo");
  const std::string noted = testsupport::read_file(journal);
  testsupport::LockHolder holder(journal);
  ASSERT_TRUE(holder.held());
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  ASSERT_TRUE(t.wait_until([&] { return proc_state(keeper) == '?'; }, kEndMs)) << "the keeper ended\n" << t.log();
  const std::string log = t.log();
  const size_t held = log.find("netsys: the journal of the network changes " + journal +
                               " is held by another process beyond 2000 ms");
  EXPECT_NE(held, std::string::npos) << log;
  EXPECT_NE(log.find("netsys: the journal could not be read: its notes stay for the next undo", held), std::string::npos)
      << log;
  EXPECT_EQ(leftovers::changes_left(t), " address qdisc firewall-rule forwarding mount");
  EXPECT_EQ(testsupport::read_file(journal), noted) << "every note kept";
  EXPECT_EQ(testsupport::read_file(t.path("var/run/appcore.lock")), "") << "the root let go";

  holder.let_go();
  const leftovers::SecondStart second = leftovers::start_second(t, "", nullptr);
  const std::string &out = second.run.out;
  EXPECT_EQ(second.run.status, 0) << out;
  const size_t took = out.find("without its end: taking back what it left");
  EXPECT_NE(took, std::string::npos) << out;
  EXPECT_NE(out.find("appcore: network changes taken back: 3\n", took), std::string::npos) << out;
  EXPECT_NE(out.find("appcore: mounts taken back: 1\n", took), std::string::npos) << out;
  EXPECT_LT(took, out.find("processes started")) << out;
  t.wait_until([&] { return leftovers::nothing_left(t) && leftovers::group_processes(second.pid).empty(); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
}

// A mount whose target's look-up the kernel holds past SIGKILL (its FUSE file system's server has
// read the request and never answers) keeps no undo beyond its bounds: the keeper leaves that
// note and the older mount's, takes back the rest, ends and lets the root go; a start meanwhile
// leaves the same notes with its log, starts, and ends in order; once the server has ended, the
// next start takes both mounts back.
TEST(Keeper, AMountTargetHeldInTheKernelLeavesItsNotesToTheNextStart) {
  testsupport::Spec spec = leftovers::spec();
  spec.env.push_back("APPCORE_TIME_SCALE=30");  // the step's bound of 10 s: 2 s
  Topology t(spec);
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  const std::string dead = t.path("dead");
  ASSERT_EQ(mkdir(dead.c_str(), 0700), 0);
  testsupport::HeldFuse fuse = testsupport::mount_held_fuse(dead);
  if (fuse.why_not.rfind("no /dev/fuse", 0) == 0) GTEST_SKIP() << fuse.why_not;
  ASSERT_EQ(fuse.why_not, "");
  const std::string hung = dead + "/sub";
  ASSERT_EQ(netsys_undo::note_mount(hung.c_str(), netsys_undo::MountId{1, 0, 1}), 0);
  const pid_t keeper = keeper_of(t);
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  ASSERT_TRUE(t.wait_until([&] { return proc_state(keeper) == '?'; }, kEndMs)) << "the keeper ended\n" << t.log();
  EXPECT_EQ(waitpid(fuse.server, nullptr, WNOHANG), 0) << "the server still holds the look-up";
  const std::string held = "netsys: not taken back: mount on " + hung + " (killed at its time bound of 2 s)\n";
  const std::string older = "netsys: not taken back: mount on " + t.path("home/www/traces") +
                            " (not tried after one that did not end: killed at its time bound of 2 s)\n";
  const std::string log = t.log();
  EXPECT_NE(log.find(held), std::string::npos) << log;
  EXPECT_NE(log.find(older), std::string::npos) << log;
  EXPECT_EQ(leftovers::changes_left(t), " mount");
  EXPECT_EQ(testsupport::read_file(t.path("var/run/appcore.lock")), "") << "the root let go";

  const leftovers::SecondStart second = leftovers::start_second(t, "", nullptr);
  const std::string &out = second.run.out;
  EXPECT_EQ(second.run.status, 0) << out;
  const size_t took = out.find("without its end: taking back what it left");
  EXPECT_NE(took, std::string::npos) << out;
  EXPECT_NE(out.find(held, took), std::string::npos) << out;
  EXPECT_NE(out.find("appcore: mounts left: 2\n", took), std::string::npos) << out;
  EXPECT_LT(took, out.find("processes started")) << out;
  EXPECT_TRUE(t.wait_until([&] { return leftovers::group_processes(second.pid).empty(); }, kEndMs))
      << "the second ended with all its processes";

  testsupport::end_held_fuse(&fuse);
  EXPECT_EQ(umount2(dead.c_str(), MNT_DETACH), 0) << strerror(errno);
  const leftovers::SecondStart third = leftovers::start_second(t, "", nullptr);
  EXPECT_EQ(third.run.status, 0) << third.run.out;
  const size_t mounts = third.run.out.find("appcore: mounts taken back: 2\n");
  EXPECT_NE(mounts, std::string::npos) << third.run.out;
  EXPECT_LT(mounts, third.run.out.find("processes started")) << third.run.out;
  t.wait_until([&] { return leftovers::nothing_left(t) && leftovers::group_processes(third.pid).empty(); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
}

}  // namespace
