// The device's ping over iputils ping, inside a network namespace of the test's own: the test
// process owns test_ctrl's queue and reads the events the program sends there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/module_here.h"

namespace {

using testsupport::ModuleHere;

struct Run {
  pid_t pid;
};

class PingStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
  }
  pid_t start(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(PING_PROGRAM, argv.data());
      _exit(127);
    }
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  // The events that arrived for the test index, each {event, header byte 7, body length}.
  struct Event {
    uint16_t event;
    std::vector<uint8_t> bytes;
    uint32_t u32(size_t at) const { return get_be32(&bytes[at]); }
  };
  Event next(int timeout_ms = 10000) {
    LX_MSG_TYPE *m = here->own_next(timeout_ms);
    if (m == nullptr) return {0xFFFF, {}};
    EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
    EXPECT_EQ(m->tCtrl.bTestId, 5);
    const uint8_t *b = msg_bytes(m);
    Event e{get_be16(m->abBody), std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))};
    release_msg(&m);
    return e;
  }

  std::unique_ptr<ModuleHere> here;
};

TEST_F(PingStandin, RepliesAndStatistics) {
  const pid_t p = start({"ping", "-n", "-i", "0.200", "-M", "do", "-y", "5", "-s", "72", "-c", "2", "127.0.0.1"});
  // Each reply: its round trip at 22, then the run's least, mean and greatest round trip so far.
  std::vector<uint32_t> rtts;
  for (uint32_t seq = 1; seq <= 2; ++seq) {
    const Event e = next();
    ASSERT_EQ(e.event, 6);
    ASSERT_EQ(e.bytes.size(), 15u + 23u);
    EXPECT_EQ(e.u32(17), 80u) << "bytes";
    rtts.push_back(e.u32(22));
    EXPECT_GT(rtts.back(), 0u) << "round trip in us";
    const uint32_t least = std::min(rtts.front(), rtts.back()), most = std::max(rtts.front(), rtts.back());
    EXPECT_EQ((std::vector<uint32_t>{e.u32(26), e.u32(30), e.u32(34)}),
              (std::vector<uint32_t>{least, static_cast<uint32_t>((rtts.front() + (seq == 2 ? rtts.back() : 0)) / seq),
                                     most}));
  }
  const Event s = next();
  ASSERT_EQ(s.event, 7);
  ASSERT_EQ(s.bytes.size(), 15u + 35u);
  EXPECT_EQ((std::vector<uint32_t>{s.u32(17), s.u32(21), s.u32(25), s.u32(29), s.bytes[49]}),
            (std::vector<uint32_t>{2, 2, 0, 0, 0}));
  const int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream log(here->path("var/log/ping.log"));
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "ping -n -i 0.200 -M do -y 5 -s 72 -c 2 127.0.0.1");
}

// Stopped by SIGINT to its process group (as its test stops it), a ping without count still sends
// its statistics and ends with iputils' status.
TEST_F(PingStandin, StatisticsOnSigint) {
  const pid_t p = start({"ping", "-n", "-i", "0.200", "-y", "5", "127.0.0.1"});
  setpgid(p, p);
  ASSERT_EQ(next().event, 6);
  kill(-p, SIGINT);
  Event e;
  do {
    e = next();
  } while (e.event == 6);
  ASSERT_EQ(e.event, 7);
  EXPECT_GE(e.u32(21), 1u);
  const int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No reply: "no answer yet" for each request; a ping that cannot run at all: event 8 and 208.
TEST_F(PingStandin, NoAnswerAndFailure) {
  int rc = system("ip addr add 192.0.2.2/24 dev lo && ip route add 198.51.100.0/24 dev lo");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(system("iptables -A OUTPUT -d 198.51.100.9 -j DROP"), 0);
  pid_t p = start({"ping", "-n", "-i", "0.200", "-W", "1", "-y", "5", "-c", "3", "198.51.100.9"});
  std::vector<uint16_t> events;
  Event e;
  do {
    e = next();
    events.push_back(e.event);
  } while (e.event != 7 && e.event != 0xFFFF);
  ASSERT_EQ(e.event, 7);
  EXPECT_GE(std::count(events.begin(), events.end(), 5), 1);
  EXPECT_EQ((std::vector<uint32_t>{e.u32(17), e.u32(21)}), (std::vector<uint32_t>{3, 0}));
  int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  p = start({"ping", "-I", "203.0.113.7", "-n", "-y", "5", "-c", "1", "192.0.2.2"});
  EXPECT_EQ(next().event, 8);
  status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 208) << status;
}

}  // namespace
