// Scenario 9: a module process killed while the router runs over an Ethernet DHCP line (the setting
// of scenario 4, its LAN on the USB Ethernet port): the whole application ends, and within 2 s no
// process of it, no program it started, no queue, no address, route or rule of its lines and no
// firewall rule of it is left.
//
// The 2 s are the bound of a machine with time to spare; on a busy one everything takes longer in
// proportion, so the bound is scaled by the load per processor (the 1-minute load average) when
// that is above 1. The application's processes end here without the sanitizers' leak check at
// exit, which is the test build's cost (tens of processes checking their memory at once), not the
// device's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr int64_t kBoundMs = 2000;

int64_t bound_ms() {
  double load[1] = {0};
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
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

}  // namespace
