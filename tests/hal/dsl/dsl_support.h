// Test support for the DSL line controllers and the HAL bridge.
//
// hal_ctrl runs in a topology of the one harness (tests/support/topology.h), in network and mount
// namespaces of its own: either in the real appcore, where menusim answers the module power
// requests, or as hal_ctrl's own process alone in a table of the test's own, where the test plays
// the menu's power confirmation behind trace_ctrl. Around it: kpeer in the rows of pl_ctrl, bridge,
// if_ctrl and if_ctrl_base_main, hwstub as the hardware programs (every message they see in hw.log),
// and the configuration that the chain hands hal_ctrl, built here in its internal form.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common_lib/configuration/source/conf_types.h"
#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"
#include "support/topology.h"

namespace dsltest {

using testsupport::Msg;

// How long a test waits for what a sequence of messages through hal_ctrl and the programs brings,
// on a loaded machine too (the waits end as soon as it has come).
inline constexpr int WAIT_MS = 10000;

// ---- configuration in the internal byte order, as the chain hands it on ----
using AccessProfile = std::array<uint8_t, 290>;
// An access profile with the given bytes R[n] = v (the others zero).
AccessProfile profile(std::initializer_list<std::pair<unsigned, uint8_t>> bytes);

struct Config {
  uint8_t module = 0;     // plug-in module type (device record byte 43)
  uint8_t edition = 'P';  // device record byte 61
  uint8_t profile_index = 7;
  AccessProfile access{};
  uint8_t hw_basis_1 = 0;  // byte 1 of the hardware-basis record
};

// The device record and the configuration list of a configuration, as hal_ctrl receives them
// (bodies of MSG_CC_DEVICE_CONFIG and MSG_CC_CONFIGURATION).
std::vector<uint8_t> device_record_body(uint8_t module, uint8_t edition);
std::vector<uint8_t> configuration_list_body(const Config &c);
// Applies both to a configuration copy as hal_ctrl does, with the module flags.
void apply_configuration(const Config &c, ALL_CONF_TYPE *copy);

// ---- the process test ----
enum class HalKind { Harness, Appcore };

struct Relay {
  uint8_t relay;
  uint8_t on;
  bool operator==(const Relay &) const = default;
};

class DslLine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The neighbours, then hal_ctrl; the stubs run the scenario (hwstub_script.h) when one is given.
  // The namespace holds the veth pairs of `veths` (made before hal_ctrl starts).
  void start(HalKind kind, const std::string &stub_script = "");
  // Device record, access profile and its selection, hardware basis, full configuration.
  void configure(const Config &c);
  // The device record alone (a later change).
  void device_record(uint8_t module, uint8_t edition);
  // MSG_CC_COMMON event 7 for the line; the event 8 that answers it.
  Msg activate(uint8_t line);

  // A message into hal_ctrl's queue from a row.
  void send(const std::string &from, uint16_t type, const std::vector<std::string> &words);
  // pl_ctrl's MSG_CE_PL_XDSL_REQ for a line: event, then further fields.
  void line_request(uint8_t line, uint8_t event, const std::vector<std::string> &words = {});

  // What a hardware program received (RX) or sent (TX), in the order of the shared log.
  std::vector<Msg> stub_messages(const std::string &direction, const std::string &program) const;
  std::string stub_log() const;
  // Waits until the program has received n messages of the type (and event, -1 any).
  bool wait_stub_rx(const std::string &program, uint16_t type, int event, size_t n = 1, int timeout_ms = WAIT_MS);
  // The relay requests the menu side saw, in order.
  std::vector<Relay> relays();
  // The relay requests once they are the expected ones or the wait ends: they travel on trace_ctrl's
  // queue, which nothing orders against pl_ctrl's.
  std::vector<Relay> relays(const std::vector<Relay> &expected);
  // The portpins calls' options, in order.
  std::vector<std::string> portpins() const;
  // Indication types pl_ctrl received for a line (MSG_CE_PL_XDSL_IND), in order.
  std::vector<uint8_t> indications(uint8_t line);
  std::string hal_log() const;
  bool wait_hal_log(const std::string &text, int timeout_ms = WAIT_MS);
  // Waits until cond holds, taking what the peers and the menu receive meanwhile.
  bool wait_until(const std::function<bool()> &cond, int timeout_ms = WAIT_MS) { return t->wait_until(cond, timeout_ms); }

  std::vector<testsupport::Veth> veths;
  HalKind kind_ = HalKind::Harness;
  std::unique_ptr<testsupport::Topology> t;
  testsupport::Peer *pl = nullptr, *trace = nullptr, *bridge = nullptr, *if_ctrl = nullptr, *if_base = nullptr;
};

// Message bytes: the hex of a message, and hex text (spaces allowed) as bytes.
std::vector<uint8_t> unhex(const std::string &text);

}  // namespace dsltest
