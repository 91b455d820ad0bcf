// The stream analyzer machine (types 16, 18, 23, 24) in test_ctrl run by the test process, which
// also owns the queues stream_an-r and ext_ip_tv: every configuration message and player event is
// read back there. The analyzer is a child of the test process that the test reports started and
// ended as its control process would; the machine signals it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "media/atm_machine.h"
#include "test/media/source/test_stream_analyzer.h"

namespace {

using atmtest::FakeProgram;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;
using V = std::vector<int>;

std::vector<std::string> g_started;

pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  std::string line;
  for (const char *const *a = c->ppcArgv; a != nullptr && *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  g_started.push_back(line);
  return getpid();
}

void put32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

constexpr uint8_t IX = 0;

class StreamAnalyzer : public ::testing::Test {
 protected:
  StreamAnalyzer() : here({IPC_STREAM_AN_R, IPC_EXT_IP_TV}) {
    g_started.clear();
    program_set_starter(record_start);
    here.select_access(3);
    ALL_CONF_TYPE &c = ptTest->tConf;
    reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0])[SA_IP_IPTV_PROFILE_AT] = 1;
    uint8_t *p = c.a1tIptvProfile[1];
    memset(p, 0xFF, SA_PROFILE_SIZE);     // no limits
    p[0] = 0;                             // channel 0
    p[SA_PROFILE_PROTOCOL_AT] = 0;
    put_be32(p + 31, 50);                 // limit 11: 0.50 %
    uint8_t *ch = c.a1tIptvChannel[0];
    const uint8_t group[] = {1, 0, 252, 233};  // 233.252.0.1, first octet last
    memcpy(ch, group, 4);
    put_be16(ch + 8, 5000);
    memcpy(ch + 10, "first", 5);
    uint8_t *q = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]) + SA_IP_IGMP_QOS_AT;
    q[0] = 0;                             // TOS configured
    q[1] = 0xB8;
  }
  ~StreamAnalyzer() override { program_set_starter(nullptr); }

  uint8_t *ip() { return reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]); }

  void start(uint8_t type, const std::string &if_name = "eth2") {
    here.start(IX, type, 0, TEST_NO_SERVICE);
    Bytes line(1985, 0);
    std::copy(if_name.begin(), if_name.end(), line.begin() + 1752);
    std::copy(if_name.begin(), if_name.end(), line.begin() + 1932);
    here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, line, 0);
    here.hal(IX, TEST_EV_ACTIVATED);
  }
  void event(uint16_t ev, const Bytes &data = {}) {
    Bytes body = {static_cast<uint8_t>(ev >> 8), static_cast<uint8_t>(ev)};
    body.insert(body.end(), data.begin(), data.end());
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
    m->tCtrl.bTestId = IX;
    here.handle(m);
  }
  void started(pid_t pid) {
    const uint32_t p = static_cast<uint32_t>(pid);
    event(TEST_CE_EV_STARTED, {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p), 0, static_cast<uint8_t>(p >> 24),
                               static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
  }
  void terminated(int status) {
    Bytes d = {0, 0, 0};
    put32(d, static_cast<uint32_t>(status));
    event(TEST_CE_EV_TERMINATED, d);
  }
  void result(uint32_t mode) {
    Bytes d;
    put32(d, mode);
    event(EVENT_CE_TEST_IPTV_RESULT, d);
  }
  void request(uint8_t ev, const Bytes &data = {}) {
    Bytes body = {ev, 0};
    body.insert(body.end(), data.begin(), data.end());
    body.resize(274, 0);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, body);
    m->tCtrl.bTestId = IX;
    here.handle(m);
  }
  // The duration of the last timer started, in seconds.
  uint32_t last_timer_seconds() const {
    return last_timer_.bytes.size() >= 41 ? get_be32(&last_timer_.bytes[15 + 22]) / 1000 : 0;
  }
  // The expiry of a timer start, as the timer service sends it.
  static LX_MSG_TYPE *expiry_of(const Sent &start) {
    return TcHere::msg(MSG_EXPIRY, Bytes(start.bytes.begin() + 15, start.bytes.begin() + 28));
  }
  // The expiry of the last timer started.
  void expire() {
    timer_ids();
    ASSERT_FALSE(last_timer_.bytes.empty());
    here.handle(expiry_of(last_timer_));
  }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  // Started and ready: the machine runs; the first configuration message is returned.
  Sent run(const FakeProgram &p, bool ready_first = false) {
    if (ready_first) event(EVENT_CE_TEST_IPTV_TEST_PROC_STARTED);
    started(p.pid());
    if (!ready_first) event(EVENT_CE_TEST_IPTV_TEST_PROC_STARTED);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_ACTIVATED);
    const auto cfg = here.take(IPC_STREAM_AN_R);
    EXPECT_EQ(cfg.size(), 1u);
    return cfg.empty() ? Sent{} : cfg.back();
  }
  std::string file(const char *name) { return here.path(std::string("home/str_ana/") + name); }
  Bytes read(const char *name) {
    std::ifstream f(file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  void write_results(const Bytes &b) {
    std::ofstream(file("ana.cnf0"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes results(uint16_t received, uint16_t lost, uint16_t at107 = 0) {
    Bytes f(SA_RESULT_FILE_SIZE, 0);
    f[115] = 1;
    put_be16(&f[184], received);
    put_be16(&f[116], lost);
    put_be16(&f[107], at107);
    return f;
  }
  // What trace_ctrl received, split by kind: records of the instance and trace registrations.
  std::vector<Sent> take_trace(bool want(const Sent &)) {
    for (Sent &s : here.take(IPC_TRACE_CTRL)) trace_.push_back(s);
    std::vector<Sent> out, kept;
    for (Sent &s : trace_) (want(s) ? out : kept).push_back(s);
    trace_ = kept;
    return out;
  }
  std::vector<Bytes> records() {
    std::vector<Bytes> out;
    for (const Sent &s : take_trace([](const Sent &s) { return s.is(MSG_MC_TEST) && s.at(5) == IX; })) {
      out.push_back(s.body());
    }
    return out;
  }
  std::vector<Sent> trace_registrations() {
    return take_trace([](const Sent &s) { return s.is(MSG_CC_TRACE_CTRL); });
  }
  std::vector<uint8_t> record_ids() {
    std::vector<uint8_t> ids;
    for (const auto &r : records()) ids.push_back(r[0]);
    return ids;
  }
  // The ids of the timers started since the last look.
  std::vector<int> timer_ids() {
    std::vector<int> ids;
    for (const Sent &s : here.take(IPC_TIMER)) {
      if (!s.is(MSG_TIMER_START)) continue;
      last_timer_ = s;
      ids.push_back(get_be16(&s.bytes[15]));
    }
    return ids;
  }
  // The test stopped and its program ended; what is left of the end.
  Bytes end_record() {
    for (const Bytes &r : records()) {
      if (r[0] == TEST_RECORD_END) return r;
    }
    return {};
  }

  // After the test's own end: the services down, the instance released; the end record's result,
  // error and normal-exit bytes (empty without an end record).
  Bytes ended() {
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    const Bytes end = end_record();
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    take_trace([](const Sent &) { return true; });
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
    return end.size() >= 4 ? Bytes{end[1], end[2], end[3]} : Bytes{};
  }

  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  std::vector<Sent> trace_;
  Sent last_timer_;
};

// Type 16: the configuration file (profile and channel table), the command line, the trace
// registration and, whichever of start report and ready event comes first, the configuration
// message; results each second; the stop with SIGTERM; both files removed; record 0 {1, 0}.
TEST_F(StreamAnalyzer, Type16RunsAndStops) {
  for (bool ready_first : {false, true}) {
    SCOPED_TRACE(ready_first ? "ready first" : "started first");
    g_started.clear();
    start(16);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_STARTING);
    ASSERT_EQ(g_started.size(), 1u);
    EXPECT_EQ(g_started[0], here.root() + "/usr/sbin/stream_analyzer --bTestNo=0");
    const Bytes image = read("ana.res0");
    ASSERT_EQ(image.size(), 8816u);
    EXPECT_EQ(get_be32(&image[31]), 50u);
    EXPECT_EQ(Bytes(image.begin() + 66, image.begin() + 76), (Bytes{1, 0, 252, 233, 0, 0, 0, 0, 0x13, 0x88}));
    struct stat st {};
    ASSERT_EQ(stat(here.path("home/str_ana").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file("ana.res0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto trace = trace_registrations();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].event(), 0);
    EXPECT_EQ(get_be32(&trace[0].bytes[16]), 16u);
    EXPECT_EQ(timer_ids(), V{SA_TIMER_START});
    EXPECT_EQ(last_timer_seconds(), 5u);

    FakeProgram p;
    const Sent cfg = run(p, ready_first);
    ASSERT_EQ(cfg.bytes.size(), 149u);
    EXPECT_EQ(get_be16(&cfg.bytes[15]), 76);
    EXPECT_EQ(get_be32(&cfg.bytes[17]), 1u);
    EXPECT_EQ(get_be32(&cfg.bytes[21]), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg.bytes[25])), "eth2");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg.bytes[65])), "/home/str_ana/ana.res0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cfg.bytes[97])), "/home/str_ana/ana.cnf0");
    EXPECT_EQ(cfg.bytes[129], 0);
    EXPECT_EQ(cfg.bytes[131], 0xB8);

    for (int second = 1; second <= 2; ++second) {
      write_results(results(99, 1));
      result(1);
      const auto recs = records();
      ASSERT_EQ(recs.size(), 7u);
      EXPECT_EQ(recs[0][0], SA_RECORD_LIMITS);
      EXPECT_EQ(get_le16(&recs[0][15]), SA_FLAG_LIMIT_11);
      EXPECT_EQ(get_le32(&recs[0][11]), static_cast<uint32_t>(second));  // violation seconds
      EXPECT_EQ(recs[1][0], SA_RECORD_MAIN);
      EXPECT_EQ(get_le32(&recs[1][1 + 140]), 100u);
      EXPECT_EQ(recs[2][0], SA_RECORD_TS);
      for (int k = 3; k < 7; ++k) EXPECT_EQ(recs[k][0], SA_RECORD_ES);
    }

    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_KILL);
    EXPECT_EQ(timer_ids(), V{SA_TIMER_KILL});
    EXPECT_EQ(last_timer_seconds(), 5u);
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
    terminated(s);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    const auto unreg = trace_registrations();
    ASSERT_EQ(unreg.size(), 1u);
    EXPECT_EQ(unreg[0].event(), 1);
    EXPECT_NE(access(file("ana.res0").c_str(), F_OK), 0);
    EXPECT_NE(access(file("ana.cnf0").c_str(), F_OK), 0);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    const Bytes end = end_record();
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[1], 1);
    EXPECT_EQ(end[2], 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    take_trace([](const Sent &) { return true; });
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

// The menu's requests: a channel change copies the monitor list into entries 0..6 and sends command
// 0; configuration changed sends command 1 and resets the statistics; restart sends command 2.
// Channel 250 is refused; requests outside ACTIVATED do nothing.
TEST_F(StreamAnalyzer, Requests) {
  start(16);
  request(SA_REQ_CHANNEL, {3});
  EXPECT_TRUE(here.take(IPC_STREAM_AN_R).empty()) << "no request before ACTIVATED";
  FakeProgram p;
  run(p);
  Bytes list(SA_MONITOR_FILE_SIZE, 0);
  for (size_t i = 0; i < SA_NOF_MONITOR; ++i) {
    uint8_t *e = &list[i * SA_MONITOR_ENTRY_SIZE];
    e[2] = static_cast<uint8_t>('a' + i);
    put_be32(e + 27, 0xE9FC0000 + static_cast<uint32_t>(i));
    put_be16(e + 35, static_cast<uint16_t>(6000 + i));
  }
  write_results(list);
  result(SA_RESULT_MONITOR);
  EXPECT_EQ(record_ids(), (std::vector<uint8_t>{11, 11}));

  request(SA_REQ_CHANNEL, {3});
  auto cfg = here.take(IPC_STREAM_AN_R);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(get_be32(&cfg[0].bytes[17]), SA_CMD_CHANNEL);
  Bytes image = read("ana.res0");
  ASSERT_EQ(image.size(), 8816u);
  EXPECT_EQ(image[0], 3);
  for (size_t i = 0; i < SA_NOF_MONITOR; ++i) {
    const uint8_t *c = &image[66 + i * 35];
    EXPECT_EQ(Bytes(c, c + 4), (Bytes{static_cast<uint8_t>(i), 0, 0xFC, 0xE9})) << i;
    EXPECT_EQ(get_be16(c + 8), 6000 + i);
    EXPECT_EQ(c[10], 'a' + i);
  }

  write_results(results(100, 0));
  result(1);
  records();
  request(SA_REQ_CONFIG_CHANGED);
  cfg = here.take(IPC_STREAM_AN_R);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(get_be32(&cfg[0].bytes[17]), SA_CMD_SINGLE);
  EXPECT_EQ(stream_analyzer_area(ctx).tResults.qwCount, 0u);
  EXPECT_EQ(stream_analyzer_area(ctx).boRestartPending, 1);
  // While the restart is pending a result of the old run (byte 2 = 0) is dropped.
  result(1);
  EXPECT_TRUE(records().empty());

  request(SA_REQ_RESTART);
  cfg = here.take(IPC_STREAM_AN_R);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(get_be32(&cfg[0].bytes[17]), SA_CMD_MONITOR);

  image = read("ana.res0");
  request(SA_REQ_CHANNEL, {250});
  EXPECT_TRUE(here.take(IPC_STREAM_AN_R).empty());
  EXPECT_EQ(read("ana.res0"), image);
}

// Type 18: the file is written with the QoS settings over the profile; the QoS limits set 0x0100 and
// 0x0800. Record 102 carries the measured TOS.
TEST_F(StreamAnalyzer, Type18QosLimitsAndComparison) {
  uint8_t *q = ip() + SA_IP_QOS_AT;
  q[0] = 7, q[1] = 8, q[2] = 9;
  put_be32(q + 3, 50);     // loss ratio limit
  put_be16(q + 7, 5);      // u16 limit
  start(18);
  const Bytes image = read("ana.res0");
  ASSERT_EQ(image.size(), 8816u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{7, 9, 8}));
  EXPECT_EQ(get_be16(&image[27]), 5);
  EXPECT_EQ(get_be32(&image[35]), 50u);
  EXPECT_EQ(image[3], 0);
  EXPECT_TRUE(trace_registrations().empty()) << "no trace for the QoS kinds";
  FakeProgram p;
  run(p);
  write_results(results(99, 1, 6));
  result(1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(get_le16(&recs[0][15]), SA_FLAG_LIMIT_9 | SA_FLAG_LIMIT_12);

  Bytes qos = {0, 0, 0, 1, 3, 0, 0, 0xB8};  // count 1 at byte 20, priority 3, TOS at 24
  event(EVENT_CE_TEST_IPTV_QOS, qos);
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), 21u);
  EXPECT_EQ(recs[0][0], SA_RECORD_QOS);
  EXPECT_EQ(recs[0][1 + 12], 0xB8);
  EXPECT_EQ(recs[0][1 + 19], 0xB8);
  event(EVENT_CE_TEST_IPTV_QOS, {0, 0, 9});  // too short for its count
  EXPECT_TRUE(records().empty());
}

// Bad input while running: an unknown result mode, a short results file, a channel outside the
// table: logged, no records, the test goes on.
TEST_F(StreamAnalyzer, BadInputSendsNothing) {
  start(16);
  FakeProgram p;
  run(p);
  write_results(results(10, 0));
  result(7);
  EXPECT_TRUE(records().empty());
  Bytes shorter = results(10, 0);
  shorter.pop_back();
  write_results(shorter);
  result(1);
  EXPECT_TRUE(records().empty());
  event(EVENT_CE_TEST_IPTV_RESULT, {0});
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(state(), STREAM_ANALYZER_STATE_ACTIVATED);
}

// Guards: a silent analyzer (no ready event) ends with 20; one that ignores SIGTERM is killed (22);
// a stop before the start report still ends the test under the guard; a fatal event ends at once (144).
TEST_F(StreamAnalyzer, Guards) {
  {
    SCOPED_TRACE("silent");
    start(16);
    FakeProgram p;
    started(p.pid());
    timer_ids();
    expire();
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_KILL);
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
    terminated(s);
    EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bError, SA_ERROR_START_TIMEOUT);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    take_trace([](const Sent &) { return true; });
  }
  {
    SCOPED_TRACE("ignores SIGTERM");
    start(16);
    FakeProgram p(true);
    run(p);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(p.ended(300), -1);
    expire();
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL);
    terminated(s);
    EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bError, SA_ERROR_KILL_TIMEOUT);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    take_trace([](const Sent &) { return true; });
  }
  {
    SCOPED_TRACE("stop before the start report");
    start(16);
    timer_ids();
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_KILL);
    EXPECT_EQ(timer_ids(), V{SA_TIMER_KILL});
    expire();
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    EXPECT_FALSE(end_record().empty());
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    take_trace([](const Sent &) { return true; });
  }
  {
    SCOPED_TRACE("fatal");
    start(16);
    FakeProgram p;
    run(p);
    event(EVENT_CE_TEST_IPTV_FATAL);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bError, SA_ERROR_FATAL);
    const int s = p.ended(5000);
    EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
  }
}

