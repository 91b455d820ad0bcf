// A PPTP line end to end: the real appcore with pptp_ctrl, ip_ctrl, dns_ctrl and trace_ctrl; kpeer
// plays vl_ctrl above and ppp_ctrl below ip_ctrl (the lower layer that reports eth0 up). The line
// has a static address and the route gateway 198.51.100.1, where Debian's PPTP server listens in
// the namespace "isp"; the pptp stand-in opens the control connection to it and plays the PPP
// session, whose ip-up script reports back through msg2appl.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "networking/ip/ip_chain_steps.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

testsupport::Spec pptp_spec() {
  testsupport::Spec s = ipchain::chain_spec();
  s.net.namespaces = {"isp"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp", .peer_addrs = {"198.51.100.1/24"}}};
  return s;
}

class PptpLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    if (access("/usr/sbin/pptpd", X_OK) != 0) GTEST_SKIP() << "pptpd (Debian pptpd) is not installed";
    // The server in a PID namespace of its own, so that its per-connection children go with it.
    std::ofstream(t.path("pptpd.conf")) << "localip 10.0.0.1\nremoteip 10.0.0.2-9\n";
    t.start("pptpd", {"unshare", "--pid", "--fork", "--kill-child", "/usr/sbin/pptpd", "--fg", "-c",
                      t.path("pptpd.conf"), "-l", "198.51.100.1", "-p", t.path("pptpd.pid"), "-e", "/bin/false"},
            "isp");
    ASSERT_TRUE(t.wait_until([&] {
      return t.run({"cat", "/proc/net/tcp"}, "isp").out.find(":06BB 00000000:0000 0A") != std::string::npos;
    })) << "pptpd does not listen";
    // VL 7: PPTP, static 198.51.100.2/24, route gateway 198.51.100.1.
    ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(7, 6, "u8@0=2"),
                                       ipchain::vl_item(7, 9, "u8@0=0 ip@1=198.51.100.2 ip@5=255.255.255.0"),
                                       ipchain::vl_item(7, 3, "ip@0=198.51.100.1")}));
    std::ofstream(t.path("etc/ppp/scenario.7")) << "log sent [LCP ConfReq id=0x1 <mru 1400>]\n"
                                                   "up 10.0.0.2 10.0.0.1 198.51.100.53 198.51.100.54\nwait\n";
  }

  // vl_ctrl's activation reaches the lower layer through pptp_ctrl and ip_ctrl; it reports eth0.
  testing::AssertionResult activate_below() {
    t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986 vl=7");
    testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=7 svc=1 sender=ip_ctrl vl=7");
    if (!down) return down;
    t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=8 svc=1 vl=7 hex@16=" + ipchain::line_record("eth0"));
    return testing::AssertionSuccess();
  }
  testing::AssertionResult line_up() {
    return t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=7 sender=pptp_ctrl str@1768=ppp7", nullptr, 30000);
  }
  testing::AssertionResult menu(const std::function<bool(const Frame &)> &pred) {
    return t.menu().take(pred, nullptr, 30000);
  }
  std::string pptp_log() { return ipchain::read_file(t.path("home/vl_id__07/xmd35log.txt")); }

  Topology t{pptp_spec()};
};

TEST_F(PptpLine, TunnelToTheRouteGatewayAndARestartOnTheKeptLine) {
  ASSERT_TRUE(activate_below());
  // The tunnel server, as held, to the menu; pptp's command line; the server answered.
  ASSERT_TRUE(menu([](const Frame &f) {
    return f.name == "MSG_MC_COMMON_PPP" && f.inst == 7 && f.b(0) == 5 && f.b(1) == 0x01 && f.b(2) == 0x64 &&
           f.b(3) == 0x33 && f.b(4) == 0xC6;
  }));
  ASSERT_TRUE(line_up());
  const std::string options = t.path("home/vl_id__07/ppp_options");
  const auto cmds = t.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "pptp 198.51.100.1 --procid 6 --vlid 7 file " + options), cmds.end())
      << testing::PrintToString(cmds);
  EXPECT_NE(pptp_log().find("pptp: control connection to 198.51.100.1 established"), std::string::npos);

  // Restart: event 10 {1} up, nothing below ip_ctrl's line.
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986 vl=7 u8@18=1");
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 vl=7 sender=pptp_ctrl u8@16=1", nullptr, 30000));
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986 vl=7");
  ASSERT_TRUE(menu([](const Frame &f) { return f.name == "MSG_MC_COMMON_IP" && f.inst == 7 && f.b(0) == 5 && f.b(1) == 0; }));
  ASSERT_TRUE(menu([](const Frame &f) { return f.name == "MSG_MC_COMMON_IP" && f.inst == 7 && f.b(0) == 6 && f.b(1) == 0; }));
  ASSERT_TRUE(line_up());
  const auto again = t.commands();
  EXPECT_EQ(std::count(again.begin(), again.end(), "pptp 198.51.100.1 --procid 6 --vlid 7 file " + options), 2);
  EXPECT_FALSE(t.peer("ppp_ctrl").expect("MSG_CC_COMMON vl=7", nullptr, 500)) << "ip_ctrl's line was left alone";

  // The deactivation takes pptp down, then ip_ctrl's line; pptp_ctrl reports the line down.
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986 vl=7");
  ASSERT_TRUE(t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=9 sender=ip_ctrl vl=7", nullptr, 30000));
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=10 svc=1 len=1986 vl=7");
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 sender=pptp_ctrl vl=7"));
  EXPECT_NE(ipchain::read_file(t.path("home/vl_id__07/xmd35loglast.txt")).find("Terminating on signal 15"),
            std::string::npos);
}

}  // namespace
