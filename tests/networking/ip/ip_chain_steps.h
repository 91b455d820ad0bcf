// Steps of the end-to-end tests of ip_ctrl, with kpeer playing vl_ctrl above (through the real
// pptp_ctrl) and ppp_ctrl below: the menu's configuration down the chain, a line's deactivation.
#pragma once

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace ipchain {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An IPv6 address's 16 bytes, and as hex text.
inline std::vector<uint8_t> bytes6(const char *text) {
  uint8_t a[16] = {};
  inet_pton(AF_INET6, text, a);
  return std::vector<uint8_t>(a, a + 16);
}
inline std::string hex6(const char *text) { return testsupport::hex(bytes6(text)); }

// The menu's order: each 16-bit group with its bytes swapped.
inline std::vector<uint8_t> swapped(std::vector<uint8_t> a) {
  for (size_t k = 0; k + 1 < a.size(); k += 2) std::swap(a[k], a[k + 1]);
  return a;
}

// The device's radvdump runs in the application.
inline bool radvdump_runs(testsupport::Topology &t) {
  for (const auto &p : t.processes()) {
    if (p.title == "radvdump") return true;
  }
  return false;
}

// A block of a VL record as the menu's configuration item.
inline std::string vl_item(int vl, int block, const std::string &fields) {
  return "VIRTUAL_PROFILE_CONFIGURATION_ID index=" + std::to_string(vl) + " sig=" + std::to_string(block) + " " +
         fields;
}

// The items as one configuration list, passed down the chain to the acknowledgement (and to the
// peer `passed_to`), then the end of the full configuration.
inline testing::AssertionResult configure(testsupport::Topology &t, const std::vector<std::string> &items,
                                          const std::string &passed_to = "ppp_ctrl") {
  testsupport::Menu &menu = t.menu();
  menu.command("list seq=7");
  for (const std::string &i : items) menu.command("item " + i);
  menu.command("send-list");
  testing::AssertionResult acked = menu.check("expect-list-ack");
  if (!acked) return acked;
  testing::AssertionResult passed = t.peer(passed_to).expect_next("MSG_CC_CONFIGURATION");
  if (!passed) return passed;
  menu.command("send MSG_MC_FULL_CONFIGURATION_SENT class=5 ev=7");
  return menu.check("expect MSG_MC_FULL_CONFIGURATION_SET class=5 hex@15=0700");
}

// vl_ctrl deactivates; once ip_ctrl passed it down the lower layer reports it down, and vl_ctrl
// learns it.
inline testing::AssertionResult deactivate(testsupport::Topology &t, int vl) {
  const std::string at = " vl=" + std::to_string(vl);
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986" + at);
  testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=9 sender=ip_ctrl" + at, nullptr, 30000);
  if (!down) return down;
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=10 svc=1 len=1986" + at);
  return t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 sender=ip_ctrl" + at);
}

}  // namespace ipchain
