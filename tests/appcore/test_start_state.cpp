// appcore started the way a daemon or a service manager may start it, with the process state such
// a parent hands down through the exec: SIGCHLD ignored, the signals of a terminal ignored, signals
// blocked, a descriptor left open. It starts with its keeper, runs, and ends as it does from a
// terminal: an orderly end (SIGTERM to process 0) leaves nothing, and neither does a Ctrl-C to its
// group, taken back by its keeper.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "appcore/leftovers.h"

namespace {

using testsupport::Topology;

constexpr int kEndMs = 30000;
// Where the parent leaves its descriptor (no close-on-exec).
constexpr int kLeftFd = 7;

struct Inherited {
  const char *name;
  bool sigchld_ignored;
  bool terminal_signals_ignored;  // SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE
  bool signals_blocked;           // SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGUSR1, SIGQUIT, SIGALRM
  bool descriptor_left;           // the write end of a pipe whose read end the test watches
};

void PrintTo(const Inherited &c, std::ostream *os) { *os << c.name; }

// In the child that becomes appcore, right before its exec.
void hand_down(const Inherited &c, int pipe_write) {
  if (c.sigchld_ignored) signal(SIGCHLD, SIG_IGN);
  if (c.terminal_signals_ignored) {
    for (const int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE}) signal(sig, SIG_IGN);
  }
  if (c.signals_blocked) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGUSR1, SIGQUIT, SIGALRM}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
  }
  if (c.descriptor_left) dup2(pipe_write, kLeftFd);  // the copy has no close-on-exec
}

// The blocked signals of a process, as /proc shows them ("" when it is gone).
std::string blocked_of(pid_t pid) {
  const std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigBlk:\t");
  return at == std::string::npos ? "" : status.substr(at + 8, status.find('\n', at) - at - 8);
}

bool is_fifo(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

enum class End { OrderlySigterm, CtrlCToTheGroup };

void PrintTo(End e, std::ostream *os) { *os << (e == End::OrderlySigterm ? "OrderlyEnd" : "CtrlCToTheGroup"); }

class StartWhateverItInherits : public ::testing::TestWithParam<std::tuple<Inherited, End>> {};

TEST_P(StartWhateverItInherits, RunsAndEndsAsEver) {
  const auto &[c, end] = GetParam();
  int watched[2];
  ASSERT_EQ(pipe2(watched, O_CLOEXEC), 0);
  testsupport::Spec spec = leftovers::spec();
  spec.before_exec = [c = c, w = watched[1]] { hand_down(c, w); };
  Topology t(spec);
  close(watched[1]);
  if (!t.ok()) {
    close(watched[0]);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(leftovers::make_changes(t));

  // Started with its keeper and its modules, every process with no signal blocked.
  bool keeper = false;
  for (const testsupport::ProcInfo &p : t.processes()) {
    keeper |= p.title == "appcore-keeper";
    EXPECT_EQ(blocked_of(p.pid), "0000000000000000") << p.title;
  }
  EXPECT_TRUE(keeper) << t.log();
  for (const char *row : {"timer", "dnslookup", "netlink_ctrl"}) {
    if (std::string(row) != "timer") EXPECT_GT(t.pid_of(row), 0) << row;
    EXPECT_TRUE(is_fifo(t.path(std::string("home/fifo.") + row))) << "the queue of " << row << " is there";
  }
  // No process of the application holds the parent's descriptor.
  pollfd p{watched[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLHUP, 0) << "the write end is still held";
  close(watched[0]);

  if (end == End::OrderlySigterm) {
    ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
    const int status = t.wait_exit(kEndMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process 0 ended " << status;
  } else {
    ASSERT_TRUE(t.signal_group(SIGINT));
  }
  t.wait_until([&] { return leftovers::nothing_left(t); }, kEndMs);
  EXPECT_TRUE(leftovers::nothing_left(t));
  const std::string log = t.log();
  EXPECT_EQ(log.find("no keeper"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << "every module ended on its SIGTERM\n" << log;
  if (end == End::OrderlySigterm) {
    // The keeper took back nothing while process 0 ran, nor after its orderly end.
    EXPECT_EQ(log.find("without its end"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find("process 0 ended without its end"), std::string::npos) << log;
    EXPECT_NE(log.find("appcore: queues taken back: 3\n"), std::string::npos) << log;
  }
}

const Inherited kInherited[] = {
    {"SigchldIgnored", true, false, false, false},
    {"TerminalSignalsIgnored", false, true, false, false},
    {"SignalsBlocked", false, false, true, false},
    {"DescriptorLeftOpen", false, false, false, true},
    {"AllOfThem", true, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(
    Keeper, StartWhateverItInherits,
    ::testing::Combine(::testing::ValuesIn(kInherited), ::testing::Values(End::OrderlySigterm, End::CtrlCToTheGroup)),
    [](const ::testing::TestParamInfo<std::tuple<Inherited, End>> &i) {
      std::ostringstream end;
      PrintTo(std::get<1>(i.param), &end);
      return std::string(std::get<0>(i.param).name) + "_" + end.str();
    });

}  // namespace
