// The DHCPv6 client of PPP lines in the real appcore: ppp_ctrl with the real netlink_ctrl, ipv6e_ctrl
// (and the device's radvdump), dns_ctrl; kpeer plays vl_ctrl above and bridge below. The pppd
// stand-in makes "ppp3" with pppd's link-local address and plays the peer's router, whose
// advertisement has the managed flag; Debian's dibbler-client runs on ppp3 (through the sandbox's
// dibbler-client, which gives it a working folder of its own). The link's far end is a second tun
// device in the namespace "isp", where Debian's dibbler-server answers as the peer's DHCPv6 server
// (in a mount namespace of its own, so that the host's /etc/dibbler and /var/lib/dibbler stay
// untouched).
//
// No time scale: the client keeps its full 15 s for the exchange on a loaded machine, and the
// stopped client its full 10 s.
#include <signal.h>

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

using ipchain::hex6;
using ipchain::read_file;

testsupport::Spec ppp_dhcpv6_spec() {
  // Both sides have an Ethernet interface, whose MAC the client's and the server's DUIDs take.
  testsupport::Spec s = pppline::base_spec();
  s.prepare = [](Topology &t) {
    ipchain::write_dibbler_server_folder(t, "bras3",
                                         " class { pool 2001:db8:3::100-2001:db8:3::1ff }\n"
                                         " option dns-server 2001:db8:3::54\n");
  };
  return s;
}

// The router advertisement with the managed flag; its RDNSS server is not the line's then.
constexpr const char *kUp6 = "up6 fe80::3 fe80::1\n";
constexpr const char *kManagedRouter = "ra 2001:db8:3::/64 2001:db8:53::53 M\n";

// The steps hold a reference to the topology, which is made after them.
class PppDhcpv6 : public ::testing::Test, public pppline::Steps {
 protected:
  PppDhcpv6() : pppline::Steps(t) {}

  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }

  // The running DHCPv6 client (Debian's program), 0 none.
  pid_t client() {
    for (const auto &p : t.processes()) {
      if (p.title == "/usr/sbin/dibbler-client") return p.pid;
    }
    return 0;
  }

  // A process's state letter ('T' stopped), 0 when it is gone.
  static char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
  }

  size_t client_runs() {
    const auto cmds = t.commands();
    return static_cast<size_t>(std::count(cmds.begin(), cmds.end(), "dibbler-client run " + conf_path()));
  }

  std::string conf_path() { return t.path("home/vl_id__03/dhcpv6c.conf"); }

  std::string conf_text(int rapid_commit) {
    return "script \"" + t.path("etc/dibbler/client.sh") + "\"\nduid-type duid-llt\nrapid-commit " +
           std::to_string(rapid_commit) + "\ninactive-mode\nlog-level 8\niface \"ppp3\" {\n ia\n"
           " option 16 hex 0x00000000\n option dns-server\n}\n";
  }

  Topology t{ppp_dhcpv6_spec()};
};

