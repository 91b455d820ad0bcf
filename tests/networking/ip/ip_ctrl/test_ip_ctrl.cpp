// ip_ctrl in the real appcore with the real dns_ctrl and pptp_ctrl, kpeer playing vl_ctrl above and
// ppp_ctrl below (the lower layer that reports the interface up). The DHCP client is the real
// BusyBox udhcpc behind the device-option stand-in, calling back through the system's own
// udhcpc.script and msg2appl; the ISP's DHCP server is the real dnsmasq in the namespace "isp", the
// line's own DHCP server the real udhcpd with a BusyBox client in the namespace "lan".
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/ip_chain_steps.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

using ipchain::read_file;

// eth0: the ISP line with dnsmasq (router 198.51.100.1, name server .53, lease 3600); eth1: a line
// nobody answers on; eth2: a LAN line whose far end lan0 takes an address from the line's udhcpd.
testsupport::Spec ip_spec() {
  testsupport::Spec s = ipchain::chain_spec();
  s.net.namespaces = {"isp", "lan"};
  s.net.veths = {
      {.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp", .peer_addrs = {"198.51.100.1/24"}},
      {.name = "eth1", .ns = "", .peer = "isp1", .peer_ns = "isp", .peer_addrs = {"203.0.113.1/24"}},
      {.name = "eth2", .ns = "", .peer = "lan0", .peer_ns = "lan"},
  };
  s.net.daemons = {{.name = "isp-dhcp",
                    .ns = "isp",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--port=0",
                             "--user=root", "--bind-interfaces", "--interface=isp0", "--log-facility=-",
                             "--log-dhcp", "--no-ping", "--dhcp-leasefile={root}/isp.leases",
                             "--dhcp-range=198.51.100.100,198.51.100.150,255.255.255.0,3600",
                             "--dhcp-option=3,198.51.100.1", "--dhcp-option=6,198.51.100.53"},
                    .ready = "DHCP, IP range"}};
  return s;
}

class IpCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  testing::AssertionResult configure(const std::vector<std::string> &items) { return ipchain::configure(t, items); }

  static std::string vl_item(int vl, int block, const std::string &fields) {
    return ipchain::vl_item(vl, block, fields);
  }

  // vl_ctrl activates the VL through pptp_ctrl; ip_ctrl passes it down; the lower layer reports
  // the interface up.
  testing::AssertionResult activate(int vl, const std::string &ifname) {
    const std::string at = " vl=" + std::to_string(vl);
    t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986" + at);
    testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=7 svc=1 sender=ip_ctrl" + at);
    if (!down) return down;
    t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=8 svc=1" + at + " hex@16=" + ipchain::line_record(ifname));
    return testing::AssertionSuccess();
  }

  testing::AssertionResult deactivate(int vl) { return ipchain::deactivate(t, vl); }

  testing::AssertionResult menu_ip(int vl, int event, int byte) {
    return t.menu().take([=](const Frame &f) {
      return f.name == "MSG_MC_COMMON_IP" && f.inst == static_cast<unsigned>(vl) && f.b(0) == event &&
             f.b(1) == byte;
    }, nullptr, 30000);
  }

  std::string ipv4_of(const std::string &ifname) { return t.run({"ip", "-4", "-o", "addr", "show", ifname}).out; }

  // The pid of a process of the application whose command line holds the word, 0 when none runs.
  pid_t running(const std::string &word) {
    for (const auto &p : t.processes()) {
      std::string cmdline = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if ((" " + cmdline).find(" " + word + " ") != std::string::npos) return p.pid;
    }
    return 0;
  }

  Topology t{ip_spec()};
};

