/*
 * Runs a module's message handling inside the test process. The constructor makes a temporary
 * root, points APPCORE_ROOT at it, sends standard error to a log file and creates the neighbour
 * queues (and the own queue when asked); the destructor undoes these steps in reverse. step is one
 * turn of the loop: it drains the neighbour queues into got_, waits on the own queue and passes
 * any message to handle, which either holds it back or records and dispatches it. run_until
 * repeats turns until a condition holds, and next uses it to take messages not yet taken from
 * got_.
 */
#include "support/module_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common_lib/spawn.h"
#include "support/namespaces.h"
#include "support/sandbox.h"

namespace testsupport {

namespace {

// Room for everything a module sends while it handles one message (a line up with 51 users sends
// two full messages to each).
constexpr int QUEUE_BYTES = 1 << 20;

// Runs a program to its end, its output thrown away; true when it ended with 0.
bool run_quietly(const std::vector<std::string> &argv) {
  // Flushed before the fork so the child does not write the parent's buffered output again.
  fflush(nullptr);
  const pid_t p = fork();
  if (p == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp fails; 127 makes the caller see a failure.
    _exit(127);
  }
  int st = 0;
  return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

ModuleHere::Bytes bytes_of(const LX_MSG_TYPE *m) {
  const uint8_t *b = msg_bytes(m);
  // The length field plus 4 bytes spans the message from byte 0 to the end of its body, as Bytes
  // is defined.
  return ModuleHere::Bytes(b, b + m->wLength.get() + 4);
}

}  // namespace

ModuleHere::ModuleHere(uint8_t own, std::vector<uint8_t> neighbours, const std::string &log_name, bool own_queue)
    : own_(own), own_queue_(own_queue), neighbours_(std::move(neighbours)) {
  char tmpl[] = "/tmp/appcore-module-XXXXXX";
  const char *d = mkdtemp(tmpl);
  // When mkdtemp fails, the root is a fixed name and the folders below are made there.
  root_ = d != nullptr ? d : "/tmp/appcore-module-failed";
  mkdir((root_ + "/home").c_str(), 0755);
  mkdir((root_ + "/tmp").c_str(), 0755);
  mkdir((root_ + "/var").c_str(), 0755);
  mkdir((root_ + "/var/run").c_str(), 0755);
  if (const char *old = getenv("APPCORE_ROOT")) {
    had_root_ = true;
    old_root_ = old;
  }
  setenv("APPCORE_ROOT", root_.c_str(), 1);

  fflush(stderr);
  // The test's standard error is kept so the destructor can put it back.
  saved_stderr_ = dup(STDERR_FILENO);
  log_path_ = log_name.empty() ? "/dev/null" : root_ + "/" + log_name;
  // O_APPEND makes writes through any descriptor of this file land at its end.
  const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);

