// The IPv6 layer of PPP lines in the real appcore: ppp_ctrl with the real netlink_ctrl, ipv6e_ctrl
// (and the device's radvdump), dns_ctrl and dnslookup; kpeer plays vl_ctrl above and bridge below.
// The pppd stand-in makes "ppp3" (a tun device) with pppd's link-local address, runs the system's
// ipv6-up and ipv6-down scripts and plays the peer's router: its advertisements (prefix
// 2001:db8:3::/64, name server 2001:db8:53::53) go into the tun, and the kernel configures the
// address itself. The name server is the real dnsmasq in the namespace "isp", reached over eth0; it
// knows the AFTR of DS-Lite.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/ip_chain_steps.h"
#include "networking/ppp/ppp_line_steps.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

using ipchain::read_file;

using ipchain::bytes6;
using ipchain::hex6;

std::vector<uint8_t> menu_bytes6(const char *text) { return ipchain::swapped(bytes6(text)); }
std::string menu6(const char *text) { return testsupport::hex(menu_bytes6(text)); }

constexpr const char *kRouterSession = "up6 fe80::3 fe80::1\nra 2001:db8:3::/64 2001:db8:53::53\nwait\n";

testsupport::Spec ppp_ipv6_spec() {
  testsupport::Spec s = pppline::base_spec();
  s.env = {"APPCORE_TIME_SCALE=5"};
  s.net.commands = {
      {"", {"ip", "-6", "addr", "add", "2001:db8:99::2/64", "dev", "eth0", "nodad"}},
      {"", {"ip", "-6", "route", "add", "2001:db8:53::/64", "via", "2001:db8:99::1"}},
      {"isp", {"ip", "-6", "addr", "add", "2001:db8:99::1/64", "dev", "isp0", "nodad"}},
      {"isp", {"ip", "-6", "addr", "add", "2001:db8:53::53/64", "dev", "isp0", "nodad"}},
      {"isp", {"ip", "-6", "route", "add", "2001:db8:3::/64", "via", "2001:db8:99::2"}},
  };
  s.net.daemons = {
      {.name = "isp-dns",
       .ns = "isp",
       .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
                "--listen-address=2001:db8:53::53", "--no-resolv", "--log-facility=-", "--log-queries",
                "--host-record=aftr.example.test,2001:db8:ff::1"},
       .ready = "started"},
  };
  return s;
}

// The steps hold a reference to the topology, which is made after them.
class PppIpv6 : public ::testing::Test, public pppline::Steps {
 protected:
  explicit PppIpv6(const testsupport::Spec &spec = ppp_ipv6_spec()) : pppline::Steps(t), t(spec) {}

  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  // The menu learns name and address of the AFTR.
  testing::AssertionResult aftr_resolved() {
    std::vector<uint8_t> aftr(98, 0);
    aftr[0] = 1;
    const std::string name = "aftr.example.test";
    std::copy(name.begin(), name.end(), aftr.begin() + 1);
    aftr[81] = 1;
    const std::vector<uint8_t> a = menu_bytes6("2001:db8:ff::1");
    std::copy(a.begin(), a.end(), aftr.begin() + 82);
    return menu_ip(7, aftr);
  }

  size_t count(const std::string &command) {
    const auto cmds = t.commands();
    return static_cast<size_t>(std::count(cmds.begin(), cmds.end(), command));
  }

  bool radvdump_runs() { return ipchain::radvdump_runs(t); }

  Topology t;
};

// The guards of 200 s at a tenth of their length.
testsupport::Spec fast_guards_spec() {
  testsupport::Spec s = ppp_ipv6_spec();
  s.env = {"APPCORE_TIME_SCALE=10"};
  return s;
}

class PppIpv6Guards : public PppIpv6 {
 protected:
  PppIpv6Guards() : PppIpv6(fast_guards_spec()) {}
};

