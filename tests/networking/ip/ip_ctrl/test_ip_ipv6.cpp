// ip_ctrl's IPv6 module in the real appcore with the real netlink_ctrl, ipv6e_ctrl (and the device's
// radvdump), dns_ctrl, dnslookup and pptp_ctrl; kpeer plays vl_ctrl above and ppp_ctrl below. The
// ISP's router is the real radvd in the namespace "isp" (prefix 2001:db8:1::/64, name server
// 2001:db8:1::53), the kernel configures the address itself, and the real dnsmasq there knows the
// AFTR of DS-Lite.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>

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

// eth0: the ISP line with radvd and dnsmasq; eth1, eth2: lines without a router; eth3: a line with
// its own router (prefix 2001:db8:3::/64) whose advertisements the kernel does not take.
testsupport::Spec ipv6_spec() {
  testsupport::Spec s = ipchain::chain_spec();
  s.env = {"APPCORE_TIME_SCALE=5"};
  s.net.namespaces = {"isp"};
  s.net.veths = {
      {.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp"},
      {.name = "eth1", .ns = "", .peer = "isp1", .peer_ns = "isp"},
      {.name = "eth2", .ns = "", .peer = "isp2", .peer_ns = "isp"},
      {.name = "eth3", .ns = "", .peer = "isp3", .peer_ns = "isp"},
  };
  s.net.commands = {
      {"isp", {"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"}},
      {"isp", {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "isp0", "nodad"}},
      {"isp", {"ip", "-6", "addr", "add", "2001:db8:1::53/64", "dev", "isp0", "nodad"}},
      {"", {"sysctl", "-q", "-w", "net.ipv6.conf.eth3.accept_ra=0"}},
      // The device's line interface carries the line's MAC, so the kernel's own link-local address
      // there is the EUI-64 one that ip_ctrl adds. eth2 has a MAC of its own: a second link-local
      // address of the kernel's would race with ip_ctrl's to be the line's first, so it makes none.
      {"", {"ip", "link", "set", "eth2", "addrgenmode", "none"}},
  };
  // The ISP's router offers no default route: the static line's own default route would clash with
  // it, the lines sharing one namespace here.
  s.prepare = [](Topology &t) {
    std::ofstream(t.path("radvd.conf")) << "interface isp0 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  AdvDefaultLifetime 0;\n"
                                           "  MinRtrAdvInterval 3;\n"
                                           "  MaxRtrAdvInterval 4;\n"
                                           "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                                           "  RDNSS 2001:db8:1::53 { };\n"
                                           "};\n"
                                           "interface isp3 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  MinRtrAdvInterval 3;\n"
                                           "  MaxRtrAdvInterval 4;\n"
                                           "  prefix 2001:db8:3::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                                           "  RDNSS 2001:db8:3::53 { };\n"
                                           "};\n";
  };
  s.net.daemons = {
      {.name = "isp-radvd",
       .ns = "isp",
       .argv = {"/usr/sbin/radvd", "-n", "-C", "{root}/radvd.conf", "-p", "{root}/radvd.pid", "-m", "stderr"},
       .ready = ""},
      {.name = "isp-dns",
       .ns = "isp",
       .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
                "--listen-address=2001:db8:1::53", "--no-resolv", "--log-facility=-", "--log-queries",
                "--host-record=aftr.example.test,2001:db8:ff::1"},
       .ready = "started"},
  };
  return s;
}

class IpIpv6 : public ::testing::Test {
 protected:
  explicit IpIpv6(const testsupport::Spec &spec = ipv6_spec()) : t(spec) {}

  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  testing::AssertionResult configure(const std::vector<std::string> &items) { return ipchain::configure(t, items); }

  static std::string vl_item(int vl, int block, const std::string &fields) {
    return ipchain::vl_item(vl, block, fields);
  }

