// Scenario 9: a module process killed while the router runs over an Ethernet DHCP line (the setting
// of scenario 4, its LAN on the USB Ethernet port): the whole application ends, and within 2 s no
// process of it, no program it started, no queue, no address, route or rule of its lines and no
// firewall rule of it is left.
//
// The 2 s are the bound of a machine with time to spare; on a busy one everything takes longer in
// proportion, so the bound is scaled by the load per processor (over the processors the test may
// use) when that is above 1: the 1-minute load average, or the load others put on those processors
// while the application ends, whichever is larger. The application's processes end here without
// the sanitizers' leak check at exit, which is the test build's cost (tens of processes checking
// their memory at once), not the device's.
//
// The other ways the device ends on a host, each with the data line up by DHCPv4, the web folders
// mounted and tests running (a ping until stopped, and the device's iperf3 server): process 0
// killed; SIGINT or SIGHUP to appcore's process group (Ctrl-C in its terminal, the terminal hanging
// up); SIGKILL of the whole group and appcore started again on the same root; a second appcore on a
// root in use. The time from the signal to "nothing left" is recorded, not bounded.
//
// The orderly end (SIGTERM to process 0) with the same line and tests while a module process is held
// in the kernel past its kill (the menu asked main_ctrl for a file of a data store that does not
// answer): process 0 goes on without it after a short grace and takes everything back, a second
// appcore on the root starts and ends in order meanwhile, and the held process is collected once
// the store lets it go.
//
// And as a host really starts and ends it, with the same line and tests:
// - appcore started by a parent that ignores SIGCHLD, blocks some signals (SIGTERM among them) and
//   leaves a descriptor open (a daemon or a service manager hands such a state down through exec):
//   the menu's handshake completes, the line comes up, a ping of a fixed count runs to its end with
//   every reply, and the orderly end (SIGTERM to process 0) leaves nothing, not even a process that
//   holds the inherited descriptor;
// - SIGINT to the group, then SIGTERM to the group every 15 ms for 1.5 s (Ctrl-C, then a kill of
//   the group again and again while the device takes back its changes): the undo's steps finish
//   whatever the group gets, and nothing is left;
// - SIGINT to the group and appcore started again on the root at once, while the keeper of the
//   ended instance takes back (a service manager that restarts at once): the new instance starts
//   once the keeper has ended, nothing of the old one is left beside it, and its orderly end leaves
//   nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "scenarios/device.h"
#include "support/fuse_server.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;
using testsupport::proc_state;

constexpr int64_t kBoundMs = 2000;

// The processors this test may run on: a run confined to some of the machine's (taskset, a CI
// runner's share) shares those, whatever the machine has.
cpu_set_t own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) {
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN) && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return set;
}

// The load that others put on the test's processors while the application ends. At each look it
// counts the processes ready to run (state R) whose processor is one of the test's and that are
// neither the test, nor of the application (its process group), nor a program in the device's
// namespace. The 1-minute load average alone follows a burst too slowly: tests that start or end
// many processes at the same moment as this one load the machine for seconds and leave it scarcely
// changed.
class OthersLoad {
 public:
  explicit OthersLoad(pid_t app_group) : app_group_(app_group), cpus_(own_cpus()), own_ns_(link_ns_of(getpid())) {}

  void look() {
    unsigned ready = 0;
    DIR *d = opendir("/proc");
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const pid_t p = static_cast<pid_t>(atoi(e->d_name));
      if (p <= 0 || p == getpid()) continue;
      char buf[1024];
      if (!testsupport::read_proc_file(p, "stat", buf, sizeof buf)) continue;
      const char *rp = strrchr(buf, ')');
      // After the name: the state (field 3), the process group (field 5), the processor it runs
      // or waits on (field 39).
      char state = 0;
      long pgrp = 0;
      int cpu = -1;
      if (rp == nullptr ||
          sscanf(rp + 1, " %c %*d %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                         "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %d",
                 &state, &pgrp, &cpu) != 3 ||
          state != 'R' || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus_) || pgrp == app_group_ ||
          link_ns_of(p) == own_ns_) {
        continue;
      }
      ++ready;
    }
    if (d != nullptr) closedir(d);
    sum_ += ready;
    ++looks_;
  }

  // The bound scaled to the load per processor: 1 + the others' mean of processes ready to run over
  // the looks (each of them takes its share of the processors from the application), or the
  // 1-minute load average (it counts the others' threads too, which the looks do not), whichever is
  // larger, when that is above 1.
  int64_t bound_ms(int64_t bound) const {
    const double cpus = CPU_COUNT(&cpus_);
    double load[1] = {0};
    const double average = getloadavg(load, 1) == 1 ? load[0] / cpus : 1.0;
    const double window = looks_ > 0 ? 1.0 + static_cast<double>(sum_) / static_cast<double>(looks_) / cpus : 1.0;
    return static_cast<int64_t>(static_cast<double>(bound) * std::max({1.0, average, window}));
  }

  double mean() const { return looks_ > 0 ? static_cast<double>(sum_) / static_cast<double>(looks_) : 0.0; }
  int cpus() const { return CPU_COUNT(&cpus_); }

 private:
  pid_t app_group_;
  cpu_set_t cpus_;
  std::string own_ns_;
  unsigned long long sum_ = 0;
  unsigned looks_ = 0;
};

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