// dns_ctrl played by kpeer, so that the test decides when "/etc/resolv.conf" holds the line's name
// server and when dns_ctrl says so.
testsupport::Spec held_resolver_spec() {
  testsupport::Spec s = ppp_ipv6_spec();
  s.kpeers.push_back("dns_ctrl");
  s.prepare = [](Topology &t) { t.write("etc/resolv.conf", ""); };
  return s;
}

class PppIpv6HeldResolver : public PppIpv6 {
 protected:
  PppIpv6HeldResolver() : PppIpv6(held_resolver_spec()) {}

  // The line announces the router's name server and asks for the resolver file to be written.
  testing::AssertionResult write_request(Msg *request) {
    testing::AssertionResult add = t.peer("dns_ctrl").expect(
        "MSG_CC_DNS_COMMON ev=0 sender=ppp_ctrl u8@16=1 hex@17=" + hex6("2001:db8:53::53"), nullptr, 40000);
    if (!add) return add;
    return t.peer("dns_ctrl").expect("MSG_CC_DNS_COMMON ev=6 sender=ppp_ctrl vl=3 u8@16=3", request);
  }

  // What dns_ctrl writes for that server, and its answer: the request's control block back.
  void write_and_answer(const Msg &request) {
    t.write("etc/resolv.conf", "nameserver 2001:0db8:0053:0000:0000:0000:0000:0053\n");
    const std::vector<uint8_t> ctrl(request.bytes.begin() + 4, request.bytes.begin() + 15);
    t.send("dns_ctrl", "ppp_ctrl",
           "MSG_CC_DNS_COMMON len=18 ev=7 hex@4=" + testsupport::hex(ctrl) + " sender=dns_ctrl");
  }
};

TEST_F(PppIpv6, RouterAdvertisementGivesTheAddressAndNameServer) {
  ASSERT_TRUE(configure(1));
  ASSERT_TRUE(activate(kRouterSession));

  // pppd runs IPv6 only; the kernel made the address from the prefix and pppd's interface id.
  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=1", nullptr, 40000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@285=" + hex6("2001:db8:3::3") +
                                           " hex@78=" + hex6("2001:db8:53::53") + " str@1768=ppp3",
                                       &up));
  EXPECT_EQ(up.at(285 + 19), 14);  // scope global
  const std::string options = read_file(t.path("home/vl_id__03/ppp_options"));
  EXPECT_NE(options.find("\nnoip\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\n+ipv6\n"), std::string::npos) << options;
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/ppp3/router_solicitations"), "0\n");
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/ppp3/accept_ra"), "1\n");
  EXPECT_TRUE(radvdump_runs());
  EXPECT_NE(read_file(t.path("etc/resolv.conf")).find("nameserver 2001:0db8:0053:0000:0000:0000:0000:0053\n"),
            std::string::npos)
      << read_file(t.path("etc/resolv.conf"));
  EXPECT_TRUE(menu_ip(0, {1}));

  // Down: pppd ends (ipv6-down), the name server is withdrawn, the registration ends and with it
  // radvdump.
  ASSERT_TRUE(deactivate());
  EXPECT_TRUE(menu_ip(4, menu_bytes6("2001:db8:53::53")));
  EXPECT_TRUE(t.wait_until([&] { return !radvdump_runs(); }));
}

