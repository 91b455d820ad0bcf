#include "support/module_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Room for everything a module sends while it handles one message (a line up with 51 users sends
// two full messages to each).
constexpr int QUEUE_BYTES = 1 << 20;

}  // namespace

ModuleHere::ModuleHere(uint8_t own, std::initializer_list<uint8_t> neighbours, const std::string &log_name,
                       bool own_queue)
    : own_(own), own_queue_(own_queue), neighbours_(neighbours) {
  char tmpl[] = "/tmp/appcore-module-XXXXXX";
  const char *d = mkdtemp(tmpl);
  root_ = d != nullptr ? d : "/tmp/appcore-module-failed";
  mkdir((root_ + "/home").c_str(), 0755);
  mkdir((root_ + "/tmp").c_str(), 0755);
  if (const char *old = getenv("APPCORE_ROOT")) {
    had_root_ = true;
    old_root_ = old;
  }
  setenv("APPCORE_ROOT", root_.c_str(), 1);

  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  log_path_ = log_name.empty() ? "/dev/null" : root_ + "/" + log_name;
  const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);

  OwnProcessId = own_;
  init_messages();
  if (own_queue_) create_rcv_msg_queue(own_);
  for (uint8_t q : neighbours_) {
    create_rcv_msg_queue(q);
    fcntl(get_proc_fifo_fd(q), F_SETPIPE_SZ, QUEUE_BYTES);
  }
}

ModuleHere::~ModuleHere() {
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
  std::error_code ec;
  if (getenv("APPCORE_KEEP_ROOT") == nullptr) std::filesystem::remove_all(root_, ec);
}

void ModuleHere::collect() {
  for (uint8_t q : neighbours_) {
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(q, &m, nullptr, 0) == 0 && m != nullptr) {
      const uint8_t *b = msg_bytes(m);
      got_[q].emplace_back(b, b + m->wLength.get() + 4);
      release_msg(&m);
    }
  }
}

LX_MSG_TYPE *ModuleHere::own_next(int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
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

}  // namespace testsupport
