// hal_ctrl's loop run by the test process itself (testsupport::ModuleHere), for the cases that need a
// hand on the order of its messages: the test process is hal_ctrl (row 14) in its ready state, with
// the controller records of the board built for a plug-in module, in a sandbox root laid out by
// sim/mkroot (hwstub under the program names). It owns the queues of the neighbours that the
// instances talk to (the timer service, test_ctrl, pl_ctrl and trace_ctrl, which is the way to the
// menu), so it sees what hal_ctrl sends there and answers as they would. Controllers' programs and
// control processes are forked for real, over real FIFOs; the test enters private network and mount
// namespaces first (ModuleHere::enter_namespaces).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hal/hal_checks.h"
#include "hal/process/hal_ctrl.h"
#include "kerdosem/source/messages.h"
#include "support/module_here.h"
#include "support/topology.h"

namespace haltest {

class HalHere : public testsupport::ModuleHere {
 public:
  // device_record: bytes put into hal_ctrl's device record before the board is built (offset, value).
  explicit HalHere(uint8_t module_type = 0, const std::vector<std::pair<unsigned, uint8_t>> &device_record = {},
                   const std::vector<uint8_t> &more_queues = {});
  ~HalHere() override;

  // A message built from kpeer's words into hal_ctrl's queue, as sent by the row `from`.
  void send(uint8_t from, uint16_t type, const std::vector<std::string> &words);
  // Runs hal_ctrl's loop until a message that matches (and was not taken before) arrives at the
  // neighbour queue q; it is taken then.
  bool until(uint8_t q, const testsupport::Match &m, Msg *out = nullptr, int timeout_ms = testsupport::kWaitMs);
  // Runs the loop for ms; true when no message of q that matches arrived meanwhile.
  bool none_for(uint8_t q, const testsupport::Match &m, int ms = 300);
  // Runs the loop until hal_ctrl's log holds text, or until cond holds.
  bool until_log(const std::string &text, int timeout_ms = testsupport::kWaitMs);
  bool until_true(const std::function<bool()> &cond, int timeout_ms = testsupport::kWaitMs) { return run_until(cond, timeout_ms); }
  // Every message that arrived at a neighbour queue so far, taken or not; every message hal_ctrl
  // handled.
  std::vector<Msg> got_msgs(uint8_t q);
  std::vector<Msg> handled_msgs() const;
  // A raw read of an owned queue without running the loop (hal_ctrl's own too).
  bool take(uint8_t q, Msg *out, int timeout_ms = 2000);

  // Messages from hal_ctrl's queue that satisfy hold are kept back, in order, until released.
  std::function<bool(const Msg &)> hold;

  // The menu's answer to the power request of an instance: waits for the request and confirms it.
  bool answer_power(uint8_t kind, uint8_t number, uint8_t on, Msg *request = nullptr);

 protected:
  void dispatch(LX_MSG_TYPE *m) override;
  HAL_CTX_TYPE ctx_;  // kept across the messages, as the process main keeps it
};

}  // namespace haltest
