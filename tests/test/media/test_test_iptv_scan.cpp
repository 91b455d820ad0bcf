// The IPTV channel scan (type 17) in test_ctrl run by the test process, which also owns the queue
// stream_an-r: the configuration message is read back there. The outer machine's and the scan
// sub-machine's MSG_CC_TEST_COMMON events go through test_ctrl's own queue and are handled from
// there as its loop would. The analyzer is a child of the test process that the test reports
// started and ended as its control process would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "base/byteorder.h"
#include "common_lib/program_record.h"
#include "media/atm_machine.h"
#include "test/media/source/test_iptv_scan.h"

namespace {

using atmtest::FakeProgram;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_started;

pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  std::string line;
  for (const char *const *a = c->ppcArgv; a != nullptr && *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  g_started.push_back(line);
  return getpid();
}

constexpr uint8_t IX = 0;

struct Channel {
  uint8_t a, b, c, d;
  uint16_t port;
};

class IptvScan : public ::testing::Test {
 protected:
  IptvScan() : here({IPC_STREAM_AN_R}) {
    g_started.clear();
    program_set_starter(record_start);
    here.select_access(3);
    ip()[SA_IP_SCAN_PROFILE_AT] = 1;
    uint8_t *p = scan_profile();
    for (std::size_t i = 0; i < IPTV_SCAN_PROFILE_SIZE; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
    p[IPTV_SCAN_GUARD_AT] = 2;  // 7 s per channel
    for (std::size_t i = 0; i < IPTV_SCAN_NOF_SLOTS; ++i) p[IPTV_SCAN_ENTRIES_AT + 2 * i + 1] = 0;
    channel(0, {233, 252, 0, 1, 5000});
    channel(1, {233, 252, 0, 2, 5002});
    channel(2, {233, 252, 0, 3, 5004});
    enable(0, 0);
    enable(1, 1);
    enable(5, 2);
  }
  ~IptvScan() override { program_set_starter(nullptr); }

 public:
  uint8_t *ip() { return reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]); }
  uint8_t *scan_profile() { return ptTest->tConf.a1tIptvScanProfile[1]; }
  void channel(uint8_t index, Channel c) {
    uint8_t *e = ptTest->tConf.a1tIptvChannel[index];
    const uint8_t group[] = {c.d, c.c, c.b, c.a};  // first octet last
    memcpy(e, group, 4);
    put_be16(e + 8, c.port);
    e[10] = static_cast<uint8_t>('a' + index);
  }
  void enable(std::size_t slot, uint8_t channel, uint8_t on = 1) {
    scan_profile()[IPTV_SCAN_ENTRIES_AT + 2 * slot] = channel;
    scan_profile()[IPTV_SCAN_ENTRIES_AT + 2 * slot + 1] = on;
  }

