// The DHCPv6 exchange end to end: ip_ctrl's IPv6 module in the real appcore (with the real
// netlink_ctrl, ipv6e_ctrl, radvdump and dns_ctrl) runs Debian's dibbler-client, whose results come
// back through the system's own call-back script; the ISP is the real radvd (managed flag set, no
// autonomous prefix) and the real dibbler-server in the namespace "isp". kpeer plays vl_ctrl above
// and ppp_ctrl below.
#include <arpa/inet.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/ip_chain_steps.h"
#include "support/topology.h"

namespace {

using testsupport::Msg;
using testsupport::Topology;

using ipchain::read_file;

// The server reads its configuration from /etc/dibbler and keeps its state in /var/lib/dibbler
// whatever its working folder: it runs in a
// mount namespace of its own with the test's folder bound there, so the host's files stay untouched.
testsupport::Spec dhcpv6_spec() {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "ppp_ctrl", "if_ctrl"};
  s.kpeer_options = {{"vl_ctrl", {"--pass-config", "pptp_ctrl"}},
                     {"ppp_ctrl", {"--pass-config", "bridge"}},
                     {"if_ctrl", {"--pass-config", "pl_ctrl"}}};
  s.menu = testsupport::kHandshake;
  s.env = {"APPCORE_TIME_SCALE=5"};
  s.net.namespaces = {"isp"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp"}};
  // The server opens no socket on a link-local address that is still tentative: the ISP side takes
  // its addresses without duplicate detection.
  s.net.commands = {{"isp", {"ip", "-6", "addr", "flush", "dev", "isp0", "scope", "link"}},
                    {"isp", {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "isp0", "nodad"}},
                    {"isp", {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "isp0", "nodad"}}};
  s.prepare = [](Topology &t) {
    std::ofstream(t.path("radvd.conf")) << "interface isp0 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  AdvManagedFlag on;\n"
                                           "  AdvDefaultLifetime 0;\n"
                                           "  MinRtrAdvInterval 3;\n"
                                           "  MaxRtrAdvInterval 4;\n"
                                           "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous off; };\n"
                                           "};\n";
    const std::string work = t.path("isp-dibbler");
    (void)mkdir(work.c_str(), 0700);
    (void)mkdir((work + "/state").c_str(), 0700);
    std::ofstream(work + "/server.conf") << "log-level 8\n"
                                            "inactive-mode\n"
                                            "iface \"isp0\" {\n"
                                            " class { pool 2001:db8:1::100-2001:db8:1::1ff }\n"
                                            " option dns-server 2001:db8:1::54\n"
                                            "}\n";
  };
  s.net.daemons = {
      {.name = "isp-radvd",
       .ns = "isp",
       .argv = {"/usr/sbin/radvd", "-n", "-C", "{root}/radvd.conf", "-p", "{root}/radvd.pid", "-m", "stderr"},
       .ready = ""},
      {.name = "isp-dhcpv6",
       .ns = "isp",
       .argv = {"/usr/sbin/dibbler-server", "run", "-w", "{root}/isp-dibbler"},
       .ready = "Accepting connections",
       .binds = {{"{root}/isp-dibbler", "/etc/dibbler"}, {"{root}/isp-dibbler/state", "/var/lib/dibbler"}}},
  };
  return s;
}

// The line record of the lower layer's event 8: the MAC and both interface names.
std::string line_record(const std::string &ifname, uint8_t mac_last) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, mac_last};
  std::copy(mac, mac + 6, u.begin());
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1772);
  return testsupport::hex(u);
}

class IpDhcpv6 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  testing::AssertionResult activate(int vl, const std::string &ifname) {
    const std::string at = " vl=" + std::to_string(vl);
    t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986" + at);
    testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=7 svc=1 sender=ip_ctrl" + at);
    if (!down) return down;
    t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=13 len=1986 u8@16=3" + at);
    t.send("ppp_ctrl", "ip_ctrl",
           "MSG_CC_COMMON ev=8 svc=1" + at + " hex@16=" + line_record(ifname, static_cast<uint8_t>(vl)));
    return testing::AssertionSuccess();
  }

  Topology t{dhcpv6_spec()};
};

// VL 3, IPv6 only, managed flag: the client runs under its supervisor with the file of the line, the
// leased address from the server's pool is on eth0 and in the line's event 8, and the server's name
// server reaches the resolver file.
TEST_F(IpDhcpv6, LeasedAddressAndNameServerReachTheLine) {
  ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(3, 18, "u8@0=1")}));
  ASSERT_TRUE(activate(3, "eth0"));

  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl", &up, 60000))
      << read_file(t.path("isp-dhcpv6.log"));
  // The four global address records of the line (VL_IP_INFO_TYPE offset 269, message byte 285).
  std::string leased, seen;
  for (int k = 0; k < 4; ++k) {
    uint8_t a[16];
    for (int b = 0; b < 16; ++b) a[b] = up.at(285 + 33 * k + b);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, a, text, sizeof text);
    const std::string s = text;
    seen += s + " ";
    if (leased.empty() && s.rfind("2001:db8:1::1", 0) == 0 && s.size() == 15) leased = s;
  }
  ASSERT_FALSE(leased.empty()) << "no address of the pool in event 8: " << seen;
  EXPECT_NE(read_file(t.path("home/vl_id__03/dhcpv6c.conf"))
                .find("rapid-commit 1\ninactive-mode\nlog-level 8\niface \"eth0\" {\n ia\n option 16 hex 0x00000000\n"
                      " option dns-server\n}\n"),
            std::string::npos);
  const auto cmds = t.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "dibbler-client run " + t.path("home/vl_id__03/dhcpv6c.conf")),
            cmds.end());
  EXPECT_NE(t.run({"ip", "-6", "addr", "show", "dev", "eth0"}).out.find("inet6 " + leased + "/"),
            std::string::npos);
  EXPECT_TRUE(t.wait_until([&] {
    return read_file(t.path("etc/resolv.conf")).find("nameserver 2001:0db8:0001:0000:0000:0000:0000:0054\n") !=
           std::string::npos;
  })) << read_file(t.path("etc/resolv.conf"));

  ASSERT_TRUE(ipchain::deactivate(t, 3));
}

}  // namespace