  // The process takes the module's id before the message layer is set up.
  OwnProcessId = own_;
  init_messages();
  if (own_queue_) create_rcv_msg_queue(own_);
  for (uint8_t q : neighbours_) {
    create_rcv_msg_queue(q);
    // Enlarged to QUEUE_BYTES so a module that sends a lot while handling one message does not
    // block on a full neighbour queue before the test reads it.
    fcntl(get_proc_fifo_fd(q), F_SETPIPE_SZ, QUEUE_BYTES);
  }
}

ModuleHere::~ModuleHere() {
  // Messages still held are freed first, while the message layer still exists.
  for (LX_MSG_TYPE *&m : held_) release_msg(&m);
  for (uint8_t q : neighbours_) remove_rcv_msg_queue(q);
  if (own_queue_) remove_rcv_msg_queue(own_);
  deinit_messages();
  fflush(stderr);
  dup2(saved_stderr_, STDERR_FILENO);
  close(saved_stderr_);
  if (had_root_) {
    setenv("APPCORE_ROOT", old_root_.c_str(), 1);
  } else {
    unsetenv("APPCORE_ROOT");
  }
  if (outside_) {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("HWSTUB_LOG");
    unsetenv("HWSTUB_SCRIPT");
    unsetenv("APPCORE_COMMAND_LOG");
  }
  std::error_code ec;
  // Setting APPCORE_KEEP_ROOT keeps the root for inspection; errors from the removal are ignored.
  if (getenv("APPCORE_KEEP_ROOT") == nullptr) std::filesystem::remove_all(root_, ec);
}

std::string ModuleHere::enter_namespaces(const std::vector<std::string> &veths) {
  const std::string why = enter_own_namespaces();
  if (!why.empty()) return why;
  if (!run_quietly({"ip", "link", "set", "lo", "up"})) return "ip cannot bring lo up";
  for (const auto &name : veths) {
    if (!run_quietly({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "peer"})) {
      return "cannot add the veth " + name;
    }
  }
  return "";
}

void ModuleHere::collect() {
  for (uint8_t q : neighbours_) {
    // A module that closes its sending descriptor of a row (to open the row's FIFO anew on its next
    // send) closes this queue, the same entry of the process's table: it is made anew.
    if (get_proc_fifo_fd(q) < 0) create_rcv_msg_queue(q);
    LX_MSG_TYPE *m = nullptr;
    // A timeout of 0 reads without waiting, until the queue has nothing more.
    while (rcv_msg_extended(q, &m, nullptr, 0) == 0 && m != nullptr) {
      got_[q].push_back(bytes_of(m));
      release_msg(&m);
    }
  }
}

LX_MSG_TYPE *ModuleHere::own_next(int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
  // Without an own queue nothing can arrive, so NULL comes back at once.
  if (!own_queue_ || rcv_msg_extended(own_, &m, nullptr, timeout_ms) != 0) return nullptr;
  return m;
}

std::string ModuleHere::log() const {
  fflush(stderr);
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ModuleHere::handle(LX_MSG_TYPE *m) {
  // As a module's loop does: what a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  // Zeroes the rest of the buffer: a wLength of 10 uses 14 bytes, and every byte from 14 to the
  // size of LX_MSG_TYPE reads as zero.
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  // A held message is not counted in handled until release_held dispatches it.
  if (hold_back && hold_back(bytes_of(m))) {
    held_.push_back(m);
    return;
  }
  handled.push_back(bytes_of(m));
  dispatch(m);
}

void ModuleHere::release_held() {
  std::vector<LX_MSG_TYPE *> held;
  // Swapped out first, so held_ is empty while these are dispatched, and anything added to it
  // meanwhile waits for a later release.
  held.swap(held_);
  for (LX_MSG_TYPE *m : held) {
    handled.push_back(bytes_of(m));
    dispatch(m);
  }
}

// One turn of the loop: waits up to wait_ms for a message of the own queue (a message at a
// neighbour ends the wait too) and hands it to the module.
void ModuleHere::step(int wait_ms) {
  collect();
  std::vector<int32_t> fds;
  for (uint8_t q : neighbours_) fds.push_back(get_proc_fifo_fd(q));
  // The descriptor list whose readiness also ends the wait ends with -1.
  fds.push_back(-1);
  LX_MSG_TYPE *m = nullptr;
  if (own_queue_) {
    rcv_msg_extended(own_, &m, fds.data(), wait_ms);
  } else {
    // Without an own queue a turn only sleeps, and the neighbour queues are read afterwards.
    usleep(static_cast<useconds_t>(wait_ms) * 1000);
  }
  if (m != nullptr) handle(m);
  collect();
}

bool ModuleHere::run_until(const std::function<bool()> &cond, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    const int64_t left = end - now_ms();
    if (left <= 0) return false;
    // Turns last at most 20 ms, so cond is checked at least that often; with 45 ms left, the waits
    // are about 20, 20, then at most 5.
    step(static_cast<int>(left < 20 ? left : 20));
  }
}

bool ModuleHere::next(uint8_t q, const Pred &pred, Bytes *out, int timeout_ms) {
  return run_until(
      [&] {
        std::vector<Bytes> &v = got_[q];
        std::vector<bool> &t = taken_[q];
        // taken_ grows along with got_, and new entries are marked untaken; forget clears both
        // maps together.
        t.resize(v.size(), false);
        for (size_t i = 0; i < v.size(); ++i) {
          // The first untaken match in arrival order is taken, so each message satisfies at most
          // one call of next.
          if (t[i] || !pred(v[i])) continue;
          t[i] = true;
          if (out != nullptr) *out = v[i];
          return true;
        }
        return false;
      },
      timeout_ms);
}

bool ModuleHere::with_outside_programs() {
  if (!lay_out_root(root_)) return false;
  mkdir(path("hw").c_str(), 0755);
  outside_ = true;
  // PATH is kept so the destructor can put it back.
  old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("HWSTUB_LOG", path("hw/").c_str(), 1);
  setenv("APPCORE_COMMAND_LOG", path("commands.log").c_str(), 1);
  set_fixed_search_path();
  return true;
}

void ModuleHere::hwstub_script(const std::string &script) {
  // Written before the variable is set, so a program started after this call finds the whole
  // scenario.
  std::ofstream(path("hw.script")) << script;
  setenv("HWSTUB_SCRIPT", path("hw.script").c_str(), 1);
}

std::string ModuleHere::hw_log(const std::string &program) const { return read_file(path("hw/" + program + ".log")); }

}  // namespace testsupport
