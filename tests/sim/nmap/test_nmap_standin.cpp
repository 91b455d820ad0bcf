// The device's nmap over Debian's nmap, inside a network namespace of the test's own: three hosts
// of 192.0.2.8/29 on its loopback (the other addresses of the /29 unreachable), one with listeners
// on ports 80 and 21. The test process owns
// test_ctrl's queue and reads the events the program sends there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_programs.h"
#include "support/module_here.h"

namespace {

using testsupport::ModuleHere;

struct Event {
  uint16_t event;
  std::vector<uint8_t> data;  // from message byte 17
};

class NmapStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/nmap", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0) {
      GTEST_SKIP() << "Debian's nmap or socat is not installed";
    }
    const std::string why = ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
    for (const char *a : {"192.0.2.9/29", "192.0.2.10/29", "192.0.2.11/29"}) {
      // Without the prefix route and the broadcast address: on the loopback they would be local.
      ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", a, "dev", "lo", "noprefixroute"}), 0);
    }
    ASSERT_EQ(run({"/usr/sbin/ip", "route", "del", "broadcast", "192.0.2.15", "dev", "lo", "table", "local"}), 0);
    for (const char *port : {"80", "21"}) {
      listeners.push_back(start({"/usr/bin/socat", std::string("TCP-LISTEN:") + port + ",bind=192.0.2.9,fork,reuseaddr",
                                 "EXEC:/bin/true"}));
    }
    // The listeners are up once a connect is taken.
    testsupport::wait_listening("192.0.2.9:21");
  }
  void TearDown() override {
    for (pid_t p : listeners) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    here.reset();
  }
  static pid_t start(std::vector<std::string> args) { return testsupport::start_program(std::move(args)); }
  static int run(const std::vector<std::string> &args) { return testsupport::run_program(args); }
  // Runs the program to its end; its events in order and its exit status.
  int scan(const std::vector<std::string> &args, std::vector<Event> *events) {
    std::vector<std::string> argv = {NMAP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t p = start(argv);
    int status = -1;
    for (int waited = 0; waited < 120000; waited += 100) {
      LX_MSG_TYPE *m = here->own_next(100);
      if (m != nullptr) {
        EXPECT_EQ(m->tCtrl.bTestId, 5);
        const uint8_t *b = msg_bytes(m);
        events->push_back({get_be16(m->abBody), std::vector<uint8_t>(b + 17, b + 15 + msg_body_length(m))});
        release_msg(&m);
        continue;
      }
      if (waitpid(p, &status, WNOHANG) == p) break;
    }
    for (LX_MSG_TYPE *m; (m = here->own_next(100)) != nullptr;) {
      const uint8_t *b = msg_bytes(m);
      events->push_back({get_be16(m->abBody), std::vector<uint8_t>(b + 17, b + 15 + msg_body_length(m))});
      release_msg(&m);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::vector<int> hosts(const std::vector<Event> &events) {
    std::vector<int> out;
    for (const Event &e : events) {
      if (e.event == 66) out.push_back(e.data[0]);  // the last octet (first octet last)
    }
    return out;
  }

  std::unique_ptr<ModuleHere> here;
  std::vector<pid_t> listeners;
};

// The subnet given and AUTO (the subnet of the interface with the own address): 71 first, the three
// hosts in order (66, 67, 68 and a progress 69 each), the listeners' ports open on .9 only, 72
// last, status 0.
TEST_F(NmapStandin, ScansTheSubnet) {
  for (const char *target : {"192.0.2.8/29", "AUTO"}) {
    SCOPED_TRACE(target);
    std::vector<Event> events;
    ASSERT_EQ(scan({"5", target, "192.0.2.9"}, &events), 0);
    ASSERT_GE(events.size(), 14u);
    EXPECT_EQ(events.front().event, 71);
    EXPECT_EQ(events.back().event, 72);
    EXPECT_EQ(hosts(events), (std::vector<int>{9, 10, 11}));
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].event != 66) continue;
      ASSERT_LT(i + 2, events.size());
      ASSERT_EQ(events[i].data.size(), 102u);
      EXPECT_EQ((std::vector<int>{events[i].data[3], events[i].data[10]}), (std::vector<int>{192, 1}));
      ASSERT_LT(i + 3, events.size());
      EXPECT_EQ(events[i + 3].event, 69) << "progress after each host";
      const Event &services = events[i + 1], &detail = events[i + 2];
      ASSERT_EQ(services.event, 67);
      ASSERT_EQ(services.data.size(), 235u);
      ASSERT_EQ(detail.event, 68);
      ASSERT_EQ(detail.data.size(), 18u);
      if (events[i].data[0] == 9) {
        EXPECT_EQ(services.data[109], 2);
        EXPECT_EQ((std::vector<int>{get_be16(&services.data[110]), get_be16(&services.data[112])}),
                  (std::vector<int>{21, 80}));
        EXPECT_STREQ(reinterpret_cast<const char *>(&services.data[4]), "ftp,http");
        EXPECT_EQ(get_be16(&detail.data[15]), 2);
      } else {
        EXPECT_EQ(services.data[109], 0);
      }
    }
    for (const Event &e : events) {
      if (e.event == 69) EXPECT_LE(e.data[0], 100);
    }
  }
  std::ifstream log(here->path("var/log/nmap.log"));
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("nmap 5 192.0.2.8/29 192.0.2.9\n/usr/bin/nmap -n -sT -p 21,22,80,443"), std::string::npos) << text;
}

// Arguments it cannot take: 1 (a bad index, a subnet wider than /16, a bad own address); AUTO
// with an address that no interface holds: 2. None of them sends anything.
TEST_F(NmapStandin, Refusals) {
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"x5", "192.0.2.8/29", "192.0.2.9"}, 1},
      {{"5", "10.0.0.0/8", "192.0.2.9"}, 1},
      {{"5", "192.0.2.8/33", "192.0.2.9"}, 1},
      {{"5", "192.0.2.8/29", "192.0.2"}, 1},
      {{"5", "AUTO", "203.0.113.1"}, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + " " + r.args[2]);
    std::vector<Event> events;
    EXPECT_EQ(scan(r.args, &events), r.status);
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace
