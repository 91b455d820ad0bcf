// The traffic-generator forerun module in test_ctrl, fed by the test process (TcHere), which owns
// the queues of the timer service and of the Ethernet traffic process (the job's IpcId) and reads
// back the module's reports from test_ctrl's own queue. No test type selects the module: the test
// registers it on an instance and hands it the messages, as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "test/core/tc_here.h"
#include "test/ethernet/source/tg_forerun.h"

namespace {

using testctrltest::Sent;
using testctrltest::TcHere;
using testctrltest::wait_program;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TRAFFIC = IPC_ETH_INT_0;
constexpr uint8_t INDEX = 2;

TEST(TgForerunStreams, ValuesByTheLargestFrameSizeAndTheMonitorRecord) {
  struct Case {
    std::vector<uint16_t> sizes;
    uint8_t count;
    uint32_t a, b;
  } cases[] = {{{64, 1596}, 2, 100, 50}, {{1597, 64}, 2, 1000, 10}, {{}, 0, 100, 50},
               {{64, 9000}, 1, 100, 50} /* only the first n count */, {{9000}, 200, 1000, 10}};
  for (const Case &c : cases) {
    uint8_t s[TG_FORERUN_STREAM_SIZE] = {};
    s[13] = c.count;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) put_be16(s + 14 + 2 * i, c.sizes[i]);
    tg_forerun_stream_values(s);
    EXPECT_EQ(s[3], 2);
    EXPECT_EQ(get_be32(s + 4), c.a);
    EXPECT_EQ(get_be32(s + 8), c.b);
  }
  uint8_t s[TG_FORERUN_STREAM_SIZE];
  for (std::size_t i = 0; i < sizeof s; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t m[TG_FORERUN_MONITOR_STREAM_SIZE];
  tg_forerun_monitor_stream(s, 0xEE, m);
  EXPECT_EQ(m[0], 12);
  EXPECT_EQ(m[1], 30);
  EXPECT_EQ(m[7], 36);
  EXPECT_EQ(m[13], 0xEE);
  EXPECT_EQ(m[14], 42);
  EXPECT_EQ(m[23], 51);
  EXPECT_EQ(m[72], 100);
  EXPECT_EQ(m[73] | m[74] | m[75] | m[76], 0);
  EXPECT_STREQ(tg_forerun_config_error_name(9), "frame size max");
  EXPECT_STREQ(tg_forerun_config_error_name(10), "");
  EXPECT_EQ(tg_forerun_config_error_name(11), nullptr);
}

class TgForerun : public ::testing::Test {
 protected:
  explicit TgForerun(bool own_traffic_queue = true)
      : here(own_traffic_queue ? std::vector<uint8_t>{TRAFFIC} : std::vector<uint8_t>{}) {}
  void SetUp() override {
    memset(&job, 0, sizeof job);
    job.dwIpcId = TRAFFIC;
    job.bStreams = 2;
    job.a1abStream[0][13] = 1;
    put_be16(job.a1abStream[0] + 14, 1596);
    job.a1abStream[1][13] = 1;
    put_be16(job.a1abStream[1] + 14, 1597);
    job.a1abStream[1][12] = 0x77;
    ASSERT_TRUE(test_select(ctx, INDEX));
    ASSERT_TRUE(reg_tg_forerun_state_machine(ctx, &job));
  }
  void TearDown() override {
    test_select(ctx, INDEX);
    tg_forerun_free_state_machine();
  }