TEST_F(IpCtrl, DhcpLeaseBringsTheLineUpAndIsReleasedAtTheDeactivation) {
  // Option V a text (the vendor class), W five bytes (the client identifier), X an empty text, no
  // option Y.
  // The device's DHCP host name is its device-information text.
  ASSERT_TRUE(configure({vl_item(3, 9, "u8@0=1"), vl_item(3, 11, "u16@0=30"), vl_item(3, 12, "u8@0=0 str@1=zelvo*1"),
                         vl_item(3, 13, "u8@0=1 u8@41=5 hex@42=0102030405"), vl_item(3, 14, "u8@0=0"),
                         vl_item(3, 8, "u8@0=255"), "USER_DEVICE_INFO_CONFIG_ID str@0=tester-7"}));
  ASSERT_TRUE(activate(3, "eth0"));

  // The resolver files are rewritten before the line is reported up.
  Msg info;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=13 vl=3 svc=1 sender=ip_ctrl hex@16=150201", &info, 30000));
  EXPECT_NE(read_file(t.path("etc/resolv.conf")).find("nameserver 198.51.100.53\n"), std::string::npos);
  std::vector<Msg> up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect_in_order({"MSG_CC_COMMON_INFO ev=8 vl=3 u8@16=0", "MSG_CC_COMMON ev=8 vl=3",
                                                 "MSG_CC_COMMON_INFO ev=0 vl=3"},
                                                &up));
  const Msg &line = up[1];
  EXPECT_EQ(line.at(25), 198);
  EXPECT_EQ(line.at(24), 51);
  EXPECT_EQ(line.at(23), 100);
  EXPECT_GE(line.at(22), 100);
  EXPECT_LE(line.at(22), 150);
  const std::vector<uint8_t> router = {1, 100, 51, 198};  // first octet last
  EXPECT_EQ(std::vector<uint8_t>(line.bytes.begin() + 30, line.bytes.begin() + 34), router);
  EXPECT_EQ(std::vector<uint8_t>(line.bytes.begin() + 159, line.bytes.begin() + 163), router);
  // The client's arguments, each record in the shell encoding; the server saw the vendor class.
  const auto cmds = t.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "udhcpc -h tester-7 -f -s " + t.path("etc/udhcpc.script") +
                          " -i eth0 -x 3 -V zelvo**1 -W #050102030405 -X \"\" -Y 255 -Z unknown \"\" \"-C default\""),
            cmds.end());
  EXPECT_NE(read_file(t.path("isp-dhcp.log")).find("vendor class: zelvo*1"), std::string::npos);
  EXPECT_NE(read_file(t.path("isp-dhcp.log")).find("client provides name: tester-7"), std::string::npos);
  const std::string addr = "198.51.100." + std::to_string(line.at(22));
  EXPECT_NE(ipv4_of("eth0").find("inet " + addr + "/24"), std::string::npos) << ipv4_of("eth0");

  // The menu has the lease (3600 s little-endian at message bytes 31..34) and the IP version.
  Frame lease;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_COMMON_DHCP" && f.b(0) == 0; }, &lease));
  EXPECT_EQ(lease.inst, 3u);
  EXPECT_EQ(std::vector<uint8_t>(lease.body.begin() + 16, lease.body.begin() + 20),
            (std::vector<uint8_t>{0x10, 0x0E, 0x00, 0x00}));
  EXPECT_TRUE(menu_ip(3, 0, 0));

  // Deactivation: the client releases its lease and ends, the address goes, the lower layer is
  // asked down and the line reported down.
  ASSERT_TRUE(deactivate(3));
  EXPECT_TRUE(t.wait_until([&] { return read_file(t.path("isp-dhcp.log")).find("DHCPRELEASE(isp0)") != std::string::npos; }))
      << read_file(t.path("isp-dhcp.log"));
  ASSERT_TRUE(t.menu().take([](const Frame &f) {
    return f.name == "MSG_MC_COMMON_DHCP" && f.b(0) == 1 && f.b(1) == 1 && f.b(2) == 0;
  }));
  EXPECT_EQ(ipv4_of("eth0").find("inet "), std::string::npos) << ipv4_of("eth0");
  EXPECT_TRUE(t.wait_until([&] { return running("udhcpc") == 0; }));
}

