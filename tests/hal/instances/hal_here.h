// hal_ctrl's loop run by the test process itself, for the cases that need a hand on the order of its
// messages: the test process is hal_ctrl (row 14) in its ready state, with the controller records of
// the board built for a plug-in module, in private network and mount namespaces of its own and a
// sandbox root laid out by sim/mkroot (hwstub under the program names). It also owns the queues of
// the neighbours that the instances talk to (the timer service, test_ctrl, pl_ctrl and trace_ctrl,
// which is the way to the menu), so it sees what hal_ctrl sends there and answers as they would.
// Controllers' programs and control processes are forked for real, over real FIFOs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"
#include "main_ctrl/menu_side_harness.h"
#include "support/sandbox.h"

namespace haltest {

using menuside::Received;
using Pred = std::function<bool(const Received &)>;

// A message of that type (and event, byte 15, unless -1).
Pred is(uint16_t type, int event = -1);

class HalHere {
 public:
  // Why hal_ctrl cannot run here (private namespaces need root), "" when it can. Enters the
  // namespaces: call it once, before the constructor.
  static std::string enter();

  // device_record: bytes put into hal_ctrl's device record before the board is built (offset, value).
  explicit HalHere(uint8_t module_type = 0, const std::vector<std::pair<unsigned, uint8_t>> &device_record = {},
                   const std::vector<uint8_t> &more_queues = {});
  ~HalHere();
  HalHere(const HalHere &) = delete;
  HalHere &operator=(const HalHere &) = delete;

  const testsupport::TempRoot &root() const { return root_; }

  // A message built from kpeer's words into hal_ctrl's queue, as sent by the row `from`.
  void send(uint8_t from, uint16_t type, const std::vector<std::string> &words);
  // Runs hal_ctrl's loop until a message that satisfies pred (and was not taken before) arrives at
  // the neighbour queue q; it is taken then.
  bool until(uint8_t q, const Pred &pred, Received *out = nullptr, int timeout_ms = 5000);
  // Runs the loop for ms; true when no message of q satisfying pred arrived meanwhile.
  bool none_for(uint8_t q, const Pred &pred, int ms = 300);
  // Runs the loop until hal_ctrl's log holds text, or until cond holds.
  bool until_log(const std::string &text, int timeout_ms = 5000);
  bool until_true(const std::function<bool()> &cond, int timeout_ms = 5000);
  // Every message that arrived at a neighbour queue so far, taken or not.
  std::vector<Received> got(uint8_t q) const;
  // A raw read of an owned queue without running the loop (hal_ctrl's own too).
  bool take(uint8_t q, Received *out, int timeout_ms = 2000);

  // Messages from hal_ctrl's queue that satisfy hold are kept back, in order, until released.
  Pred hold;
  void release_held();
  size_t nof_held() const { return held_.size(); }

  // The menu's answer to the power request of an instance: waits for the request and confirms it.
  bool answer_power(uint8_t kind, uint8_t number, uint8_t on, Received *request = nullptr);

  std::string log() const;

  // Every message hal_ctrl handled, in order.
  std::vector<Received> handled;

 private:
  void pump(int wait_ms);
  void drain();
  void handle(LX_MSG_TYPE *m);
  void dispatch(LX_MSG_TYPE *m);

  testsupport::TempRoot root_;
  std::string old_path_;
  int saved_stderr_ = -1;
  std::vector<uint8_t> queues_;
  std::map<uint8_t, std::vector<Received>> got_;
  std::map<uint8_t, std::vector<bool>> used_;
  std::vector<LX_MSG_TYPE *> held_;
};

// Private namespaces (hal_here.h) with a veth named as a controller's base interface; the reason
// when they cannot be had, else "".
std::string enter_with_veth(const std::string &name);

// Checks an instance's MSG_CC_COMMON event 8: kind and number in the control block and in bytes
// 1968-1969, the module byte echoed, the IpcId and base interface of its controller.
void expect_activated(const Received &r, uint8_t kind, uint8_t number, uint8_t module, uint32_t ipc,
                      const std::string &ifname);

// The program's lines of an hwstub log folder: <root>/hw/<program>.log.
std::string hw_log(const HalHere &hal, const std::string &program);
// The lines of a log that start with prefix.
std::vector<std::string> lines_with(const std::string &log, const std::string &prefix);

}  // namespace haltest