  // One message to the module, as its user hands it on.
  void feed(LX_MSG_TYPE *m) {
    m->tCtrl.bTestId = INDEX;
    test_select(ctx, INDEX);
    test_ctx_take(ctx, m);
    tg_forerun_exec_state(ctx);
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
    collect_timers();
  }
  void tg_x(uint8_t event, uint8_t start_byte = 0) { feed(TcHere::msg(MSG_CC_TEST_TG_X, {event, 0, start_byte})); }
  // A MSG_CE_ETH_TRAFFIC from the traffic process: the event, data from message byte 19 (body_size
  // bytes of body in all).
  void traffic(uint32_t event, const std::map<std::size_t, uint32_t> &words = {},
               uint16_t body_size = ETH_TRAFFIC_BODY) {
    Bytes body(body_size, 0);
    if (body_size >= 4) put_be32(&body[0], event);
    for (const auto &[at, v] : words) {
      if (at - 15 + 4 <= body.size()) put_be32(&body[at - 15], v);
    }
    feed(TcHere::msg(MSG_CE_ETH_TRAFFIC, body));
  }
  // A traffic indication with the streams' counters (u64), the time stamp and the final flag.
  void indication(const std::vector<uint64_t> &counters, uint64_t stamp_us, bool final = false) {
    std::map<std::size_t, uint32_t> w;
    for (std::size_t i = 0; i < counters.size(); ++i) {
      w[28 + 108 * i] = static_cast<uint32_t>(counters[i] >> 32);
      w[32 + 108 * i] = static_cast<uint32_t>(counters[i]);
    }
    w[1268] = static_cast<uint32_t>(stamp_us >> 32);
    w[1272] = static_cast<uint32_t>(stamp_us);
    if (final) w[19] = 0x01000000;
    traffic(ETH_TRAFFIC_EV_TRAFFIC_IND, w);
  }
  // A configuration indication with the streams' status codes.
  void config_ind(uint32_t event, std::size_t status_at, const std::vector<uint32_t> &codes) {
    std::map<std::size_t, uint32_t> w;
    for (std::size_t i = 0; i < codes.size(); ++i) w[status_at + 4 * i] = codes[i];
    traffic(event, w);
  }
  void expire(uint16_t id) {
    ASSERT_TRUE(handles_.count(id)) << "timer " << id << " never started";
    feed(TcHere::msg(MSG_EXPIRY, handles_[id]));
  }
  void collect_timers() {
    for (const Sent &t : here.take(IPC_TIMER)) {
      if (!t.is(MSG_TIMER_START)) continue;
      const uint16_t id = get_be16(&t.bytes[15]);
      handles_[id] = Bytes(t.bytes.begin() + 15, t.bytes.begin() + 28);
      started_.emplace_back(id, get_be32(&t.bytes[15 + 22]) / 1000);
    }
  }
  std::vector<std::pair<uint16_t, uint32_t>> started() {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    out.swap(started_);
    return out;
  }
  // What the traffic process received: (event, command word).
  std::vector<std::pair<uint32_t, uint32_t>> to_traffic(std::vector<Sent> *all = nullptr) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Sent &s : here.take(TRAFFIC)) {
      if (!s.is(MSG_CE_ETH_TRAFFIC)) continue;
      out.emplace_back(get_be32(&s.bytes[15]), get_be32(&s.bytes[19]));
      if (all != nullptr) all->push_back(s);
    }
    return out;
  }
  // The module's reports to test_ctrl (its own queue): the events.
  std::vector<int> reports() {
    std::vector<int> out;
    while (LX_MSG_TYPE *m = here.own_next(0)) {
      if (msg_type(m) == MSG_CC_TEST_TG_X) {
        EXPECT_EQ(m->tCtrl.bTestId, INDEX);
        EXPECT_EQ(m->tCtrl.bSvcId, 6);
        out.push_back(m->abBody[0]);
      }
      release_msg(&m);
    }
    return out;
  }
  // Start, monitor configured and started, generator configured and started (snapshot 10, 20 at 1 s).
  void to_active() {
    tg_x(TG_X_EV_START, 0x5A);
    config_ind(ETH_TRAFFIC_EV_TM_IND, ETH_TRAFFIC_TM_STATUS_AT, {0, 0});
    indication({0, 0}, 500000);
    config_ind(ETH_TRAFFIC_EV_TG_IND, ETH_TRAFFIC_TG_STATUS_AT, {0, 0});
    indication({10, 20}, 1000000);
    ASSERT_EQ(reports(), (std::vector<int>{TG_X_EV_ACTIVE}));
    to_traffic();
    started();
  }
  // The generator's stop report, the trailing check (103), the final wait (104), the monitor stop,
  // its report and one more traffic indication: the end (report 3).
  void trailing_to_end(const std::vector<uint64_t> &last) {
    traffic(ETH_TRAFFIC_EV_TG_IND, {{19, ETH_TRAFFIC_STOPPED}});
    indication(last, 2500000);
    expire(103);
    expire(104);
    EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TM, ETH_TRAFFIC_CMD_STOP}}));
    indication(last, 2600000);
    EXPECT_TRUE(reports().empty()) << "a traffic indication before the monitor's stop report is ignored";
    traffic(ETH_TRAFFIC_EV_TM_IND, {{19, ETH_TRAFFIC_STOPPED}});
    indication(last, 2700000);
    EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_DONE}));
    EXPECT_EQ(tg_forerun_state(), 0u);
  }

  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  TG_FORERUN_JOB_TYPE job;
  std::map<uint16_t, Bytes> handles_;
  std::vector<std::pair<uint16_t, uint32_t>> started_;
};

