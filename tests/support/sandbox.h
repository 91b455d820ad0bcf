// Test support: a temporary sandbox root, forked children with captured output, and programs of the
// build started with their output read line by line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/namespaces.h"

namespace testsupport {

// Another process (a child of the test's, which dies with it) holding the exclusive flock of a
// file, as a process stopped or hung while it holds it would, until let_go or its end.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path);
  ~LockHolder() { let_go(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool held() const { return held_; }
  void let_go();

 private:
  int hold_fd_ = -1;  // its end of file lets the holder go
  pid_t pid_ = -1;
  bool held_ = false;
};

// A fresh sandbox root (with home/ and var/run/) for one test; APPCORE_ROOT points at it while it
// lives.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_root_;
  bool had_old_ = false;
};

struct ChildResult {
  int status = 0;       // raw wait status
  std::string err;      // what the child wrote to stderr
  std::string out;      // what the child wrote to stdout
};

// Runs fn in a forked child (which then exits 0) and collects its status and output.
ChildResult run_in_child(const std::function<void()> &fn, int timeout_ms = 10000);

// A program of the build (or any program) started with argv, stdout read line by line.
class Program {
 public:
  Program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  // The next line of stdout, or false after the timeout or at its end.
  bool next_line(std::string *line, int timeout_ms = 5000);
  // Waits for a line that contains text; lines passed over are kept in seen().
  bool wait_for(const std::string &text, int timeout_ms = 5000, std::string *line = nullptr);
  int wait_exit(int timeout_ms = 5000);  // raw status, -1 on timeout (then killed)
  void kill_now(int sig = 15);
  pid_t pid() const { return pid_; }
  const std::vector<std::string> &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buf_;
  std::vector<std::string> seen_;
  bool exited_ = false;
  int status_ = 0;
};

// For a program a test starts, in the child before the exec: leaks are checked in the test
// process, with the code under test, not again in every program started (the check at a
// sanitized program's end took a fifth of a second of processor time each, on programs that mostly
// end with _exit and so are not checked anyway).
void set_child_sanitizer_options();

// Path of a built program: $APPCORE_BUILD_DIR/rel.
std::string build_path(const std::string &rel);
std::string source_path(const std::string &rel);

std::string read_file(const std::string &path);

// A small file of /proc/PID (its "stat", "cmdline", ...) into buf, zero-terminated, without
// allocating (the tests look through every process of the machine in their waits); false when the
// process is gone or the file is empty.
bool read_proc_file(pid_t pid, const char *file, char *buf, size_t size);
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long start_ticks = 0;  // start time after boot, clock ticks
};
bool read_proc_stat(pid_t pid, ProcStat *out);
// The state letter of /proc/PID/stat ('R', 'S', 'D', 'Z', ...), '?' when the process is gone.
char proc_state(pid_t pid);
// While it lives, the calling process is the subreaper of its descendants: what an ended process
// of the test leaves behind comes to the test (as it comes to the kernel's init on the device),
// which can then see it end and collect it.
class Subreaper {
 public:
  Subreaper();
  ~Subreaper();
  Subreaper(const Subreaper &) = delete;
  Subreaper &operator=(const Subreaper &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};
// Until pid has ended but is not collected yet (a zombie), within the time: a child found so has
// done all it does (a control process has sent its reports). False when the time ran out first.
bool wait_zombie(pid_t pid, int timeout_ms = 10000);

// Milliseconds of the monotonic clock, for deadlines of polls.
int64_t now_ms();

// Lays out the device's folders, driver files and stand-in programs in a root (sim/mkroot), as the
// device twin has them. True when it worked.
bool lay_out_root(const std::string &root);

}  // namespace testsupport
