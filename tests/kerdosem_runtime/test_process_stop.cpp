// The application stops as one: whatever ends one process of the real appcore, every process is gone,
// the reason is logged and no queue is left. A stop (SIGTERM, the clean-up message) is quiet: a child
// that asked for it is named plainly, and only a child's own end is logged as a fault. A child the
// kernel keeps past its kill does not hold process 0's end.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fuse_server.h"
#include "support/in_process.h"
#include "support/topology.h"

using testsupport::Topology;

namespace {

using testsupport::proc_state;

struct StopCase {
  const char *name;
  std::function<pid_t(Topology &)> act;  // returns the pid of the process that ended first, or 0
  std::string reason;                      // the logged reason, "%d" standing for that pid; "" none
  int exit_status;                         // of process 0
};

pid_t kill_row(Topology &app, const char *row, int sig) {
  const pid_t p = app.pid_of(row);
  if (p > 0) kill(p, sig);
  return p;
}

const StopCase kCases[] = {
    {"Kill9OfAChild", [](Topology &a) { return kill_row(a, "sv_ctrl", SIGKILL); },
     "The child <sv_ctrl> [pid: %d] was exited with the status 9", 1},
    {"SigtermToAChild", [](Topology &a) { return kill_row(a, "if_ctrl_vlan", SIGTERM); },
     "kerdosem/source/processes processes_stop(): <if_ctrl_vlan> [pid: %d] asked for the stop", 0},
    {"SigtermToProcess0", [](Topology &a) { return kill_row(a, "timer", SIGTERM); }, "", 0},
    {"KerdosemCleanup",
     [](Topology &a) {
       a.send("pkt_gen_ctrl", "timer", "MSG_KERDOSEM_CLEANUP len=26 receiver=0");
       return pid_t{0};
     },
     "", 0},
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, EveryProcessEndsAndTheReasonIsLogged) {
  const StopCase &c = GetParam();
  Topology app({.rows = testsupport::kAllRows});
  if (!app.ok()) return;
  ASSERT_EQ(app.modules().size(), 25u);

  const pid_t first = c.act(app);
  ASSERT_GE(first, 0);
  // How fast is the business of test_supervision; here the bounds only keep a hang from passing.
  EXPECT_TRUE(app.wait_gone(10000));
  const int status = app.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_status);

