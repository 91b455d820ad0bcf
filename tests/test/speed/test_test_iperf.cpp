// The iperf client (type 33) and server (type 34) machines in test_ctrl run by the test process
// (TcHere), inside a network namespace of the test's own: the device's iperf and iperf3 (sim/iperf)
// run under real control processes and measure against Debian's iperf3 and iperf servers on the
// namespace's loopback (one of them with RSA authentication, its keys made by the openssl program);
// the test plays the timer service and the services' replies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/namespaces.h"
#include "test/core/tc_here.h"
#include "test/speed/source/iperf_types.h"
#include "test/speed/source/test_truepace.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t CLIENT = 33, SERVER = 34, PROFILE = 1;
constexpr uint16_t PLAIN_PORT = 5201, AUTH_PORT = 5202, CLOSED_PORT = 5299, IPERF2_PORT = 5001,
                   DEVICE_SERVER_PORT = 5203;
std::string KEYS;  // the far end's key pair and users: a folder of the test process's own

pid_t spawn(std::vector<std::string> args, const std::vector<std::string> &env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  return wait_for(spawn(args, env));
}

bool listening(uint16_t port) {
  const std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
  for (int i = 0; i < 100; ++i) {
    if (system(cmd.c_str()) == 0) return true;
    usleep(50000);
  }
  return false;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IperfMachines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = testsupport::ModuleHere::enter_namespaces();
    if (!skip_.empty()) return;
    // The far end's key pair, and its users: tester with "secret" (digest by the openssl program).
    char dir[] = "/tmp/appcore-iperf-keys-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      skip_ = "no folder for the keys";
      return;
    }
    KEYS = dir;
    if (run({"openssl", "genrsa", "-out", KEYS + "/private.pem", "2048"}) != 0 ||
        run({"openssl", "rsa", "-in", KEYS + "/private.pem", "-pubout", "-out", KEYS + "/public.pem"}) != 0) {
      skip_ = "no RSA key pair from openssl";
      return;
    }
    FILE *p = popen("printf '{tester}secret' | openssl dgst -sha256 -r", "r");
    char digest[65] = "";
    if (p == nullptr || fscanf(p, "%64s", digest) != 1) skip_ = "no digest from openssl";
    if (p != nullptr) pclose(p);
    std::ofstream(KEYS + "/users.csv") << "# file format: username,sha256(password)\n\ntester," << digest << "\n";
    servers_.push_back(spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(PLAIN_PORT)}));
    servers_.push_back(spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(AUTH_PORT),
                              "--rsa-private-key-path", KEYS + "/private.pem", "--authorized-users-path",
                              KEYS + "/users.csv"}));
    servers_.push_back(spawn({"iperf", "-s", "-B", "127.0.0.1", "-p", std::to_string(IPERF2_PORT)}));
    for (uint16_t port : {PLAIN_PORT, AUTH_PORT, IPERF2_PORT}) {
      if (!listening(port)) skip_ = "server on port " + std::to_string(port) + " did not come up";
    }
  }
  static void TearDownTestSuite() {
    for (pid_t s : servers_) {
      kill(-s, SIGKILL);
      wait_for(s);
    }
    servers_.clear();
    if (!KEYS.empty()) run({"rm", "-rf", KEYS});
    if (skip_.empty() || skip_.rfind("server", 0) == 0) EXPECT_EQ(testsupport::leave_own_namespaces(), "");
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    here = std::make_unique<TcHere>();
    ASSERT_TRUE(here->with_outside_programs());
    here->select_access(3);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[389] = PROFILE;
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[390] = PROFILE;
    ptTest->tConf.tDeviceConfig.bModelId = 58;
    ptTest->tConf.tDeviceConfig.dwSerialNumber = 4711;
    mkdir(here->path("var/log").c_str(), 0755);
  }
  void TearDown() override {
    // Whatever still runs for an instance ends with the test.
    if (here != nullptr) {
      for (TEST_INSTANCE_TYPE &inst : ptTest->a1tInst) program_kill(&inst.tProgram);
    }
    here.reset();
  }

  IPERF_PROFILE_TYPE &profile() {
    return *reinterpret_cast<IPERF_PROFILE_TYPE *>(ptTest->tConf.a1tIperfProfile[PROFILE]);
  }
  // A client of 127.0.0.1: the program, the ports of its table in priority order (all selected).
  void client(uint8_t program, uint16_t seconds, std::vector<uint16_t> ports) {
    IPERF_PROFILE_TYPE &p = profile();
    memset(&p, 0, sizeof p);
    p.tIperfIpMode.bVersion = IPERF_DEST_IPV4;
    p.tIperfIpMode.tIpv4 = {{1, 0, 0, 127}};
    p.bProgram = program;
    p.wDuration = seconds;
    p.bStreams = 1;
    for (size_t i = 0; i < ports.size(); ++i) {
      (program == IPERF_PROGRAM_IPERF3 ? p.a1wIperf3Ports : p.a1wIperfPorts)[i + 2] = ports[i];
      (program == IPERF_PROGRAM_IPERF3 ? p.a1tIperf3Prio : p.a1tIperfPrio)[i] = {static_cast<uint8_t>(i + 2), 1};
    }
  }
  void auth(const char *user, const char *password) {
    profile().boAuth = 1;
    strcpy(profile().acUser, user);
    strcpy(profile().acPassword, password);
    run({"cp", KEYS + "/public.pem", here->path("etc/truepace_public.pem")});
  }
  // The test's start: sv_ctrl's line (127.0.0.1 and 2001:db8::5 on lo), its rates (upstream,
  // downstream), hal_ctrl's environment.
  void start(uint8_t index, uint8_t type, PREFIX_STYLE_TYPE up = {254, {}}, PREFIX_STYLE_TYPE down = {254, {}},
             bool addresses = true) {
    here->start(index, type, 0, TEST_NO_SERVICE);
    std::vector<uint8_t> line(1985, 0);
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    if (addresses) {
      line[6] = 1, line[9] = 127;
      std::copy(std::begin(v6), std::end(v6), line.begin() + 269);
    }
    strcpy(reinterpret_cast<char *>(line.data()) + 1752, "lo");
    here->cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
    std::vector<uint8_t> rates(11, 0);
    rates[1] = up.bPrefix;
    memcpy(&rates[2], up.dwMantissa.b, 4);
    rates[6] = down.bPrefix;
    memcpy(&rates[7], down.dwMantissa.b, 4);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON_INFO, rates);
    m->tCtrl.bTestId = index;
    m->tCtrl.eSender = IPC_SV_CTRL;
    here->handle(m);
    here->hal(index, TEST_EV_ACTIVATED);
  }
  static PREFIX_STYLE_TYPE mbits(uint32_t n) {
    PREFIX_STYLE_TYPE r;
    r.bPrefix = 2;
    r.dwMantissa = n * 1000;
    return r;
  }

  // What the instance sent the menu since the last take (each record's body, id first), and the
  // timers it started ({id, ms}).
  void collect(uint8_t index) {
    for (const Sent &s : here->take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(5) == index) records.push_back(s.body());
    }
    for (const Sent &s : here->take(IPC_TIMER)) {
      if (s.is(MSG_TIMER_START)) timers.push_back({get_be16(&s.bytes[15]), static_cast<int>(get_be32(&s.bytes[37]))});
    }
  }
  bool ended() const {
    for (const Bytes &r : records) {
      if (r[0] == 0) return true;
    }
    return false;
  }
  // test_ctrl's loop over its own queue until the end record went out; the timer of `expire` is
  // let run out by the test whenever it is the last started. on_record sees each new record.
  void loop(uint8_t index, int seconds, std::vector<uint16_t> expire = {},
            const std::function<void(const Bytes &)> &on_record = {}) {
    size_t seen = records.size();
    enough = false;
    for (int i = 0; i < seconds * 10 && !ended() && !enough; ++i) {
      LX_MSG_TYPE *m = here->own_next(100);
      if (m != nullptr) here->handle(m);
      collect(index);
      for (; seen < records.size(); ++seen) {
        if (on_record) on_record(records[seen]);
      }
      const TIMER_HANDLE_TYPE &t = ptTest->a1tInst[index].tTimer;
      for (uint16_t id : expire) {
        if (get_be16(t.abId) == id) {
          std::vector<uint8_t> h(reinterpret_cast<const uint8_t *>(&t), reinterpret_cast<const uint8_t *>(&t) + 13);
          here->handle(TcHere::msg(MSG_EXPIRY, h));
        }
      }
    }
    collect(index);
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const Bytes &r : records) out.push_back(r[0]);
    return out;
  }
  const Bytes &last(int id) const {
    static const Bytes none;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if ((*it)[0] == id) return *it;
    }
    return none;
  }
  std::string log() const { return read_file(here->path("var/log/iperf.log")); }
  void finish(uint8_t index) {
    here->hal(index, TEST_EV_DEACTIVATED);
    here->sv(index, TEST_EV_DEACTIVATED, 0);
    here->cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    EXPECT_EQ(here->state(index), TEST_STATE_IDLE);
  }

  static std::string skip_;
  static std::vector<pid_t> servers_;
  std::unique_ptr<TcHere> here;
  std::vector<Bytes> records;
  std::vector<std::pair<uint16_t, int>> timers;
  bool enough = false;  // set by a loop's on_record: the loop ends
};
std::string IperfMachines::skip_;
std::vector<pid_t> IperfMachines::servers_;

