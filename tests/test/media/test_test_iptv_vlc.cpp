// The IPTV player test (type 22) in test_ctrl run by the test process, which also owns the queue
// ext_ip_tv: the player's start and stop requests are read back there. The test plays the player's
// reports; the player process is a child of the test process that the test reports started and
// ended as the control process would, and the machine signals it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/program_record.h"
#include "media/atm_machine.h"
#include "test/media/source/test_iptv_vlc.h"

namespace {

using atmtest::FakeProgram;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Timers = std::vector<std::pair<uint16_t, uint32_t>>;

std::vector<Strings> g_started;

pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  Strings argv;
  for (const char *const *a = c->ppcArgv; a != nullptr && *a != nullptr; ++a) argv.emplace_back(*a);
  g_started.push_back(argv);
  return getpid();
}

constexpr uint8_t IX = 0;

// A statistics report: message bytes 0..211, big-endian.
struct Report {
  uint32_t bytes = 0, time = 0, progress = 0;
  uint16_t x = 0xFFFF, y = 0xFFFF, z = 0;
  uint8_t no_video = 0;
  std::string text = "---";
  Bytes data() const {
    Bytes m(VLC_ST_END, 0);
    for (std::size_t i = 0; i < 35; ++i) put_be32(&m[17 + 4 * i], static_cast<uint32_t>(0x01000000 + i));
    put_be32(&m[VLC_ST_PROGRESS_AT], progress);
    put_be32(&m[VLC_ST_BYTES_AT], bytes);
    put_be32(&m[VLC_ST_157], 157);
    m[VLC_ST_161] = 161;
    put_be32(&m[VLC_ST_162], 162);
    put_be32(&m[VLC_ST_TIME_AT], time);
    put_be16(&m[VLC_ST_X_AT], x);
    put_be16(&m[VLC_ST_Z_AT], z);
    put_be32(&m[VLC_ST_174], 174);
    put_be16(&m[VLC_ST_Y_AT], y);
    put_be32(&m[VLC_ST_180], 180);
    m[VLC_ST_NO_VIDEO_AT] = no_video;
    std::copy(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 19), m.begin() + VLC_ST_TEXT_AT);
    return Bytes(m.begin() + 17, m.end());
  }
};

class IptvVlc : public ::testing::Test {
 protected:
  IptvVlc() : here({IPC_EXT_IP_TV}) {
    g_started.clear();
    program_set_starter(record_start);
    here.select_access(3);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[IPTV_VLC_IP_VOD_PROFILE_AT] = 2;
    uint8_t *p = vod();
    p[VOD_PROTOCOL_AT] = 1;
    strcpy(reinterpret_cast<char *>(p + VOD_SERVER_AT), "192.0.2.2");
    put_be16(p + VOD_PORT_AT, 8000);
    strcpy(reinterpret_cast<char *>(p + VOD_PATH_AT), "vod.ts");
    put_be16(p + VOD_CACHING_AT, 300);
    put_be16(p + VOD_LIMIT_A_AT, 100);
    put_be16(p + VOD_LIMIT_B_AT, 3000);
  }
  ~IptvVlc() override { program_set_starter(nullptr); }

