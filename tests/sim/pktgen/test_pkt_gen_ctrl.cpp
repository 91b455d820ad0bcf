// The packet generator stand-in as the Ethernet tests run it: the test process owns test_ctrl's
// queue, starts pkt_gen_ctrl and plays the test's side of the messages. The far side is the
// stand-in's model of a device under test, or real frames on a veth whose far end loops them back
// through a token bucket (tc mirred hairpin), in the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kerdosem/source/msg_type_id.h"
#include "support/module_here.h"
#include "support/sandbox.h"
#include "support/wire_loop.h"
#include "test/ethernet/include/pkt_gen_msgs.h"
#include "pkt_gen_model.h"

namespace {

using testsupport::ModuleHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t IX = 3;

struct Event {
  uint16_t event = 0xFFFF;
  Bytes data;  // from message byte 17
  PKT_GEN_REPORT_TYPE report() const {
    PKT_GEN_REPORT_TYPE r;
    EXPECT_TRUE(pkt_gen_report_decode(data.data(), data.size(), &r)) << "event " << event;
    return r;
  }
};

// A block of the run parameters given, the other bytes marked.
Bytes block(uint8_t mode, uint16_t size, uint32_t frames, uint64_t rate, uint8_t seconds) {
  uint8_t b[PKT_GEN_BLOCK_SIZE];
  memset(b, 0x5A, sizeof b);
  PKT_GEN_RUN_TYPE r;
  r.bPort = 1;
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x99};
  memcpy(r.abDstMac, dst, 6);
  r.wFrameSize = size;
  r.dwFrames = frames;
  convert_qword_to_prefix_style_bitrate(rate, &r.tRate);
  r.bMode = mode;
  r.bDurationSeconds = seconds;
  pkt_gen_run_encode(r, b);
  return Bytes(b, b + sizeof b);
}

class PktGenCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ModuleHere::enter_namespaces({"tgd0"});
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    for (const char *d : {"var", "var/log", "etc"}) mkdir(here->path(d).c_str(), 0755);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    here.reset();
    testsupport::leave_own_namespaces();
  }
  void settings(const std::string &text) { std::ofstream(here->path("etc/pkt_gen_ctrl.conf")) << text; }
  void start() {
    pid = fork();
    if (pid == 0) {
      execl(PKT_GEN_PROGRAM, "pkt_gen_ctrl", std::to_string(IX).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_EQ(next().event, EVENT_CE_TEST_PKT_GEN_READY);
  }
  Event next(int timeout_ms = 15000) {
    LX_MSG_TYPE *m = here->own_next(timeout_ms);
    if (m == nullptr) return {};
    EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
    EXPECT_EQ((std::vector<int>{m->tCtrl.bInstId, m->tCtrl.bTestId, m->tCtrl.eSender}),
              (std::vector<int>{IX, IX, PKT_GEN_CTRL_IPC_ID}));
    Event e{get_be16(m->abBody), Bytes(m->abBody + 2, m->abBody + msg_body_length(m))};
    release_msg(&m);
    return e;
  }
  void send(uint16_t event, const Bytes &data) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + data.size()));
    ASSERT_NE(m, nullptr);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bInstId = IX;
    put_be16(m->abBody, event);
    memcpy(m->abBody + 2, data.data(), data.size());
    ASSERT_GE(__snd_msg(PKT_GEN_CTRL_IPC_ID, &m, 1), 0);
  }
  // The reports of one run up to its end: the status reports, then 97, 98 and 100 in this order.
  std::vector<Event> until_done() {
    std::vector<Event> out;
    for (;;) {
      Event e = next();
      if (e.event == 0xFFFF) {
        ADD_FAILURE() << "no end of the run";
        return out;
      }
      out.push_back(e);
      if (e.event == EVENT_CE_TEST_PKT_GEN_DONE) return out;
    }
  }
  int exit_status() {
    send(EVENT_CE_TEST_PKT_GEN_EXIT, Bytes(PKT_GEN_BLOCK_SIZE, 0));
    int status = -1;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void expect_shape(const std::vector<Event> &evs) {
    ASSERT_GE(evs.size(), 3u);
    const std::size_t n = evs.size();
    EXPECT_EQ((std::vector<int>{evs[n - 3].event, evs[n - 2].event, evs[n - 1].event}),
              (std::vector<int>{EVENT_CE_TEST_PKT_GEN_RESULT, EVENT_CE_TEST_PKT_GEN_COUNTERS, EVENT_CE_TEST_PKT_GEN_DONE}));
    uint64_t stamp = 0, tx = 0;
    for (std::size_t i = 0; i + 3 < n; ++i) {
      EXPECT_EQ(evs[i].event, EVENT_CE_TEST_PKT_GEN_STATUS);
      const PKT_GEN_REPORT_TYPE r = evs[i].report();
      EXPECT_GT(r.qwTimeStamp, stamp);
      EXPECT_GE(r.dwTxFrames, tx);
      stamp = r.qwTimeStamp;
      tx = r.dwTxFrames;
    }
  }

  std::unique_ptr<ModuleHere> here;
  pid_t pid = -1;
};

