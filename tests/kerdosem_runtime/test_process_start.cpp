// Start-up of the real appcore in a sandbox root: one process per started row, their titles and
// queues, the order of the forks, and start-ups that fail.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/processes.h"
#include "support/topology.h"

using testsupport::kAllRows;
using testsupport::Topology;

namespace {

std::vector<uint8_t> started_rows() {
  std::vector<uint8_t> rows;
  for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) {
    if (get_proc_start_flag(i) != 0) rows.push_back(i);
  }
  return rows;
}

TEST(ProcessStart, EveryStartedRowRunsTitledWithItsFifoInTableOrder) {
  Topology app({.rows = kAllRows});
  if (!app.ok()) return;
  EXPECT_NE(app.log().find("kerdosem/source/processes start_processes(): process 0 and its 24 module processes started"),
            std::string::npos);

  const auto rows = started_rows();
  ASSERT_EQ(rows.size(), 25u);
  const auto procs = app.modules();
  std::set<std::string> titles;
  for (const auto &p : procs) titles.insert(p.title);
  std::set<std::string> expected;
  for (uint8_t r : rows) expected.insert(std::string("appcore-") + get_proc_name(r));
  EXPECT_EQ(titles, expected);
  EXPECT_EQ(procs.size(), 25u);

  // Each row's queue exists and is a FIFO only the application's user may use; the processes were
  // forked in table order (row r+1 only once row r had reported). The queues' times say nothing of
  // the order: the running modules write into them.
  unsigned long long prev_start = 0;
  for (uint8_t r : rows) {
    struct stat st {};
    const std::string fifo = app.path(std::string("home/fifo.") + get_proc_name(r));
    ASSERT_EQ(stat(fifo.c_str(), &st), 0) << fifo;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << fifo;
    const pid_t pid = app.pid_of(get_proc_name(r));
    for (const auto &p : procs) {
      if (p.pid != pid) continue;
      EXPECT_GE(p.start_ticks, prev_start) << get_proc_name(r);
      prev_start = p.start_ticks;
    }
  }
  // Rows that only name outside programs' queues are never forked.
  struct stat st {};
  EXPECT_NE(stat(app.path("home/fifo.xdsl_ctrl").c_str(), &st), 0);

  // A module logs and releases what it does not handle, and keeps running.
  app.send("pkt_gen_ctrl", "ipv6e_ctrl", "MSG_CC_COMMON ev=7");
  EXPECT_TRUE(app.wait_log("IP ipv6_event_ctrl_message_evaluation:   rcvd unknown message <144>"));
  EXPECT_GT(app.pid_of("ipv6e_ctrl"), 0);
}

TEST(ProcessStart, TitlePlaceholderCutsLongNamesAndIsOptional) {
  {
    Topology app({.rows = kAllRows, .args = {"____"}});
    if (!app.ok()) return;
    std::set<std::string> titles;
    for (const auto &p : app.modules()) titles.insert(p.title);
    EXPECT_TRUE(titles.count("appcore-time"));
    EXPECT_TRUE(titles.count("appcore-drv_"));
    EXPECT_TRUE(titles.count("appcore-if_c"));
    EXPECT_TRUE(titles.count("appcore-mp_c"));
    EXPECT_TRUE(titles.count("appcore-bridge") == 0);
  }
  {
    Topology app({.rows = kAllRows, .args = {}});
    if (!app.ok()) return;
    const auto procs = app.modules();
    EXPECT_EQ(procs.size(), 25u);
    for (const auto &p : procs) EXPECT_EQ(p.title, "appcore");
  }
}

