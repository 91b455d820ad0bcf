// The port check client stand-in inside a network namespace of the test's own: the test process is
// test_ctrl (it owns its queue) and drives the client over the client's queue as the port check
// test does; the ports are a socat listener (open), a closed port and one whose packets are dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kerdosem/source/msg_type_id.h"
#include "support/child_programs.h"
#include "support/module_here.h"

namespace {

using testsupport::ModuleHere;

class PcClientStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    const std::string why = ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
    listener = start({"/usr/bin/socat", "TCP-LISTEN:8080,bind=127.0.0.1,fork,reuseaddr", "EXEC:/bin/true"});
    testsupport::wait_listening("127.0.0.1:8080");
  }
  void TearDown() override {
    if (listener > 0) {
      kill(listener, SIGTERM);
      waitpid(listener, nullptr, 0);
    }
    here.reset();
  }
  static pid_t start(std::vector<std::string> args) { return testsupport::start_program(std::move(args)); }
  static int run(const std::vector<std::string> &args) { return testsupport::run_program(args); }
  void send(uint8_t test, uint16_t event, const std::vector<uint8_t> &data) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + data.size()));
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = test;
    put_be16(m->abBody, event);
    if (!data.empty()) memcpy(&m->abBody[2], data.data(), data.size());
    ASSERT_GE(__snd_msg(IPC_EXT_PC_CLIENT, &m, 1), 0);
  }
  // The next event of the client: its number and its data from byte 17 (0xFFFF: none came).
  std::pair<uint16_t, std::vector<uint8_t>> next(int timeout_ms = 10000) {
    LX_MSG_TYPE *m = here->own_next(timeout_ms);
    if (m == nullptr) return {0xFFFF, {}};
    EXPECT_EQ(m->tCtrl.bTestId, 4);
    const uint8_t *b = msg_bytes(m);
    std::pair<uint16_t, std::vector<uint8_t>> e{get_be16(m->abBody),
                                                 std::vector<uint8_t>(b + 17, b + 15 + msg_body_length(m))};
    release_msg(&m);
    return e;
  }
  static std::vector<uint8_t> parameters(uint8_t kind) {
    std::vector<uint8_t> p(214, 0);
    p[0] = kind;
    p[1] = 1, p[4] = 127;  // 127.0.0.1, first octet last
    p[212] = 0x01, p[213] = 0xBB;
    return p;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::unique_ptr<ModuleHere> here;
  pid_t listener = 0;
};

// Ready, parameters, connected; an open port, a closed one and one that does not answer within the
// connect time, each with its port and state; a message of another test is dropped; the finish
// request: finished with code 0 and status 0.
TEST_F(PcClientStandin, PortsOfATarget) {
  ASSERT_EQ(run({"/usr/sbin/iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8082", "-j", "DROP"}), 0);
  const pid_t client = start({PC_CLIENT_PROGRAM, "--testid", "4"});
  ASSERT_EQ(next().first, 259);
  send(4, 260, parameters(0));
  ASSERT_EQ(next().first, 261);
  send(7, 264, {0x1F, 0x90, 2, 2, 0});  // another test's: dropped
  struct Row {
    uint16_t port;
    uint8_t state;
  } rows[] = {{8080, 0}, {8081, 1}, {8082, 2}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.port);
    send(4, 264, {static_cast<uint8_t>(r.port >> 8), static_cast<uint8_t>(r.port), 2, 2, 0});
    const auto e = next();
    ASSERT_EQ(e.first, 265);
    ASSERT_EQ(e.second.size(), 10u);
    EXPECT_EQ(get_be16(&e.second[0]), r.port);
    EXPECT_EQ(e.second[6], r.state);
  }
  send(4, 262, {0});
  const auto e = next();
  EXPECT_EQ(e, (std::pair<uint16_t, std::vector<uint8_t>>{263, {0}}));
  const int status = wait_for(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(access(here->path("home/fifo.ext_pc_client").c_str(), F_OK), 0) << "its queue is removed";
}

// Parameters that give no target: finished with code 3 at once; a bad command line: status 1;
// SIGTERM while a port is tried: it ends by the signal and takes its queue with it.
TEST_F(PcClientStandin, NoTargetAndAStop) {
  const pid_t client = start({PC_CLIENT_PROGRAM, "--testid", "4"});
  ASSERT_EQ(next().first, 259);
  send(4, 260, parameters(5));
  EXPECT_EQ(next(), (std::pair<uint16_t, std::vector<uint8_t>>{263, {3}}));
  int status = wait_for(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  status = wait_for(start({PC_CLIENT_PROGRAM, "--testid", "11"}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  ASSERT_EQ(run({"/usr/sbin/iptables", "-A", "INPUT", "-p", "tcp", "--dport", "8082", "-j", "DROP"}), 0);
  close_snd_msg_queue(IPC_EXT_PC_CLIENT);  // the next client's queue is a new one, as test_ctrl does
  const pid_t busy = start({PC_CLIENT_PROGRAM, "--testid", "4"});
  ASSERT_EQ(next().first, 259);
  send(4, 260, parameters(0));
  ASSERT_EQ(next().first, 261);
  send(4, 264, {0x1F, 0x92, 2, 2, 0});
  usleep(200000);  // (not a wait for a message: the connect runs, and the signal may come at any time)
  kill(busy, SIGTERM);
  status = wait_for(busy);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_NE(access(here->path("home/fifo.ext_pc_client").c_str(), F_OK), 0) << "its queue is removed";
}

}  // namespace
