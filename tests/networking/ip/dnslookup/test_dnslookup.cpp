// dnslookup in the real appcore, with the real dns_ctrl writing the resolver file: kpeer plays
// ip_ctrl (the line's name servers) and the callers (test_ctrl, sv_ctrl, tr069_ctrl, vl_ctrl). The
// name server is the real dnsmasq in the namespace "wan" with address, SRV and NAPTR records; a
// second server address there only takes the questions and never answers (socat).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Msg;

// Addresses as the request carries them: IPv4 first octet last, IPv6 in network order.
constexpr const char *V4_DNSMASQ = "356433C6";  // 198.51.100.53
constexpr const char *V4_SILENT = "366433C6";   // 198.51.100.54
constexpr const char *V4_NONE = "00000000";
constexpr const char *V6_DNSMASQ = "20010DB8000000000000000000000053";
constexpr const char *V6_NONE = "00000000000000000000000000000000";
// The line: 198.51.100.1 and 2001:db8::1 (global, usable, /64) on w0.
constexpr const char *OWN_V4 = "016433C6";
constexpr const char *OWN_V6_RECORD = "20010DB8000000000000000000000001" "0140040E" "000000000000000000000000" "00";

testsupport::Spec lookup_spec() {
  testsupport::Spec s;
  s.rows = {"dnslookup", "dns_ctrl"};
  s.kpeers = {"ip_ctrl", "test_ctrl", "sv_ctrl", "tr069_ctrl", "vl_ctrl"};
  s.net.own = true;
  s.net.namespaces = {"wan"};
  s.net.veths = {{.name = "w0", .ns = "", .peer = "w1", .peer_ns = "wan",
                  .addrs = {"198.51.100.1/24", "2001:db8::1/64", "fe80::1/64"},
                  .peer_addrs = {"198.51.100.53/24", "198.51.100.54/24", "2001:db8::53/64", "fe80::53/64"}}};
  s.net.daemons = {
      {.name = "server",
       .ns = "wan",
       .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
                "--user=root", "--bind-interfaces", "--listen-address=198.51.100.53",
                "--listen-address=2001:db8::53", "--listen-address=fe80::53",
                "--host-record=host.example.test,192.0.2.80,2001:db8::80", "--host-record=ll.example.test,192.0.2.99",
                "--host-record=sip1.example.test,192.0.2.11", "--host-record=sip2.example.test,192.0.2.12",
                "--srv-host=_sip._udp.example.test,sip1.example.test,5060,10,5",
                "--srv-host=_sip._udp.example.test,sip2.example.test,5060,10,20",
                "--naptr-record=example.test,20,10,U,E2U+sip,,sip1.example.test",
                "--naptr-record=example.test,10,10,S,SIP+D2U,,_sip._udp.example.test"},
       .ready = "started, version"},
      {.name = "silent", .ns = "wan", .argv = {"socat", "-u", "UDP-RECV:53,bind=198.51.100.54", "/dev/null"}},
  };
  return s;
}

struct Request {
  unsigned kind = 3, process = 4, inst = 2;
  std::string host = "host.example.test";
  unsigned type = 2, ipv6_only = 0, record = 0;
  std::string v4_servers = std::string(V4_DNSMASQ) + V4_NONE;
  std::string v6_servers = V6_DNSMASQ;
  std::string link_local = V6_NONE;
  std::string ifname = "w0";
};

class Dnslookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    t.send("ip_ctrl", "dns_ctrl", std::string("MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=") + V4_DNSMASQ);
    t.send("ip_ctrl", "dns_ctrl", std::string("MSG_CC_DNS_COMMON len=18 ev=0 u8@16=1 hex@17=") + V6_DNSMASQ);
    ASSERT_TRUE(resolv_conf_has_both());
  }
  bool resolv_conf_has_both() {
    return t.wait_until([&] {
      const std::string s = read(t.path("etc/resolv.conf"));
      return s.find("198.51.100.53") != std::string::npos && s.find(":0053") != std::string::npos;
    });
  }
  static std::string read(const std::string &p) {
    FILE *f = fopen(p.c_str(), "r");
    if (f == nullptr) return "";
    std::string s;
    char b[512];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
  }
  void start(const std::string &from, const Request &r) {
    t.send(from, "dnslookup",
           "MSG_CE_DNSLOOKUP_COMMON len=318 ev=0 str@16=" + r.host + " u8@96=" + std::to_string(r.type) +
               " be32@97=" + std::to_string(r.kind) + " u8@101=" + std::to_string(r.process) +
               " u8@102=" + std::to_string(r.inst) + " u8@103=" + std::to_string(r.ipv6_only) + " hex@104=" +
               r.v6_servers + " hex@152=" + r.v4_servers + " hex@160=" + OWN_V6_RECORD + " hex@292=" + r.link_local +
               " str@308=" + r.ifname + " hex@328=" + OWN_V4 + " u8@332=" + std::to_string(r.record));
  }
  void stop(const std::string &from, unsigned kind, unsigned inst) {
    t.send(from, "dnslookup",
           "MSG_CE_DNSLOOKUP_COMMON len=318 ev=1 be32@97=" + std::to_string(kind) + " u8@102=" + std::to_string(inst));
  }
  static std::string hex(const Msg &m, size_t from, size_t n) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += d[m.at(from + i) >> 4];
      s += d[m.at(from + i) & 15];
    }
    return s;
  }

  testsupport::Topology t{lookup_spec()};
};