  testing::AssertionResult activate(int vl, const std::string &ifname, int line_value = 3) {
    return ipchain::activate(t, vl, ifname, line_value);
  }

  testing::AssertionResult deactivate(int vl) { return ipchain::deactivate(t, vl); }

  testing::AssertionResult menu_ip(int vl, int event, const std::vector<uint8_t> &record, Frame *out = nullptr) {
    return t.menu().take([=](const Frame &f) {
      return f.name == "MSG_MC_COMMON_IP" && f.inst == static_cast<unsigned>(vl) && f.b(0) == event &&
             std::equal(record.begin(), record.end(), f.body.begin() + 1);
    }, out, 30000);
  }

  std::string sysctl(const std::string &ifname, const std::string &key) {
    std::string v = read_file("/proc/sys/net/ipv6/conf/" + ifname + "/" + key);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  bool radvdump_runs() { return ipchain::radvdump_runs(t); }

  Topology t;
};

// dns_ctrl played by kpeer, so that the test decides when "/etc/resolv.conf" holds the line's name
// server and when dns_ctrl says so.
testsupport::Spec held_resolver_spec() {
  testsupport::Spec s = ipv6_spec();
  s.kpeers.push_back("dns_ctrl");
  const auto radvd = s.prepare;
  s.prepare = [radvd](Topology &t) {
    radvd(t);
    t.write("etc/resolv.conf", "");
  };
  return s;
}

class IpIpv6HeldResolver : public IpIpv6 {
 protected:
  IpIpv6HeldResolver() : IpIpv6(held_resolver_spec()) {}

  // dns_ctrl's answer to a write request: the request's control block back.
  void answer(const Msg &request) {
    const std::vector<uint8_t> ctrl(request.bytes.begin() + 4, request.bytes.begin() + 15);
    t.send("dns_ctrl", "ip_ctrl", "MSG_CC_DNS_COMMON len=18 ev=7 hex@4=" + testsupport::hex(ctrl) + " sender=dns_ctrl");
  }
};

// The menu's AFTR record: name "aftr.example.test" and its address 2001:db8:ff::1, both valid.
std::vector<uint8_t> aftr_record() {
  std::vector<uint8_t> aftr(98, 0);
  aftr[0] = 1;
  const std::string name = "aftr.example.test";
  std::copy(name.begin(), name.end(), aftr.begin() + 1);
  aftr[81] = 1;
  const std::vector<uint8_t> a = swapped(bytes6("2001:db8:ff::1"));
  std::copy(a.begin(), a.end(), aftr.begin() + 82);
  return aftr;
}

TEST_F(IpIpv6, RouterAdvertisementBringsTheLineUpAndTheDeactivationTakesItDown) {
  ASSERT_TRUE(configure({vl_item(3, 18, "u8@0=1")}));
  ASSERT_TRUE(activate(3, "eth0"));

  // The address the kernel made from the advertised prefix, the name server of its RDNSS option.
  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl hex@78=" + hex6("2001:db8:1::53") +
                                           " hex@285=20010db800010000",
                                       &up, 30000));
  EXPECT_EQ(up.at(285 + 19), 14);  // scope global
  EXPECT_EQ(up.at(285 + 18), 4);   // kind: other unicast
  EXPECT_EQ(up.at(285 + 20), 1);   // preferred
  EXPECT_TRUE(radvdump_runs());
  EXPECT_NE(read_file(t.path("etc/resolv.conf")).find("nameserver 2001:0db8:0001:0000:0000:0000:0000:0053\n"),
            std::string::npos)
      << read_file(t.path("etc/resolv.conf"));
  std::vector<uint8_t> addr(up.bytes.begin() + 285, up.bytes.begin() + 301);
  EXPECT_TRUE(menu_ip(3, 1, swapped(addr)));
  EXPECT_TRUE(menu_ip(3, 3, swapped(bytes6("2001:db8:1::53"))));
  EXPECT_TRUE(menu_ip(3, 0, {1}));
  EXPECT_EQ(sysctl("eth0", "accept_ra"), "1");
  EXPECT_EQ(sysctl("eth0", "router_solicitations"), "15");
  EXPECT_EQ(sysctl("eth0", "disable_ipv6"), "0");

  // Down: IPv6 switched off, the addresses gone, the name server removed, the registration ended
  // and with it radvdump.
  ASSERT_TRUE(deactivate(3));
  EXPECT_EQ(sysctl("eth0", "disable_ipv6"), "1");
  EXPECT_TRUE(menu_ip(3, 4, swapped(bytes6("2001:db8:1::53"))));
  EXPECT_TRUE(t.wait_until([&] { return !radvdump_runs(); }));
}

