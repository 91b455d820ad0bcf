/*
 * Helpers for tests that run module rows in a forked child and watch them through kpeer.
 * ModuleChild forks. The child gets its own process group and writes stdout and stderr to a log,
 * then runs the row table. The parent waits for "processes started", and the destructor kills the
 * whole group. parse_rx and parse_frame turn kpeer's text lines into fields, header and body;
 * next_rx reads lines until one parses. make_root and the namespace helpers prepare a sandbox root
 * and private network and mount namespaces, returning "" on success or the reason they could not.
 */
#include "main_ctrl_event/module_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "common_lib/spawn.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"
#include "support/in_process.h"

namespace menutest {

using testsupport::now_ms;

namespace {

std::string kpeer_path() { return testsupport::build_path("sim/kpeer/kpeer"); }

// The leading space and trailing "=" keep "inst" from matching " instnr=". A missing key gives 0:
// for "... class=5 inst=2", field(line, "inst") is 2.
unsigned field(const std::string &line, const std::string &key) {
  const auto p = line.find(" " + key + "=");
  return p == std::string::npos ? 0 : static_cast<unsigned>(strtoul(line.c_str() + p + key.size() + 2, nullptr, 10));
}

}  // namespace

ModuleChild::ModuleChild(const std::vector<ModuleRow> &rows, std::string log_path, const std::function<void()> &before)
    : log_path_(std::move(log_path)) {
  // Stdio is flushed before fork, so buffered output is not written twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // setpgid is called in both child and parent, so the group exists before kill(-pid_) whichever
    // process runs first.
    setpgid(0, 0);
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDERR_FILENO);
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    // exit keeps the child from returning into the test code if the table's run returns.
    testsupport::own_table(rows, before)();
    exit(0);
  }
  setpgid(pid_, pid_);
  // The result is ignored: the constructor returns after at most 10 s whether or not the line
  // appeared.
  wait_log("processes started", 10000);
}

