// The DHCPv6 exchange end to end: ip_ctrl's IPv6 module in the real appcore (with the real
// netlink_ctrl, ipv6e_ctrl, radvdump and dns_ctrl) runs Debian's dibbler-client, whose results come
// back through the system's own call-back script; the ISP is the real radvd (managed flag set, no
// autonomous prefix) and the real dibbler-server in the namespace "isp". kpeer plays vl_ctrl above
// and ppp_ctrl below.
#include <arpa/inet.h>


#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/ip_chain_steps.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

using ipchain::bytes6;
using ipchain::hex6;
using ipchain::read_file;
using ipchain::swapped;

// The ISP's router: the real radvd with the managed flag (no autonomous prefix), and the real
// dibbler-server with the given lines of its interface block. The server reads /etc/dibbler and writes
// /var/lib/dibbler whatever its working folder: it runs in a mount namespace of its own with the
// test's folders bound there, so the host's files stay untouched. Neither opens its socket on a
// link-local address that is still tentative: the ISP side takes its addresses without duplicate
// detection. The router's MAC is fixed (its advertisements name it).
constexpr const char *kRouterMac = "02:00:00:15:00:01";

testsupport::Spec dhcpv6_spec(const std::string &server_lines) {
  testsupport::Spec s = ipchain::chain_spec();
  // No time scale: the client keeps its full 15 s for the exchange on a loaded machine.
  s.net.namespaces = {"isp"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp", .peer_mac = kRouterMac}};
  s.net.commands = {// The kernel takes a local port range below 1024 (MAP-E's ports 1 to 255) only so.
                    {"", {"sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0"}},
                    {"isp", {"ip", "-6", "addr", "flush", "dev", "isp0", "scope", "link"}},
                    {"isp", {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "isp0", "nodad"}},
                    {"isp", {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "isp0", "nodad"}}};
  s.prepare = [server_lines](Topology &t) {
    std::ofstream(t.path("radvd.conf")) << "interface isp0 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  AdvManagedFlag on;\n"
                                           "  AdvDefaultLifetime 0;\n"
                                           "  MinRtrAdvInterval 3;\n"
                                           "  MaxRtrAdvInterval 4;\n"
                                           "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous off; };\n"
                                           "};\n";
    ipchain::write_dibbler_server_folder(t, "isp0", server_lines);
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

class IpDhcpv6 : public ::testing::Test {
 protected:
  // The topology with the server's interface lines; false when skipped or not started.
  bool start(const std::string &server_lines) {
    tp = std::make_unique<Topology>(dhcpv6_spec(server_lines));
    return tp->ok();
  }

  bool has_command(const std::string &line) {
    const auto cmds = tp->commands();
    return std::find(cmds.begin(), cmds.end(), line) != cmds.end();
  }

  std::string show(const std::vector<std::string> &argv) { return tp->run(argv).out; }

  std::unique_ptr<Topology> tp;
};

// VL 3, IPv6 only, managed flag: the client runs under its supervisor with the file of the line, the
// leased address from the server's pool is on eth0 and in the line's event 8, and the server's name
// server reaches the resolver file.
TEST_F(IpDhcpv6, LeasedAddressAndNameServerReachTheLine) {
  if (!start(" class { pool 2001:db8:1::100-2001:db8:1::1ff }\n"
             " option dns-server 2001:db8:1::54\n")) {
    return;
  }
  Topology &t = *tp;
  ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(3, 18, "u8@0=1")}));
  ASSERT_TRUE(ipchain::activate(t, 3, "eth0"));

  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl", &up, 60000));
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
  EXPECT_EQ(read_file(t.path("home/vl_id__03/dhcpv6c.conf")),
            "script \"" + t.path("etc/dibbler/client.sh") +
                "\"\nduid-type duid-llt\nrapid-commit 1\ninactive-mode\nlog-level 8\niface \"eth0\" {\n ia\n"
                " option 16 hex 0x00000000\n option dns-server\n}\n");
  EXPECT_TRUE(has_command("dibbler-client run " + t.path("home/vl_id__03/dhcpv6c.conf")));
  EXPECT_NE(show({"ip", "-6", "addr", "show", "dev", "eth0"}).find("inet6 " + leased + "/"), std::string::npos);
  EXPECT_TRUE(t.wait_until([&] {
    return read_file(t.path("etc/resolv.conf")).find("nameserver 2001:0db8:0001:0000:0000:0000:0000:0054\n") !=
           std::string::npos;
  })) << read_file(t.path("etc/resolv.conf"));

  ASSERT_TRUE(ipchain::wait_dhcpv6_client_asleep(t, 3)) << "the DHCPv6 client is not asleep";
  ASSERT_TRUE(ipchain::deactivate(t, 3));
}

