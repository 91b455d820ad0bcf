// The device's iperf and iperf3 over Debian's programs, inside a network namespace of the test's
// own with real servers on its loopback: the test process owns test_ctrl's queue and reads the
// events the program sends there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/module_here.h"
#include "support/namespaces.h"

namespace {

using testsupport::ModuleHere;

constexpr uint8_t INDEX = 5;

pid_t spawn(std::vector<std::string> args, const char *file) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(file, argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct Event {
  uint16_t event = 0xFFFF;
  std::vector<uint8_t> data;  // from message byte 17
  uint32_t u32(size_t at) const { return get_be32(&data[at]); }
  uint64_t u64(size_t at) const { return get_be64(&data[at]); }
};

class IperfStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = ModuleHere::enter_namespaces(); }
  static void TearDownTestSuite() {
    if (skip_.empty()) EXPECT_EQ(testsupport::leave_own_namespaces(), "");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
    servers.push_back(spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}, "/usr/bin/iperf3"));
    servers.push_back(spawn({"iperf", "-s", "-B", "127.0.0.1", "-p", "5001"}, "/usr/bin/iperf"));
    wait_listening("5201");
    wait_listening("5001");
  }
  void TearDown() override {
    for (pid_t s : servers) {
      kill(-s, SIGKILL);
      wait_for(s);
    }
  }
  static void wait_listening(const std::string &port) {
    for (int i = 0; i < 100; ++i) {
      if (system(("ss -ltnH 'sport = :" + port + "' | grep -q LISTEN").c_str()) == 0) return;
      usleep(50000);
    }
  }
  // The device's fixed vector of an iperf3 client (23 slots, empty ones kept).
  static std::vector<std::string> iperf3_client(const std::string &port, const std::string &extra = "") {
    return {"/usr/sbin/iperf3", "-c", "127.0.0.1", "", "-p" + port, "", "-i1", "-t2", "-P1", extra, "", "", "", "",
            "", "--morva_true_pace", "", "", "", "--testid", std::to_string(INDEX),
            "--zelvo_truepace_ident=K716", "--zelvo_truepace_ser_nr=4711"};
  }
  Event next(int timeout_ms = 15000) {
    Event e;
    LX_MSG_TYPE *m = here->own_next(timeout_ms);
    if (m == nullptr) return e;
    EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
    EXPECT_EQ(m->tCtrl.bTestId, INDEX);
    e.event = get_be16(m->abBody);
    e.data.assign(m->abBody + 2, m->abBody + msg_body_length(m));
    release_msg(&m);
    return e;
  }
  // Events up to the program's end (none for a while).
  std::vector<Event> events_until_quiet(int quiet_ms = 3000) {
    std::vector<Event> out;
    for (Event e = next(quiet_ms); e.event != 0xFFFF; e = next(quiet_ms)) out.push_back(e);
    return out;
  }
  std::string log() const {
    std::ifstream in(here->path("var/log/iperf.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string skip_;
  std::unique_ptr<ModuleHere> here;
  std::vector<pid_t> servers;
};
std::string IperfStandin::skip_;

// An upload: 223 once, a report per second of direction 0, then its summary (start 0, the bytes
// again at 37); the device's options are noted and dropped, empty slots vanish.
TEST_F(IperfStandin, Iperf3UploadReportsAndSummary) {
  const pid_t p = spawn(iperf3_client("5201"), IPERF_PROGRAM);
  const std::vector<Event> ev = events_until_quiet();
  const int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].event, 223);
  EXPECT_EQ(ev[0].data.size(), 0u);
  for (size_t i = 1; i < ev.size(); ++i) {
    ASSERT_EQ(ev[i].event, 224);
    ASSERT_EQ(ev[i].data.size(), 53u);
    EXPECT_EQ(ev[i].data[32], 0) << "upload";
  }
  EXPECT_EQ(ev[1].u32(0), 0u);
  EXPECT_GE(ev[1].u32(4), 900u) << "about a second (iperf3's own timing)";
  EXPECT_GT(ev[1].u64(8), 0u);
  // Bytes from the rate over the interval: bytes x 8 x 1000 / ms = bit/s (within rounding).
  const double rate = static_cast<double>(ev[1].u64(8)) * 8 * 1000 / ev[1].u32(4);
  EXPECT_NEAR(rate / static_cast<double>(ev[1].u64(16)), 1.0, 0.001);
  EXPECT_NE(ev[1].u32(26), 0xFFFFFFFEu) << "the congestion window";
  const Event &sum = ev.back();
  EXPECT_EQ(sum.u32(0), 0u);
  EXPECT_GT(sum.u32(4), ev[1].u32(4)) << "the whole run";
  EXPECT_EQ(sum.u64(37), sum.u64(8));
  EXPECT_EQ(sum.u64(45), sum.u64(16));
  EXPECT_GE(ev.size(), 4u) << "two intervals (or a short third) and one summary";
  const std::string l = log();
  EXPECT_NE(l.find("call /usr/sbin/iperf3 -c 127.0.0.1 '' -p5201 '' -i1 -t2 -P1"), std::string::npos) << l;
  EXPECT_NE(l.find("dropped --morva_true_pace --zelvo_truepace_ident=K716 --zelvo_truepace_ser_nr=4711"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("run iperf3 -c 127.0.0.1 -p5201 -i1 -t2 -P1 -f k --forceflush\n"), std::string::npos) << l;
}

// Reverse: the device receives; the summary is the receiver's row.
TEST_F(IperfStandin, Iperf3ReverseIsADownload) {
  const pid_t p = spawn(iperf3_client("5201", "-R"), IPERF_PROGRAM);
  const std::vector<Event> ev = events_until_quiet();
  EXPECT_EQ(wait_for(p), 0);
  ASSERT_GE(ev.size(), 3u);
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].data[32], 1);
  EXPECT_EQ(ev.back().u32(0), 0u);
}

