// The traceroute test in the real appcore, in the lab of the IP diagnostics (ip_lab.h): the device's
// traceroute (sim/traceroute) runs Debian's traceroute over rtr to far.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test/core/ip_lab.h"

namespace {

constexpr uint8_t TYPE = 3;
using iplab::IpLab;
using V = std::vector<int>;
using Records = std::vector<std::vector<uint8_t>>;

class TracerouteTest : public IpLab {
 protected:
  // The traceroute settings of IP profile 0 (its block 8): 5 hops, 1 query, the wait given.
  void configure_traceroute(unsigned dest, unsigned wait_ms = 1000) {
    configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@0=" + std::to_string(dest) +
               " u16@1=5 u16@3=1 u16@5=" + std::to_string(wait_ms)});
  }
  // The IPv4 addresses of the hop records with an address, in order.
  static std::vector<std::string> hops(const Records &recs) {
    std::vector<std::string> out;
    for (const auto &r : recs) {
      if (r[0] != 4 || r.size() != 106 || r[5] == 0) continue;
      out.push_back(std::to_string(r[89]) + "." + std::to_string(r[88]) + "." + std::to_string(r[87]) + "." +
                    std::to_string(r[86]));
    }
    return out;
  }
  // The device's traceroute the application runs: a process named "traceroute" whose parent is a
  // process of the application (the test's control process); 0 when there is none.
  pid_t standin() {
    std::set<pid_t> app_pids;
    for (const auto &p : app->processes()) app_pids.insert(p.pid);
    DIR *d = opendir("/proc");
    pid_t found = 0;
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr && found == 0;) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(traceroute)") == std::string::npos) continue;
      const pid_t ppid = static_cast<pid_t>(atoi(line.c_str() + close + 4));
      if (app_pids.count(ppid) != 0) found = pid;
    }
    if (d != nullptr) closedir(d);
    return found;
  }
};

// The trace to far: the command line, a record 4 for rtr and one for far, destination reached
// {1, 12}. far drops ICMP: hops answer, the destination not {0, 14}; rtr sends and forwards no ICMP
// either: nothing answers, a failure.
TEST_F(TracerouteTest, ToTheFarEndAndWhereIcmpIsDropped) {
  if (!start()) return;
  configure_traceroute(0);
  request(1, 3);
  Records recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{54, 0}));
  EXPECT_EQ(hops(recs), (std::vector<std::string>{"192.0.2.1", "198.51.100.2"}));
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 12}));
  EXPECT_NE(program_log("traceroute").find("traceroute -m 5 -q 1 -w 1.000 -s 192.0.2.2 -b 3 -I 198.51.100.2"),
            std::string::npos)
      << program_log("traceroute");

  release(TYPE);
  ASSERT_EQ(app->run({"iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"}, "far").status, 0);
  request(1, 3);
  recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(hops(recs), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 0, 14}));

  release(TYPE);
  for (const char *chain : {"OUTPUT", "FORWARD"}) {
    ASSERT_EQ(app->run({"iptables", "-A", chain, "-p", "icmp", "-j", "DROP"}, "rtr").status, 0);
  }
  request(1, 3);
  recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(hops(recs).empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1]}), (V{0, 0}));
}

// A host name through dnslookup: records 54 and 53, then the trace. A trace that hangs after its
// first hop (its process group stopped): the watchdog kills it, the test fails, and no traceroute
// is left.
TEST_F(TracerouteTest, ByNameAndAHangingTrace) {
  if (!start()) return;
  name_server();
  configure_traceroute(2);
  request(1, 3);
  Records recs = records_to_end();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ((V{recs[0][0], recs[0][1], recs[1][0]}), (V{54, 1, 53})) << "IPv6 first";
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 12}));
  EXPECT_NE(program_log("traceroute").find("traceroute6 -m 5 -q 1 -w 1.000 -i dut0 -b 3 -I 2001:0db8:0002"),
            std::string::npos)
      << program_log("traceroute");

  release(TYPE);
  ASSERT_EQ(app->run({"iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"}, "far").status, 0);
  configure_traceroute(0, 5000);
  request(1, 3);
  std::vector<uint8_t> r;
  do {
    r = record();
  } while (!r.empty() && r[0] != 4);
  ASSERT_FALSE(r.empty()) << "the first hop";
  const pid_t trace = standin();
  ASSERT_GT(trace, 0);
  ASSERT_EQ(kill(-trace, SIGSTOP), 0);
  recs = records_to_end(60000);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1]}), (V{0, 0})) << "killed by the watchdog: no pass";
  EXPECT_TRUE(app->wait_until([&] { return kill(-trace, 0) != 0; })) << "a traceroute is left";
}

// Stops while the name is looked up, with kpeer as dnslookup: its confirmation ends the test
// {0, 1}; without one the test ends after 5 s with error 13.
TEST_F(TracerouteTest, StopsWhileResolving) {
  if (!start({.kpeers = {"dnslookup"}})) return;
  configure_traceroute(2);
  testsupport::Peer &dns = app->peer("dnslookup");
  request(1, 3);
  ASSERT_TRUE(dns.expect("MSG_CE_DNSLOOKUP_COMMON ev=0"));
  request(2, 3);
  ASSERT_TRUE(dns.expect("MSG_CE_DNSLOOKUP_COMMON ev=1"));
  dns.send("test_ctrl", "MSG_CE_TEST_COMMON class=3 test=3 len=2 be16@15=111");
  Records recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 0, 1}));

  release(TYPE);
  request(1, 3);
  ASSERT_TRUE(dns.expect("MSG_CE_DNSLOOKUP_COMMON ev=0"));
  request(2, 3);
  const int64_t t0 = testsupport::now_ms();
  recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 0, 13}));
  EXPECT_GE(testsupport::now_ms() - t0, 4000);
}

}  // namespace