// The expiry of a timer that no longer runs (stopped, or replaced by the kill guard) is no message
// of STARTING, ACTIVATED or KILL: each logs it as a message type it does not handle
// ("unknown msg type <273>") and nothing else happens (no state change, nothing sent, the current
// timer still the one that counts).
TEST_F(StreamAnalyzer, StaleExpiriesLoggedAsUnknownMessageTypes) {
  start(16);
  timer_ids();
  const Sent start_guard = last_timer_;
  FakeProgram p;
  const struct {
    uint32_t state;
    const char *handler;
    std::function<void()> reach;  // from the state before
  } cases[] = {
      // Ready before the start report: the start guard stops, the machine waits for the pid.
      {STREAM_ANALYZER_STATE_STARTING, "stream_analyzer_state_starting",
       [this] { event(EVENT_CE_TEST_IPTV_TEST_PROC_STARTED); }},
      {STREAM_ANALYZER_STATE_ACTIVATED, "stream_analyzer_state_activated", [&] { started(p.pid()); }},
      // The stop: SIGTERM under the kill guard.
      {STREAM_ANALYZER_STATE_KILL, "stream_analyzer_state_kill", [this] { here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.handler);
    c.reach();
    ASSERT_EQ(state(), c.state);
    here.take(IPC_STREAM_AN_R);
    timer_ids();
    const TIMER_HANDLE_TYPE current = ptTest->a1tInst[IX].tTimer;
    const TcHere::Effect e = here.handle_with_effect(expiry_of(start_guard));
    EXPECT_EQ(state(), c.state);
    atmtest::expect_only_logged(e, c.handler, "unknown msg type <273>");
    EXPECT_EQ(memcmp(&ptTest->a1tInst[IX].tTimer, &current, sizeof current), 0);
  }
  terminated(p.ended(5000));
  EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
  EXPECT_EQ(ended(), (Bytes{1, 0, 1}));
}

// The analyzer's own error (event 78, code 77) stands in the end record when the user then stops
// the test, whether it came before the stop or while the analyzer was going.
TEST_F(StreamAnalyzer, ReportedErrorStandsAfterAStop) {
  const Bytes code77 = {0, 0, 0, 77};
  for (bool before_stop : {true, false}) {
    SCOPED_TRACE(before_stop ? "reported before the stop" : "reported after the stop");
    start(16);
    FakeProgram p;
    run(p);
    if (before_stop) event(EVENT_CE_TEST_IPTV_ERROR, code77);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_KILL);
    if (!before_stop) event(EVENT_CE_TEST_IPTV_ERROR, code77);
    terminated(p.ended(5000));
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    EXPECT_EQ(ended(), (Bytes{0, 77, 1})) << "result, error, normal exit";
  }
}

