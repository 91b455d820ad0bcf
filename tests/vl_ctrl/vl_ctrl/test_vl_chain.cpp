// vl_ctrl in the real appcore between kpeers playing sv_ctrl, pptp_ctrl and ip_ctrl (each a link of
// the configuration chain that passes the configuration on) and menusim as the menu: a VL brought up
// through the line chain and stopped again, every message in its order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

// A line record as the IP layer confirms it: address, netmask, gateway, the interface name, and
// byte 1978 set (vl_ctrl clears it: the TR-069 work of this activation is not done).
std::string line_record() {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 0, 1, 10, 0, 0, 255, 255, 1, 0, 1, 10};
  std::copy(std::begin(head), std::end(head), u.begin());
  const std::string ifname = "eth0.20";
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  u[1978] = 1;
  return testsupport::hex(u);
}

bool ind(const Frame &f, int code) { return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == 1 && f.inst == 20 && f.b(0) == code; }

TEST(VlChain, Vl20IsActivatedThroughTheLineChainAndStopped) {
  Topology t({.rows = testsupport::kAllRows,
              .kpeers = {"sv_ctrl", "pptp_ctrl", "ip_ctrl"},
              .kpeer_options = {{"sv_ctrl", {"--pass-config", "vl_ctrl"}},
                                {"pptp_ctrl", {"--pass-config", "ip_ctrl"}},
                                {"ip_ctrl", {"--pass-config", "ppp_ctrl"}}},
              .menu = testsupport::kHandshake});
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  // The configuration passes vl_ctrl on its way down the chain and is acknowledged at its end.
  menu.command("list seq=7");
  menu.command("item ACCESS_SELECTED_PROFILE_ID u8@0=3");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_CC_CONFIGURATION"));

  testsupport::Peer &sv = t.peer("sv_ctrl");
  testsupport::Peer &pptp = t.peer("pptp_ctrl");
  testsupport::Peer &ip = t.peer("ip_ctrl");
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=10 vl=20 len=1986");
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 0); }));
  ASSERT_TRUE(pptp.expect("MSG_CC_COMMON ev=7 svc=10 vl=20 sender=vl_ctrl u8@16=0"));
  const std::string record = line_record();
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=13 svc=10 vl=20 len=4 u8@16=3");
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON_INFO ev=0 vl=20 len=11 hex@16=03000003E803000003E8");
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=10 vl=20 hex@16=" + record);
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 2); }));
  std::string sent = record;
  sent.replace(2 * 1978, 2, "00");
  ASSERT_TRUE(sv.expect_in_order({"MSG_CC_COMMON_INFO ev=8 svc=10 vl=20 class=1",
                                  "MSG_CC_COMMON ev=13 svc=10 vl=20 hex@16=030201",
                                  "MSG_CC_COMMON ev=8 svc=10 vl=20 len=1986 hex@16=" + sent,
                                  "MSG_CC_COMMON_INFO ev=0 svc=10 vl=20 class=1 hex@16=03000003E803000003E8"}));
  EXPECT_TRUE(sv.quiet(testsupport::Match("MSG_CC_COMMON"), 200));
  EXPECT_TRUE(sv.quiet(testsupport::Match("MSG_CC_COMMON_INFO"), 0));

  // Stopped by its service: the deactivation goes to ip_ctrl, which confirmed the line.
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=9 svc=10 vl=20 len=1986 u8@16=1");
  ASSERT_TRUE(ip.expect("MSG_CC_COMMON ev=9 svc=10 vl=20 sender=vl_ctrl"));
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 4); }));
  EXPECT_TRUE(pptp.quiet(testsupport::Match("MSG_CC_COMMON"), 200));
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=10 svc=10 vl=20 len=2");
  Frame stopped;
  ASSERT_TRUE(menu.take([](const Frame &f) { return ind(f, 5); }, &stopped));
  EXPECT_EQ(stopped.b(2), 1) << "stop reason: the service's stop";
  EXPECT_EQ(stopped.b(3), 6) << "failure cause";
  ASSERT_TRUE(sv.expect("MSG_CC_COMMON ev=10 svc=10 vl=20 sender=vl_ctrl"));
}

}  // namespace