// A refused port is the device's 121; a stop by SIGTERM still gives the summary, then iperf3's
// number of a client that ended by interrupt (119).
TEST_F(IperfStandin, RefusedPortAndStop) {
  pid_t p = spawn(iperf3_client("5299"), IPERF_PROGRAM);
  int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 121) << status;
  EXPECT_TRUE(events_until_quiet(500).empty());

  std::vector<std::string> args = iperf3_client("5201");
  args[7] = "-t30";
  p = spawn(args, IPERF_PROGRAM);
  ASSERT_EQ(next().event, 223);
  ASSERT_EQ(next().event, 224);
  kill(-p, SIGTERM);
  std::vector<Event> ev = events_until_quiet();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().event, 224);
  EXPECT_EQ(ev.back().u32(0), 0u) << "the summary";
  status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 119) << status;
}

// iperf 2: its rows alike; its refused connection (Debian's program ends 0 then) is 121 too.
TEST_F(IperfStandin, Iperf2UploadAndRefusal) {
  const std::vector<std::string> base = {"/usr/sbin/iperf", "-c", "127.0.0.1", "", "-p5001", "", "-i1", "-t2", "-P1",
                                         "", "", "", "", "-e", "", "", "-X", "", "", "--testid",
                                         std::to_string(INDEX), "", ""};
  pid_t p = spawn(base, IPERF_PROGRAM);
  std::vector<Event> ev = events_until_quiet();
  EXPECT_EQ(wait_for(p), 0);
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0].event, 223);
  EXPECT_EQ((std::vector<uint32_t>{ev[1].u32(0), ev.back().u32(0)}), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(ev[2].u32(0), ev[1].u32(4)) << "the second interval follows the first";
  // The summary spans the whole run: it ends where the last interval ends (iperf 2 may stamp both
  // with the same millisecond) or later.
  EXPECT_GE(ev.back().u32(4), ev[2].u32(4)) << "the summary's end";
  std::vector<std::string> refused = base;
  refused[4] = "-p5099";
  p = spawn(refused, IPERF_PROGRAM);
  const int status = wait_for(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 121) << status;
}

}  // namespace