// The processes of the application that still run, each as " title[pid]".
std::string processes_left(Topology &t) {
  std::string left;
  for (const testsupport::ProcInfo &p : t.processes()) left += " " + p.title + "[" + std::to_string(p.pid) + "]";
  return left;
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
  OthersLoad others(t.pid());
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  // The end is the moment the last process of the application and the last program in the
  // device's namespace are gone: from then on nothing can change what it left, so one look at the
  // system then tells what it left. That look (a dozen programs run) is not timed: on a busy
  // machine it takes seconds of its own, and looking again and again while the application ends
  // would load the machine it is timed on.
  const bool ended = t.wait_until(
      [&] {
        others.look();
        return t.processes().empty() && programs(t).empty();
      },
      30000);
  const int64_t took = testsupport::now_ms() - t0;
  const int64_t limit = others.bound_ms(kBoundMs);
  RecordProperty("ended_clean_after_ms", static_cast<int>(took));
  printf("from the SIGKILL of ip_ctrl to the end of the application and its programs: %lld ms (bound %lld ms; "
         "others' processes ready to run meanwhile: %.1f on %d processors)\n",
         static_cast<long long>(took), static_cast<long long>(limit), others.mean(), others.cpus());
  ASSERT_TRUE(ended) << "processes of the application left:" << processes_left(t)
                     << "\nprograms left: " << testing::PrintToString(programs(t));
  EXPECT_TRUE(ended_clean(t, before));
  EXPECT_LE(took, limit) << "everything gone after " << took << " ms (bound " << limit << " ms)";
  EXPECT_NE(t.log().find("The child <ip_ctrl> [pid: " + std::to_string(victim) + "] was exited with the status 9"),
            std::string::npos);
}

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr unsigned kLine = 3;
// The iperf server's test instance, beside the ping's.
constexpr unsigned kIperfTest = 4;

// The application ended and nothing of it is left, waited for up to timeout_ms: no process of it,
// its network changes taken back (ended_clean), no mount under the root's home/.
testing::AssertionResult all_gone(Topology &t, const Os &before, int timeout_ms) {
  if (t.wait_until([&] { return t.processes().empty() && ended_clean(t, before) && t.mounts_under("home").empty(); },
                   timeout_ms)) {
    return testing::AssertionSuccess();
  }
  std::string left = processes_left(t);
  for (const std::string &m : t.mounts_under("home")) left += "\n  mount left: " + m;
  return testing::AssertionFailure() << ended_clean(t, before).message() << "\nprocesses left:" << left;
}

// The time from since to now as the test's property, and said with what (held: whether the wait
// ended because what it waited for held, not at its bound).
void record_time(const char *property, const std::string &what, int64_t since, bool held) {
  const int64_t took = testsupport::now_ms() - since;
  testing::Test::RecordProperty(property, static_cast<int>(took));
  printf("%s: %lld ms%s\n", what.c_str(), static_cast<long long>(took),
         held ? "" : " (not so: the wait ended at its bound)");
}