// Result record fields at their message offsets, for a result that starts at `at`.
struct At {
  size_t at;
  size_t v6_found() const { return at + 81; }
  size_t v6_code() const { return at + 82; }
  size_t v6() const { return at + 83; }
  size_t v4_found() const { return at + 99; }
  size_t v4_code() const { return at + 100; }
  size_t v4() const { return at + 101; }
  size_t naptr_flag() const { return at + 105; }
  size_t replacement() const { return at + 106; }
  size_t transport() const { return at + 186; }
};

TEST_F(Dnslookup, TestLookupOfBothFamiliesAndRefusedRequests) {
  start("test_ctrl", {});
  Msg m;
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON len=189 be16@15=112 class=3 inst=2 test=2", &m));
  const At r{17};
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m.bytes[17])), "host.example.test");
  EXPECT_EQ(m.at(r.v6_found()), 1);
  EXPECT_EQ(m.at(r.v6_code()), 0);
  EXPECT_EQ(hex(m, r.v6(), 16), "20010DB8000000000000000000000080");
  EXPECT_EQ(m.at(r.v4_found()), 1);
  EXPECT_EQ(m.at(r.v4_code()), 0);
  EXPECT_EQ(hex(m, r.v4(), 4), "500200C0");
  EXPECT_EQ(m.at(r.naptr_flag()), 5);
  EXPECT_TRUE(t.peer("test_ctrl").quiet("MSG_CE_TEST_COMMON be16@15=111"));

  // An empty name: codes 53 for both, nothing asked.
  Request empty;
  empty.host = "";
  start("test_ctrl", empty);
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112", &m));
  EXPECT_EQ(m.at(r.v4_code()), 53);
  EXPECT_EQ(m.at(r.v6_code()), 53);

  // A caller kind without an answer is resolved and its result dropped; a short request is refused.
  Request four;
  four.kind = 4;
  start("test_ctrl", four);
  ASSERT_TRUE(t.wait_log("unknown bTypeId 4"));
  t.send("test_ctrl", "dnslookup", "MSG_CE_DNSLOOKUP_COMMON len=20 ev=0");
  ASSERT_TRUE(t.wait_log("MSG_CE_DNSLOOKUP_COMMON with 20 body bytes dropped"));
  // Still serving.
  start("test_ctrl", {});
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112"));
}

TEST_F(Dnslookup, SrvNaptrSilentServerAndMissingIpv6Server) {
  // SRV (10,5) and (10,20): the second target.
  Request srv;
  srv.kind = 2, srv.process = 2, srv.inst = 5, srv.type = 0, srv.record = 3;
  srv.host = "_sip._udp.example.test";
  start("sv_ctrl", srv);
  Msg m;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CE_SERVICE_COMMON len=188 ev=40 class=2 inst=5 svc=5", &m));
  const At s{16};
  EXPECT_EQ(m.at(s.v4_code()), 0);
  EXPECT_EQ(hex(m, s.v4(), 4), "0C0200C0");  // sip2: 192.0.2.12

  // NAPTR: "U" does not count, "S" "SIP+D2U" leads through SRV to the address.
  Request naptr = srv;
  naptr.host = "example.test";
  naptr.record = 4;
  start("sv_ctrl", naptr);
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CE_SERVICE_COMMON ev=40", &m));
  EXPECT_EQ(m.at(s.v4_found()), 1);
  EXPECT_EQ(hex(m, s.v4(), 4), "0C0200C0");
  EXPECT_EQ(m.at(s.naptr_flag()), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m.bytes[s.replacement()])), "_sip._udp.example.test");
  EXPECT_EQ(m.at(s.transport()), 0);

  // A first server that never answers: the second one's address, code 0.
  Request silent;
  silent.kind = 11, silent.process = 20, silent.inst = 0, silent.type = 0;
  silent.v4_servers = std::string(V4_SILENT) + V4_DNSMASQ;
  start("tr069_ctrl", silent);
  ASSERT_TRUE(t.peer("tr069_ctrl").expect("MSG_CE_TR069_COMMON len=196 ev=2 class=11 inst=0", &m, 30000));
  const At a{24};
  EXPECT_EQ(m.at(a.v4_found()), 1);
  EXPECT_EQ(m.at(a.v4_code()), 0);
  EXPECT_EQ(hex(m, a.v4(), 4), "500200C0");

  // Without an IPv6 server in resolv.conf, an IPv6-only lookup ends with 49.
  t.send("ip_ctrl", "dns_ctrl", std::string("MSG_CC_DNS_COMMON len=18 ev=1 u8@16=1 hex@17=") + V6_DNSMASQ);
  ASSERT_TRUE(t.wait_until([&] { return read(t.path("etc/resolv.conf")) == "nameserver 198.51.100.53\n"; }));
  Request v6;
  v6.type = 1;
  v6.ipv6_only = 1;
  start("test_ctrl", v6);
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112", &m));
  EXPECT_EQ(m.at(At{17}.v6_found()), 0);
  EXPECT_EQ(m.at(At{17}.v6_code()), 49);
}