TEST_F(PppIpv6, StaticAddressWithItsLinkLocalPartnerAndGateway) {
  ASSERT_TRUE(configure(1, {ipchain::vl_item(3, 21, "u8@0=1 hex@1=" + menu6("2001:db8:3::5") + " u8@17=64 hex@18=" +
                                                        menu6("2001:db8:3::1"))}));
  ASSERT_TRUE(activate("up6 fe80::3 fe80::1\nwait\n"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=1", nullptr, 40000));
  ASSERT_TRUE(
      t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@285=" + hex6("2001:db8:3::5"), nullptr));
  EXPECT_EQ(count("/usr/appl/ip -6 addr add 2001:0db8:0003:0000:0000:0000:0000:0005/64 dev ppp3"), 1u);
  EXPECT_EQ(count("/usr/appl/ip -6 addr add fe80:0000:0000:0000:0000:0000:0000:0005/10 dev ppp3"), 1u);
  // pppd's own link-local address gives way to the partner.
  EXPECT_TRUE(t.wait_until([&] {
    const std::string a = t.run({"ip", "-6", "addr", "show", "dev", "ppp3"}).out;
    return a.find("fe80::3/") == std::string::npos && a.find("fe80::5/10") != std::string::npos;
  })) << t.run({"ip", "-6", "addr", "show", "dev", "ppp3"}).out;
  EXPECT_EQ(count("/usr/appl/ip -6 route add default via 2001:0db8:0003:0000:0000:0000:0000:0001 dev ppp3"), 1u);
  EXPECT_NE(t.run({"ip", "-6", "route"}).out.find("default via 2001:db8:3::1 dev ppp3"), std::string::npos);
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/ppp3/accept_ra"), "0\n");
  ASSERT_TRUE(deactivate());
}

TEST_F(PppIpv6, DsLiteBuildsTheTunnelToTheAftr) {
  ASSERT_TRUE(configure(3, {ipchain::vl_item(3, 15, "str@0=aftr.example.test u8@80=1")}));
  ASSERT_TRUE(activate(kRouterSession));

  // The menu learns name and address of the AFTR; the line is 192.0.0.2 (first octet last) on tun3.
  EXPECT_TRUE(aftr_resolved());
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=3", nullptr, 40000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@22=020000C0 str@1768=tun3"));
  EXPECT_EQ(count("/usr/appl/ip -6 tunnel add tun3 mode ipip6 encaplimit none remote "
                  "2001:0db8:00ff:0000:0000:0000:0000:0001 local 2001:0db8:0003:0000:0000:0000:0000:0003 dev ppp3"),
            1u);
  const auto cmds = t.commands();
  const auto at = [&](const std::string &c) { return std::find(cmds.begin(), cmds.end(), c); };
  EXPECT_NE(at("/usr/appl/ip link set tun3 up"), cmds.end());
  EXPECT_LT(at("/usr/appl/ip link set tun3 up"), at("/usr/appl/ip addr add 192.0.0.2 peer 192.0.0.1 dev tun3"));

  ASSERT_TRUE(deactivate());
  EXPECT_EQ(count("/usr/appl/ip tunnel del tun3"), 1u);
}

// The lookup waits for dns_ctrl's word that the resolver file holds the line's name server: while
// the file holds none, a lookup would fail ("No matching address found.") although the name
// resolves. Answers not from dns_ctrl, or not to this request, do not count.
TEST_F(PppIpv6HeldResolver, AftrLookupWaitsForTheResolverFile) {
  ASSERT_TRUE(configure(3, {ipchain::vl_item(3, 15, "str@0=aftr.example.test u8@80=1")}));
  ASSERT_TRUE(activate(kRouterSession));
  Msg request;
  ASSERT_TRUE(write_request(&request));

  const std::vector<uint8_t> ctrl(request.bytes.begin() + 4, request.bytes.begin() + 15);
  t.send("vl_ctrl", "ppp_ctrl", "MSG_CC_DNS_COMMON len=18 ev=7 hex@4=" + testsupport::hex(ctrl) + " sender=vl_ctrl");
  t.send("dns_ctrl", "ppp_ctrl", "MSG_CC_DNS_COMMON len=18 ev=7 vl=3 sender=dns_ctrl");
  EXPECT_TRUE(t.wait_log("MSG_CC_DNS_COMMON event 7 from <5> dropped"));   // vl_ctrl
  EXPECT_TRUE(t.wait_log("MSG_CC_DNS_COMMON event 7 from <21> dropped"));  // dns_ctrl, untagged
  write_and_answer(request);

  EXPECT_TRUE(aftr_resolved());
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@22=020000C0 str@1768=tun3", nullptr,
                                       40000));
  const std::string log = t.log();
  EXPECT_EQ(log.find("No matching address found."), std::string::npos) << log;
  EXPECT_EQ(log.find("without an AFTR lookup waiting"), std::string::npos) << log;
  ASSERT_TRUE(deactivate());
}