// During the start-up process 0 keeps to one CPU; afterwards every process of the application
// (process 0 too) runs on the CPUs and with the policy appcore was started with: the normal ones,
// and a narrower set and the batch policy given by whoever started it.
TEST(ProcessStart, EveryProcessRunsOnTheCpusAndWithThePolicyItWasStartedWith) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int own_policy = sched_getscheduler(0);
  ASSERT_EQ(own_policy, SCHED_OTHER) << "the test itself must run with the normal policy";

  struct Case {
    const char *name;
    bool narrowed;  // started on fewer CPUs than the machine has (two, or one), and as batch work
  };
  for (const Case &c : {Case{"normal start", false}, Case{"fewer CPUs, batch", true}}) {
    SCOPED_TRACE(c.name);
    cpu_set_t want = all;
    int want_policy = SCHED_OTHER;
    if (c.narrowed) {
      const int count = CPU_COUNT(&all);
      if (count < 2) continue;  // no narrower set to start on
      CPU_ZERO(&want);
      for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < (count >= 3 ? 2 : 1); ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &want);
          ++n;
        }
      }
      want_policy = SCHED_BATCH;
    }
    {
      // appcore inherits both from this process, which takes its own back at once.
      struct OwnBack {
        const cpu_set_t &cpus;
        ~OwnBack() {
          const sched_param zero{};
          sched_setscheduler(0, SCHED_OTHER, &zero);
          sched_setaffinity(0, sizeof cpus, &cpus);
        }
      };
      std::optional<Topology> started;
      {
        const OwnBack own_back{all};
        const sched_param zero{};
        ASSERT_EQ(sched_setaffinity(0, sizeof want, &want), 0);
        ASSERT_EQ(sched_setscheduler(0, want_policy, &zero), 0);
        started.emplace(testsupport::Spec{.rows = kAllRows});
      }
      Topology &app = *started;
      if (!app.ok()) return;
      const auto procs = app.modules();
      EXPECT_EQ(procs.size(), 25u);
      for (const auto &p : procs) {
        cpu_set_t got;
        ASSERT_EQ(sched_getaffinity(p.pid, sizeof got, &got), 0) << p.title;
        EXPECT_TRUE(CPU_EQUAL(&got, &want)) << p.title << " runs on " << CPU_COUNT(&got) << " CPUs, not "
                                            << CPU_COUNT(&want);
        EXPECT_EQ(sched_getscheduler(p.pid), want_policy) << p.title;
      }
    }
  }
}

// A child that ends before it reports (here sv_ctrl, whose queue cannot be made) stops the start-up:
// process 0 logs it, stops the children forked so far, removes their queues and ends; no later row
// is forked (a forked main_ctrl would have made its queue in place of the file there).
TEST(ProcessStart, ChildThatDiesBeforeItsReportStopsTheStartUp) {
  Topology app({.rows = kAllRows,
                .prepare =
                    [](Topology &t) {
                      ASSERT_EQ(mkdir(t.path("home/fifo.sv_ctrl").c_str(), 0700), 0);
                      ASSERT_EQ(mkdir(t.path("home/fifo.sv_ctrl/busy").c_str(), 0700), 0);
                      t.write("home/fifo.main_ctrl", "not a queue\n");
                    },
                .wait_started = false});
  if (!app.ok()) return;
  // Generous: it only has to show that the start-up ends at all, also on a loaded machine.
  const int status = app.wait_exit(30000);
  ASSERT_NE(status, -1) << "start-up hangs";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = app.log();
  EXPECT_NE(err.find("create_rcv_msg_queue(): Cannot create fifo with name " + app.path("home/fifo.sv_ctrl")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("] was exited with the status 256"), std::string::npos) << err;
  EXPECT_NE(err.find("The child <sv_ctrl> [pid: "), std::string::npos) << err;
  EXPECT_NE(err.find("kerdosem/source/processes create_single_process(): start-up stopped while waiting for <sv_ctrl> to "
                     "report"),
            std::string::npos)
      << err;
  EXPECT_TRUE(app.wait_gone(3000));
  struct stat st {};
  EXPECT_NE(stat(app.path("home/fifo.timer").c_str(), &st), 0) << "process 0's queue is left";
  EXPECT_NE(stat(app.path("home/fifo.drv_comm").c_str(), &st), 0) << "the queue of drv_comm, forked before, is left";
  EXPECT_EQ(testsupport::read_file(app.path("home/fifo.main_ctrl")), "not a queue\n")
      << "a row after the failed one was forked";
}

// Each row's start part runs once: the event process holds one descriptor of its driver.
TEST(ProcessStart, TheEventProcessStartsOnce) {
  Topology app({.rows = kAllRows});
  if (!app.ok()) return;
  const pid_t event = app.pid_of("event");
  ASSERT_GT(event, 0);
  const std::string fd_dir = "/proc/" + std::to_string(event) + "/fd";
  char device[PATH_MAX];
  ASSERT_NE(realpath(app.path("dev/sdrv1").c_str(), device), nullptr);
  const auto opened = [&] {
    int n_open = 0;
    DIR *d = opendir(fd_dir.c_str());
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
      char target[512];
      const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      n_open += strcmp(device, target) == 0 ? 1 : 0;
    }
    closedir(d);
    return n_open;
  };
  // The module opens its driver when it runs after the release, which may be a moment after
  // process 0's line; then it waits for messages.
  const auto waiting = [&] {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(event) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.compare(close_paren, 3, ") S") == 0;
  };
  app.wait_until([&] { return opened() > 0 && waiting(); });
  EXPECT_EQ(opened(), 1);
}

}  // namespace
