// Checks the tests of hal_ctrl share: what an activated instance reports, and lines of the hardware
// programs' log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/topology.h"

namespace haltest {

using testsupport::Msg;

// A message of that type (and event, byte 15, unless -1).
testsupport::Match is(uint16_t type, int event = -1);

// Checks an instance's MSG_CC_COMMON event 8: kind and number in the control block and in bytes
// 1968-1969, the module byte echoed, the IpcId and base interface of its controller.
void expect_activated(const Msg &r, uint8_t kind, uint8_t number, uint8_t module, uint32_t ipc,
                      const std::string &ifname);

// The lines of a log that start with prefix.
std::vector<std::string> lines_with(const std::string &log, const std::string &prefix);

}  // namespace haltest
