// Nothing outlives the application: the real appcore with a hardware program running (hwstub as
// opm_ctrl, started by hal_ctrl through a control process for a line the test activates), and one
// of its processes killed, with SIGKILL or with SIGTERM. Whichever it is, process 0 included, every
// process of the application (module processes, the control process, the program) is gone soon and
// no queue is left in the root.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/process_table.h"
#include "support/topology.h"

using testsupport::ProcInfo;
using testsupport::Topology;

namespace {

// How long the whole application may take to end: process 0 gives its children 1 s before it kills
// them; the rest is room for a loaded machine (28 module processes ending at once under the
// sanitizers on two busy cores took over 3 s). The time it really took is recorded.
constexpr int kEndBoundMs = 10000;
constexpr uint8_t kOpmLine = 17;  // its controller's program is opm_ctrl
constexpr const char *kProgram = "opm_ctrl";

struct KillCase {
  uint8_t row;
  int sig;
};

void PrintTo(const KillCase &c, std::ostream *os) {
  *os << get_proc_name(c.row) << (c.sig == SIGKILL ? " SIGKILL" : " SIGTERM");
}

std::vector<KillCase> all_cases() {
  std::vector<KillCase> cases;
  for (uint8_t row = 0; row < NOF_IPC_IDS; ++row) {
    if (get_proc_start_flag(row) == 0) continue;
    for (int sig : {SIGKILL, SIGTERM}) cases.push_back({row, sig});
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<KillCase> &i) {
  return std::string(get_proc_name(i.param.row)) + (i.param.sig == SIGKILL ? "_kill9" : "_sigterm");
}

std::vector<std::string> fifos_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    if (std::string(e->d_name).rfind("fifo.", 0) == 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::string listing(const std::vector<ProcInfo> &procs) {
  std::string s;
  for (const auto &p : procs) s += std::to_string(p.pid) + " (parent " + std::to_string(p.ppid) + ") " + p.title + "\n";
  return s;
}

// The whole application; the menu answers hal_ctrl's module-power request. In the sanitizer build a
// process that ends by exit() first looks for leaks, which on a loaded machine takes longer than the
// whole stop: the time measured here is the application's own.
testsupport::Spec application() {
  std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
  return {.rows = testsupport::kAllRows, .menu = "auto-answer on\n", .env = {"ASAN_OPTIONS=" + asan}};
}

// hal_ctrl configured, and the line's controller started: its control process (a child of
// hal_ctrl) and its program run, the program with its queue.
testing::AssertionResult start_hardware_program(Topology &t) {
  t.send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
  t.send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
  const std::string n = std::to_string(kOpmLine);
  t.send("pl_ctrl", "hal_ctrl", "MSG_CC_COMMON class=0 inst=" + n + " pl=" + n + " len=1986 ev=7");
  const pid_t hal = t.pid_of("hal_ctrl");
  const std::string queue = t.path(std::string("home/fifo.") + kProgram);
  const auto running = [&] {
    bool ctrl = false, program = false;
    for (const auto &p : t.processes()) {
      ctrl |= p.ppid == hal;
      program |= p.title == kProgram;
    }
    return ctrl && program && access(queue.c_str(), F_OK) == 0;
  };
  if (!t.wait_until(running, 15000)) {
    return testing::AssertionFailure() << "no control process, program and queue:\n" << listing(t.processes());
  }
  return testing::AssertionSuccess();
}

class NothingOutlives : public ::testing::TestWithParam<KillCase> {};

TEST_P(NothingOutlives, EveryProcessAndEveryQueueIsGone) {
  const KillCase &c = GetParam();
  Topology t(application());
  if (!t.ok()) return;
  ASSERT_TRUE(start_hardware_program(t));
  const pid_t victim = t.pid_of(get_proc_name(c.row));
  ASSERT_GT(victim, 0);

  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(victim, c.sig), 0);
  const bool gone = t.wait_gone(kEndBoundMs);
  const int64_t took = testsupport::now_ms() - t0;
  RecordProperty("ended_after_ms", static_cast<int>(took));
  EXPECT_TRUE(gone) << "after " << took << " ms still running:\n" << listing(t.processes());
  // The program ended as a program does when asked: it logged its end.
  EXPECT_NE(t.hw_log().find("EXIT 0"), std::string::npos) << t.hw_log();
  EXPECT_NE(t.wait_exit(kEndBoundMs), -1);
  EXPECT_EQ(fifos_in(t.path("home")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryModuleProcess, NothingOutlives, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