  uint8_t *vod() { return ptTest->tConf.a1tVodProfile[2]; }
  void start() {
    here.start(IX, 22, 0, TEST_NO_SERVICE);
    here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, Bytes(1985, 0), 0);
    ip_addr_str_to_numb(&ptTest->a1tInst[IX].tServiceInfoA.tIpAddr, "192.0.2.1");
    here.hal(IX, TEST_EV_ACTIVATED);
  }
  void event(uint16_t ev, const Bytes &data = {}) { here.ce(IX, ev, data); }
  void started(pid_t pid) { here.program_started(IX, pid); }
  void terminated(int status) { here.program_ended(IX, status); }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  // The events the player was sent (ext_ip_tv), each checked for its 3-byte body and addressing.
  std::vector<int> to_player() {
    std::vector<int> out;
    for (const Sent &s : here.take(IPC_EXT_IP_TV)) {
      EXPECT_TRUE(s.is(MSG_CE_TEST_COMMON));
      EXPECT_EQ(s.bytes.size(), 18u);
      EXPECT_EQ((std::vector<int>{s.at(4), s.at(5), s.at(7), s.at(17)}), (std::vector<int>{3, IX, IX, 0}));
      out.push_back(get_be16(&s.bytes[15]));
    }
    return out;
  }
  Timers timers() { return timer_.take(here); }
  void expire() {
    timers();
    LX_MSG_TYPE *m = timer_.expiry();
    ASSERT_NE(m, nullptr);
    here.handle(m);
  }
  // What trace_ctrl got: records of the instance, trace registrations, system errors.
  void collect() {
    for (Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(5) == IX) records_.push_back(s.body());
      if (s.is(MSG_CC_TRACE_CTRL)) trace_.push_back(s.event());
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back({s.at(15), s.at(16)});
    }
  }
  std::vector<Bytes> records() {
    collect();
    return std::exchange(records_, {});
  }
  std::vector<uint8_t> ids() {
    std::vector<uint8_t> out;
    for (const Bytes &r : records()) out.push_back(r[0]);
    return out;
  }
  // Services down after the end: the end record {result, error}.
  std::pair<int, int> end() {
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    for (const Bytes &r : records()) {
      if (r[0] == TEST_RECORD_END && r.size() >= 3) return {r[1], r[2]};
    }
    return {-1, -1};
  }

  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  testctrltest::TimerWatch timer_;
  std::vector<Bytes> records_;
  std::vector<int> trace_;
  std::vector<std::pair<int, int>> errors_;
};

