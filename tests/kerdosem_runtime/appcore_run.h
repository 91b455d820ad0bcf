// The real appcore in a sandbox root, in a process group of its own so that a test can see every
// process of the application and kill whatever is left. A menusim serves the mailbox (outside the
// group), as the kerdos side does on the device: without it drv_comm cannot start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace runtimetest {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string title;                 // /proc/PID/cmdline up to the first zero byte
  unsigned long long start_ticks = 0;  // start time after boot, clock ticks
};

class AppcoreRun {
 public:
  // Starts appcore with argv[0] "appcore" and the given further arguments; its standard error goes to
  // a file in the root. menusim runs the session commands given (default: serve; what it prints goes
  // to menusim.log in the root).
  AppcoreRun(const std::string &root, const std::vector<std::string> &args = {"________________________"},
             const std::string &menu_session = "connect timeout=60000\nserve\n");
  ~AppcoreRun();  // kills the whole process group
  AppcoreRun(const AppcoreRun &) = delete;
  AppcoreRun &operator=(const AppcoreRun &) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const;
  bool wait_err(const std::string &text, int timeout_ms) const;
  // Start-up done: process 0 has released its children and runs the timer service.
  bool wait_started(int timeout_ms = 15000) const { return wait_err("processes started", timeout_ms); }
  int wait_exit(int timeout_ms);  // raw status of process 0, -1 at timeout
  // The living (not zombie) processes of the group.
  std::vector<ProcInfo> processes() const;
  // Those of them that are module processes: process 0 and its children, not the control processes
  // and outside programs that the modules start.
  std::vector<ProcInfo> modules() const;
  bool wait_group_empty(int timeout_ms) const;
  pid_t pid_of(const std::string &title) const;

 private:
  std::string err_path_;
  pid_t menu_pid_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

int64_t now_ms();
std::string appcore_path();
std::string kpeer_path();
// kpeer playing row `from` sends a message given by type and field words to row `to` (without a
// queue of its own); its exit status, 0 when sent.
int kpeer_send(const std::string &from, const std::string &to, const std::string &type,
               const std::vector<std::string> &words);

}  // namespace runtimetest
