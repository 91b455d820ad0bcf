// dns_ctrl in the real appcore: kpeer plays ip_ctrl (name servers, own addresses, the rewrite
// request) and sv_ctrl (a user of the forwarder). The forwarder is the real dnsmasq in the test's
// own network namespace; upstream, a second real dnsmasq in the namespace "wan" is the name server
// the IP layer learnt, and a client in the namespace "lan" asks through the forwarder.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "networking/ip/dns_ctrl/dns_ctrl.h"
#include "support/topology.h"

namespace {

using testsupport::Msg;

// 198.51.100.53 as the record carries it (IP_ADDR_NUMB_TYPE: the last octet first).
const std::string V4_SERVER = "u8@16=0 hex@17=356433C6";
const std::string V6_SERVER = "u8@16=1 hex@17=20010DB8000000000000000000000053";
constexpr const char *V6_LINE = "nameserver 2001:0db8:0000:0000:0000:0000:0000:0053\n";
constexpr const char *V4_LINE = "nameserver 198.51.100.53\n";

testsupport::Spec dns_spec() {
  testsupport::Spec s;
  s.rows = {"dns_ctrl"};
  s.kpeers = {"ip_ctrl", "sv_ctrl"};
  s.net.own = true;
  s.net.namespaces = {"wan", "lan"};
  s.net.veths = {
      {.name = "w0", .ns = "", .peer = "w1", .peer_ns = "wan", .addrs = {"198.51.100.1/24"},
       .peer_addrs = {"198.51.100.53/24"}},
      {.name = "l0", .ns = "", .peer = "l1", .peer_ns = "lan", .addrs = {"192.0.2.1/24"},
       .peer_addrs = {"192.0.2.2/24"}},
  };
  s.net.daemons = {{.name = "upstream",
                    .ns = "wan",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--user=root", "--bind-interfaces", "--listen-address=198.51.100.53",
                             "--host-record=www.example.test,203.0.113.7"},
                    .ready = "started, version"}};
  return s;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DnsCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
  }
  void ip(unsigned ev, const std::string &record) {
    t.send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=" + std::to_string(ev) + " " + record);
  }
  void sv(unsigned reg, unsigned inst) {
    t.send("sv_ctrl", "dns_ctrl",
           "MSG_CC_DNS_COMMON len=18 ev=4 u8@16=" + std::to_string(reg) + " u8@17=2 u8@18=" + std::to_string(inst));
  }
  testing::AssertionResult file_is(const std::string &rel, const std::string &want) {
    if (t.wait_until([&] { return read_file(t.path(rel)) == want; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << rel << " is \"" << read_file(t.path(rel)) << "\", not \"" << want << "\"";
  }
  // The pid of the running dnsmasq of the application, 0 when none runs.
  pid_t dnsmasq() {
    for (const auto &p : t.processes()) {
      if (p.title.find("dnsmasq") != std::string::npos) return p.pid;
    }
    return 0;
  }
  // A LAN client asks the forwarder until the answer holds the address (a just restarted dnsmasq
  // may not listen yet).
  testing::AssertionResult resolves(const std::string &name, const std::string &addr) {
    testsupport::RunResult r;
    for (int i = 0; i < 10; ++i) {
      r = t.run({"busybox", "nslookup", name, "192.0.2.1"}, "lan", 30000);
      if (r.out.find(addr) != std::string::npos) return testing::AssertionSuccess();
      t.pump(500);
    }
    return testing::AssertionFailure() << name << " not resolved to " << addr << ":\n" << r.out;
  }

  testsupport::Topology t{dns_spec()};
};

TEST_F(DnsCtrl, NameServersAreCountedAndWrittenIpv6First) {
  // The empty files are there from the start; hosts always begins with localhost.
  ASSERT_TRUE(file_is("etc/resolv.conf", ""));
  ASSERT_TRUE(file_is("etc/hosts", "127.0.0.1   localhost\n"));

  ip(0, V4_SERVER);  // VL 3
  ip(0, V4_SERVER);  // VL 4
  ip(0, V6_SERVER);
  ASSERT_TRUE(file_is("etc/resolv.conf", std::string(V6_LINE) + V4_LINE));
  ip(1, V4_SERVER);
  // The rewrite request orders the check after the removal.
  t.send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=6 u8@16=3");
  Msg done;
  ASSERT_TRUE(t.peer("ip_ctrl").expect("MSG_CC_DNS_COMMON ev=7 vl=3 sender=dns_ctrl", &done));
  EXPECT_EQ(read_file(t.path("etc/resolv.conf")), std::string(V6_LINE) + V4_LINE);
  ip(1, V4_SERVER);
  ASSERT_TRUE(file_is("etc/resolv.conf", V6_LINE));

  // Own addresses go to the hosts file under the device's name; zero addresses and unknown
  // families change nothing.
  ip(2, "u8@16=0 hex@17=010200C0");
  ip(2, "u8@16=0 hex@17=00000000");
  ip(2, "u8@16=7 hex@17=010200C0");
  ip(2, "u8@16=1 hex@17=20010DB8000000000000000000000001");
  ASSERT_TRUE(file_is("etc/hosts", std::string("127.0.0.1   localhost\n") +
                                       "2001:0db8:0000:0000:0000:0000:0000:0001   linetester.local\n" +
                                       "192.0.2.1   linetester.local\n"));
  ip(3, "u8@16=0 hex@17=010200C0");
  ASSERT_TRUE(file_is("etc/hosts", std::string("127.0.0.1   localhost\n") +
                                       "2001:0db8:0000:0000:0000:0000:0000:0001   linetester.local\n"));
  // A short message and an unknown event are refused with a log line.
  t.send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=3 ev=0");
  ASSERT_TRUE(t.wait_log("MSG_CC_DNS_COMMON with 3 body bytes dropped"));
  t.send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=9");
  ASSERT_TRUE(t.wait_log("rcvd disallowed event message <9>"));
  // Nobody registered: no forwarder.
  EXPECT_EQ(dnsmasq(), 0);
}

TEST_F(DnsCtrl, ForwarderRunsWhileUsersAreRegistered) {
  ip(0, V4_SERVER);
  ASSERT_TRUE(file_is("etc/resolv.conf", V4_LINE));
  const int64_t asked = testsupport::now_ms();
  sv(1, 5);
  Msg answer;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=1 inst=5 svc=5", &answer, 30000));
  EXPECT_GE(answer.at_ms - asked, 2000) << "answered before dnsmasq settled";
  const pid_t first = dnsmasq();
  ASSERT_NE(first, 0);
  EXPECT_NE(std::find_if(t.commands().begin(), t.commands().end(),
                         [](const std::string &c) { return c == "dnsmasq -d --local-service"; }),
            t.commands().end());

  // A LAN client's question goes through the forwarder to the upstream server.
  EXPECT_TRUE(resolves("www.example.test", "203.0.113.7"));

  // A second user is answered at once while the forwarder runs.
  sv(1, 6);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=1 inst=6 svc=6"));

  // A name-server change restarts it with the new files.
  ip(0, V6_SERVER);
  ASSERT_TRUE(t.wait_until([&] { const pid_t p = dnsmasq(); return p != 0 && p != first; }, 30000));
  EXPECT_TRUE(resolves("www.example.test", "203.0.113.7"));

  // Each unregister is answered at once; the last one ends the forwarder.
  sv(0, 6);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=0 inst=6"));
  EXPECT_NE(dnsmasq(), 0);
  sv(0, 5);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=0 inst=5"));
  ASSERT_TRUE(t.wait_until([&] { return dnsmasq() == 0; }, 30000));
  // One unregister too many is logged and still answered.
  sv(0, 7);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=0 inst=7"));
  EXPECT_TRUE(t.wait_log("wrong unregister request"));
}

TEST_F(DnsCtrl, ForwarderThatCannotRunIsStartedAgainOnlyAfterTheStartGuard) {
  // Port 53 is taken by another dnsmasq (its TCP listener cannot be shared): each forwarder ends
  // right after its start.
  const pid_t blocker = t.start("blocker", {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=",
                                            "--no-resolv", "--no-hosts", "--user=root"});
  ASSERT_GT(blocker, 0);
  ASSERT_TRUE(t.wait_until([&] { return read_file(t.path("blocker.log")).find("started") != std::string::npos; }));
  auto starts = [&] {
    const auto c = t.commands();
    return std::count(c.begin(), c.end(), std::string("dnsmasq -d --local-service"));
  };
  sv(1, 3);
  ASSERT_TRUE(t.wait_until([&] { return starts() >= 2; }, 30000));
  const int64_t second = testsupport::now_ms();
  ASSERT_TRUE(t.wait_until([&] { return starts() >= 3; }, 30000));
  EXPECT_GE(testsupport::now_ms() - second, 2500) << "started again without waiting for the start guard";
  EXPECT_TRUE(t.peer("sv_ctrl").quiet("MSG_CC_DNS_COMMON ev=5", 100));
  // Once the port is free the forwarder runs and the user is answered.
  kill(blocker, SIGKILL);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=1 inst=3", nullptr, 30000));
  EXPECT_NE(dnsmasq(), 0);
}

TEST_F(DnsCtrl, ReportsOfOtherSendersAreRefused) {
  // Only the process's own ctrl process reports on dnsmasq: a report from elsewhere could name any
  // pid for the SIGTERM that follows.
  sv(1, 1);
  t.send("ip_ctrl", "dns_ctrl", "MSG_CE_DNSMASQ_COMMON len=9 ev=0 be32@16=1");
  ASSERT_TRUE(t.wait_log("MSG_CE_DNSMASQ_COMMON from <7> with 9 body bytes dropped"));
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_DNS_COMMON ev=5 u8@16=1 inst=1", nullptr, 30000));
  EXPECT_NE(dnsmasq(), 0);
}

}  // namespace