// The player's command line; ready -> start; the information reports as records 14 and 15; each
// statistics report as 16, 19, 18 with its status and the bitrate of its own interval; end of play:
// the summary 21 and, when the player has gone, record 0 with code 31.
TEST_F(IptvVlc, PlaysToTheEnd) {
  start();
  EXPECT_EQ(state(), IPTV_VLC_STATE_RUNNING);
  ASSERT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_started[0], (Strings{"vlc", "", "--http-caching", "300", "--rc-fake-tty", "--iface-addr", "192.0.2.1", "",
                                   "--testno", "0", "http://192.0.2.2:8000/vod.ts"}));
  EXPECT_EQ(timers(), (Timers{{IPTV_VLC_TIMER_START, 30}}));
  collect();
  EXPECT_EQ(trace_, (std::vector<int>{0}));
  FakeProgram p;
  started(p.pid());
  event(IPTV_VLC_EV_READY);
  EXPECT_EQ(to_player(), (std::vector<int>{IPTV_VLC_EV_START}));

  Bytes info(198, 0);
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i);
  event(IPTV_VLC_EV_INFO_1, info);
  event(IPTV_VLC_EV_INFO_2, Bytes(info.begin(), info.begin() + 128));
  event(IPTV_VLC_EV_INFO_1, Bytes(10, 0));  // too short: dropped
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_EQ(recs[0].size(), 199u);
  EXPECT_EQ(recs[0][0], 14);
  EXPECT_EQ(Bytes(recs[0].begin() + 1, recs[0].begin() + 52), Bytes(info.begin(), info.begin() + 51));
  EXPECT_EQ(Bytes(recs[0].begin() + 52, recs[0].begin() + 56), (Bytes{54, 53, 52, 51})) << "u32 at 67 converted";
  ASSERT_EQ(recs[1].size(), 129u);
  EXPECT_EQ(recs[1][0], 15);
  EXPECT_EQ(Bytes(recs[1].begin() + 31, recs[1].begin() + 33), (Bytes{31, 30})) << "u16 at 46 converted";
  EXPECT_EQ(Bytes(recs[1].begin() + 127, recs[1].begin() + 129), (Bytes{127, 126})) << "u16 at 142 converted";

  struct Step {
    Report r;
    int status;
    uint16_t bitrate;
  };
  const Step steps[] = {
      {{1000, 1000, 1, 40, 7, 1500}, 1, 0},        // the first report has no interval
      {{3000, 2000, 2, 60, 9, 2500}, 1, 2000},     // 2,000 bytes in 1,000 ms
      {{9000, 3000, 3, 20, 3, 4000}, 2, 6000},     // above limit B
      {{9000, 4000, 3, 10, 3, 800}, 0, 0},         // no progress: Z in neither sum
      {{9500, 5000, 4, 10, 3, 700, 0, "stalled-stream-text"}, 2, 500},  // 19 characters, no NUL
  };
  uint16_t min_x = 0xFFFE;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.r.time);
    min_x = std::min(min_x, s.r.x);
    event(IPTV_VLC_EV_STATISTICS, s.r.data());
    recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ((std::vector<int>{recs[0][0], recs[1][0], recs[2][0]}), (std::vector<int>{16, 19, 18}));
    ASSERT_EQ(recs[0].size(), 21u);
    EXPECT_EQ(get_le32(&recs[0][1]), 174u);
    EXPECT_EQ(get_le16(&recs[0][5]), s.r.y);
    ASSERT_EQ(recs[1].size(), 59u);
    EXPECT_EQ(recs[1][1], s.status);
    EXPECT_EQ(get_le16(&recs[1][2]), s.r.x);
    EXPECT_EQ(get_le16(&recs[1][6]), s.bitrate);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&recs[1][10]), 19).c_str(), s.r.text);
    EXPECT_EQ(recs[1][29], 0);
    EXPECT_EQ(get_le32(&recs[1][31 + 24]), s.r.bytes);
    ASSERT_EQ(recs[2].size(), 126u);
    EXPECT_EQ(get_le32(&recs[2][1]), 0x01000000u);
    EXPECT_EQ(get_le16(&recs[2][122]), min_x) << "minimum of X";
  }
  const IPTV_VLC_AREA_TYPE &a = iptv_vlc_area(ctx);
  EXPECT_EQ(a.wMaxX, 60);
  EXPECT_EQ(a.wMaxY, 9);
  EXPECT_EQ(a.dwSumZ1, 4000u);
  EXPECT_EQ(a.dwSumZ2, 4700u);

  event(IPTV_VLC_EV_END_OF_PLAY);
  EXPECT_EQ(state(), IPTV_VLC_STATE_END_AWAITING);
  EXPECT_EQ(timers(), (Timers{{IPTV_VLC_TIMER_END, 3}}));
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), 66u);
  EXPECT_EQ(recs[0][0], 21);
  EXPECT_EQ(get_le16(&recs[0][1]), (40 + 60 + 20 + 10 + 10) / 5);
  EXPECT_EQ(get_le16(&recs[0][3]), 60);
  EXPECT_EQ(get_le16(&recs[0][5]), 9500 * 1000 / 5000);
  EXPECT_EQ(get_le16(&recs[0][7]), 6000);
  EXPECT_EQ(get_le32(&recs[0][9]), 4u);
  EXPECT_EQ(get_le32(&recs[0][13]), 4u);
  EXPECT_EQ(get_le32(&recs[0][38 + 24]), 9500u);

  kill(p.pid(), SIGQUIT);
  terminated(p.ended(5000));
  EXPECT_EQ(state(), IPTV_VLC_STATE_IDLE);
  collect();
  EXPECT_EQ(trace_, (std::vector<int>{0, 1}));
  EXPECT_EQ(end(), (std::pair<int, int>{0, IPTV_VLC_ERROR_PLAYER}));
}