  const std::string err = app.log();
  if (!c.reason.empty()) {
    char want[256];
    snprintf(want, sizeof want, c.reason.c_str(), first);
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
  if (c.exit_status == 1) {
    EXPECT_NE(err.find("Clean up the kerdosem ..."), std::string::npos) << err;
    EXPECT_NE(err.find("kerdosem/source/messages rcv_msg_extended(): rvc from fifo " + app.path("home/fifo.timer") +
                       " select error"),
              std::string::npos)
        << err;
  }
  if (c.exit_status == 0) {
    for (const char *fault : {"was exited", "Clean up the kerdosem", "select error"}) {
      EXPECT_EQ(err.find(fault), std::string::npos) << err;
    }
  }
  EXPECT_EQ(err.find("did not end within"), std::string::npos) << err;
  DIR *home = opendir(app.path("home").c_str());
  ASSERT_NE(home, nullptr);
  while (dirent *e = readdir(home)) EXPECT_NE(std::string(e->d_name).rfind("fifo.", 0), 0u) << e->d_name << " is left";
  closedir(home);
}

INSTANTIATE_TEST_SUITE_P(Causes, Stop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

// ---- a child held in the kernel past its kill ----
// main_ctrl's look-up waits on a store that never answers (a FUSE file system whose server reads
// every request and answers none): the kernel keeps it past SIGKILL. Process 0's stop, started by
// SIGTERM to process 0 or by another child's end (then the stop is reached a second time at the
// exit), kills it after its wait, waits PROCESS_KILL_GRACE_MS for it, logs it left to the kernel and
// goes on: its end hook runs once and it ends while the child is still held. Released during process
// 0's end hook (the undo), the child is collected by process 0 without a word of it; released only
// after process 0's end, it is collected by the nearest subreaper (the test here).

// Set in the test process before the start, from which process 0 and its children are forked: the
// store's folder and server, and whether the end hook ends the server.
std::string g_store;
pid_t g_server = -1;
bool g_release_in_hook = false;

std::string in_root(const std::string &rel) { return std::string(getenv("APPCORE_ROOT")) + "/" + rel; }

void held_main() {
  std::ofstream(in_root("pid.held")) << getpid();
  struct stat st {};
  stat((g_store + "/notes.txt").c_str(), &st);
  for (;;) pause();
}

void idle_main() {
  for (;;) pause();
}

// Process 0's end hook: with g_release_in_hook the store's server ends first and the hook waits
// until the held child has ended (it is a zombie of process 0's then); a line in "end.log" either way.
void end_hook() {
  if (g_release_in_hook) {
    // Still the test's (process 0's parent's) child: a server the test has ended and collected may
    // have left its pid to another process.
    testsupport::ProcStat server;
    if (testsupport::read_proc_stat(g_server, &server) && server.ppid == getppid()) kill(g_server, SIGKILL);
    const pid_t held = static_cast<pid_t>(atoi(testsupport::read_file(in_root("pid.held")).c_str()));
    if (held <= 0 || !testsupport::wait_zombie(held, 10000)) {
      std::ofstream(in_root("end.log"), std::ios::app) << "held on\n";
    }
  }
  std::ofstream(in_root("end.log"), std::ios::app) << "end\n";
}

size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct HeldCase {
  const char *name;
  bool child_ends;        // the stop starts with sv_ctrl's end (SIGKILL), not with SIGTERM to process 0
  bool release_in_hook;   // the store's server ends in process 0's end hook, else after process 0's end
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class HeldInTheKernel : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldInTheKernel, ProcessZeroEndsWithoutIt) {
  const HeldCase &c = GetParam();
  testsupport::HeldFuse store;
  testsupport::Spec spec;
  spec.net.own = true;  // a mount namespace of the test's own for the store
  spec.prepare = [&](Topology &t) {
    g_store = t.path("store");
    if (mkdir(g_store.c_str(), 0700) != 0) return;
    store = testsupport::mount_held_fuse(g_store);
    g_server = store.server;
  };
  g_release_in_hook = c.release_in_hook;
  spec.in_process = testsupport::own_table({{IPC_MAIN_CTRL, held_main}, {IPC_SV_CTRL, idle_main}},
                                           [] { processes_on_end(end_hook); });
  Topology t(spec);
  // The store's server ended and the store unmounted before the topology's end, however the test ends.
  using Unmount = void (*)(testsupport::HeldFuse *);
  const std::unique_ptr<testsupport::HeldFuse, Unmount> unmount(&store, [](testsupport::HeldFuse *f) {
    testsupport::end_held_fuse(f);
    if (f->why_not.empty()) umount2(g_store.c_str(), MNT_DETACH);
  });
  if (!t.ok()) return;
  if (store.why_not.rfind("no /dev/fuse", 0) == 0) GTEST_SKIP() << store.why_not;
  ASSERT_EQ(store.why_not, "");
  pid_t held = -1;
  ASSERT_TRUE(t.wait_until([&] {
    held = static_cast<pid_t>(atoi(testsupport::read_file(t.path("pid.held")).c_str()));
    return held > 0 && testsupport::waits_on_fuse(held);
  })) << "the child's look-up waits on the store";

  // What process 0 leaves is collected by the test, as the kernel's init does on the device.
  const testsupport::Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  if (c.child_ends) {
    ASSERT_EQ(kill(t.pid_of("sv_ctrl"), SIGKILL), 0);
  } else {
    ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  }
  // A bound only so that a process 0 held by the child fails the test instead of holding it.
  const int status = t.wait_exit(30000);
  ASSERT_NE(status, -1) << "process 0 held by its child\n" << t.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.child_ends ? 1 : 0)) << status;
  const std::string log = t.log();
  const std::string child =
      "kerdosem/source/processes processes_stop(): The child <main_ctrl> [pid: " + std::to_string(held) + "]";
  const std::string killed = child + " did not end within 1000 ms, killed\n";
  const std::string left = child + " did not end within 1000 ms of its kill: left to the kernel\n";
  EXPECT_EQ(count(log, killed), 1u) << log;
  EXPECT_EQ(count(log, left), 1u) << log;
  EXPECT_LT(log.find(killed), log.find(left)) << log;
  EXPECT_EQ(count(log, "Clean up the kerdosem ..."), c.child_ends ? 1u : 0u) << log;
  EXPECT_EQ(log.find("<main_ctrl> [pid: " + std::to_string(held) + "] was exited"), std::string::npos) << log;
  EXPECT_EQ(testsupport::read_file(t.path("end.log")), "end\n") << "process 0's end hook ran once";

  if (c.release_in_hook) {
    // Process 0 collected it: no zombie of it came to the test.
    EXPECT_EQ(proc_state(held), '?');
    errno = 0;
    EXPECT_EQ(waitpid(held, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    return;
  }
  testsupport::ProcStat st;
  ASSERT_TRUE(testsupport::read_proc_stat(held, &st));
  EXPECT_EQ(st.state, 'D') << "still held";
  EXPECT_EQ(st.ppid, getpid()) << "left by process 0";
  EXPECT_EQ(waitpid(store.server, nullptr, WNOHANG), 0) << "the store's server still holds the look-up";
  testsupport::end_held_fuse(&store);
  int held_status = 0;
  EXPECT_TRUE(t.wait_until([&] { return waitpid(held, &held_status, WNOHANG) == held; }))
      << "the child ends once the store's server has ended";
  EXPECT_TRUE(WIFSIGNALED(held_status) && WTERMSIG(held_status) == SIGKILL) << held_status;
  EXPECT_EQ(proc_state(held), '?');
}

const HeldCase kHeldCases[] = {
    {"SigtermHeldBeyondTheEnd", false, false},
    {"SigtermReleasedInTheEndHook", false, true},
    {"ChildsEndHeldBeyondTheEnd", true, false},
    {"ChildsEndReleasedInTheEndHook", true, true},
};

INSTANTIATE_TEST_SUITE_P(Stop, HeldInTheKernel, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase> &i) { return std::string(i.param.name); });

}  // namespace
