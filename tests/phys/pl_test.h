// The fixture of pl_ctrl's in-process tests: PlHere, messages given as kpeer words, what the
// neighbours received as testsupport::Msg, and the configuration records the tests set.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/conf_types.h"
#include "phys/pl_here.h"
#include "support/topology.h"

namespace phystest {

using testsupport::Msg;

class PlTest : public ::testing::Test {
 protected:
  // A message built from kpeer's words ("MSG_CC_COMMON class=1 pl=2 instnr=3 ev=7"), sent by a row.
  void in(const std::string &text, uint8_t from = IPC_IF_CTRL);
  // A request of a virtual line for a line: MSG_CC_COMMON (class 1, full body) with further words.
  void request(uint8_t vl, uint8_t event, uint8_t line = 2, const std::string &more = "");
  // hal_ctrl's answer of a line: event 8 with the line data, or another event.
  void hal(uint8_t event, uint8_t line = 2, const std::string &more = "");
  // The port's indication: MSG_CE_PL_ETH_IND of a type and value (and speed).
  void eth_ind(uint8_t type, uint8_t value = 0, uint8_t speed = 0, uint8_t line = 2);

  // What a neighbour received since the last look, and forgetting it.
  std::vector<Msg> sent(uint8_t queue);
  // "NAME ev" of each, with " nr=N" (header byte 10) for the messages to if_ctrl.
  std::vector<std::string> brief(uint8_t queue);

  // An access profile (index 3) selected with its access type, mode and Ethernet line.
  ACCESS_PROFILE_TYPE &select_access(uint8_t access, uint8_t mode = 2, uint8_t pl_type = 2);
  // The state of a line's instance; -1 without instance.
  int state(uint8_t line = 2) const;
  // Log lines that contain text.
  size_t log_count(const std::string &text) const;

  PlHere pl;
};

// The line data hal_ctrl reports for eth0 on the host: the base interface "e1.6".
inline constexpr const char *ETH0_LINE_DATA = "u8@1968=2 u8@1969=2 be32@1970=27 str@1974=e1.6";

}  // namespace phystest