TEST_F(IpIpv6, WithoutRouterTheLineFailsButAnInternalLineGoesOnWithItsLinkLocalAddress) {
  // VL 45 is like VL 43, but its record's byte 44 (the ATM payload byte) suppresses the EUI-64
  // address.
  ASSERT_TRUE(configure({vl_item(4, 18, "u8@0=1"), vl_item(43, 18, "u8@0=1"), vl_item(45, 18, "u8@0=1"),
                         vl_item(45, 4, "u8@4=1")}));
  ASSERT_TRUE(activate(4, "eth1"));
  ASSERT_TRUE(activate(43, "eth2", 0));
  ASSERT_TRUE(activate(45, "eth3", 0));
  const auto has = [&](const std::string &c) {
    const auto cmds = t.commands();
    return std::find(cmds.begin(), cmds.end(), c) != cmds.end();
  };
  ASSERT_TRUE(t.wait_until([&] { return has("echo 1 > /proc/sys/net/ipv6/conf/eth3/router_solicitation_interval"); }));

  // VL 4: no activation within 35 s.
  ASSERT_TRUE(menu_ip(4, 6, {3}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=4 sender=ip_ctrl", nullptr, 30000));
  EXPECT_EQ(sysctl("eth1", "disable_ipv6"), "1");

  // VL 43 (line value 0): the EUI-64 link-local address of the line's MAC 02:00:00:00:00:2b.
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=43 sender=ip_ctrl hex@285=" + hex6("fe80::ff:fe00:2b") +
                                           " u8@304=2 hex@62=" + hex6("fe80::ff:fe00:2b"),
                                       nullptr, 30000));
  EXPECT_EQ(sysctl("eth2", "disable_ipv6"), "0");
  const auto cmds = t.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "/usr/appl/ip addr add fe80:0000:0000:0000:0000:00ff:fe00:002b/64 dev eth2"),
            cmds.end());
  for (const std::string &c : cmds) {
    EXPECT_FALSE(c.rfind("/usr/appl/ip addr add fe80", 0) == 0 && c.find(" dev eth3") != std::string::npos) << c;
  }
  ASSERT_TRUE(deactivate(4));
  ASSERT_TRUE(deactivate(43));
  ASSERT_TRUE(deactivate(45));
}

