// One appcore per root: a second one on a held root is refused before it changes anything, and a
// start after an instance whose whole group was killed takes back what that instance left before
// it brings anything up. An orderly end leaves the lock file empty and no journal.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "appcore/leftovers.h"

namespace {

using testsupport::Topology;

std::set<std::string> home_entries(const Topology &t) {
  std::set<std::string> out;
  if (DIR *d = opendir(t.path("home").c_str())) {
    while (const dirent *e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

std::set<pid_t> pids(const Topology &t) {
  std::set<pid_t> out;
  for (const testsupport::ProcInfo &p : t.processes()) out.insert(p.pid);
  return out;
}

// Whether the process has the file open (a descriptor of it).
bool holds(pid_t pid, const std::string &file) {
  char real[PATH_MAX];
  if (realpath(file.c_str(), real) == nullptr) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      char link[PATH_MAX] = {};
      found |= readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 && strcmp(link, real) == 0;
    }
    closedir(d);
  }
  return found;
}

testing::AssertionResult orderly_end(Topology &t) {
  if (kill(t.pid(), SIGTERM) != 0) return testing::AssertionFailure() << "no process 0";
  const int status = t.wait_exit(30000);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return testing::AssertionFailure() << "process 0 ended " << status;
  if (!t.wait_until([&] { return leftovers::nothing_left(t); }, 30000)) return leftovers::nothing_left(t);
  return testing::AssertionSuccess();
}

TEST(RootLock, ASecondAppcoreOnAHeldRootIsRefusedAndTheFirstRunsOnUntouched) {
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  const std::string lock = testsupport::read_file(t.path("var/run/appcore.lock"));
  EXPECT_EQ(lock, std::to_string(t.pid()) + "\n");
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  const std::set<std::string> home = home_entries(t);
  const std::set<pid_t> running = pids(t);
  // The lock is process 0's and its keeper's alone: no module process keeps the root. The run file,
  // which tells a running process 0 from a keeper, is process 0's alone, and names its keeper.
  pid_t keeper = -1;
  for (const testsupport::ProcInfo &p : t.processes()) {
    const bool holder = p.pid == t.pid() || p.title == "appcore-keeper";
    EXPECT_EQ(holds(p.pid, t.path("var/run/appcore.lock")), holder) << p.title;
    EXPECT_EQ(holds(p.pid, t.path("var/run/appcore.run")), p.pid == t.pid()) << p.title;
    if (p.title == "appcore-keeper") keeper = p.pid;
  }
  EXPECT_EQ(testsupport::read_file(t.path("var/run/appcore.run")), std::to_string(keeper) + "\n");

  const testsupport::RunResult second = t.run({testsupport::build_path("app/appcore/appcore"), testsupport::kTitle});
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find("appcore: the root " + t.root() + " is in use by appcore with pid " +
                            std::to_string(t.pid()) + "; not started\n"),
            std::string::npos)
      << second.out;

  EXPECT_EQ(pids(t), running) << "the first runs on";
  EXPECT_EQ(home_entries(t), home) << "its queues are there";
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), journal);
  EXPECT_EQ(testsupport::read_file(t.path("var/run/appcore.lock")), lock);
  EXPECT_EQ(leftovers::changes_left(t), " address qdisc firewall-rule forwarding mount");
  EXPECT_TRUE(orderly_end(t));
}

TEST(RootLock, AStartAfterAKilledGroupTakesBackWhatItLeft) {
  Topology t(leftovers::spec());
  if (!t.ok()) return;
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));
  ASSERT_NO_FATAL_FAILURE(leftovers::leave_unread_queue(t));
  const pid_t first = t.pid();
  // The whole group, the keeper with it: nothing takes anything back.
  ASSERT_EQ(kill(-first, SIGKILL), 0);
  ASSERT_NE(t.wait_exit(), -1);
  ASSERT_TRUE(t.wait_gone());
  ASSERT_EQ(leftovers::changes_left(t), " address qdisc firewall-rule forwarding mount");
  ASSERT_EQ(testsupport::read_file(t.path("var/run/appcore.lock")), std::to_string(first) + "\n");
  const size_t logged = t.log().size();

  ASSERT_TRUE(t.restart_app());
  const std::string log = t.log().substr(logged);
  const std::string took = "appcore: the root " + t.root() + " was left by appcore with pid " + std::to_string(first) +
                           " without its end: taking back what it left\n";
  const size_t at = log.find(took);
  ASSERT_NE(at, std::string::npos) << log;
  // Process 0 and the two modules' queues, and the outside program's nobody reads any more.
  for (const char *line : {"appcore: network changes taken back: 3\n", "appcore: settings taken back: 1\n",
                           "appcore: mounts taken back: 1\n", "appcore: queues taken back: 4\n"}) {
    EXPECT_NE(log.find(line, at), std::string::npos) << line << log;
  }
  EXPECT_LT(at, log.find("processes started")) << "before anything is brought up";
  EXPECT_EQ(leftovers::changes_left(t), "");
  EXPECT_EQ(home_entries(t).count(std::string("fifo.") + leftovers::kUnreadRow), 0u);
  EXPECT_EQ(home_entries(t).count(std::string("fifo.") + leftovers::kPeerRow), 1u) << "the kpeer reads its queue";
  EXPECT_EQ(testsupport::read_file(t.path("var/run/appcore.lock")), std::to_string(t.pid()) + "\n");
  EXPECT_TRUE(orderly_end(t));
}

}  // namespace
