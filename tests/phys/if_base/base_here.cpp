#include "phys/if_base/base_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "phys/if_base/source/if_ctrl_base_main.h"

namespace ifbasetest {

BaseHere::BaseHere() {
  char tmpl[] = "/tmp/appcore-ifbase-XXXXXX";
  const char *d = mkdtemp(tmpl);
  root_ = d != nullptr ? d : "/tmp/appcore-ifbase-failed";
  mkdir((root_ + "/home").c_str(), 0755);
  mkdir((root_ + "/tmp").c_str(), 0755);
  if (const char *old = getenv("APPCORE_ROOT")) {
    had_root_ = true;
    old_root_ = old;
  }
  setenv("APPCORE_ROOT", root_.c_str(), 1);
  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  const int fd = open((root_ + "/ifbase.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);

  OwnProcessId = IPC_IF_CTRL_BASE_MAIN;
  init_messages();
  create_rcv_msg_queue(IPC_IF_CTRL_BASE_MAIN);
  for (uint8_t q : NEIGHBOURS) {
    create_rcv_msg_queue(q);
    fcntl(get_proc_fifo_fd(q), F_SETPIPE_SZ, 1 << 20);
  }
  if_ctrl_base_main_init();
}

BaseHere::~BaseHere() {
  if_ctrl_base_main_free_all();
  for (uint8_t q : NEIGHBOURS) remove_rcv_msg_queue(q);
  remove_rcv_msg_queue(IPC_IF_CTRL_BASE_MAIN);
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

void BaseHere::handle(LX_MSG_TYPE *m) {
  ptIfBaseMsg = m;
  if_ctrl_base_main_dispatch();
  release_msg(&ptIfBaseMsg);
  collect();
}

LX_MSG_TYPE *BaseHere::own_next(int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
  if (rcv_msg_extended(IPC_IF_CTRL_BASE_MAIN, &m, nullptr, timeout_ms) != 0) return nullptr;
  return m;
}

void BaseHere::collect() {
  for (uint8_t q : NEIGHBOURS) {
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(q, &m, nullptr, 0) == 0 && m != nullptr) {
      const uint8_t *b = msg_bytes(m);
      got_[q].emplace_back(b, b + m->wLength.get() + 4);
      release_msg(&m);
    }
  }
}

std::string BaseHere::log() const {
  fflush(stderr);
  std::ifstream in(root_ + "/ifbase.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ifbasetest