// The no-video flag: no record 18, and 0xFFFE for the bitrates of 19 and 21; with no X counted the
// summary's average of X is 0xFFFE too.
TEST_F(IptvVlc, NoVideo) {
  start();
  FakeProgram p;
  started(p.pid());
  event(IPTV_VLC_EV_READY);
  Report r{5000, 1000, 1};
  r.no_video = 1;
  event(IPTV_VLC_EV_STATISTICS, r.data());
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(get_le16(&recs[1][6]), 0xFFFE);
  EXPECT_EQ(get_le16(&recs[1][8]), 0xFFFE);
  event(IPTV_VLC_EV_END_OF_PLAY);
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(get_le16(&recs[0][1]), 0xFFFE);
  EXPECT_EQ(get_le16(&recs[0][5]), 0xFFFE);
  EXPECT_EQ(get_le16(&recs[0][7]), 0xFFFE);
}

// A stop before the first report sends no stop to the player; 3 s later SIGKILL under the 10-s
// guard; record 0 {1, 0} when the player has gone. A stop while playing sends event 83.
TEST_F(IptvVlc, StopBeforeAndWhilePlaying) {
  start();
  FakeProgram p;
  started(p.pid());
  event(IPTV_VLC_EV_READY);
  to_player();
  timers();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), IPTV_VLC_STATE_END_AWAITING);
  EXPECT_TRUE(to_player().empty());
  EXPECT_EQ(timers(), (Timers{{IPTV_VLC_TIMER_END, 3}}));
  expire();
  EXPECT_EQ(state(), IPTV_VLC_STATE_KILL);
  EXPECT_EQ(timers(), (Timers{{IPTV_VLC_TIMER_KILL, 10}}));
  const int s = p.ended(5000);
  ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL);
  terminated(s);
  EXPECT_EQ(state(), IPTV_VLC_STATE_IDLE);
  EXPECT_EQ(end(), (std::pair<int, int>{1, 0}));
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
  records();
  here.take(IPC_SV_CTRL);
  here.take(IPC_HAL_CTRL);

  start();
  FakeProgram q;
  started(q.pid());
  event(IPTV_VLC_EV_READY);
  event(IPTV_VLC_EV_STATISTICS, Report{100, 100, 1}.data());
  to_player();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(to_player(), (std::vector<int>{IPTV_VLC_EV_STOP}));
  // A report still on its way: the stop again, the report evaluated.
  event(IPTV_VLC_EV_STATISTICS, Report{200, 200, 2}.data());
  EXPECT_EQ(to_player(), (std::vector<int>{IPTV_VLC_EV_STOP}));
  kill(q.pid(), SIGQUIT);
  terminated(q.ended(5000));
  EXPECT_EQ(end(), (std::pair<int, int>{1, 0}));
}