// The living processes of the process group pgid (its zombies left out), each as "title[pid]".
std::vector<std::string> group_members(pid_t pgid) {
  std::vector<std::string> out;
  DIR *d = opendir("/proc");
  while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
    const pid_t p = static_cast<pid_t>(atoi(e->d_name));
    testsupport::ProcStat st;
    if (p <= 0 || !testsupport::read_proc_stat(p, &st) || st.pgrp != pgid || st.state == 'Z') continue;
    char cmd[256] = "";
    testsupport::read_proc_file(p, "cmdline", cmd, sizeof cmd);
    out.push_back(std::string(cmd) + "[" + std::to_string(p) + "]");
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The menu's MSG_MC_APPL_STARTED. trace_ctrl relays it once it has made its folders (the traces'
// mount among them): the mounts of a fresh start are there when it comes.
Want appl_started() {
  return {"MSG_MC_APPL_STARTED", [](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_APPL_STARTED"; }};
}

// The device of the scenarios below: its data line (line 3) by DHCPv4 from the ISP's dnsmasq
// (198.51.100.10, the router 198.51.100.1), the ping test (block 7: destination 0, the ISP's router;
// ping_count requests, 0 until stopped; every 200 ms, 100 bytes) and, with iperf, the device's
// iperf3 server on port 5202 (block 8: iperf profile 1 for the server; its program iperf3) on a test
// instance of its own. before_exec: the process state appcore's parent hands down (Spec::before_exec).
class LineWithTests {
 public:
  explicit LineWithTests(bool iperf, unsigned ping_count = 0, std::function<void()> before_exec = nullptr)
      : d(spec(std::move(before_exec))), t(d.t), ping(d), iperf(d, kData, 15, kIperfTest), with_iperf_(iperf),
        ping_count_(ping_count) {}

  // Notes the mounts under home/ of the fresh start (mounts_at_start), configures the device,
  // notes what the system holds then (before), brings the line up and starts the tests, until the
  // ping has a reply and the iperf3 server measures for a client at the ISP.
  testing::AssertionResult bring_up() {
    if (testing::AssertionResult r = d.first(0, appl_started(), nullptr, 30000); !r) return r;
    mounts_at_start = t.mounts_under("home");
    std::sort(mounts_at_start.begin(), mounts_at_start.end());
    std::vector<std::string> items = {
        "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
        "IP_ADDRESS_CONFIGURATION_ID index=0 u8@0=0 ip@1=" + std::string(kIsp),
        "IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
        "IP_PROFILE_CONFIGURATION_ID index=0 sig=7 u8@0=0 u32@1=" + std::to_string(ping_count_) +
            " u16@5=200 u16@7=100 u8@9=1"};
    if (with_iperf_) {
      items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@0=0 u16@1=5 u16@3=1 u16@5=1000 u8@7=1 u8@8=1");
      items.push_back("IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@71=1 u16@182=5202");
    }
    if (testing::AssertionResult r = d.configure(dhcp_line(items)); !r) return r;
    before = os(t);
    if (t.mounts_under("home/www").empty()) return testing::AssertionFailure() << "the web folders are not mounted";
    if (testing::AssertionResult r = d.start_data(kLine); !r) return r;
    d.say(ping_count_ == 0 ? "a ping until stopped" : "a ping of " + std::to_string(ping_count_) + " requests");
    ping.start(2);
    if (ping.record(2).empty()) return testing::AssertionFailure() << "no reply of the ping";
    if (!with_iperf_) return testing::AssertionSuccess();
    d.say("the device's iperf3 server on port 5202; iperf3 at the ISP measures");
    iperf.start(34);
    if (iperf.record(90).empty()) return testing::AssertionFailure() << "no addresses of the iperf3 server";
    if (!iperf_measures()) return testing::AssertionFailure() << "iperf3 at the ISP does not reach the device's server\n" << iperf.log("iperf");
    return testing::AssertionSuccess();
  }

  // iperf3 at the ISP measures a second against the device's server.
  bool iperf_measures() {
    return t.wait_until([&] { return t.run({"iperf3", "-c", kLease, "-p", "5202", "-t", "1"}, "isp").status == 0; },
                        30000);
  }

  static testsupport::Spec spec(std::function<void()> before_exec) {
    testsupport::Net far;
    far.namespaces = {"isp"};
    far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
    far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease)};
    testsupport::Spec s = device_spec(far);
    s.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
    s.before_exec = std::move(before_exec);
    return s;
  }

  Device d;
  Topology &t;
  Os before;
  std::vector<std::string> mounts_at_start;
  TestRun ping, iperf;

 private:
  bool with_iperf_;
  unsigned ping_count_;
};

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
  LineWithTests line(false);
  if (!line.d.ok()) return;
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());
  TestRun &test = line.ping;

  d.say("the ping's control process is killed");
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
  EXPECT_FALSE(same(line.before, up, false)) << "the line holds addresses, routes and rules";

  d.say("process 0 is killed");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
  const testing::AssertionResult clean = all_gone(t, line.before, 30000);
  record_time("ended_clean_after_ms", "from the SIGKILL of process 0 to nothing of the application left", t0, clean);
  ASSERT_TRUE(clean);
}

// SIGINT or SIGHUP to appcore's process group (Ctrl-C in the terminal that runs it; the terminal
// hangs up) while the line is up and the tests run: every process of the application ends, and no
// program, queue, address, route, rule, firewall rule or mount of it is left.
class GroupSignal : public testing::TestWithParam<int> {};

