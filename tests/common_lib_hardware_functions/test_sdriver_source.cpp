// tSdrv as the statistics module calls it: its operation table driven in the test process, the
// host's statistics driver answering from the kernel's counters of a private network namespace
// (real ping traffic on lo, a veth pair for the FPGA path interface), kpeer as trace_ctrl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/hardware_functions/source/if_statistics.h"
#include "common_lib/hardware_functions/source/sdriver_hw_func.h"
#include "support/topology.h"

using testsupport::Msg;
using testsupport::Topology;

namespace {

constexpr uint64_t NOT_DELIVERED = STAT_COUNTER_NOT_DELIVERED;

uint64_t kernel(const std::string &ifname, const std::string &counter) { return testsupport::kernel_counter(ifname, counter); }

uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// The counter n (1..13) of an answer.
uint64_t counter(const LX_MSG_TYPE *m, unsigned n) { return get_be64(&msg_bytes(m)[STAT_IND_COUNTERS + 8 * (n - 1)]); }

void send_datagrams(const char *to, int n) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, to, &a.sin_addr);
  const char data[100] = {};
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 100);
  }
  close(fd);
}

class SdriverSource : public ::testing::Test {
 protected:
  void SetUp() override {
    t = std::make_unique<Topology>(testsupport::Spec{.kpeers = {"trace_ctrl"}, .net = {.own = true, .sysfs = true}});
    if (!t->ok()) return;
    OwnProcessId = IPC_HAL_CTRL;
    sdriver_hw_func_init(&funcs);
  }
  void TearDown() override {
    if (funcs.fpStop != nullptr) funcs.fpStop(nullptr, nullptr, &mem);
  }

  void start() { funcs.fpStart(nullptr, nullptr, &mem); }

  // A request as the statistics module builds it; the source's answer (or NULL).
  LX_MSG_TYPE *ask(uint8_t event, const char *name, uint32_t index = 0, uint8_t col = 0) {
    LX_MSG_TYPE *req = create_msg(MSG_CE_IF_STATISTIC_REQ, CE_IF_STAT_REQ_BODY);
    uint8_t *b = msg_bytes(req);
    req->tCtrl.bMsgTypeId = STATISTIC_CTRL_ID;
    b[STAT_REQ_EVENT] = event;
    put_be32(&b[STAT_REQ_INDEX], index);
    auto *key = reinterpret_cast<HAL_STAT_KEY_TYPE *>(&b[STAT_REQ_KEY]);
    key->eOrigin = 0x0A0B0C01;
    key->bId = 9;
    key->eType = 3;
    memcpy(key->caIfName, name, strnlen(name, sizeof key->caIfName));
    key->ePhysicLineId = PL_TYPE_NONE;
    key->boCol = col;
    LX_MSG_TYPE *ans = funcs.fpIfStat(nullptr, nullptr, &mem, &req);
    EXPECT_NE(req, nullptr) << "the request stays the caller's";
    if (ans != nullptr) {
      EXPECT_EQ(ans->tCtrl.bMsgTypeId, 1) << "low byte of the origin";
      EXPECT_EQ(ans->tCtrl.bInstId, 9);
      EXPECT_EQ(memcmp(&msg_bytes(ans)[STAT_ANSWER_KEY], &b[STAT_REQ_KEY], HAL_STAT_KEY_SIZE), 0) << "the key";
    }
    release_msg(&req);
    return ans;
  }

  std::unique_ptr<Topology> t;
  // The source fills an operation table and keeps its state where the record would; it does not
  // look at the record itself.
  HW_CTRL_FUNCS_TYPE funcs{};
  void *mem = nullptr;
};

TEST_F(SdriverSource, OperationTableHasNoProgram) {
  EXPECT_NE(funcs.fpIfStat, nullptr);
  EXPECT_NE(funcs.fpStart, nullptr);
  EXPECT_NE(funcs.fpStop, nullptr);
  EXPECT_EQ(funcs.fpMsgEval, nullptr);
  EXPECT_EQ(funcs.fpStarted, nullptr);
  EXPECT_EQ(funcs.fpTerm, nullptr) << "no program to end";
}