TEST_F(IpIpv6, StaticAddressIgnoresTheRouterAndSetsTheDefaultRoute) {
  // The menu gives addresses with the bytes of each group swapped.
  const auto menu6 = [](const char *text) { return testsupport::hex(swapped(bytes6(text))); };
  ASSERT_TRUE(configure({vl_item(5, 18, "u8@0=1"),
                         vl_item(5, 21, "u8@0=1 hex@1=" + menu6("2001:db8:2::5") + " u8@17=64 hex@18=" +
                                            menu6("2001:db8:2::1")),
                         vl_item(5, 22, "hex@0=" + menu6("2001:db8:2::53"))}));
  // On a line with a router: its advertisements change nothing.
  ASSERT_TRUE(activate(5, "eth3"));
  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=5 sender=ip_ctrl hex@78=" + hex6("2001:db8:2::53"), &up,
                                       30000));
  EXPECT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-6", "route"}).out.find("default via 2001:db8:2::1 dev eth3") != std::string::npos;
  })) << t.run({"ip", "-6", "route"}).out;
  EXPECT_EQ(sysctl("eth3", "accept_ra"), "0");
  EXPECT_EQ(std::vector<uint8_t>(up.bytes.begin() + 285, up.bytes.begin() + 301), bytes6("2001:db8:2::5"));
  for (int k = 1; k < 4; ++k) EXPECT_EQ(up.at(285 + 33 * k), 0) << k;
  // The router's name server is not taken, its prefix not reported, though radvdump heard it.
  const std::vector<uint8_t> none(16, 0);
  EXPECT_EQ(std::vector<uint8_t>(up.bytes.begin() + 94, up.bytes.begin() + 110), none);
  EXPECT_EQ(read_file(t.path("etc/resolv.conf")).find("2001:0db8:0003"), std::string::npos);
  // Address, name server, IP version; the kernel's own link-local address may be reported too, when
  // its duplicate check ended by now.
  const auto reports_but_link_local = [&] {
    size_t n = 0;
    for (const auto &f : t.menu().frames()) {
      if (f.dir == "RX" && f.name == "MSG_MC_COMMON_IP" && !(f.b(1) == 0x80 && f.b(2) == 0xfe)) ++n;
    }
    return n;
  };
  EXPECT_EQ(reports_but_link_local(), 3u) << t.menu().transcript();

  // An address the line did not configure is taken off the interface and never listed.
  ASSERT_EQ(t.run({"ip", "-6", "addr", "add", "2001:db8:2::99/64", "dev", "eth3", "nodad"}).status, 0);
  EXPECT_TRUE(t.wait_until([&] {
    const auto cmds = t.commands();
    return std::find(cmds.begin(), cmds.end(),
                     "/usr/appl/ip -6 addr del 2001:0db8:0002:0000:0000:0000:0000:0099/64 dev eth3") != cmds.end();
  }));
  EXPECT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-6", "addr", "show", "dev", "eth3"}).out.find("2001:db8:2::99") == std::string::npos;
  }));
  EXPECT_EQ(reports_but_link_local(), 3u) << t.menu().transcript();
  ASSERT_TRUE(deactivate(5));
}

TEST_F(IpIpv6, DsLiteResolvesTheAftrAndBuildsTheTunnel) {
  ASSERT_TRUE(configure({vl_item(3, 18, "u8@0=3"), vl_item(3, 15, "str@0=aftr.example.test u8@80=1")}));
  ASSERT_TRUE(activate(3, "eth0"));

  // The menu learns name and address of the AFTR.
  EXPECT_TRUE(menu_ip(3, 7, aftr_record()));

  // The line: 192.0.0.2 (first octet last) on "tun3".
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl hex@22=020000C0 str@1768=tun3", nullptr,
                                       30000));
  EXPECT_TRUE(menu_ip(3, 0, {3}));
  const auto cmds = t.commands();
  const std::string add =
      "/usr/appl/ip -6 tunnel add tun3 mode ipip6 encaplimit none remote 2001:0db8:00ff:0000:0000:0000:0000:0001 "
      "local 2001:0db8:0001:0000:";
  EXPECT_NE(std::find_if(cmds.begin(), cmds.end(),
                         [&](const std::string &c) {
                           return c.rfind(add, 0) == 0 && c.size() == add.size() + 19 + 9 &&
                                  c.compare(c.size() - 9, 9, " dev eth0") == 0;
                         }),
            cmds.end());
  const auto at = [&](const std::string &c) { return std::find(cmds.begin(), cmds.end(), c); };
  EXPECT_NE(at("/usr/appl/ip link set tun3 up"), cmds.end());
  EXPECT_NE(at("/usr/appl/ip addr add 192.0.0.2 peer 192.0.0.1 dev tun3"), cmds.end());
  EXPECT_LT(at("/usr/appl/ip link set tun3 up"), at("/usr/appl/ip addr add 192.0.0.2 peer 192.0.0.1 dev tun3"));

  ASSERT_TRUE(deactivate(3));
  const auto after = t.commands();
  EXPECT_NE(std::find(after.begin(), after.end(), "/usr/appl/ip tunnel del tun3"), after.end());
}