// All streams grow: the monitor's and the generator's blocks as sent, reports 2 and 3, status 1.
TEST_F(TgForerun, AllStreamsGrow) {
  tg_x(TG_X_EV_START, 0x5A);
  std::vector<Sent> sent;
  EXPECT_EQ(to_traffic(&sent), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TM, 0}}));
  ASSERT_EQ(sent.size(), 1u);
  const Sent &mon = sent[0];
  EXPECT_EQ(mon.bytes.size(), 15u + ETH_TRAFFIC_BODY);
  EXPECT_EQ(mon.at(4), 3);
  EXPECT_EQ(mon.at(5), INDEX);
  EXPECT_EQ(mon.at(7), INDEX);
  EXPECT_EQ(mon.at(14), TRAFFIC);
  EXPECT_EQ(mon.at(23), 2) << "the stream count";
  EXPECT_EQ(get_be32(&mon.bytes[24]), 0x5Au) << "the start byte";
  EXPECT_EQ(mon.at(28 + 77 + 0), 0x77) << "stream 1's monitor record";
  EXPECT_EQ(mon.at(28 + 13), 0x5A);
  EXPECT_EQ(started(), (std::vector<std::pair<uint16_t, uint32_t>>{{101, 10}}));

  config_ind(ETH_TRAFFIC_EV_TM_IND, ETH_TRAFFIC_TM_STATUS_AT, {0, 0});
  EXPECT_EQ(started(), (std::vector<std::pair<uint16_t, uint32_t>>{{102, 10}}));
  indication({0, 0}, 500000);  // the monitor runs
  sent.clear();
  EXPECT_EQ(to_traffic(&sent), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TG, 0}}));
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t *gen = &sent[0].bytes[19];
  EXPECT_EQ(gen[4], 2);
  EXPECT_EQ(get_be32(gen + 5 + 4), 100u);
  EXPECT_EQ(get_be32(gen + 5 + 8), 50u);
  EXPECT_EQ(get_be32(gen + 5 + 107 + 4), 1000u);
  EXPECT_EQ(get_be32(gen + 5 + 107 + 8), 10u);
  config_ind(ETH_TRAFFIC_EV_TG_IND, ETH_TRAFFIC_TG_STATUS_AT, {0, 0});
  indication({10, 20}, 1000000);
  EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_ACTIVE}));
  started();
  indication({11, 25}, 2000000);
  EXPECT_EQ(started(), (std::vector<std::pair<uint16_t, uint32_t>>{{103, 3}, {105, 10}}));
  EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TG, ETH_TRAFFIC_CMD_STOP}}));
  trailing_to_end({12, 30});
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_OK);
  EXPECT_EQ(job.a1tResult[0].boProgress, 1);
  EXPECT_EQ(job.a1tResult[1].boProgress, 1);
}

// The final-result flag ends the active phase although stream 1 stalls; the trailing check compares
// the last traffic indication with the snapshot: status 2, stream 1 without progress.
TEST_F(TgForerun, AStalledStreamEndsWithStatus2) {
  to_active();
  indication({15, 20}, 2000000, true);
  EXPECT_EQ(job.a1tResult[0].boProgress, 1);
  EXPECT_EQ(job.a1tResult[1].boProgress, 0);
  to_traffic();
  trailing_to_end({16, 20});
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_ERROR);
  EXPECT_EQ(job.a1tResult[1].boProgress, 0);
}