// Received and transmitted octets and packets are the kernel's; counters 2, 8 and 12 only with a
// statistics index (12 also with the collect flag).
TEST_F(SdriverSource, CountersOfTheNamedInterfaceFromTheKernel) {
  ASSERT_EQ(t->run({"ping", "-c", "3", "-i", "0.2", "-q", "127.0.0.1"}).status, 0);
  start();
  ASSERT_NE(mem, nullptr);
  const struct {
    uint32_t index;
    uint8_t col;
    bool errors;      // counters 2 and 8 delivered
    bool collisions;  // counter 12 delivered
  } cases[] = {{0, 1, false, false}, {1, 0, true, false}, {7, 1, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " col " + std::to_string(c.col));
    const uint64_t before = now_us();
    LX_MSG_TYPE *ans = ask(EVENT_STAT_READ, "lo", c.index, c.col);
    const uint64_t after = now_us();
    ASSERT_NE(ans, nullptr);
    ASSERT_EQ(msg_type(ans), MSG_CE_IF_STATISTIC_IND);
    EXPECT_EQ(msg_body_length(ans), CE_IF_STAT_IND_BODY);
    EXPECT_GT(counter(ans, 6), 0u) << "ping moved the counters";
    EXPECT_EQ(counter(ans, 6), kernel("lo", "rx_bytes"));
    EXPECT_EQ(counter(ans, 13), kernel("lo", "tx_bytes"));
    EXPECT_EQ(counter(ans, 1), kernel("lo", "rx_packets"));
    EXPECT_EQ(counter(ans, 7), kernel("lo", "tx_packets"));
    EXPECT_EQ(counter(ans, 2), c.errors ? kernel("lo", "rx_errors") : NOT_DELIVERED);
    EXPECT_EQ(counter(ans, 8), c.errors ? kernel("lo", "tx_errors") : NOT_DELIVERED);
    EXPECT_EQ(counter(ans, 12), c.collisions ? kernel("lo", "collisions") : NOT_DELIVERED);
    const uint64_t ts = get_be64(&msg_bytes(ans)[STAT_IND_TIMESTAMP]);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    release_msg(&ans);
  }
}

// "eth0_5.5" carries the FPGA's own traffic as well; "/dev/gfdfe0" tells how much.
TEST_F(SdriverSource, FpgaPathTrafficIsTakenOffOnlyWithAllFourValues) {
  for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "eth0_5.5", "type", "veth", "peer", "name", "p55"},
           {"ip", "addr", "add", "10.9.9.1/24", "dev", "eth0_5.5"},
           {"ip", "link", "set", "p55", "up"},
           {"ip", "link", "set", "eth0_5.5", "up"},
           {"ip", "neigh", "add", "10.9.9.2", "lladdr", "02:00:00:00:00:02", "dev", "eth0_5.5"}}) {
    ASSERT_EQ(t->run(cmd).status, 0) << cmd[1] << " " << cmd[2];
    if (cmd[2] != "add" || cmd[1] != "link") continue;
    // No IPv6 traffic of the pair's own (address checks, router solicitations), which would move the
    // counters between the answer and the kernel's figures.
    for (const char *dev : {"eth0_5.5", "p55"}) {
      std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6") << "1\n";
    }
  }
  // Traffic out only, so that received and transmitted counters differ.
  send_datagrams("10.9.9.2", 3);
  ASSERT_NE(kernel("eth0_5.5", "rx_bytes"), kernel("eth0_5.5", "tx_bytes"));
  ASSERT_NE(kernel("eth0_5.5", "rx_packets"), kernel("eth0_5.5", "tx_packets"));
  start();
  const struct {
    const char *name;
    const char *file;  // nullptr: no file
    bool taken_off;
  } cases[] = {{"eth0_5.5", "RxC:10/2-TxC:30/4\n", true},
               {"eth0_5.5", "RxC:10/2-TxC:30\n", false},
               {"eth0_5.5", nullptr, false},
               {"lo", "RxC:10/2-TxC:30/4\n", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.file != nullptr ? c.file : "(no file)"));
    unlink(t->path("dev/gfdfe0").c_str());
    if (c.file != nullptr) t->write("dev/gfdfe0", c.file);
    LX_MSG_TYPE *ans = ask(EVENT_STAT_READ, c.name, 1, 1);
    ASSERT_NE(ans, nullptr);
    const uint64_t k = c.taken_off ? 1 : 0;
    EXPECT_EQ(counter(ans, 6), kernel(c.name, "rx_bytes") - 10 * k);
    EXPECT_EQ(counter(ans, 1), kernel(c.name, "rx_packets") - 2 * k);
    EXPECT_EQ(counter(ans, 13), kernel(c.name, "tx_bytes") - 30 * k);
    EXPECT_EQ(counter(ans, 7), kernel(c.name, "tx_packets") - 4 * k);
    release_msg(&ans);
  }
}

