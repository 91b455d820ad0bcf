// Nothing outlives the application: the real appcore with a hardware program running (hwstub as
// opm_ctrl, started by hal_ctrl through a control process for a line the test activates), and one
// of its processes killed, with SIGKILL or with SIGTERM. Whichever it is, process 0 included, every
// process of the application (module processes, the control process, the program) is gone soon and
// no queue is left in the root.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/process_table.h"
#include "kerdosem_runtime/appcore_run.h"
#include "support/sandbox.h"

using runtimetest::AppcoreRun;
using runtimetest::ProcInfo;
using testsupport::TempRoot;

namespace {

// How long the whole application may take to end: process 0 gives its children 1 s before it kills
// them; the rest is room for a loaded machine.
constexpr int kEndBoundMs = 2000;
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

class NothingOutlives : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    setenv("HWSTUB_LOG", (root / "hw.log").c_str(), 1);
    // In the sanitizer build a process that ends by exit() first looks for leaks, which on a loaded
    // machine takes longer than the whole stop: the time measured here is the application's own.
    const char *asan = getenv("ASAN_OPTIONS");
    if (asan != nullptr) old_asan_ = asan;
    setenv("ASAN_OPTIONS", (old_asan_ + (old_asan_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    // The menu answers hal_ctrl's module-power request.
    app = std::make_unique<AppcoreRun>(root.path(), std::vector<std::string>{"________________________"},
                                       "connect timeout=60000\nauto-answer on\nserve\n");
    ASSERT_TRUE(app->wait_started()) << app->err();
  }
  void TearDown() override {
    app.reset();
    unsetenv("HWSTUB_LOG");
    if (old_asan_.empty()) {
      unsetenv("ASAN_OPTIONS");
    } else {
      setenv("ASAN_OPTIONS", old_asan_.c_str(), 1);
    }
  }

  void send(const std::string &type, const std::vector<std::string> &words) {
    ASSERT_EQ(runtimetest::kpeer_send("pl_ctrl", "hal_ctrl", type, words), 0) << type;
  }

  // hal_ctrl configured, and the line's controller started: its control process (a child of
  // hal_ctrl) and its program run.
  void start_hardware_program() {
    send("MSG_CC_DEVICE_CONFIG", {"class=5", "len=185"});
    send("MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
    const std::string n = std::to_string(kOpmLine);
    send("MSG_CC_COMMON", {"class=0", "inst=" + n, "pl=" + n, "len=1986", "ev=7"});
    const pid_t hal = app->pid_of("appcore-hal_ctrl");
    ASSERT_GT(hal, 0);
    const auto running = [&] {
      bool ctrl = false, program = false;
      for (const auto &p : app->processes()) {
        ctrl |= p.ppid == hal;
        program |= p.title == kProgram;
      }
      return ctrl && program;
    };
    const int64_t end = runtimetest::now_ms() + 15000;
    while (!running() && runtimetest::now_ms() < end) usleep(20000);
    ASSERT_TRUE(running()) << listing(app->processes()) << app->err();
    ASSERT_TRUE(fifos_in(root / "home").size() > 25u) << "the program's queue is there too";
  }

  TempRoot root;
  std::unique_ptr<AppcoreRun> app;
  std::string old_asan_;
};

TEST_P(NothingOutlives, EveryProcessAndEveryQueueIsGone) {
  const KillCase &c = GetParam();
  start_hardware_program();
  if (HasFatalFailure()) return;
  const std::string title = std::string("appcore-") + get_proc_name(c.row);
  const pid_t victim = app->pid_of(title);
  ASSERT_GT(victim, 0) << title;

  const int64_t t0 = runtimetest::now_ms();
  ASSERT_EQ(kill(victim, c.sig), 0);
  const bool gone = app->wait_group_empty(kEndBoundMs);
  const int64_t took = runtimetest::now_ms() - t0;
  RecordProperty("ended_after_ms", static_cast<int>(took));
  EXPECT_TRUE(gone) << "after " << took << " ms still running:\n" << listing(app->processes()) << app->err();
  // The program ended as a program does when asked: it logged its end.
  EXPECT_NE(testsupport::read_file(root / "hw.log").find("EXIT 0"), std::string::npos)
      << testsupport::read_file(root / "hw.log");
  // Process 0 is gone too (it may have been the last to end).
  EXPECT_NE(app->wait_exit(kEndBoundMs), -1) << app->err();
  EXPECT_EQ(fifos_in(root / "home"), std::vector<std::string>{}) << app->err();
}

INSTANTIATE_TEST_SUITE_P(EveryModuleProcess, NothingOutlives, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