TEST_P(GroupSignal, NothingLeft) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());
  EXPECT_FALSE(same(line.before, os(t), false)) << "the line holds addresses, routes and rules";

  const std::string name = sigabbrev_np(GetParam());
  line.d.say("SIG" + name + " to appcore's process group");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_TRUE(t.signal_group(GetParam()));
  const testing::AssertionResult clean = all_gone(t, line.before, 60000);
  record_time("nothing_left_after_ms", "from SIG" + name + " to the group to nothing of the application left", t0, clean);
  ASSERT_TRUE(clean);
}

INSTANTIATE_TEST_SUITE_P(Scenario, GroupSignal, testing::Values(SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int> &info) { return std::string(sigabbrev_np(info.param)); });

// SIGINT to appcore's process group while the line is up and the tests run, then SIGTERM to the
// group every 15 ms for 1.5 s (Ctrl-C, then a kill of the group again and again while the device
// takes back its changes; its keeper is in the group, and so is every program its undo runs): the
// undo's steps finish all the same, and no program, queue, address, route, rule, firewall rule or
// mount of the application is left.
TEST(Scenario, GroupInterruptedThenTerminatedAgainAndAgain) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());
  EXPECT_FALSE(same(line.before, os(t), false)) << "the line holds addresses, routes and rules";

  line.d.say("SIGINT to appcore's process group, then SIGTERM to it every 15 ms for 1.5 s");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_TRUE(t.signal_group(SIGINT));
  // Process 0 is not collected meanwhile (its group stays while it is a zombie): each SIGTERM goes
  // to whatever of the group still runs.
  unsigned sent = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    next += std::chrono::milliseconds(15);
    std::this_thread::sleep_until(next);
    if (!t.signal_group(SIGTERM)) break;
    ++sent;
  }
  printf("%u SIGTERMs to the group; after them the group still had %zu living processes\n", sent, t.processes().size());
  const testing::AssertionResult clean = all_gone(t, line.before, 60000);
  record_time("nothing_left_after_ms", "from SIGINT to the group, then SIGTERM again and again, to nothing left", t0,
              clean);
  ASSERT_TRUE(clean);
}

// Nothing of a killed instance beside the new one that started on its root: the network as before
// the killed instance brought its line up (the new one brought none up), the mounts under home/
// those of a fresh start (the web folders of the configuration come with it, the new instance has
// none yet), each once, and every queue read by a living process.
testing::AssertionResult killed_instance_gone(Topology &t, const Os &before, const std::vector<std::string> &mounts) {
  const auto network = [](Os o) {
    o.programs.clear();
    o.queues.clear();
    return o;
  };
  const testing::AssertionResult net = same(network(before), network(os(t)), false);
  std::vector<std::string> now = t.mounts_under("home");
  std::sort(now.begin(), now.end());
  const std::vector<std::string> unread = t.unread_fifos("home");
  if (net && now == mounts && unread.empty()) return testing::AssertionSuccess();
  testing::AssertionResult r = testing::AssertionFailure();
  if (!net) r << net.message() << "\n";
  if (now != mounts) {
    r << "mounts under home/ at a fresh start:";
    for (const std::string &m : mounts) r << " " << m;
    r << "\nnow:";
    for (const std::string &m : now) r << " " << m;
    r << "\n";
  }
  if (!unread.empty()) {
    r << "queues nobody reads:";
    for (const std::string &q : unread) r << " " << q;
  }
  return r;
}

// Once appcore started again on the root of an instance that ended by the signal named (at t0,
// the menu's mark from before the start): the menu gets MSG_MC_APPL_STARTED, nothing of the ended
// instance is left beside the new one, and after the new instance's orderly end (SIGTERM to process
// 0) nothing at all. The times from the signal on are recorded.
void started_again_then_ended(LineWithTests &line, size_t from, const std::string &signal, int64_t t0) {
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(d.first(from, appl_started(), nullptr, 30000));
  testing::AssertionResult gone = testing::AssertionSuccess();
  t.wait_until([&] { return static_cast<bool>(gone = killed_instance_gone(t, line.before, line.mounts_at_start)); }, 20000);
  record_time("killed_instance_gone_after_ms", "from " + signal + " to the group to nothing of it left beside the new instance",
              t0, gone);
  ASSERT_TRUE(gone) << "once the new instance has started";

  d.say("the new instance's orderly end");
  const int64_t t1 = testsupport::now_ms();
  ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  const testing::AssertionResult clean = all_gone(t, line.before, 120000);
  record_time("nothing_left_after_ms", "from SIGTERM to the new instance's process 0 to nothing left", t1, clean);
  ASSERT_TRUE(clean);
}