// The peer's server leases an address of its pool to ppp3; the line comes up with it, and the
// server's name server (not the advertisement's) reaches the line record and the resolver file.
TEST_F(PppDhcpv6, LeaseFromThePeersServerBringsTheLineUp) {
  ASSERT_TRUE(configure(1));
  // A process of the namespace "isp" names it for the far end of the link.
  const pid_t isp = t.start("isp-holder", {"sleep", "600"}, "isp");
  ASSERT_GT(isp, 0);
  // The router advertises once its server is ready, so that the client's first exchange is answered.
  ASSERT_TRUE(activate(std::string(kUp6) + "peer /proc/" + std::to_string(isp) +
                       "/ns/net bras3\nawait /tmp/server.ready\n" + kManagedRouter + "wait\n"));
  // The pppd stand-in makes bras3, then gives it the remote link-local address and sets it up, a
  // program run each. Debian's dibbler-server takes an interface without its link-local address
  // as not operational (its log: "not operational yet ... skipping it for now") and was not seen
  // to come back to it: it starts only once bras3 is up with that address.
  ASSERT_TRUE(t.wait_until([&] {
    return t.run({"ip", "-6", "addr", "show", "dev", "bras3", "scope", "link", "up"}, "isp").out.find("inet6 fe80:") !=
           std::string::npos;
  }, 30000));
  t.start("isp-dhcpv6", {"/usr/sbin/dibbler-server", "run", "-w", t.path("isp-dibbler")}, "isp",
          {{t.path("isp-dibbler"), "/etc/dibbler"}, {t.path("isp-dibbler/state"), "/var/lib/dibbler"}});
  ASSERT_TRUE(t.wait_until([&] {
    return read_file(t.path("isp-dhcpv6.log")).find("Accepting connections") != std::string::npos;
  }, 30000)) << read_file(t.path("isp-dhcpv6.log"));
  t.write("tmp/server.ready", "");

  Msg up;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON_INFO ev=8 vl=3 sender=ppp_ctrl u8@16=1", nullptr, 60000))
      << read_file(t.path("isp-dhcpv6.log"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=8 vl=3 sender=ppp_ctrl hex@78=" + hex6("2001:db8:3::54") +
                                           " str@1768=ppp3",
                                       &up));
  // The first global address record (message byte 285) is the lease: 2001:db8:3::1xx.
  EXPECT_EQ(hex6("2001:db8:3::").substr(0, 28),
            testsupport::hex(std::vector<uint8_t>(up.bytes.begin() + 285, up.bytes.begin() + 299)));
  EXPECT_EQ(up.at(299), 0x01);
  char leased[40];
  snprintf(leased, sizeof leased, "2001:db8:3::1%02x", up.at(300));
  EXPECT_EQ(read_file(conf_path()), conf_text(1));
  EXPECT_EQ(client_runs(), 1u);
  EXPECT_NE(t.run({"ip", "-6", "addr", "show", "dev", "ppp3"}).out.find(std::string("inet6 ") + leased + "/"),
            std::string::npos)
      << t.run({"ip", "-6", "addr", "show", "dev", "ppp3"}).out;
  const std::string resolv = read_file(t.path("etc/resolv.conf"));
  EXPECT_NE(resolv.find("nameserver 2001:0db8:0003:0000:0000:0000:0000:0054\n"), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find("2001:0db8:0053"), std::string::npos) << resolv;

  // Down: the client is asked to end before IPv6 goes off, then pppd; nothing of it is left.
  ASSERT_TRUE(deactivate());
  EXPECT_EQ(client(), 0);
  EXPECT_TRUE(t.wait_until([&] {
    return read_file(t.path("etc/resolv.conf")).find("2001:0db8:0003") == std::string::npos;
  }));
}

// A client that ends while the line comes up is started once more, without rapid commit; when that
// one ends too, IPv6 fails with code 4 (and so the IPv6-only line). No server answers here; the test
// ends the client as an outside event would.
TEST_F(PppDhcpv6, ClientEndedIsRestartedOnceWithoutRapidCommit) {
  ASSERT_TRUE(configure(1));
  ASSERT_TRUE(activate(std::string(kUp6) + kManagedRouter + "wait\n"));
  pid_t last = 0;
  for (int rapid : {1, 0}) {
    pid_t now = 0;
    ASSERT_TRUE(t.wait_until([&] { return (now = client()) != 0 && now != last; }, 30000)) << rapid;
    EXPECT_EQ(read_file(conf_path()), conf_text(rapid));
    last = now;
    ASSERT_EQ(kill(last, SIGKILL), 0);
  }
  ASSERT_TRUE(menu_ip(6, {4}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=11 vl=3 sender=ppp_ctrl", nullptr, 30000));
  EXPECT_EQ(client_runs(), 2u);
  EXPECT_EQ(client(), 0);
  EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/ppp3/disable_ipv6"), "1\n");
  ASSERT_TRUE(deactivate());
}

// A client that does not end when asked (stopped here, so the SIGTERM waits): 10 s later the IPv6
// stop ends on its own, the client is killed, and the IPv4 layer goes down its usual way (pppd's
// ip-down reported), so that the dual-stack line is taken down whole.
TEST_F(PppDhcpv6, ClientThatIgnoresItsStopIsKilledAndOnlyTheIpv6StopEnds) {
  ASSERT_TRUE(configure(2));
  ASSERT_TRUE(activate("up 203.0.113.10 203.0.113.1 198.51.100.53 198.51.100.54\n" + std::string(kUp6) +
                       kManagedRouter + "wait\n"));
  // The client is stopped once it runs its exchange (past its own start, where it could still end
  // by itself), and the stop is seen to hold before the line is taken down.
  pid_t stuck = 0;
  ASSERT_TRUE(t.wait_until([&] { return (stuck = client()) != 0; }, 30000));
  ASSERT_TRUE(t.wait_until([&] {
    return read_file(t.path("home/vl_id__03/dibbler-client/client.log")).find("Sending SOLICIT") != std::string::npos;
  }, 30000)) << read_file(t.path("home/vl_id__03/dibbler-client/client.log"));
  ASSERT_EQ(kill(stuck, SIGSTOP), 0);
  ASSERT_TRUE(t.wait_until([&] { return process_state(stuck) == 'T'; })) << process_state(stuck);
  EXPECT_TRUE(t.wait_until([&] {
    return read_file(t.path("etc/resolv.conf")).find("nameserver 198.51.100.53\n") != std::string::npos;
  }));

  t.send("vl_ctrl", "ppp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986 vl=3");
  ASSERT_TRUE(t.wait_log("DHCPv6 client did not end when asked, killed", 40000))
      << "the stopped client " << stuck << (process_state(stuck) == 0 ? " is gone" : " still exists");
  EXPECT_TRUE(t.wait_until([&] { return kill(stuck, 0) != 0; }));
  EXPECT_EQ(client(), 0);
  // IPv4 was left to its own stop: pppd's ip-down reached the menu and took the name servers away.
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_COMMON_PPP" && f.inst == 3u && f.b(0) == 3; },
                            nullptr, 30000));
  ASSERT_TRUE(t.peer("bridge").expect("MSG_CC_COMMON ev=9 sender=ppp_ctrl vl=3", nullptr, 30000));
  t.send("bridge", "ppp_ctrl", "MSG_CC_COMMON ev=10 svc=1 len=1986 vl=3");
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 sender=ppp_ctrl vl=3"));
  EXPECT_EQ(read_file(t.path("etc/resolv.conf")).find("198.51.100.53"), std::string::npos);
}

// The client goes with ppp_ctrl, however ppp_ctrl ends.
TEST_F(PppDhcpv6, ClientEndsWithPppCtrl) {
  ASSERT_TRUE(configure(1));
  ASSERT_TRUE(activate(std::string(kUp6) + kManagedRouter + "wait\n"));
  pid_t running = 0;
  ASSERT_TRUE(t.wait_until([&] { return (running = client()) != 0; }, 30000));
  const pid_t ppp_ctrl = t.pid_of("ppp_ctrl");
  ASSERT_GT(ppp_ctrl, 0);
  ASSERT_EQ(kill(ppp_ctrl, SIGKILL), 0);
  // Its supervisor went with ppp_ctrl, so whoever reaps orphans here collects it: gone or a zombie.
  EXPECT_TRUE(t.wait_until([&] {
    const std::string stat = read_file("/proc/" + std::to_string(running) + "/stat");
    const size_t name_end = stat.rfind(')');
    return stat.empty() || (name_end != std::string::npos && stat.compare(name_end + 2, 1, "Z") == 0);
  }));
  EXPECT_TRUE(t.wait_gone());
}

}  // namespace