// The AFTR lookup waits for dns_ctrl's word that the resolver file holds the line's name server
// (while it holds none, the lookup would fail although the name resolves); the line's own write
// request at its IP up is answered to the line as before.
TEST_F(IpIpv6HeldResolver, AftrLookupWaitsForTheResolverFile) {
  ASSERT_TRUE(configure({vl_item(3, 18, "u8@0=3"), vl_item(3, 15, "str@0=aftr.example.test u8@80=1")}));
  ASSERT_TRUE(activate(3, "eth0"));
  testsupport::Peer &dns = t.peer("dns_ctrl");
  ASSERT_TRUE(dns.expect("MSG_CC_DNS_COMMON ev=0 sender=ip_ctrl u8@16=1 hex@17=" + hex6("2001:db8:1::53"), nullptr,
                         30000));
  Msg request;
  ASSERT_TRUE(dns.expect("MSG_CC_DNS_COMMON ev=6 sender=ip_ctrl vl=3 u8@16=3", &request));
  t.write("etc/resolv.conf", "nameserver 2001:0db8:0001:0000:0000:0000:0000:0053\n");
  answer(request);

  EXPECT_TRUE(menu_ip(3, 7, aftr_record()));

  // IP up: the line's own request, and the line reported up with its answer.
  Msg ip_up;
  ASSERT_TRUE(dns.expect("MSG_CC_DNS_COMMON ev=6 sender=ip_ctrl vl=3 u8@16=3", &ip_up, 30000));
  EXPECT_NE(ip_up.at(10), request.at(10));
  EXPECT_EQ(t.peer("vl_ctrl").count("MSG_CC_COMMON ev=8 vl=3"), 0u);
  answer(ip_up);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl hex@22=020000C0 str@1768=tun3", nullptr,
                                       30000));
  const std::string log = t.log();
  EXPECT_EQ(log.find("No matching address found."), std::string::npos) << log;
  ASSERT_TRUE(deactivate(3));
}

// The line's guards on the host's clock, for a test that waits for none of them: at the faster
// scale the DHCPv6 client's guard of 15 s is 3 s, and a busy machine can take that long between
// two steps of the test.
testsupport::Spec host_clock_spec() {
  testsupport::Spec s = ipv6_spec();
  s.env.clear();
  return s;
}

class IpIpv6HostClock : public IpIpv6 {
 protected:
  IpIpv6HostClock() : IpIpv6(host_clock_spec()) {}
};