// SIGKILL of appcore's whole process group (a service manager's last word) while the line is up and
// the tests run, then appcore started again on the same root, the menu connecting anew: once the
// new instance has started, nothing of the killed one is left; after the new instance's orderly
// end (SIGTERM to process 0), nothing at all.
TEST(Scenario, GroupKilledThenStartedAgain) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());

  d.say("SIGKILL to appcore's process group");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_TRUE(t.signal_group(SIGKILL));
  ASSERT_NE(t.wait_exit(30000), -1) << "process 0 collected";
  ASSERT_TRUE(t.wait_until([&] { return t.processes().empty() && programs(t).empty(); }, 30000))
      << "processes or programs of the killed instance run on";
  printf("left by the killed instance: %s; %zu mounts under home/, %zu queues nobody reads\n",
         same(line.before, os(t), false) ? "no network change" : "network changes",
         t.mounts_under("home").size(), t.unread_fifos("home").size());

  d.say("appcore started again on the same root");
  const size_t from = d.mark();
  ASSERT_TRUE(t.restart_app());
  started_again_then_ended(line, from, "SIGKILL", t0);
}

// SIGINT to appcore's process group while the line is up and the tests run (process 0 ends by it;
// its keeper takes back what it left), and appcore started again on the same root as soon as
// process 0 is collected, while the keeper takes back (a service manager that restarts at once):
// the new instance starts, and by then the keeper has ended (no process of the old group runs);
// nothing of the old instance is left beside the new one, and after the new instance's orderly end
// nothing at all.
TEST(Scenario, GroupInterruptedThenStartedAgainAtOnce) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());

  d.say("SIGINT to appcore's process group; appcore started again at once on the same root");
  const pid_t old = t.pid();
  const int64_t t0 = testsupport::now_ms();
  ASSERT_TRUE(t.signal_group(SIGINT));
  ASSERT_NE(t.wait_exit(30000), -1) << "process 0 collected";
  // What this start meets: the keeper still taking back, as a rule (it waits for the modules' ends,
  // then runs a program for each change).
  printf("at the new start the old group had %zu living processes\n", group_members(old).size());
  const size_t from = d.mark();
  ASSERT_TRUE(t.restart_app(false)) << "the start while the keeper takes back";
  record_time("started_again_after_ms", "from SIGINT to the group to the new instance's start", t0, true);
  EXPECT_EQ(group_members(old), std::vector<std::string>{}) << "the keeper ended before the new instance started";
  started_again_then_ended(line, from, "SIGINT", t0);
}

// The file of the root that appcore's parent leaves open for it, and the descriptor it is on.
constexpr const char *kInherited = "inherited.fd";
constexpr int kInheritedFd = 3;

// The process state a daemon or a service manager may hand down through exec, set in the child that
// becomes appcore (APPCORE_ROOT names the sandbox root there): SIGCHLD ignored; SIGTERM, SIGCHLD,
// SIGALRM, SIGUSR1 and SIGUSR2 blocked; the file kInherited of the root open on kInheritedFd,
// without close-on-exec.
void parent_state() {
  signal(SIGCHLD, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : {SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  const char *root = getenv("APPCORE_ROOT");
  const int fd = root != nullptr ? open((std::string(root) + "/" + kInherited).c_str(), O_RDWR | O_CREAT, 0600) : -1;
  if (fd >= 0 && fd != kInheritedFd) {
    dup2(fd, kInheritedFd);
    close(fd);
  }
}

// The processes that hold the file open, each as "title[pid]".
std::vector<std::string> holders(const std::string &file) {
  std::vector<std::string> out;
  struct stat want {};
  if (stat(file.c_str(), &want) != 0) return out;
  DIR *procs = opendir("/proc");
  while (const dirent *p = procs != nullptr ? readdir(procs) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(p->d_name));
    if (pid <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone meanwhile
    bool holds = false;
    while (const dirent *f = readdir(fds)) {
      struct stat st {};
      holds = holds || (f->d_name[0] != '.' && stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 &&
                        st.st_dev == want.st_dev && st.st_ino == want.st_ino);
    }
    closedir(fds);
    if (!holds) continue;
    char cmd[256] = "";
    testsupport::read_proc_file(pid, "cmdline", cmd, sizeof cmd);
    out.push_back(std::string(cmd) + "[" + std::to_string(pid) + "]");
  }
  if (procs != nullptr) closedir(procs);
  return out;
}

// appcore started by a parent that ignores SIGCHLD, blocks some signals (SIGTERM among them) and
// leaves a descriptor open (parent_state): it starts as from a plain shell. The menu's handshake
// completes and the configuration is taken, the line comes up by DHCPv4, a ping of three requests
// runs to its end with its three replies and a passed end, and the orderly end (SIGTERM to process
// 0) ends it with status 0 and leaves nothing: no process, program, queue, address, route, rule,
// firewall rule or mount, and no process that holds the descriptor it was handed.
TEST(Scenario, StartedByAParentThatIgnoresSigchld) {
  LineWithTests line(false, 3, parent_state);
  if (!line.d.ok()) return;
  Topology &t = line.t;
  const std::string inherited = t.path(kInherited);
  ASSERT_EQ(access(inherited.c_str(), F_OK), 0) << "the parent's state handed down (its open file made)";
  ASSERT_TRUE(line.bring_up());

  const Records recs = line.ping.to_end();
  ASSERT_GE(recs.size(), 3u) << testsupport::hex(recs.empty() ? Bytes{} : recs.back());
  EXPECT_EQ(ids(recs), (V{54, 2, 2, 2, 3, 0}));
  const Bytes &stats = recs[recs.size() - 2];
  ASSERT_EQ(stats.size(), 34u);
  EXPECT_EQ((V{static_cast<int>(u32_at(stats, 1)), static_cast<int>(u32_at(stats, 5)), stats[33]}), (V{3, 3, 0}))
      << "sent, received, lost";
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 2, 0, 0, 0, 0, 0})) << "passed, a normal end";
  ASSERT_TRUE(line.ping.release(2));

  line.d.say("the orderly end: SIGTERM to process 0");
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  const testing::AssertionResult clean = all_gone(t, line.before, 120000);
  record_time("nothing_left_after_ms", "from SIGTERM to process 0 to nothing left", t0, clean);
  ASSERT_TRUE(clean);
  const int status = t.wait_exit(10000);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process 0's status " << status;
  std::vector<std::string> holding;
  t.wait_until([&] { return (holding = holders(inherited)).empty(); }, 10000);
  EXPECT_EQ(holding, std::vector<std::string>{}) << "processes that hold the descriptor appcore was handed";
}