TEST_F(IpCtrl, DhcpTimeoutFailsTheLine) {
  ASSERT_TRUE(configure({vl_item(4, 9, "u8@0=1"), vl_item(4, 11, "u16@0=5")}));
  ASSERT_TRUE(activate(4, "eth1"));
  ASSERT_TRUE(menu_ip(4, 5, 3));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=4 sender=ip_ctrl hex@16=000000040000"));
  ASSERT_TRUE(deactivate(4));
}

TEST_F(IpCtrl, StaticLineWithoutAddressFailsAndPppLinesPassToPppCtrl) {
  ASSERT_TRUE(configure({vl_item(5, 9, "u8@0=0"), vl_item(6, 6, "u8@0=1")}));
  ASSERT_TRUE(activate(5, "eth1"));
  ASSERT_TRUE(menu_ip(5, 5, 6));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=5 sender=ip_ctrl hex@16=000000040100"));
  const auto cmds = t.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string &c) { return c.rfind("ifconfig", 0) == 0; }),
            0);
  ASSERT_TRUE(deactivate(5));

  // if_ctrl's IPTV-line check: no IPTV line in the IP profile.
  t.send("if_ctrl", "ip_ctrl", "MSG_CC_IPTV_VL_CHECK ev=0 vl=5");
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IPTV_VL_CHECK ev=2"));

  // A PPP line's request reaches ppp_ctrl as vl_ctrl sent it.
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=2 vl=6 len=1986");
  ASSERT_TRUE(t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=7 svc=2 vl=6 sender=vl_ctrl len=1986"));
}

TEST_F(IpCtrl, BadScriptInputIsDroppedAndTheNextLeaseWorks) {
  ASSERT_TRUE(configure({vl_item(7, 9, "u8@0=1"), vl_item(7, 11, "u16@0=120")}));
  ASSERT_TRUE(activate(7, "eth1"));
  // The real client reports "deconfig" when it starts; the leases below must come after it, as
  // they would from the client itself.
  ASSERT_TRUE(t.wait_until([&] {
    return running("udhcpc") != 0 &&
           testsupport::read_file(t.path("var/log/udhcpc.log")).find("deconfig 7\n") != std::string::npos;
  }));
  auto bound = [&](const std::string &vl, const std::string &addr, const std::string &lease) {
    return t.run({t.path("bin/msg2appl"), "-p", "ip_ctrl", "-e", "IP-dhcp-bound", vl, "", "", addr, "255.255.255.0",
                  "203.0.113.1", lease, "203.0.113.53", ""})
        .status;
  };
  EXPECT_EQ(bound("77", "203.0.113.7", "600"), 0);
  ASSERT_TRUE(t.wait_log("MSG_2_APPL without a VL id of 0..50 in field 1 dropped"));
  EXPECT_EQ(bound("7", "203.0.113.7", "99999999999"), 0);
  ASSERT_TRUE(t.wait_log("lease with a bad lease time <99999999999> dropped"));
  EXPECT_EQ(bound("7", "1.2.3", "600"), 0);
  ASSERT_TRUE(t.wait_log("lease with a bad address <1.2.3> dropped"));
  // The access id the lower layer reports goes up with the line; nothing else changes.
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=13 vl=7 len=1986 u8@16=3");
  EXPECT_EQ(bound("7", "203.0.113.7", "600"), 0);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=13 vl=7 sender=ip_ctrl hex@16=030201", nullptr, 30000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=7 sender=ip_ctrl hex@22=077100CB"));
  EXPECT_NE(ipv4_of("eth1").find("inet 203.0.113.7/24"), std::string::npos) << ipv4_of("eth1");
  ASSERT_TRUE(deactivate(7));
}

