// Scenario 9: a module process killed while the router runs over an Ethernet DHCP line (the setting
// of scenario 4, its LAN on the USB Ethernet port): the whole application ends, and within 2 s no
// process of it, no program it started, no queue, no address, route or rule of its lines and no
// firewall rule of it is left.
//
// The 2 s are the bound of a machine with time to spare; on a busy one everything takes longer in
// proportion, so the bound is scaled by the load per processor (the 1-minute load average over the
// processors the test may use) when that is above 1. The application's processes end here without the sanitizers' leak check at
// exit, which is the test build's cost (tens of processes checking their memory at once), not the
// device's.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr int64_t kBoundMs = 2000;

int64_t bound_ms() {
  double load[1] = {0};
  // The processors this test may run on: a run confined to some of the machine's (taskset, a CI
  // runner's share) shares those, whatever the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  const double per_cpu = getloadavg(load, 1) == 1 && cpus > 0 ? load[0] / static_cast<double>(cpus) : 1.0;
  return static_cast<int64_t>(static_cast<double>(kBoundMs) * std::max(1.0, per_cpu));
}

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "lan"};
  far.veths = {eth0("isp", {"198.51.100.1/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", "198.51.100.1", "198.51.100.10")};
  testsupport::Spec s = device_spec(far);
  add_usb_lan(s, "lan");
  s.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
  return s;
}

// Nothing of the application: its addresses, routes, rules and firewall rules as before it
// brought its lines up, no program of it, no queue.
testing::AssertionResult ended_clean(Topology &t, const Os &before) {
  const Os now = os(t);
  Os expected = before;
  expected.programs.clear();
  expected.queues.clear();
  return same(expected, now, false);
}

TEST(Scenario, ModuleKilledWhileTheLineIsUp) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(dhcp_line({"IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=15",
                                     "IP_PROFILE_CONFIGURATION_ID index=0 sig=4 u8@0=2 ip@1=10.4.0.1 ip@5=255.255.0.0 "
                                     "ip@9=10.4.0.100 ip@13=10.4.0.200 str@17=router.lan u32@67=86400"})));
  const Os before = os(t);

  d.say("the router with its WAN line by DHCP and its LAN");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kRouter));
  ASSERT_TRUE(d.confirm(from, kUsbEth));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, 3, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, 22, 2)}));
  ASSERT_TRUE(t.wait_until([&] { return runs(t, "dnsmasq") && runs(t, "udhcpd") && runs(t, "busybox udhcpc"); }));
  const Os up = os(t);
  EXPECT_FALSE(same(before, up, false)) << "the lines hold addresses, rules and firewall rules";

  d.say("ip_ctrl is killed");
  const pid_t victim = t.pid_of("ip_ctrl");
  ASSERT_GT(victim, 0);
  const int64_t limit = bound_ms();
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  const bool clean = t.wait_until([&] { return t.processes().empty() && ended_clean(t, before); }, 30000);
  const int64_t took = testsupport::now_ms() - t0;
  RecordProperty("ended_clean_after_ms", static_cast<int>(took));
  ASSERT_TRUE(clean) << ended_clean(t, before);
  EXPECT_LE(took, limit) << "everything gone after " << took << " ms (bound " << limit << " ms)";
  EXPECT_NE(t.log().find("The child <ip_ctrl> [pid: " + std::to_string(victim) + "] was exited with the status 9"),
            std::string::npos);
}

// A ping test that runs until it is stopped, over the data line by DHCPv4 (the far end the ISP's
// router), in a device of its own:
// - the ping's control process is killed (SIGKILL): the menu's stop gets no end report from it, the
//   30-s guard runs all the same and ends the test with its end record and the system error of a
//   program that would not stop; the dead control process is reaped and the test is released;
// - then process 0 is killed (SIGKILL) while the line is up: nothing
//   of the application is left, its network changes (the line's interface and address, its routes
//   and rules, its firewall rules) and the mounts of its web folders taken back by its keeper. The
//   time it took is recorded, not bounded: the keeper's undo runs after the modules' ends.
TEST(Scenario, TestControlProcessThenProcessZeroKilled) {
  constexpr const char *kIsp = "198.51.100.1";
  constexpr unsigned kLine = 3;
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, "198.51.100.10")};
  testsupport::Spec s = device_spec(far);
  s.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
  Device d(s);
  if (!d.ok()) return;
  Topology &t = d.t;
  // Ping (block 7): destination 0, no count (until stopped), every 200 ms, 100 bytes.
  ASSERT_TRUE(d.configure(dhcp_line({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
                                     "IP_ADDRESS_CONFIGURATION_ID index=0 u8@0=0 ip@1=" + std::string(kIsp),
                                     "IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
                                     "IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=0 u32@1=0 u16@5=200 u16@7=100 u8@9=1"})));
  const Os before = os(t);
  ASSERT_FALSE(t.mounts_under("home/www").empty()) << "the web folders are mounted";
  ASSERT_TRUE(d.start_data(kLine));

  d.say("a ping until stopped; its control process is killed");
  TestRun test(d);
  test.start(2);
  ASSERT_FALSE(test.record(2).empty()) << "a reply";
  const pid_t tc = t.pid_of("test_ctrl");
  // The control process: test_ctrl's child whose child (in a process group of its own) is ping.
  pid_t ctrl = -1;
  for (const testsupport::ProcInfo &p : t.processes()) {
    if (p.ppid != tc) continue;
    const std::string id = std::to_string(p.pid);
    std::istringstream children(testsupport::read_file("/proc/" + id + "/task/" + id + "/children"));
    for (std::string child; children >> child;) {
      if (testsupport::read_file("/proc/" + child + "/comm") == "ping\n") ctrl = p.pid;
    }
  }
  ASSERT_GT(ctrl, 0) << "the control process of the ping";
  ASSERT_EQ(kill(ctrl, SIGKILL), 0);
  d.say("the menu stops the test: the guard ends it");
  test.request(2, 2);
  const Records recs = test.to_end(60000);
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs.back().size(), 8u) << "the end record";
  Frame fault;
  EXPECT_TRUE(d.first(test.from(), {"MSG_MC_SYSTEM_ERROR of origin 10", [](const Frame &f) {
                                      return f.dir == "RX" && f.name == "MSG_MC_SYSTEM_ERROR" && f.b(0) == 10;
                                    }},
                      &fault, 5000));
  ASSERT_TRUE(test.release(2));
  EXPECT_TRUE(kill(ctrl, 0) != 0 && errno == ESRCH) << "the dead control process reaped";
  const Os up = os(t);
  EXPECT_FALSE(same(before, up, false)) << "the line holds addresses, routes and rules";

  d.say("process 0 is killed");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  const bool clean = t.wait_until(
      [&] { return t.processes().empty() && ended_clean(t, before) && t.mounts_under("home/www").empty(); }, 30000);
  const int64_t took = testsupport::now_ms() - t0;
  RecordProperty("ended_clean_after_ms", static_cast<int>(took));
  printf("everything of the application gone %lld ms after the SIGKILL of process 0\n", static_cast<long long>(took));
  ASSERT_TRUE(clean) << ended_clean(t, before).message() << "\nmounts left: " << t.mounts_under("home/www").size();
}

}  // namespace
