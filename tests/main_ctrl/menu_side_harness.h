// Test harness of the menu side: a sandbox root laid out by sim/mkroot, the module processes of the
// menu side forked for real (drv_comm, main_ctrl, trace_ctrl), kpeer in the neighbour rows, menusim
// as the menu, and the device programs of the build. Everything it starts is stopped at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"
#include "support/sandbox.h"

namespace menuside {

// A message as a neighbour row received it (the whole buffer up to its length).
struct Received {
  std::vector<uint8_t> bytes;
  uint16_t type() const { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
  uint8_t at(size_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
  size_t body_length() const { return bytes.size() - LX_MSG_HEADER_SIZE; }
};

// kpeer in one row of the module table, recording every message it receives.
class Peer {
 public:
  Peer(const std::string &row, const std::string &raw_file);
  // Waits for the next message (after those already taken) that satisfies pred.
  bool wait(const std::function<bool(const Received &)> &pred, Received *out, int timeout_ms = 5000);
  // Every message received so far.
  std::vector<Received> all();
  void stop() { prog_.kill_now(); }

 private:
  testsupport::Program prog_;
  std::string raw_;
  size_t taken_ = 0;
};

// A module process of the menu side, forked from the test with its own queue.
class Module {
 public:
  Module(uint8_t id, const std::string &log_file);
  ~Module();
  pid_t pid() const { return pid_; }
  // Raw wait status, or -1 while it still runs after timeout_ms.
  int wait_exit(int timeout_ms);
  bool running();
  void signal(int sig);
  std::string log() const;
  // Waits until the log holds text.
  bool wait_log(const std::string &text, int timeout_ms = 5000) const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string log_;
};

class Twin {
 public:
  Twin();
  ~Twin();
  const std::string &root() const { return root_.path(); }
  std::string path(const std::string &rel) const { return root_ / rel; }
  void write_file(const std::string &rel, const std::string &content) const;

  // menusim running the session text; returns once it listens.
  testsupport::Program &menusim(const std::string &session);
  Peer &peer(const std::string &row);
  // Forks the module of row 1 (drv_comm), 3 (main_ctrl) or 18 (trace_ctrl) and waits for its queue.
  Module &module(uint8_t id);
  // The menu side as the application starts it: trace_ctrl, drv_comm, main_ctrl.
  void start_menu_side();

  // Writes a message into a row's queue as the given sender row.
  void inject(uint8_t dest, LX_MSG_TYPE *msg, uint8_t as_row = IPC_DRV_COMM);

 private:
  testsupport::TempRoot root_;
  std::string old_path_;
  std::unique_ptr<testsupport::Program> menusim_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  std::map<uint8_t, std::unique_ptr<Module>> modules_;
};

// A menu-form message as drv_comm hands it on: class and instance, bytes 6 to 14 zero.
LX_MSG_TYPE *menu_msg(uint16_t type, uint8_t cls, uint8_t inst, const std::vector<uint8_t> &body);

bool wait_until(const std::function<bool()> &cond, int timeout_ms);

}  // namespace menuside
