// sv_ctrl's message handling in the test process: sv_dispatch runs on messages the test builds, and
// everything it sends lands in real FIFOs of the rows around it (timer, vl_ctrl, test_ctrl,
// trace_ctrl, dns_ctrl), which the test reads back; what it sends itself is handed to it again, as
// its queue would. The relays' control processes are only recorded (no fork).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/sv_ctrl/sv_ctrl.h"
#include "common_lib/spawn.h"
#include "support/module_here.h"

namespace svtest {

// A message as a row received it.
struct Sent {
  std::vector<uint8_t> bytes;
  uint16_t type() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
  uint8_t at(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
  uint8_t event() const { return at(15); }
  bool is(uint16_t t, int ev = -1) const { return type() == t && (ev < 0 || event() == ev); }
};

class SvTest : public ::testing::Test {
 public:
  // The line context sv_ctrl's loop keeps from one message to the next.
  static SV_CTX_TYPE ctx;
  void SetUp() override;
  void TearDown() override;

  // A message to sv_ctrl: type, sender, slot (header byte 6), body (event first); the other
  // control bytes through the returned buffer.
  static LX_MSG_TYPE *msg(uint16_t type, uint8_t sender, uint8_t slot, const std::vector<uint8_t> &body);
  // Hands a message to sv_dispatch (the buffer is taken), then what sv_ctrl sent itself.
  void deliver(LX_MSG_TYPE *m);
  void pump();
  // MSG_CC_COMMON for a slot: event, test instance (byte 7), line (byte 9), union bytes from 16.
  void cc(uint8_t sender, uint8_t slot, uint8_t event, uint8_t test = 0, uint8_t vl = 0,
          const std::vector<uint8_t> &u = {});
  void start(uint8_t slot) { cc(IPC_MAIN_CTRL, slot, 1); }
  void stop(uint8_t slot) { cc(IPC_MAIN_CTRL, slot, 2); }
  // vl_ctrl's answers for a line of a slot: active (with a record whose byte 0 is the line), down.
  void line_up(uint8_t slot, uint8_t vl);
  void line_down(uint8_t slot, uint8_t vl) { cc(IPC_VL_CTRL, slot, CC_EV_DEACTIVATED, 0, vl); }
  // The line record line_up sends.
  static std::vector<uint8_t> record(uint8_t vl);

  // Everything a row received since the last take, in order.
  std::vector<Sent> take(uint8_t row);
  // The MSG_MC_IND events of a slot (class SERVICE_ID), in order, from what trace_ctrl received.
  static std::vector<int> inds(const std::vector<Sent> &menu, uint8_t slot);
  // MSG_CC_COMMON to vl_ctrl: {event, line} in order.
  static std::vector<std::pair<int, int>> line_requests(const std::vector<Sent> &got);
  // What test_ctrl got: MSG_CC_COMMON events, MSG_CC_COMMON_INFO as 100 + event.
  static std::vector<int> test_events(const std::vector<Sent> &got, uint8_t test);

  // The configuration: an access profile selected (access type, mode), with IP profile 0.
  ALL_CONF_TYPE &conf() { return sv::conf(); }
  void select_access(uint8_t access, uint8_t mode = 0);
  void list_vl(uint8_t block, uint8_t vl);
  uint32_t state(uint8_t slot) { return sv_state_of(slot); }
  std::string log() const { return here_->log(); }
  // Lines of the log that contain text.
  size_t log_count(const std::string &text) const;

  std::unique_ptr<testsupport::ModuleHere> here_;
  // What sv_ctrl sent itself, in the order it handled it.
  std::vector<Sent> own;
  // The relays "started" (type per start).
  static std::vector<std::string> relay_starts;
};

// A program start that fails where given: the start's failure callback runs in a child of the test
// process (it ends that process, as it ends the process where a start fails); the log line of the
// failure it wrote, "" when none.
std::string failure_text(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where);
// The log line of the failure at where holds the text.
testing::AssertionResult failure_says(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where,
                                      const std::string &text);
// The system errors trace_ctrl received: {origin, the line of its "file:line" text, the file}.
struct SystemError {
  int origin, line;
  std::string file;
  bool operator==(const SystemError &o) const { return origin == o.origin && line == o.line && file == o.file; }
};
std::vector<SystemError> system_errors(const std::vector<Sent> &menu);

}  // namespace svtest
