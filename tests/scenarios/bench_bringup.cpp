// The bring-up of scenario 1's line against a bare DHCP lease, for scripts/bench.sh (not a test of
// the suite): the whole device as in scenario 1 (without the internet access check), the data
// service started from the menu BENCH_REPS times (default 15), each time from a closed port: from
// the port's link-up report (MSG_MC_PL_ETH_IND link up) to the menu's "VL active" (MSG_MC_IND of
// line 3, event 2). Between two bring-ups, with the device's line down, BusyBox udhcpc takes a
// lease from the same dnsmasq over the same port (eth0's base "e1.6", the device's MAC), timed
// from its start to its end after the lease. Prints the medians of both and their difference.
// The times are those the harness reads the menu's frames at: the same for every repetition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr unsigned kLine = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

TEST(ScenarioBench, BringUpAgainstABareLease) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {"198.51.100.1/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", "198.51.100.1", "198.51.100.10")};
  Device d(device_spec(far));
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(dhcp_line({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0"})));
  t.write("bare.script", "#!/bin/sh\n");
  chmod(t.path("bare.script").c_str(), 0755);
  const int reps = getenv("BENCH_REPS") != nullptr ? std::max(1, atoi(getenv("BENCH_REPS"))) : 15;
  const Want link_up = {"the port's link-up report", [](const Frame &f) {
                          return f.dir == "RX" && f.name == "MSG_MC_PL_ETH_IND" && f.inst == kEth0 && f.b(0) == 1 &&
                                 f.b(1) == 3;
                        }};
  std::vector<double> device, bare;
  for (int r = 0; r < reps; ++r) {
    const size_t from = d.mark();
    ASSERT_TRUE(d.start(kData));
    std::vector<Frame> got;
    ASSERT_TRUE(d.sequence(from, {link_up, ind(kVl, kLine, 2)}, &got));
    device.push_back(static_cast<double>(got[1].at_ms - got[0].at_ms));
    const size_t down = d.mark();
    ASSERT_TRUE(d.stop(kData));
    ASSERT_TRUE(d.sequence(down, {ind(kService, kData, 5)}));
    ASSERT_TRUE(d.stop(kPhysical));
    ASSERT_TRUE(d.sequence(down, {ind(kPl, kEth0, 5)}));

    ASSERT_EQ(t.run({"ip", "link", "set", "e1.6", "up"}).status, 0);
    const int64_t t0 = testsupport::now_ms();
    const testsupport::RunResult lease =
        t.run({"busybox", "udhcpc", "-f", "-q", "-n", "-R", "-t", "5", "-i", "e1.6", "-s", t.path("bare.script")});
    bare.push_back(static_cast<double>(testsupport::now_ms() - t0));
    ASSERT_EQ(lease.status, 0) << lease.out;
    ASSERT_EQ(t.run({"ip", "link", "set", "e1.6", "down"}).status, 0);
  }
  const double dev = median(device), base = median(bare);
  std::printf("bring-up of line 3, link up to VL active: median %.0f ms (%d repetitions)\n", dev, reps);
  std::printf("bare udhcpc lease, start to lease:         median %.0f ms\n", base);
  std::printf("the device adds:                            %.0f ms (%.1fx the bare lease)\n", dev - base,
              base > 0 ? dev / base : 0.0);
}

}  // namespace