TEST_F(IpCtrl, FallBackAddressServesTheLanAndTheServersEndFailsTheLine) {
  // VL 23, the management line: DHCP client with fall-back to 192.0.2.1/24 (the management
  // profile in use), the pool .100-.110 and lease 600 s of its own record.
  ASSERT_TRUE(configure({"MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=2 u8@0=3 ip@1=192.0.2.1 ip@5=255.255.255.0",
                         vl_item(23, 10, "ip@0=192.0.2.100 ip@4=192.0.2.110 u32@58=600"),
                         vl_item(23, 11, "u16@0=3")}));
  ASSERT_TRUE(activate(23, "eth2"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=23 sender=ip_ctrl hex@22=010200C0", nullptr, 30000));
  ASSERT_TRUE(t.menu().take([](const Frame &f) {
    return f.name == "MSG_MC_COMMON_DHCP" && f.inst == 23 && f.b(0) == 1 && f.b(1) == 1 && f.b(2) == 5;
  }));
  EXPECT_NE(ipv4_of("eth2").find("inet 192.0.2.1/24"), std::string::npos) << ipv4_of("eth2");
  EXPECT_EQ(read_file(t.path("home/vl_id__23/udhcpd.conf")),
            "start 192.0.2.100\nend 192.0.2.110\ninterface eth2\nlease_file " + t.path("home/vl_id__23/udhcpd.lease") +
                "\npidfile " + t.path("home/vl_id__23/udhcpd.pid") +
                "\noption dns 192.0.2.1\noption subnet 255.255.255.0\noption router 192.0.2.1\noption lease 600\n");

  // A LAN client leases from the line's server; the name server it gets is the line's address.
  t.write("lan.script", "#!/bin/sh\n[ \"$1\" = bound ] && echo \"LEASE $ip DNS $dns\"\nexit 0\n");
  t.run({"chmod", "755", t.path("lan.script")});
  const auto r = t.run({"busybox", "udhcpc", "-f", "-q", "-n", "-t", "10", "-i", "lan0", "-s", t.path("lan.script")},
                       "lan", 60000);
  EXPECT_NE(r.out.find("DNS 192.0.2.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LEASE 192.0.2.1"), std::string::npos) << r.out;

  // The server dies while the line is up: the menu learns it, the line fails.
  pid_t udhcpd = 0;
  ASSERT_TRUE(t.wait_until([&] { return (udhcpd = running("/usr/sbin/udhcpd")) != 0; }));
  kill(udhcpd, SIGKILL);
  ASSERT_TRUE(t.menu().take([](const Frame &f) {
    return f.name == "MSG_MC_COMMON_DHCP" && f.inst == 23 && f.b(0) == 2 && f.b(1) == 1 && f.b(2) == 1;
  }));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=23 sender=ip_ctrl hex@16=000000040000"));
  ASSERT_TRUE(deactivate(23));
}

TEST_F(IpCtrl, StaticLineWithServerOnEthernetAccessAndItsStop) {
  // Ethernet access without router mode; VL 5 static 192.0.2.1/24 with its gateway, two name
  // servers, the pool .20-.30 with a domain and a lease of 900 s.
  ASSERT_TRUE(configure({"ACCESS_SELECTED_PROFILE_ID u8@0=3", "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                         vl_item(5, 9, "u8@0=2 ip@1=192.0.2.1 ip@5=255.255.255.0 ip@9=192.0.2.254"),
                         vl_item(5, 7, "ip@0=198.51.100.53 ip@4=198.51.100.54"),
                         vl_item(5, 10, "ip@0=192.0.2.20 ip@4=192.0.2.30 str@8=lab.test u32@58=900")}));
  ASSERT_TRUE(activate(5, "eth2"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=5 sender=ip_ctrl hex@22=010200C0", nullptr, 30000));
  EXPECT_EQ(read_file(t.path("home/vl_id__05/udhcpd.conf")),
            "start 192.0.2.20\nend 192.0.2.30\ninterface eth2\nlease_file " + t.path("home/vl_id__05/udhcpd.lease") +
                "\npidfile " + t.path("home/vl_id__05/udhcpd.pid") +
                "\noption dns 198.51.100.53\noption dns 198.51.100.54\noption subnet 255.255.255.0\n"
                "option router 192.0.2.254\noption domain lab.test\noption lease 900\n");
  EXPECT_NE(read_file(t.path("etc/resolv.conf")).find("nameserver 198.51.100.54\n"), std::string::npos);
  ASSERT_TRUE(t.wait_until([&] { return running("/usr/sbin/udhcpd") != 0; }));

  // The deactivation stops the server (its leases written first) and takes the address back.
  ASSERT_TRUE(deactivate(5));
  ASSERT_TRUE(t.menu().take([](const Frame &f) {
    return f.name == "MSG_MC_COMMON_DHCP" && f.inst == 5 && f.b(0) == 2 && f.b(1) == 1 && f.b(2) == 0;
  }));
  EXPECT_TRUE(t.wait_until([&] { return running("/usr/sbin/udhcpd") == 0; }));
  EXPECT_EQ(ipv4_of("eth2").find("inet "), std::string::npos) << ipv4_of("eth2");
}

}  // namespace

namespace {

// VL 7 is the IPTV line of the IP profile and VL 5 a data line behind an ISP box (IPv6 only). Once
// VL 7 has its lease with the box's options 143 and 144 (the DHCP client's script reports them
// through msg2appl), if_ctrl's IPTV check for VL 5 is answered for VL 5 with the box's MAC, and
// VL 5 (line value 0) takes its link-local address from that MAC.
TEST_F(IpCtrl, IspBoxLineTakesTheIptvLinesBoxData) {
  ASSERT_TRUE(configure({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                         "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=5 u8@1=1 u8@80=7 u8@81=1",
                         "ACCESS_SELECTED_PROFILE_ID u8@0=3", vl_item(7, 9, "u8@0=1"), vl_item(7, 11, "u16@0=120"),
                         vl_item(5, 11, "u8@2=1"), vl_item(5, 18, "u8@0=1")}));
  t.send("if_ctrl", "ip_ctrl", "MSG_CC_IPTV_VL_CHECK ev=0 vl=5");
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IPTV_VL_CHECK ev=2 vl=5"));

  ASSERT_TRUE(activate(7, "eth1"));
  // The real client reports "deconfig" when it starts; the leases below must come after it, as
  // they would from the client itself.
  ASSERT_TRUE(t.wait_until([&] {
    return running("udhcpc") != 0 &&
           testsupport::read_file(t.path("var/log/udhcpc.log")).find("deconfig 7\n") != std::string::npos;
  }));
  auto script = [&](const std::vector<std::string> &fields) {
    std::vector<std::string> argv = {t.path("bin/msg2appl"), "-p", "ip_ctrl", "-e"};
    argv.insert(argv.end(), fields.begin(), fields.end());
    return t.run(argv).status;
  };
  EXPECT_EQ(script({"IP-dhcp-option-143", "7", "02:00:5e:10:20:30"}), 0);
  EXPECT_EQ(script({"IP-dhcp-option-144", "7", "00:00:0d:e9:2a:00:00"}), 0);
  EXPECT_EQ(script({"IP-dhcp-bound", "7", "", "", "203.0.113.7", "255.255.255.0", "203.0.113.1", "600",
                    "203.0.113.53", ""}),
            0);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=7 sender=ip_ctrl", nullptr, 30000));

  // The answer names the line that asked.
  t.send("if_ctrl", "ip_ctrl", "MSG_CC_IPTV_VL_CHECK ev=0 vl=5");
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_IPTV_VL_CHECK ev=1 vl=5 hex@16=02005E102030"));

  ASSERT_TRUE(ipchain::activate(t, 5, "eth2", 0));
  ASSERT_TRUE(t.wait_until([&] {
    const auto cmds = t.commands();
    return std::find(cmds.begin(), cmds.end(),
                     "/usr/appl/ip addr add fe80:0000:0000:0000:0000:5eff:fe10:2030/64 dev eth2") != cmds.end();
  }, 30000));
  ASSERT_TRUE(deactivate(5));
  ASSERT_TRUE(deactivate(7));
}

}  // namespace