 protected:
  // The test brought up; the outer machine's start event handled from test_ctrl's own queue.
  void start() {
    here.start(IX, 17, 0, TEST_NO_SERVICE);
    Bytes line(1985, 0);
    const std::string name = "eth2";
    std::copy(name.begin(), name.end(), line.begin() + 1752);
    std::copy(name.begin(), name.end(), line.begin() + 1932);
    here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, line, 0);
    here.hal(IX, TEST_EV_ACTIVATED);
    EXPECT_EQ(outer(), IPTV_SCAN_TEST_STATE_ACTIVATED);
    EXPECT_EQ(self(), IPTV_SCAN_EV_START);
  }
  // The next MSG_CC_TEST_COMMON test_ctrl sent itself, handled; its event (-1 when none came).
  int self() {
    LX_MSG_TYPE *m = here.own_next(3000);
    if (m == nullptr) return -1;
    const int ev = msg_type(m) == MSG_CC_TEST_COMMON ? msg_bytes(m)[15] : -2;
    here.handle(m);
    return ev;
  }
  void event(uint16_t ev, const Bytes &data = {}) { here.ce(IX, ev, data); }
  void started(pid_t pid) { here.program_started(IX, pid); }
  void terminated(int status) { here.program_ended(IX, status); }
  void result(uint8_t ch, uint8_t valid, uint16_t value) {
    event(EVENT_CE_TEST_IPTV_RESULT, {ch, valid, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  }
  uint32_t outer() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  uint32_t sub() {
    ctx.ptInst = &ptTest->a1tInst[IX];
    ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
    return *sm != nullptr ? adt_sm_get_state_id(sm) : 99;
  }
  std::string file(const char *name) { return here.path(std::string("home/str_ana/") + name); }
  Bytes read(const char *name) {
    std::ifstream f(file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  using Timers = std::vector<std::pair<uint16_t, uint32_t>>;
  // The timer starts since the last look, (id, seconds); the last one is kept for expire().
  Timers timers() { return timer_.take(here); }
  // The expiry of the last timer started, as the timer service sends it.
  void expire() {
    timers();
    LX_MSG_TYPE *m = timer_.expiry();
    ASSERT_NE(m, nullptr);
    here.handle(m);
  }
  // Started and ready: the configuration message.
  Sent run(const FakeProgram &p) {
    started(p.pid());
    EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING);
    event(EVENT_CE_TEST_IPTV_TEST_PROC_STARTED);
    EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED);
    const auto cfg = here.take(IPC_STREAM_AN_R);
    EXPECT_EQ(cfg.size(), 1u);
    return cfg.empty() ? Sent{} : cfg.back();
  }
  // The end: the ended event through the own queue, the outer machine back in IDLE, services down;
  // the end record.
  Bytes finish() {
    EXPECT_EQ(self(), IPTV_SCAN_EV_ENDED);
    EXPECT_EQ(outer(), IPTV_SCAN_TEST_STATE_IDLE);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    for (const Bytes &r : here.records(IX)) {
      if (r[0] == TEST_RECORD_END) return r;
    }
    return {};
  }

  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  testctrltest::TimerWatch timer_;
};

// The scan's start through the starter: a failed fork of the control process, of the analyzer, and
// the analyzer's failed exec, each met by its own process, log their function's line and send the
// menu MSG_MC_SYSTEM_ERROR with origins 11, 12, 13 and the scan's source file.
TEST_F(IptvScan, FailedForkAndExecReachTheMenu) {
  program_set_starter(testctrltest::capture_start);
  start();
  program_set_starter(record_start);
  atmtest::expect_start_failures(here, "source/test_iptv_stream_analyzer_scan",
                                 {{CTRL_FAIL_FORK_CTRL,
                                   "start_iptv_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT, 11},
                                  {CTRL_FAIL_FORK_PROGRAM,
                                   "iptv_scan_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT, 12},
                                  {CTRL_FAIL_EXEC,
                                   "start_iptv_scan_process(): Error on execlp" START_FAILURE_ERRNO_TEXT, 13}});
}

// Three enabled slots: the scan file (profile, slots 0, 1 and 5 filled from the channel table), the
// command line, the configuration message with command 3, one record 23 for each channel result
// (the invalid one outside the statistics, channel 200 dropped), the summary 24 with the rounded
// average at the analyzer's end; the file removed; record 0 {1, 0}.
TEST_F(IptvScan, ScanOfThreeChannels) {
  start();
  EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING);
  ASSERT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_started[0], here.root() + "/usr/sbin/stream_analyzer --bTestNo=0");
  EXPECT_EQ(timers(), (Timers{{IPTV_SCAN_TIMER_START, 5}}));
  const Bytes image = read("scan.cnf0");
  ASSERT_EQ(image.size(), 4528u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 1028), Bytes(scan_profile(), scan_profile() + 1028));
  auto slot = [&](std::size_t i) { return Bytes(image.begin() + 1028 + 35 * i, image.begin() + 1028 + 35 * (i + 1)); };
  EXPECT_EQ(slot(0), Bytes(ptTest->tConf.a1tIptvChannel[0], ptTest->tConf.a1tIptvChannel[0] + 35));
  EXPECT_EQ(slot(1), Bytes(ptTest->tConf.a1tIptvChannel[1], ptTest->tConf.a1tIptvChannel[1] + 35));
  EXPECT_EQ(slot(5), Bytes(ptTest->tConf.a1tIptvChannel[2], ptTest->tConf.a1tIptvChannel[2] + 35));
  struct stat st {};
  ASSERT_EQ(stat(file("scan.cnf0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(here.path("home/str_ana").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  FakeProgram p;
  const Sent cfg = run(p);
  ASSERT_EQ(cfg.bytes.size(), 149u);
  EXPECT_EQ(get_be16(&cfg.bytes[15]), EVENT_CE_TEST_IPTV_CONFIG);
  EXPECT_EQ(get_be32(&cfg.bytes[17]), 3u);
  EXPECT_EQ(get_be32(&cfg.bytes[21]), 17u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg.bytes[25])), "eth2");
  EXPECT_EQ(Bytes(cfg.bytes.begin() + 45, cfg.bytes.begin() + 65), Bytes(20, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg.bytes[65])), "/home/str_ana/scan.cnf0");
  EXPECT_EQ(Bytes(cfg.bytes.begin() + 97, cfg.bytes.begin() + 129), Bytes(32, 0));
  EXPECT_EQ(cfg.bytes[130], 0);
  EXPECT_EQ(timers(), (Timers{{IPTV_SCAN_TIMER_CHANNEL, 7}}));

  result(0, 1, 1003);
  result(1, 1, 1998);
  result(5, 0, 77);
  result(200, 1, 5);   // outside the scan list
  event(EVENT_CE_TEST_IPTV_RESULT, {1});  // too short
  const auto recs = here.records(IX);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Bytes{23, 0, 1, 0xEB, 0x03}));
  EXPECT_EQ(recs[1], (Bytes{23, 1, 1, 0xCE, 0x07}));
  EXPECT_EQ(recs[2], (Bytes{23, 5, 0, 77, 0}));
  EXPECT_EQ(timers().size(), 3u);
  EXPECT_EQ(ptSAScanTestCtrl->dwCount, 2u);

  kill(p.pid(), SIGTERM);  // the analyzer ends by itself after its list
  terminated(p.ended(5000));
  const auto summary = here.records(IX);
  ASSERT_EQ(summary.size(), 1u);
  // (1003 + 1998 + 1) / 2 = 1501
  EXPECT_EQ(summary[0], (Bytes{24, 1, 0xEB, 0x03, 0xCE, 0x07, 0xDD, 0x05}));
  EXPECT_NE(access(file("scan.cnf0").c_str(), F_OK), 0);
  EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE);
  const Bytes end = finish();
  ASSERT_GE(end.size(), 3u);
  EXPECT_EQ(end[1], 1);
  EXPECT_EQ(end[2], 0);
}