// No progress within 10 s of indication time: status 3 and the stops.
TEST_F(TgForerun, NoProgressWithinTenSeconds) {
  to_active();
  indication({10, 20}, 5000000);
  EXPECT_TRUE(to_traffic().empty()) << "still within the window";
  indication({11, 20}, 11000000);
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_TIMEOUT);
  EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TG, ETH_TRAFFIC_CMD_STOP}}));
  EXPECT_NE(here.log().find("no final result from FPGA hardware within last < 10 > seconds - stop now!"),
            std::string::npos);
  traffic(ETH_TRAFFIC_EV_TG_IND, {{19, ETH_TRAFFIC_STOPPED}});
  EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TM, ETH_TRAFFIC_CMD_STOP}}));
}

// A generator configuration error (code 12 on stream 1): logged, job status 2 and code, the monitor
// stopped under the stop guard (timer 105).
TEST_F(TgForerun, GeneratorConfigurationError) {
  tg_x(TG_X_EV_START);
  config_ind(ETH_TRAFFIC_EV_TM_IND, ETH_TRAFFIC_TM_STATUS_AT, {0, 0});
  indication({0, 0}, 500000);
  to_traffic();
  started();
  config_ind(ETH_TRAFFIC_EV_TG_IND, ETH_TRAFFIC_TG_STATUS_AT, {0, 12});
  EXPECT_NE(here.log().find("stream < 1 >: unknown error < 12 >"), std::string::npos);
  EXPECT_NE(here.log().find("stop because of previouse generator-config errors"), std::string::npos);
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_ERROR);
  EXPECT_EQ(job.a1tResult[1].bConfigStatus, 12);
  EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TM, ETH_TRAFFIC_CMD_STOP}}));
  EXPECT_EQ(started(), (std::vector<std::pair<uint16_t, uint32_t>>{{105, 10}}));
  expire(105);  // the monitor never answers: failed, idle
  EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_FAILED}));
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_TIMEOUT);
  EXPECT_EQ(tg_forerun_state(), 0u);
}

// A monitor configuration error names its code; a time-out while the monitor starts reports 4.
TEST_F(TgForerun, MonitorErrorsAndTimeout) {
  tg_x(TG_X_EV_START);
  config_ind(ETH_TRAFFIC_EV_TM_IND, ETH_TRAFFIC_TM_STATUS_AT, {3, 0});
  EXPECT_NE(here.log().find("stream < 0 >: error in < layer 2 - VLAN >"), std::string::npos);
  EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_FAILED}));
  EXPECT_EQ(tg_forerun_state(), 0u);
  tg_x(TG_X_EV_START);
  expire(101);
  EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_FAILED}));
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_TIMEOUT);
}

// Stop while idle: report 3 at once; a job of 0 or 9 streams is refused; bad input is logged.
TEST_F(TgForerun, StopWhileIdleRefusedJobsAndBadInput) {
  tg_x(TG_X_EV_STOP);
  EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_DONE}));
  for (uint8_t n : {0, 9}) {
    tg_forerun_free_state_machine();
    job.bStreams = n;
    ASSERT_TRUE(reg_tg_forerun_state_machine(ctx, &job));
    tg_x(TG_X_EV_START);
    EXPECT_EQ(reports(), (std::vector<int>{TG_X_EV_FAILED}));
    EXPECT_TRUE(to_traffic().empty());
    EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_ERROR);
  }
  EXPECT_FALSE(reg_tg_forerun_state_machine(ctx, &job)) << "one forerun at a time";
  tg_forerun_free_state_machine();
  job.bStreams = 2;
  ASSERT_TRUE(reg_tg_forerun_state_machine(ctx, &job));
  to_active();
  traffic(9);
  EXPECT_NE(here.log().find("unhandled CE_ETH_TRAFFIC_EVENT 9"), std::string::npos);
  traffic(ETH_TRAFFIC_EV_TRAFFIC_IND, {}, 20);
  EXPECT_NE(here.log().find("traffic indication of 20 body bytes, dropped"), std::string::npos);
  traffic(ETH_TRAFFIC_EV_TRAFFIC_IND, {}, 2);
  EXPECT_EQ(tg_forerun_state(), 3u) << "still active";
  tg_x(TG_X_EV_STOP);
  EXPECT_EQ(to_traffic(), (std::vector<std::pair<uint32_t, uint32_t>>{{ETH_TRAFFIC_EV_TG, ETH_TRAFFIC_CMD_STOP}}));
}

