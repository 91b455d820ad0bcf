// hal_ctrl with the hardware programs of the board, seen from its neighbours: a topology of the one
// harness (tests/support/topology.h) in network and mount namespaces of its own (the FPGA
// controller's test bridge and the VLAN devices are made for real there), with pl_ctrl, test_ctrl,
// the observer row, the bridge and the menu side played by kpeer and the hardware programs by hwstub
// (all logging to one file). The namespace holds the FPGA's VLAN base interface "eth0_2" and a test
// interface "tst0" (veth pairs).
//
// hal_ctrl runs either alone in the runtime (a table of the test's own with the test records and
// the HAL bridge's part of hal_alone.h), or in the real appcore; both configured for the board's
// module as the menu does it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/fpga_pon/hal_alone.h"
#include "support/topology.h"

namespace halbench {

using testsupport::Msg;
using testsupport::Peer;

// A message a hardware program received (rx) or sent, with the queue of the program.
struct StubMsg {
  bool rx = false;
  unsigned q = 0;
  std::vector<uint8_t> bytes;  // the whole message from byte 0
  uint16_t type() const { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
  uint8_t at(size_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
  uint32_t be32(size_t offset) const;
  uint8_t event() const { return at(15); }
  bool hw(uint8_t event) const;  // a MSG_CE_HW_COMMON with that event
  bool steering() const;         // an end request or a command of the test, not part of a flow
};

enum class Backend { HalAlone, Appcore };
std::string backend_name(Backend b);

struct Options {
  Backend backend = Backend::HalAlone;
  halalone::Setup setup;  // the module for both; the callers only with hal_ctrl alone
  std::string script;     // hwstub scenario
};

class Bench {
 public:
  explicit Bench(const Options &o);
  // False when the test was skipped (this host lacks what the bench needs) or the start failed;
  // either is recorded for the test already.
  bool ok() const { return ok_; }

  // pl_ctrl brings a line's hardware up (event 7 until event 8) or down (event 9 until event 10);
  // test_ctrl likewise a test's environment. False when the answer does not come.
  bool activate_line(uint8_t line);
  bool deactivate_line(uint8_t line);
  bool activate_test(uint8_t number, uint8_t type);
  bool deactivate_test(uint8_t number);

  // A message into hal_ctrl's queue from a row, given as kpeer gives it.
  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words);
  // Lets a program send the answers a "hold" rule of its scenario kept (a MSG_CE_CMD to its queue,
  // which a "release" rule takes).
  void release(const std::string &program_row);
  // The data-path request of a test: on or off, the test's interface, its line, and the VLAN that
  // hal_ctrl leaves in the request where the line has no active controller of its own.
  void data_path(uint8_t test, bool on, uint32_t line, uint16_t vlan, const std::string &ifname = "tst0");

  Peer &pl() { return t_.peer("pl_ctrl"); }
  Peer &test() { return t_.peer("test_ctrl"); }
  Peer &observer() { return t_.peer("ext_zm_client"); }
  Peer &bridge() { return t_.peer("bridge"); }

  // What the programs received and sent, in order; next_stub waits for the next one that matches
  // after those already taken.
  std::vector<StubMsg> stub_log() const;
  bool next_stub(const std::function<bool(const StubMsg &)> &pred, StubMsg *out = nullptr, int timeout_ms = 10000);
  // The next message a program of that queue received.
  bool next_rx(unsigned q, StubMsg *out, int timeout_ms = 10000);
  // The next n messages the programs received (end requests and the test's commands left out), each as
  // "<queue>:<event>" for a controller request and "<queue>:<id>/<event>" otherwise; fewer when they
  // do not come in time. The messages themselves go to *msgs.
  std::vector<std::string> take_received(size_t n, std::vector<StubMsg> *msgs = nullptr, int timeout_ms = 10000);

  std::string hal_log() const { return t_.log(); }
  bool wait_hal_log(const std::string &text, int timeout_ms = 10000) {
    return static_cast<bool>(t_.wait_log(text, timeout_ms));
  }
  std::string path(const std::string &rel) const { return t_.path(rel); }

 private:
  bool answer_power(uint8_t kind, uint8_t number);
  bool cc_common(const std::string &from, uint8_t kind, uint8_t number, uint8_t type, uint8_t event);

  testsupport::Topology t_;
  bool ok_ = false;
  size_t stub_taken_ = 0;
};

using Steps = std::vector<std::string>;

// Scenario lines for the programs chosen by `who` ("prog=NAME" or "procid=N"): their own answers to
// the message `on` ("ID/EV", the first `times` of them, or all for -1) wait until the test lets them
// go with Bench::release.
std::string hold_answers(const std::string &who, const std::string &on, int times = -1);

// A test run with hal_ctrl alone and in appcore.
class BothBackends : public ::testing::TestWithParam<Backend> {
 protected:
  Options options(const std::string &script = "") const {
    Options o;
    o.backend = GetParam();
    o.script = script;
    return o;
  }
};

// A MSG_CE_HW_COMMON with that event for that receiver word reaches the peer.
bool hw_answer(Peer &peer, uint8_t event, uint32_t receiver, Msg *out = nullptr, int timeout_ms = 10000);

// A message of that id and event (byte 15) for that line (header byte 11) reaches the peer.
bool line_message(Peer &peer, uint16_t type, uint8_t event, uint8_t line, Msg *out = nullptr, int timeout_ms = 10000);

}  // namespace halbench

#define BENCH_ON_BOTH_BACKENDS(suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                                \
                           ::testing::Values(halbench::Backend::HalAlone, halbench::Backend::Appcore),     \
                           [](const auto &info) { return halbench::backend_name(info.param); })

// Starts the bench; the test ends where it cannot run here (skipped) or did not start (failed).
#define BENCH_START(bench, options)                       \
  do {                                                    \
    (bench) = std::make_unique<halbench::Bench>(options); \
    if (!(bench)->ok()) return;                           \
  } while (0)

// Brings a line or test up; the test fails when the answer does not come.
#define BENCH_UP(bench, call)                                                                  \
  do {                                                                                         \
    if (!(bench)->call) FAIL() << #call << " not answered\n" << (bench)->hal_log();              \
  } while (0)
