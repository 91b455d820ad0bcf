// The topology of vl_ctrl's end-to-end tests with lines: the real appcore, kpeer playing sv_ctrl,
// pptp_ctrl and ip_ctrl (each passing the configuration on), menusim as the menu, a namespace "isp"
// for the far ends of the lines' veth pairs, and the routing tables' names of the sandbox root bound
// over /etc/iproute2 for the ip program of the test's mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "support/topology.h"

namespace vltest {

inline testsupport::Spec line_topology(std::vector<testsupport::Veth> lines) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"sv_ctrl", "pptp_ctrl", "ip_ctrl"};
  s.kpeer_options = {{"sv_ctrl", {"--pass-config", "vl_ctrl"}},
                     {"pptp_ctrl", {"--pass-config", "ip_ctrl"}},
                     {"ip_ctrl", {"--pass-config", "ppp_ctrl"}}};
  s.menu = testsupport::kHandshake;
  s.net.namespaces = {"isp"};
  s.net.veths = std::move(lines);
  s.prepare = [](testsupport::Topology &t) {
    if (mount(t.path("etc/iproute2").c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind the routing table names over /etc/iproute2";
    }
  };
  return s;
}

// A line: the veth NAME (address ADDR) in the test's namespace, its far end "p" NAME[1..] in "isp".
inline testsupport::Veth line(const std::string &name, const std::string &addr, const std::string &far_addr) {
  return {.name = name, .ns = "", .peer = "p" + name.substr(1), .peer_ns = "isp", .addrs = {addr},
          .peer_addrs = {far_addr}};
}

// The menu's configuration list with the items, acknowledged and passed down the line chain, then
// the end of the full configuration (from which on every holder derives its access mode and the
// records of the internal lines), then a list of the items that change internal lines.
inline testing::AssertionResult configure(testsupport::Topology &t, const std::vector<std::string> &items,
                                          const std::vector<std::string> &later = {}) {
  testsupport::Menu &menu = t.menu();
  int seq = 7;
  for (const std::vector<std::string> *list : {&items, &later}) {
    if (list->empty()) continue;
    menu.command("list seq=" + std::to_string(seq++));
    for (const std::string &i : *list) menu.command("item " + i);
    menu.command("send-list");
    testing::AssertionResult acked = menu.check("expect-list-ack");
    if (!acked) return acked;
    testing::AssertionResult passed = t.peer("pptp_ctrl").expect_next("MSG_CC_CONFIGURATION");
    if (!passed) return passed;
    if (list != &items) continue;
    menu.command("send MSG_MC_FULL_CONFIGURATION_SENT class=5 ev=7");
    testing::AssertionResult full = menu.check("expect MSG_MC_FULL_CONFIGURATION_SET class=5 hex@15=0700");
    if (!full) return full;
  }
  return testing::AssertionSuccess();
}

// Access profile 3 selected: ACCESS (3 Ethernet, 0 ADSL) in router mode.
inline std::vector<std::string> router_access(int access) {
  return {"ACCESS_SELECTED_PROFILE_ID u8@0=3", "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=" + std::to_string(access),
          "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2"};
}

// sv_ctrl's service SVC asks for the VL, ip_ctrl confirms it with the line record (hex); true once
// the menu has the VL active. Its modules run dozens of programs one after another before that,
// which takes a while on a loaded machine.
inline bool bring_up(testsupport::Topology &t, int svc, int vl, const std::string &record,
                     const std::vector<std::string> &before_confirmation = {}) {
  const std::string at = " svc=" + std::to_string(svc) + " vl=" + std::to_string(vl);
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7" + at + " len=1986");
  if (!t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7" + at)) return false;
  for (const std::string &m : before_confirmation) t.send("ip_ctrl", "vl_ctrl", m);
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8" + at + " hex@16=" + record);
  return t.menu().take([vl](const testsupport::Frame &f) {
    return f.name == "MSG_MC_IND" && f.inst == static_cast<unsigned>(vl) && f.b(0) == 2;
  }, nullptr, 6 * testsupport::kWaitMs);
}

// Service SVC lets the VL go, ip_ctrl confirms the deactivation; true once sv_ctrl has it stopped.
inline testing::AssertionResult bring_down(testsupport::Topology &t, int svc, int vl) {
  const std::string at = " svc=" + std::to_string(svc) + " vl=" + std::to_string(vl);
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=9" + at + " len=1986 u8@16=1");
  testing::AssertionResult down =
      t.peer("ip_ctrl").expect_next("MSG_CC_COMMON ev=9 vl=" + std::to_string(vl), nullptr, 3 * testsupport::kWaitMs);
  if (!down) return down;
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=10" + at + " len=2");
  return t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=10" + at, nullptr, 3 * testsupport::kWaitMs);
}

}  // namespace vltest