// Duration mode against the model: 10 Mbit/s of 1518-byte frames for 3 s is 813 frames a second;
// a report each second with rising stamps and counts; the far side loses 0.1 % and answers after
// 250 us; the final counters agree with the result, the line rates with the frame rates; every
// report carries the frame allowance of the settings.
TEST_F(PktGenCtrl, DurationRunAgainstTheModel) {
  settings("# far side\nloss 1000\nlatency 250\nerrors 2000\nallowance 7\n");
  start();
  send(EVENT_CE_TEST_PKT_GEN_CONFIG, block(PKT_GEN_MODE_DURATION, 1518, PKT_GEN_FRAMES_UNCOUNTED, 10000000, 3));
  const std::vector<Event> evs = until_done();
  expect_shape(evs);
  ASSERT_GE(evs.size(), 5u) << "a status report at least every second of three";
  const PKT_GEN_REPORT_TYPE r = evs[evs.size() - 3].report();
  EXPECT_NEAR(r.dwTxFrames, 2438, 2) << "3 s of 812.7 frames";
  EXPECT_EQ(r.dwRxFrames, r.dwTxFrames - r.dwTxFrames / 1000);
  EXPECT_EQ(r.dwErrors, r.dwRxFrames * 2 / 1000);
  EXPECT_EQ(r.dwLatency, 250u);
  EXPECT_EQ(r.dwValue69, r.dwTxFrames - r.dwRxFrames);
  for (const Event &e : evs) {
    if (e.event != EVENT_CE_TEST_PKT_GEN_DONE) EXPECT_EQ(e.report().dwAllowance, 7u);
  }
  const uint64_t line = convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_TX_LINE]);
  EXPECT_NEAR(static_cast<double>(line), 10e6, 0.02e6);
  EXPECT_NEAR(static_cast<double>(convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_TX_FRAME])),
              static_cast<double>(line) * 1518 / 1538, 2000);
  const PKT_GEN_REPORT_TYPE c = evs[evs.size() - 2].report();
  EXPECT_EQ((std::vector<uint32_t>{c.dwTxFrames, c.dwRxFrames}), (std::vector<uint32_t>{r.dwTxFrames, r.dwRxFrames}));
  EXPECT_EQ(exit_status(), 0);
}

// A continuous run is stopped (99): the result, the counters and the end follow; the next run
// counts 30 frames (the frame-count words: all frames, frames still to send) with nothing coming
// back; after 101 it ends with the status its settings give; a short configuration is refused.
// Without an allowance in the settings the reports carry none, whatever was sent.
TEST_F(PktGenCtrl, StopThenFrameCountWithNothingBack) {
  settings("drop_all 1\nexit 3\n");
  start();
  send(EVENT_CE_TEST_PKT_GEN_CONFIG, Bytes(40, 0));
  send(EVENT_CE_TEST_PKT_GEN_CONFIG, block(PKT_GEN_MODE_CONTINUOUS, 64, 0, 1000000, 0));
  const Event first = next();
  ASSERT_EQ(first.event, EVENT_CE_TEST_PKT_GEN_STATUS);
  EXPECT_NEAR(first.report().dwTxFrames, 1488, 30);
  send(EVENT_CE_TEST_PKT_GEN_STOP, Bytes(PKT_GEN_BLOCK_SIZE, 0));
  std::vector<Event> evs = until_done();
  expect_shape(evs);
  EXPECT_LE(evs.size(), 5u) << "no run on after the stop";

  send(EVENT_CE_TEST_PKT_GEN_CONFIG, block(PKT_GEN_MODE_FRAMES, 64, 30, 1000000, 0));
  evs = until_done();
  expect_shape(evs);
  const PKT_GEN_REPORT_TYPE r = evs[evs.size() - 3].report();
  EXPECT_EQ((std::vector<uint32_t>{r.dwTxFrames, r.dwRxFrames, r.dwValue29, r.dwValue33, r.dwAllowance}),
            (std::vector<uint32_t>{30, 0, 30, 0, 0}));
  EXPECT_EQ(exit_status(), 3);
  EXPECT_NE(testsupport::read_file(here->path("var/log/pkt_gen_ctrl.log")).find("configuration of 42 bytes refused"),
            std::string::npos);
}

// Wire mode: real frames at 20 Mbit/s out of tgd0; the far end sends back what an 8 Mbit/s token
// bucket lets through, so some 60 % are lost; what came back was time-stamped.
TEST_F(PktGenCtrl, WireModeCountsWhatComesBack) {
  if (const std::string failed = testsupport::wire_loop_set_up(); !failed.empty()) {
    GTEST_SKIP() << "cannot set up the loop: " << failed;
  }
  settings("mode wire\ninterface tgd0\n");
  start();
  send(EVENT_CE_TEST_PKT_GEN_CONFIG, block(PKT_GEN_MODE_DURATION, 1518, PKT_GEN_FRAMES_UNCOUNTED, 20000000, 3));
  const std::vector<Event> evs = until_done();
  expect_shape(evs);
  const PKT_GEN_REPORT_TYPE r = evs[evs.size() - 3].report();
  EXPECT_NEAR(r.dwTxFrames, 4876, 60) << "3 s of 1625 frames";
  ASSERT_GT(r.dwTxFrames, 0u);
  const uint32_t loss = 10000 - static_cast<uint32_t>(uint64_t{r.dwRxFrames} * 10000 / r.dwTxFrames);
  EXPECT_GE(loss, 5500u);
  EXPECT_LE(loss, 6500u);
  EXPECT_GT(r.dwLatency, 0u);
  EXPECT_EQ(exit_status(), 0);
}

TEST(PktGenFarSide, Settings) {
  PKT_GEN_FAR_SIDE_TYPE far;
  std::string why;
  EXPECT_TRUE(pkt_gen_far_side_parse("mode wire\ninterface tgd0 # out\ncapacity 8000000\nlag 12000\n", &far, &why));
  EXPECT_TRUE(far.boWire);
  EXPECT_EQ((std::vector<uint64_t>{far.qwCapacity, far.dwLagMs}), (std::vector<uint64_t>{8000000, 12000}));
  PKT_GEN_FAR_SIDE_TYPE two;
  EXPECT_TRUE(pkt_gen_far_side_parse("mode wire\ninterface wa0\ninterface_b wb0\n", &two, &why));
  EXPECT_EQ(two.sInterface + " " + two.sInterfaceB, "wa0 wb0");
  for (const char *bad : {"mode wire\n", "mode wire\ninterface_b wb0\n", "interface_b abcdefghijklmnopq\n", "loss 1000001\n", "loss -1\n", "latency 5 6\n", "colour red\n", "exit 256\n", "allowance 4294967296\n",
                          "interface abcdefghijklmnopq\n"}) {
    PKT_GEN_FAR_SIDE_TYPE f;
    EXPECT_FALSE(pkt_gen_far_side_parse(bad, &f, &why)) << bad;
  }
}

// The model alone: the far side's capacity caps what comes back, frames still on their way count
// only once they arrived, and the frame-count mode sends no more than its frames.
TEST(PktGenModel, CapacityLatencyAndCount) {
  PKT_GEN_RUN_TYPE p;
  p.wFrameSize = 1518;
  p.bMode = PKT_GEN_MODE_DURATION;
  p.bDurationSeconds = 10;
  convert_qword_to_prefix_style_bitrate(20000000, &p.tRate);
  const PktGenRun run(p);
  PKT_GEN_FAR_SIDE_TYPE far;
  far.qwCapacity = 8000000;
  PKT_GEN_COUNTS_TYPE c = run.model(far, run.due(10000000), 10000000, 10000000);
  EXPECT_EQ(c.qwTx, 16254u);
  EXPECT_EQ(c.qwRx, 6501u);
  far = {};
  far.dwLatencyUs = 1000000;
  c = run.model(far, run.due(2000000), 2000000, 2000000);
  EXPECT_EQ(c.qwRx, run.due(1000000));
  p.bMode = PKT_GEN_MODE_FRAMES;
  p.dwFrames = 100;
  p.bDurationSeconds = 0;
  const PktGenRun counted(p);
  EXPECT_EQ(counted.due(60000000), 100u);
  EXPECT_TRUE(counted.over(counted.length_us()));
  EXPECT_FALSE(counted.over(counted.length_us() - 1));
}

}  // namespace