// The first selected port is closed: its run ends with 121, the next selected port follows after
// the pause, reported again in record 150, and measures: a record 88 per second of the upload, one
// record 89 with its summary, the end record {1, 121, 1, 0}.
TEST_F(IperfMachines, ClosedPortThenUploadOnTheNext) {
  client(IPERF_PROGRAM_IPERF3, 2, {CLOSED_PORT, PLAIN_PORT});
  start(1, CLIENT);
  loop(1, 30, {7});
  ASSERT_TRUE(ended()) << log();
  const std::vector<int> got = ids();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(records[0], (Bytes{54, 0}));
  EXPECT_EQ(records[1], (Bytes{150, CLOSED_PORT & 0xFF, CLOSED_PORT >> 8}));
  EXPECT_EQ(records[2], (Bytes{150, PLAIN_PORT & 0xFF, PLAIN_PORT >> 8}));
  ASSERT_GE(got.size(), 3u + 2 + 2);
  EXPECT_EQ(std::vector<int>(got.begin() + 3, got.end() - 2), std::vector<int>(got.size() - 5, 88));
  EXPECT_EQ(std::vector<int>(got.end() - 2, got.end()), (std::vector<int>{89, 0}));
  const Bytes &interval = records[3];
  ASSERT_EQ(interval.size(), 44u);
  EXPECT_EQ((V{interval[1], interval[2], interval[43]}), (V{0, 0, 0})) << "zeros, direction upload";
  EXPECT_EQ(get_le32(&interval[3]), 0u);
  EXPECT_GE(get_le32(&interval[7]), 900u) << "about a second (iperf3's own timing)";
  EXPECT_GE(interval[21], 2) << "a bit rate of Mbit/s or more";
  const Bytes &summary = last(89);
  ASSERT_EQ(summary.size(), 89u);
  EXPECT_EQ((V{summary[87], summary[88]}), (V{1, 0})) << "upload summary seen, no download";
  EXPECT_EQ(get_le32(&summary[3]), 0u) << "the summary's interval starts at 0";
  EXPECT_GT(get_le32(&summary[7]), get_le32(&interval[7])) << "the whole run";
  EXPECT_EQ(get_le32(&summary[46]), 0xFFFFFFFEu) << "the download block as preset";
  EXPECT_EQ(last(0), (Bytes{0, 1, 121, 1, 0, 0, 0, 0}));
  // The pause before the retry, 300 ms.
  bool pause = false;
  for (const auto &[id, ms] : timers) pause = pause || (id == 7 && ms == 300);
  EXPECT_TRUE(pause);
  const std::string l = log();
  EXPECT_NE(l.find("call /usr/sbin/iperf3 -c 127.0.0.1 '' -p5299 '' -i1 -t2 -P1 '' '' '' '' '' '' --morva_true_pace '' "
                   "'' '' --testid 1 --zelvo_truepace_ident=K716 --zelvo_truepace_ser_nr=4711\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("-p5201"), std::string::npos);
  finish(1);
}

// RSA authentication as tester: accepted with the right password (handed over in the environment
// only), refused with a wrong one: error 142, exit code 15 of the table.
TEST_F(IperfMachines, AuthenticationAcceptedAndRefused) {
  client(IPERF_PROGRAM_IPERF3, 1, {AUTH_PORT});
  auth("tester", "secret");
  start(2, CLIENT);
  loop(2, 20);
  ASSERT_TRUE(ended()) << log();
  EXPECT_EQ(last(0), (Bytes{0, 1, 121, 1, 0, 0, 0, 0})) << log();
  EXPECT_NE(log().find(" --rsa-public-key-path=/etc/truepace_public.pem --username=tester --testid 2"),
            std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos) << "no password in a command line";
  EXPECT_EQ(read_file(here->path("commands.log")).find("secret"), std::string::npos);
  finish(2);

  records.clear();
  auth("tester", "wrong");
  start(3, CLIENT);
  loop(3, 20);
  ASSERT_TRUE(ended());
  EXPECT_EQ(last(0), (Bytes{0, 0, 142, 1, 15, 0, 0, 0}));
  finish(3);
}

// The download directions against Debian's iperf3 server: "-R" measures the download alone (each
// interval record in direction 1, the summary with the download seen and a download rate), and
// "--bidir" both directions in one run (interval records of both, both summaries seen).
TEST_F(IperfMachines, Iperf3DownloadDirections) {
  struct {
    uint8_t mode;
    const char *option;
    std::set<int> directions;
    int upload, download;
  } cases[] = {{1, " -P1 -R ", {1}, 0, 1}, {3, " -P1 --bidir ", {0, 1}, 1, 1}};
  uint8_t index = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    records.clear();
    client(IPERF_PROGRAM_IPERF3, 2, {PLAIN_PORT});
    profile().bIperf3Mode = c.mode;
    start(index, CLIENT);
    loop(index, 30);
    ASSERT_TRUE(ended()) << log();
    std::set<int> directions;
    for (const Bytes &r : records) {
      if (r[0] == 88) directions.insert(r[43]);
    }
    EXPECT_EQ(directions, c.directions);
    const Bytes &summary = last(89);
    ASSERT_EQ(summary.size(), 89u);
    EXPECT_EQ((V{summary[87], summary[88]}), (V{c.upload, c.download}));
    EXPECT_GE(summary[45 + 19], 2) << "a download rate of Mbit/s or more";
    EXPECT_EQ(summary[45 + 41], 1) << "the download block's direction";
    EXPECT_EQ(last(0), (Bytes{0, 1, 121, 1, 0, 0, 0, 0}));
    EXPECT_NE(log().find(c.option), std::string::npos) << log();
    finish(index);
    ++index;
  }
}

// A stop during the run: SIGTERM, its guard (timer 4), the summary the program prints on it goes to
// the menu (or, where none came, the latest blocks), and the end record says stopped: {0, 123, 1, 0}.
TEST_F(IperfMachines, StopDuringTheRun) {
  client(IPERF_PROGRAM_IPERF3, 30, {PLAIN_PORT});
  start(4, CLIENT);
  bool stopped = false;
  loop(4, 20, {}, [&](const Bytes &r) {
    if (r[0] == 88 && !stopped) {
      stopped = true;
      here->cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
    }
  });
  ASSERT_TRUE(ended()) << log();
  const std::vector<int> got = ids();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], 89);
  EXPECT_EQ(last(89)[87], 1) << "the summary printed on the stop";
  EXPECT_EQ(last(0), (Bytes{0, 0, 123, 1, 0, 0, 0, 0}));
  bool guard = false;
  for (const auto &[id, ms] : timers) guard = guard || (id == 4 && ms == 5000);
  EXPECT_TRUE(guard);
  finish(4);

  // iperf 2: its second stop signal follows after a 1-s timer of its own (test_ctrl never sleeps);
  // the program ends on the first here.
  records.clear();
  timers.clear();
  client(IPERF_PROGRAM_IPERF, 30, {IPERF2_PORT});
  start(3, CLIENT);
  stopped = false;
  loop(3, 20, {8}, [&](const Bytes &r) {
    if (r[0] == 88 && !stopped) {
      stopped = true;
      here->cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
    }
  });
  ASSERT_TRUE(ended()) << log();
  EXPECT_EQ(last(0), (Bytes{0, 0, 123, 1, 0, 0, 0, 0})) << log();
  EXPECT_FALSE(last(89).empty()) << "the summary";
  bool pause = false;
  for (const auto &[id, ms] : timers) pause = pause || (id == 8 && ms == 1000);
  EXPECT_TRUE(pause);
  finish(3);
}