// Monitor mode (23, 24) with protocol byte 1 still runs the analyzer: it reaches ACTIVATED with
// command 2, and a configuration change rewrites the file and asks the player side to stop (event
// 83) instead of sending a configuration message; the restart is then pending.
TEST_F(StreamAnalyzer, MonitorModeWithPlayerProtocolTakesAConfigurationChange) {
  ptTest->tConf.a1tIptvProfile[1][SA_PROFILE_PROTOCOL_AT] = 1;
  for (uint8_t type : {uint8_t{23}, uint8_t{24}}) {
    SCOPED_TRACE(type);
    g_started.clear();
    start(type);
    ASSERT_EQ(g_started.size(), 1u);
    EXPECT_EQ(g_started[0], here.root() + "/usr/sbin/stream_analyzer --bTestNo=0");
    FakeProgram p;
    const Sent cfg = run(p);
    ASSERT_EQ(cfg.bytes.size(), 149u);
    EXPECT_EQ(get_be32(&cfg.bytes[17]), SA_CMD_MONITOR);
    ASSERT_EQ(unlink(file("ana.res0").c_str()), 0);
    request(SA_REQ_CONFIG_CHANGED);
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_ACTIVATED);
    EXPECT_TRUE(here.take(IPC_STREAM_AN_R).empty()) << "no configuration message";
    const auto tv = here.take(IPC_EXT_IP_TV);
    ASSERT_EQ(tv.size(), 1u);
    EXPECT_EQ(get_be16(&tv[0].bytes[15]), EVENT_CE_TEST_IPTV_PLAYER_STOP);
    EXPECT_EQ(read("ana.res0").size(), 8816u) << "the file written again";
    EXPECT_EQ(stream_analyzer_area(ctx).boRestartPending, 1);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    terminated(p.ended(5000));
    EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
    EXPECT_EQ(ended(), (Bytes{1, 0, 1}));
  }
}

