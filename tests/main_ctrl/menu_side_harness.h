// What is left of the menu side's first harness, for the hal tests not yet on the topology harness
// (tests/support/topology.h, which new tests use): a kpeer that records what one row receives, and a
// bounded wait.
#pragma once

#include <cstdint>
#include <functional>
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

bool wait_until(const std::function<bool()> &cond, int timeout_ms);

}  // namespace menuside
