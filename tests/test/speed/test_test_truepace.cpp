// The truepace speed test's main machine (type 35) in test_ctrl run by the test process (TcHere):
// the load balancer's client is hwstub under its name, started through a real control process and
// scripted per test; the ping runs of the path-MTU sub-test are recorded, not started (the test ends
// each run with the wait status it chooses), unless a test runs them as a shell script under a real
// control process; the test plays dnslookup, the timer service and the services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common_lib/spawn.h"
#include "support/sandbox.h"
#include "test/core/source/test_path_mtu.h"
#include "test/core/source/test_ping.h"
#include "test/core/tc_here.h"
#include "test/speed/source/iperf_errorcode.h"
#include "test/speed/source/test_truepace.h"
#include "test/speed/source/truepace_metrics.h"
#include <sys/wait.h>
#include <algorithm>

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;
using V = std::vector<int>;
constexpr uint8_t TRUEPACE = 35;

std::vector<std::string> g_runs;

// With a script set, the pings run under a real control process as that script (`sh -c`).
std::string g_ping_script;

// With a file named, the client's control process holds its start report back: it writes the
// client's pid there and waits, without reporting, for the SIGKILL the test sends it.
std::string g_held_client_file;

void hold_start_report(void *, int32_t pid) {
  const std::string part = g_held_client_file + ".part", text = std::to_string(pid);
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    rename(part.c_str(), g_held_client_file.c_str());
  }
  for (;;) pause();
}

// The client runs for real; every other program (the pings) is recorded only.
pid_t starter(const CTRL_PROCESS_TYPE *c) {
  std::string line;
  for (const char *const *a = c->ppcArgv; *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  g_runs.push_back(line);
  if (strcmp(c->ppcArgv[0], "tq_lb_client") == 0 && !g_held_client_file.empty()) {
    CTRL_PROCESS_TYPE held = *c;
    held.fpStarted = hold_start_report;
    return start_ctrl_process(&held);
  }
  if (strcmp(c->ppcArgv[0], "tq_lb_client") == 0) return start_ctrl_process(c);
  if (!g_ping_script.empty() && line.rfind("ping", 0) == 0) {
    const char *const argv[] = {"sh", "-c", g_ping_script.c_str(), nullptr};
    CTRL_PROCESS_TYPE shell = *c;
    shell.ppcArgv = argv;
    shell.pcPath = nullptr;
    return start_ctrl_process(&shell);
  }
  return program_starter_forking_nothing(c);
}

// Elapsed time, address choice and ping payload as tables.
TEST(TruepaceTables, ElapsedChoiceAndPayload) {
  struct {
    uint64_t d;
    V hms;
  } elapsed[] = {{0, {0, 0, 0}}, {3661, {1, 1, 1}}, {25 * 3600 + 59, {1, 0, 59}}, {86399, {23, 59, 59}}};
  for (const auto &e : elapsed) {
    uint8_t s = 0, m = 0;
    uint16_t h = 0;
    truepace_split_elapsed(e.d, &s, &m, &h);
    EXPECT_EQ((V{h, m, s}), e.hms) << e.d;
  }
  DNSLOOKUP_RESULT_TYPE both{}, v4{}, v6{};
  both.boIpv4Found = both.boIpv6Found = v4.boIpv4Found = v6.boIpv6Found = 1;
  EXPECT_EQ((V{truepace_choose_family(0, both), truepace_choose_family(1, both), truepace_choose_family(2, both)}),
            (V{1, 0, 1}));
  EXPECT_EQ((V{truepace_choose_family(0, v4), truepace_choose_family(1, v4), truepace_choose_family(2, v4)}),
            (V{0, 0, -1}));
  EXPECT_EQ((V{truepace_choose_family(0, v6), truepace_choose_family(1, v6), truepace_choose_family(2, v6)}),
            (V{1, -1, 1}));
  EXPECT_EQ((V{truepace_ping_payload(false, 28), truepace_ping_payload(false, 29), truepace_ping_payload(false, 56),
               truepace_ping_payload(true, 48), truepace_ping_payload(true, 56)}),
            (V{0, 1, 28, 0, 8}));
  // The search the sub-test shares with the path MTU test, behind a 1400-byte hop on a 1500 line.
  TEST_PATH_MTU_SEARCH_TYPE s{0, 1500, 750};
  V sizes;
  int32_t mtu = 0;
  for (int i = 0; i < 40; ++i) {
    sizes.push_back(s.iSize);
    if (!test_path_mtu_search_step(&s, s.iSize <= 1400, &mtu)) break;
  }
  EXPECT_EQ(sizes, (V{750, 1125, 1313, 1407, 1360, 1383, 1395, 1401, 1398, 1399, 1400, 1401}));
  EXPECT_EQ(mtu, 1400);
  // An MTU file that is missing or does not parse counts as 65535 (the search starts at 32767).
  VL_IP_INFO_TYPE info{};
  strcpy(info.acIfName, "nosuch0");
  EXPECT_EQ(test_interface_mtu(info), 65535);
}

class TruepaceMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runs.clear();
    here = std::make_unique<TcHere>(std::vector<uint8_t>{IPC_DNSLOOKUP});
    ASSERT_TRUE(here->with_outside_programs());
    program_set_starter(starter);
    here->select_access(3);
    mkdir(here->path("etc").c_str(), 0755);
    const std::string conf = here->path("etc/truepace_service.conf");
    std::ofstream(conf) << "domain=example.test\nuser=svc\npassword=s3cret\n";
    chmod(conf.c_str(), 0600);
  }
  void TearDown() override {
    g_ping_script.clear();
    g_held_client_file.clear();
    program_set_starter(nullptr);
    if (here == nullptr) return;
    for (TEST_INSTANCE_TYPE &inst : ptTest->a1tInst) program_kill(&inst.tProgram);
    here.reset();
  }
  // The profile (the iperf client profile 0 stands in for it): a host name, the IP preference.
  void host(const char *name, uint8_t preference) {
    uint8_t *p = ptTest->tConf.a1tIperfProfile[0];
    memset(p, 0, TRUEPACE_PROFILE_SIZE);
    p[0] = 2;
    strcpy(reinterpret_cast<char *>(p + 21), name);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[389] = 0;
    ptTest->tConf.tIpVersionTest[0] = preference;
  }
  // Service A: 192.0.2.1 on "nosuch0" (no MTU file), second interface "dut6".
  void start(uint8_t index) {
    std::vector<uint8_t> line(1800, 0);
    line[6] = 1, line[7] = 2, line[8] = 0, line[9] = 192;
    strcpy(reinterpret_cast<char *>(&line[1752]), "nosuch0");
    strcpy(reinterpret_cast<char *>(&line[1772]), "dut6");
    here->run_with_line(index, TRUEPACE, line);
  }
  // The names dnslookup was asked for.
  std::vector<std::string> lookups() {
    std::vector<std::string> out;
    for (const Sent &s : here->take(IPC_DNSLOOKUP)) {
      const std::string b(s.bytes.begin(), s.bytes.end());
      for (const char *n : {"truepace-lb1.example.test", "truepace-lb2.example.test", "speed.example.test"}) {
        if (b.find(n) != std::string::npos) out.push_back(n);
      }
    }
    return out;
  }
  // dnslookup's answer: IPv4 and/or IPv6 (empty: none).
  void answer(uint8_t index, const Bytes &v4, const Bytes &v6) {
    Bytes r(187, 0);
    if (!v6.empty()) r[81] = 1, std::copy(v6.begin(), v6.end(), r.begin() + 83);
    if (!v4.empty()) r[99] = 1, std::copy(v4.begin(), v4.end(), r.begin() + 101);
    here->ce(index, 112, r);
  }
  void collect(uint8_t index) {
    for (std::vector<uint8_t> &r : here->records(index)) records.push_back(r);
  }
  bool ended() const { return !records.empty() && records.back()[0] == 0; }
  // test_ctrl's loop over its own queue until `done` or nothing comes for a while.
  // before_handle, when set, sees each message first (and may change it).
  template <class F>
  void loop(uint8_t index, F done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      LX_MSG_TYPE *m = here->own_next(100);
      if (m != nullptr && before_handle) before_handle(m);
      if (m != nullptr) here->handle(m);
      collect(index);
    }
  }
  // The next message of test_ctrl's own queue, handled.
  void own_one() {
    LX_MSG_TYPE *m = here->own_next(5000);
    ASSERT_NE(m, nullptr);
    here->handle(m);
  }
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::ifstream in(here->path("hw/tq_lb_client.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("RX ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  const Bytes *record(uint8_t id) const {
    for (const Bytes &r : records) {
      if (r[0] == id) return &r;
    }
    return nullptr;
  }
  // A ping run's end: its statistics with the replies and the round-trip figure, then its exit.
  void run_ends(uint8_t index, uint32_t replies, int exit_code) {
    Bytes stats(33, 0);
    put_be32(&stats[4], replies);
    put_be32(&stats[20], 1234);
    here->ce(index, 7, stats);
    Bytes end(7, 0);
    put_be32(&end[3], static_cast<uint32_t>(exit_code << 8));
    here->ce(index, TEST_CE_EV_TERMINATED, end);
  }
  int size_of_last_run(int headers) const {
    const std::string &r = g_runs.back();
    const size_t at = r.find(" -s ");
    return std::stoi(r.substr(at + 4)) + headers;
  }

  std::unique_ptr<TcHere> here;
  std::vector<Bytes> records;
  std::function<void(LX_MSG_TYPE *)> before_handle;
};

std::string hex(const Bytes &b) {
  std::string s;
  char h[3];
  for (uint8_t x : b) {
    snprintf(h, sizeof h, "%02x", x);
    s += h;
  }
  return s;
}

// A host of its own: looked up (record 53), IPv4 (record 54 {0}); the first ping and the search from
// 65535 (no MTU file) behind a 1400-byte hop; the valid run goes to the first throughput run (record
// 142 with stage 3). A stop there ends the test 10 s later with error 1; the elapsed timer runs
// every second (id 5) and reports record 142.
TEST_F(TruepaceMachine, LookedUpHostPathMtuAndStop) {
  host("speed.example.test", 1);
  start(3);
  uint16_t elapsed_id = 0;
  Bytes elapsed_handle;
  for (const Sent &s : here->take(IPC_TIMER)) {
    if (s.is(MSG_TIMER_START) && get_be16(&s.bytes[15]) == 5) {
      elapsed_id = 5;
      elapsed_handle.assign(s.bytes.begin() + 15, s.bytes.begin() + 28);
      EXPECT_EQ(s.at(23), 1) << "periodic";
    }
  }
  ASSERT_EQ(elapsed_id, 5);
  EXPECT_EQ(lookups(), (std::vector<std::string>{"speed.example.test"}));
  answer(3, {2, 100, 51, 198}, {0x20, 0x01, 0x0d, 0xb8});
  collect(3);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], 53);
  EXPECT_EQ(records[1], (Bytes{54, 0})) << "IPv4 only, whatever the lookup gave";
  loop(3, [] { return !g_runs.empty(); });
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0], "ping -I 192.0.2.1 -n -i 1.000 -M do -y 3 -s 28 -w 2 -c 3 198.51.100.2");
  // An event that is none of the ping's is logged by the state, then handed on.
  here->ce(3, 111);
  EXPECT_NE(here->log().find("TQ Main TRUEPACE_MAIN_STATE_PATH_MTU_3:   unhandled MSG_CE_TEST_COMMON event: 111"),
            std::string::npos)
      << here->log();
  run_ends(3, 3, 0);
  V sizes;
  for (int i = 0; i < 30 && g_runs.size() > sizes.size() + 1; ++i) {
    const int size = size_of_last_run(28);
    sizes.push_back(size);
    run_ends(3, size <= 1400 ? 3 : 0, size <= 1400 ? 0 : 1);
  }
  EXPECT_EQ(sizes.front(), 32767);
  EXPECT_EQ(sizes.back(), 1401);
  EXPECT_EQ(sizes.size(), 17u);
  loop(3, [this] { return here->state(3) == TEST_STATE_ACTIVATED && record(142) != nullptr; });
  const Bytes *stage = record(142);
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->at(1), 3) << "the first throughput run";
  EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[3].ptTypeSm), 6u);

  records.clear();
  here->handle(TcHere::msg(MSG_EXPIRY, elapsed_handle));
  collect(3);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size(), 6u);
  EXPECT_EQ(records[0][0], 142);

  here->cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  own_one();  // the stop to the sub-test passes the own queue
  std::vector<std::pair<uint16_t, uint32_t>> timers = here->timer_starts();
  EXPECT_NE(std::find(timers.begin(), timers.end(), std::make_pair<uint16_t, uint32_t>(7, 10)), timers.end());
  Bytes end_timer;
  for (const Sent &s : here->take(IPC_TIMER)) (void)s;
  // The instance's timer (id 7): its expiry as the timer service sends it.
  const TIMER_HANDLE_TYPE &t = ptTest->a1tInst[3].tTimer;
  ASSERT_EQ(get_be16(t.abId), 7);
  here->handle(TcHere::msg(MSG_EXPIRY, Bytes(reinterpret_cast<const uint8_t *>(&t), reinterpret_cast<const uint8_t *>(&t) + 13)));
  collect(3);
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back().at(2), 1) << "stopped";
}