// UDP without a fixed bandwidth and with 0 streams: the upstream rate, shared by one stream
// ("-b10000000"); the report guard after the start is 5 s. A report of 20 bytes is logged and
// dropped; event 227's bytes reach the menu as record 91. iperf 2 measures the same way (its own table, "-e" and "-X" passed).
TEST_F(IperfMachines, UdpRateGuardShortReportAndIperf2) {
  client(IPERF_PROGRAM_IPERF3, 1, {PLAIN_PORT});
  profile().bProtocol = 1;
  profile().bStreams = 0;
  start(5, CLIENT, mbits(10), mbits(50));
  std::vector<uint8_t> body(20, 0);
  put_be16(body.data(), IPERF_EV_REPORT);
  const std::vector<uint8_t> flag = {0, IPERF_EV_FLAG & 0xFF, 1, 2, 3, 4, 5};
  loop(5, 20, {}, [&](const Bytes &r) {
    if (r[0] == 150) {
      for (const std::vector<uint8_t> &b : {body, flag}) {
        LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, b);
        m->tCtrl.bTestId = 5;
        here->handle(m);
      }
    }
  });
  EXPECT_EQ(last(91), (Bytes{91, 1, 2, 3, 4, 5})) << "event 227's bytes as they came";
  ASSERT_TRUE(ended()) << log();
  EXPECT_NE(log().find(" -u -i1 -t1 -P0 '' -b10000000 "), std::string::npos) << log();
  EXPECT_NE(here->log().find("event 224 with 20 body bytes too short, dropped"), std::string::npos);
  bool guard = false;
  for (const auto &[id, ms] : timers) guard = guard || (id == 5 && ms == 5000);
  EXPECT_TRUE(guard);
  EXPECT_EQ(last(0)[1], 1) << log();
  finish(5);

  records.clear();
  client(IPERF_PROGRAM_IPERF, 2, {IPERF2_PORT});
  start(6, CLIENT);
  loop(6, 20);
  ASSERT_TRUE(ended());
  const std::vector<int> two = ids();
  ASSERT_GE(two.size(), 6u) << log();
  EXPECT_EQ(std::vector<int>(two.begin(), two.begin() + 2), (std::vector<int>{54, 150}));
  EXPECT_EQ(std::vector<int>(two.begin() + 2, two.end() - 2), std::vector<int>(two.size() - 4, 88));
  EXPECT_EQ(std::vector<int>(two.end() - 2, two.end()), (std::vector<int>{89, 0}));
  EXPECT_EQ(last(0), (Bytes{0, 1, 121, 1, 0, 0, 0, 0}));
  EXPECT_NE(log().find("call /usr/sbin/iperf -c 127.0.0.1 '' -p5001 '' -i1 -t2 -P1 '' '' '' '' -e '' '' -X '' '' "
                       "--testid 6 '' ''\n"),
            std::string::npos)
      << log();
  finish(6);
}

