// What the end-to-end tests of sv_ctrl share: kpeer's rules for vl_ctrl and the menu's service
// indications.
#pragma once

#include <string>
#include <vector>

#include "support/topology.h"

namespace svtest {

// vl_ctrl as kpeer plays it: every line activation (7) answered with 8 and the line record given in
// hex, every deactivation (9) with 10.
inline std::vector<std::string> vl_line_rules(const std::string &record_hex) {
  return {"--pass-config", "pptp_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8", "len=1986",
          "hex@16=" + record_hex, ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10", "len=2",
          ";"};
}

// A MSG_MC_IND of the slot with that event.
inline bool ind(const testsupport::Frame &f, int slot, int event) {
  return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 2 && static_cast<int>(f.inst) == slot && f.b(0) == event;
}

// The slot's indications with these events, in turn.
inline testing::AssertionResult inds(testsupport::Menu &menu, int slot, const std::vector<int> &events,
                                     int ms = 30000) {
  for (int e : events) {
    testing::AssertionResult r = menu.take([&](const testsupport::Frame &f) { return ind(f, slot, e); }, nullptr, ms);
    if (!r) return r << " (MSG_MC_IND " << e << " of slot " << slot << ")";
  }
  return testing::AssertionSuccess();
}

}  // namespace svtest
