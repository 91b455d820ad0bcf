// The steps of the PPP line end-to-end tests: VL 3 a PPP line in the real appcore, with kpeer as
// vl_ctrl above and bridge below (if_ctrl passes the configuration on), its lower interface eth0
// whose peer isp0 is in the namespace "isp".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/ip_chain_steps.h"
#include "support/topology.h"

namespace pppline {

inline testsupport::Spec base_spec() {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "bridge", "if_ctrl"};
  s.kpeer_options = {{"vl_ctrl", {"--pass-config", "pptp_ctrl"}},
                     {"bridge", {"--pass-config", "if_ctrl"}},
                     {"if_ctrl", {"--pass-config", "pl_ctrl"}}};
  s.menu = testsupport::kHandshake;
  s.net.namespaces = {"isp"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp"}};
  return s;
}

// The line record of the lower layer's event 8: its interface eth0.
inline std::string line_record() {
  std::vector<uint8_t> u(1985, 0);
  const std::string ifname = "eth0";
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1772);
  return testsupport::hex(u);
}

// The menu's and the chain's side of VL 3 for a topology of base_spec().
class Steps {
 public:
  explicit Steps(testsupport::Topology &t) : t_(t) {}

  // VL 3 a PPP line of the IP mode, with the further items.
  testing::AssertionResult configure(int mode, std::vector<std::string> items = {}) {
    items.push_back(ipchain::vl_item(3, 6, "u8@0=1"));
    items.push_back(ipchain::vl_item(3, 18, "u8@0=" + std::to_string(mode)));
    return ipchain::configure(t_, items, "bridge");
  }

  // The pppd stand-in's scenario, then vl_ctrl's activation passed down and the lower layer up.
  testing::AssertionResult activate(const std::string &scenario) {
    t_.write("etc/ppp/scenario.3", scenario);
    t_.send("vl_ctrl", "ppp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986 vl=3");
    testing::AssertionResult down = t_.peer("bridge").expect("MSG_CC_COMMON ev=7 sender=ppp_ctrl vl=3");
    if (!down) return down;
    t_.send("bridge", "ppp_ctrl", "MSG_CC_COMMON ev=8 svc=1 vl=3 hex@16=" + line_record());
    return testing::AssertionSuccess();
  }

  // vl_ctrl deactivates: pppd ends, the lower layer is taken down and the line reported down.
  testing::AssertionResult deactivate() {
    t_.send("vl_ctrl", "ppp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986 vl=3");
    testing::AssertionResult down = t_.peer("bridge").expect("MSG_CC_COMMON ev=9 sender=ppp_ctrl vl=3", nullptr, 40000);
    if (!down) return down;
    t_.send("bridge", "ppp_ctrl", "MSG_CC_COMMON ev=10 svc=1 len=1986 vl=3");
    return t_.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 sender=ppp_ctrl vl=3");
  }

  // The menu's IP event of VL 3 whose record starts with these bytes.
  testing::AssertionResult menu_ip(int event, const std::vector<uint8_t> &record) {
    return t_.menu().take([=](const testsupport::Frame &f) {
      return f.name == "MSG_MC_COMMON_IP" && f.inst == 3u && f.b(0) == event &&
             std::equal(record.begin(), record.end(), f.body.begin() + 1);
    }, nullptr, 40000);
  }

 private:
  testsupport::Topology &t_;
};

}  // namespace pppline