// The default host: the first load balancer is looked up, the client started as "tq_lb_client
// --testid N"; its ready brings the request (port 5300), two protocol versions one device info, the
// server with both addresses record 53 (byte 80 = 2), record 161 with the first load balancer's name
// and the acknowledgement {1}; after the client's end ping6 runs on the IPv6 address.
TEST_F(TruepaceMachine, LoadBalancerNamesTheServer) {
  here->hwstub_script(
      "on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=2 be16@15=283\n"
      "on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=2 be16@15=283\n"
      "on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=24 be16@15=285 u8@17=1 be32@18=0x026433C6 u8@22=1 "
      "be32@23=0x20010db8 be32@35=0x00000002\n"
      "on=MSG_CE_TEST_COMMON/286 exit 0\n");
  host("truepace.example.test", 0);
  start(4);
  EXPECT_EQ(lookups(), (std::vector<std::string>{"truepace-lb1.example.test"}));
  answer(4, {203, 0, 113, 5}, {});
  loop(4, [] { return g_runs.size() >= 2; });
  ASSERT_GE(g_runs.size(), 2u) << here->hw_log("tq_lb_client");
  EXPECT_EQ(g_runs[0], "tq_lb_client --testid 4");
  EXPECT_EQ(g_runs[1], "ping6 -I dut6 -i 1.000 -M do -y 4 -s 8 -w 2 -c 3 2001:0db8:0000:0000:0000:0000:0000:0002");

  const std::vector<std::string> rx = received();
  ASSERT_EQ(rx.size(), 3u) << here->hw_log("tq_lb_client");
  Bytes req(123, 0);
  req[1] = 203, req[2] = 0, req[3] = 113, req[4] = 5;  // as the lookup gave it
  req[121] = 0x14, req[122] = 0xB4;
  EXPECT_NE(rx[0].find("body[125]=0118" + hex(req) + " "), std::string::npos) << rx[0];
  EXPECT_NE(rx[1].find("011c"), std::string::npos) << "one device info for two versions: " << rx[1];
  EXPECT_NE(rx[2].find("011e01"), std::string::npos) << "the acknowledgement {1}: " << rx[2];
  const Bytes *r53 = record(53);
  ASSERT_NE(r53, nullptr);
  EXPECT_EQ(r53->at(1 + 80), 2);
  EXPECT_EQ(r53->at(1 + 81), 1);
  EXPECT_EQ(r53->at(1 + 99), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r53->data() + 1)), "truepace.example.test");
  const Bytes *r161 = record(161);
  ASSERT_NE(r161, nullptr);
  ASSERT_EQ(r161->size(), 103u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r161->data() + 23)), "truepace-lb1.example.test");
  EXPECT_EQ((Bytes{r161->at(1), r161->at(2), r161->at(5), r161->at(6)}), (Bytes{1, 2, 198, 1}));
  const Bytes *r54 = record(54);
  ASSERT_NE(r54, nullptr);
  EXPECT_EQ(r54->at(1), 1) << "IPv6";

  // A stop during the path MTU: the sub-test is told (its run was never reported started, so no
  // signal), the test ends when its 10-s guard runs out, with error 1.
  here->cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  own_one();
  const TIMER_HANDLE_TYPE &t = ptTest->a1tInst[4].tTimer;
  ASSERT_EQ(get_be16(t.abId), 7);
  here->handle(TcHere::msg(MSG_EXPIRY, Bytes(reinterpret_cast<const uint8_t *>(&t), reinterpret_cast<const uint8_t *>(&t) + 13)));
  collect(4);
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back().at(2), 1);
}

// The first load balancer does not resolve: the second one's address starts the client, its ready
// brings the request. Its failure (even with the retry byte) leaves no third: error 164, the client,
// which would not end by itself, gets SIGTERM. A load balancer that never answers is given up after
// 15 s: error 133, detail 1.
TEST_F(TruepaceMachine, LoadBalancersFailAndHang) {
  here->hwstub_script("on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=3 be16@15=287 u8@17=1\n");
  host("truepace.example.test", 1);
  start(5);
  EXPECT_EQ(lookups(), (std::vector<std::string>{"truepace-lb1.example.test"}));
  answer(5, {}, {});
  EXPECT_EQ(lookups(), (std::vector<std::string>{"truepace-lb2.example.test"}));
  answer(5, {203, 0, 113, 6}, {});
  loop(5, [this] { return ended(); });
  ASSERT_TRUE(ended()) << here->hw_log("tq_lb_client");
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2], records.back()[3]}), (Bytes{0, 164, 0}));
  EXPECT_EQ(g_runs, (std::vector<std::string>{"tq_lb_client --testid 5"}));
  // Its scenario never ends it: its end (status 0 on SIGTERM) follows the test's signal.
  EXPECT_NE(here->hw_log("tq_lb_client").find("body[3]=011f01 by=tq_lb_client/75\nEXIT 0"), std::string::npos)
      << here->hw_log("tq_lb_client");
  EXPECT_FALSE(program_running(&ptTest->a1tInst[5].tProgram));
  here->hal(5, TEST_EV_DEACTIVATED);
  here->sv(5, TEST_EV_DEACTIVATED, 0);
  here->cc(IPC_MAIN_CTRL, 5, TEST_EV_RELEASE);

  records.clear();
  std::ofstream(here->path("hw/tq_lb_client.log"), std::ios::trunc);
  here->hwstub_script("");
  start(6);
  answer(6, {203, 0, 113, 5}, {});
  loop(6, [this] { return received().size() >= 1; });
  ASSERT_EQ(received().size(), 1u) << "the request";
  // The client writes where test_ctrl writes (its output is not redirected).
  const pid_t client = ptTest->a1tInst[6].tProgram.tProgram;
  ASSERT_GT(client, 0);
  char own[256] = "", its[256] = "";
  ASSERT_GT(readlink("/proc/self/fd/1", own, sizeof own - 1), 0);
  ASSERT_GT(readlink(("/proc/" + std::to_string(client) + "/fd/1").c_str(), its, sizeof its - 1), 0);
  EXPECT_STREQ(its, own);
  here->handle(here->expiry_of_last_timer());
  loop(6, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2], records.back()[3]}), (Bytes{0, 133, 1}));
  EXPECT_EQ(ptTest->a1tInst[6].bErrorDetail, 1);
  EXPECT_FALSE(program_running(&ptTest->a1tInst[6].tProgram)) << "stopped and reaped";
  here->hal(6, TEST_EV_DEACTIVATED);
  here->sv(6, TEST_EV_DEACTIVATED, 0);
  here->cc(IPC_MAIN_CTRL, 6, TEST_EV_RELEASE);

  // A stop while the second load balancer is looked up and the client still runs: the lookup is
  // cancelled, on its confirmation the client gets SIGTERM, and its end ends the test.
  records.clear();
  std::ofstream(here->path("hw/tq_lb_client.log"), std::ios::trunc);
  here->hwstub_script("on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=3 be16@15=287 u8@17=1\n");
  start(7);
  answer(7, {203, 0, 113, 5}, {});
  loop(7, [this] { return lookups().size() == 1; });
  here->cc(IPC_MAIN_CTRL, 7, TEST_EV_STOP);
  here->ce(7, 111);
  loop(7, [this] { return ended(); });
  ASSERT_TRUE(ended()) << here->hw_log("tq_lb_client");
  EXPECT_NE(here->hw_log("tq_lb_client").find("EXIT 0"), std::string::npos);
  EXPECT_FALSE(program_running(&ptTest->a1tInst[7].tProgram));
}

