/*
 * Gives a test a throw-away root and ways to run processes beside it. TempRoot makes a folder
 * under /tmp and points APPCORE_ROOT at it; at its end, mounts below the folder are detached and
 * the folder is removed with rm -rf. run_in_child and Program fork children whose output comes
 * back through pipes, read against deadlines taken from now_ms. lay_out_root fills a root by
 * copying one the build laid out, or by running sim/mkroot. The /proc readers, Subreaper and
 * wait_zombie let a test watch processes end, and LockHolder keeps a flock in a forked child until
 * let_go closes the pipe that child waits on.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {

// steady_clock, so deadlines built from it do not jump when the wall clock is set.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Mounts the system made inside the root (a storage folder bound over a web folder, ...) outlive the
// processes that made them: they are taken off, deepest first, so that the tree can go.
void detach_mounts_below(const std::string &path) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, parent, dev, root, point;
    if (!(words >> id >> parent >> dev >> root >> point)) continue;
    // Only points strictly below path count: path itself is not taken, and the check for '/' keeps
    // /tmp/a from matching /tmp/ab.
    if (point.size() > path.size() && point.compare(0, path.size(), path) == 0 && point[path.size()] == '/') {
      points.push_back(point);
    }
  }
  // Longest first: a mount inside another has the longer path, so root/www/x is taken off before
  // root/www, which would otherwise still be held by it.
  std::sort(points.begin(), points.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  // MNT_DETACH takes a mount off even while something still uses it; the result is not checked.
  for (const std::string &point : points) umount2(point.c_str(), MNT_DETACH);
}

void remove_tree(const std::string &path) {
  // An empty path or "/" is never removed, whatever path_ holds.
  if (path.empty() || path == "/") return;
  detach_mounts_below(path);
  // rm -rf runs in a child; if fork fails (p < 0), nothing is removed and nothing is waited for.
  pid_t p = fork();
  if (p == 0) {
    execlp("rm", "rm", "-rf", path.c_str(), static_cast<char *>(nullptr));
    // Reached only when exec fails; _exit keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  int st = 0;
  if (p > 0) waitpid(p, &st, 0);
}

// Reads until read returns 0 or an error other than EINTR; on the non-blocking pipes of
// run_in_child that error is EAGAIN, so it returns what is there now without waiting.
std::string drain_fd(int fd) {
  std::string s;
  char b[4096];
  for (;;) {
    ssize_t r = read(fd, b, sizeof b);
    if (r > 0) {
      s.append(b, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return s;
}

}  // namespace

TempRoot::TempRoot() {
  // mkdtemp replaces the six X's with a unique name and makes the folder with mode 0700; when it
  // fails, a fixed path stands in and the later mkdirs and removal act on it.
  char tmpl[] = "/tmp/appcore-test-XXXXXX";
  const char *d = mkdtemp(tmpl);
  path_ = d ? d : "/tmp/appcore-test-failed";
  mkdir((path_ + "/home").c_str(), 0755);
  // The folder of the application's run-time files, the journal of its network changes among them
  // (a change whose note cannot be written is not made), as every root of the device has it.
  mkdir((path_ + "/var").c_str(), 0755);
  mkdir((path_ + "/var/run").c_str(), 0755);
  // The previous APPCORE_ROOT is kept so the destructor can put it back, or unset it when there
  // was none; roots made inside one another's scope restore in reverse order.
  const char *old = getenv("APPCORE_ROOT");
  if (old != nullptr) {
    had_old_ = true;
    old_root_ = old;
  }
  setenv("APPCORE_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_old_) {
    setenv("APPCORE_ROOT", old_root_.c_str(), 1);
  } else {
    unsetenv("APPCORE_ROOT");
  }
  // APPCORE_KEEP_ROOT set to any value keeps the tree to look at after the test.
  if (getenv("APPCORE_KEEP_ROOT") == nullptr) remove_tree(path_);
}

ChildResult run_in_child(const std::function<void()> &fn, int timeout_ms) {
  int err_pipe[2];
  int out_pipe[2];
  ChildResult r;
  // When a pipe cannot be made, r comes back with status 0 and no output, and fn is never run.
  if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) return r;
  // Stdio is flushed before fork, so text buffered in the parent is not written a second time by
  // the child.
  fflush(nullptr);
  const pid_t p = fork();
  if (p == 0) {
    dup2(err_pipe[1], 2);
    dup2(out_pipe[1], 1);
    close(err_pipe[0]);
    close(out_pipe[0]);
    fn();
    // _exit does not flush stdio, so without this fflush whatever fn printed through buffered
    // streams would be lost.
    fflush(nullptr);
    _exit(0);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  // Non-blocking read ends let drain_fd return at once when nothing is there, so the loop also
  // gets to check the child's status and the deadline.
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  const int64_t end = now_ms() + timeout_ms;
  bool done = false;
  while (!done) {
    r.err += drain_fd(err_pipe[0]);
    r.out += drain_fd(out_pipe[0]);
    // WNOHANG returns 0 while the child runs; when w == p, r.status holds the raw wait status.
    const pid_t w = waitpid(p, &r.status, WNOHANG);
    if (w == p) {
      done = true;
      break;
    }
    // After timeout_ms the child is killed and collected, and a note is added to err so the output
    // shows why it ended.
    if (now_ms() > end) {
      kill(p, SIGKILL);
      waitpid(p, &r.status, 0);
      r.err += "\n[test: child killed after timeout]\n";
      break;
    }
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    // Waits at most 20 ms for output on either pipe; the result is not needed, since the loop
    // drains and checks again anyway.
    poll(fds, 2, 20);
  }
  // A short pause and a last drain pick up what the child wrote just before it ended.
  usleep(1000);
  r.err += drain_fd(err_pipe[0]);
  r.out += drain_fd(out_pipe[0]);
  close(err_pipe[0]);
  close(out_pipe[0]);
  return r;
}

void set_child_sanitizer_options() {
  const char *old = getenv("ASAN_OPTIONS");
  // Appends to the options the test process already has: "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0", and none gives "detect_leaks=0".
  std::string options = old != nullptr && old[0] != '\0' ? std::string(old) + ":" : std::string();
  options += "detect_leaks=0";  // a later option holds over an earlier one
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

Program::Program(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  int out[2];
  // O_CLOEXEC keeps the read end out of the program; dup2 makes a copy of the write end without
  // that flag, so the program's stdout stays open. On failure pid_ and out_fd_ stay -1.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    set_child_sanitizer_options();
    // putenv keeps the pointer it is given, so each string is duplicated; the child's heap goes
    // with the exec.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // execvp searches PATH when argv[0] has no slash; 127 on failure, as a shell reports a command
    // it cannot find.
    execvp(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  out_fd_ = out[0];
}

Program::~Program() {
  // A program still running gets SIGTERM and two seconds to end, then SIGKILL.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    if (wait_exit(2000) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool Program::next_line(std::string *line, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // Lines already buffered are returned before any read, so one read of many lines serves
    // several calls.
    const auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    const int64_t left = end - now_ms();
    // A program whose pipe never opened (out_fd_ < 0), or a passed deadline, ends the wait with
    // false.
    if (left <= 0 || out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // On a timeout or a signal the loop comes back here, where the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char b[4096];
    const ssize_t r = read(out_fd_, b, sizeof b);
    // At the end of the output, a last line without '\n' is still returned once; the next call
    // then reads 0 with an empty buffer and returns false.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      if (!buf_.empty()) {
        *line = buf_;
        buf_.clear();
        return true;
      }
      return false;
    }
    buf_.append(b, static_cast<size_t>(r));
  }
}

bool Program::wait_for(const std::string &text, int timeout_ms, std::string *line) {
  const int64_t end = now_ms() + timeout_ms;
  std::string l;
  for (;;) {
    const int64_t left = end - now_ms();
    if (left <= 0) return false;
    if (!next_line(&l, static_cast<int>(left))) return false;
    // Every line read, the matching one too, goes into seen_, so a failed wait can show what the
    // program printed.
    seen_.push_back(l);
    if (l.find(text) != std::string::npos) {
      if (line) *line = l;
      return true;
    }
  }
}

int Program::wait_exit(int timeout_ms) {
  if (exited_) return status_;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // Polls every 5 ms; once the program is collected, exited_ and status_ let later calls and the
    // destructor skip the pid.
    const pid_t w = waitpid(pid_, &status_, WNOHANG);
    if (w == pid_) {
      exited_ = true;
      return status_;
    }
    // Returns -1 and leaves the program running; the destructor or kill_now ends it.
    if (now_ms() > end) return -1;
    usleep(5000);
  }
}

void Program::kill_now(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

std::string build_path(const std::string &rel) {
  const char *b = getenv("APPCORE_BUILD_DIR");
  // The environment variable wins over the build's default: APPCORE_BUILD_DIR=/b with rel "sim/x"
  // gives "/b/sim/x".
  return std::string(b ? b : APPCORE_BUILD_DIR_DEFAULT) + "/" + rel;
}

std::string source_path(const std::string &rel) {
  const char *b = getenv("APPCORE_SOURCE_DIR");
  return std::string(b ? b : APPCORE_SOURCE_DIR_DEFAULT) + "/" + rel;
}

namespace {

// Copies a laid-out root: folders with their modes, links as links, files, FIFOs.
bool copy_tree(const std::string &from, const std::string &to) {
  DIR *d = opendir(from.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  // Each entry is copied by the type lstat reports; other types, such as sockets and devices, are
  // skipped without making ok false.
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name;
    const std::string dst = to + "/" + name;
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder is made 0700 so its contents can be written, merged into when it already exists,
      // and given its own mode only after it is filled.
      ok = (mkdir(dst.c_str(), 0700) == 0 || errno == EEXIST) && copy_tree(src, dst) &&
           chmod(dst.c_str(), st.st_mode & 07777) == 0 && ok;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink does not terminate the target; its n bytes are used as they are, so a relative
      // link stays relative.
      const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
      ok = n > 0 && symlink(std::string(target, static_cast<size_t>(n)).c_str(), dst.c_str()) == 0 && ok;
    } else if (S_ISFIFO(st.st_mode)) {
      ok = mkfifo(dst.c_str(), st.st_mode & 07777) == 0 && ok;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(src, std::ios::binary);
      std::ofstream out(dst, std::ios::binary);
      // The whole file goes through the stream buffers; only chmod's result goes into ok.
      out << in.rdbuf();
      ok = chmod(dst.c_str(), st.st_mode & 07777) == 0 && ok;
    }
  }
  closedir(d);
  // False if any entry failed, though every other entry was still tried.
  return ok;
}

}  // namespace

bool lay_out_root(const std::string &root) {
  // The build lays out one root with sim/mkroot (tests/sandbox-root): a copy of it is the same root.
  const std::string laid_out = build_path("tests/sandbox-root");
  // The .stamp file beside the build's root marks it as complete; without it, sim/mkroot lays out
  // this root directly.
  if (access((laid_out + ".stamp").c_str(), F_OK) == 0) return copy_tree(laid_out, root);
  const std::string mkroot = source_path("sim/mkroot");
  const std::string build = build_path("");
  fflush(nullptr);
  const pid_t p = fork();
  if (p == 0) {
    const int null = open("/dev/null", O_WRONLY);
    // mkroot's stdout goes to /dev/null; its stderr stays the test's.
    if (null >= 0) dup2(null, 1);
    execl("/bin/bash", "bash", mkroot.c_str(), root.c_str(), build.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (p < 0 || waitpid(p, &st, 0) != p) return false;
  // True only on a normal exit with status 0; a death by signal or a failed exec (127) gives
  // false.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Read with the system calls themselves: the tests read files (logs, /proc) in loops of waits, and
// a stream's own buffers were a large part of a sanitized test process's time.
std::string read_file(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // Reserves the size up front for regular files; /proc files report size 0, and the string just
  // grows.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Stops at the end or at any error: a missing or unreadable file gives an empty string, as an
    // empty file does.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool read_proc_file(pid_t pid, const char *file, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  // At most size - 1 bytes are read, leaving room for the terminator: with size 64, at most 63.
  while (got + 1 < size) {
    const ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
  // An empty read, as from a process that ended meanwhile, gives false even though buf is
  // terminated.
  return got > 0;
}

bool read_proc_stat(pid_t pid, ProcStat *out) {
  char buf[1024];
  if (!read_proc_file(pid, "stat", buf, sizeof buf)) return false;
  // The last ')' is searched for because the command name in field 2 may itself hold ')' or
  // blanks.
  const char *rp = strrchr(buf, ')');
  if (rp == nullptr || rp[1] == '\0') return false;
  // After the name: state (field 3), ppid, pgrp, then 16 fields up to starttime (field 22).
  long ppid = 0, pgrp = 0;
  // The sixteen %*s skip fields 6 to 21, so %llu lands on field 22.
  if (sscanf(rp + 2, "%c %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &out->state,
             &ppid, &pgrp, &out->start_ticks) != 4) {
    return false;
  }
  out->ppid = static_cast<pid_t>(ppid);
  out->pgrp = static_cast<pid_t>(pgrp);
  return true;
}

char proc_state(pid_t pid) {
  ProcStat st;
  return read_proc_stat(pid, &st) ? st.state : '?';
}

// PR_SET_CHILD_SUBREAPER applies to the calling process; ok_ false means orphaned descendants go
// on to their usual reaper.
Subreaper::Subreaper() { ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
Subreaper::~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool wait_zombie(pid_t pid, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    ProcStat st;
    // Polls every 10 ms; a pid with no /proc entry, gone or already collected, keeps the wait
    // going until the deadline.
    if (read_proc_stat(pid, &st) && st.state == 'Z') return true;
    if (now_ms() >= deadline) return false;
    usleep(10000);
  }
}

LockHolder::LockHolder(const std::string &path) {
  int ready[2];
  int hold[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(hold, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // PR_SET_PDEATHSIG kills the holder when the test process dies, so the lock does not outlive
    // the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(hold[1]);
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The byte is written only once flock holds, so the parent's read returns only when the lock
    // is taken; any failure exits instead, and the parent's read sees end of file.
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1) _exit(1);
    char b;
    // Blocks until the parent closes hold[1]; read then returns 0, the child exits, and the lock
    // goes with its descriptor.
    while (read(hold[0], &b, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  hold_fd_ = hold[1];
  char b = 0;
  // held_ is true only when the byte came; after a failed fork pid_ is -1 and nothing is read
  // successfully.
  held_ = pid_ > 0 && read(ready[0], &b, 1) == 1;
  close(ready[0]);
}

void LockHolder::let_go() {
  // Closing the hold end wakes the child, and waitpid returns only once it has ended, so the lock
  // is gone when let_go returns; a second call does nothing, as both fields are reset to -1.
  if (hold_fd_ >= 0) close(hold_fd_);
  hold_fd_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
  held_ = false;
}

}  // namespace testsupport
