// The application stops as one: whatever ends one process of the real appcore, every process is gone,
// the reason is logged and no queue is left. A stop (SIGTERM, the clean-up message) is quiet: a child
// that asked for it is named plainly, and only a child's own end is logged as a fault.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/topology.h"

using testsupport::Topology;

namespace {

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

}  // namespace