// A test that ends while the load balancer's client has been started but its start report is still
// in test_ctrl's queue (held there: the test takes the queue only after the ending) leaves no client
// behind: the machine waits for the report, stops the client with it and ends on the client's end,
// with the end record of that ending (a client that ends while the test stops in a lookup state
// ends it with error 164, as when its start was reported). The client would wait for a request
// without end. A control process killed before it reported the start never reports: the client-end
// guard's expiry reaps it and ends the test with the stop's record, and the next test on the
// instance takes its own client's start report (the killed run's program was never named).
enum class ClientEnding {
  Stop,                  // the menu's stop while the request is awaited
  Failure,               // the client's failure, no other load balancer to try
  LookupGuard,           // the 15-s guard of the answer runs out
  ControlProcessKilled,  // its control process killed (SIGKILL) before its start report, a stop; a next test
  SecondLookupEmpty,     // the failure with the retry byte, the second load balancer does not resolve
  StopInSecondLookup,    // a stop while the second load balancer is looked up, the lookup stopped
  SecondLookupResolves,  // the second load balancer resolves (the running client is asked), a stop
};
struct UnreportedClientCase {
  const char *name;
  ClientEnding ending;
  Bytes end;  // the end record from its result byte on
};

void PrintTo(const UnreportedClientCase &c, std::ostream *os) { *os << c.name; }

class TruepaceUnreportedClient : public TruepaceMachine,
                                 public ::testing::WithParamInterface<UnreportedClientCase> {};

TEST_P(TruepaceUnreportedClient, EndsTheClientItStarted) {
  const UnreportedClientCase &c = GetParam();
  constexpr uint8_t index = 3;
  host("truepace.example.test", 1);
  if (c.ending == ClientEnding::ControlProcessKilled) g_held_client_file = here->path("held_client.pid");
  start(index);
  ASSERT_EQ(lookups(), (std::vector<std::string>{"truepace-lb1.example.test"}));
  answer(index, {203, 0, 113, 5}, {});
  ASSERT_EQ(g_runs, (std::vector<std::string>{"tq_lb_client --testid 3"}));
  const PROGRAM_RECORD_TYPE &rec = ptTest->a1tInst[index].tProgram;
  ASSERT_TRUE(program_running(&rec));
  ASSERT_FALSE(program_reported(&rec)) << "the start report is not taken yet";
  pid_t killed_ctrl = 0, held_client = 0;
  const bool second = c.ending >= ClientEnding::SecondLookupEmpty;
  if (second) {
    here->ce(index, EVENT_CE_TEST_TQ_LB_FAILED, {1});
    ASSERT_EQ(lookups(), (std::vector<std::string>{"truepace-lb2.example.test"}));
  }
  switch (c.ending) {
    case ClientEnding::Stop:
    case ClientEnding::SecondLookupResolves:
      if (second) answer(index, {203, 0, 113, 6}, {});
      here->cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
      break;
    case ClientEnding::Failure: here->ce(index, EVENT_CE_TEST_TQ_LB_FAILED, {0}); break;
    case ClientEnding::LookupGuard: here->handle(here->expiry_of_last_timer()); break;
    case ClientEnding::ControlProcessKilled: {
      ASSERT_TRUE(here->run_until(
          [&] { return (std::ifstream(g_held_client_file) >> held_client) && held_client > 0; }, 10000));
      killed_ctrl = rec.tCtrl;
      ASSERT_EQ(kill(killed_ctrl, SIGKILL), 0);
      ASSERT_TRUE(testsupport::wait_zombie(killed_ctrl));
      // Its death ends the client (the SIGTERM of a program whose control process dies): whatever the
      // killed run sent is in the queue now, and is handled before the menu's stop, as on the device.
      ASSERT_TRUE(processes_gone(-held_client)) << here->hw_log("tq_lb_client");
      for (LX_MSG_TYPE *m; (m = here->own_next(300)) != nullptr;) here->handle(m);
      collect(index);
      ASSERT_FALSE(ended());
      TimerWatch timers;
      timers.take(*here);
      here->cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
      ASSERT_EQ(timers.take(*here), (std::vector<std::pair<uint16_t, uint32_t>>{{4, 5}})) << "the client-end guard";
      collect(index);
      ASSERT_FALSE(ended()) << "no end before the guard: no start report comes, nor an end report";
      here->handle(timers.expiry());
      collect(index);
      ASSERT_TRUE(ended()) << "the guard's expiry ends the test";
      break;
    }
    case ClientEnding::SecondLookupEmpty: answer(index, {}, {}); break;
    case ClientEnding::StopInSecondLookup:
      here->cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
      here->ce(index, TEST_CE_EV_LOOKUP_STOPPED);
      break;
  }
  // The clients as their control processes reported them (the report is handled after it is seen),
  // or as the killed one noted it.
  std::vector<pid_t> clients;
  if (held_client > 0) clients.push_back(held_client);
  before_handle = [&clients](LX_MSG_TYPE *m) {
    const uint8_t *b = msg_bytes(m);
    if (get_be16(b) == MSG_CE_TEST_COMMON && b[7] == index && get_be16(b + 15) == TEST_CE_EV_STARTED &&
        msg_body_length(m) >= TEST_CE_PROGRAM_BODY)
      clients.push_back(static_cast<pid_t>(get_be32(b + TEST_CE_FULL_PID_AT)));
  };
  loop(index, [this] { return ended(); });
  ASSERT_TRUE(ended()) << here->hw_log("tq_lb_client");
  EXPECT_EQ(Bytes(records.back().begin() + 1, records.back().begin() + 1 + static_cast<long>(c.end.size())), c.end);
  EXPECT_EQ(std::count(g_runs.begin(), g_runs.end(), "tq_lb_client --testid 3"), 1) << "one client for the test";
  // Every client started reports its start, also after its test has ended.
  loop(index, [&clients] { return clients.size() >= g_runs.size(); });
  ASSERT_EQ(clients.size(), g_runs.size());
  for (pid_t client : clients) {
    EXPECT_TRUE(processes_gone(-client)) << "client " << client << " outlives its test\n" << here->hw_log("tq_lb_client");
  }
  EXPECT_FALSE(program_running(&rec)) << "its control process reaped";
  if (killed_ctrl > 0) EXPECT_EQ(waitpid(killed_ctrl, nullptr, WNOHANG), -1) << "the killed control process reaped";
  if (c.ending != ClientEnding::ControlProcessKilled) return;

  // The next test on the instance runs as any: its client's start report is taken, not dropped as
  // the given-up run's; its ready brings the one request, and the server named starts the path MTU.
  here->hal(index, TEST_EV_DEACTIVATED);
  here->sv(index, TEST_EV_DEACTIVATED, 0);
  here->cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  ASSERT_EQ(here->state(index), TEST_STATE_IDLE);
  g_held_client_file.clear();
  records.clear();
  std::ofstream(here->path("hw/tq_lb_client.log"), std::ios::trunc);
  here->hwstub_script(
      "on=MSG_CE_TEST_COMMON/280 send MSG_CE_TEST_COMMON len=24 be16@15=285 u8@17=1 be32@18=0x026433C6\n"
      "on=MSG_CE_TEST_COMMON/286 exit 0\n");
  start(index);
  ASSERT_EQ(lookups(), (std::vector<std::string>{"truepace-lb1.example.test"}));
  answer(index, {203, 0, 113, 5}, {});
  ASSERT_EQ(g_runs.size(), 2u);
  EXPECT_EQ(g_runs[1], "tq_lb_client --testid 3");
  const size_t reported_before = clients.size();
  loop(index, [&rec] { return program_reported(&rec); });
  ASSERT_TRUE(program_reported(&rec)) << "the next client's start report taken\n" << here->log();
  ASSERT_EQ(clients.size(), reported_before + 1);
  EXPECT_EQ(rec.tProgram, clients.back());
  loop(index, [] { return g_runs.size() >= 3; });
  ASSERT_EQ(g_runs.size(), 3u) << here->hw_log("tq_lb_client");
  EXPECT_EQ(g_runs[2], "ping -I 192.0.2.1 -n -i 1.000 -M do -y 3 -s 28 -w 2 -c 3 198.51.100.2");
  const std::vector<std::string> rx = received();
  ASSERT_EQ(rx.size(), 2u) << here->hw_log("tq_lb_client");
  EXPECT_NE(rx[0].find("body[125]=0118"), std::string::npos) << "the request: " << rx[0];
  EXPECT_NE(rx[1].find("011e01"), std::string::npos) << "the acknowledgement: " << rx[1];
  ASSERT_NE(record(161), nullptr);
  EXPECT_FALSE(ended());
  EXPECT_TRUE(processes_gone(-clients.back())) << "the next client ended after its acknowledgement";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TruepaceUnreportedClient,
    ::testing::Values(UnreportedClientCase{"Stop", ClientEnding::Stop, {1, 1}},
                      UnreportedClientCase{"Failure", ClientEnding::Failure, {0, 164, 0}},
                      UnreportedClientCase{"LookupGuard", ClientEnding::LookupGuard, {0, 133, 1}},
                      UnreportedClientCase{"ControlProcessKilledThenNextTest", ClientEnding::ControlProcessKilled,
                                           {1, 1}},
                      UnreportedClientCase{"SecondLookupEmpty", ClientEnding::SecondLookupEmpty, {0, 164, 0}},
                      UnreportedClientCase{"StopInSecondLookup", ClientEnding::StopInSecondLookup, {0, 164, 0}},
                      UnreportedClientCase{"SecondLookupResolves", ClientEnding::SecondLookupResolves, {1, 1}}),
    [](const ::testing::TestParamInfo<UnreportedClientCase> &i) { return std::string(i.param.name); });