// While it waits for the player's end (END_AWAITING, then KILL) the test drops a further stop, which
// is logged as an unhandled message (144).
TEST_F(IptvVlc, DroppedCcMessagesLoggedWhileEnding) {
  auto count = [this](const std::string &text) {
    const std::string log = here.log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  start();
  FakeProgram p;
  started(p.pid());
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  for (uint32_t in_state : {IPTV_VLC_STATE_END_AWAITING, IPTV_VLC_STATE_KILL}) {
    SCOPED_TRACE(in_state);
    if (in_state == IPTV_VLC_STATE_KILL) expire();
    ASSERT_EQ(state(), in_state);
    const std::size_t cc = count("unhandled message: 144");
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(state(), in_state);
    EXPECT_EQ(count("unhandled message: 144"), cc + 1);
  }
  terminated(p.ended(5000));
  EXPECT_EQ(state(), IPTV_VLC_STATE_IDLE);
}

// The expiry of a timer that no longer runs (the one before the instance's current timer, or none
// runs) is no message of RUNNING, END_AWAITING or KILL: each logs it as an unhandled message (273)
// and nothing else happens (no state change, nothing sent, the current timer still the one that
// counts).
TEST_F(IptvVlc, StaleExpiriesLoggedAsUnhandledMessages) {
  start();
  FakeProgram p;
  started(p.pid());
  timers();
  testctrltest::TimerWatch earlier = timer_;  // the start guard
  const struct {
    uint32_t state;
    const char *handler;
    std::function<void()> reach;  // from the state before
  } cases[] = {
      {IPTV_VLC_STATE_RUNNING, "iptv_vlc_state_running", [this] { event(IPTV_VLC_EV_READY); }},
      {IPTV_VLC_STATE_END_AWAITING, "iptv_vlc_state_end_awaiting", [this] { here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP); }},
      {IPTV_VLC_STATE_KILL, "iptv_vlc_state_kill", [this] { expire(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.handler);
    c.reach();
    ASSERT_EQ(state(), c.state);
    LX_MSG_TYPE *stale = earlier.expiry();
    timers();
    earlier = timer_;
    const TIMER_HANDLE_TYPE current = ptTest->a1tInst[IX].tTimer;
    const testctrltest::TcHere::Effect e = here.handle_with_effect(stale);
    EXPECT_EQ(state(), c.state);
    atmtest::expect_only_logged(e, c.handler, ":   unhandled message: 273");
    EXPECT_EQ(memcmp(&ptTest->a1tInst[IX].tTimer, &current, sizeof current), 0);
  }
  terminated(p.ended(5000));
  EXPECT_EQ(state(), IPTV_VLC_STATE_IDLE);
}

// The player's start through the starter: a failed fork of the control process, of the player, and
// the player's failed exec, each met by its own process, log their function's line and send the
// menu MSG_MC_SYSTEM_ERROR with origins 42, 43, 44 and restart 0.
TEST_F(IptvVlc, FailedForkAndExecReachTheMenu) {
  program_set_starter(testctrltest::capture_start);
  start();
  program_set_starter(record_start);
  atmtest::expect_start_failures(here, "source/test_iptv_vlc",
                                 {{CTRL_FAIL_FORK_CTRL,
                                   "TEST start_iptv_vlc_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT, 42},
                                  {CTRL_FAIL_FORK_PROGRAM,
                                   "TEST iptv_vlc_ctrl_process(): Error on fork" START_FAILURE_ERRNO_TEXT, 43},
                                  {CTRL_FAIL_EXEC,
                                   "TEST start_iptv_vlc_process(): Error on execlp" START_FAILURE_ERRNO_TEXT, 44}});
}

// A player that never reports ready: SIGQUIT after 30 s, code 31. A player whose pid never came:
// after the end and kill guards code 32 and a system error with origin 41 and restart 1. VOD
// protocol 7: no player, code 31, and the trace it registered is unregistered.
TEST_F(IptvVlc, GuardsAndBadProfile) {
  {
    SCOPED_TRACE("silent player");
    start();
    FakeProgram p;
    started(p.pid());
    expire();
    EXPECT_EQ(state(), IPTV_VLC_STATE_END_AWAITING);
    const int s = p.ended(5000);
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGQUIT);
    terminated(s);
    EXPECT_EQ(end(), (std::pair<int, int>{0, IPTV_VLC_ERROR_PLAYER}));
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    records();
  }
  {
    SCOPED_TRACE("player that does not go");
    start();
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    expire();
    EXPECT_EQ(state(), IPTV_VLC_STATE_KILL);
    expire();
    EXPECT_EQ(state(), IPTV_VLC_STATE_IDLE);
    collect();
    EXPECT_EQ(errors_, (std::vector<std::pair<int, int>>{{41, 1}}));
    EXPECT_EQ(end(), (std::pair<int, int>{0, IPTV_VLC_ERROR_KILL}));
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    records();
  }
  {
    SCOPED_TRACE("protocol 7");
    g_started.clear();
    collect();
    trace_.clear();
    vod()[VOD_PROTOCOL_AT] = 7;
    start();
    EXPECT_TRUE(g_started.empty());
    EXPECT_NE(here.log().find("VOD protocol<7> unknown"), std::string::npos);
    EXPECT_EQ(end(), (std::pair<int, int>{0, IPTV_VLC_ERROR_PLAYER}));
    EXPECT_EQ(trace_, (std::vector<int>{0, 1})) << "the trace registered and given back";
  }
}

}  // namespace