// ---- with the Ethernet traffic process stand-in ----

// The real stand-in on the job's queue, scripted per test; the test plays the timer service (the
// trailing timers run out as soon as they are started) and hands the module what reaches test_ctrl.
class TgForerunWithTrafficProcess : public TgForerun {
 protected:
  TgForerunWithTrafficProcess() : TgForerun(false) {}
  void SetUp() override {
    TgForerun::SetUp();
    ASSERT_TRUE(here.with_outside_programs());
    mkdir(here.path("etc").c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      EXPECT_EQ(wait_program(pid_), 0) << "the stand-in ends on SIGTERM";
      if (HasFailure()) {
        std::ifstream log(here.path("var/log/ethtraffic.log"));
        std::stringstream text;
        text << log.rdbuf();
        ADD_FAILURE() << "ethtraffic's log:\n" << text.str() << "\ntest_ctrl's log:\n" << here.log();
      }
    }
    TgForerun::TearDown();
  }
  void run_stand_in(const std::string &settings) {
    std::ofstream(here.path("etc/ethtraffic.conf")) << settings;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setpgid(0, 0);
      const std::string id = std::to_string(TRAFFIC);
      execlp("ethtraffic", "ethtraffic", id.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // It takes messages once it holds its queue open for reading: until then a writer's open
    // fails (ENXIO) and a message sent would be dropped, even though the FIFO already exists.
    char fifo[256];
    fifo_path_of(TRAFFIC, fifo, sizeof fifo);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd = -1;
    while ((fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && std::chrono::steady_clock::now() < until) {
      usleep(10000);
    }
    ASSERT_GE(fd, 0) << "ethtraffic does not read its queue: " << strerror(errno);
    close(fd);
  }
  // Start, then what reaches test_ctrl to the module until it reports its end; the reports.
  std::vector<int> forerun() {
    std::vector<int> out;
    tg_x(TG_X_EV_START, 1);
    reports();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto &t : started()) {
        if (t.first == 103 || t.first == 104) expire(t.first);
      }
      LX_MSG_TYPE *m = here.own_next(200);
      if (m == nullptr) continue;
      if (msg_type(m) == MSG_CC_TEST_TG_X) {
        out.push_back(m->abBody[0]);
        release_msg(&m);
        if (out.back() == TG_X_EV_DONE || out.back() == TG_X_EV_FAILED) break;
        continue;
      }
      if (msg_type(m) == MSG_CE_ETH_TRAFFIC) {
        feed(m);
      } else {
        release_msg(&m);
      }
    }
    return out;
  }
  pid_t pid_ = -1;
};

TEST_F(TgForerunWithTrafficProcess, AllStreamsFlow) {
  run_stand_in("interval 50\ngrowth 3\n");
  EXPECT_EQ(forerun(), (std::vector<int>{TG_X_EV_ACTIVE, TG_X_EV_DONE}));
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_OK);
  EXPECT_EQ(job.a1tResult[0].boProgress, 1);
  EXPECT_EQ(job.a1tResult[1].boProgress, 1);
}

TEST_F(TgForerunWithTrafficProcess, AStalledStreamWithTheFinalResult) {
  run_stand_in("interval 50\nstall 1\nfinal 3\n");
  EXPECT_EQ(forerun(), (std::vector<int>{TG_X_EV_ACTIVE, TG_X_EV_DONE}));
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_ERROR);
  EXPECT_EQ(job.a1tResult[0].boProgress, 1);
  EXPECT_EQ(job.a1tResult[1].boProgress, 0);
}

TEST_F(TgForerunWithTrafficProcess, ARefusedGeneratorStream) {
  run_stand_in("interval 50\nrefuse_tg 1 12\n");
  EXPECT_EQ(forerun(), (std::vector<int>{TG_X_EV_DONE}));
  EXPECT_EQ(job.dwStatus.get(), TG_FORERUN_ERROR);
  EXPECT_EQ(job.a1tResult[1].bConfigStatus, 12);
  EXPECT_NE(here.log().find("stream < 1 >: unknown error < 12 >"), std::string::npos);
}

}  // namespace