// ---- the throughput runs (the device's iperf3 recorded; the test plays its events) ----

// An IPv4 literal server with iperf3, 10 s, one stream, ports 5301 and 5302 selected.
void literal_iperf3_profile(uint8_t program = 1) {
  uint8_t *p = ptTest->tConf.a1tIperfProfile[0];
  memset(p, 0, TRUEPACE_PROFILE_SIZE);
  p[0] = 0;
  p[1] = 2, p[2] = 100, p[3] = 51, p[4] = 198;  // 198.51.100.2 (first octet last)
  p[71] = program;
  put_be16(p + 75, 10);
  p[77] = 1;
  for (uint8_t i = 0; i < 2; ++i) {
    for (size_t table : {184u, 264u}) {
      put_be16(p + table + 2 * i, static_cast<uint16_t>(5301 + i));
      p[table + 40 + 2 * i] = i;
      p[table + 40 + 2 * i + 1] = 1;
    }
  }
  reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[389] = 0;
  ptTest->tConf.tIpVersionTest[0] = 1;
}

// A report of event 224: interval (ms), bytes, bit rate, counter, direction, RTT, summary figures.
Bytes report(uint32_t start, uint32_t end, uint64_t bytes, uint64_t rate, uint16_t counter, uint8_t dir,
             uint32_t rtt, uint64_t sum_bytes = 0, uint64_t sum_rate = 0) {
  Bytes r(53, 0);
  put_be32(&r[0], start);
  put_be32(&r[4], end);
  put_be64(&r[8], bytes);
  put_be64(&r[16], rate);
  put_be16(&r[24], counter);
  r[32] = dir;
  put_be32(&r[33], rtt);
  put_be64(&r[37], sum_bytes);
  put_be64(&r[45], sum_rate);
  return r;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out(1);
  for (char ch : line) {
    if (ch == ' ') out.emplace_back();
    else out.back() += ch;
  }
  return out;
}

class TruepaceThroughput : public TruepaceMachine {
 protected:
  // Through the path MTU (1400 behind the hop, baseline RTT 1234 us) to the first throughput run.
  void to_throughput(uint8_t index, uint8_t program = 1) {
    literal_iperf3_profile(program);
    const size_t before = g_runs.size();
    start(index);
    through_path_mtu(index, program, before);
  }
  // From the started test (the runs before it: `before`) through the path MTU.
  void through_path_mtu(uint8_t index, uint8_t program, size_t before) {
    for (PREFIX_STYLE_TYPE &r : ptTest->a1tInst[index].tRatesA.a1tRate) r.bPrefix = 2, r.dwMantissa = 100'000;
    loop(index, [before] { return g_runs.size() > before; });
    ASSERT_GT(g_runs.size(), before);
    run_ends(index, 3, 0);
    for (size_t seen = before + 1; seen < before + 40 && g_runs.size() > seen && g_runs.back().rfind("ping", 0) == 0;) {
      seen = g_runs.size();
      const int size = size_of_last_run(28);
      run_ends(index, size <= 1400 ? 3 : 0, size <= 1400 ? 0 : 1);
    }
    loop(index, [] { return g_runs.back().rfind("/usr/sbin/iperf", 0) == 0; });
    ASSERT_EQ(g_runs.back().rfind(program == 1 ? "/usr/sbin/iperf3 " : "/usr/sbin/iperf ", 0), 0u) << g_runs.back();
  }
  const Bytes *last_record(uint8_t id) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if ((*it)[0] == id) return &*it;
    }
    return nullptr;
  }
  size_t count(uint8_t id) const {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [id](const Bytes &r) { return r[0] == id; }));
  }
  uint32_t le32_at(const Bytes &r, size_t message_byte) const { return get_le32(&r[message_byte - 15]); }
  uint16_t le16_at(const Bytes &r, size_t message_byte) const { return get_le16(&r[message_byte - 15]); }
};

