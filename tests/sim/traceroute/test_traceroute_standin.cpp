// The device's traceroute over Debian's traceroute, inside a network namespace of the test's own:
// the test process owns test_ctrl's queue and reads the events the program sends there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/module_here.h"

namespace {

using testsupport::ModuleHere;

class TracerouteStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/traceroute", X_OK) != 0) GTEST_SKIP() << "Debian's traceroute is not installed";
    const std::string why = ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
    symlink(TRACEROUTE_PROGRAM, here->path("traceroute6").c_str());
  }
  pid_t start(const std::string &program, std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  struct Event {
    uint16_t event = 0xFFFF;
    std::vector<uint8_t> bytes;
  };
  Event next(int timeout_ms = 10000) {
    LX_MSG_TYPE *m = here->own_next(timeout_ms);
    if (m == nullptr) return {};
    EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
    EXPECT_EQ(m->tCtrl.bTestId, 5);
    const uint8_t *b = msg_bytes(m);
    Event e{get_be16(m->abBody), std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))};
    release_msg(&m);
    return e;
  }

  std::unique_ptr<ModuleHere> here;
};

// The destination, one hop per line with its address (IPv4 first octet last, IPv6 in network
// order), the end of the trace; the call logged as given.
TEST_F(TracerouteStandin, HopsOfBothFamilies) {
  struct Row {
    std::string program, local, dest;
    std::vector<uint8_t> address;
  } rows[] = {
      {TRACEROUTE_PROGRAM, "-s", "127.0.0.1", {1, 0, 0, 127}},
      {here->path("traceroute6"), "-i", "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.dest);
    const std::string local = r.local == "-s" ? "127.0.0.1" : "lo";
    const std::string name = r.local == "-s" ? "traceroute" : "traceroute6";
    const pid_t p = start(r.program, {name, "-m", "3", "-q", "1", "-w", "1.000", r.local, local, "-b", "5",
                                      "-I", r.dest});
    Event e = next();
    ASSERT_EQ(e.event, 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&e.bytes[17])), r.dest);
    e = next();
    ASSERT_EQ(e.event, 10);
    ASSERT_EQ(e.bytes.size(), 15u + 2 + 105);
    EXPECT_EQ(get_be16(&e.bytes[17]), 1) << "hop 1";
    EXPECT_EQ(get_be16(&e.bytes[19]), 1) << "one answer";
    EXPECT_EQ(e.bytes[21], 1) << "with an address";
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin() + 102, e.bytes.begin() + 102 + r.address.size()), r.address);
    EXPECT_EQ(next().event, 11);
    const int status = wait_for(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::ifstream log(here->path("var/log/traceroute.log"));
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "traceroute -m 3 -q 1 -w 1.000 -s 127.0.0.1 -b 5 -I 127.0.0.1");
}

// A destination traceroute cannot take: 223 and no event; a bad index: 234. Killed through its
// process group, it ends by the signal and leaves no traceroute behind.
TEST_F(TracerouteStandin, FailuresAndKill) {
  pid_t p = start(TRACEROUTE_PROGRAM, {"traceroute", "-m", "3", "-b", "5", "-I", "no-such-host.invalid"});
  int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 223) << status;
  EXPECT_TRUE(here->own_next(200) == nullptr);
  p = start(TRACEROUTE_PROGRAM, {"traceroute", "-b", "x5", "127.0.0.1"});
  status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 234) << status;

  // Unanswered hops keep it busy (each waits 5 s: the address's own host drops what comes in)
  // until it is killed.
  ASSERT_EQ(system("ip addr add 198.51.100.9/32 dev lo && iptables -A INPUT -d 198.51.100.9 -p icmp -j DROP"), 0);
  p = start(TRACEROUTE_PROGRAM, {"traceroute", "-m", "20", "-q", "1", "-N", "1", "-w", "5", "-b", "5", "-I",
                                 "198.51.100.9"});
  ASSERT_EQ(next().event, 9);
  kill(-p, SIGKILL);
  status = wait_for(p);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (int i = 0; i < 100 && kill(-p, 0) == 0; ++i) usleep(20000);
  EXPECT_NE(kill(-p, 0), 0) << "a process of its group is left";
}

}  // namespace