// Advertisement contents as radvdump reports them, sent straight to the line: the first router's
// tag is kept for the whole activation, and its name servers are taken only while its header asks
// for no DHCPv6. The menu hears of router 5's name server once and never of router 6's; other
// reports of the line may come meanwhile and are not counted: the kernel's link-local address when
// its duplicate check ends after the line registered, and, should a step take very long, the
// line's failure (no global address in time) and the restart of the DHCPv6 client, which has no
// server here, without rapid commit.
TEST_F(IpIpv6HostClock, OnlyTheFirstRoutersAdvertisementsCount) {
  ASSERT_TRUE(configure({vl_item(6, 18, "u8@0=1")}));
  ASSERT_TRUE(activate(6, "eth1"));
  ASSERT_TRUE(t.wait_until([&] { return sysctl("eth1", "router_solicitations") == "15"; }));
  const auto ra = [&](int ev, int tag, const std::string &fields) {
    t.send("ppp_ctrl", "ip_ctrl",
           "MSG_CE_IPV6_COMMON len=276 vl=6 svc=38 str@16=eth1 ev=" + std::to_string(ev) + " u8@36=" + std::to_string(tag) +
               " " + fields);
  };
  const std::string dns_a = "hex@37=" + hex6("2001:db8:a::53");
  const std::string dns_b = "hex@37=" + hex6("2001:db8:b::53");
  ra(3, 5, "u8@38=0 u8@39=1");  // router 5: O set, DNS comes by DHCPv6
  ra(4, 5, dns_a);              // so its RDNSS adds nothing
  ra(3, 6, "u8@38=0 u8@39=0");  // router 6: ignored
  ra(4, 6, dns_b);
  ra(3, 5, "u8@38=0 u8@39=0 u8@55=1 hex@56=" + hex6("fe80::5"));  // router 5 without flags: its RDNSS now
  ASSERT_TRUE(menu_ip(6, 3, swapped(bytes6("2001:db8:a::53"))));
  size_t name_servers = 0;
  for (const auto &f : t.menu().frames()) {
    if (f.dir == "RX" && f.name == "MSG_MC_COMMON_IP" && f.inst == 6 && f.b(0) == 3) ++name_servers;
  }
  EXPECT_EQ(name_servers, 1u) << t.menu().transcript();
  // Router 5's O flag started the DHCPv6 client, stateless (no leading blank without M), with rapid
  // commit; a second start is only the one restart without it.
  const auto starts = [&] {
    const auto cmds = t.commands();
    return std::count_if(cmds.begin(), cmds.end(),
                         [](const std::string &c) { return c.rfind("dibbler-client run ", 0) == 0; });
  };
  ASSERT_TRUE(t.wait_until([&] { return starts() > 0; }));
  const std::string conf = read_file(t.path("home/vl_id__06/dhcpv6c.conf"));
  if (conf.find("rapid-commit 0\n") != std::string::npos) {
    EXPECT_TRUE(t.wait_until([&] { return starts() == 2; })) << starts();
  } else {
    EXPECT_NE(conf.find("rapid-commit 1\n"), std::string::npos) << conf;
  }
  EXPECT_NE(conf.find("{\nstateless\n option 16 hex 0x00000000\n option dns-server\n}\n"), std::string::npos) << conf;
  EXPECT_LE(starts(), 2);
  ASSERT_TRUE(deactivate(6));
}

// A DHCPv6 client that ends while the line comes up is started once more, without rapid commit;
// when that one ends too, the line fails with code 4. Debian's dibbler-client runs on a line without
// a server; the test ends it as an outside event would.
TEST_F(IpIpv6, DhcpClientEndedIsRestartedOnceWithoutRapidCommit) {
  ASSERT_TRUE(configure({vl_item(6, 18, "u8@0=1")}));
  ASSERT_TRUE(activate(6, "eth1"));
  ASSERT_TRUE(t.wait_until([&] { return sysctl("eth1", "router_solicitations") == "15"; }));
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CE_IPV6_COMMON len=276 vl=6 svc=38 str@16=eth1 ev=3 u8@36=5 u8@38=1 u8@39=0");
  const std::string conf_path = t.path("home/vl_id__06/dhcpv6c.conf");
  const auto client = [&] {
    for (const auto &p : t.processes()) {
      if (p.title == "/usr/sbin/dibbler-client") return p.pid;
    }
    return pid_t{0};
  };
  const std::string client_log = t.path("home/vl_id__06/dibbler-client/client.log");
  for (const char *rapid : {"rapid-commit 1\n", "rapid-commit 0\n"}) {
    const bool restart = rapid[sizeof "rapid-commit " - 1] == '0';
    // The pid found is the one signalled: a second look could find none, and kill(0) would end the test's
    // own process group. The restarted client may also end by itself before it is seen (on a loaded
    // machine Debian's client gives up early now and then); the line ends the same way then, with its
    // IPv6 switched off, and there is nothing left to kill.
    pid_t pid = 0;
    ASSERT_TRUE(t.wait_until([&] {
      if (read_file(conf_path).find(rapid) == std::string::npos) return false;
      pid = client();
      return pid > 0 || (restart && sysctl("eth1", "disable_ipv6") == "1");
    })) << rapid << read_file(conf_path) << read_file(client_log);
    EXPECT_NE(read_file(conf_path).find("{\n ia\n option 16 hex 0x00000000\n option dns-server\n}\n"),
              std::string::npos);
    if (pid > 0) {
      ASSERT_TRUE(kill(pid, SIGKILL) == 0 || errno == ESRCH);
    }
    ASSERT_TRUE(t.wait_until([&] { return client() == 0; }));
  }
  ASSERT_TRUE(menu_ip(6, 6, {4}));
  EXPECT_EQ(sysctl("eth1", "disable_ipv6"), "1");
  const auto cmds = t.commands();
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                          [](const std::string &c) { return c.rfind("dibbler-client run ", 0) == 0; }),
            2);
  ASSERT_TRUE(deactivate(6));
}