// The queues under home/ by name, each with its file (device and inode).
std::map<std::string, std::pair<dev_t, ino_t>> queue_files(Topology &t) {
  std::map<std::string, std::pair<dev_t, ino_t>> out;
  for (const std::string &q : os(t).queues) {
    struct stat st {};
    if (lstat(t.path("home/" + q).c_str(), &st) == 0) out[q] = {st.st_dev, st.st_ino};
  }
  return out;
}

// A second appcore on the root of one that runs, its line up and its tests running: refused before
// it changes anything (exit status 1, the message naming the root and the first's pid); the first
// goes on untouched: the same processes, the same queue files (each read), its line and programs;
// the ping goes on, iperf3 at the ISP still measures, and the menu's stops of both tests are
// answered.
TEST(Scenario, SecondAppcoreOnARootInUseRefused) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());
  const auto ids = [&] {
    std::vector<std::pair<pid_t, unsigned long long>> out;
    for (const testsupport::ProcInfo &p : t.processes()) out.emplace_back(p.pid, p.start_ticks);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto procs = ids();
  const auto queues = queue_files(t);
  const Os up = os(t);

  d.say("a second appcore on the same root");
  const int64_t t0 = testsupport::now_ms();
  const testsupport::RunResult second = t.run_second_app(30000);
  record_time("second_ended_after_ms", "from the second appcore's start to its end", t0, second.status != -1);
  EXPECT_EQ(second.status, 1) << second.out;
  const std::string refusal = "appcore: the root " + t.root() + " is in use by appcore with pid " +
                              std::to_string(t.pid()) + "; not started";
  EXPECT_NE(second.out.find(refusal), std::string::npos) << second.out;

  EXPECT_EQ(ids(), procs) << "the first instance's processes";
  EXPECT_EQ(queue_files(t), queues) << "the first instance's queues";
  EXPECT_EQ(t.unread_fifos("home"), std::vector<std::string>{}) << "every queue read";
  EXPECT_TRUE(same(up, os(t))) << "the first instance's line and programs";

  d.say("the first goes on: the ping, the iperf3 server, the menu's stops");
  const size_t at = d.mark();
  EXPECT_TRUE(d.first(at, {"a ping reply after the refusal", [](const Frame &f) {
                             return f.dir == "RX" && f.name == "MSG_MC_TEST" && f.inst == kTest && f.b(0) == 2;
                           }},
                      nullptr, 10000));
  EXPECT_TRUE(line.iperf_measures());
  line.ping.request(2, 2);
  Records recs = line.ping.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().size(), 8u) << "the ping's end record";
  EXPECT_TRUE(line.ping.release(2));
  line.iperf.request(2, 34);
  recs = line.iperf.to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 0, 1, 0, 0, 0, 0, 0})) << "the server stopped by request";
  EXPECT_TRUE(line.iperf.release(34));
}

