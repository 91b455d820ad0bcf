#include "menu_side_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "main_ctrl/kerdos_comm/kerdos_comm.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"

namespace menuside {

using testsupport::now_ms;

namespace {

bool fifo_exists(uint8_t id) {
  char p[256];
  fifo_path_of(id, p, sizeof p);
  struct stat st {};
  return stat(p, &st) == 0 && S_ISFIFO(st.st_mode);
}

[[noreturn]] void run_module(uint8_t id) {
  OwnProcessId = id;
  init_messages();
  create_rcv_msg_queue(id);
  switch (id) {
    case IPC_DRV_COMM:
      if (init_drv_comm() != 0) _exit(1);
      drv_comm();
      break;
    case IPC_MAIN_CTRL:
      main_ctrl_main();
      break;
    case IPC_TRACE_CTRL:
      trace_message_evaluation();
      break;
    default:
      break;
  }
  _exit(0);
}

}  // namespace

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Peer::Peer(const std::string &row, const std::string &raw_file)
    : prog_({testsupport::build_path("sim/kpeer/kpeer"), "--as", row, "--raw", raw_file, "listen"}), raw_(raw_file) {
  prog_.wait_for("READY", 5000);
}

std::vector<Received> Peer::all() {
  std::vector<Received> out;
  const std::string data = testsupport::read_file(raw_);
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const size_t len = (static_cast<uint8_t>(data[pos + 2]) << 8) | static_cast<uint8_t>(data[pos + 3]);
    if (pos + 4 + len > data.size()) break;
    Received r;
    r.bytes.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + 4 + len));
    out.push_back(std::move(r));
    pos += 4 + len;
  }
  return out;
}

bool Peer::wait(const std::function<bool(const Received &)> &pred, Received *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    const std::vector<Received> got = all();
    for (; taken_ < got.size(); ++taken_) {
      if (pred(got[taken_])) {
        if (out != nullptr) *out = got[taken_];
        ++taken_;
        return true;
      }
    }
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Module::Module(uint8_t id, const std::string &log_file) : log_(log_file) {
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    run_module(id);
  }
}

Module::~Module() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    if (wait_exit(2000) == -1) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

int Module::wait_exit(int timeout_ms) {
  if (exited_) return status_;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      return status_;
    }
    if (now_ms() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Module::running() { return wait_exit(0) == -1; }

void Module::signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

std::string Module::log() const { return testsupport::read_file(log_); }

bool Module::wait_log(const std::string &text, int timeout_ms) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

Twin::Twin() {
  // The part of the device's root the menu side uses (sim/mkroot lays out the whole one; forking
  // its hundred helpers for every test would cost seconds).
  const std::string r = root_.path();
  for (const char *d : {"dev", "proc", "proc/driver", "home/www", "data", "tmp", "var", "var/run", "var/log", "usr",
                        "usr/appl", "bin"}) {
    mkdir((r + "/" + d).c_str(), 0755);
  }
  write_file("proc/driver/spi_fpga0", "spi_fpga0: mailbox stand-in, idle\n");
  symlink(testsupport::source_path("sim/bin/update_script").c_str(), (r + "/usr/appl/update_script").c_str());
  symlink(testsupport::source_path("sim/bin/ntpclient").c_str(), (r + "/bin/ntpclient").c_str());
  symlink(testsupport::build_path("app/main_ctrl/msg2appl/msg2appl").c_str(), (r + "/bin/msg2appl").c_str());
  const char *old = getenv("PATH");
  old_path_ = old ? old : "/usr/bin:/bin";
  setenv("PATH", (r + "/bin:" + r + "/usr/bin:" + old_path_).c_str(), 1);
  init_messages();
}

Twin::~Twin() {
  modules_.clear();
  if (menusim_) menusim_->kill_now();
  menusim_.reset();
  peers_.clear();
  deinit_messages();
  setenv("PATH", old_path_.c_str(), 1);
}

void Twin::write_file(const std::string &rel, const std::string &content) const {
  const std::string p = path(rel);
  const auto slash = p.rfind('/');
  const std::string dir = p.substr(0, slash);
  const std::string cmd_dir = dir;
  // Folders on the way (mkdir -p).
  for (size_t i = root_.path().size() + 1; i <= cmd_dir.size(); ++i) {
    if (i == cmd_dir.size() || cmd_dir[i] == '/') mkdir(cmd_dir.substr(0, i).c_str(), 0755);
  }
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

testsupport::Program &Twin::menusim(const std::string &session) {
  write_file("session.txt", session);
  menusim_ = std::make_unique<testsupport::Program>(std::vector<std::string>{
      testsupport::build_path("sim/menusim/menusim"), "--socket", path("dev/spi_fpga0"), "--session",
      path("session.txt")});
  menusim_->wait_for("LISTENING", 5000);
  return *menusim_;
}

Peer &Twin::peer(const std::string &row) {
  auto &p = peers_[row];
  if (!p) p = std::make_unique<Peer>(row, path("peer." + row + ".raw"));
  return *p;
}

Module &Twin::module(uint8_t id) {
  auto &m = modules_[id];
  if (!m) {
    m = std::make_unique<Module>(id, path(std::string("log.") + get_proc_name(id)));
    wait_until([&] { return fifo_exists(id) || !m->running(); }, 5000);
  }
  return *m;
}

void Twin::start_menu_side() {
  module(IPC_TRACE_CTRL);
  module(IPC_DRV_COMM);
  module(IPC_MAIN_CTRL);
}

void Twin::inject(uint8_t dest, LX_MSG_TYPE *msg, uint8_t as_row) {
  const int32_t own = OwnProcessId;
  OwnProcessId = as_row;
  if (__snd_msg(dest, &msg, 1) < 0) release_msg(&msg);
  OwnProcessId = own;
}

LX_MSG_TYPE *menu_msg(uint16_t type, uint8_t cls, uint8_t inst, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  memset(&m->tCtrl, 0, sizeof m->tCtrl);
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst;
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

}  // namespace menuside