// A channel that is not a multicast group with a port ends the test with 58 before any program; so
// do an index outside the channel table and a list without enabled slots.
TEST_F(IptvScan, BadChannelListsEndWith58) {
  struct Case {
    const char *name;
    std::function<void(IptvScan &)> set;
    const char *log;
  };
  const Case cases[] = {
      {"port 0", [](IptvScan &t) { t.channel(1, {233, 252, 0, 2, 0}); }, "Channel 233.252.0.2:0 !OK"},
      {"unicast", [](IptvScan &t) { t.channel(2, {192, 0, 2, 9, 5000}); }, "Channel 192.0.2.9:5000 !OK"},
      {"no address", [](IptvScan &t) { t.channel(0, {0, 0, 0, 0, 5000}); }, "Channel 0.0.0.0:5000 !OK"},
      {"index 250", [](IptvScan &t) { t.enable(7, 250); }, "Channel index<250> outside the channel table"},
      {"none enabled",
       [](IptvScan &t) {
         for (std::size_t i = 0; i < IPTV_SCAN_NOF_SLOTS; ++i) t.enable(i, 0, 0);
       },
       "please configure a list of channels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_started.clear();
    channel(0, {233, 252, 0, 1, 5000});
    channel(1, {233, 252, 0, 2, 5002});
    channel(2, {233, 252, 0, 3, 5004});
    enable(0, 0);
    enable(1, 1);
    enable(5, 2);
    enable(7, 0, 0);
    c.set(*this);
    start();
    EXPECT_TRUE(g_started.empty());
    EXPECT_NE(here.log().find(c.log), std::string::npos);
    const Bytes end = finish();
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[1], 0);
    EXPECT_EQ(end[2], 58);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    here.records(IX);
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
    timers();
  }
}

