// The steps of the application's undo as the application runs them: a step runs to its end
// whatever the application's process group gets (a terminal's Ctrl-C, then a service manager's
// SIGTERM again and again), in the keeper's undo and in process 0's orderly one; and a step that did
// not take its change back leaves its note, which the log names, for the next start to take back.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/leftovers.h"

namespace {

using testsupport::Topology;

constexpr int kEndMs = 30000;
// How often the group gets its signals while a step of the undo runs.
constexpr int kSignalRounds = 20;

// The process still runs (it is no zombie, and not gone).
bool runs(pid_t pid) {
  testsupport::ProcStat st;
  return testsupport::read_proc_stat(pid, &st) && st.state != 'Z';
}

struct GroupCase {
  const char *name;
  int first;              // to the whole group: what starts the undo
  bool keeper;            // the undo is the keeper's (process 0 ended by the first signal)
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class UndoStepsAndTheGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(UndoStepsAndTheGroup, AStepRunsToItsEndWhateverTheGroupGets) {
  const GroupCase &c = GetParam();
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::hold_first_qdisc_undo(t));
  const pid_t group = t.pid();
  ASSERT_EQ(kill(-group, c.first), 0);
  const pid_t held = leftovers::held_undo(t);
  ASSERT_GT(held, 0) << "the undo reached the queueing discipline\n" << t.log();
  // A service manager's SIGTERM to the group, again and again, while the step runs.
  for (int i = 0; i < kSignalRounds; ++i) kill(-group, SIGTERM);
  EXPECT_TRUE(runs(held)) << "the step got none of them";
  ASSERT_TRUE(leftovers::release_undo(t));
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  const std::vector<std::string> commands = t.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), leftovers::kHeldStepEnded), commands.end())
      << "the held step ran to its end";
  EXPECT_EQ(t.log().find("not taken back"), std::string::npos) << t.log();
  EXPECT_EQ(t.log().find("without its end") != std::string::npos, c.keeper) << t.log();
}

const GroupCase kGroupCases[] = {
    // Ctrl-C: process 0 ends by it, its keeper takes back.
    {"SigintThenSigtermsInTheKeepersUndo", SIGINT, true},
    // A service manager's stop: process 0's orderly end takes back.
    {"SigtermsInTheOrderlyUndo", SIGTERM, false},
};

INSTANTIATE_TEST_SUITE_P(Keeper, UndoStepsAndTheGroup, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.name); });

// A step of the keeper's undo ended before its end (killed here by something outside the
// application's group): its change stays noted, the log names it and counts it as left, not as
// taken back; the next start takes it back.
TEST(Keeper, AStepThatDidNotEndIsTakenBackByTheNextStart) {
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::hold_first_qdisc_undo(t));
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  const pid_t held = leftovers::held_undo(t);
  ASSERT_GT(held, 0) << t.log();
  ASSERT_EQ(kill(held, SIGKILL), 0);
  ASSERT_TRUE(t.wait_log("appcore: network changes left: 1\n", kEndMs));
  const std::string log = t.log();
  EXPECT_NE(log.find("netsys: not taken back: tc qdisc del dev k0 root (ended by signal 9"), std::string::npos) << log;
  EXPECT_NE(log.find("appcore: network changes taken back: 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("appcore: settings taken back: 1\n"), std::string::npos) << log;
  ASSERT_TRUE(t.wait_gone(kEndMs)) << "the keeper ended";
  EXPECT_EQ(leftovers::changes_left(t), " qdisc");
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), "tc\x1fqdisc\x1f" "del\x1f" "dev\x1fk0\x1froot\n");

  const size_t logged = t.log().size();
  ASSERT_TRUE(t.restart_app());
  const std::string next = t.log().substr(logged);
  EXPECT_NE(next.find("without its end: taking back what it left"), std::string::npos) << next;
  EXPECT_NE(next.find("appcore: network changes taken back: 1\n"), std::string::npos) << next;
  EXPECT_EQ(next.find(" left: "), std::string::npos) << next;
  EXPECT_EQ(leftovers::changes_left(t), "");
  ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  EXPECT_NE(t.wait_exit(kEndMs), -1);
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
}

}  // namespace
