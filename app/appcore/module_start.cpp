#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "appcore/keeper.h"
#include "appcore/module_table.h"
#include "appcore/root_lock.h"
#include "base/error_report.h"
#include "common_lib/net/netsys.h"
#include "common_lib/platform/clock_port.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/timer.h"

namespace {

PROCESS_TABLE_ENTRY_TYPE a1tTable[NOF_IPC_IDS];

// Everything the application changed is taken back: the lock file emptied, the keeper told.
void end_of_application() {
  netsys_undo_all();
  root_lock_clear();
  keeper_end();
}

// Every descriptor beyond the standard three closed: the kernel's close_range, or, on a kernel
// without it, each descriptor /proc lists.
void close_inherited_descriptors() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = dirfd(d);
  while (const dirent *e = readdir(d)) {
    char *end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) close(static_cast<int>(fd));
  }
  closedir(d);
}

}  // namespace

// A parent's ignored signal would reach every process and program of the application (SIGCHLD
// ignored loses the wait status of every child, SIGINT or SIGTERM ignored keeps the application from
// ending on them), a blocked one would never arrive, and an inherited descriptor would be held by
// all of them (a pipe whose reader waits for its end, a lock of the parent's). Only ignored signals
// are set back: a handler does not pass an exec, so any other is the default already or was
// installed in this program before main.
void appcore_reset_inherited_state() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
      sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close_inherited_descriptors();
}

const PROCESS_TABLE_ENTRY_TYPE *module_table_with_outside_rows(const char *rows) {
  if (rows == nullptr || rows[0] == '\0') return a1tProcessTable;
  memcpy(a1tTable, a1tProcessTable, sizeof a1tTable);
  std::string list(rows);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    const uint8_t id = get_proc_id_of_name(name.c_str());
    if (id == IPC_NONE || id == IPC_TIMER) {
      if (!name.empty()) error_report(4, 0, "appcore: APPCORE_OUTSIDE_ROWS names no module row: %s", name.c_str());
    } else {
      a1tTable[id].bStart = 0;
    }
    start = end + 1;
  }
  return a1tTable;
}

void appcore_start(int argc, char **argv) {
  set_fixed_search_path();
  timer_set_time_scale(clock_port_time_scale());
  const PROCESS_TABLE_ENTRY_TYPE *table = module_table_with_outside_rows(getenv("APPCORE_OUTSIDE_ROWS"));
  // The root is this instance's before it changes anything in it (a second start ends here, or
  // waits for the keeper of the one before), and what an instance before it left is taken back
  // before anything is brought up.
  root_lock_take();
  // What the lines left in the system (addresses, rules, firewall rules, devices, mounts) goes with
  // the application, also when one of its processes died; when process 0 itself ends without its
  // end, its keeper takes it back.
  processes_on_end(end_of_application);
  keeper_start(argc, argv, table);
  start_processes_with_table(table, argc, argv);
}
