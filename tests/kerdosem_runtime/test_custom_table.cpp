// Start-up and stop with module tables of the test's own: forked for real, with mains and inits that
// misbehave in ways the real modules could.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"
#include "support/sandbox.h"

using testsupport::TempRoot;
using testsupport::run_in_child;

namespace {

PROCESS_TABLE_ENTRY_TYPE g_table[NOF_IPC_IDS];

void note_own_pid() {
  std::ofstream(std::string(getenv("APPCORE_ROOT")) + "/pid." + get_proc_name(OwnProcessId))
      << getpid();
}

void idle_main() {
  for (;;) pause();
}

void init_that_talks_to_process0() {
  note_own_pid();
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 4);
  if (__snd_msg(IPC_TIMER, &m, 1) < 0) release_msg(&m);
}

// A module with a SIGTERM handling of its own that does not end (set up in its init, so that it is
// in place before any other module runs).
void stubborn_init() {
  signal(SIGTERM, SIG_IGN);
  note_own_pid();
}

void cleanup_main() {
  kerdosem_cleanup();
  for (;;) pause();
}

// The queues a module process holds open, as "<fifo name> <access>" lines (r, w, rw), written to
// "fds.<row>" in the root, sorted.
void note_open_queues() {
  std::vector<std::string> lines;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    char target[512] = "";
    const std::string fd = e->d_name;
    const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char *name = strstr(target, "/home/fifo.");
    if (name == nullptr) continue;
    const int flags = fcntl(atoi(fd.c_str()), F_GETFL);
    const int mode = flags & O_ACCMODE;
    lines.push_back(std::string(name + 6) + (mode == O_RDONLY ? " r" : mode == O_WRONLY ? " w" : " rw") +
                    ((flags & O_NONBLOCK) != 0 ? " nonblock" : ""));
  }
  if (d != nullptr) closedir(d);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto &l : lines) text += l + "\n";
  std::ofstream(std::string(getenv("APPCORE_ROOT")) + "/fds." + get_proc_name(OwnProcessId)) << text;
}

void report_then_note_main() {
  note_open_queues();
  for (;;) pause();
}

// Rows 1..last started with idle mains and inits that note their pid.
void make_table(uint8_t last) {
  for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) g_table[i] = {nullptr, nullptr, get_proc_name(i), 0};
  g_table[IPC_TIMER] = {[] { timer_main(); }, timer_init, "timer", 1};
  for (uint8_t i = 1; i <= last; ++i) g_table[i] = {idle_main, note_own_pid, get_proc_name(i), 1};
}

void run_table() {
  char arg0[] = "appcore";
  char *argv[] = {arg0, nullptr};
  start_processes_with_table(g_table, 1, argv);
  exit(0);  // as main does: the exit handler stops the children
}

pid_t noted_pid(const TempRoot &root, const char *name) {
  return static_cast<pid_t>(atoi(testsupport::read_file(root / (std::string("pid.") + name)).c_str()));
}

bool gone(pid_t pid, int timeout_ms) {
  const int64_t end = testsupport::now_ms() + timeout_ms;
  while (testsupport::now_ms() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    usleep(10000);
  }
  return false;
}

TEST(CustomTable, FirstMessageThatIsNoReportIsASynchronizationError) {
  TempRoot root;
  make_table(IPC_MAIN_CTRL);
  g_table[IPC_MAIN_CTRL].fpInit = init_that_talks_to_process0;
  const auto r = run_in_child(run_table, 10000);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.err.find("kerdosem/source/processes create_single_process(): Synchronization error at startup, "
                       "wMsgTyp: 144"),
            std::string::npos)
      << r.err;
  // The children forked before and the offending one are stopped, not left waiting for a release.
  for (const char *name : {"drv_comm", "sv_ctrl", "main_ctrl"}) {
    const pid_t p = noted_pid(root, name);
    ASSERT_GT(p, 0) << name;
    EXPECT_TRUE(gone(p, 3000)) << name;
  }
}

// After its report a module process holds its own queue (a non-blocking descriptor and the blocking
// one it waits in) and process 0's for writing only, blocking, as its first send opens it; nothing of
// process 0's own receive queue, nor the queues of the rows forked before it.
TEST(CustomTable, ModuleProcessHoldsItsOwnQueueAndProcess0sForSendingOnly) {
  TempRoot root;
  make_table(IPC_MAIN_CTRL);
  for (uint8_t i = 1; i <= IPC_MAIN_CTRL; ++i) g_table[i].fpMain = report_then_note_main;
  g_table[IPC_MAIN_CTRL].fpMain = [] {
    note_open_queues();
    // Every row has noted its queues: the application ends.
    for (const char *name : {"drv_comm", "sv_ctrl"}) {
      const std::string path = std::string(getenv("APPCORE_ROOT")) + "/fds." + name;
      for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
    }
    kerdosem_cleanup();
    for (;;) pause();
  };
  const auto r = run_in_child(run_table, 10000);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  for (const char *name : {"drv_comm", "sv_ctrl", "main_ctrl"}) {
    const std::string own = std::string("fifo.") + name;
    EXPECT_EQ(testsupport::read_file(root / (std::string("fds.") + name)),
              own + " r\n" + own + " rw nonblock\nfifo.timer w\n")
        << name;
  }
}

TEST(CustomTable, ChildThatIgnoresSigtermIsKilledAfterABoundedWait) {
  TempRoot root;
  make_table(IPC_SV_CTRL);
  g_table[IPC_DRV_COMM].fpInit = stubborn_init;
  g_table[IPC_SV_CTRL].fpMain = cleanup_main;
  // A stop that waited for the stubborn child would not end within the child's time.
  const auto r = run_in_child(run_table, 10000);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const pid_t stubborn = noted_pid(root, "drv_comm");
  ASSERT_GT(stubborn, 0);
  EXPECT_NE(r.err.find("kerdosem/source/processes processes_stop(): The child <drv_comm> [pid: " +
                       std::to_string(stubborn) + "] did not end within 1000 ms, killed"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(gone(stubborn, 3000));
  EXPECT_TRUE(gone(noted_pid(root, "sv_ctrl"), 3000));
}

}  // namespace