ModuleChild::~ModuleChild() {
  if (pid_ > 0) {
    // The negative pid signals the whole group, not just the child.
    kill(-pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
  }
}

bool ModuleChild::alive() {
  if (reaped_) return false;
  int st = 0;
  // WNOHANG polls without blocking. Once reaped, alive stays false and the destructor skips
  // waitpid.
  if (waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string ModuleChild::log() const { return testsupport::read_file(log_path_); }

bool ModuleChild::wait_log(const std::string &text, int timeout_ms) const {
  const int64_t end = now_ms() + timeout_ms;
  // Polls every 10 ms, then checks once more after the deadline.
  while (now_ms() < end) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log().find(text) != std::string::npos;
}

bool parse_rx(const std::string &line, RxMessage *out) {
  // Expects "RX name(type) key=value ... body[n]=hex". Hex after a '+' is dropped, and the body is
  // zero-padded to n: "body[4]=0102" gives 01 02 00 00.
  if (line.rfind("RX ", 0) != 0) return false;
  *out = RxMessage{};
  const auto paren = line.find('(', 3);
  if (paren == std::string::npos) return false;
  out->name = line.substr(3, paren - 3);
  out->type = static_cast<unsigned>(strtoul(line.c_str() + paren + 1, nullptr, 10));
  out->cls = field(line, "class");
  out->inst = field(line, "inst");
  out->svc = field(line, "svc");
  out->test = field(line, "test");
  // Header bytes 0-3 stay zero, and bytes 4-12 take the nine fields in key order.
  out->header.assign(LX_MSG_HEADER_SIZE, 0);
  const char *keys[] = {"class", "inst", "svc", "test", "addr8", "vl", "instnr", "pl", "module"};
  for (unsigned i = 0; i < 9; ++i) out->header[4 + i] = static_cast<uint8_t>(field(line, keys[i]));
  const auto b = line.find(" body[");
  if (b == std::string::npos) return false;
  const unsigned n = static_cast<unsigned>(strtoul(line.c_str() + b + 6, nullptr, 10));
  const auto eq = line.find("]=", b);
  std::string h = line.substr(eq + 2);
  const auto plus = h.find('+');
  if (plus != std::string::npos) h.resize(plus);
  for (size_t i = 0; i + 1 < h.size(); i += 2) out->body.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  out->body.resize(n, 0);
  return true;
}

bool next_rx(testsupport::Program &peer, RxMessage *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  std::string line;
  while (now_ms() < end) {
    // Only the remaining time is passed, so the overall timeout holds across lines.
    if (!peer.next_line(&line, static_cast<int>(end - now_ms()))) return false;
    if (parse_rx(line, out)) return true;
  }
  return false;
}

std::vector<std::string> listener_argv(const std::string &row) { return {kpeer_path(), "--as", row, "listen"}; }

int run_tool(const std::vector<std::string> &argv, int timeout_ms) {
  testsupport::Program p(argv);
  std::string line;
  // Output is read and discarded until next_line reports no more. The result is -1 when the tool
  // did not exit normally or could not be waited for.
  while (p.next_line(&line, timeout_ms)) {
  }
  const int st = p.wait_exit(timeout_ms);
  return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void make_root(const std::string &root) {
  // create_directories makes parents too, so "proc/driver" also creates "proc".
  for (const char *d : {"bin", "dev", "home", "proc/driver", "sys/devices", "tmp", "var/log", "var/run"}) {
    std::filesystem::create_directories(root + "/" + d);
  }
  std::ofstream(root + "/proc/driver/spi_fpga0") << "spi_fpga0: mailbox stand-in, idle\n";
  symlink(testsupport::source_path("sim/bin/portpins").c_str(), (root + "/bin/portpins").c_str());
  symlink(testsupport::build_path("sim/qrencode/qrencode").c_str(), (root + "/bin/qrencode").c_str());
  // /dev/sdrv1 is a FIFO, so tests can write status blocks into it.
  mkfifo((root + "/dev/sdrv1").c_str(), 0600);
  const char *path = getenv("PATH");
  // root/bin goes first so portpins and qrencode resolve to the links. "/usr/bin:/bin" is used
  // when PATH is unset.
  setenv("PATH", (root + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::string enter_private_namespaces() {
  if (geteuid() != 0) return "needs root for private network and mount namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + strerror(errno);
  // MS_REC | MS_PRIVATE keeps later mounts from spreading back to the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + strerror(errno);
  }
  return "";
}

std::string enter_private_network_with_sysfs() {
  const std::string why = enter_private_namespaces();
  if (!why.empty()) return why;
  // A fresh sysfs mount shows the new network namespace's interfaces under /sys/class/net.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return std::string("no sysfs of our own: ") + strerror(errno);
  // Loopback starts down in a new network namespace.
  if (run_tool({"ip", "link", "set", "lo", "up"}) != 0) return "ip cannot bring lo up";
  return "";
}

uint64_t kernel_counter(const std::string &ifname, const std::string &counter) {
  // std::stoull throws when the file is empty or not a number.
  return std::stoull(testsupport::read_file("/sys/class/net/" + ifname + "/statistics/" + counter));
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    // b[4] holds two hex digits and the closing zero.
    snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

bool parse_frame(const std::string &line, Frame *f) {
  // Unlike parse_rx, this accepts TX lines too and ends the body at the first non-hex pair.
  if (line.rfind("RX ", 0) != 0 && line.rfind("TX ", 0) != 0) return false;
  const auto paren = line.find('(');
  const auto b = line.find(" body[");
  if (paren == std::string::npos || b == std::string::npos) return false;
  f->dir = line.substr(0, 2);
  f->name = line.substr(3, paren - 3);
  f->cls = field(line, "class");
  f->inst = field(line, "inst");
  const size_t n = strtoul(line.c_str() + b + 6, nullptr, 10);
  size_t i = line.find("]=", b) + 2;
  f->body.clear();
  while (i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i])) != 0 &&
         isxdigit(static_cast<unsigned char>(line[i + 1])) != 0) {
    f->body.push_back(static_cast<uint8_t>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  f->body.resize(n, 0);
  return true;
}

}  // namespace menutest