// The DHCPv6 results as the client's script reports them through ipv6e_ctrl: a delegated prefix
// handed to vl_ctrl and the menu and, with the prefix on the WAN side, the line's own address and
// default route from it; prefix lengths over 128 and MAP-E texts that do not hold the three options
// are dropped with a log line.
TEST_F(IpIpv6, DelegatedPrefixOnTheWanSideAndBadResultsDropped) {
  ASSERT_TRUE(configure({vl_item(6, 18, "u8@0=1"), vl_item(6, 16, "u8@6=1")}));
  ASSERT_TRUE(activate(6, "eth1"));
  ASSERT_TRUE(t.wait_until([&] { return sysctl("eth1", "router_solicitations") == "15"; }));
  const auto result = [&](int ev, const std::string &fields) {
    t.send("ipv6e_ctrl", "ip_ctrl",
           "MSG_CE_IPV6_COMMON len=276 vl=6 svc=38 str@16=eth1 ev=" + std::to_string(ev) + " " + fields);
  };
  result(13, "u8@36=1 u8@54=200 hex@37=" + hex6("2001:db8:1200::"));
  result(12, "str@36=00:59:00:0d:00:10:18:c0:00:02:00:c8:20:01:0d:b8:12:");
  result(13, "u8@36=1 u8@54=40 be32@58=3600 hex@37=" + hex6("2001:db8:1200::"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_DHCPV6_DP ev=0 vl=6 sender=ip_ctrl u8@33=40 hex@16=" +
                                           hex6("2001:db8:1200::"),
                                       nullptr, 30000));
  ASSERT_TRUE(t.wait_until([&] {
    const auto cmds = t.commands();
    return std::find(cmds.begin(), cmds.end(),
                     "/usr/appl/ip -6 route add default src 2001:0db8:1200:0000:0000:0000:0000:0007 dev eth1") !=
           cmds.end();
  }));
  const auto cmds = t.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "/usr/appl/ip -6 addr add 2001:0db8:1200:0000:0000:0000:0000:0007/40 dev eth1 nodad"),
            cmds.end());
  EXPECT_NE(t.log().find("DHCPv6 event 13 with prefix length 200 dropped"), std::string::npos);
  EXPECT_NE(t.log().find("MAP-E needed options missing (a rule prefix longer than 128 bits)"), std::string::npos);
  EXPECT_EQ(t.peer("vl_ctrl").count("MSG_CC_DHCPV6_DP"), 1u);
  // Rule (EA 16, 192.0.2.0/24, 2001:db8:1200::/40), port parameters (PSID 0x56) and BR: the menu
  // hears of them.
  result(12, "str@36=00:59:00:0d:00:10:18:c0:00:02:00:28:20:01:0d:b8:12:00:5d:00:04:00:08:00:56:00:5a:00:10:"
             "20:01:0d:b8:ff:ff:00:00:00:00:00:00:00:00:00:01:");
  std::vector<uint8_t> map_e = {1, 0x10, 0x28};
  for (const char *a : {"2001:db8:1200::", "2001:db8:ffff::1"}) {
    const std::vector<uint8_t> b = swapped(bytes6(a));
    map_e.insert(map_e.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(t.menu().take([&](const Frame &f) {
    return f.name == "MSG_MC_COMMON_MAP_E" && f.inst == 6u && std::equal(map_e.begin(), map_e.end(), f.body.begin());
  }, nullptr, 30000));
  // An address while no advertisement asked for it (M 0) is not taken; a name server is.
  result(14, "u8@53=64 hex@36=" + hex6("2001:db8:1200::99"));
  result(9, "hex@36=" + hex6("2001:db8:1200::53"));
  ASSERT_TRUE(menu_ip(6, 3, swapped(bytes6("2001:db8:1200::53"))));
  for (const std::string &c : t.commands()) EXPECT_EQ(c.find("2001:0db8:1200:0000:0000:0000:0000:0099"), std::string::npos);
  ASSERT_TRUE(deactivate(6));
}

// The router answers solicitations only (radvd's UnicastOnly: no advertisement of its own), and the
// line's interface runs without duplicate-address detection, so the kernel solicits the moment
// IPv6 is switched on and stops once the answer came: the line comes up only when radvdump hears
// that one answer, that is when it listens before the registration is confirmed.
testsupport::Spec solicited_only_spec() {
  testsupport::Spec s = ipchain::chain_spec();
  s.env = {"APPCORE_TIME_SCALE=5"};
  s.net.namespaces = {"isp"};
  s.net.veths = {{.name = "eth0", .ns = "", .peer = "isp0", .peer_ns = "isp"}};
  s.net.commands = {
      {"isp", {"ip", "-6", "addr", "add", "2001:db8:1::53/64", "dev", "isp0", "nodad"}},
      {"", {"sysctl", "-q", "-w", "net.ipv6.conf.eth0.accept_dad=0"}},
      {"", {"sysctl", "-q", "-w", "net.ipv6.conf.eth0.dad_transmits=0"}},
      // What the kernel learnt while the link came up goes; the line switches IPv6 on itself.
      {"", {"sysctl", "-q", "-w", "net.ipv6.conf.eth0.disable_ipv6=1"}},
  };
  s.prepare = [](Topology &t) {
    std::ofstream(t.path("radvd.conf")) << "interface isp0 {\n"
                                           "  AdvSendAdvert on;\n"
                                           "  UnicastOnly on;\n"
                                           "  AdvDefaultLifetime 0;\n"
                                           "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };\n"
                                           "  RDNSS 2001:db8:1::53 { };\n"
                                           "};\n";
  };
  s.net.daemons = {{.name = "isp-radvd",
                    .ns = "isp",
                    .argv = {"/usr/sbin/radvd", "-n", "-C", "{root}/radvd.conf", "-p", "{root}/radvd.pid", "-m",
                             "stderr", "-d", "5"},
                    .ready = ""}};
  return s;
}

TEST(IpIpv6Solicited, TheAnswerToTheFirstSolicitationIsHeard) {
  Topology t(solicited_only_spec());
  if (!t.ok()) return;
  ASSERT_TRUE(ipchain::configure(t, {ipchain::vl_item(3, 18, "u8@0=1")}));
  ASSERT_TRUE(ipchain::activate(t, 3, "eth0"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ip_ctrl hex@78=" + hex6("2001:db8:1::53") +
                                           " hex@285=20010db800010000",
                                       nullptr, 30000))
      << read_file(t.path("isp-radvd.log"));
  ASSERT_TRUE(ipchain::deactivate(t, 3));
}

}  // namespace
