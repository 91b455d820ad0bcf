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

// The line asks the menu for its account before it dials: main_ctrl routes the menu's answer to
// pptp_ctrl, the process that asked, and only then does pptp start.
TEST_F(PptpLine, AccountAnswerReachesPptpCtrl) {
  ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(7, 0, "u8@0=1")}));
  ASSERT_TRUE(activate_below());
  ASSERT_TRUE(t.menu().check("expect MSG_MC_IND class=1 inst=7 ev=8", 30000));
  EXPECT_TRUE(t.peer("vl_ctrl").quiet("MSG_CC_COMMON ev=8 vl=7", 500));
  const auto before = t.commands();
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const std::string &c) { return c.rfind("pptp ", 0) == 0; }),
            0)
      << "no dial before the answer";
  t.menu().command("send MSG_MC_CONF class=1 inst=7 ev=1");
  ASSERT_TRUE(line_up());
  const auto after = t.commands();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string &c) { return c.rfind("pptp ", 0) == 0; }),
            1);
}

}  // namespace

namespace {

// The system's four pppd scripts run exactly as Debian's pppd 2.4.9 runs them (man pppd, SCRIPTS):
// by their path, with the arguments interface, tty, speed, the local and remote address and the
// options file's ipparam, standard input, output and error on /dev/null, and an environment that
// holds pppd's link variables and nothing else (no PATH, nothing of the application). kpeer plays
// ppp_ctrl and pptp_ctrl; the message of each script reaches the process its ipparam names.
class PppScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  void run(const std::string &script, const std::vector<std::string> &args, const std::vector<std::string> &vars) {
    std::vector<std::string> argv = {"sh", "-c", "exec env -i \"$@\" </dev/null >/dev/null 2>&1", "pppd",
                                     "PPPLOGNAME=root", "ORIG_UID=0", "DEVICE=eth0", "IFNAME=" + args[0],
                                     "SPEED=0"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(t.path("etc/ppp/" + script));
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(t.run(argv).status, 0) << script;
  }

  Topology t{{.kpeers = {"ppp_ctrl", "pptp_ctrl"}}};
};

TEST_F(PppScripts, EachScriptReportsToTheProcessItsIpparamNames) {
  const std::vector<std::string> v4 = {"IPLOCAL=203.0.113.10", "IPREMOTE=203.0.113.1"};
  std::vector<std::string> up_vars = v4;
  up_vars.insert(up_vars.end(), {"DNS1=198.51.100.53", "DNS2=198.51.100.54"});
  run("ip-up", {"ppp3", "eth0", "0", "203.0.113.10", "203.0.113.1", "8-3"}, up_vars);
  ASSERT_TRUE(t.peer("ppp_ctrl").expect("MSG_2_APPL str@16=PPP-pppd-ip-up str@41=3 str@66= str@91=ppp3 "
                                        "str@116=203.0.113.10 str@141=203.0.113.1 str@166=198.51.100.53 "
                                        "str@191=198.51.100.54"));
  std::vector<std::string> down_vars = v4;
  down_vars.insert(down_vars.end(), {"CONNECT_TIME=12", "BYTES_SENT=3456", "BYTES_RCVD=7890"});
  run("ip-down", {"ppp7", "/dev/pts/3", "0", "10.0.0.2", "10.0.0.1", "6-7"}, down_vars);
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_2_APPL str@16=PPTP-pppd-ip-down str@41=7 str@91=12 str@116=3456 "
                                         "str@141=7890"));
  run("ipv6-up", {"ppp3", "eth0", "0", "fe80::3", "fe80::1", "8-3"}, {});
  ASSERT_TRUE(t.peer("ppp_ctrl").expect("MSG_2_APPL str@16=PPP-pppd-ipv6-up str@41=3 str@91=ppp3 str@116=fe80::3 "
                                        "str@141=fe80::1"));
  run("ipv6-down", {"ppp7", "/dev/pts/3", "0", "fe80::7", "fe80::1", "6-7"}, {});
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_2_APPL str@16=PPTP-pppd-ipv6-down str@41=7 str@91=ppp7 "
                                         "str@116=fe80::7 str@141=fe80::1"));

  // Without an ipparam of ours (none, another process, a line that is no number) nothing is sent;
  // a value that fails its check goes empty.
  run("ip-up", {"ppp3", "eth0", "0", "203.0.113.10", "203.0.113.1", ""}, v4);
  run("ip-up", {"ppp3", "eth0", "0", "203.0.113.10", "203.0.113.1", "7-3"}, v4);
  run("ip-up", {"ppp3", "eth0", "0", "203.0.113.10", "203.0.113.1", "8-3;reboot"}, v4);
  run("ipv6-up", {"ppp3;x", "eth0", "0", "fe80::3", "$(id)", "8-3"}, {});
  ASSERT_TRUE(t.peer("ppp_ctrl").expect("MSG_2_APPL str@16=PPP-pppd-ipv6-up str@41=3 str@91= str@116=fe80::3 "
                                        "str@141="));
  EXPECT_TRUE(t.peer("ppp_ctrl").quiet(testsupport::kAny, 500));
  EXPECT_TRUE(t.peer("pptp_ctrl").quiet(testsupport::kAny, 100));
}

}  // namespace
