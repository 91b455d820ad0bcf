// A module's dispatch run by the test process itself: the test process becomes the module's row in
// a sandbox root of its own and owns the queues of the module's neighbours (and its own queue, where
// the module's control processes report), so every message the module sends lands in a real FIFO
// and is read back. The harnesses of single modules (pl_ctrl's PlHere, if_ctrl_base_main's
// BaseHere, hal_ctrl's HalHere) stand on it. Nothing here depends on the test framework.
//
// A module whose messages come through its own queue (from the test, from its control processes)
// runs its loop here: dispatch() is the module's handling of one message, and the waits run the loop
// (one message at a time, as the module's own loop does) until what they wait for is there.
// Messages may be held back before the module sees them and let go later, to give the test a hand
// on their order. With outside programs, the root is laid out by sim/mkroot and the programs the
// module starts log there (hwstub each to hw/<program>.log, the command log to commands.log).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace testsupport {

class ModuleHere {
 public:
  using Bytes = std::vector<uint8_t>;  // a message from byte 0 to the end of its body
  using Pred = std::function<bool(const Bytes &)>;

  // The module's log lines go to <root>/<log_name> (log() reads them), or are thrown away when
  // log_name is empty.
  ModuleHere(uint8_t own, std::vector<uint8_t> neighbours, const std::string &log_name, bool own_queue);
  virtual ~ModuleHere();
  ModuleHere(const ModuleHere &) = delete;
  ModuleHere &operator=(const ModuleHere &) = delete;

  // Network and mount namespaces of the test process's own (enter_own_namespaces), its loopback up
  // and a veth pair for each name given (the other end "<name>peer"); the reason when they cannot be
  // had, else "". Call it before the constructor; the test leaves them (leave_own_namespaces) once
  // the harness is gone.
  static std::string enter_namespaces(const std::vector<std::string> &veths = {});

  const std::string &root() const { return root_; }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  // Reads what arrived at the neighbour queues.
  void collect();
  // Everything a neighbour queue received, in order (each from message byte 0 to its end).
  std::vector<Bytes> &got(uint8_t queue) { return got_[queue]; }
  void forget() {
    got_.clear();
    taken_.clear();
  }
  // The next message of the own queue, waiting up to timeout_ms; NULL when none came.
  LX_MSG_TYPE *own_next(int timeout_ms);
  std::string log() const;

  // ---- the module's loop ----
  // Runs the loop until cond holds; false when it did not within timeout_ms.
  bool run_until(const std::function<bool()> &cond, int timeout_ms);
  // Runs the loop until a message that satisfies pred (and was not taken before) arrived at the
  // neighbour queue q; it is taken then.
  bool next(uint8_t q, const Pred &pred, Bytes *out, int timeout_ms);
  // Messages from the own queue that satisfy hold_back are kept back, in order, until released.
  Pred hold_back;
  void release_held();
  size_t nof_held() const { return held_.size(); }
  // Every message the module handled, in order.
  std::vector<Bytes> handled;

  // ---- outside programs ----
  // Lays the root out by sim/mkroot, with the hwstub logs, the command log and the fixed search
  // path; false when the root could not be laid out.
  bool with_outside_programs();
  // hwstub's scenario for the programs started from now on (sim/hwstub/hwstub_script.h).
  void hwstub_script(const std::string &script);
  // What hwstub logged as that program (<root>/hw/<program>.log).
  std::string hw_log(const std::string &program) const;

 protected:
  // The module's handling of one message, taken over (released as the module's loop does).
  virtual void dispatch(LX_MSG_TYPE *m) { release_msg(&m); }

 private:
  void step(int wait_ms);
  void handle(LX_MSG_TYPE *m);

  uint8_t own_;
  bool own_queue_;
  std::vector<uint8_t> neighbours_;
  std::string root_;
  std::string log_path_;
  std::string old_root_;
  bool had_root_ = false;
  int saved_stderr_ = -1;
  bool outside_ = false;
  std::string old_path_;
  std::map<uint8_t, std::vector<Bytes>> got_;
  std::map<uint8_t, std::vector<bool>> taken_;
  std::vector<LX_MSG_TYPE *> held_;
};

}  // namespace testsupport
