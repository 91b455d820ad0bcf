/*
 * Starts a menusim that serves the mailbox socket, then appcore in a process group of its own with
 * its standard error sent to a file, and lets a test poll that file, appcore's exit and the
 * group's members in /proc. The constructor starts menusim first and waits for its socket before
 * starting appcore. The destructor kills menusim, then the whole group, and reaps appcore only if
 * wait_exit has not already done so. processes() is the scan that modules(), wait_group_empty()
 * and pid_of() filter.
 */
#include "kerdosem_runtime/appcore_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace runtimetest {

// A steady clock, so deadlines built from it do not move when the wall clock is set.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string appcore_path() { return testsupport::build_path("app/appcore/appcore"); }
std::string kpeer_path() { return testsupport::build_path("sim/kpeer/kpeer"); }

int kpeer_send(const std::string &from, const std::string &to, const std::string &type,
               const std::vector<std::string> &words) {
  std::vector<std::string> argv = {kpeer_path(), "--as", from, "--no-queue", "send", to, type};
  argv.insert(argv.end(), words.begin(), words.end());
  testsupport::Program p(argv);
  // Waits at most 5000 ms for kpeer and returns what Program::wait_exit reports.
  return p.wait_exit(5000);
}

AppcoreRun::AppcoreRun(const std::string &root, const std::vector<std::string> &args, const std::string &menu_session)
    : err_path_(root + "/appcore.err") {
  const std::string path = appcore_path();
  testsupport::lay_out_root(root);
  const std::string session = root + "/menu-serve.txt";
  std::ofstream(session) << menu_session;
  const std::string menusim = testsupport::build_path("sim/menusim/menusim");
  const std::string socket = root + "/dev/spi_fpga0";
  // Flushes stdio buffers before forking, so that a child cannot write the parent's pending output
  // a second time.
  fflush(nullptr);
  menu_pid_ = fork();
  if (menu_pid_ == 0) {
    // If the log cannot be opened, menusim keeps the parent's stdout and stderr.
    const int fd = open((root + "/menusim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(menusim.c_str(), "menusim", "--socket", socket.c_str(), "--session", session.c_str(),
          static_cast<char *>(nullptr));
    // Reached only when exec fails; _exit leaves the parent's stdio buffers and atexit handlers
    // alone.
    _exit(127);
  }
  // Up to 200 tries 10 ms apart, so about 2 s; appcore is started even if the socket never
  // appears.
  for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    const int fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("appcore"));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid_, pid_);  // also from here, so that the group exists before the test looks at it
}

AppcoreRun::~AppcoreRun() {
  if (menu_pid_ > 0) {
    kill(menu_pid_, SIGKILL);
    waitpid(menu_pid_, nullptr, 0);
  }
  if (pid_ <= 0) return;
  // A negative pid signals the whole group, so children that appcore started and that stayed in
  // the group die too.
  kill(-pid_, SIGKILL);
  // reaped_ stops a second waitpid on a pid that wait_exit has already collected.
  if (!reaped_) waitpid(pid_, nullptr, 0);
}

std::string AppcoreRun::err() const { return testsupport::read_file(err_path_); }

bool AppcoreRun::wait_err(const std::string &text, int timeout_ms) const {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (err().find(text) != std::string::npos) return true;
    if (now_ms() > end) return false;
    usleep(10000);
  }
}

int AppcoreRun::wait_exit(int timeout_ms) {
  // The status is cached because the pid can no longer be waited on once it has been reaped.
  if (reaped_) return status_;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return status_;
    }
    if (now_ms() > end) return -1;
    usleep(5000);
  }
}

std::vector<ProcInfo> AppcoreRun::modules() const {
  std::vector<ProcInfo> out;
  for (const auto &p : processes()) {
    // Process 0 itself plus its direct children; grandchildren in the group are left out.
    if (p.pid == pid_ || p.ppid == pid_) out.push_back(p);
  }
  return out;
}

std::vector<ProcInfo> AppcoreRun::processes() const {
  std::vector<ProcInfo> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    // Entries that are not numbers, such as "self", give 0 and are skipped.
    const pid_t p = static_cast<pid_t>(atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = testsupport::read_file("/proc/" + std::string(e->d_name) + "/stat");
    // Searches for the last ')' because the name inside the parentheses may itself contain ')' or
    // spaces; rp + 2 skips ") ".
    const auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream f(stat.substr(rp + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    f >> state >> ppid >> pgrp;
    // The group id is compared with pid_ because appcore leads its own group.
    if (pgrp != pid_ || state == "Z") continue;
    // Field 22 (starttime) is the 20th after the name.
    std::string skip;
    for (int i = 0; i < 15; ++i) f >> skip;
    ProcInfo info;
    info.pid = p;
    info.ppid = static_cast<pid_t>(ppid);
    f >> info.start_ticks;
    const std::string cmd = testsupport::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline holds NUL-separated arguments, so the title is argv[0] only.
    info.title = cmd.substr(0, cmd.find('\0'));
    out.push_back(info);
  }
  closedir(d);
  return out;
}

bool AppcoreRun::wait_group_empty(int timeout_ms) const {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (processes().empty()) return true;
    if (now_ms() > end) return false;
    usleep(20000);
  }
}

pid_t AppcoreRun::pid_of(const std::string &title) const {
  for (const auto &p : processes()) {
    // Returns the first match in /proc order, or -1 when nothing has that title.
    if (p.title == title) return p.pid;
  }
  return -1;
}

}  // namespace runtimetest