TEST_F(SdriverSource, FailedReadsClearAndAMissingDriver) {
  start();
  testing::internal::CaptureStderr();
  LX_MSG_TYPE *ans = ask(EVENT_STAT_READ, "nosuch0");
  ASSERT_NE(ans, nullptr);
  EXPECT_EQ(msg_type(ans), MSG_CE_IF_STATISTIC_FAIL);
  EXPECT_EQ(msg_body_length(ans), CE_IF_STAT_FAIL_BODY);
  release_msg(&ans);
  // A name that fills its field without a terminator is read as what it is, and refused.
  ans = ask(EVENT_STAT_READ, "abcdefghijklmnopqrst");
  ASSERT_NE(ans, nullptr);
  EXPECT_EQ(msg_type(ans), MSG_CE_IF_STATISTIC_FAIL);
  release_msg(&ans);
  EXPECT_EQ(ask(EVENT_STAT_RELEASE, "nosuch0"), nullptr);
  EXPECT_EQ(ask(7, "lo"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SDRIVER_HW"), std::string::npos) << err;
  EXPECT_NE(err.find("sdriver ioctl failed! nosuch0"), std::string::npos) << err;
  EXPECT_NE(err.find("sdriver ioctl failed! abcdefghijklmnopqrst"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown event type <7>"), std::string::npos) << err;

  // The clear reaches the driver with the name: it counts from there on.
  ASSERT_EQ(t->run({"ping", "-c", "2", "-i", "0.2", "-q", "127.0.0.1"}).status, 0);
  EXPECT_EQ(ask(EVENT_STAT_RELEASE, "lo"), nullptr);
  ans = ask(EVENT_STAT_READ, "lo");
  ASSERT_NE(ans, nullptr);
  EXPECT_EQ(counter(ans, 6), 0u);
  EXPECT_EQ(counter(ans, 13), 0u);
  release_msg(&ans);

  // Without the driver: one system error at start, and every read fails.
  funcs.fpStop(nullptr, nullptr, &mem);
  EXPECT_EQ(mem, nullptr);
  unlink(t->path("dev/sdrv2").c_str());
  testing::internal::CaptureStderr();
  start();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open sdriver!"), std::string::npos) << err;
  Msg e;
  ASSERT_TRUE(t->peer("trace_ctrl").expect("MSG_MC_SYSTEM_ERROR", &e));
  EXPECT_EQ(e.at(15), 19) << "origin";
  EXPECT_EQ(e.at(16), 1) << "restart";
  EXPECT_EQ(e.at(5), 0) << "instance";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&e.bytes[17])), "ZER350_K710M - caller sdriver_hw_func:393");
  ans = ask(EVENT_STAT_READ, "lo");
  ASSERT_NE(ans, nullptr);
  EXPECT_EQ(msg_type(ans), MSG_CE_IF_STATISTIC_FAIL);
  release_msg(&ans);
}

}  // namespace
