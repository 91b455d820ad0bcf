#include "phys/pl_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common_lib/configuration/source/predicates.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace phystest {

namespace {

// Room for everything pl_ctrl sends while it handles one message (a line up with 51 users sends
// two full messages to each).
constexpr int QUEUE_BYTES = 1 << 20;

}  // namespace

PlHere::PlHere(bool log_to_file) {
  char tmpl[] = "/tmp/appcore-pl-XXXXXX";
  const char *d = mkdtemp(tmpl);
  root_ = d != nullptr ? d : "/tmp/appcore-pl-failed";
  mkdir((root_ + "/home").c_str(), 0755);
  if (const char *old = getenv("APPCORE_ROOT")) {
    had_root_ = true;
    old_root_ = old;
  }
  setenv("APPCORE_ROOT", root_.c_str(), 1);

  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  const std::string log = log_to_file ? root_ + "/pl.log" : "/dev/null";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);

  OwnProcessId = IPC_PL_CTRL;
  init_messages();
  for (uint8_t q : NEIGHBOURS) {
    create_rcv_msg_queue(q);
    fcntl(get_proc_fifo_fd(q), F_SETPIPE_SZ, QUEUE_BYTES);
  }
}

PlHere::~PlHere() {
  pl_inst_free_all();
  memset(ptAllConf, 0, sizeof *ptAllConf);
  update_access_mode_flags(ptAllConf);
  for (uint8_t q : NEIGHBOURS) remove_rcv_msg_queue(q);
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

void PlHere::handle(LX_MSG_TYPE *m) {
  ptPlMsg = m;
  pl_message_evaluation();
  release_msg(&ptPlMsg);
  collect();
}

void PlHere::collect() {
  for (uint8_t q : NEIGHBOURS) {
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(q, &m, nullptr, 0) == 0 && m != nullptr) {
      const uint8_t *b = msg_bytes(m);
      got_[q].emplace_back(b, b + m->wLength.get() + 4);
      release_msg(&m);
    }
  }
}

std::string PlHere::log() const {
  fflush(stderr);
  std::ifstream in(root_ + "/pl.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace phystest
