// Test support for the menu-side processes: the runtime started with a module table of the test's
// own (process 0 with the timer service and the rows under test), the messages the kpeer neighbours
// print, and the sandbox's stand-in tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/in_process.h"
#include "support/sandbox.h"

namespace menutest {

// The runtime as appcore starts it, with only process 0 and the given rows in its table (the other
// rows are left to kpeer): forked in a process group of its own, before() run first in process 0
// (what it sets is inherited by the rows), the fixed search path set, then start-up and the timer
// service. Standard output and error of every process go to a log file. The group is killed when
// the object goes.
using ModuleRow = testsupport::OwnRow;
class ModuleChild {
 public:
  ModuleChild(const std::vector<ModuleRow> &rows, std::string log_path, const std::function<void()> &before = {});
  ~ModuleChild();
  ModuleChild(const ModuleChild &) = delete;
  ModuleChild &operator=(const ModuleChild &) = delete;
  pid_t pid() const { return pid_; }  // process 0
  bool alive();
  std::string log() const;
  // Waits until the log holds text (polling with a deadline).
  bool wait_log(const std::string &text, int timeout_ms = 5000) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  bool reaped_ = false;
};

// One message as kpeer prints it: "RX NAME(id) len=.. class=.. inst=.. svc=.. ... body[N]=hex".
struct RxMessage {
  std::string name;
  unsigned type = 0;
  unsigned cls = 0;
  unsigned inst = 0;
  unsigned svc = 0;
  unsigned test = 0;
  std::vector<uint8_t> header;  // message bytes 0..14 rebuilt from the printed fields (4..14)
  std::vector<uint8_t> body;    // the whole body, trailing zeros included
};
bool parse_rx(const std::string &line, RxMessage *out);

// The next message a kpeer listener prints (other lines are skipped); false after the timeout.
bool next_rx(testsupport::Program &peer, RxMessage *out, int timeout_ms = 5000);

// A kpeer that plays a row and prints what it receives.
std::vector<std::string> listener_argv(const std::string &row);

// Runs a program to its end; its exit status (-1 when it did not end in time).
int run_tool(const std::vector<std::string> &argv, int timeout_ms = 10000);

// Lays out the folders of the sandbox root these processes use, the "/dev/sdrv1" FIFO and the
// stand-in programs (portpins, qrencode), and puts its bin folder first on PATH.
void make_root(const std::string &root);

// Private network and mount namespaces for the calling test process; the reason when they cannot
// be had (not root, kernel without them), else "".
std::string enter_private_namespaces();
// The same, with a sysfs of the new network namespace on /sys (so that /sys/class/net shows its
// interfaces) and its loopback up.
std::string enter_private_network_with_sysfs();
// A kernel counter of an interface as /sys/class/net shows it ("rx_bytes", ...).
uint64_t kernel_counter(const std::string &ifname, const std::string &counter);

std::string hex(const std::vector<uint8_t> &bytes);

// A frame as menusim prints it: "RX NAME(id) class=C inst=I len=L body[N]=HEX+K*00 {...}" (RX from
// the system, TX to it); the body with the trailing zeros menusim counts instead of printing.
struct Frame {
  int64_t at_ms = 0;  // when the reader took it, where it keeps that
  std::string dir;
  std::string name;
  unsigned cls = 0;
  unsigned inst = 0;
  std::vector<uint8_t> body;
  uint8_t b(size_t i) const { return i < body.size() ? body[i] : 0; }
};
bool parse_frame(const std::string &line, Frame *out);

}  // namespace menutest