// Run 1 uploads (mode 0) with the service options and the segment size of the path MTU; record 150
// names the port, record 143 follows every report with the MTU and the block presets, the summary
// gives the metrics. Run 2 downloads with "-R"; the test ends with result 1, error 0.
TEST_F(TruepaceThroughput, TwoRunsWithMetricsAndResult) {
  to_throughput(3);
  const std::vector<std::string> argv = words(g_runs.back());
  ASSERT_EQ(argv.size(), 24u) << g_runs.back();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 22),
            (std::vector<std::string>{"/usr/sbin/iperf3", "-c", "198.51.100.2", "", "-p5301", "", "-i1", "-t10", "-P1",
                                      "", "", "", "", "", "-M1360", "", "--morva_true_pace", "", "", "", "--testid",
                                      "3"}));
  EXPECT_EQ(argv[22].rfind("--zelvo_truepace_ident=", 0), 0u);
  EXPECT_EQ(argv[23].rfind("--zelvo_truepace_ser_nr=", 0), 0u);
  const Bytes *port = last_record(150);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(*port, (Bytes{150, 0xB5, 0x14}));

  records.clear();
  here->ce(3, 224, report(0, 1000, 10'000'000, 80'000'000, 2, 0, 20'000));
  collect(3);
  ASSERT_EQ(count(143), 1u);
  const Bytes &r1 = *last_record(143);
  ASSERT_EQ(r1.size(), 83u);
  EXPECT_EQ(le16_at(r1, 24), 1400);
  EXPECT_EQ(le32_at(r1, 26), 1234u) << "the baseline RTT of the path MTU's ping";
  EXPECT_EQ((Bytes{r1[40 - 15], r1[41 - 15], r1[42 - 15]}), (Bytes{0xFD, 0xFD, 0xFF}));
  EXPECT_EQ(le32_at(r1, 48), 2u) << "retransmissions";
  EXPECT_EQ(le32_at(r1, 52), 20'000u) << "RTT";
  EXPECT_EQ(r1[43 - 15], 2) << "80 Mbit/s: prefix M";
  EXPECT_EQ(le32_at(r1, 44), 80'000u);
  EXPECT_EQ(le16_at(r1, 56), 0xFFFE) << "no metrics before the summary";

  here->ce(3, 224, report(0, 10'000, 100'000'000, 80'000'000, 10, 0, 20'000));
  collect(3);
  ASSERT_EQ(count(143), 2u);
  const Bytes &r2 = *last_record(143);
  EXPECT_EQ(r2[20 - 15], 10) << "elapsed 10 s";
  EXPECT_EQ(r2[16 - 15], 10) << "configured 10 s";
  EXPECT_EQ(le16_at(r2, 58), 9998) << "efficiency: 10 x 1360 bytes resent of 100 MB";
  EXPECT_EQ(le32_at(r2, 60), 152'074u) << "buffer delay: (20000 - 1234) / 1234";
  EXPECT_EQ(le16_at(r2, 56), 118) << "transfer-time ratio with Ethernet framing (38 bytes)";
  here->ce(3, 111);
  EXPECT_NE(here->log().find("TQ Main unhandled CE_TEST_EVENT: 111"), std::string::npos) << "not an iperf event";
  EXPECT_EQ(le16_at(r2, 64 + 26), 0xFFFE) << "download block untouched";

  here->program_ended(3, 0);
  loop(3, [] { return g_runs.back().find("-R") != std::string::npos; });
  const std::vector<std::string> run2 = words(g_runs.back());
  ASSERT_EQ(run2.size(), 24u);
  EXPECT_EQ(run2[9], "-R");
  EXPECT_EQ(run2[4], "-p5301") << "each run starts at the head of the priority list";
  EXPECT_EQ(ptTest->a1tInst[3].tEndRecord.bError, 99) << "the test goes on";

  here->ce(3, 224, report(0, 1000, 12'000'000, 96'000'000, 0, 1, 21'000));
  here->ce(3, 224, report(0, 10'000, 110'000'000, 88'000'000, 4, 1, 0));
  collect(3);
  const Bytes &r3 = *last_record(143);
  EXPECT_EQ(le32_at(r3, 64 + 18), 4u) << "download retransmissions of the summary";
  EXPECT_EQ(le32_at(r3, 64 + 22), 0xFFFFFFFEu) << "RTT 0 without the flag of event 227";
  EXPECT_EQ(le32_at(r3, 64 + 30), 0xFFFFFFFEu) << "no buffer delay without an RTT";
  EXPECT_NE(le16_at(r3, 64 + 28), 0xFFFE);
  here->program_ended(3, 0);
  loop(3, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{1, 0}));
  EXPECT_EQ(ptTest->a1tInst[3].tEndRecord.bResult, 1);
}

// A refused port (exit 121) is retried after 300 ms on the next port (record 150 {5302}); a stop
// during the run ends it with error 123 in the sub-test's end record, and a summary that comes after
// the stop takes its byte total and rate from the report's summary figures.
TEST_F(TruepaceThroughput, RefusedPortAndStop) {
  to_throughput(4);
  records.clear();
  (void)here->take(IPC_TIMER);
  here->program_ended(4, 121 << 8);
  LX_MSG_TYPE *restart = here->expiry_of_last_timer();
  ASSERT_NE(restart, nullptr);
  const size_t runs = g_runs.size();
  here->handle(restart);
  collect(4);
  ASSERT_EQ(g_runs.size(), runs + 1);
  EXPECT_EQ(words(g_runs.back())[4], "-p5302");
  ASSERT_NE(last_record(150), nullptr);
  EXPECT_EQ(*last_record(150), (Bytes{150, 0xB6, 0x14}));

  const pid_t pid = hanging_program();
  ASSERT_GT(pid, 0);
  here->program_started(4, pid);
  here->ce(4, 224, report(0, 1000, 10'000'000, 80'000'000, 1, 0, 20'000));
  here->cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  own_one();  // the stop to the sub-test passes the own queue
  records.clear();
  // The program's summary after the stop: its figures at bytes 37..52.
  here->ce(4, 224, report(0, 4000, 1, 1, 3, 0, 20'000, 40'000'000, 80'000'000));
  collect(4);
  const Bytes *r = last_record(143);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->at(43 - 15), 2);
  EXPECT_EQ(le32_at(*r, 44), 80'000u) << "the summary's rate, not the report's";
  EXPECT_EQ(le16_at(*r, 58), 9998) << "efficiency over the summary's 40 MB (over its 1 byte: 0)";
  const int status = wait_program(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  here->program_ended(4, status);
  // The sub-test's end (event 6) passes the own queue with error 123.
  LX_MSG_TYPE *m = here->own_next(5000);
  ASSERT_NE(m, nullptr);
  const uint8_t *b = msg_bytes(m);
  EXPECT_EQ((Bytes{b[15], b[16], b[17]}), (Bytes{6, 0, 123}));
  here->handle(m);
  collect(4);
  ASSERT_TRUE(ended());
}

// iperf 2 in its two-way mode 2: the upload summary brings the upload metrics and stage 4 (the run
// is the last), the download summary the download's (no efficiency: iperf counts no retransmissions
// there); the result lands in the second run-valid byte and the test ends with result 1, no second run.
TEST_F(TruepaceThroughput, IperfTwoWayRunIsTheLast) {
  to_throughput(6, 0);
  const std::vector<std::string> argv = words(g_runs.back());
  ASSERT_EQ(argv.size(), 24u);
  EXPECT_EQ((std::vector<std::string>{argv[9], argv[13], argv[14], argv[16], argv[17], argv[22]}),
            (std::vector<std::string>{"-r", "-e", "-M1360", "", "-X", ""}));
  records.clear();
  here->ce(6, 224, report(0, 1000, 10'000'000, 80'000'000, 1, 0, 20'000));
  here->ce(6, 224, report(0, 10'000, 100'000'000, 80'000'000, 10, 0, 20'000));
  collect(6);
  const Bytes *r = last_record(143);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(le16_at(*r, 58), 9998) << "upload metrics at the upload summary";
  here->ce(6, 224, report(0, 1000, 10'000'000, 80'000'000, 0, 1, 0));
  here->ce(6, 224, report(0, 10'000, 90'000'000, 72'000'000, 0, 1, 0));
  collect(6);
  r = last_record(143);
  EXPECT_EQ(le16_at(*r, 64 + 28), 0xFFFE) << "iperf's download: no efficiency";
  EXPECT_NE(le16_at(*r, 64 + 26), 0xFFFE) << "but a transfer-time ratio";
  here->program_ended(6, 0);
  loop(6, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{1, 0}));
  EXPECT_EQ(std::count_if(g_runs.begin(), g_runs.end(), [](const std::string &l) { return l.rfind("/usr/sbin/iperf", 0) == 0; }),
            1)
      << "no second run";
}

// A one-way iperf run (mode 0; the main machine starts iperf in mode 2, so here the start's mode
// byte is set to 0 on its way): it measures the upload, and the upload summary gives the upload's
// metrics as the run's final result; the download's block keeps its presets.
TEST_F(TruepaceThroughput, IperfOneWayRunGivesTheUploadsMetrics) {
  before_handle = [](LX_MSG_TYPE *m) {
    if (msg_type(m) == MSG_CC_TEST_COMMON && m->abBody[0] == TRUEPACE_CC_START) msg_bytes(m)[23] = 0;
  };
  to_throughput(5, 0);
  const std::vector<std::string> argv = words(g_runs.back());
  ASSERT_EQ(argv.size(), 24u) << g_runs.back();
  EXPECT_EQ(argv[9], "") << "one way: no \"-r\"";
  records.clear();
  here->ce(5, 224, report(0, 1000, 10'000'000, 80'000'000, 1, 0, 20'000));
  here->ce(5, 224, report(0, 10'000, 100'000'000, 80'000'000, 10, 0, 20'000));
  collect(5);
  ASSERT_EQ(count(143), 2u) << "one record per report, no second after the final";
  const Bytes &r = *last_record(143);
  EXPECT_EQ(le16_at(r, 56), 118) << "upload transfer-time ratio";
  EXPECT_EQ(le16_at(r, 58), 9998) << "upload efficiency";
  EXPECT_EQ(le32_at(r, 60), 152'074u) << "upload buffer delay";
  EXPECT_EQ((std::vector<uint32_t>{le16_at(r, 64 + 26), le16_at(r, 64 + 28), le32_at(r, 64 + 30)}),
            (std::vector<uint32_t>{0xFFFE, 0xFFFE, 0xFFFFFFFE}))
      << "no download metrics: the run measured none";
}

// The first ping answers, then no size of the search passes: no path MTU, so the sub-test's run
// failed and the test ends with result 0, without a throughput run (never as a success). No code
// of its own is set: the end record keeps what the runs left, none, or the "no answer" (4) or
// "failed" (3) that a search run reported.
TEST_F(TruepaceThroughput, SearchWithoutAPassingSizeFails) {
  struct {
    int event;  // what the first search run reports before its end (-1: nothing)
    uint8_t code;
  } cases[] = {{-1, 0}, {TEST_PING_EV_NO_ANSWER, 4}, {TEST_PING_EV_FAILED, 3}};
  uint8_t index = 7;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.event);
    records.clear();
    literal_iperf3_profile();
    const size_t before = g_runs.size();
    start(index);
    loop(index, [before] { return g_runs.size() > before; });
    ASSERT_EQ(g_runs.size(), before + 1);
    run_ends(index, 3, 0);
    for (size_t seen = before + 1; seen < before + 40 && g_runs.size() > seen;) {
      seen = g_runs.size();
      if (c.event >= 0 && seen == before + 2) here->ce(index, static_cast<uint16_t>(c.event), Bytes(4, 0));
      run_ends(index, 0, 1);
    }
    loop(index, [this] { return ended(); });
    ASSERT_TRUE(ended());
    EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{0, c.code})) << "result 0, the runs' code";
    EXPECT_GT(g_runs.size(), before + 10) << "the search ran";
    EXPECT_EQ(std::count_if(g_runs.begin() + static_cast<std::ptrdiff_t>(before), g_runs.end(),
                            [](const std::string &l) { return l.rfind("/usr/sbin/iperf", 0) == 0; }),
              0)
        << "no throughput run";
    ++index;
  }
  EXPECT_NE(here->log().find("no size above the first ping passed, no path MTU"), std::string::npos);
}

// The transfer-time ratio per direction: the upload over the upstream rate (100 Mbit/s), the
// download over the downstream rate (250 Mbit/s), with the framing of the first virtual line of the
// IP profile: 38 bytes for a line with IP directly (whatever its name servers hold), 8 for a PPP or
// PPTP line. MTU 1400, MSS 1360; upload 100 MB in 10 s, download 110 MB in 10 s:
//   38: 100e6 / (1438 x 8) = 8692 frames/s -> 94,568,960 bit/s -> 8459 ms -> 118;
//       250e6 / 11504 = 21731 -> 236,433,280 bit/s -> 3722 ms -> 268
//    8: 100e6 / (1408 x 8) = 8877 -> 96,581,760 bit/s -> 8283 ms -> 120;
//       250e6 / 11264 = 22194 -> 241,470,720 bit/s -> 3644 ms -> 274
TEST_F(TruepaceThroughput, RatePerDirectionAndFraming) {
  struct {
    uint8_t connection;
    uint16_t upload, download;
  } cases[] = {{0, 118, 268}, {1, 120, 274}, {2, 120, 274}};
  uint8_t index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.connection));
    records.clear();
    IP_PROFILE_TYPE &ip = ptTest->tConf.a1tIpProfile[0];
    for (IP_PROFILE_LINE_TYPE &l : ip.atLines) l.atVl[0] = {4, 1};
    VIRTUAL_PROFILE_TYPE &vl = ptTest->tConf.a1tVirtualProfile[4];
    vl.bConnectionType = c.connection;
    vl.atNameServer[0] = {{4, 3, 2, 10}};
    vl.atNameServer[1] = {{1, 0, 0, 10}};  // 10.0.0.1, first octet last
    to_throughput(index);
    TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[index];
    inst.tRatesA.a1tRate[0].bPrefix = 2, inst.tRatesA.a1tRate[0].dwMantissa = 100'000;
    inst.tRatesA.a1tRate[1].bPrefix = 2, inst.tRatesA.a1tRate[1].dwMantissa = 250'000;
    here->ce(index, 224, report(0, 1000, 10'000'000, 80'000'000, 0, 0, 20'000));
    here->ce(index, 224, report(0, 10'000, 100'000'000, 80'000'000, 0, 0, 20'000));
    collect(index);
    EXPECT_EQ(le16_at(*last_record(143), 56), c.upload);
    here->program_ended(index, 0);
    loop(index, [] { return g_runs.back().find("-R") != std::string::npos; });
    here->ce(index, 224, report(0, 1000, 11'000'000, 88'000'000, 0, 1, 21'000));
    here->ce(index, 224, report(0, 10'000, 110'000'000, 88'000'000, 0, 1, 21'000));
    collect(index);
    const Bytes &r = *last_record(143);
    EXPECT_EQ(le16_at(r, 64 + 26), c.download);
    EXPECT_EQ(le16_at(r, 56), c.upload) << "the upload's ratio kept";
    here->program_ended(index, 0);
    loop(index, [this] { return ended(); });
    ASSERT_TRUE(ended());
    EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{1, 0}));
    ++index;
  }
}

// A host of the service's own that is not its default host (no load balancer): the account and
// the iperf3 ports 5301..5310 are the service's; the rest of the profile stays as configured, so
// iperf 2 measures on the port of its own port table (5401).
TEST_F(TruepaceThroughput, OwnHostKeepsTheRestOfTheProfile) {
  struct {
    uint8_t program;
    const char *port, *user;
  } cases[] = {{0, "-p5401", ""}, {1, "-p5301", "--username=svc"}};
  uint8_t index = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.program));
    records.clear();
    literal_iperf3_profile(c.program);
    uint8_t *p = ptTest->tConf.a1tIperfProfile[0];
    p[0] = 2;
    strcpy(reinterpret_cast<char *>(p + 21), "truepace2.example.test");
    put_be16(p + 184, 5401);
    put_be16(p + 264, 5501);
    const size_t before = g_runs.size();
    start(index);
    EXPECT_EQ(lookups(), (std::vector<std::string>{})) << "not the default host: no load balancer";
    answer(index, {2, 100, 51, 198}, {});
    through_path_mtu(index, c.program, before);
    const std::vector<std::string> argv = words(g_runs.back());
    ASSERT_EQ(argv.size(), 24u) << g_runs.back();
    EXPECT_EQ(argv[4], c.port);
    EXPECT_EQ(argv[19], c.user);
    // The run fails: the test ends (one truepace test at a time).
    here->program_ended(index, 1 << 8);
    loop(index, [this] { return ended(); });
    ASSERT_TRUE(ended());
    ++index;
  }
}

// The name lookup of the server asks the IPv6 name servers only on a DS-Lite line (IP version 3,
// byte 268 of the line's information), as the iperf client's lookup does.
TEST_F(TruepaceMachine, LookupOnADsLiteLineAsksIpv6ServersOnly) {
  struct {
    uint8_t version, flag;
  } cases[] = {{0, 0}, {1, 0}, {3, 1}, {4, 0}};
  uint8_t index = 0;
  for (const auto &c : cases) {
    host("speed.example.test", 0);
    std::vector<uint8_t> line(1800, 0);
    line[268] = c.version;
    here->run_with_line(index, TRUEPACE, line);
    Bytes request;
    for (const Sent &s : here->take(IPC_DNSLOOKUP)) request = s.bytes;
    ASSERT_GT(request.size(), 103u);
    EXPECT_EQ(request[103], c.flag) << "IP version " << static_cast<int>(c.version);
    // No address: the test ends (one truepace test at a time).
    records.clear();
    answer(index, {}, {});
    collect(index);
    ASSERT_TRUE(ended());
    EXPECT_EQ(records.back()[2], 133);
    ++index;
  }
}

// The bottleneck sub-test, which no path of the main machine starts, bound by the test to an
// instance of its own: a UDP run at the service's larger rate for 10 s; the upload summary of an
// iperf3 one-way run gives the bottleneck bandwidth and the BDP (100 Mbit/s x 20,000 us = 2,000,000
// bits) and the end record's result lands in the first bottleneck run-valid byte.
TEST_F(TruepaceThroughput, BottleneckThroughATestOnlyStart) {
  literal_iperf3_profile();
  start(5);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[5];
  inst.tRatesA.a1tRate[0].bPrefix = 2, inst.tRatesA.a1tRate[0].dwMantissa = 100'000;
  inst.tRatesA.a1tRate[1].bPrefix = 2, inst.tRatesA.a1tRate[1].dwMantissa = 250'000;
  struct {
    ADT_SM_TYPE *sm = nullptr;
    TIMER_HANDLE_TYPE timer{};
    uint8_t profile[TRUEPACE_PROFILE_SIZE]{};
    TRUEPACE_RESULT_TYPE results{};
    uint8_t stop = 0;
    TRUEPACE_SERVER_ADDRESS_TYPE server{};
    uint8_t ip_mode = 0;
    uint32_t stage = 1;
  } bound;
  memcpy(bound.profile, ptTest->tConf.a1tIperfProfile[0], sizeof bound.profile);
  memcpy(&bound.server, bound.profile, sizeof bound.server);
  bound.results.dwBaseRtt = 20'000;
  for (uint8_t(&block)[34] : bound.results.a1abBlock) memset(block, 0xFE, sizeof block);
  // The context the generic machine would run the sub-test with.
  TEST_CTX_TYPE ctx;
  ctx.ptInst = &inst;
  reg_truepace_bottleneck_bandwidth_state_machine(ctx, {&bound.sm, &bound.timer, bound.profile, &bound.results,
                                                        &bound.stop, &bound.server, &bound.ip_mode, &bound.stage});
  auto to_bb = [&](LX_MSG_TYPE *m) {
    test_ctx_take(ctx, m);
    adt_sm_exec_state_with(&bound.sm, &ctx);
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
    collect(5);
  };
  Bytes start_body(TEST_CC_TEST_COMMON_BODY, 0);
  start_body[0] = TRUEPACE_CC_START;
  to_bb(TcHere::msg(MSG_CC_TEST_COMMON, start_body));
  ASSERT_EQ(g_runs.back().rfind("/usr/sbin/iperf3", 0), 0u) << g_runs.back();
  const std::vector<std::string> argv = words(g_runs.back());
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 19),
            (std::vector<std::string>{"/usr/sbin/iperf3", "-c", "198.51.100.2", "", "-p5301", "-u", "-i1", "-t10", "",
                                      "-b100000000", "", "", "", "", "", "", "", "--testid", "5"}))
      << "mode 0: the first rate";
  auto ce = [&](uint16_t event, const Bytes &data) {
    Bytes body(2, 0);
    put_be16(body.data(), event);
    body.insert(body.end(), data.begin(), data.end());
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
    m->tCtrl.bTestId = 5;
    to_bb(m);
  };
  ce(224, report(0, 1000, 12'000'000, 96'000'000, 0, 0, 0));
  ce(224, report(0, 10'000, 120'000'000, 96'000'000, 0, 0, 0));
  const Bytes *r = last_record(143);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->at(30 - 15), 2);
  EXPECT_EQ(le32_at(*r, 31), 96'000u) << "the bottleneck bandwidth";
  EXPECT_EQ(le32_at(*r, 36), 1'920'000u) << "BDP: 96 Mbit/s x 20 ms";
  EXPECT_EQ(r->at(35 - 15), 0);
  Bytes end(7, 0);
  ce(TEST_CE_EV_TERMINATED, end);
  EXPECT_EQ(bound.results.a1boRunValid[0], 1);
  EXPECT_EQ(bound.results.a1boRunValid[1], 0);
  EXPECT_EQ(adt_sm_get_state_id(&bound.sm), 0u);
  // The end (event 6) on test_ctrl's own queue carries the end record.
  // (The main machine's own start of its path MTU run comes first: left unhandled.)
  Bytes ended;
  for (int i = 0; i < 5 && ended.empty(); ++i) {
    LX_MSG_TYPE *m = here->own_next(5000);
    ASSERT_NE(m, nullptr);
    if (msg_type(m) == MSG_CC_TEST_COMMON && m->abBody[0] == TRUEPACE_CC_ENDED) ended.assign(msg_bytes(m) + 15, msg_bytes(m) + 18);
    release_msg(&m);
  }
  EXPECT_EQ(ended, (Bytes{6, 1, 121})) << "result 1 with the preset code, as the client test maps it";
  // A second run that iperf3 ends with 232: the client test's table alone, which has no such row
  // (the throughput run's extra row would give error 162, exit status 19).
  to_bb(TcHere::msg(MSG_CC_TEST_COMMON, start_body));
  put_be32(&end[3], 232u << 8);
  ce(TEST_CE_EV_TERMINATED, end);
  ended.clear();
  for (int i = 0; i < 5 && ended.empty(); ++i) {
    LX_MSG_TYPE *m = here->own_next(5000);
    ASSERT_NE(m, nullptr);
    if (msg_type(m) == MSG_CC_TEST_COMMON && m->abBody[0] == TRUEPACE_CC_ENDED) ended.assign(msg_bytes(m) + 15, msg_bytes(m) + 20);
    release_msg(&m);
  }
  EXPECT_EQ(ended, (Bytes{6, 0, IPERF_ERR_UNKNOWN, 1, IPERF_EXIT_UNKNOWN}));
  unreg_truepace_bottleneck_bandwidth_state_machine();
  EXPECT_EQ(bound.sm, nullptr);
}

}  // namespace
// The service account is a setting: its file sets what it names, the rest keeps the device's
// defaults; without the file the defaults hold.
TEST_F(TruepaceMachine, ServiceAccountSettingAndItsDefaults) {
  TRUEPACE_SERVICE_TYPE s;
  truepace_read_service(&s);
  EXPECT_STREQ(s.acDomain, "example.test");
  EXPECT_STREQ(s.acUser, "svc");
  EXPECT_STREQ(s.acPassword, "s3cret");
  EXPECT_EQ(s.boAccount, 1);
  const std::string conf = here->path("etc/truepace_service.conf");
  std::ofstream(conf) << "domain=example.test\n";
  truepace_read_service(&s);
  EXPECT_STREQ(s.acUser, "zelvo");
  EXPECT_STREQ(s.acPassword, "83KaroL27");
  unlink(conf.c_str());
  truepace_read_service(&s);
  EXPECT_STREQ(s.acDomain, "zelvo.net");
  EXPECT_STREQ(s.acUser, "zelvo");
  EXPECT_EQ(s.boAccount, 1);
}


// ---- the Zelvo-hosted variant (type 36) ----

// The jitter over the replies' round-trip times, the retransmitted share, the block presets and
// record 159's layout.
TEST(ZelvoTruepaceTables, JitterShareAndRecord) {
  // The sum of the differences is held at its largest value, not wrapped.
  struct {
    std::vector<uint32_t> rtts;
    uint32_t jitter;
  } jitter[] = {{{}, 0}, {{10}, 0}, {{10, 12, 11}, 1}, {{10, 20, 10, 20}, 7}, {{0xFFFFFFF0u, 0, 0xFFFFFFF0u}, 0x55555555}};
  for (const auto &j : jitter) {
    ZELVO_TRUEPACE_JITTER_TYPE acc{};
    uint32_t got = 0;
    for (uint32_t rtt : j.rtts) got = zelvo_truepace_jitter_add(&acc, rtt);
    EXPECT_EQ(got, j.jitter) << j.rtts.size();
    EXPECT_EQ(zelvo_truepace_jitter(acc), j.jitter);
  }
  // The share sent again, percent x 1000: 100 segments of 1460 bytes in 146 MB is 0.1 %.
  TRUEPACE_METRICS_IN_TYPE in{};
  in.wMtu = 1500;
  in.qwBytes = 146'000'000;
  in.dwRetransmits = 100;
  EXPECT_EQ(truepace_calc_metrics(in).dwRetransmittedShare, 100u);
  in.dwRetransmits = 200'000;
  EXPECT_EQ(truepace_calc_metrics(in).dwRetransmittedShare, 100'000u) << "more than sent: all of it";
  in.dwRetransmits = 0xFFFFFFFF;
  EXPECT_EQ(truepace_calc_metrics(in).dwRetransmittedShare, 0xFFFFFFFEu) << "no count";
  in.dwRetransmits = 1;
  in.qwBytes = 0;
  EXPECT_EQ(truepace_calc_metrics(in).dwRetransmittedShare, 0xFFFFFFFEu);
  in.qwBytes = 10;
  in.boEfficiencyUnknown = true;
  EXPECT_EQ(truepace_calc_metrics(in).dwRetransmittedShare, 0xFFFFFFFEu) << "iperf's download";

  ZELVO_TRUEPACE_RESULT_TYPE r{};
  for (uint8_t(&b)[28] : r.a1abBlock) zelvo_truepace_preset_block(b);
  EXPECT_EQ(hex(Bytes(r.a1abBlock[0], r.a1abBlock[0] + 28)), "fdfffdfefffffffefffffffefffffffefffefffefffffffefffffffe");
  r.wIntervalReports = 3725;
  r.a1dwRtt[0] = 1, r.a1dwRtt[1] = 2, r.a1dwRtt[2] = 3, r.dwJitter = 4;
  put_be32(r.a1abBlock[0] + 24, 0x01020304);
  put_be16(r.a1abBlock[1] + 18, 0x0A0B);
  uint8_t out[85];
  zelvo_truepace_encode_result(r, 90061, out);
  const Bytes rec(out, out + 85);
  EXPECT_EQ(hex(Bytes(rec.begin(), rec.begin() + 25)), "9f05020100" "0101" "0100" "01000000020000000300000004000000");
  EXPECT_EQ(hex(Bytes(rec.begin() + 64 - 15, rec.begin() + 68 - 15)), "04030201") << "the upload share";
  EXPECT_EQ(hex(Bytes(rec.begin() + 96 - 15, rec.end())), "04030201") << "and again at the end";
  EXPECT_EQ(hex(Bytes(rec.begin() + 68 + 18 - 15, rec.begin() + 68 + 20 - 15)), "0b0a") << "download efficiency";
}

class ZelvoTruepace : public TruepaceThroughput {
 protected:
  // Record 0 of the Zelvo-hosted profiles: 198.51.100.2, or an IPv6 address (network order, as the
  // configuration store keeps it), or a host name.
  void zelvo_profile(const Bytes &v6 = {}) {
    uint8_t *p = ptTest->tConf.a1tTruepace[0];
    memset(p, 0, 188);
    if (v6.empty()) {
      p[1] = 2, p[2] = 100, p[3] = 51, p[4] = 198;
    } else {
      p[0] = 1;
      std::copy(v6.begin(), v6.end(), p + 5);
    }
    ptTest->tConf.tIpVersionTest[0] = 0;
  }
  void start36(uint8_t index) {
    std::vector<uint8_t> line(1800, 0);
    line[6] = 1, line[7] = 2, line[8] = 0, line[9] = 192;
    strcpy(reinterpret_cast<char *>(&line[1752]), "nosuch0");
    strcpy(reinterpret_cast<char *>(&line[1772]), "dut6");
    here->run_with_line(index, 36, line);
    for (PREFIX_STYLE_TYPE &r : ptTest->a1tInst[index].tRatesA.a1tRate) r.bPrefix = 2, r.dwMantissa = 100'000;
  }
  // A reply (event 6) as the device's ping sends it: bytes, ttl, its round trip at 22, then the
  // run's round-trip statistics so far (minimum, mean, maximum) at 26, 30 and 34.
  void reply(uint8_t index, uint32_t rtt, uint32_t min, uint32_t mean, uint32_t max) {
    Bytes d(21, 0);
    put_be32(&d[0], 64);
    d[4] = 63;
    put_be32(&d[5], rtt);
    put_be32(&d[9], min);
    put_be32(&d[13], mean);
    put_be32(&d[17], max);
    here->ce(index, 6, d);
  }
  void statistics(uint8_t index, uint32_t received, uint32_t s1, uint32_t s2, uint32_t s3) {
    Bytes d(33, 0);
    put_be32(&d[4], received);
    put_be32(&d[20], s1);
    put_be32(&d[24], s2);
    put_be32(&d[28], s3);
    here->ce(index, 7, d);
  }
  // The ping run with five replies; its end reaches the first throughput run.
  void ping_run(uint8_t index) {
    zelvo_profile();
    start36(index);
    loop(index, [] { return !g_runs.empty(); });
    ASSERT_EQ(g_runs.size(), 1u);
    EXPECT_EQ(g_runs[0], "ping -I 192.0.2.1 -n -i 1.000 -M do -y " + std::to_string(index) +
                             " -s 56 -w 6 -c 5 198.51.100.2");
    const uint32_t rtts[] = {10, 12, 11, 15, 11}, means[] = {10, 11, 11, 12, 11}, maxima[] = {10, 12, 12, 15, 15};
    here->ce(index, 6, Bytes(10, 0));  // a reply of 12 bytes: logged and dropped
    for (uint32_t i = 0; i < 5; ++i) reply(index, rtts[i], 10, means[i], maxima[i]);
    statistics(index, 5, 10, 11, 15);
    Bytes end(7, 0);
    here->ce(index, TEST_CE_EV_TERMINATED, end);
    loop(index, [] { return g_runs.back().rfind("/usr/sbin/iperf3", 0) == 0; });
  }
  size_t count_142() const { return count(142); }
};

// To a literal server: record 54 {0}, the ping (five records 159 from its replies, a sixth from its
// statistics, with the running figures and the jitter), then run 1 ("-R", 15 s, 3 streams, MSS
// 1460, port 5301) and run 2 (upload); records 159 count the interval reports as a time and carry
// the retransmitted share; record 158 for the elapsed time, never 142; the test ends with result 1.
// A reply with too short a body is logged and dropped.
TEST_F(ZelvoTruepace, PingThenTwoRuns) {
  ping_run(3);
  ASSERT_GE(records.size(), 8u);
  EXPECT_EQ(records[0], (Bytes{54, 0}));
  std::vector<Bytes> r159;
  for (const Bytes &r : records) {
    if (r[0] == 159) r159.push_back(r);
  }
  ASSERT_EQ(r159.size(), 6u);
  for (const Bytes &r : r159) ASSERT_EQ(r.size(), 85u);
  // Jitter after the round trips 10, 12, 11, 15, 11 (at 22..25, not the running statistics after
  // them): (2 + 1 + 4 + 4) / n over the n replies so far.
  V jitters, first, second;
  for (const Bytes &r : r159) {
    jitters.push_back(static_cast<int>(le32_at(r, 36)));
    first.push_back(static_cast<int>(le32_at(r, 24)));
    second.push_back(static_cast<int>(le32_at(r, 28)));
  }
  EXPECT_EQ(jitters, (V{0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(first, (V{10, 10, 10, 10, 10, 10})) << "the program's running statistics as it reports them";
  EXPECT_EQ(second, (V{10, 11, 11, 12, 11, 11}));
  EXPECT_EQ((V{r159[2][1], r159[2][5]}), (V{0, 0})) << "no reports counted by the ping's replies";
  EXPECT_EQ(count_142(), 0u);
  ASSERT_NE(record(158), nullptr);
  EXPECT_EQ(last_record(158)->at(1), 1) << "stage 1: the first throughput run";

  const std::vector<std::string> argv = words(g_runs.back());
  ASSERT_EQ(argv.size(), 24u) << g_runs.back();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 17),
            (std::vector<std::string>{"/usr/sbin/iperf3", "-c", "198.51.100.2", "", "-p5301", "", "-i1", "-t15", "-P3",
                                      "-R", "", "", "", "", "-M1460", "", "--morva_true_pace"}));
  EXPECT_EQ(argv[18], "") << "no account for a literal server";
  EXPECT_NE(here->log().find("MSG_CE_TEST_COMMON event 6 with 12 body bytes too short, dropped"), std::string::npos);
  records.clear();

  here->ce(3, 224, report(0, 1000, 12'000'000, 96'000'000, 0, 1, 0));
  here->ce(3, 224, report(1000, 2000, 12'000'000, 96'000'000, 0, 1, 0));
  here->ce(3, 224, report(0, 15'000, 146'000'000, 88'000'000, 100, 1, 0));
  collect(3);
  ASSERT_EQ(count(159), 3u);
  const Bytes &d = *last_record(159);
  EXPECT_EQ((V{d[1], d[2], d[3], d[4]}), (V{2, 0, 0, 0})) << "two interval reports";
  EXPECT_EQ(d[20 - 15], 15) << "elapsed 15 s";
  EXPECT_EQ(le32_at(d, 68 + 8), 100u) << "download retransmissions";
  EXPECT_EQ(le32_at(d, 68 + 24), 100u) << "0.1 % sent again";
  EXPECT_EQ(le32_at(d, 64), 0xFFFFFFFEu) << "no upload yet";
  EXPECT_EQ(le32_at(d, 96), 0xFFFFFFFEu);
  EXPECT_EQ(le32_at(d, 40 + 12), 0xFFFFFFFEu);
  here->program_ended(3, 0);
  loop(3, [] { return g_runs.back().find("-R") == std::string::npos; });
  ASSERT_EQ(words(g_runs.back())[9], "") << "run 2 uploads";
  EXPECT_EQ(last_record(158)->at(1), 2);

  here->ce(3, 224, report(0, 1000, 14'600'000, 116'800'000, 5, 0, 20'000));
  here->ce(3, 224, report(0, 15'000, 146'000'000, 77'866'666, 200, 0, 20'000));
  collect(3);
  const Bytes &u = *last_record(159);
  EXPECT_EQ((V{u[1], u[2], u[3], u[4]}), (V{3, 0, 0, 0}));
  EXPECT_EQ(le32_at(u, 64), 200u) << "0.2 % of the upload sent again";
  EXPECT_EQ(le32_at(u, 96), 200u) << "and again at 96";
  EXPECT_EQ(le32_at(u, 52), 20'000u) << "RTT";
  EXPECT_NE(get_le16(&u[58 - 15]), 0xFFFE) << "efficiency";
  EXPECT_EQ(le32_at(u, 60), 19'990'000u) << "buffer delay over the ping's baseline (its first statistic, 10)";
  here->program_ended(3, 0);
  loop(3, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{1, 0}));
  EXPECT_EQ(count_142(), 0u);
}

// Run 2 failing (its server gone: iperf3 exits with an error) ends the test with run 2's end
// record, result 0, though run 1 was valid.
TEST_F(ZelvoTruepace, FailedSecondRunEndsWithItsRecord) {
  ping_run(4);
  here->ce(4, 224, report(0, 1000, 12'000'000, 96'000'000, 0, 1, 0));
  here->ce(4, 224, report(0, 15'000, 146'000'000, 88'000'000, 1, 1, 0));
  here->program_ended(4, 0);
  loop(4, [] { return g_runs.back().find("-R") == std::string::npos; });
  records.clear();
  here->ce(4, 224, report(0, 1000, 14'600'000, 116'800'000, 5, 0, 20'000));
  here->program_ended(4, 1 << 8);
  loop(4, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back()[1], 0) << "result 0";
  EXPECT_NE(records.back()[2], 0) << "run 2's error";
  EXPECT_EQ(ptTest->a1tInst[4].tEndRecord.bResult, 0);
}

// Run 1 that also brings the upload's summary (the advance step): the variant's second-run stage (2)
// is set, so the run's end still reaches the throughput machine and the test ends after it with
// result 1, without a second run.
TEST_F(ZelvoTruepace, AdvanceInRunOneIsTheLastRun) {
  ping_run(6);
  here->ce(6, 224, report(0, 1000, 14'600'000, 116'800'000, 5, 0, 20'000));
  here->ce(6, 224, report(0, 15'000, 146'000'000, 77'866'666, 200, 0, 20'000));
  collect(6);
  here->program_ended(6, 0);
  loop(6, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ((Bytes{records.back()[1], records.back()[2]}), (Bytes{1, 0}));
  EXPECT_EQ(std::count_if(g_runs.begin(), g_runs.end(), [](const std::string &l) { return l.rfind("/usr/sbin/iperf3", 0) == 0; }),
            1)
      << "no second run";
}

// A ping that does not end after its statistics: the 5-s guard of its end stops it with its stop
// signal, and its end then brings the sub-test's end record. The run did not end as a run ends, so
// the record says failed and the test ends with it, without a throughput run (never result 1).
TEST_F(ZelvoTruepace, PingThatDoesNotEndIsStopped) {
  zelvo_profile();
  start36(7);
  loop(7, [] { return !g_runs.empty(); });
  ASSERT_EQ(g_runs.size(), 1u);
  const pid_t pid = hanging_program();
  ASSERT_GT(pid, 0);
  here->program_started(7, pid);
  for (uint32_t i = 0; i < 5; ++i) reply(7, 10, 10, 10, 10);
  (void)here->take(IPC_TIMER);
  statistics(7, 5, 10, 10, 10);
  Sent guard;
  for (const Sent &t : here->take(IPC_TIMER)) {
    if (t.is(MSG_TIMER_START) && get_be16(&t.bytes[15]) == 3) guard = t;
  }
  ASSERT_FALSE(guard.bytes.empty()) << "the guard of the ping's end";
  EXPECT_EQ(get_be32(&guard.bytes[15 + 22]) / 1000, 5u);
  here->handle(TcHere::msg(MSG_EXPIRY, Bytes(guard.bytes.begin() + 15, guard.bytes.begin() + 28)));
  EXPECT_NE(here->log().find("ping did not end after its report, stopped"), std::string::npos);
  const int status = wait_program(pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "ping's stop signal: " << status;
  collect(7);
  EXPECT_FALSE(ended()) << "the test waits for the program's end";
  here->program_ended(7, status);
  // The sub-test's end (event 6) passes the own queue.
  LX_MSG_TYPE *m = here->own_next(5000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(msg_bytes(m)[15], 6);
  EXPECT_EQ(msg_bytes(m)[16], 0) << "the run's record says failed";
  here->handle(m);
  loop(7, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back()[1], 0) << "result 0";
  EXPECT_EQ(g_runs.size(), 1u) << "no throughput run";
}

// No replies from an IPv6 server (its address as the configuration keeps it, in network order, on
// ping6's command line): the ping run ends with result 0 and so does the test; no throughput run.
TEST_F(ZelvoTruepace, NoRepliesNoThroughput) {
  zelvo_profile({0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  start36(5);
  loop(5, [] { return !g_runs.empty(); });
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0].rfind("ping6 ", 0), 0u) << g_runs[0];
  EXPECT_NE(g_runs[0].find(" -s 56 -w 6 -c 5 2001:0db8:0002:0000:0000:0000:0000:0002"), std::string::npos) << g_runs[0];
  EXPECT_EQ(records.front(), (Bytes{54, 1}));
  here->ce(5, 5, Bytes(4, 0));  // no answer
  statistics(5, 0, 0, 0, 0);
  here->program_ended(5, 1 << 8);
  loop(5, [this] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back()[1], 0) << "result 0";
  EXPECT_EQ(count(159), 0u) << "no figures without a reply";
  EXPECT_EQ(g_runs.size(), 1u) << "no throughput run";
}

// The ping's control process killed (SIGKILL) before its start report was taken, or while the ping
// runs (the Zelvo-hosted ping run, and a run of the truepace path MTU search after a first ping
// that passed): no stop signal reaches the ping and no end report comes. The run's timer then stops
// the ping, and whatever the signal did the kill guard (id 4) runs; its expiry reaps the dead
// control process, reports the fault and the test ends with the cut-off run's record: failed
// (result 0), without a throughput run.
TEST_F(ZelvoTruepace, PingControlProcessKilledAtAnyMoment) {
  struct Row {
    uint8_t type, index;
    bool started;
    const char *what;
  } rows[] = {{36, 2, false, "Zelvo-hosted ping killed before its start report was taken"},
              {36, 3, true, "Zelvo-hosted ping killed while it runs"},
              {TRUEPACE, 4, true, "path MTU search run killed while it runs"}};
  for (const Row &r : rows) {
    const uint8_t kIndex = r.index;
    TEST_INSTANCE_TYPE &in = ptTest->a1tInst[kIndex];
    g_runs.clear();
    records.clear();
    if (r.type == TRUEPACE) {
      // The first ping passes (it exits at once with 0): the search's first run is the one killed.
      literal_iperf3_profile();
      g_ping_script = "exit 0";
      start(kIndex);
      loop(kIndex, [] { return !g_runs.empty(); });
      g_ping_script = "exec sleep 30";
      loop(kIndex, [] { return g_runs.size() == 2; });
      ASSERT_EQ(g_runs.size(), 2u) << r.what << ": the search's first run";
    } else {
      zelvo_profile();
      g_ping_script = "exec sleep 30";
      start36(kIndex);
      loop(kIndex, [] { return !g_runs.empty(); });
      ASSERT_EQ(g_runs.size(), 1u) << r.what;
    }
    const pid_t ctrl = in.tProgram.tCtrl;
    ASSERT_GT(ctrl, 0) << r.what;
    if (r.started) loop(kIndex, [&] { return program_reported(&in.tProgram); });
    ASSERT_EQ(program_reported(&in.tProgram), r.started) << r.what;
    Sent run;
    for (const Sent &t : here->take(IPC_TIMER)) {
      if (t.is(MSG_TIMER_START) && get_be16(&t.bytes[15]) == 1) run = t;
    }
    ASSERT_FALSE(run.bytes.empty()) << r.what << ": the run's timer";
    ASSERT_EQ(kill(ctrl, SIGKILL), 0) << r.what;
    // Dead and not yet collected.
    ASSERT_TRUE(here->run_until(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, static_cast<id_t>(ctrl), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == ctrl;
        },
        10000))
        << r.what;
    for (LX_MSG_TYPE *m; (m = here->own_next(300)) != nullptr;) here->handle(m);  // a report sent before it died
    collect(kIndex);

    here->handle(TcHere::msg(MSG_EXPIRY, Bytes(run.bytes.begin() + 15, run.bytes.begin() + 28)));
    Sent guard;
    for (const Sent &t : here->take(IPC_TIMER)) {
      if (t.is(MSG_TIMER_START) && get_be16(&t.bytes[15]) == 4) guard = t;
    }
    ASSERT_FALSE(guard.bytes.empty()) << r.what << ": the kill guard runs";
    collect(kIndex);
    EXPECT_FALSE(ended()) << r.what << ": no end before the guard";
    here->handle(TcHere::msg(MSG_EXPIRY, Bytes(guard.bytes.begin() + 15, guard.bytes.begin() + 28)));
    std::vector<Sent> errors;
    for (const Sent &s : here->take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors.push_back(s);
    }
    ASSERT_EQ(errors.size(), 1u) << r.what;
    EXPECT_EQ((V{errors[0].at(16), errors[0].at(5)}), (V{1, kIndex})) << r.what << ": restart, instance";
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << r.what << ": the control process reaped";
    EXPECT_FALSE(program_running(&in.tProgram)) << r.what;
    loop(kIndex, [this] { return ended(); });
    ASSERT_TRUE(ended()) << r.what;
    EXPECT_EQ(records.back()[1], 0) << r.what << ": result 0, the run was cut off";
    const auto iperf = [](const std::string &l) { return l.rfind("/usr/sbin/iperf", 0) == 0; };
    EXPECT_EQ(std::count_if(g_runs.begin(), g_runs.end(), iperf), 0) << r.what << ": no throughput run";
    here->take(IPC_TIMER);
  }
}

}  // namespace testctrltest
