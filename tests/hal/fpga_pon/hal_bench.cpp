/*
 * Builds the test bench around a topology. spec_of turns Options into the spec: kpeers for the
 * neighbours, hal_ctrl alone with its own table or all appcore rows, the hwstub script, and two
 * veth pairs. The Bench constructor configures hal_ctrl as the menu does and waits for it to
 * confirm. The activation helpers send MSG_CC_COMMON, answer the module power request, then wait
 * for the requester's event+1. The stub helpers read what the hardware programs received and keep
 * the cursor stub_taken_, so each logged message is offered at most once across calls.
 */
#include "hal/fpga_pon/hal_bench.h"

#include <chrono>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "support/in_process.h"

namespace halbench {

namespace {

constexpr uint8_t KIND_LINE = 0, KIND_TEST = 3;
constexpr int ANSWER_MS = 20000;

testsupport::Spec spec_of(const Options &o) {
  testsupport::Spec s;
  s.kpeers = {"trace_ctrl", "pl_ctrl", "test_ctrl", "ext_zm_client", "bridge"};
  if (o.backend == Backend::HalAlone) {
    s.rows = {"hal_ctrl"};
    const halalone::Setup setup = o.setup;
    // The lambda holds its own copy of the setup, so the hook does not depend on o outliving the
    // call.
    s.in_process = testsupport::own_table({{IPC_HAL_CTRL, halalone::hal_alone_main}}, [setup] { halalone::prepare(setup); });
  } else {
    s.rows = testsupport::kAllRows;
    // The menu side is trace_ctrl's kpeer: no mailbox link to serve.
    s.kpeers.push_back("drv_comm");
  }
  s.hwstub = o.script;
  // The FPGA's VLAN base interface and a test interface, each a veth pair, up.
  s.net.sysfs = true;
  s.net.veths = {{.name = "eth0_2", .peer = "eth0_2p"}, {.name = "tst0", .peer = "tst0p"}};
  return s;
}

}  // namespace

// Reads past the end give 0; for example, offset 20 needs at least 24 bytes.
uint32_t StubMsg::be32(size_t offset) const { return offset + 4 <= bytes.size() ? get_be32(&bytes[offset]) : 0; }

bool StubMsg::hw(uint8_t ev) const { return type() == MSG_CE_HW_COMMON && event() == ev; }

// These two types are the harness's own commands and end requests, which take_received and next_rx
// leave out.
bool StubMsg::steering() const { return type() == MSG_CE_HAL_COMMON || type() == MSG_CE_CMD; }

std::string hold_answers(const std::string &who, const std::string &on, int times) {
  // A negative times drops the count, so the rule holds every answer; for example, ("prog=x",
  // "5/3", 2) gives "prog=x times=2 on=5/3 hold" and then "prog=x on=MSG_CE_CMD release".
  const std::string count = times >= 0 ? " times=" + std::to_string(times) : "";
  return who + count + " on=" + on + " hold\n" + who + " on=MSG_CE_CMD release\n";
}

std::string backend_name(Backend b) { return b == Backend::HalAlone ? "HalCtrlAlone" : "Appcore"; }

Bench::Bench(const Options &o) : t_(spec_of(o)) {
  // A topology that could not start leaves ok_ false; the skip or failure is already recorded.
  if (!t_.ok()) return;
  if (o.backend == Backend::HalAlone) {
    // Only the alone backend writes this log line.
    const testing::AssertionResult ready = t_.wait_log("HAL_ALONE: ready");
    if (!ready) {
      ADD_FAILURE() << "hal_ctrl did not start: " << ready.message();
      return;
    }
  }
  // The board's module in the device record (byte 43 of the record), then the full configuration.
  send("pl_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185", "u8@58=" + std::to_string(o.setup.module_type)});
  send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
  // trace_ctrl receiving MSG_MC_FULL_CONFIGURATION_SET is taken as proof that the configuration is
  // in.
  if (!t_.peer("trace_ctrl").expect_next("MSG_MC_FULL_CONFIGURATION_SET", nullptr, ANSWER_MS)) {
    ADD_FAILURE() << "hal_ctrl did not take the configuration";
    return;
  }
  // The callers are entered only after the board exists, so the bench waits for their log line
  // before counting as started.
  if (o.backend == Backend::HalAlone && !o.setup.callers.empty()) {
    const testing::AssertionResult placed = t_.wait_log("HAL_ALONE: callers in place", ANSWER_MS);
    if (!placed) {
      ADD_FAILURE() << "the callers are not in place: " << placed.message();
      return;
    }
  }
  ok_ = true;
}

void Bench::send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
  t_.send(from, "hal_ctrl", type, words);
}

void Bench::release(const std::string &program_row) {
  // An empty class-0 MSG_CE_CMD from hal_ctrl's row to the program, which its release rule takes.
  t_.send("hal_ctrl", program_row, "MSG_CE_CMD", {"class=0", "len=27"});
}

void Bench::data_path(uint8_t test, bool on, uint32_t line, uint16_t vlan, const std::string &ifname) {
  // Body layout: on/off flag big-endian at 16, interface name at 20, line at 40 and VLAN at 52.
  send("test_ctrl", "MSG_CC_TEST_COMMON",
       {"class=3", "test=" + std::to_string(test), "len=39", "ev=1", "be32@16=" + std::to_string(on ? 1 : 0),
        "str@20=" + ifname, "be32@40=" + std::to_string(line), "be16@52=" + std::to_string(vlan)});
}