// The expiry of a timer that no longer runs (stopped, re-armed or replaced) is no message of the scan
// sub-machine's states: each logs it as a message type it does not handle ("unknown msg type <273>")
// and nothing else happens (no state change, nothing sent, the current timer still the one that
// counts). IDLE takes it so too, between the scan's end and the outer machine's taking that end.
TEST_F(IptvScan, StaleExpiriesLoggedAsUnknownMessageTypes) {
  start();
  FakeProgram p;
  timers();
  const testctrltest::TimerWatch start_guard = timer_;
  testctrltest::TimerWatch channel_guard;
  LX_MSG_TYPE *ended = nullptr;  // the sub-machine's end event to the outer machine, held back
  const struct {
    uint32_t sub;
    const char *handler;
    std::function<void()> reach;  // from the state before
    const testctrltest::TimerWatch &stale;
  } cases[] = {
      // Ready before the start report: the start guard stops, the channel guard runs.
      {IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING, "iptv_scan_state_starting",
       [&] {
         event(EVENT_CE_TEST_IPTV_TEST_PROC_STARTED);
         timers();
         channel_guard = timer_;
       },
       start_guard},
      {IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED, "iptv_scan_state_activated", [&] { started(p.pid()); }, start_guard},
      // A channel result re-arms the channel guard: its earlier run is stale.
      {IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED, "iptv_scan_state_activated", [this] { result(0, 1, 1500); },
       channel_guard},
      {IPTV_STREAM_ANALYZER_SCAN_STATE_KILL, "iptv_scan_state_kill",
       [this] {
         here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
         EXPECT_EQ(self(), IPTV_SCAN_EV_STOP);
       },
       channel_guard},
      {IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE, "iptv_scan_state_idle",
       [&] {
         terminated(p.ended(5000));
         ended = here.own_next(3000);
       },
       channel_guard},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " " + std::to_string(&c - cases));
    c.reach();
    ASSERT_EQ(outer(), IPTV_SCAN_TEST_STATE_ACTIVATED);
    ASSERT_EQ(sub(), c.sub);
    here.take(IPC_STREAM_AN_R);
    here.records(IX);
    timers();
    const TIMER_HANDLE_TYPE current = ptTest->a1tInst[IX].tTimer;
    const TcHere::Effect e = here.handle_with_effect(c.stale.expiry());
    EXPECT_EQ(sub(), c.sub);
    atmtest::expect_only_logged(e, c.handler, "SCAN unknown msg type <273>");
    EXPECT_EQ(memcmp(&ptTest->a1tInst[IX].tTimer, &current, sizeof current), 0);
  }
  ASSERT_NE(ended, nullptr);
  ASSERT_EQ(msg_bytes(ended)[15], IPTV_SCAN_EV_ENDED);
  here.handle(ended);
  EXPECT_EQ(outer(), IPTV_SCAN_TEST_STATE_IDLE);
}

// The user's stop while the channels run: SIGTERM under the 5-s kill guard, the summary of what was
// measured and record 0 {1, 0}. A reset request clears the statistics first.
TEST_F(IptvScan, StopWhileScanning) {
  start();
  FakeProgram p;
  run(p);
  result(0, 1, 900);
  here.ce(IX, 0xFFFF);  // an unknown event changes nothing
  LX_MSG_TYPE *reset = TcHere::msg(MSG_CE_TEST_REQ_COMMON, Bytes(274, 0));
  reset->tCtrl.bTestId = IX;
  here.handle(reset);
  result(1, 1, 2000);
  here.records(IX);
  timers();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(self(), IPTV_SCAN_EV_STOP);
  EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_KILL);
  EXPECT_EQ(timers(), (Timers{{IPTV_SCAN_TIMER_KILL, 5}}));
  const int s = p.ended(5000);
  ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
  terminated(s);
  const auto recs = here.records(IX);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Bytes{24, 1, 0xD0, 0x07, 0xD0, 0x07, 0xD0, 0x07}));
  const Bytes end = finish();
  ASSERT_GE(end.size(), 3u);
  EXPECT_EQ(end[1], 1);
  EXPECT_EQ(end[2], 0);
}

// Guards: no ready report in 5 s gives 20; no channel result within the guard gives
// 21 and SIGTERM; an analyzer that ignores SIGTERM gets SIGKILL when the kill guard runs out (22).
// No summary with an error. A stop before the pid still arms the kill guard and the test ends.
TEST_F(IptvScan, GuardsAndKill) {
  {
    SCOPED_TRACE("no channel result, SIGTERM ignored");
    start();
    FakeProgram p(true);
    run(p);
    expire();
    EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_KILL);
    EXPECT_EQ(timers(), (Timers{{IPTV_SCAN_TIMER_KILL, 5}}));
    EXPECT_EQ(p.ended(300), -1);
    expire();
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL);
    terminated(s);
    EXPECT_TRUE(here.records(IX).empty()) << "no summary after an error";
    const Bytes end = finish();
    ASSERT_GE(end.size(), 4u);
    EXPECT_EQ(end[1], 0);
    EXPECT_EQ(end[2], 22);
    EXPECT_NE(end[4], 0) << "exit status of the killed analyzer";
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    here.records(IX);
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
  }
  {
    SCOPED_TRACE("stop before the pid");
    start();
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(self(), IPTV_SCAN_EV_STOP);
    EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_KILL);
    expire();
    const Bytes end = finish();
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[2], 22);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    here.records(IX);
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
  }
  {
    SCOPED_TRACE("not ready in 5 s");
    start();
    FakeProgram p;
    started(p.pid());
    expire();
    EXPECT_EQ(sub(), IPTV_STREAM_ANALYZER_SCAN_STATE_KILL);
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
    terminated(s);
    const Bytes end = finish();
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[2], 20);
  }
}

}  // namespace