// The player side's start through the starter: a failed fork of its control process (in test_ctrl)
// and of the player (in the control process), each met by its own process, log their function's
// line and send the menu MSG_MC_SYSTEM_ERROR with origins 42 and 43 and the test's source file.
TEST_F(StreamAnalyzer, PlayerSideFailedForksReachTheMenu) {
  ptTest->tConf.a1tIptvProfile[1][SA_PROFILE_PROTOCOL_AT] = 1;
  program_set_starter(testctrltest::capture_start);
  start(16);
  program_set_starter(record_start);
  atmtest::expect_start_failures(here, "source/test_stream_analyzer",
                                 {{CTRL_FAIL_FORK_CTRL,
                                   " test_start_vlc_ctrl_process:" LOG_COL(45) "Error on fork" LOG_RESET
                                   START_FAILURE_ERRNO_TEXT,
                                   42},
                                  {CTRL_FAIL_FORK_PROGRAM,
                                   " test_vlc_ctrl_process:" LOG_COL(45) "Error on fork" LOG_RESET
                                   START_FAILURE_ERRNO_TEXT,
                                   43}});
}

// Protocol 1: the player side instead of the analyzer; its control process reports the player's
// pid and end, and the test ends with 0 (nothing to restart, no analyzer).
TEST_F(StreamAnalyzer, PlayerSideOnly) {
  ptTest->tConf.a1tIptvProfile[1][SA_PROFILE_PROTOCOL_AT] = 1;
  start(16);
  EXPECT_EQ(g_started, (std::vector<std::string>{"vlc_ctrl"}));
  EXPECT_EQ(timer_ids(), V{SA_TIMER_PLAYER});
  event(EVENT_CE_TEST_IPTV_PLAYER_READY);
  auto tv = here.take(IPC_EXT_IP_TV);
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(get_be16(&tv[0].bytes[15]), EVENT_CE_TEST_IPTV_PLAYER_START);
  EXPECT_EQ(tv[0].bytes.size(), 15u + 520u);
  FakeProgram player;
  const int s = (kill(player.pid(), SIGKILL), player.ended(5000));
  event(EVENT_CE_TEST_IPTV_VLC_PID, {static_cast<uint8_t>(player.pid() >> 8), static_cast<uint8_t>(player.pid())});
  Bytes d = {0, 0, 0};
  put32(d, static_cast<uint32_t>(s));
  event(EVENT_CE_TEST_IPTV_VLC_ENDED, d);
  EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
  EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bError, 0);
  EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bResult, 1);
}

}  // namespace