// The instances ask the menu for the module's power first; the menu's answer comes back.
bool Bench::answer_power(uint8_t kind, uint8_t number) {
  Msg req;
  const bool asked = static_cast<bool>(t_.peer("trace_ctrl").expect_next(
      [&](const Msg &r) { return r.type() == MSG_MC_XMD_POWER_REQ && r.at(18) == kind && r.at(19) == number; }, &req,
      ANSWER_MS));
  if (!asked) return false;
  // The confirmation echoes bytes 15 and 16 of the request, sets byte 17 to 14, and repeats kind
  // and number at 18 and 19.
  send("main_ctrl", "MSG_MC_XMD_POWER_CONF",
       {"class=4", "len=5", "u8@15=" + std::to_string(req.at(15)), "u8@16=" + std::to_string(req.at(16)), "u8@17=14",
        "u8@18=" + std::to_string(kind), "u8@19=" + std::to_string(number)});
  return true;
}

bool Bench::cc_common(const std::string &from, uint8_t kind, uint8_t number, uint8_t type, uint8_t event) {
  std::vector<std::string> words = {"class=" + std::to_string(kind), "len=1986", "ev=" + std::to_string(event)};
  // A line carries its number as both line and instance; a test carries its number and the test
  // type as instance.
  if (kind == KIND_LINE) {
    words.push_back("pl=" + std::to_string(number));
    words.push_back("inst=" + std::to_string(number));
  } else {
    words.push_back("test=" + std::to_string(number));
    words.push_back("inst=" + std::to_string(type));
  }
  send(from, "MSG_CC_COMMON", words);
  // Deactivation also waits for the power request; without one within 20 s the call fails before
  // looking for the answer.
  if (!answer_power(kind, number)) return false;
  Peer &requester = kind == KIND_LINE ? pl() : test();
  // The number is checked at header byte 11 for lines and byte 7 for tests.
  const size_t at = kind == KIND_LINE ? 11 : 7;
  return static_cast<bool>(requester.expect_next(
      [&](const Msg &r) {
        // The answer's event is the request's plus one: 7 gives 8, 9 gives 10.
        return r.type() == MSG_CC_COMMON && r.at(15) == event + 1 && r.at(4) == kind && r.at(at) == number;
      },
      nullptr, ANSWER_MS));
}

bool Bench::activate_line(uint8_t line) { return cc_common("pl_ctrl", KIND_LINE, line, 0, 7); }
bool Bench::deactivate_line(uint8_t line) { return cc_common("pl_ctrl", KIND_LINE, line, 0, 9); }
bool Bench::activate_test(uint8_t number, uint8_t type) { return cc_common("test_ctrl", KIND_TEST, number, type, 7); }
bool Bench::deactivate_test(uint8_t number) { return cc_common("test_ctrl", KIND_TEST, number, 0, 9); }

std::vector<StubMsg> Bench::stub_log() const {
  std::vector<StubMsg> out;
  for (testsupport::HwMsg &h : t_.hw_messages()) out.push_back(StubMsg{h.rx, h.queue, std::move(h.msg.bytes)});
  return out;
}

bool Bench::next_stub(const std::function<bool(const StubMsg &)> &pred, StubMsg *out, int timeout_ms) {
  return t_.wait_until(
      [&] {
        // The whole log is read again on each poll.
        const std::vector<StubMsg> all = stub_log();
        // The cursor persists across calls, so non-matching messages skipped here are never
        // offered again either.
        for (; stub_taken_ < all.size(); ++stub_taken_) {
          if (!pred(all[stub_taken_])) continue;
          if (out != nullptr) *out = all[stub_taken_];
          // Moves past the match because returning skips the loop's own increment.
          ++stub_taken_;
          return true;
        }
        return false;
      },
      timeout_ms);
}

bool Bench::next_rx(unsigned q, StubMsg *out, int timeout_ms) {
  return next_stub([q](const StubMsg &m) { return m.rx && m.q == q && !m.steering(); }, out, timeout_ms);
}

std::vector<std::string> Bench::take_received(size_t n, std::vector<StubMsg> *msgs, int timeout_ms) {
  std::vector<std::string> out;
  if (msgs != nullptr) msgs->clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    // The remaining time is recomputed each round, so all n waits share one deadline.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    StubMsg m;
    if (left <= 0 || !next_stub([](const StubMsg &x) { return x.rx && !x.steering(); }, &m, left)) break;
    std::string step = std::to_string(m.q) + ":";
    // Controller requests print as "q:event"; others add the type, for example "40:300/2".
    if (m.type() != MSG_CE_HW_COMMON) step += std::to_string(m.type()) + "/";
    out.push_back(step + std::to_string(m.event()));
    if (msgs != nullptr) msgs->push_back(std::move(m));
  }
  return out;
}

bool hw_answer(Peer &peer, uint8_t event, uint32_t receiver, Msg *out, int timeout_ms) {
  // The event is checked at byte 15 and the receiver word big-endian at byte 20.
  return static_cast<bool>(peer.expect_next(
      [&](const Msg &r) { return r.type() == MSG_CE_HW_COMMON && r.at(15) == event && r.be32(20) == receiver; }, out,
      timeout_ms));
}

bool line_message(Peer &peer, uint16_t type, uint8_t event, uint8_t line, Msg *out, int timeout_ms) {
  return static_cast<bool>(peer.expect_next(
      [&](const Msg &r) { return r.type() == type && r.at(15) == event && r.at(11) == line; }, out, timeout_ms));
}

}  // namespace halbench