// A data store that does not answer, mounted at the root's data/hold in the device's mount namespace
// (the test's own): a FUSE file system whose server answers its start and then reads every request
// without answering it, so that whoever looks into it waits in the kernel, SIGKILL or not, until the
// server ends. Its server ends and the mount goes when the test ends, however it ends, before the
// topology's end looks through the root.
class HeldStore {
 public:
  explicit HeldStore(Topology &t) : dir_(t.path("data/hold")) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // Beyond the test's own bounds: its end, not the server's safety end, lets the look-up go.
    fuse_ = testsupport::mount_held_fuse(dir_, 600);
  }
  ~HeldStore() { end(); }
  const std::string &why_not() const { return fuse_.why_not; }
  bool serves() const { return fuse_.server > 0 && waitpid(fuse_.server, nullptr, WNOHANG) == 0; }
  void end() {
    testsupport::end_held_fuse(&fuse_);
    if (fuse_.why_not.empty() && !unmounted_) unmounted_ = umount2(dir_.c_str(), MNT_DETACH) == 0;
  }

 private:
  std::string dir_;
  testsupport::HeldFuse fuse_;
  bool unmounted_ = false;
};

// What the system holds, the held main_ctrl (one "appcore-main_ctrl" among the programs) aside.
Os held_aside(Os o) {
  const auto it = std::find(o.programs.begin(), o.programs.end(), "appcore-main_ctrl");
  if (it != o.programs.end()) o.programs.erase(it);
  return o;
}

// Nothing of the application left but the held main_ctrl (pid held), waited for up to timeout_ms: no
// other process of the process group of the instance it was started by (group), none of the instance
// that runs now, the network as before the line came up (before), no program in the device's
// namespace but the held one, no queue, no mount under the root's home/, the root's lock files
// emptied.
testing::AssertionResult all_gone_but(Topology &t, pid_t group, pid_t held, const Os &before, int timeout_ms) {
  Os expected = before;
  expected.programs.clear();
  expected.queues.clear();
  const std::string held_one = "appcore-main_ctrl[" + std::to_string(held) + "]";
  const auto others = [&] {
    std::vector<std::string> out;
    for (const std::string &m : group_members(group)) {
      if (m != held_one) out.push_back(m);
    }
    if (t.pid() != group) {
      for (const testsupport::ProcInfo &p : t.processes()) out.push_back(p.title + "[" + std::to_string(p.pid) + "]");
    }
    return out;
  };
  const auto locks = [&] {
    return testsupport::read_file(t.path("var/run/appcore.lock")) +
           testsupport::read_file(t.path("var/run/appcore.run"));
  };
  if (t.wait_until(
          [&] {
            return others().empty() && locks().empty() && t.mounts_under("home").empty() &&
                   static_cast<bool>(same(expected, held_aside(os(t)), false));
          },
          timeout_ms)) {
    return testing::AssertionSuccess();
  }
  testing::AssertionResult r = testing::AssertionFailure();
  if (testing::AssertionResult s = same(expected, held_aside(os(t)), false); !s) r << s.message() << "\n";
  for (const std::string &m : others()) r << "process left: " << m << "\n";
  for (const std::string &m : t.mounts_under("home")) r << "mount left: " << m << "\n";
  if (!locks().empty()) r << "the lock files hold: " << locks();
  return r;
}