// VL 3 with the prefix on the WAN side: the server delegates 2001:db8:1200::/40; vl_ctrl and the menu
// learn the prefix, and eth0 takes its own address of it with the default route from that source.
TEST_F(IpDhcpv6, DelegatedPrefixGivesTheWanAddressAndTheDefaultRoute) {
  if (!start(" pd-class { pd-pool 2001:db8:1200::/40\n pd-length 40 }\n"
             " option dns-server 2001:db8:1::54\n")) {
    return;
  }
  Topology &t = *tp;
  ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(3, 18, "u8@0=1"), ipchain::vl_item(3, 16, "u8@6=1")}));
  ASSERT_TRUE(ipchain::activate(t, 3, "eth0"));

  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_DHCPV6_DP ev=0 vl=3 sender=ip_ctrl u8@33=40 hex@16=" +
                                           hex6("2001:db8:1200::"),
                                       nullptr, 60000));
  const std::vector<uint8_t> prefix = swapped(bytes6("2001:db8:1200::"));
  ASSERT_TRUE(t.menu().take([&](const Frame &f) {
    return f.name == "MSG_MC_COMMON_IP" && f.inst == 3u && f.b(0) == 1 && f.b(17) == 1 && f.b(18) == 40 &&
           std::equal(prefix.begin(), prefix.end(), f.body.begin() + 1);
  }, nullptr, 30000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl", nullptr, 30000));
  EXPECT_NE(read_file(t.path("home/vl_id__03/dhcpv6c.conf")).find("iface \"eth0\" {\n pd\n"), std::string::npos);
  EXPECT_NE(show({"ip", "-6", "addr", "show", "dev", "eth0"}).find("inet6 2001:db8:1200::4/40 "), std::string::npos);
  EXPECT_NE(show({"ip", "-6", "route", "show", "default"}).find(" src 2001:db8:1200::4 "), std::string::npos)
      << show({"ip", "-6", "route"});
  EXPECT_TRUE(has_command("/usr/appl/ip -6 route add default src 2001:0db8:1200:0000:0000:0000:0000:0004 dev eth0"));

  ASSERT_TRUE(ipchain::wait_dhcpv6_client_asleep(t, 3)) << "the DHCPv6 client is not asleep";
  ASSERT_TRUE(ipchain::deactivate(t, 3));
}

// In router mode the line waits for a delegated prefix besides its address and name server: the
// server's first (and only) prefix, which the client's call-back reports as prefix 0, makes it
// valid, and the line comes up with IPv6 (its global address its own of the prefix, the advertised
// prefix being no autonomous one here).
TEST_F(IpDhcpv6, InRouterModeTheFirstDelegatedPrefixBringsTheLineUp) {
  if (!start(" class { pool 2001:db8:1::100-2001:db8:1::1ff }\n"
             " pd-class { pd-pool 2001:db8:1200::/56\n pd-length 56 }\n"
             " option dns-server 2001:db8:1::54\n")) {
    return;
  }
  Topology &t = *tp;
  ASSERT_TRUE(ipchain::configure(t, {"ACCESS_SELECTED_PROFILE_ID u8@0=3", "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                                     "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2",
                                     ipchain::vl_item(3, 18, "u8@0=1"), ipchain::vl_item(3, 16, "u8@6=1")}));
  ASSERT_TRUE(ipchain::activate(t, 3, "eth0"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_DHCPV6_DP ev=0 vl=3 sender=ip_ctrl u8@33=56 hex@16=" +
                                           hex6("2001:db8:1200::"),
                                       nullptr, 60000));
  EXPECT_NE(read_file(t.path("home/vl_id__03/dhcpv6c.conf")).find("iface \"eth0\" {\n pd\n"), std::string::npos);
  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl", &up, 60000));
  EXPECT_EQ(up.at(16 + 268), 1) << "IPv6 in use";
  EXPECT_EQ(testsupport::hex(std::vector<uint8_t>(up.bytes.begin() + 16 + 110, up.bytes.begin() + 16 + 126)),
            hex6("2001:db8:1200::"))
      << "the line's record carries the prefix";
  EXPECT_FALSE(t.peer("vl_ctrl").count("MSG_CC_COMMON ev=11 vl=3") != 0) << "no failure";
  ASSERT_TRUE(ipchain::wait_dhcpv6_client_asleep(t, 3)) << "the DHCPv6 client is not asleep";
  ASSERT_TRUE(ipchain::deactivate(t, 3));
}

// MAP-E on an ISP box (VL 3, version 4, omnigate): the server delegates 2001:db8:1234::/56 and sends
// the MAP-E container (a rule EA 16, 192.0.2.0/24, 2001:db8:1200::/40 with the port parameters PSID
// 0x56 of length 8 inside it, and the border relay 2001:db8:ffff::1). The menu hears of the
// parameters; the IPv4 module derives 192.0.2.52 with PSID 0 (k = 8) and the ports 1 to 255 and
// builds the tunnel map-e3 with the border relay's neighbour entry on the router's MAC. The line
// asks as the ISP box's client: with the enterprise number the IPTV line (VL 7, not up: no box
// options) holds.
TEST_F(IpDhcpv6, MapEContainerFromTheServerBuildsTheTunnel) {
  if (!start(" pd-class { pd-pool 2001:db8:1234::/56\n pd-length 56 }\n"
             " option dns-server 2001:db8:1::54\n"
             " option 94 duid 0x00590015001018c00002002820010db812005d000400080056"
             "005a001020010db8ffff00000000000000000001\n")) {
    return;
  }
  Topology &t = *tp;
  ASSERT_TRUE(ipchain::configure(t, {"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                                     "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@80=7 u8@81=1",
                                     "ACCESS_SELECTED_PROFILE_ID u8@0=3", ipchain::vl_item(3, 18, "u8@0=4"),
                                     ipchain::vl_item(3, 16, "u8@6=1"), ipchain::vl_item(3, 11, "u8@2=1")}));
  ASSERT_TRUE(ipchain::activate(t, 3, "eth0"));

  std::vector<uint8_t> params = {1, 0x10, 0x28};
  for (const char *a : {"2001:db8:1200::", "2001:db8:ffff::1"}) {
    const std::vector<uint8_t> b = swapped(bytes6(a));
    params.insert(params.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(t.menu().take([&](const Frame &f) {
    return f.name == "MSG_MC_COMMON_MAP_E" && f.inst == 3u && std::equal(params.begin(), params.end(), f.body.begin());
  }, nullptr, 60000));
  // Event 0: the address, the derived PSID, the option's PSID, the first and the last port (each
  // 16-bit field little-endian; the last port at message bytes 26-27).
  const std::vector<uint8_t> derived = {0, 0x34, 0x02, 0x00, 0xc0, 0, 0, 0x56, 0, 0x01, 0x00, 0xff, 0x00};
  ASSERT_TRUE(t.menu().take([&](const Frame &f) {
    return f.name == "MSG_MC_COMMON_MAP_E" && f.inst == 3u &&
           std::equal(derived.begin(), derived.end(), f.body.begin());
  }, nullptr, 30000));
  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl", &up, 30000));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&up.bytes.at(16 + 1752))), "map-e3");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&up.bytes.at(16 + 18))), "map-e3");
  const std::vector<uint8_t> address = {up.at(22), up.at(23), up.at(24), up.at(25)};
  const std::vector<uint8_t> mask = {up.at(26), up.at(27), up.at(28), up.at(29)};
  EXPECT_EQ(address, (std::vector<uint8_t>{0x34, 0x02, 0x00, 0xc0}));
  EXPECT_EQ(mask, (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(up.at(16 + 1980), 1) << "ports restricted";
  EXPECT_EQ(up.be16(16 + 1981), 1);
  EXPECT_EQ(up.be16(16 + 1983), 255);

  EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"), "1\t255\n");
  const std::string conf = read_file(t.path("home/vl_id__03/dhcpv6c.conf"));
  EXPECT_NE(conf.find("\nduid-type duid-en 0 0x00\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find(" pd\n option 16 hex 0x00000000\n option dns-server\n option 94 hex\n}\n"), std::string::npos)
      << conf;
  const std::string local = "2001:0db8:1234:0000:0000:c000:0234:0000";
  const std::string br = "2001:0db8:ffff:0000:0000:0000:0000:0001";
  EXPECT_TRUE(has_command("ip addr add " + local + " dev eth0"));
  EXPECT_TRUE(has_command("/usr/appl/ip -6 tunnel add map-e3 mode ipip6 encaplimit none remote " + br + " local " + local));
  EXPECT_TRUE(has_command("/usr/appl/ip -6 neigh add " + br + " lladdr " + kRouterMac + " dev eth0"));
  EXPECT_TRUE(has_command("/usr/appl/ip addr add 192.0.2.52 dev map-e3"));
  EXPECT_TRUE(has_command("ifconfig map-e3 up"));

  ASSERT_TRUE(ipchain::wait_dhcpv6_client_asleep(t, 3)) << "the DHCPv6 client is not asleep";
  ASSERT_TRUE(ipchain::deactivate(t, 3));
  EXPECT_TRUE(has_command("/usr/appl/ip tunnel del map-e3"));
}

// The client's call-back script alone, with kpeer as ipv6e_ctrl: every value the server sent is
// checked before it goes on; bad ones are logged and dropped, the good ones of the same call still
// go. The client hands the script no environment but its results and PATH.
class Dhcpv6Script : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  testsupport::RunResult call(const std::vector<std::string> &vars, const std::string &action = "add") {
    std::vector<std::string> argv = {"env", "-i", "PATH=" + t.path("bin") + ":/usr/bin:/bin"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(t.path("etc/dibbler/client.sh"));
    argv.push_back(action);
    // The bound only catches a script that hangs: a call runs a dozen programs, slow on a busy machine.
    return t.run(argv, "", 3 * testsupport::kWaitMs);
  }

  Topology t{{.kpeers = {"ipv6e_ctrl"}}};
};

TEST_F(Dhcpv6Script, GoodValuesGoOnAndBadOnesAreDropped) {
  const testsupport::RunResult r =
      call({"IFACE=eth0", "SRV_OPTION23=2001:db8:1::54 2001:db8::zz ::1:2:3:4:5:6:7:8", "SRV_OPTION64=aftr.example.test",
            "SRV_OPTION94=00:59:$(reboot)", "PREFIX1=2001:db8:1200::", "PREFIX1LEN=40", "PREFIX1VALID=3600",
            "PREFIX2=2001:db8:1300::", "PREFIX2LEN=200", "ADDR1=2001:db8:1::123", "ADDR2=`id`"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto &p = t.peer("ipv6e_ctrl");
  const std::string head = "MSG_CE_IPV6_COMMON len=276 svc=38 vl=51 str@16=eth0 ";
  ASSERT_TRUE(p.expect(head + "ev=9 hex@36=" + hex6("2001:db8:1::54")));
  ASSERT_TRUE(p.expect(head + "ev=11 str@36=aftr.example.test"));
  ASSERT_TRUE(p.expect(head + "ev=13 u8@36=0 u8@53=1 u8@54=40 be32@62=3600 hex@37=" + hex6("2001:db8:1200::")));
  ASSERT_TRUE(p.expect(head + "ev=14 u8@52=1 u8@53=128 hex@36=" + hex6("2001:db8:1::123")));
  ASSERT_TRUE(p.quiet(testsupport::kAny, 500));
  for (const char *what : {"name server refused", "MAP-E container refused", "delegated prefix 2 refused",
                           "address 2 refused"}) {
    EXPECT_NE(r.out.find(what), std::string::npos) << what << " in:\n" << r.out;
  }
  // A bad interface name, or an action without results, sends nothing.
  EXPECT_EQ(call({"IFACE=eth0;x", "SRV_OPTION23=2001:db8:1::54"}).status, 0);
  EXPECT_EQ(call({"IFACE=eth0", "ADDR1=2001:db8:1::123"}, "delete").status, 0);
  EXPECT_TRUE(p.quiet(testsupport::kAny, 500));
}

}  // namespace