TEST_F(Dnslookup, LinkLocalServerThroughTheLinesInterface) {
  // fe80::53 from fe80::1, over the interface the request names.
  Request ll;
  ll.host = "ll.example.test";
  ll.type = 0;
  ll.ipv6_only = 1;
  ll.v6_servers = "FE800000000000000000000000000053";
  ll.link_local = "FE800000000000000000000000000001";
  start("test_ctrl", ll);
  Msg m;
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112", &m));
  EXPECT_EQ(m.at(At{17}.v4_found()), 1);
  EXPECT_EQ(hex(m, At{17}.v4(), 4), "630200C0");  // 192.0.2.99
  // Without an interface name a link-local server cannot be reached.
  ll.ifname = "";
  start("test_ctrl", ll);
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112", &m));
  EXPECT_EQ(m.at(At{17}.v4_found()), 0);
  EXPECT_NE(m.at(At{17}.v4_code()), 0);
  EXPECT_TRUE(t.wait_log("LINKLOCAL IPV6, but no interfacename"));
}

TEST_F(Dnslookup, LookupsRunInTurnAndStopsAreAnsweredOnce) {
  // Each lookup asks the silent server first, so it runs for seconds; the others wait.
  const std::string slow = std::string(V4_SILENT) + V4_DNSMASQ;
  Request service;
  service.kind = 2, service.process = 2, service.inst = 7, service.type = 0;
  service.v4_servers = slow;
  start("sv_ctrl", service);
  Request test;
  test.type = 0;
  test.v4_servers = slow;
  start("test_ctrl", test);
  Request tr069;
  tr069.kind = 11, tr069.process = 20, tr069.inst = 0, tr069.type = 0;
  tr069.v4_servers = slow;
  start("tr069_ctrl", tr069);
  Request vl;
  vl.kind = 1, vl.process = 5, vl.inst = 9, vl.type = 0;
  start("vl_ctrl", vl);

  // A waiting lookup that is stopped is answered at once, with its stop indication only.
  stop("vl_ctrl", 1, 9);
  Msg vl_stop;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CE_VL_COMMON len=245 ev=10 inst=9", &vl_stop));
  // The running one is stopped: it ends with event 39 alone, and only then the test's lookup runs.
  stop("sv_ctrl", 2, 7);
  Msg sv_stop, test_answer, tr069_answer;
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CE_SERVICE_COMMON len=188 ev=39 svc=7", &sv_stop, 30000));
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON be16@15=112 test=2", &test_answer, 30000));
  ASSERT_TRUE(t.peer("tr069_ctrl").expect("MSG_CE_TR069_COMMON ev=2", &tr069_answer, 30000));
  EXPECT_EQ(test_answer.at(17 + 99), 1);
  EXPECT_EQ(tr069_answer.at(24 + 99), 1);
  // One after the other: each waited out the silent server's time-out after the one before.
  EXPECT_LT(vl_stop.at_ms, sv_stop.at_ms);
  EXPECT_GE(test_answer.at_ms - sv_stop.at_ms, 2000);
  EXPECT_GE(tr069_answer.at_ms - test_answer.at_ms, 2000);
  EXPECT_TRUE(t.peer("sv_ctrl").quiet("MSG_CE_SERVICE_COMMON ev=40"));
  EXPECT_TRUE(t.peer("vl_ctrl").quiet("MSG_CE_DNSLOOKUP_COMMON"));

  // A stop for a lookup that is gone: a test still hears event 111; a line without a process byte
  // gets nothing.
  stop("test_ctrl", 3, 2);
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CE_TEST_COMMON len=189 be16@15=111 test=2"));
  stop("vl_ctrl", 1, 9);
  ASSERT_TRUE(t.wait_log("unknown bProcessId 0"));
}

}  // namespace