// dns_ctrl does not answer: the lookup goes out when the AFTR wait (15 s) runs out.
TEST_F(PppIpv6HeldResolver, AftrLookedUpWhenDnsCtrlDoesNotAnswer) {
  ASSERT_TRUE(configure(3, {ipchain::vl_item(3, 15, "str@0=aftr.example.test u8@80=1")}));
  ASSERT_TRUE(activate(kRouterSession));
  Msg request;
  ASSERT_TRUE(write_request(&request));
  t.write("etc/resolv.conf", "nameserver 2001:0db8:0053:0000:0000:0000:0000:0053\n");
  EXPECT_TRUE(t.wait_log("no answer from dns_ctrl on the resolver file, AFTR looked up", 30000));
  EXPECT_TRUE(aftr_resolved());
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl str@1768=tun3", nullptr, 40000));
  ASSERT_TRUE(deactivate());
}

// An AFTR name nobody knows: IPv4 fails with code 8, the line goes on with IPv6 alone.
TEST_F(PppIpv6, UnresolvableAftrFailsIpv4Only) {
  ASSERT_TRUE(configure(3, {ipchain::vl_item(3, 15, "str@0=nosuch.example.test u8@80=1")}));
  ASSERT_TRUE(activate(kRouterSession));
  EXPECT_TRUE(menu_ip(5, {8}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=1", nullptr, 40000));
  EXPECT_TRUE(t.wait_log("PPP Could not resolve AFTR hostname"));
  EXPECT_EQ(count("/usr/appl/ip link set tun3 up"), 0u);
  ASSERT_TRUE(deactivate());
}

// Dual stack without a router: IPv4 comes up at once, IPv6 gives up after 35 s (code 3), and the
// line is reported up with IPv4 alone.
TEST_F(PppIpv6, DualStackWithoutRouterGoesUpWithIpv4) {
  ASSERT_TRUE(configure(2));
  ASSERT_TRUE(activate("up 203.0.113.10 203.0.113.1 198.51.100.53 198.51.100.54\nup6 fe80::3 fe80::1\nwait\n"));
  EXPECT_TRUE(menu_ip(6, {3}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=0", nullptr, 40000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@22=0A7100CB"));
  const std::string options = read_file(t.path("home/vl_id__03/ppp_options"));
  EXPECT_EQ(options.find("\nnoip\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\n+ipv6\n"), std::string::npos) << options;
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/ppp3/disable_ipv6"), "1\n");
  ASSERT_TRUE(deactivate());
}

// An ipv6-up text naming another interface changes nothing; the line still comes down.
TEST_F(PppIpv6, Ipv6UpForAnotherInterfaceIsDropped) {
  ASSERT_TRUE(configure(1));
  ASSERT_TRUE(activate("wait\n"));
  t.send("vl_ctrl", "ppp_ctrl", "MSG_2_APPL",
         {"class=4", "len=1000", "str@16=PPP-pppd-ipv6-up", "str@41=3", "str@91=eth9", "str@116=fe80::3"});
  EXPECT_TRUE(t.wait_log("ipv6-up for interface <eth9> is not for ppp3, dropped"));
  ASSERT_TRUE(deactivate());
}

// pppd runs but IPV6CP never completes (no ipv6-up): 200 s after pppd started IPv6 fails with code
// 2, and so the IPv6-only line.
TEST_F(PppIpv6Guards, Ipv6cpTimeoutFailsTheLine) {
  ASSERT_TRUE(configure(1));
  ASSERT_TRUE(activate("wait\n"));
  ASSERT_TRUE(menu_ip(6, {2}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=3 sender=ppp_ctrl", nullptr, 30000));
  EXPECT_EQ(t.peer("vl_ctrl").count("MSG_CC_COMMON ev=8 vl=3"), 0u);
  ASSERT_TRUE(deactivate());
}

}  // namespace