// A host name: the lookup runs under timer 2 (15 s); an answer without a usable address ends the test
// with 122 after record 53; no answer in time ends it with 122 as well; an IPv6 answer where only
// IPv4 is wanted is no usable address.
TEST_F(IperfMachines, HostNameWithoutUsableAddress) {
  client(IPERF_PROGRAM_IPERF3, 1, {PLAIN_PORT});
  profile().tIperfIpMode.bVersion = IPERF_DEST_NAME;
  strcpy(profile().tIperfIpMode.acHost, "iperf.example.test");
  ptTest->tConf.tIpVersionTest[0] = 1;  // IPv4 only
  start(1, CLIENT);
  collect(1);
  ASSERT_FALSE(timers.empty());
  EXPECT_EQ(timers.back(), (std::pair<uint16_t, int>{2, 15000}));
  std::vector<uint8_t> result(2 + 187, 0);
  put_be16(result.data(), 112);
  result[2 + 81] = 1;  // an IPv6 address only
  result[2 + 83] = 0x20;
  LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, result);
  m->tCtrl.bTestId = 1;
  here->handle(m);
  collect(1);
  ASSERT_EQ(ids(), (std::vector<int>{53, 0}));
  EXPECT_EQ(last(0), (Bytes{0, 0, 122, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ptTest->a1tInst[1].bErrorDetail, 1);
  finish(1);

  records.clear();
  start(2, CLIENT);
  loop(2, 5, {2});
  EXPECT_EQ(ids(), (std::vector<int>{0}));
  EXPECT_EQ(last(0)[2], 122);
  EXPECT_EQ(log(), "") << "no program started";
  finish(2);
}

// The device as an iperf3 server with authentication: the users' file (0600, the digest of
// "{tester}secret"), the key of its own (root's alone, and again readable by others), record 90
// with the line's addresses, a real client that authenticates, and a stop that kills the server:
// error 1.
TEST_F(IperfMachines, ServerWithAuthentication) {
  IPERF_PROFILE_TYPE &p = profile();
  memset(&p, 0, sizeof p);
  p.bProgram = IPERF_PROGRAM_IPERF3;
  p.wIperf3ServerPort = DEVICE_SERVER_PORT;
  p.dwAllowedTimeDiff = 10;
  p.boAuth = 1;
  strcpy(p.acUser, "tester");
  strcpy(p.acPassword, "secret");
  const std::string key = here->path("etc/truepace_private_not_protected.pem");
  ASSERT_EQ(run({"cp", KEYS + "/private.pem", key}), 0);
  chmod(key.c_str(), 0600);
  start(7, SERVER);
  loop(7, 10, {}, [&](const Bytes &r) { enough = r[0] == 90; });
  ASSERT_FALSE(records.empty());
  Bytes want = {90, 1, 1, 0, 0, 127, 1, 0x01, 0x20, 0xb8, 0x0d};
  want.resize(23, 0);
  want[21] = 5;  // the last group, 0x0005, little-endian
  EXPECT_EQ(records[0], want);
  // The program process writes the users' file before the server starts to listen.
  ASSERT_TRUE(listening(DEVICE_SERVER_PORT)) << log();
  const std::string file = here->path("etc/truepace_credentials.csv");
  EXPECT_EQ(read_file(file),
            "# file format: username,sha256(password)\n\ntester,"
            "5e1d28f971958fe613357b244bb76a6eca20ace776f36f854c92dd2fc605670e\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> c = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(DEVICE_SERVER_PORT), "-t", "1",
                                      "--username", "tester", "--rsa-public-key-path", KEYS + "/public.pem"};
  EXPECT_EQ(run(c, {"IPERF3_PASSWORD=secret"}), 0);
  EXPECT_NE(run(c, {"IPERF3_PASSWORD=wrong"}), 0);
  EXPECT_NE(log().find("--time-skew-threshold=10\n"), std::string::npos) << log();
  here->cc(IPC_MAIN_CTRL, 7, TEST_EV_STOP);
  loop(7, 10);
  ASSERT_TRUE(ended());
  EXPECT_EQ(last(0), (Bytes{0, 0, 1, 0, 0, 0, 0, 0})) << "killed, stopped by request";
  EXPECT_NE(system("ss -ltnH 'sport = :5203' | grep -q LISTEN"), 0) << "the server is gone";
  finish(7);

  // A key provisioned with a mode that lets others read it is used all the same, with a warning:
  // the server runs and authenticates.
  records.clear();
  chmod(key.c_str(), 0644);
  start(8, SERVER);
  loop(8, 10, {}, [&](const Bytes &r) { enough = r[0] == 90; });
  ASSERT_FALSE(ended()) << log();
  ASSERT_TRUE(listening(DEVICE_SERVER_PORT)) << log();
  EXPECT_EQ(run(c, {"IPERF3_PASSWORD=secret"}), 0);
  EXPECT_NE(here->log().find("warning: private key"), std::string::npos) << here->log();
  here->cc(IPC_MAIN_CTRL, 8, TEST_EV_STOP);
  loop(8, 10);
  ASSERT_TRUE(ended());
  EXPECT_EQ(last(0), (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
  finish(8);

  // No address on the line: refused with 129 before anything starts.
  records.clear();
  const size_t calls = log().size();
  start(9, SERVER, {254, {}}, {254, {}}, false);
  collect(9);
  EXPECT_EQ(last(0), (Bytes{0, 0, 129, 0, 0, 0, 0, 0}));
  EXPECT_NE(here->log().find("no ip address provided, canceled start of the iperfserver"), std::string::npos);
  EXPECT_EQ(log().size(), calls) << "no program started";
  finish(9);
}

// The truepace throughput sub-test bound by the test to an instance of its own and started as the
// main machine starts a first run (mode 0), against the authenticating iperf3 server: the device's
// iperf3 gets "-M1360" for a path MTU of 1400 and the service options, the account is accepted with
// the password handed over in the environment only; record 143 follows every report, the summary
// brings the metrics, and the run ends with result 1 in the first throughput run-valid byte.
TEST_F(IperfMachines, TruepaceThroughputRunAgainstTheServer) {
  client(IPERF_PROGRAM_IPERF3, 2, {AUTH_PORT});
  auth("tester", "secret");
  constexpr uint8_t INDEX = 6;
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[INDEX];
  for (PREFIX_STYLE_TYPE &r : inst.tRatesA.a1tRate) r = mbits(1000);
  struct {
    ADT_SM_TYPE *sm = nullptr;
    TIMER_HANDLE_TYPE timer{};
    uint8_t profile[TRUEPACE_PROFILE_SIZE]{};
    TRUEPACE_RESULT_TYPE results{};
    uint8_t stop = 0;
    TRUEPACE_SERVER_ADDRESS_TYPE server{};
    uint8_t ip_mode = 0;
    uint32_t stage = 3;
  } bound;
  memcpy(bound.profile, &profile(), sizeof bound.profile);
  memcpy(&bound.server, bound.profile, sizeof bound.server);
  bound.results.wMtu = 1400;
  bound.results.dwBaseRtt = 50;
  for (uint8_t(&block)[34] : bound.results.a1abBlock) memset(block, 0xFE, sizeof block);
  // The context the generic machine would run the sub-test with.
  TEST_CTX_TYPE ctx;
  ctx.ptInst = &inst;
  reg_truepace_throughput_state_machine(ctx, {&bound.sm, &bound.timer, bound.profile, &bound.results, &bound.stop,
                                              &bound.server, &bound.ip_mode, &bound.stage});
  Bytes ended;
  auto exec = [&](LX_MSG_TYPE *m) {
    if (msg_type(m) == MSG_CC_TEST_COMMON && m->abBody[0] == TRUEPACE_CC_ENDED) {
      ended.assign(msg_bytes(m) + 15, msg_bytes(m) + 23);
      release_msg(&m);
      return;
    }
    test_ctx_take(ctx, m);
    adt_sm_exec_state_with(&bound.sm, &ctx);
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
    collect(INDEX);
  };
  Bytes start_body(TEST_CC_TEST_COMMON_BODY, 0);
  start_body[0] = TRUEPACE_CC_START;
  exec(TcHere::msg(MSG_CC_TEST_COMMON, start_body));
  std::string cmdline;
  for (int i = 0; i < 300 && ended.empty(); ++i) {
    LX_MSG_TYPE *m = here->own_next(100);
    if (m == nullptr) continue;
    if (msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_STARTED) {
      cmdline = read_file("/proc/" + std::to_string(get_be32(msg_bytes(m) + 20)) + "/cmdline");
    }
    exec(m);
  }
  ASSERT_EQ(ended.size(), 8u) << log();
  EXPECT_EQ((V{ended[0], ended[1], ended[3]}), (V{6, 1, 1})) << "event 6: result 1, exited normally";
  EXPECT_EQ(bound.results.a1boRunValid[2], 1);
  EXPECT_EQ(adt_sm_get_state_id(&bound.sm), 0u);
  EXPECT_EQ(cmdline.find("secret"), std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos) << "no password in a command line";
  EXPECT_NE(log().find("call /usr/sbin/iperf3 -c 127.0.0.1 '' -p5202 '' -i1 -t2 -P1 '' '' '' '' '' -M1360 '' "
                       "--morva_true_pace '' --rsa-public-key-path=/etc/truepace_public.pem --username=tester "
                       "--testid 6 --zelvo_truepace_ident=K716 --zelvo_truepace_ser_nr=4711\n"),
            std::string::npos)
      << log();
  ASSERT_EQ(records.front(), (Bytes{150, AUTH_PORT & 0xFF, AUTH_PORT >> 8}));
  ASSERT_GE(records.size(), 3u) << "record 143 per report and the summary's";
  for (size_t i = 1; i < records.size(); ++i) {
    ASSERT_EQ(records[i][0], 143);
    ASSERT_EQ(records[i].size(), 83u);
    EXPECT_EQ(get_le16(&records[i][24 - 15]), 1400);
  }
  const Bytes &last143 = records.back();
  EXPECT_GE(last143[43 - 15], 2) << "a throughput of Mbit/s or more";
  EXPECT_NE(get_le16(&last143[58 - 15]), 0xFFFE) << "the efficiency over the summary";
  EXPECT_NE(get_le16(&last143[56 - 15]), 0xFFFE) << "the transfer-time ratio over the summary";
  EXPECT_EQ(get_le32(&last143[64 + 18 - 15]), 0xFEFEFEFEu) << "the download block untouched";
  unreg_truepace_throughput_state_machine();
}

}  // namespace
}  // namespace testctrltest