// The orderly end (SIGTERM to process 0) while the data line is up by DHCPv4, the web folders are
// mounted and the tests run (a ping until stopped, the device's iperf3 server), and main_ctrl waits in
// the kernel for the menu's text file /data/hold/notes.txt from a data store that does not answer
// (HeldStore): main_ctrl does not end on SIGTERM, nor on the SIGKILL after process 0's wait, and the
// kernel keeps it. Process 0 logs it killed, then left to the kernel, and goes on: it ends (status
// 0) while the store still holds main_ctrl, and everything but main_ctrl itself is taken back (the
// line's addresses, routes, rules and firewall rules, the programs, the queues, the mounts, the lock
// files; the keeper is gone). A second appcore on the root meanwhile is not refused: it starts, and
// its orderly end leaves nothing but the held main_ctrl. Once the store's server ends, main_ctrl ends
// and is collected, and nothing at all is left. The times are recorded, not bounded.
TEST(Scenario, ModuleHeldInTheKernelAtTheOrderlyEnd) {
  LineWithTests line(true);
  if (!line.d.ok()) return;
  Device &d = line.d;
  Topology &t = line.t;
  ASSERT_TRUE(line.bring_up());
  EXPECT_FALSE(same(line.before, os(t), false)) << "the line holds addresses, routes and rules";
  HeldStore store(t);
  if (store.why_not().rfind("no /dev/fuse", 0) == 0) GTEST_SKIP() << store.why_not();
  ASSERT_EQ(store.why_not(), "");

  d.say("a data store at /data/hold that does not answer; the menu asks for /data/hold/notes.txt");
  const pid_t held = t.pid_of("main_ctrl");
  ASSERT_GT(held, 0);
  t.menu().command("send MSG_MC_TEXTFILE_REQ class=4 len=104 str@15=/data/hold/notes.txt le16@115=0 le16@117=5");
  ASSERT_TRUE(t.wait_until([&] { return testsupport::waits_on_fuse(held); }, 30000))
      << "main_ctrl's look-up waits on the store";

  d.say("the orderly end: SIGTERM to process 0");
  testsupport::Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  const pid_t first = t.pid();
  const int64_t t0 = testsupport::now_ms();
  ASSERT_EQ(kill(first, SIGTERM), 0);
  // A bound only so that a process 0 held by main_ctrl fails the test instead of holding it (the
  // store's server would hold it for good).
  const int status = t.wait_exit(90000);
  record_time("process_zero_ended_after_ms", "from SIGTERM to process 0 to its end, main_ctrl held", t0, status != -1);
  ASSERT_NE(status, -1) << "process 0 still runs while main_ctrl is held:" << processes_left(t);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process 0's status " << status;
  EXPECT_TRUE(store.serves()) << "the store's server still holds main_ctrl's look-up";
  testsupport::ProcStat st;
  ASSERT_TRUE(testsupport::read_proc_stat(held, &st)) << "main_ctrl gone";
  EXPECT_EQ(st.state, 'D') << "main_ctrl held in the kernel";
  EXPECT_EQ(st.ppid, getpid()) << "main_ctrl left by process 0 (the test its subreaper)";
  const std::string log = t.log();
  const std::string child = "kerdosem/source/processes processes_stop(): The child <main_ctrl> [pid: " +
                            std::to_string(held) + "] did not end within 1000 ms";
  const size_t killed = log.find(child + ", killed\n");
  const size_t left = log.find(child + " of its kill: left to the kernel\n");
  EXPECT_NE(killed, std::string::npos) << log;
  EXPECT_NE(left, std::string::npos) << log;
  EXPECT_LT(killed, left) << log;
  EXPECT_EQ(log.find("left to the kernel", log.find('\n', left)), std::string::npos)
      << "main_ctrl alone is left\n" << log;

  const testing::AssertionResult taken_back = all_gone_but(t, first, held, line.before, 60000);
  record_time("taken_back_after_ms", "from SIGTERM to process 0 to everything but main_ctrl taken back", t0,
              taken_back);
  ASSERT_TRUE(taken_back);
  EXPECT_EQ(proc_state(held), 'D') << "main_ctrl still held";

  d.say("appcore started again on the root while main_ctrl is held");
  const size_t from = d.mark();
  const size_t logged = t.log().size();
  ASSERT_TRUE(t.restart_app(false)) << "the start while main_ctrl is held";
  ASSERT_TRUE(d.first(from, appl_started(), nullptr, 30000));
  EXPECT_EQ(t.log().find("without its end", logged), std::string::npos)
      << "nothing left to take back\n" << t.log().substr(logged);
  d.say("its orderly end");
  const int64_t t1 = testsupport::now_ms();
  ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
  const int second = t.wait_exit(90000);
  ASSERT_NE(second, -1) << "the second instance's process 0 still runs:" << processes_left(t);
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << "the second's process 0's status " << second;
  const testing::AssertionResult second_gone = all_gone_but(t, first, held, line.before, 60000);
  record_time("second_ended_after_ms", "from SIGTERM to the second instance to nothing of it left", t1, second_gone);
  EXPECT_TRUE(second_gone);
  EXPECT_EQ(t.log().find("did not end within", logged), std::string::npos) << t.log().substr(logged);
  EXPECT_EQ(proc_state(held), 'D') << "main_ctrl still held";
  EXPECT_TRUE(store.serves());

  d.say("the store's server ends: main_ctrl's look-up fails and it ends");
  store.end();
  int held_status = 0;
  EXPECT_TRUE(t.wait_until([&] { return waitpid(held, &held_status, WNOHANG) == held; }, 30000))
      << "main_ctrl ended and collected";
  EXPECT_TRUE(WIFSIGNALED(held_status) && WTERMSIG(held_status) == SIGKILL) << held_status;
  EXPECT_EQ(proc_state(held), '?') << "no zombie of main_ctrl left";
  EXPECT_TRUE(all_gone(t, line.before, 30000));
}

}  // namespace
