// The bring-up of scenario 1's line against a bare DHCP lease, for scripts/bench.sh (not a test of
// the suite): the whole device as in scenario 1 (without the internet access check), the data
// service started from the menu BENCH_REPS times (default 15), each time from a closed port: from
// the port's link-up report (MSG_MC_PL_ETH_IND link up) to the menu's "VL active" (MSG_MC_IND of
// line 3, event 2). Between two bring-ups, with the device's line down, BusyBox udhcpc takes a
// lease from the same dnsmasq over the same port (eth0's base "e1.6", the device's MAC), timed
// from its start to its end after the lease. Prints the medians of both and their difference.
// The times are those the harness reads the menu's frames at: the same for every repetition.
// The device runs with a step trace (APPCORE_STEP_TRACE): for the repetition of the median
// bring-up it prints each message between the processes and each program start from the port's
// link-up report to "VL active" as the device itself timed them, with the gap before each, and the
// largest gaps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// One line of the step trace: its time (µs) and what it says ("MSG FROM TO NAME EV", "RUN ...").
struct Step {
  long long us = 0;
  std::string pid, what;
};

// The trace's lines from byte `from` on.
std::vector<Step> steps_from(const std::string &trace, size_t from) {
  std::vector<Step> out;
  std::istringstream in(trace.size() > from ? trace.substr(from) : std::string());
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    Step s;
    l >> s.us >> s.pid;
    std::getline(l >> std::ws, s.what);
    if (!s.what.empty()) out.push_back(s);
  }
  // Several processes append: in the order of their times.
  std::stable_sort(out.begin(), out.end(), [](const Step &a, const Step &b) { return a.us < b.us; });
  return out;
}

bool starts(const std::string &s, const std::string &head) { return s.rfind(head, 0) == 0; }
bool ends(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// From the message that carries eth0's link-up report towards the menu to the one that carries
// line 3's "VL active" (MSG_MC_IND event 2 of class 1, instance 3); empty when either is missing.
std::vector<Step> bring_up_steps(const std::vector<Step> &all) {
  const std::string link_up = " drv_comm MSG_MC_PL_ETH_IND 1 0/" + std::to_string(kEth0);
  const std::string active = " drv_comm MSG_MC_IND 2 1/" + std::to_string(kLine);
  size_t a = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string &w = all[i].what;
    if (a == all.size()) {
      if (starts(w, "MSG ") && ends(w, link_up)) a = i;
    } else if (starts(w, "MSG ") && ends(w, active)) {
      return std::vector<Step>(all.begin() + static_cast<long>(a), all.begin() + static_cast<long>(i) + 1);
    }
  }
  return {};
}

TEST(ScenarioBench, BringUpAgainstABareLease) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {"198.51.100.1/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", "198.51.100.1", "198.51.100.10")};
  char dir[] = "/tmp/appcore-bench-trace.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/steps.trace";
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{dir};
  testsupport::Spec spec = device_spec(far);
  spec.env.push_back("APPCORE_STEP_TRACE=" + trace);
  Device d(spec);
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
  std::vector<std::vector<Step>> traced;
  for (int r = 0; r < reps; ++r) {
    const size_t from = d.mark();
    const size_t trace_from = testsupport::read_file(trace).size();
    ASSERT_TRUE(d.start(kData));
    std::vector<Frame> got;
    ASSERT_TRUE(d.sequence(from, {link_up, ind(kVl, kLine, 2)}, &got));
    device.push_back(static_cast<double>(got[1].at_ms - got[0].at_ms));
    traced.push_back(bring_up_steps(steps_from(testsupport::read_file(trace), trace_from)));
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

  // The repetition whose traced bring-up is the median one, step by step.
  std::vector<std::pair<long long, size_t>> totals;
  for (size_t r = 0; r < traced.size(); ++r) {
    if (traced[r].size() >= 2) totals.emplace_back(traced[r].back().us - traced[r].front().us, r);
  }
  if (totals.empty()) {
    std::printf("steps: no traced bring-up (the trace lacks the link-up or the VL active message)\n");
    return;
  }
  std::sort(totals.begin(), totals.end());
  const std::vector<Step> &st = traced[totals[totals.size() / 2].second];
  std::printf("steps of the median traced bring-up (%.1f ms as the device timed it; gap before each step, ms):\n",
              static_cast<double>(totals[totals.size() / 2].first) / 1000);
  std::vector<std::pair<long long, size_t>> gaps;
  for (size_t i = 0; i < st.size(); ++i) {
    const long long gap = i == 0 ? 0 : st[i].us - st[i - 1].us;
    gaps.emplace_back(gap, i);
    std::printf("step %8.1f %8.1f  [%s] %s\n", static_cast<double>(gap) / 1000,
                static_cast<double>(st[i].us - st[0].us) / 1000, st[i].pid.c_str(), st[i].what.c_str());
  }
  std::sort(gaps.rbegin(), gaps.rend());
  std::printf("largest gaps (the step after the wait):\n");
  for (size_t i = 0; i < gaps.size() && i < 5; ++i) {
    std::printf("gap  %8.1f ms before %s\n", static_cast<double>(gaps[i].first) / 1000, st[gaps[i].second].what.c_str());
  }
}

}  // namespace