namespace {

// The line fields of the configuration message: the PPP flag from the line's interface name, the
// IGMP line's VLAN item (left out while the access mode word is 0 and the access profile says so),
// and in bridge mode the second line's name and, for a channel change, the monitor entry's PPP flag
// and VLAN ids (none for a channel without an entry).
TEST_F(StreamAnalyzer, ConfigurationMessageLineFields) {
  ALL_CONF_TYPE &c = ptTest->tConf;
  c.a1tIpProfile[0].atLines[IP_LINE_IGMP].atVl[0] = {5, 1};
  c.a1tVirtualProfile[5].tVlan.bTagCount = 1;
  c.a1tVirtualProfile[5].tVlan.atTag[0].wVlanId.set(100);
  c.a1tVirtualProfile[5].tVlan.atTag[0].bPriority = 3;
  start(16);
  FakeProgram p;
  run(p);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[IX];
  ctx.ptInst = &inst;
  uint8_t *entry = stream_analyzer_area(ctx).tResults.a1abMonitor[2];
  entry[37] = 2;
  put_be16(entry + 38, 200);
  put_be16(entry + 40, 300);
  entry[42] = 1;
  memcpy(inst.tServiceInfoB.acBaseIfName, "eth9", 4);

  struct Case {
    const char *name;
    uint8_t mode;           // access profile mode: 1 bridge, 2 router
    const char *if_name;    // the line's first interface name
    uint8_t leave_out;      // access profile byte 25
    uint32_t line_info;
    uint32_t command;
    uint8_t channel;
    uint8_t ppp, bridge;
    Bytes vlan;
    const char *second;
  } cases[] = {
      {"tagged IGMP line", 2, "eth2", 0, 0, 1, 0, 0, 0, {1, 0, 100, 3, 0, 0, 0, 0, 0}, ""},
      {"PPP line", 2, "ppp0", 0, 0, 1, 0, 1, 0, {1, 0, 100, 3, 0, 0, 0, 0, 0}, ""},
      {"VLAN left out", 2, "eth2", 1, 0, 1, 0, 0, 0, Bytes(9, 0), ""},
      {"VLAN kept with an access mode", 2, "eth2", 1, 21, 1, 0, 0, 0, {1, 0, 100, 3, 0, 0, 0, 0, 0}, ""},
      {"bridge, restart", 1, "eth2", 0, 0, 2, 2, 0, 1, Bytes(9, 0), "eth9"},
      {"bridge, channel 2", 1, "eth2", 0, 0, 0, 2, 1, 1, {2, 0, 0xC8, 0, 0, 0x01, 0x2C, 0, 0}, "eth9"},
      {"bridge, channel 8 has no entry", 1, "eth2", 0, 0, 0, 8, 0, 1, Bytes(9, 0), "eth9"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    c.a1tAccessProfile[3].tSettings.bMode = k.mode;
    reinterpret_cast<uint8_t *>(&c.a1tAccessProfile[3])[SA_ACCESS_NO_VLAN_AT] = k.leave_out;
    update_access_mode_flags(&c);
    update_configured_vl_flags(&c);
    ptTest->dwLineInfo = k.line_info;
    memset(inst.tServiceInfoA.acIfName, 0, sizeof inst.tServiceInfoA.acIfName);
    memcpy(inst.tServiceInfoA.acIfName, k.if_name, strlen(k.if_name));
    stream_analyzer_area(ctx).abImage[0] = k.channel;
    test_stream_analyzer_send_config(ctx, k.command);
    const auto sent = here.take(IPC_STREAM_AN_R);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &m = sent[0].bytes;
    ASSERT_EQ(m.size(), 149u);
    EXPECT_EQ(get_be32(&m[17]), k.command);
    EXPECT_EQ(m[129], k.ppp);
    EXPECT_EQ(m[130], k.bridge);
    EXPECT_EQ(Bytes(m.begin() + 132, m.begin() + 141), k.vlan);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m[45])), k.second);
  }
  c.a1tAccessProfile[3].tSettings.bMode = 0;
  c.a1tIpProfile[0].atLines[IP_LINE_IGMP].atVl[0] = {0, 0};
  update_access_mode_flags(&c);
  update_configured_vl_flags(&c);
}

}  // namespace

namespace {

// A configuration file that cannot be written ends the test at once with 58, before any program
// starts; a symbolic link planted in its place is not followed.
TEST_F(StreamAnalyzer, ConfigurationFileNotWritten) {
  ASSERT_EQ(mkdir(here.path("home/str_ana").c_str(), 0700), 0);
  const std::string target = here.path("victim");
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), file("ana.res0").c_str()), 0);
  start(16);
  EXPECT_EQ(state(), STREAM_ANALYZER_STATE_IDLE);
  EXPECT_TRUE(g_started.empty());
  EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bError, SA_ERROR_CONF_FILE);
  EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bResult, 0);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
